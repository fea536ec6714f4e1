// The actions of the OBEX server state machine: indicating requests,
// sending responses, the target check, authentication of clients, collected
// GET requests, single response mode and reliable sessions.
#include <string.h>

#include <algorithm>

#include "btm_api.h"
#include "btu.h"
#include "obx_cb.h"

namespace {

// Capacity of the item array in SessReq, handed to OBX_ReadTriplet as the upper bound.
constexpr uint8_t kObxMaxSessItems = 7;
constexpr uint8_t kObxNoOp = 0x7F;  // cur_op: no response owed
constexpr uint16_t kObxMaxMergedLen = 8106;
// One byte of header id and four of value.
constexpr uint8_t kObxConnIdHdrLen = 5;

// Takes a pointer to the caller's pointer and leaves null there. The actions below do the same
// whenever they free a packet or pass it on, so a null *pp_pkt says the packet is no longer the
// caller's.
void obx_drop(obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_freebuf(*pp_pkt);
  *pp_pkt = nullptr;
}

uint8_t obx_first_byte(const obx_packet_t *p_pkt) { return p_pkt->data[p_pkt->offset]; }

obx_server_cb_t *obx_srv_of(const obx_server_sess_cb_t *p_scb) { return obx_sr_get_cb(p_scb->ll.handle); }

// Gives the packet to the transport: true when all of it went out (or there
// is no transport, the packet freed).
bool obx_sr_send(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  // One response can be under way at a time. An unsent remainder is freed here, because
  // overwriting p_txmsg would leak it.
  if (p_scb->ll.p_txmsg != nullptr) {
    OBX_TRACE_WARNING("obx_sr_send: a response still going out is dropped");
    GKI_freebuf(p_scb->ll.p_txmsg);
  }
  // Remembered because the packet is freed once written, while obx_sa_snd_part still needs to know
  // whether the response was a continue.
  p_scb->tx_rsp_code = static_cast<uint8_t>(obx_first_byte(p_pkt) & ~OBX_FINAL);
  p_scb->ll.p_txmsg = p_pkt;
  if (p_scb->ll.p_send_fn == nullptr) {
    OBX_TRACE_ERROR("obx_sr_send: no transport");
    GKI_freebuf(p_pkt);
    p_scb->ll.p_txmsg = nullptr;
    return true;
  }
  return p_scb->ll.p_send_fn(&p_scb->ll);
}

// Sends a response outside obx_sa_snd_rsp; a partial send waits in PART
// to come back to `state`.
uint8_t obx_sr_send_in(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt, uint8_t state) {
  if (obx_sr_send(p_scb, p_pkt)) return state;
  // next_state is where obx_sa_state takes the session when the remainder is out.
  p_scb->next_state = state;
  return OBX_SS_PART;
}

// Feeds an event from inside an action: a report the outer dispatch owes
// stays with it.
void obx_sr_feed(obx_server_sess_cb_t *p_scb, uint8_t event, obx_packet_t *p_pkt) {
  // The nested event uses the same api_evt and param fields as the outer one. They are set aside,
  // and put back only if the session survived and the nested event left no report of its own; if
  // it did leave one, that one stands.
  const uint8_t api_evt = p_scb->api_evt;
  const obx_evt_param_t param = p_scb->param;
  const obx_handle_t handle = p_scb->ll.handle;
  p_scb->api_evt = 0;
  obx_ssm_event(p_scb, event, p_pkt);
  if (p_scb->ll.handle == handle && p_scb->api_evt == 0) {
    p_scb->api_evt = api_evt;
    p_scb->param = param;
  }
}

// Stored big-endian in the session info, so that a resumed session can get its Connection Id and
// packet size back without a new CONNECT: a tx_mtu of 1024 becomes 0x04 0x00. obx_sa_session_rsp
// and obx_sa_sess_conn_ind read them.
void obx_sr_write_conn_info(obx_server_sess_cb_t *p_scb) {
  obx_write_be32(p_scb->sess_info.conn_id, p_scb->conn_id);
  p_scb->sess_info.peer_mtu[0] = static_cast<uint8_t>(p_scb->ll.tx_mtu >> 8);
  p_scb->sess_info.peer_mtu[1] = static_cast<uint8_t>(p_scb->ll.tx_mtu);
}

bool obx_has_hdr(obx_packet_t *p_pkt, uint8_t id) { return p_pkt != nullptr && OBX_CheckHdr(p_pkt, id) != nullptr; }

// The CONNECT refused by the target check goes back as its own response.
uint8_t obx_sr_refuse_connect(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt, uint8_t rsp_code) {
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  // The request's buffer is reused and its first byte becomes the response code with the final
  // bit: 0x53 goes out as 0xD3. obx_verify_target has already set the packet's event to that of a
  // response.
  p_pkt->data[p_pkt->offset] = static_cast<uint8_t>(rsp_code | OBX_FINAL);
  p_scb->api_evt = 0;
  return obx_sr_send_in(p_scb, p_pkt, OBX_SS_NOT_CONN);
}

// A challenge to the client in place of its CONNECT.
uint8_t obx_sr_challenge(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt, uint8_t state) {
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  // The application hears nothing of a CONNECT answered by a challenge. `state` is where the
  // session waits for the client's next CONNECT.
  p_scb->api_evt = 0;
  obx_packet_t *p_rsp = obx_unauthorize_rsp(obx_srv_of(p_scb), p_scb, p_pkt);
  if (p_rsp == nullptr) return OBX_SS_NOT_CONN;
  return obx_sr_send_in(p_scb, p_rsp, state);
}

// Keeps a copy of the CONNECT and hands it to the application for the
// password.
void obx_sr_ask_password(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
  // A copy, because the original stays in *pp_pkt for the report. An earlier copy is freed first,
  // as a client may try more than once.
  p_scb->p_saved_msg = obx_dup_pkt(p_pkt);
  p_scb->api_evt = OBX_PASSWORD_EVT;
}

void obx_sr_take_queued(obx_server_sess_cb_t *p_scb);

}  // namespace

// Fills the parameters for a session report from the session's present values, so sess_st and ssn
// have to be up to date before the call. p_sess_info points into the session block and is not a
// copy; it follows later changes there.
extern "C" obx_evt_param_t obx_sr_sess_param(obx_server_sess_cb_t *p_scb, uint8_t sess_op, uint32_t timeout, uint32_t offset) {
  obx_evt_param_t param{};
  param.sess.ssn = p_scb->ssn;
  param.sess.sess_op = sess_op;
  param.sess.sess_st = p_scb->sess_st;
  memcpy(param.sess.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
  param.sess.p_sess_info = &p_scb->sess_info;
  param.sess.timeout = timeout;
  param.sess.obj_offset = offset;
  param.sess.nssn = p_scb->ssn;
  return param;
}


/* ---- Targets and collected GET requests ---- */

extern "C" uint8_t obx_verify_target(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  // Decides whether a CONNECT is meant for this server. Connection Id and Target together are
  // refused in every case. A server without a target accepts neither header, one with target_len
  // 0xFF accepts either or none, and otherwise the Target must match exactly or the Connection Id
  // must be this session's.
  uint8_t rsp = OBX_RSP_OK;
  uint32_t conn_id = 0;
  const bool has_id = OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &conn_id);
  uint8_t *p_target = nullptr;
  uint16_t target_len = 0;
  const bool has_target = OBX_ReadTargetHdr(p_pkt, &p_target, &target_len, 0);
  if (has_id && has_target) {
    rsp = 0x40;
  } else if (p_srv == nullptr || p_srv->target_len == 0) {
    if (has_id || has_target) {
      rsp = 0x53;
    } else {
      obx_evt_param_t param{};
      obx_read_mtu(p_pkt, p_scb->ll.handle, &param);
      // obx_read_mtu lifts a length below 255; the check needs the given one.
      const uint8_t *p = p_pkt->data + p_pkt->offset;
      // Bytes 5 and 6 of a CONNECT hold the packet size, after opcode, length, version and flags.
      // A packet too short to have them counts as 0 and is refused; so is a stated 254, although
      // obx_read_mtu would have lifted it to 255.
      const uint16_t mtu = obx_pkt_len(p_pkt) >= 7 ? static_cast<uint16_t>((p[5] << 8) | p[6]) : 0;
      if (mtu < OBX_MIN_MTU) rsp = 0x43;
    }
  } else if (p_srv->target_len == 0xFF) {
    rsp = OBX_RSP_OK;
  } else if (!has_id) {
    // The length is compared first, so memcmp never runs past the shorter of the two targets.
    if (!has_target || target_len != p_srv->target_len || memcmp(p_target, p_srv->target, target_len) != 0)
      rsp = 0x53;
  } else if (conn_id != p_scb->conn_id) {
    rsp = 0x53;
  }
  OBX_TRACE_DEBUG("obx_verify_target rsp: %x, id:%x, code:%x", rsp, conn_id, obx_first_byte(p_pkt));
  // A refused CONNECT is itself sent back as the answer, so it is marked as a response here.
  if (rsp != OBX_RSP_OK) p_pkt->event = OBX_CONNECT_RSP_EVT;
  return rsp;
}

// op(1) len(2) [Connection Id(5)] headers
extern "C" obx_packet_t *obx_merge_get_req(obx_packet_t *p_kept, obx_packet_t *p_new) {
  // Appends the headers of p_new to p_kept. Both packets are taken over: p_new is freed on every
  // path, and the result replaces p_kept, which may have moved to a larger buffer, so the caller
  // must store it.
  const uint16_t new_len = obx_pkt_len(p_new);
  uint16_t skip = 3;
  const uint8_t *p_src = p_new->data + p_new->offset;
  // The kept request already carries the Connection Id, so a leading one is skipped along with the
  // three fixed bytes. A new request of 208 bytes then adds 200, and a kept one of 500 grows to
  // 700.
  if (new_len >= skip + kObxConnIdHdrLen && p_src[skip] == OBX_HI_CONN_ID) skip += kObxConnIdHdrLen;
  const uint16_t add = new_len > skip ? static_cast<uint16_t>(new_len - skip) : 0;
  const uint32_t merged = static_cast<uint32_t>(p_kept->len) + add;
  // Headers that would bring the total to 8106 bytes or more are left out, and the kept request
  // stays as it was.
  if (add != 0 && merged < kObxMaxMergedLen) {
    const uint32_t room = static_cast<uint32_t>(GKI_get_buf_size(p_kept)) - BT_HDR_SIZE - p_kept->offset;
    if (merged > room) {
      const uint16_t size = static_cast<uint16_t>(BT_HDR_SIZE + p_kept->offset + merged);
      // The large pool's buffers hold no request near the limit: a larger
      // buffer then.
      obx_packet_t *p_big;
      if (size < OBX_LRG_DATA_POOL_SIZE)
        p_big = static_cast<obx_packet_t *>(GKI_getbuf(OBX_LRG_DATA_POOL_SIZE));
      else if (size <= GKI_get_pool_bufsize(OBX_LRG_DATA_POOL_ID))
        p_big = static_cast<obx_packet_t *>(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
      else
        p_big = static_cast<obx_packet_t *>(GKI_getbuf(size));
      // The size is checked again because an allocation may be served from a pool with smaller
      // buffers.
      if (p_big != nullptr && GKI_get_buf_size(p_big) >= size) {
        // Header, offset and data are copied as one block, so every position in the packet stays
        // the same in the new buffer.
        memcpy(p_big, p_kept, BT_HDR_SIZE + p_kept->offset + p_kept->len);
        GKI_freebuf(p_kept);
        p_kept = p_big;
      } else {
        if (p_big != nullptr) GKI_freebuf(p_big);
        OBX_TRACE_WARNING("obx_merge_get_req: no buffer for %d bytes", static_cast<int>(merged));
        GKI_freebuf(p_new);
        return p_kept;
      }
    }
    memcpy(p_kept->data + p_kept->offset + p_kept->len, p_src + skip, add);
    p_kept->len = static_cast<uint16_t>(merged);
    // The OBEX length field still states the old total and has to follow len.
    obx_adjust_packet_len(p_kept);
  }
  GKI_freebuf(p_new);
  return p_kept;
}

/* ---- Sending ---- */

extern "C" uint8_t obx_sa_snd_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  // Common exit for responses. It closes the owed operation, picks the following state, counts the
  // packet in a reliable session and sends it. The result is the next state, where 0 means that
  // the state stays as it is.
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  if (p_pkt == nullptr) return 0;
  p_scb->cur_op = kObxNoOp;
  uint8_t state = p_scb->state;
  const uint8_t rsp = static_cast<uint8_t>(obx_first_byte(p_pkt) & ~OBX_FINAL);
  // A response other than continue ends a PUT or GET, so the session returns to CONN. Single
  // response mode is cleared down to its enable bit, unless an abort is under way:
  // obx_sr_take_queued still tests that bit.
  if (rsp != OBX_RSP_CONTINUE && (state == OBX_SS_PUT || state == OBX_SS_GET || state == OBX_SS_PUT_S ||
                                  state == OBX_SS_GET_S)) {
    state = OBX_SS_CONN;
    if ((p_scb->srm & OBX_SRM_ABORT) == 0) p_scb->srm &= OBX_SRM_ENABLE;
  }
  // SESSION responses stand outside the sequence numbering and are not counted.
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE && p_pkt->event != OBX_SESSION_RSP_EVT) ++p_scb->ssn;
  OBX_TRACE_DEBUG("obx_sa_snd_rsp sess_st:%d, event:%d", p_scb->sess_st, p_pkt->event);
  if (!obx_sr_send(p_scb, p_pkt)) {
    p_scb->next_state = state;
    return OBX_SS_PART;
  }
  // In a streamed GET the client sends no request for the next part, so the application is asked
  // for it as soon as a continue has gone out. If the link is congested, obx_sa_srm_get_fcs asks
  // later instead.
  if (state == OBX_SS_GET_S) {
    if ((p_scb->flags & OBX_SRMP_WAIT) == 0 && rsp == OBX_RSP_CONTINUE) {
      if (p_scb->ll.cong)
        OBX_TRACE_DEBUG("obx_sa_snd_rsp cong:%d", p_scb->ll.cong);
      else
        p_scb->api_evt = OBX_GET_REQ_EVT;
    }
    // The wait holds for one response only.
    p_scb->flags &= static_cast<uint8_t>(~OBX_SRMP_WAIT);
  }
  // The client asked to suspend while a response was still owed, and obx_sa_session_ind put the
  // request off. With that response sent, the state to resume in is saved and the application is
  // told now.
  if (p_scb->sess_st == OBX_SESS_ST_SUSPEND_PENDING) {
    p_scb->sess_st = OBX_SESS_ST_SUSPEND_REQ;
    p_scb->sess_info.saved_state = state;
    ++p_scb->ssn;
    p_scb->api_evt = OBX_SESSION_REQ_EVT;
    p_scb->param = obx_sr_sess_param(p_scb, OBX_SESS_OP_SUSPEND, obx_read_be32(p_scb->sess_info.timeout), 0);
    return OBX_SS_SESS_I;
  }
  return state;
}

extern "C" uint8_t obx_sa_snd_part(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  // Returns 0 while some of the packet is still unsent, which leaves the session in PART until the
  // transport can take more.
  if (p_scb->ll.p_txmsg != nullptr && p_scb->ll.p_send_fn != nullptr && !p_scb->ll.p_send_fn(&p_scb->ll)) return 0;
  OBX_TRACE_DEBUG("obx_sa_snd_part state:%d, srm:0x%x, rsp_code:0x%x", p_scb->next_state, p_scb->srm,
                  p_scb->tx_rsp_code);
  const obx_handle_t handle = p_scb->ll.handle;
  // OBX_SEVT_STATE brings the session out of PART into next_state. This has to come before the
  // saved request is fed, which would otherwise meet PART again.
  obx_sr_feed(p_scb, OBX_SEVT_STATE, nullptr);
  if (p_scb->ll.handle != handle) return 0;
  if (p_scb->p_next_req != nullptr) {
    obx_packet_t *p_next = p_scb->p_next_req;
    // Taken out of the session before it is fed, because handling it may send another partial
    // response and save another request.
    p_scb->p_next_req = nullptr;
    const uint8_t sm_evt = obx_api_evt_to_sm_evt(static_cast<uint8_t>(p_next->event));
    if (sm_evt == OBX_BAD_SM_EVT) {
      GKI_freebuf(p_next);
    } else {
      // Set as for a request just received, so that the state machine's actions can keep or cancel
      // the report.
      p_scb->api_evt = static_cast<uint8_t>(p_next->event);
      obx_ssm_event(p_scb, sm_evt, p_next);
      if (p_scb->ll.handle != handle) return 0;
    }
  }
  // The counterpart of the check in obx_sa_snd_rsp, which returned early when the send was
  // partial. The remembered response code stands in for the packet, which is gone by now.
  if (p_scb->state == OBX_SS_GET_S && p_scb->tx_rsp_code == OBX_RSP_CONTINUE && (p_scb->flags & OBX_SRMP_WAIT) == 0)
    p_scb->api_evt = OBX_GET_REQ_EVT;
  return 0;
}

extern "C" uint8_t obx_sa_save_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  // There is room for one request. A newer one replaces it and the older is freed.
  if (p_scb->p_next_req != nullptr) GKI_freebuf(p_scb->p_next_req);
  p_scb->p_next_req = *pp_pkt;
  *pp_pkt = nullptr;
  // Not reported yet: obx_sa_snd_part sets the event again when the request is fed.
  p_scb->api_evt = 0;
  return 0;
}

// rsp 0xD3(1) len(2) [Session Sequence Number(2)] [Connection Id(5)]
extern "C" uint8_t obx_sa_rej_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_rej_req");
  obx_drop(pp_pkt);
  p_scb->api_evt = 0;
  obx_packet_t *p_rsp = OBX_HdrInit(p_scb->ll.handle, OBX_CMD_POOL_SIZE);
  if (p_rsp == nullptr) return 0;
  uint8_t *p = p_rsp->data + p_rsp->offset;
  uint16_t len = 3;
  // 0x53 with the final bit set. With both optional headers the response is 3 + 2 + 5 = 10 bytes
  // long.
  p[0] = 0xD3;
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    p[len++] = OBX_HI_SESSION_SN;
    // One ahead of ssn, because this path does not go through obx_sa_snd_rsp, which would count
    // first. The cast wraps 255 to 0.
    p[len++] = static_cast<uint8_t>(p_scb->ssn + 1);
  }
  if (p_scb->conn_id != 0) {
    p[len] = OBX_HI_CONN_ID;
    obx_write_be32(p + len + 1, p_scb->conn_id);
    len = static_cast<uint16_t>(len + kObxConnIdHdrLen);
  }
  p_rsp->len = len;
  obx_adjust_packet_len(p_rsp);
  p_rsp->event = OBX_PUT_RSP_EVT;
  const uint8_t state = p_scb->state;
  const uint8_t result = obx_sr_send_in(p_scb, p_rsp, state);
  // The state has not changed if all of the response went out, and that is told as 0; otherwise
  // PART is returned.
  return result == state ? 0 : result;
}

extern "C" uint8_t obx_sa_state(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  return p_scb->next_state;
}

/* ---- Transports ---- */

extern "C" uint8_t obx_sa_close_port(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  // A request refused by closing the transport is not indicated.
  p_scb->api_evt = 0;
  obx_drop(pp_pkt);
  // An id of 0 means that no transport is open, so there is nothing to close.
  if (p_scb->ll.p_close_fn != nullptr && p_scb->ll.id != 0) p_scb->ll.p_close_fn(p_scb->ll.id);
  obx_sr_free_scb(p_scb);
  // A peer that does not leave is disconnected at the expiry.
  obx_start_timer(&p_scb->ll);
  return 0;
}

extern "C" uint8_t obx_sa_clean_port(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  p_scb->api_evt = 0;
  return obx_sa_close_port(p_scb, pp_pkt);
}

extern "C" uint8_t obx_sa_nc_to(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  obx_stop_timer(&p_scb->ll.tle);
  // Without a connected peer the port is merely listening, and it is left open for the next
  // client.
  if (p_scb->ll.id != 0 && OBX_GetPeerAddr(p_scb->ll.handle, nullptr) != 0) {
    if (p_scb->ll.p_close_fn != nullptr) p_scb->ll.p_close_fn(p_scb->ll.id);
    p_scb->conn_id = 0;
  }
  return 0;
}

// Cleans up after the transport is gone. An active reliable session is first saved for resuming,
// then the close is reported, and last the server is made to listen again. Each report may release
// the session, so the handle is compared after it before going on.
extern "C" uint8_t obx_sa_connection_error(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_connection_error tx_mtu: %d, sess_st:%d state:%d, prev_state:%d", p_scb->ll.tx_mtu,
                  p_scb->sess_st, p_scb->state, p_scb->prev_state);
  obx_free_buf(&p_scb->ll);
  if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
  if (p_scb->p_next_req != nullptr) GKI_freebuf(p_scb->p_next_req);
  p_scb->p_saved_msg = nullptr;
  p_scb->p_next_req = nullptr;
  // Collecting, waiting and resume marks end with the connection; the application's choice to
  // receive non-final GETs is kept.
  p_scb->flags &= OBX_SR_FLAG_NONF_GET;
  p_scb->cur_op = kObxNoOp;
  const obx_handle_t handle = p_scb->ll.handle;
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    // PART is no state to resume in, so the state that the partial send would have led to is saved
    // instead.
    uint8_t saved = p_scb->prev_state == OBX_SS_PART ? p_scb->next_state : p_scb->prev_state;
    if ((p_scb->srm & OBX_SRM_ENGAGE) == 0) {
      // Without single response mode, an indication still with the application is taken back to
      // the state that awaits a request: PUT_I becomes PUT.
      if (saved == OBX_SS_PUT_I) saved = OBX_SS_PUT;
      if (saved == OBX_SS_GET_I) saved = OBX_SS_GET;
    }
    p_scb->sess_info.saved_state = saved;
    p_scb->sess_info.saved_srm = p_scb->srm;
    OBX_TRACE_DEBUG("saved state:0x%x, srm:0x%x", saved, p_scb->srm);
    p_scb->sess_st = OBX_SESS_ST_NONE;
    obx_evt_param_t param = obx_sr_sess_param(p_scb, OBX_SESS_OP_NONE, OBX_SESS_TIMEOUT_VALUE, 0);
    // The session is already marked NONE, but the report has to say that it was active when the
    // link broke.
    param.sess.sess_st = OBX_SESS_ST_ACTIVE;
    obx_sr_report(p_scb, OBX_SESSION_INFO_EVT, param, nullptr);
    if (p_scb->ll.handle != handle) return 0;
  } else if (p_scb->sess_st == OBX_SESS_ST_CLOSE_REQ || p_scb->prev_state == OBX_SS_NOT_CONN) {
    p_scb->sess_st = OBX_SESS_ST_NONE;
  }
  // tx_mtu is nonzero only while there is a connection, so clearing it here keeps a second error
  // event from reporting the close again.
  if (p_scb->ll.tx_mtu != 0) {
    p_scb->ll.tx_mtu = 0;
    p_scb->conn_id = 0;
    obx_stop_timer(&p_scb->ll.tle);
    obx_packet_t *p_pkt = *pp_pkt;
    *pp_pkt = nullptr;
    const obx_evt_param_t param = p_scb->param;
    p_scb->param = obx_evt_param_t{};
    obx_sr_report(p_scb, OBX_CLOSE_IND_EVT, param, p_pkt);
    if (p_scb->ll.handle != handle) return 0;
  }
  p_scb->srm &= OBX_SRM_ENABLE;
  // An L2CAP channel id is finished with its channel, so its mapping is removed; the RFCOMM id is
  // left in place.
  if (!obx_link_is_rfc(&p_scb->ll) && p_scb->ll.id != 0) {
    obx_map_lcid(p_scb->ll.id, 0);
    p_scb->ll.id = 0;
  }
  obx_add_port(p_scb->ll.handle);
  return 0;
}

/* ---- Connecting ---- */

extern "C" uint8_t obx_sa_connect_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_connect_ind");
  p_scb->srm &= OBX_SRM_ENABLE;
  // Cleared first, so that the paths that refuse or challenge report no CONNECT. It is set again
  // at the end, or replaced by the password event.
  p_scb->api_evt = 0;
  obx_server_cb_t *p_srv = obx_srv_of(p_scb);
  if (*pp_pkt == nullptr || p_srv == nullptr) return OBX_SS_NOT_CONN;
  const uint8_t rsp = obx_verify_target(p_srv, p_scb, *pp_pkt);
  if (rsp != OBX_RSP_OK) return obx_sr_refuse_connect(p_scb, pp_pkt, rsp);
  // An id is given only by servers with a target, and a session that already has one keeps it.
  if (p_srv->target_len != 0 && p_scb->conn_id == 0) {
    p_scb->conn_id = obx_sr_get_next_conn_id();
    OBX_TRACE_DEBUG(" **** obx_sr_get_next_conn_id (0x%08x)", p_scb->conn_id);
  }
  // The server's own challenge comes before the client's: a challenge in this first CONNECT is not
  // answered here.
  if (p_srv->p_auth != nullptr) return obx_sr_challenge(p_scb, pp_pkt, OBX_SS_WAIT_AUTH);
  if (obx_has_hdr(*pp_pkt, OBX_HI_CHALLENGE)) {
    obx_sr_ask_password(p_scb, *pp_pkt);
    return OBX_SS_AUTH_I;
  }
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    // Saved before the report, since the session info handed to the application is the block's own
    // and must already hold the Connection Id and the MTU.
    obx_sr_write_conn_info(p_scb);
    const obx_handle_t handle = p_scb->ll.handle;
    obx_sr_report(p_scb, OBX_SESSION_REQ_EVT,
                  obx_sr_sess_param(p_scb, OBX_SESS_OP_NONE, obx_read_be32(p_scb->sess_info.timeout), 0), nullptr);
    if (p_scb->ll.handle != handle) return 0;
  }
  p_scb->api_evt = OBX_CONNECT_REQ_EVT;
  return 0;
}

extern "C" uint8_t obx_sa_wc_conn_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  obx_stop_timer(&p_scb->ll.tle);
  // A new CONNECT came where the old connection's end was awaited. The close of the old one is
  // reported first, and the new request's event and parameters are kept aside meanwhile, as a
  // report may reach code that changes them.
  const obx_evt_param_t param = p_scb->param;
  const uint8_t api_evt = p_scb->api_evt;
  const obx_handle_t handle = p_scb->ll.handle;
  obx_sr_report(p_scb, OBX_CLOSE_IND_EVT, obx_evt_param_t{}, nullptr);
  if (p_scb->ll.handle != handle) return 0;
  p_scb->param = param;
  p_scb->api_evt = api_evt;
  return obx_sa_connect_ind(p_scb, pp_pkt);
}

extern "C" uint8_t obx_sa_auth_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  p_scb->api_evt = 0;
  if (*pp_pkt == nullptr) return OBX_SS_NOT_CONN;
  const uint8_t rsp = obx_verify_target(obx_srv_of(p_scb), p_scb, *pp_pkt);
  if (rsp != OBX_RSP_OK) return obx_sr_refuse_connect(p_scb, pp_pkt, rsp);
  // This is the client's second CONNECT, answering the challenge. Its response is checked with a
  // password from the application; without one the client is challenged once more and the session
  // falls back to NOT_CONN.
  if (obx_has_hdr(*pp_pkt, OBX_HI_AUTH_RSP)) {
    obx_sr_ask_password(p_scb, *pp_pkt);
    return 0;
  }
  return obx_sr_challenge(p_scb, pp_pkt, OBX_SS_NOT_CONN);
}

extern "C" uint8_t obx_sa_connect_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
  p_scb->p_saved_msg = nullptr;
  if (*pp_pkt == nullptr) return 0;
  const uint8_t code = obx_first_byte(*pp_pkt);
  // The state is written before the call because obx_sa_snd_rsp starts from p_scb->state, both for
  // its result and for next_state after a partial send. A refusal with a challenge waits for
  // another CONNECT, other refusals return to NOT_CONN, and a success leaves the state alone.
  if (code == (OBX_RSP_UNAUTHORIZED | OBX_FINAL) && obx_has_hdr(*pp_pkt, OBX_HI_CHALLENGE))
    p_scb->state = OBX_SS_WAIT_AUTH;
  else if (code != (OBX_RSP_OK | OBX_FINAL))
    p_scb->state = OBX_SS_NOT_CONN;
  return obx_sa_snd_rsp(p_scb, pp_pkt);
}

/* ---- Operations ---- */

extern "C" uint8_t obx_sa_put_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **) {
  // Both bits are required: the mode must be enabled on this side and asked for by the client.
  if ((p_scb->srm & (OBX_SRM_ENABLE | OBX_SRM_REQING)) == (OBX_SRM_ENABLE | OBX_SRM_REQING)) return OBX_SS_PUT_S;
  return 0;
}

