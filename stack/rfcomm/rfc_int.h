// RFCOMM's internals: the control block with its multiplexer records, the
// received-frame record, the frame builders and decoders, the multiplexer
// state machine and the entry points the stack task calls.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"
#include "port_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_PSM_RFCOMM 0x0003
#define MAX_BD_CONNECTIONS 7
#define RFCOMM_MAX_DLCI 61
#define RFCOMM_LCID_BASE 0x0040
#define RFCOMM_LCID_COUNT 16       // L2CAP's local CIDs 0x40-0x4F
#define RFCOMM_L2CAP_MTU 1691      // our L2CAP configuration
#define RFCOMM_DEFAULT_MTU 666     // peer L2CAP MTU when the peer gives none
#define RFCOMM_L2CAP_MTU_OVERHEAD 6

// Multiplexer timer values, in seconds (timer type 11).
#define RFC_MCB_INIT_INACT_TIMER 60
#define RFC_MCB_ACCEPTOR_WAIT_SABME 120
#define RFC_T1_TIMEOUT 20          // UA to our SABME on DLCI 0
#define RFC_DISC_TIMEOUT 3         // UA to our DISC on DLCI 0
#define RFC_MCB_RELEASE_INACT_TIMER 2

// Buffers and where frames are built in them.
#define RFCOMM_CMD_POOL_ID 2
#define RFCOMM_DATA_POOL_ID 3
#define RFCOMM_CTRL_FRAME_OFFSET L2CAP_MIN_OFFSET  // 13
#define RFCOMM_MX_OFFSET 16
#define RFCOMM_DATA_OFFSET 18
#define RFCOMM_MAX_UIH_HDR 5       // address, control, two length octets, credits

// Frame fields.
#define RFCOMM_EA 0x01
#define RFCOMM_CR_MASK 0x02
#define RFCOMM_PF 0x10
#define RFCOMM_SABME 0x2F
#define RFCOMM_UA 0x63
#define RFCOMM_DM 0x0F
#define RFCOMM_DISC 0x43
#define RFCOMM_UIH 0xEF

// MX message types (type octet & 0xFC).
#define RFCOMM_MX_PN 0x80
#define RFCOMM_MX_RPN 0x90
#define RFCOMM_MX_MSC 0xE0
#define RFCOMM_MX_RLS 0x50
#define RFCOMM_MX_FCON 0xA0
#define RFCOMM_MX_FCOFF 0x60
#define RFCOMM_MX_TEST 0x20
#define RFCOMM_MX_NSC 0x10
#define RFCOMM_MX_PN_LEN 8
#define RFCOMM_MX_RPN_LEN 8
#define RFCOMM_MX_RPN_REQ_LEN 1
#define RFCOMM_MX_MSC_LEN_NO_BREAK 2
#define RFCOMM_MX_MSC_LEN_WITH_BREAK 3
#define RFCOMM_MX_RLS_LEN 2
#define RFCOMM_MX_NSC_LEN 1
#define RFCOMM_PN_MTU_MIN 23
#define RFCOMM_PN_MTU_MAX 32767
#define RFCOMM_RPN_PM_MASK 0x3F7F
// PN convergence layer: credit flow offered, and accepted; initial credits.
#define RFCOMM_PN_CONV_LAYER_CBFC_I 0xF0
#define RFCOMM_PN_CONV_LAYER_CBFC_R 0xE0
#define RFCOMM_K_MAX 7
// RPN parameter mask bits and flow-control bits.
#define RFCOMM_RPN_PM_BIT_RATE 0x0001
#define RFCOMM_RPN_PM_DATA_BITS 0x0002
#define RFCOMM_RPN_PM_STOP_BITS 0x0004
#define RFCOMM_RPN_PM_PARITY 0x0008
#define RFCOMM_RPN_PM_PARITY_TYPE 0x0010
#define RFCOMM_RPN_PM_XON_CHAR 0x0020
#define RFCOMM_RPN_PM_XOFF_CHAR 0x0040
#define RFCOMM_RPN_PM_FLOW 0x3F00
#define RFCOMM_RPN_PM_RTR_ON_INPUT 0x0400
#define RFCOMM_RPN_PM_RTR_ON_OUTPUT 0x0800
#define RFCOMM_RPN_PM_RTC_ON_INPUT 0x1000
#define RFCOMM_RPN_PM_RTC_ON_OUTPUT 0x2000
#define RFCOMM_RPN_PM_RTR (RFCOMM_RPN_PM_RTR_ON_INPUT | RFCOMM_RPN_PM_RTR_ON_OUTPUT)
#define RFCOMM_RPN_PM_RTC (RFCOMM_RPN_PM_RTC_ON_INPUT | RFCOMM_RPN_PM_RTC_ON_OUTPUT)
#define PORT_FC_RTR_BOTH 0x0C
#define PORT_FC_RTC_BOTH 0x30

// Events of the multiplexer and data-link state machines. 0-4 come from
// received frames (rfc_parse_data), 50 is a bad frame.
#define RFC_EVENT_SABME 0
#define RFC_EVENT_UA 1
#define RFC_EVENT_DM 2
#define RFC_EVENT_DISC 3
#define RFC_EVENT_UIH 4
#define RFC_EVENT_TIMEOUT 5
#define RFC_EVENT_BAD_FRAME 50

// Data-link events (the frame events above, then these).
#define RFC_EVENT_OPEN 9
#define RFC_EVENT_ESTABLISH_RSP 11
#define RFC_EVENT_CLOSE 12
#define RFC_EVENT_DATA 14
#define RFC_EVENT_SEC_COMPLETE 15

#define RFC_MX_EVENT_START_REQ 6
#define RFC_MX_EVENT_START_RSP 7
#define RFC_MX_EVENT_CLOSE_REQ 8
#define RFC_MX_EVENT_CONN_CNF 9
#define RFC_MX_EVENT_CONN_IND 10
#define RFC_MX_EVENT_CONF_CNF 11
#define RFC_MX_EVENT_CONF_IND 12
#define RFC_MX_EVENT_DISC_IND 14

// Multiplexer states.
#define RFC_MX_STATE_IDLE 0
#define RFC_MX_STATE_WAIT_CONN_CNF 1
#define RFC_MX_STATE_CONFIGURE 2
#define RFC_MX_STATE_SABME_WAIT_UA 3
#define RFC_MX_STATE_WAIT_SABME 4
#define RFC_MX_STATE_CONNECTED 5
#define RFC_MX_STATE_DISC_WAIT_UA 6

// Flow control of a multiplexer.
#define PORT_FC_UNDEFINED 0
#define PORT_FC_TS710 1
#define PORT_FC_CREDIT 2

// The frame being handled: its header, then the MX message just decoded.
typedef struct {
  uint8_t dlci;
  uint8_t type;  // control octet without P/F, or MX type & 0xFC
  uint8_t cr;
  uint8_t ea;
  uint8_t pf;
  uint8_t credit;
  union {
    struct {
      uint8_t frame_type;
      uint8_t conv_layer;
      uint8_t priority;
      uint8_t t1;
      uint16_t mtu;
      uint8_t n2;
      uint8_t k;
    } pn;
    struct {
      uint8_t is_request;
      uint8_t baud_rate;
      uint8_t byte_size;
      uint8_t stop_bits;
      uint8_t parity;
      uint8_t parity_type;
      uint8_t fc_type;
      uint8_t xon_char;
      uint8_t xoff_char;
      uint16_t param_mask;
    } rpn;
    struct {
      uint8_t signals;
      uint8_t break_present;
      uint8_t break_duration;
    } msc;
    struct {
      uint8_t line_status;
    } rls;
    struct {
      uint8_t ea;
      uint8_t cr;
      uint8_t type;
    } nsc;
    struct {
      const uint8_t *p_data;
      uint16_t data_len;
    } test;
  } u;
} tRFC_RX_FRAME;

// One multiplexer: one peer device on one L2CAP channel. Free while idle.
typedef struct tRFC_MUX_CB {
  GKI_TIMER_ENTRY tle;   // timer type 11, param = this record
  BUFFER_Q cmd_q;        // frames for DLCI 0 and control frames held while L2CAP is congested
  uint8_t port_inx[RFCOMM_MAX_DLCI + 1];  // port handle per DLCI, 0 = none
  BD_ADDR bd_addr;
  uint16_t lcid;         // 0 while none
  uint16_t peer_l2cap_mtu;
  uint8_t state;         // RFC_MX_STATE_*
  uint8_t is_initiator;  // this side sent (or will send) SABME on DLCI 0
  uint8_t local_cfg_sent;
  uint8_t peer_cfg_rcvd;
  uint8_t restart_required;
  uint8_t peer_ready;
  uint8_t peer_rx_disabled;  // this peer's FCoff holds until its FCon; another peer's flow is its own
  uint8_t flow;          // PORT_FC_*
  uint8_t l2cap_congested;
  uint8_t is_disc_initiator;
  uint16_t pending_lcid;  // a peer's connection held during a collision
  uint8_t pending_id;
} tRFC_MUX_CB;

typedef struct {
  tPORT_RECORD port[MAX_RFC_PORTS];
  tRFC_MUX_CB rfc_mcb[MAX_BD_CONNECTIONS];
} tPORT_CB;

typedef struct {
  tRFC_RX_FRAME frame;
  tL2CAP_APP_CBACKS reg_info;
  tRFC_MUX_CB *p_rfc_lcid_mcb[RFCOMM_LCID_COUNT];
  uint8_t last_mux;
  uint8_t last_port;
  tPORT_CB port;
  uint8_t trace_level;
} tRFC_CB;

extern tRFC_CB rfc_cb;

#define RFCOMM_TRACE_ERROR(...) BT_TRACE(rfc_cb.trace_level, TRACE_LAYER_RFCOMM, TRACE_TYPE_ERROR, __VA_ARGS__)
#define RFCOMM_TRACE_WARNING(...) BT_TRACE(rfc_cb.trace_level, TRACE_LAYER_RFCOMM, TRACE_TYPE_WARNING, __VA_ARGS__)
#define RFCOMM_TRACE_API(...) BT_TRACE(rfc_cb.trace_level, TRACE_LAYER_RFCOMM, TRACE_TYPE_API, __VA_ARGS__)
#define RFCOMM_TRACE_EVENT(...) BT_TRACE(rfc_cb.trace_level, TRACE_LAYER_RFCOMM, TRACE_TYPE_EVENT, __VA_ARGS__)
#define RFCOMM_TRACE_DEBUG(...) BT_TRACE(rfc_cb.trace_level, TRACE_LAYER_RFCOMM, TRACE_TYPE_DEBUG, __VA_ARGS__)

// ---- Multiplexer ----
void RFCOMM_StartReq(tRFC_MUX_CB *p_mcb);
void RFCOMM_StartRsp(tRFC_MUX_CB *p_mcb, uint16_t result);
void rfc_mx_sm_execute(tRFC_MUX_CB *p_mcb, uint16_t event, void *p_data);
tRFC_MUX_CB *rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, bool is_initiator);
void rfc_release_multiplexer_channel(tRFC_MUX_CB *p_mcb);
void rfc_timer_start(tRFC_MUX_CB *p_mcb, uint16_t timeout);
void rfc_timer_stop(tRFC_MUX_CB *p_mcb);
void rfc_check_mcb_active(tRFC_MUX_CB *p_mcb);
void rfc_check_send_cmd(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf);
// Moves the ports of even DLCIs to the odd DLCI above (this side became the acceptor).
void rfc_mx_move_ports(tRFC_MUX_CB *p_mcb);
// Moves the client ports of odd DLCIs to the even DLCI below (this side
// became the initiator of a restarted multiplexer).
void rfc_mx_claim_client_ports(tRFC_MUX_CB *p_mcb);
// Expiry handler of the timer types 11 (multiplexer) and 12 (port).
void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle);
// The LCID table: lookup (NULL for an LCID outside 0x40-0x4F or reused)
// and store (a NULL record clears the entry).
tRFC_MUX_CB *rfc_find_lcid_mcb(uint16_t lcid);
void rfc_save_lcid_mcb(tRFC_MUX_CB *p_mcb, uint16_t lcid);

