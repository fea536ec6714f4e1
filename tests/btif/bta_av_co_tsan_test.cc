// ctest: LABELS=tsan TIMEOUT=120
// ctest: WRAP=bta_sys_sendmsg
// A2DP going idle on another task while the stack task runs the other
// phone's stream call-outs: the reset is handed to the stack task, so the
// two never touch the call-outs' block at once (ThreadSanitizer reports
// nothing) and the open stream keeps its record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "acl_world.h"
#include "bt_hci_lib.h"
#include "btif_av_co.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "thread_timers.h"

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { GKI_freebuf(p_msg); }

namespace {

constexpr uint8_t kPhone[BD_ADDR_LEN] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x02};
constexpr uint16_t kAclHandle = 0x0043;
constexpr tBTA_AV_HNDL kHndl = 0x42;
const uint8_t kSbc44Config[AVDT_CODEC_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};

class AvCoIdleRaceTest : public acltest::AclWorld {};

TEST_F(AvCoIdleRaceTest, TheIdleResetNeverRacesTheStackTasksCallOuts) {
  bring_up_incoming(kPhone, kAclHandle);
  rig_.run([] {
    memset(&bta_av_co_cb, 0, sizeof(bta_av_co_cb));
    bta_av_co_init();
  });
  rig_.take_internal_commands();

  std::atomic<bool> stop{false};
  std::atomic<int> idles{0};
  std::thread btif_task([&] {
    while (!stop.load()) {
      bta_av_co_init();
      idles.fetch_add(1);
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    rig_.run([] {
      bta_av_a2d_cos.setcfg(kHndl, 0, kSbc44Config, 1, kPhone, 0, nullptr, AVDT_TSEP_SNK, 1);
      bta_av_a2d_cos.open(kHndl, 0, kSbc44Config, 895, 0x0041);
      btu_process_quick_timer_evt();  // a reset handed over meanwhile runs here
      bta_av_a2d_cos.start(kHndl, 0, kSbc44Config, nullptr);
      bta_av_a2d_cos.stop(kHndl, 0);
      bta_av_a2d_cos.close(kHndl, 0, 895);
      btu_process_quick_timer_evt();
    });
  }
  stop.store(true);
  btif_task.join();
  EXPECT_GT(idles.load(), 0);

  // Every round told the vendor library the phone's link and channel.
  int rounds_seen = 0;
  for (const auto &[event, b] : rig_.take_internal_commands()) {
    if (event != BT_HC_INT_CMD_MEDIA_STATE || b.size() != 10) continue;
    const uint16_t handle = static_cast<uint16_t>(b[0] | (b[1] << 8));
    const uint16_t cid = static_cast<uint16_t>(b[2] | (b[3] << 8));
    const uint8_t state = b[6];
    if (state == 4) {
      EXPECT_EQ(handle, 0);
      ++rounds_seen;
    } else {
      EXPECT_EQ(handle, kAclHandle) << "state " << int{state};
      EXPECT_EQ(cid, 0x0041) << "state " << int{state};
    }
  }
  EXPECT_EQ(rounds_seen, kRounds);
}

}  // namespace
