// The OBEX layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the OBEX trace level and returns it; 255 only reads it.
uint8_t OBX_SetTraceLevel(uint8_t new_level);

// Clears OBEX's control block and sets its defaults (trace level 2).
void OBX_Init(void);

#ifdef __cplusplus
}
#endif
