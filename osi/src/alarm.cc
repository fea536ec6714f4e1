#include "osi_alarm.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "bt_os_callouts.h"
#include "osi_assert.h"
#include "osi_heap.h"
#include "osi_list.h"
#include "qx_deadline.h"
#include "qx_log.h"
#include "qx_pthread.h"

struct osi_alarm {
  period_ms_t deadline;       // 0 when not set
  alarm_callback_t callback;  // none when not set
  void *data;
  bool in_callback;           // its callback runs, on `callback_thread`
  pthread_t callback_thread;
};

namespace {

// Priority of the expiry notification threads.
constexpr int kExpiryThreadPriority = 20;

// The monitor guards the list, the timer and every alarm's deadline,
// callback, data and callback state. It is the only lock here, and no
// callback runs under it, so a callback may set, cancel or free any alarm.
pthread_mutex_t g_monitor = PTHREAD_MUTEX_INITIALIZER;
// Signalled under the monitor whenever a callback returns.
pthread_cond_t g_callback_done = PTHREAD_COND_INITIALIZER;
// The alarm whose callback this thread runs, and whether that callback freed
// it.
thread_local osi_alarm *t_running_alarm = nullptr;
thread_local bool t_running_alarm_freed = false;
// Alarms that are set, in deadline order. Made by the first alarm_new.
std::atomic<osi_list *> g_alarms{nullptr};
timer_t g_timer;
bool g_timer_set = false;

std::atomic<alarm_expiry_hook_fn> g_expiry_hook{nullptr};
std::atomic<alarm_clock_fn> g_clock{nullptr};

class MonitorLock {
 public:
  MonitorLock() { pthread_mutex_lock(&g_monitor); }
  ~MonitorLock() { pthread_mutex_unlock(&g_monitor); }
  MonitorLock(const MonitorLock &) = delete;
  MonitorLock &operator=(const MonitorLock &) = delete;
};

void alarm_expire(void *data);

period_ms_t alarm_now_ms() {
  if (alarm_clock_fn clock = g_clock.load()) return clock();
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == -1) {
    QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to get current time: %s\n", __func__, strerror(errno));
    return 0;
  }
  return static_cast<period_ms_t>(qx_timespec_to_ms(ts));
}

osi_list *alarm_list() {
  osi_list *alarms = g_alarms.load(std::memory_order_acquire);
  OSI_ASSERT(alarms != NULL);
  return alarms;
}

// Whether `candidate` is a set alarm. Compares pointers only, so a stale
// expiry of an alarm freed meanwhile never reads it. Monitor held.
bool alarm_is_listed(osi_list *alarms, const void *candidate) {
  for (osi_list_node *node = list_begin(alarms); node != list_end(alarms); node = list_next(node))
    if (list_node(node) == candidate) return true;
  return false;
}

bool alarm_is_first(osi_list *alarms, const osi_alarm *alarm) {
  return !list_is_empty(alarms) && list_front(alarms) == alarm;
}

// Places the alarm before the first one due at the same time or later.
bool alarm_insert(osi_list *alarms, osi_alarm *alarm) {
  osi_list_node *prev = nullptr;
  for (osi_list_node *node = list_begin(alarms); node != list_end(alarms); node = list_next(node)) {
    if (static_cast<osi_alarm *>(list_node(node))->deadline >= alarm->deadline) break;
    prev = node;
  }
  return prev == nullptr ? list_prepend(alarms, alarm) : list_insert_after(alarms, prev, alarm);
}

void alarm_clear(osi_alarm *alarm) {
  alarm->deadline = 0;
  alarm->callback = nullptr;
  alarm->data = nullptr;
}

void alarm_notify(sigval value) { alarm_expire(value.sival_ptr); }

void alarm_timer_disarm() {
  if (!g_timer_set) return;
  timer_delete(g_timer);
  g_timer_set = false;
}

// Arms a fresh POSIX timer for the alarm's absolute deadline.
void alarm_timer_arm(osi_alarm *alarm) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  qx_rt_prepare_attr(&attr, kExpiryThreadPriority);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = alarm_notify;
  sev.sigev_notify_attributes = &attr;
  sev.sigev_value.sival_ptr = alarm;
  timer_t timer;
  const int created = timer_create(CLOCK_MONOTONIC, &sev, &timer);
  const int create_error = errno;
  pthread_attr_destroy(&attr);
  if (created == -1) {
    QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to create timer: %s\n", __func__, strerror(create_error));
    return;
  }
  itimerspec when{};
  when.it_value = qx_timespec_from_ms(alarm->deadline);
  // An all-zero value would disarm instead of firing at once.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (timer_settime(timer, TIMER_ABSTIME, &when, nullptr) == -1) {
    QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to set timer: %s\n", __func__, strerror(errno));
    timer_delete(timer);
    return;
  }
  g_timer = timer;
  g_timer_set = true;
}

// Arms for the first alarm of the list. `now` is the caller's reading of the
// clock, so an alarm set for an interval is judged by exactly that interval.
// Monitor held.
void alarm_reschedule(osi_list *alarms, period_ms_t now) {
  alarm_timer_disarm();
  const BtOsCallouts *callouts = bt_os_callouts_get();
  if (list_is_empty(alarms)) {
    if (callouts != nullptr) callouts->release_wake_lock(BT_OS_TIMER_WAKE_LOCK_NAME);
    return;
  }
  auto *next = static_cast<osi_alarm *>(list_front(alarms));
  const int64_t remaining = static_cast<int64_t>(next->deadline - now);
  // Without a call-out table the POSIX timer serves every delay.
  if (callouts != nullptr && remaining >= TIMER_INTERVAL_FOR_WAKELOCK_IN_MS) {
    if (!callouts->set_wake_alarm(static_cast<uint64_t>(remaining), true, alarm_expire, next))
      QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to set wake alarm for %lldms.\n", __func__,
              static_cast<long long>(remaining));
    callouts->release_wake_lock(BT_OS_TIMER_WAKE_LOCK_NAME);
    return;
  }
  if (callouts != nullptr) {
    const int rc = callouts->acquire_wake_lock(BT_OS_TIMER_WAKE_LOCK_NAME);
    if (rc != 0) {
      QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to acquire wake lock: %d\n", __func__, rc);
      return;
    }
  }
  alarm_timer_arm(next);
}

