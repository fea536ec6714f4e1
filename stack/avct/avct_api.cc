// AVCTP's API: registration, connections, browsing and messages.
#include <string.h>

#include "avct_int.h"
#include "btm_api.h"

// Turns the callers' requests into events for two state machines, one for control links and one
// for browsing channels. A caller's handle is the index of a connection block (ccb), which points
// to its link block (lcb) and, when browsing, to a browse block (bcb). Link and browse block pair
// up by number, the link's allocated value less one being the browse index. AVCT_Register must
// come first, as it resets all of this; a successful return means that a request was accepted, not
// that a channel is open.
tAVCT_CB avct_cb;

extern "C" void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask) {
  AVCT_TRACE_API("AVCT_Register");
  L2CA_Register(AVCT_PSM, &avct_l2c_appl);
  BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_AVCTP, sec_mask, AVCT_PSM, 0, 0);
  BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_AVCTP, sec_mask, AVCT_PSM, 0, 0);
  // The browse blocks' saved messages and the transmit queues go with the
  // control block.
  avct_cb = tAVCT_CB{};
  L2CA_Register(AVCT_BR_PSM, &avct_l2c_br_appl);
  BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_AVCTP_BROWSE, sec_mask, AVCT_BR_PSM, 0, 0);
  BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_AVCTP_BROWSE, sec_mask, AVCT_BR_PSM, 0, 0);
  // The trace level, MTUs and queues are set only now because the reset above would have wiped
  // them.
  avct_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  // Sizes below the protocol's minimum are raised to it rather than refused.
  avct_cb.mtu_br = mtu_br < AVCT_MIN_BROWSE_MTU ? AVCT_MIN_BROWSE_MTU : mtu_br;
  avct_cb.mtu = mtu < AVCT_MIN_CONTROL_MTU ? AVCT_MIN_CONTROL_MTU : mtu;
  for (tAVCT_LCB &lcb : avct_cb.lcb) GKI_init_q(&lcb.tx_q);
}

extern "C" void AVCT_Deregister(void) {
  AVCT_TRACE_API("AVCT_Deregister");
  L2CA_Deregister(AVCT_PSM);
}

extern "C" uint16_t AVCT_CreateConn(uint8_t *p_handle, const tAVCT_CC *p_cc, const BD_ADDR peer_addr) {
  AVCT_TRACE_API("AVCT_CreateConn: %d, control:%d", p_cc->role, p_cc->control);
  tAVCT_CCB *p_ccb = avct_ccb_alloc(p_cc);
  if (p_ccb == nullptr) return AVCT_NO_RESOURCES;
  *p_handle = avct_ccb_to_idx(p_ccb);
  AVCT_TRACE_API("Create conn handle:%d", *p_handle);
  // An acceptor is finished here: it holds a handle but no link until a peer connects.
  if (p_cc->role != AVCT_INT) return AVCT_SUCCESS;
  tAVCT_LCB *p_lcb = avct_lcb_by_bd(peer_addr);
  if (p_lcb == nullptr) {
    p_lcb = avct_lcb_alloc(peer_addr);
    if (p_lcb == nullptr) {
      avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
      return AVCT_NO_RESOURCES;
    }
  } else if (avct_lcb_has_pid(p_lcb, p_cc->pid) != nullptr) {
    // A PID may be used once per link, since incoming messages are matched to a connection by PID.
    // Only a link that already existed needs the check.
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
    return AVCT_PID_IN_USE;
  }
  p_ccb->p_lcb = p_lcb;
  AVCT_TRACE_DEBUG("ch_state: %d", p_lcb->ch_state);
  tAVCT_LCB_EVT data{};
  data.p_ccb = p_ccb;
  avct_lcb_event(p_lcb, AVCT_LCB_UL_BIND_EVT, &data);
  return AVCT_SUCCESS;
}

