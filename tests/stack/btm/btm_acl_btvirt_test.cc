// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// ACL links between two whole stacks on two emulated controllers of one
// btvirt, each stack in its own process and root directory: this test's
// process is one side; the other is this binary run again as the peer. A
// link in either direction is read (clock offset, version, feature pages),
// reported up and counted in the busy level on both sides, and reported
// down after a disconnection (btvirt reports no link loss, so a side
// disconnects).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bt_trace.h"
#include "bte_main.h"
#include "btif_core_standin.h"
#include "btm_int.h"
#include "btu.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "emulation.h"
#include "hcimsgs.h"
#include "l2c_link_kit.h"
#include "qx_paths.h"
#include "temp_dir.h"
#include "upio.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr const char *kChipName = "BCM43241B0";
constexpr const char *kPeerEnv = "QXBT_ACL_PEER_SOCKET";
constexpr int kPeerCmdFd = 3;  // the peer reads its commands here
constexpr int kPeerEvtFd = 4;  // and writes what it saw here
// btvirt numbers its controllers in connection order.
constexpr BD_ADDR kFirst = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kSecond = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

std::string addr_text(const uint8_t *a) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

bool parse_addr(const std::string &text, BD_ADDR out) {
  unsigned v[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// Lines that arrive from any thread, waited for by the test.
class Lines {
 public:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // Waits for a line starting with `prefix` at or after the mark.
  bool wait_for(const std::string &prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin() + static_cast<long>(mark_), lines_.end(),
                         [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    });
  }
  // The lines since the mark, and a new mark after them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(mark_), lines_.end());
    mark_ = lines_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t mark_ = 0;
};

Lines *g_link_lines = nullptr;

// The link events, as lines; a link coming up tells what was read of its
// peer and how many links are counted.
void link_event(const tBTM_LINK_EVENT *p) {
  char line[160];
  switch (p->event) {
    case BTM_BL_CONN_EVT: {
      const tBTM_ACL_LINK *acl = btm_bda_to_acl(p->conn.p_bda, BT_TRANSPORT_BR_EDR);
      snprintf(line, sizeof line, "up %s version %u manufacturer 0x%04x pages %u", addr_text(p->conn.p_bda).c_str(),
               acl ? acl->lmp_version : 0, acl ? acl->manufacturer : 0, acl ? acl->num_read_pages : 0);
      break;
    }
    case BTM_BL_DISCN_EVT:
      snprintf(line, sizeof line, "down %s", addr_text(p->discn.p_bda).c_str());
      break;
    case BTM_BL_UPDATE_EVT:
      snprintf(line, sizeof line, "busy %u 0x%02x links %u", p->update.busy_level, p->update.busy_level_flags,
               BTM_GetNumAclLinks());
      break;
    default:
      snprintf(line, sizeof line, "event %u", p->event);
      break;
  }
  if (g_link_lines != nullptr) g_link_lines->add(line);
}

// Runs `fn` on the stack task (a function timer of the quick list) and waits.
std::mutex g_call_mu;
std::function<void()> *g_call_fn = nullptr;
std::promise<void> *g_call_done = nullptr;
GKI_TIMER_ENTRY g_call_tle;

void call_on_stack(GKI_TIMER_ENTRY *) {
  (*g_call_fn)();
  g_call_done->set_value();
}

bool run_on_stack(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_call_mu);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  g_call_fn = &fn;
  g_call_done = &done;
  g_call_tle = GKI_TIMER_ENTRY{};
  g_call_tle.param = reinterpret_cast<uintptr_t>(&call_on_stack);
  btu_start_quick_timer(&g_call_tle, BTU_TTYPE_USER_FUNC, 1);
  return finished.wait_for(10s) == std::future_status::ready;
}

