// The object formats of the OBEX object profiles: the reader that turns a
// stream of vCards into card records (and reads vCalendar and vNote objects
// through the same parser), and the builders of vCard 2.1 and 3.0,
// vCalendar 1.0 and vNote 1.1 objects from property records.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reading ---- */

// Events of the reader's callback.
#define BTA_OPC_PB_STRCUT_EVT 100      // one card is complete (valid during the call)
#define BTA_OPC_PB_PARSER_END_EVT 101  // the chunk is consumed; the parser waits for more

// Statuses of the reader and the builders.
#define BTA_OP_OK 0
#define BTA_OP_FAIL 1
#define BTA_OP_MEM 2  // the object does not fit the buffer

// Object formats.
#define BTA_OP_VCARD21_FMT 1
#define BTA_OP_VCARD30_FMT 2
#define BTA_OP_VCAL_FMT 3
#define BTA_OP_VNOTE_FMT 4

// Call types of a card.
#define BTA_OP_CALL_MISSED 2
#define BTA_OP_CALL_RECEIVED 3
#define BTA_OP_CALL_DIALED 4
#define BTA_OP_CALL_NONE 5

// Photo types of a card.
#define BTA_OP_PHOTO_URI 1
#define BTA_OP_PHOTO_URL 2
#define BTA_OP_PHOTO_JPEG 3
#define BTA_OP_PHOTO_GIF 4

// Character sets (bta_op_charsets).
#define BTA_OP_CHARSET_BIG5 1
#define BTA_OP_CHARSET_GB2312 4
#define BTA_OP_CHARSET_ISO_8859_1 6
#define BTA_OP_CHARSET_UTF_8 16

#define BTA_OP_NAME_LEN 100   // longest name component or number kept
#define BTA_OP_FN_LEN 255     // longest formatted name kept
#define BTA_OP_MAX_TELS 5
#define BTA_OP_DATETIME_LEN 15

typedef struct {
  uint8_t len;
  char text[BTA_OP_NAME_LEN + 1];
} bta_op_name_t;

typedef struct {
  uint8_t position;  // 0 to 4
  uint8_t len;
  char number[102];
  uint32_t type;     // 1 preferred/other, 2 work, 3 home, 4 voice, 7 cell, 8 pager
} bta_op_tel_t;

// One card as the reader fills it: 1800 bytes on the 32-bit target, larger
// where pointers are wider; consumers copy it by its size. The photo block
// (GKI_os_malloc, photo_len + 1 bytes, zero-terminated) belongs to whoever
// takes the delivered card, who frees it with GKI_os_free.
typedef struct {
  uint8_t reserved[2];  // always zero
  bta_op_name_t given_name;
  bta_op_name_t middle_name;
  bta_op_name_t family_name;
  bta_op_name_t name_prefix;
  bta_op_name_t name_suffix;
  struct {
    uint8_t len;
    char text[503];
  } formatted_name;
  uint32_t charset;
  uint8_t tel_count;
  bta_op_tel_t tels[BTA_OP_MAX_TELS];
  char datetime[16];
  uint32_t call_type;
  uint32_t photo_type;
  uint16_t photo_len;
  uint8_t *photo;
  bta_op_name_t phonetic_first_name;
  bta_op_name_t phonetic_last_name;
} bta_op_card_t;

typedef void(tBTA_OP_PARSE_CBACK)(uint16_t event, bta_op_card_t *p_card);

/* ---- Property records (the builders' input) ---- */

// Parameter word: bits 0-2 encoding index, bits 3-7 character-set index,
// bits 8-15 the entries of the property's parameter table (bit 8 = entry 1).
#define BTA_OP_ENC_MASK 0x07u
#define BTA_OP_CHARSET_SHIFT 3
#define BTA_OP_CHARSET_MASK 0xF8u
#define BTA_OP_PARAM_SHIFT 8

// Encoding indexes.
#define BTA_OP_ENC_QUOTED_PRINTABLE 1
#define BTA_OP_ENC_8BIT 2
#define BTA_OP_ENC_B 3
#define BTA_OP_ENC_BASE64 4

// vCard property indexes.
#define BTA_OP_VCARD_ADR 1
#define BTA_OP_VCARD_EMAIL 2
#define BTA_OP_VCARD_FN 3
#define BTA_OP_VCARD_NOTE 4
#define BTA_OP_VCARD_NICKNAME 5
#define BTA_OP_VCARD_N 6
#define BTA_OP_VCARD_ORG 7
#define BTA_OP_VCARD_TEL 8
#define BTA_OP_VCARD_TITLE 9
#define BTA_OP_VCARD_URL 10
#define BTA_OP_VCARD_LUID 11
#define BTA_OP_VCARD_BDAY 12
#define BTA_OP_VCARD_PHOTO 13
#define BTA_OP_VCARD_SOUND 14
#define BTA_OP_VCARD_CALL_DATETIME 15

typedef struct {
  uint8_t *p_data;
  uint32_t parameters;
  uint16_t name;  // property index in the object's property table
  uint16_t len;   // of p_data
  uint8_t *p_param;
  uint16_t param_len;
} bta_op_prop_t;

/* ---- Reading ---- */

// The first chunk of a vCard object: it must hold a 2.1 or 3.0 header at a
// line start (else *p_num_prop = 0 and 1). 0 when parsed.
uint8_t BTA_OpParseCard(bta_op_prop_t *p_prop, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len,
                        tBTA_OP_PARSE_CBACK *p_cback);
// A later chunk; 1 while no vCard version is known.
uint8_t BTA_OpParseCardContinue(bta_op_prop_t *p_prop, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len,
                                tBTA_OP_PARSE_CBACK *p_cback);
// Ends the object: the last line is flushed and the parser freed. 0.
uint8_t BTA_OpParseComplete(void);
uint8_t BTA_OpParseCal(bta_op_prop_t *p_prop, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len, uint8_t *p_is_todo,
                       tBTA_OP_PARSE_CBACK *p_cback);
uint8_t BTA_OpParseNote(bta_op_prop_t *p_prop, uint8_t *p_num_prop, uint8_t *p_data, uint16_t len,
                        tBTA_OP_PARSE_CBACK *p_cback);

/* ---- Writing ---- */

// *p_len in: the buffer's size; out: the object's length.
uint8_t BTA_OpBuildCard(uint8_t *p_card, uint16_t *p_len, uint8_t fmt, const bta_op_prop_t *p_prop, uint8_t num_prop);
uint8_t BTA_OpBuildCal(uint8_t *p_cal, uint16_t *p_len, const bta_op_prop_t *p_prop, uint8_t num_prop,
                       uint8_t is_todo);
uint8_t BTA_OpBuildNote(uint8_t *p_note, uint16_t *p_len, const bta_op_prop_t *p_prop, uint8_t num_prop);
// The builders' property filter; 0 filters nothing.
void BTA_OpSetCardPropFilterMask(uint32_t mask);
// Copies the data of the first record named `p_name` (ignoring case) into
// p_value; 0 when found.
uint8_t BTA_OpGetCardProperty(uint8_t *p_value, uint16_t *p_len, const bta_op_prop_t *p_prop, uint8_t num_prop,
                              const char *p_name);

/* ---- Helpers ---- */

void bta_op_pb_init(bta_op_card_t *p_card);
int bta_op_strnicmp(const char *a, const char *b, uint32_t n);
// The position after `p_str` where it starts the buffer or a line (after CR
// LF) that is not a folded continuation; NULL when absent.
uint8_t *bta_op_scanstr(uint8_t *p_start, uint8_t *p_end, const char *p_str);
// The first ";" not preceded by a backslash, or NULL.
uint8_t *bta_op_scantok(uint8_t *p_start, uint8_t *p_end);
// Decodes "=HH" pairs in place (soft line breaks skipped, other bytes
// dropped); *p_len becomes the decoded length, 0 above 3000 bytes.
void bta_op_decode_QPtable(uint8_t *p_buf, uint32_t *p_len);

#ifdef __cplusplus
}
#endif
