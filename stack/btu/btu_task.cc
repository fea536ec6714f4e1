// The stack task: its start-up, its main loop and the dispatch of the
// messages in its mailbox 0.
#include "bt_trace.h"
#include "bt_utils.h"
#include "bta_sys_upcall.h"
#include "bte_main.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "l2c_link_api.h"
#include "obx_int.h"

#define BTU_TRACE(type, ...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_BTU, (type), __VA_ARGS__)

namespace {

// Waits for the preload-complete event; false when the task is told to end
// first. Other events are dropped; messages stay in their mailboxes.
bool btu_wait_for_preload() {
  BTU_TRACE(TRACE_TYPE_API, "btu_task pending for preload complete event");
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & TASK_SHUTDOWN_EVT_MASK) {
      BTU_TRACE(TRACE_TYPE_WARNING, "btu_task start abort!");
      return false;
    }
    if (events & BT_EVT_PRELOAD_CMPL) break;
    BTU_TRACE(TRACE_TYPE_WARNING, "btu_task ignore evt %04x while pending for preload complete", events);
  }
  BTU_TRACE(TRACE_TYPE_API, "btu_task received preload complete event");
  return true;
}

// One message of mailbox 0, by its kind. The receivers of HCI commands, ACL
// and SCO data and sent ACL segments own the buffer; every other message is
// freed here once handled (unknown ones unread).
void btu_dispatch_mbox0(BT_HDR *p_msg) {
  const auto controller_id = static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK);
  switch (p_msg->event & BT_EVT_MASK) {
    case BT_EVT_TO_BTU_HCI_EVT:
      btu_hcif_process_event(controller_id, p_msg);
      break;
    case BT_EVT_TO_BTU_HCI_ACL:
      l2c_rcv_acl_data(p_msg);
      return;
    case BT_EVT_TO_BTU_HCI_SCO:
      btm_route_sco_data(p_msg);
      return;
    case BT_EVT_TO_BTU_HCI_CMD:
      btu_hcif_send_cmd(controller_id, p_msg);
      return;
    case BT_EVT_TO_BTU_L2C_SEG_XMIT:
      l2c_link_segments_xmitted(p_msg);
      return;
    // OBEX's events carry their record right after the BT_HDR.
    case BT_EVT_TO_OBX_CL_MSG:
      obx_cl_proc_evt(p_msg->data);
      break;
    case BT_EVT_TO_OBX_SR_MSG:
      obx_sr_proc_evt(p_msg->data);
      break;
    case BT_EVT_TO_OBX_CL_L2C_MSG:
      obx_cl_proc_l2c_evt(p_msg->data);
      break;
    case BT_EVT_TO_OBX_SR_L2C_MSG:
      obx_sr_proc_l2c_evt(p_msg->data);
      break;
    default:
      btu_process_timer_ctrl_msg(p_msg);
      break;
  }
  GKI_freebuf(p_msg);
}

void btu_read_mbox0() {
  while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) btu_dispatch_mbox0(p_msg);
}

// The application layer's messages; each buffer passes with the call.
void btu_read_mbox2() {
  while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p_msg);
}

// All work of one wake-up, in this fixed order.
void btu_handle_events(uint16_t events) {
  if (events & TASK_MBOX_0_EVT_MASK) btu_read_mbox0();
  if (events & TIMER_0_EVT_MASK) btu_process_timer_evt();
  if (events & TIMER_2_EVT_MASK) btu_process_quick_timer_evt();
  if (events & TASK_MBOX_2_EVT_MASK) btu_read_mbox2();
  if (events & TIMER_1_EVT_MASK) bta_sys_timer_update();
  if (events & TIMER_3_EVT_MASK) btu_process_oneshot_timer_evt();
}

}  // namespace

extern "C" int btu_task(void *param) {
  (void)param;
  raise_priority_a2dp(TASK_HIGH_BTU);
  bte_hci_enable();
  if (!btu_wait_for_preload()) return 0;

  btu_init_core();
  BTE_InitStack();
  bta_sys_init();
  BTE_InitTraceLevels();
  GKI_send_event(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT);

  // The preload wait took the mailbox bits of messages posted meanwhile, so
  // the first turn reads both mailboxes whatever is pending.
  uint16_t events = TASK_MBOX_0_EVT_MASK | TASK_MBOX_2_EVT_MASK;
  while ((events & TASK_SHUTDOWN_EVT_MASK) == 0) {
    btu_handle_events(events);
    events = GKI_wait(0xFFFF, 0);
  }
  // Commands still queued or awaiting their answer go back to the pools:
  // the next enable starts the command flow afresh.
  btu_hcif_flush_cmd_queue();
  return 0;
}

extern "C" void btu_uipc_rx_cback(BT_HDR *p_msg) {
  BT_TRACE(BTM_SetTraceLevel(BT_TRACE_LEVEL_READ), TRACE_LAYER_BTM, TRACE_TYPE_DEBUG,
           "btu_uipc_rx_cback event 0x%x, len %d, offset %d", p_msg->event, p_msg->len, p_msg->offset);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}
