// Watches what the stack task hands to the system manager. A test file that
// names bta_sys_event in "// ctest: WRAP=..." and expands
// QXTEST_WATCH_BTA_SYS_EVENTS() records every message of the hardware state
// machine (module id 0) as "bta_sys hw event" with its event code, then lets
// the real system manager handle it.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"
#include "standin_calls.h"

#define QXTEST_WATCH_BTA_SYS_EVENTS()                                              \
  extern "C" void __real_bta_sys_event(BT_HDR *p_msg);                             \
  extern "C" void __wrap_bta_sys_event(BT_HDR *p_msg) {                            \
    if ((p_msg->event >> 8) == 0)                                                  \
      standin_record(GKI_get_taskid() == 0 ? "bta_sys hw event" : "bta_sys hw event off the stack task", \
                     p_msg->event);                                                \
    __real_bta_sys_event(p_msg);                                                   \
  }
