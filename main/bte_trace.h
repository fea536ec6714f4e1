// The layers' trace levels as the stack boot sets them: the application and
// HAL layers' own levels, and the table of levels loaded from bt_stack.conf.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "config.h"

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels of the application layer (2 at start) and the HAL layer (5).
extern uint8_t appl_trace_level;
extern uint8_t btif_trace_level;

uint8_t BTAPP_SetTraceLevel(uint8_t new_level);
uint8_t BTIF_SetTraceLevel(uint8_t new_level);

// One row of the table of layer trace levels loaded from bt_stack.conf. The
// trace ids are a numbering of their own, not layer ids.
typedef struct {
  uint8_t trace_id_first;
  uint8_t trace_id_last;
  uint8_t (*set_level)(uint8_t level);
  const char *key;    // bt_stack.conf key; NULL ends the table
  int32_t level;      // applied by BTE_InitTraceLevels
} bttrc_level_entry;

extern bttrc_level_entry bttrc_set_level_map[];

// Takes the levels of the table's keys from section "Global" of a parsed
// bt_stack.conf; keys that are missing keep the row's level.
void bte_trace_conf_config(const config_t *config);
// Sets the level of the row with `key` to the decimal `value`.
void bte_trace_conf(const char *key, const char *value);
// Calls every row's set-level function with its level, when bt_stack.conf
// asked for it ("TraceConf"); run once the stack is built.
void BTE_InitTraceLevels(void);
// Applies (trace id, level) byte pairs, ended by a trace id of 0; each level
// is replaced by the layer's level afterwards.
void BTA_SysSetTraceLevel(uint8_t *p_levels);

#ifdef __cplusplus
}
#endif
