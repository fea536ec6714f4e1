// The actions of the OBEX client state machine: sending requests, reporting
// responses, authentication challenges, single response mode and reliable
// sessions.
#include <string.h>

#include <algorithm>

#include "btm_api.h"
#include "btu.h"
#include "byte_cursor.h"
#include "obx_cb.h"

namespace {

// The API event of a response in each state (by state; 0 none).
constexpr uint8_t obx_cl_state_2_event_map[OBX_CS_MAX] = {
    0,                       // NULL
    OBX_DISCONNECT_RSP_EVT,  // NOT_CONN
    OBX_SESSION_RSP_EVT,     // SESS_RS
    OBX_CONNECT_RSP_EVT,     // CONN_RS
    0,                       // UNAUTH
    OBX_ABORT_RSP_EVT,       // CONN
    OBX_DISCONNECT_RSP_EVT,  // DISCNT_RS
    0,                       // OP_UNAUTH
    OBX_SETPATH_RSP_EVT,     // SETPATH_RS
    OBX_ACTION_RSP_EVT,      // ACT_RS
    OBX_ABORT_RSP_EVT,       // ABORT_RS
    OBX_PUT_RSP_EVT,         // PUT_RS
    OBX_GET_RSP_EVT,         // GET_RS
    OBX_PUT_RSP_EVT,         // PUT
    OBX_GET_RSP_EVT,         // GET
    OBX_PUT_RSP_EVT,         // PUT_S
    OBX_GET_RSP_EVT,         // GET_S
    0,                       // PART
};

// Session Parameters items a SESSION response may carry.
constexpr uint8_t kObxMaxSessItems = 7;
constexpr uint8_t kObxSessIdLen = OBX_SESSION_ID_SIZE;
// Bounds for the server's nonce in a CREATE answer. The client's own nonce is written as exactly 4
// bytes, so the two sides may use different lengths.
constexpr uint8_t kObxMinNonceLen = 4;
constexpr uint8_t kObxMaxNonceLen = 16;
// The opcode of a SESSION request and the Session Opcode item's length.
constexpr uint8_t kObxSessionReq = OBX_REQ_SESSION | OBX_FINAL;

bool obx_is_one_of(uint8_t state, std::initializer_list<uint8_t> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Hands the packet over to another owner and empties the caller's pointer. The 0 it returns is
// what an action returns when it asks for no further state change, so an action can end with this
// call.
uint8_t obx_take(obx_packet_t **pp_pkt, obx_packet_t **pp_into) {
  *pp_into = *pp_pkt;
  *pp_pkt = nullptr;
  return 0;
}

void obx_drop(obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_freebuf(*pp_pkt);
  *pp_pkt = nullptr;
}


// The first opcode or response-code byte of a packet.
uint8_t obx_first_byte(const obx_packet_t *p_pkt) { return p_pkt->data[p_pkt->offset]; }

// Entering the current state again leaves prev_state alone, so prev_state keeps naming the last
// different state. The link-loss and session code rely on that to know where the client came from.
void obx_cl_enter(obx_client_cb_t *p_cb, uint8_t state) {
  if (p_cb->state == state) return;
  p_cb->prev_state = p_cb->state;
  p_cb->state = state;
}

// Takes the first response that waited on rx_q, lets the peer send again and
// classifies it.
void obx_cl_proc_queued(obx_client_cb_t *p_cb) {
  auto *p_pkt = static_cast<obx_packet_t *>(GKI_dequeue(&p_cb->ll.rx_q));
  if (p_pkt == nullptr) return;
  // Called after the dequeue, so that flow control is judged on the shortened queue.
  obx_flow_control(&p_cb->ll);
  obx_cl_proc_pkt(p_cb, p_pkt);
}

// Declared ahead because obx_cl_put_continue reports through it, while it is defined further down
// with the other reporting code.
uint8_t obx_ca_notify_impl(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);

// A continue reported at once, for a PUT the server streams without
// answering.
uint8_t obx_cl_put_continue(obx_client_cb_t *p_cb) {
  // The cleared parameter keeps values of an earlier response out of this report. The null packet
  // is what tells obx_ca_notify_impl that no real response arrived: it skips the final-bit check
  // and the check for an unexpected PUT response.
  p_cb->rsp_code = OBX_RSP_CONTINUE;
  p_cb->param = obx_evt_param_t{};
  obx_packet_t *p_none = nullptr;
  return obx_ca_notify_impl(p_cb, &p_none);
}

bool obx_has_challenge(obx_packet_t *p_pkt) {
  return p_pkt != nullptr && OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr;
}

// Keeps a copy of a response that carries an Authenticate Challenge.
void obx_keep_auth(obx_client_cb_t *p_cb, const obx_packet_t *p_pkt) {
  // At most one challenge is kept, so an older copy is freed first. The response itself stays with
  // the caller in *pp_pkt.
  if (p_cb->p_auth != nullptr) GKI_freebuf(p_cb->p_auth);
  p_cb->p_auth = obx_dup_pkt(p_pkt);
}

// A session response's items of the lengths they must have: the index of
// the first with `tag` and a length in [min, max], or num.
uint8_t obx_sess_item(const obx_triplet_t *p_items, uint8_t num, uint8_t tag, uint8_t min, uint8_t max) {
  const uint8_t i = obx_read_triplet(p_items, num, tag);
  // The i == num test must come first, because p_items[num] is past the items that were read. A
  // missing item and one with a bad length or no data give the same result, num, so callers need a
  // single comparison.
  if (i == num || p_items[i].len < min || p_items[i].len > max || p_items[i].p_array == nullptr) return num;
  return i;
}

// The parameter of OBX_SESSION_RSP_EVT.
obx_evt_param_t obx_sess_param(obx_client_cb_t *p_cb, uint8_t sess_op, uint32_t timeout, uint32_t offset,
                               uint8_t nssn) {
  obx_evt_param_t param{};
  // The sequence number and the session state are copied at the time of the call, so a caller
  // changes p_cb->ssn and p_cb->sess_st before building the parameter, or overrides the fields
  // afterwards.
  param.sess.ssn = p_cb->ssn;
  param.sess.sess_op = sess_op;
  param.sess.sess_st = p_cb->sess_st;
  memcpy(param.sess.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
  // A pointer into the control block, not a copy: it has to be used before the block is freed, and
  // it shows later changes to the session data.
  param.sess.p_sess_info = &p_cb->sess_info;
  param.sess.timeout = timeout;
  param.sess.obj_offset = offset;
  param.sess.nssn = nssn;
  return param;
}

// The set-timeout exchange ends: the session stays, the client goes back to
// where it was.
uint8_t obx_cl_timeout_done(obx_client_cb_t *p_cb, uint8_t rsp_code, uint32_t timeout) {
  // Set before the parameter is built, since obx_sess_param copies it into the report. The state
  // returned is the one obx_ca_snd_req remembered when the SESSION request went out.
  p_cb->sess_st = OBX_SESS_ST_ACTIVE;
  obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, rsp_code,
                obx_sess_param(p_cb, OBX_SESS_OP_SET_TIMEOUT, timeout, 0, p_cb->ssn), nullptr);
  return p_cb->pre_sess_state;
}

uint8_t obx_cl_resume(obx_client_cb_t *p_cb, const obx_triplet_t *p_items, uint8_t num, uint32_t timeout);

}  // namespace

/* ---- Sending ---- */

extern "C" uint8_t obx_ca_snd_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // Takes ownership of the packet whatever the outcome; a null packet sends nothing. The result is
  // 0 when the transport took the whole packet and OBX_CS_PART when a rest is still to go.
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  if (p_pkt == nullptr) return 0;
  const uint8_t code = obx_first_byte(p_pkt);
  // Remembered for obx_ca_notify_impl, which checks the response code against it, and for the
  // streamed PUT, where a final request gets no continue made up by the client.
  p_cb->final = (code & OBX_FINAL) != 0;
  OBX_TRACE_DEBUG("obx_ca_snd_req rsp_code: 0x%x final:%d", code, p_cb->final);
  // A SESSION request answered with a changed time-out brings the client
  // back to where it was.
  if (code == kObxSessionReq) p_cb->pre_sess_state = p_cb->prev_state;

  if (p_cb->p_saved_req != nullptr) GKI_freebuf(p_cb->p_saved_req);
  // Copied before the send, because the packet itself is handed to the transport.
  p_cb->p_saved_req = obx_dup_pkt(p_pkt);
  OBX_TRACE_DEBUG("event p_saved_req:%d, pkt:%d, final: %d", p_cb->p_saved_req != nullptr ? p_cb->p_saved_req->event : 0,
                  p_pkt->event, p_cb->final);

  if (p_cb->ll.p_txmsg != nullptr) {
    OBX_TRACE_WARNING("obx_ca_snd_req: a packet still going out is dropped");
    GKI_freebuf(p_cb->ll.p_txmsg);
  }
  p_cb->ll.p_txmsg = p_pkt;
  // This is the first request after a resume, so the mark ends here. obx_ca_abort has to test it
  // before calling this function.
  p_cb->srmp &= static_cast<uint8_t>(~OBX_SRMP_SESS_FST);
  // The number went into the packet when the prefix was made.
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) ++p_cb->ssn;

  if (p_cb->ll.p_send_fn == nullptr) {
    OBX_TRACE_ERROR("obx_ca_snd_req: no transport");
    GKI_freebuf(p_cb->ll.p_txmsg);
    p_cb->ll.p_txmsg = nullptr;
    return 0;
  }
  if (p_cb->ll.p_send_fn(&p_cb->ll)) return 0;
  // Part of the packet is still waiting. The client sits in PART and next_state names the state to
  // enter once the rest is out. Callers that want another state overwrite next_state after this
  // returns.
  p_cb->next_state = p_cb->state;
  return OBX_CS_PART;
}

// Continues a packet the transport could not take in one go. Once it is out, the work that piled
// up in PART is done in order: the real state is entered, a saved request is sent, then a waiting
// response is handled.
extern "C" uint8_t obx_ca_snd_part(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  // The transport still could not take everything, so the client stays in PART and next_state is
  // kept for the next try.
  if (p_cb->ll.p_txmsg != nullptr && p_cb->ll.p_send_fn != nullptr && !p_cb->ll.p_send_fn(&p_cb->ll)) return 0;
  // Events below can call the application, which may close the connection. A changed handle shows
  // that this control block no longer belongs to the same connection, and nothing more may be done
  // with it.
  const obx_handle_t handle = p_cb->ll.handle;
  // PART is left before the saved request is dispatched, so that the request meets the state it
  // was meant for.
  obx_csm_event(p_cb, OBX_CEVT_STATE, nullptr);
  if (p_cb->ll.handle != handle) return 0;

  // While a session is being created, p_next_req holds the CONNECT that obx_ca_session_ok or
  // obx_ca_session_fail sends after the answer. Sending it here would put it ahead of that answer.
  if (p_cb->p_next_req != nullptr && p_cb->sess_st != OBX_SESS_ST_CREATE_REQ) {
    obx_packet_t *p_next = p_cb->p_next_req;
    p_cb->p_next_req = nullptr;
    const uint8_t sm_evt = obx_api_evt_to_sm_evt(static_cast<uint8_t>(p_next->event));
    if (sm_evt != OBX_BAD_SM_EVT) {
      obx_csm_event(p_cb, sm_evt, p_next);
    } else {
      GKI_freebuf(p_next);
    }
    if (p_cb->ll.handle != handle) return 0;
  }

  // A response that arrived during PART takes precedence. Without one, a streamed PUT that is
  // neither final nor told to wait gets its continue now, because obx_ca_snd_put_req and
  // obx_ca_srm_put_req skip it when the send was partial.
  if (p_cb->ll.rx_q.count != 0) {
    obx_cl_proc_queued(p_cb);
  } else if (p_cb->state == OBX_CS_PUT_S && (p_cb->srm & OBX_SRM_WAIT_RSP) == 0 && !p_cb->final) {
    obx_cl_put_continue(p_cb);
  }
  return 0;
}

// There is one slot for a waiting request, so a newer one replaces the older.
extern "C" uint8_t obx_ca_save_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  if (p_cb->p_next_req != nullptr) {
    OBX_TRACE_WARNING("free next req: 0x%x", p_cb->p_next_req->event);
    GKI_freebuf(p_cb->p_next_req);
  }
  return obx_take(pp_pkt, &p_cb->p_next_req);
}

