// STAND-IN until the link manager is built: its entry points that the stack
// boot, the stack task and the HCI transport call, recording their calls.
#include "btm_api.h"
#include "btm_int.h"
#include "gki.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_route_sco_data");

// The link manager owns the buffer.
extern "C" void btm_route_sco_data(BT_HDR *p_msg) {
  STANDIN_RECORD(p_msg);
  GKI_freebuf(p_msg);
}
