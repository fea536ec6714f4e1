// The device manager: pairing and its answers, the paired list with its
// order and limit, per-device settings and the reconnection settings.
// Internal to the library; results are QXBT_STATUS values.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int QXMDM_SetAutoReconnection(int32_t attempts);
int QXMDM_GetAutoReconnection(int32_t *out);
int QXMDM_SetLinklossReconnection(int32_t attempts);
int QXMDM_GetLinklossReconnection(int32_t *out);
int QXMDM_SetAutoReconnectionPeriod(int32_t seconds);
int QXMDM_GetAutoReconnectionPeriod(int32_t *out);
int QXMDM_SetAutoReconnectionMode(int32_t mode);
int QXMDM_SetPairedDeviceSoft(int32_t order);
// Asks for the paired list, which reaches the application later.
int QXMDM_GetPairedDeviceInfo(void);
int QXMDM_PairRemoteDevice(const BD_ADDR *peer);
int QXMDM_DeletePairedDevice(const BD_ADDR *peer);
int QXMDM_SetPairedDeviceNum(int32_t limit);
int QXMDM_GetPairedDeviceNum(int32_t *out);
int QXMDM_SspReply(const BD_ADDR *peer, int32_t accept);
int QXMDM_PinReply(const BD_ADDR *peer, int32_t accept, uint32_t length, const char *pin);
// Searches the device's services again when its stored "Service" text lacks
// the UUID text.
int QXMDM_UpdateDev(const BD_ADDR *peer, const char *uuid);
int QXMDM_RemDevNameReq(const BD_ADDR *peer);
int QXMDM_SetRemoteDeviceProfile(const BD_ADDR *peer, int32_t mask);
// The device's "ProfileEnable" mask into `out` (0 first); 0 when read.
int QXMDM_GetRemoteDeviceProfile(const BD_ADDR *peer, int32_t *out);
int QXMDM_GetRemoteDeviceSupport(const BD_ADDR *peer, int32_t *out);
int QXMDM_SetCallAutoReaction(const BD_ADDR *peer, int32_t reaction);
int QXMDM_GetCallAutoReaction(const BD_ADDR *peer, int32_t *out);
int QXMDM_SetCallAutoReactionTime(const BD_ADDR *peer, int32_t seconds);
int QXMDM_GetCallAutoReactionTime(const BD_ADDR *peer, int32_t *out);
int QXMDM_UpdateRssi(int32_t on, int32_t interval);
int QXMDM_GetRssi(const BD_ADDR *peer);
int QXMDM_GetLinkQuality(const BD_ADDR *peer);

#ifdef __cplusplus
}
#endif
