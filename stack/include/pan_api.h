// The PAN layer's interface: the PANU, GN and NAP roles on BNEP, their SDP
// records, the role rules of connections and the bridging of frames between
// a GN's or NAP's peers. Everything runs on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bnep_api.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Role bits.
#define PAN_ROLE_CLIENT 0x01
#define PAN_ROLE_GN_SERVER 0x02
#define PAN_ROLE_NAP_SERVER 0x04

// Role UUIDs (service classes).
#define UUID_SERVCLASS_PANU 0x1115
#define UUID_SERVCLASS_NAP 0x1116
#define UUID_SERVCLASS_GN 0x1117

// The BNEP results, and 19.
#define PAN_SUCCESS BNEP_SUCCESS
#define PAN_FAILURE 19
typedef uint8_t tPAN_RESULT;

#define PAN_INVALID_HANDLE 0xFFFF

// src_role and dst_role: our role bit and the peer's, 0 on failure.
typedef void(tPAN_CONN_STATE_CB)(uint16_t handle, const BD_ADDR bd_addr, tPAN_RESULT state, bool is_role_change,
                                 uint8_t src_role, uint8_t dst_role);
// create: true when a connection in which we are NAP comes up, false when it
// goes down or leaves the NAP role.
typedef void(tPAN_BRIDGE_REQ_CB)(const BD_ADDR bd_addr, bool create);
// forward: our side is NAP, the application may bridge the frame.
typedef void(tPAN_DATA_IND_CB)(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
                               uint8_t *p_data, uint16_t len, bool ext, bool forward);
// The callee owns the buffer.
typedef void(tPAN_DATA_BUF_IND_CB)(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
                                   BT_HDR *p_buf, bool ext, bool forward);
typedef void(tPAN_FILTER_IND_CB)(uint16_t handle, bool indication, tBNEP_RESULT result, uint16_t len,
                                 const uint8_t *p_filters);
typedef void(tPAN_TX_DATA_FLOW_EVENT_CB)(uint16_t handle, tPAN_RESULT event);

typedef struct {
  tPAN_CONN_STATE_CB *pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB *pan_bridge_req_cb;
  tPAN_DATA_IND_CB *pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB *pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB *pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB *pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_EVENT_CB *pan_tx_data_flow_cb;
} tPAN_REGISTER;

void PAN_Init(void);
void PAN_Register(const tPAN_REGISTER *p_register);
void PAN_Deregister(void);
// sec_mask: the PANU, GN and NAP security levels (null: all 0); a null
// name gives the role's default service name.
tPAN_RESULT PAN_SetRole(uint8_t role, const uint8_t *sec_mask, const char *p_user_name, const char *p_gn_name,
                        const char *p_nap_name);
tPAN_RESULT PAN_Connect(const BD_ADDR rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t *handle);
tPAN_RESULT PAN_Disconnect(uint16_t handle);
// Both always take the buffer or copy the data.
tPAN_RESULT PAN_WriteBuf(uint16_t handle, const uint8_t *dst, const uint8_t *src, uint16_t protocol, BT_HDR *p_buf,
                         bool ext);
tPAN_RESULT PAN_Write(uint16_t handle, const uint8_t *dst, const uint8_t *src, uint16_t protocol,
                      const uint8_t *p_data, uint16_t len, bool ext);
tPAN_RESULT PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t *p_start_array,
                                   const uint16_t *p_end_array);
tPAN_RESULT PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters, const uint8_t *p_start_array,
                                    const uint8_t *p_end_array);
// 255 reads the level and logs the status.
uint8_t PAN_SetTraceLevel(uint8_t new_level);

#ifdef __cplusplus
}
#endif