// ---- L2CAP callbacks ----
void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result);
void RFCOMM_ConfigInd(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void RFCOMM_ConfigCnf(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void RFCOMM_DisconnectInd(uint16_t lcid, bool ack_needed);
void RFCOMM_QoSViolationInd(const BD_ADDR bd_addr);
void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR *p_buf);
void RFCOMM_CongestionStatusInd(uint16_t lcid, bool congested);

// ---- Frames ----
// A buffer of the pool for a frame built at `offset`, empty.
BT_HDR *rfc_get_buf(uint8_t pool_id, uint16_t offset);
uint8_t rfc_calc_fcs(uint16_t len, const uint8_t *p);
bool rfc_check_fcs(uint16_t len, const uint8_t *p, uint8_t received_fcs);
void rfc_send_sabme(tRFC_MUX_CB *p_mcb, uint8_t dlci);
void rfc_send_ua(tRFC_MUX_CB *p_mcb, uint8_t dlci);
void rfc_send_dm(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool pf);
void rfc_send_disc(tRFC_MUX_CB *p_mcb, uint8_t dlci);
void rfc_send_credit(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t credit);
// Prepends the UIH header to the payload at the buffer's offset; the low
// byte of layer_specific is the credits to grant (data DLCIs only).
void rfc_send_buf_uih(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf);
void rfc_send_pn(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, uint16_t mtu, uint8_t cl, uint8_t k);
void rfc_send_rpn(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, const tPORT_LINE_PARAMS *p_pars,
                  uint16_t mask);
void rfc_send_msc(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, const tPORT_MODEM_CTRL *p_pars);
void rfc_send_rls(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command, uint8_t status);
void rfc_send_fcon(tRFC_MUX_CB *p_mcb, bool is_command);
void rfc_send_fcoff(tRFC_MUX_CB *p_mcb, bool is_command);
// The buffer's data (offset, len) is the value; it needs RFCOMM_TEST_HEADROOM in front.
void rfc_send_test(tRFC_MUX_CB *p_mcb, bool is_command, BT_HDR *p_buf);
void rfc_send_nsc(tRFC_MUX_CB *p_mcb);
uint8_t rfc_parse_data(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame, BT_HDR *p_buf);
void rfc_process_mx_message(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf);

// Room a Test value needs in front of it: L2CAP's, the UIH header with a
// two-octet length, and the MX type with a two-octet length.
#define RFCOMM_TEST_HEADROOM (L2CAP_MIN_OFFSET + 4 + 3)

// ---- Data links ----
void rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data);
void RFCOMM_DlcEstablishReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_DlcEstablishRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void RFCOMM_DlcReleaseReq(tRFC_MUX_CB *p_mcb, uint8_t dlci);
void RFCOMM_DataReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf);  // takes the buffer
// The security manager's answer for a data link; p_ref_data is the port.
void rfc_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data, uint8_t result);
void rfc_port_timer_start(tPORT_RECORD *p_port, uint16_t timeout);
void rfc_port_timer_stop(tPORT_RECORD *p_port);
// The link closed: the port leaves the multiplexer and its user is told.
void rfc_port_closed(tPORT_RECORD *p_port);

// ---- Negotiation on a data link ----
void RFCOMM_ParNegReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_ParNegRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
// NULL parameters: the 1-octet query of the peer's settings.
void RFCOMM_PortNegReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars);
void RFCOMM_PortNegRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars, uint16_t param_mask);
void RFCOMM_ControlReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars);
void RFCOMM_FlowReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool enable);
void RFCOMM_LineStatusReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t status);
// Merges the RPN values the frame's mask selects over `p_pars`.
void rfc_set_port_state(tPORT_LINE_PARAMS *p_pars, const tRFC_RX_FRAME *p_frame);

// ---- Handlers of the port layer and of flow control ----
void rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit);
void rfc_dec_credit(tPORT_RECORD *p_port);
void rfc_process_pn(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void rfc_process_rpn(tRFC_MUX_CB *p_mcb, bool is_command, bool is_request, tRFC_RX_FRAME *p_frame);
void rfc_process_msc(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void rfc_process_rls(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void rfc_process_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame);
void rfc_process_test_rsp(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf);  // takes the buffer
void rfc_process_fcon(tRFC_MUX_CB *p_mcb, bool is_command);
void rfc_process_fcoff(tRFC_MUX_CB *p_mcb, bool is_command);
void rfc_process_l2cap_congestion(tRFC_MUX_CB *p_mcb, bool congested);

#ifdef __cplusplus
}
#endif
