// The stack task's calls up into the application layer's system manager.
// They are the one upward call of the stack by design: the stack task runs
// the application layer in its own thread, hands it every message of its
// mailbox 2 and its 100-ms timer ticks.
#pragma once

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes the calling task (the stack task) as the application layer's own,
// prepares its timer service on GKI timer 1 and registers for device status.
void bta_sys_init(void);
// One message of the stack task's mailbox 2; the buffer passes with it.
void bta_sys_event(BT_HDR *p_msg);
// Advances the application layer's timers by the time passed since the
// last update (GKI timer 1, every 100 ms).
void bta_sys_timer_update(void);

#ifdef __cplusplus
}
#endif
