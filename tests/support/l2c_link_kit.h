// Starting an ACL link the way the link manager does for bonding: a link
// record of L2CAP's and its Create Connection. Run on the stack task.
#pragma once

#include "bt_types.h"
#include "l2c_link_api.h"

namespace qxtest {

// False when a link to the peer exists, no link record is free, or the
// command could not be sent.
inline bool l2c_create_link(const BD_ADDR bda) {
  if (l2cu_find_lcb_by_bd_addr(bda, BT_TRANSPORT_BR_EDR) != nullptr) return false;
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(bda, false, BT_TRANSPORT_BR_EDR);
  return p_lcb != nullptr && l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR);
}

}  // namespace qxtest
