#include "spp_join.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <alsa/asoundlib.h>

#include "bluetooth.h"
#include "bt_av.h"
#include "bt_rc.h"
#include "bt_adapter.h"
#include "bt_sock.h"
#include "bt_status.h"
#include "bt_hf_client.h"
#include "btif_dm.h"
#include "btif_sock_sdp.h"
#include "btm_api.h"
#include "btm_int.h"
#include "hal_recorder.h"
#include "hci_log_keeper.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "stack_host.h"
#include "temp_dir.h"

namespace qxdemo {
namespace {

using namespace std::chrono_literals;
using qxtest::run_on_stack;

constexpr uint16_t kSerialPortClass = 0x1101;
constexpr uint16_t kAttrServiceName = 0x0100;  // primary language base 0x0100, offset 0
// The product's plug-in's Serial Port channel (the socket layer never listens on 1).
constexpr int kServerScn = 20;
constexpr char kServiceName[] = "qxbt demo serial port";
// A device without input or output: IO capability NoInputNoOutput, so that
// its pairings are just works.
// What the server holds of received data not yet echoed; beyond it, it stops
// reading and the peer's credits run out.
constexpr size_t kEchoHold = 8 * 1024;
constexpr auto kStepLimit = 30s;

std::mutex g_say_mu;  // the stack task reports pairings while the mode prints
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  std::lock_guard<std::mutex> lock(g_say_mu);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// SIGINT and SIGTERM, blocked in every thread (the stack's threads inherit
// the mask from the one that starts them) and taken where the mode waits.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
// The stop signal taken, 0 while none came.
int g_stop_signal = 0;
// Waits up to `limit` for a stop signal; whether one has come.
bool stop_signal_within(std::chrono::milliseconds limit) {
  if (g_stop_signal != 0) return true;
  const sigset_t set = stop_signals();
  const timespec wait = {static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000};
  const int sig = sigtimedwait(&set, nullptr, &wait);
  if (sig > 0) g_stop_signal = sig;
  return g_stop_signal != 0;
}

// The device manager's upcalls, watched as they pass: each pairing's new
// key by its type (the key itself is never shown) and each failed one are
// reported, then handed on.
constexpr uint8_t kUnauthenticatedKey = 4;
tBTM_SEC_APP_CBACKS g_dm_upcalls;

constexpr uint8_t kNumericComparisonKey = 5;  // authenticated, P-192

uint8_t link_key_upcall(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name, const uint8_t *key,
                        uint8_t key_type) {
  if (key_type == kUnauthenticatedKey)
    say("paired with %s (just works)\n", qxtest::addr_text(bd_addr).c_str());
  else if (key_type == kNumericComparisonKey)
    say("paired with %s (numeric comparison)\n", qxtest::addr_text(bd_addr).c_str());
  else
    say("paired with %s (key type %u)\n", qxtest::addr_text(bd_addr).c_str(), key_type);
  return g_dm_upcalls.p_link_key_callback != nullptr
             ? g_dm_upcalls.p_link_key_callback(bd_addr, dev_class, bd_name, key, key_type)
             : 0;
}

uint8_t auth_complete_upcall(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                             uint8_t hci_status) {
  if (hci_status != 0)
    say("pairing with %s failed (status 0x%02x)\n", qxtest::addr_text(bd_addr).c_str(), hci_status);
  return g_dm_upcalls.p_auth_complete_callback != nullptr
             ? g_dm_upcalls.p_auth_complete_callback(bd_addr, dev_class, bd_name, hci_status)
             : 0;
}

// On the stack task, once the device manager has registered its upcalls.
void watch_pairings() {
  g_dm_upcalls = btm_cb.sec_cb.api;
  tBTM_SEC_APP_CBACKS watched = g_dm_upcalls;
  watched.p_link_key_callback = link_key_upcall;
  watched.p_auth_complete_callback = auth_complete_upcall;
  BTM_SecRegister(&watched);
}

// The end of the bond the client asked for, as the adapter callbacks report
// it (BTIF task): 0 while it goes on, 1 bonded, 2 failed.
std::atomic<int> g_bond_end{0};
// Pairing confirmations asked of the user, taken by the hands-free mode:
// (address, variant, value).
std::atomic<bool> g_confirm_pairings{false};
std::mutex g_asks_mu;
std::vector<std::tuple<std::vector<uint8_t>, int, uint32_t>> g_asks;
void note_bond_state(const qxtest::HalEvent &e) {
  if (e.slot == "ssp_request_cb" && g_confirm_pairings && e.values.size() >= 3 && e.address.size() == BD_ADDR_LEN) {
    std::lock_guard<std::mutex> lock(g_asks_mu);
    g_asks.emplace_back(e.address, e.values[1], static_cast<uint32_t>(e.values[2]));
    return;
  }
  if (e.slot != "bond_state_changed_cb" || e.values.size() < 2) return;
  if (e.values[0] != BT_STATUS_SUCCESS)
    g_bond_end = 2;
  else if (e.values[1] == BT_BOND_STATE_BONDED)
    g_bond_end = 1;
}

// The product's socket interface.
const bt_socket_interface_t *sockets() {
  return static_cast<const bt_socket_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("socket"));
}

// The stack on a controller of the joined server, in a root directory that
// is kept or temporary, its HCI log kept when asked.
class JoinedStack {
 public:
  explicit JoinedStack(const JoinOptions &options) : options_(options) {}
  ~JoinedStack() { stop(); }

