// ctest: LABELS=tsan
// Task timers on the real POSIX timer (under ThreadSanitizer notified through
// the test program's own timer thread, thread_timers.h).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gki.h"
#include "gki_timer_harness.h"
#include "log_capture.h"
#include "os_callouts_recorder.h"
#include "thread_timers.h"

namespace {

using namespace std::chrono_literals;
using namespace gkitest;

// Tests read the journal of task 0 directly instead of calling fired_bits, because they need the
// number of wake-ups and their times.
class GkiRealTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);  // the POSIX timer exists
    start_task(0);
  }
  void TearDown() override { GKI_shutdown(); }

  qxtest::LogCapture log_;
};

TEST_F(GkiRealTimerTest, ContinuousTimerFiresEveryPeriod) {
  constexpr int kTicks = 5;
  const auto start = std::chrono::steady_clock::now();
  run_on(0, [] { GKI_start_timer(TIMER_1, kTicks, true); });
  ASSERT_TRUE(g_tasks[0].timer_events.wait_for(4));
  run_on(0, [] { GKI_stop_timer(TIMER_1); });
  const auto entries = g_tasks[0].timer_events.entries();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].value, TIMER_1_EVT_MASK);
    // A tick is 10 ms, so the four events are due no earlier than 50, 100, 150 and 200 ms, less 2
    // ms of tolerance. There is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(entries[i].at - start, std::chrono::milliseconds(kTicks * 10 * (i + 1)) - 2ms) << i;
  }
  EXPECT_FALSE(log_.contains("unable to set timer"));
}

TEST_F(GkiRealTimerTest, WakeLockIsHeldOnlyWhileAShortWaitIsArmed) {
  qxtest::RecordingOsCallouts callouts;
  run_on(0, [] { GKI_start_timer(TIMER_0, 3, false); });
  EXPECT_TRUE(callouts.wake_lock_held());
  ASSERT_TRUE(g_tasks[0].timer_events.wait_for(1));
  // The task can see its event before the expiring thread has let go of the wake lock, so the
  // release is polled for, up to 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (callouts.wake_lock_held() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(callouts.wake_lock_held());
  EXPECT_EQ(callouts.journal(), (std::vector<std::string>{"acquire", "release"}));
  EXPECT_EQ(GKI_ready_to_sleep(), 0);
}

}  // namespace
