// The PORT API: ports created and removed by their users, their callbacks
// and event masks, the state of their links, their settings and signals,
// and the user calls that read and write data.
#include <string.h>

#include <algorithm>

#include "qx_log.h"
#include "rfc_int.h"

namespace {

constexpr uint16_t kMaxMtu = 1685;
constexpr uint8_t kMaxScn = 30;
constexpr uint8_t kSignalsSerial = PORT_DTRDSR_ON | PORT_CTSRTS_ON;
constexpr uint8_t kSignalsDefault = PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON;

// Handles count from 1 to MAX_RFC_PORTS, which leaves 0 free to mean no port.
bool port_bad_handle(uint16_t handle) { return handle == 0 || handle > MAX_RFC_PORTS; }

// Handle 1 is port[0]. There is no range check here, so port_bad_handle must come first; handle 0
// would index before the array.
tPORT_RECORD *port_of(uint16_t handle) { return &rfc_cb.port.port[handle - 1]; }

// Only an unused or closed record counts as not opened. A port that is still opening or closing
// passes, so callers that need a working link must test further, as PORT_CheckConnection does.
bool port_not_opened(const tPORT_RECORD *p_port) { return !p_port->in_use || p_port->state == PORT_STATE_CLOSED; }

}  // namespace

extern "C" uint8_t PORT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&rfc_cb.trace_level, new_level); }

// Fills a port record for a server or a client. A server stops there and waits, while a client
// goes on to port_open_continue. *p_handle is 0 on failure, except that PORT_ALREADY_OPENED
// returns the existing port's handle.
extern "C" int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu,
                                       const BD_ADDR bd_addr, uint16_t *p_handle, tPORT_MGMT_CBACK *p_mgmt_cb) {
  RFCOMM_TRACE_API("RFCOMM_CreateConnection scn:%d is_server:%d mtu:%d", scn, is_server, mtu);
  tRFC_MUX_CB *p_mcb = port_find_mcb(bd_addr);
  *p_handle = 0;
  if (scn == 0 || scn > kMaxScn) {
    RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - invalid SCN");
    return PORT_INVALID_SCN;
  }
  uint8_t dlci = static_cast<uint8_t>(scn * 2);
  // The lowest DLCI bit carries the direction. SCN 3 gives DLCI 6, or 7 for a client when the peer
  // started the existing multiplexer. The highest SCN, 30, gives at most 61.
  if (p_mcb != nullptr && !p_mcb->is_initiator && !is_server) dlci++;

  if (!is_server) {
    tPORT_RECORD *p_old = port_find_port(dlci, bd_addr);
    // Only a client port blocks the request; a server record found on the same DLCI does not.
    if (p_old != nullptr && !p_old->is_server) {
      RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - already opened state:%d, RFC state:%d, MCB state:%d",
                         p_old->state, p_old->rfc_state, p_old->p_mcb != nullptr ? p_old->p_mcb->state : 0);
      *p_handle = p_old->inx;
      return PORT_ALREADY_OPENED;
    }
  }
  tPORT_RECORD *p_port = port_allocate_port(dlci, bd_addr);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_CreateConnection - no resources");
    return PORT_NO_RESOURCES;
  }
  p_port->default_signal_state = (uuid == 0x1103 || uuid == 0x1111) ? kSignalsSerial : kSignalsDefault;
  *p_handle = p_port->inx;
  p_port->ev_mask = 0;
  p_port->is_server = is_server;
  p_port->uuid = uuid;
  p_port->scn = scn;
  p_port->state = PORT_STATE_OPENING;
  // Zero asks for the largest size and larger requests are cut to it: 0 and 2000 both become 1685,
  // while 672 stays.
  p_port->mtu = (mtu == 0 || mtu > kMaxMtu) ? kMaxMtu : mtu;
  if (is_server) {
    p_port->keep_port_handle = true;
    // Keeps the server's own MTU apart from the mtu field, so that the configured value is still
    // at hand if that field changes.
    p_port->keep_mtu = p_port->mtu;
  }
  p_port->p_mgmt_callback = p_mgmt_cb;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  p_port->local_ctrl.fc = 0;
  memcpy(p_port->bd_addr, bd_addr, BD_ADDR_LEN);
  if (is_server) return PORT_SUCCESS;
  // Must come last, since the connection setup works from the record filled above.
  return port_open_continue(p_port);
}

