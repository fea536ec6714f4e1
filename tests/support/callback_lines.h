// The lines a recording callback table keeps: one per call, each with
// " off the BTIF task" appended when made off that task. Thread-safe;
// tests may wait for lines. Each recorder keeps one instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

class CallbackLines {
 public:
  // Records `line`, then runs the hook (if any) with it on this thread.
  void add(std::string line);
  std::vector<std::string> lines();
  // Takes the lines recorded so far, leaving none.
  std::vector<std::string> take();
  // Waits until a line that starts with `prefix` has been recorded `times`
  // times in all.
  bool wait_for(const std::string &prefix, size_t times, std::chrono::milliseconds limit);
  size_t count(const std::string &prefix);
  void set_hook(void (*hook)(const std::string &line));

 private:
  size_t count_locked(const std::string &prefix) const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  void (*hook_)(const std::string &) = nullptr;
};

// `lines` with the off-task mark dropped, for tests that have no BTIF task.
std::vector<std::string> without_off_task_mark(std::vector<std::string> lines);

}  // namespace qxtest
