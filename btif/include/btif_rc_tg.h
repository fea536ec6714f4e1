// The AVRCP HAL's target side: the answers the head unit gives to a phone
// acting as controller.
#pragma once

#include <stdint.h>

#include "avrc_api.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builds the rejection of `pdu` with `status` into *pp_pkt (a pass-through
// answer for the group navigation ids 0 and 1, else vendor-dependent); the
// builder's status.
tAVRC_STS btif_rc_bld_reject(uint8_t pdu, uint8_t status, BT_HDR **pp_pkt);

// Sends the rejection of `pdu` with `status` on `label` as REJECTED.
void send_reject_response(uint8_t rc_handle, uint8_t label, uint8_t pdu, uint8_t status);

#ifdef __cplusplus
}
#endif