// A port that is already closed reports success, so callers need not track whether the link went
// down first.
extern "C" int RFCOMM_RemoveConnection(uint16_t handle) {
  RFCOMM_TRACE_API("RFCOMM_RemoveConnection() handle:%d", handle);
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_DEBUG("RFCOMM_RemoveConnection() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

extern "C" int RFCOMM_RemoveServer(uint16_t handle) {
  RFCOMM_TRACE_API("RFCOMM_RemoveServer() handle:%d", handle);
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  // Cleared before the state test, so the management callback is gone even when the port is
  // already closed, and before the close starts on an open one.
  p_port->p_mgmt_callback = nullptr;
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_DEBUG("RFCOMM_RemoveServer() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  // Dropped ahead of port_start_close, so the close finds a port whose handle is no longer to be
  // kept.
  p_port->keep_port_handle = false;
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

extern "C" bool RFCOMM_FindScnUsedPort(uint8_t scn, const BD_ADDR bd_addr) {
  // The mask keeps the doubled number within eight bits: 0x83 becomes 3 and looks up DLCI 6, and
  // the largest result is 254.
  return port_find_port(static_cast<uint8_t>((scn & 0x7F) * 2), bd_addr) != nullptr;
}

extern "C" int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK *p_callback) {
  if (port_bad_handle(port_handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(port_handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  p_port->p_callback = p_callback;
  return PORT_SUCCESS;
}

// RFCOMM_CreateConnection resets the mask to 0, so this has to be called after it, once for every
// new port.
extern "C" int PORT_SetEventMask(uint16_t port_handle, uint32_t mask) {
  if (port_bad_handle(port_handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(port_handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  p_port->ev_mask = mask;
  return PORT_SUCCESS;
}

// Succeeds only when the multiplexer exists, its peer is ready and this port's own state is open.
// The outputs are written only then, and p_lcid may be null.
extern "C" int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t *p_lcid) {
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  if (p_port->p_mcb == nullptr || !p_port->p_mcb->peer_ready || p_port->rfc_state != RFC_STATE_OPENED)
    return PORT_LINE_ERR;
  memcpy(bd_addr, p_port->p_mcb->bd_addr, BD_ADDR_LEN);
  if (p_lcid != nullptr) *p_lcid = p_port->p_mcb->lcid;
  return PORT_SUCCESS;
}

extern "C" bool PORT_IsOpening(BD_ADDR bd_addr) {
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) {
    // The range test relies on the order of the state constants: every state from the first to the
    // last named here counts as opening.
    if (mcb.state >= RFC_MX_STATE_WAIT_CONN_CNF && mcb.state <= RFC_MX_STATE_WAIT_SABME) {
      memcpy(bd_addr, mcb.bd_addr, BD_ADDR_LEN);
      return true;
    }
    if (mcb.state != RFC_MX_STATE_CONNECTED) continue;
    const tPORT_RECORD *p_first = nullptr;
    for (const tPORT_RECORD &port : rfc_cb.port.port) {
      if (port.in_use && port.p_mcb == &mcb) {
        p_first = &port;
        break;
      }
    }
    // A connected multiplexer still counts as opening if it has no port yet or its first port in
    // table order is not open. Later ports on the same link are not looked at.
    if (p_first == nullptr || p_first->rfc_state < RFC_STATE_OPENED) {
      memcpy(bd_addr, mcb.bd_addr, BD_ADDR_LEN);
      return true;
    }
  }
  return false;
}

namespace {

// The record of an open port, or the refusal: 9 for a bad handle, 10 for a
// port not in use or closed (or, with `need_mux`, without a multiplexer).
int port_open_record(uint16_t handle, tPORT_RECORD **pp_port, bool need_mux = false) {
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  // *pp_port is written only after this test, so a refused caller keeps the null it started with.
  if (port_not_opened(p_port) || (need_mux && p_port->p_mcb == nullptr)) return PORT_NOT_OPENED;
  *pp_port = p_port;
  return PORT_SUCCESS;
}

// The same, with 11 while the peer's line-status report stands.
int port_clear_record(uint16_t handle, tPORT_RECORD **pp_port) {
  const int result = port_open_record(handle, pp_port);
  if (result != PORT_SUCCESS) return result;
  // The record is already handed over when PORT_LINE_ERR is returned, so callers must go by the
  // result and not by the pointer.
  return (*pp_port)->line_status != 0 ? PORT_LINE_ERR : PORT_SUCCESS;
}

// Room for data behind what the buffer holds, its FCS octet kept free.
uint16_t port_tail_room(BT_HDR *p_buf) {
  // Worked out as a signed int, so an overfull buffer gives a negative number and then 0 instead
  // of wrapping. With 100 bytes behind the header, offset 10 and length 50, 39 bytes remain.
  const int room = GKI_get_buf_size(p_buf) - static_cast<int>(sizeof(BT_HDR)) - p_buf->offset - p_buf->len - 1;
  return room > 0 ? static_cast<uint16_t>(room) : 0;
}

// p_buf + 1 steps over the header. The address depends on len, so callers copy first and raise len
// afterwards; in an empty frame it is the start of the payload.
uint8_t *port_tail(BT_HDR *p_buf) { return reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset + p_buf->len; }

// The last queued frame when `len` more bytes fit in it: within the frame
// size and within its buffer.
BT_HDR *port_appendable(tPORT_RECORD *p_port, uint32_t len) {
  auto *p_last = static_cast<BT_HDR *>(GKI_getlast(&p_port->tx.queue));
  const uint16_t frame_max = std::min<uint16_t>(p_port->peer_mtu, PORT_DATA_FRAME_MAX);
  // All or nothing: the data is never split here. With a frame limit of 127 and 100 bytes queued,
  // 27 more fit and 28 do not. Callers hold GKI_disable so that the tail cannot change during the
  // test.
  if (p_last == nullptr || p_last->len + len > frame_max || len > port_tail_room(p_last)) return nullptr;
  return p_last;
}

// A pool-3 buffer for one data frame of up to `want` bytes, with the room
// the frame header needs in front; its size in *p_size.
BT_HDR *port_new_frame(uint16_t want, uint16_t *p_size) {
  // The size granted may be smaller than `want`, so the caller must go by *p_size. It is not set
  // when no buffer is available.
  BT_HDR *p_buf = rfc_get_buf(RFCOMM_DATA_POOL_ID, RFCOMM_DATA_OFFSET);
  if (p_buf == nullptr) return nullptr;
  *p_size = std::min(want, port_tail_room(p_buf));
  return p_buf;
}

void port_fill_status(const tPORT_RECORD *p_port, tPORT_QUEUE_STATUS *p_status) {
  const uint8_t peer = p_port->peer_ctrl.modem_signal;
  // The flags are the inverse of the signals: a hold is reported while the peer's signal is off. A
  // peer with only CTS/RTS on gives DSR and RLSD hold.
  p_status->flags = static_cast<uint16_t>(((peer & PORT_CTSRTS_ON) ? 0 : PORT_FLAG_CTS_HOLD) |
                                          ((peer & PORT_DTRDSR_ON) ? 0 : PORT_FLAG_DSR_HOLD) |
                                          ((peer & PORT_DCD_ON) ? 0 : PORT_FLAG_RLSD_HOLD));
  p_status->in_queue_size = static_cast<uint16_t>(p_port->rx.queue_size);
  p_status->out_queue_size = static_cast<uint16_t>(p_port->tx.queue_size);
  p_status->mtu = p_port->peer_mtu;
}

// The user's receive flow; `max_credit` grants every credit at once.
int port_user_flow(uint16_t handle, bool enable, bool max_credit) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port, true);
  if (result != PORT_SUCCESS) return result;
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  // The flag means stopped, so it is the opposite of `enable`.
  p_port->rx.user_fc = !enable;
  if (p_mcb->flow == PORT_FC_CREDIT) {
    // Under credit flow control only enabling calls out; stopping is just the flag set above.
    if (enable) port_flow_control_peer(p_port, true, max_credit ? p_port->credit_rx : 0);
  } else {
    // One flow bit serves two reasons to stop, so it clears only when neither holds. It is sent
    // only on a change: if the peer side has already stopped the flow, a stop by the user sends
    // nothing.
    const uint8_t fc = (p_port->rx.user_fc || p_port->rx.peer_fc) ? 1 : 0;
    if (fc != p_port->local_ctrl.fc) {
      p_port->local_ctrl.fc = fc;
      RFCOMM_ControlReq(p_mcb, p_port->dlci, &p_port->local_ctrl);
    }
  }
  // Data that arrived while the user had stopped the flow is announced now. A held-back flag event
  // goes with it once and is then cleared.
  if (enable && p_port->rx.queue_size != 0) {
    uint32_t events = PORT_EV_RXCHAR;
    if (p_port->rx_flag_ev_pending) {
      p_port->rx_flag_ev_pending = false;
      events |= PORT_EV_RXFLAG;
    }
    port_user_events(p_port, events);
  }
  return PORT_SUCCESS;
}

// The socket layer's syslog lines of PORT_WriteDataCO.
void port_co_failed(int line, const char *what, int count) {
  // The function name in the text is fixed, so this helper suits that one caller. The line number
  // comes from the call site, since __LINE__ here would name the helper.
  if (qx_log_enabled())
    qx_log_write(LOG_ERR, "%s(%d): ## ERROR : %s: p_data_co_callback DATA_CO_CALLBACK_TYPE_OUTGOING failed, %s:%d##\n",
                 "PORT_WriteDataCO", line, "PORT_WriteDataCO", what, count);
}

}  // namespace

extern "C" int PORT_SetDataCallback(uint16_t port_handle, tPORT_DATA_CBACK *p_callback) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(port_handle, &p_port);
  if (result == PORT_SUCCESS) p_port->p_data_callback = p_callback;
  return result;
}

// PORT_WriteDataCO takes both the amount and the bytes from this callback and refuses to run while
// it is null.
extern "C" int PORT_SetDataCOCallback(uint16_t port_handle, tPORT_DATA_CO_CBACK *p_callback) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(port_handle, &p_port);
  if (result == PORT_SUCCESS) p_port->p_data_co_callback = p_callback;
  return result;
}

// Checks only the range of the handle, so unlike the other setters it also works on a closed port.
extern "C" int PORT_ClearKeepHandleFlag(uint16_t port_handle) {
  if (port_bad_handle(port_handle)) return PORT_BAD_HANDLE;
  port_of(port_handle)->keep_port_handle = false;
  return PORT_SUCCESS;
}

extern "C" int PORT_SetState(uint16_t handle, const tPORT_LINE_PARAMS *p_settings) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_clear_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  // Compared before the copy below overwrites the old rate. All settings are stored, but only a
  // new baud rate is negotiated with the peer, and only once there is a multiplexer.
  const bool baud_changed = p_port->user_port_pars.baud_rate != p_settings->baud_rate;
  p_port->user_port_pars = *p_settings;
  if (baud_changed && p_port->p_mcb != nullptr) RFCOMM_PortNegReq(p_port->p_mcb, p_port->dlci, &p_port->user_port_pars);
  return PORT_SUCCESS;
}

extern "C" int PORT_GetState(uint16_t handle, tPORT_LINE_PARAMS *p_settings) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_clear_record(handle, &p_port);
  if (result == PORT_SUCCESS) *p_settings = p_port->user_port_pars;
  return result;
}

// Counts bytes, not buffers: queue_size is lowered by the length of the data taken.
extern "C" int PORT_GetRxQueueCnt(uint16_t handle, uint16_t *p_rx_queue_count) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_clear_record(handle, &p_port);
  if (result == PORT_SUCCESS) *p_rx_queue_count = static_cast<uint16_t>(p_port->rx.queue_size);
  return result;
}

extern "C" int PORT_GetQueueStatus(uint16_t handle, tPORT_QUEUE_STATUS *p_status) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result == PORT_SUCCESS) port_fill_status(p_port, p_status);
  return result;
}

// These are the signals received from the peer. The ones set through PORT_Control are in
// local_ctrl.
extern "C" int PORT_GetModemStatus(uint16_t handle, uint8_t *p_signal) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result == PORT_SUCCESS) *p_signal = p_port->peer_ctrl.modem_signal;
  return result;
}

extern "C" int PORT_ClearError(uint16_t handle, uint16_t *p_errors, tPORT_QUEUE_STATUS *p_status) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  *p_errors = p_port->line_status;
  // Every error bit except PORT_LINE_STATUS_FAILED is cleared, so a failed line goes on refusing
  // reads and writes with PORT_LINE_ERR. The caller's copy is taken before this.
  p_port->line_status &= PORT_LINE_STATUS_FAILED;
  port_fill_status(p_port, p_status);
  return PORT_SUCCESS;
}

extern "C" int PORT_SendError(uint16_t handle, uint8_t errors) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port, true);
  if (result == PORT_SUCCESS) RFCOMM_LineStatusReq(p_port->p_mcb, p_port->dlci, errors);
  return result;
}

extern "C" int PORT_Control(uint16_t handle, uint8_t signal) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  tPORT_MODEM_CTRL &ctrl = p_port->local_ctrl;
  const uint8_t old_signals = ctrl.modem_signal;
  // A break lasts for one request, so the mark left by an earlier call is removed first.
  ctrl.break_signal = 0;
  static constexpr uint8_t kSignalBits[] = {PORT_DTRDSR_ON, PORT_CTSRTS_ON, PORT_RING_ON, PORT_DCD_ON};
  if (signal >= PORT_SET_DTRDSR && signal <= PORT_CLR_DCD) {
    // Relies on the codes being set/clear pairs numbered from 1, in table order. Code 3 gives
    // index 1 and is odd, so it sets CTS/RTS; code 4 gives the same index and clears it.
    const uint8_t bit = kSignalBits[(signal - 1) / 2];
    ctrl.modem_signal = (signal & 1) ? (ctrl.modem_signal | bit) : static_cast<uint8_t>(ctrl.modem_signal & ~bit);
  } else if (signal == PORT_BREAK) {
    ctrl.break_signal = 1;
  } else {
    return PORT_SUCCESS;
  }
  // Setting a signal that is already set sends nothing, while a break is sent each time. Without a
  // multiplexer the change is just stored.
  if (ctrl.modem_signal != old_signals || ctrl.break_signal != 0) {
    if (p_port->p_mcb != nullptr) RFCOMM_ControlReq(p_port->p_mcb, p_port->dlci, &ctrl);
    const uint8_t s = ctrl.modem_signal;
    RFCOMM_TRACE_EVENT("PORT_Control DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d", (s & PORT_DTRDSR_ON) ? 1 : 0,
                       (s & PORT_CTSRTS_ON) ? 1 : 0, (s & PORT_RING_ON) ? 1 : 0, (s & PORT_DCD_ON) ? 1 : 0);
  }
  return PORT_SUCCESS;
}

extern "C" int PORT_FlowControl(uint16_t handle, bool enable) { return port_user_flow(handle, enable, false); }

extern "C" int PORT_FlowControl_MaxCredit(uint16_t handle, bool enable) { return port_user_flow(handle, enable, true); }

// Copies across buffer boundaries until max_len is reached or the queue is empty. An empty queue
// is a success with *p_len at 0.
extern "C" int PORT_ReadData(uint16_t handle, char *p_data, uint16_t max_len, uint16_t *p_len) {
  *p_len = 0;
  tPORT_RECORD *p_port = nullptr;
  const int result = port_clear_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  if (GKI_queue_is_empty(&p_port->rx.queue)) return PORT_SUCCESS;
  const char *const p_first = p_data;
  uint16_t whole = 0;
  while (max_len > 0) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&p_port->rx.queue));
    if (p_buf == nullptr) break;
    const uint8_t *p_src = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
    if (p_buf->len > max_len) {
      memcpy(p_data, p_src, max_len);
      // A buffer read in part stays at the head with its start moved on: 30 bytes taken from 100
      // leave 70. It is not counted in `whole` until its last byte is read.
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + max_len);
      p_buf->len = static_cast<uint16_t>(p_buf->len - max_len);
      *p_len = static_cast<uint16_t>(*p_len + max_len);
      GKI_disable();
      p_port->rx.queue_size -= max_len;
      GKI_enable();
      break;
    }
    memcpy(p_data, p_src, p_buf->len);
    p_data += p_buf->len;
    max_len = static_cast<uint16_t>(max_len - p_buf->len);
    *p_len = static_cast<uint16_t>(*p_len + p_buf->len);
    // The byte count and the queue change under one lock, so that nobody sees one without the
    // other.
    GKI_disable();
    p_port->rx.queue_size -= p_buf->len;
    GKI_remove_from_queue(&p_port->rx.queue, p_buf);
    GKI_enable();
    GKI_freebuf(p_buf);
    whole++;
  }
  if (*p_len == 1) {
    RFCOMM_TRACE_EVENT("PORT_ReadData queue:%d returned:%d %x", static_cast<int>(p_port->rx.queue_size), *p_len,
                       static_cast<uint8_t>(p_first[0]));
  } else {
    RFCOMM_TRACE_EVENT("PORT_ReadData queue:%d returned:%d", static_cast<int>(p_port->rx.queue_size), *p_len);
  }
  // Credits are returned per emptied buffer, not per byte. Reading 80 bytes from buffers of 50 and
  // 100 returns one credit and leaves 70 bytes queued.
  port_flow_control_peer(p_port, true, whole);
  return PORT_SUCCESS;
}

