// STAND-IN until L2CAP is built: its entry points that the stack task calls,
// recording their calls.
#include "gki.h"
#include "l2c_int.h"
#include "standin_calls.h"

STANDIN_NAMES("l2c_init", "l2c_process_timeout", "l2c_rcv_acl_data", "l2c_link_segments_xmitted");

extern "C" void l2c_init(void) { STANDIN_RECORD(0); }

extern "C" void l2c_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }

// L2CAP owns the buffers it is handed.
extern "C" void l2c_rcv_acl_data(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}

extern "C" void l2c_link_segments_xmitted(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}
