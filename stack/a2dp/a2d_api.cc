// A2DP's service records: the local record's attributes, the search of a
// peer's record (one at a time), the layer's start-up and trace level.
#include <cstring>

#include "a2d_int.h"

namespace {

// Publishes the local A2DP service record and looks up a peer's. A2D_FindService checks its
// arguments, prepares the caller's database, stores callback, database and class in a2d_cb and
// starts the SDP request; a2d_sdp_cback later reads the matching record, frees a2d_cb for the next
// search and reports. A nonzero a2d_cb.uuid marks a search as running. A2D_AddRecord uses only the
// AVDTP version from a2d_cb, so it can run beside a search.
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrProviderName = 0x0102;
constexpr uint16_t kAttrSupportedFeatures = 0x0311;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kPublicBrowseGroup = 0x1002;
// The same number as kAvdtpPsm in a different role: this one names the protocol in a descriptor
// list, the other is the L2CAP channel number given as L2CAP's parameter.
constexpr uint16_t kUuidProtocolAvdtp = 0x0019;
constexpr uint16_t kAvdtpPsm = 0x0019;
constexpr uint16_t kUuidAdvAudioDistribution = 0x110D;
constexpr uint16_t kA2dpVersion = 0x0102;

// What a search reads when the caller names no attributes.
constexpr uint16_t kDefaultAttrs[] = {
    ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST, kAttrSupportedFeatures,
    kAttrServiceName,              ATTR_ID_PROTOCOL_DESC_LIST,   kAttrProviderName,
};

// Zero never passes, which is what lets a2d_cb.uuid use 0 as its idle mark.
bool a2d_is_a2dp_class(uint16_t uuid) { return uuid == UUID_SERVCLASS_AUDIO_SOURCE || uuid == UUID_SERVCLASS_AUDIO_SINK; }

// A text with its terminating NUL; none or an empty text adds nothing.
bool a2d_add_text(uint32_t handle, uint16_t attr_id, const char *p_text) {
  // Leaving a text out counts as success, because the result is combined into the record's overall
  // status.
  if (p_text == nullptr || p_text[0] == '\0') return true;
  return SDP_AddAttribute(handle, attr_id, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_text) + 1),
                          reinterpret_cast<const uint8_t *>(p_text));
}

// A text attribute of the found record, in place in the database; only a
// text element counts (any other element's length is not that of bytes
// stored behind the entry).
void a2d_find_text(const tSDP_DB_REC *p_rec, uint16_t attr_id, char **pp_text, uint16_t *p_len) {
  tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  // On a missing or non-text attribute the outputs stay untouched, so the caller must have preset
  // them to null and 0.
  if (p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != TEXT_STR_DESC_TYPE) return;
  *p_len = SDP_DISC_ATTR_LEN(p_attr->attr_len_type);
  *pp_text = reinterpret_cast<char *>(p_attr->attr_value.array);
}

}  // namespace

tA2D_CB a2d_cb = {nullptr, nullptr, 0, BT_TRACE_LEVEL_DEBUG, A2D_AVDT_SDP_VERSION};

// Runs once SDP has finished, whether or not it succeeded. Only the first record of the searched
// class is read.
extern "C" void a2d_sdp_cback(tSDP_STATUS status) {
  A2D_TRACE_API("a2d_sdp_cback status: %d", status);
  // The result lives on this stack frame and its text pointers lead into the caller's database, so
  // a callback must copy whatever it wants to keep.
  tA2D_SERVICE_INFO a2d_svc;
  memset(&a2d_svc, 0, sizeof(a2d_svc));
  bool found = false;
  if (status == SDP_SUCCESS && a2d_cb.p_db != nullptr) {
    const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(a2d_cb.p_db, a2d_cb.uuid, nullptr);
    if (p_rec != nullptr) {
      a2d_find_text(p_rec, kAttrServiceName, &a2d_svc.p_service_name, &a2d_svc.service_len);
      a2d_find_text(p_rec, kAttrProviderName, &a2d_svc.p_provider_name, &a2d_svc.provider_len);
      // Only a two-byte unsigned integer is accepted; anything else leaves the features 0.
      const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, kAttrSupportedFeatures);
      if (p_attr != nullptr && SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) == UINT_DESC_TYPE &&
          SDP_DISC_ATTR_LEN(p_attr->attr_len_type) == 2)
        a2d_svc.features = p_attr->attr_value.u16;
      tSDP_PROTO_ENTRY elem;
      memset(&elem, 0, sizeof(elem));
      // An AVDTP element without a parameter leaves the version 0.
      if (SDP_FindProtocolListElemInRec(p_rec, kUuidProtocolAvdtp, &elem)) {
        a2d_svc.avdt_version = elem.params[0];
        A2D_TRACE_DEBUG("avdt_version: 0x%x", a2d_svc.avdt_version);
      }
      // The record alone decides this: missing names, features or protocol entries still count as
      // found.
      found = true;
    }
  }
  // The search has ended before its caller hears of it, so that the
  // callback may start the next one.
  tA2D_FIND_CBACK *p_cback = a2d_cb.p_cback;
  a2d_cb.p_cback = nullptr;
  a2d_cb.p_db = nullptr;
  a2d_cb.uuid = 0;
  // After a page timeout the callback gets a null pointer; after other failures, a zeroed
  // structure with found false.
  if (p_cback != nullptr) p_cback(found, status == SDP_PAGE_TIMEOUT ? nullptr : &a2d_svc);
}

