// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,PORT_SetEventCallback,PORT_SetEventMask
// ctest: WRAP=PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection,GKI_send_msg,GKI_getbuf_debug
// The OBEX client on the stack task over a scripted RFCOMM port: what it
// sends for every request, how it takes the phone's responses (whole, cut at
// any byte, malformed), single response mode, reliable sessions, partial
// sends, its response timer and the event messages of its link.
#include <deque>
#include <string>

#include "obx_port_fake.h"
#include "obx_world.h"

namespace obxtest {
namespace {

using obxfake::deliver_msgs;
using obxfake::g_msgs;
using obxfake::g_no_evt_buf;
using obxfake::g_port;
using obxfake::ScriptedPort;

// One callback of the client.
struct Report {
  // Tests read these in the order the callbacks came, so a report's index is part of what is
  // checked.
  uint8_t event;
  uint8_t rsp;
  // Kept as it came. For a session event its sess.p_sess_info pointer must not be followed later,
  // which is why sess_info below holds a copy.
  obx_evt_param_t param;
  Bytes pkt;  // the packet's OBEX bytes, empty without one
  // An empty pkt alone does not say whether the callback brought a packet. The tests use this flag
  // to tell an answer from the phone from a report the client made by itself.
  bool has_pkt;
  obx_sess_info_t sess_info;  // a session event's information, copied while it is valid
};
// Filled by record() on the stack task and read by the tests once on_stack has run. It grows
// across steps, so a test either counts on from the earlier reports or clears it first.
std::vector<Report> g_reports;

// The callback every client here is given. It owns the packet it gets: the OBEX bytes are copied
// into the report first and the buffer is freed last, otherwise the pool checks would count it as
// kept.
void record(obx_handle_t, uint8_t event, uint8_t rsp_code, obx_evt_param_t param, obx_packet_t *p_pkt) {
  obx_sess_info_t info{};
  const bool sess = event == OBX_SESSION_RSP_EVT || event == OBX_SESSION_INFO_EVT;
  // The information may be absent even for a session event, in which case the copy stays zeroed.
  if (sess && param.sess.p_sess_info != nullptr) info = *param.sess.p_sess_info;
  g_reports.push_back({event, rsp_code, param, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}, p_pkt != nullptr, info});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// The packets in a byte stream, cut by their length fields.
std::vector<Bytes> packets_of(const Bytes &stream) {
  // Walks the stream from packet to packet. Bytes that do not make a whole packet end the walk and
  // are dropped without a sign, so a test that cares about a partial write looks at the size of
  // g_port.tx instead.
  std::vector<Bytes> out;
  size_t at = 0;
  while (at + 3 <= stream.size()) {
    const size_t len = (stream[at + 1] << 8) | stream[at + 2];
    // A length under 3 cannot cover its own header, and a length of 0 would keep the loop at the
    // same place for ever. A length past the end means the last packet is only partly there.
    if (len < 3 || at + len > stream.size()) break;
    out.emplace_back(stream.begin() + at, stream.begin() + at + len);
    at += len;
  }
  return out;
}

// A packet with its length field filled in: code, then the rest.
Bytes pkt(uint8_t code, const Bytes &rest) {
  // The length counts the three header bytes too: pkt(0x90, {}) gives 90 00 03, and two bytes of
  // rest give a length of 5.
  const size_t len = 3 + rest.size();
  return cat({{code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, rest});
}

// Sixteen bytes, so the Target header that carries them has a length of 3 + 16 = 19, the number
// the expected packets spell out.
const Bytes kTarget = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
// A four-byte OBEX header has no length field: the id 0xCB is followed directly by the value, here
// 1.
const Bytes kConnIdHdr = {0xCB, 0x00, 0x00, 0x00, 0x01};
// A phone's answer to CONNECT: version, flags, its MTU 0x0400, Connection Id 1.
const Bytes kConnectOk = pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr}));

// The fixture of the client tests. The test plays both neighbours of the client: it calls the OBX
// API as the application, and it feeds bytes and events into g_port as RFCOMM would. What the
// client does in return shows up in g_port (tx, removed, flow) and in g_reports.
class ObxClientTest : public ObxWorld {
 protected:
  void SetUp() override {
    ObxWorld::SetUp();
    // The fake port, the reports and the messages are globals, so each test has to start them
    // afresh or it would see what the one before left.
    g_port = ScriptedPort{};
    g_reports.clear();
    g_msgs.clear();
    g_no_evt_buf = false;
  }
  void TearDown() override {
    // Pending messages are delivered first, so that the client handles them while it still can.
    // Whatever is left is freed, since each message is a GKI buffer. This has to come before the
    // base class takes its world down.
    on_stack([] {
      deliver_msgs();
      for (BT_HDR *p : g_msgs) GKI_freebuf(p);
      g_msgs.clear();
    });
    ObxWorld::TearDown();
  }

  // RFCOMM reports events on the port; the stack task then reads the message.
  static void port_event(uint32_t events) {
    // The client's event callback only notes the event and posts a message; the work happens when
    // that message is read. Both are done in one visit to the stack task, so the result is
    // complete when this returns.
    on_stack([events] {
      g_port.p_events(events, g_port.handle);
      deliver_msgs();
    });
  }
  // The phone's bytes, in data events of `chunk` bytes.
  static void phone_sends(const Bytes &bytes, size_t chunk = SIZE_MAX) {
    // With the default chunk all bytes go in one event, and adding SIZE_MAX to 0 ends the loop
    // after it. A 14-byte packet with chunk 5 arrives as 5, 5 and 4 bytes. Empty input raises no
    // event at all.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      const size_t n = std::min(chunk, bytes.size() - at);
      g_port.rx.insert(g_port.rx.end(), bytes.begin() + at, bytes.begin() + at + n);
      // The event is raised after each slice, not once at the end, so the client has to cope with
      // a packet that stops at this point.
      port_event(PORT_EV_RXCHAR);
    }
  }
  static void port_closed() {
    // Tells the client through its management callback that the port is gone. Removing a port does
    // not do this by itself in the fake: a test that expects OBX_CLOSE_IND_EVT after a removal has
    // to call this too.
    on_stack([] {
      g_port.p_mgmt(1, g_port.handle);
      deliver_msgs();
    });
  }
  // Whole packets only: while a send is cut short, its first bytes are in g_port.tx but not in
  // this list.
  static std::vector<Bytes> sent() { return packets_of(g_port.tx); }
  static Bytes last_sent() {
    auto p = sent();
    return p.empty() ? Bytes{} : p.back();
  }
  static void clear_sent() {
    g_port.tx.clear();
    g_port.writes.clear();
  }

  // Looked up by handle on each use and not kept, because the client frees its block when the
  // connection ends and the result is then null. Call it on the stack task, as it reads the
  // stack's own data.
  obx_client_cb_t *cb() { return obx_cl_get_cb(handle_); }
  // Gives 0 when the client's block has been freed. That is no state of a living client, as
  // NOT_CONN is already 1.
  uint8_t state() {
    uint8_t st = 0;
    on_stack([&] { st = cb() != nullptr ? cb()->state : 0; });
    return st;
  }

  // A client connected to the phone (SRM allowed when srm).
  void connect(bool srm = false) {
    // Expects no client under handle_ and an empty g_reports, because exactly one report is
    // asserted below. A test that connects twice therefore calls port_closed() and clears the
    // reports in between.
    on_stack([&] {
      ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddTargetHdr(p, kTarget.data(), static_cast<uint16_t>(kTarget.size()));
      // The fourth argument is the session nonce: with 0 no reliable session is asked for and the
      // CONNECT goes out at once. The packet is handed over with the call and not freed here.
      ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, srm, 0, handle_, p), OBX_STATUS_OK);
    });
    phone_sends(kConnectOk);
    ASSERT_EQ(state(), OBX_CS_CONN);
    ASSERT_EQ(g_reports.size(), 1u);
    // The CONNECT and its report are dropped, so a test counts its own packets and reports from
    // zero.
    g_reports.clear();
    clear_sent();
  }

  // Sends one PUT and returns the status of the call. The same final flag goes to the body header
  // and to the request. Without the name the packet holds nothing but body, which the client
  // refuses for a first PUT when single response mode is allowed.
  obx_status_t put(bool final, const Bytes &body, bool with_name = true) {
    obx_status_t st = 0;
    on_stack([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 1000);
      if (with_name) OBX_AddAsciiNameHdr(p, "a");
      OBX_AddBodyHdr(p, body.data(), static_cast<uint16_t>(body.size()), final);
      st = OBX_PutReq(handle_, final, p);
    });
    return st;
  }
  // Asks for "pb" with the final bit or without. In single response mode the same call may send
  // nothing and only take the next queued response.
  obx_status_t get(bool final) {
    obx_status_t st = 0;
    on_stack([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddAsciiNameHdr(p, "pb");
      st = OBX_GetReq(handle_, final, p);
    });
    return st;
  }
  // Runs one API call on the stack task and brings its status back to the test.
  obx_status_t call(std::function<obx_status_t()> fn) {
    obx_status_t st = 0;
    on_stack([&] { st = fn(); });
    return st;
  }

  // Set by OBX_AllocSession. It keeps its old value after the client is gone, so cb() then finds
  // nothing.
  obx_handle_t handle_ = 0;
};

// ---- Connecting ----------------------------------------------------------

