// ctest: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// ctest: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd,rfc_port_sm_execute,rfc_inc_credit
// ctest: WRAP=rfc_process_pn,rfc_process_rpn,rfc_process_msc,rfc_process_rls,rfc_process_nsc,rfc_process_test_rsp
// ctest: WRAP=rfc_process_fcon,rfc_process_fcoff,rfc_process_l2cap_congestion
// ctest: WRAP=btm_sec_mx_access_request,btm_sec_abort_access_req
// RFCOMM's data links and ports, fed directly: every row of the link state
// table, the creation of ports, what each failure reports to the user,
// closing during the security check, a server whose peer leaves before the
// user saw the link, and a client created while its multiplexer closes.
#include "rfc_port_world.h"

namespace rfctest {
namespace {

// Stands in the `next` column beside real link states. The logs of this table number those 0 to 5,
// so 0xFE can't be mistaken for one.
constexpr uint8_t kGone = 0xFE;  // the port record was released
// Server channel 3 with a direction bit of 0: 3 * 2 + 0 = 6. `port_in()` sets `scn` to 3 to match,
// and the security checks name the same channel.
constexpr uint8_t kDlci = 6;
// Handles are one above the index into `rfc_cb.port.port`, so handle 2 is the record at index 1.
constexpr uint16_t kHandle = 2;

constexpr uint8_t CLOSED = RFC_STATE_CLOSED, SABME_WAIT_UA = RFC_STATE_SABME_WAIT_UA,
                  ORIG_SEC = RFC_STATE_ORIG_WAIT_SEC_CHECK, TERM_SEC = RFC_STATE_TERM_WAIT_SEC_CHECK,
                  OPENED = RFC_STATE_OPENED, DISC_WAIT_UA = RFC_STATE_DISC_WAIT_UA;

// Selects what the event's `void *` points at: nothing, a buffer holding the payload, or a result
// of 0 (accepted) or 1 (refused).
enum Data : uint8_t { kNone, kBuffer, kResult0, kResult1 };

// One transition: the port is put in `link` and `user`, `event` is fed in with `data`, and the
// remaining fields are everything that has to be visible afterwards. An empty list is an
// expectation too: no frame, no callback or no security call may have been recorded.
struct LinkRow {
  const char *name;
  uint8_t link;        // the link state before
  uint8_t user;        // the port's user-side state
  uint16_t event;
  Data data;
  std::vector<std::string> frames;  // filled in per role: see expect()
  uint8_t next;        // link state after, or kGone
  Codes mgmt;
  std::vector<std::string> sec;
  int port_timer = -1;  // seconds left; -1 not looked at
  // Text the log must contain. Null demands the opposite: neither "Port error" nor "ignored" may
  // appear, so a row that logs a rejected event has to say so here.
  const char *logged = nullptr;
};

// Puts a port directly into a link state instead of leading it there by PN, security check and
// SABME. That makes each row independent of the others, but the fields those steps would have
// filled must be set by hand.
class RfcLinkTest : public RfcPortWorld {
 protected:
  // A client port on DLCI 6 of a connected multiplexer we started, in
  // link state `link`.
  tPORT_RECORD *port_in(tRFC_MUX_CB *p_mcb, uint8_t link, uint8_t user) {
    // The record is entered under DLCI 6 of the given multiplexer; the rows that release the port
    // later look for that `port_inx` entry to be zero again.
    tPORT_RECORD *p = place_port(p_mcb, kHandle, kDlci);
    run([&] {
      p->rfc_state = link;
      p->state = user;
      p->scn = 3;
      p->p_mgmt_callback = record_mgmt;
      p->p_callback = record_events;
      // Both queues need to be valid before an event arrives: a UIH on an open link ends up in the
      // receive queue, and the cleanup of each row drains it.
      GKI_init_q(&p->rx.queue);
      GKI_init_q(&p->tx.queue);
    });
    return p;
  }
  // Seconds until the port's timer fires, or 0 when it isn't running.
  int32_t port_timer_left(tPORT_RECORD *p) {
    int32_t left = 0;
    run([&] {
      if (p->rfc_tle.in_use) left = btu_remaining_time(&p->rfc_tle);
    });
    return left;
  }
};

// Frame names in the rows, made concrete for this side as initiator.
const std::string F_UA = "UA", F_DM = "DM", F_DMF = "DM F", F_SABME = "SABME", F_DISC = "DISC", F_MUX_DISC = "DISC 0",
                  F_MSC = "MSC", F_DATA = "UIH credits 10";

// Each row gets a multiplexer and a port of its own, calls the state machine once, and compares
// frames, management codes, security calls, state, timer, receive queue and log. No server is
// involved here, which is why a lost link releases the record;
// `AServerWhosePeerLeavesBeforeTheUserSawTheLinkKeepsListening` covers the other outcome.
TEST_F(RfcLinkTest, EveryRowOfTheLinkStateTable) {
  using C = Codes;
  // Pairs of management code and handle. 19 means the link closed without a DISC of ours being
  // completed, 21 that our own DISC ended it (answered by UA or DM, or timed out), and 12 that the
  // link never came up.
  const C opened = {{0, kHandle}}, closed = {{19, kHandle}}, local = {{21, kHandle}}, failed = {{12, kHandle}};
  // The direction matters: a SABME from the peer is checked as terminator, an open from our side
  // as originator. Both name channel 3 as the port's `scn` gives it.
  const S chk_term = {"check term psm 3 proto 3 chan 3"}, chk_orig = {"check orig psm 3 proto 3 chan 3"};
  const uint8_t O = PORT_STATE_OPENED, P = PORT_STATE_OPENING, X = PORT_STATE_CLOSING;
  // clang-format off
  const LinkRow rows[] = {
    {"closed SABME", CLOSED, P, RFC_EVENT_SABME, kNone, {}, TERM_SEC, {}, chk_term},
    {"closed open", CLOSED, P, RFC_EVENT_OPEN, kNone, {}, ORIG_SEC, {}, chk_orig},
    {"closed DM", CLOSED, O, RFC_EVENT_DM, kNone, {}, kGone, closed, {}},
    {"closed DISC", CLOSED, O, RFC_EVENT_DISC, kNone, {F_DM}, CLOSED, {}, {}},
    {"closed UIH", CLOSED, O, RFC_EVENT_UIH, kBuffer, {F_DM}, CLOSED, {}, {}},
    {"closed UA", CLOSED, O, RFC_EVENT_UA, kNone, {}, CLOSED, {}, {}},
    {"closed timeout", CLOSED, O, RFC_EVENT_TIMEOUT, kNone, {}, kGone, {{18, kHandle}}, {}, -1, "Port error state 0 event 5"},
    {"closed close", CLOSED, O, RFC_EVENT_CLOSE, kNone, {}, CLOSED, {}, {}, -1, "Port state closed Event ignored 12"},
    {"closed data", CLOSED, O, RFC_EVENT_DATA, kBuffer, {}, CLOSED, {}, {}, -1, "Port state closed Event ignored 14"},

    {"sabme_wait_ua SABME", SABME_WAIT_UA, P, RFC_EVENT_SABME, kNone, {F_UA}, SABME_WAIT_UA, {}, {}},
    {"sabme_wait_ua UA", SABME_WAIT_UA, P, RFC_EVENT_UA, kNone, {F_MSC}, OPENED, opened, {}, 20},
    {"sabme_wait_ua DM", SABME_WAIT_UA, P, RFC_EVENT_DM, kNone, {F_MUX_DISC}, kGone, failed, {}},
    {"sabme_wait_ua DISC", SABME_WAIT_UA, P, RFC_EVENT_DISC, kNone, {F_UA}, kGone, failed, {}},
    {"sabme_wait_ua UIH", SABME_WAIT_UA, P, RFC_EVENT_UIH, kBuffer, {}, SABME_WAIT_UA, {}, {}},
    {"sabme_wait_ua timeout", SABME_WAIT_UA, P, RFC_EVENT_TIMEOUT, kNone, {}, kGone, failed, {}},
    {"sabme_wait_ua close", SABME_WAIT_UA, X, RFC_EVENT_CLOSE, kNone, {F_DISC}, DISC_WAIT_UA, {}, {}, 3},
    {"sabme_wait_ua open", SABME_WAIT_UA, P, RFC_EVENT_OPEN, kNone, {}, SABME_WAIT_UA, {}, {}, -1, "Port error state 1 event 9"},
    {"sabme_wait_ua establish rsp", SABME_WAIT_UA, P, RFC_EVENT_ESTABLISH_RSP, kResult0, {}, SABME_WAIT_UA, {}, {}, -1,
     "Port error state 1 event 11"},

    {"orig_wait_sec security ok", ORIG_SEC, P, RFC_EVENT_SEC_COMPLETE, kResult0, {F_SABME}, SABME_WAIT_UA, {}, {}, 60},
    {"orig_wait_sec security refused", ORIG_SEC, P, RFC_EVENT_SEC_COMPLETE, kResult1, {F_MUX_DISC}, kGone, failed, {}},
    {"orig_wait_sec close", ORIG_SEC, X, RFC_EVENT_CLOSE, kNone, {}, kGone, closed, {"abort"}},
    {"orig_wait_sec UIH", ORIG_SEC, P, RFC_EVENT_UIH, kBuffer, {}, ORIG_SEC, {}, {}},
    {"orig_wait_sec data", ORIG_SEC, P, RFC_EVENT_DATA, kBuffer, {}, ORIG_SEC, {}, {}, -1,
     "Port error state Orig Wait Sec event Data"},
    {"orig_wait_sec SABME", ORIG_SEC, P, RFC_EVENT_SABME, kNone, {}, ORIG_SEC, {}, {}, -1, "Port error state 2 event 0"},
    {"orig_wait_sec open", ORIG_SEC, P, RFC_EVENT_OPEN, kNone, {}, ORIG_SEC, {}, {}, -1, "Port error state 2 event 9"},
    {"orig_wait_sec DISC", ORIG_SEC, P, RFC_EVENT_DISC, kNone, {}, ORIG_SEC, {}, {}, -1,
     "Port state orig_wait_sec_check Event ignored 3"},

    {"term_wait_sec security ok", TERM_SEC, P, RFC_EVENT_SEC_COMPLETE, kResult0, {F_UA}, OPENED, opened, {}},
    {"term_wait_sec security refused", TERM_SEC, P, RFC_EVENT_SEC_COMPLETE, kResult1, {F_DMF, F_MUX_DISC}, kGone,
     {{15, kHandle}}, {}},
    {"term_wait_sec refused by the user", TERM_SEC, P, RFC_EVENT_ESTABLISH_RSP, kResult1, {F_DMF}, TERM_SEC, {}, {}},
    {"term_wait_sec accepted", TERM_SEC, P, RFC_EVENT_ESTABLISH_RSP, kResult0, {F_UA}, OPENED, {}, {}},
    {"term_wait_sec DISC", TERM_SEC, P, RFC_EVENT_DISC, kNone, {F_UA}, kGone, closed, {"abort"}},
    {"term_wait_sec SABME", TERM_SEC, P, RFC_EVENT_SABME, kNone, {}, TERM_SEC, {}, {}},
    {"term_wait_sec UIH", TERM_SEC, P, RFC_EVENT_UIH, kBuffer, {}, TERM_SEC, {}, {}},
    {"term_wait_sec data", TERM_SEC, P, RFC_EVENT_DATA, kBuffer, {}, TERM_SEC, {}, {}, -1,
     "Port error state Term Wait Sec event Data"},
    {"term_wait_sec open", TERM_SEC, P, RFC_EVENT_OPEN, kNone, {}, TERM_SEC, {}, {}, -1, "Port error state 3 event 9"},
    {"term_wait_sec close", TERM_SEC, X, RFC_EVENT_CLOSE, kNone, {}, TERM_SEC, {}, {}, -1, "Port error state 3 event 12"},

    {"opened SABME", OPENED, O, RFC_EVENT_SABME, kNone, {F_UA}, OPENED, {}, {}},
    {"opened UA", OPENED, O, RFC_EVENT_UA, kNone, {}, OPENED, {}, {}},
    {"opened DM", OPENED, O, RFC_EVENT_DM, kNone, {}, kGone, closed, {}},
    {"opened DISC", OPENED, O, RFC_EVENT_DISC, kNone, {F_UA}, kGone, closed, {}},
    {"opened UIH", OPENED, O, RFC_EVENT_UIH, kBuffer, {}, OPENED, {}, {}},
    {"opened data", OPENED, O, RFC_EVENT_DATA, kBuffer, {F_DATA}, OPENED, {}, {}},
    {"opened close", OPENED, X, RFC_EVENT_CLOSE, kNone, {F_DISC}, DISC_WAIT_UA, {}, {}, 3},
    {"opened timeout", OPENED, O, RFC_EVENT_TIMEOUT, kNone, {}, kGone, {{18, kHandle}}, {}, -1, "Port error state 4 event 5"},
    {"opened open", OPENED, O, RFC_EVENT_OPEN, kNone, {}, OPENED, {}, {}, -1, "Port error state 4 event 9"},
    {"opened security result", OPENED, O, RFC_EVENT_SEC_COMPLETE, kResult0, {}, OPENED, {}, {}, -1,
     "Port state opened Event ignored 15"},

    {"disc_wait_ua UA", DISC_WAIT_UA, X, RFC_EVENT_UA, kNone, {F_MUX_DISC}, kGone, local, {}},
    {"disc_wait_ua DM", DISC_WAIT_UA, X, RFC_EVENT_DM, kNone, {}, kGone, local, {}},
    {"disc_wait_ua timeout", DISC_WAIT_UA, X, RFC_EVENT_TIMEOUT, kNone, {}, kGone, local, {}},
    {"disc_wait_ua SABME", DISC_WAIT_UA, X, RFC_EVENT_SABME, kNone, {F_DMF}, DISC_WAIT_UA, {}, {}},
    {"disc_wait_ua DISC", DISC_WAIT_UA, X, RFC_EVENT_DISC, kNone, {F_DMF}, DISC_WAIT_UA, {}, {}},
    {"disc_wait_ua UIH", DISC_WAIT_UA, X, RFC_EVENT_UIH, kBuffer, {F_DM}, DISC_WAIT_UA, {}, {}},
    {"disc_wait_ua data", DISC_WAIT_UA, X, RFC_EVENT_DATA, kBuffer, {}, DISC_WAIT_UA, {}, {}},
    {"disc_wait_ua open", DISC_WAIT_UA, X, RFC_EVENT_OPEN, kNone, {}, DISC_WAIT_UA, {}, {}, -1, "Port error state 5 event 9"},
    {"disc_wait_ua establish rsp", DISC_WAIT_UA, X, RFC_EVENT_ESTABLISH_RSP, kResult0, {}, DISC_WAIT_UA, {}, {}, -1,
     "Port error state 5 event 11"},
  };
  // clang-format on
  const Bytes payload = {0x41, 0x42, 0x43};
  // Turns a row's frame name into the bytes expected from this side. A name not matched by a
  // branch falls through to the UIH frame, so a new name needs a branch of its own or it will be
  // compared with data.
  auto concrete = [&](const std::string &f) {
    if (f == F_UA) return our_rsp(kDlci, kUa);
    if (f == F_DM) return our_rsp(kDlci, kDm);
    if (f == F_DMF) return our_rsp(kDlci, kDmF);
    if (f == F_SABME) return our_cmd(kDlci, kSabme);
    if (f == F_DISC) return our_cmd(kDlci, kDisc);
    if (f == F_MUX_DISC) return our_cmd(0, kDisc);
    if (f == F_MSC) return our_mx(kMsc, true, {dlci_octet(kDlci), 0x8D});
    return hex(uih_frame(kDlci, ini_, payload, 10));
  };
  for (const LinkRow &r : rows) {
    SCOPED_TRACE(r.name);
    // The argument makes this side the initiator, the role that goes with the even DLCI a client
    // uses for channel 3.
    tRFC_MUX_CB *p_mcb = up(true);
    tPORT_RECORD *p = port_in(p_mcb, r.link, r.user);
    run([&] {
      // No PN was exchanged for this port, so the flow control it would have agreed is set by
      // hand. The "opened data" row depends on it: its UIH frame carries a credit octet, which
      // exists only with credit-based flow control.
      p_mcb->flow = PORT_FC_CREDIT;
      p->local_ctrl.modem_signal = 0x0B;
    });
    // `kResult0` and `kResult1` become 0 and 1 here. The same value is kept in two widths because
    // the events read different types through the pointer.
    uint16_t result = r.data == kResult1 ? 1 : 0;
    uint8_t sec_result = static_cast<uint8_t>(result);
    run([&] {
      void *data = nullptr;
      if (r.data == kBuffer) {
        // The offset leaves room in front of the payload, so that a DATA event can put the RFCOMM
        // and L2CAP headers there without copying. The buffer is handed over with the event; the
        // test itself later frees only what is found in the receive queue.
        BT_HDR *b = rx_buf(payload, RFCOMM_DATA_OFFSET, 0);
        data = b;
      } else if (r.data != kNone) {
        // The security result is read as one byte, the establish response as two. The pointer is
        // untyped, so the compiler won't notice if the wrong one is passed.
        data = r.event == RFC_EVENT_SEC_COMPLETE ? static_cast<void *>(&sec_result) : static_cast<void *>(&result);
      }
      rfc_port_sm_execute(p, r.event, data);
    });
    S frames;
    for (const std::string &f : r.frames) frames.push_back(concrete(f));
    EXPECT_EQ(sent(), frames);
    EXPECT_EQ(mgmt(), r.mgmt);
    EXPECT_EQ(sec(), r.sec);
    // `p` can still be read after the release because it points at a slot of the fixed port table,
    // not at allocated memory. The multiplexer's index entry has to go as well, or later frames on
    // DLCI 6 would find a released record.
    if (r.next == kGone) {
      EXPECT_FALSE(p->in_use) << "the record was not released";
      EXPECT_EQ(p_mcb->port_inx[kDlci], 0);
    } else {
      EXPECT_TRUE(p->in_use);
      EXPECT_EQ(p->rfc_state, r.next);
    }
    // The three limits that occur: 60 s for the UA to our SABME, 20 s for the answer to our MSC,
    // and 3 s for the UA to our DISC. -1 skips the comparison, while 0 would require a timer that
    // isn't running.
    if (r.port_timer >= 0) {
      EXPECT_EQ(port_timer_left(p), r.port_timer);
    }
    // Only an open link hands the peer's data to its port.
    EXPECT_EQ(p->rx.queue_size, r.event == RFC_EVENT_UIH && r.link == OPENED ? payload.size() : 0u);
    // The second branch keeps the table honest: an event that the machine merely rejects can't
    // pass as one it handles silently.
    if (r.logged != nullptr) {
      EXPECT_TRUE(log_.contains(r.logged)) << log_.dump();
    } else {
      EXPECT_FALSE(log_.contains("Port error")) << log_.dump();
      EXPECT_FALSE(log_.contains("ignored")) << log_.dump();
    }
    // The order counts. The timer entry lies inside the record, so it has to be stopped before
    // `memset` wipes its links, and the queued buffers must be freed while the queue still points
    // at them.
    run([&] {
      rfc_port_timer_stop(p);
      while (void *b = GKI_dequeue(&p->rx.queue)) GKI_freebuf(b);
      memset(p, 0, sizeof(*p));
      rfc_release_multiplexer_channel(p_mcb);
    });
    // Reading a recorder also empties it; these calls discard what this row left so that the next
    // one starts with nothing recorded.
    l2();
    log_.clear();
    port_calls();
    events();
  }
}

// ---- Creating ports ----------------------------------------------------------

TEST_F(RfcPortWorld, CreatingPorts) {
  // The first port after start-up gets handle 2.
  const uint16_t first = create(true, 5, 0);
  EXPECT_EQ(first, 2);
  struct Case {
    const char *name;
    bool is_server;
    uint8_t scn;
    uint16_t mtu;
    int result;
    uint16_t handle;  // 0: not looked at
    uint16_t port_mtu;
  };
  // Follows on from handle 2, so the servers here get 3, 4 and 5. An MTU of 0 asks for the default
  // and one above the limit is cut down, both giving 1685, while 256 is kept. Channels run from 1
  // to 30, so 0 and 31 lie just outside on either side.
  const Case cases[] = {
      {"mtu 0", true, 6, 0, PORT_SUCCESS, 3, 1685},
      {"mtu 5000", true, 7, 5000, PORT_SUCCESS, 4, 1685},
      {"mtu 256", true, 8, 256, PORT_SUCCESS, 5, 256},
      {"scn 0", true, 0, 256, PORT_INVALID_SCN, 0, 0},
      {"scn 31", false, 31, 256, PORT_INVALID_SCN, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    const uint16_t h = create(c.is_server, c.scn, c.mtu, 0, &result);
    EXPECT_EQ(result, c.result);
    // Compared for the refused rows too: a creation that fails for its channel has to give handle
    // 0.
    EXPECT_EQ(h, c.handle);
    if (c.result == PORT_SUCCESS) {
      EXPECT_EQ(port(h)->mtu, c.port_mtu);
      EXPECT_EQ(port(h)->keep_mtu, c.port_mtu);
      // No peer is known yet, so the direction bit is 0: the server on channel 6 waits on DLCI 12.
      EXPECT_EQ(port(h)->dlci, c.scn * 2);
      EXPECT_EQ(port(h)->state, PORT_STATE_OPENING);
    }
  }
  EXPECT_TRUE(log_.contains("RFCOMM_CreateConnection - invalid SCN"));
  // Handles 2 to 5 are the four servers created above; the two refused creations left nothing to
  // remove.
  for (uint16_t h = 2; h <= 5; ++h) run([&] { RFCOMM_RemoveServer(h); });
  EXPECT_EQ(mgmt(), Codes{}) << "a removed server is not called";
}

// A DLCI is the channel times two plus a direction bit. For channel 3 that gives 6, or 7 for a
// client on a multiplexer the peer started. A server is entered under 6 whichever side started the
// multiplexer, since it isn't tied to a peer until one arrives.
TEST_F(RfcPortWorld, ClientsServersAndTheMultiplexersRole) {
  struct Case {
    const char *name;
    bool we_initiated;
    bool is_server;
    uint8_t dlci;
  };
  const Case cases[] = {
      {"client, we initiated", true, false, 6},
      {"client, the peer initiated", false, false, 7},
      {"server, we initiated", true, true, 6},
      {"server, the peer initiated", false, true, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(c.we_initiated);
    const uint16_t h = create(c.is_server, 3);
    EXPECT_EQ(port(h)->dlci, c.dlci);
    if (!c.is_server) {
      // The multiplexer is already connected, so creating the client sends its PN at once, without
      // an L2CAP request. 0xF0 offers credit-based flow control, and the server's answer to it is
      // 0xE0.
      EXPECT_EQ(sent(), (S{our_mx(kPn, true, pn_value(c.dlci, 0xF0, 667, 7))}));
      EXPECT_EQ(p_mcb->port_inx[c.dlci], h);
      // A second client to that channel and peer: 2 and the first's handle.
      uint16_t again = 0;
      int result = -1;
      run([&] { result = RFCOMM_CreateConnection(0, 3, false, 667, kPeer, &again, record_mgmt); });
      EXPECT_EQ(result, PORT_ALREADY_OPENED);
      EXPECT_EQ(again, h);
    }
    // The search goes by the even DLCI, 3 * 2 = 6. It therefore finds a server that is still
    // waiting as well as a client on DLCI 6, but not the client on DLCI 7.
    EXPECT_TRUE(RFCOMM_FindScnUsedPort(3, kPeer) == (c.dlci == 6));
    run([&] { RFCOMM_RemoveServer(h); });
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    sent();
  }
}

TEST_F(RfcPortWorld, NoMultiplexerRecordFreeGives6AndLeavesNoRecord) {
  run([] {
    for (uint8_t i = 0; i < MAX_BD_CONNECTIONS; ++i) {
      BD_ADDR other = {0x00, 0xBB, 0x00, 0x00, 0x00, i};
      // An idle record counts as free, so each one is marked connected. With a different address
      // in every record, none can be reused for the peer either.
      rfc_alloc_multiplexer_channel(other, true)->state = RFC_MX_STATE_CONNECTED;
    }
  });
  int result = -1;
  const uint16_t h = create(false, 3, 667, 0, &result);
  // The failure comes back from the creating call itself, so the management callback must stay
  // silent; a caller that got both would handle one failure twice.
  EXPECT_EQ(result, PORT_NO_RESOURCES);
  EXPECT_TRUE(log_.contains("port_open_continue no mx channel"));
  EXPECT_FALSE(port(h)->in_use);
  EXPECT_EQ(mgmt(), Codes{});
}

// ---- What each failure reports --------------------------------------------------

TEST_F(RfcPortWorld, EachFailureReportsOneManagementCode) {
  struct Case {
    const char *name;
    std::function<void(RfcPortWorld *, tRFC_MUX_CB *, uint16_t)> fail;  // the port is open
    uint32_t code;
  };
  // 19 is a close by the peer, 21 one by our user, 16 the loss of the multiplexer under the port,
  // and 18 a timeout on an open link. Each ending has to produce exactly one of them, and the
  // comparison of the whole list below catches a second report.
  const Case cases[] = {
      {"the peer's DISC", [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t) { w->peer_cmd(6, kDisc); }, 19},
      {"the peer's DM", [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t) { w->peer_rsp(6, kDm); }, 19},
      {"our DISC answered",
       [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t h) {
         // This only sends the DISC; the port lives on until the UA arrives, and the report comes
         // with that.
         w->run([&] { RFCOMM_RemoveConnection(h); });
         w->peer_rsp(6, kUa);
       },
       21},
      {"our DISC unanswered for 3 s",
       [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t h) {
         // With no UA the 3 s timer ends the wait. The user asked for the close, so the code is
         // still 21 and not the 18 of other timeouts.
         w->run([&] { RFCOMM_RemoveConnection(h); });
         w->advance(3);
       },
       21},
      {"the L2CAP channel lost", [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t) { w->run([] { RFCOMM_DisconnectInd(kLcid, false); }); },
       16},
      {"the peer's DISC on DLCI 0", [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t) { w->peer_cmd(0, kDisc); }, 16},
      {"our MSC unanswered for 20 s", [](RfcPortWorld *w, tRFC_MUX_CB *, uint16_t) { w->advance(20); }, 18},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    // `open_client()` leaves our MSC unanswered, so its 20 s timer is still running. The last case
    // needs nothing more than the passing of that time.
    const uint16_t h = open_client(p_mcb, 3);
    c.fail(this, p_mcb, h);
    EXPECT_EQ(mgmt(), (Codes{{c.code, h}}));
    EXPECT_FALSE(port(h)->in_use);
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    sent();
    l2();
    events();
  }
}

// A client's link passes through PN, security check, SABME and UA. Up to the answer to the PN a
// failure reports 19 or 18 and leaves the port's error at 0; from the security check on it reports
// 12, with `PORT_START_FAILED` as the error.
TEST_F(RfcPortWorld, FailuresBeforeTheLinkIsUp) {
  struct Case {
    const char *name;
    std::function<void(RfcPortWorld *, uint16_t)> fail;  // the PN is out
    uint32_t code;
    uint8_t error;
    S frames;  // after the failure
  };
  const Case cases[] = {
      {"security refused as originator",
       [](RfcPortWorld *w, uint16_t) {
         // The answer to the PN is what starts the security check. Only then does `sec_done()`
         // have a check to complete; any result other than 0 refuses it.
         w->peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
         w->sec_done(5);
       },
       12, PORT_START_FAILED, {"DISC 0"}},
      {"DM to our SABME",
       [](RfcPortWorld *w, uint16_t) {
         w->peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
         w->sec_done(0);
         // Throws away the SABME, so that `frames` is compared only with what the failure itself
         // causes.
         w->sent();
         w->peer_rsp(6, kDm);
       },
       12, PORT_START_FAILED, {"DISC 0"}},
      {"60 s without UA",
       [](RfcPortWorld *w, uint16_t) {
         w->peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
         w->sec_done(0);
         w->sent();
         // Steps to one second before the limit and then across it, so that a timer that is too
         // short fails here as well as one that is too long.
         w->advance(59);
         EXPECT_EQ(g_mgmt.size(), 0u);
         w->advance(1);
       },
       12, PORT_START_FAILED, {}},
      {"DM to our PN (no server)", [](RfcPortWorld *w, uint16_t) { w->peer_rsp(6, kDm); }, 19, 0, {}},
      {"PN unanswered for 20 s", [](RfcPortWorld *w, uint16_t) { w->advance(20); }, 18, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = create(false, 3);
    sent();
    tPORT_RECORD *p = port(h);
    // No expected error has this value, so a callback that never ran can't pass for an error of 0.
    uint8_t error = 0xFF;
    // The error has to be read inside the callback, because the record is released by the time the
    // test can look. It travels in `g_events`, among the port's ordinary events.
    run([&] { p->p_mgmt_callback = [](uint32_t code, uint16_t handle) {
                record_mgmt(code, handle);
                g_events.emplace_back(rfc_cb.port.port[handle - 1].error, handle);
              }; });
    c.fail(this, h);
    S frames;
    for (const std::string &f : c.frames) frames.push_back(f == "DISC 0" ? our_cmd(0, kDisc) : f);
    EXPECT_EQ(sent(), frames);
    EXPECT_EQ(mgmt(), (Codes{{c.code, h}})) << "one report, once";
    const Codes errs = events();
    // Picks the errors out of the mixed list: they are single bytes, whereas an event such as the
    // connect error, 0x8000, is above the bound.
    for (const auto &e : errs)
      if (e.first < 0x100) error = static_cast<uint8_t>(e.first);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(p->in_use);
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    l2();
  }
}

// There is no multiplexer to the peer, so creating the client starts an L2CAP connection, and that
// is what fails. The management code is 12 for both reasons; only the port's error tells a page
// timeout from a refusal.
TEST_F(RfcPortWorld, AFailedStartReleasesItsPortsWith12) {
  struct Case {
    const char *name;
    uint16_t result;  // of L2CAP's connect confirm
    uint8_t error;
  };
  const Case cases[] = {
      {"refused", L2CAP_CONN_NO_RESOURCES, PORT_START_FAILED},
      {"page timeout", 0xCCCC, PORT_PAGE_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t h = create(false, 3);
    EXPECT_EQ(l2(), S{"ConnectReq 0x0003 -> 0x0040"});
    uint8_t error = 0;
    // The callback is exchanged before the confirm is delivered, within the same run, so the
    // report can't be missed. Handle 0 marks its entry, as no port has that handle; an error of 12
    // is stored as 0x10C and the mask below gives 12 back.
    run([&] {
      port(h)->p_mgmt_callback = [](uint32_t code, uint16_t handle) {
        record_mgmt(code, handle);
        g_events.emplace_back(0x100u | rfc_cb.port.port[handle - 1].error, 0);
      };
      RFCOMM_ConnectCnf(kLcid, c.result);
    });
    const Codes ev = events();
    for (const auto &e : ev)
      if (e.second == 0) error = static_cast<uint8_t>(e.first & 0xFF);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ev.front(), (std::pair<uint32_t, uint16_t>{PORT_EV_CONNECT_ERR, h})) << "0x8000 before the report";
    EXPECT_EQ(mgmt(), (Codes{{PORT_START_FAILED, h}}));
    EXPECT_FALSE(port(h)->in_use);
    for (const tRFC_MUX_CB &m : rfc_cb.port.rfc_mcb) {
      EXPECT_EQ(m.state, RFC_MX_STATE_IDLE);
      EXPECT_EQ(m.bd_addr[5], 0) << "the multiplexer record is released";
    }
  }
}

TEST_F(RfcPortWorld, ClosingDuringTheSecurityCheckPutsNothingOnTheAir) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = create(false, 3);
  sent();
  peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
  EXPECT_EQ(sec(), S{"check orig psm 3 proto 3 chan 3"});
  // The link waits for the security check at this point: the PN is agreed but no SABME has gone
  // out. Closing therefore has only the check to abort.
  run([&] { RFCOMM_RemoveConnection(h); });
  EXPECT_EQ(sec(), S{"abort"});
  EXPECT_EQ(sent(), S{}) << "no SABME, no DISC";
  // 19 although our user closed: 21 is reported when a DISC of ours ends the link, and none was
  // sent here.
  EXPECT_EQ(mgmt(), (Codes{{19, h}}));
  EXPECT_FALSE(port(h)->in_use);
  // A late answer of the check finds nothing.
  sec_done(0);
  EXPECT_EQ(sent(), S{});
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// A server's user hears of a link only once it is up. When the peer goes before that, the record
// returns to waiting instead of being released, and the user is told nothing. In the link table
// the same DISC and the same refusal release the port and report 19 and 15.
TEST_F(RfcPortWorld, AServerWhosePeerLeavesBeforeTheUserSawTheLinkKeepsListening) {
  struct Case {
    const char *name;
    std::function<void(RfcPortWorld *)> leave;  // during the security check
    S frames;
  };
  const Case cases[] = {
      {"DISC", [](RfcPortWorld *w) { w->peer_cmd(6, kDisc); }, {"UA"}},
      {"the channel lost", [](RfcPortWorld *w) { w->run([] { RFCOMM_DisconnectInd(kLcid, false); }); }, {}},
      {"security refused", [](RfcPortWorld *w) { w->sec_done(5); }, {"DM F"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(false);
    const uint16_t h = create(true, 3);
    // The PN ties the waiting server to this multiplexer, and the SABME after it starts the
    // security check as terminator. The answers are discarded so that only the reaction to the
    // leaving peer remains.
    peer_mx(kPn, true, pn_value(6, 0xF0, 667, 7));
    peer_cmd(6, kSabme);
    sent();
    EXPECT_EQ(sec(), S{"check term psm 3 proto 3 chan 3"});
    c.leave(this);
    S frames;
    for (const std::string &f : c.frames) frames.push_back(f == "UA" ? our_rsp(6, kUa) : our_rsp(6, kDmF));
    const S out = sent();
    // Compares only the beginning: after the port's own answer the multiplexer may send frames of
    // its own, such as a DISC on DLCI 0 when its last port has gone. If too few frames were sent,
    // the shorter list differs and the test still fails.
    EXPECT_EQ(S(out.begin(), out.begin() + std::min(out.size(), frames.size())), frames);
    EXPECT_EQ(mgmt(), Codes{}) << "no callback";
    EXPECT_TRUE(port(h)->in_use);
    EXPECT_EQ(port(h)->state, PORT_STATE_OPENING);
    // These are the signs of a server free for the next peer: no multiplexer, the DLCI of its
    // channel without a direction bit, and a record that can be found by that DLCI.
    EXPECT_EQ(port(h)->p_mcb, nullptr);
    EXPECT_EQ(port(h)->dlci, 6);
    EXPECT_TRUE(port_find_dlci_port(6) == port(h)) << "waiting again";
    run([&] { RFCOMM_RemoveServer(h); });
    EXPECT_FALSE(port(h)->in_use);
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
    sec();
    l2();
  }
}

// The peer's SABME reached a waiting server while our DISC on DLCI 0 was
// out; the multiplexer goes before the security check answers.
TEST_F(RfcPortWorld, ASecurityAnswerAfterTheMultiplexerWentFindsTheLinkLost) {
  struct Case {
    const char *name;
    bool is_server;
    uint32_t code;  // to the user; 0: none
  };
  for (const Case &c : {Case{"server: listens again", true, 0}, Case{"client: lost", false, 16}}) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = create(c.is_server, 3);
    if (c.is_server) {
      // This side started the multiplexer, so the peer addresses our channel 3 as DLCI 7, although
      // the server waits under 6. Its SABME alone, without a PN, is enough to bind the server and
      // start the check.
      peer_cmd(7, kSabme);
    } else {
      peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
    }
    EXPECT_EQ(sec().size(), 1u);
    // The first event sends our DISC on DLCI 0, the second is the peer's answer to it. The
    // multiplexer ends while the port is still waiting for its security check, which leaves the
    // port without a multiplexer.
    run([&] {
      rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CLOSE_REQ, nullptr);
      rfc_mx_sm_execute(p_mcb, RFC_EVENT_UA, nullptr);
    });
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_IDLE);
    EXPECT_EQ(port(h)->p_mcb, nullptr);
    sent();
    // The check succeeds, yet there is nothing to send the SABME or UA on. The port has to notice
    // its null `p_mcb` and treat the link as lost: 16 for a client, a silent return to listening
    // for a server.
    sec_done(0);
    EXPECT_EQ(sent(), S{}) << "nothing for a multiplexer that is gone";
    EXPECT_EQ(mgmt(), c.code == 0 ? Codes{} : (Codes{{c.code, h}}));
    EXPECT_EQ(port(h)->in_use, c.is_server);
    if (c.is_server) {
      EXPECT_EQ(port(h)->rfc_state, RFC_STATE_CLOSED);
      // Back from the 7 used with this peer, so that the next one finds the server under its
      // channel again.
      EXPECT_EQ(port(h)->dlci, 6);
      run([&] { RFCOMM_RemoveServer(h); });
    }
    l2();
  }
}

TEST_F(RfcPortWorld, ClosingFromEitherSideAndTheServerListensAgain) {
  tRFC_MUX_CB *p_mcb = up(false);
  const uint16_t h = open_server(3);
  // Our close: DISC, then the peer's UA: 21, and DISC on DLCI 0 at once.
  run([&] { RFCOMM_RemoveConnection(h); });
  EXPECT_EQ(sent(), S{our_cmd(6, kDisc)});
  peer_rsp(6, kUa);
  EXPECT_EQ(mgmt(), (Codes{{21, h}}));
  EXPECT_EQ(sent(), S{our_cmd(0, kDisc)});
  EXPECT_TRUE(port(h)->in_use) << "the server listens again";
  EXPECT_EQ(port(h)->state, PORT_STATE_OPENING);
  // The peer's address is reset to the 0xFF of a server that accepts any device; a leftover
  // address would tie it to the last one.
  EXPECT_EQ(port(h)->bd_addr[0], 0xFF);
  EXPECT_EQ(port(h)->ev_mask, 0x3FFFFu) << "the user's mask is kept";
  // Nothing answers the DISC on DLCI 0 here, so the multiplexer is released by hand before the
  // second connection sets one up.
  run([&] { rfc_release_multiplexer_channel(p_mcb); });

  // A second connection; the peer closes it: 19.
  p_mcb = up(false);
  // The same record serves the second peer: the user keeps its handle and needn't create the
  // server again.
  EXPECT_EQ(open_server(3, h), h);
  peer_cmd(6, kDisc);
  EXPECT_EQ(sent(), S{our_rsp(6, kUa)});
  EXPECT_EQ(mgmt(), (Codes{{19, h}}));
  EXPECT_TRUE(port(h)->in_use);
  run([&] { RFCOMM_RemoveServer(h); });
  EXPECT_FALSE(port(h)->in_use) << "gone for good";
  EXPECT_EQ(mgmt(), Codes{});
  // A third attempt finds no server: DM to its PN.
  peer_mx(kPn, true, pn_value(6, 0xF0, 667, 7));
  EXPECT_EQ(sent(), S{our_rsp(6, kDm)});
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(RfcPortWorld, TheStateOfALinkAsItsUsersAskForIt) {
  BD_ADDR addr = {};
  uint16_t lcid = 0;
  int result = -1;
  // Handles 0 and 31 lie outside the table and are bad; 4 is a possible handle whose record isn't
  // in use, which is a different error.
  run([&] { result = PORT_CheckConnection(0, addr, &lcid); });
  EXPECT_EQ(result, PORT_BAD_HANDLE);
  run([&] { result = PORT_CheckConnection(31, addr, &lcid); });
  EXPECT_EQ(result, PORT_BAD_HANDLE);
  run([&] { result = PORT_CheckConnection(4, addr, &lcid); });
  EXPECT_EQ(result, PORT_NOT_OPENED);
  run([&] { result = PORT_SetEventMask(4, 1); });
  EXPECT_EQ(result, PORT_NOT_OPENED);

  // The answer goes from no to yes and back: no without a multiplexer, yes from the moment one
  // exists until its first link is open, and no after that.
  bool opening = true;
  run([&] { opening = PORT_IsOpening(addr); });
  EXPECT_FALSE(opening) << "no multiplexer";
  tRFC_MUX_CB *p_mcb = up(true);
  run([&] { opening = PORT_IsOpening(addr); });
  EXPECT_TRUE(opening) << "connected, no port";
  const uint16_t h = create(false, 3);
  run([&] { opening = PORT_IsOpening(addr); });
  EXPECT_TRUE(opening) << "its first link not yet open";
  run([&] { result = PORT_CheckConnection(h, addr, &lcid); });
  // The port exists but its link isn't open, which is told apart from a handle without a port
  // (`PORT_NOT_OPENED`).
  EXPECT_EQ(result, PORT_LINE_ERR);
  sent();
  peer_mx(kPn, false, pn_value(6, 0xE0, 667, 7));
  sec_done(0);
  peer_rsp(6, kUa);
  run([&] { opening = PORT_IsOpening(addr); });
  EXPECT_FALSE(opening);
  run([&] { result = PORT_CheckConnection(h, addr, &lcid); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(memcmp(addr, kPeer, BD_ADDR_LEN), 0);
  EXPECT_EQ(lcid, kLcid);
  run([&] { RFCOMM_RemoveConnection(h); });
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// The peer closes one link while data it sent is still queued: the data
// stays readable for 3 s, then every port of that multiplexer closes with
// 18, the other link too.
TEST_F(RfcPortWorld, ThePeersDiscWithDataQueuedClosesEveryPortAfter3Seconds) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t first = open_client(p_mcb, 3);
  const uint16_t second = open_client(p_mcb, 4);
  // Answers both our MSCs, on DLCI 6 for channel 3 and DLCI 8 for channel 4. The 20 s MSC timers
  // are then out of the way, and a timeout below can only come from the DISC.
  peer_mx(kMsc, false, {dlci_octet(6), 0x8D});
  peer_mx(kMsc, false, {dlci_octet(8), 0x8D});
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  receive(uih_frame(6, false, data));
  peer_cmd(6, kDisc);
  EXPECT_EQ(sent(), S{our_rsp(6, kUa)});
  EXPECT_EQ(mgmt(), Codes{}) << "the data is still readable";
  // The link is already closed for the peer, which has its UA, while the record stays in use for
  // the sake of the queued data.
  EXPECT_EQ(port(first)->rfc_state, RFC_STATE_CLOSED);
  EXPECT_TRUE(log_.contains("port queue is not empty"));
  advance(2);
  EXPECT_EQ(mgmt(), Codes{});
  char got[4] = {};
  uint16_t len = 0;
  int result = -1;
  // Takes 4 of the 10 bytes, so the queue isn't empty when the 3 s are over.
  run([&] { result = PORT_ReadData(first, got, sizeof(got), &len); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(Bytes(got, got + len), Bytes(data.begin(), data.begin() + 4)) << "read 2 s after the DISC";
  // The third second after the DISC: reading in between did not restart the wait.
  advance(1);
  EXPECT_EQ(mgmt(), (Codes{{18, first}, {18, second}}));
  EXPECT_FALSE(port(first)->in_use);
  EXPECT_FALSE(port(second)->in_use);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// ---- A client created while its multiplexer closes ---------------------------------

// The peer's multiplexer is closing (our DISC on DLCI 0 is out) when a
// client asks for the peer's channel 3: the client takes the acceptor's
// DLCI 7, and the restart makes this side the initiator: the port moves to
// DLCI 6 before its PN.
TEST_F(RfcPortWorld, AClientCreatedWhileThePeersMultiplexerClosesTakesTheInitiatorsDlci) {
  struct Case {
    const char *name;
    bool collide;  // the peer connects again while our restart waits
  };
  for (const Case &c : {Case{"restart", false}, Case{"restart, then a collision", true}}) {
    SCOPED_TRACE(c.name);
    // The acceptor's side of a multiplexer whose DISC on DLCI 0 is still unanswered. `ini_` is the
    // role the frame helpers build with, so it has to follow each change of the multiplexer's role
    // below.
    tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_DISC_WAIT_UA, false);
    ini_ = false;
    const uint16_t h = create(false, 3);
    EXPECT_EQ(port(h)->dlci, 7);
    EXPECT_EQ(p_mcb->port_inx[7], h);
    // The UA completes the close. Since a client is waiting, the multiplexer isn't released but
    // connects again, this time from our side.
    peer_rsp(0, kUa);
    EXPECT_EQ(l2(), (S{"DisconnectReq 0x0040", "ConnectReq 0x0003 -> 0x0040"}));
    EXPECT_TRUE(p_mcb->is_initiator);
    // The role turned, so the direction bit turns with it: 7 becomes 6. The entry moves in
    // `port_inx` too; if the old one stayed, two DLCIs would lead to the same port.
    EXPECT_EQ(port(h)->dlci, 6);
    EXPECT_EQ(p_mcb->port_inx[6], h);
    EXPECT_EQ(p_mcb->port_inx[7], 0);
    ini_ = true;
    if (c.collide) {
      // The peer's own connection: held, then our attempt fails and this
      // side is the acceptor again, the port back on DLCI 7.
      run([] {
        RFCOMM_ConnectInd(kPeer, 0x41, BT_PSM_RFCOMM, 9);
        RFCOMM_ConnectCnf(kLcid, L2CAP_CONN_NO_RESOURCES);
      });
      EXPECT_FALSE(p_mcb->is_initiator);
      EXPECT_EQ(port(h)->dlci, 7);
      EXPECT_EQ(p_mcb->port_inx[7], h);
      // Configuration has to finish in both directions before the channel carries frames. It runs
      // on 0x41, the peer's channel, since ours was refused.
      run([] {
        tL2CAP_CHNL_CFG cfg{};
        RFCOMM_ConfigInd(0x41, &cfg);
        tL2CAP_CHNL_CFG ok{};
        RFCOMM_ConfigCnf(0x41, &ok);
      });
      ini_ = false;
      // As acceptor this side waits for the peer's SABME on DLCI 0. The UA goes first, and only
      // then the PN that the client has been waiting to send.
      receive(ctrl_frame(0, true, kSabme), 0x41);
      EXPECT_EQ(sent(), (S{our_rsp(0, kUa), our_mx(kPn, true, pn_value(7, 0xF0, 667, 7))}));
    } else {
      // Here our own channel comes up, so it is this side that opens DLCI 0 with a SABME, and the
      // client's PN waits for the UA to it.
      run([] {
        RFCOMM_ConnectCnf(kLcid, 0);
        tL2CAP_CHNL_CFG cfg{};
        RFCOMM_ConfigInd(kLcid, &cfg);
        tL2CAP_CHNL_CFG ok{};
        RFCOMM_ConfigCnf(kLcid, &ok);
      });
      EXPECT_EQ(sent(), S{our_cmd(0, kSabme)});
      peer_rsp(0, kUa);
      EXPECT_EQ(sent(), (S{our_mx(kPn, true, pn_value(6, 0xF0, 667, 7))})) << "the PN addresses the peer's server";
    }
    // Clears the port by hand instead of closing it, which would send frames and call the user.
    // The timer is stopped first because its entry lies in the memory being wiped.
    run([&] {
      rfc_port_timer_stop(port(h));
      memset(port(h), 0, sizeof(tPORT_RECORD));
      rfc_release_multiplexer_channel(p_mcb);
    });
    l2();
  }
}

}  // namespace
}  // namespace rfctest
