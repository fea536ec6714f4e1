// The HAL's device management: what the device manager's call-outs and the
// HAL core reach.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_adapter.h"
#include "bt_types.h"
#include "bta_api.h"
#include "btif_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The local IO-capability answer for a pairing; may change the three values.
void btif_dm_proc_io_req(BD_ADDR bd_addr, uint8_t *p_io_cap, uint8_t *p_oob_data, uint8_t *p_auth_req,
                         bool is_orig);
// Remembers the peer's IO-capability response.
void btif_dm_proc_io_rsp(BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req);

// The callback given to BTA_EnableBluetooth: hands the event over to the
// BTIF task.
void bte_dm_evt(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data);
// Starts (BTIF_DM_ENABLE_SERVICE) or stops (BTIF_DM_DISABLE_SERVICE) the
// profile of the one-byte service id in p_param; BTIF task.
void btif_dm_execute_service_request(uint16_t event, char *p_param);
// Told before the adapter is disabled.
void btif_dm_on_disable(void);
int btif_dm_get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid);
// The adapter's default for a property the store lacks: the local name, the
// scan mode and the discovery timeout (0), else length 0 and 1.
int btif_dm_get_adapter_property(bt_prop_record_t *property);

#ifdef __cplusplus
}
#endif
