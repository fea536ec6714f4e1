// A scripted L2CAP and security manager under OBEX's L2CAP transport, for
// direct tests: the registrations OBEX makes, its connect, configuration,
// flow control and disconnect calls recorded, SDUs it writes kept, and the
// call-backs in the test's hands. A program includes this in exactly one
// file, links it with the WRAP lines of the calls below, and includes
// obx_port_fake.h for the stack-task messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"

namespace obxl2c {

struct Call {
  uint16_t cid;
  uint16_t result;
};
struct Registered {
  uint16_t psm;
  const tL2CAP_APP_CBACKS *p_cb;
};
struct SecCheck {
  uint16_t psm;
  bool orig;
  tBTM_SEC_DONE_CB *p_cb;
  void *p_ref;
};

inline std::vector<Registered> g_regs;
inline std::vector<uint16_t> g_deregs;
inline uint16_t g_next_lcid = 0x40;
inline std::vector<uint16_t> g_conn_reqs;            // PSMs
inline std::vector<tL2CAP_ERTM_SETUP> g_setups;      // of connect requests and responses
inline std::vector<Call> g_conn_rsps;                // lcid, result
inline std::vector<std::pair<uint16_t, tL2CAP_CHNL_CFG>> g_cfg_reqs, g_cfg_rsps;
inline std::vector<uint16_t> g_disc_reqs, g_disc_rsps;
inline std::vector<std::pair<uint16_t, bool>> g_flow;
inline std::vector<std::vector<uint8_t>> g_sdus;
inline uint8_t g_dw_result = L2CAP_DW_SUCCESS;
inline std::vector<SecCheck> g_sec;
inline tBTM_RESULT g_sec_now = 1;  // 1: the check runs and its callback follows

inline void reset() {
  g_regs.clear();
  g_deregs.clear();
  g_next_lcid = 0x40;
  g_conn_reqs.clear();
  g_setups.clear();
  g_conn_rsps.clear();
  g_cfg_reqs.clear();
  g_cfg_rsps.clear();
  g_disc_reqs.clear();
  g_disc_rsps.clear();
  g_flow.clear();
  g_sdus.clear();
  g_dw_result = L2CAP_DW_SUCCESS;
  g_sec.clear();
  g_sec_now = 1;
}

inline const tL2CAP_APP_CBACKS *cbacks(uint16_t psm) {
  for (auto it = g_regs.rbegin(); it != g_regs.rend(); ++it)
    if (it->psm == psm) return it->p_cb;
  return nullptr;
}

// An SDU from the peer in a buffer of the user pool, as L2CAP hands it up.
inline BT_HDR *sdu(const std::vector<uint8_t> &bytes, uint16_t offset = 13) {
  auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(4));
  p->event = 0;
  p->len = static_cast<uint16_t>(bytes.size());
  p->offset = offset;
  p->layer_specific = 0;
  if (!bytes.empty()) memcpy(p->data + offset, bytes.data(), bytes.size());
  return p;
}

}  // namespace obxl2c

extern "C" {
uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  obxl2c::g_regs.push_back({psm, p_cb_info});
  // Outgoing-only registrations get a virtual PSM, as the landed L2CAP does.
  return p_cb_info->connect_ind == nullptr ? static_cast<uint16_t>(0x1000 + 2 * obxl2c::g_regs.size()) : psm;
}
void __wrap_L2CA_Deregister(uint16_t psm) { obxl2c::g_deregs.push_back(psm); }
uint16_t __wrap_L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR, const tL2CAP_ERTM_SETUP *p_ertm) {
  obxl2c::g_conn_reqs.push_back(psm);
  obxl2c::g_setups.push_back(*p_ertm);
  return obxl2c::g_next_lcid == 0 ? 0 : obxl2c::g_next_lcid++;
}
bool __wrap_L2CA_ErtmConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t,
                                const tL2CAP_ERTM_SETUP *p_ertm) {
  obxl2c::g_conn_rsps.push_back({lcid, result});
  obxl2c::g_setups.push_back(*p_ertm);
  return true;
}
bool __wrap_L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  obxl2c::g_cfg_reqs.push_back({cid, *p_cfg});
  return true;
}
bool __wrap_L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  obxl2c::g_cfg_rsps.push_back({cid, *p_cfg});
  return true;
}
bool __wrap_L2CA_DisconnectReq(uint16_t cid) {
  obxl2c::g_disc_reqs.push_back(cid);
  return true;
}
bool __wrap_L2CA_DisconnectRsp(uint16_t cid) {
  obxl2c::g_disc_rsps.push_back(cid);
  return true;
}
uint8_t __wrap_L2CA_DataWrite(uint16_t, BT_HDR *p_data) {
  obxl2c::g_sdus.emplace_back(p_data->data + p_data->offset, p_data->data + p_data->offset + p_data->len);
  GKI_freebuf(p_data);
  return obxl2c::g_dw_result;
}
bool __wrap_L2CA_FlowControl(uint16_t cid, bool data_enabled) {
  obxl2c::g_flow.push_back({cid, data_enabled});
  return true;
}
tBTM_RESULT __wrap_btm_sec_mx_access_request(const BD_ADDR, uint16_t psm, bool is_originator, uint32_t, uint32_t,
                                             tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  obxl2c::g_sec.push_back({psm, is_originator, p_callback, p_ref_data});
  return obxl2c::g_sec_now;
}
}
