// OBEX over RFCOMM: client and server ports, RFCOMM's call-backs turned into
// stack-task messages, whole packets reassembled from the byte stream,
// packets sent in as many writes as the port takes, and the client's
// handling of its link's events.
#include <string.h>

#include <algorithm>

#include "btu.h"
#include "gki.h"
#include "obx_cb.h"
#include "obx_int.h"
#include "port_api.h"

namespace {

// The OBEX protocol's UUID, as RFCOMM is told it.
constexpr uint16_t kObxRfcUuid = 0x0008;
// The size a receive packet is asked for: sized by the receive MTU.
constexpr uint16_t kObxRxPktSize = 8106;

// obx_open_port passes this in place of a peer address for a server port, so that RFCOMM takes a
// connection from whichever device calls.
constexpr BD_ADDR kObxBdAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Client and server links share one struct, and the handle alone tells them apart, so it has to be
// set before the link reaches the code here.
bool obx_lcb_is_client(const obx_link_cb_t *p_lcb) { return (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0; }

// The OBEX bytes the packet's buffer can hold from its offset.
uint32_t obx_rx_room(const obx_packet_t *p_pkt) {
  const uint32_t size = GKI_get_buf_size(const_cast<obx_packet_t *>(p_pkt));
  const uint32_t used = BT_HDR_SIZE + p_pkt->offset;
  // The comparison keeps the unsigned subtraction from wrapping: with a size of 100 and 120 used,
  // the room is 0 and not a number near four billion.
  return size > used ? size - used : 0;
}

// Reads up to `want` bytes into the packet at offset + len: the bytes read.
uint16_t obx_rfc_read(obx_link_cb_t *p_lcb, obx_packet_t *p_pkt, uint16_t want) {
  uint16_t got = 0;
  char *p_at = reinterpret_cast<char *>(p_pkt->data + p_pkt->offset + p_pkt->len);
  const int rc = PORT_ReadData(p_lcb->id, p_at, want, &got);
  // An error does not discard the read. Whatever `got` reports still counts, and a result of 0
  // makes obx_read_data stop until the next event.
  if (rc != PORT_SUCCESS) {
    OBX_TRACE_WARNING("Error %d returned from PORT_Read_Data, len:%d", rc, got);
  }
  got = std::min(got, want);
  OBX_TRACE_DEBUG("ask_len: %d, got_len:%d", want, got);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + got);
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific > got ? p_pkt->layer_specific - got : 0);
  return got;
}

// The peer's bytes cannot be an OBEX packet: the connection is dropped.
obx_packet_t *obx_read_failed(obx_link_cb_t *p_lcb) {
  // The half-read packet goes first, so that a later obx_read_data starts on a fresh packet and
  // does not append to bytes of the dropped stream.
  if (p_lcb->p_rxmsg != nullptr) {
    GKI_freebuf(p_lcb->p_rxmsg);
    p_lcb->p_rxmsg = nullptr;
  }
  if (obx_lcb_is_client(p_lcb)) {
    RFCOMM_RemoveConnection(p_lcb->id);
  } else if (obx_server_sess_cb_t *p_scb = obx_lcb_2_sr_sess_cb(p_lcb)) {
    // The peer's link goes too; the port listens again.
    RFCOMM_RemoveConnection(p_lcb->id);
    // The state machine runs inside this call and may reset the session, which is why the server's
    // receive loop is followed by another alive() test.
    obx_ssm_event(p_scb, OBX_SEVT_PORT_CLS, nullptr);
  }
  OBX_TRACE_DEBUG("obx_read_data failed, return null");
  return nullptr;
}

}  // namespace

/* ---- Ports ---- */

extern "C" obx_status_t obx_open_port(obx_link_cb_t *p_lcb, const BD_ADDR bd_addr, uint8_t scn) {
  const bool client = obx_lcb_is_client(p_lcb);
  obx_free_buf(p_lcb);
  OBX_TRACE_DEBUG("obx_open_port rxmtu:%d, cbmtu:%d", p_lcb->rx_mtu, OBX_MAX_MTU);
  // The clamped value stays in the link, where obx_read_data later holds packet lengths against
  // it. The port itself is asked for one byte more than this.
  p_lcb->rx_mtu = std::clamp<uint16_t>(p_lcb->rx_mtu, OBX_MIN_MTU, OBX_MAX_MTU);

  uint16_t port_handle = 0;
  // The port handle is not mapped until creation has returned, so a failure reported during the
  // call could not be traced to its link. This pointer lets obx_rfc_mgmt_cback find it, and it is
  // cleared straight after the call.
  if (client) obx_cb.p_temp_lcb = p_lcb;
  const int rc = RFCOMM_CreateConnection(kObxRfcUuid, scn, !client, static_cast<uint16_t>(p_lcb->rx_mtu + 1),
                                         client ? bd_addr : kObxBdAny, &port_handle, obx_rfc_mgmt_cback);
  if (client) obx_cb.p_temp_lcb = nullptr;
  OBX_TRACE_DEBUG("obx_open_port rxmtu:%d, port_handle:%d, port.handle:0x%x", p_lcb->rx_mtu, port_handle,
                  p_lcb->handle);
  if (rc != PORT_SUCCESS) return OBX_STATUS_NO_RESOURCES;
  if (!obx_map_port_handle(port_handle, p_lcb->handle)) {
    // A port OBEX could not find again.
    OBX_TRACE_ERROR("obx_open_port: port handle %d out of range", port_handle);
    RFCOMM_RemoveConnection(port_handle);
    return OBX_STATUS_NO_RESOURCES;
  }
  // The id and the two transport functions are set only once the handle is mapped, so a failed
  // open installs none of them.
  p_lcb->id = port_handle;
  PORT_SetEventCallback(port_handle, obx_rfc_cback);
  PORT_SetEventMask(port_handle, OBX_PORT_EVT_MASK);
  p_lcb->p_send_fn = obx_rfc_snd_msg;
  p_lcb->p_close_fn = obx_close_port;
  return OBX_STATUS_OK;
}

extern "C" void obx_close_port(uint16_t port_handle) { RFCOMM_RemoveConnection(port_handle); }

/* ---- RFCOMM's call-backs: only a message is posted ---- */

extern "C" void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle) {
  obx_link_cb_t *p_lcb = obx_port_handle_2cb(port_handle);
  // Only a failure is matched to the client being created. A success for an unmapped handle falls
  // through to the warning and posts nothing.
  if (p_lcb == nullptr && code != PORT_SUCCESS && obx_cb.p_temp_lcb != nullptr) {
    // A client port that failed while it was being created.
    p_lcb = obx_cb.p_temp_lcb;
    obx_cb.p_temp_lcb = nullptr;
  }
  if (p_lcb == nullptr) {
    OBX_TRACE_WARNING("mgmt cback: Can not find control block");
    return;
  }
  obx_rfc_snd_evt(p_lcb, code != PORT_SUCCESS ? OBX_PORT_EVT_CLOSED : OBX_PORT_EVT_CONNECTED);
}

extern "C" void obx_rfc_cback(uint32_t events, uint16_t port_handle) {
  obx_link_cb_t *p_lcb = obx_port_handle_2cb(port_handle);
  if (p_lcb == nullptr) {
    OBX_TRACE_WARNING("Can not find control block");
    return;
  }
  obx_rfc_snd_evt(p_lcb, events);
}

