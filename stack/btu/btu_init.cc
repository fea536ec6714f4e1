// The stack task's control block and its start values.
#include <string.h>

#include "bt_trace.h"
#include "btm_int.h"
#include "btu.h"
#include "l2c_link_api.h"
#include "sdp_int.h"

// Holds the state shared by the stack task's timer lists, HCI command flow and tracing, with the
// same start values at load time and after BTE_Init, and starts the protocol layers that run on
// that task.
tBTU_CB btu_cb = {.quick_timer_queue = {},
                  .timer_queue = {},
                  .timer_queue_oneshot = {},
                  .hcit_acl_data_size = 0,
                  .hcit_acl_pkt_size = BTU_DEFAULT_ACL_PKT_SIZE,
                  .trace_level = BT_TRACE_LEVEL_WARNING,
                  .hci_cmd_cb = {.cmd_xmit_q = {}, .cmd_cmpl_q = {}, .cmd_window = 1, .cmd_cmpl_timer = {},
                                 .cmd_probe_timer = {}, .consecutive_timeouts = 0}};

extern "C" void BTE_Init(void) {
  GKI_disable();
  // Queues and timer lists are forgotten, not freed; btu_task flushes the command queues when it
  // ends.
  memset(&btu_cb, 0, sizeof(btu_cb));
  btu_cb.hcit_acl_pkt_size = BTU_DEFAULT_ACL_PKT_SIZE;
  btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  // Left at 0, a first command outside the Reset wait would stay queued.
  btu_cb.hci_cmd_cb.cmd_window = 1;
  GKI_enable();
}

extern "C" void btu_init_core(void) {
  btm_init();
  l2c_init();
  sdp_init();
}

extern "C" uint16_t BTU_AclPktSize(void) { return btu_cb.hcit_acl_pkt_size; }

extern "C" uint16_t BTU_BleAclPktSize(void) { return 0; }

extern "C" uint8_t BTU_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&btu_cb.trace_level, new_level);
}
