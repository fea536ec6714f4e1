// The local Device ID records as SDP's database holds them, read back in
// the order they were created; and the reset of what the device manager
// keeps of them.
#pragma once

#include <vector>

#include "bta_api.h"
#include "bta_dm_int.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace qxtest {

inline std::vector<tSDP_DEV_ID_INFO> did_records() {
  std::vector<tSDP_DEV_ID_INFO> out;
  for (uint16_t i = 0; i < sdp_cb.server_db.num_records; ++i) {
    uint32_t handle = sdp_cb.server_db.record[i].record_handle;
    tSDP_DEV_ID_RESULT result{};
    if (SDP_GetLocalDiRecord(&result, &handle) == SDP_SUCCESS) out.push_back(result.rec);
  }
  return out;
}

// Clears SDP's database and the device manager's count of additional
// records, as a hardware-on does.
inline void did_records_reset() {
  SDP_DeleteRecord(0);
  bta_dm_di_cb = tBTA_DM_DI_CB{};
}

}  // namespace qxtest
