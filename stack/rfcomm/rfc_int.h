// RFCOMM's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Expiry handler of the timer types 11 (multiplexer) and 12 (port).
void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif
