// ctest: WRAP=bta_sys_sendmsg,OBX_HdrInit,OBX_AllocSession,OBX_CreateSession,OBX_PutReq,OBX_GetReq,OBX_DisconnectReq,OBX_ConnectRsp,OBX_PutRsp,OBX_GetRsp,OBX_AbortRsp,OBX_DisconnectRsp,OBX_ActionRsp,OBX_StartServer,OBX_StopServer,SDP_ServiceSearchAttributeRequest,BTM_SetSecurityLevel,BTM_SecClrService,BTM_AllocateSCN,BTM_FreeSCN,L2CA_AllocatePSM,BTM_SecReadDevName,utl_set_device_class,bta_sys_add_uuid,bta_sys_remove_uuid,bta_sys_conn_open,bta_sys_conn_close,bta_sys_busy,bta_sys_idle,bta_fs_co_open
// The object push server against scripted OBEX requests and real files:
// its enable and disable, the format table, names that could leave a
// folder refused before anyone is asked, refusals leaving no file, a push
// of several packets, an ABORT during a file write, a full file system,
// the card pull and its refusals, the disconnect and ACTION answers, and
// every cell of the state table.
#include <signal.h>
#include <sys/resource.h>


#include "opp_direct_world.h"

// Scripted OBEX requests are pushed through the server's callback, its queued messages are run,
// and two text logs are compared with what should have happened. obx() builds a request and hands
// it to bta_ops_obx_cback(), and run_posted() then lets the state machine act on it. The wrapped
// stack calls end up in the log that take() returns, while what the application is told goes
// through ops_cback() into g_events and comes back from events(). Received objects are checked as
// real files under dir_. The server's state is the global bta_ops_cb, so tests read it directly
// and the fixture has to leave it idle.
QXTEST_OPP_DIRECT_WRAPS()

namespace opptest {
namespace {

Log g_events;
// How many calls were logged when the last object event came.
size_t g_calls_at_object = 0;

void ops_cback(tBTA_OPS_EVT event, tBTA_OPS *p) {
  switch (event) {
    case BTA_OPS_OPEN_EVT:
    case BTA_OPS_CLOSE_EVT:
      g_events.push_back(fmt("evt %d {%02x}", event, p->bd_addr[5]));
      break;
    case BTA_OPS_PROGRESS_EVT:
      g_events.push_back(fmt("evt 2 {%d, %d, %d}", static_cast<int>(p->prog.obj_size), p->prog.bytes,
                             p->prog.operation));
      break;
    case BTA_OPS_OBJECT_EVT:
      g_events.push_back(fmt("evt 3 {%s, %d}", p->object.p_name, p->object.format));
      g_calls_at_object = g_log.size();
      break;
    case BTA_OPS_ACCESS_EVT:
      g_events.push_back(fmt("evt 5 {%s, %s, %d, %s, %02x, oper %d, fmt %d}", p->access.p_name,
                             p->access.p_type != nullptr ? p->access.p_type : "-", static_cast<int>(p->access.size),
                             p->access.dev_name, p->access.bd_addr[5], p->access.oper, p->access.format));
      break;
    default:
      g_events.push_back(fmt("evt %d", event));
      break;
  }
}

class BtaOpsTest : public OppDirectWorld {
 protected:
  void SetUp() override {
    OppDirectWorld::SetUp();
    g_events.clear();
  }
  void TearDown() override {
    if (bta_ops_cb.state != BTA_OPS_IDLE_ST) {
      BTA_OpsDisable();
      run_posted();
    }
    OppDirectWorld::TearDown();
  }
  static Log events() {
    Log out;
    out.swap(g_events);
    return out;
  }
  void enable(uint8_t formats = BTA_OP_ANY_MASK) {
    BTA_OpsEnable(0x12, formats, "Object Push", ops_cback, false, 0);
    run_posted();
    ASSERT_EQ(events(), (Log{"evt 0"}));
    ASSERT_EQ(bta_ops_cb.state, BTA_OPS_LISTEN_ST);
    take();
  }
  static void obx(uint8_t event, const Bytes &obex, uint8_t final = 1) {
    obx_evt_param_t param;
    memset(&param, 0, sizeof(param));
    if (event == OBX_CONNECT_REQ_EVT) {
      param.conn.mtu = 8067;
      memcpy(param.conn.peer_addr, kPhone, BD_ADDR_LEN);
    } else if (event == OBX_PUT_REQ_EVT) {
      param.put.final = final;
    } else if (event == OBX_GET_REQ_EVT) {
      param.get.final = 1;
    }
    bta_ops_obx_cback(0x0101, event, param, obex.empty() ? nullptr : rx_pkt(event, obex));
  }
  void connected(uint8_t formats = BTA_OP_ANY_MASK) {
    enable(formats);
    obx(OBX_CONNECT_REQ_EVT, ob::connect_req(8067, {}));
    run_posted();
    ASSERT_EQ(take(), (Log{"OBX_ConnectRsp(257, 0x20)", "conn_open(7, 0, 42)", "idle(7, 0)"}));
    ASSERT_EQ(events(), (Log{"evt 1 {42}"}));
  }
  static void put(const Bytes &headers, bool final) {
    obx(OBX_PUT_REQ_EVT, ob::pkt(final ? 0x82 : 0x02, headers), final ? 1 : 0);
    run_posted();
  }
  // A message of `event` without data, as the module raises its own.
  static void post(uint16_t event) {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(tBTA_OPS_DATA)));
    memset(p, 0, sizeof(tBTA_OPS_DATA));
    p->event = event;
    bta_sys_sendmsg(p);
    run_posted();
  }
  static void run(BT_HDR *p) {
    if (dispatch(p)) GKI_freebuf(p);
    run_posted();
  }
  static void access(uint8_t oper, uint8_t acc, const std::string &path) {
    BTA_OpsAccessRsp(oper, acc, path.c_str());
    run_posted();
  }
};

