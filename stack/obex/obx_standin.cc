// STAND-IN until the OBEX client and server state machines and the OBEX
// transports are built: the event and timer entries through which the stack
// task runs them, and the two transport functions the control blocks use,
// reporting their calls to the placeholder observer.
#include "obx_cb.h"
#include "obx_int.h"
#include "qx_placeholder.h"

extern "C" void obx_cl_proc_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_cl_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

extern "C" void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

// Nothing goes out over RFCOMM yet.
extern "C" bool obx_rfc_snd_msg(obx_link_cb_t *p_lcb) {
  QX_PLACEHOLDER_CALLED(p_lcb);
  return false;
}

// No server is registered with L2CAP yet.
extern "C" obx_status_t obx_l2c_sr_register(obx_server_cb_t *p_scb) {
  QX_PLACEHOLDER_CALLED(p_scb);
  return OBX_STATUS_NO_RESOURCES;
}
