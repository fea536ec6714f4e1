// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gki.h"
#include "log_capture.h"
#include "qx_pthread.h"

namespace {

using namespace std::chrono_literals;

// Results a task body reports to the test thread.
template <typename T>
class Channel {
 public:
  void push(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The next item; empty after a generous limit (the test then fails).
  std::optional<T> pop(std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

class Gate {
 public:
  Gate() : future_(promise_.get_future().share()) {}
  void open() { promise_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_;
};

// Task bodies; each task id runs the body set for it before its creation.
std::function<void()> g_body[GKI_MAX_TASKS];
template <int kTask>
int run_body(void *) {
  g_body[kTask]();
  return 0;
}
constexpr TASKPTR kEntries[GKI_MAX_TASKS] = {run_body<0>, run_body<1>, run_body<2>};

// How every long-lived task body ends: wait until told to shut down.
void wait_for_shutdown() {
  while ((GKI_wait(0xFFFF, 0) & TASK_SHUTDOWN_EVT_MASK) == 0) {
  }
}

std::string exception_line(uint16_t code, const std::string &text) {
  return "): GKI_exception " + std::to_string(code) + " " + text + "\n";
}

class GkiTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GKI_init(), 0); }
  void TearDown() override {
    if (!shut_) GKI_shutdown();
    for (auto &body : g_body) body = nullptr;
  }

  void start(uint8_t task_id, const char *name, std::function<void()> body) {
    g_body[task_id] = std::move(body);
    ASSERT_EQ(GKI_create_task(kEntries[task_id], task_id, name, nullptr), 0);
  }
  void shutdown() {
    GKI_shutdown();
    shut_ = true;
  }
  // Waits until a line holding `needle` was logged.
  bool logged_within(const std::string &needle, std::chrono::milliseconds limit = 10000ms) {
    return log_.wait_for(needle, limit);
  }

  qxtest::LogCapture log_;
  qxtest::DiagRecorder diag_;
  bool shut_ = false;
};

TEST_F(GkiTaskTest, WaitReturnsAtOnceForAMessageSentBeforeIt) {
  Gate gate;
  Channel<uint16_t> events;
  Channel<void *> read;
  start(0, "BTU", [&] {
    gate.wait();
    events.push(GKI_wait(TASK_MBOX_0_EVT_MASK, 0));
    void *msg = GKI_read_mbox(0);
    read.push(msg);
    read.push(GKI_read_mbox(0));
    GKI_freebuf(msg);
    wait_for_shutdown();
  });
  void *msg = GKI_getbuf_debug(16, "test", 1);
  GKI_send_msg(0, 0, msg);
  gate.open();
  EXPECT_EQ(events.pop(), TASK_MBOX_0_EVT_MASK);
  EXPECT_EQ(read.pop(), msg);
  EXPECT_EQ(read.pop(), nullptr);
}

TEST_F(GkiTaskTest, WaitClearsOnlyTheMaskedBits) {
  Gate gate;
  Channel<uint16_t> events;
  start(0, "BTU", [&] {
    gate.wait();
    events.push(GKI_wait(TIMER_0_EVT_MASK, 0));
    events.push(GKI_wait(TASK_MBOX_0_EVT_MASK, 1));
    events.push(GKI_wait(TIMER_0_EVT_MASK | TASK_MBOX_0_EVT_MASK, 1));
    wait_for_shutdown();
  });
  ASSERT_EQ(GKI_send_event(0, 0x0011), 0);
  gate.open();
  EXPECT_EQ(events.pop(), 0x0010);
  EXPECT_EQ(events.pop(), 0x0001);  // left pending by the first wait
  EXPECT_EQ(events.pop(), 0);       // both cleared now: the timed wait runs out
}

// Sleeps until the monotonic clock's sub-second part lies in [from, to) ms.
void align_subsecond(long from_ms, long to_ms) {
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = now.tv_nsec / 1000000L;
    if (ms >= from_ms && ms < to_ms) return;
    const long wait_ms = (from_ms - ms + 1000) % 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms == 0 ? 1 : wait_ms));
  }
}