extern "C" uint8_t obx_sa_srm_put_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  // In this mode the client keeps sending without waiting. The hold makes obx_sr_proc_link_evts
  // queue later packets until the application has answered this one; a final packet needs none.
  if (*pp_pkt != nullptr && (obx_first_byte(*pp_pkt) & OBX_FINAL) == 0) p_scb->srm |= OBX_SRM_HOLD;
  return 0;
}

extern "C" uint8_t obx_sa_srm_put_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  if (*pp_pkt == nullptr) return 0;
  const uint8_t rsp = static_cast<uint8_t>(obx_first_byte(*pp_pkt) & ~OBX_FINAL);
  OBX_TRACE_DEBUG("obx_sa_srm_put_rsp srm:0x%x rsp_code:0x%x", p_scb->srm, rsp);
  // A continue is swallowed. An OK sets NEXT, so that the response is sent; an error sets ABORT as
  // well, so that the packets the client has already sent are dropped from the queue.
  if (rsp != OBX_RSP_CONTINUE) p_scb->srm |= rsp == OBX_RSP_OK ? OBX_SRM_NEXT : (OBX_SRM_NEXT | OBX_SRM_ABORT);
  p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
  OBX_TRACE_DEBUG("obx_sa_srm_put_rsp srm:0x%x", p_scb->srm);
  if (p_scb->srm & OBX_SRM_NEXT) {
    p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_NEXT);
    const uint8_t result = obx_sa_snd_rsp(p_scb, pp_pkt);
    // Written directly, because the queued request taken below runs through the state machine
    // before this action returns.
    if (result != 0) p_scb->state = result;
    // With the response half sent, the queue is left alone.
    if (result == OBX_SS_PART) return 0;
  } else {
    // Engaged: the client hears nothing of this continue.
    if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) ++p_scb->ssn;
    // Nothing is sent here, so the timer that a send would have started has to be started by hand.
    obx_start_timer(&p_scb->ll);
    obx_drop(pp_pkt);
  }
  obx_sr_take_queued(p_scb);
  return 0;
}

namespace {

// Requests that waited on rx_q while a PUT packet was with the application:
// one, or while they are dropped after an error, as many as are dropped.
void obx_sr_take_queued(obx_server_sess_cb_t *p_scb) {
  const obx_handle_t handle = p_scb->ll.handle;
  uint8_t dropped = 0;
  do {
    auto *p_pkt = static_cast<obx_packet_t *>(GKI_dequeue(&p_scb->ll.rx_q));
    if (p_pkt == nullptr) break;
    // A packet has left the queue, so a peer that was stopped may be allowed to send again.
    obx_flow_control(&p_scb->ll);
    // The queued request runs the whole state machine and may leave a report of its own; the
    // earlier one is put back only if it did not.
    const uint8_t api_evt = p_scb->api_evt;
    p_scb->api_evt = 0;
    dropped = obx_sr_proc_pkt(p_scb, p_pkt);
    if (p_scb->ll.handle != handle) return;
    if (p_scb->api_evt == 0) p_scb->api_evt = api_evt;
    OBX_TRACE_DEBUG("obx_sa_srm_put_rsp rx_q.count: %d srm:0x%x, ret:%d", p_scb->ll.rx_q.count, p_scb->srm, dropped);
  } while ((p_scb->srm & OBX_SRM_ABORT) && dropped == 1);
}

}  // namespace

extern "C" uint8_t obx_sa_get_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  const bool srm = (p_scb->srm & (OBX_SRM_ENABLE | OBX_SRM_REQING)) == (OBX_SRM_ENABLE | OBX_SRM_REQING);
  // Unless the application asked to see non-final GETs, the request is kept in p_saved_msg and
  // answered with a continue from here. Later parts are merged by obx_sr_collect_get, and the
  // application gets one complete request.
  if (*pp_pkt != nullptr && (obx_first_byte(*pp_pkt) & OBX_FINAL) == 0 && (p_scb->flags & OBX_SR_FLAG_NONF_GET) == 0) {
    p_scb->flags |= OBX_SR_FLAG_COLLECT;
    if (p_scb->p_saved_msg != nullptr) GKI_freebuf(p_scb->p_saved_msg);
    p_scb->p_saved_msg = *pp_pkt;
    *pp_pkt = nullptr;
    p_scb->api_evt = 0;
    const obx_handle_t handle = p_scb->ll.handle;
    OBX_GetRsp(handle, OBX_RSP_CONTINUE, nullptr);
    // OBX_GetRsp has already moved the state machine, so GET_S is written over its result, except
    // in PART, where the rest of the continue must go out first.
    if (p_scb->ll.handle == handle && srm && p_scb->state != OBX_SS_PART) p_scb->state = OBX_SS_GET_S;
    return 0;
  }
  return srm ? OBX_SS_GET_S : 0;
}

namespace {

// Shared by both GET modes. `answer` is true where each request gets its own response, so that a
// non-final part is answered with a continue; in single response mode the client sends on unasked.
// When nothing is being collected, the packet stays with the caller for the normal report.
uint8_t obx_sr_collect_get(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt, bool answer) {
  if ((p_scb->flags & OBX_SR_FLAG_COLLECT) == 0 || *pp_pkt == nullptr || p_scb->p_saved_msg == nullptr) return 0;
  // Read before merging, because the merge frees this packet.
  const bool final = (obx_first_byte(*pp_pkt) & OBX_FINAL) != 0;
  p_scb->p_saved_msg = obx_merge_get_req(p_scb->p_saved_msg, *pp_pkt);
  *pp_pkt = nullptr;
  if (!final) {
    p_scb->api_evt = 0;
    if (answer) {
      const obx_handle_t handle = p_scb->ll.handle;
      OBX_GetRsp(handle, OBX_RSP_CONTINUE, nullptr);
    }
    return 0;
  }
  p_scb->flags &= static_cast<uint8_t>(~OBX_SR_FLAG_COLLECT);
  *pp_pkt = p_scb->p_saved_msg;
  p_scb->p_saved_msg = nullptr;
  p_scb->api_evt = OBX_GET_REQ_EVT;
  // The merged packet still begins with the first, non-final request's opcode, so the final mark
  // is handed over in the parameters.
  p_scb->param.get.final = 1;
  return 0;
}

}  // namespace

extern "C" uint8_t obx_sa_get_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_get_req srmp:0x%x final:%d", p_scb->flags & OBX_SRMP_WAIT,
                  *pp_pkt != nullptr ? obx_first_byte(*pp_pkt) >> 7 : 0);
  return obx_sr_collect_get(p_scb, pp_pkt, true);
}

extern "C" uint8_t obx_sa_srm_get_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_srm_get_req srm:0x%x srmp:0x%x final:%d", p_scb->srm, p_scb->flags & OBX_SRMP_WAIT,
                  *pp_pkt != nullptr ? obx_first_byte(*pp_pkt) >> 7 : 0);
  return obx_sr_collect_get(p_scb, pp_pkt, false);
}

extern "C" uint8_t obx_sa_srm_get_fcs(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  // The flow event may come while the link is congested again; asking now would only fill it
  // further, so the next flow event is awaited.
  if (p_scb->ll.cong) {
    OBX_TRACE_DEBUG("obx_sa_srm_get_fcs cong:%d", p_scb->ll.cong);
    return 0;
  }
  p_scb->api_evt = OBX_GET_REQ_EVT;
  return 0;
}

