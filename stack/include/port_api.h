// The RFCOMM layer's interface: port results, events, line settings and the
// callbacks of a port's user.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// tPORT_RESULT: results of the RFCOMM_ and PORT_ calls and codes of the
// management callback.
#define PORT_SUCCESS 0
#define PORT_UNKNOWN_ERROR 1
#define PORT_ALREADY_OPENED 2
#define PORT_CMD_PENDING 3
#define PORT_NO_MEM 5
#define PORT_NO_RESOURCES 6
#define PORT_BAD_HANDLE 9
#define PORT_NOT_OPENED 10
#define PORT_LINE_ERR 11
#define PORT_START_FAILED 12
#define PORT_PAR_NEG_FAILED 13
#define PORT_PORT_NEG_FAILED 14
#define PORT_SEC_FAILED 15
#define PORT_PEER_CONNECTION_FAILED 16
#define PORT_PEER_TIMEOUT 18
#define PORT_CLOSED 19
#define PORT_TX_FULL 20
#define PORT_LOCAL_CLOSED 21
#define PORT_PAGE_TIMEOUT 24
#define PORT_INVALID_SCN 25
typedef int tPORT_RESULT;

// tPORT_EVENTS: the event mask of a port.
typedef uint32_t tPORT_EVENTS;
#define PORT_EV_RXCHAR 0x00000001
#define PORT_EV_RXFLAG 0x00000002
#define PORT_EV_TXEMPTY 0x00000004
#define PORT_EV_CTS 0x00000008
#define PORT_EV_DSR 0x00000010
#define PORT_EV_RLSD 0x00000020
#define PORT_EV_BREAK 0x00000040
#define PORT_EV_ERR 0x00000080
#define PORT_EV_RING 0x00000100
#define PORT_EV_CONNECTED 0x00000200
#define PORT_EV_CTSS 0x00000400
#define PORT_EV_DSRS 0x00000800
#define PORT_EV_RLSDS 0x00001000
#define PORT_EV_OVERRUN 0x00002000
#define PORT_EV_TXCHAR 0x00004000
#define PORT_EV_CONNECT_ERR 0x00008000
#define PORT_EV_FC 0x00010000
#define PORT_EV_FCS 0x00020000

// A port's line settings (codes as RPN carries them).
typedef struct {
  uint8_t baud_rate;
  uint8_t byte_size;
  uint8_t stop_bits;
  uint8_t parity;
  uint8_t parity_type;
  uint8_t fc_type;
  uint8_t rx_char1;  // the receive-flag character; never sent
  uint8_t xon_char;
  uint8_t xoff_char;
} tPORT_LINE_PARAMS;

// Code 0: the link is up; any other: it is gone with that result.
typedef void(tPORT_MGMT_CBACK)(uint32_t code, uint16_t port_handle);
// The events of the port's mask that happened.
typedef void(tPORT_EVENT_CBACK)(uint32_t events, uint16_t port_handle);
// A received information field; the buffer is freed after the call.
typedef void(tPORT_DATA_CBACK)(uint16_t port_handle, void *p_data, uint16_t len);
// The data call-out; type 1 incoming (a BT_HDR handed over, len 0xFFFF),
// 2 outgoing size (a 32-bit count written, len 4), 3 outgoing data.
typedef bool(tPORT_DATA_CO_CBACK)(uint16_t port_handle, uint8_t *p_buf, uint16_t len, int type);
#define DATA_CO_CALLBACK_TYPE_INCOMING 1
#define DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE 2
#define DATA_CO_CALLBACK_TYPE_OUTGOING 3

// Line-status bit set when the link failed or closed.
#define PORT_LINE_STATUS_FAILED 0x10

// PORT_Control's signals.
#define PORT_SET_DTRDSR 0x01
#define PORT_CLR_DTRDSR 0x02
#define PORT_SET_CTSRTS 0x03
#define PORT_CLR_CTSRTS 0x04
#define PORT_SET_RI 0x05
#define PORT_CLR_RI 0x06
#define PORT_SET_DCD 0x07
#define PORT_CLR_DCD 0x08
#define PORT_BREAK 0x09

// PORT_Purge's queues.
#define PORT_PURGE_TXCLEAR 0x01
#define PORT_PURGE_RXCLEAR 0x02

// PORT_GetQueueStatus's flags: the peer's signal is off.
#define PORT_FLAG_CTS_HOLD 0x01
#define PORT_FLAG_DSR_HOLD 0x02
#define PORT_FLAG_RLSD_HOLD 0x04

