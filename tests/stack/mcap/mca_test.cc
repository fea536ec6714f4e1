// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer
// MCAP against a peer played by the test through the L2CAP callbacks: the
// control channel's set-up, configuration and security, the checks of every
// received control PDU, crossing and pending requests, the MDL operations
// and their refusals, data channel allocation and the data path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gki.h"
#include "gki_task_kit.h"
#include "mca_api.h"
#include "mca_int.h"
#include "mca_lower_fake.h"

namespace mcatest {
namespace {

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kCtrlPsm = 0x1001;
constexpr uint16_t kDataPsm = 0x1003;
constexpr uint16_t kPeerCtrlPsm = 0x2001;
constexpr uint16_t kPeerDataPsm = 0x2003;
constexpr uint32_t kRspTout = 5;

struct Seen {
  uint8_t event;
  tMCA_CTRL data;
};
std::vector<Seen> g_events;
std::vector<std::pair<tMCA_DL, Bytes>> g_data;

void ctrl_cb(tMCA_HANDLE, tMCA_CL, uint8_t event, tMCA_CTRL *p_data) {
  Seen s{event, {}};
  if (p_data != nullptr) s.data = *p_data;
  g_events.push_back(s);
}
void data_cb(tMCA_DL mdl, BT_HDR *p_pkt) {
  g_data.emplace_back(mdl, sdu_of(p_pkt));
  GKI_freebuf(p_pkt);
}

const tMCA_DATA_CHNL_CFG kChnlCfg = {{L2CAP_FCR_ERTM_MODE, 5, 10, 2000, 12000, 600}, 3, 3, 3, 3, 0x11, 600};

class McaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    g_lower = Lower{};
    g_events.clear();
    g_data.clear();
    MCA_Init();
    tMCA_REG_INFO reg{kRspTout, kCtrlPsm, kDataPsm, 0x36};
    handle_ = MCA_Register(&reg, ctrl_cb);
    ASSERT_NE(handle_, 0);
    tMCA_MDEP_CFG dep{1, 2, data_cb};
    ASSERT_EQ(MCA_CreateDep(handle_, &dep_, &dep), MCA_SUCCESS);
    ASSERT_EQ(dep_, 1);
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // Every channel still up goes as the peer ends it.
    for (const tMCA_TC_ENTRY &tbl : mca_cb.tc_tbl)
      if (tbl.state != MCA_TC_ST_UNUSED && tbl.tcid != MCA_CTRL_TCID) chan().disconnect_ind(tbl.lcid, true);
    for (const tMCA_TC_ENTRY &tbl : mca_cb.tc_tbl)
      if (tbl.state != MCA_TC_ST_UNUSED) chan().disconnect_ind(tbl.lcid, true);
    for (const tMCA_MCL_BLOCK &ccb : mca_cb.ccb) EXPECT_EQ(ccb.state, MCA_CCB_NULL_ST) << "a control block is left";
    for (const tMCA_MDL_BLOCK &dcb : mca_cb.dcb) EXPECT_EQ(dcb.state, MCA_DCB_NULL_ST) << "a data block is left";
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    MCA_Deregister(handle_);
    GKI_shutdown();
  }

  // The callbacks of every MCAP channel; the PSMs' own add their connect
  // indications.
  static const tL2CAP_APP_CBACKS &chan() { return mca_l2c_int_appl; }
  static const tL2CAP_APP_CBACKS &ctrl() { return *g_lower.registered.at(kCtrlPsm); }
  static const tL2CAP_APP_CBACKS &data() { return *g_lower.registered.at(kDataPsm); }

  // Both configurations of a channel; the peer's with `mtu`.
  static void configure(uint16_t cid, uint16_t mtu = 100) {
    tL2CAP_CHNL_CFG peer{};
    peer.mtu_present = true;
    peer.mtu = mtu;
    chan().config_ind(cid, &peer);
    tL2CAP_CHNL_CFG ok{};
    chan().config_cfm(cid, &ok);
  }
  // The peer opens a control channel; its CID.
  uint16_t open_incoming(const BD_ADDR peer = kPeer) {
    const uint16_t cid = g_lower.next_cid++;
    ctrl().connect_ind(peer, cid, kCtrlPsm, 7);
    configure(cid);
    mcl_ = static_cast<tMCA_CL>(mca_cb.tc_tbl[mca_cb.lcid_tbl[cid - MCA_FIRST_LCID]].cb_idx);
    return cid;
  }
  // We open a control channel to the peer; its CID.
  uint16_t open_outgoing(const BD_ADDR peer = kPeer) {
    EXPECT_EQ(MCA_ConnectReq(handle_, peer, kPeerCtrlPsm, 0x36), MCA_SUCCESS);
    const uint16_t cid = g_lower.connect_reqs.back().cid;
    chan().connect_cfm(cid, L2CAP_CONN_OK);
    configure(cid);
    mcl_ = static_cast<tMCA_CL>(mca_cb.tc_tbl[mca_cb.lcid_tbl[cid - MCA_FIRST_LCID]].cb_idx);
    return cid;
  }
  static void rx(uint16_t cid, const Bytes &pdu) { chan().data_ind(cid, make_sdu(pdu)); }
  static std::vector<Bytes> take_writes(uint16_t cid) {
    std::vector<Bytes> out;
    for (const Written &w : g_lower.writes)
      if (w.cid == cid) out.push_back(w.sdu);
    g_lower.writes.clear();
    return out;
  }
  static std::vector<uint8_t> take_events() {
    std::vector<uint8_t> out;
    for (const Seen &s : g_events) out.push_back(s.event);
    g_events.clear();
    return out;
  }
  // The peer creates MDL `mdl_id` on our MDEP and we accept with `cfg`.
  void peer_creates(uint16_t cid, uint16_t mdl_id, const tMCA_DATA_CHNL_CFG *cfg = &kChnlCfg) {
    rx(cid, {MCA_OP_MDL_CREATE_REQ, uint8_t(mdl_id >> 8), uint8_t(mdl_id), dep_, 0x00});
    ASSERT_EQ(take_events(), std::vector<uint8_t>{MCA_CREATE_IND_EVT});
    ASSERT_EQ(MCA_CreateMdlRsp(mcl_, dep_, mdl_id, 0x00, MCA_RSP_SUCCESS, cfg), MCA_SUCCESS);
    ASSERT_EQ(take_writes(cid), (std::vector<Bytes>{{MCA_OP_MDL_CREATE_RSP, 0, uint8_t(mdl_id >> 8), uint8_t(mdl_id), 0}}));
  }

