// A worker thread: a reactor loop that runs posted work items one at a time,
// in posting order, on the worker's own thread.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct osi_thread osi_thread;

typedef void (*thread_fn)(void *context);

// Starts a worker named `name` (up to 15 characters are kept). None when it
// cannot be started.
osi_thread *thread_new(const char *name);
// Stops the worker and joins it. Work still queued then runs on the worker up
// to 257 items; anything beyond is dropped unrun. Must not be called on the
// worker itself.
void thread_free(osi_thread *thread);

// Queues function(context). From other threads it waits while the work queue
// (256 items) is full. From the worker itself it never waits and never drops:
// work that finds the queue full is kept aside and still runs in posting
// order. False only when the item cannot be allocated.
bool thread_post(osi_thread *thread, thread_fn function, void *context);
// As thread_post, but false at once (the item dropped) when the queue is full.
bool thread_try_post(osi_thread *thread, thread_fn function, void *context);

void thread_stop(osi_thread *thread);
const char *thread_name(const osi_thread *thread);

#ifdef __cplusplus
}
#endif
