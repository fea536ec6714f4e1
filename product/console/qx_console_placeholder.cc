// PLACEHOLDER until the test console is built: each call starts nothing and
// reports itself.
#include "qx_console.h"
#include "qx_placeholder.h"

extern "C" int ActiveAutoThd(void) {
  QX_PLACEHOLDER_CALLED(0);
  return 0;
}

extern "C" int DeactiveAutoThd(void) {
  QX_PLACEHOLDER_CALLED(0);
  return 0;
}
