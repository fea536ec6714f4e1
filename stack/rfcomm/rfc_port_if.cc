// The negotiation on a data link: the PN, RPN, MSC and RLS commands sent
// for a port, each awaited with the port timer, and the handlers of the
// ones received.
#include "rfc_int.h"

namespace {

// The port of the DLCI, or NULL with the primitive's warning.
tPORT_RECORD *rfc_neg_port(tRFC_MUX_CB *p_mcb, uint8_t dlci, const char *primitive) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) RFCOMM_TRACE_WARNING("%s Unable to find DLCI port dlci:%d", primitive, dlci);
  return p_port;
}

// A command sent for the port: its response is awaited for 20 s.
void rfc_expect(tPORT_RECORD *p_port, uint8_t rsp) {
  // The bits add up, so several commands can be outstanding at once, but they share the port's one
  // timer, which is started anew for each.
  p_port->rfc_expected_rsp |= rsp;
  rfc_port_timer_start(p_port, RFC_PORT_T2_TIMEOUT);
}

// The response awaited arrived: true when it was.
bool rfc_expected(tPORT_RECORD *p_port, uint8_t rsp) {
  // A null port or a response that isn't awaited gives false, so callers can pass a lookup's
  // result unchecked. Only the given bit is cleared: an MSC response that comes while RLS is also
  // awaited leaves RLS set.
  if (p_port == nullptr || !(p_port->rfc_expected_rsp & rsp)) return false;
  p_port->rfc_expected_rsp &= static_cast<uint8_t>(~rsp);
  rfc_port_timer_stop(p_port);
  return true;
}

// MSC and RLS go only on a link open at both ends.
tPORT_RECORD *rfc_open_port(tRFC_MUX_CB *p_mcb, uint8_t dlci, const char *primitive) {
  tPORT_RECORD *p_port = rfc_neg_port(p_mcb, dlci, primitive);
  // state is the port layer's view and rfc_state the link's, and both must be open. A port that
  // exists but isn't open is turned away without a warning.
  if (p_port == nullptr || p_port->state != PORT_STATE_OPENED || p_port->rfc_state != RFC_STATE_OPENED) return nullptr;
  return p_port;
}

void rfc_send_our_msc(tPORT_RECORD *p_port, const tPORT_MODEM_CTRL *p_pars) {
  p_port->port_ctrl |= PORT_CTRL_REQ_SENT;
  rfc_send_msc(p_port->p_mcb, p_port->dlci, true, p_pars);
  rfc_expect(p_port, RFC_RSP_MSC);
}

}  // namespace

extern "C" void RFCOMM_ParNegReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu) {
  tPORT_RECORD *p_port = rfc_neg_port(p_mcb, dlci, "RFCOMM_ParNegReq");
  if (p_port == nullptr) return;
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    // The failure is left in the port's error field; no confirmation is sent.
    p_port->error = PORT_PAR_NEG_FAILED;
    return;
  }
  uint8_t cl = 0;
  uint8_t k = 0;
  // Credits are also offered while the flow type is undecided. With any other type cl and k stay
  // 0.
  if (p_mcb->flow == PORT_FC_UNDEFINED || p_mcb->flow == PORT_FC_CREDIT) {
    // The smaller limit wins: if RFCOMM_K_MAX is 7, a credit_rx_max of 10 offers 7 and one of 5
    // offers 5. credit_rx records what was given away, so rfc_port_send_data starts from it and
    // has 10 - 7 = 3 left to grant.
    p_port->credit_rx = p_port->credit_rx_max < RFCOMM_K_MAX ? p_port->credit_rx_max : RFCOMM_K_MAX;
    cl = RFCOMM_PN_CONV_LAYER_CBFC_I;
    k = static_cast<uint8_t>(p_port->credit_rx);
  }
  rfc_send_pn(p_mcb, dlci, true, mtu, cl, k);
  rfc_expect(p_port, RFC_RSP_PN);
}

extern "C" void RFCOMM_ParNegRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  if (p_mcb->state == RFC_MX_STATE_CONNECTED) rfc_send_pn(p_mcb, dlci, false, mtu, cl, k);
}

extern "C" void RFCOMM_PortNegReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars) {
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    PORT_PortNegCnf(p_mcb, dlci, nullptr, PORT_UNKNOWN_ERROR);
    return;
  }
  tPORT_RECORD *p_port = rfc_neg_port(p_mcb, dlci, "RFCOMM_PortNegReq");
  if (p_port == nullptr) return;
  rfc_send_rpn(p_mcb, dlci, true, p_pars, RFCOMM_RPN_PM_MASK);
  // A null p_pars is a query for the peer's settings, anything else a proposal. The two bits lead
  // rfc_rpn_settled into different branches when the response comes.
  rfc_expect(p_port, p_pars != nullptr ? RFC_RSP_RPN : RFC_RSP_RPN_REPLY);
}

extern "C" void RFCOMM_PortNegRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars,
                                  uint16_t param_mask) {
  if (p_mcb->state == RFC_MX_STATE_CONNECTED) rfc_send_rpn(p_mcb, dlci, false, p_pars, param_mask);
}

