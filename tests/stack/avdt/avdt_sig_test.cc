// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService
// AVDTP signalling against a peer played by the test through the L2CAP
// callbacks: the builders and parsers of every signal against literal
// bytes, fragmentation and reassembly, the adaptation layer's channel
// set-up, and the signalling channel's queue, timers and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "avdt_lower_fake.h"
#include "avdt_sig_kit.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace avdttest {
namespace {

using namespace qxtest::avdt;
using mcatest::make_sdu;
using qxtest::Bytes;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr BD_ADDR kThird = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};

struct Seen {
  uint8_t handle;
  uint8_t event;
  tAVDT_EVT_HDR hdr;
  uint8_t num_seps;
  BD_ADDR addr;
};
std::vector<Seen> g_seen;

void record(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  Seen s{handle, event, p_data != nullptr ? p_data->hdr : tAVDT_EVT_HDR{}, 0, {}};
  if (event == AVDT_DISCOVER_CFM_EVT && p_data != nullptr) s.num_seps = p_data->discover_cfm.num_seps;
  if (bd_addr != nullptr) memcpy(s.addr, bd_addr, BD_ADDR_LEN);
  g_seen.push_back(s);
}
void reg_cb(uint8_t h, const uint8_t *a, uint8_t e, tAVDT_CTRL *d) { record(h, a, e, d); }
void user_cb(uint8_t h, const uint8_t *a, uint8_t e, tAVDT_CTRL *d) { record(h, a, e, d); }
void stream_cb(uint8_t, const uint8_t *, uint8_t, tAVDT_CTRL *) {}

tAVDT_CS stream(const uint8_t *codec, size_t n, uint8_t tsep, uint16_t psc = AVDT_PSC_TRANS) {
  return sep_params(codec, n, tsep, psc, stream_cb);
}

std::vector<uint8_t> events_of(const std::vector<Seen> &seen) {
  std::vector<uint8_t> out;
  for (const Seen &s : seen) out.push_back(s.event);
  return out;
}

class AvdtSig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    g_lower = mcatest::Lower{};
    g_seen.clear();
    const tAVDT_REG reg{672, 15, 4, 10, 0x12};
    AVDT_Register(&reg, reg_cb);
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // Every channel still up goes as the peer ends it.
    for (const tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl)
      if (tbl.state != AVDT_AD_ST_UNUSED && tbl.lcid != 0) avdt_l2c_appl.disconnect_ind(tbl.lcid, true);
    for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated) << "a signalling block is left";
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    AVDT_Deregister();
    GKI_shutdown();
  }

  uint8_t create(const tAVDT_CS &cs) {
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    return h;
  }
  // The two sinks of a head unit: SBC on handle 1, AAC with delay
  // reporting on handle 2.
  void create_sinks() {
    create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
    create(stream(kAacSink, sizeof(kAacSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT));
  }

  static void configure(uint16_t cid, std::optional<uint16_t> mtu = 672) { configure_channel(cid, mtu); }
  // The peer opens the signalling channel; its CID.
  static uint16_t open_incoming(const BD_ADDR peer = kPeer, std::optional<uint16_t> mtu = 672) {
    const uint16_t cid = g_lower.next_cid++;
    avdt_l2c_appl.connect_ind(peer, cid, AVDT_PSM, 7);
    configure(cid, mtu);
    return cid;
  }
  // We open the signalling channel; its CID.
  static uint16_t open_outgoing(const BD_ADDR peer = kPeer, std::optional<uint16_t> mtu = 672) {
    EXPECT_EQ(AVDT_ConnectReq(peer, 0x12, user_cb), AVDT_SUCCESS);
    const uint16_t cid = g_lower.connect_reqs.back().cid;
    avdt_l2c_appl.connect_cfm(cid, L2CAP_CONN_OK);
    configure(cid, mtu);
    return cid;
  }
  static void rx(uint16_t cid, const Bytes &pkt) { avdt_l2c_appl.data_ind(cid, make_sdu(pkt)); }
  static std::vector<Bytes> take_writes(uint16_t cid) { return avdttest::take_writes(cid); }

  static std::vector<Seen> take_seen() {
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
  }
  // The timer of ccb `idx` runs with `type`; its duration in seconds.
  static bool timer_runs(uint8_t idx, uint16_t type, uint32_t *p_secs = nullptr) {
    GKI_TIMER_ENTRY *e = &avdt_cb.ccb[idx].timer_entry;
    if (!avdt_cb.ccb[idx].allocated || !e->in_use || e->event != type) return false;
    if (p_secs != nullptr)
      for (const auto &[entry, secs] : g_lower.timers_started)
        if (entry == e) *p_secs = secs;
    return true;
  }
  // The running timer of ccb `idx` expires.
  static void expire(uint8_t idx) {
    GKI_TIMER_ENTRY *e = &avdt_cb.ccb[idx].timer_entry;
    ASSERT_TRUE(e->in_use) << "no timer runs";
    e->in_use = 0;
    avdt_process_timeout(e);
  }

  qxtest::PoolUse baseline_{};
};

// ---- Builders ----

