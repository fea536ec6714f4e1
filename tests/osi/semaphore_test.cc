// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "emulation.h"
#include "fd_ready.h"
#include "osi_semaphore.h"

namespace {

using namespace std::chrono_literals;

TEST(Semaphore, CountsTokensAndItsDescriptorIsReadableExactlyWhileAnyRemain) {
  osi_semaphore *sem = semaphore_new(3);
  ASSERT_NE(sem, nullptr);
  // Each round takes one token, and the descriptor must be readable before each of the three
  // takes. After the last one it is not, and try_wait fails instead of blocking.
  for (int left = 3; left > 0; --left) {
    EXPECT_TRUE(qxtest::fd_readable(semaphore_get_fd(sem))) << left;
    EXPECT_TRUE(semaphore_try_wait(sem)) << left;
  }
  EXPECT_FALSE(qxtest::fd_readable(semaphore_get_fd(sem)));
  EXPECT_FALSE(semaphore_try_wait(sem));
  semaphore_post(sem);
  EXPECT_TRUE(qxtest::fd_readable(semaphore_get_fd(sem)));
  EXPECT_TRUE(semaphore_try_wait(sem));
  semaphore_free(sem);
}

// Runs semaphore_wait on a thread of its own.
class Waiter {
 public:
  explicit Waiter(osi_semaphore *sem)
      : thread_([this, sem] {
          // Stored before started_, and the constructor returns only after seeing started_, so
          // native() is valid for pthread_kill as soon as a Waiter exists.
          native_.store(pthread_self());
          started_.store(true);
          // The result is stored before done_, so whoever sees done() as true also reads the final
          // result.
          result_.store(semaphore_wait(sem));
          done_.store(true);
        }) {
    while (!started_.load()) std::this_thread::sleep_for(1ms);
  }
  // Blocks until semaphore_wait has returned, so a test must post a token for each Waiter before
  // it goes out of scope.
  ~Waiter() { thread_.join(); }
  bool done() const { return done_.load(); }
  bool result() const { return result_.load(); }
  pthread_t native() const { return native_.load(); }
  // Polls once a millisecond and reads the flag again at the end, so a wait that finishes right at
  // the limit still counts.
  bool wait_done(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  }

 private:
  std::atomic<bool> started_{false}, done_{false}, result_{false};
  std::atomic<pthread_t> native_{};
  // Declared last because members are initialised in declaration order: the thread writes to the
  // atomics as soon as it starts, so they must exist by then.
  std::thread thread_;
};

TEST(Semaphore, WaitOnAnotherThreadReturnsOnlyOnceATokenIsPosted) {
  osi_semaphore *sem = semaphore_new(0);
  {
    // The inner scope joins the waiter before semaphore_free, so the semaphore is not released
    // while a thread still uses it.
    Waiter waiter(sem);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiter.done());
    semaphore_post(sem);
    ASSERT_TRUE(waiter.wait_done(5s));
    EXPECT_TRUE(waiter.result());
  }
  EXPECT_FALSE(semaphore_try_wait(sem));  // the waiter took the token
  semaphore_free(sem);
}

// Does nothing, but has to be installed, as the default action of SIGUSR2 would end the process.
void on_signal(int) {}

TEST(Semaphore, WaitSitsThroughSignalsWithoutReturningEarly) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
  osi_semaphore *sem = semaphore_new(0);
  {
    Waiter waiter(sem);
    // The pauses give the waiter time to get back into its wait, so that repeated interruptions
    // are tested and not just one. The signal is sent to that thread, because one sent to the
    // process could be handled by another.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      pthread_kill(waiter.native(), SIGUSR2);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter.done());
    semaphore_post(sem);
    ASSERT_TRUE(waiter.wait_done(5s));
    EXPECT_TRUE(waiter.result());
  }
  EXPECT_FALSE(semaphore_try_wait(sem));
  semaphore_free(sem);
  // Signal actions belong to the process, so the earlier one is put back for later tests.
  sigaction(SIGUSR2, &saved, nullptr);
}

TEST(Semaphore, OneTokenReleasesExactlyOneOfTwoWaiters) {
  osi_semaphore *sem = semaphore_new(0);
  {
    Waiter first(sem);
    Waiter second(sem);
    semaphore_post(sem);  // both wake from poll; only one can read it
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!first.done() && !second.done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    // One waiter has finished by now. The extra time lets a second one, wrongly released by the
    // same token, show itself before the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first.done() + second.done(), 1);
    // Releases the waiter that is still blocked, which the destructors need in order to join.
    semaphore_post(sem);
    ASSERT_TRUE(first.wait_done(5s));
    ASSERT_TRUE(second.wait_done(5s));
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
  }
  // Two posts and two successful waits leave no token.
  EXPECT_FALSE(semaphore_try_wait(sem));
  semaphore_free(sem);
}

TEST(SemaphoreDeathTest, MissingSemaphoreAborts) {
  qxtest::threadsafe_death_tests();
  EXPECT_DEATH(semaphore_post(nullptr), "semaphore != NULL");
}

}  // namespace
