// STAND-IN until the device manager is built: its Device ID registration.
// The record goes into SDP's database as the device manager puts it there,
// with at most three records beside the primary one; adding the PnP
// Information service to the local service list is only reported to the
// placeholder observer.
#include "bta_api.h"
#include "osi_assert.h"
#include "qx_placeholder.h"

namespace {

constexpr int kDiMaxAdditional = 3;

struct {
  uint32_t di_handle[kDiMaxAdditional];  // the records that are not the primary one
  int di_num;
} g_bta_dm_di;

void bta_sys_add_uuid(uint16_t uuid16) { QX_PLACEHOLDER_CALLED(uuid16); }

}  // namespace

extern "C" tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle) {
  OSI_ASSERT(p_device_info != NULL);
  OSI_ASSERT(p_handle != NULL);
  if (g_bta_dm_di.di_num >= kDiMaxAdditional) return BTA_FAILURE;
  if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return BTA_FAILURE;
  if (!p_device_info->primary_record) g_bta_dm_di.di_handle[g_bta_dm_di.di_num++] = *p_handle;
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}
