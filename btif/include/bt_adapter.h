// The product's upward table of the adapter (kept in bt_hal_cbacks and
// called on the BTIF task) and the property records exchanged through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Adapter states reported through adapter_state_changed_cb.
#define BT_STATE_OFF 0
#define BT_STATE_ON 1
#define BT_STATE_HARDWARE_ERROR 2
#define BT_STATE_INVALID_HCI_DATA 3
#define BT_STATE_TIMEOUT 4  // start-up or three command timeouts

// thread_evt_cb's argument.
#define BT_THREAD_ASSOCIATE 0
#define BT_THREAD_DISASSOCIATE 1

typedef int bt_prop_type_t;
#define BT_PROPERTY_BDNAME 1
#define BT_PROPERTY_BDADDR 2
#define BT_PROPERTY_UUIDS 3
#define BT_PROPERTY_CLASS_OF_DEVICE 4
#define BT_PROPERTY_TYPE_OF_DEVICE 5
#define BT_PROPERTY_SERVICE_RECORD 6
#define BT_PROPERTY_ADAPTER_SCAN_MODE 7
#define BT_PROPERTY_ADAPTER_BONDED_DEVICES 8
#define BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT 9
#define BT_PROPERTY_REMOTE_FRIENDLY_NAME 10
#define BT_PROPERTY_REMOTE_RSSI 11
#define BT_PROPERTY_REMOTE_VERSION_INFO 12
#define BT_PROPERTY_LOCAL_LE_FEATURES 13
#define BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES 14
#define BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST 15

// Scan modes (BT_PROPERTY_ADAPTER_SCAN_MODE).
#define BT_SCAN_MODE_NONE 0
#define BT_SCAN_MODE_CONNECTABLE 1
#define BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE 2

// The longest adapter or device name, and its buffer with the NUL.
#define BTIF_MAX_NAME_LEN 248
typedef struct {
  uint8_t name[BTIF_MAX_NAME_LEN + 1];
} bt_bdname_t;

// One property: its type, the length of its value and the value.
typedef struct {
  bt_prop_type_t type;
  int len;
  void *val;
} bt_prop_record_t;

// Any slot may be NULL; every raiser tests the slot before the call.
typedef struct {
  size_t size;  // sizeof(bt_adapter_callbacks_t)
  void (*adapter_state_changed_cb)(int state);
  void (*adapter_properties_cb)(int status, int num_properties, bt_prop_record_t *properties);
  void (*remote_device_properties_cb)(int status, BD_ADDR bd_addr, int num_properties, bt_prop_record_t *properties);
  void (*device_found_cb)(int num_properties, bt_prop_record_t *properties);
  void (*discovery_state_changed_cb)(int state);
  void (*pin_request_cb)(BD_ADDR bd_addr, bt_bdname_t *bd_name, uint32_t cod, uint8_t flag);
  void (*ssp_request_cb)(BD_ADDR bd_addr, bt_bdname_t *bd_name, uint32_t cod, int variant, uint32_t passkey);
  void (*bond_state_changed_cb)(int status, BD_ADDR bd_addr, int state, uint8_t locally_initiated);
  void (*acl_state_changed_cb)(int status, BD_ADDR bd_addr, int state);
  void (*thread_evt_cb)(int evt);
  void (*reserved1)(void);
  void (*le_test_mode_cb)(int status, uint8_t flag, uint16_t num_packets);
  void (*reserved2)(void);
  void (*signal_strength_rssi_cb)(BD_ADDR bd_addr, int8_t rssi);
  void (*signal_strength_link_quality_cb)(BD_ADDR bd_addr, uint8_t link_quality);
} bt_adapter_callbacks_t;

#ifdef __cplusplus
}
#endif
