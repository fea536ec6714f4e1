// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd
// RFCOMM's multiplexer on the air: the real L2CAP beneath it on the scripted
// controller, a remote device (the L2CAP peer) that connects, configures and
// speaks RFCOMM frames built by the test, and what the stack answers read
// back from the ACL packets the controller got. The acceptor's and the
// initiator's way up and down, frames for DLCIs no port is bound to, an
// incoming connection with no free record, and a peer that configures no
// MTU, and collisions that our own confirm wins or loses. Every log written passes
// the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btm_sec_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "hcidefs.h"
#include "l2c_api.h"
#include "l2c_air_scene.h"
#include "l2c_int.h"
#include "rfc_port_watch.h"
#include "l2cap_peer.h"
#include "rfc_int.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"

// The log holds what the stack sent and the events it received.
extern "C" void __real_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg);
extern "C" void __wrap_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_btu_hcif_process_event(controller_id, p_msg);
}
extern "C" void __real_bte_main_hci_send(BT_HDR *p_msg, uint16_t event);
extern "C" void __wrap_bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  btsnoop_capture(p_msg, false);
  __real_bte_main_hci_send(p_msg, event);
}

namespace rfcair {
namespace {

using namespace std::chrono_literals;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;
using Bytes = std::vector<uint8_t>;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0001;
constexpr uint16_t kPeerCid = 0x0041;  // the peer's end of its channel
constexpr uint16_t kAclSize = 192;

// ---- RFCOMM frames as the peer builds them ----

// The CRC from its definition (reflected x^8 + x^2 + x + 1, preset 0xFF,
// ones' complement sent).
uint8_t fcs(const Bytes &b, size_t n) {
  uint8_t reg = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    reg ^= b[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0xE0) : static_cast<uint8_t>(reg >> 1);
  }
  return static_cast<uint8_t>(0xFF - reg);
}
// SABME 0x2F, UA 0x63, DM 0x0F, DISC 0x43, with P/F (0x10) as given.
Bytes ctrl(uint8_t dlci, bool cr, uint8_t control) {
  Bytes f = {static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1), control, 0x01};
  f.push_back(fcs(f, 3));
  return f;
}
// A UIH frame with a one-octet length, without P/F; the FCS over 2.
Bytes uih(uint8_t dlci, bool cr, const Bytes &info) {
  Bytes f = {static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1), 0xEF, static_cast<uint8_t>((info.size() << 1) | 1)};
  f.insert(f.end(), info.begin(), info.end());
  f.push_back(fcs(f, 2));
  return f;
}
constexpr uint8_t kSabme = 0x3F, kUa = 0x73, kDm = 0x0F, kDmF = 0x1F, kDisc = 0x53, kDiscNoP = 0x43;

std::string hex(const Bytes &b) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(two, sizeof(two), i ? " %02x" : "%02x", b[i]);
    s += two;
  }
  return s;
}

class RfcAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    btsnoop_open(log_.c_str(), false);
    script_.answer_bringup();
    l2cair::answer_link_manager(script_);
    std::string error;
    ASSERT_TRUE(rig_.attach(script_, &error)) << error;
    peer_ = std::make_unique<L2capPeer>(script_, kPeerAddr, kAclSize);
    peer_->answer_link_commands();
    peer_->set_auto_complete(true);
    run([] {
      l2c_init();
      RFCOMM_Init();
      for (bool originator : {true, false})
        ASSERT_TRUE(BTM_SetSecurityLevel(originator, "rfcmux", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0));
      btu_cb.hcit_acl_data_size = kAclSize;
      btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(kAclSize + HCI_DATA_PREAMBLE_SIZE);
      l2c_link_processs_num_bufs(8);
    });
    rfcwatch::g_seen.clear();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) rfc_release_multiplexer_channel(&mcb);
      l2cair::release_l2cap();
      L2CA_Deregister(BT_PSM_RFCOMM);
    });
    EXPECT_EQ(peer_->faults(), std::vector<std::string>{});
    EXPECT_EQ(script_.unexpected(), std::vector<std::string>{});
    peer_.reset();
    rig_.detach();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    btsnoop_close();
    EXPECT_EQ(qxtest::tshark_problems(log_), std::vector<std::string>{});
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }
  void flush() {
    ASSERT_TRUE(script_.wait_done(5s));
    rig_.sync();
  }

  // The peer's link comes up: the stack accepts it, reads the device, and
  // asks for its features, which the peer answers (no fixed channels).
  void link_up() {
    const Bytes wire_addr(kPeerAddr.rbegin(), kPeerAddr.rend());
    Bytes req = wire_addr;
    req.insert(req.end(), {0x0C, 0x02, 0x5A, 0x01});
    script_.send_now(h4::event(0x04, req));
    ASSERT_TRUE(peer_->wait_hci_command(0x0409, 2s));
    Bytes done = {0x00, static_cast<uint8_t>(kHandle), static_cast<uint8_t>(kHandle >> 8)};
    done.insert(done.end(), wire_addr.begin(), wire_addr.end());
    done.insert(done.end(), {0x01, 0x00});
    script_.send_now(h4::event(0x03, done));
    l2cair::link_read(script_, kHandle, kPeerAddr);
    const auto info = peer_->wait_command(air::kInformationRequest, 2s);
    ASSERT_TRUE(info);
    Bytes mask;
    air::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
    peer_->send_signalling(kHandle, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
    flush();
    // A legacy peer, known as such: security decides at once (no pairing).
    run([] {
      BD_ADDR bda;
      std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
      btm_find_or_alloc_dev(bda)->sm4 = BTM_SM4_KNOWN;
    });
  }

  // Both configurations of the channel: the stack's request (its MTU
  // checked) answered, and the peer's own request with `options`.
  void configure(const Bytes &options) {
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->cmd.u16(0), peer_cid_);
    const auto opts = cfg->cmd.options(4);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].type, 0x01);
    EXPECT_EQ(opts[0].value, (Bytes{0x9B, 0x06})) << "MTU 1691";
    peer_->send_signalling(kHandle, {air::configuration_response(cfg->cmd.id, local_cid_, 0, 0)});
    peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), local_cid_, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->cmd.u16(4), 0) << "the peer's configuration accepted";
    flush();
  }

  // The peer opens the RFCOMM channel: the stack's Connection Response (its
  // last one, after any pending) carries `result`.
  uint16_t peer_connects() {
    peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kPeerCid)});
    for (;;) {
      const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
      if (!rsp) {
        std::string seen;
        for (const std::string &c : peer_->commands_seen()) seen += c + "\n";
        ADD_FAILURE() << "no Connection Response; signalling sent:\n" << seen;
        return 0xFFFF;
      }
      if (rsp->cmd.u16(4) == L2CAP_CONN_PENDING) continue;
      local_cid_ = rsp->cmd.u16(0);
      return rsp->cmd.u16(4);
    }
  }

  // The stack accepts the peer's held channel `peer_cid` (after any
  // pending) as the acceptor, and both sides configure it.
  void accept_held(uint16_t peer_cid) {
    std::optional<L2capPeer::Command> accepted;
    while ((accepted = peer_->wait_command(air::kConnectionResponse, 2s)) && accepted->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->cmd.u16(2), peer_cid);
    ASSERT_EQ(accepted->cmd.u16(4), L2CAP_CONN_OK);
    local_cid_ = accepted->cmd.u16(0);
    peer_cid_ = peer_cid;
    configure({});
  }

  void send_rfcomm(const Bytes &frame) { peer_->send_frame(kHandle, local_cid_, frame); }
  // The next RFCOMM frame the stack sent, as hex ("" for none in time).
  std::string next_rfcomm(std::chrono::milliseconds timeout = 2s) {
    const auto f = peer_->wait_frame(peer_cid_, timeout);
    return f ? hex(f->payload) : "";
  }

  tRFC_MUX_CB *mux() {
    tRFC_MUX_CB *p = nullptr;
    run([&] { p = rfc_find_lcid_mcb(local_cid_); });
    return p;
  }
  uint8_t mux_state() {
    uint8_t s = 0xFF;
    run([&] {
      tRFC_MUX_CB *p = rfc_find_lcid_mcb(local_cid_);
      if (p != nullptr) s = p->state;
    });
    return s;
  }

  qxtest::TempDir dir_;
  const std::string log_ = dir_.file("btsnoop_hci.log");
  qxtest::StackRig rig_;
  qxtest::ScriptedController script_;
  std::unique_ptr<L2capPeer> peer_;
  qxtest::PoolUse baseline_{};
  uint16_t local_cid_ = 0;
  uint16_t peer_cid_ = kPeerCid;
};

// The peer connects and configures no MTU: the stack waits for its SABME
// with the peer's MTU at 666, answers it with UA (a response of the
// acceptor: C/R 1), and its DISC with UA, releasing the record; the peer
// closes the L2CAP channel.
TEST_F(RfcAirTest, AnAcceptorAnswersSabmeAndDiscWithUaAndKeepsMtu666WhenThePeerSendsNone) {
  link_up();
  ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
  configure({});
  ASSERT_EQ(mux_state(), RFC_MX_STATE_WAIT_SABME);
  run([&] {
    tRFC_MUX_CB *p = rfc_find_lcid_mcb(local_cid_);
    EXPECT_EQ(p->peer_l2cap_mtu, 666);
    EXPECT_FALSE(p->is_initiator);
  });
  send_rfcomm(ctrl(0, true, kSabme));
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa))) << "UA with F = 1, C/R of a response from the acceptor";
  EXPECT_EQ(mux_state(), RFC_MX_STATE_CONNECTED);
  EXPECT_EQ(rfcwatch::count("PORT_StartInd"), 1u);

  send_rfcomm(ctrl(0, true, kDisc));
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa)));
  flush();
  run([&] { EXPECT_EQ(rfc_find_lcid_mcb(local_cid_), nullptr) << "released at once"; });
  // The initiator closes the channel; the stack only answers.
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), local_cid_, kPeerCid)});
  ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  flush();
  run([&] {
    EXPECT_EQ(rfc_find_lcid_mcb(local_cid_), nullptr);
    for (const tRFC_MUX_CB &m : rfc_cb.port.rfc_mcb) EXPECT_EQ(m.state, RFC_MX_STATE_IDLE);
  });
}

// A peer's MTU option sets the RFCOMM frame limit: its MTU less the frame
// overhead.
TEST_F(RfcAirTest, APeersMtuOptionSetsItsFrameLimit) {
  link_up();
  ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
  configure(air::mtu_option(1000));
  ASSERT_EQ(mux_state(), RFC_MX_STATE_WAIT_SABME);
  run([&] { EXPECT_EQ(rfc_find_lcid_mcb(local_cid_)->peer_l2cap_mtu, 1000 - RFCOMM_L2CAP_MTU_OVERHEAD); });
}

// Frames on DLCIs no port is bound to, on a connected multiplexer: a SABME
// gets DM with F = 1, another command DM with the command's P/F, and a
// response nothing; a DISC without P is a bad frame, dropped.
TEST_F(RfcAirTest, FramesForAnUnboundDlciGetDmOrNothing) {
  link_up();
  ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
  configure({});
  send_rfcomm(ctrl(0, true, kSabme));
  ASSERT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa)));
  struct Case {
    const char *name;
    Bytes frame;
    std::string answer;  // "" for none
  } const cases[] = {
      {"SABME", ctrl(2, true, kSabme), hex(ctrl(2, true, kDmF))},
      {"DISC with P", ctrl(4, true, kDisc), hex(ctrl(4, true, kDmF))},
      {"DISC without P", ctrl(6, true, kDiscNoP), ""},
      {"UIH without P", uih(12, true, {0x41}), hex(ctrl(12, true, kDm))},
      {"UA", ctrl(8, false, kUa), ""},
      {"DM", ctrl(10, false, kDmF), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    send_rfcomm(c.frame);
    flush();
    EXPECT_EQ(next_rfcomm(c.answer.empty() ? 200ms : 2s), c.answer);
  }
  EXPECT_EQ(mux_state(), RFC_MX_STATE_CONNECTED);
}

// This side starts a multiplexer: L2CAP connects PSM 3, both sides
// configure, SABME goes out on DLCI 0 and the peer's UA confirms the start.
// With no port bound, the activity check closes it 2 s later: DISC, the
// peer's UA, and the L2CAP channel closes.
TEST_F(RfcAirTest, AnInitiatorSendsSabmeConfirmsOnUaAndClosesUnusedAfterTwoSeconds) {
  link_up();
  tRFC_MUX_CB *p_mcb = nullptr;
  run([&] {
    BD_ADDR bda;
    std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
    p_mcb = rfc_alloc_multiplexer_channel(bda, true);
    ASSERT_NE(p_mcb, nullptr);
    RFCOMM_StartReq(p_mcb);
  });
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cmd.u16(0), BT_PSM_RFCOMM);
  local_cid_ = req->cmd.u16(2);
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, kPeerCid, local_cid_, 0)});
  configure({});
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kSabme))) << "SABME, C/R 1 from the initiator";
  EXPECT_EQ(mux_state(), RFC_MX_STATE_SABME_WAIT_UA);
  send_rfcomm(ctrl(0, true, kUa));
  flush();
  EXPECT_EQ(mux_state(), RFC_MX_STATE_CONNECTED);
  EXPECT_EQ(rfcwatch::count("PORT_StartCnf"), 1u);

  rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER);
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kDisc)));
  send_rfcomm(ctrl(0, true, kUa));
  const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc);
  peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, kPeerCid, local_cid_)});
  flush();
  run([&] { EXPECT_EQ(p_mcb->state, RFC_MX_STATE_IDLE); });
}

// Both sides open at once and our confirm comes first: this side stays the
// initiator, the peer's held request is refused with 4, and SABME follows
// on our channel.
TEST_F(RfcAirTest, ACollisionWonByOurConfirmRefusesTheHeldRequestWith4) {
  link_up();
  run([&] {
    BD_ADDR bda;
    std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
    tRFC_MUX_CB *p_mcb = rfc_alloc_multiplexer_channel(bda, true);
    ASSERT_NE(p_mcb, nullptr);
    RFCOMM_StartReq(p_mcb);
  });
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  local_cid_ = req->cmd.u16(2);
  constexpr uint16_t kHeldCid = 0x0051;
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kHeldCid)});
  flush();
  EXPECT_FALSE(peer_->wait_command(air::kConnectionResponse, 100ms)) << "the peer's request is held";
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, kPeerCid, local_cid_, 0)});
  std::optional<L2capPeer::Command> refused;
  while ((refused = peer_->wait_command(air::kConnectionResponse, 2s)) && refused->cmd.u16(4) == L2CAP_CONN_PENDING) {
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->cmd.u16(2), kHeldCid);
  EXPECT_EQ(refused->cmd.u16(4), L2CAP_CONN_NO_RESOURCES);
  configure({});
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kSabme)));
  run([&] {
    tRFC_MUX_CB *p = rfc_find_lcid_mcb(local_cid_);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_initiator);
    EXPECT_EQ(p->pending_lcid, 0);
    EXPECT_EQ(p->state, RFC_MX_STATE_SABME_WAIT_UA);
  });
}

