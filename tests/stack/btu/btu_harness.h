// What the stack-task tests share: a clock that stands still (GKI timers are
// armed but never fire unless a test moves the clock and runs the expiry),
// function timers that run test code, and the real stack task with a
// recording HAL task beside it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bt_types.h"
#include "bte_main.h"
#include "btu.h"
#include "event_journal.h"
#include "gki.h"
#include "gki_common.h"
#include "gki_alarm_seam.h"
#include "gki_task_kit.h"
#include "standin_calls.h"

namespace btutest {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr uint32_t kLimitMs = kTaskWaitMs;

// ---- Time ----------------------------------------------------------------

inline std::atomic<uint64_t> g_now_us{1'000'000'000};
inline uint64_t frozen_now_us() { return g_now_us.load(); }
inline int no_arm(uint64_t) { return 0; }

inline void freeze_time() {
  g_now_us = 1'000'000'000;
  gki_alarm_set_clock(frozen_now_us);
  gki_alarm_set_arm_hook(no_arm);
}
inline void thaw_time() {
  gki_alarm_set_arm_hook(nullptr);
  gki_alarm_set_clock(nullptr);
}
// The armed wait passes and the GKI timer fires, as on its own thread.
inline void expire_after_ms(uint64_t ms) {
  g_now_us += ms * 1000;
  bt_alarm_cb(nullptr);
}

// ---- Type-22 entries that run test code ------------------------------------

// A function timer whose expiry runs `fn` with the entry (held in `data`).
struct FuncTimer {
  GKI_TIMER_ENTRY tle{};
  std::function<void(FuncTimer &)> fn;
  std::atomic<int> fired{0};

  explicit FuncTimer(std::function<void(FuncTimer &)> f = nullptr) : fn(std::move(f)) {
    tle.param = reinterpret_cast<uintptr_t>(&FuncTimer::expired);
    tle.data = reinterpret_cast<uintptr_t>(this);
  }
  static void expired(GKI_TIMER_ENTRY *p_tle) {
    auto *self = reinterpret_cast<FuncTimer *>(p_tle->data);
    ++self->fired;
    if (self->fn) self->fn(*self);
  }
};

// Timer entries of a test, kept until the tasks that may still walk the lists
// holding them are gone.
class TimerEntries {
 public:
  GKI_TIMER_ENTRY &entry() { return plain_.emplace_back(); }
  FuncTimer &func(std::function<void(FuncTimer &)> fn = nullptr) {
    return *funcs_.emplace_back(std::make_unique<FuncTimer>(std::move(fn)));
  }
  void clear() {
    plain_.clear();
    funcs_.clear();
  }

 private:
  std::deque<GKI_TIMER_ENTRY> plain_;
  std::deque<std::unique_ptr<FuncTimer>> funcs_;
};

// ---- The real stack task -------------------------------------------------------

// The stack task as the boot creates it, with a recording job task in the
// HAL task's place (task 1).
class StackTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freeze_time();
    ASSERT_EQ(GKI_init(), 0);
    standin_calls_clear();
    start_job_task(BTIF_TASK);
    BTE_Init();
    ASSERT_EQ(GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr), 0);
  }
  void TearDown() override {
    bte_main_disable();  // the preload watchdog too
    GKI_shutdown();
    thaw_time();
    timers_.clear();
  }

  // The preload completes; true once the HAL task heard the stack is built.
  bool build() {
    GKI_send_event(BTU_TASK, BT_EVT_PRELOAD_CMPL);
    return hal_events_wait(BT_EVT_TRIGGER_STACK_INIT, 1);
  }
  static size_t hal_event_count(uint16_t bit) { return task_event_count(BTIF_TASK, bit); }
  static bool hal_events_wait(uint16_t bit, size_t times) { return task_events_wait(BTIF_TASK, bit, times); }

  // Runs `fn` on the stack task, from a function timer on the quick list
  // due at the next quick-list tick, which this sends. One unit rather than
  // none, so that a pass already running does not take it: the tick's wake
  // reads mailbox 0 before the quick list, so every message posted before
  // the call has been handled when `fn` runs. Other quick-list entries
  // advance by one unit.
  void run_on_stack_task(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    FuncTimer &job = timers_.func([fn = std::move(fn), done](FuncTimer &) {
      fn();
      done->set_value();
    });
    btu_start_quick_timer(&job.tle, BTU_TTYPE_USER_FUNC, 1);
    GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
    ASSERT_EQ(finished.wait_for(std::chrono::milliseconds(kLimitMs)), std::future_status::ready);
  }
  // Runs `fn` while the stack task is held inside a quick-list pass, so that
  // whatever `fn` sends it is found by one later wait.
  void while_stack_task_held(const std::function<void()> &fn) {
    auto gate = std::make_shared<qxtest::Gate>();
    FuncTimer &blocker = timers_.func([gate](FuncTimer &) { gate->pass(); });
    btu_start_quick_timer(&blocker.tle, BTU_TTYPE_USER_FUNC, 1);
    GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
    ASSERT_TRUE(gate->wait_entered());
    fn();
    gate->open();
  }
  // Waits until the pools are back at `baseline`; false after the limit.
  static bool pools_back_to(const PoolUse &baseline) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (pools_in_use() != baseline) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Waits until the stack task handled everything posted so far.
  // Every message posted before the call is handled, and the quick-list
  // pass that ran the job has ended: the job runs inside that pass, which
  // stops the quick timer only after its handlers return.
  void settle() {
    run_on_stack_task([] {});
    ASSERT_TRUE(quick_pass_ended());
  }
  // Whether the stack task's GKI timer `tnum` counts down.
  static bool stack_timer_running(uint8_t tnum) {
    GKI_disable();
    const bool running = gki_cb.task[BTU_TASK].timer_count[tnum] != 0;
    GKI_enable();
    return running;
  }
  static bool quick_pass_ended() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    for (;;) {
      GKI_disable();
      const bool ended = !GKI_timer_queue_is_empty(&btu_cb.quick_timer_queue) ||
                         gki_cb.task[BTU_TASK].timer_count[BTU_TIMER_QUICK] == 0;
      GKI_enable();
      if (ended) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  TimerEntries timers_;
};

}  // namespace btutest