  bool start() {
    if (!make_root()) return false;
    std::string error;
    if (!options_.hci_log.empty() && !log_.start(root_, kStackLogName, options_.hci_log, &error)) {
      fprintf(stderr, "qxbt demo: the HCI log cannot be kept in %s: %s\n", options_.hci_log.c_str(), error.c_str());
      return false;
    }
    qxtest::HalRecorder::set_event_hook(note_bond_state);
    qxtest::StackHost::Options stack_options;
    stack_options.through_top_table = true;
    if (!host_.start(options_.socket_path, root_, stack_options, &error)) {
      fprintf(stderr, "qxbt demo: the stack did not come up on %s: %s\n", options_.socket_path.c_str(), error.c_str());
      return false;
    }
    started_ = true;
    run_on_stack([&] {
      BTM_GetLocalDeviceAddr(address_);
      btm_cb.devcb.loc_io_caps = options_.io_caps;
      watch_pairings();
    });
    say("qxbt demo: joined %s as %s\n", options_.socket_path.c_str(), qxtest::addr_text(address_).c_str());
    if (!options_.root.empty()) {
      say("root directory %s (kept)\n", root_.c_str());
      for (const std::string &bond : stored_bonds()) say("stored bond: %s\n", bond.c_str());
    }
    return true;
  }

  // Whether the enable loaded a bond with `peer` from the store.
  static bool bonded_with(const BD_ADDR peer) {
    const std::vector<std::string> bonds = stored_bonds();
    return std::find(bonds.begin(), bonds.end(), qxtest::addr_text(peer)) != bonds.end();
  }

  // False when the HCI log could not be kept.
  bool stop() {
    if (!started_) return true;
    started_ = false;
    host_.stop();
    qxtest::HalRecorder::set_event_hook(nullptr);
    if (options_.hci_log.empty()) return true;
    std::string error;
    if (!log_.finish(&error)) {
      fprintf(stderr, "qxbt demo: the HCI log was not kept in %s: %s\n", options_.hci_log.c_str(), error.c_str());
      return false;
    }
    return true;
  }

 private:
  static constexpr const char *kStackLogName = "btsnoop_hci.log";  // StackHost's, under the root

  // The root the user named, created when missing (owner only: the store
  // holds the link keys), or a temporary one.
  bool make_root() {
    if (options_.root.empty()) {
      temp_root_.emplace();
      root_ = temp_root_->path();
      return true;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(options_.root, ec);
    if (!ec && std::filesystem::create_directories(dir, ec) && !ec)
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      fprintf(stderr, "qxbt demo: no root directory %s: %s\n", options_.root.c_str(), ec.message().c_str());
      return false;
    }
    root_ = dir.string();
    return true;
  }

  // The bonded devices the enable loaded from the store, as it reported them.
  static std::vector<std::string> stored_bonds() {
    std::vector<std::string> out;
    for (const qxtest::HalPropertiesReport &r : qxtest::HalRecorder::reports()) {
      if (r.slot != "adapter_properties_cb") continue;
      for (const qxtest::HalProperty &p : r.props) {
        if (p.type != BT_PROPERTY_ADAPTER_BONDED_DEVICES) continue;
        out.clear();
        for (size_t at = 0; at + BD_ADDR_LEN <= p.value.size(); at += BD_ADDR_LEN)
          out.push_back(qxtest::addr_text(p.value.data() + at));
      }
    }
    return out;
  }

  JoinOptions options_;
  std::optional<qxtest::TempDir> temp_root_;
  std::string root_;
  HciLogKeeper log_;
  qxtest::StackHost host_;
  BD_ADDR address_ = {};
  bool started_ = false;
};

// The byte at position `i` of the client's stream: a lost, doubled or
// reordered frame shows in the echo.
uint8_t stream_byte(uint32_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16)); }

// ---- Descriptors ----

// Waits up to `limit` for `fd` to be ready for `events`; false when it was
// not or a stop signal came (unless the wait is `unstoppable`).
bool wait_ready(int fd, short events, std::chrono::steady_clock::duration limit, bool unstoppable = false) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (!unstoppable && stop_signal_within(0ms)) return false;
    pollfd p{fd, events, 0};
    if (poll(&p, 1, 20) == 1) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Reads exactly `n` bytes; false when the stream ended first, nothing came
// within the step limit or a stop signal came.
bool read_exact(int fd, void *out, size_t n) {
  auto *p = static_cast<uint8_t *>(out);
  for (size_t got = 0; got < n;) {
    if (!wait_ready(fd, POLLIN, kStepLimit)) return false;
    const ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (r > 0) got += static_cast<size_t>(r);
  }
  return true;
}

// A connect signal, and the descriptor passed with it (-1 when none); false
// when the stream ended or broke.
bool read_signal(int fd, btif_sock_connect_signal_t *signal, int *passed) {
  *passed = -1;
  uint8_t raw[sizeof(btif_sock_connect_signal_t)];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{raw, sizeof raw};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof raw)) return false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(passed, CMSG_DATA(c), sizeof(int));
  memcpy(signal, raw, sizeof raw);
  return signal->size == sizeof raw;
}

// ---- The server ----

// One phone's connection (the descriptor passed with its connect signal):
// what the phone sent and got back, and what it sent that is not yet echoed.
struct Session {
  int fd = -1;
  std::string peer;
  std::vector<uint8_t> pending;
  uint64_t received = 0, echoed = 0;
};

struct Server {
  int listen_fd = -1;
  std::vector<Session> sessions;
  uint64_t received = 0, echoed = 0;  // of every phone so far
  uint32_t connections = 0;
};

// Moves what `s`'s descriptor is ready for; false once its stream ended,
// with `*code` the error it ended with (0 when the phone closed it).
bool serve_session(Server &server, Session &s, short revents, int *code) {
  *code = 0;
  if (revents & POLLOUT) {
    while (!s.pending.empty()) {
      const ssize_t w = send(s.fd, s.pending.data(), s.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (w < 0) return *code = errno, false;
      s.pending.erase(s.pending.begin(), s.pending.begin() + w);
      s.echoed += static_cast<uint64_t>(w);
      server.echoed += static_cast<uint64_t>(w);
    }
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[4096];
    while (s.pending.size() < kEchoHold) {
      const ssize_t r = recv(s.fd, buf, std::min(sizeof buf, kEchoHold - s.pending.size()), MSG_DONTWAIT);
      if (r == 0) return false;
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (r < 0) return *code = errno, false;
      s.pending.insert(s.pending.end(), buf, buf + r);
      s.received += static_cast<uint64_t>(r);
      server.received += static_cast<uint64_t>(r);
    }
  }
  return true;
}

// The next connection on the listening descriptor; false once its stream
// ended (the socket layer stopped).
bool accept_session(Server &server) {
  btif_sock_connect_signal_t signal{};
  int fd = -1;
  if (!read_signal(server.listen_fd, &signal, &fd)) return false;
  if (fd == -1) return true;
  Session s;
  s.fd = fd;
  s.peer = qxtest::addr_text(signal.bd_addr);
  ++server.connections;
  say("connected: %s\n", s.peer.c_str());
  server.sessions.push_back(std::move(s));
  return true;
}

// Serves every phone at once, each on its own descriptor, until a stop
// signal; false when the listening descriptor's stream ended first.
bool serve_until_stopped(Server &server) {
  while (!stop_signal_within(0ms)) {
    std::vector<pollfd> fds{{server.listen_fd, POLLIN, 0}};
    for (const Session &s : server.sessions)
      fds.push_back({s.fd, static_cast<short>((s.pending.size() < kEchoHold ? POLLIN : 0) |
                                              (s.pending.empty() ? 0 : POLLOUT)),
                     0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      Session &s = server.sessions[i - 1];
      int code = 0;
      if (fds[i].revents == 0 || serve_session(server, s, fds[i].revents, &code)) continue;
      say("closed: %s (code %d); received %llu bytes from it, echoed %llu\n", s.peer.c_str(), code,
          static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.echoed));
      close(s.fd);
      s.fd = -1;
    }
    std::erase_if(server.sessions, [](const Session &s) { return s.fd == -1; });
    if (fds[0].revents != 0 && !accept_session(server)) return false;
  }
  return true;
}

void close_server(Server &server) {
  for (Session &s : server.sessions) close(s.fd);
  server.sessions.clear();
  if (server.listen_fd != -1) close(server.listen_fd);
  server.listen_fd = -1;
}

// ---- The client ----

// The search's end, from the stack task.
std::optional<tSDP_STATUS> g_sdp_status;
void sdp_done(tSDP_STATUS status) { g_sdp_status = status; }

// Repeats `probe` on the stack task until it holds or `limit` passes; a
// stop signal ends the wait early unless the wait is `unstoppable`.
bool wait_on_stack(const std::function<bool()> &probe, std::chrono::steady_clock::duration limit = kStepLimit,
                   bool unstoppable = false) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (!unstoppable && stop_signal_within(0ms)) return false;
    bool done = false;
    run_on_stack([&] { done = probe(); });
    if (done) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (unstoppable)
      std::this_thread::sleep_for(20ms);
    else if (stop_signal_within(20ms))
      return false;
  }
}

// The RFCOMM channel of the peer's first Serial Port record, or the reason.
std::optional<uint8_t> find_serial_port(const BD_ADDR peer, std::string *error, std::string *name) {
  alignas(8) static uint8_t db_memory[4096];
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(db_memory);
  const uint16_t attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, kAttrServiceName};
  bool searching = false;
  run_on_stack([&] {
    tSDP_UUID_VAL uuid{};
    uuid.len = 2;
    uuid.uu.uuid16 = kSerialPortClass;
    g_sdp_status.reset();
    searching = SDP_InitDiscoveryDb(p_db, sizeof(db_memory), 1, &uuid, 3, attrs) &&
                SDP_ServiceSearchAttributeRequest(peer, p_db, sdp_done);
  });
  if (!searching) return *error = "the SDP search did not start", std::nullopt;
  if (!wait_on_stack([] { return g_sdp_status.has_value(); })) {
    run_on_stack([&] { SDP_CancelServiceSearch(p_db); });
    return *error = "the SDP search did not end", std::nullopt;
  }
  std::optional<uint8_t> scn;
  run_on_stack([&] {
    if (*g_sdp_status != SDP_SUCCESS) {
      *error = "the SDP search failed (status " + std::to_string(*g_sdp_status) + ")";
      return;
    }
    const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(p_db, kSerialPortClass, nullptr);
    tSDP_PROTO_ENTRY rfcomm{};
    if (p_rec == nullptr) {
      *error = "no Serial Port record";
    } else if (!SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &rfcomm) || rfcomm.num_params < 1 ||
               rfcomm.params[0] < 1 || rfcomm.params[0] > 30) {
      *error = "the Serial Port record names no RFCOMM channel";
    } else {
      scn = static_cast<uint8_t>(rfcomm.params[0]);
      const tSDP_DB_ATTR *p_name = SDP_FindAttributeInRec(p_rec, kAttrServiceName);
      if (p_name != nullptr && SDP_DISC_ATTR_TYPE(p_name->attr_len_type) == TEXT_STR_DESC_TYPE) {
        const auto *text = reinterpret_cast<const char *>(p_name->attr_value.array);
        const size_t len = SDP_DISC_ATTR_LEN(p_name->attr_len_type);
        name->assign(text, strnlen(text, len));
      }
    }
  });
  return scn;
}

// The client's descriptor closed (the socket layer then closes its
// channel); it waits until the link is gone on its side: an emulated peer
// is told of no link loss when this process goes.
void close_client(int fd, const BD_ADDR peer) {
  if (fd != -1) close(fd);
  run_on_stack([&] { L2CA_SetIdleTimeoutByBdAddr(peer, 0, BT_TRANSPORT_BR_EDR); });
  if (!wait_on_stack([&] { return !BTM_IsAclConnectionUp(peer, BT_TRANSPORT_BR_EDR); }, kStepLimit, true))
    fprintf(stderr, "qxbt demo: the link to %s did not go\n", qxtest::addr_text(peer).c_str());
}

struct Client {
  uint32_t to_send = 0, sent = 0, echoed = 0, mismatches = 0;
};

