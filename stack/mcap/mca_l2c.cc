// MCAP's L2CAP side: the callbacks of every MCAP channel, the connect
// indications of the control and the data PSM, their security checks, and
// the opening of channels. Each callback finds the transport entry by local
// CID and passes the event on to the control or the data channel.
#include <string.h>

#include "btm_api.h"
#include "btm_int.h"
#include "mca_int.h"

namespace {

void mca_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result);
void mca_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void mca_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void mca_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed);
void mca_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void mca_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf);
void mca_l2c_congestion_ind_cback(uint16_t lcid, bool is_congested);

// The setup of a control channel: enhanced retransmission only.
constexpr tL2CAP_ERTM_SETUP kCtrlErtm = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 3, 3, 3, 3};

tL2CAP_ERTM_SETUP ertm_of(const tMCA_DATA_CHNL_CFG &cfg) {
  tL2CAP_ERTM_SETUP ertm{};
  ertm.preferred_mode = cfg.fcr_opt.mode;
  // The mask holds one bit, so only the preferred mode is allowed: mode 3 gives 0x08. A mode of 8
  // or more has no bit in a uint8_t and gives 0.
  ertm.allowed_modes = cfg.fcr_opt.mode < 8 ? static_cast<uint8_t>(1 << cfg.fcr_opt.mode) : 0;
  ertm.user_rx_pool_id = cfg.user_rx_pool_id;
  ertm.user_tx_pool_id = cfg.user_tx_pool_id;
  ertm.fcr_rx_pool_id = cfg.fcr_rx_pool_id;
  ertm.fcr_tx_pool_id = cfg.fcr_tx_pool_id;
  return ertm;
}

void send_config(tMCA_TC_ENTRY *p_tbl) {
  // The state is set before the request goes out, because mca_l2c_config_cfm_cback ignores a
  // confirm in any other state.
  p_tbl->state = MCA_TC_ST_CFG;
  tL2CAP_CHNL_CFG cfg;
  mca_set_cfg_by_tbl(&cfg, p_tbl);
  L2CA_ConfigReq(p_tbl->lcid, &cfg);
}

// Security of an incoming control channel done.
void mca_sec_check_complete_term(const BD_ADDR bd_addr, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  auto *p_tbl = static_cast<tMCA_TC_ENTRY *>(p_ref_data);
  if (p_tbl == nullptr || p_tbl->state == MCA_TC_ST_UNUSED) return;  // the channel went meanwhile
  MCA_TRACE_DEBUG("mca_sec_check_complete_term res: %d", res);
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    // The connection has to be accepted before it can be configured, so the response precedes
    // send_config.
    L2CA_ErtmConnectRsp(bd_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_OK, 0, &kCtrlErtm);
    send_config(p_tbl);
  } else {
    L2CA_ErtmConnectRsp(bd_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_SECURITY_BLOCK, 0, &kCtrlErtm);
    // Frees the transport entry and passes the close on to the control channel, which was
    // allocated when the connection came in.
    mca_tc_close_ind(p_tbl, L2CAP_CONN_SECURITY_BLOCK);
  }
}

// Security of an outgoing control channel done.
void mca_sec_check_complete_orig(const BD_ADDR, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  auto *p_tbl = static_cast<tMCA_TC_ENTRY *>(p_ref_data);
  // Only an entry still waiting for this check may go on; if the channel closed in the meantime,
  // its state is no longer MCA_TC_ST_SEC_INT.
  if (p_tbl == nullptr || p_tbl->state != MCA_TC_ST_SEC_INT) return;
  MCA_TRACE_DEBUG("mca_sec_check_complete_orig res: %d", res);
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    send_config(p_tbl);
  } else {
    L2CA_DisconnectReq(p_tbl->lcid);
    // The close is passed on without waiting for L2CAP. The disconnect confirm that follows finds
    // no entry for the lcid and is dropped.
    mca_tc_close_ind(p_tbl, L2CAP_CONN_SECURITY_BLOCK);
  }
}

// Answers our own connection requests. A data channel goes straight to configuration, while a
// control channel first passes a security check. A failure frees the entry and is passed on as a
// close.
void mca_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != MCA_TC_ST_CONN) return;
  MCA_TRACE_DEBUG("mca_l2c_connect_cfm_cback lcid: x%x, result: %d", lcid, result);
  if (result == L2CAP_CONN_OK) {
    if (p_tbl->tcid != MCA_CTRL_TCID) {
      send_config(p_tbl);
      return;
    }
    if (tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(static_cast<tMCA_CL>(p_tbl->cb_idx))) {
      p_ccb->lcid = lcid;
      p_tbl->cfg_flags = MCA_L2C_CFG_CONN_INT;
      // Must be set before the access request: the completion can run inside that call, and it
      // returns at once in any other state.
      p_tbl->state = MCA_TC_ST_SEC_INT;
      btm_sec_mx_access_request(p_ccb->peer_addr, p_ccb->ctrl_vpsm, true, BTM_SEC_PROTO_MCA, 0,
                                mca_sec_check_complete_orig, p_tbl);
      return;
    }
    result = L2CAP_CONN_NO_RESOURCES;
  }
  // Marks the close as ours, so a data channel that failed to connect is reported with
  // MCA_CLOSE_CFM_EVT and not as an indication.
  p_tbl->cfg_flags |= MCA_L2C_CFG_DISCN_INT;
  mca_tc_close_ind(p_tbl, result);
}

// Handles the peer's half of the configuration. There is no state check, so a request that arrives
// while security is still pending is answered and remembered in cfg_flags.
void mca_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  p_tbl->peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : MCA_DEFAULT_PEER_MTU;
  // An MTU of 40, for example, is below the minimum of 48 and is refused. The done flag then stays
  // clear, and the channel cannot open until the peer proposes an acceptable value.
  const uint16_t result = p_tbl->peer_mtu < MCA_MIN_PEER_MTU ? L2CAP_CFG_UNACCEPTABLE_PARAMS : L2CAP_CFG_OK;
  MCA_TRACE_DEBUG("peer_mtu: %d, lcid: x%x result:%d", p_tbl->peer_mtu, lcid, result);
  // The answer carries no options.
  const uint16_t flags = p_cfg->flags;
  *p_cfg = tL2CAP_CHNL_CFG{};
  // The structure is reused for the answer, so the request's flags are saved and restored around
  // the clearing.
  p_cfg->flags = flags;
  p_cfg->result = result;
  L2CA_ConfigRsp(lcid, p_cfg);
  // A repeated request is answered again but must not raise a second open event.
  if (result != L2CAP_CFG_OK || (p_tbl->cfg_flags & MCA_L2C_CFG_IND_DONE)) return;
  p_tbl->cfg_flags |= MCA_L2C_CFG_IND_DONE;
  // The two halves can finish in either order; whichever comes last opens the channel, here or in
  // mca_l2c_config_cfm_cback.
  if (p_tbl->cfg_flags & MCA_L2C_CFG_CFM_DONE) mca_tc_open_ind(p_tbl);
}

void mca_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != MCA_TC_ST_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    // The entry stays in use until L2CAP's disconnect confirm, which then reports the close.
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_tbl->cfg_flags |= MCA_L2C_CFG_CFM_DONE;
  if (p_tbl->cfg_flags & MCA_L2C_CFG_IND_DONE) mca_tc_open_ind(p_tbl);
}

void mca_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed) {
  MCA_TRACE_DEBUG("mca_l2c_disconnect_ind_cback lcid: %d, ack_needed: %d", lcid, ack_needed);
  // The answer comes before the lookup, so the peer gets it even when no entry matches the lcid.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  // Replacing the flags drops any MCA_L2C_CFG_DISCN_INT, so the close counts as the peer's. Where
  // no answer is needed, the reason passed on is a timeout.
  p_tbl->cfg_flags = MCA_L2C_CFG_DISCN_ACP;
  mca_tc_close_ind(p_tbl, ack_needed ? 0 : L2CAP_CONN_TIMEOUT);
}

void mca_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  MCA_TRACE_DEBUG("mca_l2c_disconnect_cfm_cback lcid: x%x, result: %d", lcid, result);
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  // The confirm belongs to a disconnection we asked for, so a data channel reports it as
  // MCA_CLOSE_CFM_EVT.
  p_tbl->cfg_flags = MCA_L2C_CFG_DISCN_INT;
  mca_tc_close_ind(p_tbl, result);
}