TEST_F(AvdtSig, EveryCommandIsBuiltAsItsLiteralBytes) {
  create_sinks();
  const uint16_t cid = open_incoming();
  take_seen();
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(kPeer);
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(1);
  tAVDT_CFG cfg{};
  memcpy(cfg.codec_info, kSbcSink, sizeof(kSbcSink));
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT;
  uint8_t sec_data[] = {0xDE, 0xAD};
  uint8_t handles[] = {1, 2};
  struct Case {
    uint8_t sig;
    tAVDT_MSG msg;
    Bytes wire;  // after the header byte
  };
  std::vector<Case> cases;
  auto add = [&](uint8_t sig, auto fill, Bytes wire) {
    tAVDT_MSG m{};
    fill(m);
    cases.push_back({sig, m, wire});
  };
  add(AVDT_SIG_GETCONFIG, [](tAVDT_MSG &m) { m.single.seid = 5; }, {0x04, 0x14});
  add(AVDT_SIG_SETCONFIG, [&](tAVDT_MSG &m) { m.config_cmd.hdr.seid = 3; m.config_cmd.int_seid = 1; m.config_cmd.p_cfg = &cfg; },
      {0x03, 0x0C, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x08, 0x00});
  add(AVDT_SIG_RECONFIG, [&](tAVDT_MSG &m) { m.reconfig_cmd.hdr.seid = 3; m.reconfig_cmd.p_cfg = &cfg; },
      {0x05, 0x0C, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35});
  add(AVDT_SIG_OPEN, [](tAVDT_MSG &m) { m.single.seid = 62; }, {0x06, 0xF8});
  add(AVDT_SIG_CLOSE, [](tAVDT_MSG &m) { m.single.seid = 1; }, {0x08, 0x04});
  add(AVDT_SIG_ABORT, [](tAVDT_MSG &m) { m.single.seid = 2; }, {0x0A, 0x08});
  add(AVDT_SIG_SECURITY, [&](tAVDT_MSG &m) { m.security_cmd.hdr.seid = 2; m.security_cmd.p_data = sec_data; m.security_cmd.len = 2; },
      {0x0B, 0x08, 0xDE, 0xAD});
  add(AVDT_SIG_DELAY_RPT, [](tAVDT_MSG &m) { m.delay_rpt_cmd.hdr.seid = 4; m.delay_rpt_cmd.delay = 0x1234; },
      {0x0D, 0x10, 0x12, 0x34});
  add(AVDT_SIG_START, [](tAVDT_MSG &m) { m.multi.seid_list[0] = 7; m.multi.seid_list[1] = 9; m.multi.num_seps = 2; },
      {0x07, 0x1C, 0x24});
  add(AVDT_SIG_SUSPEND, [](tAVDT_MSG &m) { m.multi.seid_list[0] = 7; m.multi.num_seps = 1; }, {0x09, 0x1C});
  uint8_t label = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(c.sig);
    const void *who = (c.sig == AVDT_SIG_START || c.sig == AVDT_SIG_SUSPEND) ? static_cast<const void *>(handles)
                                                                              : static_cast<const void *>(p_scb);
    avdt_msg_send_cmd(p_ccb, who, c.sig, &c.msg);
    Bytes want = {static_cast<uint8_t>(label << 4)};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(take_writes(cid), std::vector<Bytes>{want});
    // The peer accepts; the next command may go.
    rx(cid, single(label, kResponse, c.sig));
    label = (label + 1) % 16;
  }
  EXPECT_EQ(p_ccb->p_curr_cmd, nullptr) << "a response did not complete its command";
}

TEST_F(AvdtSig, EveryResponseAndRejectIsBuiltAsItsLiteralBytes) {
  create_sinks();
  const uint16_t cid = open_incoming();
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(kPeer);
  tAVDT_CFG cfg{};
  memcpy(cfg.codec_info, kSbcSink, sizeof(kSbcSink));
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  uint8_t sec_data[] = {0x01, 0x02, 0x03};
  tAVDT_SEP_INFO seps[2] = {{false, 1, 0, 1}, {true, 2, 1, 0}};
  for (uint8_t sig = AVDT_SIG_FIRST; sig <= AVDT_SIG_MAX; ++sig) {
    SCOPED_TRACE(sig);
    tAVDT_MSG m{};
    m.hdr.label = 9;
    Bytes params;
    if (sig == AVDT_SIG_DISCOVER) {
      m.discover_rsp.p_sep_info = seps;
      m.discover_rsp.num_seps = 2;
      params = {0x04, 0x08, 0x0A, 0x10};
    } else if (sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_GETCONFIG || sig == AVDT_SIG_GET_ALLCAP) {
      m.svccap.p_cfg = &cfg;
      params = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35};
    } else if (sig == AVDT_SIG_SECURITY) {
      m.security_rsp.p_data = sec_data;
      m.security_rsp.len = 3;
      params = {0x01, 0x02, 0x03};
    }
    avdt_msg_send_rsp(p_ccb, sig, &m);
    EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(9, kResponse, sig, params)});

    tAVDT_MSG rej{};
    rej.hdr.label = 4;
    rej.hdr.err_code = 0x29;
    rej.hdr.err_param = 3;
    avdt_msg_send_rej(p_ccb, sig, &rej);
    Bytes rej_params;
    if (sig == AVDT_SIG_SETCONFIG || sig == AVDT_SIG_RECONFIG) rej_params = {0x03, 0x29};
    else if (sig == AVDT_SIG_START || sig == AVDT_SIG_SUSPEND) rej_params = {0x0C, 0x29};
    else rej_params = {0x29};
    EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(4, kReject, sig, rej_params)});
  }
}

// Each category combination in the order the builder keeps.
TEST_F(AvdtSig, CapabilityElementsAreBuiltInOrderWithMultiplexingOf3Or5Or7) {
  struct Case {
    const char *name;
    uint16_t psc;
    uint8_t num_protect;
    Bytes want;
  };
  const Case cases[] = {
      {"codec only", 0, 0, {0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35}},
      {"transport, reporting, codec, protection, delay", AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_DELAY_RPT, 1,
       {0x01, 0x00, 0x02, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00, 0x08, 0x00}},
      {"multiplexing alone: 3", AVDT_PSC_MUX, 0,
       {0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x06, 0x03, 0x80, 0x08, 0x10}},
      {"multiplexing with reporting: 5", AVDT_PSC_MUX | AVDT_PSC_REPORT, 0,
       {0x02, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x06, 0x05, 0x80, 0x08, 0x10, 0x18, 0x20}},
      {"multiplexing with recovery: 7, recovery itself never built", AVDT_PSC_MUX | AVDT_PSC_RECOV | AVDT_PSC_HDRCMP, 0,
       {0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x06, 0x07, 0x80, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tAVDT_CFG cfg{};
    memcpy(cfg.codec_info, kSbcSink, sizeof(kSbcSink));
    cfg.num_codec = 1;
    cfg.protect_info[0] = 2;
    cfg.protect_info[1] = 0x02;
    cfg.num_protect = c.num_protect;
    cfg.psc_mask = c.psc;
    cfg.mux_mask = 0xFF;
    cfg.mux_tsid_media = 1;
    cfg.mux_tcid_media = 2;
    cfg.mux_tsid_report = 3;
    cfg.mux_tcid_report = 4;
    cfg.mux_tsid_recov = 5;
    cfg.mux_tcid_recov = 6;
    uint8_t out[AVDT_MSG_CFG_MAX + 8];
    memset(out, 0xEE, sizeof(out));
    uint8_t *p = out;
    avdt_msg_bld_cfg(&p, &cfg);
    EXPECT_EQ(Bytes(out, p), c.want);
    EXPECT_EQ(*p, 0xEE) << "written past the elements";
  }
}

// ---- Received commands ----

// Each command as literal bytes, answered exactly: the peer's SEIDs are
// the handles 1 (SBC sink) and 2 (AAC sink with delay reporting).
TEST_F(AvdtSig, ReceivedCommandsAreAnsweredExactly) {
  create_sinks();
  const uint16_t cid = open_incoming();
  for (const Exchange &c : received_commands()) {
    SCOPED_TRACE(c.name);
    for (const Bytes &pkt : c.in) rx(cid, pkt);
    EXPECT_EQ(take_writes(cid), c.out);
  }
}
// A message cut into start, continue and end by the peer is gathered and
// handled once; broken sequences are dropped.
TEST_F(AvdtSig, ReassemblyKeepsOnlyWholeMessages) {
  create_sinks();
  const uint16_t cid = open_incoming();
  std::vector<Exchange> cases = received_fragments();
  // More than the reassembly buffer's room: both the gathered message and
  // the fragment go, and what follows is a new message.
  const uint16_t room = static_cast<uint16_t>(GKI_get_pool_bufsize(AVDT_CMD_POOL_ID) - sizeof(BT_HDR));
  cases.push_back(overflowing_fragments(room, 672));
  cases.push_back(received_fragments()[0]);
  for (const Exchange &c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes &pkt : c.in) rx(cid, pkt);
    EXPECT_EQ(take_writes(cid), c.out);
  }
}

// With a peer MTU of 48, GET_ALL_CAPABILITIES answers of MTU - 2, MTU - 1,
// an exact multiple of MTU - 1 after the start, and more.
TEST_F(AvdtSig, AnswersAreFragmentedToThePeerMtuAndEachStartCountsItsPackets) {
  // transport(2) codec(8) protection(2 + n): 12 + n bytes.
  const struct {
    uint8_t cp_len;
    size_t packets;
  } cases[] = {{34, 1}, {35, 2}, {80, 2}, {89, 3}};
  for (const auto &c : cases) {
    tAVDT_CS cs = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
    cs.cfg.protect_info[0] = c.cp_len;
    for (uint8_t i = 1; i <= c.cp_len; ++i) cs.cfg.protect_info[i] = i;
    cs.cfg.num_protect = 1;
    create(cs);
  }
  const uint16_t cid = open_incoming(kPeer, 48);
  uint8_t label = 0;
  uint8_t hdl = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cp_len);
    rx(cid, single(label, kCommand, kGetAllCapabilities, {static_cast<uint8_t>(hdl << 2)}));
    const std::vector<Bytes> pkts = take_writes(cid);
    ASSERT_EQ(pkts.size(), c.packets);
    for (const Bytes &p : pkts) EXPECT_LE(p.size(), 48u);
    const auto m = reassemble(pkts);
    ASSERT_TRUE(m) << "not one message, or a start's count is wrong";
    EXPECT_EQ(m->label, label);
    EXPECT_EQ(m->type, kResponse);
    EXPECT_EQ(m->signal, kGetAllCapabilities);
    ASSERT_EQ(m->params.size(), 12u + c.cp_len);
    EXPECT_EQ(m->params[10], 0x04);
    EXPECT_EQ(m->params[11], c.cp_len);
    EXPECT_EQ(m->params.back(), c.cp_len);
    ++label;
    ++hdl;
  }
}

