// The HID host's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Expiry handler of the timer type 66 (re-page).
void hidh_proc_repage_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif
