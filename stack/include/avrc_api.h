// The AVRCP layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the AVRCP trace level and returns it; 255 only reads it.
uint8_t AVRC_SetTraceLevel(uint8_t new_level);

// Clears AVRCP's control block; trace level 2.
void AVRC_Init(void);

#ifdef __cplusplus
}
#endif