// ---- Answers to our commands ----

// Each case: our DISCOVER or GET_ALL_CAPABILITIES goes out on a fresh
// channel, the peer answers (the label of our command is 0), and the
// confirmation comes as the shared table's row says, or none at all before
// the command's timer, which then fails it with 0x08.
TEST_F(AvdtSig, AnswersToOurCommandsFillTheConfirmationOrAreDropped) {
  for (const Answer &c : answers_to_ours()) {
    SCOPED_TRACE(c.name);
    const uint8_t cfm = c.sig == kDiscover ? AVDT_DISCOVER_CFM_EVT : AVDT_GETCAP_CFM_EVT;
    const uint16_t cid = open_outgoing();
    take_seen();
    tAVDT_SEP_INFO seps[3] = {};
    tAVDT_CFG cfg{};
    if (c.sig == kDiscover) {
      ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 3, user_cb), AVDT_SUCCESS);
    } else {
      ASSERT_EQ(AVDT_GetAllCapReq(kPeer, 1, &cfg, user_cb), AVDT_SUCCESS);
    }
    ASSERT_EQ(take_writes(cid), std::vector<Bytes>{single(0, kCommand, c.sig, c.sig == kDiscover ? Bytes{} : Bytes{0x04})});
    // DISCOVER waits for the response timer; GET_ALL_CAPABILITIES for the
    // retransmission timer, whose first expiry fails it.
    const uint16_t timer = c.sig == kDiscover ? BTU_TTYPE_AVDT_CCB_RSP : BTU_TTYPE_AVDT_CCB_RET;
    uint32_t secs = 0;
    ASSERT_TRUE(timer_runs(0, timer, &secs));
    EXPECT_EQ(secs, c.sig == kDiscover ? 4u : 15u);
    for (const Bytes &pkt : c.answer) rx(cid, pkt);
    std::vector<Seen> seen = take_seen();
    if (!c.confirmed) {
      EXPECT_EQ(events_of(seen), std::vector<uint8_t>{});
      EXPECT_TRUE(timer_runs(0, timer)) << "the command's timer stopped";
      expire(0);
      seen = take_seen();
      ASSERT_EQ(events_of(seen), std::vector<uint8_t>{cfm});
      EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_TIMEOUT);
    } else {
      ASSERT_EQ(events_of(seen), std::vector<uint8_t>{cfm});
      EXPECT_EQ(seen[0].hdr.err_code, c.err);
      EXPECT_EQ(memcmp(seen[0].addr, kPeer, BD_ADDR_LEN), 0);
      EXPECT_FALSE(timer_runs(0, timer));
      expect_confirmation(c, seen[0].num_seps, seps, cfg);
    }
    // The next request is taken: nothing is left outstanding.
    EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 3, user_cb), AVDT_SUCCESS);
    avdt_l2c_appl.disconnect_ind(cid, true);
    take_seen();
    take_writes(cid);
  }
}

// A content-protection element that does not fit the 90-byte area is
// skipped and not counted; the next that fits is kept.
TEST_F(AvdtSig, ContentProtectionThatDoesNotFitIsSkipped) {
  tAVDT_CFG cfg{};
  uint8_t elem = 0;
  Bytes in = {0x04, 0x50};
  in.insert(in.end(), 0x50, 0x11);
  in.insert(in.end(), {0x04, 0x0A});
  in.insert(in.end(), 0x0A, 0x22);  // 81 + 11 > 90
  in.insert(in.end(), {0x04, 0x02, 0x33, 0x33});
  EXPECT_EQ(avdt_msg_prs_cfg(&cfg, in.data(), static_cast<uint16_t>(in.size()), &elem, AVDT_SIG_GET_ALLCAP), 0);
  EXPECT_EQ(cfg.num_protect, 2);
  EXPECT_EQ(cfg.protect_info[0], 0x50);
  EXPECT_EQ(cfg.protect_info[0x51], 0x02);
  EXPECT_EQ(cfg.protect_info[0x52], 0x33);
  EXPECT_EQ(cfg.psc_mask, 0);
}

// A reject with no command pending, and one whose parameters are shorter
// than its signal's form, are dropped.
TEST_F(AvdtSig, ShortOrUnexpectedRejectsAreDropped) {
  create_sinks();
  const uint16_t cid = open_incoming();
  take_seen();
  rx(cid, single(0, kReject, kDiscover, {0x31}));
  rx(cid, single(0, kReject, 0x00));
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{});
  // Our SET_CONFIGURATION, answered with a one-byte reject: still pending,
  // so a second command waits until the timer fails the first.
  tAVDT_CFG cfg;
  send_setconfig(avdt_ccb_by_bd(kPeer), &cfg);
  ASSERT_EQ(take_writes(cid).size(), 1u);
  uint32_t secs = 0;
  EXPECT_TRUE(timer_runs(0, BTU_TTYPE_AVDT_CCB_RET, &secs));
  EXPECT_EQ(secs, 15u);
  rx(cid, single(0, kReject, kSetConfiguration, {0x07}));
  tAVDT_SEP_INFO seps[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{}) << "the reject completed the command";
  EXPECT_TRUE(timer_runs(0, BTU_TTYPE_AVDT_CCB_RET));
  expire(0);  // the retransmission limit of 1: the command fails
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(1, kCommand, kDiscover)});
}

// ---- The adaptation layer ----

TEST_F(AvdtSig, ChannelsOpenAfterSecurityAndBothConfigurationsInEitherOrder) {
  // Ours: connect, security as originator, our MTU and flush timeout.
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_SUCCESS);
  ASSERT_EQ(g_lower.connect_reqs.size(), 1u);
  EXPECT_EQ(g_lower.connect_reqs[0].psm, AVDT_PSM);
  const uint16_t cid = g_lower.connect_reqs[0].cid;
  EXPECT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_BUSY) << "a channel still opening";
  avdt_l2c_appl.connect_cfm(cid, L2CAP_CONN_OK);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_TRUE(g_lower.sec_checks[0].originator);
  EXPECT_EQ(g_lower.sec_checks[0].psm, AVDT_PSM);
  ASSERT_EQ(g_lower.config_reqs.size(), 1u);
  EXPECT_TRUE(g_lower.config_reqs[0].second.mtu_present);
  EXPECT_EQ(g_lower.config_reqs[0].second.mtu, 672);
  EXPECT_TRUE(g_lower.config_reqs[0].second.flush_tout_present);
  EXPECT_EQ(g_lower.config_reqs[0].second.flush_tout, 0xFFFF);
  // Confirmed first, then the peer's: open only after both.
  tL2CAP_CHNL_CFG ok{};
  avdt_l2c_appl.config_cfm(cid, &ok);
  EXPECT_EQ(events_of(g_seen), std::vector<uint8_t>{});
  tL2CAP_CHNL_CFG peer{};  // no MTU: 672 stays
  avdt_l2c_appl.config_ind(cid, &peer);
  EXPECT_EQ(g_lower.config_rsps.back().second.result, L2CAP_CFG_OK);
  EXPECT_FALSE(g_lower.config_rsps.back().second.mtu_present) << "the answer carries options";
  std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_CONNECT_IND_EVT});
  EXPECT_EQ(seen[0].hdr.err_param, 0) << "opened by this side";
  EXPECT_EQ(AVDT_GetSignalChannel(0, kPeer), cid);
  // A 670-byte answer fits 672 in one packet.
  tAVDT_MSG m{};
  uint8_t data[668] = {};
  m.security_rsp.p_data = data;
  m.security_rsp.len = sizeof(data);
  avdt_msg_send_rsp(avdt_ccb_by_bd(kPeer), AVDT_SIG_SECURITY, &m);
  const std::vector<Bytes> w = take_writes(cid);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 670u);

  // The peer's: security as acceptor, the peer's configuration first.
  create_sinks();
  const uint16_t cid2 = g_lower.next_cid++;
  avdt_l2c_appl.connect_ind(kOther, cid2, AVDT_PSM, 9);
  EXPECT_FALSE(g_lower.sec_checks.back().originator);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_OK);
  tL2CAP_CHNL_CFG peer2{};
  peer2.mtu_present = true;
  peer2.mtu = 100;
  avdt_l2c_appl.config_ind(cid2, &peer2);
  EXPECT_EQ(events_of(g_seen), std::vector<uint8_t>{});
  avdt_l2c_appl.config_cfm(cid2, &ok);
  seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_CONNECT_IND_EVT});
  EXPECT_EQ(seen[0].hdr.err_param, 1) << "opened by the peer";
  EXPECT_EQ(memcmp(seen[0].addr, kOther, BD_ADDR_LEN), 0);
}

TEST_F(AvdtSig, ConnectsAreRefusedWhenCrossingSecurityFailsNoStreamWaitsOrNothingIsFree) {
  // Both sides at once: the peer's is refused with 4 while ours connects.
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_SUCCESS);
  avdt_l2c_appl.connect_ind(kPeer, 0x0050, AVDT_PSM, 3);
  EXPECT_EQ(g_lower.connect_rsps.back().cid, 0x0050);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  const uint16_t cid = g_lower.connect_reqs.back().cid;
  avdt_l2c_appl.connect_cfm(cid, L2CAP_CONN_OK);
  configure(cid);
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_CONNECT_IND_EVT});
  // A media channel while no stream waits for one: 2.
  avdt_l2c_appl.connect_ind(kPeer, 0x0051, AVDT_PSM, 4);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_PSM);

  // A second peer takes the other block; a third finds none: 4.
  open_incoming(kOther);
  take_seen();
  avdt_l2c_appl.connect_ind(kThird, 0x0052, AVDT_PSM, 5);
  EXPECT_EQ(g_lower.connect_rsps.back().cid, 0x0052);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(avdt_ccb_by_bd(kThird), nullptr);
  avdt_l2c_appl.disconnect_ind(cid, true);
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_DISCONNECT_IND_EVT});

  // The transport table full: 4, and the block taken for it is freed.
  std::vector<tAVDT_TC_TBL *> taken;
  while (tAVDT_TC_TBL *p = avdt_ad_tc_tbl_alloc(&avdt_cb.ccb[1])) taken.push_back(p);
  avdt_l2c_appl.connect_ind(kThird, 0x0053, AVDT_PSM, 6);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(avdt_ccb_by_bd(kThird), nullptr);
  for (tAVDT_TC_TBL *p : taken) *p = tAVDT_TC_TBL{};

  // Security refused: 3, and the block goes with a disconnect indication.
  g_lower.sec_answer = BTM_NOT_AUTHORIZED;
  avdt_l2c_appl.connect_ind(kThird, 0x0054, AVDT_PSM, 7);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_SECURITY_BLOCK);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_DISCONNECT_IND_EVT});
  EXPECT_EQ(memcmp(seen[0].addr, kThird, BD_ADDR_LEN), 0);
  EXPECT_EQ(avdt_ccb_by_bd(kThird), nullptr);
}

TEST_F(AvdtSig, RefusedConfigurationDisconnectsAndUnmappedDataIsFreed) {
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_SUCCESS);
  const uint16_t cid = g_lower.connect_reqs.back().cid;
  avdt_l2c_appl.connect_cfm(cid, L2CAP_CONN_OK);
  tL2CAP_CHNL_CFG refused{};
  refused.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
  avdt_l2c_appl.config_cfm(cid, &refused);
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{cid});
  avdt_l2c_appl.disconnect_cfm(cid, 0);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_DISCONNECT_IND_EVT});
  EXPECT_EQ(seen[0].hdr.err_code, 6);
  rx(0x004F, single(0, kCommand, kDiscover));  // freed: TearDown counts the pools
  EXPECT_EQ(g_lower.writes.size(), 0u);
}

// ---- The signalling channel ----

TEST_F(AvdtSig, CommandsQueueUntilTheChannelIsUpAndUntilTheFormerIsAnswered) {
  tAVDT_SEP_INFO seps[4];
  tAVDT_CFG cfg{};
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 4, user_cb), AVDT_SUCCESS);
  EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 4, user_cb), AVDT_BUSY);
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 1, &cfg, user_cb), AVDT_BUSY);
  EXPECT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_BUSY);
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 63, &cfg, user_cb), AVDT_BAD_PARAMS);
  ASSERT_EQ(g_lower.connect_reqs.size(), 1u);
  const uint16_t cid = g_lower.connect_reqs[0].cid;
  EXPECT_EQ(g_lower.writes.size(), 0u);
  avdt_l2c_appl.connect_cfm(cid, L2CAP_CONN_OK);
  configure(cid);
  // Opening: the queued command goes before the connect indication.
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(0, kCommand, kDiscover)});
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_CONNECT_IND_EVT});
  rx(cid, single(0, kResponse, kDiscover, {0x04, 0x08}));
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_DISCOVER_CFM_EVT});
  // Two commands: the second waits for the first's answer.
  ASSERT_EQ(AVDT_GetCapReq(kPeer, 1, &cfg, user_cb), AVDT_SUCCESS);
  avdt_msg_send_cmd(avdt_ccb_by_bd(kPeer), nullptr, AVDT_SIG_ABORT, nullptr);
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(1, kCommand, kGetCapabilities, {0x04})});
  rx(cid, single(1, kResponse, kGetCapabilities, {0x07, 0x02, 0x00, 0x00}));
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(2, kCommand, kAbort, {0x00})});
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_GETCAP_CFM_EVT});
  // No answer to a GET_CAPABILITIES: 0x08 after the 4-s response timer.
  rx(cid, single(2, kResponse, kAbort));
  ASSERT_EQ(AVDT_GetCapReq(kPeer, 2, &cfg, user_cb), AVDT_SUCCESS);
  take_writes(cid);
  uint32_t secs = 0;
  ASSERT_TRUE(timer_runs(0, BTU_TTYPE_AVDT_CCB_RSP, &secs));
  EXPECT_EQ(secs, 4u);
  expire(0);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_GETCAP_CFM_EVT});
  EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_TIMEOUT);
}

