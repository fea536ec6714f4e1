// The application layer's system manager: module registration and dispatch
// of application-layer messages on the stack task, the controller hardware's
// power state machine, the protocol timer list, and the fan-out of
// connection events to the device manager and the A/V module. What the stack
// task itself calls is in bta_sys_upcall.h.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "bt_types.h"
#include "bta_sys_upcall.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module ids ---- */

// The high byte of an application-layer event: (module id << 8) | event.
typedef uint8_t tBTA_MODULE_ID;
#define BTA_ID_SYS 0        // the system manager (hardware state machine)
#define BTA_ID_DM 1         // device manager
#define BTA_ID_DM_SEARCH 2  // device-manager search
#define BTA_ID_AG 5         // audio gateway
#define BTA_ID_OPC 6        // object push client
#define BTA_ID_OPS 7        // object push server
#define BTA_ID_FTS 8        // file transfer server
#define BTA_ID_PBC 10       // phonebook client
#define BTA_ID_AV 18        // A/V
#define BTA_ID_AVK 19       // the second A/V role
#define BTA_ID_HD 20        // HID device
#define BTA_ID_JV 26        // socket service
#define BTA_ID_HF_CLIENT 27 // hands-free unit
#define BTA_ID_MCE 29       // message access client
#define BTA_ID_MAX 45       // ids run 0 to 44

#define BTA_SYS_EVT_START(id) ((uint16_t)((id) << 8))

// A module's message handler: true when the system manager may free the
// buffer; false when the handler kept it.
typedef bool(tBTA_SYS_EVT_HDLR)(BT_HDR *p_msg);
typedef void(tBTA_SYS_DISABLE)(void);

// A module's constant registration record.
typedef struct {
  tBTA_SYS_EVT_HDLR *evt_hdlr;
  tBTA_SYS_DISABLE *disable;  // may be NULL
} tBTA_SYS_MODULE_REC;

/* ---- Hardware ---- */

// Hardware modules; 0 is the Bluetooth controller.
typedef uint16_t tBTA_SYS_HW_MODULE;
#define BTA_SYS_HW_BLUETOOTH 0
#define BTA_SYS_MAX_HW_MODULES 7

// Events of the hardware state machine (module 0).
#define BTA_SYS_API_ENABLE_EVT 0x0000
#define BTA_SYS_EVT_ENABLED_EVT 0x0001
#define BTA_SYS_EVT_STACK_ENABLED_EVT 0x0002
#define BTA_SYS_API_DISABLE_EVT 0x0003
#define BTA_SYS_EVT_DISABLED_EVT 0x0004
#define BTA_SYS_ERROR_EVT 0x0005
#define BTA_SYS_MAX_EVT 0x0006

// A hardware message: a BT_HDR followed by the 16-bit hardware module
// (host order) at the start of its data.
#define BTA_SYS_HW_MSG_SIZE (sizeof(BT_HDR) + sizeof(tBTA_SYS_HW_MODULE))
static inline void bta_sys_hw_msg_set_module(BT_HDR *p_msg, tBTA_SYS_HW_MODULE module) {
  memcpy(p_msg->data, &module, sizeof(module));
}
static inline tBTA_SYS_HW_MODULE bta_sys_hw_msg_module(const BT_HDR *p_msg) {
  tBTA_SYS_HW_MODULE module;
  memcpy(&module, p_msg->data, sizeof(module));
  return module;
}

// What a hardware callback is told.
typedef uint8_t tBTA_SYS_HW_EVT;
#define BTA_SYS_HW_OFF_EVT 0
#define BTA_SYS_HW_ON_EVT 1
#define BTA_SYS_HW_ERROR_EVT 4
typedef void(tBTA_SYS_HW_CBACK)(tBTA_SYS_HW_EVT status);

// Hardware states.
#define BTA_SYS_HW_OFF 0
#define BTA_SYS_HW_STARTING 1
#define BTA_SYS_HW_ON 2
#define BTA_SYS_HW_STOPPING 3

/* ---- Registration and messages ---- */

void bta_sys_register(tBTA_MODULE_ID id, const tBTA_SYS_MODULE_REC *p_reg);
// Clears the registered flag only: messages for the id are still delivered.
void bta_sys_deregister(tBTA_MODULE_ID id);
bool bta_sys_is_register(tBTA_MODULE_ID id);
// Posts the buffer to the stack task's mailbox 2; any thread. The buffer
// passes with the call.
void bta_sys_sendmsg(void *p_msg);

