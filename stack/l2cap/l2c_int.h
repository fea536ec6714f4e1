// L2CAP's internals, private to stack/l2cap. The services other layers call
// are declared in l2c_link_api.h.
#pragma once

#include "l2c_link_api.h"

#include "bt_trace.h"
#include "btm_api.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_L2CAP_LINKS 7
#define MAX_L2CAP_CHANNELS 16
#define MAX_L2CAP_CLIENTS 15
#define L2CAP_NUM_FIXED_CHNLS 4
#define L2CAP_FIRST_FIXED_CHNL 3
#define L2CAP_LAST_FIXED_CHNL 6
#define L2CAP_SIGNALLING_CID 0x0001
#define L2CAP_CONNECTIONLESS_CID 0x0002
#define L2CAP_BASE_APPL_CID 0x0040
#define L2CAP_NUM_CHNL_PRIORITY 3
#define L2CAP_DEFAULT_POOL_ID 3  // GKI pool of SDUs and of a setup's 0xFF
#define L2CAP_MAX_SDU_OVERHEAD 17  // a pool buffer's bytes that no received SDU byte can use
#define L2CAP_BONDING_TIMEOUT 3
#define L2CAP_LINK_DISCONNECT_TOUT 30
#define L2CAP_LINK_FLOW_CONTROL_TOUT 2
#define L2CAP_ECHO_RSP_TOUT 30
// Packet boundary bits of the handle word.
#define L2CAP_PKT_START 0x2000               // start of a flushable packet
#define L2CAP_PKT_START_NON_FLUSHABLE 0x0000
#define L2CAP_FLUSHABLE_MASK 0x0003  // layer_specific bits 0-1 of an outgoing SDU
#define L2CAP_MAX_REASM_HCI_LEN 1696
// ACL priorities of a link (acl_priority).
#define L2CAP_PRIORITY_NORMAL 0
#define L2CAP_PRIORITY_HIGH 1

// Link states (link_state).
#define LST_CONNECT_HOLDING 1
#define LST_CONNECTING_WAIT_SWITCH 2

// Channel states (chnl_state).
enum {
  CST_CLOSED = 0,
  CST_ORIG_W4_SEC_COMP = 1,   // outgoing, waiting for the security check
  CST_TERM_W4_SEC_COMP = 2,   // incoming, waiting for the security check
  CST_W4_L2CAP_CON_RSP = 3,   // waiting for the peer's connection response
  CST_W4_L2CA_CON_RSP = 4,    // waiting for the user's connection response
  CST_CONFIG = 5,
  CST_OPEN = 6,
  CST_W4_L2CAP_DISC_RSP = 7,  // waiting for the peer's disconnection response
  CST_W4_L2CA_DISC_RSP = 8,   // waiting for the user's disconnection response
  CST_NUM_STATES = 9
};

// Channel events and the data they carry.
enum {
  EV_LINK_UP = 0,             // tL2C_CONN_INFO
  EV_LINK_FAILED = 1,         // tL2C_CONN_INFO with the HCI status
  EV_LINK_DOWN = 3,           // the HCI reason byte, or NULL
  EV_QOS_VIOLATION = 6,
  EV_SEC_OK = 7,              // tL2C_CONN_INFO
  EV_SEC_FAILED = 8,          // tL2C_CONN_INFO with the security result
  EV_PEER_CONN_REQ = 10,
  EV_PEER_CONN_RSP = 11,      // tL2C_CONN_INFO
  EV_PEER_CONN_PENDING = 12,  // tL2C_CONN_INFO
  EV_PEER_CONN_REFUSED = 13,  // tL2C_CONN_INFO
  EV_PEER_CFG_REQ = 14,       // tL2CAP_CHNL_CFG
  EV_PEER_CFG_RSP = 15,       // tL2CAP_CHNL_CFG, result 0 or 4
  EV_PEER_CFG_RSP_NEG = 16,   // tL2CAP_CHNL_CFG
  EV_PEER_DISC_REQ = 17,
  EV_PEER_DISC_RSP = 18,
  EV_PEER_INFO_RSP = 19,      // tL2C_CONN_INFO
  EV_PEER_DATA = 20,          // BT_HDR
  EV_API_CONN_REQ = 21,
  EV_API_CONN_RSP = 22,       // NULL (result 0) or tL2C_CONN_INFO (pending)
  EV_API_CONN_RSP_NEG = 23,   // tL2C_CONN_INFO
  EV_API_CFG_REQ = 24,        // tL2CAP_CHNL_CFG
  EV_API_CFG_RSP = 25,        // tL2CAP_CHNL_CFG
  EV_API_CFG_RSP_NEG = 26,    // tL2CAP_CHNL_CFG
  EV_API_DISC_REQ = 27,
  EV_API_DISC_RSP = 28,
  EV_API_DATA_WRITE = 30,     // BT_HDR
  EV_TIMEOUT = 32,
  EV_SEC_RECHECK = 33,
  EV_ACK_TIMEOUT = 34,
  EV_NUM_EVENTS = 35
};

// config_done bits.
#define IB_CFG_DONE 0x01    // our response to the peer's request went out
#define OB_CFG_DONE 0x02    // the peer accepted our request
#define RECONFIG_FLAG 0x04  // configuration completed once
#define OB_CFG_REQ_SENT 0x08  // our request of the configuration under way went out

// chnl_flags bits.
#define CCB_FLAG_NO_RETRY 0x01   // no more retry after a link loss
#define CCB_FLAG_SENT_PENDING 0x02

// peer_cfg_mask bits (also the option bits of L2CA_GetCurrentConfig).
#define L2CAP_CH_CFG_MASK_MTU 0x01
#define L2CAP_CH_CFG_MASK_QOS 0x02
#define L2CAP_CH_CFG_MASK_FLUSH_TO 0x04
#define L2CAP_CH_CFG_MASK_FCR 0x08
#define L2CAP_CH_CFG_MASK_FCS 0x10
#define L2CAP_CH_CFG_MASK_EXT_FLOW_SPEC 0x20

// Connection info carried by link, security and connection events.
typedef struct {
  BD_ADDR bd_addr;
  uint8_t status;  // HCI status or security result
  uint16_t psm;
  uint16_t l2cap_result;
  uint16_t l2cap_status;
  uint16_t remote_cid;
} tL2C_CONN_INFO;

// A registration.
typedef struct {
  bool in_use;
  uint16_t psm;       // the PSM or virtual PSM it is found under
  uint16_t user_psm;  // the PSM the user gave
  tL2CAP_APP_CBACKS cbacks;
} tL2C_REG;

// The retransmission state of a channel.
typedef struct {
  uint8_t tx_seq_next;
  uint8_t last_rx_ack;
  uint8_t expected_seq;
  uint8_t last_ack;
  uint8_t num_tries;  // polls since the peer last acknowledged a frame
  uint8_t max_held_acks;
  bool remote_busy;
  bool local_busy;
  bool rej_sent;
  bool srej_sent;
  bool wait_ack;
  bool rej_pending;
  bool f_bit_due;
  uint16_t sdu_len;
  BT_HDR *p_rx_sdu;
  BUFFER_Q unacked_q;  // copies of sent I-frames; each copy's `event` counts its retransmissions
  BUFFER_Q srej_hold_q;
  BUFFER_Q resend_q;
  GKI_TIMER_ENTRY ack_timer;      // type 78
  GKI_TIMER_ENTRY rtx_mon_timer;  // type 3
} tL2C_FCRB;

// The channels of a link, ordered by priority.
typedef struct {
  tL2C_CCB *p_first_ccb;
  tL2C_CCB *p_last_ccb;
} tL2C_CHNL_Q;

// The round-robin state of one priority group of a link.
typedef struct {
  tL2C_CCB *p_serve_ccb;
  tL2C_CCB *p_first_ccb;
  uint8_t chnl_count;
  uint8_t quota;
} tL2C_RR_GROUP;

// One ACL link.
struct t_l2c_linkcb {
  bool in_use;
  uint8_t link_state;     // LST_*
  GKI_TIMER_ENTRY timer;  // type 2, param = the link
  uint16_t handle;        // 0xFFFF none
  tL2C_CHNL_Q chnl_q;
  tL2C_CCB *pending_chnl;      // waits while the link disconnects
  GKI_TIMER_ENTRY info_timer;  // type 79
  BD_ADDR peer_addr;
  uint8_t link_role;     // 0 master, 1 slave
  uint8_t id;            // last signalling identifier we used
  uint8_t last_echo_id;  // identifier of the last echo request answered
  tL2CA_ECHO_RSP_CB *ping_cb;
  uint16_t idle_tout;      // s; 0 disconnect at once, 0xFFFF never
  bool is_bonding;
  uint16_t link_flush_ms;  // 0xFFFF none set
  uint16_t xmit_quota;     // 0: served round-robin
  uint16_t sent_unacked;
  bool partial_seg_out;
  bool info_rsp_wait;
  uint8_t info_types_rx;
  uint32_t peer_ext_features;
  BUFFER_Q tx_q;  // HCI-ready packets
  uint8_t peer_fixed_mask[8];
  BT_HDR *reasm_buf;
  uint8_t acl_priority;  // 0 normal, 1 high
  uint8_t acl_priority_retries;
  tL2CA_NOCP_CB *nocp_cb;
  tL2C_CCB *fixed_chnls[L2CAP_NUM_FIXED_CHNLS];
  uint16_t disc_reason;
  uint8_t transport;
  tL2C_RR_GROUP rr_groups[L2CAP_NUM_CHNL_PRIORITY];
  uint8_t rr_pri;
  bool conn_collision;  // we accepted the peer's ACL connection request on this record
  bool disc_after_tx;   // idle: it goes once the controller has completed what was queued for it
};

// One channel.
struct t_l2c_ccb {
  bool in_use;
  uint8_t chnl_state;  // CST_*
  tL2C_CCB *next;
  tL2C_CCB *prev;
  tL2C_LCB *p_lcb;
  uint16_t local_cid;
  uint16_t remote_cid;    // 0 until known
  GKI_TIMER_ENTRY timer;  // type 3, param = the channel
  tL2C_REG *p_rcb;
  uint8_t config_done;  // IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG
  uint8_t our_id;       // identifier of our last request
  uint8_t peer_id;      // identifier of the peer's last request
  uint8_t chnl_flags;   // CCB_FLAG_*
  tL2CAP_CHNL_CFG local_cfg;
  uint16_t peer_cfg_mask;  // L2CAP_CH_CFG_MASK_* of the peer's accepted options
  tL2CAP_CHNL_CFG peer_cfg;
  BUFFER_Q xmit_hold_q;  // SDUs waiting
  bool congested;
  uint16_t buff_quota;
  uint8_t priority;  // L2CAP_CHNL_PRIORITY_*
  uint8_t tx_rate;
  uint8_t rx_rate;
  tL2CAP_ERTM_SETUP ertm;
  uint8_t no_fcs_bits;  // bit 0 we asked for no FCS, bit 1 the peer did
  tL2C_FCRB fcrb;
  uint16_t tx_mps;
  uint16_t rx_mtu_limit;
  uint8_t fcr_tries_left;
  bool peer_mode_rejected;
  bool rsp_fcr_due;
  bool is_flushable;
  uint16_t fixed_idle_tout;
};

// The L2CAP control block.
typedef struct {
  uint8_t trace_level;
  uint16_t ctrl_tx_window;     // ACL buffers the controller can still take
  uint16_t round_robin_quota;
  uint16_t rr_unacked;
  bool rr_check_due;
  bool in_cong_callback;  // transmission is not started from inside it
  tL2C_LCB links[MAX_L2CAP_LINKS];
  tL2C_CCB channels[MAX_L2CAP_CHANNELS];
  tL2C_REG registrations[MAX_L2CAP_CLIENTS];
  tL2C_CCB *free_chnl_first;
  tL2C_CCB *free_chnl_last;
  uint8_t preferred_role;  // 0 master, 1 slave
  bool disallow_switch;
  uint16_t ctrl_acl_bufs;
  uint16_t idle_default;  // s
  BUFFER_Q held_rx_q;
  GKI_TIMER_ENTRY held_rx_timer;  // type 4
  tL2C_LCB *reasm_link;
  uint16_t active_links;
  uint16_t nonflush_pb_bits;
  tL2C_FIXED_REG fixed_regs[L2CAP_NUM_FIXED_CHNLS];
  tL2CA_ECHO_DATA_CB *echo_data_cb;
  uint16_t last_dyn_psm;
} tL2C_CB;

extern tL2C_CB l2cb;

#define L2CAP_TRACE_ERROR(...) BT_TRACE(l2cb.trace_level, TRACE_LAYER_L2CAP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define L2CAP_TRACE_WARNING(...) BT_TRACE(l2cb.trace_level, TRACE_LAYER_L2CAP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define L2CAP_TRACE_API(...) BT_TRACE(l2cb.trace_level, TRACE_LAYER_L2CAP, TRACE_TYPE_API, __VA_ARGS__)
#define L2CAP_TRACE_EVENT(...) BT_TRACE(l2cb.trace_level, TRACE_LAYER_L2CAP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define L2CAP_TRACE_DEBUG(...) BT_TRACE(l2cb.trace_level, TRACE_LAYER_L2CAP, TRACE_TYPE_DEBUG, __VA_ARGS__)

// ---- The channel state machine ----
void l2c_csm_execute(tL2C_CCB *p_ccb, uint16_t event, void *p_data);
// The security manager's answer to a channel's check (tBTM_SEC_DONE_CB).
void l2c_link_sec_comp(const BD_ADDR p_bda, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT status);
// Whether a data write in the channel's state is queued (else it is freed).
bool l2c_csm_takes_data(const tL2C_CCB *p_ccb);
// Sends a Disconnection Request, releases the channel and tells its user.
void l2cu_disconnect_chnl(tL2C_CCB *p_ccb);

// ---- Records ----
tL2C_LCB *l2cu_find_lcb_by_handle(uint16_t handle);
tL2C_LCB *l2cu_find_lcb_by_state(uint8_t state);
tL2C_CCB *l2cu_allocate_ccb(tL2C_LCB *p_lcb, uint16_t cid);
void l2cu_release_ccb(tL2C_CCB *p_ccb);
tL2C_CCB *l2cu_find_ccb_by_cid(tL2C_LCB *p_lcb, uint16_t local_cid);
tL2C_CCB *l2cu_find_ccb_by_remote_cid(tL2C_LCB *p_lcb, uint16_t remote_cid);
tL2C_REG *l2cu_allocate_rcb(uint16_t psm);
void l2cu_release_rcb(tL2C_REG *p_rcb);
tL2C_REG *l2cu_find_rcb_by_psm(uint16_t psm);
bool l2cu_is_ccb_active(const tL2C_CCB *p_ccb);
uint8_t l2cu_get_conn_role(const tL2C_LCB *p_this_lcb);
bool l2cu_initialize_fixed_ccb(tL2C_LCB *p_lcb, uint16_t fixed_cid, const tL2CAP_FCR_PARAMS *p_fcr);
uint8_t l2c_data_write(uint16_t cid, BT_HDR *p_data, uint16_t flags);

