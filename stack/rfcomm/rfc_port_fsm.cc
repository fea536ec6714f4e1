// The data-link state machine: one port's DLCI opened and closed inside
// its multiplexer (SABME/UA/DM/DISC), the security check before a link
// opens, the port timer, and the primitives the port layer drives it with.
#include "btm_int.h"
#include "btu.h"
#include "rfc_int.h"

namespace {

const char *const kStateNames[] = {"closed",     "sabme_wait_ua", "orig_wait_sec_check", "term_wait_sec_check",
                                   "opened",     "disc_wait_ua"};

void rfc_port_ignored(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  if (event == RFC_EVENT_DATA && p_data != nullptr) GKI_freebuf(p_data);
  RFCOMM_TRACE_WARNING("Port state %s Event ignored %d", kStateNames[p_port->rfc_state], event);
}

void rfc_port_error(tPORT_RECORD *p_port, uint16_t event) {
  RFCOMM_TRACE_ERROR("Port error state %d event %d", p_port->rfc_state, event);
}

uint8_t rfc_sec_result(const void *p_data) { return p_data != nullptr ? *static_cast<const uint8_t *>(p_data) : 1; }
uint16_t rfc_rsp_result(const void *p_data) {
  return p_data != nullptr ? *static_cast<const uint16_t *>(p_data) : PORT_UNKNOWN_ERROR;
}

void rfc_port_sec_check(tPORT_RECORD *p_port, bool is_originator) {
  btm_sec_mx_access_request(p_port->p_mcb->bd_addr, BT_PSM_RFCOMM, is_originator, BTM_SEC_PROTO_RFCOMM,
                            static_cast<uint32_t>(p_port->dlci / 2), rfc_sec_check_complete, p_port);
}

void rfc_port_send_disc(tPORT_RECORD *p_port) {
  rfc_port_timer_start(p_port, RFC_PORT_DISC_TIMEOUT);
  rfc_send_disc(p_port->p_mcb, p_port->dlci);
  p_port->rfc_expected_rsp = 0;
  p_port->rfc_state = RFC_STATE_DISC_WAIT_UA;
}

// A data frame on an open link: under credit flow it grants the peer the
// credits it lacks when there is room for the octet.
void rfc_port_send_data(tPORT_RECORD *p_port, BT_HDR *p_buf) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  p_buf->layer_specific = 0;
  if (p_mcb->flow == PORT_FC_CREDIT && p_buf->len < p_port->peer_mtu && !p_port->rx.user_fc &&
      p_port->credit_rx < p_port->credit_rx_max) {
    p_buf->layer_specific = static_cast<uint16_t>(p_port->credit_rx_max - p_port->credit_rx);
    p_port->credit_rx = p_port->credit_rx_max;
  }
  rfc_send_buf_uih(p_mcb, p_port->dlci, p_buf);
  rfc_dec_credit(p_port);
}

void rfc_port_sm_closed(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SABME:
      rfc_timer_stop(p_mcb);
      p_port->rfc_state = RFC_STATE_TERM_WAIT_SEC_CHECK;
      rfc_port_sec_check(p_port, false);
      return;
    case RFC_EVENT_OPEN:
      p_port->rfc_state = RFC_STATE_ORIG_WAIT_SEC_CHECK;
      rfc_port_sec_check(p_port, true);
      return;
    case RFC_EVENT_DM:
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DISC:
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_UA:
      return;
    case RFC_EVENT_TIMEOUT:
      rfc_port_error(p_port, event);
      if (p_mcb != nullptr) Port_TimeOutCloseMux(p_mcb);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

void rfc_port_sm_sabme_wait_ua(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SABME:
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_UA:
      rfc_port_timer_stop(p_port);
      p_port->rfc_state = RFC_STATE_OPENED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, PORT_SUCCESS);
      return;
    case RFC_EVENT_DM:
      p_mcb->is_disc_initiator = true;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, PORT_UNKNOWN_ERROR);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DISC:
      rfc_send_ua(p_mcb, p_port->dlci);
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, PORT_UNKNOWN_ERROR);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_TIMEOUT:
      p_port->rfc_state = RFC_STATE_CLOSED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, PORT_UNKNOWN_ERROR);
      return;
    case RFC_EVENT_CLOSE:
      rfc_port_send_disc(p_port);
      return;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_ESTABLISH_RSP:
      rfc_port_error(p_port, event);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

