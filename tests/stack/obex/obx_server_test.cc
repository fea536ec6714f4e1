// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// ctest: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// ctest: WRAP=GKI_send_msg,GKI_getbuf_debug
// The OBEX server on the stack task over a scripted RFCOMM port: what it
// answers to each request a client sends (whole, cut, short or refused), the
// target rules, its responses byte for byte, collected GET requests, single
// response mode, partial sends and the server interface.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "btm_api.h"
#include "obx_server_world.h"

namespace obxtest {
namespace {

using ob::cat;
using ob::hdr;
using ob::pkt;

// Adds one thing to ObxServerWorld: a way to fill the receive pool with plausible leftovers. A
// handler that reads past the end of a short request then finds values it would accept, so the
// mistake shows as an indication instead of passing unnoticed. The session fixtures further down
// derive from this class as well.
class ObxServerTest : public ObxServerWorld {
 protected:
  // The receive buffers come with bytes of an earlier use past what a
  // request holds: a SETPATH flags byte 0x04, an MTU of 0x0404.
  void stale_receive_buffers() {
    // The pool is emptied and refilled inside one on_stack call, so the stack task cannot take a
    // buffer in the middle and miss the fill.
    on_stack([] {
      std::vector<void *> all;
      while (GKI_poolfreecount(OBX_LRG_DATA_POOL_ID) != 0) all.push_back(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
      // Freeing starts only when the pool is empty. If each buffer went back as soon as it was
      // filled, the pool could hand out the same one again and others would keep their old
      // content.
      for (void *p : all) {
        memset(p, 0x04, GKI_get_buf_size(p));
        GKI_freebuf(p);
      }
    });
  }
};

// Bare responses: the code with the final bit 0x80 set, then a two-byte big-endian length that
// counts these three bytes too. 0x20 | 0x80 gives 0xA0, 0x10 | 0x80 gives 0x90 and 0x53 | 0x80
// gives 0xD3.
const Bytes kOk = {0xA0, 0x00, 0x03};
const Bytes kContinue = {0x90, 0x00, 0x03};
const Bytes kUnavailable = {0xD3, 0x00, 0x03};

// ---- Connecting ----------------------------------------------------------

TEST_F(ObxServerTest, AConnectIsIndicatedAndTheAcceptanceCarriesTheServersMtu) {
  // Two MTUs are in play and must not be mixed up: 0x1000 is what the server takes and announces,
  // 0x0400 is what the client takes and so becomes the session's tx_mtu.
  params_.mtu = 0x1000;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  EXPECT_EQ(obxfake::g_port.uuid, 0x0008);
  EXPECT_EQ(obxfake::g_port.scn, kScn);
  EXPECT_TRUE(obxfake::g_port.is_server);
  // The port is opened with one byte more than the configured MTU: 0x1000 becomes 0x1001.
  EXPECT_EQ(obxfake::g_port.mtu, 0x1001);
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  port_up();
  client_sends(ob::connect_req(0x0400, {}), 2);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_CONNECT_REQ_EVT);
  EXPECT_EQ(g_inds[0].handle, handle_);
  EXPECT_EQ(g_inds[0].param.conn.mtu, 0x0400);
  // The event parameter holds just the low byte of the handle. A session's index sits above that
  // byte, as the second session's handle_ | 0x100 shows in the test with two sessions.
  EXPECT_EQ(g_inds[0].param.conn.handle, handle_ & 0xFF);
  EXPECT_EQ(memcmp(g_inds[0].param.conn.peer_addr, obxfake::g_port.peer, BD_ADDR_LEN), 0);
  EXPECT_EQ(g_inds[0].pkt, ob::connect_req(0x0400, {}));
  // CONN_I means the application owes the answer. Nothing goes to the client until OBX_ConnectRsp
  // is called, which also moves the session on to CONN.
  EXPECT_EQ(state(), OBX_SS_CONN_I);
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{ob::connect_rsp(0xA0, 0x1000, {})});
  EXPECT_EQ(state(), OBX_SS_CONN);
  on_stack([&] { EXPECT_EQ(scb()->ll.tx_mtu, 0x0400); });
}

// The application passes no packet with its answer, so both headers come from the server itself:
// the connection id it gave the session and a Who header repeating the target it was started with.
TEST_F(ObxServerTest, TheAcceptanceOfAOneTargetServerCarriesItsConnectionIdAndWho) {
  ASSERT_EQ(start(&kSrvTarget), OBX_STATUS_OK);
  port_up();
  client_sends(ob::connect_req(0x0400, hdr(ob::kTarget, kSrvTarget)));
  ASSERT_EQ(g_inds.size(), 1u);
  uint32_t id = 0;
  // The id is already assigned when the request is indicated, before the application has accepted
  // it. It is read through on_stack because the session block is worked on by the stack task.
  on_stack([&] { id = scb()->conn_id; });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{ob::connect_rsp(0xA0, OBX_MAX_MTU,
                                                       cat({ob::conn_id_hdr(id), hdr(ob::kWho, kSrvTarget)}))});
}

// The target rules: what a CONNECT gets from servers of each kind. A refused
// CONNECT goes back as its own response.
struct TargetCase {
  // Printed with a failed check, since all cases share one test body.
  const char *what;
  int server;  // 0 none, 1 any, 2 one target
  Bytes headers;
  uint16_t mtu;
  // Written without the final bit. The refusal on the wire has it added, so 0x53 is seen as 0xD3.
  uint8_t code;  // 0x20: indicated
};

// A separate class, because a value-parametrized test needs WithParamInterface among its bases.
// The cases come from the INSTANTIATE_TEST_SUITE_P table below.
class ObxServerTargetTest : public ObxServerWorld, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ObxServerTargetTest, TheConnectGetsTheCodeOfTheTargetRules) {
  const TargetCase &c = GetParam();
  const Bytes none;
  // Indexed by TargetCase::server. A null pointer starts a server without target, a pointer to
  // empty Bytes one that takes any target, and a pointer to kSrvTarget one that takes that target
  // alone.
  const Bytes *targets[] = {nullptr, &none, &kSrvTarget};
  ASSERT_EQ(start(targets[c.server]), OBX_STATUS_OK);
  port_up();
  const Bytes req = ob::connect_req(c.mtu, c.headers);
  client_sends(req);
  // OBX_RSP_OK is the 0x20 of the table. An accepted CONNECT is merely indicated at this point:
  // nothing has been sent, since the response waits for the application.
  if (c.code == OBX_RSP_OK) {
    ASSERT_EQ(g_inds.size(), 1u) << c.what;
    EXPECT_EQ(g_inds[0].event, OBX_CONNECT_REQ_EVT);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state(), OBX_SS_CONN_I);
  } else {
    EXPECT_TRUE(g_inds.empty()) << c.what;
    // A refusal reuses the request: the first byte is replaced and length, version, flags, MTU and
    // headers go back unchanged. For 0x43 the first byte becomes 0x43 | 0x80 = 0xC3.
    Bytes back = req;
    back[0] = static_cast<uint8_t>(c.code | 0x80);
    EXPECT_EQ(sent(), std::vector<Bytes>{back}) << c.what;
    EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  }
}

// The MTU cases sit on both sides of the limit: 254 is refused with 0x43 and 255 is taken. The
// prefix case sends the first 15 bytes of the server's target, so a comparison that stops at the
// received length would match by mistake. A connection id next to a target gets 0x40 even when the
// target is the right one.
INSTANTIATE_TEST_SUITE_P(
    Targets, ObxServerTargetTest,
    ::testing::Values(
        TargetCase{"id and target", 2, cat({ob::conn_id_hdr(1), hdr(ob::kTarget, kSrvTarget)}), 0x400, 0x40},
        TargetCase{"no-target server, target", 0, hdr(ob::kTarget, kSrvTarget), 0x400, 0x53},
        TargetCase{"no-target server, id alone", 0, ob::conn_id_hdr(1), 0x400, 0x53},
        TargetCase{"no-target server, neither", 0, {}, 0x400, 0x20},
        TargetCase{"no-target server, mtu 254", 0, {}, 254, 0x43},
        TargetCase{"no-target server, mtu 255", 0, {}, 255, 0x20},
        TargetCase{"any-target server, a target", 1, hdr(ob::kTarget, {1, 2, 3}), 0x400, 0x20},
        TargetCase{"any-target server, none", 1, {}, 0x400, 0x20},
        TargetCase{"one-target server, its target", 2, hdr(ob::kTarget, kSrvTarget), 0x400, 0x20},
        TargetCase{"one-target server, another", 2, hdr(ob::kTarget, {1, 2, 3, 4}), 0x400, 0x53},
        TargetCase{"one-target server, a shorter prefix", 2,
                   hdr(ob::kTarget, Bytes(kSrvTarget.begin(), kSrvTarget.begin() + 15)), 0x400, 0x53},
        TargetCase{"one-target server, none", 2, {}, 0x400, 0x53},
        TargetCase{"one-target server, another id", 2, ob::conn_id_hdr(77), 0x400, 0x53}));

