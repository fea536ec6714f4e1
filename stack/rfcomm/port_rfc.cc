// The port side of the data links: ports opened when their multiplexer
// comes up, links reported up and down to the user, ports closed; and the
// port's reactions to the parameter, port and modem-status negotiation.
#include <algorithm>
#include <string.h>

#include "rfc_int.h"

namespace {

// An originated port is bound to a multiplexer, negotiates its MTU and credits, asks for the link,
// and once that is up starts the RPN query or the MSC exchange. On the accepting side, the first
// request for a DLCI finds a waiting server and binds it. The port_ctrl bits record how far the
// MSC exchange has come, and queued data is drained once our MSC is confirmed and the peer's has
// arrived. A link ended by the peer, a timeout or a failed negotiation goes through
// port_rfc_closed, which either sends a server back to waiting or reports the end and releases the
// port.
constexpr uint16_t kUuidSerialPort = 0x1103;
constexpr uint16_t kUuidDialupNetworking = 0x1111;

// PORT_RING_ON is left out, so the ring bit outlives the link: signals 0x0F become 0x04.
constexpr uint8_t kPeerSignalsLost = PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON;

// Unlike port_user_events it does not apply ev_mask; callers pass events that are already masked.
void port_events(tPORT_RECORD *p_port, uint32_t events) {
  if (events != 0 && p_port->p_callback != nullptr) p_port->p_callback(events, p_port->inx);
}

// Management reports do not depend on ev_mask: a user with this callback gets them whatever events
// he chose.
void port_mgmt(tPORT_RECORD *p_port, uint32_t code) {
  if (p_port->p_mgmt_callback != nullptr) p_port->p_mgmt_callback(code, p_port->inx);
}

// The peer's signals drop with the link: the events of that, plus 0x8000.
uint32_t port_link_lost_events(tPORT_RECORD *p_port) {
  p_port->line_status |= PORT_LINE_STATUS_FAILED;
  // Kept before the bits are cleared, since the change events come from comparing old with new.
  const uint8_t old_signals = p_port->peer_ctrl.modem_signal;
  p_port->peer_ctrl.modem_signal &= static_cast<uint8_t>(~kPeerSignalsLost);
  return port_get_signal_changes(p_port, old_signals, p_port->peer_ctrl.modem_signal) |
         (p_port->ev_mask & PORT_EV_CONNECT_ERR);
}

// For these two services the originator sends an RPN request first and its MSC only after the
// answer, in PORT_PortNegCnf; others start with the MSC.
bool port_uses_rpn_query(const tPORT_RECORD *p_port) {
  return p_port->uuid == kUuidSerialPort || p_port->uuid == kUuidDialupNetworking;
}

// The port of the DLCI, else a server waiting on it, which is then bound.
tPORT_RECORD *port_find_or_bind_server(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  // A port already bound to the DLCI wins, so a repeated request does not draw in a second server.
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port != nullptr) return p_port;
  p_port = port_find_dlci_port(dlci);
  if (p_port != nullptr) port_bind(p_port, p_mcb);
  return p_port;
}

// The link is up for the user.
void port_link_up(tPORT_RECORD *p_port, tRFC_MUX_CB *p_mcb, uint16_t mtu) {
  // The peer's MTU can only shrink here, and 0 means none was given: with 1000 stored, 600 lowers
  // it and 0 leaves it.
  if (mtu != 0 && mtu < p_port->peer_mtu) p_port->peer_mtu = mtu;
  rfc_timer_stop(p_mcb);
}

void port_connected(tPORT_RECORD *p_port) {
  port_events(p_port, p_port->ev_mask & PORT_EV_CONNECTED);
  port_mgmt(p_port, PORT_SUCCESS);
  p_port->state = PORT_STATE_OPENED;
}

}  // namespace

// The port is bound before anything is requested, because PORT_StartCnf finds the waiting ports by
// their p_mcb. On failure the port is already released when this returns, so the caller must not
// go on using it.
extern "C" int port_open_continue(tPORT_RECORD *p_port) {
  tRFC_MUX_CB *p_mcb = rfc_alloc_multiplexer_channel(p_port->bd_addr, true);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("port_open_continue no mx channel");
    port_release_port(p_port);
    return PORT_NO_RESOURCES;
  }
  port_bind(p_port, p_mcb);
  port_select_mtu(p_port);
  if (p_mcb->state == RFC_MX_STATE_CONNECTED) {
    RFCOMM_ParNegReq(p_mcb, p_port->dlci, p_port->mtu);
  } else if (p_mcb->state == RFC_MX_STATE_IDLE || p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
    RFCOMM_StartReq(p_mcb);
  } else {
    // Nothing is sent while the multiplexer is still coming up; PORT_StartCnf then starts the
    // negotiation for this port along with the others bound to it.
    RFCOMM_TRACE_DEBUG("port_open_continue: mx state(%d) mx channel is openning", p_mcb->state);
  }
  return PORT_SUCCESS;
}

// One answer serves each port bound to the multiplexer. With success they start their parameter
// negotiation; with failure they are told and released, callbacks first, while the record still
// holds them.
extern "C" void PORT_StartCnf(tRFC_MUX_CB *p_mcb, uint16_t result) {
  bool any = false;
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    if (!port.in_use || port.p_mcb != p_mcb) continue;
    any = true;
    if (result == PORT_SUCCESS) {
      RFCOMM_ParNegReq(p_mcb, port.dlci, port.mtu);
      continue;
    }
    RFCOMM_TRACE_WARNING("PORT_StartCnf failed result:%d", result);
    // Only the stored error tells a page timeout apart; the management callback gets
    // PORT_START_FAILED either way.
    port.error = result == RFCOMM_PAGE_TIMEOUT_RESULT ? PORT_PAGE_TIMEOUT : PORT_START_FAILED;
    port_events(&port, port.ev_mask & PORT_EV_CONNECT_ERR);
    port_mgmt(&port, PORT_START_FAILED);
    port_release_port(&port);
  }
  // The channel is released here only when ports failed with it. When no port was waiting,
  // whatever the result, rfc_check_mcb_active is left to deal with the multiplexer.
  if (result != PORT_SUCCESS && any) {
    rfc_release_multiplexer_channel(p_mcb);
  } else if (!any) {
    rfc_check_mcb_active(p_mcb);
  }
}

extern "C" void PORT_StartInd(tRFC_MUX_CB *p_mcb) {
  for (const tPORT_RECORD &port : rfc_cb.port.port) {
    // One record without a multiplexer, or already on this one, is enough to accept; the refusal
    // below needs every record to be bound elsewhere.
    if (port.p_mcb == nullptr || port.p_mcb == p_mcb) {
      RFCOMM_TRACE_DEBUG("PORT_StartInd, RFCOMM_StartRsp RFCOMM_SUCCESS: p_mcb:%p", static_cast<void *>(p_mcb));
      RFCOMM_StartRsp(p_mcb, PORT_SUCCESS);
      return;
    }
  }
  RFCOMM_StartRsp(p_mcb, PORT_UNKNOWN_ERROR);
}

extern "C" void PORT_DlcEstablishInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu) {
  tPORT_RECORD *p_port = port_find_or_bind_server(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_DlcEstablishRsp(p_mcb, dlci, 0, PORT_UNKNOWN_ERROR);
    return;
  }
  // A peer that opens the link without a PN leaves the port unsized: its
  // receive limits would refuse every frame.
  if (p_port->rx_buf_critical == 0) port_select_mtu(p_port);
  port_link_up(p_port, p_mcb, mtu);
  // The answer is given before the user is told, so nothing he does from his callbacks can come
  // ahead of it.
  RFCOMM_DlcEstablishRsp(p_mcb, dlci, p_port->mtu, PORT_SUCCESS);
  port_connected(p_port);
}

// A refused link ends the port through port_rfc_closed. An accepted one is reported as connected
// before the MSC exchange is done, so what the user writes at that point is queued by port_write.
extern "C" void PORT_DlcEstablishCnf(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (result != PORT_SUCCESS) {
    p_port->error = PORT_START_FAILED;
    port_rfc_closed(p_port, PORT_START_FAILED);
    return;
  }
  port_link_up(p_port, p_mcb, mtu);
  port_connected(p_port);
  if (port_uses_rpn_query(p_port)) {
    RFCOMM_PortNegReq(p_mcb, dlci, nullptr);
  } else {
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  }
}

extern "C" void PORT_DlcReleaseInd(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port != nullptr) port_rfc_closed(p_port, PORT_CLOSED);
}

extern "C" void PORT_CloseInd(tRFC_MUX_CB *p_mcb) {
  for (tPORT_RECORD &port : rfc_cb.port.port)
    if (port.in_use && port.p_mcb == p_mcb) port_rfc_closed(&port, PORT_PEER_CONNECTION_FAILED);
  // Comes last, because closing the ports still works through their p_mcb.
  rfc_release_multiplexer_channel(p_mcb);
}

// Closes the ports as PORT_CloseInd does, but leaves the multiplexer's channel to the caller.
extern "C" void Port_TimeOutCloseMux(tRFC_MUX_CB *p_mcb) {
  for (tPORT_RECORD &port : rfc_cb.port.port)
    if (port.in_use && port.p_mcb == p_mcb) port_rfc_closed(&port, PORT_PEER_TIMEOUT);
}

