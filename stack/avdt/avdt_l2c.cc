// AVDTP's L2CAP side: the callbacks of PSM 0x19, the security checks of
// signalling channels, and the configuration of every channel in both
// directions. Each callback finds its transport entry by L2CAP channel id.
#include <string.h>

#include <initializer_list>

#include "avdt_int.h"
#include "btm_api.h"
#include "btm_int.h"

namespace {

bool granted(tBTM_RESULT res) { return res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY; }

// The entry named by a security completion: its reference, which must
// still be waiting in `state`.
tAVDT_TC_TBL *sec_entry(const BD_ADDR bd_addr, void *p_ref_data, uint8_t state) {
  auto *p_tbl = static_cast<tAVDT_TC_TBL *>(p_ref_data);
  if (p_tbl != nullptr && p_tbl->state == state && p_tbl->tcid == 0) return p_tbl;
  const tAVDT_CCB *p_ccb = bd_addr != nullptr ? avdt_ccb_by_bd(bd_addr) : nullptr;
  return p_ccb != nullptr ? avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, state) : nullptr;
}

// Security of an incoming signalling channel done: the peer's connect is
// answered.
void avdt_sec_check_complete_term(const BD_ADDR bd_addr, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  tAVDT_TC_TBL *p_tbl = sec_entry(bd_addr, p_ref_data, AVDT_AD_ST_SEC_ACP);
  if (p_tbl == nullptr) {
    if (bd_addr == nullptr) AVDT_TRACE_ERROR("avdt_sec_check_complete_term: NULL BD_ADDR");
    return;
  }
  const tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
  if (!granted(res)) {
    L2CA_ConnectRsp(p_ccb->peer_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_SECURITY_BLOCK, L2CAP_CONN_OK);
    avdt_ad_tc_close_ind(p_tbl);
    return;
  }
  L2CA_ConnectRsp(p_ccb->peer_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_OK, L2CAP_CONN_OK);
  avdt_ad_map_lcid(p_tbl, p_tbl->lcid);
  avdt_l2c_send_config(p_tbl);
}

// Security of an outgoing signalling channel done.
void avdt_sec_check_complete_orig(const BD_ADDR bd_addr, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  tAVDT_TC_TBL *p_tbl = sec_entry(bd_addr, p_ref_data, AVDT_AD_ST_SEC_INT);
  if (p_tbl == nullptr) return;
  if (!granted(res)) {
    L2CA_DisconnectReq(p_tbl->lcid);
    avdt_ad_tc_close_ind(p_tbl);
    return;
  }
  avdt_l2c_send_config(p_tbl);
}

void avdt_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) {
    p_ccb = avdt_ccb_alloc(bd_addr);
    tAVDT_TC_TBL *p_tbl = p_ccb != nullptr ? avdt_ad_tc_tbl_alloc(p_ccb) : nullptr;
    if (p_tbl == nullptr) {
      // No signalling block or no transport entry free.
      if (p_ccb != nullptr) avdt_ccb_dealloc(p_ccb, nullptr);
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, L2CAP_CONN_OK);
      return;
    }
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = AVDT_SIG_FLUSH_TO;
    p_tbl->tcid = 0;
    p_tbl->id = id;
    p_tbl->state = AVDT_AD_ST_SEC_ACP;
    p_tbl->cfg_flags = AVDT_L2C_CFG_CONN_ACP;
    // Mapped at once, so that the peer's disconnect during the check finds
    // the entry; nothing is delivered before the channel is open.
    avdt_ad_map_lcid(p_tbl, lcid);
    const tBTM_RESULT rc = btm_sec_mx_access_request(bd_addr, AVDT_PSM, false, BTM_SEC_PROTO_AVDT, 0,
                                                     avdt_sec_check_complete_term, p_tbl);
    // Any other result: the completion ran already and answered.
    if (rc == BTM_CMD_STARTED) L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_PENDING, L2CAP_CONN_OK);
    return;
  }
  // Both sides connecting at once: ours stands.
  if (avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_CONN) != nullptr) {
    L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, L2CAP_CONN_OK);
    return;
  }
  // A stream channel that waits for the peer: media before reporting.
  tAVDT_TC_TBL *p_tbl = nullptr;
  for (uint8_t type : {AVDT_CHAN_MEDIA, AVDT_CHAN_REPORT}) {
    for (tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl) {
      if (tbl.state == AVDT_AD_ST_ACP && tbl.tcid != 0 && tbl.ccb_idx == avdt_ccb_to_idx(p_ccb) &&
          ((tbl.tcid & 1) != 0) == (type == AVDT_CHAN_MEDIA)) {
        p_tbl = &tbl;
        break;
      }
    }
    if (p_tbl != nullptr) break;
  }
  if (p_tbl == nullptr) {
    L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_PSM, L2CAP_CONN_OK);
    return;
  }
  L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, L2CAP_CONN_OK);
  avdt_ad_map_lcid(p_tbl, lcid);
  avdt_l2c_send_config(p_tbl);
}

void avdt_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CONN) return;
  AVDT_TRACE_DEBUG("avdt_l2c_connect_cfm_cback lcid: %d, result: %d", lcid, result);
  tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
  if (result != L2CAP_CONN_OK || p_ccb == nullptr || !p_ccb->allocated) {
    avdt_ad_tc_close_ind(p_tbl);
    return;
  }
  if (p_tbl->tcid != 0) {
    avdt_l2c_send_config(p_tbl);
    return;
  }
  p_tbl->state = AVDT_AD_ST_SEC_INT;
  p_tbl->lcid = lcid;
  p_tbl->cfg_flags = AVDT_L2C_CFG_CONN_INT;
  btm_sec_mx_access_request(p_ccb->peer_addr, AVDT_PSM, true, BTM_SEC_PROTO_AVDT, 0, avdt_sec_check_complete_orig,
                            p_tbl);
}

void avdt_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  p_tbl->peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : AVDT_DEFAULT_MTU;
  AVDT_TRACE_DEBUG("peer_mtu: %d, lcid: x%x", p_tbl->peer_mtu, lcid);
  // Everything is accepted; the answer carries no options.
  const uint16_t flags = p_cfg->flags;
  *p_cfg = tL2CAP_CHNL_CFG{};
  p_cfg->flags = flags;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE) return;
  p_tbl->cfg_flags |= AVDT_L2C_CFG_IND_DONE;
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_CFM_DONE) avdt_ad_tc_open_ind(p_tbl);
}

void avdt_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    L2CA_DisconnectReq(lcid);
    return;
  }
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_CFM_DONE) return;
  p_tbl->cfg_flags |= AVDT_L2C_CFG_CFM_DONE;
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE) avdt_ad_tc_open_ind(p_tbl);
}

void avdt_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed) {
  AVDT_TRACE_DEBUG("avdt_l2c_disconnect_ind_cback lcid: %d, ack_needed: %d", lcid, ack_needed);
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_close_ind(p_tbl);
}

void avdt_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  AVDT_TRACE_DEBUG("avdt_l2c_disconnect_cfm_cback lcid: %d, result: %d", lcid, result);
  if (tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_close_ind(p_tbl);
}

void avdt_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf) {
  if (tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) {
    avdt_ad_tc_data_ind(p_tbl, p_buf);
    return;
  }
  GKI_freebuf(p_buf);
}

void avdt_l2c_congestion_ind_cback(uint16_t lcid, bool is_congested) {
  if (tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_lcid(lcid)) avdt_ad_tc_cong_ind(p_tbl, is_congested);
}

}  // namespace

// Our configuration: our MTU and flush timeout, nothing else.
void avdt_l2c_send_config(tAVDT_TC_TBL *p_tbl) {
  p_tbl->state = AVDT_AD_ST_CFG;
  tL2CAP_CHNL_CFG cfg{};
  cfg.mtu_present = true;
  cfg.mtu = p_tbl->my_mtu;
  cfg.flush_tout_present = true;
  cfg.flush_tout = p_tbl->my_flush_to;
  L2CA_ConfigReq(p_tbl->lcid, &cfg);
}

const tL2CAP_APP_CBACKS avdt_l2c_appl = {
    avdt_l2c_connect_ind_cback,
    avdt_l2c_connect_cfm_cback,
    nullptr,  // connect_pnd
    avdt_l2c_config_ind_cback,
    avdt_l2c_config_cfm_cback,
    avdt_l2c_disconnect_ind_cback,
    avdt_l2c_disconnect_cfm_cback,
    nullptr,  // qos_violation_ind
    avdt_l2c_data_ind_cback,
    avdt_l2c_congestion_ind_cback,
    nullptr,  // tx_complete
};
