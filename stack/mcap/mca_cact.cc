// The control channel's actions: requests and responses out, received
// requests and responses checked and reported, congestion, opening and
// release.
#include <string.h>

#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "mca_int.h"

namespace {

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void free_msg(tMCA_CTRL_MSG **pp_msg) { mca_free_buf(reinterpret_cast<void **>(pp_msg)); }

// Writes the held request (op code, MDL id, and a create's MDEP and
// configuration) and starts the response timer. Without a buffer the
// request stays unsent and no timer runs.
void mca_ccb_write_req(tMCA_MCL_BLOCK *p_ccb) {
  tMCA_CTRL_MSG *p_msg = p_ccb->p_tx_req;
  uint8_t pdu[5] = {p_msg->op_code};
  put_be16(pdu + 1, p_msg->mdl_id);
  uint16_t len = 3;
  if (p_msg->op_code == MCA_OP_MDL_CREATE_REQ) {
    pdu[3] = p_msg->mdep_id;
    pdu[4] = p_msg->param;
    len = 5;
  }
  BT_HDR *p_pkt = mca_ctrl_pdu(pdu, len);
  if (p_pkt == nullptr) return;
  L2CA_DataWrite(p_ccb->lcid, p_pkt);
  p_msg->hdr.layer_specific = 1;
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_MCA_CCB_RSP, p_ccb->p_rcb->reg.rsp_tout);
}

// An answer of op code, response code and MDL id (length 4).
void mca_ccb_write_answer(tMCA_MCL_BLOCK *p_ccb, uint8_t op_code, uint8_t rsp_code, uint16_t mdl_id) {
  uint8_t pdu[4] = {op_code, rsp_code};
  put_be16(pdu + 2, mdl_id);
  if (BT_HDR *p_pkt = mca_ctrl_pdu(pdu, sizeof(pdu))) L2CA_DataWrite(p_ccb->lcid, p_pkt);
}

// The data channel block of the held request, released without an event.
void release_tx_dcb(tMCA_MCL_BLOCK *p_ccb) {
  if (p_ccb->p_tx_req == nullptr) return;
  if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_ccb->p_tx_req->dcb_idx)) mca_dcb_dealloc(p_dcb, tMCA_EVT_DATA{});
}

// Our request is over without a data channel: a create's or reconnect's
// block goes with it, and the control channel may send the next one.
void end_tx_req(tMCA_MCL_BLOCK *p_ccb) {
  const tMCA_CTRL_MSG *p_tx = p_ccb->p_tx_req;
  if (p_tx == nullptr) return;
  if (p_tx->op_code == MCA_OP_MDL_CREATE_REQ || p_tx->op_code == MCA_OP_MDL_RECONNECT_REQ) release_tx_dcb(p_ccb);
  free_msg(&p_ccb->p_tx_req);
}

bool mca_valid_mdl_id(uint16_t mdl_id) { return mdl_id >= MCA_FIRST_MDL_ID && mdl_id <= MCA_LAST_MDL_ID; }

}  // namespace

void mca_ccb_free_msg(tMCA_MCL_BLOCK *, tMCA_EVT_DATA data) { mca_free_buf(reinterpret_cast<void **>(&data.p_hdr)); }

void mca_ccb_snd_req(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  tMCA_CTRL_MSG *p_msg = data.p_msg;
  if (p_ccb->status == MCA_CCB_STAT_PENDING && p_msg->op_code == MCA_OP_MDL_ABORT_REQ) {
    // The pending MDL is closed and the abort names it.
    if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_ccb->p_tx_req->dcb_idx))
      mca_dcb_event(p_dcb, MCA_DCB_API_CLOSE_EVT, tMCA_EVT_DATA{});
    p_msg->mdl_id = p_ccb->p_tx_req->mdl_id;
    free_msg(&p_ccb->p_tx_req);
    p_ccb->status = MCA_CCB_STAT_NORM;
  } else if (p_ccb->p_tx_req != nullptr) {
    MCA_TRACE_ERROR("dropping api req");
    free_msg(&p_msg);
    return;
  }
  p_msg->hdr.layer_specific = 0;
  p_ccb->p_tx_req = p_msg;
  if (!p_ccb->cong) mca_ccb_write_req(p_ccb);
}

