// fuzz: WRAP=bta_sys_sendmsg
// The A2DP sink's codec call-outs fed a phone's answers: byte 0 is the
// number of source end points the phone announces, byte 1 picks the stream
// handle; then records of one control byte and a 20-byte element. A control
// byte with bit 7 clear is a capability answer (getconfig), its low bits the
// peer's protection count; with bit 7 set the phone sets a configuration
// (setconfig): bit 0 the local end point's type, bits 1-2 the protection
// count. Protection bytes come from the element's tail.
//
// What is checked: at most seven sources are kept; a configuration chosen
// is one this sink supports and names a source that was answered; every
// setconfig is answered with one message, accepting only what this sink
// supports, without protection, on a sink end point; no buffer is left.
#include <cstdint>
#include <cstring>

#include "a2dp_codec_api.h"
#include "avdt_api.h"
#include "bta_av_int.h"
#include "btif_av_co.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

BT_HDR *g_last = nullptr;
int g_posts = 0;

}  // namespace

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) {
  if (g_last != nullptr) GKI_freebuf(g_last);
  g_last = static_cast<BT_HDR *>(p_msg);
  ++g_posts;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (qxfuzz::fuzz_log_off(), GKI_init(), true);
  (void)once;
  using qxfuzz::fuzz_check;
  if (size < 2) return 0;
  const uint32_t before = qxfuzz::fuzz_buffers_in_use();
  memset(&bta_av_co_cb, 0, sizeof(bta_av_co_cb));
  bta_av_co_audio_codec_reset();
  const uint8_t num_src = data[0];
  const tBTA_AV_HNDL hndl = static_cast<tBTA_AV_HNDL>(0x40 | (data[1] & 0x03));
  static const BD_ADDR kPhone = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
  bta_av_a2d_cos.disc_res(hndl, num_src, 0, num_src, kPhone, 0x110B);
  const tBTA_AV_CO_PEER *p_peer =
      (hndl & 0x3F) >= 1 && (hndl & 0x3F) <= 2 ? &bta_av_co_cb.peers[(hndl & 0x3F) - 1] : nullptr;

  uint8_t answered = 0;
  for (size_t at = 2; at + 1 + A2DP_CODEC_INFO_SIZE <= size; at += 1 + A2DP_CODEC_INFO_SIZE) {
    const uint8_t ctl = data[at];
    uint8_t elem[AVDT_CODEC_SIZE];
    memcpy(elem, data + at + 1, AVDT_CODEC_SIZE);
    uint8_t protect[AVDT_PROTECT_SIZE] = {};
    memcpy(protect, elem + 14, 6);
    if ((ctl & 0x80) == 0) {
      uint8_t idx = answered, num_protect = ctl & 0x07;
      uint8_t info[AVDT_CODEC_SIZE];
      memcpy(info, elem, sizeof info);
      const uint8_t r = bta_av_a2d_cos.getcfg(hndl, elem[2], info, &idx, static_cast<uint8_t>(answered + 1),
                                              &num_protect, protect);
      ++answered;
      if (p_peer != nullptr) fuzz_check(p_peer->num_sup_srcs <= BTA_AV_CO_MAX_SEPS, "more sources kept than room");
      if (r == 0) {
        fuzz_check(p_peer != nullptr, "a configuration for no peer");
        fuzz_check(A2DP_IsSinkCodecSupported(info), "a chosen configuration this sink does not take");
        fuzz_check(idx < answered, "the chosen source was never answered");
        fuzz_check(num_protect == 0, "protection chosen");
      }
    } else {
      const uint8_t num_protect = (ctl >> 1) & 0x03;
      const uint8_t local_sep = ctl & 0x01;
      const int posts = g_posts;
      bta_av_a2d_cos.setcfg(hndl, elem[2], elem, 1, kPhone, num_protect, protect, local_sep, 7);
      fuzz_check(g_posts == posts + 1, "a configuration not answered once");
      const auto *m = reinterpret_cast<const tBTA_AV_CI_SETCONFIG *>(g_last);
      if (m->err_code == 0) {
        fuzz_check(p_peer != nullptr && num_protect == 0 && local_sep == AVDT_TSEP_SNK &&
                       A2DP_IsSinkCodecSupported(elem),
                   "a configuration accepted that this sink does not take");
        fuzz_check(m->hdr.event == BTA_AV_CI_SETCONFIG_OK_EVT, "accepted as a failure");
      } else {
        fuzz_check(m->hdr.event == BTA_AV_CI_SETCONFIG_FAIL_EVT, "refused as a success");
      }
    }
  }
  bta_av_a2d_cos.close(hndl, 0, 672);
  if (g_last != nullptr) GKI_freebuf(g_last);
  g_last = nullptr;
  fuzz_check(qxfuzz::fuzz_buffers_in_use() == before, "a buffer left behind");
  return 0;
}
