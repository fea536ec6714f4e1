// STAND-IN until the HID host is built: its initialisation and re-page timer
// expiry, reporting their calls to the placeholder observer.
#include "hidh_api.h"
#include "hidh_int.h"
#include "qx_placeholder.h"

extern "C" void HID_HostInit(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void hidh_proc_repage_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }
