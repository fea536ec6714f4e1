// What the OBEX client and server share: classifying opcodes and response
// codes as packets arrive, the rules of single response mode, agreeing a
// reliable session's time-out, putting the OBEX prefix in front of a packet,
// a link's buffers and flow, the peer's address and MTU, and a hex dump.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

#include "byte_cursor.h"
#include "gki.h"
#include "l2c_api.h"
#include "obx_cb.h"
#include "port_api.h"

namespace {

// Requests by opcode (with the final bit where it is required).
constexpr std::array<std::pair<uint8_t, uint8_t>, 10> kObxRequestEvents = {{
    {OBX_REQ_PUT, OBX_SEVT_PUT_R},
    {OBX_REQ_PUT | OBX_FINAL, OBX_SEVT_PUT_R},
    {OBX_REQ_GET, OBX_SEVT_GET_R},
    {OBX_REQ_GET | OBX_FINAL, OBX_SEVT_GET_R},
    {OBX_REQ_CONNECT | OBX_FINAL, OBX_SEVT_CONN_R},
    {OBX_REQ_DISCONNECT | OBX_FINAL, OBX_SEVT_DISCNT_R},
    {OBX_REQ_SETPATH | OBX_FINAL, OBX_SEVT_SETPATH_R},
    {OBX_REQ_ACTION | OBX_FINAL, OBX_SEVT_ACT_R},
    {OBX_REQ_SESSION | OBX_FINAL, OBX_SEVT_SESS_R},
    {OBX_REQ_ABORT | OBX_FINAL, OBX_SEVT_ABORT_R},
}};

// Success codes with the final bit, answered OK.
constexpr uint8_t kObxRspOkFirst = 0xA0;
// Both ends are included, and the range is consulted only for codes that obx_is_rsp_code has
// accepted.
constexpr uint8_t kObxRspOkLast = 0xA6;

// Where CONNECT packets carry the sender's maximum packet length.
constexpr uint16_t kObxConnectMtuAt = 5;
// Opcode 1, length 2, version 1, flags 1 and maximum packet length 2 make 7 bytes; the last field
// fills bytes 5 and 6.
constexpr uint16_t kObxConnectLen = 7;

// Expects the code without its final bit; obx_verify_response strips it first.
bool obx_is_rsp_code(uint8_t code) {
  return std::find(obx_rsp_code, obx_rsp_code + obx_rsp_code_count, code) != obx_rsp_code + obx_rsp_code_count;
}

// The prefix goes in front of offset; bytes 1-2 take the new total length.
obx_packet_t *obx_prepend(obx_packet_t *p_pkt, const uint8_t *p_prefix, uint16_t len) {
  // Three bytes are the least a prefix can have, because the length is written over its bytes 1
  // and 2.
  if (p_prefix == nullptr || len < 3) return nullptr;
  // Remembers whether the packet was created here. On failure only such a packet is freed; one
  // passed in still belongs to the caller.
  bool made = false;
  if (p_pkt == nullptr) {
    p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, OBX_MIN_MTU);
    if (p_pkt == nullptr) return nullptr;
    made = true;
  }
  if (p_pkt->offset < len) {
    OBX_TRACE_ERROR("obx_prepend: no room for a prefix of %d in front of %d", len, p_pkt->offset);
    if (made) GKI_freebuf(p_pkt);
    return nullptr;
  }
  // The prefix uses the free space in front of the data, so the payload is not moved. With offset
  // 20, length 10 and a prefix of 7, the packet now starts at 13 and is 17 long.
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - len);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + len);
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific > len ? p_pkt->layer_specific - len : 0);
  uint8_t *p = p_pkt->data + p_pkt->offset;
  memcpy(p, p_prefix, len);
  // Must follow the copy, which brings in the prefix's own bytes 1 and 2, and the update of len,
  // which is the value written.
  obx_adjust_packet_len(p_pkt);
  return p_pkt;
}

}  // namespace

/* ---- Verification ---- */

extern "C" uint8_t obx_verify_response(uint8_t rsp_code, obx_rx_hdr_t *p_rxh) {
  uint8_t evt = OBX_BAD_SM_EVT;
  // A response without the final bit is never accepted. With it, 0xA0 gives OBX_CEVT_OK_C, and a
  // known code outside 0xA0 to 0xA6 gives OBX_CEVT_FAIL_C. CONTINUE is tested first because it has
  // an event of its own.
  if ((rsp_code & OBX_FINAL) != 0) {
    if (rsp_code == (OBX_RSP_CONTINUE | OBX_FINAL))
      evt = OBX_CEVT_CONT_C;
    else if (obx_is_rsp_code(rsp_code & ~OBX_FINAL))
      evt = rsp_code >= kObxRspOkFirst && rsp_code <= kObxRspOkLast ? OBX_CEVT_OK_C : OBX_CEVT_FAIL_C;
  }
  if (p_rxh != nullptr) {
    // The event is recorded even when it is OBX_BAD_SM_EVT, but code is then left as it was.
    p_rxh->sm_evt = evt;
    if (evt != OBX_BAD_SM_EVT) p_rxh->code = rsp_code;
  }
  return evt;
}

// Matches the whole opcode byte, final bit included. PUT and GET are therefore known both with and
// without it, while any other request lacking it comes back as OBX_BAD_SM_EVT.
extern "C" uint8_t obx_verify_request(uint8_t opcode, obx_rx_hdr_t *p_rxh) {
  OBX_TRACE_DEBUG("obx_verify_request opcode 0x%x: final:%d", opcode, (opcode & OBX_FINAL) != 0);
  uint8_t evt = OBX_BAD_SM_EVT;
  for (const auto &[code, sm_evt] : kObxRequestEvents)
    if (code == opcode) evt = sm_evt;
  if (p_rxh != nullptr) {
    p_rxh->sm_evt = evt;
    if (evt != OBX_BAD_SM_EVT) p_rxh->code = opcode;
  }
  return evt;
}

/* ---- Packets ---- */

extern "C" obx_packet_t *obx_cl_prepend_msg(obx_client_cb_t *p_cb, obx_packet_t *p_pkt, const uint8_t *p_prefix,
                                            uint16_t len) {
  OBX_TRACE_DEBUG("obx_cl_prepend_msg handle:0x%x len:%d", p_cb != nullptr ? p_cb->ll.handle : 0, len);
  return obx_prepend(p_pkt, p_prefix, len);
}

// On a null result the caller still owns p_pkt. With a null p_pkt a new packet is made that holds
// just the prefix.
extern "C" obx_packet_t *obx_sr_prepend_msg(obx_packet_t *p_pkt, const uint8_t *p_prefix, uint16_t len) {
  return obx_prepend(p_pkt, p_prefix, len);
}

// *p_code selects the direction: a nonzero value is written into the packet, while 0 asks for the
// packet's code to be read into it. A code of 0 can therefore not be written.
extern "C" void obx_access_rsp_code(obx_packet_t *p_pkt, uint8_t *p_code) {
  if (p_pkt == nullptr || p_code == nullptr) return;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  if (*p_code != 0)
    *p = *p_code;
  else
    *p_code = *p;
}

// code(1) len(2, big-endian)
extern "C" void obx_adjust_packet_len(obx_packet_t *p_pkt) {
  if (p_pkt == nullptr) return;
  // Skips the code byte and writes p_pkt->len, so len must already be final when this is called.
  qx::ByteWriter w(p_pkt->data + p_pkt->offset + 1, 2);
  w.write_be16(p_pkt->len);
}

extern "C" obx_packet_t *obx_dup_pkt(const obx_packet_t *p_pkt) {
  if (p_pkt == nullptr) return nullptr;
  // Counts the gap in front of the data too. The copy then has the same offset as the original,
  // with the same room for a later prefix.
  const uint32_t size = BT_HDR_SIZE + p_pkt->offset + p_pkt->len;
  void *p_new = size >= OBX_LRG_DATA_POOL_SIZE ? GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID) : GKI_getbuf(OBX_LRG_DATA_POOL_SIZE);
  if (p_new == nullptr) return nullptr;
  // The pool's buffers may still be too small for this packet, and copying without this check
  // would write past the end.
  if (size > GKI_get_buf_size(p_new)) {
    GKI_freebuf(p_new);
    return nullptr;
  }
  memcpy(p_new, p_pkt, size);
  return static_cast<obx_packet_t *>(p_new);
}

/* ---- Links ---- */

extern "C" void obx_free_buf(obx_link_cb_t *p_lcb) {
  // Drops whatever the link still holds in either direction. Pointers are cleared and queues
  // emptied, so calling it again is harmless.
  if (p_lcb == nullptr) return;
  if (p_lcb->p_rxmsg != nullptr) {
    OBX_TRACE_WARNING("obx_free_buf release p_rxmsg");
    GKI_freebuf(p_lcb->p_rxmsg);
    p_lcb->p_rxmsg = nullptr;
  }
  while (void *p_buf = GKI_dequeue(&p_lcb->rx_q)) {
    OBX_TRACE_WARNING("obx_free_buf release rx_q");
    GKI_freebuf(p_buf);
  }
  while (void *p_buf = GKI_dequeue(&p_lcb->l2c_wait_q)) GKI_freebuf(p_buf);
  if (p_lcb->p_txmsg != nullptr) {
    OBX_TRACE_WARNING("obx_free_buf release p_txmsg");
    GKI_freebuf(p_lcb->p_txmsg);
    p_lcb->p_txmsg = nullptr;
  }
}

extern "C" void obx_flow_control(obx_link_cb_t *p_lcb) {
  if (p_lcb == nullptr) return;
  OBX_TRACE_DEBUG("obx_flow_control stopped:%d", p_lcb->stopped);
  // Flow is turned on again only if it had been stopped, so repeated calls do not reach the
  // transport.
  if (!p_lcb->stopped) return;
  // The same id field is a port handle on RFCOMM and a channel id on L2CAP, so the link type
  // decides which call may be given it.
  if (obx_link_is_rfc(p_lcb))
    PORT_FlowControl(p_lcb->id, true);
  else
    L2CA_FlowControl(p_lcb->id, true);
  p_lcb->stopped = false;
}

/* ---- Triplets and reliable sessions ---- */

extern "C" uint8_t obx_read_triplet(const obx_triplet_t *p_trip, uint8_t num, uint8_t tag) {
  // The first match wins. Returning num means the tag was not found, and a null list ends the same
  // way, so callers must compare with num before indexing.
  for (uint8_t i = 0; p_trip != nullptr && i < num; ++i)
    if (p_trip[i].tag == tag) return i;
  return num;
}

// A 4-byte value, or a longer one whose extra leading bytes are zero.
extern "C" uint32_t obx_read_obj_offset(const obx_triplet_t *p_trip, uint8_t num) {
  const uint8_t i = obx_read_triplet(p_trip, num, OBX_TAG_SESS_PARAM_OBJ_OFF);
  // The index test comes first, since the other two would read past the list when the tag is
  // absent. A missing, short or oversized value reads as 0, just like a real offset of 0.
  if (i == num || p_trip[i].p_array == nullptr || p_trip[i].len < 4) return 0;
  const uint8_t *p = p_trip[i].p_array;
  // For 00 00 00 01 00 00 the length is 6, so the first two bytes must be zero and the last four
  // give 65536.
  for (uint8_t k = 0; k + 4 < p_trip[i].len; ++k)
    if (p[k] != 0) return 0;
  return obx_read_be32(p + p_trip[i].len - 4);
}

// tag(1) len(1) = 4 value(4, big-endian)
extern "C" bool obx_add_timeout(obx_triplet_t *p_trip, uint32_t timeout, obx_evt_param_t *p_param) {
  // The caller's parameter gets the time-out even when no triplet is written and the result is
  // false, as with an infinite one.
  if (p_param != nullptr) p_param->sess.timeout = timeout;
  if (timeout == OBX_TIMEOUT_INFINITE || p_trip == nullptr || p_trip->p_array == nullptr) return false;
  p_trip->tag = OBX_TAG_SESS_PARAM_TOUT;
  p_trip->len = 4;
  // p_array must point at four writable bytes; their size is not checked here.
  obx_write_be32(p_trip->p_array, timeout);
  return true;
}

