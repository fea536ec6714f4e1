// The product's threads, mutexes and condition variables.
//
// Threads are joinable, detached, or delayed one-shot: a delayed thread
// counts its delay down in 50 ms steps and then runs its function once,
// unless the delay was changed or cancelled meanwhile.
//
// Handles: a detached (or delayed) thread frees its own handle when it ends.
// The calls below that take a handle recognise a handle whose thread has
// already ended and freed it, and answer as for a finished thread instead of
// touching it (a handle's address may be reused by a later thread, so callers
// still drop their copy once the thread is known to have ended). A joinable thread's handle belongs to its creator: it is
// freed by qx_thread_join or qx_thread_destroy, never by the thread.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The first member of the record is the thread's pthread_t.
typedef struct qx_thread qx_thread;
typedef struct qx_mutex qx_mutex;
typedef struct qx_condition qx_condition;

typedef void *(*qx_thread_fn)(void *argument);

// Results: the handle, or none when the thread cannot be started (logged).
qx_thread *qx_joinable_thread_create(qx_thread_fn function, void *argument);
qx_thread *qx_detached_thread_create(qx_thread_fn function, void *argument);
// Detached, SCHED_RR 30.
qx_thread *qx_critical_thread_create(qx_thread_fn function, void *argument);
// Detached; SCHED_RR 30 for a delay of 1 ms or more; none for a negative delay.
qx_thread *qx_delay_thread_create(qx_thread_fn function, void *argument, int delay_ms);
qx_thread *qx_thread_create_internal(qx_thread_fn function, void *argument, bool detached, int delay_ms,
                                     bool critical);

// ms above 0 restarts the countdown with ms; 0 ends it without running the
// function. 0, or -1 for none, a finished thread or a countdown that has run out.
int qx_thread_setdelay(qx_thread *thread, int ms);
// The run flag of a thread that has not finished, else 0. A long-running
// function polls it to know when to stop.
int qx_thread_isloop(qx_thread *thread);
// Asks the thread to stop: clears the run flag and ends any countdown (the
// thread's function must poll qx_thread_isloop). 0, or -1 for none or a
// finished thread.
int qx_thread_kill(qx_thread *thread);
// Clears the run flag, joins a joinable thread (also one that has already
// finished) and frees its handle. 0, or -1 for none, a detached thread or a
// failed join.
int qx_thread_join(qx_thread *thread);
bool qx_thread_is_self(qx_thread *thread);
// Frees a joinable thread's handle (once the thread has ended, when it is
// still running); does nothing for a detached one. -1 for none, else 0.
int qx_thread_destroy(qx_thread *thread);

// Mutexes: -1 for none, else the pthread result. With a caller name and a
// non-zero line, each call first logs the caller.
qx_mutex *qx_mutex_create(void);
int qx_mutex_lock_dbg(qx_mutex *mutex, const char *caller, int line);
int qx_mutex_trylock_dbg(qx_mutex *mutex, const char *caller, int line);
int qx_mutex_unlock_dbg(qx_mutex *mutex, const char *caller, int line);
int qx_mutex_timedlock_dbg(qx_mutex *mutex, int timeout_ms, const char *caller, int line);
int qx_mutex_destroy(qx_mutex *mutex);

// Conditions keep no predicate: a signal sent while nobody waits is lost, so
// a waiter must check its own state after every return.
qx_condition *qx_condition_create(void);
int qx_condition_destroy(qx_condition *cond);
// Wakes every current waiter. -1 for none, else 0.
int qx_condition_signal(qx_condition *cond);
// Waits once: forever for a timeout of 0 or less, else up to timeout_ms on
// the monotonic clock. 0 woken (also spuriously), -2 timed out, -1 for none.
int qx_condition_wait(qx_condition *cond, int timeout_ms);

#ifdef __cplusplus
}
#endif
