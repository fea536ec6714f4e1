// The OBEX client API: opening a client's transport, reliable sessions, and
// every request, each with its OBEX prefix in front of the caller's headers.
#include <string.h>

#include "btm_api.h"
#include "byte_cursor.h"
#include "obx_cb.h"

namespace {

// Turns application calls into OBEX request packets and feeds them to the client state machine. A
// handle is resolved to its control block, the state is checked, a prefix is put in front of the
// caller's packet, and obx_csm_event takes it from there. A plain connection starts with
// OBX_ConnectReq. A PSM or a reliable session needs OBX_AllocSession first, which only chooses the
// transport, then OBX_CreateSession or OBX_ResumeSession, which opens it. sess_st and sess_info
// carry a session from one call to the next. Requests that take a packet own it from the call on
// and free it when they fail.
constexpr uint8_t kObxSessionReq = OBX_REQ_SESSION | OBX_FINAL;
// Session Parameters a request carries at most: opcode, address, nonce,
// session id, next sequence number, object offset, time-out.
constexpr uint8_t kObxMaxSessReqItems = 7;

// Lets error paths release a caller's packet without testing it first, since most requests may
// come with no packet at all.
void obx_free(obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}


// A request the client's state does not take is not sent: the caller hears
// so rather than waiting for an answer that cannot come.
bool obx_cl_refuses(const obx_client_cb_t *p_cb, uint8_t sm_evt) {
  // Asks the state machine's own table, so the API and the machine agree on what a state takes.
  // Callers must ask before they build or change anything.
  if (!obx_csm_is_ignored(p_cb->state, sm_evt)) return false;
  OBX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_cl_get_event_name(sm_evt), sm_evt,
                    obx_cl_get_state_name(p_cb->state), p_cb->state);
  return true;
}

// Opens the client's transport: L2CAP on its registered PSM, else RFCOMM on
// the channel kept in rsp_code.
obx_status_t obx_cl_open(obx_client_cb_t *p_cb, const BD_ADDR bd_addr) {
  OBX_TRACE_DEBUG("scn: %d, psm:0x%x", p_cb->rsp_code, p_cb->psm);
  // A null address leaves the stored peer address as it was.
  if (bd_addr != nullptr) memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
  // The PSM wins over the channel. With both 0 nothing was set up by OBX_AllocSession, and the
  // open fails below.
  if (p_cb->psm != 0) return obx_open_l2c(p_cb, bd_addr);
  if (p_cb->rsp_code != 0) return obx_open_port(&p_cb->ll, bd_addr, p_cb->rsp_code);
  return OBX_STATUS_NO_RESOURCES;
}

// ll.id is a port handle or a channel id, and 0 stands for neither.
bool obx_cl_has_transport(const obx_client_cb_t *p_cb) { return p_cb->ll.id != 0; }

