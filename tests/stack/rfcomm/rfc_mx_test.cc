// ctest: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// ctest: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd,rfc_port_sm_execute,rfc_inc_credit
// ctest: WRAP=rfc_process_pn,rfc_process_rpn,rfc_process_msc,rfc_process_rls,rfc_process_nsc,rfc_process_test_rsp
// ctest: WRAP=rfc_process_fcon,rfc_process_fcoff,rfc_process_l2cap_congestion
// RFCOMM's multiplexer: every row of its state table, its records and LCID
// table, its timers moved by injected ticks, frames for channels and links
// that do not exist, and the three orderings of a connection collision.
#include "rfc_world.h"

namespace rfctest {
namespace {

// Drives a multiplexer record into a chosen state and role, feeds it one event or frame, and
// compares what reached L2CAP, the peer and the port side with text written out beforehand. Events
// enter either straight through rfc_mx_sm_execute or through the RFCOMM_* callbacks, which first
// look the record up by its LCID. Expected values are plain strings, so they depend on fixed
// channel numbers such as 0x0040 and on the recordings being emptied as they are read. Cases in a
// loop share one world, and therefore end by releasing their record. Timers move when the test
// advances them.
constexpr uint8_t kReleased = 0xFE;  // back to idle with the record zeroed

using Step = std::function<void(tRFC_MUX_CB *)>;

// Wraps an event that needs no data: the state machine gets a null pointer. It bypasses the LCID
// lookup, so the row depends on the record's state and role alone.
Step ev(uint16_t event) {
  return [event](tRFC_MUX_CB *m) { rfc_mx_sm_execute(m, event, nullptr); };
}
// The state machine reads the result through a pointer. With 0xCCCC in the connect confirm, the
// row expects PORT_StartCnf(52428), the same number in decimal, which shows that L2CAP's own code
// is passed on unchanged.
Step ev_result(uint16_t event, uint16_t result) {
  return [event, result](tRFC_MUX_CB *m) {
    // The captured result is const inside the lambda, so a local copy supplies the writable
    // address. It lives just as long as the call.
    uint16_t r = result;
    rfc_mx_sm_execute(m, event, &r);
  };
}
// Sends a configuration whose fields are zero apart from the result, so it names no MTU. Result 0
// accepts and 1 refuses; conf_ind_mtu is the variant that carries an MTU.
Step cfg_event(uint16_t event, uint16_t result) {
  return [event, result](tRFC_MUX_CB *m) {
    tL2CAP_CHNL_CFG cfg{};
    cfg.result = result;
    rfc_mx_sm_execute(m, event, &cfg);
  };
}
// A frame from the peer on DLCI 0. The initiator sends commands with
// C/R = 1 and responses with 0; the acceptor the inverse.
Step peer_frame(uint8_t control, bool is_command) {
  // The peer's role is the inverse of this record's, read when the step runs and not when the
  // table is built. Against our initiator, a peer's UA is a response from the acceptor: false ==
  // false gives C/R = 1. Against our acceptor the same UA gets false == true, so 0.
  return [control, is_command](tRFC_MUX_CB *m) {
    const bool peer_initiator = !m->is_initiator;
    // The frame goes in as L2CAP would deliver it, so the LCID lookup and the frame parser are
    // exercised as well as the state machine.
    RFCOMM_BufDataInd(m->lcid, rx_buf(ctrl_frame(0, is_command == peer_initiator, control)));
  };
}
// The frame this side sends on DLCI 0.
std::string our_frame(bool initiator, uint8_t control, bool is_command) {
  // The C/R bit is set when role and kind agree: an initiator's SABME gives true == true, so 1; an
  // acceptor's UA gives false == false, so 1 too; an initiator's UA gives 0. A wrong role in the
  // code under test therefore shows up as a different hex string.
  return hex(ctrl_frame(0, is_command == initiator, control));
}
const std::string kSabmeI = our_frame(true, 0x3F, true);
const std::string kUaA = our_frame(false, 0x73, false);
const std::string kUaI = our_frame(true, 0x73, false);
const std::string kDmFA = our_frame(false, 0x1F, false);
const std::string kDmFI = our_frame(true, 0x1F, false);
const std::string kDiscI = our_frame(true, 0x53, true);
const std::string kDiscA = our_frame(false, 0x53, true);

// One transition: the start state and role, the stimulus, and what must follow. The three lists
// are compared whole and in order, so an empty list demands silence.
struct Row {
  const char *name;
  uint8_t state;
  bool initiator;
  Step event;
  // A plain IDLE checks the state alone, while kReleased also demands a cleared LCID, address,
  // timer and table entry. A failed start such as "configure timeout" ends in IDLE, whereas a
  // disconnect indication ends in kReleased.
  uint8_t next;  // or kReleased
  std::vector<std::string> l2cap;
  std::vector<std::string> frames;
  std::vector<std::string> port;
  int timer = -1;          // seconds left afterwards; -1: not looked at
  // Text the log must contain. When it is null the row demands the opposite: neither "Mx error"
  // nor "ignored" may have been logged, so an unexpected event cannot pass unnoticed.
  const char *logged = nullptr;
};

// PSM 3, then the channel handed out for it. The strings below name 0x0040 too, which is why the
// LCID counter is put back between rows.
const std::string kConnReq = "ConnectReq 0x0003 -> 0x0040";
const std::string kCfgReq = "ConfigReq 0x0040";
const std::string kCfgRsp = "ConfigRsp 0x0040 0";
const std::string kDisc = "DisconnectReq 0x0040";
// The number in parentheses is the result given to the port side, so a failed start and a
// successful one are told apart in the recorded calls.
const std::string kFail = "PORT_StartCnf(1)";
const std::string kUp = "PORT_StartCnf(0)";
const std::string kCloseAll = "PORT_CloseInd";

using S = std::vector<std::string>;
// Short names keep a table row on one line. The numbers in the expected log lines are these
// states: "state:5" in the "connected UA" row is CONNECTED.
constexpr uint8_t IDLE = RFC_MX_STATE_IDLE, WAIT_CONN_CNF = RFC_MX_STATE_WAIT_CONN_CNF,
                  CONFIGURE = RFC_MX_STATE_CONFIGURE, SABME_WAIT_UA = RFC_MX_STATE_SABME_WAIT_UA,
                  WAIT_SABME = RFC_MX_STATE_WAIT_SABME, CONNECTED = RFC_MX_STATE_CONNECTED,
                  DISC_WAIT_UA = RFC_MX_STATE_DISC_WAIT_UA;

// A peer's configuration request with an MTU, given directly to the state machine. With 672 the
// multiplexer answers with kCfgRsp; the channel is configured once our own request has been
// confirmed too.
Step conf_ind_mtu(uint16_t mtu) {
  return [mtu](tRFC_MUX_CB *m) {
    tL2CAP_CHNL_CFG cfg{};
    cfg.mtu_present = true;
    cfg.mtu = mtu;
    rfc_mx_sm_execute(m, RFC_MX_EVENT_CONF_IND, &cfg);
  };
}
// Runs two steps on the same record, for transitions that need both. The configure rows use the
// two orders, since either side's configuration may finish first. In "start then UA" the start
// request must come first: it is remembered during the close, and the UA then leads to
// DisconnectReq followed by a new ConnectReq.
Step both(Step a, Step b) {
  return [a, b](tRFC_MUX_CB *m) {
    a(m);
    b(m);
  };
}

// clang-format off
const Row kRows[] = {
  // idle
  {"idle start", IDLE, true, ev(RFC_MX_EVENT_START_REQ), WAIT_CONN_CNF, {kConnReq}, {}, {}},
  {"idle connect ind", IDLE, false,
   [](tRFC_MUX_CB *m) { m->lcid = kLcid; uint8_t id = kId; rfc_mx_sm_execute(m, RFC_MX_EVENT_CONN_IND, &id); },
   CONFIGURE, {"ConnectRsp id 7 0x0040 0 0", kCfgReq}, {}, {}, RFC_MCB_ACCEPTOR_WAIT_SABME},
  {"idle DISC", IDLE, false, peer_frame(0x53, true), IDLE, {}, {kDmFA}, {}},
  {"idle UA", IDLE, false, peer_frame(0x73, false), IDLE, {}, {}, {}},
  {"idle DM", IDLE, false, peer_frame(0x1F, false), IDLE, {}, {}, {}},
  {"idle start rsp", IDLE, true, ev_result(RFC_MX_EVENT_START_RSP, 0), IDLE, {}, {}, {}, -1, "Mx error state 0 event 7"},
  {"idle connect cnf", IDLE, true, ev_result(RFC_MX_EVENT_CONN_CNF, 0), IDLE, {}, {}, {}, -1, "Mx error state 0 event 9"},
  {"idle config cnf", IDLE, true, cfg_event(RFC_MX_EVENT_CONF_CNF, 0), IDLE, {}, {}, {}, -1, "Mx error state 0 event 11"},
  {"idle config ind", IDLE, true, cfg_event(RFC_MX_EVENT_CONF_IND, 0), IDLE, {}, {}, {}, -1, "Mx error state 0 event 12"},
  {"idle SABME", IDLE, false, peer_frame(0x3F, true), IDLE, {}, {}, {}, -1, "RFCOMM MX ignored - evt:0 in state:0"},
  {"idle close req", IDLE, true, ev(RFC_MX_EVENT_CLOSE_REQ), IDLE, {}, {}, {}, -1, "RFCOMM MX ignored - evt:8 in state:0"},
  // wait_conn_cnf
  {"wait_conn_cnf confirm", WAIT_CONN_CNF, true, ev_result(RFC_MX_EVENT_CONN_CNF, 0), CONFIGURE, {kCfgReq}, {}, {}},
  {"wait_conn_cnf confirm fails", WAIT_CONN_CNF, true, ev_result(RFC_MX_EVENT_CONN_CNF, 0xCCCC), IDLE, {}, {},
   {"PORT_StartCnf(52428)"}},
  {"wait_conn_cnf config ind", WAIT_CONN_CNF, true, conf_ind_mtu(672), WAIT_CONN_CNF, {kCfgRsp}, {}, {}},
  {"wait_conn_cnf timeout", WAIT_CONN_CNF, true, ev(RFC_EVENT_TIMEOUT), kReleased, {kDisc}, {}, {kCloseAll}},
  {"wait_conn_cnf disconnect ind", WAIT_CONN_CNF, true, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
  {"wait_conn_cnf start", WAIT_CONN_CNF, true, ev(RFC_MX_EVENT_START_REQ), WAIT_CONN_CNF, {}, {}, {}, -1,
   "Mx error state 1 event 6"},
  // configure
  {"configure our config done", CONFIGURE, true, cfg_event(RFC_MX_EVENT_CONF_CNF, 0), CONFIGURE, {}, {}, {}},
  {"configure peer's config done", CONFIGURE, true, conf_ind_mtu(672), CONFIGURE, {kCfgRsp}, {}, {}},
  {"configure both, initiator", CONFIGURE, true, both(conf_ind_mtu(672), cfg_event(RFC_MX_EVENT_CONF_CNF, 0)),
   SABME_WAIT_UA, {kCfgRsp}, {kSabmeI}, {}, RFC_T1_TIMEOUT},
  {"configure both, acceptor", CONFIGURE, false, both(cfg_event(RFC_MX_EVENT_CONF_CNF, 0), conf_ind_mtu(672)),
   WAIT_SABME, {kCfgRsp}, {}, {}, RFC_MCB_ACCEPTOR_WAIT_SABME},
  {"configure refused, initiator", CONFIGURE, true, cfg_event(RFC_MX_EVENT_CONF_CNF, 1), kReleased, {kDisc}, {},
   {kFail}},
  {"configure refused, acceptor", CONFIGURE, false, cfg_event(RFC_MX_EVENT_CONF_CNF, 1), kReleased, {}, {}, {}},
  {"configure timeout", CONFIGURE, true, ev(RFC_EVENT_TIMEOUT), IDLE, {kDisc}, {}, {kFail}},
  {"configure disconnect ind", CONFIGURE, true, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
  {"configure start", CONFIGURE, true, ev(RFC_MX_EVENT_START_REQ), CONFIGURE, {}, {}, {}, -1, "Mx error state 2 event 6"},
  {"configure connect cnf", CONFIGURE, true, ev_result(RFC_MX_EVENT_CONN_CNF, 0), CONFIGURE, {}, {}, {}, -1,
   "Mx error state 2 event 9"},
  // sabme_wait_ua
  {"sabme_wait_ua UA", SABME_WAIT_UA, true, peer_frame(0x73, false), CONNECTED, {}, {}, {kUp},
   RFC_MCB_RELEASE_INACT_TIMER},
  {"sabme_wait_ua DM", SABME_WAIT_UA, true, peer_frame(0x1F, false), IDLE, {kDisc}, {}, {kFail}},
  {"sabme_wait_ua timeout", SABME_WAIT_UA, true, ev(RFC_EVENT_TIMEOUT), IDLE, {kDisc}, {}, {kFail}},
  {"sabme_wait_ua config cnf", SABME_WAIT_UA, true, cfg_event(RFC_MX_EVENT_CONF_CNF, 0), IDLE, {kDisc}, {}, {kFail}},
  {"sabme_wait_ua config ind", SABME_WAIT_UA, true, cfg_event(RFC_MX_EVENT_CONF_IND, 0), IDLE, {kDisc}, {}, {kFail}},
  {"sabme_wait_ua disconnect ind", SABME_WAIT_UA, true, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
  {"sabme_wait_ua start", SABME_WAIT_UA, true, ev(RFC_MX_EVENT_START_REQ), SABME_WAIT_UA, {}, {}, {}, -1,
   "Mx error state 3 event 6"},
  {"sabme_wait_ua connect cnf", SABME_WAIT_UA, true, ev_result(RFC_MX_EVENT_CONN_CNF, 0), SABME_WAIT_UA, {}, {}, {},
   -1, "Mx error state 3 event 9"},
  // wait_sabme
  {"wait_sabme SABME", WAIT_SABME, false, peer_frame(0x3F, true), CONNECTED, {}, {kUaA}, {"PORT_StartInd", kUp}},
  {"wait_sabme refused", WAIT_SABME, false, ev_result(RFC_MX_EVENT_START_RSP, 1), WAIT_SABME, {}, {kDmFA}, {}},
  {"wait_sabme accepted", WAIT_SABME, false, ev_result(RFC_MX_EVENT_START_RSP, 0), CONNECTED, {}, {kUaA}, {kUp}},
  {"wait_sabme timeout", WAIT_SABME, false, ev(RFC_EVENT_TIMEOUT), kReleased, {kDisc}, {}, {kCloseAll}},
  {"wait_sabme config cnf", WAIT_SABME, false, cfg_event(RFC_MX_EVENT_CONF_CNF, 0), kReleased, {kDisc}, {}, {kCloseAll}},
  {"wait_sabme config ind", WAIT_SABME, false, cfg_event(RFC_MX_EVENT_CONF_IND, 0), kReleased, {kDisc}, {}, {kCloseAll}},
  {"wait_sabme disconnect ind", WAIT_SABME, false, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
  // connected
  {"connected DISC, initiator", CONNECTED, true, peer_frame(0x53, true), kReleased, {kDisc}, {kUaI}, {kCloseAll}},
  {"connected DISC, acceptor", CONNECTED, false, peer_frame(0x53, true), kReleased, {}, {kUaA}, {kCloseAll}},
  {"connected timeout", CONNECTED, true, ev(RFC_EVENT_TIMEOUT), DISC_WAIT_UA, {}, {kDiscI}, {}, RFC_DISC_TIMEOUT},
  {"connected close", CONNECTED, false, ev(RFC_MX_EVENT_CLOSE_REQ), DISC_WAIT_UA, {}, {kDiscA}, {}, RFC_DISC_TIMEOUT},
  {"connected disconnect ind", CONNECTED, true, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
  {"connected config ind", CONNECTED, true, conf_ind_mtu(672), CONNECTED, {kCfgRsp}, {}, {}},
  {"connected UA", CONNECTED, true, peer_frame(0x73, false), CONNECTED, {}, {}, {}, -1,
   "RFCOMM MX ignored - evt:1 in state:5"},
  // disc_wait_ua
  {"disc_wait_ua UA", DISC_WAIT_UA, true, peer_frame(0x73, false), kReleased, {kDisc}, {}, {}},
  {"disc_wait_ua DM", DISC_WAIT_UA, false, peer_frame(0x1F, false), kReleased, {kDisc}, {}, {}},
  {"disc_wait_ua timeout", DISC_WAIT_UA, true, ev(RFC_EVENT_TIMEOUT), kReleased, {kDisc}, {}, {}},
  {"disc_wait_ua DISC", DISC_WAIT_UA, true, peer_frame(0x53, true), DISC_WAIT_UA, {}, {kUaI}, {}},
  {"disc_wait_ua start then UA", DISC_WAIT_UA, false,
   both(ev(RFC_MX_EVENT_START_REQ), peer_frame(0x73, false)), WAIT_CONN_CNF, {kDisc, kConnReq}, {}, {},
   RFC_MCB_INIT_INACT_TIMER},
  {"disc_wait_ua close", DISC_WAIT_UA, true, ev(RFC_MX_EVENT_CLOSE_REQ), DISC_WAIT_UA, {}, {}, {}},
  {"disc_wait_ua disconnect ind", DISC_WAIT_UA, true, ev(RFC_MX_EVENT_DISC_IND), kReleased, {}, {}, {kCloseAll}},
};
// clang-format on

class RfcMuxTest : public RfcWorld {};

// Runs the table in one world. Reading l2(), sent() and port_calls() also empties them, so a row
// compares just its own traffic; a new row must not rely on anything an earlier one left behind.
TEST_F(RfcMuxTest, EveryRowOfTheStateTable) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.name);
    tRFC_MUX_CB *p_mcb = mux_in(r.state, r.initiator);
    ASSERT_NE(p_mcb, nullptr);
    run([&] { r.event(p_mcb); });
    EXPECT_EQ(l2(), r.l2cap);
    EXPECT_EQ(sent(), r.frames);
    EXPECT_EQ(port_calls(), r.port);
    if (r.next == kReleased) {
      // Release zeroes the record, and idle is state 0, so state alone would not tell a released
      // record from one that merely returned to idle. The checks that follow look at the other
      // fields.
      EXPECT_EQ(p_mcb->state, IDLE);
      EXPECT_EQ(p_mcb->lcid, 0);
      // The OR of the first and last address bytes is 0 only when both are 0, so one comparison
      // covers the two ends of the address.
      EXPECT_EQ(p_mcb->bd_addr[0] | p_mcb->bd_addr[5], 0) << "the record was not released";
      EXPECT_EQ(timer_left(p_mcb), 0);
      // The table is indexed from LCID 0x40, so entry 0 belongs to channel 0x0040. A pointer left
      // here would let later data for that channel reach a freed record.
      EXPECT_EQ(rfc_cb.p_rfc_lcid_mcb[0], nullptr);
    } else {
      EXPECT_EQ(p_mcb->state, r.next);
    }
    // The default of -1 skips the check; a row with 0 would demand a stopped timer.
    if (r.timer >= 0) {
      EXPECT_EQ(timer_left(p_mcb), r.timer);
    }
    if (r.logged != nullptr) {
      EXPECT_TRUE(log_.contains(r.logged)) << log_.dump();
    } else {
      EXPECT_FALSE(log_.contains("Mx error")) << log_.dump();
      EXPECT_FALSE(log_.contains("ignored")) << log_.dump();
    }
    // A row may end with its record still in use, with a timer running or a channel in the LCID
    // table. Releasing it here stops that from leaking into the next row.
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    // Rows that connect take an LCID from this counter. Without the reset the next one would get
    // 0x0041 and miss the expected "0x0040" strings.
    g_l2.next_lcid = kLcid;
  }
}

// Checks both directions of configuration: which options of the peer's request survive in our
// answer and what frame limit is derived from it, then what our own request asks for.
TEST_F(RfcMuxTest, OurConfigurationAndTheAnswerToThePeers) {
  struct Case {
    const char *name;
    bool mtu_present;
    uint16_t mtu;
    // The L2CAP MTU less 6 bytes of RFCOMM overhead: 1000 gives 994 and 48 gives 42. When the peer
    // names no MTU, L2CAP's default of 672 applies and gives 666.
    uint16_t peer_l2cap_mtu;
  };
  const Case cases[] = {
      {"no MTU", false, 0, 666},
      {"MTU 1000", true, 1000, 994},
      {"MTU 48", true, 48, 42},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = mux_in(CONFIGURE, false);
    run([&] {
      tL2CAP_CHNL_CFG cfg{};
      cfg.mtu_present = c.mtu_present;
      cfg.mtu = c.mtu;
      // The flush timeout and QoS options are marked present so that their removal from the answer
      // can be seen, and FCR so that its return can.
      cfg.flush_tout_present = true;
      cfg.flush_tout = 100;
      cfg.qos_present = true;
      cfg.fcr_present = true;
      // A nonzero result in the request shows that the answer's 0 is set by RFCOMM and not carried
      // over from the structure it was handed.
      cfg.result = 3;
      RFCOMM_ConfigInd(kLcid, &cfg);
    });
    EXPECT_EQ(p_mcb->peer_l2cap_mtu, c.peer_l2cap_mtu);
    ASSERT_EQ(g_l2.cfg_rsps.size(), 1u);
    const tL2CAP_CHNL_CFG &rsp = g_l2.cfg_rsps[0];
    EXPECT_EQ(rsp.result, 0);
    EXPECT_FALSE(rsp.mtu_present);
    EXPECT_FALSE(rsp.flush_tout_present);
    EXPECT_FALSE(rsp.qos_present);
    EXPECT_TRUE(rsp.fcr_present) << "other options go back as the peer sent them";
    // The list of full configurations is separate from the strings l2() returns. It has to be
    // emptied here, or the size check of 1 would fail in the next case.
    g_l2.cfg_rsps.clear();
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
  }
  // Our own: MTU 1691 and nothing else.
  mux_in(CONFIGURE, true);
  ASSERT_FALSE(g_l2.cfg_reqs.empty());
  // The request list is not cleared above, so the last entry is the one belonging to the set-up
  // just made.
  const tL2CAP_CHNL_CFG &req = g_l2.cfg_reqs.back();
  EXPECT_TRUE(req.mtu_present);
  EXPECT_EQ(req.mtu, 1691);
  EXPECT_FALSE(req.flush_tout_present || req.qos_present || req.fcr_present || req.fcs_present || req.ext_fs_present);
  // A start request sets the peer's MTU to 666 until the peer says otherwise.
  EXPECT_EQ(rfc_cb.port.rfc_mcb[rfc_cb.last_mux].peer_l2cap_mtu, 666);
}

// The peer reconfigures the connected multiplexer's channel: an MTU it
// names is taken, and one that names none keeps the frame limit the
// channel has (not the default a first configuration without one gets).
TEST_F(RfcMuxTest, AReconfigurationWithoutAnMtuKeepsTheFrameLimit) {
  // The limit must not depend on who opened the multiplexer, so both roles run the same sequence.
  for (const bool initiator : {true, false}) {
    SCOPED_TRACE(initiator ? "initiator" : "acceptor");
    tRFC_MUX_CB *p_mcb = mux_in(CONNECTED, initiator);
    ASSERT_NE(p_mcb, nullptr);
    ASSERT_EQ(p_mcb->peer_l2cap_mtu, 672 - RFCOMM_L2CAP_MTU_OVERHEAD);
    // First a new MTU, 1000 - 6 = 994. It differs from the default's 666, so the next step can
    // tell a kept limit from a reset one.
    run([&] { conf_ind_mtu(1000)(p_mcb); });
    EXPECT_EQ(p_mcb->peer_l2cap_mtu, 1000 - RFCOMM_L2CAP_MTU_OVERHEAD);
    run([&] {
      tL2CAP_CHNL_CFG cfg{};
      cfg.flush_tout_present = true;
      cfg.flush_tout = 100;
      RFCOMM_ConfigInd(kLcid, &cfg);
    });
    EXPECT_EQ(p_mcb->peer_l2cap_mtu, 1000 - RFCOMM_L2CAP_MTU_OVERHEAD);
    EXPECT_EQ(p_mcb->state, CONNECTED);
    // Both requests are answered, and nothing else goes to L2CAP: the multiplexer stays connected
    // without configuring its own side again.
    EXPECT_EQ(l2(), (S{kCfgRsp, kCfgRsp}));
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    g_l2.next_lcid = kLcid;
  }
}

// Checks the callback table handed to L2CAP entry by entry, because each event from a channel
// reaches the multiplexer through it. The null entries are callbacks RFCOMM does not offer.
TEST_F(RfcMuxTest, StartUpRegistersPsm3) {
  run([] { RFCOMM_Init(); });
  EXPECT_EQ(l2(), S{"Register 0x0003"});
  const tL2CAP_APP_CBACKS &cb = *g_l2.p_reg;
  EXPECT_EQ(cb.connect_ind, RFCOMM_ConnectInd);
  EXPECT_EQ(cb.connect_cfm, RFCOMM_ConnectCnf);
  EXPECT_EQ(cb.connect_pnd, nullptr);
  EXPECT_EQ(cb.config_ind, RFCOMM_ConfigInd);
  EXPECT_EQ(cb.config_cfm, RFCOMM_ConfigCnf);
  EXPECT_EQ(cb.disconnect_ind, RFCOMM_DisconnectInd);
  EXPECT_EQ(cb.disconnect_cfm, nullptr);
  EXPECT_EQ(cb.qos_violation_ind, RFCOMM_QoSViolationInd);
  EXPECT_EQ(cb.data_ind, RFCOMM_BufDataInd);
  EXPECT_EQ(cb.congestion_status, RFCOMM_CongestionStatusInd);
  EXPECT_EQ(cb.tx_complete, nullptr);
  // BT_TRACE_LEVEL_READ returns the current level without changing it: 2 after start-up, and 4
  // once that has been set.
  EXPECT_EQ(PORT_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_EQ(PORT_SetTraceLevel(4), 4);
  EXPECT_EQ(PORT_SetTraceLevel(BT_TRACE_LEVEL_READ), 4);
  // The search for a free record begins after last_mux. Starting at 7, one past the last index,
  // makes it wrap so that the first allocation gets index 0.
  EXPECT_EQ(rfc_cb.last_mux, 7);
}

// ---- Records -------------------------------------------------------------------

BD_ADDR kPeers[8] = {{1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 2}, {1, 0, 0, 0, 0, 3}, {1, 0, 0, 0, 0, 4},
                     {1, 0, 0, 0, 0, 5}, {1, 0, 0, 0, 0, 6}, {1, 0, 0, 0, 0, 7}, {1, 0, 0, 0, 0, 8}};

// Follows records from allocation through reuse and exhaustion to release. The order matters: the
// last search succeeds because one record alone has been freed.
TEST_F(RfcMuxTest, AllocationAndRelease) {
  run([] {
    // The first record is index 0; each record is started with a 60-second timer.
    tRFC_MUX_CB *p0 = rfc_alloc_multiplexer_channel(kPeers[0], true);
    ASSERT_EQ(p0, &rfc_cb.port.rfc_mcb[0]);
    EXPECT_TRUE(p0->is_initiator);
    EXPECT_EQ(btu_remaining_time(&p0->tle), RFC_MCB_INIT_INACT_TIMER);
    // An idle record is free: the next allocation takes the next index.
    EXPECT_EQ(rfc_alloc_multiplexer_channel(kPeers[1], false), &rfc_cb.port.rfc_mcb[1]);
    EXPECT_FALSE(rfc_cb.port.rfc_mcb[1].is_initiator);
    // The states are set by hand because a record counts as taken by its state, not by having been
    // allocated.
    for (int i = 0; i < MAX_BD_CONNECTIONS; ++i) rfc_cb.port.rfc_mcb[i].state = RFC_MX_STATE_CONFIGURE;
    // A record in use for the same peer is returned as it is ...
    EXPECT_EQ(rfc_alloc_multiplexer_channel(rfc_cb.port.rfc_mcb[0].bd_addr, false), p0);
    EXPECT_TRUE(p0->is_initiator);
    // ... and a connected one's pending release is cancelled.
    p0->state = RFC_MX_STATE_CONNECTED;
    // The release timer closes a multiplexer without ports. A new user who gets this record must
    // find the timer stopped, or the link would close under it.
    rfc_timer_start(p0, RFC_MCB_RELEASE_INACT_TIMER);
    EXPECT_EQ(rfc_alloc_multiplexer_channel(kPeers[0], true), p0);
    EXPECT_FALSE(p0->tle.in_use);
    // All seven in use: none for an eighth peer.
    EXPECT_EQ(rfc_alloc_multiplexer_channel(kPeers[7], true), nullptr);
  });
  tRFC_MUX_CB *p_mcb = &rfc_cb.port.rfc_mcb[3];
  tPORT_RECORD *p_port = place_port(p_mcb, 5, 8);
  run([&] {
    p_mcb->lcid = 0x45;
    // The LCID is stored twice, in the record and in the table, and a lookup needs both to agree.
    rfc_save_lcid_mcb(p_mcb, 0x45);
    // Congestion makes the two frames below wait in cmd_q, which gives the release something to
    // free.
    p_mcb->l2cap_congested = true;
    rfc_send_disc(p_mcb, 0);  // held in the command queue
    rfc_send_ua(p_mcb, 8);
    EXPECT_EQ(p_mcb->cmd_q.count, 2);
    rfc_timer_start(p_mcb, 20);
    rfc_release_multiplexer_channel(p_mcb);
    EXPECT_EQ(rfc_find_lcid_mcb(0x45), nullptr);
    EXPECT_EQ(p_port->p_mcb, nullptr);
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_IDLE);
    EXPECT_EQ(p_mcb->cmd_q.count, 0);
    EXPECT_EQ(p_mcb->port_inx[8], 0);
    // Freed: the next search, after the last index allocated, finds it.
    EXPECT_EQ(rfc_alloc_multiplexer_channel(kPeers[7], true), p_mcb);
  });
  // The queued DISC and UA were discarded by the release and did not go out on the channel being
  // given up.
  EXPECT_TRUE(sent().empty());
}

// Probes the table's edges. LCID 0x40 is the first entry, 0x3F lies just below it, 0x4F is the
// last and 0x50 is one past it; the two outside the range must be logged and not used as an index.
TEST_F(RfcMuxTest, TheLcidTable) {
  tRFC_MUX_CB *p_mcb = mux_in(CONNECTED, true);
  run([&] {
    EXPECT_EQ(rfc_find_lcid_mcb(kLcid), p_mcb);
    EXPECT_EQ(rfc_find_lcid_mcb(0x50), nullptr);
    EXPECT_EQ(rfc_find_lcid_mcb(0x3F), nullptr);
    EXPECT_EQ(rfc_find_lcid_mcb(0x4F), nullptr);  // in range, empty
    // The entry's record now runs on another channel: the old LCID finds nothing.
    p_mcb->lcid = 0x0041;
    EXPECT_EQ(rfc_find_lcid_mcb(kLcid), nullptr);
  });
  EXPECT_TRUE(log_.contains("rfc_find_lcid_mcb LCID:0x50"));
  EXPECT_TRUE(log_.contains("rfc_find_lcid_mcb LCID:0x3f"));
  EXPECT_TRUE(log_.contains("rfc_find_lcid_mcb LCID reused LCID:0x40 current:0x41"));
}

// No multiplexer exists here. Each callback must log and return without creating one, sending a
// frame or calling the port side.
TEST_F(RfcMuxTest, CallbacksForAChannelWithoutMultiplexer) {
  struct Case {
    const char *name;
    std::function<void()> call;
    const char *logged;
    // Empty except for the disconnect indication that asks for an answer: L2CAP still waits for
    // its response even though RFCOMM no longer knows the channel.
    S l2cap;
  };
  const Case cases[] = {
      {"data", [] { RFCOMM_BufDataInd(0x50, rx_buf(ctrl_frame(0, true, 0x3F))); }, "RFCOMM_BufDataInd LCID:0x50", {}},
      {"data on a free entry", [] { RFCOMM_BufDataInd(0x44, rx_buf(ctrl_frame(0, true, 0x3F))); },
       "RFCOMM_BufDataInd LCID:0x44", {}},
      {"connect cnf", [] { RFCOMM_ConnectCnf(0x44, 0); }, "RFCOMM_ConnectCnf LCID:0x44", {}},
      {"config ind", [] { tL2CAP_CHNL_CFG c{}; RFCOMM_ConfigInd(0x44, &c); }, "RFCOMM_ConfigInd LCID:0x44", {}},
      {"config cnf", [] { tL2CAP_CHNL_CFG c{}; RFCOMM_ConfigCnf(0x44, &c); }, "RFCOMM_ConfigCnf no MCB LCID:0x44", {}},
      {"disconnect ind answered", [] { RFCOMM_DisconnectInd(0x44, true); }, "RFCOMM_DisconnectInd LCID:0x44",
       {"DisconnectRsp 0x0044"}},
      {"congestion", [] { RFCOMM_CongestionStatusInd(0x44, true); }, "RFCOMM_CongestionStatusInd dropped LCID:0x44",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases expect similar messages, so the log is emptied to make sure a match comes from
    // this call.
    log_.clear();
    run(c.call);
    EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
    EXPECT_EQ(l2(), c.l2cap);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(port_calls().empty());
  }
}

TEST_F(RfcMuxTest, FramesForADataLink) {
  struct Case {
    const char *name;
    bool bound;       // a port on DLCI 4
    // Selects the multiplexer's flow mode, which decides whether a UIH frame can carry a credit
    // byte. With data and 5 credits the port gets the data event first and the credits second;
    // with credits and no data it gets just the credits.
    bool credit_flow;
    Bytes frame;      // from the peer (the initiator: commands C/R = 1)
    S frames;         // what we answer
    S port;
  };
  // We are the acceptor: our responses carry C/R = 1.
  const std::string dm_f1 = hex(ctrl_frame(4, true, 0x1F)), dm_f0 = hex(ctrl_frame(4, true, 0x0F));
  const std::string ua = hex(ctrl_frame(4, true, 0x73));
  const Case cases[] = {
      {"SABME without server", false, false, ctrl_frame(4, true, 0x3F), {dm_f1}, {}},
      {"DISC", false, false, ctrl_frame(4, true, 0x53), {dm_f1}, {}},
      {"UIH command without P/F", false, false, uih_frame(4, true, {1, 2}), {dm_f0}, {}},
      {"UA response dropped", false, false, ctrl_frame(4, false, 0x73), {}, {}},
      {"DM response dropped", false, false, ctrl_frame(4, false, 0x1F), {}, {}},
      {"UIH to the port", true, false, uih_frame(4, true, {1, 2}), {}, {"rfc_port_sm_execute(4)"}},
      {"UIH with credits", true, true, uih_frame(4, true, {1}, 5), {}, {"rfc_port_sm_execute(4)", "rfc_inc_credit(5)"}},
      {"credits only", true, true, uih_frame(4, true, {}, 6), {}, {"rfc_inc_credit(6)"}},
      {"empty UIH", true, false, uih_frame(4, true, {}), {}, {}},
      // The port's link is open.
      {"SABME to the port", true, false, ctrl_frame(4, true, 0x3F), {ua}, {"rfc_port_sm_execute(0)"}},
      {"DISC to the port", true, false, ctrl_frame(4, true, 0x53), {ua}, {"rfc_port_sm_execute(3)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = mux_in(CONNECTED, false);
    tPORT_RECORD *p_port = c.bound ? place_port(p_mcb, 3, 4) : nullptr;
    // Set after mux_in, since the mode belongs to this case and not to the way the multiplexer
    // came up.
    p_mcb->flow = c.credit_flow ? PORT_FC_CREDIT : PORT_FC_TS710;
    receive(c.frame);
    EXPECT_EQ(sent(), c.frames);
    EXPECT_EQ(port_calls(), c.port);
    run([&] {
      // The port keeps the data it was handed.
      if (p_port != nullptr) {
        while (void *b = GKI_dequeue(&p_port->rx.queue)) GKI_freebuf(b);
        // Clearing the port returns it to unused, so a following case without a bound port does
        // not find this one.
        memset(p_port, 0, sizeof(*p_port));
      }
      rfc_release_multiplexer_channel(p_mcb);
    });
  }
}

// Two reasons for refusal: no free record, and a peer whose multiplexer is already up. Neither may
// disturb the multiplexers that exist.
TEST_F(RfcMuxTest, IncomingConnectionsThatAreRefused) {
  run([] {
    // Fills the seven records with incoming connections on LCIDs 0x40 to 0x46, leaving 0x47 as the
    // next channel.
    for (uint16_t i = 0; i < MAX_BD_CONNECTIONS; ++i)
      RFCOMM_ConnectInd(kPeers[i], static_cast<uint16_t>(kLcid + i), BT_PSM_RFCOMM, static_cast<uint8_t>(i));
  });
  // Reads and drops the answers to the seven accepted connections, so that the checks below see
  // the refusals alone.
  l2();
  // No record left: refused with 4, the table entry cleared.
  run([] {
    // Entry 7 belongs to LCID 0x47. A pointer is planted there because an entry that was empty
    // beforehand could not show that the refusal clears it.
    rfc_cb.p_rfc_lcid_mcb[7] = &rfc_cb.port.rfc_mcb[0];
    RFCOMM_ConnectInd(kPeers[7], 0x47, BT_PSM_RFCOMM, 9);
    EXPECT_EQ(rfc_cb.p_rfc_lcid_mcb[7], nullptr);
  });
  EXPECT_EQ(l2(), S{"ConnectRsp id 9 0x0047 4 0"});
  // A second channel from a peer whose multiplexer is up: refused with 4.
  run([] {
    rfc_cb.port.rfc_mcb[2].state = RFC_MX_STATE_CONNECTED;
    RFCOMM_ConnectInd(kPeers[2], 0x48, BT_PSM_RFCOMM, 10);
  });
  EXPECT_EQ(l2(), S{"ConnectRsp id 10 0x0048 4 0"});
  // The refused second channel must not replace the first: the record still runs on 0x42.
  EXPECT_EQ(rfc_cb.port.rfc_mcb[2].lcid, kLcid + 2);
}

// ---- Collisions ------------------------------------------------------------------

constexpr uint16_t kPeerLcid = 0x0041;
// L2CAP's identifier of the peer's request. The answer may come much later, after the collision is
// settled, and must still carry this number to match the request.
constexpr uint8_t kPeerId = 9;

// Sets up a collision once and lets the tests settle it in different ways. A test calls collide()
// first, then delivers the deciding event; where this side yields, expect_acceptor() carries the
// peer's channel on to a working multiplexer. It needs the port that collide() stored.
class RfcCollisionTest : public RfcMuxTest {
 protected:
  // Our start request is out; a client port waits on DLCI 4; then the
  // peer's own connection for RFCOMM arrives.
  tRFC_MUX_CB *collide() {
    tRFC_MUX_CB *p_mcb = mux_in(WAIT_CONN_CNF, true);
    // The port is placed as waiting and not yet open, so it must be confirmed and start its own
    // negotiation once the multiplexer is up.
    port_ = place_port(p_mcb, 2, 4, false);
    run([] { RFCOMM_ConnectInd(kPeer, kPeerLcid, BT_PSM_RFCOMM, kPeerId); });
    EXPECT_EQ(l2(), S{}) << "the peer's request is held";
    EXPECT_EQ(p_mcb->pending_lcid, kPeerLcid);
    // The wait is not one fixed length, so a range is checked, and tests that need the exact value
    // read it with timer_left.
    const int32_t left = timer_left(p_mcb);
    EXPECT_GE(left, 2);
    EXPECT_LE(left, 11);
    EXPECT_TRUE(log_.contains(
        "RFCOMM_ConnectInd start timer for collision, initiator's LCID(0x40), acceptor's LCID(0x41)"));
    return p_mcb;
  }
  // This side became the acceptor on the peer's channel: its port moved to
  // DLCI 5, and the peer's SABME brings it up with the port confirmed.
  void expect_acceptor(tRFC_MUX_CB *p_mcb) {
    EXPECT_FALSE(p_mcb->is_initiator);
    EXPECT_EQ(p_mcb->lcid, kPeerLcid);
    EXPECT_EQ(p_mcb->pending_lcid, kPeerLcid) << "kept until the peer's SABME";
    EXPECT_EQ(p_mcb->state, CONFIGURE);
    // The lowest bit of a DLCI depends on which side opened the multiplexer, so a change of role
    // turns 4 into 5. The slot moves while the port's index in it stays 2; the map and the port's
    // own dlci must change together or frames would miss the port.
    EXPECT_EQ(p_mcb->port_inx[4], 0);
    EXPECT_EQ(p_mcb->port_inx[5], 2);
    EXPECT_EQ(port_->dlci, 5);
    EXPECT_TRUE(log_.contains("RFCOMM MX - DLCI:4 -> 5"));
    run([&] {
      // The old channel must be forgotten and the new one known before configuration starts, since
      // the callbacks below find the record by the peer's LCID.
      EXPECT_EQ(rfc_find_lcid_mcb(kLcid), nullptr);
      EXPECT_EQ(rfc_find_lcid_mcb(kPeerLcid), p_mcb);
      tL2CAP_CHNL_CFG cfg{};
      RFCOMM_ConfigInd(kPeerLcid, &cfg);
      tL2CAP_CHNL_CFG ok{};
      // Both halves are needed to leave CONFIGURE. As acceptor this side then waits for the peer's
      // SABME and sends none.
      RFCOMM_ConfigCnf(kPeerLcid, &ok);
    });
    EXPECT_EQ(p_mcb->state, WAIT_SABME);
    port_calls();
    sent();
    // The peer is now the initiator, so its command has C/R = 1. In the PN that follows the UA,
    // the first value byte is DLCI 5, and 0x9B 0x02 is N1 with the low byte first: 0x029B = 667.
    receive(ctrl_frame(0, true, 0x3F), kPeerLcid);
    // UA, then the moved port's PN on its odd DLCI: credits offered, N1 667.
    EXPECT_EQ(sent(), (S{kUaA, hex(uih_frame(0, false, mx(0x80, true, {5, 0xF0, 0, 0, 0x9B, 0x02, 0, 7})))}));
    EXPECT_EQ(port_calls(), S{kUp}) << "no start indication: the waiting port is confirmed";
    EXPECT_EQ(p_mcb->state, CONNECTED);
    EXPECT_EQ(p_mcb->pending_lcid, 0);
    EXPECT_EQ(timer_left(p_mcb), 0) << "a port is bound: no release timer";
  }
  tPORT_RECORD *port_ = nullptr;
};

// Our channel wins, so the held request is refused with 4 before our own configuration goes out.
// The role, and with it the port's DLCI 4, stays as it was.
TEST_F(RfcCollisionTest, OurConfirmFirstKeepsUsInitiator) {
  tRFC_MUX_CB *p_mcb = collide();
  run([] { RFCOMM_ConnectCnf(kLcid, 0); });
  EXPECT_EQ(l2(), (S{"ConnectRsp id 9 0x0041 4 0", kCfgReq}));
  EXPECT_TRUE(log_.contains("RFCOMM_ConnectCnf peer gave up pending LCID(0x41)"));
  EXPECT_TRUE(p_mcb->is_initiator);
  EXPECT_EQ(p_mcb->pending_lcid, 0);
  EXPECT_EQ(p_mcb->port_inx[4], 2);
  // The collision timer is stopped: configuration may take its time.
  EXPECT_EQ(timer_left(p_mcb), 0);
  // The collision wait is at most 11 seconds, so a timer still running would have expired by now
  // and changed the state.
  advance(11);
  EXPECT_EQ(p_mcb->state, CONFIGURE);
  EXPECT_EQ(l2(), S{});
}

// L2CAP turned our channel down, so there is nothing to disconnect: the held request is accepted
// at once and configured. The client port must not learn of the failure, since the peer's channel
// will serve it.
TEST_F(RfcCollisionTest, OurConfirmFailingMakesUsAcceptor) {
  tRFC_MUX_CB *p_mcb = collide();
  run([] { RFCOMM_ConnectCnf(kLcid, L2CAP_CONN_NO_RESOURCES); });
  EXPECT_EQ(l2(), (S{"ConnectRsp id 9 0x0041 0 0", "ConfigReq 0x0041"}));
  EXPECT_TRUE(log_.contains("RFCOMM_ConnectCnf retry as acceptor on pending LCID(0x41)"));
  EXPECT_TRUE(port_calls().empty()) << "no failure reaches the port";
  expect_acceptor(p_mcb);
}

TEST_F(RfcCollisionTest, TheTimerFirstMakesUsAcceptor) {
  tRFC_MUX_CB *p_mcb = collide();
  // Stops one second short of expiry to show that the peer's request stays held until then.
  advance(timer_left(p_mcb) - 1);
  EXPECT_EQ(p_mcb->state, WAIT_CONN_CNF);
  advance(1);
  // Our own unanswered channel is given up before the peer's is accepted, so the record has one
  // channel at a time. In the failed-confirm case this DisconnectReq is absent.
  EXPECT_EQ(l2(), (S{kDisc, "ConnectRsp id 9 0x0041 0 0", "ConfigReq 0x0041"}));
  EXPECT_TRUE(log_.contains("RFCOMM MX retry as acceptor in collision case - evt:5 in state:1"));
  EXPECT_TRUE(port_calls().empty());
  expect_acceptor(p_mcb);
  // Our own channel's late confirm finds nothing.
  run([] { RFCOMM_ConnectCnf(kLcid, 0); });
  EXPECT_TRUE(log_.contains("RFCOMM_ConnectCnf LCID:0x40"));
}

// ---- Timers -----------------------------------------------------------------------

TEST_F(RfcMuxTest, TimersRunOutWithInjectedTicks) {
  struct Case {
    const char *name;
    uint8_t state;
    bool initiator;
    // The full length in seconds, written as a number so that a changed timer constant is noticed
    // here.
    int seconds;  // the timer's length
    uint8_t next;
    S l2cap;
    S frames;
    S port;
  };
  const Case cases[] = {
      {"acceptor waiting for the peer's configuration", CONFIGURE, false, 120, IDLE, {kDisc}, {}, {kFail}},
      {"UA to our SABME", SABME_WAIT_UA, true, 20, IDLE, {kDisc}, {}, {kFail}},
      {"the peer's SABME", WAIT_SABME, false, 120, kReleased, {kDisc}, {}, {kCloseAll}},
      {"UA to our DISC", DISC_WAIT_UA, true, 3, kReleased, {kDisc}, {}, {}},
      // Up with no port: the activity check closes it after 2 seconds.
      {"no data link", CONNECTED, false, 2, DISC_WAIT_UA, {}, {kDiscA}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = mux_in(c.state, c.initiator);
    if (c.state == CONNECTED) {
      // With no port bound, confirming the start is what begins the 2-second release timer. The
      // recorded call is dropped afterwards, because it belongs to the set-up.
      run([&] { PORT_StartCnf(p_mcb, 0); });
      port_calls();
    }
    EXPECT_EQ(timer_left(p_mcb), c.seconds);
    // Checks both sides of the limit: one second before it nothing has happened, and the last
    // second brings the whole reaction.
    advance(c.seconds - 1);
    EXPECT_EQ(p_mcb->state, c.state);
    EXPECT_EQ(l2(), S{});
    advance(1);
    EXPECT_EQ(l2(), c.l2cap);
    EXPECT_EQ(sent(), c.frames);
    EXPECT_EQ(port_calls(), c.port);
    // A released record reads as idle, so the marker is mapped to that state; the table test
    // checks the rest of the clearing.
    EXPECT_EQ(p_mcb->state, c.next == kReleased ? IDLE : c.next);
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
  }
}

// Compares the check with a data link left and with none. The flag is_disc_initiator chooses
// between closing at once and waiting out the release timer.
TEST_F(RfcMuxTest, TheActivityCheck) {
  tRFC_MUX_CB *p_mcb = mux_in(CONNECTED, true);
  place_port(p_mcb, 4, 6);
  run([&] {
    rfc_timer_stop(p_mcb);
    p_mcb->is_disc_initiator = true;
    rfc_check_mcb_active(p_mcb);  // a link is left: nothing
  });
  // The flag is cleared even though a link remains. If it stayed set, a later check could close at
  // once although the peer ended the last link.
  EXPECT_FALSE(p_mcb->is_disc_initiator);
  EXPECT_EQ(timer_left(p_mcb), 0);
  // We closed the last link: DISC at once.
  run([&] {
    // A zero slot means no port on that DLCI; with the last one gone, the check finds the
    // multiplexer unused.
    p_mcb->port_inx[6] = 0;
    p_mcb->is_disc_initiator = true;
    rfc_check_mcb_active(p_mcb);
  });
  EXPECT_EQ(sent(), S{kDiscI});
  EXPECT_EQ(p_mcb->state, DISC_WAIT_UA);
  EXPECT_EQ(timer_left(p_mcb), RFC_DISC_TIMEOUT);
}

// Control frames made while L2CAP is congested wait in the command queue and go out later in the
// order they were made.
TEST_F(RfcMuxTest, CongestionHoldsControlFrames) {
  tRFC_MUX_CB *p_mcb = mux_in(CONNECTED, true);
  run([&] {
    p_mcb->l2cap_congested = true;
    rfc_send_disc(p_mcb, 2);
    rfc_send_dm(p_mcb, 4, false);
  });
  EXPECT_TRUE(sent().empty());
  run([&] {
    p_mcb->l2cap_congested = false;
    // Passing null adds no new frame and just sends what is queued. The order shows in the result:
    // DISC on DLCI 2, then the DM on DLCI 4, whose 0x0F reflects the false given for its final
    // bit.
    rfc_check_send_cmd(p_mcb, nullptr);
  });
  EXPECT_EQ(sent(), (S{hex(ctrl_frame(2, true, 0x53)), hex(ctrl_frame(4, false, 0x0F))}));
}

TEST_F(RfcMuxTest, PortTimersReachTheDataLink) {
  run([] {
    tPORT_RECORD *p_port = &rfc_cb.port.port[0];
    // The timer entry carries its port's address as the parameter, which is how an expiry finds
    // the port. The timer type routes it to the port's state machine, where it arrives as event 5.
    p_port->rfc_tle.param = reinterpret_cast<uintptr_t>(p_port);
    btu_start_timer(&p_port->rfc_tle, BTU_TTYPE_RFCOMM_PORT, 1);
  });
  advance(1);
  EXPECT_EQ(port_calls(), S{"rfc_port_sm_execute(5)"});
}

}  // namespace
}  // namespace rfctest
