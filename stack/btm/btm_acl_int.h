// The link manager's ACL area: the ACL link records, the default link policy
// and supervision timeout, the link-event callback; and, further down the
// control block, the paging queue and the busy-level counters.
//
// PLACEHOLDER: the ACL link module fills this header (it owns it). The
// fields below are the ones other areas of the link manager use today.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t btm_def_link_policy;  // 0x0001 role switch, 0x0002 hold, 0x0004 sniff, 0x0008 park
} tBTM_ACL_CB;

// The paging queue (placeholder).
typedef struct {
  uint8_t placeholder_;
} tBTM_PAGE_CB;

// The busy-level counters (placeholder).
typedef struct {
  uint8_t placeholder_;
} tBTM_BUSY_CB;

// Default supervision timeout and disconnection reason (from btm_init).
void btm_acl_init(void);
// Every ACL link reported gone to L2CAP with reason 0x03 (controller reset).
void btm_acl_device_down(void);

#ifdef __cplusplus
}
#endif
