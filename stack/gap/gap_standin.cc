// STAND-IN until GAP is built: its initialisation, reporting its calls to the placeholder observer.
#include "gap_api.h"
#include "qx_placeholder.h"

extern "C" void GAP_Init(void) { QX_PLACEHOLDER_CALLED(0); }
