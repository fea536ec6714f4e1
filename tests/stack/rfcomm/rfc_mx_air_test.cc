// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd
// RFCOMM's multiplexer on the air: the real L2CAP beneath it on the scripted
// controller, a remote device (the L2CAP peer) that connects, configures and
// speaks RFCOMM frames built by the test, and what the stack answers read
// back from the ACL packets the controller got. Every row of the state
// table from a state reached on the air, the acceptor's and the initiator's
// way up and down, records taken and freed, channels that name no
// multiplexer, frames for DLCIs no port is bound to, an incoming connection
// with no free record, a peer that configures no MTU, and collisions that
// our own confirm wins or loses or the timer decides. Every log written
// passes the tshark check.
#include "rfc_air_world.h"

#include <cstring>

#include "log_capture.h"
#include "rfc_port_watch.h"

namespace rfcair {
namespace {

Bytes ctrl(uint8_t dlci, bool cr, uint8_t control) { return ctrl_frame(dlci, cr, control); }
Bytes uih(uint8_t dlci, bool cr, const Bytes &info) { return uih_frame(dlci, cr, info); }
// A UIH frame with P/F set (control 0xFF) and no credit octet.
Bytes uih_pf(uint8_t dlci, bool cr, const Bytes &info) {
  Bytes f = uih(dlci, cr, info);
  f[1] = 0xFF;
  f.back() = crc_fcs(f.data(), 2);
  return f;
}

class RfcAirTest : public RfcAirWorld {
 protected:
  void SetUp() override {
    RfcAirWorld::SetUp();
    rfcwatch::g_seen.clear();
  }

  // This side starts a multiplexer to the peer, with a client port (record
  // `handle`, when not 0) waiting on `dlci`.
  tRFC_MUX_CB *start_mux(uint8_t handle = 0, uint8_t dlci = 0) {
    tRFC_MUX_CB *p_mcb = nullptr;
    run([&] {
      BD_ADDR bda;
      std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
      p_mcb = rfc_alloc_multiplexer_channel(bda, true);
      ASSERT_NE(p_mcb, nullptr);
      if (handle == 0) {
        RFCOMM_StartReq(p_mcb);
        return;
      }
      tPORT_RECORD &port = rfc_cb.port.port[handle - 1];
      memset(&port, 0, sizeof(port));
      port.inx = handle;
      port.in_use = true;
      port.dlci = dlci;
      port.mtu = 127;
      port_select_mtu(&port);
      port.p_mcb = p_mcb;
      p_mcb->port_inx[dlci] = handle;
      RFCOMM_StartReq(p_mcb);
    });
    return p_mcb;
  }
  // This side, now the acceptor, waits for the peer's SABME with its port
  // moved to `dlci`; the SABME gets UA and confirms the port, no server is
  // asked. The port is unbound afterwards.
  void sabme_confirms_moved_port(tRFC_MUX_CB *p_mcb, uint8_t handle, uint8_t dlci) {
    run([&] {
      EXPECT_FALSE(p_mcb->is_initiator);
      EXPECT_EQ(p_mcb->state, RFC_MX_STATE_WAIT_SABME);
      EXPECT_EQ(p_mcb->pending_lcid, p_mcb->lcid) << "kept until the peer's SABME";
      EXPECT_EQ(p_mcb->port_inx[dlci], handle);
      EXPECT_EQ(p_mcb->port_inx[dlci - 1], 0);
      EXPECT_EQ(rfc_cb.port.port[handle - 1].dlci, dlci);
    });
    rfcwatch::g_seen.clear();
    send_rfcomm(ctrl(0, true, kSabme));
    EXPECT_EQ(next_rfcomm(), hex(ctrl(0, true, kUa)));
    // The moved port's PN on its new DLCI: credits offered, N1 127.
    EXPECT_EQ(next_rfcomm(), hex(uih(0, false, {0x83, 0x11, dlci, 0xF0, 0, 0, 0x7F, 0, 0, 7})));
    flush();
    EXPECT_EQ(rfcwatch::count("PORT_StartCnf"), 1u);
    EXPECT_EQ(rfcwatch::count("PORT_StartInd"), 0u) << "the moved port is confirmed, no server asked";
    run([&] {
      EXPECT_EQ(p_mcb->state, RFC_MX_STATE_CONNECTED);
      EXPECT_EQ(p_mcb->pending_lcid, 0);
      rfc_port_timer_stop(&rfc_cb.port.port[handle - 1]);
      memset(&rfc_cb.port.port[handle - 1], 0, sizeof(tPORT_RECORD));
      p_mcb->port_inx[dlci] = 0;
    });
  }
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
      {"UIH with P", uih_pf(14, true, {0x41}), hex(ctrl(14, true, kDmF))},
      {"UIH response", uih(16, false, {0x41}), ""},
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
  tRFC_MUX_CB *p_mcb = start_mux();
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
  ASSERT_NE(start_mux(), nullptr);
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
  tRFC_MUX_CB *p_mcb = start_mux(1, 2);
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  constexpr uint16_t kHeldCid = 0x0051;
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kHeldCid)});
  flush();
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, 0, req->cmd.u16(2), L2CAP_CONN_NO_RESOURCES)});
  accept_held(kHeldCid);
  sabme_confirms_moved_port(p_mcb, 1, 3);
}

