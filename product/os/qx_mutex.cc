/*
 * Puts a pthread mutex behind a heap handle. The lock and unlock calls reject a null handle, trace
 * their caller and return the pthread result unchanged, so later failures are positive error
 * numbers, such as EBUSY from trylock.
 */
#include <cerrno>
#include <pthread.h>

#include "osi_heap.h"
#include "qx_deadline.h"
#include "qx_log.h"
#include "qx_thread.h"

struct qx_mutex {
  pthread_mutex_t mutex;
};

// The caller trace of every mutex call, written whatever the log switch says.
#define QX_MUTEX_TRACE(caller, line)                                                                 \
  do {                                                                                               \
    if ((caller) != nullptr && (line) != 0)                                                          \
      qx_log_write(LOG_INFO, "qx_dsp %s(%d): fun:%s, line:%.4d\n", __func__, __LINE__, caller, line); \
  } while (0)

extern "C" qx_mutex *qx_mutex_create(void) {
  auto mutex = osi_make<qx_mutex>();
  if (!mutex) return nullptr;
  // Default attributes: a thread must not lock it again while holding it.
  if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) return nullptr;
  return mutex.release();
}

extern "C" int qx_mutex_lock_dbg(qx_mutex *mutex, const char *caller, int line) {
  if (mutex == nullptr) return -1;
  // Traced before locking, so the attempt is logged even when the call then blocks.
  QX_MUTEX_TRACE(caller, line);
  return pthread_mutex_lock(&mutex->mutex);
}

extern "C" int qx_mutex_trylock_dbg(qx_mutex *mutex, const char *caller, int line) {
  if (mutex == nullptr) return -1;
  QX_MUTEX_TRACE(caller, line);
  return pthread_mutex_trylock(&mutex->mutex);
}

extern "C" int qx_mutex_unlock_dbg(qx_mutex *mutex, const char *caller, int line) {
  if (mutex == nullptr) return -1;
  QX_MUTEX_TRACE(caller, line);
  return pthread_mutex_unlock(&mutex->mutex);
}

extern "C" int qx_mutex_timedlock_dbg(qx_mutex *mutex, int timeout_ms, const char *caller, int line) {
  if (mutex == nullptr) return -1;
  QX_MUTEX_TRACE(caller, line);
  // pthread_mutex_timedlock measures against CLOCK_REALTIME, so the deadline must too: 1500 ms
  // from 10.7 s gives 12.2 s.
  timespec deadline = qx_deadline_after(CLOCK_REALTIME, timeout_ms);
  return pthread_mutex_timedlock(&mutex->mutex, &deadline);
}

extern "C" int qx_mutex_destroy(qx_mutex *mutex) {
  if (mutex == nullptr) return -1;
  // No thread may still hold or await the mutex: the handle is released whatever this returns.
  pthread_mutex_destroy(&mutex->mutex);
  osi_release(mutex);
  return 0;
}
