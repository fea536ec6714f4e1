// The callback hub: the one road of events and diagnostics to the application.
#pragma once

#include <stdint.h>
#include <time.h>

#include "qxbt_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores the application's record (NULL stops all deliveries).
void QX_CBK_Init(const QXBT_CALLBACKS *record);
// Records the calling thread as the one expected to deliver callbacks.
void QX_CBK_CallbackThread(void);

// Reports a diagnostic code to the application; callable from any thread.
int QX_CBK_DiagMessage(uint32_t code, intptr_t argument);
// Raises `code` when the monotonic clock has reached `deadline`.
void QX_CBK_Timeout_DiagMessage(uint32_t code, const struct timespec *deadline);

#ifdef __cplusplus
}
#endif
