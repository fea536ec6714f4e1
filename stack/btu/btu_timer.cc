// The stack task's three timer lists: the main list (1-s units, GKI timer 0),
// the quick list (100-ms units, GKI timer 2) and the one-shot list (GKI
// ticks, GKI timer 3), and the dispatch of expired entries by timer type.
//
// Any task may start and stop entries (the lists are changed under the GKI
// lock), but a GKI task timer can only be set by its own task: from another
// task the stack task is asked with a timer-control message.
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "avdt_int.h"
#include "bnep_int.h"
#include "bt_trace.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_route.h"
#include "hcimsgs.h"
#include "hidh_int.h"
#include "l2c_link_api.h"
#include "mca_api.h"
#include "obx_int.h"
#include "rfc_int.h"
#include "sdp_int.h"

// Lines of the one-shot list go out at the link manager's trace level.
#define BTU_BTM_TRACE(type, ...) BT_TRACE(BTM_SetTraceLevel(BT_TRACE_LEVEL_READ), TRACE_LAYER_BTM, (type), __VA_ARGS__)

/* ---- Expiry handlers by timer type ---- */

void btu_timeout_user_func(GKI_TIMER_ENTRY *p_tle) {
  const auto func = reinterpret_cast<tBTU_TIMER_FUNC>(p_tle->param);
  if (func != nullptr) func(p_tle);
}
void btu_timeout_sdp(GKI_TIMER_ENTRY *p_tle) { sdp_conn_timeout(reinterpret_cast<void *>(p_tle->param)); }
void btu_timeout_rmt_name(GKI_TIMER_ENTRY *) { btm_inq_rmt_name_failed(); }
void btu_timeout_cmd_cmpl(GKI_TIMER_ENTRY *) { btu_hcif_cmd_timeout(0); }
void btu_timeout_liveness_probe(GKI_TIMER_ENTRY *) { btsnd_hcic_nop(); }

namespace {

struct BtuTimerRoute {
  uint16_t type;
  uint8_t lists;  // the lists on which the type has a handler
  tBTU_TIMER_FUNC handler;
};

// A type without a row for the list it expires on is removed unhandled.
constexpr BtuTimerRoute kBtuTimerRoutes[] = {
    // type                         lists                         handler
    {BTU_TTYPE_BTM_DEV_CTL,         kBtuMainList,                 btm_dev_timeout},
    {BTU_TTYPE_L2CAP_LINK,          kBtuMainList,                 l2c_process_timeout},
    {BTU_TTYPE_L2CAP_CHNL,          kBtuMainList | kBtuQuickList, l2c_process_timeout},
    {BTU_TTYPE_L2CAP_HOLD,          kBtuMainList,                 l2c_process_timeout},
    {BTU_TTYPE_SDP,                 kBtuMainList,                 btu_timeout_sdp},
    {BTU_TTYPE_BTM_ACL,             kBtuMainList,                 btm_acl_timeout},
    {BTU_TTYPE_BTM_RMT_NAME,        kBtuMainList,                 btu_timeout_rmt_name},
    {BTU_TTYPE_RFCOMM_MFC,          kBtuMainList,                 rfcomm_process_timeout},
    {BTU_TTYPE_RFCOMM_PORT,         kBtuMainList,                 rfcomm_process_timeout},
    {BTU_TTYPE_USER_FUNC,           kBtuAnyList,                  btu_timeout_user_func},
    {BTU_TTYPE_BNEP,                kBtuMainList,                 bnep_process_timeout},
    {BTU_TTYPE_OBX_CLIENT_TO,       kBtuMainList,                 obx_cl_timeout},
    {BTU_TTYPE_OBX_SERVER_TO,       kBtuMainList,                 obx_sr_timeout},
    {BTU_TTYPE_OBX_SVR_SESS_TO,     kBtuMainList,                 obx_sr_sess_timeout},
    {BTU_TTYPE_AVDT_CCB_RET,        kBtuMainList,                 avdt_process_timeout},
    {BTU_TTYPE_AVDT_CCB_RSP,        kBtuMainList,                 avdt_process_timeout},
    {BTU_TTYPE_AVDT_CCB_IDLE,       kBtuMainList,                 avdt_process_timeout},
    {BTU_TTYPE_AVDT_SCB_TC,         kBtuMainList,                 avdt_process_timeout},
    {BTU_TTYPE_HID_HOST_REPAGE_TO,  kBtuMainList,                 hidh_proc_repage_timeout},
    {BTU_TTYPE_MCA_CCB_RSP,         kBtuMainList,                 mca_process_timeout},
    {BTU_TTYPE_L2CAP_FCR_ACK,       kBtuMainList | kBtuQuickList, l2c_process_timeout},
    {BTU_TTYPE_L2CAP_INFO,          kBtuMainList,                 l2c_process_timeout},
    {BTU_TTYPE_BTU_CMD_CMPL,        kBtuMainList,                 btu_timeout_cmd_cmpl},
    {BTU_TTYPE_BTU_LIVENESS_PROBE,  kBtuOneshotList,              btu_timeout_liveness_probe},
};

}  // namespace

