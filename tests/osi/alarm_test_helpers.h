// What the alarm tests share: alarms freed at scope end, and a callback that
// records its tag's id in a journal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "event_journal.h"
#include "osi_alarm.h"

namespace alarmtest {

using Journal = qxtest::EventJournal<int>;

struct Tag {
  Journal *journal;
  int id;
};

inline void record(void *data) {
  auto *tag = static_cast<Tag *>(data);
  tag->journal->add(tag->id);
}

struct AlarmDeleter {
  void operator()(osi_alarm *alarm) const { alarm_free(alarm); }
};
using Alarm = std::unique_ptr<osi_alarm, AlarmDeleter>;

inline Alarm make_alarm() {
  Alarm alarm(alarm_new());
  EXPECT_NE(alarm, nullptr);
  return alarm;
}

// Deadlines are whole milliseconds of the monotonic clock, so an alarm may
// fire up to 1 ms before its interval has fully passed.
inline std::chrono::milliseconds not_before(long long interval_ms) {
  return std::chrono::milliseconds(interval_ms - 1);
}

}  // namespace alarmtest
