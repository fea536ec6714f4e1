// The tests' call log (see the header).
#include "standin_calls.h"

#include <string.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qx_placeholder.h"

namespace {

// Keeps the latest calls in a fixed ring that one mutex guards; once full, a new call replaces the
// oldest. Each entry holds the caller's name pointer, not a copy, so the string must outlive its
// place in the log. Recording wakes the waiters, which count the matching calls again under the
// same lock.
struct Call {
  const char *name;
  uintptr_t arg;
};

struct CallLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<Call, STANDIN_LOG_SIZE> calls;
  size_t first = 0;  // ring start
  size_t count = 0;
};

// Built on first use: a placeholder may be called from another static initialiser.
CallLog &call_log() {
  static CallLog log;
  return log;
}

// Equal names may sit at different addresses, so differing pointers still need their text
// compared.
bool same_name(const char *a, const char *b) { return a == b || strcmp(a, b) == 0; }

}  // namespace

extern "C" void standin_record(const char *name, uintptr_t arg) {
  CallLog &log = call_log();
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    // With 1024 calls held and first at 0, first moves to 1 and count to 1023, so the new call
    // lands in slot (1 + 1023) % 1024 = 0, the one just given up.
    if (log.count == log.calls.size()) {
      log.first = (log.first + 1) % log.calls.size();
      --log.count;
    }
    log.calls[(log.first + log.count) % log.calls.size()] = Call{name, arg};
    ++log.count;
  }
  log.changed.notify_all();
}

extern "C" size_t standin_call_count(void) {
  CallLog &log = call_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.count;
}

extern "C" bool standin_call_at(size_t index, const char **name, uintptr_t *arg) {
  CallLog &log = call_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (index >= log.count) return false;
  const Call &call = log.calls[(log.first + index) % log.calls.size()];
  if (name != nullptr) *name = call.name;
  if (arg != nullptr) *arg = call.arg;
  return true;
}

namespace {
// The caller must hold log.mutex.
size_t calls_of_locked(const CallLog &log, const char *name) {
  size_t n = 0;
  for (size_t i = 0; i < log.count; ++i)
    if (same_name(log.calls[(log.first + i) % log.calls.size()].name, name)) ++n;
  return n;
}
}  // namespace

extern "C" size_t standin_calls_of(const char *name) {
  CallLog &log = call_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return calls_of_locked(log, name);
}

extern "C" void standin_calls_clear(void) {
  CallLog &log = call_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.first = 0;
  log.count = 0;
}

extern "C" bool standin_wait_for(const char *name, size_t times, uint32_t timeout_ms) {
  CallLog &log = call_log();
  std::unique_lock<std::mutex> lock(log.mutex);
  // The count is taken before the first wait, so calls already logged can satisfy it at once.
  return log.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return calls_of_locked(log, name) >= times; });
}

namespace {
// Every placeholder call of the library lands in the log.
[[maybe_unused]] const bool g_observing = (qx_placeholder_set_observer(standin_record), true);
}  // namespace
