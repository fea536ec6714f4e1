// ctest: WRAP=bte_main_hci_send
// L2CAP's ACL links against a scripted controller whose events the test
// injects, with the timer lists advanced by hand: accepting, creating,
// completing and dropping links (collisions, connect holding, refusals,
// page retries with their clock offsets), the link timer (connect, pairing,
// post-bond, idle, ping), controller credits with completed packets held
// back, segmentation, ACL priority with the vendor command, the link-quota
// table and the channels' priority round robin. Every pool is back at its
// baseline once the links are gone.
//
// The ACL transport is the test's: like the HCI transport it cuts packets at
// the controller's ACL data size, and hands back the rest of a packet after
// the number of fragments L2CAP allowed; the test delivers that rest (stack
// message 0x1900) when it chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acl_cutter.h"
#include "acl_world.h"
#include "bte_main.h"
#include "btm_int.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "hcidefs.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2c_credit_drive.h"
#include "l2c_link_kit.h"
#include "l2cap_frames.h"
#include "stack_rig.h"

namespace {

using qxtest::Bytes;

// One ACL fragment as the controller got it.
struct Fragment {
  uint16_t handle;
  uint8_t pb;  // packet-boundary flag
  Bytes payload;
};

struct Air {
  std::vector<Fragment> fragments;
  std::deque<BT_HDR *> returned;  // rests handed back, waiting for message 0x1900
};
Air g_air;

}  // namespace

extern "C" void __real_bte_main_hci_send(BT_HDR *p_msg, uint16_t event);
extern "C" void __wrap_bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  if ((event & BT_EVT_MASK) != BT_EVT_TO_LM_HCI_ACL) {
    __real_bte_main_hci_send(p_msg, event);
    return;
  }
  const uint16_t size = static_cast<uint16_t>(btu_cb.hcit_acl_pkt_size - HCI_DATA_PREAMBLE_SIZE);
  BT_HDR *rest = qxtest::cut_acl_packet(p_msg, size, [](uint16_t handle, uint8_t pb, const uint8_t *d, size_t n) {
    g_air.fragments.push_back({handle, pb, Bytes(d, d + n)});
  });
  if (rest != nullptr) g_air.returned.push_back(rest);
}

namespace l2clink {
namespace {

using acltest::connection_complete;
using acltest::connection_request;
using acltest::disconnection_complete;
using qxtest::hci_event;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeers[4] = {{0x00, 0xAA, 0x01, 0x01, 0x00, 0x42},
                               {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42},
                               {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42},
                               {0x00, 0xAA, 0x01, 0x04, 0x00, 0x42}};
constexpr uint16_t kHandle = 0x0042;
constexpr uint8_t kClass[3] = {0x5A, 0x02, 0x0C};
constexpr uint16_t kPsm = 0x0003;

std::string fmt(const char *f, unsigned a = 0, unsigned b = 0) {
  char line[96];
  snprintf(line, sizeof line, f, a, b);
  return line;
}

// ---- The user of the test PSM ----

struct User {
  std::vector<std::string> heard;
  std::vector<uint16_t> pings;
  std::function<void(uint16_t, bool)> on_congestion;
};
User g_user;

void connect_cfm(uint16_t lcid, uint16_t result) { g_user.heard.push_back(fmt("connect_cfm 0x%04x 0x%04x", lcid, result)); }
void config(uint16_t, tL2CAP_CHNL_CFG *) {}
void disconnect_ind(uint16_t lcid, bool ack) { g_user.heard.push_back(fmt("disconnect_ind 0x%04x %u", lcid, ack)); }
void data_ind(uint16_t, BT_HDR *p_buf) { GKI_freebuf(p_buf); }
void congestion(uint16_t lcid, bool congested) {
  if (g_user.on_congestion) g_user.on_congestion(lcid, congested);
}
constexpr tL2CAP_APP_CBACKS kCbacks = {nullptr, connect_cfm, nullptr, config,  config, disconnect_ind,
                                       nullptr, nullptr,     data_ind, congestion, nullptr};
void ping_cb(uint16_t result) { g_user.pings.push_back(result); }

using l2ccredit::sdu;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_user = User{};
    g_air = Air{};
    run([] {
      l2c_init();
      ASSERT_EQ(L2CA_Register(kPsm, &kCbacks), kPsm);
    });
    set_controller(8, 672);
    rig_.take_sent();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    run([] {
      for (tL2C_LCB &lcb : l2cb.links)
        if (lcb.in_use) l2cu_release_lcb(&lcb);
      L2CA_Deregister(kPsm);
    });
    for (BT_HDR *p : g_air.returned) GKI_freebuf(p);
    g_air.returned.clear();
    hci();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // The controller's ACL buffers and data size.
  void set_controller(uint16_t bufs, uint16_t acl_size) {
    run([&] {
      btu_cb.hcit_acl_data_size = acl_size;
      btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_size + HCI_DATA_PREAMBLE_SIZE);
      l2c_link_processs_num_bufs(bufs);
    });
  }

