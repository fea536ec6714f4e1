// The layer below AVDTP for direct tests and fuzzing: MCAP's lower fake
// (L2CAP, the security manager and the stack timers answered in place,
// every SDU written kept as bytes) with the basic-mode calls AVDTP makes.
// A program includes this in exactly one file and names, in its
// "// ctest: WRAP=" (or "// fuzz: WRAP=") line, those of mca_lower_fake.h
// and: L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService
#pragma once

#include "mca_lower_fake.h"

namespace avdttest {
using mcatest::g_lower;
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
}
