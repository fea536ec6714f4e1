// STAND-IN support, to be deleted with bta_dm_sec_standin.cc when the device
// manager is built: the device manager's table of security upcalls
// (bta_security), answering as the device manager does. Each upcall also
// records its call (standin_calls.h).
#pragma once

#include <stdbool.h>

#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device manager's instance, registered with BTM_SecRegister.
extern const tBTM_SEC_APP_CBACKS bta_security;

// Whether an application callback for Simple Pairing events is registered
// (default true); without one sp_event answers 11.
void bta_dm_sec_standin_set_app_callback(bool registered);

#ifdef __cplusplus
}
#endif
