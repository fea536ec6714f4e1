// MCAP's operations: registrations and MDEPs, control channels, and the MDL
// operations, which go to the control channel as its API events.
#include <string.h>

#include "btm_api.h"
#include "btm_int.h"
#include "mca_int.h"

namespace {

// The server copies of the L2CAP callbacks: incoming control and data
// channels, and no connect confirm.
tL2CAP_APP_CBACKS make_server_appl(void (*connect_ind)(const BD_ADDR, uint16_t, uint16_t, uint8_t)) {
  // Works on a copy, so the callbacks other than these two are shared with outgoing channels and
  // mca_l2c_int_appl itself is unchanged.
  tL2CAP_APP_CBACKS appl = mca_l2c_int_appl;
  appl.connect_ind = connect_ind;
  appl.connect_cfm = nullptr;
  return appl;
}
const tL2CAP_APP_CBACKS mca_l2c_ctrl_appl = make_server_appl(mca_l2c_cconn_ind_cback);
const tL2CAP_APP_CBACKS mca_l2c_data_appl = make_server_appl(mca_l2c_dconn_ind_cback);

// The low byte must be odd and the lowest bit of the high byte clear. 0x1001 passes; 0x1002 fails
// on the first rule and 0x1101 on the second.
bool mca_valid_psm(uint16_t psm) { return (psm & 0x0101) == 0x0001; }
bool mca_valid_mdl_id(uint16_t mdl_id) { return mdl_id >= MCA_FIRST_MDL_ID && mdl_id <= MCA_LAST_MDL_ID; }

// The message starts zeroed, so a field that a caller does not fill goes on as 0. Returns null
// when no buffer is to be had, which callers must check.
tMCA_CTRL_MSG *mca_new_msg(uint8_t op_code) {
  auto *p_msg = static_cast<tMCA_CTRL_MSG *>(GKI_getbuf(MCA_CTRL_MSG_SIZE));
  if (p_msg == nullptr) return nullptr;
  memset(p_msg, 0, MCA_CTRL_MSG_SIZE);
  p_msg->hdr.event = 2;
  p_msg->op_code = op_code;
  return p_msg;
}

// Hands a message to the control channel's state machine. The callers here do not touch the
// message afterwards.
void give(tMCA_MCL_BLOCK *p_ccb, uint8_t event, tMCA_CTRL_MSG *p_msg) {
  tMCA_EVT_DATA data;
  data.p_msg = p_msg;
  mca_ccb_event(p_ccb, event, data);
}

// The peer's request the control channel holds, when it is `op_code` for
// this MDL id.
const tMCA_CTRL_MSG *held_request(const tMCA_MCL_BLOCK *p_ccb, uint8_t op_code, uint16_t mdl_id) {
  // Both the operation and the MDL id must match, so an answer to some other request is refused
  // before anything is allocated.
  const tMCA_CTRL_MSG *p_rx = p_ccb->p_rx_msg;
  return (p_rx != nullptr && p_rx->op_code == op_code && p_rx->mdl_id == mdl_id) ? p_rx : nullptr;
}

// The MDL of a pending control channel's held request.
tMCA_MDL_BLOCK *pending_mdl(const tMCA_MCL_BLOCK *p_ccb) {
  // The block is found through the handle that mca_send_open_req stored in the request. Null means
  // there is nothing to configure or abort.
  if (p_ccb->status != MCA_CCB_STAT_PENDING || p_ccb->p_tx_req == nullptr) return nullptr;
  return mca_dcb_by_hdl(p_ccb->p_tx_req->dcb_idx);
}

// A create or reconnect request on its way.
tMCA_RESULT mca_send_open_req(tMCA_MCL_BLOCK *p_ccb, uint8_t op_code, tMCA_DEP dep, uint16_t data_psm,
                              uint16_t mdl_id, uint8_t peer_dep_id, uint8_t cfg,
                              const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  // The virtual PSM for data channels is registered on first need and then kept in the control
  // channel, so later requests on it reuse the same one.
  if (p_ccb->data_vpsm == 0) {
    p_ccb->data_vpsm = L2CA_Register(data_psm, &mca_l2c_int_appl);
    // A reconnect goes on without it; its data channel then fails to open.
    if (p_ccb->data_vpsm == 0 && op_code == MCA_OP_MDL_CREATE_REQ) return MCA_NO_RESOURCES;
  }
  // The data channel block comes before the message, because the message carries its handle. If
  // the message cannot be had, the block is given back, so a failure leaves no half-open MDL
  // behind.
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_alloc(p_ccb, dep);
  if (p_dcb == nullptr) return MCA_NO_RESOURCES;
  tMCA_CTRL_MSG *p_msg = mca_new_msg(op_code);
  if (p_msg == nullptr) {
    mca_dcb_dealloc(p_dcb, tMCA_EVT_DATA{});
    return MCA_NO_RESOURCES;
  }
  p_dcb->p_chnl_cfg = p_chnl_cfg;
  p_dcb->mdl_id = mdl_id;
  p_msg->mdl_id = mdl_id;
  p_msg->mdep_id = peer_dep_id;
  p_msg->param = cfg;
  // This handle is how pending_mdl, and through it MCA_DataChnlCfg and MCA_Abort, finds the MDL
  // again while the request is held.
  p_msg->dcb_idx = mca_dcb_to_hdl(p_dcb);
  give(p_ccb, MCA_CCB_API_REQ_EVT, p_msg);
  // Success means that the request was handed to the control channel, not that the peer has
  // agreed.
  return MCA_SUCCESS;
}

// The application's answer to a held create or reconnect. A success takes
// a data channel block for the MDEP; without one a create sends nothing,
// and a reconnect is answered "MDEP busy".
tMCA_RESULT mca_send_open_rsp(tMCA_MCL_BLOCK *p_ccb, uint8_t op_code, tMCA_DEP dep, uint16_t mdl_id, uint8_t cfg,
                              uint8_t rsp_code, const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_RESULT result = MCA_SUCCESS;
  tMCA_MDL_BLOCK *p_dcb = nullptr;
  if (rsp_code == MCA_RSP_SUCCESS) {
    p_dcb = mca_dcb_alloc(p_ccb, dep);
    if (p_dcb == nullptr) {
      // Nothing has been sent or changed at this point, so the peer's create request is not
      // answered by this call.
      if (op_code == MCA_OP_MDL_CREATE_RSP) return MCA_NO_RESOURCES;
      MCA_TRACE_ERROR("Out of MDL for this MDEP");
      rsp_code = MCA_RSP_MDEP_BUSY;
      result = MCA_NO_RESOURCES;
    }
  }
  tMCA_CTRL_MSG *p_msg = mca_new_msg(op_code);
  if (p_msg == nullptr) {
    // Only an accepted request has a block to give back; a refusal never allocated one.
    if (p_dcb != nullptr) mca_dcb_dealloc(p_dcb, tMCA_EVT_DATA{});
    return MCA_NO_RESOURCES;
  }
  if (p_dcb != nullptr) {
    p_dcb->p_chnl_cfg = p_chnl_cfg;
    p_dcb->mdl_id = mdl_id;
  }
  // In a response the mdep_id field carries the response code, not an MDEP.
  p_msg->mdep_id = rsp_code;
  p_msg->mdl_id = mdl_id;
  p_msg->param = cfg;
  p_msg->dcb_idx = mca_dcb_to_hdl(p_dcb);
  give(p_ccb, MCA_CCB_API_RSP_EVT, p_msg);
  // After a "MDEP busy" answer this is still MCA_NO_RESOURCES: the response went out, but the
  // application has no data channel.
  return result;
}

}  // namespace