// The counterpart of the table's "another id" case. A CONNECT without a target passes a one-target
// server if its connection id is the one the session holds, so the test writes 0x1234 into the
// session before the request arrives.
TEST_F(ObxServerTest, AOneTargetServerTakesAConnectionIdEqualToTheSessions) {
  ASSERT_EQ(start(&kSrvTarget), OBX_STATUS_OK);
  on_stack([&] { scb()->conn_id = 0x1234; });
  port_up();
  client_sends(ob::connect_req(0x400, ob::conn_id_hdr(0x1234)));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_CONNECT_REQ_EVT);
}

// ---- Operations ------------------------------------------------------------

TEST_F(ObxServerTest, APutOfTwoPacketsIsIndicatedPerPacketAndAnswered) {
  // A PUT moves between two states: PUT_I while the application owes an answer, PUT while the
  // client owes the next packet. CONTINUE leads from PUT_I to PUT, and a final code such as OK
  // leads back to CONN.
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // Opcode 0x02 is a PUT without the final bit and 0x82 the same with it. The server reports the
  // bit as param.put.final.
  const Bytes first = pkt(0x02, cat({ob::name_hdr("a.txt"), ob::body_hdr({1, 2, 3})}));
  client_sends(first);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_PUT_REQ_EVT);
  EXPECT_EQ(g_inds[0].param.put.final, 0);
  EXPECT_EQ(g_inds[0].param.put.type, OBX_PT_PUT);
  EXPECT_EQ(g_inds[0].pkt, first);
  EXPECT_EQ(state(), OBX_SS_PUT_I);
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), kContinue);
  EXPECT_EQ(state(), OBX_SS_PUT);
  client_sends(pkt(0x82, ob::body_hdr({4}, true)));
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].param.put.final, 1);
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), kOk);
  EXPECT_EQ(state(), OBX_SS_CONN);
  // A response the state does not owe is refused and sends nothing.
  clear_sent();
  // The session is in CONN with no PUT to answer, so the call fails with OBX_STATUS_BAD_HANDLE
  // although the handle itself is valid.
  EXPECT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_BAD_HANDLE);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ObxServerTest, AOnePacketPutTellsDeleteAndCreateEmpty) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // The type follows from the body headers of a final one-packet PUT: no body header means delete,
  // an end-of-body header without data means create an empty object, and one with data is an
  // ordinary PUT.
  const struct {
    Bytes headers;
    uint8_t type;
  } cases[] = {
      {ob::name_hdr("x"), OBX_PT_DELETE},
      {cat({ob::name_hdr("x"), ob::body_hdr({}, true)}), OBX_PT_CREATE},
      {cat({ob::name_hdr("x"), ob::body_hdr({9}, true)}), OBX_PT_PUT},
  };
  for (const auto &c : cases) {
    g_inds.clear();
    client_sends(pkt(0x82, c.headers));
    ASSERT_EQ(g_inds.size(), 1u);
    EXPECT_EQ(g_inds[0].param.put.type, c.type);
    // The answer is needed to bring the session back to CONN, otherwise the next case would arrive
    // while this response is still owed.
    ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  }
}

TEST_F(ObxServerTest, AThreePacketGetRequestReachesTheApplicationAsOne) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  const Bytes h1 = ob::name_hdr("telecom/pb.vcf");
  const Bytes h2 = hdr(ob::kType, {'x', '-', 'b', 't', 0});
  const Bytes h3 = hdr(ob::kAppParams, {0x04, 0x02, 0x00, 0x10});
  // GET packets without the final bit are answered with CONTINUE by the server itself, and their
  // headers are collected. The application is called once, when 0x83 arrives.
  client_sends(pkt(0x03, h1));
  client_sends(pkt(0x03, h2));
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(sent(), (std::vector<Bytes>{kContinue, kContinue}));
  client_sends(pkt(0x83, h3));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_GET_REQ_EVT);
  EXPECT_EQ(g_inds[0].param.get.final, 1);
  // The merged packet keeps the first packet's opcode 0x03, though the last one was 0x83, and its
  // length covers all three header blocks. Whether the request is complete must therefore be read
  // from param.get.final and not from the opcode.
  EXPECT_EQ(g_inds[0].pkt, pkt(0x03, cat({h1, h2, h3})));
  EXPECT_EQ(state(), OBX_SS_GET_I);
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_OK, rsp_pkt(ob::body_hdr({7}, true))); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), pkt(0xA0, ob::body_hdr({7}, true)));
  EXPECT_EQ(state(), OBX_SS_CONN);
}

TEST_F(ObxServerTest, AGetPacketThatWouldTakeTheMergedRequestTo8106BytesIsLeftOut) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // 3 + 4000 + 4000 = 8003 bytes; 100 more reaches 8103, 103 more 8106.
  const Bytes big(3997, 'a');
  // The header's own id and two length bytes come on top of the data, so 3997 bytes of data make a
  // header of 4000.
  client_sends(pkt(0x03, hdr(ob::kAppParams, big)));
  client_sends(pkt(0x03, hdr(ob::kAppParams, big)));
  client_sends(pkt(0x03, hdr(ob::kType, Bytes(97, 'b'))));
  // An empty header is still 3 bytes long and would take 8103 to 8106, so it is not merged. Its
  // packet does end the request: the indication comes, with 8103 bytes.
  client_sends(pkt(0x83, hdr(ob::kType, Bytes(0, 'c'))));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].pkt.size(), 8106u - 3);
  g_inds.clear();
  // Answering ends the collected request. The next GET starts a new one, and its sizes count from
  // 3 again.
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  client_sends(pkt(0x03, hdr(ob::kAppParams, big)));
  client_sends(pkt(0x03, hdr(ob::kAppParams, big)));
  // 100 bytes of data plus 3 make 103, and 8003 + 103 = 8106: the same limit, now reached by a
  // header that has content. What was collected before stays at 8003 bytes and is indicated.
  client_sends(pkt(0x83, hdr(ob::kType, Bytes(100, 'd'))));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].pkt.size(), 8003u) << "the packet reaching 8106 was merged";
}

TEST_F(ObxServerTest, ASetpathIsIndicatedWithItsFlags) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // The flags byte comes straight after the length, followed by a second fixed byte, here 0x00,
  // and only then by the headers. Each value must reach the application unchanged.
  for (uint8_t flags : {0x00, 0x02, 0x03}) {
    g_inds.clear();
    client_sends(pkt(0x85, cat({{flags, 0x00}, ob::name_hdr("telecom")})));
    ASSERT_EQ(g_inds.size(), 1u);
    EXPECT_EQ(g_inds[0].event, OBX_SETPATH_REQ_EVT);
    EXPECT_EQ(g_inds[0].param.sp.flags, flags);
    ASSERT_EQ(call([&] { return OBX_SetPathRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
    EXPECT_EQ(last_sent(), kOk);
    EXPECT_EQ(state(), OBX_SS_CONN);
  }
}

TEST_F(ObxServerTest, ADisconnectIsAnsweredAndTheCloseIndicated) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // A disconnect takes two steps. After the response the server does not drop the transport but
  // waits in WAIT_CLS for it to close, and the application gets OBX_CLOSE_IND_EVT only then.
  client_sends(pkt(0x81, {}));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_DISCONNECT_REQ_EVT);
  EXPECT_EQ(state(), OBX_SS_DISCNT_I);
  ASSERT_EQ(call([&] { return OBX_DisconnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), kOk);
  EXPECT_EQ(state(), OBX_SS_WAIT_CLS);
  port_closed();
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_CLOSE_IND_EVT);
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  // The client's MTU goes with the transport, so a later connection cannot send by the limit of an
  // earlier client.
  on_stack([&] { EXPECT_EQ(scb()->ll.tx_mtu, 0); });
}

