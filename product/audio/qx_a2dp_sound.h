// The A2DP sound output: the head unit's one music output, opened by the A2DP
// sink's render thread with the stream's rate and channels, written with a
// software gain that fades in after every open, and closed when streaming
// stops. Beside it, the SCO audio hooks, which do nothing here: call audio is
// routed outside the library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0, or 1 when the device cannot be opened, set up or prepared (diagnostic
// 130). rate and channels of 0 or less mean 44,100 Hz and 2.
int qx_a2dp_sound_open(int rate, int channels);
int qx_a2dp_sound_close(void);
// Applies the volume in place to `len` bytes of 16-bit interleaved PCM and
// writes them: the frames written, or a negative qx_sa_write result (-1 while
// closed).
int qx_a2dp_sound_write(void *data, int len);
int qx_a2dp_sound_get_bufferSize(void);
int qx_a2dp_sound_get_period(void);
// 0..100 %: (volume - 100) / 5 dB, applied from the next write.
int qx_a2dp_sound_volume(int volume);
void qx_a2dp_sound_set_device_info(const char *name);
void qx_a2dp_sound_get_device_info(char *dst, int size);

// SCO hooks: each answers -1 and has no other effect.
int qx_sco_routing_start(int mode);
int qx_sco_routing_end(void);
int qx_set_sco_spkrender_status(void);
int qx_get_sco_spkrender_status(uint32_t *status);
int qx_set_sco_micmute_status(int mute);
int qx_get_sco_micmute_status(void *status);
int qx_set_sco_ampvolume(int volume);
int qx_set_sco_spkvolume(int8_t level);
int qx_set_sco_micvolume(int8_t level);

#ifdef __cplusplus
}
#endif
