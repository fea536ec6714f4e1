// ctest: TIMEOUT=300 WRAP=_Z12avdt_msg_indP9tAVDT_CCBP6BT_HDR,GKI_freebuf
// AVDTP signalling on the air against the scripted controller, through the
// real L2CAP: a remote device (the L2CAP peer) pages us, opens the
// signalling channel on PSM 0x19 with a signalling MTU of 48 and speaks
// AVDTP as literal bytes. The message table: the peer's commands and
// answers to ours, each answered exactly or confirmed as it should be,
// with the bytes past each single packet received poisoned; our answers
// fragmented to its MTU; the link going down (Disconnection Complete,
// reasons 0x08 and 0x13) while a command of ours is outstanding and while
// a message is being reassembled. Every scene ends
// with every pool back at its baseline and a log tshark finds clean.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asan_poison.h"
#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "avdt_sig_kit.h"
#include "btm_int.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"

// A single packet reaches the message layer with every byte past it
// poisoned, so that a parser reading past the bytes received stops the
// test. (Fragments are left alone: the reassembly grows its buffer.) The
// message layer's entry has C++ linkage: it is wrapped by its linker name.
extern "C" {
void __real__Z12avdt_msg_indP9tAVDT_CCBP6BT_HDR(tAVDT_CCB *p_ccb, BT_HDR *p_buf);
void __real_GKI_freebuf(void *p_buf);
void __wrap__Z12avdt_msg_indP9tAVDT_CCBP6BT_HDR(tAVDT_CCB *p_ccb, BT_HDR *p_buf) {
  if (p_buf != nullptr && p_buf->len > 0) {
    uint8_t *first = p_buf->data + p_buf->offset;
    uint8_t *end = reinterpret_cast<uint8_t *>(p_buf) + GKI_get_buf_size(p_buf);
    uint8_t *past = first + p_buf->len;
    if (((first[0] >> 2) & 3) == 0 && past < end) ASAN_POISON_MEMORY_REGION(past, static_cast<size_t>(end - past));
  }
  __real__Z12avdt_msg_indP9tAVDT_CCBP6BT_HDR(p_ccb, p_buf);
}
void __wrap_GKI_freebuf(void *p_buf) {
  if (p_buf != nullptr) ASAN_UNPOISON_MEMORY_REGION(p_buf, GKI_get_buf_size(p_buf));
  __real_GKI_freebuf(p_buf);
}
}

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

std::vector<std::string> g_events;  // stack task only
uint8_t g_num_seps = 0;             // of the last DISCOVER confirmation
void cb(uint8_t, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  g_events.push_back(std::to_string(event) + " err " + std::to_string(p != nullptr ? p->hdr.err_code : 0));
  if (event == AVDT_DISCOVER_CFM_EVT && p != nullptr) g_num_seps = p->discover_cfm.num_seps;
}
std::string ev(uint8_t event, uint8_t err) { return std::to_string(event) + " err " + std::to_string(err); }

tAVDT_CS sink(const uint8_t *codec, size_t n, uint16_t psc) {
  tAVDT_CS cs{};
  memcpy(cs.cfg.codec_info, codec, n);
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = psc;
  cs.p_ctrl_cback = cb;
  cs.tsep = AVDT_TSEP_SNK;
  cs.media_type = AVDT_MEDIA_AUDIO;
  return cs;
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
      // The two sinks of the shared tables (SEID 1 SBC, SEID 2 AAC with
      // delay reporting) and, on SEID 3, one whose GET_ALL_CAPABILITIES
      // answer is 101 bytes.
      tAVDT_CS cs[3] = {sink(kSbcSink, sizeof(kSbcSink), AVDT_PSC_TRANS),
                        sink(kAacSink, sizeof(kAacSink), AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT),
                        sink(kSbcSink, sizeof(kSbcSink), AVDT_PSC_TRANS)};
      cs[2].cfg.protect_info[0] = 89;
      cs[2].cfg.num_protect = 1;
      for (tAVDT_CS &c : cs) {
        uint8_t h = 0;
        EXPECT_EQ(AVDT_CreateStream(&h, &c), AVDT_SUCCESS);
      }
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
    const uint16_t our_cid = l2cair::peer_opens_channel(*peer_, kHandle, AVDT_PSM, kPeerCid, 48);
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
  // What our commands' confirmations fill (stack task).
  std::array<tAVDT_SEP_INFO, 3> seps_{};
  tAVDT_CFG cfg_{};
};

// The message table on the air, one row at a time on one channel: the
// peer's commands and fragments answered exactly (nothing else sent), then
// answers to commands of ours, each confirmed as the row says or dropped
// and failed with 0x08 when the command's timer runs out, not before.
TEST_F(AvdtAirTest, TheMessageTableIsAnsweredExactlyOnTheAir) {
  const uint16_t cid = open_signalling();
  std::vector<Exchange> rows = received_commands();
  for (const Exchange &e : received_fragments()) rows.push_back(e);
  const size_t room = GKI_get_pool_bufsize(AVDT_CMD_POOL_ID) - sizeof(BT_HDR);
  rows.push_back(overflowing_fragments(room, 672));
  rows.push_back(received_fragments()[0]);
  for (const Exchange &row : rows) {
    SCOPED_TRACE(row.name);
    for (const Bytes &pkt : row.in) send(cid, pkt);
    EXPECT_EQ(take(row.out.size()), row.out);
    EXPECT_TRUE(nothing_more());
  }
  EXPECT_EQ(events(), std::vector<std::string>{});

  uint8_t label = 0;
  for (const Answer &row : answers_to_ours()) {
    SCOPED_TRACE(row.name);
    const uint8_t cfm = row.sig == kDiscover ? AVDT_DISCOVER_CFM_EVT : AVDT_GETCAP_CFM_EVT;
    run([&] {
      seps_ = {};
      cfg_ = tAVDT_CFG{};
      g_num_seps = 0;
      EXPECT_EQ(row.sig == kDiscover ? AVDT_DiscoverReq(kPeer, seps_.data(), 3, cb)
                                     : AVDT_GetAllCapReq(kPeer, 1, &cfg_, cb),
                AVDT_SUCCESS);
    });
    EXPECT_EQ(take(1), std::vector<Bytes>{single(label, kCommand, row.sig, row.sig == kDiscover ? Bytes{} : Bytes{0x04})});
    for (const Bytes &pkt : row.answer) send(cid, relabel(pkt, label));
    if (!row.confirmed) {
      // DISCOVER waits for the response timer; GET_ALL_CAPABILITIES for the
      // retransmission timer, whose first expiry fails it.
      const int secs = row.sig == kDiscover ? 4 : 15;
      EXPECT_EQ(events(), std::vector<std::string>{});
      rig_.advance_main_list(secs - 1);
      EXPECT_EQ(events(), std::vector<std::string>{}) << "failed before its timer";
      rig_.advance_main_list(1);
      EXPECT_EQ(events(), std::vector<std::string>{ev(cfm, AVDT_ERR_TIMEOUT)});
    } else {
      EXPECT_EQ(events(), std::vector<std::string>{ev(cfm, row.err)});
      uint8_t num_seps = 0;
      run([&] { num_seps = g_num_seps; });
      expect_confirmation(row, num_seps, seps_.data(), cfg_);
    }
    EXPECT_TRUE(nothing_more());
    label = static_cast<uint8_t>((label + 1) % 16);
  }

  // Our SET_CONFIGURATION, answered with a one-byte reject: dropped, so a
  // DISCOVER waits until the command's timer fails it.
  run([&] { send_setconfig(avdt_ccb_by_bd(kPeer), &cfg_); });
  EXPECT_EQ(take(1).size(), 1u);
  send(cid, single(label, kReject, kSetConfiguration, {0x07}));
  run([&] { EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps_.data(), 3, cb), AVDT_SUCCESS); });
  EXPECT_TRUE(nothing_more()) << "the reject completed the command";
  rig_.advance_main_list(14);
  EXPECT_TRUE(nothing_more()) << "failed before its timer";
  rig_.advance_main_list(1);
  label = static_cast<uint8_t>((label + 1) % 16);
  EXPECT_EQ(take(1), std::vector<Bytes>{single(label, kCommand, kDiscover)});
  peer_->disconnection_complete(kHandle, 0x13);
  // The stream hears its configuration fail at the timer (as OPEN_CFM);
  // the link's end then fails the DISCOVER.
  EXPECT_EQ(events(), (std::vector<std::string>{ev(AVDT_OPEN_CFM_EVT, AVDT_ERR_TIMEOUT),
                                                ev(AVDT_DISCOVER_CFM_EVT, AVDT_ERR_CONNECT), "17 err 6"}));
}

TEST_F(AvdtAirTest, LongAnswersAreFragmentedToThePeerMtuAndCounted) {
  const uint16_t cid = open_signalling();
  // 101 bytes to an MTU of 48: start, continue, end, counted.
  send(cid, single(5, kCommand, kGetAllCapabilities, {0x0C}));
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
