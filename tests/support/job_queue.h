// Work a test hands to a thread it does not own (a GKI task body, say), to be
// run there in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "gki.h"

namespace qxtest {

class JobQueue {
 public:
  std::future<void> push(std::function<void()> fn) {
    std::packaged_task<void()> job(std::move(fn));
    std::future<void> done = job.get_future();
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    return done;
  }
  // Runs every job queued, on the calling thread. `before_each` runs ahead
  // of every job, so a job pushed while the loop runs still sees what
  // arrived before it was pushed (a mailbox drained first, say).
  void run_all(const std::function<void()> &before_each = {}) {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (before_each) before_each();
      job();
    }
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// Queues `fn` for a GKI task whose body runs `jobs` on `work_bit`, wakes the
// task and waits for the job to finish.
inline void run_on_task(JobQueue &jobs, uint8_t task_id, uint16_t work_bit, std::function<void()> fn) {
  std::future<void> done = jobs.push(std::move(fn));
  ASSERT_EQ(GKI_send_event(task_id, work_bit), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace qxtest