TEST_F(ObxClientTest, ConnectOpensTheChannelAndSendsTheConnectWithItsTarget) {
  // Neither the fake port nor this call needs an answer from the phone before the CONNECT is
  // written, so the packet can be checked right after the lambda.
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    obx_packet_t *p = OBX_HdrInit(handle_, 255);
    OBX_AddTargetHdr(p, kTarget.data(), static_cast<uint16_t>(kTarget.size()));
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, p), OBX_STATUS_OK);
  });
  // 0x0008 is the OBEX protocol's UUID in the Bluetooth assigned numbers.
  EXPECT_EQ(g_port.uuid, 0x0008);
  EXPECT_EQ(g_port.scn, 9);
  EXPECT_FALSE(g_port.is_server);
  // The port is asked for one byte more than the largest OBEX packet: 0x1F83 is 8067, so RFCOMM is
  // given 8068.
  EXPECT_EQ(g_port.mtu, OBX_MAX_MTU + 1);
  EXPECT_EQ(g_port.mask, 0x30005u);
  // Version, flags and the client's own receive MTU 0x1F83, then the Target header. Altogether 3 +
  // 4 + 19 = 26 bytes.
  const Bytes want = pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83, 0x46, 0x00, 19}, kTarget}));
  EXPECT_EQ(sent(), std::vector<Bytes>{want});
  EXPECT_EQ(state(), OBX_CS_CONN_RS);

  phone_sends(kConnectOk);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
  // Response codes are reported without the final bit: 0xA0 becomes 0x20. In the same way 0x90 is
  // reported as 0x10, 0xC1 as 0x41 and 0xC3 as 0x43 all through these tests.
  EXPECT_EQ(g_reports[0].rsp, 0x20);
  EXPECT_EQ(g_reports[0].param.conn.mtu, 0x400);
  EXPECT_EQ(g_reports[0].pkt, kConnectOk);
  EXPECT_EQ(state(), OBX_CS_CONN);
  on_stack([&] {
    // Both values outlive the response: the Connection Id goes into later requests, and the
    // phone's MTU limits what the client may send.
    EXPECT_EQ(cb()->conn_id, 1u);
    EXPECT_EQ(cb()->ll.tx_mtu, 0x400);
  });
}

TEST_F(ObxClientTest, APortThatCannotBeMadeFreesTheClient) {
  // Makes the fake refuse the port. The client must map the refusal to its own status and free its
  // block inside the call, since no close event will follow for a port that never existed.
  g_port.create_rc = 6;
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    EXPECT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_NO_RESOURCES);
    EXPECT_EQ(obx_cl_get_cb(handle_), nullptr);
  });
  EXPECT_TRUE(g_port.tx.empty());
}

TEST_F(ObxClientTest, AConnectResponseShorterThanItsFixedPartCountsAsMtu255) {
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
  });
  // The receive buffer comes with bytes of its last use past the response.
  on_stack([] {
    // Takes every buffer of the large pool, fills it with 0x5A and gives it back. Whichever buffer
    // the next response lands in then has 0x5A behind its last byte.
    std::vector<void *> all;
    while (GKI_poolfreecount(OBX_LRG_DATA_POOL_ID) != 0) all.push_back(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
    for (void *p : all) {
      memset(p, 0x5A, GKI_get_buf_size(p));
      GKI_freebuf(p);
    }
  });
  // Only code and length: version, flags and MTU are absent. A client that read the MTU field
  // anyway would find 0x5A5A in the old bytes, while the right result is 255.
  phone_sends({0xA0, 0x00, 0x03});
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_reports[0].param.conn.mtu, 255);
  on_stack([&] { EXPECT_EQ(cb()->ll.tx_mtu, 255); });
}

TEST_F(ObxClientTest, ARefusedConnectIsReportedAndClosesTheTransport) {
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
  });
  // The refusal carries the same fixed part as a success, here with an MTU of 255, and no
  // challenge. The missing challenge makes it a plain failure and not a question for the password.
  phone_sends(pkt(0xC3, {0x10, 0x00, 0x00, 0xFF}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_reports[0].rsp, 0x43);
  // The client removes the port itself but keeps its block until RFCOMM reports the port closed.
  // Only then come the close report and the release of the handle.
  EXPECT_EQ(g_port.removed, std::vector<uint16_t>{g_port.handle});
  port_closed();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_CLOSE_IND_EVT);
  on_stack([&] { EXPECT_EQ(obx_cl_get_cb(handle_), nullptr); });
}

TEST_F(ObxClientTest, AChallengeToTheConnectAsksForThePassword) {
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
  });
  const Bytes challenge = {0x4D, 0x00, 0x15, 0x00, 0x10, '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes rsp = pkt(0xC1, cat({{0x10, 0x00, 0x04, 0x00}, challenge}));
  phone_sends(rsp);
  ASSERT_EQ(g_reports.size(), 1u);
  // An answer of 0xC1 with a challenge header in it is turned into a password request in place of
  // the connect report.
  EXPECT_EQ(g_reports[0].event, OBX_PASSWORD_EVT);
  EXPECT_EQ(g_reports[0].rsp, 0x41);
  EXPECT_EQ(state(), OBX_CS_UNAUTH);
  on_stack([&] {
    // The whole challenge packet is kept, because the digest for the next request has to be made
    // from it once the password is known.
    ASSERT_NE(cb()->p_auth, nullptr);
    EXPECT_EQ(obex_bytes(cb()->p_auth), rsp);
  });
  // The port stays open, as the CONNECT is to be repeated on it.
  EXPECT_TRUE(g_port.removed.empty());
}

// The server's Connection Id came with its challenge: the CONNECT repeated
// from UNAUTH carries none, the DISCONNECT of the connection made does.
TEST_F(ObxClientTest, AConnectAfterAFailedAuthenticationCarriesNoConnectionId) {
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
  });
  const Bytes challenge = {0x4D, 0x00, 0x15, 0x00, 0x10, '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  phone_sends(pkt(0xC1, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr, challenge})));
  ASSERT_EQ(state(), OBX_CS_UNAUTH);
  // The id was taken from the refusal too. This makes the next check worthwhile: the client has an
  // id and must still leave it out.
  on_stack([&] { EXPECT_EQ(cb()->conn_id, 1u); });
  clear_sent();
  // Given the handle of a client in UNAUTH, this repeats the CONNECT on the open port instead of
  // making a new one.
  EXPECT_EQ(call([&] { return OBX_ConnectReq(g_port.peer, 9, OBX_MAX_MTU, record, &handle_, nullptr); }),
            OBX_STATUS_OK);
  // Just the fixed part, with no 0xCB header, although conn_id is 1.
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x80, {0x10, 0x00, 0x1F, 0x83})});
  EXPECT_EQ(state(), OBX_CS_CONN_RS);
  phone_sends(kConnectOk);
  EXPECT_EQ(state(), OBX_CS_CONN);
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_DisconnectReq(handle_, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x81, kConnIdHdr)});
}

// ---- The transition grid ------------------------------------------------

// One (state, event) pair fed to a connected client put in that state: the
// next state, whether anything was sent, the callback made, the transport
// closed; the event's packet is freed or handed on (the pools are checked
// after each case).
struct GridRow {
  // Written straight into the client's block, so a row needs no history of requests that would
  // lead to the state.
  uint8_t state;
  uint8_t event;
  // Empty for events that come without a packet, such as a timeout. For a response the event is
  // worked out again from these bytes.
  Bytes bytes;        // the request or the response the event carries
  uint8_t next;       // the state after
  bool sends;         // something went out
  // Compared with the first report of the row. For 0 there must be none at all.
  uint8_t report;     // the callback's event, 0 none
  bool closes;        // the port was removed
};

const Bytes kOk = pkt(0xA0, {});
const Bytes kCont = pkt(0x90, {});
const Bytes kFail = pkt(0xC3, {});

// A row reads: in this state, with this event, go to next, and send, report or close as told. For
// example a DISCONNECT from SETPATH_RS is sent and waits in DISCNT_RS, while from PUT_RS nothing
// is sent and the port is removed at once. The two groups are for the reader only; the test asks
// the client's own table whether a pair is listed.
const GridRow kGrid[] = {
    // listed pairs
    {OBX_CS_CONN,       OBX_CEVT_SETPATH_R, pkt(0x85, {0x02, 0x00}), OBX_CS_SETPATH_RS, true,  0, false},
    {OBX_CS_OP_UNAUTH,  OBX_CEVT_SETPATH_R, pkt(0x85, {0x02, 0x00}), OBX_CS_SETPATH_RS, true,  0, false},
    {OBX_CS_CONN,       OBX_CEVT_ACT_R,     pkt(0x86, {0x94, 0x01}), OBX_CS_ACT_RS,     true,  0, false},
    {OBX_CS_CONN,       OBX_CEVT_DISCNT_R,  pkt(0x81, {}),           OBX_CS_DISCNT_RS,  true,  0, false},
    {OBX_CS_SETPATH_RS, OBX_CEVT_DISCNT_R,  pkt(0x81, {}),           OBX_CS_DISCNT_RS,  true,  0, false},
    {OBX_CS_PUT_RS,     OBX_CEVT_DISCNT_R,  pkt(0x81, {}),           OBX_CS_NOT_CONN,   false, 0, true},
    {OBX_CS_UNAUTH,     OBX_CEVT_DISCNT_R,  pkt(0x81, {}),           OBX_CS_NOT_CONN,   false, 0, true},
    {OBX_CS_CONN,       OBX_CEVT_PUT_R,     pkt(0x82, {}),           OBX_CS_PUT_RS,     true,  0, false},
    {OBX_CS_PUT,        OBX_CEVT_PUT_R,     pkt(0x82, {}),           OBX_CS_PUT_RS,     true,  0, false},
    {OBX_CS_CONN,       OBX_CEVT_GET_R,     pkt(0x83, {}),           OBX_CS_GET_RS,     true,  0, false},
    {OBX_CS_GET,        OBX_CEVT_GET_R,     pkt(0x83, {}),           OBX_CS_GET_RS,     true,  0, false},
    {OBX_CS_PUT_RS,     OBX_CEVT_ABORT_R,   pkt(0xFF, {}),           OBX_CS_ABORT_RS,   true,  0, false},
    {OBX_CS_GET,        OBX_CEVT_ACT_R,     pkt(0x86, {}),           OBX_CS_ABORT_RS,   true,  0, false},
    {OBX_CS_OP_UNAUTH,  OBX_CEVT_ABORT_R,   pkt(0xFF, {}),           OBX_CS_CONN,       false, 0, false},
    {OBX_CS_SETPATH_RS, OBX_CEVT_OK_C,      kOk,   OBX_CS_CONN,      false, OBX_SETPATH_RSP_EVT, false},
    {OBX_CS_ACT_RS,     OBX_CEVT_FAIL_C,    kFail, OBX_CS_CONN,      false, OBX_ACTION_RSP_EVT,  false},
    {OBX_CS_ABORT_RS,   OBX_CEVT_OK_C,      kOk,   OBX_CS_CONN,      false, OBX_ABORT_RSP_EVT,   false},
    {OBX_CS_ABORT_RS,   OBX_CEVT_FAIL_C,    kFail, OBX_CS_CONN,      false, OBX_ABORT_RSP_EVT,   false},
    {OBX_CS_ABORT_RS,   OBX_CEVT_CONT_C,    kCont, OBX_CS_ABORT_RS,  false, 0,                   false},
    {OBX_CS_DISCNT_RS,  OBX_CEVT_CONT_C,    kCont, OBX_CS_DISCNT_RS, false, 0,                   false},
    {OBX_CS_DISCNT_RS,  OBX_CEVT_FAIL_C,    kFail, OBX_CS_NOT_CONN,  false, 0,                   true},
    {OBX_CS_DISCNT_RS,  OBX_CEVT_OK_C,      kOk,   OBX_CS_NOT_CONN,  false, OBX_DISCONNECT_RSP_EVT, true},
    {OBX_CS_GET_RS,     OBX_CEVT_CONT_C,    kCont, OBX_CS_GET,       false, OBX_GET_RSP_EVT,     false},
    {OBX_CS_GET_RS,     OBX_CEVT_FAIL_C,    kFail, OBX_CS_CONN,      false, OBX_GET_RSP_EVT,     false},
    {OBX_CS_PUT_RS,     OBX_CEVT_OK_C,      kOk,   OBX_CS_CONN,      false, OBX_PUT_RSP_EVT,     false},
    {OBX_CS_CONN_RS,    OBX_CEVT_FAIL_C,    kFail, OBX_CS_NOT_CONN,  false, OBX_CONNECT_RSP_EVT, true},  // via UNAUTH
    {OBX_CS_PART,       OBX_CEVT_OK_C,      kOk,   OBX_CS_PART,      false, 0,                   false},
    // ignored pairs, a sample per state
    {OBX_CS_NOT_CONN,   OBX_CEVT_PUT_R,     pkt(0x82, {}), OBX_CS_NOT_CONN,   false, 0, false},
    {OBX_CS_NOT_CONN,   OBX_CEVT_OK_C,      kOk,           OBX_CS_NOT_CONN,   false, 0, false},
    {OBX_CS_SESS_RS,    OBX_CEVT_SESS_R,    pkt(0x87, {}), OBX_CS_SESS_RS,    false, 0, false},
    {OBX_CS_CONN_RS,    OBX_CEVT_CONT_C,    kCont,         OBX_CS_CONN_RS,    false, 0, false},
    {OBX_CS_CONN_RS,    OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_CONN_RS,    false, 0, false},
    {OBX_CS_UNAUTH,     OBX_CEVT_OK_C,      kOk,           OBX_CS_UNAUTH,     false, 0, false},
    {OBX_CS_CONN,       OBX_CEVT_CONN_R,    pkt(0x80, {0x10, 0x00, 0x1F, 0x83}), OBX_CS_CONN, false, 0, false},
    {OBX_CS_CONN,       OBX_CEVT_OK_C,      kOk,           OBX_CS_CONN,       false, 0, false},
    {OBX_CS_CONN,       OBX_CEVT_TX_EMPTY,  {},            OBX_CS_CONN,       false, 0, false},
    {OBX_CS_CONN,       OBX_CEVT_FCS_SET,   {},            OBX_CS_CONN,       false, 0, false},
    {OBX_CS_CONN,       OBX_CEVT_TIMEOUT,   {},            OBX_CS_CONN,       false, 0, false},
    {OBX_CS_DISCNT_RS,  OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_DISCNT_RS,  false, 0, false},
    {OBX_CS_OP_UNAUTH,  OBX_CEVT_OK_C,      kOk,           OBX_CS_OP_UNAUTH,  false, 0, false},
    {OBX_CS_SETPATH_RS, OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_SETPATH_RS, false, 0, false},
    {OBX_CS_ACT_RS,     OBX_CEVT_ABORT_R,   pkt(0xFF, {}), OBX_CS_ACT_RS,     false, 0, false},
    {OBX_CS_ABORT_RS,   OBX_CEVT_PUT_R,     pkt(0x82, {}), OBX_CS_ABORT_RS,   false, 0, false},
    {OBX_CS_PUT_RS,     OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_PUT_RS,     false, 0, false},
    {OBX_CS_GET_RS,     OBX_CEVT_SETPATH_R, pkt(0x85, {0x02, 0x00}), OBX_CS_GET_RS, false, 0, false},
    {OBX_CS_PUT,        OBX_CEVT_OK_C,      kOk,           OBX_CS_PUT,        false, 0, false},
    {OBX_CS_GET,        OBX_CEVT_PUT_R,     pkt(0x82, {}), OBX_CS_GET,        false, 0, false},
    {OBX_CS_PUT_S,      OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_PUT_S,      false, 0, false},
    {OBX_CS_GET_S,      OBX_CEVT_PUT_R,     pkt(0x82, {}), OBX_CS_GET_S,      false, 0, false},
    {OBX_CS_PART,       OBX_CEVT_GET_R,     pkt(0x83, {}), OBX_CS_PART,       false, 0, false},
    {OBX_CS_PART,       OBX_CEVT_TIMEOUT,   {},            OBX_CS_PART,       false, 0, false},
};

TEST_F(ObxClientTest, EachListedPairTakesItsRowAndEveryOtherIsIgnored) {
  connect();
  // What the client holds between rows is let go, so that each row's
  // packet is seen freed or handed on.
  auto let_go = [&] {
    // Frees the receive queue and the three packets the client may hold, then puts it back in
    // CONN. Without this a packet properly handed on to the client would look the same as a leaked
    // one in the pool counts.
    on_stack([&] {
      obx_client_cb_t *p_cb = cb();
      obx_free_buf(&p_cb->ll);
      for (obx_packet_t **pp : {&p_cb->p_next_req, &p_cb->p_saved_req, &p_cb->p_auth}) {
        // The pointer is cleared after the free, as the next row calls this again on the same
        // block and would free the buffer twice.
        if (*pp != nullptr) GKI_freebuf(*pp);
        *pp = nullptr;
      }
      p_cb->state = OBX_CS_CONN;
    });
  };
  let_go();
  // Taken after a first let_go, so that buffers kept from connecting are not part of the baseline.
  const qxtest::PoolUse pools_connected = qxtest::pools_in_use();
  for (const GridRow &r : kGrid) {
    SCOPED_TRACE(std::string(obx_cl_get_state_name(r.state)) + " " + obx_cl_get_event_name(r.event));
    g_reports.clear();
    g_port.removed.clear();
    clear_sent();
    log_.clear();
    // Responses enter through obx_cl_proc_pkt, which derives the event from the code and the final
    // bit. The other events go straight into the state machine. So a response row tests that
    // derivation as well.
    const bool response = r.event == OBX_CEVT_OK_C || r.event == OBX_CEVT_CONT_C || r.event == OBX_CEVT_FAIL_C;
    on_stack([&] {
      obx_client_cb_t *p_cb = cb();
      p_cb->state = r.state;
      // These fields decide how an answer is judged, and each row may change them, so they are set
      // again every time. A final request lets the OK and failure rows pass the check that closes
      // the port when the final bits contradict each other.
      p_cb->next_state = OBX_CS_CONN;
      p_cb->final = true;
      p_cb->srm = 0;
      p_cb->srmp = 0;
      obx_packet_t *p_pkt = nullptr;
      if (!r.bytes.empty()) {
        p_pkt = OBX_HdrInit(handle_, 255);
        // The bytes already hold code and length, so they are copied in raw and the length is set
        // by hand. The header functions would build a request of their own.
        memcpy(p_pkt->data + p_pkt->offset, r.bytes.data(), r.bytes.size());
        p_pkt->len = static_cast<uint16_t>(r.bytes.size());
        // Requests carry the API event that belongs to them, as the packets of the request
        // functions do. A response leaves it 0.
        p_pkt->event = response ? 0 : obx_sm_evt_to_api_evt(r.event);
      }
      if (response)
        obx_cl_proc_pkt(p_cb, p_pkt);
      else
        obx_csm_event(p_cb, r.event, p_pkt);
    });
    EXPECT_EQ(state(), r.next);
    EXPECT_EQ(!g_port.tx.empty(), r.sends);
    EXPECT_EQ(!g_port.removed.empty(), r.closes);
    if (r.report != 0) {
      ASSERT_FALSE(g_reports.empty());
      EXPECT_EQ(g_reports[0].event, r.report);
    } else {
      EXPECT_TRUE(g_reports.empty());
    }
    // The log must agree with the table in both directions: a listed pair may not be logged as
    // ignored, and an ignored one may not pass silently.
    const bool listed = !obx_csm_is_ignored(r.state, r.event);
    EXPECT_EQ(log_.contains("Ignore event"), !listed);
    let_go();
    // Compared after let_go, so any difference is a packet that was neither freed nor handed on by
    // this very row.
    EXPECT_EQ(qxtest::pools_in_use(), pools_connected) << "the event's packet was kept";
  }
}

// ---- What each request sends --------------------------------------------

