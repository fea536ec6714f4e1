// AVCTP's control blocks and internal entry points: the link blocks
// (control channels), the browse blocks (browsing channels, block n beside
// link block n), the connection blocks, and the one link state machine that
// drives both kinds of channel with its own action table.
#pragma once

#include <stdint.h>

#include "avct_api.h"
#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "l2c_api.h"

#define AVCT_NUM_LINKS 2
#define AVCT_NUM_CONN 3

#define AVCT_TRACE_ERROR(...) BT_TRACE(avct_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define AVCT_TRACE_WARNING(...) BT_TRACE(avct_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define AVCT_TRACE_API(...) BT_TRACE(avct_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_API, __VA_ARGS__)
#define AVCT_TRACE_EVENT(...) BT_TRACE(avct_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define AVCT_TRACE_DEBUG(...) BT_TRACE(avct_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_DEBUG, __VA_ARGS__)

#define BTM_SEC_SERVICE_AVCTP 39
#define BTM_SEC_SERVICE_AVCTP_BROWSE 43

// Packet types (bits 3-2 of the first byte) and their header lengths.
#define AVCT_PKT_TYPE_SINGLE 0
#define AVCT_PKT_TYPE_START 1
#define AVCT_PKT_TYPE_CONT 2
#define AVCT_PKT_TYPE_END 3
#define AVCT_HDR_LEN_SINGLE 3
#define AVCT_HDR_LEN_START 4
#define AVCT_HDR_LEN_CONT 1
#define AVCT_HDR_LEN_END 1

// A reassembly buffer, header included.
#define AVCT_REASSEMBLY_BUF_SIZE 4160
// The invalid-PID answer's pool.
#define AVCT_CMD_POOL_ID 1

// Channel states.
#define AVCT_CH_IDLE 0
#define AVCT_CH_CONN 1
#define AVCT_CH_CFG 2
#define AVCT_CH_OPEN 3

// Channel flags.
#define AVCT_L2C_CFG_IND_DONE 0x01
#define AVCT_L2C_CFG_CFM_DONE 0x02

// Connection block allocated bits.
#define AVCT_ALOC_LCB 0x01
#define AVCT_ALOC_BCB 0x02

// Link states and events.
enum : uint8_t { AVCT_LCB_IDLE_ST, AVCT_LCB_OPENING_ST, AVCT_LCB_OPEN_ST, AVCT_LCB_CLOSING_ST, AVCT_LCB_NUM_ST };
enum : uint8_t {
  AVCT_LCB_UL_BIND_EVT,
  AVCT_LCB_UL_UNBIND_EVT,
  AVCT_LCB_UL_MSG_EVT,
  AVCT_LCB_INT_CLOSE_EVT,
  AVCT_LCB_LL_OPEN_EVT,
  AVCT_LCB_LL_CLOSE_EVT,
  AVCT_LCB_LL_MSG_EVT,
  AVCT_LCB_LL_CONG_EVT,
  AVCT_LCB_NUM_EVT
};
// Actions, in the order of both action tables; AVCT_LCB_IGNORE means none.
enum : uint8_t {
  AVCT_LCB_CHNL_OPEN,
  AVCT_LCB_CHNL_DISC,
  AVCT_LCB_SEND_MSG,
  AVCT_LCB_OPEN_IND,
  AVCT_LCB_OPEN_FAIL,
  AVCT_LCB_CLOSE_IND,
  AVCT_LCB_CLOSE_CFM,
  AVCT_LCB_MSG_IND,
  AVCT_LCB_CONG_IND,
  AVCT_LCB_BIND_CONN,
  AVCT_LCB_BIND_FAIL,
  AVCT_LCB_UNBIND_DISC,
  AVCT_LCB_CHK_DISC,
  AVCT_LCB_DISCARD_MSG,
  AVCT_LCB_DEALLOC,
  AVCT_LCB_FREE_MSG_IND,
  AVCT_LCB_NUM_ACTIONS
};
#define AVCT_LCB_IGNORE AVCT_LCB_NUM_ACTIONS

struct tAVCT_LCB;
struct tAVCT_BCB;

typedef struct {
  tAVCT_CC cc;
  tAVCT_LCB *p_lcb;
  tAVCT_BCB *p_bcb;
  uint8_t ch_close;   // this connection asked for the link to close
  uint8_t allocated;  // AVCT_ALOC_* bits
} tAVCT_CCB;

