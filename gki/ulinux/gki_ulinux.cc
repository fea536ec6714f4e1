// GKI tasks, events, the global lock and the exception report on Linux.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/times.h>

#include "gki_common.h"
#include "qx_deadline.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_pthread.h"

tGKI_CB gki_cb;

// A "GKI_LINUX" line that names `who` as its function.
#define GKI_LOG_AS(priority, who, format, ...)                                                  \
  do {                                                                                          \
    if (qx_log_enabled()) qx_log_write((priority), "GKI_LINUX %s(%d): " format, (who), __LINE__, ##__VA_ARGS__); \
  } while (0)

namespace {

constexpr uint16_t kMboxEventBits = TASK_MBOX_0_EVT_MASK | TASK_MBOX_1_EVT_MASK | TASK_MBOX_2_EVT_MASK |
                                    TASK_MBOX_3_EVT_MASK;
constexpr uint16_t kDiagBufCorrupted = 0x104;
constexpr uint16_t kDiagOutOfBuffers = 0x105;
constexpr uint16_t kDiagTaskCreateFailed = 0x107;

const char *gki_name_text(const char *name) { return name != nullptr ? name : ""; }

// GKI_exit_task; `reads_ended` as for gki_free_task_mailboxes.
void gki_exit_task(uint8_t task_id, bool reads_ended);

// Destroys a task's event mutex and condition. Global lock held.
void gki_destroy_task_sync(tGKI_TASK &task) {
  if (!task.sync_valid) return;
  task.sync_valid = false;
  pthread_cond_destroy(&task.evt_cond);
  pthread_mutex_destroy(&task.evt_mutex);
}

// Marks a live task dead and drops its mailbox events, so that its next or
// current wait returns 0x8000. Global lock held.
void gki_mark_task_dead(uint8_t task_id) {
  tGKI_TASK &task = gki_cb.task[task_id];
  pthread_mutex_lock(&task.evt_mutex);
  task.pending &= static_cast<uint16_t>(~kMboxEventBits);
  gki_set_task_state(task_id, GKI_TASK_DEAD);
  pthread_mutex_unlock(&task.evt_mutex);
}

// Ends a live task from another thread: dead, 0x8000, join, exit. `who`
// names the caller in the join failure line. False when it was not alive.
bool gki_end_task(uint8_t task_id, bool stop_timers, const char *who) {
  tGKI_TASK &task = gki_cb.task[task_id];
  GKI_disable();
  if (gki_task_state(task_id) != GKI_TASK_READY) {
    GKI_enable();
    return false;
  }
  gki_mark_task_dead(task_id);
  if (stop_timers) gki_timers_stop_task(task_id);
  GKI_send_event(task_id, TASK_SHUTDOWN_EVT_MASK);
  const bool started = task.thread_started;
  const pthread_t thread = task.thread_id;
  GKI_enable();
  // Joined without the lock: the task may need it to finish.
  if (started) {
    const int rc = pthread_join(thread, nullptr);
    if (rc != 0) GKI_LOG_AS(LOG_ERR, who, "pthread_join() FAILED: result: %d\n", rc);
  }
  gki_exit_task(task_id, true);
  return true;
}

// Sets the event bit of every mailbox that holds a message. Event mutex held;
// the mailbox heads are written under the global lock, hence the atomic read.
void gki_mark_mbox_events(uint8_t task_id) {
  tGKI_TASK &task = gki_cb.task[task_id];
  for (uint8_t m = 0; m < NUM_TASK_MBOX; ++m) {
    if (gki_mbox_first(task_id, m).load(std::memory_order_acquire) != nullptr || task.mbox_taken[m] != nullptr)
      task.pending |= EVENT_MASK(m);
  }
}

// A task thread's own id and the incarnation of the task it runs, so that
// GKI_get_taskid on a task's thread needs no lock and no scan.
struct tGKI_SELF {
  uint8_t task_id = GKI_INVALID_TASK;
  uint32_t incarnation = 0;
};
thread_local tGKI_SELF gki_self;

// The calling thread's task id by comparing thread ids. Global lock taken.
uint8_t gki_find_taskid(pthread_t self) {
  GkiLock lock;
  for (uint8_t t = 0; t < GKI_MAX_TASKS; ++t) {
    if (gki_cb.task[t].thread_started && pthread_equal(gki_cb.task[t].thread_id, self)) return t;
  }
  return GKI_INVALID_TASK;
}

void *gki_task_entry(void *arg) {
  const auto task_id = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg));
  tGKI_TASK &task = gki_cb.task[task_id];
  GKI_disable();
  task.thread_id = pthread_self();
  task.thread_started = true;
  gki_self = {task_id, task.incarnation};
  const char *name = gki_name_text(task.name);
  const TASKPTR entry = task.entry;
  void *param = task.param;
  GKI_enable();

  QX_LOGF(LOG_INFO, "GKI_LINUX", "gki_task_entry task_id=%i [%s] starting\n", task_id, name);
  char thread_name[16];  // the kernel keeps 15 characters
  snprintf(thread_name, sizeof(thread_name), "%s", name);
  pthread_setname_np(pthread_self(), thread_name);
  if (entry != nullptr) entry(param);
  QX_LOGF(LOG_INFO, "GKI_LINUX", "gki_task task_id=%i [%s] terminating\n", task_id, name);
  return nullptr;
}

}  // namespace

extern "C" int GKI_init(void) {
  memset(&gki_cb, 0, sizeof(gki_cb));
  gki_buffer_init();
  gki_timers_init();
  gki_alarm_service_init();
  struct tms unused;
  gki_cb.tick_count = static_cast<uint32_t>(times(&unused));

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&gki_cb.lock, &attr);
  pthread_mutexattr_destroy(&attr);

  return gki_tick_timer_create();
}

extern "C" uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char *taskname, uint16_t *stack) {
  (void)stack;
  if (task_id >= GKI_MAX_TASKS) {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "Error! task ID > max task allowed\n");
    return 1;
  }
  tGKI_TASK &task = gki_cb.task[task_id];
  GKI_disable();
  task.pending = 0;
  task.name = taskname;
  task.entry = task_entry;
  task.param = nullptr;
  task.thread_started = false;
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&task.evt_mutex, nullptr);
  pthread_cond_init(&task.evt_cond, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  task.sync_valid = true;
  gki_bump_task_incarnation(task_id);
  gki_set_task_state(task_id, GKI_TASK_READY);

  // The thread starts at SCHED_OTHER 0 through its attributes rather than
  // being set so after it runs: a task raises its own priority first thing,
  // and a later change from here would undo that.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  sched_param param{};
  param.sched_priority = 0;
  pthread_attr_setschedparam(&attr, &param);
  // Still under the lock, so no one sees a live task without its thread id.
  pthread_t thread;
  const int rc = qx_pthread_create(&thread, &attr, gki_task_entry,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(task_id)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // A task without a thread is dead: nothing is sent to it or joined.
    gki_set_task_state(task_id, GKI_TASK_DEAD);
    gki_destroy_task_sync(task);
    GKI_enable();
    QX_LOGF(LOG_ERR, "GKI_LINUX", "pthread_create failed(%d), %s!\n", rc, gki_name_text(taskname));
    QX_CBK_DiagMessage(kDiagTaskCreateFailed, 0);
    return 1;
  }
  task.thread_id = thread;
  task.thread_started = true;
  GKI_enable();
  return 0;
}

extern "C" void GKI_exit_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  // Another thread may end a task that still runs: the messages its reads
  // took stay its own.
  bool started;
  {
    GkiLock lock;
    started = gki_cb.task[task_id].thread_started;
  }
  gki_exit_task(task_id, !started || GKI_get_taskid() == task_id);
}

namespace {
void gki_exit_task(uint8_t task_id, bool reads_ended) {
  GKI_disable();
  tGKI_TASK &task = gki_cb.task[task_id];
  gki_set_task_state(task_id, GKI_TASK_DEAD);
  gki_destroy_task_sync(task);
  task.thread_started = false;
  gki_bump_task_incarnation(task_id);
  // Nothing can be posted to a dead task, so what it left unread goes now.
  gki_free_task_mailboxes(task_id, reads_ended);
  GKI_enable();
  QX_LOGF(LOG_INFO, "GKI_LINUX", "GKI_exit_task %d done\n", task_id);
}
}  // namespace

extern "C" void GKI_destroy_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  if (gki_end_task(task_id, true, __func__))
    QX_LOGF(LOG_INFO, "GKI_LINUX", "GKI_shutdown(): task [%s] terminated\n\n",
            gki_name_text(gki_cb.task[task_id].name));
}

extern "C" void GKI_task_self_cleanup(uint8_t task_id) {
  const uint8_t self = GKI_get_taskid();
  if (self != task_id) {
    QX_LOGF(LOG_ERR, "GKI_LINUX", "%s: Wrong context - current task %d is not the given task id %d\n", __func__, self,
            task_id);
    return;
  }
  GKI_disable();
  if (gki_task_state(task_id) != GKI_TASK_READY) {
    GKI_enable();
    return;
  }
  gki_mark_task_dead(task_id);
  gki_timers_stop_task(task_id);
  GKI_enable();
  GKI_exit_task(task_id);
  pthread_detach(pthread_self());
}

extern "C" void GKI_stop(void) {
  for (uint8_t t = 0; t < GKI_MAX_TASKS; ++t) {
    if (gki_task_state(t) == GKI_TASK_READY) GKI_exit_task(t);
  }
}

extern "C" void GKI_shutdown(void) {
  // Tasks end before the pools go, so none touches freed buffer memory.
  for (int t = GKI_MAX_TASKS - 1; t >= 0; --t) gki_end_task(static_cast<uint8_t>(t), false, __func__);
  gki_dealloc_free_queue();
  // The tick timer goes before the lock its expiry handler takes.
  gki_tick_timer_delete();
  pthread_mutex_destroy(&gki_cb.lock);
}

extern "C" void GKI_run(void *param) { (void)param; }

