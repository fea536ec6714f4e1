// STAND-IN until BNEP is built: its initialisation and timer expiry,
// reporting their calls to the placeholder observer.
#include "bnep_api.h"
#include "bnep_int.h"
#include "qx_placeholder.h"

extern "C" void BNEP_Init(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void bnep_process_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }
