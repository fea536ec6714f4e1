// ctest: LABELS=tsan
// The socket poll threads with real socket pairs and threads: worker slots,
// watch entries armed once per condition, user commands, a synchronous add
// from the worker, workers that end, signals delivered to a worker, and the
// socket utilities.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btif_sock_thread.h"
#include "btif_sock_util.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

// One callback as a test sees it. The defaulted operator== compares all four fields, so a single
// EXPECT_EQ checks descriptor, type, flags and user id together.
struct Seen {
  int fd;
  int type;
  int flags;
  uint32_t user_id;
  bool operator==(const Seen &) const = default;
};
// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on Seen fails, so it has to
// stay in the namespace of Seen. Without it the message would show raw bytes.
void PrintTo(const Seen &s, std::ostream *os) {
  *os << "fd " << s.fd << " type " << s.type << " flags " << s.flags << " user " << s.user_id;
}

// What the workers call back with, from their own threads.
class Recorder {
 public:
  void add(const Seen &s) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // True once at least n records exist since the last clear(), not n further ones. The predicate
  // is checked before sleeping, so records that arrived before the call count too; false means the
  // limit ran out first.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while a worker is still appending.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

Recorder g_events;    // event callbacks
Recorder g_commands;  // command callbacks: fd = bytes read, flags = length
std::mutex g_cmd_mu;
std::string g_cmd_data;
// The worker that ran the latest user command, written under g_cmd_mu. A test that needs its own
// worker's thread id must sync() with that worker first.
pthread_t g_worker_thread;
// Set by a test: what the event callback does on the worker besides recording.
std::function<void(int fd, int flags)> g_on_event;
// Set by a test: what the command callback does after reading its data.
std::function<void(int cmd_fd, int type)> g_on_command;
// Guards both hooks above. The callbacks copy a hook under this lock and call the copy after
// releasing it, so a hook may run long or call back into the socket threads without blocking a
// test that replaces it.
std::mutex g_hooks_mu;

// The hook runs before the event is recorded. When g_events.wait_for() returns, whatever the hook
// did for that event has therefore already happened.
void on_event(int fd, int type, int flags, uint32_t user_id) {
  std::function<void(int, int)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    hook = g_on_event;
  }
  if (hook) hook(fd, flags);
  g_events.add({fd, type, flags, user_id});
}

void on_command(int cmd_fd, int type, int size, uint32_t user_id) {
  std::string data(static_cast<size_t>(size), '\0');
  // The payload travels through the command socket, so it must be taken off here in full or its
  // bytes would stay ahead of the next command. With size 0 nothing is read and got is 0.
  const int got = size > 0 ? sock_recv_all(cmd_fd, reinterpret_cast<uint8_t *>(data.data()), size) : 0;
  std::function<void(int, int)> hook;
  {
    std::lock_guard<std::mutex> lock(g_cmd_mu);
    g_cmd_data = data;
    g_worker_thread = pthread_self();
  }
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    hook = g_on_command;
  }
  if (hook) hook(cmd_fd, type);
  // Recorded last: a test that has waited for this entry can rely on g_cmd_data, g_worker_thread
  // and the hook's effect being in place.
  g_commands.add({got, type, size, user_id});
}

// Owns both ends of a connected stream pair; -1 marks an end that is already closed.
struct Pair {
  int a = -1, b = -1;
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
  ~Pair() {
    if (a != -1) close(a);
    if (b != -1) close(b);
  }
  void close_b() {
    close(b);
    // Without the reset the destructor would close the same number again, which by then may belong
    // to another descriptor.
    b = -1;
  }
};
// `a` and `b` adjacent, as socketpair writes them.
static_assert(offsetof(Pair, b) == offsetof(Pair, a) + sizeof(int));

