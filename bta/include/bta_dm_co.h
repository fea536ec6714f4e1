// The device manager's call-outs to the HAL layer, which implements them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tBTA_IO_CAP;
typedef uint8_t tBTA_OOB_DATA;
typedef uint8_t tBTA_AUTH_REQ;

// The local IO-capability answer: the HAL may change the three values.
void bta_dm_co_io_req(BD_ADDR bd_addr, tBTA_IO_CAP *p_io_cap, tBTA_OOB_DATA *p_oob_data,
                      tBTA_AUTH_REQ *p_auth_req, bool is_orig);
// The peer's IO-capability response.
void bta_dm_co_io_rsp(BD_ADDR bd_addr, tBTA_IO_CAP io_cap, tBTA_OOB_DATA oob_data, tBTA_AUTH_REQ auth_req);
// Link key upgrade: *p_upgrade keeps the value the caller set.
void bta_dm_co_lk_upgrade(BD_ADDR bd_addr, bool *p_upgrade);
bool bta_dm_co_get_compress_memory(uint8_t id, uint8_t **memory_p, uint32_t *memory_size);

#ifdef __cplusplus
}
#endif
