// STAND-IN until the link manager is built: its entry points that the stack
// boot, the stack task and the HCI transport call, recording their calls.
#include "btm_api.h"
#include "btm_int.h"
#include "gki.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_acl_timeout");

extern "C" void btm_acl_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
