// The vCard reader: a generated phonebook and call histories fed in the
// chunks an OBEX GET gives, each card compared with the card a model of its
// own builds from the generator's data; the property tables one by one; the
// header checks; who owns the photo blocks; and the vCalendar and vNote
// readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bta_op_api.h"
#include "gki.h"

namespace {

// ---- What the reader delivers ----------------------------------------------------

struct Delivered {
  // The card's own photo pointer is null in this copy; the photo's bytes are held in the string,
  // so a test can compare them after the block is gone.
  bta_op_card_t card;
  std::string photo;
};

std::vector<Delivered> g_cards;
// Counts the end events, one for each chunk that was parsed. A refused chunk or one with a parse
// error adds nothing, which is how tests tell the cases apart.
size_t g_chunk_ends = 0;

// Takes the card as the phonebook HAL does: a copy by its size; the photo
// block is ours and freed here.
void take_card(uint16_t event, bta_op_card_t *p_card) {
  // Handled before anything else, so p_card is not looked at for an end event.
  if (event == BTA_OPC_PB_PARSER_END_EVT) {
    ++g_chunk_ends;
    return;
  }
  ASSERT_EQ(event, BTA_OPC_PB_STRCUT_EVT);
  Delivered d;
  memcpy(&d.card, p_card, sizeof(bta_op_card_t));
  if (p_card->photo != nullptr) {
    // The length decides how much is copied and does not include the closing zero, which is
    // checked at index photo_len. Both reads have to come before the block is freed.
    d.photo.assign(reinterpret_cast<char *>(p_card->photo), p_card->photo_len);
    EXPECT_EQ(p_card->photo[p_card->photo_len], 0) << "the block is zero-terminated";
    GKI_os_free(p_card->photo);
    // The struct was copied whole, pointer included. Without this line each card kept in g_cards
    // would point to a freed block.
    d.card.photo = nullptr;
  }
  g_cards.push_back(d);
}

class OpReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_cards.clear();
    g_chunk_ends = 0;
  }
  // The reader keeps its state between calls, so an open parse is closed here even if a test
  // stopped halfway. After feed() this is a second completion in a row, which the reader has to
  // accept.
  void TearDown() override { BTA_OpParseComplete(); }

  // Feeds the object in chunks of the given sizes (cycled), as the
  // phonebook HAL does: the first through BTA_OpParseCard, the others
  // through BTA_OpParseCardContinue. Then completes it.
  static void feed(const std::string &object, const std::vector<size_t> &sizes) {
    uint8_t num = 10;
    size_t at = 0;
    // The sizes are used in turn and the last chunk is cut to what is left. With sizes 8103, 977
    // and 4090, an object of 10000 bytes goes in as 8103, 977 and 920. A size must be above zero,
    // or the loop would not advance, and must fit 16 bits.
    for (size_t i = 0; at < object.size(); ++i) {
      const size_t n = std::min(sizes[i % sizes.size()], object.size() - at);
      auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(object.data() + at));
      const uint8_t r = i == 0 ? BTA_OpParseCard(nullptr, &num, p, static_cast<uint16_t>(n), take_card)
                               : BTA_OpParseCardContinue(nullptr, &num, p, static_cast<uint16_t>(n), take_card);
      // A failure leaves feed() at once, before the completion below; TearDown then closes the
      // parse.
      ASSERT_EQ(r, 0) << "chunk " << i;
      at += n;
    }
    BTA_OpParseComplete();
  }
  // One complete parse for each call. An object of up to 8103 bytes goes in as a single chunk, a
  // longer one continues in chunks of that size. The cards are returned as a copy, so a later
  // parse does not change them.
  static std::vector<Delivered> parse(const std::string &object) {
    g_cards.clear();
    feed(object, {std::min<size_t>(object.size(), 8103)});
    return g_cards;
  }
};

// ---- The generator and its model ----------------------------------------------------

std::string text_of(const bta_op_name_t &n) { return std::string(n.text, n.len); }

// The card the reader must deliver, built by the rules of the format.
struct Model {
  bta_op_card_t card{};
  std::string photo;
  // The card starts as all zero bytes, which also serves as the terminator of the texts copied in
  // later. The call type is the exception: a card without a date-time must show BTA_OP_CALL_NONE,
  // not 0.
  Model() {
    memset(&card, 0, sizeof(card));
    card.call_type = BTA_OP_CALL_NONE;
  }
};

void set_name(bta_op_name_t *n, const std::string &v) {
  // The limit counts bytes, not characters: a name of 150 bytes keeps 100, with the zero at index
  // 100.
  const size_t len = std::min<size_t>(v.size(), 100);
  memcpy(n->text, v.data(), len);
  n->text[len] = '\0';
  n->len = static_cast<uint8_t>(len);
}

std::string qp_encode(const std::string &bytes) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(hex, sizeof(hex), "=%02X", static_cast<unsigned char>(bytes[i]));
    out += hex;
    // Each byte is escaped, plain letters too, and a soft break follows each seventh byte. Eight
    // bytes give seven escapes, the break and one more escape. The second condition keeps a break
    // from ending the value.
    if (i % 7 == 6 && i + 1 < bytes.size()) out += "=\r\n";  // a soft line break
  }
  return out;
}

// Writes the text of each card and the expected result side by side, so a change in the reader's
// rules has to be made here as well. The picks come from a seeded mt19937 with a plain modulo, so
// a failing seed gives the same object again. One object of this class belongs to one parse,
// because the carried types start at 0 in both.
class Phonebook {
 public:
  explicit Phonebook(uint32_t seed) : rng_(seed) {}

