// A port's data path and flow control: writing and draining the transmit
// queue, the peer's credits and flow indications (per link, per
// multiplexer and L2CAP's congestion), received data queued or handed to
// the user, and the credits or MSC flow-off that keep the receive queue
// bounded.
#include <algorithm>
#include <string.h>

#include "rfc_int.h"

// Outgoing buffers go straight to RFCOMM_DataReq while the link is open, both MSC bits are set and
// neither tx.peer_fc nor the multiplexer's peer_ready holds them back; otherwise port_write queues
// them up to the critical watermark. Credit grants, FCON and the end of L2CAP congestion reopen
// the path through PORT_FlowInd, which drains the queue and then tells the user if his flow
// changed. Incoming buffers go to the call-out, the data callback or the receive queue, and
// port_flow_control_peer then settles what the peer may still send. A queue and its byte count
// change together between GKI_disable and GKI_enable.
extern "C" void port_user_events(tPORT_RECORD *p_port, uint32_t events) {
  events &= p_port->ev_mask;
  if (events != 0 && p_port->p_callback != nullptr) p_port->p_callback(events, p_port->inx);
}

// Either limit alone is enough, and both are strict: 10 small buffers are still within the mark,
// the eleventh passes it.
extern "C" bool port_tx_above_high(const tPORT_RECORD *p_port) {
  return p_port->tx.queue_size > PORT_TX_HIGH_WM || p_port->tx.queue.count > PORT_TX_BUF_HIGH_WM;
}

namespace {

// The peer let data flow again (or stopped it) for one open link: what
// the drained queue sent, and the user's flow as the drain left it (the
// last credit spent stops it again).
void port_flow_changed(tPORT_RECORD *p_port) {
  // The caller has already stored the new flow state, so a link that is not open yet loses nothing
  // here; its queue waits for a later drain.
  if (p_port->rfc_state != RFC_STATE_OPENED) return;
  const uint32_t events = port_rfc_send_tx_data(p_port);
  // The drain skips the user's flow when the queue was empty, so it is worked out again here; a
  // change already reported gives 0 the second time.
  port_user_events(p_port, events | port_flow_control_user(p_port));
}

}  // namespace

// Reports changes only: tx.user_fc keeps what the user was last told, and an unchanged state
// returns 0. PORT_EV_FC alone means stop, together with PORT_EV_FCS it means go on. The result is
// not masked, which is left to the callers.
extern "C" uint32_t port_flow_control_user(tPORT_RECORD *p_port) {
  const tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  const bool stop = p_port->tx.peer_fc || p_mcb == nullptr || !p_mcb->peer_ready || port_tx_above_high(p_port);
  if (static_cast<bool>(p_port->tx.user_fc) == stop) return 0;
  p_port->tx.user_fc = stop;
  return stop ? PORT_EV_FC : (PORT_EV_FC | PORT_EV_FCS);
}

// With credits, credit_rx falls when buffers are consumed, not when frames arrive, so a slow user
// slows the grants. For instance, with a maximum of 10, a low mark of 4 and credit_rx at 5,
// consuming one buffer gives 4, so 6 credits go out and credit_rx is 10 again.
extern "C" void port_flow_control_peer(tPORT_RECORD *p_port, bool enable, uint16_t count) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  if (p_mcb == nullptr) return;
  tPORT_QUEUE &rx = p_port->rx;
  const bool has_callback = p_port->p_data_callback != nullptr || p_port->p_data_co_callback != nullptr;
  if (p_mcb->flow == PORT_FC_CREDIT) {
    if (!enable) {
      // Nothing is sent to stop the peer here: it runs dry by itself once no more credits are
      // granted, and peer_fc only records that.
      if (has_callback || rx.queue.count >= p_port->credit_rx_max) rx.peer_fc = true;
      return;
    }
    // Clamped because the field is unsigned: taking 3 from 2 must give 0, not 65535.
    p_port->credit_rx = count > p_port->credit_rx ? 0 : static_cast<uint16_t>(p_port->credit_rx - count);
    // A user who asked for a stop holds the grant back, and the last test avoids sending a grant
    // of zero.
    if (p_port->credit_rx <= p_port->credit_rx_low && !rx.user_fc && p_port->credit_rx < p_port->credit_rx_max) {
      rfc_send_credit(p_mcb, p_port->dlci, static_cast<uint8_t>(p_port->credit_rx_max - p_port->credit_rx));
      p_port->credit_rx = p_port->credit_rx_max;
      rx.peer_fc = false;
    }
    return;
  }
  // TS 07.10 flow: the MSC FC bit.
  if (enable) {
    // Both low marks must be met, well below the high ones that set FC, so the peer is not
    // switched on and off around a single level.
    if (rx.peer_fc && rx.queue_size < PORT_RX_LOW_WM && rx.queue.count < PORT_RX_BUF_LOW_WM) {
      rx.peer_fc = false;
      if (!rx.user_fc) RFCOMM_FlowReq(p_mcb, p_port->dlci, true);
    }
    return;
  }
  // Frames for a callback never enter the queue, so the watermarks say nothing about them; a
  // refusal stops the peer at once.
  if (has_callback) {
    rx.peer_fc = true;
    RFCOMM_FlowReq(p_mcb, p_port->dlci, false);
    return;
  }
  // The peer_fc test keeps FC from being sent again for each further frame that arrives above the
  // mark.
  if ((rx.queue_size > PORT_RX_HIGH_WM || rx.queue.count > PORT_RX_BUF_HIGH_WM) && !rx.peer_fc) {
    RFCOMM_TRACE_DEBUG("PORT_DataInd Data reached HW. Sending FC set.");
    rx.peer_fc = true;
    RFCOMM_FlowReq(p_mcb, p_port->dlci, false);
  }
}