  // On a control channel we opened, we create MDL `mdl_id` and the peer
  // accepts: its data channel is being opened. The control channel's CID.
  uint16_t we_create(uint16_t mdl_id) {
    const uint16_t cid = open_outgoing();
    take_events();
    EXPECT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, mdl_id, 1, 0x00, &kChnlCfg), MCA_SUCCESS);
    take_writes(cid);
    rx(cid, {0x02, 0x00, uint8_t(mdl_id >> 8), uint8_t(mdl_id), 0x00});
    return cid;
  }

  tMCA_HANDLE handle_ = 0;
  tMCA_DEP dep_ = 0;
  tMCA_CL mcl_ = 0;
  qxtest::PoolUse baseline_{};
};

TEST_F(McaTest, IncomingControlChannelIsAcceptedWithEnhancedRetransmissionAndReportsThePeerMtu) {
  const uint16_t cid = g_lower.next_cid++;
  ctrl().connect_ind(kPeer, cid, kCtrlPsm, 7);
  ASSERT_EQ(g_lower.connect_rsps.size(), 1u);
  EXPECT_EQ(g_lower.connect_rsps[0].result, L2CAP_CONN_OK);
  ASSERT_TRUE(g_lower.connect_rsps[0].ertm);
  EXPECT_EQ(g_lower.connect_rsps[0].ertm->preferred_mode, L2CAP_FCR_ERTM_MODE);
  EXPECT_EQ(g_lower.connect_rsps[0].ertm->allowed_modes, L2CAP_FCR_CHAN_OPT_ERTM);
  ASSERT_EQ(g_lower.config_reqs.size(), 1u);
  const tL2CAP_CHNL_CFG &ours = g_lower.config_reqs[0].second;
  EXPECT_EQ(ours.mtu, MCA_CTRL_MTU);
  EXPECT_TRUE(ours.fcr_present);
  EXPECT_EQ(ours.fcr.mode, L2CAP_FCR_ERTM_MODE);
  EXPECT_EQ(ours.fcr.tx_win_sz, 1);
  EXPECT_EQ(ours.fcr.max_transmit, 20);
  EXPECT_EQ(ours.fcr.rtrans_tout, 2000);
  EXPECT_EQ(ours.fcr.mon_tout, 12000);
  EXPECT_EQ(ours.fcr.mps, 1000);

  // A peer MTU of 47 is refused with result 1, 48 is taken.
  tL2CAP_CHNL_CFG peer{};
  peer.mtu_present = true;
  peer.mtu = 47;
  chan().config_ind(cid, &peer);
  EXPECT_EQ(g_lower.config_rsps.back().second.result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
  EXPECT_FALSE(g_lower.config_rsps.back().second.mtu_present) << "the answer carries options";
  tL2CAP_CHNL_CFG ok{};
  chan().config_cfm(cid, &ok);
  EXPECT_TRUE(g_events.empty()) << "opened with a refused MTU";
  peer = tL2CAP_CHNL_CFG{};  // the answer was written over it
  peer.mtu_present = true;
  peer.mtu = 48;
  chan().config_ind(cid, &peer);
  EXPECT_EQ(g_lower.config_rsps.back().second.result, L2CAP_CFG_OK);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_CONNECT_IND_EVT);
  EXPECT_EQ(g_events[0].data.connect_ind.mtu, 48);

  // A second control channel from the same peer is refused with 4.
  ctrl().connect_ind(kPeer, 0x0049, kCtrlPsm, 8);
  EXPECT_EQ(g_lower.connect_rsps.back().cid, 0x0049);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  EXPECT_FALSE(g_lower.connect_rsps.back().ertm);
}

TEST_F(McaTest, ControlChannelWhoseSecurityFailsIsRefusedWithResult3AndClosedWithReason3) {
  g_lower.sec_answer = BTM_NOT_AUTHORIZED;
  ctrl().connect_ind(kPeer, 0x0040, kCtrlPsm, 7);
  ASSERT_EQ(g_lower.connect_rsps.size(), 1u);
  EXPECT_EQ(g_lower.connect_rsps[0].result, L2CAP_CONN_SECURITY_BLOCK);
  ASSERT_EQ(take_events(), std::vector<uint8_t>{MCA_DISCONNECT_IND_EVT});
  EXPECT_TRUE(g_lower.config_reqs.empty());

  // A pending check answers pending with the setup, and the result later.
  g_lower.sec_answer = BTM_CMD_STARTED;
  ctrl().connect_ind(kPeer, 0x0041, kCtrlPsm, 9);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_PENDING);
  EXPECT_TRUE(g_lower.connect_rsps.back().ertm);
  const SecCheck check = g_lower.sec_checks.back();
  check.cb(kPeer, BT_TRANSPORT_BR_EDR, check.ref, BTM_SUCCESS);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_OK);
  EXPECT_EQ(g_lower.config_reqs.size(), 1u);
}

TEST_F(McaTest, OutgoingControlChannelChecksSecurityAfterTheConnectConfirm) {
  ASSERT_EQ(MCA_ConnectReq(handle_, kPeer, kPeerCtrlPsm, 0x36), MCA_SUCCESS);
  EXPECT_EQ(MCA_ConnectReq(handle_, kPeer, kPeerCtrlPsm, 0x36), MCA_BUSY) << "a second channel to the peer";
  ASSERT_EQ(g_lower.connect_reqs.size(), 1u);
  const ConnReq req = g_lower.connect_reqs[0];
  EXPECT_NE(req.psm, kPeerCtrlPsm) << "not the virtual PSM";
  EXPECT_EQ(req.ertm.allowed_modes, L2CAP_FCR_CHAN_OPT_ERTM);
  EXPECT_TRUE(g_lower.sec_checks.empty());
  chan().connect_cfm(req.cid, L2CAP_CONN_OK);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_TRUE(g_lower.sec_checks[0].originator);
  EXPECT_EQ(g_lower.sec_checks[0].psm, req.psm);
  configure(req.cid, 200);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_CONNECT_IND_EVT);
  EXPECT_EQ(g_events[0].data.connect_ind.mtu, 200);

  // A refused connection releases its block and its virtual PSM.
  g_events.clear();
  ASSERT_EQ(MCA_ConnectReq(handle_, kOther, kPeerCtrlPsm, 0x36), MCA_SUCCESS);
  const ConnReq other = g_lower.connect_reqs.back();
  chan().connect_cfm(other.cid, L2CAP_CONN_NO_PSM);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_DISCONNECT_IND_EVT);
  EXPECT_EQ(g_events[0].data.disconnect_ind.reason, L2CAP_CONN_NO_PSM);
  EXPECT_EQ(g_lower.registered.count(other.psm), 0u);
}

// Each received request that fails its checks is answered once and the
// channel stays open; nothing reaches the application.
TEST_F(McaTest, ReceivedPduValidationTable) {
  const uint16_t cid = open_incoming();
  take_events();
  struct Row {
    const char *what;
    Bytes pdu;
    std::vector<Bytes> answer;
  };
  const Row rows[] = {
      {"create one byte short", {0x01, 0x00, 0x01, 0x01}, {{0x02, 0x02, 0x00, 0x01}}},
      {"create one byte long", {0x01, 0x00, 0x01, 0x01, 0x00, 0x00}, {{0x02, 0x02, 0x00, 0x01}}},
      {"reconnect one byte long", {0x03, 0x00, 0x02, 0x00}, {{0x04, 0x02, 0x00, 0x02}}},
      {"abort one byte long", {0x05, 0x00, 0x03, 0x00}, {{0x06, 0x02, 0x00, 0x03}}},
      {"delete one byte short", {0x07, 0x00}, {{0x08, 0x02, 0x00, 0x00}}},
      {"reconnect one byte short", {0x03, 0x00}, {{0x04, 0x02, 0x00, 0x00}}},
      {"op code alone", {0x01}, {{0x02, 0x02, 0x00, 0x00}}},
      {"op code 0x0B", {0x0B, 0x00, 0x01}, {{0x00, 0x01, 0x00, 0x00}}},
      {"op code 0x19", {0x19, 0x00, 0x01}, {{0x00, 0x01, 0x00, 0x00}}},
      {"sync capability request", {0x11, 0x01, 0xF4}, {{0x12, 0x0A, 0x01, 0xF4}}},
      {"sync set request", {0x13, 0x00, 0x00, 0x00, 0x01}, {{0x14, 0x0A, 0x00, 0x00}}},
      {"sync info indication", {0x15, 0x00, 0x00}, {}},
      {"empty PDU", {}, {}},
      {"MDL id 0", {0x03, 0x00, 0x00}, {{0x04, 0x05, 0x00, 0x00}}},
      {"MDL id 0xFF00", {0x03, 0xFF, 0x00}, {{0x04, 0x05, 0xFF, 0x00}}},
      {"all MDLs in a reconnect", {0x03, 0xFF, 0xFF}, {{0x04, 0x05, 0xFF, 0xFF}}},
      {"create for a missing MDEP", {0x01, 0x00, 0x01, 0x05, 0x00}, {{0x02, 0x03, 0x00, 0x01}}},
      {"abort while nothing is pending", {0x05, 0x00, 0x01}, {{0x06, 0x07, 0x00, 0x01}}},
      {"a response nobody waits for", {0x02, 0x00, 0x00, 0x01, 0x00}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    rx(cid, r.pdu);
    EXPECT_EQ(take_writes(cid), r.answer);
    EXPECT_EQ(take_events(), std::vector<uint8_t>{});
  }
  EXPECT_EQ(mca_ccb_by_hdl(mcl_)->state, MCA_CCB_OPEN_ST);
  // A delete of all MDLs is answered with success at once and reported.
  rx(cid, {0x07, 0xFF, 0xFF});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x08, 0x00, 0xFF, 0xFF}}));
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_DELETE_IND_EVT});
}