/* ---- Registrations ---- */

tMCA_REG_BLOCK *mca_rcb_by_handle(tMCA_HANDLE handle) {
  // Handles are one more than the array index, which leaves 0 free to mean "none": handle 1 is
  // rcb[0]. The range must be checked before indexing, and a slot without a control callback
  // counts as unused.
  if (handle == 0 || handle > MCA_NUM_REGS) return nullptr;
  tMCA_REG_BLOCK *p_rcb = &mca_cb.rcb[handle - 1];
  return p_rcb->p_cback != nullptr ? p_rcb : nullptr;
}

// The reverse of mca_rcb_by_handle: rcb[0] gives 1, and a null record gives 0.
tMCA_HANDLE mca_rcb_to_handle(const tMCA_REG_BLOCK *p_rcb) {
  return p_rcb != nullptr ? static_cast<tMCA_HANDLE>(p_rcb - mca_cb.rcb + 1) : 0;
}

// Searches by data PSM or by control PSM. Registrations without a control PSM are skipped, as they
// register no server PSMs with L2CAP.
tMCA_REG_BLOCK *mca_rcb_by_psm(uint16_t psm, bool data) {
  for (tMCA_REG_BLOCK &rcb : mca_cb.rcb) {
    if (rcb.p_cback == nullptr || rcb.reg.ctrl_psm == 0) continue;
    if ((data ? rcb.reg.data_psm : rcb.reg.ctrl_psm) == psm) return &rcb;
  }
  return nullptr;
}

