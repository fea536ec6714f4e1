// STAND-IN until SDP is built: its entry points that the stack task calls,
// reporting their calls to the placeholder observer.
#include "sdp_int.h"
#include "qx_placeholder.h"

extern "C" void sdp_init(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void sdp_conn_timeout(void *p_ccb) { QX_PLACEHOLDER_CALLED(p_ccb); }
