// The A2DP layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the A2DP trace level and returns it; 255 only reads it.
uint8_t A2D_SetTraceLevel(uint8_t new_level);

// Clears A2DP's control block; AVDTP SDP version 0x0102, trace level 5.
void A2D_Init(void);

#ifdef __cplusplus
}
#endif
