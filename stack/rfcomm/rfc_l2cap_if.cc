// RFCOMM's start-up and its L2CAP callbacks: channels of PSM 3 coming and
// going, the collision of two connection attempts, and received frames
// routed to the multiplexer or to a data link.
#include <string.h>

#include "btu.h"
#include "rfc_int.h"

extern "C" void RFCOMM_Init(void) {
  memset(&rfc_cb, 0, sizeof(rfc_cb));
  rfc_cb.last_mux = MAX_BD_CONNECTIONS;
  rfc_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  rfc_cb.reg_info = {
      RFCOMM_ConnectInd,           // connect_ind
      RFCOMM_ConnectCnf,           // connect_cfm
      nullptr,                     // connect_pnd
      RFCOMM_ConfigInd,            // config_ind
      RFCOMM_ConfigCnf,            // config_cfm
      RFCOMM_DisconnectInd,        // disconnect_ind
      nullptr,                     // disconnect_cfm
      RFCOMM_QoSViolationInd,      // qos_violation_ind
      RFCOMM_BufDataInd,           // data_ind
      RFCOMM_CongestionStatusInd,  // congestion_status
      nullptr,                     // tx_complete
  };
  L2CA_Register(BT_PSM_RFCOMM, &rfc_cb.reg_info);
}

extern "C" void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  (void)psm;
  tRFC_MUX_CB *p_mcb = rfc_alloc_multiplexer_channel(bd_addr, false);
  if (p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_WAIT_CONN_CNF && p_mcb->is_initiator) {
    // Both sides opened at once: the peer's request waits, unanswered,
    // until our own attempt succeeds, fails or the timer decides.
    p_mcb->pending_lcid = lcid;
    p_mcb->pending_id = id;
    RFCOMM_TRACE_DEBUG("RFCOMM_ConnectInd start timer for collision, initiator's LCID(0x%x), acceptor's LCID(0x%x)",
                       p_mcb->lcid, lcid);
    rfc_timer_start(p_mcb, static_cast<uint16_t>(2 + GKI_get_tick_count() % 10));
    return;
  }
  if (p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_IDLE) {
    p_mcb->lcid = lcid;
    rfc_save_lcid_mcb(p_mcb, lcid);
    rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_IND, &id);
    return;
  }
  if (p_mcb == nullptr) rfc_save_lcid_mcb(nullptr, lcid);
  L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);
}

extern "C" void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result) {
  tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_ConnectCnf LCID:0x%x", lcid);
    return;
  }
  if (p_mcb->pending_lcid != 0) {
    if (result == L2CAP_CONN_OK) {
      RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf peer gave up pending LCID(0x%x)", p_mcb->pending_lcid);
      L2CA_ConnectRsp(p_mcb->bd_addr, p_mcb->pending_id, p_mcb->pending_lcid, L2CAP_CONN_NO_RESOURCES, 0);
      p_mcb->pending_lcid = 0;
      // The collision timer would end the configuration just begun.
      rfc_timer_stop(p_mcb);
    } else {
      // Our attempt failed: this side becomes the acceptor on the held
      // channel; the pending LCID stays set until the peer's SABME.
      RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf retry as acceptor on pending LCID(0x%x)", p_mcb->pending_lcid);
      rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
      p_mcb->lcid = p_mcb->pending_lcid;
      p_mcb->is_initiator = false;
      p_mcb->state = RFC_MX_STATE_IDLE;
      rfc_save_lcid_mcb(p_mcb, p_mcb->lcid);
      rfc_mx_move_ports(p_mcb);
      rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_IND, &p_mcb->pending_id);
      return;
    }
  }
  p_mcb->lcid = lcid;
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_CNF, &result);
}

namespace {

// Raises a multiplexer event for the channel's multiplexer; `missing` is
// logged when the channel has none.
void rfc_mx_event_for_lcid(uint16_t lcid, uint16_t event, void *p_data, const char *missing) {
  tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("%s LCID:0x%x", missing, lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, event, p_data);
}

}  // namespace

extern "C" void RFCOMM_ConfigInd(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  rfc_mx_event_for_lcid(lcid, RFC_MX_EVENT_CONF_IND, p_cfg, "RFCOMM_ConfigInd");
}

extern "C" void RFCOMM_ConfigCnf(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  rfc_mx_event_for_lcid(lcid, RFC_MX_EVENT_CONF_CNF, p_cfg, "RFCOMM_ConfigCnf no MCB");
}

extern "C" void RFCOMM_DisconnectInd(uint16_t lcid, bool ack_needed) {
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_DisconnectInd LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_DISC_IND, nullptr);
}

extern "C" void RFCOMM_QoSViolationInd(const BD_ADDR bd_addr) { (void)bd_addr; }

extern "C" void RFCOMM_CongestionStatusInd(uint16_t lcid, bool congested) {
  tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_CongestionStatusInd dropped LCID:0x%x", lcid);
    return;
  }
  rfc_process_l2cap_congestion(p_mcb, congested);
}

extern "C" void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR *p_buf) {
  tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_BufDataInd LCID:0x%x", lcid);
    GKI_freebuf(p_buf);
    return;
  }
  tRFC_RX_FRAME *f = &rfc_cb.frame;
  const uint8_t event = rfc_parse_data(p_mcb, f, p_buf);
  if (event == RFC_EVENT_BAD_FRAME) {
    GKI_freebuf(p_buf);
    return;
  }

  if (f->dlci == 0) {
    if (event == RFC_EVENT_UIH) {
      rfc_process_mx_message(p_mcb, p_buf);  // takes the buffer
      return;
    }
    rfc_mx_sm_execute(p_mcb, event, nullptr);
    GKI_freebuf(p_buf);
    return;
  }

  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  if (p_port != nullptr) {
    if (event == RFC_EVENT_UIH) {
      const uint8_t credit = f->credit;
      if (p_buf->len > 0) {
        rfc_port_sm_execute(p_port, event, p_buf);  // takes the buffer
      } else {
        GKI_freebuf(p_buf);
      }
      if (credit != 0) rfc_inc_credit(p_port, credit);
      return;
    }
    rfc_port_sm_execute(p_port, event, nullptr);
    GKI_freebuf(p_buf);
    return;
  }

  // No port on this DLCI: a SABME may be for a server waiting on it;
  // other commands are refused, responses dropped.
  if (event == RFC_EVENT_SABME) {
    p_port = port_find_dlci_port(f->dlci);
    if (p_port != nullptr) {
      port_bind(p_port, p_mcb);
      rfc_port_sm_execute(p_port, event, nullptr);
    } else {
      rfc_send_dm(p_mcb, f->dlci, true);
    }
  } else if (f->cr == (p_mcb->is_initiator ? 0 : 1)) {
    rfc_send_dm(p_mcb, f->dlci, f->pf);
  }
  GKI_freebuf(p_buf);
}
