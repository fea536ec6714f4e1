// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// GAP connections on the air against the scripted controller, through the
// real L2CAP: a remote device (the L2CAP peer) answers a GAP client's page
// and channel, and the timer lists are advanced by hand. How the client's
// record ends when the peer refuses, never answers, refuses our
// configuration or disconnects; the peer's MTU when it names none; data
// written before the record opens; an ERTM client's stream past the peer's
// window, with our acknowledgements, polls and retransmissions. Every scene
// ends with every pool back at its baseline, every ACL packet leaves room
// for the transport's packet type, and every frame the stack sent passes
// the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

class GapAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_events.clear();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      l2c_init();
      GAP_Init();
      l2cair::controller_buffers(kAclSize, 8);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    // The H4 transport sends nothing without room for the packet type.
    EXPECT_EQ(rig_.acl_without_headroom(), 0u) << "ACL packets that would never reach the controller";
    run([] {
      for (const tGAP_CONN &ccb : gap_cb.ccb_pool) EXPECT_EQ(ccb.conn_state, GAP_CCB_STATE_IDLE) << "a GAP record is left";
      EXPECT_EQ(l2cu_find_rcb_by_psm(kPsm), nullptr) << "the PSM is still registered";
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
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

  // A client record asking for the enhanced retransmission mode: MTU 1000,
  // window 8, 3 transmissions, MPS 500.
  uint16_t open_ertm_client(uint8_t modes) {
    tL2CAP_CHNL_CFG cfg = {};
    cfg.mtu_present = true;
    cfg.mtu = 1000;
    cfg.fcr_present = true;
    cfg.fcr = {L2CAP_FCR_ERTM_MODE, 8, 3, 0, 0, 500};
    return open_client(0, &cfg, modes);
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

// The peer reconfigures the open channel with a smaller MTU: GAP answers
// and takes the new MTU for its writes, L2CAP asks again for the record's
// own configuration (MTU 1000), and once the peer accepts, the channel is
// open again: writes go out cut at 500 bytes, and the record is not closed
// when the configuration timer would have run out. A second reconfiguration
// names only a flush timeout: the MTU stays 500, where the default of a
// first configuration without one (672) would have the peer's L2CAP drop
// every write.
TEST_F(GapAirTest, APeerReconfiguringTheOpenChannelIsAnsweredAndItOpensAgain) {
  const uint16_t handle = open_channel();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 0x100"});
  for (const bool names_mtu : {true, false}) {
    SCOPED_TRACE(names_mtu ? "MTU 500" : "flush timeout only");
    const Bytes options = names_mtu ? air::mtu_option(500) : air::flush_timeout_option(100);
    EXPECT_EQ(peer_configures(options), L2CAP_CFG_OK);
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(ours) << "nobody asked for our configuration: the channel stays in configuration";
    const auto opts = ours->cmd.options(4);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].type, 0x01);
    EXPECT_EQ(opts[0].value, (Bytes{0xE8, 0x03})) << "MTU 1000";
    peer_answers_config(ours->cmd, L2CAP_CFG_OK);
    const size_t before = data_lengths().size();
    uint16_t status = 0, written = 0, mtu = 0;
    const Bytes data(2000, 0x77);
    run([&] {
      mtu = GAP_ConnGetRemMtuSize(handle);
      status = GAP_ConnWriteData(handle, data.data(), static_cast<uint16_t>(data.size()), &written);
    });
    EXPECT_EQ(mtu, 500);
    EXPECT_EQ(status, GAP_SUCCESS);
    EXPECT_EQ(written, 2000);
    flush();
    const std::vector<size_t> lengths = data_lengths();
    EXPECT_EQ(std::vector<size_t>(lengths.begin() + static_cast<std::ptrdiff_t>(before), lengths.end()),
              (std::vector<size_t>{500, 500, 500, 500}));
  }
  rig_.advance_main_list(30);
  EXPECT_EQ(events(), std::vector<std::string>{});
  run([&] { EXPECT_EQ(GAP_ConnClose(handle), GAP_SUCCESS); });
  answer_disconnection();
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
  const uint16_t handle = open_ertm_client(L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_BASIC);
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

// ---- A GAP stream in the enhanced retransmission mode ----

// One frame of an ERTM channel as the peer took it from the air.
struct ErtmFrame {
  bool s_frame = false;
  uint8_t tx_seq = 0, req_seq = 0, sup = 0;
  bool poll = false, final = false, fcs_ok = false;
  Bytes data;
};

ErtmFrame ertm_frame(const air::Frame &f) {
  ErtmFrame e;
  if (f.payload.size() < 4) return e;
  // length(2) cid(2) control(2) data FCS(2): the FCS covers all before it.
  Bytes covered;
  air::put_le16(covered, static_cast<uint16_t>(f.payload.size()));
  air::put_le16(covered, f.cid);
  covered.resize(4 + f.payload.size() - 2);
  std::copy(f.payload.begin(), f.payload.end() - 2, covered.begin() + 4);
  const size_t n = f.payload.size();
  e.fcs_ok = air::fcs16(covered.data(), covered.size()) == (f.payload[n - 2] | (f.payload[n - 1] << 8));
  const auto ctrl = static_cast<uint16_t>(f.payload[0] | (f.payload[1] << 8));
  e.s_frame = (ctrl & L2CAP_FCR_S_FRAME_BIT) != 0;
  e.tx_seq = static_cast<uint8_t>((ctrl >> L2CAP_FCR_TX_SEQ_BITS_SHIFT) & 0x3F);
  e.req_seq = static_cast<uint8_t>((ctrl >> L2CAP_FCR_REQ_SEQ_BITS_SHIFT) & 0x3F);
  e.sup = static_cast<uint8_t>((ctrl >> L2CAP_FCR_SUP_SHIFT) & 0x03);
  e.poll = (ctrl & L2CAP_FCR_P_BIT) != 0;
  e.final = (ctrl & L2CAP_FCR_F_BIT) != 0;
  e.data.assign(f.payload.begin() + 2, f.payload.end() - 2);
  return e;
}

// The payload of a frame to the stack: control(2) data FCS(2).
Bytes ertm_payload(uint16_t cid, uint16_t ctrl, const Bytes &data) {
  Bytes whole;
  air::put_le16(whole, static_cast<uint16_t>(2 + data.size() + 2));
  air::put_le16(whole, cid);
  air::put_le16(whole, ctrl);
  whole.resize(6 + data.size());
  std::copy(data.begin(), data.end(), whole.begin() + 6);
  air::put_le16(whole, air::fcs16(whole.data(), whole.size()));
  return Bytes(whole.begin() + 4, whole.end());
}
uint16_t i_ctrl(uint8_t tx_seq, uint8_t req_seq) {
  return static_cast<uint16_t>(tx_seq << L2CAP_FCR_TX_SEQ_BITS_SHIFT | req_seq << L2CAP_FCR_REQ_SEQ_BITS_SHIFT);
}
uint16_t rr_ctrl(uint8_t req_seq, uint16_t pf_bits) {
  return static_cast<uint16_t>(L2CAP_FCR_S_FRAME_BIT | L2CAP_FCR_SUP_RR << L2CAP_FCR_SUP_SHIFT | pf_bits |
                               req_seq << L2CAP_FCR_REQ_SEQ_BITS_SHIFT);
}

// What an ERTM channel needs beyond its I-frames reaches the peer: our
// acknowledgement of its frames, our poll when it leaves ours unanswered,
// our retransmissions, and the SDUs held back by its full window once it
// acknowledges; each of them with room for the transport's packet type (a
// GAP stream between two stacks stopped after its first window when these
// never reached the controller).
TEST_F(GapAirTest, ErtmStreamGoesOnPastThePeersWindowWithAcksPollsAndRetransmissions) {
  const uint16_t handle = open_ertm_client(L2CAP_FCR_CHAN_OPT_ERTM);
  ASSERT_EQ(handle, 0);
  link_up();
  scid_ = connection_request();
  const air::SigCommand ours = accept(scid_);
  EXPECT_EQ(peer_configures(air::fcr_option(L2CAP_FCR_ERTM_MODE, 8, 3, 0, 0, 500)), L2CAP_CFG_OK);
  peer_->send_signalling(kHandle, {air::configuration_response(ours.id, scid_, 0, L2CAP_CFG_OK,
                                                               air::fcr_option(L2CAP_FCR_ERTM_MODE, 8, 3, 2000,
                                                                               12000, 500))});
  ASSERT_EQ(events(), std::vector<std::string>{"h0 0x100"});
  auto next = [this](std::chrono::milliseconds limit = 2s) {
    const auto f = peer_->wait_frame(kPeerCid, limit);
    return f ? std::optional<ErtmFrame>(ertm_frame(*f)) : std::nullopt;
  };
  auto quick_units = [this](int units) {
    run([units] {
      for (int i = 0; i < units; ++i) btu_process_quick_timer_evt();
    });
  };

  // Three SDUs from the peer, delivered; our acknowledgements (RR) cover
  // all three at the latest when the acknowledgement timer runs out.
  for (uint8_t seq = 0; seq < 3; ++seq)
    peer_->send_frame(kHandle, scid_, ertm_payload(scid_, i_ctrl(seq, 0), Bytes(20, static_cast<uint8_t>(0xA0 + seq))));
  EXPECT_EQ(events(), (std::vector<std::string>{"h0 0x102", "h0 0x102", "h0 0x102"}));
  quick_units(2);
  uint8_t acked = 0;
  while (const auto ack = next(acked == 3 ? 300ms : 2000ms)) {
    EXPECT_TRUE(ack->s_frame && ack->sup == L2CAP_FCR_SUP_RR && !ack->poll && ack->fcs_ok);
    EXPECT_GT(ack->req_seq, acked);
    EXPECT_LE(ack->req_seq, 3);
    acked = ack->req_seq;
  }
  ASSERT_EQ(acked, 3) << "our acknowledgement never reached the controller";

  // Ten SDUs: the peer's window takes eight.
  run([&] {
    for (uint8_t i = 0; i < 10; ++i) {
      const Bytes sdu(30, i);
      uint16_t written = 0;
      EXPECT_EQ(GAP_ConnWriteData(handle, sdu.data(), static_cast<uint16_t>(sdu.size()), &written), GAP_SUCCESS);
    }
  });
  for (uint8_t seq = 0; seq < 8; ++seq) {
    const auto f = next();
    ASSERT_TRUE(f) << "I-frame " << int{seq};
    EXPECT_FALSE(f->s_frame);
    EXPECT_TRUE(f->fcs_ok);
    EXPECT_EQ(f->tx_seq, seq);
    EXPECT_EQ(f->req_seq, 3);
    EXPECT_EQ(f->data, Bytes(30, seq));
  }
  EXPECT_FALSE(next(300ms)) << "more than the peer's window";

  // The peer stays silent: after the retransmission timeout we poll.
  quick_units(20);
  const auto poll = next();
  ASSERT_TRUE(poll) << "our poll never reached the controller";
  EXPECT_TRUE(poll->s_frame && poll->sup == L2CAP_FCR_SUP_RR && poll->poll && poll->fcs_ok);
  EXPECT_EQ(poll->req_seq, 3);

  // Its answer acknowledges nothing: all eight go again, as they were.
  peer_->send_frame(kHandle, scid_, ertm_payload(scid_, rr_ctrl(0, L2CAP_FCR_F_BIT), {}));
  for (uint8_t seq = 0; seq < 8; ++seq) {
    const auto f = next();
    ASSERT_TRUE(f) << "retransmission " << int{seq} << " never reached the controller";
    EXPECT_FALSE(f->s_frame);
    EXPECT_TRUE(f->fcs_ok);
    EXPECT_EQ(f->tx_seq, seq);
    EXPECT_EQ(f->data, Bytes(30, seq));
  }

  // Its acknowledgement of the eight opens the window for the last two.
  peer_->send_frame(kHandle, scid_, ertm_payload(scid_, rr_ctrl(8, 0), {}));
  for (uint8_t seq = 8; seq < 10; ++seq) {
    const auto f = next();
    ASSERT_TRUE(f) << "I-frame " << int{seq};
    EXPECT_EQ(f->tx_seq, seq);
    EXPECT_EQ(f->data, Bytes(30, seq));
  }
  peer_->send_frame(kHandle, scid_, ertm_payload(scid_, rr_ctrl(10, 0), {}));
  flush();
  run([&] { EXPECT_EQ(GAP_ConnClose(handle), GAP_SUCCESS); });
  answer_disconnection();
}

}  // namespace
}  // namespace gapair