TEST_F(AvdtSig, LabelsRunFrom0To15AndWrap) {
  const uint16_t cid = open_outgoing();
  take_seen();
  tAVDT_SEP_INFO seps[1];
  for (int i = 0; i < 18; ++i) {
    const uint8_t label = static_cast<uint8_t>(i % 16);
    ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 1, user_cb), AVDT_SUCCESS);
    EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(label, kCommand, kDiscover)});
    rx(cid, single(label, kResponse, kDiscover, {0x04, 0x08}));
  }
  const std::vector<uint8_t> events = events_of(g_seen);
  EXPECT_EQ(events, std::vector<uint8_t>(18, AVDT_DISCOVER_CFM_EVT));
}

TEST_F(AvdtSig, IdleTimerClosesAChannelWithNoStreamAndFailsQueuedCommands) {
  const uint16_t cid = open_outgoing();
  take_seen();
  tAVDT_SEP_INFO seps[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  take_writes(cid);
  rx(cid, single(0, kResponse, kDiscover, {0x04, 0x08}));
  uint32_t secs = 0;
  ASSERT_TRUE(timer_runs(0, BTU_TTYPE_AVDT_CCB_IDLE, &secs));
  EXPECT_EQ(secs, 10u);
  take_seen();
  // A command waits behind a pending one when the idle time runs out.
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(kPeer);
  avdt_msg_send_cmd(p_ccb, nullptr, AVDT_SIG_ABORT, nullptr);
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  p_ccb->timer_entry.event = BTU_TTYPE_AVDT_CCB_IDLE;
  p_ccb->timer_entry.in_use = 1;
  expire(0);
  std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_DISCOVER_CFM_EVT});
  EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_CONNECT);
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{cid});
  avdt_l2c_appl.disconnect_cfm(cid, 0);
  seen = take_seen();
  ASSERT_EQ(events_of(seen), std::vector<uint8_t>{AVDT_DISCONNECT_IND_EVT});
  EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_CONNECT);
}

TEST_F(AvdtSig, ARequestWhileClosingReopensTheChannelWithoutADisconnectIndication) {
  const uint16_t cid = open_outgoing();
  take_seen();
  ASSERT_EQ(AVDT_DisconnectReq(kPeer, user_cb), AVDT_SUCCESS);
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{cid});
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0x12, user_cb), AVDT_SUCCESS);
  tAVDT_SEP_INFO seps[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  avdt_l2c_appl.disconnect_cfm(cid, 0);
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{});
  ASSERT_EQ(g_lower.connect_reqs.size(), 2u);
  const uint16_t cid2 = g_lower.connect_reqs[1].cid;
  avdt_l2c_appl.connect_cfm(cid2, L2CAP_CONN_OK);
  configure(cid2);
  EXPECT_EQ(take_writes(cid2), std::vector<Bytes>{single(0, kCommand, kDiscover)});
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_CONNECT_IND_EVT});
  // A local disconnect: 0x07 here.
  ASSERT_EQ(AVDT_DisconnectReq(kPeer, user_cb), AVDT_SUCCESS);
  avdt_l2c_appl.disconnect_cfm(cid2, 0);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(events_of(seen), (std::vector<uint8_t>{AVDT_DISCOVER_CFM_EVT, AVDT_DISCONNECT_IND_EVT}));
  EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_CONNECT);
  EXPECT_EQ(seen[1].hdr.err_code, AVDT_ERR_CONNECT);
}

// Congested: commands and responses wait; uncongested: the message in
// progress, then the queued responses, then the next command.
TEST_F(AvdtSig, CongestionHoldsMessagesAndItsEndSendsThemInOrder) {
  create_sinks();
  const uint16_t cid = open_incoming(kPeer, 48);
  take_seen();
  // A long answer meets congestion after its start packet.
  tAVDT_MSG m{};
  m.hdr.label = 5;
  uint8_t data[100] = {};
  m.security_rsp.p_data = data;
  m.security_rsp.len = sizeof(data);
  g_lower.write_result = L2CAP_DW_CONGESTED;
  avdt_msg_send_rsp(avdt_ccb_by_bd(kPeer), AVDT_SIG_SECURITY, &m);
  std::vector<Bytes> w = take_writes(cid);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(packet_type(w[0]), kStart);
  avdt_l2c_appl.congestion_status(cid, true);
  g_lower.write_result = L2CAP_DW_SUCCESS;
  rx(cid, single(6, kCommand, kDiscover));
  tAVDT_SEP_INFO seps[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{});
  avdt_l2c_appl.congestion_status(cid, false);
  w = take_writes(cid);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(packet_type(w[0]), kContinue);
  EXPECT_EQ(packet_type(w[1]), kEnd);
  EXPECT_EQ(w[2], single(6, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08}));
  EXPECT_EQ(w[3], single(0, kCommand, kDiscover));
}

