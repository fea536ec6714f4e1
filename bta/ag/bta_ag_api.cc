// The audio gateway's API: each call copies its arguments into a message
// for the stack task (a buffer shortage drops the call).
#include <stdio.h>
#include <string.h>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "utl.h"

namespace {

// Builds one typed message per call and posts it, so a call returns without waiting for its
// request to be carried out. new_msg sizes the buffer by the message type and may give null, in
// which case nothing is sent. Calls with no argument beyond the handle use bta_ag_post_bare
// instead. Enable, disable and register pass handle 0, since they name no link.
template <typename T>
T *new_msg(uint16_t event, uint16_t handle) {
  return static_cast<T *>(bta_ag_new_msg(event, handle, sizeof(T)));
}

}  // namespace

extern "C" {

tBTA_STATUS BTA_AgEnable(tBTA_AG_PARSE_MODE parse_mode, tBTA_AG_CBACK *p_cback) {
  for (const tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use) {
      APPL_TRACE_ERROR("BTA_AgEnable: FAILED, AG already enabled.");
      return BTA_FAILURE;
    }
  }
  // The handlers are registered before the message is sent, so that the stack task can deliver it.
  bta_sys_register(BTA_ID_AG, &bta_ag_reg);
  auto *p_msg = new_msg<tBTA_AG_API_ENABLE>(BTA_AG_API_ENABLE_EVT, 0);
  if (p_msg != nullptr) {
    p_msg->parse_mode = parse_mode;
    p_msg->p_cback = p_cback;
    bta_sys_sendmsg(p_msg);
  }
  // Success does not mean the gateway is up: the stack task handles the message later.
  return BTA_SUCCESS;
}

void BTA_AgDisable(void) { bta_ag_post_bare(BTA_AG_API_DISABLE_EVT, 0); }

void BTA_AgRegister(tBTA_SERVICE_MASK services, uint16_t sec_mask, tBTA_AG_FEAT features,
                    const char *const p_service_names[BTA_AG_NUM_IDX], uint8_t app_id) {
  auto *p_msg = new_msg<tBTA_AG_API_REGISTER>(BTA_AG_API_REGISTER_EVT, 0);
  if (p_msg == nullptr) return;
  p_msg->services = services;
  p_msg->sec_mask = sec_mask;
  p_msg->features = features;
  p_msg->app_id = app_id;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    // A null array and a null entry both become an empty name, and a name too long for its field
    // is cut.
    const char *p_name = p_service_names != nullptr ? p_service_names[i] : nullptr;
    snprintf(p_msg->p_name[i], sizeof p_msg->p_name[i], "%s", p_name != nullptr ? p_name : "");
  }
  bta_sys_sendmsg(p_msg);
}

void BTA_AgDeregister(uint16_t handle) { bta_ag_post_bare(BTA_AG_API_DEREGISTER_EVT, handle); }

void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint16_t sec_mask, tBTA_SERVICE_MASK services) {
  auto *p_msg = new_msg<tBTA_AG_API_OPEN>(BTA_AG_API_OPEN_EVT, handle);
  if (p_msg == nullptr) return;
  bdcpy(p_msg->bd_addr, bd_addr);
  p_msg->services = services;
  p_msg->sec_mask = sec_mask;
  bta_sys_sendmsg(p_msg);
}

void BTA_AgClose(uint16_t handle) { bta_ag_post_bare(BTA_AG_API_CLOSE_EVT, handle); }

void BTA_AgAudioOpen(uint16_t handle) { bta_ag_post_bare(BTA_AG_API_AUDIO_OPEN_EVT, handle); }

void BTA_AgAudioClose(uint16_t handle) { bta_ag_post_bare(BTA_AG_API_AUDIO_CLOSE_EVT, handle); }

void BTA_AgResult(uint16_t handle, tBTA_AG_RES result, const tBTA_AG_RES_DATA *p_data) {
  auto *p_msg = new_msg<tBTA_AG_API_RESULT>(BTA_AG_API_RESULT_EVT, handle);
  if (p_msg == nullptr) return;
  p_msg->result = result;
  if (p_data != nullptr) {
    p_msg->data = *p_data;
    // The text is later read as a C string, so its last byte is forced to NUL whatever the
    // application left there.
    p_msg->data.str[BTA_AG_AT_MAX_LEN] = '\0';
  }
  bta_sys_sendmsg(p_msg);
}

void BTA_AgSetCodec(uint16_t handle, uint16_t codec) {
  auto *p_msg = new_msg<tBTA_AG_API_SETCODEC>(BTA_AG_API_SETCODEC_EVT, handle);
  if (p_msg == nullptr) return;
  p_msg->codec = codec;
  bta_sys_sendmsg(p_msg);
}

}  // extern "C"
