// The link manager's inquiry area: inquiry control, the scan settings, the
// remote-name request and the inquiry database.
//
// PLACEHOLDER: the inquiry module fills this header (it owns it). The fields
// below are the ones other areas of the link manager use today.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t page_scan_window;    // slots of 0.625 ms
  uint16_t page_scan_period;    // page-scan interval
  uint16_t inq_scan_window;
  uint16_t inq_scan_period;     // inquiry-scan interval
  uint16_t inq_scan_type;       // 0 standard, 1 interlaced
  uint16_t page_scan_type;
  uint32_t inq_counter;         // 1 after each controller reset
} tBTM_INQUIRY_VAR_ST;

// Stop-on-Simple-Pairing flag (from btm_init).
void btm_inq_db_init(void);
// Origins of a remote name request.
#define BTM_RMT_NAME_SEC 2  // the security manager's

// Starts a remote name request of `origin` (BTM_CMD_STARTED), else
// BTM_NO_RESOURCES or BTM_BUSY. The security manager's requests end in
// btm_sec_rmt_name_request_complete.
tBTM_RESULT btm_initiate_rem_name(const BD_ADDR remote_bda, uint8_t origin, uint32_t timeout, tBTM_REPLY_CB *p_cb);
// Ends an active inquiry and name request and clears the database (from a
// device reset).
void btm_inq_db_reset(void);

#ifdef __cplusplus
}
#endif
