// The OBEX server interface: starting and stopping servers, keeping
// suspended reliable sessions, and the responses to the indications.
#include <string.h>

#include <algorithm>

#include "btu.h"
#include "l2c_api.h"
#include "obx_cb.h"
#include "port_api.h"

namespace {

// The all-0xFF address is given to obx_open_port in place of a peer address when a server starts,
// since no client is known yet.
constexpr BD_ADDR kObxBdAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A marker kept in target_len, not a real length. Code that uses target_len as a byte count has to
// rule this value out first, and a stored target must stay shorter than 0xFF bytes.
constexpr uint8_t kObxAnyTarget = 0xFF;

// Accepts null because the response calls may be made without a packet, which lets their error
// paths free it unconditionally.
void obx_free(obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// Entries in sess[] are 1-based indexes into obx_cb.sr_sess, with 0 meaning no session: an entry
// of 3 selects sr_sess[2].
obx_server_sess_cb_t *obx_first_scb(const obx_server_cb_t *p_srv) {
  return p_srv->sess[0] != 0 ? &obx_cb.sr_sess[p_srv->sess[0] - 1] : nullptr;
}

// rsp(1) len(2) [Session Sequence Number(2)] [Single Response Mode(2)]
obx_status_t obx_prepend_rsp_msg(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_packet_t *p_pkt) {
  // Takes ownership of p_pkt on every path: it is freed on an error, or handed to the state
  // machine inside the response. The ignored-event test comes before any session field is touched,
  // so a response in the wrong state changes nothing.
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
  if (p_scb == nullptr || obx_ssm_is_ignored(p_scb->state, event)) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  // Sized for the largest case: 3 bytes of code and length, 2 for the sequence number and 2 for
  // Single Response Mode, 7 in all. Any further header needs a bigger array.
  uint8_t prefix[7];
  uint16_t len = 0;
  prefix[len++] = static_cast<uint8_t>(rsp_code | OBX_FINAL);
  prefix[len++] = 0;
  prefix[len++] = 0;
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE || p_scb->sess_st == OBX_SESS_ST_SUSPEND_PENDING) {
    prefix[len++] = OBX_HI_SESSION_SN;
    // Announces the next expected sequence number. The cast makes it wrap in one byte, so 255 is
    // followed by 0.
    prefix[len++] = static_cast<uint8_t>(p_scb->ssn + 1);
  }
  if (event == OBX_SEVT_DISCNT_C) p_scb->conn_id = 0;
  // A pending Single Response Mode request is used up by the first response, whatever its code.
  // Only a CONTINUE response engages the mode and sends the header with value 1; for any other
  // code the request is simply dropped. A PUT also sets OBX_SRM_NEXT.
  if (p_scb->srm & OBX_SRM_REQING) {
    p_scb->srm &= static_cast<uint8_t>(~OBX_SRM_REQING);
    if ((rsp_code & ~OBX_FINAL) == OBX_RSP_CONTINUE) {
      p_scb->srm |= OBX_SRM_ENGAGE;
      prefix[len++] = OBX_HI_SRM;
      prefix[len++] = 1;
      if (event == OBX_SEVT_PUT_C) p_scb->srm |= OBX_SRM_NEXT;
    }
  }
  // A caller with no headers to send may pass null; an empty packet is then created to carry the
  // prefix.
  if (p_pkt == nullptr) p_pkt = OBX_HdrInit(handle, OBX_MIN_MTU);
  obx_packet_t *p_rsp = p_pkt != nullptr ? obx_sr_prepend_msg(p_pkt, prefix, len) : nullptr;
  if (p_rsp == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  // The packet's event is the state machine event plus one, so the OBX_SEVT_*_C values and the
  // response events must keep this offset when either list changes.
  p_rsp->event = static_cast<uint16_t>(event + 1);
  obx_ssm_event(p_scb, event, p_rsp);
  return OBX_STATUS_OK;
}

}  // namespace

// rsp(1) len(2) version(1) flags(1) mtu(2) [Session Sequence Number(2)]
// [Connection Id(5)] headers [Who]
extern "C" obx_packet_t *obx_conn_rsp(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb, uint8_t rsp_code,
                                      obx_packet_t *p_pkt) {
  // Like the other response builder, this consumes p_pkt: it comes back as part of the response or
  // is freed on failure, so the caller must not free it after a null return.
  if (p_pkt == nullptr) p_pkt = OBX_HdrInit(p_scb->ll.handle, OBX_MIN_MTU);
  if (p_pkt == nullptr) return nullptr;
  // A Who header is added only if the server has a specific target and the application has not
  // already put one in the packet. It must go in before the prefix, while the packet still holds
  // headers only.
  if (p_srv->target_len != 0 && p_srv->target_len != kObxAnyTarget && OBX_CheckHdr(p_pkt, OBX_HI_WHO) == nullptr)
    OBX_AddWhoHdr(p_pkt, p_srv->target, p_srv->target_len);
  // The worst case fills it exactly: 3 bytes of code and length, 4 of version, flags and MTU, 2 of
  // sequence number and 5 of connection id.
  uint8_t prefix[14];
  uint16_t len = 0;
  prefix[len++] = static_cast<uint8_t>(rsp_code | OBX_FINAL);
  prefix[len++] = 0;
  prefix[len++] = 0;
  prefix[len++] = OBX_VERSION;
  prefix[len++] = 0;
  // The receive MTU goes out high byte first: 672 (0x02A0) becomes 0x02, 0xA0.
  prefix[len++] = static_cast<uint8_t>(p_scb->ll.rx_mtu >> 8);
  prefix[len++] = static_cast<uint8_t>(p_scb->ll.rx_mtu);
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    prefix[len++] = OBX_HI_SESSION_SN;
    prefix[len++] = static_cast<uint8_t>(p_scb->ssn + 1);
  }
  // The connection id is sent only when the connection is accepted and an id has been assigned; 0
  // means none.
  if ((rsp_code & ~OBX_FINAL) == OBX_RSP_OK && p_scb->conn_id != 0) {
    prefix[len++] = OBX_HI_CONN_ID;
    obx_write_be32(prefix + len, p_scb->conn_id);
    len = static_cast<uint16_t>(len + 4);
  }
  obx_packet_t *p_rsp = obx_sr_prepend_msg(p_pkt, prefix, len);
  if (p_rsp == nullptr) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  p_rsp->event = OBX_CONNECT_RSP_EVT;
  return p_rsp;
}

