#include "spp_join.h"

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "bt_adapter.h"
#include "bt_status.h"
#include "bta_dm_sec_standin.h"
#include "btif_common.h"
#include "btif_storage.h"
#include "btm_api.h"
#include "btm_sec_api.h"
#include "hal_recorder.h"
#include "hci_log_keeper.h"
#include "l2c_api.h"
#include "port_api.h"
#include "sdp_api.h"
#include "stack_host.h"
#include "temp_dir.h"

namespace qxdemo {
namespace {

using namespace std::chrono_literals;
using qxtest::run_on_stack;

constexpr uint16_t kSerialPortClass = 0x1101;
constexpr uint16_t kPublicBrowseGroup = 0x1002;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kAttrServiceName = 0x0100;  // primary language base 0x0100, offset 0
constexpr uint16_t kRfcommPsm = 3;
constexpr uint8_t kRfcMuxServiceId = 42;
constexpr uint8_t kSerialPortServiceId = 1;
constexpr uint8_t kServerScn = 1;
constexpr char kServiceName[] = "qxbt demo serial port";
// A device without input or output: IO capability NoInputNoOutput, and no
// man-in-the-middle protection asked for (just works).
constexpr uint8_t kIoCapNoInputNoOutput = 3;
constexpr uint8_t kAuthReqMitmBit = 0x01;
// What the server holds of received data not yet echoed; beyond it, it stops
// reading and the peer's credits run out.
constexpr size_t kEchoHold = 8 * 1024;
constexpr auto kStepLimit = 30s;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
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

// The device manager's stand-in, with the answers of a device without input
// or output: it proposes NoInputNoOutput, accepts the just-works
// confirmation, and reports each new pairing and each failed one.
tBTM_SEC_APP_CBACKS g_upcalls;

uint8_t sp_upcall(uint8_t event, void *p_data) {
  if (event == BTM_SP_IO_REQ_EVT && p_data != nullptr) {
    auto *req = static_cast<tBTM_SP_IO_REQ *>(p_data);
    req->io_cap = kIoCapNoInputNoOutput;
    req->auth_req = static_cast<uint8_t>(req->auth_req & ~kAuthReqMitmBit);
  }
  return test_sec_upcalls.p_sp_callback(event, p_data);
}

// A bond for the stack's store, handed to the BTIF task (the store's own).
struct NewBond {
  BD_ADDR bd_addr;
  BT_LINK_KEY key;
  uint8_t key_type;
};

void store_bond(uint16_t, char *p_data) {
  auto *bond = reinterpret_cast<NewBond *>(p_data);
  if (btif_storage_add_bonded_device(bond->bd_addr, bond->key, bond->key_type, 0) != BT_STATUS_SUCCESS)
    say("the bond with %s was not stored\n", qxtest::addr_text(bond->bd_addr).c_str());
  memset(bond->key, 0, sizeof(bond->key));
}

// A pairing's new key (its type only: the key itself is never shown), kept
// in the stack's store as the device manager keeps a bond: the stack loads
// it at its next enable and answers the controller's key requests with it.
constexpr uint8_t kUnauthenticatedKey = 4;
uint8_t link_key_upcall(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name, const uint8_t *key,
                        uint8_t key_type) {
  if (key_type == kUnauthenticatedKey)
    say("paired with %s (just works)\n", qxtest::addr_text(bd_addr).c_str());
  else
    say("paired with %s (key type %u)\n", qxtest::addr_text(bd_addr).c_str(), key_type);
  NewBond bond{};
  memcpy(bond.bd_addr, bd_addr, BD_ADDR_LEN);
  memcpy(bond.key, key, LINK_KEY_LEN);
  bond.key_type = key_type;
  if (btif_transfer_context(store_bond, 0, reinterpret_cast<char *>(&bond), sizeof(bond), nullptr) != 0)
    say("the bond with %s was not stored\n", qxtest::addr_text(bd_addr).c_str());
  memset(bond.key, 0, sizeof(bond.key));
  return test_sec_upcalls.p_link_key_callback(bd_addr, dev_class, bd_name, key, key_type);
}

uint8_t auth_complete_upcall(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                             uint8_t hci_status) {
  if (hci_status != 0)
    say("pairing with %s failed (status 0x%02x)\n", qxtest::addr_text(bd_addr).c_str(), hci_status);
  return test_sec_upcalls.p_auth_complete_callback(bd_addr, dev_class, bd_name, hci_status);
}

// On the stack task: the upcalls, and the levels of the RFCOMM multiplexer
// (none) and of the Serial Port channel (encryption, which in security mode
// 4 brings authentication, so a new peer pairs first).
bool register_security(bool is_originator, uint8_t scn) {
  static const tBTA_DM_SEC_STANDIN_REPLIES replies = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  bta_dm_sec_standin_set_replies(&replies);
  g_upcalls = test_sec_upcalls;
  g_upcalls.p_sp_callback = sp_upcall;
  g_upcalls.p_link_key_callback = link_key_upcall;
  g_upcalls.p_auth_complete_callback = auth_complete_upcall;
  return BTM_SecRegister(&g_upcalls) &&
         BTM_SetSecurityLevel(is_originator, "RFC_MUX", kRfcMuxServiceId, BTM_SEC_NONE, kRfcommPsm,
                              BTM_SEC_PROTO_L2CAP, 0) &&
         BTM_SetSecurityLevel(is_originator, "Serial Port", kSerialPortServiceId,
                              is_originator ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT, kRfcommPsm,
                              BTM_SEC_PROTO_RFCOMM, scn);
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
    if (!host_.start(options_.socket_path, root_, &error)) {
      fprintf(stderr, "qxbt demo: the stack did not come up on %s: %s\n", options_.socket_path.c_str(), error.c_str());
      return false;
    }
    started_ = true;
    run_on_stack([&] { BTM_GetLocalDeviceAddr(address_); });
    say("qxbt demo: joined %s as %s\n", options_.socket_path.c_str(), qxtest::addr_text(address_).c_str());
    if (!options_.root.empty()) {
      say("root directory %s (kept)\n", root_.c_str());
      for (const std::string &bond : stored_bonds()) say("stored bond: %s\n", bond.c_str());
    }
    return true;
  }