void rfc_port_sm_orig_wait_sec_check(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SEC_COMPLETE:
      if (rfc_sec_result(p_data) != 0) {
        p_mcb->is_disc_initiator = true;
        PORT_DlcEstablishCnf(p_mcb, p_port->dlci, 0, RFCOMM_SECURITY_ERR);
        rfc_port_closed(p_port);
        return;
      }
      rfc_send_sabme(p_mcb, p_port->dlci);
      rfc_port_timer_start(p_port, RFC_PORT_T1_TIMEOUT);
      p_port->rfc_state = RFC_STATE_SABME_WAIT_UA;
      return;
    case RFC_EVENT_CLOSE:
      btm_sec_abort_access_req(p_mcb->bd_addr);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_DATA:
      RFCOMM_TRACE_ERROR("Port error state Orig Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_SABME:
    case RFC_EVENT_OPEN:
      rfc_port_error(p_port, event);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

void rfc_port_sm_term_wait_sec_check(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SEC_COMPLETE:
      if (rfc_sec_result(p_data) != 0) {
        rfc_send_dm(p_mcb, p_port->dlci, true);
        p_mcb->is_disc_initiator = true;
        port_rfc_closed(p_port, PORT_SEC_FAILED);
        return;
      }
      PORT_DlcEstablishInd(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu);
      return;
    case RFC_EVENT_ESTABLISH_RSP:
      if (rfc_rsp_result(p_data) != PORT_SUCCESS) {
        rfc_send_dm(p_mcb, p_port->dlci, true);
        return;
      }
      rfc_send_ua(p_mcb, p_port->dlci);
      p_port->rfc_state = RFC_STATE_OPENED;
      return;
    case RFC_EVENT_DISC:
      btm_sec_abort_access_req(p_mcb->bd_addr);
      p_port->rfc_state = RFC_STATE_CLOSED;
      rfc_send_ua(p_mcb, p_port->dlci);
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_SABME:
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_DATA:
      RFCOMM_TRACE_ERROR("Port error state Term Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_CLOSE:
      rfc_port_error(p_port, event);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

void rfc_port_sm_opened(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SABME:
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_UA:
      return;
    case RFC_EVENT_DM:
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DISC:
      p_port->rfc_state = RFC_STATE_CLOSED;
      rfc_send_ua(p_mcb, p_port->dlci);
      if (GKI_queue_is_empty(&p_port->rx.queue)) {
        PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      } else {
        // The data received stays readable a little longer.
        RFCOMM_TRACE_DEBUG("port queue is not empty");
        rfc_port_timer_start(p_port, RFC_PORT_DISC_TIMEOUT);
      }
      return;
    case RFC_EVENT_UIH:
      PORT_DataInd(p_mcb, p_port->dlci, static_cast<BT_HDR *>(p_data));
      return;
    case RFC_EVENT_DATA:
      rfc_port_send_data(p_port, static_cast<BT_HDR *>(p_data));
      return;
    case RFC_EVENT_CLOSE:
      rfc_port_send_disc(p_port);
      return;
    case RFC_EVENT_TIMEOUT:
      rfc_port_error(p_port, event);
      Port_TimeOutCloseMux(p_mcb);
      return;
    case RFC_EVENT_OPEN:
      rfc_port_error(p_port, event);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

void rfc_port_sm_disc_wait_ua(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_UA:
      p_mcb->is_disc_initiator = true;
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DM:
    case RFC_EVENT_TIMEOUT:
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_SABME:
    case RFC_EVENT_DISC:
      rfc_send_dm(p_mcb, p_port->dlci, true);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_DATA:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_ESTABLISH_RSP:
      rfc_port_error(p_port, event);
      return;
    default:
      rfc_port_ignored(p_port, event, p_data);
  }
}

}  // namespace

extern "C" void rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", event);
    return;
  }
  RFCOMM_TRACE_EVENT("rfc_port_sm_execute state:%d event:%d", p_port->rfc_state, event);
  if (p_port->p_mcb == nullptr && p_port->rfc_state != RFC_STATE_CLOSED) {
    // Its multiplexer was released beneath a link that was not closed (a
    // security answer or a timer came late): the link is lost.
    RFCOMM_TRACE_ERROR("Port error state %d event %d: no multiplexer", p_port->rfc_state, event);
    if ((event == RFC_EVENT_UIH || event == RFC_EVENT_DATA) && p_data != nullptr) GKI_freebuf(p_data);
    rfc_port_timer_stop(p_port);
    p_port->rfc_state = RFC_STATE_CLOSED;
    port_rfc_closed(p_port, PORT_PEER_CONNECTION_FAILED);
    return;
  }
  switch (p_port->rfc_state) {
    case RFC_STATE_CLOSED:
      rfc_port_sm_closed(p_port, event, p_data);
      break;
    case RFC_STATE_SABME_WAIT_UA:
      rfc_port_sm_sabme_wait_ua(p_port, event, p_data);
      break;
    case RFC_STATE_ORIG_WAIT_SEC_CHECK:
      rfc_port_sm_orig_wait_sec_check(p_port, event, p_data);
      break;
    case RFC_STATE_TERM_WAIT_SEC_CHECK:
      rfc_port_sm_term_wait_sec_check(p_port, event, p_data);
      break;
    case RFC_STATE_OPENED:
      rfc_port_sm_opened(p_port, event, p_data);
      break;
    case RFC_STATE_DISC_WAIT_UA:
      rfc_port_sm_disc_wait_ua(p_port, event, p_data);
      break;
    default:
      rfc_port_error(p_port, event);
      if ((event == RFC_EVENT_UIH || event == RFC_EVENT_DATA) && p_data != nullptr) GKI_freebuf(p_data);
  }
}

extern "C" void rfc_port_closed(tPORT_RECORD *p_port) {
  const bool we_closed = p_port->rfc_state == RFC_STATE_DISC_WAIT_UA;
  rfc_port_timer_stop(p_port);
  p_port->rfc_state = RFC_STATE_CLOSED;
  if (p_port->p_mcb != nullptr) {
    port_unbind(p_port);
    rfc_check_mcb_active(p_port->p_mcb);
  }
  port_rfc_closed(p_port, we_closed ? PORT_LOCAL_CLOSED : PORT_CLOSED);
}

extern "C" void rfc_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data,
                                       uint8_t result) {
  (void)bd_addr;
  (void)transport;
  auto *p_port = static_cast<tPORT_RECORD *>(p_ref_data);
  if (p_port == nullptr || !p_port->in_use ||
      (p_port->rfc_state != RFC_STATE_ORIG_WAIT_SEC_CHECK && p_port->rfc_state != RFC_STATE_TERM_WAIT_SEC_CHECK))
    return;
  rfc_port_sm_execute(p_port, RFC_EVENT_SEC_COMPLETE, &result);
}

