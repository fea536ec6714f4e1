// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The serving demo (--serve-spp) against its phones. Two phones at once:
// two stacks, each in a process of its own on btvirt, the second phone's
// first link handle taken by a bare controller beforehand so that the
// handles of both its ends agree (btvirt hands ACL data on with the sender's
// handle); both open the Serial Port channel, send at the same time and get
// back exactly what they sent, and the server counts both streams. And on
// the scripted controller, where a link can be lost (btvirt reports no link
// loss): a phone pairs (just works), sends, and its link is lost
// mid-transfer; the server's port closes with its count printed, and it
// serves the next phone, whose whole stream comes back. Every log passes
// tshark.
#include <gtest/gtest.h>
#include <signal.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "l2c_int.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "demo_process.h"
#include "hal_dm_world.h"
#include "l2c_api.h"
#include "l2cap_frames.h"
#include "l2cap_peer.h"
#include "port_api.h"
#include "rfc_int.h"
#include "rfc_frames.h"
#include "scripted_controller.h"
#include "scripted_socket.h"
#include "stack_pair.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kScn = 20;  // the serving demo's channel
constexpr uint8_t kDlci = 2 * kScn;

// The byte at position `i` of a phone's stream (the demo client's own).
uint8_t stream_byte(uint32_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16)); }

uint32_t be32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(Bytes &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// ---- A phone stack's Serial Port client (in the phone's process) ----

struct PhoneSide {
  uint16_t handle = 0;
  bool connected = false, closed = false;
  uint32_t to_send = 0, sent = 0, echoed = 0, mismatches = 0;
  bool moving = false, again = false;
};
PhoneSide g_phone;

// PORT_ReadData and PORT_WriteData report events from inside the call:
// those make the mover run once more after it instead of inside it.
void phone_move() {
  if (g_phone.moving) {
    g_phone.again = true;
    return;
  }
  g_phone.moving = true;
  do {
    g_phone.again = false;
    uint8_t buf[1024];
    uint16_t n = 0;
    while (PORT_ReadData(g_phone.handle, reinterpret_cast<char *>(buf), sizeof buf, &n) == PORT_SUCCESS && n > 0) {
      for (uint16_t i = 0; i < n; ++i) g_phone.mismatches += buf[i] != stream_byte(g_phone.echoed + i);
      g_phone.echoed += n;
    }
    while (g_phone.connected && g_phone.sent < g_phone.to_send) {
      const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(sizeof buf, g_phone.to_send - g_phone.sent));
      for (uint16_t i = 0; i < len; ++i) buf[i] = stream_byte(g_phone.sent + i);
      uint16_t written = 0;
      if (PORT_WriteData(g_phone.handle, reinterpret_cast<char *>(buf), len, &written) != PORT_SUCCESS || written == 0)
        break;
      g_phone.sent += written;
    }
  } while (g_phone.again);
  g_phone.moving = false;
}

void phone_event(uint32_t events, uint16_t) {
  if (events & (PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FCS)) phone_move();
}

void phone_mgmt(uint32_t code, uint16_t) {
  g_phone.connected = code == PORT_SUCCESS;
  g_phone.closed = code != PORT_SUCCESS;
}

// args: server(6) -> the result of RFCOMM_CreateConnection(1). The phone
// asks for no security of its own; it pairs when the server asks.
QXTEST_STACK_CALL(phone_open) {
  static const tBTA_DM_SEC_STANDIN_REPLIES replies = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  bta_dm_sec_standin_set_replies(&replies);
  if (args.size() != BD_ADDR_LEN || !BTM_SecRegister(&test_sec_upcalls) ||
      !BTM_SetSecurityLevel(true, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0) ||
      !BTM_SetSecurityLevel(true, "serial port", 44, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, kScn))
    return Bytes{0xFF};
  g_phone = PhoneSide{};
  const int r = RFCOMM_CreateConnection(0x1101, kScn, false, 0, args.data(), &g_phone.handle, phone_mgmt);
  if (r == PORT_SUCCESS) {
    PORT_SetEventCallback(g_phone.handle, phone_event);
    PORT_SetEventMask(g_phone.handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FCS);
  }
  return Bytes{static_cast<uint8_t>(r)};
}

// args: bytes(4): that many more of the stream.
QXTEST_STACK_CALL(phone_send) {
  g_phone.to_send += be32(args, 0);
  phone_move();
  return Bytes{1};
}

