// GKI task timers, the tick counters and the delta-coded timer lists.
//
// Every task has four countdown timers. One countdown runs at a time for the
// soonest expiry (gki_cb.countdown_ticks long); a timer's count is measured
// from the start of that countdown, so a timer started midway is stored with
// the part already passed, read from the monotonic clock, added.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "bt_trace.h"
#include "gki_common.h"
#include "osi_assert.h"
#include "qx_log.h"

namespace {

constexpr int32_t kMaxTimerCount = INT32_MAX;

int32_t gki_clamp_ticks(int64_t ticks) {
  return static_cast<int32_t>(std::clamp<int64_t>(ticks, INT32_MIN, INT32_MAX));
}

// The calling task's id when it is a GKI task and `tnum` a timer, else none.
bool gki_own_timer(uint8_t tnum, const char *who, uint8_t *task_id) {
  if (tnum >= GKI_NUM_TIMERS) return false;
  *task_id = GKI_get_taskid();
  if (*task_id >= GKI_MAX_TASKS) {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s called outside a GKI task\n", who);
    return false;
  }
  return true;
}

// Writes an entry's delta in both its public and the list's own field.
void gki_set_delta(GKI_TIMER_ENTRY *tle, int32_t ticks) {
  tle->ticks = ticks;
  tle->list_ticks = ticks;
}

bool gki_timer_list_contains(const GKI_TIMER_LIST *list, const GKI_TIMER_ENTRY *tle) {
  for (const GKI_TIMER_ENTRY *e = list->p_first; e != nullptr; e = e->p_next)
    if (e == tle) return true;
  return false;
}

// Unlinks a listed entry; its successor takes over its delta.
void gki_timer_list_unlink(GKI_TIMER_LIST *list, GKI_TIMER_ENTRY *tle) {
  if (tle->p_next != nullptr) gki_set_delta(tle->p_next, tle->p_next->list_ticks + tle->list_ticks);
  if (tle->p_prev != nullptr)
    tle->p_prev->p_next = tle->p_next;
  else
    list->p_first = tle->p_next;
  if (tle->p_next != nullptr)
    tle->p_next->p_prev = tle->p_prev;
  else
    list->p_last = tle->p_prev;
  tle->p_next = tle->p_prev = nullptr;
}

}  // namespace

void gki_timers_init(void) {
  for (auto &task : gki_cb.task) {
    memset(task.timer_count, 0, sizeof(task.timer_count));
    memset(task.timer_reload, 0, sizeof(task.timer_reload));
  }
  gki_cb.ticks_to_next_exp = 0;
  gki_cb.countdown_ticks = 0;
  gki_cb.timer_update_in_progress = 0;
}

void gki_timers_stop_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  GkiLock lock;
  for (int t = 0; t < GKI_NUM_TIMERS; ++t) {
    gki_cb.task[task_id].timer_count[t] = 0;
    gki_cb.task[task_id].timer_reload[t] = 0;
  }
}

extern "C" bool gki_timers_is_timer_running(void) {
  GkiLock lock;
  for (const auto &task : gki_cb.task)
    for (int32_t count : task.timer_count)
      if (count != 0) return true;
  return false;
}

extern "C" uint32_t GKI_get_tick_count(void) {
  GkiLock lock;
  return gki_cb.tick_count;
}

extern "C" int32_t GKI_ready_to_sleep(void) {
  GkiLock lock;
  return gki_cb.ticks_to_next_exp;
}

extern "C" void GKI_start_timer(uint8_t tnum, int32_t ticks, bool is_continuous) {
  uint8_t task_id;
  if (!gki_own_timer(tnum, __func__, &task_id)) return;
  GkiLock lock;
  if (ticks < 1) ticks = 1;
  const int32_t reload = is_continuous ? ticks : 0;
  // The part of the current countdown already passed, which the next update
  // takes off every count along with the rest.
  const bool running = gki_cb.countdown_ticks != 0;
  if (!running) alarm_service_start_countdown();
  const int64_t elapsed = running ? alarm_service_elapsed_ticks() : 0;
  const int64_t count = static_cast<int64_t>(ticks) + elapsed;
  gki_cb.task[task_id].timer_count[tnum] = gki_clamp_ticks(std::min<int64_t>(count, kMaxTimerCount));
  gki_cb.task[task_id].timer_reload[tnum] = reload;
  // Due before the current countdown ends: the countdown ends with it. One
  // that ended already has its expiry on the way, which counts this timer.
  if (!running || ticks < static_cast<int64_t>(gki_cb.countdown_ticks) - elapsed) {
    gki_cb.countdown_ticks = gki_clamp_ticks(std::min<int64_t>(count, kMaxTimerCount));
    gki_cb.ticks_to_next_exp = ticks;
    alarm_service_reschedule();
  }
}

extern "C" void GKI_stop_timer(uint8_t tnum) {
  uint8_t task_id;
  if (!gki_own_timer(tnum, __func__, &task_id)) return;
  GkiLock lock;
  gki_cb.task[task_id].timer_count[tnum] = 0;
  gki_cb.task[task_id].timer_reload[tnum] = 0;
}

extern "C" void GKI_timer_update(int32_t ticks_since_last_update) {
  // The whole update runs under the lock: tasks start and stop timers from
  // their own threads meanwhile.
  GkiLock lock;
  gki_cb.tick_count += static_cast<uint32_t>(ticks_since_last_update);
  gki_cb.ticks_to_next_exp = gki_clamp_ticks(static_cast<int64_t>(gki_cb.ticks_to_next_exp) - ticks_since_last_update);
  if (gki_cb.timer_update_in_progress) return;
  gki_cb.timer_update_in_progress = 1;
  if (gki_cb.ticks_to_next_exp > 0) {
    QX_LOGF_NOTAG(LOG_ERR, "%s no work to be done when expected work\n", __func__);
    gki_cb.timer_update_in_progress = 0;
    return;
  }
  // An overshoot counts against every timer.
  gki_cb.countdown_ticks = gki_clamp_ticks(static_cast<int64_t>(gki_cb.countdown_ticks) - gki_cb.ticks_to_next_exp);
  int32_t next = kMaxTimerCount;
  for (uint8_t task_id = 0; task_id < GKI_MAX_TASKS; ++task_id) {
    tGKI_TASK &task = gki_cb.task[task_id];
    for (uint8_t t = 0; t < GKI_NUM_TIMERS; ++t) {
      int32_t &count = task.timer_count[t];
      if (count <= 0) continue;
      count -= gki_cb.countdown_ticks;
      if (count <= 0) {
        // A late expiry shortens the next period instead of shifting the
        // schedule.
        count = task.timer_reload[t] != 0 ? std::max(count + task.timer_reload[t], 1) : 0;
        GKI_send_event(task_id, static_cast<uint16_t>(TIMER_0_EVT_MASK << t));
      }
      if (count > 0) next = std::min(next, count);
    }
  }
  if (next == kMaxTimerCount) next = 0;
  gki_cb.ticks_to_next_exp = next;
  gki_cb.countdown_ticks = next;
  gki_cb.timer_update_in_progress = 0;
  alarm_service_reschedule();
}

extern "C" void GKI_init_timer_list(GKI_TIMER_LIST *p_timer_listq) {
  if (p_timer_listq == nullptr) return;
  GkiLock lock;
  p_timer_listq->p_first = nullptr;
  p_timer_listq->p_last = nullptr;
}

extern "C" void GKI_add_to_timer_list(GKI_TIMER_LIST *p_timer_listq, GKI_TIMER_ENTRY *p_tle) {
  if (p_timer_listq == nullptr || p_tle == nullptr) {
    LogMsg(BT_TRACE_TYPE(TRACE_LAYER_GKI, TRACE_TYPE_ERROR), "ERROR :GKI_add_to_timer_list:either node or List is NULL");
    return;
  }
  if (p_tle->ticks < 0) return;
  GkiLock lock;
  int32_t remaining = p_tle->ticks;
  // A restart of a listed entry: its old place goes first, with the delta
  // the list kept for it.
  if (gki_timer_list_contains(p_timer_listq, p_tle)) gki_timer_list_unlink(p_timer_listq, p_tle);
  p_tle->p_next = p_tle->p_prev = nullptr;
  p_tle->in_use = 1;

  GKI_TIMER_ENTRY *at = p_timer_listq->p_first;
  while (at != nullptr && at->list_ticks < remaining) {
    if (at->list_ticks > 0) remaining -= at->list_ticks;
    at = at->p_next;
  }
  gki_set_delta(p_tle, remaining);
  if (at == nullptr) {
    // Last (or only) entry.
    p_tle->p_prev = p_timer_listq->p_last;
    if (p_timer_listq->p_last != nullptr)
      p_timer_listq->p_last->p_next = p_tle;
    else
      p_timer_listq->p_first = p_tle;
    p_timer_listq->p_last = p_tle;
    return;
  }
  // In front of the first entry due at the same time or later, which now
  // counts from the new one.
  gki_set_delta(at, at->list_ticks - remaining);
  p_tle->p_next = at;
  p_tle->p_prev = at->p_prev;
  if (at->p_prev != nullptr)
    at->p_prev->p_next = p_tle;
  else
    p_timer_listq->p_first = p_tle;
  at->p_prev = p_tle;
}

extern "C" bool GKI_remove_from_timer_list(GKI_TIMER_LIST *p_timer_listq, GKI_TIMER_ENTRY *p_tle) {
  if (p_timer_listq == nullptr || p_tle == nullptr) return false;
  GkiLock lock;
  if (p_timer_listq->p_first == nullptr) return false;
  // Membership is checked by walking the list, never trusted from the
  // entry's own links: an entry of another list must stay untouched there.
  const bool listed = gki_timer_list_contains(p_timer_listq, p_tle);
  if (listed) gki_timer_list_unlink(p_timer_listq, p_tle);
  p_tle->ticks = 0;
  p_tle->in_use = 0;
  if (listed) p_tle->list_ticks = 0;
  return listed;
}

extern "C" uint16_t GKI_update_timer_list(GKI_TIMER_LIST *p_timer_listq, int32_t num_units_since_last_update) {
  if (p_timer_listq == nullptr) return 0;
  GkiLock lock;
  uint16_t expired = 0;
  bool last_expired = false;  // the entry before `e` is at 0 ticks
  GKI_TIMER_ENTRY *e = p_timer_listq->p_first;
  while (e != nullptr && e->list_ticks <= 0) {
    ++expired;
    last_expired = true;
    e = e->p_next;
  }
  int32_t units = num_units_since_last_update;
  while (e != nullptr && units > 0) {
    const int32_t before = e->list_ticks;
    const int32_t after = before - units;
    gki_set_delta(e, after > 0 ? after : 0);
    last_expired = after <= 0;
    if (last_expired) ++expired;
    units -= before;
    e = e->p_next;
  }
  // Entries due at the same moment as an expired one are expired too.
  while (last_expired && e != nullptr && e->list_ticks == 0) {
    ++expired;
    e = e->p_next;
  }
  return expired;
}

extern "C" int32_t GKI_get_remaining_ticks(const GKI_TIMER_LIST *p_timer_listq, const GKI_TIMER_ENTRY *p_target_tle) {
  if (p_timer_listq == nullptr || p_target_tle == nullptr) return 0;
  GkiLock lock;
  if (!p_target_tle->in_use) return 0;
  int32_t ticks = 0;
  for (const GKI_TIMER_ENTRY *e = p_timer_listq->p_first; e != nullptr; e = e->p_next) {
    ticks += e->list_ticks;
    if (e == p_target_tle) return ticks;
  }
  return 0;
}

extern "C" bool GKI_timer_queue_is_empty(const GKI_TIMER_LIST *timer_q) {
  OSI_ASSERT(timer_q != NULL);
  GkiLock lock;
  return timer_q->p_first == nullptr;
}

extern "C" GKI_TIMER_ENTRY *GKI_timer_getfirst(const GKI_TIMER_LIST *timer_q) {
  OSI_ASSERT(timer_q != NULL);
  GkiLock lock;
  return timer_q->p_first;
}

extern "C" int32_t GKI_timer_ticks_getinitial(const GKI_TIMER_ENTRY *tle) {
  OSI_ASSERT(tle != NULL);
  return tle->ticks_initial;
}
