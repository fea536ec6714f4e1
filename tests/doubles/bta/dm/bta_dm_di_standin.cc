// The device manager double's Device ID registration: it replaces the
// library's (bta/dm/bta_dm_di_standin.cc) and keeps a copy of each record it
// accepts, so the loaders' results can be seen. Like the device manager it
// accepts three, registers each in SDP's database (refusing when SDP
// refuses) and adds the PnP Information service to the local service list.
#include "bta_dm_di_standin.h"

#include <array>

#include "bta_sys.h"
#include "osi_assert.h"

namespace {

constexpr int kDiMaxRecords = 3;

struct {
  std::array<tBTA_DI_RECORD, kDiMaxRecords> records;
  int count;
} g_di;

}  // namespace

extern "C" tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle) {
  OSI_ASSERT(p_device_info != NULL);
  OSI_ASSERT(p_handle != NULL);
  if (g_di.count >= kDiMaxRecords) return BTA_FAILURE;
  if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return BTA_FAILURE;
  g_di.records[g_di.count] = *p_device_info;
  ++g_di.count;
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}

extern "C" int bta_dm_di_standin_count(void) { return g_di.count; }

extern "C" const tBTA_DI_RECORD *bta_dm_di_standin_record(int index) {
  return index >= 0 && index < g_di.count ? &g_di.records[index] : nullptr;
}

extern "C" void bta_dm_di_standin_reset(void) {
  g_di.count = 0;
  SDP_DeleteRecord(0);
}