// A DISCONNECT answer the application gives while no DISCONNECT is pending
// (the user ending the session) closes the transport at once, whether the
// session is idle or owes a GET or PUT answer: nothing is sent on the air.
TEST_F(ObxServerTest, ADisconnectAnswerGivenUnaskedClosesTheTransportWithoutSendingIt) {
  const struct {
    const char *what;
    Bytes req;  // empty: the session stays idle
    uint8_t owed;
  } rows[] = {
      {"idle", {}, OBX_SS_CONN},
      {"a GET answer owed", pkt(0x83, ob::name_hdr("x")), OBX_SS_GET_I},
      {"a PUT answer owed", pkt(0x02, cat({ob::name_hdr("y"), ob::body_hdr({1})})), OBX_SS_PUT_I},
  };
  ASSERT_EQ(start(), OBX_STATUS_OK);
  for (const auto &r : rows) {
    port_up();
    client_sends(ob::connect_req(0x400, {}));
    ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK) << r.what;
    if (!r.req.empty()) client_sends(r.req);
    ASSERT_EQ(state(), r.owed) << r.what;
    clear_sent();
    obxfake::g_port.removed.clear();
    ASSERT_EQ(call([&] { return OBX_DisconnectRsp(handle_, 0x53, nullptr); }), OBX_STATUS_OK)
        << r.what;
    EXPECT_EQ(sent(), std::vector<Bytes>{}) << r.what;
    EXPECT_EQ(obxfake::g_port.removed, std::vector<uint16_t>{kPort}) << r.what;
    EXPECT_EQ(state(), OBX_SS_NOT_CONN) << r.what;
    port_closed();
  }
}

// The request a state cannot take: 0xD3 in NOT_CONN, CONN and WAIT_CLS,
// the transport closed elsewhere.
TEST_F(ObxServerTest, RequestsTheStateCannotTakeAreRefusedOrCloseTheTransport) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  port_up();
  // A PUT before any CONNECT. The refusal leaves the session usable: the CONNECT that follows is
  // indicated as usual.
  client_sends(pkt(0x82, ob::name_hdr("x")));
  EXPECT_EQ(last_sent(), kUnavailable);
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  client_sends(ob::connect_req(0x400, {}));
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  clear_sent();
  // A second CONNECT does not restart the session, and an ABORT with no operation running does not
  // end it. Both get 0xD3 and the state stays CONN.
  client_sends(ob::connect_req(0x400, {}));
  EXPECT_EQ(last_sent(), kUnavailable);
  EXPECT_EQ(state(), OBX_SS_CONN);
  client_sends(pkt(0xFF, {}));
  EXPECT_EQ(last_sent(), kUnavailable);
  EXPECT_EQ(state(), OBX_SS_CONN);
  g_inds.clear();
  client_sends(pkt(0x81, {}));
  ASSERT_EQ(call([&] { return OBX_DisconnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  clear_sent();
  client_sends(pkt(0x83, ob::name_hdr("x")));
  EXPECT_EQ(last_sent(), kUnavailable);
  EXPECT_EQ(state(), OBX_SS_WAIT_CLS);
  // A PUT while a GET response is owed closes the transport.
  port_closed();
  client_sends(ob::connect_req(0x400, {}));
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  client_sends(pkt(0x83, ob::name_hdr("x")));
  EXPECT_EQ(state(), OBX_SS_GET_I);
  g_inds.clear();
  // Cleared so that the check below sees just the removal caused by the PUT.
  obxfake::g_port.removed.clear();
  client_sends(pkt(0x82, ob::name_hdr("y")));
  EXPECT_EQ(obxfake::g_port.removed, std::vector<uint16_t>{kPort});
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  EXPECT_TRUE(g_inds.empty()) << "the application hears nothing of the refused request";
}

TEST_F(ObxServerTest, AConnectionIdOfAnotherSessionIsRefusedInConn) {
  ASSERT_EQ(start(&kSrvTarget), OBX_STATUS_OK);
  connect(hdr(ob::kTarget, kSrvTarget));
  uint32_t id = 0;
  on_stack([&] { id = scb()->conn_id; });
  // A wrong id is answered by the server without asking the application. The refusal names the
  // session's own id, not the one received, and the session stays open: the same GET with the
  // right id is indicated next.
  client_sends(pkt(0x83, cat({ob::conn_id_hdr(id + 1), ob::name_hdr("x")})));
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(last_sent(), pkt(0xD3, ob::conn_id_hdr(id)));
  client_sends(pkt(0x83, cat({ob::conn_id_hdr(id), ob::name_hdr("x")})));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_GET_REQ_EVT);
}

// A CONNECT shorter than its fixed part (7 bytes) or a SETPATH shorter
// than 5 is refused as a bad request, nothing read past the bytes received.
TEST_F(ObxServerTest, ARequestShorterThanItsFixedPartIsRefused) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  port_up();
  // A full CONNECT has opcode, two length bytes, version, flags and two MTU bytes. The third case
  // ends after the first MTU byte 0x04. With the stale 0x04 behind it the MTU would read 0x0404,
  // well above the minimum of 255, and the request would be accepted.
  for (const Bytes &req : {Bytes{0x80, 0x00, 0x03}, Bytes{0x80, 0x00, 0x05, 0x10, 0x00},
                           Bytes{0x80, 0x00, 0x06, 0x10, 0x00, 0x04}}) {
    clear_sent();
    // Repeated for each request, because the buffers used in the round before have been written to
    // since.
    stale_receive_buffers();
    client_sends(req);
    EXPECT_TRUE(g_inds.empty()) << req.size();
    EXPECT_EQ(sent(), std::vector<Bytes>{kUnavailable}) << req.size();
    EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  }
  client_sends(ob::connect_req(0x400, {}));
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  g_inds.clear();
  clear_sent();
  stale_receive_buffers();
  // This SETPATH ends before its flags byte. A read past the end would find 0x04 there and
  // indicate a request that never carried flags.
  client_sends({0x85, 0x00, 0x03});
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(sent(), std::vector<Bytes>{kUnavailable});
  EXPECT_EQ(state(), OBX_SS_CONN);
  // RFCOMM drops a length of 4 before it is a request; another transport
  // hands it over whole.
  clear_sent();
  // The packet is built by hand and given straight to obx_sr_proc_pkt, so the code that assembles
  // requests from RFCOMM data is not involved.
  on_stack([&] {
    auto *p = static_cast<obx_packet_t *>(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
    // The fill has to come first, since it also overwrites the header fields set below. It leaves
    // 0x04 in the place of the missing fifth byte.
    memset(p, 0x04, GKI_get_buf_size(p));
    p->offset = 4;
    p->len = 4;
    p->event = OBX_SETPATH_REQ_EVT;
    const uint8_t req[] = {0x85, 0x00, 0x04, 0x02};
    memcpy(p->data + p->offset, req, sizeof(req));
    // The packet belongs to the server from here on; the test neither frees nor reads it again.
    obx_sr_proc_pkt(scb(), p);
  });
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(sent(), std::vector<Bytes>{kUnavailable});
  EXPECT_EQ(state(), OBX_SS_CONN);
}

// ---- Single response mode ------------------------------------------------

const Bytes kSrmHdr = {0x97, 0x01};
// Both constants are a header id and a single value byte, with no length field. An id whose two
// top bits are 10, as in 0x97 and 0x98, marks this kind of header.
const Bytes kSrmpWait = {0x98, 0x01};

// In single response mode the client sends packet after packet without waiting. The first CONTINUE
// repeats the mode header to tell the client that the mode is on. Later CONTINUE answers stay
// inside the server, but the application must still give them, as each one releases the next
// packet.
TEST_F(ObxServerTest, AnSrmPutSendsOnlyItsFirstContinueAndTheFinalAnswer) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), kSrmHdr, ob::body_hdr({1})})));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(state(), OBX_SS_PUT_S);
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x90, kSrmHdr)});
  for (uint8_t i = 0; i < 3; ++i) {
    client_sends(pkt(0x02, ob::body_hdr({i})));
    // One indication came from the first packet, so round i ends with 2 + i: two after the first
    // round and four after the third.
    ASSERT_EQ(g_inds.size(), 2u + i);
    EXPECT_EQ(g_inds.back().event, OBX_PUT_REQ_EVT);
    ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  }
  EXPECT_EQ(sent().size(), 1u) << "no continue once engaged";
  client_sends(pkt(0x82, ob::body_hdr({9}, true)));
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), (std::vector<Bytes>{pkt(0x90, kSrmHdr), kOk}));
  EXPECT_EQ(state(), OBX_SS_CONN);
}

