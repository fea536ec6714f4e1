// The PORT API calls built so far.
#include "rfc_int.h"

extern "C" uint8_t PORT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&rfc_cb.trace_level, new_level); }
