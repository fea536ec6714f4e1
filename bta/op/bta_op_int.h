// The object-format module's vocabulary tables and object descriptors,
// shared by its reader and its builders.
#pragma once

#include <stdint.h>

#include "bta_op_api.h"

// A parameter entry: its text and written length (text + ";" or ",").
// Entry 0 holds the count in `len`.
typedef struct {
  const char *p_name;
  uint8_t len;
} tBTA_OP_PARAM;

// A property: its name, its parameter table (or NULL) and its written
// length without data (name + ":" + CR LF). Entry 0 holds the count.
typedef struct {
  const char *p_name;
  const tBTA_OP_PARAM *p_param_tbl;
  uint8_t len;
} tBTA_OP_PROP_TBL;

// An encoding or character set with its written length (";", the keyword,
// "=" and the text).
typedef struct {
  const char *p_name;
  uint8_t len;
} tBTA_OP_TEXT;

// The builders' property filter: a filter bit per property index.
typedef struct {
  const uint32_t *p_mask;  // indexed from property 1
  uint8_t count;
} tBTA_OP_FILTER_TBL;

typedef struct {
  const tBTA_OP_PROP_TBL *p_tbl;
  uint8_t type;
  const char *p_begin;
  const char *p_end;
  uint16_t begin_len;
  uint16_t end_len;
  uint16_t min_size;
  const tBTA_OP_FILTER_TBL *p_filter;
} tBTA_OP_OBJ;

extern const tBTA_OP_PROP_TBL bta_op_vcard_tbl[];
extern const tBTA_OP_PROP_TBL bta_op_vcal_tbl[];
extern const tBTA_OP_PROP_TBL bta_op_vnote_tbl[];
extern const tBTA_OP_TEXT bta_op_encodings[];
extern const tBTA_OP_TEXT bta_op_charsets[];
extern const tBTA_OP_OBJ bta_op_vcard_21_bld;
extern const tBTA_OP_OBJ bta_op_vcard_30_bld;
extern const tBTA_OP_OBJ bta_op_vcard_21_prs;
extern const tBTA_OP_OBJ bta_op_vcard_30_prs;
extern const tBTA_OP_OBJ bta_op_event_bld;
extern const tBTA_OP_OBJ bta_op_todo_bld;
extern const tBTA_OP_OBJ bta_op_vcal_prs;
extern const tBTA_OP_OBJ bta_op_vnote_bld;
extern const tBTA_OP_OBJ bta_op_vnote_prs;

#define BTA_OP_NUM_ENCODINGS 4
#define BTA_OP_NUM_CHARSETS 16

uint8_t bta_op_build_obj(const tBTA_OP_OBJ *p_obj, uint8_t *p_buf, uint16_t *p_len, const bta_op_prop_t *p_prop,
                         uint8_t num_prop);
