// The media task: GKI task 2 drains the receive queue that the stack task
// fills with the focused phone's media payloads, has them decoded by the
// configured codec's decoder and hands the PCM to the A2DP HAL; mailbox 0
// carries its commands. The source role's commands keep their parameters
// and logs only (the bit-pool search, PCM feeding, the transmit tick).
#include "btif_media.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "a2dp_sbc.h"
#include "bt_utils.h"
#include "bta_av_ci.h"
#include "btif_av_co.h"
#include "btif_trace.h"
#include "gki.h"

namespace {

// The task loop sets this bit itself on each pass while rx_decoding is 1, so the queue is drained
// at the pace of the wait timeout and of whatever else wakes the task.
constexpr uint16_t kMediaRxEvt = TIMER_2_EVT_MASK;  // receive queue to drain
constexpr uint16_t kMediaTxEvt = TIMER_0_EVT_MASK;  // the transmit tick
// The longest the loop sleeps: with no event at all it still comes round to drain the receive
// queue while decoding is on.
constexpr uint32_t kMediaWaitMs = 20;
// Fifty of these periods fit in a second, and btif_media_task_feeding_state_reset divides by that
// 50, so the two have to change together.
constexpr int32_t kTxTickTicks = 2;  // 20 ms
constexpr uint64_t kTputWindowUs = 3000000;
// The bit-pool search in btif_media_task_enc_update starts from this rate.
constexpr uint16_t kTargetBitRate = 328;  // kbit/s
// btif_media_send_params skips sizeof(BT_HDR) bytes of a message and the command handler casts
// BT_HDR pointers to message types; both rely on the two headers having the same size.
static_assert(sizeof(tBTIF_MEDIA_HDR) == sizeof(BT_HDR), "a command starts with a BT_HDR");

// The source role's PCM feeding.
struct tBTIF_AV_FEEDING {
  uint8_t format;
  uint16_t sampling_freq;
  uint16_t num_channel;
  uint8_t bit_per_sample;
};
struct tBTIF_AV_FEEDING_STATE {
  uint32_t aa_feed_counter;
  uint32_t aa_feed_residue;
  uint32_t counter;
  // PCM bytes that one 20 ms tick stands for; it stays 0 when a reset finds TxTranscoding off.
  uint32_t bytes_per_tick;
};
// The SBC encoder's parameters (16-bit, as the encoder keeps them).
struct tBTIF_SBC_ENC_PARAMS {
  // An index, not a rate in Hz: 0 is 16000, 1 is 32000, 2 is 44100, and btif_media_task_enc_update
  // takes anything else as 48000.
  int16_t s16SamplingFreq;
  // Mode 0 has one channel and the others two. Modes 2 and 3 share one bit pool between the
  // channels, and mode 3 costs one more bit per subband.
  int16_t s16ChannelMode;
  int16_t s16NumOfSubBands;
  int16_t s16NumOfChannels;
  int16_t s16NumOfBlocks;
  int16_t s16AllocationMethod;
  // Worked out by btif_media_task_enc_update; btif_media_task_enc_init leaves the earlier value in
  // place.
  int16_t s16BitPool;
  uint16_t u16BitRate;
};

// The media control block. Fields read on other tasks without the GKI lock
// are atomics; the rest belong to the media task (queues under the GKI lock).
struct tBTIF_MEDIA_CB {
  BUFFER_Q TxAaQ;
  // Filled by btif_media_sink_enque_buf, which also drops the oldest entry when the queue is full,
  // and drained by the media task.
  BUFFER_Q RxSbcQ;
  uint8_t is_tx_timer;
  // Written by the media task alone, at its start and on the start and stop commands; other tasks
  // read it to decide whether a request is worth sending.
  std::atomic<uint8_t> rx_decoding;
  std::atomic<uint8_t> rx_start_pending;  // a start-decoding request is on its way
  uint16_t TxAaMTUSize;
  uint32_t timestamp;
  uint8_t TxTranscoding;
  uint8_t feeding_mode;
  tBTIF_AV_FEEDING feeding;
  tBTIF_AV_FEEDING_STATE media_feeding_state;
  tBTIF_SBC_ENC_PARAMS encoder;
  uint8_t busy_level;
  uint64_t last_tx_tick_us;
  std::atomic<uint8_t> tx_flush;
  // While this is 1, new packets are refused on entry and queued ones are freed undecoded. A new
  // sink configuration or btif_a2dp_set_rx_flush(false) clears it.
  std::atomic<uint8_t> rx_flush;
  // AVDT_TSEP_SRC means the peer sends and this side is the sink; the hooks treat any other value
  // as the source role.
  std::atomic<uint8_t> peer_sep;
  // The decoder that packets go to, or null when there is none. btif_a2dp_on_idle stores it as
  // well as the media task, hence the atomic.
  std::atomic<const tA2DP_DECODER_OPS *> decoder;
  std::atomic<int32_t> sample_rate;
  std::atomic<uint8_t> channel_count;
};

tBTIF_MEDIA_CB btif_media_cb;
// 1 from the end of the task's initialisation until its last buffer is freed.
// btif_a2dp_start_media_task polls it.
std::atomic<uint32_t> media_task_running{0};
// The decoder the task initialised last: cleaned up before another is
// initialised and when the task ends. Media task only.
const tA2DP_DECODER_OPS *g_initialised_decoder = nullptr;

// Throughput window, written on the stack task and zeroed on the BTIF task.
struct tBTIF_STATS {
  uint64_t rx_window_bytes;
  uint64_t rx_total_bytes;
  uint64_t tx_window_bytes;
  uint64_t tx_total_bytes;
  // Zero after a reset, so once the monotonic clock is past 3 s the first packet counted closes
  // that window, and the next one starts at its time.
  uint64_t window_start_us;
};
std::mutex g_stat_mu;
tBTIF_STATS cur_stat{};

// The monotonic clock is unaffected by changes of the wall clock, so differences between two
// readings are true durations.
uint64_t time_now_us() {
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void btif_media_zero_stats() {
  std::lock_guard<std::mutex> lock(g_stat_mu);
  cur_stat = tBTIF_STATS{};
}

// Frees one buffer at a time until the queue reports empty, so a packet that another task adds
// meanwhile may go too.
void btif_media_free_queue(BUFFER_Q *p_q) {
  while (void *p_buf = GKI_dequeue(p_q)) GKI_freebuf(p_buf);
}

// A command buffer of `size` bytes (header included) with its event set.
BT_HDR *btif_media_new_cmd(uint16_t size, uint16_t event) {
  // Null when GKI has no buffer, which the senders pass on as false. The zeroing makes parameters
  // that a sender leaves unset read as 0.
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(size));
  if (p_buf == nullptr) return nullptr;
  memset(p_buf, 0, size);
  p_buf->event = event;
  return p_buf;
}

// The buffer belongs to the media task from here on: btif_media_task_handle_cmd frees it, so the
// sender must not touch it again.
void btif_media_send(BT_HDR *p_buf) { GKI_send_msg(A2DP_MEDIA_TASK, TASK_MBOX_0, p_buf); }

// The receive queue's length, read under the lock that guards the queue.
uint16_t btif_media_rx_count() {
  // The count is a snapshot: once the lock is released the other task may add or take a packet, so
  // callers can use it as a hint but must still handle an empty queue.
  GKI_disable();
  const uint16_t count = btif_media_cb.RxSbcQ.count;
  GKI_enable();
  return count;
}

// ---- Throughput ----------------------------------------------------------

void btif_media_count_rx(uint16_t bytes) {
  const uint64_t now = time_now_us();
  std::lock_guard<std::mutex> lock(g_stat_mu);
  cur_stat.rx_window_bytes += bytes;
  cur_stat.rx_total_bytes += bytes;
  const uint64_t elapsed = now - cur_stat.window_start_us;
  if (elapsed < kTputWindowUs) return;
  // Multiplying before dividing keeps the precision: 120000 bytes in 3000000 us give 40000
  // bytes/s. The early return above means elapsed is at least 3000000 here, never zero.
  BTIF_TRACE_WARNING("tput rx:%llu, tx:%llu (bytes/s)  (tot : rx %llu, tx %llu bytes)",
                     static_cast<unsigned long long>(cur_stat.rx_window_bytes * 1000000u / elapsed),
                     static_cast<unsigned long long>(cur_stat.tx_window_bytes * 1000000u / elapsed),
                     static_cast<unsigned long long>(cur_stat.rx_total_bytes),
                     static_cast<unsigned long long>(cur_stat.tx_total_bytes));
  // The window counters restart while the totals keep growing until btif_media_zero_stats.
  cur_stat.rx_window_bytes = 0;
  cur_stat.tx_window_bytes = 0;
  cur_stat.window_start_us = now;
}

// ---- Sink commands ---------------------------------------------------------

void btif_media_task_aa_rx_flush() {
  BTIF_TRACE_DEBUG("btif_media_task_aa_rx_flush");
  btif_media_free_queue(&btif_media_cb.RxSbcQ);
}

// A2DP_GetTrack* of the element; false (logged) when one gives none.
bool btif_media_track_params(const char *func, const uint8_t *p_codec_info, int *p_rate, int *p_channels) {
  *p_rate = A2DP_GetTrackSampleRate(p_codec_info);
  // -1 marks a failed lookup. The channel count is not looked up then, so *p_channels keeps what
  // the caller put there.
  if (*p_rate == -1) {
    BTIF_TRACE_ERROR("%s: cannot get the track frequency", func);
    return false;
  }
  *p_channels = A2DP_GetTrackChannelCount(p_codec_info);
  if (*p_channels == -1) {
    BTIF_TRACE_ERROR("%s: cannot get the channel count", func);
    return false;
  }
  return true;
}

// Applies a new sink configuration on the media task, between packets, so no decode is running
// while decoders are swapped. All three lookups on the element come before the first store: an
// element that fails one leaves the earlier format, decoder and flush flag as they were.
void btif_media_task_aa_handle_decoder_reset(const tBTIF_MEDIA_SINK_CFG_UPDATE *p_msg) {
  const uint8_t *p_codec_info = p_msg->codec_info;
  BTIF_TRACE_DEBUG("btif_media_task_aa_handle_decoder_reset p_codec_info[%x:%x:%x:%x:%x:%x]", p_codec_info[1],
                   p_codec_info[2], p_codec_info[3], p_codec_info[4], p_codec_info[5], p_codec_info[6]);
  int rate = 0, channels = 0;
  if (!btif_media_track_params(__func__, p_codec_info, &rate, &channels)) return;
  // The type itself is not kept; the call serves as one more check of the element.
  if (A2DP_GetSinkTrackChannelType(p_codec_info) == -1) {
    BTIF_TRACE_ERROR("%s: cannot get the Sink channel type", __func__);
    return;
  }
  btif_media_cb.sample_rate.store(rate);
  btif_media_cb.channel_count.store(static_cast<uint8_t>(channels));
  // Ends the dropping that a suspend, stop or idle began, so packets of the newly configured
  // stream are queued again.
  btif_media_cb.rx_flush.store(0);
  BTIF_TRACE_DEBUG("%s: Reset to Sink role", __func__);

  const tA2DP_DECODER_OPS *p_decoder = bta_av_co_get_decoder_interface(p_codec_info);
  // Stored even when null, so that packets of a codec without a decoder are freed and not fed to
  // the previous codec's decoder. The decoder initialised earlier stays recorded and is cleaned up
  // at the next successful lookup or when the task ends.
  btif_media_cb.decoder.store(p_decoder);
  if (p_decoder == nullptr) {
    BTIF_TRACE_ERROR("%s: Cannot stream audio: no source decoder interface", __func__);
    return;
  }
  // Also runs when the codec stays the same: the decoder is then cleaned up and initialised afresh
  // for the new configuration.
  if (g_initialised_decoder != nullptr) g_initialised_decoder->cleanup();
  g_initialised_decoder = p_decoder;
  // The callback is where the decoder delivers its PCM; it passes the data on to
  // btif_av_set_decoded_data.
  if (p_decoder->init(btif_a2dp_sink_on_decode_complete)) {
    BTIF_TRACE_DEBUG("%s: A2dpSink: create audio track", __func__);
  } else {
    // Nothing decodes until the next configuration finds a decoder.
    BTIF_TRACE_ERROR("%s: A2dpSink: Failed to initialize decoder", __func__);
    btif_media_cb.decoder.store(nullptr);
    // A decoder whose init failed must not get a cleanup later, so it is forgotten here.
    g_initialised_decoder = nullptr;
  }
}

void btif_media_task_handle_inc_media() {
  if (btif_media_rx_count() == 0) return;
  // A flush already requested empties the whole queue at once; the same flag is tested again for
  // each packet below, since another task can raise it during the drain.
  if (btif_media_cb.rx_flush.load() == 1) {
    btif_media_task_aa_rx_flush();
    return;
  }
  while (auto *p_pkt = static_cast<BT_HDR *>(GKI_dequeue(&btif_media_cb.RxSbcQ))) {
    // Loaded anew for each packet because btif_a2dp_on_idle can replace it from another task while
    // the loop runs.
    const tA2DP_DECODER_OPS *p_decoder = btif_media_cb.decoder.load();
    // The loop does not stop here: the remaining packets are taken and freed undecoded, so nothing
    // old is left for the next stream.
    if (btif_media_cb.peer_sep.load() == AVDT_TSEP_SNK || btif_media_cb.rx_flush.load() == 1) {
      BTIF_TRACE_DEBUG("State Changed happened in this tick");
    } else if (p_decoder == nullptr) {
      BTIF_TRACE_ERROR("%s: Cannot stream audio: no source decoder interface", __func__);
    } else if (!p_decoder->decode_packet(p_pkt)) {
      BTIF_TRACE_ERROR("%s Decoding failed!", __func__);
    }
    // Frees the packet on every branch, decoded or not, so decode_packet must neither free it nor
    // keep a pointer to it.
    GKI_freebuf(p_pkt);
  }
}

// ---- Source commands -------------------------------------------------------

void btif_media_task_feeding_state_reset() {
  // Clears bytes_per_tick along with the counters, so it reads 0 unless transcoding sets it again
  // below.
  btif_media_cb.media_feeding_state = tBTIF_AV_FEEDING_STATE{};
  if (btif_media_cb.TxTranscoding == 1) {
    const tBTIF_AV_FEEDING &f = btif_media_cb.feeding;
    // For 2 channels of 16 bits at 44100 Hz: 44100 * 16 / 8 is 88200, times 2 is 176400 bytes a
    // second, and a fiftieth of that is 3528 bytes per tick.
    btif_media_cb.media_feeding_state.bytes_per_tick =
        static_cast<uint32_t>(f.num_channel) * (static_cast<uint32_t>(f.sampling_freq) * f.bit_per_sample / 8) / 50;
    BTIF_TRACE_DEBUG("pcm bytes per tick %u", btif_media_cb.media_feeding_state.bytes_per_tick);
  }
}

void btif_media_task_aa_start_tx() {
  BTIF_TRACE_EVENT("btif_media_task_aa_start_tx is timer %d, feeding mode %d", btif_media_cb.is_tx_timer,
                   btif_media_cb.feeding_mode);
  btif_media_cb.is_tx_timer = 1;
  // Recomputes the bytes per tick from the feeding stored last, which is how a feeding format set
  // since the previous start or stop takes effect.
  btif_media_task_feeding_state_reset();
  BTIF_TRACE_EVENT("starting timer %d ticks (%d)", kTxTickTicks, 100);
  // The last argument makes the timer repeat, so it ticks until btif_media_task_aa_stop_tx stops
  // it.
  GKI_start_timer(TIMER_0, kTxTickTicks, true);
}

void btif_media_task_aa_stop_tx() {
  BTIF_TRACE_EVENT("btif_media_task_aa_stop_tx is timer: %d", btif_media_cb.is_tx_timer);
  GKI_stop_timer(TIMER_0);
  // A tick posted before the timer stopped can still reach btif_media_task_aa_handle_timer, which
  // tells it from a regular one by this flag.
  btif_media_cb.is_tx_timer = 0;
  // Ends the drop request that the suspend and stop hooks raise before they send this command.
  btif_media_cb.tx_flush.store(0);
  btif_media_task_feeding_state_reset();
}

void btif_media_task_aa_tx_flush() {
  BTIF_TRACE_EVENT("btif_media_task_aa_tx_flush");
  // bytes_per_tick is left alone: a flush discards the backlog but does not change the feeding
  // format.
  btif_media_cb.media_feeding_state.counter = 0;
  btif_media_cb.media_feeding_state.aa_feed_residue = 0;
  btif_media_free_queue(&btif_media_cb.TxAaQ);
}

void btif_media_task_aa_handle_timer() {
  const uint64_t now = time_now_us();
  BTIF_TRACE_DEBUG("[%s] ts %08llu, diff : %08llu, queue sz %d", "media task tx timer",
                   static_cast<unsigned long long>(now),
                   static_cast<unsigned long long>(now - btif_media_cb.last_tx_tick_us), btif_media_cb.TxAaQ.count);
  // Kept for the next tick's log line, which prints the time between two ticks; after the task
  // starts, the first difference is counted from 0.
  btif_media_cb.last_tx_tick_us = now;
  if (btif_media_cb.is_tx_timer == 0) BTIF_TRACE_ERROR("ERROR Media task Scheduled after Suspend");
}

void btif_media_task_enc_init(const tBTIF_MEDIA_INIT_AUDIO *p_msg) {
  BTIF_TRACE_DEBUG("btif_media_task_enc_init");
  tBTIF_SBC_ENC_PARAMS &enc = btif_media_cb.encoder;
  btif_media_cb.timestamp = 0;
  enc.s16SamplingFreq = static_cast<int16_t>(p_msg->SamplingFreq);
  enc.s16ChannelMode = p_msg->ChannelMode;
  enc.s16NumOfSubBands = p_msg->NumOfSubBands;
  enc.s16NumOfBlocks = p_msg->NumOfBlocks;
  enc.s16AllocationMethod = p_msg->AllocationMethod;
  // The message carries no channel count: the mode gives it.
  enc.s16NumOfChannels = p_msg->ChannelMode == 0 ? 1 : 2;
  btif_media_cb.TxTranscoding = 1;
  enc.u16BitRate = kTargetBitRate;
  // The peer may accept larger packets than this side builds, so the smaller of the two limits
  // applies.
  btif_media_cb.TxAaMTUSize = std::min<uint16_t>(p_msg->MtuSize, BTIF_MEDIA_MAX_TX_MTU);
  BTIF_TRACE_DEBUG("btif_media_task_enc_init busy %d, mtu %d, peer mtu %d", btif_media_cb.busy_level,
                   btif_media_cb.TxAaMTUSize, p_msg->MtuSize);
  BTIF_TRACE_DEBUG("      ch mode %d, subnd %d, nb blk %d, alloc %d, rate %d, freq %d", enc.s16ChannelMode,
                   enc.s16NumOfSubBands, enc.s16NumOfBlocks, enc.s16AllocationMethod, enc.u16BitRate,
                   enc.s16SamplingFreq);
}

// The bit pool nearest the target rate within the peer's range; the rate
// steps by 5 kbit/s until the candidate fits, or both ways were tried.
void btif_media_task_enc_update(const tBTIF_MEDIA_UPDATE_AUDIO *p_msg) {
  // Works on the block, subband and channel counts that btif_media_task_enc_init stored, so that
  // command has to be handled first. With the zeroes of a fresh task the search ends at once with
  // bit pool 0.
  BTIF_TRACE_DEBUG("btif_media_task_enc_update : minmtu %d, maxbp %d minbp %d", p_msg->MinMtuSize,
                   p_msg->MaxBitPool, p_msg->MinBitPool);
  tBTIF_SBC_ENC_PARAMS &enc = btif_media_cb.encoder;
  btif_media_cb.TxAaMTUSize = std::min<uint16_t>(p_msg->MinMtuSize, BTIF_MEDIA_MAX_TX_MTU);
  uint16_t bitrate = kTargetBitRate;
  int32_t f;
  switch (enc.s16SamplingFreq) {
    case 0: f = 16000; break;
    case 1: f = 32000; break;
    case 2: f = 44100; break;
    default: f = 48000; break;
  }
  const int32_t subbands = enc.s16NumOfSubBands, blocks = enc.s16NumOfBlocks, channels = enc.s16NumOfChannels;
  const int32_t mode = enc.s16ChannelMode;
  bool lowered = false, raised = false;
  int32_t bitpool = 0;
  for (;;) {
    // These counts are divisors in both formulas below. They do not change inside the loop, so a
    // zero is found on the first pass, before any division.
    if (blocks == 0 || subbands == 0 || channels == 0) {
      BTIF_TRACE_ERROR("btif_media_task_enc_update() - Avoiding division by zero...");
      BTIF_TRACE_ERROR("btif_media_task_enc_update() - block=%d, subBands=%d, channels=%d", blocks, subbands,
                       channels);
      break;
    }
    // One pool serves both channels here. Mode 3 at 44100 Hz with 8 subbands, 16 blocks, 2
    // channels and 328 kbit/s: 2624000 / 44100 is 59, the overhead (32 + 64 + 8) / 16 is 6, so the
    // candidate is 53. Its frame is 4 + 8 + 107 = 119 bytes, which makes 327 kbit/s and fits.
    if (mode == 2 || mode == 3) {
      bitpool = bitrate * subbands * 1000 / f - (32 + 4 * subbands * channels + (mode - 2) * subbands) / blocks;
      const int32_t frame_len = 4 + (4 * subbands * channels) / 8 + ((mode - 2) * subbands + blocks * bitpool) / 8;
      const int32_t achieved = 8 * frame_len * f / (subbands * blocks * 1000);
      // The divisions above round down, the overhead included, so a candidate can come out
      // slightly over the target; one step less corrects it.
      if (achieved > bitrate) --bitpool;
      bitpool = std::min<int32_t>(bitpool, subbands == 8 ? 255 : 128);
    } else {
      // Each channel has its own pool here, hence the division by channels. One channel at 44100
      // Hz with 8 subbands, 16 blocks and 328 kbit/s gives 59 - 64 / 16 = 55.
      bitpool = subbands * bitrate * 1000 / (f * channels) - (32 / channels + 4 * subbands) / blocks;
      bitpool = std::min<int32_t>(bitpool, 16 * subbands);
    }
    // A low rate can leave less than the overhead; the result is then 0, which is compared with
    // the peer's minimum like any other candidate.
    bitpool = std::max<int32_t>(bitpool, 0);
    BTIF_TRACE_DEBUG("bitpool candidate : %d (%d kbps)", bitpool, bitrate);
    if (bitpool > p_msg->MaxBitPool) {
      BTIF_TRACE_DEBUG("btif_media_task_enc_update computed bitpool too large (%d)", bitpool);
      // With the one-channel figures above and a peer maximum of 53: 328 gives 55, 323 gives 54
      // and 318 gives 53, so the search ends at 318 kbit/s.
      bitrate = static_cast<uint16_t>(bitrate - 5);
      lowered = true;
    } else if (bitpool < p_msg->MinBitPool) {
      BTIF_TRACE_WARNING("btif_media_task_enc_update computed bitpool too small (%d)", bitpool);
      const uint16_t raised_rate = static_cast<uint16_t>(bitrate + 5);
      // The sum is cut to 16 bits, so passing 65535 shows up as a smaller number and ends the
      // search.
      if (raised_rate < bitrate) {
        BTIF_TRACE_ERROR("btif_media_task_enc_update could not find bitpool in range");
        break;
      }
      bitrate = raised_rate;
      raised = true;
    } else {
      break;
    }
    // A step in each direction means the peer's range falls between two neighbouring rates.
    // Without this test the loop would swing between them forever.
    if (lowered && raised) {
      BTIF_TRACE_ERROR("btif_media_task_enc_update could not find bitpool in range");
      break;
    }
  }
  enc.s16BitPool = static_cast<int16_t>(bitpool);
  enc.u16BitRate = bitrate;
  BTIF_TRACE_DEBUG("btif_media_task_enc_update final bit rate %d, final bit pool %d", enc.u16BitRate,
                   enc.s16BitPool);
}

void btif_media_task_pcm2sbc_init(const tBTIF_MEDIA_INIT_AUDIO_FEEDING *p_msg) {
  tBTIF_SBC_ENC_PARAMS &enc = btif_media_cb.encoder;
  // Steers the logging at the end only; the encoder fields themselves are changed as each mismatch
  // is found.
  bool reconfig_needed = false;
  BTIF_TRACE_DEBUG("PCM feeding:");
  BTIF_TRACE_DEBUG("sampling_freq:%d", p_msg->sampling_freq);
  BTIF_TRACE_DEBUG("num_channel:%d", p_msg->num_channel);
  BTIF_TRACE_DEBUG("bit_per_sample:%d", p_msg->bit_per_sample);
  switch (p_msg->sampling_freq) {
    case 8000: case 12000: case 16000: case 24000: case 32000: case 48000:
      if (enc.s16SamplingFreq != 3) {
        BTIF_TRACE_DEBUG("SBC Reconfiguration needed at 48000");
        reconfig_needed = true;
        enc.s16SamplingFreq = 3;
      }
      break;
    // 11025 and 22050 Hz divide 44100 evenly, so they go with index 2; the rates in the case above
    // go with index 3, which is 48000.
    case 11025: case 22050: case 44100:
      if (enc.s16SamplingFreq != 2) {
        BTIF_TRACE_DEBUG("SBC Reconfiguration needed at 44100");
        reconfig_needed = true;
        enc.s16SamplingFreq = 2;
      }
      break;
    default:
      // An unlisted rate is logged and leaves the encoder's sampling index as it was; the channel
      // mode check below still runs.
      BTIF_TRACE_DEBUG("Feeding PCM sampling_freq unsupported");
      break;
  }
  if (enc.s16ChannelMode == 0) {
    BTIF_TRACE_DEBUG("SBC Reconfiguration needed in Stereo");
    enc.s16ChannelMode = 3;
    reconfig_needed = true;
  }
  if (!reconfig_needed) {
    BTIF_TRACE_DEBUG("btif_media_task_pcm2sbc_init no SBC reconfig needed");
    return;
  }
  BTIF_TRACE_DEBUG("btif_media_task_pcm2sbc_init :: mtu %d", btif_media_cb.TxAaMTUSize);
  BTIF_TRACE_DEBUG("      ch mode %d, nbsubd %d, nb %d, alloc %d, rate %d, freq %d", enc.s16ChannelMode,
                   enc.s16NumOfSubBands, enc.s16NumOfBlocks, enc.s16AllocationMethod, enc.u16BitRate,
                   enc.s16SamplingFreq);
}

void btif_media_task_audio_feeding_init(const tBTIF_MEDIA_INIT_AUDIO_FEEDING *p_msg) {
  BTIF_TRACE_DEBUG("btif_media_task_audio_feeding_init format:%d", p_msg->format);
  btif_media_cb.feeding_mode = p_msg->feeding_mode;
  // The bytes per tick are not recomputed here; the next start or stop of transmission does that
  // from this copy.
  btif_media_cb.feeding = {p_msg->format, p_msg->sampling_freq, p_msg->num_channel, p_msg->bit_per_sample};
  if (p_msg->format == BTIF_MEDIA_FEEDING_FORMAT_PCM) {
    btif_media_cb.TxTranscoding = 1;
    btif_media_task_pcm2sbc_init(p_msg);
  } else {
    // TxTranscoding keeps its earlier value for an unknown format.
    BTIF_TRACE_ERROR("unknown feeding format %d", p_msg->format);
  }
}

// ---- The task ----------------------------------------------------------------

void btif_media_task_handle_cmd(BT_HDR *p_msg) {
  // Runs one command to its end on the media task, so handlers need no lock among themselves. The
  // event number alone decides which message type the buffer is cast to, so it has to match the
  // structure the sender filled in.
  BTIF_TRACE_DEBUG("btif_media_task_handle_cmd : %d %s", p_msg->event, dump_media_event(p_msg->event));
  switch (p_msg->event) {
    case BTIF_MEDIA_START_AA_TX: btif_media_task_aa_start_tx(); break;
    case BTIF_MEDIA_STOP_AA_TX: btif_media_task_aa_stop_tx(); break;
    case BTIF_MEDIA_UIPC_RX_RDY: bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO); break;
    case BTIF_MEDIA_SBC_ENC_INIT: btif_media_task_enc_init(reinterpret_cast<tBTIF_MEDIA_INIT_AUDIO *>(p_msg)); break;
    case BTIF_MEDIA_SBC_ENC_UPDATE:
      btif_media_task_enc_update(reinterpret_cast<tBTIF_MEDIA_UPDATE_AUDIO *>(p_msg));
      break;
    case BTIF_MEDIA_FLUSH_AA_TX: btif_media_task_aa_tx_flush(); break;
    case BTIF_MEDIA_FLUSH_AA_RX: btif_media_task_aa_rx_flush(); break;
    case BTIF_MEDIA_AUDIO_FEEDING_INIT:
      btif_media_task_audio_feeding_init(reinterpret_cast<tBTIF_MEDIA_INIT_AUDIO_FEEDING *>(p_msg));
      break;
    case BTIF_MEDIA_AUDIO_SINK_CFG_UPDATE:
      btif_media_task_aa_handle_decoder_reset(reinterpret_cast<tBTIF_MEDIA_SINK_CFG_UPDATE *>(p_msg));
      break;
    case BTIF_MEDIA_AUDIO_SINK_START_DECODING:
      // Decoding is switched on before the pending mark is cleared: a packet queued between the
      // two stores still finds one of them set and does not send another start request.
      btif_media_cb.rx_decoding.store(1);
      btif_media_cb.rx_start_pending.store(0);
      break;
    case BTIF_MEDIA_AUDIO_SINK_STOP_DECODING:
      // A start queued before this stop is handled already (the mailbox
      // keeps order): nothing is pending past a stop.
      btif_media_cb.rx_decoding.store(0);
      btif_media_cb.rx_start_pending.store(0);
      GKI_stop_timer(TIMER_2);
      break;
    case BTIF_MEDIA_AUDIO_SINK_CLEAR_TRACK: BTIF_TRACE_DEBUG("btif_media_task_aa_handle_clear_track"); break;
    default: BTIF_TRACE_ERROR("ERROR in btif_media_task_handle_cmd unknown event %d", p_msg->event); break;
  }
  // Frees the command whatever its event, unknown ones included, so a handler has to copy what it
  // wants to keep.
  GKI_freebuf(p_msg);
}