TEST_F(GkiTaskTest, TimedWaitWithNothingPendingRunsItsFullTime) {
  const struct {
    const char *name;
    bool carry;  // start late in a second, so the deadline's nanoseconds pass one second
  } cases[] = {{"plain", false}, {"nanosecond carry", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Channel<std::pair<uint16_t, std::chrono::nanoseconds>> result;
    start(0, "BTU", [&] {
      if (c.carry) align_subsecond(900, 940);
      const auto t0 = std::chrono::steady_clock::now();
      const uint16_t events = GKI_wait(TASK_MBOX_0_EVT_MASK, 100);
      result.push({events, std::chrono::steady_clock::now() - t0});
      wait_for_shutdown();
    });
    auto r = result.pop();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 0);
    EXPECT_GE(r->second, 100ms);
    EXPECT_LT(r->second, 10s);
    GKI_destroy_task(0);
  }
}

TEST_F(GkiTaskTest, WaitWithoutTimeoutIgnoresBitsOutsideItsMask) {
  Gate gate;
  Channel<uint16_t> events;
  start(0, "BTU", [&] {
    gate.wait();
    events.push(GKI_wait(TASK_MBOX_0_EVT_MASK, 0));
    events.push(GKI_wait(APPL_EVT_0, 1));
    wait_for_shutdown();
  });
  gate.open();
  std::this_thread::sleep_for(50ms);  // the task is blocked in its wait by now
  ASSERT_EQ(GKI_send_event(0, APPL_EVT_0), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.empty()) << "the wait returned for a bit it did not ask for";
  ASSERT_EQ(GKI_send_event(0, TASK_MBOX_0_EVT_MASK), 0);
  EXPECT_EQ(events.pop(), TASK_MBOX_0_EVT_MASK);
  EXPECT_EQ(events.pop(), APPL_EVT_0);  // still pending for a wait that asks for it
}

TEST_F(GkiTaskTest, MailboxStillHoldingMessagesIsReportedAfterWaking) {
  Gate gate;
  Channel<uint16_t> events;
  Channel<void *> read;
  start(0, "BTU", [&] {
    gate.wait();
    for (int i = 0; i < 2; ++i) {
      events.push(GKI_wait(TASK_MBOX_1_EVT_MASK, 0));
      void *msg = GKI_read_mbox(1);  // one message per wake-up
      read.push(msg);
      GKI_freebuf(msg);
    }
    events.push(GKI_wait(TASK_MBOX_1_EVT_MASK, 1));
    wait_for_shutdown();
  });
  void *first = GKI_getbuf_debug(16, "test", 1);
  void *second = GKI_getbuf_debug(16, "test", 2);
  GKI_send_msg(0, 1, first);
  GKI_send_msg(0, 1, second);
  gate.open();
  EXPECT_EQ(events.pop(), TASK_MBOX_1_EVT_MASK);
  EXPECT_EQ(read.pop(), first);
  // The second message's bit went with the first wait; any wake-up finds it.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(GKI_send_event(0, APPL_EVT_0), 0);
  EXPECT_EQ(events.pop(), TASK_MBOX_1_EVT_MASK);
  EXPECT_EQ(read.pop(), second);
  EXPECT_EQ(events.pop(), 0);  // empty mailbox: nothing to report
}

TEST_F(GkiTaskTest, MessagesFromManyThreadsArriveCompleteAndInOrder) {
  constexpr uint32_t kSenders = 4;
  constexpr uint32_t kPerSender = 250;
  struct Msg {
    uint32_t sender;
    uint32_t seq;
  };
  Channel<std::pair<uint32_t, uint32_t>> result;  // received, out of order
  start(1, "BTIF", [&] {
    uint32_t next[kSenders] = {};
    uint32_t received = 0;
    uint32_t disorder = 0;
    while (received < kSenders * kPerSender) {
      const uint16_t events = GKI_wait(0xFFFF, 0);
      if (events & TASK_SHUTDOWN_EVT_MASK) break;
      if ((events & TASK_MBOX_1_EVT_MASK) == 0) continue;
      for (void *p; (p = GKI_read_mbox(1)) != nullptr;) {
        Msg m;
        memcpy(&m, p, sizeof(m));
        if (m.sender >= kSenders || m.seq != next[m.sender]) ++disorder;
        if (m.sender < kSenders) next[m.sender] = m.seq + 1;
        ++received;
        GKI_freebuf(p);
      }
    }
    result.push({received, disorder});
    wait_for_shutdown();
  });
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (uint32_t i = 0; i < kPerSender; ++i) {
        void *p = GKI_getbuf_debug(sizeof(Msg), "sender", i);
        ASSERT_NE(p, nullptr);
        const Msg m{s, i};
        memcpy(p, &m, sizeof(m));
        GKI_send_msg(1, 1, p);
      }
    });
  }
  for (auto &t : senders) t.join();
  auto r = result.pop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, kSenders * kPerSender);
  EXPECT_EQ(r->second, 0u);
  EXPECT_EQ(log_.count("): GKI_exception "), 0u) << log_.dump();
  EXPECT_EQ(GKI_read_mbox(1), nullptr);  // not a task: nothing to read
}

// A batching sender and a plain one feed the same mailbox at once: every
// message arrives once, each sender's in its own order, a held message stays
// out of the mailbox until its batch ends, and the pools end at their baseline.
TEST_F(GkiTaskTest, BatchedAndPlainSendersInterleaveWithoutLossOrDisorder) {
  constexpr uint32_t kPerSender = 400;
  constexpr uint32_t kBatch = 16;
  struct Msg {
    uint32_t sender;
    uint32_t seq;
  };
  const uint16_t baseline = GKI_poolfreecount(0);
  Channel<std::pair<uint32_t, uint32_t>> result;  // received, out of order
  start(1, "BTIF", [&] {
    uint32_t next[2] = {};
    uint32_t received = 0;
    uint32_t disorder = 0;
    while (received < 2 * kPerSender) {
      const uint16_t events = GKI_wait(0xFFFF, 0);
      if (events & TASK_SHUTDOWN_EVT_MASK) break;
      for (void *p; (p = GKI_read_mbox(1)) != nullptr;) {
        Msg m;
        memcpy(&m, p, sizeof(m));
        if (m.sender >= 2 || m.seq != next[m.sender]) ++disorder;
        if (m.sender < 2) next[m.sender] = m.seq + 1;
        ++received;
        GKI_freebuf(p);
      }
    }
    result.push({received, disorder});
    wait_for_shutdown();
  });
  auto send = [](uint32_t sender, uint32_t seq) {
    void *p = GKI_getbuf_debug(sizeof(Msg), "sender", seq);
    ASSERT_NE(p, nullptr);
    const Msg m{sender, seq};
    memcpy(p, &m, sizeof(m));
    GKI_send_msg(1, 1, p);
  };
  std::thread batched([&] {
    for (uint32_t i = 0; i < kPerSender; i += kBatch) {
      GKI_send_batch_begin();
      for (uint32_t k = i; k < i + kBatch && k < kPerSender; ++k) send(0, k);
      GKI_send_batch_end();
    }
  });
  std::thread plain([&] {
    for (uint32_t i = 0; i < kPerSender; ++i) send(1, i);
  });
  batched.join();
  plain.join();
  auto r = result.pop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 2 * kPerSender);
  EXPECT_EQ(r->second, 0u);
  EXPECT_EQ(GKI_poolfreecount(0), baseline);
  EXPECT_EQ(log_.count("): GKI_exception "), 0u) << log_.dump();
}

// What a batch holds reaches the mailbox when the batch ends, and earlier
// when the sender sends to another mailbox or sends an event, so the task
// sees the sender's messages and events in the order they were sent.
TEST_F(GkiTaskTest, SendBatchPostsBeforeTheSendersNextOtherSendAndAtItsEnd) {
  Channel<std::string> seen;  // what each wake-up of the task found
  start(1, "BTIF", [&] {
    for (;;) {
      const uint16_t events = GKI_wait(0xFFFF, 0);
      if (events & TASK_SHUTDOWN_EVT_MASK) return;
      std::string found = (events & APPL_EVT_0) ? "event" : "";
      for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
        while (auto *p = static_cast<uint16_t *>(GKI_read_mbox(mbox))) {
          found += " m" + std::to_string(mbox) + ":" + std::to_string(*p);
          GKI_freebuf(p);
        }
      }
      seen.push(found);
    }
  });
  auto msg = [](uint16_t event) {
    auto *p = static_cast<uint16_t *>(GKI_getbuf_debug(sizeof(event), "batch", event));
    *p = event;
    return p;
  };
  const uint16_t baseline = GKI_poolfreecount(0);
  GKI_send_batch_begin();
  GKI_send_msg(1, 1, msg(1));
  GKI_send_msg(1, 1, msg(2));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(seen.empty());  // held: the task was not woken
  EXPECT_EQ(GKI_poolfreecount(0), baseline - 2);
  GKI_send_msg(1, 2, msg(3));  // another mailbox: the first two go now
  EXPECT_EQ(seen.pop(), " m1:1 m1:2");
  GKI_send_event(1, APPL_EVT_0);  // the third goes before the event
  auto next = seen.pop();
  ASSERT_TRUE(next.has_value());
  if (*next == " m2:3") next = seen.pop();  // the task may have woken between the two
  EXPECT_TRUE(*next == "event m2:3" || *next == "event") << *next;
  GKI_send_batch_begin();  // nested: only the outermost end posts
  GKI_send_msg(1, 0, msg(4));
  GKI_send_batch_end();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(seen.empty());
  GKI_send_batch_end();
  EXPECT_EQ(seen.pop(), " m0:4");
  GKI_send_batch_end();  // unbalanced: ignored
  EXPECT_EQ(GKI_poolfreecount(0), baseline);  // the task freed what it read before reporting it
  EXPECT_EQ(log_.count("): GKI_exception "), 0u) << log_.dump();
}

// A batch is checked as it is sent, and again when it is posted: messages
// held for a task that ended meanwhile are freed as sent to an unknown
// destination.
TEST_F(GkiTaskTest, HeldMessagesForATaskThatEndsAreFreedAsForAnUnknownDestination) {
  start(1, "BTIF", wait_for_shutdown);
  const uint16_t baseline = GKI_poolfreecount(0);
  GKI_send_batch_begin();
  GKI_send_msg(3, 0, GKI_getbuf_debug(16, "bad", 1));  // refused at once
  EXPECT_EQ(log_.count(exception_line(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest")), 1u);
  void *held = GKI_getbuf_debug(16, "held", 2);
  GKI_send_msg(1, 0, held);
  GKI_send_msg(1, 0, held);  // queued already: refused, still held once
  EXPECT_EQ(log_.count(exception_line(GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked")), 1u);
  GKI_freebuf(held);  // as for a queued buffer
  EXPECT_EQ(log_.count(exception_line(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf")), 1u);
  GKI_send_msg(1, 0, GKI_getbuf_debug(16, "held", 3));
  EXPECT_EQ(GKI_poolfreecount(0), baseline - 2);
  GKI_destroy_task(1);
  GKI_send_batch_end();
  EXPECT_EQ(log_.count(exception_line(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest")), 3u) << log_.dump();
  EXPECT_EQ(GKI_poolfreecount(0), baseline);
}

TEST_F(GkiTaskTest, DynamicBufferTravelsThroughAMailboxAndIsFreed) {
  constexpr uint16_t kLen = 30000;
  Channel<bool> ok;
  start(1, "BTIF", [&] {
    if ((GKI_wait(TASK_MBOX_2_EVT_MASK, 0) & TASK_MBOX_2_EVT_MASK) == 0) {
      ok.push(false);
      return;
    }
    auto *p = static_cast<uint8_t *>(GKI_read_mbox(2));
    bool good = p != nullptr && GKI_is_buf_dyn(p);
    for (uint32_t i = 0; good && i < kLen; ++i) good = p[i] == static_cast<uint8_t>(i * 7);
    GKI_freebuf(p);  // as dynamic: a leak or a pool corruption would show
    ok.push(good);
    wait_for_shutdown();
  });
  auto *p = static_cast<uint8_t *>(GKI_getdynbuf(kLen));
  ASSERT_NE(p, nullptr);
  for (uint32_t i = 0; i < kLen; ++i) p[i] = static_cast<uint8_t>(i * 7);
  GKI_send_msg(1, 2, p);
  EXPECT_EQ(ok.pop(), true);
  EXPECT_EQ(log_.count("): GKI_exception "), 0u) << log_.dump();
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));
}

TEST_F(GkiTaskTest, LinkedOrDamagedBufferIsNeitherSentNorFreed) {
  Channel<uint16_t> mailbox_events;
  start(0, "BTU", [&] {
    for (;;) {
      const uint16_t events = GKI_wait(0xFFFF, 0);
      if (events & 0x000F) mailbox_events.push(events);
      if (events & TASK_SHUTDOWN_EVT_MASK) return;
    }
  });
  BUFFER_Q q;
  GKI_init_q(&q);
  auto *linked = static_cast<uint8_t *>(GKI_getbuf_debug(64, "test", 1));
  GKI_enqueue(&q, linked);
  auto *damaged = static_cast<uint8_t *>(GKI_getbuf_debug(64, "test", 2));
  damaged[64] = 0;
  log_.clear();

  GKI_send_msg(0, 0, linked);
  EXPECT_EQ(log_.count(exception_line(0xFFFA, "Send - buffer linked")), 1u) << log_.dump();
  EXPECT_EQ(q.count, 1);
  GKI_send_msg(0, 0, damaged);
  EXPECT_EQ(log_.count(exception_line(0xFFFF, "Send - Buffer corrupted")), 1u) << log_.dump();
  EXPECT_EQ(diag_.count(0x104), 1u);
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0) - 2);  // neither was freed
  EXPECT_EQ(log_.count("): GKI_exception "), 2u);

  shutdown();
  EXPECT_TRUE(mailbox_events.empty());
}

// A queue shared between tasks: one side asks whether it is empty while
// the other fills and drains it, every answer taken under the queue lock.
TEST_F(GkiTaskTest, AQueueIsAskedWhetherItIsEmptyWhileAnotherThreadFillsIt) {
  BUFFER_Q q;
  GKI_init_q(&q);
  std::atomic<bool> done{false};
  std::thread filler([&] {
    for (int i = 0; i < 2000; ++i) {
      void *buf = GKI_getbuf(32);
      if (buf == nullptr) {
        ADD_FAILURE() << "no buffer";
        break;
      }
      GKI_enqueue(&q, buf);
      GKI_freebuf(GKI_dequeue(&q));
    }
    done = true;
  });
  while (!done.load()) (void)GKI_queue_is_empty(&q);
  filler.join();
  EXPECT_TRUE(GKI_queue_is_empty(&q));
  EXPECT_EQ(q.count, 0);
}

TEST_F(GkiTaskTest, DestroyingATaskWakesItsWaitWithShutdown) {
  const struct {
    const char *name;
    uint16_t mask;
    std::chrono::milliseconds busy;  // time the task works before it waits
  } cases[] = {
      {"blocked waiting for everything", 0xFFFF, 0ms},
      {"blocked waiting for mailbox 0 only", TASK_MBOX_0_EVT_MASK, 0ms},
      {"not yet waiting when destroyed", 0xFFFF, 150ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Channel<uint16_t> events;
    start(0, "BTU", [&] {
      std::this_thread::sleep_for(c.busy);
      events.push(GKI_wait(c.mask, 0));
    });
    std::this_thread::sleep_for(50ms);
    GKI_destroy_task(0);
    // Joined: the result is there the moment destroy returns.
    EXPECT_EQ(events.pop(0ms), TASK_SHUTDOWN_EVT_MASK);
    EXPECT_EQ(log_.count("): GKI_exit_task 0 done\n"), 1u) << log_.dump();
    EXPECT_EQ(log_.count("): GKI_shutdown(): task [BTU] terminated\n\n"), 1u);
    EXPECT_EQ(log_.count("): gki_task task_id=0 [BTU] terminating\n"), 1u);

    // The task is gone: events are refused, messages freed.
    EXPECT_EQ(GKI_send_event(0, TASK_MBOX_0_EVT_MASK), 1);
    GKI_send_msg(0, 0, GKI_getbuf_debug(64, "late", 1));
    EXPECT_EQ(log_.count(exception_line(0xFFFB, "Sending to unknown dest")), 1u);
    EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));
    GKI_destroy_task(0);  // a dead task is left alone
    EXPECT_EQ(log_.count("terminated"), 1u);
  }
}

TEST_F(GkiTaskTest, MessagesLeftUnreadGoBackToTheirPoolsWhenTheTaskEnds) {
  Gate posted;
  start(1, "BTIF", [&] {
    posted.wait();
    wait_for_shutdown();  // never reads a mailbox
  });
  for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
    GKI_send_msg(1, mbox, GKI_getbuf_debug(64, "unread", mbox));
    GKI_send_msg(1, mbox, GKI_getbuf_debug(64, "unread", mbox));
  }
  GKI_send_msg(1, 2, GKI_getdynbuf(30000));
  posted.open();
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0) - 2 * NUM_TASK_MBOX);
  GKI_destroy_task(1);
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));
  EXPECT_EQ(log_.count("): GKI_exception "), 0u) << log_.dump();

  // A task made again under the same id starts with empty mailboxes.
  Channel<bool> empty;
  start(1, "BTIF", [&] {
    bool none = true;
    for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) none = none && GKI_read_mbox(mbox) == nullptr;
    empty.push(none);
    wait_for_shutdown();
  });
  EXPECT_EQ(empty.pop(), true);
}

TEST_F(GkiTaskTest, EventsRacingTaskDestructionAreRefusedOnceItIsGone) {
  start(2, "A2DP-MEDIA", wait_for_shutdown);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> accepted_after{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        const bool after = destroyed.load();
        if (GKI_send_event(2, APPL_EVT_0) == 0 && after) accepted_after.fetch_add(1);
        sent.fetch_add(1);
      }
    });
  }
  while (sent.load() < 200) std::this_thread::yield();
  GKI_destroy_task(2);
  destroyed.store(true);
  const int at_destroy = sent.load();
  while (sent.load() < at_destroy + 200) std::this_thread::yield();
  stop.store(true);
  for (auto &t : senders) t.join();
  EXPECT_EQ(accepted_after.load(), 0);
}

TEST_F(GkiTaskTest, FailedThreadStartLeavesTheTaskDead) {
  qx_pthread_fail_next(1, EAGAIN);
  EXPECT_EQ(GKI_create_task(kEntries[1], 1, "BTIF", nullptr), 1);
  EXPECT_EQ(log_.count("GKI_LINUX GKI_create_task("), 1u) << log_.dump();
  EXPECT_EQ(log_.count("): pthread_create failed(" + std::to_string(EAGAIN) + "), BTIF!\n"), 1u);
  auto diags = diag_.events();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].code, 0x107u);
  EXPECT_EQ(diags[0].argument, 0);

  // Dead: no events, messages are freed, nothing to destroy or join.
  EXPECT_EQ(GKI_send_event(1, APPL_EVT_0), 1);
  GKI_send_msg(1, 1, GKI_getbuf_debug(64, "late", 1));
  EXPECT_EQ(log_.count(exception_line(0xFFFB, "Sending to unknown dest")), 1u);
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));
  GKI_destroy_task(1);
  EXPECT_FALSE(log_.contains("terminated"));

  // A later attempt starts the task normally.
  Channel<uint8_t> ran;
  start(1, "BTIF", [&] {
    ran.push(GKI_get_taskid());
    wait_for_shutdown();
  });
  EXPECT_EQ(ran.pop(), 1);
  shutdown();
  EXPECT_EQ(log_.count("): GKI_exit_task 1 done\n"), 1u);
}

TEST_F(GkiTaskTest, CallsFromOutsideAnyTaskAreRefused) {
  EXPECT_EQ(GKI_create_task(kEntries[0], 3, "NONE", nullptr), 1);
  EXPECT_EQ(log_.count("): Error! task ID > max task allowed\n"), 1u) << log_.dump();
  EXPECT_EQ(GKI_send_event(3, 1), 1);
  EXPECT_EQ(GKI_get_taskid(), GKI_INVALID_TASK);
  EXPECT_EQ(GKI_wait(0xFFFF, 0), 0);  // no task to wait for: returns at once
  EXPECT_EQ(GKI_read_mbox(0), nullptr);
  EXPECT_STREQ(GKI_map_taskname(3), "BAD");
  EXPECT_STREQ(GKI_map_taskname(200), "BAD");
  GKI_task_self_cleanup(0);
  EXPECT_EQ(log_.count("): GKI_task_self_cleanup: Wrong context - current task 255 is not the given task id 0\n"),
            1u)
      << log_.dump();
}

TEST_F(GkiTaskTest, TaskKnowsItsIdAndNameAndRunsOnANamedThread) {
  static const char kName[] = "BTIF-WITH-A-LONG-NAME";
  struct Seen {
    uint8_t id;
    std::string own_name;
    std::string thread_name;
    bool mbox4_empty;
  };
  Channel<Seen> seen;
  start(1, kName, [&] {
    char thread_name[32] = {};
    pthread_getname_np(pthread_self(), thread_name, sizeof(thread_name));
    seen.push({GKI_get_taskid(), GKI_map_taskname(3), thread_name, GKI_read_mbox(4) == nullptr});
    wait_for_shutdown();
  });
  auto s = seen.pop();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, 1);
  EXPECT_EQ(s->own_name, kName);
  EXPECT_EQ(s->thread_name, "BTIF-WITH-A-LON");  // the kernel keeps 15 characters
  EXPECT_TRUE(s->mbox4_empty);
  EXPECT_EQ(GKI_map_taskname(1), kName);
  EXPECT_EQ(log_.count("GKI_LINUX gki_task_entry("), 1u);
  EXPECT_EQ(log_.count("): gki_task_entry task_id=1 [BTIF-WITH-A-LONG-NAME] starting\n"), 1u) << log_.dump();
  shutdown();
  EXPECT_EQ(log_.count("): gki_task task_id=1 [BTIF-WITH-A-LONG-NAME] terminating\n"), 1u);
}

