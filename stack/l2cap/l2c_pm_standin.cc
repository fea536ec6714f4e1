// STAND-IN until L2CAP's link control is built: the calls the power-mode
// manager makes to let L2CAP send the data it held back while a link's
// mode was changing. A link exists for every ACL link of the link manager
// (as in the L2CAP link double); each release is recorded in the HCI
// receivers' log as "l2c_link_check_send_pkts(<address>)".
#include <string.h>

#include "btm_int.h"
#include "hcif_standin_log.h"
#include "l2c_int.h"
#include "standin_calls.h"

STANDIN_NAMES("l2cu_find_lcb_by_bd_addr", "l2c_link_check_send_pkts");

struct t_l2c_linkcb {
  BD_ADDR remote_bd_addr;
};

namespace {
tL2C_LCB g_lcbs[MAX_L2CAP_LINKS];
}  // namespace

extern "C" tL2C_LCB *l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr, uint8_t transport) {
  STANDIN_RECORD(p_bd_addr);
  const tBTM_ACL_LINK *p = btm_bda_to_acl(p_bd_addr, transport);
  if (p == nullptr) return nullptr;
  tL2C_LCB *lcb = &g_lcbs[p - btm_cb.acl_cb.acl_db];
  memcpy(lcb->remote_bd_addr, p->remote_addr, BD_ADDR_LEN);
  return lcb;
}

extern "C" void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  (void)p_ccb;
  (void)p_buf;
  STANDIN_RECORD(p_lcb);
  hcif_standin_record("l2c_link_check_send_pkts(%s)",
                      hcif_standin_addr(p_lcb != nullptr ? p_lcb->remote_bd_addr : nullptr).c_str());
}
