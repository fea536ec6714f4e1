#include "osi_assert.h"

#include <cstdio>
#include <cstdlib>

#include "qx_log.h"

extern "C" void osi_assert_fail(const char *condition, const char *file, int line, const char *function) {
  // Written whatever the log switch says: the process is about to end.
  qx_log_write(LOG_CRIT, "%s:%d: %s: assertion \"%s\" failed\n", file, line, function, condition);
  fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed\n", file, line, function, condition);
  fflush(stderr);
  abort();
}