// A transfer a stop signal ended: its counts; the exit status.
int client_stopped(const Client &seen) {
  say("stopped (%s): sent %u bytes, echoed %u bytes%s\n", strsignal(g_stop_signal), seen.sent, seen.echoed,
      seen.mismatches == 0 ? "" : ", some not as sent");
  return 128 + g_stop_signal;
}

// Writes the stream and reads its echo until all is back, the echo stalls
// (nothing more within the step limit), the stream ends or a stop signal
// comes; false when it stalled.
bool transfer(int fd, Client &c, bool *ended) {
  *ended = false;
  auto last_echo = std::chrono::steady_clock::now();
  uint8_t chunk[4096];
  while (c.echoed < c.to_send && !stop_signal_within(0ms)) {
    pollfd p{fd, static_cast<short>(POLLIN | (c.sent < c.to_send ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 20) == 1) {
      if (p.revents & POLLOUT) {
        const uint32_t n = std::min<uint32_t>(sizeof chunk, c.to_send - c.sent);
        for (uint32_t i = 0; i < n; ++i) chunk[i] = stream_byte(c.sent + i);
        const ssize_t w = send(fd, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<uint32_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return *ended = true, true;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t r = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return *ended = true, true;
        for (ssize_t i = 0; i < r; ++i)
          if (chunk[i] != stream_byte(c.echoed + static_cast<uint32_t>(i))) ++c.mismatches;
        if (r > 0) {
          c.echoed += static_cast<uint32_t>(r);
          last_echo = std::chrono::steady_clock::now();
        }
      }
    }
    if (std::chrono::steady_clock::now() - last_echo > kStepLimit) return false;
  }
  return true;
}

// Bonds with `peer` through the adapter interface; whether it bonded.
bool bond_with(const BD_ADDR peer) {
  g_bond_end = 0;
  if (bluetooth__get_bluetooth_interface()->create_bond(peer, BT_TRANSPORT_BR_EDR) != BT_STATUS_SUCCESS) return false;
  for (const auto until = std::chrono::steady_clock::now() + kStepLimit;
       g_bond_end == 0 && std::chrono::steady_clock::now() < until;)
    if (stop_signal_within(20ms)) return false;
  return g_bond_end == 1;
}

int client_session(const BD_ADDR peer, uint32_t bytes, bool bonded) {
  if (stop_signal_within(0ms)) return client_stopped(Client{});
  std::string error, name;
  const std::optional<uint8_t> scn = find_serial_port(peer, &error, &name);
  if (!scn && g_stop_signal != 0) {
    close_client(-1, peer);
    return client_stopped(Client{});
  }
  if (!scn) {
    fprintf(stderr, "qxbt demo: %s: %s\n", qxtest::addr_text(peer).c_str(), error.c_str());
    return 1;
  }
  say("Serial Port of %s: RFCOMM channel %u (\"%s\")\n", qxtest::addr_text(peer).c_str(), *scn, name.c_str());
  // A device not bonded yet is bonded first, as the product bonds before it
  // connects: a pairing that a connection's security starts between two
  // devices without input or output would not be kept.
  if (!bonded && !bond_with(peer)) {
    close_client(-1, peer);
    if (g_stop_signal != 0) return client_stopped(Client{});
    fprintf(stderr, "qxbt demo: %s: the pairing failed\n", qxtest::addr_text(peer).c_str());
    return 1;
  }
  // The product's way: the socket layer finds the channel of the Serial Port
  // UUID itself, pairs and encrypts, then reports the channel and the
  // connection's signal on the descriptor.
  int fd = -1;
  const int result = sockets()->connect(peer, BTSOCK_RFCOMM, UUID_SPP, 0, &fd, BTSOCK_FLAG_ENCRYPT);
  if (result != BT_STATUS_SUCCESS) {
    fprintf(stderr, "qxbt demo: the RFCOMM connection did not start (result %d)\n", result);
    close_client(-1, peer);
    return 1;
  }
  int32_t channel = 0;
  btif_sock_connect_signal_t signal{};
  int passed = -1;
  const bool opened = read_exact(fd, &channel, sizeof channel) && wait_ready(fd, POLLIN, kStepLimit) &&
                      read_signal(fd, &signal, &passed);
  if (passed != -1) close(passed);
  if (g_stop_signal != 0) {
    close_client(fd, peer);
    return client_stopped(Client{});
  }
  if (!opened) {
    fprintf(stderr, "qxbt demo: the RFCOMM channel did not open (%s)\n",
            wait_ready(fd, POLLIN, 0ms) ? "its stream ended" : "no answer");
    close_client(fd, peer);
    return 1;
  }
  say("connected to channel %d\n", signal.channel);
  Client seen;
  seen.to_send = bytes;
  const auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  const bool stalled = !transfer(fd, seen, &ended);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close_client(fd, peer);
  if (g_stop_signal != 0) return client_stopped(seen);
  say("sent:       %u bytes\n", seen.sent);
  say("echoed:     %u bytes%s\n", seen.echoed, seen.mismatches == 0 ? ", as sent" : "");
  if (seen.echoed < bytes) {
    fprintf(stderr, "qxbt demo: %s\n",
            stalled || !ended ? "the echo stalled" : "the channel closed before the echo was back");
    return 1;
  }
  if (seen.mismatches != 0) {
    fprintf(stderr, "qxbt demo: %u echoed bytes differ from those sent\n", seen.mismatches);
    return 1;
  }
  say("throughput: %u bytes sent and echoed in %.2f s, %.1f kB/s\n", bytes, seconds, bytes / 1024.0 / seconds);
  return 0;
}


// ---- The hands-free unit ----

constexpr uint8_t kIoCapDisplayYesNo = 1;  // numeric comparison
constexpr uint8_t kIoCapNoInputNoOutput = 3;  // just works
constexpr int kVariantPasskeyConfirmation = 0;

const char *hf_state_name(int state) {
  switch (state) {
    case BTHF_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case BTHF_CONNECTION_STATE_CONNECTING: return "connecting";
    case BTHF_CONNECTION_STATE_CONNECTED: return "connected";
    case BTHF_CONNECTION_STATE_SLC_CONNECTED: return "service level connected";
    default: return "unknown";
  }
}
const char *text_or_none(const char *text) { return text != nullptr ? text : ""; }
std::string at_text(const uint8_t *bd) { return qxtest::addr_text(bd); }

// Every callback printed (BTIF task), one line each.
void hf_connection_state(const uint8_t *bd, int state, unsigned int peer_feat, unsigned int chld_feat, int reason) {
  say("hf %s: %s (reason %d)\n", at_text(bd).c_str(), hf_state_name(state), reason);
  if (state == BTHF_CONNECTION_STATE_SLC_CONNECTED)
    say("hf %s: phone features 0x%x, call hold features 0x%x\n", at_text(bd).c_str(), peer_feat, chld_feat);
}
void hf_audio_state(const uint8_t *bd, int state) { say("hf %s: audio state %d\n", at_text(bd).c_str(), state); }
#define QXDEMO_HF_VALUE(fn, label) \
  void fn(const uint8_t *bd, int value) { say("hf %s: " label " %d\n", at_text(bd).c_str(), value); }
QXDEMO_HF_VALUE(hf_vr, "voice recognition")
QXDEMO_HF_VALUE(hf_network, "service")
QXDEMO_HF_VALUE(hf_roaming, "roam")
QXDEMO_HF_VALUE(hf_signal, "signal")
QXDEMO_HF_VALUE(hf_battery, "battchg")
QXDEMO_HF_VALUE(hf_call, "call")
QXDEMO_HF_VALUE(hf_callsetup, "callsetup")
QXDEMO_HF_VALUE(hf_callheld, "callheld")
QXDEMO_HF_VALUE(hf_btrh, "response and hold")
QXDEMO_HF_VALUE(hf_in_band, "in-band ring tone")
QXDEMO_HF_VALUE(hf_xapl, "xapl")
#undef QXDEMO_HF_VALUE
#define QXDEMO_HF_TEXT(fn, label) \
  void fn(const uint8_t *bd, const char *text) { say("hf %s: " label " \"%s\"\n", at_text(bd).c_str(), text_or_none(text)); }
QXDEMO_HF_TEXT(hf_operator, "operator")
QXDEMO_HF_TEXT(hf_clip, "calling line")
QXDEMO_HF_TEXT(hf_waiting, "call waiting")
QXDEMO_HF_TEXT(hf_voice_tag, "voice tag number")
QXDEMO_HF_TEXT(hf_cgmi, "manufacturer")
QXDEMO_HF_TEXT(hf_cgmm, "model")
QXDEMO_HF_TEXT(hf_imei, "serial number")
#undef QXDEMO_HF_TEXT
void hf_calls(const uint8_t *bd, int index, int dir, int state, int mpty, const char *number) {
  say("hf %s: current call %d dir %d state %d mpty %d \"%s\"\n", at_text(bd).c_str(), index, dir, state, mpty,
      text_or_none(number));
}
void hf_volume(const uint8_t *bd, int type, int volume) {
  say("hf %s: %s volume %d\n", at_text(bd).c_str(), type == BTHF_CLIENT_VOLUME_TYPE_SPK ? "speaker" : "microphone",
      volume);
}
void hf_complete(const uint8_t *bd, int type, int cme, int cmd) {
  say("hf %s: command %d done: result %d cme %d\n", at_text(bd).c_str(), cmd, type, cme);
}
void hf_subscriber(const uint8_t *bd, const char *number, int service) {
  say("hf %s: subscriber \"%s\" service %d\n", at_text(bd).c_str(), text_or_none(number), service);
}
void hf_ring(const uint8_t *bd) { say("hf %s: ring\n", at_text(bd).c_str()); }
void hf_v460(const uint8_t *bd, int id, const char *text) {
  say("hf %s: indication %d \"%s\"\n", at_text(bd).c_str(), id, text_or_none(text));
}

const bt_handsfree_unit_callbacks_t kHfCallbacks = {
    sizeof(bt_handsfree_unit_callbacks_t), hf_connection_state, hf_audio_state, hf_vr, hf_network, hf_roaming,
    hf_signal, hf_battery, hf_operator, hf_call, hf_callsetup, hf_callheld, hf_btrh, hf_clip, hf_waiting, hf_calls,
    hf_volume, hf_complete, hf_subscriber, hf_in_band, hf_voice_tag, hf_ring, hf_xapl, hf_cgmi, hf_cgmm, hf_v460,
    hf_imei,
};

const bt_handsfree_unit_interface_t *hf_unit() {
  return static_cast<const bt_handsfree_unit_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("handsfree_client"));
}

// Answers the numeric comparisons asked so far: accepted, the number shown.
void confirm_pairings() {
  std::vector<std::tuple<std::vector<uint8_t>, int, uint32_t>> asks;
  {
    std::lock_guard<std::mutex> lock(g_asks_mu);
    asks.swap(g_asks);
  }
  for (const auto &[addr, variant, value] : asks) {
    if (variant == kVariantPasskeyConfirmation)
      say("pairing with %s: confirm %06u, accepted\n", qxtest::addr_text(addr.data()).c_str(), value);
    else
      say("pairing with %s: accepted\n", qxtest::addr_text(addr.data()).c_str());
    bluetooth__get_bluetooth_interface()->ssp_reply(addr.data(), variant, 1, value);
  }
}

// One stdin line carried out; false at "quit".
bool hf_command(const std::string &line, const BD_ADDR phone) {
  const bt_handsfree_unit_interface_t *hf = hf_unit();
  const size_t space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  int r = -1;
  if (word == "quit") return false;
  if (word == "dial" && !arg.empty()) {
    r = hf->dial(phone, arg.c_str());
  } else if (word == "answer" && arg.empty()) {
    r = hf->handle_call_action(phone, BTHF_CLIENT_CALL_ACTION_ATA, 0);
  } else if (word == "hangup" && arg.empty()) {
    r = hf->handle_call_action(phone, BTHF_CLIENT_CALL_ACTION_CHUP, 0);
  } else if (word == "volume") {
    char *end = nullptr;
    const long v = strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || v < 0 || v > 15) {
      fprintf(stderr, "qxbt demo: volume wants a number from 0 to 15, not \"%s\"\n", arg.c_str());
      return true;
    }
    r = hf->volume_control(phone, BTHF_CLIENT_VOLUME_TYPE_SPK, static_cast<int>(v));
  } else {
    fprintf(stderr, "qxbt demo: unknown command \"%s\" (dial NUMBER, answer, hangup, volume N, quit)\n",
            line.c_str());
    return true;
  }
  say("%s: result %d\n", word.c_str(), r);
  return true;
}

