// The streaming parser of the text form of vCard, vCalendar and vNote
// objects. Fed chunks split at any byte, it unfolds continuation lines,
// splits parameters, decodes QUOTED-PRINTABLE and BASE64 values and calls a
// property handler (name and parameters) and a data handler (the decoded
// value, then (NULL, 0)). All its state is in the caller's record; one
// thread at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CARD_MAX_PARAMS 5
// Longest property name with its parameters, terminators included; a longer
// line is skipped to its end.
#define CARD_MAX_NAME_LEN 1024
// Longest value kept whole (a PHOTO, or a BASE64 value), all that a card's
// 16-bit photo length holds; a longer value is dropped and its data handler
// gets only (NULL, 0).
#define CARD_MAX_VALUE_LEN 65535
// An ordinary value reaches the data handler cut to this many bytes.
#define CARD_VALUE_CUT 256

// Value encodings.
#define CARD_ENC_NONE 0
#define CARD_ENC_QP 1
#define CARD_ENC_BASE64 2
#define CARD_ENC_8BIT 3

// Property kinds set before the property handler runs (it may change them).
#define CARD_PROP_OTHER 0
#define CARD_PROP_N 1
#define CARD_PROP_TEL 3
#define CARD_PROP_PHOTO 4

// One parameter for the property handler; value NULL when it has none.
typedef struct {
  char *name;
  char *value;
} tCARD_PARAM;

typedef void(tCARD_PROP_HANDLER)(void *user, const char *name, tCARD_PARAM *params);
typedef void(tCARD_DATA_HANDLER)(void *user, const char *data, int32_t length);

typedef struct {
  int32_t at_line_start;  // a line feed has been read and not passed on (it may be a fold)
  int32_t folding;        // that line feed was followed by a space: the line goes on
  char *line;             // property name, parameters, then the value
  int32_t line_cap;
  int32_t line_len;
  int32_t state;          // 0 name, 1 parameter start, 2 parameter name, 3 value start, 4 value, 5 value
  int32_t skip_space;     // leading white space of the value is being skipped
  struct {
    int32_t name;   // offset in `line`
    int32_t value;  // offset in `line`; 0 = no value
  } params[CARD_MAX_PARAMS];
  tCARD_PARAM param_ptrs[CARD_MAX_PARAMS + 1];  // closed by a NULL pair
  int32_t param_count;
  int32_t escape;      // a backslash read inside a parameter value
  int32_t encoding;    // CARD_ENC_*
  int32_t qp_pending;  // an "=" read in a quoted-printable value
  char enc_buf[4];
  int32_t enc_count;
  int32_t prop_kind;   // CARD_PROP_*
  int32_t initialized;
  int32_t value_done;  // the value of this line has gone to the data handler
  void *user_data;
  tCARD_PROP_HANDLER *prop_handler;
  tCARD_DATA_HANDLER *data_handler;
  int32_t param_recorded;  // the parameter being read has a slot
  int32_t overflow;        // the line passed its bound: 1 skipped to its end, 2 its value dropped
} tCARD_PARSER;

// 0 for a NULL record, else -1 (true) with the record cleared and ready.
int CARD_ParserCreate(tCARD_PARSER *p, int fill);
void CARD_ParserFree(tCARD_PARSER *p);
int CARD_IsParserInitialized(const tCARD_PARSER *p);
tCARD_PARSER *CARD_SetUserData(tCARD_PARSER *p, void *user_data);
tCARD_PARSER *CARD_SetPropHandler(tCARD_PARSER *p, tCARD_PROP_HANDLER *handler);
tCARD_PARSER *CARD_SetDataHandler(tCARD_PARSER *p, tCARD_DATA_HANDLER *handler);
void *CARD_GetUserData(const tCARD_PARSER *p);
// -1 (true) when the chunk was taken; 0 on a parse error or when the line
// buffer cannot grow (the rest of the chunk is not read). `final` ends the
// last line.
int CARD_Parse(tCARD_PARSER *p, const char *data, int32_t length, int final);
// "1.0"
const char *CARD_ParserVersion(void);
// Record a parameter, or the value of the last one, at an offset of the
// line; 0 when five are recorded.
int card_add_param(tCARD_PARSER *p, int32_t name_offset);
int card_set_paramvalue(tCARD_PARSER *p, int32_t value_offset);

#ifdef __cplusplus
}
#endif
