// STAND-IN until SDP's client and server are built: a configured search
// sends no request, and responses and requests are only reported to the
// placeholder observer (their caller frees the buffer).
#include "qx_placeholder.h"
#include "sdp_int.h"

extern "C" void sdp_disc_connected(tSDP_CONN *p_ccb) { QX_PLACEHOLDER_CALLED(p_ccb); }
extern "C" void sdp_disc_server_rsp(tSDP_CONN *, BT_HDR *p_msg) { QX_PLACEHOLDER_CALLED(p_msg); }
