// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// GAP connections on the air against the scripted controller, through the
// real L2CAP: a remote device (the L2CAP peer) answers a GAP client's page
// and channel, and the timer lists are advanced by hand. How the client's
// record ends when the peer refuses, never answers, refuses our
// configuration or disconnects; the peer's MTU when it names none; data
// written before the record opens. Every scene ends with every pool back at
// its baseline, and every frame the stack sent passes the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hci_snoop_wraps.h"
#include "bte_main.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gap_api.h"
#include "gap_int.h"
#include "gki_task_kit.h"
#include "hcidefs.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"

namespace gapair {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
// Every frame of these scenes fits one ACL packet: nothing stands in for the
// transport's cutting here.
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kOpCreateConnection = 0x0405;
constexpr uint16_t kPsm = 0x1201;
constexpr uint16_t kPeerCid = 0x0070;

std::vector<std::string> g_events;
void on_conn(uint16_t handle, uint16_t event) {
  char line[32];
  snprintf(line, sizeof line, "h%u 0x%x", handle, event);
  g_events.push_back(line);
}

class GapAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    btsnoop_open(log_.c_str(), false);
    script_.answer_bringup();
    l2cair::answer_link_manager(script_);
    std::string error;
    ASSERT_TRUE(rig_.attach(script_, &error)) << error;
    peer_ = std::make_unique<L2capPeer>(script_, kPeerAddr, kAclSize);
    peer_->answer_link_commands();
    peer_->set_auto_complete(true);
    run([] {
      l2c_init();
      GAP_Init();

      btu_cb.hcit_acl_data_size = kAclSize;
      btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(kAclSize + HCI_DATA_PREAMBLE_SIZE);
      l2c_link_processs_num_bufs(8);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const tGAP_CONN &ccb : gap_cb.ccb_pool) EXPECT_EQ(ccb.conn_state, GAP_CCB_STATE_IDLE) << "a GAP record is left";
      EXPECT_EQ(l2cu_find_rcb_by_psm(kPsm), nullptr) << "the PSM is still registered";
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }
  void flush() {
    ASSERT_TRUE(script_.wait_done(5s));
    rig_.sync();
  }
  std::vector<std::string> events() {
    flush();
    std::vector<std::string> out;
    run([&] { out.swap(g_events); });
    return out;
  }

  // A client record to the peer; by default no FCR option, basic mode only.
  uint16_t open_client(uint16_t security = 0, const tL2CAP_CHNL_CFG *p_cfg = nullptr, uint8_t modes = 0) {
    uint16_t handle = GAP_INVALID_HANDLE;
    tL2CAP_CHNL_CFG cfg = {};
    cfg.mtu_present = true;
    cfg.mtu = 1000;
    if (p_cfg != nullptr) cfg = *p_cfg;
    run([&] { handle = GAP_ConnOpen("GAP air", 62, false, kPeer, kPsm, &cfg, security, modes, on_conn); });
    return handle;
  }

