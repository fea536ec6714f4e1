// BNEP's connection blocks, the control packets it builds and parses, the
// setup exchange, both kinds of filters, and the headers of what it sends.
#include <algorithm>
#include <cstring>

#include "bnep_int.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "gki.h"

namespace {

// Keeps the connection blocks, builds and parses control packets, and decides what the peer's
// filters let out. Senders take a pool buffer, write through a bounded writer and pass it to
// bnepu_check_send_packet, which writes to L2CAP or queues it during congestion. Received packets
// must be measured with bnepu_control_packet_size before bnep_process_control_packet reads their
// fields. A setup runs from request through the security check to bnep_connected, and a role
// change on a live connection takes the same path but falls back to the saved UUIDs on failure.
// The block's flags, timer and retry count are shared by setup and filter exchanges.
void report_state(tBNEP_CONN *p_bcb, tBNEP_RESULT result, bool is_role_change) {
  if (bnep_cb.p_conn_state_cb != nullptr) {
    bnep_cb.p_conn_state_cb(p_bcb->handle, p_bcb->rem_bda, result, is_role_change);
  }
}

// A refused or failed role change: back to connected with the UUIDs it had.
void restore_previous_roles(tBNEP_CONN *p_bcb) {
  // With the flag left set, bnep_process_setup_conn_req would take the peer's next request for a
  // duplicate and ignore it.
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
  p_bcb->con_state = BNEP_STATE_CONNECTED;
  // Valid only after a role change saved the pair, so callers come here only when
  // BNEP_FLAGS_CONN_COMPLETED is set.
  p_bcb->src_uuid = p_bcb->prv_src_uuid;
  p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
}

// An empty control frame in a pool-3 buffer, its data at the L2CAP offset.
BT_HDR *new_control_buf() {
  // Returns null when the pool is empty. The caller owns the buffer until it passes it to
  // bnepu_check_send_packet.
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(BNEP_CTRL_POOL_ID));
  if (p_buf == nullptr) return nullptr;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = L2CAP_MIN_OFFSET;
  p_buf->len = 0;
  return p_buf;
}

qx::ByteWriter writer_of(BT_HDR *p_buf) {
  // The usable room is the buffer's size less its BT_HDR and the bytes reserved in front of the
  // data. The offset must therefore be set before the writer is made.
  const size_t cap = GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset;
  return qx::ByteWriter(p_buf->data + p_buf->offset, cap);
}

void send_written(tBNEP_CONN *p_bcb, BT_HDR *p_buf, const qx::ByteWriter &w) {
  // The length comes from how far the writer got, so the functions that build packets don't add up
  // sizes themselves. The buffer belongs to the send path afterwards.
  p_buf->len = static_cast<uint16_t>(w.ptr() - (p_buf->data + p_buf->offset));
  bnepu_check_send_packet(p_bcb, p_buf);
}

// Writes the value alone, high byte first and without its length. A length other than 2 or 4 is
// written as 16 bytes.
bool write_uuid(qx::ByteWriter &w, const tSDP_UUID_VAL &uuid) {
  switch (uuid.len) {
    case LEN_UUID_16:
      return w.write_be16(uuid.uu.uuid16);
    case LEN_UUID_32:
      return w.write_be32(uuid.uu.uuid32);
    default:
      return w.write_bytes(uuid.uu.uuid128, LEN_UUID_128);
  }
}

// The caller must have checked the length: a value other than 2 or 4 is read as 16 bytes but
// stored in p_uuid as given.
bool read_uuid(qx::ByteReader &r, uint8_t len, tSDP_UUID_VAL *p_uuid) {
  p_uuid->len = len;
  if (len == LEN_UUID_16) return r.read_be16(&p_uuid->uu.uuid16);
  if (len == LEN_UUID_32) return r.read_be32(&p_uuid->uu.uuid32);
  return r.read_bytes(p_uuid->uu.uuid128, LEN_UUID_128);
}

// Compares within one width only. The same service written once as 16 bits and once as 128 bits
// counts as different.
bool same_uuid(const tSDP_UUID_VAL &a, const tSDP_UUID_VAL &b) {
  if (a.len != b.len) return false;
  if (a.len == LEN_UUID_16) return a.uu.uuid16 == b.uu.uuid16;
  if (a.len == LEN_UUID_32) return a.uu.uuid32 == b.uu.uuid32;
  return memcmp(a.uu.uuid128, b.uu.uuid128, LEN_UUID_128) == 0;
}

// command(1) code(2) after the control frame's type
void send_response(tBNEP_CONN *p_bcb, uint8_t ctl_type, uint16_t code, const char *no_buf) {
  BT_HDR *p_buf = new_control_buf();
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("%s", no_buf);
    return;
  }
  qx::ByteWriter w = writer_of(p_buf);
  w.write_u8(BNEP_FRAME_CONTROL);
  w.write_u8(ctl_type);
  w.write_be16(code);
  send_written(p_bcb, p_buf, w);
}

// Both ends belong to the range. Addresses are stored first octet first, so comparing bytes gives
// the numeric order.
bool addr_in_range(const uint8_t *addr, const uint8_t *start, const uint8_t *end) {
  return memcmp(addr, start, BD_ADDR_LEN) >= 0 && memcmp(addr, end, BD_ADDR_LEN) <= 0;
}

// The bytes a chain of extension headers takes of the `len` at p, or false
// when it does not lie inside them. Used on our own writes, whose data may
// be a peer's frame passed on.
bool ext_headers_size(const uint8_t *p, uint16_t len, uint16_t *p_size) {
  // Only the chain's outline is followed. Unlike bnepu_ext_chain_size it doesn't look into control
  // packets, because nothing here acts on them.
  qx::ByteReader r(p, len);
  for (;;) {
    uint8_t ext_type = 0, ext_len = 0;
    if (!r.read_u8(&ext_type) || !r.read_u8(&ext_len) || !r.skip(ext_len)) return false;
    if (!(ext_type & BNEP_EXTENSION_HEADER)) break;
  }
  *p_size = static_cast<uint16_t>(len - r.remaining());
  return true;
}

}  // namespace

