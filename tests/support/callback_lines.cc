/*
 * Log lines share one mutex, so callbacks can add them while a test reads, empties, counts or
 * waits; each new line wakes the waiters, which recount what is held at that moment, so lines
 * already taken no longer count.
 */
#include "callback_lines.h"

#include "gki.h"

namespace qxtest {

void CallbackLines::add(std::string line) {
  if (GKI_get_taskid() != BTIF_TASK) line += " off the BTIF task";
  void (*hook)(const std::string &);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // Copied out under the lock but called after its release, so a hook may call back into this
    // object without deadlocking.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook != nullptr) hook(line);
}

std::vector<std::string> CallbackLines::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> CallbackLines::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

size_t CallbackLines::count_locked(const std::string &prefix) const {
  size_t n = 0;
  for (const auto &l : lines_)
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

bool CallbackLines::wait_for(const std::string &prefix, size_t times, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return count_locked(prefix) >= times; });
}

size_t CallbackLines::count(const std::string &prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_locked(prefix);
}

void CallbackLines::set_hook(void (*hook)(const std::string &line)) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = hook;
}

std::vector<std::string> without_off_task_mark(std::vector<std::string> lines) {
  const std::string mark = " off the BTIF task";
  // The size test is strict: a line that is nothing but the mark stays as it is.
  for (std::string &l : lines)
    if (l.size() > mark.size() && l.compare(l.size() - mark.size(), mark.size(), mark) == 0)
      l.resize(l.size() - mark.size());
  return lines;
}

}  // namespace qxtest
