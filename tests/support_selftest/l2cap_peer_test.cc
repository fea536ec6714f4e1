// ctest: LABELS=tsan WRAP=l2c_rcv_acl_data
// The L2CAP peer on the scripted controller, behind the rig's stack task:
// its connection events reach the link manager with the peer's address and
// handle, its ACL packets reach the stack task, and the stack's ACL packets
// come back to it reassembled and matched by content.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "btm_api.h"
#include "bte_main.h"
#include "gki.h"
#include "hcimsgs.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using namespace l2cap;

// What reached L2CAP's reception, as ACL packets (header first).
std::mutex g_rx_mu;
std::vector<Bytes> g_rx;

}  // namespace
}  // namespace qxtest

extern "C" void __real_l2c_rcv_acl_data(BT_HDR *p_msg);
extern "C" void __wrap_l2c_rcv_acl_data(BT_HDR *p_msg) {
  {
    std::lock_guard<std::mutex> lock(qxtest::g_rx_mu);
    const uint8_t *d = p_msg->data + p_msg->offset;
    qxtest::g_rx.emplace_back(d, d + p_msg->len);
  }
  __real_l2c_rcv_acl_data(p_msg);
}

namespace qxtest {
namespace {

constexpr BdAddr kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kHandle = 0x0042;

// Sends H4 ACL packets as the stack's own output, from the stack task.
void stack_sends(StackRig &rig, const std::vector<Bytes> &packets) {
  rig.run([&] {
    for (const Bytes &p : packets) {
      auto *buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + p.size())));
      buf->offset = 0;
      buf->len = static_cast<uint16_t>(p.size() - 1);
      buf->layer_specific = 0;
      buf->event = BT_EVT_TO_LM_HCI_ACL;
      memcpy(buf->data, p.data() + 1, p.size() - 1);
      bte_main_hci_send(buf, BT_EVT_TO_LM_HCI_ACL);
    }
  });
}

class L2capPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.answer_bringup();
    std::string error;
    ASSERT_TRUE(rig_.attach(script_, &error)) << error;
  }
  void TearDown() override { rig_.detach(); }

  StackRig rig_;
  ScriptedController script_;
};

TEST_F(L2capPeerTest, ConnectionEventsCarryThePeersAddressAndHandle) {
  L2capPeer peer(script_, kPeer, 192);
  peer.answer_link_commands();
  peer.connection_request();
  // The stack answers the request, accepting or refusing: either way for
  // this peer's address (most significant byte last on the wire).
  const Bytes wire_addr(kPeer.rbegin(), kPeer.rend());
  ASSERT_TRUE(rig_.wait_until([&] {
    for (const Bytes &cmd : rig_.sent())
      if ((cmd_opcode(cmd) == 0x0409 || cmd_opcode(cmd) == 0x040A) && Bytes(cmd.begin() + 3, cmd.begin() + 9) == wire_addr)
        return true;
    return false;
  }));
  BD_ADDR bda;
  memcpy(bda, kPeer.data(), 6);
  peer.connection_complete(0x00, kHandle);
  rig_.sync();
  bool up = false;
  uint16_t handle = 0;
  ASSERT_TRUE(rig_.wait_until([&] {
    up = BTM_IsAclConnectionUp(bda, BT_TRANSPORT_BR_EDR);
    handle = BTM_GetHCIConnHandle(bda, BT_TRANSPORT_BR_EDR);
    return up;
  }, 5s));
  EXPECT_EQ(handle, kHandle);

  peer.disconnection_complete(kHandle, 0x13);
  EXPECT_TRUE(rig_.wait_until([&] { return !BTM_IsAclConnectionUp(bda, BT_TRANSPORT_BR_EDR); }, 5s));
}

