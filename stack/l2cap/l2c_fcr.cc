// Negotiation of the retransmission and flow control option: which modes a
// channel may still ask for, our request and response options, the judging
// of the peer's request, and the retry after a refusal. Every channel's
// configuration passes through here, basic ones included.
#include "btu.h"
#include "l2c_int.h"

namespace {

// Stands in for an MPS of 0 in our own request, which means that no size was chosen.
constexpr uint16_t kDefaultMps = 1010;
constexpr uint16_t kMaxMps = 1679;
constexpr uint16_t kDefaultRetransTout = 2000;  // ms
constexpr uint16_t kDefaultMonitorTout = 12000;  // ms
constexpr uint16_t kConfigTout = 30;  // s
constexpr uint8_t kMaxTxWindow = 63;  // the largest window the 6-bit sequence numbers allow

// Once RECONFIG_FLAG is set in config_done the mode is settled. Our request then leaves the option
// out, and a refusal no longer leads to another mode.
bool is_first_config(const tL2C_CCB *p_ccb) { return (p_ccb->config_done & RECONFIG_FLAG) == 0; }

bool is_known_mode(uint8_t mode) {
  return mode == L2CAP_FCR_BASIC_MODE || mode == L2CAP_FCR_ERTM_MODE || mode == L2CAP_FCR_STREAM_MODE;
}

}  // namespace

// Narrows allowed_modes to what the peer's feature bits also offer and stores the result in the
// channel. Bits are only cleared, so a repeated call is harmless. Basic needs no feature bit: with
// basic and ERTM allowed and a peer that reports streaming alone, basic is left. Without a link
// the features count as 0. A return of 0 means no common mode.
extern "C" uint8_t l2c_fcr_chk_chan_modes(tL2C_CCB *p_ccb) {
  const uint32_t peer = p_ccb->p_lcb != nullptr ? p_ccb->p_lcb->peer_ext_features : 0;
  if ((peer & L2CAP_EXTFEA_ERTM) == 0) p_ccb->ertm.allowed_modes &= static_cast<uint8_t>(~L2CAP_FCR_CHAN_OPT_ERTM);
  if ((peer & L2CAP_EXTFEA_STREAM) == 0)
    p_ccb->ertm.allowed_modes &= static_cast<uint8_t>(~L2CAP_FCR_CHAN_OPT_STREAM);
  if (p_ccb->ertm.allowed_modes == 0) L2CAP_TRACE_EVENT("L2CAP - Peer does not support our desired channel types");
  return p_ccb->ertm.allowed_modes;
}

