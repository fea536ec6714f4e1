// PLACEHOLDER until the EIR builder is built: its requests and its hook
// report their calls; the hook hands the observer the 16-bit UUID, with
// 0x10000 added when the UUID is being added.
#include "bta_dm_int.h"
#include "qx_placeholder.h"

extern "C" {

void bta_dm_update_eir_uuid(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_set_eir_config(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_eir_update_uuid(uint16_t uuid16, bool adding) {
  QX_PLACEHOLDER_CALLED((adding ? 0x10000u : 0u) | uuid16);
}
void bta_dm_set_eir(const char *local_name) { QX_PLACEHOLDER_CALLED(local_name); }

}  // extern "C"