// ---- Connection blocks ----

extern "C" tBNEP_CONN *bnepu_find_bcb_by_cid(uint16_t cid) {
  // Idle blocks are skipped because a released block keeps its old channel id, which L2CAP may
  // since have given to another connection.
  for (tBNEP_CONN &b : bnep_cb.bcb) {
    if (b.con_state != BNEP_STATE_IDLE && b.l2cap_cid == cid) return &b;
  }
  return nullptr;
}

extern "C" tBNEP_CONN *bnepu_find_bcb_by_bd_addr(const BD_ADDR p_bda) {
  // Also finds connections still being set up, which is how bnep_connect_ind turns away a second
  // channel from the same peer.
  for (tBNEP_CONN &b : bnep_cb.bcb) {
    if (b.con_state != BNEP_STATE_IDLE && memcmp(b.rem_bda, p_bda, BD_ADDR_LEN) == 0) return &b;
  }
  return nullptr;
}

// Hands out the first idle block, cleared, or null when all are in use. The block stays idle until
// the caller sets a state, so that must happen before another allocation, or the same block is
// given out twice.
extern "C" tBNEP_CONN *bnepu_allocate_bcb(const BD_ADDR p_rem_bda) {
  for (int i = 0; i < BNEP_MAX_CONNECTIONS; i++) {
    tBNEP_CONN &b = bnep_cb.bcb[i];
    if (b.con_state != BNEP_STATE_IDLE) continue;
    memset(&b, 0, sizeof(b));
    // Handles are the index plus one: block 0 gets handle 1, which keeps 0 from naming a
    // connection.
    b.handle = static_cast<uint16_t>(i + 1);
    // Leads bnep_process_timeout from an expired timer back to this block.
    b.conn_tle.param = reinterpret_cast<uintptr_t>(&b);
    memcpy(b.rem_bda, p_rem_bda, BD_ADDR_LEN);
    GKI_init_q(&b.xmit_q);
    return &b;
  }
  return nullptr;
}

// Gives up what the block owns: its timer, the held setup extensions and the queued packets. It
// neither tells the user nor closes the channel, so callers do that first. Address, flags and
// handle remain until the next allocation clears them.
extern "C" void bnepu_release_bcb(tBNEP_CONN *p_bcb) {
  // The timer goes first. An expiry after the release would act on an idle block, or on the next
  // connection to use it.
  btu_stop_timer(&p_bcb->conn_tle);
  p_bcb->con_state = BNEP_STATE_IDLE;
  if (p_bcb->p_pending_data != nullptr) {
    GKI_freebuf(p_bcb->p_pending_data);
    p_bcb->p_pending_data = nullptr;
  }
  while (void *p_buf = GKI_dequeue(&p_bcb->xmit_q)) GKI_freebuf(p_buf);
}

extern "C" bool bnepu_conn_up(const tBNEP_CONN *p_bcb) {
  // A released block keeps its flags: only a live one counts.
  return p_bcb->con_state == BNEP_STATE_CONNECTED ||
         (p_bcb->con_state != BNEP_STATE_IDLE && (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED));
}

extern "C" uint32_t bnepu_uuid_as_chan(const tSDP_UUID_VAL *p_uuid) {
  if (p_uuid->len == LEN_UUID_16) return p_uuid->uu.uuid16;
  if (p_uuid->len == LEN_UUID_32) return p_uuid->uu.uuid32;
  // Bytes 2 and 3 hold the short value of a UUID built on the Bluetooth base: one starting 00 00
  // 11 16 gives 0x1116.
  return static_cast<uint32_t>((p_uuid->uu.uuid128[2] << 8) | p_uuid->uu.uuid128[3]);
}

// ---- Sending control packets ----

extern "C" void bnepu_check_send_packet(tBNEP_CONN *p_bcb, BT_HDR *p_buf) {
  if (!(p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED)) {
    L2CA_DataWrite(p_bcb->l2cap_cid, p_buf);
    return;
  }
  // The queue holds at most 20 packets, and the one that would be the 21st is dropped, so the
  // older ones keep their order.
  if (p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH) {
    BNEP_TRACE_EVENT("BNEP - congested, dropping buf, CID: 0x%x", p_bcb->l2cap_cid);
    GKI_freebuf(p_buf);
    return;
  }
  // Waits here until bnep_congestion_ind reports the channel clear and drains the queue.
  GKI_enqueue(&p_bcb->xmit_q, p_buf);
}

// control(1) 0x01(1) size(1) destination uuid(size) source uuid(size)
extern "C" void bnep_send_conn_req(tBNEP_CONN *p_bcb) {
  // Starts no timer: the callers do, also after a failed allocation, so a request that couldn't be
  // sent is tried again at the next expiry.
  BT_HDR *p_buf = new_control_buf();
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP - not able to send connection request");
    return;
  }
  qx::ByteWriter w = writer_of(p_buf);
  w.write_u8(BNEP_FRAME_CONTROL);
  w.write_u8(BNEP_SETUP_CONNECTION_REQUEST_MSG);
  // One size byte covers both UUIDs, so they must have the same width. With 16-bit UUIDs the size
  // is 2 and the frame takes 3 + 2 + 2 = 7 bytes.
  w.write_u8(static_cast<uint8_t>(p_bcb->src_uuid.len));
  write_uuid(w, p_bcb->dst_uuid);
  write_uuid(w, p_bcb->src_uuid);
  send_written(p_bcb, p_buf, w);
}

