// The AAC decoder's decode_packet over a fresh decoder per input, with
// fdk-aac itself behind the glue's library table: each input is a run of
// media payloads (LATM AudioMuxElements as A2DP carries AAC, each with its
// 2-byte length first: fuzz_media.h).
//
// What is checked: no callback reports more bytes than the 32768-byte
// buffer holds, or a count that is not whole 16-bit samples; every payload
// ends within a number of library calls bounded by its length.
#include <cstdint>
#include <cstring>

#include "a2dp_aac_decoder.h"
#include "a2dp_aac_decoder_lib.h"
#include "fuzz_input.h"
#include "fuzz_media.h"

namespace {

using qxfuzz::fuzz_check;

long g_calls = 0;

HANDLE_AACDECODER count_open(TRANSPORT_TYPE t, UINT layers) {
  ++g_calls;
  return a2dp_aac_decoder_fdk.open(t, layers);
}
AAC_DECODER_ERROR count_fill(HANDLE_AACDECODER h, UCHAR *buf[], const UINT size[], UINT *valid) {
  ++g_calls;
  return a2dp_aac_decoder_fdk.fill(h, buf, size, valid);
}
AAC_DECODER_ERROR count_decode(HANDLE_AACDECODER h, INT_PCM *pcm, const INT size, const UINT flags) {
  ++g_calls;
  return a2dp_aac_decoder_fdk.decode_frame(h, pcm, size, flags);
}
CStreamInfo *count_info(HANDLE_AACDECODER h) {
  ++g_calls;
  return a2dp_aac_decoder_fdk.get_stream_info(h);
}
void count_close(HANDLE_AACDECODER h) {
  ++g_calls;
  a2dp_aac_decoder_fdk.close(h);
}
const tA2DP_AAC_DECODER_LIB kCounted = {count_open, count_fill, count_decode, count_info, count_close};

void on_pcm(uint8_t *buf, uint32_t len) {
  fuzz_check(buf != nullptr && len <= A2DP_AAC_DECODER_PCM_BYTES, "a callback larger than the PCM buffer");
  fuzz_check(len % 2 == 0, "a callback of an odd byte count");
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; i += 64) sum = static_cast<uint8_t>(sum + buf[i]);
  if (len != 0) sum = static_cast<uint8_t>(sum + buf[len - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (qxfuzz::fuzz_log_off(), a2dp_aac_decoder_set_lib(&kCounted), true);
  (void)once;
  fuzz_check(a2dp_decoder_interface_aac.init(on_pcm), "init failed");
  qxfuzz::for_each_media_payload(data, size, [](BT_HDR *p_buf, const uint8_t *) {
    g_calls = 0;
    a2dp_decoder_interface_aac.decode_packet(p_buf);
    // Each pass of a fill and its frames takes a byte or decodes a frame.
    fuzz_check(g_calls <= 4 * static_cast<long>(p_buf->len) + 64, "a payload kept the library busy");
  });
  a2dp_decoder_interface_aac.cleanup();
  return 0;
}