// BT_HDR(event 0x3100 or 0x3200) link(pointer) events(4)
extern "C" void obx_rfc_snd_evt(obx_link_cb_t *p_lcb, uint32_t events) {
  // Events gather in the link and not in the message: the handlers read pending_evts. Two events
  // arriving before the task runs therefore cost one message and are handled together.
  p_lcb->pending_evts |= events;
  // The message waiting in the mailbox carries these too.
  if (p_lcb->evt_posted) return;
  auto *p_msg =
      static_cast<BT_HDR *>(GKI_getbuf_debug(BT_HDR_SIZE + sizeof(obx_port_evt_msg_t), "obx_rfc_snd_evt", __LINE__));
  if (p_msg == nullptr) {
    // Kept in the link: the next message or the response timer takes them.
    OBX_TRACE_ERROR("obx_rfc_snd_evt: no buffer; events 0x%x wait in the link", p_lcb->pending_evts);
    // evt_posted is still false here, so the next event tries to post again and, if that works,
    // delivers these as well.
    return;
  }
  p_msg->event = obx_lcb_is_client(p_lcb) ? BT_EVT_TO_OBX_CL_MSG : BT_EVT_TO_OBX_SR_MSG;
  p_msg->len = sizeof(obx_port_evt_msg_t);
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  obx_port_evt_msg_t evt = {p_lcb, events};
  memcpy(p_msg + 1, &evt, sizeof(evt));
  // Set before sending and cleared by obx_cl_proc_evt or obx_sr_proc_evt when the message is
  // taken, so at most one message per link waits in the mailbox.
  p_lcb->evt_posted = true;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

/* ---- Sending ---- */

extern "C" bool obx_rfc_snd_msg(obx_link_cb_t *p_lcb) {
  // Called for a new packet and again for the rest of one. The return value is true when nothing
  // is left to send, and false when the packet stays in p_txmsg with offset and len moved past the
  // written bytes: of 300 bytes with 120 taken, 180 remain at offset + 120. A write error is
  // handled the same way, by the count written.
  obx_stop_timer(&p_lcb->tle);
  obx_packet_t *p_pkt = p_lcb->p_txmsg;
  if (p_pkt == nullptr) return true;
  uint16_t written = 0;
  const int rc =
      PORT_WriteData(p_lcb->id, reinterpret_cast<const char *>(p_pkt->data + p_pkt->offset), p_pkt->len, &written);
  if (rc != PORT_SUCCESS) OBX_TRACE_WARNING("obx_rfc_snd_msg: PORT_WriteData %d, wrote %d of %d", rc, written, p_pkt->len);
  written = std::min(written, p_pkt->len);
  // The timer runs from the last packet sent (5 s after a DISCONNECT).
  obx_start_timer(p_lcb);
  if (written == p_pkt->len) {
    GKI_freebuf(p_pkt);
    p_lcb->p_txmsg = nullptr;
    return true;
  }
  // The rest goes out once flow is on again.
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset + written);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len - written);
  return false;
}

/* ---- Reassembly ---- */

// op(1) len(2, big-endian: the whole packet) rest(len - 3)
extern "C" obx_packet_t *obx_read_data(obx_link_cb_t *p_lcb, obx_verify_fn_t *p_verify) {
  // Resumable reader: the packet under way stays in p_rxmsg between calls, and its receive header
  // records how far it got. The stages are opcode, length, then the rest. A null result means
  // either that no bytes are waiting or that the connection was dropped; a returned packet belongs
  // to the caller.
  OBX_TRACE_DEBUG("obx_read_data port_handle:%d", p_lcb->id);
  if (p_lcb->p_rxmsg == nullptr) {
    p_lcb->p_rxmsg = OBX_HdrInit(static_cast<obx_handle_t>(p_lcb->handle | OBX_HANDLE_RX_MTU_MASK), kObxRxPktSize);
    if (p_lcb->p_rxmsg == nullptr) {
      OBX_TRACE_ERROR("obx_read_data: no buffer");
      return nullptr;
    }
    *obx_rx_hdr(p_lcb->p_rxmsg) = obx_rx_hdr_t{};
  }
  obx_packet_t *p_pkt = p_lcb->p_rxmsg;
  obx_rx_hdr_t *p_rxh = obx_rx_hdr(p_pkt);
  const uint8_t *p_data = p_pkt->data + p_pkt->offset;

  for (;;) {
    if (p_rxh->code == 0) {
      if (p_pkt->len == 0 && obx_rfc_read(p_lcb, p_pkt, 1) == 0) {
        OBX_TRACE_DEBUG("get nothing");
        return nullptr;
      }
      // p_verify gets the receive header to fill in. The loop leaves this stage only when `code`
      // is no longer 0; otherwise the same byte would be verified again.
      if (p_verify(p_data[0], p_rxh) == OBX_BAD_SM_EVT) {
        OBX_TRACE_WARNING("bad opcode:0x%x - Disconnecting", p_data[0]);
        return obx_read_failed(p_lcb);
      }
      continue;
    }
    if (p_pkt->len < 3) {
      // Asks for the missing length bytes and no more, because the total is not known yet and
      // further bytes could belong to the next packet.
      if (obx_rfc_read(p_lcb, p_pkt, static_cast<uint16_t>(3 - p_pkt->len)) == 0) {
        OBX_TRACE_DEBUG("get nothing");
        return nullptr;
      }
      continue;
    }
    if (p_rxh->pkt_len == 0) {
      // Big-endian: bytes 0x01 0x2C give 300, opcode and length field included. pkt_len 0 means
      // "not decoded yet", which is unambiguous because lengths below 3 are refused.
      const uint16_t pkt_len = static_cast<uint16_t>((p_data[1] << 8) | p_data[2]);
      // Besides the MTU, the packet must fit the buffer it is read into: a
      // buffer taken when the large pool ran dry holds less.
      if (pkt_len > p_lcb->rx_mtu || pkt_len < 3 || pkt_len == 4 || pkt_len > obx_rx_room(p_pkt)) {
        OBX_TRACE_WARNING("Received bad packet len -Disconnecting: %d RX MTU: %x", pkt_len, p_lcb->rx_mtu);
        return obx_read_failed(p_lcb);
      }
      p_rxh->pkt_len = pkt_len;
    }
    if (p_pkt->len < p_rxh->pkt_len) {
      // The request is limited to this packet's remainder, so the following packet's first byte
      // stays in RFCOMM for the next call.
      if (obx_rfc_read(p_lcb, p_pkt, static_cast<uint16_t>(p_rxh->pkt_len - p_pkt->len)) == 0) {
        OBX_TRACE_DEBUG("get nothing");
        return nullptr;
      }
      continue;
    }
    p_lcb->p_rxmsg = nullptr;
    OBX_TRACE_DEBUG("got a packet. opcode:0x%x", p_data[0]);
    return p_pkt;
  }
}

