// The object formats' vocabulary, descriptors and builders, and the text
// helpers the reader shares.
#include <ctype.h>
#include <string.h>

#include "bta_op_int.h"

namespace {

// Usable in constant expressions, so the lengths in the tables below are worked out from the texts
// themselves. The counter is 8 bits wide, so a text must stay under 256 characters.
constexpr uint8_t text_len(const char *s) {
  uint8_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// A parameter entry: ";" or "," and its name.
constexpr tBTA_OP_PARAM param(const char *name) { return {name, static_cast<uint8_t>(text_len(name) + 1)}; }
// A property: its name, ":" and CR LF.
constexpr tBTA_OP_PROP_TBL prop(const char *name, const tBTA_OP_PARAM *tbl = nullptr) {
  // The 3 covers the colon, CR and LF, so "TEL" gets 6, and "TEL:123" with its line end takes 6 +
  // 3 = 9 bytes.
  return {name, tbl, static_cast<uint8_t>(text_len(name) + 3)};
}

// Entry 0 is a header whose length field holds the number of entries that follow. Entry i is
// selected by bit BTA_OP_PARAM_SHIFT + i - 1 of a record's parameter word, so reordering the names
// changes what existing parameter words mean, and adding one means raising the header count.
constexpr tBTA_OP_PARAM bta_op_vcard_tel[] = {
    {nullptr, 8},    param("PREF"), param("WORK"), param("HOME"),  param("VOICE"),
    param("FAX"),    param("MSG"),  param("CELL"), param("PAGER"),
};
constexpr tBTA_OP_PARAM bta_op_vcard_adr[] = {
    {nullptr, 6}, param("DOM"), param("INTL"), param("POSTAL"), param("PARCEL"), param("HOME"), param("WORK"),
};
constexpr tBTA_OP_PARAM bta_op_vcard_email[] = {
    {nullptr, 3}, param("PREF"), param("INTERNET"), param("X400"),
};
// The two VALUE entries must stay at positions 1 and 2 here and in the sound table, because
// bta_op_add_media_param picks its output by those positions and treats later entries as media
// types.
constexpr tBTA_OP_PARAM bta_op_vcard_photo[] = {
    {nullptr, 4}, param("VALUE=URI"), param("VALUE=URL"), param("JPEG"), param("GIF"),
};
constexpr tBTA_OP_PARAM bta_op_vcard_sound[] = {
    {nullptr, 4}, param("VALUE=URI"), param("VALUE=URL"), param("BASIC"), param("WAVE"),
};

// The media properties, whose parameters are written as one media type.
constexpr const char *bta_op_media[] = {"PHOTO", "SOUND"};

// The PBAP property-selector bit of each vCard property (index 1 to 15).
constexpr uint32_t bta_op_vcard_prop_filter_mask[] = {
    0x20,        // ADR
    0x100,       // EMAIL
    0x2,         // FN
    0x20000,     // NOTE
    0x800000,    // NICKNAME
    0x4,         // N
    0x10000,     // ORG
    0x80,        // TEL
    0x1000,      // TITLE
    0x100000,    // URL
    0x200000,    // X-IRMC-LUID
    0x10,        // BDAY
    0x8,         // PHOTO
    0x80000,     // SOUND
    0x10000000,  // X-IRMC-CALL-DATETIME
};
// The masks have no header entry, so property index i uses element i - 1. Their order must follow
// bta_op_vcard_tbl, and the count must match the array.
constexpr tBTA_OP_FILTER_TBL bta_op_vcard_prop_filter_mask_tbl = {bta_op_vcard_prop_filter_mask, 15};

constexpr char kVcardBegin21[] = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
constexpr char kVcardBegin30[] = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
constexpr char kVcardBegin[] = "BEGIN:VCARD\r\n";
constexpr char kVcardEnd[] = "END:VCARD\r\n";
constexpr char kEventBegin[] = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\n";
constexpr char kEventEnd[] = "END:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr char kTodoBegin[] = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\n";
constexpr char kTodoEnd[] = "END:VTODO\r\nEND:VCALENDAR\r\n";
constexpr char kVcalBegin[] = "BEGIN:VCALENDAR\r\n";
constexpr char kVnoteBegin11[] = "BEGIN:VNOTE\r\nVERSION:1.1\r\n";
constexpr char kVnoteBegin[] = "BEGIN:VNOTE\r\n";
constexpr char kVnoteEnd[] = "END:VNOTE\r\n";

constexpr tBTA_OP_OBJ obj(const tBTA_OP_PROP_TBL *tbl, uint8_t type, const char *begin, const char *end,
                          const tBTA_OP_FILTER_TBL *filter) {
  return {tbl,       type, begin, end, text_len(begin), text_len(end), static_cast<uint16_t>(text_len(begin) + text_len(end)),
          filter};
}

// Process-wide selector for vCard properties, where 0 means that no filtering is done. It is plain
// shared state with no lock, read again for every record during a build.
uint32_t g_prop_filter_mask = 0;

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char above 0x7F can produce.
char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

// A bounded writer over the caller's buffer; the room is checked before
// every record, so a put never passes the end.
struct BtaOpOut {
  uint8_t *p;
  uint16_t size;
  uint16_t used = 0;
  void put(const char *s, size_t n) {
    // Cuts the text to the space left instead of failing, so a caller gets no sign of truncation.
    // Since used never exceeds size, the subtraction cannot go negative.
    if (n > static_cast<size_t>(size - used)) n = static_cast<size_t>(size - used);
    memcpy(p + used, s, n);
    used = static_cast<uint16_t>(used + n);
  }
  void put(const char *s) { put(s, strlen(s)); }
};

bool bta_op_is_media(const tBTA_OP_PROP_TBL &entry) {
  for (const char *name : bta_op_media)
    if (strcmp(entry.p_name, name) == 0) return true;
  return false;
}

// The first set parameter bit of a media record, as a table entry (1 =
// bit 8), or 0.
uint8_t bta_op_media_entry(const tBTA_OP_PARAM *tbl, uint32_t parameters) {
  if (tbl == nullptr) return 0;
  // The lowest set bit wins, so a photo record with both VALUE=URI and JPEG selected yields entry
  // 1 and the JPEG bit is ignored.
  for (uint8_t i = 1; i <= tbl[0].len; ++i)
    if (parameters & (1u << (BTA_OP_PARAM_SHIFT + i - 1))) return i;
  return 0;
}

// Media parameters: ";ENCODING=<enc>" then ";VALUE=URI", ";VALUE=URL" or
// ";TYPE=<name>".
void bta_op_add_media_param(BtaOpOut *out, const tBTA_OP_PARAM *tbl, uint32_t parameters) {
  const uint32_t enc = parameters & BTA_OP_ENC_MASK;
  // Encoding 0 means none, and a number beyond the table is left out silently. bta_op_written_len
  // uses the same test, so size and output agree.
  if (enc >= 1 && enc <= BTA_OP_NUM_ENCODINGS) {
    out->put(";ENCODING=");
    out->put(bta_op_encodings[enc].p_name);
  }
  const uint8_t entry = bta_op_media_entry(tbl, parameters);
  if (entry == 1) {
    out->put(";VALUE=URI");
  } else if (entry == 2) {
    out->put(";VALUE=URL");
  } else if (entry > 2) {
    out->put(";TYPE=");
    out->put(tbl[entry].p_name);
  }
}

// Other parameters: ";ENCODING=", ";CHARSET=", then the selected entries,
// in 2.1 each as ";NAME", in 3.0 as ";TYPE=A,B"; a record with no parameter
// word but a parameter text gets ";" and the text.
void bta_op_add_param(BtaOpOut *out, const tBTA_OP_PARAM *tbl, const bta_op_prop_t &rec, bool v30) {
  const uint32_t parameters = rec.parameters;
  if (parameters == 0) {
    // The raw parameter text counts only when the parameter word is 0. Once any bit is set, the
    // text is ignored and just the decoded parameters are written.
    if (rec.p_param != nullptr && rec.param_len > 0) {
      out->put(";");
      out->put(reinterpret_cast<const char *>(rec.p_param), rec.param_len);
    }
    return;
  }
  const uint32_t enc = parameters & BTA_OP_ENC_MASK;
  if (enc >= 1 && enc <= BTA_OP_NUM_ENCODINGS) {
    out->put(";ENCODING=");
    out->put(bta_op_encodings[enc].p_name);
  }
  const uint32_t cs = (parameters & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT;
  if (cs >= 1 && cs <= BTA_OP_NUM_CHARSETS) {
    out->put(";CHARSET=");
    out->put(bta_op_charsets[cs].p_name);
  }
  if (tbl == nullptr) return;
  bool first = true;
  // With WORK and CELL selected for TEL, 2.1 gives ";WORK;CELL" and 3.0 gives ";TYPE=WORK,CELL".
  // The output follows table order, whatever order the caller had in mind.
  for (uint8_t i = 1; i <= tbl[0].len; ++i) {
    if (!(parameters & (1u << (BTA_OP_PARAM_SHIFT + i - 1)))) continue;
    if (v30) {
      // The first selected entry opens the list and later ones join it with a comma, which is why
      // the flag is cleared only after an entry has been written.
      out->put(first ? ";TYPE=" : ",");
    } else {
      out->put(";");
    }
    out->put(tbl[i].p_name);
    first = false;
  }
}

// The bytes the record takes when written (the computed length of the
// format's rules, and never less than what the writers put).
uint32_t bta_op_written_len(const tBTA_OP_PROP_TBL &entry, const bta_op_prop_t &rec, bool v30) {
  // Starts with name, colon, line end and data. The additions below must keep step with the two
  // parameter writers: if this sum came out too small, a record could eat into the space kept for
  // the end text.
  uint32_t len = entry.len + rec.len;
  const uint32_t enc = rec.parameters & BTA_OP_ENC_MASK;
  if (enc >= 1 && enc <= BTA_OP_NUM_ENCODINGS) len += bta_op_encodings[enc].len;
  const uint32_t cs = (rec.parameters & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT;
  if (cs >= 1 && cs <= BTA_OP_NUM_CHARSETS) len += bta_op_charsets[cs].len;
  bool any = false;
  if (entry.p_param_tbl != nullptr) {
    for (uint8_t i = 1; i <= entry.p_param_tbl[0].len; ++i) {
      if (!(rec.parameters & (1u << (BTA_OP_PARAM_SHIFT + i - 1)))) continue;
      // Each entry length already includes its leading separator. For media records every set bit
      // is counted though one entry at most is written, so the result can be too large: VALUE=URI
      // plus JPEG adds 10 + 5 = 15 where 10 bytes are put.
      len += entry.p_param_tbl[i].len;
      any = true;
    }
  }
  // The semicolon before TYPE is already in the first entry's length. WORK and CELL in 3.0
  // therefore add 5 + 5 + 5 = 15, the exact size of ";TYPE=WORK,CELL".
  if (v30 && any) len += 5;  // "TYPE="
  // What the computation leaves out: a media type's ";TYPE=" and a bare
  // parameter text.
  if (bta_op_is_media(entry)) {
    // In 3.0 the 5 bytes were added above, so they are added here for other formats only. Entries
    // 1 and 2 carry "VALUE=" in their own names and need no extra.
    if (!v30 && bta_op_media_entry(entry.p_param_tbl, rec.parameters) > 2) len += 5;
  } else if (rec.parameters == 0 && rec.p_param != nullptr) {
    // The added 1 is the semicolon that bta_op_add_param puts before the text.
    len += rec.param_len + 1u;
  }
  return len;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------

const tBTA_OP_PROP_TBL bta_op_vcard_tbl[] = {
    {nullptr, nullptr, 15},
    prop("ADR", bta_op_vcard_adr),
    prop("EMAIL", bta_op_vcard_email),
    prop("FN"),
    prop("NOTE"),
    prop("NICKNAME"),
    prop("N"),
    prop("ORG"),
    prop("TEL", bta_op_vcard_tel),
    prop("TITLE"),
    prop("URL"),
    prop("X-IRMC-LUID"),
    prop("BDAY"),
    prop("PHOTO", bta_op_vcard_photo),
    prop("SOUND", bta_op_vcard_sound),
    prop("X-IRMC-CALL-DATETIME"),
};

// Events and to-dos share this table. A record's name field is an index into it, starting at 1, so
// the order is part of the interface and the header must hold the last valid index.
const tBTA_OP_PROP_TBL bta_op_vcal_tbl[] = {
    {nullptr, nullptr, 11}, prop("CATEGORIES"), prop("COMPLETED"), prop("DESCRIPTION"), prop("DTEND"),
    prop("DTSTART"),        prop("DUE"),        prop("LOCATION"),  prop("PRIORITY"),    prop("STATUS"),
    prop("SUMMARY"),        prop("X-IRMC-LUID"),
};

const tBTA_OP_PROP_TBL bta_op_vnote_tbl[] = {
    {nullptr, nullptr, 2},
    prop("BODY"),
    prop("X-IRMC-LUID"),
};

// Written length: ";ENCODING=" (10) + the text.
const tBTA_OP_TEXT bta_op_encodings[] = {
    {nullptr, 4}, {"QUOTED-PRINTABLE", 26}, {"8BIT", 14}, {"b", 11}, {"BASE64", 16},
};

// Written length: ";CHARSET=" (9) + the text.
const tBTA_OP_TEXT bta_op_charsets[] = {
    {nullptr, 16},       {"BIG5", 13},       {"EUC-JP", 15},     {"EUC-KR", 15},     {"GB2312", 15},
    {"ISO-2022-JP", 20}, {"ISO-8859-1", 19}, {"ISO-8859-2", 19}, {"ISO-8859-3", 19}, {"ISO-8859-4", 19},
    {"ISO-8859-5", 19},  {"ISO-8859-6", 19}, {"ISO-8859-7", 19}, {"ISO-8859-8", 19}, {"KOI8-R", 15},
    {"SHIFT_JIS", 18},   {"UTF-8", 14},
};

// Only the two vCard builders carry a filter table, so the property mask has no effect on calendar
// objects or notes.
const tBTA_OP_OBJ bta_op_vcard_21_bld = obj(bta_op_vcard_tbl, 1, kVcardBegin21, kVcardEnd, &bta_op_vcard_prop_filter_mask_tbl);
const tBTA_OP_OBJ bta_op_vcard_30_bld = obj(bta_op_vcard_tbl, 2, kVcardBegin30, kVcardEnd, &bta_op_vcard_prop_filter_mask_tbl);
// The begin text here has no VERSION line, so this descriptor and the 3.0 one below match the same
// opening and differ only in their type.
const tBTA_OP_OBJ bta_op_vcard_21_prs = obj(bta_op_vcard_tbl, 1, kVcardBegin, kVcardEnd, nullptr);
const tBTA_OP_OBJ bta_op_vcard_30_prs = obj(bta_op_vcard_tbl, 2, kVcardBegin, kVcardEnd, nullptr);
const tBTA_OP_OBJ bta_op_event_bld = obj(bta_op_vcal_tbl, 3, kEventBegin, kEventEnd, nullptr);
const tBTA_OP_OBJ bta_op_todo_bld = obj(bta_op_vcal_tbl, 3, kTodoBegin, kTodoEnd, nullptr);
const tBTA_OP_OBJ bta_op_vcal_prs = obj(bta_op_vcal_tbl, 3, kVcalBegin, "", nullptr);
const tBTA_OP_OBJ bta_op_vnote_bld = obj(bta_op_vnote_tbl, 4, kVnoteBegin11, kVnoteEnd, nullptr);
const tBTA_OP_OBJ bta_op_vnote_prs = obj(bta_op_vnote_tbl, 4, kVnoteBegin, kVnoteEnd, nullptr);

// ---- Building ---------------------------------------------------------------

// begin, then per record: NAME[;params]:data CR LF, then end.
uint8_t bta_op_build_obj(const tBTA_OP_OBJ *p_obj, uint8_t *p_buf, uint16_t *p_len, const bta_op_prop_t *p_prop,
                         uint8_t num_prop) {
  // On entry *p_len is the buffer's capacity. It must hold at least the begin and end texts, which
  // for a 2.1 card is 26 + 11 = 37 bytes; below that nothing is written and the length is set to
  // 0.
  if (*p_len < p_obj->min_size) {
    *p_len = 0;
    return BTA_OP_MEM;
  }
  const bool v30 = p_obj->type == BTA_OP_VCARD30_FMT;
  BtaOpOut out{p_buf, *p_len};
  out.put(p_obj->p_begin, p_obj->begin_len);
  uint8_t status = BTA_OP_OK;
  for (uint8_t i = 0; i < num_prop; ++i) {
    const bta_op_prop_t &rec = p_prop[i];
    // Index 0 is the table's header, not a property. A bad index ends the build, but the records
    // before it stay in the output.
    if (rec.name == 0 || rec.name > p_obj->p_tbl[0].len) {
      status = BTA_OP_FAIL;
      break;
    }
    const tBTA_OP_PROP_TBL &entry = p_obj->p_tbl[rec.name];
    // The end text is held back from the space on offer. In a 60-byte buffer the first record of a
    // 2.1 card may take 60 - 26 - 11 = 23 bytes. The minimum size check and the test below keep
    // this subtraction from going negative.
    const uint32_t room = static_cast<uint32_t>(out.size - out.used - p_obj->end_len);
    if (bta_op_written_len(entry, rec, v30) > room) {
      status = BTA_OP_MEM;
      break;
    }
    // A property is kept when its bit is set in the mask: 0x84 lets N (0x4) and TEL (0x80) through
    // and drops the rest. Skipped records leave the status unchanged.
    if (g_prop_filter_mask != 0 && p_obj->p_filter != nullptr && rec.name <= p_obj->p_filter->count &&
        (g_prop_filter_mask & p_obj->p_filter->p_mask[rec.name - 1]) == 0)
      continue;
    const uint32_t enc = rec.parameters & BTA_OP_ENC_MASK;
    const uint32_t cs = (rec.parameters & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT;
    // A 3.0 card takes only the B encoding or none, and no charset. Other records are dropped
    // without an error, so BTA_OP_OK does not mean that every record was written.
    if (v30 && ((enc != 0 && enc != BTA_OP_ENC_B) || cs != 0)) continue;
    out.put(entry.p_name);
    if (bta_op_is_media(entry))
      bta_op_add_media_param(&out, entry.p_param_tbl, rec.parameters);
    else
      bta_op_add_param(&out, entry.p_param_tbl, rec, v30);
    // The call date-time's data carries its own parameter and colon.
    out.put(rec.name == BTA_OP_VCARD_CALL_DATETIME && p_obj->p_tbl == bta_op_vcard_tbl ? ";" : ":");
    // A record without data still gives a line with its name and separator. The length field must
    // be 0 in that case, or the room check counts bytes that are not written.
    if (rec.p_data != nullptr) out.put(reinterpret_cast<const char *>(rec.p_data), rec.len);
    out.put("\r\n");
  }
  out.size = *p_len;  // the end text was reserved
  // Reached after a failed record too, so the caller gets a closed object holding the records
  // written so far, with its length in *p_len, along with the error status.
  out.put(p_obj->p_end, p_obj->end_len);
  *p_len = out.used;
  return status;
}

// *p_len goes in as the buffer's capacity and comes back as the bytes written. An unknown format
// gives length 0 and BTA_OP_FAIL without touching the buffer.
extern "C" uint8_t BTA_OpBuildCard(uint8_t *p_card, uint16_t *p_len, uint8_t fmt, const bta_op_prop_t *p_prop,
                                   uint8_t num_prop) {
  if (fmt == BTA_OP_VCARD21_FMT) return bta_op_build_obj(&bta_op_vcard_21_bld, p_card, p_len, p_prop, num_prop);
  if (fmt == BTA_OP_VCARD30_FMT) return bta_op_build_obj(&bta_op_vcard_30_bld, p_card, p_len, p_prop, num_prop);
  *p_len = 0;
  return BTA_OP_FAIL;
}

extern "C" uint8_t BTA_OpBuildCal(uint8_t *p_cal, uint16_t *p_len, const bta_op_prop_t *p_prop, uint8_t num_prop,
                                  uint8_t is_todo) {
  // Both kinds use the same property table and differ only in the wrapper text, so a record array
  // can be built as either.
  return bta_op_build_obj(is_todo ? &bta_op_todo_bld : &bta_op_event_bld, p_cal, p_len, p_prop, num_prop);
}

extern "C" uint8_t BTA_OpBuildNote(uint8_t *p_note, uint16_t *p_len, const bta_op_prop_t *p_prop, uint8_t num_prop) {
  return bta_op_build_obj(&bta_op_vnote_bld, p_note, p_len, p_prop, num_prop);
}

// Stays in force for all later card builds, in both versions, until it is set again. Pass 0 to
// turn filtering off.
extern "C" void BTA_OpSetCardPropFilterMask(uint32_t mask) { g_prop_filter_mask = mask; }

extern "C" uint8_t BTA_OpGetCardProperty(uint8_t *p_value, uint16_t *p_len, const bta_op_prop_t *p_prop,
                                         uint8_t num_prop, const char *p_name) {
  if (p_name == nullptr) return BTA_OP_FAIL;
  for (uint8_t i = 0; i < num_prop; ++i) {
    const bta_op_prop_t &rec = p_prop[i];
    // An invalid index ends the search at once, even if a later record would have matched. *p_len
    // keeps its old value on every failing return.
    if (rec.name == 0 || rec.name > bta_op_vcard_tbl[0].len) return BTA_OP_FAIL;
    const char *prop_name = bta_op_vcard_tbl[rec.name].p_name;
    if (bta_op_strnicmp(prop_name, p_name, text_len(prop_name)) != 0) continue;
    if (rec.p_data != nullptr && rec.len > 0) memcpy(p_value, rec.p_data, rec.len);
    *p_len = rec.len;
    return BTA_OP_OK;
  }
  return BTA_OP_FAIL;
}

// ---- Helpers ----------------------------------------------------------------

extern "C" void bta_op_pb_init(bta_op_card_t *p_card) {
  memset(p_card, 0, sizeof(*p_card));
  // Must follow the memset, which would otherwise overwrite it.
  p_card->call_type = BTA_OP_CALL_NONE;
}

// Compares at most n characters without regard to case and returns -1, 0 or 1. Neither text needs
// a terminator if it has at least n characters.
extern "C" int bta_op_strnicmp(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const char ca = upper(a[i]);
    const char cb = upper(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both characters are equal at this point, so one test finds the end of both texts and keeps
    // the loop from reading past it.
    if (ca == '\0') return 0;
  }
  return 0;
}

// Finds a text at the start of a line and returns the position just after it, or null. The match
// is case-sensitive. Searching "N:TEL", CR LF, "TEL:1" for "TEL" passes over the one in the first
// line and returns the colon in the second.
extern "C" uint8_t *bta_op_scanstr(uint8_t *p_start, uint8_t *p_end, const char *p_str) {
  const size_t n = strlen(p_str);
  if (p_start == nullptr || p_end == nullptr || p_end < p_start) return nullptr;
  for (uint8_t *p = p_start; p < p_end; ++p) {
    const bool line_start = p == p_start || (p - p_start >= 2 && p[-2] == '\r' && p[-1] == '\n');
    // A line that begins with a space or tab is a folded continuation of the one before, so it
    // never counts as a property line.
    if (!line_start || *p == ' ' || *p == '\t') continue;
    // The remaining length is tested first, so the comparison does not read beyond p_end.
    if (static_cast<size_t>(p_end - p) >= n && memcmp(p, p_str, n) == 0) return p + n;
  }
  return nullptr;
}

// Returns the first semicolon that has no backslash right before it, or null if there is none. In
// the text a\;b;c that is the second one. The test against p_start keeps p[-1] from reading ahead
// of the range.
extern "C" uint8_t *bta_op_scantok(uint8_t *p_start, uint8_t *p_end) {
  for (uint8_t *p = p_start; p != nullptr && p < p_end; ++p)
    if (*p == ';' && (p == p_start || p[-1] != '\\')) return p;
  return nullptr;
}

namespace {
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
constexpr uint32_t kQpTableMax = 3000;
}  // namespace

// Decodes in place, with *p_len as input length and then output length. Three input bytes give one
// output byte, so the write position never overtakes the read position. For example, "=41=42"
// becomes "AB" with length 2.
extern "C" void bta_op_decode_QPtable(uint8_t *p_buf, uint32_t *p_len) {
  const uint32_t len = *p_len;
  // Longer input is refused whole: the length becomes 0 and the buffer is left as it was.
  if (len > kQpTableMax) {
    *p_len = 0;
    return;
  }
  uint32_t out = 0;
  for (uint32_t i = 0; i < len;) {
    // An "=" with fewer than two bytes after it cannot form a pair and is dropped, which also
    // keeps the reads at i + 1 and i + 2 inside the buffer.
    if (p_buf[i] != '=' || len - i < 3) {
      ++i;  // any other byte is dropped
      continue;
    }
    // Tested before the hex digits, since CR and LF are not hex and would otherwise be handled as
    // a broken pair.
    if (p_buf[i + 1] == '\r' && p_buf[i + 2] == '\n') {
      i += 3;  // soft line break
      continue;
    }
    const int hi = hex_value(p_buf[i + 1]);
    const int lo = hex_value(p_buf[i + 2]);
    if (hi < 0 || lo < 0) {
      // Only the "=" is passed over, so the two bytes after it are looked at again and may
      // themselves start a pair: "==41" still yields "A".
      ++i;  // not a pair: the "=" is dropped
      continue;
    }
    p_buf[out++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 3;
  }
  *p_len = out;
}
