// The BNEP layer's interface: Ethernet frames carried over one L2CAP
// channel per peer (PSM 0x000F), with the setup exchange of the two service
// roles and the peer's protocol and multicast filters. Everything runs on
// the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BNEP_PSM 0x000F
#define BNEP_MTU_SIZE 1691
#define BNEP_MAX_CONNECTIONS 7
#define BNEP_MAX_PROT_FILTERS 5
#define BNEP_MAX_MULTI_FILTERS 5

// Results of the BNEP_ calls and of the connection-state callback.
#define BNEP_SUCCESS 0
#define BNEP_CONN_DISCONNECTED 1
#define BNEP_NO_RESOURCES 2
#define BNEP_MTU_EXCEDED 3
#define BNEP_CONN_FAILED 5
#define BNEP_CONN_FAILED_CFG 6
#define BNEP_CONN_FAILED_SRC_UUID 7
#define BNEP_CONN_FAILED_DST_UUID 8
#define BNEP_CONN_FAILED_UUID_SIZE 9
#define BNEP_Q_SIZE_EXCEEDED 10
#define BNEP_TOO_MANY_FILTERS 11
#define BNEP_SET_FILTER_FAIL 12
#define BNEP_WRONG_HANDLE 13
#define BNEP_WRONG_STATE 14
#define BNEP_SECURITY_FAIL 15
#define BNEP_IGNORE_CMD 16
#define BNEP_TX_FLOW_ON 17
#define BNEP_TX_FLOW_OFF 18
typedef uint8_t tBNEP_RESULT;

typedef void(tBNEP_CONNECT_IND_CB)(uint16_t handle, const BD_ADDR bd_addr, const tSDP_UUID_VAL *remote_uuid,
                                   const tSDP_UUID_VAL *local_uuid, bool is_role_change);
typedef void(tBNEP_CONN_STATE_CB)(uint16_t handle, const BD_ADDR rem_bda, tBNEP_RESULT result, bool is_role_change);
// The data is freed after the call.
typedef void(tBNEP_DATA_IND_CB)(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
                                uint8_t *p_data, uint16_t len, bool ext_present);
// The callee owns the buffer.
typedef void(tBNEP_DATA_BUF_CB)(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
                                BT_HDR *p_buf, bool ext_present);
typedef void(tBNEP_TX_DATA_FLOW_CB)(uint16_t handle, tBNEP_RESULT event);
// is_ind: true when the peer set filters, false when it answered ours;
// len is the list's length in bytes.
typedef void(tBNEP_FILTER_IND_CB)(uint16_t handle, bool is_ind, tBNEP_RESULT result, uint16_t len,
                                  const uint8_t *p_filters);

typedef struct {
  tBNEP_CONNECT_IND_CB *p_conn_ind_cb;
  tBNEP_CONN_STATE_CB *p_conn_state_cb;  // required
  tBNEP_DATA_IND_CB *p_data_ind_cb;
  tBNEP_DATA_BUF_CB *p_data_buf_cb;  // used instead of p_data_ind_cb when set
  tBNEP_TX_DATA_FLOW_CB *p_tx_data_flow_cb;
  tBNEP_FILTER_IND_CB *p_filter_ind_cb;
  tBNEP_FILTER_IND_CB *p_mfilter_ind_cb;
} tBNEP_REG_INFO;

typedef struct {
  uint8_t con_status;  // 1 when connected
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  uint16_t rem_mtu_size;
  uint16_t xmit_q_depth;
  uint16_t sent_num_filters;
  uint16_t sent_mcast_filters;
  uint16_t rcvd_num_filters;
  uint16_t rcvd_mcast_filters;
  tSDP_UUID_VAL src_uuid;
  tSDP_UUID_VAL dst_uuid;
} tBNEP_STATUS;

// Sets the BNEP trace level and returns it; 255 only reads it.
uint8_t BNEP_SetTraceLevel(uint8_t new_level);

// Clears BNEP's control block and starts the poll for the local address.
void BNEP_Init(void);

tBNEP_RESULT BNEP_Register(const tBNEP_REG_INFO *p_reg_info);
void BNEP_Deregister(void);
tBNEP_RESULT BNEP_Connect(const BD_ADDR p_rem_bda, const tSDP_UUID_VAL *src_uuid, const tSDP_UUID_VAL *dst_uuid,
                          uint16_t *p_handle);
tBNEP_RESULT BNEP_ConnectResp(uint16_t handle, tBNEP_RESULT resp);
tBNEP_RESULT BNEP_Disconnect(uint16_t handle);
// Both always take the buffer (BNEP_Write copies the data). p_src_addr may
// be null: the local address.
tBNEP_RESULT BNEP_WriteBuf(uint16_t handle, const uint8_t *p_dest_addr, BT_HDR *p_buf, uint16_t protocol,
                           const uint8_t *p_src_addr, bool fw_ext_present);
tBNEP_RESULT BNEP_Write(uint16_t handle, const uint8_t *p_dest_addr, const uint8_t *p_data, uint16_t len,
                        uint16_t protocol, const uint8_t *p_src_addr, bool fw_ext_present);
tBNEP_RESULT BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t *p_start_array,
                                     const uint16_t *p_end_array);
// The address arrays hold num_filters addresses of 6 bytes each.
tBNEP_RESULT BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const uint8_t *p_start_array,
                                      const uint8_t *p_end_array);
// The local address once known, else null.
const uint8_t *BNEP_GetMyBdAddr(void);
tBNEP_RESULT BNEP_GetStatus(uint16_t handle, tBNEP_STATUS *p_status);

#ifdef __cplusplus
}
#endif