TEST_F(McaTest, RequestWhileTheApplicationHoldsThePreviousOneGets8) {
  const uint16_t cid = open_incoming();
  take_events();
  rx(cid, {0x01, 0x00, 0x01, dep_, 0x00});
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_CREATE_IND_EVT);
  EXPECT_EQ(g_events[0].data.create_ind.mdl_id, 1);
  EXPECT_EQ(g_events[0].data.create_ind.dep_id, dep_);
  take_events();
  rx(cid, {0x03, 0x00, 0x02});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x04, 0x08, 0x00, 0x02}}));
  // The held request is still the one the application may answer.
  EXPECT_EQ(MCA_CreateMdlRsp(mcl_, dep_, 2, 0, MCA_RSP_SUCCESS, &kChnlCfg), MCA_BAD_PARAMS);
  EXPECT_EQ(MCA_CreateMdlRsp(mcl_, dep_, 1, 0, MCA_RSP_BAD_MDEP, nullptr), MCA_SUCCESS);
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x02, 0x03, 0x00, 0x01, 0x00}}));
}

TEST_F(McaTest, PendingControlChannelAnswersAnAbortWithSuccessAndOtherRequestsWith7) {
  const uint16_t cid = open_incoming();
  take_events();
  peer_creates(cid, 0x0010);
  rx(cid, {0x07, 0x00, 0x10});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x08, 0x07, 0x00, 0x10}}));
  rx(cid, {0x05, 0x00, 0x10});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x06, 0x00, 0x00, 0x10}}));
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_ABORT_IND_EVT});
  EXPECT_EQ(mca_ccb_by_hdl(mcl_)->status, MCA_CCB_STAT_NORM);
  EXPECT_FALSE(mca_ccb_uses_mdl_id(mca_ccb_by_hdl(mcl_), 0x0010)) << "the aborted MDL's block is kept";
  // The peer's data channel for the aborted MDL is refused.
  data().connect_ind(kPeer, 0x004A, kDataPsm, 3);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
}

TEST_F(McaTest, CrossingRequestsTheAcceptorServesThePeersAndTheInitiatorIgnoresIt) {
  // We accepted the control channel: our create is dropped for the peer's.
  const uint16_t acp = open_incoming();
  take_events();
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0001, 1, 0, &kChnlCfg), MCA_SUCCESS);
  EXPECT_EQ(take_writes(acp), (std::vector<Bytes>{{0x01, 0x00, 0x01, 0x01, 0x00}}));
  ASSERT_EQ(g_lower.timers_started.size(), 1u);
  EXPECT_EQ(g_lower.timers_started[0].second, kRspTout);
  rx(acp, {0x01, 0x00, 0x02, dep_, 0x00});
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_CREATE_IND_EVT});
  EXPECT_EQ(g_lower.timers_stopped.size(), 1u) << "our request's timer runs on";
  EXPECT_FALSE(mca_ccb_uses_mdl_id(mca_ccb_by_hdl(mcl_), 0x0001)) << "our dropped create keeps its block";
  EXPECT_EQ(MCA_CreateMdlRsp(mcl_, dep_, 2, 0, MCA_RSP_BAD_MDEP, nullptr), MCA_SUCCESS);
  take_writes(acp);

  // We opened the control channel: the peer's request is ignored and ours
  // waits for its answer.
  const uint16_t intr = open_outgoing(kOther);
  take_events();
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0003, 1, 0, &kChnlCfg), MCA_SUCCESS);
  take_writes(intr);
  rx(intr, {0x01, 0x00, 0x04, dep_, 0x00});
  EXPECT_EQ(take_writes(intr), std::vector<Bytes>{});
  EXPECT_EQ(take_events(), std::vector<uint8_t>{});
  rx(intr, {0x02, 0x00, 0x00, 0x03, 0x00});
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_CREATE_CFM_EVT);
  EXPECT_EQ(g_events[0].data.create_cfm.rsp_code, MCA_RSP_SUCCESS);
  // The data channel opens at once with the MDL's settings.
  EXPECT_EQ(g_lower.connect_reqs.back().ertm.preferred_mode, L2CAP_FCR_ERTM_MODE);
  EXPECT_EQ(g_lower.connect_reqs.back().ertm.allowed_modes, 1 << L2CAP_FCR_ERTM_MODE);
}

TEST_F(McaTest, ShortResponsesAreDroppedAndTheTimeoutIsReported) {
  const uint16_t cid = open_outgoing();
  take_events();
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0005, 1, 0x00, &kChnlCfg), MCA_SUCCESS);
  take_writes(cid);
  for (const Bytes &short_rsp : {Bytes{0x02}, Bytes{0x02, 0x00}, Bytes{0x02, 0x00, 0x00, 0x05}, Bytes{0x00, 0x01}}) {
    rx(cid, short_rsp);
    EXPECT_EQ(take_events(), std::vector<uint8_t>{});
  }
  EXPECT_TRUE(g_lower.timers_stopped.empty()) << "a short response stopped the timer";
  ASSERT_EQ(g_lower.timers_started.size(), 1u);
  mca_process_timeout(g_lower.timers_started[0].first);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_RSP_TOUT_IND_EVT});
  mca_process_timeout(g_lower.timers_started[0].first);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{}) << "one expiry, one report";
}

