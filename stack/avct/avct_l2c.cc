// AVCTP's L2CAP side: the callbacks of PSM 0x17 (control channels, basic
// mode) and PSM 0x1B (browsing channels, enhanced retransmission mode),
// their configuration both ways and the collision of two channels to one
// peer.
#include <string.h>

#include "avct_int.h"

// Turns L2CAP's callbacks for control and browsing channels into events of the link state machine.
// Connect indications find their block by the peer's address, the others by channel id; the
// callbacks keep the channel's own state (connecting, configuring, open) in that block and hand on
// open, close, data and congestion events. A channel counts as open only when both directions are
// configured, in either order. A link block can know two control channels for a while after a
// collision, so the control callbacks compare ids before they act, while a browse block holds a
// single channel.
const tL2CAP_FCR_PARAMS avct_l2c_br_fcr_opts_def = {L2CAP_FCR_ERTM_MODE, 32, 3, 2000, 12000, 0};
// Goes with both answers to a browsing connect request; its mode has to agree with the options
// that send_config proposes afterwards.
const tL2CAP_ERTM_SETUP avct_l2c_br_ertm_info = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 3, 3, 3, 3};

namespace {

// Sends our half of the configuration. The record starts zeroed, so only options marked present
// here are proposed; the peer's answer arrives in the matching config_cfm callback.
void send_config(uint16_t lcid, uint16_t mtu, bool browse) {
  tL2CAP_CHNL_CFG cfg{};
  cfg.mtu_present = true;
  cfg.mtu = mtu;
  if (browse) {
    cfg.fcr_present = true;
    cfg.fcr = avct_l2c_br_fcr_opts_def;
  }
  L2CA_ConfigReq(lcid, &cfg);
}

// A passive connection on the link yields to the peer's channel.
bool avct_l2c_is_passive(const tAVCT_LCB *p_lcb) {
  for (const tAVCT_CCB &ccb : avct_cb.ccb) {
    // Connections without the link bit or on another link have no say; one passive connection
    // among the rest is enough.
    if ((ccb.allocated & AVCT_ALOC_LCB) != 0 && ccb.p_lcb == p_lcb) {
      AVCT_TRACE_DEBUG("avct_l2c_is_ct control:x%x", ccb.cc.control);
      if ((ccb.cc.control & AVCT_PASSIVE) != 0) return true;
    }
  }
  return false;
}

// Answers a peer that opens a control channel to us. An unknown peer gets a new link block, whose
// machine stays idle until configuration ends and the open event offers the link to waiting
// acceptors. For a known peer the new channel is accepted only if a passive connection is on the
// link and the present channel is not open yet.
void avct_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  tAVCT_LCB *p_lcb = avct_lcb_by_bd(bd_addr);
  uint16_t result = L2CAP_CONN_OK;
  if (p_lcb == nullptr) {
    p_lcb = avct_lcb_alloc(bd_addr);
    if (p_lcb == nullptr) result = L2CAP_CONN_NO_RESOURCES;
  } else if (avct_l2c_is_passive(p_lcb) && p_lcb->ch_state != AVCT_CH_OPEN) {
    // The earlier channel's id moves aside, so that its late callbacks still find this block while
    // ch_lcid goes to the peer's channel. With 0x41 for the earlier one and 0x42 for the peer's,
    // the block ends up with conflict_lcid 0x41 and ch_lcid 0x42.
    p_lcb->conflict_lcid = p_lcb->ch_lcid;
    AVCT_TRACE_DEBUG("avct_l2c_connect_ind_cback conflict_lcid:0x%x", p_lcb->conflict_lcid);
  } else {
    result = L2CAP_CONN_NO_RESOURCES;
  }
  L2CA_ConnectRsp(bd_addr, id, lcid, result, L2CAP_CONN_OK);
  if (result != L2CAP_CONN_OK) return;
  p_lcb->ch_state = AVCT_CH_CFG;
  p_lcb->ch_lcid = lcid;
  // The channel given up in a collision may have finished one direction already, so the flags
  // start again for the new one.
  p_lcb->ch_flags = 0;
  send_config(lcid, avct_cb.mtu, false);
}

// Carries on with a channel we asked for. Success starts the configuration; a failure becomes a
// close event, which in the opening state reports the failed connection to its users and then
// frees the block.
void avct_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  AVCT_TRACE_DEBUG("avct_l2c_connect_cfm_cback lcid:0x%x result: %d ch_state: %d, conflict_lcid:0x%x", lcid, result,
                   p_lcb->ch_state, p_lcb->conflict_lcid);
  if (p_lcb->ch_state == AVCT_CH_CONN && p_lcb->ch_lcid == lcid) {
    if (result == L2CAP_CONN_OK) {
      p_lcb->ch_state = AVCT_CH_CFG;
      p_lcb->ch_flags = 0;
      send_config(lcid, avct_cb.mtu, false);
      return;
    }
    if (p_lcb->conflict_lcid == lcid) {
      p_lcb->conflict_lcid = 0;
      return;
    }
    tAVCT_LCB_EVT data{};
    data.result = result;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &data);
    return;
  }
  // After a collision ch_lcid names the peer's channel, so the answer to our own request ends here
  // and the state machine hears nothing of it. In the example above, a result for 0x41 touches
  // only conflict_lcid.
  if (p_lcb->conflict_lcid == lcid) {
    // Our channel lost the collision: it goes once it is up.
    if (result == L2CAP_CONN_OK) L2CA_DisconnectReq(lcid);
    p_lcb->conflict_lcid = 0;
  }
}

// Notes one finished direction and raises the open event once both are in: the flags go from 0x01
// or 0x02 to 0x03. A direction reported again returns early, so a later reconfiguration does not
// raise a second open event.
void config_done(tAVCT_LCB *p_lcb, uint8_t flag) {
  if ((p_lcb->ch_flags & flag) != 0) return;
  p_lcb->ch_flags |= flag;
  if ((p_lcb->ch_flags & (AVCT_L2C_CFG_IND_DONE | AVCT_L2C_CFG_CFM_DONE)) !=
      (AVCT_L2C_CFG_IND_DONE | AVCT_L2C_CFG_CFM_DONE))
    return;
  p_lcb->ch_state = AVCT_CH_OPEN;
  tAVCT_LCB_EVT data{};
  avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, &data);
}

void avct_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  // The lookup also matches a channel that lost a collision, hence the second comparison.
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  // This limits the packets that avct_lcb_send_msg builds. A peer that names no MTU gets the
  // default.
  p_lcb->peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : AVCT_DEFAULT_MTU;
  // The answer is made from an emptied record, so the peer's options are not echoed; only the
  // flags carry over.
  const uint16_t flags = p_cfg->flags;
  *p_cfg = tL2CAP_CHNL_CFG{};
  p_cfg->flags = flags;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
  config_done(p_lcb, AVCT_L2C_CFG_IND_DONE);
}

void avct_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid || p_lcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    AVCT_TRACE_ERROR("ERROR avct_l2c_config_cfm_cback L2CA_DisconnectReq %d ", p_lcb->ch_state);
    // Kept until the disconnect is confirmed, because only then is the close reported, and the
    // confirmation's own result would not tell of the refusal.
    p_lcb->ch_result = p_cfg->result;
    L2CA_DisconnectReq(lcid);
    return;
  }
  config_done(p_lcb, AVCT_L2C_CFG_CFM_DONE);
}

void avct_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  // The peer is answered whether or not a block still knows the channel.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (p_lcb == nullptr) return;
  if (p_lcb->ch_lcid != lcid) {
    // Our channel that lost a collision.
    p_lcb->conflict_lcid = 0;
    return;
  }
  tAVCT_LCB_EVT data{};
  data.result = AVCT_RESULT_FAIL;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &data);
}

void avct_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  tAVCT_LCB_EVT data{};
  data.result = p_lcb->ch_result != 0 ? p_lcb->ch_result : result;
  // Cleared before the event, since the event's actions can free the block and hand its slot back.
  p_lcb->ch_result = 0;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &data);
}

void avct_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) {
    AVCT_TRACE_ERROR("ERROR -> avct_l2c_data_ind_cback drop buffer");
    GKI_freebuf(p_buf);
    return;
  }
  tAVCT_LCB_EVT data{};
  // The buffer goes with the event: from here on the action that the state selects must keep it,
  // pass it on or free it.
  data.p_buf = p_buf;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_MSG_EVT, &data);
}

void avct_l2c_congestion_ind_cback(uint16_t lcid, bool congested) {
  tAVCT_LCB *p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  tAVCT_LCB_EVT data{};
  data.cong = congested;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CONG_EVT, &data);
}

// ---- Browsing ----

void avct_l2c_br_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  tAVCT_LCB *p_lcb = avct_lcb_by_bd(bd_addr);
  tAVCT_BCB *p_bcb = p_lcb != nullptr ? avct_bcb_by_lcb(p_lcb) : nullptr;
  // Browsing needs a control link to the same peer, and each link has a single browse block;
  // without the first, or with the second taken, the request is refused.
  if (p_bcb == nullptr || p_bcb->allocated != 0) {
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, L2CAP_CONN_OK, &avct_l2c_br_ertm_info);
    return;
  }
  // The link block's number marks the browse block as taken, and the lookup by channel id finds
  // only blocks so marked.
  p_bcb->allocated = p_lcb->allocated;
  L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, L2CAP_CONN_OK, &avct_l2c_br_ertm_info);
  p_bcb->ch_state = AVCT_CH_CFG;
  p_bcb->ch_lcid = lcid;
  p_bcb->ch_flags = 0;
  send_config(lcid, avct_cb.mtu_br, true);
}

