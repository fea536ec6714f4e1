// PLACEHOLDER until the RFCOMM socket layer is built: it starts and stops
// without sockets, and its data call-outs of the socket service layer take
// no data: an incoming buffer is freed and the peer may go on sending, and
// nothing is ever ready to send.
#include "bt_status.h"
#include "bta_jv_co.h"
#include "btif_sock.h"
#include "gki.h"
#include "qx_placeholder.h"

extern "C" int btif_sock_init(void) {
  QX_PLACEHOLDER_CALLED(0);
  return BT_STATUS_SUCCESS;
}

extern "C" void btif_sock_cleanup(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" int bta_co_rfc_data_incoming(uint32_t user_data, BT_HDR *p_buf) {
  QX_PLACEHOLDER_CALLED(user_data);
  GKI_freebuf(p_buf);
  return 1;
}

extern "C" bool bta_co_rfc_data_outgoing_size(uint32_t user_data, int *p_size) {
  QX_PLACEHOLDER_CALLED(user_data);
  *p_size = 0;
  return true;
}

extern "C" bool bta_co_rfc_data_outgoing(uint32_t user_data, uint8_t *, uint16_t) {
  QX_PLACEHOLDER_CALLED(user_data);
  return false;
}