// Hands over the oldest buffer whole, without copying, and the caller then owns it. Null together
// with PORT_SUCCESS means that nothing was queued.
extern "C" int PORT_Read(uint16_t handle, BT_HDR **pp_buf) {
  *pp_buf = nullptr;
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  if (p_port->line_status != 0) {
    RFCOMM_TRACE_WARNING("PORT_Read: line_status:0x%x", p_port->line_status);
    return PORT_LINE_ERR;
  }
  GKI_disable();
  auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_port->rx.queue));
  if (p_buf != nullptr) p_port->rx.queue_size -= p_buf->len;
  GKI_enable();
  // One buffer left the queue, so one credit goes back to the peer.
  if (p_buf != nullptr) port_flow_control_peer(p_port, true, 1);
  *pp_buf = p_buf;
  return PORT_SUCCESS;
}

// Takes over the buffer even when it refuses the call, so the caller must not use or free it
// afterwards.
extern "C" int PORT_Write(uint16_t handle, BT_HDR *p_buf) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result != PORT_SUCCESS) {
    GKI_freebuf(p_buf);
    return result;
  }
  if (p_port->line_status != 0) {
    RFCOMM_TRACE_WARNING("PORT_Write: Data dropped line_status:0x%x", p_port->line_status);
    GKI_freebuf(p_buf);
    return PORT_LINE_ERR;
  }
  const int written = port_write(p_port, p_buf);
  // Asked after the write, so that the flow decision takes the new buffer into account.
  uint32_t events = port_flow_control_user(p_port);
  if (written == PORT_SUCCESS) events |= PORT_EV_TXCHAR | PORT_EV_TXEMPTY;
  if (written == PORT_TX_FULL) events |= PORT_EV_ERR;
  port_user_events(p_port, events);
  // A dropped buffer is the caller's to know about, not only its event's.
  return written == PORT_CMD_PENDING ? PORT_SUCCESS : written;
}

