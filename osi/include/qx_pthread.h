// Thread creation and real-time scheduling for every thread of the library.
//
// Threads and thread-notified POSIX timers that run at SCHED_RR go through
// the qx_rt_* helpers. When the process may not use real-time scheduling (an
// unprivileged host application) or the setting turns it off, they fall back
// to normal scheduling with one warning, instead of failing to start (a
// thread) or losing every expiry silently (a timer).
#pragma once

#include <pthread.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// pthread_create with the test seam below. All library threads use it.
int qx_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);

// Creates a thread at SCHED_RR `priority` (or normally, see above). `attr`
// may carry other settings (detach state, stack size); it is not changed.
int qx_rt_thread_create(pthread_t *thread, const pthread_attr_t *attr, int priority,
                        void *(*start)(void *), void *arg);

// Sets explicit SCHED_RR `priority` on an initialised attribute object when
// real-time scheduling is in use; returns true when it did. For the
// sigev_notify_attributes of thread-notified timers.
bool qx_rt_prepare_attr(pthread_attr_t *attr, int priority);

// Moves the calling thread to SCHED_RR `priority`. Returns 0, or the error
// when real-time scheduling is in use but the call failed; returns 0 without
// a change when it is not in use.
int qx_rt_set_self(int priority);

// Whether real-time scheduling is in use: the setting is on (environment
// QXBT_REALTIME=0 turns it off at start) and the process may use it.
bool qx_rt_in_use(void);
// The setting; tests and the product may turn real-time scheduling off.
void qx_rt_set_enabled(bool enabled);

// Test seam: the next `count` calls of qx_pthread_create fail with `error`.
void qx_pthread_fail_next(int count, int error);

#ifdef __cplusplus
}
#endif
