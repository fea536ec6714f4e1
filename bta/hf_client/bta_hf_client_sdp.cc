// The hands-free unit's SDP side: the local hands-free record, and the
// search for the phone's Hands-Free Audio Gateway record with what is read
// from it. Stack task.
#include <string.h>

#include <array>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

// The local bits that have the same position in the record as in the registration's feature word.
// Higher bits are masked off, so 0x0105 leaves 0x05.
constexpr uint8_t kLocalFeatureBits = 0x1F;  // copied as they are into the record
constexpr uint8_t kRecordWbs = 0x20;         // the record's wide-band speech bit

// An initiator also asks for the protocol list, because bta_hf_client_sdp_find_attr takes the
// RFCOMM channel to connect to from it. An acceptor is not looking for a channel and does without.
constexpr std::array<uint16_t, 4> kInitiatorAttrs = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                                     ATTR_ID_BT_PROFILE_DESC_LIST, ATTR_ID_SUPPORTED_FEATURES};
constexpr std::array<uint16_t, 3> kAcceptorAttrs = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST,
                                                    ATTR_ID_SUPPORTED_FEATURES};

// The record's features in the numbering of "+BRSF", and the network's
// "may reject a call".
uint16_t peer_features_of(const tSDP_DB_REC *p_rec, const tSDP_DB_ATTR *p_features) {
  // Reading u16 relies on the caller having picked an attribute two bytes wide.
  uint16_t features = p_features->attr_value.u16;
  // Wide-band speech in the record corresponds to codec negotiation in "+BRSF", at a different
  // bit. The old bit has to be cleared, since in the gateway's "+BRSF" its position stands for
  // rejecting a call.
  if (features & BTA_HF_CLIENT_SDP_WBS) {
    features = static_cast<uint16_t>((features & ~BTA_HF_CLIENT_SDP_WBS) | BTA_HF_CLIENT_PEER_CODEC);
  }
  const tSDP_DB_ATTR *p_network = utl_sdp_attr_of_form(p_rec, ATTR_ID_NETWORK, UINT_DESC_TYPE, 1);
  if (p_network != nullptr && p_network->attr_value.u8 == 1) features |= BTA_HF_CLIENT_PEER_FEAT_REJECT;
  return features;
}

}  // namespace

extern "C" {

/* ---- The local record ---- */

bool bta_hf_client_add_record(const char *p_service_name, uint8_t scn, uint32_t features, uint32_t sdp_handle) {
  const uint16_t classes[2] = {UUID_SERVCLASS_HF_HANDSFREE, UUID_SERVCLASS_GENERIC_AUDIO};
  tSDP_PROTO_ENTRY proto[2];
  // Zeroing leaves L2CAP with no parameters; only RFCOMM carries one, the server channel.
  memset(proto, 0, sizeof proto);
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 2, classes);
  // The call stands left of "&& ok" here and below so that it runs even after an earlier failure.
  // With the operands swapped, one refused attribute would keep the later ones out of the record.
  ok = SDP_AddProtocolList(sdp_handle, 2, proto) && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_HF_HANDSFREE, BTA_HF_CLIENT_VERSION) && ok;
  // A missing or empty name adds no attribute and does not count as a failure. A name that is
  // added includes its NUL in the length, so "Car" is stored as 4 bytes.
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                          static_cast<uint32_t>(strlen(p_service_name) + 1),
                          reinterpret_cast<const uint8_t *>(p_service_name)) &&
         ok;
  }
  // features: 16-bit, big-endian
  uint16_t sdp_features = features & kLocalFeatureBits;
  // The codec feature lies outside the copied bits and is translated. All five low bits plus the
  // codec feature give 0x1F | 0x20 = 0x3F, written below as the bytes 00 3F.
  if (features & BTA_HF_CLIENT_FEAT_CODEC) sdp_features |= kRecordWbs;
  const uint8_t value[2] = {static_cast<uint8_t>(sdp_features >> 8), static_cast<uint8_t>(sdp_features)};
  ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, value) && ok;
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) && ok;
  if (!ok) APPL_TRACE_ERROR("%s: an attribute of record 0x%08x was refused", __func__, sdp_handle);
  return ok;
}

void bta_hf_client_create_record(tBTA_HF_CLIENT_CB_ARR *p_module, const char *p_service_name) {
  // A nonzero handle means the record exists, so a repeated call neither creates a second one nor
  // takes another channel.
  if (p_module->sdp_handle != 0) return;
  p_module->sdp_handle = SDP_CreateRecord();
  p_module->scn = BTM_AllocateSCN();
  if (p_module->sdp_handle == 0 || p_module->scn == 0)
    APPL_TRACE_ERROR("%s: no record (0x%08x) or no channel (%d)", __func__, p_module->sdp_handle, p_module->scn);
  bta_hf_client_add_record(p_service_name, p_module->scn, p_module->features, p_module->sdp_handle);
  bta_sys_add_uuid(UUID_SERVCLASS_HF_HANDSFREE);
}

void bta_hf_client_del_record(tBTA_HF_CLIENT_CB_ARR *p_module) {
  if (p_module->sdp_handle == 0) return;
  SDP_DeleteRecord(p_module->sdp_handle);
  // Zero marks the record as gone: a second delete returns early, and a later create may run
  // again.
  p_module->sdp_handle = 0;
  BTM_FreeSCN(p_module->scn);
  p_module->scn = 0;
  BTM_SecClrService(BTA_HF_CLIENT_SEC_SERVICE_ID);
  bta_sys_remove_uuid(UUID_SERVCLASS_HF_HANDSFREE);
}

/* ---- The phone's record ---- */

void bta_hf_client_do_disc(tBTA_HF_CLIENT_CB *p_cb) {
  tSDP_UUID_VAL uuid;
  memset(&uuid, 0, sizeof uuid);
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_AG_HANDSFREE;
  const bool initiator = p_cb->role == BTA_HF_CLIENT_INT;
  const uint16_t *attrs = initiator ? kInitiatorAttrs.data() : kAcceptorAttrs.data();
  const auto num_attrs = static_cast<uint16_t>(initiator ? kInitiatorAttrs.size() : kAcceptorAttrs.size());

  // The database belongs to the control block while the search runs, since the answer arrives
  // later through bta_hf_client_sdp_cback. bta_hf_client_free_db releases it.
  p_cb->p_disc_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_HF_CLIENT_DISC_DB_SIZE));
  // The order matters: the request goes out only once the buffer exists and has been initialised
  // with the UUID and the attribute list.
  const bool started = p_cb->p_disc_db != nullptr &&
                       SDP_InitDiscoveryDb(p_cb->p_disc_db, BTA_HF_CLIENT_DISC_DB_SIZE, 1, &uuid, num_attrs, attrs) &&
                       SDP_ServiceSearchAttributeRequest2(p_cb->peer_addr, p_cb->p_disc_db, bta_hf_client_sdp_cback,
                                                          p_cb->handle);
  if (started) return;
  APPL_TRACE_ERROR("%s: the search for handle %d did not start", __func__, p_cb->handle);
  if (p_cb->p_disc_db != nullptr) {
    GKI_freebuf(p_cb->p_disc_db);
    p_cb->p_disc_db = nullptr;
  }
  // No callback will report a search that never started, so the failure goes straight to the
  // connection's state machine. The message lives on this stack and is gone when the function
  // returns.
  tBTA_HF_CLIENT_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = BTA_HF_CLIENT_DISC_FAIL_EVT;
  msg.hdr.layer_specific = p_cb->handle;
  msg.disc_result.status = SDP_GENERIC_ERROR;
  bta_hf_client_sm_execute(BTA_HF_CLIENT_DISC_FAIL_EVT, &msg);
}

