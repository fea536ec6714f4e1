// The application layer's interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tBTA_STATUS;
#define BTA_SUCCESS 0
#define BTA_FAILURE 1

// The local Device ID record registered by the device manager.
typedef tSDP_DEV_ID_INFO tBTA_DI_RECORD;

// Registers a local Device ID record: BTA_SUCCESS and its handle in
// *p_handle, or BTA_FAILURE when three records exist already or SDP refuses.
tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle);

// Whether the controller is up (the link manager's view); any thread.
bool BTA_DmIsDeviceUp(void);

#ifdef __cplusplus
}
#endif