extern "C" uint16_t GKI_wait(uint16_t mask, uint32_t timeout) {
  const uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS) return 0;
  tGKI_TASK &task = gki_cb.task[task_id];

  timespec deadline{};
  if (timeout != 0) deadline = qx_deadline_after(CLOCK_MONOTONIC, timeout);

  pthread_mutex_lock(&task.evt_mutex);
  if ((task.pending & mask) == 0) {
    // Wakes for bits outside the mask and spurious wake-ups go back to sleep.
    while ((task.pending & mask) == 0 && gki_task_state(task_id) != GKI_TASK_DEAD) {
      const int rc = timeout != 0 ? pthread_cond_timedwait(&task.evt_cond, &task.evt_mutex, &deadline)
                                  : pthread_cond_wait(&task.evt_cond, &task.evt_mutex);
      gki_mark_mbox_events(task_id);
      if (rc != 0) break;  // the deadline passed
    }
    if (gki_task_state(task_id) == GKI_TASK_DEAD) {
      task.pending = 0;
      pthread_mutex_unlock(&task.evt_mutex);
      return TASK_SHUTDOWN_EVT_MASK;
    }
  }
  const uint16_t events = task.pending & mask;
  task.pending &= static_cast<uint16_t>(~mask);
  pthread_mutex_unlock(&task.evt_mutex);
  return events;
}

bool gki_send_event_locked(uint8_t task_id, uint16_t event) {
  tGKI_TASK &task = gki_cb.task[task_id];
  if (!task.sync_valid) return false;
  pthread_mutex_lock(&task.evt_mutex);
  task.pending |= event;
  pthread_cond_signal(&task.evt_cond);
  pthread_mutex_unlock(&task.evt_mutex);
  return true;
}

extern "C" uint8_t GKI_send_event(uint8_t task_id, uint16_t event) {
  if (task_id >= GKI_MAX_TASKS) return 1;
  gki_flush_sends();  // messages this thread holds back go first
  // Under the global lock the event mutex cannot be destroyed meanwhile.
  GkiLock lock;
  return gki_send_event_locked(task_id, event) ? 0 : 1;
}

extern "C" uint8_t GKI_get_taskid(void) {
  // A task's own thread knows its id while the task has not exited since.
  const tGKI_SELF self = gki_self;
  if (self.task_id < GKI_MAX_TASKS && gki_task_incarnation(self.task_id) == self.incarnation) return self.task_id;
  return gki_find_taskid(pthread_self());
}

extern "C" const char *GKI_map_taskname(uint8_t task_id) {
  if (task_id == GKI_MAX_TASKS) task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS) return "BAD";
  GKI_disable();
  const char *name = gki_cb.task[task_id].name;
  GKI_enable();
  return name;
}

extern "C" void GKI_delay(uint32_t timeout_ms) {
  timespec remaining = qx_timespec_from_ms(timeout_ms);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

extern "C" void GKI_disable(void) { pthread_mutex_lock(&gki_cb.lock); }

extern "C" void GKI_enable(void) { pthread_mutex_unlock(&gki_cb.lock); }

extern "C" void *GKI_os_malloc(uint32_t size) { return calloc(1, size); }

extern "C" void GKI_os_free(void *p_mem) { free(p_mem); }

extern "C" uint32_t GKI_get_os_tick_count(void) { return GKI_get_tick_count(); }

extern "C" void GKI_exception(uint16_t code, const char *msg) {
  const char *text = msg != nullptr ? msg : "";
  if (qx_log_enabled()) {
    GKI_disable();
    for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
      const GKI_POOL &pool = gki_cb.pool[i];
      QX_LOGF(LOG_ERR, "GKI_LINUX", "pool:%4u free %4u cur %3u max %3u  total%3u\n", static_cast<unsigned>(i),
              static_cast<unsigned>(pool.size), static_cast<unsigned>(pool.cur_cnt),
              static_cast<unsigned>(pool.max_cnt), static_cast<unsigned>(pool.total));
    }
    QX_LOGF(LOG_ERR, "GKI_LINUX", "GKI_exception(): Task State Table\n");
    for (uint8_t t = 0; t < GKI_MAX_TASKS; ++t) {
      if (gki_cb.task[t].name != nullptr)
        QX_LOGF(LOG_ERR, "GKI_LINUX", "TASK ID [%d] task name [%s] state [%d]\n", t, gki_cb.task[t].name,
                gki_task_state(t));
    }
    GKI_enable();
    QX_LOGF(LOG_ERR, "GKI_LINUX", "GKI_exception %d %s\n", code, text);
    QX_LOGF(LOG_ERR, "GKI_LINUX", "********************************************************************\n");
    QX_LOGF(LOG_ERR, "GKI_LINUX", "* GKI_exception(): %d %s\n", code, text);
    QX_LOGF(LOG_ERR, "GKI_LINUX", "********************************************************************\n");
  }
  if (code == GKI_ERROR_OUT_OF_BUFFERS) QX_CBK_DiagMessage(kDiagOutOfBuffers, 0);
  if (code == GKI_ERROR_BUF_CORRUPTED) QX_CBK_DiagMessage(kDiagBufCorrupted, 0);
}
