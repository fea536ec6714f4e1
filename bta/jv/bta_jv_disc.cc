// The socket service layer's discovery of a peer service's RFCOMM channel:
// one search at a time into the configured database, its cancel, and the
// walk of the records it found. Stack task.
#include <string.h>

#include "bta_jv_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"

namespace {

void dm_event(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data) {
  if (bta_jv_cb.p_dm_cback != nullptr) bta_jv_cb.p_dm_cback(event, p_data, user_data);
}

void discovery_done(tBTA_JV_STATUS status, int32_t scn, uint32_t user_data) {
  tBTA_JV evt{};
  evt.disc_comp = {status, scn};
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, &evt, user_data);
}

void cancel_done(uint32_t user_data) {
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  dm_event(BTA_JV_CANCEL_DISCVRY_EVT, &evt, user_data);
}

}  // namespace

extern "C" {

void bta_jv_shorten_uuid(tSDP_UUID_VAL *p_uuid) {
  if (p_uuid->len != LEN_UUID_128 || memcmp(p_uuid->uu.uuid128 + 4, sdp_base_uuid + 4, 12) != 0) {
    APPL_TRACE_DEBUG("bta_jv_shorten_uuid: cannot shorten none-reserved 128 bits uuid");
    return;
  }
  const uint8_t *u = p_uuid->uu.uuid128;
  if (u[0] == 0 && u[1] == 0) {
    const uint16_t uuid16 = static_cast<uint16_t>(u[2] << 8 | u[3]);
    p_uuid->len = LEN_UUID_16;
    p_uuid->uu.uuid16 = uuid16;
  } else {
    const uint32_t uuid32 = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
                            static_cast<uint32_t>(u[2]) << 8 | u[3];
    p_uuid->len = LEN_UUID_32;
    p_uuid->uu.uuid32 = uuid32;
  }
}

// A record without RFCOMM ends the walk: the records after it are not
// looked at.
tBTA_JV_STATUS bta_jv_find_rfc_channel(const tSDP_DISC_DB *p_db, const tSDP_UUID_VAL *p_uuid,
                                       const BD_ADDR bd_addr, int32_t *p_scn) {
  *p_scn = 0;
  for (const tSDP_DB_REC *p_rec = SDP_FindServiceUUIDInDb(p_db, p_uuid, nullptr); p_rec != nullptr;
       p_rec = SDP_FindServiceUUIDInDb(p_db, p_uuid, p_rec)) {
    tSDP_PROTO_ENTRY pe{};
    if (!SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe)) {
      APPL_TRACE_DEBUG("bta_jv_start_discovery_cback: no record");
      return BTA_JV_NO_RECORD;
    }
    const uint16_t scn = pe.params[0];
    if (RFCOMM_FindScnUsedPort(static_cast<uint8_t>(scn), bd_addr)) {
      APPL_TRACE_DEBUG("bta_jv_start_discovery_cback: channel %d is in use", scn);
      continue;
    }
    *p_scn = scn;
    return BTA_JV_SUCCESS;
  }
  return BTA_JV_NO_RECORD;
}

void bta_jv_start_discovery_cback(uint16_t result, const BD_ADDR bd_addr, uint32_t user_data) {
  const uint8_t old_sdp_act = bta_jv_cb.sdp_active;
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_NONE;
  APPL_TRACE_DEBUG("bta_jv_start_discovery_cback res: 0x%x", result);
  if (bta_jv_cb.p_dm_cback == nullptr) return;
  if (old_sdp_act == BTA_JV_SDP_ACT_CANCEL) {
    cancel_done(user_data);
    return;
  }
  if (result != SDP_SUCCESS && result != SDP_DB_FULL) {
    discovery_done(BTA_JV_FAILURE, 0, user_data);
    return;
  }
  tSDP_UUID_VAL uuid = bta_jv_cb.uuid;
  bta_jv_shorten_uuid(&uuid);
  int32_t scn = 0;
  const tBTA_JV_STATUS status = bta_jv_find_rfc_channel(p_bta_jv_cfg->p_sdp_db, &uuid, bd_addr, &scn);
  discovery_done(status, scn, user_data);
}

void bta_jv_start_discovery(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_START_DISCOVERY &sd = p_data->start_discovery;
  if (bta_jv_cb.sdp_active != BTA_JV_SDP_ACT_NONE) {
    discovery_done(BTA_JV_BUSY, 0, sd.user_data);
    return;
  }
  tSDP_DISC_DB *p_db = p_bta_jv_cfg->p_sdp_db;
  // The database's memory is cleared first: it can hold no raw buffer yet.
  if (!SDP_InitDiscoveryDb(p_db, p_bta_jv_cfg->sdp_db_size, sd.num_uuid, sd.uuid_list, 0, nullptr)) {
    discovery_done(BTA_JV_FAILURE, 0, sd.user_data);
    return;
  }
  p_db->raw_data = p_bta_jv_cfg->p_sdp_raw_data;
  p_db->raw_size = p_bta_jv_cfg->sdp_raw_size;
  p_db->raw_used = 0;
  bta_jv_cb.p_sel_raw_data = nullptr;
  bta_jv_cb.uuid = sd.uuid_list[0];
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
  if (!SDP_ServiceSearchAttributeRequest3(sd.bd_addr, p_db, bta_jv_start_discovery_cback, sd.user_data)) {
    bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_NONE;
    discovery_done(BTA_JV_FAILURE, 0, sd.user_data);
  }
}

void bta_jv_cancel_discovery(tBTA_JV_MSG *p_data) {
  if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_YES) {
    // Marked before the cancel: a search still setting up its channel
    // completes inside the call, and must report the cancel.
    bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_CANCEL;
    if (SDP_CancelServiceSearch(p_bta_jv_cfg->p_sdp_db)) return;
    bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
  }
  cancel_done(p_data->user_data.user_data);
}

}  // extern "C"
