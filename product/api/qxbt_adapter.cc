// The exported adapter interface: each function checks its own arguments,
// logs, and makes one call into the adapter or device manager.
#include "qx_log.h"
#include "qxbt.h"
#include "qxm_dm.h"

#define API_TAG "Tessomar_api"

namespace {

void log_address(const char *caller, int line, const BD_ADDR *address) {
  if (address == nullptr || !qx_log_enabled()) return;
  const uint8_t *a = *address;
  qx_log_write(LOG_INFO, API_TAG " %s(%d):  %02X:%02X:%02X:%02X:%02X:%02X\n", caller, line, a[0], a[1], a[2], a[3],
               a[4], a[5]);
}

}  // namespace

extern "C" QXBT_STATUS QXBT_SspReply(const BD_ADDR *address, uint32_t action) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", static_cast<int>(action));
  log_address(__func__, __LINE__, address);
  if (action >= 2) return QXBT_STATUS_PARM_INVALID;
  return static_cast<QXBT_STATUS>(QXMDM_SspReply(address, static_cast<int32_t>(action)));
}
