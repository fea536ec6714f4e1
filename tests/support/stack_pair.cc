/*
 * Runs a Bluetooth stack in a child process and lets the test drive it by named calls. RemoteStack
 * starts the same binary again, filtered to one disabled gtest case and configured through
 * environment variables, and joins it by a socket pair that carries length-prefixed frames. The
 * child boots its StackHost, reports its address, then answers requests one by one until it is
 * told to quit or the socket closes. Calls come from two tables filled during static
 * initialisation, so parent and child know the same names. The order is spawn, any number of
 * calls, then finish; destruction without finish kills the child.
 */
#include "stack_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "bt_adapter.h"
#include "emulation.h"
#include "hal_recorder.h"
#include "l2cap_test_user.h"
#include "top_table_calls.h"

extern char **environ;

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The child reads requests on fd 3 and writes answers on fd 4.
constexpr int kRequestFd = 3;
constexpr int kAnswerFd = 4;
constexpr const char *kSocketEnv = "QXBT_STACK_CHILD_SOCKET";
constexpr const char *kRootEnv = "QXBT_STACK_CHILD_ROOT";
constexpr const char *kChipEnv = "QXBT_STACK_CHILD_CHIP";
constexpr const char *kAllowedEnv = "QXBT_STACK_CHILD_ALLOWED";
constexpr const char *kConfEnv = "QXBT_STACK_CHILD_CONF";
constexpr const char *kTopTableEnv = "QXBT_STACK_CHILD_TOP_TABLE";
constexpr const char *kHideSspEnv = "QXBT_STACK_CHILD_HIDE_SSP";
constexpr const char *kLogFileEnv = "QXBT_STACK_CHILD_LOG_FILE";
constexpr const char *kChipBuffersEnv = "QXBT_STACK_CHILD_CHIP_BUFFERS";
constexpr const char *kNoHciLogEnv = "QXBT_STACK_CHILD_NO_HCI_LOG";
constexpr const char *kNoAclRecordsEnv = "QXBT_STACK_CHILD_NO_ACL_RECORDS";
constexpr const char *kChildTest = "StackPairChild.DISABLED_ServesItsStack";

// Answer status byte.
enum : uint8_t { kOk = 0, kUnknownCall = 1, kNotRun = 2, kNotUp = 3 };

// The product's adapter was switched off through the top table and not on
// again.
bool adapter_reported_off() {
  // The last recorded state decides: ON, OFF gives true and OFF, ON gives false. An empty record
  // means no state was reported yet, so it does not count as off.
  const std::vector<int> states = HalRecorder::states();
  return !states.empty() && states.back() == BT_STATE_OFF;
}
constexpr const char *kQuit = "quit";

// The table is built on first use because registrations run from static initialisers in other
// source files, whose order relative to this one is not fixed.
std::map<std::string, StackCall> &calls() {
  static std::map<std::string, StackCall> table;
  return table;
}
// Kept apart from calls() because these run on the serving thread. The child looks here first, so
// a name registered in both tables runs as a product call.
std::map<std::string, StackCall> &product_calls() {
  static std::map<std::string, StackCall> table;
  return table;
}

bool env_flag(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && strcmp(v, "1") == 0;
}

