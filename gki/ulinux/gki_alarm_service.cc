// The GKI alarm service: no periodic tick runs. One POSIX timer on the
// monotonic clock is armed for exactly the next task-timer expiry, under the
// product's wake lock; waits above 120000 ms go to the product's wake alarm
// instead. Every count is measured from the countdown's start on the
// monotonic clock: at expiry the ticks that really passed since then are
// counted, and an expiry before the countdown's end (early, or of an arming
// replaced meanwhile) only arms again for the rest.
//
// When arming the POSIX timer fails, the expiry still comes: a retry thread
// of its own waits the real delay and runs it. Running it on the arming
// thread instead would fire timers early and, when the next arming fails
// too, recurse without end.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bt_os_callouts.h"
#include "gki_alarm_seam.h"
#include "gki_common.h"
#include "osi_assert.h"
#include "qx_deadline.h"
#include "qx_log.h"
#include "qx_pthread.h"

namespace {

constexpr int kTimerThreadPriority = 20;
constexpr uint64_t kLongWaitMs = 120000;  // longer waits go to the wake alarm
constexpr uint64_t kMinDelayUs = 1000;
constexpr uint64_t kUsPerTick = GKI_TICK_MS * 1000;

std::atomic<gki_alarm_clock_fn> g_clock{nullptr};
std::atomic<gki_alarm_arm_fn> g_arm_hook{nullptr};

uint64_t gki_alarm_now_us() {
  if (gki_alarm_clock_fn clock = g_clock.load()) return clock();
  return qx_clock_us(CLOCK_MONOTONIC);
}

// The retry after a failed arming. It outlives gki_cb's resets, so it is a
// file-level object of its own. At most one retry thread runs; a newer arming
// replaces the expiry it waits for, and every arming withdraws it.
struct AlarmRetry {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;  // a retry thread exists
  bool pending = false;  // an expiry is due at `deadline`
  bool stopping = false;
  std::chrono::steady_clock::time_point deadline;
  uint64_t generation = 0;  // bumped by every arming
} g_retry;

void *gki_alarm_retry_thread(void *) {
  std::unique_lock<std::mutex> lock(g_retry.mutex);
  while (g_retry.pending && !g_retry.stopping) {
    if (std::chrono::steady_clock::now() < g_retry.deadline) {
      g_retry.changed.wait_until(lock, g_retry.deadline);
      continue;
    }
    const uint64_t generation = g_retry.generation;
    lock.unlock();
    {
      // The GKI lock comes first (an arming holds it while it touches the
      // retry), then the check that no arming came in between.
      GkiLock gki;
      lock.lock();
      const bool fire = g_retry.pending && !g_retry.stopping && g_retry.generation == generation;
      if (fire) g_retry.pending = false;
      lock.unlock();
      if (fire) bt_alarm_cb(nullptr);
    }
    lock.lock();
  }
  g_retry.running = false;
  g_retry.changed.notify_all();
  return nullptr;
}

// Withdraws a waiting retry. GKI lock held.
void gki_alarm_retry_cancel() {
  std::lock_guard<std::mutex> lock(g_retry.mutex);
  ++g_retry.generation;
  if (g_retry.pending) {
    g_retry.pending = false;
    g_retry.changed.notify_all();
  }
}

// Runs the expiry after `delay_us` of real time on the retry thread. GKI
// lock held.
void gki_alarm_retry_schedule(uint64_t delay_us) {
  std::lock_guard<std::mutex> lock(g_retry.mutex);
  ++g_retry.generation;
  g_retry.pending = true;
  g_retry.deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
  g_retry.changed.notify_all();
  if (g_retry.running) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = qx_rt_thread_create(&thread, &attr, kTimerThreadPriority, gki_alarm_retry_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_retry.pending = false;
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to start the timer retry thread: %s\n", __func__, strerror(rc));
    return;
  }
  g_retry.running = true;
}

// Ends the retry thread and waits for it. GKI lock not held.
void gki_alarm_retry_stop() {
  std::unique_lock<std::mutex> lock(g_retry.mutex);
  g_retry.stopping = true;
  g_retry.pending = false;
  g_retry.changed.notify_all();
  g_retry.changed.wait(lock, [] { return !g_retry.running; });
  g_retry.stopping = false;
}

int gki_alarm_arm(uint64_t delay_us) {
  if (gki_alarm_arm_fn arm = g_arm_hook.load()) return arm(delay_us);
  itimerspec when{};
  when.it_value = qx_timespec_from_us(delay_us);
  return timer_settime(gki_cb.posix_timer, 0, &when, nullptr) == 0 ? 0 : errno;
}

void gki_alarm_notify(sigval) { bt_alarm_cb(nullptr); }

// 0, or the call-out's error. The flag clears either way.
int gki_alarm_release_wake_lock(const BtOsCallouts *callouts) {
  gki_cb.alarm.wake_lock_held = false;
  return callouts != nullptr ? callouts->release_wake_lock(BT_OS_TIMER_WAKE_LOCK_NAME) : 0;
}

// Ticks as milliseconds for a log line.
int gki_ticks_ms(int64_t ticks) { return static_cast<int>(std::min<int64_t>(ticks * GKI_TICK_MS, INT32_MAX)); }

}  // namespace

void gki_alarm_service_init(void) { gki_cb.alarm = tGKI_ALARM_SERVICE{}; }

