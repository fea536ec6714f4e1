// Vendor-specific HCI commands with their completion callbacks, and the
// distribution of vendor-specific events.
#include "btm_int.h"
#include "hcimsgs.h"
#include "vendor.h"

extern "C" tBTM_RESULT BTM_VendorSpecificCommand(uint16_t opcode, uint16_t param_len, const uint8_t *p_param_buf,
                                                 tBTM_VSC_CMPL_CB p_cb) {
  BTM_TRACE_EVENT("BTM: BTM_VendorSpecificCommand: Opcode: 0x%04X, ParamLen: %i.", opcode, param_len);
  // The command's length field is one byte.
  if (param_len > BTM_MAX_VSC_PARAM_LEN) return BTM_ILLEGAL_VALUE;
  // The buffer holds the callback slot (pointer-sized) in front of the
  // command; the builder owns the buffer from here on.
  void *p_buf = GKI_getbuf(static_cast<uint16_t>(HCIC_VSC_BUF_SIZE(param_len)));
  if (p_buf == nullptr) return BTM_NO_RESOURCES;
  if (!btsnd_hcic_vendor_spec_cmd(p_buf, opcode, param_len, p_param_buf, p_cb)) return BTM_NO_RESOURCES;
  return p_cb != nullptr ? BTM_CMD_STARTED : BTM_SUCCESS;
}

// Command Complete (the return parameters), Command Status (the status
// alone, length 1) or a timed-out vendor command.
extern "C" void btm_vsc_complete(uint8_t *p, uint16_t opcode, uint16_t evt_len, tBTM_VSC_CMPL_CB p_vsc_cplt_cback) {
  if (p_vsc_cplt_cback == nullptr) return;
  tBTM_VENDOR_CMD_RESULT result{opcode, evt_len, p};
  p_vsc_cplt_cback(&result);
}

extern "C" tBTM_RESULT BTM_RegisterForVSEvents(tBTM_VSE_CB *p_cb, uint8_t is_register) {
  tBTM_VSE_CB **slots = btm_cb.devcb.p_vend_spec_cb;
  if (is_register) {
    int free_slot = -1;
    for (int i = 0; i < BTM_MAX_VSE_CALLBACKS; ++i) {
      if (slots[i] == p_cb) return BTM_SUCCESS;
      if (slots[i] == nullptr) free_slot = i;  // the last free one wins
    }
    if (free_slot < 0) {
      BTM_TRACE_ERROR("BTM_RegisterForVSEvents: too many callbacks registered");
      return BTM_NO_RESOURCES;
    }
    slots[free_slot] = p_cb;
    BTM_TRACE_EVENT("BTM Register For VSEvents is successfully");
    return BTM_SUCCESS;
  }
  for (int i = 0; i < BTM_MAX_VSE_CALLBACKS; ++i) {
    if (slots[i] == p_cb) {
      slots[i] = nullptr;
      BTM_TRACE_EVENT("BTM Deregister For VSEvents is successfully");
    }
  }
  return BTM_SUCCESS;
}

extern "C" void btm_vendor_specific_evt(uint8_t *p, uint8_t evt_len) {
  BTM_TRACE_DEBUG("BTM Event: Vendor Specific event from controller");
  for (tBTM_VSE_CB *p_cb : btm_cb.devcb.p_vend_spec_cb) {
    if (p_cb != nullptr) p_cb(evt_len, p);
  }
  vendor_send_command(BT_VND_OP_VSC_EVENT, p);
}
