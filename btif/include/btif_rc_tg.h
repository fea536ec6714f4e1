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

// Sends the answer `p_rsp` to a command of type `code` (or with the answer
// code itself, above 7): REJECTED when its status is not success, INTERIM for
// a NOTIFY, STABLE for a STATUS, ACCEPTED for any other. A CHANGED
// notification goes out only while the peer is connected and registered
// for the event, on the registration's label, and ends the registration.
void send_metamsg_rsp(uint8_t rc_handle, uint8_t label, uint8_t code, tAVRC_RSP_REC *p_rsp);

// The BTIF task's key delays are due (its timer 1 expired).
void btif_rc_tg_timer_evt(void);

#ifdef __cplusplus
}
#endif