// The search's user data is the device's handle.
void bta_hf_client_sdp_cback(tSDP_STATUS status, uint32_t handle) {
  APPL_TRACE_DEBUG("bta_hf_client_sdp_cback status:0x%x", status);
  // The range is checked before the handle is narrowed to 16 bits; otherwise 0x10001 would turn
  // into 1 and could pick another device's block.
  tBTA_HF_CLIENT_CB *p_cb = handle <= BTA_HF_CLIENT_MAX_DEVICES
                                ? bta_hf_client_find_cb_by_handle(static_cast<uint16_t>(handle))
                                : nullptr;
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %u", __func__, handle);
    // The link went during the search and its close freed the block: the
    // database would stay with it.
    if (handle <= BTA_HF_CLIENT_MAX_DEVICES) bta_hf_client_free_stale_db(static_cast<uint16_t>(handle));
    return;
  }
  const uint16_t event = p_cb->role == BTA_HF_CLIENT_INT ? BTA_HF_CLIENT_DISC_INT_RES_EVT : BTA_HF_CLIENT_DISC_ACP_RES_EVT;
  tBTA_HF_CLIENT_DATA *p_msg = bta_hf_client_new_msg(event, p_cb->handle);
  if (p_msg == nullptr) return;
  // The status is passed on unjudged, so a failed search posts the same event as a successful one
  // and the receiver has to look at it.
  p_msg->disc_result.status = status;
  bta_sys_sendmsg(p_msg);
}

bool bta_hf_client_sdp_find_attr(tBTA_HF_CLIENT_CB *p_cb) {
  // Set before any return, so a version from an earlier search never lingers. The SCO side
  // compares it with 0x0104 to choose between plain SCO and eSCO.
  p_cb->peer_version = BTA_HF_CLIENT_DEFAULT_PEER_VERSION;
  if (p_cb->p_disc_db == nullptr) return false;
  bool result = false;
  for (const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(p_cb->p_disc_db, UUID_SERVCLASS_AG_HANDSFREE, nullptr);
       p_rec != nullptr; p_rec = SDP_FindServiceInDb(p_cb->p_disc_db, UUID_SERVCLASS_AG_HANDSFREE, p_rec)) {
    if (p_cb->role == BTA_HF_CLIENT_INT) {
      // The connection needs the record's channel.
      tSDP_PROTO_ENTRY pe;
      memset(&pe, 0, sizeof pe);
      // For an initiator a record without an RFCOMM channel is useless, so the search moves on: if
      // the first record lacks one and the second names channel 3, peer_scn becomes 3 and the
      // second record supplies the rest.
      if (!SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params < 1) continue;
      p_cb->peer_scn = static_cast<uint8_t>(pe.params[0]);
    }
    result = true;
    // Gateway records list their profile version under the hands-free UUID, not under the gateway
    // UUID used for the search.
    SDP_FindProfileVersionInRec(p_rec, UUID_SERVCLASS_HF_HANDSFREE, &p_cb->peer_version);
    const tSDP_DB_ATTR *p_features = utl_sdp_attr_of_form(p_rec, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2);
    // Features "+BRSF" has given stand.
    if (p_features != nullptr && p_cb->peer_features == 0) p_cb->peer_features = peer_features_of(p_rec, p_features);
    // The first usable record decides; later ones are not merged in.
    break;
  }
  APPL_TRACE_DEBUG("%s: peer_version=0x%x peer_features=0x%x", __func__, p_cb->peer_version, p_cb->peer_features);
  return result;
}

void bta_hf_client_free_db(tBTA_HF_CLIENT_DATA *p_data) {
  if (p_data == nullptr) {
    APPL_TRACE_ERROR("%s: p_data == NULL", __func__);
    return;
  }
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    return;
  }
  if (p_cb->p_disc_db != nullptr) {
    GKI_freebuf(p_cb->p_disc_db);
    // Clearing the pointer makes a repeated call harmless and lets bta_hf_client_sdp_find_attr see
    // that there is nothing to read.
    p_cb->p_disc_db = nullptr;
  }
}

}  // extern "C"