  // The commands sent since the last look, as "opcode params"; each gets a
  // Command Status, which opens the command window for the next, until
  // none is left.
  std::vector<std::string> hci() {
    std::vector<std::string> out;
    for (;;) {
      const std::vector<Bytes> sent = rig_.take_sent();
      if (sent.empty()) return out;
      for (const Bytes &c : sent) {
        std::string line = fmt("%04x", qxtest::cmd_opcode(c));
        for (size_t i = 3; i < c.size(); ++i) line += fmt(" %02x", c[i]);
        out.push_back(line);
        rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(c), 0));
      }
    }
  }
  // The commands with this opcode among those sent since the last look.
  std::vector<std::string> hci_of(uint16_t opcode) {
    std::vector<std::string> out;
    for (const std::string &c : hci())
      if (c.rfind(fmt("%04x", opcode), 0) == 0) out.push_back(c);
    return out;
  }

  tL2C_LCB *link_of(const uint8_t *bda) {
    tL2C_LCB *p = nullptr;
    run([&] { p = l2cu_find_lcb_by_bd_addr(bda, BT_TRANSPORT_BR_EDR); });
    return p;
  }
  uint8_t state_of(const uint8_t *bda) {
    tL2C_LCB *p = link_of(bda);
    return p == nullptr ? 0xFF : p->link_state;
  }
  int32_t timer_of(const uint8_t *bda) {
    int32_t left = -1;
    run([&] {
      tL2C_LCB *p = l2cu_find_lcb_by_bd_addr(bda, BT_TRANSPORT_BR_EDR);
      if (p != nullptr && p->timer.in_use) left = btu_remaining_time(&p->timer);
    });
    return left;
  }

  // The link manager's reading of a new link ends: the peer's features
  // and name are known, its security state is idle.
  void link_read(const uint8_t *bda, uint16_t handle) {
    static constexpr uint8_t kNoExt[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x03};
    hci();
    rig_.event(acltest::features_complete(0x00, handle, kNoExt));
    rig_.event(acltest::remote_name_complete(0x00, bda, "Peer"));
    hci();
  }
  // Every link that comes up asks the peer for its extended features.
  // The request is taken off the air, its packet completed and answered
  // (no fixed channels), so that what follows has the whole window.
  void answer_info_request(uint16_t handle) {
    ASSERT_EQ(sent_on(handle), 1u);
    const auto it = std::find_if(g_air.fragments.begin(), g_air.fragments.end(),
                                 [handle](const Fragment &f) { return f.handle == handle; });
    const Fragment f = *it;
    g_air.fragments.erase(it);
    // len(2) cid(2) code(1) id(1) len(2) type(2)
    ASSERT_EQ(f.payload.size(), 10u);
    EXPECT_EQ(f.payload[2] | (f.payload[3] << 8), qxtest::l2cap::kSignallingCid);
    EXPECT_EQ(f.payload[4], qxtest::l2cap::kInformationRequest);
    EXPECT_EQ(f.payload[8] | (f.payload[9] << 8), L2CAP_INFO_EXT_FEATURES);
    completed(handle, 1);
    const Bytes frame = qxtest::l2cap::frame(
        qxtest::l2cap::kSignallingCid,
        qxtest::l2cap::information_response(f.payload[5], L2CAP_INFO_EXT_FEATURES, 0, {0, 0, 0, 0}));
    // The ACL header written into a buffer sized for the frame at once.
    Bytes acl(4 + frame.size());
    acl[0] = static_cast<uint8_t>(handle);
    acl[1] = static_cast<uint8_t>(0x20 | (handle >> 8));
    acl[2] = static_cast<uint8_t>(frame.size());
    acl[3] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(frame.begin(), frame.end(), acl.begin() + 4);
    rig_.post_acl(acl);
    rig_.sync();
    run([&] {
      const tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
      ASSERT_NE(p_lcb, nullptr);
      EXPECT_FALSE(p_lcb->info_rsp_wait);
      EXPECT_EQ(p_lcb->sent_unacked, 0);
    });
    EXPECT_EQ(sent_on(handle), 0u);
  }
  // A link the peer asked for, accepted and up, without channels.
  void incoming_link(const uint8_t *bda, uint16_t handle) {
    rig_.event(connection_request(bda, kClass));
    rig_.event(connection_complete(0x00, handle, bda));
    answer_info_request(handle);
    link_read(bda, handle);
  }
  // An open channel of the test PSM on the peer's link (its signalling is
  // not part of this test), at `priority`.
  uint16_t open_channel(const uint8_t *bda, uint8_t priority = L2CAP_CHNL_PRIORITY_LOW, uint16_t mtu = 2000) {
    uint16_t lcid = 0;
    run([&] {
      tL2C_CCB *p_ccb = l2cu_allocate_ccb(l2cu_find_lcb_by_bd_addr(bda, BT_TRANSPORT_BR_EDR), 0);
      ASSERT_NE(p_ccb, nullptr);
      p_ccb->p_rcb = l2cu_find_rcb_by_psm(kPsm);
      p_ccb->chnl_state = CST_OPEN;
      p_ccb->remote_cid = static_cast<uint16_t>(0x0100 + p_ccb->local_cid);
      p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
      p_ccb->peer_cfg.mtu = mtu;
      l2cu_change_pri_ccb(p_ccb, priority);
      lcid = p_ccb->local_cid;
    });
    return lcid;
  }
  void completed(uint16_t handle, uint16_t count) {
    rig_.event(hci_event(0x13, {1, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                                static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)}));
  }
  size_t sent_on(uint16_t handle) const {
    return static_cast<size_t>(std::count_if(g_air.fragments.begin(), g_air.fragments.end(),
                                             [handle](const Fragment &f) { return f.handle == handle; }));
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
};

