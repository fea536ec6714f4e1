// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "emulation.h"
#include "log_capture.h"
#include "osi_reactor.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe whose ends are closed at the end of the test.
struct Pipe {
  // The value -1 marks an end that the destructor must not close.
  int read_fd = -1, write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    if (read_fd != -1) close(read_fd);
    if (write_fd != -1) close(write_fd);
  }
  // One byte makes the read end readable. No callback here reads it, so the pipe stays ready in
  // later passes too.
  void put() { ASSERT_EQ(write(write_fd, "x", 1), 1); }
};

// Records the callbacks of each object, in call order.
struct Recorder {
  std::vector<std::string> calls;
};
// The object's context points back to the struct that holds it, so a Watched must stay at its
// address while it is registered.
struct Watched {
  Recorder *recorder;
  std::string name;
  osi_reactor_object obj;
};
void on_read(void *context) {
  auto *w = static_cast<Watched *>(context);
  w->recorder->calls.push_back(w->name + ".read");
}
void on_write(void *context) {
  auto *w = static_cast<Watched *>(context);
  w->recorder->calls.push_back(w->name + ".write");
}
// Both callbacks are set whatever the interest, so a call for an event that was not asked for
// would show up in the recorder.
void watch(Watched &w, Recorder *r, std::string name, int fd, uint32_t interest) {
  w.recorder = r;
  w.name = std::move(name);
  w.obj = osi_reactor_object{&w, fd, interest, on_read, on_write};
}

TEST(Reactor, StopRequestedBeforeStartEndsTheFirstPassWithoutCallbacks) {
  osi_reactor *reactor = reactor_new();
  ASSERT_NE(reactor, nullptr);
  Pipe p;
  // The pipe is made ready so that an empty call list means the stop won over a waiting object,
  // not that there was nothing to do.
  p.put();
  Recorder rec;
  Watched w;
  watch(w, &rec, "pipe", p.read_fd, REACTOR_INTEREST_READ);
  ASSERT_TRUE(reactor_register(reactor, &w.obj));
  reactor_stop(reactor);
  EXPECT_EQ(reactor_start(reactor), REACTOR_STATUS_STOP);
  EXPECT_TRUE(rec.calls.empty());
  reactor_free(reactor);
}

TEST(Reactor, TimedPassWithNothingReadyTimesOutNoSooner) {
  osi_reactor *reactor = reactor_new();
  auto start = Clock::now();
  EXPECT_EQ(reactor_run_once_timeout(reactor, 10), REACTOR_STATUS_TIMEOUT);
  auto elapsed = Clock::now() - start;
  // The lower bound is the promise under test. The upper one is loose, so that a slow machine does
  // not fail it.
  EXPECT_GE(elapsed, milliseconds(10));
  EXPECT_LT(elapsed, milliseconds(5000));
  reactor_free(reactor);
}

TEST(Reactor, ReadyObjectsRunInRegistrationOrderReadBeforeWrite) {
  osi_reactor *reactor = reactor_new();
  Pipe a, b, idle;
  a.put();
  Recorder rec;
  Watched wa, wb, wi, wu;
  // a: readable and writable interest on the read end (never writable);
  // b: write interest on a pipe's write end, which is always writable;
  // idle: nothing to read; wu: registered, then unregistered.
  watch(wa, &rec, "a", a.read_fd, REACTOR_INTEREST_READ | REACTOR_INTEREST_WRITE);
  // Read interest on a write end must stay silent, so only b.write is expected.
  watch(wb, &rec, "b", b.write_fd, REACTOR_INTEREST_READ | REACTOR_INTEREST_WRITE);
  watch(wi, &rec, "idle", idle.read_fd, REACTOR_INTEREST_READ);
  watch(wu, &rec, "gone", a.read_fd, REACTOR_INTEREST_READ);
  // The order differs from that of the declarations, and b comes before a, so the recorded order
  // can only match if registration decides it.
  for (Watched *w : {&wu, &wb, &wi, &wa}) ASSERT_TRUE(reactor_register(reactor, &w->obj));
  // The object wu watches the same descriptor as wa. Removal goes by object, so wa must still be
  // called, and removing wu a second time returns false.
  EXPECT_TRUE(reactor_unregister(reactor, &wu.obj));
  EXPECT_FALSE(reactor_unregister(reactor, &wu.obj));
  EXPECT_EQ(reactor_run_once(reactor), REACTOR_STATUS_DONE);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"b.write", "a.read"}));

  // Both interests ready on one object: read first, then write.
  rec.calls.clear();
  ASSERT_TRUE(reactor_unregister(reactor, &wb.obj));
  // A pipe end works in one direction only. A socket can be ready for both: the byte written to
  // sv[1] makes sv[0] readable, and its empty send buffer makes it writable.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  Watched both;
  watch(both, &rec, "both", sv[0], REACTOR_INTEREST_READ | REACTOR_INTEREST_WRITE);
  ASSERT_TRUE(reactor_register(reactor, &both.obj));
  EXPECT_EQ(reactor_run_once(reactor), REACTOR_STATUS_DONE);
  // The byte in pipe a was never read, so a.read comes again, followed by the object registered
  // last.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a.read", "both.read", "both.write"}));
  close(sv[0]);
  close(sv[1]);
  reactor_free(reactor);
}

TEST(Reactor, DescriptorNumbersAboveTheSelectSetSizeWork) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // An fd_set on Linux holds descriptors up to 1023, so 1500 lies well outside it.
  constexpr int kHighFd = 1500;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= static_cast<rlim_t>(kHighFd))
    GTEST_SKIP() << "descriptor limit " << saved.rlim_max << " too low";
  rlimit raised = saved;
  // A descriptor number must be below the soft limit, so dup2 would fail without this.
  raised.rlim_cur = kHighFd + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    Pipe p;
    // The copy refers to the same pipe, so a byte put into p makes the high descriptor readable.
    ASSERT_EQ(dup2(p.read_fd, kHighFd), kHighFd);
    osi_reactor *reactor = reactor_new();
    Recorder rec;
    Watched high;
    watch(high, &rec, "high", kHighFd, REACTOR_INTEREST_READ);
    ASSERT_TRUE(reactor_register(reactor, &high.obj));
    // The idle pass comes first, to show that the high descriptor is not reported ready without
    // data.
    EXPECT_EQ(reactor_run_once_timeout(reactor, 10), REACTOR_STATUS_TIMEOUT);
    EXPECT_TRUE(rec.calls.empty());
    p.put();
    // Returns as soon as the byte is seen. The 5000 ms only limit how long a failing run hangs.
    EXPECT_EQ(reactor_run_once_timeout(reactor, 5000), REACTOR_STATUS_DONE);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"high.read"}));
    reactor_free(reactor);
    // The Pipe closes just its own two ends, so the copy is closed by hand.
    close(kHighFd);
  }
  // The limit applies to the whole process and would otherwise carry over to later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Reactor, ARegisteredDescriptorThatIsNotOpenFailsThePass) {
  qxtest::LogCapture log;
  osi_reactor *reactor = reactor_new();
  int fds[2];
  // Opening and closing a pipe gives a plausible number that is no longer open. It is opened after
  // the reactor exists, so the number cannot be one the reactor uses itself.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  Recorder rec;
  Watched stale;
  watch(stale, &rec, "stale", fds[0], REACTOR_INTEREST_READ);
  // Registration accepts the closed descriptor. The error appears only when a pass waits on it.
  ASSERT_TRUE(reactor_register(reactor, &stale.obj));
  EXPECT_EQ(reactor_run_once(reactor), REACTOR_STATUS_ERROR);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(log.contains("bt_osi_reactor run_reactor(")) << log.dump();
  EXPECT_TRUE(log.contains("): run_reactor error in select: Bad file descriptor\n")) << log.dump();
  reactor_free(reactor);
}

TEST(ReactorDeathTest, MissingObjectAborts) {
  qxtest::threadsafe_death_tests();
  osi_reactor *reactor = reactor_new();
  EXPECT_DEATH(reactor_register(reactor, nullptr), "obj != NULL");
  reactor_free(reactor);
}

}  // namespace
