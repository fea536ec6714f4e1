// The media task's world, for the one test program that includes it (it
// defines link wraps): the real media task beside job tasks standing for the
// stack task and the BTIF task; the PCM the task hands to the A2DP HAL; the
// call-outs' idle reset run on the stack task; a decoder table a case can put
// in place of the configuration's own (recording what it is given and
// optionally holding the media task inside a packet); the source role's
// ready signal.
//
// The program's first lines must wrap:
//   btif_av_set_decoded_data,bta_av_co_init,bta_av_co_get_decoder_interface,
//   bta_av_ci_src_data_ready
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "a2dp_streams.h"
#include "btif_av_co.h"
#include "btif_media.h"
#include "btif_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"

extern "C" {
void __real_bta_av_co_init(void);
const tA2DP_DECODER_OPS *__real_bta_av_co_get_decoder_interface(const uint8_t *p_codec_info);
}

namespace qxtest {

// ---- What the media task hands on ------------------------------------------

struct MediaOutput {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> pcm;           // one block per call
  size_t calls_off_task = 0;        // calls on any thread but the media task
  std::vector<uint8_t> ready_chnl;  // bta_av_ci_src_data_ready's channels
  size_t ready_off_task = 0;
  size_t idle_resets = 0;           // bta_av_co_init calls
  size_t idle_resets_off_btif = 0;
  std::vector<Bytes> looked_up;     // configurations given to the decoder lookup

  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    pcm.clear();
    calls_off_task = 0;
    ready_chnl.clear();
    ready_off_task = 0;
    idle_resets = 0;
    idle_resets_off_btif = 0;
    looked_up.clear();
  }
  size_t pcm_bytes() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const Bytes &b : pcm) n += b.size();
    return n;
  }
  bool wait_pcm_bytes(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const Bytes &b : pcm) n += b.size();
      return n >= bytes;
    });
  }
  Bytes joined() {
    std::lock_guard<std::mutex> lock(mu);
    Bytes out;
    for (const Bytes &b : pcm) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};
inline MediaOutput g_media_out;

// ---- A decoder a case puts in place of the configuration's own -------------

struct SeenPacket {
  uint16_t seq;
  uint16_t frames;
  uint16_t len;
  bool operator==(const SeenPacket &) const = default;
};
inline void PrintTo(const SeenPacket &p, std::ostream *os) {
  *os << "{seq " << p.seq << " frames " << p.frames << " len " << p.len << "}";
}

struct RecordingDecoder {
  std::mutex mu;
  std::condition_variable cv;
  bool init_result = true;
  bool held = false;          // decode_packet waits while held
  bool holding = false;       // the media task waits inside decode_packet
  bool init_held = false;     // init waits while held: commands queue up
  bool in_init = false;       // the media task waits inside init
  std::vector<SeenPacket> seen;
  size_t inits = 0, cleanups = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    init_result = true;
    held = false;
    holding = false;
    init_held = false;
    in_init = false;
    seen.clear();
    inits = cleanups = 0;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu);
    held = true;
  }
  void hold_init() {
    std::lock_guard<std::mutex> lock(mu);
    init_held = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
    init_held = false;
    cv.notify_all();
  }
  bool wait_in_init() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_init; });
  }
  bool wait_holding() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
  }
  bool wait_seen(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  std::vector<SeenPacket> packets() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  size_t seen_count() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }
};
inline RecordingDecoder g_recorder;

inline const tA2DP_DECODER_OPS kRecordingOps = {
    [](decoded_data_callback_t) {
      std::unique_lock<std::mutex> lock(g_recorder.mu);
      ++g_recorder.inits;
      g_recorder.in_init = g_recorder.init_held;
      g_recorder.cv.notify_all();
      g_recorder.cv.wait(lock, [] { return !g_recorder.init_held; });
      g_recorder.in_init = false;
      return g_recorder.init_result;
    },
    [] {
      std::lock_guard<std::mutex> lock(g_recorder.mu);
      ++g_recorder.cleanups;
    },
    [](BT_HDR *p_buf) {
      std::unique_lock<std::mutex> lock(g_recorder.mu);
      g_recorder.seen.push_back({p_buf->layer_specific, p_buf->event, p_buf->len});
      g_recorder.holding = g_recorder.held;
      g_recorder.cv.notify_all();
      g_recorder.cv.wait(lock, [] { return !g_recorder.held; });
      g_recorder.holding = false;
      return true;
    },
};

// What the decoder lookup answers.
enum class Lookup { kReal, kRecording, kNone };
inline std::atomic<Lookup> g_lookup{Lookup::kReal};

// ---- Elements ----------------------------------------------------------------

using CodecInfo = std::array<uint8_t, A2DP_CODEC_INFO_SIZE>;
inline CodecInfo sbc_info(const Bytes &b) {
  CodecInfo out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
// SBC 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bit pool 2..53.
inline const Bytes kSbc44Joint = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
// MPEG-2 AAC LC, 48 kHz stereo, 256 kbit/s.
inline const Bytes kAac48Stereo = {0x08, 0x00, 0x02, 0x80, 0x00, 0x84, 0x03, 0xE8, 0x00};

// ---- The world -------------------------------------------------------------------

class MediaTaskWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    GKI_init();
    start_job_task(BTU_TASK);
    start_job_task(BTIF_TASK);
    g_media_out.clear();
    g_recorder.reset();
    g_lookup = Lookup::kReal;
    baseline_ = pools_in_use();
    int started = -1;
    run_on(BTIF_TASK, [&] { started = btif_a2dp_start_media_task(); });
    ASSERT_EQ(started, 0);
  }
  void TearDown() override {
    g_recorder.release();
    run_on(BTIF_TASK, [] { btif_a2dp_stop_media_task(); });
    EXPECT_EQ(pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_destroy_task(BTIF_TASK);
    GKI_destroy_task(BTU_TASK);
    GKI_shutdown();
    btif_trace_level = saved_level_;
  }

  // A payload as AVDTP hands it on: behind the 12-byte RTP header, with
  // its sequence number; queued on the stack task. The queue's length.
  static uint8_t enqueue(const Bytes &payload, uint16_t seq) {
    MediaPacket pkt(payload);
    pkt.hdr()->layer_specific = seq;
    uint8_t queued = 0;
    run_on(BTU_TASK, [&] { queued = btif_media_sink_enque_buf(pkt.hdr()); });
    return queued;
  }
  // Runs `fn` on the BTIF task, as the A2DP state machine does.
  static void on_btif(std::function<void()> fn) { run_on(BTIF_TASK, std::move(fn)); }
  // A configuration handed to the media task, and its handling waited for.
  void configure(const Bytes &element) {
    const CodecInfo info = sbc_info(element);
    bool sent = false;
    on_btif([&] { sent = btif_reset_decoder(info.data()); });
    ASSERT_TRUE(sent);
    media_barrier();
  }
  // Every command sent so far has been handled.
  void media_barrier() {
    const size_t n = log_.count("btif_media_task_aa_handle_clear_track");
    bool sent = false;
    on_btif([&] { sent = btif_media_task_clear_track(); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_count("btif_media_task_aa_handle_clear_track", n + 1));
  }
  bool wait_count(const std::string &needle, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (log_.count(needle) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  LogCapture log_;
  PoolUse baseline_{};
  uint8_t saved_level_ = 0;
};

}  // namespace qxtest

// ---- The wraps ---------------------------------------------------------------

extern "C" int __wrap_btif_av_set_decoded_data(uint8_t *data, uint32_t len) {
  std::lock_guard<std::mutex> lock(qxtest::g_media_out.mu);
  qxtest::g_media_out.pcm.emplace_back(data, data + len);
  if (GKI_get_taskid() != A2DP_MEDIA_TASK) ++qxtest::g_media_out.calls_off_task;
  qxtest::g_media_out.cv.notify_all();
  return 0;
}

// The call-outs hand their reset to the stack task; here that is the job
// task standing for it.
extern "C" void __wrap_bta_av_co_init(void) {
  {
    std::lock_guard<std::mutex> lock(qxtest::g_media_out.mu);
    ++qxtest::g_media_out.idle_resets;
    if (GKI_get_taskid() != BTIF_TASK) ++qxtest::g_media_out.idle_resets_off_btif;
  }
  if (GKI_get_taskid() == BTU_TASK) {
    __real_bta_av_co_init();
    return;
  }
  qxtest::g_job_tasks[BTU_TASK].jobs.push([] { __real_bta_av_co_init(); });
  GKI_send_event(BTU_TASK, qxtest::kWorkBit);
}

extern "C" const tA2DP_DECODER_OPS *__wrap_bta_av_co_get_decoder_interface(const uint8_t *p_codec_info) {
  {
    std::lock_guard<std::mutex> lock(qxtest::g_media_out.mu);
    qxtest::g_media_out.looked_up.emplace_back(p_codec_info, p_codec_info + A2DP_CODEC_INFO_SIZE);
  }
  switch (qxtest::g_lookup.load()) {
    case qxtest::Lookup::kRecording: return &qxtest::kRecordingOps;
    case qxtest::Lookup::kNone: return nullptr;
    case qxtest::Lookup::kReal: break;
  }
  return __real_bta_av_co_get_decoder_interface(p_codec_info);
}

extern "C" void __wrap_bta_av_ci_src_data_ready(tBTA_AV_CHNL chnl) {
  std::lock_guard<std::mutex> lock(qxtest::g_media_out.mu);
  qxtest::g_media_out.ready_chnl.push_back(chnl);
  if (GKI_get_taskid() != A2DP_MEDIA_TASK) ++qxtest::g_media_out.ready_off_task;
}
