// The media task's receive path: real SBC (44.1 kHz joint stereo, bit pool
// 53, 8 frames per packet) and AAC (48 kHz stereo, one frame per packet)
// payloads queued as the stack task queues them and decoded on the media
// task into the A2DP HAL's hand-over (wrapped here to time it).
//
//   bench_media_task [--short]
//
// Prints per codec: the media task's cost per packet (a burst of packets
// queued at once, from the first enqueue to the last PCM), and the latency
// from a packet's enqueue to its PCM while decoding runs (one packet at a
// time, so each waits for the task's next wake-up: at most its 20-ms poll).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "a2dp_streams.h"
#include "btif_media.h"
#include "btif_trace.h"
#include "gki.h"
#include "log_capture.h"
#include "qx_log.h"

namespace {

using qxtest::Bytes;
using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_blocks{0};

// Waits for `n` decoded blocks; false if they have not come within 10 s
// (packets dropped or the task stuck).
bool wait_blocks(size_t n) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (g_blocks.load() < n) {
    if (Clock::now() > until) {
      fprintf(stderr, "only %zu of %zu blocks decoded within 10 s\n", g_blocks.load(), n);
      return false;
    }
    const struct timespec ts = {0, 50000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Returns once the media task has handled every command sent before this
// call; false if it has not within 10 s. The media task's debug lines are
// let through only while it waits, so they cost nothing while timing.
bool media_barrier(qxtest::LogCapture &log) {
  log.clear();
  qx_log_set_enabled(1);
  const bool ok = btif_media_task_clear_track() && log.wait_for("btif_media_task_aa_handle_clear_track");
  qx_log_set_enabled(0);
  log.clear();
  if (!ok) fprintf(stderr, "the media task did not handle its commands within 10 s\n");
  return ok;
}

void enqueue(const Bytes &payload, uint16_t seq) {
  qxtest::MediaPacket pkt(payload);
  pkt.hdr()->layer_specific = seq;
  btif_media_sink_enque_buf(pkt.hdr());
}

bool run(qxtest::LogCapture &log, const char *name, const uint8_t *codec_info, const std::vector<Bytes> &payloads,
         size_t latency_rounds) {
  btif_a2dp_on_stopped(nullptr);
  btif_reset_decoder(codec_info);
  // The reset lifts receive flush on the media task; lift it here too so
  // the first packets are not dropped while the task has yet to run.
  btif_a2dp_set_rx_flush(false);
  // The stop ends decoding on the media task: once it has, the burst's
  // fifth packet starts decoding again.
  if (!media_barrier(log)) return false;
  g_blocks = 0;

  // The burst: 5 packets of pre-roll start decoding, the rest follow at once
  // in bursts of up to 50 (below the queue's 54).
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < payloads.size()) {
    const size_t burst = std::min<size_t>(50, payloads.size() - sent);
    for (size_t i = 0; i < burst; ++i, ++sent) enqueue(payloads[sent], static_cast<uint16_t>(sent + 1));
    if (!wait_blocks(sent)) return false;
  }
  const double burst_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

  // One packet at a time while decoding runs.
  std::vector<double> latency_ms;
  for (size_t i = 0; i < latency_rounds; ++i) {
    const size_t before = g_blocks.load();
    const auto t0 = Clock::now();
    enqueue(payloads[i % payloads.size()], static_cast<uint16_t>(sent + i + 1));
    if (!wait_blocks(before + 1)) return false;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double sum = 0, worst = 0;
  for (double l : latency_ms) {
    sum += l;
    worst = std::max(worst, l);
  }
  printf("%s: %zu packets, %.1f us per packet on the media task; enqueue to PCM over %zu packets: mean %.2f ms, max %.2f ms\n",
         name, payloads.size(), burst_us / static_cast<double>(payloads.size()), latency_ms.size(),
         latency_ms.empty() ? 0.0 : sum / static_cast<double>(latency_ms.size()), worst);
  fflush(stdout);
  return true;
}

}  // namespace

extern "C" int __wrap_btif_av_set_decoded_data(uint8_t *, uint32_t len) {
  if (len > 0) ++g_blocks;
  return 0;
}

int main(int argc, char **argv) {
  const bool short_run = argc > 1 && std::string(argv[1]) == "--short";
  // Debug lines are built only while a barrier waits for them.
  btif_trace_level = BT_TRACE_LEVEL_DEBUG;
  qxtest::LogCapture log(false);
  GKI_init();
  if (btif_a2dp_start_media_task() != 0) {
    fprintf(stderr, "the media task did not start\n");
    return 1;
  }
  btif_a2dp_set_peer_sep(0);
  const size_t packets = short_run ? 20 : 2000;
  const size_t rounds = short_run ? 5 : 200;
  const qxtest::Tone tone{440, 1000, 0.5};

  qxtest::SbcStream sbc(
      qxtest::SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
  if (!sbc.encode(packets * 8, tone)) return 1;
  std::vector<Bytes> sbc_payloads;
  for (size_t i = 0; i < packets; ++i) sbc_payloads.push_back(sbc.payload(i * 8, 8));
  const uint8_t kSbc[A2DP_CODEC_INFO_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
  if (!run(log, "sbc 44.1 kHz joint stereo bit pool 53, 8 frames", kSbc, sbc_payloads, rounds)) return 1;

  qxtest::AacLatmStream aac(qxtest::AacConfig{48000, 2, 256000});
  if (!aac.encode(packets, tone)) return 1;
  const uint8_t kAac[A2DP_CODEC_INFO_SIZE] = {0x08, 0x00, 0x02, 0x80, 0x00, 0x84, 0x03, 0xE8, 0x00};
  if (!run(log, "aac 48 kHz stereo 256 kbit/s, 1 frame", kAac, aac.elements(), rounds)) return 1;

  btif_a2dp_stop_media_task();
  GKI_shutdown();
  return 0;
}
