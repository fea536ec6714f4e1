// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// L2CAP on the air against the scripted controller: a remote device (the
// L2CAP peer) connects, its ACL packets reach the stack as the controller
// sends them, and what the stack answers is read back from the ACL packets
// the controller got. Timers are advanced by hand. The malformed-signalling
// table (shared with the direct tests), held packets, ping, the link
// lifecycle as the peer sees it, controller credits with the completions
// held back by the script, a long packet in fragments, and ACL priority on a
// manufacturer-0x000F controller; every frame the stack sent passes the
// tshark check.
//
// The stack's HCI log holds what it sent and the events it received (the
// peer's ACL packets, malformed ones among them, are left out).
//
// The ACL transport is the test's: it cuts the stack's packets at the
// controller's ACL data size on their way to the controller and keeps the
// rest of a packet after the fragments L2CAP allowed; the test hands that
// rest back (stack message 0x1900) when it chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acl_cutter.h"
#include "acl_world.h"
#include "bte_main.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_credit_drive.h"
#include "l2c_int.h"
#include "l2c_sig_rows.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"

namespace {
std::deque<BT_HDR *> g_rests;  // rests of packets kept by the transport (stack task)
}  // namespace

extern "C" void __real_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg);
extern "C" void __wrap_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_btu_hcif_process_event(controller_id, p_msg);
}

extern "C" void __real_bte_main_hci_send(BT_HDR *p_msg, uint16_t event);
extern "C" void __wrap_bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  if ((event & BT_EVT_MASK) != BT_EVT_TO_LM_HCI_ACL) {
    // The packet's kind is only written into the buffer by the call itself.
    p_msg->event = event;
    btsnoop_capture(p_msg, false);
    __real_bte_main_hci_send(p_msg, event);
    return;
  }
  BT_HDR *rest = qxtest::cut_acl_packet(
      p_msg, btu_cb.hcit_acl_data_size, [event](uint16_t handle, uint8_t pb, const uint8_t *d, size_t n) {
        auto *f = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + HCI_DATA_PREAMBLE_SIZE + n)));
        f->event = event;
        f->offset = 0;
        f->len = static_cast<uint16_t>(HCI_DATA_PREAMBLE_SIZE + n);
        f->layer_specific = 0;
        uint8_t *q = reinterpret_cast<uint8_t *>(f + 1);
        const uint16_t word = static_cast<uint16_t>(handle | (pb << 12));
        q[0] = static_cast<uint8_t>(word);
        q[1] = static_cast<uint8_t>(word >> 8);
        q[2] = static_cast<uint8_t>(n);
        q[3] = static_cast<uint8_t>(n >> 8);
        memcpy(q + HCI_DATA_PREAMBLE_SIZE, d, n);
        btsnoop_capture(f, false);
        __real_bte_main_hci_send(f, event);
      });
  if (rest != nullptr) g_rests.push_back(rest);
}