// Takes the buffer on every path: sent, queued or freed. Only a server is refused while its link
// is not open; another port's data is queued until the link can carry it.
extern "C" int port_write(tPORT_RECORD *p_port, BT_HDR *p_buf) {
  if (p_port->is_server && p_port->rfc_state != RFC_STATE_OPENED) {
    GKI_freebuf(p_buf);
    return PORT_CLOSED;
  }
  const tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  const uint8_t msc_both = PORT_CTRL_REQ_SENT | PORT_CTRL_IND_RECEIVED;
  if (!p_port->tx.peer_fc && p_mcb != nullptr && p_mcb->peer_ready && p_port->rfc_state == RFC_STATE_OPENED &&
      (p_port->port_ctrl & msc_both) == msc_both) {
    RFCOMM_TRACE_EVENT("PORT_Write : Data is being sent");
    RFCOMM_DataReq(p_port->p_mcb, p_port->dlci, p_buf);
    return PORT_SUCCESS;
  }
  // Tested before the new buffer is counted, so a queue of exactly 15 buffers still takes a
  // sixteenth.
  if (p_port->tx.queue_size > PORT_TX_CRITICAL_WM || p_port->tx.queue.count > PORT_TX_BUF_CRITICAL_WM) {
    RFCOMM_TRACE_WARNING("PORT_Write: Queue size: %d", static_cast<int>(p_port->tx.queue_size));
    GKI_freebuf(p_buf);
    return PORT_TX_FULL;
  }
  GKI_disable();
  GKI_enqueue(&p_port->tx.queue, p_buf);
  p_port->tx.queue_size += p_buf->len;
  GKI_enable();
  RFCOMM_TRACE_EVENT("PORT_Write : Data is enqued. flow disabled %d peer_ready %d state %d ctrl_state %x",
                     p_port->tx.peer_fc, p_mcb != nullptr ? p_mcb->peer_ready : 0, p_port->rfc_state, p_port->port_ctrl);
  return PORT_CMD_PENDING;
}

extern "C" uint32_t port_rfc_send_tx_data(tPORT_RECORD *p_port) {
  uint32_t events = 0;
  if (p_port->tx.queue_size > 0) {
    // The condition is read again for each buffer, since rfc_dec_credit sets peer_fc when the last
    // credit goes.
    while (!p_port->tx.peer_fc && p_port->p_mcb != nullptr && p_port->p_mcb->peer_ready) {
      GKI_disable();
      auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_port->tx.queue));
      if (p_buf != nullptr) p_port->tx.queue_size -= p_buf->len;
      GKI_enable();
      if (p_buf == nullptr) {
        events |= PORT_EV_TXEMPTY;
        break;
      }
      RFCOMM_TRACE_DEBUG("Sending RFCOMM_DataReq tx.queue_size=%d", static_cast<int>(p_port->tx.queue_size));
      RFCOMM_DataReq(p_port->p_mcb, p_port->dlci, p_buf);
      events |= PORT_EV_TXCHAR;
      if (p_port->tx.queue_size == 0) {
        events |= PORT_EV_TXEMPTY;
        break;
      }
    }
    // Follows the loop so that the high watermark is tested against the shortened queue.
    events |= port_flow_control_user(p_port);
  }
  return events & p_port->ev_mask;
}

// Credits that arrive while the port is stopped reopen it through PORT_FlowInd, which clears
// peer_fc and drains the queue; otherwise they are only added up. A count of 65530 plus 10 ends at
// 65535 instead of wrapping to 4.
extern "C" void rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  if (p_mcb == nullptr || p_mcb->flow != PORT_FC_CREDIT) return;
  // The count comes from the peer: it stops at the largest the field holds.
  p_port->credit_tx = static_cast<uint16_t>(std::min<uint32_t>(p_port->credit_tx + credit, 0xFFFF));
  RFCOMM_TRACE_DEBUG("rfc_inc_credit:%d", credit);
  // A grant of none lets nothing out.
  if (p_port->tx.peer_fc && p_port->credit_tx > 0) PORT_FlowInd(p_mcb, p_port->dlci, true);
}

extern "C" void rfc_dec_credit(tPORT_RECORD *p_port) {
  const tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  if (p_mcb == nullptr || p_mcb->flow != PORT_FC_CREDIT) return;
  // A count already at 0 stays there; wrapping would turn it into 65535 credits.
  if (p_port->credit_tx > 0) p_port->credit_tx--;
  if (p_port->credit_tx == 0) p_port->tx.peer_fc = true;
}