extern "C" uint8_t obx_sa_srm_get_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_srm_get_rsp srm:0x%x", p_scb->srm);
  return obx_sa_snd_rsp(p_scb, pp_pkt);
}

extern "C" uint8_t obx_sa_abort_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  if (*pp_pkt == nullptr) return 0;
  if (p_scb->cur_op != kObxNoOp && (p_scb->srm & OBX_SRM_ENGAGE) == 0) {
    // The request still owed its answer gets a continue first, in the same
    // write as the ABORT response.
    obx_packet_t *p_dummy = obx_build_dummy_rsp(p_scb, OBX_RSP_CONTINUE);
    if (p_dummy != nullptr) {
      obx_packet_t *p_abort = *pp_pkt;
      // The continue is put in front of the ABORT response, in the free bytes before its offset:
      // at offset 20, a continue of 3 bytes moves the start to 17 and adds 3 to len. Without that
      // much space it is left out.
      if (p_abort->offset >= p_dummy->len) {
        p_abort->offset = static_cast<uint16_t>(p_abort->offset - p_dummy->len);
        memcpy(p_abort->data + p_abort->offset, p_dummy->data + p_dummy->offset, p_dummy->len);
        p_abort->len = static_cast<uint16_t>(p_abort->len + p_dummy->len);
      }
      GKI_freebuf(p_dummy);
    }
  }
  p_scb->srm &= OBX_SRM_ENABLE;
  return obx_sa_snd_rsp(p_scb, pp_pkt);
}

extern "C" uint8_t obx_sa_op_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  // The application answered twice or without a request. Sending it would put the client's
  // requests and responses out of step, so the packet is dropped.
  if (p_scb->cur_op == kObxNoOp) {
    OBX_TRACE_WARNING("OBX is not waiting for a rsp API!!");
    obx_drop(pp_pkt);
    return 0;
  }
  return obx_sa_snd_rsp(p_scb, pp_pkt);
}

/* ---- Reliable sessions ---- */

namespace {

// num starts as the array's capacity and becomes the number of items read; op stays NONE until an
// opcode item is found.
struct SessReq {
  obx_triplet_t items[kObxMaxSessItems];
  uint8_t num = kObxMaxSessItems;
  uint8_t op = OBX_SESS_OP_NONE;
};

// The request's Session Parameters; op stays none without a 1-byte opcode.
void obx_read_sess_req(obx_packet_t *p_pkt, SessReq *p_req) {
  if (p_pkt == nullptr || !OBX_ReadTriplet(p_pkt, OBX_HI_SESSION_PARAM, p_req->items, &p_req->num)) p_req->num = 0;
  // obx_sized_item gives the index of an item whose length is within the two limits. An index
  // equal to num means there is none, and the code below tests for that in the same way.
  const uint8_t i = obx_sized_item(p_req->items, p_req->num, OBX_TAG_SESS_PARAM_SESS_OP, 1, 1);
  if (i < p_req->num) p_req->op = p_req->items[i].p_array[0];
  OBX_TRACE_DEBUG("sess_op ind:%d, num:%d", i, p_req->num);
}

// The Timeout item of a request, at its own length; the agreed one without.
uint32_t obx_req_timeout(const SessReq &req, uint32_t agreed) {
  const uint8_t i = obx_sized_item(req.items, req.num, OBX_TAG_SESS_PARAM_TOUT, 4, 4);
  return i < req.num ? obx_read_be32(req.items[i].p_array) : agreed;
}

// A SESSION answer that is not a success: sent through SESS_C at once.
uint8_t obx_sr_sess_answer(obx_server_sess_cb_t *p_scb, uint8_t rsp_code, uint8_t event) {
  // Also used for the OK to a CLOSE. The answer is fed in as an event, so that the state machine
  // sends it through the same path as an answer from the application.
  obx_packet_t *p_rsp = obx_build_dummy_rsp(p_scb, rsp_code);
  p_scb->api_evt = 0;
  if (p_rsp == nullptr) return 0;
  // A session answer carries no Connection Id.
  p_rsp->len = 3;
  obx_adjust_packet_len(p_rsp);
  p_rsp->event = OBX_SESSION_RSP_EVT;
  obx_sr_feed(p_scb, event, p_rsp);
  return 0;
}

obx_suspend_entry_t *obx_find_suspended_session(obx_server_cb_t *p_srv, const uint8_t *p_sess_id) {
  if (p_srv == nullptr || p_srv->p_suspend == nullptr) return nullptr;
  for (uint8_t i = 0; i < p_srv->max_suspend; ++i) {
    obx_suspend_entry_t *p_entry = &p_srv->p_suspend[i];
    // state 0 marks a free entry. It is tested first, since an entry already resumed still holds
    // its old session id.
    if (p_entry->state != 0 && memcmp(p_entry->sess_info.sess_id, p_sess_id, OBX_SESSION_ID_SIZE) == 0) return p_entry;
  }
  return nullptr;
}

}  // namespace

extern "C" uint8_t obx_sa_session_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_session_ind");
  obx_server_cb_t *p_srv = obx_srv_of(p_scb);
  SessReq req;
  obx_read_sess_req(*pp_pkt, &req);
  obx_drop(pp_pkt);
  const uint8_t old_st = p_scb->sess_st;
  uint8_t rsp = OBX_RSP_OK;
  bool at_once = false;
  uint8_t result = 0;
  OBX_TRACE_DEBUG("sess_op :%d", req.op);
  // A nonce of 0 marks a server without reliable sessions.
  if (p_srv == nullptr || p_srv->nonce == 0) {
    OBX_TRACE_ERROR("reliable session is not supported by this server");
    rsp = 0x51;
  } else if (req.op > OBX_SESS_OP_SET_TIMEOUT) {
    rsp = 0x43;
  } else if (req.op == OBX_SESS_OP_CREATE || req.op == OBX_SESS_OP_RESUME) {
    rsp = 0x53;
  } else if (req.op == OBX_SESS_OP_CLOSE) {
    const uint8_t i = obx_sized_item(req.items, req.num, OBX_TAG_SESS_PARAM_SESS_ID, OBX_SESSION_ID_SIZE,
                                     OBX_SESSION_ID_SIZE);
    if (p_scb->sess_st != OBX_SESS_ST_ACTIVE || i == req.num ||
        memcmp(req.items[i].p_array, p_scb->sess_info.sess_id, OBX_SESSION_ID_SIZE) != 0) {
      rsp = 0x43;
    } else {
      p_scb->sess_st = OBX_SESS_ST_CLOSE_REQ;
      at_once = true;
    }
  } else if (req.op == OBX_SESS_OP_SUSPEND) {
    if (p_scb->sess_st != OBX_SESS_ST_ACTIVE) {
      rsp = 0x43;
    } else {
      p_scb->sess_st = OBX_SESS_ST_SUSPEND_REQ;
      // The session event has already moved the state on, so prev_state is the one the client will
      // resume in.
      p_scb->sess_info.saved_state = p_scb->prev_state;
      p_scb->sess_info.saved_srm = p_scb->srm;
      if (p_scb->prev_state == OBX_SS_PUT_I || p_scb->prev_state == OBX_SS_GET_I) {
        // Indicated once the owed response is sent.
        p_scb->api_evt = 0;
        // The session returns to the operation it was in. Once the application's response is out,
        // obx_sa_snd_rsp sees this mark and reports the suspend.
        p_scb->sess_st = OBX_SESS_ST_SUSPEND_PENDING;
        return p_scb->prev_state;
      }
    }
  } else {
    rsp = 0x43;  // SET_TIMEOUT
  }
  OBX_TRACE_DEBUG("obx_sa_session_ind tx_mtu: %d, sess_st:%d->%d, rsp_code:0x%x, now:%d pstate:%d", p_scb->ll.tx_mtu,
                  old_st, p_scb->sess_st, rsp, p_scb->state, p_scb->prev_state);
  if (rsp == OBX_RSP_OK) {
    uint32_t timeout = 0;
    obx_read_timeout(req.items, req.num, &timeout, p_scb->sess_info.timeout);
    p_scb->param = obx_sr_sess_param(p_scb, req.op, obx_req_timeout(req, timeout), 0);
    p_scb->api_evt = OBX_SESSION_REQ_EVT;
    // A suspend waits for the application's answer, while a close and the refusals are answered
    // right away below.
    if (!at_once) return result;
  }
  const obx_evt_param_t param = p_scb->param;
  const uint8_t api_evt = rsp == OBX_RSP_OK ? p_scb->api_evt : 0;
  const obx_handle_t handle = p_scb->ll.handle;
  obx_sr_sess_answer(p_scb, rsp, OBX_SEVT_SESS_C);
  if (p_scb->ll.handle == handle) {
    // obx_sr_sess_answer clears api_evt before it feeds the event, so the saving done in
    // obx_sr_feed cannot bring this report back; it is restored here. A refused request leaves no
    // report.
    p_scb->api_evt = api_evt;
    p_scb->param = param;
  }
  return 0;
}

