// PLACEHOLDER until the reconnection is built: each call does nothing and
// reports itself.
#include "qx_placeholder.h"
#include "qxm_reconnect.h"

extern "C" void auto_reconnect_start(const BD_ADDR *peer, int32_t delay, int32_t attempts, int32_t period) {
  (void)delay;
  (void)attempts;
  (void)period;
  QX_PLACEHOLDER_CALLED(peer);
}

extern "C" void auto_reconnect_stop(const BD_ADDR *peer) { QX_PLACEHOLDER_CALLED(peer); }

extern "C" void feedback_reconnect_start(const BD_ADDR *peer, uint32_t mask) {
  (void)peer;
  QX_PLACEHOLDER_CALLED(mask);
}

extern "C" void feedback_reconnect_stop(const BD_ADDR *peer) { QX_PLACEHOLDER_CALLED(peer); }
