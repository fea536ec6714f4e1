// PLACEHOLDER until bonding at the HAL is built: the bonding calls refuse as
// unsupported, the pairing events and the bond start only report
// themselves, and the IO-capability call-outs leave the values as proposed.
#include "bt_status.h"
#include "btif_dm.h"
#include "qx_placeholder.h"

extern "C" {

int btif_dm_create_bond(const BD_ADDR bd_addr, int) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_dm_remove_bond(const BD_ADDR bd_addr) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_dm_cancel_bond(const BD_ADDR bd_addr) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_dm_pin_reply(const BD_ADDR bd_addr, uint8_t, uint8_t, const uint8_t *) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_dm_ssp_reply(const BD_ADDR bd_addr, int, uint8_t, uint32_t) {
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

void btif_dm_cb_create_bond(const BD_ADDR bd_addr, int) { QX_PLACEHOLDER_CALLED(bd_addr); }

void btif_dm_sec_evt(uint16_t event, tBTA_DM_SEC *) { QX_PLACEHOLDER_CALLED(event); }

void btif_dm_on_disable(void) { QX_PLACEHOLDER_CALLED(0); }

void btif_dm_proc_io_req(BD_ADDR, uint8_t *, uint8_t *, uint8_t *p_auth_req, bool) {
  QX_PLACEHOLDER_CALLED(p_auth_req);
}

void btif_dm_proc_io_rsp(BD_ADDR, uint8_t, uint8_t, uint8_t auth_req) { QX_PLACEHOLDER_CALLED(auth_req); }

}  // extern "C"