// Every answer that ends our create or reconnect frees its data channel
// block, an error response too: the MDEP (at most 2 MDLs) can go on
// creating on this control channel.
TEST_F(McaTest, EveryAnswerThatEndsARequestFreesItsBlock) {
  const uint16_t cid = open_outgoing();
  take_events();
  struct Answer {
    const char *what;
    uint8_t op;  // the request: create or reconnect
    Bytes rsp;   // its answer, for MDL id 0x0001 + round
    uint8_t event;
  };
  const Answer answers[] = {
      {"create, error response", MCA_OP_MDL_CREATE_REQ, {0x00, MCA_RSP_BAD_OP, 0x00}, MCA_ERROR_RSP_EVT},
      {"create, refused", MCA_OP_MDL_CREATE_REQ, {0x02, MCA_RSP_MDEP_BUSY, 0x00}, MCA_CREATE_CFM_EVT},
      {"reconnect, error response", MCA_OP_MDL_RECONNECT_REQ, {0x00, MCA_RSP_BAD_MDL, 0x00}, MCA_ERROR_RSP_EVT},
      {"reconnect, refused", MCA_OP_MDL_RECONNECT_REQ, {0x04, MCA_RSP_BAD_MDL, 0x00}, MCA_RECONNECT_CFM_EVT},
  };
  uint8_t round = 0;
  for (const Answer &a : answers) {
    for (int i = 0; i < 3; ++i, ++round) {
      SCOPED_TRACE(testing::Message() << a.what << " " << i);
      const uint16_t id = static_cast<uint16_t>(0x0001 + round);
      const tMCA_RESULT r = a.op == MCA_OP_MDL_CREATE_REQ
                                ? MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, id, 1, 0, &kChnlCfg)
                                : MCA_ReconnectMdl(mcl_, dep_, kPeerDataPsm, id, &kChnlCfg);
      ASSERT_EQ(r, MCA_SUCCESS);
      EXPECT_EQ(take_writes(cid).size(), 1u);
      Bytes rsp = a.rsp;
      rsp.push_back(static_cast<uint8_t>(id));
      if (rsp[0] == MCA_OP_MDL_CREATE_RSP) rsp.push_back(0x00);
      rx(cid, rsp);
      EXPECT_EQ(take_events(), std::vector<uint8_t>{a.event});
      EXPECT_FALSE(mca_ccb_uses_mdl_id(mca_ccb_by_hdl(mcl_), id)) << "its block is kept";
      EXPECT_EQ(mca_ccb_by_hdl(mcl_)->p_tx_req, nullptr);
    }
  }
  EXPECT_EQ(g_lower.connect_reqs.size(), 1u) << "no data channel was opened";
}

// A create answered with success is pending until its data channel opens;
// another answer to it, a second success or an error, is dropped: it
// opens no second data channel and reports nothing.
TEST_F(McaTest, AnAnsweredRequestTakesNoSecondAnswer) {
  const uint16_t cid = we_create(0x0009);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_CREATE_CFM_EVT});
  ASSERT_EQ(g_lower.connect_reqs.size(), 2u) << "the control channel, then the data channel";
  for (const Bytes &again : {Bytes{0x02, 0x00, 0x00, 0x09, 0x00}, Bytes{0x00, 0x05, 0x00, 0x09}}) {
    rx(cid, again);
    EXPECT_EQ(take_events(), std::vector<uint8_t>{});
    EXPECT_EQ(g_lower.connect_reqs.size(), 2u) << "a second data channel";
    EXPECT_EQ(mca_ccb_by_hdl(mcl_)->status, MCA_CCB_STAT_PENDING);
  }
  // The one data channel opens as ever.
  const ConnReq dreq = g_lower.connect_reqs.back();
  chan().connect_cfm(dreq.cid, L2CAP_CONN_OK);
  configure(dreq.cid, 900);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_OPEN_CFM_EVT});
  EXPECT_EQ(mca_ccb_by_hdl(mcl_)->status, MCA_CCB_STAT_NORM);
}

// The response timeout ends the request: the application is told, the
// request and its block are freed, the next request goes out, and the
// late answer opens nothing.
TEST_F(McaTest, TheResponseTimeoutEndsTheRequest) {
  const uint16_t cid = open_outgoing();
  take_events();
  for (uint16_t id = 0x0011; id <= 0x0014; ++id) {  // more than the MDEP's 2 MDLs
    SCOPED_TRACE(id);
    const bool create = id % 2 == 1;
    const tMCA_RESULT r = create ? MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, id, 1, 0x00, &kChnlCfg)
                                 : MCA_ReconnectMdl(mcl_, dep_, kPeerDataPsm, id, &kChnlCfg);
    ASSERT_EQ(r, MCA_SUCCESS) << "refused as busy";
    EXPECT_EQ(take_writes(cid).size(), 1u);
    mca_process_timeout(g_lower.timers_started.back().first);
    EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_RSP_TOUT_IND_EVT});
    EXPECT_EQ(mca_ccb_by_hdl(mcl_)->p_tx_req, nullptr);
    EXPECT_FALSE(mca_ccb_uses_mdl_id(mca_ccb_by_hdl(mcl_), id));
    // The late success.
    if (create) {
      rx(cid, {0x02, 0x00, uint8_t(id >> 8), uint8_t(id), 0x00});
    } else {
      rx(cid, {0x04, 0x00, uint8_t(id >> 8), uint8_t(id)});
    }
    EXPECT_EQ(take_events(), std::vector<uint8_t>{});
    EXPECT_EQ(g_lower.connect_reqs.size(), 1u) << "a data channel opened";
    EXPECT_EQ(mca_ccb_by_hdl(mcl_)->status, MCA_CCB_STAT_NORM);
  }
}