// One whole stack booted on a controller of the btvirt at `socket`, its
// configuration in a root directory of its own.
class StackHost {
 public:
  bool start(const std::string &socket, Lines *link_lines, std::string *error) {
    auto link = std::make_unique<BtvirtLink>(socket);
    // btvirt refuses these; the link manager goes on without them.
    link->allow_unknown(0x080D);  // Write Link Policy Settings
    link->allow_unknown(0x040F);  // Change Connection Packet Type
    link->allow_unknown(0x0000);  // the liveness probe of an idle stack
    ControllerFront::Options options;
    options.chip_name = kChipName;
    front_ = std::make_unique<ControllerFront>(std::move(link), options);
    if (!front_->start(error)) return false;
    write_boot_root(root_, front_->slave_path(), kChipName);
    qx_set_root_prefix(root_.path().c_str());
    upio_forget_rfkill();
    g_link_lines = link_lines;

    bte_main_boot_entry();
    if (btif_standin_task_start() != 0) {
      *error = "the HAL task did not start";
      return false;
    }
    bte_main_enable();
    booted_ = true;
    const auto until = std::chrono::steady_clock::now() + 30s;
    uint8_t up = 0;
    while (!up && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      run_on_stack([&] { up = BTM_IsDeviceUp(); });
    }
    if (!up) {
      *error = "the controller bring-up did not complete";
      return false;
    }
    // Connectable (page scan), with the link events reported here.
    return run_on_stack([] {
      btsnd_hcic_write_scan_enable(0x02);
      BTM_RegBusyLevelNotif(link_event, nullptr, BTM_BL_UPDATE_MASK);
    });
  }

  void stop() {
    if (booted_) {
      bte_main_disable();
      btif_standin_task_stop();
      bte_main_shutdown();
      booted_ = false;
    }
    g_link_lines = nullptr;
    if (front_) front_->stop();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  ~StackHost() { stop(); }

  std::string local_addr() {
    BD_ADDR a = {};
    run_on_stack([&] { BTM_GetLocalDeviceAddr(a); });
    return addr_text(a);
  }
  ControllerFront &front() { return *front_; }

 private:
  TempDir root_;
  std::unique_ptr<ControllerFront> front_;
  bool booted_ = false;
};

// ---- The peer process ----

// Runs only as the peer: boots its stack, then obeys the lines of its command
// descriptor ("connect <addr>", "disconnect <addr>", "forget <addr>", "quit")
// and writes every link event, and "done <command>" after each command, to
// its event descriptor.
TEST(AclPeerProcess, DISABLED_ServesTheOtherStack) {
  const char *socket = getenv(kPeerEnv);
  ASSERT_NE(socket, nullptr) << "run by LinksInBothDirections";
  FILE *evt = fdopen(kPeerEvtFd, "w");
  FILE *cmd = fdopen(kPeerCmdFd, "r");
  ASSERT_NE(evt, nullptr);
  ASSERT_NE(cmd, nullptr);
  setvbuf(evt, nullptr, _IOLBF, 0);

  // Every line goes out as it comes.
  Lines lines;
  std::mutex out_mu;
  std::atomic<bool> running{true};
  std::thread forwarder([&] {
    while (running) {
      lines.wait_for("", 50ms);
      for (const std::string &l : lines.take()) {
        std::lock_guard<std::mutex> lock(out_mu);
        fprintf(evt, "%s\n", l.c_str());
      }
    }
  });
  auto say = [&](const std::string &l) { lines.add(l); };

  StackHost host;
  std::string error;
  if (!host.start(socket, &lines, &error)) {
    say("failed " + error);
  } else {
    say("ready " + host.local_addr());
    char buf[128];
    while (fgets(buf, sizeof buf, cmd) != nullptr) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      BD_ADDR a = {};
      if (line == "quit") break;
      if (line.rfind("connect ", 0) == 0 && parse_addr(line.substr(8), a)) {
        bool started = false;
        run_on_stack([&] { started = qxtest::l2c_create_link(a); });
        say(std::string("done ") + line + (started ? " started" : " refused"));
      } else if (line.rfind("forget ", 0) == 0 && parse_addr(line.substr(7), a)) {
        bool deleted = false;
        run_on_stack([&] { deleted = BTM_SecDeleteDevice(a); });
        say("done " + line + (deleted ? " deleted" : " kept"));
      } else if (line.rfind("disconnect ", 0) == 0 && parse_addr(line.substr(11), a)) {
        tBTM_RESULT result = 0xFF;
        run_on_stack([&] { result = btm_remove_acl(a, BT_TRANSPORT_BR_EDR); });
        say("done " + line + " result " + std::to_string(result));
      } else {
        say("unknown " + line);
      }
    }
    for (const std::string &v : host.front().violations()) say("violation " + v);
  }
  host.stop();
  std::this_thread::sleep_for(100ms);
  running = false;
  forwarder.join();
  say("bye");
  for (const std::string &l : lines.take()) fprintf(evt, "%s\n", l.c_str());
  fclose(evt);
  fclose(cmd);
}