// rsp(1) len(2) Session Parameters(Device Address, Session Id, Nonce,
// [Next Sequence Number], [object offset], [Timeout])
extern "C" uint8_t obx_sa_sess_conn_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_sess_conn_ind");
  obx_server_cb_t *p_srv = obx_srv_of(p_scb);
  SessReq req;
  obx_read_sess_req(*pp_pkt, &req);
  const uint8_t old_st = p_scb->sess_st;
  uint8_t rsp = OBX_RSP_OK;
  uint32_t offset = 0;
  uint8_t saved_state = 0;
  if (p_srv == nullptr || p_srv->nonce == 0) {
    OBX_TRACE_ERROR("reliable session is not supported by this server");
    rsp = 0x51;
  } else if (req.op == OBX_SESS_OP_CREATE) {
    p_scb->api_evt = 0;
    if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
      rsp = 0x43;
    } else {
      p_scb->sess_info = obx_sess_info_t{};
      obx_write_be32(p_scb->sess_info.timeout, obx_cb.sess_tout_val);
      obx_write_be32(p_scb->sess_info.nonce, p_srv->nonce);
      // Each attempt to create a session uses up a nonce, even one that fails afterwards. The
      // count goes from 0xFFFFFFFF to 1, because 0 would switch reliable sessions off.
      p_srv->nonce = p_srv->nonce == 0xFFFFFFFFu ? 1 : p_srv->nonce + 1;
      if (obx_sa_make_sess_id(p_scb, p_scb->sess_info.sess_id, req.items, req.num) != 0) {
        rsp = 0x43;
      } else {
        p_scb->ssn = 0;
        p_scb->sess_st = OBX_SESS_ST_CREATE_REQ;
      }
    }
  } else if (req.op == OBX_SESS_OP_RESUME) {
    const uint8_t i = obx_sized_item(req.items, req.num, OBX_TAG_SESS_PARAM_SESS_ID, OBX_SESSION_ID_SIZE,
                                     OBX_SESSION_ID_SIZE);
    obx_suspend_entry_t *p_entry = i < req.num ? obx_find_suspended_session(p_srv, req.items[i].p_array) : nullptr;
    if (p_entry == nullptr) {
      rsp = 0x53;
      p_scb->api_evt = 0;
    } else {
      // Copied before the id is made, since obx_sa_make_sess_id works on this session block.
      p_scb->sess_info = p_entry->sess_info;
      uint8_t sess_id[OBX_SESSION_ID_SIZE];
      // The id is made again from this request and has to equal the stored one; knowing the stored
      // id alone is not enough. On a mismatch the entry stays suspended with its timer untouched.
      if (obx_sa_make_sess_id(p_scb, sess_id, req.items, req.num) != 0 ||
          memcmp(sess_id, p_entry->sess_info.sess_id, OBX_SESSION_ID_SIZE) != 0) {
        rsp = 0x43;
      } else {
        obx_stop_timer(&p_entry->tle);
        // Frees the entry for another session. Its fields keep their values and are still read
        // below.
        p_entry->state = 0;
        p_scb->sess_st = OBX_SESS_ST_RESUME_REQ;
        p_scb->flags |= OBX_SR_FLAG_RESUMED;
        saved_state = p_entry->sess_info.saved_state;
        const uint8_t n = obx_sized_item(req.items, req.num, OBX_TAG_SESS_PARAM_NSEQNUM, 1, 1);
        const bool has_nssn = n < req.num;
        const uint8_t nssn = has_nssn ? req.items[n].p_array[0] : p_entry->ssn;
        const uint32_t req_offset = obx_read_obj_offset(req.items, req.num);
        OBX_TRACE_DEBUG("p_spndcb->offset: 0x%x srm:x%x op_ssn %d ssn %d", p_entry->offset,
                        p_entry->sess_info.saved_srm, nssn, p_entry->ssn);
        if ((p_entry->sess_info.saved_srm & OBX_SRM_ENGAGE) == 0) {
          // Without single response mode the client's number is adopted and no offset is needed,
          // as whole packets are repeated.
          p_scb->ssn = nssn;
          offset = 0;
        } else {
          offset = p_entry->offset;
          p_scb->ssn = p_entry->ssn;
          // The client may go back but not forward: with 5000 saved, a request for 3000 resumes at
          // 3000, while one for 6000 stays at 5000 with the saved number.
          if (req_offset != 0 && req_offset <= offset) {
            offset = req_offset;
            // In GET_S the answer below states ssn + 1, so one is taken off here: a client asking
            // for 8 gives an ssn of 7 and is told 8 again.
            p_scb->ssn = saved_state == OBX_SS_GET_S ? static_cast<uint8_t>(nssn - 1) : nssn;
          }
        }
        OBX_TRACE_DEBUG("offset: 0x%x ssn:%d obj_offset:0x%x srm:0x%x", offset, p_scb->ssn, req_offset,
                        p_entry->sess_info.saved_srm);
      }
    }
  } else {
    rsp = 0x43;
  }
  obx_drop(pp_pkt);
  OBX_TRACE_DEBUG("obx_sa_sess_conn_ind tx_mtu: %d, sess_st:%d->%d, rsp_code:0x%x, now:%d", p_scb->ll.tx_mtu, old_st,
                  p_scb->sess_st, rsp, p_scb->state);
  if (rsp != OBX_RSP_OK) {
    p_scb->api_evt = 0;
    obx_packet_t *p_rsp = obx_build_dummy_rsp(p_scb, rsp);
    if (p_rsp != nullptr) {
      p_rsp->len = 3;
      obx_adjust_packet_len(p_rsp);
      obx_sr_feed(p_scb, OBX_SEVT_DISCNT_C, p_rsp);
    }
    return 0;
  }

  // Noted now, because sess_st becomes ACTIVE before the last use of it.
  const bool resume = p_scb->sess_st == OBX_SESS_ST_RESUME_REQ;
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  uint8_t nssn = static_cast<uint8_t>(p_scb->ssn + (saved_state == OBX_SS_GET_S ? 1 : 0));
  uint8_t offset_be[4];
  obx_write_be32(offset_be, offset);
  uint8_t tout_be[4];
  uint32_t timeout = 0;
  obx_read_timeout(req.items, req.num, &timeout, p_scb->sess_info.timeout);
  // Six entries cover the largest answer: three fixed ones, sequence number, offset and timeout.
  obx_triplet_t items[6] = {
      {OBX_TAG_SESS_PARAM_ADDR, BD_ADDR_LEN, local},
      {OBX_TAG_SESS_PARAM_SESS_ID, OBX_SESSION_ID_SIZE, p_scb->sess_info.sess_id},
      {OBX_TAG_SESS_PARAM_NONCE, 4, p_scb->sess_info.nonce},
  };
  uint8_t num = 3;
  if (resume) {
    items[num++] = {OBX_TAG_SESS_PARAM_NSEQNUM, 1, &nssn};
    if (offset != 0) items[num++] = {OBX_TAG_SESS_PARAM_OBJ_OFF, 4, offset_be};
  }
  obx_evt_param_t param{};
  // The storage has to be in place first, for obx_add_timeout to write the value into; the item is
  // counted only if it returns true.
  items[num].p_array = tout_be;
  if (obx_add_timeout(&items[num], timeout, &param)) ++num;
  obx_packet_t *p_rsp = OBX_HdrInit(p_scb->ll.handle, OBX_CMD_POOL_SIZE);
  if (p_rsp == nullptr) return 0;
  // The length bytes are left 0 here, as the packet's size is not settled until the prefix has
  // been put in front of the headers.
  const uint8_t prefix[3] = {OBX_RSP_OK | OBX_FINAL, 0, 0};
  if (!OBX_AddTriplet(p_rsp, OBX_HI_SESSION_PARAM, items, num) ||
      obx_sr_prepend_msg(p_rsp, prefix, sizeof(prefix)) == nullptr) {
    GKI_freebuf(p_rsp);
    return 0;
  }
  p_rsp->event = OBX_SESSION_RSP_EVT;
  // Set before the answer is fed in, because obx_sa_session_rsp restores a resumed session only
  // when it finds it ACTIVE.
  p_scb->sess_st = OBX_SESS_ST_ACTIVE;
  const obx_evt_param_t sess = obx_sr_sess_param(p_scb, req.op, param.sess.timeout, offset);
  const obx_handle_t handle = p_scb->ll.handle;
  obx_sr_feed(p_scb, OBX_SEVT_SESS_C, p_rsp);
  if (p_scb->ll.handle != handle) return 0;
  if (resume) {
    obx_sr_report(p_scb, OBX_SESSION_REQ_EVT, sess, nullptr);
    if (p_scb->ll.handle != handle) return 0;
    // No CONNECT follows a resume, so the packet size comes from the saved info: 0x04 0x00 gives
    // 1024. The application gets a made-up connect report after the session report, just as for a
    // new connection.
    p_scb->ll.tx_mtu = static_cast<uint16_t>((p_scb->sess_info.peer_mtu[0] << 8) | p_scb->sess_info.peer_mtu[1]);
    OBX_TRACE_DEBUG("RESUME tx_mtu: %d", p_scb->ll.tx_mtu);
    obx_evt_param_t conn{};
    conn.conn.ssn = p_scb->ssn;
    memcpy(conn.conn.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    conn.conn.mtu = p_scb->ll.tx_mtu;
    conn.conn.handle = p_scb->server_idx;
    obx_sr_report(p_scb, OBX_CONNECT_REQ_EVT, conn, nullptr);
    if (p_scb->ll.handle != handle) return 0;
    // Both reports have already been made directly, so none is left for the dispatcher.
    p_scb->api_evt = 0;
  } else {
    // The application hears of the session; OBX_SessionRsp needs no call.
    p_scb->param = obx_sr_sess_param(p_scb, req.op, obx_req_timeout(req, param.sess.timeout), 0);
    p_scb->api_evt = OBX_SESSION_REQ_EVT;
  }
  return 0;
}