struct tAVCT_LCB {
  uint16_t peer_mtu;
  uint16_t ch_result;  // our configuration's refusal, reported with the close
  uint16_t ch_lcid;
  uint8_t allocated;   // 0 free, else the block number
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR *p_rx_msg;    // the message being reassembled
  uint16_t conflict_lcid;
  BD_ADDR peer_addr;
  BUFFER_Q tx_q;
  uint8_t cong;
};

struct tAVCT_BCB {
  uint16_t peer_mtu;
  uint16_t ch_result;
  uint16_t ch_lcid;
  uint8_t allocated;  // the number of the link block it belongs to, 0 free
  uint8_t state;
  uint8_t ch_state;
  uint8_t ch_flags;
  BT_HDR *p_tx_msg;  // the one message waiting for the channel to open
  uint8_t ch_close;  // number + 1 of the connection that asked for the close
};

// A message from the user.
typedef struct {
  BT_HDR *p_buf;
  tAVCT_CCB *p_ccb;
  uint8_t label;
  uint8_t cr;
} tAVCT_UL_MSG;

typedef union {
  tAVCT_UL_MSG ul_msg;
  BT_HDR *p_buf;
  tAVCT_CCB *p_ccb;
  uint16_t result;
  bool cong;
  uint8_t err_code;
} tAVCT_LCB_EVT;

typedef struct {
  tAVCT_LCB lcb[AVCT_NUM_LINKS];
  tAVCT_BCB bcb[AVCT_NUM_LINKS];
  tAVCT_CCB ccb[AVCT_NUM_CONN];
  uint16_t mtu;
  uint16_t mtu_br;
  uint8_t trace_level;
} tAVCT_CB;

extern tAVCT_CB avct_cb;

typedef void (*tAVCT_LCB_ACTION)(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data);
typedef void (*tAVCT_BCB_ACTION)(tAVCT_BCB *p_bcb, tAVCT_LCB_EVT *p_data);

// The state machine and the blocks.
void avct_lcb_event(tAVCT_LCB *p_lcb, uint8_t event, tAVCT_LCB_EVT *p_data);
void avct_bcb_event(tAVCT_BCB *p_bcb, uint8_t event, tAVCT_LCB_EVT *p_data);
tAVCT_LCB *avct_lcb_by_bd(const BD_ADDR bd_addr);
tAVCT_LCB *avct_lcb_alloc(const BD_ADDR bd_addr);
void avct_lcb_dealloc(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *p_data);
tAVCT_LCB *avct_lcb_by_lcid(uint16_t lcid);
tAVCT_CCB *avct_lcb_has_pid(const tAVCT_LCB *p_lcb, uint16_t pid);
bool avct_lcb_last_ccb(const tAVCT_LCB *p_lcb, const tAVCT_CCB *p_ccb_last);
tAVCT_BCB *avct_bcb_by_lcid(uint16_t lcid);
tAVCT_BCB *avct_bcb_by_lcb(const tAVCT_LCB *p_lcb);
tAVCT_LCB *avct_lcb_by_bcb(const tAVCT_BCB *p_bcb);
bool avct_bcb_last_ccb(const tAVCT_BCB *p_bcb, const tAVCT_CCB *p_ccb_last);
tAVCT_CCB *avct_ccb_alloc(const tAVCT_CC *p_cc);
void avct_ccb_dealloc(tAVCT_CCB *p_ccb, uint8_t event, uint16_t result, const BD_ADDR bd_addr);
// Takes the connection off its browse block; one released while still on it
// goes now.
void avct_bcb_unbind_ccb(tAVCT_CCB *p_ccb);
uint8_t avct_ccb_to_idx(const tAVCT_CCB *p_ccb);
tAVCT_CCB *avct_ccb_by_idx(uint8_t idx);
#define AVCT_NO_EVT 0xFF

// The action tables.
extern const tAVCT_LCB_ACTION avct_lcb_action[AVCT_LCB_NUM_ACTIONS];
extern const tAVCT_BCB_ACTION avct_bcb_action[AVCT_LCB_NUM_ACTIONS];

// The L2CAP callback records and the browsing channel's settings.
extern const tL2CAP_APP_CBACKS avct_l2c_appl;
extern const tL2CAP_APP_CBACKS avct_l2c_br_appl;
extern const tL2CAP_FCR_PARAMS avct_l2c_br_fcr_opts_def;
extern const tL2CAP_ERTM_SETUP avct_l2c_br_ertm_info;