tBTU_TIMER_FUNC btu_timer_handler(uint16_t type, uint8_t list) {
  for (const BtuTimerRoute &route : kBtuTimerRoutes)
    if (route.type == type) return (route.lists & list) != 0 ? route.handler : nullptr;
  return nullptr;
}

namespace {

/* ---- List helpers ---- */

bool btu_on_stack_task() { return GKI_get_taskid() == BTU_TASK; }

int32_t btu_ticks(uint64_t units, uint64_t ticks_per_unit) {
  return static_cast<int32_t>(std::min<uint64_t>(units * ticks_per_unit, INT32_MAX));
}

// Asks the stack task to start or stop one of its GKI timers. Nothing is
// posted when no buffer is free.
void btu_post_timer_ctrl(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  p_msg->event = event;
  p_msg->len = 0;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// (Re)lists an entry: a listed entry is taken out first, so it moves to the
// place of its new timeout. GKI lock held.
void btu_list_entry(GKI_TIMER_LIST *p_list, GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t ticks) {
  GKI_remove_from_timer_list(p_list, p_tle);
  p_tle->event = type;
  p_tle->ticks = ticks;
  p_tle->ticks_initial = ticks;
  GKI_add_to_timer_list(p_list, p_tle);
}

// Starts an entry on a list driven by a continuous GKI timer; the first
// entry starts the timer.
void btu_start_on_periodic_list(GKI_TIMER_LIST *p_list, uint8_t tnum, int32_t unit_ticks, uint16_t start_msg,
                                GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t units) {
  GKI_disable();
  if (GKI_timer_queue_is_empty(p_list)) {
    if (btu_on_stack_task())
      GKI_start_timer(tnum, unit_ticks, true);
    else
      btu_post_timer_ctrl(start_msg);
  }
  btu_list_entry(p_list, p_tle, type, units);
  GKI_enable();
}

bool btu_handled_in_pass(const std::vector<GKI_TIMER_ENTRY *> &handled, const GKI_TIMER_ENTRY *p_tle) {
  return std::find(handled.begin(), handled.end(), p_tle) != handled.end();
}

// Removes and handles the entries that are due (0 ticks), in list order.
// Handlers run without the GKI lock and may start or stop timers, their own
// entry included. An entry handled in this pass and restarted with no time
// left stays listed for the next expiry, so a pass always ends.
void btu_expire_entries(GKI_TIMER_LIST *p_list, uint8_t list) {
  std::vector<GKI_TIMER_ENTRY *> handled;
  for (;;) {
    GKI_disable();
    GKI_TIMER_ENTRY *p_tle = GKI_timer_getfirst(p_list);
    while (p_tle != nullptr && p_tle->ticks == 0 && btu_handled_in_pass(handled, p_tle)) p_tle = p_tle->p_next;
    if (p_tle == nullptr || p_tle->ticks != 0) {
      GKI_enable();
      return;
    }
    GKI_remove_from_timer_list(p_list, p_tle);
    // Read under the lock: another task may list the entry again at once.
    const uint16_t type = p_tle->event;
    GKI_enable();
    handled.push_back(p_tle);
    if (auto handler = btu_timer_handler(type, list))
      handler(p_tle);
    else if (list == kBtuOneshotList)
      BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Received unexpected oneshot timer event:0x%x\n", type);
  }
}

// One unit of a periodic list has passed; its timer stops once it is empty.
void btu_advance_periodic_list(GKI_TIMER_LIST *p_list, uint8_t list, uint8_t tnum) {
  GKI_update_timer_list(p_list, 1);
  btu_expire_entries(p_list, list);
  GKI_disable();
  if (GKI_timer_queue_is_empty(p_list)) GKI_stop_timer(tnum);
  GKI_enable();
}

// Arms the one-shot timer for the first entry of the one-shot list. GKI lock
// held, list not empty.
void btu_arm_oneshot() {
  GKI_start_timer(BTU_TIMER_ONESHOT, GKI_timer_getfirst(&btu_cb.timer_queue_oneshot)->ticks, false);
}

}  // namespace

/* ---- Main list ---- */

extern "C" void btu_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout) {
  btu_start_on_periodic_list(&btu_cb.timer_queue, BTU_TIMER_MAIN, BTU_TICKS_PER_SEC, BT_EVT_TO_START_TIMER, p_tle, type,
                             btu_ticks(timeout, 1));
}

extern "C" void btu_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  GKI_disable();
  GKI_remove_from_timer_list(&btu_cb.timer_queue, p_tle);
  if (!btu_on_stack_task())
    btu_post_timer_ctrl(BT_EVT_TO_STOP_TIMER);
  else if (GKI_timer_queue_is_empty(&btu_cb.timer_queue))
    GKI_stop_timer(BTU_TIMER_MAIN);
  GKI_enable();
}

extern "C" int32_t btu_remaining_time(GKI_TIMER_ENTRY *p_tle) {
  return GKI_get_remaining_ticks(&btu_cb.timer_queue, p_tle);
}

