// ctest: LABELS=tsan TIMEOUT=180
// The object push HAL under load from every side at once: two application
// threads call the "opp" interface in a loop (pushes started, answers given,
// pushes and receptions stopped) while the stack task runs the queued pushes
// through the client and raises the server's and client's events as a
// peer's pushes, aborts and disconnections produce them, each access record
// freed as soon as the event returns, and the phone's link now and then
// lost; the BTIF task turns them into callbacks. ThreadSanitizer reports
// nothing, and every access callback reads the texts the stack task sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_opp.h"
#include "bta_opp_api.h"
#include "opp_access_record.h"
#include "opp_hal_world.h"
#include "stack_host.h"
#include "thread_timers.h"

extern "C" {
void bte_opc_evt(tBTA_OPC_EVT event, tBTA_OPC *p_data);
void bte_ops_evt(tBTA_OPS_EVT event, tBTA_OPS *p_data);
}

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};

std::atomic<int> g_enables{0}, g_states{0}, g_access{0}, g_bad_access{0}, g_progress{0}, g_results{0};

const bt_opp_callbacks_t kCounting = {
    sizeof(bt_opp_callbacks_t),
    [] { ++g_enables; },
    [](int, const uint8_t *) { ++g_states; },
    [](const char *name, const char *type, const char *dev, const uint8_t *) {
      // The texts the stack task sent: "obj-<n>.vcf", text/x-vcard, "Phone".
      const bool whole = name != nullptr && strncmp(name, "obj-", 4) == 0 && strstr(name, ".vcf") != nullptr &&
                         type != nullptr && strcmp(type, "text/x-vcard") == 0 && dev != nullptr &&
                         strcmp(dev, "Phone") == 0;
      ++(whole ? g_access : g_bad_access);
    },
    [](int, int, int) { ++g_progress; },
    [](int, int) { ++g_results; },
};

// One pass of a peer's activity, on the stack task: a push offered (its
// record and texts freed at once, as an ABORT or a disconnection frees
// them), its progress and object, the session closed; and the client's
// steps of a push.
void peer_round(int n) {
  tBTA_OPS ops;
  memset(&ops, 0, sizeof(ops));
  memcpy(ops.bd_addr, kPeer, BD_ADDR_LEN);
  bte_ops_evt(BTA_OPS_OPEN_EVT, &ops);

  HeapAccessRecord rec(("obj-" + std::to_string(n) + ".vcf").c_str(), "text/x-vcard", "Phone", kPeer);
  bte_ops_evt(BTA_OPS_ACCESS_EVT, rec.record());
  rec.release();

  ops.prog = {100, 50, BTA_OP_OPER_PUSH};
  bte_ops_evt(BTA_OPS_PROGRESS_EVT, &ops);
  char obj[] = "obj.vcf";
  ops.object = {obj, BTA_OP_FMT_VCARD21};
  bte_ops_evt(BTA_OPS_OBJECT_EVT, &ops);
  memset(&ops, 0, sizeof(ops));
  memcpy(ops.bd_addr, kPeer, BD_ADDR_LEN);
  bte_ops_evt(BTA_OPS_CLOSE_EVT, &ops);

  tBTA_OPC opc;
  memset(&opc, 0, sizeof(opc));
  opc.prog = {1000, 100, 1};
  bte_opc_evt(BTA_OPC_PROGRESS_EVT, &opc);
  opc.object = {obj, static_cast<tBTA_OPC_STATUS>((n % 3) == 0 ? BTA_OPC_NO_PERMISSION : BTA_OPC_OK)};
  bte_opc_evt(BTA_OPC_OBJECT_PSHD_EVT, &opc);
}

class BtifOppRaceTest : public OppHalWorld {
 protected:
  void TearDown() override {
    expect_pools_back(kPeer);
    OppHalWorld::TearDown();
  }
};

TEST_F(BtifOppRaceTest, InterfaceCallsRaceTheStackAndBtifTasks) {
  const btopp_interface_t *opp =
      static_cast<const btopp_interface_t *>(bluetooth__get_bluetooth_interface()->get_profile_interface("opp"));
  ASSERT_NE(opp, nullptr);
  ASSERT_EQ(opp->init(&kCounting), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_until([] { return g_enables.load() == 1; }));
  const std::string path = root_.write("push/card.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  const std::string target = root_.file("received.vcf");

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> app;
  for (int t = 0; t < 2; ++t) {
    app.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const int started = opp->start_upload(path.c_str(), kPeer);
        EXPECT_TRUE(started == BT_STATUS_SUCCESS || started == BT_STATUS_BUSY) << started;
        EXPECT_EQ(opp->confirm_download((i + t) % 2, target.c_str()), BT_STATUS_SUCCESS);
        if (i % 3 == t) {
          EXPECT_EQ(opp->stop_upload(), BT_STATUS_SUCCESS);
        }
        if (i % 4 == t) {
          EXPECT_EQ(opp->stop_download(), BT_STATUS_SUCCESS);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::thread peer([&] {
    for (int n = 0; !stop; ++n) {
      EXPECT_TRUE(run_on_stack([n] { peer_round(n); }));
      // Now and then the phone's link is lost (with a push of the
      // client's on it when one is running).
      if (n % 25 == 24) link_lost(kPeer);
      ++rounds;
    }
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  for (std::thread &t : app) t.join();
  peer.join();
  // The last push asked for is closed before the interface goes.
  EXPECT_EQ(opp->stop_upload(), BT_STATUS_SUCCESS);
  sync_btif();
  opp->cleanup();
  sync_btif();

  EXPECT_GT(rounds.load(), 10);
  EXPECT_GE(g_access.load(), rounds.load() - 1);
  EXPECT_EQ(g_bad_access.load(), 0);
  EXPECT_GT(g_states.load(), 0);
  EXPECT_GT(g_progress.load(), 0);
  EXPECT_GT(g_results.load(), 0);
}

}  // namespace
