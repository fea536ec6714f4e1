// The HAL core behind the top HAL table: the stack's life cycle, the adapter
// and remote property requests, the mask of enabled services, DUT mode, the
// HCI snoop switch and the local EIR's 128-bit UUIDs. Results are
// bt_status_code_t values. Product threads call these; the work behind them
// runs on the BTIF task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_adapter.h"
#include "bt_types.h"
#include "btif_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The product's adapter table, stored by the top table's init; NULL before
// it and after the BTIF task has ended.
extern const bt_adapter_callbacks_t *bt_hal_cbacks;

/* ---- Life cycle ---- */

// Loads the store, boots the stack, reads the stored local address and
// creates the BTIF task: 0, or 1 when the task could not be created.
int btif_init_bluetooth(void);
// 5 unless disabled; else starts the stack (0). Completion arrives as
// btif_enable_bluetooth_evt.
int btif_enable_bluetooth(void);
// 2 unless enabled; 1 when the application layer refuses; else 0, and the
// completion arrives as btif_disable_bluetooth_evt.
int btif_disable_bluetooth(void);
// 2 when the shutdown must wait for a disable (it then completes by itself
// once the disable has ended); else ends the BTIF task and shuts the stack
// down (0).
int btif_shutdown_bluetooth(void);

/* ---- Properties ---- */

int btif_get_adapter_properties(void);
int btif_get_adapter_property(bt_prop_type_t type);
int btif_set_adapter_property(const bt_prop_record_t *property);
int btif_get_remote_device_property(BD_ADDR remote_addr, bt_prop_type_t type);
int btif_get_remote_device_properties(BD_ADDR remote_addr);
int btif_set_remote_device_property(BD_ADDR remote_addr, const bt_prop_record_t *property);
int btif_get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid);
// Raise adapter_properties_cb and remote_device_properties_cb (BTIF task).
void btif_adapter_properties_evt(int status, uint32_t num_props, bt_prop_record_t *p_props);
void btif_remote_properties_evt(int status, BD_ADDR remote_addr, uint32_t num_props, bt_prop_record_t *p_props);

/* ---- Services (bit n: application-layer service n) ---- */

int btif_enable_service(uint8_t service_id);
int btif_disable_service(uint8_t service_id);
uint32_t btif_get_enabled_services_mask(void);
// The hand-over events btif_dm_execute_service_request receives.
#define BTIF_DM_ENABLE_SERVICE 257
#define BTIF_DM_DISABLE_SERVICE 258

/* ---- Test and diagnostics ---- */

int btif_dut_mode_configure(uint8_t enable);
int btif_dut_mode_send(uint16_t opcode, uint8_t *buf, uint8_t len);
int btif_set_rf_test_mode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type, uint8_t modulation);
int btif_config_hci_snoop_log(uint8_t enable);
// A UUID text "%08x-%04x-%04x-%04x-%08x%04x" into the local EIR or out of
// it; 7 for NULL.
int btif_External_EIR_UUID_ADD(const char *uuid_text);
int btif_External_EIR_UUID_REMOVE(const char *uuid_text);

#ifdef __cplusplus
}
#endif
