// STAND-IN until SCO and eSCO are built: the call the link manager's
// initialisation makes into them, recording it.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_sco_init");

extern "C" void btm_sco_init(void) { STANDIN_RECORD(0); }
