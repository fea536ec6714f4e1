// What a test process holds: its threads and its open descriptors, counted
// from /proc, so that a case can check that a stack it stopped left nothing
// running or open.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace qxtest {

// The entries of a /proc directory for which `counted(name)` holds (all
// when it is null).
inline size_t proc_entries(const char *dir, bool (*counted)(const std::string &name) = nullptr) {
  size_t n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && (counted == nullptr || counted(e->d_name))) ++n;
    closedir(d);
  }
  return n;
}

// The thread with this id has a name that begins with `prefix`.
inline bool thread_named(const std::string &tid, const std::string &prefix) {
  std::ifstream comm("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.rfind(prefix, 0) == 0;
}

inline size_t threads_now() { return proc_entries("/proc/self/task"); }

// Calls `each(name)` for every thread of the process, with its name as the
// task list shows it.
template <typename Each>
inline void for_each_thread_name(Each each) {
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      each(name);
    }
    closedir(d);
  }
}

// The process's threads whose name is exactly `name`.
inline size_t threads_named(const std::string &name) {
  size_t n = 0;
  for_each_thread_name([&](const std::string &got) { n += got == name; });
  return n;
}

// The names of the process's threads, for a report of what stayed.
inline std::string thread_names() {
  std::string out;
  for_each_thread_name([&](const std::string &name) { out += (out.empty() ? "" : ", ") + name; });
  return out;
}

// Less the listing's own descriptor.
inline size_t descriptors_now() { return proc_entries("/proc/self/fd") - 1; }

// The C library starts a helper thread of its own with the first
// thread-notified timer and keeps it: start it before counting.
inline void start_timer_helper_thread() {
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = [](sigval) {};
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0) timer_delete(timer);
}

}  // namespace qxtest