// Whether a command of `size` bytes from `p_params` (its header skipped)
// could be sent.
bool btif_media_send_params(uint16_t event, const void *p_params, uint16_t size) {
  BT_HDR *p_buf = btif_media_new_cmd(size, event);
  if (p_buf == nullptr) return false;
  // Copying just the part after the header keeps the event and zeroes that btif_media_new_cmd
  // wrote, whatever the caller left in its own header.
  memcpy(reinterpret_cast<uint8_t *>(p_buf) + sizeof(BT_HDR), static_cast<const uint8_t *>(p_params) + sizeof(BT_HDR),
         size - sizeof(BT_HDR));
  btif_media_send(p_buf);
  return true;
}

}  // namespace

extern "C" {

// Returns a constant string that the caller must not free, for unknown events too, so the result
// can go straight into a %s trace.
const char *dump_media_event(uint16_t event) {
  // The order has to follow the event numbers, which start at 1: event 1 reads entry 0 and event
  // 16 reads entry 15. Event 0 and those above 16 are turned away before the lookup.
  static constexpr const char *kNames[] = {
      "BTIF_MEDIA_START_AA_TX",          "BTIF_MEDIA_STOP_AA_TX",
      "BTIF_MEDIA_AA_RX_RDY",            "BTIF_MEDIA_UIPC_RX_RDY",
      "BTIF_MEDIA_SBC_ENC_INIT",         "BTIF_MEDIA_SBC_ENC_UPDATE",
      "BTIF_MEDIA_SBC_DEC_INIT",         "BTIF_MEDIA_VIDEO_DEC_INIT",
      "BTIF_MEDIA_FLUSH_AA_TX",          "BTIF_MEDIA_FLUSH_AA_RX",
      "BTIF_MEDIA_AUDIO_FEEDING_INIT",   "BTIF_MEDIA_AUDIO_RECEIVING_INIT",
      "BTIF_MEDIA_AUDIO_SINK_CFG_UPDATE", "BTIF_MEDIA_AUDIO_SINK_START_DECODING",
      "BTIF_MEDIA_AUDIO_SINK_STOP_DECODING", "BTIF_MEDIA_AUDIO_SINK_CLEAR_TRACK",
  };
  if (event < 1 || event > sizeof(kNames) / sizeof(kNames[0])) return "UNKNOWN MEDIA EVENT";
  return kNames[event - 1];
}

// Puts the control block in its starting state; the task calls it before it declares itself
// running, so no one who waits for that sees half-set queues.
void btif_media_task_init(void) {
  tBTIF_MEDIA_CB &cb = btif_media_cb;
  GKI_init_q(&cb.TxAaQ);
  GKI_init_q(&cb.RxSbcQ);
  cb.is_tx_timer = 0;
  cb.rx_decoding.store(0);
  cb.rx_start_pending.store(0);
  cb.TxAaMTUSize = 0;
  cb.timestamp = 0;
  cb.TxTranscoding = 0;
  cb.feeding_mode = 0;
  cb.feeding = tBTIF_AV_FEEDING{};
  cb.media_feeding_state = tBTIF_AV_FEEDING_STATE{};
  cb.encoder = tBTIF_SBC_ENC_PARAMS{};
  cb.busy_level = 0;
  cb.last_tx_tick_us = 0;
  cb.tx_flush.store(0);
  cb.rx_flush.store(0);
  // A role stored before the task starts is overwritten here, so btif_a2dp_set_peer_sep has to be
  // called after the start.
  cb.peer_sep.store(0);
  cb.decoder.store(nullptr);
  cb.sample_rate.store(0);
  cb.channel_count.store(0);
}

int btif_media_task(void *) {
  btif_media_task_init();
  g_initialised_decoder = nullptr;
  // Releases the caller waiting in btif_a2dp_start_media_task; the queues and flags have to be
  // ready by now.
  media_task_running.store(1);
  raise_priority_a2dp(TASK_HIGH_MEDIA);
  for (;;) {
    uint16_t event = GKI_wait(0xFFFF, kMediaWaitMs);
    // Read before the mailbox is handled: a start command handled in this pass takes effect on the
    // next one, and after a stop the packets already queued still get one last drain.
    if (btif_media_cb.rx_decoding.load() == 1) event |= kMediaRxEvt;
    // Commands go ahead of media, so a flush or a new configuration is in force before this pass
    // decodes anything.
    if (event & TASK_MBOX_0_EVT_MASK) {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) btif_media_task_handle_cmd(p_msg);
    }
    if (event & TASK_MBOX_1_EVT_MASK) {
      // Messages in mailbox 1 carry no work for this task; they are read just to free their
      // buffers.
      BTIF_TRACE_DEBUG(" btif_media_task_handle_media ");
      while (void *p_msg = GKI_read_mbox(TASK_MBOX_1)) GKI_freebuf(p_msg);
    }
    if (event & kMediaTxEvt) btif_media_task_aa_handle_timer();
    if (event & kMediaRxEvt) btif_media_task_handle_inc_media();
    // Tested last, so commands and packets that arrived together with the shutdown are still
    // handled.
    if (event & TASK_SHUTDOWN_EVT_MASK) break;
  }
  // Nothing the task held outlives it.
  for (uint8_t mbox = TASK_MBOX_0; mbox <= TASK_MBOX_3; ++mbox)
    while (void *p_msg = GKI_read_mbox(mbox)) GKI_freebuf(p_msg);
  btif_media_free_queue(&btif_media_cb.RxSbcQ);
  btif_media_free_queue(&btif_media_cb.TxAaQ);
  // Pairs with the init in btif_media_task_aa_handle_decoder_reset; null here means none succeeded
  // or the last one failed.
  if (g_initialised_decoder != nullptr) g_initialised_decoder->cleanup();
  g_initialised_decoder = nullptr;
  btif_media_cb.decoder.store(nullptr);
  // Comes after all the clean-up, because a new task may be started as soon as this reads 0 and
  // would use the same control block.
  media_task_running.store(0);
  BTIF_TRACE_DEBUG("MEDIA TASK EXITING");
  return 0;
}

int btif_a2dp_start_media_task(void) {
  // Returns 1 for a task that already runs, so a caller that sees a non-zero status should not
  // take it to mean that there is no task.
  if (media_task_running.load() != 0) {
    BTIF_TRACE_ERROR("warning : media task already running");
    return 1;
  }
  BTIF_TRACE_EVENT("## A2DP START MEDIA TASK ##");
  const int status = GKI_create_task(btif_media_task, A2DP_MEDIA_TASK, "A2DP-MEDIA", nullptr);
  if (status != 0) return status;
  // Checks every 10 us (10000 ns) until the task has initialised its queues, so the caller can
  // queue packets and commands as soon as this returns.
  while (media_task_running.load() == 0) {
    const struct timespec ts = {0, 10000};
    nanosleep(&ts, nullptr);
  }
  BTIF_TRACE_EVENT("## A2DP MEDIA TASK STARTED ##");
  return 0;
}

void btif_a2dp_stop_media_task(void) {
  BTIF_TRACE_EVENT("## A2DP STOP MEDIA TASK ##");
  GKI_destroy_task(A2DP_MEDIA_TASK);
}

// ---- Senders ---------------------------------------------------------------

bool btif_media_task_send_cmd_evt(uint16_t cmd) {
  BT_HDR *p_buf = btif_media_new_cmd(sizeof(BT_HDR), cmd);
  if (p_buf == nullptr) return false;
  btif_media_send(p_buf);
  return true;
}

bool btif_media_task_start_decoding_req(void) {
  // Already decoding counts as success and costs no buffer.
  if (btif_media_cb.rx_decoding.load() == 1) return true;
  return btif_media_task_send_cmd_evt(BTIF_MEDIA_AUDIO_SINK_START_DECODING);
}

bool btif_media_task_stop_decoding_req(void) {
  return btif_media_task_send_cmd_evt(BTIF_MEDIA_AUDIO_SINK_STOP_DECODING);
}

// Decoding on, or a start request still on its way to the media task: a
// stop queued behind it ends both.
static void btif_media_stop_decoding_if_on(void) {
  // With neither flag set there is nothing to stop, and no command is sent.
  if (btif_media_cb.rx_decoding.load() == 1 || btif_media_cb.rx_start_pending.load() == 1)
    btif_media_task_stop_decoding_req();
}

bool btif_media_task_clear_track(void) { return btif_media_task_send_cmd_evt(BTIF_MEDIA_AUDIO_SINK_CLEAR_TRACK); }

bool btif_media_task_aa_rx_flush_req(void) {
  // An empty queue needs no command, so the request succeeds even when GKI has no buffers left.
  if (btif_media_rx_count() == 0) return true;
  return btif_media_task_send_cmd_evt(BTIF_MEDIA_FLUSH_AA_RX);
}

// Copies the element into a command, so the caller can reuse its memory on return. True means the
// command was queued; whether a decoder exists and initialises is found out later, on the media
// task.
bool btif_reset_decoder(const uint8_t *p_codec_info) {
  BTIF_TRACE_DEBUG("btif_reset_decoder p_codec_info[%x:%x:%x:%x:%x:%x]", p_codec_info[1], p_codec_info[2],
                   p_codec_info[3], p_codec_info[4], p_codec_info[5], p_codec_info[6]);
  auto *p_buf = reinterpret_cast<tBTIF_MEDIA_SINK_CFG_UPDATE *>(
      btif_media_new_cmd(sizeof(tBTIF_MEDIA_SINK_CFG_UPDATE), BTIF_MEDIA_AUDIO_SINK_CFG_UPDATE));
  if (p_buf == nullptr) {
    BTIF_TRACE_ERROR("btif_reset_decoder No Buffer ");
    return false;
  }
  // Reads A2DP_CODEC_INFO_SIZE bytes, so the caller must pass an array at least that long even
  // when its element is shorter.
  memcpy(p_buf->codec_info, p_codec_info, A2DP_CODEC_INFO_SIZE);
  btif_media_send(reinterpret_cast<BT_HDR *>(p_buf));
  return true;
}

// The parameters are copied into the command, so p_msg may live on the caller's stack. As with the
// two requests below, true means queued, not yet applied.
bool btif_media_task_enc_init_req(const tBTIF_MEDIA_INIT_AUDIO *p_msg) {
  return btif_media_send_params(BTIF_MEDIA_SBC_ENC_INIT, p_msg, sizeof(*p_msg));
}

