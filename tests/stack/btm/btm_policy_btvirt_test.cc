// ctest: RESOURCE_LOCK=btvirt TIMEOUT=120
// Link reads, role switch and power modes on the emulated controllers: a
// peer driven over its own socket pages the stack, the link comes up, and
// the stack reads RSSI and transmit power from the controller. The emulated
// controller refuses Get Link Quality, Switch Role and Sniff Mode with
// "Unknown HCI Command": each refusal reaches its caller and leaves nothing
// running.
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
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// btvirt numbers its controllers in connection order: the stack's first.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

std::mutex g_mu;
std::vector<std::string> g_heard;

void heard(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_heard.push_back(line);
}

void reading_cb(const char *what, void *p) {
  const auto *r = static_cast<const tBTM_LINK_READING *>(p);
  char t[96];
  snprintf(t, sizeof t, "%s %u 0x%02x %s", what, r->status, r->hci_status,
           memcmp(r->rem_bda, kPeer, BD_ADDR_LEN) == 0 ? "peer" : "no link");
  heard(t);
}
void rssi_cb(void *p) { reading_cb("rssi", p); }
void tx_power_cb(void *p) { reading_cb("tx power", p); }
void quality_cb(void *p) { reading_cb("link quality", p); }
void role_cb(void *p) {
  const auto *r = static_cast<const tBTM_ROLE_SWITCH_RESULT *>(p);
  char t[64];
  snprintf(t, sizeof t, "switch 0x%02x role %u", r->hci_status, r->new_role);
  heard(t);
}
void pm_cb(const BD_ADDR, uint8_t status, uint16_t value, uint8_t hci_status) {
  char t[64];
  snprintf(t, sizeof t, "power mode %u %u 0x%02x", status, value, hci_status);
  heard(t);
}

class BtvirtPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_heard.clear();
    }
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    link_ = std::make_unique<BtvirtLink>(server_.socket_path());
    // Refused by the emulated controller, as the test expects.
    for (uint16_t op : {0x0000, 0x0C43, 0x080D, 0x040F, 0x1403, 0x080B, 0x0803}) link_->allow_unknown(op);
    ASSERT_TRUE(rig_.attach(*link_, &error)) << error;
    rig_.run([] { btm_init(); });
    ASSERT_TRUE(wait_until([] { return BTM_IsDeviceUp() == 1; })) << "bring-up";

    // The peer pages the connectable stack; the L2CAP link double accepts.
    tBTM_RESULT r = 0xEE;
    rig_.run([&] { r = BTM_SetConnectability(BTM_CONNECTABLE, 0, 0); });
    ASSERT_EQ(r, BTM_SUCCESS);
    ASSERT_TRUE(rig_.wait_commands_answered()) << "page scan on";
    ASSERT_TRUE(peer_.open(server_.socket_path()));
    ASSERT_TRUE(peer_.command(0x0C03, {}));
    // Create Connection to 00:AA:01:00:00:42: bd_addr(6) packet_types(2)
    // rep_mode(1) reserved(1) clock_offset(2) allow_switch(1).
    const Bytes page = {0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(peer_.send_command(0x0405, page));
    ASSERT_TRUE(wait_until([] { return BTM_GetNumAclLinks() == 1; })) << "link up";
  }
  void TearDown() override {
    rig_.run([] { btm_remove_acl(kPeer, BT_TRANSPORT_BR_EDR); });
    wait_until([] { return BTM_GetNumAclLinks() == 0; });
    rig_.detach();
  }
  bool wait_until(const std::function<bool()> &pred) { return rig_.wait_until(pred); }
  bool wait_heard(size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_heard.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> take_heard() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> out;
    out.swap(g_heard);
    return out;
  }

  BtvirtServer server_;
  std::unique_ptr<BtvirtLink> link_;
  BtvirtPeer peer_;
  StackRig rig_;
};

TEST_F(BtvirtPolicyTest, ReadsComeFromTheControllerAndRefusalsReachTheirCallers) {
  // RSSI and transmit power: one of each kind at a time.
  tBTM_RESULT rssi = 0, again = 0, tx = 0;
  rig_.run([&] {
    rssi = BTM_ReadRSSI(kPeer, rssi_cb);
    again = BTM_ReadRSSI(kPeer, rssi_cb);
    tx = BTM_ReadTxPower(kPeer, BT_TRANSPORT_BR_EDR, tx_power_cb);
  });
  EXPECT_EQ(rssi, BTM_CMD_STARTED);
  EXPECT_EQ(again, BTM_BUSY);
  EXPECT_EQ(tx, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_heard(2));
  std::vector<std::string> got = take_heard();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"rssi 0 0x00 peer", "tx power 0 0x00 peer"}));

  // Get Link Quality is refused: status 10 with the controller's 0x01, and
  // the next read may start.
  rig_.run([&] { rssi = BTM_ReadLinkQuality(kPeer, quality_cb); });
  ASSERT_EQ(rssi, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_heard(1));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"link quality 10 0x01 no link"}));
  rig_.run([&] { rssi = BTM_ReadLinkQuality(kPeer, quality_cb); });
  EXPECT_EQ(rssi, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_heard(1));
  take_heard();

  // The stack accepted as slave; Switch Role is refused and nothing stays
  // running.
  uint8_t role = 0xEE;
  rig_.run([&] {
    BTM_GetRole(kPeer, &role);
    rssi = BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb);
  });
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
  ASSERT_EQ(rssi, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_heard(1));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x01 role 0"}));
  rig_.run([&] { BTM_GetRole(kPeer, &role); });
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
  EXPECT_TRUE(wait_until([] { return btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR)->rs_st == 0; }));

  // Sniff is refused: the requester hears 6 with 0x01 and the link stays
  // active. Hold is not among the controller's features.
  uint8_t id = 0xFF;
  tBTM_RESULT hold = 0;
  rig_.run([&] {
    BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id, pm_cb);
    const tBTM_PM_SETTINGS sniff = {800, 400, 4, 1, BTM_PM_MD_SNIFF, 0};
    const tBTM_PM_SETTINGS hold_req = {1000, 500, 0, 0, BTM_PM_MD_HOLD, 0};
    rssi = BTM_SetPowerMode(id, kPeer, &sniff);
    hold = BTM_SetPowerMode(id, kPeer, &hold_req);
  });
  EXPECT_EQ(rssi, BTM_CMD_STARTED);
  EXPECT_EQ(hold, BTM_MODE_UNSUPPORTED);
  ASSERT_TRUE(wait_heard(1));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"power mode 6 0 0x01"}));
  uint8_t mode = 0xEE;
  rig_.run([&] { BTM_ReadPowerMode(kPeer, &mode); });
  EXPECT_EQ(mode, BTM_PM_MD_ACTIVE);
}

}  // namespace
}  // namespace qxtest
