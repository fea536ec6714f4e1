// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "emulation.h"
#include "fd_ready.h"
#include "osi_fixed_queue.h"

namespace {

using namespace std::chrono_literals;

// Turns a number into a pointer that the tests compare but never dereference. Numbers start at 1
// because item(0) would be null, which try_enqueue aborts on and try_dequeue returns when nothing
// is queued.
void *item(uintptr_t i) { return reinterpret_cast<void *>(i); }

// The dequeue descriptor is readable while an item is queued, the enqueue descriptor while a slot
// is free. With capacity 2 the counts run 0, 1, 2, 1, 0, so each descriptor is seen in both
// states.
TEST(FixedQueue, CapacityBoundsTryEnqueueAndBothDescriptorsFollowTheCounts) {
  osi_fixed_queue *q = fixed_queue_new(2);
  ASSERT_NE(q, nullptr);
  const int out = fixed_queue_get_dequeue_fd(q);
  const int in = fixed_queue_get_enqueue_fd(q);
  EXPECT_EQ(fixed_queue_try_dequeue(q), nullptr);
  EXPECT_FALSE(qxtest::fd_readable(out));
  EXPECT_TRUE(qxtest::fd_readable(in));

  EXPECT_TRUE(fixed_queue_try_enqueue(q, item(1)));
  EXPECT_TRUE(qxtest::fd_readable(out));
  EXPECT_TRUE(fixed_queue_try_enqueue(q, item(2)));
  EXPECT_FALSE(qxtest::fd_readable(in));
  // A full queue refuses the item at once instead of blocking. The later dequeues give 1, 2 and
  // then null, so the refused 3 left nothing behind.
  EXPECT_FALSE(fixed_queue_try_enqueue(q, item(3)));

  EXPECT_EQ(fixed_queue_try_dequeue(q), item(1));
  EXPECT_TRUE(qxtest::fd_readable(in));
  EXPECT_EQ(fixed_queue_dequeue(q), item(2));
  EXPECT_FALSE(qxtest::fd_readable(out));
  EXPECT_EQ(fixed_queue_try_dequeue(q), nullptr);
  fixed_queue_free(q, nullptr);
}

TEST(FixedQueue, BlockingDequeueWakesWhenAnotherThreadEnqueues) {
  osi_fixed_queue *q = fixed_queue_new(2);
  std::atomic<void *> got{nullptr};
  std::thread consumer([&] { got.store(fixed_queue_dequeue(q)); });
  std::this_thread::sleep_for(50ms);
  // The sleep gives the consumer time to block. A dequeue that wrongly returned null would pass
  // here, but would fail the comparison with item(7) after the join.
  EXPECT_EQ(got.load(), nullptr);
  ASSERT_TRUE(fixed_queue_enqueue(q, item(7)));
  consumer.join();
  EXPECT_EQ(got.load(), item(7));
  fixed_queue_free(q, nullptr);
}

TEST(FixedQueue, BlockingEnqueueOnAFullQueueWakesWhenAnotherThreadDequeues) {
  osi_fixed_queue *q = fixed_queue_new(1);
  // Fills the only slot, so the producer's enqueue has to wait for a dequeue.
  ASSERT_TRUE(fixed_queue_enqueue(q, item(1)));
  std::atomic<bool> queued{false};
  std::thread producer([&] { queued.store(fixed_queue_enqueue(q, item(2))); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued.load());
  EXPECT_EQ(fixed_queue_dequeue(q), item(1));
  // The join can finish only once the blocked enqueue has returned, and it also keeps the queue
  // from being freed under the producer.
  producer.join();
  EXPECT_TRUE(queued.load());
  EXPECT_EQ(fixed_queue_dequeue(q), item(2));
  fixed_queue_free(q, nullptr);
}

TEST(FixedQueue, ItemsCrossThreadsInOrderThroughASmallQueue) {
  constexpr uintptr_t kItems = 5000;
  // Four slots for 5000 items let either side run into a full or an empty queue many times.
  osi_fixed_queue *q = fixed_queue_new(4);
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kItems; ++i) ASSERT_TRUE(fixed_queue_enqueue(q, item(i)));
  });
  std::vector<uintptr_t> received;
  for (uintptr_t i = 1; i <= kItems; ++i) received.push_back(reinterpret_cast<uintptr_t>(fixed_queue_dequeue(q)));
  producer.join();
  // Index 0 must hold item 1, so one lost, repeated or swapped item shows up as a mismatch.
  for (uintptr_t i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i + 1);
  EXPECT_FALSE(qxtest::fd_readable(fixed_queue_get_dequeue_fd(q)));
  fixed_queue_free(q, nullptr);
}

std::vector<uintptr_t> g_freed;
void record_free(void *data) { g_freed.push_back(reinterpret_cast<uintptr_t>(data)); }

TEST(FixedQueue, FreeHandsEveryQueuedItemToTheFreeFunction) {
  g_freed.clear();
  osi_fixed_queue *q = fixed_queue_new(4);
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(fixed_queue_try_enqueue(q, item(i)));
  EXPECT_EQ(fixed_queue_try_dequeue(q), item(1));
  fixed_queue_free(q, record_free);
  // Item 1 was dequeued and belongs to the caller again, so the free function gets just 2 and 3,
  // in queue order.
  EXPECT_EQ(g_freed, (std::vector<uintptr_t>{2, 3}));
  fixed_queue_free(nullptr, record_free);
}

TEST(FixedQueueDeathTest, MissingArgumentsAbortNamingThem) {
  qxtest::threadsafe_death_tests();
  osi_fixed_queue *q = fixed_queue_new(1);
  // The abort happens in a child process, so the parent's queue is still intact and has to be
  // freed below.
  EXPECT_DEATH(fixed_queue_try_enqueue(q, nullptr), "data != NULL");
  EXPECT_DEATH(fixed_queue_try_dequeue(nullptr), "queue != NULL");
  fixed_queue_free(q, nullptr);
}

}  // namespace
