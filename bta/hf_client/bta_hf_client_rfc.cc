// The hands-free unit's RFCOMM side: the one shared server port, each
// phone's connection port, and the port callbacks that turn port events
// into messages of the state machine. Stack task.
#include <string.h>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

// Opens RFCOMM ports and turns their callbacks into messages for the state machine. One server
// port, kept in serv_handle, waits for any phone; when one connects, that port moves to a newly
// allocated block as its conn_handle and another server port is started. Outgoing connections get
// their port in rfc_do_open. Callbacks find the block by conn_handle and post messages rather than
// run the machine themselves.
constexpr uint16_t kPsmRfcomm = 0x0003;

tBTA_HF_CLIENT_CB_ARR &module() { return bta_hf_client_cb_arr; }

// handle names the block and port the RFCOMM connection; the two are not interchangeable. Without
// a message buffer nothing is posted.
void post_rfc(uint16_t event, uint16_t handle, uint16_t port, uint8_t reason) {
  tBTA_HF_CLIENT_DATA *p_msg = bta_hf_client_new_msg(event, handle);
  if (p_msg == nullptr) return;
  p_msg->rfc.port_handle = port;
  p_msg->rfc.reason = reason;
  bta_sys_sendmsg(p_msg);
}

// A phone connected to the server port: it gets a block of its own and the
// port, and a new server port listens for the next.
void accept_incoming(uint16_t port) {
  APPL_TRACE_DEBUG("%s: allocating a new CB for incoming connection", __func__);
  BD_ADDR peer = {};
  const int status = PORT_CheckConnection(port, peer, nullptr);
  if (status != PORT_SUCCESS) APPL_TRACE_ERROR("%s: PORT_CheckConnection returned %d", __func__, status);
  uint16_t handle = 0;
  if (!bta_hf_client_allocate_handle(peer, &handle)) {
    APPL_TRACE_ERROR("%s: error allocating a new handle", __func__);
    // Refused when the phone already has a block or when all blocks are in use; the connection is
    // dropped since no block would own it.
    RFCOMM_RemoveConnection(port);
    return;
  }
  // The block must own the port before the message is posted, so later callbacks find it.
  // serv_handle is zeroed first, or start_server would return as already started. The port keeps
  // the mask and callback it got as a server.
  module().cb[handle - 1].conn_handle = port;
  module().serv_handle = 0;
  bta_hf_client_start_server();
  post_rfc(BTA_HF_CLIENT_RFC_OPEN_EVT, handle, port, 0);
}

}  // namespace

extern "C" {

void bta_hf_client_setup_port(uint16_t port) {
  // Received data is the only event asked for, which is why port_cback can ignore its event code.
  PORT_SetEventMask(port, PORT_EV_RXCHAR);
  PORT_SetEventCallback(port, bta_hf_client_port_cback);
}

void bta_hf_client_start_server(void) {
  if (module().serv_handle > 0) {
    APPL_TRACE_DEBUG("%s: already started, handle: %d", __func__, module().serv_handle);
    return;
  }
  BTM_SetSecurityLevel(false, "", BTA_HF_CLIENT_SEC_SERVICE_ID, module().serv_sec_mask, kPsmRfcomm,
                       BTM_SEC_PROTO_RFCOMM, module().scn);
  uint16_t port = 0;
  const int status = RFCOMM_CreateConnection(UUID_SERVCLASS_HF_HANDSFREE, module().scn, true, BTA_HF_CLIENT_MTU,
                                             bd_addr_any, &port, bta_hf_client_mgmt_cback);
  APPL_TRACE_DEBUG("%s: started rfcomm server with handle %d", __func__, port);
  if (status != PORT_SUCCESS) {
    APPL_TRACE_ERROR("%s: RFCOMM_CreateConnection returned error:%d", __func__, status);
    return;
  }
  // Stored only on success: after a failure serv_handle stays 0, and a later call can try again.
  module().serv_handle = port;
  bta_hf_client_setup_port(port);
}

void bta_hf_client_close_server(void) {
  APPL_TRACE_DEBUG("%s: %d", __func__, module().serv_handle);
  if (module().serv_handle == 0) {
    APPL_TRACE_DEBUG("%s: already stopped", __func__);
    return;
  }
  RFCOMM_RemoveServer(module().serv_handle);
  module().serv_handle = 0;
}

void bta_hf_client_rfc_do_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    return;
  }
  BTM_SetSecurityLevel(true, "", BTA_HF_CLIENT_SEC_SERVICE_ID, p_cb->cli_sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM,
                       p_cb->peer_scn);
  uint16_t port = 0;
  if (RFCOMM_CreateConnection(UUID_SERVCLASS_HF_HANDSFREE, p_cb->peer_scn, false, BTA_HF_CLIENT_MTU, p_cb->peer_addr,
                              &port, bta_hf_client_mgmt_cback) == PORT_SUCCESS) {
    // From here the callbacks can match this port to the block, and rfc_do_close knows there is a
    // connection to remove.
    p_cb->conn_handle = port;
    bta_hf_client_setup_port(port);
    APPL_TRACE_DEBUG("bta_hf_client_rfc_do_open : conn_handle = %d", port);
    return;
  }
  // No port of ours (a refusal may name another user's): the open ends.
  p_cb->conn_handle = 0;
  // The machine is run at once, inside the DISC_OK run that called this action, so a stack message
  // is enough. RFC_CLOSE in OPENING leads to INIT.
  tBTA_HF_CLIENT_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = BTA_HF_CLIENT_RFC_CLOSE_EVT;
  msg.hdr.layer_specific = p_cb->handle;
  bta_hf_client_sm_execute(BTA_HF_CLIENT_RFC_CLOSE_EVT, &msg);
}