extern "C" void bnep_send_conn_responce(tBNEP_CONN *p_bcb, uint16_t resp_code) {
  send_response(p_bcb, BNEP_SETUP_CONNECTION_RESPONSE_MSG, resp_code, "BNEP - not able to send connection response");
}

// control(1) 0x03(1) list length(2) { start(2) end(2) }...
extern "C" void bnepu_send_peer_our_filters(tBNEP_CONN *p_bcb) {
  // With no buffer it returns before the pending flag and the timer are set, so no answer is
  // awaited for a set that never left.
  BT_HDR *p_buf = new_control_buf();
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP - no buffer send filters");
    return;
  }
  qx::ByteWriter w = writer_of(p_buf);
  w.write_u8(BNEP_FRAME_CONTROL);
  w.write_u8(BNEP_FILTER_NET_TYPE_SET_MSG);
  // Counts bytes, not ranges: two ranges give 8. With no ranges the length is 0 and the message is
  // still sent.
  w.write_be16(static_cast<uint16_t>(4 * p_bcb->sent_num_filters));
  for (uint16_t i = 0; i < p_bcb->sent_num_filters; i++) {
    w.write_be16(p_bcb->sent_prot_filter_start[i]);
    w.write_be16(p_bcb->sent_prot_filter_end[i]);
  }
  send_written(p_bcb, p_buf, w);
  // bnepu_process_peer_filter_rsp accepts an answer only while this flag is set, and
  // connection_timeout uses it to tell which set to resend.
  p_bcb->con_flags |= BNEP_FLAGS_FILTER_RESP_PEND;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

// control(1) 0x05(1) list length(2) { start(6) end(6) }...
extern "C" void bnepu_send_peer_our_multi_filters(tBNEP_CONN *p_bcb) {
  BT_HDR *p_buf = new_control_buf();
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP - no buffer to send multicast filters");
    return;
  }
  qx::ByteWriter w = writer_of(p_buf);
  w.write_u8(BNEP_FRAME_CONTROL);
  w.write_u8(BNEP_FILTER_MULTI_ADDR_SET_MSG);
  // Each range is two 6-byte addresses, so two ranges give a list length of 24.
  w.write_be16(static_cast<uint16_t>(2 * BD_ADDR_LEN * p_bcb->sent_mcast_filters));
  for (uint16_t i = 0; i < p_bcb->sent_mcast_filters; i++) {
    w.write_bytes(p_bcb->sent_mcast_filter_start[i], BD_ADDR_LEN);
    w.write_bytes(p_bcb->sent_mcast_filter_end[i], BD_ADDR_LEN);
  }
  send_written(p_bcb, p_buf, w);
  // A flag of its own, because protocol and multicast answers arrive as separate control types and
  // are matched separately.
  p_bcb->con_flags |= BNEP_FLAGS_MULTI_RESP_PEND;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

// control(1) 0x00(1) refused control type(1)
extern "C" void bnep_send_command_not_understood(tBNEP_CONN *p_bcb, uint8_t cmd_code) {
  // The answer goes out as a plain control frame of three bytes, also when the refused packet came
  // inside an extension. Type 0x09 is answered with 01 00 09.
  BT_HDR *p_buf = new_control_buf();
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP - no buffer to send command not understood");
    return;
  }
  qx::ByteWriter w = writer_of(p_buf);
  w.write_u8(BNEP_FRAME_CONTROL);
  w.write_u8(BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD);
  w.write_u8(cmd_code);
  send_written(p_bcb, p_buf, w);
}

// ---- Receiving control packets ----

extern "C" bool bnepu_control_packet_size(const uint8_t *p, uint16_t rem_len, bool is_ext, uint16_t *p_size) {
  qx::ByteReader r(p, rem_len);
  uint8_t ctl_type = 0;
  if (!r.read_u8(&ctl_type)) {
    BNEP_TRACE_ERROR("BNEP - bad ctl pkt length: %d", rem_len);
    return false;
  }
  switch (ctl_type) {
    case BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD:
      r.skip(1);
      break;
    case BNEP_SETUP_CONNECTION_REQUEST_MSG: {
      uint8_t size = 0;
      // The size byte is not judged here. An odd UUID width that fits passes, so that
      // bnep_process_setup_conn_req can answer it with an error code.
      if (!r.read_u8(&size) || !r.skip(2u * size)) BNEP_TRACE_ERROR("BNEP Received Setup message with bad length");
      break;
    }
    case BNEP_SETUP_CONNECTION_RESPONSE_MSG:
    case BNEP_FILTER_NET_TYPE_RESPONSE_MSG:
    case BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG:
      r.skip(2);
      break;
    case BNEP_FILTER_NET_TYPE_SET_MSG:
    case BNEP_FILTER_MULTI_ADDR_SET_MSG: {
      uint16_t list_len = 0;
      if (!r.read_be16(&list_len) || !r.skip(list_len)) {
        BNEP_TRACE_ERROR(ctl_type == BNEP_FILTER_NET_TYPE_SET_MSG
                             ? "BNEP Received Filter set message with bad length"
                             : "BNEP Received Multicast Filter Set message with bad length");
      }
      break;
    }
    default:
      // An unknown packet: inside an extension the rest of it, else its type.
      if (is_ext) r.skip(r.remaining());
      break;
  }
  // The branches above don't return on a short packet. This one test catches their failed reads
  // and skips.
  if (!r.ok()) {
    BNEP_TRACE_ERROR("BNEP - bad ctl pkt length: %d", rem_len);
    return false;
  }
  *p_size = static_cast<uint16_t>(rem_len - r.remaining());
  return true;
}

