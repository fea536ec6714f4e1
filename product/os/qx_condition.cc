/*
 * Pairs a pthread condition with a private mutex in one heap handle, made by create and freed by
 * destroy. The mutex only serves the pthread wait calls and guards no caller state, so callers
 * keep their own flag under their own lock.
 */
#include <cerrno>
#include <pthread.h>

#include "osi_heap.h"
#include "qx_deadline.h"
#include "qx_thread.h"

struct qx_condition {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
};

extern "C" qx_condition *qx_condition_create(void) {
  auto cond = osi_make<qx_condition>();
  if (!cond) return nullptr;
  if (pthread_mutex_init(&cond->mutex, nullptr) != 0) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock the timed wait builds its deadline on; the default would be CLOCK_REALTIME.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&cond->mutex);
    return nullptr;
  }
  return cond.release();
}

extern "C" int qx_condition_destroy(qx_condition *cond) {
  if (cond == nullptr) return -1;
  pthread_cond_destroy(&cond->cond);
  pthread_mutex_destroy(&cond->mutex);
  osi_release(cond);
  return 0;
}

extern "C" int qx_condition_signal(qx_condition *cond) {
  if (cond == nullptr) return -1;
  pthread_cond_broadcast(&cond->cond);
  return 0;
}

extern "C" int qx_condition_wait(qx_condition *cond, int timeout_ms) {
  if (cond == nullptr) return -1;
  pthread_mutex_lock(&cond->mutex);
  int rc;
  if (timeout_ms <= 0) {
    rc = pthread_cond_wait(&cond->cond, &cond->mutex);
  } else {
    timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, timeout_ms);
    rc = pthread_cond_timedwait(&cond->cond, &cond->mutex, &deadline);
  }
  pthread_mutex_unlock(&cond->mutex);
  // Other errors also come back as 0, so 0 does not prove that a signal came.
  return rc == ETIMEDOUT ? -2 : 0;
}
