// fuzz: WRAP=sbc_decode
// The SBC decoder's decode_packet over a fresh decoder per input: each input
// is a run of media payloads (what AVDTP hands on after the RTP header,
// each with its 2-byte length first: fuzz_media.h).
//
// What is checked: a decoded payload gives exactly one callback and a
// refused one none; no callback reports more bytes than the 7680-byte
// buffer holds, or an odd count; no payload makes more than one libsbc call
// per announced frame (at most 15).
#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "a2dp_sbc_decoder.h"
#include "fuzz_input.h"
#include "fuzz_media.h"

extern "C" ssize_t __real_sbc_decode(void *sbc, const void *input, size_t input_len, void *output, size_t output_len,
                                     size_t *written);

namespace {

using qxfuzz::fuzz_check;

int g_decodes = 0;
int g_callbacks = 0;

void on_pcm(uint8_t *buf, uint32_t len) {
  ++g_callbacks;
  fuzz_check(buf != nullptr && len <= A2DP_SBC_DECODER_PCM_BYTES, "a callback larger than the PCM buffer");
  fuzz_check(len % 2 == 0, "a callback of an odd byte count");
  // Every byte it reports is readable.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
}

}  // namespace

extern "C" ssize_t __wrap_sbc_decode(void *sbc, const void *input, size_t input_len, void *output,
                                     size_t output_len, size_t *written) {
  ++g_decodes;
  return __real_sbc_decode(sbc, input, input_len, output, output_len, written);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (qxfuzz::fuzz_log_off(), true);
  (void)once;
  fuzz_check(a2dp_decoder_interface_sbc.init(on_pcm), "init failed");
  qxfuzz::for_each_media_payload(data, size, [](BT_HDR *p_buf, const uint8_t *payload) {
    g_decodes = 0;
    g_callbacks = 0;
    const bool decoded = a2dp_decoder_interface_sbc.decode_packet(p_buf);
    const int announced = p_buf->len != 0 ? payload[0] & 0x0F : 0;
    fuzz_check(g_decodes <= announced, "more libsbc calls than frames announced");
    fuzz_check(g_callbacks == (decoded ? 1 : 0), "not one callback per decoded payload");
    fuzz_check(!decoded || g_decodes == announced, "a payload decoded without all its frames");
  });
  a2dp_decoder_interface_sbc.cleanup();
  return 0;
}
