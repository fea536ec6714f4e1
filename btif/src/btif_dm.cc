// PLACEHOLDER until bonding at the HAL is built: the IO-capability call-outs
// leave the values as proposed.
#include "btif_dm.h"

#include "qx_placeholder.h"

extern "C" void btif_dm_proc_io_req(BD_ADDR, uint8_t *, uint8_t *, uint8_t *p_auth_req, bool) {
  QX_PLACEHOLDER_CALLED(p_auth_req);
}

extern "C" void btif_dm_proc_io_rsp(BD_ADDR, uint8_t, uint8_t, uint8_t auth_req) { QX_PLACEHOLDER_CALLED(auth_req); }
