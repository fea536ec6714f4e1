// ctest: WRAP=bta_sys_sendmsg,OBX_HdrInit,OBX_AllocSession,OBX_CreateSession,OBX_PutReq,OBX_GetReq,OBX_DisconnectReq,OBX_ConnectRsp,OBX_PutRsp,OBX_GetRsp,OBX_AbortRsp,OBX_DisconnectRsp,OBX_ActionRsp,OBX_StartServer,OBX_StopServer,SDP_ServiceSearchAttributeRequest,BTM_SetSecurityLevel,BTM_SecClrService,BTM_AllocateSCN,BTM_FreeSCN,L2CA_AllocatePSM,BTM_SecReadDevName,utl_set_device_class,bta_sys_add_uuid,bta_sys_remove_uuid,bta_sys_conn_open,bta_sys_conn_close,bta_sys_busy,bta_sys_idle,bta_fs_co_open
// The object push client against scripted OBEX answers and real files: the
// session's set-up and its security, the push packets (name, length, type
// by format, bodies read from the file, the final one at its end), the
// card pull stored under a safe name in the receive folder, the exchange,
// the status map, file failures (open, read, and call-ins that come back
// while the session closes), a file of unknown length, a session that
// cannot be allocated, the busy and idle reports, and every cell of the
// state table.
#include <functional>

#include "log_capture.h"
#include "opp_direct_world.h"

// The tests run the push client's real state machine and stand in for its surroundings: requests
// go in through the BTA_Opc calls, and the SDP result and the OBEX answers are injected as the
// events the client would receive. Posted messages wait until run_posted() runs, so each step is
// followed by it before anything is checked. Results show up in three places: take() gives the
// wrapped stack calls, g_sent_pkts the packets handed to OBEX, and events() the application
// callbacks. Taking a log empties it, so every check covers what happened since the previous one.
// The client's control block bta_opc_cb is global and carries over between steps.
QXTEST_OPP_DIRECT_WRAPS()

namespace opptest {
namespace {

// Filled by opc_cback and emptied by events(). It is global because the callback is a plain
// function with no context argument.
Log g_events;

// Turns each callback into a short string so that whole sequences compare at once. The strings are
// built inside the callback, while the event data and its name pointer are valid. The numbers seen
// in the tests are 0 enabled, 1 connected, 2 progress, 3 object received, 4 object pushed and 5
// closed.
void opc_cback(tBTA_OPC_EVT event, tBTA_OPC *p) {
  switch (event) {
    case BTA_OPC_PROGRESS_EVT:
      g_events.push_back(fmt("evt 2 {%d, %d, %d}", static_cast<int>(p->prog.obj_size), p->prog.bytes,
                             p->prog.operation));
      break;
    case BTA_OPC_OBJECT_EVT:
    case BTA_OPC_OBJECT_PSHD_EVT:
      // A null name prints as "-", which keeps it distinct from the empty name of a refused pull,
      // "evt 3 {, 1}".
      g_events.push_back(fmt("evt %d {%s, %d}", event, p->object.p_name != nullptr ? p->object.p_name : "-",
                             p->object.status));
      break;
    case BTA_OPC_CLOSE_EVT:
      g_events.push_back(fmt("evt 5 {%d}", p->status));
      break;
    default:
      g_events.push_back(fmt("evt %d", event));
      break;
  }
}

class BtaOpcTest : public OppDirectWorld {
 protected:
  void SetUp() override {
    OppDirectWorld::SetUp();
    g_events.clear();
  }
  void TearDown() override {
    // The module goes as the stack takes it down.
    if (bta_opc_cb.state != BTA_OPC_DISABLED_ST) {
      BTA_OpcDisable();
      run_posted();
      if (bta_opc_cb.state == BTA_OPC_CLOSING_ST) {
        obx_close();
      }
    }
    OppDirectWorld::TearDown();
  }
  static Log events() {
    Log out;
    out.swap(g_events);
    return out;
  }
  void enable(bool single_op = false) {
    BTA_OpcEnable(0x12, opc_cback, single_op, false, 0);
    run_posted();
    ASSERT_EQ(events(), (Log{"evt 0"}));
    ASSERT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  }
  static void sdp_ok(uint8_t scn, uint16_t psm) {
    auto *p = static_cast<tBTA_OPC_SDP_OK *>(GKI_getbuf(sizeof(tBTA_OPC_SDP_OK)));
    p->hdr.event = BTA_OPC_SDP_OK_EVT;
    p->scn = scn;
    p->psm = psm;
    p->version = 0x0102;
    bta_sys_sendmsg(p);
    run_posted();
  }
  static void post_event(uint16_t event) {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(tBTA_OPC_DATA)));
    memset(p, 0, sizeof(tBTA_OPC_DATA));
    p->event = event;
    bta_sys_sendmsg(p);
    run_posted();
  }
  static void obx(uint8_t event, uint8_t rsp, const Bytes &obex, uint16_t mtu = 0) {
    obx_evt_param_t param;
    memset(&param, 0, sizeof(param));
    param.conn.mtu = mtu;
    bta_opc_obx_cback(0x81, event, rsp, param, obex.empty() ? nullptr : rx_pkt(event, obex));
    run_posted();
  }
  // As obx(), leaving what it posts on the queue.
  static void obx_posted(uint8_t event, uint8_t rsp, const Bytes &obex, uint16_t mtu = 0) {
    obx_evt_param_t param;
    memset(&param, 0, sizeof(param));
    param.conn.mtu = mtu;
    bta_opc_obx_cback(0x81, event, rsp, param, obex.empty() ? nullptr : rx_pkt(event, obex));
  }
  static void connect_rsp() { obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, ob::connect_rsp(0xA0, 8067, {}), 8067); }
  static void obx_close() { obx(OBX_CLOSE_IND_EVT, 0, {}); }
  static void put_rsp(uint8_t rsp) { obx(OBX_PUT_RSP_EVT, rsp, ob::pkt(rsp | 0x80, {})); }
  static void get_rsp(uint8_t rsp, const Bytes &headers) { obx(OBX_GET_RSP_EVT, rsp, ob::pkt(rsp | 0x80, headers)); }

  // Pushes `path` with `format` up to the first PUT, over RFCOMM channel 3.
  void push_to_first_put(const std::string &path, uint8_t format) {
    enable();
    BTA_OpcPush(kPhone, format, path.c_str());
    run_posted();
    ASSERT_EQ(take(), (Log{"SDP search(42)"}));
    ASSERT_EQ(bta_opc_cb.state, BTA_OPC_W4_CONN_ST);
    sdp_ok(3, 0);
    connect_rsp();
  }
  // Answers Continue to every PUT until the final one is sent; the bodies.
  static Bytes stream_bodies() {
    Bytes body;
    // The bound ends the loop if the client never sends a final packet.
    for (int guard = 0; guard < 100; ++guard) {
      put_rsp(OBX_RSP_CONTINUE);
      const Log puts = only(take(), "OBX_PutReq");
      // No PUT after a Continue means the client has stopped sending, so there is no new packet to
      // read.
      if (puts.empty()) break;
      const Bytes &pkt = g_sent_pkts.back();
      EXPECT_GE(pkt.size(), 3u);
      EXPECT_TRUE(pkt[0] == ob::kBody || pkt[0] == ob::kEndOfBody);
      body.insert(body.end(), pkt.begin() + 3, pkt.end());
      if (puts.back() == "OBX_PutReq(129, 0x01, pkt)") {
        EXPECT_EQ(pkt[0], ob::kEndOfBody);
        break;
      }
    }
    return body;
  }
};

