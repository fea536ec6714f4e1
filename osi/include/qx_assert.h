// Fatal program errors: a missing argument or a broken invariant. Checked in
// every build (release builds too): the message names the failed condition,
// for example "config != NULL", and the process aborts.
#pragma once

#include <stddef.h>  // NULL, as the checks name it

#ifdef __cplusplus
extern "C" {
#endif

void qx_assert_fail(const char *condition, const char *file, int line, const char *function)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#define QX_ASSERT(condition) \
  ((condition) ? (void)0 : qx_assert_fail(#condition, __FILE__, __LINE__, __func__))
