// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// RFCOMM's ports negotiating on the air: the real L2CAP, RFCOMM and
// security manager on the scripted controller against a remote device
// whose RFCOMM frames the test writes, for what our own stack never sends:
// a PN answered with CL 0, K 0 or a smaller N1, a PN while the multiplexer
// closes, commands for a DLCI nobody listens on, the RPN fall-back from RTR
// to RTC to none, line status, modem status in either order and again,
// responses nobody waits for, and the 20-second response timer (ticks
// moved by hand). Also a server whose security check the controller
// refuses, and a client's view of a refused link. Every scene closes what
// it opened on the air and ends with no port or multiplexer record left,
// every pool back at its baseline, and an HCI log that passes tshark.
#include "rfc_air_world.h"

#include <atomic>
#include <utility>

#include "log_capture.h"

namespace rfcair {
namespace {

using S = std::vector<std::string>;
using Codes = std::vector<std::pair<uint32_t, uint16_t>>;  // (code or events, handle)

constexpr uint16_t kOpAuthRequested = 0x0411;
constexpr uint8_t kScn = 3;         // DLCI 6 from the initiator's side; no security
constexpr uint8_t kOtherScn = 4;    // DLCI 8; no security
constexpr uint8_t kGuardedScn = 5;  // DLCI 10; authentication both ways
constexpr uint16_t kMtu = 667;
constexpr uint16_t kPeerL2capMtu = 1000;  // RFCOMM frames of up to 994 octets to the peer
// The peer's signals in its MSC: DTR/DSR, RTS/CTS and DCD on.
constexpr uint32_t kSignalsOn = PORT_EV_DSR | PORT_EV_DSRS | PORT_EV_CTS | PORT_EV_CTSS | PORT_EV_RLSD | PORT_EV_RLSDS;

// What the ports' users were told, on the stack task.
Codes g_mgmt;
std::vector<uint8_t> g_errors;  // the port's error with each management code
Codes g_events;
void on_mgmt(uint32_t code, uint16_t handle) {
  g_mgmt.emplace_back(code, handle);
  g_errors.push_back(rfc_cb.port.port[handle - 1].error);
}
void on_events(uint32_t events, uint16_t handle) { g_events.emplace_back(events, handle); }

class RfcNegAirTest : public RfcAirWorld {
 protected:
  void SetUp() override {
    RfcAirWorld::SetUp();
    g_mgmt.clear();
    g_errors.clear();
    g_events.clear();
    // The controller's part of an authentication: refused (no key, no PIN
    // to be had) while refusals are left, else granted.
    script_.answer_always(kOpAuthRequested, [this](const Bytes &) {
      const uint8_t status = refusals_left_ > 0 ? HCI_ERR_AUTH_FAILURE : HCI_SUCCESS;
      if (refusals_left_ > 0) --refusals_left_;
      return std::vector<Bytes>{h4::command_status(kOpAuthRequested, 0x00),
                                h4::event(0x06, {status, kHandle & 0xFF, kHandle >> 8})};
    });
    run([] {
      PORT_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
      struct Channel {
        const char *name;
        uint8_t service_id;
        uint8_t scn;
        uint16_t in, out;
      } const channels[] = {
          {"rfcport3", 42, kScn, BTM_SEC_NONE, BTM_SEC_NONE},
          {"rfcport4", 43, kOtherScn, BTM_SEC_NONE, BTM_SEC_NONE},
          {"rfcguard", 44, kGuardedScn, BTM_SEC_IN_AUTHENTICATE, BTM_SEC_OUT_AUTHENTICATE},
      };
      for (const Channel &c : channels) {
        ASSERT_TRUE(BTM_SetSecurityLevel(false, c.name, c.service_id, c.in, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, c.scn));
        ASSERT_TRUE(BTM_SetSecurityLevel(true, c.name, c.service_id, c.out, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, c.scn));
      }
    });
    baseline_ = qxtest::pools_in_use();
    trace_.clear();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const tPORT_RECORD &port : rfc_cb.port.port) EXPECT_FALSE(port.in_use) << "port " << int(port.inx) << " is left";
      for (const tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) EXPECT_EQ(mcb.state, RFC_MX_STATE_IDLE) << "a multiplexer is left";
    });
    RfcAirWorld::TearDown();
  }

  // ---- Ports ----
  uint16_t create(bool is_server, uint8_t scn, uint16_t uuid = 0) {
    uint16_t handle = 0;
    int result = -1;
    run([&] {
      result = RFCOMM_CreateConnection(uuid, scn, is_server, kMtu, kPeer, &handle, on_mgmt);
      if (result != PORT_SUCCESS) return;
      PORT_SetEventCallback(handle, on_events);
      PORT_SetEventMask(handle, 0x3FFFF);
    });
    EXPECT_EQ(result, PORT_SUCCESS);
    return handle;
  }
  // The port's record once what the peer sent has been handled.
  tPORT_RECORD port(uint16_t handle) {
    flush();
    tPORT_RECORD copy{};
    run([&] { copy = rfc_cb.port.port[handle - 1]; });
    return copy;
  }
  // What the users were told since the last look.
  Codes mgmt() {
    flush();
    Codes out;
    run([&] { out.swap(g_mgmt); });
    return out;
  }
  Codes events() {
    flush();
    Codes out;
    run([&] { out.swap(g_events); });
    return out;
  }

  // ---- Multiplexers ----
  // A client port to the peer's `scn` starts the multiplexer: the page
  // (unless the link is up), the RFCOMM channel, SABME/UA on DLCI 0. The
  // port's PN comes next.
  uint16_t client_starts_mux(uint8_t scn, uint16_t uuid = 0, bool page = true) {
    ini_ = true;
    const uint16_t h = create(false, scn, uuid);
    if (page) page_answered();
    peer_accepts_our_channel(air::mtu_option(kPeerL2capMtu));
    EXPECT_EQ(next_rfcomm(), ours_cmd(0, kSabme));
    peer_rsp(0, kUa);
    return h;
  }
  // The peer pages this side and opens a multiplexer: SABME/UA on DLCI 0.
  void peer_starts_mux() {
    ini_ = false;
    link_up();
    peer_opens_mux();
  }
  // The same on a link that is up.
  void peer_opens_mux() {
    ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
    configure(air::mtu_option(kPeerL2capMtu));
    peer_cmd(0, kSabme);
    ASSERT_EQ(next_rfcomm(), ours_rsp(0, kUa));
    ASSERT_EQ(mux_state(), RFC_MX_STATE_CONNECTED);
  }
  // Our DISC on DLCI 0 (after `seconds` when not 0), the peer's UA, and the
  // RFCOMM channel the stack then closes, answered.
  void mux_closes(int seconds = 0) {
    if (seconds != 0) rig_.advance_main_list(seconds);
    ASSERT_EQ(next_rfcomm(), ours_cmd(0, kDisc));
    disc_answered();
  }
  void disc_answered() {
    peer_rsp(0, kUa);
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "the RFCOMM channel was not closed";
    EXPECT_EQ(disc->cmd.u16(0), peer_cid_);
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
    run([] {
      for (const tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) EXPECT_EQ(mcb.state, RFC_MX_STATE_IDLE);
    });
  }

  // ---- Links ----
  // A client port's link opened the way a peer answers it: PN (credits
  // taken, 7), SABME/UA; our MSC goes out. The users' reports are taken.
  void open_link(uint16_t h, uint8_t dlci) {
    EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(dlci, 0xF0, kMtu, 7))});
    peer_mx(kPn, false, pn_value(dlci, 0xE0, kMtu, 7));
    EXPECT_EQ(sent(1), S{ours_cmd(dlci, kSabme)});
    peer_rsp(dlci, kUa);
    EXPECT_EQ(sent(1), S{ours_mx(kMsc, true, {dlci_octet(dlci), 0x8D})});
    EXPECT_EQ(mgmt(), (Codes{{PORT_SUCCESS, h}}));
    events();
  }
  // Both MSCs exchanged on an open client link, the peer answering ours
  // first.
  void msc_exchanged(uint16_t h, uint8_t dlci) {
    peer_mx(kMsc, false, {dlci_octet(dlci), 0x8D});
    peer_mx(kMsc, true, {dlci_octet(dlci), 0x8D});
    EXPECT_EQ(sent(1), S{ours_mx(kMsc, false, {dlci_octet(dlci), 0x8D})});
    EXPECT_EQ(events(), (Codes{{PORT_EV_CONNECTED | kSignalsOn, h}}));
  }
  // The user closes a client port: DISC, the peer's UA, management 21.
  void close_client(uint16_t h, uint8_t dlci) {
    run([&] { EXPECT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS); });
    EXPECT_EQ(sent(1), S{ours_cmd(dlci, kDisc)});
    peer_rsp(dlci, kUa);
    EXPECT_EQ(mgmt(), (Codes{{PORT_LOCAL_CLOSED, h}}));
    events();
  }
  void remove_server(uint16_t h) {
    run([&] { EXPECT_EQ(RFCOMM_RemoveServer(h), PORT_SUCCESS); });
    EXPECT_EQ(mgmt(), Codes{}) << "a removed server is not told";
  }
  // A server waiting for its next peer: bound to no multiplexer, on its
  // even DLCI, its user told nothing.
  void listening(uint16_t h, uint8_t dlci) {
    const tPORT_RECORD p = port(h);
    EXPECT_TRUE(p.in_use);
    EXPECT_EQ(p.state, PORT_STATE_OPENING);
    EXPECT_EQ(p.rfc_state, RFC_STATE_CLOSED);
    EXPECT_EQ(p.p_mcb, nullptr);
    EXPECT_EQ(p.dlci, dlci);
  }

  std::atomic<int> refusals_left_{1 << 20};
  qxtest::LogCapture trace_;
};

// ---- PN ----

struct ClientPn {
  const char *name;
  Bytes answer;  // the peer's PN response for DLCI 6
  uint8_t flow;
  uint16_t mtu;  // mtu and peer_mtu afterwards
  uint16_t credit_tx;
  bool tx_stopped;
  Bytes next_pn;  // our PN for a second port on the multiplexer (DLCI 8)
};
void PrintTo(const ClientPn &c, std::ostream *os) { *os << c.name; }

class ClientPnAirTest : public RfcNegAirTest, public ::testing::WithParamInterface<ClientPn> {};

// The peer's answer to our PN decides the multiplexer's flow for every
// later link and the link's frame size and credits; the link then opens.
TEST_P(ClientPnAirTest, ThePeersAnswerDecidesFlowFrameSizeAndCredits) {
  const ClientPn &c = GetParam();
  const uint16_t h = client_starts_mux(kScn);
  EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(6, 0xF0, kMtu, 7))}) << "credits offered, 7 of them";
  peer_mx(kPn, false, c.answer);
  EXPECT_EQ(sent(1), S{ours_cmd(6, kSabme)});
  peer_rsp(6, kUa);
  EXPECT_EQ(sent(1), S{ours_mx(kMsc, true, {dlci_octet(6), 0x8D})});
  EXPECT_EQ(mgmt(), (Codes{{PORT_SUCCESS, h}}));
  const tPORT_RECORD p = port(h);
  EXPECT_EQ(mux()->flow, c.flow);
  EXPECT_EQ(p.mtu, c.mtu);
  EXPECT_EQ(p.peer_mtu, c.mtu);
  EXPECT_EQ(p.credit_tx, c.credit_tx);
  EXPECT_EQ(p.tx.peer_fc, c.tx_stopped);

  const uint16_t second = create(false, kOtherScn);
  EXPECT_EQ(sent(1), S{ours_mx(kPn, true, c.next_pn)}) << "the flow holds for the multiplexer";
  run([&] { EXPECT_EQ(RFCOMM_RemoveConnection(second), PORT_SUCCESS); });
  EXPECT_EQ(mgmt(), (Codes{{PORT_CLOSED, second}})) << "no link yet: closed at once";
  close_client(h, 6);
  mux_closes();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientPnAirTest,
    ::testing::Values(
        ClientPn{"CreditsTaken", pn_value(6, 0xE0, kMtu, 7), PORT_FC_CREDIT, kMtu, 7, false, pn_value(8, 0xF0, kMtu, 7)},
        ClientPn{"CreditsTakenNoneGiven", pn_value(6, 0xE0, kMtu, 0), PORT_FC_CREDIT, kMtu, 0, true,
                 pn_value(8, 0xF0, kMtu, 7)},
        ClientPn{"Cl0IsTs0710FlowAndItsKIgnored", pn_value(6, 0x00, kMtu, 5), PORT_FC_TS710, kMtu, 0, false,
                 pn_value(8, 0x00, kMtu, 0)},
        ClientPn{"N1BelowOurMtu", pn_value(6, 0xE0, 200, 7), PORT_FC_CREDIT, 200, 7, false, pn_value(8, 0xF0, kMtu, 7)},
        ClientPn{"N1AboveOurMtu", pn_value(6, 0xE0, 1000, 7), PORT_FC_CREDIT, kMtu, 7, false,
                 pn_value(8, 0xF0, kMtu, 7)}),
    [](const ::testing::TestParamInfo<ClientPn> &info) { return std::string(info.param.name); });

struct ServerPn {
  const char *name;
  Bytes pn;      // the peer's PN command for DLCI 6
  Bytes answer;  // our response
  uint8_t flow;
  uint16_t mtu;
  uint16_t credit_tx;
  bool tx_stopped;
};
void PrintTo(const ServerPn &c, std::ostream *os) { *os << c.name; }

class ServerPnAirTest : public RfcNegAirTest, public ::testing::WithParamInterface<ServerPn> {};

// The peer's PN to a waiting server binds it to the peer's multiplexer
// before any SABME, and our answer carries the frame size and credits the
// PN leaves; the peer then opens and closes the link, and the server
// listens again.
TEST_P(ServerPnAirTest, APnBindsTheServerAndIsAnswered) {
  const ServerPn &c = GetParam();
  const uint16_t server = create(true, kScn);
  peer_starts_mux();
  peer_mx(kPn, true, c.pn);
  EXPECT_EQ(sent(1), S{ours_mx(kPn, false, c.answer)});
  tPORT_RECORD p = port(server);
  EXPECT_EQ(p.p_mcb, mux());
  EXPECT_EQ(mux()->port_inx[6], server);
  EXPECT_EQ(memcmp(p.bd_addr, kPeer, BD_ADDR_LEN), 0);
  EXPECT_EQ(mux()->flow, c.flow);
  EXPECT_EQ(p.mtu, c.mtu);
  EXPECT_EQ(p.peer_mtu, c.mtu);
  EXPECT_EQ(p.credit_tx, c.credit_tx);
  EXPECT_EQ(p.tx.peer_fc, c.tx_stopped);

  peer_cmd(6, kSabme);
  EXPECT_EQ(sent(1), S{ours_rsp(6, kUa)});
  EXPECT_EQ(mgmt(), (Codes{{PORT_SUCCESS, server}}));
  EXPECT_EQ(port(server).peer_mtu, c.mtu) << "the peer's L2CAP MTU is larger";
  peer_cmd(6, kDisc);
  EXPECT_EQ(sent(1), S{ours_rsp(6, kUa)});
  EXPECT_EQ(mgmt(), (Codes{{PORT_CLOSED, server}}));
  listening(server, 6);
  mux_closes(RFC_MCB_RELEASE_INACT_TIMER);
  remove_server(server);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ServerPnAirTest,
    ::testing::Values(ServerPn{"CreditsOfferedNoneGiven", pn_value(6, 0xF0, kMtu, 0), pn_value(6, 0xE0, kMtu, 7),
                               PORT_FC_CREDIT, kMtu, 0, true},
                      ServerPn{"CreditsOfferedN1Below", pn_value(6, 0xF0, 200, 3), pn_value(6, 0xE0, 200, 7),
                               PORT_FC_CREDIT, 200, 3, false},
                      ServerPn{"Cl0IsTs0710FlowWithoutCredits", pn_value(6, 0x00, kMtu, 4), pn_value(6, 0x00, kMtu, 0),
                               PORT_FC_TS710, kMtu, 0, false}),
    [](const ::testing::TestParamInfo<ServerPn> &info) { return std::string(info.param.name); });

// A PN while our multiplexer waits for the UA to its DISC gets DM with
// F = 0 and binds no server.
TEST_F(RfcNegAirTest, APnWhileTheMultiplexerClosesGetsDmWithF0) {
  const uint16_t server = create(true, kScn);
  peer_starts_mux();
  rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER);  // no link: it closes
  EXPECT_EQ(sent(1), S{ours_cmd(0, kDisc)});
  ASSERT_EQ(mux_state(), RFC_MX_STATE_DISC_WAIT_UA);
  peer_mx(kPn, true, pn_value(6, 0xF0, kMtu, 7));
  EXPECT_EQ(sent(1), S{ours_rsp(6, kDm)});
  EXPECT_TRUE(trace_.contains("***** MX PN while disconnecting *****")) << trace_.dump();
  listening(server, 6);
  disc_answered();
  EXPECT_EQ(mgmt(), Codes{});
  remove_server(server);
}

// ---- Commands for a DLCI with neither a port nor a waiting server ----

// PN draws DM, RPN a response of mask 0, RLS its own status back; an MSC
// is dropped, and so is every response. The server on another channel is
// left waiting.
TEST_F(RfcNegAirTest, CommandsForADlciNobodyListensOnAreAnsweredAsTheFailureHandlingSays) {
  const uint16_t server = create(true, kScn);
  peer_starts_mux();
  const uint8_t d = dlci_octet(8);
  struct Case {
    const char *name;
    uint8_t type;
    Bytes value;
    S answer;
  } const cases[] = {
      {"PN: DM with F = 0", kPn, pn_value(8, 0xF0, kMtu, 7), {ours_rsp(8, kDm)}},
      {"RPN query: zero values, mask 0", kRpn, {d}, {ours_mx(kRpn, false, {d, 0, 0, 0, 0, 0, 0, 0})}},
      {"RPN settings: those the mask selects, mask 0",
       kRpn,
       {d, 7, 0x0B, 0x0C, 0x11, 0x13, 0x01, 0x0C},
       {ours_mx(kRpn, false, {d, 7, 0, 0x0C, 0, 0, 0, 0})}},
      {"RLS: its status back", kRls, {d, 0x05}, {ours_mx(kRls, false, {d, 0x05})}},
      {"MSC: dropped", kMsc, {d, 0x8D}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(c.type, true, c.value);
    EXPECT_EQ(sent(c.answer.size()), c.answer);
    peer_mx(c.type, false, c.value);
    EXPECT_EQ(sent(0), S{}) << "the response is dropped";
    EXPECT_EQ(mux_state(), RFC_MX_STATE_CONNECTED);
  }
  EXPECT_EQ(mgmt(), Codes{});
  listening(server, 6);
  mux_closes(RFC_MCB_RELEASE_INACT_TIMER);
  remove_server(server);
}

// ---- RPN ----

struct RpnStep {
  Bytes answer;  // the peer's RPN response
  S sent;        // what we send then
};
struct RpnChain {
  const char *name;
  std::vector<RpnStep> steps;
  uint8_t fc;  // the peer flow-control bits at the end
};
void PrintTo(const RpnChain &c, std::ostream *os) { *os << c.name; }

class RpnAirTest : public RfcNegAirTest, public ::testing::WithParamInterface<RpnChain> {};

constexpr uint8_t kD6 = (6 << 2) | 0x03;
const Bytes kReplyNone = {kD6, 3, 3, 0x00, 0x11, 0x13, 0, 0};
const Bytes kRtrAsk = {kD6, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x0C};  // mask 0x0C00
const Bytes kRtcAsk = {kD6, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x30};  // mask 0x3000
const Bytes kSerialMsc = {kD6, 0x0D};                               // DTR and RTS of a serial port

// A serial-port client asks for the peer's settings before its MSC; when
// they name no hardware flow control it asks for RTR, then RTC, and
// settles on none with success. Our MSC follows the success.
TEST_P(RpnAirTest, TheFallBackChainEndsInOurMsc) {
  const RpnChain &c = GetParam();
  const uint16_t h = client_starts_mux(kScn, 0x1103);
  EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(6, 0xF0, kMtu, 7))});
  peer_mx(kPn, false, pn_value(6, 0xE0, kMtu, 7));
  EXPECT_EQ(sent(1), S{ours_cmd(6, kSabme)});
  peer_rsp(6, kUa);
  EXPECT_EQ(sent(1), S{ours_mx(kRpn, true, {kD6})}) << "the query, before any MSC";
  EXPECT_EQ(mgmt(), (Codes{{PORT_SUCCESS, h}}));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(i);
    peer_mx(kRpn, false, c.steps[i].answer);
    EXPECT_EQ(sent(c.steps[i].sent.size()), c.steps[i].sent);
  }
  const tPORT_RECORD p = port(h);
  EXPECT_EQ(p.peer_port_pars.fc_type, c.fc);
  EXPECT_EQ(p.rfc_expected_rsp, RFC_RSP_MSC) << "only our MSC is awaited";
  EXPECT_EQ(mgmt(), Codes{});
  close_client(h, 6);
  mux_closes();
}

INSTANTIATE_TEST_SUITE_P(
    Chains, RpnAirTest,
    ::testing::Values(
        RpnChain{"RtrInTheReply", {{{kD6, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x3F}, {hex(mx_from(true, kMsc, true, kSerialMsc))}}}, 0x0C},
        RpnChain{"RtcInTheReply", {{{kD6, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x3F}, {hex(mx_from(true, kMsc, true, kSerialMsc))}}}, 0x30},
        RpnChain{"RtrAccepted",
                 {{kReplyNone, {hex(mx_from(true, kRpn, true, kRtrAsk))}},
                  {{kD6, 3, 3, 0x0C, 0x11, 0x13, 0x00, 0x0C}, {hex(mx_from(true, kMsc, true, kSerialMsc))}}},
                 0x0C},
        RpnChain{"RtrRefusedRtcAccepted",
                 {{kReplyNone, {hex(mx_from(true, kRpn, true, kRtrAsk))}},
                  {kReplyNone, {hex(mx_from(true, kRpn, true, kRtcAsk))}},
                  {{kD6, 3, 3, 0x30, 0x11, 0x13, 0x00, 0x30}, {hex(mx_from(true, kMsc, true, kSerialMsc))}}},
                 0x30},
        RpnChain{"BothRefusedNoneWithSuccess",
                 {{kReplyNone, {hex(mx_from(true, kRpn, true, kRtrAsk))}},
                  {kReplyNone, {hex(mx_from(true, kRpn, true, kRtcAsk))}},
                  {kReplyNone, {hex(mx_from(true, kMsc, true, kSerialMsc))}}},
                 0x00}),
    [](const ::testing::TestParamInfo<RpnChain> &info) { return std::string(info.param.name); });

// ---- RLS and MSC on an open link ----

// Each RLS command is answered with the same status and raises the events
// of its bits; the statuses add up. Our own RLS waits for its response.
TEST_F(RfcNegAirTest, LineStatusCommandsAreAnsweredAndMappedToEvents) {
  const uint16_t h = client_starts_mux(kScn);
  open_link(h, 6);
  msc_exchanged(h, 6);
  const uint8_t d = dlci_octet(6);
  struct Case {
    const char *name;
    uint8_t octet;  // as sent, bit 0 set
    uint32_t events;
    uint8_t line_status;  // accumulated
  } const cases[] = {
      {"overrun", 0x03, PORT_EV_OVERRUN, 0x02},
      {"parity", 0x05, PORT_EV_ERR, 0x06},
      {"framing and overrun", 0x0B, PORT_EV_OVERRUN | PORT_EV_ERR, 0x0E},
      {"no error", 0x01, 0, 0x0E},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(kRls, true, {d, c.octet});
    EXPECT_EQ(sent(1), S{ours_mx(kRls, false, {d, c.octet})});
    EXPECT_EQ(events(), c.events == 0 ? Codes{} : (Codes{{c.events, h}}));
    EXPECT_EQ(port(h).line_status, c.line_status);
  }
  tRFC_MUX_CB *const p_mcb = mux();
  run([&] { RFCOMM_LineStatusReq(p_mcb, 6, PORT_LINE_STATUS_OVERRUN); });
  EXPECT_EQ(sent(1), S{ours_mx(kRls, true, {d, 0x03})});
  EXPECT_EQ(port(h).rfc_expected_rsp, RFC_RSP_RLS);
  EXPECT_TRUE(port(h).rfc_tle.in_use);
  peer_mx(kRls, false, {d, 0x03});
  EXPECT_EQ(port(h).rfc_expected_rsp, 0);
  EXPECT_FALSE(port(h).rfc_tle.in_use);
  EXPECT_EQ(mgmt(), Codes{});
  close_client(h, 6);
  mux_closes();
}