extern "C" void port_rfc_closed(tPORT_RECORD *p_port, uint8_t result) {
  // A second report for a link already closed finds the record released.
  if (!p_port->in_use) return;
  if (p_port->is_server && p_port->state == PORT_STATE_OPENING) {
    // The user never saw this link: the server keeps waiting.
    RFCOMM_TRACE_DEBUG("port_rfc_closed in OPENING state ignored");
    rfc_port_timer_stop(p_port);
    p_port->rfc_state = RFC_STATE_CLOSED;
    if (tRFC_MUX_CB *p_mcb = p_port->p_mcb) {
      // Unbound before the check, so that this link no longer counts as a use of the multiplexer.
      // p_mcb is cleared last, as unbinding needs it.
      port_unbind(p_port);
      rfc_check_mcb_active(p_mcb);
      p_port->p_mcb = nullptr;
    }
    // Back to the even DLCI, which a waiting server is found by for both forms: 7 becomes 6.
    p_port->dlci &= 0xFE;
    return;
  }
  uint32_t events = 0;
  // A port already closed or closing gets no link-lost events, but its management callback still
  // runs.
  if (p_port->state != PORT_STATE_CLOSED && p_port->state != PORT_STATE_CLOSING) events = port_link_lost_events(p_port);
  RFCOMM_TRACE_DEBUG("port_rfc_closed state:%d sending events:%x", p_port->state, events);
  port_events(p_port, events);
  port_mgmt(p_port, result);
  p_port->rfc_state = RFC_STATE_CLOSED;
  port_release_port(p_port);
}

// With a link still up, only its release is requested and the record stays in use; the management
// report and port_release_port are left for when the link's end is reported. Without one, both
// happen here at once.
extern "C" void port_start_close(tPORT_RECORD *p_port) {
  const uint32_t events = port_link_lost_events(p_port);
  // A user who asked for PORT_EV_ERR gets it on each close, even when no other event came out.
  if (p_port->ev_mask & PORT_EV_ERR) {
    if (p_port->p_callback != nullptr) p_port->p_callback(events | PORT_EV_ERR, p_port->inx);
  } else {
    port_events(p_port, events);
  }
  if (p_port->p_mcb != nullptr && p_port->rfc_state != RFC_STATE_CLOSED) {
    RFCOMM_DlcReleaseReq(p_port->p_mcb, p_port->dlci);
    return;
  }
  port_mgmt(p_port, PORT_CLOSED);
  port_release_port(p_port);
}

// ---- Negotiation ----

extern "C" void PORT_ParNegInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  // The first PN for a server finds no bound port yet, so the waiting server is taken and gets the
  // peer's address and the binding below.
  if (p_port == nullptr) p_port = port_find_dlci_port(dlci);
  if (p_port == nullptr) {
    rfc_send_dm(p_mcb, dlci, false);
    rfc_check_mcb_active(p_mcb);
    RFCOMM_TRACE_DEBUG("PORT_ParNegInd: port not found");
    return;
  }
  memcpy(p_port->bd_addr, p_mcb->bd_addr, BD_ADDR_LEN);
  port_select_mtu(p_port);
  port_bind(p_port, p_mcb);
  // The smaller MTU wins and is what the answer carries: 1000 here against 600 from the peer gives
  // 600 both ways.
  p_port->mtu = std::min(p_port->mtu, mtu);
  p_port->peer_mtu = p_port->mtu;

  // The first PN settles the flow control for the whole multiplexer; later ones find it set and
  // cannot change it.
  if (p_mcb->flow == PORT_FC_UNDEFINED) p_mcb->flow = cl == 0 ? PORT_FC_TS710 : PORT_FC_CREDIT;
  uint8_t our_cl = 0;
  uint8_t our_k = 0;
  // On a credit multiplexer a PN without credit support is answered with zeros, and the port gets
  // no credits from it.
  if (p_mcb->flow == PORT_FC_CREDIT && cl != 0) {
    port_get_credits(p_port, k);
    // credit_rx starts from what the answer really grants, so that later top-ups are reckoned from
    // the number the peer holds.
    p_port->credit_rx = std::min<uint16_t>(p_port->credit_rx_max, RFCOMM_K_MAX);
    our_cl = RFCOMM_PN_CONV_LAYER_CBFC_R;
    our_k = static_cast<uint8_t>(p_port->credit_rx);
  }
  RFCOMM_ParNegRsp(p_mcb, dlci, p_port->mtu, our_cl, our_k);
}

extern "C" void PORT_ParNegCnf(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // Here only the peer's explicit credit answer selects credits; any other value falls back to TS
  // 07.10 flow.
  if (p_mcb->flow == PORT_FC_UNDEFINED) p_mcb->flow = cl == RFCOMM_PN_CONV_LAYER_CBFC_R ? PORT_FC_CREDIT : PORT_FC_TS710;
  p_port->mtu = std::min(p_port->mtu, mtu);
  p_port->peer_mtu = p_port->mtu;
  if (p_mcb->flow == PORT_FC_CREDIT) port_get_credits(p_port, k);
  // A port that has left OPENING while the answer was under way must not bring up a link.
  if (p_port->state == PORT_STATE_OPENING) RFCOMM_DlcEstablishReq(p_mcb, dlci, p_port->mtu);
}

