// The vCard reader: drives the line parser with a property and a data
// handler that fill one card record per vCard and hand each complete card
// to the caller. Runs on the stack task; one object at a time.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "bta_op_int.h"
#include "card_parser.h"
#include "gki.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers are 32 bits wide: the record holds the photo pointer, so its size
// differs on a 64-bit build.
static_assert(sizeof(bta_op_card_t) == 1800, "the card record is 1800 bytes on the 32-bit target");
#endif

namespace {

// Property kinds of the reader (in the parser's prop_kind).
enum : int32_t {
  // Also given to BEGIN, END and VERSION, so that DataHandler drops their values along with those
  // of unknown properties.
  kKindOther = 0,
  kKindN = 1,
  kKindFn = 2,
  kKindTel = 3,
  kKindPhoto = 4,
  kKindCallDatetime = 6,
  kKindPhoneticFirst = 7,
  kKindPhoneticLast = 8,
};

// The handlers' bookkeeping; nothing reads it.
struct tBTA_OP_USER {
  int32_t depth;       // +1 at BEGIN, -1 at END
  int32_t begun;       // set right after BEGIN
  int32_t ended;       // set right after END
  int32_t always_one;
  void *p_scratch;     // freed at END; never set
};

// PropHandler leaves the kind and type of the current property here, and DataHandler uses them
// when the value arrives. The contents outlive a call, which lets one object come in several
// pieces.
struct tBTA_OP_PARSE_CTX {
  tCARD_PARSER parser;
  int32_t tel_type;    // of the TEL property being read
  int32_t call_type;   // of the last recognised call-date parameter
  int32_t photo_type;  // of the last recognised photo parameter
  tBTA_OP_USER user;
  tBTA_OP_PARSE_CBACK *p_cback;
};

tBTA_OP_PARSE_CTX gParser;
// The card being filled. The callback gets its address, not a copy, and PropHandler initialises it
// again once the callback returns, so a receiver must take what it needs before returning.
bta_op_card_t data;
// Set by BTA_OpParseCard from the first piece; BTA_OpParseCardContinue refuses to run while it is
// 0.
uint8_t fmt = 0;  // 1 vCard 2.1, 2 vCard 3.0, 0 none

// Cuts the text at BTA_OP_NAME_LEN bytes and adds the NUL itself, so the source needs none. The
// text array must hold one byte more than that limit.
void bta_op_copy_name(bta_op_name_t *p_name, const char *p, size_t len) {
  if (len > BTA_OP_NAME_LEN) len = BTA_OP_NAME_LEN;
  memcpy(p_name->text, p, len);
  p_name->text[len] = '\0';
  p_name->len = static_cast<uint8_t>(len);
}

// An absent or unknown value counts as UTF-8, so a card is not refused for its character set.
uint32_t bta_op_charset_of(const char *value) {
  if (value == nullptr) return BTA_OP_CHARSET_UTF_8;
  if (strcasecmp(value, "UTF-8") == 0) return BTA_OP_CHARSET_UTF_8;
  if (strcasecmp(value, "ISO-8859-1") == 0) return BTA_OP_CHARSET_ISO_8859_1;
  if (strcasecmp(value, "BIG5") == 0) return BTA_OP_CHARSET_BIG5;
  if (strcasecmp(value, "GB2312") == 0) return BTA_OP_CHARSET_GB2312;
  return BTA_OP_CHARSET_UTF_8;
}

// Without a CHARSET parameter the record keeps its value, which is why PropHandler sets UTF-8
// first for N and FN. With several, the last one wins.
void bta_op_read_charsets(const tCARD_PARAM *params) {
  for (const tCARD_PARAM *p = params; p->name != nullptr; ++p)
    if (strcasecmp(p->name, "CHARSET") == 0) data.charset = bta_op_charset_of(p->value);
}

// The telephone type: 1, unless a word of the parameters names another.
int32_t bta_op_tel_type(const tCARD_PARAM *params) {
  // The first known word decides and unknown ones are skipped. "TEL;WORK;PREF" gives 2 because
  // WORK returns at once, while "TEL;PREF;WORK" stops at PREF and gives 1.
  for (const tCARD_PARAM *p = params; p->name != nullptr; ++p) {
    // Accepts both spellings: "TYPE=HOME" is judged by its value, a bare "HOME" by its name. A
    // TYPE without a value is judged as the word TYPE and matches nothing.
    const char *word = strcasecmp(p->name, "TYPE") == 0 && p->value != nullptr ? p->value : p->name;
    if (strcasecmp(word, "PREF") == 0 || strcasecmp(word, "CAR") == 0) break;
    if (strcasecmp(word, "WORK") == 0 || strcasecmp(word, "COMPANY") == 0) return 2;
    if (strcasecmp(word, "HOME") == 0) return 3;
    if (strcasecmp(word, "VOICE") == 0) return 4;
    if (strcasecmp(word, "CELL") == 0) return 7;
    if (strcasecmp(word, "PAGER") == 0) return 8;
  }
  return 1;
}

// Looks at parameter names, not values, and stops at the first match. With no match call_type is
// left as it was.
void bta_op_read_call_type(const tCARD_PARAM *params) {
  for (const tCARD_PARAM *p = params; p->name != nullptr; ++p) {
    if (strcasecmp(p->name, "MISSED") == 0) {
      gParser.call_type = BTA_OP_CALL_MISSED;
      return;
    }
    if (strcasecmp(p->name, "RECEIVED") == 0 || strcasecmp(p->name, "INCOMING") == 0) {
      gParser.call_type = BTA_OP_CALL_RECEIVED;
      return;
    }
    if (strcasecmp(p->name, "DIALED") == 0 || strcasecmp(p->name, "OUTGOING") == 0) {
      gParser.call_type = BTA_OP_CALL_DIALED;
      return;
    }
  }
}

// The names and values as one sequence up to the first absent value.
void bta_op_read_photo_type(const tCARD_PARAM *params) {
  // URI and URL count only directly after the word TYPE, whereas JPEG and GIF count in any place.
  // "TYPE=URI" is walked as TYPE, then URI, and gives BTA_OP_PHOTO_URI.
  bool after_type = false;
  for (const tCARD_PARAM *p = params; p->name != nullptr; ++p) {
    for (const char *word : {p->name, p->value}) {
      if (word == nullptr) return;
      if (after_type && strcasecmp(word, "URI") == 0) {
        gParser.photo_type = BTA_OP_PHOTO_URI;
        return;
      }
      if (after_type && strcasecmp(word, "URL") == 0) {
        gParser.photo_type = BTA_OP_PHOTO_URL;
        return;
      }
      if (strcasecmp(word, "JPEG") == 0) {
        gParser.photo_type = BTA_OP_PHOTO_JPEG;
        return;
      }
      if (strcasecmp(word, "GIF") == 0) {
        gParser.photo_type = BTA_OP_PHOTO_GIF;
        return;
      }
      // Recomputed for each word, so the flag reaches just the next word, even when that is the
      // name of the following parameter.
      after_type = strcasecmp(word, "TYPE") == 0;
    }
  }
}

// Clears the pointer and the length with the block, so a second call finds nothing left to
// release.
void bta_op_free_photo(bta_op_card_t *p_card) {
  GKI_os_free(p_card->photo);
  p_card->photo = nullptr;
  p_card->photo_len = 0;
}

// Runs when a property's name and parameters have been read. It stores the kind in the parser, and
// DataHandler picks the target field by it. BEGIN, END and VERSION must match in case; the other
// names need not.
void PropHandler(void *user, const char *name, tCARD_PARAM *params) {
  auto *p_user = static_cast<tBTA_OP_USER *>(user);
  int32_t &kind = gParser.parser.prop_kind;
  p_user->begun = 0;
  p_user->ended = 0;
  p_user->always_one = 1;
  if (strcmp(name, "BEGIN") == 0) {
    p_user->begun = 1;
    ++p_user->depth;
    kind = kKindOther;
  } else if (strcmp(name, "END") == 0) {
    GKI_os_free(p_user->p_scratch);
    p_user->p_scratch = nullptr;
    p_user->ended = 1;
    --p_user->depth;
    kind = kKindOther;
    // The card goes to the caller as soon as END is read; its photo with it.
    if (gParser.p_cback != nullptr) gParser.p_cback(BTA_OPC_PB_STRCUT_EVT, &data);
    // Must follow the callback, which is handed this same record. The photo is not freed here,
    // since it went to the caller with the card.
    bta_op_pb_init(&data);
  } else if (strcmp(name, "VERSION") == 0) {
    kind = kKindOther;
  } else if (strcasecmp(name, "N") == 0 || strcasecmp(name, "FN") == 0) {
    kind = strcasecmp(name, "N") == 0 ? kKindN : kKindFn;
    data.charset = BTA_OP_CHARSET_UTF_8;
    bta_op_read_charsets(params);
  } else if (strcasecmp(name, "TEL") == 0) {
    kind = kKindTel;
    gParser.tel_type = bta_op_tel_type(params);
  } else if (strcasecmp(name, "X-IRMC-CALL-DATETIME") == 0) {
    kind = kKindCallDatetime;
    bta_op_read_call_type(params);
  } else if (strcasecmp(name, "PHOTO") == 0) {
    kind = kKindPhoto;
    bta_op_read_photo_type(params);
  } else if (strcasecmp(name, "X-PHONETIC-FIRST-NAME") == 0 || strcasecmp(name, "X-PHONETIC-LAST-NAME") == 0) {
    kind = strcasecmp(name, "X-PHONETIC-FIRST-NAME") == 0 ? kKindPhoneticFirst : kKindPhoneticLast;
    bta_op_read_charsets(params);
  } else {
    kind = kKindOther;
  }
}

// N: family;given;middle;prefix;suffix, split at unescaped ";".
void bta_op_read_n(const char *value, int32_t length) {
  // In the order in which N lists its parts; the loop relies on it.
  bta_op_name_t *const fields[] = {&data.family_name, &data.given_name, &data.middle_name, &data.name_prefix,
                                   &data.name_suffix};
  auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(value));
  uint8_t *const end = p + length;
  for (bta_op_name_t *field : fields) {
    // "Doe;John;;Dr" gives family Doe, given John, an empty middle name and prefix Dr. No ";"
    // follows Dr, so the loop ends there and the suffix is not written. A sixth part would be
    // ignored.
    uint8_t *tok = bta_op_scantok(p, end);
    uint8_t *stop = tok != nullptr ? tok : end;
    bta_op_copy_name(field, reinterpret_cast<const char *>(p), static_cast<size_t>(stop - p));
    if (tok == nullptr) break;
    p = tok + 1;
  }
}

