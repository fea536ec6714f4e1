// A phone's music through the head unit's whole receive path, from memory:
// the stack up through the HAL on the scripted controller, the "a2dp_sink"
// table initialised, the phone (the scripted L2CAP peer) pairs, opens and
// starts an AVDTP stream; then its media packets are queued as controller
// bytes as the UART reader queues them (whole ACL packets, in batches of at
// most 2053 bytes), through the H4 receive pass, L2CAP, AVDTP, the A/V
// layer, the HAL's media callback and the media task's queue and decoder,
// up to a decoded_data_cb that only counts. The same frames are then
// decoded by the bare library.
//
//   bench_a2dp_path [--short] sbc|aac        CPU time per second of audio
//   bench_a2dp_path --count path|bare sbc|aac
//       the path's (or the bare library's) decoding between callgrind's
//       start and stop requests; scripts/bench runs it under callgrind for
//       instructions per second of audio.
//
// SBC: 44.1 kHz joint stereo, bit pool 53, 8 frames per packet. AAC:
// 44.1 kHz stereo at 256 kbit/s, one AudioMuxElement per packet. 60 s of
// each (1 s with --short).
#include <time.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "a2dp_streams.h"
#include "avdt_frames.h"
#include "bt_av.h"
#include "btif_av.h"
#include "btif_dm_profiles.h"
#include "btif_trace.h"
#include "hal_dm_world.h"
#include "l2c_api.h"
#include "l2cap_frames.h"
#include "qx_log.h"
#include "userial.h"

namespace {

using qxtest::Bytes;
using namespace std::chrono_literals;
namespace l2 = qxtest::l2cap;
namespace av = qxtest::avdt;

constexpr uint16_t kAvdtPsm = 0x0019;
constexpr uint16_t kSigCid = 0x0070;    // the phone's end of the signalling channel
constexpr uint16_t kMediaCid = 0x0071;  // and of the media channel
constexpr uint8_t kPhoneSeid = 5;
constexpr size_t kReaderBatch = 2053;
constexpr size_t kBurst = 40;  // packets in flight at most, below the media task's queue
constexpr int kRate = 44100;

// Media transport and the codec element of each configuration.
const Bytes kSbcConfig = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
const Bytes kAacConfig = {0x01, 0x00, 0x07, 0x08, 0x00, 0x02, 0x80, 0x01, 0x04, 0x03, 0xE8, 0x00};

std::atomic<uint64_t> g_pcm_bytes{0};
void count_pcm(uint8_t *, uint32_t len) { g_pcm_bytes += len; }
void no_conn(int, const uint8_t *, int) {}
void no_audio(int, const uint8_t *) {}
void no_config(const uint8_t *, int, int) {}
bt_a2dp_callbacks_t g_callbacks = {sizeof(bt_a2dp_callbacks_t), no_conn, no_audio, no_config, count_pcm};

double cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The head unit with a phone's stream open and started.
class PathWorld : public qxtest::HalDmWorld {
 public:
  void TestBody() override {}

  bool up(bool aac) {
    SetUp();
    if (HasFailure()) return false;
    up_ = true;
    sink_ = static_cast<const bt_a2dp_interface_t *>(btif_av_get_sink_interface());
    if (sink_ == nullptr || sink_->init(&g_callbacks, 1) != 0) return complain("init_sink failed");
    settle();
    std::this_thread::sleep_for(300ms);
    settle();
    incoming_link(phone_);
    if (HasFailure()) return complain("no link");
    sig_ = open_channel(kSigCid, true);
    if (sig_ == 0) return complain("the signalling channel did not open");
    Bytes rest = {static_cast<uint8_t>(kPhoneSeid << 2)};
    const Bytes &cfg = aac ? kAacConfig : kSbcConfig;
    rest.insert(rest.end(), cfg.begin(), cfg.end());
    // The sink's end points are registered on the stack task after init:
    // on a loaded host the first tries may come before them.
    seid_ = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s; seid_ == 0;) {
      for (uint8_t seid = 1; seid <= 4 && seid_ == 0; ++seid)
        if (command(av::kSetConfiguration, seid, rest) == av::kResponse) seid_ = seid;
      if (seid_ != 0 || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(200ms);
    }
    if (seid_ == 0) return complain("no end point took the configuration");
    if (command(av::kOpen, seid_) != av::kResponse) return complain("the open was refused");
    media_ = open_channel(kMediaCid, false);
    if (media_ == 0) return complain("the media channel did not open");
    settle();
    if (command(av::kStart_, seid_) != av::kResponse) return complain("the start was refused");
    settle();
    std::this_thread::sleep_for(200ms);
    settle();
    return true;
  }