/* ---- Hardware state machine ---- */

void bta_sys_hw_register(tBTA_SYS_HW_MODULE module, tBTA_SYS_HW_CBACK *cback);
void bta_sys_hw_unregister(tBTA_SYS_HW_MODULE module);
// The device-status callback bta_sys_init registers with the link manager:
// 0 up posts 0x0002, 1 down posts 0x0005, anything else is dropped.
void bta_sys_hw_btm_cback(uint8_t status);
void bta_sys_hw_ci_enabled(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_ci_disabled(tBTA_SYS_HW_MODULE module);
// The power call-outs; without external power control they report at once.
void bta_sys_hw_co_enable(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_co_disable(tBTA_SYS_HW_MODULE module);
// The handler of module 0.
bool bta_sys_sm_execute(BT_HDR *p_msg);
// Calls the disable functions of the registered modules of a hardware module.
void bta_sys_disable(tBTA_SYS_HW_MODULE module);

/* ---- Protocol timers (milliseconds, on the stack task) ---- */

// (Re)starts the entry; on expiry its callback runs, or a bare message with
// `type` as event is posted when it has none.
void bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t timeout_ms);
void bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle);
void bta_sys_disable_timers(void);

void bta_sys_set_trace_level(uint8_t level);
uint16_t bta_sys_get_sys_features(void);
typedef bool(tBTA_SYS_VS_EVT_HDLR)(uint16_t evt, void *p);
bool bta_sys_vs_hdl(uint16_t evt, void *p);

/* ---- Connection-event fan-out ---- */

typedef uint8_t tBTA_SYS_CONN_STATUS;
#define BTA_SYS_CONN_OPEN 0x00
#define BTA_SYS_CONN_CLOSE 0x01
#define BTA_SYS_APP_OPEN 0x02
#define BTA_SYS_APP_CLOSE 0x03
#define BTA_SYS_SCO_OPEN 0x04
#define BTA_SYS_SCO_CLOSE 0x05
#define BTA_SYS_CONN_IDLE 0x06
#define BTA_SYS_CONN_BUSY 0x07
#define BTA_SYS_PLCY_SET 0x10
#define BTA_SYS_PLCY_CLR 0x11
#define BTA_SYS_PLCY_DEF_SET 0x12
#define BTA_SYS_PLCY_DEF_CLR 0x13
#define BTA_SYS_ROLE_CHANGE 0x14
typedef tBTA_SYS_CONN_STATUS tBTA_SYS_NOTIFY_CODE;

// Every notification callback: (code, value, value, peer address or NULL).
typedef void(tBTA_SYS_CONN_CBACK)(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
typedef tBTA_SYS_CONN_CBACK tBTA_SYS_ROLE_SWITCH_CBACK;
typedef tBTA_SYS_CONN_CBACK tBTA_SYS_SSR_CBACK;
// The EIR hook: a 16-bit service UUID added (true) or removed (false).
typedef void(tBTA_SYS_EIR_CBACK)(uint16_t uuid16, bool adding);

#define BTA_COLLISION_MAX 5

void bta_sys_rm_register(tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_policy_register(tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_collision_register(uint8_t bta_id, tBTA_SYS_CONN_CBACK *p_cback);
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK *p_cback);

void bta_sys_conn_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_conn_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_app_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_app_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_sco_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_sco_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_sco_use(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_sco_unuse(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_set_policy(uint8_t id, uint8_t policy, BD_ADDR peer_addr);
void bta_sys_clear_policy(uint8_t id, uint8_t policy, BD_ADDR peer_addr);
void bta_sys_set_default_policy(uint8_t id, uint8_t policy);
void bta_sys_clear_default_policy(uint8_t id, uint8_t policy);
void bta_sys_idle(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_busy(uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_sys_notify_role_chg(BD_ADDR p_bda, uint8_t new_role, uint8_t hci_status);
void bta_sys_notify_collision(BD_ADDR p_bda);
// Adds a 16-bit service UUID to, or removes it from, the local extended
// inquiry response through the registered EIR hook; nothing without one.
void bta_sys_add_uuid(uint16_t uuid16);
void bta_sys_remove_uuid(uint16_t uuid16);

#ifdef __cplusplus
}
#endif
