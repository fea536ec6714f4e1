// SDP's control block and its start-up (our channel configuration, the
// security service and the registration of PSM 1), and its connections:
// the L2CAP callbacks of PSM 1 from set-up through configuration to release,
// the retries after a failed page or a refused channel, and the inactivity
// timer.
#include <string.h>

#include "btm_api.h"
#include "btu.h"
#include "hcidefs.h"
#include "sdp_int.h"

extern "C" {
tSDP_CB sdp_cb;
}

namespace {
constexpr uint8_t kSdpSecServiceId = 0;
}  // namespace

extern "C" void sdp_init(void) {
  memset(&sdp_cb, 0, sizeof(sdp_cb));

  sdp_cb.l2cap_my_cfg.mtu_present = true;
  sdp_cb.l2cap_my_cfg.mtu = SDP_MTU_SIZE;
  sdp_cb.l2cap_my_cfg.flush_tout_present = true;
  sdp_cb.l2cap_my_cfg.flush_tout = L2CAP_NO_AUTOMATIC_FLUSH;
  sdp_cb.max_attr_list_size = SDP_MAX_ATTR_LIST_SIZE;
  sdp_cb.max_recs_per_search = SDP_MAX_RECORDS_PER_SEARCH;

  // The trace level is still 0 here: these failures are not printed.
  if (!BTM_SetSecurityLevel(false, "Service Discovery", kSdpSecServiceId, BTM_SEC_NONE, SDP_PSM, 0, 0)) {
    SDP_TRACE_ERROR("Security Registration Server failed");
    return;
  }
  if (!BTM_SetSecurityLevel(true, "Service Discovery", kSdpSecServiceId, BTM_SEC_NONE, SDP_PSM, 0, 0)) {
    SDP_TRACE_ERROR("Security Registration for Client failed");
    return;
  }

  sdp_cb.reg_info = {
      sdp_connect_ind,    // connect_ind
      sdp_connect_cfm,    // connect_cfm
      nullptr,            // connect_pnd
      sdp_config_ind,     // config_ind
      sdp_config_cfm,     // config_cfm
      sdp_disconnect_ind, // disconnect_ind
      sdp_disconnect_cfm, // disconnect_cfm
      nullptr,            // qos_violation_ind
      sdp_data_ind,       // data_ind
      nullptr,            // congestion_status
      nullptr,            // tx_complete
  };

  sdp_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  if (!L2CA_Register(SDP_PSM, &sdp_cb.reg_info)) SDP_TRACE_ERROR("SDP Registration failed");
}

extern "C" void sdp_release_all(void) {
  for (tSDP_CONN &ccb : sdp_cb.ccb) sdpu_release_ccb(&ccb);
}

extern "C" uint16_t sdp_set_max_attr_list_size(uint16_t size) {
  const uint16_t limit = static_cast<uint16_t>(sdp_cb.l2cap_my_cfg.mtu - 16);
  sdp_cb.max_attr_list_size = size < limit ? size : limit;
  return sdp_cb.max_attr_list_size;
}

extern "C" uint8_t SDP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&sdp_cb.trace_level, new_level); }

/* ---- Connections ---- */

namespace {

// HCI status "unit keys not supported", as L2CAP passes a link failure on.
constexpr uint16_t kHciErrUnitKeyUsed = 0x29;

// Sends our configuration. L2CAP may adjust what it is given, so it gets a
// copy of ours.
void sdp_send_my_config(uint16_t cid) {
  tL2CAP_CHNL_CFG cfg = sdp_cb.l2cap_my_cfg;
  L2CA_ConfigReq(cid, &cfg);
}

// Both configurations are accepted: the search starts, or a server
// connection waits for requests under the inactivity timer.
void sdp_conn_up(tSDP_CONN *p_ccb) {
  p_ccb->con_state = SDP_STATE_CONNECTED;
  if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG) {
    sdp_disc_connected(p_ccb);
  } else {
    btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);
  }
}

// Configuration completes once, on the last of the two acceptances.
void sdp_conn_cfg_done(tSDP_CONN *p_ccb, uint8_t flag) {
  p_ccb->con_flags |= flag;
  const uint8_t both = SDP_FLAGS_HIS_CFG_DONE | SDP_FLAGS_MY_CFG_DONE;
  if (p_ccb->con_state == SDP_STATE_CFG_SETUP && (p_ccb->con_flags & both) == both) sdp_conn_up(p_ccb);
}

// Waits `delay` quick-list units before the next connect request.
void sdp_start_retry(tSDP_CONN *p_ccb, uint32_t delay) {
  ++p_ccb->retry_count;
  p_ccb->retry_timer.param = reinterpret_cast<uintptr_t>(&sdp_connect_cfm_retry_hdlr);
  p_ccb->retry_timer.data = reinterpret_cast<uintptr_t>(p_ccb);
  btu_start_quick_timer(&p_ccb->retry_timer, BTU_TTYPE_USER_FUNC, delay);
}