// ext type(1) ext len(1) payload(len), repeated while bit 7 of the type is set
extern "C" bool bnepu_ext_chain_size(const uint8_t *p, uint16_t len, uint16_t *p_size) {
  qx::ByteReader r(p, len);
  for (;;) {
    uint8_t ext_type = 0, ext_len = 0;
    if (!r.read_u8(&ext_type) || !r.read_u8(&ext_len) || !r.has(ext_len)) return false;
    uint16_t ctl_size = 0;
    // An empty control extension is accepted and skipped. For a filled one the packet must fit in
    // the extension's own length, not just in the frame.
    if ((ext_type & BNEP_TYPE_MASK) == BNEP_EXTENSION_FILTER_CONTROL && ext_len != 0 &&
        !bnepu_control_packet_size(r.ptr(), ext_len, true, &ctl_size)) {
      return false;
    }
    r.skip(ext_len);
    if (!(ext_type & BNEP_EXTENSION_HEADER)) break;
  }
  *p_size = static_cast<uint16_t>(len - r.remaining());
  return true;
}

// For an extension 80 02 00 09 followed by one of type 1, the first is processed and *p_stop
// becomes 4, the offset of the second one's type byte. Control extensions behind that point are
// not processed.
extern "C" void bnepu_process_control_extensions(tBNEP_CONN *p_bcb, const uint8_t *p, uint16_t len,
                                                 uint16_t *p_stop) {
  qx::ByteReader r(p, len);
  *p_stop = len;
  for (;;) {
    const uint16_t at = static_cast<uint16_t>(len - r.remaining());
    uint8_t ext_type = 0, ext_len = 0;
    if (!r.read_u8(&ext_type) || !r.read_u8(&ext_len) || !r.has(ext_len)) return;
    if ((ext_type & BNEP_TYPE_MASK) != BNEP_EXTENSION_FILTER_CONTROL) {
      *p_stop = at;
      return;
    }
    uint16_t ctl_size = 0;
    if (ext_len != 0 && bnepu_control_packet_size(r.ptr(), ext_len, true, &ctl_size)) {
      bnep_process_control_packet(p_bcb, r.ptr(), ctl_size, true);
      // A control packet may have released the block, and the rest of the chain must then not be
      // applied to it.
      if (p_bcb->con_state == BNEP_STATE_IDLE) return;
    }
    // Advances by the extension's length, not by ctl_size, so padding behind a short control
    // packet doesn't shift the next header.
    r.skip(ext_len);
    if (!(ext_type & BNEP_EXTENSION_HEADER)) return;
  }
}

// Relies on the size check for its field reads and takes the type's fields at fixed places. Setup
// messages inside an extension are ignored, while filter messages count in both places.
extern "C" void bnep_process_control_packet(tBNEP_CONN *p_bcb, const uint8_t *p, uint16_t len, bool is_ext) {
  const uint8_t ctl_type = p[0];
  const uint8_t *f = p + 1;
  // The 16-bit field after the type, high byte first: a response code or a list length. The types
  // that use it have at least 3 bytes once measured. For shorter packets it stays 0 and isn't
  // used.
  const uint16_t code = len >= 3 ? static_cast<uint16_t>((f[0] << 8) | f[1]) : 0;
  switch (ctl_type) {
    case BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD:
      BNEP_TRACE_ERROR("BNEP Received Cmd not understood for ctl pkt type: %d", f[0]);
      break;
    case BNEP_SETUP_CONNECTION_REQUEST_MSG:
      if (!is_ext) bnep_process_setup_conn_req(p_bcb, f + 1, f[0]);
      break;
    case BNEP_SETUP_CONNECTION_RESPONSE_MSG:
      if (!is_ext) bnep_process_setup_conn_responce(p_bcb, code);
      break;
    case BNEP_FILTER_NET_TYPE_SET_MSG:
      bnepu_process_peer_filter_set(p_bcb, f + 2, code);
      break;
    case BNEP_FILTER_NET_TYPE_RESPONSE_MSG:
      bnepu_process_peer_filter_rsp(p_bcb, code);
      break;
    case BNEP_FILTER_MULTI_ADDR_SET_MSG:
      bnepu_process_peer_multicast_filter_set(p_bcb, f + 2, code);
      break;
    case BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG:
      bnepu_process_multicast_filter_rsp(p_bcb, code);
      break;
    default:
      BNEP_TRACE_ERROR("BNEP - bad ctl pkt type: %d", ctl_type);
      bnep_send_command_not_understood(p_bcb, ctl_type);
      break;
  }
}

// ---- The setup exchange ----

