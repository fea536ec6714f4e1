// BNEP's control block and internal entry points: those the stack task
// calls, the L2CAP callbacks and the frame helpers.
#pragma once

#include <stdint.h>

#include "bnep_api.h"
#include "bt_trace.h"
#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frame types (bits 0-6 of a frame's first byte; bit 7: an extension
// header follows).
#define BNEP_FRAME_GENERAL_ETHERNET 0x00
#define BNEP_FRAME_CONTROL 0x01
#define BNEP_FRAME_COMPRESSED_ETHERNET 0x02
#define BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY 0x03
#define BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY 0x04
#define BNEP_EXTENSION_HEADER 0x80
#define BNEP_TYPE_MASK 0x7F
#define BNEP_EXTENSION_FILTER_CONTROL 0x00

// Control packet types.
#define BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD 0x00
#define BNEP_SETUP_CONNECTION_REQUEST_MSG 0x01
#define BNEP_SETUP_CONNECTION_RESPONSE_MSG 0x02
#define BNEP_FILTER_NET_TYPE_SET_MSG 0x03
#define BNEP_FILTER_NET_TYPE_RESPONSE_MSG 0x04
#define BNEP_FILTER_MULTI_ADDR_SET_MSG 0x05
#define BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG 0x06

// Setup response codes.
#define BNEP_SETUP_CONN_OK 0
#define BNEP_SETUP_INVALID_DEST_UUID 1
#define BNEP_SETUP_INVALID_SRC_UUID 2
#define BNEP_SETUP_INVALID_UUID_SIZE 3
#define BNEP_SETUP_CONN_NOT_ALLOWED 4

// Filter response codes.
#define BNEP_FILTER_CRL_OK 0
#define BNEP_FILTER_CRL_BAD_RANGE 2
#define BNEP_FILTER_CRL_MAX_REACHED 3

// Connection states.
#define BNEP_STATE_IDLE 0
#define BNEP_STATE_CONN_START 1
#define BNEP_STATE_CFG_SETUP 2
#define BNEP_STATE_CONN_SETUP 3
#define BNEP_STATE_SEC_CHECKING 4
#define BNEP_STATE_CONNECTED 6

// Connection flags.
#define BNEP_FLAGS_IS_ORIG 0x01
#define BNEP_FLAGS_HIS_CFG_DONE 0x02
#define BNEP_FLAGS_MY_CFG_DONE 0x04
#define BNEP_FLAGS_L2CAP_CONGESTED 0x08
#define BNEP_FLAGS_FILTER_RESP_PEND 0x10
#define BNEP_FLAGS_MULTI_RESP_PEND 0x20
#define BNEP_FLAGS_SETUP_RCVD 0x40
#define BNEP_FLAGS_CONN_COMPLETED 0x80

#define BNEP_MAX_XMITQ_DEPTH 20
#define BNEP_MAX_RETRANSMITS 3
// Timeouts in one-second units.
#define BNEP_POLL_TIMEOUT 2
#define BNEP_CONN_TIMEOUT 20
#define BNEP_HOST_TIMEOUT 200
#define BNEP_FILTER_SET_TIMEOUT 10

// Outgoing control packets: pool 3, the data at this offset.
#define BNEP_CTRL_POOL_ID 3
// Where BNEP_Write puts its copy, and where a header that finds too little
// room in front of the data moves it to.
#define BNEP_DATA_OFFSET 28

#define BNEP_SECURITY_PROTO_ID 5

typedef struct {
  uint8_t con_state;
  uint8_t con_flags;
  BT_HDR *p_pending_data;  // the extension headers that followed a setup request
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  uint16_t rem_mtu_size;
  GKI_TIMER_ENTRY conn_tle;
  BUFFER_Q xmit_q;

  uint16_t sent_num_filters;
  uint16_t sent_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t sent_prot_filter_end[BNEP_MAX_PROT_FILTERS];

  uint16_t sent_mcast_filters;
  BD_ADDR sent_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR sent_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];

  uint16_t rcvd_num_filters;  // 0: none
  uint16_t rcvd_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t rcvd_prot_filter_end[BNEP_MAX_PROT_FILTERS];

  uint16_t rcvd_mcast_filters;  // 0: none; 0xFFFF: every multicast blocked
  BD_ADDR rcvd_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR rcvd_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];

  uint8_t re_transmits;
  uint16_t handle;
  tSDP_UUID_VAL prv_src_uuid;
  tSDP_UUID_VAL prv_dst_uuid;
  tSDP_UUID_VAL src_uuid;  // ours, the source of our setup requests
  tSDP_UUID_VAL dst_uuid;  // the peer's, their destination
} tBNEP_CONN;

#define BNEP_ALL_MCAST_BLOCKED 0xFFFF

typedef struct {
  tL2CAP_CHNL_CFG l2cap_my_cfg;
  tBNEP_CONN bcb[BNEP_MAX_CONNECTIONS];

  tBNEP_CONNECT_IND_CB *p_conn_ind_cb;
  tBNEP_CONN_STATE_CB *p_conn_state_cb;
  tBNEP_DATA_IND_CB *p_data_ind_cb;
  tBNEP_DATA_BUF_CB *p_data_buf_cb;
  tBNEP_FILTER_IND_CB *p_filter_ind_cb;
  tBNEP_FILTER_IND_CB *p_mfilter_ind_cb;
  tBNEP_TX_DATA_FLOW_CB *p_tx_data_flow_cb;

  tL2CAP_APP_CBACKS reg_info;
  GKI_TIMER_ENTRY bnep_tle;  // the poll for the local address; param 0
  uint8_t profile_registered;
  uint8_t trace_level;
  uint8_t got_my_bd_addr;
  BD_ADDR my_bda;
} tBNEP_CB;

extern tBNEP_CB bnep_cb;

#define BNEP_TRACE_ERROR(...) BT_TRACE(bnep_cb.trace_level, TRACE_LAYER_BNEP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define BNEP_TRACE_WARNING(...) BT_TRACE(bnep_cb.trace_level, TRACE_LAYER_BNEP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define BNEP_TRACE_API(...) BT_TRACE(bnep_cb.trace_level, TRACE_LAYER_BNEP, TRACE_TYPE_API, __VA_ARGS__)
#define BNEP_TRACE_EVENT(...) BT_TRACE(bnep_cb.trace_level, TRACE_LAYER_BNEP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define BNEP_TRACE_DEBUG(...) BT_TRACE(bnep_cb.trace_level, TRACE_LAYER_BNEP, TRACE_TYPE_DEBUG, __VA_ARGS__)

// Expiry handler of the timer type 50: the poll (param 0) or a block's
// connection timer (param: the block).
void bnep_process_timeout(GKI_TIMER_ENTRY *p_tle);

// The L2CAP callbacks of bnep_cb.reg_info.
void bnep_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void bnep_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void bnep_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg);
void bnep_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg);
void bnep_disconnect_ind(uint16_t l2cap_cid, bool ack_needed);
void bnep_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void bnep_data_ind(uint16_t l2cap_cid, BT_HDR *p_buf);
void bnep_congestion_ind(uint16_t l2cap_cid, bool is_congested);

// ---- bnep_utils.cc ----
tBNEP_CONN *bnepu_find_bcb_by_cid(uint16_t cid);
tBNEP_CONN *bnepu_find_bcb_by_bd_addr(const BD_ADDR p_bda);
tBNEP_CONN *bnepu_allocate_bcb(const BD_ADDR p_rem_bda);
void bnepu_release_bcb(tBNEP_CONN *p_bcb);
// Connected, or completed once and now changing roles.
bool bnepu_conn_up(const tBNEP_CONN *p_bcb);
// The role UUID as the security manager's 32-bit channel.
uint32_t bnepu_uuid_as_chan(const tSDP_UUID_VAL *p_uuid);

void bnep_send_conn_req(tBNEP_CONN *p_bcb);
void bnep_send_conn_responce(tBNEP_CONN *p_bcb, uint16_t resp_code);
void bnepu_send_peer_our_filters(tBNEP_CONN *p_bcb);
void bnepu_send_peer_our_multi_filters(tBNEP_CONN *p_bcb);
void bnep_send_command_not_understood(tBNEP_CONN *p_bcb, uint8_t cmd_code);
void bnepu_check_send_packet(tBNEP_CONN *p_bcb, BT_HDR *p_buf);

// The size a control packet at p (its control type first) takes of the
// `rem_len` bytes left; inside an extension an unknown type takes them all,
// elsewhere its type byte. False when it does not fit.
bool bnepu_control_packet_size(const uint8_t *p, uint16_t rem_len, bool is_ext, uint16_t *p_size);
// Acts on one control packet of `len` bytes (checked to fit).
void bnep_process_control_packet(tBNEP_CONN *p_bcb, const uint8_t *p, uint16_t len, bool is_ext);
// The size of the chain of extension headers at p, or false when an
// extension, or a control packet inside one, runs past the `len` bytes.
bool bnepu_ext_chain_size(const uint8_t *p, uint16_t len, uint16_t *p_size);
// Processes the control extensions of a checked chain at p in order; stops
// at the first extension of another type (its offset in *p_stop) or after
// the last. *p_stop is len when every extension was a control one.
void bnepu_process_control_extensions(tBNEP_CONN *p_bcb, const uint8_t *p, uint16_t len, uint16_t *p_stop);

void bnep_process_setup_conn_req(tBNEP_CONN *p_bcb, const uint8_t *p_setup, uint8_t len);
void bnep_process_setup_conn_responce(tBNEP_CONN *p_bcb, uint16_t resp_code);
void bnepu_process_peer_filter_set(tBNEP_CONN *p_bcb, const uint8_t *p_filters, uint16_t len);
void bnepu_process_peer_filter_rsp(tBNEP_CONN *p_bcb, uint16_t resp_code);
void bnepu_process_peer_multicast_filter_set(tBNEP_CONN *p_bcb, const uint8_t *p_filters, uint16_t len);
void bnepu_process_multicast_filter_rsp(tBNEP_CONN *p_bcb, uint16_t resp_code);
void bnep_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT result);
void bnep_connected(tBNEP_CONN *p_bcb);

// 0 when the peer's filters let the frame out, else 16. A refused frame
// with extension headers keeps only them (and an 802.1Q tag): *p_buf's
// length and *p_protocol change, and 0 is returned.
tBNEP_RESULT bnep_is_packet_allowed(tBNEP_CONN *p_bcb, const uint8_t *p_dest_addr, uint16_t *p_protocol,
                                    bool fw_ext_present, BT_HDR *p_buf);
// Puts the BNEP header in front of the data; a buffer with too little room
// is replaced (the old one freed). Null when no buffer was to be had.
BT_HDR *bnepu_build_bnep_hdr(tBNEP_CONN *p_bcb, BT_HDR *p_buf, uint16_t protocol, const uint8_t *p_src_addr,
                             const uint8_t *p_dest_addr, bool fw_ext_present);
void bnep_dump_status(void);

#ifdef __cplusplus
}
#endif
