// PLACEHOLDER until the HAL device management is built: the adapter's
// defaults for the properties the store lacks.
#include <string.h>

#include "bt_status.h"
#include "btif_dm.h"
#include "qx_placeholder.h"

// Answers a property read from fixed defaults, using len both ways: on entry it is the room in
// val, on success the bytes written.
extern "C" int btif_dm_get_adapter_property(bt_prop_record_t *property) {
  QX_PLACEHOLDER_CALLED(property);
  constexpr char kDefaultName[] = "Tessomar";
  switch (property->type) {
    case BT_PROPERTY_BDNAME:
      // The name goes out without its terminator, 8 bytes of the array's 9, so a reader must rely
      // on len. The cast keeps the comparison signed, so a negative len fails here.
      if (property->len < static_cast<int>(sizeof(kDefaultName) - 1)) break;
      memcpy(property->val, kDefaultName, sizeof(kDefaultName) - 1);
      property->len = sizeof(kDefaultName) - 1;
      return BT_STATUS_SUCCESS;
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT: {
      if (property->len < static_cast<int>(sizeof(uint32_t))) break;
      const uint32_t value = property->type == BT_PROPERTY_ADAPTER_SCAN_MODE ? BT_SCAN_MODE_NONE : 120;
      memcpy(property->val, &value, sizeof(value));
      property->len = sizeof(value);
      return BT_STATUS_SUCCESS;
    }
    default:
      break;
  }
  // Unlisted types and buffers that are too small both end here, with val untouched.
  property->len = 0;
  return BT_STATUS_FAIL;
}
