// The L2CAP link double (see l2c_link_standin.h), until L2CAP's link control
// is built, working on l2cb's link records. It sends no channel events: a
// link stays up until the peer or the link manager disconnects it, and its
// channels go with it silently. Its HCI receivers also record their calls in
// the HCI receivers' log. With l2c_hcif_standin.cc it defines every function
// of the library's placeholder stack/l2cap/l2c_lcb_standin.cc, which it
// replaces.
#include "l2c_link_standin.h"

#include <string.h>

#include "btm_int.h"
#include "hcidefs.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "l2c_int.h"
#include "standin_calls.h"

namespace {

constexpr uint8_t kRoleMaster = 0;
constexpr uint8_t kRoleSlave = 1;
constexpr uint8_t kPageScanRepModeR2 = 2;

bool other_link_in_use(const tL2C_LCB *self) {
  for (const tL2C_LCB &l : l2cb.links)
    if (&l != self && l.in_use) return true;
  return false;
}

tL2C_LCB *allocate_connecting(const BD_ADDR bd_addr) {
  tL2C_LCB *l = l2cu_allocate_lcb(bd_addr, false, BT_TRANSPORT_BR_EDR);
  if (l != nullptr) l->link_state = LST_CONNECTING;
  return l;
}

// Create Connection for the link: DM1 and DH1 always, 3- and 5-slot
// packets as the local controller has them.
bool send_create_conn(tL2C_LCB *l) {
  l->link_state = LST_CONNECTING;
  l->link_role = kRoleMaster;
  const uint8_t *local = btm_cb.devcb.local_lmp_features[0];
  uint16_t pkt_types = 0x0018;
  if (local[0] & 0x01) pkt_types |= 0x0C00;
  if (local[0] & 0x02) pkt_types |= 0xC000;
  const uint8_t allow_switch = (local[0] & 0x20) ? 1 : 0;
  return btsnd_hcic_create_conn(l->peer_addr, pkt_types, kPageScanRepModeR2, 0, 0, allow_switch) != 0;
}

}  // namespace

extern "C" void l2c_link_standin_reset(void) { l2c_init(); }

extern "C" bool l2c_link_standin_create_conn(const BD_ADDR bd_addr) {
  if (l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR) != nullptr) return false;
  tL2C_LCB *l = allocate_connecting(bd_addr);
  if (l == nullptr) return false;
  if (!send_create_conn(l)) {
    l2cu_release_lcb(l);
    return false;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  return true;
}

extern "C" bool l2c_link_standin_is_bonding(const BD_ADDR bd_addr) {
  const tL2C_LCB *l = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  return l != nullptr && l->is_bonding;
}

extern "C" bool l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport) {
  (void)transport;
  STANDIN_RECORD(p_lcb->peer_addr);
  return send_create_conn(p_lcb);
}

// Frees the record and, silently, its channels.
extern "C" void l2cu_release_lcb(tL2C_LCB *p_lcb) {
  STANDIN_RECORD(p_lcb->peer_addr);
  l2cu_free_lcb(p_lcb);
}

extern "C" bool l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  tL2C_LCB *l = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (l != nullptr) {
    if (l->link_state == LST_CONNECTED) {
      btsnd_hcic_reject_conn(bd_addr, HCI_ERR_CONNECTION_EXISTS);
      return false;
    }
    // Both sides page each other: the peer's connection completes this link.
    l->link_role = kRoleSlave;
    btsnd_hcic_accept_conn(bd_addr, kRoleSlave);
    return true;
  }
  l = allocate_connecting(bd_addr);
  if (l == nullptr) {
    btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_RESOURCES);
    return false;
  }
  l->link_role = other_link_in_use(l) ? kRoleMaster : kRoleSlave;
  btsnd_hcic_accept_conn(bd_addr, l->link_role);
  return true;
}

extern "C" void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t *p_bda) {
  hcif_standin_record("l2c_link_hci_conn_comp(0x%02x, 0x%04x, %s)", status, handle, hcif_standin_addr(p_bda).c_str());
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  tL2C_LCB *l = l2cu_find_lcb_by_bd_addr(p_bda, BT_TRANSPORT_BR_EDR);
  if (l == nullptr) {
    // A link nobody asked for is not kept.
    if (status == HCI_SUCCESS && p_bda != nullptr) {
      btm_remove_acl(p_bda, BT_TRANSPORT_BR_EDR);
      btm_acl_removed(p_bda, BT_TRANSPORT_BR_EDR);
    }
    return;
  }
  if (status != HCI_SUCCESS) {
    l2cu_release_lcb(l);
    return;
  }
  l->link_state = LST_CONNECTED;
  l->handle = handle;
  const tBTM_SEC_DEV *p_dev = btm_find_dev(p_bda);
  btm_acl_created(p_bda, p_dev != nullptr ? p_dev->dev_class : nullptr, p_dev != nullptr ? p_dev->sec_bd_name : nullptr,
                  handle, l->link_role, BT_TRANSPORT_BR_EDR);
}

extern "C" bool l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  hcif_standin_record("l2c_link_hci_disc_comp(0x%04x, 0x%02x)", handle, reason);
  tL2C_LCB *l = l2cu_find_lcb_by_handle(handle);
  if (l == nullptr || l->link_state != LST_CONNECTED) return false;
  btm_acl_set_disc_reason(reason);
  BD_ADDR bda = {};
  memcpy(bda, l->peer_addr, BD_ADDR_LEN);
  l2cu_release_lcb(l);
  // The peer's voice links went with the ACL link.
  btm_sco_acl_removed(bda);
  btm_acl_removed(bda, BT_TRANSPORT_BR_EDR);
  return true;
}

// The double holds no data back; a release is recorded in the HCI receivers'
// log as "l2c_link_check_send_pkts(<address>)".
extern "C" void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  (void)p_ccb;
  STANDIN_RECORD(p_lcb);
  hcif_standin_record("l2c_link_check_send_pkts(%s)",
                      hcif_standin_addr(p_lcb != nullptr ? p_lcb->peer_addr : nullptr).c_str());
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
