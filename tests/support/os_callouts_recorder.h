// A recording BtOsCallouts table for tests: it stores itself as the stack's
// call-out table, records every wake-alarm and wake-lock call, answers with
// the results a test chooses, and fires the pending wake alarm on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bt_os_callouts.h"

namespace qxtest {

struct WakeAlarmCall {
  uint64_t delay_ms;
  bool should_wake;
  bt_os_alarm_cb callback;
  void *data;
};

class RecordingOsCallouts {
 public:
  // Stores the table (`install` false leaves the stack's table as it is);
  // the previous table comes back on destruction. One recorder at a time.
  explicit RecordingOsCallouts(bool install = true);
  ~RecordingOsCallouts();
  RecordingOsCallouts(const RecordingOsCallouts &) = delete;
  RecordingOsCallouts &operator=(const RecordingOsCallouts &) = delete;

  const BtOsCallouts *table() const;

  // Results of the next calls (default: true, 0, 0).
  void set_wake_alarm_result(bool result);
  void set_acquire_result(int result);
  void set_release_result(int result);

  std::vector<WakeAlarmCall> wake_alarms() const;
  size_t acquires() const;
  size_t releases() const;
  // Held from a successful acquire to the next release call.
  bool wake_lock_held() const;
  // Every lock name passed to acquire or release.
  std::vector<std::string> lock_names() const;
  // Calls in order: "acquire", "release", "wake_alarm <ms>".
  std::vector<std::string> journal() const;
  void clear();

  // The pending wake alarm: set by set_wake_alarm with should-wake, dropped
  // when it fires and, as the product's call-outs do, by acquire_wake_lock.
  std::optional<WakeAlarmCall> pending() const;
  // Runs the pending wake alarm's callback on the calling thread; false when
  // none is pending.
  bool fire();
  // Waits until `count` wake alarms have been set in all.
  bool wait_for_wake_alarms(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  static bool on_set_wake_alarm(uint64_t delay_ms, bool should_wake, bt_os_alarm_cb cb, void *data);
  static int on_acquire(const char *name);
  static int on_release(const char *name);

  BtOsCallouts table_;
  const BtOsCallouts *previous_;
  bool installed_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool wake_alarm_result_ = true;
  int acquire_result_ = 0;
  int release_result_ = 0;
  std::vector<WakeAlarmCall> wake_alarms_;
  std::optional<WakeAlarmCall> pending_;
  size_t acquires_ = 0;
  size_t releases_ = 0;
  bool held_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> journal_;
};

}  // namespace qxtest