extern "C" void RFCOMM_ControlReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars) {
  tPORT_RECORD *p_port = rfc_open_port(p_mcb, dlci, "RFCOMM_ControlReq");
  if (p_port != nullptr) rfc_send_our_msc(p_port, p_pars);
}

extern "C" void RFCOMM_FlowReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool enable) {
  tPORT_RECORD *p_port = rfc_open_port(p_mcb, dlci, "RFCOMM_FlowReq");
  if (p_port == nullptr) return;
  // A set fc means stop, hence the inversion. It is kept in local_ctrl and the whole record is
  // sent, so the other signals go out with it.
  p_port->local_ctrl.fc = !enable;
  rfc_send_our_msc(p_port, &p_port->local_ctrl);
}

extern "C" void RFCOMM_LineStatusReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t status) {
  tPORT_RECORD *p_port = rfc_open_port(p_mcb, dlci, "RFCOMM_LineStatusReq");
  if (p_port == nullptr) return;
  rfc_send_rls(p_mcb, dlci, true, status);
  rfc_expect(p_port, RFC_RSP_RLS);
}

extern "C" void rfc_process_pn(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  const uint8_t dlci = p_frame->dlci;
  if (is_command) {
    if (p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
      rfc_send_dm(p_mcb, dlci, false);
      RFCOMM_TRACE_WARNING("***** MX PN while disconnecting *****");
      return;
    }
    // A command is passed on without a port lookup, since parameters may be negotiated before a
    // port is bound to the DLCI.
    PORT_ParNegInd(p_mcb, dlci, p_frame->u.pn.mtu, p_frame->u.pn.conv_layer, p_frame->u.pn.k);
    return;
  }
  if (rfc_expected(port_find_mcb_dlci_port(p_mcb, dlci), RFC_RSP_PN))
    PORT_ParNegCnf(p_mcb, dlci, p_frame->u.pn.mtu, p_frame->u.pn.conv_layer, p_frame->u.pn.k);
}

// Copies just the fields whose mask bit is set, so the earlier contents of p_pars decide the rest:
// callers start from the peer's stored settings or from zeros. A mask of 0 changes nothing.
extern "C" void rfc_set_port_state(tPORT_LINE_PARAMS *p_pars, const tRFC_RX_FRAME *p_frame) {
  const uint16_t mask = p_frame->u.rpn.param_mask;
  if (mask & RFCOMM_RPN_PM_BIT_RATE) p_pars->baud_rate = p_frame->u.rpn.baud_rate;
  if (mask & RFCOMM_RPN_PM_DATA_BITS) p_pars->byte_size = p_frame->u.rpn.byte_size;
  if (mask & RFCOMM_RPN_PM_STOP_BITS) p_pars->stop_bits = p_frame->u.rpn.stop_bits;
  if (mask & RFCOMM_RPN_PM_PARITY) p_pars->parity = p_frame->u.rpn.parity;
  if (mask & RFCOMM_RPN_PM_PARITY_TYPE) p_pars->parity_type = p_frame->u.rpn.parity_type;
  if (mask & RFCOMM_RPN_PM_FLOW) p_pars->fc_type = p_frame->u.rpn.fc_type;
  if (mask & RFCOMM_RPN_PM_XON_CHAR) p_pars->xon_char = p_frame->u.rpn.xon_char;
  if (mask & RFCOMM_RPN_PM_XOFF_CHAR) p_pars->xoff_char = p_frame->u.rpn.xoff_char;
}

namespace {

// The peer's answer to our query or our settings: true when it settles
// the port's settings, false when another command went out or nothing
// more follows.
bool rfc_rpn_settled(tPORT_RECORD *p_port, const tPORT_LINE_PARAMS &merged, uint16_t mask) {
  // A reference, so each change to fc_type is kept in the port and tells the next response which
  // proposal it answers. If the peer accepts neither, the sequence is: query answered, RTR
  // proposed, RTC proposed, fc_type set to 0 and true returned.
  tPORT_LINE_PARAMS &peer = p_port->peer_port_pars;
  if (p_port->rfc_expected_rsp & RFC_RSP_RPN_REPLY) {
    p_port->rfc_expected_rsp &= static_cast<uint8_t>(~RFC_RSP_RPN_REPLY);
    peer = merged;
    if (peer.fc_type == PORT_FC_RTR_BOTH || peer.fc_type == PORT_FC_RTC_BOTH) return true;
    // Ask for hardware flow control, RTR first.
    peer.fc_type = PORT_FC_RTR_BOTH;
    rfc_send_rpn(p_port->p_mcb, p_port->dlci, true, &peer, RFCOMM_RPN_PM_RTR);
    rfc_expect(p_port, RFC_RSP_RPN);
    return false;
  }
  p_port->rfc_expected_rsp &= static_cast<uint8_t>(~RFC_RSP_RPN);
  // Comparing with the whole pattern asks for every bit of it; a mask with only part of it counts
  // as not accepted.
  if ((mask & RFCOMM_RPN_PM_RTR) == RFCOMM_RPN_PM_RTR || (mask & RFCOMM_RPN_PM_RTC) == RFCOMM_RPN_PM_RTC) return true;
  if (peer.fc_type == PORT_FC_RTR_BOTH) {
    peer.fc_type = PORT_FC_RTC_BOTH;
    rfc_send_rpn(p_port->p_mcb, p_port->dlci, true, &peer, RFCOMM_RPN_PM_RTC);
    rfc_expect(p_port, RFC_RSP_RPN);
    return false;
  }
  if (peer.fc_type == PORT_FC_RTC_BOTH) {
    peer.fc_type = 0;
    return true;
  }
  return false;
}

}  // namespace