// destination uuid(len) source uuid(len): the first is the service the peer
// asks of us.
extern "C" void bnep_process_setup_conn_req(tBNEP_CONN *p_bcb, const uint8_t *p_setup, uint8_t len) {
  // An acceptor waits in the security state once its channel is configured, so that is where a
  // first request normally arrives. In the connected state the request is a role change.
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP && p_bcb->con_state != BNEP_STATE_SEC_CHECKING &&
      p_bcb->con_state != BNEP_STATE_CONNECTED) {
    BNEP_TRACE_ERROR("BNEP - setup request in bad state %d", p_bcb->con_state);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  // The first request is still being decided, so a repeat gets no answer of its own; the answer to
  // the first one serves both.
  if (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD) {
    BNEP_TRACE_EVENT("BNEP - Duplicate Setup message received while doing security check");
    return;
  }
  // While our own setup is under way the peer may not start one. Once connected, the side that
  // opened the channel does accept a role change.
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
    BNEP_TRACE_ERROR("BNEP - setup request when we are originator");
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  // Everything is checked before anything is stored: a refused request
  // leaves the UUIDs as they were.
  if (len != LEN_UUID_16 && len != LEN_UUID_32 && len != LEN_UUID_128) {
    BNEP_TRACE_ERROR("BNEP - Bad UID len %d in ConnReq", len);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_INVALID_UUID_SIZE);
    return;
  }
  tSDP_UUID_VAL local{}, remote{};
  qx::ByteReader r(p_setup, 2u * len);
  read_uuid(r, len, &local);
  read_uuid(r, len, &remote);
  // A repeated request for the roles already in force is confirmed at once, with no security check
  // and no word to the user. This shortcut is limited to 16-bit UUIDs.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED && len == LEN_UUID_16 && same_uuid(local, p_bcb->src_uuid) &&
      same_uuid(remote, p_bcb->dst_uuid)) {
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
    return;
  }
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    // Saved for restore_previous_roles, which needs them if the security check turns the role
    // change down.
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
  }
  p_bcb->src_uuid = local;
  p_bcb->dst_uuid = remote;
  p_bcb->con_flags |= BNEP_FLAGS_SETUP_RCVD;
  // Has to be set before the request below, since the completion handler drops a result that finds
  // the block in another state.
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  BNEP_TRACE_EVENT("BNEP initiating security check for src uuid 0x%x", bnepu_uuid_as_chan(&p_bcb->src_uuid));
  btm_sec_mx_access_request(p_bcb->rem_bda, BNEP_PSM, false, BNEP_SECURITY_PROTO_ID,
                            bnepu_uuid_as_chan(&p_bcb->src_uuid), bnep_sec_check_complete, p_bcb);
}

extern "C" void bnep_process_setup_conn_responce(tBNEP_CONN *p_bcb, uint16_t resp_code) {
  // A late or unasked response is logged and dropped, and leaves the connection as it is.
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP) {
    BNEP_TRACE_ERROR("BNEP - setup response in bad state %d", p_bcb->con_state);
    return;
  }
  if (!(p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
    BNEP_TRACE_ERROR("BNEP - setup response when we are not originator");
    return;
  }
  if (resp_code == BNEP_SETUP_CONN_OK) {
    bnep_connected(p_bcb);
    return;
  }
  // Codes without a result of their own, such as 4 for not allowed, are reported as the general
  // failure.
  tBNEP_RESULT result = BNEP_CONN_FAILED;
  if (resp_code == BNEP_SETUP_INVALID_DEST_UUID) result = BNEP_CONN_FAILED_DST_UUID;
  if (resp_code == BNEP_SETUP_INVALID_SRC_UUID) result = BNEP_CONN_FAILED_SRC_UUID;
  if (resp_code == BNEP_SETUP_INVALID_UUID_SIZE) result = BNEP_CONN_FAILED_UUID_SIZE;
  // A refused role change costs only the change: the channel stays open with the old UUIDs, and
  // the retry count is cleared for the next exchange. A refused first setup closes the channel
  // instead.
  if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
    restore_previous_roles(p_bcb);
    btu_stop_timer(&p_bcb->conn_tle);
    p_bcb->re_transmits = 0;
    BNEP_TRACE_EVENT("BNEP - role change response is %d", resp_code);
    report_state(p_bcb, result, true);
    return;
  }
  BNEP_TRACE_ERROR("BNEP - setup response %d is not OK", resp_code);
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  report_state(p_bcb, result, false);
  bnepu_release_bcb(p_bcb);
}

extern "C" void bnep_sec_check_complete(const BD_ADDR, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT result) {
  tBNEP_CONN *p_bcb = static_cast<tBNEP_CONN *>(p_ref_data);
  // The block may have been released or moved on while the check ran, so a result is used only if
  // one is still awaited.
  if (p_bcb->con_state != BNEP_STATE_SEC_CHECKING) {
    BNEP_TRACE_EVENT("BNEP Connection in wrong state %d when security is completed", p_bcb->con_state);
    return;
  }
  const bool role_change = p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED;
  // Our own request leads here. The second test matters when the peer asks for a role change on a
  // channel we opened: the originator flag is still set then, but the request is the peer's.
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG && !(p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD)) {
    if (result == BTM_SUCCESS) {
      // The setup request goes out only after the check succeeded. From here on
      // bnep_process_setup_conn_responce accepts the answer and connection_timeout resends.
      p_bcb->con_state = BNEP_STATE_CONN_SETUP;
      bnep_send_conn_req(p_bcb);
      btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
      return;
    }
    if (!role_change) {
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
      report_state(p_bcb, BNEP_SECURITY_FAIL, false);
      bnepu_release_bcb(p_bcb);
      return;
    }
    report_state(p_bcb, BNEP_SECURITY_FAIL, true);
    restore_previous_roles(p_bcb);
    return;
  }
  if (result == BTM_SUCCESS) {
    if (bnep_cb.p_conn_ind_cb != nullptr) {
      // The state is set before the callback, so a user who answers from inside it finds the block
      // waiting for that answer. No response is sent to the peer here.
      p_bcb->con_state = BNEP_STATE_CONN_SETUP;
      bnep_cb.p_conn_ind_cb(p_bcb->handle, p_bcb->rem_bda, &p_bcb->dst_uuid, &p_bcb->src_uuid, role_change);
      return;
    }
    // With no indication callback there is nobody to ask, so the request is accepted straight
    // away.
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
    bnep_connected(p_bcb);
    return;
  }
  // Sent before the disconnect, so the refusal is handed to L2CAP while the channel is still open.
  bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
  if (!role_change) {
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    bnepu_release_bcb(p_bcb);
    return;
  }
  restore_previous_roles(p_bcb);
}

