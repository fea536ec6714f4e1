#include "qx_thread.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <pthread.h>

#include "osi_heap.h"
#include "qx_deadline.h"
#include "qx_log.h"
#include "qx_pthread.h"

struct qx_thread {
  pthread_t id;  // first member: callers may join through the first word
  qx_thread_fn function;
  std::atomic<int> delay;  // ms still to count down; -50 once done
  void *argument;
  bool detached;
  std::atomic<int> run;  // 1 at creation; cleared to cancel or stop
  // Guarded by the registry mutex.
  bool finished;  // the function has returned (or was skipped)
  bool orphaned;  // a joinable handle destroyed while its thread ran: the thread frees it
  qx_thread *prev;
  qx_thread *next;
};

namespace {

constexpr int kStepMs = 50;
constexpr int kDoneDelay = -50;
constexpr int kRealtimePriority = 30;

// Every handle not yet freed. A call with a handle that is no longer listed
// (a detached thread that has ended and freed it) answers as for a finished
// thread without touching the memory. The mutex also orders a detached
// thread's end after its creator has stored the thread id.
std::mutex g_registry_mutex;
qx_thread *g_registry = nullptr;

void registry_link(qx_thread *thread) {
  thread->prev = nullptr;
  thread->next = g_registry;
  if (g_registry != nullptr) g_registry->prev = thread;
  g_registry = thread;
}

void registry_unlink(qx_thread *thread) {
  if (thread->prev != nullptr)
    thread->prev->next = thread->next;
  else
    g_registry = thread->next;
  if (thread->next != nullptr) thread->next->prev = thread->prev;
}

// Compares addresses only: `thread` may point at freed memory.
bool registry_contains(const qx_thread *thread) {
  for (const qx_thread *t = g_registry; t != nullptr; t = t->next)
    if (t == thread) return true;
  return false;
}

// A handle that is listed and whose function has not finished.
bool registry_running(const qx_thread *thread) { return registry_contains(thread) && !thread->finished; }

void qx_sleep_ms(int ms) {
  const timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, ms);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void *qx_thread_entry(void *arg) {
  auto *thread = static_cast<qx_thread *>(arg);
  // The thread was created detached through its attributes when it is one.
  while (thread->delay.load() > 0) {
    thread->delay.fetch_sub(kStepMs);
    qx_sleep_ms(kStepMs);
  }
  if (thread->run.load() != 0) thread->function(thread->argument);
  thread->run.store(0);
  thread->delay.store(kDoneDelay);

  std::unique_lock<std::mutex> lock(g_registry_mutex);
  thread->finished = true;
  if (thread->detached || thread->orphaned) {
    registry_unlink(thread);
    lock.unlock();
    osi_release(thread);
  }
  return nullptr;
}

}  // namespace

extern "C" qx_thread *qx_thread_create_internal(qx_thread_fn function, void *argument, bool detached, int delay_ms,
                                                bool critical) {
  auto thread = osi_make<qx_thread>();
  if (!thread) return nullptr;
  thread->function = function;
  thread->delay.store(delay_ms);
  thread->argument = argument;
  thread->detached = detached;
  thread->run.store(1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  int ret;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry_link(thread.get());
    if (delay_ms >= 1 || critical)
      ret = qx_rt_thread_create(&thread->id, &attr, kRealtimePriority, qx_thread_entry, thread.get());
    else
      ret = qx_pthread_create(&thread->id, &attr, qx_thread_entry, thread.get());
    if (ret != 0) registry_unlink(thread.get());
  }
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    qx_log_write(LOG_ERR, "qx_dsp %s(%d): pthread_create error ret = %d\n", __func__, __LINE__, ret);
    return nullptr;
  }
  // A detached thread owns its handle from here on.
  return thread.release();
}

extern "C" qx_thread *qx_joinable_thread_create(qx_thread_fn function, void *argument) {
  return qx_thread_create_internal(function, argument, false, 0, false);
}

extern "C" qx_thread *qx_detached_thread_create(qx_thread_fn function, void *argument) {
  return qx_thread_create_internal(function, argument, true, 0, false);
}

extern "C" qx_thread *qx_critical_thread_create(qx_thread_fn function, void *argument) {
  return qx_thread_create_internal(function, argument, true, 0, true);
}

extern "C" qx_thread *qx_delay_thread_create(qx_thread_fn function, void *argument, int delay_ms) {
  if (delay_ms < 0) return nullptr;
  return qx_thread_create_internal(function, argument, true, delay_ms, false);
}

extern "C" int qx_thread_setdelay(qx_thread *thread, int ms) {
  if (thread == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!registry_running(thread) || thread->delay.load() == 0) return -1;
  thread->delay.store(ms);
  if (ms == 0) thread->run.store(0);
  return 0;
}

extern "C" int qx_thread_isloop(qx_thread *thread) {
  if (thread == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return registry_running(thread) ? thread->run.load() : 0;
}

extern "C" int qx_thread_kill(qx_thread *thread) {
  if (thread == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!registry_running(thread)) return -1;
  thread->run.store(0);
  thread->delay.store(kDoneDelay);
  return 0;
}

extern "C" int qx_thread_join(qx_thread *thread) {
  if (thread == nullptr) return -1;
  pthread_t id;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (!registry_contains(thread) || thread->orphaned) return -1;
    if (!thread->finished) {
      thread->run.store(0);
      thread->delay.store(kDoneDelay);
    }
    if (thread->detached) return -1;
    id = thread->id;
  }
  if (pthread_join(id, nullptr) != 0) return -1;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry_unlink(thread);
  }
  osi_release(thread);
  return 0;
}

extern "C" bool qx_thread_is_self(qx_thread *thread) {
  if (thread == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return registry_contains(thread) && pthread_equal(pthread_self(), thread->id);
}

extern "C" int qx_thread_destroy(qx_thread *thread) {
  if (thread == nullptr) return -1;
  std::unique_lock<std::mutex> lock(g_registry_mutex);
  if (!registry_contains(thread)) return -1;
  if (thread->detached || thread->orphaned) return 0;
  if (!thread->finished) {
    thread->orphaned = true;
    return 0;
  }
  registry_unlink(thread);
  lock.unlock();
  osi_release(thread);
  return 0;
}