// Expiry of the POSIX timer or the wake alarm for `data`. The alarm may have
// been cancelled or freed since the timer was armed: it is read only once it
// is found in the list, and the list changes only under the monitor. An
// alarm set again for later since is not due yet: it fires at its new
// deadline, for which the first alarm's timer is armed again.
void alarm_expire(void *data) {
  if (alarm_expiry_hook_fn hook = g_expiry_hook.load()) hook();
  osi_list *alarms = alarm_list();
  pthread_mutex_lock(&g_monitor);
  // One callback of an alarm at a time: an alarm set again by its own
  // callback may come due on another thread before that callback returns.
  // Nothing of the alarm is read until it is found in the list again.
  while (alarm_is_listed(alarms, data) && static_cast<osi_alarm *>(data)->in_callback)
    pthread_cond_wait(&g_callback_done, &g_monitor);
  if (!alarm_is_listed(alarms, data)) {
    pthread_mutex_unlock(&g_monitor);
    return;
  }
  auto *alarm = static_cast<osi_alarm *>(data);
  const period_ms_t now = alarm_now_ms();
  if (alarm->deadline > now) {
    if (alarm_is_first(alarms, alarm)) alarm_reschedule(alarms, now);
    pthread_mutex_unlock(&g_monitor);
    return;
  }
  list_remove(alarms, alarm);
  const alarm_callback_t callback = alarm->callback;
  void *callback_data = alarm->data;
  alarm_clear(alarm);
  alarm_reschedule(alarms, now);
  // Marked before the monitor goes, so a cancel from another thread waits for
  // the callback instead of freeing the alarm under it.
  alarm->in_callback = true;
  alarm->callback_thread = pthread_self();
  pthread_mutex_unlock(&g_monitor);
  osi_alarm *const outer = t_running_alarm;  // a callback run by a nested expiry
  const bool outer_freed = t_running_alarm_freed;
  t_running_alarm = alarm;
  t_running_alarm_freed = false;
  callback(callback_data);
  // The callback may have freed its own alarm: then nothing of it is touched.
  pthread_mutex_lock(&g_monitor);
  if (!t_running_alarm_freed) alarm->in_callback = false;
  t_running_alarm = outer;
  t_running_alarm_freed = outer_freed;
  pthread_cond_broadcast(&g_callback_done);
  pthread_mutex_unlock(&g_monitor);
}

}  // namespace

extern "C" osi_alarm *alarm_new(void) {
  {
    MonitorLock lock;
    if (g_alarms.load(std::memory_order_relaxed) == nullptr) {
      osi_list *alarms = list_new(nullptr);
      if (alarms == nullptr) {
        QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to allocate alarm list.\n", __func__);
        return nullptr;
      }
      g_alarms.store(alarms, std::memory_order_release);
    }
  }
  auto alarm = osi_make<osi_alarm>();
  if (!alarm) {
    QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to allocate memory for alarm.\n", __func__);
    return nullptr;
  }
  return alarm.release();
}

extern "C" void alarm_free(osi_alarm *alarm) {
  if (alarm == nullptr) return;
  alarm_cancel(alarm);
  if (alarm == t_running_alarm) t_running_alarm_freed = true;
  osi_release(alarm);
}

extern "C" void alarm_set(osi_alarm *alarm, period_ms_t interval_ms, alarm_callback_t cb, void *data) {
  OSI_ASSERT(alarm != NULL);
  OSI_ASSERT(cb != NULL);
  osi_list *alarms = alarm_list();
  MonitorLock lock;
  const bool was_first = alarm_is_first(alarms, alarm);
  list_remove(alarms, alarm);
  const period_ms_t now = alarm_now_ms();
  alarm->deadline = now + interval_ms;
  alarm->callback = cb;
  alarm->data = data;
  if (!alarm_insert(alarms, alarm)) {
    QX_LOGF(LOG_ERR, "bt_osi_alarm", "%s unable to insert alarm into list.\n", __func__);
    alarm_clear(alarm);
  }
  if (was_first || alarm_is_first(alarms, alarm)) alarm_reschedule(alarms, now);
}

extern "C" void alarm_cancel(osi_alarm *alarm) {
  OSI_ASSERT(alarm != NULL);
  osi_list *alarms = alarm_list();
  MonitorLock lock;
  const bool was_first = alarm_is_first(alarms, alarm);
  list_remove(alarms, alarm);
  alarm_clear(alarm);
  if (was_first) alarm_reschedule(alarms, alarm_now_ms());
  // Waits for a callback running on another thread; a callback cancelling
  // its own alarm passes straight through.
  while (alarm->in_callback && !pthread_equal(alarm->callback_thread, pthread_self()))
    pthread_cond_wait(&g_callback_done, &g_monitor);
}

extern "C" void alarm_set_expiry_hook(alarm_expiry_hook_fn hook) { g_expiry_hook.store(hook); }

extern "C" void alarm_set_clock(alarm_clock_fn now_ms) { g_clock.store(now_ms); }