// Both sides open at once and our own attempt is refused: this side
// becomes the acceptor on the peer's held channel, and its client port
// moves from DLCI 2 to 3 and is confirmed when the peer's SABME comes.
TEST_F(RfcAirTest, ACollisionLostByOurConfirmMakesThisSideTheAcceptorOnTheHeldChannel) {
  link_up();
  tRFC_MUX_CB *p_mcb = nullptr;
  run([&] {
    BD_ADDR bda;
    std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
    p_mcb = rfc_alloc_multiplexer_channel(bda, true);
    ASSERT_NE(p_mcb, nullptr);
    tPORT_RECORD &port = rfc_cb.port.port[0];
    memset(&port, 0, sizeof(port));
    port.inx = 1;
    port.in_use = true;
    port.dlci = 2;
    port.mtu = 127;
    port.state = PORT_STATE_OPENING;
    port_select_mtu(&port);
    port.p_mcb = p_mcb;
    p_mcb->port_inx[2] = 1;
    RFCOMM_StartReq(p_mcb);
  });
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  constexpr uint16_t kHeldCid = 0x0051;
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kHeldCid)});
  flush();
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, 0, req->cmd.u16(2), L2CAP_CONN_NO_RESOURCES)});
  accept_held(kHeldCid);
  run([&] {
    EXPECT_FALSE(p_mcb->is_initiator);
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_WAIT_SABME);
    EXPECT_EQ(p_mcb->port_inx[3], 1);
    EXPECT_EQ(p_mcb->port_inx[2], 0);
    EXPECT_EQ(rfc_cb.port.port[0].dlci, 3);
  });
  rfcwatch::g_seen.clear();
  send_rfcomm(ctrl(0, true, kSabme));
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa)));
  // The moved port's PN, on DLCI 3: credits offered, N1 127.
  EXPECT_EQ(next_rfcomm(), hex(uih(0, false, {0x83, 0x11, 3, 0xF0, 0, 0, 0x7F, 0, 0, 7})));
  flush();
  EXPECT_EQ(rfcwatch::count("PORT_StartCnf"), 1u);
  EXPECT_EQ(rfcwatch::count("PORT_StartInd"), 0u) << "the moved ports are confirmed, no server asked";
  run([&] {
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_CONNECTED);
    EXPECT_EQ(p_mcb->pending_lcid, 0);
    rfc_port_timer_stop(&rfc_cb.port.port[0]);
    memset(&rfc_cb.port.port[0], 0, sizeof(tPORT_RECORD));
    p_mcb->port_inx[3] = 0;
  });
}

// Both sides open at once and the collision timer (2 to 11 s) runs out
// before our confirm: this side becomes the acceptor on the peer's held
// channel and waits for its SABME.
TEST_F(RfcAirTest, ACollisionDecidedByTheTimerMakesThisSideTheAcceptorOnTheHeldChannel) {
  link_up();
  tRFC_MUX_CB *p_mcb = nullptr;
  run([&] {
    BD_ADDR bda;
    std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
    p_mcb = rfc_alloc_multiplexer_channel(bda, true);
    ASSERT_NE(p_mcb, nullptr);
    RFCOMM_StartReq(p_mcb);
  });
  ASSERT_TRUE(peer_->wait_command(air::kConnectionRequest, 2s));
  constexpr uint16_t kHeldCid = 0x0051;
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kHeldCid)});
  flush();
  rig_.advance_main_list(12);
  accept_held(kHeldCid);
  run([&] {
    EXPECT_FALSE(p_mcb->is_initiator);
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_WAIT_SABME);
    EXPECT_EQ(rfc_find_lcid_mcb(local_cid_), p_mcb);
  });
  send_rfcomm(ctrl(0, true, kSabme));
  EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa)));
  flush();
  run([&] { EXPECT_EQ(p_mcb->state, RFC_MX_STATE_CONNECTED); });
}

// With every multiplexer record taken, the peer's connection is refused
// with result 4 and no record changes.
TEST_F(RfcAirTest, AnIncomingConnectionWithNoFreeRecordIsRefusedWith4) {
  link_up();
  run([] {
    for (uint8_t i = 0; i < MAX_BD_CONNECTIONS; ++i) {
      BD_ADDR other = {0x00, 0xBB, 0x00, 0x00, 0x00, static_cast<uint8_t>(i)};
      tRFC_MUX_CB *p = rfc_alloc_multiplexer_channel(other, true);
      ASSERT_NE(p, nullptr);
      p->state = RFC_MX_STATE_CONNECTED;  // taken, as a connected one is
    }
  });
  EXPECT_EQ(peer_connects(), L2CAP_CONN_NO_RESOURCES);
  flush();
  run([&] {
    EXPECT_EQ(rfc_find_lcid_mcb(local_cid_), nullptr);
    for (const tRFC_MUX_CB &m : rfc_cb.port.rfc_mcb) EXPECT_EQ(m.lcid, 0) << "no record took the channel";
  });
}

}  // namespace
}  // namespace rfcair
