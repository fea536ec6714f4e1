// A thin wrapper over ALSA's PCM interface: one qx_sa_t record describes one
// output (or input), which its owner opens, sets up, prepares, writes and
// closes. Results are 0 or -2 unless stated. The wrapper holds no lock: each
// record is used by one thread at a time.
#pragma once

#include <stdint.h>

#include <alsa/asoundlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_sa_t {
  snd_pcm_t *pcm;        // open device, NULL when closed
  int format;            // ALSA sample format; 2 (S16_LE) is the one in use
  int channels;          // interleaved channels
  int rate;              // Hz
  int resample;          // ALSA's rate-resample switch
  int tstamp_mode;       // non-zero: time stamps in the software parameters
  int buffer_time_us;    // ALSA buffer length
  int buffer_size;       // frames: requested, then granted (after qx_sa_prepare)
  int period;            // frames, requested
  int mmap_access;       // 0 read/write interleaved, else memory-mapped interleaved
  char *device;          // PCM name, a heap copy owned by the record
  int stream;            // 0 playback, 1 capture
  int64_t timestamp_us;  // last play-out time from qx_sa_timestamp
} qx_sa_t;

// Opens `device` for `stream`, blocking mode.
int qx_sa_open(qx_sa_t *sa);
// Hardware and software parameters from the record; once more with buffer
// and period left to ALSA when the first set is refused.
int qx_sa_set_params(qx_sa_t *sa);
// Final software parameters (start at a full buffer for playback), the
// granted buffer size and time, and the setup dump.
int qx_sa_prepare(qx_sa_t *sa);
// Writes n interleaved frames; the frames written, -1 (closed or not a
// playback record), or a negative ALSA error the device did not recover from.
int qx_sa_write(qx_sa_t *sa, const void *frames, int n);
// Reads n frames from a capture record; the frames, -1, or ALSA's prepare or
// recover result.
int qx_sa_read(qx_sa_t *sa, void *buf, int n);
// Drops pending frames and closes. Always 0.
int qx_sa_close(qx_sa_t *sa);
// 1 while open and running.
int qx_sa_is_runtime(qx_sa_t *sa);
// Bytes of `frames` frames; 0 for a negative count.
int qx_sa_frame_to_byte(qx_sa_t *sa, int frames);
// timestamp_us = current_timestamp(sa). Always 0.
int qx_sa_timestamp(qx_sa_t *sa);
// Play-out time in us of the last queued frame; 0 when unavailable.
int64_t current_timestamp(qx_sa_t *sa);
// Stores the buffer size and its time; returns the stored size.
int qx_sa_set_bufferSize(qx_sa_t *sa, int frames);
int qx_sa_set_period(qx_sa_t *sa, int frames);
int qx_sa_set_format(qx_sa_t *sa, int format);
int qx_sa_set_sampleRate(qx_sa_t *sa, int rate);
// No effect: the owners apply their volume in software.
int qx_sa_volume(qx_sa_t *sa, int volume);
// Hardware and software parameters on an open PCM: 0 or a negative error;
// -22 when the granted rate is not the one asked for.
int qx_pcm_set_params(snd_pcm_t *pcm, int format, int access, int channels, int rate, int resample, int buffer,
                      int period);

// Replaces the record's device name with a copy of `name` (NULL clears it).
void qx_sa_set_device(qx_sa_t *sa, const char *name);

#ifdef __cplusplus
}
#endif
