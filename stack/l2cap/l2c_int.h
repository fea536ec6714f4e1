// L2CAP's internal entry points: those the stack task calls.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the L2CAP control block and sets its start values.
void l2c_init(void);
// Expiry handler of the timer types 2, 3, 4, 78 and 79.
void l2c_process_timeout(GKI_TIMER_ENTRY *p_tle);
// Received ACL data; L2CAP owns the buffer.
void l2c_rcv_acl_data(BT_HDR *p_msg);
// The rest of a partly sent ACL packet, handed back by the HCI transport;
// L2CAP owns the buffer.
void l2c_link_segments_xmitted(BT_HDR *p_msg);

#ifdef __cplusplus
}
#endif
