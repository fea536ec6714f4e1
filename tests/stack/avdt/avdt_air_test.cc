// ctest: TIMEOUT=300
// AVDTP signalling on the air against the scripted controller, through the
// real L2CAP: a remote device (the L2CAP peer) pages us, opens the
// signalling channel on PSM 0x19 with a signalling MTU of 48 and speaks
// AVDTP as literal bytes. Our answers on the air, fragmented to its MTU;
// the link going down (Disconnection Complete, reasons 0x08 and 0x13)
// while a command of ours is outstanding and while a message is being
// reassembled. Every scene ends
// with every pool back at its baseline and a log tshark finds clean.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "btm_int.h"
#include "gki_task_kit.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"

namespace avdtair {
namespace {

using namespace std::chrono_literals;
using namespace qxtest::avdt;
using qxtest::Bytes;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kPeerCid = 0x0070;
constexpr uint8_t kSbcSink[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};

std::vector<std::string> g_events;  // stack task only
void cb(uint8_t, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  g_events.push_back(std::to_string(event) + " err " + std::to_string(p != nullptr ? p->hdr.err_code : 0));
}

class AvdtAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_events.clear();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      l2c_init();
      l2cair::controller_buffers(kAclSize, 8);
      const tAVDT_REG reg{672, 15, 4, 10, 0};
      AVDT_Register(&reg, cb);
      // An end point whose GET_ALL_CAPABILITIES answer is 101 bytes.
      tAVDT_CS cs{};
      memcpy(cs.cfg.codec_info, kSbcSink, sizeof(kSbcSink));
      cs.cfg.num_codec = 1;
      cs.cfg.psc_mask = AVDT_PSC_TRANS;
      cs.cfg.protect_info[0] = 89;
      cs.cfg.num_protect = 1;
      cs.p_ctrl_cback = cb;
      cs.tsep = AVDT_TSEP_SNK;
      uint8_t h = 0;
      AVDT_CreateStream(&h, &cs);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated) << "a signalling block is left";
      AVDT_Deregister();
      for (tAVDT_SCB &scb : avdt_cb.scb)
        if (scb.allocated) avdt_scb_dealloc(&scb, nullptr);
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

  // The peer links and opens the signalling channel with MTU 48; our CID.
  uint16_t open_signalling() {
    EXPECT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
    peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), AVDT_PSM, kPeerCid)});
    uint16_t our_cid = 0;
    for (int i = 0; i < 3 && our_cid == 0; ++i) {
      const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
      if (!rsp) break;
      if (rsp->cmd.u16(4) == L2CAP_CONN_OK) our_cid = rsp->cmd.u16(0);
      EXPECT_TRUE(rsp->cmd.u16(4) == L2CAP_CONN_OK || rsp->cmd.u16(4) == L2CAP_CONN_PENDING);
    }
    EXPECT_NE(our_cid, 0) << "the channel was not accepted";
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    EXPECT_TRUE(ours);
    if (!ours) return our_cid;
    peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                     air::configuration_request(peer_->next_id(), our_cid, 0, air::mtu_option(48))});
    EXPECT_TRUE(peer_->wait_command(air::kConfigurationResponse, 2s));
    EXPECT_EQ(events(), std::vector<std::string>{"16 err 0"});
    return our_cid;
  }
  void send(uint16_t our_cid, const Bytes &pkt) { peer_->send_frame(kHandle, our_cid, pkt); }
  // The next `n` AVDTP packets the stack sent to the peer.
  std::vector<Bytes> take(size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) {
      const auto f = peer_->wait_frame(kPeerCid, 2s);
      if (!f) break;
      out.push_back(f->payload);
    }
    return out;
  }
  bool nothing_more() { return !peer_->wait_frame(kPeerCid, 100ms); }

  static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
};

TEST_F(AvdtAirTest, CommandsOnTheAirAreAnsweredExactlyAndFragmentedToThePeerMtu) {
  const uint16_t cid = open_signalling();
  send(cid, single(1, kCommand, kDiscover));
  EXPECT_EQ(take(1), std::vector<Bytes>{single(1, kResponse, kDiscover, {0x04, 0x08})});
  send(cid, single(2, kCommand, kStart_, {0x04}));
  EXPECT_EQ(take(1), std::vector<Bytes>{single(2, kReject, kStart_, {0x04, 0x31})});
  send(cid, single(3, kCommand, 0x0E));
  EXPECT_EQ(take(1), std::vector<Bytes>{single(3, kGeneralReject, 0x00)});
  // A fragmented DISCOVER, reassembled and answered.
  send(cid, start(4, kCommand, 2, kDiscover, {}));
  send(cid, end(4, kCommand, {}));
  EXPECT_EQ(take(1), std::vector<Bytes>{single(4, kResponse, kDiscover, {0x04, 0x08})});
  // 101 bytes to an MTU of 48: start, continue, end, counted.
  send(cid, single(5, kCommand, kGetAllCapabilities, {0x04}));
  const std::vector<Bytes> pkts = take(3);
  ASSERT_EQ(pkts.size(), 3u);
  const auto m = reassemble(pkts);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params.size(), 101u);
  EXPECT_TRUE(nothing_more());
  peer_->disconnection_complete(kHandle, 0x13);
  EXPECT_EQ(events(), std::vector<std::string>{"17 err 6"});
}

// The link goes down in the middle of things: the command fails once, the
// disconnect is reported once, every buffer is back, and a new link
// discovers from scratch.
TEST_F(AvdtAirTest, LinkLossWhileACommandIsOutstandingOrAMessageIsHalfWay) {
  for (int kase = 0; kase < 2; ++kase) {
    SCOPED_TRACE(kase);
    const uint16_t cid = open_signalling();
    tAVDT_SEP_INFO seps[2];
    run([&] { EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS); });
    const std::vector<Bytes> cmd = take(1);
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0], single(0, kCommand, kDiscover));
    if (kase == 1) send(cid, start(0, kResponse, 2, kDiscover, {0x04}));  // a reassembly begun
    flush();
    peer_->disconnection_complete(kHandle, kase == 0 ? 0x08 : 0x13);
    EXPECT_EQ(events(), (std::vector<std::string>{"0 err 7", "17 err 6"}));
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    peer_->frames();
    while (peer_->wait_frame(kPeerCid, 50ms)) {
    }
  }
  const uint16_t cid = open_signalling();
  (void)cid;
  tAVDT_SEP_INFO seps[2];
  run([&] { EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS); });
  EXPECT_EQ(take(1), std::vector<Bytes>{single(0, kCommand, kDiscover)});
  peer_->disconnection_complete(kHandle, 0x13);
  EXPECT_EQ(events(), (std::vector<std::string>{"0 err 7", "17 err 6"}));
}

}  // namespace
}  // namespace avdtair