extern "C" bool l2c_fcr_adj_our_req_options(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  tL2CAP_FCR_PARAMS *p_fcr = &p_cfg->fcr;
  // The channel's preferred_mode wins over the mode in the passed configuration, so everything
  // below starts from it.
  if (p_fcr->mode != p_ccb->ertm.preferred_mode) {
    L2CAP_TRACE_WARNING("l2c_fcr_adj_our_req_options - preferred_mode (%d), does not match mode (%d)",
                        p_ccb->ertm.preferred_mode, p_fcr->mode);
    p_fcr->mode = p_ccb->ertm.preferred_mode;
  }
  if (p_ccb->ertm.allowed_modes == L2CAP_FCR_CHAN_OPT_BASIC) {
    if (p_cfg->fcr_present && p_fcr->mode != L2CAP_FCR_BASIC_MODE)
      L2CAP_TRACE_WARNING("l2c_fcr_adj_our_req_options (mode %d): ERROR: No FCR options set using BASIC mode",
                          p_fcr->mode);
    p_fcr->mode = L2CAP_FCR_BASIC_MODE;
  }

  // A reconfiguration keeps the mode the channel has.
  if (!p_cfg->fcr_present || !is_first_config(p_ccb)) {
    p_ccb->local_cfg.fcr_present = false;
    return true;
  }
  // The peer's features are applied only now, so a reconfiguration can neither shrink
  // allowed_modes nor disconnect the channel here.
  if (l2c_fcr_chk_chan_modes(p_ccb) == 0) {
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }
  // Tested again because the masking may just have removed everything but basic. The option is
  // then left out of the request altogether, along with the FCS and extended flow settings.
  if (p_ccb->ertm.allowed_modes == L2CAP_FCR_CHAN_OPT_BASIC) {
    p_cfg->fcr_present = false;
    p_cfg->fcs_present = false;
    p_cfg->ext_fs_present = false;
    p_fcr->mode = L2CAP_FCR_BASIC_MODE;
  }
  const uint32_t peer = p_ccb->p_lcb != nullptr ? p_ccb->p_lcb->peer_ext_features : 0;
  // The order of these two checks matters: a mode changed from streaming to ERTM here is itself
  // tested against the peer's features by the next one.
  if (p_fcr->mode == L2CAP_FCR_STREAM_MODE && (peer & L2CAP_EXTFEA_STREAM) == 0) {
    L2CAP_TRACE_DEBUG("L2C CFG: mode is STREAM, but peer does not support; Try ERTM");
    p_fcr->mode = L2CAP_FCR_ERTM_MODE;
  }
  if (p_fcr->mode == L2CAP_FCR_ERTM_MODE && (peer & L2CAP_EXTFEA_ERTM) == 0) {
    L2CAP_TRACE_DEBUG("L2C CFG: mode is ERTM, but peer does not support; Try BASIC");
    p_fcr->mode = L2CAP_FCR_BASIC_MODE;
  }

  if (p_fcr->mode != L2CAP_FCR_BASIC_MODE) {
    // What we receive is reassembled in the user's receive pool.
    if (p_cfg->mtu_present && p_cfg->mtu > p_ccb->rx_mtu_limit) {
      L2CAP_TRACE_WARNING("L2CAP - MTU: %u  larger than buf size: %u", p_cfg->mtu, p_ccb->rx_mtu_limit);
      return false;
    }
    // An explicit MPS above the receive limit is refused, not trimmed; one within it is still
    // capped at kMaxMps. With a limit of 4000, 2000 becomes 1679, 5000 fails, and 0 becomes 1010.
    if (p_fcr->mps == 0) {
      p_fcr->mps = kDefaultMps;
    } else if (p_fcr->mps > p_ccb->rx_mtu_limit) {
      L2CAP_TRACE_WARNING("L2CAP - MPS  %u  invalid  MTU: %u", p_fcr->mps, p_ccb->rx_mtu_limit);
      return false;
    }
    if (p_fcr->mps > kMaxMps) p_fcr->mps = kMaxMps;
  } else {
    p_cfg->fcs_present = false;
    p_cfg->ext_fs_present = false;
  }
  // The later steps take our side from this copy: the mode and window proposed back to the peer,
  // the window limit in our response, and the mode compared after a refusal.
  p_ccb->local_cfg.fcr = *p_fcr;
  return true;
}

// Judges the peer's request and returns a verdict; it does not disconnect by itself. OK stores the
// adjusted values in peer_cfg, UNACCEPTABLE leaves our counterproposal in p_cfg for the response,
// and DISCONNECT asks the caller to end the channel. The channel must have a link, as p_lcb is
// used unchecked.
extern "C" uint8_t l2c_fcr_process_peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  // The peer's request shows it knows our features (some peers never answer
  // the Information Request).
  p_ccb->p_lcb->info_rsp_wait = false;
  L2CAP_TRACE_EVENT(
      "l2c_fcr_process_peer_cfg_req() CFG fcr_present:%d fcr.mode:%d CCB FCR mode:%d preferred: %u allowed:%u",
      p_cfg->fcr_present, p_cfg->fcr.mode, p_ccb->local_cfg.fcr.mode, p_ccb->ertm.preferred_mode,
      p_ccb->ertm.allowed_modes);

  uint8_t fcr_ok = L2CAP_PEER_CFG_OK;
  // The mode is judged even when fcr_present is false, so the field must hold a meaningful value
  // by then.
  if (p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    if ((p_ccb->ertm.allowed_modes & L2CAP_FCR_CHAN_OPT_BASIC) == 0) fcr_ok = L2CAP_PEER_CFG_DISCONNECT;
  } else if (p_cfg->fcr.mode != p_ccb->ertm.preferred_mode) {
    // Example: we prefer ERTM and the peer asks for streaming. The first request gets our mode,
    // window and retry count back as UNACCEPTABLE, a second one gives DISCONNECT.
    if (!is_known_mode(p_cfg->fcr.mode) || p_ccb->ertm.preferred_mode == L2CAP_FCR_ERTM_MODE) {
      // Our own mode is proposed back.
      p_cfg->fcr.mode = p_ccb->local_cfg.fcr.mode;
      p_cfg->fcr.tx_win_sz = p_ccb->local_cfg.fcr.tx_win_sz;
      p_cfg->fcr.max_transmit = p_ccb->local_cfg.fcr.max_transmit;
      fcr_ok = L2CAP_PEER_CFG_UNACCEPTABLE;
    } else if (p_ccb->ertm.preferred_mode == L2CAP_FCR_BASIC_MODE) {
      // Basic mode has no window, retries, timeouts or segment size, so the counterproposal
      // carries zeros for them.
      p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
      p_cfg->fcr.tx_win_sz = p_cfg->fcr.max_transmit = 0;
      p_cfg->fcr.rtrans_tout = p_cfg->fcr.mon_tout = p_cfg->fcr.mps = 0;
      p_ccb->local_cfg.fcr.rtrans_tout = p_ccb->local_cfg.fcr.mon_tout = p_ccb->local_cfg.fcr.mps = 0;
      fcr_ok = L2CAP_PEER_CFG_UNACCEPTABLE;
    } else if (p_cfg->fcr.mode != L2CAP_FCR_ERTM_MODE ||
               (p_ccb->ertm.allowed_modes & L2CAP_FCR_CHAN_OPT_ERTM) == 0) {
      // We prefer streaming: only ERTM, when we allow it, is taken instead.
      fcr_ok = L2CAP_PEER_CFG_DISCONNECT;
    }
    // The peer is told our mode once; asking again ends the channel.
    if (fcr_ok == L2CAP_PEER_CFG_UNACCEPTABLE) {
      if (p_ccb->peer_mode_rejected)
        fcr_ok = L2CAP_PEER_CFG_DISCONNECT;
      else
        p_ccb->peer_mode_rejected = true;
    }
  }
  // A refused mode leaves before peer_cfg is touched, so peer_cfg.fcr holds only accepted values.
  if (fcr_ok != L2CAP_PEER_CFG_OK) return fcr_ok;
  // The peer's window bounds what we may send unacknowledged: with 0 nothing
  // would ever go.
  if (p_cfg->fcr_present && p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE &&
      (p_cfg->fcr.tx_win_sz == 0 || p_cfg->fcr.tx_win_sz > kMaxTxWindow)) {
    L2CAP_TRACE_WARNING("L2CAP - peer TxWindow %u unacceptable, proposing %u", p_cfg->fcr.tx_win_sz,
                        p_ccb->local_cfg.fcr.tx_win_sz);
    p_cfg->fcr.tx_win_sz = p_ccb->local_cfg.fcr.tx_win_sz;
    return L2CAP_PEER_CFG_UNACCEPTABLE;
  }

  // Starts afresh for each accepted request. The flag tells l2c_fcr_adj_our_rsp_options whether
  // our response must carry the option.
  p_ccb->rsp_fcr_due = false;
  if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE) {
    if (p_cfg->fcs_present) {
      p_ccb->peer_cfg.fcs = p_cfg->fcs;
      p_ccb->peer_cfg_mask |= L2CAP_CH_CFG_MASK_FCS;
      // An FCS type of 0 means no FCS. This notes the peer's wish in no_fcs_bits, which
      // l2c_fcr_proc_pdu compares as a whole with L2CAP_BYPASS_FCS before it skips the check.
      if (p_cfg->fcs == 0) p_ccb->no_fcs_bits |= 0x02;
    }
    // The peer's MTU must already be in peer_cfg, because it is both the substitute for an MPS of
    // 0 and the upper bound.
    if (p_cfg->fcr.mps == 0 || p_cfg->fcr.mps > p_ccb->peer_cfg.mtu) {
      p_cfg->fcr.mps = p_ccb->peer_cfg.mtu;
      p_ccb->rsp_fcr_due = true;
    }
    // A segment we send is kept for retransmission in one transmit pool buffer.
    const uint16_t pool_size = GKI_get_pool_bufsize(p_ccb->ertm.fcr_tx_pool_id);
    // The comparison keeps the unsigned subtraction from wrapping to a huge size when the pool
    // buffer is no larger than the overhead.
    const uint16_t max_retrans_size =
        pool_size > L2CAP_FCR_TX_BUF_OVERHEAD ? pool_size - L2CAP_FCR_TX_BUF_OVERHEAD : 0;
    // Applied after the MTU bound, so the smallest limit wins: an MPS of 1200 with an MTU of 1000
    // and room for 800 goes to 1000, then 800.
    if (p_cfg->fcr.mps > max_retrans_size) {
      L2CAP_TRACE_DEBUG("CFG: Overriding MPS to %d (orig %d)", max_retrans_size, p_cfg->fcr.mps);
      p_cfg->fcr.mps = max_retrans_size;
      p_ccb->rsp_fcr_due = true;
    }
    // Both modes need the option in our response even when no value was changed.
    if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE || p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE) p_ccb->rsp_fcr_due = true;
  }
  // Stored after the trimming, so peer_cfg holds the segment size we will really use.
  p_ccb->peer_cfg.fcr = p_cfg->fcr;
  p_ccb->peer_cfg.fcr_present = p_cfg->fcr_present;
  if (p_cfg->fcr_present) p_ccb->peer_cfg_mask |= L2CAP_CH_CFG_MASK_FCR;
  return L2CAP_PEER_CFG_OK;
}

