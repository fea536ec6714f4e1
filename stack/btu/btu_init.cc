#include "btu.h"

#include "bt_trace.h"

tBTU_CB btu_cb = {.trace_level = BT_TRACE_LEVEL_WARNING};

extern "C" uint8_t BTU_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&btu_cb.trace_level, new_level);
}