/* ---- Push ---- */

TEST_F(BtaOpcTest, PushStreamsTheFileAfterAHeadersOnlyFirstPut) {
  std::string content;
  // A repeating alphabet makes a lost, repeated or reordered piece show up in the comparison,
  // which equal bytes would hide.
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  // The subfolder shows that the Name header carries only the last part of the path, "card.vcf",
  // while the events report the full path.
  const std::string path = dir_.write("out/card.vcf", content);
  enable();
  BTA_OpcPush(kPhone, BTA_OP_FMT_VCARD21, path.c_str());
  run_posted();
  sdp_ok(3, 0);
  // The order matters: the security record is set after the allocation and before the session is
  // created, so it is in place when the connection starts. 0x12 is the mask given to
  // BTA_OpcEnable, 0x0003 the PSM of RFCOMM, and the last 3 the channel from the search.
  EXPECT_EQ(take(), (Log{"SDP search(42)", "OBX_AllocSession(scn 3, psm 0x0000)",
                         "BTM_SetSecurityLevel(1, \"BTA_OPC\", 6, 0x12, 0x0003, 3, 3)",
                         "OBX_CreateSession(129, mtu 8067, srm 0)"}));
  // Cleared so that the count below covers only what the connect response sets off.
  g_sent_pkts.clear();
  connect_rsp();
  EXPECT_EQ(take(), (Log{"conn_open(6, 0, 42)", "OBX_PutReq(129, 0x00, pkt)"}));
  EXPECT_EQ(events(), (Log{"evt 1"}));
  ASSERT_EQ(g_sent_pkts.size(), 1u);
  EXPECT_EQ(g_sent_pkts[0], ob::cat({ob::name_hdr("card.vcf"), length_hdr(20000), type_hdr("text/x-vcard")}));
  g_sent_pkts.clear();

  const Bytes body = stream_bodies();
  EXPECT_EQ(std::string(body.begin(), body.end()), content);
  // At 8067 bytes a packet at most, 20000 bytes need three: two hold no more than 16134.
  EXPECT_GE(g_sent_pkts.size(), 3u) << "the file goes in several packets";
  const Log ev = events();
  int sent = 0;
  for (const std::string &e : ev) {
    int size = 0, bytes = 0, op = 0;
    // The parse doubles as a check that nothing but progress events arrived, since any other event
    // gives fewer than three numbers.
    ASSERT_EQ(sscanf(e.c_str(), "evt 2 {%d, %d, %d}", &size, &bytes, &op), 3) << e;
    EXPECT_EQ(size, 20000);
    EXPECT_EQ(op, 1);
    // Each progress event reports the bytes of its own packet, not a running total, so the sum
    // must equal the file size.
    sent += bytes;
  }
  EXPECT_EQ(sent, 20000);
  put_rsp(OBX_RSP_OK);
  EXPECT_EQ(events(), (Log{fmt("evt 4 {%s, 0}", path.c_str())}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CONN_ST) << "without the single-operation flag the session stays";
  EXPECT_EQ(bta_opc_cb.fd, -1);
  // Going idle is the only call after the last answer; a disconnect would show up here.
  EXPECT_EQ(take(), (Log{"idle(6, 0)"}));
}

TEST_F(BtaOpcTest, TypeHeaderFollowsTheFormat) {
  const std::string path = dir_.write("obj.bin", "x");
  const struct {
    uint8_t format;
    const char *type;
  } cases[] = {{1, "text/x-vcard"},     {2, "text/x-vcard"}, {3, "text/x-vcalendar"}, {4, "text/x-vcalendar"},
               {5, "text/x-vnote"},     {6, "text/x-vmessage"}, {0xFF, nullptr}};
  // The first format opens the session and the others reuse it, so the loop pushes only from the
  // second case on. This also shows that a connected client sends the next object without a new
  // search.
  push_to_first_put(path, cases[0].format);
  ASSERT_EQ(bta_opc_cb.state, BTA_OPC_CONN_ST);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    if (c.format != cases[0].format) {
      BTA_OpcPush(kPhone, c.format, path.c_str());
      run_posted();
    }
    ASSERT_FALSE(g_sent_pkts.empty());
    Bytes expect = ob::cat({ob::name_hdr("obj.bin"), length_hdr(1)});
    // Format 0xFF stands for an object of no listed type, and the packet then has no Type header
    // at all.
    if (c.type != nullptr) expect = ob::cat({expect, type_hdr(c.type)});
    EXPECT_EQ(g_sent_pkts.back(), expect);
    g_sent_pkts.clear();
    stream_bodies();
    put_rsp(OBX_RSP_OK);
    // The operation must be over before the next round, because a push during a running one is
    // refused.
    EXPECT_EQ(bta_opc_cb.obx_oper, BTA_OP_OPER_NONE);
    take();
    events();
  }
}