// Reads stdin lines (non-blocking) and carries each out until "quit", end
// of input or a stop signal.
void hf_session(const BD_ADDR phone) {
  std::string pending;
  bool open_input = true;
  while (!stop_signal_within(0ms)) {
    confirm_pairings();
    if (!open_input) {
      stop_signal_within(20ms);
      continue;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[256];
    const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
    if (r <= 0) {
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;  // end of input
    }
    pending.append(buf, static_cast<size_t>(r));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (!hf_command(line, phone)) return;
    }
  }
}
}  // namespace

int serve_spp(const JoinOptions &options) {
  block_stop_signals();

  JoinedStack stack(options);
  if (!stack.start()) return 1;
  // The product's way: a listening socket with the Serial Port UUID, which
  // makes its record and server; its stream gives the channel, then one
  // connect signal with a descriptor of its own for each phone.
  Server server;
  int32_t channel = 0;
  const int result =
      sockets()->listen(BTSOCK_RFCOMM, kServiceName, UUID_SPP, kServerScn, &server.listen_fd, BTSOCK_FLAG_ENCRYPT);
  if (result != BT_STATUS_SUCCESS || !read_exact(server.listen_fd, &channel, sizeof channel)) {
    fprintf(stderr, "qxbt demo: the Serial Port service did not start (%s)\n",
            result != BT_STATUS_SUCCESS ? ("result " + std::to_string(result)).c_str() : "no channel");
    close_server(server);
    return 1;
  }
  say("serving Serial Port on RFCOMM channel %d (\"%s\"); SIGINT or SIGTERM stops\n", channel, kServiceName);
  const bool served = serve_until_stopped(server);
  if (!served) fprintf(stderr, "qxbt demo: the Serial Port service ended\n");
  close_server(server);
  const bool log_kept = stack.stop();
  if (!served) return 1;
  say("stopped (%s): %u connections, received %llu bytes, echoed %llu bytes\n", strsignal(g_stop_signal),
      server.connections, static_cast<unsigned long long>(server.received),
      static_cast<unsigned long long>(server.echoed));
  return log_kept ? 0 : 1;
}