// ---- Channel side of the links ----
void l2cu_enqueue_ccb(tL2C_CCB *p_ccb);
void l2cu_dequeue_ccb(tL2C_CCB *p_ccb);
void l2cu_change_pri_ccb(tL2C_CCB *p_ccb, uint8_t priority);
void l2c_enqueue_peer_data(tL2C_CCB *p_ccb, BT_HDR *p_buf);
void l2c_link_adjust_chnl_allocation(void);
void l2cu_check_channel_congestion(tL2C_CCB *p_ccb);
// Prepends the HCI header of a channel's packet.
void l2cu_set_acl_hci_header(BT_HDR *p_buf, tL2C_CCB *p_ccb);

// ---- Link control ----
bool l2cu_create_conn_after_switch(tL2C_LCB *p_lcb);
// True when a link may soon free a controller slot: one without channels,
// disconnecting, or whose only channel waits for its disconnection.
bool l2cu_lcb_disconnecting(void);
void l2c_link_timeout(tL2C_LCB *p_lcb);
void l2cu_no_dynamic_ccbs(tL2C_LCB *p_lcb);
// An idle link that waits for the controller to complete its last packets
// goes once it has.
void l2cu_check_disc_after_tx(tL2C_LCB *p_lcb);
// Each fixed channel of the link (but a pending one) is told the link went.
void l2cu_process_fixed_disc_cback(tL2C_LCB *p_lcb);

// ---- Transmit scheduling ----
void l2c_link_adjust_allocation(void);
bool l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, bool reset_after_rs);
// The completion of the QoS setup (a tBTM_QOS_SETUP_RESULT).
void l2cu_set_acl_priority_cb(void *p_result);
BT_HDR *l2cu_get_next_buffer_to_send(tL2C_LCB *p_lcb);
void l2cu_set_acl_hci_header(BT_HDR *p_buf, tL2C_CCB *p_ccb);
// True when the link's data waits for a power-mode change.
bool l2c_link_check_power_mode(tL2C_LCB *p_lcb);
bool l2c_link_send_to_lower(tL2C_LCB *p_lcb, BT_HDR *p_buf);
BT_HDR *l2cap_link_chk_pkt_start(BT_HDR *p_frag);
bool l2cap_link_chk_pkt_end(void);

// ---- Signalling ----
#define L2CAP_SIG_MTU 672        // the largest signalling packet we take
#define L2CAP_MIN_PEER_MTU 48    // the smallest MTU a peer may configure
#define L2CAP_HOLD_TOUT 2        // s, a held packet's retry
#define L2CAP_INFO_TOUT 3        // s, the wait for an Information Response
#define L2CAP_EXTFEA_ERTM 0x08
#define L2CAP_EXTFEA_STREAM 0x10
#define L2CAP_EXTFEA_NO_CRC 0x20
#define L2CAP_EXTFEA_FIXED_CHNLS 0x80
#define L2CAP_EXTFEA_SUPPORTED_MASK 0xB8  // what we answer
#define L2CAP_INFO_CONNLESS_MTU 1
#define L2CAP_INFO_EXT_FEATURES 2
#define L2CAP_INFO_FIXED_CHNLS 3
#define L2CAP_ADJ_ZERO_ID 0x02
// Signalling command codes.
#define L2CAP_CMD_REJECT 0x01
#define L2CAP_CMD_CONN_REQ 0x02
#define L2CAP_CMD_CONN_RSP 0x03
#define L2CAP_CMD_CONFIG_REQ 0x04
#define L2CAP_CMD_CONFIG_RSP 0x05
#define L2CAP_CMD_DISC_REQ 0x06
#define L2CAP_CMD_DISC_RSP 0x07
#define L2CAP_CMD_ECHO_REQ 0x08
#define L2CAP_CMD_ECHO_RSP 0x09
#define L2CAP_CMD_INFO_REQ 0x0A
#define L2CAP_CMD_INFO_RSP 0x0B
// Configuration option types, with the hint bit, and their value lengths.
#define L2CAP_CFG_TYPE_MTU 1
#define L2CAP_CFG_TYPE_FLUSH_TOUT 2
#define L2CAP_CFG_TYPE_QOS 3
#define L2CAP_CFG_TYPE_FCR 4
#define L2CAP_CFG_TYPE_FCS 5
#define L2CAP_CFG_TYPE_EXT_FLOW 6
#define L2CAP_CFG_OPTION_HINT 0x80
#define L2CAP_CFG_MTU_LEN 2
#define L2CAP_CFG_FLUSH_TOUT_LEN 2
#define L2CAP_CFG_QOS_LEN 22
#define L2CAP_CFG_FCR_LEN 9
#define L2CAP_CFG_FCS_LEN 1
#define L2CAP_CFG_EXT_FLOW_LEN 16
#define L2CAP_CFG_OPTION_OVERHEAD 2  // type(1) len(1)
void l2c_process_held_packets(bool timed_out);
void l2c_info_timeout(tL2C_LCB *p_lcb);
void l2cu_send_peer_connect_req(tL2C_CCB *p_ccb);
void l2cu_send_peer_connect_rsp(tL2C_CCB *p_ccb, uint16_t result, uint16_t status);
void l2cu_reject_connection(tL2C_LCB *p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result);
void l2cu_send_peer_config_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_send_peer_config_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_send_peer_disc_req(tL2C_CCB *p_ccb);
void l2cu_send_peer_disc_rsp(tL2C_LCB *p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid);
void l2cu_send_peer_echo_req(tL2C_LCB *p_lcb, const uint8_t *p_data, uint16_t data_len);
void l2cu_send_peer_echo_rsp(tL2C_LCB *p_lcb, uint8_t id, const uint8_t *p_data, uint16_t data_len);
void l2cu_send_peer_info_req(tL2C_LCB *p_lcb, uint16_t info_type);
void l2cu_send_peer_info_rsp(tL2C_LCB *p_lcb, uint8_t remote_id, uint16_t info_type);
void l2cu_send_peer_cmd_reject(tL2C_LCB *p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1, uint16_t p2);
// Lists the request's unknown options (result 3); `p_options` holds the
// request's options, `rej_len` the bytes of those to list.
void l2cu_send_peer_config_rej(tL2C_CCB *p_ccb, const uint8_t *p_options, uint16_t options_len, uint16_t rej_len);
// A signalling PDU with its HCI, L2CAP and command headers written; the
// caller writes `data_len` bytes at l2cu_cmd_data(). NULL when no buffer.
BT_HDR *l2cu_build_header(tL2C_LCB *p_lcb, uint16_t data_len, uint8_t code, uint8_t id);
uint8_t *l2cu_cmd_data(BT_HDR *p_buf);
void l2cu_adj_id(tL2C_LCB *p_lcb, uint8_t adj_mask);
// Tells the fixed channels' users which of them the peer supports.
void l2cu_process_fixed_chnl_resp(tL2C_LCB *p_lcb);
// Results of judging the peer's configuration.
#define L2CAP_PEER_CFG_UNACCEPTABLE 0  // the response is prepared in the record
#define L2CAP_PEER_CFG_OK 1
#define L2CAP_PEER_CFG_DISCONNECT 2
// 0 unacceptable (the response is prepared in p_cfg), 1 acceptable, 2 disconnect.
uint8_t l2cu_process_peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_process_peer_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_process_our_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_process_our_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2cu_adjust_out_mps(tL2C_CCB *p_ccb);

// ---- Enhanced retransmission and streaming modes ----
uint8_t l2c_fcr_chk_chan_modes(tL2C_CCB *p_ccb);
bool l2c_fcr_adj_our_req_options(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
// 0 unacceptable, 1 acceptable, 2 disconnect (as l2cu_process_peer_cfg_req).
uint8_t l2c_fcr_process_peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2c_fcr_adj_our_rsp_options(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
// Receives a non-basic PDU of a channel in CONFIG or OPEN; owns the buffer.
void l2c_fcr_proc_pdu(tL2C_CCB *p_ccb, BT_HDR *p_buf);
bool l2c_fcr_renegotiate_chan(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg);
void l2c_fcr_adj_monitor_retran_timeout(tL2C_CCB *p_ccb);
void l2c_fcr_proc_tout(tL2C_CCB *p_ccb);
void l2c_fcr_proc_ack_tout(tL2C_CCB *p_ccb);
void l2c_fcr_start_timer(tL2C_CCB *p_ccb);
void l2c_fcr_stop_timer(tL2C_CCB *p_ccb);
void l2c_fcr_cleanup(tL2C_CCB *p_ccb);
void l2c_fcr_send_S_frame(tL2C_CCB *p_ccb, uint16_t function_code, uint16_t pf_bit);
// The channel's next PDU to send, or NULL; max_packet_length 0 lets tx_mps
// decide.
BT_HDR *l2c_fcr_get_next_xmit_sdu_seg(tL2C_CCB *p_ccb, uint16_t max_packet_length);
// An ERTM channel whose peer is busy or whose peer's window is full.
bool l2c_fcr_is_flow_controlled(const tL2C_CCB *p_ccb);
// A copy of no_of_bytes of the buffer's data at new_offset, or NULL.
BT_HDR *l2c_fcr_clone_buf(BT_HDR *p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool_id);
// The L2CAP CRC-16 of the bytes.
uint16_t l2c_fcr_calc_fcs(const uint8_t *p, uint16_t len);
// Queues one unacknowledged frame (its TxSeq) or all (L2C_FCR_RETX_ALL_PKTS)
// again; false when the retry limit disconnected (and released) the channel.
bool l2c_fcr_retransmit_i_frames(tL2C_CCB *p_ccb, uint8_t tx_seq);
void l2c_fcr_start_ack_timer(tL2C_CCB *p_ccb);

// Frames: the 4-byte basic header, a 16-bit control field, a 16-bit SDU
// length in front of a start segment, and the FCS at the end.
#define L2CAP_PKT_OVERHEAD 4
#define L2CAP_FCR_OVERHEAD 2
#define L2CAP_SDU_LEN_OVERHEAD 2
#define L2CAP_FCS_LEN 2
#define L2CAP_MAX_HEADER_FCS 12  // what a max_packet_length counts besides the payload
// A transmit pool buffer's bytes that carry no payload of a segment: BT_HDR,
// the offset left in front, the SDU length and the FCS.
#define L2CAP_FCR_TX_BUF_OVERHEAD 25
#define L2CAP_BYPASS_FCS 0x03     // no_fcs_bits when both sides asked for no FCS
#define L2CAP_FCR_SEQ_MODULO 0x3F
#define L2C_FCR_RETX_ALL_PKTS 0xFF
// Control field.
#define L2CAP_FCR_S_FRAME_BIT 0x0001
#define L2CAP_FCR_TX_SEQ_BITS 0x007E
#define L2CAP_FCR_TX_SEQ_BITS_SHIFT 1
#define L2CAP_FCR_F_BIT 0x0080
#define L2CAP_FCR_P_BIT 0x0010
#define L2CAP_FCR_SUP_BITS 0x000C
#define L2CAP_FCR_SUP_SHIFT 2
#define L2CAP_FCR_REQ_SEQ_BITS 0x3F00
#define L2CAP_FCR_REQ_SEQ_BITS_SHIFT 8
#define L2CAP_FCR_SAR_BITS 0xC000
#define L2CAP_FCR_SAR_BITS_SHIFT 14
// SAR values.
#define L2CAP_FCR_UNSEG_SDU 0
#define L2CAP_FCR_START_SDU 1
#define L2CAP_FCR_END_SDU 2
#define L2CAP_FCR_CONT_SDU 3
// Supervisory functions.
#define L2CAP_FCR_SUP_RR 0
#define L2CAP_FCR_SUP_REJ 1
#define L2CAP_FCR_SUP_RNR 2
#define L2CAP_FCR_SUP_SREJ 3

#ifdef __cplusplus
}
#endif
