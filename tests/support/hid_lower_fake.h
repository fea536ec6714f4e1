// The layer below the HID roles for direct tests and fuzzing: L2CAP, the
// security manager's checks and the stack timers answered in place, every
// frame a role writes kept as bytes, and what the roles asked recorded.
// A program includes this in exactly one file and names the functions below
// in its "// ctest: WRAP=" (or "// fuzz: WRAP=") line:
//   L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,
//   L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,
//   L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,
//   BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
//
//   hidtest::g_lower.sec_answer = BTM_SUCCESS;   // checks pass at once
//   ... drive the role through g_lower.registered.at(0x11)->connect_ind(...)
//   for (const hidtest::Written &w : g_lower.writes) { w.cid, w.sdu }
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "btm_api.h"
#include "gki.h"
#include "h4_stream.h"
#include "l2c_api.h"

namespace hidtest {

using qxtest::Bytes;

struct Written {
  uint16_t cid;
  Bytes sdu;
  bool operator==(const Written &o) const { return cid == o.cid && sdu == o.sdu; }
};
inline void PrintTo(const Written &w, std::ostream *os) {
  *os << "cid 0x" << std::hex << w.cid << ":";
  for (uint8_t b : w.sdu) *os << " " << static_cast<int>(b);
  *os << std::dec;
}
struct ConnRsp {
  uint16_t cid;
  uint16_t result;
  bool operator==(const ConnRsp &o) const { return cid == o.cid && result == o.result; }
};
struct SecCheck {
  uint16_t psm;
  bool originator;
  uint32_t chan;
  tBTM_SEC_DONE_CB *cb;
  void *ref;
};
struct Timer {
  GKI_TIMER_ENTRY *tle;
  uint16_t type;
  uint32_t timeout;
};
struct Event {
  uint8_t handle;
  uint8_t event;
  uint32_t data;
  Bytes buf;  // empty without a buffer
  bool operator==(const Event &o) const {
    return handle == o.handle && event == o.event && data == o.data && buf == o.buf;
  }
};
inline void PrintTo(const Event &e, std::ostream *os) {
  *os << "dev " << int(e.handle) << " event " << int(e.event) << " data 0x" << std::hex << e.data << " buf";
  for (uint8_t b : e.buf) *os << " " << static_cast<int>(b);
  *os << std::dec;
}

// What the fakes saw and how they answer.
struct Lower {
  std::map<uint16_t, const tL2CAP_APP_CBACKS *> registered;
  std::vector<uint16_t> connect_reqs;  // PSMs
  uint16_t next_cid = 0x0041;
  bool refuse_connect = false;
  std::vector<ConnRsp> connect_rsps;
  std::vector<std::pair<uint16_t, tL2CAP_CHNL_CFG>> config_reqs;
  std::vector<std::pair<uint16_t, tL2CAP_CHNL_CFG>> config_rsps;
  std::vector<uint16_t> disconnect_reqs;
  std::vector<uint16_t> disconnect_rsps;
  std::vector<Written> writes;
  uint8_t write_result = L2CAP_DW_SUCCESS;
  std::vector<SecCheck> sec_checks;
  tBTM_RESULT sec_answer = BTM_CMD_STARTED;
  bool acl_up = true;
  uint8_t disc_reason = 0x13;
  std::vector<Timer> timers_started;
  std::vector<GKI_TIMER_ENTRY *> timers_stopped;
  std::vector<Event> events;
};
extern Lower g_lower;

inline Bytes sdu_of(const BT_HDR *p) { return Bytes(p->data + p->offset, p->data + p->offset + p->len); }

// A received SDU as L2CAP hands it up (offset 8, like a reassembled frame).
inline BT_HDR *make_sdu(const Bytes &bytes) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + bytes.size())));
  p->event = 0;
  p->offset = 8;
  p->len = static_cast<uint16_t>(bytes.size());
  p->layer_specific = 0;
  if (!bytes.empty()) memcpy(p->data + 8, bytes.data(), bytes.size());
  return p;
}

inline tL2CAP_CHNL_CFG cfg_with_mtu(uint16_t mtu) {
  tL2CAP_CHNL_CFG c{};
  c.mtu_present = true;
  c.mtu = mtu;
  return c;
}

// The channel a role opened on `cid` comes up: the peer accepts it, asks
// for `mtu` and takes the role's configuration.
inline void channel_up(const tL2CAP_APP_CBACKS &cb, uint16_t cid, uint16_t mtu) {
  tL2CAP_CHNL_CFG peer = cfg_with_mtu(mtu), ok{};
  cb.connect_cfm(cid, L2CAP_CONN_OK);
  cb.config_ind(cid, &peer);
  cb.config_cfm(cid, &ok);
}
inline tL2CAP_CHNL_CFG cfg_result(uint16_t result) {
  tL2CAP_CHNL_CFG c{};
  c.result = result;
  return c;
}

}  // namespace hidtest

namespace hidtest {
Lower g_lower;
}  // namespace hidtest

extern "C" {
uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  hidtest::g_lower.registered[psm] = p_cb_info;
  return psm;
}
void __wrap_L2CA_Deregister(uint16_t psm) { hidtest::g_lower.registered.erase(psm); }
uint16_t __wrap_L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  hidtest::g_lower.connect_reqs.push_back(psm);
  return hidtest::g_lower.refuse_connect ? 0 : hidtest::g_lower.next_cid++;
}
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t) {
  hidtest::g_lower.connect_rsps.push_back({lcid, result});
  return true;
}
bool __wrap_L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  hidtest::g_lower.config_reqs.emplace_back(cid, *p_cfg);
  return true;
}
bool __wrap_L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  hidtest::g_lower.config_rsps.emplace_back(cid, *p_cfg);
  return true;
}
bool __wrap_L2CA_DisconnectReq(uint16_t cid) {
  hidtest::g_lower.disconnect_reqs.push_back(cid);
  return true;
}
bool __wrap_L2CA_DisconnectRsp(uint16_t cid) {
  hidtest::g_lower.disconnect_rsps.push_back(cid);
  return true;
}
uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  hidtest::g_lower.writes.push_back({cid, hidtest::sdu_of(p_data)});
  GKI_freebuf(p_data);
  return hidtest::g_lower.write_result;
}
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t, uint8_t) { return true; }
tBTM_RESULT __wrap_btm_sec_mx_access_request(const BD_ADDR, uint16_t psm, bool is_originator, uint32_t,
                                             uint32_t mx_chan_id, tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  hidtest::g_lower.sec_checks.push_back({psm, is_originator, mx_chan_id, p_callback, p_ref_data});
  const tBTM_RESULT r = hidtest::g_lower.sec_answer;
  if (r != BTM_CMD_STARTED) p_callback(nullptr, BT_TRANSPORT_BR_EDR, p_ref_data, r);
  return r;
}
void __wrap_BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}
bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR, tBT_TRANSPORT) { return hidtest::g_lower.acl_up; }
uint8_t __wrap_btm_get_acl_disc_reason_code(void) { return hidtest::g_lower.disc_reason; }
void __wrap_btu_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, uint32_t timeout) {
  hidtest::g_lower.timers_started.push_back({p_tle, type, timeout});
}
void __wrap_btu_stop_timer(GKI_TIMER_ENTRY *p_tle) { hidtest::g_lower.timers_stopped.push_back(p_tle); }
}