int spp_client(const JoinOptions &options, const BD_ADDR peer, uint32_t bytes) {
  block_stop_signals();
  JoinedStack stack(options);
  if (!stack.start()) return 1;
  const int status = client_session(peer, bytes, stack.bonded_with(peer));
  const bool log_kept = stack.stop();
  return status == 0 && !log_kept ? 1 : status;
}

int hands_free(const JoinOptions &options, const BD_ADDR phone) {
  block_stop_signals();
  JoinOptions with_display = options;
  with_display.io_caps = kIoCapDisplayYesNo;
  g_confirm_pairings = true;
  JoinedStack stack(with_display);
  if (!stack.start()) return 1;
  const bt_handsfree_unit_interface_t *hf = hf_unit();
  int status = 0;
  if (hf == nullptr || hf->init(&kHfCallbacks, 1) != BTHF_CLIENT_OK) {
    fprintf(stderr, "qxbt demo: the hands-free unit did not start\n");
    status = 1;
  } else {
    const int r = hf->connect(phone);
    say("hands-free unit connecting to %s (result %d); commands: dial NUMBER, answer, hangup, volume N, quit\n",
        qxtest::addr_text(phone).c_str(), r);
    if (r != BTHF_CLIENT_OK) status = 1;
    if (status == 0) hf_session(phone);
    hf->disconnect(phone);
    close_client(-1, phone);
    hf->cleanup();
  }
  const bool log_kept = stack.stop();
  if (g_stop_signal != 0 && status == 0) say("stopped (%s)\n", strsignal(g_stop_signal));
  return status == 0 && !log_kept ? 1 : status;
}

// ---- The music receiver ----------------------------------------------------

const char *av_connection_name(int state) {
  switch (state) {
    case BTAV_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case BTAV_CONNECTION_STATE_CONNECTING: return "connecting";
    case BTAV_CONNECTION_STATE_CONNECTED: return "connected";
    case BTAV_CONNECTION_STATE_DISCONNECTING: return "disconnecting";
    default: return "unknown";
  }
}
const char *av_audio_name(int state) {
  switch (state) {
    case BTAV_AUDIO_STATE_REMOTE_SUSPEND: return "suspended (out of focus)";
    case BTAV_AUDIO_STATE_STOPPED: return "stopped (out of focus)";
    case BTAV_AUDIO_STATE_STARTED: return "started (out of focus)";
    case BTAV_AUDIO_STATE_FOCUS_STARTED: return "playing";
    case BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND: return "suspended";
    case BTAV_AUDIO_STATE_FOCUS_STOPPED: return "stopped";
    default: return "unknown";
  }
}

// The ALSA output, opened at each configuration of the focused source.
std::mutex g_music_mu;
MusicOutput g_music_output;
snd_pcm_t *g_music_pcm = nullptr;
int g_music_channels = 2;
uint64_t g_music_bytes = 0;

void close_music_pcm() {
  if (g_music_pcm == nullptr) return;
  snd_pcm_drain(g_music_pcm);
  snd_pcm_close(g_music_pcm);
  g_music_pcm = nullptr;
}