// Fills a record the caller has already created in SDP. Each call stands to the left of "&& ok",
// so later attributes are still added after one fails, and A2D_FAIL can leave a partly filled
// record.
extern "C" tA2D_STATUS A2D_AddRecord(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                                     uint16_t features, uint32_t sdp_handle) {
  A2D_TRACE_API("A2D_AddRecord uuid: %x", service_uuid);
  if (!a2d_is_a2dp_class(service_uuid) || sdp_handle == 0) return A2D_INVALID_PARAMS;

  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service_uuid);
  tSDP_PROTO_ENTRY proto[2];
  memset(proto, 0, sizeof(proto));
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  proto[0].params[0] = kAvdtpPsm;
  proto[1].protocol_uuid = kUuidProtocolAvdtp;
  proto[1].num_params = 1;
  proto[1].params[0] = a2d_cb.avdt_sdp_ver;
  ok = SDP_AddProtocolList(sdp_handle, 2, proto) && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, kUuidAdvAudioDistribution, kA2dpVersion) && ok;
  if (features != 0) {
    // SDP integers are big-endian: features 0x0103 are stored as 01 03.
    const uint8_t value[2] = {static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features)};
    ok = SDP_AddAttribute(sdp_handle, kAttrSupportedFeatures, UINT_DESC_TYPE, sizeof(value), value) && ok;
  }
  ok = a2d_add_text(sdp_handle, kAttrProviderName, p_provider_name) && ok;
  ok = a2d_add_text(sdp_handle, kAttrServiceName, p_service_name) && ok;
  ok = SDP_AddUuidSequence(sdp_handle, kAttrBrowseGroupList, 1, &kPublicBrowseGroup) && ok;
  return ok ? A2D_SUCCESS : A2D_FAIL;
}

// Success only means that the search has started. The caller's database must stay valid until the
// callback has run, since the results are read from it.
extern "C" tA2D_STATUS A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const tA2D_SDP_DB_PARAMS *p_db,
                                       tA2D_FIND_CBACK *p_cback) {
  A2D_TRACE_API("A2D_FindService uuid: %x", service_uuid);
  if (!a2d_is_a2dp_class(service_uuid) || p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr)
    return A2D_INVALID_PARAMS;
  if (a2d_cb.uuid != 0) return A2D_BUSY;

  const uint16_t *p_attrs = p_db->p_attrs;
  uint16_t num_attr = p_db->num_attr;
  // A list without a count, or a count without a list, also selects the defaults.
  if (p_attrs == nullptr || num_attr == 0) {
    p_attrs = kDefaultAttrs;
    num_attr = static_cast<uint16_t>(sizeof(kDefaultAttrs) / sizeof(kDefaultAttrs[0]));
  }
  tSDP_UUID_VAL uuid_list;
  memset(&uuid_list, 0, sizeof(uuid_list));
  uuid_list.len = 2;
  uuid_list.uu.uuid16 = service_uuid;
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid_list, num_attr, p_attrs)) return A2D_FAIL;

  // Stored before the request goes out, so that a2d_sdp_cback finds its search however early it
  // comes.
  a2d_cb.p_cback = p_cback;
  a2d_cb.p_db = p_db->p_db;
  a2d_cb.uuid = service_uuid;
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, a2d_sdp_cback)) {
    // Without this reset, later searches would be refused as busy.
    a2d_cb.p_cback = nullptr;
    a2d_cb.p_db = nullptr;
    a2d_cb.uuid = 0;
    return A2D_FAIL;
  }
  return A2D_SUCCESS;
}

extern "C" uint8_t A2D_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&a2d_cb.trace_level, new_level); }

// Clears a running search without telling its caller, so it belongs before the first
// A2D_FindService.
extern "C" void A2D_Init(void) {
  memset(&a2d_cb, 0, sizeof(a2d_cb));
  a2d_cb.avdt_sdp_ver = A2D_AVDT_SDP_VERSION;
  a2d_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
}

extern "C" uint8_t A2D_BitsSet(uint64_t num) {
  if (num == 0) return A2D_SET_ZERO_BIT;
  // num & (num - 1) clears the lowest set bit: 8 & 7 is 0, so one bit was set; 12 & 11 is 8, so
  // there were several.
  return (num & (num - 1)) == 0 ? A2D_SET_ONE_BIT : A2D_SET_MULTL_BIT;
}
