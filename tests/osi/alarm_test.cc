// ctest: LABELS=tsan
// Alarms whose timer really fires. Under ThreadSanitizer the program's POSIX
// timers notify through a thread of the test's own (thread_timers.h).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alarm_test_helpers.h"
#include "log_capture.h"
#include "os_callouts_recorder.h"
#include "thread_timers.h"

namespace {

using namespace std::chrono_literals;
using namespace alarmtest;
using Clock = std::chrono::steady_clock;

class AlarmTest : public ::testing::Test {
 protected:
  qxtest::LogCapture log_;
  Journal fired_;
};

TEST_F(AlarmTest, FiresInDeadlineOrderNotBeforeEachDeadline) {
  // Spaced widely enough that setting them one after another on a loaded
  // machine (or under qemu) cannot reorder their deadlines.
  const int intervals[] = {1200, 400, 800, 100, 600};
  std::vector<Alarm> alarms;
  std::vector<Tag> tags;
  tags.reserve(std::size(intervals));
  const auto start = Clock::now();
  for (int interval : intervals) {
    tags.push_back({&fired_, interval});
    alarms.push_back(make_alarm());
    alarm_set(alarms.back().get(), interval, record, &tags.back());
  }
  ASSERT_TRUE(fired_.wait_for(std::size(intervals)));
  EXPECT_EQ(fired_.values(), (std::vector<int>{100, 400, 600, 800, 1200}));
  for (const auto &e : fired_.entries()) EXPECT_GE(e.at - start, not_before(e.value)) << e.value;
}

TEST_F(AlarmTest, AnEarlierAlarmIsArmedAheadOfOneDueLater) {
  Alarm late = make_alarm(), early = make_alarm();
  Tag late_tag{&fired_, 1000}, early_tag{&fired_, 100};
  alarm_set(late.get(), 1000, record, &late_tag);
  const auto start = Clock::now();
  alarm_set(early.get(), 100, record, &early_tag);
  ASSERT_TRUE(fired_.wait_for(2));
  EXPECT_EQ(fired_.values(), (std::vector<int>{100, 1000}));
  EXPECT_GE(fired_.entries()[0].at - start, not_before(100));
}

TEST_F(AlarmTest, SettingASetAlarmMovesItToItsNewDeadline) {
  const struct {
    const char *name;
    period_ms_t first, second;
  } cases[] = {{"later", 30, 300}, {"earlier", 5000, 20}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Journal fired;
    Tag tag{&fired, 1};
    Alarm alarm = make_alarm();
    alarm_set(alarm.get(), c.first, record, &tag);
    const auto start = Clock::now();
    alarm_set(alarm.get(), c.second, record, &tag);
    ASSERT_TRUE(fired.wait_for(1));
    EXPECT_GE(fired.entries()[0].at - start, not_before(static_cast<long long>(c.second)));
    // Once only: the old deadline no longer counts (the later case is past it).
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<period_ms_t>(c.first, 400)));
    EXPECT_EQ(fired.size(), 1u);
  }
}

TEST_F(AlarmTest, CancelledAlarmNeverFires) {
  Alarm cancelled = make_alarm(), kept = make_alarm();
  Tag cancelled_tag{&fired_, 1}, kept_tag{&fired_, 2};
  alarm_set(cancelled.get(), 30, record, &cancelled_tag);
  alarm_set(kept.get(), 100, record, &kept_tag);
  alarm_cancel(cancelled.get());
  ASSERT_TRUE(fired_.wait_for(1));
  EXPECT_EQ(fired_.values(), std::vector<int>{2});  // the cancelled one was due first
}

// A callback that may cancel its own alarm, then holds its thread in a gate.
struct Blocking {
  qxtest::Gate gate;
  osi_alarm *alarm = nullptr;
  bool cancel_self = false;
  std::atomic<bool> cancel_returned{false};

  static void run(void *data) {
    auto *self = static_cast<Blocking *>(data);
    if (self->cancel_self) {
      alarm_cancel(self->alarm);
      self->cancel_returned = true;
    }
    self->gate.pass();
  }
};

TEST_F(AlarmTest, CancelFromAnotherThreadWaitsForTheRunningCallback) {
  Alarm alarm = make_alarm();
  Blocking blocking;
  alarm_set(alarm.get(), 10, Blocking::run, &blocking);
  ASSERT_TRUE(blocking.gate.wait_entered());
  std::atomic<bool> released{false};
  std::atomic<bool> released_when_cancel_returned{false};
  std::thread canceller([&] {
    alarm_cancel(alarm.get());
    released_when_cancel_returned = released.load();
  });
  std::this_thread::sleep_for(50ms);  // gives the cancel its chance to return early
  released = true;
  blocking.gate.open();
  canceller.join();
  EXPECT_TRUE(released_when_cancel_returned);
}

TEST_F(AlarmTest, CancelFromInsideItsOwnCallbackReturnsAtOnce) {
  Alarm alarm = make_alarm();
  Blocking blocking;
  blocking.alarm = alarm.get();
  blocking.cancel_self = true;
  blocking.gate.open();  // nothing to hold here
  alarm_set(alarm.get(), 10, Blocking::run, &blocking);
  ASSERT_TRUE(blocking.gate.wait_entered());
  EXPECT_TRUE(blocking.cancel_returned);
}

struct Rearming {
  Journal fired;
  osi_alarm *alarm = nullptr;
  int remaining = 3;
  static void run(void *data) {
    auto *self = static_cast<Rearming *>(data);
    self->fired.add(self->remaining);
    if (--self->remaining > 0) alarm_set(self->alarm, 10, run, self);
  }
};

TEST_F(AlarmTest, CallbackMaySetItsOwnAlarmAgain) {
  Alarm alarm = make_alarm();
  Rearming rearming;
  rearming.alarm = alarm.get();
  alarm_set(alarm.get(), 10, Rearming::run, &rearming);
  ASSERT_TRUE(rearming.fired.wait_for(3));
  EXPECT_EQ(rearming.fired.values(), (std::vector<int>{3, 2, 1}));
}

// A callback that sets its own alarm again at once, works for a while and
// then sets or cancels it: the next expiry may come due on another thread
// while it still runs. It must wait for this callback, never run beside it,
// and the callback's own calls must never wait for that expiry.
struct BusyRearming {
  Journal fired;
  osi_alarm *alarm = nullptr;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  int remaining = 5;
  static void run(void *data) {
    auto *self = static_cast<BusyRearming *>(data);
    const int now = ++self->running;
    int most = self->most_running.load();
    while (now > most && !self->most_running.compare_exchange_weak(most, now)) {
    }
    alarm_set(self->alarm, 1, run, self);
    std::this_thread::sleep_for(5ms);
    const int left = --self->remaining;
    if (left > 0)
      alarm_set(self->alarm, 1, run, self);
    else
      alarm_cancel(self->alarm);
    --self->running;
    self->fired.add(left);
  }
};

TEST_F(AlarmTest, AnAlarmDueAgainWhileItsCallbackRunsWaitsForIt) {
  Alarm alarm = make_alarm();
  BusyRearming busy;
  busy.alarm = alarm.get();
  alarm_set(alarm.get(), 1, BusyRearming::run, &busy);
  ASSERT_TRUE(busy.fired.wait_for(5)) << "an expiry and the callback's own alarm call wait for each other";
  EXPECT_EQ(busy.fired.values(), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(busy.most_running.load(), 1);
}

struct FreeingSelf {
  Journal fired;
  osi_alarm *alarm = nullptr;
  static void run(void *data) {
    auto *self = static_cast<FreeingSelf *>(data);
    alarm_free(self->alarm);
    self->fired.add(1);
  }
};

TEST_F(AlarmTest, ACallbackMayFreeItsOwnAlarm) {
  FreeingSelf freeing;
  freeing.alarm = alarm_new();
  ASSERT_NE(freeing.alarm, nullptr);
  alarm_set(freeing.alarm, 5, FreeingSelf::run, &freeing);
  ASSERT_TRUE(freeing.fired.wait_for(1));
  // Another alarm still fires: the freed one left nothing locked behind
  // (ASan watches the expiry's last look at it).
  Alarm other = make_alarm();
  Tag tag{&fired_, 7};
  alarm_set(other.get(), 5, record, &tag);
  ASSERT_TRUE(fired_.wait_for(1));
}

// Holds the first expiry thread that reaches the hook, and remembers its
// kernel thread id.
qxtest::Gate g_expiry_gate;
std::atomic<pid_t> g_expiry_tid{0};

void hold_first_expiry() {
  pid_t none = 0;
  if (!g_expiry_tid.compare_exchange_strong(none, static_cast<pid_t>(syscall(SYS_gettid)))) return;
  g_expiry_gate.pass();
}

#ifndef QXTEST_THREAD_TIMERS
bool thread_alive(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}
#endif

TEST_F(AlarmTest, FreeDuringAnInFlightExpiryLeavesTheFreedAlarmAlone) {
  alarm_set_expiry_hook(hold_first_expiry);
  osi_alarm *alarm = alarm_new();
  ASSERT_NE(alarm, nullptr);
  Tag tag{&fired_, 1};
  alarm_set(alarm, 10, record, &tag);
  ASSERT_TRUE(g_expiry_gate.wait_entered());
  alarm_free(alarm);  // its expiry is on its way, held before the list
  g_expiry_gate.open();
  // The expiry ends without touching the freed alarm (ASan watches).
#ifdef QXTEST_THREAD_TIMERS
  // One dispatcher thread runs every expiry in turn: a later alarm firing
  // shows that the held expiry has returned.
  Alarm later = make_alarm();
  Tag later_tag{&fired_, 2};
  alarm_set(later.get(), 1, record, &later_tag);
  ASSERT_TRUE(fired_.wait_for(1));
  alarm_set_expiry_hook(nullptr);
  EXPECT_EQ(fired_.values(), (std::vector<int>{2}));
#else
  const auto until = Clock::now() + 10s;
  while (thread_alive(g_expiry_tid) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(thread_alive(g_expiry_tid));
  alarm_set_expiry_hook(nullptr);
  EXPECT_EQ(fired_.size(), 0u);
#endif
}

TEST_F(AlarmTest, WithoutACalloutTableLongWaitsUseThePosixTimer) {
  ASSERT_EQ(bt_os_callouts_get(), nullptr);
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 1};
  const auto start = Clock::now();
  alarm_set(alarm.get(), TIMER_INTERVAL_FOR_WAKELOCK_IN_MS, record, &tag);
  ASSERT_TRUE(fired_.wait_for(1, 20s));
  EXPECT_GE(fired_.entries()[0].at - start, not_before(TIMER_INTERVAL_FOR_WAKELOCK_IN_MS));
}

class AlarmCalloutsTest : public AlarmTest {
 protected:
  qxtest::RecordingOsCallouts callouts_;
};

TEST_F(AlarmCalloutsTest, ShortWaitsHoldTheWakeLockLongOnesGoToTheWakeAlarm) {
  const struct {
    const char *name;
    period_ms_t interval;
    std::vector<std::string> journal;  // after set and cancel
  } cases[] = {
      {"2999 ms: POSIX timer under the wake lock", 2999, {"acquire", "release"}},
      {"3000 ms: wake alarm", 3000, {"wake_alarm 3000", "release", "release"}},
      {"5000 ms: wake alarm", 5000, {"wake_alarm 5000", "release", "release"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    callouts_.clear();
    Alarm alarm = make_alarm();
    Tag tag{&fired_, 1};
    alarm_set(alarm.get(), c.interval, record, &tag);
    EXPECT_EQ(callouts_.wake_lock_held(), c.interval < TIMER_INTERVAL_FOR_WAKELOCK_IN_MS);
    alarm_cancel(alarm.get());
    EXPECT_FALSE(callouts_.wake_lock_held());
    EXPECT_EQ(callouts_.journal(), c.journal);
    for (const auto &name : callouts_.lock_names()) EXPECT_EQ(name, "quorvalen_timer");
  }
  EXPECT_EQ(fired_.size(), 0u);
}

TEST_F(AlarmCalloutsTest, ShortAlarmFiringLastReleasesTheWakeLock) {
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 1};
  alarm_set(alarm.get(), 20, record, &tag);
  EXPECT_TRUE(callouts_.wake_lock_held());
  ASSERT_TRUE(fired_.wait_for(1));
  EXPECT_FALSE(callouts_.wake_lock_held());  // released before the callback ran
  EXPECT_EQ(callouts_.journal(), (std::vector<std::string>{"acquire", "release"}));
}

TEST_F(AlarmCalloutsTest, FailedWakeLockArmsNothingUntilItSucceeds) {
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 1};
  callouts_.set_acquire_result(5);
  alarm_set(alarm.get(), 20, record, &tag);
  EXPECT_TRUE(log_.contains("bt_osi_alarm alarm_reschedule("));
  EXPECT_TRUE(log_.contains("unable to acquire wake lock: 5\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired_.size(), 0u);
  callouts_.set_acquire_result(0);
  alarm_set(alarm.get(), 20, record, &tag);
  EXPECT_TRUE(fired_.wait_for(1));
}

}  // namespace