// Both sides open at once and the collision timer (2 to 11 s) runs out
// before our confirm: this side becomes the acceptor on the peer's held
// channel, its client port moves from DLCI 4 to 5, and the peer's SABME
// confirms it.
TEST_F(RfcAirTest, ACollisionDecidedByTheTimerMakesThisSideTheAcceptorOnTheHeldChannel) {
  link_up();
  tRFC_MUX_CB *p_mcb = start_mux(2, 4);
  ASSERT_TRUE(peer_->wait_command(air::kConnectionRequest, 2s));
  constexpr uint16_t kHeldCid = 0x0051;
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, kHeldCid)});
  flush();
  rig_.advance_main_list(12);
  accept_held(kHeldCid);
  run([&] { EXPECT_EQ(rfc_find_lcid_mcb(local_cid_), p_mcb); });
  sabme_confirms_moved_port(p_mcb, 2, 5);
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


// ---- Every row of the state table, on the air ----

constexpr uint8_t IDLE = RFC_MX_STATE_IDLE, WAIT_CONN_CNF = RFC_MX_STATE_WAIT_CONN_CNF,
                  CONFIGURE = RFC_MX_STATE_CONFIGURE, SABME_WAIT_UA = RFC_MX_STATE_SABME_WAIT_UA,
                  WAIT_SABME = RFC_MX_STATE_WAIT_SABME, CONNECTED = RFC_MX_STATE_CONNECTED,
                  DISC_WAIT_UA = RFC_MX_STATE_DISC_WAIT_UA;
constexpr uint8_t kReleased = 0xFE;  // back to idle with the record zeroed
// A start point: idle, as a failed start leaves the record, but still named
// by an open channel (L2CAP keeps no such channel open by itself, so the
// record is put there from a connected acceptor).
constexpr uint8_t kIdleOnChannel = 0xFD;

class RfcAirMuxTest;
using AirStep = std::function<void(RfcAirMuxTest &)>;
using AirCheck = std::function<void(const tRFC_MUX_CB &)>;

struct AirRow {
  const char *name;
  uint8_t state;  // where the multiplexer is brought first, on the air
  bool initiator;
  AirStep event;
  uint8_t next;  // or kReleased
  std::vector<std::string> signalling;  // what the stack then sent on the signalling channel
  std::vector<std::string> frames;      // the RFCOMM frames it then sent
  std::vector<std::string> port;        // the port side's calls
  int timer = -1;                       // seconds left afterwards; -1: not looked at
  const char *logged = nullptr;         // a trace line the row leaves
  AirCheck check = nullptr;             // the record afterwards
};
void PrintTo(const AirRow &r, std::ostream *os) { *os << r.name; }

// A frame this side sends on DLCI 0: the initiator's commands and the
// acceptor's responses carry C/R = 1.
std::string ours(bool initiator, uint8_t control, bool is_command) {
  return hex(ctrl(0, is_command == initiator, control));
}

// A signalling command the stack sent, by name and, for answers, result.
std::string sig_name(const std::string &described) {
  const unsigned code = static_cast<unsigned>(std::stoul(described.substr(5, 4), nullptr, 16));
  const size_t at = described.find("data ");
  const Bytes data = at == std::string::npos ? Bytes{} : qxtest::from_hex(described.substr(at + 5));
  const auto result = [&] { return data.size() >= 6 ? std::to_string(data[4] | (data[5] << 8)) : std::string("?"); };
  switch (code) {
    case air::kConnectionRequest: return "connect req";
    case air::kConnectionResponse: return "connect rsp " + result();
    case air::kConfigurationRequest: return "config req";
    case air::kConfigurationResponse: return "config rsp " + result();
    case air::kDisconnectionRequest: return "disconnect req";
    case air::kDisconnectionResponse: return "disconnect rsp";
    default: return described;
  }
}

