// The SBC decoder glue: A2DP SBC payloads decoded frame by frame with
// libsbc into one static PCM buffer, handed on once per payload.
#include "a2dp_sbc_decoder.h"

#include <sbc/sbc.h>

#include <cstring>

#include "a2dp_codec_trace.h"
#include "byte_cursor.h"

namespace {

struct A2dpSbcDecoderCb {
  sbc_t context;
  bool initialised;
  int16_t pcm[A2DP_SBC_DECODER_PCM_BYTES / sizeof(int16_t)];
  decoded_data_callback_t decode_callback;
};

A2dpSbcDecoderCb a2dp_sbc_decoder_cb;

}  // namespace

const tA2DP_DECODER_OPS a2dp_decoder_interface_sbc = {
    a2dp_sbc_decoder_init,
    a2dp_sbc_decoder_cleanup,
    a2dp_sbc_decoder_decode_packet,
};

extern "C" bool a2dp_sbc_decoder_init(decoded_data_callback_t decode_callback) {
  A2dpSbcDecoderCb &cb = a2dp_sbc_decoder_cb;
  a2dp_sbc_decoder_cleanup();
  // The decoder takes its parameters from each frame's header; the PCM is
  // 16-bit little-endian, interleaved.
  const int err = sbc_init(&cb.context, 0);
  if (err != 0) {
    A2DP_CODEC_ERROR("%s: SBC decoder reset failed: %d", __func__, err);
    return false;
  }
  cb.context.endian = SBC_LE;
  cb.initialised = true;
  cb.decode_callback = decode_callback;
  return true;
}

extern "C" void a2dp_sbc_decoder_cleanup(void) {
  A2dpSbcDecoderCb &cb = a2dp_sbc_decoder_cb;
  if (cb.initialised) sbc_finish(&cb.context);
  cb.initialised = false;
  cb.decode_callback = nullptr;
}

// payload header(1: fragmented, starting, last, reserved, frames(4))
// frames(the rest)
extern "C" bool a2dp_sbc_decoder_decode_packet(BT_HDR *p_buf) {
  A2dpSbcDecoderCb &cb = a2dp_sbc_decoder_cb;
  if (!cb.initialised) {
    A2DP_CODEC_ERROR("%s: decoder not initialised", __func__);
    return false;
  }
  if (p_buf == nullptr || p_buf->len == 0) {
    A2DP_CODEC_ERROR("%s: Empty packet", __func__);
    return false;
  }
  qx::ByteReader in(reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset, p_buf->len);
  uint8_t header = 0;
  in.read_u8(&header);
  const unsigned frames = header & 0x0F;

  uint8_t *out = reinterpret_cast<uint8_t *>(cb.pcm);
  size_t used = 0;
  for (unsigned i = 0; i < frames; ++i) {
    const size_t space = sizeof(cb.pcm) - used;
    size_t written = 0;
    const ssize_t consumed = sbc_decode(&cb.context, in.ptr(), in.remaining(), out + used, space, &written);
    if (consumed < 0) {
      A2DP_CODEC_ERROR("%s: Decoding failure: %d", __func__, static_cast<int>(consumed));
      return false;
    }
    in.skip(static_cast<size_t>(consumed));
    used += written & ~static_cast<size_t>(1);
  }
  if (cb.decode_callback != nullptr) cb.decode_callback(out, static_cast<uint32_t>(used));
  return true;
}
