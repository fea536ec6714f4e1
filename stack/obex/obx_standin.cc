// STAND-IN until OBEX is built: its initialisation and the event and timer
// entries through which the stack task runs it, reporting their calls to the
// placeholder observer.
#include "obx_api.h"
#include "obx_int.h"
#include "qx_placeholder.h"

extern "C" void OBX_Init(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void obx_cl_proc_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) { QX_PLACEHOLDER_CALLED(p_evt); }

extern "C" void obx_cl_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

extern "C" void obx_sr_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

extern "C" void obx_sr_sess_timeout(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }
