// AVCTP's interface: connections (one per AVRCP role and peer) over one
// control channel (PSM 0x17, basic mode, messages fragmented into AVCTP
// packets) and one browsing channel (PSM 0x1B, enhanced retransmission
// mode, single packets) per peer. Everything runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVCT_PSM 0x0017
#define AVCT_BR_PSM 0x001B

// Results.
#define AVCT_SUCCESS 0
#define AVCT_NO_RESOURCES 1
#define AVCT_BAD_HANDLE 2
#define AVCT_PID_IN_USE 3
#define AVCT_NOT_OPEN 4

// Connection roles and control bits.
#define AVCT_INT 0
#define AVCT_ACP 1
#define AVCT_TARGET 0x01
#define AVCT_CONTROL 0x02
#define AVCT_PASSIVE 0x04  // yields to the peer in a connection collision

// C/R and IPID bits of a message: command, response, rejected (IPID set).
#define AVCT_CMD 0
#define AVCT_RSP 2
#define AVCT_REJ 3

// Control callback events; results 0 success, 5 failure or L2CAP's code.
#define AVCT_CONNECT_CFM_EVT 0
#define AVCT_CONNECT_IND_EVT 1
#define AVCT_DISCONNECT_CFM_EVT 2
#define AVCT_DISCONNECT_IND_EVT 3
#define AVCT_CONG_IND_EVT 4
#define AVCT_UNCONG_IND_EVT 5
#define AVCT_BROWSE_CONN_CFM_EVT 6
#define AVCT_BROWSE_CONN_IND_EVT 7
#define AVCT_BROWSE_DISCONN_CFM_EVT 8
#define AVCT_BROWSE_DISCONN_IND_EVT 9
#define AVCT_BROWSE_CONG_IND_EVT 10
#define AVCT_BROWSE_UNCONG_IND_EVT 11
#define AVCT_RESULT_FAIL 5

// A message buffer's layer_specific: control channel or browsing channel.
#define AVCT_DATA_CTRL 0x0001
#define AVCT_DATA_BROWSE 0x0002

// Room a message leaves in front of its data for AVCTP's and L2CAP's
// headers.
#define AVCT_MSG_OFFSET 15
#define AVCT_BROWSE_OFFSET 17

// The smallest MTUs registered, and the peer MTU assumed when none was
// announced.
#define AVCT_MIN_CONTROL_MTU 48
#define AVCT_MIN_BROWSE_MTU 335
#define AVCT_MAX_BROWSE_MTU 4139
#define AVCT_DEFAULT_MTU 672

typedef void(tAVCT_CTRL_CBACK)(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr);
// The buffer starts at the AV/C (or browsing) payload and passes to the
// callee.
typedef void(tAVCT_MSG_CBACK)(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR *p_pkt);

// A connection as its user describes it.
typedef struct {
  tAVCT_CTRL_CBACK *p_ctrl_cback;
  tAVCT_MSG_CBACK *p_msg_cback;
  uint16_t pid;
  uint8_t role;     // AVCT_INT or AVCT_ACP
  uint8_t control;  // AVCT_TARGET, AVCT_CONTROL, AVCT_PASSIVE bits
} tAVCT_CC;

// Registers both PSMs and their security (service ids 39 and 43); the MTUs
// are raised to their minimums.
void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask);
// Removes the control channel's registration.
void AVCT_Deregister(void);

uint16_t AVCT_CreateConn(uint8_t *p_handle, const tAVCT_CC *p_cc, const BD_ADDR peer_addr);
uint16_t AVCT_RemoveConn(uint8_t handle);
uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role);
uint16_t AVCT_RemoveBrowse(uint8_t handle);
uint16_t AVCT_GetBrowseMtu(uint8_t handle);
uint16_t AVCT_GetPeerMtu(uint8_t handle);
// Sends a message; the buffer passes in every case. A buffer whose
// layer_specific is AVCT_DATA_BROWSE goes on the browsing channel.
uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR *p_msg);

uint8_t AVCT_SetTraceLevel(uint8_t new_level);

#ifdef __cplusplus
}
#endif