namespace l2csig {
namespace {

using namespace std::chrono_literals;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kMarkerId = 0xEE;  // our closing Echo Request
constexpr uint16_t kAclSize = 192;

std::vector<uint16_t> g_pings;
void ping_cb(uint16_t result) { g_pings.push_back(result); }

// "code id len data" in hex, as the rows write what the stack sends.
std::string hex_command(const air::SigCommand &c) { return hex(air::command(c.code, c.id, c.data)); }

class AirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_user = User{};
    g_pings.clear();
    l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_);
    if (HasFatalFailure()) return;
    run([] {
      l2c_init();
      // The test PSM asks for no security either way.
      for (bool originator : {true, false})
        ASSERT_TRUE(BTM_SetSecurityLevel(originator, "air", 40, BTM_SEC_NONE, kPsm, BTM_SEC_PROTO_L2CAP, 0));
      ASSERT_EQ(L2CA_Register(kPsm, &Callbacks::kAll), kPsm);
    });
    set_controller(8);
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      l2cair::release_l2cap();
      while (!GKI_queue_is_empty(&l2cb.held_rx_q)) GKI_freebuf(GKI_dequeue(&l2cb.held_rx_q));
      btu_stop_timer(&l2cb.held_rx_timer);
      L2CA_Deregister(kPsm);
      for (BT_HDR *p : g_rests) GKI_freebuf(p);
      g_rests.clear();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, log_among_);
  }

  // Everything the script was given to send has reached the stack task,
  // and the stack task has handled it.

  void set_controller(uint16_t bufs, uint16_t acl_size = kAclSize) {
    run([&] {
      btu_cb.hcit_acl_data_size = acl_size;
      btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_size + HCI_DATA_PREAMBLE_SIZE);
      l2c_link_processs_num_bufs(bufs);
    });
  }

  // The stack asks for the peer's extended features (and, when they hold
  // the fixed-channel bit, its fixed channels) as the link comes up; the
  // peer answers.
  void answer_information(uint16_t handle, uint32_t features) {
    const auto info = peer_->wait_command(air::kInformationRequest, 2s);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->handle, handle);
    ASSERT_EQ(info->cmd.u16(0), L2CAP_INFO_EXT_FEATURES);
    Bytes mask;
    air::put_le32(mask, features);
    peer_->send_signalling(handle, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
    if (features & L2CAP_EXTFEA_FIXED_CHNLS) {
      const auto fixed = peer_->wait_command(air::kInformationRequest, 2s);
      ASSERT_TRUE(fixed);
      ASSERT_EQ(fixed->cmd.u16(0), L2CAP_INFO_FIXED_CHNLS);
      peer_->send_signalling(handle, {air::information_response(fixed->cmd.id, L2CAP_INFO_FIXED_CHNLS, 0,
                                                                 {0x02, 0, 0, 0, 0, 0, 0, 0})});
    }
    flush();
    run([&] { EXPECT_FALSE(l2cu_find_lcb_by_handle(handle)->info_rsp_wait); });
  }

  // The link manager's reading of a new link ends: the device's features
  // and name come in.
  void link_read(uint16_t handle, const qxtest::BdAddr &address) { l2cair::link_read(script_, handle, address); }

  // A device asks for a link; the stack accepts it and it comes up.
  // `address` is another device than the peer's own when given (its events
  // are sent as the peer's are).
  void link_up(uint16_t handle = kHandle, uint32_t features = L2CAP_EXTFEA_SUPPORTED_MASK,
               const qxtest::BdAddr *address = nullptr) {
    const qxtest::BdAddr a = address != nullptr ? *address : kPeerAddr;
    const Bytes wire_addr(a.rbegin(), a.rend());
    Bytes req = wire_addr;
    req.insert(req.end(), {0x0C, 0x02, 0x5A, 0x01});
    script_.send_now(h4::event(0x04, req));
    ASSERT_TRUE(peer_->wait_hci_command(0x0409, 2s));
    Bytes done = {0x00, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
    done.insert(done.end(), wire_addr.begin(), wire_addr.end());
    done.insert(done.end(), {0x01, 0x00});
    script_.send_now(h4::event(0x03, done));
    link_read(handle, a);
    answer_information(handle, features);
  }

  // The signalling commands the stack sent since the last look, up to its
  // answer to our closing Echo Request: everything it had to say about what
  // came before.
  std::vector<std::string> answers(uint16_t handle = kHandle) {
    peer_->send_signalling(handle, {air::echo_request(kMarkerId)});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> out;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<air::Frame> frames = peer_->frames();
      out.clear();
      for (size_t i = frames_seen_; i < frames.size(); ++i) {
        if (frames[i].cid != air::kSignallingCid) {
          out.push_back(fmt("data cid 0x%04x %zu", frames[i].cid, frames[i].payload.size()));
          continue;
        }
        for (const air::SigCommand &c : air::parse_signalling(frames[i].payload)) {
          if (c.code == air::kEchoResponse && c.id == kMarkerId) {
            frames_seen_ = i + 1;
            return out;
          }
          out.push_back(hex_command(c));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no answer to the closing Echo Request";
    return out;
  }
  // Skips what the stack sent so far.
  void forget_frames() { frames_seen_ = peer_->frames().size(); }

  std::vector<std::string> take_heard() {
    std::vector<std::string> out;
    run([&] { out.swap(g_user.heard); });
    return out;
  }

  // ACL packets the stack sent on `handle` so far.
  size_t sent_on(uint16_t handle) const {
    const std::vector<Bytes> acl = rig_.sent_acl();
    return static_cast<size_t>(std::count_if(acl.begin(), acl.end(), [handle](const Bytes &p) {
      return p.size() >= 2 && (p[0] | ((p[1] & 0x0F) << 8)) == handle;
    }));
  }

  size_t frames_seen_ = 0;
  std::string log_among_;  // the frames of the log the tshark check looks at (all when empty)
};

// ---- The malformed-signalling table, sent on the air ----

// Sends a row's ACL packet as the controller would: a well-formed packet
// longer than the controller's ACL size in fragments, anything else as it
// stands.
void send_row(L2capPeer &peer, const Bytes &acl) {
  const size_t hci_len = acl.size() >= 4 ? static_cast<size_t>(acl[2] | (acl[3] << 8)) : 0;
  if (acl.size() >= 4 && hci_len == acl.size() - 4 && hci_len > peer.acl_size()) {
    const uint16_t handle = static_cast<uint16_t>((acl[0] | (acl[1] << 8)) & 0x0FFF);
    const uint8_t pb = static_cast<uint8_t>((acl[1] >> 4) & 0x03);
    for (const Bytes &p : air::fragment(handle, Bytes(acl.begin() + 4, acl.end()), peer.acl_size(), pb))
      peer.send_raw(p);
    return;
  }
  Bytes packet = {h4::kAcl};
  packet.insert(packet.end(), acl.begin(), acl.end());
  peer.send_raw(packet);
}

class MalformedOnTheAir : public AirTest, public ::testing::WithParamInterface<Row> {};

TEST_P(MalformedOnTheAir, GetsExactlyItsAnswer) {
  const Row &row = GetParam();
  link_up();
  forget_frames();
  Scene scene{};
  run([&] { scene = make_scene(l2cu_find_lcb_by_handle(kHandle), row); });
  send_row(*peer_, row.packet);
  EXPECT_EQ(answers(), row.sent);
  EXPECT_EQ(take_heard(), row.heard);
  if (row.check != nullptr) run([&] { row.check(scene); });
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedOnTheAir, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The same packets as the controller cuts them: a 700-byte signalling
// packet in fragments of 192 bytes gets one Command Reject, reason 1 with
// MTU 672 and the request's identifier.
TEST_F(AirTest, ASevenHundredByteSignallingPacketInFragmentsGetsOneCommandReject) {
  link_up();
  forget_frames();
  peer_->send_signalling(kHandle, {air::configuration_response(0x09, 0x0041, 0, 0, Bytes(682, 0)),
                                   air::connection_request(0x0A, kPsm, 0x0060)});
  EXPECT_EQ(answers(), (std::vector<std::string>{"01 0a 04 00 01 00 a0 02"}));
  EXPECT_EQ(take_heard(), std::vector<std::string>{});
}

// ---- Held packets ----

// A Connection Request sent before Connection Complete is processed once
// the link is up.
TEST_F(AirTest, AConnectionRequestBeforeConnectionCompleteIsAnsweredOnceTheLinkIsUp) {
  peer_->connection_request();
  ASSERT_TRUE(peer_->wait_hci_command(0x0409, 2s));
  peer_->send_signalling(kHandle, {air::connection_request(0x11, kPsm, 0x0070)});
  flush();
  run([] { EXPECT_EQ(l2cb.held_rx_q.count, 1); });
  EXPECT_TRUE(peer_->frames().empty());
  peer_->connection_complete(0x00, kHandle);
  answer_information(kHandle, L2CAP_EXTFEA_SUPPORTED_MASK);
  const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->cmd.id, 0x11);
  EXPECT_EQ(rsp->cmd.u16(0), 0x0040);  // our CID
  EXPECT_EQ(rsp->cmd.u16(2), 0x0070);  // the peer's
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CONN_PENDING);
  run([] {
    EXPECT_EQ(l2cb.held_rx_q.count, 0);
    EXPECT_FALSE(l2cb.held_rx_timer.in_use);
  });
}

// Without Connection Complete it is dropped after the second hold expiry,
// unanswered.
TEST_F(AirTest, AConnectionRequestWithoutConnectionCompleteIsDroppedAfterTheSecondHoldExpiry) {
  peer_->send_signalling(0x0077, {air::connection_request(0x12, kPsm, 0x0071)});
  flush();
  run([] { EXPECT_EQ(l2cb.held_rx_q.count, 1); });
  rig_.advance_main_list(2);
  run([] { EXPECT_EQ(l2cb.held_rx_q.count, 1); });
  rig_.advance_main_list(2);
  run([] {
    EXPECT_EQ(l2cb.held_rx_q.count, 0);
    EXPECT_FALSE(l2cb.held_rx_timer.in_use);
  });
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  EXPECT_TRUE(rig_.sent_acl().empty());
}

// ---- Ping ----

// Answered: result 0. Unanswered: result 2 after 30 s, the channels are
// told the link is down, and the link without channels is disconnected.
// A link released while the ping waits: result 1.
TEST_F(AirTest, PingGetsItsAnswerOrResult2After30sOrResult1WhenTheLinkGoes) {
  link_up();
  run([] { channel_in(l2cu_find_lcb_by_handle(kHandle), CST_OPEN); });
  run([] { EXPECT_TRUE(L2CA_Ping(kPeer, ping_cb)); });
  const auto echo = peer_->wait_command(air::kEchoRequest, 2s);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->cmd.data.empty());
  peer_->send_signalling(kHandle, {air::echo_response(echo->cmd.id)});
  flush();
  run([] { EXPECT_EQ(g_pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_OK})); });

  run([] { EXPECT_TRUE(L2CA_Ping(kPeer, ping_cb)); });
  ASSERT_TRUE(peer_->wait_command(air::kEchoRequest, 2s));
  rig_.advance_main_list(29);
  run([] { EXPECT_EQ(g_pings.size(), 1u); });
  rig_.advance_main_list(1);
  run([] { EXPECT_EQ(g_pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_OK, L2CAP_PING_RESULT_NO_RESP})); });
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"disconnect_ind 0x0040 0"}));
  const auto disc = peer_->wait_hci_command(0x0406, 2s);
  ASSERT_TRUE(disc);
  EXPECT_EQ(hex(*disc), "42 00 13");
  peer_->disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST);
  flush();

  g_pings.clear();
  link_up();
  run([] { channel_in(l2cu_find_lcb_by_handle(kHandle), CST_OPEN); });
  run([] { EXPECT_TRUE(L2CA_Ping(kPeer, ping_cb)); });
  ASSERT_TRUE(peer_->wait_command(air::kEchoRequest, 2s));
  peer_->disconnection_complete(kHandle, HCI_ERR_PEER_USER);
  flush();
  run([] {
    EXPECT_EQ(g_pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_NO_LINK}));
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle), nullptr);
  });
}

// ---- Credits, with the completions held back by the script ----

using l2ccredit::sdu;
using l2ccredit::Writer;

// An open channel of the test PSM on the link (its signalling is not part
// of this test).
uint16_t open_channel(uint16_t handle, uint16_t mtu = 2000) {
  tL2C_CCB *p_ccb = channel_in(l2cu_find_lcb_by_handle(handle), CST_OPEN, 0);
  p_ccb->remote_cid = static_cast<uint16_t>(0x0100 + p_ccb->local_cid);
  p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
  p_ccb->peer_cfg.mtu = mtu;
  return p_ccb->local_cid;
}

class CreditsOnTheAir : public AirTest {
 protected:
  void SetUp() override {
    AirTest::SetUp();
    peer_->set_auto_complete(false);
  }
  // The peer completes one packet of `handle` for each of the stack's
  // Information Requests and its own closing Echo Response.
  void link_up_held(uint16_t handle, const qxtest::BdAddr &address) {
    const size_t before = sent_on(handle);
    link_up(handle, 0, &address);
    peer_->completed_packets(handle, static_cast<uint16_t>(sent_on(handle) - before));
    flush();
    run([&] { EXPECT_EQ(l2cu_find_lcb_by_handle(handle)->sent_unacked, 0); });
  }

  // Completions held back (l2c_credit_drive.h); packets are counted as
  // they leave for the controller.
  std::pair<std::vector<size_t>, size_t> drive(std::vector<Writer> &writers, uint16_t bufs) {
    return l2ccredit::drive(writers, bufs,
                            {[this](const std::function<void()> &fn) { run(fn); },
                             [this](uint16_t handle) { return sent_on(handle); },
                             [this](uint16_t handle) {
                               peer_->completed_packets(handle, 1);
                               flush();
                             },
                             [this] { rig_.advance_main_list(2); }});
  }
};