// Settles on the smaller of our time-out and the peer's. With *p_timeout 0 and a stored 60, an
// offer of 30 gives 30 and an offer of 90 leaves 60.
extern "C" void obx_read_timeout(const obx_triplet_t *p_trip, uint8_t num, uint32_t *p_timeout, uint8_t *p_sess_tout) {
  if (p_timeout == nullptr || p_sess_tout == nullptr) return;
  uint32_t timeout = *p_timeout;
  OBX_TRACE_DEBUG("obx_read_timeout %u/%u", timeout, obx_read_be32(p_sess_tout));
  // Zero means that no value was asked for, so the one stored in the session applies.
  if (timeout == 0) timeout = obx_read_be32(p_sess_tout);
  const uint8_t i = obx_read_triplet(p_trip, num, OBX_TAG_SESS_PARAM_TOUT);
  if (i < num && p_trip[i].len == 4 && p_trip[i].p_array != nullptr) {
    const uint32_t offered = obx_read_be32(p_trip[i].p_array);
    if (offered < timeout) {
      timeout = offered;
      OBX_TRACE_DEBUG("new timeout %u", timeout);
    }
  }
  *p_timeout = timeout;
  // The result goes to both places, so the session's stored copy agrees with the caller's.
  obx_write_be32(p_sess_tout, timeout);
}

/* ---- Single response mode ---- */

extern "C" uint8_t obx_read_srm(uint8_t *p_srm, bool is_client, obx_packet_t *p_pkt) {
  // Updates the mode flags from one packet's SRM headers and returns OBX_SRMP_WAIT or 0. With
  // flags of 0 the headers are not looked at, so SRM cannot start without being enabled first.
  if (p_srm == nullptr) return 0;
  const uint8_t old_srm = *p_srm;
  OBX_TRACE_DEBUG("obx_read_srm srm:0x%x", old_srm);
  if (old_srm == 0) return 0;
  // A pending request lasts for one packet: a client whose response lacks the SRM header loses the
  // bit and does not engage.
  uint8_t srm = static_cast<uint8_t>(old_srm & ~OBX_SRM_REQING);
  // A wait request is honoured when this packet enabled SRM, or while a
  // wait is in effect.
  bool allowed = (old_srm & OBX_SRM_WAIT) != 0;
  uint8_t value;
  // The header means different things to each side. To a server it is the peer's request; a client
  // takes it as agreement only if it had asked.
  if (OBX_Read1ByteHdr(p_pkt, OBX_HI_SRM, &value) && value == 1) {
    if (!is_client) {
      srm |= OBX_SRM_REQING;
      allowed = true;
    } else if (old_srm & OBX_SRM_REQING) {
      srm |= OBX_SRM_ENGAGE;
      allowed = true;
    }
    OBX_TRACE_DEBUG("SRM :0x%x srm:0x%x old_srm:0x%x", value, srm, old_srm);
  }
  uint8_t result = 0;
  const bool has_param = OBX_Read1ByteHdr(p_pkt, OBX_HI_SRM_PARAM, &value);
  if (has_param && value == 1 && allowed) {
    srm |= OBX_SRM_WAIT;
    result = OBX_SRMP_WAIT;
  } else {
    // The wait has to be repeated in each packet. One without it ends the wait, and a later wait
    // is then refused unless that packet also enables SRM.
    srm = static_cast<uint8_t>(srm & ~OBX_SRM_WAIT);
  }
  if (has_param) OBX_TRACE_DEBUG("SRM_PARAM :0x%x srm:0x%x allowed:%d clear:%d", value, srm, allowed, result == 0);
  *p_srm = srm;
  return result;
}

/* ---- The peer ---- */