  // One card of `version` 21 or 30 appended to the object, its model to the
  // models.
  void add_card(bool v30, bool call_history) {
    Model m;
    // One in three 3.0 cards ends its lines with a bare line feed; 2.1 cards use CRLF throughout.
    std::string eol = v30 && pick(3) == 0 ? "\n" : "\r\n";
    std::string t = "BEGIN:VCARD" + eol + "VERSION:" + (v30 ? "3.0" : "2.1") + eol;
    const std::string family = word(), given = word();
    // Styles 2 and 3, ISO-8859-1 and quoted-printable, are drawn for 2.1 cards only.
    const int name_style = pick(v30 ? 2 : 4);
    if (name_style == 0) {
      t += "N:" + family + ";" + given + ";;;" + eol;
      m.card.charset = BTA_OP_CHARSET_UTF_8;
    } else if (name_style == 1) {
      t += "N;CHARSET=UTF-8:" + family + ";" + given + eol;
      m.card.charset = BTA_OP_CHARSET_UTF_8;
    } else if (name_style == 2) {
      // The added byte is a single ISO-8859-1 letter. The model expects the same byte back, since
      // the reader reports the character set and does not convert the text.
      t += "N;CHARSET=ISO-8859-1:" + family + "\xe9;" + given + eol;
      m.card.charset = BTA_OP_CHARSET_ISO_8859_1;
    } else {
      // Here the text in the object is encoded while the model holds the plain bytes, so the
      // reader has to decode each component and drop the soft breaks.
      t += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + qp_encode(family + "\xc3\xbc") + ";" + qp_encode(given) + ";;;" +
           eol;
      m.card.charset = BTA_OP_CHARSET_UTF_8;
    }
    set_name(&m.card.family_name, name_style == 2 ? family + "\xe9" : name_style == 3 ? family + "\xc3\xbc" : family);
    set_name(&m.card.given_name, given);
    std::string fn = given + " " + family;
    if (v30 && pick(2) == 0) {
      // A folded line: the fold gives one space.
      const size_t cut = 2 + pick(static_cast<int>(fn.size() - 2));
      t += "FN:" + fn.substr(0, cut) + eol + " " + fn.substr(cut) + eol;
      // The line end goes away but the leading space stays part of the value: "Ben Lee" cut at 2
      // is expected back as "Be n Lee".
      fn = fn.substr(0, cut) + " " + fn.substr(cut);
    } else {
      t += "FN:" + fn + eol;
    }
    // No limit is needed: the longest words have 11 bytes each, so the name stays at 24 bytes even
    // with a fold. The zeroed card supplies the terminator.
    memcpy(m.card.formatted_name.text, fn.data(), fn.size());
    m.card.formatted_name.len = static_cast<uint8_t>(fn.size());
    m.card.charset = BTA_OP_CHARSET_UTF_8;  // FN sets it again
    // Between 0 and 7 numbers, so some cards go over the five that a card can hold.
    const int tels = pick(8);
    for (int i = 0; i < tels; ++i) {
      // Both tables come from one declaration so that they share the unnamed struct type; the
      // conditional below can then refer to a row of either. The bounds given to pick() are
      // written out by hand and must follow the number of rows.
      static const struct {
        const char *param;
        uint32_t type;
      } kTel21[] = {{"", 1}, {";CELL", 7}, {";WORK", 2}, {";HOME", 3}, {";PAGER", 8}, {";PREF;CELL", 1}, {";VOICE", 4}},
        kTel30[] = {{";TYPE=CELL", 7}, {";TYPE=HOME", 3}, {";TYPE=CELL,VOICE", 1}, {";TYPE=WORK", 2}, {"", 1}};
      const auto &tel = v30 ? kTel30[pick(5)] : kTel21[pick(7)];
      const std::string number = "+49" + std::to_string(100000 + pick(900000));
      t += std::string("TEL") + tel.param + ":" + number + eol;
      // Numbers beyond the fifth are still written to the object, but the model leaves them out.
      // With 7 numbers the count is 5 and the positions run from 0 to 4.
      if (m.card.tel_count < 5) {
        bta_op_tel_t &e = m.card.tels[m.card.tel_count];
        e.position = m.card.tel_count;
        e.len = static_cast<uint8_t>(number.size());
        memcpy(e.number, number.data(), number.size());
        e.type = tel.type;
        ++m.card.tel_count;
      }
    }
    // EMAIL, ADR and NOTE have no counterpart in the model: the reader has to pass over them
    // without disturbing the card. The note is longer than the 255 bytes a formatted name may
    // keep.
    if (pick(2) == 0) t += "EMAIL;INTERNET:" + given + "@example.com" + eol;
    if (pick(2) == 0) t += "ADR;HOME:;;Street 1;Town;;12345;DE" + eol;
    if (pick(3) == 0) t += "NOTE:" + std::string(300, 'n') + eol;
    if (!call_history && pick(3) == 0) {
      static const struct {
        const char *param;
        int32_t type;  // 0: none recognised, the parse's last one counts
      } kPhoto21[] = {{";ENCODING=BASE64;TYPE=JPEG", 3}, {";ENCODING=BASE64;GIF", 4}, {";TYPE=URI", 1},
                      {";TYPE=URL", 2},                 {";ENCODING=BASE64", 0}},
        kPhoto30[] = {{";ENCODING=b;TYPE=JPEG", 3}, {";ENCODING=b;TYPE=GIF", 4}, {";ENCODING=b", 0}};
      const auto &ph = v30 ? kPhoto30[pick(3)] : kPhoto21[pick(5)];
      // Only a recognised type replaces the remembered one. After a JPEG card, a card with
      // ENCODING=BASE64 alone is expected to show 3 again.
      if (ph.type != 0) photo_type_ = ph.type;
      std::string lines, value;
      // The value is 1 to 40 lines of 72 characters. The line ends drop out but the space that
      // opens each continuation stays in, so two lines give 72 + 1 + 72 = 145 bytes. Forty lines
      // give 2919, well within the 16-bit length.
      const int n = 1 + pick(40);
      for (int i = 0; i < n; ++i) {
        std::string chunk;
        for (int k = 0; k < 72; ++k) chunk += kB64[pick(64)];
        lines += (i == 0 ? "" : " ") + chunk + eol;
        value += (i == 0 ? "" : " ") + chunk;
      }
      t += std::string("PHOTO") + ph.param + ":" + lines;
      if (!v30) t += eol;  // 2.1 ends a Base64 value with an empty line
      m.photo = value;
      m.card.photo_len = static_cast<uint16_t>(value.size());
      m.card.photo_type = static_cast<uint32_t>(photo_type_);
    }
    if (call_history) {
      static const struct {
        const char *param;
        int32_t type;
      } kCall21[] = {{";MISSED", 2}, {";RECEIVED", 3}, {";DIALED", 4}, {";INCOMING", 3}, {";OUTGOING", 4}, {"", 0}},
        kCall30[] = {{";TYPE=MISSED", 0}, {"", 0}};
      const auto &c = v30 ? kCall30[pick(2)] : kCall21[pick(6)];
      // The words count for 2.1 only. TYPE=MISSED in a 3.0 card has type 0 here and leaves the
      // remembered type as it was.
      if (c.type != 0) call_type_ = c.type;
      // The parts add up to 15 characters, for example 20240315T101527: the month has one picked
      // digit from 1 to 9 and the seconds run from 10 to 59.
      const std::string when = "20240" + std::to_string(1 + pick(9)) + "15T1015" + std::to_string(10 + pick(50));
      t += std::string("X-IRMC-CALL-DATETIME") + c.param + ":" + when + eol;
      memcpy(m.card.datetime, when.data(), std::min<size_t>(when.size(), 15));
      // This replaces BTA_OP_CALL_NONE even when the remembered type is still 0, so a date-time
      // with no recognised word before it gives 0.
      m.card.call_type = static_cast<uint32_t>(call_type_);
    }
    if (pick(4) == 0) {
      t += "X-PHONETIC-LAST-NAME:" + family + eol;
      set_name(&m.card.phonetic_last_name, family);
    }
    t += "END:VCARD" + eol;
    object += t;
    models.push_back(m);
  }

