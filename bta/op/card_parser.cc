// The vCard line parser. A line is collected in a heap buffer that grows by
// doubling (linear cost however long the line): first the property name and
// its parameters (at most CARD_MAX_NAME_LEN bytes), then, from the same
// offset, the value. A line that passes its bound is skipped to its end,
// never an error, so one overlong line from a phone costs neither time nor
// memory and the next line parses as usual.
#include "card_parser.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "gki.h"

namespace {

// Turns vCard text, fed in pieces of any size, into callbacks. CARD_Parse finds line ends and
// folded lines and feeds bytes to vcard_process_char, whose state lives in the parser and so
// survives from one call to the next. At the colon vcard_end_prop reports the name and parameters;
// the value is then decoded and given to the data handler, followed by a (NULL, 0) call that marks
// its end. CARD_ParserCreate must come before the setters, since it zeroes the handlers, and
// CARD_ParserFree releases the line buffer.
constexpr int32_t kFirstCap = 128;

enum : int32_t {
  kStateName = 0,
  kStateParamStart = 1,
  kStateParamName = 2,
  kStateParamValueStart = 3,
  kStateParamValue = 4,
  kStateValue = 5,
};

enum : int32_t {
  kOverflowNone = 0,
  kOverflowSkipLine = 1,  // name or parameters too long: nothing of the line reaches the handlers
  kOverflowDropValue = 2, // value too long: the data handler gets only (NULL, 0)
};

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Makes the parser ready for the next line. The buffer is freed, so pointers a handler was given
// into it are dead from here on. The handlers, user data and line-start flags belong to the whole
// input and are left alone.
void vcard_clear_line(tCARD_PARSER *p) {
  p->state = kStateName;
  p->line_len = 0;
  GKI_os_free(p->line);
  p->line = nullptr;
  p->line_cap = 0;
  p->param_count = 0;
  p->param_recorded = 0;
  p->escape = 0;
  p->encoding = CARD_ENC_NONE;
  p->qp_pending = 0;
  memset(p->enc_buf, 0, sizeof(p->enc_buf));
  p->enc_count = 0;
  p->value_done = 0;
  p->overflow = kOverflowNone;
  p->skip_space = 1;
}

// The part of the line being collected has passed its bound.
bool vcard_line_full(const tCARD_PARSER *p) {
  // Name and parameters share one bound, and their terminators count towards it. The value has its
  // own, counted again from 0.
  return p->state == kStateValue ? p->line_len >= CARD_MAX_VALUE_LEN : p->line_len >= CARD_MAX_NAME_LEN;
}

// Forgets what was collected but keeps the buffer. With line_len at 0, vcard_flush_value later has
// no bytes to hand over for a dropped value and sends just the end mark.
void vcard_start_overflow(tCARD_PARSER *p) {
  p->overflow = p->state == kStateValue ? kOverflowDropValue : kOverflowSkipLine;
  p->line_len = 0;
}

// Adds a byte (a terminator when c is 0). 0 when the buffer cannot grow:
// the line collected so far is dropped. A byte past the line's bound starts
// its overflow and is not added (answer 1).
int vcard_add_char_to_line(tCARD_PARSER *p, char c) {
  if (p->overflow != kOverflowNone) return 1;
  if (vcard_line_full(p)) {
    vcard_start_overflow(p);
    return 1;
  }
  if (p->line_len >= p->line_cap) {
    // Capacity goes 128, 256, 512 and so on; the 129th byte causes the first doubling.
    const int32_t cap = p->line_cap < kFirstCap ? kFirstCap : p->line_cap * 2;
    char *grown = static_cast<char *>(GKI_os_malloc(static_cast<uint32_t>(cap)));
    if (grown == nullptr) {
      GKI_os_free(p->line);
      p->line = nullptr;
      p->line_cap = 0;
      p->line_len = 0;
      return 0;
    }
    if (p->line_len > 0) memcpy(grown, p->line, static_cast<size_t>(p->line_len));
    GKI_os_free(p->line);
    p->line = grown;
    p->line_cap = cap;
  }
  p->line[p->line_len++] = c;
  return 1;
}

// The encoding a parameter's text names, or -1.
int32_t vcard_encoding_of(const char *text) {
  if (strcasecmp(text, "QUOTED-PRINTABLE") == 0) return CARD_ENC_QP;
  if (strcasecmp(text, "BASE64") == 0) return CARD_ENC_BASE64;
  if (strcasecmp(text, "8BIT") == 0) return CARD_ENC_8BIT;
  return -1;
}

// Parameters are kept as offsets because the buffer may move while it grows; they become pointers
// here, after the last byte has been added. "TEL;TYPE=CELL:" is held as TEL, TYPE and CELL with a
// terminator after each, so the parameter has name offset 4 and value offset 9. The handler must
// copy what it wants to keep, since the value is written over the same bytes.
int vcard_end_prop(tCARD_PARSER *p) {
  if (p->prop_handler != nullptr) {
    if (!vcard_add_char_to_line(p, '\0')) return 0;
    if (p->overflow != kOverflowNone) {
      // The terminator did not fit: the line is skipped.
      return 1;
    }
    const char *name = p->line;
    const bool is_photo = strcasecmp(name, "PHOTO") == 0;
    for (int32_t i = 0; i < p->param_count; ++i) {
      char *pname = p->line + p->params[i].name;
      // Offset 0 can stand for "no value" because the property name begins there.
      char *pvalue = p->params[i].value != 0 ? p->line + p->params[i].value : nullptr;
      p->param_ptrs[i].name = pname;
      p->param_ptrs[i].value = pvalue;
      // The encoding may be given as ENCODING=BASE64 or as the bare parameter BASE64; both end up
      // in enc_text.
      const char *enc_text = pname;
      if (strcasecmp(pname, "ENCODING") == 0) {
        if (pvalue == nullptr) continue;
        enc_text = pvalue;
      }
      const int32_t enc = vcard_encoding_of(enc_text);
      if (enc == CARD_ENC_BASE64 && is_photo) continue;  // a photo keeps its Base64 text
      if (enc >= 0) p->encoding = enc;
    }
    if (strcasecmp(name, "N") == 0)
      p->prop_kind = CARD_PROP_N;
    else if (strcasecmp(name, "TEL") == 0)
      p->prop_kind = CARD_PROP_TEL;
    else if (is_photo)
      p->prop_kind = CARD_PROP_PHOTO;
    else
      p->prop_kind = CARD_PROP_OTHER;
    // A null entry ends the list, so param_ptrs needs one slot more than CARD_MAX_PARAMS.
    p->param_ptrs[p->param_count].name = nullptr;
    p->param_ptrs[p->param_count].value = nullptr;
    p->prop_handler(p->user_data, name, p->param_ptrs);
  }
  p->line_len = 0;  // the value overwrites the name
  p->state = kStateValue;
  return 1;
}

uint8_t Base64ToOrd(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

// Hands the value collected so far to the data handler, then its end.
void vcard_flush_value(tCARD_PARSER *p) {
  // The bytes carry no terminator, so the handler must go by the length. An empty value produces
  // just the end mark.
  if (p->line_len > 0) p->data_handler(p->user_data, p->line, p->line_len);
  p->data_handler(p->user_data, nullptr, 0);
  p->prop_kind = CARD_PROP_OTHER;
  p->value_done = 1;
}

// A plain or quoted-printable-decoded byte of the value.
int vcard_add_value_byte(tCARD_PARSER *p, char c) {
  if (p->value_done) return 1;
  // Once CARD_VALUE_CUT bytes are held, the next byte sends them off and value_done makes the rest
  // of the line be ignored. Photos are exempt and are limited by CARD_MAX_VALUE_LEN instead.
  if (p->prop_kind != CARD_PROP_PHOTO && p->line_len > CARD_VALUE_CUT - 1) {
    vcard_flush_value(p);
    return 1;
  }
  if (c == '\0') return 1;
  return vcard_add_char_to_line(p, c);
}

int vcard_process_encoding(tCARD_PARSER *p, char c) {
  if (p->skip_space) {
    if (is_space(c)) return 1;
    p->skip_space = 0;
  }
  if (p->data_handler == nullptr) return 1;
  if (p->encoding == CARD_ENC_QP) {
    if (!p->qp_pending) {
      if (c == '=') {
        memset(p->enc_buf, 0, sizeof(p->enc_buf));
        p->enc_count = 0;
        p->qp_pending = 1;
        return 1;
      }
      return vcard_add_value_byte(p, c);
    }
    if (p->enc_count == 0) {
      p->enc_buf[0] = c;
      p->enc_count = 1;
      return 1;
    }
    char pair[3] = {p->enc_buf[0], c, '\0'};
    unsigned int value = 0;
    // "=41" becomes 'A'. A pair that is not hexadecimal becomes 0, which vcard_add_value_byte
    // drops. This also joins lines: in "=" followed by CR LF, the CR and LF form such a pair and
    // vanish.
    if (sscanf(pair, "%X", &value) != 1) value = 0;
    p->qp_pending = 0;
    p->enc_count = 0;
    const char decoded = static_cast<char>(value & 0xFF);
    // A backslash goes in front so that an encoded semicolon, "=3B", can still be told from one
    // that separates fields.
    if (decoded == '\\' || decoded == ';') {
      if (!vcard_add_value_byte(p, '\\')) return 0;
    }
    return vcard_add_value_byte(p, decoded);
  }
  if (p->encoding == CARD_ENC_BASE64) {
    // Skips the space that CARD_Parse puts in for a folded line.
    if (is_space(c)) return 1;
    p->enc_buf[p->enc_count++] = c;
    if (p->enc_count < 4) return 1;
    p->enc_count = 0;
    const uint8_t a = Base64ToOrd(p->enc_buf[0]);
    const uint8_t b = Base64ToOrd(p->enc_buf[1]);
    const uint8_t cc = Base64ToOrd(p->enc_buf[2]);
    const uint8_t d = Base64ToOrd(p->enc_buf[3]);
    const bool pad3 = p->enc_buf[2] == '=';
    const bool pad4 = p->enc_buf[3] == '=';
    memset(p->enc_buf, 0, sizeof(p->enc_buf));
    if (a == 255 || b == 255) return 0;
    if (!pad3 && cc == 255) return 0;
    if (!pad3 && !pad4 && d == 255) return 0;
    // Four characters give three bytes, with the casts dropping the high bits: "TWFu" is 19, 22,
    // 5, 46 and yields 77, 97, 110, or "Man". Padding ends the group early: "TQ==" yields one byte
    // and "TWE=" two.
    if (!vcard_add_char_to_line(p, static_cast<char>((a << 2) | (b >> 4)))) return 0;
    if (pad3) return 1;
    if (!vcard_add_char_to_line(p, static_cast<char>((b << 4) | (cc >> 2)))) return 0;
    if (pad4) return 1;
    return vcard_add_char_to_line(p, static_cast<char>((cc << 6) | d));
  }
  return vcard_add_value_byte(p, c);
}

// Starts a parameter name at the byte about to be added.
void vcard_begin_param(tCARD_PARSER *p) {
  // A parameter beyond CARD_MAX_PARAMS is still collected as text but not recorded. The cleared
  // flag keeps its value from being assigned to the last recorded parameter.
  p->param_recorded = 0;
  if (p->param_count < CARD_MAX_PARAMS) {
    p->params[p->param_count].name = p->line_len;
    p->params[p->param_count].value = 0;
    ++p->param_count;
    p->param_recorded = 1;
  }
}

int vcard_process_char(tCARD_PARSER *p, char c) {
  // A folded continuation arrives as a space, not a line feed, so it is skipped along with its
  // line.
  if (p->overflow == kOverflowSkipLine) {
    if (c == '\n') vcard_clear_line(p);
    return 1;
  }
  switch (p->state) {
    case kStateName:
      if (c == '\n') {
        vcard_clear_line(p);
        return 1;
      }
      if (is_space(c)) return 1;
      if (c == ':') return vcard_end_prop(p);
      if (c == ';') {
        p->state = kStateParamStart;
        return vcard_add_char_to_line(p, '\0');
      }
      return vcard_add_char_to_line(p, c);
    case kStateParamStart:
      if (c == ':') return vcard_end_prop(p);
      if (is_space(c)) {
        vcard_clear_line(p);
        return 1;
      }
      vcard_begin_param(p);
      p->state = kStateParamName;
      return vcard_add_char_to_line(p, c);
    case kStateParamName:
      if (c == ';') {
        p->state = kStateParamStart;
        return vcard_add_char_to_line(p, '\0');
      }
      if (c == '=') {
        p->state = kStateParamValueStart;
        return vcard_add_char_to_line(p, '\0');
      }
      if (c == ':') return vcard_end_prop(p);
      if (is_space(c)) {
        vcard_clear_line(p);
        return 1;
      }
      return vcard_add_char_to_line(p, c);
    case kStateParamValueStart:
      if (c == ':' || c == ';') {
        vcard_clear_line(p);
        return 0;
      }
      if (is_space(c)) return 1;
      if (p->param_recorded && p->param_count > 0) p->params[p->param_count - 1].value = p->line_len;
      p->state = kStateParamValue;
      return vcard_add_char_to_line(p, c);
    case kStateParamValue:
      if (c == ':') return vcard_end_prop(p);
      if (c == ';') {
        // A backslash before the semicolon makes it part of the value instead of the start of
        // another parameter.
        if (p->escape) {
          p->escape = 0;
          return vcard_add_char_to_line(p, ';');
        }
        p->state = kStateParamStart;
        return vcard_add_char_to_line(p, '\0');
      }
      if (is_space(c)) {
        vcard_clear_line(p);
        return 1;
      }
      if (c == '\\') {
        if (p->escape) {
          p->escape = 0;
          return vcard_add_char_to_line(p, c);
        }
        p->escape = 1;
        return 1;
      }
      return vcard_add_char_to_line(p, c);
    default:  // kStateValue
      // While a quoted-printable pair is open, CR and LF go on to the decoder as part of a soft
      // line break. Otherwise the line feed delivers the value, unless vcard_add_value_byte has
      // already cut and sent it.
      if ((c == '\n' || c == '\r') && !p->qp_pending) {
        if (c == '\r') return 1;
        if (p->data_handler != nullptr && !p->value_done) vcard_flush_value(p);
        vcard_clear_line(p);
        return 1;
      }
      return vcard_process_encoding(p, c);
  }
}

}  // namespace

extern "C" int CARD_ParserCreate(tCARD_PARSER *p, int) {
  if (p == nullptr) return 0;
  // Overwrites the line pointer without freeing it, so a parser already in use must go through
  // CARD_ParserFree first.
  memset(p, 0, sizeof(*p));
  p->at_line_start = 1;
  vcard_clear_line(p);
  p->initialized = 1;
  return -1;
}

extern "C" void CARD_ParserFree(tCARD_PARSER *p) {
  if (p == nullptr) return;
  p->initialized = 0;
  GKI_os_free(p->line);
  p->line = nullptr;
  p->line_cap = 0;
  p->line_len = 0;
}

extern "C" int CARD_IsParserInitialized(const tCARD_PARSER *p) { return p != nullptr ? p->initialized : 0; }

extern "C" tCARD_PARSER *CARD_SetUserData(tCARD_PARSER *p, void *user_data) {
  if (p != nullptr) p->user_data = user_data;
  return p;
}

extern "C" tCARD_PARSER *CARD_SetPropHandler(tCARD_PARSER *p, tCARD_PROP_HANDLER *handler) {
  if (p != nullptr) p->prop_handler = handler;
  return p;
}

extern "C" tCARD_PARSER *CARD_SetDataHandler(tCARD_PARSER *p, tCARD_DATA_HANDLER *handler) {
  if (p != nullptr) p->data_handler = handler;
  return p;
}

extern "C" void *CARD_GetUserData(const tCARD_PARSER *p) { return p != nullptr ? p->user_data : nullptr; }

extern "C" const char *CARD_ParserVersion(void) { return "1.0"; }

// Records a parameter by its offset into the line. It starts without a value; card_set_paramvalue
// then fills in the one added last.
extern "C" int card_add_param(tCARD_PARSER *p, int32_t name_offset) {
  if (p == nullptr || p->param_count >= CARD_MAX_PARAMS) return 0;
  p->params[p->param_count].name = name_offset;
  p->params[p->param_count].value = 0;
  ++p->param_count;
  return 1;
}

extern "C" int card_set_paramvalue(tCARD_PARSER *p, int32_t value_offset) {
  if (p == nullptr || p->param_count == 0 || p->param_count > CARD_MAX_PARAMS) return 0;
  p->params[p->param_count - 1].value = value_offset;
  return 1;
}

// Holds a line feed back until the next line's first bytes show whether it is a continuation.
// "NOTE:ab", a line feed and " cd" give the value "ab cd": the leading space sets folding, and 'c'
// then sends a space instead of a line feed. Returns -1 on success, or 0 at the first byte that
// fails, leaving the rest unread.
extern "C" int CARD_Parse(tCARD_PARSER *p, const char *data, int32_t length, int final) {
  if (p == nullptr) return 0;
  for (int32_t i = 0; data != nullptr && i < length; ++i) {
    const char c = data[i];
    int ok = 1;
    if (p->at_line_start) {
      if (c == '\n') continue;  // several line feeds count as one
      if (!p->folding && c == ' ') {
        p->folding = 1;
        continue;
      }
      p->at_line_start = 0;
      if (p->folding) {
        // Drops an '=' left open at the end of the previous line, so the folding space is not
        // taken as a hex digit.
        if (p->encoding == CARD_ENC_QP) p->qp_pending = 0;
        ok = vcard_process_char(p, ' ');
      } else {
        ok = vcard_process_char(p, '\n');
      }
      if (ok) ok = vcard_process_char(p, c);
    } else if (c == '\n') {
      p->at_line_start = 1;
      p->folding = 0;
      continue;
    } else {
      ok = vcard_process_char(p, c);
    }
    if (!ok) return 0;
  }
  if (final) {
    // The last line is still waiting for its line feed, even if the text ended with one, so
    // without a final call its value may never be delivered. Null data is allowed here.
    if (!vcard_process_char(p, '\n')) return 0;
  }
  return -1;
}
