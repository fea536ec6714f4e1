/*
 * A bounded first-in, first-out queue of pointers shared between threads, built on a list, a mutex
 * and two counting semaphores. A producer takes a slot token, appends under the mutex and posts an
 * item token; a consumer does the reverse. Because a token is taken before the list is touched,
 * the list holds no more items than there were slots, and a consumer that got a token finds an
 * item.
 */
#include "osi_fixed_queue.h"

#include <mutex>

#include "osi_assert.h"
#include "osi_heap.h"
#include "osi_list.h"
#include "osi_semaphore.h"

struct osi_fixed_queue {
  osi_list *list;
  osi_semaphore *enqueue_sem;  // free slots
  osi_semaphore *dequeue_sem;  // queued items
  std::mutex mutex;            // guards the list only; the semaphores carry the counts
  size_t capacity;
};

namespace {

// Appends under the mutex once a slot has been taken; gives the slot back
// when the node cannot be allocated.
bool fixed_queue_append(osi_fixed_queue *queue, void *data) {
  bool appended;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    appended = list_append(queue->list, data);
  }
  // Posted after the mutex is released, so a woken thread need not block on it. With capacity 2
  // and one item queued, an enqueue takes the free slots from 1 to 0 and the items from 1 to 2; if
  // the append fails, the free slots go back to 1.
  semaphore_post(appended ? queue->dequeue_sem : queue->enqueue_sem);
  return appended;
}

// Takes the oldest item once an item token has been taken.
void *fixed_queue_take(osi_fixed_queue *queue) {
  void *data;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    data = list_front(queue->list);
    // The search starts at the head, so it matches the front node at once, even if the same
    // pointer is queued twice.
    list_remove(queue->list, data);
  }
  semaphore_post(queue->enqueue_sem);
  return data;
}

}  // namespace

extern "C" osi_fixed_queue *fixed_queue_new(size_t capacity) {
  auto queue = osi_make<osi_fixed_queue>();
  if (!queue) return nullptr;
  queue->capacity = capacity;
  // No free function: removing an item must leave it intact for the consumer.
  queue->list = list_new(nullptr);
  queue->enqueue_sem = semaphore_new(static_cast<unsigned int>(capacity));
  queue->dequeue_sem = semaphore_new(0);
  if (queue->list == nullptr || queue->enqueue_sem == nullptr || queue->dequeue_sem == nullptr) {
    list_free(queue->list);
    semaphore_free(queue->enqueue_sem);
    semaphore_free(queue->dequeue_sem);
    return nullptr;
  }
  return queue.release();
}

extern "C" void fixed_queue_free(osi_fixed_queue *queue, osi_fixed_queue_free_cb free_cb) {
  if (queue == nullptr) return;
  // Runs before list_free, which frees the nodes but not the items. No lock is taken, so no other
  // thread may still use the queue.
  if (free_cb != nullptr) {
    for (osi_list_node *node = list_begin(queue->list); node != list_end(queue->list); node = list_next(node))
      free_cb(list_node(node));
  }
  list_free(queue->list);
  semaphore_free(queue->enqueue_sem);
  semaphore_free(queue->dequeue_sem);
  osi_release(queue);
}

extern "C" bool fixed_queue_enqueue(osi_fixed_queue *queue, void *data) {
  OSI_ASSERT(queue != NULL);
  // Null cannot be an item, since the dequeue calls return nullptr for "nothing taken".
  OSI_ASSERT(data != NULL);
  if (!semaphore_wait(queue->enqueue_sem)) return false;
  return fixed_queue_append(queue, data);
}

extern "C" void *fixed_queue_dequeue(osi_fixed_queue *queue) {
  OSI_ASSERT(queue != NULL);
  if (!semaphore_wait(queue->dequeue_sem)) return nullptr;
  return fixed_queue_take(queue);
}

extern "C" bool fixed_queue_try_enqueue(osi_fixed_queue *queue, void *data) {
  OSI_ASSERT(queue != NULL);
  OSI_ASSERT(data != NULL);
  if (!semaphore_try_wait(queue->enqueue_sem)) return false;
  return fixed_queue_append(queue, data);
}

extern "C" void *fixed_queue_try_dequeue(osi_fixed_queue *queue) {
  OSI_ASSERT(queue != NULL);
  if (!semaphore_try_wait(queue->dequeue_sem)) return nullptr;
  return fixed_queue_take(queue);
}

extern "C" int fixed_queue_get_dequeue_fd(const osi_fixed_queue *queue) {
  OSI_ASSERT(queue != NULL);
  return semaphore_get_fd(queue->dequeue_sem);
}

extern "C" int fixed_queue_get_enqueue_fd(const osi_fixed_queue *queue) {
  OSI_ASSERT(queue != NULL);
  return semaphore_get_fd(queue->enqueue_sem);
}