// Common end of a first setup and of a role change, on either side. Clearing the received flag
// lets the peer ask for another role change later.
extern "C" void bnep_connected(tBNEP_CONN *p_bcb) {
  // Read before the flag is set below; otherwise a first connection would be reported as a role
  // change.
  const bool was_completed = p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED;
  p_bcb->con_state = BNEP_STATE_CONNECTED;
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
  p_bcb->con_flags |= BNEP_FLAGS_CONN_COMPLETED;
  btu_stop_timer(&p_bcb->conn_tle);
  // Setup and filter exchanges share this count. Left over from setup resends, it would shorten
  // the retries of the first filter set.
  p_bcb->re_transmits = 0;
  report_state(p_bcb, BNEP_SUCCESS, was_completed);
}

// ---- Filters ----

// { start(2) end(2) }... of `len` bytes
extern "C" void bnepu_process_peer_filter_set(tBNEP_CONN *p_bcb, const uint8_t *p_filters, uint16_t len) {
  if (!bnepu_conn_up(p_bcb)) {
    BNEP_TRACE_DEBUG("BNEP received filter set from peer when there is no connection");
    return;
  }
  if (len % 4 != 0) {
    BNEP_TRACE_EVENT("BNEP - bad filter len: %d", len);
    send_response(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE, "BNEP - no buffer filter rsp");
    return;
  }
  // Four bytes per range: a list of 8 bytes holds two. An empty list gives 0 and passes the
  // checks, which removes the filters set before.
  const uint16_t num = len / 4;
  if (num > BNEP_MAX_PROT_FILTERS) {
    send_response(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED, "BNEP - no buffer filter rsp");
    return;
  }
  // The ranges are read into local arrays first, so a bad range late in the list leaves the
  // filters in force untouched.
  uint16_t start[BNEP_MAX_PROT_FILTERS] = {}, end[BNEP_MAX_PROT_FILTERS] = {};
  qx::ByteReader r(p_filters, len);
  for (uint16_t i = 0; i < num; i++) {
    r.read_be16(&start[i]);
    r.read_be16(&end[i]);
    // A range of a single protocol, with equal ends, is valid; only a reversed one is refused.
    if (start[i] > end[i]) {
      send_response(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                    "BNEP - no buffer filter rsp");
      return;
    }
  }
  // The user gets the raw list, still in network byte order, and only for the duration of the
  // call, as it lies in the received frame.
  if (bnep_cb.p_filter_ind_cb != nullptr) bnep_cb.p_filter_ind_cb(p_bcb->handle, true, BNEP_SUCCESS, len, p_filters);
  std::copy(start, start + num, p_bcb->rcvd_prot_filter_start);
  std::copy(end, end + num, p_bcb->rcvd_prot_filter_end);
  p_bcb->rcvd_num_filters = num;
  send_response(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_OK, "BNEP - no buffer filter rsp");
}

extern "C" void bnepu_process_peer_filter_rsp(tBNEP_CONN *p_bcb, uint16_t resp_code) {
  if (!bnepu_conn_up(p_bcb)) {
    BNEP_TRACE_ERROR("BNEP - filter response in bad state %d", p_bcb->con_state);
    return;
  }
  // An answer without a pending request is dropped, so a duplicate can't stop a timer that now
  // serves something else.
  if (!(p_bcb->con_flags & BNEP_FLAGS_FILTER_RESP_PEND)) {
    BNEP_TRACE_ERROR("BNEP - filter response when not expecting");
    return;
  }
  btu_stop_timer(&p_bcb->conn_tle);
  p_bcb->re_transmits = 0;
  // Cleared whether the peer accepted or refused: a refusal is reported to the user but not
  // retried.
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_FILTER_RESP_PEND);
  if (bnep_cb.p_filter_ind_cb != nullptr) {
    bnep_cb.p_filter_ind_cb(p_bcb->handle, false, resp_code == BNEP_FILTER_CRL_OK ? BNEP_SUCCESS : BNEP_SET_FILTER_FAIL,
                            0, nullptr);
  }
}

// { start(6) end(6) }... of `len` bytes
extern "C" void bnepu_process_peer_multicast_filter_set(tBNEP_CONN *p_bcb, const uint8_t *p_filters, uint16_t len) {
  if (!bnepu_conn_up(p_bcb)) {
    BNEP_TRACE_DEBUG("BNEP received multicast filter set from peer when there is no connection");
    return;
  }
  constexpr uint16_t kRange = 2 * BD_ADDR_LEN;
  if (len % kRange != 0) {
    BNEP_TRACE_EVENT("BNEP - bad filter len: %d", len);
    send_response(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                  "BNEP - no buffer filter rsp");
    return;
  }
  // Tested on the byte length before the division. It protects the fixed tables that the second
  // loop fills.
  if (len > kRange * BNEP_MAX_MULTI_FILTERS) {
    BNEP_TRACE_EVENT("BNEP - Too many filters");
    send_response(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED,
                  "BNEP - no buffer filter rsp");
    return;
  }
  const uint16_t num = len / kRange;
  // A separate pass over the whole list before anything is stored, so a refused list changes
  // nothing. An all-zero range passes, since its two ends are equal.
  for (uint16_t i = 0; i < num; i++) {
    const uint8_t *start = p_filters + i * kRange;
    if (memcmp(start, start + BD_ADDR_LEN, BD_ADDR_LEN) > 0) {
      send_response(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE,
                    "BNEP - no buffer filter rsp");
      return;
    }
  }
  static constexpr uint8_t kZeroRange[2 * BD_ADDR_LEN] = {};
  // Provisional: the loop replaces it if it meets the all-zero range. A list of 36 bytes stores 3,
  // and an empty one stores 0, which lifts the filters.
  p_bcb->rcvd_mcast_filters = num;
  for (uint16_t i = 0; i < num; i++) {
    const uint8_t *start = p_filters + i * kRange;
    memcpy(p_bcb->rcvd_mcast_filter_start[i], start, BD_ADDR_LEN);
    memcpy(p_bcb->rcvd_mcast_filter_end[i], start + BD_ADDR_LEN, BD_ADDR_LEN);
    if (memcmp(start, kZeroRange, kRange) == 0) {
      // The all-zero range blocks all multicast and overrides the ranges before it. Those behind
      // it are not stored, as bnep_is_packet_allowed doesn't read the table in this mode.
      p_bcb->rcvd_mcast_filters = BNEP_ALL_MCAST_BLOCKED;
      break;
    }
  }
  BNEP_TRACE_EVENT("BNEP multicast filters %d", p_bcb->rcvd_mcast_filters);
  send_response(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_OK, "BNEP - no buffer filter rsp");
  if (bnep_cb.p_mfilter_ind_cb != nullptr) bnep_cb.p_mfilter_ind_cb(p_bcb->handle, true, BNEP_SUCCESS, len, p_filters);
}