// -> connected(1) closed(1) sent(4) echoed(4) mismatches(4)
QXTEST_STACK_CALL(phone_state) {
  Bytes out{static_cast<uint8_t>(g_phone.connected), static_cast<uint8_t>(g_phone.closed)};
  put_be32(out, g_phone.sent);
  put_be32(out, g_phone.echoed);
  put_be32(out, g_phone.mismatches);
  return out;
}

// args: server(6): the channel closes and the link goes once idle.
QXTEST_STACK_CALL(phone_close) {
  RFCOMM_RemoveConnection(g_phone.handle);
  L2CA_SetIdleTimeoutByBdAddr(args.data(), 0, BT_TRANSPORT_BR_EDR);
  return Bytes{1};
}

// args: peer(6) -> whether the ACL link to it is up(1)
QXTEST_STACK_CALL(phone_acl_up) {
  return Bytes{static_cast<uint8_t>(args.size() == BD_ADDR_LEN && BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR))};
}

struct PhoneState {
  bool connected = false, closed = false;
  uint32_t sent = 0, echoed = 0, mismatches = 0;
};
PhoneState state_of(RemoteStack &phone) {
  const Bytes b = phone.call("phone_state").value_or(Bytes{});
  PhoneState s;
  if (b.size() != 14) return s;
  s.connected = b[0] != 0;
  s.closed = b[1] != 0;
  s.sent = be32(b, 2);
  s.echoed = be32(b, 6);
  s.mismatches = be32(b, 10);
  return s;
}
template <typename Pred>
bool wait_state(RemoteStack &phone, Pred pred, std::chrono::seconds limit = 30s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !pred(state_of(phone));) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(DemoServe, TwoPhonesAtOnceGetTheirOwnStreamsBack) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir dir;
  const std::string server_log = dir.file("server.log");
  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp", "--hci-log", server_log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  BD_ADDR server_addr;
  ASSERT_TRUE(parse_addr(joined_address(server.out()), server_addr)) << server.out();
  const Bytes to_server = addr_bytes(server_addr);

  RemoteStack phones[2];
  for (RemoteStack &p : phones) ASSERT_TRUE(p.spawn(btvirt.socket_path(), StackHost::Options{}, &error)) << error;
  // A bare controller takes the second phone's first handle; the first
  // phone's link comes up before the second's: the server numbers them
  // 0x002A and 0x002B, and so does each phone.
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(btvirt.socket_path()));
  ASSERT_EQ(spare.page(phones[1].address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  for (RemoteStack &p : phones) {
    ASSERT_EQ(p.call("phone_open", to_server), Bytes{PORT_SUCCESS});
    ASSERT_TRUE(wait_state(p, [](const PhoneState &s) { return s.connected || s.closed; }, 60s));
    if (!state_of(p).connected) {
      std::string frames;
      for (const auto &row : tshark_fields(p.btsnoop_path(), "", {"frame.number", "_ws.col.Info"}))
        frames += row[0] + " " + row[1] + "\n";
      FAIL() << p.address_text() << "\n" << server.out() << frames;
    }
  }
  constexpr uint32_t kBytes = 100000;
  Bytes n;
  put_be32(n, kBytes);
  for (RemoteStack &p : phones) ASSERT_EQ(p.call("phone_send", n), Bytes{1});
  for (RemoteStack &p : phones) {
    SCOPED_TRACE(p.address_text());
    EXPECT_TRUE(wait_state(p, [](const PhoneState &s) { return s.echoed >= kBytes || s.closed; }, 120s));
    const PhoneState s = state_of(p);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.sent, kBytes);
    EXPECT_EQ(s.echoed, kBytes);
    EXPECT_EQ(s.mismatches, 0u) << "another phone's data in this phone's stream";
  }
  for (RemoteStack &p : phones) {
    EXPECT_EQ(p.call("phone_close", to_server), Bytes{1});
    EXPECT_TRUE(p.wait_for("phone_acl_up", to_server, Bytes{0}, 30s)) << p.address_text();
    const std::string closed = "closed: " + p.address_text() + " (code ";
    ASSERT_TRUE(server.wait_for(closed, 30s)) << server.out();
    const size_t at = server.out().find(closed);
    EXPECT_NE(server.out().substr(at, server.out().find('\n', at) - at).find(
                  "; received " + std::to_string(kBytes) + " bytes from it, echoed " + std::to_string(kBytes)),
              std::string::npos)
        << server.out();
    EXPECT_NE(server.out().find("connected: " + p.address_text()), std::string::npos) << server.out();
  }
  for (RemoteStack &p : phones) {
    std::string report;
    EXPECT_TRUE(p.finish(&report)) << report;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  const std::string both = std::to_string(2 * kBytes);
  EXPECT_NE(server.out().find("stopped (Interrupt): 2 connections, received " + both + " bytes, echoed " + both +
                              " bytes\n"),
            std::string::npos)
      << server.out();
  EXPECT_EQ(tshark_problems(server_log), std::vector<std::string>{});
  for (RemoteStack &p : phones) EXPECT_EQ(tshark_problems(p.btsnoop_path()), std::vector<std::string>{}) << p.address_text();
}

// ---- Phones the scripted controller plays ----

// An RFCOMM frame the server sent: address(1) control(1) length(1 or 2)
// [credit(1)] information fcs(1).
struct RfcFrame {
  uint8_t dlci = 0;
  uint8_t control = 0;
  std::optional<uint8_t> credit;
  Bytes info;
};

std::optional<RfcFrame> parse_rfcomm(const Bytes &p) {
  if (p.size() < 4) return std::nullopt;
  RfcFrame f;
  f.dlci = static_cast<uint8_t>(p[0] >> 2);
  f.control = p[1];
  size_t at = 3, len = p[2] >> 1;
  if ((p[2] & 1) == 0) {
    len |= static_cast<size_t>(p[3]) << 7;
    at = 4;
  }
  if (f.control == 0xFF && f.dlci != 0) {
    if (at >= p.size()) return std::nullopt;
    f.credit = p[at++];
  }
  if (p.size() < at + len + 1) return std::nullopt;
  f.info.assign(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + len));
  return f;
}

// One phone: its address and link handle (as the played devices number
// them), its end of the L2CAP channel, and its RFCOMM stream.
struct ScriptedPhone {
  BD_ADDR address;
  uint16_t handle = 0;
  uint16_t cid = 0;  // the phone's end
  uint16_t server_cid = 0;
  int credits = 0;        // frames the server lets it send
  uint16_t frame_size = 0;
  uint32_t sent = 0, echoed = 0, mismatches = 0, echo_frames = 0;
};

constexpr uint8_t kPhoneCredits = 7;  // the server may send that many frames at first
constexpr uint16_t kPhoneFrameSize = 200;

class ScriptedServe : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.answer_bringup();
    HalDmWorld::answer_peers(script_, peers_);
    answer_pairing();
    // Remote Name Request of a phone linked already: its name, the host's
    // features having come with the link's extended features page.
    // Remote Name Request Complete: status(1) bd_addr(6) name(248)
    script_.answer_always(0x0419, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      Bytes done{0x00};
      done.insert(done.end(), p.begin(), p.begin() + 6);
      Bytes name(248, 0);
      memcpy(name.data(), "Phone", 5);
      done.insert(done.end(), name.begin(), name.end());
      return std::vector<Bytes>{h4::command_status(0x0419, 0x00), h4::event(0x07, done)};
    });
    // Read Encryption Key Size: status(1) handle(2) size(1)
    script_.answer_always(0x1408, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{h4::command_complete(0x1408, {0x00, p.at(0), p.at(1), 16})};
    });
    acl_ = std::make_unique<L2capPeer>(script_, BdAddr{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x00}, 1021);
    acl_->set_auto_complete(true);
    std::string error;
    ASSERT_TRUE(served_.start(dir_.file("controller"), &error)) << error;
  }
  void TearDown() override {
    served_.stop();
    acl_.reset();
  }

  // The phones' controller pairs them just works: no key stored, the phone
  // without input or output, the number confirmed, then a new
  // unauthenticated key. Events about a device carry its address as the
  // command did (least significant byte first); a link's handle is 0x0100
  // plus the address's last byte.
  void answer_pairing() {
    auto ok_about = [](uint16_t op, const Bytes &p) {
      Bytes r{0x00};
      r.insert(r.end(), p.begin(), p.begin() + 6);
      return h4::command_complete(op, r);
    };
    auto about = [](const Bytes &p, const Bytes &more = {}) {
      Bytes e(p.begin(), p.begin() + 6);
      e.insert(e.end(), more.begin(), more.end());
      return e;
    };
    auto phones = phones_;
    // Authentication Requested: handle(2); Link Key Request: bd_addr(6)
    script_.answer_always(0x0411, [phones](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      std::vector<Bytes> out{h4::command_status(0x0411, 0x00)};
      const auto it = phones->find(static_cast<uint16_t>(p.at(0) | p.at(1) << 8));
      if (it != phones->end()) out.push_back(h4::event(0x17, it->second));
      return out;
    });
    // Link Key Request Negative Reply: bd_addr(6); IO Capability Request: bd_addr(6)
    script_.answer_always(0x040C, [=](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{ok_about(0x040C, p), h4::event(0x31, about(p))};
    });
    // IO Capability Request Reply: bd_addr(6) io(1) oob(1) auth(1); the
    // phone's IO Capability Response (no input, no output, no MITM), then
    // User Confirmation Request: bd_addr(6) value(4)
    script_.answer_always(0x042B, [=](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{ok_about(0x042B, p), h4::event(0x32, about(p, {0x03, 0x00, 0x00})),
                                h4::event(0x33, about(p, {0, 0, 0, 0}))};
    });
    // User Confirmation Request Reply: bd_addr(6); Simple Pairing Complete:
    // status(1) bd_addr(6); Link Key Notification: bd_addr(6) key(16)
    // type(1); Authentication Complete: status(1) handle(2)
    script_.answer_always(0x042C, [=](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      Bytes done{0x00};
      done.insert(done.end(), p.begin(), p.begin() + 6);
      Bytes key(16, 0x5A);
      key.push_back(0x04);
      return std::vector<Bytes>{ok_about(0x042C, p), h4::event(0x36, done), h4::event(0x18, about(p, key)),
                                h4::event(0x06, {0x00, p.at(0), 0x01})};
    });
  }

  ScriptedPhone phone(uint8_t last) {
    ScriptedPhone ph;
    const BD_ADDR a = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, last};
    memcpy(ph.address, a, BD_ADDR_LEN);
    ph.handle = HalDmWorld::handle_of(a);
    ph.cid = static_cast<uint16_t>(0x0040 + last);  // each its own, so that no frame of one is taken for the other's
    Bytes wire;
    HalDmWorld::put_addr(wire, a);
    (*phones_)[ph.handle] = wire;
    return ph;
  }

  // What the server sent the controller and the phones so far, for failure
  // messages.
  std::string seen() const {
    std::string out;
    for (const Bytes &p : script_.received())
      if (p.size() > 0 && p[0] == h4::kCommand) out += "command " + hex(p) + "\n";
    for (const std::string &u : script_.unexpected()) out += u + "\n";
    for (const std::string &c : acl_->commands_seen()) out += "signalling " + c + "\n";
    return out;
  }

  void send(ScriptedPhone &ph, const Bytes &frame) { acl_->send_frame(ph.handle, ph.server_cid, frame); }

  // The next RFCOMM frame from the server to the phone; MSC commands are
  // answered, credits and the echo counted on the way.
  std::optional<RfcFrame> next(ScriptedPhone &ph, std::chrono::milliseconds limit = 10s) {
    const auto l2 = acl_->wait_frame(ph.cid, limit);
    if (!l2) return std::nullopt;
    std::optional<RfcFrame> f = parse_rfcomm(l2->payload);
    if (!f) {
      ADD_FAILURE() << "not an RFCOMM frame: " << hex(l2->payload);
      return f;
    }
    if (f->dlci == 0 && (f->control & 0xEF) == 0xEF && f->info.size() >= 2 && f->info[0] == (rfcomm::kMsc | 0x03)) {
      const Bytes value(f->info.begin() + 2, f->info.end());
      send(ph, rfcomm::mx_from(true, rfcomm::kMsc, false, value));
    }
    if (f->dlci == kDlci && (f->control & 0xEF) == 0xEF) {
      ph.credits += f->credit.value_or(0);
      for (uint8_t b : f->info) ph.mismatches += b != stream_byte(ph.echoed++);
      if (!f->info.empty()) ++ph.echo_frames;
    }
    return f;
  }
  // Reads frames until `pred` holds.
  template <typename Pred>
  bool read_until(ScriptedPhone &ph, Pred pred, std::chrono::seconds limit = 20s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !pred();) {
      if (std::chrono::steady_clock::now() >= until) return false;
      next(ph, 100ms);
    }
    return true;
  }

  // The phone pages the server, which accepts the link and asks for the
  // phone's L2CAP features (none of the fixed channels).
  void link_up(ScriptedPhone &ph) {
    Bytes req((*phones_)[ph.handle]);
    req.insert(req.end(), {0x0C, 0x02, 0x5A, 0x01});  // class(3) link type(1)
    script_.send_now(h4::event(0x04, req));
    const auto info = acl_->wait_command(l2cap::kInformationRequest, 20s);
    ASSERT_TRUE(info) << "no information request";
    ASSERT_EQ(info->handle, ph.handle);
    Bytes mask;
    l2cap::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
    acl_->send_signalling(ph.handle, {l2cap::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
  }

  // The phone's RFCOMM channel, with both configurations.
  void open_l2cap(ScriptedPhone &ph) {
    acl_->send_signalling(ph.handle, {l2cap::connection_request(acl_->next_id(), BT_PSM_RFCOMM, ph.cid)});
    std::optional<L2capPeer::Command> rsp;
    while ((rsp = acl_->wait_command(l2cap::kConnectionResponse, 20s)) && rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    ASSERT_TRUE(rsp) << "no connection response\n" << seen();
    ASSERT_EQ(rsp->cmd.u16(4), 0) << "refused";
    ph.server_cid = rsp->cmd.u16(0);
    const auto cfg = acl_->wait_command(l2cap::kConfigurationRequest, 10s);
    ASSERT_TRUE(cfg);
    acl_->send_signalling(ph.handle, {l2cap::configuration_response(cfg->cmd.id, ph.server_cid, 0, 0)});
    acl_->send_signalling(ph.handle, {l2cap::configuration_request(acl_->next_id(), ph.server_cid, 0)});
    const auto done = acl_->wait_command(l2cap::kConfigurationResponse, 10s);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->cmd.u16(4), 0);
  }

  // The multiplexer, the frame size and credits (PN), then the Serial Port
  // channel, which the server opens once the pairing it asks for is done.
  void open_channel(ScriptedPhone &ph) {
    ASSERT_NO_FATAL_FAILURE(open_l2cap(ph));
    send(ph, rfcomm::ctrl_frame(0, true, rfcomm::kSabme));
    auto ua = next(ph);
    ASSERT_TRUE(ua && ua->dlci == 0 && ua->control == rfcomm::kUa);
    send(ph, rfcomm::mx_from(true, rfcomm::kPn, true, rfcomm::pn_value(kDlci, 0xF0, kPhoneFrameSize, kPhoneCredits)));
    auto pn = next(ph);
    // PN response: type(1) length(1) dlci(1) cl(1) priority(1) t1(1) n1(2) n2(1) k(1)
    ASSERT_TRUE(pn && pn->dlci == 0 && pn->info.size() == 10 && pn->info[0] == (rfcomm::kPn | 0x01)) << "no PN answer";
    EXPECT_EQ(pn->info[3], 0xE0) << "credit flow";
    ph.frame_size = static_cast<uint16_t>(pn->info[6] | pn->info[7] << 8);
    ph.credits = pn->info[9];
    send(ph, rfcomm::ctrl_frame(kDlci, true, rfcomm::kSabme));
    std::optional<RfcFrame> f;
    while ((f = next(ph, 20s)) && !(f->dlci == kDlci && (f->control == rfcomm::kUa || (f->control & 0xEF) == 0x0F))) {
    }
    ASSERT_TRUE(f) << "no answer to the channel's SABME";
    ASSERT_EQ(f->control, rfcomm::kUa) << "the channel was refused";
    // MSC: dlci(1) signals(1): RTC, RTR, DV.
    send(ph, rfcomm::mx_from(true, rfcomm::kMsc, true, {rfcomm::dlci_octet(kDlci), 0x8D}));
  }

  // `n` bytes of the phone's stream, in frames its credits allow.
  void send_stream(ScriptedPhone &ph, uint32_t n) {
    for (const uint32_t end = ph.sent + n; ph.sent < end;) {
      ASSERT_TRUE(read_until(ph, [&] { return ph.credits > 0; })) << "no credit from the server";
      Bytes chunk;
      const uint32_t len = std::min<uint32_t>({end - ph.sent, ph.frame_size, kPhoneFrameSize});
      for (uint32_t i = 0; i < len; ++i) chunk.push_back(stream_byte(ph.sent + i));
      send(ph, rfcomm::uih_frame(kDlci, true, chunk));
      ph.sent += len;
      --ph.credits;
    }
  }

  // The link is lost (Disconnection Complete with `reason`, nothing before).
  void link_lost(ScriptedPhone &ph, uint8_t reason) {
    {
      std::lock_guard<std::mutex> lock(peers_->mu);
      peers_->links.erase(ph.handle);
    }
    script_.send_now(h4::event(0x05, {0x00, static_cast<uint8_t>(ph.handle), static_cast<uint8_t>(ph.handle >> 8), reason}));
  }

  TempDir dir_;
  ScriptedController script_;
  std::shared_ptr<HalDmPeers> peers_ = std::make_shared<HalDmPeers>();
  std::shared_ptr<std::map<uint16_t, Bytes>> phones_ = std::make_shared<std::map<uint16_t, Bytes>>();
  std::unique_ptr<L2capPeer> acl_;
  ScriptedSocket served_{script_};
};

// The first phone pairs and sends 800 bytes; its echo has begun (the server
// holds the rest for want of the phone's credits) when its link is lost
// (reason 0x08, as a controller reports a supervision timeout): the
// server's port closes with what it received from that phone. The next
// phone pairs too and gets its whole 3000-byte stream back before it ends
// its link. The stop counts both.
TEST_F(ScriptedServe, APhoneLostMidTransferIsCountedAndTheNextIsServed) {
  const std::string log = dir_.file("server.log");
  Demo server;
  ASSERT_TRUE(server.start({"--join", served_.path(), "--serve-spp", "--hci-log", log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();

  ScriptedPhone lost = phone(0x01);
  ASSERT_NO_FATAL_FAILURE(link_up(lost));
  ASSERT_NO_FATAL_FAILURE(open_channel(lost));
  const std::string lost_addr = addr_text(lost.address);
  ASSERT_TRUE(server.wait_for("connected: " + lost_addr, 20s)) << server.out();
  EXPECT_NE(server.out().find("paired with " + lost_addr + " (just works)"), std::string::npos) << server.out();
  ASSERT_NO_FATAL_FAILURE(send_stream(lost, 800));
  ASSERT_TRUE(read_until(lost, [&] { return lost.echoed > 0; })) << "no echo";
  link_lost(lost, 0x08);
  ASSERT_TRUE(server.wait_for("closed: " + lost_addr, 20s)) << server.out();
  const size_t at = server.out().find("closed: " + lost_addr);
  const std::string closed = server.out().substr(at, server.out().find('\n', at) - at);
  EXPECT_NE(closed.find("; received 800 bytes from it, echoed "), std::string::npos) << closed;
  const uint64_t lost_echoed = std::stoull(closed.substr(closed.rfind(' ') + 1));
  EXPECT_GE(lost_echoed, lost.echoed);
  EXPECT_LE(lost_echoed, 800u);
  EXPECT_LT(lost.echoed, 800u) << "the transfer was not under way";

  ScriptedPhone next_phone = phone(0x02);
  ASSERT_NO_FATAL_FAILURE(link_up(next_phone));
  ASSERT_NO_FATAL_FAILURE(open_channel(next_phone));
  const std::string next_addr = addr_text(next_phone.address);
  ASSERT_TRUE(server.wait_for("connected: " + next_addr, 20s)) << server.out();
  constexpr uint32_t kBytes = 3000;
  // Its credits come back with every frame of echo it takes.
  for (uint32_t part = 0; part < kBytes; part += 1000) {
    ASSERT_NO_FATAL_FAILURE(send_stream(next_phone, 1000));
    for (uint32_t taken = 0; next_phone.echoed < part + 1000;) {
      ASSERT_TRUE(read_until(next_phone, [&] { return next_phone.echo_frames > taken || next_phone.echoed >= part + 1000; }));
      if (next_phone.echo_frames > taken) {
        send(next_phone, rfcomm::uih_frame(kDlci, true, {}, static_cast<int>(next_phone.echo_frames - taken)));
        taken = next_phone.echo_frames;
      }
    }
  }
  EXPECT_EQ(next_phone.echoed, kBytes);
  EXPECT_EQ(next_phone.mismatches + lost.mismatches, 0u);
  link_lost(next_phone, 0x13);
  ASSERT_TRUE(server.wait_for("closed: " + next_addr, 20s)) << server.out();
  EXPECT_NE(server.out().find("closed: " + next_addr + " (code "), std::string::npos);
  EXPECT_NE(server.out().find("; received 3000 bytes from it, echoed 3000\n"), std::string::npos) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  EXPECT_NE(server.out().find("stopped (Terminated): 2 connections, received 3800 bytes, echoed " +
                              std::to_string(lost_echoed + kBytes) + " bytes\n"),
            std::string::npos)
      << server.out();
  EXPECT_EQ(script_.unexpected(), std::vector<std::string>{});
  EXPECT_EQ(served_.faults(), std::vector<std::string>{});
  EXPECT_EQ(acl_->faults(), std::vector<std::string>{});
  EXPECT_EQ(tshark_problems(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace qxtest
