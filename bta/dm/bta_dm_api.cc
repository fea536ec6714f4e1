// The device manager's synchronous readers, which run on the caller's thread.
#include "bta_api.h"
#include "btm_api.h"

extern "C" bool BTA_DmIsDeviceUp(void) { return BTM_IsDeviceUp() != 0; }