TEST_F(ObxServerTest, PacketsArrivingWhileAnSrmPutIsWithTheApplicationWaitTheirTurn) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), kSrmHdr, ob::body_hdr({1})})));
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  // Both packets arrive in one piece of data, as a client that does not wait for responses may
  // send them.
  client_sends(cat({pkt(0x02, ob::body_hdr({2})), pkt(0x02, ob::body_hdr({3}))}));
  ASSERT_EQ(g_inds.size(), 2u) << "the second waits for the answer to the first";
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  // Nothing new came from the client: the held packet is indicated by the application's answer
  // itself, before call returns.
  ASSERT_EQ(g_inds.size(), 3u);
  EXPECT_EQ(g_inds[2].pkt, pkt(0x02, ob::body_hdr({3})));
}

TEST_F(ObxServerTest, AnErrorToAnSrmPutDropsTheBodyThatFollows) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), kSrmHdr, ob::body_hdr({1})})));
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  client_sends(pkt(0x02, ob::body_hdr({2})));
  // 0x4D goes out as 0x4D | 0x80 = 0xCD. The state is CONN at once, where a PUT would normally
  // count as a new request. The server therefore has to remember that the rest of this object may
  // still be on its way.
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, 0x4D, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), (Bytes{0xCD, 0x00, 0x03}));
  EXPECT_EQ(state(), OBX_SS_CONN);
  g_inds.clear();
  client_sends(pkt(0x02, ob::body_hdr({3})));
  // The packet with the final bit is dropped too and gets no response. It is the end of the
  // refused object, not a request of its own.
  client_sends(pkt(0x82, ob::body_hdr({4}, true)));
  EXPECT_TRUE(g_inds.empty()) << "what is left of the refused object is dropped";
  // A new request is taken again.
  client_sends(pkt(0x83, ob::name_hdr("b")));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_GET_REQ_EVT);
}

// For a streamed GET the client asks once. Each CONTINUE from the application is sent and followed
// at once by another OBX_GET_REQ_EVT, this time without a packet, which asks for the next part.
// The closing OK ends the loop without another event, so three parts and the OK make four
// indications.
TEST_F(ObxServerTest, AnSrmGetIsStreamedAskingTheApplicationForEachPart) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x83, cat({ob::name_hdr("pb"), kSrmHdr})));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(state(), OBX_SS_GET_S);
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_CONTINUE, rsp_pkt(ob::body_hdr({i}))); }),
              OBX_STATUS_OK);
    ASSERT_EQ(g_inds.size(), 2u + i);
    EXPECT_EQ(g_inds.back().event, OBX_GET_REQ_EVT);
    EXPECT_FALSE(g_inds.back().has_pkt) << "asked for the next part";
  }
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_OK, rsp_pkt(ob::body_hdr({9}, true))); }), OBX_STATUS_OK);
  // Just the first response carries the mode header; those after it hold body data alone.
  EXPECT_EQ(sent(), (std::vector<Bytes>{pkt(0x90, cat({kSrmHdr, ob::body_hdr({0})})), pkt(0x90, ob::body_hdr({1})),
                                        pkt(0x90, ob::body_hdr({2})), pkt(0xA0, ob::body_hdr({9}, true))}));
  EXPECT_EQ(g_inds.size(), 4u);
  EXPECT_EQ(state(), OBX_SS_CONN);
}

TEST_F(ObxServerTest, AClientsWaitHoldsTheNextSrmGetPartUntilItAsks) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // The wait header asks the server to hold back after this response. The application is then not
  // asked for more until the client sends another GET.
  client_sends(pkt(0x83, cat({ob::name_hdr("pb"), kSrmHdr, kSrmpWait})));
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_CONTINUE, rsp_pkt(ob::body_hdr({1}))); }), OBX_STATUS_OK);
  EXPECT_EQ(g_inds.size(), 1u) << "the client asked to wait";
  // An empty GET without the wait header: it asks for the next part and also ends the waiting, so
  // the answer to it is followed by a request without a packet, as in ordinary streaming.
  client_sends(pkt(0x83, {}));
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_GET_REQ_EVT);
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_CONTINUE, rsp_pkt(ob::body_hdr({2}))); }), OBX_STATUS_OK);
  ASSERT_EQ(g_inds.size(), 3u) << "no wait any more: the next part is asked for";
  EXPECT_FALSE(g_inds[2].has_pkt);
}

TEST_F(ObxServerTest, AnAbortEndsAPutOrGetInSingleResponseMode) {
  params_.srm = 1;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), kSrmHdr, ob::body_hdr({1})})));
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  // The first PUT packet has been answered and the mode is on, so no response is outstanding. The
  // ABORT gets the single response the client then expects, unlike the PUT without the mode in the
  // next test.
  client_sends(pkt(0xFF, {}));
  ASSERT_EQ(g_inds.back().event, OBX_ABORT_REQ_EVT);
  EXPECT_EQ(state(), OBX_SS_ABORT_I);
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_AbortRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{kOk}) << "engaged: no continue owed";
  EXPECT_EQ(state(), OBX_SS_CONN);

  client_sends(pkt(0x83, cat({ob::name_hdr("pb"), kSrmHdr})));
  ASSERT_EQ(call([&] { return OBX_GetRsp(handle_, OBX_RSP_CONTINUE, rsp_pkt(ob::body_hdr({1}))); }), OBX_STATUS_OK);
  // The GET was still with the application, which had just been asked for the next part. The ABORT
  // replaces that: no further part is sent, only the answer to the ABORT.
  client_sends(pkt(0xFF, {}));
  EXPECT_EQ(state(), OBX_SS_ABORT_I);
  clear_sent();
  ASSERT_EQ(call([&] { return OBX_AbortRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{kOk});
  EXPECT_EQ(state(), OBX_SS_CONN);
}

TEST_F(ObxServerTest, AnAbortWhileAPutResponseIsOwedAnswersThatPutFirst) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // Without single response mode each request packet has its own response. The application never
  // answers this PUT, so OBX_AbortRsp makes the server send the missing CONTINUE first. Otherwise
  // the client would take the OK as the answer to its PUT.
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), ob::body_hdr({1})})));
  client_sends(pkt(0xFF, {}));
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_ABORT_REQ_EVT);
  ASSERT_EQ(call([&] { return OBX_AbortRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), (std::vector<Bytes>{kContinue, kOk}));
  EXPECT_EQ(state(), OBX_SS_CONN);
}

// ---- Partial sends ---------------------------------------------------------

TEST_F(ObxServerTest, ADisconnectWhileAResponseIsPartlySentIsIndicatedOnceItIsOut) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  client_sends(pkt(0x02, cat({ob::name_hdr("a"), ob::body_hdr({1})})));
  // The response is 3 bytes of packet header plus a 43-byte Type header, 46 in all. The port takes
  // 2, so 44 remain and the session goes to PART instead of PUT.
  obxfake::g_port.accept = 2;
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, rsp_pkt(hdr(ob::kType, Bytes(40, 't')))); }),
            OBX_STATUS_OK);
  EXPECT_EQ(state(), OBX_SS_PART);
  g_inds.clear();
  // Indicating this now could lead to a disconnect response in the middle of the unfinished
  // packet, so the request is kept until the rest has gone out.
  client_sends(pkt(0x81, {}));
  EXPECT_TRUE(g_inds.empty());
  // The port must accept data again before the event is raised, because the event is what makes
  // the server send the rest.
  obxfake::g_port.accept = SIZE_MAX;
  port_event(kPort, 0x30000);
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x90, hdr(ob::kType, Bytes(40, 't')))});
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_DISCONNECT_REQ_EVT);
  EXPECT_EQ(state(), OBX_SS_DISCNT_I);
}

// ---- The server interface ------------------------------------------------

TEST_F(ObxServerTest, StartServerChecksItsParameters) {
  // Four sessions is the upper limit and 0 counts as 1. At least one of channel and PSM must be
  // given, and a PSM has to be odd: 0x1001 passes and 0x1002 does not.
  const struct {
    const char *what;
    uint8_t max_sessions;
    uint8_t scn;
    uint16_t psm;
    obx_status_t status;
    uint8_t num_sess;
  } cases[] = {
      {"five sessions", 5, kScn, 0, OBX_STATUS_BAD_PARAMS, 0},
      {"no session count", 0, kScn, 0, OBX_STATUS_OK, 1},
      {"four sessions", 4, kScn, 0, OBX_STATUS_OK, 4},
      {"neither channel nor PSM", 1, 0, 0, OBX_STATUS_BAD_PARAMS, 0},
      {"an even PSM", 1, 0, 0x1002, OBX_STATUS_BAD_PARAMS, 0},
      {"a valid PSM only", 1, 0, 0x1001, OBX_STATUS_OK, 1},
  };
  for (const auto &c : cases) {
    params_.max_sessions = c.max_sessions;
    params_.scn = c.scn;
    params_.psm = c.psm;
    // Cleared so that after a refused start the lookup below finds no server, rather than one from
    // an earlier case.
    handle_ = 0;
    EXPECT_EQ(start(), c.status) << c.what;
    on_stack([&] {
      obx_server_cb_t *p_srv = obx_sr_get_cb(handle_);
      EXPECT_EQ(p_srv != nullptr ? p_srv->num_sess : 0, c.num_sess) << c.what;
      if (p_srv != nullptr) {
        EXPECT_EQ(OBX_StopServer(handle_), OBX_STATUS_OK);
      }
      // The OR is zero only when both fields are. This also runs after refused starts, which must
      // not leave a slot half claimed.
      for (const obx_server_cb_t &srv : obx_cb.servers) EXPECT_EQ(srv.scn | srv.psm, 0) << c.what;
    });
  }
}

TEST_F(ObxServerTest, StartServerKeepsAtMost30RealmAnd16TargetBytes) {
  uint8_t realm[40];
  // Letters that differ from place to place show that the first 30 bytes are kept, and not just
  // any 30.
  for (uint8_t i = 0; i < 40; ++i) realm[i] = static_cast<uint8_t>('a' + i % 26);
  params_.authenticate = 1;
  params_.p_realm = realm;
  params_.realm_len = 40;
  const Bytes target(20, 0x77);
  ASSERT_EQ(start(&target), OBX_STATUS_OK);
  on_stack([&] {
    obx_server_cb_t *p_srv = obx_sr_get_cb(handle_);
    ASSERT_NE(p_srv->p_auth, nullptr);
    EXPECT_EQ(p_srv->p_auth->realm_len, 30);
    EXPECT_EQ(memcmp(p_srv->p_auth->realm, realm, 30), 0);
    EXPECT_EQ(p_srv->target_len, 16);
  });
  // The challenge carries the 30 bytes.
  port_up();
  // The server was started with 20 target bytes but compares against the 16 it kept, so 16 bytes
  // match. The CONNECT passes the target rules and meets authentication, which answers 0x41 | 0x80
  // = 0xC1.
  client_sends(ob::connect_req(0x400, hdr(ob::kTarget, Bytes(16, 0x77))));
  const Bytes c = last_sent();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], 0xC1);
}

TEST_F(ObxServerTest, EachConnectLeavesAListeningPortWhileSessionsRemain) {
  // A port serves one client. When the first session connects, the server opens another listening
  // port for the next free session, here handle 4. With both sessions taken no further port is
  // opened.
  params_.max_sessions = 2;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  ASSERT_EQ(obxfake::g_more.count(4), 1u) << "a port for the second session";
  EXPECT_TRUE(obxfake::g_more[4].is_server);
  EXPECT_EQ(state(1), OBX_SS_NOT_CONN);
  // The second client is served on it.
  port_up(4);
  client_sends(ob::connect_req(0x300, {}), SIZE_MAX, 4);
  ASSERT_EQ(g_inds.size(), 1u);
  // The second session has the server's handle with its index 1 in the upper byte. The application
  // must answer with this full handle, as handle_ alone names the first session.
  EXPECT_EQ(g_inds[0].handle, handle_ | 0x100);
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(static_cast<obx_handle_t>(handle_ | 0x100), OBX_RSP_OK, nullptr); }),
            OBX_STATUS_OK);
  EXPECT_EQ(sent(4), std::vector<Bytes>{ob::connect_rsp(0xA0, OBX_MAX_MTU, {})});
  EXPECT_EQ(obxfake::g_more.count(5), 0u) << "no session left for a third";
  // Both are answered 0xD3 when the server stops, and their ports removed.
  clear_sent();
  clear_sent(4);
  ASSERT_EQ(call([&] { return OBX_StopServer(handle_); }), OBX_STATUS_OK);
  // Each connected client gets the unavailable response on its own port, and the ports are then
  // removed in session order. After that the handle no longer finds a server.
  EXPECT_EQ(sent(), std::vector<Bytes>{kUnavailable});
  EXPECT_EQ(sent(4), std::vector<Bytes>{kUnavailable});
  EXPECT_EQ(obxfake::g_servers_removed, (std::vector<uint16_t>{kPort, 4}));
  on_stack([&] { EXPECT_EQ(obx_sr_get_cb(handle_), nullptr); });
}

TEST_F(ObxServerTest, AddSuspendedSessionTakesFreeThenSameThenUntimedThenLeastTimeLeft) {
  params_.nonce = 1;
  params_.max_suspend = 3;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  auto addr = [](uint8_t n) {
    std::array<uint8_t, 6> a{1, 2, 3, 4, 5, n};
    return a;
  };
  // Stores a session for a peer whose address differs in the last byte only. saved_state must not
  // be 0, because an entry whose state is 0 counts as free. The ssn argument tells a replaced
  // entry from one left untouched.
  auto add = [&](uint8_t peer, uint32_t timeout, uint8_t ssn) {
    obx_sess_info_t info{};
    info.saved_state = OBX_SS_CONN;
    info.sess_id[0] = peer;
    const auto a = addr(peer);
    return call([&] { return OBX_AddSuspendedSession(handle_, a.data(), &info, timeout, ssn, 0); });
  };
  auto entry_peer = [&](int i) {
    uint8_t v = 0;
    on_stack([&] { v = obx_sr_get_cb(handle_)->p_suspend[i].peer_addr[5]; });
    return v;
  };
  auto entry_ssn = [&](int i) {
    uint8_t v = 0;
    on_stack([&] { v = obx_sr_get_cb(handle_)->p_suspend[i].ssn; });
    return v;
  };
  ASSERT_EQ(add(1, 100, 1), OBX_STATUS_OK);
  ASSERT_EQ(add(2, 100, 2), OBX_STATUS_OK);
  ASSERT_EQ(add(3, 100, 3), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(0), 1);
  EXPECT_EQ(entry_peer(1), 2);
  EXPECT_EQ(entry_peer(2), 3);
  // All belong to others and have equal time left: the first goes.
  ASSERT_EQ(add(4, 300, 4), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(0), 4);
  // The same peer's entry is replaced.
  ASSERT_EQ(add(2, 60, 9), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(1), 2);
  EXPECT_EQ(entry_ssn(1), 9);
  // The least time left: entry 1 (60 s).
  ASSERT_EQ(add(5, 500, 5), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(1), 5);
  // The entries now have 300, 500 and 100 seconds left, so entry 2 is the one to go. Its successor
  // has no time-out at all.
  ASSERT_EQ(add(6, OBX_TIMEOUT_INFINITE, 6), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(2), 6);
  // An entry kept without time-out goes before any timed one.
  ASSERT_EQ(add(7, 10, 7), OBX_STATUS_OK);
  EXPECT_EQ(entry_peer(2), 7);
  // The timer (type 53) frees its entry at expiry.
  tick(500);
  // The three entries were stored with 300, 500 and 10 seconds. After 500 all of them have expired
  // and are free.
  on_stack([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(obx_sr_get_cb(handle_)->p_suspend[i].state, 0) << i;
  });
  // Without a server or without sessions to keep.
  obx_sess_info_t info{};
  EXPECT_EQ(call([&] { return OBX_AddSuspendedSession(11, obxfake::g_port.peer, &info, 5, 0, 0); }),
            OBX_STATUS_BAD_HANDLE);
  EXPECT_EQ(call([&] { return OBX_AddSuspendedSession(handle_, obxfake::g_port.peer, nullptr, 5, 0, 0); }),
            OBX_STATUS_BAD_HANDLE);
}

