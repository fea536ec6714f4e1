// The pieces of the signalling tests that do not depend on how L2CAP's
// output is caught: the test link's peer, handle and PSM, the test user
// that records its callbacks as text, and builders of signalling commands.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "gki.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2c_test_basics.h"

namespace l2csig {

using namespace l2cbasics;

// The test user: what it heard, and what it does on a configuration
// request.
struct User {
  std::vector<std::string> heard;
  std::function<void(uint16_t, tL2CAP_CHNL_CFG *)> on_config_ind;
  std::function<void(uint16_t, uint16_t)> on_connect_cfm;
};
inline User g_user;

struct Callbacks {
  static void connect_ind(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
    g_user.heard.push_back(fmt("connect_ind 0x%04x 0x%04x %u", lcid, psm, id));
  }
  static void connect_cfm(uint16_t lcid, uint16_t result) {
    g_user.heard.push_back(fmt("connect_cfm 0x%04x 0x%04x", lcid, result));
    if (g_user.on_connect_cfm) g_user.on_connect_cfm(lcid, result);
  }
  static void config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    g_user.heard.push_back(fmt("config_ind 0x%04x mtu %d %u", lcid, p_cfg->mtu_present ? p_cfg->mtu : -1,
                               p_cfg->fcr_present ? p_cfg->fcr.mode : 0xFF));
    if (g_user.on_config_ind) g_user.on_config_ind(lcid, p_cfg);
  }
  static void config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    g_user.heard.push_back(fmt("config_cfm 0x%04x %u", lcid, p_cfg->result));
  }
  static void disconnect_ind(uint16_t lcid, bool ack) {
    g_user.heard.push_back(fmt("disconnect_ind 0x%04x %d", lcid, ack));
  }
  static void data_ind(uint16_t lcid, BT_HDR *p_buf) {
    g_user.heard.push_back(fmt("data_ind 0x%04x %u", lcid, p_buf->len));
    GKI_freebuf(p_buf);
  }
  static constexpr tL2CAP_APP_CBACKS kAll = {connect_ind, connect_cfm,    nullptr, config_ind, config_cfm,
                                            disconnect_ind, nullptr,     nullptr, data_ind,   nullptr,
                                            nullptr};
};

// A channel of the test user on the link, put into `state` (stack task).
inline tL2C_CCB *channel_in(tL2C_LCB *p_lcb, uint8_t state, uint16_t remote_cid = kRemoteCid) {
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  p_ccb->p_rcb = l2cu_find_rcb_by_psm(kPsm);
  p_ccb->chnl_state = state;
  p_ccb->remote_cid = remote_cid;
  return p_ccb;
}

// code(1) id(1) len(2) data
inline Bytes cmd(uint8_t code, uint8_t id, const Bytes &data) {
  Bytes b = {code, id, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace l2csig
