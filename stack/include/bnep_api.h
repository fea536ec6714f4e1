// The BNEP layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the BNEP trace level and returns it; 255 only reads it.
uint8_t BNEP_SetTraceLevel(uint8_t new_level);

// Clears BNEP's control block and sets its defaults.
void BNEP_Init(void);

#ifdef __cplusplus
}
#endif