int gki_tick_timer_create(void) {
  pthread_attr_init(&gki_cb.timer_thread_attr);
  pthread_attr_setdetachstate(&gki_cb.timer_thread_attr, PTHREAD_CREATE_DETACHED);
  qx_rt_prepare_attr(&gki_cb.timer_thread_attr, kTimerThreadPriority);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = gki_alarm_notify;
  sev.sigev_notify_attributes = &gki_cb.timer_thread_attr;
  if (timer_create(CLOCK_MONOTONIC, &sev, &gki_cb.posix_timer) == -1) {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to create POSIX timer: %s\n", __func__, strerror(errno));
    gki_cb.posix_timer_exists = false;
    return -1;
  }
  gki_cb.posix_timer_exists = true;
  return 0;
}

void gki_tick_timer_delete(void) {
  gki_alarm_retry_stop();
  GkiLock lock;
  if (gki_cb.posix_timer_exists) {
    timer_delete(gki_cb.posix_timer);
    gki_cb.posix_timer_exists = false;
    pthread_attr_destroy(&gki_cb.timer_thread_attr);
  }
}

void alarm_service_start_countdown(void) { gki_cb.alarm.countdown_start_us = gki_alarm_now_us(); }

int32_t alarm_service_elapsed_ticks(void) {
  const uint64_t now = gki_alarm_now_us();
  const uint64_t start = gki_cb.alarm.countdown_start_us;
  if (now <= start) return 0;
  return static_cast<int32_t>(std::min<uint64_t>((now - start) / kUsPerTick, INT32_MAX));
}

void alarm_service_reschedule(void) {
  tGKI_ALARM_SERVICE &alarm = gki_cb.alarm;
  const int32_t ticks_till_next_exp = gki_cb.ticks_to_next_exp;
  OSI_ASSERT(ticks_till_next_exp >= 0);
  alarm.ticks_scheduled = ticks_till_next_exp;
  gki_alarm_retry_cancel();
  // Without a call-out table: no wake lock, and the POSIX timer for every
  // delay.
  const BtOsCallouts *callouts = bt_os_callouts_get();

  if (ticks_till_next_exp == 0) {
    alarm.start_us = 0;
    if (alarm.wake_lock_held) {
      const int rc = gki_alarm_release_wake_lock(callouts);
      if (rc != 0)
        QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to release wake lock with no timers: %d\n", __func__, rc);
    }
    return;
  }

  // The countdown's end, whatever part of it has passed.
  const uint64_t now = gki_alarm_now_us();
  const uint64_t due_us = alarm.countdown_start_us + static_cast<uint64_t>(gki_cb.countdown_ticks) * kUsPerTick;
  const uint64_t delay_us = std::max(due_us > now ? due_us - now : 0, kMinDelayUs);
  const uint64_t delay_ms = delay_us / 1000u;
  alarm.start_us = now;
  if (callouts != nullptr && delay_ms > kLongWaitMs) {
    if (!callouts->set_wake_alarm(delay_ms, true, bt_alarm_cb, &alarm))
      QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to set long alarm, releasing wake lock anyway.\n", __func__);
    if (alarm.wake_lock_held) gki_alarm_release_wake_lock(callouts);
    return;
  }

  if (callouts != nullptr && !alarm.wake_lock_held) {
    const int rc = callouts->acquire_wake_lock(BT_OS_TIMER_WAKE_LOCK_NAME);
    if (rc != 0) {
      QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to acquire wake lock: %d\n", __func__, rc);
      return;
    }
    alarm.wake_lock_held = true;
  }
  if (!gki_cb.posix_timer_exists) {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s timer is not available, not setting timer for %llums\n", __func__,
            static_cast<unsigned long long>(delay_ms));
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to set short alarm.\n", __func__);
    return;
  }

  const int rc = gki_alarm_arm(delay_us);
  if (rc == 0) {
    alarm.arm_failure_reported = false;
    return;
  }
  if (!alarm.arm_failure_reported) {
    alarm.arm_failure_reported = true;
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to set timer: %s (dealy %lld)\n", __func__, strerror(rc),
            static_cast<long long>(delay_us));
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s unable to set short alarm.\n", __func__);
  }
  gki_alarm_retry_schedule(delay_us);
}

extern "C" void bt_alarm_cb(void *data) {
  (void)data;
  GkiLock lock;
  tGKI_ALARM_SERVICE &alarm = gki_cb.alarm;
  const uint64_t now = gki_alarm_now_us();
  if (now > alarm.start_us) {
    const int64_t waited = static_cast<int64_t>((now - alarm.start_us) / kUsPerTick);
    const int32_t taken = static_cast<int32_t>(std::min<int64_t>(waited, INT32_MAX));
    if (taken != alarm.ticks_scheduled)
      QX_LOGF(LOG_INFO, "GKI_LINUX", "GKI alarm %d ms -> %d ms\n", gki_ticks_ms(alarm.ticks_scheduled),
              gki_ticks_ms(taken));
  } else {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s now_us %lld less than %lld\n", __func__, static_cast<long long>(now),
            static_cast<long long>(alarm.start_us));
  }
  const int32_t elapsed = alarm_service_elapsed_ticks();
  const int32_t due = gki_cb.countdown_ticks;
  if (elapsed < due) {
    // Nothing is due yet: arm again for the rest of the countdown.
    gki_cb.ticks_to_next_exp = due - elapsed;
    alarm_service_reschedule();
    return;
  }
  // The next countdown starts where this one's whole ticks end.
  alarm.countdown_start_us += static_cast<uint64_t>(elapsed) * kUsPerTick;
  gki_cb.ticks_to_next_exp = due;
  GKI_timer_update(elapsed);
}

extern "C" void gki_alarm_set_clock(gki_alarm_clock_fn now_us) { g_clock.store(now_us); }

extern "C" void gki_alarm_set_arm_hook(gki_alarm_arm_fn arm) { g_arm_hook.store(arm); }
