// AVRCP's service records: the local target or controller record, and the
// search of a peer's AVRCP records (one at a time for the whole stack).
#include <string.h>

#include "avrc_int.h"

namespace {

// SDP attribute ids. The two names are offsets 0 and 2 from 0x0100, the usual base of a record's
// primary language.
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrProviderName = 0x0102;
constexpr uint16_t kAttrSupportedFeatures = 0x0311;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kPublicBrowseGroup = 0x1002;
constexpr uint16_t kUuidProtocolAvctp = 0x0017;
// The same number as the AVCTP protocol UUID above, but a different thing: this is the L2CAP
// channel number a peer connects to.
constexpr uint16_t kAvctpPsm = 0x0017;
constexpr uint16_t kAvctpBrowsePsm = 0x001B;

// What a search reads when the caller names no attributes.
constexpr uint16_t kDefaultAttrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                      ATTR_ID_BT_PROFILE_DESC_LIST,  kAttrServiceName,
                                      kAttrSupportedFeatures,        kAttrProviderName};

// Accepts the target and the controller class. Zero is neither, which lets AVRC_FindService use
// the same test to see whether a search is running.
bool avrc_is_avrc_class(uint16_t uuid) {
  return uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET || uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL;
}

// A text with its NUL; none adds nothing.
bool avrc_add_text(uint32_t handle, uint16_t attr_id, const char *p_text) {
  // Counts as success, so a record without a name does not make AVRC_AddRecord fail.
  if (p_text == nullptr || p_text[0] == '\0') return true;
  return SDP_AddAttribute(handle, attr_id, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_text) + 1),
                          reinterpret_cast<const uint8_t *>(p_text));
}

// SDP calls this when the search ends, well or badly, and the status goes on to the caller
// unchanged. The database is the caller's: its pointer is dropped here, not freed.
void avrc_sdp_cback(tSDP_STATUS status) {
  AVRC_TRACE_API("avrc_sdp_cback status: %d", status);
  // Taken out before the fields are cleared. Clearing them after the call instead would wipe the
  // state of a search started from within it.
  tAVRC_FIND_CBACK *p_cback = avrc_cb.p_cback;
  // A new search may start from the callback.
  avrc_cb.service_uuid = 0;
  avrc_cb.p_cback = nullptr;
  avrc_cb.p_db = nullptr;
  if (p_cback != nullptr) p_cback(status);
}

}  // namespace

// Fills the record the caller created under sdp_handle. In each step the SDP call stands before
// "&& ok", so later attributes are still added after a failure, and one failure is enough for
// AVRC_FAIL. Nothing is taken back then; the record stays with the caller.
extern "C" uint16_t AVRC_AddRecord(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                                   uint16_t categories, uint32_t sdp_handle) {
  AVRC_TRACE_API("AVRC_AddRecord uuid: %x", service_uuid);
  if (!avrc_is_avrc_class(service_uuid)) return AVRC_BAD_PARAM;
  const uint16_t classes[] = {service_uuid, UUID_SERVCLASS_AV_REM_CTRL_CONTROL};
  // A controller lists both classes, its own first; a target uses only the first entry of the
  // array.
  const uint16_t num_classes = service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL ? 2 : 1;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, num_classes, classes);
  const tSDP_PROTO_ENTRY proto[2] = {{UUID_PROTOCOL_L2CAP, 1, {kAvctpPsm, 0}},
                                     {kUuidProtocolAvctp, 1, {AVCT_REV_1_3, 0}}};
  ok = SDP_AddProtocolList(sdp_handle, 2, proto) && ok;
  // The browsing channel has its own PSM and so goes into an additional protocol list, beside the
  // control channel's list above.
  tSDP_PROTO_LIST browse{};
  browse.num_elems = 2;
  browse.list_elem[0] = {UUID_PROTOCOL_L2CAP, 1, {kAvctpBrowsePsm, 0}};
  browse.list_elem[1] = {kUuidProtocolAvctp, 1, {AVCT_REV_1_3, 0}};
  ok = SDP_AddAdditionProtoLists(sdp_handle, 1, &browse) && ok;
  // The profile is the same for both roles; the service class list is what tells them apart.
  ok = SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_AV_REMOTE_CONTROL, AVRC_REV_1_4) && ok;
  // SDP integers are big-endian, so categories 0x0102 become the bytes 0x01, 0x02 on any host.
  const uint8_t features[2] = {static_cast<uint8_t>(categories >> 8), static_cast<uint8_t>(categories)};
  ok = SDP_AddAttribute(sdp_handle, kAttrSupportedFeatures, UINT_DESC_TYPE, sizeof(features), features) && ok;
  ok = avrc_add_text(sdp_handle, kAttrProviderName, p_provider_name) && ok;
  ok = avrc_add_text(sdp_handle, kAttrServiceName, p_service_name) && ok;
  ok = SDP_AddUuidSequence(sdp_handle, kAttrBrowseGroupList, 1, &kPublicBrowseGroup) && ok;
  return ok ? AVRC_SUCCESS : AVRC_FAIL;
}

// Starts a search and returns at once; the result arrives through p_cback. The database must stay
// valid until then, as SDP fills it meanwhile.
extern "C" uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tAVRC_SDP_DB_PARAMS *p_db,
                                     tAVRC_FIND_CBACK *p_cback) {
  AVRC_TRACE_API("AVRC_FindService uuid: %x", service_uuid);
  if (!avrc_is_avrc_class(service_uuid) || p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr)
    return AVRC_BAD_PARAM;
  // A service_uuid left set means a search is still running. avrc_sdp_cback and the failure path
  // below set it back to zero.
  if (avrc_is_avrc_class(avrc_cb.service_uuid)) return AVRC_NO_RESOURCES;
  const uint16_t *p_attrs = p_db->p_attrs;
  // Either a missing list or a zero count selects the defaults.
  if (p_attrs == nullptr || p_db->num_attr == 0) {
    p_attrs = kDefaultAttrs;
    p_db->num_attr = sizeof(kDefaultAttrs) / sizeof(kDefaultAttrs[0]);
  }
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = service_uuid;
  // Done before avrc_cb is touched, so a failure here has nothing to undo.
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, p_db->num_attr, p_attrs)) return AVRC_FAIL;
  // Set before the request is made, because avrc_sdp_cback takes the caller's callback from here.
  avrc_cb.service_uuid = service_uuid;
  avrc_cb.p_db = p_db->p_db;
  avrc_cb.p_cback = p_cback;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, avrc_sdp_cback)) {
    // Without this reset every later search would be refused with AVRC_NO_RESOURCES. The caller
    // learns of the failure from the return value; its callback is not called here.
    avrc_cb.service_uuid = 0;
    avrc_cb.p_cback = nullptr;
    avrc_cb.p_db = nullptr;
    return AVRC_FAIL;
  }
  return AVRC_SUCCESS;
}