/* ---- The client's link events ---- */

extern "C" void obx_cl_proc_link_evts(obx_client_cb_t *p_cb) {
  // The handle is copied because the state machine or the application can release the client
  // during an event. alive() compares against the copy before the control block is used further.
  const obx_handle_t handle = p_cb->ll.handle;
  const uint32_t events = p_cb->ll.pending_evts;
  // Cleared before the events are handled, so that events raised meanwhile are kept for the next
  // message.
  p_cb->ll.pending_evts = 0;
  OBX_TRACE_DEBUG("obx_cl_proc_evt %d", events);
  auto alive = [&] { return p_cb->ll.handle == handle; };

  // A closed link outranks the rest: other events taken with it are not acted on.
  if (events & OBX_PORT_EVT_CLOSED) {
    obx_csm_event(p_cb, OBX_CEVT_PORT_CLS, nullptr);
    return;
  }
  if (events & PORT_EV_TXEMPTY) {
    obx_csm_event(p_cb, OBX_CEVT_TX_EMPTY, nullptr);
    if (!alive()) return;
  }
  if (events & PORT_EV_RXCHAR) {
    while (alive()) {
      obx_packet_t *p_pkt = obx_read_data(&p_cb->ll, obx_verify_response);
      if (p_pkt == nullptr) break;
      // A packet may bypass the queue only when the queue is empty; otherwise it would overtake
      // older ones.
      if (p_cb->ll.rx_q.count == 0) {
        obx_cl_proc_pkt(p_cb, p_pkt);
        continue;
      }
      GKI_enqueue(&p_cb->ll.rx_q, p_pkt);
      // The limit itself is allowed: with a maximum of 3, the fourth queued packet stops the peer.
      // `stopped` keeps the port from being told again for each further packet.
      if (p_cb->ll.rx_q.count > obx_cb.max_rx_qcount && !p_cb->ll.stopped) {
        p_cb->ll.stopped = true;
        PORT_FlowControl(p_cb->ll.id, false);
      }
    }
    if (!alive()) return;
  }
  // The comparison wants every bit of the mask, since a plain test would also pass on one of them
  // alone.
  if ((events & OBX_PORT_EVT_FLOW_ON) == OBX_PORT_EVT_FLOW_ON) {
    OBX_TRACE_EVENT("cl flow control event - FCS SET ----");
    obx_csm_event(p_cb, OBX_CEVT_FCS_SET, nullptr);
  }
}

extern "C" void obx_cl_proc_evt(void *p_evt) {
  obx_port_evt_msg_t evt;
  memcpy(&evt, p_evt, sizeof(evt));
  obx_link_cb_t *p_lcb = evt.p_lcb;
  if (p_lcb == nullptr) return;
  // Cleared before the events are handled, so that an event arriving meanwhile can post a message
  // of its own.
  p_lcb->evt_posted = false;
  obx_client_cb_t *p_cb = obx_lcb_2_clcb(p_lcb);
  if (p_cb == nullptr) {
    OBX_TRACE_ERROR("Could not find control block for handle: 0x%x", p_lcb->handle);
    p_lcb->pending_evts = 0;
    return;
  }
  obx_cl_proc_link_evts(p_cb);
}

/* ---- The client's response timer ---- */