const qxtest::BdAddr kPeers[4] = {kPeerAddr,
                                  {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42},
                                  {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42},
                                  {0x00, 0xAA, 0x01, 0x04, 0x00, 0x42}};

TEST_F(CreditsOnTheAir, EightBuffersOneHighAndTwoLowLinksKeepTheirQuotasAndTheControllerWindow) {
  std::vector<Writer> writers;
  for (uint16_t i = 0; i < 3; ++i) {
    link_up_held(static_cast<uint16_t>(kHandle + i), kPeers[i]);
    uint16_t lcid = 0;
    run([&] { lcid = open_channel(static_cast<uint16_t>(kHandle + i)); });
    writers.push_back({static_cast<uint16_t>(kHandle + i), lcid, i == 0 ? 20 : 40});
  }
  run([] { ASSERT_TRUE(L2CA_SetAclPriority(kPeer, L2CAP_PRIORITY_HIGH)); });
  std::vector<uint16_t> quotas;
  run([&] {
    for (uint16_t i = 0; i < 3; ++i) quotas.push_back(l2cu_find_lcb_by_handle(static_cast<uint16_t>(kHandle + i))->xmit_quota);
  });
  // The quotas add up to more than the controller has; its window still
  // gates every packet.
  EXPECT_EQ(quotas, (std::vector<uint16_t>{7, 2, 1}));
  const auto [most, most_total] = drive(writers, 8);
  EXPECT_EQ(most, (std::vector<size_t>{7, 2, 1}));
  EXPECT_EQ(most_total, 8u);
}

TEST_F(CreditsOnTheAir, ThreeBuffersFourLowLinksShareTwoOneOneOneAndNeverMoreThanThree) {
  set_controller(3);
  std::vector<Writer> writers;
  for (uint16_t i = 0; i < 4; ++i) {
    link_up_held(static_cast<uint16_t>(kHandle + i), kPeers[i]);
    uint16_t lcid = 0;
    run([&] { lcid = open_channel(static_cast<uint16_t>(kHandle + i)); });
    writers.push_back({static_cast<uint16_t>(kHandle + i), lcid, 15});
  }
  std::vector<uint16_t> quotas;
  run([&] {
    for (uint16_t i = 0; i < 4; ++i) quotas.push_back(l2cu_find_lcb_by_handle(static_cast<uint16_t>(kHandle + i))->xmit_quota);
  });
  EXPECT_EQ(quotas, (std::vector<uint16_t>{2, 1, 1, 1}));
  const auto [most, most_total] = drive(writers, 3);
  for (size_t i = 0; i < most.size(); ++i) EXPECT_LE(most[i], quotas[i]) << i;
  EXPECT_EQ(most_total, 3u);
}

// A completion of 5 for 1 outstanding packet gives back 1: with 3 buffers
// never more than 3 are outstanding afterwards.
TEST_F(CreditsOnTheAir, CompletedPacketsOfFiveForOneNeverOpenTheWindowPastTheControllersBuffers) {
  set_controller(3);
  link_up_held(kHandle, kPeerAddr);
  uint16_t lcid = 0;
  run([&] { lcid = open_channel(kHandle); });
  const size_t base = sent_on(kHandle);
  run([&] { L2CA_DataWrite(lcid, sdu(20)); });
  ASSERT_EQ(sent_on(kHandle), base + 1);
  peer_->completed_packets(kHandle, 5);
  flush();
  run([&] {
    EXPECT_EQ(l2cb.ctrl_tx_window, 3);
    for (int i = 0; i < 8; ++i) L2CA_DataWrite(lcid, sdu(20));
    EXPECT_EQ(l2cb.ctrl_tx_window, 0);
  });
  EXPECT_EQ(sent_on(kHandle), base + 4);  // 1 before, then the 3 buffers
  peer_->completed_packets(kHandle, 9);
  flush();
  EXPECT_EQ(sent_on(kHandle), base + 7);
  run([] { EXPECT_LE(l2cb.ctrl_tx_window, l2cb.ctrl_acl_bufs); });
  peer_->completed_packets(kHandle, 3);
  flush();
  EXPECT_EQ(sent_on(kHandle), base + 9);
  peer_->completed_packets(kHandle, 2);
  flush();
  run([] { EXPECT_EQ(l2cb.ctrl_tx_window, 3); });
}

// A 3000-byte packet on a link with quota 2 and ACL size 1021 leaves as 2
// fragments; the transport hands back the rest, which goes first once
// credits return, before the short SDU queued behind it.
TEST_F(CreditsOnTheAir, ALongPacketLeavesAsTheFragmentsItsQuotaAllowsAndTheRestWhenCreditsReturn) {
  set_controller(2, 1021);
  link_up_held(kHandle, kPeerAddr);
  uint16_t lcid = 0;
  run([&] {
    lcid = open_channel(kHandle, 3000);
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->xmit_quota, 2);
  });
  const size_t base = sent_on(kHandle);
  Bytes sdu_bytes(2996);
  for (size_t i = 0; i < sdu_bytes.size(); ++i) sdu_bytes[i] = static_cast<uint8_t>(i * 7);
  run([&] {
    BT_HDR *p = sdu(2996);
    memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset, sdu_bytes.data(), sdu_bytes.size());
    EXPECT_EQ(L2CA_DataWrite(lcid, p), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(lcid, sdu(10)), L2CAP_DW_SUCCESS);  // queued behind it
  });
  EXPECT_EQ(sent_on(kHandle), base + 2);
  BT_HDR *p_rest = nullptr;
  run([&] {
    ASSERT_EQ(g_rests.size(), 1u);
    p_rest = g_rests.front();
    g_rests.pop_front();
    EXPECT_TRUE(l2cu_find_lcb_by_handle(kHandle)->partial_seg_out);
    l2c_link_segments_xmitted(p_rest);
    EXPECT_FALSE(l2cu_find_lcb_by_handle(kHandle)->partial_seg_out);
  });
  EXPECT_EQ(sent_on(kHandle), base + 2);  // no credit yet
  peer_->completed_packets(kHandle, 2);
  flush();
  EXPECT_EQ(sent_on(kHandle), base + 4);
  const uint16_t rcid = static_cast<uint16_t>(0x0100 + lcid);
  const auto whole = peer_->wait_frame(rcid, 2s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, sdu_bytes);
  EXPECT_EQ(whole->boundary_flags, (std::vector<uint8_t>{2, 1, 1}));
  const auto short_one = peer_->wait_frame(rcid, 2s);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->payload, Bytes(10, 0x5A));
  for (const Bytes &p : rig_.sent_acl()) EXPECT_LE(p.size(), 4u + 1021u);
  peer_->completed_packets(kHandle, 2);
}

// ---- Reconfiguration ----

// The peer reconfigures an open channel (a smaller MTU) and the user
// answers: our side asks again for what it asked for before (MTU 1000),
// the peer accepts, and the channel is open again: data goes out within
// the new MTU and the configuration timer no longer runs.
TEST_F(AirTest, AReconfiguredOpenChannelAsksAgainAndOpensOnceMore) {
  g_user.on_config_ind = [](uint16_t lcid, tL2CAP_CHNL_CFG *) {
    tL2CAP_CHNL_CFG rsp = {};
    L2CA_ConfigRsp(lcid, &rsp);
  };
  link_up();
  uint16_t lcid = 0;
  run([&] {
    lcid = open_channel(kHandle);
    tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
    p_ccb->local_cfg.mtu_present = true;
    p_ccb->local_cfg.mtu = 1000;
  });
  const uint16_t rcid = static_cast<uint16_t>(0x0100 + lcid);
  peer_->send_signalling(kHandle, {air::configuration_request(0x21, lcid, 0, air::mtu_option(500))});
  const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(hex_command(rsp->cmd), fmt("05 21 06 00 %02x %02x 00 00 00 00", rcid & 0xFF, rcid >> 8));
  const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
  ASSERT_TRUE(ours) << "our side asked for nothing: the channel stays in configuration";
  EXPECT_EQ(hex_command(ours->cmd), fmt("04 %02x 08 00 %02x %02x 00 00 01 02 e8 03", ours->cmd.id, rcid & 0xFF, rcid >> 8));
  peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, lcid, 0, 0)});
  flush();
  EXPECT_EQ(take_heard(), (std::vector<std::string>{fmt("config_ind 0x%04x mtu 500 255", lcid),
                                                    fmt("config_cfm 0x%04x 0", lcid)}));
  run([&] {
    EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, lcid)->chnl_state, CST_OPEN);
    EXPECT_EQ(L2CA_DataWrite(lcid, sdu(501)), L2CAP_DW_FAILED);
    EXPECT_EQ(L2CA_DataWrite(lcid, sdu(500)), L2CAP_DW_SUCCESS);
  });
  const auto data = peer_->wait_frame(rcid, 2s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), 500u);
  rig_.advance_main_list(30);
  EXPECT_FALSE(peer_->wait_command(air::kDisconnectionRequest, 100ms));
  EXPECT_EQ(take_heard(), std::vector<std::string>{});
}

