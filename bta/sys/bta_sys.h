// The application layer's system manager: what the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes the calling task (the stack task) as the application layer's own,
// prepares its timer service on GKI timer 1 and registers for device status.
void bta_sys_init(void);
// The device-status callback bta_sys_init registers with the link manager.
void bta_sys_hw_btm_cback(uint8_t status);
// One message of the stack task's mailbox 2; the buffer passes with it.
void bta_sys_event(BT_HDR *p_msg);
// Advances the application layer's timers by one 100-ms tick.
void bta_sys_timer_update(void);

#ifdef __cplusplus
}
#endif