// What a failed connect confirmation leads to: a retry while the block's
// count (shared by both kinds of retry) is below the row's limit, else the
// row's status. Results without a row end with SDP_CONN_FAILED.
struct SdpConnectFailure {
  uint16_t result;
  uint8_t retries;
  uint8_t delay;  // quick-list units
  uint16_t status;
};
constexpr SdpConnectFailure kSdpConnectFailures[] = {
    // result                       retries                   delay                     status
    {HCI_ERR_AUTH_FAILURE,          0,                        0,                        SDP_SECURITY_ERR},
    {HCI_ERR_KEY_MISSING,           0,                        0,                        SDP_SECURITY_ERR},
    {HCI_ERR_HOST_REJECT_SECURITY,  0,                        0,                        SDP_SECURITY_ERR},
    {HCI_ERR_PAIRING_NOT_ALLOWED,   0,                        0,                        SDP_SECURITY_ERR},
    {kHciErrUnitKeyUsed,            0,                        0,                        SDP_SECURITY_ERR},
    {HCI_ERR_HOST_REJECT_DEVICE,    0,                        0,                        SDP_CONN_REJECTED},
    {L2CAP_CONN_NO_LINK,            SDP_MAX_PAGE_RETRIES,     SDP_PAGE_RETRY_DELAY,     SDP_PAGE_TIMEOUT},
    {L2CAP_CONN_NO_RESOURCES,       SDP_MAX_RESOURCE_RETRIES, SDP_RESOURCE_RETRY_DELAY, SDP_CONN_FAILED},
};

void sdp_connect_failed(tSDP_CONN *p_ccb, uint16_t result) {
  SdpConnectFailure rule{result, 0, 0, SDP_CONN_FAILED};
  for (const SdpConnectFailure &row : kSdpConnectFailures)
    if (row.result == result) rule = row;
  if (p_ccb->retry_count < rule.retries) {
    sdp_start_retry(p_ccb, rule.delay);
  } else {
    sdpu_complete_ccb(p_ccb, rule.status);
  }
}

}  // namespace

extern "C" tSDP_CONN *sdp_conn_originate(const BD_ADDR p_bd_addr) {
  tSDP_CONN *p_ccb = sdpu_allocate_ccb();
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - no spare CCB for orig");
    return nullptr;
  }
  SDP_TRACE_EVENT("SDP - Originate started");

  p_ccb->con_flags |= SDP_FLAGS_IS_ORIG;
  memcpy(p_ccb->device_address, p_bd_addr, BD_ADDR_LEN);
  p_ccb->con_state = SDP_STATE_CONN_SETUP;
  const uint16_t cid = L2CA_ConnectReq(SDP_PSM, p_bd_addr);
  if (cid == 0) {
    SDP_TRACE_WARNING("SDP - Originate failed");
    sdpu_release_ccb(p_ccb);
    return nullptr;
  }
  p_ccb->connection_id = cid;
  p_ccb->retry_count = 0;
  return p_ccb;
}

extern "C" void sdp_disconnect(tSDP_CONN *p_ccb, uint16_t status) {
  SDP_TRACE_EVENT("SDP - disconnect  CID: 0x%x", p_ccb->connection_id);
  if (p_ccb->connection_id != 0) {
    p_ccb->retry_count = SDP_NO_MORE_RETRIES;
    L2CA_DisconnectReq(p_ccb->connection_id);
    p_ccb->disconnect_reason = status;
  }
  // A block being set up has no configured channel to wait for.
  if (p_ccb->con_state == SDP_STATE_CONN_SETUP) sdpu_complete_ccb(p_ccb, status);
}

extern "C" void sdp_connect_cfm_retry_hdlr(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == nullptr) {
    SDP_TRACE_WARNING("SDP - timer list null");
    return;
  }
  auto *p_ccb = reinterpret_cast<tSDP_CONN *>(p_tle->data);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - ccb unknown");
    return;
  }
  if (p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    const uint16_t cid = L2CA_ConnectReq(SDP_PSM, p_ccb->device_address);
    if (cid != 0) {
      p_ccb->connection_id = cid;
      SDP_TRACE_WARNING("SDP - Retry New CID: 0x%x", cid);
      return;
    }
  }
  SDP_TRACE_WARNING("SDP - Retry Failed");
  sdpu_complete_ccb(p_ccb, SDP_CONN_FAILED);
}