TEST_F(ObxClientTest, RequestsCarryTheirPrefixes) {
  connect();
  // GET in CONN: the first packet of an operation carries the Connection Id.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // The Connection Id comes first, then the name. The name's length is 3 + 3 * 2 = 9: two letters
  // and the NUL in UTF-16.
  EXPECT_EQ(last_sent(), pkt(0x83, cat({kConnIdHdr, {0x01, 0x00, 0x09, 0x00, 'p', 0x00, 'b', 0x00, 0x00}})));
  // A continue leaves the client in GET, in the middle of the operation. This is what makes the
  // next GET a follow-up.
  phone_sends(pkt(0x90, {}));
  clear_sent();
  // The next GET of the same operation does not.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), pkt(0x83, {0x01, 0x00, 0x09, 0x00, 'p', 0x00, 'b', 0x00, 0x00}));
  // The final answer ends the operation, so the next request is a first packet again and carries
  // the id.
  phone_sends(pkt(0xA0, {}));
  clear_sent();

  // SETPATH keeps only the two flag bits.
  ASSERT_EQ(call([&] { return OBX_SetPathReq(handle_, 0xFF, nullptr); }), OBX_STATUS_OK);
  // The flags 0xFF are cut to 0x03. The second byte is the constants field and stays 0. No packet
  // was given, so the client makes one for itself.
  EXPECT_EQ(last_sent(), pkt(0x85, cat({{0x03, 0x00}, kConnIdHdr})));
  phone_sends(pkt(0xA0, {}));
  clear_sent();

  // ACTION: the Action Id in front of the caller's headers.
  ASSERT_EQ(call([&] { return OBX_ActionReq(handle_, 0x01, nullptr); }), OBX_STATUS_BAD_PARAMS);
  // Unlike SETPATH, an ACTION without a packet is refused before anything is written.
  EXPECT_TRUE(g_port.tx.empty());
  ASSERT_EQ(call([&] {
              obx_packet_t *p = OBX_HdrInit(handle_, 255);
              OBX_AddAsciiNameHdr(p, "x");
              return OBX_ActionReq(handle_, 0x01, p);
            }),
            OBX_STATUS_OK);
  // Connection Id, Action Id, then the caller's name header of 3 + 2 * 2 = 7 bytes. The order
  // matters: the client has to insert its two headers in front of what is already in the packet.
  EXPECT_EQ(last_sent(), pkt(0x86, cat({kConnIdHdr, {0x94, 0x01, 0x01, 0x00, 0x07, 0x00, 'x', 0x00, 0x00}})));
  phone_sends(pkt(0xA0, {}));
  clear_sent();

  // DISCONNECT always carries the Connection Id, and its timer is 5 s.
  ASSERT_EQ(call([&] { return OBX_DisconnectReq(handle_, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), pkt(0x81, kConnIdHdr));
  on_stack([&] { EXPECT_EQ(btu_remaining_time(&cb()->ll.tle), 5); });
}

TEST_F(ObxClientTest, SingleResponseModeIsAskedForOnTheFirstPutAndGet) {
  connect(true);
  // A first PUT holding only body is the rest of an interrupted transfer.
  EXPECT_EQ(put(false, {1, 2, 3}, false), OBX_STATUS_BAD_PARAMS);
  EXPECT_TRUE(g_port.tx.empty());
  EXPECT_EQ(state(), OBX_CS_CONN);

  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // The client adds the single response mode header 0x97 0x01 by itself, behind the caller's
  // headers.
  EXPECT_EQ(last_sent(), pkt(0x83, cat({kConnIdHdr, {0x01, 0x00, 0x09, 0x00, 'p', 0x00, 'b', 0x00, 0x00, 0x97, 0x01}})));
}

// A request the client's state does not take is refused, and nothing goes
// out: the caller must not wait for an answer.
TEST_F(ObxClientTest, ARequestTheStateIgnoresReturnsBadHandle) {
  // PUT in NOT_CONN.
  on_stack([&] { ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK); });
  EXPECT_EQ(put(true, {1}), OBX_STATUS_BAD_HANDLE);
  // The log gives event and state with their numbers, so this text changes when either list is
  // renumbered.
  EXPECT_TRUE(log_.contains("Ignore event PUT_R(3) in state NOT_CONN(1)")) << log_.dump();
  // This client never had a port, so no close event will free it. connect() then writes a new
  // handle over handle_, after which the block could not be reached.
  on_stack([&] { obx_cl_free_cb(cb()); });

  connect();
  // CONNECT in CONN.
  EXPECT_EQ(call([&] { return OBX_ConnectReq(g_port.peer, 9, OBX_MAX_MTU, record, &handle_, nullptr); }),
            OBX_STATUS_BAD_HANDLE);
  // GET in PART.
  g_port.accept = 2;
  // The fake takes two bytes of the packet and no more, so the client holds the rest in PART and
  // refuses new operations.
  ASSERT_EQ(put(false, Bytes(50, 0x55)), OBX_STATUS_OK);
  ASSERT_EQ(state(), OBX_CS_PART);
  EXPECT_EQ(get(true), OBX_STATUS_BAD_HANDLE);
  // Session calls in a wrong state.
  EXPECT_EQ(call([&] { return OBX_SessionReq(handle_, OBX_SESS_OP_CLOSE, 0); }), OBX_STATUS_BAD_HANDLE);
  EXPECT_EQ(call([&] { return OBX_ResumeSession(g_port.peer, 0, 0, handle_); }), OBX_STATUS_BAD_HANDLE);
  // None of the refused calls added a byte: tx still holds just the two accepted from the PUT.
  EXPECT_EQ(g_port.tx.size(), 2u) << "only the PUT's first two bytes went out";
  EXPECT_TRUE(g_reports.empty());
}

// ---- Partial sends --------------------------------------------------------

TEST_F(ObxClientTest, APartlySentPacketGoesOutWhenFlowIsOnAgain) {
  connect();
  g_port.accept = 2;
  // Sized so that the packet is exactly 100 bytes: 3 for code and length, 5 for the Connection Id,
  // 7 for the name "a", 3 for the body header and 82 of body.
  const Bytes body(100 - 3 - 5 - 7 - 3, 0x5A);
  ASSERT_EQ(put(false, body), OBX_STATUS_OK);
  EXPECT_EQ(state(), OBX_CS_PART);
  on_stack([&] {
    ASSERT_NE(cb()->ll.p_txmsg, nullptr);
    // Two of the 100 bytes are out, so 98 are left in the packet being sent. next_state holds
    // where the client goes once they are gone.
    EXPECT_EQ(cb()->ll.p_txmsg->len, 98);
    EXPECT_EQ(cb()->next_state, OBX_CS_PUT_RS);
  });
  // An ABORT waits; a second one replaces it.
  ASSERT_EQ(call([&] { return OBX_AbortReq(handle_, nullptr); }), OBX_STATUS_OK);
  // There is room for a single waiting request, so the second ABORT makes the client free the
  // first. The log line below is the proof of it.
  ASSERT_EQ(call([&] { return OBX_AbortReq(handle_, nullptr); }), OBX_STATUS_OK);
  EXPECT_TRUE(log_.contains("free next req: 0x7")) << log_.dump();
  // A response arriving meanwhile waits for the send.
  phone_sends(pkt(0x90, {}));
  EXPECT_TRUE(g_reports.empty());

  g_port.accept = SIZE_MAX;
  // Flow is on again. The order of what follows is fixed: the rest of the PUT, then the waiting
  // ABORT, then the response that was held back.
  port_event(PORT_EV_FC | PORT_EV_FCS);
  const auto p = sent();
  ASSERT_EQ(p.size(), 2u);
  // The two parts join into one packet without a gap, and the ABORT starts only after its last
  // byte.
  EXPECT_EQ(p[0].size(), 100u);
  EXPECT_EQ(p[0][0], 0x02);
  EXPECT_EQ(p[1], pkt(0xFF, kConnIdHdr));
  EXPECT_EQ(state(), OBX_CS_ABORT_RS);
  // The queued continue was taken to the ABORT: it only keeps the client waiting.
  EXPECT_TRUE(g_reports.empty());
  phone_sends(pkt(0xA0, {}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_ABORT_RSP_EVT);
  EXPECT_EQ(state(), OBX_CS_CONN);
}

// ---- Responses ----------------------------------------------------------

TEST_F(ObxClientTest, AbortWithNothingToAbortIsAnsweredAtOnce) {
  connect();
  ASSERT_EQ(call([&] { return OBX_AbortReq(handle_, nullptr); }), OBX_STATUS_OK);
  // In CONN there is no operation to end, so the client makes the report itself. No packet comes
  // with it and the phone hears nothing.
  EXPECT_TRUE(g_port.tx.empty());
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_ABORT_RSP_EVT);
  EXPECT_FALSE(g_reports[0].has_pkt);
}

TEST_F(ObxClientTest, AResponseWhoseFinalBitContradictsTheRequestClosesTheTransport) {
  connect();
  // The sound pairing first: a non-final PUT answered by a continue leads to PUT, ready for the
  // next packet.
  ASSERT_EQ(put(false, {1}), OBX_STATUS_OK);
  phone_sends(pkt(0x90, {}));
  ASSERT_EQ(state(), OBX_CS_PUT);
  ASSERT_EQ(put(true, {2}), OBX_STATUS_OK);
  // The request was final, so a continue makes no sense. It is still reported to the caller with
  // its code 0x10, and then the port is removed.
  phone_sends(pkt(0x90, {}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_PUT_RSP_EVT);
  EXPECT_EQ(g_reports[1].rsp, 0x10);
  EXPECT_EQ(g_port.removed.size(), 1u);

  // A final answer to a non-final request likewise.
  port_closed();
  g_reports.clear();
  g_port.removed.clear();
  connect();
  ASSERT_EQ(put(false, {1}), OBX_STATUS_OK);
  phone_sends(pkt(0xA0, {}));
  EXPECT_EQ(g_port.removed.size(), 1u);
}

TEST_F(ObxClientTest, AChallengeToAnOperationAsksForThePasswordAndAPlainUnauthorizedFails) {
  connect();
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // The challenge header holds only an empty field and no nonce. Its presence is enough to make
  // this a question for the password.
  phone_sends(pkt(0xC1, {0x4D, 0x00, 0x05, 0x01, 0x00}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_PASSWORD_EVT);
  EXPECT_EQ(state(), OBX_CS_OP_UNAUTH);
  on_stack([&] { EXPECT_NE(cb()->p_auth, nullptr); });

  // Repeating the GET from OP_UNAUTH is allowed. This time the 0xC1 has no challenge, so there is
  // nothing to answer and the operation ends in CONN with a failure.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  phone_sends(pkt(0xC1, {}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_GET_RSP_EVT);
  EXPECT_EQ(g_reports[1].rsp, 0x41);
  EXPECT_EQ(state(), OBX_CS_CONN);
}

// ---- Single response mode -------------------------------------------------

TEST_F(ObxClientTest, AnSrmPutIsReportedAtOnceOnceEngaged) {
  connect(true);
  ASSERT_EQ(put(false, {1}), OBX_STATUS_OK);
  EXPECT_TRUE(g_reports.empty()) << "the first PUT waits for its answer";
  // The phone agrees to single response mode with 0x97 0x01 in its answer. Only from here on does
  // the client treat PUTs as needing no answer.
  phone_sends(pkt(0x90, {0x97, 0x01}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(state(), OBX_CS_PUT_S);
  // Each of these is written and reported as continued within the call, so the caller can go on at
  // once. has_pkt is false because no packet from the phone is behind the report.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put(false, {2}), OBX_STATUS_OK);
  ASSERT_EQ(g_reports.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(g_reports[i].event, OBX_PUT_RSP_EVT);
    EXPECT_EQ(g_reports[i].rsp, 0x10);
    EXPECT_FALSE(g_reports[i].has_pkt);
  }
  EXPECT_EQ(sent().size(), 4u);
  // A continue nobody asked for ends the connection.
  phone_sends(pkt(0x90, {}));
  EXPECT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_port.removed.size(), 1u);
}

TEST_F(ObxClientTest, AnSrmGetDeliversOneQueuedResponsePerCall) {
  connect(true);
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // The client enters the streaming state as soon as the GET is written, before it knows whether
  // the phone agrees.
  EXPECT_EQ(state(), OBX_CS_GET_S);
  const Bytes r1 = pkt(0x90, {0x97, 0x01, 0x48, 0x00, 0x04, 'a'});
  const Bytes r2 = pkt(0x90, {0x48, 0x00, 0x04, 'b'});
  const Bytes r3 = pkt(0xA0, {0x49, 0x00, 0x04, 'c'});
  // All three arrive in one event, but only the first is reported. The others wait in the receive
  // queue, so the application sets the pace.
  phone_sends(cat({r1, r2, r3}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].pkt, r1);
  clear_sent();
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].pkt, r2);
  // The last part has the final code 0xA0, so taking it from the queue also ends the operation.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].pkt, r3);
  EXPECT_EQ(g_reports[2].rsp, 0x20);
  EXPECT_TRUE(g_port.tx.empty()) << "the later GETs send nothing";
  EXPECT_EQ(state(), OBX_CS_CONN);
}

// A GET that asks the server to wait (SRMP wait) goes out in single
// response mode: the server sends its next part only for it. A GET without
// the wait only takes the next streamed part.
TEST_F(ObxClientTest, AnSrmGetAskingTheServerToWaitIsSent) {
  connect(true);
  // With wait set, the caller's packet holds 0x98 0x01, which asks the server to hold its next
  // part until it is requested.
  auto get_waiting = [&](bool wait) {
    return call([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      if (wait) OBX_Add1ByteHdr(p, OBX_HI_SRM_PARAM, 0x01);
      return OBX_GetReq(handle_, true, p);
    });
  };
  ASSERT_EQ(get_waiting(true), OBX_STATUS_OK);
  // The first GET carries both headers: 0x98 from the caller in front, 0x97 added by the client
  // behind it. The second GET further down has only the 0x98.
  EXPECT_EQ(last_sent(), pkt(0x83, cat({kConnIdHdr, {0x98, 0x01, 0x97, 0x01}})));
  phone_sends(pkt(0x90, {0x97, 0x01, 0x48, 0x00, 0x04, 'a'}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(state(), OBX_CS_GET_S);
  clear_sent();
  ASSERT_EQ(get_waiting(true), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x83, {0x98, 0x01})}) << "the server waits for this request";
  EXPECT_EQ(state(), OBX_CS_GET_S);
  phone_sends(pkt(0x90, {0x48, 0x00, 0x04, 'b'}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].rsp, 0x10);
  // Without the wait the server streams: nothing goes, the next part is
  // taken as it comes.
  clear_sent();
  ASSERT_EQ(get_waiting(false), OBX_STATUS_OK);
  EXPECT_TRUE(sent().empty());
  phone_sends(pkt(0xA0, {0x49, 0x00, 0x04, 'c'}));
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].rsp, 0x20);
  EXPECT_EQ(state(), OBX_CS_CONN);
}