  std::string object;
  std::vector<Model> models;

 private:
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Gives 0 to n - 1, so n must be above zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string word() {
    // Several words hold multi-byte UTF-8 letters, so chunk borders can fall inside a letter. None
    // holds a semicolon, a colon or a backslash, so N splits only where the generator means it to.
    static const char *const kWords[] = {"Anna", "Ben", "Ca\xc3\xa7", "D\xc3\xb6rte", "Eve", "\xe5\xbc\xa0\xe4\xbc\x9f",
                                         "O'Neil", "Smith-Jones", "Zo\xc3\xab", "Lee"};
    return kWords[pick(10)];
  }
  std::mt19937 rng_;
  // Both follow the reader's memory within one parse: the last recognised type applies to later
  // cards that name none.
  int32_t photo_type_ = 0;
  int32_t call_type_ = 0;
};

// The trace adds the card's index to each failure, which matters with hundreds of cards in a run.
void expect_card(const Delivered &got, const Model &want, size_t index) {
  SCOPED_TRACE("card " + std::to_string(index));
  const bta_op_card_t &g = got.card, &w = want.card;
  EXPECT_EQ(g.reserved[0] | g.reserved[1], 0);
  EXPECT_EQ(text_of(g.family_name), text_of(w.family_name));
  EXPECT_EQ(text_of(g.given_name), text_of(w.given_name));
  EXPECT_EQ(text_of(g.middle_name), text_of(w.middle_name));
  EXPECT_EQ(text_of(g.name_prefix), text_of(w.name_prefix));
  EXPECT_EQ(text_of(g.name_suffix), text_of(w.name_suffix));
  EXPECT_EQ(std::string(g.formatted_name.text, g.formatted_name.len),
            std::string(w.formatted_name.text, w.formatted_name.len));
  EXPECT_EQ(g.charset, w.charset);
  // An ASSERT, because the loop below indexes both lists by this count.
  ASSERT_EQ(g.tel_count, w.tel_count);
  for (uint8_t i = 0; i < g.tel_count; ++i) {
    EXPECT_EQ(g.tels[i].position, i);
    EXPECT_EQ(std::string(g.tels[i].number, g.tels[i].len), std::string(w.tels[i].number, w.tels[i].len));
    EXPECT_EQ(g.tels[i].type, w.tels[i].type) << "tel " << int(i);
  }
  EXPECT_STREQ(g.datetime, w.datetime);
  EXPECT_EQ(g.call_type, w.call_type);
  EXPECT_EQ(g.photo_type, w.photo_type);
  EXPECT_EQ(g.photo_len, w.photo_len);
  EXPECT_EQ(got.photo, want.photo);
  EXPECT_EQ(text_of(g.phonetic_last_name), text_of(w.phonetic_last_name));
}

TEST_F(OpReaderTest, AGeneratedPhonebookInGetSizedChunksGivesTheModelsCards) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Phonebook book(seed);
    // A third of the cards, 100 of 300, are 3.0 cards mixed in between the 2.1 ones, so the
    // version has to be taken anew for each card.
    for (int i = 0; i < 300; ++i) book.add_card(i % 3 == 1, false);
    g_cards.clear();
    g_chunk_ends = 0;
    // The sizes have no relation to lines or cards, so borders fall inside names, escapes and
    // photos, and the reader has to keep the unfinished rest until the next chunk.
    feed(book.object, {8103, 977, 4090});  // an OBEX GET's bodies
    ASSERT_EQ(g_cards.size(), book.models.size()) << "seed " << seed;
    for (size_t i = 0; i < g_cards.size(); ++i) expect_card(g_cards[i], book.models[i], i);
    EXPECT_GT(g_chunk_ends, 10u) << "every chunk is acknowledged";
  }
}