typedef struct {
  uint16_t flags;           // PORT_FLAG_*
  uint16_t in_queue_size;   // bytes in the receive queue
  uint16_t out_queue_size;  // bytes in the transmit queue
  uint16_t mtu;             // the largest information field this side sends
} tPORT_QUEUE_STATUS;

// Creates a port on server channel `scn` (1-30): a server waits for a peer,
// a client opens the link to `bd_addr`. `mtu` 0 means the largest (1685).
// 0, 2 (a client to that channel and peer exists: its handle), 6 (no
// record free), 25 (bad channel).
int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t *p_handle, tPORT_MGMT_CBACK *p_mgmt_cb);
// Closes the port's link; a server listens again. 0 or 9.
int RFCOMM_RemoveConnection(uint16_t handle);
// Closes the port's link and drops the server for good. 0 or 9.
int RFCOMM_RemoveServer(uint16_t handle);
// Whether a port is in use for channel `scn` to `bd_addr`.
bool RFCOMM_FindScnUsedPort(uint8_t scn, const BD_ADDR bd_addr);
int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK *p_callback);
int PORT_SetEventMask(uint16_t port_handle, uint32_t mask);
// 0 with the peer's address (and LCID when asked) when the port's link is
// open; 11 when it is not.
int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t *p_lcid);
// Whether a multiplexer or its first link is still coming up; its peer.
bool PORT_IsOpening(BD_ADDR bd_addr);

// Received data goes to the callback instead of the receive queue.
int PORT_SetDataCallback(uint16_t port_handle, tPORT_DATA_CBACK *p_callback);
// Received data goes to the call-out, and PORT_WriteDataCO pulls from it.
int PORT_SetDataCOCallback(uint16_t port_handle, tPORT_DATA_CO_CBACK *p_callback);
// The server's record is freed when its link next closes. 0 or 9.
int PORT_ClearKeepHandleFlag(uint16_t port_handle);
// The user's line settings; a changed baud rate is negotiated with the peer.
int PORT_SetState(uint16_t handle, const tPORT_LINE_PARAMS *p_settings);
int PORT_GetState(uint16_t handle, tPORT_LINE_PARAMS *p_settings);
// Bytes in the receive queue.
int PORT_GetRxQueueCnt(uint16_t handle, uint16_t *p_rx_queue_count);
int PORT_GetQueueStatus(uint16_t handle, tPORT_QUEUE_STATUS *p_status);
// The peer's modem signals (PORT_DTRDSR_ON, ...).
int PORT_GetModemStatus(uint16_t handle, uint8_t *p_signal);
// Gives the line-status bits the peer reported and clears them (0x10, the
// link failed, stays); fills the queue status.
int PORT_ClearError(uint16_t handle, uint16_t *p_errors, tPORT_QUEUE_STATUS *p_status);
// Reports line-status bits to the peer (RLS).
int PORT_SendError(uint16_t handle, uint8_t errors);
// Sets or clears one of our modem signals, or sends a break (PORT_SET_DTRDSR ... PORT_BREAK).
int PORT_Control(uint16_t handle, uint8_t signal);
// The user's own receive flow: FALSE stops the peer, TRUE lets it send again.
int PORT_FlowControl(uint16_t handle, bool enable);
// The same; enabling under credit flow grants the peer every credit at once.
int PORT_FlowControl_MaxCredit(uint16_t handle, bool enable);
// Copies up to `max_len` received bytes; 0 with *p_len 0 when none.
int PORT_ReadData(uint16_t handle, char *p_data, uint16_t max_len, uint16_t *p_len);
// Takes the first received buffer (NULL when none); the caller frees it.
int PORT_Read(uint16_t handle, BT_HDR **pp_buf);
// Sends or queues one buffer, which is taken in every case: 0 sent or
// queued, 9, 10, 11, 19 a server whose link is not open, 20 the queue is full.
int PORT_Write(uint16_t handle, BT_HDR *p_buf);
// Queues up to `max_len` bytes in frames; *p_len tells how many were taken.
int PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len);
// Queues what the data call-out has to send; *p_len tells how much was taken.
int PORT_WriteDataCO(uint16_t handle, int *p_len);
// Empties the transmit and/or receive queue (PORT_PURGE_*).
int PORT_Purge(uint16_t handle, uint8_t purge_flags);
// Sends a Test command with the data to the peer's multiplexer.
int PORT_Test(uint16_t handle, const uint8_t *p_data, uint16_t len);

// Sets the RFCOMM trace level and returns it; 255 only reads it.
uint8_t PORT_SetTraceLevel(uint8_t new_level);

// Clears RFCOMM's control block, sets its defaults and registers PSM 3.
void RFCOMM_Init(void);

#ifdef __cplusplus
}
#endif