extern "C" uint8_t obx_sa_wc_sess_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_wc_sess_ind sess_st:%d", p_scb->sess_st);
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) return obx_sa_session_ind(p_scb, pp_pkt);
  const obx_handle_t handle = p_scb->ll.handle;
  obx_sa_sess_conn_ind(p_scb, pp_pkt);
  // The old connection's close is reported only if the new session was accepted; after a refusal
  // the session block still waits for the old one to end.
  if (p_scb->ll.handle == handle && p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    OBX_TRACE_DEBUG("obx_sa_wc_sess_ind (after obx_sa_sess_conn_ind) sess_st:%d", p_scb->sess_st);
    obx_sr_report(p_scb, OBX_CLOSE_IND_EVT, obx_evt_param_t{}, nullptr);
  }
  return 0;
}

extern "C" uint8_t obx_sa_session_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt) {
  OBX_TRACE_DEBUG("obx_sa_session_rsp pstate:%d", p_scb->prev_state);
  OBX_TRACE_DEBUG("sess_st: %d op:%d", p_scb->sess_st, p_scb->param.sess.sess_op);
  uint8_t state = p_scb->state;
  if (p_scb->sess_st == OBX_SESS_ST_CLOSE_REQ) {
    state = OBX_SS_WAIT_CLS;
  } else if (p_scb->sess_st == OBX_SESS_ST_ACTIVE && (p_scb->flags & OBX_SR_FLAG_RESUMED)) {
    // A resumed session takes back its mode, Connection Id and state as they were at the break. A
    // saved state outside the valid range falls back to CONN.
    p_scb->srm = p_scb->sess_info.saved_srm;
    p_scb->conn_id = obx_read_be32(p_scb->sess_info.conn_id);
    state = p_scb->sess_info.saved_state;
    if (state == OBX_SS_NULL || state >= OBX_SS_MAX) state = OBX_SS_CONN;
    OBX_TRACE_DEBUG("new_state; %d Connection ID: 0x%x, srm:0x%x", state, p_scb->conn_id, p_scb->srm);
    // Back in GET_S with SRM: the application is asked for the next part.
    if (state == OBX_SS_GET_S && (p_scb->srm & OBX_SRM_ENGAGE) && p_scb->ll.p_send_fn == obx_l2c_snd_msg &&
        !obx_l2c_snd_evt(&p_scb->ll, obx_l2c_evt_data_t{}, OBX_L2C_EVT_NEXT_GET))
      p_scb->ll.pending_evts |= OBX_L2C_MARK_NEXT_GET;
  }
  // Sent from the session state: a success ends no operation.
  const uint8_t result = obx_sa_snd_rsp(p_scb, pp_pkt);
  if (result == OBX_SS_PART) {
    // obx_sa_snd_rsp has put the present session state into next_state. It is replaced by the
    // state chosen above, which would otherwise be lost once the remainder has gone out.
    p_scb->next_state = state;
    return OBX_SS_PART;
  }
  return state;
}
