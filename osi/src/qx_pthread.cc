/*
 * Starts threads at SCHED_RR when the system allows it and at normal scheduling when it does not.
 * A probe thread finds out whether SCHED_RR works; the answer is kept in g_rt_state, and an EPERM
 * met later turns it to unavailable for the calls that follow. The environment or
 * qx_rt_set_enabled can switch real-time use off. Threads for callers are created through
 * qx_pthread_create, which can be told to fail a number of times first.
 */
#include "qx_pthread.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>

#include "qx_log.h"

namespace {

std::atomic<int> g_fail_count{0};
std::atomic<int> g_fail_error{EAGAIN};

enum class RtState : int { kUnknown, kAvailable, kUnavailable };
std::atomic<int> g_rt_state{static_cast<int>(RtState::kUnknown)};
std::atomic<bool> g_rt_setting{true};
std::once_flag g_setting_once;
std::atomic<bool> g_fallback_warned{false};

void qx_rt_read_setting() {
  std::call_once(g_setting_once, [] {
    const char *v = getenv("QXBT_REALTIME");
    if (v != nullptr && (strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "false") == 0))
      g_rt_setting.store(false);
  });
}

void qx_rt_fall_back(int error) {
  g_rt_state.store(static_cast<int>(RtState::kUnavailable));
  if (!g_fallback_warned.exchange(true))
    QX_LOGF(LOG_WARNING, "QX_RT", "real-time scheduling unavailable (%s): threads run at normal priority\n",
            strerror(error));
}

void *qx_rt_probe_thread(void *) { return nullptr; }

// Finds out once whether a SCHED_RR thread can be started.
bool qx_rt_probe() {
  int state = g_rt_state.load();
  if (state != static_cast<int>(RtState::kUnknown)) return state == static_cast<int>(RtState::kAvailable);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Without explicit scheduling the policy and priority set below would be ignored, and the probe
  // would succeed without testing anything.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_RR);
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  pthread_attr_setschedparam(&attr, &param);
  pthread_t t;
  // Calls pthread_create directly, so the probe uses up none of the failures set by
  // qx_pthread_fail_next.
  int rc = pthread_create(&t, &attr, qx_rt_probe_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    pthread_join(t, nullptr);
    g_rt_state.store(static_cast<int>(RtState::kAvailable));
    return true;
  }
  qx_rt_fall_back(rc);
  return false;
}

// Linux's range for SCHED_RR is 1 to 99, so there 120 becomes 99 and 0 becomes 1.
int qx_rt_clamp(int priority) {
  int max = sched_get_priority_max(SCHED_RR);
  int min = sched_get_priority_min(SCHED_RR);
  if (priority > max) return max;
  if (priority < min) return min;
  return priority;
}

}  // namespace

extern "C" int qx_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                                 void *arg) {
  int n = g_fail_count.load();
  while (n > 0) {
    // A failed exchange reloads n, so racing threads share out the failures exactly: with a count
    // of 2, two calls fail and the third creates a thread.
    if (g_fail_count.compare_exchange_weak(n, n - 1)) return g_fail_error.load();
  }
  return pthread_create(thread, attr, start, arg);
}

extern "C" bool qx_rt_in_use(void) {
  qx_rt_read_setting();
  return g_rt_setting.load() && qx_rt_probe();
}

extern "C" void qx_rt_set_enabled(bool enabled) {
  // Reading the environment first keeps a later first read from overwriting the value stored here.
  qx_rt_read_setting();
  g_rt_setting.store(enabled);
}

extern "C" bool qx_rt_prepare_attr(pthread_attr_t *attr, int priority) {
  if (!qx_rt_in_use()) return false;
  sched_param param{};
  param.sched_priority = qx_rt_clamp(priority);
  return pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
         pthread_attr_setschedpolicy(attr, SCHED_RR) == 0 && pthread_attr_setschedparam(attr, &param) == 0;
}

extern "C" int qx_rt_thread_create(pthread_t *thread, const pthread_attr_t *attr, int priority,
                                   void *(*start)(void *), void *arg) {
  pthread_attr_t local;
  if (attr != nullptr) {
    // Copy the caller's settings that matter here: detach state and stack size.
    pthread_attr_init(&local);
    int detach = PTHREAD_CREATE_JOINABLE;
    pthread_attr_getdetachstate(attr, &detach);
    pthread_attr_setdetachstate(&local, detach);
    size_t stack = 0;
    if (pthread_attr_getstacksize(attr, &stack) == 0 && stack != 0) pthread_attr_setstacksize(&local, stack);
  } else {
    pthread_attr_init(&local);
  }
  int rc;
  if (qx_rt_prepare_attr(&local, priority)) {
    rc = qx_pthread_create(thread, &local, start, arg);
    if (rc == EPERM) {
      // Privilege lost since the probe: run normally from now on.
      qx_rt_fall_back(rc);
      // The attributes still name SCHED_RR, but inherited scheduling makes the system ignore them.
      // After qx_pthread_fail_next(1, EPERM) the first try fails and the one below goes through.
      pthread_attr_setinheritsched(&local, PTHREAD_INHERIT_SCHED);
      rc = qx_pthread_create(thread, &local, start, arg);
    }
  } else {
    rc = qx_pthread_create(thread, &local, start, arg);
  }
  pthread_attr_destroy(&local);
  return rc;
}

extern "C" int qx_rt_set_self(int priority) {
  if (!qx_rt_in_use()) return 0;
  sched_param param{};
  param.sched_priority = qx_rt_clamp(priority);
  int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  // A refusal counts as success: the caller carries on at the priority it already has.
  if (rc == EPERM) {
    qx_rt_fall_back(rc);
    return 0;
  }
  return rc;
}

extern "C" void qx_pthread_fail_next(int count, int error) {
  // The error goes in before the count, so a thread that sees the new count also finds its error.
  g_fail_error.store(error);
  g_fail_count.store(count);
}