// A second peer, on the second signalling block, sees only handles 3 and 4.
TEST_F(AvdtSig, ASecondPeerDiscoversOnlyItsOwnEndPoints) {
  create_sinks();
  create(stream(kSbcSource, sizeof(kSbcSource), AVDT_TSEP_SRC));
  create(stream(kAacSink, sizeof(kAacSink), AVDT_TSEP_SNK));
  const uint16_t cid0 = open_incoming(kPeer);
  const uint16_t cid1 = open_incoming(kOther);
  rx(cid1, single(2, kCommand, kDiscover));
  rx(cid0, single(3, kCommand, kDiscover));
  EXPECT_EQ(take_writes(cid1), std::vector<Bytes>{single(2, kResponse, kDiscover, {0x0C, 0x00, 0x10, 0x08})});
  EXPECT_EQ(take_writes(cid0), std::vector<Bytes>{single(3, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08})});
}

// The link goes: the command outstanding fails once, the disconnect is
// reported once, nothing more is sent, and every buffer is back; a new
// channel then discovers from scratch.
TEST_F(AvdtSig, LinkLossFailsTheCommandOnceAndFreesWhatWasInProgress) {
  create_sinks();
  for (int kase = 0; kase < 3; ++kase) {
    SCOPED_TRACE(kase);
    const uint16_t cid = open_outgoing(kPeer, 48);
    take_seen();
    tAVDT_SEP_INFO seps[2];
    ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
    take_writes(cid);
    if (kase == 1) {
      // An answer of ours in fragments, held by congestion.
      g_lower.write_result = L2CAP_DW_CONGESTED;
      tAVDT_MSG m{};
      uint8_t data[200] = {};
      m.security_rsp.p_data = data;
      m.security_rsp.len = sizeof(data);
      avdt_msg_send_rsp(avdt_ccb_by_bd(kPeer), AVDT_SIG_SECURITY, &m);
      g_lower.write_result = L2CAP_DW_SUCCESS;
    } else if (kase == 2) {
      rx(cid, start(0, kResponse, 3, kDiscover, {0x04}));  // a reassembly begun
    }
    take_writes(cid);
    avdt_l2c_appl.disconnect_ind(cid, false);
    const std::vector<Seen> seen = take_seen();
    ASSERT_EQ(events_of(seen), (std::vector<uint8_t>{AVDT_DISCOVER_CFM_EVT, AVDT_DISCONNECT_IND_EVT}));
    EXPECT_EQ(seen[0].hdr.err_code, AVDT_ERR_CONNECT);
    EXPECT_EQ(seen[1].hdr.err_code, 6);
    avdt_l2c_appl.congestion_status(cid, false);
    rx(cid, end(0, kResponse, {0x08}));
    EXPECT_EQ(take_writes(cid), std::vector<Bytes>{});
    EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{});
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  }
  const uint16_t cid = open_outgoing();
  tAVDT_SEP_INFO seps[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, user_cb), AVDT_SUCCESS);
  EXPECT_EQ(take_writes(cid), std::vector<Bytes>{single(0, kCommand, kDiscover)});
}

// A DISCOVER answer arriving while our GET_CAPABILITIES is pending is not
// read into the capabilities record the caller gave.
TEST_F(AvdtSig, AnAnswerToAnotherCommandLeavesTheCallersRecordAlone) {
  const uint16_t cid = open_outgoing();
  tAVDT_SEP_INFO seps[4];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 4, user_cb), AVDT_SUCCESS);
  rx(cid, single(0, kResponse, kDiscover, {0x04, 0x08}));
  tAVDT_CFG cfg;
  memset(&cfg, 0xEE, sizeof(cfg));
  ASSERT_EQ(AVDT_GetCapReq(kPeer, 1, &cfg, user_cb), AVDT_SUCCESS);
  take_seen();
  rx(cid, single(1, kResponse, kDiscover, {0x04, 0x08, 0x08, 0x08, 0x0C, 0x08, 0x10, 0x08}));
  tAVDT_CFG untouched;
  memset(&untouched, 0xEE, sizeof(untouched));
  EXPECT_EQ(memcmp(&cfg, &untouched, sizeof(cfg)), 0) << "the stray answer was written into the record";
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{});
}

// The peer gives up while its channel's security check is pending: the
// entry and the signalling block go with the channel.
TEST_F(AvdtSig, APeerLeavingDuringItsSecurityCheckLeavesNothingBehind) {
  g_lower.sec_answer = BTM_CMD_STARTED;
  avdt_l2c_appl.connect_ind(kPeer, 0x0045, AVDT_PSM, 3);
  ASSERT_EQ(g_lower.connect_rsps.size(), 1u);
  EXPECT_EQ(g_lower.connect_rsps[0].result, L2CAP_CONN_PENDING);
  avdt_l2c_appl.disconnect_ind(0x0045, true);
  EXPECT_EQ(events_of(take_seen()), std::vector<uint8_t>{AVDT_DISCONNECT_IND_EVT});
  EXPECT_EQ(avdt_ccb_by_bd(kPeer), nullptr);
  // The check's late completion finds nothing to answer.
  g_lower.sec_checks.back().cb(kPeer, BT_TRANSPORT_BR_EDR, g_lower.sec_checks.back().ref, BTM_SUCCESS);
  EXPECT_EQ(g_lower.connect_rsps.size(), 1u);
}

}  // namespace
}  // namespace avdttest
