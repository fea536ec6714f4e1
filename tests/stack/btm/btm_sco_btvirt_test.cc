// ctest: RESOURCE_LOCK=btvirt TIMEOUT=120
// An eSCO link on the emulated controllers: the stack pages a peer driven
// over its own socket, sets up an eSCO link on the ACL link as originator,
// and removes it again. btvirt's synchronous side is one-sided: it answers
// Setup Synchronous Connection with a Command Status of the wrong opcode, so
// the stack's copy of the command times out later; the link stays up.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "hcimsgs.h"
#include "l2c_link_kit.h"
#include "log_capture.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The stack's controller connects first, the peer second.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

std::mutex g_mu;
std::vector<std::string> g_told;

void on_connected(uint16_t inx) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_told.push_back("connected " + std::to_string(inx));
}
void on_disconnected(uint16_t inx) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_told.push_back("disconnected " + std::to_string(inx));
}
std::vector<std::string> told() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_told;
}

class BtvirtScoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_told.clear();
    }
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    link_ = std::make_unique<BtvirtLink>(server_.socket_path());
    link_->allow_unknown(0x0000);  // the liveness probe
    link_->allow_unknown(0x0C43);  // Write Inquiry Scan Type
    link_->allow_unknown(0x080D);  // Write Link Policy Settings
    link_->allow_unknown(0x040F);  // Change Connection Packet Type
    ASSERT_TRUE(rig_.attach(*link_, &error)) << error;
    rig_.run([] { btm_init(); });
    ASSERT_TRUE(wait_until([] { return BTM_IsDeviceUp() == 1; })) << "bring-up";
  }
  void TearDown() override { rig_.detach(); }

  bool wait_until(const std::function<bool()> &pred, std::chrono::seconds limit = 20s) { return rig_.wait_until(pred, limit); }

  // The stack pages the peer, which accepts staying slave; the link is read
  // and reported up.
  void connect(BtvirtPeer &peer) {
    ASSERT_TRUE(peer.open(server_.socket_path()));
    ASSERT_TRUE(peer.command(0x0C03, {}));
    ASSERT_TRUE(peer.command(0x0C1A, {0x02}));  // page scan
    bool started = false;
    rig_.run([&] { started = qxtest::l2c_create_link(kPeer); });
    ASSERT_TRUE(started);
    Bytes req;
    ASSERT_TRUE(peer.wait_event(0x04, &req, 10s)) << "no connection request at the peer";
    // Accept Connection Request: bd_addr(6) role(1)
    Bytes accept(req.begin() + 2, req.begin() + 8);
    accept.push_back(0x01);
    ASSERT_TRUE(peer.send_command(0x0409, accept));
    ASSERT_TRUE(wait_until([] { return BTM_GetNumAclLinks() == 1; })) << "ACL link";
  }

  BtvirtServer server_;
  std::unique_ptr<BtvirtLink> link_;
  LogCapture log_;  // before the rig's tasks start: it turns the log switch on
  StackRig rig_;
};

TEST_F(BtvirtScoTest, OriginatorSetsUpAnEscoLinkAndRemovesIt) {
  BtvirtPeer peer;
  connect(peer);
  if (HasFatalFailure()) return;
  uint16_t acl = 0;
  rig_.run([&] {
    acl = BTM_GetHCIConnHandle(kPeer, BT_TRANSPORT_BR_EDR);
    // The emulated controller has eSCO with EV3 and HV1, and no EDR.
    EXPECT_EQ(btm_cb.sco_cb.esco_supported, 1);
    EXPECT_EQ(BTM_ReadDeviceScoPacketTypes(), 0x03C9);
  });
  rig_.take_sent();

  tBTM_RESULT r = 0;
  uint16_t inx = 0xFFFF;
  rig_.run([&] { r = BTM_CreateSco(kPeer, true, 0, &inx, on_connected, on_disconnected); });
  ASSERT_EQ(r, BTM_CMD_STARTED);
  ASSERT_EQ(inx, 0);
  ASSERT_TRUE(wait_until([] { return BTM_ReadScoHandle(0) != 0xFFFF; })) << log_.dump();
  EXPECT_EQ(told(), (std::vector<std::string>{"connected 0"}));
  // Setup Synchronous Connection on the ACL link with the defaults and the
  // types both sides allow: EV3 and HV1, every EDR type forbidden.
  const std::vector<Bytes> sent = rig_.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(cmd_opcode(sent[0]), 0x0428);
  const Bytes expected = {0x28, 0x04, 17, static_cast<uint8_t>(acl), static_cast<uint8_t>(acl >> 8),
                          0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x0C, 0x00, 0x60, 0x00, 0x02, 0xC9, 0x03};
  EXPECT_EQ(sent[0], expected);
  uint16_t handle = 0;
  tBTM_ESCO_DATA data = {};
  rig_.run([&] {
    handle = BTM_ReadScoHandle(0);
    EXPECT_EQ(BTM_ReadEScoLinkParms(0, &data), BTM_SUCCESS);
    EXPECT_TRUE(btm_is_sco_active_by_bdaddr(kPeer));
    EXPECT_EQ(BTM_GetNumScoLinks(), 1);
  });
  EXPECT_NE(handle, acl);
  EXPECT_EQ(data.link_type, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(memcmp(data.bd_addr, kPeer, BD_ADDR_LEN), 0);

  // The wrong-opcode Command Status left the command's copy pending: its
  // timeout fakes a failure of the setup, which leaves the link connected.
  EXPECT_GT(rig_.cmd_timeout_left(), 0);
  rig_.advance_main_list(8);
  EXPECT_TRUE(log_.contains("command timeout. opcode=0x428")) << log_.dump();
  rig_.sync();
  rig_.run([&] {
    EXPECT_EQ(BTM_ReadScoHandle(0), handle);
    EXPECT_EQ(BTM_GetNumScoLinks(), 1);
  });
  EXPECT_EQ(told(), (std::vector<std::string>{"connected 0"}));

  rig_.take_sent();
  rig_.run([&] { r = BTM_RemoveSco(0); });
  ASSERT_EQ(r, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_until([] { return BTM_GetNumScoLinks() == 0; })) << log_.dump();
  EXPECT_EQ(told(), (std::vector<std::string>{"connected 0", "disconnected 0"}));
  const Bytes disconnect = {0x06, 0x04, 3, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x13};
  const std::vector<Bytes> after = rig_.sent();
  EXPECT_NE(std::find(after.begin(), after.end(), disconnect), after.end());
  rig_.run([&] {
    EXPECT_EQ(BTM_ReadScoHandle(0), 0xFFFF);
    EXPECT_EQ(BTM_ReadScoDiscReason(), 0x13);  // btvirt reports the reason we sent
    EXPECT_TRUE(BTM_IsAclConnectionUp(kPeer, BT_TRANSPORT_BR_EDR));
  });

  // The ACL link goes cleanly before the peer closes (btvirt reports no
  // link loss).
  rig_.run([&] { btsnd_hcic_disconnect(acl, 0x13); });
  ASSERT_TRUE(wait_until([] { return BTM_GetNumAclLinks() == 0; }));
  EXPECT_EQ(rig_.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qxtest