extern "C" void obx_cl_timeout(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == nullptr) return;
  auto *p_cb = reinterpret_cast<obx_client_cb_t *>(p_tle->param);
  // The entry must still be the timer of a client in use; an expiry that arrives after the block
  // was released is ignored.
  if (p_cb == nullptr || &p_cb->ll.tle != p_tle || p_cb->ll.handle == OBX_HANDLE_NULL) return;
  const obx_handle_t handle = p_cb->ll.handle;
  // Events no message could carry come first.
  if (!obx_link_is_rfc(&p_cb->ll)) {
    if (!obx_l2c_cl_drain(p_cb) || p_cb->ll.handle != handle) return;
  } else if (p_cb->ll.pending_evts != 0) {
    obx_cl_proc_link_evts(p_cb);
    if (p_cb->ll.handle != handle) return;
  }
  // Armed again before the state machine runs, so that an action which stops or restarts the timer
  // has the last word. A timeout_val of 0 leaves it off.
  if (obx_cb.timeout_val != 0) btu_start_timer(&p_cb->ll.tle, OBX_CL_TIMER_TYPE, obx_cb.timeout_val);
  obx_csm_event(p_cb, OBX_CEVT_TIMEOUT, nullptr);
  if (p_cb->ll.handle != handle) return;
  obx_cl_report(p_cb, OBX_TIMEOUT_EVT, 0, obx_evt_param_t{}, nullptr);
}

/* ---- The server's link events ---- */

namespace {

void obx_sr_proc_link_evts(obx_server_sess_cb_t *p_scb) {
  obx_link_cb_t *p_lcb = &p_scb->ll;
  const obx_handle_t handle = p_lcb->handle;
  const uint32_t events = p_lcb->pending_evts;
  p_lcb->pending_evts = 0;
  OBX_TRACE_DEBUG("obx_sr_proc_evt handle: 0x%x, port_handle:%d", handle, p_lcb->id);
  // Stricter than the client's test: the handle must still lead to this very session block.
  auto alive = [&] { return obx_sr_get_scb(handle) == p_scb; };

  if (events & OBX_PORT_EVT_CONNECTED) {
    // Until the peer's CONNECT states its own limit, the session sends with the smallest packet
    // size. The nonzero value also marks the link as connected for obx_sa_connection_error.
    p_lcb->tx_mtu = OBX_MIN_MTU;
    obx_start_timer(p_lcb);
    BD_ADDR addr;
    uint16_t lcid = 0;
    if (PORT_CheckConnection(p_lcb->id, addr, &lcid) == PORT_SUCCESS) {
      memcpy(p_scb->peer_addr, addr, BD_ADDR_LEN);
      memcpy(p_scb->param.conn.peer_addr, addr, BD_ADDR_LEN);
    }
  }
  if (events & OBX_PORT_EVT_CLOSED) {
    obx_ssm_event(p_scb, OBX_SEVT_PORT_CLS, nullptr);
    return;
  }
  if (events & PORT_EV_RXCHAR) {
    // The id is tested too, because handling a packet can close the transport while the session
    // itself stays valid.
    while (alive() && p_lcb->id != 0) {
      obx_packet_t *p_pkt = obx_read_data(p_lcb, obx_verify_request);
      if (p_pkt == nullptr) break;
      // The API event travels in the packet, so that a request which waits on rx_q still carries
      // its kind when it is taken later.
      p_pkt->event = obx_sm_evt_to_api_evt(obx_rx_hdr(p_pkt)->sm_evt);
      // A PUT packet with the application holds the ones after it.
      if (p_lcb->rx_q.count == 0 && (p_scb->srm & OBX_SRM_HOLD) == 0) {
        obx_sr_proc_pkt(p_scb, p_pkt);
        continue;
      }
      GKI_enqueue(&p_lcb->rx_q, p_pkt);
      if (p_lcb->rx_q.count > obx_cb.max_rx_qcount && !p_lcb->stopped) {
        p_lcb->stopped = true;
        PORT_FlowControl(p_lcb->id, false);
      }
    }
    if (!alive()) return;
  }
  if (events & PORT_EV_TXEMPTY) {
    // A session just created waits on this transport for its CONNECT.
    if (!(p_scb->state == OBX_SS_NOT_CONN && p_scb->sess_st == OBX_SESS_ST_ACTIVE))
      obx_ssm_event(p_scb, OBX_SEVT_TX_EMPTY, nullptr);
    if (!alive()) return;
  }
  if ((events & OBX_PORT_EVT_FLOW_ON) == OBX_PORT_EVT_FLOW_ON) {
    OBX_TRACE_EVENT("sr flow control event - FCS SET ----");
    obx_ssm_event(p_scb, OBX_SEVT_FCS_SET, nullptr);
  }
}

}  // namespace

