// The clock of a running stack, made to stand still by a test and moved by
// it: the GKI alarm reads the test's clock and arms nothing, so the stack's
// timers (its task-timer lists, the application layer's timers) expire only
// as pass_ms moves the clock. Each expiry is handled by the stack task, and
// what it hands the BTIF task by that task, before the clock moves on, so a
// check after pass_ms sees everything due in that time done and nothing
// due later. Destroying it lets the clock run again from where it stood.
//
//   StackClock clock;              // the stack is up
//   clock.pass_ms(5000);           // the 5-second timers have fired
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <time.h>

#include "bta_api.h"
#include "gki.h"
#include "gki_alarm_seam.h"
#include "gki_common.h"
#include "btif_common.h"
#include "qx_deadline.h"

namespace qxtest {

// Waits until the BTIF task has handled everything handed to it so far.
inline void hal_sync_btif() {
  static std::atomic<int> done{0};
  const int before = done.load();
  btif_transfer_context([](uint16_t, char *) { done.fetch_add(1); }, 0, nullptr, 0, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The BTIF task's thread, read on that task.
inline std::thread::id hal_btif_thread() {
  static std::atomic<bool> done{false};
  static std::thread::id id;
  done = false;
  btif_transfer_context(
      [](uint16_t, char *) {
        id = std::this_thread::get_id();
        done = true;
      },
      0, nullptr, 0, nullptr);
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return id;
}

class StackClock {
 public:
  StackClock() {
    now_us().store(running_now_us());
    frozen().store(true);
    gki_alarm_set_clock(clock_us);
    gki_alarm_set_arm_hook(no_arm);
  }
  // Time runs again from the frozen moment on, and the alarm is armed for
  // the expiry now due.
  ~StackClock() {
    offset_us().store(static_cast<int64_t>(now_us().load()) - static_cast<int64_t>(qx_clock_us(CLOCK_MONOTONIC)));
    frozen().store(false);
    gki_alarm_set_arm_hook(nullptr);
    bt_alarm_cb(nullptr);
  }
  StackClock(const StackClock &) = delete;
  StackClock &operator=(const StackClock &) = delete;

  // `ms` pass: each GKI countdown that ends in that time ends, in order, and
  // what it started is handled before the next; by the stack task only when
  // `btif` is false (a case that holds the BTIF task up).
  void pass_ms(uint64_t ms, bool btif = true) {
    const uint64_t end = now_us().load() + ms * 1000;
    for (;;) {
      uint64_t due = 0;
      {
        GkiLock lock;
        if (gki_cb.countdown_ticks != 0)
          due = gki_cb.alarm.countdown_start_us + static_cast<uint64_t>(gki_cb.countdown_ticks) * GKI_TICK_MS * 1000;
      }
      if (due == 0 || due > end) break;
      now_us().store(std::max(now_us().load(), due));
      bt_alarm_cb(nullptr);
      sync_stack();
      if (btif) {
        hal_sync_btif();
        sync_stack();
      }
    }
    now_us().store(end);
  }

 private:
  // The stack task's wake-up handles its application mailbox before the
  // application layer's timers: two round trips see a whole wake-up done.
  static void sync_stack() {
    for (int i = 0; i < 2; ++i) {
      std::atomic<bool> done{false};
      bta_dmexecutecallback([](void *p) { static_cast<std::atomic<bool> *>(p)->store(true); }, &done);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  static uint64_t running_now_us() {
    return static_cast<uint64_t>(static_cast<int64_t>(qx_clock_us(CLOCK_MONOTONIC)) + offset_us().load());
  }
  static uint64_t clock_us() { return frozen().load() ? now_us().load() : running_now_us(); }
  static int no_arm(uint64_t) { return 0; }

  static std::atomic<uint64_t> &now_us() {
    static std::atomic<uint64_t> v{0};
    return v;
  }
  static std::atomic<int64_t> &offset_us() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<bool> &frozen() {
    static std::atomic<bool> v{false};
    return v;
  }
};

}  // namespace qxtest
