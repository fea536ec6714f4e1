// ctest: WRAP=bta_sys_sendmsg,AVDT_Register,AVDT_Deregister,AVDT_CreateStream,AVDT_RemoveStream,AVCT_Register
// ctest: WRAP=AVCT_Deregister,utl_set_device_class,A2D_FindService,AVDT_ConnectReq,AVDT_DiscoverReq
// ctest: WRAP=AVDT_GetCapReq,AVDT_GetAllCapReq,AVDT_OpenReq,AVDT_DisconnectReq,GKI_freebuf
// ctest: WRAP=AVDT_StartReq,AVDT_SuspendReq,AVDT_CloseReq,AVDT_SecurityRsp,AVDT_ConfigRsp
// ctest: WRAP=BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code
// The A/V stream machine on its own, with AVDTP's requests recorded and its
// callbacks played by the test: an open that collides with the phone's own
// connection while a capability request is outstanding. Every freed GKI
// buffer is filled with a pattern first, so a buffer freed while a request
// still owns it is seen.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <map>
#include <vector>

#include "a2d_api.h"
#include "bta_ar_api.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "btm_api.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2c_call_watch.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "utl.h"

namespace {
std::deque<BT_HDR *> g_posted;
uint8_t g_next_avdt_handle = 0;
tA2D_FIND_CBACK *g_sdp_cback = nullptr;
tAVDT_CTRL_CBACK *g_ctrl_cback = nullptr;
tAVDT_SEP_INFO *g_disc_into = nullptr;
tAVDT_CFG *g_caps_into = nullptr;
int g_getcap_reqs = 0;
std::map<void *, int> g_freed;  // buffer -> times freed since it was asked for
constexpr uint8_t kFreedPattern = 0xA5;
}  // namespace

extern "C" void __real_GKI_freebuf(void *p_buf);
extern "C" void __wrap_GKI_freebuf(void *p_buf) {
  if (p_buf != nullptr) {
    ++g_freed[p_buf];
    memset(p_buf, kFreedPattern, GKI_get_buf_size(p_buf));
  }
  __real_GKI_freebuf(p_buf);
}
extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
extern "C" uint16_t __wrap_AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *) {
  *p_handle = ++g_next_avdt_handle;
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_RemoveStream(uint8_t) { return AVDT_SUCCESS; }
extern "C" bool __wrap_utl_set_device_class(tBTA_UTL_COD *, uint8_t) { return true; }
extern "C" tA2D_STATUS __wrap_A2D_FindService(uint16_t, const BD_ADDR, const tA2D_SDP_DB_PARAMS *,
                                              tA2D_FIND_CBACK *p_cback) {
  g_sdp_cback = p_cback;
  return 0;
}
extern "C" uint16_t __wrap_AVDT_ConnectReq(const BD_ADDR, uint8_t, tAVDT_CTRL_CBACK *p_cback) {
  g_ctrl_cback = p_cback;
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_DiscoverReq(const BD_ADDR, tAVDT_SEP_INFO *p_sep_info, uint8_t,
                                            tAVDT_CTRL_CBACK *) {
  g_disc_into = p_sep_info;
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_GetCapReq(const BD_ADDR, uint8_t, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *) {
  g_caps_into = p_cfg;
  g_freed.erase(p_cfg);
  ++g_getcap_reqs;
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_GetAllCapReq(const BD_ADDR, uint8_t, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *) {
  g_caps_into = p_cfg;
  g_freed.erase(p_cfg);
  ++g_getcap_reqs;
  return AVDT_SUCCESS;
}
QXTEST_RECORD_CALL(AVDT_Register, (const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *), p_reg->ctrl_mtu)
QXTEST_RECORD_CALL(AVDT_Deregister, (void), 0)
QXTEST_RECORD_CALL(AVCT_Register, (uint16_t mtu, uint16_t, uint8_t), mtu)
QXTEST_RECORD_CALL(AVCT_Deregister, (void), 0)
extern "C" uint16_t __wrap_AVDT_OpenReq(uint8_t handle, const BD_ADDR, uint8_t, const tAVDT_CFG *) {
  standin_record("AVDT_OpenReq", handle);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_StartReq(const uint8_t *p_handles, uint8_t) {
  standin_record("AVDT_StartReq", p_handles[0]);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_SuspendReq(const uint8_t *p_handles, uint8_t) {
  standin_record("AVDT_SuspendReq", p_handles[0]);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_CloseReq(uint8_t handle) {
  standin_record("AVDT_CloseReq", handle);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_SecurityRsp(uint8_t, uint8_t, uint8_t error_code, const uint8_t *, uint16_t) {
  standin_record("AVDT_SecurityRsp", error_code);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_ConfigRsp(uint8_t, uint8_t, uint8_t error_code, uint8_t) {
  standin_record("AVDT_ConfigRsp", error_code);
  return AVDT_SUCCESS;
}
bool g_acl_up = false;
uint8_t g_acl_reason = 0;
extern "C" bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR, tBT_TRANSPORT) { return g_acl_up; }
extern "C" uint8_t __wrap_btm_get_acl_disc_reason_code(void) { return g_acl_reason; }
extern "C" uint16_t __wrap_AVDT_DisconnectReq(const BD_ADDR, tAVDT_CTRL_CBACK *) {
  standin_record("AVDT_DisconnectReq", 0);
  return AVDT_SUCCESS;
}

namespace {

struct AvEvent {
  tBTA_AV_EVT event;
  tBTA_AV data;
};
std::vector<AvEvent> g_events;
void av_cback(tBTA_AV_EVT event, tBTA_AV *p_data) { g_events.push_back({event, *p_data}); }
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

const BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x02, 0x03, 0x04};
// An SBC source's capabilities as a phone answers them.
const uint8_t kSbcCaps[] = {6, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};

class AvStreamMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    bta_sys_cb = tBTA_SYS_CB{};
    sdp_init();
    bta_ar_init();
    memset(&bta_av_cb, 0, sizeof(bta_av_cb));
    g_events.clear();
    g_next_avdt_handle = 0;
    g_sdp_cback = nullptr;
    g_ctrl_cback = nullptr;
    g_disc_into = nullptr;
    g_caps_into = nullptr;
    g_getcap_reqs = 0;
    baseline_ = qxtest::pools_in_use();
    standin_calls_clear();
    BTA_AvEnable(0x12, 0x824A, av_cback);
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    pump();
    ASSERT_NE(bta_av_cb.p_scb[0], nullptr);
  }
  void TearDown() override {
    pump();
    if (bta_sys_is_register(BTA_ID_AV)) {
      BTA_AvDisable();
      pump();
    }
    for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    g_freed.clear();
    GKI_shutdown();
  }
  static void pump() {
    while (!g_posted.empty()) {
      BT_HDR *p = g_posted.front();
      g_posted.pop_front();
      bta_sys_event(p);
    }
  }
  tBTA_AV_SCB &scb() { return *bta_av_cb.p_scb[0]; }

  // H's open runs until its capability request for the phone's one source
  // is outstanding.
  void open_until_getcap() {
    g_getcap_reqs = 0;
    g_sdp_cback = nullptr;
    g_ctrl_cback = nullptr;
    BTA_AvOpen(kPhone, 0x41, true, 0x12, 0x110B);
    pump();
    ASSERT_EQ(scb().state, BTA_AV_OPENING_SST);
    ASSERT_NE(g_sdp_cback, nullptr);
    tA2D_SERVICE_INFO info{};
    info.avdt_version = 0x0102;
    g_sdp_cback(true, &info);
    pump();
    ASSERT_NE(g_ctrl_cback, nullptr);
    tAVDT_CTRL ctrl{};
    g_ctrl_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
    pump();
    ASSERT_NE(g_disc_into, nullptr);
    g_disc_into[0] = tAVDT_SEP_INFO{false, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SRC};
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.discover_cfm.p_sep_info = g_disc_into;
    ctrl.discover_cfm.num_seps = 1;
    g_ctrl_cback(0, kPhone, AVDT_DISCOVER_CFM_EVT, &ctrl);
    pump();
    ASSERT_EQ(g_getcap_reqs, 1);
    ASSERT_NE(g_caps_into, nullptr);
  }
  // AVDTP writes the phone's answer into the request's record and confirms.
  void phone_answers_caps() {
    tAVDT_CFG *p_cfg = g_caps_into;
    memset(p_cfg, 0, sizeof(*p_cfg));
    memcpy(p_cfg->codec_info, kSbcCaps, sizeof kSbcCaps);
    p_cfg->num_codec = 1;
    p_cfg->psc_mask = AVDT_PSC_TRANS;
    tAVDT_CTRL ctrl{};
    ctrl.getcap_cfm.p_cfg = p_cfg;
    g_ctrl_cback(0, kPhone, AVDT_GETCAP_CFM_EVT, &ctrl);
    pump();
  }

  // The open confirmed and the stream started by H.
  void open_and_start() {
    ASSERT_NO_FATAL_FAILURE(open_until_getcap());
    phone_answers_caps();
    tAVDT_CTRL ctrl{};
    ctrl.open_cfm.peer_mtu = 895;
    ctrl.open_cfm.lcid = 0x0041;
    g_ctrl_cback(1, kPhone, AVDT_OPEN_CFM_EVT, &ctrl);
    pump();
    ASSERT_EQ(scb().state, BTA_AV_OPEN_SST);
    BTA_AvStart();
    pump();
    ASSERT_EQ(count("AVDT_StartReq"), 1);
    memset(&ctrl, 0, sizeof(ctrl));
    g_ctrl_cback(1, kPhone, AVDT_START_CFM_EVT, &ctrl);
    pump();
    ASSERT_TRUE(scb().started);
    g_events.clear();
    standin_calls_clear();
  }
  static int count(const std::string &name) {
    int n = 0;
    for (const qxtest::Call &c : qxtest::calls()) n += c.name == name;
    return n;
  }
  // The phone's SET_CONFIGURATION of SBC 44.1 on a local end point.
  static void phone_configures_sbc(tAVDT_CTRL_CBACK *p_cback, uint8_t avdt_handle) {
    tAVDT_CFG cfg{};
    memcpy(cfg.codec_info, "\x06\x00\x00\x21\x15\x02\x35", 7);
    cfg.num_codec = 1;
    cfg.psc_mask = AVDT_PSC_TRANS;
    tAVDT_CTRL ctrl{};
    ctrl.config_ind.p_cfg = &cfg;
    ctrl.config_ind.int_seid = 1;
    p_cback(avdt_handle, kPhone, AVDT_CONFIG_IND_EVT, &ctrl);
  }
  // The phone goes: the block ends in INIT.
  void phone_goes() {
    tAVDT_CTRL ctrl{};
    g_ctrl_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
    pump();
    if (scb().state != BTA_AV_SCB_INIT_ST) {
      BTA_AvClose(0x41);
      pump();
      g_ctrl_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
      pump();
    }
    EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
  }

  qxtest::PoolUse baseline_{};
};

// The phone's connection crosses ours while the capability request is
// outstanding: the open fails back to INIT, but the request's buffer is
// still the request's when the answer is written into it, and is freed
// once, when the confirmation arrives.
TEST_F(AvStreamMachineTest, ACollisionDuringACapabilityRequestLeavesItsBufferToTheRequest) {
  ASSERT_NO_FATAL_FAILURE(open_until_getcap());
  void *p_buf = g_caps_into;
  bta_av_collision_cback(0, 0, 0, const_cast<uint8_t *>(kPhone));
  pump();
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().event, BTA_AV_OPEN_EVT);
  EXPECT_EQ(g_events.back().data.open.status, BTA_AV_FAIL_STREAM);
  EXPECT_EQ(scb().p_cap, nullptr);
  EXPECT_EQ(g_freed.count(p_buf), 0u) << "the buffer was freed while its request was outstanding";

  phone_answers_caps();
  EXPECT_EQ(g_freed[p_buf], 1) << "the buffer is freed once the answer came";
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(g_getcap_reqs, 1) << "nothing more is asked of the phone";
}

// Without a collision the same answer goes on to the configuration and
// open, and the buffer is freed once.
TEST_F(AvStreamMachineTest, TheAnswerWithoutACollisionConfiguresAndOpens) {
  ASSERT_NO_FATAL_FAILURE(open_until_getcap());
  void *p_buf = g_caps_into;
  phone_answers_caps();
  EXPECT_EQ(g_freed[p_buf], 1);
  EXPECT_EQ(scb().state, BTA_AV_OPENING_SST);
  bool opened = false;
  for (const qxtest::Call &c : qxtest::calls()) opened |= c.name == "AVDT_OpenReq";
  EXPECT_TRUE(opened);
  // The phone goes before answering the open: the block is back in INIT.
  tAVDT_CTRL ctrl{};
  g_ctrl_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
}

// H's suspend and the phone's answer: a refusal with 8 (timeout) keeps
// suspend supported, any other error but 0x31 clears it, and both report
// status 1 and close the stream; 0x31 and success leave it open and
// suspended.
TEST_F(AvStreamMachineTest, ASuspendRefusedByThePhoneClosesTheStream) {
  struct Case {
    uint8_t err;
    uint8_t status;
    bool suspend_sup;
    bool closes;
  };
  for (const Case &c : {Case{0, 0, true, false}, Case{0x31, 0, true, false}, Case{8, 1, true, true},
                        Case{0x29, 1, false, true}}) {
    SCOPED_TRACE(c.err);
    ASSERT_NO_FATAL_FAILURE(open_and_start());
    BTA_AvStop(true);
    pump();
    EXPECT_EQ(count("AVDT_SuspendReq"), 1);
    tAVDT_CTRL ctrl{};
    ctrl.hdr.err_code = c.err;
    g_ctrl_cback(1, kPhone, AVDT_SUSPEND_CFM_EVT, &ctrl);
    pump();
    const AvEvent *p_suspend = nullptr;
    for (const AvEvent &e : g_events)
      if (e.event == BTA_AV_SUSPEND_EVT) p_suspend = &e;
    ASSERT_NE(p_suspend, nullptr);
    EXPECT_EQ(p_suspend->data.suspend.status, c.status);
    EXPECT_TRUE(p_suspend->data.suspend.initiator);
    EXPECT_EQ(scb().suspend_sup, c.suspend_sup);
    EXPECT_EQ(scb().state == BTA_AV_CLOSING_SST, c.closes);
    EXPECT_EQ(count("AVDT_CloseReq"), c.closes ? 1 : 0);
    if (!c.closes) {
      EXPECT_FALSE(scb().started);
    }
    phone_goes();
  }
}

// A stop with suspend on a stream whose phone does not take suspends sends
// no suspend and reports the stream suspended at once.
TEST_F(AvStreamMachineTest, AStopWithSuspendWhereSuspendIsUnsupportedIsReportedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open_and_start());
  scb().suspend_sup = false;
  BTA_AvStop(true);
  pump();
  EXPECT_EQ(count("AVDT_SuspendReq"), 0);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, BTA_AV_SUSPEND_EVT);
  EXPECT_TRUE(g_events[0].data.suspend.initiator);
  EXPECT_EQ(g_events[0].data.suspend.status, BTA_AV_SUCCESS);
  phone_goes();
}

// An open request for a block that is opening is refused at once and posts
// nothing.
TEST_F(AvStreamMachineTest, AnOpenRequestForABlockThatIsOpeningIsRefused) {
  ASSERT_NO_FATAL_FAILURE(open_until_getcap());
  EXPECT_EQ(BTA_AvReqOpen(kPhone, 0x41, true, 0x12, 0x110B), BTA_AV_FAIL_RESOURCES);
  EXPECT_TRUE(g_posted.empty());
  phone_answers_caps();
  phone_goes();
  EXPECT_EQ(BTA_AvReqOpen(kPhone, 0x41, true, 0x12, 0x110B), BTA_AV_SUCCESS);
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted.front()->event, BTA_AV_API_OPEN_EVT);
  GKI_freebuf(g_posted.front());  // not run: the case ends here
  g_posted.clear();
}

// Content protection asked for by the phone is answered with 0x19: the end
// points do not support it without feature 0x0004.
TEST_F(AvStreamMachineTest, SecurityFromThePhoneIsAnsweredAsNotSupported) {
  ASSERT_NO_FATAL_FAILURE(open_and_start());
  const uint8_t data[] = {1, 2, 3};
  tAVDT_CTRL ctrl{};
  ctrl.security_ind.p_data = const_cast<uint8_t *>(data);
  ctrl.security_ind.len = sizeof data;
  g_ctrl_cback(1, kPhone, AVDT_SECURITY_IND_EVT, &ctrl);
  pump();
  std::vector<uintptr_t> answers;
  for (const qxtest::Call &c : qxtest::calls())
    if (c.name == "AVDT_SecurityRsp") answers.push_back(c.arg);
  EXPECT_EQ(answers, std::vector<uintptr_t>{AVDT_ERR_NSC});
  for (const AvEvent &e : g_events) EXPECT_NE(e.event, BTA_AV_PROTECT_REQ_EVT);
  phone_goes();
}

// A phone's signalling channel without a stream is reported pending at once
// and at each signalling timer, until a stream opens over it.
TEST_F(AvStreamMachineTest, ASignallingChannelWithoutAStreamIsReportedPendingUntilAStreamOpens) {
  auto pendings = [] {
    int n = 0;
    for (const AvEvent &e : g_events) n += e.event == BTA_AV_PENDING_EVT;
    return n;
  };
  auto sig_timer = [] {
    auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
    memset(p_msg, 0, sizeof(*p_msg));
    p_msg->event = BTA_AV_SIG_TIMER_EVT;  // what the signalling timer posts
    g_posted.push_back(p_msg);
    pump();
  };
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_param = 1;  // the phone opened the channel
  bta_av_conn_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_INCOMING_SST);
  EXPECT_EQ(pendings(), 1);
  sig_timer();
  EXPECT_EQ(pendings(), 2);
  // The phone configures the SBC sink and opens.
  phone_configures_sbc(bta_av_stream0_cback, scb().seps[0].av_handle);
  pump();
  ASSERT_EQ(qxtest::calls().empty(), false);
  bool accepted = false;
  for (const qxtest::Call &c : qxtest::calls()) accepted |= c.name == "AVDT_ConfigRsp" && c.arg == 0;
  ASSERT_TRUE(accepted);
  memset(&ctrl, 0, sizeof(ctrl));
  ctrl.open_ind.peer_mtu = 895;
  ctrl.open_ind.lcid = 0x0041;
  bta_av_stream0_cback(scb().seps[0].av_handle, kPhone, AVDT_OPEN_IND_EVT, &ctrl);
  pump();
  ASSERT_EQ(scb().state, BTA_AV_OPEN_SST);
  sig_timer();
  EXPECT_EQ(pendings(), 2) << "no pending report once a stream is open";
  memset(&ctrl, 0, sizeof(ctrl));
  bta_av_conn_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
}

// The reason a phone's signalling channel went, as BTA_AV_CLOSE_EVT tells
// it: closed by this side (AVDTP's 7) with the link up 8; with the link
// down, a link timeout 9, an authentication failure 10; anything else 1.
TEST_F(AvStreamMachineTest, TheCloseEventNamesWhyTheSignallingChannelWent) {
  struct Case {
    bool acl_up;
    uint8_t avdt_err;
    uint8_t acl_reason;
    uint8_t rsn;
  };
  for (const Case &c : {Case{true, 7, 0x16, 8}, Case{true, 0, 0x16, 1}, Case{false, 7, 0x08, 9},
                        Case{false, 0, 0x05, 10}, Case{false, 0, 0x13, 1}}) {
    SCOPED_TRACE(std::to_string(c.acl_up) + "/" + std::to_string(c.avdt_err) + "/" + std::to_string(c.acl_reason));
    g_events.clear();
    tAVDT_CTRL ctrl{};
    ctrl.hdr.err_param = 1;
    bta_av_conn_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
    pump();
    g_acl_up = c.acl_up;
    g_acl_reason = c.acl_reason;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.hdr.err_code = c.avdt_err;
    bta_av_conn_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
    pump();
    const AvEvent *p_close = nullptr;
    for (const AvEvent &e : g_events)
      if (e.event == BTA_AV_CLOSE_EVT) p_close = &e;
    ASSERT_NE(p_close, nullptr);
    EXPECT_EQ(p_close->data.close.disc_rsn, c.rsn);
    EXPECT_EQ(memcmp(p_close->data.close.bd_addr, kPhone, BD_ADDR_LEN), 0);
    EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
    EXPECT_EQ(bta_av_cb.conn_lcb, 0);
  }
  g_acl_up = false;
  g_acl_reason = 0;
}

// The phone's signalling channel arrives while H's own open searches it:
// the accept timer comes back while the search runs, and once the search has
// ended it discovers on the phone's channel; H never connects its own.
TEST_F(AvStreamMachineTest, AnIncomingChannelDuringAnOpenIsUsedWhenTheAcceptTimerFires) {
  BTA_AvOpen(kPhone, 0x41, true, 0x12, 0x110B);
  pump();
  ASSERT_EQ(scb().state, BTA_AV_OPENING_SST);
  ASSERT_NE(g_sdp_cback, nullptr);
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_param = 1;
  bta_av_conn_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_OPENING_SST);
  EXPECT_EQ(scb().coll_mask, 0x01);
  // The timer while the search runs: armed again, nothing discovered.
  bta_av_cb.acp_sig_tmr.p_cback(&bta_av_cb.acp_sig_tmr);
  pump();
  EXPECT_EQ(scb().coll_mask, 0x01);
  EXPECT_EQ(g_disc_into, nullptr);
  tA2D_SERVICE_INFO info{};
  info.avdt_version = 0x0103;
  g_sdp_cback(true, &info);
  pump();
  EXPECT_EQ(g_ctrl_cback, nullptr) << "H connected a channel of its own";
  EXPECT_EQ(scb().coll_mask, 0x03);
  bta_av_cb.acp_sig_tmr.p_cback(&bta_av_cb.acp_sig_tmr);
  pump();
  EXPECT_NE(g_disc_into, nullptr) << "no discovery on the phone's channel";
  EXPECT_EQ(g_ctrl_cback, nullptr);
  // The phone goes; AVDTP tells the block whose discovery runs on it.
  memset(&ctrl, 0, sizeof(ctrl));
  bta_av_stream0_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
}