extern "C" uint16_t AVCT_RemoveConn(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveConn");
  tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // Without a link there is no channel to close, so the block is freed directly; otherwise the
  // link's state machine handles the release.
  if (p_ccb->p_lcb == nullptr) {
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
    return AVCT_SUCCESS;
  }
  tAVCT_LCB_EVT data{};
  data.p_ccb = p_ccb;
  avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_UNBIND_EVT, &data);
  return AVCT_SUCCESS;
}

extern "C" uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role) {
  AVCT_TRACE_API("AVCT_CreateBrowse: %d", role);
  tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // Set for acceptors too: AVCT_MsgReq reads this mark to let them send before a browse block is
  // attached.
  p_ccb->allocated |= AVCT_ALOC_BCB;
  if (role != AVCT_INT) return AVCT_SUCCESS;
  if (p_ccb->p_lcb == nullptr) return AVCT_NOT_OPEN;
  // The link's allocated value counts from 1: link 1 uses bcb[0], link 2 uses bcb[1].
  tAVCT_BCB *p_bcb = &avct_cb.bcb[p_ccb->p_lcb->allocated - 1];
  p_ccb->p_bcb = p_bcb;
  p_bcb->allocated = p_ccb->p_lcb->allocated;
  tAVCT_LCB_EVT data{};
  data.p_ccb = p_ccb;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &data);
  return AVCT_SUCCESS;
}

extern "C" uint16_t AVCT_RemoveBrowse(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveBrowse");
  tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // Having no browse block is not an error; there is simply nothing to release.
  if (p_ccb->p_bcb != nullptr) {
    tAVCT_LCB_EVT data{};
    data.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &data);
  }
  return AVCT_SUCCESS;
}

extern "C" uint16_t AVCT_GetBrowseMtu(uint8_t handle) {
  const tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  return p_ccb != nullptr && p_ccb->p_bcb != nullptr ? p_ccb->p_bcb->peer_mtu : AVCT_MIN_BROWSE_MTU;
}

extern "C" uint16_t AVCT_GetPeerMtu(uint8_t handle) {
  const tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  return p_ccb != nullptr && p_ccb->p_lcb != nullptr ? p_ccb->p_lcb->peer_mtu : L2CAP_DEFAULT_MTU;
}

// Takes over p_msg: each error path with a buffer frees it, so the caller must not touch it after
// the call, whatever the result. Success does not prove delivery, as avct_bcb_send_msg may still
// drop a message that is too long.
extern "C" uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR *p_msg) {
  AVCT_TRACE_API("AVCT_MsgReq");
  if (p_msg == nullptr) return AVCT_NO_RESOURCES;
  tAVCT_CCB *p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) {
    GKI_freebuf(p_msg);
    return AVCT_BAD_HANDLE;
  }
  if (p_ccb->p_lcb == nullptr) {
    GKI_freebuf(p_msg);
    return AVCT_NOT_OPEN;
  }
  tAVCT_LCB_EVT data{};
  data.ul_msg = {p_msg, p_ccb, label, cr};
  // The caller chooses the channel through the buffer's layer_specific field.
  if (p_msg->layer_specific == AVCT_DATA_BROWSE) {
    // A connection that reserved browsing but has no block yet is attached here, so its first
    // message can open the channel.
    if (p_ccb->p_bcb == nullptr && (p_ccb->allocated & AVCT_ALOC_BCB) != 0) {
      p_ccb->p_bcb = &avct_cb.bcb[p_ccb->p_lcb->allocated - 1];
    }
    if (p_ccb->p_bcb == nullptr) {
      AVCT_TRACE_ERROR("AVCT_MsgReq: browsing is not set up");
      GKI_freebuf(p_msg);
      return AVCT_BAD_HANDLE;
    }
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_MSG_EVT, &data);
    return AVCT_SUCCESS;
  }
  avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_MSG_EVT, &data);
  return AVCT_SUCCESS;
}

extern "C" uint8_t AVCT_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&avct_cb.trace_level, new_level);
}
