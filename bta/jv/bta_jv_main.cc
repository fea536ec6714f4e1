// The socket service layer's control block, its discovery memory and its
// dispatch: the module has no states, the action table alone decides.
#include "bta_jv_int.h"

tBTA_JV_CB bta_jv_cb;

namespace {

constexpr uint32_t kSdpRawDataSize = 1800;
constexpr uint32_t kSdpDbSize = 4500;

uint8_t bta_jv_sdp_raw_data[kSdpRawDataSize];
// The database holds pointers: aligned for them.
alignas(8) uint8_t bta_jv_sdp_db_data[kSdpDbSize];

const tBTA_JV_CFG bta_jv_cfg = {
    kSdpRawDataSize,
    kSdpDbSize,
    bta_jv_sdp_raw_data,
    reinterpret_cast<tSDP_DISC_DB *>(bta_jv_sdp_db_data),
};

using tBTA_JV_ACTION = void (*)(tBTA_JV_MSG *p_data);

// By the low byte of the request's event.
constexpr tBTA_JV_ACTION bta_jv_action[] = {
    bta_jv_enable,                  // 0
    bta_jv_disable,                 // 1
    bta_jv_set_discoverability,     // 2
    bta_jv_get_local_device_addr,   // 3
    bta_jv_get_local_device_name,   // 4
    bta_jv_get_remote_device_name,  // 5
    bta_jv_set_service_class,       // 6
    bta_jv_set_encryption,          // 7
    bta_jv_get_scn,                 // 8
    bta_jv_free_scn,                // 9
    bta_jv_start_discovery,         // 10
    bta_jv_cancel_discovery,        // 11
    bta_jv_get_services_length,     // 12
    bta_jv_service_select,          // 13
    bta_jv_create_record,           // 14
    bta_jv_update_record,           // 15
    bta_jv_add_attribute,           // 16
    bta_jv_delete_attribute,        // 17
    bta_jv_delete_record,           // 18
    bta_jv_l2cap_connect,           // 19
    bta_jv_l2cap_close,             // 20
    bta_jv_l2cap_start_server,      // 21
    bta_jv_l2cap_stop_server,       // 22
    bta_jv_l2cap_read,              // 23
    bta_jv_l2cap_write,             // 24
    bta_jv_rfcomm_connect,          // 25
    bta_jv_rfcomm_close,            // 26
    bta_jv_rfcomm_start_server,     // 27
    bta_jv_rfcomm_stop_server,      // 28
    bta_jv_rfcomm_read,             // 29
    bta_jv_rfcomm_write,            // 30
    bta_jv_set_pm_profile,          // 31
    bta_jv_change_pm_state,         // 32
};
static_assert(sizeof(bta_jv_action) / sizeof(bta_jv_action[0]) == BTA_JV_NUM_ACTIONS);

}  // namespace

const tBTA_JV_CFG *p_bta_jv_cfg = &bta_jv_cfg;

extern "C" {

const tBTA_SYS_MODULE_REC bta_jv_reg = {bta_jv_sm_execute, nullptr};

// An event beyond the table is not the module's: the buffer is not freed.
bool bta_jv_sm_execute(BT_HDR *p_msg) {
  const uint8_t action = p_msg->event & 0x00FF;
  if (action >= BTA_JV_NUM_ACTIONS) return false;
  bta_jv_action[action](reinterpret_cast<tBTA_JV_MSG *>(p_msg));
  return true;
}

}  // extern "C"
