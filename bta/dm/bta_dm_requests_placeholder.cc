// PLACEHOLDER until the device manager's requests for visibility, bonding
// and security replies, device records, encryption and signal strength are
// built: each action reports its request message (the observer receives a
// pointer to it, valid during the call).
#include "bta_dm_int.h"
#include "qx_placeholder.h"

extern "C" {

void bta_dm_set_visibility(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_signal_strength(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_add_device(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_close_acl(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_bond(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_bond_cancel(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_pin_reply(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_link_policy(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_auth_reply(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_set_encryption(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_remove_device(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_signal_strength_rssi(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_dm_signal_strength_link(tBTA_DM_MSG *p_data) { QX_PLACEHOLDER_CALLED(p_data); }

}  // extern "C"
