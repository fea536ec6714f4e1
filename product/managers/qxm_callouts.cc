// The OS call-outs the stack's timers use: a wake alarm on one POSIX timer
// of the monotonic clock whose expiry runs on a new thread, and the wake lock,
// whose taking withdraws a pending alarm.
//
// Each arming keeps its own callback and data: its expiry calls exactly
// those, once; a re-arm replaces them, and a withdrawn arming calls nothing.
// An expiry thread of an earlier arming that runs late sees that the arming
// it was made for is gone and returns.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "qx_log.h"
#include "qxm_am.h"
#include "qxm_am_state.h"

namespace {

constexpr int kAlarmPriority = 20;

std::mutex g_alarm_mu;
// Guarded by g_alarm_mu.
bool g_timer_created = false;
timer_t g_timer{};
bt_os_alarm_cb g_callback = nullptr;
void *g_data = nullptr;
bool g_armed = false;
int64_t g_deadline_ns = 0;  // monotonic expiry of the present arming

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void on_expiry(union sigval) {
  // Real-time priority for the callback, as far as the system allows.
  sched_param param{};
  param.sched_priority = kAlarmPriority;
  pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  bt_os_alarm_cb callback = nullptr;
  void *data = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_alarm_mu);
    // A late expiry of a replaced arming comes before the present one's time.
    if (!g_armed || now_ns() < g_deadline_ns) return;
    g_armed = false;
    callback = g_callback;
    data = g_data;
  }
  if (callback != nullptr) callback(data);
}

// With g_alarm_mu held.
bool create_timer() {
  if (g_timer_created) return true;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = on_expiry;
  if (timer_create(CLOCK_MONOTONIC, &ev, &g_timer) != 0) {
    QX_LOGF(LOG_ERR, ADM_TAG, "timer_create failed: %d\n", errno);
    return false;
  }
  g_timer_created = true;
  return true;
}

bool set_wake_alarm(uint64_t delay_ms, bool should_wake, bt_os_alarm_cb callback, void *data) {
  std::lock_guard<std::mutex> lock(g_alarm_mu);
  // A timer that cannot be made is reported, so the caller falls back to its own.
  if (!create_timer()) return false;
  if (!should_wake) return true;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(delay_ms / 1000);
  spec.it_value.tv_nsec = static_cast<long>((delay_ms % 1000) * 1000000);
  // A zero value would disarm the timer: the shortest wait instead.
  if (delay_ms == 0) spec.it_value.tv_nsec = 1;
  g_callback = callback;
  g_data = data;
  g_armed = true;
  g_deadline_ns = now_ns() + static_cast<int64_t>(delay_ms) * 1000000LL;
  if (timer_settime(g_timer, 0, &spec, nullptr) != 0) {
    g_armed = false;
    return false;
  }
  return true;
}

int acquire_wake_lock(const char *) {
  std::lock_guard<std::mutex> lock(g_alarm_mu);
  g_armed = false;
  if (g_timer_created) {
    timer_delete(g_timer);
    g_timer_created = false;
  }
  return 0;
}

int release_wake_lock(const char *) { return 0; }

}  // namespace

extern "C" const BtOsCallouts callouts = {sizeof(BtOsCallouts), set_wake_alarm, acquire_wake_lock,
                                          release_wake_lock};
