// STAND-IN until RFCOMM is built: its initialisation and timer expiry,
// recording their calls.
#include "port_api.h"
#include "rfc_int.h"
#include "standin_calls.h"

STANDIN_NAMES("RFCOMM_Init", "rfcomm_process_timeout");

extern "C" void RFCOMM_Init(void) { STANDIN_RECORD(0); }

extern "C" void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