// code(1) len(2) [Session Sequence Number(2)] [Connection Id(5)] [extra]
obx_status_t obx_prepend_req_msg(obx_handle_t handle, uint8_t sm_evt, uint8_t req_code, obx_packet_t *p_pkt,
                                 const uint8_t *p_extra = nullptr, uint16_t extra_len = 0) {
  // p_pkt belongs to this function from here on: each failure frees it, and success passes it to
  // the state machine. The caller must not touch it after either result.
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  // A request in the wrong state gets the same status as an unknown handle.
  if (obx_cl_refuses(p_cb, sm_evt)) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  // The final bit is stripped so that final and non-final PUT or GET compare equal below.
  const uint8_t op = static_cast<uint8_t>(req_code & ~OBX_FINAL);
  // The longest prefix is ACTION's: 3 bytes of code and length, 7 of ids and 2 of extra make 12 of
  // the 16.
  uint8_t prefix[16];
  qx::ByteWriter w(prefix, sizeof(prefix));
  w.write_u8(req_code);
  // Only a placeholder: obx_cl_prepend_msg writes the real length into bytes 1-2 once the packet
  // is whole.
  w.write_be16(0);
  // The Connection Id goes with an operation's first packet, and always
  // with DISCONNECT and ABORT.
  const bool with_conn_id = p_cb->state == OBX_CS_CONN || p_cb->state == OBX_CS_OP_UNAUTH ||
                            op == OBX_REQ_DISCONNECT || op == OBX_REQ_ABORT;
  uint8_t ids[7];
  w.write_bytes(ids, obx_cl_add_ids(p_cb, ids, with_conn_id));
  if (extra_len != 0) w.write_bytes(p_extra, extra_len);

  uint8_t srm_add = 0;
  // Single response mode is asked for only in OBX_CS_CONN, which is on an operation's first
  // packet. Later packets of the same PUT or GET skip this block.
  if ((p_cb->srm & OBX_SRM_ENABLE) && p_cb->state == OBX_CS_CONN && (op == OBX_REQ_PUT || op == OBX_REQ_GET)) {
    if (op == OBX_REQ_PUT) {
      uint16_t num_body = 0;
      const uint16_t num_hdrs = p_pkt != nullptr ? OBX_ReadNumHdrs(p_pkt, &num_body) : 0;
      OBX_TRACE_DEBUG("num_hdrs:%d num_body:%d", num_hdrs, num_body);
      // A PUT with Name, Length and Body counts 3 headers and 1 body, and goes on. One with a lone
      // Body counts 1 and 1 and is refused, as is a PUT without a packet, which counts 0 and 0.
      if (num_hdrs == num_body) {
        // Only body: the rest of an interrupted transfer.
        OBX_TRACE_DEBUG("it is left-over, drop it");
        obx_free(p_pkt);
        return OBX_STATUS_BAD_PARAMS;
      }
      srm_add = OBX_SRM_REQING | OBX_SRM_WAIT_RSP;
    } else {
      srm_add = OBX_SRM_REQING;
    }
    // The SRM header needs a packet to sit in, so a GET issued without one gets a new packet here.
    if (p_pkt == nullptr) p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
    if (p_pkt == nullptr || !OBX_Add1ByteHdr(p_pkt, OBX_HI_SRM, 1)) {
      obx_free(p_pkt);
      return OBX_STATUS_NO_RESOURCES;
    }
  }
  obx_packet_t *p_req = obx_cl_prepend_msg(p_cb, p_pkt, prefix, static_cast<uint16_t>(w.ptr() - prefix));
  if (p_req == nullptr) {
    // A failed prepend leaves p_pkt untouched, so it is still this function's to free.
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  // The flags change only now that the request exists, so a failure above leaves srm as it was.
  // They must be in place before the event, whose actions work on the same control block.
  p_cb->srm |= srm_add;
  if (srm_add != 0) OBX_TRACE_DEBUG("cb srm: 0x%x/0x%x", p_cb->srm, srm_add);
  p_req->event = obx_sm_evt_to_api_evt(sm_evt);
  obx_csm_event(p_cb, sm_evt, p_req);
  return OBX_STATUS_OK;
}

// A SESSION request: op(1) len(2) Session Parameters(id 0x52, the items).
obx_packet_t *obx_sess_req(obx_client_cb_t *p_cb, const obx_triplet_t *p_items, uint8_t num) {
  obx_packet_t *p_pkt = OBX_HdrInit(p_cb->ll.handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return nullptr;
  const uint8_t prefix[3] = {kObxSessionReq, 0, 0};
  // Either step can fail with the packet still owned here, so one free covers both. As p_pkt is
  // not null, the prefix goes into this same packet and p_pkt stays the one to return.
  if (!OBX_AddTriplet(p_pkt, OBX_HI_SESSION_PARAM, p_items, num) ||
      obx_cl_prepend_msg(p_cb, p_pkt, prefix, sizeof(prefix)) == nullptr) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  p_pkt->event = OBX_SESSION_REQ_EVT;
  return p_pkt;
}

}  // namespace

// Opens an RFCOMM port when the client has no transport, then issues the CONNECT. On a client
// whose transport is already up, bd_addr, scn, mtu and p_cback are ignored and just the CONNECT is
// sent.
extern "C" obx_status_t OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, obx_client_cback_t *p_cback,
                                       obx_handle_t *p_handle, obx_packet_t *p_pkt) {
  if (p_handle == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_PARAMS;
  }
  // *p_handle is read as well as written, so the caller must initialise it. A value that names no
  // client leads to a new one.
  obx_client_cb_t *p_cb = obx_cl_get_cb(*p_handle);
  if (p_cb == nullptr) p_cb = obx_cl_alloc_cb();
  if (p_cb == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  if (!obx_cl_has_transport(p_cb)) {
    p_cb->state = OBX_CS_NOT_CONN;
    p_cb->ll.rx_mtu = mtu;
    p_cb->p_cback = p_cback;
    *p_handle = p_cb->ll.handle;
    if (bd_addr != nullptr) memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
    const obx_status_t status = obx_open_port(&p_cb->ll, bd_addr, scn);
    if (status != OBX_STATUS_OK) {
      OBX_TRACE_ERROR("Error opening port for scn: %d", scn);
      // The client is released even if it was found through the caller's handle, so that handle
      // must not be used after this failure.
      obx_cl_free_cb(p_cb);
      obx_free(p_pkt);
      return status;
    }
  } else if (obx_cl_refuses(p_cb, OBX_CEVT_CONN_R)) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  return obx_ca_connect_req(p_cb, p_pkt);
}

// Prepares a client without opening anything: the PSM or channel is stored for obx_cl_open to use
// later. With p_sess_info it takes up a suspended session, otherwise the client behind *p_handle
// or a new one.
extern "C" obx_status_t OBX_AllocSession(const obx_sess_info_t *p_sess_info, uint8_t scn, uint16_t *p_psm,
                                         obx_client_cback_t *p_cback, obx_handle_t *p_handle) {
  const uint16_t psm = p_psm != nullptr ? *p_psm : 0;
  OBX_TRACE_API("OBX_AllocSession scn: %d, psm:0x%x", scn, psm);
  if (p_handle == nullptr) return OBX_STATUS_BAD_PARAMS;
  obx_client_cb_t *p_cb;
  bool made = false;
  if (p_sess_info != nullptr) {
    p_cb = obx_cl_get_suspended_cb(p_handle, p_sess_info);
    if (p_cb == nullptr) return OBX_STATUS_NO_RESOURCES;
    // Brings back the single response mode flags saved when the session was suspended.
    p_cb->srm = p_sess_info->saved_srm;
  } else {
    p_cb = obx_cl_get_cb(*p_handle);
    if (p_cb == nullptr) {
      p_cb = obx_cl_alloc_cb();
      // Marks a client just taken from obx_cl_alloc_cb, so that a failure below releases it but
      // spares one the caller already held.
      made = true;
    }
    if (p_cb == nullptr) return OBX_STATUS_NO_RESOURCES;
  }
  // Both are cleared because obx_cl_open picks the transport by whichever is non-zero, and a
  // leftover value would pick the wrong one.
  p_cb->rsp_code = 0;
  p_cb->psm = 0;
  // SUSPENDED must survive because OBX_ResumeSession insists on it. Anything else becomes NONE,
  // which OBX_CreateSession insists on.
  if (p_cb->sess_st != OBX_SESS_ST_SUSPENDED) p_cb->sess_st = OBX_SESS_ST_NONE;
  // The low byte must be odd and the high byte even: 0x1001 passes, 0x1101 does not. An unusable
  // PSM is no error yet, as the channel is tried next.
  if (psm != 0 && obx_l2c_psm_valid(psm)) {
    // A refused registration yields 0, which the caller sees in *p_psm and which also leads to the
    // RFCOMM channel below.
    p_cb->psm = obx_register_l2c(p_cb, psm);
    *p_psm = p_cb->psm;
  }
  if (p_cb->psm == 0) {
    if (scn == 0) {
      if (made) obx_cl_free_cb(p_cb);
      return OBX_STATUS_NO_RESOURCES;
    }
    p_cb->rsp_code = scn;  // the channel, until the transport opens
  }
  *p_handle = p_cb->ll.handle;
  p_cb->p_cback = p_cback;
  p_cb->state = OBX_CS_NOT_CONN;
  return OBX_STATUS_OK;
}

// Needs a client in NOT_CONN with no session, as OBX_AllocSession leaves it. A zero nonce means a
// plain CONNECT; any other value first creates a reliable session.
extern "C" obx_status_t OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, bool srm, uint32_t nonce,
                                          obx_handle_t handle, obx_packet_t *p_pkt) {
  OBX_TRACE_API("OBX_CreateSession handle: 0x%x", handle);
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  if (p_cb->state != OBX_CS_NOT_CONN || p_cb->sess_st != OBX_SESS_ST_NONE) {
    OBX_TRACE_ERROR("bad state: %d, or sess_st:%d", p_cb->state, p_cb->sess_st);
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  if (!obx_cl_has_transport(p_cb)) {
    p_cb->ll.rx_mtu = mtu;
    const obx_status_t status = obx_cl_open(p_cb, bd_addr);
    if (status != OBX_STATUS_OK) {
      // A failed open gives up the client, so the caller has to allocate again.
      obx_cl_free_cb(p_cb);
      obx_free(p_pkt);
      return status;
    }
  }
  // Assigns rather than adds, so flags left from earlier use are dropped.
  p_cb->srm = srm ? OBX_SRM_ENABLE : 0;
  p_cb->nonce = nonce;
  if (nonce == 0) return obx_ca_connect_req(p_cb, p_pkt);

  // A reliable session first; the CONNECT follows once it is created.
  const uint8_t op = OBX_SESS_OP_CREATE;
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  // Kept big-endian in sess_info because OBX_ResumeSession must send the same nonce again:
  // 0x01020304 is stored as 01 02 03 04.
  obx_write_be32(p_cb->sess_info.nonce, nonce);
  uint8_t tout[4];
  obx_triplet_t items[4] = {
      {OBX_TAG_SESS_PARAM_SESS_OP, 1, const_cast<uint8_t *>(&op)},
      {OBX_TAG_SESS_PARAM_ADDR, BD_ADDR_LEN, local},
      {OBX_TAG_SESS_PARAM_NONCE, 4, p_cb->sess_info.nonce},
      {OBX_TAG_SESS_PARAM_TOUT, 4, tout},
  };
  // The time-out is placed last so that it can be left out by count alone: 3 items when it is
  // infinite, 4 otherwise.
  uint8_t num = 3;
  if (obx_add_timeout(&items[3], obx_cb.sess_tout_val, &p_cb->param)) {
    memcpy(p_cb->sess_info.timeout, tout, sizeof(tout));
    ++num;
  }
  obx_packet_t *p_req = obx_sess_req(p_cb, items, num);
  if (p_req == nullptr) {
    obx_cl_free_cb(p_cb);
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  // Frees a request still waiting in the slot before the caller's packet replaces it, or it would
  // leak.
  obx_free(p_cb->p_next_req);
  // The caller's headers wait here for the CONNECT and now belong to the client.
  p_cb->p_next_req = p_pkt;
  // Set before the event, so the state machine's actions already find the session being created.
  p_cb->sess_st = OBX_SESS_ST_CREATE_REQ;
  obx_csm_event(p_cb, OBX_CEVT_SESS_R, p_req);
  return OBX_STATUS_OK;
}

// Reopens the transport if needed and asks the peer to continue a suspended session, identified by
// the nonce and session id in sess_info. Failures leave the client allocated.
extern "C" obx_status_t OBX_ResumeSession(const BD_ADDR bd_addr, uint8_t ssn, uint32_t offset, obx_handle_t handle) {
  OBX_TRACE_API("OBX_ResumeSession handle: 0x%x ssn:%d offset:%d", handle, ssn, offset);
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_STATUS_BAD_HANDLE;
  OBX_TRACE_DEBUG("OBX_ResumeSession, sess_st:%d srm:0x%x, saved state:0x%x", p_cb->sess_st, p_cb->srm,
                  p_cb->sess_info.saved_state);
  if (p_cb->sess_st != OBX_SESS_ST_SUSPENDED || obx_cl_refuses(p_cb, OBX_CEVT_SESS_R)) {
    OBX_TRACE_ERROR("Handle is not in a right state: %d for RESUME", p_cb->sess_st);
    return OBX_STATUS_BAD_HANDLE;
  }
  const uint8_t op = OBX_SESS_OP_RESUME;
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  uint8_t nssn = ssn;
  uint8_t off[4];
  obx_write_be32(off, offset);
  obx_triplet_t items[kObxMaxSessReqItems] = {
      {OBX_TAG_SESS_PARAM_SESS_OP, 1, const_cast<uint8_t *>(&op)},
      {OBX_TAG_SESS_PARAM_ADDR, BD_ADDR_LEN, local},
      {OBX_TAG_SESS_PARAM_NONCE, 4, p_cb->sess_info.nonce},
      {OBX_TAG_SESS_PARAM_SESS_ID, OBX_SESSION_ID_SIZE, p_cb->sess_info.sess_id},
  };
  uint8_t num = 4;
  // The sequence number and offset are sent only if single response mode was engaged at
  // suspension. Then offset 0 gives 5 items, and offset 4096 gives 6, the last holding 00 00 10
  // 00.
  if (p_cb->sess_info.saved_srm & OBX_SRM_ENGAGE) {
    items[num++] = {OBX_TAG_SESS_PARAM_NSEQNUM, 1, &nssn};
    if (offset != 0) {
      items[num++] = {OBX_TAG_SESS_PARAM_OBJ_OFF, 4, off};
      p_cb->param.sess.obj_offset = offset;
    }
  }
  if (!obx_cl_has_transport(p_cb)) {
    // The call has no MTU argument, so the largest one is offered.
    p_cb->ll.rx_mtu = OBX_MAX_MTU;
    const obx_status_t status = obx_cl_open(p_cb, bd_addr);
    if (status != OBX_STATUS_OK) return status;  // still suspended: a later resume may open it
  }
  obx_packet_t *p_req = obx_sess_req(p_cb, items, num);
  if (p_req == nullptr) return OBX_STATUS_NO_RESOURCES;
  // Changed only once the request is built: running out of buffers above leaves the session
  // SUSPENDED, and the call can be repeated.
  p_cb->sess_st = OBX_SESS_ST_RESUME_REQ;
  p_cb->ssn = ssn;
  p_cb->param.ssn = ssn;
  // Restores the Connection Id from its saved big-endian form, so that later requests can carry
  // it.
  p_cb->conn_id = obx_read_be32(p_cb->sess_info.conn_id);
  obx_csm_event(p_cb, OBX_CEVT_SESS_R, p_req);
  return OBX_STATUS_OK;
}

// Suspends, closes or sets the time-out of a reliable session. The opcode picks the next session
// state, and nothing in the client changes until the request packet exists.
extern "C" obx_status_t OBX_SessionReq(obx_handle_t handle, uint8_t opcode, uint32_t timeout) {
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_STATUS_NO_RESOURCES;
  OBX_TRACE_API("OBX_SessionReq st:%d opcode:%d", p_cb->sess_st, opcode);
  const uint8_t old_st = p_cb->sess_st;
  // Zero asks for the default, doubled when single response mode is enabled: with sess_tout_val at
  // 600 s, 0 becomes 1200 s.
  if (timeout == 0) timeout = obx_cb.sess_tout_val * ((p_cb->srm & OBX_SRM_ENABLE) ? 2 : 1);
  uint8_t tout[4];
  obx_triplet_t items[2] = {
      {OBX_TAG_SESS_PARAM_SESS_OP, 1, &opcode},
      {OBX_TAG_SESS_PARAM_TOUT, 4, tout},
  };
  uint8_t num = 1;
  uint8_t new_st;
  const char *p_name;
  switch (opcode) {
    case OBX_SESS_OP_SUSPEND:
      p_name = "SUSPEND";
      new_st = OBX_SESS_ST_SUSPEND_REQ;
      break;
    case OBX_SESS_OP_SET_TIMEOUT:
      p_name = "SET_TIME";
      new_st = OBX_SESS_ST_TIMEOUT_REQ;
      break;
    case OBX_SESS_OP_CLOSE:
      p_name = "CLOSE";
      new_st = OBX_SESS_ST_CLOSE_REQ;
      break;
    default:
      OBX_TRACE_ERROR("bad session opcode :%d", opcode);
      return OBX_STATUS_BAD_PARAMS;
  }
  // CLOSE is taken in any session state but NONE, while SUSPEND and SET_TIMEOUT need an ACTIVE
  // session.
  const bool right_st = opcode == OBX_SESS_OP_CLOSE ? old_st != OBX_SESS_ST_NONE : old_st == OBX_SESS_ST_ACTIVE;
  if (!right_st || obx_cl_refuses(p_cb, OBX_CEVT_SESS_R)) {
    OBX_TRACE_ERROR("Handle is not in a right state: %d for %s", old_st, p_name);
    return OBX_STATUS_BAD_HANDLE;
  }
  // CLOSE carries its opcode alone; the others add the time-out unless it is infinite.
  if (opcode != OBX_SESS_OP_CLOSE && obx_add_timeout(&items[1], timeout, &p_cb->param)) ++num;
  obx_packet_t *p_req = obx_sess_req(p_cb, items, num);
  if (p_req == nullptr) return OBX_STATUS_NO_RESOURCES;
  p_cb->sess_tout_req = timeout;
  if (opcode == OBX_SESS_OP_SUSPEND) {
    // In OBX_CS_PART the state before it is saved, so the saved state is never PART itself.
    p_cb->sess_info.saved_state = p_cb->state == OBX_CS_PART ? p_cb->prev_state : p_cb->state;
    // OBX_AllocSession restores this value, and OBX_ResumeSession tests it for OBX_SRM_ENGAGE.
    p_cb->sess_info.saved_srm = p_cb->srm;
    OBX_TRACE_DEBUG("suspend saved st:%d, srm:0x%x", p_cb->sess_info.saved_state, p_cb->srm);
  }
  p_cb->sess_st = new_st;
  OBX_TRACE_DEBUG("OBX_SessionReq, sess_st:%d->%d opcode:%d status:%d", old_st, new_st, opcode, OBX_STATUS_OK);
  obx_csm_event(p_cb, OBX_CEVT_SESS_R, p_req);
  return OBX_STATUS_OK;
}

// op(1) len(2) flags(1) constants(1) [Session Sequence Number(2)] [Connection Id(5)]
extern "C" obx_status_t OBX_SetPathReq(obx_handle_t handle, uint8_t flags, obx_packet_t *p_pkt) {
  // Repeats the checks of obx_prepend_req_msg instead of calling it, because the flags and
  // constants bytes go before the ids, whereas that function puts its extra bytes after them.
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  if (obx_cl_refuses(p_cb, OBX_CEVT_SETPATH_R)) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  // Exactly the longest case: 5 fixed bytes and 7 of ids.
  uint8_t prefix[12];
  qx::ByteWriter w(prefix, sizeof(prefix));
  w.write_u8(OBX_REQ_SETPATH | OBX_FINAL);
  w.write_be16(0);
  // Only the two low bits are passed on, so 0xFF goes out as 0x03.
  w.write_u8(flags & 0x03);
  w.write_u8(0);
  uint8_t ids[7];
  w.write_bytes(ids, obx_cl_add_ids(p_cb, ids, true));
  obx_packet_t *p_req = obx_cl_prepend_msg(p_cb, p_pkt, prefix, static_cast<uint16_t>(w.ptr() - prefix));
  if (p_req == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  p_req->event = OBX_SETPATH_REQ_EVT;
  obx_csm_event(p_cb, OBX_CEVT_SETPATH_R, p_req);
  return OBX_STATUS_OK;
}

// Without the final bit the request announces that more packets of the same object follow.
extern "C" obx_status_t OBX_PutReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {
  return obx_prepend_req_msg(handle, OBX_CEVT_PUT_R, final ? OBX_REQ_PUT | OBX_FINAL : OBX_REQ_PUT, p_pkt);
}

extern "C" obx_status_t OBX_GetReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {
  OBX_TRACE_API("OBX_GetReq final: 0x%x", final);
  return obx_prepend_req_msg(handle, OBX_CEVT_GET_R, final ? OBX_REQ_GET | OBX_FINAL : OBX_REQ_GET, p_pkt);
}

extern "C" obx_status_t OBX_AbortReq(obx_handle_t handle, obx_packet_t *p_pkt) {
  return obx_prepend_req_msg(handle, OBX_CEVT_ABORT_R, OBX_REQ_ABORT | OBX_FINAL, p_pkt);
}

extern "C" obx_status_t OBX_DisconnectReq(obx_handle_t handle, obx_packet_t *p_pkt) {
  return obx_prepend_req_msg(handle, OBX_CEVT_DISCNT_R, OBX_REQ_DISCONNECT | OBX_FINAL, p_pkt);
}

// ... Action Id(2) in front of the caller's headers
extern "C" obx_status_t OBX_ActionReq(obx_handle_t handle, uint8_t action_id, obx_packet_t *p_pkt) {
  // Unlike the other requests, ACTION cannot go without a packet, because its operands are headers
  // only the caller can supply.
  if (p_pkt == nullptr) {
    OBX_TRACE_ERROR("OBX_ActionReq must include Name & DestName Header for Copy/Move action");
    OBX_TRACE_ERROR("OBX_ActionReq must include Name & Permission Header for Set Object Permission action");
    return OBX_STATUS_BAD_PARAMS;
  }
  // A complete one-byte header, identifier then value, which lands after the ids and before the
  // caller's headers.
  const uint8_t action[2] = {OBX_HI_ACTION_ID, action_id};
  return obx_prepend_req_msg(handle, OBX_CEVT_ACT_R, OBX_REQ_ACTION | OBX_FINAL, p_pkt, action, sizeof(action));
}

extern "C" obx_status_t OBX_GetPortHandle(obx_handle_t handle, uint16_t *p_port_handle) {
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  if (p_cb == nullptr) return OBX_STATUS_BAD_HANDLE;
  // ll.id also holds L2CAP channel ids, so the link type is checked before the number is given out
  // as a port handle.
  if (!obx_link_is_rfc(&p_cb->ll) || p_cb->ll.id == 0) return OBX_STATUS_NO_RESOURCES;
  // A null pointer is accepted, which makes the call a plain test for an open RFCOMM port.
  if (p_port_handle != nullptr) *p_port_handle = p_cb->ll.id;
  return OBX_STATUS_OK;
}
