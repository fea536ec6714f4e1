#include "osi_assert.h"

#include <cstdio>
#include <cstdlib>

#include "qx_log.h"

extern "C" void osi_assert_fail(const char *condition, const char *file, int line, const char *function) {
  // Standard error always; syslog only while the log switch is on.
  if (qx_log_enabled())
    qx_log_write(LOG_CRIT, "%s(%d): assertion \"%s\" failed\n", function, line, condition);
  fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed\n", file, line, function, condition);
  fflush(stderr);
  abort();
}
