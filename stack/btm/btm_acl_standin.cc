// STAND-IN until the ACL link module is built: the calls the link manager's
// initialisation and device reset make into it, recording their calls.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_acl_init", "btm_acl_device_down", "btm_acl_update_busy_level");

extern "C" void btm_acl_init(void) { STANDIN_RECORD(0); }

extern "C" void btm_acl_device_down(void) { STANDIN_RECORD(0); }

// The busy level follows paging and inquiry; until the ACL module keeps it,
// the events are recorded.
extern "C" void btm_acl_update_busy_level(uint8_t event) { STANDIN_RECORD(event); }