TEST_F(OpReaderTest, CallHistoriesCarryTheirCallTypes) {
  for (uint32_t seed : {7u, 8u}) {
    Phonebook book(seed);
    // Every fourth card, 50 of 200, is a 3.0 card and takes over the call type of an earlier 2.1
    // card.
    for (int i = 0; i < 200; ++i) book.add_card(i % 4 == 3, true);
    g_cards.clear();
    feed(book.object, {8103, 2000});
    ASSERT_EQ(g_cards.size(), book.models.size());
    for (size_t i = 0; i < g_cards.size(); ++i) expect_card(g_cards[i], book.models[i], i);
  }
}

// ---- One property at a time -------------------------------------------------------------

std::string card21(const std::string &lines) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + lines + "END:VCARD\r\n"; }
// As in card21, END:VCARD follows the lines directly, so the last line given must bring its own
// line end.
std::string card30(const std::string &lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

struct TelCase {
  const char *name;
  std::string object;
  uint32_t type;
};
// GoogleTest picks this up by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const TelCase &c, std::ostream *os) { *os << c.name; }

// The first recognised word decides: CAR before CELL gives 1, while X-FOO and FAX are not
// recognised and let CELL give 7. COMPANY counts as WORK, and no parameter at all gives 1.
const TelCase kTelCases[] = {
    {"BareCell", card21("TEL;CELL:1\r\n"), 7},
    {"PrefThenCell", card21("TEL;PREF;CELL:1\r\n"), 1},
    {"TypeCell", card21("TEL;TYPE=CELL:1\r\n"), 7},
    {"V30CellVoice", card30("TEL;TYPE=CELL,VOICE:1\r\n"), 1},
    {"Work", card21("TEL;WORK:1\r\n"), 2},
    {"Home", card21("TEL;HOME:1\r\n"), 3},
    {"Pager", card21("TEL;PAGER:1\r\n"), 8},
    {"Company", card21("TEL;COMPANY:1\r\n"), 2},
    {"Car", card21("TEL;CAR;CELL:1\r\n"), 1},
    {"Voice", card21("TEL;VOICE:1\r\n"), 4},
    {"UnknownWordsPassedOver", card21("TEL;X-FOO;FAX;CELL:1\r\n"), 7},
    {"None", card21("TEL:1\r\n"), 1},
};

class OpTelTest : public OpReaderTest, public ::testing::WithParamInterface<TelCase> {};

TEST_P(OpTelTest, GivesItsType) {
  const auto cards = parse(GetParam().object);
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_EQ(cards[0].card.tel_count, 1);
  EXPECT_EQ(cards[0].card.tels[0].type, GetParam().type);
}

// The names become part of the test names, so they may hold only letters and digits and must
// differ from each other.
INSTANTIATE_TEST_SUITE_P(Types, OpTelTest, ::testing::ValuesIn(kTelCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OpReaderTest, NSplitsIntoItsComponents) {
  auto c = parse(card21("N:Doe;John;;;\r\n"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(text_of(c[0].card.family_name), "Doe");
  EXPECT_EQ(text_of(c[0].card.given_name), "John");
  EXPECT_EQ(c[0].card.middle_name.len, 0);

  // Components that are missing altogether come out with length 0, the same as empty ones.
  c = parse(card21("N:Doe\r\n"));
  EXPECT_EQ(text_of(c[0].card.family_name), "Doe");
  EXPECT_EQ(c[0].card.given_name.len, 0);

  // An escaped semicolon does not end the component, and its backslash is left in the text.
  c = parse(card21("N:Do\\;e;Jo;Mid;Dr.;Jr.\r\n"));
  EXPECT_EQ(text_of(c[0].card.family_name), "Do\\;e") << "copied as received";
  EXPECT_EQ(text_of(c[0].card.given_name), "Jo");
  EXPECT_EQ(text_of(c[0].card.middle_name), "Mid");
  EXPECT_EQ(text_of(c[0].card.name_prefix), "Dr.");
  EXPECT_EQ(text_of(c[0].card.name_suffix), "Jr.");

  // Each component is cut by itself: the 50 bytes dropped from the family name do not move into
  // the given name.
  c = parse(card21("N:" + std::string(150, 'f') + ";" + std::string(120, 'g') + "\r\n"));
  EXPECT_EQ(text_of(c[0].card.family_name), std::string(100, 'f'));
  EXPECT_EQ(text_of(c[0].card.given_name), std::string(100, 'g'));
}

TEST_F(OpReaderTest, FormattedNameIsCutAt255) {
  // The parser's cut (256) comes first; the card keeps 255.
  const auto c = parse(card21("FN:" + std::string(400, 'x') + "\r\n"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].card.formatted_name.len, 255);
  // Read as a C string on purpose, so the check also needs a zero at index 255.
  EXPECT_EQ(std::string(c[0].card.formatted_name.text), std::string(255, 'x'));
}

TEST_F(OpReaderTest, CharacterSetsOfTheNames) {
  // With two CHARSET parameters the later one counts. A plain FN sets 16 again after BIG5, while a
  // plain X-PHONETIC-FIRST-NAME leaves the 1 of BIG5 in place; a phonetic name with a CHARSET of
  // its own does set it.
  const struct {
    std::string lines;
    uint32_t charset;
  } cases[] = {
      {"N;CHARSET=ISO-8859-1:a\r\n", 6},
      {"N;CHARSET=BIG5:a\r\n", 1},
      {"FN;CHARSET=GB2312:a\r\n", 4},
      {"N;CHARSET=SHIFT_JIS:a\r\n", 16},
      {"N;CHARSET=BIG5;CHARSET=ISO-8859-1:a\r\n", 6},
      {"N;CHARSET=BIG5:a\r\nFN:b\r\n", 16},
      {"N;CHARSET=BIG5:a\r\nX-PHONETIC-FIRST-NAME:b\r\n", 1},
      {"N:a\r\nX-PHONETIC-LAST-NAME;CHARSET=GB2312:b\r\n", 4},
  };
  for (const auto &c : cases) {
    const auto cards = parse(card21(c.lines));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].card.charset, c.charset) << c.lines;
  }
}

TEST_F(OpReaderTest, SixTelephoneNumbersGiveFive) {
  std::string lines;
  // The numbers are simply 0 to 5, so finding "4" in the last place shows that the first five are
  // kept and the sixth is dropped.
  for (int i = 0; i < 6; ++i) lines += "TEL:" + std::to_string(i) + "\r\n";
  const auto c = parse(card21(lines));
  ASSERT_EQ(c[0].card.tel_count, 5);
  EXPECT_STREQ(c[0].card.tels[4].number, "4");
}

TEST_F(OpReaderTest, CallAndPhotoTypesCarryOverFromEarlierCards) {
  // All five cards go through one parse, and their order is the test: each card without a
  // recognised word depends on the cards before it.
  const auto c = parse(card21("X-IRMC-CALL-DATETIME;MISSED:20240101T000000\r\nPHOTO;TYPE=GIF:R0lG\r\n") +
                       card21("X-IRMC-CALL-DATETIME:20240102T000000\r\nPHOTO:R0lG\r\n") +
                       card30("X-IRMC-CALL-DATETIME;TYPE=DIALED:20240103T000000\r\n") +
                       card21("X-IRMC-CALL-DATETIME;RECEIVED:20240104T000000\r\n") + card21("N:none\r\n"));
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].card.call_type, 2u);
  EXPECT_EQ(c[0].card.photo_type, 4u);
  EXPECT_EQ(c[1].card.call_type, 2u) << "no recognised parameter: the last one of the parse";
  EXPECT_EQ(c[1].card.photo_type, 4u);
  EXPECT_EQ(c[2].card.call_type, 2u) << "a 3.0 TYPE= parameter is not recognised";
  EXPECT_EQ(c[3].card.call_type, 3u);
  EXPECT_EQ(c[4].card.call_type, 5u) << "a card without date-time has no call type";
  EXPECT_EQ(c[4].card.photo_type, 0u);

  // parse() completed the earlier object, and that completion is what clears the remembered types.
  const auto fresh = parse(card21("X-IRMC-CALL-DATETIME:20240101T000000\r\nPHOTO:R0lG\r\n"));
  EXPECT_EQ(fresh[0].card.call_type, 0u) << "0 before any in a new parse";
  EXPECT_EQ(fresh[0].card.photo_type, 0u);
}

