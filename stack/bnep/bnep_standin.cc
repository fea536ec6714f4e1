// STAND-IN until BNEP is built: its initialisation and timer expiry,
// recording their calls.
#include "bnep_api.h"
#include "bnep_int.h"
#include "standin_calls.h"

STANDIN_NAMES("BNEP_Init", "bnep_process_timeout");

extern "C" void BNEP_Init(void) { STANDIN_RECORD(0); }

extern "C" void bnep_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