// ---- Echo and loopback ----

// Echo Requests of our own: L2CA_Echo sends the caller's data (the buffer
// stays the caller's), or none; it needs the controller up and a connected
// link. The any-address form only keeps the callback, and no echo answer
// reaches that callback.
std::vector<std::string> g_echoes;
void echo_data_cb(const BD_ADDR, uint16_t len, uint8_t *) { g_echoes.push_back(fmt("echo data %u", len)); }

TEST_F(AirTest, EchoRequestsCarryTheCallersDataOnAConnectedLinkOnly) {
  g_echoes.clear();
  static constexpr BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  BT_HDR *p_data = nullptr;
  run([&] {
    p_data = sdu(5);
    memcpy(reinterpret_cast<uint8_t *>(p_data + 1) + p_data->offset, "hello", 5);
    EXPECT_FALSE(L2CA_Echo(kPeer, p_data, echo_data_cb)) << "no link";
    EXPECT_TRUE(L2CA_Echo(kAny, nullptr, echo_data_cb));
    EXPECT_EQ(l2cb.echo_data_cb, echo_data_cb);
    l2cb.echo_data_cb = nullptr;
  });
  link_up();
  forget_frames();
  run([&] {
    const uint8_t state = btm_cb.devcb.state;
    btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
    EXPECT_FALSE(L2CA_Echo(kPeer, p_data, echo_data_cb)) << "the controller is not up";
    btm_cb.devcb.state = state;
    EXPECT_FALSE(L2CA_Echo(kAny, p_data, echo_data_cb)) << "no link to the any-address";
    EXPECT_TRUE(L2CA_Echo(kPeer, p_data, echo_data_cb));
    EXPECT_TRUE(L2CA_Echo(kPeer, nullptr, echo_data_cb));
    EXPECT_EQ(l2cb.echo_data_cb, echo_data_cb);
  });
  const auto with_data = peer_->wait_command(air::kEchoRequest, 2s);
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->cmd.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  const auto without = peer_->wait_command(air::kEchoRequest, 2s);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->cmd.data.empty());
  EXPECT_NE(without->cmd.id, with_data->cmd.id);
  forget_frames();
  peer_->send_signalling(kHandle, {air::echo_response(with_data->cmd.id, {'h', 'e', 'l', 'l', 'o'})});
  EXPECT_EQ(answers(), std::vector<std::string>{});
  run([&] {
    // Still the caller's.
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(p_data + 1) + p_data->offset, "hello", 5), 0);
    GKI_freebuf(p_data);
    l2cb.echo_data_cb = nullptr;
  });
  EXPECT_EQ(g_echoes, std::vector<std::string>{});

  // A link going down takes no echo.
  run([] { EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeer, 0, BT_TRANSPORT_BR_EDR)); });
  ASSERT_TRUE(peer_->wait_hci_command(0x0406, 2s));
  run([] { EXPECT_FALSE(L2CA_Echo(kPeer, nullptr, echo_data_cb)); });
  peer_->disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST);
  flush();
}

