// The link manager's internal entry points: those the stack task and the HCI
// layer call.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the link manager control block and sets its start values.
void btm_init(void);
// Reports the device status (0 up, 1 down) to the registered callback.
void btm_report_device_status(uint8_t status);
// Expiry handlers of the timer types 1 (device control), 9 (ACL requests)
// and 10 (remote name request).
void btm_dev_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_acl_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_inq_rmt_name_failed(void);
// Received SCO data; the link manager owns the buffer.
void btm_route_sco_data(BT_HDR *p_msg);

#ifdef __cplusplus
}
#endif