extern "C" void rfc_process_rpn(tRFC_MUX_CB *p_mcb, bool is_command, bool is_request, tRFC_RX_FRAME *p_frame) {
  const uint8_t dlci = p_frame->dlci;
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (is_request) p_frame->u.rpn.param_mask = 0;  // a query carries no values
  const uint16_t mask = p_frame->u.rpn.param_mask;

  if (p_port == nullptr) {
    // A command may come ahead of its port, and its values are then laid over zeros. A response
    // without a port has nobody waiting for it.
    if (!is_command) return;
    tPORT_LINE_PARAMS pars{};
    rfc_set_port_state(&pars, p_frame);
    PORT_PortNegInd(p_mcb, dlci, &pars, mask);
    return;
  }
  if (is_command && is_request) {
    // A query is answered from the stored settings, without asking the port layer.
    rfc_send_rpn(p_mcb, dlci, false, &p_port->peer_port_pars, 0);
    return;
  }
  // Merging into a copy leaves the port's record untouched until rfc_rpn_settled adopts it.
  tPORT_LINE_PARAMS merged = p_port->peer_port_pars;
  rfc_set_port_state(&merged, p_frame);
  if (is_command) {
    PORT_PortNegInd(p_mcb, dlci, &merged, mask);
    return;
  }
  if (!(p_port->rfc_expected_rsp & (RFC_RSP_RPN_REPLY | RFC_RSP_RPN))) return;
  // Must come before rfc_rpn_settled, which may send the next proposal and start the timer again;
  // stopping it afterwards would leave that proposal without a deadline.
  rfc_port_timer_stop(p_port);
  if (rfc_rpn_settled(p_port, merged, mask)) PORT_PortNegCnf(p_mcb, dlci, &merged, PORT_SUCCESS);
}

extern "C" void rfc_process_msc(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  const uint8_t dlci = p_frame->dlci;
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  const uint8_t signals = p_frame->u.msc.signals;
  tPORT_MODEM_CTRL ctrl{};
  // Each signal bit is mapped on its own: 0x8C has 0x04, 0x08 and 0x80 set, which gives DTRDSR,
  // CTSRTS and DCD on, ring off and fc 0. 0x8E gives the same signals with fc 1.
  ctrl.modem_signal = static_cast<uint8_t>(((signals & 0x04) ? PORT_DTRDSR_ON : 0) |
                                           ((signals & 0x08) ? PORT_CTSRTS_ON : 0) |
                                           ((signals & 0x40) ? PORT_RING_ON : 0) | ((signals & 0x80) ? PORT_DCD_ON : 0));
  ctrl.break_signal = p_frame->u.msc.break_present ? p_frame->u.msc.break_duration : 0;
  ctrl.discard_buffers = 0;
  ctrl.break_signal_seq = 1;
  ctrl.fc = (signals & 0x02) ? 1 : 0;

  if (!is_command) {
    if (rfc_expected(p_port, RFC_RSP_MSC)) PORT_ControlCnf(p_mcb, dlci, &ctrl);
    return;
  }
  rfc_send_msc(p_mcb, dlci, false, &ctrl);
  if (p_mcb->flow != PORT_FC_CREDIT) {
    // Without credits the FC bit stops and starts this link's data.
    p_port->peer_ctrl.fc = ctrl.fc;
    // The port layer hears of flow only when it differs from what the transmit side holds, and its
    // flag is the inverse of fc: true lets data run.
    if (ctrl.fc != p_port->tx.peer_fc) PORT_FlowInd(p_mcb, dlci, !ctrl.fc);
  }
  PORT_ControlInd(p_mcb, dlci, &ctrl);
}

extern "C" void rfc_process_rls(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  const uint8_t dlci = p_frame->dlci;
  if (is_command) {
    PORT_LineStatusInd(p_mcb, dlci, p_frame->u.rls.line_status);
    rfc_send_rls(p_mcb, dlci, false, p_frame->u.rls.line_status);
    return;
  }
  // The result isn't needed: the call clears RFC_RSP_RLS and stops the timer, and the port layer
  // gets no confirmation.
  rfc_expected(port_find_mcb_dlci_port(p_mcb, dlci), RFC_RSP_RLS);
}

// Leaves rfc_expected_rsp and the port timer alone, so a command the peer doesn't support stays
// awaited until the timer runs out.
extern "C" void rfc_process_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame) {
  (void)p_mcb;
  (void)p_frame;
}

extern "C" void rfc_process_test_rsp(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf) {
  (void)p_mcb;
  // This handler owns the buffer and has to free it, though the contents aren't looked at.
  GKI_freebuf(p_buf);
}