extern "C" void obx_read_mtu(obx_packet_t *p_pkt, obx_handle_t handle, obx_evt_param_t *p_param) {
  if (p_param == nullptr) return;
  uint16_t mtu = 0;
  // A CONNECT shorter than its fixed fields carries no packet length.
  if (obx_pkt_len(p_pkt) >= kObxConnectLen) {
    const uint8_t *p = p_pkt->data + p_pkt->offset + kObxConnectMtuAt;
    // The high byte comes first, so 04 00 is 1024. The two checks below turn an absent or zero
    // length into OBX_MIN_MTU and cut a large one to OBX_MAX_MTU.
    mtu = static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  if (mtu == 0) mtu = OBX_MIN_MTU;
  if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
  p_param->conn.mtu = mtu;
  OBX_GetPeerAddr(handle, p_param->conn.peer_addr);
}

// Returns an identifier of the link, or 0 if there is none, and copies the peer's address when
// bd_addr is given. An unknown handle leaves bd_addr untouched.
extern "C" uint16_t OBX_GetPeerAddr(obx_handle_t handle, BD_ADDR bd_addr) {
  obx_link_cb_t *p_lcb;
  uint8_t *p_peer;
  bool server = false;
  if (handle & OBX_CL_HANDLE_MASK) {
    obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
    if (p_cb == nullptr) return 0;
    p_lcb = &p_cb->ll;
    p_peer = p_cb->peer_addr;
  } else {
    obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
    if (p_scb == nullptr) return 0;
    p_lcb = &p_scb->ll;
    p_peer = p_scb->peer_addr;
    server = true;
  }
  uint16_t result = 0;
  if (obx_link_is_rfc(p_lcb)) {
    BD_ADDR addr;
    uint16_t lcid = 0;
    // The stored address is refreshed only while the port is connected; otherwise the last known
    // one is handed out. A server gets the L2CAP channel under the port, a client its port handle.
    if (p_lcb->id != 0 && PORT_CheckConnection(p_lcb->id, addr, &lcid) == PORT_SUCCESS) {
      memcpy(p_peer, addr, BD_ADDR_LEN);
      result = server ? lcid : p_lcb->id;
    }
  } else {
    result = p_lcb->id;
  }
  if (bd_addr != nullptr) memcpy(bd_addr, p_peer, BD_ADDR_LEN);
  return result;
}

// Tells whether a request continues an operation already begun. obx_sr_proc_pkt uses this to let
// such a request omit its Connection Id. An ABORT counts in any state.
extern "C" bool obx_is_get_or_put_cont(const obx_server_sess_cb_t *p_scb, uint8_t req_code) {
  if (p_scb == nullptr) return false;
  switch (req_code & ~OBX_FINAL) {
    case OBX_REQ_ABORT:
      return true;
    case OBX_REQ_PUT:
      return p_scb->state == OBX_SS_PUT || p_scb->state == OBX_SS_PUT_S;
    case OBX_REQ_GET:
      return p_scb->state == OBX_SS_GET || p_scb->state == OBX_SS_GET_S;
    default:
      return false;
  }
}

/* ---- Dump ---- */

extern "C" void obxu_dump_hex(const uint8_t *p, const char *p_title, uint16_t len) {
  if (obx_cb.trace_level <= TRACE_TYPE_DEBUG || p == nullptr) return;
  OBX_TRACE_DEBUG("%s:", p_title != nullptr ? p_title : "");
  constexpr size_t kPerLine = 16;
  // Six characters for the position and 48 for the bytes make 54. hex has one more for its
  // terminator, so no snprintf below is cut short and h stays inside the buffer.
  constexpr size_t kHexWidth = 6 + 3 * kPerLine;  // "%04x: " then "%02x " per byte
  for (size_t at = 0; at < len; at += kPerLine) {
    char hex[kHexWidth + 1];
    char text[kPerLine + 1];
    size_t h = static_cast<size_t>(snprintf(hex, sizeof(hex), "%04x: ", static_cast<unsigned>(at)));
    size_t t = 0;
    // Stops at the end of the data or of the line. For 20 bytes the second line holds 4, using 6 +
    // 12 = 18 characters, and is padded by 36 spaces.
    for (size_t i = at; i < len && i < at + kPerLine; ++i) {
      h += static_cast<size_t>(snprintf(hex + h, sizeof(hex) - h, "%02x ", p[i]));
      text[t++] = p[i] >= 0x20 && p[i] <= 0x7A ? static_cast<char>(p[i]) : '.';
    }
    while (h < kHexWidth) hex[h++] = ' ';  // the last line's text stays in its column
    hex[h] = 0;
    text[t] = 0;
    OBX_TRACE_DEBUG("    %s  %s", hex, text);
  }
}

/* ---- Numbers and a client's ids ---- */

extern "C" uint32_t obx_read_be32(const uint8_t *p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
  // shifted into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}

// Writes exactly four bytes, high byte first, so p must have room for them.
extern "C" void obx_write_be32(uint8_t *p, uint32_t v) {
  qx::ByteWriter w(p, 4);
  w.write_be32(v);
}

// [Session Sequence Number(2)] [Connection Id(5)]
extern "C" uint8_t obx_cl_add_ids(const obx_client_cb_t *p_cb, uint8_t *p, bool with_conn_id) {
  // The buffer must hold 7 bytes, the most both headers take. The function returns what was used:
  // 0, 2, 5 or 7.
  qx::ByteWriter w(p, 7);
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) {
    w.write_u8(OBX_HI_SESSION_SN);
    w.write_u8(p_cb->ssn);
  }
  if (with_conn_id && p_cb->conn_id != OBX_NO_CONN_ID) {
    w.write_u8(OBX_HI_CONN_ID);
    w.write_be32(p_cb->conn_id);
  }
  return static_cast<uint8_t>(w.ptr() - p);
}

/* ---- Requests' events ---- */

namespace {

// The API event of each request's state-machine event, CONN_R to ABORT_R.
constexpr std::array<uint8_t, 8> kObxSmToApiEvt = {
    OBX_CONNECT_REQ_EVT, OBX_SESSION_REQ_EVT, OBX_DISCONNECT_REQ_EVT, OBX_PUT_REQ_EVT,
    OBX_GET_REQ_EVT,     OBX_SETPATH_REQ_EVT, OBX_ACTION_REQ_EVT,     OBX_ABORT_REQ_EVT,
};

}  // namespace

// The event is itself the index, so the array must follow the numbering of the request events.
// Anything past ABORT_R gives 0.
extern "C" uint8_t obx_sm_evt_to_api_evt(uint8_t sm_evt) {
  return sm_evt < kObxSmToApiEvt.size() ? kObxSmToApiEvt[sm_evt] : 0;
}

// The inverse of obx_sm_evt_to_api_evt. Zero, its mark for "no event", never matches and gives
// OBX_BAD_SM_EVT.
extern "C" uint8_t obx_api_evt_to_sm_evt(uint8_t api_evt) {
  for (uint8_t i = 0; i < kObxSmToApiEvt.size(); ++i)
    if (api_evt != 0 && kObxSmToApiEvt[i] == api_evt) return i;
  return OBX_BAD_SM_EVT;
}

/* ---- Classifying a client's response ---- */

extern "C" void obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt) {
  // Records what the response says in the client's block and only then raises the event, so the
  // state machine finds code, ids, SRM flags and parameters already set. The packet is given up in
  // any case: one with an unknown code is freed without an event.
  if (p_pkt == nullptr) return;
  const uint8_t code = p_pkt->data[p_pkt->offset];
  OBX_TRACE_DEBUG("obx_cl_proc_pkt 0x%x srm:0x%x, sess_st:%d", code, p_cb->srm, p_cb->sess_st);
  OBX_TRACE_DEBUG("csm offset:%d", p_pkt->offset);
  obx_rx_hdr_t rxh{};
  const uint8_t sm_evt = obx_verify_response(code, &rxh);
  if (sm_evt == OBX_BAD_SM_EVT) {
    GKI_freebuf(p_pkt);
    return;
  }
  obx_evt_param_t param{};
  p_cb->rsp_code = static_cast<uint8_t>(code & ~OBX_FINAL);
  p_pkt->event = OBX_PUT_RSP_EVT;
  // Only a response awaited in this state has the CONNECT fields, so the MTU and Connection Id are
  // taken here and nowhere else.
  if (p_cb->state == OBX_CS_CONN_RS) {
    p_pkt->event = OBX_CONNECT_RSP_EVT;
    obx_read_mtu(p_pkt, p_cb->ll.handle, &param);
    param.conn.handle = p_cb->ll.handle;
    p_cb->ll.tx_mtu = param.conn.mtu;
    uint32_t conn_id;
    if (OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &conn_id)) {
      p_cb->conn_id = conn_id;
      OBX_TRACE_DEBUG("Connection ID: 0x%x", conn_id);
    }
  }
  uint8_t ssn;
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE && OBX_Read1ByteHdr(p_pkt, OBX_HI_SESSION_SN, &ssn)) {
    param.ssn = ssn;
    OBX_TRACE_DEBUG("ssn:%d", ssn);
  }
  // The server must prove it knows the password too.
  if (p_cb->wait_digest && p_cb->rsp_code == OBX_RSP_OK) {
    // Cleared whether or not the digest matches. After a mismatch p_auth is still held, and the
    // check further down frees it because nothing waits for it any more.
    p_cb->wait_digest = false;
    p_cb->digest_state = 0;
    if (p_cb->p_auth != nullptr && obx_digest_matches(p_pkt, p_cb->p_auth->data)) {
      GKI_freebuf(p_cb->p_auth);
      p_cb->p_auth = nullptr;
    } else {
      OBX_TRACE_ERROR("Failed - server does not provide good digest");
      p_cb->digest_state = OBX_DIGEST_FAILED;
      p_cb->rsp_code = OBX_RSP_FAILED;
    }
  }
  // While a digest is still awaited, as after a response other than OK, p_auth is kept for the
  // next response.
  if (!p_cb->wait_digest && p_cb->p_auth != nullptr) {
    GKI_freebuf(p_cb->p_auth);
    p_cb->p_auth = nullptr;
  }
  p_cb->srmp = obx_read_srm(&p_cb->srm, true, p_pkt);
  p_cb->param = param;
  obx_csm_event(p_cb, sm_evt, p_pkt);
}

