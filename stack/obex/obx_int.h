// OBEX's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// OBEX's own queued events (messages 0x3100, 0x3200) and the events of its
// L2CAP callbacks (0x3400, 0x3500). The argument is the payload right after
// the message's BT_HDR; the stack task frees the message afterwards.
void obx_cl_proc_evt(void *p_evt);
void obx_sr_proc_evt(void *p_evt);
void obx_cl_proc_l2c_evt(void *p_evt);
void obx_sr_proc_l2c_evt(void *p_evt);
// Expiry handlers of the timer types 51 (client), 52 (server) and 53
// (server session).
void obx_cl_timeout(GKI_TIMER_ENTRY *p_tle);
void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle);
void obx_sr_sess_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif
