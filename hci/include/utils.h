// The transport's locked buffer queues and small helpers.
//
// Queued buffers are GKI buffers chained through the transport's own link in
// their GKI headers, so queueing never allocates and a buffer sits in at most
// one transport queue (its BUFFER_Q link stays free for the stack). One
// global mutex guards every transport queue (transmit, UART receive, ACL
// reassembly) and the btsnoop file.
#pragma once

#include <stdint.h>

#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

void utils_queue_init(BUFFER_Q *queue);
void utils_enqueue(BUFFER_Q *queue, void *buffer);
void utils_enqueue_head(BUFFER_Q *queue, void *buffer);
// The head of the queue, unlinked; none for an empty queue or no queue.
void *utils_dequeue(BUFFER_Q *queue);
// The buffer queued after `buffer`; none at the tail.
void *utils_getnext(void *buffer);
// Unlinks `buffer` from anywhere in the queue; none when it is not there.
void *utils_remove_from_queue(BUFFER_Q *queue, void *buffer);

// The same for callers that already hold the mutex.
void utils_enqueue_unlocked(BUFFER_Q *queue, void *buffer);
void utils_enqueue_head_unlocked(BUFFER_Q *queue, void *buffer);
void *utils_dequeue_unlocked(BUFFER_Q *queue);
void *utils_remove_from_queue_unlocked(BUFFER_Q *queue, void *buffer);
void *utils_getnext_unlocked(void *buffer);

void utils_lock(void);
void utils_unlock(void);

// Sleeps `ms` milliseconds, resuming after interruptions.
void utils_delay(uint32_t ms);

// `value` with its 16 bits in reverse order.
uint16_t bitrev16(uint16_t value);

#ifdef __cplusplus
}

// Holds the transport mutex for a scope.
class UtilsLockGuard {
 public:
  UtilsLockGuard() { utils_lock(); }
  ~UtilsLockGuard() { utils_unlock(); }
  UtilsLockGuard(const UtilsLockGuard &) = delete;
  UtilsLockGuard &operator=(const UtilsLockGuard &) = delete;
};
#endif