// To be sent after the init request: the mailbox keeps the order, and the search needs the values
// that the init stores.
bool btif_media_task_enc_update_req(const tBTIF_MEDIA_UPDATE_AUDIO *p_msg) {
  return btif_media_send_params(BTIF_MEDIA_SBC_ENC_UPDATE, p_msg, sizeof(*p_msg));
}

bool btif_media_task_audio_feeding_init_req(const tBTIF_MEDIA_INIT_AUDIO_FEEDING *p_msg) {
  return btif_media_send_params(BTIF_MEDIA_AUDIO_FEEDING_INIT, p_msg, sizeof(*p_msg));
}

bool btif_media_task_start_aa_req(void) {
  if (btif_media_task_send_cmd_evt(BTIF_MEDIA_START_AA_TX)) return true;
  BTIF_TRACE_DEBUG("GKI failed");
  return false;
}

bool btif_media_task_stop_aa_req(void) { return btif_media_task_send_cmd_evt(BTIF_MEDIA_STOP_AA_TX); }

bool btif_media_task_aa_tx_flush_req(void) { return btif_media_task_send_cmd_evt(BTIF_MEDIA_FLUSH_AA_TX); }

// ---- Hooks -----------------------------------------------------------------

void btif_a2dp_on_init(void) { btif_media_zero_stats(); }

void btif_a2dp_on_idle(void) {
  BTIF_TRACE_EVENT("## ON A2DP IDLE ##");
  const bool source = btif_media_cb.peer_sep.load() != AVDT_TSEP_SRC;
  if (source) btif_media_task_stop_aa_req();
  // Resets the codec state first, so that the decoder looked up below is the one for the default
  // SBC sink configuration.
  bta_av_co_init();
  tA2DP_CODEC_INFO codec_info{};
  A2DP_InitCodecConfigSbcSink(codec_info);
  const tA2DP_DECODER_OPS *p_decoder = bta_av_co_get_decoder_interface(codec_info);
  if (p_decoder == nullptr) {
    BTIF_TRACE_ERROR("%s: Cannot stream audio: no source decoder interface", __func__);
    return;
  }
  btif_media_cb.decoder.store(p_decoder);
  if (source) return;
  // Raised before the flush is requested, so packets that arrive from now on are refused and
  // cannot refill the queue behind the flush.
  btif_media_cb.rx_flush.store(1);
  btif_media_task_aa_rx_flush_req();
  btif_media_stop_decoding_if_on();
  btif_media_task_clear_track();
  BTIF_TRACE_DEBUG("Stopped BT track");
}

bool btif_a2dp_on_started(tBTA_AV_START *p_av, bool pending_start) {
  BTIF_TRACE_EVENT("## ON A2DP STARTED ##");
  // The result tells the caller whether a start is still pending. A failure, or a start made by
  // this side, returns the flag unchanged; a suspending stream or one started by the peer returns
  // false.
  if (p_av == nullptr) return true;
  if (p_av->status != BTA_AV_SUCCESS) return pending_start;
  if (p_av->suspending) return false;
  // Reached just for a successful start that is not suspending, so a failed attempt keeps the
  // earlier counts.
  btif_media_zero_stats();
  if (!p_av->initiator) {
    btif_a2dp_setup_codec();
    return false;
  }
  return pending_start;
}

void btif_a2dp_on_suspended(tBTA_AV_SUSPEND *) {
  BTIF_TRACE_EVENT("## ON A2DP SUSPENDED ##");
  if (btif_media_cb.peer_sep.load() != AVDT_TSEP_SRC) {
    // Stays set until the media task handles the stop command sent next, which clears it.
    btif_media_cb.tx_flush.store(1);
    btif_media_task_stop_aa_req();
    return;
  }
  btif_media_cb.rx_flush.store(1);
  btif_media_task_aa_rx_flush_req();
  btif_media_stop_decoding_if_on();
}

void btif_a2dp_on_stopped(tBTA_AV_STOP *p_av) {
  BTIF_TRACE_EVENT("## ON A2DP STOPPED ##");
  if (btif_media_cb.peer_sep.load() != AVDT_TSEP_SRC) {
    // A failed stop leaves the source stream as it is. The sink path below does not look at the
    // status and stops decoding either way.
    if (p_av != nullptr && p_av->status != BTA_AV_SUCCESS) {
      BTIF_TRACE_EVENT("AV STOP FAILED (%d)", p_av->status);
      return;
    }
    btif_media_cb.tx_flush.store(1);
    // The mailbox keeps the order, so the queue is emptied before the stop handler halts the timer
    // and clears tx_flush.
    btif_media_task_aa_tx_flush_req();
    btif_media_task_stop_aa_req();
    return;
  }
  btif_media_cb.rx_flush.store(1);
  btif_media_task_aa_rx_flush_req();
  btif_media_stop_decoding_if_on();
}

void btif_a2dp_set_rx_flush(bool enable) {
  BTIF_TRACE_DEBUG("## DROP RX %d ##", enable);
  btif_media_cb.rx_flush.store(enable ? 1 : 0);
}

void btif_a2dp_set_tx_flush(bool enable) {
  BTIF_TRACE_EVENT("## DROP TX %d ##", enable);
  btif_media_cb.tx_flush.store(enable ? 1 : 0);
}

void btif_a2dp_set_peer_sep(uint8_t sep) { btif_media_cb.peer_sep.store(sep); }

void btif_a2dp_setup_codec(void) {
  BTIF_TRACE_EVENT("## A2DP SETUP CODEC ##");
  GKI_disable();
  GKI_enable();
}

void btif_a2dp_on_open(void) { BTIF_TRACE_EVENT("## ON A2DP OPEN ##"); }

void btif_a2dp_ack_fail(void) { BTIF_TRACE_EVENT("## A2DP_CTRL_ACK_FAILURE ##"); }

// Returns 0 on success, 12 for a null output pointer, 195 when the rate lookup fails and 197 when
// the channel count does. A failed lookup leaves its -1 in the output.
int btif_a2dp_get_track_infos(const uint8_t *p_codec_info, int *p_sample_rate, int *p_channel_count) {
  BTIF_TRACE_DEBUG("btif_a2dp_get_track_info");
  if (p_sample_rate == nullptr || p_channel_count == nullptr) {
    BTIF_TRACE_ERROR("%s: Invalid paramters", __func__);
    return 12;
  }
  *p_sample_rate = A2DP_GetTrackSampleRate(p_codec_info);
  if (*p_sample_rate == -1) {
    BTIF_TRACE_ERROR("%s: cannot get the track frequency", __func__);
    return 195;
  }
  *p_channel_count = A2DP_GetTrackChannelCount(p_codec_info);
  if (*p_channel_count == -1) {
    BTIF_TRACE_ERROR("%s: cannot get the channel count", __func__);
    return 197;
  }
  return 0;
}

// Expects exactly one rate bit, as in a chosen configuration; a set of several, such as 0x30, is
// unknown and gives 0.
int btif_a2dp_get_track_frequency(uint8_t frequency) {
  switch (frequency) {
    case 0x10: return 48000;
    case 0x20: return 44100;
    case 0x40: return 32000;
    case 0x80: return 16000;
    default: BTIF_TRACE_ERROR("unknown frequency %d", frequency); return 0;
  }
}

// Takes a single mode bit: 8 is the one-channel mode and 1, 2 and 4 have two channels. A
// combination such as 3 gives 0.
int btif_a2dp_get_track_channel_count(uint8_t channeltype) {
  switch (channeltype) {
    case 1: case 2: case 4: return 2;
    case 8: return 1;
    default: BTIF_TRACE_ERROR("unknown channeltype %d", channeltype); return 0;
  }
}

// ---- Data paths --------------------------------------------------------------

uint8_t btif_media_sink_enque_buf(BT_HDR *p_pkt) {
  tBTIF_MEDIA_CB &cb = btif_media_cb;
  // A refused packet is neither copied nor counted. On each path the result is the queue length
  // cut to 8 bits, and p_pkt remains the caller's to free.
  if (cb.rx_flush.load() == 1) return static_cast<uint8_t>(btif_media_rx_count());
  // A full queue loses its oldest packet and still takes the new one, which keeps the delay
  // bounded.
  if (btif_media_rx_count() >= MAX_A2DP_SNK_DELAYED_PACKETS) {
    BTIF_TRACE_DEBUG("a2dp sink GKI queue full, drop packet");
    // The media task may have emptied the queue since the count was read, so the dequeue can come
    // back with nothing.
    if (void *p_old = GKI_dequeue(&cb.RxSbcQ)) GKI_freebuf(p_old);
  }
  // Summed in 32 bits because offset and len can each be as large as 65535; a total beyond what
  // GKI_getbuf can be asked for is handled like a shortage of buffers.
  const uint32_t size = sizeof(BT_HDR) + static_cast<uint32_t>(p_pkt->offset) + p_pkt->len;
  auto *p_msg = size <= UINT16_MAX ? static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(size))) : nullptr;
  if (p_msg == nullptr) {
    BTIF_TRACE_DEBUG("btif_media_sink_enque_buf No Buffer left - ");
    return static_cast<uint8_t>(btif_media_rx_count());
  }
  const uint8_t *p_payload = p_pkt->data + p_pkt->offset;
  memcpy(p_msg->data, p_payload, p_pkt->len);
  // An empty payload has no media payload header: it announces no frame.
  p_msg->event = p_pkt->len > 0 ? static_cast<uint16_t>(p_payload[0] & 0x0F) : 0;
  p_msg->len = p_pkt->len;
  // The payload was copied to the start of the data, so the sender's offset no longer applies.
  p_msg->offset = 0;
  p_msg->layer_specific = p_pkt->layer_specific;
  // From here the media task may decode and free p_msg at any moment, so the code below reads the
  // length from p_pkt.
  GKI_enqueue(&cb.RxSbcQ, p_msg);
  const uint16_t queued = btif_media_rx_count();
  // A start request that could not be sent is retried by the next packet,
  // so a buffer shortage at the fifth one cannot leave the stream silent.
  if (queued >= BTIF_MEDIA_START_DECODING_PACKETS && cb.rx_decoding.load() == 0 &&
      cb.rx_start_pending.exchange(1) == 0) {
    BTIF_TRACE_DEBUG("Initiate Decoding");
    // Whoever wins the flag sends the request itself: decoding may have
    // come on since the read above, and a request skipped then would leave
    // the flag set for good.
    if (!btif_media_task_send_cmd_evt(BTIF_MEDIA_AUDIO_SINK_START_DECODING)) cb.rx_start_pending.store(0);
  }
  // Placed after the copy and the enqueue, so refused packets and those without a buffer do not
  // count towards the throughput.
  btif_media_count_rx(p_pkt->len);
  return static_cast<uint8_t>(queued);
}

// Hands the buffer over to the caller, who has to free it; null when the queue is empty.
BT_HDR *btif_media_aa_readbuf(void) { return static_cast<BT_HDR *>(GKI_dequeue(&btif_media_cb.TxAaQ)); }

void btif_a2dp_sink_on_decode_complete(uint8_t *data, uint32_t len) { btif_av_set_decoded_data(data, len); }

}  // extern "C"
