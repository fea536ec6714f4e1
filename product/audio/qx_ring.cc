/*
 * Plays a tone file in a loop on a detached thread and lets other threads steer it through three
 * atomic flags. qx_play_ring starts the thread, which puts RingOut back to its defaults, opens the
 * file before the output so that a WAVE header can still change channels and rate, and then feeds
 * the device one buffer-sized block at a time. The flags are looked at between blocks, so a
 * request takes effect only once a blocking write has returned. g_ring_lock ties the handle to the
 * thread's life: starting, interrupting and ending all pass through it.
 */
#include "qx_ring.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "byte_cursor.h"
#include "qx_audio_names.h"
#include "qx_diag.h"
#include "qx_dsp.h"
#include "qx_log.h"
#include "qx_sa.h"
#include "qx_thread.h"

#define RING_LOG(priority, format, ...) QX_LOGF(priority, "tivra_Ring", format, ##__VA_ARGS__)

namespace {

constexpr int kDiagOutputFailed = 131;
constexpr int kDiagThreadFailed = 263;
constexpr int kDiagFileError = 516;
constexpr int kDiagPlaying = 1028;
constexpr int kDiagStopped = 1029;
constexpr int kDiagOpening = 1037;
constexpr int kPeriodFrames = 1024;
constexpr int kBufferFrames = 8192;
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFadeOutDb = -36;  // the smoothing clamps it to its floor
constexpr auto kOpenRetry = std::chrono::milliseconds(200);
constexpr uint16_t kBitsPerSample = 16;

// Set from the BTIF task and the application's threads, read by the ring
// thread at block boundaries.
std::atomic<int> playing_ringtone{1};
std::atomic<int> interrupt_ringtone{0};
// 1 means the next repeat may start at once, 0 that a block of silence is due first. play_tone
// clears it as a repeat begins, so a 1 stored by qx_play_ring during that repeat makes the loop
// skip the pause.
std::atomic<int> trigger_ringtone{0};

// The running thread. Its test, its start and the thread's own clearing of
// it are one step each under the lock, so at most one ring thread exists.
std::mutex g_ring_lock;
qx_thread *qx_ring_handle = nullptr;

// Used by the ring thread alone.
qx_sa_t RingOut = {
    nullptr, SND_PCM_FORMAT_S16_LE, kChannels, kRate, 1, 0, 0, kBufferFrames, kPeriodFrames, 0, nullptr,
    SND_PCM_STREAM_PLAYBACK, 0,
};
// The gain carries over from one repeat to the next, so only the first repeat after an open fades
// in.
qx_gain_t gRingGain_handle = {0, 0, QX_GAIN_FADE_COEFFICIENT};

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached after a
// failed fopen.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Any enable value other than 1 counts as a request to stop, as does any non-zero interrupt.
bool stop_asked() { return playing_ringtone.load() != 1 || interrupt_ringtone.load() != 0; }

// The text after the last "." of the path; none when there is no "." or the
// path starts with it.
std::string extension_of(const std::string &path) {
  // "/data/ring.WAV" gives "WAV", and "ring." gives an empty string. The whole path is searched,
  // so for "/a.b/tone" the result is "b/tone", which simply does not match "wav".
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : path.substr(dot + 1);
}

// Opens the file and, for a WAVE file, takes its format into RingOut. An
// empty handle on any error (logged, diagnostic 516).
File open_tone(const std::string &path) {
  const bool wav = strcasecmp(extension_of(path).c_str(), "wav") == 0;
  File file(std::fopen(path.c_str(), "rb"));
  bool failed = !file;
  if (wav) {
    if (!file) {
      std::fprintf(stderr, "Unable to open file '%s'\n", path.c_str());
    } else {
      qx_ring_wav_t info{};
      switch (qx_ring_wav_walk(file.get(), &info)) {
        case QX_RING_WAV_OK:
          // This has to happen before open_output, because qx_sa_set_params takes channels and
          // rate from RingOut. The walk has also left the file at its first sample byte, which
          // play_tone then records.
          RingOut.channels = static_cast<int>(info.channels);
          RingOut.rate = static_cast<int>(info.rate);
          break;
        case QX_RING_WAV_NOT_RIFF:
          std::printf("Error: '%s' is not a riff/wave file\n", path.c_str());
          failed = true;
          break;
        default:
          std::printf("Error: '%s' is fmt error\n", path.c_str());
          failed = true;
          break;
      }
      std::fflush(stdout);
    }
  }
  if (!failed) return file;
  file.reset();
  RING_LOG(LOG_ERR, "Error open: [%s]\n\n", path.c_str());
  QX_CBK_DiagMessage(kDiagFileError, 0);
  return File();
}

// Opens, sets up and prepares the output, retrying a failing open every
// 200 ms until an interrupt. False when it gave up (output closed).
bool open_output() {
  for (;;) {
    QX_CBK_DiagMessage(kDiagOpening, 0);
    if (interrupt_ringtone.load() != 0) return false;
    if (qx_sa_open(&RingOut) == 0) break;
    qx_sa_close(&RingOut);
    RING_LOG(LOG_ERR, "open sa error\n");
    QX_CBK_DiagMessage(kDiagOutputFailed, 0);
    // Checked a second time so that an interrupt during the failed open does not have to sit
    // through the sleep. A mere disable does not end these retries.
    if (interrupt_ringtone.load() != 0) return false;
    std::this_thread::sleep_for(kOpenRetry);
  }
  // Only a failing open is retried. Refused parameters close the device and end the tone.
  if (qx_sa_set_params(&RingOut) != 0) {
    qx_sa_close(&RingOut);
    RING_LOG(LOG_ERR, "set params sa error\n");
    QX_CBK_DiagMessage(kDiagOutputFailed, 0);
    return false;
  }
  if (qx_sa_prepare(&RingOut) != 0) {
    qx_sa_close(&RingOut);
    RING_LOG(LOG_ERR, "prepare sa error\n");
    QX_CBK_DiagMessage(kDiagOutputFailed, 0);
    return false;
  }
  return true;
}

// One pass over the file from `start`; ends early when asked to stop, and
// after an interrupt writes one faded block.
void play_repeat(FILE *file, off_t start, int16_t *block, size_t block_bytes) {
  const int frames = RingOut.buffer_size;
  // The volume code counts samples, not frames: 8192 stereo frames are 32768 bytes and so 16384
  // samples.
  const int samples = static_cast<int>(block_bytes / 2);
  // Seeking also clears the end-of-file state left by the previous repeat, without which the next
  // fread could return nothing.
  fseeko(file, start, SEEK_SET);
  while (!stop_asked()) {
    // Zeroing first pads a short last read with silence, so a whole buffer can still be written.
    // When the file length is an exact multiple of the block, the last read gets 0 bytes and the
    // block written is all silence.
    std::memset(block, 0, block_bytes);
    const size_t got = std::fread(block, 1, block_bytes, file);
    if (got < block_bytes) {
      RING_LOG(LOG_INFO, "File End: %d\n", static_cast<int>(got));
      const int rc = qx_sa_write(&RingOut, block, frames);
      RING_LOG(LOG_INFO, "qx_sa_write(last_data): %d\n", rc);
      break;
    }
    // The 0 is a level in dB, not silence: the gain climbs from its current value to the 0 dB
    // entry. Working in place is allowed by qx_DSP_Smooth_Volume.
    qx_DSP_Smooth_Volume(&gRingGain_handle, block, block, 0, samples);
    const int rc = qx_sa_write(&RingOut, block, frames);
    if (rc < frames) RING_LOG(LOG_INFO, "sa play pcm error: %u\n", static_cast<unsigned>(rc));
  }
  // The faded block continues from the current file position and needs a full block of data there.
  // A stop caused by qx_setenable_ring alone skips the fade.
  if (interrupt_ringtone.load() == 1) {
    std::memset(block, 0, block_bytes);
    if (std::fread(block, 1, block_bytes, file) == block_bytes) {
      qx_DSP_Smooth_Volume(&gRingGain_handle, block, block, kFadeOutDb, samples);
      qx_sa_write(&RingOut, block, frames);
    }
  }
  RING_LOG(LOG_INFO, "Idle\n");
}

void play_tone(const std::string &path) {
  File file = open_tone(path);
  if (!file) return;
  if (!open_output()) return;
  // Must follow open_output, since qx_sa_prepare replaces the requested buffer_size with the
  // granted one. A result of 0 leaves the block null and ends the tone below.
  const int block_bytes = qx_sa_frame_to_byte(&RingOut, RingOut.buffer_size);
  auto block = std::unique_ptr<int16_t[]>(block_bytes > 0 ? new (std::nothrow) int16_t[block_bytes / 2 + 1] : nullptr);
  if (!block) {
    qx_sa_close(&RingOut);
    QX_CBK_DiagMessage(kDiagOutputFailed, 0);
    return;
  }
  QX_CBK_DiagMessage(kDiagPlaying, 0);
  gRingGain_handle.current_gain = 0;
  gRingGain_handle.coefficient = QX_GAIN_FADE_COEFFICIENT;
  RING_LOG(LOG_INFO, "Start\n");
  // 0 for a raw file and the start of the "data" body for a WAVE file, so repeats never play the
  // header.
  const off_t start = ftello(file.get());
  while (!stop_asked()) {
    if (trigger_ringtone.load() != 1) {
      // The pause between repeats.
      std::memset(block.get(), 0, block_bytes);
      qx_sa_write(&RingOut, block.get(), RingOut.buffer_size);
      trigger_ringtone.store(1);
      continue;
    }
    trigger_ringtone.store(0);
    RING_LOG(LOG_INFO, "Tigger\n");
    play_repeat(file.get(), start, block.get(), static_cast<size_t>(block_bytes));
  }
  qx_sa_close(&RingOut);
  QX_CBK_DiagMessage(kDiagStopped, 0);
}

void *qx_ring_thread(void *) {
  pthread_setname_np(pthread_self(), "ring_thread");
  // An earlier tone may have left a WAVE file's channels and rate and a granted buffer size in
  // RingOut, so the defaults are restored before each tone.
  RingOut.period = kPeriodFrames;
  RingOut.channels = kChannels;
  RingOut.buffer_size = kBufferFrames;
  RingOut.rate = kRate;
  qx_sa_set_device(&RingOut, qx_audio_name_use(QxAudioName::kRingDevice).c_str());
  play_tone(qx_audio_name_use(QxAudioName::kRingPath));
  RING_LOG(LOG_INFO, "End\n");
  // Once the handle is null, qx_play_ring may create a new thread that uses RingOut, so this must
  // stay the last step, after the output has been closed.
  std::lock_guard<std::mutex> lock(g_ring_lock);
  interrupt_ringtone.store(0);
  qx_ring_handle = nullptr;
  return nullptr;
}

void log_copy(QxNameCopy result, const char *what, const std::string &name) {
  switch (result) {
    case QxNameCopy::kInvalid:
      RING_LOG(LOG_INFO, "%s - Invalid paramter\n", what);
      break;
    case QxNameCopy::kTooSmall:
      RING_LOG(LOG_INFO, "%s - buffer too small\n", what);
      break;
    case QxNameCopy::kCopied:
      RING_LOG(LOG_INFO, "%s(%s)\n", what, name.c_str());
      break;
  }
}

}  // namespace

// "RIFF" size(4) "WAVE", then chunks of id(4) size(4) body. "fmt " body:
// tag(2) channels(2) rate(4) byte_rate(4) align(2) bits(2), longer bodies
// skipped to their end.
extern "C" int qx_ring_wav_walk(FILE *file, qx_ring_wav_t *out) {
  if (file == nullptr || out == nullptr) return QX_RING_WAV_FMT_ERROR;
  uint8_t header[12];
  if (std::fread(header, 1, sizeof(header), file) != sizeof(header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0)
    return QX_RING_WAV_NOT_RIFF;
  bool have_fmt = false;
  uint16_t bits = 0;
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, sizeof(chunk), file) != sizeof(chunk)) return QX_RING_WAV_FMT_ERROR;
    qx::ByteReader head(chunk, sizeof(chunk));
    uint32_t size = 0;
    head.skip(4);
    head.read_le32(&size);
    // Only the 8-byte chunk header has been consumed here, so the file stands on the first sample
    // byte.
    if (std::memcmp(chunk, "data", 4) == 0) break;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t body[16];
      if (std::fread(body, 1, sizeof(body), file) != sizeof(body)) return QX_RING_WAV_FMT_ERROR;
      qx::ByteReader fmt(body, sizeof(body));
      uint16_t tag = 0, channels = 0, align = 0;
      uint32_t rate = 0, byte_rate = 0;
      fmt.read_le16(&tag);
      fmt.read_le16(&channels);
      fmt.read_le32(&rate);
      fmt.read_le32(&byte_rate);
      fmt.read_le16(&align);
      fmt.read_le16(&bits);
      out->channels = channels;
      out->rate = rate;
      have_fmt = true;
      // An 18-byte body leaves 2 bytes to skip, a 40-byte one 24. Without the seek those bytes
      // would be taken for the next chunk header.
      if (size > sizeof(body) && fseeko(file, static_cast<off_t>(size - sizeof(body)), SEEK_CUR) != 0)
        return QX_RING_WAV_FMT_ERROR;
      continue;
    }
    // Seeking beyond the end of a file can succeed. The next header read then comes up short and
    // reports the format error.
    if (fseeko(file, static_cast<off_t>(size), SEEK_CUR) != 0) return QX_RING_WAV_FMT_ERROR;
  }
  // The walk stops at "data", so a "fmt " chunk placed after it counts as missing.
  if (!have_fmt || bits != kBitsPerSample) return QX_RING_WAV_FMT_ERROR;
  out->data_offset = static_cast<int64_t>(ftello(file));
  return QX_RING_WAV_OK;
}

