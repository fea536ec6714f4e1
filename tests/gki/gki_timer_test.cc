// ctest: LABELS=tsan
// Task timers and the alarm service on a clock the test moves: the arming of
// the POSIX timer is recorded instead of done, and the test runs each expiry
// itself, as the timer's notification thread would.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gki.h"
#include "gki_alarm_seam.h"
#include "gki_timer_harness.h"
#include "log_capture.h"
#include "os_callouts_recorder.h"

namespace {

using namespace std::chrono_literals;
using namespace gkitest;

// Atomic because the test thread moves it while task threads read it through the alarm code.
std::atomic<uint64_t> g_now_us{0};
uint64_t fake_now_us() { return g_now_us.load(); }

// Guards g_arms and g_armed_due_us: arming happens on a task's thread when a timer is started and
// on whichever thread runs bt_alarm_cb.
std::mutex g_arm_mutex;
std::vector<uint64_t> g_arms;  // every delay the POSIX timer was armed for
uint64_t g_armed_due_us = 0;   // when the last arming fires, 0 none
// What record_arm returns: 0 for an arming that worked, otherwise an errno value.
std::atomic<int> g_arm_error{0};

// Takes the place of arming the POSIX timer. The attempt is recorded before the result is
// returned, so failed armings count in g_arms too. Nothing fires from here; a test has to call
// bt_alarm_cb.
int record_arm(uint64_t delay_us) {
  std::lock_guard<std::mutex> lock(g_arm_mutex);
  g_arms.push_back(delay_us);
  g_armed_due_us = g_now_us.load() + delay_us;
  return g_arm_error.load();
}

std::vector<uint64_t> arms() {
  std::lock_guard<std::mutex> lock(g_arm_mutex);
  return g_arms;
}
// Empty when nothing was armed since SetUp, which lets a test tell no arming from an arming with
// some delay.
std::optional<uint64_t> last_arm() {
  std::lock_guard<std::mutex> lock(g_arm_mutex);
  if (g_arms.empty()) return std::nullopt;
  return g_arms.back();
}

class GkiTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_us = 1'000'000'000;
    g_arm_error = 0;
    {
      std::lock_guard<std::mutex> lock(g_arm_mutex);
      g_arms.clear();
      g_armed_due_us = 0;
    }
    // Clock and hook go in before GKI_init and come out after GKI_shutdown, so whatever the alarm
    // code does in between sees the test's clock and never the real timer.
    gki_alarm_set_clock(fake_now_us);
    gki_alarm_set_arm_hook(record_arm);
    ASSERT_EQ(GKI_init(), 0);
    start_task(0);
    start_task(1);
  }
  void TearDown() override {
    GKI_shutdown();
    gki_alarm_set_arm_hook(nullptr);
    gki_alarm_set_clock(nullptr);
  }

  // Moves the clock without an expiry, to place a start in the middle of a countdown.
  static void advance_ms(uint64_t ms) { g_now_us += ms * 1000; }
  // The armed wait passes and the timer fires.
  static void expire_after_ms(uint64_t ms) {
    // The clock moves first because the callback works out the elapsed ticks from it.
    advance_ms(ms);
    bt_alarm_cb(nullptr);
  }
  static void start_timer(uint8_t task, uint8_t tnum, int32_t ticks, bool continuous) {
    // The start has to run on the task, whose own timer it is. run_on waits for the job, so the
    // arming is already recorded when this returns.
    run_on(task, [=] { GKI_start_timer(tnum, ticks, continuous); });
  }
  static void stop_timer(uint8_t task, uint8_t tnum) {
    run_on(task, [=] { GKI_stop_timer(tnum); });
  }

  qxtest::LogCapture log_;
};

// 0 and -5 are raised to one tick, so all three values arm for 10000 us. GKI_ready_to_sleep gives
// the ticks to the next expiry, and 0 once no timer is left.
TEST_F(GkiTimerTest, TimersBelowOneTickArmForOneTick) {
  for (int32_t ticks : {0, -5, 1}) {
    SCOPED_TRACE(ticks);
    start_timer(0, TIMER_0, ticks, false);
    EXPECT_EQ(last_arm(), 10000u);
    EXPECT_EQ(GKI_ready_to_sleep(), 1);
    expire_after_ms(10);
    EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
    EXPECT_EQ(GKI_ready_to_sleep(), 0);
  }
}