// Frames on the pipes: len(4, little-endian) payload.
bool write_all(int fd, const uint8_t *p, size_t n) {
  // One send may take only part of the buffer, so the loop advances until everything is out. It
  // uses send, so fd must be a socket.
  while (n > 0) {
    // A vanished peer process gives an error here, not SIGPIPE.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The deadline covers all n bytes, however many reads they take. End of file, an error or a passed
// deadline gives false, and the buffer may then be partly filled. With n == 0 it succeeds at once.
bool read_all(int fd, uint8_t *p, size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd = {fd, POLLIN, 0};
    // poll takes an int, and the child passes time_point::max(), whose milliseconds would not fit.
    // Anything above an hour (3,600,000 ms) therefore waits without a timeout.
    const int wait_ms = left.count() > 3600 * 1000 ? -1 : static_cast<int>(left.count());
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Header and payload go out from one buffer. A 300-byte payload (0x12C) gets the header 2C 01 00
// 00.
bool send_frame(int fd, const Bytes &payload) {
  Bytes b(4 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), b.begin() + 4);
  return write_all(fd, b.data(), b.size());
}

bool receive_frame(int fd, Bytes *payload, std::chrono::steady_clock::time_point until) {
  uint8_t head[4];
  if (!read_all(fd, head, 4, until)) return false;
  const uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  // The length is checked before the resize, so a corrupt header cannot demand gigabytes; exactly
  // 16 MiB still passes.
  if (n > (16u << 20)) return false;
  payload->resize(n);
  return read_all(fd, payload->data(), n, until);
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

StackHost::Options child_options() {
  StackHost::Options o;
  if (const char *chip = getenv(kChipEnv)) o.chip_name = chip;
  if (const char *conf = getenv(kConfEnv)) o.extra_conf = conf;
  if (const char *log = getenv(kLogFileEnv)) o.log_file = log;
  o.through_top_table = env_flag(kTopTableEnv);
  o.hide_simple_pairing = env_flag(kHideSspEnv);
  o.chip_buffers = env_flag(kChipBuffersEnv);
  // The variable is the negation of the option, so an unset one leaves the log on. The same holds
  // for the ACL records below.
  o.hci_log = !env_flag(kNoHciLogEnv);
  o.record_acl = !env_flag(kNoAclRecordsEnv);
  if (const char *allowed = getenv(kAllowedEnv)) {
    // A variable that is set replaces the default list even when it is empty. "0c03,1009" gives
    // 0x0C03 and 0x1009: strtoul stops at the comma and the loop steps over it.
    o.allowed_unknown.clear();
    for (const char *p = allowed; *p != '\0';) {
      char *end = nullptr;
      o.allowed_unknown.push_back(static_cast<uint16_t>(strtoul(p, &end, 16)));
      // Without progress p would never move and the loop would not end.
      if (end == p) break;
      p = *end == ',' ? end + 1 : end;
    }
  }
  return o;
}

}  // namespace

bool register_stack_call(const char *name, StackCall fn) {
  // A second registration under the same name replaces the first. The constant result exists so
  // that a static initialiser can make the call.
  calls()[name] = fn;
  return true;
}

bool register_product_call(const char *name, StackCall fn) {
  product_calls()[name] = fn;
  return true;
}

Bytes addr_bytes(const uint8_t *addr) { return Bytes(addr, addr + BD_ADDR_LEN); }

namespace {
// Points at a local of the child's test body, so it is valid only while that body runs.
StackHost *g_serving_host = nullptr;
}  // namespace
StackHost *serving_stack_host() { return g_serving_host; }

// ---- The stack's process ----

// Runs only in a process RemoteStack started: boots the stack, answers
// "up <address>" (or the reason it did not come up), then serves calls
// until "quit", which shuts the stack down and answers the front's
// violations, one per line.
TEST(StackPairChild, DISABLED_ServesItsStack) {
  const char *socket = getenv(kSocketEnv);
  const char *root = getenv(kRootEnv);
  // Guards a run that enables disabled tests without having been started by spawn.
  if (socket == nullptr || root == nullptr) GTEST_SKIP() << "started by RemoteStack only";
  register_l2cap_test_user_calls();
  const StackHost::Options options = child_options();
  if (options.through_top_table) register_top_table_calls();

  StackHost host;
  // Set before start, so code that runs during the boot already finds the host.
  g_serving_host = &host;
  std::string error;
  const bool up = host.start(socket, root, options, &error);
  Bytes hello = {up ? kOk : kNotUp};
  const Bytes said = text_bytes(up ? host.local_addr() : error);
  hello.insert(hello.end(), said.begin(), said.end());
  ASSERT_TRUE(send_frame(kAnswerFd, hello));

  Bytes request;
  // Waits for the next request without a deadline. A closed socket ends the loop like a quit does,
  // so the stack is still shut down below.
  while (up && receive_frame(kRequestFd, &request, std::chrono::steady_clock::time_point::max())) {
    const auto nul = std::find(request.begin(), request.end(), uint8_t{0});
    const std::string name(request.begin(), nul);
    // A request is the name, a zero byte, then the arguments, which may hold zeros themselves.
    // Without a zero byte the whole request is the name, and the test keeps nul + 1 from stepping
    // past the end.
    const Bytes args(nul == request.end() ? request.end() : nul + 1, request.end());
    if (name == kQuit) break;
    Bytes answer;
    // This call and the product calls are served before the adapter check, so they still work
    // while the adapter is off; a power-on has to come this way.
    if (name == "local_addr") {
      answer = {kOk};
      const Bytes a = text_bytes(host.local_addr());
      answer.insert(answer.end(), a.begin(), a.end());
    } else if (auto product = product_calls().find(name); product != product_calls().end()) {
      answer = {kOk};
      const Bytes result = product->second(args);
      answer.insert(answer.end(), result.begin(), result.end());
    } else if (auto it = calls().find(name); it == calls().end()) {
      answer = {kUnknownCall};
    } else if (adapter_reported_off()) {
      // The stack task does not run while the adapter is off: the call could
      // never run, and waiting it out would leave every later call, the
      // product's power-on among them, unanswered.
      answer = {kNotRun};
    } else {
      Bytes result;
      // The 15 s lie below the 20 s a caller waits by default, so a stuck stack task is reported
      // as not run before the caller gives up.
      const bool ran = run_on_stack([&] { result = it->second(args); }, 15s);
      answer = {ran ? kOk : kNotRun};
      answer.insert(answer.end(), result.begin(), result.end());
    }
    ASSERT_TRUE(send_frame(kAnswerFd, answer));
  }
  // Stops first and reads the violations afterwards, so those noted during the shutdown are
  // reported too.
  host.stop();
  g_serving_host = nullptr;
  std::string violations;
  // No violations gives an empty text, which is what finish takes as a clean run.
  for (const std::string &v : host.front().violations()) violations += v + "\n";
  Bytes bye = {kOk};
  const Bytes v = text_bytes(violations);
  bye.insert(bye.end(), v.begin(), v.end());
  send_frame(kAnswerFd, bye);
}

std::optional<int> serve_if_stack_process(int argc, char **argv) {
  if (getenv(kSocketEnv) == nullptr) return std::nullopt;
  ::testing::InitGoogleTest(&argc, argv);
  // The program's own output stays its own.
  ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
  // Release hands ownership to the caller, hence the delete. Failed assertions then show only in
  // the exit status.
  delete listeners.Release(listeners.default_result_printer());
  return RUN_ALL_TESTS();
}

// ---- The test's side ----

RemoteStack::~RemoteStack() {
  // No quit is sent here; a test that wants an orderly shutdown calls finish first.
  kill_child();
  if (request_fd_ >= 0) close(request_fd_);
  if (answer_fd_ >= 0) close(answer_fd_);
}

// The waitpid reaps the child so that no zombie stays, and resetting pid_ turns a second call into
// a no-op. The descriptors stay open.
void RemoteStack::kill_child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void RemoteStack::kill_process() {
  kill_child();
  // Goes through pointers so that both members become -1; otherwise the destructor would close
  // numbers that may belong to something else by then.
  for (int *fd : {&request_fd_, &answer_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool RemoteStack::spawn(const std::string &btvirt_socket, const StackHost::Options &options, std::string *error,
                        std::chrono::milliseconds limit) {
  // The comma expression stores the message and returns false. error is written without a check
  // here, so it must not be null.
  if (pid_ > 0) return *error = "the process still runs", false;
  // After finish the pid is gone but the old descriptors are still open; this closes them before
  // new ones are stored.
  kill_process();
  // One socket pair: the child's end serves as both its request and its
  // answer descriptor.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return *error = "socketpair", false;
  char exe[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return *error = "readlink /proc/self/exe", false;
  exe[n] = 0;

  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::string allowed;
  for (uint16_t op : options.allowed_unknown) {
    char t[8];
    snprintf(t, sizeof t, "%s%04x", allowed.empty() ? "" : ",", op);
    allowed += t;
  }
  env.push_back(std::string(kSocketEnv) + "=" + btvirt_socket);
  env.push_back(std::string(kRootEnv) + "=" + root_.path());
  env.push_back(std::string(kChipEnv) + "=" + options.chip_name);
  env.push_back(std::string(kAllowedEnv) + "=" + allowed);
  env.push_back(std::string(kConfEnv) + "=" + options.extra_conf);
  env.push_back(std::string(kLogFileEnv) + "=" + options.log_file);
  env.push_back(std::string(kTopTableEnv) + "=" + (options.through_top_table ? "1" : "0"));
  env.push_back(std::string(kHideSspEnv) + "=" + (options.hide_simple_pairing ? "1" : "0"));
  env.push_back(std::string(kChipBuffersEnv) + "=" + (options.chip_buffers ? "1" : "0"));
  env.push_back(std::string(kNoHciLogEnv) + "=" + (options.hci_log ? "0" : "1"));
  env.push_back(std::string(kNoAclRecordsEnv) + "=" + (options.record_acl ? "0" : "1"));
  std::vector<char *> envp;
  // Pointers are taken only once env is complete, since a later push_back could move the strings
  // and leave them dangling.
  for (std::string &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + kChildTest;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char *> argv;
  // Under emulation the emulator starts the armhf binary.
  if (const char *launcher = emulator()) argv.push_back(const_cast<char *>(launcher));
  for (char *arg : {exe, filter.data(), disabled.data()}) argv.push_back(arg);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pair is close-on-exec, but the copies made by dup2 are not, so descriptors 3 and 4 survive
  // into the new program.
  posix_spawn_file_actions_adddup2(&actions, ends[1], kRequestFd);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kAnswerFd);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the child's end closed, a child that dies early shows up as end of
  // file instead of using up the whole limit.
  close(ends[1]);
  request_fd_ = ends[0];
  answer_fd_ = dup(ends[0]);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    pid_ = -1;
    return *error = std::string("posix_spawn: ") + strerror(rc), false;
  }
  Bytes hello;
  if (!receive_frame(answer_fd_, &hello, std::chrono::steady_clock::now() + limit) || hello.empty()) {
    kill_child();
    return *error = "the stack's process did not report", false;
  }
  const std::string said(hello.begin() + 1, hello.end());
  // On success the text is the address, which parse_addr stores in address_; otherwise it is the
  // reason, and the parse is skipped.
  if (hello[0] != kOk || !parse_addr(said, address_)) {
    kill_child();
    return *error = "the stack did not come up: " + said, false;
  }
  return true;
}

bool RemoteStack::exchange(const Bytes &request, Bytes *answer, std::chrono::milliseconds limit) {
  // Answers carry no id and are matched to requests by order alone, so the lock spans both sending
  // and receiving.
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0 && send_frame(request_fd_, request) &&
         receive_frame(answer_fd_, answer, std::chrono::steady_clock::now() + limit) && !answer->empty();
}

std::optional<Bytes> RemoteStack::call(const std::string &name, const Bytes &args, std::string *error,
                                       std::chrono::milliseconds limit) {
  Bytes request = text_bytes(name);
  request.push_back(0);
  request.insert(request.end(), args.begin(), args.end());
  Bytes answer;
  std::string why;
  if (!exchange(request, &answer, limit)) {
    why = "no answer to " + name;
  } else if (answer[0] == kUnknownCall) {
    why = "unknown call " + name;
  } else if (answer[0] != kOk) {
    // Covers both an adapter that is off and a stack task that did not get to the call in time.
    why = "the stack task did not run " + name;
  } else {
    return Bytes(answer.begin() + 1, answer.end());
  }
  if (error != nullptr) *error = address_text() + ": " + why;
  return std::nullopt;
}

bool RemoteStack::wait_for(const std::string &name, const Bytes &args, const Bytes &want,
                           std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    const std::optional<Bytes> got = call(name, args);
    // A call that fails ends the wait at once; only a differing result is tried again.
    if (!got) return false;
    if (*got == want) return true;
    // Checked after the call, so even a zero limit makes one attempt.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool RemoteStack::finish(std::string *report) {
  // With no process there is nothing to finish: this counts as success and leaves *report
  // untouched.
  if (pid_ <= 0) return true;
  Bytes quit = text_bytes(kQuit);
  quit.push_back(0);
  Bytes bye;
  const bool answered = exchange(quit, &bye, 30s);
  int status = 0;
  pid_t done = 0;
  // Polls with WNOHANG because a blocking waitpid has no timeout. Quit and exit get 30 s each, so
  // a hanging child can take about a minute.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // Kills only a child that is still running; one that waitpid has already reaped must not be
  // signalled, as its pid may be reused.
  if (done == 0) kill_child();
  pid_ = -1;
  // exchange rejects empty answers, so skipping the status byte stays within the frame.
  const std::string violations = answered ? std::string(bye.begin() + 1, bye.end()) : "";
  if (report != nullptr) {
    *report = violations;
    if (!answered) *report += "no answer to quit\n";
    if (done == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) *report += "the process did not exit cleanly\n";
  }
  return answered && violations.empty() && done != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

StackGroup::StackGroup(size_t count) {
  for (size_t i = 0; i < count; i++) stacks_.push_back(std::make_unique<RemoteStack>());
}

// A, B, C...
static std::string stack_name(size_t i) { return std::string(1, static_cast<char>('A' + i)); }

bool StackGroup::start(std::string *error, const StackHost::Options &options) {
  if (!btvirt_.start(error)) return false;
  // btvirt numbers its controllers in connection order.
  for (size_t i = 0; i < stacks_.size(); i++) {
    // spawn returns only once the stack is up, so the stacks connect in index order and each gets
    // its expected address. After a failure the earlier stacks keep running until finish or
    // destruction.
    if (!stacks_[i]->spawn(btvirt_.socket_path(), options, error)) return *error = stack_name(i) + ": " + *error, false;
  }
  return true;
}

bool StackGroup::finish(std::string *report) {
  bool ok = true;
  std::string all;
  for (size_t i = 0; i < stacks_.size(); i++) {
    std::string r;
    // finish stands on the left of && so that every stack is shut down even after an earlier one
    // failed.
    ok = stacks_[i]->finish(&r) && ok;
    if (!r.empty()) all += stack_name(i) + ": " + r;
  }
  if (report != nullptr) *report = all;
  return ok;
}

}  // namespace qxtest
