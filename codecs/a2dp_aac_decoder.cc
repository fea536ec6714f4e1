// The AAC decoder glue: A2DP AAC payloads (LATM AudioMuxElements with the
// stream configuration in band) fed to fdk-aac, each decoded frame handed
// on as 16-bit PCM.
#include "a2dp_aac_decoder.h"

#include <cstring>

#include "a2dp_aac_decoder_lib.h"
#include "a2dp_codec_trace.h"
#include "gki.h"

const tA2DP_AAC_DECODER_LIB a2dp_aac_decoder_fdk = {
    aacDecoder_Open, aacDecoder_Fill, aacDecoder_DecodeFrame, aacDecoder_GetStreamInfo, aacDecoder_Close,
};

namespace {

// fdk-aac's PCM is 16-bit here, as the buffer and the byte counts assume.
static_assert(sizeof(INT_PCM) == 2, "fdk-aac built for 16-bit PCM");

constexpr INT kPcmSamples = A2DP_AAC_DECODER_PCM_BYTES / sizeof(INT_PCM);

struct A2dpAacDecoderCb {
  HANDLE_AACDECODER handle;
  bool has_aac_handle;
  INT_PCM *decode_buf;  // a dynamic GKI buffer of A2DP_AAC_DECODER_PCM_BYTES
  decoded_data_callback_t decode_callback;
};

A2dpAacDecoderCb a2dp_aac_decoder_cb;
const tA2DP_AAC_DECODER_LIB *a2dp_aac_lib = &a2dp_aac_decoder_fdk;

// Decodes what the decoder holds, frame by frame, until it needs more bytes
// or a frame fails; the number of frames handed on.
unsigned a2dp_aac_decode_buffered(A2dpAacDecoderCb &cb) {
  unsigned frames = 0;
  for (;;) {
    const AAC_DECODER_ERROR err = a2dp_aac_lib->decode_frame(cb.handle, cb.decode_buf, kPcmSamples, 0);
    if (err == AAC_DEC_NOT_ENOUGH_BITS) break;
    if (err != AAC_DEC_OK) {
      A2DP_CODEC_ERROR("%s: aacDecoder_DecodeFrame failed: 0x%x", __func__, static_cast<unsigned>(err));
      break;
    }
    const CStreamInfo *p_info = a2dp_aac_lib->get_stream_info(cb.handle);
    // The frame's PCM must lie inside the buffer it was decoded into.
    const int64_t bytes = p_info != nullptr ? static_cast<int64_t>(p_info->frameSize) * p_info->numChannels * 2 : 0;
    if (p_info == nullptr || p_info->sampleRate <= 0 || bytes <= 0 || bytes > A2DP_AAC_DECODER_PCM_BYTES) {
      A2DP_CODEC_ERROR("%s: Invalid stream info", __func__);
      break;
    }
    if (cb.decode_callback != nullptr)
      cb.decode_callback(reinterpret_cast<uint8_t *>(cb.decode_buf), static_cast<uint32_t>(bytes));
    ++frames;
  }
  return frames;
}

}  // namespace

const tA2DP_DECODER_OPS a2dp_decoder_interface_aac = {
    a2dp_aac_decoder_init,
    a2dp_aac_decoder_cleanup,
    a2dp_aac_decoder_decode_packet,
};

extern "C" void a2dp_aac_decoder_set_lib(const tA2DP_AAC_DECODER_LIB *lib) {
  a2dp_aac_lib = lib != nullptr ? lib : &a2dp_aac_decoder_fdk;
}

extern "C" bool a2dp_aac_decoder_init(decoded_data_callback_t decode_callback) {
  A2dpAacDecoderCb &cb = a2dp_aac_decoder_cb;
  a2dp_aac_decoder_cleanup();
  cb.handle = a2dp_aac_lib->open(TT_MP4_LATM_MCP1, 1);
  if (cb.handle == nullptr) {
    A2DP_CODEC_ERROR("%s: aacDecoder_Open failed", __func__);
    return false;
  }
  cb.has_aac_handle = true;
  cb.decode_buf = static_cast<INT_PCM *>(GKI_getdynbuf(A2DP_AAC_DECODER_PCM_BYTES));
  if (cb.decode_buf == nullptr) {
    A2DP_CODEC_ERROR("%s: no PCM buffer", __func__);
    a2dp_aac_decoder_cleanup();
    return false;
  }
  cb.decode_callback = decode_callback;
  return true;
}

extern "C" void a2dp_aac_decoder_cleanup(void) {
  A2dpAacDecoderCb &cb = a2dp_aac_decoder_cb;
  if (cb.has_aac_handle) a2dp_aac_lib->close(cb.handle);
  GKI_freedynbuf(cb.decode_buf);
  memset(&cb, 0, sizeof(cb));
}

extern "C" bool a2dp_aac_decoder_decode_packet(BT_HDR *p_buf) {
  A2dpAacDecoderCb &cb = a2dp_aac_decoder_cb;
  if (!cb.has_aac_handle || cb.decode_buf == nullptr) {
    A2DP_CODEC_ERROR("%s: decoder not initialised", __func__);
    return false;
  }
  if (p_buf == nullptr) return false;
  UCHAR *p_data = reinterpret_cast<UCHAR *>(p_buf + 1) + p_buf->offset;
  UINT left = p_buf->len;
  while (left > 0) {
    const UINT size = left;
    UINT bytes_valid = left;
    const AAC_DECODER_ERROR err = a2dp_aac_lib->fill(cb.handle, &p_data, &size, &bytes_valid);
    if (err != AAC_DEC_OK) {
      A2DP_CODEC_ERROR("%s: aacDecoder_Fill failed: 0x%x", __func__, static_cast<unsigned>(err));
      return false;
    }
    // The decoder reports the bytes it had no room for.
    const UINT taken = bytes_valid <= left ? left - bytes_valid : 0;
    p_data += taken;
    left -= taken;
    const unsigned frames = a2dp_aac_decode_buffered(cb);
    // Feeding the same bytes again would change nothing.
    if (taken == 0 && frames == 0) {
      A2DP_CODEC_ERROR("%s: no progress, %u bytes of the packet dropped", __func__, static_cast<unsigned>(left));
      return false;
    }
  }
  return true;
}