extern "C" void sdp_conn_timeout(void *p_arg) {
  auto *p_ccb = static_cast<tSDP_CONN *>(p_arg);
  if (p_ccb == nullptr || p_ccb->con_state == SDP_STATE_IDLE) return;
  SDP_TRACE_EVENT("SDP - CCB timeout in state: %d  CID: 0x%x", p_ccb->con_state, p_ccb->connection_id);
  L2CA_DisconnectReq(p_ccb->connection_id);
  sdpu_complete_ccb(p_ccb, SDP_CONN_FAILED);
}

/* ---- The callbacks of PSM 1 ---- */

// A peer that finds all blocks busy gets no answer: L2CAP's own timer
// refuses its channel.
extern "C" void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  tSDP_CONN *p_ccb = sdpu_allocate_ccb();
  if (p_ccb == nullptr) return;

  p_ccb->con_state = SDP_STATE_CFG_SETUP;
  memcpy(p_ccb->device_address, bd_addr, BD_ADDR_LEN);
  p_ccb->connection_id = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  sdp_send_my_config(l2cap_cid);
  SDP_TRACE_EVENT("SDP - Rcvd L2CAP conn ind, sent config req, CID 0x%x", l2cap_cid);
}

extern "C" void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  if (result == L2CAP_CONN_OK && p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    p_ccb->con_state = SDP_STATE_CFG_SETUP;
    sdp_send_my_config(l2cap_cid);
    SDP_TRACE_EVENT("SDP - got conn cnf, sent cfg req, CID: 0x%x", l2cap_cid);
    return;
  }
  SDP_TRACE_WARNING("SDP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, l2cap_cid);
  // L2CAP has released the channel and may give its id to another one: a
  // block waiting to retry must neither disconnect nor claim that channel.
  p_ccb->connection_id = 0;
  sdp_connect_failed(p_ccb, result);
}

extern "C" void sdp_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // A reconfiguration that names no MTU keeps the one agreed.
  if (p_cfg->mtu_present || (p_ccb->con_flags & SDP_FLAGS_HIS_CFG_DONE) == 0)
    p_ccb->rem_mtu_size = p_cfg->mtu_present && p_cfg->mtu <= SDP_MTU_SIZE ? p_cfg->mtu : SDP_MTU_SIZE;

  // The answer accepts the peer's values as they are.
  p_cfg->mtu_present = false;
  p_cfg->flush_tout_present = false;
  p_cfg->result = L2CAP_CFG_OK;
  if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    L2CA_ConfigRsp(l2cap_cid, p_cfg);
    SDP_TRACE_WARNING("SDP - Rcvd cfg ind, Unacceptable Parameters sent cfg cfm, CID: 0x%x", l2cap_cid);
    return;
  }
  p_cfg->fcr_present = false;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  SDP_TRACE_EVENT("SDP - Rcvd cfg ind, sent cfg cfm, CID: 0x%x", l2cap_cid);
  sdp_conn_cfg_done(p_ccb, SDP_FLAGS_HIS_CFG_DONE);
}

extern "C" void sdp_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  SDP_TRACE_EVENT("SDP - Rcvd cfg cfm, CID: 0x%x  Result: %d", l2cap_cid, p_cfg->result);
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (p_cfg->result == L2CAP_CFG_OK) {
    sdp_conn_cfg_done(p_ccb, SDP_FLAGS_MY_CFG_DONE);
    return;
  }
  if (p_cfg->fcr_present) {
    // Ours never carries the retransmission option: ask again as we are.
    tL2CAP_CHNL_CFG cfg = sdp_cb.l2cap_my_cfg;
    cfg.fcr_present = false;
    L2CA_ConfigReq(l2cap_cid, &cfg);
    return;
  }
  sdp_disconnect(p_ccb, SDP_CFG_FAILED);
}

extern "C" void sdp_disconnect_ind(uint16_t l2cap_cid, bool ack_needed) {
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  SDP_TRACE_EVENT("SDP - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  // A configured search whose peer hangs up has what it collected.
  sdpu_complete_ccb(p_ccb, p_ccb->con_state == SDP_STATE_CONNECTED ? SDP_SUCCESS : SDP_CONN_FAILED);
}

extern "C" void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t) {
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP disc cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  SDP_TRACE_EVENT("SDP - Rcvd L2CAP disc cfm, CID: 0x%x", l2cap_cid);
  sdpu_complete_ccb(p_ccb, p_ccb->disconnect_reason);
}

// The receiver of the data never keeps the buffer.
extern "C" void sdp_data_ind(uint16_t l2cap_cid, BT_HDR *p_msg) {
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
  } else if (p_ccb->con_state != SDP_STATE_CONNECTED) {
    SDP_TRACE_WARNING("SDP - Ignored L2CAP data while in state: %d, CID: 0x%x", p_ccb->con_state, l2cap_cid);
  } else if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG) {
    sdp_disc_server_rsp(p_ccb, p_msg);
  } else {
    sdp_server_handle_client_req(p_ccb, p_msg);
  }
  GKI_freebuf(p_msg);
}
