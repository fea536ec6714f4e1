// PLACEHOLDER until the HAL device management is built: the device
// manager's enable and disable go on to the HAL core on the BTIF task; the
// other calls only report themselves.
#include <string.h>

#include "bt_status.h"
#include "btif_common.h"
#include "btif_dm.h"
#include "qx_placeholder.h"

namespace {

void dm_upstreams_evt(uint16_t event, char *p_param) {
  switch (event) {
    case BTA_DM_ENABLE_EVT: {
      tBTA_DM_SEC data;
      memcpy(&data, p_param, sizeof(data));
      btif_enable_bluetooth_evt(data.enable.status, data.enable.bd_addr);
      break;
    }
    case BTA_DM_DISABLE_EVT:
      btif_disable_bluetooth_evt();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" void bte_dm_evt(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  QX_PLACEHOLDER_CALLED(event);
  tBTA_DM_SEC data{};
  if (p_data != nullptr) data = *p_data;
  btif_transfer_context(dm_upstreams_evt, event, reinterpret_cast<char *>(&data), sizeof(data), nullptr);
}

extern "C" void btif_dm_execute_service_request(uint16_t event, char *p_param) {
  QX_PLACEHOLDER_CALLED((static_cast<uintptr_t>(event) << 8) | static_cast<uint8_t>(*p_param));
}

extern "C" void btif_dm_on_disable(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" int btif_dm_get_remote_service_record(BD_ADDR, bt_uuid128_t *uuid) {
  QX_PLACEHOLDER_CALLED(uuid);
  return BT_STATUS_SUCCESS;
}
