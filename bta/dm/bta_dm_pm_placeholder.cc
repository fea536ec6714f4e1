// PLACEHOLDER until the device manager's power-mode policy is built: its
// entry points only report their calls.
#include "bta_dm_int.h"
#include "qx_placeholder.h"

extern "C" {

void bta_dm_pm_btm_status(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_pm_timer(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_init_pm(void) { QX_PLACEHOLDER_CALLED(0); }
void bta_dm_disable_pm(void) { QX_PLACEHOLDER_CALLED(0); }
void bta_dm_pm_active(const BD_ADDR peer_addr) { QX_PLACEHOLDER_CALLED(peer_addr); }

}  // extern "C"
