#include "osi_thread.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>

#include "osi_assert.h"
#include "osi_fixed_queue.h"
#include "osi_heap.h"
#include "osi_list.h"
#include "osi_reactor.h"
#include "osi_semaphore.h"
#include "qx_log.h"
#include "qx_pthread.h"

namespace {

constexpr size_t kWorkQueueCapacity = 256;
constexpr int kWorkerPriority = 16;

struct work_item {
  thread_fn function;
  void *context;
  uint64_t seq;  // posting order across the work queue and the overflow list
};

}  // namespace

struct osi_thread {
  pthread_t pthread_id;
  char name[16];
  osi_reactor *reactor;
  osi_fixed_queue *work_queue;
  osi_reactor_object queue_object;
  osi_semaphore *start_sem;
  bool started;
  std::atomic<uint64_t> next_seq;
  // Touched by the worker alone (and by thread_free after the join):
  // the worker's own posts that found the work queue full, in posting order,
  // and an item taken off the work queue that must wait for older overflow.
  osi_list *overflow;
  work_item *held;
};

namespace {

// The stack's long-lived threads run at SCHED_RR 16.
void thread_raise_priority() { qx_rt_set_self(kWorkerPriority); }

void work_item_free(void *item) { osi_release(static_cast<work_item *>(item)); }

void work_item_run(work_item *item) {
  if (item == nullptr) return;
  item->function(item->context);
  work_item_free(item);
}

bool thread_queue_readable(const osi_thread *thread) {
  pollfd pfd{fixed_queue_get_dequeue_fd(thread->work_queue), POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

// The oldest waiting item across the work queue and the overflow list, or none.
work_item *thread_next_item(osi_thread *thread) {
  if (thread->held == nullptr) thread->held = static_cast<work_item *>(fixed_queue_try_dequeue(thread->work_queue));
  if (!list_is_empty(thread->overflow)) {
    auto *oldest = static_cast<work_item *>(list_front(thread->overflow));
    if (thread->held == nullptr || oldest->seq < thread->held->seq) {
      list_remove(thread->overflow, oldest);
      return oldest;
    }
  }
  work_item *item = thread->held;
  thread->held = nullptr;
  return item;
}

// The work queue's descriptor is readable. Runs the next item; overflow work
// has no descriptor of its own, so it is run here for as long as the queue
// gives no further wake-up.
void work_queue_read_cb(void *context) {
  auto *thread = static_cast<osi_thread *>(context);
  do {
    work_item_run(thread_next_item(thread));
  } while (thread->held != nullptr || (!list_is_empty(thread->overflow) && !thread_queue_readable(thread)));
}

void *run_thread(void *arg) {
  auto *thread = static_cast<osi_thread *>(arg);
  pthread_setname_np(pthread_self(), thread->name);
  thread_raise_priority();
  thread->queue_object = osi_reactor_object{thread, fixed_queue_get_dequeue_fd(thread->work_queue),
                                            REACTOR_INTEREST_READ, work_queue_read_cb, nullptr};
  thread->started = reactor_register(thread->reactor, &thread->queue_object);
  semaphore_post(thread->start_sem);
  if (!thread->started) return nullptr;

  reactor_start(thread->reactor);
  reactor_unregister(thread->reactor, &thread->queue_object);

  // Work still queued runs now, up to one more item than the queue holds.
  size_t ran = 0;
  for (; ran < kWorkQueueCapacity + 1; ++ran) {
    work_item *item = thread_next_item(thread);
    if (item == nullptr) break;
    work_item_run(item);
  }
  if (ran == kWorkQueueCapacity + 1)
    QX_LOGF(LOG_INFO, "osi_thread", "%s growing event queue on shutdown.\n", __func__);
  return nullptr;
}

void thread_release(osi_thread *thread) {
  if (thread->held != nullptr) work_item_free(thread->held);
  if (thread->overflow != nullptr) {
    while (!list_is_empty(thread->overflow)) {
      void *item = list_front(thread->overflow);
      list_remove(thread->overflow, item);
      work_item_free(item);
    }
    list_free(thread->overflow);
  }
  fixed_queue_free(thread->work_queue, work_item_free);
  reactor_free(thread->reactor);
  semaphore_free(thread->start_sem);
  osi_release(thread);
}

bool thread_post_item(osi_thread *thread, thread_fn func, void *context, bool wait) {
  OSI_ASSERT(thread != NULL);
  OSI_ASSERT(func != NULL);
  auto item = osi_make<work_item>(func, context, uint64_t{0});
  if (!item) {
    QX_LOGF(LOG_ERR, "osi_thread", "%s unable to allocate memory: %s\n", __func__, strerror(ENOMEM));
    return false;
  }
  item->seq = thread->next_seq.fetch_add(1);
  if (pthread_equal(pthread_self(), thread->pthread_id)) {
    // The worker posting to itself: waiting for a slot would wait for itself.
    if (fixed_queue_try_enqueue(thread->work_queue, item.get())) {
      item.release();
      return true;
    }
    if (!wait) return false;
    if (!list_append(thread->overflow, item.get())) {
      QX_LOGF(LOG_ERR, "osi_thread", "%s unable to allocate memory: %s\n", __func__, strerror(ENOMEM));
      return false;
    }
    item.release();
    return true;
  }
  bool queued = wait ? fixed_queue_enqueue(thread->work_queue, item.get())
                     : fixed_queue_try_enqueue(thread->work_queue, item.get());
  if (queued) item.release();
  return queued;
}

}  // namespace

extern "C" osi_thread *thread_new(const char *name) {
  OSI_ASSERT(name != NULL);
  auto thread = osi_make<osi_thread>();
  if (!thread) return nullptr;
  snprintf(thread->name, sizeof(thread->name), "%s", name);
  thread->reactor = reactor_new();
  thread->work_queue = fixed_queue_new(kWorkQueueCapacity);
  thread->overflow = list_new(nullptr);
  thread->start_sem = semaphore_new(0);
  if (thread->reactor == nullptr || thread->work_queue == nullptr || thread->overflow == nullptr ||
      thread->start_sem == nullptr) {
    thread_release(thread.release());
    return nullptr;
  }
  if (qx_pthread_create(&thread->pthread_id, nullptr, run_thread, thread.get()) != 0) {
    thread_release(thread.release());
    return nullptr;
  }
  semaphore_wait(thread->start_sem);
  semaphore_free(thread->start_sem);
  thread->start_sem = nullptr;
  if (!thread->started) {
    pthread_join(thread->pthread_id, nullptr);
    thread_release(thread.release());
    return nullptr;
  }
  return thread.release();
}

extern "C" void thread_free(osi_thread *thread) {
  if (thread == nullptr) return;
  thread_stop(thread);
  pthread_join(thread->pthread_id, nullptr);
  thread_release(thread);
}

extern "C" bool thread_post(osi_thread *thread, thread_fn function, void *context) {
  return thread_post_item(thread, function, context, true);
}

extern "C" bool thread_try_post(osi_thread *thread, thread_fn function, void *context) {
  return thread_post_item(thread, function, context, false);
}

extern "C" void thread_stop(osi_thread *thread) {
  OSI_ASSERT(thread != NULL);
  reactor_stop(thread->reactor);
}

extern "C" const char *thread_name(const osi_thread *thread) {
  OSI_ASSERT(thread != NULL);
  return thread->name;
}
