// The adapter manager's power flags, consulted by the device and profile
// managers before any request.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The stack reported state on: 1, else 0. NULL -> 7; else 0.
int QXMAM_GetLocalDevicePower(int32_t *out);
// The adapter is on and visible to phones: 1, else 0. NULL -> 7; else 0.
int QXMAM_GetLocalUserPower(int32_t *out);

#ifdef __cplusplus
}
#endif