TEST_F(BtaOpsTest, EnableRegistersTheServerAndDisableTakesItAllBack) {
  BTA_OpsEnable(0x12, BTA_OP_ANY_MASK, "Object Push", ops_cback, false, 0);
  run_posted();
  // The two security records cover the two ways in: PSM 0x0003 is RFCOMM, here with channel 5, and
  // 0x1003 is the server's own L2CAP PSM. The same 5 and 0x1003 must then reach OBX_StartServer.
  EXPECT_EQ(take(), (Log{"BTM_SetSecurityLevel(0, \"\", 6, 0x12, 0x0003, 3, 5)",
                         "BTM_SetSecurityLevel(0, \"\", 6, 0x12, 0x1003, 0, 0)",
                         "OBX_StartServer(scn 5, psm 0x1003, mtu 8067)", "cod(0x1000, 2)", "add_uuid 1105"}));
  EXPECT_EQ(events(), (Log{"evt 0"}));
  EXPECT_NE(bta_ops_cb.sdp_handle, 0u);
  BTA_OpsDisable();
  run_posted();
  // Disable gives back what enable took, by the same numbers: server handle 1, UUID 1105, channel
  // 5 and security service 6.
  EXPECT_EQ(take(), (Log{"OBX_StopServer(1)", "remove_uuid 1105", "BTM_FreeSCN(5)", "BTM_SecClrService(6)"}));
  EXPECT_EQ(bta_ops_cb.state, BTA_OPS_IDLE_ST);
  EXPECT_EQ(bta_ops_cb.sdp_handle, 0u);
}

// A known extension gives its own number in either case of letters, even with a mask of 0. Another
// extension depends on bit 0x40: photo.jpg gives 0xFF with it and 0, meaning refused, without. The
// extension is compared whole, so "a.vcfx" is not a vCard, and "vcf" without a dot has no
// extension.
TEST_F(BtaOpsTest, FormatTable) {
  const struct {
    const char *name;
    uint8_t mask;
    uint8_t fmt;
  } cases[] = {{"photo.jpg", 0x40, 0xFF}, {"photo.jpg", 0x01, 0}, {"card.VCF", 0x01, 1}, {"note.vnt", 0x01, 5},
               {"a.vcd", 0x00, 2},        {"a.VCS", 0x00, 3},     {"a.ics", 0x00, 4},    {"a.vmg", 0x00, 6},
               {"vcf", 0x00, 0},          {"a.vcfx", 0x40, 0xFF}, {"a.", 0x00, 0}};
  // The mask is converted to int for the message because a uint8_t would be streamed as a
  // character.
  for (const auto &c : cases) EXPECT_EQ(bta_ops_fmt_supported(c.name, c.mask), c.fmt) << c.name << " " << int(c.mask);
}

// Through the machine: a refused format is answered 0x4F with nobody asked.
TEST_F(BtaOpsTest, UnsupportedFormatRefusedBeforeAccess) {
  connected(BTA_OP_VCARD21_MASK);
  put(ob::cat({ob::name_hdr("photo.jpg"), ob::body_hdr(text("jpeg"))}), false);
  EXPECT_EQ(take(), (Log{"OBX_PutRsp(257, 0x4f)"}));
  EXPECT_EQ(events(), Log{});
  // Sent in the same session, so it also shows that the refusal ended the first push and a new one
  // can start. There is no Length header, hence the -1 in the event.
  put(ob::cat({ob::name_hdr("note.vnt"), type_hdr("text/x-vnote")}), false);
  EXPECT_EQ(events(), (Log{"evt 5 {note.vnt, text/x-vnote, -1, Phone, 42, oper 1, fmt 5}"}));
}

// A name that is missing or could leave any folder it is put in is answered
// 0x40, nobody is asked and nothing is written.
TEST_F(BtaOpsTest, UnsafeOrMissingNamesRefusedWith0x40) {
  Bytes nul_name;
  // OBEX names are big-endian UTF-16, so each ASCII character is preceded by a zero byte.
  for (char ch : std::string("a.vcf")) nul_name.insert(nul_name.end(), {0x00, static_cast<uint8_t>(ch)});
  // The units are 'x', NUL, "a.vcf" and the terminator. Code that stopped at the first NUL would
  // see just "x", while the header goes on with another name.
  nul_name = ob::cat({{0x00, 'x', 0x00, 0x00}, nul_name, {0x00, 0x00}});
  // 94 units, but 274 bytes in UTF-8: cut short it would lose its extension.
  Bytes wide_name;
  // U+4E00 takes three bytes in UTF-8, so 90 of them make 270 and ".vcf" brings the total to 274,
  // from 90 + 4 = 94 units.
  for (int i = 0; i < 90; ++i) wide_name.insert(wide_name.end(), {0x4E, 0x00});
  for (char ch : std::string(".vcf")) wide_name.insert(wide_name.end(), {0x00, static_cast<uint8_t>(ch)});
  wide_name.insert(wide_name.end(), {0x00, 0x00});
  const struct {
    const char *what;
    Bytes name;
  } cases[] = {{"climbing", ob::name_hdr("../../x.vcf")},
               {"in a folder", ob::name_hdr("a/b.vcf")},
               {"dot-dot", ob::name_hdr("..")},
               {"with a NUL", ob::hdr(ob::kName, nul_name)},
               {"empty", ob::name_hdr("")},
               {"backslash", ob::name_hdr("a\\b.vcf")},
               {"too long in UTF-8", ob::hdr(ob::kName, wide_name)},
               {"none", {}}};
  // One session serves all the cases, so a refusal that left an operation half open would spoil
  // the next case.
  connected();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The object is complete in one final packet with a matching Length, which leaves the name as
    // the one thing to refuse. In the last case the empty bytes add nothing and the request has no
    // Name header at all.
    put(ob::cat({c.name, length_hdr(4), ob::body_hdr(text("data"), true)}), true);
    EXPECT_EQ(take(), (Log{"OBX_PutRsp(257, 0x40)"}));
    EXPECT_EQ(events(), Log{});
    EXPECT_EQ(bta_ops_cb.p_path, nullptr);
  }
}

TEST_F(BtaOpsTest, MultiPacketPushAnsweredContinueUntilTheFinalOne) {
  connected();
  const std::string dest = dir_.file("in/card.vcf");
  mkdir(dir_.file("in").c_str(), 0700);
  put(ob::cat({ob::name_hdr("card.vcf"), length_hdr(12), type_hdr("text/x-vcard"), ob::body_hdr(text("BEGIN"))}),
      false);
  EXPECT_EQ(events(), (Log{"evt 5 {card.vcf, text/x-vcard, 12, Phone, 42, oper 1, fmt 1}"}));
  EXPECT_EQ(take(), (Log{"busy(7, 0)"})) << "nothing answered before the user";
  access(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest);
  EXPECT_EQ(take(), (Log{"OBX_PutRsp(257, 0x10)"}));
  put(ob::body_hdr(text(":VC")), false);
  EXPECT_EQ(take(), (Log{"OBX_PutRsp(257, 0x10)"}));
  g_calls_at_object = SIZE_MAX;
  put(ob::body_hdr(text("ARD\r"), true), true);
  EXPECT_EQ(g_calls_at_object, 0u) << "the object is reported before the final answer";
  EXPECT_EQ(take(), (Log{"OBX_PutRsp(257, 0x20)", "idle(7, 0)"}));
  EXPECT_EQ(events(), (Log{"evt 2 {12, 5, 1}", "evt 2 {12, 3, 1}", "evt 2 {12, 4, 1}",
                           fmt("evt 3 {%s, 1}", dest.c_str())}));
  EXPECT_EQ(read_file(dest), "BEGIN:VCARD\r");
}

// A first PUT with headers only (as this stack's own client sends it) goes
// on with Continue once its file is open.
TEST_F(BtaOpsTest, HeadersOnlyFirstPutGoesOn) {
  connected();
  const std::string dest = dir_.file("obj.bin");
  put(ob::cat({ob::name_hdr("obj.bin"), length_hdr(3)}), false);
  access(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest);
  // only() narrows the log to the named calls, so the busy and idle reports play no part in this
  // comparison.
  EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{"OBX_PutRsp(257, 0x10)"}));
  put(ob::body_hdr(text("abc"), true), true);
  EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{"OBX_PutRsp(257, 0x20)"}));
  EXPECT_EQ(read_file(dest), "abc");
}

TEST_F(BtaOpsTest, RefusalsLeaveNoFile) {
  const struct {
    uint8_t access;
    const char *rsp;
  } cases[] = {{BTA_OP_ACCESS_FORBID, "OBX_PutRsp(257, 0x41)"}, {BTA_OP_ACCESS_NONSUP, "OBX_PutRsp(257, 0x4f)"}};
  connected();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.access);
    const std::string dest = dir_.file("refused.vcf");
    put(ob::cat({ob::name_hdr("refused.vcf"), ob::body_hdr(text("x"), true)}), true);
    // Discards the access request, so the check after the answer sees just what the refusal itself
    // produced.
    events();
    access(BTA_OP_OPER_PUSH, c.access, dest);
    EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{c.rsp}));
    // The refusing answer carries a path too, and it must not lead to a file being created.
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(events(), Log{});
  }
}

// The ABORT that comes while a write is outstanding is answered when the
// write has finished, and the partial file goes.
TEST_F(BtaOpsTest, AbortDuringAWriteIsAnsweredWhenTheWriteEnds) {
  connected();
  const std::string dest = dir_.file("big.bin");
  put(ob::cat({ob::name_hdr("big.bin"), ob::body_hdr(text("part one"))}), false);
  // access() would run the queue to its end and finish the write, so the answer is posted alone
  // and the messages are then dispatched one at a time.
  BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest.c_str());
  // The answer, then the file's open: its write is now outstanding.
  for (int i = 0; i < 2; ++i) {
    BT_HDR *p = take_posted();
    ASSERT_NE(p, nullptr);
    // dispatch() returning true leaves the message with the caller, who must free it; otherwise
    // the handler has kept it.
    if (dispatch(p)) GKI_freebuf(p);
  }
  ASSERT_TRUE(bta_ops_cb.cout_active);
  // The write's completion is taken off the queue and held. To the server the write stays
  // outstanding until this message is dispatched further down, however often the queue is run in
  // between.
  BT_HDR *p_write = take_posted();
  ASSERT_NE(p_write, nullptr);
  ASSERT_EQ(p_write->event, BTA_OPS_CI_WRITE_EVT);
  obx(OBX_ABORT_REQ_EVT, ob::pkt(0xFF, {}));
  run_posted();
  EXPECT_EQ(only(take(), "OBX_AbortRsp"), Log{}) << "not before the write ends";
  EXPECT_TRUE(exists(dest));
  if (dispatch(p_write)) GKI_freebuf(p_write);
  run_posted();
  // The filter takes in all OBX_ calls, so this also shows that the finished write gets no PUT
  // response of its own besides the answer to the ABORT.
  EXPECT_EQ(only(take(), "OBX_"), (Log{"OBX_AbortRsp(257, 0x20)"}));
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(bta_ops_cb.obx_oper, BTA_OP_OPER_NONE);
}

// Without a Length there is no free-space check; a file system that fills
// up ends the push with 0x60 and the partial file goes.
TEST_F(BtaOpsTest, FullFileSystemEndsThePushWith0x60) {
  connected();
  const std::string dest = dir_.file("huge.bin");
  put(ob::name_hdr("huge.bin"), false);
  access(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest);
  EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{"OBX_PutRsp(257, 0x10)"}));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Just the soft limit is lowered, because an unprivileged process can raise that again up to the
  // hard limit. With 16 bytes allowed, the 64-byte body cannot be written whole.
  small.rlim_cur = 16;
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // write() fail with EFBIG, the error the server has to handle.
  void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  put(ob::body_hdr(Bytes(64, 'z')), false);
  // The limit applies to the whole process, so it is restored before the checks, which may
  // themselves write output.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{"OBX_PutRsp(257, 0x60)"}));
  EXPECT_FALSE(exists(dest));
}

TEST_F(BtaOpsTest, CardPullServedWhenAllowed) {
  connected();
  const std::string card = "BEGIN:VCARD\r\nFN:Car\r\nEND:VCARD\r\n";
  const std::string mine = dir_.write("my.vcf", card);
  // 0x83 is GET (0x03) with the final bit. The upper-case type shows that it is matched without
  // regard to case.
  obx(OBX_GET_REQ_EVT, ob::pkt(0x83, type_hdr("TEXT/X-VCARD")));
  run_posted();
  EXPECT_EQ(events(), (Log{"evt 5 {, -, -1, Phone, 42, oper 2, fmt 1}"}));
  g_sent_pkts.clear();
  access(BTA_OP_OPER_PULL, BTA_OP_ACCESS_ALLOW, mine);
  EXPECT_EQ(only(take(), "OBX_GetRsp"), (Log{"OBX_GetRsp(257, 0x10, pkt)"}));
  ASSERT_EQ(g_sent_pkts.size(), 1u);
  // The first response carries Name and Length but no body. The name is the last part of the path
  // the application gave, without its folder.
  EXPECT_EQ(g_sent_pkts[0], ob::cat({ob::name_hdr("my.vcf"), length_hdr(static_cast<uint32_t>(card.size()))}));
  // A GET without headers asks for the next part of the running pull. The 32-byte card fits one
  // packet, so it comes as the closing body with 0x20, and progress reads {32, 32, 2}.
  obx(OBX_GET_REQ_EVT, ob::pkt(0x83, {}));
  run_posted();
  EXPECT_EQ(only(take(), "OBX_GetRsp"), (Log{"OBX_GetRsp(257, 0x20, pkt)"}));
  EXPECT_EQ(g_sent_pkts.back(), ob::body_hdr(text(card), true));
  EXPECT_EQ(events(), (Log{fmt("evt 2 {%d, %d, 2}", static_cast<int>(card.size()), static_cast<int>(card.size()))}));
}

TEST_F(BtaOpsTest, PullAnswers) {
  const std::string missing = dir_.file("none.vcf");
  const std::string locked = dir_.write("locked.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  chmod(locked.c_str(), 0);
  // Root opens any file: the file system's refusal is scripted then.
  if (geteuid() == 0) g_open_refused = locked;
  const struct {
    const char *what;
    Bytes headers;
    bool ask;
    uint8_t access;
    std::string path;
    const char *rsp;
  } cases[] = {
      {"names an object", ob::cat({type_hdr("text/x-vcard"), ob::name_hdr("me.vcf")}), false, 0, "",
       "OBX_GetRsp(257, 0x43)"},
      {"other type", type_hdr("text/x-vcalendar"), false, 0, "", "OBX_GetRsp(257, 0x43)"},
      {"refused", type_hdr("text/x-vcard"), true, BTA_OP_ACCESS_FORBID, "", "OBX_GetRsp(257, 0x41)"},
      {"file missing", type_hdr("text/x-vcard"), true, BTA_OP_ACCESS_ALLOW, missing, "OBX_GetRsp(257, 0x44)"},
      {"file not readable", type_hdr("text/x-vcard"), true, BTA_OP_ACCESS_ALLOW, locked, "OBX_GetRsp(257, 0x41)"},
  };
  connected();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    obx(OBX_GET_REQ_EVT, ob::pkt(0x83, c.headers));
    run_posted();
    if (c.ask) {
      EXPECT_EQ(events().size(), 1u);
      access(BTA_OP_OPER_PULL, c.access, c.path);
    }
    EXPECT_EQ(only(take(), "OBX_GetRsp"), (Log{c.rsp}));
    EXPECT_EQ(events(), Log{});
    EXPECT_EQ(bta_ops_cb.obx_oper, BTA_OP_OPER_NONE);
  }
}

TEST_F(BtaOpsTest, DisconnectAndActionAnswers) {
  connected();
  obx(OBX_ACTION_REQ_EVT, ob::pkt(0x86, {}));
  run_posted();
  // An ACTION is refused and the session is ended with it. The server then waits in the closing
  // state until the close indication takes it back to listening.
  EXPECT_EQ(only(take(), "OBX_"), (Log{"OBX_ActionRsp(257, 0x40)", "OBX_DisconnectRsp(257, 0x40)"}));
  EXPECT_EQ(bta_ops_cb.state, BTA_OPS_CLOSING_ST);
  obx(OBX_CLOSE_IND_EVT, {});
  run_posted();
  EXPECT_EQ(bta_ops_cb.state, BTA_OPS_LISTEN_ST);
  EXPECT_EQ(events(), (Log{"evt 4 {42}"}));
  take();
  // connected() would enable the server a second time, so the new session is opened by hand on the
  // server that is still listening.
  obx(OBX_CONNECT_REQ_EVT, ob::connect_req(8067, {}));
  run_posted();
  take();
  events();
  obx(OBX_DISCONNECT_REQ_EVT, ob::pkt(0x81, {}));
  run_posted();
  EXPECT_EQ(only(take(), "OBX_"), (Log{"OBX_DisconnectRsp(257, 0x20)"}));
}

