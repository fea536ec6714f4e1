// PLACEHOLDER until the shared A/V registration is built: its start keeps no
// state yet.
#include "bta_ar_api.h"
#include "qx_placeholder.h"

extern "C" void bta_ar_init(void) { QX_PLACEHOLDER_CALLED(0); }
