// The RFCOMM layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the RFCOMM trace level and returns it; 255 only reads it.
uint8_t PORT_SetTraceLevel(uint8_t new_level);

// Clears RFCOMM's control block and sets its defaults.
void RFCOMM_Init(void);

#ifdef __cplusplus
}
#endif
