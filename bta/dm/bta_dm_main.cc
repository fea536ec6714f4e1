// The device manager's control blocks and its dispatch: it has no states,
// its action table alone decides.
#include "bta_dm_int.h"

tBTA_DM_CB bta_dm_cb;
tBTA_DM_SEARCH_CB bta_dm_search_cb;
tBTA_DM_DI_CB bta_dm_di_cb;
tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;

namespace {

using tBTA_DM_ACTION = void (*)(tBTA_DM_MSG *p_data);

// By the low byte of the request event.
constexpr tBTA_DM_ACTION kBtaDmAction[] = {
    bta_dm_enable,                     // 0x00
    bta_dm_disable,                    // 0x01
    bta_dm_set_dev_name,               // 0x02
    bta_dm_set_visibility,             // 0x03
    bta_dm_set_afhchannels,            // 0x04
    bta_dm_signal_strength,            // 0x05
    bta_dm_vendor_spec_command,        // 0x06
    bta_dm_tx_inqpower,                // 0x07
    bta_dm_acl_change,                 // 0x08
    bta_dm_add_device,                 // 0x09
    bta_dm_close_acl,                  // 0x0A
    bta_dm_bond,                       // 0x0B
    bta_dm_bond_cancel,                // 0x0C
    bta_dm_pin_reply,                  // 0x0D
    bta_dm_link_policy,                // 0x0E
    bta_dm_auth_reply,                 // 0x0F
    bta_dm_pm_btm_status,              // 0x10
    bta_dm_pm_timer,                   // 0x11
    bta_dm_confirm,                    // 0x12
    bta_dm_set_encryption,             // 0x13
    bta_dm_passkey_cancel,             // 0x14
    bta_dm_remove_device,              // 0x15
    bta_dm_update_eir_uuid,            // 0x16
    bta_dm_set_eir_config,             // 0x17
    bta_dm_enable_test_mode,           // 0x18
    bta_dm_disable_test_mode,          // 0x19
    bta_dm_execute_callback,           // 0x1A
    bta_dm_set_afh_channel_assesment,  // 0x1B
    bta_dm_set_rf_test_mode,           // 0x1C
    bta_dm_passkey_reply,              // 0x1D
    bta_dm_signal_strength_rssi,       // 0x1E
    bta_dm_signal_strength_link,       // 0x1F
};
static_assert(sizeof(kBtaDmAction) / sizeof(kBtaDmAction[0]) == (BTA_DM_MAX_EVT & 0xFF));

}  // namespace

extern "C" {

const tBTA_SYS_MODULE_REC bta_dm_reg = {bta_dm_sm_execute, bta_dm_sm_disable};
const tBTA_SYS_MODULE_REC bta_dm_search_reg = {bta_dm_search_sm_execute, bta_dm_search_sm_disable};

bool bta_dm_sm_execute(BT_HDR *p_msg) {
  const uint8_t event = p_msg->event & 0x00FF;
  if (event < sizeof(kBtaDmAction) / sizeof(kBtaDmAction[0]))
    kBtaDmAction[event](reinterpret_cast<tBTA_DM_MSG *>(p_msg));
  return true;
}

void bta_dm_sm_disable(void) { bta_sys_deregister(BTA_ID_DM); }

}  // extern "C"
