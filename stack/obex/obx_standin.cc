// STAND-IN until the OBEX server and the L2CAP transport are built: the
// event and timer entries through which the stack task runs them, what the
// client needs of L2CAP and of authentication, and the server state machine
// that RFCOMM's reassembly feeds, reporting their calls to the placeholder
// observer.
#include "obx_cb.h"
#include "obx_int.h"
#include "qx_placeholder.h"

extern "C" void obx_sr_proc_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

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

// Answering a server's challenge comes with authentication.
extern "C" obx_status_t OBX_AuthResponse(obx_handle_t handle, const uint8_t *p_password, uint8_t password_len,
                                         const uint8_t *p_userid, uint8_t userid_len, bool authenticate) {
  QX_PLACEHOLDER_CALLED(handle);
  (void)p_password, (void)password_len, (void)p_userid, (void)userid_len, (void)authenticate;
  return OBX_STATUS_NO_RESOURCES;
}

extern "C" void obx_ssm_event(obx_server_sess_cb_t *p_scb, uint8_t event, obx_packet_t *p_pkt) {
  QX_PLACEHOLDER_CALLED(p_scb);
  (void)event;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}