// A PUT in the middle of a pull, or a GET in the middle of a push, is
// refused and the running operation goes on with what it holds.
TEST_F(BtaOpsTest, RequestOfAnotherOperationMidTransferIsRefused) {
  connected();
  const std::string mine = dir_.write("my.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  obx(OBX_GET_REQ_EVT, ob::pkt(0x83, type_hdr("text/x-vcard")));
  run_posted();
  EXPECT_EQ(events().size(), 1u);
  // The pull is still waiting for the user at this point, so the PUT meets an operation that has
  // started but has no file yet.
  put(ob::cat({ob::name_hdr("x.vcf"), ob::body_hdr(text("x"), true)}), true);
  EXPECT_EQ(only(take(), "OBX_"), (Log{"OBX_PutRsp(257, 0x40)"}));
  EXPECT_EQ(events(), Log{}) << "nobody asked about the PUT";
  access(BTA_OP_OPER_PULL, BTA_OP_ACCESS_ALLOW, mine);
  EXPECT_EQ(only(take(), "OBX_GetRsp"), (Log{"OBX_GetRsp(257, 0x10, pkt)"}));
  obx(OBX_GET_REQ_EVT, ob::pkt(0x83, {}));
  run_posted();
  EXPECT_EQ(only(take(), "OBX_GetRsp"), (Log{"OBX_GetRsp(257, 0x20, pkt)"}));

  const std::string dest = dir_.file("in.vcf");
  put(ob::cat({ob::name_hdr("in.vcf"), ob::body_hdr(text("abc"), true)}), true);
  // Two events: the progress of the pull that has just finished, and the access request for this
  // push.
  EXPECT_EQ(events().size(), 2u) << "the access request";
  obx(OBX_GET_REQ_EVT, ob::pkt(0x83, type_hdr("text/x-vcard")));
  run_posted();
  EXPECT_EQ(only(take(), "OBX_"), (Log{"OBX_GetRsp(257, 0x40)"}));
  access(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest);
  EXPECT_EQ(only(take(), "OBX_PutRsp"), (Log{"OBX_PutRsp(257, 0x20)"}));
  // The body came with the first PUT, before the refused GET, so it must have been kept through
  // that refusal to reach the file.
  EXPECT_EQ(read_file(dest), "abc");
}

// A session that goes while a push is being written leaves no file.
TEST_F(BtaOpsTest, CloseDuringAPushRemovesThePartialFile) {
  connected();
  const std::string dest = dir_.file("gone.bin");
  put(ob::cat({ob::name_hdr("gone.bin"), ob::body_hdr(text("half"))}), false);
  access(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest);
  // The push is not final, so the file is open and holds "half" when the session closes.
  EXPECT_TRUE(exists(dest));
  obx(OBX_CLOSE_IND_EVT, {});
  run_posted();
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(bta_ops_cb.state, BTA_OPS_LISTEN_ST);
  EXPECT_EQ(bta_ops_cb.fd, -1);
}

// A disable in the middle of a session reports it closed and ends the
// link's use; a push whose file open is still on its way when the server
// goes leaves no descriptor and no file behind.
TEST_F(BtaOpsTest, DisableDuringASessionClosesItAndLeavesNoFile) {
  for (const bool open_in_flight : {false, true}) {
    SCOPED_TRACE(open_in_flight ? "file open in flight" : "no operation");
    const int fds = open_fds();
    connected();
    const std::string dest = dir_.file("late.vcf");
    if (open_in_flight) {
      put(ob::cat({ob::name_hdr("late.vcf"), ob::body_hdr(text("BEGIN"))}), false);
      events();
      // The answer's open and the disable are both queued before either runs.
      BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest.c_str());
    }
    BTA_OpsDisable();
    run_posted();
    EXPECT_EQ(only(take(), "conn_close"), (Log{"conn_close(7, 0, 42)"}));
    EXPECT_EQ(events(), (Log{"evt 4 {42}"}));
    EXPECT_EQ(bta_ops_cb.state, BTA_OPS_IDLE_ST);
    EXPECT_LT(bta_ops_cb.fd, 0);
    EXPECT_EQ(bta_ops_cb.p_path, nullptr);
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(open_fds(), fds) << "no descriptor left open";
  }
}