extern "C" void obx_sr_proc_evt(void *p_evt) {
  obx_port_evt_msg_t evt;
  memcpy(&evt, p_evt, sizeof(evt));
  obx_link_cb_t *p_lcb = evt.p_lcb;
  if (p_lcb == nullptr) return;
  p_lcb->evt_posted = false;
  obx_server_sess_cb_t *p_scb = obx_lcb_2_sr_sess_cb(p_lcb);
  // RFCOMM events for a session without a block, or one no longer on RFCOMM, are cleared so that
  // they do not reach a later connection.
  if (p_scb == nullptr || !obx_link_is_rfc(p_lcb)) {
    p_lcb->pending_evts = 0;
    return;
  }
  obx_sr_proc_link_evts(p_scb);
}

// Keeps one port of the server listening: it returns if a session already waits unconnected on an
// RFCOMM port, and otherwise opens a port on the first session without a transport. A server with
// scn 0 has no RFCOMM side.
extern "C" void obx_add_port(obx_handle_t handle) {
  OBX_TRACE_DEBUG("obx_add_port handle:0x%x", handle);
  obx_server_cb_t *p_srv = obx_sr_get_cb(handle);
  if (p_srv == nullptr || p_srv->scn == 0) return;
  OBX_TRACE_DEBUG("num_sess:%d scn:%d", p_srv->num_sess, p_srv->scn);
  obx_server_sess_cb_t *p_free = nullptr;
  for (uint8_t j = 0; j < p_srv->num_sess; ++j) {
    // Entries are 1-based indexes into sr_sess, with 0 for an empty slot: an entry of 3 means
    // sr_sess[2].
    if (p_srv->sess[j] == 0) continue;
    obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[p_srv->sess[j] - 1];
    OBX_TRACE_DEBUG("[%d] id:0x%x, state:%d", j, p_scb->ll.id, p_scb->state);
    if (p_scb->ll.id != 0 && obx_link_is_rfc(&p_scb->ll) && p_scb->state == OBX_SS_NOT_CONN) return;
    if (p_free == nullptr && p_scb->ll.id == 0) {
      OBX_TRACE_DEBUG("[%d] port_handle:%d", j, p_scb->ll.id);
      p_free = p_scb;
    }
  }
  if (p_free == nullptr || p_srv->sess[0] == 0) return;
  // The first session holds the receive MTU for the server, so a port opened later offers the same
  // size.
  p_free->ll.rx_mtu = obx_cb.sr_sess[p_srv->sess[0] - 1].ll.rx_mtu;
  if (obx_open_port(&p_free->ll, kObxBdAny, p_srv->scn) == OBX_STATUS_OK) {
    p_free->state = OBX_SS_NOT_CONN;
    p_free->cur_op = 0x7F;
  }
}

/* ---- The server's response timer ---- */

extern "C" void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == nullptr) return;
  auto *p_scb = reinterpret_cast<obx_server_sess_cb_t *>(p_tle->param);
  if (p_scb == nullptr || &p_scb->ll.tle != p_tle || p_scb->ll.handle == OBX_HANDLE_NULL) return;
  const obx_handle_t handle = p_scb->ll.handle;
  // Events still waiting in the link are handled before the timeout, since one of them may end the
  // session; the timeout is then not reported.
  if (p_scb->ll.p_send_fn == obx_l2c_snd_msg) {
    if (!obx_l2c_sr_drain(p_scb)) return;
  } else if (p_scb->ll.pending_evts != 0 && obx_link_is_rfc(&p_scb->ll)) {
    obx_sr_proc_link_evts(p_scb);
    if (obx_sr_get_scb(handle) != p_scb) return;
  }
  if (obx_cb.timeout_val != 0) btu_start_timer(&p_scb->ll.tle, OBX_SR_TIMER_TYPE, obx_cb.timeout_val);
  obx_ssm_event(p_scb, OBX_SEVT_TIMEOUT, nullptr);
  if (obx_sr_get_scb(handle) != p_scb) return;
  obx_sr_report(p_scb, OBX_TIMEOUT_EVT, obx_evt_param_t{}, nullptr);
}
