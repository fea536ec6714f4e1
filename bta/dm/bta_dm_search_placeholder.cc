// PLACEHOLDER until the device search is built: its module takes its
// requests and reports them (the observer receives the message); the calls
// of the device manager's core only report themselves.
#include "bta_dm_int.h"
#include "qx_placeholder.h"

extern "C" {

bool bta_dm_search_sm_execute(BT_HDR *p_msg) {
  QX_PLACEHOLDER_CALLED(p_msg);
  return true;
}
void bta_dm_search_sm_disable(void) { QX_PLACEHOLDER_CALLED(0); }
void bta_dm_search_cancel(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_discover_next_device(void) { QX_PLACEHOLDER_CALLED(0); }

}  // extern "C"