void mca_ccb_snd_rsp(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  tMCA_CTRL_MSG *p_msg = data.p_msg;
  uint8_t pdu[5] = {p_msg->op_code, p_msg->mdep_id};
  put_be16(pdu + 2, p_msg->mdl_id);
  uint16_t len = 4;
  if (p_msg->op_code == MCA_OP_MDL_CREATE_RSP) {
    pdu[4] = p_msg->param;
    len = 5;
  }
  BT_HDR *p_pkt = mca_ctrl_pdu(pdu, len);
  if (p_pkt == nullptr) {
    free_msg(&p_msg);
    return;
  }
  L2CA_DataWrite(p_ccb->lcid, p_pkt);
  const bool opens = (p_msg->op_code == MCA_OP_MDL_CREATE_RSP || p_msg->op_code == MCA_OP_MDL_RECONNECT_RSP) &&
                     p_msg->mdep_id == MCA_RSP_SUCCESS;
  if (opens) {
    // The coming data channel is matched to the held request.
    BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_MCAP_DATA, p_ccb->sec_mask, p_ccb->p_rcb->reg.data_psm,
                         BTM_SEC_PROTO_MCA, p_msg->dcb_idx);
    p_ccb->status = MCA_CCB_STAT_PENDING;
    free_msg(&p_ccb->p_tx_req);
    p_ccb->p_tx_req = p_ccb->p_rx_msg;
    p_ccb->p_rx_msg = nullptr;
    if (p_ccb->p_tx_req != nullptr) p_ccb->p_tx_req->dcb_idx = p_msg->dcb_idx;
  }
  free_msg(&p_ccb->p_rx_msg);
  free_msg(&p_msg);
}

void mca_ccb_do_disconn(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA) {
  mca_dcb_close_by_mdl_id(p_ccb, MCA_ALL_MDL_ID);
  L2CA_DisconnectReq(p_ccb->lcid);
}

void mca_ccb_cong(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  p_ccb->cong = data.cong;
  if (!p_ccb->cong && p_ccb->p_tx_req != nullptr && p_ccb->p_tx_req->hdr.layer_specific == 0)
    mca_ccb_write_req(p_ccb);
}

