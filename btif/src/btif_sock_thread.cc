// Placeholder of the socket poll threads: no worker runs, so every command
// is refused and its owner falls back to doing the work itself.
#include "btif_sock_thread.h"

#include "qx_placeholder.h"

extern "C" bool btsock_thread_init(void) { return true; }

extern "C" int btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) {
  QX_PLACEHOLDER_CALLED(0);
  return -1;
}

extern "C" bool btsock_thread_post_cmd(int handle, int, const unsigned char *, int, uint32_t) {
  QX_PLACEHOLDER_CALLED(handle);
  return false;
}

extern "C" bool btsock_thread_exit(int handle) {
  QX_PLACEHOLDER_CALLED(handle);
  return false;
}
