// The L2CAP link double (see l2c_link_standin.h), until L2CAP's link control
// is built. It keeps its own 7 link slots, with no channels, so a link stays
// up until the peer or the link manager disconnects it. Its HCI receivers
// also record their calls in the HCI receivers' log. With
// l2c_hcif_standin.cc it defines every function of the library's
// placeholder stack/l2cap/l2c_lcb_standin.cc, which it replaces.
#include "l2c_link_standin.h"

#include <string.h>

#include "btm_int.h"
#include "hcidefs.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "l2c_int.h"
#include "standin_calls.h"

namespace {

constexpr int kMaxLinks = 7;
constexpr uint8_t kRoleMaster = 0;
constexpr uint8_t kRoleSlave = 1;
constexpr uint8_t kPageScanRepModeR2 = 2;

// Link states as L2CAP numbers them; a free slot is not in use.
enum class LinkState : uint8_t { kFree = 0xFF, kAllocated = LST_DISCONNECTED, kConnecting = LST_CONNECTING,
                                 kConnected = LST_CONNECTED };

}  // namespace

struct t_l2c_linkcb {
  LinkState state = LinkState::kFree;
  BD_ADDR bd_addr = {};
  uint16_t handle = 0xFFFF;
  uint8_t role = 1;
  bool is_bonding = false;
};

