// The system manager's power call-outs. This system has no external power
// control, so hardware is reported enabled or disabled as soon as asked.
#include "bta_sys.h"

extern "C" void bta_sys_hw_co_enable(tBTA_SYS_HW_MODULE module) { bta_sys_hw_ci_enabled(module); }

extern "C" void bta_sys_hw_co_disable(tBTA_SYS_HW_MODULE module) { bta_sys_hw_ci_disabled(module); }
