// The top HAL interface: the one table of functions through which the
// product's adapter manager reaches the whole stack, and the product's
// upward table it passes to init (bt_adapter.h). Before init, and after the
// BTIF task has ended, every slot except init, cleanup,
// get_connection_state and set_os_callouts answers 2 (not ready).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_adapter.h"
#include "bt_os_callouts.h"
#include "bt_types.h"
#include "btif_util.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  size_t size;  // sizeof(bt_stack_interface_t)
  // 5 when a table is stored already; 1 when the BTIF task cannot start.
  int (*init)(const bt_adapter_callbacks_t *callbacks);
  int (*enable)(void);
  int (*disable)(void);
  void (*cleanup)(void);
  int (*get_adapter_properties)(void);
  int (*get_adapter_property)(bt_prop_type_t type);
  int (*set_adapter_property)(const bt_prop_record_t *property);
  int (*get_remote_device_properties)(BD_ADDR remote_addr);
  int (*get_remote_device_property)(BD_ADDR remote_addr, bt_prop_type_t type);
  int (*set_remote_device_property)(BD_ADDR remote_addr, const bt_prop_record_t *property);
  int (*get_remote_service_record)(BD_ADDR remote_addr, bt_uuid128_t *uuid);
  int (*get_remote_services)(BD_ADDR remote_addr);
  int (*start_discovery)(void);
  int (*cancel_discovery)(uint8_t flag);
  int (*create_bond)(const BD_ADDR bd_addr, int transport);
  int (*remove_bond)(const BD_ADDR bd_addr);
  int (*cancel_bond)(const BD_ADDR bd_addr);
  // 0 no link, else 1 plus 2 (encrypted) plus 4 (LE encrypted).
  int (*get_connection_state)(const BD_ADDR bd_addr);
  int (*pin_reply)(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t *p_pin);
  int (*ssp_reply)(const BD_ADDR bd_addr, int variant, uint8_t accept, uint32_t passkey);
  // The profile's HAL table by its exact name, or NULL.
  const void *(*get_profile_interface)(const char *profile_id);
  int (*dut_mode_configure)(uint8_t enable);
  int (*dut_mode_send)(uint16_t opcode, uint8_t *buf, uint8_t len);
  void (*reserved)(void);  // empty; never called
  int (*config_hci_snoop_log)(uint8_t enable);
  // Stores the table in bt_os_callouts, in any state; 0.
  int (*set_os_callouts)(const BtOsCallouts *callouts);
  int (*read_energy_info)(void);
  // 0 when the socket service layer took the name request, else 1.
  int (*jv_update_rem_name)(const BD_ADDR bd_addr);
  int (*dut_mode_set_rf_test)(uint16_t frequency, uint8_t mode, uint8_t power, uint8_t data_type,
                              uint8_t modulation);
  int (*eir_uuid_add)(const char *uuid_text);
  int (*eir_uuid_remove)(const char *uuid_text);
  int (*update_signal_strength)(uint8_t start, uint16_t period);
  int (*get_rssi)(const BD_ADDR bd_addr);
  int (*get_link_quality)(const BD_ADDR bd_addr);
} bt_stack_interface_t;

// The constant table; the product asks once and keeps the pointer.
const bt_stack_interface_t *bluetooth__get_bluetooth_interface(void);

#ifdef __cplusplus
}
#endif