// Fills the send buffer of `fd` so that it is not writable.
void fill(int fd) {
  // The descriptor stays non-blocking after fill() returns.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char chunk[4096] = {};
  // Whole chunks go in until one is refused; the single bytes after that use up any room too small
  // for a chunk.
  while (send(fd, chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
  }
  while (send(fd, chunk, 1, MSG_DONTWAIT) > 0) {
  }
}
void drain(int fd) {
  char chunk[4096];
  while (recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
  }
}

// Keeps the handles of the workers a test creates so that TearDown can end them. The recorders and
// hooks are globals that outlive a test, which is why they are reset here around each one.
class SockThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(btsock_thread_init());
    g_events.clear();
    g_commands.clear();
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    g_on_event = nullptr;
    g_on_command = nullptr;
  }
  void TearDown() override {
    // The exits come before g_hooks_mu is taken, since a callback still running on a worker needs
    // that lock itself.
    for (int h : handles_) btsock_thread_exit(h);
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    g_on_event = nullptr;
    g_on_command = nullptr;
  }
  int create() {
    const int h = btsock_thread_create(on_event, on_command);
    if (h >= 0) handles_.push_back(h);
    return h;
  }
  // Call after a successful btsock_thread_exit. If handle 4 were exited and created again without
  // this, handles_ would hold 4 twice and TearDown would exit it twice.
  void exited(int h) { std::erase(handles_, h); }
  // Waits until the worker has handled everything sent to it so far.
  void sync(int h) {
    // The count is taken before posting, so the wait ends with the command posted here. This holds
    // only if earlier commands have already been recorded; one still under way could satisfy n + 1
    // instead. A failed ASSERT leaves only sync(), not the calling test.
    const size_t n = g_commands.seen().size();
    ASSERT_TRUE(btsock_thread_post_cmd(h, 99, nullptr, 0, 0));
    ASSERT_TRUE(g_commands.wait_for(n + 1));
  }

  std::vector<int> handles_;
  qxtest::LogCapture log_;
};