TEST_F(GkiTaskTest, ShutdownEndsLiveTasksFromTheHighestIdDown) {
  Channel<std::pair<int, uint16_t>> ended;
  Channel<int> holding;
  const char *names[] = {"BTU", "BTIF", "A2DP-MEDIA"};
  for (uint8_t t = 0; t < GKI_MAX_TASKS; ++t) {
    start(t, names[t], [&ended, &holding, t] {
      auto *mine = static_cast<uint8_t *>(GKI_getbuf_debug(64, "task", t));
      holding.push(t);
      uint16_t events;
      while (((events = GKI_wait(0xFFFF, 0)) & TASK_SHUTDOWN_EVT_MASK) == 0) {
      }
      // A task winding down still uses its buffers: the pools must outlive it.
      memset(mine, 0x5A, 64);
      GKI_freebuf(mine);
      ended.push({t, events});
    });
  }
  for (int t = 0; t < GKI_MAX_TASKS; ++t) ASSERT_TRUE(holding.pop().has_value());
  log_.clear();
  shutdown();
  for (int t = 2; t >= 0; --t) {
    auto e = ended.pop(0ms);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->first, t);
    EXPECT_EQ(e->second, TASK_SHUTDOWN_EVT_MASK);
  }
  std::vector<std::string> exits;
  for (const auto &line : log_.lines())
    if (line.text.find("GKI_exit_task") != std::string::npos) exits.push_back(line.text.substr(line.text.find("): ")));
  EXPECT_EQ(exits, (std::vector<std::string>{"): GKI_exit_task 2 done\n", "): GKI_exit_task 1 done\n",
                                             "): GKI_exit_task 0 done\n"}));
  EXPECT_FALSE(log_.contains("pthread_join() FAILED"));
}

TEST_F(GkiTaskTest, SelfCleanupWorksOnlyOnTheTasksOwnThread) {
  Channel<uint8_t> after;
  Gate posted;
  start(1, "BTIF", [&] {
    GKI_task_self_cleanup(0);  // not this task
    after.push(GKI_send_event(1, APPL_EVT_0));
    posted.wait();
    GKI_freebuf(GKI_read_mbox(0));  // one of two read: the other is left unread
    GKI_task_self_cleanup(1);
    after.push(GKI_send_event(1, APPL_EVT_0));
    after.push(GKI_get_taskid());
  });
  EXPECT_EQ(after.pop(), 0);  // still alive after the refused call
  GKI_send_msg(1, 0, GKI_getbuf_debug(16, "unread", 1));
  GKI_send_msg(1, 0, GKI_getbuf_debug(16, "unread", 2));
  posted.open();
  EXPECT_EQ(after.pop(), 1);  // gone after its own
  EXPECT_EQ(after.pop(), GKI_INVALID_TASK);  // its thread is no task any more
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));
  EXPECT_TRUE(log_.contains("): GKI_task_self_cleanup: Wrong context - current task 1 is not the given task id 0\n"))
      << log_.dump();
  EXPECT_EQ(log_.count("): GKI_exit_task 1 done\n"), 1u);
  // The detached thread finishes by itself; shutdown has nothing to join.
  ASSERT_TRUE(logged_within("gki_task task_id=1 [BTIF] terminating"));
  GKI_destroy_task(1);
  EXPECT_FALSE(log_.contains("terminated"));
}

TEST_F(GkiTaskTest, DelaySleepsAtLeastItsTime) {
  const auto t0 = std::chrono::steady_clock::now();
  GKI_delay(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

}  // namespace
