// AVDTP's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Expiry handler of the timer types 61 to 64.
void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif
