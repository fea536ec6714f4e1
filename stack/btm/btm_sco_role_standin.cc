// STAND-IN until SCO and eSCO are built: the call the role-change handler
// makes so that a SCO set-up waiting for a role switch goes on, recording
// it.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_sco_chk_pend_rolechange");

extern "C" void btm_sco_chk_pend_rolechange(uint16_t hci_handle) { STANDIN_RECORD(hci_handle); }