extern "C" obx_status_t OBX_StartServer(const obx_start_params_t *p_start, obx_handle_t *p_handle) {
  OBX_TRACE_API("OBX_StartServer");
  if (p_start == nullptr || p_handle == nullptr || p_start->p_cback == nullptr) return OBX_STATUS_BAD_PARAMS;
  if (p_start->max_sessions > OBX_MAX_SR_SESSION) {
    OBX_TRACE_ERROR("OBX_StartServer bad max_sessions:%d (1-%d)", p_start->max_sessions, OBX_MAX_SR_SESSION);
    return OBX_STATUS_BAD_PARAMS;
  }
  if (p_start->scn == 0 && !obx_l2c_psm_valid(p_start->psm)) {
    OBX_TRACE_ERROR("OBX_StartServer bad scn:%d and psm:0x%x", p_start->scn, p_start->psm);
    return OBX_STATUS_BAD_PARAMS;
  }
  const obx_handle_t index = obx_sr_alloc_cb(p_start);
  if (index == 0) return OBX_STATUS_NO_RESOURCES;
  obx_server_cb_t *p_srv = &obx_cb.servers[index - 1];
  obx_server_sess_cb_t *p_scb = obx_first_scb(p_srv);
  // A start that fails after the slot was taken gives back its PSM too.
  const auto release = [&](obx_status_t status) {
    if (obx_l2c_psm_valid(p_srv->psm)) L2CA_Deregister(p_srv->psm);
    obx_sr_free_cb(index);
    return status;
  };
  p_scb->ll.rx_mtu = p_start->mtu;
  if (p_start->scn != 0) {
    const obx_status_t status = obx_open_port(&p_scb->ll, kObxBdAny, p_start->scn);
    if (status != OBX_STATUS_OK) return release(status);
  }
  if (p_start->authenticate) {
    auto *p_auth = static_cast<obx_auth_rec_t *>(GKI_getbuf(sizeof(obx_auth_rec_t)));
    if (p_auth == nullptr) {
      if (p_start->scn != 0) {
        obx_map_port_handle(p_scb->ll.id, 0);
        RFCOMM_RemoveServer(p_scb->ll.id);
      }
      return release(OBX_STATUS_NO_RESOURCES);
    }
    memset(p_auth, 0, sizeof(*p_auth));
    p_auth->auth_option = p_start->auth_option;
    p_auth->realm_charset = p_start->realm_charset;
    p_auth->realm_len = p_start->p_realm != nullptr ? std::min<uint8_t>(p_start->realm_len, OBX_MAX_REALM_LEN) : 0;
    if (p_auth->realm_len != 0) memcpy(p_auth->realm, p_start->p_realm, p_auth->realm_len);
    p_srv->p_auth = p_auth;
  }
  if (p_start->p_target == nullptr) {
    p_srv->target_len = 0;
  } else if (p_start->p_target->len == 0) {
    p_srv->target_len = kObxAnyTarget;
  } else {
    p_srv->target_len = std::min<uint16_t>(p_start->p_target->len, OBX_MAX_TARGET_LEN);
    memcpy(p_srv->target, p_start->p_target->target, p_srv->target_len);
  }
  p_srv->p_cback = p_start->p_cback;
  p_scb->state = OBX_SS_NOT_CONN;
  p_scb->cur_op = 0x7F;
  *p_handle = p_scb->ll.handle;
  OBX_TRACE_DEBUG("OBX_StartServer target len:%d, authenticate:%d handle:0x%x", p_srv->target_len,
                  p_start->authenticate, *p_handle);
  return OBX_STATUS_OK;
}

