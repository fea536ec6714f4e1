// STAND-IN until the application layer's system manager is built: what the
// stack task calls of it, reporting its calls to the placeholder observer. No module is registered, so
// every message is freed as the system manager frees unregistered events.
#include "bta_sys.h"
#include "btm_api.h"
#include "qx_placeholder.h"

// The device statuses the link manager reports (0 up, 1 down, 2 command
// timeout).
extern "C" void bta_sys_hw_btm_cback(uint8_t status) { QX_PLACEHOLDER_CALLED(status); }

// As the system manager does, it registers for the device statuses.
extern "C" void bta_sys_init(void) {
  QX_PLACEHOLDER_CALLED(0);
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
}

// The buffer passes with the call.
extern "C" void bta_sys_event(BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(p_msg);
  GKI_freebuf(p_msg);
}

extern "C" void bta_sys_timer_update(void) { QX_PLACEHOLDER_CALLED(0); }
