// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300 WRAP=bta_co_rfc_data_incoming,bta_co_rfc_data_outgoing_size,bta_co_rfc_data_outgoing
// ctest: WRAP=btif_sock_init,btif_sock_cleanup
// The socket service layer between whole stacks on btvirt, three of them
// each in a process of its own, each started through the top HAL table
// (whose bonding answers the pairings the test confirms), the module
// enabled in each and its events kept as note lines:
// - B serves channel 5 with seven connections, with security 0x36 and 0:
//   A's connect pairs and encrypts first; each device that connects gets
//   the next connection, leaving the next listening one with the user data
//   B's callback gave; a close by the device is reported to B alone and
//   leaves B's port block until B frees it; stopping the server frees the
//   rest;
// - a plain RFCOMM port user on A writes to B's server: every byte reaches
//   B's incoming call-out, in order, under the connection's user data;
// - discovery of B's records (a 16-bit, a 32-bit and a custom UUID, and two
//   records of one UUID) with the request on the air carrying the UUID as
//   given; one discovery at a time; the cancel;
// - a remote name and the discoverability the controller is given;
// - B's socket records read over SDP byte for byte, one per branch, and
//   removed.
// Every case ends with every pool back at its baseline; the logs pass
// tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bt_adapter.h"
#include "bta_jv_int.h"
#include "btif_sock_sdp.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "port_api.h"
#include "port_int.h"
#include "rfc_bulk.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "top_table_calls.h"
#include "../../btif/sock_sdp_records.h"
#include "jv_co_standin.h"

namespace {

// What reached the incoming call-out, per connection user data (stack
// task).
struct Received {
  uint32_t bytes = 0, buffers = 0, mismatches = 0, largest = 0;
};
std::map<uint32_t, Received> g_received;

}  // namespace

void record_incoming(uint32_t user_data, const BT_HDR *p_buf) {
  Received &r = g_received[user_data];
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  for (uint16_t i = 0; i < p_buf->len; ++i)
    if (p[i] != qxbulk::bulk_byte(r.bytes + i)) ++r.mismatches;
  r.bytes += p_buf->len;
  ++r.buffers;
  r.largest = std::max<uint32_t>(r.largest, p_buf->len);
}
[[maybe_unused]] const bool kIncomingRecorded = (jv_co_incoming_seen = record_incoming, true);

// The test drives the socket service layer itself, in the socket HAL's
// place: the HAL core's start and stop of the socket layer do nothing.
extern "C" int __wrap_btif_sock_init(void) { return 0; }
extern "C" void __wrap_btif_sock_cleanup(void) {}

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- In the stacks' processes ----------------------------------------------

uint32_t get32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::string hex_of(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%x", static_cast<unsigned>(v));
  return t;
}

void note_dm(tBTA_JV_EVT event, tBTA_JV *p, uint32_t user) {
  std::ostringstream l;
  l << "dm " << int(event);
  switch (event) {
    case BTA_JV_SET_DISCOVER_EVT:
      l << " status " << int(p->set_discover.status) << " mode " << p->set_discover.disc_mode;
      break;
    case BTA_JV_REMOTE_NAME_EVT:
      if (p->p_rem_name == nullptr) {
        l << " none";
      } else {
        l << " status " << p->p_rem_name->status << " peer " << addr_text(p->p_rem_name->bd_addr) << " name "
          << reinterpret_cast<const char *>(p->p_rem_name->remote_bd_name);
      }
      break;
    case BTA_JV_DISCOVERY_COMP_EVT:
      l << " status " << int(p->disc_comp.status) << " scn " << p->disc_comp.scn << " user " << user;
      break;
    default:
      l << " status " << int(p->status) << " user " << user;
      break;
  }
  note(l.str());
}

uint32_t g_listen_answer = 0;  // what the RFCOMM callback answers to event 33

uint32_t note_rfc(tBTA_JV_EVT event, tBTA_JV *p, uint32_t user) {
  std::ostringstream l;
  l << "rfc " << int(event);
  uint32_t answer = 0;
  switch (event) {
    case BTA_JV_RFCOMM_START_EVT:
    case BTA_JV_RFCOMM_CL_INIT_EVT:
      l << " status " << int(p->rfc_start.status) << " handle " << hex_of(p->rfc_start.handle) << " sec "
        << int(p->rfc_start.sec_id) << " co " << int(p->rfc_start.use_co);
      break;
    case BTA_JV_RFCOMM_OPEN_EVT:
      l << " status " << int(p->rfc_open.status) << " handle " << hex_of(p->rfc_open.handle) << " peer "
        << addr_text(p->rfc_open.rem_bda);
      break;
    case BTA_JV_RFCOMM_CLOSE_EVT:
      l << " status " << int(p->rfc_close.status) << " handle " << hex_of(p->rfc_close.handle) << " async "
        << int(p->rfc_close.async) << " code " << p->rfc_close.port_status;
      break;
    case BTA_JV_RFCOMM_SRV_OPEN_EVT:
      answer = g_listen_answer;
      l << " status " << int(p->rfc_srv_open.status) << " handle " << hex_of(p->rfc_srv_open.handle) << " listen "
        << hex_of(p->rfc_srv_open.new_listen_handle) << " peer " << addr_text(p->rfc_srv_open.rem_bda)
        << " answer " << answer;
      break;
    default:
      break;
  }
  l << " user " << user;
  note(l.str());
  return answer;
}

QXTEST_STACK_CALL(jv_enable) { return Bytes{BTA_JvEnable(note_dm)}; }

// args: sec(1) scn(1) max(1) user(4)
QXTEST_STACK_CALL(jv_server) {
  return Bytes{BTA_JvRfcommStartServer(args[0], 0, args[1], args[2], note_rfc, get32(args, 3))};
}
// args: sec(1) scn(1) addr(6) user(4)
QXTEST_STACK_CALL(jv_connect) {
  return Bytes{BTA_JvRfcommConnect(args[0], 0, args[1], &args[2], note_rfc, get32(args, 8))};
}
// args: handle(4) user(4)
QXTEST_STACK_CALL(jv_close) { return Bytes{BTA_JvRfcommClose(get32(args, 0), get32(args, 4))}; }
QXTEST_STACK_CALL(jv_stop) { return Bytes{BTA_JvRfcommStopServer(get32(args, 0), get32(args, 4))}; }
// args: value(4)
QXTEST_STACK_CALL(jv_answer) {
  g_listen_answer = get32(args, 0);
  return Bytes{1};
}
// args: handle(4) -> port(2): BTA_JvRfcommGetPortHdl
QXTEST_STACK_CALL(jv_port) {
  const uint16_t port = BTA_JvRfcommGetPortHdl(get32(args, 0));
  return Bytes{static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
}
// args: port(2) -> connected(1) peer(6)
QXTEST_STACK_CALL(port_peer) {
  BD_ADDR peer = {};
  const bool up = PORT_CheckConnection(static_cast<uint16_t>(args[0] | args[1] << 8), peer, nullptr) == PORT_SUCCESS;
  // Sized first: GCC for ARM misreads an insert after a one-byte vector as
  // writing past it.
  Bytes out(1 + BD_ADDR_LEN);
  out[0] = static_cast<uint8_t>(up);
  std::copy(peer, peer + BD_ADDR_LEN, out.begin() + 1);
  return out;
}
// args: port(2) -> handle(4) state(1) user(4): the port's block
QXTEST_STACK_CALL(jv_pcb) {
  const uint16_t port = static_cast<uint16_t>(args[0] | args[1] << 8);
  Bytes out;
  if (port == 0 || port > BTA_JV_MAX_RFC_CONN) return out;
  const tBTA_JV_PCB &p = bta_jv_cb.port_cb[port - 1];
  put32(out, p.handle);
  out.push_back(p.state);
  put32(out, p.user_data);
  return out;
}
// -> 1 while no RFCOMM block, port block, security id or RFCOMM port is
// taken
QXTEST_STACK_CALL(jv_all_free) {
  bool free = true;
  for (const tPORT_RECORD &p : rfc_cb.port.port) free = free && !p.in_use;
  for (const tBTA_JV_RFC_CB &b : bta_jv_cb.rfc_cb) free = free && b.handle == 0;
  for (const tBTA_JV_PCB &p : bta_jv_cb.port_cb) free = free && p.handle == 0;
  for (uint8_t id : bta_jv_cb.sec_id) free = free && id == 0;
  return Bytes{static_cast<uint8_t>(free)};
}
// args: addr(6) uuid(16) user(4)
QXTEST_STACK_CALL(jv_discover) {
  tSDP_UUID_VAL u{};
  u.len = 16;
  memcpy(u.uu.uuid128, &args[6], 16);
  return Bytes{BTA_JvStartDiscovery(&args[0], 1, &u, get32(args, 22))};
}
// Two requests posted back to back: args addr(6) uuid(16) user(4) then
// either a second discovery (uuid(16) user(4)) or a cancel (user(4)).
QXTEST_STACK_CALL(jv_discover_twice) {
  tSDP_UUID_VAL u{};
  u.len = 16;
  memcpy(u.uu.uuid128, &args[6], 16);
  tSDP_UUID_VAL v{};
  v.len = 16;
  memcpy(v.uu.uuid128, &args[26], 16);
  return Bytes{BTA_JvStartDiscovery(&args[0], 1, &u, get32(args, 22)),
               BTA_JvStartDiscovery(&args[0], 1, &v, get32(args, 42))};
}
QXTEST_STACK_CALL(jv_discover_cancel) {
  tSDP_UUID_VAL u{};
  u.len = 16;
  memcpy(u.uu.uuid128, &args[6], 16);
  return Bytes{BTA_JvStartDiscovery(&args[0], 1, &u, get32(args, 22)), BTA_JvCancelDiscovery(get32(args, 26))};
}
// args: user(4)
QXTEST_STACK_CALL(jv_cancel) { return Bytes{BTA_JvCancelDiscovery(get32(args, 0))}; }
// args: addr(6)
QXTEST_STACK_CALL(jv_name) { return Bytes{BTA_JvGetRemoteDeviceName(&args[0])}; }
// args: mode(1)
QXTEST_STACK_CALL(jv_discoverable) { return Bytes{BTA_JvSetDiscoverability(args[0])}; }
// args: user(4) -> bytes(4) buffers(4) mismatches(4) largest(4)
QXTEST_STACK_CALL(jv_received) {
  const Received r = g_received[get32(args, 0)];
  Bytes out;
  for (uint32_t v : {r.bytes, r.buffers, r.mismatches, r.largest}) put32(out, v);
  return out;
}

// args: channel(1) has_uuid(1) uuid(16) name... -> handle(4)
QXTEST_STACK_CALL(sdp_add) {
  const std::string name(args.begin() + 18, args.end());
  Bytes out;
  put32(out, static_cast<uint32_t>(add_rfc_sdp_rec(name.c_str(), args[1] ? &args[2] : nullptr, args[0])));
  return out;
}
// args: handle(4)
QXTEST_STACK_CALL(sdp_del) {
  del_rfc_sdp_rec(static_cast<int>(get32(args, 0)));
  return Bytes{1};
}
// -> the local class of device (3)
QXTEST_STACK_CALL(local_cod) {
  const uint8_t *c = BTM_ReadDeviceClass();
  return Bytes(c, c + DEV_CLASS_LEN);
}

// A search of the peer's records of one UUID, the attribute lists kept raw.
alignas(8) uint8_t g_sdp_db[8192];
uint8_t g_sdp_raw[2048];
void sdp_read_done(tSDP_STATUS status) { note("sdp done " + std::to_string(status)); }
// args: addr(6) uuid_len(1) uuid(2 big-endian or 16) -> started(1)
QXTEST_STACK_CALL(sdp_read) {
  tSDP_UUID_VAL u{};
  u.len = args[6];
  if (u.len == 2)
    u.uu.uuid16 = static_cast<uint16_t>(args[7] << 8 | args[8]);
  else
    memcpy(u.uu.uuid128, &args[7], 16);
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_sdp_db);
  bool ok = SDP_InitDiscoveryDb(p_db, sizeof g_sdp_db, 1, &u, 0, nullptr);
  p_db->raw_data = g_sdp_raw;
  p_db->raw_size = sizeof g_sdp_raw;
  p_db->raw_used = 0;
  ok = ok && SDP_ServiceSearchAttributeRequest(&args[0], p_db, sdp_read_done);
  return Bytes{static_cast<uint8_t>(ok)};
}
QXTEST_STACK_CALL(sdp_raw) {
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(g_sdp_db);
  return Bytes(g_sdp_raw, g_sdp_raw + p_db->raw_used);
}

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// ---- The test's side ----------------------------------------------------------

