// STAND-IN until L2CAP's link control is built: the link services that the
// link manager and the HCI decoder call. Without link control no ACL link is
// made: creation fails (the record is released again), a connection request
// is refused, a link that completes anyway is removed again, and nothing is
// kept.
#include "btm_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"
#include "qx_placeholder.h"

extern "C" bool l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport) {
  (void)transport;
  QX_PLACEHOLDER_CALLED(p_lcb);
  return false;
}

extern "C" void l2cu_release_lcb(tL2C_LCB *p_lcb) {
  QX_PLACEHOLDER_CALLED(p_lcb);
  l2cu_free_lcb(p_lcb);
}

extern "C" bool l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_RESOURCES);
  return false;
}

extern "C" void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t *p_bda) {
  QX_PLACEHOLDER_CALLED(handle);
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  if (status == HCI_SUCCESS && p_bda != nullptr) {
    btm_remove_acl(p_bda, BT_TRANSPORT_BR_EDR);
    btm_acl_removed(p_bda, BT_TRANSPORT_BR_EDR);
  }
}

extern "C" bool l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  (void)reason;
  QX_PLACEHOLDER_CALLED(handle);
  return false;
}

// Nothing is sent yet; a packet handed over is freed.
extern "C" void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  (void)p_ccb;
  QX_PLACEHOLDER_CALLED(p_lcb);
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}

extern "C" void l2c_link_role_changed(const uint8_t *bd_addr, uint8_t new_role, uint8_t hci_status) {
  (void)new_role;
  (void)hci_status;
  QX_PLACEHOLDER_CALLED(bd_addr);
}

extern "C" void l2c_link_process_num_completed_pkts(uint8_t *p, uint8_t len) {
  (void)len;
  QX_PLACEHOLDER_CALLED(p);
}

extern "C" void l2c_pin_code_request(const uint8_t *bd_addr) { QX_PLACEHOLDER_CALLED(bd_addr); }

extern "C" void l2c_link_hci_qos_violation(uint16_t handle) { QX_PLACEHOLDER_CALLED(handle); }

// No link has received anything.
extern "C" uint8_t l2c_link_pkts_rcvd(uint16_t *num_pkts, uint16_t *handles) {
  (void)num_pkts;
  (void)handles;
  QX_PLACEHOLDER_CALLED(0);
  return 0;
}