// ---- Accepting and creating ----

TEST_F(LinkTest, IncomingRequestWhilePagingThePeerIsAcceptedAndAFollowingCommandDisallowedKeepsTheRecord) {
  uint16_t lcid = 0;
  run([&] { lcid = L2CA_ConnectReq(kPsm, kPeer); });
  ASSERT_NE(lcid, 0);
  ASSERT_EQ(hci_of(0x0405).size(), 1u);
  rig_.event(connection_request(kPeer, kClass));
  // Our preferred role (slave); the peer's connection is to complete this record.
  EXPECT_EQ(hci_of(0x0409), (std::vector<std::string>{"0409 42 00 01 01 aa 00 01"}));
  tL2C_LCB *p_lcb = link_of(kPeer);
  ASSERT_NE(p_lcb, nullptr);
  EXPECT_TRUE(p_lcb->conn_collision);
  rig_.event(connection_complete(HCI_ERR_COMMAND_DISALLOWED, 0x0000, kPeer));
  EXPECT_EQ(link_of(kPeer), p_lcb);
  EXPECT_EQ(state_of(kPeer), LST_CONNECTING);
  EXPECT_FALSE(p_lcb->conn_collision);
  rig_.event(connection_complete(0x00, kHandle, kPeer));
  EXPECT_EQ(state_of(kPeer), LST_CONNECTED);
  EXPECT_EQ(p_lcb->handle, kHandle);
  hci();
}

TEST_F(LinkTest, ConnectionLimitWhileAnotherLinkDisconnectsHoldsThePageUntilThatLinkGoes) {
  incoming_link(kPeers[0], kHandle);  // no channel: it may go soon
  run([] { ASSERT_NE(L2CA_ConnectReq(kPsm, kPeers[1]), 0); });
  ASSERT_EQ(hci_of(0x0405).size(), 1u);
  rig_.event(connection_complete(HCI_ERR_MAX_NUM_OF_CONNECTIONS, 0x0000, kPeers[1]));
  EXPECT_EQ(state_of(kPeers[1]), LST_CONNECT_HOLDING);
  EXPECT_EQ(link_of(kPeers[1])->handle, 0xFFFF);
  EXPECT_TRUE(hci_of(0x0405).empty());
  EXPECT_TRUE(g_user.heard.empty());  // the channel waits
  rig_.event(disconnection_complete(kHandle, HCI_ERR_PEER_USER));
  EXPECT_EQ(link_of(kPeers[0]), nullptr);
  EXPECT_EQ(state_of(kPeers[1]), LST_CONNECTING);
  const std::vector<std::string> pages = hci_of(0x0405);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].substr(0, 22), "0405 42 00 02 01 aa 00");
}

TEST_F(LinkTest, IncomingRequestsOfAConnectedOrDisconnectingPeerAreRejected) {
  incoming_link(kPeer, kHandle);
  rig_.event(connection_request(kPeer, kClass));
  EXPECT_EQ(hci_of(0x040A), (std::vector<std::string>{"040a 42 00 01 01 aa 00 0b"}));
  // Idle timeout 0: the link is disconnected at once.
  run([] { EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeer, 0, BT_TRANSPORT_BR_EDR)); });
  EXPECT_EQ(hci_of(0x0406), (std::vector<std::string>{"0406 42 00 13"}));
  EXPECT_EQ(state_of(kPeer), LST_DISCONNECTING);
  rig_.event(connection_request(kPeer, kClass));
  EXPECT_EQ(hci_of(0x040A), (std::vector<std::string>{"040a 42 00 01 01 aa 00 0f"}));
}

TEST_F(LinkTest, ALinkThatNeverCompletesGoesAfter15sWithItsChannel) {
  uint16_t lcid = 0;
  run([&] { lcid = L2CA_ConnectReq(kPsm, kPeer); });
  hci();
  EXPECT_EQ(timer_of(kPeer), 15);
  rig_.advance_main_list(14);
  EXPECT_NE(link_of(kPeer), nullptr);
  rig_.advance_main_list(1);
  EXPECT_EQ(link_of(kPeer), nullptr);
  EXPECT_EQ(g_user.heard, (std::vector<std::string>{fmt("disconnect_ind 0x%04x 0", lcid)}));
}

TEST_F(LinkTest, PageRetriesWithoutInquiryDataStepThroughTheClockOffsets) {
  run([] {
    const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, kClass, nullptr, nullptr, trusted, nullptr, 0, 0));
  });
  hci();
  std::vector<std::string> offsets;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint16_t lcid = 0;
    run([&] { lcid = L2CA_ConnectReq(kPsm, kPeer); });
    const std::vector<std::string> pages = hci_of(0x0405);
    ASSERT_EQ(pages.size(), 1u);
    // bd_addr(6) packet types(2) repetition mode(1) scan mode(1) clock offset(2) switch(1)
    offsets.push_back(pages[0].substr(5 + 3 * 10, 5));
    g_user.heard.clear();
    rig_.event(connection_complete(HCI_ERR_PAGE_TIMEOUT, 0x0000, kPeer));
    EXPECT_EQ(g_user.heard, (std::vector<std::string>{fmt("connect_cfm 0x%04x 0x%04x", lcid, L2CAP_CONN_NO_LINK)}));
    EXPECT_EQ(link_of(kPeer), nullptr);
    hci();
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"00 00", "00 80", "00 c0", "00 00"}));
}

// ---- The link timer ----

TEST_F(LinkTest, PairingOnALinkWithoutChannelsGivesIt120s) {
  incoming_link(kPeer, kHandle);
  EXPECT_EQ(timer_of(kPeer), 60);  // up without channels
  rig_.event(hci_event(0x16, {0x42, 0x00, 0x02, 0x01, 0xAA, 0x00}));  // another peer: nothing
  EXPECT_EQ(timer_of(kPeer), 60);
  rig_.event(hci_event(0x16, {0x42, 0x00, 0x01, 0x01, 0xAA, 0x00}));  // PIN Code Request
  EXPECT_EQ(timer_of(kPeer), 120);
  hci();
}

TEST_F(LinkTest, BondingLinkDropsThreeSecondsAfterItComesUpOrAtOnceWithIdleTimeout0) {
  for (uint16_t idle : {6, 0}) {
    SCOPED_TRACE(idle);
    run([&] {
      l2cb.idle_default = idle;
      tL2C_LCB *p_lcb = l2cu_allocate_lcb(kPeer, true, BT_TRANSPORT_BR_EDR);
      ASSERT_TRUE(l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR));
    });
    hci();
    rig_.event(connection_complete(0x00, kHandle, kPeer));
    if (idle != 0) link_read(kPeer, kHandle);
    if (idle == 0) {
      EXPECT_EQ(hci_of(0x0406), (std::vector<std::string>{"0406 42 00 13"}));
      EXPECT_EQ(state_of(kPeer), LST_DISCONNECTING);
      EXPECT_EQ(timer_of(kPeer), 30);
    } else {
      EXPECT_EQ(timer_of(kPeer), 3);
      EXPECT_TRUE(hci_of(0x0406).empty());
      rig_.advance_main_list(3);
      EXPECT_EQ(hci_of(0x0406), (std::vector<std::string>{"0406 42 00 13"}));
    }
    rig_.event(disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST));
    EXPECT_EQ(link_of(kPeer), nullptr);
    hci();
  }
}

TEST_F(LinkTest, LastChannelGoneTheLinkIsDisconnectedAfterTheIdleTimeout) {
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer);
  run([&] { l2cu_release_ccb(l2cu_find_ccb_by_cid(nullptr, lcid)); });
  EXPECT_EQ(timer_of(kPeer), 6);
  rig_.advance_main_list(5);
  EXPECT_TRUE(hci_of(0x0406).empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(hci_of(0x0406), (std::vector<std::string>{"0406 42 00 13"}));
  EXPECT_EQ(state_of(kPeer), LST_DISCONNECTING);
  rig_.event(disconnection_complete(kHandle, HCI_ERR_CONN_CAUSE_LOCAL_HOST));
  EXPECT_EQ(link_of(kPeer), nullptr);
}

TEST_F(LinkTest, PingWithoutAnswerGivesResult2After30sAndAReleasedLinkGivesResult1) {
  incoming_link(kPeer, kHandle);
  open_channel(kPeer);
  run([] { EXPECT_TRUE(L2CA_Ping(kPeer, ping_cb)); });
  EXPECT_EQ(timer_of(kPeer), 30);
  rig_.advance_main_list(29);
  EXPECT_TRUE(g_user.pings.empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(g_user.pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_NO_RESP}));
  hci();

  g_user.pings.clear();
  incoming_link(kPeers[1], kHandle + 1);
  open_channel(kPeers[1]);
  run([] { EXPECT_TRUE(L2CA_Ping(kPeers[1], ping_cb)); });
  rig_.event(disconnection_complete(kHandle + 1, HCI_ERR_PEER_USER));
  EXPECT_EQ(g_user.pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_NO_LINK}));
  EXPECT_EQ(link_of(kPeers[1]), nullptr);
}

// ---- Credits ----