// Responses are added at the tail and obx_cl_proc_queued takes them from the front, so they are
// handled in order of arrival.
extern "C" uint8_t obx_ca_save_rsp(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_enqueue(&p_cb->ll.rx_q, *pp_pkt);
  *pp_pkt = nullptr;
  return 0;
}

// Turns next_state into the state change. Whoever raises OBX_CEVT_STATE must have set next_state
// first, as the partial send, the final-bit mismatch and the resume do.
extern "C" uint8_t obx_ca_state(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  return p_cb->next_state;
}

extern "C" uint8_t obx_ca_start_timer(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  obx_start_timer(&p_cb->ll);
  return 0;
}

extern "C" uint8_t obx_ca_close_port(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  // An id of 0 means there is no port to close.
  if (p_cb->ll.p_close_fn != nullptr && p_cb->ll.id != 0) p_cb->ll.p_close_fn(p_cb->ll.id);
  return 0;
}

/* ---- Reporting ---- */

namespace {

// Behind obx_ca_notify, also for the reports a client makes without a
// response (no packet: no final-bit check).
uint8_t obx_ca_notify_impl(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // State, event and response code are read once at the start, because the events and obx_cl_enter
  // calls below change the state while the report must still name the operation that was answered.
  const uint8_t state = p_cb->state;
  const uint8_t event = state < OBX_CS_MAX ? obx_cl_state_2_event_map[state] : 0;
  const uint8_t rsp = p_cb->rsp_code;
  OBX_TRACE_DEBUG("obx_ca_notify state: %s, prev_state: %s, rsp:0x%x, sess_st:%d, event:%d srm:0x%x",
                  obx_cl_get_state_name(state), obx_cl_get_state_name(p_cb->prev_state), rsp, p_cb->sess_st, event,
                  p_cb->srm);
  OBX_TRACE_DEBUG("ssn:0x%x/0x%x", p_cb->ssn, p_cb->param.ssn);

  // A response whose final bit contradicts the request closes the connection.
  if (*pp_pkt != nullptr && ((rsp == OBX_RSP_CONTINUE && p_cb->final && state == OBX_CS_PUT) ||
                             (!p_cb->final && rsp != OBX_RSP_CONTINUE))) {
    // For example, a request without the final bit answered with OBX_RSP_OK ends up here, since
    // only a continue fits it. A continue to a final request is refused in PUT but accepted in
    // GET, where a long object is sent in several responses.
    OBX_TRACE_ERROR("final:%d on the request mismatch the responde code:0x%x", p_cb->final, rsp);
    const obx_handle_t handle = p_cb->ll.handle;
    // NOT_CONN is entered before the report, so the application is called with the connection
    // already counted as gone. The TX_EMPTY event follows if the handle is unchanged.
    p_cb->next_state = OBX_CS_NOT_CONN;
    obx_csm_event(p_cb, OBX_CEVT_STATE, nullptr);
    obx_packet_t *p_pkt = *pp_pkt;
    *pp_pkt = nullptr;
    obx_cl_report(p_cb, event, rsp, p_cb->param, p_pkt);
    if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_TX_EMPTY, nullptr);
    return 0;
  }
  // States without an event report nothing, and the packet stays in *pp_pkt for the caller.
  if (event == 0) return 0;

  if (state == OBX_CS_NOT_CONN) {
    // A DISCONNECT was answered while a session is still active. The packet is left in *pp_pkt and
    // the event in api_evt, to be reported later.
    if (p_cb->sess_st == OBX_SESS_ST_ACTIVE && p_cb->prev_state == OBX_CS_DISCNT_RS) {
      // The session is closed first; the DISCONNECT is reported once this
      // dispatch ends.
      p_cb->api_evt = event;
      obx_ca_close_sess_req(p_cb);
      return 0;
    }
    const obx_handle_t handle = p_cb->ll.handle;
    obx_packet_t *p_pkt = *pp_pkt;
    *pp_pkt = nullptr;
    obx_cl_report(p_cb, event, rsp, p_cb->param, p_pkt);
    if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_TX_EMPTY, nullptr);
    return 0;
  }

  // A failed CONNECT is reported first, and the connection is then taken down unless the
  // application already did so in its callback.
  if (state == OBX_CS_CONN_RS && rsp == OBX_RSP_FAILED) {
    const obx_handle_t handle = p_cb->ll.handle;
    obx_packet_t *p_pkt = *pp_pkt;
    *pp_pkt = nullptr;
    obx_cl_report(p_cb, event, rsp, p_cb->param, p_pkt);
    if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_DISCNT_R, nullptr);
    return 0;
  }

  if (state == OBX_CS_ABORT_RS) {
    // Keeps the enable bit alone: engagement, waiting and holding belong to the operation that was
    // aborted, while the permission to use single response mode outlives it.
    p_cb->srm &= OBX_SRM_ENABLE;
    OBX_TRACE_DEBUG("(ab) disengage srm:0x%x", p_cb->srm);
  } else if (obx_is_one_of(state, {OBX_CS_PUT_RS, OBX_CS_GET_RS, OBX_CS_PUT, OBX_CS_GET, OBX_CS_PUT_S, OBX_CS_GET_S})) {
    // A continue means that the operation goes on, so this branch reports at once and returns 0
    // instead of going back to CONN.
    if (rsp == OBX_RSP_CONTINUE) {
      if (p_cb->srm & OBX_SRM_ENGAGE) {
        // In a streamed PUT the server should stay silent until the end. The test for a packet
        // tells a real response from the continue that obx_cl_put_continue makes up, which passes
        // through here too.
        if (state == OBX_CS_PUT_S && (p_cb->srm & OBX_SRM_WAIT_RSP) == 0 && *pp_pkt != nullptr) {
          OBX_TRACE_ERROR("unexpected PUT response. disconnect now!!");
          obx_drop(pp_pkt);
          obx_ca_close_port(p_cb, pp_pkt);
          return 0;
        }
        // The first continue after engagement moves an ordinary operation to its streaming state.
        // The event was looked up before, and both states map to the same one.
        if (state == OBX_CS_PUT) obx_cl_enter(p_cb, OBX_CS_PUT_S);
        if (state == OBX_CS_GET) obx_cl_enter(p_cb, OBX_CS_GET_S);
        // A wait holds for one response. It is cleared here and set again only if this exchange
        // left OBX_SRMP_WAIT in srmp, which is used up at the same time.
        p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_RSP);
        if (p_cb->srmp != 0 && (p_cb->srmp & OBX_SRMP_WAIT)) {
          p_cb->srm |= OBX_SRM_WAIT_RSP;
          p_cb->srmp &= static_cast<uint8_t>(~OBX_SRMP_WAIT);
        }
      }
      obx_packet_t *p_pkt = *pp_pkt;
      *pp_pkt = nullptr;
      // Copied and cleared before the callback, so that a request the application makes from
      // inside it starts with an empty parameter.
      const obx_evt_param_t param = p_cb->param;
      p_cb->param = obx_evt_param_t{};
      obx_cl_report(p_cb, event, rsp, param, p_pkt);
      return 0;
    }
    // Any code but continue ends the operation, and single response mode is disengaged with it.
    // The next operation has to engage again.
    p_cb->srm &= OBX_SRM_ENABLE;
    OBX_TRACE_DEBUG("disengage srm:0x%x", p_cb->srm);
  }
  // The event is left in api_evt and the packet in *pp_pkt instead of being reported here. The
  // client thus asks for CONN before the application hears of the result.
  p_cb->api_evt = event;
  OBX_TRACE_DEBUG("ssn:0x%x", p_cb->param.ssn);
  return OBX_CS_CONN;
}

}  // namespace