TEST_F(McaTest, MdlCreatedByUsCarriesDataBothWaysAndClosesWithOurEvent) {
  const uint16_t cid = we_create(0x0007);
  take_events();
  const ConnReq dreq = g_lower.connect_reqs.back();
  chan().connect_cfm(dreq.cid, L2CAP_CONN_OK);
  const tL2CAP_CHNL_CFG &ours = g_lower.config_reqs.back().second;
  EXPECT_EQ(ours.mtu, kChnlCfg.data_mtu);
  EXPECT_EQ(ours.fcr.mps, 600);
  EXPECT_TRUE(ours.fcs_present);
  EXPECT_EQ(ours.fcs, 1);
  configure(dreq.cid, 900);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_OPEN_CFM_EVT);
  EXPECT_EQ(g_events[0].data.open_cfm.mtu, 900);
  const tMCA_DL mdl = g_events[0].data.open_cfm.mdl;
  EXPECT_EQ(MCA_GetL2CapChannel(mdl), dreq.cid);
  EXPECT_EQ(mca_ccb_by_hdl(mcl_)->status, MCA_CCB_STAT_NORM);
  take_events();

  BT_HDR *out = make_sdu({1, 2, 3});
  EXPECT_EQ(MCA_WriteReq(mdl, out), MCA_SUCCESS);
  EXPECT_EQ(take_writes(dreq.cid), (std::vector<Bytes>{{1, 2, 3}}));
  chan().data_ind(dreq.cid, make_sdu({9, 8}));
  ASSERT_EQ(g_data.size(), 1u);
  EXPECT_EQ(g_data[0].second, (Bytes{9, 8}));

  // A write that congests the channel reports it; further writes wait.
  g_lower.write_result = L2CAP_DW_CONGESTED;
  EXPECT_EQ(MCA_WriteReq(mdl, make_sdu({4})), MCA_SUCCESS);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_CONG_CHG_EVT});
  BT_HDR *held = make_sdu({5});
  EXPECT_EQ(MCA_WriteReq(mdl, held), MCA_BUSY);
  GKI_freebuf(held);
  chan().congestion_status(dreq.cid, false);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_CONG_CHG_EVT});

  EXPECT_EQ(MCA_CloseReq(mdl), MCA_SUCCESS);
  EXPECT_EQ(g_lower.disconnect_reqs.back(), dreq.cid);
  chan().disconnect_cfm(dreq.cid, 0);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_CLOSE_CFM_EVT);
  EXPECT_EQ(g_events[0].data.close_cfm.mdl_id, 0x0007);
  take_events();

  // The control channel's loss is reported once.
  chan().disconnect_ind(cid, true);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_DISCONNECT_IND_EVT});
}

// A reconfiguration of the open control channel and of an open data
// channel, the peer's and our own request confirmed again, is answered and
// opens nothing again: no second connect or open event, and the data
// channel still carries data.
TEST_F(McaTest, AReconfigurationOfAnOpenChannelOpensNothingAgain) {
  const uint16_t cid = we_create(0x0007);
  take_events();
  const ConnReq dreq = g_lower.connect_reqs.back();
  chan().connect_cfm(dreq.cid, L2CAP_CONN_OK);
  configure(dreq.cid, 900);
  ASSERT_EQ(g_events.size(), 1u);
  ASSERT_EQ(g_events[0].event, MCA_OPEN_CFM_EVT);
  const tMCA_DL mdl = g_events[0].data.open_cfm.mdl;
  take_events();
  for (const uint16_t c : {cid, dreq.cid}) {
    SCOPED_TRACE(c == cid ? "control channel" : "data channel");
    g_lower.config_rsps.clear();
    configure(c, 500);
    ASSERT_EQ(g_lower.config_rsps.size(), 1u);
    EXPECT_EQ(g_lower.config_rsps[0].second.result, L2CAP_CFG_OK);
    EXPECT_EQ(take_events(), std::vector<uint8_t>{});
    EXPECT_EQ(mca_cb.tc_tbl[mca_cb.lcid_tbl[c - MCA_FIRST_LCID]].state, MCA_TC_ST_OPEN);
  }
  EXPECT_EQ(MCA_WriteReq(mdl, make_sdu({1, 2, 3})), MCA_SUCCESS);
  EXPECT_EQ(take_writes(dreq.cid), (std::vector<Bytes>{{1, 2, 3}}));
}

