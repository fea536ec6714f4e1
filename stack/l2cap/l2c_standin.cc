// STAND-IN until L2CAP's link control is built: the entry point of sent
// segments that the stack task calls, reporting its calls to the placeholder
// observer.
#include "gki.h"
#include "l2c_int.h"
#include "qx_placeholder.h"

// L2CAP owns the buffers it is handed.
extern "C" void l2c_link_segments_xmitted(BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(p_msg);
  GKI_freebuf(p_msg);
}