// The cells reached by no flow above. Each case brings the server to its
// state as a session does, fires the event and checks what was answered,
// what was reported and where the state went; then the session ends, and
// no file, descriptor or buffer may be left.
TEST_F(BtaOpsTest, CellsOfEveryState) {
  const std::string dest = dir_.file("in.vcf");
  const std::string mine = dir_.write("my.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  BT_HDR *p_held = nullptr;  // a file call-in held back while the session closes
  const auto idle = [&] {
    enable();
    BTA_OpsDisable();
    run_posted();
  };
  const auto listening = [&] { enable(); };
  const auto in_session = [&] { connected(); };
  const auto closing = [&] {
    connected();
    BTA_OpsClose();
    run_posted();
    ASSERT_EQ(take(), (Log{"OBX_DisconnectRsp(257, 0x53)"}));
  };
  // Closing with a file operation out: the session goes (the server's
  // close, then the link's) before the call-in comes back.
  const auto closing_with = [&](std::function<void()> start, uint16_t call_in) {
    return [&, start, call_in] {
      connected();
      start();
      p_held = run_until(call_in);
      ASSERT_NE(p_held, nullptr);
      BTA_OpsClose();
      run_posted();
      obx(OBX_CLOSE_IND_EVT, {});
      run_posted();
      ASSERT_EQ(bta_ops_cb.state, BTA_OPS_CLOSING_ST);
      take();
      events();
    };
  };
  const auto push_allowed = [&] {
    put(ob::cat({ob::name_hdr("in.vcf"), ob::body_hdr(text("BEGIN"))}), false);
    events();
    BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, dest.c_str());
  };
  const auto pull_allowed = [&] {
    obx(OBX_GET_REQ_EVT, ob::pkt(0x83, type_hdr("text/x-vcard")));
    run_posted();
    events();
    BTA_OpsAccessRsp(BTA_OP_OPER_PULL, BTA_OP_ACCESS_ALLOW, mine.c_str());
    run_posted();
    // The phone asks for the body.
    obx(OBX_GET_REQ_EVT, ob::pkt(0x83, {}));
  };
  const auto held = [&] {
    if (p_held != nullptr) run(p_held);
    p_held = nullptr;
  };
  const auto msg = [](uint16_t event) { return [event] { post(event); }; };
  const auto obex = [](uint8_t event, const Bytes &pkt) {
    return [event, pkt] {
      obx(event, pkt);
      run_posted();
    };
  };
  const Log closed = {"conn_close(7, 0, 42)"};
  const Log disabled = {"conn_close(7, 0, 42)", "OBX_StopServer(257)", "remove_uuid 1105",
                        "BTM_FreeSCN(5)", "BTM_SecClrService(6)"};
  const uint8_t LIS = BTA_OPS_LISTEN_ST, CON = BTA_OPS_CONN_ST, CLS = BTA_OPS_CLOSING_ST, IDL = BTA_OPS_IDLE_ST;
  const StateCell cells[] = {
      // Idle (enabled once, then disabled): the requests are dropped.
      {"idle: disable", idle, [] { BTA_OpsDisable(); run_posted(); }, {}, {}, IDL},
      {"idle: access response", idle, [] { BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, "/x"); run_posted(); },
       {}, {}, IDL},
      {"idle: close", idle, [] { BTA_OpsClose(); run_posted(); }, {}, {}, IDL},
      // Listening: what only a session asks for is dropped.
      {"listen: access response", listening, [] { BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, 0, "/x"); run_posted(); }, {},
       {}, LIS},
      {"listen: close", listening, [] { BTA_OpsClose(); run_posted(); }, {}, {}, LIS},
      {"listen: open done", listening, msg(BTA_OPS_CI_OPEN_EVT), {}, {}, LIS},
      {"listen: write done", listening, msg(BTA_OPS_CI_WRITE_EVT), {}, {}, LIS},
      {"listen: read done", listening, msg(BTA_OPS_CI_READ_EVT), {}, {}, LIS},
      {"listen: OBEX close", listening, obex(OBX_CLOSE_IND_EVT, ob::pkt(0xA0, {})), {}, {}, LIS},
      {"listen: close complete", listening, msg(BTA_OPS_CLOSE_CMPL_EVT), {}, {}, LIS},
      // Connected.
      {"connected: close", in_session, [] { BTA_OpsClose(); run_posted(); }, {"OBX_DisconnectRsp(257, 0x53)"}, {},
       CLS},
      {"connected: a second OBEX connect", in_session, obex(OBX_CONNECT_REQ_EVT, ob::connect_req(8067, {})), {}, {},
       CON},
      {"connected: close complete", in_session, msg(BTA_OPS_CLOSE_CMPL_EVT), {}, {}, CON},
      // Closing.
      {"closing: disable", closing, [] { BTA_OpsDisable(); run_posted(); }, disabled, {"evt 4 {42}"}, IDL},
      {"closing: access response", closing, [] { BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, 0, "/x"); run_posted(); }, {},
       {}, CLS},
      {"closing: close", closing, [] { BTA_OpsClose(); run_posted(); }, {}, {}, CLS},
      {"closing: OBEX disconnect", closing, obex(OBX_DISCONNECT_REQ_EVT, ob::pkt(0x81, {})), {}, {}, CLS},
      {"closing: abort", closing, obex(OBX_ABORT_REQ_EVT, ob::pkt(0xFF, {})), {"OBX_AbortRsp(257, 0x20)"}, {}, CLS},
      {"closing: close complete", closing, msg(BTA_OPS_CLOSE_CMPL_EVT), closed, {"evt 4 {42}"}, LIS},
      {"closing: push file opened", closing_with(push_allowed, BTA_OPS_CI_OPEN_EVT), held, closed, {"evt 4 {42}"},
       LIS},
      {"closing: push body written", closing_with(push_allowed, BTA_OPS_CI_WRITE_EVT), held, closed,
       {"evt 4 {42}"}, LIS},
      {"closing: pull body read", closing_with(pull_allowed, BTA_OPS_CI_READ_EVT), held, closed, {"evt 4 {42}"},
       LIS},
  };
  for (const auto &c : cells) {
    SCOPED_TRACE(c.what);
    const int fds = open_fds();
    play(c, events, bta_ops_cb.state);
    // The session ends with the link's close.
    if (bta_ops_cb.state == CON || bta_ops_cb.state == CLS) {
      obx(OBX_CLOSE_IND_EVT, {});
      run_posted();
      EXPECT_EQ(bta_ops_cb.state, LIS);
      EXPECT_EQ(events(), (Log{"evt 4 {42}"}));
    }
    EXPECT_EQ(bta_ops_cb.p_pkt, nullptr);
    EXPECT_EQ(bta_ops_cb.p_path, nullptr);
    EXPECT_LT(bta_ops_cb.fd, 0);
    EXPECT_FALSE(exists(dest)) << "no partial push";
    EXPECT_EQ(open_fds(), fds) << "no descriptor left open";
    if (bta_ops_cb.state != IDL) {
      BTA_OpsDisable();
      run_posted();
    }
    take();
    events();
  }
}

