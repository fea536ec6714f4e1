// STAND-IN until AVRCP is built: its initialisation, reporting its calls to the placeholder observer.
#include "avrc_api.h"
#include "qx_placeholder.h"

extern "C" void AVRC_Init(void) { QX_PLACEHOLDER_CALLED(0); }