// A slot is in use exactly when it has a data callback; MCA_DeleteDep retires one by clearing it.
// The range test has to come before the array access.
bool mca_is_valid_dep_id(const tMCA_REG_BLOCK *p_rcb, tMCA_DEP dep) {
  return p_rcb != nullptr && dep < MCA_NUM_MDEPS && p_rcb->dep[dep].p_data_cback != nullptr;
}

// Wipes all registrations and channels without closing any of them, so it belongs before every
// other call here.
extern "C" void MCA_Init(void) {
  memset(&mca_cb, 0, sizeof(mca_cb));
  mca_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

// 0xFF leaves the level alone, so passing it simply reads the current one.
extern "C" uint8_t MCA_SetTraceLevel(uint8_t level) {
  if (level != 0xFF) mca_cb.trace_level = level;
  return mca_cb.trace_level;
}

extern "C" tMCA_HANDLE MCA_Register(const tMCA_REG_INFO *p_reg, tMCA_CONTROL_CBACK *p_cback) {
  if (p_reg == nullptr || p_cback == nullptr) return 0;
  tMCA_REG_BLOCK *p_rcb = nullptr;
  for (tMCA_REG_BLOCK &rcb : mca_cb.rcb) {
    // The callback marks a slot as taken, and it is stored only as the last step below. A
    // registration that fails on the way therefore leaves the slot free.
    if (rcb.p_cback == nullptr) {
      p_rcb = &rcb;
      break;
    }
  }
  if (p_rcb == nullptr) return 0;
  p_rcb->reg = *p_reg;
  // Without a control PSM the application only opens channels itself, so nothing is registered for
  // incoming ones. The data PSM is cleared to match, whatever the caller gave.
  if (p_reg->ctrl_psm == 0) {
    p_rcb->reg.data_psm = 0;
    p_rcb->p_cback = p_cback;
    return mca_rcb_to_handle(p_rcb);
  }
  if (!mca_valid_psm(p_reg->ctrl_psm) || !mca_valid_psm(p_reg->data_psm)) {
    MCA_TRACE_ERROR("INVALID_PSM");
    p_rcb->reg = tMCA_REG_INFO{};
    return 0;
  }
  if (L2CA_Register(p_reg->ctrl_psm, &mca_l2c_ctrl_appl) == 0 ||
      L2CA_Register(p_reg->data_psm, &mca_l2c_data_appl) == 0) {
    MCA_TRACE_ERROR("Failed to register to L2CAP");
    L2CA_Deregister(p_reg->ctrl_psm);
    p_rcb->reg = tMCA_REG_INFO{};
    return 0;
  }
  // The first argument is false for incoming connections; MCA_ConnectReq and MCA_DataChnlCfg pass
  // true for the ones opened from this side.
  BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_MCAP_CTRL, p_reg->sec_mask, p_reg->ctrl_psm, BTM_SEC_PROTO_MCA, 0);
  BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_MCAP_DATA, p_reg->sec_mask, p_reg->data_psm, BTM_SEC_PROTO_MCA, 0);
  p_rcb->p_cback = p_cback;
  return mca_rcb_to_handle(p_rcb);
}

extern "C" void MCA_Deregister(tMCA_HANDLE handle) {
  tMCA_REG_BLOCK *p_rcb = mca_rcb_by_handle(handle);
  if (p_rcb == nullptr) return;
  // Only a registration with a control PSM put anything into L2CAP or the security records. Taking
  // the PSMs away first stops new incoming channels before the existing ones are closed.
  if (p_rcb->reg.ctrl_psm != 0) {
    L2CA_Deregister(p_rcb->reg.ctrl_psm);
    L2CA_Deregister(p_rcb->reg.data_psm);
    btm_sec_clr_service_by_psm(p_rcb->reg.ctrl_psm);
    btm_sec_clr_service_by_psm(p_rcb->reg.data_psm);
  }
  bool in_use = false;
  for (int i = 0; i < MCA_NUM_LINKS; ++i) {
    // The control channels are one flat array with MCA_NUM_LINKS entries in a row for each
    // registration. With 3 links, handle 2 would own entries 3 to 5.
    tMCA_MCL_BLOCK *p_ccb = &mca_cb.ccb[(handle - 1) * MCA_NUM_LINKS + i];
    if (p_ccb->state == MCA_CCB_NULL_ST) continue;
    in_use = true;
    mca_ccb_event(p_ccb, MCA_CCB_API_DISCONNECT_EVT, tMCA_EVT_DATA{});
  }
  // With control channels in use the record is not cleared here, so its control callback stays
  // available while they are being disconnected.
  if (!in_use) {
    MCA_TRACE_EVENT("Reset MCA_RCB index=%d", handle - 1);
    *p_rcb = tMCA_REG_BLOCK{};
  }
}

// Takes a slot for a new MDEP and returns the slot number as its id. The slot counts as taken only
// if the given configuration has a data callback.
extern "C" tMCA_RESULT MCA_CreateDep(tMCA_HANDLE handle, tMCA_DEP *p_dep, const tMCA_MDEP_CFG *p_cs) {
  tMCA_REG_BLOCK *p_rcb = mca_rcb_by_handle(handle);
  if (p_rcb == nullptr) return MCA_BAD_HANDLE;
  if (p_cs == nullptr || p_dep == nullptr) return MCA_BAD_PARAMS;
  if (p_cs->max_mdl > MCA_NUM_MDLS) {
    MCA_TRACE_ERROR("max_mdl: %d is too big", p_cs->max_mdl);
    return MCA_BAD_PARAMS;
  }
  int slot = -1;
  // The echo MDEP has one fixed slot, so a registration can hold only one. The others take the
  // first free slot from 1 up.
  if (p_cs->type == MCA_ECHO_MDEP) {
    if (p_rcb->dep[MCA_ECHO_MDEP].p_data_cback != nullptr) {
      MCA_TRACE_ERROR("Already has ECHO MDEP");
      return MCA_NO_RESOURCES;
    }
    slot = MCA_ECHO_MDEP;
  } else {
    for (int i = 1; i < MCA_NUM_MDEPS && slot < 0; ++i)
      if (p_rcb->dep[i].p_data_cback == nullptr) slot = i;
    if (slot < 0) return MCA_NO_RESOURCES;
  }
  p_rcb->dep[slot] = *p_cs;
  // The stored type is replaced by the slot number, so for an ordinary MDEP it is the id and no
  // longer the type the caller gave.
  p_rcb->dep[slot].type = static_cast<uint8_t>(slot);
  *p_dep = static_cast<tMCA_DEP>(slot);
  return MCA_SUCCESS;
}

extern "C" tMCA_RESULT MCA_DeleteDep(tMCA_HANDLE handle, tMCA_DEP dep) {
  tMCA_REG_BLOCK *p_rcb = mca_rcb_by_handle(handle);
  if (dep >= MCA_NUM_MDEPS || p_rcb == nullptr || p_rcb->dep[dep].p_data_cback == nullptr) return MCA_BAD_HANDLE;
  // Clearing the callback first makes the MDEP invalid before its data channels close. The rest of
  // the entry stays, because open MDLs still point at it through p_cs.
  p_rcb->dep[dep].p_data_cback = nullptr;
  for (int i = 0; i < MCA_NUM_LINKS; ++i) {
    tMCA_MCL_BLOCK *p_ccb = &mca_cb.ccb[(handle - 1) * MCA_NUM_LINKS + i];
    tMCA_MDL_BLOCK *p_dcb = mca_dcb_first(p_ccb);
    // MDLs are matched by the address of their MDEP entry, so channels of the registration's other
    // MDEPs stay open.
    for (int j = 0; j < MCA_NUM_MDLS; ++j)
      if (p_dcb[j].state != MCA_DCB_NULL_ST && p_dcb[j].p_cs == &p_rcb->dep[dep])
        mca_dcb_event(&p_dcb[j], MCA_DCB_API_CLOSE_EVT, tMCA_EVT_DATA{});
  }
  return MCA_SUCCESS;
}

/* ---- Control channels ---- */

extern "C" tMCA_RESULT MCA_ConnectReq(tMCA_HANDLE handle, const BD_ADDR bd_addr, uint16_t ctrl_psm,
                                      uint16_t sec_mask) {
  if (mca_rcb_by_handle(handle) == nullptr || bd_addr == nullptr) return MCA_BAD_HANDLE;
  // A registration can have one control channel to a given peer; a second request is refused, not
  // queued.
  if (mca_ccb_by_bd(handle, bd_addr) != nullptr) {
    MCA_TRACE_ERROR("control channel already exists");
    return MCA_BUSY;
  }
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_alloc(handle, bd_addr);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  p_ccb->ctrl_vpsm = L2CA_Register(ctrl_psm, &mca_l2c_int_appl);
  if (p_ccb->ctrl_vpsm != 0) {
    // The security record must be in place under the virtual PSM before the channel is opened with
    // it just below.
    BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_MCAP_CTRL, sec_mask, p_ccb->ctrl_vpsm, BTM_SEC_PROTO_MCA, 0);
    p_ccb->lcid = mca_l2c_open_req(bd_addr, p_ccb->ctrl_vpsm, nullptr);
  }
  tMCA_TC_ENTRY *p_tbl = p_ccb->lcid != 0 ? mca_tc_tbl_calloc(p_ccb) : nullptr;
  // One exit serves a failed registration, a failed open and a full channel table. A channel
  // already requested is disconnected first, since releasing the block would lose its lcid.
  if (p_tbl == nullptr) {
    if (p_ccb->lcid != 0) L2CA_DisconnectReq(p_ccb->lcid);
    mca_ccb_dealloc(p_ccb, tMCA_EVT_DATA{});
    return MCA_NO_RESOURCES;
  }
  p_tbl->state = MCA_TC_ST_CONN;
  // Kept for later: MCA_DataChnlCfg applies the same security mask to the data channels.
  p_ccb->sec_mask = sec_mask;
  // The connection has only been started.
  return MCA_SUCCESS;
}

extern "C" tMCA_RESULT MCA_DisconnectReq(tMCA_CL mcl) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  // The channel closes through its state machine, so success here means that the request was
  // accepted, not that the channel is gone.
  mca_ccb_event(p_ccb, MCA_CCB_API_DISCONNECT_EVT, tMCA_EVT_DATA{});
  return MCA_SUCCESS;
}

/* ---- MDL operations ---- */

extern "C" tMCA_RESULT MCA_CreateMdl(tMCA_CL mcl, tMCA_DEP dep, uint16_t data_psm, uint16_t mdl_id,
                                     uint8_t peer_dep_id, uint8_t cfg, const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  // A control channel handles one request at a time. Our own unanswered request, a request of the
  // peer's still held, or congestion each make the caller wait.
  if (p_ccb->p_tx_req != nullptr || p_ccb->p_rx_msg != nullptr || p_ccb->cong) {
    MCA_TRACE_ERROR("pending req");
    return MCA_BUSY;
  }
  // The highest peer MDEP id accepted is 0x7F.
  if (peer_dep_id >= 0x80 || !mca_valid_mdl_id(mdl_id)) {
    MCA_TRACE_ERROR("bad peer dep id:%d or bad mdl id: %d ", peer_dep_id, mdl_id);
    return MCA_BAD_PARAMS;
  }
  // An MDL id may appear only once on a control channel, as requests and answers are matched by
  // it.
  if (mca_ccb_uses_mdl_id(p_ccb, mdl_id)) {
    MCA_TRACE_ERROR("mdl id: %d is used in the control link", mdl_id);
    return MCA_BAD_MDL_ID;
  }
  return mca_send_open_req(p_ccb, MCA_OP_MDL_CREATE_REQ, dep, data_psm, mdl_id, peer_dep_id, cfg, p_chnl_cfg);
}