// A control PDU's validation code: 0, or the response code it earns.
uint16_t mca_validate_ctrl_pdu(const uint8_t *p, uint16_t len) {
  // The caller must have checked that the PDU holds at least one byte.
  const uint8_t op = p[0];
  if (op <= MCA_OP_MDL_DELETE_RSP) {
    // The length must match exactly, neither shorter nor longer: op code 1 needs 5 bytes and op
    // code 3 needs 3.
    if (len == mca_std_msg_len[op]) return 0;
    MCA_TRACE_ERROR("opcode: %d required len:%d, got len:%d", op, mca_std_msg_len[op], len);
    return MCA_RSP_BAD_PARAM;
  }
  if (op >= MCA_OP_SYNC_CAP_REQ && op <= MCA_OP_SYNC_INFO_IND) {
    MCA_TRACE_ERROR("unsupported SYNC opcode: %d len:%d", op, len);
    return MCA_RSP_NO_SUPPORT;
  }
  MCA_TRACE_ERROR("bad opcode: %d len:%d", op, len);
  return MCA_RSP_BAD_OPCODE;
}

// Passes the buffer to the data or control channel that owns the lcid, and ownership goes with it.
// If no entry or no block in use matches, or a control PDU is empty, the buffer is freed at the
// end.
void mca_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  tMCA_EVT_DATA data;
  data.p_hdr = p_buf;
  if (p_tbl != nullptr && p_tbl->tcid != MCA_CTRL_TCID) {
    if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_tbl->cb_idx)) {
      mca_dcb_event(p_dcb, MCA_DCB_TC_DATA_EVT, data);
      return;
    }
  } else if (p_tbl != nullptr) {
    tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(static_cast<tMCA_CL>(p_tbl->cb_idx));
    // An empty PDU has no op code to answer.
    if (p_ccb != nullptr && p_buf->len > 0) {
      const uint8_t *p = p_buf->data + p_buf->offset;
      // A bad PDU is not dropped here: its code travels in layer_specific, so the control channel
      // can see what to answer.
      p_buf->layer_specific = mca_validate_ctrl_pdu(p, p_buf->len);
      // Requests have odd op codes and responses even ones, so the low bit selects the event.
      // Unknown op codes are sorted the same way.
      mca_ccb_event(p_ccb, (p[0] & 1) ? MCA_CCB_MSG_REQ_EVT : MCA_CCB_MSG_RSP_EVT, data);
      return;
    }
  }
  GKI_freebuf(p_buf);
}

void mca_l2c_congestion_ind_cback(uint16_t lcid, bool is_congested) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  tMCA_EVT_DATA data;
  data.cong = is_congested;
  if (p_tbl->tcid == MCA_CTRL_TCID) {
    if (tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(static_cast<tMCA_CL>(p_tbl->cb_idx)))
      mca_ccb_event(p_ccb, MCA_CCB_LL_CONG_EVT, data);
  } else if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_tbl->cb_idx)) {
    mca_dcb_event(p_dcb, MCA_DCB_TC_CONG_EVT, data);
  }
}

}  // namespace

// The initialisers are positional and must follow the member order of tL2CAP_APP_CBACKS.
// connect_ind is empty because the control and data PSMs have separate indication functions,
// defined below.
const tL2CAP_APP_CBACKS mca_l2c_int_appl = {
    nullptr,  // connect_ind
    mca_l2c_connect_cfm_cback,
    nullptr,  // connect_pnd
    mca_l2c_config_ind_cback,
    mca_l2c_config_cfm_cback,
    mca_l2c_disconnect_ind_cback,
    mca_l2c_disconnect_cfm_cback,
    nullptr,  // qos_violation_ind
    mca_l2c_data_ind_cback,
    mca_l2c_congestion_ind_cback,
    nullptr,  // tx_complete
};

void mca_l2c_cconn_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  MCA_TRACE_EVENT("mca_l2c_cconn_ind_cback: lcid:x%x psm:x%x id:%d", lcid, psm, id);
  tMCA_REG_BLOCK *p_rcb = mca_rcb_by_psm(psm, false);
  const tMCA_HANDLE handle = mca_rcb_to_handle(p_rcb);
  tMCA_MCL_BLOCK *p_ccb = nullptr;
  // A peer gets one control channel per registration; a second connection while the first exists
  // is refused for lack of resources.
  if (p_rcb != nullptr && mca_ccb_by_bd(handle, bd_addr) == nullptr) p_ccb = mca_ccb_alloc(handle, bd_addr);
  tMCA_TC_ENTRY *p_tbl = nullptr;
  if (p_ccb != nullptr) {
    // mca_tc_tbl_calloc takes the lcid from the block, so it has to be stored first. If no entry
    // can be had, the new control channel is released again.
    p_ccb->lcid = lcid;
    p_tbl = mca_tc_tbl_calloc(p_ccb);
    if (p_tbl == nullptr) mca_ccb_dealloc(p_ccb, tMCA_EVT_DATA{});
  }
  if (p_tbl == nullptr) {
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr);
    return;
  }
  // The id and flags must be in place before the access request, since the completion may run
  // inside it and answers with this id.
  p_tbl->id = id;
  p_tbl->cfg_flags = MCA_L2C_CFG_CONN_ACP;
  const tBTM_RESULT rc = btm_sec_mx_access_request(bd_addr, psm, false, BTM_SEC_PROTO_MCA, 0,
                                                   mca_sec_check_complete_term, p_tbl);
  // Any other result: the completion ran already and answered.
  if (rc == BTM_CMD_STARTED) L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_PENDING, 0, &kCtrlErtm);
}

void mca_l2c_dconn_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  MCA_TRACE_EVENT("mca_l2c_dconn_ind_cback: lcid:x%x psm:x%x ", lcid, psm);
  tMCA_REG_BLOCK *p_rcb = mca_rcb_by_psm(psm, true);
  tMCA_MCL_BLOCK *p_ccb = p_rcb != nullptr ? mca_ccb_by_bd(mca_rcb_to_handle(p_rcb), bd_addr) : nullptr;
  tMCA_MDL_BLOCK *p_dcb = nullptr;
  // A data channel is expected only while a request of ours is pending; that request names the MDL
  // the channel will belong to.
  if (p_ccb != nullptr && p_ccb->status == MCA_CCB_STAT_PENDING && p_ccb->p_tx_req != nullptr)
    p_dcb = mca_dcb_by_hdl(p_ccb->p_tx_req->dcb_idx);
  tMCA_TC_ENTRY *p_tbl = nullptr;
  // The MDL must have its data channel settings; else the request is
  // refused like any other that matches nothing.
  if (p_dcb != nullptr && p_dcb->p_chnl_cfg != nullptr && p_dcb->lcid == 0) {
    // The entry is made from the block's lcid. On failure it goes back to 0, or the test above
    // would refuse the next attempt for this MDL.
    p_dcb->lcid = lcid;
    p_tbl = mca_tc_tbl_dalloc(p_dcb);
    if (p_tbl == nullptr) p_dcb->lcid = 0;
  }
  if (p_tbl == nullptr) {
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, L2CAP_CONN_NO_RESOURCES, nullptr);
    return;
  }
  p_tbl->id = id;
  // This flag makes mca_tc_open_ind pass param 0, so the application gets an open indication and
  // not a confirm.
  p_tbl->cfg_flags = MCA_L2C_CFG_CONN_ACP;
  const tL2CAP_ERTM_SETUP ertm = ertm_of(*p_dcb->p_chnl_cfg);
  L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, 0, &ertm);
  send_config(p_tbl);
}

// A null p_chnl_cfg selects the control channel's fixed setup. This only starts the connection;
// the outcome arrives in mca_l2c_connect_cfm_cback.
uint16_t mca_l2c_open_req(const BD_ADDR bd_addr, uint16_t psm, const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  const tL2CAP_ERTM_SETUP ertm = p_chnl_cfg != nullptr ? ertm_of(*p_chnl_cfg) : kCtrlErtm;
  return L2CA_ErtmConnectReq(psm, bd_addr, &ertm);
}
