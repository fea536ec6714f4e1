// The layer below AVDTP for direct tests and fuzzing: MCAP's lower fake
// (L2CAP, the security manager and the stack timers answered in place,
// every SDU written kept as bytes) with the basic-mode calls AVDTP makes.
// A program includes this in exactly one file and names, in its
// "// ctest: WRAP=" (or "// fuzz: WRAP=") line, those of mca_lower_fake.h
// and: L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService
// (and L2CA_FlushChannel where a test watches the media channel's queue).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "avdt_api.h"
#include "avdt_int.h"
#include "mca_lower_fake.h"

namespace avdttest {
using mcatest::g_lower;

// L2CA_FlushChannel: every call (channel, count), and the number of
// buffers the channel is said to hold.
struct FlushFake {
  std::vector<std::pair<uint16_t, uint16_t>> calls;
  uint16_t queued = 0;
};
inline FlushFake g_flush;

// The creation parameters of an end point with one codec element.
inline tAVDT_CS sep_params(const uint8_t *codec, size_t n, uint8_t tsep, uint16_t psc, tAVDT_CTRL_CBACK *p_ctrl) {
  tAVDT_CS cs{};
  memcpy(cs.cfg.codec_info, codec, n);
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = psc;
  cs.p_ctrl_cback = p_ctrl;
  cs.mtu = 672;
  cs.flush_to = 0xFFFF;
  cs.tsep = tsep;
  cs.media_type = AVDT_MEDIA_AUDIO;
  return cs;
}

// The peer's half of an L2CAP channel's configuration (its MTU, if any),
// and ours confirmed.
inline void configure_channel(uint16_t cid, std::optional<uint16_t> mtu) {
  tL2CAP_CHNL_CFG peer{};
  peer.mtu_present = mtu.has_value();
  peer.mtu = mtu.value_or(0);
  avdt_l2c_appl.config_ind(cid, &peer);
  tL2CAP_CHNL_CFG ok{};
  avdt_l2c_appl.config_cfm(cid, &ok);
}

// What was written on `cid` since the last look, taken out of the record.
inline std::vector<qxtest::Bytes> take_writes(uint16_t cid) {
  std::vector<qxtest::Bytes> out;
  std::vector<mcatest::Written> rest;
  for (const mcatest::Written &w : g_lower.writes) {
    if (w.cid == cid) {
      out.push_back(w.sdu);
    } else {
      rest.push_back(w);
    }
  }
  g_lower.writes = rest;
  return out;
}
}  // namespace avdttest

extern "C" {
uint16_t __wrap_L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  auto &l = mcatest::g_lower;
  if (l.refuse_connect) return 0;
  const uint16_t cid = l.next_cid++;
  l.connect_reqs.push_back({psm, tL2CAP_ERTM_SETUP{}, cid});
  return cid;
}
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t status) {
  mcatest::g_lower.connect_rsps.push_back({lcid, result, status, std::nullopt});
  return true;
}
bool __wrap_L2CA_SetTxPriority(uint16_t, uint8_t) { return true; }
void __wrap_BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}
uint16_t __wrap_L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush) {
  auto &f = avdttest::g_flush;
  f.calls.emplace_back(lcid, num_to_flush);
  if (num_to_flush != 0) f.queued = 0;
  return f.queued;
}
}
