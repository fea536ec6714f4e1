// A bounded FIFO of data pointers that may be fed and drained from different
// threads. Two semaphores carry the counts (free slots, queued items), so each
// side can also be watched through a descriptor.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct osi_fixed_queue osi_fixed_queue;

typedef void (*osi_fixed_queue_free_cb)(void *data);

osi_fixed_queue *fixed_queue_new(size_t capacity);
// Hands every queued item to `free_cb` (when given), then frees the queue.
void fixed_queue_free(osi_fixed_queue *queue, osi_fixed_queue_free_cb free_cb);

// Waits for a free slot. False (nothing queued) only when the queue's pipe or
// node allocation fails.
bool fixed_queue_enqueue(osi_fixed_queue *queue, void *data);
// Waits for the oldest item. None only when the queue's pipe fails.
void *fixed_queue_dequeue(osi_fixed_queue *queue);

// False at once when no slot is free or the node cannot be allocated.
bool fixed_queue_try_enqueue(osi_fixed_queue *queue, void *data);
// The oldest item, or none at once.
void *fixed_queue_try_dequeue(osi_fixed_queue *queue);

// Readable while items are queued.
int fixed_queue_get_dequeue_fd(const osi_fixed_queue *queue);
// Readable while slots are free.
int fixed_queue_get_enqueue_fd(const osi_fixed_queue *queue);

#ifdef __cplusplus
}
#endif
