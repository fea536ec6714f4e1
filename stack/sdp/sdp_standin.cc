// STAND-IN until SDP is built: its entry points that the stack task calls,
// recording their calls.
#include "sdp_int.h"
#include "standin_calls.h"

STANDIN_NAMES("sdp_init", "sdp_conn_timeout");

extern "C" void sdp_init(void) { STANDIN_RECORD(0); }

extern "C" void sdp_conn_timeout(void *p_ccb) { STANDIN_RECORD(p_ccb); }
