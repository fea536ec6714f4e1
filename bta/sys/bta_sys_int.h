// The system manager's control block, shared by its dispatch (bta_sys_main.cc)
// and its connection-event fan-out (bta_sys_conn.cc).
#pragma once

#include "bta_sys.h"

// The constant configuration of the system manager.
typedef struct {
  uint16_t mbox_evt;  // event mask of the mailbox
  uint8_t mbox;       // mailbox number
  uint8_t timer;      // GKI timer number
  uint8_t trace_level;
} tBTA_SYS_CFG;
extern const tBTA_SYS_CFG *p_bta_sys_cfg;

// The protocol timer control: a millisecond list ticked by one GKI timer.
typedef struct {
  GKI_TIMER_LIST timer_queue;
  int32_t period_ms;
  uint32_t last_gki_ticks;  // tick count at the last update
  uint8_t timer_id;
} tPTIM_CB;

typedef struct {
  const tBTA_SYS_MODULE_REC *reg[BTA_ID_MAX];
  uint8_t is_reg[BTA_ID_MAX];
  tPTIM_CB ptim_cb;
  uint8_t timers_disabled;
  uint8_t task_id;
  uint8_t state;  // hardware state
  tBTA_SYS_HW_CBACK *sys_hw_cback[BTA_SYS_MAX_HW_MODULES];
  uint32_t sys_hw_module_active;
  uint16_t sys_features;
  tBTA_SYS_CONN_CBACK *prm_cb;  // role manager
  tBTA_SYS_CONN_CBACK *ppm_cb;  // power manager
  tBTA_SYS_CONN_CBACK *p_policy_cb;
  tBTA_SYS_CONN_CBACK *p_sco_cb;
  tBTA_SYS_CONN_CBACK *p_role_cb;
  uint8_t colli_reg_id[BTA_COLLISION_MAX];
  tBTA_SYS_CONN_CBACK *colli_reg_cback[BTA_COLLISION_MAX];
  tBTA_SYS_EIR_CBACK *eir_cb;
  tBTA_SYS_VS_EVT_HDLR *p_vs_evt_hdlr;
} tBTA_SYS_CB;

extern tBTA_SYS_CB bta_sys_cb;

// The application layer's trace lines, at appl_trace_level.
#define APPL_TRACE(type, ...) BT_TRACE(appl_trace_level, TRACE_LAYER_BTIF, (type), __VA_ARGS__)
#define APPL_TRACE_ERROR(...) APPL_TRACE(TRACE_TYPE_ERROR, __VA_ARGS__)
#define APPL_TRACE_WARNING(...) APPL_TRACE(TRACE_TYPE_WARNING, __VA_ARGS__)
#define APPL_TRACE_API(...) APPL_TRACE(TRACE_TYPE_API, __VA_ARGS__)
#define APPL_TRACE_EVENT(...) APPL_TRACE(TRACE_TYPE_EVENT, __VA_ARGS__)
#define APPL_TRACE_DEBUG(...) APPL_TRACE(TRACE_TYPE_DEBUG, __VA_ARGS__)
