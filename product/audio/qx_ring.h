// The ring-tone player: a detached thread ("ring_thread") that plays a file
// through the ring output over and over, with one block of silence between
// repeats, until it is interrupted or the ring tone is disabled. A file whose
// extension is "wav" (any case) is read as RIFF/WAVE with 16-bit samples, any
// other as raw S16_LE stereo at 44,100 Hz.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the tone, or has the running thread start its next repeat at once.
// Always 0.
int qx_play_ring(void);
// Asks a running thread to fade and stop. Always 0.
int qx_interrupt_ring(void);
int qx_setenable_ring(int flag);
int qx_getenable_ring(void);
void qx_set_dev_ring(const char *name);
void qx_get_dev_ring(char *dst, int size);
void qx_set_pth_ring(const char *path);
void qx_get_pth_ring(char *dst, int size);

// What the RIFF/WAVE walk found.
typedef struct qx_ring_wav_t {
  unsigned channels;
  unsigned rate;
  int64_t data_offset;  // the first sample byte
} qx_ring_wav_t;

enum { QX_RING_WAV_OK = 0, QX_RING_WAV_NOT_RIFF = -1, QX_RING_WAV_FMT_ERROR = -2 };

// Walks a RIFF/WAVE file from its start up to its "data" chunk, leaving the
// file there. QX_RING_WAV_NOT_RIFF without the "RIFF"/"WAVE" header,
// QX_RING_WAV_FMT_ERROR when the file ends before "data" or "fmt " does not
// give 16 bits per sample (or is missing).
int qx_ring_wav_walk(FILE *file, qx_ring_wav_t *out);

#ifdef __cplusplus
}
#endif
