// PLACEHOLDER until the property storage is built: the adapter's address is
// the one the HAL core keeps; nothing else is stored or found.
#include <string.h>

#include "bt_status.h"
#include "btif_common.h"
#include "btif_storage.h"
#include "qx_placeholder.h"

extern "C" int btif_storage_get_adapter_property(bt_prop_record_t *property) {
  QX_PLACEHOLDER_CALLED(property);
  if (property->type == BT_PROPERTY_BDADDR && property->len >= BD_ADDR_LEN) {
    memcpy(property->val, btif_local_bd_addr, BD_ADDR_LEN);
    property->len = BD_ADDR_LEN;
    return BT_STATUS_SUCCESS;
  }
  property->len = 0;
  return BT_STATUS_FAIL;
}

extern "C" int btif_storage_set_adapter_property(bt_prop_record_t *property) {
  QX_PLACEHOLDER_CALLED(property);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_get_remote_device_property(BD_ADDR, bt_prop_record_t *property) {
  QX_PLACEHOLDER_CALLED(property);
  property->len = 0;
  return BT_STATUS_FAIL;
}

extern "C" int btif_storage_set_remote_device_property(BD_ADDR, bt_prop_record_t *property) {
  QX_PLACEHOLDER_CALLED(property);
  return BT_STATUS_SUCCESS;
}
