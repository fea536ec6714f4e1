// The HAL's device management: what the device manager's call-outs reach.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The local IO-capability answer for a pairing; may change the three values.
void btif_dm_proc_io_req(BD_ADDR bd_addr, uint8_t *p_io_cap, uint8_t *p_oob_data, uint8_t *p_auth_req,
                         bool is_orig);
// Remembers the peer's IO-capability response.
void btif_dm_proc_io_rsp(BD_ADDR bd_addr, uint8_t io_cap, uint8_t oob_data, uint8_t auth_req);

#ifdef __cplusplus
}
#endif
