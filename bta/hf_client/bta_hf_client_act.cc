// The hands-free unit's connection-level actions of the state machine.
// Stack task.
#include <string.h>

#include "bta_api.h"
#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "l2c_api.h"
#include "port_api.h"
#include "utl.h"

namespace {

// Takes a hands-free connection from the open request or the incoming call to its close. An
// outgoing open first runs service discovery, whose result goes back into the state machine as an
// OK or a fail event; an incoming one starts discovery and the service-level connection one after
// the other without waiting for the result. The actions share the control block found from the
// message, and those that need it return when there is none. The application learns of failures,
// of the service-level connection and of a disable through bta_hf_client_app_callback.
constexpr uint8_t kAppId = 1;

// Used here for failed opens only. It reads the address and handle from the block, so both must
// still be those of the failed attempt.
void raise_open(const tBTA_HF_CLIENT_CB &cb, uint8_t status) {
  tBTA_HF_CLIENT_EVT_REC evt;
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.open.bd_addr, cb.peer_addr);
  evt.open.handle = cb.handle;
  evt.open.status = status;
  bta_hf_client_app_callback(BTA_HF_CLIENT_OPEN_EVT, &evt);
}

// The connection is up, whoever opened it: the system manager is told and
// the service-level connection starts.
void connection_up(tBTA_HF_CLIENT_CB &cb) {
  bta_sys_conn_open(BTA_ID_HF_CLIENT, kAppId, cb.peer_addr);
  bta_hf_client_slc_seq(&cb, false);
}

// A full database counts as success: the records that did fit can still be searched for the
// attributes.
bool search_succeeded(uint16_t status) { return status == SDP_SUCCESS || status == SDP_DB_FULL; }

}  // namespace

extern "C" {

void bta_hf_client_start_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  // Address and security mask are stored before the collision check, because a later retry is
  // given only the block.
  bdcpy(p_cb->peer_addr, p_data->api_open.bd_addr);
  p_cb->cli_sec_mask = p_data->api_open.cli_sec_mask;
  // A multiplexer coming up now (the phone's own connection, say) would
  // meet ours: wait and try again.
  BD_ADDR opening;
  // The address returned in opening is not compared, so a multiplexer coming up with another
  // device delays this open too.
  if (PORT_IsOpening(opening)) {
    bta_hf_client_collision_cback(0, BTA_ID_HF_CLIENT, 0, p_cb->peer_addr);
    return;
  }
  p_cb->role = BTA_HF_CLIENT_INT;
  bta_hf_client_do_disc(p_cb);
}

void bta_hf_client_open_fail(tBTA_HF_CLIENT_DATA *p_data) {
  APPL_TRACE_WARNING("%s: open for handle %d while not idle", __func__, p_data->hdr.layer_specific);
}

void bta_hf_client_rfc_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  connection_up(*p_cb);
}

void bta_hf_client_rfc_acp_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  p_cb->role = BTA_HF_CLIENT_ACP;
  // An address the port cannot give keeps the one the block was taken for.
  BD_ADDR dev_addr;
  bdcpy(dev_addr, p_cb->peer_addr);
  const int status = PORT_CheckConnection(p_cb->conn_handle, dev_addr, nullptr);
  if (status != PORT_SUCCESS) APPL_TRACE_ERROR("%s: error PORT_CheckConnection returned status %d", __func__, status);
  // A running timer means an open of our own was waiting. If A was wanted and A has connected,
  // that wait is simply over; if B has connected instead, the open to A is resumed.
  if (p_cb->colli_tmr_on) {
    bta_sys_stop_timer(&p_cb->collision_timer);
    p_cb->colli_tmr_on = false;
    if (bdcmp(dev_addr, p_cb->peer_addr) != 0) bta_hf_client_resume_open(p_cb);
  }
  // Only now may the address change: the comparison and bta_hf_client_resume_open above need the
  // wanted device, while connection_up below reports the connected one.
  bdcpy(p_cb->peer_addr, dev_addr);
  bta_hf_client_do_disc(p_cb);
  connection_up(*p_cb);
}

void bta_hf_client_rfc_fail(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  raise_open(*p_cb, BTA_HF_CLIENT_FAIL_RFCOMM);
  // Drops what was learned about the peer and goes back to the defaults, role and CVSD codec
  // included, so that the next connection on this block does not inherit them.
  p_cb->peer_features = 0;
  p_cb->chld_features = 0;
  p_cb->role = BTA_HF_CLIENT_ACP;
  p_cb->svc_conn = false;
  p_cb->send_at_reply = false;
  p_cb->negotiated_codec = BTA_HF_CLIENT_CODEC_CVSD;
  bta_hf_client_at_reset(p_cb);
}

void bta_hf_client_disc_int_res(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  // The attributes are looked up only after a usable search; a search that succeeds without them
  // still counts as a failed discovery.
  const bool found = search_succeeded(p_data->disc_result.status) && bta_hf_client_sdp_find_attr(p_cb);
  // The database goes once the attributes are read and before the state machine runs on. The
  // message itself lives on, as bta_hf_client_disc_fail reads its status.
  bta_hf_client_free_db(p_data);
  bta_hf_client_sm_execute(found ? BTA_HF_CLIENT_DISC_OK_EVT : BTA_HF_CLIENT_DISC_FAIL_EVT, p_data);
}

void bta_hf_client_disc_acp_res(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  // A failed search raises no event here, since the incoming connection is already up.
  if (search_succeeded(p_data->disc_result.status)) bta_hf_client_sdp_find_attr(p_cb);
  bta_hf_client_free_db(p_data);
}

void bta_hf_client_disc_fail(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  // Only a page timeout is told apart; a search that ended in SDP_SUCCESS but lacked the
  // attributes is reported as BTA_HF_CLIENT_FAIL_SDP.
  raise_open(*p_cb, p_data->disc_result.status == SDP_PAGE_TIMEOUT ? BTA_HF_CLIENT_FAIL_SDP_PAGE
                                                                    : BTA_HF_CLIENT_FAIL_SDP);
}

void bta_hf_client_start_close(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  bta_dm_pm_active(p_cb->peer_addr);
  // The link drops as soon as its last channel has gone.
  L2CA_SetIdleTimeoutByBdAddr(p_cb->peer_addr, 0, BT_TRANSPORT_BR_EDR);
  // With audio open, RFCOMM is not closed here: the flag records that it is still to be closed,
  // and is set before the shutdown below begins. Without open audio, RFCOMM is closed straight
  // away.
  if (p_cb->sco_state == BTA_HF_CLIENT_SCO_OPEN_ST)
    p_cb->sco_close_rfc = true;
  else
    bta_hf_client_rfc_do_close(p_data);
  bta_hf_client_sco_shutdown(p_cb);
}

void bta_hf_client_rfc_close(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  bta_hf_client_at_reset(p_cb);
  bta_sys_conn_close(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  // During a disable the application gets the disable event for this peer in place of the audio
  // cleanup.
  if (bta_hf_client_cb_arr.deregister) {
    tBTA_HF_CLIENT_EVT_REC evt;
    memset(&evt, 0, sizeof evt);
    bdcpy(evt.bd_addr, p_cb->peer_addr);
    bta_hf_client_app_callback(BTA_HF_CLIENT_DISABLE_EVT, &evt);
  } else {
    bta_hf_client_sco_shutdown(p_cb);
    bta_sys_sco_unuse(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  }
}

void bta_hf_client_svc_conn_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  // svc_conn lets the event through once: a repeated completion while it is set raises nothing.
  if (p_cb == nullptr || p_cb->svc_conn) return;
  p_cb->svc_conn = true;
  tBTA_HF_CLIENT_EVT_REC evt;
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.conn.bd_addr, p_cb->peer_addr);
  evt.conn.peer_feat = p_cb->peer_features;
  evt.conn.chld_feat = p_cb->chld_features;
  bta_hf_client_app_callback(BTA_HF_CLIENT_CONN_EVT, &evt);
}

}  // extern "C"
