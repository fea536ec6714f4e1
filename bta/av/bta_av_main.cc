// PLACEHOLDER until the A/V manager is built: the module's handler takes
// each message and lets the system manager free it.
#include "bta_av_int.h"
#include "qx_placeholder.h"

bool bta_av_hdl_event(BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(p_msg);
  return true;
}
