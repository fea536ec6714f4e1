// STAND-IN until the device manager is built: its Device ID registration.
// Each record goes into SDP's database, three at most; adding the PnP
// Information service to the local service list is only reported to the
// placeholder observer.
#include "bta_api.h"
#include "osi_assert.h"
#include "qx_placeholder.h"

namespace {

constexpr int kDiMaxRecords = 3;
int g_di_num;

void bta_sys_add_uuid(uint16_t uuid16) { QX_PLACEHOLDER_CALLED(uuid16); }

}  // namespace

extern "C" tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle) {
  OSI_ASSERT(p_device_info != NULL);
  OSI_ASSERT(p_handle != NULL);
  if (g_di_num >= kDiMaxRecords) return BTA_FAILURE;
  if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return BTA_FAILURE;
  ++g_di_num;
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}
