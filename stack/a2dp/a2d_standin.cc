// STAND-IN until A2DP is built: its initialisation, recording its calls.
#include "a2d_api.h"
#include "standin_calls.h"

STANDIN_NAMES("A2D_Init");

extern "C" void A2D_Init(void) { STANDIN_RECORD(0); }
