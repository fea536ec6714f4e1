// SDP's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the SDP control block and sets its start values.
void sdp_init(void);
// Expiry handler of the timer type 5; the argument is the entry's param
// (the SDP connection control block).
void sdp_conn_timeout(void *p_ccb);

#ifdef __cplusplus
}
#endif