extern "C" int qx_play_ring(void) {
  const std::string path = qx_audio_name_use(QxAudioName::kRingPath);
  // A missing file is caught here, before a thread exists, and logs the same line as a disabled
  // tone.
  if (playing_ringtone.load() == 0 || access(path.c_str(), F_OK) != 0) {
    RING_LOG(LOG_INFO, "!playing_ringtone\n");
    return 0;
  }
  RING_LOG(LOG_INFO, "play RingOutpthName = %s\n", path.c_str());
  // Serves both cases: a running thread skips its next pause, and a new one starts with the tone
  // instead of a silent block.
  trigger_ringtone.store(1);
  // Held across the creation as well. A thread that ends immediately waits at its own clearing
  // until the handle has been stored; otherwise the late store would leave a stale handle that
  // blocks later starts.
  std::lock_guard<std::mutex> lock(g_ring_lock);
  if (qx_ring_handle != nullptr) return 0;  // it starts its next repeat without a pause
  interrupt_ringtone.store(0);
  qx_ring_handle = qx_detached_thread_create(qx_ring_thread, nullptr);
  if (qx_ring_handle == nullptr) {
    RING_LOG(LOG_INFO, "system lacked the necessary resources to create ring thread\n");
    QX_CBK_DiagMessage(kDiagThreadFailed, 0);
  }
  return 0;
}

