// STAND-IN until A2DP is built: its initialisation, reporting its calls to the placeholder observer.
#include "a2d_api.h"
#include "qx_placeholder.h"

extern "C" void A2D_Init(void) { QX_PLACEHOLDER_CALLED(0); }