// The first expiry comes at 1030 ms instead of 1000, so 103 ticks are counted. The second period
// is still due at 2000 ms, which leaves 97 ticks or 970'000 us; after that on-time expiry the full
// 100 ticks return.
TEST_F(GkiTimerTest, ContinuousTimerCatchesUpAfterALateExpiry) {
  const uint32_t ticks_before = GKI_get_tick_count();
  start_timer(0, TIMER_0, 100, true);
  EXPECT_EQ(last_arm(), 1'000'000u);
  expire_after_ms(1030);  // 3 ticks late
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
  EXPECT_EQ(GKI_get_tick_count() - ticks_before, 103u);
  EXPECT_TRUE(log_.contains("GKI alarm 1000 ms -> 1030 ms\n"));
  // The next period is shortened, the schedule is kept.
  EXPECT_EQ(GKI_ready_to_sleep(), 97);
  EXPECT_EQ(last_arm(), 970'000u);
  expire_after_ms(970);
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
  EXPECT_EQ(GKI_ready_to_sleep(), 100);
  EXPECT_EQ(GKI_get_tick_count() - ticks_before, 200u);
}

TEST_F(GkiTimerTest, SeveralTimersFireInOrderWithTheirEventBits) {
  start_timer(0, TIMER_1, 30, false);
  start_timer(0, TIMER_2, 10, true);
  start_timer(0, TIMER_3, 20, false);
  start_timer(1, TIMER_0, 15, false);
  // The starts are due at 300, 100, 200 and 150 ms. The last two come after the 100 ms already
  // armed, so they add no arming.
  EXPECT_EQ(arms(), (std::vector<uint64_t>{300'000, 100'000}));  // only a sooner expiry re-arms
  // Each next_arm_us is the gap to the nearest due time of either task: after 100 ms that is task
  // 1's timer at 150, and after 150 ms it is 200, where TIMER_2's second period meets TIMER_3.
  const struct {
    uint64_t at_ms;  // since the start
    uint16_t task0, task1;
    uint64_t next_arm_us;
  } steps[] = {
      {100, TIMER_2_EVT_MASK, 0, 50'000},
      {150, 0, TIMER_0_EVT_MASK, 50'000},
      {200, TIMER_2_EVT_MASK | TIMER_3_EVT_MASK, 0, 100'000},
      {300, TIMER_1_EVT_MASK | TIMER_2_EVT_MASK, 0, 100'000},
      {400, TIMER_2_EVT_MASK, 0, 100'000},
  };
  uint64_t now_ms = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.at_ms);
    // The table holds absolute times, so the clock moves by the difference to the previous step.
    expire_after_ms(s.at_ms - now_ms);
    now_ms = s.at_ms;
    EXPECT_EQ(fired_bits(0), s.task0);
    EXPECT_EQ(fired_bits(1), s.task1);
    EXPECT_EQ(last_arm(), s.next_arm_us);
  }
  EXPECT_TRUE(gki_timers_is_timer_running());
  stop_timer(0, TIMER_2);
  EXPECT_FALSE(gki_timers_is_timer_running());
}

// An early expiry delivers nothing but still counts: 200 ms of 500 are 20 ticks, the rest is armed
// for 300'000 us, and after it the total is 50. A late one counts what really passed, 70 ticks for
// 700 ms.
TEST_F(GkiTimerTest, ExpiryCountsTheTicksThatReallyPassed) {
  const struct {
    const char *name;
    uint64_t after_ms;  // of a 500 ms wait
    const char *log;    // expected line, none for an on-time expiry
    uint32_t ticks_counted;
    uint64_t rest_ms;   // an early expiry arms again for the rest, fired here
  } cases[] = {
      {"on time", 500, nullptr, 50, 0},
      {"late: what passed", 700, "GKI alarm 500 ms -> 700 ms\n", 70, 0},
      {"early: nothing fires, the rest is armed", 200, "GKI alarm 500 ms -> 200 ms\n", 50, 300},
      {"clock not after the start: the whole countdown is armed again", 0, "now_us 1", 50, 500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Messages of the previous case would otherwise satisfy this case's check, or break the
    // on-time case, which expects no alarm message.
    log_.clear();
    // The tick count runs on from case to case, so only the difference is compared.
    const uint32_t ticks_before = GKI_get_tick_count();
    start_timer(0, TIMER_0, 50, false);
    expire_after_ms(c.after_ms);
    if (c.rest_ms != 0) {
      EXPECT_EQ(fired_bits(0), 0);
      EXPECT_EQ(last_arm(), c.rest_ms * 1000);
      EXPECT_EQ(GKI_ready_to_sleep(), static_cast<int32_t>(c.rest_ms / 10));
      expire_after_ms(c.rest_ms);
    }
    EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
    EXPECT_EQ(GKI_get_tick_count() - ticks_before, c.ticks_counted);
    if (c.log != nullptr)
      EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
    else
      EXPECT_FALSE(log_.contains("GKI alarm")) << log_.dump();
  }
  // The log was last cleared at the start of the final case, so this message belongs to the expiry
  // where the clock had not moved.
  EXPECT_TRUE(log_.contains("GKI_LINUX bt_alarm_cb("));
}

TEST_F(GkiTimerTest, TheNextWaitCountsFromTheLastExpiry) {
  start_timer(0, TIMER_0, 10, true);
  expire_after_ms(100);
  // The task starts a sooner timer 40 ms into the next period: a fresh
  // countdown, armed for its own ticks.
  advance_ms(40);
  start_timer(0, TIMER_1, 3, false);
  EXPECT_EQ(last_arm(), 30'000u);
  expire_after_ms(30);
  // TIMER_0's bit is from the expiry at 100 ms, which was not collected until now. The second
  // expiry is at 170 ms, before TIMER_0's next due time of 200, and brings only TIMER_1.
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK | TIMER_1_EVT_MASK);
}

// Due times on the clock the test moves. The test fires each arming when it
// is due, as the POSIX timer would; steps at the same time as an expiry run
// before it, so their expiry is already on its way.
struct TimerStep {
  // kStaleExpiry runs the callback although nothing is due; tnum, ticks and continuous are ignored
  // for it.
  enum Kind { kStart, kStop, kStaleExpiry } kind;
  uint64_t at_ms;
  uint8_t tnum;
  int32_t ticks;
  bool continuous;
};

struct Fired {
  uint64_t at_ms;
  uint16_t bits;
  bool operator==(const Fired &o) const { return at_ms == o.at_ms && bits == o.bits; }
};

std::ostream &operator<<(std::ostream &os, const Fired &f) { return os << f.bits << "@" << f.at_ms; }

struct DueCase {
  const char *name;
  std::vector<TimerStep> steps;
  // Steps and expiries later than this are not run. A continuous timer arms again after each
  // expiry, so the loop needs this end.
  uint64_t until_ms;
  std::vector<Fired> fired;
};

// Runs a small event loop per case: take the earlier of the next step and the armed due time, move
// the clock there, act, and note the bits that arrived. In the last case the start at 305 ms
// counts from the whole tick at 300, so ten ticks end at 400 rather than 405.
TEST_F(GkiTimerTest, EveryTimerFiresAtItsOwnDueTime) {
  using S = TimerStep;
  const DueCase cases[] = {
      {"a timer started 900 ms into a 1 s countdown counts from its own start",
       {{S::kStart, 0, TIMER_0, 100, false}, {S::kStart, 900, TIMER_1, 200, false}},
       3500,
       {{1000, TIMER_0_EVT_MASK}, {2900, TIMER_1_EVT_MASK}}},
      {"a sooner timer started midway leaves a continuous one on its schedule",
       {{S::kStart, 0, TIMER_0, 100, true}, {S::kStart, 900, TIMER_1, 50, false}},
       2050,
       {{1000, TIMER_0_EVT_MASK}, {1400, TIMER_1_EVT_MASK}, {2000, TIMER_0_EVT_MASK}}},
      {"a five-tick timer started at 900 ms fires before the continuous one's 1000 ms",
       {{S::kStart, 0, TIMER_0, 100, true}, {S::kStart, 900, TIMER_1, 5, false}},
       2050,
       {{950, TIMER_1_EVT_MASK}, {1000, TIMER_0_EVT_MASK}, {2000, TIMER_0_EVT_MASK}}},
      {"a timer restarted midway counts from its restart",
       {{S::kStart, 0, TIMER_0, 100, false}, {S::kStart, 500, TIMER_0, 100, false}},
       2000,
       {{1500, TIMER_0_EVT_MASK}}},
      {"a stopped timer never fires and the others keep their times",
       {{S::kStart, 0, TIMER_0, 100, false},
        {S::kStart, 0, TIMER_1, 30, false},
        {S::kStart, 150, TIMER_2, 30, false},
        {S::kStop, 200, TIMER_1, 0, false}},
       1500,
       {{450, TIMER_2_EVT_MASK}, {1000, TIMER_0_EVT_MASK}}},
      {"a timer started when an expiry is already on its way",
       {{S::kStart, 0, TIMER_0, 100, true}, {S::kStart, 1000, TIMER_1, 20, false}},
       2050,
       {{1000, TIMER_0_EVT_MASK}, {1200, TIMER_1_EVT_MASK}, {2000, TIMER_0_EVT_MASK}}},
      {"an expiry of an arming replaced by a sooner one fires nothing early",
       {{S::kStart, 0, TIMER_0, 100, false},
        {S::kStart, 500, TIMER_1, 10, false},
        {S::kStaleExpiry, 550, 0, 0, false}},
       1500,
       {{600, TIMER_1_EVT_MASK}, {1000, TIMER_0_EVT_MASK}}},
      {"a timer started 5 ms into a tick fires within one tick of its due time",
       {{S::kStart, 0, TIMER_0, 100, false}, {S::kStart, 305, TIMER_1, 10, false}},
       1500,
       {{400, TIMER_1_EVT_MASK}, {1000, TIMER_0_EVT_MASK}}},
  };
  for (const DueCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The clock runs on through the cases, so steps and results are measured from here.
    const uint64_t base_us = g_now_us.load();
    {
      std::lock_guard<std::mutex> lock(g_arm_mutex);
      g_armed_due_us = 0;
    }
    auto at_ms = [base_us] { return (g_now_us.load() - base_us) / 1000; };
    std::vector<Fired> fired;
    size_t next_step = 0;
    for (;;) {
      uint64_t due_us;
      {
        // The lock is held just for the copy. Starting a timer or running the callback leads to
        // record_arm, which takes the same mutex, so holding it any longer would deadlock.
        std::lock_guard<std::mutex> lock(g_arm_mutex);
        due_us = g_armed_due_us;
      }
      // With the steps used up, the maximum keeps the first branch from being taken again.
      const uint64_t step_us =
          next_step < c.steps.size() ? base_us + c.steps[next_step].at_ms * 1000 : UINT64_MAX;
      const uint64_t end_us = base_us + c.until_ms * 1000;
      if (step_us <= end_us && (due_us == 0 || step_us <= due_us)) {
        g_now_us = std::max(g_now_us.load(), step_us);
        const TimerStep &s = c.steps[next_step++];
        if (s.kind == S::kStart) start_timer(0, s.tnum, s.ticks, s.continuous);
        if (s.kind == S::kStop) stop_timer(0, s.tnum);
        if (s.kind == S::kStaleExpiry) bt_alarm_cb(nullptr);
      } else if (due_us != 0 && due_us <= end_us) {
        {
          std::lock_guard<std::mutex> lock(g_arm_mutex);
          // Cleared before the callback, because the callback may arm again and record a new due
          // time, which clearing afterwards would wipe out.
          g_armed_due_us = 0;
        }
        g_now_us = std::max(g_now_us.load(), due_us);
        bt_alarm_cb(nullptr);
      } else {
        break;
      }
      // Collected after every step, so the clock still shows the time at which the bits were sent.
      // Steps that deliver nothing leave no record.
      if (const uint16_t bits = fired_bits(0)) fired.push_back({at_ms(), bits});
    }
    EXPECT_EQ(fired, c.fired);
    // Continuous timers would run on into the next case.
    for (uint8_t t = 0; t < GKI_NUM_TIMERS; ++t) stop_timer(0, t);
    g_now_us += 10'000'000;  // whatever is still armed passes before the next case
    bt_alarm_cb(nullptr);
    // Takes and drops leftover bits, which the next case would otherwise report as its own.
    fired_bits(0);
  }
}

// Stopping does not cancel the armed wait, so the wake lock stays held until that wait ends. The
// expiry then finds no timer, releases the lock and arms nothing, which keeps the number of
// armings at one.
TEST_F(GkiTimerTest, StoppingTheOnlyTimerLeavesTheAlarmArmed) {
  qxtest::RecordingOsCallouts callouts;
  start_timer(0, TIMER_0, 10, false);
  stop_timer(0, TIMER_0);
  EXPECT_EQ(arms().size(), 1u);
  EXPECT_TRUE(callouts.wake_lock_held());
  expire_after_ms(100);
  EXPECT_EQ(fired_bits(0), 0);
  EXPECT_EQ(GKI_ready_to_sleep(), 0);
  EXPECT_FALSE(callouts.wake_lock_held());
  EXPECT_EQ(arms().size(), 1u);
  EXPECT_EQ(callouts.journal(), (std::vector<std::string>{"acquire", "release"}));
}

TEST_F(GkiTimerTest, AnUpdateShortOfTheNextExpiryDoesNoWork) {
  start_timer(0, TIMER_0, 50, false);
  // Called directly with the clock standing still: 10 of the 50 ticks are taken off, leaving 40,
  // and no event is sent. The 500 ms wait armed at the start is still in force and delivers the
  // event below.
  GKI_timer_update(10);
  EXPECT_TRUE(log_.contains("GKI_timer_update no work to be done when expected work\n")) << log_.dump();
  EXPECT_EQ(GKI_ready_to_sleep(), 40);
  EXPECT_EQ(fired_bits(0), 0);
  expire_after_ms(500);
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
}

TEST_F(GkiTimerTest, OnlyTheCallingTasksOwnTimersAreStarted) {
  GKI_start_timer(TIMER_0, 10, false);  // the test thread is no task
  EXPECT_TRUE(log_.contains("GKI_start_timer called outside a GKI task\n"));
  // GKI_NUM_TIMERS is one past the last timer number. It must neither start a timer nor arm
  // anything.
  start_timer(0, GKI_NUM_TIMERS, 10, false);
  EXPECT_FALSE(gki_timers_is_timer_running());
  EXPECT_TRUE(arms().empty());
}

TEST_F(GkiTimerTest, DestroyingATaskStopsItsTimers) {
  start_timer(1, TIMER_2, 40, true);
  EXPECT_TRUE(gki_timers_is_timer_running());
  // The timer is continuous, so no expiry would end it; only the task's end can.
  GKI_destroy_task(1);
  EXPECT_FALSE(gki_timers_is_timer_running());
}

// The wake-lock and wake-alarm choice by the length of the next wait.
struct WaitCase {
  const char *name;
  int32_t ticks;
  std::optional<uint64_t> arm_us;         // POSIX timer armed for
  // Exactly one of arm_us and wake_alarm_ms is set per case, since the test reads arm_us whenever
  // this one is empty.
  std::optional<uint64_t> wake_alarm_ms;  // else the wake alarm set for
};

class GkiAlarmThresholdTest : public GkiTimerTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  // Being a member, it is constructed before SetUp and destroyed after TearDown, so it outlives
  // the GKI calls of the test.
  qxtest::RecordingOsCallouts callouts_;
};

// A wait on the POSIX timer takes the wake lock and leaves no wake alarm pending; a wait on the
// wake alarm takes no lock and leaves last_arm empty. Either way the expiry must deliver the event
// and end with the lock free.
TEST_P(GkiAlarmThresholdTest, ShortWaitsHoldTheWakeLockLongOnesGoToTheWakeAlarm) {
  const WaitCase &c = GetParam();
  start_timer(0, TIMER_0, c.ticks, false);
  EXPECT_EQ(last_arm(), c.arm_us);
  EXPECT_EQ(callouts_.wake_lock_held(), c.arm_us.has_value());
  if (c.wake_alarm_ms) {
    ASSERT_TRUE(callouts_.pending().has_value());
    EXPECT_EQ(callouts_.pending()->delay_ms, *c.wake_alarm_ms);
    EXPECT_TRUE(callouts_.pending()->should_wake);
    EXPECT_EQ(callouts_.journal(), std::vector<std::string>{"wake_alarm " + std::to_string(*c.wake_alarm_ms)});
    // The clock has to show the elapsed wait before the alarm's callback runs, or the expiry would
    // look early.
    advance_ms(*c.wake_alarm_ms);
    ASSERT_TRUE(callouts_.fire());
  } else {
    EXPECT_FALSE(callouts_.pending().has_value());
    EXPECT_EQ(callouts_.journal(), std::vector<std::string>{"acquire"});
    expire_after_ms(*c.arm_us / 1000);
  }
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
  EXPECT_FALSE(callouts_.wake_lock_held());
  for (const auto &name : callouts_.lock_names()) EXPECT_EQ(name, "quorvalen_timer");
}

// The boundary belongs to the POSIX timer: 12000 ticks are 120'000 ms and still arm it, while one
// tick more, 120'010 ms, goes to the wake alarm.
INSTANTIATE_TEST_SUITE_P(
    Waits, GkiAlarmThresholdTest,
    ::testing::Values(WaitCase{"OneTick", 1, 10'000, std::nullopt},
                      WaitCase{"Exactly120000ms", 12000, 120'000'000, std::nullopt},
                      WaitCase{"Just120010ms", 12001, std::nullopt, 120'010},
                      WaitCase{"TenMinutes", 60000, std::nullopt, 600'000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GkiTimerTest, WithoutACalloutTableEveryWaitUsesThePosixTimer) {
  // The recorder is created but not installed, so its empty journal at the end shows that nothing
  // reached it. The same 12001 ticks would go to the wake alarm if a table were present.
  qxtest::RecordingOsCallouts callouts(/*install=*/false);
  ASSERT_EQ(bt_os_callouts_get(), nullptr);
  start_timer(0, TIMER_0, 12001, false);
  EXPECT_EQ(last_arm(), 120'010'000u);
  expire_after_ms(120'010);
  EXPECT_EQ(fired_bits(0), TIMER_0_EVT_MASK);
  EXPECT_TRUE(callouts.journal().empty());
}

TEST_F(GkiTimerTest, WaitsMovingAcrossTheThresholdTakeAndDropTheWakeLock) {
  qxtest::RecordingOsCallouts callouts;
  start_timer(0, TIMER_1, 50, false);
  // Due later than the 50 ticks already armed, so this start changes neither the arming nor the
  // wake lock.
  start_timer(0, TIMER_0, 12100, false);
  expire_after_ms(500);
  EXPECT_EQ(fired_bits(0), TIMER_1_EVT_MASK);
  // 12050 ticks left: handed to the wake alarm, the wake lock let go.
  EXPECT_EQ(callouts.journal(), (std::vector<std::string>{"acquire", "wake_alarm 120500", "release"}));
  EXPECT_FALSE(callouts.wake_lock_held());
  const size_t armed = arms().size();
  // A short timer again: back under the wake lock on the POSIX timer.
  advance_ms(1000);
  start_timer(0, TIMER_2, 10, false);
  EXPECT_TRUE(callouts.wake_lock_held());
  EXPECT_EQ(arms().size(), armed + 1);
  EXPECT_EQ(last_arm(), 100'000u);
}

TEST_F(GkiTimerTest, RefusedWakeLockIsLoggedAndNothingIsArmed) {
  qxtest::RecordingOsCallouts callouts;
  // A non-zero result means the lock was refused, and the number shows up in the log message.
  // Without the lock the POSIX timer must stay unarmed.
  callouts.set_acquire_result(3);
  start_timer(0, TIMER_0, 10, false);
  EXPECT_TRUE(log_.contains("GKI_LINUX alarm_service_reschedule("));
  EXPECT_TRUE(log_.contains("alarm_service_reschedule unable to acquire wake lock: 3\n")) << log_.dump();
  EXPECT_TRUE(arms().empty());
  EXPECT_FALSE(callouts.wake_lock_held());
}

TEST_F(GkiTimerTest, RefusedWakeAlarmIsLogged) {
  qxtest::RecordingOsCallouts callouts;
  // 12001 ticks are just long enough to need the wake alarm, which is the call refused here.
  callouts.set_wake_alarm_result(false);
  start_timer(0, TIMER_1, 12001, false);
  EXPECT_TRUE(log_.contains("alarm_service_reschedule unable to set long alarm, releasing wake lock anyway.\n"))
      << log_.dump();
  EXPECT_FALSE(callouts.wake_lock_held());
}

TEST_F(GkiTimerTest, RefusedReleaseWithNoTimerLeftIsLogged) {
  qxtest::RecordingOsCallouts callouts;
  start_timer(0, TIMER_2, 5, false);
  // Set after the start, so only the release at the last expiry meets the refusal. The event must
  // still reach the task.
  callouts.set_release_result(4);
  expire_after_ms(50);
  EXPECT_EQ(fired_bits(0), TIMER_2_EVT_MASK);
  EXPECT_TRUE(log_.contains("alarm_service_reschedule unable to release wake lock with no timers: 4\n")) << log_.dump();
}

// Arming fails: the expiry comes from a retry thread after the real delay.
class GkiArmFailureTest : public GkiTimerTest {
 protected:
  void SetUp() override {
    // The base version comes first because it installs the test's clock and resets g_arm_error to
    // 0; the two lines below have to override that.
    GkiTimerTest::SetUp();
    gki_alarm_set_clock(nullptr);  // the retry waits real time
    g_arm_error = EINVAL;
  }
};

TEST_F(GkiArmFailureTest, DeliveryGoesOnWithoutRecursionOrBlockingTheCaller) {
  constexpr int kPeriodTicks = 5;
  const auto start = std::chrono::steady_clock::now();
  // The caller gets its start back before any expiry: nothing runs on it.
  start_timer(0, TIMER_0, kPeriodTicks, true);
  EXPECT_EQ(g_tasks[0].timer_events.size(), 0u);
  ASSERT_TRUE(g_tasks[0].timer_events.wait_for(4));
  // Each expiry came after a whole period, not early or in a burst.
  const auto entries = g_tasks[0].timer_events.entries();
  // Five ticks are 50 ms, so the events may come no earlier than 50, 100, 150 and 200 ms after the
  // start, less 2 ms.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].value, TIMER_0_EVT_MASK);
    EXPECT_GE(entries[i].at - start, std::chrono::milliseconds(kPeriodTicks * 10 * (i + 1)) - 2ms) << i;
  }
  EXPECT_GE(arms().size(), 4u);  // every expiry tried to arm again
  // Reported once; each delay is what is left of its countdown.
  EXPECT_EQ(log_.count("unable to set timer: Invalid argument (dealy "), 1u) << log_.dump();
  EXPECT_EQ(log_.count("alarm_service_reschedule unable to set short alarm.\n"), 1u);
}

TEST_F(GkiArmFailureTest, FailureIsReportedAgainAfterAnArmingWorked) {
  start_timer(0, TIMER_0, 5, true);
  ASSERT_TRUE(g_tasks[0].timer_events.wait_for(1));
  g_arm_error = 0;
  // The retry delivers once more and the re-arm after it now works.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // The task journals its timer bits before it runs jobs, so when this empty job is done, bits
    // sent before it are in the journal.
    run_on(0, [] {});
    if (g_tasks[0].timer_events.size() >= 2) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(g_tasks[0].timer_events.size(), 2u);
  // The arming that worked was only recorded, so no expiry follows from it. The next event needs a
  // new arming, which fails from here on.
  g_arm_error = EINVAL;
  // A sooner timer arms afresh, fails, and is delivered by the retry.
  const size_t before = g_tasks[0].timer_events.size();
  start_timer(0, TIMER_1, 2, false);
  ASSERT_TRUE(g_tasks[0].timer_events.wait_for(before + 1));
  // Tested as a bit, not for equality, because TIMER_0 may be delivered in the same wake-up.
  EXPECT_TRUE(g_tasks[0].timer_events.values()[before] & TIMER_1_EVT_MASK);
  // One report for each run of failures: the first before g_arm_error was cleared, the second
  // after an arming had worked in between.
  EXPECT_EQ(log_.count("unable to set timer: Invalid argument"), 2u) << log_.dump();
  stop_timer(0, TIMER_0);
}

// Tasks start and stop timers while expiries run on another thread; every
// counter change is under the GKI lock (ThreadSanitizer watches).
TEST_F(GkiTimerTest, TimersChangeSafelyWhileExpiriesRun) {
  std::atomic<bool> done{false};
  std::thread expiries([&] {
    // Each pass moves the clock by one tick and runs an expiry, so expiries overlap with the
    // starts and stops made on the tasks.
    while (!done) {
      advance_ms(10);
      bt_alarm_cb(nullptr);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 200; ++round) {
    const auto tnum = static_cast<uint8_t>(round % GKI_NUM_TIMERS);
    const uint8_t task = static_cast<uint8_t>(round % 2);
    run_on(task, [=] {
      // Timeouts run from 1 to 7 ticks, every third round starts a continuous timer, and every
      // fifth also stops the next timer number, whether or not it is running.
      GKI_start_timer(tnum, 1 + round % 7, round % 3 == 0);
      if (round % 5 == 0) GKI_stop_timer(static_cast<uint8_t>((tnum + 1) % GKI_NUM_TIMERS));
    });
  }
  done = true;
  // Joined before the check and before TearDown, so no expiry can run into GKI_shutdown.
  expiries.join();
  // Which timers are left depends on how the threads interleaved, so the test only requires that
  // the count has not gone negative.
  EXPECT_GE(GKI_ready_to_sleep(), 0);
}

}  // namespace
