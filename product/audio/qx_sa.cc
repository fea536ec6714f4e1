/*
 * Drives an ALSA PCM device through a qx_sa_t record that holds both the requested settings and
 * the open handle. The expected order is open, set_params, prepare, then writes or reads, then
 * close. A null pcm marks the record as closed, and the calls that need a device test for it
 * first. Setters change only the record, so a new format, rate or size reaches the device with the
 * next qx_sa_set_params. qx_sa_prepare writes the granted buffer size back into the record, where
 * the timestamp code and callers sizing their blocks pick it up.
 */
#include "qx_sa.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qx_log.h"

// The wrapper's lines are written whether or not the log switch is on.
#define QX_DSP_LOG(priority, format, ...) \
  qx_log_write((priority), "qx_dsp %s(%d): " format, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kFailed = -2;
// Returned by the write and read calls alone, for a closed record or one of the wrong direction.
constexpr int kNotUsable = -1;
constexpr int kFormatS16Le = SND_PCM_FORMAT_S16_LE;
constexpr int kMaxStream = SND_PCM_STREAM_CAPTURE;
constexpr int64_t kUsPerSecond = 1000000;

// A record without a name opens ALSA's "default" device.
const char *device_name(const qx_sa_t *sa) { return sa->device != nullptr ? sa->device : "default"; }

const char *stream_name(snd_pcm_t *pcm) { return snd_pcm_stream_name(snd_pcm_stream(pcm)); }

int buffer_time_us(int64_t frames, int rate) {
  // The product needs 64 bits: 8192 frames x 1000000 is past the 32-bit range, while the quotient
  // at 44100 Hz is 185759 us. A rate of 0 or less gives 0 instead of a division by zero.
  return rate > 0 ? static_cast<int>(frames * kUsPerSecond / rate) : 0;
}

// Logs each newline-terminated line of `text`.
void log_lines(std::string_view text) {
  // The precision in "%.*s" is needed because the view has no terminator at the line's end. Text
  // after the last newline is not logged.
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    QX_DSP_LOG(LOG_INFO, "%.*s\n", static_cast<int>(end), text.data());
    text.remove_prefix(end + 1);
  }
}

// A device left in the setup state is prepared again, a suspended one
// resumed and prepared; any other state, or a failing step, ends the write
// with that error.
int recover_bad_state(snd_pcm_t *pcm, int error) {
  // Reached from qx_sa_write on -EBADFD. A result of 0 lets the write loop offer the same frames
  // again.
  switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_SETUP:
      return snd_pcm_prepare(pcm);
    case SND_PCM_STATE_SUSPENDED: {
      int rc = snd_pcm_resume(pcm);
      return rc < 0 ? rc : snd_pcm_prepare(pcm);
    }
    default:
      return error;
  }
}

}  // namespace

extern "C" void qx_sa_set_device(qx_sa_t *sa, const char *name) {
  if (sa == nullptr) return;
  // The old name is freed before the new one is copied, so `name` must not point to the record's
  // own device string.
  std::free(sa->device);
  sa->device = name != nullptr ? strdup(name) : nullptr;
}

extern "C" int qx_pcm_set_params(snd_pcm_t *pcm, int format, int access, int channels, int rate, int resample,
                                 int buffer, int period) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_sw_params_t *sw;
  // Both parameter blocks live on the stack, so the early returns below have nothing to free.
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  // Starts from every configuration the device offers. Each call below narrows that set, so a
  // later setting can only choose among what the earlier ones left.
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) {
    QX_DSP_LOG(LOG_INFO, "Broken configuration for %s: no configurations available\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, resample)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Resampling setup failed for %s\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, static_cast<snd_pcm_access_t>(access))) < 0) {
    QX_DSP_LOG(LOG_INFO, "Access type not available for %s\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(format))) < 0) {
    QX_DSP_LOG(LOG_INFO, "Sample format not available for %s\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels))) < 0) {
    QX_DSP_LOG(LOG_INFO, "Channels count (%i) not available for %s\n", channels, stream_name(pcm));
    return err;
  }
  unsigned granted_rate = static_cast<unsigned>(rate);
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &granted_rate, nullptr)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Rate %iHz not available for playback\n", rate);
    return err;
  }
  // The "near" call succeeds with the closest rate it finds. If 44100 is asked for and 48000
  // granted, going on would play at the wrong speed and pitch, so the mismatch is made an error.
  if (granted_rate != static_cast<unsigned>(rate)) {
    QX_DSP_LOG(LOG_INFO, "Rate doesn't match (requested %iHz, get %iHz)\n", rate, static_cast<int>(granted_rate));
    return -EINVAL;
  }
  snd_pcm_uframes_t buffer_frames = buffer > 0 ? static_cast<snd_pcm_uframes_t>(buffer) : 0;
  snd_pcm_uframes_t period_frames = period > 0 ? static_cast<snd_pcm_uframes_t>(period) : 0;
  // A refused buffer or period size is only logged, and the size is then left to ALSA. On success
  // the variable holds the granted value, which the start threshold below uses.
  if (buffer != 0 && snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer_frames) < 0)
    QX_DSP_LOG(LOG_INFO, "Unable to set buffer size\n");
  if (period != 0 && snd_pcm_hw_params_set_period_size_near(pcm, hw, &period_frames, nullptr) < 0)
    QX_DSP_LOG(LOG_INFO, "Unable to set period size\n");
  // Installs the chosen configuration, and ALSA also brings the stream to its prepared state here.
  // The software parameters come after it because they depend on the installed sizes.
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set hw params for %s\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to determine current swparams for %s\n", stream_name(pcm));
    return err;
  }
  // Whole periods of the granted buffer.
  snd_pcm_uframes_t start = period != 0 && period_frames != 0 ? buffer_frames / period_frames * period_frames : buffer_frames;
  // A buffer of 8192 with periods of 1024 gives 8192; a granted 8000 gives 7 x 1024 = 7168. With
  // buffer and period both passed as 0 the threshold is 0. qx_sa_prepare later sets its own value.
  if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set start threshold mode for %s\n", stream_name(pcm));
    return err;
  }
  // ALSA then reports the device ready once at least one period is available.
  if (period != 0 && (err = snd_pcm_sw_params_set_avail_min(pcm, sw, period_frames)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set avail min for %s\n", stream_name(pcm));
    return err;
  }
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set sw params for %s\n", stream_name(pcm));
    return err;
  }
  return 0;
}

extern "C" int qx_sa_set_params(qx_sa_t *sa) {
  if (sa == nullptr || sa->pcm == nullptr) return kFailed;
  const int access = sa->mmap_access ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
  int err = qx_pcm_set_params(sa->pcm, sa->format, access, sa->channels, sa->rate, sa->resample, sa->buffer_size,
                              sa->period);
  if (err == 0) return 0;
  // Any failure of the first attempt leads here, not just a refused size. The record keeps its
  // requested sizes until qx_sa_prepare reads back the real ones.
  err = qx_pcm_set_params(sa->pcm, sa->format, access, sa->channels, sa->rate, sa->resample, 0, 0);
  if (err == 0) return 0;
  QX_DSP_LOG(LOG_INFO, "Alsa %s setparams error: %s\n", device_name(sa), snd_strerror(err));
  return kFailed;
}

extern "C" int qx_sa_open(qx_sa_t *sa) {
  if (sa == nullptr) return kFailed;
  // An unexpected format or stream is logged but does not stop the open; ALSA has the final word.
  if (sa->format != kFormatS16Le) QX_DSP_LOG(LOG_INFO, "Unknow format %d\n", sa->format);
  if (sa->stream > kMaxStream) QX_DSP_LOG(LOG_INFO, "Unknow streamtype %d\n", sa->stream);
  QX_DSP_LOG(LOG_INFO, "snd_pcm_open: %s\n", device_name(sa));
  snd_pcm_t *pcm = nullptr;
  // A record that is still open must be closed first, because its handle is overwritten below
  // without being released.
  int err = snd_pcm_open(&pcm, device_name(sa), static_cast<snd_pcm_stream_t>(sa->stream), 0);
  if (err < 0) {
    QX_DSP_LOG(LOG_INFO, "open %s error: %s\n", device_name(sa), snd_strerror(err));
    sa->pcm = nullptr;
    return kFailed;
  }
  sa->pcm = pcm;
  sa->timestamp_us = 0;
  return 0;
}

// Needs the configuration installed by qx_sa_set_params, and does not itself call snd_pcm_prepare.
extern "C" int qx_sa_prepare(qx_sa_t *sa) {
  if (sa == nullptr || sa->pcm == nullptr) return kFailed;
  snd_pcm_sw_params_t *sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) {
    QX_DSP_LOG(LOG_INFO, "Failed to allocate ALSA software parameters!\n");
    return kFailed;
  }
  snd_pcm_t *pcm = sa->pcm;
  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_uframes_t period_size = 0;
  snd_pcm_get_params(pcm, &buffer_size, &period_size);
  // Playback starts by itself only once a whole buffer is queued, which a first write of
  // buffer_size frames achieves. Capture starts with the first frame asked for. The stop threshold
  // set below equals the buffer size, so a playback buffer that runs empty halts the stream and
  // the next write sees an underrun.
  const snd_pcm_uframes_t start = sa->stream == SND_PCM_STREAM_PLAYBACK ? buffer_size : 1;
  // Failures are collected here instead of returned, so that the single free at the end covers
  // them all.
  int result = 0;
  int err;
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to determine current swparams for %s\n", snd_strerror(err));
    result = kFailed;
  } else if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set start threshold to %lu frames: %s\n", static_cast<unsigned long>(start),
               snd_strerror(err));
    result = kFailed;
  } else if ((err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to set stop threshold to %lu frames: %s\n", static_cast<unsigned long>(buffer_size),
               snd_strerror(err));
    result = kFailed;
  } else if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period_size)) < 0) {
    QX_DSP_LOG(LOG_INFO, "Unable to configure available minimum to %lu: %s\n",
               static_cast<unsigned long>(period_size), snd_strerror(err));
    result = kFailed;
  }
  if (result == 0) {
    // Needed for current_timestamp, which treats a zero time from the device as unavailable.
    if (sa->tstamp_mode) snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) {
      QX_DSP_LOG(LOG_INFO, "Unable to configure software parameters: %s\n", snd_strerror(err));
      result = kFailed;  // the sizes and the dump still follow
    }
    QX_DSP_LOG(LOG_INFO, "alsa buffer size = %d, period = %d \n", static_cast<int>(buffer_size),
               static_cast<int>(period_size));
    // From here on the field holds the granted size, which may differ from the request.
    sa->buffer_size = static_cast<int>(buffer_size);
    sa->buffer_time_us = buffer_time_us(static_cast<int64_t>(buffer_size), sa->rate);
    QX_DSP_LOG(LOG_INFO, "alsa buffer time = %d\n", sa->buffer_time_us);
    snd_output_t *out = nullptr;
    if (snd_output_buffer_open(&out) == 0) {
      snd_pcm_dump_setup(pcm, out);
      char *text = nullptr;
      size_t len = snd_output_buffer_string(out, &text);
      // The text belongs to the output object, so it has to be logged before snd_output_close.
      if (text != nullptr) log_lines(std::string_view(text, len));
      snd_output_close(out);
    }
  }
  snd_pcm_sw_params_free(sw);
  return result;
}

extern "C" int qx_sa_write(qx_sa_t *sa, const void *frames, int n) {
  if (sa == nullptr || sa->pcm == nullptr || sa->stream != SND_PCM_STREAM_PLAYBACK) return kNotUsable;
  const auto *bytes = static_cast<const unsigned char *>(frames);
  const ssize_t frame_bytes = snd_pcm_frames_to_bytes(sa->pcm, 1);
  int done = 0;
  // A write may accept fewer frames than offered. If 3000 of 8192 stereo 16-bit frames go through,
  // the next pass offers 5192 from byte 12000. A count of 0 or less returns 0 without touching the
  // device.
  while (sa->pcm != nullptr && done < n) {
    const void *at = bytes + done * frame_bytes;
    const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(n - done);
    snd_pcm_sframes_t rc =
        sa->mmap_access ? snd_pcm_mmap_writei(sa->pcm, at, left) : snd_pcm_writei(sa->pcm, at, left);
    if (rc == -EBADFD) {
      int err = recover_bad_state(sa->pcm, static_cast<int>(rc));
      if (err < 0) return err;
    } else if (rc < 0) {
      QX_DSP_LOG(LOG_ERR, "%s error %d\n", device_name(sa), static_cast<int>(rc));
      // Handles an interrupted call, an underrun and a suspend, and hands back any other error
      // unchanged. After a 0 the loop goes on from `done`; after an error the count already
      // written is not reported.
      int err = snd_pcm_recover(sa->pcm, static_cast<int>(rc), 1);
      if (err != 0) return err;
    } else {
      done += static_cast<int>(rc);
    }
  }
  return done;
}

extern "C" int qx_sa_read(qx_sa_t *sa, void *buf, int n) {
  if (sa == nullptr || sa->pcm == nullptr || sa->stream != SND_PCM_STREAM_CAPTURE) return kNotUsable;
  auto *bytes = static_cast<unsigned char *>(buf);
  const ssize_t frame_bytes = snd_pcm_frames_to_bytes(sa->pcm, 1);
  int done = 0;
  while (done < n) {
    void *at = bytes + done * frame_bytes;
    const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(n - done);
    snd_pcm_sframes_t rc = sa->mmap_access ? snd_pcm_mmap_readi(sa->pcm, at, left) : snd_pcm_readi(sa->pcm, at, left);
    if (rc <= 0) {
      QX_DSP_LOG(LOG_ERR, "%s error %d\n", device_name(sa), static_cast<int>(rc));
      // Unlike qx_sa_write, this does not carry on after a recovery. A successful one returns 0,
      // and frames read earlier in the call are not counted in the result.
      return rc == 0 ? snd_pcm_prepare(sa->pcm) : snd_pcm_recover(sa->pcm, static_cast<int>(rc), 1);
    }
    done += static_cast<int>(rc);
  }
  return done;
}

extern "C" int qx_sa_close(qx_sa_t *sa) {
  if (sa == nullptr || sa->pcm == nullptr) return 0;
  // Dropping does not wait for the queue to play out, as draining would.
  snd_pcm_drop(sa->pcm);
  snd_pcm_hw_free(sa->pcm);
  snd_pcm_close(sa->pcm);
  // Makes a second close harmless and lets the other calls see the record as closed. The device
  // name stays for the next open.
  sa->pcm = nullptr;
  QX_DSP_LOG(LOG_INFO, "snd_pcm_close: %s\n", device_name(sa));
  return 0;
}

extern "C" int qx_sa_is_runtime(qx_sa_t *sa) {
  // A stream that is prepared but not yet started, or halted by an underrun, gives 0.
  return sa != nullptr && sa->pcm != nullptr && snd_pcm_state(sa->pcm) == SND_PCM_STATE_RUNNING ? 1 : 0;
}

extern "C" int qx_sa_frame_to_byte(qx_sa_t *sa, int frames) {
  if (sa == nullptr || frames < 0) return 0;
  // ALSA sizes samples, not frames, hence the multiplication: 8192 stereo frames are 16384
  // samples, or 32768 bytes in S16_LE. Only the record is used, so this also works while closed. A
  // format ALSA cannot size gives 0.
  const ssize_t bytes = snd_pcm_format_size(static_cast<snd_pcm_format_t>(sa->format),
                                            static_cast<size_t>(frames) * static_cast<size_t>(sa->channels));
  return bytes > 0 ? static_cast<int>(bytes) : 0;
}

extern "C" int64_t current_timestamp(qx_sa_t *sa) {
  if (sa == nullptr || sa->pcm == nullptr) return 0;
  snd_pcm_uframes_t avail = 0;
  snd_htimestamp_t ts{};
  if (snd_pcm_htimestamp(sa->pcm, &avail, &ts) < 0) return 0;
  const int64_t t = static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000;
  if (t == 0 || sa->rate <= 0) return 0;
  // For playback, avail is the free space, so the rest of the buffer is still to be heard. With
  // 4096 of 8192 frames free at 44100 Hz, 92879 us are added to the device time. This relies on
  // the granted size stored by qx_sa_prepare.
  const int64_t queued = static_cast<int64_t>(sa->buffer_size) - static_cast<int64_t>(avail);
  return t + queued * kUsPerSecond / sa->rate;
}

extern "C" int qx_sa_timestamp(qx_sa_t *sa) {
  // A closed record keeps its last value, whereas an open device without a usable time stores 0.
  if (sa != nullptr && sa->pcm != nullptr) sa->timestamp_us = current_timestamp(sa);
  return 0;
}

extern "C" int qx_sa_set_bufferSize(qx_sa_t *sa, int frames) {
  if (sa == nullptr) return 0;
  sa->buffer_size = frames;
  // Worked out with the rate of this moment. A later qx_sa_set_sampleRate leaves it as it is until
  // this call or qx_sa_prepare computes it again.
  sa->buffer_time_us = buffer_time_us(frames, sa->rate);
  QX_DSP_LOG(LOG_INFO, "alsa buffer time = %d\n", sa->buffer_time_us);
  return sa->buffer_size;
}

extern "C" int qx_sa_set_period(qx_sa_t *sa, int frames) {
  if (sa != nullptr) sa->period = frames;
  return 0;
}

extern "C" int qx_sa_set_format(qx_sa_t *sa, int format) {
  if (sa != nullptr) sa->format = format;
  return 0;
}

extern "C" int qx_sa_set_sampleRate(qx_sa_t *sa, int rate) {
  if (sa != nullptr) sa->rate = rate;
  return 0;
}

extern "C" int qx_sa_volume(qx_sa_t *, int) { return 0; }
