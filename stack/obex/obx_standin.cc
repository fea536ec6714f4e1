// STAND-IN until OBEX is built: its initialisation and the event and timer
// entries through which the stack task runs it, recording their calls.
#include "obx_api.h"
#include "obx_int.h"
#include "standin_calls.h"

STANDIN_NAMES("OBX_Init", "obx_cl_proc_evt", "obx_sr_proc_evt", "obx_cl_proc_l2c_evt", "obx_sr_proc_l2c_evt",
              "obx_cl_timeout", "obx_sr_timeout", "obx_sr_sess_timeout");

extern "C" void OBX_Init(void) { STANDIN_RECORD(0); }

extern "C" void obx_cl_proc_evt(void *p_evt) { STANDIN_RECORD(p_evt); }

extern "C" void obx_sr_proc_evt(void *p_evt) { STANDIN_RECORD(p_evt); }

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) { STANDIN_RECORD(p_evt); }

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) { STANDIN_RECORD(p_evt); }

extern "C" void obx_cl_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }

extern "C" void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }

extern "C" void obx_sr_sess_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
