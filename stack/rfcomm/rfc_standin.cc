// STAND-IN until RFCOMM is built: its initialisation and timer expiry,
// reporting their calls to the placeholder observer.
#include "port_api.h"
#include "rfc_int.h"
#include "qx_placeholder.h"

extern "C" void RFCOMM_Init(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }
