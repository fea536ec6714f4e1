// STAND-IN until the OBEX L2CAP transport is built: the event entries
// through which the stack task runs it and what clients and servers need of
// it, reporting their calls to the placeholder observer.
#include "obx_cb.h"
#include "obx_int.h"
#include "qx_placeholder.h"

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

// No server is registered with L2CAP yet.
extern "C" obx_status_t obx_l2c_sr_register(obx_server_cb_t *p_scb) {
  QX_PLACEHOLDER_CALLED(p_scb);
  return OBX_STATUS_NO_RESOURCES;
}

// No client PSM is registered: clients fall back to their RFCOMM channel.
extern "C" uint16_t obx_register_l2c(obx_client_cb_t *p_cb, uint16_t psm) {
  QX_PLACEHOLDER_CALLED(psm);
  (void)p_cb;
  return 0;
}

extern "C" obx_status_t obx_open_l2c(obx_client_cb_t *p_cb, const BD_ADDR bd_addr) {
  QX_PLACEHOLDER_CALLED(p_cb);
  (void)bd_addr;
  return OBX_STATUS_NO_RESOURCES;
}