// A loopback channel: a connected link record with the given handle and an
// open channel that is its own peer. What the user writes goes out on that
// handle to its own CID; what the controller loops back reaches the user.
// It needs the controller up, a registered PSM, a free link and a free
// channel record; without a channel no link record is left behind.
TEST_F(AirTest, ALoopbackChannelSendsToItselfAndTakesWhatComesBack) {
  constexpr uint16_t kLoopHandle = 0x0055;
  static constexpr BD_ADDR kSelf = {0x00, 0xAA, 0x01, 0x07, 0x00, 0x42};
  // A channel opened by no signalling is one the log's dissector cannot know.
  log_among_ = "!(bthci_acl.chandle == 0x0055)";
  uint16_t lcid = 0;
  run([&] {
    EXPECT_EQ(L2CA_LocalLoopbackReq(0x1003, kLoopHandle, kSelf), 0) << "PSM not registered";
    const uint8_t state = btm_cb.devcb.state;
    btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
    EXPECT_EQ(L2CA_LocalLoopbackReq(kPsm, kLoopHandle, kSelf), 0) << "the controller is not up";
    btm_cb.devcb.state = state;
    EXPECT_EQ(l2cb.active_links, 0);
    lcid = L2CA_LocalLoopbackReq(kPsm, kLoopHandle, kSelf);
    ASSERT_EQ(lcid, 0x0040);
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kLoopHandle);
    ASSERT_NE(p_lcb, nullptr);
    EXPECT_EQ(p_lcb->link_state, LST_CONNECTED);
    EXPECT_EQ(memcmp(p_lcb->peer_addr, kSelf, BD_ADDR_LEN), 0);
    const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
    ASSERT_NE(p_ccb, nullptr);
    EXPECT_EQ(p_ccb->chnl_state, CST_OPEN);
    EXPECT_EQ(p_ccb->remote_cid, lcid);
    EXPECT_EQ(p_ccb->config_done, IB_CFG_DONE | OB_CFG_DONE);
    EXPECT_EQ(L2CA_DataWrite(lcid, sdu(30)), L2CAP_DW_SUCCESS);
  });
  const auto out = peer_->wait_frame(lcid, 2s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->handle, kLoopHandle);
  EXPECT_EQ(out->payload, Bytes(30, 0x5A));
  peer_->send_frame(kLoopHandle, lcid, out->payload);
  flush();
  EXPECT_EQ(take_heard(), (std::vector<std::string>{fmt("data_ind 0x%04x 30", lcid)}));

  run([&] {
    // Every channel record taken: refused, and the link record it made goes
    // again.
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kLoopHandle);
    while (l2cu_allocate_ccb(p_lcb, 0) != nullptr) {
    }
    const uint16_t links = l2cb.active_links;
    EXPECT_EQ(L2CA_LocalLoopbackReq(kPsm, 0x0056, kSelf), 0);
    EXPECT_EQ(l2cb.active_links, links);
    EXPECT_EQ(l2cu_find_lcb_by_handle(0x0056), nullptr);
  });
}

// ---- Disconnections that cross ----

// The peer's Disconnection Request crosses ours on a link whose idle
// timeout is 0, while our request holds the controller's only buffer.
class CrossedOnTheAir : public CreditsOnTheAir {
 protected:
  // Our channel's request out, the peer's in; its answer waits for a
  // buffer. Returns our channel's CID.
  uint16_t cross() {
    set_controller(1);
    link_up_held(kHandle, kPeerAddr);
    uint16_t lcid = 0;
    run([&] {
      lcid = open_channel(kHandle);
      EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeer, 0, BT_TRANSPORT_BR_EDR));
      EXPECT_TRUE(L2CA_DisconnectReq(lcid));
    });
    EXPECT_TRUE(peer_->wait_command(air::kDisconnectionRequest, 2s));
    base_ = sent_on(kHandle);
    peer_->send_signalling(kHandle, {air::disconnection_request(0x05, lcid, static_cast<uint16_t>(0x0100 + lcid))});
    flush();
    return lcid;
  }
  static void still_connected(const char *why) {
    const tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kHandle);
    ASSERT_NE(p_lcb, nullptr);
    EXPECT_EQ(p_lcb->link_state, LST_CONNECTED) << why;
  }
  // The idle link is disconnected, and goes.
  void link_drops() {
    const auto disc = peer_->wait_hci_command(0x0406, 2s);
    ASSERT_TRUE(disc);
    EXPECT_EQ(hex(*disc), "42 00 13");
    peer_->disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST);
    flush();
    run([] { EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), nullptr); });
  }
  size_t base_ = 0;
};

// The answer goes out with the next buffer, and the link drops only once
// the controller has completed the answer too.
TEST_F(CrossedOnTheAir, ThePeersRequestIsAnsweredBeforeTheIdleLinkDrops) {
  const uint16_t lcid = cross();
  run([] {
    still_connected("the link was dropped before the peer's request was answered");
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->chnl_q.p_first_ccb, nullptr);
  });
  EXPECT_EQ(sent_on(kHandle), base_) << "no controller buffer for the answer yet";
  peer_->completed_packets(kHandle, 1);  // our request
  const auto answer = peer_->wait_command(air::kDisconnectionResponse, 2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex_command(answer->cmd), fmt("07 05 04 00 %02x 00 %02x 01", lcid, lcid));
  run([] { still_connected("the answer is not completed yet"); });
  peer_->completed_packets(kHandle, 1);
  link_drops();
}

// A controller that never completes what the idle link has queued does not
// keep the link: it drops when the link's timer runs out, 2 s later.
TEST_F(CrossedOnTheAir, AControllerThatNeverCompletesTheQueueHoldsTheLinkTwoSeconds) {
  cross();
  rig_.advance_main_list(1);
  run([] { still_connected("dropped before its timer ran out"); });
  rig_.advance_main_list(1);
  link_drops();
}

// ---- The link lifecycle as the peer sees it ----

// We page the peer while it asks for a link: its request is accepted with
// our preferred role (slave). The page's Connection Complete 0x0C fails our
// channel but keeps the record, and the peer's connection completes on it:
// the link is up, asks for the peer's features, and waits 60 s for a
// channel.
TEST_F(AirTest, AnIncomingRequestWhileWePageThePeerIsAcceptedAndCompletesOnTheKeptRecord) {
  const Bytes wire_addr(kPeerAddr.rbegin(), kPeerAddr.rend());
  uint16_t lcid = 0;
  run([&] { lcid = L2CA_ConnectReq(kPsm, kPeer); });
  ASSERT_NE(lcid, 0);
  const auto page = peer_->wait_hci_command(0x0405, 2s);
  ASSERT_TRUE(page);
  EXPECT_EQ(Bytes(page->begin(), page->begin() + 6), wire_addr);
  peer_->connection_request();
  const auto accept = peer_->wait_hci_command(0x0409, 2s);
  ASSERT_TRUE(accept);
  EXPECT_EQ(hex(*accept), "42 00 01 01 aa 00 01");
  peer_->connection_complete(HCI_ERR_COMMAND_DISALLOWED, 0x0000);
  flush();
  EXPECT_EQ(take_heard(), (std::vector<std::string>{fmt("connect_cfm 0x%04x 0x000c", lcid)}));
  tL2C_LCB *p_lcb = nullptr;
  run([&] {
    p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p_lcb, nullptr);
    EXPECT_EQ(p_lcb->link_state, LST_CONNECTING);
  });
  EXPECT_TRUE(peer_->frames().empty());
  peer_->connection_complete(0x00, kHandle);
  link_read(kHandle, kPeerAddr);
  answer_information(kHandle, L2CAP_EXTFEA_SUPPORTED_MASK);
  run([&] {
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle), p_lcb);
    EXPECT_EQ(p_lcb->link_state, LST_CONNECTED);
    EXPECT_EQ(btu_remaining_time(&p_lcb->timer), 60);
  });
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 100ms));
}

// Requests of a peer we are connected to are rejected with 0x0B; once we
// disconnect (idle timeout 0: HCI Disconnect 0x13 at once), with 0x0F.
TEST_F(AirTest, IncomingRequestsOfAConnectedOrDisconnectingPeerAreRejected) {
  link_up();
  peer_->connection_request();
  const auto connected = peer_->wait_hci_command(0x040A, 2s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(hex(*connected), "42 00 01 01 aa 00 0b");
  run([] { EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeer, 0, BT_TRANSPORT_BR_EDR)); });
  const auto disc = peer_->wait_hci_command(0x0406, 2s);
  ASSERT_TRUE(disc);
  EXPECT_EQ(hex(*disc), "42 00 13");
  peer_->connection_request();
  const auto disconnecting = peer_->wait_hci_command(0x040A, 2s);
  ASSERT_TRUE(disconnecting);
  EXPECT_EQ(hex(*disconnecting), "42 00 01 01 aa 00 0f");
  peer_->disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST);
  flush();
  run([] { EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), nullptr); });
}

// A page that never completes: after 15 s the channel is told the link is
// down, the record goes, and nothing went on the air for it.
TEST_F(AirTest, APageThatNeverCompletesEndsTheChannelAfter15s) {
  uint16_t lcid = 0;
  run([&] { lcid = L2CA_ConnectReq(kPsm, kPeer); });
  ASSERT_TRUE(peer_->wait_hci_command(0x0405, 2s));
  flush();  // its Command Status is in
  rig_.advance_main_list(14);
  EXPECT_EQ(take_heard(), std::vector<std::string>{});
  rig_.advance_main_list(1);
  EXPECT_EQ(take_heard(), (std::vector<std::string>{fmt("disconnect_ind 0x%04x 0", lcid)}));
  run([] { EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), nullptr); });
  EXPECT_TRUE(rig_.sent_acl().empty());
}

// ---- ACL priority on a controller of manufacturer 0x000F ----

TEST_F(AirTest, AclPriorityOnAManufacturer000FControllerSendsTheVendorCommandThenTheQosSettings) {
  link_up();
  run([] { btm_cb.devcb.local_version.manufacturer = 0x000F; });
  run([] { EXPECT_TRUE(L2CA_SetAclPriority(kPeer, L2CAP_PRIORITY_HIGH)); });
  // handle(2) high(1) 1
  const auto vendor = peer_->wait_hci_command(0xFD1A, 2s);
  ASSERT_TRUE(vendor);
  EXPECT_EQ(hex(*vendor), "42 00 01 01");
  // handle(2) flags(1) direction(1) guaranteed(1) token rate 44000, bucket
  // 1008, peak 80000, latency 10000.
  auto qos = peer_->wait_hci_command(0x0810, 2s);
  ASSERT_TRUE(qos);
  EXPECT_EQ(hex(*qos), "42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00");
  // The completion reports best effort: asked again, at most 3 times.
  const Bytes best_effort = {0x00, 0x42, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    script_.send_now(h4::event(0x21, best_effort));
    qos = peer_->wait_hci_command(0x0810, 2s);
    ASSERT_TRUE(qos) << i;
    EXPECT_EQ(hex(*qos), "42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 ff ff ff ff") << i;
  }
  script_.send_now(h4::event(0x21, best_effort));
  flush();
  EXPECT_FALSE(peer_->wait_hci_command(0x0810, 100ms));
}

}  // namespace
}  // namespace l2csig
