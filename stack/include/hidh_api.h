// The HID host layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clears the HID host control block and sets its defaults.
void HID_HostInit(void);

#ifdef __cplusplus
}
#endif
