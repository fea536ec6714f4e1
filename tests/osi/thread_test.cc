// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulation.h"
#include "log_capture.h"
#include "osi_thread.h"
#include "qx_pthread.h"

namespace {

using namespace std::chrono_literals;

// What ran on the worker, in order, and where.
struct Journal {
  // Guards the three vectors, whose entries at the same index belong to the same job. Tests read
  // the vectors without it only after thread_free, when the worker can no longer add to them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ids;
  std::vector<pthread_t> threads;
  std::vector<std::string> names;

  void add(int id) {
    // Linux thread names take at most 16 bytes with the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(id);
    threads.push_back(pthread_self());
    names.push_back(name);
    changed.notify_all();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
  // Returns at once if enough jobs have already run, and false if the limit passes first. The
  // count is a minimum, so tests that need an exact number check size() after thread_free.
  bool wait_for(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ids.size() >= count; });
  }
};

// Holds the worker inside one job until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Both flags are guarded by the mutex and share one condition variable. Neither is reset, so a
  // Gate serves for one pass.
  bool entered = false, open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Once this returns, the worker has taken the gate job off its queue and is stuck inside it. The
  // whole capacity of the queue is then free for the test to fill.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A job: records its id in the journal.
struct Job {
  Journal *journal;
  int id;
  osi_thread *worker = nullptr;  // set: the job posts a follow-up to its own worker
  Job *follow_up = nullptr;
};
void run_job(void *context) {
  auto *job = static_cast<Job *>(context);
  // Recorded before the follow-up is posted. The queue holds only a pointer, so the follow-up must
  // outlive its run as well.
  job->journal->add(job->id);
  if (job->worker != nullptr && job->follow_up != nullptr) {
    EXPECT_TRUE(thread_post(job->worker, run_job, job->follow_up));
  }
}

void pass_gate(void *context) { static_cast<Gate *>(context)->pass(); }

// Blocks the worker behind `gate`, runs `fill` on the caller, opens it. The
// gate must outlive the worker's pass through it.
void with_worker_held(osi_thread *worker, Gate &gate, const std::function<void(Gate &)> &fill) {
  ASSERT_TRUE(thread_post(worker, pass_gate, &gate));
  // Without this wait the gate job could still be in the queue while the caller fills it and would
  // take up a slot.
  gate.wait_entered();
  fill(gate);
  gate.release();
}

TEST(Thread, PostedWorkRunsInPostingOrderOnTheNamedWorkerAndDrainsOnFree) {
  Journal journal;
  osi_thread *worker = thread_new("a_worker_with_a_long_name");
  ASSERT_NE(worker, nullptr);
  // The name is cut to 15 characters, which with the terminator fill the 16 bytes that the system
  // accepts.
  EXPECT_STREQ(thread_name(worker), "a_worker_with_a");
  // Sized once, because the queue keeps pointers to the elements and a growing vector would move
  // them.
  std::vector<Job> jobs(200);
  for (int i = 0; i < 200; ++i) {
    jobs[i] = Job{&journal, i};
    ASSERT_TRUE(thread_post(worker, run_job, &jobs[i]));
  }
  thread_free(worker);  // nothing waits for the jobs but the drain
  ASSERT_EQ(journal.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(journal.ids[i], i);
    EXPECT_TRUE(pthread_equal(journal.threads[i], journal.threads[0]));
    EXPECT_EQ(journal.names[i], "a_worker_with_a");
  }
  // The jobs share one thread, and this shows that it is not the caller's.
  EXPECT_FALSE(pthread_equal(journal.threads[0], pthread_self()));
  thread_free(nullptr);
}

TEST(Thread, TryPostOnAFullQueueFailsAndDropsTheItem) {
  Journal journal;
  osi_thread *worker = thread_new("try_post");
  std::vector<Job> jobs(257);
  Gate gate;
  with_worker_held(worker, gate, [&](Gate &) {
    // The queue takes 256 items while the worker is held, so ids 0 to 255 fit and the job with id
    // 256 is refused.
    for (int i = 0; i < 256; ++i) {
      jobs[i] = Job{&journal, i};
      EXPECT_TRUE(thread_try_post(worker, run_job, &jobs[i])) << i;
    }
    jobs[256] = Job{&journal, 256};
    EXPECT_FALSE(thread_try_post(worker, run_job, &jobs[256]));
  });
  ASSERT_TRUE(journal.wait_for(256));
  thread_free(worker);
  // Counted after the drain, so the refused job did not run late either. The last id of 255
  // confirms it.
  EXPECT_EQ(journal.size(), 256u);
  EXPECT_EQ(journal.ids.back(), 255);
}

TEST(Thread, WorkerPostingToItsOwnFullQueueNeitherBlocksNorDropsAndKeepsPostingOrder) {
  Journal journal;
  osi_thread *worker = thread_new("self_post");
  Gate gate;
  std::atomic<bool> self_posted{false};
  std::vector<Job> outside(256), self(10), later(20);
  // Runs on the worker while the queue is full of `outside` jobs.
  struct SelfPoster {
    Gate *gate;
    osi_thread *worker;
    std::vector<Job> *self;
    std::atomic<bool> *done;
  } poster{&gate, worker, &self, &self_posted};
  auto post_self = [](void *context) {
    auto *p = static_cast<SelfPoster *>(context);
    p->gate->pass();
    // The worker is the one that empties this queue. If its own post waited for a free slot, it
    // would wait forever, so these ten must be accepted beyond the 256 already queued.
    for (Job &job : *p->self) EXPECT_TRUE(thread_post(p->worker, run_job, &job));
    // Set after the last of the worker's own posts, so late_poster cannot get in front of them.
    p->done->store(true);
  };
  // The id ranges tell the sources apart: 0 to 255 from outside, 1000 to 1009 from the worker,
  // 2000 to 2019 from the late thread.
  for (int i = 0; i < 10; ++i) self[i] = Job{&journal, 1000 + i};
  ASSERT_TRUE(thread_post(worker, post_self, &poster));
  gate.wait_entered();
  // The worker is already inside post_self, which no longer takes a slot, so all 256 fit.
  for (int i = 0; i < 256; ++i) {
    outside[i] = Job{&journal, i};
    ASSERT_TRUE(thread_try_post(worker, run_job, &outside[i]));
  }
  // Posted from outside after the worker's own posts: they run after them.
  std::thread late_poster([&] {
    while (!self_posted.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
      later[i] = Job{&journal, 2000 + i};
      EXPECT_TRUE(thread_post(worker, run_job, &later[i]));
    }
  });
  gate.release();
  late_poster.join();
  // The sum of 256, 10 and 20 jobs. A blocked worker would make this time out instead of hanging
  // the test here.
  ASSERT_TRUE(journal.wait_for(286)) << "the worker blocked on its own queue";
  thread_free(worker);
  std::vector<int> expected;
  for (int i = 0; i < 256; ++i) expected.push_back(i);
  for (int i = 0; i < 10; ++i) expected.push_back(1000 + i);
  for (int i = 0; i < 20; ++i) expected.push_back(2000 + i);
  EXPECT_EQ(journal.ids, expected);
}

TEST(Thread, FreeRunsAtMost257QueuedItemsAndFreesTheRestUnrun) {
  qxtest::LogCapture log;
  Journal journal;
  osi_thread *worker = thread_new("drain");
  // Each job posts a follow-up to its worker, so the queue never runs dry.
  std::vector<Job> jobs(256), follow_ups(256);
  Gate gate;
  with_worker_held(worker, gate, [&](Gate &) {
    for (int i = 0; i < 256; ++i) {
      // The follow-up names itself as its own follow-up, so once run it posts itself again and the
      // work would never end by itself.
      follow_ups[i] = Job{&journal, 1000 + i, worker, &follow_ups[i]};
      jobs[i] = Job{&journal, i, worker, &follow_ups[i]};
      ASSERT_TRUE(thread_post(worker, run_job, &jobs[i]));
    }
    thread_stop(worker);  // read before the next job once the gate opens
  });
  thread_free(worker);
  // The 256 jobs run first, each adding a follow-up behind them. Only the first follow-up, id
  // 1000, still falls within the 257, and the rest are freed without a call.
  EXPECT_EQ(journal.size(), 257u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(journal.ids[i], i);
  EXPECT_EQ(journal.ids[256], 1000);
  // The message must appear once, although many posts went beyond the queue's capacity.
  EXPECT_EQ(log.count("osi_thread run_thread("), 1u) << log.dump();
  EXPECT_TRUE(log.contains("): run_thread growing event queue on shutdown.\n")) << log.dump();
}

TEST(Thread, StartFailureGivesNone) {
  qx_pthread_fail_next(1, EAGAIN);
  EXPECT_EQ(thread_new("no_start"), nullptr);
}

TEST(Thread, WorkerStartsAndRunsWhenEveryLowDescriptorIsTaken) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Lies above the 1024 descriptors an fd_set can hold on Linux. The limit is set 64 higher to
  // leave room for those the worker opens.
  constexpr int kAbove = 1100;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= static_cast<rlim_t>(kAbove + 64))
    GTEST_SKIP() << "descriptor limit " << saved.rlim_max << " too low";
  rlimit raised = saved;
  raised.rlim_cur = kAbove + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> taken;
  // The system hands out the lowest free number, so once 1100 is reached every number below it is
  // taken and the worker's descriptors must be higher.
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_NE(fd, -1);
    taken.push_back(fd);
    if (fd >= kAbove) break;
  }
  Journal journal;
  osi_thread *worker = thread_new("high_fds");
  ASSERT_NE(worker, nullptr);
  Job job{&journal, 1};
  ASSERT_TRUE(thread_post(worker, run_job, &job));
  // Waits for the job before thread_free, so the worker has to run it in its normal loop and not
  // just in the final drain.
  EXPECT_TRUE(journal.wait_for(1));
  thread_free(worker);
  // Gives back the descriptors and the limit, which later tests in this process share.
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ThreadDeathTest, MissingFunctionAborts) {
  qxtest::threadsafe_death_tests();
  osi_thread *worker = thread_new("death");
  // The abort takes place in a child process, so the parent's worker keeps running and is freed at
  // the end.
  EXPECT_DEATH(thread_post(worker, nullptr, nullptr), "func != NULL");
  EXPECT_DEATH(thread_post(nullptr, run_job, nullptr), "thread != NULL");
  thread_free(worker);
}

}  // namespace