void mca_ccb_hdl_req(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  BT_HDR *p_pkt = data.p_hdr;
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  const uint16_t len = p_pkt->len;
  const uint8_t op = p[0];
  const uint16_t validation = p_pkt->layer_specific;
  uint8_t reply_op = static_cast<uint8_t>(op + 1);
  uint8_t reply_code = MCA_RSP_NO_RESOURCE;
  // A request too short to hold an MDL id is answered with MDL id 0.
  uint16_t mdl_id = len >= 3 ? be16(p + 1) : 0;
  bool check = false;
  bool report = false;  // kept for the application, or reported once answered

  if (p_ccb->status == MCA_CCB_STAT_PENDING) {
    if (op == MCA_OP_MDL_ABORT_REQ && validation == 0) {
      p_ccb->status = MCA_CCB_STAT_NORM;
      release_tx_dcb(p_ccb);
      free_msg(&p_ccb->p_tx_req);
      reply_code = MCA_RSP_SUCCESS;
      report = true;
    } else {
      reply_code = MCA_RSP_BAD_OP;
    }
  } else if (p_ccb->p_rx_msg != nullptr) {
    MCA_TRACE_ERROR("still handling prev req");
  } else if (p_ccb->p_tx_req != nullptr) {
    if (p_ccb->ctrl_vpsm != 0) {
      // Requests crossed and we opened the control channel: ours goes on.
      GKI_freebuf(p_pkt);
      return;
    }
    // We are the acceptor: the peer's request is served and ours dropped.
    if (p_ccb->p_tx_req->op_code == MCA_OP_MDL_CREATE_REQ) release_tx_dcb(p_ccb);
    free_msg(&p_ccb->p_tx_req);
    mca_stop_timer(p_ccb);
    check = true;
  } else {
    check = true;
  }

  if (check && validation != 0) {
    reply_code = static_cast<uint8_t>(validation);
    if ((op >= 9 && op <= 16) || op > 21) {
      reply_op = MCA_OP_ERROR_RSP;
      mdl_id = 0;
    }
  } else if (check) {
    reply_code = MCA_RSP_SUCCESS;
    const bool all_mdls = op == MCA_OP_MDL_DELETE_REQ && mdl_id == MCA_ALL_MDL_ID;
    if (!all_mdls && !mca_valid_mdl_id(mdl_id)) {
      reply_code = MCA_RSP_BAD_MDL;
    } else if (op == MCA_OP_MDL_CREATE_REQ) {
      const uint8_t dep = p[3];
      if (!mca_is_valid_dep_id(p_ccb->p_rcb, dep)) {
        reply_code = MCA_RSP_BAD_MDEP;
      } else if (mca_ccb_uses_mdl_id(p_ccb, mdl_id)) {
        mca_dcb_close_by_mdl_id(p_ccb, mdl_id);
      } else if (mca_dep_free_mdl(p_ccb, dep) == 0 || !mca_dcb_can_alloc(p_ccb, dep)) {
        MCA_TRACE_ERROR("the mdep is currently using max_mdl");
        reply_code = MCA_RSP_MDEP_BUSY;
      }
    } else if (op == MCA_OP_MDL_RECONNECT_REQ) {
      if (mca_ccb_uses_mdl_id(p_ccb, mdl_id)) reply_code = MCA_RSP_MDL_BUSY;
    } else if (op == MCA_OP_MDL_ABORT_REQ) {
      reply_code = MCA_RSP_BAD_OP;
    } else if (op == MCA_OP_MDL_DELETE_REQ) {
      mca_dcb_close_by_mdl_id(p_ccb, mdl_id);
    }
    report = reply_code == MCA_RSP_SUCCESS;
  }

  const bool answered_here = !report || op == MCA_OP_MDL_ABORT_REQ || op == MCA_OP_MDL_DELETE_REQ;
  if (answered_here) {
    if (op != MCA_OP_SYNC_INFO_IND) mca_ccb_write_answer(p_ccb, reply_op, reply_code, mdl_id);
    if (!report) {
      GKI_freebuf(p_pkt);
      return;
    }
  }

  // Reported under its op code; a create or a reconnect is kept for the
  // application's answer. Its fields are read before the message fields are
  // written over the buffer's start.
  tMCA_CTRL evt{};
  evt.hdr.mdl_id = mdl_id;
  evt.hdr.op_code = op;
  tMCA_CTRL_MSG *p_msg = reinterpret_cast<tMCA_CTRL_MSG *>(p_pkt);
  if (op == MCA_OP_MDL_CREATE_REQ) {
    evt.create_ind.dep_id = p[3];
    evt.create_ind.cfg = p[4];
  }
  if (answered_here) {
    GKI_freebuf(p_pkt);
  } else {
    const uint8_t dep = evt.create_ind.dep_id;
    const uint8_t cfg = evt.create_ind.cfg;
    p_msg->op_code = op;
    p_msg->mdl_id = mdl_id;
    p_msg->mdep_id = dep;
    p_msg->param = cfg;
    p_msg->dcb_idx = 0;
    p_ccb->p_rx_msg = p_msg;
  }
  mca_ccb_report_event(p_ccb, op, &evt);
}

void mca_ccb_hdl_rsp(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  BT_HDR *p_pkt = data.p_hdr;
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  const uint8_t op = p[0];
  tMCA_CTRL_MSG *p_tx = p_ccb->p_tx_req;
  if (p_tx == nullptr) {
    MCA_TRACE_ERROR("dropping received rsp (not expecting a response)");
    GKI_freebuf(p_pkt);
    return;
  }
  // Pending: the request had its answer; another one would open a second
  // data channel for it.
  if (p_ccb->status == MCA_CCB_STAT_PENDING) {
    MCA_TRACE_ERROR("dropping received rsp (the request was answered)");
    GKI_freebuf(p_pkt);
    return;
  }
  // A response too short for its fields is dropped before any is read.
  if (op > MCA_OP_MDL_DELETE_RSP || p_pkt->len < mca_std_msg_len[op] ||
      (op != MCA_OP_ERROR_RSP && op != p_tx->op_code + 1)) {
    GKI_freebuf(p_pkt);
    return;
  }
  mca_stop_timer(p_ccb);
  tMCA_CTRL evt{};
  evt.rsp.op_code = op;
  evt.rsp.rsp_code = p[1];
  evt.rsp.mdl_id = be16(p + 2);
  if (op == MCA_OP_MDL_CREATE_RSP) evt.create_cfm.cfg = p[4];

  if (op == MCA_OP_MDL_CREATE_RSP || op == MCA_OP_MDL_RECONNECT_RSP) {
    tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_tx->dcb_idx);
    if (evt.rsp.rsp_code == MCA_RSP_SUCCESS && evt.rsp.mdl_id == p_tx->mdl_id) {
      p_ccb->status = MCA_CCB_STAT_PENDING;
      if (p_dcb != nullptr && p_dcb->p_chnl_cfg != nullptr) {
        BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_MCAP_DATA, p_ccb->sec_mask, p_ccb->data_vpsm,
                             BTM_SEC_PROTO_MCA, p_tx->dcb_idx);
        p_dcb->lcid = mca_l2c_open_req(p_ccb->peer_addr, p_ccb->data_vpsm, p_dcb->p_chnl_cfg);
        tMCA_TC_ENTRY *p_tbl = p_dcb->lcid != 0 ? mca_tc_tbl_dalloc(p_dcb) : nullptr;
        if (p_tbl != nullptr) p_tbl->state = MCA_TC_ST_CONN;
      }
    } else if (evt.rsp.rsp_code == MCA_RSP_SUCCESS) {
      MCA_TRACE_ERROR("peer's mdl_id=%d != our mdl_id=%d", evt.rsp.mdl_id, p_tx->mdl_id);
      // The abort goes out untracked: nothing waits for its answer.
      uint8_t abort[3] = {MCA_OP_MDL_ABORT_REQ};
      put_be16(abort + 1, p_tx->mdl_id);
      if (BT_HDR *p_abort = mca_ctrl_pdu(abort, sizeof(abort))) L2CA_DataWrite(p_ccb->lcid, p_abort);
      evt.rsp.rsp_code = MCA_RSP_BAD_MDL;
    }
  }
  // Any other answer, an error response too, ends the request and frees
  // its data channel block.
  if (p_ccb->status != MCA_CCB_STAT_PENDING) end_tx_req(p_ccb);
  GKI_freebuf(p_pkt);
  mca_ccb_report_event(p_ccb, op, &evt);
}

void mca_ccb_ll_open(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  p_ccb->cong = false;
  tMCA_CTRL evt{};
  memcpy(evt.connect_ind.bd_addr, p_ccb->peer_addr, BD_ADDR_LEN);
  evt.connect_ind.mtu = data.p_tc->peer_mtu;
  mca_ccb_report_event(p_ccb, MCA_CONNECT_IND_EVT, &evt);
}

void mca_ccb_dl_open(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA) {
  free_msg(&p_ccb->p_tx_req);
  free_msg(&p_ccb->p_rx_msg);
  p_ccb->status = MCA_CCB_STAT_NORM;
}

void mca_ccb_rsp_tout(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA) {
  // The request failed: it and its block go, so that the next request may
  // be sent and a late answer finds nothing to open.
  end_tx_req(p_ccb);
  mca_ccb_report_event(p_ccb, MCA_RSP_TOUT_IND_EVT, nullptr);
}

void mca_ccb_dealloc(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data) {
  mca_dcb_close_by_mdl_id(p_ccb, MCA_ALL_MDL_ID);
  if (p_ccb->ctrl_vpsm != 0) L2CA_Deregister(p_ccb->ctrl_vpsm);
  if (p_ccb->data_vpsm != 0) L2CA_Deregister(p_ccb->data_vpsm);
  free_msg(&p_ccb->p_rx_msg);
  free_msg(&p_ccb->p_tx_req);
  mca_stop_timer(p_ccb);
  if (data.p_tc != nullptr) {
    tMCA_CTRL evt{};
    memcpy(evt.disconnect_ind.bd_addr, p_ccb->peer_addr, BD_ADDR_LEN);
    evt.disconnect_ind.reason = data.p_tc->reason;
    mca_ccb_report_event(p_ccb, MCA_DISCONNECT_IND_EVT, &evt);
  }
  mca_free_tc_tbl_by_lcid(p_ccb->lcid);
  *p_ccb = tMCA_MCL_BLOCK{};
}