TEST_F(L2capPeerTest, HciCommandsAreTakenPerOpcodeInAnyOrder) {
  L2capPeer peer(script_, kPeer, 192);
  const BT_DEVICE_CLASS cod = {0x5A, 0x02, 0x0C};
  rig_.run([&] {
    btsnd_hcic_write_scan_enable(0x02);
    btsnd_hcic_write_dev_class(cod);
  });
  const auto class_params = peer.wait_hci_command(0x0C24, 2s);
  ASSERT_TRUE(class_params);
  EXPECT_EQ(*class_params, (Bytes{0x0C, 0x02, 0x5A}));
  const auto scan = peer.wait_hci_command(0x0C1A, 2s);
  ASSERT_TRUE(scan);
  EXPECT_EQ(*scan, Bytes{0x02});
  EXPECT_FALSE(peer.wait_hci_command(0x0C1A, 50ms));
}

TEST_F(L2capPeerTest, TheStacksPacketsAreReassembledAndMatchedByContent) {
  L2capPeer peer(script_, kPeer, 27);
  peer.set_auto_complete(true);
  std::vector<Bytes> out = fragment(kHandle, signalling({information_request(7, 2), echo_request(8, Bytes(40, 0xE5))}), 27);
  const std::vector<Bytes> data = fragment(kHandle, frame(0x0041, Bytes(100, 0x5A)), 27, 0);
  out.insert(out.end(), data.begin(), data.end());
  stack_sends(rig_, out);

  const auto info = peer.wait_command(kInformationRequest, 2s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->handle, kHandle);
  EXPECT_EQ(info->cmd.id, 7);
  EXPECT_EQ(info->cmd.u16(0), 2);
  const auto echo = peer.wait_command(kEchoRequest, 2s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->cmd.data, Bytes(40, 0xE5));
  // Each command is taken once.
  EXPECT_FALSE(peer.wait_command(kEchoRequest, 50ms));
  const auto f = peer.wait_frame(0x0041, 2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Bytes(100, 0x5A));
  EXPECT_EQ(f->boundary_flags, (std::vector<uint8_t>{0, 1, 1, 1}));  // 104 bytes: 27 + 27 + 27 + 23
  EXPECT_EQ(peer.acl_packets().size(), out.size());
  EXPECT_EQ(peer.faults(), std::vector<std::string>{});
  EXPECT_EQ(peer.commands_seen().size(), 2u);
  EXPECT_TRUE(script_.unexpected().empty());
}

TEST_F(L2capPeerTest, ThePeersFramesReachTheStackTaskJoinedAsTheTransportJoinsThem) {
  {
    std::lock_guard<std::mutex> lock(g_rx_mu);
    g_rx.clear();
  }
  L2capPeer peer(script_, kPeer, 192);
  const Bytes sig = signalling({connection_request(1, 0x1001, 0x0040)});
  peer.send_signalling(kHandle, {connection_request(peer.next_id(), 0x1001, 0x0040)});
  // 504 bytes in 192 + 192 + 120; then a continuation with nothing to continue.
  const Bytes body(500, 0x3C);
  peer.send_frame(kHandle, 0x0040, body, 0);
  peer.send_raw(h4::acl(kHandle, 1, {1, 2, 3}));
  // A frame cut short by a new start is dropped, the new one passes.
  peer.send_raw(fragment(kHandle + 1, frame(0x0041, Bytes(300, 1)), 192)[0]);
  peer.send_frame(kHandle + 1, 0x0041, {9});
  ASSERT_TRUE(rig_.wait_until([] {
    std::lock_guard<std::mutex> lock(g_rx_mu);
    return g_rx.size() >= 3;
  }, 5s));
  rig_.sync();
  std::lock_guard<std::mutex> lock(g_rx_mu);
  ASSERT_EQ(g_rx.size(), 3u);
  const Bytes first = h4::acl(kHandle, 2, sig);
  EXPECT_EQ(g_rx[0], Bytes(first.begin() + 1, first.end()));
  const Bytes joined = h4::acl(kHandle, 0, frame(0x0040, body));
  EXPECT_EQ(g_rx[1], Bytes(joined.begin() + 1, joined.end()));
  const Bytes last = h4::acl(kHandle + 1, 2, frame(0x0041, {9}));
  EXPECT_EQ(g_rx[2], Bytes(last.begin() + 1, last.end()));
  EXPECT_EQ(peer.next_id(), 2);
}

}  // namespace
}  // namespace qxtest