TEST_F(SockThreadTest, WorkersTakeTheHighestFreeHandleAndANinthIsRefused) {
  std::vector<int> got;
  for (int i = 0; i < MAX_THREAD; ++i) got.push_back(create());
  // Slots are searched from the top down, so with eight slots the first worker gets 7 and the last
  // gets 0.
  EXPECT_EQ(got, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(btsock_thread_create(on_event, on_command), -1);
  // The spelling is that of the logged message and has to match it letter for letter.
  EXPECT_TRUE(log_.contains("execeeded max thread count"));
  // A freed slot is taken again.
  ASSERT_TRUE(btsock_thread_exit(4));
  exited(4);
  EXPECT_EQ(create(), 4);
}

TEST_F(SockThreadTest, BadHandlesAndFreeSlotsAreRefused) {
  EXPECT_FALSE(btsock_thread_add_fd(-1, 3, 1, SOCK_THREAD_FD_RD, 0));
  // MAX_THREAD is the first number past the valid range 0 to 7, hence the 8 in the log line.
  EXPECT_FALSE(btsock_thread_post_cmd(MAX_THREAD, 1, nullptr, 0, 0));
  EXPECT_TRUE(log_.contains("invalid bt thread handle:8"));
  // Handle 0 is in range, but this test has created no worker, so these three calls are refused
  // because the slot is free.
  EXPECT_FALSE(btsock_thread_add_fd(0, 3, 1, SOCK_THREAD_FD_RD, 0));
  EXPECT_FALSE(btsock_thread_wakeup(0));
  EXPECT_FALSE(btsock_thread_exit(0));
}

TEST_F(SockThreadTest, ADescriptorAddedTwiceIsOneEntryWithTheFlagsMerged) {
  const int h = create();
  Pair p;
  ASSERT_TRUE(btsock_thread_add_fd(h, p.a, 1, SOCK_THREAD_FD_RD, 10));
  // Proves the add was handled before the list is checked; an empty list could otherwise just mean
  // that the worker had not got to it.
  sync(h);
  EXPECT_TRUE(g_events.seen().empty()) << "nothing to read yet";
  // A fresh socket has send room, so the write arm fires as soon as the worker takes the add.
  ASSERT_TRUE(btsock_thread_add_fd(h, p.a, 1, SOCK_THREAD_FD_WR, 11));
  ASSERT_TRUE(g_events.wait_for(1));
  EXPECT_EQ(g_events.seen()[0], (Seen{p.a, 1, SOCK_THREAD_FD_WR, 11}));
  // The read arm is the same entry: it reports with the second add's user id.
  ASSERT_EQ(send(p.b, "x", 1, 0), 1);
  ASSERT_TRUE(g_events.wait_for(2));
  EXPECT_EQ(g_events.seen()[1], (Seen{p.a, 1, SOCK_THREAD_FD_RD, 11}));
  // The byte "x" was never read, so p.a is still readable. A read arm left in place would report
  // it again by the time this command has been handled.
  sync(h);
  EXPECT_EQ(g_events.seen().size(), 2u);
}

TEST_F(SockThreadTest, ReadableOnlyIsReportedAloneAndTheWriteArmStays) {
  const int h = create();
  Pair p;
  fill(p.a);  // a is not writable
  ASSERT_TRUE(btsock_thread_add_fd(h, p.a, 2, SOCK_THREAD_FD_RD | SOCK_THREAD_FD_WR, 20));
  sync(h);
  EXPECT_TRUE(g_events.seen().empty());
  ASSERT_EQ(send(p.b, "r", 1, 0), 1);
  ASSERT_TRUE(g_events.wait_for(1));
  EXPECT_EQ(g_events.seen()[0], (Seen{p.a, 2, SOCK_THREAD_FD_RD, 20}));
  // The read was reported once; the write arm is still there.
  drain(p.b);
  ASSERT_TRUE(g_events.wait_for(2));
  EXPECT_EQ(g_events.seen()[1], (Seen{p.a, 2, SOCK_THREAD_FD_WR, 20}));
  // Both conditions still hold here: "r" is unread and p.a is writable again after the drain.
  // Staying at two events shows that each arm went once it was reported.
  sync(h);
  EXPECT_EQ(g_events.seen().size(), 2u) << "a disarmed condition was reported again";
}

TEST_F(SockThreadTest, AClosedPeerReportsAnExceptionAndTheEntryGoes) {
  const int h = create();
  Pair p;
  // With the send buffer full the write arm cannot fire early, so the first event comes from the
  // close.
  fill(p.a);
  ASSERT_TRUE(btsock_thread_add_fd(h, p.a, 3, SOCK_THREAD_FD_RD | SOCK_THREAD_FD_WR, 30));
  sync(h);
  p.close_b();
  ASSERT_TRUE(g_events.wait_for(1));
  // Tests one bit instead of the whole value, because a closed peer also makes the socket readable
  // and other flags may be set with it.
  EXPECT_TRUE(g_events.seen()[0].flags & SOCK_THREAD_FD_EXCEPTION);
  EXPECT_EQ(g_events.seen()[0].user_id, 30u);
  // The descriptor stays in hang-up: a kept entry would be reported again.
  std::this_thread::sleep_for(50ms);
  sync(h);
  EXPECT_EQ(g_events.seen().size(), 1u);
}

TEST_F(SockThreadTest, UserCommandsReachTheCommandCallbackWithTheirData) {
  const int h = create();
  ASSERT_TRUE(btsock_thread_post_cmd(h, 1, nullptr, 0, 77));
  ASSERT_TRUE(g_commands.wait_for(1));
  // For commands the fields read as bytes received 0, type 1, length 0, user id 77.
  EXPECT_EQ(g_commands.seen()[0], (Seen{0, 1, 0, 77}));
  const unsigned char data[] = "hello";
  // The length 5 leaves out the terminating NUL, so the callback receives just the five letters.
  ASSERT_TRUE(btsock_thread_post_cmd(h, 2, data, 5, 78));
  ASSERT_TRUE(g_commands.wait_for(2));
  EXPECT_EQ(g_commands.seen()[1], (Seen{5, 2, 5, 78}));
  std::lock_guard<std::mutex> lock(g_cmd_mu);
  EXPECT_EQ(g_cmd_data, "hello");
}

TEST_F(SockThreadTest, ASynchronousAddFromTheWorkerTakesEffectAtOnce) {
  const int h = create();
  Pair first, second;
  ASSERT_EQ(send(second.b, "s", 1, 0), 1);  // second.a is readable
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    // Runs on the worker during the event for first.a, which is what allows the synchronous add.
    // The event for second.a finds no match and adds nothing.
    g_on_event = [&, h](int fd, int) {
      if (fd == first.a) btsock_thread_add_fd(h, second.a, 4, SOCK_THREAD_FD_RD | SOCK_THREAD_ADD_FD_SYNC, 41);
    };
  }
  ASSERT_EQ(send(first.b, "f", 1, 0), 1);
  ASSERT_TRUE(btsock_thread_add_fd(h, first.a, 4, SOCK_THREAD_FD_RD, 40));
  ASSERT_TRUE(g_events.wait_for(2));
  // The SYNC bit is a request option only: the event reports the read flag alone.
  EXPECT_EQ(g_events.seen()[1], (Seen{second.a, 4, SOCK_THREAD_FD_RD, 41}));
  EXPECT_FALSE(log_.contains("fallback to async"));
  // From another thread the same request goes through the command socket.
  ASSERT_TRUE(btsock_thread_add_fd(h, second.a, 4, SOCK_THREAD_FD_RD | SOCK_THREAD_ADD_FD_SYNC, 42));
  ASSERT_TRUE(g_events.wait_for(3));
  EXPECT_EQ(g_events.seen()[2], (Seen{second.a, 4, SOCK_THREAD_FD_RD, 42}));
  EXPECT_TRUE(log_.contains("THREAD_ADD_FD_SYNC is not called in poll thread, fallback to async"));
}

TEST_F(SockThreadTest, AWorkerThatEndedRefusesRequestsAndItsExitStillFreesTheSlot) {
  const int h = create();
  // The command socket ends under the worker: it leaves its loop.
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    // Shutting down the read side from inside the callback makes the worker's next read of its
    // command socket meet the end of the stream.
    g_on_command = [](int cmd_fd, int) { shutdown(cmd_fd, SHUT_RD); };
  }
  ASSERT_TRUE(btsock_thread_post_cmd(h, 1, nullptr, 0, 0));
  // Waits for the worker to leave its loop, since the refusals that follow are expected only from
  // then on.
  ASSERT_TRUE(log_.wait_for("socket poll thread exiting, h:" + std::to_string(h))) << log_.dump();
  EXPECT_FALSE(btsock_thread_post_cmd(h, 1, nullptr, 0, 0));
  Pair p;
  EXPECT_FALSE(btsock_thread_add_fd(h, p.a, 1, SOCK_THREAD_FD_RD, 0));
  EXPECT_FALSE(btsock_thread_wakeup(h));
  EXPECT_TRUE(btsock_thread_exit(h));
  exited(h);
  EXPECT_FALSE(btsock_thread_post_cmd(h, 1, nullptr, 0, 0)) << "the slot was not freed";
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    // With the hook still set, the first user command on the new worker would end that one as
    // well.
    g_on_command = nullptr;
  }
  EXPECT_EQ(create(), h);
}

// Atomic because the handler runs on the worker while the test thread reads the count.
std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

TEST_F(SockThreadTest, SignalsDeliveredToAWorkerDoNotEndIt) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = count_signal;
  sa.sa_flags = 0;  // no SA_RESTART: poll and recv see EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const int h = create();
  // Makes the worker run a command, so that g_worker_thread holds this worker's id when it is read
  // below.
  sync(h);
  pthread_t worker;
  {
    std::lock_guard<std::mutex> lock(g_cmd_mu);
    worker = g_worker_thread;
  }
  // Pending signals of the same number merge into one, so 200 sends do not mean 200 handler runs.
  // The pauses let several arrive apart, and the check below asks only for more than zero.
  for (int i = 0; i < 200; ++i) {
    pthread_kill(worker, SIGUSR1);
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (g_signals == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GT(g_signals.load(), 0);
  // Still serving commands and descriptors.
  sync(h);
  Pair p;
  ASSERT_EQ(send(p.b, "x", 1, 0), 1);
  ASSERT_TRUE(btsock_thread_add_fd(h, p.a, 5, SOCK_THREAD_FD_RD, 50));
  ASSERT_TRUE(g_events.wait_for(1));
  EXPECT_EQ(g_events.seen()[0], (Seen{p.a, 5, SOCK_THREAD_FD_RD, 50}));
  EXPECT_FALSE(log_.contains("exit the thread"));
  // The worker ends before the old action is restored: the default action for SIGUSR1 terminates
  // the whole process.
  EXPECT_TRUE(btsock_thread_exit(h));
  exited(h);
  sigaction(SIGUSR1, &old, nullptr);
}

// ---- Socket utilities ------------------------------------------------------

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SockUtilTest, SendFdPassesTheDescriptorAndClosesTheSendersCopy) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const uint8_t data[] = {1, 2, 3};
  // Ownership of the read end passes to sock_send_fd, which closes the local copy; the test must
  // not close it again.
  ASSERT_EQ(sock_send_fd(p.a, data, 3, pipe_fds[0]), 3);
  EXPECT_FALSE(is_open(pipe_fds[0]));

  uint8_t got[3];
  // The buffer is accessed through cmsghdr pointers, so a plain char array would not be aligned
  // strictly enough.
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  iovec iv{got, sizeof(got)};
  msghdr msg{};
  msg.msg_iov = &iv;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof(cbuf);
  ASSERT_EQ(recvmsg(p.b, &msg, MSG_WAITALL), 3);
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cmsg_type, SCM_RIGHTS);
  int passed;
  // Copied with memcpy because CMSG_DATA does not promise alignment for an int.
  memcpy(&passed, CMSG_DATA(c), sizeof(int));
  // The passed descriptor is the pipe's read end.
  ASSERT_EQ(write(pipe_fds[1], "z", 1), 1);
  char z = 0;
  EXPECT_EQ(read(passed, &z, 1), 1);
  EXPECT_EQ(z, 'z');
  close(passed);
  close(pipe_fds[1]);
}

TEST(SockUtilTest, SendFdClosesTheDescriptorWhenTheSendFails) {
  Pair p;
  p.close_b();  // the send fails: the peer is gone
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const uint8_t data[] = {1};
  // The descriptor is consumed on failure as well, so a caller never closes it after this call,
  // whatever the result.
  EXPECT_EQ(sock_send_fd(p.a, data, 1, pipe_fds[0]), -1);
  EXPECT_FALSE(is_open(pipe_fds[0]));
  EXPECT_EQ(sock_send_fd(p.a, data, 1, -1), -1);
  EXPECT_EQ(sock_send_fd(-1, data, 1, pipe_fds[1]), -1);
  close(pipe_fds[1]);
}

TEST(SockUtilTest, SendAllAndRecvAllMoveEveryByte) {
  Pair p;
  std::vector<uint8_t> out(200000);
  // The pattern repeats every 256 bytes, as 7 is odd, and so shows lost or shifted data: index 37
  // holds 259 mod 256 = 3.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> in(out.size());
  // The reader needs its own thread: once the socket buffer is full, a blocking send waits until
  // the other end takes bytes out.
  std::thread reader([&] { EXPECT_EQ(sock_recv_all(p.b, in.data(), static_cast<int>(in.size())), int(in.size())); });
  EXPECT_EQ(sock_send_all(p.a, out.data(), static_cast<int>(out.size())), int(out.size()));
  reader.join();
  EXPECT_EQ(in, out);
  EXPECT_EQ(sock_send_all(p.a, out.data(), 0), 0);
  EXPECT_EQ(sock_recv_all(p.b, in.data(), 0), 0);
  p.close_b();
  uint8_t byte;
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  close(other[1]);
  // An end of stream before the requested byte count is an error, -1, and not a short count of 0.
  EXPECT_EQ(sock_recv_all(other[0], &byte, 1), -1);  // end of stream
  close(other[0]);
}

}  // namespace