extern "C" obx_status_t OBX_StopServer(obx_handle_t handle) {
  obx_server_cb_t *p_srv = obx_sr_get_cb(handle);
  if (p_srv == nullptr) return OBX_STATUS_BAD_HANDLE;
  OBX_TRACE_API("OBX_StopServer handle: 0x%x", handle);
  // Sessions without a slot or without a link id are skipped. The rest are told the server is
  // going away if they can send, then their RFCOMM ports are removed. The control block is freed
  // only after the loop, since the loop and the PSM deregistration read from it.
  for (uint8_t j = 0; j < p_srv->num_sess; ++j) {
    if (p_srv->sess[j] == 0) continue;
    obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[p_srv->sess[j] - 1];
    if (p_scb->ll.id == 0) continue;
    // A nonzero tx_mtu and a send function are both required before a final response can be pushed
    // out on the link.
    if (p_scb->ll.tx_mtu != 0 && p_scb->ll.p_send_fn != nullptr) {
      obx_packet_t *p_rsp = obx_build_dummy_rsp(p_scb, 0x53);
      if (p_rsp != nullptr) {
        // 0xD3 is the 0x53 passed above with its top bit, 0x80, set.
        p_rsp->data[p_rsp->offset] = 0xD3;
        // A message still waiting to be sent is replaced by this response, so it is freed first or
        // its buffer would leak.
        if (p_scb->ll.p_txmsg != nullptr) GKI_freebuf(p_scb->ll.p_txmsg);
        p_scb->ll.p_txmsg = p_rsp;
        p_scb->ll.p_send_fn(&p_scb->ll);
      }
    }
    if (obx_link_is_rfc(&p_scb->ll)) {
      obx_map_port_handle(p_scb->ll.id, 0);
      RFCOMM_RemoveServer(p_scb->ll.id);
    }
  }
  if (obx_l2c_psm_valid(p_srv->psm)) L2CA_Deregister(p_srv->psm);
  obx_sr_free_cb(handle);
  return OBX_STATUS_OK;
}

extern "C" obx_status_t OBX_AddSuspendedSession(obx_handle_t handle, const BD_ADDR bd_addr,
                                                const obx_sess_info_t *p_sess_info, uint32_t timeout, uint8_t ssn,
                                                uint32_t offset) {
  // The trace runs before the parameter checks, hence the null tests on bd_addr in its arguments.
  OBX_TRACE_API("OBX_AddSuspendedSession BDA: %06x%06x", bd_addr != nullptr ? (bd_addr[0] << 16) | (bd_addr[1] << 8) | bd_addr[2] : 0,
                bd_addr != nullptr ? (bd_addr[3] << 16) | (bd_addr[4] << 8) | bd_addr[5] : 0);
  obx_server_cb_t *p_srv = obx_sr_get_cb(handle);
  if (p_srv == nullptr || p_sess_info == nullptr || bd_addr == nullptr || p_srv->max_suspend == 0)
    return OBX_STATUS_BAD_HANDLE;
  // The table is allocated on first use and zeroed, so every new slot has state 0 and counts as
  // free.
  if (p_srv->p_suspend == nullptr) {
    const uint16_t size = static_cast<uint16_t>(p_srv->max_suspend * sizeof(obx_suspend_entry_t));
    p_srv->p_suspend = static_cast<obx_suspend_entry_t *>(GKI_getbuf(size));
    if (p_srv->p_suspend == nullptr) return OBX_STATUS_NO_RESOURCES;
    memset(p_srv->p_suspend, 0, size);
  }
  obx_suspend_entry_t *p_entry = nullptr;
  // A slot is chosen in three steps, each tried only if the one before found nothing. First comes
  // the earliest slot that is free or already belongs to this peer.
  for (uint8_t i = 0; i < p_srv->max_suspend && p_entry == nullptr; ++i) {
    obx_suspend_entry_t *p = &p_srv->p_suspend[i];
    OBX_TRACE_DEBUG("[%d] state: %d, ssn:%d BDA: %08x", i, p->state, p->ssn,
                    (p->peer_addr[2] << 24) | (p->peer_addr[3] << 16) | (p->peer_addr[4] << 8) | p->peer_addr[5]);
    if (p->state == 0 || memcmp(p->peer_addr, bd_addr, BD_ADDR_LEN) == 0) p_entry = p;
  }
  // Next, a slot with no timer running is given up. A tle.param of 0 marks an infinite timeout, so
  // the step after this compares only entries that have a timer.
  for (uint8_t i = 0; i < p_srv->max_suspend && p_entry == nullptr; ++i) {
    if (p_srv->p_suspend[i].tle.param == 0) {
      OBX_TRACE_DEBUG("[%d] infinite timeout", i);
      p_entry = &p_srv->p_suspend[i];
    }
  }
  if (p_entry == nullptr) {
    int32_t least = 0;
    uint8_t at = 0;
    // Last, the entry closest to expiry is reused. With 30, 12 and 12 ticks left, slot 1 is taken,
    // as a tie keeps the earlier slot.
    for (uint8_t i = 0; i < p_srv->max_suspend; ++i) {
      const int32_t left = btu_remaining_time(&p_srv->p_suspend[i].tle);
      OBX_TRACE_DEBUG("[%d] remain_ticks: %d", i, left);
      if (i == 0 || left < least) {
        least = left;
        at = i;
      }
    }
    OBX_TRACE_DEBUG("reuse entry [%d]", at);
    p_entry = &p_srv->p_suspend[at];
  }
  // The old timer must be stopped before the slot is refilled, or it could expire against the new
  // session.
  obx_stop_timer(&p_entry->tle);
  p_entry->sess_info = *p_sess_info;
  p_entry->ssn = ssn;
  // State 0 is what marks a slot as free, so a session saved with state 0 would be overwritten by
  // the next call.
  p_entry->state = p_sess_info->saved_state;
  p_entry->offset = offset;
  memcpy(p_entry->peer_addr, bd_addr, BD_ADDR_LEN);
  OBX_TRACE_DEBUG("[%d] timeout: %d state:%d ssn:%d offset:%d, BDA: %08x", static_cast<int>(p_entry - p_srv->p_suspend),
                  timeout, p_entry->state, ssn, offset,
                  (bd_addr[2] << 24) | (bd_addr[3] << 16) | (bd_addr[4] << 8) | bd_addr[5]);
  if (timeout == OBX_TIMEOUT_INFINITE) {
    p_entry->tle.param = 0;
  } else {
    // The entry's own address serves as the timer parameter and, being nonzero, also marks the
    // timeout as finite.
    p_entry->tle.param = reinterpret_cast<uintptr_t>(p_entry);
    OBX_TRACE_DEBUG("timeout: %d ticks:%d", timeout, timeout);
    btu_start_timer(&p_entry->tle, OBX_SR_SESS_TIMER_TYPE, timeout);
  }
  return OBX_STATUS_OK;
}

extern "C" obx_status_t OBX_ConnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
  obx_server_cb_t *p_srv = obx_sr_get_cb(handle);
  if (p_scb == nullptr || p_srv == nullptr || obx_ssm_is_ignored(p_scb->state, OBX_SEVT_CONN_C)) {
    OBX_TRACE_ERROR("OBX_ConnectRsp Bad Handle: 0x%x", handle);
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  obx_packet_t *p_rsp = obx_conn_rsp(p_srv, p_scb, rsp_code, p_pkt);
  // No free is needed here, because obx_conn_rsp has already disposed of p_pkt.
  if (p_rsp == nullptr) return OBX_STATUS_NO_RESOURCES;
  obx_ssm_event(p_scb, OBX_SEVT_CONN_C, p_rsp);
  return OBX_STATUS_OK;
}

extern "C" obx_status_t OBX_SessionRsp(obx_handle_t handle, uint8_t rsp_code, uint8_t ssn, uint32_t offset,
                                       obx_packet_t *p_pkt) {
  OBX_TRACE_API("OBX_SessionRsp");
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
  if (p_scb == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_BAD_HANDLE;
  }
  const uint8_t old_st = p_scb->sess_st;
  // For create and resume this call does nothing but free the packet, and it still reports success
  // so that callers need not treat those cases specially.
  if (p_scb->sess_st == OBX_SESS_ST_CREATE_REQ || p_scb->sess_st == OBX_SESS_ST_RESUME_REQ ||
      obx_ssm_is_ignored(p_scb->state, OBX_SEVT_SESS_C)) {
    // The session's answer went out already.
    OBX_TRACE_DEBUG("OBX_SessionRsp do not need to be called for CREATE and RESUME");
    obx_free(p_pkt);
    return OBX_STATUS_OK;
  }
  obx_packet_t *p_rsp = OBX_HdrInit(handle, OBX_MIN_MTU);
  if (p_rsp == nullptr) {
    obx_free(p_pkt);
    return OBX_STATUS_NO_RESOURCES;
  }
  // The session state moves on only for an OK response; with any other code sess_st keeps its
  // value.
  if ((rsp_code & ~OBX_FINAL) == OBX_RSP_OK) {
    if (p_scb->sess_st == OBX_SESS_ST_SUSPEND_REQ) {
      p_scb->sess_st = OBX_SESS_ST_SUSPENDED;
      // The timeout is held as four big-endian bytes, so 00 00 00 3C is read as 60. The table
      // belongs to the server, so its index is passed rather than the session handle.
      OBX_AddSuspendedSession(static_cast<obx_handle_t>(p_scb->server_idx), p_scb->peer_addr, &p_scb->sess_info,
                              obx_read_be32(p_scb->sess_info.timeout), ssn, offset);
    } else if (p_scb->sess_st == OBX_SESS_ST_CLOSE_REQ) {
      p_scb->sess_st = OBX_SESS_ST_NONE;
    }
  }
  // The application's headers are copied into the new packet if they fit the room counted in
  // layer_specific, which then shrinks by the same amount: 200 bytes of room less a 50-byte body
  // leaves 150.
  if (p_pkt != nullptr && p_pkt->len != 0 && p_pkt->len <= p_rsp->layer_specific) {
    memcpy(p_rsp->data + p_rsp->offset, p_pkt->data + p_pkt->offset, p_pkt->len);
    p_rsp->len = p_pkt->len;
    p_rsp->layer_specific = static_cast<uint16_t>(p_rsp->layer_specific - p_pkt->len);
  }
  obx_free(p_pkt);
  const uint8_t prefix[3] = {static_cast<uint8_t>(rsp_code | OBX_FINAL), 0, 0};
  if (obx_sr_prepend_msg(p_rsp, prefix, sizeof(prefix)) == nullptr) {
    GKI_freebuf(p_rsp);
    return OBX_STATUS_NO_RESOURCES;
  }
  p_rsp->event = OBX_SESSION_RSP_EVT;
  OBX_TRACE_DEBUG("Rsp sess_st:%d->%d status:%d", old_st, p_scb->sess_st, 0);
  obx_ssm_event(p_scb, OBX_SEVT_SESS_C, p_rsp);
  // Cleared only after the state machine has handled the event.
  p_scb->param.sess.sess_st = 0;
  return OBX_STATUS_OK;
}

// This and the wrappers below differ only in the event they pass, which selects the state check,
// the event stamped on the packet and any special handling. All of them give up ownership of
// p_pkt, even when they return an error.
extern "C" obx_status_t OBX_DisconnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_DISCNT_C, rsp_code, p_pkt);
}
extern "C" obx_status_t OBX_SetPathRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_SETPATH_C, rsp_code, p_pkt);
}
extern "C" obx_status_t OBX_PutRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_PUT_C, rsp_code, p_pkt);
}
extern "C" obx_status_t OBX_GetRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_GET_C, rsp_code, p_pkt);
}
extern "C" obx_status_t OBX_AbortRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_ABORT_C, rsp_code, p_pkt);
}
extern "C" obx_status_t OBX_ActionRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  return obx_prepend_rsp_msg(handle, OBX_SEVT_ACT_C, rsp_code, p_pkt);
}