extern "C" void bnepu_process_multicast_filter_rsp(tBNEP_CONN *p_bcb, uint16_t resp_code) {
  if (!bnepu_conn_up(p_bcb)) {
    BNEP_TRACE_ERROR("BNEP - multicast filter response in bad state %d", p_bcb->con_state);
    return;
  }
  // Matched against its own flag, so a multicast answer can't complete a pending protocol filter
  // set.
  if (!(p_bcb->con_flags & BNEP_FLAGS_MULTI_RESP_PEND)) {
    BNEP_TRACE_ERROR("BNEP - multicast filter response when not expecting");
    return;
  }
  btu_stop_timer(&p_bcb->conn_tle);
  p_bcb->re_transmits = 0;
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_MULTI_RESP_PEND);
  if (bnep_cb.p_mfilter_ind_cb != nullptr) {
    bnep_cb.p_mfilter_ind_cb(p_bcb->handle, false,
                             resp_code == BNEP_FILTER_CRL_OK ? BNEP_SUCCESS : BNEP_SET_FILTER_FAIL, 0, nullptr);
  }
}

// ---- Our frames ----

extern "C" tBNEP_RESULT bnep_is_packet_allowed(tBNEP_CONN *p_bcb, const uint8_t *p_dest_addr, uint16_t *p_protocol,
                                               bool fw_ext_present, BT_HDR *p_buf) {
  uint8_t *p_data = p_buf->data + p_buf->offset;
  const uint16_t len = p_buf->len;
  constexpr uint16_t k8021Q = 0x8100;
  // The extension headers' size, once needed; the data may be a peer's.
  uint16_t ext_len = 0;
  // Without extension headers ext_len stays 0 and the offsets below point at the start of the
  // payload. A malformed chain is not refused here: it matters only where its size is needed.
  const bool ext_fits = !fw_ext_present || ext_headers_size(p_data, len, &ext_len);
  bool allowed = true;
  if (p_bcb->rcvd_num_filters != 0) {
    uint16_t proto = *p_protocol;
    if (proto == k8021Q) {
      // tag control(2) inner type(2), after any extension headers
      if (!ext_fits || ext_len + 4 > len) return BNEP_IGNORE_CMD;
      // A tagged frame is judged by the protocol inside the tag. With 4 bytes of extensions the
      // inner type is at bytes 6 and 7, and the frame needs at least 8 bytes.
      proto = static_cast<uint16_t>((p_data[ext_len + 2] << 8) | p_data[ext_len + 3]);
    }
    bool in_range = false;
    for (uint16_t i = 0; i < p_bcb->rcvd_num_filters; i++) {
      // The filters list what the peer wants to receive, so one matching range is enough and a
      // protocol outside them all is held back.
      if (proto >= p_bcb->rcvd_prot_filter_start[i] && proto <= p_bcb->rcvd_prot_filter_end[i]) in_range = true;
    }
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring protocol 0x%x in BNEP data write", proto);
      allowed = false;
    }
  }
  // The lowest bit of the first octet marks a group address, so 01:00:5E:00:00:01 and the
  // broadcast address are tested while unicast addresses pass.
  if (allowed && (p_dest_addr[0] & 0x01) && p_bcb->rcvd_mcast_filters != 0) {
    bool in_range = false;
    // The blocked marker is 65535, not a count. It must be excluded before the loop, which would
    // otherwise run far past the table.
    if (p_bcb->rcvd_mcast_filters != BNEP_ALL_MCAST_BLOCKED) {
      for (uint16_t i = 0; i < p_bcb->rcvd_mcast_filters; i++) {
        if (addr_in_range(p_dest_addr, p_bcb->rcvd_mcast_filter_start[i], p_bcb->rcvd_mcast_filter_end[i])) {
          in_range = true;
        }
      }
    }
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring multicast address %x.%x.%x.%x.%x.%x in BNEP data write", p_dest_addr[0],
                       p_dest_addr[1], p_dest_addr[2], p_dest_addr[3], p_dest_addr[4], p_dest_addr[5]);
      allowed = false;
    }
  }
  if (allowed) return BNEP_SUCCESS;
  // A refused payload can be cut away only if it is known where the extension headers end.
  if (!fw_ext_present || !ext_fits) return BNEP_IGNORE_CMD;
  // Only the extension headers go out; an 802.1Q tag stays behind them
  // with its inner type zeroed.
  if (*p_protocol == k8021Q) {
    if (ext_len + 4 > len) return BNEP_IGNORE_CMD;
    p_data[ext_len + 2] = 0;
    p_data[ext_len + 3] = 0;
    // With 4 bytes of extensions and a tag, 8 bytes remain: the headers, the tag control and a
    // zero type. The protocol stays 0x8100 so that the peer still expects the tag.
    p_buf->len = static_cast<uint16_t>(ext_len + 4);
  } else {
    *p_protocol = 0;
    // Cuts the payload off by length alone. The zero protocol tells the caller's header that only
    // extension headers follow.
    p_buf->len = ext_len;
  }
  return BNEP_SUCCESS;
}