extern "C" void btu_process_timer_evt(void) {
  btu_advance_periodic_list(&btu_cb.timer_queue, kBtuMainList, BTU_TIMER_MAIN);
}

/* ---- Quick list ---- */

extern "C" void btu_start_quick_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout) {
  btu_start_on_periodic_list(&btu_cb.quick_timer_queue, BTU_TIMER_QUICK, BTU_QUICK_TICKS,
                             BT_EVT_TO_START_QUICK_TIMER, p_tle, type, btu_ticks(timeout, 1));
}

extern "C" void btu_stop_quick_timer(GKI_TIMER_ENTRY *p_tle) {
  GKI_disable();
  GKI_remove_from_timer_list(&btu_cb.quick_timer_queue, p_tle);
  // GKI timers belong to the calling task: from another task only the entry
  // goes, and the stack task's quick timer stops itself at its next expiry.
  if (btu_on_stack_task() && GKI_timer_queue_is_empty(&btu_cb.quick_timer_queue)) GKI_stop_timer(BTU_TIMER_QUICK);
  GKI_enable();
}

extern "C" void btu_process_quick_timer_evt(void) {
  btu_advance_periodic_list(&btu_cb.quick_timer_queue, kBtuQuickList, BTU_TIMER_QUICK);
}

/* ---- One-shot list ---- */

extern "C" void btu_start_timer_oneshot(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout) {
  BTU_BTM_TRACE(TRACE_TYPE_DEBUG, "Starting oneshot timer type:%d timeout:%ds", type, timeout);
  GKI_disable();
  btu_list_entry(&btu_cb.timer_queue_oneshot, p_tle, type, btu_ticks(timeout, BTU_TICKS_PER_SEC));
  if (btu_on_stack_task()) {
    btu_arm_oneshot();
  } else {
    BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Posting oneshot timer event to btu_task");
    btu_post_timer_ctrl(BT_EVT_TO_START_TIMER_ONESHOT);
  }
  GKI_enable();
}

extern "C" void btu_stop_timer_oneshot(GKI_TIMER_ENTRY *p_tle) {
  GKI_disable();
  GKI_remove_from_timer_list(&btu_cb.timer_queue_oneshot, p_tle);
  if (!btu_on_stack_task()) {
    btu_post_timer_ctrl(BT_EVT_TO_STOP_TIMER_ONESHOT);
  } else if (GKI_timer_queue_is_empty(&btu_cb.timer_queue_oneshot)) {
    BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Stopping oneshot timer");
    GKI_stop_timer(BTU_TIMER_ONESHOT);
  } else {
    BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Request to stop oneshot timer with non empty queue");
  }
  GKI_enable();
}

// The one-shot timer was armed for the first entry, so the list advances by
// that entry's timeout.
extern "C" void btu_process_oneshot_timer_evt(void) {
  BTU_BTM_TRACE(TRACE_TYPE_API, "Received oneshot timer event complete");
  GKI_TIMER_LIST *p_list = &btu_cb.timer_queue_oneshot;
  GKI_disable();
  if (!GKI_timer_queue_is_empty(p_list))
    GKI_update_timer_list(p_list, GKI_timer_ticks_getinitial(GKI_timer_getfirst(p_list)));
  GKI_enable();

  btu_expire_entries(p_list, kBtuOneshotList);

  GKI_disable();
  if (GKI_timer_queue_is_empty(p_list))
    GKI_stop_timer(BTU_TIMER_ONESHOT);
  else if (GKI_timer_getfirst(p_list)->ticks > 0)
    btu_arm_oneshot();
  GKI_enable();
}

/* ---- Timer-control messages ---- */

extern "C" bool btu_process_timer_ctrl_msg(const BT_HDR *p_msg) {
  GKI_TIMER_LIST *p_oneshot = &btu_cb.timer_queue_oneshot;
  bool handled = true;
  GKI_disable();
  switch (p_msg->event & BT_EVT_MASK) {
    case BT_EVT_TO_START_TIMER:
      GKI_start_timer(BTU_TIMER_MAIN, BTU_TICKS_PER_SEC, true);
      break;
    case BT_EVT_TO_STOP_TIMER:
      if (GKI_timer_queue_is_empty(&btu_cb.timer_queue)) GKI_stop_timer(BTU_TIMER_MAIN);
      break;
    case BT_EVT_TO_START_QUICK_TIMER:
      GKI_start_timer(BTU_TIMER_QUICK, BTU_QUICK_TICKS, true);
      break;
    case BT_EVT_TO_START_TIMER_ONESHOT:
      if (GKI_timer_queue_is_empty(p_oneshot))
        BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Oneshot timer queue empty when received start request");
      else
        btu_arm_oneshot();
      break;
    case BT_EVT_TO_STOP_TIMER_ONESHOT:
      if (GKI_timer_queue_is_empty(p_oneshot))
        GKI_stop_timer(BTU_TIMER_ONESHOT);
      else
        BTU_BTM_TRACE(TRACE_TYPE_WARNING, "Oneshot timer queue not empty when received stop request");
      break;
    default:
      handled = false;
      break;
  }
  GKI_enable();
  return handled;
}
