// Stand-in until SDP is built: only its trace level, which the trace-level
// table of bt_stack.conf sets.
#include "sdp_api.h"

#include "bt_trace.h"

namespace {
uint8_t g_trace_level = BT_TRACE_LEVEL_WARNING;
}  // namespace

extern "C" uint8_t SDP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&g_trace_level, new_level); }