/* ---- Classifying a server's request ---- */

namespace {

// Where SETPATH requests carry their flags, and their shortest length.
constexpr uint16_t kObxSetpathFlagsAt = 3;
// Opcode 1, length 2, flags 1 and constants 1.
constexpr uint16_t kObxSetpathLen = 5;

}  // namespace

// op(1) len(2) [CONNECT: version(1) flags(1) mtu(2) | SETPATH: flags(1) constants(1)] headers
extern "C" uint8_t obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  // Checks a request against the session, in the order sequence number, Connection Id and fields,
  // and passes the resulting event to obx_ssm_event. The result is 1 only for a leftover PUT
  // packet that was swallowed, and 0 otherwise; the packet is given up either way.
  if (p_pkt == nullptr) return 0;
  const uint8_t code = p_pkt->data[p_pkt->offset];
  obx_rx_hdr_t rxh{};
  uint8_t sm_evt = obx_verify_request(code, &rxh);
  if (sm_evt == OBX_BAD_SM_EVT) {
    GKI_freebuf(p_pkt);
    return 0;
  }
  const uint8_t op = static_cast<uint8_t>(code & ~OBX_FINAL);
  const bool final = (code & OBX_FINAL) != 0;
  // An event already set in the packet is kept, and it is also the one reported to the
  // application.
  if (p_pkt->event == 0) p_pkt->event = obx_sm_evt_to_api_evt(sm_evt);
  const uint16_t pkt_len = obx_pkt_len(p_pkt);
  obx_evt_param_t param{};
  p_scb->api_evt = static_cast<uint8_t>(p_pkt->event);
  param.get.final = final;
  uint32_t conn_id = 0;
  const bool has_id = OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &conn_id);
  uint8_t ssn = 0;
  const bool has_ssn = OBX_Read1ByteHdr(p_pkt, OBX_HI_SESSION_SN, &ssn);

  if (p_scb->srm & OBX_SRM_ABORT) {
    uint16_t num_body = 0;
    const uint16_t num_hdrs = OBX_ReadNumHdrs(p_pkt, &num_body);
    const uint16_t num_id = has_id ? 1 : 0;
    const uint16_t num_ssn = has_ssn ? 1 : 0;
    OBX_TRACE_DEBUG("num_hdrs:%d num_body:%d num_id:%d num_ssn:%d", num_hdrs, num_body, num_id, num_ssn);
    // Holds when the packet has nothing but body, Connection Id and sequence number headers. With
    // two body headers and an id, 3 = 2 + 1 and it is dropped; a further header, such as a name,
    // makes 4 and marks a new operation.
    if (op == OBX_REQ_PUT && num_hdrs == num_body + num_id + num_ssn) {
      // What is left of a transfer already refused.
      if (has_ssn) p_scb->ssn = static_cast<uint8_t>(ssn + 1);
      GKI_freebuf(p_pkt);
      p_scb->api_evt = 0;
      return 1;
    }
    // Another request ends the refused transfer, so every flag but OBX_SRM_ENABLE is reset.
    p_scb->srm &= OBX_SRM_ENABLE;
  }

  uint8_t rsp_code = OBX_RSP_OK;
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE && op != OBX_REQ_SESSION && op != OBX_REQ_ABORT) {
    OBX_TRACE_DEBUG("ssn pkt/cb=%d/%d", ssn, p_scb->ssn);
    // The number must be the expected one. Just after a resume the one before it is accepted too,
    // and the session steps back to it: with 5 expected, 4 passes. The cast makes 255 the
    // predecessor of 0.
    if (has_ssn && ssn == p_scb->ssn) {
      param.ssn = ssn;
    } else if (has_ssn && (p_scb->flags & OBX_SR_FLAG_RESUMED) && ssn == static_cast<uint8_t>(p_scb->ssn - 1)) {
      p_scb->ssn = ssn;
      param.ssn = ssn;
    } else {
      rsp_code = 0x40;
    }
  }
  // The allowance covers one packet only, whether or not it was used.
  p_scb->flags &= static_cast<uint8_t>(~OBX_SR_FLAG_RESUMED);

  if (sm_evt == OBX_SEVT_CONN_R) {
    // A CONNECT without its fixed fields is refused, nothing read past it.
    if (pkt_len < 7) {
      rsp_code = 0x40;
    } else {
      obx_read_mtu(p_pkt, p_scb->ll.handle, &param);
      param.conn.ssn = has_ssn ? ssn : 0;
      param.conn.handle = p_scb->server_idx;
      p_scb->ll.tx_mtu = param.conn.mtu;
    }
  } else if (sm_evt == OBX_SEVT_SESS_R) {
    if (has_id) {
      OBX_TRACE_ERROR("Session command should not use Connection ID: 0x%x", conn_id);
      sm_evt = OBX_SEVT_BAD_REQ;
    }
  } else {
    OBX_TRACE_DEBUG("Connection ID: 0x%x/0x%x state:%d", conn_id, p_scb->conn_id, p_scb->state);
    // A missing id counts as 0 and must equal the session's. With a session id of 7, a packet with
    // 8 is bad; one without an id passes only as an ABORT or as the continuation of a PUT or GET.
    const uint32_t pkt_id = has_id ? conn_id : 0;
    if (pkt_id != p_scb->conn_id && !(!has_id && p_scb->conn_id != 0 && obx_is_get_or_put_cont(p_scb, code)))
      sm_evt = OBX_SEVT_BAD_REQ;
  }
  if (sm_evt != OBX_SEVT_BAD_REQ) {
    if (op == OBX_REQ_PUT) {
      // Judged only when a PUT is complete in its first packet. No body header means a delete, an
      // empty end of body a create; anything else keeps the zeroed type.
      if (final && p_scb->state == OBX_SS_CONN) {
        uint8_t *p_body = nullptr;
        uint16_t body_len = 0;
        bool end = false;
        const uint8_t num = OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end);
        if (num == 0)
          param.put.type = OBX_PT_DELETE;
        else if (end && body_len == 0)
          param.put.type = OBX_PT_CREATE;
        OBX_TRACE_EVENT("Put request type: %d", param.put.type);
      }
    } else if (op == OBX_REQ_SETPATH) {
      if (pkt_len < kObxSetpathLen)
        rsp_code = 0x40;
      else
        param.sp.flags = p_pkt->data[p_pkt->offset + kObxSetpathFlagsAt];
    }
  }
  // The returned wait bit is added to the session's flags, not stored over them, so the other
  // flags survive.
  p_scb->flags |= obx_read_srm(&p_scb->srm, false, p_pkt);
  // An ABORT leaves cur_op alone, so it goes on naming the operation being aborted.
  if (sm_evt != OBX_SEVT_BAD_REQ && op != OBX_REQ_ABORT) p_scb->cur_op = code;
  if (rsp_code != OBX_RSP_OK) {
    OBX_TRACE_DEBUG("rsp_code:0x%x, sm_evt:%d", rsp_code, sm_evt);
    sm_evt = OBX_SEVT_BAD_REQ;
  }
  // With api_evt cleared, obx_ssm_event frees a packet its action left behind instead of reporting
  // the bad request to the application.
  if (sm_evt == OBX_SEVT_BAD_REQ) p_scb->api_evt = 0;
  OBX_TRACE_DEBUG("obx_sr_proc_pkt 0x%x srm:0x%x sess_st:%d req_code:0x%x, sm_evt:%d ssn:%d", code, p_scb->srm,
                  p_scb->sess_st, code, sm_evt, p_scb->ssn);
  p_scb->param = param;
  // Read before the event, which may close the session and leave the block without a valid handle
  // or link.
  const obx_handle_t handle = p_scb->ll.handle;
  const bool rfc = obx_link_is_rfc(&p_scb->ll);
  obx_ssm_event(p_scb, sm_evt, p_pkt);
  // The session may be gone by now, so it is looked up again by the saved handle. A port is added
  // only if a CONNECT over RFCOMM left this same session in place.
  if (sm_evt == OBX_SEVT_CONN_R && rfc && obx_sr_get_scb(handle) == p_scb) obx_add_port(handle);
  return 0;
}
