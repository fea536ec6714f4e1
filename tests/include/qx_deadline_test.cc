/*
 * Checks the arithmetic on timespec values: adding milliseconds, converting units, comparing, and
 * working out the time left. Fixed inputs are used wherever possible, so the results do not depend
 * on when the tests run. The two larger tests walk tables of named rows and put the name in the
 * trace, so that a failure tells which row broke. Rows at the ends of time_t expect saturation
 * where plain arithmetic would overflow. The last test reads the real monotonic clock and
 * therefore checks bounds, not exact values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "qx_deadline.h"

namespace {

constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
constexpr time_t kTimeMin = std::numeric_limits<time_t>::min();

timespec ts(time_t sec, long nsec) {
  timespec t{};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

void expect_ts(const timespec &got, time_t sec, long nsec) {
  EXPECT_EQ(got.tv_sec, sec);
  EXPECT_EQ(got.tv_nsec, nsec);
}

struct AddCase {
  std::string name;
  timespec from;
  int64_t ms;
  time_t sec;
  long nsec;
};

TEST(QxDeadlineTest, AddMsCarriesAndSaturates) {
  // UINT32_MAX ms is 4294967 s and 295 ms; with 999999999 ns already there the nanoseconds reach
  // 1294999999, so one more second carries and 294999999 remain. Saturation gives the largest or
  // smallest timespec, which is why the nanoseconds become 999999999 at one end and 0 at the
  // other.
  const std::vector<AddCase> cases = {
      {"Zero", ts(10, 5), 0, 10, 5},
      {"WithinTheSecond", ts(10, 100), 250, 10, 250000100},
      {"NanosecondsCarryIntoSeconds", ts(10, 999999999), 1, 11, 999999},
      {"ExactlyOneSecondOfCarry", ts(10, 500000000), 500, 11, 0},
      {"WholeSecondsGoFirst", ts(10, 900000000), 2999, 13, 899000000},
      {"LargestU32Milliseconds", ts(100, 999999999), UINT32_MAX, 100 + 4294968, 294999999},
      // A product ms * 10^6 in a 32-bit long would have wrapped here.
      {"BeyondThirtyTwoBitNanoseconds", ts(0, 0), 2148, 2, 148000000},
      {"NegativeBorrowsFromSeconds", ts(10, 100), -1, 9, 999000100},
      {"NegativeWholeSeconds", ts(10, 0), -3000, 7, 0},
      {"SaturatesAtTheEndOfTime", ts(kTimeMax - 1, 0), INT64_MAX, kTimeMax, 999999999},
      {"SaturatesAtTheStartOfTime", ts(kTimeMin + 1, 0), INT64_MIN, kTimeMin, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_ts(qx_timespec_add_ms(c.from, c.ms), c.sec, c.nsec);
  }
}

TEST(QxDeadlineTest, DurationsAndConversions) {
  expect_ts(qx_timespec_from_ms(0), 0, 0);
  expect_ts(qx_timespec_from_ms(1999), 1, 999000000);
  expect_ts(qx_timespec_from_ms(UINT32_MAX), 4294967, 295000000);
  // UINT64_MAX ms is 18446744073709551 s and 615 ms, which fits a 64-bit time_t but saturates a
  // 32-bit one.
  if constexpr (sizeof(time_t) >= 8)
    expect_ts(qx_timespec_from_ms(UINT64_MAX), static_cast<time_t>(18446744073709551LL), 615000000);
  else
    expect_ts(qx_timespec_from_ms(UINT64_MAX), kTimeMax, 999999999);
  // INT64_MAX seconds just fits a 64-bit time_t, so the 5 ns survive; in a narrower one the whole
  // value saturates, nanoseconds included.
  expect_ts(qx_timespec_make(INT64_MAX, 5), kTimeMax, sizeof(time_t) >= 8 ? 5 : 999999999);
  expect_ts(qx_timespec_from_us(1), 0, 1000);
  expect_ts(qx_timespec_from_us(2500000), 2, 500000000);
  // Conversion rounds down: 295999999 ns counts as 295 ms.
  EXPECT_EQ(qx_timespec_to_ms(ts(4294967, 295999999)), 4294967295);
  EXPECT_EQ(qx_timespec_to_us(ts(4294, 967295999)), 4294967295u);
  // Seconds beyond 32 bits of milliseconds or microseconds keep their value.
  EXPECT_EQ(qx_timespec_to_ms(ts(3000000, 1000000)), 3000000001);
  EXPECT_EQ(qx_timespec_to_us(ts(5000, 1)), 5000000000u);
}

struct RemainingCase {
  std::string name;
  timespec deadline;
  timespec now;
  int32_t ms;
};

TEST(QxDeadlineTest, RemainingClampsAndRoundsUp) {
  // A started millisecond counts as a whole one, so 0 means the deadline is reached and a wait of
  // the returned length does not end early. INT32_MAX ms is 2147483 s and 647 ms, hence the rows
  // at 646, 647 and 648 ms around the clamp.
  const std::vector<RemainingCase> cases = {
      {"Reached", ts(10, 5), ts(10, 5), 0},
      {"PastByANanosecond", ts(10, 5), ts(10, 6), 0},
      {"PastBySeconds", ts(10, 0), ts(20, 0), 0},
      {"ANanosecondLeftIsAWholeMillisecond", ts(10, 6), ts(10, 5), 1},
      {"ExactMilliseconds", ts(12, 0), ts(10, 500000000), 1500},
      {"BorrowAcrossTheSecond", ts(11, 100), ts(10, 999999999), 1},
      {"ClampedAtInt32", ts(kTimeMax, 0), ts(0, 0), INT32_MAX},
      {"SpanBeyondSixtyFourBitsOfSeconds", ts(kTimeMax, 0), ts(kTimeMin, 0), INT32_MAX},
      {"AtTheClamp", ts(2147483, 647000000), ts(0, 0), INT32_MAX},
      {"JustAboveTheClamp", ts(2147483, 648000000), ts(0, 0), INT32_MAX},
      {"LastBeforeTheClamp", ts(2147483, 646000000), ts(0, 0), INT32_MAX - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qx_timespec_remaining_ms(c.deadline, c.now), c.ms);
  }
}

TEST(QxDeadlineTest, CompareOrdersBySecondsThenNanoseconds) {
  EXPECT_EQ(qx_timespec_compare(ts(1, 999999999), ts(2, 0)), -1);
  EXPECT_EQ(qx_timespec_compare(ts(2, 0), ts(1, 999999999)), 1);
  EXPECT_EQ(qx_timespec_compare(ts(2, 1), ts(2, 1)), 0);
  EXPECT_EQ(qx_timespec_compare(ts(2, 1), ts(2, 2)), -1);
}

TEST(QxDeadlineTest, DeadlinesOnTheMonotonicClock) {
  // A negative delay puts the deadline before the present, so no sleep is needed.
  const timespec past = qx_deadline_after(CLOCK_MONOTONIC, -1);
  EXPECT_TRUE(qx_deadline_passed(CLOCK_MONOTONIC, past));
  EXPECT_EQ(qx_deadline_remaining_ms(CLOCK_MONOTONIC, past), 0);

  const timespec far = qx_deadline_after(CLOCK_MONOTONIC, 60000);
  EXPECT_FALSE(qx_deadline_passed(CLOCK_MONOTONIC, far));
  const int32_t left = qx_deadline_remaining_ms(CLOCK_MONOTONIC, far);
  EXPECT_GT(left, 0);
  // The limit is inclusive because rounding up can still give 60000 just after the start.
  EXPECT_LE(left, 60000);

  EXPECT_LE(qx_clock_ms(CLOCK_MONOTONIC) * 1000, static_cast<int64_t>(qx_clock_us(CLOCK_MONOTONIC)));
}

}  // namespace
