// PLACEHOLDER until the RFCOMM socket layer is built: it starts and stops
// without sockets.
#include "bt_status.h"
#include "btif_sock.h"
#include "qx_placeholder.h"

extern "C" int btif_sock_init(void) {
  QX_PLACEHOLDER_CALLED(0);
  return BT_STATUS_SUCCESS;
}

extern "C" void btif_sock_cleanup(void) { QX_PLACEHOLDER_CALLED(0); }
