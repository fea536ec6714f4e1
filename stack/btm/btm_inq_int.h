// The link manager's inquiry area: inquiry control, the scan settings, the
// remote-name request and the inquiry database.
//
// PLACEHOLDER: the inquiry module fills this header (it owns it). The fields
// below are the ones other areas of the link manager use today.
#pragma once

#include <stdint.h>

#include "bt_types.h"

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
// Ends an active inquiry and name request and clears the database (from a
// device reset).
void btm_inq_db_reset(void);

#ifdef __cplusplus
}
#endif
