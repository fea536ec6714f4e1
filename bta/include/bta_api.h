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

/* ---- Enable, disable and the device manager's events ---- */

// The device manager's events to the HAL (its security callback).
typedef uint8_t tBTA_DM_SEC_EVT;
#define BTA_DM_ENABLE_EVT 0   // tBTA_DM_ENABLE
#define BTA_DM_DISABLE_EVT 1  // no data

typedef struct {
  BD_ADDR bd_addr;  // the controller's; zero on failure
  tBTA_STATUS status;
} tBTA_DM_ENABLE;

typedef union {
  tBTA_DM_ENABLE enable;
} tBTA_DM_SEC;

typedef void(tBTA_DM_SEC_CBACK)(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data);

// Starts the device manager; its enable is reported through `p_cback` as
// BTA_DM_ENABLE_EVT. 1 when it cannot be started.
tBTA_STATUS BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback);
// Reported through the same callback as BTA_DM_DISABLE_EVT. 1 without a
// buffer.
tBTA_STATUS BTA_DisableBluetooth(void);
tBTA_STATUS BTA_EnableTestMode(void);
void BTA_DisableTestMode(void);

/* ---- Local device ---- */

typedef uint16_t tBTA_DM_DISC;
#define BTA_DM_NON_DISC 0
#define BTA_DM_GENERAL_DISC 2
typedef uint16_t tBTA_DM_CONN;
#define BTA_DM_NON_CONN 0
#define BTA_DM_CONN 1
#define BTA_DM_IGNORE 0xFF  // leaves a setting of BTA_DmSetVisibility unchanged

// At most 247 name bytes are kept.
void BTA_DmSetDeviceName(const char *p_name);
void BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                         uint8_t conn_filter);
void BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type, uint8_t modulation);
// A service UUID into the local EIR, or out of it.
void BTA_DmEirAddUUID(tBT_UUID *p_uuid);
void BTA_DmEirRemoveUUID(tBT_UUID *p_uuid);
// Whether the controller is up (the link manager's view); any thread.
bool BTA_DmIsDeviceUp(void);

/* ---- Device records ---- */

// One bit per service (tBTA_SERVICE_INDEX).
typedef uint32_t tBTA_SERVICE_MASK;

// Adds or updates the device manager's record of a device (a bonded one at
// start): its class and link key when given (NULL: unknown), the services it
// is trusted for, its link key type and IO capability.
void BTA_DmAddDevice(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const BT_LINK_KEY link_key,
                     tBTA_SERVICE_MASK trusted_mask, bool is_trusted, uint8_t key_type, uint8_t io_cap);

#ifdef __cplusplus
}
#endif
