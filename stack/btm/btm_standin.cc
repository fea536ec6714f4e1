// STAND-IN until the link manager is built: its entry points that the stack
// boot, the stack task and the HCI transport call, recording their calls.
#include "btm_api.h"
#include "btm_int.h"
#include "gki.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_acl_timeout", "btm_inq_rmt_name_failed", "btm_route_sco_data");

extern "C" void btm_acl_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }

extern "C" void btm_inq_rmt_name_failed(void) { STANDIN_RECORD(0); }

// The link manager owns the buffer.
extern "C" void btm_route_sco_data(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}