extern "C" uint8_t obx_ca_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) { return obx_ca_notify_impl(p_cb, pp_pkt); }

extern "C" uint8_t obx_ca_fail_rsp(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  p_cb->srm &= OBX_SRM_ENABLE;
  // An unauthorized answer with a challenge asks for a password and waits in OP_UNAUTH. Without a
  // challenge there is nothing to answer, so it is reported like any other failure.
  if (p_cb->rsp_code == OBX_RSP_UNAUTHORIZED && obx_has_challenge(*pp_pkt)) {
    obx_keep_auth(p_cb, *pp_pkt);
    p_cb->api_evt = OBX_PASSWORD_EVT;
    return OBX_CS_OP_UNAUTH;
  }
  p_cb->api_evt = obx_cl_state_2_event_map[p_cb->state];
  return OBX_CS_CONN;
}

/* ---- Connecting ---- */

extern "C" uint8_t obx_ca_connect_ok(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // With a session, the application gets two reports: the session's creation, then the CONNECT.
  // The first waits until now because the connection id and the peer's MTU, which a later resume
  // needs, are known only after the CONNECT.
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) {
    obx_write_be32(p_cb->sess_info.conn_id, p_cb->conn_id);
    // Stored high byte first: an MTU of 1024 becomes 0x04, 0x00. obx_cl_resume puts the two bytes
    // together again.
    p_cb->sess_info.peer_mtu[0] = static_cast<uint8_t>(p_cb->ll.tx_mtu >> 8);
    p_cb->sess_info.peer_mtu[1] = static_cast<uint8_t>(p_cb->ll.tx_mtu);
    obx_evt_param_t param = obx_sess_param(p_cb, OBX_SESS_OP_CREATE, obx_read_be32(p_cb->sess_info.timeout), 0, p_cb->ssn);
    // The creation is reported with number 0, although p_cb->ssn may have been counted up by the
    // CONNECT since.
    param.sess.ssn = 0;
    const obx_handle_t handle = p_cb->ll.handle;
    obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, p_cb->rsp_code, param, nullptr);
    if (p_cb->ll.handle != handle) return 0;
  }
  return obx_ca_notify_impl(p_cb, pp_pkt);
}

extern "C" uint8_t obx_ca_connect_fail(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  if (p_cb->rsp_code == OBX_RSP_UNAUTHORIZED && obx_has_challenge(*pp_pkt)) {
    obx_keep_auth(p_cb, *pp_pkt);
    p_cb->api_evt = OBX_PASSWORD_EVT;
    // The connection stays up for the password, and the response is left in *pp_pkt to go with the
    // event.
    return 0;
  }
  const obx_handle_t handle = p_cb->ll.handle;
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  obx_cl_report(p_cb, OBX_CONNECT_RSP_EVT, p_cb->rsp_code, p_cb->param, p_pkt);
  p_cb->param = obx_evt_param_t{};
  if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_DISCNT_R, nullptr);
  return 0;
}

// op(1) len(2) [Session Sequence Number(2)] [Connection Id(5)]
extern "C" uint8_t obx_ca_discnt_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_drop(pp_pkt);
  // Read before digest_state is cleared below. A DISCONNECT request is sent only after a failed
  // digest; in other cases the port is simply closed.
  const bool send = p_cb->digest_state == OBX_DIGEST_FAILED;
  p_cb->wait_digest = false;
  p_cb->digest_state = 0;
  if (!send) {
    obx_ca_close_port(p_cb, pp_pkt);
    return OBX_CS_NOT_CONN;
  }
  // Room for 3 bytes of opcode and length plus at most 7 bytes of ids: 2 for the sequence number
  // and 5 for the connection id.
  uint8_t prefix[10];
  qx::ByteWriter w(prefix, sizeof(prefix));
  w.write_u8(OBX_REQ_DISCONNECT | OBX_FINAL);
  w.write_be16(0);
  uint8_t ids[7];
  w.write_bytes(ids, obx_cl_add_ids(p_cb, ids, true));
  obx_packet_t *p_pkt = obx_cl_prepend_msg(p_cb, nullptr, prefix, static_cast<uint16_t>(w.ptr() - prefix));
  if (p_pkt == nullptr) {
    obx_ca_close_port(p_cb, pp_pkt);
    return OBX_CS_NOT_CONN;
  }
  // The packet's event gives its response timer the DISCONNECT's 5 s.
  p_pkt->event = OBX_DISCONNECT_REQ_EVT;
  const uint8_t result = obx_ca_snd_req(p_cb, &p_pkt);
  return result != 0 ? result : OBX_CS_DISCNT_RS;
}