TEST_F(McaTest, MdlCreatedByThePeerOpensWithTheSettingsOfOurAnswer) {
  const uint16_t cid = open_incoming();
  take_events();
  peer_creates(cid, 0x0020);
  data().connect_ind(kPeer, 0x004B, kDataPsm, 4);
  ASSERT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_OK);
  ASSERT_TRUE(g_lower.connect_rsps.back().ertm);
  EXPECT_EQ(g_lower.connect_rsps.back().ertm->allowed_modes, 1 << L2CAP_FCR_ERTM_MODE);
  configure(0x004B, 700);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].event, MCA_OPEN_IND_EVT);
  EXPECT_EQ(g_events[0].data.open_ind.mdl_id, 0x0020);
  EXPECT_EQ(g_events[0].data.open_ind.mtu, 700);
  take_events();
  // A second data channel for it is refused.
  data().connect_ind(kPeer, 0x004C, kDataPsm, 5);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  // The peer closes it.
  data().disconnect_ind(0x004B, true);
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_CLOSE_IND_EVT});
}

TEST_F(McaTest, IncomingDataChannelForAnMdlWithoutSettingsIsRefusedWith4) {
  const uint16_t cid = open_incoming();
  take_events();
  peer_creates(cid, 0x0030, nullptr);
  data().connect_ind(kPeer, 0x004D, kDataPsm, 4);
  ASSERT_FALSE(g_lower.connect_rsps.empty());
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(g_lower.connect_rsps.back().status, L2CAP_CONN_NO_RESOURCES);
  EXPECT_FALSE(g_lower.connect_rsps.back().ertm);
  // A channel from a peer without a control channel too.
  data().connect_ind(kOther, 0x004E, kDataPsm, 4);
  EXPECT_EQ(g_lower.connect_rsps.back().result, L2CAP_CONN_NO_RESOURCES);
}

TEST_F(McaTest, DataChannelAllocationFollowsEachMdepsLimit) {
  // MDEP 2 may hold one data channel, so only the control channel's first
  // block; MDEP 3 all four.
  tMCA_MDEP_CFG one{1, 1, data_cb};
  tMCA_MDEP_CFG four{1, 4, data_cb};
  tMCA_DEP dep_one = 0, dep_four = 0;
  ASSERT_EQ(MCA_CreateDep(handle_, &dep_one, &one), MCA_SUCCESS);
  ASSERT_EQ(MCA_CreateDep(handle_, &dep_four, &four), MCA_SUCCESS);
  const uint16_t cid = open_incoming();
  take_events();
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl_);
  tMCA_MDL_BLOCK *p_first = mca_dcb_first(p_ccb);

  ASSERT_EQ(mca_dcb_alloc(p_ccb, dep_one), p_first);
  EXPECT_EQ(mca_dcb_alloc(p_ccb, dep_one), nullptr) << "a second block for a max_mdl 1 MDEP";
  mca_dcb_dealloc(p_first, tMCA_EVT_DATA{});
  // The first block taken by another MDEP leaves none for it.
  ASSERT_EQ(mca_dcb_alloc(p_ccb, dep_four), p_first);
  EXPECT_EQ(mca_dcb_alloc(p_ccb, dep_one), nullptr);
  for (int i = 1; i < MCA_NUM_MDLS; ++i) ASSERT_EQ(mca_dcb_alloc(p_ccb, dep_four), p_first + i);
  for (int i = 0; i < MCA_NUM_MDLS; ++i) p_first[i].mdl_id = static_cast<uint16_t>(0x0100 + i);

  // With all four blocks taken by MDEP 3, the peer's create for MDEP 1 gets
  // code 4, and one for MDEP 3 too (its limit reached).
  rx(cid, {0x01, 0x00, 0x01, dep_, 0x00});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x02, 0x04, 0x00, 0x01}}));
  rx(cid, {0x01, 0x00, 0x02, dep_four, 0x00});
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x02, 0x04, 0x00, 0x02}}));
  EXPECT_EQ(take_events(), std::vector<uint8_t>{});
  // A reconnect is held for the application; its success answer finds no
  // block and goes out as "MDEP busy".
  rx(cid, {0x03, 0x00, 0x05});
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_RECONNECT_IND_EVT});
  EXPECT_EQ(MCA_ReconnectMdlRsp(mcl_, dep_, 0x0005, MCA_RSP_SUCCESS, &kChnlCfg), MCA_NO_RESOURCES);
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x04, 0x04, 0x00, 0x05}}));
  for (int i = 0; i < MCA_NUM_MDLS; ++i) mca_dcb_dealloc(p_first + i, tMCA_EVT_DATA{});
}

TEST_F(McaTest, ApiRefusalTable) {
  EXPECT_EQ(MCA_WriteReq(1, nullptr), MCA_BAD_HANDLE);
  tMCA_MDEP_CFG big{1, 5, data_cb};
  tMCA_DEP dep = 0;
  EXPECT_EQ(MCA_CreateDep(handle_, &dep, &big), MCA_BAD_PARAMS);
  tMCA_MDEP_CFG echo{MCA_ECHO_MDEP, 1, data_cb};
  EXPECT_EQ(MCA_CreateDep(handle_, &dep, &echo), MCA_SUCCESS);
  EXPECT_EQ(dep, MCA_ECHO_MDEP);
  EXPECT_EQ(MCA_CreateDep(handle_, &dep, &echo), MCA_NO_RESOURCES);
  EXPECT_EQ(MCA_CreateDep(0, &dep, &echo), MCA_BAD_HANDLE);
  EXPECT_EQ(MCA_DeleteDep(handle_, 13), MCA_BAD_HANDLE);
  EXPECT_EQ(MCA_DeleteDep(handle_, 5), MCA_BAD_HANDLE);

  const uint16_t cid = open_outgoing();
  take_events();
  struct Row {
    const char *what;
    uint16_t mdl_id;
    uint8_t peer_dep;
    tMCA_RESULT result;
  };
  for (const Row &r : {Row{"MDL id 0", 0x0000, 1, MCA_BAD_PARAMS}, Row{"MDL id 0xFF00", 0xFF00, 1, MCA_BAD_PARAMS},
                       Row{"peer MDEP 0x80", 0x0001, 0x80, MCA_BAD_PARAMS}}) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, r.mdl_id, r.peer_dep, 0, &kChnlCfg), r.result);
  }
  EXPECT_EQ(MCA_CreateMdl(0, dep_, kPeerDataPsm, 1, 1, 0, &kChnlCfg), MCA_BAD_HANDLE);
  EXPECT_EQ(MCA_Delete(mcl_, 0x0000), MCA_BAD_PARAMS);
  EXPECT_EQ(MCA_Abort(mcl_), MCA_NO_RESOURCES) << "an abort with nothing pending";
  EXPECT_EQ(MCA_DataChnlCfg(mcl_, &kChnlCfg), MCA_NO_RESOURCES);
  EXPECT_TRUE(take_writes(cid).empty());

  // An MDL id in use on the control channel.
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0009, 1, 0, &kChnlCfg), MCA_SUCCESS);
  take_writes(cid);
  EXPECT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0008, 1, 0, &kChnlCfg), MCA_BUSY) << "a request outstanding";
  rx(cid, {0x02, 0x00, 0x00, 0x09, 0x00});
  const uint16_t dcid9 = g_lower.connect_reqs.back().cid;
  chan().connect_cfm(dcid9, L2CAP_CONN_OK);
  configure(dcid9);
  EXPECT_EQ(take_events(), (std::vector<uint8_t>{MCA_CREATE_CFM_EVT, MCA_OPEN_CFM_EVT}));
  EXPECT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x0009, 1, 0, &kChnlCfg), MCA_BAD_MDL_ID);

  // An abort while pending closes the MDL and names it.
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x000A, 1, 0, &kChnlCfg), MCA_SUCCESS);
  take_writes(cid);
  rx(cid, {0x02, 0x00, 0x00, 0x0A, 0x00});
  const uint16_t dcid10 = g_lower.connect_reqs.back().cid;
  take_events();
  EXPECT_EQ(MCA_Abort(mcl_), MCA_SUCCESS);
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x05, 0x00, 0x0A}}));
  EXPECT_EQ(g_lower.disconnect_reqs.back(), dcid10);
  rx(cid, {0x06, 0x00, 0x00, 0x0A});
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_ABORT_CFM_EVT});
  chan().disconnect_cfm(dcid10, 0);
  take_events();

  // A congested control channel.
  chan().congestion_status(cid, true);
  EXPECT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x000C, 1, 0, &kChnlCfg), MCA_BUSY);
  EXPECT_EQ(MCA_Delete(mcl_, MCA_ALL_MDL_ID), MCA_BUSY);
  chan().congestion_status(cid, false);
  EXPECT_EQ(MCA_Delete(mcl_, MCA_ALL_MDL_ID), MCA_SUCCESS);
  EXPECT_EQ(take_writes(cid), (std::vector<Bytes>{{0x07, 0xFF, 0xFF}}));
  rx(cid, {0x08, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(take_events(), std::vector<uint8_t>{MCA_DELETE_CFM_EVT});

  // A write before the data channel opens.
  ASSERT_EQ(MCA_CreateMdl(mcl_, dep_, kPeerDataPsm, 0x000B, 1, 0, &kChnlCfg), MCA_SUCCESS);
  rx(cid, {0x02, 0x00, 0x00, 0x0B, 0x00});
  take_events();
  tMCA_DL mdl = 0;
  for (const tMCA_MDL_BLOCK &dcb : mca_cb.dcb)
    if (dcb.state != MCA_DCB_NULL_ST && dcb.mdl_id == 0x000B) mdl = mca_dcb_to_hdl(&dcb);
  ASSERT_NE(mdl, 0);
  BT_HDR *early = make_sdu({1});
  EXPECT_EQ(MCA_WriteReq(mdl, early), MCA_BUSY);
  GKI_freebuf(early);
}

TEST_F(McaTest, RegistrationChecksThePsms) {
  tMCA_REG_INFO even{5, 0x1002, 0x1003, 0};
  EXPECT_EQ(MCA_Register(&even, ctrl_cb), 0);
  tMCA_REG_INFO bit8{5, 0x1101, 0x1003, 0};
  EXPECT_EQ(MCA_Register(&bit8, ctrl_cb), 0);
  tMCA_REG_INFO initiator_only{5, 0, 0x1003, 0};
  const tMCA_HANDLE h = MCA_Register(&initiator_only, ctrl_cb);
  ASSERT_NE(h, 0);
  EXPECT_EQ(mca_rcb_by_handle(h)->reg.data_psm, 0) << "a data PSM without a control PSM";
  MCA_Deregister(h);
  EXPECT_EQ(mca_rcb_by_handle(h), nullptr);
  // Both PSMs of the fixture's registration serve, with security for both.
  ASSERT_GE(g_lower.sec_levels.size(), 2u);
  EXPECT_EQ(g_lower.sec_levels[0].service_id, 46);
  EXPECT_EQ(g_lower.sec_levels[1].service_id, 47);
}

}  // namespace
}  // namespace mcatest
