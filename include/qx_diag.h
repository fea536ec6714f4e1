// The diagnostic entry: every layer reports its diagnostic codes to the
// application through it. The callback hub (product/api/qx_cbk.cc) delivers
// them.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reports a diagnostic code to the application; callable from any thread.
int QX_CBK_DiagMessage(uint32_t code, intptr_t argument);
// Raises `code` when the monotonic clock has reached `deadline`.
void QX_CBK_Timeout_DiagMessage(uint32_t code, const struct timespec *deadline);

#ifdef __cplusplus
}
#endif
