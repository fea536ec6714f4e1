// The HAL layer's trace lines, at btif_trace_level.
#pragma once

#include "bt_trace.h"
#include "bte_trace.h"

// The type argument is parenthesised so that an expression passes through whole; the four macros
// below fix it and hand on only the format and arguments.
#define BTIF_TRACE(type, ...) BT_TRACE(btif_trace_level, TRACE_LAYER_BTIF, (type), __VA_ARGS__)
#define BTIF_TRACE_ERROR(...) BTIF_TRACE(TRACE_TYPE_ERROR, __VA_ARGS__)
#define BTIF_TRACE_WARNING(...) BTIF_TRACE(TRACE_TYPE_WARNING, __VA_ARGS__)
#define BTIF_TRACE_EVENT(...) BTIF_TRACE(TRACE_TYPE_EVENT, __VA_ARGS__)
#define BTIF_TRACE_DEBUG(...) BTIF_TRACE(TRACE_TYPE_DEBUG, __VA_ARGS__)