extern "C" tMCA_RESULT MCA_CreateMdlRsp(tMCA_CL mcl, tMCA_DEP dep, uint16_t mdl_id, uint8_t cfg, uint8_t rsp_code,
                                        const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  if (p_ccb->cong) {
    MCA_TRACE_ERROR("congested");
    return MCA_BUSY;
  }
  const tMCA_CTRL_MSG *p_rx = held_request(p_ccb, MCA_OP_MDL_CREATE_REQ, mdl_id);
  // The answer must name the same MDEP as the peer's request, not just the same MDL id.
  if (p_rx == nullptr || p_rx->mdep_id != dep) {
    MCA_TRACE_ERROR("The given MCL is not expecting a MCA_CreateMdlRsp with the given parameters");
    return MCA_BAD_PARAMS;
  }
  return mca_send_open_rsp(p_ccb, MCA_OP_MDL_CREATE_RSP, dep, mdl_id, cfg, rsp_code, p_chnl_cfg);
}

extern "C" tMCA_RESULT MCA_ReconnectMdl(tMCA_CL mcl, tMCA_DEP dep, uint16_t data_psm, uint16_t mdl_id,
                                        const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  if (p_ccb->p_tx_req != nullptr || p_ccb->p_rx_msg != nullptr || p_ccb->cong) {
    MCA_TRACE_ERROR("pending req");
    return MCA_BUSY;
  }
  if (!mca_valid_mdl_id(mdl_id)) {
    MCA_TRACE_ERROR("bad mdl id: %d ", mdl_id);
    return MCA_BAD_PARAMS;
  }
  // Reconnecting is for an MDL that has no data channel block at the moment, so an id still in use
  // here is refused just as in MCA_CreateMdl.
  if (mca_ccb_uses_mdl_id(p_ccb, mdl_id)) {
    MCA_TRACE_ERROR("mdl id: %d is used in the control link", mdl_id);
    return MCA_BAD_MDL_ID;
  }
  // The two zeros are the peer's MDEP id and the configuration: a reconnect names its MDL by id
  // alone.
  return mca_send_open_req(p_ccb, MCA_OP_MDL_RECONNECT_REQ, dep, data_psm, mdl_id, 0, 0, p_chnl_cfg);
}

extern "C" tMCA_RESULT MCA_ReconnectMdlRsp(tMCA_CL mcl, tMCA_DEP dep, uint16_t mdl_id, uint8_t rsp_code,
                                           const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  if (p_ccb->cong) {
    MCA_TRACE_ERROR("congested");
    return MCA_BUSY;
  }
  // No MDEP is compared here, unlike in MCA_CreateMdlRsp, because a reconnect request names none.
  // The application supplies it in dep.
  if (held_request(p_ccb, MCA_OP_MDL_RECONNECT_REQ, mdl_id) == nullptr) {
    MCA_TRACE_ERROR("The given MCL is not expecting a MCA_ReconnectMdlRsp with the given parameters");
    return MCA_BAD_PARAMS;
  }
  return mca_send_open_rsp(p_ccb, MCA_OP_MDL_RECONNECT_RSP, dep, mdl_id, 0, rsp_code, p_chnl_cfg);
}

