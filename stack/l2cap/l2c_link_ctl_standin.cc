// STAND-IN until L2CAP's link control is built: silent placeholders with
// the final names of the link timeout, the idle handling, the link quotas and
// the ACL priority.
#include "l2c_int.h"

extern "C" void l2c_link_timeout(tL2C_LCB *p_lcb) { (void)p_lcb; }
extern "C" void l2cu_no_dynamic_ccbs(tL2C_LCB *p_lcb) { (void)p_lcb; }
extern "C" void l2c_link_adjust_allocation(void) {}
extern "C" bool l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, bool reset_after_rs) {
  (void)priority;
  (void)reset_after_rs;
  return l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR) != nullptr;
}
// The HCI header goes on when link control is built.
extern "C" void l2cu_set_acl_hci_header(BT_HDR *p_buf, tL2C_CCB *p_ccb) { (void)p_buf; (void)p_ccb; }
