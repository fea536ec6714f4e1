// STAND-IN until the device manager is built: its Device ID registration.
// Each record goes into SDP's database, three at most, and the PnP
// Information service joins the local service list.
#include "bta_api.h"
#include "bta_sys.h"
#include "osi_assert.h"

namespace {

constexpr int kDiMaxRecords = 3;
int g_di_num;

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
