// A2DP's control block and its SDP completion.
#pragma once

#include <stdint.h>

#include "a2d_api.h"
#include "bt_trace.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  tA2D_FIND_CBACK *p_cback;  // the running search's caller
  tSDP_DISC_DB *p_db;        // the running search's database
  uint16_t uuid;             // the class searched, 0 while no search runs
  uint8_t trace_level;
  uint16_t avdt_sdp_ver;     // the AVDTP version new records announce
} tA2D_CB;

extern tA2D_CB a2d_cb;

// The end of a search SDP ran for A2D_FindService.
void a2d_sdp_cback(tSDP_STATUS status);

#define A2D_TRACE_ERROR(...) BT_TRACE(a2d_cb.trace_level, TRACE_LAYER_A2D, TRACE_TYPE_ERROR, __VA_ARGS__)
#define A2D_TRACE_WARNING(...) BT_TRACE(a2d_cb.trace_level, TRACE_LAYER_A2D, TRACE_TYPE_WARNING, __VA_ARGS__)
#define A2D_TRACE_API(...) BT_TRACE(a2d_cb.trace_level, TRACE_LAYER_A2D, TRACE_TYPE_API, __VA_ARGS__)
#define A2D_TRACE_EVENT(...) BT_TRACE(a2d_cb.trace_level, TRACE_LAYER_A2D, TRACE_TYPE_EVENT, __VA_ARGS__)
#define A2D_TRACE_DEBUG(...) BT_TRACE(a2d_cb.trace_level, TRACE_LAYER_A2D, TRACE_TYPE_DEBUG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
