// PAN's control block and internal entry points: the BNEP callbacks and
// the helpers of its connection blocks and SDP records.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "pan_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PAN_CONNS 7

#define PAN_STATE_IDLE 0
#define PAN_STATE_CONN_START 1
#define PAN_STATE_CONNECTED 2

// PAN_Write's copies: pool 3, the data at offset 28.
#define PAN_POOL_ID 3
#define PAN_DATA_OFFSET 28

#define UUID_CHANGING_FLAG 0x01  // a role change of a connected connection is under way

// Security service ids of the roles.
#define BTM_SEC_SERVICE_BNEP_PANU 25
#define BTM_SEC_SERVICE_BNEP_GN 26
#define BTM_SEC_SERVICE_BNEP_NAP 27

typedef struct {
  uint8_t con_state;
  uint8_t con_flags;
  uint16_t handle;  // BNEP's, also PAN's; 0xFFFF until BNEP gives one
  BD_ADDR rem_bda;
  uint16_t src_uuid;  // ours
  uint16_t dst_uuid;  // the peer's
  uint16_t prv_src_uuid;
  uint16_t prv_dst_uuid;
} tPAN_CONN;

typedef struct {
  uint8_t role;
  uint8_t active_role;
  uint8_t prv_active_role;
  tPAN_CONN pcb[MAX_PAN_CONNS];

  tPAN_CONN_STATE_CB *pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB *pan_bridge_req_cb;
  tPAN_DATA_IND_CB *pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB *pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB *pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB *pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_EVENT_CB *pan_tx_data_flow_cb;

  uint32_t pan_user_sdp_handle;
  uint32_t pan_gn_sdp_handle;
  uint32_t pan_nap_sdp_handle;
  uint8_t num_conns;
  uint8_t trace_level;
} tPAN_CB;

extern tPAN_CB pan_cb;

#define PAN_TRACE_ERROR(...) BT_TRACE(pan_cb.trace_level, TRACE_LAYER_PAN, TRACE_TYPE_ERROR, __VA_ARGS__)
#define PAN_TRACE_WARNING(...) BT_TRACE(pan_cb.trace_level, TRACE_LAYER_PAN, TRACE_TYPE_WARNING, __VA_ARGS__)
#define PAN_TRACE_API(...) BT_TRACE(pan_cb.trace_level, TRACE_LAYER_PAN, TRACE_TYPE_API, __VA_ARGS__)
#define PAN_TRACE_EVENT(...) BT_TRACE(pan_cb.trace_level, TRACE_LAYER_PAN, TRACE_TYPE_EVENT, __VA_ARGS__)
#define PAN_TRACE_DEBUG(...) BT_TRACE(pan_cb.trace_level, TRACE_LAYER_PAN, TRACE_TYPE_DEBUG, __VA_ARGS__)

// The BNEP callbacks (pan_main.cc).
void pan_register_with_bnep(void);
void pan_conn_ind_cb(uint16_t handle, const BD_ADDR p_bda, const tSDP_UUID_VAL *remote_uuid,
                     const tSDP_UUID_VAL *local_uuid, bool is_role_change);
void pan_connect_state_cb(uint16_t handle, const BD_ADDR rem_bda, tBNEP_RESULT result, bool is_role_change);
void pan_data_buf_ind_cb(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol, BT_HDR *p_buf,
                         bool ext);
void pan_tx_data_flow_cb(uint16_t handle, tBNEP_RESULT event);
void pan_proto_filt_ind_cb(uint16_t handle, bool indication, tBNEP_RESULT result, uint16_t num_filters,
                           const uint8_t *p_filters);
void pan_mcast_filt_ind_cb(uint16_t handle, bool indication, tBNEP_RESULT result, uint16_t num_filters,
                           const uint8_t *p_filters);

// pan_utils.cc
uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char *p_name, const char *p_desc);
tPAN_CONN *pan_allocate_pcb(const BD_ADDR p_bda, uint16_t handle);
tPAN_CONN *pan_get_pcb_by_handle(uint16_t handle);
tPAN_CONN *pan_get_pcb_by_addr(const BD_ADDR p_bda);
void pan_close_all_connections(void);
void pan_release_pcb(tPAN_CONN *p_pcb);
// 1 for PANU, 2 for GN, 4 otherwise; and back.
uint8_t pan_role_of_uuid(uint16_t uuid);
uint16_t pan_uuid_of_role(uint8_t role);
void pan_dump_status(void);

#ifdef __cplusplus
}
#endif
