// The search module's own messages (module 2): the requests of the API
// (bta_dm_int.h) and the completions the link manager's and the SDP
// client's callbacks post back to the stack task.
#pragma once

#include "bta_dm_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// The events past the requests; the low byte is the row of the state table.
enum {
  BTA_DM_INQUIRY_CMPL_EVT = BTA_DM_API_DISCOVER_EVT + 1,  // 0x0203
  BTA_DM_REMT_NAME_EVT,                                    // 0x0204
  BTA_DM_SDP_RESULT_EVT,                                   // 0x0205
  BTA_DM_SEARCH_CMPL_EVT,                                  // 0x0206
  BTA_DM_DISCOVERY_RESULT_EVT,                             // 0x0207
};
static_assert(BTA_DM_DISCOVERY_RESULT_EVT + 1 == BTA_DM_API_DI_DISCOVER_EVT, "rows 0 to 8");

// The search complete event's layer_specific: the end of a search or
// discover, or of a Device ID discovery (its SDP status in `offset`).
#define BTA_DM_SEARCH_CMPL_DISC BTA_DM_API_DISCOVER_EVT
#define BTA_DM_SEARCH_CMPL_DI BTA_DM_API_DI_DISCOVER_EVT

typedef struct {
  tBTA_DM_HDR hdr;
  uint8_t num;
} tBTA_DM_INQUIRY_CMPL;

typedef struct {
  tBTA_DM_HDR hdr;
  BD_ADDR bd_addr;
  BT_DEVICE_NAME bd_name;  // terminated; empty when none was read
} tBTA_DM_REM_NAME;

typedef struct {
  tBTA_DM_HDR hdr;
  tSDP_STATUS sdp_result;
} tBTA_DM_SDP_RESULT;

// The result's raw data and UUID list are GKI buffers of the message: the
// state machine frees them once the message has been handled.
typedef struct {
  tBTA_DM_HDR hdr;
  tBTA_DM_SEARCH result;
} tBTA_DM_DISC_RESULT;

typedef union {
  tBTA_DM_HDR hdr;
  tBTA_DM_API_SEARCH search;
  tBTA_DM_API_DISCOVER discover;
  tBTA_DM_API_DI_DISC di_disc;
  tBTA_DM_INQUIRY_CMPL inq_cmpl;
  tBTA_DM_REM_NAME rem_name;
  tBTA_DM_SDP_RESULT sdp_event;
  tBTA_DM_DISC_RESULT disc_result;
} tBTA_DM_SEARCH_MSG;

// The link manager's and the SDP client's callbacks, on the stack task.
void bta_dm_inq_results_cb(tBTM_INQ_RESULTS *p_inq, uint8_t *p_eir);
void bta_dm_inq_cmpl_cb(void *p_result);
void bta_dm_remname_cback(void *p_remote_name);
void bta_dm_service_search_remname_cback(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name);
void bta_dm_sdp_callback(tSDP_STATUS sdp_status);
void bta_dm_di_disc_callback(tSDP_STATUS result);
void bta_dm_search_timer_cback(GKI_TIMER_ENTRY *p_tle);

// The raw SDP data every query writes into.
extern uint8_t g_disc_raw_data_buf[BTA_DM_RAW_DATA_SIZE];

#ifdef __cplusplus
}
#endif