// An ABORT while the server streams a GET the application holds: the
// parts queued behind the held one belong to the aborted GET and go, flow
// starts again, and the ABORT's answer, which arrives behind them, ends it.
TEST_F(ObxClientTest, AnAbortDuringAHeldSrmGetDropsTheQueuedPartsAndTakesItsAnswer) {
  connect(true);
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  const Bytes first = pkt(0x90, {0x97, 0x01, 0x48, 0x00, 0x04, 'a'});
  const Bytes part = pkt(0x90, {0x48, 0x00, 0x04, 'b'});
  // The first part is reported and held by the application. The four behind it fill the queue up
  // to the point where the client stops the flow.
  phone_sends(cat({first, part, part, part, part}));
  ASSERT_EQ(g_reports.size(), 1u);
  ASSERT_EQ(g_port.flow, std::vector<bool>{false}) << "four parts waiting stop the flow";
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_AbortReq(handle_, nullptr); }), OBX_STATUS_OK);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0][0], 0xFF);
  EXPECT_EQ(state(), OBX_CS_ABORT_RS);
  // Dropping the queue must also start the flow again, otherwise the answer to the ABORT could
  // never arrive.
  EXPECT_EQ(g_port.flow, (std::vector<bool>{false, true})) << "the flow starts again";
  // One more part that was on its way, then the answer.
  phone_sends(cat({part, pkt(0xA0, {})}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_ABORT_RSP_EVT);
  EXPECT_EQ(g_reports[1].rsp, 0x20);
  EXPECT_EQ(state(), OBX_CS_CONN);
}

// ---- Reliable sessions ----------------------------------------------------

class ObxClientSessionTest : public ObxClientTest {
 protected:
  // Goes out high byte first, as 11 22 33 44. Not being 0 is what makes OBX_CreateSession ask for
  // a reliable session.
  static constexpr uint32_t kNonce = 0x11223344;
  // The address and nonce the phone states as its own in the answer to the create. The client has
  // to use these two for its check of the session id.
  const Bytes kSrAddr = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const Bytes kSrNonce = {0x55, 0x66, 0x77, 0x88};

  // The session id from its definition: MD5 over the client's address and
  // nonce, then the server's.
  Bytes session_id() {
    // The client's half of the digest needs the address of the device itself, which is read on the
    // stack task. The input is 6 + 4 + 6 + 4 = 20 bytes.
    BD_ADDR local;
    on_stack([&] { BTM_GetLocalDeviceAddr(local); });
    const Bytes nonce = {0x11, 0x22, 0x33, 0x44};
    const Bytes in = cat({bytes_of(local, 6), nonce, kSrAddr, kSrNonce});
    return md5(in);
  }
  // Uses the stack's own MD5, which the ObxMd5 tests check against known digests.
  static Bytes md5(const Bytes &in) {
    obx_md5_ctx_t ctx;
    obx_md5_init(&ctx);
    obx_md5_update(&ctx, in.data(), static_cast<uint32_t>(in.size()));
    uint8_t out[16];
    obx_md5_final(out, &ctx);
    return Bytes(out, out + 16);
  }
  Bytes create_rsp(const Bytes &id) {
    // The length of the id is taken from the id given, so a test can send one that is too short
    // and still well formed. With 16 bytes the parameters are 8 + 6 + 18 = 32 bytes and the
    // header's length is 35.
    const Bytes params = cat({{0x00, 6}, kSrAddr, {0x01, 4}, kSrNonce, {0x02, static_cast<uint8_t>(id.size())}, id});
    return pkt(0xA0, cat({{0x52, 0x00, static_cast<uint8_t>(3 + params.size())}, params}));
  }
  void create() {
    // Leaves the client in SESS_RS with the create sent and no answer yet. The CONNECT with its
    // Target is kept back until the session stands.
    on_stack([&] {
      ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddTargetHdr(p, kTarget.data(), static_cast<uint16_t>(kTarget.size()));
      ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, kNonce, handle_, p), OBX_STATUS_OK);
    });
  }
};

TEST_F(ObxClientSessionTest, ACreatedSessionIsFollowedByTheConnect) {
  create();
  BD_ADDR local;
  on_stack([&] { BTM_GetLocalDeviceAddr(local); });
  // Operation 0x00, the device's address, its nonce and the timeout 0x0258, which is 600 seconds:
  // 3 + 8 + 6 + 6 = 23 bytes, so the header's length is 26.
  const Bytes params = cat({{0x05, 1, 0x00, 0x00, 6}, bytes_of(local, 6), {0x01, 4, 0x11, 0x22, 0x33, 0x44},
                            {0x04, 4, 0x00, 0x00, 0x02, 0x58}});
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x87, cat({{0x52, 0x00, static_cast<uint8_t>(3 + params.size())}, params}))});
  clear_sent();
  phone_sends(create_rsp(session_id()));
  // CONNECT with the kept Target and the first sequence number.
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83, 0x93, 0x00, 0x46, 0x00, 19}, kTarget}))});
  phone_sends(pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00, 0x93, 0x00}, kConnIdHdr})));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
  EXPECT_EQ(g_reports[0].param.sess.sess_op, OBX_SESS_OP_CREATE);
  EXPECT_EQ(g_reports[0].param.sess.sess_st, OBX_SESS_ST_ACTIVE);
  EXPECT_EQ(g_reports[1].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(state(), OBX_CS_CONN);

  // The transport dropped: the session survives for a resume.
  port_closed();
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[2].event, OBX_SESSION_INFO_EVT);
  EXPECT_EQ(g_reports[2].rsp, 0x20);
  EXPECT_EQ(g_reports[2].param.sess.timeout, 600u);
  EXPECT_EQ(g_reports[3].event, OBX_CLOSE_IND_EVT);
}

TEST_F(ObxClientSessionTest, ASessionIdThatDoesNotMatchOrIsTheWrongLengthFailsTheExchange) {
  const Bytes right = session_id();
  Bytes wrong = right;
  // One flipped bit in the last byte: the client has to compare all sixteen bytes.
  wrong[15] ^= 1;
  const Bytes short_id(right.begin(), right.begin() + 15);
  for (const Bytes &id : {wrong, short_id}) {
    SCOPED_TRACE(id.size());
    g_reports.clear();
    g_port.removed.clear();
    clear_sent();
    create();
    // Takes the create out of tx, so that any byte found there after the bad answer would be the
    // CONNECT that must not follow.
    clear_sent();
    phone_sends(create_rsp(id));
    EXPECT_TRUE(g_port.tx.empty()) << "no CONNECT";
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
    EXPECT_EQ(g_reports[0].rsp, OBX_RSP_FAILED);
    EXPECT_EQ(g_port.removed.size(), 1u);
    // Frees the failed client, as the next round allocates a new one under the same handle_.
    port_closed();
  }
}

TEST_F(ObxClientSessionTest, ARefusedCreateFallsBackToAPlainConnect) {
  create();
  clear_sent();
  phone_sends(pkt(0xC3, {}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
  EXPECT_EQ(g_reports[0].rsp, 0x43);
  // The CONNECT that was kept back goes out after all, on the same port. It has no 0x93 header,
  // because there is no session to count in.
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83, 0x46, 0x00, 19}, kTarget}))});
  EXPECT_EQ(state(), OBX_CS_CONN_RS);
}

TEST_F(ObxClientSessionTest, SuspendKeepsTheStateAndClosesTheTransport) {
  create();
  phone_sends(create_rsp(session_id()));
  phone_sends(pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr})));
  g_reports.clear();
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_SessionReq(handle_, OBX_SESS_OP_SUSPEND, 0); }), OBX_STATUS_OK);
  // Operation 0x02 and the timeout: 3 + 3 + 6 = 12 bytes. The caller passed 0, and the client
  // sends 600 seconds in its place.
  EXPECT_EQ(last_sent(), pkt(0x87, {0x52, 0x00, 0x0C, 0x05, 0x01, 0x02, 0x04, 0x04, 0x00, 0x00, 0x02, 0x58}));
  phone_sends(pkt(0xA0, {}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
  EXPECT_EQ(g_reports[0].param.sess.sess_op, OBX_SESS_OP_SUSPEND);
  EXPECT_EQ(g_reports[0].param.sess.sess_st, OBX_SESS_ST_SUSPENDED);
  EXPECT_EQ(g_port.removed.size(), 1u);
  on_stack([&] {
    // The plain state, without the 0x80 that is added when the session is lost with its link. A
    // later resume can tell the two cases apart by it.
    EXPECT_EQ(cb()->sess_info.saved_state, OBX_CS_CONN);
    EXPECT_EQ(cb()->sess_info.saved_srm, 0);
  });
}

TEST_F(ObxClientSessionTest, SetTimeoutKeepsTheSessionAndReturnsToTheState) {
  create();
  phone_sends(create_rsp(session_id()));
  phone_sends(pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr})));
  g_reports.clear();
  ASSERT_EQ(call([&] { return OBX_SessionReq(handle_, OBX_SESS_OP_SET_TIMEOUT, 900); }), OBX_STATUS_OK);
  // The phone answers the wish for 900 with 0x012C, which is 300. Its value is the one reported
  // and kept.
  phone_sends(pkt(0xA0, {0x52, 0x00, 0x09, 0x04, 0x04, 0x00, 0x00, 0x01, 0x2C}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
  EXPECT_EQ(g_reports[0].param.sess.sess_op, OBX_SESS_OP_SET_TIMEOUT);
  EXPECT_EQ(g_reports[0].param.sess.timeout, 300u);
  EXPECT_EQ(state(), OBX_CS_CONN);
  on_stack([&] {
    EXPECT_EQ(cb()->sess_st, OBX_SESS_ST_ACTIVE);
    EXPECT_EQ(Bytes(cb()->sess_info.timeout, cb()->sess_info.timeout + 4), (Bytes{0, 0, 0x01, 0x2C}));
  });
  // Refused: the session stays as it was.
  ASSERT_EQ(call([&] { return OBX_SessionReq(handle_, OBX_SESS_OP_SET_TIMEOUT, 100); }), OBX_STATUS_OK);
  phone_sends(pkt(0xC3, {}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].rsp, 0x43);
  EXPECT_EQ(state(), OBX_CS_CONN);
  on_stack([&] {
    EXPECT_EQ(cb()->sess_st, OBX_SESS_ST_ACTIVE);
    EXPECT_EQ(Bytes(cb()->sess_info.timeout, cb()->sess_info.timeout + 4), (Bytes{0, 0, 0x01, 0x2C}));
  });
}

TEST_F(ObxClientSessionTest, CloseEndsTheSessionAndTheTransport) {
  create();
  phone_sends(create_rsp(session_id()));
  phone_sends(pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr})));
  g_reports.clear();
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_SessionReq(handle_, OBX_SESS_OP_CLOSE, 0); }), OBX_STATUS_OK);
  // Just the operation 0x01, without a timeout: the header is 3 + 3 = 6 bytes.
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x87, {0x52, 0x00, 0x06, 0x05, 0x01, 0x01})});
  phone_sends(pkt(0xA0, {}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
  EXPECT_EQ(g_reports[0].rsp, 0x20);
  EXPECT_EQ(g_reports[0].param.sess.sess_op, OBX_SESS_OP_CLOSE);
  EXPECT_EQ(g_port.removed.size(), 1u);
  on_stack([&] {
    // The session is wiped on the answer, before the port is reported closed. That is why the
    // close below brings no OBX_SESSION_INFO_EVT.
    EXPECT_EQ(cb()->sess_st, OBX_SESS_ST_NONE);
    EXPECT_EQ(cb()->ssn, 0);
  });
  port_closed();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_CLOSE_IND_EVT) << "no session left to report";
}

// The phone never answers the create: the client keeps waiting and says so
// every 40 s; its caller decides when to give up.
TEST_F(ObxClientSessionTest, AnUnansweredCreateOnlyKeepsReportingTimeouts) {
  create();
  for (size_t i = 1; i <= 3; ++i) {
    // One full period per round: the timer arms itself again after each report, and the state does
    // not change.
    tick(40);
    ASSERT_EQ(g_reports.size(), i);
    EXPECT_EQ(g_reports.back().event, OBX_TIMEOUT_EVT);
    EXPECT_EQ(state(), OBX_CS_SESS_RS);
  }
  EXPECT_TRUE(g_port.removed.empty());
  // There is no connection yet that a DISCONNECT packet could end, so the client goes straight to
  // removing the port.
  ASSERT_EQ(call([&] { return OBX_DisconnectReq(handle_, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(g_port.removed.size(), 1u) << "the caller's DISCONNECT closes it";
}

// A session lost with its link, resumed on a new connection: the phone's
// Next Sequence Number decides. After a link loss the phone may have missed
// the last request, or answered it unseen; anything else fails.
TEST_F(ObxClientSessionTest, AResumeAfterALinkLossTakesTheNextSequenceNumbersItMay) {
  struct Case {
    const char *name;
    // Tag 0x03 and the length of the value. The loop below adds that many value bytes, each
    // holding ssn + delta. Empty means the answer has no session parameters.
    Bytes nssn_item;  // the Next Sequence Number item, relative to the kept ssn in its value
    int delta;
    bool ok;
  };
  const Case cases[] = {
      {"equal", {0x03, 1}, 0, true},
      {"one below", {0x03, 1}, -1, true},
      {"one above", {0x03, 1}, 1, true},
      {"two above", {0x03, 1}, 2, false},
      {"missing", {}, 0, false},
      {"two bytes long", {0x03, 2}, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    g_port.removed.clear();
    create();
    phone_sends(create_rsp(session_id()));
    phone_sends(pkt(0xA0, cat({{0x10, 0x00, 0x04, 0x00}, kConnIdHdr})));
    port_closed();
    ASSERT_EQ(g_reports.size(), 4u);
    ASSERT_EQ(g_reports[2].event, OBX_SESSION_INFO_EVT);
    // Copied out of the report, where record() had saved it: the client that owned the original is
    // gone by now, and the next one starts from this.
    const obx_sess_info_t kept = g_reports[2].sess_info;
    const uint8_t ssn = g_reports[2].param.sess.ssn;
    // The saved state is marked with 0x80, which a suspended session does not have.
    EXPECT_EQ(kept.saved_state, OBX_CS_CONN | 0x80) << "lost without SRM";
    g_reports.clear();
    clear_sent();

    on_stack([&] {
      // A new client is made from the kept information and then resumed with the sequence number
      // the application had remembered.
      handle_ = 0;
      ASSERT_EQ(OBX_AllocSession(&kept, 9, nullptr, record, &handle_), OBX_STATUS_OK);
      ASSERT_EQ(OBX_ResumeSession(g_port.peer, ssn, 0, handle_), OBX_STATUS_OK);
    });
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(state(), OBX_CS_SESS_RS);
    Bytes item;
    if (!c.nssn_item.empty()) {
      item = c.nssn_item;
      // With a kept ssn of 5, the cases send 5, 4, 6 and 7. The "two bytes long" case sends 5
      // twice and fails on its length, not on its value.
      for (uint8_t i = 0; i < c.nssn_item[1]; ++i) item.push_back(static_cast<uint8_t>(ssn + c.delta));
    }
    phone_sends(pkt(0xA0, item.empty() ? Bytes{} : cat({{0x52, 0x00, static_cast<uint8_t>(3 + item.size())}, item})));
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(g_reports[0].event, OBX_SESSION_RSP_EVT);
    if (c.ok) {
      EXPECT_EQ(g_reports[0].rsp, 0x20);
      EXPECT_EQ(g_reports[0].param.sess.sess_op, OBX_SESS_OP_RESUME);
      // One above: the phone's number is reported as the one it answered.
      EXPECT_EQ(g_reports[0].param.sess.nssn, c.delta == 1 ? ssn : static_cast<uint8_t>(ssn + c.delta));
      // No CONNECT was sent, yet its report comes: the resumed client tells the application that
      // it is connected again and with which MTU.
      ASSERT_EQ(g_reports.size(), 2u);
      EXPECT_EQ(g_reports[1].event, OBX_CONNECT_RSP_EVT);
      EXPECT_EQ(g_reports[1].param.conn.mtu, 0x400) << "the kept MTU";
      EXPECT_EQ(state(), OBX_CS_CONN);
      // One below means the phone missed the last request, so the client steps back to reuse that
      // number: 5 becomes 4. In the other two good cases its number stays.
      on_stack([&] { EXPECT_EQ(cb()->ssn, c.delta == -1 ? ssn - 1 : ssn); });
      EXPECT_TRUE(g_port.removed.empty());
    } else {
      EXPECT_EQ(g_reports[0].rsp, OBX_RSP_FAILED);
      EXPECT_EQ(g_port.removed.size(), 1u);
    }
    port_closed();
  }
}

TEST_F(ObxClientTest, AnSrmWaitMakesTheClientWaitForOneResponse) {
  connect(true);
  ASSERT_EQ(put(false, {1}), OBX_STATUS_OK);
  // The answer agrees to single response mode and asks the client to wait, 0x98 0x01, for one more
  // answer before it streams.
  phone_sends(pkt(0x90, {0x97, 0x01, 0x98, 0x01}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(state(), OBX_CS_PUT_S);
  ASSERT_EQ(put(false, {2}), OBX_STATUS_OK);
  EXPECT_EQ(g_reports.size(), 1u) << "waits for the answer the phone asked to give";
  // This answer no longer has the wait header, so the PUT after it is reported at once again.
  phone_sends(pkt(0x90, {}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_TRUE(g_reports[1].has_pkt);
  ASSERT_EQ(put(false, {3}), OBX_STATUS_OK);
  ASSERT_EQ(g_reports.size(), 3u) << "streaming again";
  EXPECT_FALSE(g_reports[2].has_pkt);
  EXPECT_TRUE(g_port.removed.empty());
}

// An ABORT while SRM streams drops one queued response: a GET's streamed
// answer not yet asked for, or a PUT's answer held back while a request
// went out.
TEST_F(ObxClientTest, AnAbortInSingleResponseModeDropsOneQueuedResponse) {
  connect(true);
  for (bool is_get : {true, false}) {
    SCOPED_TRACE(is_get ? "GET_S" : "PUT_S");
    g_reports.clear();
    if (is_get) {
      ASSERT_EQ(get(true), OBX_STATUS_OK);
      // The first response is reported and the second one, which nobody has asked for yet, stays
      // in the queue.
      phone_sends(cat({pkt(0x90, {0x97, 0x01}), pkt(0x90, {0x48, 0x00, 0x04, 'b'})}));
    } else {
      ASSERT_EQ(put(false, {1}), OBX_STATUS_OK);
      phone_sends(pkt(0x90, {0x97, 0x01}));
      // In PUT_S the phone sends no answers to queue, so a packet is placed in the queue by hand
      // to stand for one.
      on_stack([&] { GKI_enqueue(&cb()->ll.rx_q, OBX_HdrInit(handle_, 255)); });
    }
    ASSERT_EQ(state(), is_get ? OBX_CS_GET_S : OBX_CS_PUT_S);
    ASSERT_EQ(g_reports.size(), 1u);
    on_stack([&] { EXPECT_EQ(cb()->ll.rx_q.count, 1u); });
    clear_sent();
    ASSERT_EQ(call([&] { return OBX_AbortReq(handle_, nullptr); }), OBX_STATUS_OK);
    EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0xFF, kConnIdHdr)});
    // The dropped response is freed without a report: the next one the caller sees is that of the
    // ABORT.
    on_stack([&] { EXPECT_EQ(cb()->ll.rx_q.count, 0u); });
    EXPECT_EQ(state(), OBX_CS_ABORT_RS);
    phone_sends(pkt(0xA0, {}));
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1].event, OBX_ABORT_RSP_EVT);
    EXPECT_EQ(state(), OBX_CS_CONN);
  }
}

TEST_F(ObxClientTest, PortHandlesOneToThirtyAreTheOnesFoundAgain) {
  for (uint16_t port : {1, 30, 31}) {
    SCOPED_TRACE(port);
    // The fake hands out this number as the port handle, which the client uses to find its block
    // when an event comes in.
    g_port.handle = port;
    g_port.removed.clear();
    g_reports.clear();
    obx_status_t st = 0;
    on_stack([&] {
      handle_ = 0;
      ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
      st = OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr);
    });
    if (port == 31) {
      EXPECT_EQ(st, OBX_STATUS_NO_RESOURCES);
      // RFCOMM did make port 31, so the client has to remove it again before it gives up. No block
      // is left, so the rest of the round is skipped.
      EXPECT_EQ(g_port.removed, std::vector<uint16_t>{31});
      continue;
    }
    ASSERT_EQ(st, OBX_STATUS_OK);
    phone_sends(kConnectOk);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
    port_closed();
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1].event, OBX_CLOSE_IND_EVT);
  }
}

// ---- Timers ---------------------------------------------------------------

TEST_F(ObxClientTest, TheResponseTimerReportsAndClosesOnlyWhereItMust) {
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, 9, nullptr, record, &handle_), OBX_STATUS_OK);
    ASSERT_EQ(OBX_CreateSession(g_port.peer, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
    // Forty seconds from the CONNECT. The ticks below stop one second short to show that nothing
    // comes early.
    EXPECT_EQ(btu_remaining_time(&cb()->ll.tle), 40);
  });
  tick(39);
  EXPECT_TRUE(g_reports.empty());
  tick(1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_TIMEOUT_EVT);
  EXPECT_EQ(g_port.removed.size(), 1u) << "CONN_RS closes on it";
  // The client that timed out is freed only here, and connect() needs it gone.
  port_closed();
  g_reports.clear();
  g_port.removed.clear();

  connect();
  ASSERT_EQ(get(false), OBX_STATUS_OK);
  tick(40);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_TIMEOUT_EVT);
  EXPECT_TRUE(g_port.removed.empty()) << "GET_RS only reports";
  // The expiry left the client in GET_RS with the timer running, so an unanswered GET is reported
  // every 40 seconds until the caller acts.
  tick(40);
  EXPECT_EQ(g_reports.size(), 2u) << "the timer re-arms";
}

// Every packet sent starts the 40 s again; a DISCONNECT gets 5 s and
// closes the transport on expiry.
TEST_F(ObxClientTest, TheResponseTimerRunsFromTheLastPacketSent) {
  connect();
  auto left = [&] {
    int32_t n = 0;
    on_stack([&] { n = btu_remaining_time(&cb()->ll.tle); });
    return n;
  };
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // Ten seconds would be left. The next GET has to bring the timer back to the full 40.
  tick(30);
  phone_sends(pkt(0x90, {}));
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  EXPECT_EQ(left(), 40);
  // A packet sent in two writes: the timer restarts with the second.
  phone_sends(pkt(0x90, {}));
  g_port.accept = 2;
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_EQ(state(), OBX_CS_PART);
  // Lets 30 seconds pass while the packet is only half out. If the timer ran on from the first
  // write, the report would come after 10 more and break the check after the 39 ticks below.
  tick(30);
  g_port.accept = SIZE_MAX;
  port_event(PORT_EV_FC | PORT_EV_FCS);
  EXPECT_EQ(state(), OBX_CS_GET_RS);
  EXPECT_EQ(left(), 40);
  g_reports.clear();
  tick(39);
  EXPECT_TRUE(g_reports.empty());
  tick(1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_TIMEOUT_EVT);
  // Ends the GET, so that the DISCONNECT below starts from CONN, is really sent and gets its own
  // shorter timer.
  phone_sends(pkt(0xA0, {}));
  g_reports.clear();

  ASSERT_EQ(call([&] { return OBX_DisconnectReq(handle_, nullptr); }), OBX_STATUS_OK);
  tick(4);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_TRUE(g_port.removed.empty());
  tick(1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_TIMEOUT_EVT);
  EXPECT_EQ(g_port.removed.size(), 1u) << "DISCNT_RS closes on it";
}

// ---- Reassembly -----------------------------------------------------------