void bta_hf_client_rfc_do_close(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    return;
  }
  // The state is already CLOSING here. With a port, the close completes through its callback;
  // without one, no callback would come, so RFC_CLOSE is posted by hand with port 0 to reach INIT.
  if (p_cb->conn_handle != 0) {
    // RFC_CLOSE follows from the management callback.
    RFCOMM_RemoveConnection(p_cb->conn_handle);
    return;
  }
  // Still searching: the open ends here.
  post_rfc(BTA_HF_CLIENT_RFC_CLOSE_EVT, p_cb->handle, 0, 0);
  if (p_cb->p_disc_db != nullptr) {
    SDP_CancelServiceSearch(p_cb->p_disc_db);
    GKI_freebuf(p_cb->p_disc_db);
    p_cb->p_disc_db = nullptr;
  }
}

void bta_hf_client_mgmt_cback(uint32_t code, uint16_t port_handle) {
  // The block is looked up before the server port is considered: a port with a block is an
  // outgoing one now connected, while the server port has no block until accept_incoming gives it
  // one.
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_rfc_handle(port_handle);
  if (code == PORT_SUCCESS) {
    if (p_cb != nullptr) {
      post_rfc(BTA_HF_CLIENT_RFC_OPEN_EVT, p_cb->handle, port_handle, 0);
    } else if (port_handle == module().serv_handle) {
      accept_incoming(port_handle);
    } else {
      APPL_TRACE_ERROR("%s: PORT_SUCCESS, ignoring handle = %d", __func__, port_handle);
    }
    return;
  }
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: client_cb = NULL", __func__);
    return;
  }
  const uint8_t *a = p_cb->peer_addr;
  APPL_TRACE_DEBUG("%s: closing port handle %d dev %02x:%02x:%02x:%02x:%02x:%02x", __func__, port_handle, a[0], a[1],
                   a[2], a[3], a[4], a[5]);
  // An accepted port began as a server port and is removed as one; accept_incoming has already
  // asked for its successor.
  RFCOMM_RemoveServer(port_handle);
  // close_reason passes this reason on only while the link is still up; otherwise the link's own
  // end decides.
  post_rfc(BTA_HF_CLIENT_RFC_CLOSE_EVT, p_cb->handle, port_handle,
           code == PORT_LOCAL_CLOSED ? BTA_HF_CLIENT_CLOSE_LOCAL : BTA_HF_CLIENT_CLOSE_LINK_UP);
}

void bta_hf_client_port_cback(uint32_t, uint16_t port_handle) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_rfc_handle(port_handle);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, port_handle);
    return;
  }
  // No data is read here. The message only says that some has arrived, and the state table acts on
  // it in OPEN alone.
  bta_hf_client_post_bare(BTA_HF_CLIENT_RFC_DATA_EVT, p_cb->handle);
}

}  // extern "C"
