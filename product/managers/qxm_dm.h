// The device manager's calls used by the profile manager.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device's "ProfileEnable" mask into `out` (0 first); 0 when read.
int QXMDM_GetRemoteDeviceProfile(const BD_ADDR *peer, int32_t *out);
// Searches the device's services again when its stored "Service" text lacks
// the UUID text.
int QXMDM_UpdateDev(const BD_ADDR *peer, const char *uuid);
// Asks for the paired list, which reaches the application later.
int QXMDM_GetPairedDeviceInfo(void);

#ifdef __cplusplus
}
#endif
