// STAND-IN until L2CAP's reception is built: its entry points that the stack
// task calls, recording their calls.
#include "gki.h"
#include "l2c_int.h"
#include "standin_calls.h"

STANDIN_NAMES("l2c_rcv_acl_data", "l2c_link_segments_xmitted");

// L2CAP owns the buffers it is handed.
extern "C" void l2c_rcv_acl_data(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}

extern "C" void l2c_link_segments_xmitted(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}
