// STAND-IN until the power-mode manager is built: the call the controller
// bring-up and the ACL links make into it, recording them.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_pm_reset", "btm_pm_sm_alloc");

extern "C" void btm_pm_reset(void) { STANDIN_RECORD(0); }

extern "C" void btm_pm_sm_alloc(uint8_t ind) { STANDIN_RECORD(ind); }
