// The stack task's control block and entry points.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The stack task's one control block. It grows with the stack task (timer
// lists, ACL sizes, the HCI command flow); today it holds the HCI layer's
// trace level.
typedef struct {
  uint8_t trace_level;  // the HCI layer's trace level, 2 at start
} tBTU_CB;

extern tBTU_CB btu_cb;

// Sets the HCI layer's trace level and returns it; 255 only reads it.
uint8_t BTU_SetTraceLevel(uint8_t new_level);

#ifdef __cplusplus
}
#endif
