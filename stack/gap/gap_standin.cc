// STAND-IN until GAP is built: its initialisation, recording its calls.
#include "gap_api.h"
#include "standin_calls.h"

STANDIN_NAMES("GAP_Init");

extern "C" void GAP_Init(void) { STANDIN_RECORD(0); }