  void down() {
    if (!up_) return;
    if (sink_ != nullptr) sink_->cleanup();
    TearDown();
  }

  // The ACL packets of each media payload (an RTP header before it), as
  // the controller sends them.
  std::vector<Bytes> media_packets(const std::vector<Bytes> &payloads) const {
    std::vector<Bytes> out;
    const uint16_t h = handle_of(phone_);
    uint16_t seq = 1;
    uint32_t ts = 0;
    for (const Bytes &p : payloads) {
      Bytes frame;
      const uint16_t len = static_cast<uint16_t>(12 + p.size());
      frame.insert(frame.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                 static_cast<uint8_t>(media_), static_cast<uint8_t>(media_ >> 8)});
      frame.insert(frame.end(), {0x80, 0x60, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                 static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                 static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 1});
      frame.insert(frame.end(), p.begin(), p.end());
      Bytes acl = {0x02, static_cast<uint8_t>(h), static_cast<uint8_t>((h >> 8) | 0x20),
                   static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)};
      acl.insert(acl.end(), frame.begin(), frame.end());
      out.push_back(std::move(acl));
      ++seq;
      ts += 1024;
    }
    return out;
  }

  uint16_t stack_mtu() const { return media_mtu_; }

 private:
  bool complain(const char *what) {
    fprintf(stderr, "%s\n%s\n", what, commands_text().c_str());
    return false;
  }
  // The phone opens a channel on AVDTP's PSM from `peer_cid`, pairing on
  // the way when the head unit asks: the head unit's CID, 0 when refused.
  uint16_t open_channel(uint16_t peer_cid, bool first) {
    acl_->send_signalling(handle_of(phone_), {l2::connection_request(acl_->next_id(), kAvdtPsm, peer_cid)});
    uint16_t ours = 0;
    bool paired = !first;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ours == 0 && std::chrono::steady_clock::now() < until) {
      if (auto info = acl_->wait_command(l2::kInformationRequest, 5ms))
        acl_->send_signalling(info->handle, {l2::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
      if (!paired && count_command("0411: " + wire_handle(phone_)) > 0) {
        paired = true;
        pair();
      }
      if (auto rsp = acl_->wait_command(l2::kConnectionResponse, 5ms)) {
        if (rsp->cmd.u16(4) == L2CAP_CONN_OK) ours = rsp->cmd.u16(0);
        else if (rsp->cmd.u16(4) != L2CAP_CONN_PENDING) return 0;
      }
    }
    if (ours == 0) return 0;
    const auto theirs = acl_->wait_command(l2::kConfigurationRequest, 5s);
    if (!theirs) return 0;
    if (!first) media_mtu_ = mtu_of(theirs->cmd.data);
    const std::vector<Bytes> answer = {l2::configuration_response(theirs->cmd.id, ours, 0, L2CAP_CFG_OK),
                                       l2::configuration_request(acl_->next_id(), ours, 0, l2::mtu_option(1000))};
    acl_->send_signalling(handle_of(phone_), answer);
    if (!acl_->wait_command(l2::kConfigurationResponse, 5s)) return 0;
    return ours;
  }
  // The MTU option of a Configuration Request's parameters (dcid, flags,
  // options); 672 without one.
  static uint16_t mtu_of(const Bytes &params) {
    for (size_t at = 4; at + 2 <= params.size(); at += 2 + params[at + 1])
      if ((params[at] & 0x7F) == 0x01 && at + 4 <= params.size())
        return static_cast<uint16_t>(params[at + 2] | (params[at + 3] << 8));
    return 672;
  }
  // Just-works pairing of a phone without input or output, accepted.
  void pair() {
    ssp_to_confirmation(phone_, 0x03, 0x00, 0);
    if (qxtest::HalRecorder::wait_for_slot("ssp_request_cb", 1, 2000)) btif_dm_ssp_reply(phone_, 0, 1, 0);
    wait_opcode(0x042C);
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ssp_finish(phone_, kKey, 4);
  }
  // The phone's AVDTP command to end point `seid`: the type of the head
  // unit's answer, 0xFF when none came.
  uint8_t command(uint8_t signal, uint8_t seid, const Bytes &rest = {}) {
    Bytes params = {static_cast<uint8_t>(seid << 2)};
    params.insert(params.end(), rest.begin(), rest.end());
    const uint8_t label = label_++ & 0x0F;
    acl_->send_frame(handle_of(phone_), sig_, av::single(label, av::kCommand, signal, params));
    // A late answer to an earlier command is passed over: only this one's
    // label answers it.
    for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      const auto f = acl_->wait_frame(kSigCid, 3s);
      if (!f) return 0xFF;
      const auto m = av::parse_single(f->payload);
      if (m && m->label == label) return m->type;
    }
    return 0xFF;
  }

  const uint8_t phone_[6] = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
  const bt_a2dp_interface_t *sink_ = nullptr;
  bool up_ = false;
  uint16_t sig_ = 0, media_ = 0, media_mtu_ = 0;
  uint8_t seid_ = 0;
  uint8_t label_ = 0;
};