extern "C" uint8_t obx_ca_abort(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // The mask removes the link-loss mark in bit 7, so the comparison sees the plain state. If the
  // saved state was CONN, no operation was interrupted and there is nothing to abort at the
  // server.
  if ((p_cb->srmp & OBX_SRMP_SESS_FST) && (p_cb->sess_info.saved_state & 0x7F) != OBX_CS_CONN) {
    // A resumed session whose interrupted operation may still run at the
    // server: the ABORT goes out.
    obx_cl_enter(p_cb, OBX_CS_ABORT_RS);
    // ABORT_RS had to be entered first, since obx_ca_snd_req copies the current state into
    // next_state when the send is partial.
    return obx_ca_snd_req(p_cb, pp_pkt);
  }
  p_cb->srmp &= static_cast<uint8_t>(~OBX_SRMP_SESS_FST);
  obx_drop(pp_pkt);
  // Nothing to abort: answered here, as the server would.
  p_cb->rsp_code = OBX_RSP_OK;
  // With no packet the final-bit check is skipped, so the made-up OK passes whatever the last
  // request was.
  p_cb->param = obx_evt_param_t{};
  return obx_ca_notify_impl(p_cb, pp_pkt);
}

/* ---- Link loss ---- */

extern "C" uint8_t obx_ca_connect_error(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_evt_param_t param = p_cb->param;
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) {
    // The session survives for a later resume.
    uint8_t saved = p_cb->prev_state == OBX_CS_PART ? p_cb->next_state : p_cb->prev_state;
    // Bit 7 marks a loss outside single response mode, where one request may or may not have
    // reached the server. obx_cl_resume then accepts a sequence number that is off by one.
    if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
      saved |= 0x80;
    } else if (saved == OBX_CS_GET_S) {
      p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
    }
    p_cb->sess_info.saved_state = saved;
    p_cb->sess_info.saved_srm = p_cb->srm;
    OBX_TRACE_DEBUG("obx_ca_connect_error saved state:0x%x, srm:0x%x", saved, p_cb->srm);
    // The control block gives up the session, but the report below names it as ACTIVE, since that
    // is how the application may resume it.
    p_cb->sess_st = OBX_SESS_ST_NONE;
    param = obx_sess_param(p_cb, OBX_SESS_OP_NONE, obx_cb.sess_tout_val, 0, p_cb->ssn);
    param.sess.sess_st = OBX_SESS_ST_ACTIVE;
    const obx_handle_t handle = p_cb->ll.handle;
    // Reported before the control block is freed, because the parameter points to the session data
    // inside it.
    obx_cl_report(p_cb, OBX_SESSION_INFO_EVT, OBX_RSP_OK, param, nullptr);
    if (p_cb->ll.handle != handle) return 0;
  }
  // Callback, handle and packet are taken out first, since obx_cl_free_cb gives up the control
  // block. The application is thus told after the block is released.
  obx_client_cback_t *p_cback = p_cb->p_cback;
  const obx_handle_t handle = p_cb->ll.handle;
  obx_packet_t *p_pkt = *pp_pkt;
  *pp_pkt = nullptr;
  obx_cl_free_cb(p_cb);
  if (p_cback != nullptr)
    p_cback(handle, OBX_CLOSE_IND_EVT, 0, param, p_pkt);
  else if (p_pkt != nullptr)
    GKI_freebuf(p_pkt);
  return 0;
}

/* ---- Single response mode ---- */

extern "C" uint8_t obx_ca_snd_put_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  const uint8_t result = obx_ca_snd_req(p_cb, pp_pkt);
  if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) return result;
  if (result == OBX_CS_PART) {
    // Replaces the state obx_ca_snd_req noted, so that obx_ca_snd_part ends in PUT_S and reports
    // the continue itself.
    p_cb->next_state = OBX_CS_PUT_S;
    return result;
  }
  // PUT_S is entered here rather than returned: the continue must be reported in that state, and
  // the application may send its next PUT from the callback. Returning a state afterwards would
  // overwrite what that PUT caused.
  obx_cl_enter(p_cb, OBX_CS_PUT_S);
  if ((p_cb->srm & OBX_SRM_WAIT_RSP) == 0) obx_cl_put_continue(p_cb);
  return 0;
}

extern "C" uint8_t obx_ca_srm_put_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  const uint8_t result = obx_ca_snd_req(p_cb, pp_pkt);
  // The final PUT gets no made-up continue, because the server answers it for real. A partial send
  // gets its continue later, from obx_ca_snd_part.
  if (result == 0 && !p_cb->final && (p_cb->srm & OBX_SRM_WAIT_RSP) == 0) obx_cl_put_continue(p_cb);
  return result;
}

extern "C" uint8_t obx_ca_srm_put_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  return obx_ca_notify_impl(p_cb, pp_pkt);
}

extern "C" uint8_t obx_ca_snd_get_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  const uint8_t result = obx_ca_snd_req(p_cb, pp_pkt);
  // Tests the enable bit, not engagement: the server's answer is not known yet. GET_S is entered
  // on the assumption that it agrees, and obx_ca_srm_get_notify falls back to GET if it did not.
  if ((p_cb->srm & OBX_SRM_ENABLE) == 0) return result;
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
  if (result == OBX_CS_PART) {
    p_cb->next_state = OBX_CS_GET_S;
    return result;
  }
  return OBX_CS_GET_S;
}

extern "C" uint8_t obx_ca_srm_get_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // HOLD means that the application already has a response and has not asked for another. This GET
  // is that request, so the next response may be reported.
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
  // A GET asking the server to wait goes out: the server sends its next
  // part only for it.
  uint8_t wait = 0;
  if (*pp_pkt != nullptr && OBX_Read1ByteHdr(*pp_pkt, OBX_HI_SRM_PARAM, &wait) && wait == 1) {
    const uint8_t result = obx_ca_snd_req(p_cb, pp_pkt);
    // A response may have been held back in the queue already. It is handled once the GET has gone
    // out completely.
    if (result == 0) obx_cl_proc_queued(p_cb);
    return result;
  }
  // The server streams: the application's GET only asks for the next response.
  obx_start_timer(&p_cb->ll);
  // The GET is not sent, yet it still counts as a request in the session's numbering.
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) ++p_cb->ssn;
  obx_drop(pp_pkt);
  obx_cl_proc_queued(p_cb);
  return 0;
}

extern "C" uint8_t obx_ca_srm_get_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_WAIT_RSP);
  if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
    // The server did not engage: an ordinary GET from here on.
    obx_cl_enter(p_cb, OBX_CS_GET);
    return obx_ca_notify_impl(p_cb, pp_pkt);
  }
  // The response goes back to the head of the queue, since it was the next in order and others may
  // already wait behind it.
  if (p_cb->srm & OBX_SRM_HOLD) {
    // The application has not asked for the next response yet.
    if (*pp_pkt != nullptr) GKI_enqueue_head(&p_cb->ll.rx_q, *pp_pkt);
    *pp_pkt = nullptr;
    return 0;
  }
  // Set before the report, because the application may ask for the next response from inside the
  // callback, which clears HOLD. Setting it afterwards would undo that and stall the transfer.
  p_cb->srm |= OBX_SRM_HOLD;
  return obx_ca_notify_impl(p_cb, pp_pkt);
}

extern "C" uint8_t obx_ca_srm_snd_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  p_cb->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
  const uint8_t result = obx_ca_snd_req(p_cb, pp_pkt);
  // Every queued response belongs to the interrupted operation: left in
  // the queue they would hold the answer to this request behind them.
  bool dropped = false;
  while (void *p_dropped = GKI_dequeue(&p_cb->ll.rx_q)) {
    GKI_freebuf(p_dropped);
    dropped = true;
  }
  // One call after the queue is empty is enough to let the peer send again.
  if (dropped) obx_flow_control(&p_cb->ll);
  return result;
}

/* ---- Reliable sessions ---- */

extern "C" uint8_t obx_ca_session_ok(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  obx_triplet_t items[kObxMaxSessItems];
  // On input the room in items, on output the number read. Without the header it becomes 0, and
  // every later lookup then finds nothing.
  uint8_t num = kObxMaxSessItems;
  if (!OBX_ReadTriplet(*pp_pkt, OBX_HI_SESSION_PARAM, items, &num)) num = 0;
  // A set-timeout agrees from what it asked for, anything else from the
  // session's time-out.
  uint32_t timeout = p_cb->sess_st == OBX_SESS_ST_TIMEOUT_REQ ? p_cb->sess_tout_req : 0;
  obx_read_timeout(items, num, &timeout, p_cb->sess_info.timeout);
  const uint8_t rsp = p_cb->rsp_code;
  const obx_handle_t handle = p_cb->ll.handle;

  switch (p_cb->sess_st) {
    case OBX_SESS_ST_SUSPEND_REQ:
      obx_drop(pp_pkt);
      p_cb->sess_st = OBX_SESS_ST_SUSPENDED;
      // The mode at the time of the suspension is kept for obx_cl_resume, which decides from it
      // how to check the sequence number.
      p_cb->sess_info.saved_srm = p_cb->srm;
      OBX_TRACE_DEBUG("suspend saved st:%d, srm:0x%x", p_cb->sess_info.saved_state, p_cb->srm);
      obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, rsp, obx_sess_param(p_cb, OBX_SESS_OP_SUSPEND, timeout, 0, p_cb->ssn),
                    nullptr);
      if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_TX_EMPTY, nullptr);
      return 0;

    case OBX_SESS_ST_CLOSE_REQ:
      obx_drop(pp_pkt);
      p_cb->sess_st = OBX_SESS_ST_NONE;
      p_cb->ssn = 0;
      obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, rsp, obx_sess_param(p_cb, OBX_SESS_OP_CLOSE, timeout, 0, 0), nullptr);
      if (p_cb->ll.handle == handle) obx_csm_event(p_cb, OBX_CEVT_TX_EMPTY, nullptr);
      return 0;

    case OBX_SESS_ST_CREATE_REQ: {
      const uint8_t id = obx_sess_item(items, num, OBX_TAG_SESS_PARAM_SESS_ID, kObxSessIdLen, kObxSessIdLen);
      const uint8_t addr = obx_sess_item(items, num, OBX_TAG_SESS_PARAM_ADDR, BD_ADDR_LEN, BD_ADDR_LEN);
      const uint8_t nonce = obx_sess_item(items, num, OBX_TAG_SESS_PARAM_NONCE, kObxMinNonceLen, kObxMaxNonceLen);
      bool match = false;
      // All three items are needed. The session id is computed again from both addresses and both
      // nonces, and the session is accepted only if it equals the one the server sent.
      if (id < num && addr < num && nonce < num) {
        BD_ADDR local;
        BTM_GetLocalDeviceAddr(local);
        uint8_t own_nonce[4];
        obx_write_be32(own_nonce, p_cb->nonce);
        uint8_t sess_id[kObxSessIdLen];
        obx_session_id(sess_id, local, own_nonce, sizeof(own_nonce), items[addr].p_array, items[nonce].p_array,
                       items[nonce].len);
        OBX_TRACE_DEBUG("verify session id");
        obxu_dump_hex(sess_id, "cl sess id", kObxSessIdLen);
        obxu_dump_hex(items[id].p_array, "sr sess id", kObxSessIdLen);
        match = memcmp(sess_id, items[id].p_array, kObxSessIdLen) == 0;
        if (match) memcpy(p_cb->sess_info.sess_id, sess_id, kObxSessIdLen);
      }
      if (!match) {
        obx_drop(pp_pkt);
        // A wrong or incomplete answer is treated like one that never came.
        obx_csm_event(p_cb, OBX_CEVT_TIMEOUT, nullptr);
        return 0;
      }
      // Number and state must be set before obx_ca_connect_req runs, because in an active session
      // it writes the number into the CONNECT, which therefore carries 0.
      p_cb->ssn = 0;
      p_cb->sess_st = OBX_SESS_ST_ACTIVE;
      OBX_TRACE_DEBUG("freeing received packet");
      obx_drop(pp_pkt);
      // The application's CONNECT waited here while the session was created. The slot is emptied
      // first, since obx_ca_connect_req takes over the packet.
      obx_packet_t *p_connect = p_cb->p_next_req;
      p_cb->p_next_req = nullptr;
      obx_ca_connect_req(p_cb, p_connect);
      return 0;
    }

    case OBX_SESS_ST_RESUME_REQ: {
      // The packet is dropped after the call, because the items are still read there.
      const uint8_t result = obx_cl_resume(p_cb, items, num, timeout);
      obx_drop(pp_pkt);
      return result;
    }

    case OBX_SESS_ST_TIMEOUT_REQ:
      obx_drop(pp_pkt);
      return obx_cl_timeout_done(p_cb, rsp, timeout);

    // An answer in a session state that awaits none fails the exchange.
    default:
      obx_drop(pp_pkt);
      obx_csm_event(p_cb, OBX_CEVT_TIMEOUT, nullptr);
      return 0;
  }
}

