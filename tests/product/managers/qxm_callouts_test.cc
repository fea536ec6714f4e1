// ctest: LABELS=tsan
// ctest: WRAP=timer_settime
// The product's OS call-outs on real POSIX timers: each arming of the wake
// alarm calls, once and on a thread of its own after its delay, the callback
// and data it was armed with; a re-arm calls only the newer one; taking the
// wake lock before the expiry withdraws the alarm; should-wake 0 arms
// nothing; the osi alarms' long path reaches its own expiry through the
// table after another caller armed it with its own callback; the GKI alarm
// service's long path arms the table's timer for its whole wait, and the
// callback and data of that arming bring the task timer's expiry.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../gki/gki_timer_harness.h"
#include "bt_os_callouts.h"
#include "gki_alarm_seam.h"
#include "osi_alarm.h"
#include "qxm_am.h"
#include "thread_timers.h"

using namespace std::chrono_literals;

// What the library's POSIX timers were armed with.
struct Arming {
  timer_t timer;
  itimerspec value;
};
std::mutex g_settime_mu;
std::vector<Arming> g_settimes;
// The library's calls reach this wrap; it passes them on to the program's
// own timers under ThreadSanitizer (thread_timers.h), else to the C library's.
extern "C" int __wrap_timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old) {
  if (value != nullptr) {
    std::lock_guard<std::mutex> lock(g_settime_mu);
    g_settimes.push_back({timer, *value});
  }
#ifdef QXTEST_THREAD_TIMERS
  return timer_settime(timer, flags, value, old);
#else
  using settime_fn = int (*)(timer_t, int, const struct itimerspec *, struct itimerspec *);
  static const settime_fn real = reinterpret_cast<settime_fn>(dlsym(RTLD_NEXT, "timer_settime"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(timer, flags, value, old);
#endif
}

namespace {

struct Fired {
  int caller;  // 1 or 2: which callback
  void *data;
  pthread_t thread;
  std::chrono::steady_clock::time_point at;
};

std::mutex g_mu;
std::condition_variable g_changed;
std::vector<Fired> g_fired;

void record(int caller, void *data) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_fired.push_back({caller, data, pthread_self(), std::chrono::steady_clock::now()});
  }
  g_changed.notify_all();
}
// Two callers of their own, as the GKI alarm service and the osi alarms are.
void first_caller(void *data) { record(1, data); }
void second_caller(void *data) { record(2, data); }

std::vector<Fired> wait_fired(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_changed.wait_for(lock, limit, [&] { return g_fired.size() >= count; });
  return g_fired;
}

class WakeAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_fired.clear();
  }
  void TearDown() override { callouts.acquire_wake_lock("test"); }
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(WakeAlarm, EachArmingCallsItsOwnCallbackWithItsOwnData) {
  EXPECT_EQ(callouts.size, sizeof(BtOsCallouts));
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(callouts.set_wake_alarm(30, true, first_caller, &a_));
  auto fired = wait_fired(1, 2s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0].at - armed, 30ms);
  ASSERT_TRUE(callouts.set_wake_alarm(20, true, second_caller, &b_));
  fired = wait_fired(2, 2s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].caller, 1);
  EXPECT_EQ(fired[0].data, &a_);
  EXPECT_EQ(fired[1].caller, 2);
  EXPECT_EQ(fired[1].data, &b_);
  EXPECT_FALSE(pthread_equal(fired[0].thread, pthread_self()));
  EXPECT_FALSE(pthread_equal(fired[1].thread, pthread_self()));
  // And the first again with other data: nothing of an earlier arming stays.
  ASSERT_TRUE(callouts.set_wake_alarm(10, true, first_caller, &c_));
  fired = wait_fired(3, 2s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].caller, 1);
  EXPECT_EQ(fired[2].data, &c_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait_fired(4, 0ms).size(), 3u) << "each arming fires once";
}

TEST_F(WakeAlarm, AReArmCallsOnlyTheNewerCallback) {
  ASSERT_TRUE(callouts.set_wake_alarm(150, true, first_caller, &a_));
  ASSERT_TRUE(callouts.set_wake_alarm(40, true, second_caller, &b_));
  auto fired = wait_fired(1, 2s);
  std::this_thread::sleep_for(300ms);
  fired = wait_fired(2, 0ms);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].caller, 2);
  EXPECT_EQ(fired[0].data, &b_);
  // A re-arm to a later time: the earlier time passes without a call.
  ASSERT_TRUE(callouts.set_wake_alarm(30, true, first_caller, &a_));
  ASSERT_TRUE(callouts.set_wake_alarm(250, true, second_caller, &c_));
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(wait_fired(2, 0ms).size(), 1u);
  fired = wait_fired(2, 2s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].caller, 2);
  EXPECT_EQ(fired[1].data, &c_);
}

TEST_F(WakeAlarm, TheWakeLockWithdrawsAPendingAlarmAndShouldWakeZeroArmsNothing) {
  ASSERT_TRUE(callouts.set_wake_alarm(60, true, first_caller, &a_));
  EXPECT_EQ(callouts.acquire_wake_lock("quorvalen_timer"), 0);
  EXPECT_EQ(callouts.release_wake_lock("quorvalen_timer"), 0);
  ASSERT_TRUE(callouts.set_wake_alarm(10, false, second_caller, &b_));
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(wait_fired(1, 0ms).empty());
  // The next arming makes a new timer and works.
  ASSERT_TRUE(callouts.set_wake_alarm(0, true, second_caller, &b_));
  auto fired = wait_fired(1, 2s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].data, &b_);
}

void osi_alarm_fired(void *data) { record(3, data); }

// A timer the system cannot make is reported as a failed arming (the callers
// then arm their own), and the next arming works again.
TEST_F(WakeAlarm, ATimerThatCannotBeMadeIsAFailedArming) {
  callouts.acquire_wake_lock("test");  // no timer is left made
  qxtest::fail_timer_creates(1);
  EXPECT_FALSE(callouts.set_wake_alarm(10, true, first_caller, &a_));
  ASSERT_TRUE(callouts.set_wake_alarm(10, true, second_caller, &b_));
  const std::vector<Fired> fired = wait_fired(1, 2s);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].caller, 2);
}

TEST_F(WakeAlarm, TheOsiAlarmsLongPathReachesItsOwnExpiryThroughTheTable) {
  const BtOsCallouts *saved = bt_os_callouts_get();
  bt_os_callouts_set(&callouts);
  // Another caller first, with a callback of its own.
  ASSERT_TRUE(callouts.set_wake_alarm(10, true, first_caller, &a_));
  ASSERT_EQ(wait_fired(1, 2s).size(), 1u);
  osi_alarm *alarm = alarm_new();
  ASSERT_NE(alarm, nullptr);
  const auto armed = std::chrono::steady_clock::now();
  alarm_set(alarm, TIMER_INTERVAL_FOR_WAKELOCK_IN_MS, osi_alarm_fired, &c_);
  auto fired = wait_fired(2, 10s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].caller, 3) << "the osi alarm's own expiry, not the first caller's callback";
  EXPECT_EQ(fired[1].data, &c_);
  EXPECT_GE(fired[1].at - armed, std::chrono::milliseconds(TIMER_INTERVAL_FOR_WAKELOCK_IN_MS));
  alarm_free(alarm);
  bt_os_callouts_set(saved);
}

// The GKI alarm service on a clock of the test's own, its own POSIX timer's
// arming recorded instead of done; the table GKI is given forwards every call
// to the product's table and notes the wake alarms asked for.
std::atomic<uint64_t> g_gki_now_us{0};
uint64_t gki_now_us() { return g_gki_now_us.load(); }
std::atomic<int> g_gki_own_arms{0};
int gki_own_arm(uint64_t) {
  ++g_gki_own_arms;
  return 0;
}
struct WakeAlarmAsked {
  uint64_t delay_ms;
  bool should_wake;
  bt_os_alarm_cb callback;
  void *data;
};
std::mutex g_asked_mu;
std::vector<WakeAlarmAsked> g_asked;
bool forward_set_wake_alarm(uint64_t delay_ms, bool should_wake, bt_os_alarm_cb callback, void *data) {
  {
    std::lock_guard<std::mutex> lock(g_asked_mu);
    g_asked.push_back({delay_ms, should_wake, callback, data});
  }
  return callouts.set_wake_alarm(delay_ms, should_wake, callback, data);
}
int forward_acquire(const char *name) { return callouts.acquire_wake_lock(name); }
int forward_release(const char *name) { return callouts.release_wake_lock(name); }
const BtOsCallouts kForwarding = {sizeof(BtOsCallouts), forward_set_wake_alarm, forward_acquire, forward_release};

TEST_F(WakeAlarm, TheGkiAlarmsLongPathArmsTheTablesTimerForItsWholeWaitAndReachesItsOwnExpiry) {
  const BtOsCallouts *saved = bt_os_callouts_get();
  g_gki_now_us = 1'000'000'000;
  g_gki_own_arms = 0;
  gki_alarm_set_clock(gki_now_us);
  gki_alarm_set_arm_hook(gki_own_arm);
  ASSERT_EQ(GKI_init(), 0);
  gkitest::start_task(0);
  bt_os_callouts_set(&kForwarding);
  // Another caller first, with a callback of its own.
  ASSERT_TRUE(callouts.set_wake_alarm(10, true, first_caller, &a_));
  ASSERT_EQ(wait_fired(1, 2s).size(), 1u);
  {
    std::lock_guard<std::mutex> lock(g_settime_mu);
    g_settimes.clear();
  }

  // 12001 ticks: 120010 ms, past the 120 s the wake lock covers.
  gkitest::run_on(0, [] { GKI_start_timer(TIMER_0, 12001, false); });
  std::vector<WakeAlarmAsked> asked;
  {
    std::lock_guard<std::mutex> lock(g_asked_mu);
    asked = g_asked;
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].delay_ms, 120010u);
  EXPECT_TRUE(asked[0].should_wake);
  EXPECT_EQ(g_gki_own_arms.load(), 0) << "the long wait is the wake alarm's alone";
  {
    std::lock_guard<std::mutex> lock(g_settime_mu);
    ASSERT_EQ(g_settimes.size(), 1u) << "the table's timer armed once";
    EXPECT_EQ(g_settimes[0].value.it_value.tv_sec, 120);
    EXPECT_EQ(g_settimes[0].value.it_value.tv_nsec, 10'000'000);
    EXPECT_EQ(g_settimes[0].value.it_interval.tv_sec, 0);
    EXPECT_EQ(g_settimes[0].value.it_interval.tv_nsec, 0);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait_fired(2, 0ms).size(), 1u) << "nothing before the wait's end";
  EXPECT_EQ(gkitest::fired_bits(0), 0);

  // The wait passes on GKI's clock; the same arming, with the callback and
  // data GKI gave the table, made due at once on the real one.
  g_gki_now_us += 120'010'000;
  ASSERT_TRUE(callouts.set_wake_alarm(1, true, asked[0].callback, asked[0].data));
  uint16_t bits = 0;
  for (int i = 0; i < 500 && bits == 0; ++i) {
    bits = gkitest::fired_bits(0);
    if (bits == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bits, TIMER_0_EVT_MASK);
  EXPECT_EQ(wait_fired(2, 0ms).size(), 1u) << "the other caller's callback is not called again";

  GKI_shutdown();
  gki_alarm_set_arm_hook(nullptr);
  gki_alarm_set_clock(nullptr);
  bt_os_callouts_set(saved);
}

}  // namespace
