// STAND-IN for the device manager's Device ID registration until the device
// manager and SDP are built. Like the device manager it accepts three
// records; it keeps none of them and touches no SDP database.
#include "bta_api.h"
#include "osi_assert.h"
#include "qx_placeholder.h"

namespace {
constexpr uint32_t kDiMaxRecords = 3;
uint32_t g_di_count;
}  // namespace

extern "C" tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle) {
  OSI_ASSERT(p_device_info != NULL);
  OSI_ASSERT(p_handle != NULL);
  QX_PLACEHOLDER_CALLED(p_device_info);
  if (g_di_count >= kDiMaxRecords) return BTA_FAILURE;
  *p_handle = 0x10000u + g_di_count++;
  return BTA_SUCCESS;
}
