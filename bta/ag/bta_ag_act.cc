// The audio gateway's connection actions: registration, opening and
// closing a service link, the search results, the service-level
// connection, the port's data and the steps after SCO opens or closes.
// Stack task.
#include <string.h>

#include "bta_ag_ci.h"
#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "l2c_api.h"
#include "port_api.h"
#include "utl.h"

namespace {

// Takes one link control block through its connection, from either side. An outgoing open goes
// through bta_ag_start_open, a search and bta_ag_disc_int_res, which settles the service or
// searches again; an incoming one enters at bta_ag_rfc_acp_open. bta_ag_rfc_open then readies the
// AT parser, and bta_ag_svc_conn_open follows at once for a headset or after the Hands-Free
// handshake. The field post_sco carries work over a SCO change and must be set before that change
// starts, since bta_ag_post_sco_open and bta_ag_post_sco_close act on it.
bool search_succeeded(uint16_t status) { return status == SDP_SUCCESS || status == SDP_DB_FULL; }
bool search_may_retry(uint16_t status) {
  return status == SDP_SUCCESS || status == SDP_NO_RECS_MATCH || status == SDP_DB_FULL;
}

// The SCO use of the power-mode policy ends when no link has a
// service-level connection any more.
void sco_unuse_if_last(tBTA_AG_SCB *p_scb) {
  // bta_ag_rfc_close clears svc_conn of the closing link before this walk, so that link does not
  // count itself and keep the policy in use.
  for (const tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use && scb.svc_conn) return;
  }
  bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
}

}  // namespace

extern "C" {

// The address comes from the request when p_data is given, otherwise from the link. A caller that
// passes p_data must hold an api_open message, and one that passes null must not have cleared
// peer_addr yet.
void bta_ag_cback_open(tBTA_AG_SCB *p_scb, const tBTA_AG_DATA *p_data, tBTA_STATUS status) {
  tBTA_AG evt;
  memset(&evt, 0, sizeof evt);
  evt.open.hdr.handle = bta_ag_scb_to_idx(p_scb);
  evt.open.hdr.app_id = p_scb->app_id;
  evt.open.status = status;
  evt.open.service_id = bta_ag_svc_id[p_scb->conn_service];
  bdcpy(evt.open.bd_addr, p_data != nullptr ? p_data->api_open.bd_addr : p_scb->peer_addr);
  bta_ag_app_callback(BTA_AG_OPEN_EVT, &evt);
}

void bta_ag_register(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  const tBTA_AG_API_REGISTER &reg = p_data->api_register;
  p_scb->reg_services = reg.services;
  p_scb->serv_sec_mask = reg.sec_mask;
  p_scb->features = reg.features;
  p_scb->app_id = reg.app_id;
  bta_ag_create_records(p_scb, p_data);
  bta_ag_start_servers(p_scb, reg.services);
  tBTA_AG evt;
  memset(&evt, 0, sizeof evt);
  evt.reg.hdr.handle = bta_ag_scb_to_idx(p_scb);
  evt.reg.hdr.app_id = p_scb->app_id;
  evt.reg.status = BTA_AG_SUCCESS;
  bta_ag_app_callback(BTA_AG_REGISTER_EVT, &evt);
}

void bta_ag_deregister(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  p_scb->dealloc = true;
  bta_ag_del_records(p_scb);
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  bta_ag_scb_dealloc(p_scb);
}

void bta_ag_start_dereg(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  // bta_ag_rfc_close reads this flag and then closes the servers and frees the block, so a
  // connection still up can come down first.
  p_scb->dealloc = true;
  bta_ag_del_records(p_scb);
}

void bta_ag_start_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  // Address, services and security mask are stored before the collision check because a delayed
  // open is resumed from the link, and bta_ag_rfc_acp_open may copy them to another one.
  bdcpy(p_scb->peer_addr, p_data->api_open.bd_addr);
  p_scb->open_services = p_data->api_open.services;
  p_scb->cli_sec_mask = static_cast<uint8_t>(p_data->api_open.sec_mask);
  // A multiplexer coming up now (the peer's own connection, say) would meet
  // ours: wait and try again.
  BD_ADDR pending;
  // The answer alone counts, not the address filled in. Leaving at this point keeps the servers
  // listening, so the other connection can still arrive.
  if (PORT_IsOpening(pending)) {
    APPL_TRACE_DEBUG("bta_ag_start_open: an RFCOMM port is opening");
    bta_ag_collision_cback(0, BTA_ID_AG, 0, p_scb->peer_addr);
    return;
  }
  // From here a failed open has to restart the servers, which bta_ag_disc_fail and bta_ag_rfc_fail
  // do.
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  p_scb->role = BTA_AG_INT;
  bta_ag_do_disc(p_scb, p_scb->open_services);
}