// ---- Reliable sessions -----------------------------------------------------

using ob::triplet;

// Runs the server with reliable sessions switched on. The fixed server nonce makes session ids
// predictable, so the tests can compute the id they expect and compare whole packets.
class ObxServerSessionTest : public ObxServerTest {
 protected:
  static constexpr uint32_t kServerNonce = 0x100;
  void SetUp() override {
    ObxServerTest::SetUp();
    params_.nonce = kServerNonce;
    params_.max_suspend = 2;
  }
  Bytes peer() const { return Bytes(obxfake::g_port.peer, obxfake::g_port.peer + 6); }
  static Bytes local() {
    BD_ADDR a;
    BTM_GetLocalDeviceAddr(a);
    return Bytes(a, a + 6);
  }
  // Numbers in session items go most significant byte first: 0x100 becomes 00 00 01 00.
  static Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
  }
  // Computes the expected 16-byte id from the client's address and nonce followed by the server's
  // address and nonce. The order matters, since swapping the two sides gives another id.
  Bytes sess_id(const Bytes &cnonce, uint32_t snonce) {
    uint8_t id[16];
    const Bytes p = peer(), l = local(), s = be32(snonce);
    obx_session_id(id, p.data(), cnonce.data(), static_cast<uint8_t>(cnonce.size()), l.data(), s.data(), 4);
    return Bytes(id, id + 16);
  }
  static Bytes session(const Bytes &items) { return pkt(0x87, hdr(ob::kSessionParams, items)); }
  // In a session item the first argument of triplet is the tag: 5 the operation, 0 the device
  // address, 1 the nonce, 2 the session id, 3 the next sequence number, 4 the time-out. Operation
  // 0 creates, 1 closes, 2 suspends, 3 resumes and 4 sets the time-out.
  Bytes create(const Bytes &cnonce) {
    return session(cat({triplet(5, {0}), triplet(0, peer()), triplet(1, cnonce)}));
  }
  const Bytes kClientNonce = {0x0A, 0x0B, 0x0C, 0x0D};
};

TEST_F(ObxServerSessionTest, ACreateIsAnsweredWithTheSessionsIdAndTheServersNonce) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  port_up();
  client_sends(create(kClientNonce));
  const Bytes id = sess_id(kClientNonce, kServerNonce);
  // The server answers a CREATE on its own, without waiting for the application. The 600 is the
  // session time-out in seconds, the same value that is reported later when a transport is lost.
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0xA0, hdr(ob::kSessionParams,
                                                     cat({triplet(0, local()), triplet(2, id),
                                                          triplet(1, be32(kServerNonce)), triplet(4, be32(600))})))});
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_SESSION_REQ_EVT);
  EXPECT_EQ(g_inds[0].param.sess.sess_op, OBX_SESS_OP_CREATE);
  EXPECT_EQ(Bytes(g_inds[0].sess_info.sess_id, g_inds[0].sess_info.sess_id + 16), id);
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
  // The answer went out already.
  clear_sent();
  EXPECT_EQ(call([&] { return OBX_SessionRsp(handle_, OBX_RSP_OK, 0, 0, nullptr); }), OBX_STATUS_OK);
  EXPECT_TRUE(sent().empty());
  // The nonce of the next session is one more.
  on_stack([&] { EXPECT_EQ(obx_sr_get_cb(handle_)->nonce, kServerNonce + 1); });
  // The CONNECT on the same transport carries sequence number 0.
  g_inds.clear();
  // An emptied send queue also matters in NOT_CONN, where it can follow a refusal that ends the
  // transport. After a successful CREATE the port has to stay open.
  port_event(kPort, PORT_EV_TXEMPTY);
  EXPECT_TRUE(obxfake::g_port.removed.empty()) << "the transport stays for the CONNECT";
  client_sends(ob::connect_req(0x400, ob::hdr_u8(0x93, 0)));
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[0].event, OBX_SESSION_REQ_EVT);
  EXPECT_EQ(g_inds[1].event, OBX_CONNECT_REQ_EVT);
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  // Header 0x93 holds a sequence number. A response names the number expected next, so the CONNECT
  // with 0 is answered with 1.
  EXPECT_EQ(last_sent(), ob::connect_rsp(0xA0, OBX_MAX_MTU, ob::hdr_u8(0x93, 1)));
  // A request out of sequence is refused; the next number is taken.
  g_inds.clear();
  // 5 arrives where 1 is expected. The refusal carries 2, but the expected number does not move:
  // the GET with 1 below is still accepted.
  client_sends(pkt(0x83, cat({ob::hdr_u8(0x93, 5), ob::name_hdr("x")})));
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(last_sent(), pkt(0xD3, ob::hdr_u8(0x93, 2)));
  client_sends(pkt(0x83, cat({ob::hdr_u8(0x93, 1), ob::name_hdr("x")})));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].param.get.ssn, 1);
}

TEST_F(ObxServerSessionTest, SessionItemsAreUsedOnlyAtTheirOwnLengths) {
  const Bytes a = peer();
  const Bytes a5(a.begin(), a.end() - 1);
  // The operation must be exactly 1 byte and the address exactly 6 bytes and equal to the peer's.
  // A nonce may have 4 to 16 bytes: 3 and 17 fail, 4 and 16 pass.
  const struct {
    const char *what;
    Bytes items;
    bool created;
  } cases[] = {
      {"all well", cat({triplet(5, {0}), triplet(0, peer()), triplet(1, kClientNonce)}), true},
      {"an opcode of 2 bytes", cat({triplet(5, {0, 0}), triplet(0, peer()), triplet(1, kClientNonce)}), false},
      {"an empty opcode", cat({triplet(5, {}), triplet(0, peer()), triplet(1, kClientNonce)}), false},
      {"an address of 5 bytes", cat({triplet(5, {0}), triplet(0, a5),
                                     triplet(1, kClientNonce)}), false},
      {"an address of 7 bytes", cat({triplet(5, {0}), triplet(0, cat({peer(), {0}})), triplet(1, kClientNonce)}),
       false},
      {"another address", cat({triplet(5, {0}), triplet(0, Bytes(6, 9)), triplet(1, kClientNonce)}), false},
      {"a nonce of 3 bytes", cat({triplet(5, {0}), triplet(0, peer()), triplet(1, {1, 2, 3})}), false},
      {"a nonce of 17 bytes", cat({triplet(5, {0}), triplet(0, peer()), triplet(1, Bytes(17, 1))}), false},
      {"a nonce of 16 bytes", cat({triplet(5, {0}), triplet(0, peer()), triplet(1, Bytes(16, 1))}), true},
  };
  for (const auto &c : cases) {
    handle_ = 0;
    obxfake::g_next_handles.clear();
    ASSERT_EQ(start(), OBX_STATUS_OK);
    port_up();
    // Ports removed while the previous case was stopped must not count as closed by this one.
    obxfake::g_port.removed.clear();
    clear_sent();
    g_inds.clear();
    client_sends(session(c.items));
    if (c.created) {
      ASSERT_EQ(sent().size(), 1u) << c.what;
      EXPECT_EQ(sent()[0][0], 0xA0) << c.what;
    } else {
      // A malformed CREATE gets no response at all. The server closes the transport, and the
      // application is told nothing.
      EXPECT_TRUE(sent().empty()) << c.what;
      EXPECT_EQ(obxfake::g_port.removed, std::vector<uint16_t>{kPort}) << c.what << ": the transport is closed";
      EXPECT_TRUE(g_inds.empty()) << c.what;
    }
    // Each case starts its own server, so the slot has to be given back before the next start.
    on_stack([&] { OBX_StopServer(handle_); });
  }
}

class ObxServerConnectedSessionTest : public ObxServerSessionTest {
 protected:
  // A session created and connected; sequence number 1 next.
  void SetUp() override {
    ObxServerSessionTest::SetUp();
    ASSERT_EQ(start(), OBX_STATUS_OK);
    port_up();
    client_sends(create(kClientNonce));
    client_sends(ob::connect_req(0x400, ob::hdr_u8(0x93, 0)));
    ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
    // This is the server's first session, so its id is built from the initial nonce 0x100. The
    // server itself has moved on to 0x101 by now.
    id_ = sess_id(kClientNonce, kServerNonce);
    g_inds.clear();
    clear_sent();
  }
  Bytes id_;
};