// The raw file device over the null device, from a configuration of its
// own, so that no system ALSA setting is needed.
int open_music_file(snd_pcm_t **pcm, const std::string &file) {
  const std::string text = "pcm.qxbt_demo_file { type file slave { pcm { type null } } file \"" + file +
                           "\" format raw }\n";
  snd_config_t *config = nullptr;
  snd_input_t *in = nullptr;
  int r = snd_config_top(&config);
  if (r == 0) r = snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
  if (r == 0) r = snd_config_load(config, in);
  if (in != nullptr) snd_input_close(in);
  if (r == 0) r = snd_pcm_open_lconf(pcm, "qxbt_demo_file", SND_PCM_STREAM_PLAYBACK, 0, config);
  if (config != nullptr) snd_config_delete(config);
  return r;
}

void open_music_pcm(int rate, int channels) {
  std::lock_guard<std::mutex> lock(g_music_mu);
  close_music_pcm();
  const bool to_device = !g_music_output.device.empty();
  int r = to_device ? snd_pcm_open(&g_music_pcm, g_music_output.device.c_str(), SND_PCM_STREAM_PLAYBACK, 0)
                    : open_music_file(&g_music_pcm, g_music_output.file);
  if (r == 0)
    r = snd_pcm_set_params(g_music_pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(channels), static_cast<unsigned>(rate), 1, 100000);
  if (r != 0) {
    fprintf(stderr, "qxbt demo: the ALSA output %s cannot play %d Hz: %s\n",
            to_device ? g_music_output.device.c_str() : g_music_output.file.c_str(), rate, snd_strerror(r));
    if (g_music_pcm != nullptr) snd_pcm_close(g_music_pcm);
    g_music_pcm = nullptr;
    return;
  }
  g_music_channels = channels;
}

void av_connection_state(int state, const uint8_t *bd, int reason) {
  say("a2dp %s: connection %s (reason %d)\n", at_text(bd).c_str(), av_connection_name(state), reason);
}
void av_audio_state(int state, const uint8_t *bd) {
  say("a2dp %s: audio %s (%d)\n", at_text(bd).c_str(), av_audio_name(state), state);
}
void av_audio_config(const uint8_t *bd, int rate, int channels) {
  say("a2dp %s: configuration %d Hz, %d channels\n", at_text(bd).c_str(), rate, channels);
  open_music_pcm(rate, channels);
}
// On the media task: the focused source's PCM, written as it comes.
void av_decoded_data(uint8_t *data, uint32_t len) {
  std::lock_guard<std::mutex> lock(g_music_mu);
  if (g_music_pcm == nullptr) return;
  const snd_pcm_uframes_t frames = len / (2u * static_cast<unsigned>(g_music_channels));
  snd_pcm_sframes_t n = snd_pcm_writei(g_music_pcm, data, frames);
  if (n < 0) n = snd_pcm_recover(g_music_pcm, static_cast<int>(n), 1) == 0 ? snd_pcm_writei(g_music_pcm, data, frames) : n;
  if (n > 0) g_music_bytes += static_cast<uint64_t>(n) * 2u * static_cast<unsigned>(g_music_channels);
}
const bt_a2dp_callbacks_t kAvCallbacks = {sizeof(bt_a2dp_callbacks_t), av_connection_state, av_audio_state,
                                          av_audio_config, av_decoded_data};

// ---- The music receiver's remote control: the source's track, play
// status, notifications and the volume it sets ----

constexpr uint8_t kEventPlayStatus = 1, kEventTrack = 2;

const char *rc_attr_name(uint32_t id) {
  static const char *const kNames[] = {"attribute 0", "title", "artist",       "album",
                                       "track number", "tracks", "genre", "playing time"};
  return id < std::size(kNames) ? kNames[id] : "attribute";
}
const char *rc_play_status_name(uint8_t status) {
  switch (status) {
    case 0: return "stopped";
    case 1: return "playing";
    case 2: return "paused";
    case 3: return "seeking forward";
    case 4: return "seeking back";
    case 0xFF: return "error";
    default: return "unknown";
  }
}
// A text the source sent, shown with its control bytes replaced.
std::string rc_shown(const uint8_t *text, size_t field) {
  std::string out(reinterpret_cast<const char *>(text), strnlen(reinterpret_cast<const char *>(text), field));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// What the callbacks (on the BTIF task) ask the receiver's loop to send:
// everything after a connection, or the track's attributes after a track
// change.
enum RcAsk { kRcAskAll, kRcAskAttributes };
std::mutex g_rc_mu;
std::vector<std::pair<std::array<uint8_t, BD_ADDR_LEN>, RcAsk>> g_rc_asks;
void rc_ask(const uint8_t *bd, RcAsk what) {
  std::array<uint8_t, BD_ADDR_LEN> peer;
  std::copy(bd, bd + BD_ADDR_LEN, peer.begin());
  std::lock_guard<std::mutex> lock(g_rc_mu);
  g_rc_asks.emplace_back(peer, what);
}

// The sources connected: a second report of a connection is its browsing
// channel, after which nothing more is asked.
std::vector<std::array<uint8_t, BD_ADDR_LEN>> g_rc_peers;
void rc_connection_state(int state, const uint8_t *bd, int reason) {
  std::array<uint8_t, BD_ADDR_LEN> peer;
  std::copy(bd, bd + BD_ADDR_LEN, peer.begin());
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(g_rc_mu);
    const auto at = std::find(g_rc_peers.begin(), g_rc_peers.end(), peer);
    known = at != g_rc_peers.end();
    if (state == 1 && !known) g_rc_peers.push_back(peer);
    if (state != 1 && known) g_rc_peers.erase(at);
  }
  if (state != 1) {
    say("avrcp %s: disconnected (reason %d)\n", at_text(bd).c_str(), reason);
  } else if (known) {
    say("avrcp %s: browsing connected\n", at_text(bd).c_str());
  } else {
    say("avrcp %s: connected\n", at_text(bd).c_str());
    rc_ask(bd, kRcAskAll);
  }
}
void rc_element_attrs(const uint8_t *bd, int count, const bt_avrcp_attr_text_t *attrs) {
  for (int i = 0; i < count; ++i)
    say("avrcp %s: %s \"%s\"\n", at_text(bd).c_str(), rc_attr_name(attrs[i].attr_id),
        rc_shown(attrs[i].text, sizeof attrs[i].text).c_str());
}
void rc_play_status(const uint8_t *bd, uint32_t song_len, uint32_t song_pos, uint8_t play_status) {
  say("avrcp %s: play status %s, at %u of %u ms\n", at_text(bd).c_str(), rc_play_status_name(play_status),
      static_cast<unsigned>(song_pos), static_cast<unsigned>(song_len));
}
// An INTERIM carries no value: it says the registration stands.
void rc_notification(const uint8_t *bd, int event_id, int changed, const bt_avrcp_notif_value_t *value) {
  const std::string peer = at_text(bd);
  if (changed == 0) {
    if (event_id == kEventPlayStatus || event_id == kEventTrack)
      say("avrcp %s: notification registered: %s\n", peer.c_str(), event_id == kEventTrack ? "track" : "play status");
    else
      say("avrcp %s: notification registered: event %d\n", peer.c_str(), event_id);
    return;
  }
  if (event_id == kEventPlayStatus) {
    say("avrcp %s: notification: play status %s\n", peer.c_str(), rc_play_status_name(value->play_status));
  } else if (event_id == kEventTrack) {
    char uid[2 * BTRC_UID_SIZE + 1];
    for (int i = 0; i < BTRC_UID_SIZE; ++i) snprintf(uid + 2 * i, 3, "%02x", value->track[i]);
    say("avrcp %s: notification: track %s\n", peer.c_str(), uid);
  } else {
    say("avrcp %s: notification: event %d\n", peer.c_str(), event_id);
  }
  // The HAL registers again by itself; a new track's attributes are read.
  if (event_id == kEventTrack) rc_ask(bd, kRcAskAttributes);
}
void rc_command_error(const uint8_t *bd, uint8_t pdu_id, uint8_t event_id, uint8_t status, uint8_t rsp_code) {
  say("avrcp %s: command 0x%02x (event %u) failed: status %u, code %u\n", at_text(bd).c_str(), pdu_id, event_id,
      status, rsp_code);
}
// The volume the source set: 0 to 127, shown as the product's percentage.
void rc_volume(const uint8_t *bd, uint8_t volume) {
  say("avrcp %s: volume %u (%u %%)\n", at_text(bd).c_str(), volume, volume * 100u / 127u);
}
const bt_avrcp_ctrl_callbacks_t kRcCallbacks = [] {
  bt_avrcp_ctrl_callbacks_t cb{};
  cb.size = sizeof cb;
  cb.connection_state_cb = rc_connection_state;
  cb.element_attr_cb = rc_element_attrs;
  cb.play_status_cb = rc_play_status;
  cb.notification_cb = rc_notification;
  cb.command_error_cb = rc_command_error;
  cb.volume_change_cb = rc_volume;
  return cb;
}();
const bt_avrcp_ctrl_interface_t *rc_ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("avrcp_ctrl"));
}
void serve_rc_asks(const bt_avrcp_ctrl_interface_t *rc) {
  std::vector<std::pair<std::array<uint8_t, BD_ADDR_LEN>, RcAsk>> asks;
  {
    std::lock_guard<std::mutex> lock(g_rc_mu);
    asks.swap(g_rc_asks);
  }
  for (const auto &[peer, what] : asks) {
    const uint8_t *bd = peer.data();
    int status = rc->send_get_elementattributes_cmd(bd);
    if (what == kRcAskAll) {
      status |= rc->send_get_pstatus_cmd(bd);
      for (uint8_t event : {kEventPlayStatus, kEventTrack}) status |= rc->register_notification(bd, event, 0);
    }
    if (status != 0) say("avrcp %s: a request was refused\n", at_text(bd).c_str());
  }
}

int music_receiver(const JoinOptions &options, const MusicOutput &output) {
  block_stop_signals();
  g_music_output = output;
  JoinOptions no_io = options;
  no_io.io_caps = kIoCapNoInputNoOutput;
  g_confirm_pairings = true;
  JoinedStack stack(no_io);
  if (!stack.start()) return 1;
  const auto *sink = static_cast<const bt_a2dp_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("a2dp_sink"));
  const bt_avrcp_ctrl_interface_t *rc = rc_ctrl();
  int status = 0;
  if (sink == nullptr || sink->init(&kAvCallbacks, 2) != BT_STATUS_SUCCESS) {
    fprintf(stderr, "qxbt demo: the music receiver did not start\n");
    status = 1;
  } else if (rc == nullptr || rc->init_ctrl(&kRcCallbacks, 2) != BT_STATUS_SUCCESS) {
    fprintf(stderr, "qxbt demo: the music receiver's remote control did not start\n");
    sink->cleanup();
    status = 1;
  } else {
    say("music receiver ready, writing to %s; SIGINT or SIGTERM stops\n",
        output.device.empty() ? ("the file " + output.file).c_str() : ("the ALSA device " + output.device).c_str());
    while (!stop_signal_within(std::chrono::milliseconds(100))) {
      confirm_pairings();
      serve_rc_asks(rc);
    }
    rc->cleanup_ctrl();
    sink->cleanup();
  }
  {
    std::lock_guard<std::mutex> lock(g_music_mu);
    close_music_pcm();
  }
  const bool log_kept = stack.stop();
  if (status == 0) say("stopped (%s): wrote %llu bytes of PCM\n", strsignal(g_stop_signal),
                       static_cast<unsigned long long>(g_music_bytes));
  return status == 0 && !log_kept ? 1 : status;
}

}  // namespace qxdemo