TEST_F(BtaOpcTest, PathEndingInTheSeparatorIsNotPushedAndTheSessionCloses) {
  const std::string folder = dir_.path() + "/";
  const qxtest::LogCapture trace;
  push_to_first_put(folder, BTA_OP_FMT_OTHER);
  EXPECT_EQ(trace.count(fmt("Invalid file name [%s] feed, PutReq NOT sent.", folder.c_str())), 1u) << trace.dump();
  const Log log = take();
  EXPECT_TRUE(only(log, "OBX_PutReq").empty());
  EXPECT_EQ(only(log, "OBX_DisconnectReq"), (Log{"OBX_DisconnectReq(129, 0x00)"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CLOSING_ST);
  obx_close();
  EXPECT_EQ(events(), (Log{"evt 1", "evt 5 {1}"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
}

TEST_F(BtaOpcTest, FileOpenFailuresCloseTheSession) {
  const std::string missing = dir_.file("missing.vcf");
  std::string locked = dir_.write("locked.vcf", "x");
  chmod(locked.c_str(), 0);
  // Root opens any file: the file system's refusal is scripted then.
  if (geteuid() == 0) g_open_refused = locked;
  struct {
    std::string path;
    int status;
  } cases[] = {{missing, BTA_OPC_NOT_FOUND}, {locked, BTA_OPC_NO_PERMISSION}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    push_to_first_put(c.path, 1);
    EXPECT_EQ(only(take(), "OBX_DisconnectReq"), (Log{"OBX_DisconnectReq(129, 0x00)"}));
    obx_close();
    EXPECT_EQ(events(), (Log{"evt 1", fmt("evt 5 {%d}", c.status)}));
    BTA_OpcDisable();
    run_posted();
    take();
    events();
  }
}

TEST_F(BtaOpcTest, StatusMap) {
  // The codes come without the final bit. Five error codes have a status of their own, 0x10 and
  // 0x20 count as success, and all the others tried here fall to the general failure, 1.
  const struct {
    uint8_t rsp;
    uint8_t status;
  } cases[] = {{0x10, 0}, {0x20, 0}, {0x41, 3}, {0x43, 6}, {0x44, 2}, {0x46, 7}, {0x53, 4},
               {0x40, 1}, {0x50, 1}, {0x4F, 1}, {0x08, 1}, {0x60, 1}};
  for (const auto &c : cases) EXPECT_EQ(bta_opc_convert_obx_to_opc_status(c.rsp), c.status) << int(c.rsp);
}

TEST_F(BtaOpcTest, RefusedPushReportsTheConvertedStatus) {
  const std::string path = dir_.write("card.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  push_to_first_put(path, 1);
  take();
  // The refusal answers the first PUT, before any body is sent, so no progress event is expected.
  // By the status map 0x41 becomes 3, and the file must be closed although none of it was
  // streamed.
  put_rsp(0x41);
  EXPECT_EQ(events(), (Log{"evt 1", fmt("evt 4 {%s, 3}", path.c_str())}));
  EXPECT_EQ(bta_opc_cb.fd, -1);
}

// A session that cannot be allocated ends as a missing packet does: the
// caller hears the close, and the next push runs.
TEST_F(BtaOpcTest, SessionAllocationFailureEndsWithCloseStatusOne) {
  const std::string path = dir_.write("card.vcf", "x");
  enable();
  g_alloc_status = OBX_STATUS_NO_RESOURCES;
  BTA_OpcPush(kPhone, 1, path.c_str());
  run_posted();
  sdp_ok(3, 0);
  // The security record is set even though the allocation failed, but no session is created. The
  // connection is closed towards the system without ever having been opened.
  EXPECT_EQ(take(), (Log{"SDP search(42)", "OBX_AllocSession(scn 3, psm 0x0000)",
                         "BTM_SetSecurityLevel(1, \"BTA_OPC\", 6, 0x12, 0x0003, 3, 3)", "conn_close(6, 0, 42)"}));
  EXPECT_EQ(events(), (Log{"evt 5 {1}"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  EXPECT_EQ(bta_opc_cb.p_name, nullptr);
  g_alloc_status = OBX_STATUS_OK;
  BTA_OpcPush(kPhone, 1, path.c_str());
  run_posted();
  EXPECT_EQ(take(), (Log{"SDP search(42)"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_W4_CONN_ST);
  // The search ends (here without a record), and its database goes with it.
  post_event(BTA_OPC_SDP_FAIL_EVT);
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  EXPECT_EQ(bta_opc_cb.p_db, nullptr);
}

// The security record goes on the PSM the allocation wrote back.
TEST_F(BtaOpcTest, L2capSecurityNamesTheAllocatedPsm) {
  const std::string path = dir_.write("card.vcf", "x");
  enable();
  // The search offers 0x1005 and the allocation returns 0x1081, so a record set from the search
  // result would be told apart. With no RFCOMM channel the last two values are 0.
  g_alloc_psm = 0x1081;
  BTA_OpcPush(kPhone, 1, path.c_str());
  run_posted();
  sdp_ok(0, 0x1005);
  EXPECT_EQ(take(), (Log{"SDP search(42)", "OBX_AllocSession(scn 0, psm 0x1005)",
                         "BTM_SetSecurityLevel(1, \"BTA_OPC\", 6, 0x12, 0x1081, 0, 0)",
                         "OBX_CreateSession(129, mtu 8067, srm 0)"}));
}

TEST_F(BtaOpcTest, SdpFailureClosesWithStatusOne) {
  enable();
  // The search fails to start, so the close comes without any SDP result being injected. The
  // database allocated for the search must be gone as well.
  g_sdp_start_ok = false;
  BTA_OpcPullCard(kPhone, dir_.path().c_str());
  run_posted();
  EXPECT_EQ(events(), (Log{"evt 5 {1}"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  EXPECT_EQ(bta_opc_cb.p_db, nullptr);
}

/* ---- Pull ---- */

class BtaOpcPullTest : public BtaOpcTest {
 protected:
  // Ends with the first GET sent and unanswered, with the call and event logs empty. The packets
  // are cleared before the connect response so that the last one can only be a packet sent after
  // it.
  void pull_to_first_get() {
    enable();
    BTA_OpcPullCard(kPhone, dir_.path().c_str());
    run_posted();
    sdp_ok(3, 0);
    g_sent_pkts.clear();
    connect_rsp();
    const Log log = take();
    ASSERT_EQ(only(log, "OBX_GetReq"), (Log{"OBX_GetReq(129, 0x01, pkt)"}));
    ASSERT_EQ(g_sent_pkts.back(), type_hdr("text/x-vcard")) << "no Name: the default card";
    events();
  }
};

// The card is stored in the receive folder, under the phone's name only
// when that name cannot leave the folder.
TEST_F(BtaOpcPullTest, PulledCardIsStoredUnderASafeName) {
  const struct {
    const char *what;
    Bytes name;
    const char *stored;
  } cases[] = {{"safe", ob::name_hdr("me.vcf"), "me.vcf"},
               {"climbing", ob::name_hdr("../x.vcf"), "opc_def_rcv.vcf"},
               {"in a folder", ob::name_hdr("a/b.vcf"), "opc_def_rcv.vcf"},
               {"dot-dot", ob::name_hdr(".."), "opc_def_rcv.vcf"},
               {"none", {}, "opc_def_rcv.vcf"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pull_to_first_get();
    const std::string card = "BEGIN:VCARD\r\nFN:Me\r\nEND:VCARD\r\n";
    get_rsp(OBX_RSP_OK, ob::cat({c.name, length_hdr(static_cast<uint32_t>(card.size())), ob::body_hdr(text(card), true)}));
    const std::string stored = dir_.file(c.stored);
    // The card is 31 bytes long and arrives in one packet, so size and progress agree: "evt 2 {31,
    // 31, 2}". The last 2 marks a pull, where a push reports 1.
    EXPECT_EQ(events(), (Log{fmt("evt 2 {%d, %d, 2}", static_cast<int>(card.size()), static_cast<int>(card.size())),
                             fmt("evt 3 {%s, 0}", stored.c_str())}));
    EXPECT_EQ(read_file(stored), card);
    // Looks beside the receive folder, where the climbing name would have landed.
    EXPECT_FALSE(exists(dir_.path() + "/../x.vcf"));
    // Several cases store under the same default name with the same content, so a file left behind
    // could make the next round pass without anything being written.
    unlink(stored.c_str());
    BTA_OpcDisable();
    run_posted();
    // The session is still connected after the pull, so the disable waits in closing until this
    // close arrives; the next round can only enable a disabled client.
    obx_close();
    take();
    events();
  }
}

TEST_F(BtaOpcPullTest, FailedGetDeletesThePartialFile) {
  pull_to_first_get();
  get_rsp(OBX_RSP_CONTINUE, ob::cat({ob::name_hdr("me.vcf"), ob::body_hdr(text("BEGIN:VCARD\r\n"))}));
  EXPECT_EQ(only(take(), "OBX_GetReq"), (Log{"OBX_GetReq(129, 0x01, pkt)"}));
  const std::string stored = dir_.file("me.vcf");
  // The first part is already on disk before the object is complete, which is what makes the
  // deletion below necessary.
  EXPECT_TRUE(exists(stored));
  get_rsp(0x44, {});
  // Without a Length header the size is reported as -1. The 13 bytes are "BEGIN:VCARD" with its
  // line end, and 0x44 maps to status 2.
  EXPECT_EQ(events(), (Log{"evt 2 {-1, 13, 2}", fmt("evt 3 {%s, 2}", stored.c_str())}));
  EXPECT_FALSE(exists(stored));
}

// An exchange whose push is refused still pulls; its final object status
// is a failure.
TEST_F(BtaOpcPullTest, ExchangeWithRefusedPushStillPulls) {
  const std::string mine = dir_.write("mine/my.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  enable();
  BTA_OpcExchCard(kPhone, mine.c_str(), dir_.path().c_str());
  run_posted();
  sdp_ok(3, 0);
  connect_rsp();
  take();
  events();
  // The refusal ends only the push half: it is reported as 6, and the GET follows on the same
  // session without a disconnect.
  put_rsp(0x43);
  EXPECT_EQ(events(), (Log{fmt("evt 4 {%s, 6}", mine.c_str())}));
  EXPECT_EQ(only(take(), "OBX_GetReq"), (Log{"OBX_GetReq(129, 0x01, pkt)"}));
  get_rsp(OBX_RSP_OK, ob::cat({ob::name_hdr("you.vcf"), ob::body_hdr(text("BEGIN:VCARD\r\nEND:VCARD\r\n"), true)}));
  const Log ev = events();
  ASSERT_FALSE(ev.empty());
  // The GET itself succeeded and the card has its name, yet the status is 1 because of the refused
  // push. Progress events may come first, so only the last event is compared.
  EXPECT_EQ(ev.back(), fmt("evt 3 {%s, 1}", dir_.file("you.vcf").c_str()));
}

TEST_F(BtaOpcTest, SingleOperationClosesAfterOneObject) {
  const std::string path = dir_.write("card.vcf", "x");
  enable(true);
  BTA_OpcPush(kPhone, 1, path.c_str());
  run_posted();
  sdp_ok(3, 0);
  connect_rsp();
  stream_bodies();
  take();
  put_rsp(OBX_RSP_OK);
  // The same answer that leaves a normal session open makes the client disconnect here. The close
  // then reports 0, unlike the 1 of a failed or disabled session.
  EXPECT_EQ(only(take(), "OBX_DisconnectReq"), (Log{"OBX_DisconnectReq(129, 0x00)"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CLOSING_ST);
  obx_close();
  const Log ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "evt 5 {0}");
}

// While connected, a request for another phone, or one arriving while an
// object is on its way, is refused with a failed object event; the
// session and the running push are left as they were.
TEST_F(BtaOpcTest, RequestForAnotherPhoneOrDuringAnOperationIsRefused) {
  const BD_ADDR other = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x43};
  const std::string first = dir_.write("first.vcf", "BEGIN:VCARD");
  const std::string second = dir_.write("second.vcf", "x");
  // Each case holds one request and the event it must be refused with. A refused push or exchange
  // names its own file in event 4; a refused pull has no object yet, so event 3 carries an empty
  // name.
  const struct {
    const char *what;
    bool during_push;
    const uint8_t *p_addr;
    std::function<void(const BD_ADDR)> request;
    std::string event;
  } cases[] = {
      {"push to another phone", false, other, [&](const BD_ADDR a) { BTA_OpcPush(a, 1, second.c_str()); },
       fmt("evt 4 {%s, 1}", second.c_str())},
      {"pull from another phone", false, other, [&](const BD_ADDR a) { BTA_OpcPullCard(a, dir_.path().c_str()); },
       "evt 3 {, 1}"},
      {"exchange with another phone", false, other,
       [&](const BD_ADDR a) { BTA_OpcExchCard(a, second.c_str(), dir_.path().c_str()); },
       fmt("evt 4 {%s, 1}", second.c_str())},
      {"push during a push", true, kPhone, [&](const BD_ADDR a) { BTA_OpcPush(a, 1, second.c_str()); },
       fmt("evt 4 {%s, 1}", second.c_str())},
      {"pull during a push", true, kPhone, [&](const BD_ADDR a) { BTA_OpcPullCard(a, dir_.path().c_str()); },
       "evt 3 {, 1}"},
      {"exchange during a push", true, kPhone,
       [&](const BD_ADDR a) { BTA_OpcExchCard(a, second.c_str(), dir_.path().c_str()); },
       fmt("evt 4 {%s, 1}", second.c_str())},
  };
  // One complete push leaves a connected session with nothing running, the starting point for
  // every round.
  push_to_first_put(first, 1);
  stream_bodies();
  put_rsp(OBX_RSP_OK);
  take();
  ASSERT_EQ(events().back(), fmt("evt 4 {%s, 0}", first.c_str()));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.during_push) {
      // Starts a push and leaves its first PUT unanswered, so the request below meets a running
      // operation.
      BTA_OpcPush(kPhone, 1, first.c_str());
      run_posted();
      ASSERT_EQ(only(take(), "OBX_PutReq"), (Log{"OBX_PutReq(129, 0x00, pkt)"}));
      events();
    }
    // The pointer itself is compared later, not the text, so a name freed and allocated anew for
    // the refused request could be noticed. Outside a push it is null and fd is negative, and both
    // must stay so.
    char *const p_name = bta_opc_cb.p_name;
    const int fd = bta_opc_cb.fd;
    c.request(c.p_addr);
    run_posted();
    EXPECT_EQ(events(), (Log{c.event}));
    EXPECT_EQ(take(), Log{}) << "nothing sent for the refused request";
    EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CONN_ST);
    EXPECT_EQ(bta_opc_cb.p_name, p_name);
    EXPECT_EQ(bta_opc_cb.fd, fd);
    EXPECT_EQ(memcmp(bta_opc_cb.bd_addr, kPhone, BD_ADDR_LEN), 0);
    if (c.during_push) {
      // The running push ends as it would have.
      g_sent_pkts.clear();
      const Bytes body = stream_bodies();
      // The whole content must still come from the first file, which shows that the refused
      // request neither replaced nor moved the open file.
      EXPECT_EQ(std::string(body.begin(), body.end()), "BEGIN:VCARD");
      put_rsp(OBX_RSP_OK);
      take();
      const Log ev = events();
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.back(), fmt("evt 4 {%s, 0}", first.c_str()));
    }
    // Both kinds of round must end without a name or an open file, or the next round would not
    // start from an idle session.
    EXPECT_EQ(bta_opc_cb.p_name, nullptr);
    EXPECT_LT(bta_opc_cb.fd, 0);
  }
}

/* ---- The state table's cells that only change the state ---- */

// From each state, an event whose row runs nothing (or only frees an OBEX
// event's packet): the next state, nothing called, nothing reported.
TEST_F(BtaOpcTest, CellsWithoutActionsOnlyMoveTheState) {
  enum { E = BTA_OPC_API_ENABLE_EVT };
  const struct {
    uint8_t state;
    uint16_t event;
    uint8_t next;
  } cells[] = {
      {BTA_OPC_DISABLED_ST, E + 1, BTA_OPC_DISABLED_ST},  {BTA_OPC_DISABLED_ST, E + 2, BTA_OPC_DISABLED_ST},
      {BTA_OPC_DISABLED_ST, E + 3, BTA_OPC_DISABLED_ST},  {BTA_OPC_DISABLED_ST, E + 4, BTA_OPC_DISABLED_ST},
      {BTA_OPC_DISABLED_ST, E + 5, BTA_OPC_DISABLED_ST},  {BTA_OPC_DISABLED_ST, E + 6, BTA_OPC_DISABLED_ST},
      {BTA_OPC_DISABLED_ST, E + 13, BTA_OPC_DISABLED_ST}, {BTA_OPC_DISABLED_ST, E + 15, BTA_OPC_DISABLED_ST},
      {BTA_OPC_IDLE_ST, E + 0, BTA_OPC_IDLE_ST},          {BTA_OPC_IDLE_ST, E + 2, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 6, BTA_OPC_IDLE_ST},          {BTA_OPC_IDLE_ST, E + 7, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 8, BTA_OPC_IDLE_ST},          {BTA_OPC_IDLE_ST, E + 9, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 10, BTA_OPC_IDLE_ST},         {BTA_OPC_IDLE_ST, E + 11, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 12, BTA_OPC_IDLE_ST},         {BTA_OPC_IDLE_ST, E + 13, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 14, BTA_OPC_IDLE_ST},         {BTA_OPC_IDLE_ST, E + 15, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 16, BTA_OPC_IDLE_ST},         {BTA_OPC_IDLE_ST, E + 17, BTA_OPC_IDLE_ST},
      {BTA_OPC_IDLE_ST, E + 18, BTA_OPC_DISABLED_ST},     {BTA_OPC_W4_CONN_ST, E + 0, BTA_OPC_W4_CONN_ST},
      {BTA_OPC_W4_CONN_ST, E + 3, BTA_OPC_W4_CONN_ST},    {BTA_OPC_W4_CONN_ST, E + 4, BTA_OPC_W4_CONN_ST},
      {BTA_OPC_W4_CONN_ST, E + 5, BTA_OPC_W4_CONN_ST},    {BTA_OPC_W4_CONN_ST, E + 8, BTA_OPC_W4_CONN_ST},
      {BTA_OPC_W4_CONN_ST, E + 9, BTA_OPC_W4_CONN_ST},    {BTA_OPC_W4_CONN_ST, E + 10, BTA_OPC_W4_CONN_ST},
      {BTA_OPC_W4_CONN_ST, E + 14, BTA_OPC_W4_CONN_ST},   {BTA_OPC_W4_CONN_ST, E + 15, BTA_OPC_W4_CONN_ST},
      {BTA_OPC_W4_CONN_ST, E + 18, BTA_OPC_DISABLED_ST},  {BTA_OPC_CONN_ST, E + 0, BTA_OPC_CONN_ST},
      {BTA_OPC_CONN_ST, E + 6, BTA_OPC_CONN_ST},          {BTA_OPC_CONN_ST, E + 7, BTA_OPC_CONN_ST},
      {BTA_OPC_CONN_ST, E + 11, BTA_OPC_CONN_ST},         {BTA_OPC_CONN_ST, E + 17, BTA_OPC_CONN_ST},
      {BTA_OPC_CONN_ST, E + 18, BTA_OPC_DISABLED_ST},     {BTA_OPC_CLOSING_ST, E + 0, BTA_OPC_CLOSING_ST},
      {BTA_OPC_CLOSING_ST, E + 2, BTA_OPC_CLOSING_ST},    {BTA_OPC_CLOSING_ST, E + 3, BTA_OPC_CLOSING_ST},
      {BTA_OPC_CLOSING_ST, E + 4, BTA_OPC_CLOSING_ST},    {BTA_OPC_CLOSING_ST, E + 5, BTA_OPC_CLOSING_ST},
      {BTA_OPC_CLOSING_ST, E + 12, BTA_OPC_CLOSING_ST},   {BTA_OPC_CLOSING_ST, E + 14, BTA_OPC_CLOSING_ST},
      {BTA_OPC_CLOSING_ST, E + 15, BTA_OPC_CLOSING_ST},   {BTA_OPC_CLOSING_ST, E + 16, BTA_OPC_CLOSING_ST},
      {BTA_OPC_CLOSING_ST, E + 18, BTA_OPC_DISABLED_ST},
  };
  bta_opc_cb.p_cback = opc_cback;
  for (const auto &c : cells) {
    SCOPED_TRACE(fmt("state %d event %d", c.state, c.event & 0xFF));
    bta_opc_cb.state = c.state;
    bta_opc_cb.pm_idle = true;
    // OBEX events carry a packet that must not be kept.
    const bool obx_row = (c.event & 0xFF) >= 11 && (c.event & 0xFF) <= 15;
    auto *p = static_cast<tBTA_OPC_OBX_EVT *>(GKI_getbuf(sizeof(tBTA_OPC_DATA)));
    memset(p, 0, sizeof(tBTA_OPC_DATA));
    p->hdr.event = c.event;
    if (obx_row) p->p_pkt = rx_pkt(OBX_PUT_RSP_EVT, ob::pkt(0xA0, {}));
    bta_sys_sendmsg(p);
    run_posted();
    EXPECT_EQ(bta_opc_cb.state, c.next);
    EXPECT_EQ(take(), Log{});
    EXPECT_EQ(events(), Log{});
  }
}

// A push, a card pull or an exchange asked of a disabled client (never
// enabled, or enabled and disabled again) is dropped with its message: no
// search, no file opened or created, nothing reported.
TEST_F(BtaOpcTest, RequestsToADisabledClientAreDropped) {
  const std::string card = dir_.write("card.vcf", "BEGIN:VCARD");
  const struct {
    const char *what;
    std::function<void()> request;
  } requests[] = {
      {"push", [&] { BTA_OpcPush(kPhone, 1, card.c_str()); }},
      {"card pull", [&] { BTA_OpcPullCard(kPhone, dir_.path().c_str()); }},
      {"exchange", [&] { BTA_OpcExchCard(kPhone, card.c_str(), dir_.path().c_str()); }},
  };
  for (const bool was_enabled : {false, true}) {
    if (was_enabled) {
      enable();
      BTA_OpcDisable();
      run_posted();
      take();
      events();
    }
    for (const auto &r : requests) {
      SCOPED_TRACE(fmt("%s, %s", r.what, was_enabled ? "after a disable" : "never enabled"));
      ASSERT_EQ(bta_opc_cb.state, BTA_OPC_DISABLED_ST);
      const int fds = open_fds();
      r.request();
      run_posted();
      EXPECT_EQ(take(), Log{});
      EXPECT_EQ(events(), Log{});
      EXPECT_EQ(bta_opc_cb.state, BTA_OPC_DISABLED_ST);
      EXPECT_EQ(bta_opc_cb.p_name, nullptr);
      EXPECT_EQ(bta_opc_cb.p_db, nullptr);
      EXPECT_LT(bta_opc_cb.fd, 0);
      EXPECT_EQ(open_fds(), fds);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "no file created";
    }
  }
}

// The cells that run actions and are reached by no flow above: a close,
// a password request, an OBEX close, a transfer completed while still
// connecting, a disable, and what arrives while closing. Each case brings
// the client to its state the way a session does, fires the event, and
// checks what was sent, what was reported and where the state went; then
// the session is finished and nothing may be left held.
TEST_F(BtaOpcTest, ActionCellsOfEveryState) {
  const std::string path = dir_.write("card.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  const Log disc = {"OBX_DisconnectReq(129, 0x00)"};
  const Log closed = {"conn_close(6, 0, 42)"};
  // The states a case starts from.
  const auto searching = [&] {
    enable();
    BTA_OpcPush(kPhone, 1, path.c_str());
    run_posted();
  };
  const auto connecting = [&] {
    searching();
    sdp_ok(3, 0);
  };
  const auto connected = [&] {
    connecting();
    connect_rsp();
  };
  const auto closing = [&] {
    connected();
    BTA_OpcClose();
    run_posted();
  };
  const auto closing_while_searching = [&] {
    searching();
    BTA_OpcClose();
    run_posted();
  };
  const auto password = [] { obx(OBX_PASSWORD_EVT, 0, ob::pkt(0xA0, {})); };
  const auto obex_close = [] { obx(OBX_CLOSE_IND_EVT, 0, ob::pkt(0xA0, {})); };
  const auto close = [] {
    BTA_OpcClose();
    run_posted();
  };
  const auto disable = [] {
    BTA_OpcDisable();
    run_posted();
  };
  // Where the client is once the session has ended: idle, or disabled.
  const uint8_t I = BTA_OPC_IDLE_ST, D = BTA_OPC_DISABLED_ST;
  const StateCell cells[] = {
      // Waiting for the connection.
      {"close during the search sends nothing", searching, close, {}, {}, BTA_OPC_CLOSING_ST, I},
      {"close while OBEX connects", connecting, close, disc, {}, BTA_OPC_CLOSING_ST, I},
      {"password while OBEX connects", connecting, password, disc, {}, BTA_OPC_W4_CONN_ST, I},
      {"OBEX close while OBEX connects", connecting, obex_close, closed, {"evt 5 {1}"}, BTA_OPC_IDLE_ST, I},
      {"transfer complete while OBEX connects", connecting, [] { post_event(BTA_OPC_OBX_CMPL_EVT); }, disc, {},
       BTA_OPC_CLOSING_ST, I},
      {"disable while OBEX connects", connecting, disable, disc, {}, BTA_OPC_CLOSING_ST, D},
      // Connected, the first PUT sent.
      {"close while connected", connected, close, disc, {}, BTA_OPC_CLOSING_ST, I},
      {"password while connected", connected, password, disc, {}, BTA_OPC_CLOSING_ST, I},
      {"OBEX close while connected", connected, obex_close, closed, {"evt 5 {1}"}, BTA_OPC_IDLE_ST, I},
      // Closing.
      {"disable while closing", closing, disable, {}, {}, BTA_OPC_CLOSING_ST, D},
      {"connect response while closing", closing, connect_rsp, disc, {}, BTA_OPC_CLOSING_ST, I},
      {"search found while closing", closing_while_searching, [] { sdp_ok(3, 0); }, closed, {"evt 5 {1}"},
       BTA_OPC_IDLE_ST, I},
      {"search failed while closing", closing_while_searching, [] { post_event(BTA_OPC_SDP_FAIL_EVT); }, closed,
       {"evt 5 {1}"}, BTA_OPC_IDLE_ST, I},
      {"OBEX close while closing", closing, obex_close, closed, {"evt 5 {1}"}, BTA_OPC_IDLE_ST, I},
  };
  for (const auto &c : cells) {
    SCOPED_TRACE(c.what);
    play(c, events, bta_opc_cb.state);
    // A session still open ends with the OBEX close (or, while the
    // search runs, with its end), reporting the close; a disable pending
    // reaches the disabled state with it.
    if (bta_opc_cb.state != BTA_OPC_IDLE_ST) {
      if (bta_opc_cb.sdp_pending)
        post_event(BTA_OPC_SDP_FAIL_EVT);
      else
        obex_close();
      EXPECT_EQ(take(), closed);
      EXPECT_EQ(events(), Log{"evt 5 {1}"});
    }
    EXPECT_EQ(bta_opc_cb.state, c.end);
    EXPECT_FALSE(bta_opc_cb.disable_pending);
    EXPECT_EQ(bta_opc_cb.p_name, nullptr);
    EXPECT_EQ(bta_opc_cb.p_db, nullptr);
    EXPECT_EQ(bta_opc_cb.p_pkt, nullptr);
    EXPECT_LT(bta_opc_cb.fd, 0);
    if (bta_opc_cb.state != BTA_OPC_DISABLED_ST) disable();
    take();
    events();
  }
}

// A file call-in that comes back after the session began closing ends
// the close: nothing more is sent, the close is reported, and the file it
// opened, read or wrote is closed (no descriptor left) and a partial card
// is not kept.
TEST_F(BtaOpcPullTest, FileCallInArrivingWhileClosingEndsTheClose) {
  const std::string path = dir_.write("card.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  const auto push = [&] {
    enable();
    BTA_OpcPush(kPhone, 1, path.c_str());
    run_posted();
    sdp_ok(3, 0);
  };
  const struct {
    const char *what;
    std::function<void()> start;
    uint16_t call_in;
  } cases[] = {
      {"push file opened", [&] { push(); obx_posted(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, ob::connect_rsp(0xA0, 8067, {}), 8067); },
       BTA_OPC_CI_OPEN_EVT},
      {"push body read",
       [&] {
         push();
         connect_rsp();
         obx_posted(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, ob::pkt(0x90, {}));
       },
       BTA_OPC_CI_READ_EVT},
      {"pull file opened",
       [&] {
         pull_to_first_get();
         obx_posted(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE,
                    ob::pkt(0x90, ob::cat({ob::name_hdr("me.vcf"), ob::body_hdr(text("BEGIN"))})));
       },
       BTA_OPC_CI_OPEN_EVT},
      {"pull body written",
       [&] {
         pull_to_first_get();
         obx_posted(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE,
                    ob::pkt(0x90, ob::cat({ob::name_hdr("me.vcf"), ob::body_hdr(text("BEGIN"))})));
       },
       BTA_OPC_CI_WRITE_EVT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = open_fds();
    c.start();
    BT_HDR *p_call_in = run_until(c.call_in);
    ASSERT_NE(p_call_in, nullptr);
    take();
    events();
    BTA_OpcClose();
    run_posted();
    EXPECT_EQ(take(), (Log{"OBX_DisconnectReq(129, 0x00)"}));
    obx_close();
    EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CLOSING_ST) << "the file operation is still out";
    EXPECT_EQ(events(), Log{});
    if (dispatch(p_call_in)) GKI_freebuf(p_call_in);
    run_posted();
    EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
    EXPECT_EQ(take(), (Log{"conn_close(6, 0, 42)"}));
    EXPECT_EQ(events(), (Log{"evt 5 {1}"}));
    EXPECT_LT(bta_opc_cb.fd, 0);
    EXPECT_EQ(bta_opc_cb.p_pkt, nullptr);
    EXPECT_FALSE(exists(dir_.file("me.vcf"))) << "no partial card";
    EXPECT_EQ(open_fds(), fds) << "no descriptor left open";
    BTA_OpcDisable();
    run_posted();
  }
}

// The power manager hears busy when an operation starts on an idle
// session and idle when it ends.
TEST_F(BtaOpcTest, BusyAndIdleReports) {
  const std::string path = dir_.write("card.vcf", "x");
  push_to_first_put(path, 1);
  stream_bodies();
  put_rsp(OBX_RSP_OK);
  EXPECT_EQ(only(take(), "idle("), (Log{"idle(6, 0)"}));
  BTA_OpcPush(kPhone, 1, path.c_str());
  run_posted();
  EXPECT_EQ(take(), (Log{"busy(6, 0)", "OBX_PutReq(129, 0x00, pkt)"}));
  stream_bodies();
  EXPECT_EQ(only(take(), "busy("), Log{}) << "told once";
  put_rsp(OBX_RSP_OK);
  EXPECT_EQ(take(), (Log{"idle(6, 0)"}));
}

// A read that fails mid-push closes the session with response 8: the close
// reports a failure, no object is reported pushed, nothing is held.
TEST_F(BtaOpcTest, ReadFailureClosesTheSession) {
  // A folder opens for reading but cannot be read.
  const std::string folder = dir_.file("folder.vcf");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  push_to_first_put(folder, 1);
  EXPECT_EQ(only(take(), "OBX_PutReq"), (Log{"OBX_PutReq(129, 0x00, pkt)"})) << "the headers go first";
  events();
  put_rsp(OBX_RSP_CONTINUE);
  EXPECT_EQ(take(), (Log{"OBX_DisconnectReq(129, 0x00)"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CLOSING_ST);
  EXPECT_EQ(bta_opc_cb.p_pkt, nullptr);
  obx_close();
  EXPECT_EQ(events(), (Log{"evt 5 {1}"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_IDLE_ST);
  EXPECT_LT(bta_opc_cb.fd, 0);
}

// A file whose length the file system cannot tell is pushed without a
// Length header, its progress reporting the size as unknown.
TEST_F(BtaOpcTest, FileOfUnknownLengthIsPushedWithoutLength) {
  const std::string note = "BEGIN:VNOTE\r\nEND:VNOTE\r\n";
  const std::string path = dir_.write("note.vnt", note);
  enable();
  BTA_OpcPush(kPhone, BTA_OP_FMT_VNOTE, path.c_str());
  run_posted();
  sdp_ok(3, 0);
  g_sent_pkts.clear();
  obx_posted(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, ob::connect_rsp(0xA0, 8067, {}), 8067);
  BT_HDR *p_open = run_until(BTA_OPC_CI_OPEN_EVT);
  ASSERT_NE(p_open, nullptr);
  reinterpret_cast<tBTA_FS_CI_OPEN_EVT *>(p_open)->file_size = BTA_FS_LEN_UNKNOWN;
  if (dispatch(p_open)) GKI_freebuf(p_open);
  run_posted();
  ASSERT_EQ(g_sent_pkts.size(), 1u);
  EXPECT_EQ(g_sent_pkts[0], ob::cat({ob::name_hdr("note.vnt"), type_hdr("text/x-vnote")}));
  g_sent_pkts.clear();
  events();
  const Bytes body = stream_bodies();
  EXPECT_EQ(std::string(body.begin(), body.end()), note);
  EXPECT_EQ(events(), (Log{fmt("evt 2 {-1, %d, 1}", static_cast<int>(body.size()))}));
  put_rsp(OBX_RSP_OK);
  EXPECT_EQ(events(), (Log{fmt("evt 4 {%s, 0}", path.c_str())}));
}

// A disable while connected goes through closing to disabled.
TEST_F(BtaOpcTest, DisableWhileConnectedEndsDisabledAfterTheClose) {
  const std::string path = dir_.write("card.vcf", "x");
  push_to_first_put(path, 1);
  take();
  // The first PUT is still unanswered, so the disable interrupts a running push. It must not jump
  // straight to disabled: the state changes only when the OBEX close arrives, and the application
  // hears of it with status 1.
  BTA_OpcDisable();
  run_posted();
  EXPECT_EQ(only(take(), "OBX_DisconnectReq"), (Log{"OBX_DisconnectReq(129, 0x00)"}));
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_CLOSING_ST);
  obx_close();
  EXPECT_EQ(bta_opc_cb.state, BTA_OPC_DISABLED_ST);
  const Log ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "evt 5 {1}");
  // An OBEX close after the disable is dropped with its packet.
  obx(OBX_CLOSE_IND_EVT, 0, ob::pkt(0xA0, {}));
  EXPECT_EQ(events(), Log{});
}

}  // namespace
}  // namespace opptest