// The order is the point here: the client's SUSPEND is held as pending until the application has
// answered the PUT. The PUT response goes out first, numbered 2, and only then does the
// application hear of the SUSPEND.
TEST_F(ObxServerConnectedSessionTest, ASuspendWhileAPutResponseIsOwedIsIndicatedAfterIt) {
  client_sends(pkt(0x02, cat({ob::hdr_u8(0x93, 1), ob::name_hdr("a"), ob::body_hdr({1})})));
  ASSERT_EQ(g_inds.size(), 1u);
  client_sends(session(triplet(5, {2})));
  EXPECT_EQ(g_inds.size(), 1u) << "not before the PUT is answered";
  EXPECT_EQ(state(), OBX_SS_PUT_I);
  on_stack([&] { EXPECT_EQ(scb()->sess_st, OBX_SESS_ST_SUSPEND_PENDING); });
  ASSERT_EQ(call([&] { return OBX_PutRsp(handle_, OBX_RSP_CONTINUE, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(sent(), std::vector<Bytes>{pkt(0x90, ob::hdr_u8(0x93, 2))});
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_SESSION_REQ_EVT);
  EXPECT_EQ(g_inds[1].param.sess.sess_op, OBX_SESS_OP_SUSPEND);
  EXPECT_EQ(state(), OBX_SS_SESS_I);
  // The 3 is the sequence number to go on with after a resume. It is stored in the suspended
  // entry, together with the state PUT, because the object was not complete when the session was
  // suspended.
  ASSERT_EQ(call([&] { return OBX_SessionRsp(handle_, OBX_RSP_OK, 3, 0, nullptr); }), OBX_STATUS_OK);
  EXPECT_EQ(last_sent(), kOk);
  on_stack([&] {
    obx_server_cb_t *p_srv = obx_sr_get_cb(handle_);
    ASSERT_NE(p_srv->p_suspend, nullptr);
    EXPECT_EQ(p_srv->p_suspend[0].state, OBX_SS_PUT);
    EXPECT_EQ(p_srv->p_suspend[0].ssn, 3);
    EXPECT_EQ(memcmp(p_srv->p_suspend[0].sess_info.sess_id, id_.data(), 16), 0);
  });
  // The transport goes; the session is resumed on a new one.
  port_closed();
  g_inds.clear();
  clear_sent();
  port_up();
  // A RESUME has to identify the session again on the new transport: address, client nonce,
  // session id and the sequence number 3 that was stored.
  client_sends(session(cat({triplet(5, {3}), triplet(0, peer()), triplet(1, kClientNonce), triplet(2, id_),
                            triplet(3, {3})})));
  const Bytes rsp = last_sent();
  ASSERT_FALSE(rsp.empty());
  EXPECT_EQ(rsp[0], 0xA0);
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[0].event, OBX_SESSION_REQ_EVT);
  EXPECT_EQ(g_inds[0].param.sess.sess_op, OBX_SESS_OP_RESUME);
  // The client sends no CONNECT when it resumes. The server raises the event itself, without a
  // packet, so the application still learns of the connection, and the session continues in PUT.
  EXPECT_EQ(g_inds[1].event, OBX_CONNECT_REQ_EVT);
  EXPECT_FALSE(g_inds[1].has_pkt);
  EXPECT_EQ(state(), OBX_SS_PUT);
  on_stack([&] { EXPECT_EQ(obx_sr_get_cb(handle_)->p_suspend[0].state, 0) << "the entry is taken"; });
  // Right after the resume a number one behind is accepted once.
  g_inds.clear();
  client_sends(pkt(0x02, cat({ob::hdr_u8(0x93, 2), ob::body_hdr({2})})));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_PUT_REQ_EVT);
}

// Refusals go out at once through the session state (which then leaves the
// session without connection).
TEST_F(ObxServerConnectedSessionTest, CloseWithAnotherOrAShortIdAndSetTimeoutAreRefused) {
  Bytes other = id_;
  // One flipped bit makes a full-length id that differs in its first byte only; id15 below is
  // right as far as it goes but one byte short.
  other[0] ^= 1;
  const Bytes id15(id_.begin(), id_.end() - 1);
  const Bytes requests[] = {
      session(cat({triplet(5, {1}), triplet(2, other)})),
      session(cat({triplet(5, {1}), triplet(2, id15)})),
      session(cat({triplet(5, {4}), triplet(4, be32(100))})),
  };
  for (const Bytes &req : requests) {
    // A refusal leaves the session outside CONN, so every round puts it back into an active
    // connected session before sending.
    on_stack([&] {
      scb()->state = OBX_SS_CONN;
      scb()->sess_st = OBX_SESS_ST_ACTIVE;
    });
    clear_sent();
    client_sends(req);
    // 0x43 | 0x80 = 0xC3. A refused CLOSE must not end the session, which is why sess_st is still
    // ACTIVE afterwards.
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0xC3, 0x00, 0x03})});
    EXPECT_TRUE(g_inds.empty());
    on_stack([&] { EXPECT_EQ(scb()->sess_st, OBX_SESS_ST_ACTIVE); });
  }
  // The right id closes the session.
  on_stack([&] { scb()->state = OBX_SS_CONN; });
  clear_sent();
  client_sends(session(cat({triplet(5, {1}), triplet(2, id_)})));
  EXPECT_EQ(sent(), std::vector<Bytes>{kOk});
  EXPECT_EQ(state(), OBX_SS_WAIT_CLS);
}

TEST_F(ObxServerConnectedSessionTest, ASessionRequestCarryingAConnectionIdIsRefused) {
  // The SUSPEND inside is well formed; the connection id next to it is what gets the request
  // refused. The session stays in CONN and its response still carries a sequence number.
  client_sends(pkt(0x87, cat({ob::conn_id_hdr(1), hdr(ob::kSessionParams, triplet(5, {2}))})));
  EXPECT_TRUE(g_inds.empty());
  EXPECT_EQ(last_sent(), pkt(0xD3, ob::hdr_u8(0x93, 2)));
  EXPECT_EQ(state(), OBX_SS_CONN);
}

TEST_F(ObxServerConnectedSessionTest, ALostTransportIsReportedWithTheOwedPutSavedAsPut) {
  client_sends(pkt(0x02, cat({ob::hdr_u8(0x93, 1), ob::name_hdr("a"), ob::body_hdr({1})})));
  EXPECT_EQ(state(), OBX_SS_PUT_I);
  g_inds.clear();
  port_closed();
  // The session information comes before the close event, so the application learns what can be
  // resumed before it hears that the connection is gone. The state is saved as PUT rather than
  // PUT_I.
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[0].event, OBX_SESSION_INFO_EVT);
  EXPECT_EQ(g_inds[0].param.sess.sess_st, OBX_SESS_ST_ACTIVE);
  EXPECT_EQ(g_inds[0].param.sess.timeout, 600u);
  EXPECT_EQ(g_inds[0].sess_info.saved_state, OBX_SS_PUT);
  EXPECT_EQ(g_inds[1].event, OBX_CLOSE_IND_EVT);
}

TEST_F(ObxServerTest, AServerWithoutNonceRefusesReliableSessions) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // The SUSPEND is valid in form, but this server was started without a nonce and so keeps no
  // sessions. It answers 0x51 | 0x80 = 0xD1 and stays silent towards the application.
  client_sends(pkt(0x87, hdr(ob::kSessionParams, triplet(5, {2}))));
  EXPECT_EQ(last_sent(), (Bytes{0xD1, 0x00, 0x03}));
  EXPECT_TRUE(g_inds.empty());
}

// ---- The transition grid ---------------------------------------------------

