// STAND-IN until the application layer's system manager is built: what the
// stack task calls of it, recording its calls. No module is registered, so
// every message is freed as the system manager frees unregistered events.
#include "bta_sys.h"
#include "btm_api.h"
#include "standin_calls.h"

STANDIN_NAMES("bta_sys_init", "bta_sys_event", "bta_sys_timer_update", "bta_sys_hw_btm_cback");

// The device statuses the link manager reports (0 up, 1 down, 2 command
// timeout).
extern "C" void bta_sys_hw_btm_cback(uint8_t status) { STANDIN_RECORD(status); }

// As the system manager does, it registers for the device statuses.
extern "C" void bta_sys_init(void) {
  STANDIN_RECORD(0);
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
}

// The buffer passes with the call.
extern "C" void bta_sys_event(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}

extern "C" void bta_sys_timer_update(void) { STANDIN_RECORD(0); }
