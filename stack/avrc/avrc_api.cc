// The AVRCP layer's control block and its start-up.
#include "avrc_int.h"

tAVRC_CB avrc_cb;

extern "C" void AVRC_Init(void) {
  avrc_cb = tAVRC_CB{};
  avrc_cb.trace_level = AVRC_DEFAULT_TRACE_LEVEL;
}

extern "C" uint8_t AVRC_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&avrc_cb.trace_level, new_level);
}
