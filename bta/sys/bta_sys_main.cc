// The system manager: registration and dispatch of application-layer
// messages, the hardware state machine of module 0 and the protocol timers.
// Everything runs on the stack task except bta_sys_sendmsg.
#include <string.h>

#include <array>

#include "bta_api.h"
#include "bta_ar_api.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"

namespace {

// Routes messages by module id, runs the hardware on/off state machine and keeps the millisecond
// timers, all on the state in bta_sys_cb. bta_sys_sendmsg queues a message to the stack task,
// bta_sys_event takes the id from the event's high byte and calls that module's handler, and the
// state machine is itself such a handler, registered under BTA_ID_SYS. Hardware reports come back
// as further messages, so one enable takes several passes through the queue. bta_sys_init has to
// run first and on the stack task, because it clears the block and records the calling task as the
// destination.
constexpr tBTA_SYS_CFG kBtaSysCfg = {
    EVENT_MASK(TASK_MBOX_2),  // mailbox 2 event
    TASK_MBOX_2,
    TIMER_1,
    BT_TRACE_LEVEL_WARNING,
};

// Timeouts are counted down once per period: with punctual updates, 250 ms goes to 150, 50 and -50
// and expires at the third.
constexpr int32_t kPtimPeriodMs = 100;

}  // namespace

const tBTA_SYS_CFG *p_bta_sys_cfg = &kBtaSysCfg;
tBTA_SYS_CB bta_sys_cb;

/* ---- Hardware state machine ---- */

namespace {

// These values index kBtaSysActions, so both lists need the same order; BTA_SYS_IGNORE stays last
// because it also gives that array its size.
enum : uint8_t {
  BTA_SYS_HW_API_ENABLE,
  BTA_SYS_HW_EVT_ENABLED,
  BTA_SYS_HW_EVT_STACK_ENABLED,
  BTA_SYS_HW_API_DISABLE,
  BTA_SYS_HW_EVT_DISABLED,
  BTA_SYS_HW_ERROR,
  BTA_SYS_IGNORE,  // no action
};

void bta_sys_hw_api_enable(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MODULE);
void bta_sys_hw_api_disable(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MODULE module);
void bta_sys_hw_error(tBTA_SYS_HW_MODULE module);

using tBTA_SYS_ACTION = void (*)(tBTA_SYS_HW_MODULE);
constexpr std::array<tBTA_SYS_ACTION, BTA_SYS_IGNORE> kBtaSysActions = {
    bta_sys_hw_api_enable,  bta_sys_hw_evt_enabled,  bta_sys_hw_evt_stack_enabled,
    bta_sys_hw_api_disable, bta_sys_hw_evt_disabled, bta_sys_hw_error,
};

struct SmRow {
  uint8_t action1;
  uint8_t action2;
  uint8_t next_state;
};
using SmTable = std::array<SmRow, BTA_SYS_MAX_EVT>;

constexpr uint8_t OFF = BTA_SYS_HW_OFF;
constexpr uint8_t STARTING = BTA_SYS_HW_STARTING;
constexpr uint8_t ON = BTA_SYS_HW_ON;
constexpr uint8_t STOPPING = BTA_SYS_HW_STOPPING;
constexpr uint8_t NONE = BTA_SYS_IGNORE;

// Rows by event: API enable, enabled, stack enabled, API disable, disabled, error.
constexpr SmTable kStateOff = {{
    // action 1                    action 2                next state
    {BTA_SYS_HW_API_ENABLE,        NONE,                   STARTING},
    {NONE,                         NONE,                   STARTING},
    {NONE,                         NONE,                   ON},
    {BTA_SYS_HW_EVT_DISABLED,      NONE,                   OFF},
    {NONE,                         NONE,                   OFF},
    {NONE,                         NONE,                   OFF},
}};
// A disable request here only moves to STOPPING; the shutdown waits until the stack reports
// enabled. When a disabled event arrives, listeners hear OFF first and then the hardware is
// enabled again.
constexpr SmTable kStateStarting = {{
    {NONE,                         NONE,                   STARTING},
    {BTA_SYS_HW_EVT_ENABLED,       NONE,                   STARTING},
    {BTA_SYS_HW_EVT_STACK_ENABLED, NONE,                   ON},
    {NONE,                         NONE,                   STOPPING},
    {BTA_SYS_HW_EVT_DISABLED,      BTA_SYS_HW_API_ENABLE,  STARTING},
    {BTA_SYS_HW_ERROR,             NONE,                   ON},
}};
// The API disable row keeps ON because other modules may still be active; bta_sys_hw_api_disable
// sets STOPPING itself when the last one goes.
constexpr SmTable kStateOn = {{
    {BTA_SYS_HW_API_ENABLE,        NONE,                   ON},
    {NONE,                         NONE,                   ON},
    {NONE,                         NONE,                   ON},
    {BTA_SYS_HW_API_DISABLE,       NONE,                   ON},
    {BTA_SYS_HW_ERROR,             NONE,                   ON},
    {BTA_SYS_HW_ERROR,             NONE,                   ON},
}};
// If the stack comes up after a disable was requested, listeners hear ON and the postponed disable
// runs straight after it, as the second action.
constexpr SmTable kStateStopping = {{
    {NONE,                         NONE,                   STARTING},
    {BTA_SYS_HW_EVT_ENABLED,       NONE,                   STOPPING},
    {BTA_SYS_HW_EVT_STACK_ENABLED, BTA_SYS_HW_API_DISABLE, STOPPING},
    {NONE,                         NONE,                   STOPPING},
    {BTA_SYS_HW_EVT_DISABLED,      NONE,                   OFF},
    {BTA_SYS_HW_API_DISABLE,       NONE,                   STOPPING},
}};
// Indexed by the state value, so the order has to follow the state constants.
constexpr std::array<const SmTable *, 4> kBtaSysStateTables = {&kStateOff, &kStateStarting, &kStateOn,
                                                                &kStateStopping};

const tBTA_SYS_MODULE_REC bta_sys_hw_reg = {bta_sys_sm_execute, nullptr};

// Module 3 gives 0x8. From 32 up the shift would be undefined, so the result is 0 and the module
// leaves no mark in the active mask.
uint32_t hw_bit(tBTA_SYS_HW_MODULE module) { return module < 32 ? (1u << module) : 0; }

tBTA_SYS_HW_CBACK *hw_cback(tBTA_SYS_HW_MODULE module) {
  return module < BTA_SYS_MAX_HW_MODULES ? bta_sys_cb.sys_hw_cback[module] : nullptr;
}

void notify_all_hw(tBTA_SYS_HW_EVT status) {
  for (tBTA_SYS_HW_CBACK *cback : bta_sys_cb.sys_hw_cback)
    if (cback != nullptr) cback(status);
}

// Posts a hardware message with `event` for `module`; false without a buffer.
bool bta_sys_post_hw_evt(uint16_t event, tBTA_SYS_HW_MODULE module) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(BTA_SYS_HW_MSG_SIZE));
  if (p_msg == nullptr) return false;
  p_msg->event = event;
  p_msg->len = 0;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  bta_sys_hw_msg_set_module(p_msg, module);
  bta_sys_sendmsg(p_msg);
  return true;
}

void bta_sys_hw_api_enable(tBTA_SYS_HW_MODULE module) {
  // The first module powers the hardware up, and its callback waits for the stack enabled event. A
  // later one joins the mask and hears ON at once: with 0x2 active, module 2 makes it 0x6.
  if (bta_sys_cb.sys_hw_module_active == 0 && bta_sys_cb.state != BTA_SYS_HW_ON) {
    bta_sys_cb.sys_hw_module_active = hw_bit(module);
    bta_sys_hw_co_enable(module);
  } else {
    bta_sys_cb.sys_hw_module_active |= hw_bit(module);
    if (tBTA_SYS_HW_CBACK *cback = hw_cback(module)) cback(BTA_SYS_HW_ON_EVT);
  }
  APPL_TRACE_EVENT("bta_sys_hw_api_enable for %d, active modules 0x%04X", module,
                   bta_sys_cb.sys_hw_module_active);
}

// Enabled hardware does not yet mean ON: if the device is already up, the status callback is
// called directly and posts the stack enabled event that completes the start.
void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MODULE module) {
  APPL_TRACE_EVENT("bta_sys_hw_evt_enabled for %i", module);
  // Otherwise the link manager reports the controller up later.
  if (BTA_DmIsDeviceUp()) bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP);
}

void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MODULE) {
  APPL_TRACE_EVENT(" bta_sys_hw_evt_stack_enabled!notify the callers");
  notify_all_hw(BTA_SYS_HW_ON_EVT);
}

void bta_sys_hw_api_disable(tBTA_SYS_HW_MODULE module) {
  APPL_TRACE_WARNING("bta_sys_hw_api_disable for %d, active modules: 0x%04X", module,
                     bta_sys_cb.sys_hw_module_active);
  // Modules shut down first; the mask left afterwards decides whether the hardware goes too. With
  // 0x6 active, disabling module 1 leaves 0x4, so only that module's callback hears OFF.
  bta_sys_disable(module);
  bta_sys_cb.sys_hw_module_active &= ~hw_bit(module);
  if (bta_sys_cb.sys_hw_module_active == 0) {
    // Replaces the state taken from the table row, so that the disabled event posted by the
    // call-out finds STOPPING and leads to OFF.
    bta_sys_cb.state = BTA_SYS_HW_STOPPING;
    bta_sys_hw_co_disable(module);
  } else if (tBTA_SYS_HW_CBACK *cback = hw_cback(module)) {
    cback(BTA_SYS_HW_OFF_EVT);
  }
}

void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MODULE module) {
  APPL_TRACE_EVENT("bta_sys_hw_evt_disabled - module 0x%X", module);
  notify_all_hw(BTA_SYS_HW_OFF_EVT);
}

void bta_sys_hw_error(tBTA_SYS_HW_MODULE module) {
  APPL_TRACE_EVENT("%s", __func__);
  if (module != BTA_SYS_HW_BLUETOOTH) return;
  if ((bta_sys_cb.sys_hw_module_active & hw_bit(BTA_SYS_HW_BLUETOOTH)) == 0) return;
  if (tBTA_SYS_HW_CBACK *cback = bta_sys_cb.sys_hw_cback[BTA_SYS_HW_BLUETOOTH]) cback(BTA_SYS_HW_ERROR_EVT);
}

}  // namespace

extern "C" bool bta_sys_sm_execute(BT_HDR *p_msg) {
  APPL_TRACE_EVENT("bta_sys_sm_execute state:%d, event:0x%x", bta_sys_cb.state, p_msg->event);
  const uint8_t event = p_msg->event & 0x00FF;
  if (event >= BTA_SYS_MAX_EVT || bta_sys_cb.state >= kBtaSysStateTables.size()) return true;
  const SmRow &row = (*kBtaSysStateTables[bta_sys_cb.state])[event];
  // Stored before the actions run, because bta_sys_hw_api_disable may change the state again and a
  // later store would undo that.
  bta_sys_cb.state = row.next_state;
  const tBTA_SYS_HW_MODULE module = bta_sys_hw_msg_module(p_msg);
  if (row.action1 != BTA_SYS_IGNORE) kBtaSysActions[row.action1](module);
  if (row.action2 != BTA_SYS_IGNORE) kBtaSysActions[row.action2](module);
  return true;
}

extern "C" void bta_sys_hw_register(tBTA_SYS_HW_MODULE module, tBTA_SYS_HW_CBACK *cback) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.sys_hw_cback[module] = cback;
}

extern "C" void bta_sys_hw_unregister(tBTA_SYS_HW_MODULE module) { bta_sys_hw_register(module, nullptr); }

// Posts a message instead of acting on the status, so the state machine runs from the queue and
// not inside the caller.
extern "C" void bta_sys_hw_btm_cback(uint8_t status) {
  APPL_TRACE_DEBUG("%s was called with parameter: %i", __func__, status);
  uint16_t event;
  if (status == BTM_DEV_STATUS_UP)
    event = BTA_SYS_EVT_STACK_ENABLED_EVT;
  else if (status == BTM_DEV_STATUS_DOWN)
    event = BTA_SYS_ERROR_EVT;
  else
    return;  // a command timeout
  if (!bta_sys_post_hw_evt(event, BTA_SYS_HW_BLUETOOTH))
    APPL_TRACE_ERROR("ERROR bta_sys_hw_btm_cback couldn't send msg");
}

extern "C" void bta_sys_hw_ci_enabled(tBTA_SYS_HW_MODULE module) {
  bta_sys_post_hw_evt(BTA_SYS_EVT_ENABLED_EVT, module);
}

extern "C" void bta_sys_hw_ci_disabled(tBTA_SYS_HW_MODULE module) {
  bta_sys_post_hw_evt(BTA_SYS_EVT_DISABLED_EVT, module);
}

extern "C" void bta_sys_disable(tBTA_SYS_HW_MODULE module) {
  int first;
  int last;
  switch (module) {
    case BTA_SYS_HW_BLUETOOTH: first = BTA_ID_DM; last = 33; break;
    case 1: first = last = 34; break;
    case 2: first = last = 35; break;
    case 3: first = last = 37; break;
    default:
      APPL_TRACE_WARNING("bta_sys_disable: unkown module");
      return;
  }
  for (int id = first; id <= last; ++id) {
    const tBTA_SYS_MODULE_REC *p_reg = bta_sys_cb.reg[id];
    // The record stays after deregistration, so the flag is what keeps disable from being called
    // on a module that has already left.
    if (p_reg != nullptr && bta_sys_cb.is_reg[id] && p_reg->disable != nullptr) p_reg->disable();
  }
}

/* ---- Registration and dispatch ---- */

extern "C" void bta_sys_init(void) {
  // Wipes registrations, callbacks and timers, so it has to come before anything registers.
  bta_sys_cb = tBTA_SYS_CB{};
  GKI_init_timer_list(&bta_sys_cb.ptim_cb.timer_queue);
  bta_sys_cb.ptim_cb.period_ms = kPtimPeriodMs;
  bta_sys_cb.ptim_cb.timer_id = p_bta_sys_cfg->timer;
  // Set before the status callback is registered, since that callback posts to this task.
  bta_sys_cb.task_id = GKI_get_taskid();
  bta_sys_register(BTA_ID_SYS, &bta_sys_hw_reg);
  appl_trace_level = p_bta_sys_cfg->trace_level;
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
  bta_ar_init();
}

extern "C" void bta_sys_register(tBTA_MODULE_ID id, const tBTA_SYS_MODULE_REC *p_reg) {
  if (id >= BTA_ID_MAX) return;
  bta_sys_cb.reg[id] = p_reg;
  bta_sys_cb.is_reg[id] = 1;
}

// Clears only the flag; bta_sys_event still needs the record's handler for late messages.
extern "C" void bta_sys_deregister(tBTA_MODULE_ID id) {
  if (id < BTA_ID_MAX) bta_sys_cb.is_reg[id] = 0;
}

extern "C" bool bta_sys_is_register(tBTA_MODULE_ID id) { return id < BTA_ID_MAX && bta_sys_cb.is_reg[id] != 0; }

extern "C" void bta_sys_sendmsg(void *p_msg) { GKI_send_msg(bta_sys_cb.task_id, p_bta_sys_cfg->mbox, p_msg); }

// The registered flag plays no part: a module's disable deregisters first and
// then posts its own disable message, which must still reach its handler.
extern "C" void bta_sys_event(BT_HDR *p_msg) {
  APPL_TRACE_EVENT("BTA got event 0x%x", p_msg->event);
  // Event 0x0203 goes to module 2; the low byte is left for the handler.
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  const tBTA_SYS_MODULE_REC *p_reg = id < BTA_ID_MAX ? bta_sys_cb.reg[id] : nullptr;
  bool freebuf = true;
  if (p_reg != nullptr)
    freebuf = p_reg->evt_hdlr(p_msg);
  else
    APPL_TRACE_WARNING("BTA got unregistered event id %d", id);
  // A handler that returns false keeps the buffer and becomes responsible for it.
  if (freebuf) GKI_freebuf(p_msg);
}

/* ---- Protocol timers ---- */

