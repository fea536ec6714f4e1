// PLACEHOLDER until the AVRCP HAL is built: the entries the A2DP state
// machine reaches keep their final names and only report their call.
#include "btif_av.h"
#include "qx_placeholder.h"

extern "C" void btif_rc_handler(tBTA_AV_EVT event, tBTA_AV *p_data) {
  (void)event;
  QX_PLACEHOLDER_CALLED(p_data);
}

extern "C" void btif_rc_check_handle_pending_play(const uint8_t *peer_addr, bool open_ok) {
  (void)open_ok;
  QX_PLACEHOLDER_CALLED(peer_addr);
}
