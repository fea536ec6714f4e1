// The audio gateway's RFCOMM side: each link's servers, its outgoing
// connection, and the management, port and data callbacks that turn port
// events into messages of the state machine. Stack task.
#include <string.h>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

// Each port gets callbacks chosen by its link's handle, which tell the shared bta_ag_mgmt_cback
// and bta_ag_port_cback whose port it is. Those two check the port against the link's stored
// handles and post RFC_OPEN, RFC_CLOSE or RFC_DATA, leaving the state change to the state machine.
// In serv_handle and conn_handle, 0 means no port.
constexpr uint16_t kPsmRfcomm = 0x0003;

// The event is dropped if no buffer is available.
void post_rfc(uint16_t event, uint16_t handle, uint16_t port) {
  auto *p_msg = static_cast<tBTA_AG_RFC *>(bta_ag_new_msg(event, handle, sizeof(tBTA_AG_RFC)));
  if (p_msg == nullptr) return;
  p_msg->port_handle = port;
  bta_sys_sendmsg(p_msg);
}

// The callbacks RFCOMM is given carry no context: one per link handle.
template <uint16_t kHandle>
void mgmt_cback(uint32_t code, uint16_t port_handle) {
  bta_ag_mgmt_cback(code, port_handle, kHandle);
}
template <uint16_t kHandle>
void port_cback(uint32_t code, uint16_t port_handle) {
  bta_ag_port_cback(code, port_handle, kHandle);
}
// Pass-through mode: the received bytes go to the data call-out.
template <uint16_t kHandle>
void data_cback(uint16_t, void *p_data, uint16_t len) {
  bta_ag_co_tx_write(kHandle, static_cast<const uint8_t *>(p_data), len);
}

// Entry 0 belongs to handle 1, and so on. With three entries in each table, BTA_AG_NUM_SCB must
// not exceed 3; more links need more entries here.
tPORT_MGMT_CBACK *const bta_ag_mgmt_cback_tbl[] = {mgmt_cback<1>, mgmt_cback<2>, mgmt_cback<3>};
tPORT_EVENT_CBACK *const bta_ag_port_cback_tbl[] = {port_cback<1>, port_cback<2>, port_cback<3>};
tPORT_DATA_CBACK *const bta_ag_data_cback_tbl[] = {data_cback<1>, data_cback<2>, data_cback<3>};

size_t cback_idx(const tBTA_AG_SCB *p_scb) { return bta_ag_scb_to_idx(p_scb) - 1u; }

}  // namespace

extern "C" {

// Serves both server ports and outgoing ones. The port must already exist.
void bta_ag_setup_port(tBTA_AG_SCB *p_scb, uint16_t handle) {
  const size_t i = cback_idx(p_scb);
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) PORT_SetDataCallback(handle, bta_ag_data_cback_tbl[i]);
  PORT_SetEventMask(handle, PORT_EV_RXCHAR);
  PORT_SetEventCallback(handle, bta_ag_port_cback_tbl[i]);
}

void bta_ag_start_servers(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK services) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    // A service that already has a port is skipped, so a repeated call opens only what is missing.
    if (!(services & bta_ag_svc_mask[i]) || p_scb->serv_handle[i] != 0) continue;
    const uint8_t scn = bta_ag_cb.profile[i].scn;
    BTM_SetSecurityLevel(false, "", bta_ag_sec_id[i], p_scb->serv_sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
    uint16_t port = 0;
    const int status = RFCOMM_CreateConnection(bta_ag_uuid[i], scn, true, BTA_AG_MTU, bd_addr_any, &port,
                                               bta_ag_mgmt_cback_tbl[cback_idx(p_scb)]);
    if (status != PORT_SUCCESS) {
      APPL_TRACE_ERROR("bta_ag_start_servers: RFCOMM_CreateConnection returned error:%d", status);
      // The handle stays 0 and the other service is still tried; a later call can try this one
      // again.
      continue;
    }
    p_scb->serv_handle[i] = port;
    bta_ag_setup_port(p_scb, port);
  }
}

void bta_ag_close_servers(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK services) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if (!(services & bta_ag_svc_mask[i]) || p_scb->serv_handle[i] == 0) continue;
    RFCOMM_RemoveServer(p_scb->serv_handle[i]);
    // Cleared so that bta_ag_start_servers can open the service again and the number no longer
    // matches in bta_ag_mgmt_cback.
    p_scb->serv_handle[i] = 0;
  }
}

bool bta_ag_is_server_closed(const tBTA_AG_SCB *p_scb) {
  // True only when neither service has a server; one remaining server is enough to make it false.
  return p_scb->serv_handle[BTA_AG_HSP] == 0 && p_scb->serv_handle[BTA_AG_HFP] == 0;
}

void bta_ag_rfc_do_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  const uint8_t i = p_scb->conn_service;
  // Uses the peer's channel number, so peer_scn must be known before this runs.
  BTM_SetSecurityLevel(true, "", bta_ag_sec_id[i], p_scb->cli_sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM,
                       p_scb->peer_scn);
  uint16_t port = 0;
  if (RFCOMM_CreateConnection(bta_ag_uuid[i], p_scb->peer_scn, false, BTA_AG_MTU, p_scb->peer_addr, &port,
                              bta_ag_mgmt_cback_tbl[cback_idx(p_scb)]) == PORT_SUCCESS) {
    p_scb->conn_handle = port;
    bta_ag_setup_port(p_scb, port);
    APPL_TRACE_DEBUG("bta_ag_rfc_do_open : conn_handle = %d", port);
    return;
  }
  // No port of ours (a refusal may name another user's): the open ends.
  p_scb->conn_handle = 0;
  // Runs at once while the link is opening, so it goes to the init state and kRfcFail runs before
  // this returns.
  bta_ag_sm_execute_bare(p_scb, BTA_AG_RFC_CLOSE_EVT);
}

void bta_ag_rfc_do_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  if (p_scb->conn_handle != 0) {
    // RFC_CLOSE follows from the management callback.
    RFCOMM_RemoveConnection(p_scb->conn_handle);
    return;
  }
  // Still searching: the open ends here, and a search running is given up.
  if (p_scb->p_disc_db != nullptr) {
    SDP_CancelServiceSearch(p_scb->p_disc_db);
    GKI_freebuf(p_scb->p_disc_db);
    p_scb->p_disc_db = nullptr;
  }
  // Posted, not run, because the table has just set the closing state and may have a second action
  // to run. For API_DEREGISTER, kStartDereg runs first; then RFC_CLOSE arrives in the closing
  // state and takes the link to init.
  post_rfc(BTA_AG_RFC_CLOSE_EVT, bta_ag_scb_to_idx(p_scb), 0);
}

void bta_ag_mgmt_cback(uint32_t code, uint16_t port_handle, uint16_t handle) {
  APPL_TRACE_DEBUG("ag_mgmt_cback : code = %d, port_handle = %d, handle = %d", code, port_handle, handle);
  tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(handle);
  if (p_scb == nullptr) return;
  const bool ours = port_handle == p_scb->conn_handle;
  // A server port counts only while the link has no connection, so another success on it later is
  // ignored.
  const bool server = p_scb->conn_handle == 0 && (port_handle == p_scb->serv_handle[BTA_AG_HSP] ||
                                                  port_handle == p_scb->serv_handle[BTA_AG_HFP]);
  if (code == PORT_SUCCESS) {
    if (ours || server) {
      post_rfc(BTA_AG_RFC_OPEN_EVT, handle, port_handle);
    } else {
      APPL_TRACE_DEBUG("bta_ag_mgmt_cback: PORT_SUCCESS, ignoring handle = %d", port_handle);
    }
    return;
  }
  // A failure counts only for the link's current connection; one on a server port that never
  // became the connection changes nothing.
  if (ours) {
    post_rfc(BTA_AG_RFC_CLOSE_EVT, handle, port_handle);
  } else {
    APPL_TRACE_DEBUG("ag_mgmt_cback ignoring handle:%d", port_handle);
  }
}

void bta_ag_port_cback(uint32_t, uint16_t port_handle, uint16_t handle) {
  tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(handle);
  if (p_scb == nullptr) return;
  if (port_handle != p_scb->conn_handle) {
    APPL_TRACE_DEBUG("ag_port_cback ignoring handle:%d conn_handle = %d other handle = %d", port_handle,
                     p_scb->conn_handle, handle);
    return;
  }
  // The message says only that data has arrived and carries none of it. The table acts on it in
  // the open state alone.
  bta_ag_post_bare(BTA_AG_RFC_DATA_EVT, handle);
}

}  // extern "C"
