// ctest: LABELS=tsan
// The profile connect queue on the real BTIF task, with a job task standing
// for the stack task (its main timer list is advanced by hand). Each case is
// a sequence of steps; what the connect functions were called with, in
// order, and then what draining the queue with wildcard advances calls,
// give the queue's behaviour and its contents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btif_common.h"
#include "btif_profile_queue.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "thread_timers.h"

namespace {

using namespace qxtest;

// These are the last address bytes of the two peers and show up as "A1" and "B2" in the recorded
// calls.
constexpr uint8_t kA = 0xA1, kB = 0xB2;
const BD_ADDR kAnyPeer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void peer(uint8_t id, BD_ADDR out) {
  const BD_ADDR addr = {0x00, 0x1B, 0xDC, 0x00, 0x00, id};
  memcpy(out, addr, BD_ADDR_LEN);
}

// Guards both lists below, which are filled on the BTIF task and read on the test's thread.
std::mutex g_mu;
std::vector<std::string> g_calls;
std::vector<tBT_UUID> g_sock_records;

// The suffix makes the exact comparison of call texts fail when a connect function runs on any
// other task.
void add_call(const std::string &c) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_calls.push_back(GKI_get_taskid() == BTIF_TASK ? c : c + " off the BTIF task");
}

// Records the peer's last byte, the UUID in hex and the skip flag, so "A1 111e 0" is a real start
// and "A1 110b 1" a skipped request.
int profile_connect(BD_ADDR bda, uint16_t uuid, bool skip) {
  char text[40];
  snprintf(text, sizeof(text), "%02X %04x %d", bda[5], uuid, skip ? 1 : 0);
  add_call(text);
  return 0;
}

int sock_connect(const tBT_UUID *p_rec, tBT_UUID rec, uint32_t slot_id, bool skip) {
  char text[40];
  snprintf(text, sizeof(text), "sock %u %d", slot_id, skip ? 1 : 0);
  add_call(text);
  // Taken only after add_call() has released the same mutex, which is not recursive and would
  // deadlock if held across that call.
  std::lock_guard<std::mutex> lock(g_mu);
  g_sock_records.push_back(*p_rec);
  g_sock_records.push_back(rec);
  return 0;
}