TEST_F(ObxClientTest, AResponseCutAtAnyByteGivesTheSameCallbacks) {
  const Bytes rsp = pkt(0x90, {0x48, 0x00, 0x08, 'a', 'b', 'c', 'd', 0x49, 0x00, 0x04, 'e'});
  // These sizes cut inside the three header bytes, right behind them and within the body. The last
  // one delivers everything at once, for comparison.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, rsp.size()}) {
    SCOPED_TRACE(chunk);
    connect();
    ASSERT_EQ(get(true), OBX_STATUS_OK);
    phone_sends(rsp, chunk);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].pkt, rsp);
    EXPECT_EQ(state(), OBX_CS_GET);
    port_closed();
    g_reports.clear();
  }
}

TEST_F(ObxClientTest, ABadLengthOrCodeDropsTheConnection) {
  struct Case {
    const char *name;
    Bytes bytes;
  };
  // The lengths 0 to 2 are shorter than the header itself, and 0x1F84 is one more than the receive
  // MTU 0x1F83. 0x20 is the OK code without its 0x80 bit.
  const Case cases[] = {
      {"length 0", {0xA0, 0x00, 0x00}},
      {"length 1", {0xA0, 0x00, 0x01}},
      {"length 2", {0xA0, 0x00, 0x02}},
      {"length 4", {0xA0, 0x00, 0x04}},
      {"above the receive MTU", {0xA0, 0x1F, 0x84}},
      {"without the final bit", {0x20, 0x00, 0x03}},
      {"an unknown code", {0xA7, 0x00, 0x03}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    ASSERT_EQ(get(true), OBX_STATUS_OK);
    // No more than three bytes are sent in each case, so the client has to decide on the header
    // alone and must not wait for a body.
    phone_sends(c.bytes);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(g_port.removed, std::vector<uint16_t>{g_port.handle});
    port_closed();
    g_port.removed.clear();
    // Bytes the client did not read before it gave up would otherwise be taken as the start of the
    // next connection's answer.
    g_port.rx.clear();
    g_reports.clear();
  }
}

// A receive buffer taken when the large pool ran dry holds less than the
// receive MTU: a longer packet is a bad length, not a write past its end.
TEST_F(ObxClientTest, APacketLongerThanItsReceiveBufferDropsTheConnection) {
  // The large pool runs dry before any packet is read.
  std::vector<void *> taken;
  on_stack([&] {
    while (GKI_poolfreecount(OBX_LRG_DATA_POOL_ID) != 0) taken.push_back(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
  });
  uint16_t room = 0;
  // Finds out how much a substitute buffer holds: its size without the GKI header and the offset
  // in front of the OBEX bytes. It is freed at once, so that the client can get one of the same
  // kind.
  on_stack([&] {
    void *p = GKI_getbuf(OBX_LRG_DATA_POOL_SIZE);
    ASSERT_NE(p, nullptr);
    room = static_cast<uint16_t>(GKI_get_buf_size(p) - BT_HDR_SIZE - OBX_HDR_OFFSET);
    GKI_freebuf(p);
  });
  ASSERT_LT(room, OBX_MAX_MTU);
  connect();
  // The largest packet that fits, then one byte more. Both are well formed and below the announced
  // MTU, so only the size of the buffer can tell them apart.
  for (uint16_t len : {room, static_cast<uint16_t>(room + 1)}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(get(false), OBX_STATUS_OK);
    // Packet header and body header. The body header's length is three less than the packet's, as
    // it covers everything behind the first three bytes; the rest is filled with zeros.
    Bytes rsp = {0x90, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x48,
                 static_cast<uint8_t>((len - 3) >> 8), static_cast<uint8_t>(len - 3)};
    rsp.resize(len, 0x00);
    phone_sends(rsp);
  }
  ASSERT_EQ(g_reports.size(), 1u) << "the packet that fits is taken";
  EXPECT_EQ(g_reports[0].pkt.size(), room);
  EXPECT_EQ(g_port.removed.size(), 1u);
  EXPECT_TRUE(log_.contains("Received bad packet len -Disconnecting")) << log_.dump();
  // The buffers taken at the start go back to the pool, as it has to be whole for the tests that
  // follow.
  on_stack([&] {
    for (void *p : taken) GKI_freebuf(p);
  });
}

TEST_F(ObxClientTest, AGrowingQueueStopsTheFlowAndDrainingItStartsItAgain) {
  connect(true);
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // The first response is reported at once, so five packets in the stream leave four in the queue,
  // and that is where the flow stops.
  Bytes stream = pkt(0x90, {0x97, 0x01});
  for (int i = 0; i < 4; ++i) stream = cat({stream, pkt(0x90, {0x48, 0x00, 0x04, static_cast<uint8_t>('a' + i)})});
  phone_sends(stream);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_port.flow, std::vector<bool>{false});
  // Taking a single part, from four to three, is enough to start the flow again.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  EXPECT_EQ(g_port.flow, (std::vector<bool>{false, true}));
}

// ---- Event messages -------------------------------------------------------

TEST_F(ObxClientTest, EventsWithoutAMessageGoWithTheNextOneInOrder) {
  connect();
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // Two data events, one message.
  on_stack([] {
    // The response is split over two events. The second finds a message already under way and only
    // adds its bit, so one delivery has to read all three bytes.
    g_port.rx.insert(g_port.rx.end(), {0x90, 0x00});
    g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
    g_port.rx.insert(g_port.rx.end(), {0x03});
    g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
    EXPECT_EQ(g_msgs.size(), 1u);
    deliver_msgs();
  });
  ASSERT_EQ(g_reports.size(), 1u);

  // No buffer: the bits wait in the link, and go with the next message.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  on_stack([] {
    // From here the client gets no buffer for a message. The event must not be lost: its bit stays
    // in the link.
    g_no_evt_buf = true;
    g_port.rx.insert(g_port.rx.end(), {0x90, 0x00, 0x03});
    g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
    EXPECT_TRUE(g_msgs.empty());
    g_no_evt_buf = false;
    // A quite different event, raised once buffers can be had again. Its message also brings the
    // waiting data bit, which is how the response is found without a new data event.
    g_port.p_events(PORT_EV_FC, g_port.handle);
    ASSERT_EQ(g_msgs.size(), 1u);
    deliver_msgs();
  });
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, OBX_GET_RSP_EVT);

  // Or with the timer's expiry, before its own work.
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  // This time no further event follows, so the response sits unread in the port and only the timer
  // is left to bring it up.
  on_stack([] {
    g_no_evt_buf = true;
    g_port.rx.insert(g_port.rx.end(), {0x90, 0x00, 0x03});
    g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
    g_no_evt_buf = false;
  });
  tick(40);
  // Expiry handles the waiting bits first, so the answer is reported before the timeout and not
  // after it.
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[2].event, OBX_GET_RSP_EVT);
  EXPECT_EQ(g_reports[3].event, OBX_TIMEOUT_EVT);
}

// ---- MD5 ------------------------------------------------------------------

TEST(ObxMd5, MatchesTheRfc1321Suite) {
  struct Case {
    std::string in;
    const char *hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // Whole, and fed a byte at a time.
    for (bool bytewise : {false, true}) {
      // Feeding single bytes makes the context gather its 64-byte blocks over many calls. The
      // 80-byte input crosses a block border, and the 62-byte one has no room left for the padding
      // in its first block.
      obx_md5_ctx_t ctx;
      obx_md5_init(&ctx);
      const auto *p = reinterpret_cast<const uint8_t *>(c.in.data());
      if (bytewise)
        for (size_t i = 0; i < c.in.size(); ++i) obx_md5_update(&ctx, p + i, 1);
      else
        obx_md5_update(&ctx, p, static_cast<uint32_t>(c.in.size()));
      uint8_t out[16];
      obx_md5_final(out, &ctx);
      // Two digits for each of the 16 bytes and the NUL. snprintf gets 3 as its limit, so each
      // step writes over the NUL of the one before.
      char hex[33];
      for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", out[i]);
      EXPECT_STREQ(hex, c.hex);
    }
  }
}

TEST(ObxMd5, TheDigestCoversTheNonceAColonAndThePassword) {
  // The nonce is always taken as 16 bytes, so the zeros behind "123" count. The password goes in
  // by its length and without a NUL: 16 + 1 + 2 = 19 bytes.
  uint8_t nonce[16] = {'1', '2', '3'};
  const uint8_t password[] = {'p', 'w'};
  uint8_t digest[16];
  OBX_MD5(digest, nonce, password, sizeof(password));
  obx_md5_ctx_t ctx;
  obx_md5_init(&ctx);
  uint8_t in[19];
  memcpy(in, nonce, 16);
  in[16] = ':';
  memcpy(in + 17, password, 2);
  obx_md5_update(&ctx, in, sizeof(in));
  uint8_t want[16];
  obx_md5_final(want, &ctx);
  EXPECT_EQ(Bytes(digest, digest + 16), Bytes(want, want + 16));
}

// The session id is MD5 over the client's address and nonce, then the
// server's (the digest computed outside the stack).
TEST(ObxSessionId, IsTheDigestOfBothAddressesAndNonces) {
  const uint8_t client[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x12, 0x34};
  const uint8_t client_nonce[4] = {0x11, 0x22, 0x33, 0x44};
  const uint8_t server[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  uint8_t server_nonce[16];
  // The nonces may differ in length: 4 bytes for the client and 16 for the server, 0x40 to 0x4F.
  // The digest then covers 6 + 4 + 6 + 16 = 32 bytes, and swapping the two sides would change it.
  for (uint8_t i = 0; i < 16; ++i) server_nonce[i] = static_cast<uint8_t>(0x40 + i);
  uint8_t id[16];
  obx_session_id(id, client, client_nonce, 4, server, server_nonce, 16);
  EXPECT_EQ(Bytes(id, id + 16), (Bytes{0x2F, 0xAA, 0xC7, 0x60, 0x40, 0x14, 0x51, 0x04, 0x9D, 0x64, 0xB2, 0x98, 0x1A,
                                       0x9F, 0x01, 0x41}));
}

}  // namespace
}  // namespace obxtest
