// The L2CAP layer's interface: the records its users register and exchange,
// and the L2CA_ operations. Every operation runs on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results given to users beside the protocol's own connection results.
#define L2CAP_CONN_OK 0
#define L2CAP_CONN_PENDING 1
#define L2CAP_CONN_NO_PSM 2
#define L2CAP_CONN_SECURITY_BLOCK 3
#define L2CAP_CONN_NO_RESOURCES 4
#define L2CAP_CONN_AUTH_FAILED 5       // an outgoing channel's later security failure
#define L2CAP_CONN_NO_LINK 0xCCCC      // page timeout while creating the ACL link
#define L2CAP_CONN_DISC_RSP 0xDDDD     // the peer's Disconnection Response
#define L2CAP_CONN_TIMEOUT 0xEEEE
#define L2CAP_CONN_NO_COMMON_MODE 0xFF  // the peer supports none of the allowed modes

// Configuration results.
#define L2CAP_CFG_OK 0
#define L2CAP_CFG_UNACCEPTABLE_PARAMS 1
#define L2CAP_CFG_FAILED_NO_REASON 2
#define L2CAP_CFG_UNKNOWN_OPTIONS 3
#define L2CAP_CFG_PENDING 4

// Channel modes and the allowed-mode mask bits.
#define L2CAP_FCR_BASIC_MODE 0x00
#define L2CAP_FCR_ERTM_MODE 0x03
#define L2CAP_FCR_STREAM_MODE 0x04
#define L2CAP_FCR_CHAN_OPT_BASIC 0x01
#define L2CAP_FCR_CHAN_OPT_ERTM 0x08
#define L2CAP_FCR_CHAN_OPT_STREAM 0x10

// Results of the data writes.
#define L2CAP_DW_FAILED 0      // refused; the buffer is freed
#define L2CAP_DW_SUCCESS 1     // queued
#define L2CAP_DW_CONGESTED 2   // queued, and the channel is now congested

// Flushability in a write's flags (bits 0-1).
#define L2CAP_FLUSHABLE_CH_BASED 0
#define L2CAP_FLUSHABLE_PKT 1
#define L2CAP_NON_FLUSHABLE_PKT 2

// Channel priorities and data rates.
#define L2CAP_CHNL_PRIORITY_HIGH 0
#define L2CAP_CHNL_PRIORITY_MEDIUM 1
#define L2CAP_CHNL_PRIORITY_LOW 2
#define L2CAP_CHNL_DATA_RATE_NO_TRAFFIC 0
#define L2CAP_CHNL_DATA_RATE_LOW 1
#define L2CAP_CHNL_DATA_RATE_MEDIUM 2
#define L2CAP_CHNL_DATA_RATE_HIGH 3

// Ping results.
#define L2CAP_PING_RESULT_OK 0
#define L2CAP_PING_RESULT_NO_LINK 1
#define L2CAP_PING_RESULT_NO_RESP 2

#define L2CAP_DEFAULT_MTU 672
#define L2CAP_MTU_SIZE 1691     // the largest basic-mode MTU
#define L2CAP_NO_AUTOMATIC_FLUSH 0xFFFF
#define L2CAP_DEFAULT_ERM_POOL_ID 0xFF  // in a setup record: pool 3
#define L2CAP_MIN_OFFSET 13     // room every outgoing SDU leaves in front of its data

// Retransmission and flow control parameters of a channel.
typedef struct {
  uint8_t mode;          // L2CAP_FCR_*_MODE
  uint8_t tx_win_sz;
  uint8_t max_transmit;
  uint16_t rtrans_tout;  // ms
  uint16_t mon_tout;     // ms
  uint16_t mps;
} tL2CAP_FCR_PARAMS;

// The QoS flow settings of a channel (the QoS option).
typedef struct {
  uint8_t qos_flags;
  uint8_t service_type;  // 0 no traffic, 1 best effort, 2 guaranteed
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
} tL2CAP_FLOW_SPEC;

// The extended flow settings of a channel (the extended flow option).
typedef struct {
  uint8_t id;
  uint8_t service_type;
  uint16_t max_sdu_size;
  uint32_t sdu_inter_arrival;
  uint32_t access_latency;
  uint32_t flush_timeout;
} tL2CAP_EXT_FLOW_SPEC;

// A configuration as users exchange it with L2CAP.
typedef struct {
  uint16_t result;  // L2CAP_CFG_*
  bool mtu_present;
  uint16_t mtu;
  bool qos_present;
  tL2CAP_FLOW_SPEC qos;
  bool flush_tout_present;
  uint16_t flush_tout;  // ms
  bool fcr_present;
  tL2CAP_FCR_PARAMS fcr;
  bool fcs_present;
  uint8_t fcs;  // 0 no FCS, 1 16-bit FCS
  bool ext_fs_present;
  tL2CAP_EXT_FLOW_SPEC ext_fs;
  uint16_t flags;  // bit 0: continuation
} tL2CAP_CHNL_CFG;

#define L2CAP_CFG_FLAGS_MASK_CONT 0x0001

// The retransmission-mode setup of a channel.
typedef struct {
  uint8_t preferred_mode;
  uint8_t allowed_modes;  // L2CAP_FCR_CHAN_OPT_* bits
  uint8_t user_rx_pool_id;
  uint8_t user_tx_pool_id;
  uint8_t fcr_rx_pool_id;
  uint8_t fcr_tx_pool_id;
} tL2CAP_ERTM_SETUP;

// A user's callbacks; lcid is the channel's local CID. config_ind,
// config_cfm, disconnect_ind and data_ind are required; without
// connect_ind, incoming requests for the PSM are refused.
typedef struct {
  void (*connect_ind)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  void (*connect_cfm)(uint16_t lcid, uint16_t result);
  void (*connect_pnd)(uint16_t lcid);
  void (*config_ind)(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
  void (*config_cfm)(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
  void (*disconnect_ind)(uint16_t lcid, bool ack_needed);
  void (*disconnect_cfm)(uint16_t lcid, uint16_t result);
  void (*qos_violation_ind)(const BD_ADDR bd_addr);
  void (*data_ind)(uint16_t lcid, BT_HDR *p_buf);  // the receiver owns the buffer
  void (*congestion_status)(uint16_t lcid, bool congested);
  void (*tx_complete)(uint16_t lcid, uint16_t count);
} tL2CAP_APP_CBACKS;

// A fixed channel's registration (CIDs 3-6); registered when data_cb is set.
typedef struct {
  void (*conn_cb)(const BD_ADDR bd_addr, bool connected, uint16_t reason, uint8_t transport);
  void (*data_cb)(const BD_ADDR bd_addr, BT_HDR *p_buf);
  void (*cong_cb)(const BD_ADDR bd_addr, bool congested);
  tL2CAP_FCR_PARAMS fcr;
  uint16_t idle_tout_default;
} tL2C_FIXED_REG;

typedef void(tL2CA_ECHO_RSP_CB)(uint16_t result);
typedef void(tL2CA_ECHO_DATA_CB)(const BD_ADDR bd_addr, uint16_t length, uint8_t *p_data);
typedef void(tL2CA_NOCP_CB)(const BD_ADDR bd_addr);

// ---- Registration ----
// The PSM, or the virtual PSM of an outgoing-only user; 0 on failure.
uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info);
void L2CA_Deregister(uint16_t psm);
uint16_t L2CA_AllocatePSM(void);

// ---- Channels ----
// The new channel's local CID; 0 on failure.
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR p_bd_addr);
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR p_bd_addr, const tL2CAP_ERTM_SETUP *p_ertm_info);
bool L2CA_ConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
bool L2CA_ErtmConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                         const tL2CAP_ERTM_SETUP *p_ertm_info);
bool L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
bool L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg);
bool L2CA_DisconnectReq(uint16_t cid);
bool L2CA_DisconnectRsp(uint16_t cid);
// L2CAP owns the buffer from the call on, also when it refuses it.
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR *p_data);
uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR *p_data, uint16_t flags);

// ---- Links ----
bool L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB *p_callback);
// The buffer stays the caller's.
bool L2CA_Echo(const BD_ADDR p_bd_addr, BT_HDR *p_data, tL2CA_ECHO_DATA_CB *p_callback);
bool L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, bool is_global);
bool L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout, uint8_t transport);
uint8_t L2CA_SetTraceLevel(uint8_t new_level);  // 255 only reads it
uint8_t L2CA_SetDesireRole(uint8_t new_role);
uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr);
bool L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority);
bool L2CA_FlowControl(uint16_t cid, bool data_enabled);
bool L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track);
bool L2CA_SetTxPriority(uint16_t cid, uint8_t priority);
bool L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx);
bool L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout);
bool L2CA_SetChnlFlushability(uint16_t cid, bool is_flushable);
// num_to_flush 0 only counts; returns the buffers still queued.
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush);
bool L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t *p_ext_feat, uint8_t *p_chnl_mask);
bool L2CA_GetBDAddrbyHandle(uint16_t handle, BD_ADDR bd_addr);
uint8_t L2CA_GetChnlFcrMode(uint16_t lcid);
bool L2CA_GetCurrentConfig(uint16_t lcid, tL2CAP_CHNL_CFG **pp_our_cfg, uint16_t *p_our_cfg_bits,
                           tL2CAP_CHNL_CFG **pp_peer_cfg, uint16_t *p_peer_cfg_bits);
bool L2CA_RegForNoCPEvt(tL2CA_NOCP_CB *p_cb, const BD_ADDR p_bda);

// ---- Fixed channels (CIDs 3-6) ----
bool L2CA_RegisterFixedChannel(uint16_t fixed_cid, const tL2C_FIXED_REG *p_freg);
bool L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR bd_addr);
uint16_t L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR *p_buf);
bool L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda);
bool L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout);

#ifdef __cplusplus
}
#endif