// Sets our timeouts for the response and leaves them alone when no option is due. ERTM on either
// side needs them; streaming has no acknowledgements to wait for, so they become 0.
extern "C" void l2c_fcr_adj_monitor_retran_timeout(tL2C_CCB *p_ccb) {
  if (!p_ccb->rsp_fcr_due) return;
  if (p_ccb->local_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE || p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) {
    p_ccb->local_cfg.fcr.rtrans_tout = kDefaultRetransTout;
    p_ccb->local_cfg.fcr.mon_tout = kDefaultMonitorTout;
  } else {
    p_ccb->local_cfg.fcr.rtrans_tout = 0;
    p_ccb->local_cfg.fcr.mon_tout = 0;
  }
  L2CAP_TRACE_DEBUG("l2c_fcr_adj_monitor_retran_timeout: mon_tout:%d, rtrans_tout:%d", p_ccb->local_cfg.fcr.mon_tout,
                    p_ccb->local_cfg.fcr.rtrans_tout);
}

// Builds the option for our response from what l2c_fcr_process_peer_cfg_req stored, so it must run
// after that has accepted the request.
extern "C" void l2c_fcr_adj_our_rsp_options(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  l2c_fcr_adj_monitor_retran_timeout(p_ccb);
  p_cfg->fcr_present = p_ccb->rsp_fcr_due;
  if (!p_cfg->fcr_present) return;
  // The smaller window wins, and peer_cfg is changed too so that the response and our stored value
  // agree: a peer's 63 against our 10 gives 10 in both.
  if (p_ccb->peer_cfg.fcr.tx_win_sz > p_ccb->local_cfg.fcr.tx_win_sz) {
    L2CAP_TRACE_DEBUG("%s: adjusting requested tx_win_sz from %i to %i", "l2c_fcr_adj_our_rsp_options",
                      p_ccb->peer_cfg.fcr.tx_win_sz, p_ccb->local_cfg.fcr.tx_win_sz);
    p_ccb->peer_cfg.fcr.tx_win_sz = p_ccb->local_cfg.fcr.tx_win_sz;
  }
  p_cfg->fcr.mode = p_ccb->peer_cfg.fcr.mode;
  p_cfg->fcr.tx_win_sz = p_ccb->peer_cfg.fcr.tx_win_sz;
  p_cfg->fcr.max_transmit = p_ccb->peer_cfg.fcr.max_transmit;
  p_cfg->fcr.mps = p_ccb->peer_cfg.fcr.mps;
  // The timeouts come from our side, not from the peer's request: for ERTM the response says 2000
  // and 12000 whatever the peer sent.
  p_cfg->fcr.rtrans_tout = p_ccb->local_cfg.fcr.rtrans_tout;
  p_cfg->fcr.mon_tout = p_ccb->local_cfg.fcr.mon_tout;
}

