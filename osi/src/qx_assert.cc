/*
 * Reports a failed assertion on standard error, and also through the log when
 * g_tessomar_log_enable is non-zero, then aborts.
 */
#include "qx_assert.h"

#include <cstdio>
#include <cstdlib>

#include "qx_log.h"

extern "C" void qx_assert_fail(const char *condition, const char *file, int line, const char *function) {
  fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed\n", file, line, function, condition);
  if (g_tessomar_log_enable)
    qx_log_write(LOG_CRIT, "%s(%d): assertion \"%s\" failed\n", function, line, condition);
  abort();
}