constexpr uint8_t kSecure = 0x36;  // authentication and encryption both ways
constexpr uint8_t kServerScn = 5;

const uint8_t kCustom[16] = {0x7A, 0x1E, 0x70, 0x46, 0x0B, 0x0D, 0x4E, 0x2A,
                             0x9C, 0x11, 0x7E, 0x55, 0x0A, 0x31, 0xB0, 0x9D};
const uint8_t kTwin[16] = {0x3C, 0x50, 0x11, 0x2D, 0x8E, 0x0B, 0x4B, 0x6F,
                           0xA0, 0x7F, 0x53, 0x2E, 0x19, 0xCD, 0x42, 0x01};

Bytes base128(uint32_t v) {
  Bytes b = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
             static_cast<uint8_t>(v)};
  for (uint8_t x : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}) b.push_back(x);
  return b;
}
Bytes le16(uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// `line` from `mark` on; empty without it.
std::string tail_from(const std::string &line, const std::string &mark) {
  const size_t at = line.find(mark);
  return at == std::string::npos ? "" : line.substr(at);
}
std::string hex_bytes(const Bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    snprintf(t, sizeof t, "%02x", x);
    s += t;
  }
  return s;
}

class JvOverBtvirt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    group_ = std::make_unique<StackGroup>(3);
    StackHost::Options o;
    o.through_top_table = true;
    // The power-mode policy's Sniff Mode is refused by btvirt.
    o.allowed_unknown.push_back(0x0803);
    std::string error;
    if (!group_->start(&error, o)) {
      start_error_ = error;
      return;
    }
    for (int i = 0; i < 3; ++i) {
      tops_.emplace_back(std::make_unique<TopTable>(group_->at(static_cast<size_t>(i))));
      const std::string name = std::string("JV stack ") + "ABC"[i];
      tops_.back()->set_adapter_property(BT_PROPERTY_BDNAME, std::vector<uint8_t>(name.begin(), name.end()));
      group_->at(static_cast<size_t>(i)).call("jv_enable");
    }
  }
  static void TearDownTestSuite() {
    if (group_ == nullptr) return;
    std::string report;
    EXPECT_TRUE(group_->finish(&report)) << report;
    for (size_t i = 0; i < group_->size(); ++i)
      EXPECT_EQ(tshark_problems(group_->at(i).btsnoop_path()), std::vector<std::string>{}) << "ABC"[i];
    tops_.clear();
    spare_.reset();
    group_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(stack(i).call("notes_count", text_of("dm 0 status 0 user 0")), Bytes{1}) << "enabled";
      ASSERT_EQ(stack(i).call("pools_mark"), Bytes{1});
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(stack(i).wait_for("jv_all_free", {}, Bytes{1}, 20s)) << "ABC"[i] << ": a block is left";
      EXPECT_TRUE(stack(i).wait_for("pools_back", {}, Bytes{1}, 30s)) << "ABC"[i] << ": a pool is not back";
    }
  }

  static RemoteStack &stack(int i) { return group_->at(static_cast<size_t>(i)); }
  static TopTable &top(int i) { return *tops_[static_cast<size_t>(i)]; }
  static Bytes text_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
  static std::string addr(int i) { return stack(i).address_text(); }

  // The lines stack i noted that start with `prefix`.
  static std::vector<std::string> notes(int i, const std::string &prefix) {
    const std::optional<Bytes> all = stack(i).call("notes_all");
    std::vector<std::string> out;
    if (!all) return out;
    std::istringstream in(std::string(all->begin(), all->end()));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }
  // Waits for the `nth` line (from 1) starting with `prefix`; meanwhile
  // confirms every pairing either of the two stacks is asked about.
  std::string wait_note(int i, const std::string &prefix, size_t nth = 1, std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      confirm_pairings();
      const std::vector<std::string> n = notes(i, prefix);
      if (n.size() >= nth) return n[nth - 1];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "ABC"[i] << " noted no " << nth << ". \"" << prefix << "\"";
    return "";
  }
  size_t count_notes(int i, const std::string &prefix) { return notes(i, prefix).size(); }

  // Every Simple Pairing request not yet answered, confirmed.
  void confirm_pairings() {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        const std::vector<HalEvent> asks = top(i).events_of("ssp_request_cb", stack(j).address());
        for (size_t k = confirmed_[i][j]; k < asks.size(); ++k) {
          ASSERT_EQ(asks[k].values.size(), 3u);
          EXPECT_EQ(top(i).ssp_reply(stack(j).address(), asks[k].values[1], true,
                                     static_cast<uint32_t>(asks[k].values[2])),
                    0);
          ++paired_[i][j];
        }
        confirmed_[i][j] = asks.size();
      }
    }
  }

  // btvirt hands ACL data on with the sender's handle: a spare controller
  // takes stack i's first link, so that its link to B, which already has
  // A's, is numbered as B numbers it.
  void take_first_handle(int i) {
    if (spare_taken_[i]) return;
    spare_ = std::make_unique<BtvirtPeer>();
    ASSERT_TRUE(spare_->open(group_->btvirt().socket_path()));
    ASSERT_EQ(spare_->page(stack(i).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    spare_taken_[i] = true;
  }

  uint16_t port_of(int i, uint32_t handle) {
    const std::optional<Bytes> r = stack(i).call("jv_port", le32(handle));
    return r && r->size() == 2 ? static_cast<uint16_t>((*r)[0] | (*r)[1] << 8) : 0;
  }
  // The port's block on stack i: handle, state, user data.
  struct Pcb {
    uint32_t handle = 0;
    int state = -1;
    uint32_t user = 0;
  };
  Pcb pcb_of(int i, uint16_t port) {
    const std::optional<Bytes> r = stack(i).call("jv_pcb", le16(port));
    Pcb p;
    if (r && r->size() == 9) p = {get32(*r, 0), (*r)[4], get32(*r, 5)};
    return p;
  }
  std::string port_peer(int i, uint16_t port) {
    const std::optional<Bytes> r = stack(i).call("port_peer", le16(port));
    return r && r->size() == 7 && (*r)[0] == 1 ? addr_text(r->data() + 1) : "";
  }

  void start_server(uint8_t sec, uint8_t max, uint32_t user, uint32_t answer, uint8_t scn = kServerScn) {
    ASSERT_EQ(stack(1).call("jv_answer", le32(answer)), Bytes{1});
    ASSERT_EQ(stack(1).call("jv_server", join({Bytes{sec, scn, max}, le32(user)})), Bytes{0});
  }
  void connect(int i, uint8_t sec, uint32_t user, uint8_t scn = kServerScn) {
    ASSERT_EQ(stack(i).call("jv_connect", join({Bytes{sec, scn}, addr_bytes(stack(1).address()), le32(user)})),
              Bytes{0});
  }
  void close(int i, uint32_t handle, uint32_t user) {
    ASSERT_EQ(stack(i).call("jv_close", join({le32(handle), le32(user)})), Bytes{0});
  }
  void stop(int i, uint32_t handle, uint32_t user) {
    ASSERT_EQ(stack(i).call("jv_stop", join({le32(handle), le32(user)})), Bytes{0});
  }
  // Stack i's discovery of B's records of `uuid`, with `user`.
  void discover(int i, const Bytes &uuid, uint32_t user) {
    ASSERT_EQ(stack(i).call("jv_discover", join({addr_bytes(stack(1).address()), uuid, le32(user)})), Bytes{0});
  }
  // B's record; its handle.
  uint32_t add_record(uint8_t channel, const uint8_t *uuid, const std::string &name) {
    Bytes args = {channel, static_cast<uint8_t>(uuid != nullptr)};
    args.insert(args.end(), 16, 0);
    if (uuid != nullptr) std::copy(uuid, uuid + 16, args.begin() + 2);
    args.insert(args.end(), name.begin(), name.end());
    const std::optional<Bytes> r = stack(1).call("sdp_add", args);
    return r && r->size() == 4 ? get32(*r, 0) : 0;
  }
  // A reads B's records of the UUID over SDP: the search's status and the
  // attribute lists as they came.
  std::pair<std::string, Bytes> read_records(const Bytes &uuid) {
    const size_t before = count_notes(0, "sdp done");
    Bytes args = addr_bytes(stack(1).address());
    args.push_back(static_cast<uint8_t>(uuid.size()));
    args.insert(args.end(), uuid.begin(), uuid.end());
    if (stack(0).call("sdp_read", args) != Bytes{1}) return {"not started", {}};
    const std::string done = wait_note(0, "sdp done", before + 1);
    return {done, stack(0).call("sdp_raw").value_or(Bytes{})};
  }
  // The rows of a field in stack i's HCI log for the frames of `filter`.
  std::vector<std::string> log_fields(int i, const std::string &filter, const std::string &field) {
    std::vector<std::string> out;
    for (const std::vector<std::string> &row : tshark_fields(stack(i).btsnoop_path(), filter, {field}))
      out.push_back(row.empty() ? "" : row[0]);
    return out;
  }

  static std::unique_ptr<StackGroup> group_;
  static std::vector<std::unique_ptr<TopTable>> tops_;
  static std::string start_error_;
  static size_t confirmed_[3][3];
  static int paired_[3][3];
  static std::unique_ptr<BtvirtPeer> spare_;
  static bool spare_taken_[3];
};

std::unique_ptr<StackGroup> JvOverBtvirt::group_;
std::vector<std::unique_ptr<TopTable>> JvOverBtvirt::tops_;
std::string JvOverBtvirt::start_error_;
size_t JvOverBtvirt::confirmed_[3][3] = {};
int JvOverBtvirt::paired_[3][3] = {};
std::unique_ptr<BtvirtPeer> JvOverBtvirt::spare_;
bool JvOverBtvirt::spare_taken_[3] = {};

constexpr int A = 0, B = 1, C = 2;

// B serves channel 5 with seven connections: A's connect pairs and
// encrypts first (security 0x36), then C connects too; each gets the next
// connection, and the next listening one has what B's callback answered.
// A close by a device reaches B alone and leaves B's port block until B
// frees it; the server's stop frees the rest. Then again without security.
TEST_F(JvOverBtvirt, AServerOfSevenConnectionsServesTwoDevices) {
  const struct {
    uint8_t sec;
    bool with_c;
  } rounds[] = {{kSecure, true}, {0, false}};
  uint32_t round = 0;
  for (const auto &r : rounds) {
    SCOPED_TRACE("security " + std::to_string(r.sec));
    ++round;
    const uint32_t server_user = 7000 + round, a_user = 8000 + round, c_user = 9000 + round;
    const uint32_t answer1 = 500 + round, answer2 = 600 + round;
    const size_t b27 = count_notes(B, "rfc 27"), b33 = count_notes(B, "rfc 33"), b26 = count_notes(B, "rfc 26");
    const size_t a28 = count_notes(A, "rfc 28"), a25 = count_notes(A, "rfc 25"), c25 = count_notes(C, "rfc 25");
    const size_t a26 = count_notes(A, "rfc 26"), c26 = count_notes(C, "rfc 26");
    start_server(r.sec, 7, server_user, answer1);
    EXPECT_EQ(wait_note(B, "rfc 27", b27 + 1), "rfc 27 status 0 handle 0x81 sec 55 co 1 user " +
                                                   std::to_string(server_user));

    connect(A, r.sec, a_user);
    EXPECT_EQ(wait_note(A, "rfc 28", a28 + 1), "rfc 28 status 0 handle 0x81 sec 55 co 1 user " +
                                                   std::to_string(a_user));
    EXPECT_EQ(wait_note(A, "rfc 25", a25 + 1), "rfc 25 status 0 handle 0x81 peer " + addr(B) + " user " +
                                                   std::to_string(a_user));
    EXPECT_EQ(wait_note(B, "rfc 33", b33 + 1), "rfc 33 status 0 handle 0x81 listen 0x181 peer " + addr(A) +
                                                   " answer " + std::to_string(answer1) + " user " +
                                                   std::to_string(server_user));
    if (r.sec == kSecure) {
      EXPECT_GT(paired_[A][B] + paired_[B][A], 0) << "the link paired first";
      EXPECT_EQ(top(A).connection_state(stack(B).address()), 3) << "connected and encrypted";
    }
    const uint16_t port0 = port_of(B, 0x81), port1 = port_of(B, 0x181);
    EXPECT_EQ(port_peer(B, port0), addr(A)) << "connection 0's port";
    EXPECT_EQ(pcb_of(B, port1).state, BTA_JV_ST_SR_LISTEN);
    EXPECT_EQ(pcb_of(B, port1).user, answer1) << "the listening connection's user data";

    uint32_t listen_user = answer1, listen_handle = 0x181;
    size_t b_closed = b26;
    if (r.with_c) {
      ASSERT_EQ(stack(B).call("jv_answer", le32(answer2)), Bytes{1});
      ASSERT_NO_FATAL_FAILURE(take_first_handle(C));
      connect(C, r.sec, c_user);
      EXPECT_EQ(wait_note(C, "rfc 25", c25 + 1), "rfc 25 status 0 handle 0x81 peer " + addr(B) + " user " +
                                                     std::to_string(c_user));
      EXPECT_EQ(wait_note(B, "rfc 33", b33 + 2), "rfc 33 status 0 handle 0x181 listen 0x281 peer " + addr(C) +
                                                     " answer " + std::to_string(answer2) + " user " +
                                                     std::to_string(answer1));
      const uint16_t port2 = port_of(B, 0x281);
      EXPECT_EQ(port_peer(B, port1), addr(C)) << "connection 1's port";
      EXPECT_EQ(port_peer(B, port2), "") << "connection 2 listens";
      EXPECT_NE(port2, port0);
      EXPECT_NE(port2, port1);
      EXPECT_EQ(pcb_of(B, port2).user, answer2);
      // C closes: B is told under connection 1's user data; C is not.
      close(C, 0x81, c_user);
      EXPECT_EQ(wait_note(B, "rfc 26", ++b_closed),
                "rfc 26 status 1 handle 0x81 async 1 code " + std::to_string(PORT_CLOSED) + " user " +
                    std::to_string(answer1));
      close(B, 0x81, answer1);
      listen_user = answer2;
      listen_handle = 0x281;
    }

    // A closes: B is told under connection 0's user data, A is not, and
    // B's port block stays until B frees it.
    close(A, 0x81, a_user);
    EXPECT_EQ(wait_note(B, "rfc 26", ++b_closed),
              "rfc 26 status 1 handle 0x81 async 1 code " + std::to_string(PORT_CLOSED) + " user " +
                  std::to_string(server_user))
        << "the port's own code";
    const Pcb kept = pcb_of(B, port0);
    EXPECT_EQ(kept.handle, 0x81u) << "a remote close leaves the port block";
    EXPECT_EQ(kept.state, BTA_JV_ST_SR_OPEN);
    EXPECT_EQ(kept.user, server_user);
    close(B, 0x81, server_user);
    EXPECT_EQ(stack(B).call("jv_all_free"), Bytes{0}) << "the listening connection holds the block";
    stop(B, listen_handle, listen_user);
    EXPECT_TRUE(stack(B).wait_for("jv_all_free", {}, Bytes{1}, 10s))
        << "the listening port, the security id and the block freed";
    EXPECT_EQ(count_notes(A, "rfc 26"), a26) << "A asked for its close";
    EXPECT_EQ(count_notes(C, "rfc 26"), c26) << "C asked for its close";
  }
}

// A plain RFCOMM port user on A, as the bulk calls use a port, writes to
// B's server: B's incoming call-out gets every byte, buffer by buffer and
// in order, under the connection's user data.
TEST_F(JvOverBtvirt, APlainPortsBytesReachTheIncomingCallOut) {
  constexpr uint32_t kUser = 7100, kAnswer = 700, kBytes = 40000;
  const size_t b_opens = count_notes(B, "rfc 33"), b_closes = count_notes(B, "rfc 26");
  start_server(0, 7, kUser, kAnswer);
  ASSERT_EQ(stack(A).call("bulk_port", join({Bytes{0, kServerScn}, addr_bytes(stack(B).address())})), Bytes{1});
  EXPECT_EQ(wait_note(B, "rfc 33", b_opens + 1), "rfc 33 status 0 handle 0x81 listen 0x181 peer " + addr(A) +
                                                      " answer " + std::to_string(kAnswer) + " user " +
                                                      std::to_string(kUser));
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !qxbulk::state_of(stack(A)).connected && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(qxbulk::state_of(stack(A)).connected);
  ASSERT_EQ(stack(A).call("bulk_send", Bytes{0, 0, static_cast<uint8_t>(kBytes >> 8), static_cast<uint8_t>(kBytes)}),
            Bytes{1});
  Bytes got;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    got = stack(B).call("jv_received", le32(kUser)).value_or(Bytes(16, 0));
    if (get32(got, 0) >= kBytes) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(get32(got, 0), kBytes) << "every byte";
  EXPECT_EQ(get32(got, 8), 0u) << "in order";
  EXPECT_GE(get32(got, 4), kBytes / 667) << "buffer by buffer";
  EXPECT_LE(get32(got, 12), 667u) << "no buffer beyond the frame size";
  EXPECT_EQ(stack(B).call("jv_received", le32(kAnswer)), Bytes(16, 0)) << "nothing under the listening one's";

  ASSERT_EQ(stack(A).call("bulk_close"), Bytes{1});
  const std::string closed = wait_note(B, "rfc 26", b_closes + 1);
  EXPECT_EQ(tail_from(closed, " user "), " user " + std::to_string(kUser));
  close(B, 0x81, kUser);
  stop(B, 0x181, kAnswer);
}

// Discovery of B's records: the request carries the UUID as given; the
// walk matches the records by the UUID's shortest form and passes over a
// channel A has a port on.
TEST_F(JvOverBtvirt, DiscoveryFindsTheChannelOfBsRecords) {
  const Bytes spp = base128(0x1101), wide = base128(0x12341101);
  const Bytes custom(kCustom, kCustom + 16), twin(kTwin, kTwin + 16);
  std::vector<uint32_t> records = {add_record(8, spp.data(), "Serial"), add_record(9, wide.data(), "Wide"),
                                   add_record(10, kCustom, "Custom"), add_record(11, kTwin, "Twin one"),
                                   add_record(13, kTwin, "Twin two")};
  for (uint32_t h : records) ASSERT_NE(h, 0u);

  const struct {
    const char *name;
    Bytes uuid;
    uint32_t user;
    int scn;
  } cases[] = {{"a 16-bit service on the Base UUID", spp, 1, 8},
               {"bytes 0 and 1 non-zero: 32 bits", wide, 2, 9},
               {"a custom UUID in full", custom, 3, 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    discover(A, c.uuid, c.user);
    EXPECT_EQ(wait_note(A, "dm 8 status 0 scn " + std::to_string(c.scn) + " user " + std::to_string(c.user)),
              "dm 8 status 0 scn " + std::to_string(c.scn) + " user " + std::to_string(c.user));
    // tshark names a 128-bit UUID off the Base UUID apart from a custom one.
    std::vector<std::string> asked;
    for (const char *field : {"btsdp.data_element.value.uuid_128", "btsdp.data_element.value.custom_uuid"}) {
      const std::vector<std::string> rows = log_fields(A, "btsdp.pdu == 0x06 && hci_h4.direction == 0x00", field);
      asked.insert(asked.end(), rows.begin(), rows.end());
    }
    const std::string want = hex_bytes(c.uuid);
    EXPECT_NE(std::find_if(asked.begin(), asked.end(),
                           [&](std::string v) {
                             v.erase(std::remove_if(v.begin(), v.end(), [](char x) { return x == ':' || x == '-'; }),
                                     v.end());
                             return v == want;
                           }),
              asked.end())
        << "the request carries the UUID as given: " << ::testing::PrintToString(asked);
  }

  // A's port to the first twin's channel: the second twin's is reported.
  const size_t a25 = count_notes(A, "rfc 25");
  start_server(0, 7, 7300, 730, 11);
  connect(A, 0, 8300, 11);
  EXPECT_EQ(wait_note(A, "rfc 25", a25 + 1), "rfc 25 status 0 handle 0x81 peer " + addr(B) + " user 8300");
  discover(A, twin, 4);
  EXPECT_EQ(wait_note(A, "dm 8 status 0 scn 13 user 4"), "dm 8 status 0 scn 13 user 4");
  const size_t b26 = count_notes(B, "rfc 26");
  close(A, 0x81, 8300);
  wait_note(B, "rfc 26", b26 + 1);
  close(B, 0x81, 7300);
  stop(B, 0x181, 730);

  // A second discovery while one runs is answered at once with 2.
  ASSERT_EQ(stack(A).call("jv_discover_twice", join({addr_bytes(stack(B).address()), spp, le32(5), custom, le32(6)})),
            (Bytes{0, 0}));
  EXPECT_EQ(wait_note(A, "dm 8 status 2 scn 0 user 6"), "dm 8 status 2 scn 0 user 6");
  EXPECT_EQ(wait_note(A, "dm 8 status 0 scn 8 user 5"), "dm 8 status 0 scn 8 user 5") << "the first goes on";

  // A cancel while one runs ends it with 15; one with none running is
  // answered at once.
  ASSERT_EQ(stack(A).call("jv_discover_cancel", join({addr_bytes(stack(B).address()), custom, le32(7), le32(8)})),
            (Bytes{0, 0}));
  EXPECT_EQ(wait_note(A, "dm 15 status 0 user 7"), "dm 15 status 0 user 7") << "under the discovery's user data";
  ASSERT_EQ(stack(A).call("jv_cancel", le32(9)), Bytes{0});
  EXPECT_EQ(wait_note(A, "dm 15 status 0 user 9"), "dm 15 status 0 user 9");
  discover(A, custom, 10);
  EXPECT_EQ(wait_note(A, "dm 8 status 0 scn 10 user 10"), "dm 8 status 0 scn 10 user 10") << "the next one runs";
  EXPECT_EQ(count_notes(A, "dm 8 status 0 scn 10 user 7") + count_notes(A, "dm 8 status 1 scn 0 user 7"), 0u)
      << "the cancelled one reports nothing else";

  for (uint32_t h : records) ASSERT_EQ(stack(B).call("sdp_del", le32(h)), Bytes{1});
}

// A remote name comes as event 4; the discoverability reaches the scan
// settings the controller is given.
TEST_F(JvOverBtvirt, RemoteNameAndDiscoverability) {
  const size_t names = count_notes(A, "dm 4"), b1 = count_notes(B, "dm 1");
  ASSERT_EQ(stack(A).call("jv_name", addr_bytes(stack(B).address())), Bytes{0});
  EXPECT_EQ(wait_note(A, "dm 4", names + 1), "dm 4 status 0 peer " + addr(B) + " name JV stack B");

  const size_t writes = log_fields(B, "bthci_cmd.opcode == 0x0c1a", "bthci_cmd.scan_enable").size();
  ASSERT_EQ(stack(B).call("jv_discoverable", Bytes{2}), Bytes{0});
  EXPECT_EQ(wait_note(B, "dm 1", b1 + 1), "dm 1 status 0 mode 2");
  ASSERT_EQ(stack(B).call("jv_discoverable", Bytes{0}), Bytes{0});
  EXPECT_EQ(wait_note(B, "dm 1", b1 + 2), "dm 1 status 0 mode 0");
  std::vector<std::string> scans;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    scans = log_fields(B, "bthci_cmd.opcode == 0x0c1a", "bthci_cmd.scan_enable");
    if (scans.size() >= writes + 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(scans.size(), writes + 2);
  EXPECT_EQ(std::vector<std::string>(scans.begin() + static_cast<std::ptrdiff_t>(writes), scans.end()),
            (std::vector<std::string>{"0x03", "0x02"}))
      << "inquiry and page scan, then page scan alone";
}

// B's socket records read by A over SDP byte for byte, one per branch, and
// gone once deleted.
TEST_F(JvOverBtvirt, SocketRecordsReadOverSdpByteForByte) {
  using namespace socksdp;
  const struct {
    const char *name;
    uint8_t channel;
    const uint8_t *uuid;
    std::string service_name;
    Bytes search;  // 2 or 16 bytes
    std::vector<Bytes> attrs;
  } cases[] = {
      {"Serial Port on channel 5", 5, nullptr, "Serial", {0x11, 0x01}, spp_attrs(5, "Serial")},
      {"Object Push given channel 3, registered on 12", 3, UUID_OBEX_OBJECT_PUSH, "Object Push", {0x11, 0x05},
       opp_attrs(12, "Object Push")},
      {"Phonebook Access server on 19 without a name", 19, nullptr, "", {0x11, 0x2F}, pbap_attrs(19, "")},
      {"Message Access server from 0A1FMessages", 6, UUID_MAPS_MAS, "0A1FMessages", {0x11, 0x32},
       mas_attrs(6, 0x0A, 0x1F, "Messages")},
      {"a custom 128-bit UUID", 7, kCustom, "Custom", Bytes(kCustom, kCustom + 16), custom_attrs(kCustom, 7, "Custom")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t handle = add_record(c.channel, c.uuid, c.service_name);
    ASSERT_NE(handle, 0u);
    const auto [done, raw] = read_records(c.search);
    EXPECT_EQ(done, "sdp done 0");
    EXPECT_EQ(raw, record(handle, c.attrs, true)) << "each list with a 16-bit length, as the server writes it";
    ASSERT_EQ(stack(B).call("sdp_del", le32(handle)), Bytes{1});
    const auto [done_after, raw_after] = read_records(c.search);
    EXPECT_EQ(raw_after, Bytes{}) << "deleted";
  }
  // The Object Push record's class-of-device bit and extended inquiry
  // response UUID, as the controller was given them; the Serial Port
  // record adds neither.
  const Bytes cod = stack(B).call("local_cod").value_or(Bytes{});
  ASSERT_EQ(cod.size(), 3u);
  EXPECT_NE(cod[0] & 0x10, 0) << "object transfer";
  EXPECT_FALSE(log_fields(B, "bthci_cmd.opcode == 0x0c24 && btcommon.cod.major_service_classes.object_transfer == 1",
                          "btcommon.cod.class_of_device")
                   .empty());
  std::vector<std::string> eir;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    eir = log_fields(B, "bthci_cmd.opcode == 0x0c52", "btcommon.eir_ad.entry.uuid_16");
    if (!eir.empty() && eir.back().find("0x1105") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(eir.empty());
  EXPECT_NE(eir.back().find("0x1105"), std::string::npos) << eir.back();
  for (const std::string &e : eir) EXPECT_EQ(e.find("0x1101"), std::string::npos) << e;
}

}  // namespace
}  // namespace qxtest
