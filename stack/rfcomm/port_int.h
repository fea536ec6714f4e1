// RFCOMM's port records, as the multiplexer holds and reaches them, and the
// port layer's entry points the multiplexer calls.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "gki.h"
#include "port_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_RFC_PORTS 30
#define PORT_MAX_HANDLE MAX_RFC_PORTS
typedef uint16_t tPORT_HANDLE;  // 1-30: record index + 1; 0 never names a port

struct tRFC_MUX_CB;

// One direction's queue of a port.
typedef struct {
  BUFFER_Q queue;       // BT_HDR buffers
  uint8_t peer_fc;      // the peer stopped this direction
  uint8_t user_fc;      // tx: the user was told to stop; rx: the user asked to stop the peer
  uint32_t queue_size;  // bytes queued
} tPORT_QUEUE;

// Modem status of one side.
typedef struct {
  uint8_t modem_signal;  // PORT_DTRDSR_ON, PORT_CTSRTS_ON, PORT_RING_ON, PORT_DCD_ON
  uint8_t break_signal;  // break length, 0 none
  uint8_t discard_buffers;
  uint8_t break_signal_seq;
  uint8_t fc;            // 1 = flow off
} tPORT_MODEM_CTRL;

#define PORT_DTRDSR_ON 0x01
#define PORT_CTSRTS_ON 0x02
#define PORT_RING_ON 0x04
#define PORT_DCD_ON 0x08

// Port states (user side) and data-link states.
#define PORT_STATE_CLOSED 0
#define PORT_STATE_OPENING 1
#define PORT_STATE_OPENED 2
#define PORT_STATE_CLOSING 3

#define RFC_STATE_CLOSED 0
#define RFC_STATE_SABME_WAIT_UA 1
#define RFC_STATE_ORIG_WAIT_SEC_CHECK 2
#define RFC_STATE_TERM_WAIT_SEC_CHECK 3
#define RFC_STATE_OPENED 4
#define RFC_STATE_DISC_WAIT_UA 5

// One port: an emulated serial connection on one data link.
typedef struct {
  uint8_t inx;     // handle: index + 1
  uint8_t in_use;
  uint8_t state;   // PORT_STATE_*
  uint8_t scn;
  uint16_t uuid;
  BD_ADDR bd_addr;  // all ones for a server without a peer yet
  uint8_t is_server;
  uint8_t dlci;     // scn x 2, plus 1 when the peer is the multiplexer initiator
  uint8_t error;
  uint8_t line_status;
  uint8_t default_signal_state;
  uint16_t mtu;
  uint16_t peer_mtu;
  tPORT_QUEUE tx;
  tPORT_QUEUE rx;
  tPORT_LINE_PARAMS user_port_pars;
  tPORT_LINE_PARAMS peer_port_pars;
  tPORT_MODEM_CTRL local_ctrl;
  tPORT_MODEM_CTRL peer_ctrl;
  uint8_t port_ctrl;     // MSC progress bits
  uint8_t rx_flag_ev_pending;
  uint8_t rfc_state;     // RFC_STATE_*
  uint8_t rfc_expected_rsp;
  struct tRFC_MUX_CB *p_mcb;
  GKI_TIMER_ENTRY rfc_tle;  // timer type 12, param = this record
  tPORT_EVENTS ev_mask;
  tPORT_EVENT_CBACK *p_callback;
  tPORT_MGMT_CBACK *p_mgmt_callback;
  tPORT_DATA_CBACK *p_data_callback;
  tPORT_DATA_CO_CBACK *p_data_co_callback;
  uint16_t credit_tx;
  uint16_t credit_rx;
  uint16_t credit_rx_max;
  uint16_t credit_rx_low;
  uint16_t rx_buf_critical;
  uint8_t keep_port_handle;
  uint16_t keep_mtu;
} tPORT_RECORD;

// Port control flags: the MSC exchange.
#define PORT_CTRL_REQ_SENT 0x01
#define PORT_CTRL_REQ_CONFIRMED 0x02
#define PORT_CTRL_IND_RECEIVED 0x04
#define PORT_CTRL_IND_RESPONDED 0x08

// RLS line-status bits.
#define PORT_LINE_STATUS_BREAK 0x01
#define PORT_LINE_STATUS_OVERRUN 0x02

// Expected MX responses.
#define RFC_RSP_PN 0x01
#define RFC_RSP_RPN_REPLY 0x02
#define RFC_RSP_RPN 0x04
#define RFC_RSP_MSC 0x08
#define RFC_RSP_RLS 0x10

// Queue limits: the transmit side's high and critical watermarks; the
// receive side's high, low and critical ones.
#define PORT_TX_HIGH_WM 16720
#define PORT_TX_BUF_HIGH_WM 10
#define PORT_TX_CRITICAL_WM 25080
#define PORT_TX_BUF_CRITICAL_WM 15
#define PORT_RX_HIGH_WM 16720
#define PORT_RX_BUF_HIGH_WM 10
#define PORT_RX_LOW_WM 6688
#define PORT_RX_BUF_LOW_WM 4
#define PORT_RX_CRITICAL_WM 25080
#define PORT_RX_BUF_CRITICAL_WM 15
// The largest data frame a pool-3 buffer holds.
#define PORT_DATA_FRAME_MAX 4133

// Port timer values, in seconds (timer type 12).
#define RFC_PORT_T1_TIMEOUT 60   // UA to our SABME
#define RFC_PORT_DISC_TIMEOUT 3  // UA to our DISC; queued data after the peer's DISC
#define RFC_PORT_T2_TIMEOUT 20   // an MX response

// Result of a security check that refused an originated link.
#define RFCOMM_SECURITY_ERR 112
// L2CAP's result for a page timeout, as a failed start reports it.
#define RFCOMM_PAGE_TIMEOUT_RESULT 0xCCCC

// ---- Called by the multiplexer ----
void PORT_StartCnf(struct tRFC_MUX_CB *p_mcb, uint16_t result);
void PORT_StartInd(struct tRFC_MUX_CB *p_mcb);
void PORT_CloseInd(struct tRFC_MUX_CB *p_mcb);

// ---- Called by the data links ----
void PORT_DlcEstablishInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu);
void PORT_DlcEstablishCnf(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void PORT_DlcReleaseInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci);
void Port_TimeOutCloseMux(struct tRFC_MUX_CB *p_mcb);
// Takes the buffer.
void PORT_DataInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf);
void PORT_FlowInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, bool enable_data);

// ---- Called by the negotiation ----
void PORT_ParNegInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_ParNegCnf(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
void PORT_PortNegInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars, uint16_t param_mask);
void PORT_PortNegCnf(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_LINE_PARAMS *p_pars, uint16_t result);
void PORT_ControlInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars);
void PORT_ControlCnf(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, const tPORT_MODEM_CTRL *p_pars);
void PORT_LineStatusInd(struct tRFC_MUX_CB *p_mcb, uint8_t dlci, uint8_t line_status);

// ---- Port layer internals ----
// 0, or 6 when no multiplexer record is free (the port is then released).
int port_open_continue(tPORT_RECORD *p_port);
void port_start_close(tPORT_RECORD *p_port);
void port_rfc_closed(tPORT_RECORD *p_port, uint8_t result);
tPORT_RECORD *port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr);
void port_set_defaults(tPORT_RECORD *p_port);
void port_release_port(tPORT_RECORD *p_port);
void port_select_mtu(tPORT_RECORD *p_port);
// Binds the port to its DLCI of the multiplexer.
void port_bind(tPORT_RECORD *p_port, struct tRFC_MUX_CB *p_mcb);
// Clears the multiplexer's entry of the port's DLCI when it names this port.
void port_unbind(tPORT_RECORD *p_port);
void port_get_credits(tPORT_RECORD *p_port, uint8_t k);
// The events of the peer's modem-signal change, masked with the port's mask.
uint32_t port_get_signal_changes(tPORT_RECORD *p_port, uint8_t old_signals, uint8_t new_signals);
// Events of sending the queued transmit data.
uint32_t port_rfc_send_tx_data(tPORT_RECORD *p_port);
uint32_t port_flow_control_user(tPORT_RECORD *p_port);
// The events masked with the port's mask, to its event callback.
void port_user_events(tPORT_RECORD *p_port, uint32_t events);
// More than the transmit high watermark is queued (bytes or buffers).
bool port_tx_above_high(const tPORT_RECORD *p_port);
// The receive side's flow towards the peer: `enable` after the user took
// `count` buffers, disable after a frame was queued or handed over.
void port_flow_control_peer(tPORT_RECORD *p_port, bool enable, uint16_t count);
// Sends the buffer at once or queues it (takes it): 0 sent, 3 queued,
// 19 a server whose link is not open, 20 the queue is full.
int port_write(tPORT_RECORD *p_port, BT_HDR *p_buf);

// The non-idle multiplexer of `bd_addr`.
struct tRFC_MUX_CB *port_find_mcb(const BD_ADDR bd_addr);
// The port bound to DLCI `dlci` of the multiplexer; NULL for none or a DLCI above 61.
tPORT_RECORD *port_find_mcb_dlci_port(struct tRFC_MUX_CB *p_mcb, uint8_t dlci);
// A server waiting for a peer on `dlci` (or on the even DLCI below an odd one).
tPORT_RECORD *port_find_dlci_port(uint8_t dlci);
// The port in use on `dlci` to `bd_addr`.
tPORT_RECORD *port_find_port(uint8_t dlci, const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