// Stores the value of the property PropHandler saw last. An empty value changes nothing, and text
// that is too long is cut to its field, not refused.
void DataHandler(void *, const char *value, int32_t length) {
  const int32_t kind = gParser.parser.prop_kind;
  if (kind == kKindOther || value == nullptr || length <= 0) return;
  const auto len = static_cast<size_t>(length);
  switch (kind) {
    case kKindN:
      bta_op_read_n(value, length);
      break;
    case kKindFn: {
      const size_t n = len > BTA_OP_FN_LEN ? BTA_OP_FN_LEN : len;
      memcpy(data.formatted_name.text, value, n);
      data.formatted_name.text[n] = '\0';
      // The cast keeps the true length only while BTA_OP_FN_LEN is at most 255.
      data.formatted_name.len = static_cast<uint8_t>(n);
      break;
    }
    case kKindTel: {
      // Numbers beyond the table's size are dropped and the card is still delivered with the
      // earlier ones.
      if (data.tel_count >= BTA_OP_MAX_TELS) break;
      bta_op_tel_t &tel = data.tels[data.tel_count];
      const size_t n = len > BTA_OP_NAME_LEN ? BTA_OP_NAME_LEN : len;
      // Taken before the count goes up, so the first number has position 0 and the position equals
      // the index in the table.
      tel.position = data.tel_count;
      memcpy(tel.number, value, n);
      tel.number[n] = '\0';
      tel.len = static_cast<uint8_t>(n);
      tel.type = static_cast<uint32_t>(gParser.tel_type);
      ++data.tel_count;
      break;
    }
    case kKindPhoto: {
      // The parser passes no photo longer than the 16-bit length holds.
      if (len > UINT16_MAX) break;
      // Allocated before the old photo is released: if memory runs out, the card keeps the photo
      // it had.
      auto *block = static_cast<uint8_t *>(GKI_os_malloc(static_cast<uint32_t>(len + 1)));
      if (block == nullptr) break;
      memcpy(block, value, len);
      bta_op_free_photo(&data);  // a second PHOTO replaces the first
      data.photo_type = static_cast<uint32_t>(gParser.photo_type);
      data.photo_len = static_cast<uint16_t>(len);
      data.photo = block;
      break;
    }
    case kKindCallDatetime: {
      const size_t n = len > BTA_OP_DATETIME_LEN ? BTA_OP_DATETIME_LEN : len;
      memcpy(data.datetime, value, n);
      data.datetime[n] = '\0';
      data.call_type = static_cast<uint32_t>(gParser.call_type);
      break;
    }
    case kKindPhoneticFirst:
      bta_op_copy_name(&data.phonetic_first_name, value, len);
      break;
    case kKindPhoneticLast:
      bta_op_copy_name(&data.phonetic_last_name, value, len);
      break;
    default:
      break;
  }
}

