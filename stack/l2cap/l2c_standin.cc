// STAND-IN until L2CAP's reception is built: its entry point that the stack
// task calls, reporting its calls to the placeholder observer.
#include "gki.h"
#include "l2c_int.h"
#include "qx_placeholder.h"

// L2CAP owns the buffers it is handed.
extern "C" void l2c_rcv_acl_data(BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(p_msg);
  GKI_freebuf(p_msg);
}
