/*
 * Static functions in a C call-out table find the live recorder through one global pointer, then
 * log the call and answer with the result the test chose. One mutex per recorder guards the log,
 * the chosen results and the pending alarm, so a test can read them while stack threads call in.
 * An alarm goes from the call-out to the pending slot, and from there fire() runs it.
 */
#include "os_callouts_recorder.h"

#include <atomic>
#include <cstdlib>

namespace qxtest {
namespace {
std::atomic<RecordingOsCallouts *> g_recorder{nullptr};

RecordingOsCallouts &recorder() {
  RecordingOsCallouts *r = g_recorder.load();
  if (r == nullptr) abort();  // a call-out after the recorder went away
  return *r;
}
}  // namespace

RecordingOsCallouts::RecordingOsCallouts(bool install)
    : table_{sizeof(BtOsCallouts), &on_set_wake_alarm, &on_acquire, &on_release},
      previous_(bt_os_callouts_get()),
      installed_(install) {
  // Set before the table is installed, since a call-out that finds no recorder aborts.
  g_recorder.store(this);
  if (installed_) bt_os_callouts_set(&table_);
}

RecordingOsCallouts::~RecordingOsCallouts() {
  // The reverse of construction: the stack gets its old table back before the pointer is cleared.
  if (installed_) bt_os_callouts_set(previous_);
  g_recorder.store(nullptr);
}

const BtOsCallouts *RecordingOsCallouts::table() const { return &table_; }

void RecordingOsCallouts::set_wake_alarm_result(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_alarm_result_ = result;
}
void RecordingOsCallouts::set_acquire_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  acquire_result_ = result;
}
void RecordingOsCallouts::set_release_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  release_result_ = result;
}

std::vector<WakeAlarmCall> RecordingOsCallouts::wake_alarms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wake_alarms_;
}
size_t RecordingOsCallouts::acquires() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acquires_;
}
size_t RecordingOsCallouts::releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}
bool RecordingOsCallouts::wake_lock_held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}
std::vector<std::string> RecordingOsCallouts::lock_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}
std::vector<std::string> RecordingOsCallouts::journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}
// Leaves the pending alarm, the held state and the chosen results alone; wait_for_wake_alarms
// counts from zero again.
void RecordingOsCallouts::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_alarms_.clear();
  acquires_ = releases_ = 0;
  names_.clear();
  journal_.clear();
}

std::optional<WakeAlarmCall> RecordingOsCallouts::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

bool RecordingOsCallouts::fire() {
  std::optional<WakeAlarmCall> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the alarm out empties the slot, so a second fire() returns false unless a new one was
    // set.
    call.swap(pending_);
  }
  if (!call) return false;
  // Runs with the mutex released, because the callback may set another alarm or take the wake
  // lock, and those call-outs lock the same mutex.
  call->callback(call->data);
  return true;
}

bool RecordingOsCallouts::wait_for_wake_alarms(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count includes alarms already logged: with 2 logged, waiting for 3 ends at the next one.
  // False means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return wake_alarms_.size() >= count; });
}

bool RecordingOsCallouts::on_set_wake_alarm(uint64_t delay_ms, bool should_wake, bt_os_alarm_cb cb, void *data) {
  RecordingOsCallouts &r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex_);
  const WakeAlarmCall call{delay_ms, should_wake, cb, data};
  r.wake_alarms_.push_back(call);
  r.journal_.push_back("wake_alarm " + std::to_string(delay_ms));
  // A refused or non-waking alarm is logged but leaves an earlier pending one in place.
  if (r.wake_alarm_result_ && should_wake) r.pending_ = call;
  r.changed_.notify_all();
  return r.wake_alarm_result_;
}

int RecordingOsCallouts::on_acquire(const char *name) {
  RecordingOsCallouts &r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex_);
  ++r.acquires_;
  r.names_.emplace_back(name != nullptr ? name : "(null)");
  r.journal_.push_back("acquire");
  // Happens even when the acquire is set to fail.
  r.pending_.reset();
  if (r.acquire_result_ == 0) r.held_ = true;
  return r.acquire_result_;
}

int RecordingOsCallouts::on_release(const char *name) {
  RecordingOsCallouts &r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex_);
  ++r.releases_;
  r.names_.emplace_back(name != nullptr ? name : "(null)");
  r.journal_.push_back("release");
  // A release answered with a nonzero result leaves the lock held.
  if (r.release_result_ == 0) r.held_ = false;
  return r.release_result_;
}

}  // namespace qxtest