// The first piece creates the parser and later ones continue it, until BTA_OpParseComplete frees
// it. The callback is stored at creation, so one passed with a later piece is not used.
uint8_t bta_op_parse_obj(uint8_t *p_data, uint16_t len, tBTA_OP_PARSE_CBACK *p_cback) {
  if (!CARD_IsParserInitialized(&gParser.parser)) {
    bta_op_pb_init(&data);
    CARD_ParserCreate(&gParser.parser, 0);
    gParser.tel_type = 0;
    gParser.call_type = 0;
    gParser.photo_type = 0;
    gParser.user = tBTA_OP_USER{};
    gParser.p_cback = p_cback;
    CARD_SetUserData(&gParser.parser, &gParser.user);
    CARD_SetPropHandler(&gParser.parser, PropHandler);
    CARD_SetDataHandler(&gParser.parser, DataHandler);
  }
  // The closing 0 says that more input may follow; BTA_OpParseComplete passes 1. After an error
  // the parser stays in place, so the caller still has to call BTA_OpParseComplete.
  if (!CARD_Parse(&gParser.parser, reinterpret_cast<const char *>(p_data), len, 0)) {
    printf("Error parsing vcard\n");
    fflush(stdout);
    return BTA_OP_FAIL;
  }
  // Sent after each piece that parses, not just after the last, so the record may hold a half-read
  // card at this point.
  if (gParser.p_cback != nullptr) gParser.p_cback(BTA_OPC_PB_PARSER_END_EVT, &data);
  return BTA_OP_OK;
}

