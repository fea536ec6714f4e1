// MCAP's control block, the transport table that maps L2CAP channels to
// control and data channels, and the transport events both channel kinds
// share.
#include <string.h>

#include "btu.h"
#include "mca_int.h"

// Zero initialisation leaves each transport entry and channel block free, because the unused and
// null states are 0.
tMCA_CB mca_cb;

// Exact PDU lengths in bytes, op code included, indexed by op code.
const uint8_t mca_std_msg_len[MCA_OP_MDL_DELETE_RSP + 1] = {4, 5, 5, 3, 4, 3, 4, 3, 4};

// The control channel's retransmission settings.
const tL2CAP_FCR_PARAMS mca_l2c_fcr_opts_def = {
    L2CAP_FCR_ERTM_MODE,
    1,     // transmit window
    20,    // max transmit
    2000,  // retransmission timeout, ms
    12000, // monitor timeout, ms
    1000,  // MPS
};

namespace {

tMCA_TC_ENTRY *mca_tc_tbl_alloc(uint16_t lcid) {
  // Only 16 local CIDs are mapped, 0x0040 to 0x004F; anything outside would index past lcid_tbl.
  if (lcid < MCA_FIRST_LCID || lcid >= MCA_FIRST_LCID + MCA_NUM_LCIDS) {
    MCA_TRACE_ERROR("lcid 0x%x outside the map", lcid);
    return nullptr;
  }
  for (uint8_t i = 0; i < MCA_NUM_TC_TBL; ++i) {
    tMCA_TC_ENTRY &tbl = mca_cb.tc_tbl[i];
    if (tbl.state != MCA_TC_ST_UNUSED) continue;
    tbl = tMCA_TC_ENTRY{};
    tbl.peer_mtu = MCA_DEFAULT_PEER_MTU;
    tbl.cfg_flags = 0;
    tbl.state = MCA_TC_ST_IDLE;
    tbl.lcid = lcid;
    // Lets a callback go from the lcid to its entry without a search: lcid 0x0042 uses slot 2. The
    // index must fit in the slot's uint8_t.
    mca_cb.lcid_tbl[lcid - MCA_FIRST_LCID] = i;
    return &tbl;
  }
  return nullptr;
}

}  // namespace

// The block's lcid must be set before the call. The entry keeps the block's handle instead of a
// pointer, and each event looks it up again.
tMCA_TC_ENTRY *mca_tc_tbl_calloc(tMCA_MCL_BLOCK *p_ccb) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_alloc(p_ccb->lcid);
  if (p_tbl == nullptr) return nullptr;
  p_tbl->tcid = MCA_CTRL_TCID;
  p_tbl->cb_idx = mca_ccb_to_hdl(p_ccb);
  p_tbl->my_mtu = MCA_CTRL_MTU;
  return p_tbl;
}

tMCA_TC_ENTRY *mca_tc_tbl_dalloc(tMCA_MDL_BLOCK *p_dcb) {
  tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_alloc(p_dcb->lcid);
  if (p_tbl == nullptr) return nullptr;
  // Adding 1 keeps data channels apart from MCA_CTRL_TCID, which is 0: type 0 becomes 1.
  p_tbl->tcid = static_cast<uint8_t>(p_dcb->p_cs->type + 1);
  p_tbl->cb_idx = mca_dcb_to_hdl(p_dcb);
  p_tbl->my_mtu = p_dcb->p_chnl_cfg != nullptr ? p_dcb->p_chnl_cfg->data_mtu : L2CAP_DEFAULT_MTU;
  return p_tbl;
}

tMCA_TC_ENTRY *mca_tc_tbl_by_lcid(uint16_t lcid) {
  if (lcid < MCA_FIRST_LCID || lcid >= MCA_FIRST_LCID + MCA_NUM_LCIDS) return nullptr;
  const uint8_t idx = mca_cb.lcid_tbl[lcid - MCA_FIRST_LCID];
  if (idx >= MCA_NUM_TC_TBL) return nullptr;
  tMCA_TC_ENTRY &tbl = mca_cb.tc_tbl[idx];
  // Freeing an entry leaves its slot in lcid_tbl unchanged, and untouched slots point to entry 0.
  // The state and lcid checks reject such leftovers.
  return (tbl.state != MCA_TC_ST_UNUSED && tbl.lcid == lcid) ? &tbl : nullptr;
}

void mca_free_tc_tbl_by_lcid(uint16_t lcid) {
  if (tMCA_TC_ENTRY *p_tbl = mca_tc_tbl_by_lcid(lcid)) p_tbl->state = MCA_TC_ST_UNUSED;
}

void mca_set_cfg_by_tbl(tL2CAP_CHNL_CFG *p_cfg, const tMCA_TC_ENTRY *p_tbl) {
  *p_cfg = tL2CAP_CHNL_CFG{};
  p_cfg->mtu_present = true;
  p_cfg->mtu = p_tbl->my_mtu;
  p_cfg->fcr_present = true;
  if (p_tbl->tcid == MCA_CTRL_TCID) {
    p_cfg->fcr = mca_l2c_fcr_opts_def;
    return;
  }
  const tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_tbl->cb_idx);
  // Without channel settings only the MTU is proposed.
  if (p_dcb == nullptr || p_dcb->p_chnl_cfg == nullptr) {
    p_cfg->fcr_present = false;
    return;
  }
  p_cfg->fcr = p_dcb->p_chnl_cfg->fcr_opt;
  // Bit 0x10 says whether the FCS option is sent and bit 0x01 gives its value: 0x11 sends 1, 0x10
  // sends 0, and 0x01 alone sends nothing.
  if (p_dcb->p_chnl_cfg->fcs & 0x10) {
    p_cfg->fcs_present = true;
    p_cfg->fcs = p_dcb->p_chnl_cfg->fcs & 0x01;
  }
}

