// The hands-free unit's API. Enable and disable are direct calls; the
// other requests copy their arguments into a message for the stack task.
#include <string.h>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "utl.h"

extern "C" {

// Packs the hands-free unit's requests into zeroed messages, each large enough for any of the
// module's requests. The handle travels in layer_specific, by which the stack task's actions find
// their control block. An open reserves a block and yields its handle, which the close, audio and
// AT calls then pass back. A message that has been filled is handed to bta_sys_sendmsg and not
// touched again.
tBTA_HF_CLIENT_DATA *bta_hf_client_new_msg(uint16_t event, uint16_t handle) {
  auto *p_msg = static_cast<tBTA_HF_CLIENT_DATA *>(GKI_getbuf(sizeof(tBTA_HF_CLIENT_DATA)));
  if (p_msg == nullptr) {
    APPL_TRACE_ERROR("%s: no buffer for %s", __func__, bta_hf_client_evt_str(event));
    return nullptr;
  }
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hdr.layer_specific = handle;
  return p_msg;
}

void bta_hf_client_post_bare(uint16_t event, uint16_t handle) {
  tBTA_HF_CLIENT_DATA *p_msg = bta_hf_client_new_msg(event, handle);
  if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

int BTA_HfClientEnable(tBTA_HF_CLIENT_CBACK *p_cback, uint8_t sec_mask, uint32_t features, const char *p_service_name,
                       int max_devices) {
  return bta_hf_client_api_enable(p_cback, sec_mask, features, p_service_name, max_devices);
}

void BTA_HfClientDisable(void) { bta_hf_client_api_disable(); }

// Success means only that the request was posted; a later failure arrives as
// BTA_HF_CLIENT_OPEN_EVT. On success *p_handle holds the handle for the other calls.
int BTA_HfClientOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint16_t *p_handle) {
  if (!bta_hf_client_allocate_handle(bd_addr, p_handle)) {
    APPL_TRACE_ERROR("%s: could not allocate handle", __func__);
    return BTA_HF_CLIENT_FAIL_RFCOMM;
  }
  tBTA_HF_CLIENT_DATA *p_msg = bta_hf_client_new_msg(BTA_HF_CLIENT_API_OPEN_EVT, *p_handle);
  // Handles count from 1, so handle 1 belongs to cb[0].
  if (p_msg == nullptr) {
    // Nothing will run for the block: it is free again.
    bta_hf_client_free_block(&bta_hf_client_cb_arr.cb[*p_handle - 1]);
    return BTA_HF_CLIENT_FAIL_RFCOMM;
  }
  bdcpy(p_msg->api_open.bd_addr, bd_addr);
  p_msg->api_open.cli_sec_mask = sec_mask;
  bta_sys_sendmsg(p_msg);
  return BTA_HF_CLIENT_SUCCESS;
}

void BTA_HfClientClose(uint16_t handle) { bta_hf_client_post_bare(BTA_HF_CLIENT_API_CLOSE_EVT, handle); }

void BTA_HfClientAudioOpen(uint16_t handle) { bta_hf_client_post_bare(BTA_HF_CLIENT_API_AUDIO_OPEN_EVT, handle); }

void BTA_HfClientAudioClose(uint16_t handle) { bta_hf_client_post_bare(BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT, handle); }

void BTA_HfClientSendAT(uint16_t handle, tBTA_HF_CLIENT_API_CMD at, uint32_t val1, uint32_t val2, const char *p_str) {
  tBTA_HF_CLIENT_DATA *p_msg = bta_hf_client_new_msg(BTA_HF_CLIENT_SEND_AT_CMD_EVT, handle);
  if (p_msg == nullptr) return;
  p_msg->val.cmd = at;
  p_msg->val.uint32_val1 = val1;
  p_msg->val.uint32_val2 = val2;
  if (p_str != nullptr) {
    // strncpy writes no terminator when the text fills the limit, hence the explicit one; longer
    // text is cut to BTA_HF_CLIENT_AT_TEXT_LEN characters. A null p_str leaves the zeroed, empty
    // string.
    strncpy(p_msg->val.str, p_str, BTA_HF_CLIENT_AT_TEXT_LEN);
    p_msg->val.str[BTA_HF_CLIENT_AT_TEXT_LEN] = '\0';
  }
  bta_sys_sendmsg(p_msg);
}

}  // extern "C"
