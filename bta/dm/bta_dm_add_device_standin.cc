// PLACEHOLDER until the device manager's device records are built: only
// reports its calls (the observer receives the address).
#include "bta_api.h"
#include "qx_placeholder.h"

extern "C" void BTA_DmAddDevice(const BD_ADDR bd_addr, const BT_DEVICE_CLASS, const BT_LINK_KEY, tBTA_SERVICE_MASK,
                                bool, uint8_t, uint8_t) {
  QX_PLACEHOLDER_CALLED(bd_addr);
}
