// The store's file forms over real files: the XML writer and reader (round
// trips of generated trees, the reader's edge cases, damaged files), and the
// BlueZ import over fixture trees.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "log_capture.h"
#include "store_rig.h"

using namespace storetest;

namespace {

using Value = std::tuple<std::string, std::string, std::string, std::string, int>;

// Callback for btif_config_enum, with user pointing at the vector that tree() passes in. The value
// is copied by its byte count and not as a C string, so zero bytes inside a binary or an int, and
// the NUL that ends a stored string, stay in the comparison.
void collect(void *user, const char *s, const char *k, const char *n, const char *v, int bytes, int type) {
  static_cast<std::vector<Value> *>(user)->emplace_back(s, k, n, std::string(v, bytes), type);
}

// Flattens the store into one list in enumeration order. Comparing two results therefore checks
// order, types and exact bytes as well as the names.
std::vector<Value> tree() {
  std::vector<Value> values;
  btif_config_enum(collect, &values);
  return values;
}


// Fixture for the file tests and, through BluezTest, for the import tests. The recorder is
// installed before each test body and removed after it, while root_ outlives both steps because it
// is a member.
class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override { OpRecorder::get().install(); }
  void TearDown() override { OpRecorder::get().uninstall(); }
  // Writes the tree, starts a fresh one and reads the file back.
  bool round_trip() {
    std::string path = root_.root() + "/trip.xml";
    // With an old trip.xml left in place, a save that reported success without writing would go
    // unnoticed, since the load would read the previous round's file.
    unlink(path.c_str());
    if (!btif_config_save_file(path.c_str())) return false;
    // The store has to be emptied between save and load; otherwise values still in memory would
    // pass for values read from the file.
    btif_config_reset();
    return btif_config_load_file(path.c_str());
  }
  // Loads into the store as it stands, without a reset. A caller that wants to see only what the
  // text holds must call btif_config_reset first.
  bool load_text(const std::string &text) {
    std::string path = root_.root() + "/in.xml";
    root_.write(path, text);
    return btif_config_load_file(path.c_str());
  }
  StoreRoot root_;
};

}  // namespace

TEST_F(XmlTest, GeneratedTreesReadBackTheSame) {
  // A fixed seed gives the same trees on each run, so a failing round can be repeated from the
  // number in its trace. The engine's output is taken directly with %, because the standard fixes
  // it, while the results of its distributions may differ between libraries.
  std::mt19937 rng(39);
  // Markup characters, white space, multi-byte UTF-8, the end mark of a CDATA section, and a text
  // that already looks escaped: "&amp;" has to come back as those five characters and not as "&".
  // A number is appended on use, so the empty and blank-ended entries are never stored exactly as
  // listed here.
  const std::string specials[] = {"<tag> & \"quoted\" 'single'", "tab\there", "line\nfeed", "caf\xc3\xa9 \xe2\x82\xac",
                                  "", " lead and trail ", "]]>", "&amp;"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    btif_config_reset();
    std::vector<Value> want;
    int sections = 1 + rng() % 3;
    for (int s = 0; s < sections; ++s) {
      // Section, key and value names carry characters of their own (<&>, a two-byte letter, a
      // quote), so the escaping of the Tag attribute is tested along with that of the text.
      std::string sec = "S" + std::to_string(s) + "<&>";
      // The limit is drawn again before each pass, here and in the loop below. The first pass is
      // certain, since the limit is at least 1, and there are at most four keys to a section and
      // five values to a key.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
        std::string key = "k\xc3\xa9" + std::to_string(k);
        for (int v = 0; v < 1 + static_cast<int>(rng() % 5); ++v) {
          std::string name = "v" + std::to_string(v) + "\"";
          switch (rng() % 4) {
            case 0: {
              std::string text = specials[rng() % std::size(specials)] + std::to_string(rng() % 100);
              btif_config_set_str(sec.c_str(), key.c_str(), name.c_str(), text.c_str());
              // A stored string counts its ending NUL as part of the value, so the expected bytes
              // need one more than the text.
              want.emplace_back(sec, key, name, text + '\0', BTIF_CFG_TYPE_STR);
              break;
            }
            case 1: {
              // Takes all 32 bits, so about half of the numbers are negative and the sign has to
              // survive the decimal text in the file.
              int n = static_cast<int>(rng());
              btif_config_set_int(sec.c_str(), key.c_str(), name.c_str(), n);
              // An int is enumerated as its four bytes in the machine's own order, so the expected
              // value is copied from memory in the same way.
              want.emplace_back(sec, key, name, std::string(reinterpret_cast<char *>(&n), 4), BTIF_CFG_TYPE_INT);
              break;
            }
            case 2: {
              // Between 1 and 40 bytes of any value, zero included. Length 0 is left out because
              // the reader does not store an empty binary, as ReaderTable shows.
              std::string bin(1 + rng() % 40, '\0');
              for (char &c : bin) c = static_cast<char>(rng());
              btif_config_set(sec.c_str(), key.c_str(), name.c_str(), bin.data(), static_cast<int>(bin.size()),
                              BTIF_CFG_TYPE_BIN);
              want.emplace_back(sec, key, name, bin, BTIF_CFG_TYPE_BIN);
              break;
            }
            default:
              // Nothing is added to want here: a value with the volatile flag must not be in the
              // tree that is read back.
              btif_config_set(sec.c_str(), key.c_str(), name.c_str(), "x", 1,
                              BTIF_CFG_TYPE_BIN | BTIF_CFG_TYPE_VOLATILE);
          }
        }
      }
    }
    // When the draws gave volatile values only, there is nothing to compare, and a file without a
    // section is one the reader refuses.
    if (want.empty()) continue;
    ASSERT_TRUE(round_trip());
    // Names were created in rising order, so want is also the insertion order, and the comparison
    // fails if saving or loading reorders anything.
    EXPECT_EQ(tree(), want);
  }
}

