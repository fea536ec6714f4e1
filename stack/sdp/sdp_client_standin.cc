// STAND-IN until SDP's server is built: requests are only reported to the
// placeholder observer (their caller frees the buffer).
#include "qx_placeholder.h"
#include "sdp_int.h"

extern "C" void sdp_server_handle_client_req(tSDP_CONN *, BT_HDR *p_msg) { QX_PLACEHOLDER_CALLED(p_msg); }