// Feeds the packets, at most kBurst ahead of the decoder, and waits for
// the whole PCM; false when it did not all come within 20 s of the last
// progress.
bool feed(const std::vector<Bytes> &packets, uint64_t pcm_bytes) {
  g_pcm_bytes = 0;
  const uint64_t per_packet = pcm_bytes / packets.size();
  size_t sent = 0;
  uint64_t last = 0;
  auto progress = std::chrono::steady_clock::now();
  while (g_pcm_bytes.load() < pcm_bytes) {
    const uint64_t done = g_pcm_bytes.load();
    if (done != last) {
      last = done;
      progress = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - progress > 20s) {
      fprintf(stderr, "decoded %llu of %llu PCM bytes, %zu packets sent\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(pcm_bytes), sent);
      return false;
    }
    // Whole packets per batch, so that nothing the controller sends lands
    // inside one.
    if (sent < packets.size() && sent < done / per_packet + kBurst) {
      Bytes batch;
      while (sent < packets.size() && batch.size() + packets[sent].size() <= kReaderBatch) {
        batch.insert(batch.end(), packets[sent].begin(), packets[sent].end());
        ++sent;
      }
      userial_inject_for_test(batch.data(), static_cast<uint16_t>(batch.size()));
      continue;
    }
    const struct timespec ts = {0, 100000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Bare libsbc over the payloads: the PCM bytes.
uint64_t bare_sbc(const std::vector<Bytes> &payloads) {
  sbc_t sbc;
  sbc_init(&sbc, 0);
  sbc.endian = SBC_LE;
  uint8_t pcm[4096];
  uint64_t total = 0;
  for (const Bytes &p : payloads) {
    size_t at = 1;
    for (int f = 0; f < (p[0] & 0x0F) && at < p.size(); ++f) {
      size_t written = 0;
      const ssize_t used = sbc_decode(&sbc, p.data() + at, p.size() - at, pcm, sizeof pcm, &written);
      if (used <= 0) break;
      at += static_cast<size_t>(used);
      total += written;
    }
  }
  sbc_finish(&sbc);
  return total;
}

uint64_t bare_aac(const std::vector<Bytes> &payloads) {
  uint64_t total = 0;
  for (const Bytes &block : qxtest::aac_decode_elements(payloads)) total += block.size();
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool short_run = false, count = false, count_path = false;
  if (!args.empty() && args[0] == "--short") {
    short_run = true;
    args.erase(args.begin());
  }
  if (args.size() == 3 && args[0] == "--count") {
    count = true;
    count_path = args[1] == "path";
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1 || (args[0] != "sbc" && args[0] != "aac")) {
    fprintf(stderr, "usage: %s [--short] sbc|aac\n       %s --count path|bare sbc|aac\n", argv[0], argv[0]);
    return 2;
  }
  const bool aac = args[0] == "aac";
  const double seconds = short_run ? 1.0 : 60.0;
  const qxtest::Tone tone{440, 1000, 0.5};

  std::vector<Bytes> payloads;
  uint64_t pcm_bytes = 0;
  if (aac) {
    qxtest::AacLatmStream s(qxtest::AacConfig{kRate, 2, 256000});
    if (!s.encode(static_cast<size_t>(seconds * kRate / 1024), tone)) return 1;
    payloads = s.elements();
    pcm_bytes = payloads.size() * 1024 * 4;
  } else {
    qxtest::SbcStream s(
        qxtest::SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
    const size_t packets = static_cast<size_t>(seconds * kRate / (128 * 8));
    if (!s.encode(packets * 8, tone)) return 1;
    for (size_t i = 0; i < packets; ++i) payloads.push_back(s.payload(i * 8, 8));
    pcm_bytes = payloads.size() * 8 * 128 * 4;
  }
  const double audio_s = static_cast<double>(pcm_bytes) / 4.0 / kRate;
  const char *name = aac ? "aac 44.1 kHz stereo 256 kbit/s, 1 element per packet"
                         : "sbc 44.1 kHz joint stereo bit pool 53, 8 frames per packet";

  if (count && !count_path) {
    CALLGRIND_START_INSTRUMENTATION;
    const uint64_t got = aac ? bare_aac(payloads) : bare_sbc(payloads);
    CALLGRIND_STOP_INSTRUMENTATION;
    printf("%s bare audio_ms %.0f pcm %llu\n", args[0].c_str(), audio_s * 1000, static_cast<unsigned long long>(got));
    return got == pcm_bytes ? 0 : 1;
  }

  btif_trace_level = BT_TRACE_LEVEL_WARNING;
  qx_log_set_enabled(0);
  int result = 1;
  {
    PathWorld world;
    if (world.up(aac)) {
      const std::vector<Bytes> packets = world.media_packets(payloads);
      if (packets[0].size() - 9 > world.stack_mtu()) {
        fprintf(stderr, "a packet of %zu bytes is over the head unit's MTU %u\n", packets[0].size() - 9,
                world.stack_mtu());
      } else if (count) {
        CALLGRIND_START_INSTRUMENTATION;
        const bool ok = feed(packets, pcm_bytes);
        CALLGRIND_STOP_INSTRUMENTATION;
        printf("%s path audio_ms %.0f\n", args[0].c_str(), audio_s * 1000);
        result = ok ? 0 : 1;
      } else {
        const double t0 = cpu_seconds();
        const bool ok = feed(packets, pcm_bytes);
        const double path_cpu = cpu_seconds() - t0;
        const double t1 = cpu_seconds();
        const uint64_t bare = aac ? bare_aac(payloads) : bare_sbc(payloads);
        const double bare_cpu = cpu_seconds() - t1;
        if (ok && bare == pcm_bytes) {
          printf("%s: %.1f s of audio, %zu packets\n", name, audio_s, packets.size());
          printf("  CPU per second of audio: receive path %.3f ms, bare library %.3f ms, ratio %.2f\n",
                 path_cpu * 1000 / audio_s, bare_cpu * 1000 / audio_s, path_cpu / bare_cpu);
          result = 0;
        } else if (bare != pcm_bytes) {
          fprintf(stderr, "the bare library gave %llu of %llu PCM bytes\n", static_cast<unsigned long long>(bare),
                  static_cast<unsigned long long>(pcm_bytes));
        }
      }
    }
    world.down();
  }
  fflush(stdout);
  return result;
}