// Copies the caller's bytes into frames. PORT_SUCCESS does not mean that everything was taken: a
// full queue or lack of buffers ends the loop early, and the caller must resend from *p_len.
extern "C" int PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  *p_len = 0;
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_WARNING("PORT_WriteData() no port state:%d", p_port->state);
    return PORT_NOT_OPENED;
  }
  // A zero peer MTU would give frames of zero bytes, and the loop below would never use up the
  // data.
  if (max_len == 0 || p_port->peer_mtu == 0) {
    RFCOMM_TRACE_ERROR("PORT_WriteData() peer_mtu:%d", p_port->peer_mtu);
    return PORT_UNKNOWN_ERROR;
  }
  GKI_disable();
  // Short writes are packed into the last queued frame, which saves a buffer and a frame header.
  // No event is raised on this path.
  if (BT_HDR *p_last = port_appendable(p_port, max_len)) {
    memcpy(port_tail(p_last), p_data, max_len);
    p_last->len = static_cast<uint16_t>(p_last->len + max_len);
    p_port->tx.queue_size += max_len;
    *p_len = max_len;
    GKI_enable();
    return PORT_SUCCESS;
  }
  GKI_enable();

  uint32_t events = 0;
  int written = PORT_SUCCESS;
  uint16_t frame_max = PORT_DATA_FRAME_MAX;
  while (max_len > 0 && !port_tx_above_high(p_port)) {
    uint16_t size = 0;
    BT_HDR *p_buf = port_new_frame(std::min({p_port->peer_mtu, frame_max, max_len}), &size);
    if (p_buf == nullptr) break;
    // Later frames are limited to what this buffer could hold. If only the peer's MTU of 300
    // limits them, 700 bytes go out as 300, 300 and 100.
    frame_max = size;
    memcpy(port_tail(p_buf), p_data, size);
    p_buf->len = size;
    written = port_write(p_port, p_buf);
    events |= port_flow_control_user(p_port);
    // Leaves before the counters move, so a refused frame is not included in *p_len.
    if (written != PORT_SUCCESS && written != PORT_CMD_PENDING) break;
    if (written == PORT_SUCCESS) events |= PORT_EV_TXCHAR;
    *p_len = static_cast<uint16_t>(*p_len + size);
    p_data += size;
    max_len = static_cast<uint16_t>(max_len - size);
  }
  // Raised only if all data was taken and the last frame was not left pending.
  if (max_len == 0 && written == PORT_SUCCESS) events |= PORT_EV_TXEMPTY;
  port_user_events(p_port, events);
  return PORT_SUCCESS;
}