// True when the refusal was taken over: a new request went out, or the
// channel was disconnected (and released; the caller touches it no more).
extern "C" bool l2c_fcr_renegotiate_chan(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  if (!p_cfg->fcr_present || !is_first_config(p_ccb) || p_cfg->result != L2CAP_CFG_UNACCEPTABLE_PARAMS) return false;
  const uint8_t peer_mode = p_cfg->fcr.mode;
  const uint8_t our_mode = p_ccb->local_cfg.fcr.mode;
  // With equal modes the refusal concerns some other parameter, which is left to the caller.
  if (peer_mode == our_mode) return false;

  if (p_ccb->fcr_tries_left > 0 && --p_ccb->fcr_tries_left == 0) {
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    L2CAP_TRACE_WARNING("l2c_fcr_renegotiate_chan (Max retries exceeded)");
  }
  bool retry = false;
  // Streaming moves to ERTM only if the peer proposed it and we allow it. Otherwise streaming and
  // ERTM both drop to basic where allowed, whatever mode the peer named. Basic has nothing below
  // it, so a refusal there ends in the disconnection.
  if (our_mode == L2CAP_FCR_STREAM_MODE && peer_mode == L2CAP_FCR_ERTM_MODE &&
      (p_ccb->ertm.allowed_modes & L2CAP_FCR_CHAN_OPT_ERTM) != 0) {
    L2CAP_TRACE_DEBUG("l2c_fcr_renegotiate_chan(Trying ERTM)");
    p_ccb->local_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;
    retry = true;
  } else if ((our_mode == L2CAP_FCR_STREAM_MODE || our_mode == L2CAP_FCR_ERTM_MODE) &&
             (p_ccb->ertm.allowed_modes & L2CAP_FCR_CHAN_OPT_BASIC) != 0) {
    L2CAP_TRACE_DEBUG("l2c_fcr_renegotiate_chan(Trying Basic)");
    p_ccb->local_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
    p_ccb->local_cfg.fcs_present = false;
    p_ccb->local_cfg.ext_fs_present = false;
    // Basic mode receives into the common pool.
    if (p_ccb->local_cfg.mtu_present && p_ccb->local_cfg.mtu > L2CAP_MTU_SIZE) {
      L2CAP_TRACE_WARNING("L2CAP - adjust MTU: %u too large", p_ccb->local_cfg.mtu);
      p_ccb->local_cfg.mtu = L2CAP_MTU_SIZE;
    }
    retry = true;
  }
  if (retry) {
    // Set even for basic, so that the new request names the changed mode explicitly.
    p_ccb->local_cfg.fcr_present = true;
    l2cu_process_our_cfg_req(p_ccb, &p_ccb->local_cfg);
    l2cu_send_peer_config_req(p_ccb, &p_ccb->local_cfg);
    // The new request gets a full configuration wait of its own.
    btu_start_timer(&p_ccb->timer, BTU_TTYPE_L2CAP_CHNL, kConfigTout);
    return true;
  }
  L2CAP_TRACE_WARNING("L2C CFG:  Channels incompatible (local %d, peer %d)", our_mode, peer_mode);
  l2cu_disconnect_chnl(p_ccb);
  return true;
}