// The multiplexer brought to any state on the air, the table's events made
// there, and what was sent and called afterwards.
class RfcAirMuxTest : public RfcAirTest {
 public:
  // ---- The events of the table ----
  // A frame from the peer on DLCI 0 (its commands carry C/R = 1 when it
  // is the initiator).
  void peer_frame(uint8_t control, bool is_command) {
    send_rfcomm(ctrl(0, is_command == !initiator_, control));
  }
  void peer_connection_response(uint16_t result) {
    peer_->send_signalling(kHandle, {air::connection_response(conn_req_id_, result == 0 ? kPeerCid : 0, local_cid_,
                                                              result)});
  }
  void peer_config_request() {
    peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), local_cid_, 0, {})});
  }
  // The peer answers our configuration request.
  void peer_config_response(uint16_t result) {
    peer_->send_signalling(kHandle, {air::configuration_response(our_cfg_id_, local_cid_, 0, result)});
  }
  void peer_disconnects() {
    peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), local_cid_, peer_cid_)});
  }
  // The ACL link is lost (supervision timeout).
  void link_lost() { peer_->disconnection_complete(kHandle, 0x08); }
  void peer_connects_again() {
    ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
    p_mcb_ = mux();
  }
  // The multiplexer's timer runs out: the main list moved by its seconds.
  void timer_runs_out() { rig_.advance_main_list(mux_timer_left()); }
  // Only the multiplexer's timer runs out, where L2CAP's own channel timer
  // would run out first or at the same tick.
  void only_mux_timer_runs_out() {
    run([&] {
      btu_stop_timer(&p_mcb_->tle);
      rfcomm_process_timeout(&p_mcb_->tle);
    });
  }
  // What the port layer or L2CAP calls, made on the stack task.
  void call(const std::function<void(tRFC_MUX_CB *, uint16_t lcid)> &fn) {
    run([&] { fn(p_mcb_, local_cid_); });
  }
  // L2CAP has no channel left to give.
  void l2cap_channels_taken() {
    run([] {
      tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kHandle);
      ASSERT_NE(p_lcb, nullptr);
      while (l2cu_allocate_ccb(p_lcb, 0) != nullptr) {
      }
    });
  }

  int32_t mux_timer_left() {
    int32_t left = 0;
    run([&] {
      if (p_mcb_->tle.in_use && p_mcb_->tle.event == BTU_TTYPE_RFCOMM_MFC) left = btu_remaining_time(&p_mcb_->tle);
    });
    return left;
  }

 protected:
  void SetUp() override {
    RfcAirTest::SetUp();
    run([] { PORT_SetTraceLevel(BT_TRACE_LEVEL_DEBUG); });
  }

  // The multiplexer brought to `state` the way the air gets it there.
  void reach(uint8_t state, bool initiator) {
    initiator_ = initiator;
    link_up();
    BD_ADDR bda;
    std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
    if (state == IDLE) {
      // An initiator's record is allocated by its first port; an
      // acceptor's comes with the peer's connection.
      if (initiator) {
        run([&] { p_mcb_ = rfc_alloc_multiplexer_channel(bda, true); });
        ASSERT_NE(p_mcb_, nullptr);
      }
      return;
    }
    if (initiator) {
      p_mcb_ = start_mux();
      ASSERT_NE(p_mcb_, nullptr);
      const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
      ASSERT_TRUE(req);
      local_cid_ = req->cmd.u16(2);
      conn_req_id_ = req->cmd.id;
      if (state == WAIT_CONN_CNF) return;
      peer_connection_response(0);
    } else {
      ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
      p_mcb_ = mux();
      ASSERT_NE(p_mcb_, nullptr);
    }
    if (state == CONFIGURE) {
      const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
      ASSERT_TRUE(cfg);
      our_cfg_id_ = cfg->cmd.id;
      flush();
      return;
    }
    configure({});
    if (initiator) {
      ASSERT_EQ(next_rfcomm(), ours(true, kSabme, true));
    }
    if (state == SABME_WAIT_UA || state == WAIT_SABME) return;
    peer_frame(initiator ? kUa : kSabme, !initiator);
    if (!initiator) {
      ASSERT_EQ(next_rfcomm(), ours(false, kUa, false));
    }
    flush();
    if (state == CONNECTED) return;
    if (state == kIdleOnChannel) {
      run([&] {
        p_mcb_->state = IDLE;
        rfc_timer_stop(p_mcb_);
      });
      return;
    }
    run([&] { rfc_mx_sm_execute(p_mcb_, RFC_MX_EVENT_CLOSE_REQ, nullptr); });
    ASSERT_EQ(next_rfcomm(), ours(initiator, kDisc, true));
  }

  // What was sent and called from here on.
  void mark() {
    flush();
    sig_mark_ = peer_->commands_seen().size();
    frame_mark_ = peer_->frames().size();
    standin_calls_clear();
    rfcwatch::g_seen.clear();
    log_.clear();
  }
  std::vector<std::string> signalling_since() const {
    std::vector<std::string> out;
    const std::vector<std::string> seen = peer_->commands_seen();
    for (size_t i = sig_mark_; i < seen.size(); ++i) out.push_back(sig_name(seen[i]));
    return out;
  }
  std::vector<std::string> frames_since() const {
    std::vector<std::string> out;
    const std::vector<air::Frame> frames = peer_->frames();
    for (size_t i = frame_mark_; i < frames.size(); ++i)
      if (frames[i].cid != air::kSignallingCid) out.push_back(hex(frames[i].payload));
    return out;
  }
  static std::vector<std::string> port_calls() { return rfcwatch::g_seen; }

  qxtest::LogCapture log_;
  tRFC_MUX_CB *p_mcb_ = nullptr;
  bool initiator_ = false;
  uint8_t conn_req_id_ = 0;
  uint8_t our_cfg_id_ = 0;
  size_t sig_mark_ = 0;
  size_t frame_mark_ = 0;
};

AirStep frame_in(uint8_t control, bool is_command) {
  return [=](RfcAirMuxTest &t) { t.peer_frame(control, is_command); };
}
AirStep mx_event(uint16_t event) {
  return [=](RfcAirMuxTest &t) { t.call([=](tRFC_MUX_CB *m, uint16_t) { rfc_mx_sm_execute(m, event, nullptr); }); };
}
AirStep start_req() {
  return [](RfcAirMuxTest &t) { t.call([](tRFC_MUX_CB *m, uint16_t) { RFCOMM_StartReq(m); }); };
}
AirStep start_rsp(uint16_t result) {
  return [=](RfcAirMuxTest &t) { t.call([=](tRFC_MUX_CB *m, uint16_t) { RFCOMM_StartRsp(m, result); }); };
}
// L2CAP's callbacks as L2CAP makes them, for the rows it cannot be brought
// to by the peer's signalling in that state.
AirStep l2cap_connect_cnf(uint16_t result) {
  return [=](RfcAirMuxTest &t) { t.call([=](tRFC_MUX_CB *, uint16_t lcid) { RFCOMM_ConnectCnf(lcid, result); }); };
}
AirStep l2cap_config(bool is_confirm) {
  return [=](RfcAirMuxTest &t) {
    t.call([=](tRFC_MUX_CB *, uint16_t lcid) {
      tL2CAP_CHNL_CFG cfg{};
      is_confirm ? RFCOMM_ConfigCnf(lcid, &cfg) : RFCOMM_ConfigInd(lcid, &cfg);
    });
  };
}
AirStep then(AirStep a, AirStep b) {
  return [=](RfcAirMuxTest &t) {
    a(t);
    b(t);
  };
}
const AirStep kPeerConfigRequest = [](RfcAirMuxTest &t) { t.peer_config_request(); };
const AirStep kPeerDisconnects = [](RfcAirMuxTest &t) { t.peer_disconnects(); };
const AirStep kTimerRunsOut = [](RfcAirMuxTest &t) { t.timer_runs_out(); };
const AirStep kOnlyMuxTimerRunsOut = [](RfcAirMuxTest &t) { t.only_mux_timer_runs_out(); };
const AirStep kNoL2capChannel = [](RfcAirMuxTest &t) { t.l2cap_channels_taken(); };
AirStep peer_conn_rsp(uint16_t result) {
  return [=](RfcAirMuxTest &t) { t.peer_connection_response(result); };
}
AirStep peer_cfg_rsp(uint16_t result) {
  return [=](RfcAirMuxTest &t) { t.peer_config_response(result); };
}

// The record's own channel names it in the LCID table, and no other does.
void only_its_channel_names(const tRFC_MUX_CB &m) {
  for (uint16_t i = 0; i < RFCOMM_LCID_COUNT; ++i) {
    if (rfc_cb.p_rfc_lcid_mcb[i] == &m) {
      EXPECT_EQ(RFCOMM_LCID_BASE + i, m.lcid) << "an old channel still names it";
    }
  }
  EXPECT_EQ(rfc_find_lcid_mcb(m.lcid), &m);
}

using S = std::vector<std::string>;
const std::string kFail = "PORT_StartCnf(1)", kUp = "PORT_StartCnf(0)", kClose = "PORT_CloseInd";
const std::string kDiscReq = "disconnect req", kDiscRsp = "disconnect rsp";

class RfcAirRowTest : public RfcAirMuxTest, public ::testing::WithParamInterface<AirRow> {};

// clang-format off
const AirRow kAirRows[] = {
  // idle
  {"IdleStartConnectsPsm3", IDLE, true, start_req(), WAIT_CONN_CNF, {"connect req"}, {}, {}, RFC_MCB_INIT_INACT_TIMER},
  {"IdleStartWithoutAnL2capChannelFails", IDLE, true, then(kNoL2capChannel, start_req()), IDLE, {}, {}, {kFail}, -1,
   nullptr, [](const tRFC_MUX_CB &m) { EXPECT_EQ(m.lcid, 0); }},
  // A record a failed start left on its channel forgets that channel.
  {"IdleStartOnAFreshChannel", kIdleOnChannel, false, start_req(), WAIT_CONN_CNF, {"connect req"}, {}, {}, -1, nullptr,
   only_its_channel_names},
  {"IdleStartWithoutAnL2capChannelForgetsTheOldOne", kIdleOnChannel, false, then(kNoL2capChannel, start_req()), IDLE,
   {}, {}, {kFail}, -1, nullptr, [](const tRFC_MUX_CB &m) {
     EXPECT_EQ(m.lcid, 0);
     for (tRFC_MUX_CB *p : rfc_cb.p_rfc_lcid_mcb) EXPECT_NE(p, &m);
   }},
  {"IdleConnectIndAcceptsAndConfigures", IDLE, false, [](RfcAirMuxTest &t) { t.peer_connects_again(); }, CONFIGURE,
   {"connect rsp 0", "config req"}, {}, {}, RFC_MCB_ACCEPTOR_WAIT_SABME},
  {"IdleDiscGetsDmF", kIdleOnChannel, false, frame_in(kDisc, true), IDLE, {}, {ours(false, kDmF, false)}, {}},
  {"IdleUaDropped", kIdleOnChannel, false, frame_in(kUa, false), IDLE, {}, {}, {}},
  {"IdleDmDropped", kIdleOnChannel, false, frame_in(kDmF, false), IDLE, {}, {}, {}},
  {"IdleSabmeIgnored", kIdleOnChannel, false, frame_in(kSabme, true), IDLE, {}, {}, {}, -1,
   "RFCOMM MX ignored - evt:0 in state:0"},
  {"IdleStartRspIsAnError", kIdleOnChannel, false, start_rsp(0), IDLE, {}, {}, {}, -1, "Mx error state 0 event 7"},
  {"IdleConnectCnfIsAnError", kIdleOnChannel, false, l2cap_connect_cnf(0), IDLE, {}, {}, {}, -1,
   "Mx error state 0 event 9"},
  {"IdleConfigCnfIsAnError", kIdleOnChannel, false, l2cap_config(true), IDLE, {}, {}, {}, -1,
   "Mx error state 0 event 11"},
  {"IdleConfigIndIsAnError", kIdleOnChannel, false, l2cap_config(false), IDLE, {}, {}, {}, -1,
   "Mx error state 0 event 12"},
  // wait_conn_cnf
  {"WaitConnCnfConfirmSendsOurConfig", WAIT_CONN_CNF, true, peer_conn_rsp(0), CONFIGURE, {"config req"}, {}, {}},
  {"WaitConnCnfRefusalReachesThePorts", WAIT_CONN_CNF, true, peer_conn_rsp(L2CAP_CONN_NO_RESOURCES), IDLE, {}, {},
   {"PORT_StartCnf(4)"}},
  // L2CAP, still waiting for its connection, sends no answer.
  {"WaitConnCnfConfigIndAnswered", WAIT_CONN_CNF, true, l2cap_config(false), WAIT_CONN_CNF, {}, {}, {}, -1, nullptr,
   [](const tRFC_MUX_CB &m) {
     EXPECT_TRUE(m.peer_cfg_rcvd);
     EXPECT_EQ(m.peer_l2cap_mtu, RFCOMM_DEFAULT_MTU);
   }},
  {"WaitConnCnfTimeoutClosesAll", WAIT_CONN_CNF, true, kOnlyMuxTimerRunsOut, kReleased, {}, {}, {kClose}},
  {"WaitConnCnfLinkLossClosesAll", WAIT_CONN_CNF, true, [](RfcAirMuxTest &t) { t.link_lost(); }, kReleased, {}, {},
   {kClose}},
  {"WaitConnCnfStartIsAnError", WAIT_CONN_CNF, true, start_req(), WAIT_CONN_CNF, {}, {}, {}, -1,
   "Mx error state 1 event 6"},
  // configure
  {"ConfigureOurConfigAccepted", CONFIGURE, true, peer_cfg_rsp(0), CONFIGURE, {}, {}, {}},
  {"ConfigurePeersConfigAnswered", CONFIGURE, true, kPeerConfigRequest, CONFIGURE, {"config rsp 0"}, {}, {}},
  {"ConfigureBothDoneInitiatorSendsSabme", CONFIGURE, true, then(peer_cfg_rsp(0), kPeerConfigRequest), SABME_WAIT_UA,
   {"config rsp 0"}, {ours(true, kSabme, true)}, {}, RFC_T1_TIMEOUT},
  {"ConfigureBothDoneAcceptorWaitsForSabme", CONFIGURE, false, then(kPeerConfigRequest, peer_cfg_rsp(0)), WAIT_SABME,
   {"config rsp 0"}, {}, {}, RFC_MCB_ACCEPTOR_WAIT_SABME},
  {"ConfigureRefusedInitiatorDisconnects", CONFIGURE, true, peer_cfg_rsp(L2CAP_CFG_FAILED_NO_REASON), kReleased,
   {kDiscReq}, {}, {"PORT_StartCnf(2)"}},
  {"ConfigureRefusedAcceptorReleases", CONFIGURE, false, peer_cfg_rsp(L2CAP_CFG_FAILED_NO_REASON), kReleased, {}, {},
   {}},
  {"ConfigureTimeoutFailsTheStart", CONFIGURE, true, kOnlyMuxTimerRunsOut, IDLE, {kDiscReq}, {}, {kFail}},
  {"ConfigureDisconnectIndClosesAll", CONFIGURE, true, kPeerDisconnects, kReleased, {kDiscRsp}, {}, {kClose}},
  {"ConfigureStartIsAnError", CONFIGURE, true, start_req(), CONFIGURE, {}, {}, {}, -1, "Mx error state 2 event 6"},
  {"ConfigureConnectCnfIsAnError", CONFIGURE, true, l2cap_connect_cnf(0), CONFIGURE, {}, {}, {}, -1,
   "Mx error state 2 event 9"},
  // sabme_wait_ua
  {"SabmeWaitUaUaConnects", SABME_WAIT_UA, true, frame_in(kUa, false), CONNECTED, {}, {}, {kUp},
   RFC_MCB_RELEASE_INACT_TIMER},
  {"SabmeWaitUaDmFailsTheStart", SABME_WAIT_UA, true, frame_in(kDmF, false), IDLE, {kDiscReq}, {}, {kFail}},
  {"SabmeWaitUaTimeoutFailsTheStart", SABME_WAIT_UA, true, kTimerRunsOut, IDLE, {kDiscReq}, {}, {kFail}},
  {"SabmeWaitUaConfigCnfFailsTheStart", SABME_WAIT_UA, true, l2cap_config(true), IDLE, {kDiscReq}, {}, {kFail}},
  {"SabmeWaitUaReconfigurationFailsTheStart", SABME_WAIT_UA, true, kPeerConfigRequest, IDLE, {kDiscReq}, {}, {kFail}},
  {"SabmeWaitUaDisconnectIndClosesAll", SABME_WAIT_UA, true, kPeerDisconnects, kReleased, {kDiscRsp}, {}, {kClose}},
  {"SabmeWaitUaStartIsAnError", SABME_WAIT_UA, true, start_req(), SABME_WAIT_UA, {}, {}, {}, -1,
   "Mx error state 3 event 6"},
  {"SabmeWaitUaConnectCnfIsAnError", SABME_WAIT_UA, true, l2cap_connect_cnf(0), SABME_WAIT_UA, {}, {}, {}, -1,
   "Mx error state 3 event 9"},
  // wait_sabme
  {"WaitSabmeSabmeAsksThePorts", WAIT_SABME, false, frame_in(kSabme, true), CONNECTED, {}, {ours(false, kUa, false)},
   {"PORT_StartInd", kUp}, RFC_MCB_RELEASE_INACT_TIMER},
  {"WaitSabmeStartRefusedGetsDmF", WAIT_SABME, false, start_rsp(1), WAIT_SABME, {}, {ours(false, kDmF, false)}, {}},
  {"WaitSabmeStartAcceptedGetsUa", WAIT_SABME, false, start_rsp(0), CONNECTED, {}, {ours(false, kUa, false)}, {kUp}},
  {"WaitSabmeTimeoutClosesAll", WAIT_SABME, false, kTimerRunsOut, kReleased, {kDiscReq}, {}, {kClose}},
  {"WaitSabmeConfigCnfClosesAll", WAIT_SABME, false, l2cap_config(true), kReleased, {kDiscReq}, {}, {kClose}},
  {"WaitSabmeReconfigurationClosesAll", WAIT_SABME, false, kPeerConfigRequest, kReleased, {kDiscReq}, {}, {kClose}},
  {"WaitSabmeDisconnectIndClosesAll", WAIT_SABME, false, kPeerDisconnects, kReleased, {kDiscRsp}, {}, {kClose}},
  // connected
  {"ConnectedDiscInitiatorDisconnects", CONNECTED, true, frame_in(kDisc, true), kReleased, {kDiscReq},
   {ours(true, kUa, false)}, {kClose}},
  {"ConnectedDiscAcceptorWaitsForThePeer", CONNECTED, false, frame_in(kDisc, true), kReleased, {},
   {ours(false, kUa, false)}, {kClose}},
  {"ConnectedTimeoutSendsDisc", CONNECTED, true, kTimerRunsOut, DISC_WAIT_UA, {}, {ours(true, kDisc, true)}, {},
   RFC_DISC_TIMEOUT},
  {"ConnectedCloseSendsDisc", CONNECTED, false, mx_event(RFC_MX_EVENT_CLOSE_REQ), DISC_WAIT_UA, {},
   {ours(false, kDisc, true)}, {}, RFC_DISC_TIMEOUT},
  {"ConnectedDisconnectIndClosesAll", CONNECTED, true, kPeerDisconnects, kReleased, {kDiscRsp}, {}, {kClose}},
  {"ConnectedLinkLossClosesAll", CONNECTED, false, [](RfcAirMuxTest &t) { t.link_lost(); }, kReleased, {}, {},
   {kClose}},
  // The peer reconfigures the open channel: answered, and L2CAP asks again
  // for our configuration, so the channel opens once more.
  {"ConnectedReconfigurationAnswered", CONNECTED, true, kPeerConfigRequest, CONNECTED, {"config rsp 0", "config req"},
   {}, {}, -1, nullptr, [](const tRFC_MUX_CB &m) { EXPECT_EQ(m.peer_l2cap_mtu, RFCOMM_DEFAULT_MTU); }},
  // disc_wait_ua
  {"DiscWaitUaUaDisconnects", DISC_WAIT_UA, true, frame_in(kUa, false), kReleased, {kDiscReq}, {}, {}},
  {"DiscWaitUaDmDisconnects", DISC_WAIT_UA, false, frame_in(kDmF, false), kReleased, {kDiscReq}, {}, {}},
  {"DiscWaitUaTimeoutDisconnects", DISC_WAIT_UA, true, kTimerRunsOut, kReleased, {kDiscReq}, {}, {}},
  {"DiscWaitUaDiscGetsUa", DISC_WAIT_UA, true, frame_in(kDisc, true), DISC_WAIT_UA, {}, {ours(true, kUa, false)}, {}},
  {"DiscWaitUaStartReopensOnAFreshChannel", DISC_WAIT_UA, false, then(start_req(), frame_in(kUa, false)),
   WAIT_CONN_CNF, {kDiscReq, "connect req"}, {}, {}, RFC_MCB_INIT_INACT_TIMER, nullptr, [](const tRFC_MUX_CB &m) {
     EXPECT_TRUE(m.is_initiator);
     EXPECT_FALSE(m.restart_required || m.local_cfg_sent || m.peer_cfg_rcvd);
     only_its_channel_names(m);
   }},
  {"DiscWaitUaStartWithoutAnL2capChannelFails", DISC_WAIT_UA, true,
   then(then(start_req(), kNoL2capChannel), frame_in(kUa, false)), IDLE, {kDiscReq}, {}, {kFail}, -1, nullptr,
   [](const tRFC_MUX_CB &m) { EXPECT_EQ(m.lcid, 0); }},
  {"DiscWaitUaCloseDropped", DISC_WAIT_UA, true, mx_event(RFC_MX_EVENT_CLOSE_REQ), DISC_WAIT_UA, {}, {}, {}},
  {"DiscWaitUaDisconnectIndClosesAll", DISC_WAIT_UA, true, kPeerDisconnects, kReleased, {kDiscRsp}, {}, {kClose}},
};
// clang-format on

