/*
 * Plays interleaved 16-bit PCM on one ALSA output, held in a single static record that the calls
 * here share. Open copies the stored device name and the stream format into that record, takes the
 * device through open, parameters and prepare, and restarts the fade. Each write scales the
 * caller's samples in place and passes them on as frames. A volume call leaves a dB level in an
 * atomic for the next write to pick up, while a new device name waits for the next open.
 */
#include "qx_a2dp_sound.h"

#include <atomic>
#include <string>

#include "qx_audio_names.h"
#include "qx_diag.h"
#include "qx_dsp.h"
#include "qx_log.h"
#include "qx_sa.h"

#define MEDIA_LOG(format, ...) QX_LOGF(LOG_INFO, "tivra_Media", format, ##__VA_ARGS__)

namespace {

constexpr int kDiagOpenFailed = 130;
constexpr int kDiagOpened = 1026;
constexpr int kDiagClosed = 1027;
constexpr int kDiagOpening = 1036;
constexpr int kBufferFrames = 4096;
constexpr int kPeriodFrames = 512;
constexpr int kDefaultRate = 44100;
constexpr int kDefaultChannels = 2;

// Used by the render thread alone, between open and close.
qx_sa_t A2dpOut = {
    nullptr, SND_PCM_FORMAT_S16_LE, 0, 0, 1, 0, 0, kBufferFrames, kPeriodFrames, 0, nullptr, SND_PCM_STREAM_PLAYBACK, 0,
};
qx_gain_t gMedaiGain_handle = {0, 0, QX_GAIN_FADE_COEFFICIENT};
// Set on the application's and the BTIF threads, read by every write.
std::atomic<int> a2dp_dB{0};

// Shared exit of the open steps: it closes the record first, so a device that opened but refused
// its parameters is not kept, and its 1 becomes the result of the open.
int open_failed(const char *step) {
  qx_sa_close(&A2dpOut);
  MEDIA_LOG("%s fail\n", step);
  QX_CBK_DiagMessage(kDiagOpenFailed, 0);
  return 1;
}

}  // namespace

extern "C" int qx_a2dp_sound_open(int rate, int channels) {
  MEDIA_LOG("qx_sa_open()\n");
  qx_sa_set_device(&A2dpOut, qx_audio_name_use(QxAudioName::kA2dpDevice).c_str());
  A2dpOut.buffer_size = kBufferFrames;
  A2dpOut.period = kPeriodFrames;
  A2dpOut.rate = rate > 0 ? rate : kDefaultRate;
  A2dpOut.channels = channels > 0 ? channels : kDefaultChannels;
  QX_CBK_DiagMessage(kDiagOpening, 0);
  if (qx_sa_open(&A2dpOut) != 0) return open_failed("qx_sa_open()");
  if (qx_sa_set_params(&A2dpOut) != 0) return open_failed("qx_sa_set_params()");
  if (qx_sa_prepare(&A2dpOut) < 0) return open_failed("qx_sa_prepare()");
  QX_CBK_DiagMessage(kDiagOpened, 0);
  // A gain of zero makes the first write ramp up to the volume instead of jumping to it.
  gMedaiGain_handle.current_gain = 0;
  gMedaiGain_handle.coefficient = QX_GAIN_FADE_COEFFICIENT;
  return 0;
}

extern "C" int qx_a2dp_sound_close(void) {
  if (A2dpOut.pcm == nullptr) return 0;
  qx_sa_close(&A2dpOut);
  QX_CBK_DiagMessage(kDiagClosed, 0);
  return 0;
}

extern "C" int qx_a2dp_sound_write(void *data, int len) {
  // Closed: no channel count to size frames by.
  if (A2dpOut.pcm == nullptr || A2dpOut.channels <= 0 || data == nullptr) return qx_sa_write(&A2dpOut, data, 0);
  // Two bytes per sample: 4096 stereo bytes make 1024 frames. Bytes of an incomplete last frame
  // are neither scaled nor written.
  const int frames = len / (A2dpOut.channels * 2);
  auto *samples = static_cast<int16_t *>(data);
  // The smoother counts single samples, so 1024 stereo frames are passed as 2048.
  qx_DSP_Smooth_Volume(&gMedaiGain_handle, samples, samples, a2dp_dB.load(), frames * A2dpOut.channels);
  return qx_sa_write(&A2dpOut, samples, frames);
}

extern "C" int qx_a2dp_sound_get_bufferSize(void) { return A2dpOut.buffer_size; }

extern "C" int qx_a2dp_sound_get_period(void) { return A2dpOut.period; }

extern "C" int qx_a2dp_sound_volume(int volume) {
  // Integer division truncates toward zero: 50 gives -10, 97 gives 0. A volume of 0 gives -20,
  // which the smoother limits to -18.
  a2dp_dB.store((volume - 100) / 5);
  qx_sa_volume(&A2dpOut, volume);
  return 0;
}

extern "C" void qx_a2dp_sound_set_device_info(const char *name) {
  MEDIA_LOG("qx_sound_set_device_info(%s)\n", name != nullptr ? name : "(null)");
  qx_audio_name_set(QxAudioName::kA2dpDevice, name);
}

extern "C" void qx_a2dp_sound_get_device_info(char *dst, int size) {
  std::string name;
  // The outcome goes to the log alone; dst stays as it was when the name does not fit.
  switch (qx_audio_name_copy(QxAudioName::kA2dpDevice, dst, size, &name)) {
    case QxNameCopy::kInvalid:
      MEDIA_LOG("qx_a2dp_sound_get_device_info - Invalid paramter\n");
      break;
    case QxNameCopy::kTooSmall:
      MEDIA_LOG("qx_a2dp_sound_get_device_info - buffer too small\n");
      break;
    case QxNameCopy::kCopied:
      MEDIA_LOG("qx_sound_get_device_info(%s)\n", name.c_str());
      break;
  }
}
