// The property storage: adapter and device properties on the configuration
// tree. BTIF task only. Results are bt_status_code_t values.
#pragma once

#include "bt_adapter.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills property->val (property->len bytes available) and sets the length.
int btif_storage_get_adapter_property(bt_prop_record_t *property);
int btif_storage_set_adapter_property(bt_prop_record_t *property);
int btif_storage_get_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);
int btif_storage_set_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);

#ifdef __cplusplus
}
#endif