// The pairs the server's table lists, event by event; every other pair is
// ignored.
TEST_F(ObxServerTest, EachListedPairHasARowAndEveryOtherIsIgnored) {
  using S = std::initializer_list<uint8_t>;
  const S every = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  // Requests are listed for every state, because an unexpected one still needs a refusal or a
  // close. Application answers are listed where one can be owed. PUT and GET answers also count in
  // ABORT_I, where the ABORT may have overtaken an answer the application was still preparing.
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> listed = {
      {OBX_SEVT_CONN_R, every},
      {OBX_SEVT_SESS_R, every},
      {OBX_SEVT_DISCNT_R, every},
      {OBX_SEVT_PUT_R, every},
      {OBX_SEVT_GET_R, every},
      {OBX_SEVT_SETPATH_R, every},
      {OBX_SEVT_ACT_R, every},
      {OBX_SEVT_ABORT_R, every},
      {OBX_SEVT_CONN_C, {OBX_SS_CONN_I, OBX_SS_AUTH_I}},
      {OBX_SEVT_SESS_C, {OBX_SS_SESS_I, OBX_SS_AUTH_I}},
      {OBX_SEVT_DISCNT_C, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {OBX_SEVT_PUT_C, {OBX_SS_ABORT_I, OBX_SS_PUT_I, OBX_SS_PUT_S}},
      {OBX_SEVT_GET_C, {OBX_SS_ABORT_I, OBX_SS_GET_I, OBX_SS_GET_S}},
      {OBX_SEVT_SETPATH_C, {OBX_SS_SETPATH_I}},
      {OBX_SEVT_ACT_C, {OBX_SS_ACT_I}},
      {OBX_SEVT_ABORT_C, {OBX_SS_ABORT_I}},
      {OBX_SEVT_PORT_CLS, every},
      {OBX_SEVT_FCS_SET, {OBX_SS_GET_S, OBX_SS_PART}},
      {OBX_SEVT_STATE, every},
      {OBX_SEVT_TIMEOUT, {OBX_SS_NOT_CONN, OBX_SS_WAIT_CLS, OBX_SS_WAIT_AUTH, OBX_SS_DISCNT_I}},
      {OBX_SEVT_BAD_REQ, every},
      {OBX_SEVT_TX_EMPTY, {OBX_SS_NOT_CONN}},
  };
  // An event added to the server without an entry here makes the test stop at this line, instead
  // of going unchecked.
  ASSERT_EQ(listed.size(), OBX_SEVT_MAX);
  for (const auto &[event, states] : listed)
    for (uint8_t st = 1; st < OBX_SS_MAX; ++st) {
      const bool in = std::find(states.begin(), states.end(), st) != states.end();
      EXPECT_EQ(obx_ssm_is_ignored(st, event), !in)
          << obx_sr_get_event_name(event) << " in " << obx_sr_get_state_name(st);
    }
}

// Rows driven through the whole path: the request's bytes, the state, what
// goes out and what the application hears; every packet ends up freed.
TEST_F(ObxServerTest, RowsOfTheGridTakeTheirActionAndNextState) {
  const struct {
    const char *what;
    uint8_t from;
    Bytes req;
    uint8_t to;
    bool refused;  // 0xD3 sent
    bool closed;   // the transport closed
    uint8_t ind;   // 0: none
  } rows[] = {
      {"CONNECT in CONN", OBX_SS_CONN, ob::connect_req(0x400, {}), OBX_SS_CONN, true, false, 0},
      {"ABORT in CONN", OBX_SS_CONN, pkt(0xFF, {}), OBX_SS_CONN, true, false, 0},
      {"DISCONNECT in PUT", OBX_SS_PUT, pkt(0x81, {}), OBX_SS_DISCNT_I, false, false, OBX_DISCONNECT_REQ_EVT},
      {"ACTION in CONN", OBX_SS_CONN, pkt(0x86, ob::hdr_u8(0x94, 0)), OBX_SS_ACT_I, false, false,
       OBX_ACTION_REQ_EVT},
      {"ABORT in GET", OBX_SS_GET, pkt(0xFF, {}), OBX_SS_ABORT_I, false, false, OBX_ABORT_REQ_EVT},
      {"GET in PUT", OBX_SS_PUT, pkt(0x83, {}), OBX_SS_NOT_CONN, false, true, 0},
      {"SETPATH in GET_I", OBX_SS_GET_I, pkt(0x85, {0x02, 0x00}), OBX_SS_NOT_CONN, false, true, 0},
      {"PUT in ABORT_I", OBX_SS_ABORT_I, pkt(0x82, {}), OBX_SS_NOT_CONN, false, true, 0},
      {"CONNECT in DISCNT_I", OBX_SS_DISCNT_I, ob::connect_req(0x400, {}), OBX_SS_NOT_CONN, false, true, 0},
      {"ABORT in SETPATH_I", OBX_SS_SETPATH_I, pkt(0xFF, {}), OBX_SS_NOT_CONN, false, true, 0},
      {"PUT in PUT", OBX_SS_PUT, pkt(0x02, ob::body_hdr({1})), OBX_SS_PUT_I, false, false, OBX_PUT_REQ_EVT},
  };
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  for (const auto &r : rows) {
    // States are set directly, so a row does not depend on the one before it. tx_mtu is set again
    // as well, because a row that closes the transport clears it and no CONNECT follows to restore
    // it.
    on_stack([&] {
      scb()->state = r.from;
      scb()->ll.tx_mtu = 0x400;
    });
    clear_sent();
    obxfake::g_port.removed.clear();
    g_inds.clear();
    client_sends(r.req);
    EXPECT_EQ(state(), r.to) << r.what;
    // A close sends nothing, so a row is either refused with a response, closed in silence, or
    // indicated with the response left to the application.
    EXPECT_EQ(sent(), r.refused ? std::vector<Bytes>{kUnavailable} : std::vector<Bytes>{}) << r.what;
    EXPECT_EQ(!obxfake::g_port.removed.empty(), r.closed) << r.what;
    if (r.ind == 0) {
      EXPECT_TRUE(g_inds.empty()) << r.what;
    } else {
      ASSERT_EQ(g_inds.size(), 1u) << r.what;
      EXPECT_EQ(g_inds[0].event, r.ind) << r.what;
      EXPECT_EQ(g_inds[0].pkt, r.req) << r.what;
    }
  }
}

// Dispatch: prev_state always set, the row's next state taken before its
// action, api_evt cleared before the callback; an ignored event frees its
// packet and changes nothing.
TEST_F(ObxServerTest, DispatchSetsPrevStateAndTheNextStateFirstAndClearsTheEventBeforeTheCallback) {
  // Static because the callback is a plain function pointer: the lambda may not capture, but it
  // can reach static variables.
  static uint8_t seen_state, seen_api_evt;
  params_.p_cback = [](obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
    obx_server_sess_cb_t *p = obx_sr_get_scb(handle);
    seen_state = p->state;
    seen_api_evt = p->api_evt;
    // Passing the event on keeps g_inds working and leaves the packet to the usual recorder.
    record_ind(handle, event, param, p_pkt);
  };
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  // A value that the server does not put there, so the 0 checked below must have been read during
  // the callback.
  seen_api_evt = 0xEE;
  client_sends(pkt(0x82, ob::name_hdr("a")));
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(seen_state, OBX_SS_PUT_I) << "the next state before the callback";
  EXPECT_EQ(seen_api_evt, 0);
  on_stack([&] { EXPECT_EQ(scb()->prev_state, OBX_SS_CONN); });
  // STATE keeps the state, yet prev_state follows.
  on_stack([&] { obx_ssm_event(scb(), OBX_SEVT_STATE, nullptr); });
  on_stack([&] { EXPECT_EQ(scb()->prev_state, OBX_SS_PUT_I); });
  // None of these events is listed for PUT_I in the grid above: TX_EMPTY, for one, belongs to
  // NOT_CONN alone, and GET_C to ABORT_I, GET_I and GET_S.
  for (uint8_t ev : {OBX_SEVT_TX_EMPTY, OBX_SEVT_FCS_SET, OBX_SEVT_TIMEOUT, OBX_SEVT_CONN_C, OBX_SEVT_GET_C}) {
    clear_sent();
    on_stack([&] {
      scb()->state = OBX_SS_PUT_I;
      // A real packet goes along with each event. The caller gives it up here, so an ignored event
      // has to free it, and it must not reach the client.
      obx_ssm_event(scb(), ev, obx_build_dummy_rsp(scb(), 0x20));
    });
    EXPECT_EQ(state(), OBX_SS_PUT_I) << obx_sr_get_event_name(ev);
    EXPECT_TRUE(sent().empty()) << obx_sr_get_event_name(ev);
  }
}

}  // namespace
}  // namespace obxtest
