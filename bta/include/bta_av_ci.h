// Call-ins of the A/V codec call-outs: answers that reach the A/V layer
// through its stack-task messages.
#pragma once

#include <stdint.h>

#include "bta_av_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The source of channel `chnl` has audio ready.
void bta_av_ci_src_data_ready(tBTA_AV_CHNL chnl);
// The answer to a peer's configuration of stream `hndl`: 0 accepts it.
void bta_av_ci_setconfig(tBTA_AV_HNDL hndl, uint8_t err_code, uint8_t category, uint8_t num_seid,
                         const uint8_t *p_seid, bool recfg_needed, uint8_t avdt_handle);

#ifdef __cplusplus
}
#endif
