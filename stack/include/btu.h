// The stack task ("BTU", GKI task 0): its control block, its message codes,
// its three timer lists and the HCI entry points it dispatches to.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btu_hcif.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Message codes of mailbox 0 beside the HCI kinds of bt_types.h (the high
// byte is the kind; for HCI kinds the low byte is the controller id).
#define BT_EVT_TO_BTU_HCI_CMD 0x1600
#define BT_EVT_TO_OBX_CL_MSG 0x3100
#define BT_EVT_TO_OBX_SR_MSG 0x3200
#define BT_EVT_TO_OBX_CL_L2C_MSG 0x3400
#define BT_EVT_TO_OBX_SR_L2C_MSG 0x3500
#define BT_EVT_TO_START_TIMER 0x3C00
#define BT_EVT_TO_STOP_TIMER 0x3D00
#define BT_EVT_TO_START_QUICK_TIMER 0x3E00
#define BT_EVT_TO_START_TIMER_ONESHOT 0x4C00
#define BT_EVT_TO_STOP_TIMER_ONESHOT 0x4D00

// Event bits of the stack task beside the GKI's mailbox and timer bits.
#define BT_EVT_PRELOAD_CMPL 0x4000  // the controller's preload is done

// Event bits the stack sends the HAL task (GKI task 1).
#define BT_EVT_TRIGGER_STACK_INIT 0x0100  // the stack is built
#define BT_EVT_PRELOAD_TIMEOUT 0x0200     // preload or controller bring-up timed out
#define BT_EVT_HARDWARE_ERROR 0x0400      // the controller reported a hardware error
#define BT_EVT_CMD_TIMEOUT 0x0800         // the third HCI command timeout in a row
#define BT_EVT_HCI_INVALID_DATA 0x1000    // the HCI transport received invalid data

// The stack task's GKI timers and the units of their lists.
#define BTU_TIMER_MAIN TIMER_0        // main list, 1 s per unit
#define BTU_TIMER_BTA TIMER_1         // the application layer's own timers
#define BTU_TIMER_QUICK TIMER_2       // quick list, 100 ms per unit
#define BTU_TIMER_ONESHOT TIMER_3     // one-shot list
#define BTU_TICKS_PER_SEC 100         // GKI ticks of the main list's unit
#define BTU_QUICK_TICKS 10            // GKI ticks of the quick list's unit

// Timer types (BTU_TIMER_TYPE): the event field of a stack-task timer entry,
// which selects its expiry handler.
#define BTU_TTYPE_BTM_DEV_CTL 1
#define BTU_TTYPE_L2CAP_LINK 2
#define BTU_TTYPE_L2CAP_CHNL 3
#define BTU_TTYPE_L2CAP_HOLD 4
#define BTU_TTYPE_SDP 5
#define BTU_TTYPE_BTM_ACL 9
#define BTU_TTYPE_BTM_RMT_NAME 10
#define BTU_TTYPE_RFCOMM_MFC 11
#define BTU_TTYPE_RFCOMM_PORT 12
#define BTU_TTYPE_USER_FUNC 22  // calls the function held in the entry's param
#define BTU_TTYPE_BNEP 50
#define BTU_TTYPE_OBX_CLIENT_TO 51
#define BTU_TTYPE_OBX_SERVER_TO 52
#define BTU_TTYPE_OBX_SVR_SESS_TO 53
#define BTU_TTYPE_AVDT_CCB_RET 61
#define BTU_TTYPE_AVDT_CCB_RSP 62
#define BTU_TTYPE_AVDT_CCB_IDLE 63
#define BTU_TTYPE_AVDT_SCB_TC 64
#define BTU_TTYPE_HID_HOST_REPAGE_TO 66
#define BTU_TTYPE_L2CAP_FCR_ACK 78
#define BTU_TTYPE_L2CAP_INFO 79
#define BTU_TTYPE_BTU_CMD_CMPL 80
#define BTU_TTYPE_BTU_LIVENESS_PROBE 84
#define BTU_TTYPE_MCA_CCB_RSP 98

// The function of a type-22 entry, stored in its param.
typedef void (*tBTU_TIMER_FUNC)(GKI_TIMER_ENTRY *p_tle);

#define BTU_DEFAULT_ACL_PKT_SIZE 676  // until the controller's buffer size is known

// The stack task's one control block. The HCI command flow of controller 0
// (its queues, window and timers) has a member of its own here.
typedef struct {
  GKI_TIMER_LIST quick_timer_queue;    // quick list, 100 ms units
  GKI_TIMER_LIST timer_queue;          // main list, 1 s units
  GKI_TIMER_LIST timer_queue_oneshot;  // one-shot list, GKI ticks
  uint16_t hcit_acl_data_size;         // the controller's ACL data size, 0 until known
  uint16_t hcit_acl_pkt_size;          // that + 4 (676 until known)
  uint8_t trace_level;                 // the HCI layer's trace level, 2 at start
  tHCI_CMD_CB hci_cmd_cb;              // the HCI command flow of controller 0
} tBTU_CB;

extern tBTU_CB btu_cb;

/* ---- Task and control block ---- */

// The stack task's entry (GKI task 0). Returns 0 when the task ends.
int btu_task(void *param);
// Clears btu_cb under the GKI lock and sets its start values. Run before the
// stack task is created.
void BTE_Init(void);
// Initialises the link manager, L2CAP and SDP, in this order.
void btu_init_core(void);
uint16_t BTU_AclPktSize(void);
uint16_t BTU_BleAclPktSize(void);
// Posts a message to the stack task's mailbox 0.
void btu_uipc_rx_cback(BT_HDR *p_msg);
// Sets the HCI layer's trace level and returns it; 255 only reads it.
uint8_t BTU_SetTraceLevel(uint8_t new_level);

/* ---- Timer lists (any task may call these) ---- */

// (Re)starts an entry on the main list; timeout in seconds.
void btu_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout);
void btu_stop_timer(GKI_TIMER_ENTRY *p_tle);
// Seconds until the entry expires on the main list; 0 when not listed.
int32_t btu_remaining_time(GKI_TIMER_ENTRY *p_tle);
// (Re)starts an entry on the quick list; timeout in 100-ms units.
void btu_start_quick_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout);
void btu_stop_quick_timer(GKI_TIMER_ENTRY *p_tle);
// (Re)starts an entry on the one-shot list; timeout in seconds.
void btu_start_timer_oneshot(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout);
void btu_stop_timer_oneshot(GKI_TIMER_ENTRY *p_tle);

// Expiry processing and the timer-control messages, run by the stack task.
void btu_process_timer_evt(void);
void btu_process_quick_timer_evt(void);
void btu_process_oneshot_timer_evt(void);
// Handles one of the five timer-control messages; false for any other code.
bool btu_process_timer_ctrl_msg(const BT_HDR *p_msg);

/* ---- HCI command flow and event decoding of controller `controller_id` ---- */

// Decodes one received HCI event; the caller frees the buffer.
void btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_buf);
// Queues a command (the queue owns it) and sends what the command window
// allows; NULL only sends.
void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR *p_buf);
// The command-timeout expiry.
void btu_hcif_cmd_timeout(uint8_t controller_id);

#ifdef __cplusplus
}
#endif