// Runs `fn` on the BTIF task through a hand-over and waits for it: also a
// barrier behind every hand-over posted before.
void on_btif(std::function<void()> fn) {
  // The callback is a plain function and cannot capture, so it reaches fn and the promise through
  // these statics. Each call overwrites them, so only one thread at a time may use on_btif(). They
  // point at locals of this call, which is why it waits for the task before returning.
  static std::function<void()> *s_fn;
  static std::promise<void> *s_done;
  std::promise<void> done;
  s_fn = &fn;
  s_done = &done;
  auto future = done.get_future();
  ASSERT_EQ(btif_transfer_context([](uint16_t, char *) {
              (*s_fn)();
              s_done->set_value();
            }, 0, nullptr, 0, nullptr),
            0);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

enum class Op { kAdd, kAddSock, kAdvance, kSkip, kTimeout, kRelease };
// The slot matters only for kAddSock; kTimeout and kRelease use none of the fields.
struct Step {
  Op op;
  uint8_t peer = 0;  // 0xFF: the wildcard
  uint16_t uuid = 0;
  uint32_t slot = 0;
};
Step add(uint8_t p, uint16_t u) { return {Op::kAdd, p, u}; }
Step add_sock(uint8_t p, uint32_t slot) { return {Op::kAddSock, p, 0, slot}; }
Step advance(uint8_t p, uint16_t u) { return {Op::kAdvance, p, u}; }
Step skip(uint8_t p, uint16_t u) { return {Op::kSkip, p, u}; }
Step timeout() { return {Op::kTimeout}; }
Step release() { return {Op::kRelease}; }

// The active UUID is 0 for an empty queue and 1 when a socket request is at the head. Otherwise it
// is the head's own UUID.
struct QueueCase {
  const char *name;
  std::vector<Step> steps;
  std::vector<std::string> calls;  // during the steps
  uint16_t active_uuid;            // after them
  std::vector<std::string> drain;  // starting what is left, in order
};

class ProfileQueueTest : public ::testing::TestWithParam<QueueCase> {
 protected:
  void SetUp() override {
    GKI_init();
    BTE_Init();
    start_job_task(BTU_TASK);
    ASSERT_EQ(GKI_create_task(btif_task, BTIF_TASK, "BTIF", nullptr), 0);
    // Measured once both tasks are up, so the comparison in TearDown sees only buffers the test
    // itself left in use.
    baseline_ = pools_in_use();
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_sock_records.clear();
  }
  void TearDown() override {
    // Requests still queued are freed on the BTIF task while it exists. The pools are compared
    // after both tasks are gone but before GKI shuts down.
    on_btif([] { btif_queue_release(); });
    GKI_destroy_task(BTIF_TASK);
    GKI_destroy_task(BTU_TASK);
    EXPECT_EQ(pools_in_use(), baseline_);
    GKI_shutdown();
  }

  // Swapping empties the shared list, so each call returns only what was recorded since the one
  // before.
  static std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
  }
  // The stack task's main list passes `seconds`.
  static void pass_seconds(int seconds) {
    // The timer list is advanced on the stack task, one tick for each second, so no real time has
    // to pass.
    run_on(BTU_TASK, [seconds] {
      for (int i = 0; i < seconds; ++i) btu_process_timer_evt();
    });
  }
  static int32_t timer_left() { return btu_remaining_time(btif_queue_timer_entry()); }

  static void run(const Step &s) {
    BD_ADDR bda;
    if (s.peer == 0xFF)
      memcpy(bda, kAnyPeer, BD_ADDR_LEN);
    else
      peer(s.peer, bda);
    switch (s.op) {
      case Op::kAdd:
        ASSERT_EQ(btif_queue_connect(s.uuid, bda, profile_connect), 0);
        break;
      case Op::kAddSock: {
        tBT_UUID rec{};
        rec.len = LEN_UUID_128;
        // The bytes depend on the slot, so a record handed back can be matched to its request:
        // slot 9 gives 0x19, 0x1A and so on.
        for (uint8_t i = 0; i < LEN_UUID_128; ++i) rec.uu.uuid128[i] = static_cast<uint8_t>(0x10 + i + s.slot);
        ASSERT_EQ(btif_queue_sock_connect(rec, s.slot, bda, sock_connect), 0);
        break;
      }
      case Op::kAdvance:
        ASSERT_EQ(btif_queue_advance(bda, s.uuid), 0);
        break;
      case Op::kSkip:
        ASSERT_EQ(btif_queue_skip_advance(bda, s.uuid), 0);
        break;
      case Op::kTimeout:
        // The 20 s of the attempt pass; the expiry posts its advance.
        pass_seconds(20);
        break;
      case Op::kRelease:
        on_btif([] { btif_queue_release(); });
        break;
    }
    // The queue calls return before the BTIF task has acted on them. This empty hand-over runs
    // behind whatever the step posted, so the next step or check sees its result.
    on_btif([] {});
  }

  LogCapture log_;  // before the tasks start: it switches the log on
  PoolUse baseline_{};
};

TEST_P(ProfileQueueTest, Sequence) {
  const QueueCase &c = GetParam();
  for (const Step &s : c.steps) run(s);
  EXPECT_EQ(take_calls(), c.calls);
  EXPECT_EQ(btif_queue_active_uuid(), c.active_uuid);
  // One advance more than the drain list has entries, because the request already running must be
  // removed too. With one running and two waiting, the first two advances start the waiting ones
  // and the third empties the queue.
  for (size_t i = 0; i <= c.drain.size(); ++i) run(advance(0xFF, 0));
  EXPECT_EQ(take_calls(), c.drain);
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

// A case with skip(kB, 0) shows the order of work. The queue holds A 111e (started), B 110b, B
// 111f and A 110b. The head goes although it belongs to A, both requests of B are called with the
// skip flag set and removed, and then A 110b starts normally. A wildcard advance with a UUID
// differs: it removes each request with that UUID, so A 111e and B 111e both go and B 110b starts.
const QueueCase kCases[] = {
    {"OneRequestStartsAtOnce", {add(kA, 0x111E)}, {"A1 111e 0"}, 0x111E, {}},
    {"ADuplicateIsDroppedWhileQueued",
     {add(kA, 0x111E), add(kA, 0x110B), add(kA, 0x110B), add(kB, 0x110B)},
     {"A1 111e 0"},
     0x111E,
     {"A1 110b 0", "B2 110b 0"}},
    {"ADuplicateIsDroppedWhileRunning", {add(kA, 0x111E), add(kA, 0x111E)}, {"A1 111e 0"}, 0x111E, {}},
    {"SocketRequestsAreNeverDuplicates",
     {add_sock(kA, 1), add_sock(kA, 2)},
     {"sock 1 0"},
     1,
     {"sock 2 0"}},
    {"AdvanceOfTheRunningRequestStartsTheNext",
     {add(kA, 0x111E), add(kB, 0x110B), advance(kA, 0x111E)},
     {"A1 111e 0", "B2 110b 0"},
     0x110B,
     {}},
    {"AdvanceOfAnotherPeerChangesNothing",
     {add(kA, 0x111E), advance(kB, 0x111E)},
     {"A1 111e 0"},
     0x111E,
     {}},
    {"WildcardAdvanceRemovesThatUuidOfEveryPeer",
     {add(kA, 0x111E), add(kB, 0x110B), add(kB, 0x111E), advance(0xFF, 0x111E)},
     {"A1 111e 0", "B2 110b 0"},
     0x110B,
     {}},
    {"AdvanceWithUuid0RemovesOnlyThePeersFirstRequest",
     {add(kA, 0x111E), add(kB, 0x110B), add(kB, 0x111F), advance(kB, 0)},
     {"A1 111e 0"},
     0x111E,
     {"B2 111f 0"}},
    {"SkipWithUuid0RemovesTheHeadOfAnyPeerThenSkipsThePeersWaiting",
     {add(kA, 0x111E), add(kB, 0x110B), add(kB, 0x111F), add(kA, 0x110B), skip(kB, 0)},
     {"A1 111e 0", "B2 110b 1", "B2 111f 1", "A1 110b 0"},
     0x110B,
     {}},
    {"SkipPassesOverTheStartedRequest",
     {add(kA, 0x111E), add(kA, 0x110B), skip(kA, 0x110B), skip(kA, 0x111E)},
     {"A1 111e 0", "A1 110b 1"},
     0x111E,
     {}},
    {"SkipWithAUuidSkipsOnlyThatUuid",
     {add(kA, 0x111E), add(kA, 0x110B), add(kA, 0x110C), skip(kA, 0x110C)},
     {"A1 111e 0", "A1 110c 1"},
     0x111E,
     {"A1 110b 0"}},
    {"SkipOfASocketRequestCallsItsSocketFunction",
     {add(kA, 0x111E), add_sock(kA, 7), skip(kA, 0x111E), skip(kA, 0)},
     {"A1 111e 0", "sock 7 1"},
     0,
     {}},
    {"TheTimeoutRemovesTheHeadAndStartsTheNext",
     {add(kA, 0x111E), add(kB, 0x110B), timeout()},
     {"A1 111e 0", "B2 110b 0"},
     0x110B,
     {}},
    {"AnExpiryAfterReleaseDoesNothing",
     {add(kA, 0x111E), add(kB, 0x110B), release(), timeout()},
     {"A1 111e 0"},
     0,
     {}},
    {"AfterReleaseANewRequestStarts",
     {add(kA, 0x111E), release(), add(kA, 0x111E)},
     {"A1 111e 0", "A1 111e 0"},
     0x111E,
     {}},
    {"AnAdvanceWithoutQueueDoesNothing", {advance(kA, 0), skip(kA, 0)}, {}, 0, {}},
    {"ASocketRequestAtTheHeadAnswers1", {add_sock(kB, 3), add(kA, 0x111E)}, {"sock 3 0"}, 1, {"A1 111e 0"}},
};

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Steps, ProfileQueueTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using ProfileQueueWorld = ProfileQueueTest;

// Tests on this alias run without a parameter, so they must not call GetParam().
TEST_F(ProfileQueueWorld, SocketRequestsGetTheirUuidRecordAndSlotBack) {
  run(add_sock(kA, 9));
  EXPECT_EQ(take_calls(), std::vector<std::string>{"sock 9 0"});
  std::lock_guard<std::mutex> lock(g_mu);
  // One call yields two records, the one passed by pointer and the one passed by value, and both
  // must equal what was queued.
  ASSERT_EQ(g_sock_records.size(), 2u);
  for (const tBT_UUID &rec : g_sock_records) {
    EXPECT_EQ(rec.len, LEN_UUID_128);
    for (uint8_t i = 0; i < LEN_UUID_128; ++i) EXPECT_EQ(rec.uu.uuid128[i], 0x10 + i + 9);
  }
}

TEST_F(ProfileQueueWorld, TheTimerRestartsForEveryNewHead) {
  run(add(kA, 0x111E));
  run(add(kB, 0x110B));
  EXPECT_EQ(timer_left(), 20);
  pass_seconds(12);
  EXPECT_EQ(timer_left(), 8);
  run(advance(kA, 0x111E));
  EXPECT_EQ(timer_left(), 20) << "the next head's attempt has its own 20 s";
  // By now 31 s have passed since the first start. Had the timer kept running from there, the
  // second request would have expired already. It has 1 s left, which the next step uses up.
  pass_seconds(19);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"A1 111e 0", "B2 110b 0"}));
  pass_seconds(1);
  on_btif([] {});
  EXPECT_EQ(btif_queue_active_uuid(), 0);
  EXPECT_EQ(timer_left(), 0) << "an empty queue stops the timer";
}

TEST_F(ProfileQueueWorld, ASeventeenthRequestIsLoggedAsFullAndStillQueued) {
  for (uint16_t u = 0; u < 17; ++u) run(add(kA, static_cast<uint16_t>(0x1100 + u)));
  EXPECT_EQ(log_.count("Failed to profile queue FULL"), 1u);
  // Drops the start of the first request, 0x1100, which ran when it was added. The 17 advances
  // then start the 16 others, and the last one only empties the queue.
  take_calls();
  for (int i = 0; i < 17; ++i) run(advance(0xFF, 0));
  const auto drained = take_calls();
  ASSERT_EQ(drained.size(), 16u);
  EXPECT_EQ(drained.back(), "A1 1110 0");
}

// The head's answer is read on a product thread while the BTIF task adds,
// advances and frees requests.
TEST_F(ProfileQueueWorld, ActiveUuidIsSafeToReadFromAnyThread) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> odd{0};
  std::thread reader([&] {
    while (!stop) {
      const uint16_t u = btif_queue_active_uuid();
      // These four are the only answers possible here: empty queue, socket request, or one of the
      // two UUIDs used below. Anything else would mean a read from a request being changed or
      // freed.
      if (u != 0 && u != 1 && u != 0x111E && u != 0x110B) ++odd;
    }
  });
  BD_ADDR a, b;
  peer(kA, a);
  peer(kB, b);
  tBT_UUID rec{};
  rec.len = LEN_UUID_128;
  for (int round = 0; round < 200; ++round) {
    btif_queue_connect(0x111E, a, profile_connect);
    btif_queue_sock_connect(rec, 1, b, sock_connect);
    btif_queue_connect(0x110B, b, profile_connect);
    btif_queue_advance(a, 0x111E);
    btif_queue_skip_advance(b, 0);
    // Besides emptying the queue, this waits for the BTIF task, so the hand-overs of at most three
    // rounds pile up.
    if (round % 3 == 0) on_btif([] { btif_queue_release(); });
  }
  // The last round, 199, has no release of its own, so its leftovers are cleared before the final
  // check for 0.
  on_btif([] { btif_queue_release(); });
  stop = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0u);
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

}  // namespace
