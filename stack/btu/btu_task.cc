// The stack task: its start-up, its main loop and the dispatch of the
// messages in its mailbox 0.
#include <variant>

#include "bt_trace.h"
#include "bt_utils.h"
#include "bta_sys_upcall.h"
#include "bte_main.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_route.h"
#include "l2c_link_api.h"
#include "obx_int.h"
#include "sdp_int.h"

#define BTU_TRACE(type, ...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_BTU, (type), __VA_ARGS__)

namespace {

// The receivers of HCI commands, ACL and SCO data and sent ACL segments own
// the buffer; every other message is freed by the task once handled. OBEX's
// events carry their record right after the BT_HDR.
constexpr BtuMboxRoute kBtuMboxRoutes[] = {
    // event                      owns   receiver
    {BT_EVT_TO_BTU_HCI_EVT,       false, btu_hcif_process_event},
    {BT_EVT_TO_BTU_HCI_ACL,       true,  l2c_rcv_acl_data},
    {BT_EVT_TO_BTU_HCI_SCO,       true,  btm_route_sco_data},
    {BT_EVT_TO_BTU_HCI_CMD,       true,  btu_hcif_send_cmd},
    {BT_EVT_TO_BTU_L2C_SEG_XMIT,  true,  l2c_link_segments_xmitted},
    {BT_EVT_TO_OBX_CL_MSG,        false, obx_cl_proc_evt},
    {BT_EVT_TO_OBX_SR_MSG,        false, obx_sr_proc_evt},
    {BT_EVT_TO_OBX_CL_L2C_MSG,    false, obx_cl_proc_l2c_evt},
    {BT_EVT_TO_OBX_SR_L2C_MSG,    false, obx_sr_proc_l2c_evt},
};

}  // namespace

const BtuMboxRoute *btu_mbox_route(uint16_t event) {
  for (const BtuMboxRoute &route : kBtuMboxRoutes)
    if (route.event == (event & BT_EVT_MASK)) return &route;
  return nullptr;
}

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

// Calls the receiver with what it takes.
struct BtuMboxCall {
  BT_HDR *p_msg;
  void operator()(void (*receiver)(uint8_t, BT_HDR *)) const {
    receiver(static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK), p_msg);
  }
  void operator()(void (*receiver)(BT_HDR *)) const { receiver(p_msg); }
  void operator()(void (*receiver)(void *)) const { receiver(p_msg->data); }
};

// One message of mailbox 0, by its route. A message no receiver takes is a
// timer-control message or unknown; the task frees it.
void btu_dispatch_mbox0(BT_HDR *p_msg) {
  const BtuMboxRoute *route = btu_mbox_route(p_msg->event);
  if (route == nullptr) {
    btu_process_timer_ctrl_msg(p_msg);
  } else {
    std::visit(BtuMboxCall{p_msg}, route->receiver);
    if (route->owns) return;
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
  // What SDP's blocks and L2CAP's links and channels hold, commands still
  // queued or awaiting their answer, and what the link manager holds go
  // back to the pools: the next enable starts afresh.
  sdp_release_all();
  l2c_release_all();
  btu_hcif_flush_cmd_queue();
  btm_free_buffers();
  return 0;
}

extern "C" void btu_uipc_rx_cback(BT_HDR *p_msg) {
  BT_TRACE(BTM_SetTraceLevel(BT_TRACE_LEVEL_READ), TRACE_LAYER_BTM, TRACE_TYPE_DEBUG,
           "btu_uipc_rx_cback event 0x%x, len %d, offset %d", p_msg->event, p_msg->len, p_msg->offset);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}
