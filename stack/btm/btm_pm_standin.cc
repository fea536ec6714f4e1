// STAND-IN until the power-mode manager is built: the call the controller
// bring-up makes into it, recording it.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_pm_reset");

extern "C" void btm_pm_reset(void) { STANDIN_RECORD(0); }