  // False when the HCI log could not be kept.
  bool stop() {
    if (!started_) return true;
    started_ = false;
    host_.stop();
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

// PORT_WriteData and PORT_ReadData report events from inside the call: an
// event that comes while the port's data is being moved makes the mover run
// once more after it, instead of running inside it.
class Pump {
 public:
  template <typename Move>
  void run(Move move) {
    if (busy_) {
      again_ = true;
      return;
    }
    busy_ = true;
    do {
      again_ = false;
      move();
    } while (again_);
    busy_ = false;
  }

 private:
  bool busy_ = false, again_ = false;
};
Pump g_client_pump;

// ---- The server ----

// One server port and the phone it serves now: what that phone sent and got
// back on it, and what it sent that is not yet echoed.
struct Session {
  bool connected = false;
  BD_ADDR peer = {};
  std::vector<uint8_t> pending;
  uint64_t received = 0, echoed = 0;
  Pump pump;
};

// Each server port serves one phone at a time and listens again after it;
// while every port serves a phone, one more listens, so that phones are
// served at once, each on a port of its own.
struct Server {
  uint32_t sdp_handle = 0;
  std::map<uint16_t, Session> ports;  // by port handle
  uint64_t received = 0, echoed = 0;  // of every phone so far
  uint32_t connections = 0;
};
Server g_server;

void echo_pending(uint16_t handle, Session &s) {
  while (!s.pending.empty()) {
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(s.pending.size(), 0xFFFF));
    uint16_t written = 0;
    if (PORT_WriteData(handle, reinterpret_cast<const char *>(s.pending.data()), n, &written) != PORT_SUCCESS ||
        written == 0 || written > s.pending.size())  // a close inside the write cleared it
      return;
    s.pending.erase(s.pending.begin(), s.pending.begin() + written);
    s.echoed += written;
    g_server.echoed += written;
  }
}

void serve_data(uint16_t handle, Session &s) {
  uint8_t buf[1024];
  for (;;) {
    echo_pending(handle, s);
    if (s.pending.size() >= kEchoHold) return;
    const uint16_t room = static_cast<uint16_t>(std::min(sizeof(buf), kEchoHold - s.pending.size()));
    uint16_t n = 0;
    if (PORT_ReadData(handle, reinterpret_cast<char *>(buf), room, &n) != PORT_SUCCESS || n == 0) return;
    s.received += n;
    g_server.received += n;
    s.pending.insert(s.pending.end(), buf, buf + n);
  }
}

void server_event(uint32_t events, uint16_t handle) {
  auto it = g_server.ports.find(handle);
  if (it == g_server.ports.end() || !(events & (PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FCS))) return;
  Session &s = it->second;
  s.pump.run([&] { serve_data(handle, s); });
}

void server_mgmt(uint32_t code, uint16_t handle);

// A new listening port on the Serial Port channel.
bool listen_on_new_port() {
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t handle = 0;
  if (RFCOMM_CreateConnection(kSerialPortClass, kServerScn, true, 0, any, &handle, server_mgmt) != PORT_SUCCESS)
    return false;
  g_server.ports[handle];
  PORT_SetEventCallback(handle, server_event);
  PORT_SetEventMask(handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FCS);
  return true;
}

void server_mgmt(uint32_t code, uint16_t handle) {
  auto it = g_server.ports.find(handle);
  if (it == g_server.ports.end()) return;
  Session &s = it->second;
  if (code == PORT_SUCCESS) {
    s = Session{};
    s.connected = true;
    ++g_server.connections;
    uint16_t lcid = 0;
    PORT_CheckConnection(handle, s.peer, &lcid);
    say("connected: %s\n", qxtest::addr_text(s.peer).c_str());
    const bool listening = std::any_of(g_server.ports.begin(), g_server.ports.end(),
                                       [](const auto &port) { return !port.second.connected; });
    if (!listening && !listen_on_new_port()) say("no port left for one more phone at once\n");
    return;
  }
  if (!s.connected) return;
  s.connected = false;
  s.pending.clear();
  say("closed: %s (code %u); received %llu bytes from it, echoed %llu\n", qxtest::addr_text(s.peer).c_str(), code,
      static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.echoed));
}

// On the stack task: the Serial Port record and the listening port.
bool start_serving() {
  if (!register_security(false, kServerScn)) return false;
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return false;
  g_server.sdp_handle = h;
  tSDP_PROTO_ENTRY protocols[2] = {};
  protocols[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  protocols[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  protocols[1].num_params = 1;
  protocols[1].params[0] = kServerScn;
  const bool record = SDP_AddProtocolList(h, 2, protocols) && SDP_AddServiceClassIdList(h, 1, &kSerialPortClass) &&
                      SDP_AddAttribute(h, kAttrServiceName, TEXT_STR_DESC_TYPE, sizeof(kServiceName),
                                       reinterpret_cast<const uint8_t *>(kServiceName)) &&
                      SDP_AddUuidSequence(h, kAttrBrowseGroupList, 1, &kPublicBrowseGroup);
  return record && listen_on_new_port();
}

void stop_serving() {
  for (const auto &port : g_server.ports) RFCOMM_RemoveServer(port.first);
  if (g_server.sdp_handle != 0) SDP_DeleteRecord(g_server.sdp_handle);
  g_server.ports.clear();
  g_server.sdp_handle = 0;
}

// ---- The client ----

struct Client {
  uint16_t handle = 0;
  std::optional<uint32_t> closed_code;
  bool connected = false;
  uint32_t to_send = 0, sent = 0, echoed = 0, mismatches = 0;
};
Client g_client;

void client_write() {
  uint8_t chunk[2048];
  while (g_client.connected && g_client.sent < g_client.to_send) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(sizeof(chunk), g_client.to_send - g_client.sent));
    for (uint16_t i = 0; i < n; ++i) chunk[i] = stream_byte(g_client.sent + i);
    uint16_t written = 0;
    if (PORT_WriteData(g_client.handle, reinterpret_cast<const char *>(chunk), n, &written) != PORT_SUCCESS ||
        written == 0)
      return;
    g_client.sent += written;
  }
}

void client_read() {
  uint8_t buf[1024];
  uint16_t n = 0;
  while (PORT_ReadData(g_client.handle, reinterpret_cast<char *>(buf), sizeof(buf), &n) == PORT_SUCCESS && n > 0) {
    for (uint16_t i = 0; i < n; ++i)
      if (buf[i] != stream_byte(g_client.echoed + i)) ++g_client.mismatches;
    g_client.echoed += n;
  }
}

void client_pump() {
  client_read();
  client_write();
}

void client_event(uint32_t events, uint16_t) {
  if (events & (PORT_EV_TXEMPTY | PORT_EV_FCS | PORT_EV_RXCHAR)) g_client_pump.run(client_pump);
}

void client_mgmt(uint32_t code, uint16_t) {
  if (code == PORT_SUCCESS) {
    g_client.connected = true;
    return;
  }
  g_client.connected = false;
  g_client.closed_code = code;
}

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

// The client closes its channel and waits until the link is gone on its
// side: an emulated peer is told of no link loss when this process goes.
void close_client(const BD_ADDR peer) {
  run_on_stack([&] {
    if (g_client.handle != 0) RFCOMM_RemoveConnection(g_client.handle);
    g_client.handle = 0;
    L2CA_SetIdleTimeoutByBdAddr(peer, 0, BT_TRANSPORT_BR_EDR);
  });
  if (!wait_on_stack([&] { return !BTM_IsAclConnectionUp(peer, BT_TRANSPORT_BR_EDR); }, kStepLimit, true))
    fprintf(stderr, "qxbt demo: the link to %s did not go\n", qxtest::addr_text(peer).c_str());
}

// A transfer a stop signal ended: its counts; the exit status.
int client_stopped(const Client &seen) {
  say("stopped (%s): sent %u bytes, echoed %u bytes%s\n", strsignal(g_stop_signal), seen.sent, seen.echoed,
      seen.mismatches == 0 ? "" : ", some not as sent");
  return 128 + g_stop_signal;
}

int client_session(const BD_ADDR peer, uint32_t bytes) {
  if (stop_signal_within(0ms)) return client_stopped(Client{});
  std::string error, name;
  const std::optional<uint8_t> scn = find_serial_port(peer, &error, &name);
  if (!scn && g_stop_signal != 0) {
    close_client(peer);
    return client_stopped(Client{});
  }
  if (!scn) {
    fprintf(stderr, "qxbt demo: %s: %s\n", qxtest::addr_text(peer).c_str(), error.c_str());
    return 1;
  }
  say("Serial Port of %s: RFCOMM channel %u (\"%s\")\n", qxtest::addr_text(peer).c_str(), *scn, name.c_str());
  int result = PORT_UNKNOWN_ERROR;
  run_on_stack([&] {
    g_client = Client{};
    g_client.to_send = bytes;
    if (!register_security(true, *scn)) return;
    result = RFCOMM_CreateConnection(kSerialPortClass, *scn, false, 0, peer, &g_client.handle, client_mgmt);
    if (result != PORT_SUCCESS) return;
    PORT_SetEventCallback(g_client.handle, client_event);
    PORT_SetEventMask(g_client.handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FCS);
  });
  if (result != PORT_SUCCESS) {
    fprintf(stderr, "qxbt demo: the RFCOMM connection did not start (result %d)\n", result);
    return 1;
  }
  Client seen;
  const auto opened = [&] {
    seen = g_client;
    return seen.connected || seen.closed_code.has_value();
  };
  const bool answered = wait_on_stack(opened);
  if (g_stop_signal != 0) {
    close_client(peer);
    return client_stopped(seen);
  }
  if (!answered || !seen.connected) {
    fprintf(stderr, "qxbt demo: the RFCOMM channel did not open (%s)\n",
            seen.closed_code ? ("code " + std::to_string(*seen.closed_code)).c_str() : "no answer");
    close_client(peer);
    return 1;
  }
  say("connected to channel %u\n", *scn);
  const auto t0 = std::chrono::steady_clock::now();
  run_on_stack([] { g_client_pump.run(client_pump); });
  // Fails when the echo stalls (nothing more within the step limit) or the
  // channel closes; a stop signal ends it early.
  bool stalled = false;
  for (uint32_t last = 0;;) {
    const bool moved = wait_on_stack([&] {
      seen = g_client;
      return seen.echoed >= bytes || seen.echoed != last || !seen.connected;
    });
    if (g_stop_signal != 0) break;
    if (!moved) stalled = true;
    if (!moved || seen.echoed >= bytes || !seen.connected) break;
    last = seen.echoed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (g_stop_signal != 0) {
    run_on_stack([&] { seen = g_client; });
    close_client(peer);
    return client_stopped(seen);
  }
  close_client(peer);
  say("sent:       %u bytes\n", seen.sent);
  say("echoed:     %u bytes%s\n", seen.echoed, seen.mismatches == 0 ? ", as sent" : "");
  if (seen.echoed < bytes) {
    fprintf(stderr, "qxbt demo: %s\n", stalled ? "the echo stalled" : "the channel closed before the echo was back");
    return 1;
  }
  if (seen.mismatches != 0) {
    fprintf(stderr, "qxbt demo: %u echoed bytes differ from those sent\n", seen.mismatches);
    return 1;
  }
  say("throughput: %u bytes sent and echoed in %.2f s, %.1f kB/s\n", bytes, seconds, bytes / 1024.0 / seconds);
  return 0;
}

}  // namespace

int serve_spp(const JoinOptions &options) {
  block_stop_signals();

  JoinedStack stack(options);
  if (!stack.start()) return 1;
  bool serving = false;
  run_on_stack([&] { serving = start_serving(); });
  if (!serving) {
    fprintf(stderr, "qxbt demo: the Serial Port service did not start\n");
    run_on_stack(stop_serving);
    return 1;
  }
  say("serving Serial Port on RFCOMM channel %u (\"%s\"); SIGINT or SIGTERM stops\n", kServerScn, kServiceName);
  int signal_number = 0;
  const sigset_t signals = stop_signals();
  sigwait(&signals, &signal_number);
  uint32_t connections = 0;
  uint64_t received = 0, echoed = 0;
  run_on_stack([&] {
    connections = g_server.connections;
    received = g_server.received;
    echoed = g_server.echoed;
    stop_serving();
  });
  const bool log_kept = stack.stop();
  say("stopped (%s): %u connections, received %llu bytes, echoed %llu bytes\n", strsignal(signal_number),
      connections, static_cast<unsigned long long>(received), static_cast<unsigned long long>(echoed));
  return log_kept ? 0 : 1;
}

int spp_client(const JoinOptions &options, const BD_ADDR peer, uint32_t bytes) {
  block_stop_signals();
  JoinedStack stack(options);
  if (!stack.start()) return 1;
  const int status = client_session(peer, bytes);
  const bool log_kept = stack.stop();
  return status == 0 && !log_kept ? 1 : status;
}

}  // namespace qxdemo
