// PLACEHOLDER until the adapter and device managers and the reconnection are
// built: each call answers as a manager that has not started (adapter off,
// no interface) and reports itself.
#include "qx_placeholder.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "qxm_reconnect.h"

extern "C" int QXMAM_GetLocalDevicePower(int32_t *out) {
  QX_PLACEHOLDER_CALLED(out);
  if (out == nullptr) return 7;
  *out = 0;
  return 0;
}

extern "C" int QXMAM_GetLocalUserPower(int32_t *out) {
  QX_PLACEHOLDER_CALLED(out);
  if (out == nullptr) return 7;
  *out = 0;
  return 0;
}

extern "C" int QXMDM_GetRemoteDeviceProfile(const BD_ADDR *peer, int32_t *out) {
  QX_PLACEHOLDER_CALLED(peer);
  if (out != nullptr) *out = 0;
  return 2;
}

extern "C" int QXMDM_UpdateDev(const BD_ADDR *peer, const char *uuid) {
  (void)uuid;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}

extern "C" int QXMDM_GetPairedDeviceInfo(void) {
  QX_PLACEHOLDER_CALLED(0);
  return 2;
}

extern "C" void feedback_reconnect_start(const BD_ADDR *peer, uint32_t mask) {
  (void)peer;
  QX_PLACEHOLDER_CALLED(mask);
}

extern "C" void feedback_reconnect_stop(const BD_ADDR *peer) { QX_PLACEHOLDER_CALLED(peer); }
