// ctest: LABELS=tsan
// Alarms handed to the wake alarm, fired on demand through the recording
// call-outs on a clock of the test's own; no POSIX timer fires here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alarm_test_helpers.h"
#include "emulation.h"
#include "log_capture.h"
#include "os_callouts_recorder.h"

namespace {

using namespace alarmtest;

constexpr period_ms_t kLong = 5000;

std::atomic<period_ms_t> g_now_ms{1000};
period_ms_t test_clock() { return g_now_ms.load(); }

class AlarmWakeTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm_set_clock(test_clock); }
  void TearDown() override { alarm_set_clock(nullptr); }
  static void advance(period_ms_t ms) { g_now_ms += ms; }

  qxtest::LogCapture log_;
  qxtest::RecordingOsCallouts callouts_;
  Journal fired_;
};

TEST_F(AlarmWakeTest, WakeAlarmExpiryRunsTheCallbackAndReleasesTheLock) {
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 7};
  alarm_set(alarm.get(), kLong, record, &tag);
  ASSERT_TRUE(callouts_.pending().has_value());
  EXPECT_EQ(callouts_.pending()->delay_ms, kLong);
  EXPECT_TRUE(callouts_.pending()->should_wake);
  EXPECT_EQ(callouts_.pending()->data, alarm.get());
  callouts_.clear();
  advance(kLong);
  ASSERT_TRUE(callouts_.fire());
  EXPECT_EQ(fired_.values(), std::vector<int>{7});
  EXPECT_EQ(fired_.entries()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(callouts_.journal(), std::vector<std::string>{"release"});
}

TEST_F(AlarmWakeTest, ExpiryOfTheFirstRearmsForTheNext) {
  Alarm a = make_alarm(), b = make_alarm();
  Tag tag_a{&fired_, 1}, tag_b{&fired_, 2};
  alarm_set(b.get(), 2 * kLong, record, &tag_b);
  alarm_set(a.get(), kLong, record, &tag_a);  // now first: the wake alarm moves to it
  ASSERT_TRUE(callouts_.pending().has_value());
  EXPECT_EQ(callouts_.pending()->data, a.get());
  advance(kLong);
  ASSERT_TRUE(callouts_.fire());
  ASSERT_TRUE(callouts_.pending().has_value());
  EXPECT_EQ(callouts_.pending()->data, b.get());
  EXPECT_EQ(callouts_.pending()->delay_ms, kLong);  // what is left of b's wait
  advance(kLong);
  ASSERT_TRUE(callouts_.fire());
  EXPECT_EQ(fired_.values(), (std::vector<int>{1, 2}));
}

TEST_F(AlarmWakeTest, StaleWakeAlarmOfACancelledOrFreedAlarmDoesNothing) {
  for (bool free_it : {false, true}) {
    SCOPED_TRACE(free_it ? "freed" : "cancelled");
    osi_alarm *alarm = alarm_new();
    ASSERT_NE(alarm, nullptr);
    Tag tag{&fired_, 1};
    alarm_set(alarm, kLong, record, &tag);
    auto pending = callouts_.pending();
    ASSERT_TRUE(pending.has_value());
    if (free_it) {
      alarm_free(alarm);
      alarm = nullptr;
    } else {
      alarm_cancel(alarm);
    }
    pending->callback(pending->data);  // the wake alarm fires after all
    EXPECT_EQ(fired_.size(), 0u);
    alarm_free(alarm);
  }
}

TEST_F(AlarmWakeTest, AnAlarmSetAgainForLaterFiresOnlyAtItsNewDeadline) {
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 3};
  alarm_set(alarm.get(), kLong, record, &tag);
  auto old_expiry = callouts_.pending();
  ASSERT_TRUE(old_expiry.has_value());
  alarm_set(alarm.get(), 3 * kLong, record, &tag);
  // The old wake alarm comes at the old deadline after all: not due yet, and
  // a wake alarm is set again for what is left.
  advance(kLong);
  callouts_.clear();
  old_expiry->callback(old_expiry->data);
  EXPECT_EQ(fired_.size(), 0u);
  ASSERT_TRUE(callouts_.pending().has_value());
  EXPECT_EQ(callouts_.pending()->delay_ms, 2 * kLong);
  advance(2 * kLong);
  ASSERT_TRUE(callouts_.fire());
  EXPECT_EQ(fired_.values(), std::vector<int>{3});
}

TEST_F(AlarmWakeTest, RefusedWakeAlarmIsLoggedAndTakesNoWakeLock) {
  Alarm alarm = make_alarm();
  Tag tag{&fired_, 1};
  callouts_.set_wake_alarm_result(false);
  alarm_set(alarm.get(), kLong, record, &tag);
  EXPECT_TRUE(log_.contains("bt_osi_alarm alarm_reschedule("));
  EXPECT_TRUE(log_.contains("unable to set wake alarm for 5000ms.\n"));
  EXPECT_FALSE(callouts_.wake_lock_held());
}

// Expiries on another thread while this one sets, cancels and frees alarms.
// None is due on the standing clock: each looks its alarm up, finds it not
// due and sets the wake alarm again, racing with the changes.
TEST_F(AlarmWakeTest, ExpiriesRacingWithSetCancelAndFree) {
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread firer([&] {
    while (!done) {
      if (!callouts_.fire()) std::this_thread::yield();
    }
  });
  Tag tag{&fired_, 1};
  for (int i = 0; i < kRounds; ++i) {
    Alarm a = make_alarm(), b = make_alarm();
    alarm_set(a.get(), kLong, record, &tag);
    alarm_set(b.get(), kLong + 1, record, &tag);
    if (i % 2 == 0) alarm_cancel(a.get());
    alarm_set(b.get(), kLong, record, &tag);
  }
  done = true;
  firer.join();
  EXPECT_LE(fired_.size(), static_cast<size_t>(2 * kRounds));
}

TEST(AlarmDeathTest, MissingArgumentsAreFatal) {
  qxtest::threadsafe_death_tests();
  int not_an_alarm = 0;
  // In a fresh process nothing has made the alarm list yet.
  EXPECT_DEATH(alarm_cancel(reinterpret_cast<osi_alarm *>(&not_an_alarm)), "alarms != NULL");
  EXPECT_DEATH(alarm_set(nullptr, 10, record, nullptr), "alarm != NULL");
  EXPECT_DEATH(
      {
        osi_alarm *alarm = alarm_new();
        alarm_set(alarm, 10, nullptr, nullptr);
      },
      "cb != NULL");
}

}  // namespace