extern "C" void PORT_FlowInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool enable_data) {
  RFCOMM_TRACE_EVENT("PORT_FlowInd fc:%d", enable_data);
  if (dlci != 0) {
    tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
    if (p_port == nullptr) return;
    p_port->tx.peer_fc = !enable_data;
    port_flow_changed(p_port);
    return;
  }
  // Set before the walk because each port's drain tests it. The ports' own tx.peer_fc is left
  // alone, so one without credits stays stopped when the multiplexer reopens.
  p_mcb->peer_ready = enable_data;
  for (tPORT_RECORD &port : rfc_cb.port.port)
    if (port.in_use && port.p_mcb == p_mcb) port_flow_changed(&port);
}

// peer_rx_disabled and l2cap_congested are separate reasons to hold the ports, and data flows
// again only when both are gone. The answer goes out before the queues are drained.
extern "C" void rfc_process_fcon(tRFC_MUX_CB *p_mcb, bool is_command) {
  if (!is_command) return;
  p_mcb->peer_rx_disabled = false;
  rfc_send_fcon(p_mcb, false);
  if (!p_mcb->l2cap_congested) PORT_FlowInd(p_mcb, 0, true);
}

extern "C" void rfc_process_fcoff(tRFC_MUX_CB *p_mcb, bool is_command) {
  if (!is_command) return;
  p_mcb->peer_rx_disabled = true;
  // Under congestion the ports are already stopped, so only the flag needs recording.
  if (!p_mcb->l2cap_congested) PORT_FlowInd(p_mcb, 0, false);
  rfc_send_fcoff(p_mcb, false);
}

extern "C" void rfc_process_l2cap_congestion(tRFC_MUX_CB *p_mcb, bool congested) {
  p_mcb->l2cap_congested = congested;
  // Runs before the ports are released, so whatever it sends goes ahead of their queued data.
  if (!congested) rfc_check_send_cmd(p_mcb, nullptr);
  if (!p_mcb->peer_rx_disabled) PORT_FlowInd(p_mcb, 0, !congested);
}

extern "C" void PORT_DataInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  RFCOMM_TRACE_DEBUG("PORT_DataInd with data length %d, p_mcb:%p,p_port:%p,dlci:%d", p_buf->len,
                     static_cast<void *>(p_mcb), static_cast<void *>(p_port), dlci);
  if (p_port == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  if (p_port->p_data_co_callback != nullptr) {
    // The call-out owns the buffer from here, whatever it answers.
    const bool taken = p_port->p_data_co_callback(p_port->inx, reinterpret_cast<uint8_t *>(p_buf), 0xFFFF,
                                                  DATA_CO_CALLBACK_TYPE_INCOMING);
    // A buffer taken counts as one consumed; a refused one asks for a stop instead.
    port_flow_control_peer(p_port, taken, taken ? 1 : 0);
    return;
  }
  RFCOMM_TRACE_DEBUG("PORT_DataInd, p_port:%p, p_data_co_callback is null", static_cast<void *>(p_port));
  uint8_t *p_data = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  if (p_port->p_data_callback != nullptr) {
    // The frame counts as consumed before the callback sees it. The data lies inside p_buf, which
    // is freed right after, so the pointer is good only during the call.
    port_flow_control_peer(p_port, true, 1);
    p_port->p_data_callback(p_port->inx, p_data, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  // The byte test includes the new frame, and the buffer test refuses once rx_buf_critical buffers
  // are waiting. A limit of 0 would therefore refuse every frame. The peer learns of the loss
  // through the overrun status.
  if (p_port->rx.queue_size + p_buf->len > PORT_RX_CRITICAL_WM || p_port->rx.queue.count >= p_port->rx_buf_critical) {
    RFCOMM_TRACE_DEBUG("PORT_DataInd. Buffer over run. Dropping the buffer");
    GKI_freebuf(p_buf);
    RFCOMM_LineStatusReq(p_mcb, dlci, PORT_LINE_STATUS_OVERRUN);
    return;
  }
  const uint8_t flag_char = p_port->user_port_pars.rx_char1;
  // Searched before the buffer is queued, because from then on it belongs to the queue's reader. A
  // rx_char1 of 0 turns the search off.
  const bool flag_seen =
      flag_char != 0 && (p_port->ev_mask & PORT_EV_RXFLAG) && memchr(p_data, flag_char, p_buf->len) != nullptr;
  GKI_disable();
  GKI_enqueue(&p_port->rx.queue, p_buf);
  p_port->rx.queue_size += p_buf->len;
  GKI_enable();
  // Must follow the enqueue, since it compares the queue's new size with the limits.
  port_flow_control_peer(p_port, false, 0);
  // A user who stopped the flow gets no event now; only a flag character seen is remembered.
  if (p_port->rx.user_fc) {
    if (flag_seen) p_port->rx_flag_ev_pending = true;
    return;
  }
  port_user_events(p_port, PORT_EV_RXCHAR | (flag_seen ? PORT_EV_RXFLAG : 0));
}