// Narrows the search in steps. An open for both services that finds nothing becomes a headset
// search, then, if the version was 1.2, a headset search with version 1.0: three searches at most
// before BTA_AG_DISC_FAIL_EVT. An open for Hands-Free alone gets one search.
void bta_ag_disc_int_res(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  const uint16_t status = p_data->disc_result.status;
  APPL_TRACE_DEBUG("bta_ag_disc_int_res: Status: %d", status);
  // The attributes are read while the database still exists; both outcomes free it before the next
  // event or search.
  if (search_succeeded(status) && bta_ag_sdp_find_attr(p_scb, p_scb->open_services)) {
    p_scb->conn_service = bta_ag_service_to_idx(p_scb->open_services);
    bta_ag_free_db(p_scb, nullptr);
    bta_ag_sm_execute_bare(p_scb, BTA_AG_DISC_OK_EVT);
    return;
  }
  bta_ag_free_db(p_scb, nullptr);
  if (search_may_retry(status)) {
    if (p_scb->open_services == (BTA_AG_HSP_SERVICE_MASK | BTA_AG_HFP_SERVICE_MASK)) {
      // No Hands-Free record: the headset's, if it has one.
      p_scb->open_services = BTA_AG_HSP_SERVICE_MASK;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
    if (p_scb->open_services == BTA_AG_HSP_SERVICE_MASK && p_scb->hsp_version == BTA_AG_HSP_VERSION_1_2) {
      // An older headset has only the older record.
      p_scb->hsp_version = BTA_AG_HSP_VERSION_1_0;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
  }
  bta_ag_sm_execute_bare(p_scb, BTA_AG_DISC_FAIL_EVT);
}

void bta_ag_disc_acp_res(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  // The opening does not wait for this search, so a failed one sends no event and leaves the
  // connection as it is.
  if (search_succeeded(p_data->disc_result.status))
    bta_ag_sdp_find_attr(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_free_db(p_scb, nullptr);
}

void bta_ag_disc_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_cback_open(p_scb, nullptr, BTA_AG_FAIL_SDP);
}

void bta_ag_open_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  bta_ag_cback_open(p_scb, p_data, BTA_AG_FAIL_RESOURCES);
}

void bta_ag_rfc_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  p_scb->conn_handle = 0;
  p_scb->conn_service = 0;
  p_scb->peer_features = 0;
  p_scb->role = 0;
  p_scb->svc_conn = false;
  // bta_ag_disc_int_res may have lowered this to 1.0; left there, the next headset search would
  // skip the 1.2 step.
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_cback_open(p_scb, nullptr, BTA_AG_FAIL_RFCOMM);
  // Cleared after the report, which takes the address from the link when given null.
  memset(p_scb->peer_addr, 0, sizeof p_scb->peer_addr);
}

void bta_ag_rfc_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  tBTA_AG evt;
  memset(&evt, 0, sizeof evt);
  evt.close.hdr.handle = bta_ag_scb_to_idx(p_scb);
  evt.close.hdr.app_id = p_scb->app_id;
  bdcpy(evt.close.bd_addr, p_scb->peer_addr);

  p_scb->conn_service = 0;
  p_scb->peer_features = 0;
  p_scb->role = 0;
  p_scb->post_sco = BTA_AG_POST_SCO_NONE;
  p_scb->svc_conn = false;
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
  // Frees a half-received line. bta_ag_at_init at the next open resets the buffer pointer without
  // freeing it.
  bta_ag_at_reinit(&p_scb->at_cb);
  bta_ag_stop_timer(p_scb);
  bta_sys_conn_close(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_co_data_close(bta_ag_scb_to_idx(p_scb));
  bta_ag_app_callback(BTA_AG_CLOSE_EVT, &evt);

  // This completes a deregistration begun by bta_ag_start_dereg. The return matters: the block has
  // been given up and must not be used below.
  if (p_scb->dealloc) {
    bta_ag_close_servers(p_scb, p_scb->reg_services);
    bta_ag_scb_dealloc(p_scb);
    return;
  }
  memset(p_scb->peer_addr, 0, sizeof p_scb->peer_addr);
  // The servers that are not listening listen again.
  tBTA_SERVICE_MASK closed = 0;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    // If the Headset server alone has handle 0, closed holds just the Headset bit and the
    // Hands-Free server is left as it is.
    if (p_scb->serv_handle[i] == 0) closed |= bta_ag_svc_mask[i];
  }
  bta_ag_start_servers(p_scb, closed & p_scb->reg_services);
  p_scb->conn_handle = 0;
  bta_ag_sco_shutdown(p_scb, nullptr);
  sco_unuse_if_last(p_scb);
}

void bta_ag_rfc_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  // These settings belong to one connection: the peer has to send AT+CLIP, AT+CCWA, AT+CMER and
  // AT+CMEE again. In-band ringing starts from the registered feature instead.
  p_scb->clip_enabled = false;
  p_scb->ccwa_enabled = false;
  p_scb->cmer_enabled = false;
  p_scb->cmee_enabled = false;
  p_scb->inband_enabled = (p_scb->features & BTA_AG_FEAT_INBAND) != 0;

  tBTA_AG_AT_CB &at = p_scb->at_cb;
  at.p_at_tbl = bta_ag_at_tbl[p_scb->conn_service];
  at.p_cmd_cback = bta_ag_at_cback_tbl[p_scb->conn_service];
  at.p_err_cback = bta_ag_at_err_cback;
  at.p_user = p_scb;
  at.cmd_max_len = BTA_AG_CMD_MAX;
  bta_ag_at_init(&at);

  bta_ag_co_data_open(bta_ag_scb_to_idx(p_scb), bta_ag_svc_id[p_scb->conn_service]);
  bta_sys_conn_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_cback_open(p_scb, nullptr, BTA_AG_SUCCESS);

  // bta_ag_svc_conn_open stops this timer. A headset has no such handshake, so the application
  // gets BTA_AG_OPEN_EVT and then BTA_AG_CONN_EVT straight away.
  if (p_scb->conn_service == BTA_AG_HFP) {
    // The unit has this long to finish the service-level connection.
    bta_ag_start_timer(p_scb, BTA_AG_SVC_TOUT_EVT, bta_ag_cfg.conn_tout);
  } else {
    bta_ag_svc_conn_open(p_scb, nullptr);
  }
}

void bta_ag_rfc_acp_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  p_scb->role = BTA_AG_ACP;
  const uint16_t port = p_data->rfc.port_handle;
  BD_ADDR dev_addr = {};
  const int status = PORT_CheckConnection(port, dev_addr, nullptr);
  if (status != PORT_SUCCESS)
    APPL_TRACE_ERROR("bta_ag_rfc_acp_open error PORT_CheckConnection returned status %d", status);

  // An open interrupted by a collision: resumed on the other idle link
  // when this connection comes from another device.
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (!scb.in_use || !scb.colli_tmr_on) continue;
    bta_sys_stop_timer(&scb.colli_timer);
    scb.colli_tmr_on = false;
    if (bdcmp(dev_addr, scb.peer_addr) == 0) continue;
    // The pending open sits on the link now taken by the incoming connection, so it moves to
    // another idle link. With no idle link it is given up.
    if (&scb == p_scb) {
      tBTA_AG_SCB *p_other = bta_ag_get_other_idle_scb(p_scb);
      if (p_other != nullptr) {
        bdcpy(p_other->peer_addr, scb.peer_addr);
        p_other->open_services = scb.open_services;
        p_other->cli_sec_mask = scb.cli_sec_mask;
        bta_ag_resume_open(p_other);
      }
    } else {
      bta_ag_resume_open(&scb);
    }
  }
  // Written after the loop, which still needs the address of the interrupted open held here.
  bdcpy(p_scb->peer_addr, dev_addr);

  // The service is the one whose server took the connection; the other
  // server stops listening.
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    APPL_TRACE_DEBUG("bta_ag_rfc_acp_open: i = %d serv_handle = %d port_handle = %d", i, p_scb->serv_handle[i],
                     port);
    if (p_scb->serv_handle[i] == port) {
      p_scb->conn_service = static_cast<uint8_t>(i);
      p_scb->conn_handle = port;
      break;
    }
  }
  APPL_TRACE_DEBUG("bta_ag_rfc_acp_open: conn_service = %d conn_handle = %d", p_scb->conn_service,
                   p_scb->conn_handle);
  bta_ag_close_servers(p_scb, p_scb->reg_services & ~bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_do_disc(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_rfc_open(p_scb, p_data);
}

void bta_ag_rfc_data(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { bta_ag_read_port(p_scb); }

void bta_ag_read_port(tBTA_AG_SCB *p_scb) {
  // One read may hold part of a command or several; the parser keeps the unfinished part in at_cb
  // between calls.
  char buf[BTA_AG_CMD_MAX];
  utl_read_port(
      p_scb->conn_handle, buf, sizeof buf,
      [](void *p_ctx, const char *p_data, uint16_t len) {
        auto *p_link = static_cast<tBTA_AG_SCB *>(p_ctx);
        bta_sys_busy(BTA_ID_AG, p_link->app_id, p_link->peer_addr);
        bta_ag_at_parse(&p_link->at_cb, p_data, len);
        bta_sys_idle(BTA_ID_AG, p_link->app_id, p_link->peer_addr);
      },
      p_scb);
}

void bta_ag_start_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  bta_dm_pm_active(p_scb->peer_addr);
  L2CA_SetIdleTimeoutByBdAddr(p_scb->peer_addr, 0, BT_TRANSPORT_BR_EDR);
  // The mark is set before the shutdown below, because bta_ag_post_sco_close reads it to know that
  // RFCOMM is to close. Without SCO, RFCOMM closes now.
  if (bta_ag_sco_is_open(p_scb)) {
    // RFCOMM closes once SCO is down.
    p_scb->post_sco = BTA_AG_POST_SCO_CLOSE_RFC;
  } else {
    bta_ag_rfc_do_close(p_scb, p_data);
  }
  bta_ag_sco_shutdown(p_scb, p_data);
}

void bta_ag_post_sco_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_RING:
      bta_ag_send_ring(p_scb, p_data);
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_CONN_RES);
      break;
    default:
      break;
  }
  p_scb->post_sco = BTA_AG_POST_SCO_NONE;
}

void bta_ag_post_sco_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  switch (p_scb->post_sco) {
    case BTA_AG_POST_SCO_CLOSE_RFC:
      bta_ag_rfc_do_close(p_scb, p_data);
      break;
    case BTA_AG_POST_SCO_CALL_CONN:
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_CONN_RES);
      break;
    case BTA_AG_POST_SCO_CALL_ORIG:
      bta_ag_send_call_inds(p_scb, BTA_AG_OUT_CALL_ORIG_RES);
      break;
    case BTA_AG_POST_SCO_CALL_END:
      bta_ag_send_call_inds(p_scb, BTA_AG_END_CALL_RES);
      break;
    // A call ended and another arrived while SCO was closing. The end is reported first, so the
    // peer sees the indicators drop before they rise.
    case BTA_AG_POST_SCO_CALL_END_INCALL:
      bta_ag_send_call_inds(p_scb, BTA_AG_END_CALL_RES);
      bta_ag_send_call_inds(p_scb, BTA_AG_IN_CALL_RES);
      if (bta_ag_inband_enabled(p_scb)) {
        // Set before the opening so that bta_ag_post_sco_open sends RING; the early return keeps
        // it from being reset to none below.
        p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_sco_open(p_scb, p_data);
        return;
      }
      bta_ag_send_ring(p_scb, p_data);
      break;
    default:
      break;
  }
  p_scb->post_sco = BTA_AG_POST_SCO_NONE;
}

void bta_ag_svc_conn_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  // Several steps can end the handshake, among them AT+CMER, AT+CHLD=? and the application's ready
  // call. The first one wins and later ones change nothing.
  if (p_scb->svc_conn) return;
  p_scb->svc_conn = true;
  p_scb->bia_masked_out = 0;
  // Stops the service-level timeout. With svc_conn set, ring_owns_timer lets ringing use the same
  // timer from now on.
  bta_ag_stop_timer(p_scb);
  tBTA_AG evt;
  memset(&evt, 0, sizeof evt);
  evt.conn.hdr.handle = bta_ag_scb_to_idx(p_scb);
  evt.conn.hdr.app_id = p_scb->app_id;
  evt.conn.peer_feat = p_scb->peer_features;
  bdcpy(evt.conn.bd_addr, p_scb->peer_addr);
  if (p_scb->call_ind != 0 || p_scb->callsetup_ind != 0)
    bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_app_callback(BTA_AG_CONN_EVT, &evt);
}

void bta_ag_setcodec(tBTA_AG_SCB *, tBTA_AG_DATA *) {}

void bta_ag_ci_sco_data(tBTA_AG_SCB *, tBTA_AG_DATA *) {}

void bta_ag_ci_rx_data(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  auto *p_piece = reinterpret_cast<tBTA_AG_CI_RX_WRITE *>(p_data);
  uint16_t written = 0;
  PORT_WriteData(p_scb->conn_handle, p_piece->p_data, p_piece->hdr.len, &written);
}

void bta_ag_rcvd_slc_ready(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  APPL_TRACE_DEBUG("bta_ag_rcvd_slc_ready: handle = %d", bta_ag_scb_to_idx(p_scb));
  // In pass-through mode the application's word completes the service-level connection, in place
  // of the steps in bta_ag_at_hfp_cback. In other modes the event is ignored.
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) bta_ag_svc_conn_open(p_scb, nullptr);
}

/* ---- Call-ins ---- */

void bta_ag_ci_rx_write(uint16_t handle, const char *p_data, uint16_t len) {
  // Cuts the text into messages of at most BTA_AG_CI_RX_PIECE bytes: with a limit of 10, say, 25
  // bytes go as 10, 10 and 5. The bytes are copied, and a length of 0 sends nothing.
  while (len > 0) {
    const uint16_t piece = len < BTA_AG_CI_RX_PIECE ? len : BTA_AG_CI_RX_PIECE;
    const auto size = static_cast<uint16_t>(sizeof(tBTA_AG_MSG_HDR) + piece + 1);
    auto *p_msg = static_cast<tBTA_AG_CI_RX_WRITE *>(GKI_getbuf(size));
    // Pieces already sent stay sent; the rest of the text is dropped.
    if (p_msg == nullptr) {
      APPL_TRACE_ERROR("ERROR: Unable to allocate buffer to hold AT response code. len=%i", piece);
      return;
    }
    p_msg->hdr.event = BTA_AG_CI_RX_WRITE_EVT;
    p_msg->hdr.layer_specific = handle;
    p_msg->hdr.len = piece;
    p_msg->hdr.offset = 0;
    memcpy(p_msg->p_data, p_data, piece);
    p_msg->p_data[piece] = '\0';
    bta_sys_sendmsg(p_msg);
    p_data += piece;
    len = static_cast<uint16_t>(len - piece);
  }
}

void bta_ag_ci_slc_ready(uint16_t handle) { bta_ag_post_bare(BTA_AG_CI_SLC_READY_EVT, handle); }

}  // extern "C"