TEST_F(XmlTest, AStringOfAnyBytesLeavesAFileThatLoads) {
  std::string any;
  // Zero is left out because it would end the string. The rest includes control characters that
  // XML 1.0 does not allow and high bytes that are not valid UTF-8 in this sequence.
  for (int b = 1; b < 256; ++b) any.push_back(static_cast<char>(b));
  btif_config_set_str("Remote", "00:11:22:33:44:55", "Name", any.c_str());
  // The bond and the "After" value are neighbours of the odd string. They show that its bytes do
  // not spoil the rest of the file.
  store_bond(1);
  btif_config_set_str("Remote", "00:11:22:33:44:55", "After", "intact");
  btif_config_set_str("Remote", "k", "Cr", "a\rb\r\nc");
  ASSERT_TRUE(round_trip());
  EXPECT_TRUE(has_bond(1));
  EXPECT_EQ(get_str("Remote", "00:11:22:33:44:55", "After"), "intact");
  // Every byte comes back as written, carriage returns included.
  EXPECT_EQ(get_str("Remote", "00:11:22:33:44:55", "Name"), any);
  EXPECT_EQ(get_str("Remote", "k", "Cr"), "a\rb\r\nc");
}

// A reader takes a raw CR for a line feed (tinyxml2 takes LF CR for a single
// one) and drops a text of white space only: the file carries those as
// character references, so names and strings read back byte for byte.
TEST_F(XmlTest, LineEndsAndBlankStringsReadBackAsWritten) {
  struct Case {
    const char *what;
    const char *text;
    const char *in_file;  // how the value element's text is written
  };
  // The rows follow one pattern. Each CR becomes &#13;, and in a text of white space only the
  // first character becomes a reference too; the rest stays raw. So "\n\r" gives &#10;&#13;, while
  // " 0A0b\n\r" keeps its leading blank and its line feed, because it holds other characters.
  const Case cases[] = {
      {"LF CR", "\n\r", ">&#10;&#13;</N1>"},
      {"CR, CR LF", "a\rb\r\nc", ">a&#13;b&#13;\nc</N1>"},
      {"a lone CR", "\r", ">&#13;</N1>"},
      {"one blank", " ", ">&#32;</N1>"},
      {"one line feed", "\n", ">&#10;</N1>"},
      {"every kind of white space", "\t\v\f \r\n", ">&#9;\v\f &#13;\n</N1>"},
      {"text after blanks", " 0A0b\n\r", "> 0A0b\n&#13;</N1>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    btif_config_reset();
    // The section and key names hold line ends as well, so the Tag attribute has to carry them as
    // references just as the text does.
    btif_config_set_str("Remote\r", "k\n\r", "Name", c.text);
    btif_config_set_str("Remote\r", "k\n\r", "After", "intact");
    // The expected tree is taken from the store before saving, so this compares the reader with
    // what was really held and not with a list built by hand.
    std::vector<Value> want = tree();
    std::string path = root_.root() + "/blank.xml";
    unlink(path.c_str());
    // The steps of round_trip() are written out here because the file's text has to be examined
    // between the save and the reset.
    ASSERT_TRUE(btif_config_save_file(path.c_str()));
    std::string file = StoreRoot::read(path);
    EXPECT_NE(file.find("<N1 Tag=\"Remote&#13;\">"), std::string::npos) << file;
    // Joining the type to the expected text ties the match to the start of the value, so leading
    // white space that was lost or added makes it fail.
    EXPECT_NE(file.find(std::string("Type=\"string\"") + c.in_file), std::string::npos) << file;
    btif_config_reset();
    ASSERT_TRUE(btif_config_load_file(path.c_str()));
    EXPECT_EQ(tree(), want);
  }
}

// A file whose string ends in LF and a CR reference (the Type attribute
// misspelt, so the value is a string): what it loads is saved and loads again
// the same.
TEST_F(XmlTest, ALoadedLineFeedAndCarriageReturnSurviveASave) {
  // The value element is called x and still loads. Its two neighbours, an int without text and a
  // value of unknown type, are dropped, which leaves one value in the tree.
  ASSERT_TRUE(load_text("<Tessomar><N7 Tag=\"S\"><N3 Tag=\"k\"><x Tag=\"v\" Tyle=\"binary\"> 0A0b\n&#13;</x>"
                        "<N1 Tag=\"e\" Type=\"int\"></N1><N1 Tag=\"u\" Type=\"float\">1</N1></N3></N7></Tessomar>"));
  std::vector<Value> loaded = tree();
  // The length 8 is one blank, four characters, LF and CR, which make seven, plus the literal's
  // own NUL, which the stored string includes.
  ASSERT_EQ(loaded, (std::vector<Value>{{"S", "k", "v", std::string(" 0A0b\n\r", 8), BTIF_CFG_TYPE_STR}}));
  ASSERT_TRUE(round_trip());
  EXPECT_EQ(tree(), loaded);
}

TEST_F(XmlTest, TheFileHasTheStoreFormat) {
  // Element numbers count the position among siblings and start again at 1 on each level: Address,
  // Log and Key become N1, N2 and N3 inside Adapter, and Remote is N2 while its first key is N1
  // again.
  btif_config_set_str("Local", "Adapter", "Address", "00:11:22:33:44:55");
  btif_config_set_int("Local", "Adapter", "Log", -1);
  btif_config_set("Local", "Adapter", "Key", "\x0a\xff", 2, BTIF_CFG_TYPE_BIN);
  btif_config_set_int("Remote", "r", "DevType", 1);
  std::string path = root_.root() + "/f.xml";
  ASSERT_TRUE(btif_config_save_file(path.c_str()));
  std::string text = StoreRoot::read(path);
  // rfind with position 0 can match only at the very start, so this holds only if the root tag is
  // the first thing in the file.
  EXPECT_EQ(text.rfind("<Tessomar>", 0), 0u) << "no declaration: " << text;
  for (const char *piece : {"<N1 Tag=\"Local\">", "<N1 Tag=\"Adapter\">",
                            "<N1 Tag=\"Address\" Type=\"string\">00:11:22:33:44:55</N1>",
                            "<N2 Tag=\"Log\" Type=\"int\">-1</N2>", "<N3 Tag=\"Key\" Type=\"binary\">0aff</N3>",
                            "<N2 Tag=\"Remote\">", "<N1 Tag=\"r\">"}) {
    // Checks that each piece is present somewhere, not its order or nesting; the round-trip tests
    // cover those.
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, which holds link keys. The mask removes the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlTest, ReaderTable) {
  // Created before the loop so that the check after it covers the messages of all rows.
  qxtest::LogCapture log;
  const std::string good = "<N9 Tag=\"Good\" Type=\"string\">kept</N9>";
  struct Case {
    const char *what;
    std::string file;
    bool loads;
    const char *name;  // the value the row is about (nullptr: none)
    int type;
    std::string bytes;  // expected ("<none>": not stored)
  } cases[] = {
      {"wrong root", "<Tessomar2><N1 Tag=\"S\"><N1 Tag=\"k\">" + good + "</N1></N1></Tessomar2>", false, nullptr, 0, ""},
      {"root in another case", "<tessomar><N1 Tag=\"S\"><N1 Tag=\"k\">" + good + "</N1></N1></tessomar>", false,
       nullptr, 0, ""},
      {"no section", "<Tessomar></Tessomar>", false, nullptr, 0, ""},
      {"N without digits", "<Tessomar><N Tag=\"S\"><N1 Tag=\"k\">" + good + "</N1></N></Tessomar>", false, nullptr, 0,
       ""},
      {"section without Tag", "<Tessomar><N1><N1 Tag=\"k\">" + good + "</N1></N1></Tessomar>", false, nullptr, 0, ""},
      {"not well formed", "<Tessomar><N1 Tag=\"S\"><N1 Tag=\"k\">", false, nullptr, 0, ""},
      {"hex 0A0b", "<N1 Tag=\"v\" Type=\"binary\">0A0b</N1>", true, "v", BTIF_CFG_TYPE_BIN, "\x0a\x0b"},
      {"hex with blanks around", "<N1 Tag=\"v\" Type=\"binary\">\n\t 0a0b \r\n</N1>", true, "v", BTIF_CFG_TYPE_BIN,
       "\x0a\x0b"},
      {"three digits", "<N1 Tag=\"v\" Type=\"binary\">0a0</N1>", true, "v", BTIF_CFG_TYPE_BIN, "<none>"},
      {"non-hexadecimal digit", "<N1 Tag=\"v\" Type=\"binary\">0g</N1>", true, "v", BTIF_CFG_TYPE_BIN, "<none>"},
      {"empty binary", "<N1 Tag=\"v\" Type=\"binary\"></N1>", true, "v", BTIF_CFG_TYPE_BIN, "<none>"},
      {"empty int", "<N1 Tag=\"v\" Type=\"int\"></N1>", true, "v", BTIF_CFG_TYPE_INT, "<none>"},
      {"-1", "<N1 Tag=\"v\" Type=\"int\">-1</N1>", true, "v", BTIF_CFG_TYPE_INT, std::string("\xff\xff\xff\xff", 4)},
      {"unknown Type", "<N1 Tag=\"v\" Type=\"float\">1</N1>", true, "v", BTIF_CFG_TYPE_STR, "<none>"},
      {"missing Type is a string", "<N1 Tag=\"v\">t</N1>", true, "v", BTIF_CFG_TYPE_STR, std::string("t\0", 2)},
      {"empty string", "<N1 Tag=\"v\" Type=\"string\"/>", true, "v", BTIF_CFG_TYPE_STR, std::string("\0", 1)},
      {"value without Tag", "<N1 Type=\"string\">t</N1>", true, nullptr, 0, ""},
      {"value with an empty Tag", "<N1 Tag=\"\" Type=\"string\">t</N1>", true, nullptr, 0, ""},
      {"numbers need not be consecutive", "<N7 Tag=\"v\" Type=\"int\">5</N7><N7 Tag=\"w\">x</N7>", true, "v",
       BTIF_CFG_TYPE_INT, std::string("\x05\0\0\0", 4)},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    btif_config_reset();
    std::string file = c.file;
    // Rows that begin with "<N" are value fragments, and the others are whole files. A fragment is
    // placed before a good value in the same key, and a second section follows, so a reader that
    // stops at the bad value fails both "Good" checks.
    if (file.rfind("<N", 0) == 0) {
      file = "<Tessomar><N1 Tag=\"S\"><N3 Tag=\"k\">" + file + good + "</N3></N1><N2 Tag=\"T\"><N1 Tag=\"k\">" + good +
             "</N1></N2></Tessomar>";
    }
    EXPECT_EQ(load_text(file), c.loads);
    if (!c.loads) {
      // A refused file must leave nothing behind, not even the parts read before the fault was
      // found. The reset above is what makes an empty tree meaningful.
      EXPECT_TRUE(tree().empty());
      continue;
    }
    EXPECT_EQ(get_str("S", "k", "Good"), "kept") << "the rest of the file loads";
    EXPECT_EQ(get_str("T", "k", "Good"), "kept");
    if (c.name != nullptr) {
      char buf[64];
      // bytes goes in as the size of the buffer and comes out as the length of the value, which is
      // why it is set again for each row.
      int bytes = sizeof(buf), type = c.type;
      bool got = btif_config_get("S", "k", c.name, buf, &bytes, &type);
      // An int is compared as raw bytes, so the expected 05 00 00 00 for the number 5 assumes a
      // little-endian machine.
      EXPECT_EQ(got ? std::string(buf, bytes) : std::string("<none>"), c.bytes);
    } else {
      // The two are the "Good" values of S and T, so the nameless value was skipped without being
      // stored under some other name.
      EXPECT_EQ(tree().size(), 2u);
    }
  }
  EXPECT_FALSE(log.contains("0g")) << "a bad binary text is not logged";
}

TEST_F(XmlTest, HostileFilesAreRefusedWithoutCrashing) {
  std::string deep = "<Tessomar>";
  // None of the 5000 elements is closed, so the text is malformed as well as deep. The load has to
  // return false and not run out of stack on the way.
  for (int i = 0; i < 5000; ++i) deep += "<N1 Tag=\"x\">";
  EXPECT_FALSE(load_text(deep));
  // The same depth, but below a value element, where the reader expects text and not further
  // levels.
  std::string nested = "<Tessomar><N1 Tag=\"S\"><N1 Tag=\"k\"><N1 Tag=\"v\">";
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  EXPECT_FALSE(load_text(nested));
  // The hexadecimal text stands for 100000 bytes and the string has 40000 characters. Each is
  // dropped on its own: the load succeeds and the small value after them is stored.
  std::string huge = "<Tessomar><N1 Tag=\"S\"><N1 Tag=\"k\"><N1 Tag=\"big\" Type=\"binary\">" + std::string(200000, 'a') +
                     "</N1><N2 Tag=\"s\">" + std::string(40000, 's') + "</N2><N3 Tag=\"ok\">y</N3></N1></N1></Tessomar>";
  btif_config_reset();
  EXPECT_TRUE(load_text(huge));
  EXPECT_EQ(get_bin("S", "k", "big"), "<none>");
  EXPECT_EQ(get_str("S", "k", "s"), "<none>");
  EXPECT_EQ(get_str("S", "k", "ok"), "y");
  btif_config_reset();
  // The last byte, 0xC3, opens a two-byte UTF-8 sequence and stands directly before "<". A reader
  // that took the next byte as its second half would lose the end tag; here the bytes pass through
  // unchanged.
  EXPECT_TRUE(load_text("<Tessomar><N1 Tag=\"S\"><N1 Tag=\"k\"><N1 Tag=\"u\">\xff\xfe\xc3</N1></N1></N1></Tessomar>"));
  EXPECT_EQ(get_str("S", "k", "u"), "\xff\xfe\xc3");
}

// A saved store cut short at every offset, or with a byte changed: it loads,
// or it is moved aside and bt_config.old loads in its place.
TEST_F(XmlTest, ADamagedStoreFallsBackToTheOldCopy) {
  std::string saved;
  {
    store_bond(1);
    btif_config_set_int("Local", "Adapter", "BluezMigrationDone", 1);
    // The angle brackets put character entities into the saved file, so some cuts and changed
    // bytes fall inside an entity.
    btif_config_set_str("Remote", device_address(1).c_str(), "Name", "Phone <1>");
    std::string path = root_.root() + "/saved.xml";
    ASSERT_TRUE(btif_config_save_file(path.c_str()));
    saved = StoreRoot::read(path);
  }
  btif_config_reset();
  store_bond(2);
  btif_config_set_int("Local", "Adapter", "BluezMigrationDone", 1);
  std::string old_path = root_.root() + "/old.xml";
  ASSERT_TRUE(btif_config_save_file(old_path.c_str()));
  const std::string old = StoreRoot::read(old_path);
  std::vector<std::string> damaged;
  // Starts with the empty file and ends with the file lacking just its last byte.
  for (size_t cut = 0; cut < saved.size(); ++cut) damaged.push_back(saved.substr(0, cut));
  for (size_t at = 0; at < saved.size(); at += 3) {
    std::string flipped = saved;
    // XOR with a nonzero constant always changes the byte. For example '<' (0x3c) becomes 'f'
    // (0x66), which destroys a tag, while a change inside a value can leave a file that still
    // loads.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    damaged.push_back(flipped);
  }
  int fell_back = 0;
  for (const std::string &file : damaged) {
    btif_config_reset();
    // Also removes the .bad file of the previous round, so its presence below can only come from
    // this one.
    std::filesystem::remove_all(root_.dir());
    root_.write(root_.store("bt_config.xml"), file);
    root_.write(root_.store("bt_config.old"), old);
    btif_config_init();
    if (StoreRoot::exists(root_.store("bt_config.xml.bad"))) {
      ++fell_back;
      // The damaged file is moved aside byte for byte, and the bond checked next is the one that
      // exists only in the old copy.
      EXPECT_EQ(StoreRoot::read(root_.store("bt_config.xml.bad")), file);
      EXPECT_TRUE(has_bond(2)) << file;
      EXPECT_EQ(StoreRoot::read(root_.store("bt_config.old")), old) << "the last good copy is kept";
    } else {
      // The file loaded despite the damage. Its values are not compared, because a changed byte
      // within a text cannot be told from a real value.
      EXPECT_TRUE(StoreRoot::exists(root_.store("bt_config.xml")));
    }
  }
  // There are as many cuts as bytes, and nearly all of them must be refused. The margin of 10
  // leaves room for cuts that take only white space after the root's end tag; refused byte changes
  // count as well.
  EXPECT_GT(fell_back, static_cast<int>(saved.size()) - 10);
}

// ---- BlueZ import ----

namespace {

constexpr const char *kAdapter = "00:AA:01:00:00:42";
constexpr const char *kPhone = "A0:B1:C2:D3:E4:F5";
// 32 digits for 16 bytes, with a different value in each, so a reversed, shifted or shortened key
// is easy to tell from the right one.
constexpr const char *kKey = "00112233445566778899AABBCCDDEEFF";

// Builds the import's source files in a directory named after the adapter. file() sets the whole
// content and append() adds to it, so a file() call after device() on the same name would discard
// the device's line.
class BluezTest : public XmlTest {
 protected:
  void file(const std::string &name, const std::string &content) {
    root_.write(root_.bluez(std::string(kAdapter) + "/" + name), content);
  }
  // A device with every line the import needs.
  void device(const std::string &addr, const std::string &cls = "0x5a020c") {
    // The link key line is not written here: tests supply their own in linkkeys, and without one
    // these four lines name a device that has no key.
    append("classes", addr + " " + cls + "\n");
    append("names", addr + " Name of " + addr + "\n");
    append("types", addr + " 1\n");
    append("profiles", addr + " 0000110b-0000-1000-8000-00805f9b34fb\n");
  }
  void append(const std::string &name, const std::string &line) {
    std::string path = root_.bluez(std::string(kAdapter) + "/" + name);
    // Reads the file and writes it back whole. The first call for a name depends on a file that
    // does not exist yet reading as empty.
    root_.write(path, StoreRoot::read(path) + line);
  }
  static std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 0x7F can have.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

}  // namespace

TEST_F(BluezTest, AGoodKeyIsStoredReversedUnderTheLowerCaseAddress) {
  qxtest::LogCapture log;
  file("config", "name Head unit\n");
  // The words after the address are the key, the key type (4) and the PIN length (0), which are
  // read back below as LinkKeyType and PinLength.
  file("linkkeys", std::string(kPhone) + " " + kKey + " 4 0\n");
  device(kPhone);
  append("aliases", std::string(kPhone) + " My phone\n");
  EXPECT_TRUE(load_bluez_cfg());
  const std::string r = lower(kPhone);
  EXPECT_EQ(get_str("Local", "Adapter", "Address"), kAdapter);
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "Head unit");
  // The bytes are stored in reverse order: the pair 00 that opens the line comes last and FF comes
  // first.
  EXPECT_EQ(hex_of(get_bin("Remote", r.c_str(), "LinkKey")), "ffeeddccbbaa99887766554433221100");
  // Starts at a value that no field is expected to have. It is reused below, so each check of the
  // return value is what proves that the number after it is fresh.
  int v = -1;
  EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "LinkKeyType", &v));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "PinLength", &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "DevClass", &v));
  EXPECT_EQ(v, 0x5a020c);
  EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "DevType", &v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(get_str("Remote", r.c_str(), "Name"), std::string("Name of ") + kPhone);
  EXPECT_EQ(get_str("Remote", r.c_str(), "Aliase"), "My phone");
  EXPECT_EQ(get_str("Remote", r.c_str(), "Service"), "0000110b-0000-1000-8000-00805f9b34fb");
  EXPECT_FALSE(btif_config_exist("Remote", kPhone, nullptr)) << "only the lower-case key";
  // Neither the order in the file nor the stored order of the key may reach the log. Changing the
  // text to upper case first makes the search independent of how digits are printed.
  for (const auto &line : log.lines()) {
    EXPECT_EQ(upper(line.text).find("00112233445566778899AABBCCDDEEFF"), std::string::npos) << line.text;
    EXPECT_EQ(upper(line.text).find("FFEEDDCCBBAA99887766554433221100"), std::string::npos) << line.text;
  }
}