  // The page the client starts, answered; the information exchange.
  void link_up() {
    if (!peer_->wait_hci_command(kOpCreateConnection, 2s)) {
      std::string seen;
      for (const Bytes &b : script_.received()) {
        char t[16];
        snprintf(t, sizeof t, " %02x%02x%02x", b.size() > 0 ? b[0] : 0, b.size() > 1 ? b[1] : 0, b.size() > 2 ? b[2] : 0);
        seen += t;
      }
      FAIL() << "no page; received" << seen;
    }
    // A legacy peer, known as such: the channel's security decides at once
    // (no pairing) when the link is up.
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
    peer_->connection_complete(0x00, kHandle);
    l2cair::link_read(script_, kHandle, kPeerAddr);
    const auto info = peer_->wait_command(air::kInformationRequest, 2s);
    ASSERT_TRUE(info);
    Bytes mask;
    air::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
    peer_->send_signalling(kHandle, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
  }
  // The client's Connection Request; its source CID.
  uint16_t connection_request() {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    if (!req) {
      ADD_FAILURE() << "no Connection Request";
      return 0;
    }
    EXPECT_EQ(req->cmd.u16(0), kPsm);
    req_id_ = req->cmd.id;
    return req->cmd.u16(2);
  }
  // Accepts the channel; returns our Configuration Request.
  air::SigCommand accept(uint16_t scid) {
    peer_->send_signalling(kHandle, {air::connection_response(req_id_, kPeerCid, scid, L2CAP_CONN_OK)});
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    if (!cfg) ADD_FAILURE() << "no Configuration Request";
    return cfg ? cfg->cmd : air::SigCommand{};
  }
  // The peer's Configuration Request with `options`; our answer's result.
  uint16_t peer_configures(const Bytes &options) {
    peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), scid_, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    if (!rsp) ADD_FAILURE() << "no Configuration Response";
    return rsp ? rsp->cmd.u16(4) : 0xFFFF;
  }
  void peer_answers_config(const air::SigCommand &our_req, uint16_t result) {
    peer_->send_signalling(kHandle, {air::configuration_response(our_req.id, scid_, 0, result)});
    flush();
  }
  // The stack's Disconnection Request, answered.
  void answer_disconnection() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "no Disconnection Request";
    EXPECT_EQ(disc->cmd.u16(0), kPeerCid);
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
  }
  // A channel up to the open record.
  uint16_t open_channel(const Bytes &peer_options = air::mtu_option(800)) {
    const uint16_t handle = open_client();
    EXPECT_NE(handle, GAP_INVALID_HANDLE);
    link_up();
    scid_ = connection_request();
    const air::SigCommand ours = accept(scid_);
    EXPECT_EQ(peer_configures(peer_options), L2CAP_CFG_OK);
    peer_answers_config(ours, L2CAP_CFG_OK);
    return handle;
  }
  // The frames the stack sent on the peer's channel, their lengths.
  std::vector<size_t> data_lengths() {
    std::vector<size_t> out;
    for (const air::Frame &f : peer_->frames())
      if (f.cid == kPeerCid) out.push_back(f.payload.size());
    return out;
  }

  qxtest::TempDir dir_;
  const std::string log_ = dir_.file("btsnoop_hci.log");
  qxtest::StackRig rig_;
  qxtest::ScriptedController script_;
  std::unique_ptr<L2capPeer> peer_;
  qxtest::PoolUse baseline_{};
  uint8_t req_id_ = 0;
  uint16_t scid_ = 0;
};

// The peer refuses the channel: the record closes at once and its PSM goes.
TEST_F(GapAirTest, RefusedChannelClosesTheRecord) {
  const uint16_t handle = open_client();
  ASSERT_EQ(handle, 0);
  link_up();
  const uint16_t scid = connection_request();
  peer_->send_signalling(kHandle, {air::connection_response(req_id_, 0, scid, L2CAP_CONN_NO_RESOURCES)});
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x101"});
  run([] { EXPECT_EQ(GAP_ConnGetL2CAPCid(0), 0); });
}

// The peer never answers the Connection Request: L2CAP's timeout ends the
// channel and the record closes.
TEST_F(GapAirTest, UnansweredChannelClosesTheRecordAtL2capsTimeout) {
  ASSERT_EQ(open_client(), 0);
  link_up();
  connection_request();
  // The idle stack's liveness probe runs meanwhile.
  script_.answer_always(0x0000, {qxtest::h4::command_status(0x0000, 0x00)});
  rig_.advance_main_list(59);
  EXPECT_EQ(events(), std::vector<std::string>{});
  rig_.advance_main_list(2);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x101"});
}

// The peer refuses our configuration: the channel is disconnected (L2CAP
// would keep it, owned by nobody) and the record closes.
TEST_F(GapAirTest, RefusedConfigurationDisconnectsAndClosesTheRecord) {
  ASSERT_EQ(open_client(), 0);
  link_up();
  scid_ = connection_request();
  const air::SigCommand ours = accept(scid_);
  EXPECT_EQ(peer_configures(air::mtu_option(800)), L2CAP_CFG_OK);
  peer_answers_config(ours, L2CAP_CFG_FAILED_NO_REASON);
  answer_disconnection();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x101"});
}

// A client asking for authorization checks its channel itself once L2CAP
// has opened it. Nothing here can authorize: the check fails, the channel
// is disconnected and the user hears 0x101 (the record is not left waiting
// for ever).
TEST_F(GapAirTest, FailedSecurityCheckOfAClientDisconnectsAndClosesTheRecord) {
  ASSERT_EQ(open_client(BTM_SEC_OUT_AUTHORIZE), 0);
  link_up();
  scid_ = connection_request();
  peer_->send_signalling(kHandle, {air::connection_response(req_id_, kPeerCid, scid_, L2CAP_CONN_OK)});
  answer_disconnection();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x101"});
  EXPECT_FALSE(peer_->wait_command(air::kConfigurationRequest, 50ms)) << "the refused channel was configured";
}

// Open after both configurations; the peer's 800 bytes cut our writes; what
// it sends is queued and announced; the peer's disconnection is answered
// and closes the record with both queues emptied.
TEST_F(GapAirTest, PeerMtuCutsWritesAndThePeersDisconnectionClosesTheRecord) {
  const uint16_t handle = open_channel();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x100"});
  uint16_t status = 0, written = 0, mtu = 0;
  const Bytes data(2000, 0x5A);
  run([&] {
    mtu = GAP_ConnGetRemMtuSize(handle);
    status = GAP_ConnWriteData(handle, data.data(), static_cast<uint16_t>(data.size()), &written);
  });
  EXPECT_EQ(mtu, 800);
  EXPECT_EQ(status, GAP_SUCCESS);
  EXPECT_EQ(written, 2000);
  flush();
  EXPECT_EQ(data_lengths(), (std::vector<size_t>{800, 800, 400}));

  // Two SDUs from the peer wait unread in the receive queue.
  peer_->send_frame(kHandle, scid_, Bytes(300, 0x11));
  peer_->send_frame(kHandle, scid_, Bytes(200, 0x22));
  EXPECT_EQ(events(), (std::vector<std::string>{"h0 0x102", "h0 0x102"}));
  uint32_t queued = 0;
  run([&] { EXPECT_EQ(GAP_GetRxQueueCnt(handle, &queued), GAP_SUCCESS); });
  EXPECT_EQ(queued, 500u);

  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), scid_, kPeerCid)});
  ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x101"});
}

// A peer that names no MTU has the protocol's 672: writes are cut there,
// where a larger SDU would be refused by L2CAP and lost.
TEST_F(GapAirTest, PeerWithoutAnMtuGetsSdusOfTheDefaultSize) {
  const uint16_t handle = open_channel(Bytes{});
  uint16_t status = 0, written = 0, mtu = 0;
  const Bytes data(1000, 0x33);
  run([&] {
    mtu = GAP_ConnGetRemMtuSize(handle);
    status = GAP_ConnWriteData(handle, data.data(), static_cast<uint16_t>(data.size()), &written);
  });
  EXPECT_EQ(mtu, L2CAP_DEFAULT_MTU);
  EXPECT_EQ(status, GAP_SUCCESS);
  flush();
  EXPECT_EQ(data_lengths(), (std::vector<size_t>{672, 328}));
  run([&] { EXPECT_EQ(GAP_ConnClose(handle), GAP_SUCCESS); });
  answer_disconnection();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x100"}) << "a closing user is not told";
}

// A caller's buffer needs L2CAP's 13 bytes in front; data from the peer
// before the record opens is dropped.
TEST_F(GapAirTest, CallerBuffersAndEarlyData) {
  const uint16_t handle = open_client();
  link_up();
  scid_ = connection_request();
  const air::SigCommand ours = accept(scid_);
  EXPECT_EQ(peer_configures(air::mtu_option(800)), L2CAP_CFG_OK);
  // Only the peer's configuration is done: data now is not the user's.
  peer_->send_frame(kHandle, scid_, Bytes(10, 0x44));
  flush();
  peer_answers_config(ours, L2CAP_CFG_OK);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x100"});
  run([&] {
    uint32_t queued = 9;
    EXPECT_EQ(GAP_GetRxQueueCnt(handle, &queued), GAP_SUCCESS);
    EXPECT_EQ(queued, 0u);
    auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(3));
    p_buf->offset = 12;
    p_buf->len = 4;
    EXPECT_EQ(GAP_ConnBTWrite(handle, p_buf), GAP_ERR_BUF_OFFSET);
    p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(3));
    p_buf->offset = GAP_MIN_BUF_OFFSET;
    p_buf->len = 4;
    memset(reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset, 0x66, 4);
    EXPECT_EQ(GAP_ConnBTWrite(handle, p_buf), GAP_SUCCESS);
  });
  flush();
  EXPECT_EQ(data_lengths(), std::vector<size_t>{4});
  // The peer's frame reaches GAP_ConnBTRead whole.
  peer_->send_frame(kHandle, scid_, Bytes(7, 0x77));
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x102"});
  run([&] {
    BT_HDR *p_buf = nullptr;
    EXPECT_EQ(GAP_ConnBTRead(handle, &p_buf), GAP_SUCCESS);
    ASSERT_NE(p_buf, nullptr);
    EXPECT_EQ(p_buf->len, 7);
    GKI_freebuf(p_buf);
    EXPECT_EQ(GAP_ConnBTRead(handle, &p_buf), GAP_NO_DATA_AVAIL);
    EXPECT_EQ(p_buf, nullptr);
    EXPECT_EQ(GAP_ConnClose(handle), GAP_SUCCESS);
  });
  answer_disconnection();
}

// A client asking for the enhanced retransmission mode: the mode is
// negotiated, the peer's MTU above what a buffer of the user's transmit
// pool holds is capped there (4160 - 21), and a write leaves as an I-frame
// with TxSeq 0 and an FCS.
TEST_F(GapAirTest, ErtmClientCapsThePeerMtuAtItsPoolAndSendsIFrames) {
  tL2CAP_CHNL_CFG cfg = {};
  cfg.mtu_present = true;
  cfg.mtu = 1000;
  cfg.fcr_present = true;
  cfg.fcr = {L2CAP_FCR_ERTM_MODE, 8, 3, 0, 0, 500};
  const uint16_t handle = open_client(0, &cfg, L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_BASIC);
  ASSERT_EQ(handle, 0);
  link_up();
  scid_ = connection_request();
  const air::SigCommand ours = accept(scid_);
  bool asks_ertm = false;
  for (const auto &o : ours.options(4)) asks_ertm |= o.type == 0x04 && !o.value.empty() && o.value[0] == 0x03;
  EXPECT_TRUE(asks_ertm) << air::describe(ours);
  // Both options at their full size, then copied in (the armhf compiler
  // misreads an insert into a small vector as out of bounds).
  const Bytes mtu_opt = air::mtu_option(5000);
  const Bytes fcr = air::fcr_option(L2CAP_FCR_ERTM_MODE, 8, 3, 0, 0, 500);
  Bytes options(mtu_opt.size() + fcr.size());
  std::copy(fcr.begin(), fcr.end(), std::copy(mtu_opt.begin(), mtu_opt.end(), options.begin()));
  EXPECT_EQ(peer_configures(options), L2CAP_CFG_OK);
  peer_->send_signalling(kHandle, {air::configuration_response(ours.id, scid_, 0, L2CAP_CFG_OK,
                                                               air::fcr_option(L2CAP_FCR_ERTM_MODE, 8, 3, 2000,
                                                                               12000, 500))});
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x100"});

  uint16_t mtu = 0, status = 0, written = 0;
  uint8_t mode = 0;
  const Bytes data(100, 0x5C);
  run([&] {
    mtu = GAP_ConnGetRemMtuSize(handle);
    mode = L2CA_GetChnlFcrMode(GAP_ConnGetL2CAPCid(handle));
    status = GAP_ConnWriteData(handle, data.data(), static_cast<uint16_t>(data.size()), &written);
  });
  EXPECT_EQ(mode, L2CAP_FCR_ERTM_MODE);
  EXPECT_EQ(mtu, 4160 - 21);
  EXPECT_EQ(status, GAP_SUCCESS);
  const auto frame = peer_->wait_frame(kPeerCid, 2s);
  ASSERT_TRUE(frame);
  // control(2) data FCS(2); an I-frame (bit 0 clear) with TxSeq 0.
  ASSERT_EQ(frame->payload.size(), 104u);
  EXPECT_EQ(frame->payload[0] & 0x7F, 0x00);
  EXPECT_EQ(Bytes(frame->payload.begin() + 2, frame->payload.end() - 2), data);
  run([&] { EXPECT_EQ(GAP_ConnClose(handle), GAP_SUCCESS); });
  answer_disconnection();
}

}  // namespace
}  // namespace gapair