// Idle, listen and closing drop what they do not handle, with its packet.
TEST_F(BtaOpsTest, DiscardCellsFreeTheirPackets) {
  const struct {
    uint8_t state;
    uint8_t obx_event;
    uint8_t next;
  } cells[] = {{BTA_OPS_IDLE_ST, OBX_PUT_REQ_EVT, BTA_OPS_IDLE_ST},
               {BTA_OPS_IDLE_ST, OBX_CONNECT_REQ_EVT, BTA_OPS_IDLE_ST},
               {BTA_OPS_LISTEN_ST, OBX_PUT_REQ_EVT, BTA_OPS_LISTEN_ST},
               {BTA_OPS_LISTEN_ST, OBX_GET_REQ_EVT, BTA_OPS_LISTEN_ST},
               {BTA_OPS_LISTEN_ST, OBX_DISCONNECT_REQ_EVT, BTA_OPS_LISTEN_ST},
               {BTA_OPS_LISTEN_ST, OBX_ABORT_REQ_EVT, BTA_OPS_LISTEN_ST},
               {BTA_OPS_CLOSING_ST, OBX_PUT_REQ_EVT, BTA_OPS_CLOSING_ST},
               {BTA_OPS_CLOSING_ST, OBX_GET_REQ_EVT, BTA_OPS_CLOSING_ST},
               {BTA_OPS_CLOSING_ST, OBX_CONNECT_REQ_EVT, BTA_OPS_CLOSING_ST}};
  bta_ops_cb.p_cback = ops_cback;
  // Zero is a valid descriptor, so "no file" has to be set as -1 by hand.
  bta_ops_cb.fd = -1;
  for (const auto &c : cells) {
    SCOPED_TRACE(fmt("state %d obex %d", c.state, c.obx_event));
    bta_ops_cb.state = c.state;
    obx(c.obx_event, ob::pkt(0x82, ob::name_hdr("x.vcf")));
    run_posted();
    EXPECT_EQ(bta_ops_cb.state, c.next);
    EXPECT_EQ(take(), Log{});
    EXPECT_EQ(events(), Log{});
  }
  // Back to idle, or TearDown() would disable a server that was never enabled.
  bta_ops_cb.state = BTA_OPS_IDLE_ST;
}

}  // namespace
}  // namespace opptest