// Links writing SDUs while the controller holds back its completed packets
// (l2c_credit_drive.h): no link ever has more outstanding than its quota,
// all of them together never more than the controller's buffers, and every
// SDU leaves.
using l2ccredit::Writer;

class CreditTest : public LinkTest {
 protected:
  std::pair<std::vector<size_t>, size_t> drive(std::vector<Writer> &writers, uint16_t bufs) {
    return l2ccredit::drive(writers, bufs,
                            {[this](const std::function<void()> &fn) { run(fn); },
                             [this](uint16_t handle) { return sent_on(handle); },
                             [this](uint16_t handle) { completed(handle, 1); },
                             [this] { rig_.advance_main_list(2); }});
  }
};

TEST_F(CreditTest, EightBuffersOneHighAndTwoLowLinksKeepTheirQuotasAndTheControllerWindow) {
  std::vector<Writer> writers;
  for (int i = 0; i < 3; ++i) {
    incoming_link(kPeers[i], static_cast<uint16_t>(kHandle + i));
    writers.push_back({static_cast<uint16_t>(kHandle + i), open_channel(kPeers[i]), i == 0 ? 20 : 40});
  }
  run([] { ASSERT_TRUE(L2CA_SetAclPriority(kPeers[0], L2CAP_PRIORITY_HIGH)); });
  hci();
  std::vector<uint16_t> quotas;
  run([&] {
    for (int i = 0; i < 3; ++i) quotas.push_back(l2cu_find_lcb_by_bd_addr(kPeers[i], BT_TRANSPORT_BR_EDR)->xmit_quota);
  });
  // The quotas add up to more than the controller has; its window still
  // gates every packet.
  EXPECT_EQ(quotas, (std::vector<uint16_t>{7, 2, 1}));
  const auto [most, most_total] = drive(writers, 8);
  EXPECT_EQ(most, (std::vector<size_t>{7, 2, 1}));
  EXPECT_EQ(most_total, 8u);
  hci();
}

TEST_F(CreditTest, ThreeBuffersFourLowLinksShareTwoOneOneOneAndNeverMoreThanThree) {
  set_controller(3, 672);
  std::vector<Writer> writers;
  for (int i = 0; i < 4; ++i) {
    incoming_link(kPeers[i], static_cast<uint16_t>(kHandle + i));
    writers.push_back({static_cast<uint16_t>(kHandle + i), open_channel(kPeers[i]), 15});
  }
  std::vector<uint16_t> quotas;
  run([&] {
    for (int i = 0; i < 4; ++i) quotas.push_back(l2cu_find_lcb_by_bd_addr(kPeers[i], BT_TRANSPORT_BR_EDR)->xmit_quota);
    EXPECT_EQ(l2cb.round_robin_quota, 3);
  });
  EXPECT_EQ(quotas, (std::vector<uint16_t>{2, 1, 1, 1}));
  const auto [most, most_total] = drive(writers, 3);
  for (size_t i = 0; i < most.size(); ++i) EXPECT_LE(most[i], quotas[i]) << i;
  EXPECT_EQ(most_total, 3u);
}

TEST_F(LinkTest, LongPacketLeavesAsTheFragmentsItsQuotaAllowsAndTheRestWhenCreditsReturn) {
  set_controller(2, 1021);
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer, L2CAP_CHNL_PRIORITY_LOW, 3000);
  ASSERT_EQ(link_of(kPeer)->xmit_quota, 2);
  Bytes sdu_bytes(2996);
  for (size_t i = 0; i < sdu_bytes.size(); ++i) sdu_bytes[i] = static_cast<uint8_t>(i * 7);
  run([&] {
    BT_HDR *p = sdu(2996);
    memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset, sdu_bytes.data(), sdu_bytes.size());
    EXPECT_EQ(L2CA_DataWrite(lcid, p), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(lcid, sdu(10, 0x77)), L2CAP_DW_SUCCESS);  // queued behind it
  });
  ASSERT_EQ(g_air.fragments.size(), 2u);
  EXPECT_EQ(g_air.fragments[0].pb, 2);
  EXPECT_EQ(g_air.fragments[1].pb, 1);
  EXPECT_TRUE(link_of(kPeer)->partial_seg_out);
  ASSERT_EQ(g_air.returned.size(), 1u);
  // The transport hands back the rest: it goes first, once credits return.
  BT_HDR *p_rest = g_air.returned.front();
  g_air.returned.pop_front();
  run([&] { l2c_link_segments_xmitted(p_rest); });
  EXPECT_FALSE(link_of(kPeer)->partial_seg_out);
  EXPECT_EQ(g_air.fragments.size(), 2u);
  completed(kHandle, 2);
  ASSERT_EQ(g_air.fragments.size(), 4u);
  EXPECT_EQ(g_air.fragments[2].pb, 1);
  EXPECT_EQ(g_air.fragments[3].pb, 2);
  EXPECT_EQ(g_air.fragments[3].payload.size(), 14u);  // the short SDU after it
  Bytes whole;
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(g_air.fragments[i].payload.size(), 1021u);
    whole.insert(whole.end(), g_air.fragments[i].payload.begin(), g_air.fragments[i].payload.end());
  }
  ASSERT_EQ(whole.size(), 3000u);
  EXPECT_EQ(Bytes(whole.begin() + 4, whole.end()), sdu_bytes);
  completed(kHandle, 2);
}

