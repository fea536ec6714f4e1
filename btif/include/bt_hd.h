// The HID device role's HAL interface ("hiddev"): the caller's calls become
// requests to the HID device application layer; its events come back, on
// the BTIF task, through the caller's callback table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Application states of application_state_cb.
#define BTHD_APP_STATE_ENABLED 0
#define BTHD_APP_STATE_NOT_REGISTERED 1
#define BTHD_APP_STATE_REGISTERED 2
#define BTHD_APP_STATE_DISABLED 3

// Connection states of connection_state_cb.
#define BTHD_CONN_STATE_CONNECTED 0
#define BTHD_CONN_STATE_CONNECTING 1
#define BTHD_CONN_STATE_DISCONNECTED 2

// send_report's type for an input report on the interrupt channel.
#define BTHD_REPORT_TYPE_INTRDATA 4

typedef struct {
  const char *name;
  const char *description;
  const char *provider;
  uint8_t subclass;
  const uint8_t *desc_list;
  int desc_list_len;
} bthd_app_param_t;

typedef struct {
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t access_latency;
  uint32_t delay_variation;
} bthd_qos_param_t;

typedef struct {
  size_t size;  // sizeof(bt_hid_device_callbacks_t)
  void (*application_state_cb)(int state);
  void (*connection_state_cb)(const uint8_t *bd_addr, int state);
  void (*get_report_cb)(uint8_t type, uint8_t id, uint16_t buffer_size);
  void (*set_report_cb)(uint8_t type, uint8_t id, uint16_t len, const uint8_t *p_data);
  void (*set_protocol_cb)(uint8_t protocol);
  void (*intr_data_cb)(uint8_t report_id, uint16_t len, const uint8_t *p_data);
  void (*vc_unplug_cb)(void);
} bt_hid_device_callbacks_t;

typedef struct {
  size_t size;  // sizeof(bt_hid_device_interface_t)
  int (*init)(const bt_hid_device_callbacks_t *callbacks);
  void (*cleanup)(void);
  int (*register_app)(const bthd_app_param_t *p_app_param, const bthd_qos_param_t *p_in_qos,
                      const bthd_qos_param_t *p_out_qos);
  int (*unregister_app)(void);
  int (*connect)(const uint8_t *bd_addr);
  int (*disconnect)(void);
  int (*send_report)(int type, uint8_t id, uint16_t len, const uint8_t *p_data);
  int (*report_error)(uint8_t error);
  int (*virtual_cable_unplug)(void);
} bt_hid_device_interface_t;

#ifdef __cplusplus
}
#endif
