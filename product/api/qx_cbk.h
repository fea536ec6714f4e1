// The callback hub: the one road of events and diagnostics to the application.
#pragma once

#include <stdint.h>
#include <time.h>

#include "qx_diag.h"  // QX_CBK_DiagMessage, QX_CBK_Timeout_DiagMessage
#include "qxbt_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores the application's record (NULL stops all deliveries).
void QX_CBK_Init(const QXBT_CALLBACKS *record);
// Records the calling thread as the one expected to deliver callbacks.
void QX_CBK_CallbackThread(void);
// Logs "callback <name> is not btif thread" when the caller is not the
// recorded thread; changes nothing else.
void check_callback(const char *name);
// The application's record, or NULL.
const QXBT_CALLBACKS *qx_cbk_record(void);

#ifdef __cplusplus
}
#endif
