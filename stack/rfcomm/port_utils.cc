// The port records: allocation, defaults and release, the lookups, the
// frame size and first credits of a link, and the events of a peer's
// modem-signal change.
#include <algorithm>
#include <string.h>

#include "btm_int.h"
#include "btu.h"
#include "rfc_int.h"

namespace {

constexpr tPORT_LINE_PARAMS kDefaultPortPars = {3, 3, 0, 0, 0, 0, 0, 0x11, 0x13};
// Written into a port kept after release, so port_find_port() no longer matches it by its last
// peer's address.
constexpr BD_ADDR kNoPeer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr uint16_t kMaxMtu = 1685;          // the largest information field
constexpr uint16_t kDefaultPeerMtu = 127;
// Exceeds kMaxMtu by 10, the same 10 that port_select_mtu() subtracts for a frame's overhead.
constexpr uint16_t kL2capPduSize = 1695;    // the L2CAP payload a frame of kMaxMtu fills

void port_free_queue(tPORT_QUEUE *p_q) {
  while (void *p_buf = GKI_dequeue(&p_q->queue)) GKI_freebuf(p_buf);
  p_q->queue_size = 0;
}

}  // namespace

// Searches round-robin from the slot after the last one allocated, so a handle just freed is not
// handed out again at once while others are free. Returns nullptr when every slot is in use.
extern "C" tPORT_RECORD *port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr) {
  uint8_t i = static_cast<uint8_t>(rfc_cb.last_port + 1);
  for (uint8_t n = 0; n < MAX_RFC_PORTS; ++n, ++i) {
    if (i >= MAX_RFC_PORTS) i = 0;
    tPORT_RECORD *p_port = &rfc_cb.port.port[i];
    if (p_port->in_use) continue;
    memset(p_port, 0, sizeof(*p_port));
    // Handles are the index plus one, which leaves 0 free to mean "no port" in a multiplexer's
    // port_inx table.
    p_port->inx = static_cast<uint8_t>(i + 1);
    p_port->in_use = true;
    p_port->dlci = dlci;
    memcpy(p_port->bd_addr, bd_addr, BD_ADDR_LEN);
    port_set_defaults(p_port);
    rfc_cb.last_port = i;
    RFCOMM_TRACE_DEBUG("rfc_cb.port.port[%d]:%p allocated, last_port:%d", i, static_cast<void *>(p_port),
                       rfc_cb.last_port);
    return p_port;
  }
  return nullptr;
}

// Leaves identity and binding (inx, in_use, dlci, bd_addr, p_mcb), state and mtu alone. The queues
// are reinitialised without freeing their buffers, so a caller reusing a record must empty them
// first, as port_release_port() does.
extern "C" void port_set_defaults(tPORT_RECORD *p_port) {
  p_port->ev_mask = 0;
  p_port->p_callback = nullptr;
  p_port->port_ctrl = 0;
  p_port->error = 0;
  p_port->line_status = 0;
  p_port->rx_flag_ev_pending = false;
  p_port->peer_mtu = kDefaultPeerMtu;
  p_port->user_port_pars = kDefaultPortPars;
  p_port->peer_port_pars = kDefaultPortPars;
  p_port->credit_tx = 0;
  p_port->credit_rx = 0;
  memset(&p_port->local_ctrl, 0, sizeof(p_port->local_ctrl));
  memset(&p_port->peer_ctrl, 0, sizeof(p_port->peer_ctrl));
  memset(&p_port->rx, 0, sizeof(p_port->rx));
  memset(&p_port->tx, 0, sizeof(p_port->tx));
  GKI_init_q(&p_port->rx.queue);
  GKI_init_q(&p_port->tx.queue);
}

// Works in two passes: while the data link is still open, only the queues are emptied and the
// state set; the call made with rfc_state closed unbinds the port and frees or recycles the
// record.
extern "C" void port_release_port(tPORT_RECORD *p_port) {
  GKI_disable();
  port_free_queue(&p_port->rx);
  port_free_queue(&p_port->tx);
  GKI_enable();
  p_port->state = PORT_STATE_CLOSED;
  // The data link calls again once it has closed.
  if (p_port->rfc_state != RFC_STATE_CLOSED) return;

  if (p_port->p_mcb != nullptr) {
    // port_unbind() clears only the table entry and leaves p_mcb set, so the multiplexer can still
    // be checked on the next line, now without this port in its table.
    port_unbind(p_port);
    rfc_check_mcb_active(p_port->p_mcb);
  }
  rfc_port_timer_stop(p_port);

  if (!p_port->keep_port_handle) {
    RFCOMM_TRACE_DEBUG("port_release_port:Clean-up handle:%d", p_port->inx);
    // Also clears in_use, which returns the slot to port_allocate_port().
    memset(p_port, 0, sizeof(*p_port));
    return;
  }
  // A server waits for its next peer with the user's settings.
  RFCOMM_TRACE_DEBUG("port_release_port:Initialize handle:%d", p_port->inx);
  // These three are saved because port_set_defaults() overwrites them.
  const tPORT_EVENTS mask = p_port->ev_mask;
  tPORT_EVENT_CBACK *const p_callback = p_port->p_callback;
  const tPORT_LINE_PARAMS user_pars = p_port->user_port_pars;
  port_set_defaults(p_port);
  p_port->ev_mask = mask;
  p_port->p_callback = p_callback;
  p_port->user_port_pars = user_pars;
  // port_select_mtu() stores its own choice in mtu; without this reset, the value picked for the
  // last peer would pass for one the application selected.
  p_port->mtu = p_port->keep_mtu;
  p_port->state = PORT_STATE_OPENING;
  // port_find_dlci_port() skips ports that have a multiplexer, so a server can be found again only
  // once this is null.
  p_port->p_mcb = nullptr;
  // Undoes the step up to the odd DLCI made in port_find_dlci_port(): a server moved from 4 to 5
  // listens on 4 again.
  if (p_port->is_server) p_port->dlci &= 0xFE;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  memcpy(p_port->bd_addr, kNoPeer, BD_ADDR_LEN);
}

// Clears the entry only if it still holds this port's handle, so a port that has since taken the
// DLCI keeps its place.
extern "C" void port_unbind(tPORT_RECORD *p_port) {
  if (p_port->p_mcb != nullptr && p_port->dlci <= RFCOMM_MAX_DLCI && p_port->p_mcb->port_inx[p_port->dlci] == p_port->inx)
    p_port->p_mcb->port_inx[p_port->dlci] = 0;
}

extern "C" void port_bind(tPORT_RECORD *p_port, tRFC_MUX_CB *p_mcb) {
  p_port->p_mcb = p_mcb;
  if (p_port->dlci <= RFCOMM_MAX_DLCI) p_mcb->port_inx[p_port->dlci] = p_port->inx;
}

extern "C" void port_select_mtu(tPORT_RECORD *p_port) {
  if (p_port->mtu != 0) {
    RFCOMM_TRACE_DEBUG("port_select_mtu application selected %d", p_port->mtu);
  } else {
    const uint16_t packet_size = btm_get_max_packet_size(p_port->bd_addr);
    // Handled first because the last branch divides by the packet size.
    if (packet_size == 0) {
      RFCOMM_TRACE_WARNING("port_select_mtu bad packet size");
      p_port->mtu = kDefaultPeerMtu;
    } else if (packet_size > kL2capPduSize) {
      p_port->mtu = kMaxMtu;
      RFCOMM_TRACE_DEBUG("port_select_mtu selected %d based on l2cap PDU size", p_port->mtu);
    } else {
      // Fills as many whole packets as fit in 1695 bytes, less 10 for overhead: a packet size of
      // 367 gives 4 * 367 - 10 = 1458.
      p_port->mtu = static_cast<uint16_t>((kL2capPduSize / packet_size) * packet_size - 10);
      RFCOMM_TRACE_DEBUG("port_select_mtu selected %d based on connection speed", p_port->mtu);
    }
  }
  // Each limit turns a byte watermark into a number of frames of this MTU, rounded down and capped
  // by a buffer count. The mtu is non-zero here whichever branch set it.
  p_port->credit_rx_max = std::min<uint16_t>(static_cast<uint16_t>(PORT_TX_HIGH_WM / p_port->mtu), PORT_TX_BUF_HIGH_WM);
  p_port->credit_rx_low = std::min<uint16_t>(static_cast<uint16_t>(PORT_RX_LOW_WM / p_port->mtu), PORT_RX_BUF_LOW_WM);
  p_port->rx_buf_critical =
      std::min<uint16_t>(static_cast<uint16_t>(PORT_RX_CRITICAL_WM / p_port->mtu), PORT_RX_BUF_CRITICAL_WM);
  RFCOMM_TRACE_DEBUG("port_select_mtu credit_rx_max %d, credit_rx_low %d, rx_buf_critical %d", p_port->credit_rx_max,
                     p_port->credit_rx_low, p_port->rx_buf_critical);
}

extern "C" void port_get_credits(tPORT_RECORD *p_port, uint8_t k) {
  p_port->credit_tx = k;
  // With no initial credits, sending starts out flow-controlled; a non-zero k leaves the flag as
  // it was.
  if (k == 0) p_port->tx.peer_fc = true;
}

extern "C" tRFC_MUX_CB *port_find_mcb(const BD_ADDR bd_addr) {
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb)
    if (mcb.state != RFC_MX_STATE_IDLE && memcmp(mcb.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &mcb;
  return nullptr;
}

// Returns nullptr for a null multiplexer, a DLCI beyond the table, or an entry that holds no valid
// handle.
extern "C" tPORT_RECORD *port_find_mcb_dlci_port(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  if (p_mcb == nullptr || dlci > RFCOMM_MAX_DLCI) return nullptr;
  const uint8_t handle = p_mcb->port_inx[dlci];
  if (handle == 0 || handle > MAX_RFC_PORTS) return nullptr;
  return &rfc_cb.port.port[handle - 1];
}

// Finds a port not yet bound to a multiplexer; the first match in table order wins. The caller is
// expected to bind it, as RFCOMM_BufDataInd() does.
extern "C" tPORT_RECORD *port_find_dlci_port(uint8_t dlci) {
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    if (!port.in_use || port.p_mcb != nullptr) continue;
    if (port.dlci == dlci) return &port;
    // An odd DLCI also matches a port registered on the even one below: a request for 5 finds a
    // port on 4 and changes its record to 5, so that port_bind() then files it under 5.
    if ((dlci & 0x01) && port.dlci == dlci - 1) {
      port.dlci++;
      return &port;
    }
  }
  return nullptr;
}

extern "C" tPORT_RECORD *port_find_port(uint8_t dlci, const BD_ADDR bd_addr) {
  for (tPORT_RECORD &port : rfc_cb.port.port)
    if (port.in_use && port.dlci == dlci && memcmp(port.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &port;
  return nullptr;
}

// XOR picks out the signals that differ. A change raises the signal's event, and for all but ring
// a second event is added when the signal is now on: DTRDSR going off gives PORT_EV_DSR alone,
// going on adds PORT_EV_DSRS.
extern "C" uint32_t port_get_signal_changes(tPORT_RECORD *p_port, uint8_t old_signals, uint8_t new_signals) {
  const uint8_t changed = old_signals ^ new_signals;
  uint32_t events = 0;
  if (changed & PORT_DTRDSR_ON) {
    events |= PORT_EV_DSR;
    if (new_signals & PORT_DTRDSR_ON) events |= PORT_EV_DSRS;
  }
  if (changed & PORT_CTSRTS_ON) {
    events |= PORT_EV_CTS;
    if (new_signals & PORT_CTSRTS_ON) events |= PORT_EV_CTSS;
  }
  if (changed & PORT_RING_ON) events |= PORT_EV_RING;
  if (changed & PORT_DCD_ON) {
    events |= PORT_EV_RLSD;
    if (new_signals & PORT_DCD_ON) events |= PORT_EV_RLSDS;
  }
  // Only events the user asked for in ev_mask are returned, so 0 can also mean that a change was
  // masked out.
  return events & p_port->ev_mask;
}