// An open asked for while the phone's channel is being accepted is held, and
// posted again when the accept timer fires; it then opens from INIT.
TEST_F(AvStreamMachineTest, AnOpenWhileIncomingIsHeldUntilTheAcceptTimerFires) {
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_param = 1;
  bta_av_conn_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
  pump();
  ASSERT_EQ(scb().state, BTA_AV_INCOMING_SST);
  BTA_AvOpen(kPhone, 0x41, true, 0x12, 0x110B);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_INCOMING_SST);
  EXPECT_EQ(scb().coll_mask, 0x03);
  EXPECT_EQ(g_sdp_cback, nullptr) << "the open went on at once";
  bta_av_cb.acp_sig_tmr.p_cback(&bta_av_cb.acp_sig_tmr);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_OPENING_SST);
  EXPECT_NE(g_sdp_cback, nullptr) << "the held open was not run";
  tA2D_SERVICE_INFO info{};
  g_sdp_cback(true, &info);
  pump();
  EXPECT_NE(g_ctrl_cback, nullptr) << "the open did not connect";
  // The phone goes: the open fails back to INIT.
  memset(&ctrl, 0, sizeof(ctrl));
  bta_av_stream0_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
}

// The phone configures an end point of the second block while the first
// holds the incoming mark: the first goes back to INIT, the second takes it.
TEST_F(AvStreamMachineTest, AConfigurationOnTheOtherBlockTakesTheIncomingMark) {
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
  pump();
  ASSERT_NE(bta_av_cb.p_scb[1], nullptr);
  tBTA_AV_SCB &second = *bta_av_cb.p_scb[1];
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_param = 1;
  bta_av_conn_cback(0, kPhone, AVDT_CONNECT_IND_EVT, &ctrl);
  pump();
  ASSERT_EQ(scb().state, BTA_AV_INCOMING_SST);
  phone_configures_sbc(bta_av_stream1_cback, second.seps[0].av_handle);
  EXPECT_EQ(scb().state, BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(scb().coll_mask, 0);
  EXPECT_EQ(second.state, BTA_AV_INCOMING_SST);
  pump();
  EXPECT_EQ(second.state, BTA_AV_INCOMING_SST);
  bool accepted = false;
  for (const qxtest::Call &c : qxtest::calls()) accepted |= c.name == "AVDT_ConfigRsp" && c.arg == 0;
  EXPECT_TRUE(accepted);
  memset(&ctrl, 0, sizeof(ctrl));
  bta_av_conn_cback(0, kPhone, AVDT_DISCONNECT_IND_EVT, &ctrl);
  pump();
  EXPECT_EQ(second.state, BTA_AV_SCB_INIT_ST);
}

}  // namespace
