// The HID device's control block and internal entry points.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "hid_conn.h"
#include "hidd_api.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HID_DEV_MTU_SIZE 64
#define HID_DEV_FLUSH_TO 0xFFFF

typedef struct {
  bool in_use;  // a host is plugged (virtual cable)
  BD_ADDR addr;
  uint8_t state;  // 1 once both channels are configured
  tHID_CONN conn;
} tHID_DEV_DEV_CTB;

typedef struct {
  tHID_DEV_DEV_CTB device;
  tHID_DEV_CBACK *callback;
  tL2CAP_CHNL_CFG l2cap_cfg;
  tL2CAP_CHNL_CFG l2cap_intr_cfg;
  bool use_in_qos;
  tL2CAP_FLOW_SPEC in_qos;
  bool reg_flag;
  uint8_t trace_level;
  bool allow_incoming;
  BT_HDR *pending_data;  // a report held while not connected
  bool pending_vc_unplug;
  uint8_t boot_mode;  // true once SET_PROTOCOL asked for boot protocol
  uint8_t idle_rate;
} tHID_DEV_CTB;

extern tHID_DEV_CTB hd_cb;

#define HIDD_TRACE_ERROR(...) BT_TRACE(hd_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_ERROR, __VA_ARGS__)
#define HIDD_TRACE_WARNING(...) BT_TRACE(hd_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_WARNING, __VA_ARGS__)
#define HIDD_TRACE_EVENT(...) BT_TRACE(hd_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_EVENT, __VA_ARGS__)
#define HIDD_TRACE_DEBUG(...) BT_TRACE(hd_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_DEBUG, __VA_ARGS__)
// The sending debug messages, from level 6 only.
#define HIDD_TRACE_VERBOSE(...) BT_TRACE(hd_cb.trace_level, TRACE_LAYER_HID, TRACE_TYPE_DEBUG + 1, __VA_ARGS__)

tHID_STATUS hidd_conn_reg(void);
void hidd_conn_dereg(void);
tHID_STATUS hidd_conn_initiate(void);
tHID_STATUS hidd_conn_disconnect(void);
tHID_STATUS hidd_conn_send_data(uint8_t channel, uint8_t msg_type, uint8_t param, uint8_t data, uint16_t len,
                                const uint8_t *p_data);

// The L2CAP callbacks of dev_reg_info.
void hidd_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t cid, uint16_t psm, uint8_t id);
void hidd_l2cif_connect_cfm(uint16_t cid, uint16_t result);
void hidd_l2cif_config_ind(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
void hidd_l2cif_config_cfm(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
void hidd_l2cif_disconnect_ind(uint16_t cid, bool ack_needed);
void hidd_l2cif_disconnect_cfm(uint16_t cid, uint16_t result);
void hidd_l2cif_data_ind(uint16_t cid, BT_HDR *p_msg);
void hidd_l2cif_cong_ind(uint16_t cid, bool congested);

#ifdef __cplusplus
}
#endif