// Finds the text anywhere in the buffer, not only at its start, but it must lie wholly within this
// one piece.
bool bta_op_has_line(uint8_t *p_data, uint16_t len, const char *text) {
  return p_data != nullptr && bta_op_scanstr(p_data, p_data + len, text) != nullptr;
}

}  // namespace

// Cards reach the caller through the callback; the property array is not used. VERSION must
// directly follow BEGIN, and if a buffer holds both kinds the 2.1 test wins. Both formats then
// take the same path.
extern "C" uint8_t BTA_OpParseCard(bta_op_prop_t *, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len,
                                   tBTA_OP_PARSE_CBACK *p_cback) {
  if (bta_op_has_line(p_data, len, "BEGIN:VCARD\r\nVERSION:2.1\r\n")) {
    fmt = BTA_OP_VCARD21_FMT;
  } else if (bta_op_has_line(p_data, len, "BEGIN:VCARD\r\nVERSION:3.0\r\n")) {
    fmt = BTA_OP_VCARD30_FMT;
  } else {
    fmt = 0;
    if (p_num_prop != nullptr) *p_num_prop = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_parse_obj(p_data, len, p_cback);
}

extern "C" uint8_t BTA_OpParseCardContinue(bta_op_prop_t *, uint8_t *, uint8_t *p_data, uint16_t len,
                                           tBTA_OP_PARSE_CBACK *p_cback) {
  // Later pieces carry no BEGIN line to test, so the verdict on the first piece stands for them.
  if (fmt != BTA_OP_VCARD21_FMT && fmt != BTA_OP_VCARD30_FMT) return BTA_OP_FAIL;
  return bta_op_parse_obj(p_data, len, p_cback);
}

// Ends the object begun by the parse calls and readies the reader for the next one. Without a
// parser it does nothing, and it returns BTA_OP_OK either way.
extern "C" uint8_t BTA_OpParseComplete(void) {
  if (CARD_IsParserInitialized(&gParser.parser)) {
    // Must come before the parser is freed, as it tells the parser that the input has ended.
    CARD_Parse(&gParser.parser, nullptr, 0, 1);
    CARD_ParserFree(&gParser.parser);
    // A card cut off before its END is never delivered: its photo is ours.
    bta_op_free_photo(&data);
    bta_op_pb_init(&data);
  }
  return BTA_OP_OK;
}

extern "C" uint8_t BTA_OpParseCal(bta_op_prop_t *, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len,
                                  uint8_t *p_is_todo, tBTA_OP_PARSE_CBACK *p_cback) {
  // VTODO is tested first, so a buffer with both a task and an event is reported as a task.
  if (bta_op_has_line(p_data, len, "BEGIN:VTODO\r\n")) {
    if (p_is_todo != nullptr) *p_is_todo = 1;
  } else if (bta_op_has_line(p_data, len, "BEGIN:VEVENT\r\n")) {
    if (p_is_todo != nullptr) *p_is_todo = 0;
  } else {
    if (p_num_prop != nullptr) *p_num_prop = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_parse_obj(p_data, len, p_cback);
}

// Unlike the card and calendar entries it looks for no opening line; the parser alone decides
// whether the input is acceptable.
extern "C" uint8_t BTA_OpParseNote(bta_op_prop_t *, uint8_t *, uint8_t *p_data, uint16_t len,
                                   tBTA_OP_PARSE_CBACK *p_cback) {
  return bta_op_parse_obj(p_data, len, p_cback);
}