namespace {

// The RESUME was answered: the sequence number agreed, SRM and the state
// before the suspension restored. The result is the state to resume in, or
// 0 when the answer failed the exchange.
uint8_t obx_cl_resume(obx_client_cb_t *p_cb, const obx_triplet_t *p_items, uint8_t num, uint32_t timeout) {
  // The server's next sequence number must be exactly one byte long; without it the two sides
  // cannot be aligned.
  const uint8_t i = obx_sess_item(p_items, num, OBX_TAG_SESS_PARAM_NSEQNUM, 1, 1);
  if (i == num) {
    OBX_TRACE_ERROR("RESUME:do not have valid NSSN tag");
    obx_csm_event(p_cb, OBX_CEVT_TIMEOUT, nullptr);
    return 0;
  }
  const uint8_t nssn = p_items[i].p_array[0];
  uint8_t reported_nssn = nssn;
  uint32_t offset = 0;
  const uint8_t saved_state = p_cb->sess_info.saved_state;
  if (p_cb->sess_info.saved_srm & OBX_SRM_ENGAGE) {
    offset = obx_read_obj_offset(p_items, num);
    OBX_TRACE_DEBUG("RESUME:SRM is engaged and object offset:0x%x (0x%x)", offset, nssn);
    // In streaming mode the numbers of both sides may have drifted apart, so the server's is
    // adopted as it stands, and the object offset tells how far the transfer got.
    p_cb->ssn = nssn;
  } else if (nssn == p_cb->ssn) {
    OBX_TRACE_DEBUG("RESUME:nssn matches expected ssn");
  } else if ((saved_state & 0x80) && p_cb->ssn == static_cast<uint8_t>(nssn + 1)) {
    // A link loss: the last request may not have reached the server.
    OBX_TRACE_DEBUG("RESUME:nssn matches expected(ssn-1)");
    // For example, the client counted up to 6 and the server expects 5: the last request was lost,
    // so the client steps back to 5. The cast makes this work across the wrap too, with 0 here and
    // 255 there.
    --p_cb->ssn;
  } else if ((saved_state & 0x80) && nssn == static_cast<uint8_t>(p_cb->ssn + 1)) {
    OBX_TRACE_DEBUG("RESUME:nssn matches expected(ssn+1)");
    // For example, the client stands at 6 and the server expects 7: the server is one ahead. The
    // client keeps its 6, and the application is told 6 as well.
    reported_nssn = static_cast<uint8_t>(nssn - 1);
  } else {
    // Any other distance means that requests are missing or do not belong to this session, so the
    // resume fails.
    OBX_TRACE_ERROR("RESUME:bad NSSN:%d (%d)", nssn, p_cb->ssn);
    obx_csm_event(p_cb, OBX_CEVT_TIMEOUT, nullptr);
    return 0;
  }

  p_cb->sess_st = OBX_SESS_ST_ACTIVE;
  p_cb->srm = p_cb->sess_info.saved_srm;
  p_cb->sess_info.saved_state = static_cast<uint8_t>(saved_state & 0x7F);
  uint8_t resume_state = p_cb->sess_info.saved_state;
  if ((p_cb->srm & OBX_SRM_ENGAGE) == 0) {
    // Without streaming, the client resumes idle in CONN. The mark lets obx_ca_abort know that an
    // interrupted operation may still have to be aborted at the server.
    resume_state = OBX_CS_CONN;
    p_cb->srmp |= OBX_SRMP_SESS_FST;
  } else if (resume_state == OBX_CS_GET_S) {
    // The resumed GET waits until the application asks for data. That GET counts the number up by
    // one, so it is lowered here: from 5 to 4, and back to 5 with the GET.
    p_cb->srm |= OBX_SRM_HOLD;
    --p_cb->ssn;
  }
  const obx_handle_t handle = p_cb->ll.handle;
  obx_evt_param_t param = obx_sess_param(p_cb, OBX_SESS_OP_RESUME, timeout, offset, reported_nssn);
  // The number the parameter took from p_cb may have been lowered for the GET above; the
  // application is given the agreed one.
  param.sess.ssn = reported_nssn;
  obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, p_cb->rsp_code, param, nullptr);
  if (p_cb->ll.handle != handle) return 0;

  // No CONNECT is exchanged on a resume, so the MTU comes from the saved session data. The
  // application still gets a connect report below, to learn that the connection can be used.
  p_cb->ll.tx_mtu = static_cast<uint16_t>((p_cb->sess_info.peer_mtu[0] << 8) | p_cb->sess_info.peer_mtu[1]);
  OBX_TRACE_DEBUG("RESUME: tx_mtu: %d", p_cb->ll.tx_mtu);
  obx_evt_param_t conn{};
  conn.conn.ssn = p_cb->ssn;
  memcpy(conn.conn.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
  conn.conn.mtu = p_cb->ll.tx_mtu;
  conn.conn.handle = handle;
  obx_cl_report(p_cb, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, conn, nullptr);
  if (p_cb->ll.handle != handle) return 0;
  // The client goes through CONN before the resumed state is returned and entered.
  p_cb->next_state = OBX_CS_CONN;
  obx_csm_event(p_cb, OBX_CEVT_STATE, nullptr);
  return resume_state;
}

}  // namespace

