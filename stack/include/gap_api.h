// The GAP layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the GAP trace level and returns it; 255 only reads it.
uint8_t GAP_SetTraceLevel(uint8_t new_level);

// Clears GAP's control block and sets its defaults.
void GAP_Init(void);

#ifdef __cplusplus
}
#endif
