// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The demo binary joining an emulated controller server it did not start:
// one demo serves a Serial Port channel, a second finds it over SDP, pairs
// (just works), sends a little data and reads its echo; SIGINT stops the
// server cleanly with its count. A client to an absent device fails with the
// reason. Both kept HCI logs pass tshark. And the command lines the demo
// refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "temp_dir.h"

extern char **environ;

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The demo in a process of its own, its output read through pipes.
class Demo {
 public:
  ~Demo() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
      if (fd >= 0) close(fd);
  }

  bool start(const std::vector<std::string> &args) {
    const char *bin = QXBT_DEMO_BIN;
    std::vector<std::string> words;
    // Under emulation the emulator starts the armhf binary.
    if (const char *emulator = getenv("QXBT_EMULATOR"); emulator != nullptr && *emulator != '\0')
      words.push_back(emulator);
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Reads until `marker` shows in the output or `limit` passes; whether it
  // did.
  bool wait_for(const std::string &marker, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_text_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads both pipes to their end and waits for the exit; the status, or
  // nothing when the demo did not end within `limit`.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pump(static_cast<int>(left.count()));
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string &out() const { return out_text_; }
  const std::string &err() const { return err_text_; }

 private:
  // One read of whatever is ready; false at the end of both pipes or on a
  // timeout.
  bool pump(int timeout_ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return false;
    int *fds[2] = {&out_, &err_};
    std::string *texts[2] = {&out_text_, &err_text_};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// The address after "as " in the demo's "joined" line.
std::string joined_address(const std::string &out) {
  const size_t at = out.find(" as ");
  return at == std::string::npos ? "" : out.substr(at + 4, 17);
}

TEST(DemoJoin, ServesAndUsesSerialPortOnAServerItJoins) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir logs;
  const std::string server_log = logs.file("server.log"), client_log = logs.file("client.log");

  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp", "--hci-log", server_log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  EXPECT_NE(server.out().find("serving Serial Port on RFCOMM channel 1"), std::string::npos) << server.out();
  const std::string server_addr = joined_address(server.out());
  ASSERT_EQ(server_addr, "00:aa:01:00:00:42") << server.out();

  constexpr uint32_t kBytes = 20000;
  Demo client;
  ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", server_addr, "--bytes",
                            std::to_string(kBytes), "--hci-log", client_log}));
  EXPECT_EQ(client.finish(150s), 0) << client.out() << client.err();
  const std::string client_addr = joined_address(client.out());
  EXPECT_EQ(client_addr, "00:aa:01:01:00:42") << client.out();
  const std::string n = std::to_string(kBytes);
  for (const std::string &line : std::vector<std::string>{
           "Serial Port of " + server_addr + ": RFCOMM channel 1 (\"qxbt demo serial port\")",
           "paired with " + server_addr + " (just works)", "sent:       " + n + " bytes\n",
           "echoed:     " + n + " bytes, as sent\n", "throughput: " + n + " bytes sent and echoed in "})
    EXPECT_NE(client.out().find(line), std::string::npos) << line << "\n" << client.out();

  // The server saw the pairing and the whole stream before it is stopped.
  ASSERT_TRUE(server.wait_for("closed: " + client_addr, 30s)) << server.out();
  // A client to an address nobody has finds no service and says so.
  Demo lost;
  ASSERT_TRUE(lost.start({"--join", btvirt.socket_path(), "--spp-client", "00:aa:01:05:00:42", "--bytes", "10"}));
  EXPECT_EQ(lost.finish(150s), 1) << lost.out() << lost.err();
  EXPECT_NE(lost.err().find("qxbt demo: 00:aa:01:05:00:42: the SDP search failed"), std::string::npos) << lost.err();
  EXPECT_EQ(lost.out().find("connected"), std::string::npos) << lost.out();

  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  for (const std::string &line : std::vector<std::string>{
           "paired with " + client_addr + " (just works)", "connected: " + client_addr,
           "stopped (Interrupt): 1 connections, received " + n + " bytes, echoed " + n + " bytes\n"})
    EXPECT_NE(server.out().find(line), std::string::npos) << line << "\n" << server.out();

  // The kept logs are the owner's only, as the stack keeps its own.
  for (const std::string &log : {server_log, client_log}) {
    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
  }
}

// Bad command lines get the reason and the usage text, status 2; --help the
// usage, status 0. None starts a stack.
TEST(DemoJoin, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  const Case cases[] = {
      {{"--serve-spp"}, "go with --join"},
      {{"--join"}, "--join needs a value"},
      {{"--join", "/tmp/x"}, "either --serve-spp or --spp-client"},
      {{"--join", "/tmp/x", "--serve-spp", "--spp-client", "00:aa:01:00:00:42", "--bytes", "5"}, "either"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42"}, "wants --bytes"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:42", "--bytes", "5"}, "wants an address"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "0"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "-3"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "12k"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--serve-spp", "--bytes", "5"}, "--bytes goes with --spp-client"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
  };
  for (const Case &c : cases) {
    Demo demo;
    ASSERT_TRUE(demo.start(c.args));
    EXPECT_EQ(demo.finish(30s), 2) << c.reason;
    EXPECT_NE(demo.err().find(c.reason), std::string::npos) << c.reason << "\n" << demo.err();
    EXPECT_NE(demo.err().find("usage: qxbt_demo"), std::string::npos) << c.reason;
    EXPECT_EQ(demo.out(), "") << c.reason;
  }
  Demo help;
  ASSERT_TRUE(help.start({"--help"}));
  EXPECT_EQ(help.finish(30s), 0);
  EXPECT_NE(help.out().find("--join SOCKET --spp-client ADDRESS --bytes N"), std::string::npos) << help.out();
}

}  // namespace
}  // namespace qxtest