extern "C" uint8_t obx_ca_session_cont(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  if (*pp_pkt == nullptr) return 0;
  // A continue that arrives while a SUSPEND awaits its answer belongs to the operation being
  // suspended.
  if (p_cb->sess_st == OBX_SESS_ST_SUSPEND_REQ) {
    const uint8_t interrupted = p_cb->sess_info.saved_state & 0x7F;
    if (interrupted == OBX_CS_GET_S) {
      if (p_cb->srm & OBX_SRM_HOLD) {
        // As in obx_ca_srm_get_notify, a response nobody has asked for goes back to the head of
        // the queue.
        GKI_enqueue_head(&p_cb->ll.rx_q, *pp_pkt);
        *pp_pkt = nullptr;
        return 0;
      }
      p_cb->srm |= OBX_SRM_HOLD;
    }
    if (interrupted == OBX_CS_GET_S || interrupted == OBX_CS_GET_RS) {
      obx_packet_t *p_pkt = *pp_pkt;
      *pp_pkt = nullptr;
      const obx_evt_param_t param = p_cb->param;
      p_cb->param = obx_evt_param_t{};
      // The GET event is named outright, because the state map would give the session event in
      // this state.
      obx_cl_report(p_cb, OBX_GET_RSP_EVT, p_cb->rsp_code, param, p_pkt);
      return 0;
    }
  }
  obx_drop(pp_pkt);
  return 0;
}

// Lets the application go on fetching streamed GET responses while the suspension is under way. In
// other cases the request has no use here and is dropped.
extern "C" uint8_t obx_ca_session_get(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  if (p_cb->sess_st == OBX_SESS_ST_SUSPEND_REQ && (p_cb->sess_info.saved_state & 0x7F) == OBX_CS_GET_S)
    return obx_ca_srm_get_req(p_cb, pp_pkt);
  obx_drop(pp_pkt);
  return 0;
}

extern "C" uint8_t obx_ca_session_fail(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt) {
  // Both are saved first, as the session state is changed below and decides what the failure
  // means.
  const uint8_t old = p_cb->sess_st;
  const uint8_t rsp = p_cb->rsp_code;
  obx_drop(pp_pkt);
  if (old == OBX_SESS_ST_TIMEOUT_REQ) {
    // A refused time-out leaves the session as it was.
    uint32_t timeout = obx_read_be32(p_cb->sess_info.timeout);
    return obx_cl_timeout_done(p_cb, rsp, timeout);
  }
  p_cb->sess_st = OBX_SESS_ST_NONE;
  OBX_TRACE_DEBUG("obx_ca_session_fail, sess_st:%d->%d", old, p_cb->sess_st);
  const obx_handle_t handle = p_cb->ll.handle;
  // A refused CREATE goes on without a session. If the code is OBX_RSP_OK, the refusal did not
  // come from the server's answer code, and the case falls through to closing the port.
  if (old == OBX_SESS_ST_CREATE_REQ && rsp != OBX_RSP_OK) {
    // The server has no sessions: a plain CONNECT.
    obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, rsp, obx_sess_param(p_cb, OBX_SESS_OP_CREATE, 0, 0, 0), nullptr);
    if (p_cb->ll.handle != handle) return 0;
    obx_packet_t *p_connect = p_cb->p_next_req;
    p_cb->p_next_req = nullptr;
    // The session state is NONE by now, so this CONNECT carries no sequence number.
    obx_ca_connect_req(p_cb, p_connect);
    return 0;
  }
  // Reported as failed whatever code the server sent, and the port is closed afterwards unless the
  // application already changed the connection.
  obx_cl_report(p_cb, OBX_SESSION_RSP_EVT, OBX_RSP_FAILED,
                obx_sess_param(p_cb, OBX_SESS_OP_NONE, 0, 0, 0), nullptr);
  if (p_cb->ll.handle == handle) obx_ca_close_port(p_cb, pp_pkt);
  return 0;
}

/* ---- Requests the client builds itself ---- */

// op(1) len(2) version(1) flags(1) mtu(2) [Session Sequence Number(2)]
extern "C" obx_status_t obx_ca_connect_req(obx_client_cb_t *p_cb, obx_packet_t *p_pkt) {
  // Seven fixed bytes, plus two for the sequence number in an active session.
  uint8_t prefix[9];
  qx::ByteWriter w(prefix, sizeof(prefix));
  w.write_u8(OBX_REQ_CONNECT | OBX_FINAL);
  w.write_be16(0);
  w.write_u8(OBX_VERSION);
  w.write_u8(0);
  w.write_be16(p_cb->ll.rx_mtu);
  if (p_cb->sess_st == OBX_SESS_ST_ACTIVE) {
    w.write_u8(OBX_HI_SESSION_SN);
    w.write_u8(p_cb->ssn);
  }
  obx_packet_t *p_req = obx_cl_prepend_msg(p_cb, p_pkt, prefix, static_cast<uint16_t>(w.ptr() - prefix));
  if (p_req == nullptr) {
    // The packet is freed on failure as well, so the caller has given it up in either case.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  p_req->event = OBX_CONNECT_REQ_EVT;
  obx_csm_event(p_cb, OBX_CEVT_CONN_R, p_req);
  return OBX_STATUS_OK;
}

// op(1) len(2) Session Parameters(3 + 3): Session Opcode CLOSE
extern "C" void obx_ca_close_sess_req(obx_client_cb_t *p_cb) {
  static const uint8_t kClose[] = {OBX_SESS_OP_CLOSE};
  obx_triplet_t item = {OBX_TAG_SESS_PARAM_SESS_OP, 1, const_cast<uint8_t *>(kClose)};
  obx_packet_t *p_pkt = OBX_HdrInit(p_cb->ll.handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return;
  OBX_AddTriplet(p_pkt, OBX_HI_SESSION_PARAM, &item, 1);
  const uint8_t prefix[3] = {kObxSessionReq, 0, 0};
  p_pkt = obx_cl_prepend_msg(p_cb, p_pkt, prefix, sizeof(prefix));
  if (p_pkt == nullptr) return;
  // Set once the packet is complete, so a failure before this leaves the session state as it was.
  // It also keeps obx_ca_snd_req from counting this request, since it numbers requests only while
  // the session is ACTIVE.
  p_cb->sess_st = OBX_SESS_ST_CLOSE_REQ;
  p_pkt->event = OBX_SESSION_REQ_EVT;
  obx_csm_event(p_cb, OBX_CEVT_SESS_R, p_pkt);
}