// general: type(1) dst(6) src(6) proto(2); source only: type(1) src(6) proto(2);
// destination only: type(1) dst(6) proto(2); compressed: type(1) proto(2)
extern "C" BT_HDR *bnepu_build_bnep_hdr(tBNEP_CONN *p_bcb, BT_HDR *p_buf, uint16_t protocol,
                                        const uint8_t *p_src_addr, const uint8_t *p_dest_addr, bool fw_ext_present) {
  // A null source means our own address. An address that equals our own as source or the peer's as
  // destination is left out, as the receiver can fill it in from the link.
  const bool own_src = p_src_addr == nullptr || memcmp(p_src_addr, bnep_cb.my_bda, BD_ADDR_LEN) == 0;
  const bool to_peer = memcmp(p_dest_addr, p_bcb->rem_bda, BD_ADDR_LEN) == 0;
  uint8_t type = BNEP_FRAME_COMPRESSED_ETHERNET;
  uint16_t hdr_len = 3;
  if (!own_src && !to_peer) {
    type = BNEP_FRAME_GENERAL_ETHERNET;
    hdr_len = 15;
  } else if (!own_src) {
    type = BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY;
    hdr_len = 9;
  } else if (!to_peer) {
    type = BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY;
    hdr_len = 9;
  }
  // The room in front must hold this header and what L2CAP puts before it. If it does, the data
  // stays where it is.
  if (p_buf->offset < hdr_len + L2CAP_MIN_OFFSET) {
    // Move the data up to offset 28, within the buffer's own size; a buffer
    // too small for that (a peer's frame passed on is sized to it) is copied
    // into a new one.
    const size_t room = GKI_get_buf_size(p_buf) - sizeof(BT_HDR);
    if (room >= static_cast<size_t>(BNEP_DATA_OFFSET) + p_buf->len) {
      // The old and new places may overlap, which memmove allows and memcpy doesn't.
      memmove(p_buf->data + BNEP_DATA_OFFSET, p_buf->data + p_buf->offset, p_buf->len);
      p_buf->offset = BNEP_DATA_OFFSET;
    } else {
      auto *p_new = static_cast<BT_HDR *>(GKI_getpoolbuf(BNEP_CTRL_POOL_ID));
      if (p_new == nullptr || GKI_get_buf_size(p_new) - sizeof(BT_HDR) < static_cast<size_t>(BNEP_DATA_OFFSET) + p_buf->len) {
        BNEP_TRACE_ERROR("BNEP - no buffer to make room for the header");
        if (p_new != nullptr) GKI_freebuf(p_new);
        // The caller's buffer is freed on failure too, so after a null result there is nothing
        // left for the caller to free.
        GKI_freebuf(p_buf);
        return nullptr;
      }
      *p_new = *p_buf;
      // The assignment above carries over the header fields, the length among them. The payload
      // needs its own copy, because it moves to a different offset.
      memcpy(p_new->data + BNEP_DATA_OFFSET, p_buf->data + p_buf->offset, p_buf->len);
      p_new->offset = BNEP_DATA_OFFSET;
      GKI_freebuf(p_buf);
      p_buf = p_new;
    }
  }
  // The header grows downwards into the free room. With data at 28 and a compressed header, the
  // frame starts at 25 and is 3 bytes longer.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr_len);
  p_buf->len = static_cast<uint16_t>(p_buf->len + hdr_len);
  // The writer is limited to hdr_len, so the sizes chosen above must match the fields written
  // below: 1 + 6 + 6 + 2 = 15, 1 + 6 + 2 = 9 or 1 + 2 = 3.
  qx::ByteWriter w(p_buf->data + p_buf->offset, hdr_len);
  w.write_u8(static_cast<uint8_t>(type | (fw_ext_present ? BNEP_EXTENSION_HEADER : 0)));
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY) {
    w.write_bytes(p_dest_addr, BD_ADDR_LEN);
  }
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY) {
    // p_src_addr can't be null here: both types that carry a source are chosen only when own_src
    // is false.
    w.write_bytes(p_src_addr, BD_ADDR_LEN);
  }
  w.write_be16(protocol);
  return p_buf;
}

extern "C" void bnep_dump_status(void) {
  BNEP_TRACE_DEBUG("BNEP my BD Addr %x.%x.%x.%x.%x.%x", bnep_cb.my_bda[0], bnep_cb.my_bda[1], bnep_cb.my_bda[2],
                   bnep_cb.my_bda[3], bnep_cb.my_bda[4], bnep_cb.my_bda[5]);
  BNEP_TRACE_DEBUG("profile registered %d, trace %d, got_my_bd_addr %d", bnep_cb.profile_registered,
                   bnep_cb.trace_level, bnep_cb.got_my_bd_addr);
  // Lists idle blocks too, and those show what their last connection left behind. A multicast
  // count of 65535 is the marker for all multicast blocked.
  for (int i = 0; i < BNEP_MAX_CONNECTIONS; i++) {
    const tBNEP_CONN &b = bnep_cb.bcb[i];
    BNEP_TRACE_DEBUG("%d state %d, flags 0x%x, cid %d, pfilts %d, mfilts %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x",
                     i, b.con_state, b.con_flags, b.l2cap_cid, b.rcvd_num_filters, b.rcvd_mcast_filters,
                     b.src_uuid.uu.uuid16, b.dst_uuid.uu.uuid16, b.rem_bda[0], b.rem_bda[1], b.rem_bda[2],
                     b.rem_bda[3], b.rem_bda[4], b.rem_bda[5]);
  }
}
