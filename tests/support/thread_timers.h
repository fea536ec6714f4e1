// Under ThreadSanitizer, the thread-notified POSIX timers of the test program
// that includes this header (once, in one file) notify through a thread of
// its own. The C library starts its timer helper thread and the notification
// threads from inside librt, where the sanitizer's thread start-up never
// runs, so the first expiry crashes the sanitizer's runtime. Here
// timer_create, timer_settime and timer_delete are the program's own: one
// dispatcher thread, made with pthread_create, waits for the soonest armed
// timer on CLOCK_MONOTONIC and runs its notification function. Other builds
// keep the C library's timers. Only SIGEV_THREAD one-shot timers on
// CLOCK_MONOTONIC are needed by the library; anything else fails with EINVAL.
// In every build a test can make the next timer_create calls fail
// (fail_timer_creates).
#pragma once

#include <atomic>

namespace qxtest {
// The next `count` timer_create calls of the program fail with EAGAIN.
inline std::atomic<int> g_timer_creates_to_fail{0};
inline void fail_timer_creates(int count) { g_timer_creates_to_fail.store(count); }
inline bool timer_create_should_fail() {
  int left = g_timer_creates_to_fail.load();
  while (left > 0 && !g_timer_creates_to_fail.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}
}  // namespace qxtest

#if defined(__SANITIZE_THREAD__)
#define QXTEST_THREAD_TIMERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QXTEST_THREAD_TIMERS 1
#endif
#endif

#ifdef QXTEST_THREAD_TIMERS

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace qxtest::thread_timers {

struct Timer {
  void (*notify)(sigval) = nullptr;
  sigval value{};
  bool armed = false;
  std::chrono::steady_clock::time_point due;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uintptr_t, Timer> timers;
  uintptr_t next_id = 1;
  bool dispatcher_started = false;
};

inline Registry &registry() {
  static Registry *r = new Registry;  // never destroyed: the dispatcher outlives main
  return *r;
}

inline void *dispatch(void *) {
  Registry &r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    auto soonest = r.timers.end();
    for (auto it = r.timers.begin(); it != r.timers.end(); ++it)
      if (it->second.armed && (soonest == r.timers.end() || it->second.due < soonest->second.due)) soonest = it;
    if (soonest == r.timers.end()) {
      r.changed.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < soonest->second.due) {
      r.changed.wait_until(lock, soonest->second.due);
      continue;
    }
    soonest->second.armed = false;
    const Timer fired = soonest->second;
    lock.unlock();
    fired.notify(fired.value);
    lock.lock();
  }
  return nullptr;
}

inline std::chrono::steady_clock::time_point to_steady(const timespec &ts) {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace qxtest::thread_timers

extern "C" int timer_create(clockid_t clock, struct sigevent *sev, timer_t *timerid) {
  using namespace qxtest::thread_timers;
  if (qxtest::timer_create_should_fail()) {
    errno = EAGAIN;
    return -1;
  }
  if (clock != CLOCK_MONOTONIC || sev == nullptr || sev->sigev_notify != SIGEV_THREAD ||
      sev->sigev_notify_function == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.dispatcher_started) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, dispatch, nullptr) != 0) {
      errno = EAGAIN;
      return -1;
    }
    pthread_detach(thread);
    r.dispatcher_started = true;
  }
  const uintptr_t id = r.next_id++;
  Timer timer;
  timer.notify = sev->sigev_notify_function;
  timer.value = sev->sigev_value;
  r.timers[id] = timer;
  *timerid = reinterpret_cast<timer_t>(id);
  return 0;
}

extern "C" int timer_settime(timer_t timerid, int flags, const struct itimerspec *value, struct itimerspec *old) {
  using namespace qxtest::thread_timers;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.timers.find(reinterpret_cast<uintptr_t>(timerid));
  if (it == r.timers.end() || value == nullptr || value->it_interval.tv_sec != 0 ||
      value->it_interval.tv_nsec != 0) {
    errno = EINVAL;
    return -1;
  }
  if (old != nullptr) *old = itimerspec{};
  const timespec &v = value->it_value;
  it->second.armed = v.tv_sec != 0 || v.tv_nsec != 0;
  if (it->second.armed) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    it->second.due = (flags & TIMER_ABSTIME) != 0 ? to_steady(v)
                                                  : to_steady(now) + std::chrono::seconds(v.tv_sec) +
                                                        std::chrono::nanoseconds(v.tv_nsec);
  }
  r.changed.notify_all();
  return 0;
}

extern "C" int timer_delete(timer_t timerid) {
  using namespace qxtest::thread_timers;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.timers.erase(reinterpret_cast<uintptr_t>(timerid)) == 0) {
    errno = EINVAL;
    return -1;
  }
  r.changed.notify_all();
  return 0;
}

#else  // !QXTEST_THREAD_TIMERS

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <time.h>

// The C library's timer_create, unless the test made it fail.
extern "C" int timer_create(clockid_t clock, struct sigevent *sev, timer_t *timerid) {
  if (qxtest::timer_create_should_fail()) {
    errno = EAGAIN;
    return -1;
  }
  using create_fn = int (*)(clockid_t, struct sigevent *, timer_t *);
  static const create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "timer_create"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(clock, sev, timerid);
}

#endif  // QXTEST_THREAD_TIMERS
