// SDP's control block and its start-up: our channel configuration, the
// security service and the registration of PSM 1.
#include <string.h>

#include "btm_api.h"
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

extern "C" uint16_t sdp_set_max_attr_list_size(uint16_t size) {
  const uint16_t limit = static_cast<uint16_t>(sdp_cb.l2cap_my_cfg.mtu - 16);
  sdp_cb.max_attr_list_size = size < limit ? size : limit;
  return sdp_cb.max_attr_list_size;
}

extern "C" uint8_t SDP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&sdp_cb.trace_level, new_level); }
