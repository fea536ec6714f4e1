// Service records that two-stack tests register on the far stack, for the
// near one to discover: a 16-bit or 128-bit service class, on RFCOMM with a
// channel or on L2CAP alone with a PSM. Call on the stack task.
#pragma once

#include <string.h>

#include <cstdint>

#include "sdp_api.h"

namespace qxtest {

// A record of 16-bit class `service_class` on L2CAP + RFCOMM channel `scn`.
inline bool add_rfcomm_record(uint16_t service_class, uint8_t scn) {
  const uint32_t handle = SDP_CreateRecord();
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  return handle != 0 && SDP_AddServiceClassIdList(handle, 1, &service_class) &&
         SDP_AddProtocolList(handle, 2, proto);
}

// A record of the 128-bit class `uuid` (most significant byte first), on
// L2CAP + RFCOMM channel `scn` when `scn` is not 0, else on L2CAP alone
// with PSM `psm`.
inline bool add_record_128(const uint8_t (&uuid)[16], uint8_t scn, uint16_t psm = 0) {
  const uint32_t handle = SDP_CreateRecord();
  uint8_t cls[17] = {0x1C};  // UUID, 16 bytes
  memcpy(cls + 1, uuid, sizeof uuid);
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  if (scn == 0) {
    proto[0].num_params = 1;
    proto[0].params[0] = psm;
  }
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  return handle != 0 &&
         SDP_AddAttribute(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, sizeof cls, cls) &&
         SDP_AddProtocolList(handle, scn == 0 ? 1 : 2, proto);
}

}  // namespace qxtest
