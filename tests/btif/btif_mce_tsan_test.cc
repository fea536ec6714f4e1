// ctest: LABELS=tsan TIMEOUT=300 WRAP=BTA_MceEnable,BTA_MceRegister,BTA_MceGetRemoteMasInstances,BTA_MceOpen,BTA_MceUpdateParam,BTA_MceFolderListing,BTA_MceRegNotification,BTA_MceDisconnect,BTA_MceInterrupt,BTA_MceDownloadOneMsg,BTA_MceSendMsg,BTA_MceDeleteMsg,BTA_MceChgReadStatus,BTA_MceCleanup
// The message access HAL under load from every side at once: two
// application threads call the "map_client" interface in a loop while the
// stack task raises the scripted module's events (discoveries, opens,
// folder listings, messages, closes) and the BTIF task runs the requests
// through the queue and the state machine. ThreadSanitizer reports
// nothing, and each thread's requests reach the module in the order that
// thread made them, none lost.
#define QXTEST_MCE_SCRIPTED_MODULE
#include "mce_hal_calls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_mce.h"
#include "bta_mce_api.h"
#include "btif_common.h"
#include "btif_profile_queue.h"
#include "gki.h"
#include "hal_dm_world.h"
#include "text_format.h"
#include "thread_timers.h"

extern "C" void btif_mce_dm_cback(uint8_t event, tBTA_MCE *p_data, uint32_t extra);

namespace {

using namespace qxtest;
using mcehal::calls;
using mcehal::kCallbacks;
using mcehal::module;

const BD_ADDR kPeers[2] = {{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}, {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D}};
constexpr int kRounds = 150;

class BtifMceTsanTest : public HalDmWorld {
 protected:
  void TearDown() override {
    // Whatever the last requests left in the queue.
    for (int i = 0; i < 64 && btif_queue_active_uuid() != 0; ++i) {
      btif_queue_advance(kPeers[0], 0);
      btif_queue_advance(kPeers[1], 0);
      sync_btif();
    }
    HalDmWorld::TearDown();
  }
  static void raise(uint8_t event, uint8_t status, int count_or_handle) {
    tBTA_MCE d;
    memset(&d, 0, sizeof(d));
    d.hdr.status = status;
    memcpy(d.hdr.bd_addr, kPeers[0], BD_ADDR_LEN);
    if (event == BTA_MCE_MAS_DISCOVERY_COMP_EVT) d.disc.num_mas = count_or_handle;
    if (event == BTA_MCE_CONNECT_IND_EVT || event == BTA_MCE_DISCONNECT_IND_EVT) {
      d.conn.handle = static_cast<uint16_t>(count_or_handle);
      d.conn.state = event == BTA_MCE_CONNECT_IND_EVT ? 3 : 0;
    }
    if (event == BTA_MCE_GET_MSG_IND_EVT && status == 0 && count_or_handle == 0) {
      // An item whose buffers pass to the HAL.
      char *p = static_cast<char *>(GKI_getbuf(16));
      memset(p, 0, 16);
      for (int i = 0; i < BTA_MCE_NUM_FIELDS; ++i) d.msg.field[i].p = p + i;
      d.msg.index = 1;
      d.msg.total = 1;
    }
    if (event == BTA_MCE_GET_MSG_IND_EVT && count_or_handle == 1) d.msg.last = 1;
    ASSERT_TRUE(stack_call([&] { btif_mce_dm_cback(event, &d, 0); }));
  }
};

TEST_F(BtifMceTsanTest, TwoApplicationThreadsAndTheTasks) {
  const auto *iface = static_cast<const btmce_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("map_client"));
  ASSERT_NE(iface, nullptr);
  module().take();
  calls().take();
  ASSERT_EQ(iface->init(&kCallbacks), BT_STATUS_SUCCESS);
  raise(BTA_MCE_ENABLE_EVT, 0, 0);
  sync_btif();

  std::atomic<bool> stop{false};
  std::thread stack_side([&] {
    const struct {
      uint8_t event, status;
      int arg;
    } script[] = {
        {BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, 1}, {BTA_MCE_CONNECT_IND_EVT, 0, 0x81},
        {BTA_MCE_GET_FOLDER_LISTING_IND_EVT, 0, 0}, {BTA_MCE_GET_MSG_IND_EVT, 0, 0},
        {BTA_MCE_GET_MSG_IND_EVT, 0, 1},          {BTA_MCE_SET_NOTIFICATION_IND_EVT, 0, 0},
        {BTA_MCE_SEND_MSG_IND_EVT, 0, 0},         {BTA_MCE_MNS_DISCONN_REQ_EVT, 0, 0},
        {BTA_MCE_DISCONNECT_IND_EVT, 0, 0x81},    {BTA_MCE_MAS_DISCOVERY_COMP_EVT, 1, 0},
        {BTA_MCE_OPEN_EVT, 1, 0},
    };
    while (!stop) {
      for (const auto &s : script) raise(s.event, s.status, s.arg);
      // Each pass's copies handled before the next: the stack side never
      // runs the BTIF task's buffers dry, so every request the application
      // threads make can be posted.
      sync_btif();
    }
  });
  auto app = [&](int who) {
    const uint8_t *peer = kPeers[who];
    const char tag = static_cast<char>('a' + who);
    for (int i = 0; i < kRounds; ++i) {
      const std::string text = fmt("%c%d", tag, i);
      EXPECT_EQ(iface->send_msg(peer, text.c_str(), static_cast<int>(text.size()), "12345", 5), 0);
      EXPECT_EQ(iface->delete_msg(peer, who, text.c_str(), static_cast<int>(text.size())), 0);
      EXPECT_EQ(iface->download_all_msg(peer, who, 0, i & 1, 20 + i), 0);
      EXPECT_EQ(iface->download_one_msg(peer, text.c_str(), static_cast<int>(text.size()), 0, 0, 1), 0);
      iface->reg_notification(peer, i & 1);
      EXPECT_EQ(iface->chg_read_status(peer, who, text.c_str(), static_cast<int>(text.size()), i & 1), 0);
      iface->interrupt(peer);
      iface->disconnect_all(peer);
      iface->is_notification_req();
      // A round's requests handled before the next, as for the stack side.
      sync_btif();
    }
  };
  std::thread a(app, 0);
  std::thread b(app, 1);
  a.join();
  b.join();
  stop = true;
  stack_side.join();
  for (int i = 0; i < 4; ++i) sync_btif();
  iface->cleanup();
  sync_btif();

  // Each thread's sends, deletes and read-status changes reached the module
  // whole and in the order the thread made them.
  std::map<std::string, std::vector<int>> seen;
  for (const std::string &line : module().take()) {
    char kind[16] = {0};
    char tag = 0;
    int n = -1;
    if (sscanf(line.c_str(), "Send %c%d", &tag, &n) == 2) {
      seen[fmt("send %c", tag)].push_back(n);
    } else if (sscanf(line.c_str(), "Delete %*u %c%d", &tag, &n) == 2) {
      seen[fmt("delete %c", tag)].push_back(n);
    } else if (sscanf(line.c_str(), "ChgRead %*u %c%d %15s", &tag, &n, kind) >= 2) {
      seen[fmt("read %c", tag)].push_back(n);
    }
  }
  for (const char *what : {"send a", "send b", "delete a", "delete b", "read a", "read b"}) {
    SCOPED_TRACE(what);
    const std::vector<int> &v = seen[what];
    ASSERT_EQ(v.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], i);
  }
  calls().take();
}

}  // namespace
