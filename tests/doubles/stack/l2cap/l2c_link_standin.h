// The L2CAP link double, until L2CAP's link control is built: the ACL links of the L2CAP link double. It accepts
// incoming connection requests, creates outgoing links with Create
// Connection, and hands Connection and Disconnection Complete on to the
// link manager (btm_acl_created / btm_acl_removed). Runs on the stack task.
#pragma once

#include <stdbool.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts an ACL link to the peer (Create Connection); false when a link to
// it exists, none of the 7 link slots is free, or no buffer.
bool l2c_link_standin_create_conn(const BD_ADDR bd_addr);
// Whether the peer's link is marked as bonding.
bool l2c_link_standin_is_bonding(const BD_ADDR bd_addr);
// Forgets every link (tests start from nothing).
void l2c_link_standin_reset(void);

#ifdef __cplusplus
}
#endif