extern "C" int qx_interrupt_ring(void) {
  std::lock_guard<std::mutex> lock(g_ring_lock);
  // With no thread running the request is dropped, so it cannot carry over to a later tone.
  if (qx_ring_handle != nullptr) {
    RING_LOG(LOG_INFO, "interrupt\n");
    interrupt_ringtone.store(1);
  }
  return 0;
}

// Only stores the flag: 1 does not start a tone, and a running thread notices another value at its
// next block boundary.
extern "C" int qx_setenable_ring(int flag) {
  playing_ringtone.store(flag);
  return 0;
}

extern "C" int qx_getenable_ring(void) { return playing_ringtone.load(); }

extern "C" void qx_set_dev_ring(const char *name) {
  RING_LOG(LOG_INFO, "qx_set_dev_ring(%s)\n", name != nullptr ? name : "(null)");
  // The thread reads the device name once, at its start, so a change made during a tone applies to
  // the next thread. The same holds for the path.
  qx_audio_name_set(QxAudioName::kRingDevice, name);
}

extern "C" void qx_get_dev_ring(char *dst, int size) {
  std::string name;
  // log_copy takes the name by reference and so reads it after the copy call has finished,
  // whatever order the arguments are evaluated in.
  log_copy(qx_audio_name_copy(QxAudioName::kRingDevice, dst, size, &name), "qx_get_dev_ring", name);
}

extern "C" void qx_set_pth_ring(const char *path) {
  RING_LOG(LOG_INFO, "qx_set_pth_ring(%s)\n", path != nullptr ? path : "(null)");
  qx_audio_name_set(QxAudioName::kRingPath, path);
}

extern "C" void qx_get_pth_ring(char *dst, int size) {
  std::string name;
  log_copy(qx_audio_name_copy(QxAudioName::kRingPath, dst, size, &name), "qx_get_pth_ring", name);
}
