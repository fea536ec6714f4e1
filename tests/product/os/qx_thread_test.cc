// ctest: LABELS=tsan TIMEOUT=180
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <syslog.h>
#include <thread>

#include "log_capture.h"
#include "qx_pthread.h"
#include "qx_thread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: sanitizer builds on a loaded machine are slow.
constexpr milliseconds kLateBy = 3000ms;

// The predicate is tested before the deadline, so it runs at least once even with a zero limit. It
// is then called again about every 5 ms, so a predicate with side effects, such as one that calls
// qx_thread_kill or qx_condition_signal, repeats them until it returns true.
template <class Pred>
bool eventually(Pred pred, milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a delayed function saw when it ran.
struct RunRecord {
  std::atomic<bool> ran{false};
  // Raw steady-clock ticks rather than a time_point; ran_after rebuilds the time_point from them.
  std::atomic<Clock::rep> at{0};
  // -1 stays until record_run stores the real value, so a function that never ran cannot look like
  // one that ran under a valid policy.
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
};

// Runs on the thread under test, because pthread_self() must name that thread for its own policy
// and priority to be read. The RunRecord sits on the test's stack, so a test has to see the thread
// finish before it returns.
void *record_run(void *arg) {
  auto *run = static_cast<RunRecord *>(arg);
  int policy;
  sched_param param;
  pthread_getschedparam(pthread_self(), &policy, &param);
  run->policy.store(policy);
  run->priority.store(param.sched_priority);
  run->at.store(Clock::now().time_since_epoch().count());
  // Stored last: a test that reads ran as true is then sure to see the policy, priority and time
  // stored above.
  run->ran.store(true);
  return nullptr;
}

// Only meaningful once ran is true. The cast drops fractions, so 799.9 ms counts as 799 and still
// fails a lower bound of 800.
milliseconds ran_after(const RunRecord &run, Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::time_point(Clock::duration(run.at.load())) - since);
}

struct DelayCase {
  std::string name;
  int delay_ms;
  int change_at_ms;  // -1: the delay is left alone
  // Read only when change_at_ms is 0 or more; a value of 0 here cancels the run.
  int change_to_ms;
  bool runs;
  // Also sets the upper limit, since the test waits this long plus kLateBy for the function to
  // run.
  int not_before_ms;  // from creation
};

class DelayThread : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayThread, RunsOnceItsCountdownEndsOrNeverWhenCancelled) {
  const DelayCase &c = GetParam();
  RunRecord run;
  // Taken before the create call, so the measured time includes the whole countdown and can't come
  // out shorter than it.
  auto created = Clock::now();
  qx_thread *thread = qx_delay_thread_create(record_run, &run, c.delay_ms);
  ASSERT_NE(thread, nullptr);
  if (c.change_at_ms >= 0) {
    // An absolute wake-up time keeps the time spent in creation from pushing the change later into
    // the countdown.
    std::this_thread::sleep_until(created + milliseconds(c.change_at_ms));
    ASSERT_FALSE(run.ran.load());
    EXPECT_EQ(qx_thread_setdelay(thread, c.change_to_ms), 0);
  }
  if (c.runs) {
    ASSERT_TRUE(eventually([&] { return run.ran.load(); }, milliseconds(c.not_before_ms) + kLateBy));
    EXPECT_GE(ran_after(run, created), milliseconds(c.not_before_ms));
    // A delay of 1 ms or more runs at SCHED_RR 30 when real-time scheduling is available.
    bool rt = c.delay_ms >= 1 && qx_rt_in_use();
    // With a delay of 0 the function is expected at SCHED_OTHER even where real-time scheduling is
    // in use.
    EXPECT_EQ(run.policy.load(), rt ? SCHED_RR : SCHED_OTHER);
    if (rt) {
      EXPECT_EQ(run.priority.load(), 30);
    }
  }
  // Once the thread has ended and freed its handle, the handle is recognised
  // as finished.
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }, 2000ms + kLateBy));
  EXPECT_EQ(qx_thread_setdelay(thread, 100), -1);
  EXPECT_EQ(qx_thread_isloop(thread), 0);
  EXPECT_FALSE(qx_thread_is_self(thread));
  // Checked after the thread is known to have finished, so a false value in the cancelled case is
  // final and not merely early.
  EXPECT_EQ(run.ran.load(), c.runs);
}

// The countdown moves in 50 ms steps: 800 takes 16 of them, while 120 goes to 70, then 20, and
// ends on the third step, hence 150 rather than 120. Setting 500 at 300 ms starts again from
// there, so 300 + 500 gives 800.
INSTANTIATE_TEST_SUITE_P(
    Countdowns, DelayThread,
    ::testing::Values(DelayCase{"d800_after_16_steps", 800, -1, 0, true, 800},
                      DelayCase{"d120_counts_120_70_20", 120, -1, 0, true, 150},
                      DelayCase{"d0_runs_at_once", 0, -1, 0, true, 0},
                      DelayCase{"setdelay0_cancels", 800, 300, 0, false, 0},
                      DelayCase{"setdelay500_restarts_the_countdown", 800, 300, 500, true, 800}),
    [](const auto &info) { return info.param.name; });

TEST(DelayThreadCreate, NegativeDelayGivesNone) {
  RunRecord run;
  EXPECT_EQ(qx_delay_thread_create(record_run, &run, -1), nullptr);
}

// The function is held open after it records its run, so the handle is still live when setdelay is
// called. The -1 therefore comes from the finished countdown and not from a finished thread, which
// the isloop result of 1 confirms.
TEST(DelayThreadCreate, SetdelayOnACountdownThatReachedZeroIsRefused) {
  RunRecord run;
  std::atomic<bool> release{false};
  // The thread function takes a single void pointer and the lambda must be captureless to convert
  // to a function pointer, so both addresses travel in one struct.
  struct Hold {
    RunRecord *run;
    std::atomic<bool> *release;
  } hold{&run, &release};
  auto held = [](void *arg) -> void * {
    auto *h = static_cast<Hold *>(arg);
    record_run(h->run);
    while (!h->release->load()) std::this_thread::sleep_for(1ms);
    return nullptr;
  };
  qx_thread *thread = qx_delay_thread_create(held, &hold, 100);  // 100, 50, 0
  ASSERT_TRUE(eventually([&] { return run.ran.load(); }));
  EXPECT_EQ(qx_thread_setdelay(thread, 500), -1);
  EXPECT_EQ(qx_thread_isloop(thread), 1);
  release.store(true);
  // The thread uses hold, run and release from this stack frame, so the test waits for its end
  // before they go out of scope.
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }));
}

// A function that loops until its handle says stop.
struct Loop {
  // Filled in by the test after the create call returns. The new thread may start before that, so
  // it waits for a non-null value first.
  std::atomic<qx_thread *> self{nullptr};
  std::atomic<int> rounds{0};
  std::atomic<bool> was_self{false};
};

void *loop_until_stopped(void *arg) {
  auto *loop = static_cast<Loop *>(arg);
  while (loop->self.load() == nullptr) std::this_thread::sleep_for(1ms);
  // Recorded before the first round is counted, so rounds above 0 implies that was_self is already
  // set.
  loop->was_self.store(qx_thread_is_self(loop->self.load()));
  while (qx_thread_isloop(loop->self.load())) {
    loop->rounds.fetch_add(1);
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

TEST(JoinableThread, JoinStopsALoopingThreadThroughItsRunFlag) {
  Loop loop;
  qx_thread *thread = qx_joinable_thread_create(loop_until_stopped, &loop);
  ASSERT_NE(thread, nullptr);
  loop.self.store(thread);
  ASSERT_TRUE(eventually([&] { return loop.rounds.load() > 0; }));
  EXPECT_EQ(qx_thread_isloop(thread), 1);
  EXPECT_FALSE(qx_thread_is_self(thread));
  // The loop ends only when qx_thread_isloop returns 0, so a join that returns shows that join
  // itself cleared the run flag before waiting.
  EXPECT_EQ(qx_thread_join(thread), 0);
  EXPECT_TRUE(loop.was_self.load());
}

TEST(JoinableThread, KillStopsItCooperativelyAndTheProcessLives) {
  Loop loop;
  qx_thread *thread = qx_joinable_thread_create(loop_until_stopped, &loop);
  loop.self.store(thread);
  ASSERT_TRUE(eventually([&] { return loop.rounds.load() > 0; }));
  EXPECT_EQ(qx_thread_kill(thread), 0);
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }));  // it has finished
  // A finished joinable thread still has to be joined, even after kill has started to answer -1.
  EXPECT_EQ(qx_thread_join(thread), 0);
}

TEST(JoinableThread, AThreadThatHasAlreadyFinishedIsStillJoined) {
  RunRecord run;
  qx_thread *thread = qx_joinable_thread_create(record_run, &run);
  ASSERT_TRUE(eventually([&] { return run.ran.load(); }));
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }));
  EXPECT_EQ(qx_thread_setdelay(thread, 100), -1);
  EXPECT_EQ(qx_thread_isloop(thread), 0);
  EXPECT_EQ(qx_thread_join(thread), 0);
}

// The thread is kept waiting on release until both handle calls are made, so they act on a running
// thread. The pthread_t is copied out before the destroy, because from then on the handle belongs
// to the thread.
TEST(JoinableThread, DestroyWhileRunningLeavesTheHandleToTheThread) {
  std::atomic<bool> release{false};
  auto wait_release = [](void *arg) -> void * {
    while (!static_cast<std::atomic<bool> *>(arg)->load()) std::this_thread::sleep_for(1ms);
    return nullptr;
  };
  qx_thread *thread = qx_joinable_thread_create(wait_release, &release);
  ASSERT_NE(thread, nullptr);
  // Callers may join through the first word of the handle.
  pthread_t id = *reinterpret_cast<pthread_t *>(thread);
  EXPECT_EQ(qx_thread_destroy(thread), 0);
  EXPECT_EQ(qx_thread_join(thread), -1);  // destroyed: no longer the caller's to join
  release.store(true);
  // Success shows that destroy left the underlying thread joinable. It also makes sure the thread
  // is done with release before that variable goes away.
  EXPECT_EQ(pthread_join(id, nullptr), 0);
}

TEST(DetachedThread, HandleCallsThatDoNotApply) {
  EXPECT_EQ(qx_thread_join(nullptr), -1);
  EXPECT_EQ(qx_thread_destroy(nullptr), -1);
  EXPECT_EQ(qx_thread_setdelay(nullptr, 0), -1);
  EXPECT_EQ(qx_thread_kill(nullptr), -1);
  EXPECT_EQ(qx_thread_isloop(nullptr), 0);
  EXPECT_FALSE(qx_thread_is_self(nullptr));

  Loop loop;
  qx_thread *thread = qx_detached_thread_create(loop_until_stopped, &loop);
  ASSERT_NE(thread, nullptr);
  loop.self.store(thread);
  ASSERT_TRUE(eventually([&] { return loop.rounds.load() > 0; }));
  EXPECT_EQ(qx_thread_destroy(thread), 0);  // a detached thread frees itself
  // Join returns -1 here yet still clears the run flag, which is what lets the loop end. The polls
  // below stand in for a join and keep loop alive until the thread has finished.
  EXPECT_EQ(qx_thread_join(thread), -1);    // ...and is stopped by the try
  ASSERT_TRUE(eventually([&] { return qx_thread_isloop(thread) == 0; }));
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }));
  EXPECT_TRUE(loop.was_self.load());
}

TEST(CriticalThread, RunsDetachedAtRealTimePriorityWhenAvailable) {
  RunRecord run;
  qx_thread *thread = qx_critical_thread_create(record_run, &run);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return run.ran.load(); }));
  ASSERT_TRUE(eventually([&] { return qx_thread_kill(thread) == -1; }));
  EXPECT_EQ(run.policy.load(), qx_rt_in_use() ? SCHED_RR : SCHED_OTHER);
}

TEST(ThreadCreate, AFailedStartGivesNoneAndAlwaysLogs) {
  qxtest::LogCapture log(false);
  RunRecord run;
  qx_thread *(*const creators[])(qx_thread_fn, void *) = {qx_joinable_thread_create, qx_detached_thread_create,
                                                          qx_critical_thread_create};
  for (auto create : creators) {
    // Armed anew before each creation, as it covers a single pthread_create call. Three creators
    // plus the delay one give the four log lines counted below, and 11 is the Linux value of
    // EAGAIN.
    qx_pthread_fail_next(1, EAGAIN);
    EXPECT_EQ(create(record_run, &run), nullptr);
  }
  qx_pthread_fail_next(1, EAGAIN);
  EXPECT_EQ(qx_delay_thread_create(record_run, &run, 100), nullptr);
  EXPECT_EQ(log.count("qx_dsp qx_thread_create_internal("), 4u) << log.dump();
  EXPECT_EQ(log.count("): pthread_create error ret = 11\n"), 4u) << log.dump();
  EXPECT_FALSE(run.ran.load());
}

TEST(Mutex, CallerTraceIsWrittenOnlyWithACallerAndALineWhateverTheSwitch) {
  qxtest::LogCapture log(false);
  qx_mutex *mutex = qx_mutex_create();
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(qx_mutex_lock_dbg(mutex, nullptr, 0), 0);
  EXPECT_EQ(qx_mutex_unlock_dbg(mutex, "caller", 0), 0);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(qx_mutex_lock_dbg(mutex, "hfp_dial", 42), 0);
  EXPECT_EQ(qx_mutex_unlock_dbg(mutex, "hfp_dial", 1234), 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("qx_dsp qx_mutex_lock_dbg(", 0), 0u) << lines[0].text;
  // The line number is padded with zeros to four digits: 42 becomes 0042, while 1234 is unchanged.
  EXPECT_NE(lines[0].text.find("): fun:hfp_dial, line:0042\n"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("qx_mutex_unlock_dbg("), std::string::npos);
  EXPECT_NE(lines[1].text.find("): fun:hfp_dial, line:1234\n"), std::string::npos);
  EXPECT_EQ(lines[0].priority, LOG_INFO);
  EXPECT_EQ(qx_mutex_destroy(mutex), 0);
}

TEST(Mutex, TryAndTimedLockAgainstAHolderOnAnotherThread) {
  qx_mutex *mutex = qx_mutex_create();
  ASSERT_EQ(qx_mutex_lock_dbg(mutex, nullptr, 0), 0);
  std::atomic<int> tried{-1}, timed{-1};
  std::atomic<long long> waited_ms{0};
  std::thread other([&] {
    tried.store(qx_mutex_trylock_dbg(mutex, nullptr, 0));
    auto start = Clock::now();
    timed.store(qx_mutex_timedlock_dbg(mutex, 200, nullptr, 0));
    waited_ms.store(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
  });
  // The mutex stays locked by this thread until the other has made both attempts, and the join
  // makes the stored results ready to read.
  other.join();
  EXPECT_EQ(tried.load(), EBUSY);
  EXPECT_EQ(timed.load(), ETIMEDOUT);
  EXPECT_GE(waited_ms.load(), 190);  // the realtime clock may step a little
  EXPECT_EQ(qx_mutex_unlock_dbg(mutex, nullptr, 0), 0);
  // The mutex is free now, so this succeeds without waiting; 2500 ms splits into 2 s and 500 ms,
  // as a timespec needs its nanoseconds below one second.
  EXPECT_EQ(qx_mutex_timedlock_dbg(mutex, 2500, nullptr, 0), 0);  // whole seconds carried
  EXPECT_EQ(qx_mutex_unlock_dbg(mutex, nullptr, 0), 0);
  EXPECT_EQ(qx_mutex_destroy(mutex), 0);
  EXPECT_EQ(qx_mutex_lock_dbg(nullptr, nullptr, 0), -1);
  EXPECT_EQ(qx_mutex_trylock_dbg(nullptr, nullptr, 0), -1);
  EXPECT_EQ(qx_mutex_unlock_dbg(nullptr, nullptr, 0), -1);
  EXPECT_EQ(qx_mutex_timedlock_dbg(nullptr, 10, nullptr, 0), -1);
  EXPECT_EQ(qx_mutex_destroy(nullptr), -1);
}

TEST(Condition, WaitTimesOutNoSoonerThanItsTimeout) {
  qx_condition *cond = qx_condition_create();
  ASSERT_NE(cond, nullptr);
  auto start = Clock::now();
  // A timeout gives -2, distinct from 0 for a signal and -1 for a null condition.
  EXPECT_EQ(qx_condition_wait(cond, 1000), -2);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 1000ms + kLateBy);
  EXPECT_EQ(qx_condition_destroy(cond), 0);
}

TEST(Condition, SignalWakesTimedAndUntimedWaiters) {
  qx_condition *cond = qx_condition_create();
  // 10000 ms is longer than the 5000 ms polling limit, so a timeout cannot pass for a wake-up. A
  // timeout of 0 waits without a limit.
  for (int timeout : {10000, 0}) {
    // 1 means still waiting, as it is none of the results 0, -1 and -2.
    std::atomic<int> result{1};
    std::thread waiter([&] { result.store(qx_condition_wait(cond, timeout)); });
    // A signal sent before the waiter waits is lost: keep signalling.
    auto start = Clock::now();
    // An EXPECT rather than an ASSERT, so a failure still reaches the join; destroying a joinable
    // std::thread would end the process.
    EXPECT_TRUE(eventually([&] {
      qx_condition_signal(cond);
      return result.load() != 1;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), 0) << timeout;
    EXPECT_LT(Clock::now() - start, 5000ms);
  }
  EXPECT_EQ(qx_condition_destroy(cond), 0);
  EXPECT_EQ(qx_condition_wait(nullptr, 10), -1);
  EXPECT_EQ(qx_condition_signal(nullptr), -1);
  EXPECT_EQ(qx_condition_destroy(nullptr), -1);
}

}  // namespace