// ---- The side in this process ----

// The peer process: this binary, running only the peer's test.
class PeerProcess {
 public:
  bool spawn(const std::string &socket, std::string *error) {
    int to_peer[2], from_peer[2];
    if (pipe2(to_peer, O_CLOEXEC) != 0 || pipe2(from_peer, O_CLOEXEC) != 0) {
      *error = "pipe";
      return false;
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      *error = "readlink /proc/self/exe";
      return false;
    }
    exe[n] = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_peer[0], kPeerCmdFd);
    posix_spawn_file_actions_adddup2(&actions, from_peer[1], kPeerEvtFd);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kPeerEnv) + "=" + socket);
    std::vector<char *> envp;
    for (std::string &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=AclPeerProcess.DISABLED_ServesTheOtherStack";
    std::string disabled = "--gtest_also_run_disabled_tests";
    // Under emulation the emulator starts the armhf binary.
    std::vector<char *> argv;
    if (const char *launcher = qxtest::emulator()) argv.push_back(const_cast<char *>(launcher));
    for (char *arg : {exe, filter.data(), disabled.data()}) argv.push_back(arg);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_peer[0]);
    close(from_peer[1]);
    cmd_fd_ = to_peer[1];
    evt_fd_ = from_peer[0];
    if (rc != 0) {
      *error = std::string("posix_spawn: ") + strerror(rc);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }

  void command(const std::string &line) {
    const std::string out = line + "\n";
    ASSERT_EQ(write(cmd_fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  // Ends the peer; true when it ended cleanly.
  bool finish() {
    if (pid_ < 0) return true;
    command("quit");
    const auto until = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return done != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (cmd_fd_ >= 0) close(cmd_fd_);
    if (reader_.joinable()) reader_.join();
    if (evt_fd_ >= 0) close(evt_fd_);
  }

  Lines lines;

 private:
  void read_lines() {
    std::string pending;
    char buf[512];
    ssize_t n;
    while ((n = read(evt_fd_, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines.add(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int cmd_fd_ = -1;
  int evt_fd_ = -1;
  std::thread reader_;
};

std::vector<std::string> starting_with(const std::vector<std::string> &lines, const std::vector<std::string> &keys) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    for (const std::string &k : keys)
      if (l.rfind(k, 0) == 0) out.push_back(l);
  return out;
}

// The commands this side sent from `from` on, among `wanted`.
std::vector<uint16_t> sent_since(ControllerFront &front, size_t from, const std::vector<uint16_t> &wanted) {
  std::vector<uint16_t> out;
  const auto all = front.host_opcodes();
  for (size_t i = from; i < all.size(); ++i)
    if (std::find(wanted.begin(), wanted.end(), all[i]) != wanted.end()) out.push_back(all[i]);
  return out;
}

// The link-reading commands: Create Connection, Accept Connection Request,
// Read Clock Offset, Read Remote Version, Read Remote Supported Features,
// Read Remote Extended Features, Disconnect.
const std::vector<uint16_t> kLinkCommands = {0x0405, 0x0409, 0x041F, 0x041D, 0x041B, 0x041C, 0x0406};

TEST(AclOverBtvirt, LinksInBothDirectionsAreReadReportedCountedAndDropped) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;

  Lines local_lines;
  StackHost local;
  ASSERT_TRUE(local.start(btvirt.socket_path(), &local_lines, &error)) << error;
  const std::string me = local.local_addr();
  ASSERT_EQ(me, addr_text(kFirst));

  PeerProcess peer;
  ASSERT_TRUE(peer.spawn(btvirt.socket_path(), &error)) << error;
  ASSERT_TRUE(peer.lines.wait_for("ready ", 60s)) << "peer: " << ::testing::PrintToString(peer.lines.take());
  const std::vector<std::string> ready = peer.lines.take();
  ASSERT_EQ(ready.back(), "ready " + addr_text(kSecond)) << ::testing::PrintToString(ready);
  const std::string other = addr_text(kSecond);

  // The emulated controllers have EDR-less features with page 1, and report
  // HCI and LMP version 5 and the manufacturer 0x05f1.
  const std::string up_other = "up " + other + " version ";
  const std::string up_me = "up " + me + " version ";

  // ---- This side connects ----
  size_t mark = local.front().host_opcodes().size();
  bool started = false;
  ASSERT_TRUE(run_on_stack([&] { started = qxtest::l2c_create_link(kSecond); }));
  ASSERT_TRUE(started);
  ASSERT_TRUE(local_lines.wait_for(up_other, 20s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(local_lines.wait_for("busy 1 ", 5s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(peer.lines.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(peer.lines.take());
  // Paged, connected, read (clock offset, version, page 0, page 1), then up.
  EXPECT_EQ(sent_since(local.front(), mark, kLinkCommands),
            (std::vector<uint16_t>{0x0405, 0x041F, 0x041D, 0x041B, 0x041C}));
  EXPECT_EQ(local_lines.take(),
            (std::vector<std::string>{"busy 10 0x14 links 0", "busy 0 0x15 links 0",
                                      up_other + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  EXPECT_EQ(starting_with(peer.lines.take(), {"up ", "busy ", "down "}),
            (std::vector<std::string>{up_me + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  uint16_t links = 0;
  run_on_stack([&] { links = BTM_GetNumAclLinks(); });
  EXPECT_EQ(links, 1u);

  // ---- This side disconnects ----
  tBTM_RESULT result = 0xFF;
  run_on_stack([&] { result = btm_remove_acl(kSecond, BT_TRANSPORT_BR_EDR); });
  EXPECT_EQ(result, BTM_SUCCESS);
  ASSERT_TRUE(local_lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(peer.lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(peer.lines.take());
  EXPECT_EQ(local_lines.take(), (std::vector<std::string>{"down " + other, "busy 0 0x00 links 0"}));
  EXPECT_EQ(starting_with(peer.lines.take(), {"up ", "busy ", "down "}),
            (std::vector<std::string>{"down " + me, "busy 0 0x00 links 0"}));

  // ---- Both forget each other: the next link is read again ----
  bool deleted = false;
  run_on_stack([&] { deleted = BTM_SecDeleteDevice(kSecond); });
  EXPECT_TRUE(deleted);
  peer.command("forget " + me);
  ASSERT_TRUE(peer.lines.wait_for("done forget", 20s)) << ::testing::PrintToString(peer.lines.take());
  EXPECT_EQ(peer.lines.take(), (std::vector<std::string>{"done forget " + me + " deleted"}));

  // ---- The peer connects ----
  mark = local.front().host_opcodes().size();
  peer.command("connect " + me);
  ASSERT_TRUE(peer.lines.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(peer.lines.take());
  ASSERT_TRUE(local_lines.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(local_lines.take());
  // Accepted, then read as an outgoing link is.
  EXPECT_EQ(sent_since(local.front(), mark, kLinkCommands),
            (std::vector<uint16_t>{0x0409, 0x041F, 0x041D, 0x041B, 0x041C}));
  EXPECT_EQ(local_lines.take(),
            (std::vector<std::string>{up_other + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  const std::vector<std::string> peer_up = peer.lines.take();
  EXPECT_EQ(starting_with(peer_up, {"done "}), (std::vector<std::string>{"done connect " + me + " started"}));
  EXPECT_EQ(starting_with(peer_up, {"up ", "busy ", "down "}),
            (std::vector<std::string>{"busy 10 0x14 links 0", "busy 0 0x15 links 0",
                                      up_me + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));

  // ---- The peer disconnects ----
  peer.command("disconnect " + me);
  ASSERT_TRUE(peer.lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(peer.lines.take());
  ASSERT_TRUE(local_lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(local_lines.take());
  EXPECT_EQ(local_lines.take(), (std::vector<std::string>{"down " + other, "busy 0 0x00 links 0"}));
  const std::vector<std::string> peer_down = peer.lines.take();
  EXPECT_EQ(starting_with(peer_down, {"done "}), (std::vector<std::string>{"done disconnect " + me + " result 0"}));
  EXPECT_EQ(starting_with(peer_down, {"up ", "busy ", "down "}),
            (std::vector<std::string>{"down " + me, "busy 0 0x00 links 0"}));

  EXPECT_TRUE(peer.finish());
  const auto last = peer.lines.take();
  EXPECT_TRUE(starting_with(last, {"violation "}).empty()) << ::testing::PrintToString(last);
  EXPECT_EQ(local.front().violations(), std::vector<std::string>{});
  local.stop();
}

}  // namespace
