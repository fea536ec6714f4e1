// STAND-IN until AVDTP is built: its timer expiry, recording its calls.
#include "avdt_int.h"
#include "standin_calls.h"

STANDIN_NAMES("avdt_process_timeout");

extern "C" void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