TEST_P(RfcAirRowTest, Row) {
  const AirRow &r = GetParam();
  reach(r.state, r.initiator);
  if (HasFatalFailure()) return;
  const uint16_t old_lcid = p_mcb_ != nullptr ? p_mcb_->lcid : 0;
  mark();
  r.event(*this);
  flush();
  ASSERT_NE(p_mcb_, nullptr);
  EXPECT_EQ(signalling_since(), r.signalling);
  EXPECT_EQ(frames_since(), r.frames);
  EXPECT_EQ(port_calls(), r.port);
  run([&] {
    if (r.next == kReleased) {
      EXPECT_EQ(p_mcb_->state, IDLE);
      EXPECT_EQ(p_mcb_->lcid, 0);
      EXPECT_EQ(p_mcb_->bd_addr[1], 0) << "the record was not released";
      EXPECT_FALSE(p_mcb_->tle.in_use);
      if (old_lcid != 0) {
        EXPECT_EQ(rfc_find_lcid_mcb(old_lcid), nullptr);
      }
    } else {
      EXPECT_EQ(p_mcb_->state, r.next);
    }
    if (r.check) r.check(*p_mcb_);
  });
  if (r.timer >= 0) {
    EXPECT_EQ(mux_timer_left(), r.timer);
  }
  if (r.logged != nullptr) {
    EXPECT_TRUE(log_.contains(r.logged)) << log_.dump();
  } else {
    EXPECT_FALSE(log_.contains("Mx error")) << log_.dump();
    EXPECT_FALSE(log_.contains("MX ignored")) << log_.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(StateTable, RfcAirRowTest, ::testing::ValuesIn(kAirRows),
                         [](const ::testing::TestParamInfo<AirRow> &info) { return std::string(info.param.name); });


// A record is taken per peer and freed when its multiplexer closes: a start
// for the peer's connected multiplexer gets that record as it is and
// cancels its pending release; once it is released, the peer's next
// connection takes the record after it.
TEST_F(RfcAirMuxTest, ARecordIsTakenPerPeerAndFreedWhenItsMultiplexerCloses) {
  reach(CONNECTED, false);
  ASSERT_EQ(p_mcb_, &rfc_cb.port.rfc_mcb[0]) << "the first record taken is index 0";
  EXPECT_EQ(mux_timer_left(), RFC_MCB_RELEASE_INACT_TIMER) << "no port: released in 2 s";
  BD_ADDR bda;
  std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
  tRFC_MUX_CB *again = nullptr;
  run([&] { again = rfc_alloc_multiplexer_channel(bda, true); });
  EXPECT_EQ(again, p_mcb_);
  EXPECT_FALSE(p_mcb_->is_initiator) << "returned as it is";
  EXPECT_EQ(mux_timer_left(), 0);
  rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER);
  EXPECT_EQ(next_rfcomm(200ms), "") << "the release was cancelled: no DISC";
  EXPECT_EQ(mux_state(), CONNECTED);

  const uint16_t first_lcid = local_cid_;
  peer_frame(kDisc, true);
  EXPECT_EQ(next_rfcomm(), ours(false, kUa, false));
  flush();
  run([&] {
    EXPECT_EQ(rfc_find_lcid_mcb(first_lcid), nullptr);
    EXPECT_EQ(p_mcb_->state, IDLE);
    EXPECT_EQ(p_mcb_->bd_addr[1], 0) << "zeroed";
  });
  peer_disconnects();
  ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  peer_connects_again();
  ASSERT_NE(p_mcb_, nullptr);
  EXPECT_EQ(p_mcb_, &rfc_cb.port.rfc_mcb[1]) << "the search starts after the last record taken";
  run([&] {
    EXPECT_EQ(rfc_cb.last_mux, 1);
    EXPECT_EQ(p_mcb_->state, CONFIGURE);
    EXPECT_EQ(memcmp(p_mcb_->bd_addr, bda, BD_ADDR_LEN), 0);
  });
}

// The peer reconfigures the connected multiplexer's channel with a smaller
// MTU: RFCOMM answers and takes the new MTU for its frames, L2CAP asks
// again for RFCOMM's own configuration (MTU 1691), and once the peer
// accepts, the channel is open again and the multiplexer still carries
// frames; the configuration timer no longer runs. A second reconfiguration
// names only a flush timeout: the frame limit stays at what MTU 500 allows,
// where the default of a first configuration without an MTU would overrun
// the peer.
TEST_F(RfcAirMuxTest, AReconfiguredChannelIsAnsweredAndOpensAgain) {
  reach(CONNECTED, false);
  run([&] { rfc_timer_stop(p_mcb_); });  // no port: it would close in 2 s
  uint8_t id = 0x30;
  for (const Bytes &options : {air::mtu_option(500), air::flush_timeout_option(100)}) {
    SCOPED_TRACE(hex(options));
    peer_->send_signalling(kHandle, {air::configuration_request(id, local_cid_, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->cmd.id, id++);
    EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(ours) << "nobody asked for our configuration: the channel stays in configuration";
    EXPECT_EQ(ours->cmd.u16(0), kPeerCid);
    const auto opts = ours->cmd.options(4);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].value, (Bytes{0x9B, 0x06})) << "MTU 1691";
    peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, local_cid_, 0, 0)});
    flush();
    run([&] {
      EXPECT_EQ(p_mcb_->state, CONNECTED);
      EXPECT_EQ(p_mcb_->peer_l2cap_mtu, 500 - RFCOMM_L2CAP_MTU_OVERHEAD);
      const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, local_cid_);
      ASSERT_NE(p_ccb, nullptr);
      EXPECT_EQ(p_ccb->chnl_state, CST_OPEN);
      EXPECT_FALSE(p_ccb->timer.in_use);
    });
  }
  // A frame for a DLCI no port is bound to still gets its DM.
  send_rfcomm(ctrl(2, true, kSabme));
  EXPECT_EQ(next_rfcomm(), hex(ctrl(2, true, kDmF)));
  rig_.advance_main_list(30);
  EXPECT_FALSE(peer_->wait_command(air::kDisconnectionRequest, 100ms));
}

// A client closes its multiplexer against a server that closes too: the
// server's UA to our DISC is followed at once by its own Disconnection
// Request, which crosses ours while the controller's one buffer holds ours.
// The link's idle timeout is 0, yet the server's request is answered, and
// the link drops only once the controller has completed the answer.
TEST_F(RfcAirMuxTest, AClientClosingAgainstAServerThatClosesTooAnswersItsRequestBeforeTheLinkDrops) {
  reach(CONNECTED, true);
  peer_->set_auto_complete(false);
  run([] {
    l2cair::controller_buffers(kAclSize, 1);
    EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeer, 0, BT_TRANSPORT_BR_EDR));
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->sent_unacked, 0);
  });
  mark();
  call([](tRFC_MUX_CB *m, uint16_t) { rfc_mx_sm_execute(m, RFC_MX_EVENT_CLOSE_REQ, nullptr); });
  EXPECT_EQ(next_rfcomm(), ours(true, kDisc, true));
  peer_->completed_packets(kHandle, 1);
  peer_frame(kUa, false);
  peer_->send_signalling(kHandle, {air::disconnection_request(0x05, local_cid_, kPeerCid)});
  const auto ours_req = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(ours_req);
  flush();
  run([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->link_state, LST_CONNECTED) << "dropped before the answer"; });
  peer_->completed_packets(kHandle, 1);  // our request
  const auto answer = peer_->wait_command(air::kDisconnectionResponse, 2s);
  ASSERT_TRUE(answer) << "the server's request was never answered";
  EXPECT_EQ(answer->cmd.id, 0x05);
  EXPECT_EQ(answer->cmd.u16(0), local_cid_);
  EXPECT_EQ(answer->cmd.u16(2), kPeerCid);
  peer_->completed_packets(kHandle, 1);
  const auto disc = peer_->wait_hci_command(0x0406, 2s);
  ASSERT_TRUE(disc);
  EXPECT_EQ(hex(*disc), "01 00 13");
  peer_->disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST);
  flush();
  EXPECT_EQ(signalling_since(), (std::vector<std::string>{"disconnect req", "disconnect rsp"}));
  run([&] { EXPECT_EQ(p_mcb_->state, IDLE); });
}