extern "C" void bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t timeout_ms) {
  tPTIM_CB &ptim = bta_sys_cb.ptim_cb;
  // GKI timers are the calling task's own: this one must be the stack task's.
  if (GKI_get_taskid() != bta_sys_cb.task_id)
    APPL_TRACE_ERROR("%s called off the stack task (task %d)", __func__, GKI_get_taskid());
  GKI_disable();
  // Tested before the entry is removed, so restarting the sole queued entry leaves the running
  // tick alone. For an empty queue the tick count is taken afresh, which keeps idle time from
  // being charged to the new timer.
  if (GKI_timer_queue_is_empty(&ptim.timer_queue)) {
    ptim.last_gki_ticks = GKI_get_tick_count();
    GKI_start_timer(ptim.timer_id, ptim.period_ms / GKI_TICK_MS, true);
  }
  // Removing first lets a running timer be restarted without being linked twice.
  GKI_remove_from_timer_list(&ptim.timer_queue, p_tle);
  p_tle->event = type;
  // In this list ticks holds milliseconds, to match the amount bta_sys_timer_update passes on.
  p_tle->ticks = timeout_ms;
  p_tle->ticks_initial = timeout_ms;
  GKI_add_to_timer_list(&ptim.timer_queue, p_tle);
  GKI_enable();
}

extern "C" void bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  tPTIM_CB &ptim = bta_sys_cb.ptim_cb;
  GKI_remove_from_timer_list(&ptim.timer_queue, p_tle);
  if (GKI_timer_queue_is_empty(&ptim.timer_queue)) GKI_stop_timer(ptim.timer_id);
}

extern "C" void bta_sys_timer_update(void) {
  if (bta_sys_cb.timers_disabled) return;
  tPTIM_CB &ptim = bta_sys_cb.ptim_cb;
  const uint32_t now = GKI_get_tick_count();
  const uint32_t elapsed = now - ptim.last_gki_ticks;  // unsigned: a wrap of the count is fine
  GKI_update_timer_list(&ptim.timer_queue, static_cast<int32_t>(elapsed * GKI_TICK_MS));
  const GKI_TIMER_ENTRY *p_first = ptim.timer_queue.p_first;
  if (p_first != nullptr && !p_first->in_use)
    APPL_TRACE_WARNING("period_in_ticks %d - %d = %d (%d)", static_cast<int>(now),
                       static_cast<int>(ptim.last_gki_ticks), static_cast<int>(elapsed),
                       static_cast<int>(p_first->ticks));
  ptim.last_gki_ticks = now;

  // The head is read again on each pass, because a callback may start or stop timers. The loop
  // ends at the first entry with time left, so it relies on the next expiry being at the head.
  while (GKI_TIMER_ENTRY *p_tle = ptim.timer_queue.p_first) {
    if (p_tle->ticks > 0) break;
    // Unlinked before its callback runs, so the callback can start the same entry again.
    GKI_remove_from_timer_list(&ptim.timer_queue, p_tle);
    if (p_tle->p_cback != nullptr) {
      p_tle->p_cback(p_tle);
    } else if (p_tle->event != 0) {
      auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
      if (p_msg != nullptr) {  // without a buffer the expiry is lost
        p_msg->event = p_tle->event;
        p_msg->layer_specific = 0;
        p_msg->len = 0;
        p_msg->offset = 0;
        bta_sys_sendmsg(p_msg);
      }
    }
  }
  // Checked after the callbacks, since one of them may have queued a timer.
  if (GKI_timer_queue_is_empty(&ptim.timer_queue)) GKI_stop_timer(ptim.timer_id);
}

// Within this file only bta_sys_init clears the flag; until then updates return before expiring
// anything.
extern "C" void bta_sys_disable_timers(void) { bta_sys_cb.timers_disabled = 1; }

/* ---- Without a caller in this system ---- */

extern "C" void bta_sys_set_trace_level(uint8_t level) { appl_trace_level = level; }

extern "C" uint16_t bta_sys_get_sys_features(void) { return bta_sys_cb.sys_features; }

// False both when no handler is set and when the handler itself returns false.
extern "C" bool bta_sys_vs_hdl(uint16_t evt, void *p) {
  return bta_sys_cb.p_vs_evt_hdlr != nullptr && bta_sys_cb.p_vs_evt_hdlr(evt, p);
}
