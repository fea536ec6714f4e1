// ctest: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// ctest: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd,rfc_port_sm_execute,rfc_inc_credit
// ctest: WRAP=rfc_process_pn,rfc_process_rpn,rfc_process_msc,rfc_process_rls,rfc_process_nsc,rfc_process_test_rsp
// ctest: WRAP=rfc_process_fcon,rfc_process_fcoff,rfc_process_l2cap_congestion
// ctest: WRAP=btm_sec_mx_access_request,btm_sec_abort_access_req
// RFCOMM's negotiation on a data link, fed directly: PN deciding the flow
// and the frame size, RPN's fall-back from RTR to RTC to none, MSC and the
// connected event, RLS mapped to events, commands for DLCIs without a
// port, responses nobody waits for, and the 20-second response timer.
#include "rfc_port_world.h"

namespace rfctest {
namespace {

using Neg = RfcPortWorld;

TEST_F(Neg, ThePeersAnswerToOurPn) {
  struct Case {
    const char *name;
    Bytes answer;  // PN response value for DLCI 6
    uint8_t flow;
    uint16_t mtu;  // mtu and peer_mtu after
    uint16_t credit_tx;
    bool tx_stopped;
  };
  const Case cases[] = {
      {"credits accepted", pn_value(6, 0xE0, 667, 7), PORT_FC_CREDIT, 667, 7, false},
      {"credits accepted, none given", pn_value(6, 0xE0, 667, 0), PORT_FC_CREDIT, 667, 0, true},
      {"CL 0: TS 07.10 flow, K ignored", pn_value(6, 0x00, 667, 5), PORT_FC_TS710, 667, 0, false},
      {"N1 below our mtu", pn_value(6, 0xE0, 200, 7), PORT_FC_CREDIT, 200, 7, false},
      {"N1 above our mtu", pn_value(6, 0xE0, 1000, 7), PORT_FC_CREDIT, 667, 7, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = create(false, 3);
    EXPECT_EQ(sent(), (S{our_mx(kPn, true, pn_value(6, 0xF0, 667, 7))})) << "CL 0xF0 offered with 7 credits";
    EXPECT_EQ(port(h)->rfc_expected_rsp, RFC_RSP_PN);
    peer_mx(kPn, false, c.answer);
    EXPECT_EQ(p_mcb->flow, c.flow);
    EXPECT_EQ(port(h)->mtu, c.mtu);
    EXPECT_EQ(port(h)->peer_mtu, c.mtu);
    EXPECT_EQ(port(h)->credit_tx, c.credit_tx);
    EXPECT_EQ(port(h)->tx.peer_fc, c.tx_stopped);
    EXPECT_EQ(port(h)->rfc_expected_rsp, 0);
    EXPECT_EQ(sec(), S{"check orig psm 3 proto 3 chan 3"}) << "the link opens next";
    run([&] { RFCOMM_RemoveConnection(h); });
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    sent();
    sec();
    mgmt();
  }
}

TEST_F(Neg, ThePeersPnToOurServer) {
  struct Case {
    const char *name;
    uint8_t flow_before;
    Bytes pn;  // command value for DLCI 6
    Bytes answer;
    uint8_t flow;
    uint16_t credit_tx;
    bool tx_stopped;
  };
  const Case cases[] = {
      {"first PN, CL 0xF0 K 0", PORT_FC_UNDEFINED, pn_value(6, 0xF0, 667, 0), pn_value(6, 0xE0, 667, 7),
       PORT_FC_CREDIT, 0, true},
      {"first PN, CL 0xF0 K 3, N1 200", PORT_FC_UNDEFINED, pn_value(6, 0xF0, 200, 3), pn_value(6, 0xE0, 200, 7),
       PORT_FC_CREDIT, 3, false},
      {"first PN, CL 0", PORT_FC_UNDEFINED, pn_value(6, 0x00, 667, 4), pn_value(6, 0x00, 667, 0), PORT_FC_TS710, 0,
       false},
      {"CL 0xF0 on a TS 07.10 multiplexer", PORT_FC_TS710, pn_value(6, 0xF0, 667, 4), pn_value(6, 0x00, 667, 0),
       PORT_FC_TS710, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(false);
    const uint16_t h = create(true, 3);
    run([&] { p_mcb->flow = c.flow_before; });
    peer_mx(kPn, true, c.pn);
    EXPECT_EQ(sent(), S{our_mx(kPn, false, c.answer)});
    EXPECT_EQ(p_mcb->flow, c.flow);
    EXPECT_EQ(port(h)->credit_tx, c.credit_tx);
    EXPECT_EQ(port(h)->tx.peer_fc, c.tx_stopped);
    // The PN alone binds the waiting server to the sender's multiplexer.
    EXPECT_EQ(port(h)->p_mcb, p_mcb);
    EXPECT_EQ(p_mcb->port_inx[6], h);
    EXPECT_EQ(memcmp(port(h)->bd_addr, kPeer, BD_ADDR_LEN), 0);
    run([&] { RFCOMM_RemoveServer(h); });
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    sent();
  }
}

TEST_F(Neg, APnWhileTheMultiplexerClosesGetsDm) {
  tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_DISC_WAIT_UA, true);
  ini_ = true;
  const uint16_t h = create(true, 3);
  peer_mx(kPn, true, pn_value(7, 0xF0, 667, 7));
  EXPECT_EQ(sent(), S{our_rsp(7, kDm)});
  EXPECT_TRUE(log_.contains("***** MX PN while disconnecting *****"));
  EXPECT_EQ(port(h)->p_mcb, nullptr) << "the server is not bound";
  run([&] { RFCOMM_RemoveServer(h); });
  (void)p_mcb;
}

// Commands for a DLCI with neither a port nor a waiting server; responses
// for it are dropped.
TEST_F(Neg, CommandsForADlciWithoutAPort) {
  struct Case {
    const char *name;
    uint8_t type;
    Bytes value;
    S answer;
  };
  const uint8_t d = dlci_octet(8);
  tRFC_MUX_CB *p_mcb = up(true);
  const Case cases[] = {
      {"PN", kPn, pn_value(8, 0xF0, 667, 7), {our_rsp(8, kDm)}},
      {"RPN query", kRpn, {d}, {our_mx(kRpn, false, {d, 0, 0, 0, 0, 0, 0, 0})}},
      {"RPN settings", kRpn, {d, 7, 0x0B, 0x0C, 0x11, 0x13, 0x01, 0x0C},
       {our_mx(kRpn, false, {d, 7, 0, 0x0C, 0, 0, 0, 0})}},
      {"RLS", kRls, {d, 0x05}, {our_mx(kRls, false, {d, 0x05})}},
      {"MSC", kMsc, {d, 0x8D}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(c.type, true, c.value);
    EXPECT_EQ(sent(), c.answer);
    if (c.type != kPn) {
      peer_mx(c.type, false, c.value);
      EXPECT_EQ(sent(), S{}) << "the response is dropped";
    }
  }
  EXPECT_EQ(mgmt(), Codes{});
  (void)p_mcb;
}

// A one-octet RPN query carries no settings: a waiting server's answer
// names none (mask 0), whatever an earlier RPN on the multiplexer set.
TEST_F(Neg, AnRpnQueryAfterAnRpnWithSettingsIsAnsweredWithMask0) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = create(true, 5);
  const uint8_t d8 = dlci_octet(8), d11 = dlci_octet(11);
  peer_mx(kRpn, true, {d8, 7, 0x0B, 0x0C, 0x11, 0x13, 0x01, 0x0C});
  EXPECT_EQ(sent(), S{our_mx(kRpn, false, {d8, 7, 0, 0x0C, 0, 0, 0, 0})});
  peer_mx(kRpn, true, {d11});
  EXPECT_EQ(sent(), S{our_mx(kRpn, false, {d11, 0, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(port(h)->p_mcb, p_mcb) << "the query reached the waiting server";
  run([&] { RFCOMM_RemoveServer(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
  sent();
  mgmt();
}

// A serial-port client asks for the peer's settings first, then for
// hardware flow control: RTR, then RTC, then none; our MSC follows.
TEST_F(Neg, TheRpnFallBackChain) {
  const uint8_t d = dlci_octet(6);
  const Bytes rtr_ask = {d, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x0C};
  const Bytes rtc_ask = {d, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x30};
  const std::string msc = our_mx(kMsc, true, {d, 0x0D});  // DTR and RTS of a serial port
  struct Step {
    Bytes answer;  // the peer's RPN response
    S sent;        // what we send then
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    uint8_t fc;  // the peer flow-control bits at the end
  };
  const Bytes reply_none = {d, 3, 3, 0x00, 0x11, 0x13, 0, 0};
  const Case cases[] = {
      {"RTR both ways in the reply", {{{d, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x3F}, {msc}}}, 0x0C},
      {"RTC both ways in the reply", {{{d, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x3F}, {msc}}}, 0x30},
      {"RTR accepted", {{reply_none, {our_mx(kRpn, true, rtr_ask)}}, {{d, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x0C}, {msc}}}, 0x0C},
      {"RTR refused, RTC accepted",
       {{reply_none, {our_mx(kRpn, true, rtr_ask)}},
        {{d, 3, 3, 0x00, 0x11, 0x13, 0, 0}, {our_mx(kRpn, true, rtc_ask)}},
        {{d, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x30}, {msc}}},
       0x30},
      {"both refused: none, with success",
       {{reply_none, {our_mx(kRpn, true, rtr_ask)}},
        {{d, 3, 3, 0x00, 0x11, 0x13, 0, 0}, {our_mx(kRpn, true, rtc_ask)}},
        {{d, 3, 3, 0x00, 0x11, 0x13, 0, 0}, {msc}}},
       0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = create(false, 3, 667, 0x1103);
    sent();
    peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
    sec_done(0);
    sent();
    peer_rsp(6, kUa);
    EXPECT_EQ(mgmt(), (Codes{{0, h}}));
    EXPECT_EQ(sent(), S{our_mx(kRpn, true, {d})}) << "the query, before any MSC";
    for (const Step &s : c.steps) {
      EXPECT_TRUE(port(h)->rfc_tle.in_use) << "a response is awaited";
      peer_mx(kRpn, false, s.answer);
      EXPECT_EQ(sent(), s.sent);
    }
    EXPECT_EQ(port(h)->peer_port_pars.fc_type, c.fc);
    EXPECT_EQ(port(h)->rfc_expected_rsp, RFC_RSP_MSC);
    EXPECT_EQ(mgmt(), Codes{});
    run([&] {
      rfc_port_timer_stop(port(h));
      memset(port(h), 0, sizeof(tPORT_RECORD));
      rfc_release_multiplexer_channel(p_mcb);
    });
  }
}

// An answer to our settings whose flow-control bits match none of the
// rules: the negotiation stops there, without a result and without MSC.
TEST_F(Neg, AnRpnAnswerMatchingNoRuleStopsWithoutAResult) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = open_client(p_mcb, 3);
  const uint8_t d = dlci_octet(6);
  peer_mx(kMsc, false, {d, 0x8D});
  peer_mx(kMsc, true, {d, 0x8D});
  sent();
  events();
  tPORT_LINE_PARAMS pars = port(h)->user_port_pars;
  run([&] {
    port(h)->peer_port_pars.fc_type = 0x01;  // XON/XOFF in, as a peer's RPN set it
    port(h)->port_ctrl &= static_cast<uint8_t>(~PORT_CTRL_REQ_SENT);
    RFCOMM_PortNegReq(p_mcb, 6, &pars);
  });
  EXPECT_EQ(sent(), S{our_mx(kRpn, true, {d, 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F})});
  peer_mx(kRpn, false, {d, 3, 3, 0x00, 0x11, 0x13, 0x01, 0x00});
  EXPECT_EQ(sent(), S{}) << "no MSC, no further RPN";
  EXPECT_EQ(port(h)->rfc_expected_rsp, 0);
  EXPECT_FALSE(port(h)->rfc_tle.in_use);
  EXPECT_EQ(mgmt(), Codes{});
  EXPECT_EQ(events(), Codes{});
  run([&] { RFCOMM_RemoveConnection(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(Neg, ModemStatusAndTheConnectedEvent) {
  struct Case {
    const char *name;
    Bytes msc;  // the peer's MSC command value for DLCI 6
    uint32_t events;
  };
  const uint8_t d = dlci_octet(6);
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = open_client(p_mcb, 3);
  // Our MSC answered: not yet connected, the peer's is missing.
  peer_mx(kMsc, false, {d, 0x8D});
  EXPECT_EQ(events(), Codes{});
  EXPECT_FALSE(port(h)->rfc_tle.in_use);
  const Case cases[] = {
      {"the peer's first MSC: connected, signals on", {d, 0x8D},
       PORT_EV_CONNECTED | PORT_EV_DSR | PORT_EV_DSRS | PORT_EV_CTS | PORT_EV_CTSS | PORT_EV_RLSD | PORT_EV_RLSDS},
      {"a second MSC, DCD off: changes only", {d, 0x0D}, PORT_EV_RLSD},
      {"ring on", {d, 0x4D}, PORT_EV_RING},
      {"a break", {d, 0x4D, 0x33}, PORT_EV_BREAK},
      {"nothing changed", {d, 0x4D}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(kMsc, true, c.msc);
    EXPECT_EQ(sent(), S{our_mx(kMsc, false, c.msc)}) << "answered at once with the same status";
    EXPECT_EQ(events(), c.events == 0 ? Codes{} : (Codes{{c.events, h}}));
  }
  EXPECT_EQ(port(h)->port_ctrl, 0x0F);
  EXPECT_EQ(mgmt(), Codes{});
  run([&] { RFCOMM_RemoveConnection(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(Neg, LineStatusFromThePeer) {
  struct Case {
    const char *name;
    uint8_t octet;  // as sent, bit 0 set
    uint32_t events;
    uint8_t line_status;  // accumulated
  };
  const Case cases[] = {
      {"overrun", 0x03, PORT_EV_OVERRUN, 0x02},
      {"parity", 0x05, PORT_EV_ERR, 0x06},
      {"framing and overrun", 0x0B, PORT_EV_OVERRUN | PORT_EV_ERR, 0x0E},
      {"no error", 0x01, 0, 0x0E},
  };
  const uint8_t d = dlci_octet(6);
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = open_client(p_mcb, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(kRls, true, {d, c.octet});
    EXPECT_EQ(sent(), S{our_mx(kRls, false, {d, c.octet})}) << "answered with the same status";
    EXPECT_EQ(events(), c.events == 0 ? Codes{} : (Codes{{c.events, h}}));
    EXPECT_EQ(port(h)->line_status, c.line_status);
  }
  // Our own RLS waits for its response.
  run([&] { RFCOMM_LineStatusReq(p_mcb, 6, 0x02); });
  EXPECT_EQ(sent(), S{our_mx(kRls, true, {d, 0x03})});
  EXPECT_EQ(port(h)->rfc_expected_rsp, RFC_RSP_MSC | RFC_RSP_RLS);
  peer_mx(kRls, false, {d, 0x03});
  EXPECT_EQ(port(h)->rfc_expected_rsp, RFC_RSP_MSC);
  run([&] { RFCOMM_RemoveConnection(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(Neg, ResponsesNobodyWaitsForAreDropped) {
  const uint8_t d = dlci_octet(6);
  struct Case {
    const char *name;
    uint8_t type;
    Bytes value;
  };
  const Case cases[] = {
      {"PN", kPn, pn_value(6, 0xE0, 100, 1)},
      {"RPN", kRpn, {d, 7, 3, 0x0C, 0x11, 0x13, 0x7F, 0x3F}},
      {"RLS", kRls, {d, 0x03}},
  };
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = open_client(p_mcb, 3);  // our MSC is awaited
  const tPORT_RECORD before = *port(h);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(c.type, false, c.value);
    EXPECT_EQ(sent(), S{});
    EXPECT_EQ(port(h)->mtu, before.mtu);
    EXPECT_EQ(port(h)->credit_tx, before.credit_tx);
    EXPECT_EQ(port(h)->line_status, 0);
    EXPECT_EQ(port(h)->peer_port_pars.baud_rate, before.peer_port_pars.baud_rate);
    EXPECT_EQ(port(h)->rfc_expected_rsp, RFC_RSP_MSC);
    EXPECT_TRUE(port(h)->rfc_tle.in_use) << "the MSC's timer still runs";
  }
  // Our MSC answered twice: the second is dropped.
  peer_mx(kMsc, false, {d, 0x8D});
  peer_mx(kMsc, false, {d, 0x8D});
  EXPECT_EQ(port(h)->port_ctrl, PORT_CTRL_REQ_SENT | PORT_CTRL_REQ_CONFIRMED);
  EXPECT_EQ(events(), Codes{});
  EXPECT_EQ(mgmt(), Codes{});
  run([&] { RFCOMM_RemoveConnection(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// One response missing for 20 s closes every port of the multiplexer with
// 18, the answered one too.
TEST_F(Neg, AMissingResponseClosesEveryPortOfTheMultiplexer) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t first = open_client(p_mcb, 3);
  const uint16_t second = open_client(p_mcb, 4);
  peer_mx(kMsc, false, {dlci_octet(8), 0x8D});
  EXPECT_FALSE(port(second)->rfc_tle.in_use);
  advance(19);
  EXPECT_EQ(mgmt(), Codes{});
  advance(1);
  EXPECT_EQ(mgmt(), (Codes{{18, first}, {18, second}}));
  EXPECT_FALSE(port(first)->in_use);
  EXPECT_FALSE(port(second)->in_use);
  // The multiplexer is left without links: it closes 2 s later.
  advance(2);
  EXPECT_EQ(sent(), S{our_cmd(0, kDisc)});
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

}  // namespace
}  // namespace rfctest
