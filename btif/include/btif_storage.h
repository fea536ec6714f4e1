// The property storage: adapter and device properties on the configuration
// tree, the bonded devices with their link keys, and a few further
// per-device records (HID attributes, the device-test flag, the auto-pair
// blacklists). BTIF task only. Results are bt_status_code_t values unless
// said otherwise.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_adapter.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Not a HAL property: the device's "Timestamp", seconds since 1970.
#define BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP 255

// The most bonded devices the storage lists or loads.
#define BTIF_STORAGE_MAX_BONDED 100
// One bonded device's name in the type-14 property: up to 248 bytes and a NUL.
#define BTIF_STORAGE_BONDED_NAME_SIZE (BTIF_MAX_NAME_LEN + 1)

// Fills property->val (property->len bytes available) and sets the length;
// a value the store lacks comes from btif_dm_get_adapter_property.
int btif_storage_get_adapter_property(bt_prop_record_t *property);
int btif_storage_set_adapter_property(bt_prop_record_t *property);
int btif_storage_get_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);
int btif_storage_set_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);
// Stores every property of the device; RSSI is skipped, an address property
// stores the timestamp.
int btif_storage_add_remote_device(BD_ADDR remote_bd_addr, uint32_t num_properties, bt_prop_record_t *properties);

// Stores the bond and writes the file at once.
int btif_storage_add_bonded_device(BD_ADDR remote_bd_addr, const BT_LINK_KEY link_key, uint8_t key_type,
                                   uint8_t pin_length);
// Removes the device with every value it has and writes the file at once.
int btif_storage_remove_bonded_device(BD_ADDR remote_bd_addr);
// Adds the bonded devices to the device manager and reports the adapter's
// properties, then each bonded device's.
int btif_storage_load_bonded_devices(void);

/* ---- HID device attributes ---- */

int btif_storage_add_hid_device_info(BD_ADDR remote_bd_addr, uint16_t attr_mask, uint8_t sub_class, uint8_t app_id,
                                     uint16_t vendor_id, uint16_t product_id, uint16_t version, uint8_t ctry_code,
                                     uint16_t ssr_max_latency, uint16_t ssr_min_tout, uint16_t dl_len,
                                     const uint8_t *dsc_list);
int btif_storage_load_bonded_hid_info(void);
int btif_storage_remove_hid_info(BD_ADDR remote_bd_addr);

/* ---- Records nothing in this system reads ---- */

// The "hl_app" block of exactly `value_size` bytes, stored zeroed when absent.
int btif_storage_read_hl_apps_cb(char *value, int value_size);
int btif_storage_set_dmt_support_type(const BD_ADDR remote_bd_addr, bool dmt_supported);
bool btif_storage_is_dmt_supported_device(const BD_ADDR remote_bd_addr);

/* ---- Auto-pair blacklist ---- */

// Copies /etc/bluetooth/auto_pair_devlist.conf into the store unless the
// blacklist is stored already; 1 when the file cannot be read.
int btif_storage_load_autopair_device_list(void);
bool btif_storage_is_device_autopair_blacklisted(const BD_ADDR remote_bd_addr);
int btif_storage_add_device_to_autopair_blacklist(const BD_ADDR remote_bd_addr);
bool btif_storage_is_fixed_pin_zeros_keyboard(const BD_ADDR remote_bd_addr);

#ifdef __cplusplus
}
#endif
