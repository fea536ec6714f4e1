// ctest: LABELS=tsan TIMEOUT=180
// ctest: WRAP=btif_av_set_decoded_data,bta_av_co_init,bta_av_co_get_decoder_interface,bta_av_ci_src_data_ready
// The three tasks at once for 10 s: the stack task queues SBC packets, the
// media task decodes them, and the BTIF task runs the idle, start, suspend
// and stop hooks and decoder resets (SBC and AAC) in between. Under
// ThreadSanitizer nothing races; every PCM block is handed on from the media
// task and the pools come back to their baseline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media_task_world.h"
#include "thread_timers.h"

namespace {

using namespace qxtest;

class MediaTaskRaceTest : public MediaTaskWorld {};

TEST_F(MediaTaskRaceTest, StackMediaAndBtifTasksTogetherForTenSeconds) {
  SbcStream sbc(SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
  ASSERT_TRUE(sbc.encode(8 * 64, Tone{440, 1000, 0.5}));
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < 64; ++i) payloads.push_back(sbc.payload(i * 8, 8));
  on_btif([] { btif_a2dp_set_peer_sep(AVDT_TSEP_SRC); });
  configure(kSbc44Joint);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<size_t> queued{0}, hooks{0};
  std::thread stack([&] {
    uint16_t seq = 1;
    while (std::chrono::steady_clock::now() < until) {
      MediaPacket pkt(payloads[seq % payloads.size()]);
      pkt.hdr()->layer_specific = seq++;
      run_on(BTU_TASK, [&] { btif_media_sink_enque_buf(pkt.hdr()); });
      ++queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread btif([&] {
    const CodecInfo sbc_cfg = sbc_info(kSbc44Joint), aac_cfg = sbc_info(kAac48Stereo);
    for (unsigned step = 0; std::chrono::steady_clock::now() < until; ++step) {
      run_on(BTIF_TASK, [&] {
        tBTA_AV_START start{};
        start.initiator = (step & 1) != 0;
        switch (step % 8) {
          case 0: btif_a2dp_on_idle(); break;
          case 1: btif_reset_decoder(sbc_cfg.data()); break;
          case 2: btif_a2dp_on_started(&start, true); break;
          case 3: btif_a2dp_on_suspended(nullptr); break;
          case 4: btif_reset_decoder(aac_cfg.data()); break;
          case 5: btif_a2dp_on_stopped(nullptr); break;
          case 6: btif_reset_decoder(sbc_cfg.data()); break;
          default: btif_a2dp_set_rx_flush(false); break;
        }
      });
      ++hooks;
      std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
  });
  stack.join();
  btif.join();
  run_on(BTU_TASK, [] {});  // idle resets handed to the stack task have run
  media_barrier();
  EXPECT_GT(queued.load(), 1000u);
  EXPECT_GT(hooks.load(), 100u);
  EXPECT_GT(g_media_out.pcm_bytes(), 0u) << "nothing decoded between the hooks";
  std::lock_guard<std::mutex> lock(g_media_out.mu);
  EXPECT_EQ(g_media_out.calls_off_task, 0u);
}

}  // namespace
