// PLACEHOLDER until the socket service layer is built: the remote-name
// request is refused.
#include "bta_jv_api.h"
#include "qx_placeholder.h"

extern "C" tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BTA_JV_FAILURE;
}
