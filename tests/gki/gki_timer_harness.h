// What the GKI timer tests share: GKI tasks that run work handed to them
// (task timers are the calling task's own) and journal the timer events they
// receive.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "event_journal.h"
#include "gki.h"
#include "job_queue.h"

namespace gkitest {

constexpr uint16_t kTimerBits = TIMER_0_EVT_MASK | TIMER_1_EVT_MASK | TIMER_2_EVT_MASK | TIMER_3_EVT_MASK;
constexpr uint16_t kWorkBit = APPL_EVT_6;

struct TaskState {
  qxtest::JobQueue jobs;
  qxtest::EventJournal<uint16_t> timer_events;  // the timer bits of each wake-up
  size_t seen = 0;                               // entries taken by fired_bits
};

inline TaskState g_tasks[GKI_MAX_TASKS];

template <int kTask>
int task_body(void *) {
  TaskState &state = g_tasks[kTask];
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & kTimerBits) state.timer_events.add(events & kTimerBits);
    if (events & kWorkBit) state.jobs.run_all();
    if (events & TASK_SHUTDOWN_EVT_MASK) return 0;
  }
}

constexpr TASKPTR kBodies[GKI_MAX_TASKS] = {task_body<0>, task_body<1>, task_body<2>};

inline void start_task(uint8_t task_id) {
  TaskState &state = g_tasks[task_id];
  state.jobs.clear();
  state.timer_events.clear();
  state.seen = 0;
  static const char *const kNames[GKI_MAX_TASKS] = {"BTU", "BTIF", "A2DP-MEDIA"};
  ASSERT_EQ(GKI_create_task(kBodies[task_id], task_id, kNames[task_id], nullptr), 0);
}

// Runs `fn` on the task and waits for it.
inline void run_on(uint8_t task_id, std::function<void()> fn) {
  qxtest::run_on_task(g_tasks[task_id].jobs, task_id, kWorkBit, std::move(fn));
}

// The timer bits the task received since the last call. Bits sent before
// the call are taken even when the task is still busy with earlier work.
inline uint16_t fired_bits(uint8_t task_id) {
  TaskState &state = g_tasks[task_id];
  run_on(task_id, [&state] {
    const uint16_t pending = GKI_wait(kTimerBits, 1);
    if (pending != 0) state.timer_events.add(pending);
  });
  const auto values = state.timer_events.values();
  uint16_t bits = 0;
  for (size_t i = state.seen; i < values.size(); ++i) bits |= values[i];
  state.seen = values.size();
  return bits;
}

}  // namespace gkitest
