// STAND-IN until AVRCP is built: its initialisation, recording its calls.
#include "avrc_api.h"
#include "standin_calls.h"

STANDIN_NAMES("AVRC_Init");

extern "C" void AVRC_Init(void) { STANDIN_RECORD(0); }
