// ctest: LABELS=tsan TIMEOUT=300
// ctest: WRAP=BTA_AvEnable,BTA_AvDisable,BTA_AvRegister,BTA_AvDeregister,BTA_AvOpen,BTA_AvReqOpen,BTA_AvClose,BTA_AvDisconnect,BTA_AvStart,BTA_AvStop,BTA_AvFocus,BTA_AvOpenRc,BTA_AvCloseRc,btif_a2dp_on_idle,btif_a2dp_on_stopped,btif_a2dp_on_suspended,btif_a2dp_set_rx_flush,btif_reset_decoder,btif_media_sink_enque_buf,btif_a2dp_ack_fail
// Two phones' sink configurations arrive on a thread of their own, as the
// stack task hands them over, while the BTIF task is inside a third phone's
// connect, its block just allocated: each phone gets a block of its own, the
// connect's open names its own block's handle, and under ThreadSanitizer
// nothing races.
#include <chrono>
#include <thread>

#include "a2dp_hal_world.h"
#include "thread_timers.h"

namespace {

// The two sides meet through relaxed stores only, so that the meeting itself
// orders none of the HAL's own accesses.
std::atomic<int> g_phase{0};  // 1: the connect is inside its open; 2: both configurations handed over

bool wait_phase(int phase) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_phase.load(std::memory_order_relaxed) < phase)
    if (std::chrono::steady_clock::now() > until) return false;
  return true;
}

class A2dpHalRaceTest : public A2dpHalTest {
 protected:
  // Three blocks, each with a stream handle, so that every connect opens.
  void init_three() {
    ASSERT_EQ(0, sink_table()->init(&kCallbacks, 3));
    ASSERT_TRUE(wait_until([] { return g_registers.load() >= 3; }));
    g_registers = 0;
    sync_btif();
    for (uint8_t i = 0; i < 3; ++i) {
      tBTA_AV rec = {};
      rec.registr.chnl = BTA_AV_CHNL_AUDIO;
      rec.registr.hndl = static_cast<uint8_t>(0x41 + i);
      rec.registr.status = BTA_AV_SUCCESS;
      feed(BTA_AV_REGISTER_EVT, rec);
    }
    take();
  }
};

TEST_F(A2dpHalRaceTest, TwoConfigurationsAndAConnectEachGetABlockOfTheirOwn) {
  const qxtest::PoolUse base = qxtest::pools_at_rest();
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    init_three();
    g_phase.store(0, std::memory_order_relaxed);
    g_req_open_hook = [] {
      g_phase.store(1, std::memory_order_relaxed);
      wait_phase(2);
    };
    bool met = false;
    std::thread stack([&] {
      met = wait_phase(1);
      bte_av_media_callback(BTA_AV_MEDIA_SINK_CFG_EVT, const_cast<uint8_t *>(kSbc44), kA);
      bte_av_media_callback(BTA_AV_MEDIA_SINK_CFG_EVT, const_cast<uint8_t *>(kSbc48), kB);
      g_phase.store(2, std::memory_order_relaxed);
    });
    ASSERT_EQ(0, sink_table()->connect(kC));
    stack.join();
    g_req_open_hook = nullptr;
    EXPECT_TRUE(met) << "the connect never reached its open";
    ASSERT_TRUE(wait_until([] {
      sync_btif();
      return btif_av_bdaddr_to_idx(kA, false) >= 0 && btif_av_bdaddr_to_idx(kB, false) >= 0 &&
             btif_av_bdaddr_to_idx(kC, false) >= 0;
    }));
    const int a = btif_av_bdaddr_to_idx(kA, false);
    const int b = btif_av_bdaddr_to_idx(kB, false);
    const int c = btif_av_bdaddr_to_idx(kC, false);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    EXPECT_EQ(BTIF_AV_STATE_OPENING, btif_av_get_peer_state(c));
    EXPECT_EQ(BTIF_AV_STATE_IDLE, btif_av_get_peer_state(a));
    EXPECT_EQ(BTIF_AV_STATE_IDLE, btif_av_get_peer_state(b));
    const uint8_t hndl = static_cast<uint8_t>(0x41 + c);
    const Log log = take();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), fmt("BTA_AvReqOpen 0c %02x 1 12 110b", hndl)))
        << ::testing::PrintToString(log);
    // The open fails: the queue moves on and the next round starts afresh.
    feed(BTA_AV_OPEN_EVT, open_rec(kC, hndl, BTA_AV_FAIL));
    sink_table()->cleanup();
    settle();
    take();
    if (HasFailure()) break;
  }
  EXPECT_EQ(base, qxtest::pools_in_use());
}

}  // namespace
