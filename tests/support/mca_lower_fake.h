// The layer below MCAP for direct tests and fuzzing: L2CAP, the security
// manager and the stack timers answered in place, every PDU MCAP writes
// kept as bytes, and what MCAP asked recorded. A program includes this in
// exactly one file and names these functions in its "// ctest: WRAP=" (or
// "// fuzz: WRAP=") line:
//   L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,
//   L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,
//   L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,
//   btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "gki.h"
#include "h4_stream.h"
#include "l2c_api.h"

namespace mcatest {

using qxtest::Bytes;

struct Written {
  uint16_t cid;
  Bytes sdu;
};
struct ConnReq {
  uint16_t psm;
  tL2CAP_ERTM_SETUP ertm;
  uint16_t cid;
};
struct ConnRsp {
  uint16_t cid;
  uint16_t result;
  uint16_t status;
  std::optional<tL2CAP_ERTM_SETUP> ertm;
};
struct SecCheck {
  uint16_t psm;
  bool originator;
  tBTM_SEC_DONE_CB *cb;
  void *ref;
};
struct SecLevel {
  bool originator;
  uint8_t service_id;
  uint16_t level;
  uint16_t psm;
  uint32_t chan;
};

struct Lower {
  std::map<uint16_t, const tL2CAP_APP_CBACKS *> registered;  // by PSM or virtual PSM
  uint16_t next_vpsm = 0x7001;  // virtual PSMs, apart from any a test registers
  bool refuse_register = false;
  std::vector<ConnReq> connect_reqs;
  uint16_t next_cid = 0x0040;
  bool refuse_connect = false;
  std::vector<ConnRsp> connect_rsps;
  std::vector<std::pair<uint16_t, tL2CAP_CHNL_CFG>> config_reqs;
  std::vector<std::pair<uint16_t, tL2CAP_CHNL_CFG>> config_rsps;
  std::vector<uint16_t> disconnect_reqs;
  bool refuse_disconnect = false;
  std::vector<uint16_t> disconnect_rsps;
  std::vector<Written> writes;
  uint8_t write_result = L2CAP_DW_SUCCESS;
  std::vector<SecCheck> sec_checks;
  tBTM_RESULT sec_answer = BTM_SUCCESS;
  std::vector<SecLevel> sec_levels;
  std::vector<uint16_t> sec_cleared;
  std::vector<std::pair<GKI_TIMER_ENTRY *, uint32_t>> timers_started;
  std::vector<GKI_TIMER_ENTRY *> timers_stopped;
};
inline Lower g_lower;

inline Bytes sdu_of(const BT_HDR *p) { return Bytes(p->data + p->offset, p->data + p->offset + p->len); }

// A received SDU as L2CAP hands it up, at offset 8. The rest of its buffer
// holds what an earlier use left there, kStaleByte (a create request's op
// code; two make an MDL id of 0x0101): a read past the SDU finds that, not
// zeros.
constexpr uint8_t kStaleByte = 0x01;
inline BT_HDR *make_sdu(const Bytes &bytes) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + bytes.size() + 16)));
  p->event = 0;
  p->offset = 8;
  p->len = static_cast<uint16_t>(bytes.size());
  p->layer_specific = 0;
  uint8_t *end = reinterpret_cast<uint8_t *>(p) + GKI_get_buf_size(p);
  memset(p->data + 8, kStaleByte, static_cast<size_t>(end - (p->data + 8)));
  if (!bytes.empty()) memcpy(p->data + 8, bytes.data(), bytes.size());
  return p;
}

}  // namespace mcatest

extern "C" {
uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  auto &l = mcatest::g_lower;
  if (l.refuse_register) return 0;
  const uint16_t vpsm = p_cb_info->connect_ind != nullptr ? psm : l.next_vpsm++;
  l.registered[vpsm] = p_cb_info;
  return vpsm;
}
void __wrap_L2CA_Deregister(uint16_t psm) { mcatest::g_lower.registered.erase(psm); }
uint16_t __wrap_L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR, const tL2CAP_ERTM_SETUP *p_ertm) {
  auto &l = mcatest::g_lower;
  if (l.refuse_connect) return 0;
  const uint16_t cid = l.next_cid++;
  l.connect_reqs.push_back({psm, *p_ertm, cid});
  return cid;
}
bool __wrap_L2CA_ErtmConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t status,
                                       const tL2CAP_ERTM_SETUP *p_ertm) {
  std::optional<tL2CAP_ERTM_SETUP> ertm;
  if (p_ertm != nullptr) ertm = *p_ertm;
  mcatest::g_lower.connect_rsps.push_back({lcid, result, status, ertm});
  return true;
}
bool __wrap_L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  mcatest::g_lower.config_reqs.emplace_back(cid, *p_cfg);
  return true;
}
bool __wrap_L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  mcatest::g_lower.config_rsps.emplace_back(cid, *p_cfg);
  return true;
}
bool __wrap_L2CA_DisconnectReq(uint16_t cid) {
  mcatest::g_lower.disconnect_reqs.push_back(cid);
  return !mcatest::g_lower.refuse_disconnect;
}
bool __wrap_L2CA_DisconnectRsp(uint16_t cid) {
  mcatest::g_lower.disconnect_rsps.push_back(cid);
  return true;
}
uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  mcatest::g_lower.writes.push_back({cid, mcatest::sdu_of(p_data)});
  GKI_freebuf(p_data);
  return mcatest::g_lower.write_result;
}
bool __wrap_BTM_SetSecurityLevel(bool is_originator, const char *, uint8_t service_id, uint16_t sec_level,
                                        uint16_t psm, uint32_t, uint32_t mx_chan_id) {
  mcatest::g_lower.sec_levels.push_back({is_originator, service_id, sec_level, psm, mx_chan_id});
  return true;
}
tBTM_RESULT __wrap_btm_sec_mx_access_request(const BD_ADDR, uint16_t psm, bool is_originator, uint32_t,
                                                    uint32_t, tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  mcatest::g_lower.sec_checks.push_back({psm, is_originator, p_callback, p_ref_data});
  const tBTM_RESULT r = mcatest::g_lower.sec_answer;
  if (r != BTM_CMD_STARTED) p_callback(nullptr, BT_TRANSPORT_BR_EDR, p_ref_data, r);
  return r;
}
uint8_t __wrap_btm_sec_clr_service_by_psm(uint16_t psm) {
  mcatest::g_lower.sec_cleared.push_back(psm);
  return 1;
}
void __wrap_btu_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout) {
  p_tle->event = type;
  p_tle->in_use = 1;  // running, as the real lists mark it
  mcatest::g_lower.timers_started.emplace_back(p_tle, timeout);
}
void __wrap_btu_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  p_tle->in_use = 0;
  mcatest::g_lower.timers_stopped.push_back(p_tle);
}
}