// Called once both configuration halves are done. The event lives on this stack frame, so handlers
// must not keep the pointer.
void mca_tc_open_ind(tMCA_TC_ENTRY *p_tbl) {
  p_tbl->state = MCA_TC_ST_OPEN;
  tMCA_TC_EVT open{};
  open.peer_mtu = p_tbl->peer_mtu;
  open.lcid = p_tbl->lcid;
  // Only accepted connections carry the ACP flag, so its absence means we initiated the channel.
  open.param = (p_tbl->cfg_flags & MCA_L2C_CFG_CONN_ACP) ? 0 : 1;
  tMCA_EVT_DATA data;
  data.p_tc = &open;
  if (p_tbl->tcid == MCA_CTRL_TCID) {
    if (tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(static_cast<tMCA_CL>(p_tbl->cb_idx)))
      mca_ccb_event(p_ccb, MCA_CCB_LL_OPEN_EVT, data);
  } else if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(p_tbl->cb_idx)) {
    mca_dcb_event(p_dcb, MCA_DCB_TC_OPEN_EVT, data);
  }
}

void mca_tc_close_ind(tMCA_TC_ENTRY *p_tbl, uint16_t reason) {
  // A close that arrives twice for the same entry is passed on only once.
  if (p_tbl == nullptr || p_tbl->state == MCA_TC_ST_UNUSED) return;
  tMCA_TC_EVT close{};
  close.reason = reason;
  close.lcid = p_tbl->lcid;
  close.param = (p_tbl->cfg_flags & MCA_L2C_CFG_DISCN_INT) ? 1 : 0;
  // Copied out first, because a freed entry can be taken again while the event is being handled.
  const uint8_t tcid = p_tbl->tcid;
  const uint16_t cb_idx = p_tbl->cb_idx;
  // The entry goes before the event, so nothing the event does finds it.
  p_tbl->cfg_flags = 0;
  p_tbl->peer_mtu = MCA_DEFAULT_PEER_MTU;
  p_tbl->state = MCA_TC_ST_UNUSED;
  tMCA_EVT_DATA data;
  data.p_tc = &close;
  if (tcid == MCA_CTRL_TCID) {
    if (tMCA_MCL_BLOCK *p_ccb = mca_ccb_by_hdl(static_cast<tMCA_CL>(cb_idx)))
      mca_ccb_event(p_ccb, MCA_CCB_LL_CLOSE_EVT, data);
  } else if (tMCA_MDL_BLOCK *p_dcb = mca_dcb_by_hdl(cb_idx)) {
    mca_dcb_event(p_dcb, MCA_DCB_TC_CLOSE_EVT, data);
  }
}

// Takes the pointer's address so it can be nulled, which makes a second call on the same variable
// harmless.
void mca_free_buf(void **p_buf) {
  if (p_buf != nullptr && *p_buf != nullptr) {
    GKI_freebuf(*p_buf);
    *p_buf = nullptr;
  }
}

void mca_stop_timer(tMCA_MCL_BLOCK *p_ccb) {
  // The timer's event field also tells whether it is running: it is cleared here and on expiry, so
  // a stopped timer is not stopped again.
  if (p_ccb->timer_entry.event == BTU_TTYPE_MCA_CCB_RSP) {
    btu_stop_timer(&p_ccb->timer_entry);
    p_ccb->timer_entry.event = 0;
  }
}

// The length is the caller's duty: the header, L2CAP_MIN_OFFSET and len together must fit in the
// MCA_CTRL_MTU bytes requested.
BT_HDR *mca_ctrl_pdu(const uint8_t *p_bytes, uint16_t len) {
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(MCA_CTRL_MTU));
  if (p_pkt == nullptr) return nullptr;
  p_pkt->event = 0;
  p_pkt->layer_specific = 0;
  p_pkt->offset = L2CAP_MIN_OFFSET;
  p_pkt->len = len;
  memcpy(p_pkt->data + p_pkt->offset, p_bytes, len);
  return p_pkt;
}

extern "C" void mca_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == nullptr || p_tle->event != BTU_TTYPE_MCA_CCB_RSP) return;
  // Marks the timer as expired before the event is handled; clearing it afterwards would wipe the
  // mark of a timer the handler had started again.
  p_tle->event = 0;
  auto *p_ccb = reinterpret_cast<tMCA_MCL_BLOCK *>(p_tle->param);
  // A timeout for a control channel that has since gone idle is dropped.
  if (p_ccb != nullptr && p_ccb->state != MCA_CCB_NULL_ST) mca_ccb_event(p_ccb, MCA_CCB_RSP_TOUT_EVT, tMCA_EVT_DATA{});
}