TEST_F(BluezTest, LinkKeyLinesTable) {
  qxtest::LogCapture log;
  struct Case {
    const char *what;
    std::string line;
    bool imported;
    // A full import gives 8: the adapter's address, then class, name, type, service, key, key type
    // and PIN length. Without a PIN length the last three are missing, which leaves 5, and a
    // refused line leaves only the address.
    size_t values;  // in the tree afterwards, the adapter's address included
  } cases[] = {
      {"32 digits", std::string(kPhone) + " " + kKey + " 0 4", true, 8},
      {"tabs between the words", std::string(kPhone) + "\t" + kKey + "\t0\t4", true, 8},
      {"30 digits", std::string(kPhone) + " " + std::string(kKey).substr(0, 30) + " 0 4", false, 1},
      {"34 digits", std::string(kPhone) + " " + kKey + "AB 0 4", false, 1},
      {"odd count", std::string(kPhone) + " " + std::string(kKey).substr(0, 31) + " 0 4", false, 1},
      {"non-hexadecimal digit", std::string(kPhone) + " 0011223344556677889XAABBCCDDEEFF 0 4", false, 1},
      {"a 300-character first word", std::string(300, 'A') + " " + kKey + " 0 4", false, 1},
      {"a first word that is no address", "A0:B1:C2:D3:E4:FG " + std::string(kKey) + " 0 4", false, 1},
      {"an address with a path", "../../etc/passwd " + std::string(kKey) + " 0 4", false, 1},
      {"no key type", std::string(kPhone) + " " + kKey, false, 1},
      {"no PIN length: the values without the key", std::string(kPhone) + " " + kKey + " 0", false, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each row keeps the files of one row out of the next. The exact counts below
    // also need the store to begin each row empty.
    StoreRoot root;
    std::string dir = root.bluez(std::string(kAdapter) + "/");
    // The blank line in front checks that an empty line does not end the reading of the file.
    root.write(dir + "linkkeys", "\n" + c.line + "\n");
    root.write(dir + "classes", std::string(kPhone) + " 0x200404\n");
    root.write(dir + "names", std::string(kPhone) + " n\n");
    root.write(dir + "types", std::string(kPhone) + " 1\n");
    root.write(dir + "profiles", std::string(kPhone) + " p\n");
    EXPECT_EQ(load_bluez_cfg(), c.imported);
    EXPECT_EQ(get_bin("Remote", lower(kPhone).c_str(), "LinkKey").size() == 16, c.imported);
    EXPECT_EQ(tree().size(), c.values);
  }
  for (const auto &line : log.lines()) EXPECT_EQ(upper(line.text).find("AABBCCDDEEFF"), std::string::npos);
}

TEST_F(BluezTest, AMissingLineLeavesTheDeviceOut) {
  for (const char *missing : {"classes", "names", "types", "profiles"}) {
    SCOPED_TRACE(missing);
    StoreRoot root;
    std::string dir = root.bluez(std::string(kAdapter) + "/");
    root.write(dir + "linkkeys", std::string(kPhone) + " " + kKey + " 0 4\n");
    for (const char *f : {"classes", "names", "types", "profiles"}) {
      // The incomplete file still exists and has a line for another device, so the row tests a
      // missing entry and not a missing file. The "1" in the other files serves as class, name,
      // type and profile alike.
      root.write(dir + f, strcmp(f, missing) == 0 ? "11:22:33:44:55:66 x\n" : std::string(kPhone) + " 1\n");
    }
    // The phone is the only device with a key, so leaving it out means that nothing was imported
    // and the call reports false.
    EXPECT_FALSE(load_bluez_cfg());
    EXPECT_FALSE(btif_config_exist("Remote", lower(kPhone).c_str(), nullptr));
  }
}

TEST_F(BluezTest, KeysMatchOnlyAtTheStartOfALine) {
  const std::string other = "11:22:33:44:55:66";
  file("config", "devicename Wrong\nname Right\n");
  // Both devices have a complete key line, so the other one can be kept out only by its lack of
  // class, name, type and profile lines.
  file("linkkeys", std::string(kPhone) + " " + kKey + " 0 4\n" + other + " " + kKey + " 0 4\n");
  // The phone's name holds the other device's address; the other device
  // has no lines of its own.
  file("names", std::string(kPhone) + " evil " + other + " injected\n");
  file("classes", std::string(kPhone) + " 0x200404 " + other + " 1\n");
  // Here the other address begins one character after the start of the line, which must not count
  // as a match either.
  file("types", std::string(kPhone) + " 1\nx" + other + " 1\n");
  file("profiles", std::string(kPhone) + " p\n");
  EXPECT_TRUE(load_bluez_cfg());
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "Right");
  EXPECT_EQ(get_str("Remote", lower(kPhone).c_str(), "Name"), "evil " + other + " injected");
  EXPECT_FALSE(btif_config_exist("Remote", lower(other).c_str(), nullptr));
}

TEST_F(BluezTest, FilesEndingWithoutALineEndAreReadInsideTheirMapping) {
  long page = sysconf(_SC_PAGESIZE);
  std::string key_line = std::string(kPhone) + " " + kKey + " 0 4";
  // linkkeys fills whole pages and ends in the PIN length; names ends in
  // the key with no value.
  std::string pad(page - key_line.size() % page, '\n');
  file("linkkeys", pad + key_line);
  EXPECT_EQ(StoreRoot::read(root_.bluez(std::string(kAdapter) + "/linkkeys")).size() % page, 0u);
  std::string names = std::string(kPhone) + " Phone\n";
  // The 18 set aside are the line end and the 17 characters of the address. With 4096-byte pages
  // that is 24 for the first line, 4054 fillers and 18, so the repeated address ends exactly at
  // the page's end.
  names += std::string(page - names.size() - 18, '#') + "\n" + kPhone;
  file("names", names);
  EXPECT_EQ(names.size() % page, 0u);
  file("classes", std::string(kPhone) + " 0x200404");
  file("types", std::string(kPhone) + " 1");
  file("profiles", std::string(kPhone) + " p");
  file("config", "name");
  EXPECT_TRUE(load_bluez_cfg());
  // The complete first line supplies the name; the second occurrence, which has no value, must not
  // replace it.
  EXPECT_EQ(get_str("Remote", lower(kPhone).c_str(), "Name"), "Phone");
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "<none>") << "a key at the very end has no value";
}

TEST_F(BluezTest, AnAdapterEntryMustBeAnAddressDirectory) {
  StoreRoot root;
  // One digit short, and below it a name of the right length that is not hexadecimal.
  std::filesystem::create_directories(root.bluez("00:AA:01:00:00:4"));
  std::filesystem::create_directories(root.bluez("zz:AA:01:00:00:42"));
  root.write(root.bluez("other/linkkeys"), std::string(kPhone) + " " + kKey + " 0 4\n");
  // The link has a well-formed address as its name and leads to a directory with a usable key
  // line, so it can be refused only for being a link.
  std::filesystem::create_directory_symlink(root.bluez("other"), root.bluez("00:AA:01:00:00:43"));
  EXPECT_FALSE(load_bluez_cfg());
  // LinkKeyLinesTable shows that the adapter's address is stored even when no device is imported.
  // Its absence therefore means that none of these entries was taken as an adapter.
  EXPECT_EQ(get_str("Local", "Adapter", "Address"), "<none>");
}

TEST_F(BluezTest, HidRecordsTable) {
  // A HID record: subclass 0xC0, country 0x21, virtual cable and battery
  // true, remote wake false, supervision timeout, SSR latency 0 (so 0xFFFF),
  // then the descriptor list with the bytes 05 01 09 02.
  const std::string head = "3601003500";
  const std::string attrs = "09020208c0" "09020308" "21" "0902042801" "0902092801" "09020A2800" "09020C091f40"
                            "09020F090000";
  // The length 000c counts the 12 bytes after it: 8 of headers and the 4 of the descriptor. In the
  // 8-bit form below the headers take 6 bytes, so its length is 0a.
  const std::string desc16 = "09020636000c" "360008" "0822" "260004" "05010902";
  const std::string desc8 = "090206350a" "3508" "0822" "2504" "05010902";
  struct Case {
    const char *what;
    std::string record;
    std::string descriptor;  // hex, "" for none
    // The mask is 0x51 in each row that has the attributes, whatever becomes of the descriptor.
    // The latency is 0xFFFF both for a stored 0 and for a record without that attribute.
    int mask, subclass, app_id, latency;
  } cases[] = {
      {"16-bit list", head + attrs + desc16, "05010902", 0x01 | 0x10 | 0x40, 0xC0, 1, 0xFFFF},
      {"8-bit list", head + attrs + desc8, "05010902", 0x01 | 0x10 | 0x40, 0xC0, 1, 0xFFFF},
      {"L below the header", head + attrs + "090206360007" "36000b0822260004", "", 0x51, 0xC0, 1, 0xFFFF},
      {"L of the header alone", head + attrs + "090206360008" "36000b0822260004", "", 0x51, 0xC0, 1, 0xFFFF},
      {"L past the record", head + attrs + "090206367fff" "36000b0822260004" "0501", "", 0x51, 0xC0, 1, 0xFFFF},
      {"8-bit L past the record", head + attrs + "0902063540" "350b08222504" "05", "", 0x51, 0xC0, 1, 0xFFFF},
      {"a pattern as the last digits", head + "09020208", "", 0, 0, 0, 0xFFFF},
      {"a pattern with one digit left", head + "0902020" "8c", "", 0, 0, 0, 0xFFFF},
  };
  const std::string addr = kPhone;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StoreRoot root;
    std::string dir = root.bluez(std::string(kAdapter) + "/");
    root.write(dir + "linkkeys", addr + " " + kKey + " 0 4\n");
    root.write(dir + "classes", addr + " 0x002540\n");
    root.write(dir + "names", addr + " kbd\n");
    root.write(dir + "types", addr + " 1\n");
    root.write(dir + "profiles", addr + " p\n");
    // The record's line comes first; the next line holds digits a reader
    // past the record would take.
    root.write(dir + "sdp", addr + "#00010000 " + c.record + "\n" + addr + "#00010001 090201090a1209020209beef" +
                                "090206360020\n");
    EXPECT_TRUE(load_bluez_cfg());
    const std::string r = lower(addr);
    EXPECT_EQ(hex_of(get_bin("Remote", r.c_str(), "HidDescriptor")), c.descriptor.empty() ? hex_of("<none>") : c.descriptor);
    int v = -1;
    // The value has to exist even in the rows whose record holds no complete attribute: there the
    // import stores 0 and does not leave the name out.
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidAttrMask", &v));
    EXPECT_EQ(v, c.mask);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidSubClass", &v));
    EXPECT_EQ(v, c.subclass);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidAppId", &v));
    EXPECT_EQ(v, c.app_id);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidSSRMaxLatency", &v));
    EXPECT_EQ(v, c.latency);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidVendorId", &v));
    EXPECT_EQ(v, 0x0a12);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidProductId", &v));
    EXPECT_EQ(v, 0xbeef);
    EXPECT_TRUE(btif_config_get_int("Remote", r.c_str(), "HidVersion", &v));
    EXPECT_EQ(v, 0) << "no version in the Device ID record";
  }
}
