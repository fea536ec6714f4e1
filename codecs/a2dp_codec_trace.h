// The codec functions log under the A2DP layer, at its trace level.
#pragma once

#include "a2d_api.h"
#include "bt_trace.h"

#define A2DP_CODEC_TRACE(type, ...) \
  BT_TRACE(A2D_SetTraceLevel(BT_TRACE_LEVEL_READ), TRACE_LAYER_A2D, (type), __VA_ARGS__)
#define A2DP_CODEC_ERROR(...) A2DP_CODEC_TRACE(TRACE_TYPE_ERROR, __VA_ARGS__)
#define A2DP_CODEC_WARNING(...) A2DP_CODEC_TRACE(TRACE_TYPE_WARNING, __VA_ARGS__)
#define A2DP_CODEC_API(...) A2DP_CODEC_TRACE(TRACE_TYPE_API, __VA_ARGS__)
// The most detailed level.
#define A2DP_CODEC_VERBOSE(...) A2DP_CODEC_TRACE(TRACE_TYPE_DEBUG, __VA_ARGS__)