TEST_F(OpReaderTest, APhotoTooLongForItsLengthIsDroppedAndTheCardDelivered) {
  // The length field has 16 bits and ends at 65535, so 70000 bytes cannot be described. Photo,
  // length and type are all given up together, and the TEL line after the photo shows that the
  // reader goes on with the right line.
  const auto c = parse(card21("PHOTO;TYPE=JPEG:" + std::string(70000, 'Q') + "\r\nTEL;CELL:5\r\n"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].card.photo_len, 0);
  EXPECT_EQ(c[0].card.photo_type, 0u);
  EXPECT_TRUE(c[0].photo.empty());
  EXPECT_EQ(c[0].card.tel_count, 1);
}

// ---- Headers -------------------------------------------------------------------

TEST_F(OpReaderTest, AFirstChunkWithoutAVersionHeaderIsRefusedAndTheNextCheckedAgain) {
  uint8_t num = 10;
  std::string bad = "BEGIN:VCARD\r\nVERSION:4.0\r\nN:x\r\nEND:VCARD\r\n";
  EXPECT_EQ(BTA_OpParseCard(nullptr, &num, reinterpret_cast<uint8_t *>(bad.data()), static_cast<uint16_t>(bad.size()),
                            take_card),
            1);
  // A refusal sets the count to 0, so it has to be filled again before the next call that is meant
  // to succeed.
  EXPECT_EQ(num, 0);
  EXPECT_TRUE(g_cards.empty());
  EXPECT_EQ(g_chunk_ends, 0u) << "not parsed";
  // Continuing depends on the version that a first chunk has set. None is known after the refusal,
  // so the same bytes are refused here too.
  EXPECT_EQ(BTA_OpParseCardContinue(nullptr, &num, reinterpret_cast<uint8_t *>(bad.data()),
                                    static_cast<uint16_t>(bad.size()), take_card),
            1)
      << "no version known";
  // The space in front of BEGIN makes it a part of the X line above it, so the VERSION line after
  // it does not help.
  std::string folded = "X:y\r\n BEGIN:VCARD\r\nVERSION:2.1\r\n";
  EXPECT_EQ(BTA_OpParseCard(nullptr, &num, reinterpret_cast<uint8_t *>(folded.data()),
                            static_cast<uint16_t>(folded.size()), take_card),
            1)
      << "a folded continuation is not a line start";
  // Lines ahead of BEGIN:VCARD are allowed, as long as the header itself starts a line.
  std::string good = "X-LEAD:1\r\n" + card30("N:ok\r\n");
  num = 10;
  EXPECT_EQ(BTA_OpParseCard(nullptr, &num, reinterpret_cast<uint8_t *>(good.data()), static_cast<uint16_t>(good.size()),
                            take_card),
            0);
  ASSERT_EQ(g_cards.size(), 1u);
  EXPECT_EQ(text_of(g_cards[0].card.family_name), "ok");
  EXPECT_EQ(g_chunk_ends, 1u);
}

TEST_F(OpReaderTest, AParseErrorIsPrintedAndAnswered1) {
  // The header is fine, so the chunk gets past the first check; the empty value after TYPE= is
  // what fails. Stdout is captured because the reader reports the error there.
  std::string text = card21("TEL;TYPE=:1\r\n");
  uint8_t num = 10;
  testing::internal::CaptureStdout();
  const uint8_t r = BTA_OpParseCard(nullptr, &num, reinterpret_cast<uint8_t *>(text.data()),
                                    static_cast<uint16_t>(text.size()), take_card);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 1);
  EXPECT_NE(out.find("Error parsing vcard"), std::string::npos) << out;
  EXPECT_EQ(g_chunk_ends, 0u);
}

TEST_F(OpReaderTest, CalendarsAndNotes) {
  // The flag starts at a value that is neither 0 nor 1, so a call that did not write it would
  // show.
  uint8_t num = 10, is_todo = 9;
  std::string todo = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(BTA_OpParseCal(nullptr, &num, reinterpret_cast<uint8_t *>(todo.data()), static_cast<uint16_t>(todo.size()),
                           &is_todo, take_card),
            0);
  EXPECT_EQ(is_todo, 1);
  BTA_OpParseComplete();
  // This object has no END:VCALENDAR and is still accepted: the choice between event and task
  // needs only the BEGIN line of the component.
  std::string event = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:20240101T100000\r\nEND:VEVENT\r\n";
  EXPECT_EQ(BTA_OpParseCal(nullptr, &num, reinterpret_cast<uint8_t *>(event.data()),
                           static_cast<uint16_t>(event.size()), &is_todo, take_card),
            0);
  EXPECT_EQ(is_todo, 0);
  BTA_OpParseComplete();
  // With neither component present there is nothing to choose, so the call answers 1 and clears
  // the count, as a refused vCard does.
  std::string neither = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\n";
  EXPECT_EQ(BTA_OpParseCal(nullptr, &num, reinterpret_cast<uint8_t *>(neither.data()),
                           static_cast<uint16_t>(neither.size()), &is_todo, take_card),
            1);
  EXPECT_EQ(num, 0);
  // Reset so that the count below comes from the note alone.
  g_chunk_ends = 0;
  std::string note = "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:hello\r\nEND:VNOTE\r\n";
  EXPECT_EQ(BTA_OpParseNote(nullptr, &num, reinterpret_cast<uint8_t *>(note.data()), static_cast<uint16_t>(note.size()),
                            take_card),
            0);
  EXPECT_EQ(g_chunk_ends, 1u);
}

// ---- Photo blocks ------------------------------------------------------------------

// Under the address sanitizer a block left behind fails the run; the count
// of live blocks shows it here too.
TEST_F(OpReaderTest, ASecondPhotoFreesTheFirstAndAnUnendedCardsPhotoIsFreedAtCompletion) {
  const auto c = parse(card21("PHOTO;TYPE=JPEG:first\r\nPHOTO;TYPE=GIF:second\r\n"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].photo, "second");
  EXPECT_EQ(c[0].card.photo_type, 4u);

  // The first card is complete. The second has its whole photo line but no END, so at completion
  // the reader still holds the block and has to free it itself, since take_card is not called for
  // that card.
  std::string cut = card21("N:a\r\n") + "BEGIN:VCARD\r\nVERSION:2.1\r\nPHOTO;TYPE=JPEG:" + std::string(5000, 'P') + "\r\n";
  g_cards.clear();
  feed(cut, {1000});
  EXPECT_EQ(g_cards.size(), 1u) << "a card with no END is never delivered";
}

// ---- Builders ------------------------------------------------------------------------

bta_op_prop_t rec(uint16_t index, const char *data, uint32_t parameters = 0, const char *param_text = nullptr) {
  // The record only points at the given strings and owns nothing, so they have to outlive the
  // build; the tests pass literals. Lengths come from strlen, so a value cannot hold a zero byte.
  bta_op_prop_t p{};
  p.p_data = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
  p.len = static_cast<uint16_t>(strlen(data));
  p.name = index;
  p.parameters = parameters;
  p.p_param = reinterpret_cast<uint8_t *>(const_cast<char *>(param_text));
  p.param_len = static_cast<uint16_t>(param_text != nullptr ? strlen(param_text) : 0);
  return p;
}

// Entry 1 is bit 8. The tests count entries from 1, because bit 7 is already used by charset(16),
// which is 16 << 3 = 128.
constexpr uint32_t bits(int entry) { return 1u << (7 + entry); }
constexpr uint32_t charset(int index) { return static_cast<uint32_t>(index) << 3; }

class OpBuildTest : public ::testing::Test {
 protected:
  // The mask is kept by the library from one build to the next. 0 makes it write all properties
  // again, so the test that sets a mask does not affect the others.
  void TearDown() override { BTA_OpSetCardPropFilterMask(0); }
  static std::string build_card(uint8_t fmt, const std::vector<bta_op_prop_t> &recs, uint8_t *status,
                                uint16_t size = 1000) {
    // Sixteen bytes more than the builder is told about, filled with a pattern; a write past the
    // size changes the pattern and is reported below with its index.
    std::vector<uint8_t> buf(size + 16, 0xEE);
    // Goes in as the room available and comes back as the number of bytes written.
    uint16_t len = size;
    *status = BTA_OpBuildCard(buf.data(), &len, fmt, recs.data(), static_cast<uint8_t>(recs.size()));
    EXPECT_LE(len, size);
    for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the size at " << i;
    return std::string(reinterpret_cast<char *>(buf.data()), len);
  }
};

TEST_F(OpBuildTest, AVcard21WithEncodingsCharacterSetsAndParameterWords) {
  uint8_t status = 9;
  // The index in a record chooses the property name: 6 is written as N, 3 as FN, 8 as TEL. What an
  // entry bit means depends on the property: bit entry 1 gives PREF on TEL but VALUE=URI on SOUND.
  // For index 15 the parameter word stands at the front of the data, and the builder joins it on
  // with a semicolon.
  const std::string out =
      build_card(1,
                 {rec(6, "Doe;John", BTA_OP_ENC_QUOTED_PRINTABLE | charset(16)), rec(3, "John Doe"),
                  rec(8, "+123", bits(1) | bits(7)), rec(2, "j@x.org", bits(2)), rec(7, "Org", 0, "X-ABC=1"),
                  rec(13, "QUJD", BTA_OP_ENC_BASE64 | bits(3)), rec(14, "http://s", bits(1)),
                  rec(15, "MISSED:20240101T000000")},
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\nVERSION:2.1\r\n"
            "N;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Doe;John\r\n"
            "FN:John Doe\r\n"
            "TEL;PREF;CELL:+123\r\n"
            "EMAIL;INTERNET:j@x.org\r\n"
            "ORG;X-ABC=1:Org\r\n"
            "PHOTO;ENCODING=BASE64;TYPE=JPEG:QUJD\r\n"
            "SOUND;VALUE=URI:http://s\r\n"
            "X-IRMC-CALL-DATETIME;MISSED:20240101T000000\r\n"
            "END:VCARD\r\n");
}

TEST_F(OpBuildTest, AVcard30JoinsTypesAndSkipsWhatItCannotCarry) {
  uint8_t status = 9;
  // Several types are joined by commas after a single TYPE=. The N with quoted-printable and the
  // FN with a character set are left out, yet the status stays 0, so a caller cannot tell from it
  // that properties were skipped.
  const std::string out = build_card(2,
                                     {rec(8, "+1", bits(2) | bits(4)), rec(6, "Doe", BTA_OP_ENC_QUOTED_PRINTABLE),
                                      rec(3, "Doe", charset(6)), rec(13, "QUJD", BTA_OP_ENC_B | bits(4)),
                                      rec(13, "u", bits(2))},
                                     &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\nVERSION:3.0\r\n"
            "TEL;TYPE=WORK,VOICE:+1\r\n"
            "PHOTO;ENCODING=b;TYPE=GIF:QUJD\r\n"
            "PHOTO;VALUE=URL:u\r\n"
            "END:VCARD\r\n");
}

TEST_F(OpBuildTest, TheFilterMaskWritesOnlyTheSelectedProperties) {
  // The bits of the mask are not the record indexes: 0x87 has bits 0, 1, 2 and 7 set, yet it lets
  // indexes 6, 3 and 8 through and drops 2 and 13.
  BTA_OpSetCardPropFilterMask(0x87);
  uint8_t status = 9;
  const std::string out =
      build_card(1, {rec(6, "Doe"), rec(2, "e@x"), rec(3, "FN"), rec(13, "QUJD", BTA_OP_ENC_BASE64), rec(8, "1")},
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe\r\nFN:FN\r\nTEL:1\r\nEND:VCARD\r\n");
}

TEST_F(OpBuildTest, StatusesAndSizes) {
  uint8_t status = 9;
  // The record after the bad one is not written either, so only N:A appears.
  EXPECT_EQ(build_card(1, {rec(6, "A"), rec(0, "x"), rec(3, "B")}, &status),
            "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\nEND:VCARD\r\n");
  EXPECT_EQ(status, 1) << "index 0 stops; the object is still closed";
  EXPECT_EQ(build_card(1, {rec(16, "x")}, &status), "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n");
  EXPECT_EQ(status, 1) << "an index beyond the table";

  std::vector<uint8_t> buf(64);
  uint16_t len = 36;  // begin (26) + end (11) = 37
  const bta_op_prop_t r = rec(6, "A");
  // One byte short of an empty object, so nothing is written at all and the length comes back as
  // 0. This differs from a record that does not fit, where a closed object is still delivered.
  EXPECT_EQ(BTA_OpBuildCard(buf.data(), &len, 1, &r, 1), 2);
  EXPECT_EQ(len, 0);

  // Begin, end and N:A take 42 of the 50 bytes, and the note does not fit into the remaining 8.
  EXPECT_EQ(build_card(1, {rec(6, "A"), rec(4, "a long note that does not fit")}, &status, 50),
            "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\nEND:VCARD\r\n");
  EXPECT_EQ(status, 2) << "the room ran out";
  // The photo line takes 38 bytes with its line end, two more than the 36 left. Without counting
  // TYPE= it would come to 33 and seem to fit.
  build_card(1, {rec(13, "QUJD", BTA_OP_ENC_BASE64 | bits(3))}, &status, 37 + 36);
  EXPECT_EQ(status, 2) << "a media type's TYPE= counts in the room";
  // The line takes 17 bytes with the parameter text and 9 without it, so a room of 14 separates
  // the two ways of counting.
  build_card(1, {rec(7, "Org", 0, "X-ABC=1")}, &status, 37 + 14);
  EXPECT_EQ(status, 2) << "a parameter text counts in the room";

  len = 100;
  EXPECT_EQ(BTA_OpBuildCard(buf.data(), &len, 3, &r, 1), 1);
  EXPECT_EQ(len, 0);
}

// The same index names another property in each kind of object: 6 is N in a vCard and DUE here,
// and 2 is EMAIL in a vCard and X-IRMC-LUID in a note.
TEST_F(OpBuildTest, CalendarsAndNotes) {
  std::vector<uint8_t> buf(300);
  const bta_op_prop_t ev[] = {rec(10, "Meeting"), rec(5, "20240101T100000")};
  uint16_t len = 300;
  EXPECT_EQ(BTA_OpBuildCal(buf.data(), &len, ev, 2, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), len),
            "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nSUMMARY:Meeting\r\nDTSTART:20240101T100000\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // Set again before each build, because the builder has overwritten it with the length of the
  // last object.
  len = 300;
  const bta_op_prop_t todo[] = {rec(6, "20240102"), rec(9, "NEEDS ACTION")};
  EXPECT_EQ(BTA_OpBuildCal(buf.data(), &len, todo, 2, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), len),
            "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nDUE:20240102\r\nSTATUS:NEEDS ACTION\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n");
  len = 300;
  const bta_op_prop_t note[] = {rec(1, "Buy milk"), rec(2, "42")};
  EXPECT_EQ(BTA_OpBuildNote(buf.data(), &len, note, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), len),
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:Buy milk\r\nX-IRMC-LUID:42\r\nEND:VNOTE\r\n");
}

TEST_F(OpBuildTest, GetCardPropertyFindsANameIgnoringCase) {
  const bta_op_prop_t recs[] = {rec(6, "Doe"), rec(8, "+1"), rec(8, "+2")};
  uint8_t value[16] = {};
  uint16_t len = 0;
  // Two records carry TEL; the first one in the list is returned, and the lower-case name matches.
  EXPECT_EQ(BTA_OpGetCardProperty(value, &len, recs, 3, "tel"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(value), len), "+1");
  EXPECT_EQ(BTA_OpGetCardProperty(value, &len, recs, 3, "EMAIL"), 1);
  EXPECT_EQ(BTA_OpGetCardProperty(value, &len, recs, 0, "N"), 1);
  // N is present as the second record, but the search does not get past the record with index 0.
  const bta_op_prop_t bad[] = {rec(0, "x"), rec(6, "Doe")};
  EXPECT_EQ(BTA_OpGetCardProperty(value, &len, bad, 2, "N"), 1) << "the search stops at a bad index";
}

TEST(OpHelpersTest, QpTableScanstrScantokAndStrnicmp) {
  // Decoded in place: =41 gives A, the soft break vanishes, =42 gives B, the stray x is dropped,
  // =4a gives J with its small hex digit, and the broken end gives nothing. The length is input
  // and result at once.
  std::string qp = "=41=\r\n=42x=4a==3";
  uint32_t len = static_cast<uint32_t>(qp.size());
  bta_op_decode_QPtable(reinterpret_cast<uint8_t *>(qp.data()), &len);
  EXPECT_EQ(qp.substr(0, len), "ABJ");
  std::string big(3001, 'A');
  len = 3001;
  bta_op_decode_QPtable(reinterpret_cast<uint8_t *>(big.data()), &len);
  EXPECT_EQ(len, 0u);
  std::string most;
  // A thousand escapes make 3000 bytes of input and one byte of output each.
  for (int i = 0; i < 1000; ++i) most += "=41";
  len = 3000;
  bta_op_decode_QPtable(reinterpret_cast<uint8_t *>(most.data()), &len);
  EXPECT_EQ(len, 1000u);

  std::string s = "A:1\r\n B:folded\r\nB:2";
  auto *b = reinterpret_cast<uint8_t *>(s.data());
  // The result points behind the match, so a caller can read the value from there. For "B:" that
  // is the last byte, the 2, because the folded line is skipped.
  EXPECT_EQ(bta_op_scanstr(b, b + s.size(), "A:"), b + 2);
  EXPECT_EQ(bta_op_scanstr(b, b + s.size(), "B:"), b + s.size() - 1);
  EXPECT_EQ(bta_op_scanstr(b, b + s.size(), " B:"), nullptr) << "a folded continuation is not a line";
  EXPECT_EQ(bta_op_scanstr(b, b + s.size(), "b:"), nullptr) << "case counts";
  // The end is exclusive: only 3 bytes may be looked at, fewer than the pattern has, although the
  // text would match further on.
  EXPECT_EQ(bta_op_scanstr(b, b + 3, "A:1\r\n"), nullptr) << "not past the end";

  std::string t = "a\\;b;c";
  auto *p = reinterpret_cast<uint8_t *>(t.data());
  // The semicolon at index 2 follows a backslash and is passed over; the one at index 4 is
  // returned. With the end at index 3 only the escaped one is in range, so the result is null.
  EXPECT_EQ(bta_op_scantok(p, p + t.size()), p + 4);
  EXPECT_EQ(bta_op_scantok(p, p + 3), nullptr);

  // The count limits the comparison: two characters are equal apart from case, the third differs,
  // and a count of 0 makes any two strings equal.
  EXPECT_EQ(bta_op_strnicmp("abc", "ABD", 2), 0);
  EXPECT_NE(bta_op_strnicmp("abc", "ABD", 3), 0);
  EXPECT_EQ(bta_op_strnicmp("x", "y", 0), 0);

  bta_op_card_t card;
  // Filled with a pattern first, so the fields checked below are right only if the call really
  // wrote them.
  memset(&card, 0x5A, sizeof(card));
  bta_op_pb_init(&card);
  EXPECT_EQ(card.call_type, 5u);
  EXPECT_EQ(card.tel_count, 0);
  EXPECT_EQ(card.photo, nullptr);
}

}  // namespace
