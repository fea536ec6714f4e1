// STAND-IN until ACL link policy and role switch are built: the two calls
// the ACL link records make into them. Each does what the real call puts on
// the wire and into the callbacks, so tests written against it keep passing
// when the real one replaces it; each also records its call.
#include <string.h>

#include "btm_int.h"
#include "hcimsgs.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"BTM_SetLinkPolicy", "btm_acl_report_role_change"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));

// Link-policy bits and the local LMP feature (page 0 byte, mask) each needs.
struct PolicyFeature {
  uint16_t policy;
  uint8_t byte;
  uint8_t mask;
};
constexpr PolicyFeature kPolicyFeatures[] = {
    {0x0001, 0, 0x20},  // role switch
    {0x0002, 0, 0x40},  // hold
    {0x0004, 0, 0x80},  // sniff
    {0x0008, 1, 0x01},  // park
};
}  // namespace

extern "C" tBTM_RESULT BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t *settings) {
  STANDIN_RECORD(*settings);
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (*settings != 0) {
    const uint8_t *local = btm_cb.devcb.local_lmp_features[0];
    for (const PolicyFeature &f : kPolicyFeatures) {
      if (!(local[f.byte] & f.mask)) *settings &= static_cast<uint16_t>(~f.policy);
    }
  }
  return btsnd_hcic_write_policy_set(p->hci_handle, *settings) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

extern "C" void btm_acl_report_role_change(uint8_t hci_status, const BD_ADDR bda) {
  STANDIN_RECORD(hci_status);
  tBTM_DEVCB &dev = btm_cb.devcb;
  if (dev.p_switch_role_cb == nullptr || bda == nullptr ||
      memcmp(dev.switch_role_ref_data.remote_bd_addr, bda, BD_ADDR_LEN) != 0)
    return;
  tBTM_ROLE_SWITCH_RESULT report = dev.switch_role_ref_data;
  report.hci_status = hci_status;
  tBTM_REPLY_CB *p_cb = dev.p_switch_role_cb;
  dev.p_switch_role_cb = nullptr;
  memset(&dev.switch_role_ref_data, 0, sizeof(dev.switch_role_ref_data));
  p_cb(&report);
}