void avct_l2c_br_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  // A confirmation is of use only while the channel waits for one.
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CONN) return;
  if (result == L2CAP_CONN_OK) {
    p_bcb->ch_state = AVCT_CH_CFG;
    p_bcb->ch_flags = 0;
    send_config(lcid, avct_cb.mtu_br, true);
    return;
  }
  tAVCT_LCB_EVT data{};
  data.result = result;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &data);
}

void br_config_done(tAVCT_BCB *p_bcb, uint8_t flag) {
  if ((p_bcb->ch_flags & flag) != 0) return;
  p_bcb->ch_flags |= flag;
  if ((p_bcb->ch_flags & (AVCT_L2C_CFG_IND_DONE | AVCT_L2C_CFG_CFM_DONE)) !=
      (AVCT_L2C_CFG_IND_DONE | AVCT_L2C_CFG_CFM_DONE))
    return;
  p_bcb->ch_state = AVCT_CH_OPEN;
  tAVCT_LCB_EVT data{};
  avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, &data);
}

// Settles how much we may send on the browsing channel. An MTU below the minimum is refused with
// the minimum as counter-proposal; one above our maximum is accepted but cut to it.
void avct_l2c_br_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  // The accepting answer reuses the peer's record, so these two options are taken out to keep them
  // from being echoed.
  p_cfg->qos_present = false;
  p_cfg->flush_tout_present = false;
  const uint16_t announced = p_cfg->mtu_present ? p_cfg->mtu : AVCT_DEFAULT_MTU;
  if (announced < AVCT_MIN_BROWSE_MTU) {
    const uint16_t flags = p_cfg->flags;
    *p_cfg = tL2CAP_CHNL_CFG{};
    p_cfg->flags = flags;
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p_cfg->mtu_present = true;
    p_cfg->mtu = AVCT_MIN_BROWSE_MTU;
    L2CA_ConfigRsp(lcid, p_cfg);
    // The direction is not marked done, so the channel cannot open until a later request from the
    // peer is accepted.
    return;
  }
  p_bcb->peer_mtu = announced > AVCT_MAX_BROWSE_MTU ? AVCT_MAX_BROWSE_MTU : announced;
  AVCT_TRACE_DEBUG("avct_l2c_br_config_ind_cback peer_mtu:%d use:%d", announced, p_bcb->peer_mtu);
  // The echoed value has to be the one we will use: a peer announcing more than the maximum reads
  // the maximum here.
  if (p_cfg->mtu_present) p_cfg->mtu = p_bcb->peer_mtu;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
  br_config_done(p_bcb, AVCT_L2C_CFG_IND_DONE);
}

void avct_l2c_br_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    AVCT_TRACE_ERROR("ERROR avct_l2c_br_config_cfm_cback L2CA_DisconnectReq %d ", p_bcb->ch_state);
    p_bcb->ch_result = p_cfg->result;
    L2CA_DisconnectReq(lcid);
    return;
  }
  br_config_done(p_bcb, AVCT_L2C_CFG_CFM_DONE);
}

void avct_l2c_br_disconnect_ind_cback(uint16_t lcid, bool ack_needed) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT data{};
  data.result = AVCT_RESULT_FAIL;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &data);
}

void avct_l2c_br_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT data{};
  // A refusal saved by the configuration callback takes precedence over the confirmation's own
  // result.
  data.result = p_bcb->ch_result != 0 ? p_bcb->ch_result : result;
  p_bcb->ch_result = 0;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &data);
}

void avct_l2c_br_data_ind_cback(uint16_t lcid, BT_HDR *p_buf) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) {
    AVCT_TRACE_ERROR("ERROR -> avct_l2c_br_data_ind_cback drop buffer");
    GKI_freebuf(p_buf);
    return;
  }
  tAVCT_LCB_EVT data{};
  data.p_buf = p_buf;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_MSG_EVT, &data);
}

void avct_l2c_br_congestion_ind_cback(uint16_t lcid, bool congested) {
  tAVCT_BCB *p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT data{};
  data.cong = congested;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CONG_EVT, &data);
}

}  // namespace

// Entries are matched by position, so their order must follow the members of tL2CAP_APP_CBACKS.
const tL2CAP_APP_CBACKS avct_l2c_appl = {
    avct_l2c_connect_ind_cback,    avct_l2c_connect_cfm_cback,    nullptr, avct_l2c_config_ind_cback,
    avct_l2c_config_cfm_cback,     avct_l2c_disconnect_ind_cback, avct_l2c_disconnect_cfm_cback,
    nullptr,                       avct_l2c_data_ind_cback,       avct_l2c_congestion_ind_cback,
    nullptr,
};

const tL2CAP_APP_CBACKS avct_l2c_br_appl = {
    avct_l2c_br_connect_ind_cback,    avct_l2c_br_connect_cfm_cback,    nullptr, avct_l2c_br_config_ind_cback,
    avct_l2c_br_config_cfm_cback,     avct_l2c_br_disconnect_ind_cback, avct_l2c_br_disconnect_cfm_cback,
    nullptr,                          avct_l2c_br_data_ind_cback,       avct_l2c_br_congestion_ind_cback,
    nullptr,
};
