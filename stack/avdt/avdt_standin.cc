// STAND-IN until AVDTP is built: its timer expiry, reporting its calls to the placeholder observer.
#include "avdt_int.h"
#include "qx_placeholder.h"

extern "C" void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }
