// STAND-IN until SDP's connections are built: the callbacks of PSM 1 and the
// inactivity timer's expiry, reporting their calls to the placeholder
// observer. An incoming channel is left unanswered; received data is freed.
#include "gki.h"
#include "qx_placeholder.h"
#include "sdp_int.h"

extern "C" void sdp_conn_timeout(void *p_ccb) { QX_PLACEHOLDER_CALLED(p_ccb); }

extern "C" void sdp_connect_ind(const BD_ADDR, uint16_t l2cap_cid, uint16_t, uint8_t) {
  QX_PLACEHOLDER_CALLED(l2cap_cid);
}
extern "C" void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t) { QX_PLACEHOLDER_CALLED(l2cap_cid); }
extern "C" void sdp_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *) { QX_PLACEHOLDER_CALLED(l2cap_cid); }
extern "C" void sdp_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *) { QX_PLACEHOLDER_CALLED(l2cap_cid); }
extern "C" void sdp_disconnect_ind(uint16_t l2cap_cid, bool) { QX_PLACEHOLDER_CALLED(l2cap_cid); }
extern "C" void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t) { QX_PLACEHOLDER_CALLED(l2cap_cid); }
extern "C" void sdp_data_ind(uint16_t l2cap_cid, BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(l2cap_cid);
  GKI_freebuf(p_msg);
}