extern "C" tMCA_RESULT MCA_DataChnlCfg(tMCA_CL mcl, const tMCA_DATA_CHNL_CFG *p_chnl_cfg) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  tMCA_MDL_BLOCK *p_dcb = pending_mdl(p_ccb);
  // A non-zero lcid means that the data channel has already been requested, so a second call for
  // the same MDL is refused.
  if (p_dcb == nullptr || p_chnl_cfg == nullptr || p_dcb->lcid != 0) {
    MCA_TRACE_ERROR("The given MCL is not expecting this API:%d", p_ccb->status);
    return MCA_NO_RESOURCES;
  }
  p_dcb->p_chnl_cfg = p_chnl_cfg;
  // The record is set just before the open that uses it, and the MDL's handle goes along to tell
  // apart data channels that share one virtual PSM.
  BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_MCAP_DATA, p_ccb->sec_mask, p_ccb->data_vpsm, BTM_SEC_PROTO_MCA,
                       p_ccb->p_tx_req->dcb_idx);
  p_dcb->lcid = mca_l2c_open_req(p_ccb->peer_addr, p_ccb->data_vpsm, p_chnl_cfg);
  tMCA_TC_ENTRY *p_tbl = p_dcb->lcid != 0 ? mca_tc_tbl_dalloc(p_dcb) : nullptr;
  if (p_tbl == nullptr) return MCA_NO_RESOURCES;
  p_tbl->state = MCA_TC_ST_CONN;
  return MCA_SUCCESS;
}

extern "C" tMCA_RESULT MCA_Abort(tMCA_CL mcl) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  // An abort makes sense only while a create or reconnect of ours is pending. This is tested
  // before congestion, so a caller with nothing to abort is not told to try again.
  if (pending_mdl(p_ccb) == nullptr) {
    MCA_TRACE_ERROR("The given MCL is not expecting this API:%d", p_ccb->status);
    return MCA_NO_RESOURCES;
  }
  if (p_ccb->cong) {
    MCA_TRACE_ERROR("congested");
    return MCA_BUSY;
  }
  tMCA_CTRL_MSG *p_msg = mca_new_msg(MCA_OP_MDL_ABORT_REQ);
  if (p_msg == nullptr) return MCA_NO_RESOURCES;
  give(p_ccb, MCA_CCB_API_REQ_EVT, p_msg);
  return MCA_SUCCESS;
}

extern "C" tMCA_RESULT MCA_Delete(tMCA_CL mcl, uint16_t mdl_id) {
  tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(mcl);
  if (p_ccb == nullptr) return MCA_BAD_HANDLE;
  // Only congestion makes a delete wait here; a request already outstanding is not checked at this
  // level, unlike in MCA_CreateMdl.
  if (p_ccb->cong) {
    MCA_TRACE_ERROR("congested");
    return MCA_BUSY;
  }
  // MCA_ALL_MDL_ID is let through separately, as it stands for all MDLs and not for one id.
  if (mdl_id != MCA_ALL_MDL_ID && !mca_valid_mdl_id(mdl_id)) {
    MCA_TRACE_ERROR("bad mdl id: %d ", mdl_id);
    return MCA_BAD_PARAMS;
  }
  tMCA_CTRL_MSG *p_msg = mca_new_msg(MCA_OP_MDL_DELETE_REQ);
  if (p_msg == nullptr) return MCA_NO_RESOURCES;
  p_msg->mdl_id = mdl_id;
  give(p_ccb, MCA_CCB_API_REQ_EVT, p_msg);
  return MCA_SUCCESS;
}

/* ---- Data channels ---- */

extern "C" tMCA_RESULT MCA_CloseReq(tMCA_DL mdl) {
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(mdl);
  if (p_dcb == nullptr) return MCA_BAD_HANDLE;
  mca_dcb_event(p_dcb, MCA_DCB_API_CLOSE_EVT, tMCA_EVT_DATA{});
  return MCA_SUCCESS;
}

extern "C" tMCA_RESULT MCA_WriteReq(tMCA_DL mdl, BT_HDR *p_pkt) {
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(mdl);
  if (p_dcb == nullptr) return MCA_BAD_HANDLE;
  // On either early return the packet has not been touched, so it remains with the caller.
  if (p_dcb->cong) return MCA_BUSY;
  tMCA_EVT_DATA data;
  data.p_hdr = p_pkt;
  mca_dcb_event(p_dcb, MCA_DCB_API_WRITE_EVT, data);
  return MCA_SUCCESS;
}

extern "C" uint16_t MCA_GetL2CapChannel(tMCA_DL mdl) {
  const tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(mdl);
  // 0 means that the handle is unknown or that the MDL has no L2CAP channel yet; a caller cannot
  // tell the two apart.
  return p_dcb != nullptr ? p_dcb->lcid : 0;
}