// The connected event comes once both MSCs are exchanged, whichever of the
// peer's two MSC frames comes first; a peer MSC after that raises the
// changes of its signals and break, but no second 0x200.
TEST_F(RfcNegAirTest, ModemStatusInEitherOrderAndAgain) {
  const uint16_t a = client_starts_mux(kScn);
  open_link(a, 6);
  // The peer answers ours first, then sends its own.
  peer_mx(kMsc, false, {dlci_octet(6), 0x8D});
  EXPECT_EQ(events(), Codes{}) << "the peer's MSC is missing";
  peer_mx(kMsc, true, {dlci_octet(6), 0x8D});
  EXPECT_EQ(sent(1), S{ours_mx(kMsc, false, {dlci_octet(6), 0x8D})});
  EXPECT_EQ(events(), (Codes{{PORT_EV_CONNECTED | kSignalsOn, a}}));

  // On a second link the peer's own MSC comes before its answer to ours:
  // the connected event comes with the peer's MSC (ours is out) and again
  // with the answer, once both are exchanged.
  const uint16_t b = create(false, kOtherScn);
  open_link(b, 8);
  peer_mx(kMsc, true, {dlci_octet(8), 0x8D});
  EXPECT_EQ(sent(1), S{ours_mx(kMsc, false, {dlci_octet(8), 0x8D})});
  EXPECT_EQ(events(), (Codes{{PORT_EV_CONNECTED | kSignalsOn, b}}));
  peer_mx(kMsc, false, {dlci_octet(8), 0x8D});
  EXPECT_EQ(events(), (Codes{{PORT_EV_CONNECTED, b}}));
  EXPECT_EQ(port(b).port_ctrl, 0x0F);

  struct Case {
    const char *name;
    Bytes msc;  // the peer's next MSC command on DLCI 6
    uint32_t events;
  } const cases[] = {
      {"DCD off", {dlci_octet(6), 0x0D}, PORT_EV_RLSD},
      {"ring on", {dlci_octet(6), 0x4D}, PORT_EV_RING},
      {"a break", {dlci_octet(6), 0x4D, 0x33}, PORT_EV_BREAK},
      {"nothing changed", {dlci_octet(6), 0x4D}, 0},
      {"all off", {dlci_octet(6), 0x01}, PORT_EV_DSR | PORT_EV_CTS | PORT_EV_RING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(kMsc, true, c.msc);
    EXPECT_EQ(sent(1), S{ours_mx(kMsc, false, c.msc)}) << "answered at once with the same status";
    EXPECT_EQ(events(), c.events == 0 ? Codes{} : (Codes{{c.events, a}}));
  }
  EXPECT_EQ(port(a).port_ctrl, 0x0F);
  EXPECT_EQ(mgmt(), Codes{});
  close_client(b, 8);
  close_client(a, 6);
  mux_closes();
}

// Responses nobody waits for change nothing and draw nothing; the timer
// of the response that is awaited keeps running.
TEST_F(RfcNegAirTest, UnexpectedResponsesAreDropped) {
  const uint16_t h = client_starts_mux(kScn);
  open_link(h, 6);  // our MSC is awaited
  const uint8_t d = dlci_octet(6);
  const tPORT_RECORD before = port(h);
  struct Case {
    const char *name;
    uint8_t type;
    Bytes value;
  } const cases[] = {
      {"PN", kPn, pn_value(6, 0xE0, 100, 1)},
      {"RPN settings", kRpn, {d, 7, 3, 0x0C, 0x11, 0x13, 0x7F, 0x3F}},
      {"RPN of one octet", kRpn, {d}},
      {"RLS", kRls, {d, 0x03}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer_mx(c.type, false, c.value);
    EXPECT_EQ(sent(0), S{});
    const tPORT_RECORD p = port(h);
    EXPECT_EQ(p.mtu, before.mtu);
    EXPECT_EQ(p.peer_mtu, before.peer_mtu);
    EXPECT_EQ(p.credit_tx, before.credit_tx);
    EXPECT_EQ(p.line_status, 0);
    EXPECT_EQ(p.peer_port_pars.baud_rate, before.peer_port_pars.baud_rate);
    EXPECT_EQ(p.peer_port_pars.fc_type, before.peer_port_pars.fc_type);
    EXPECT_EQ(p.rfc_expected_rsp, RFC_RSP_MSC);
    EXPECT_TRUE(p.rfc_tle.in_use) << "the MSC's timer still runs";
  }
  // Our MSC answered twice: the second answer is dropped.
  peer_mx(kMsc, false, {d, 0x8D});
  peer_mx(kMsc, false, {d, 0x8D});
  EXPECT_EQ(sent(0), S{});
  EXPECT_EQ(port(h).port_ctrl, PORT_CTRL_REQ_SENT | PORT_CTRL_REQ_CONFIRMED);
  EXPECT_EQ(events(), Codes{});
  EXPECT_EQ(mgmt(), Codes{});
  close_client(h, 6);
  mux_closes();
}

// One response missing for 20 s closes every port of the multiplexer with
// 18, the one whose responses all came too; nothing goes on the air for
// the links, and the multiplexer, left without links, closes 2 s later.
TEST_F(RfcNegAirTest, AMissingResponseClosesEveryPortOfTheMultiplexerWith18) {
  const uint16_t first = client_starts_mux(kScn);
  open_link(first, 6);
  msc_exchanged(first, 6);
  const uint16_t second = create(false, kOtherScn);
  open_link(second, 8);  // our MSC on DLCI 8 is never answered
  EXPECT_FALSE(port(first).rfc_tle.in_use);
  rig_.advance_main_list(RFC_PORT_T2_TIMEOUT - 1);
  EXPECT_EQ(mgmt(), Codes{});
  rig_.advance_main_list(1);
  EXPECT_EQ(mgmt(), (Codes{{PORT_PEER_TIMEOUT, first}, {PORT_PEER_TIMEOUT, second}}));
  const Codes told = events();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (std::pair<uint32_t, uint16_t>{PORT_EV_CONNECT_ERR | PORT_EV_DSR | PORT_EV_CTS | PORT_EV_RLSD, first}))
      << "the peer's signals drop";
  EXPECT_EQ(told[1], (std::pair<uint32_t, uint16_t>{PORT_EV_CONNECT_ERR, second}));
  EXPECT_FALSE(port(first).in_use);
  EXPECT_FALSE(port(second).in_use);
  EXPECT_EQ(sent(0), S{}) << "no DISC for the links";
  rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER - 1);
  EXPECT_EQ(sent(0), S{});
  mux_closes(1);
}

// ---- Refused links ----

// A server whose security check the controller refuses answers the SABME
// with DM (F = 1) and keeps listening without telling its user; its
// multiplexer, left without links, closes at once. The peer's next
// attempt, authenticated this time, opens the link.
TEST_F(RfcNegAirTest, AServerWhoseSecurityCheckFailsAnswersDmAndKeepsListening) {
  refusals_left_ = 1;
  const uint16_t server = create(true, kGuardedScn);
  peer_starts_mux();
  peer_mx(kPn, true, pn_value(10, 0xF0, kMtu, 7));
  EXPECT_EQ(sent(1), S{ours_mx(kPn, false, pn_value(10, 0xE0, kMtu, 7))});
  peer_cmd(10, kSabme);
  ASSERT_TRUE(peer_->wait_hci_command(kOpAuthRequested, 2s)) << "the link was not authenticated";
  EXPECT_EQ(sent(2), (S{ours_rsp(10, kDmF), ours_cmd(0, kDisc)}));
  disc_answered();
  EXPECT_EQ(mgmt(), Codes{});
  EXPECT_EQ(events(), Codes{});
  listening(server, 10);

  peer_opens_mux();
  peer_mx(kPn, true, pn_value(10, 0xF0, kMtu, 7));
  EXPECT_EQ(sent(1), S{ours_mx(kPn, false, pn_value(10, 0xE0, kMtu, 7))});
  peer_cmd(10, kSabme);
  ASSERT_TRUE(peer_->wait_hci_command(kOpAuthRequested, 2s));
  EXPECT_EQ(sent(1), S{ours_rsp(10, kUa)});
  EXPECT_EQ(mgmt(), (Codes{{PORT_SUCCESS, server}}));
  peer_cmd(10, kDisc);
  EXPECT_EQ(sent(1), S{ours_rsp(10, kUa)});
  EXPECT_EQ(mgmt(), (Codes{{PORT_CLOSED, server}}));
  listening(server, 10);
  mux_closes(RFC_MCB_RELEASE_INACT_TIMER);
  remove_server(server);
}

// The client's view of a refused link: a peer answering our SABME with DM
// (its own security check failed), or our own check refused by the
// controller before any SABME. Either way the user hears 12 once with the
// port's error 12, the port goes, and the multiplexer, left without links,
// closes at once.
TEST_F(RfcNegAirTest, AClientHears12OnceWhenItsLinkIsRefused) {
  struct Case {
    const char *name;
    uint8_t scn;
    bool peer_refuses;  // else our own check fails
  } const cases[] = {
      {"the peer answers our SABME with DM", kScn, true},
      {"our security check is refused", kGuardedScn, false},
  };
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t dlci = static_cast<uint8_t>(c.scn * 2);
    const uint16_t h = client_starts_mux(c.scn, 0, first);  // the link stays up for the second
    first = false;
    EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(dlci, 0xF0, kMtu, 7))});
    peer_mx(kPn, false, pn_value(dlci, 0xE0, kMtu, 7));
    if (c.peer_refuses) {
      EXPECT_EQ(sent(1), S{ours_cmd(dlci, kSabme)});
      peer_rsp(dlci, kDmF);
    } else {
      ASSERT_TRUE(peer_->wait_hci_command(kOpAuthRequested, 2s)) << "the link was not authenticated";
    }
    EXPECT_EQ(mgmt(), (Codes{{PORT_START_FAILED, h}}));
    EXPECT_EQ(g_errors, std::vector<uint8_t>{PORT_START_FAILED});
    EXPECT_EQ(events(), (Codes{{PORT_EV_CONNECT_ERR, h}}));
    EXPECT_FALSE(port(h).in_use);
    mux_closes();  // no SABME before it when our own check failed
    g_errors.clear();
  }
}

}  // namespace
}  // namespace rfcair