// Does the same job as PORT_WriteData, but pulls the data through the port's callback: one call
// for the amount, then one for each frame, straight into the frame's buffer.
extern "C" int PORT_WriteDataCO(uint16_t handle, int *p_len) {
  *p_len = 0;
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_WARNING("PORT_WriteDataByFd() no port state:%d", p_port->state);
    return PORT_NOT_OPENED;
  }
  if (p_port->peer_mtu == 0) {
    RFCOMM_TRACE_ERROR("PORT_WriteDataByFd() peer_mtu:%d", p_port->peer_mtu);
    return PORT_UNKNOWN_ERROR;
  }
  tPORT_DATA_CO_CBACK *p_co = p_port->p_data_co_callback;
  if (p_co == nullptr) return PORT_UNKNOWN_ERROR;  // nothing to pull the data from
  int32_t available = 0;
  if (!p_co(handle, reinterpret_cast<uint8_t *>(&available), sizeof(available), DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE)) {
    RFCOMM_TRACE_ERROR("p_data_co_callback DATA_CO_CALLBACK_TYPE_INCOMING_SIZE failed, available:%d", available);
    return PORT_UNKNOWN_ERROR;
  }
  if (available <= 0) return PORT_SUCCESS;

  // Small amounts join the last queued frame. The stack task alone changes
  // the transmit queue, so the frame stays while the call-out fills it.
  GKI_disable();
  // The callback's length argument has 16 bits, so larger amounts skip this path instead of being
  // cut by the cast.
  BT_HDR *p_last = available <= 0xFFFF ? port_appendable(p_port, static_cast<uint32_t>(available)) : nullptr;
  GKI_enable();
  if (p_last != nullptr) {
    if (!p_co(handle, port_tail(p_last), static_cast<uint16_t>(available), DATA_CO_CALLBACK_TYPE_OUTGOING)) {
      port_co_failed(__LINE__, "available", available);
      return PORT_UNKNOWN_ERROR;
    }
    GKI_disable();
    // The length grows only after the callback has succeeded, so a failed fill leaves the queued
    // frame as it was.
    p_last->len = static_cast<uint16_t>(p_last->len + available);
    p_port->tx.queue_size += static_cast<uint32_t>(available);
    GKI_enable();
    *p_len = available;
    return PORT_SUCCESS;
  }

  uint32_t events = 0;
  int written = PORT_SUCCESS;
  bool full = false;
  uint16_t frame_max = PORT_DATA_FRAME_MAX;
  while (available > 0) {
    if (port_tx_above_high(p_port)) {
      full = true;
      break;
    }
    // Compared as 32-bit values because `available` may exceed 16 bits. The result is at most the
    // peer's MTU, so the cast loses nothing.
    const uint16_t want = static_cast<uint16_t>(std::min<int32_t>({p_port->peer_mtu, frame_max, available}));
    uint16_t size = 0;
    BT_HDR *p_buf = port_new_frame(want, &size);
    if (p_buf == nullptr) break;
    frame_max = size;
    if (!p_co(handle, port_tail(p_buf), size, DATA_CO_CALLBACK_TYPE_OUTGOING)) {
      GKI_freebuf(p_buf);
      port_co_failed(__LINE__, "length", size);
      // *p_len still counts the frames queued before this one.
      return PORT_UNKNOWN_ERROR;
    }
    p_buf->len = size;
    written = port_write(p_port, p_buf);
    events |= port_flow_control_user(p_port);
    if (written != PORT_SUCCESS && written != PORT_CMD_PENDING) break;
    if (written == PORT_SUCCESS) events |= PORT_EV_TXCHAR;
    *p_len += size;
    available -= size;
  }
  if (full) {
    // A stop at the high mark always reports PORT_EV_FC, so the user learns that data remains to
    // be sent.
    events |= port_flow_control_user(p_port) | PORT_EV_FC;
    if (qx_log_enabled())
      qx_log_write(LOG_INFO, "%s(%d): %s: tx queue is full,tx.queue_size:%d,tx.queue.count:%d,available:%d\n",
                   "PORT_WriteDataCO", __LINE__, "PORT_WriteDataCO", static_cast<int>(p_port->tx.queue_size),
                   p_port->tx.queue.count, available);
  }
  if (available == 0 && written == PORT_SUCCESS) events |= PORT_EV_TXEMPTY;
  port_user_events(p_port, events);
  return PORT_SUCCESS;
}