namespace {

using Link = tL2C_LCB;

Link g_links[kMaxLinks];

Link *find_by_addr(const uint8_t *bd_addr) {
  if (bd_addr == nullptr) return nullptr;
  for (Link &l : g_links)
    if (l.state != LinkState::kFree && memcmp(l.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &l;
  return nullptr;
}

Link *find_by_handle(uint16_t handle) {
  for (Link &l : g_links)
    if (l.state == LinkState::kConnected && l.handle == handle) return &l;
  return nullptr;
}

bool other_link_in_use(const Link *self) {
  for (const Link &l : g_links)
    if (&l != self && l.state != LinkState::kFree) return true;
  return false;
}

Link *allocate(const BD_ADDR bd_addr) {
  for (Link &l : g_links) {
    if (l.state != LinkState::kFree) continue;
    l = Link{};
    l.state = LinkState::kConnecting;
    memcpy(l.bd_addr, bd_addr, BD_ADDR_LEN);
    return &l;
  }
  return nullptr;
}

void release(Link *l) { *l = Link{}; }

// Create Connection for the link: DM1 and DH1 always, 3- and 5-slot
// packets as the local controller has them.
bool send_create_conn(Link *l) {
  l->state = LinkState::kConnecting;
  l->role = kRoleMaster;
  const uint8_t *local = btm_cb.devcb.local_lmp_features[0];
  uint16_t pkt_types = 0x0018;
  if (local[0] & 0x01) pkt_types |= 0x0C00;
  if (local[0] & 0x02) pkt_types |= 0xC000;
  const uint8_t allow_switch = (local[0] & 0x20) ? 1 : 0;
  return btsnd_hcic_create_conn(l->bd_addr, pkt_types, kPageScanRepModeR2, 0, 0, allow_switch) != 0;
}

}  // namespace

extern "C" void l2c_link_standin_reset(void) {
  for (Link &l : g_links) release(&l);
}

extern "C" bool l2c_link_standin_create_conn(const BD_ADDR bd_addr) {
  if (find_by_addr(bd_addr) != nullptr) return false;
  Link *l = allocate(bd_addr);
  if (l == nullptr) return false;
  if (!send_create_conn(l)) {
    release(l);
    return false;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  return true;
}

extern "C" bool l2c_link_standin_is_bonding(const BD_ADDR bd_addr) {
  const Link *l = find_by_addr(bd_addr);
  return l != nullptr && l->is_bonding;
}

extern "C" tL2C_LCB *l2cu_find_lcb_by_bd_addr(const BD_ADDR bd_addr, uint8_t transport) {
  (void)transport;
  STANDIN_RECORD(bd_addr);
  return find_by_addr(bd_addr);
}

extern "C" tL2C_LCB *l2cu_allocate_lcb(const BD_ADDR bd_addr, bool is_bonding, uint8_t transport) {
  (void)transport;
  STANDIN_RECORD(bd_addr);
  Link *l = allocate(bd_addr);
  if (l == nullptr) return nullptr;
  l->state = LinkState::kAllocated;
  l->is_bonding = is_bonding;
  return l;
}

extern "C" bool l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport) {
  (void)transport;
  STANDIN_RECORD(p_lcb->bd_addr);
  return send_create_conn(p_lcb);
}

extern "C" void l2cu_release_lcb(tL2C_LCB *p_lcb) {
  STANDIN_RECORD(p_lcb->bd_addr);
  release(p_lcb);
}

extern "C" uint8_t l2cu_link_state(const tL2C_LCB *p_lcb) { return static_cast<uint8_t>(p_lcb->state); }

extern "C" void l2cu_update_lcb_4_bonding(const BD_ADDR bd_addr, bool is_bonding) {
  STANDIN_RECORD(is_bonding);
  Link *l = find_by_addr(bd_addr);
  if (l != nullptr) l->is_bonding = is_bonding;
}

// The double's links have no channels and no idle timer: they stay up until
// a side disconnects.
extern "C" bool l2cu_start_post_bond_timer(uint16_t handle) {
  STANDIN_RECORD(handle);
  Link *l = find_by_handle(handle);
  if (l != nullptr) l->is_bonding = false;
  return true;
}

extern "C" bool l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  Link *l = find_by_addr(bd_addr);
  if (l != nullptr) {
    if (l->state == LinkState::kConnected) {
      btsnd_hcic_reject_conn(bd_addr, HCI_ERR_CONNECTION_EXISTS);
      return false;
    }
    // Both sides page each other: the peer's connection completes this link.
    l->role = kRoleSlave;
    btsnd_hcic_accept_conn(bd_addr, kRoleSlave);
    return true;
  }
  l = allocate(bd_addr);
  if (l == nullptr) {
    btsnd_hcic_reject_conn(bd_addr, HCI_ERR_HOST_REJECT_RESOURCES);
    return false;
  }
  l->role = other_link_in_use(l) ? kRoleMaster : kRoleSlave;
  btsnd_hcic_accept_conn(bd_addr, l->role);
  return true;
}

extern "C" void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t *p_bda) {
  hcif_standin_record("l2c_link_hci_conn_comp(0x%02x, 0x%04x, %s)", status, handle, hcif_standin_addr(p_bda).c_str());
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  Link *l = find_by_addr(p_bda);
  if (l == nullptr) {
    // A link nobody asked for is not kept.
    if (status == HCI_SUCCESS && p_bda != nullptr) {
      btm_remove_acl(p_bda, BT_TRANSPORT_BR_EDR);
      btm_acl_removed(p_bda, BT_TRANSPORT_BR_EDR);
    }
    return;
  }
  if (status != HCI_SUCCESS) {
    release(l);
    return;
  }
  l->state = LinkState::kConnected;
  l->handle = handle;
  const tBTM_SEC_DEV *p_dev = btm_find_dev(p_bda);
  btm_acl_created(p_bda, p_dev != nullptr ? p_dev->dev_class : nullptr, p_dev != nullptr ? p_dev->sec_bd_name : nullptr,
                  handle, l->role, BT_TRANSPORT_BR_EDR);
}

extern "C" bool l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  hcif_standin_record("l2c_link_hci_disc_comp(0x%04x, 0x%02x)", handle, reason);
  Link *l = find_by_handle(handle);
  if (l == nullptr) return false;
  btm_acl_set_disc_reason(reason);
  BD_ADDR bda = {};
  memcpy(bda, l->bd_addr, BD_ADDR_LEN);
  release(l);
  // The peer's voice links went with the ACL link.
  btm_sco_acl_removed(bda);
  btm_acl_removed(bda, BT_TRANSPORT_BR_EDR);
  return true;
}

// The double holds no data back; a release is recorded in the HCI receivers'
// log as "l2c_link_check_send_pkts(<address>)".
extern "C" void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  (void)p_ccb;
  (void)p_buf;
  STANDIN_RECORD(p_lcb);
  hcif_standin_record("l2c_link_check_send_pkts(%s)", hcif_standin_addr(p_lcb != nullptr ? p_lcb->bd_addr : nullptr).c_str());
}

extern "C" void l2cu_resubmit_pending_sec_req(const BD_ADDR bd_addr) { STANDIN_RECORD(bd_addr); }