extern "C" void rfc_port_timer_start(tPORT_RECORD *p_port, uint16_t timeout) {
  RFCOMM_TRACE_EVENT("rfc_port_timer_start - timeout:%d", timeout);
  p_port->rfc_tle.param = reinterpret_cast<uintptr_t>(p_port);
  btu_start_timer(&p_port->rfc_tle, BTU_TTYPE_RFCOMM_PORT, timeout);
}

extern "C" void rfc_port_timer_stop(tPORT_RECORD *p_port) { btu_stop_timer(&p_port->rfc_tle); }

namespace {

// The port of the DLCI, or NULL with the primitive's warning.
tPORT_RECORD *rfc_dlci_port(tRFC_MUX_CB *p_mcb, uint8_t dlci, const char *primitive) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) RFCOMM_TRACE_WARNING("%s Unable to find DLCI port dlci:%d", primitive, dlci);
  return p_port;
}

}  // namespace

extern "C" void RFCOMM_DlcEstablishReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu) {
  (void)mtu;
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    PORT_DlcEstablishCnf(p_mcb, dlci, 0, PORT_UNKNOWN_ERROR);
    return;
  }
  tPORT_RECORD *p_port = rfc_dlci_port(p_mcb, dlci, "RFCOMM_DlcEstablishReq");
  if (p_port != nullptr) rfc_port_sm_execute(p_port, RFC_EVENT_OPEN, nullptr);
}

extern "C" void RFCOMM_DlcEstablishRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  (void)mtu;
  if (p_mcb->state != RFC_MX_STATE_CONNECTED && result == PORT_SUCCESS) {
    PORT_DlcReleaseInd(p_mcb, dlci);
    return;
  }
  tPORT_RECORD *p_port = rfc_dlci_port(p_mcb, dlci, "RFCOMM_DlcEstablishRsp");
  if (p_port != nullptr) rfc_port_sm_execute(p_port, RFC_EVENT_ESTABLISH_RSP, &result);
}

extern "C" void RFCOMM_DlcReleaseReq(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  rfc_port_sm_execute(port_find_mcb_dlci_port(p_mcb, dlci), RFC_EVENT_CLOSE, nullptr);
}

extern "C" void RFCOMM_DataReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", RFC_EVENT_DATA);
    GKI_freebuf(p_buf);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_EVENT_DATA, p_buf);
}
