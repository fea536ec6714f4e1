// GAP's control block and internal entry points.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "btm_api.h"
#include "gap_api.h"
#include "gki.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAP_MAX_BLOCKS 2  // request records of link-manager operations
#define GAP_DEFAULT_TRACE_LEVEL 5
#define GAP_DEFAULT_PEER_MTU L2CAP_MTU_SIZE
#define GAP_DATA_POOL_ID 3  // GKI pool of the data buffers (and of an ERTM user's SDUs)

// conn_state
#define GAP_CCB_STATE_IDLE 0
#define GAP_CCB_STATE_LISTENING 1
#define GAP_CCB_STATE_CONN_SETUP 2  // waiting for L2CAP's connect confirm
#define GAP_CCB_STATE_CFG_SETUP 3
#define GAP_CCB_STATE_CONNECTED 5

// conn_flags
#define GAP_CCB_FLAGS_IS_ORIG 0x01
#define GAP_CCB_FLAGS_HIS_CFG_DONE 0x02
#define GAP_CCB_FLAGS_MY_CFG_DONE 0x04
#define GAP_CCB_FLAGS_SEC_DONE 0x08
#define GAP_CCB_FLAGS_CONN_DONE 0x0E

// A request of the link manager that completes later.
typedef struct {
  tGAP_CALLBACK *p_cback;  // completion
  tGAP_CALLBACK *p_cb;     // the user's inquiry responses
  uint16_t event;          // GAP_EVT_INQUIRY_COMPLETE, _DISCOVERY_COMPLETE, _REM_NAME_COMPLETE
  uint8_t index;
  bool in_use;
} tGAP_INFO;

// The search of GAP_FindAddrByName.
typedef struct {
  tGAP_CALLBACK *p_cback;
  tBTM_INQ_RESULTS *p_cur_inq;  // the inquiry-database entry whose name is read
  tGAP_FINDADDR_RESULTS results;
  bool in_use;
} tGAP_FINDADDR_CB;

// One GAP connection; its handle is its index.
typedef struct {
  uint8_t conn_state;
  uint8_t conn_flags;
  uint8_t service_id;
  uint16_t gap_handle;
  uint16_t connection_id;  // the L2CAP channel's local CID
  bool rem_addr_specified;
  BD_ADDR rem_dev_address;
  uint16_t psm;  // as registered with L2CAP (an outgoing-only user's is virtual)
  uint16_t rem_mtu_size;
  bool is_congested;
  BUFFER_Q tx_queue;
  BUFFER_Q rx_queue;
  uint32_t rx_queue_size;  // bytes
  tGAP_CONN_CALLBACK *p_callback;
  tL2CAP_CHNL_CFG cfg;
  tL2CAP_ERTM_SETUP ertm_info;
} tGAP_CONN;

typedef struct {
  tGAP_INFO blk[GAP_MAX_BLOCKS];
  tBTM_REPLY_CB *btm_cback[GAP_MAX_BLOCKS];  // hook n completes request record n
  uint8_t trace_level;
  tGAP_FINDADDR_CB findaddr_cb;
  tBTM_INQ_RESULTS *cur_inqptr;  // cursor of GAP_GetFirst/NextInquiryResult
  tL2CAP_APP_CBACKS reg_info;    // the connection service's L2CAP registration
  tGAP_CONN ccb_pool[GAP_MAX_CONNECTIONS];
} tGAP_CB;

extern tGAP_CB gap_cb;

#define GAP_TRACE_ERROR(...) BT_TRACE(gap_cb.trace_level, TRACE_LAYER_GAP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define GAP_TRACE_WARNING(...) BT_TRACE(gap_cb.trace_level, TRACE_LAYER_GAP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define GAP_TRACE_API(...) BT_TRACE(gap_cb.trace_level, TRACE_LAYER_GAP, TRACE_TYPE_API, __VA_ARGS__)
#define GAP_TRACE_EVENT(...) BT_TRACE(gap_cb.trace_level, TRACE_LAYER_GAP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define GAP_TRACE_DEBUG(...) BT_TRACE(gap_cb.trace_level, TRACE_LAYER_GAP, TRACE_TYPE_DEBUG, __VA_ARGS__)

// Link-manager results as GAP results.
uint16_t gap_convert_btm_status(tBTM_RESULT btm_status);
// Fills the L2CAP registration record and frees every connection record.
void gap_conn_init(void);

#ifdef __cplusplus
}
#endif