extern "C" void PORT_PortNegInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars,
                                uint16_t param_mask) {
  tPORT_RECORD *p_port = port_find_or_bind_server(p_mcb, dlci);
  if (p_port == nullptr) {
    // Mask 0 answers that none of the parameters is accepted; with a port, the peer's own mask is
    // returned.
    RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, 0);
    return;
  }
  p_port->peer_port_pars = *p_pars;
  RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, param_mask);
}

extern "C" void PORT_PortNegCnf(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars, uint16_t result) {
  (void)p_pars;
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("PORT_PortNegCnf no port");
    return;
  }
  if (result != PORT_SUCCESS) {
    p_port->error = PORT_PORT_NEG_FAILED;
    // Requested before port_rfc_closed, which may release the record and its binding.
    RFCOMM_DlcReleaseReq(p_mcb, dlci);
    port_rfc_closed(p_port, PORT_PORT_NEG_FAILED);
    return;
  }
  // The MSC may already be out: PORT_ControlInd sends it when the peer's MSC comes before this
  // answer.
  if (!(p_port->port_ctrl & PORT_CTRL_REQ_SENT)) {
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  } else {
    RFCOMM_TRACE_WARNING("PORT_PortNegCnf Control Already sent");
  }
}

extern "C" void PORT_ControlInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // Worked out before peer_ctrl is overwritten below, which would lose the old signals.
  uint32_t events = port_get_signal_changes(p_port, p_port->peer_ctrl.modem_signal, p_pars->modem_signal);
  p_port->peer_ctrl = *p_pars;
  // The peer's MSC came first, so ours follows now; the connected event and the drain are then
  // left to PORT_ControlCnf.
  if (!(p_port->port_ctrl & PORT_CTRL_REQ_SENT)) {
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  } else {
    if (!(p_port->port_ctrl & PORT_CTRL_IND_RECEIVED)) events |= p_port->ev_mask & PORT_EV_CONNECTED;
    if (p_port->port_ctrl & PORT_CTRL_REQ_CONFIRMED) events |= port_rfc_send_tx_data(p_port);
  }
  // Set only after the tests above, which use the bit to tell the peer's first MSC from later
  // ones.
  p_port->port_ctrl |= PORT_CTRL_IND_RECEIVED | PORT_CTRL_IND_RESPONDED;
  if (p_pars->break_signal != 0) events |= p_port->ev_mask & PORT_EV_BREAK;
  port_events(p_port, events);
  const uint8_t s = p_pars->modem_signal;
  RFCOMM_TRACE_EVENT("PORT_ControlInd DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d", (s & PORT_DTRDSR_ON) ? 1 : 0,
                     (s & PORT_CTSRTS_ON) ? 1 : 0, (s & PORT_RING_ON) ? 1 : 0, (s & PORT_DCD_ON) ? 1 : 0);
}

extern "C" void PORT_ControlCnf(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars) {
  (void)p_pars;
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  uint32_t events = 0;
  if (!(p_port->port_ctrl & PORT_CTRL_REQ_CONFIRMED)) {
    p_port->port_ctrl |= PORT_CTRL_REQ_CONFIRMED;
    if (p_port->port_ctrl & PORT_CTRL_IND_RECEIVED) events = p_port->ev_mask & PORT_EV_CONNECTED;
  }
  // Mirrors PORT_ControlInd: whichever of our confirmation and the peer's MSC comes second lets
  // the queued data out.
  if (p_port->port_ctrl & PORT_CTRL_IND_RECEIVED) events |= port_rfc_send_tx_data(p_port);
  port_events(p_port, events);
}

extern "C" void PORT_LineStatusInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t line_status) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // 0x10 is this side's own mark of a failed connection, not a status the
  // peer can report: a peer's bit there would latch the port as failed.
  p_port->line_status |= line_status & ~PORT_LINE_STATUS_FAILED;
  uint32_t events = 0;
  if (line_status & PORT_LINE_STATUS_OVERRUN) events |= PORT_EV_OVERRUN;
  if (line_status & PORT_LINE_STATUS_BREAK) events |= PORT_EV_BREAK;
  // Tests the status as received, not as stored: 0x12 stores only 0x02, yet raises both the
  // overrun and the error event.
  if (line_status & ~(PORT_LINE_STATUS_OVERRUN | PORT_LINE_STATUS_BREAK)) events |= PORT_EV_ERR;
  port_events(p_port, events & p_port->ev_mask);
}
