// The fdk-aac calls the AAC decoder makes, as a table.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  HANDLE_AACDECODER (*open)(TRANSPORT_TYPE transport_fmt, UINT nr_of_layers);
  AAC_DECODER_ERROR (*fill)(HANDLE_AACDECODER self, UCHAR *p_buffer[], const UINT buffer_size[], UINT *bytes_valid);
  AAC_DECODER_ERROR (*decode_frame)(HANDLE_AACDECODER self, INT_PCM *p_time_data, const INT time_data_size,
                                    const UINT flags);
  CStreamInfo *(*get_stream_info)(HANDLE_AACDECODER self);
  void (*close)(HANDLE_AACDECODER self);
} tA2DP_AAC_DECODER_LIB;

// fdk-aac itself.
extern const tA2DP_AAC_DECODER_LIB a2dp_aac_decoder_fdk;

// Test seam: the calls go to `lib` from the next one on (none: fdk-aac).
// Set it while the decoder is closed, or with a table whose calls suit the
// open handle.
void a2dp_aac_decoder_set_lib(const tA2DP_AAC_DECODER_LIB *lib);

#ifdef __cplusplus
}
#endif
