// The link manager's control block and its initialisation.
#include <string.h>

#include "btm_int.h"

// The trace level holds before btm_init too (the stack task traces through it
// from its start).
tBTM_CB btm_cb = [] {
  tBTM_CB cb{};
  cb.trace_level = BT_TRACE_LEVEL_WARNING;
  return cb;
}();

extern "C" void btm_init(void) {
  memset(&btm_cb, 0, sizeof(btm_cb));
  btm_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  btm_inq_db_init();
  btm_acl_init();
  btm_pm_init();
  btm_sec_init(BTM_SEC_MODE_SP);
  btm_sco_init();
  // Last: it starts the controller bring-up.
  btm_dev_init();
}

extern "C" void btm_free_buffers(void) {
  tBTM_INQUIRY_VAR_ST &inq = btm_cb.btm_inq_vars;
  if (inq.p_bd_db != nullptr) GKI_freebuf(inq.p_bd_db);
  inq.p_bd_db = nullptr;
  btm_acl_reset_paging();
  while (void *p = GKI_dequeue(&btm_cb.sec_cb.pending_mx_queue)) GKI_freebuf(p);
}

extern "C" uint8_t BTM_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&btm_cb.trace_level, new_level);
}