extern "C" int PORT_Purge(uint16_t handle, uint8_t purge_flags) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port);
  if (result != PORT_SUCCESS) return result;
  if (purge_flags & PORT_PURGE_RXCLEAR) {
    uint16_t count = 0;
    GKI_disable();
    while (void *p_buf = GKI_dequeue(&p_port->rx.queue)) {
      GKI_freebuf(p_buf);
      count++;
    }
    p_port->rx.queue_size = 0;
    GKI_enable();
    // The dropped buffers are credited like read ones; otherwise the peer would stay short of the
    // credits it spent on them.
    if (count != 0) port_flow_control_peer(p_port, true, count);
  }
  if (purge_flags & PORT_PURGE_TXCLEAR) {
    GKI_disable();
    while (void *p_buf = GKI_dequeue(&p_port->tx.queue)) GKI_freebuf(p_buf);
    p_port->tx.queue_size = 0;
    GKI_enable();
    // The flow is judged after the queue has been emptied, which lets a user stopped by a full
    // queue resume. PORT_EV_TXEMPTY is raised even if nothing was queued.
    port_user_events(p_port, port_flow_control_user(p_port) | PORT_EV_TXEMPTY);
  }
  return PORT_SUCCESS;
}

extern "C" int PORT_Test(uint16_t handle, const uint8_t *p_data, uint16_t len) {
  tPORT_RECORD *p_port = nullptr;
  const int result = port_open_record(handle, &p_port, true);
  if (result != PORT_SUCCESS) return result;
  // The port's MTU limits the test data, or 127 bytes if none is set. Longer data is refused, not
  // shortened.
  if (len > (p_port->mtu != 0 ? p_port->mtu : 127)) return PORT_UNKNOWN_ERROR;
  BT_HDR *p_buf = rfc_get_buf(RFCOMM_CMD_POOL_ID, RFCOMM_TEST_HEADROOM);
  if (p_buf == nullptr) return PORT_NO_MEM;
  p_buf->len = len;
  memcpy(reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset, p_data, len);
  rfc_send_test(p_port->p_mcb, true, p_buf);
  return PORT_SUCCESS;
}