// Channels that name no multiplexer. The acceptor's multiplexer closed by
// the peer's DISC leaves its channel open until the peer closes it: what
// the peer sends on it is dropped with the lookup's trace and nothing goes
// back. A table entry left naming a record that now runs on another
// channel finds nothing either, and neither does 0x50, beyond the CIDs
// L2CAP hands out.
TEST_F(RfcAirMuxTest, ChannelsThatNameNoMultiplexerFindNothing) {
  reach(CONNECTED, false);
  const uint16_t orphan = local_cid_;
  peer_frame(kDisc, true);
  ASSERT_EQ(next_rfcomm(), ours(false, kUa, false));
  char lcid[8];
  snprintf(lcid, sizeof lcid, "0x%x", orphan);
  const std::string no_record = std::string("RFCOMM_BufDataInd LCID:") + lcid;
  struct Case {
    const char *name;
    Bytes frame;
  } const cases[] = {
      {"SABME on DLCI 0", ctrl(0, true, kSabme)},
      {"DISC on DLCI 0", ctrl(0, true, kDisc)},
      {"SABME on DLCI 2", ctrl(2, true, kSabme)},
      {"UIH on DLCI 2", uih(2, true, {0x41})},
      {"a Test command on DLCI 0", uih(0, true, {0x23, 0x03, 0x7E})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    send_rfcomm(c.frame);
    flush();
    EXPECT_EQ(frames_since(), S{});
    EXPECT_EQ(signalling_since(), S{});
    EXPECT_EQ(port_calls(), S{});
    EXPECT_TRUE(log_.contains(no_record)) << log_.dump();
  }
  // The peer reconfigures the channel: no record, no answer.
  mark();
  peer_config_request();
  flush();
  EXPECT_EQ(signalling_since(), S{});
  EXPECT_TRUE(log_.contains(std::string("RFCOMM_ConfigInd LCID:") + lcid)) << log_.dump();

  // A second channel from the peer, and the old channel's entry left
  // naming its record: the lookup sees the record's own LCID differ.
  const uint16_t second_peer_cid = 0x0042;
  ASSERT_EQ(peer_connects(second_peer_cid), L2CAP_CONN_OK);
  tRFC_MUX_CB *second = mux();
  ASSERT_NE(second, nullptr);
  run([&] { rfc_cb.p_rfc_lcid_mcb[orphan - RFCOMM_LCID_BASE] = second; });
  mark();
  peer_->send_frame(kHandle, orphan, ctrl(0, true, kSabme));
  flush();
  EXPECT_EQ(frames_since(), S{});
  char reused[80];
  snprintf(reused, sizeof reused, "rfc_find_lcid_mcb LCID reused LCID:0x%x current:0x%x", orphan, local_cid_);
  EXPECT_TRUE(log_.contains(reused)) << log_.dump();
  EXPECT_TRUE(log_.contains(no_record)) << log_.dump();
  run([&] {
    EXPECT_EQ(second->state, CONFIGURE) << "the record on the other channel is untouched";
    rfc_cb.p_rfc_lcid_mcb[orphan - RFCOMM_LCID_BASE] = nullptr;
  });

  // 0x50: a frame the peer sends there never reaches RFCOMM; L2CAP's
  // callbacks with it find no record.
  struct Callback {
    const char *name;
    std::function<void()> call;
    const char *logged;
  };
  const Callback callbacks[] = {
      {"a frame on the air", [] {}, nullptr},
      {"data",
       [] {
         const Bytes f = ctrl(0, true, kSabme);
         auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + f.size())));
         p->offset = 8;
         p->len = static_cast<uint16_t>(f.size());
         std::copy(f.begin(), f.end(), reinterpret_cast<uint8_t *>(p + 1) + 8);
         RFCOMM_BufDataInd(0x50, p);
       },
       "RFCOMM_BufDataInd LCID:0x50"},
      {"connect cnf", [] { RFCOMM_ConnectCnf(0x50, 0); }, "RFCOMM_ConnectCnf LCID:0x50"},
      {"config ind", [] { tL2CAP_CHNL_CFG c{}; RFCOMM_ConfigInd(0x50, &c); }, "RFCOMM_ConfigInd LCID:0x50"},
      {"config cnf", [] { tL2CAP_CHNL_CFG c{}; RFCOMM_ConfigCnf(0x50, &c); }, "RFCOMM_ConfigCnf no MCB LCID:0x50"},
      {"disconnect ind", [] { RFCOMM_DisconnectInd(0x50, true); }, "RFCOMM_DisconnectInd LCID:0x50"},
      {"congestion", [] { RFCOMM_CongestionStatusInd(0x50, true); }, "RFCOMM_CongestionStatusInd dropped LCID:0x50"},
  };
  for (const Callback &c : callbacks) {
    SCOPED_TRACE(c.name);
    mark();
    if (c.logged == nullptr) {
      peer_->send_frame(kHandle, 0x0050, ctrl(0, true, kSabme));
    } else {
      run(c.call);
    }
    flush();
    EXPECT_EQ(frames_since(), S{});
    EXPECT_EQ(signalling_since(), S{});
    EXPECT_EQ(port_calls(), S{});
    if (c.logged == nullptr) {
      EXPECT_FALSE(log_.contains("LCID:0x50")) << log_.dump();
    } else {
      EXPECT_TRUE(log_.contains("rfc_find_lcid_mcb LCID:0x50")) << log_.dump();
      EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
    }
  }

  // The peer closes the orphaned channel: answered, the missing record traced.
  mark();
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), orphan, kPeerCid)});
  flush();
  EXPECT_EQ(signalling_since(), S{kDiscRsp});
  EXPECT_TRUE(log_.contains(std::string("RFCOMM_DisconnectInd LCID:") + lcid)) << log_.dump();
}
}  // namespace
}  // namespace rfcair