TEST_F(LinkTest, CompletedPacketsGiveBackAtMostWhatTheLinkHadOutstanding) {
  set_controller(3, 672);
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer);
  run([&] { L2CA_DataWrite(lcid, sdu(20)); });
  ASSERT_EQ(sent_on(kHandle), 1u);
  completed(kHandle, 5);  // 5 for 1
  run([] {
    EXPECT_EQ(l2cb.ctrl_tx_window, 3);
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR)->sent_unacked, 0);
  });
  // A short event, an unknown handle: nothing given back, nothing read past.
  rig_.event(hci_event(0x13, {2, 0x42, 0x00, 0x01, 0x00}));
  completed(0x0777, 3);
  run([&] {
    for (int i = 0; i < 8; ++i) L2CA_DataWrite(lcid, sdu(20));
    EXPECT_EQ(l2cb.ctrl_tx_window, 0);
  });
  EXPECT_EQ(sent_on(kHandle), 4u);  // 1 before, then the 3 buffers
  completed(kHandle, 9);
  EXPECT_EQ(sent_on(kHandle), 7u);
  run([] { EXPECT_LE(l2cb.ctrl_tx_window, l2cb.ctrl_acl_bufs); });
  completed(kHandle, 3);
  completed(kHandle, 3);
}

// Read Buffer Size again (the controller reset under a link) fills the
// window while the link still counts packets outstanding: their completion
// gives back no more than the controller has.
TEST_F(LinkTest, CompletedPacketsNeverRaiseTheWindowAboveTheControllersBuffers) {
  set_controller(3, 672);
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer);
  run([&] {
    for (int i = 0; i < 3; ++i) L2CA_DataWrite(lcid, sdu(20));
  });
  ASSERT_EQ(sent_on(kHandle), 3u);
  set_controller(3, 672);
  completed(kHandle, 3);
  run([&] {
    EXPECT_EQ(l2cb.ctrl_tx_window, 3);
    for (int i = 0; i < 8; ++i) L2CA_DataWrite(lcid, sdu(20));
    EXPECT_EQ(l2cb.ctrl_tx_window, 0);
  });
  EXPECT_EQ(sent_on(kHandle), 6u) << "more packets than the controller has buffers";
  completed(kHandle, 3);
  completed(kHandle, 3);
  completed(kHandle, 3);
}

// A channel's packets leave flushable or not as the channel is set, unless
// the write says otherwise; the controller takes non-flushable packets.
TEST_F(LinkTest, ChannelFlushabilityChoosesThePacketBoundaryFlag) {
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer);
  run([] { l2cu_set_non_flushable_pbf(true); });
  struct Row {
    const char *name;
    std::optional<bool> set_flushable;  // L2CA_SetChnlFlushability before the write
    uint16_t write_flags;
    uint8_t pb;
  };
  const Row rows[] = {
      {"a new channel is non-flushable", std::nullopt, L2CAP_FLUSHABLE_CH_BASED, 0},
      {"set flushable", true, L2CAP_FLUSHABLE_CH_BASED, 2},
      {"a non-flushable write on a flushable channel", std::nullopt, L2CAP_NON_FLUSHABLE_PKT, 0},
      {"set non-flushable again", false, L2CAP_FLUSHABLE_CH_BASED, 0},
      {"a flushable write on a non-flushable channel", std::nullopt, L2CAP_FLUSHABLE_PKT, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g_air.fragments.clear();
    run([&] {
      if (row.set_flushable) {
        EXPECT_TRUE(L2CA_SetChnlFlushability(lcid, *row.set_flushable));
      }
      EXPECT_EQ(L2CA_DataWriteEx(lcid, sdu(20), row.write_flags), L2CAP_DW_SUCCESS);
    });
    ASSERT_EQ(g_air.fragments.size(), 1u);
    EXPECT_EQ(g_air.fragments[0].pb, row.pb);
    completed(kHandle, 1);
  }
  run([] { EXPECT_FALSE(L2CA_SetChnlFlushability(0x004F, true)); });
}

// ---- ACL priority ----

TEST_F(LinkTest, AclPriorityOnAManufacturer000FControllerSendsTheVendorCommandThenTheQosSettings) {
  incoming_link(kPeer, kHandle);
  run([] { btm_cb.devcb.local_version.manufacturer = 0x000F; });
  run([] { EXPECT_TRUE(L2CA_SetAclPriority(kPeer, L2CAP_PRIORITY_HIGH)); });
  // handle(2) high(1) 1; then guaranteed: token rate 44000, bucket 1008,
  // peak 80000, latency 10000.
  EXPECT_EQ(hci(), (std::vector<std::string>{
                       "fd1a 42 00 01 01",
                       "0810 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00"}));
  // The completion reports best effort: asked again, at most 3 times.
  const Bytes best_effort = {0x00, 0x42, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    rig_.event(hci_event(0x21, best_effort));
    EXPECT_EQ(hci(), (std::vector<std::string>{
                         "0810 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 ff ff ff ff"}))
        << i;
  }
  rig_.event(hci_event(0x21, best_effort));
  EXPECT_TRUE(hci().empty());
  run([] {
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR)->acl_priority, L2CAP_PRIORITY_HIGH);
    EXPECT_TRUE(L2CA_SetAclPriority(kPeer, L2CAP_PRIORITY_HIGH));  // unchanged: nothing sent
  });
  EXPECT_TRUE(hci().empty());
  run([] { EXPECT_TRUE(L2CA_SetAclPriority(kPeer, L2CAP_PRIORITY_NORMAL)); });
  EXPECT_EQ(hci(), (std::vector<std::string>{
                       "fd1a 42 00 00 01",
                       "0810 42 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 a8 61 00 00"}));
  run([] { EXPECT_FALSE(L2CA_SetAclPriority(kPeers[1], L2CAP_PRIORITY_HIGH)); });  // no link
}

// ---- Direct: the link-quota table and the round robin ----

TEST_F(LinkTest, LinkQuotaTable) {
  struct Case {
    const char *name;
    uint16_t bufs;
    std::vector<uint8_t> priorities;  // per link, in pool order
    std::vector<uint16_t> quotas;
    uint16_t rr_quota;
  };
  const Case cases[] = {
      {"one high, two low", 8, {1, 0, 0}, {7, 2, 1}, 1},
      {"one high alone", 8, {1}, {8}, 0},
      {"four low on three buffers", 3, {0, 0, 0, 0}, {2, 1, 1, 1}, 3},
      {"two low", 8, {0, 0}, {4, 4}, 0},
      {"two low, odd buffers", 7, {0, 0}, {4, 3}, 0},
      {"two high, one low", 8, {1, 1, 0}, {3, 3, 2}, 0},
      // One controller buffer (as the emulated controller has): the high
      // link is not left without a quota.
      {"one high, one low on one buffer", 1, {1, 0}, {1, 1}, 0},
      {"two high on one buffer", 1, {1, 1}, {1, 1}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      l2c_link_processs_num_bufs(c.bufs);
      std::vector<tL2C_LCB *> links;
      for (size_t i = 0; i < c.priorities.size(); ++i) {
        links.push_back(l2cu_allocate_lcb(kPeers[i], false, BT_TRANSPORT_BR_EDR));
        links.back()->acl_priority = c.priorities[i];
      }
      l2c_link_adjust_allocation();
      std::vector<uint16_t> quotas;
      for (tL2C_LCB *p : links) quotas.push_back(p->xmit_quota);
      EXPECT_EQ(quotas, c.quotas);
      EXPECT_EQ(l2cb.round_robin_quota, c.rr_quota);
      for (tL2C_LCB *p : links) l2cu_release_lcb(p);
      // No link: the whole window again.
      EXPECT_EQ(l2cb.ctrl_tx_window, c.bufs);
      EXPECT_EQ(l2cb.round_robin_quota, 0);
    });
  }
}

TEST_F(LinkTest, ChannelPrioritiesAreServed15And10And5PacketsPerTurn) {
  set_controller(200, 672);
  incoming_link(kPeer, kHandle);
  const uint16_t cids[3] = {open_channel(kPeer, L2CAP_CHNL_PRIORITY_HIGH), open_channel(kPeer, L2CAP_CHNL_PRIORITY_MEDIUM),
                            open_channel(kPeer, L2CAP_CHNL_PRIORITY_LOW)};
  run([&] {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
    // Everything queued first, then sent in one go.
    p_lcb->link_state = LST_CONNECTING;
    for (uint16_t cid : cids) {
      l2cu_find_ccb_by_cid(nullptr, cid)->buff_quota = 0;  // no congestion here
      for (int i = 0; i < 40; ++i) L2CA_DataWrite(cid, sdu(8));
    }
    p_lcb->link_state = LST_CONNECTED;
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  });
  ASSERT_EQ(g_air.fragments.size(), 120u);
  // Runs of packets per channel, by its remote CID.
  std::vector<std::pair<unsigned, int>> runs;
  for (const Fragment &f : g_air.fragments) {
    const unsigned rcid = f.payload[2] | (f.payload[3] << 8);
    if (runs.empty() || runs.back().first != rcid)
      runs.push_back({rcid, 1});
    else
      ++runs.back().second;
  }
  const unsigned hi = 0x100u + cids[0], med = 0x100u + cids[1], lo = 0x100u + cids[2];
  // Once a group has nothing left its turn passes at once.
  const std::vector<std::pair<unsigned, int>> expected = {{hi, 15}, {med, 10}, {lo, 5},   {hi, 15},
                                                          {med, 10}, {lo, 5},  {hi, 10},  {med, 10},
                                                          {lo, 5},   {med, 10}, {lo, 25}};
  EXPECT_EQ(runs, expected);
  completed(kHandle, 120);
}

TEST_F(LinkTest, AnUncongestedCallbackThatWritesDoesNotRecurseIntoTransmission) {
  set_controller(20, 672);
  incoming_link(kPeer, kHandle);
  const uint16_t lcid = open_channel(kPeer);
  size_t sent_in_callback = 0;
  int calls = 0;
  g_user.on_congestion = [&](uint16_t cid, bool congested) {
    if (congested) return;
    ++calls;
    const size_t before = g_air.fragments.size();
    EXPECT_EQ(L2CA_DataWrite(cid, sdu(30, 0x33)), L2CAP_DW_SUCCESS);
    sent_in_callback += g_air.fragments.size() - before;
  };
  run([&] {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
    l2cu_find_ccb_by_cid(nullptr, lcid)->buff_quota = 4;
    p_lcb->link_state = LST_CONNECTING;  // queued, not sent yet
    for (int i = 0; i < 5; ++i) L2CA_DataWrite(lcid, sdu(20));
    EXPECT_TRUE(l2cu_find_ccb_by_cid(nullptr, lcid)->congested);
    p_lcb->link_state = LST_CONNECTED;
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sent_in_callback, 0u);
  // The SDU written from the callback still left, after the five.
  ASSERT_EQ(g_air.fragments.size(), 6u);
  EXPECT_EQ(g_air.fragments[5].payload.size(), 34u);
  completed(kHandle, 6);
}

// A channel in the enhanced retransmission mode with one frame queued for
// retransmission (TxSeq 0) and two new SDUs: whatever holds the new ones
// back, the retransmission leaves.
TEST_F(LinkTest, RetransmissionsLeaveWhateverHoldsNewSegmentsBack) {
  struct Case {
    const char *name;
    std::function<void(tL2C_CCB *)> hold;
    std::vector<unsigned> tx_seqs;  // of the I-frames sent
  };
  std::vector<void *> pool3;
  const Case cases[] = {
      {"nothing holds", [](tL2C_CCB *) {}, {0, 1, 2}},
      {"waiting for F", [](tL2C_CCB *p) { p->fcrb.wait_ack = true; }, {0}},
      {"peer busy", [](tL2C_CCB *p) { p->fcrb.remote_busy = true; }, {0}},
      {"peer's window full", [](tL2C_CCB *p) { p->peer_cfg.fcr.tx_win_sz = 1; }, {0}},
      {"pool 3 above 90 %",
       [&pool3](tL2C_CCB *) {
         // Well above: the retransmission sent gives a buffer back.
         while (GKI_poolutilization(L2CAP_DEFAULT_POOL_ID) <= 93) pool3.push_back(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
       },
       {0}},
  };
  set_controller(20, 672);
  incoming_link(kPeer, kHandle);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t lcid = open_channel(kPeer);
    g_air.fragments.clear();
    run([&] {
      tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
      tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
      const tL2CAP_FCR_PARAMS fcr = {L2CAP_FCR_ERTM_MODE, 3, 5, 2000, 12000, 100};
      p_ccb->local_cfg.fcr = p_ccb->peer_cfg.fcr = fcr;
      p_ccb->tx_mps = fcr.mps;
      p_ccb->buff_quota = 0;
      for (uint8_t *pool : {&p_ccb->ertm.user_rx_pool_id, &p_ccb->ertm.user_tx_pool_id, &p_ccb->ertm.fcr_rx_pool_id,
                            &p_ccb->ertm.fcr_tx_pool_id})
        *pool = L2CAP_DEFAULT_POOL_ID;
      // Queued while the link cannot send: frame 0 went out once and waits
      // for its retransmission; two SDUs wait.
      p_lcb->link_state = LST_CONNECTING;
      for (int i = 0; i < 3; ++i) L2CA_DataWrite(lcid, sdu(20));
      GKI_freebuf(l2c_fcr_get_next_xmit_sdu_seg(p_ccb, 0));
      ASSERT_TRUE(l2c_fcr_retransmit_i_frames(p_ccb, L2C_FCR_RETX_ALL_PKTS));
      c.hold(p_ccb);
      p_lcb->link_state = LST_CONNECTED;
      l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
      for (void *p : pool3) GKI_freebuf(p);
      pool3.clear();
    });
    std::vector<unsigned> tx_seqs;
    for (const Fragment &f : g_air.fragments) {
      ASSERT_GE(f.payload.size(), 6u);
      tx_seqs.push_back((f.payload[4] >> 1) & 0x3F);
    }
    EXPECT_EQ(tx_seqs, c.tx_seqs);
    completed(kHandle, static_cast<uint16_t>(g_air.fragments.size()));
    run([&] { l2cu_release_ccb(l2cu_find_ccb_by_cid(nullptr, lcid)); });
  }
}

}  // namespace
}  // namespace l2clink
