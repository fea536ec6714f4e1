// Stand-in until the GAP layer is built: only its trace level, which the
// trace-level table of bt_stack.conf sets.
#include "gap_api.h"

#include "bt_trace.h"

namespace {
uint8_t g_trace_level = BT_TRACE_LEVEL_DEBUG;
}  // namespace

extern "C" uint8_t GAP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&g_trace_level, new_level); }
