// The HID host's control block and internal entry points: those the stack
// task calls and the L2CAP callbacks.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "hid_conn.h"
#include "hidh_api.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HID_HOST_MTU 640
#define HID_HOST_FLUSH_TO 0xFFFF

// Device state.
#define HID_DEV_NO_CONN 0
#define HID_DEV_CONNECTED 1

typedef struct {
  bool in_use;
  BD_ADDR addr;
  uint16_t attr_mask;
  uint8_t state;
  uint8_t conn_tries;  // 0 to 3 while repaging; 4 stops repages
  bool added_by_peer;  // taken by an incoming connection still being checked, not by the application
  tHID_CONN conn;
} tHID_HOST_DEV_CTB;

typedef struct {
  tHID_HOST_DEV_CTB devices[HID_HOST_MAX_DEVICES];
  tHID_HOST_DEV_CALLBACK *callback;
  tL2CAP_CHNL_CFG l2cap_cfg;
  bool sdp_busy;
  tHID_HOST_SDP_CALLBACK *sdp_cback;
  tSDP_DISC_DB *p_sdp_db;
  tHID_HOST_SDP_RECORD sdp_rec;
  bool reg_flag;
  uint8_t trace_level;
} tHID_HOST_CB;

extern tHID_HOST_CB hh_cb;

#define HIDH_TRACE_ERROR(...) BT_TRACE(hh_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_ERROR, __VA_ARGS__)
#define HIDH_TRACE_WARNING(...) BT_TRACE(hh_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_WARNING, __VA_ARGS__)
#define HIDH_TRACE_EVENT(...) BT_TRACE(hh_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_EVENT, __VA_ARGS__)
#define HIDH_TRACE_DEBUG(...) BT_TRACE(hh_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_DEBUG, __VA_ARGS__)

// The slot of `addr`, or the first free one taken for it (*p_added true);
// HID_ERR_NO_RESOURCES when every slot is taken.
tHID_STATUS hidh_find_or_add_dev(const BD_ADDR addr, uint8_t *handle, bool *p_added);
// Frees a slot without closing anything.
void hidh_free_dev(uint8_t dhandle);
tHID_STATUS hidh_conn_reg(void);
void hidh_conn_dereg(void);
tHID_STATUS hidh_conn_initiate(uint8_t dhandle);
tHID_STATUS hidh_conn_disconnect(uint8_t dhandle);
tHID_STATUS hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data, uint8_t report_id,
                               BT_HDR *buf);

// The end of the search HID_HostGetSDPRecord started.
void hidh_search_callback(tSDP_STATUS sdp_result);

// Expiry handler of the timer type 66 (re-page).
void hidh_proc_repage_timeout(GKI_TIMER_ENTRY *p_tle);

// The L2CAP callbacks of hst_reg_info.
void hidh_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t cid, uint16_t psm, uint8_t id);
void hidh_l2cif_connect_cfm(uint16_t cid, uint16_t result);
void hidh_l2cif_config_ind(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
void hidh_l2cif_config_cfm(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
void hidh_l2cif_disconnect_ind(uint16_t cid, bool ack_needed);
void hidh_l2cif_disconnect_cfm(uint16_t cid, uint16_t result);
void hidh_l2cif_data_ind(uint16_t cid, BT_HDR *p_msg);
void hidh_l2cif_cong_ind(uint16_t cid, bool congested);

#ifdef __cplusplus
}
#endif
