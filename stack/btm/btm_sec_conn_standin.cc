// STAND-IN until the security manager's connection handling is built: the
// receivers of Connection Request, Connection Complete and Disconnection
// Complete. They do what the security manager does to the device records,
// the ACL layer and L2CAP when no pairing and no security check runs:
// incoming requests go to L2CAP, completed connections update the device
// record and create the ACL record, disconnections clear the link's security
// state. Each also records its call in the HCI receivers' log.
#include <string.h>

#include "btm_int.h"
#include "hcidefs.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

constexpr uint8_t kErrHostRejectDevice = 0x0F;

// The link's security state ends with the link.
constexpr uint16_t kLinkSecFlags = BTM_SEC_AUTHORIZED | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED |
                                   BTM_SEC_ROLE_SWITCHED;

// A waiting check ends with `result`.
void complete_check(tBTM_SEC_DEV *p_dev, tBTM_RESULT result) {
  tBTM_SEC_DONE_CB *p_cb = p_dev->p_callback;
  if (p_cb == nullptr) return;
  p_dev->p_callback = nullptr;
  p_cb(p_dev->bd_addr, BT_TRANSPORT_BR_EDR, p_dev->p_ref_data, result);
}

}  // namespace

extern "C" void btm_sec_conn_req(const uint8_t *bda, const uint8_t *dc) {
  hcif_standin_record("btm_sec_conn_req(%s, %s)", hcif_standin_addr(bda).c_str(),
                      hcif_standin_hex(dc, DEV_CLASS_LEN).c_str());
  if (btm_get_device_state() != BTM_DEV_STATE_READY) {
    BTM_TRACE_EVENT("Security Manager: connect request when device not ready");
    btsnd_hcic_reject_conn(bda, kErrHostRejectDevice);
    return;
  }
  memcpy(btm_cb.page_cb.connecting_bda, bda, BD_ADDR_LEN);
  memcpy(btm_cb.page_cb.connecting_dc, dc, DEV_CLASS_LEN);
  if (l2c_link_hci_conn_req(bda)) btm_find_or_alloc_dev(bda)->sm4 |= BTM_SM4_CONN_PEND;
}

extern "C" void btm_sec_connected(const uint8_t *bda, uint16_t handle, uint8_t status, uint8_t enc_mode) {
  hcif_standin_record("btm_sec_connected(%s, 0x%04x, 0x%02x, %u)", hcif_standin_addr(bda).c_str(), handle, status,
                      enc_mode);
  // The connection attempt is over: a page held behind it may go.
  btm_acl_resubmit_page();

  tBTM_SEC_DEV *p_dev = btm_find_dev(bda);
  if (p_dev != nullptr) {
    p_dev->timestamp = btm_cb.sec_cb.dev_rec_count++;
    p_dev->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
  } else {
    if (status != HCI_SUCCESS) return;
    p_dev = btm_sec_alloc_dev(bda);
  }
  p_dev->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;

  if (status != HCI_SUCCESS) {
    complete_check(p_dev, (status == HCI_ERR_PAGE_TIMEOUT || status == 0x08 || status == HCI_ERR_UNSPECIFIED ||
                           status == 0x22)
                              ? BTM_DEVICE_TIMEOUT
                              : BTM_ERR_PROCESSING);
    return;
  }

  p_dev->hci_handle = handle;
  tBTM_ACL_LINK *p_acl = btm_bda_to_acl(bda, BT_TRANSPORT_BR_EDR);
  if (p_acl != nullptr) {
    p_acl->pkt_types_mask = btm_cb.devcb.btm_acl_pkt_types_supported;
    if (btm_cb.acl_cb.btm_def_link_policy != 0) BTM_SetLinkPolicy(bda, &btm_cb.acl_cb.btm_def_link_policy);
  }
  btm_acl_created(bda, p_dev->dev_class, p_dev->sec_bd_name, handle, 1, BT_TRANSPORT_BR_EDR);
  p_dev->sec_flags &= static_cast<uint16_t>(~kLinkSecFlags);
  if (enc_mode != 0) p_dev->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
  if (btm_cb.sec_cb.security_mode == BTM_SEC_MODE_LINK) p_dev->sec_flags |= BTM_SEC_AUTHENTICATED;
  // A check that waited for the link goes on now.
  btm_sec_link_up_continue(p_dev);
}

extern "C" void btm_sec_disconnected(uint16_t handle, uint8_t reason) {
  hcif_standin_record("btm_sec_disconnected(0x%04x, 0x%02x)", handle, reason);
  btm_acl_set_discing(0);
  btm_acl_resubmit_page();
  tBTM_SEC_DEV *p_dev = btm_find_dev_by_handle(handle);
  if (p_dev == nullptr) return;
  p_dev->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;
  p_dev->sm4 &= BTM_SM4_TRUE;
  p_dev->sec_flags &= static_cast<uint16_t>(~kLinkSecFlags);
  p_dev->hci_handle = BTM_INVALID_HCI_HANDLE;
  p_dev->sec_state = BTM_SEC_STATE_IDLE;
  p_dev->security_required = 0;
  complete_check(p_dev, BTM_ERR_PROCESSING);
}
