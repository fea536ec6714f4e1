// STAND-IN until the HID host is built: its initialisation and re-page timer
// expiry, recording their calls.
#include "hidh_api.h"
#include "hidh_int.h"
#include "standin_calls.h"

STANDIN_NAMES("HID_HostInit", "hidh_proc_repage_timeout");

extern "C" void HID_HostInit(void) { STANDIN_RECORD(0); }

extern "C" void hidh_proc_repage_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
