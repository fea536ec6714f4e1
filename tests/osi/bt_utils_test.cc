// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "bt_utils.h"
#include "gki.h"
#include "log_capture.h"
#include "qx_pthread.h"

namespace {

using namespace std::chrono_literals;

// Scheduling of one thread as pthread_getschedparam reports it. On Linux the priority is 0 under
// SCHED_OTHER and at least 1 under SCHED_RR, so the two fields together tell a raised thread from
// a normal one.
struct Policy {
  int policy;
  int priority;
};

// Reads the calling thread, so it has to run on the thread being asked about, after any raise
// whose effect is to be seen.
Policy current_policy() {
  Policy p{};
  sched_param param{};
  pthread_getschedparam(pthread_self(), &p.policy, &param);
  p.priority = param.sched_priority;
  return p;
}

// Runs `fn` on a fresh thread at normal scheduling and returns its result.
template <typename F>
auto on_fresh_thread(F fn) {
  std::packaged_task<decltype(fn())()> task(fn);
  auto result = task.get_future();
  // The join comes before get(), so the thread and whatever priority it took are gone when the
  // result is read. A raise made by `fn` therefore stays off the test's own thread.
  std::thread(std::move(task)).join();
  return result.get();
}

using CopyFn = size_t (*)(char *, const char *, size_t);

// Gives strlcpy exactly the CopyFn type, so that it can stand in the same table as qx_strlcpy.
size_t call_strlcpy(char *d, const char *s, size_t n) { return strlcpy(d, s, n); }
size_t call_strlcat(char *d, const char *s, size_t n) { return strlcat(d, s, n); }

TEST(StringCopy, BoundedCopyAndConcatenationFollowBsdSemantics) {
  const std::string long_src(300, 'x');
  struct Case {
    const char *name;
    bool cat;
    std::string initial;  // destination bytes before the call (no terminator added)
    size_t size;
    std::string src;
    std::string expected;  // destination string after the call
    // The length the call tried to make, not what it stored: "abc" plus "defgh" into 6 bytes keeps
    // "abcde" but returns 3 + 5 = 8. A result of at least `size` thus means truncation.
    size_t result;
  };
  // The cat rows give std::string an explicit length of 4 or 8 to keep the terminator, which a
  // bare literal would drop. The last row drops it on purpose: with no terminator in 8 bytes,
  // strlcat takes the destination length as 8, appends nothing and returns 8 + 3 = 11.
  const Case cases[] = {
      {"copy 300 into 256", false, "", 256, long_src, std::string(255, 'x'), 300},
      {"copy fits", false, "", 8, "abc", "abc", 3},
      {"copy one too long", false, "", 8, "abcdefgh", "abcdefg", 8},
      {"copy empty", false, "", 8, "", "", 0},
      {"copy into size 1", false, "", 1, "abc", "", 3},
      {"cat fits", true, std::string("abc\0", 4), 16, "def", "abcdef", 6},
      {"cat truncated", true, std::string("abc\0", 4), 6, "defgh", "abcde", 8},
      {"cat into full terminated", true, std::string("abcdefg\0", 8), 8, "xyz", "abcdefg", 10},
      {"cat into full unterminated", true, "abcdefgh", 8, "xyz", "abcdefgh", 11},
  };
  // Both pairs go through the same cases, so the qx_ functions are held to the results of the
  // library ones.
  const struct {
    const char *name;
    CopyFn copy;
    CopyFn cat;
  } impls[] = {{"strlcpy/strlcat", call_strlcpy, call_strlcat}, {"qx_strlcpy/qx_strlcat", qx_strlcpy, qx_strlcat}};
  for (const auto &impl : impls) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + c.name);
      char buf[400];
      // The filler is not zero, so a terminator the call failed to write cannot be there by luck,
      // and a byte changed past `size` shows up in the loop below.
      memset(buf, 0x7F, sizeof(buf));
      memcpy(buf, c.initial.data(), c.initial.size());
      const size_t result = (c.cat ? impl.cat : impl.copy)(buf, c.src.c_str(), c.size);
      EXPECT_EQ(result, c.result);
      // strnlen stops at `size`, because the unterminated case leaves no terminator inside it.
      EXPECT_EQ(std::string(buf, strnlen(buf, c.size)), c.expected);
      for (size_t i = c.size; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0x7F) << "written past size at " << i;
    }
    // Size 0 writes nothing and reports what it would have made.
    SCOPED_TRACE(impl.name);
    // Has no terminator either: with size 0 the concatenation must count the destination as empty
    // and return 0 + 5.
    char untouched[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(impl.copy(untouched, "hello", 0), 5u);
    EXPECT_EQ(impl.cat(untouched, "hello", 0), 5u);
    EXPECT_EQ(std::string(untouched, 4), "qqqq");
  }
}

class Priorities : public ::testing::Test {
 protected:
  // The switch belongs to the process, not to the fixture, so a test that turns it off would
  // change the ones after it.
  void TearDown() override { qx_rt_set_enabled(true); }
  qxtest::LogCapture log_;
};

TEST_F(Priorities, EachThreadKindGetsItsRoundRobinPriority) {
  // The read thread's 22 is capped at the highest SCHED_RR priority the system allows; with the
  // Linux maximum of 99 it stays 22.
  const int max = sched_get_priority_max(SCHED_RR);
  const struct {
    int kind;
    int priority;
  } cases[] = {{TASK_HIGH_MEDIA, 16},        {TASK_HIGH_RENDER, 16},     {TASK_HIGH_INQUIRY_TIMEOUT, 16},
               {TASK_HIGH_BTU, 16},          {TASK_HIGH_HCI_WORKER, 16}, {TASK_HIGH_USERIAL_READ, 22 < max ? 22 : max}};
  // Where real-time scheduling is not in use, the same calls must leave the thread at SCHED_OTHER,
  // and without a BT_UTILS log line in either case.
  const bool rt = qx_rt_in_use();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    // One thread for each kind, so that no raise starts from the priority left by the one before.
    Policy p = on_fresh_thread([&] {
      raise_priority_a2dp(c.kind);
      return current_policy();
    });
    if (rt) {
      EXPECT_EQ(p.policy, SCHED_RR);
      EXPECT_EQ(p.priority, c.priority);
    } else {
      EXPECT_EQ(p.policy, SCHED_OTHER);
    }
  }
  EXPECT_FALSE(log_.contains("BT_UTILS")) << log_.dump();
}

TEST_F(Priorities, RealTimeSwitchedOffLeavesNormalScheduling) {
  qx_rt_set_enabled(false);
  Policy p = on_fresh_thread([] {
    raise_priority_a2dp(TASK_HIGH_USERIAL_READ);
    return current_policy();
  });
  EXPECT_EQ(p.policy, SCHED_OTHER);
  EXPECT_EQ(p.priority, 0);
  EXPECT_FALSE(log_.contains("BT_UTILS")) << log_.dump();
}

// The stack task raises itself first thing; its creator must not undo that.
std::promise<std::pair<Policy, Policy>> *g_task_result;
// Takes one sample before raising itself and one well after, so a creator that sets the task's
// scheduling late would show up in the second.
int priority_task(void *) {
  const Policy at_start = current_policy();
  raise_priority_a2dp(TASK_HIGH_BTU);
  std::this_thread::sleep_for(50ms);  // long past the creator's return
  g_task_result->set_value({at_start, current_policy()});
  // Stays in the task until a shutdown event arrives instead of ending once the result is set.
  while ((GKI_wait(0xFFFF, 0) & TASK_SHUTDOWN_EVT_MASK) == 0) {
  }
  return 0;
}

// Has the signature of a thread start routine, so that GKI_create_task runs on the real-time
// thread the test makes.
void *create_priority_task(void *) {
  GKI_create_task(priority_task, BTU_TASK, "BTU", nullptr);
  return nullptr;
}

TEST_F(Priorities, GkiTaskStartsNormalAndKeepsThePriorityItRaisesItselfTo) {
  if (!qx_rt_in_use()) GTEST_SKIP() << "real-time scheduling is not available here";
  ASSERT_EQ(GKI_init(), 0);
  std::promise<std::pair<Policy, Policy>> result;
  // Must be set before the task exists, since the task writes its result through this pointer.
  g_task_result = &result;
  // Created from a real-time thread: the task still starts at SCHED_OTHER 0.
  pthread_t creator;
  ASSERT_EQ(qx_rt_thread_create(&creator, nullptr, 30, create_priority_task, nullptr), 0);
  pthread_join(creator, nullptr);
  auto future = result.get_future();
  // A bounded wait: a task that never reports fails the test here, where get() alone would hang.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [at_start, later] = future.get();
  EXPECT_EQ(at_start.policy, SCHED_OTHER);
  EXPECT_EQ(at_start.priority, 0);
  EXPECT_EQ(later.policy, SCHED_RR);
  EXPECT_EQ(later.priority, 16);
  GKI_shutdown();
}

TEST_F(Priorities, StreamingAdjustmentChangesNothingWithoutRecordedThreads) {
  errno = 0;
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  adjust_priority_a2dp(1);  // before init: no table
  bt_utils_init();
  // The table exists now but no thread has been recorded in it, so neither argument has anything
  // to adjust.
  adjust_priority_a2dp(1);
  adjust_priority_a2dp(0);
  bt_utils_cleanup();
  adjust_priority_a2dp(1);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before);
  EXPECT_FALSE(log_.contains("BT_UTILS")) << log_.dump();
}

}  // namespace
