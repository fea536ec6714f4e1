// The audio gateway's SDP side: the Headset and Hands-Free Audio Gateway
// records the two links share, and the search for the peer's headset or
// hands-free record with what is read from it. Stack task.
#include <string.h>

#include <array>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "utl.h"

// Builds and removes the gateway's service records and turns a peer's discovery database into the
// link's channel, version and features. One index picks the same service in these four tables and
// in bta_ag_cb.profile, the state the links share. A search runs in stages: bta_ag_do_disc
// allocates the database and starts SDP, the completion callback posts the status as a message,
// and bta_ag_sdp_find_attr reads the database, which has to happen before bta_ag_free_db.
const tBTA_SERVICE_MASK bta_ag_svc_mask[BTA_AG_NUM_IDX] = {BTA_AG_HSP_SERVICE_MASK, BTA_AG_HFP_SERVICE_MASK};
const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX] = {UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY, UUID_SERVCLASS_AG_HANDSFREE};
const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX] = {BTA_HSP_SERVICE_ID, BTA_HFP_SERVICE_ID};
const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX] = {12, 29};  // the link manager's headset and hands-free gateway services

namespace {

constexpr uint8_t kRecordFeatureBits = 0x1F;     // features bits 0-4, as they are
constexpr tBTA_AG_FEAT kFeatureBit9 = 0x0200;     // goes to the record's bit 5
constexpr uint16_t kRecordBit5 = 0x0020;

// Ascending, as the request carries them.
constexpr std::array<uint16_t, 4> kHfpInitiatorAttrs = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                                        ATTR_ID_BT_PROFILE_DESC_LIST, ATTR_ID_SUPPORTED_FEATURES};
constexpr std::array<uint16_t, 3> kHfpAcceptorAttrs = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST,
                                                       ATTR_ID_SUPPORTED_FEATURES};
constexpr std::array<uint16_t, 4> kHspAttrs = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                               ATTR_ID_BT_PROFILE_DESC_LIST, ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL};

// The search's completion per link handle: SDP gives no context.
template <uint8_t kIdx>
void sdp_cback(tSDP_STATUS status) {
  bta_ag_sdp_cback(status, kIdx);
}
// Slot n - 1 serves handle n, so bta_ag_do_disc subtracts 1 and a valid handle is 1 to 3. A
// further link needs its own instantiation here.
tSDP_DISC_DONE_CBACK *const bta_ag_sdp_cback_tbl[] = {sdp_cback<1>, sdp_cback<2>, sdp_cback<3>};

// Whether the record of `uuid` is used: as initiator it must give the
// peer's RFCOMM channel.
bool use_record(tBTA_AG_SCB *p_scb, const tSDP_DB_REC *p_rec) {
  if (p_scb->role != BTA_AG_INT) return true;
  tSDP_PROTO_ENTRY pe;
  memset(&pe, 0, sizeof pe);
  if (!SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params < 1) return false;
  p_scb->peer_scn = static_cast<uint8_t>(pe.params[0]);
  return true;
}

}  // namespace

extern "C" {

/* ---- The local records ---- */

bool bta_ag_add_record(uint16_t service_uuid, const char *p_service_name, uint8_t scn, tBTA_AG_FEAT features,
                       uint32_t sdp_handle) {
  APPL_TRACE_DEBUG("bta_ag_add_record uuid: %x", service_uuid);
  const bool hfp = service_uuid == UUID_SERVCLASS_AG_HANDSFREE;
  tSDP_PROTO_ENTRY proto[2];
  memset(proto, 0, sizeof proto);
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  bool ok = SDP_AddProtocolList(sdp_handle, 2, proto);

  const uint16_t classes[2] = {service_uuid, UUID_SERVCLASS_GENERIC_AUDIO};
  // The SDP call stands to the left of "&& ok" here and below, so the later attributes are still
  // attempted after a refusal. Swapping the operands would skip them.
  ok = SDP_AddServiceClassIdList(sdp_handle, 2, classes) && ok;
  ok = SDP_AddProfileDescriptorList(sdp_handle, hfp ? UUID_SERVCLASS_HF_HANDSFREE : UUID_SERVCLASS_HEADSET,
                                    hfp ? BTA_AG_HFP_VERSION : BTA_AG_HSP_VERSION_1_2) &&
       ok;
  // The length counts the terminating zero: "abc" goes in as 4 bytes. A missing name is not a
  // failure.
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                          static_cast<uint32_t>(strlen(p_service_name) + 1),
                          reinterpret_cast<const uint8_t *>(p_service_name)) &&
         ok;
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok = SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) && ok;

  if (hfp) {
    // network(1): may reject a call
    const uint8_t network = (features & BTA_AG_FEAT_REJECT) ? 1 : 0;
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_NETWORK, UINT_DESC_TYPE, 1, &network) && ok;
    // features(2), big-endian
    uint16_t sdp_features = static_cast<uint16_t>(features & kRecordFeatureBits);
    // Bit 9 lies outside the mask and is moved separately: features 0x0215 keeps 0x15 from the low
    // bits, gains 0x20 and is stored as 0x0035, bytes 00 35. Other bits above 4 are dropped.
    if (features & kFeatureBit9) sdp_features |= kRecordBit5;
    const uint8_t value[2] = {static_cast<uint8_t>(sdp_features >> 8), static_cast<uint8_t>(sdp_features)};
    ok = SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, value) && ok;
  }
  if (!ok) APPL_TRACE_ERROR("%s: an attribute of record 0x%08x was refused", __func__, sdp_handle);
  return ok;
}

void bta_ag_create_records(tBTA_AG_SCB *p_scb, const tBTA_AG_DATA *p_data) {
  const tBTA_AG_API_REGISTER &reg = p_data->api_register;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if (!(reg.services & bta_ag_svc_mask[i])) continue;
    tBTA_AG_PROFILE &profile = bta_ag_cb.profile[i];
    // The first link to register a service fixes the record's name, features and channel; a later
    // link finds a handle here and shares the record unchanged.
    if (profile.sdp_handle != 0) continue;
    profile.sdp_handle = SDP_CreateRecord();
    profile.scn = BTM_AllocateSCN();
    if (profile.sdp_handle == 0 || profile.scn == 0)
      APPL_TRACE_ERROR("%s: no record (0x%08x) or no channel (%d)", __func__, profile.sdp_handle, profile.scn);
    bta_ag_add_record(bta_ag_uuid[i], reg.p_name[i], profile.scn, reg.features, profile.sdp_handle);
    bta_sys_add_uuid(bta_ag_uuid[i]);
  }
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
}

void bta_ag_del_records(tBTA_AG_SCB *p_scb) {
  APPL_TRACE_DEBUG("bta_ag_del_records %d", bta_ag_scb_to_idx(p_scb));
  // A service the other link still registers keeps its record.
  tBTA_SERVICE_MASK others = 0;
  // The links' reg_services masks act as the reference count, so p_scb's own mask must still be
  // set when this runs.
  for (const tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (&scb != p_scb && scb.in_use && !scb.dealloc) others |= scb.reg_services;
  }
  // With this link on headset and hands-free and another on hands-free alone, only the headset bit
  // is left: that record goes and the hands-free one stays.
  const tBTA_SERVICE_MASK services = p_scb->reg_services & ~others;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if (!(services & bta_ag_svc_mask[i])) continue;
    tBTA_AG_PROFILE &profile = bta_ag_cb.profile[i];
    // Handle and channel are tested apart, so a half-made entry is released as well. Zeroing the
    // handle lets bta_ag_create_records build the record anew.
    if (profile.sdp_handle != 0) {
      SDP_DeleteRecord(profile.sdp_handle);
      profile.sdp_handle = 0;
    }
    if (profile.scn != 0) {
      BTM_FreeSCN(profile.scn);
      profile.scn = 0;
    }
    BTM_SecClrService(bta_ag_sec_id[i]);
    bta_sys_remove_uuid(bta_ag_uuid[i]);
  }
}

/* ---- The peer's record ---- */

void bta_ag_do_disc(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK service) {
  tSDP_UUID_VAL uuid_list[2];
  memset(uuid_list, 0, sizeof uuid_list);
  uint16_t num_uuid = 1;
  const uint16_t *attrs = nullptr;
  uint16_t num_attrs = 0;
  const bool initiator = p_scb->role == BTA_AG_INT;
  // Hands-free wins when both bits are set, so one call searches for one service.
  // bta_ag_sdp_find_attr tests in the same order; if the two differed, it would look for a UUID
  // that was not requested.
  if (service & BTA_AG_HFP_SERVICE_MASK) {
    uuid_list[0].len = 2;
    uuid_list[0].uu.uuid16 = UUID_SERVCLASS_HF_HANDSFREE;
    // The acceptor needs no channel.
    attrs = initiator ? kHfpInitiatorAttrs.data() : kHfpAcceptorAttrs.data();
    num_attrs = static_cast<uint16_t>(initiator ? kHfpInitiatorAttrs.size() : kHfpAcceptorAttrs.size());
  } else if ((service & BTA_AG_HSP_SERVICE_MASK) && initiator) {
    uuid_list[0].len = 2;
    uuid_list[0].uu.uuid16 = UUID_SERVCLASS_HEADSET;
    if (p_scb->hsp_version >= BTA_AG_HSP_VERSION_1_2) {
      uuid_list[1].len = 2;
      uuid_list[1].uu.uuid16 = UUID_SERVCLASS_HEADSET_HS;
      num_uuid = 2;
    }
    attrs = kHspAttrs.data();
    num_attrs = static_cast<uint16_t>(kHspAttrs.size());
  } else {
    // An acceptor does not search a headset.
    return;
  }

  // SDP fills this buffer after the call has returned, so the link keeps it until bta_ag_free_db.
  // The old pointer is overwritten unread: an earlier database has to be freed first.
  p_scb->p_disc_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_AG_DISC_DB_SIZE));
  const bool started =
      p_scb->p_disc_db != nullptr &&
      SDP_InitDiscoveryDb(p_scb->p_disc_db, BTA_AG_DISC_DB_SIZE, num_uuid, uuid_list, num_attrs, attrs) &&
      SDP_ServiceSearchAttributeRequest(p_scb->peer_addr, p_scb->p_disc_db,
                                        bta_ag_sdp_cback_tbl[bta_ag_scb_to_idx(p_scb) - 1]);
  if (started) return;
  APPL_TRACE_ERROR("%s: the search for handle %d did not start", __func__, bta_ag_scb_to_idx(p_scb));
  // The pointer is cleared before the event is raised, so whatever handles the failure finds no
  // database.
  if (p_scb->p_disc_db != nullptr) {
    GKI_freebuf(p_scb->p_disc_db);
    p_scb->p_disc_db = nullptr;
  }
  bta_ag_sm_execute_bare(p_scb, BTA_AG_DISC_FAIL_EVT);
}

// Hands over only the status; the database stays with the link. The link is looked up afresh by
// handle, and the result is dropped if there is none. The event follows the role at completion,
// not the one at the start of the search.
void bta_ag_sdp_cback(uint16_t status, uint8_t idx) {
  APPL_TRACE_DEBUG("bta_ag_sdp_cback status:0x%x", status);
  tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(idx);
  if (p_scb == nullptr) return;
  const uint16_t event = p_scb->role == BTA_AG_INT ? BTA_AG_DISC_INT_RES_EVT : BTA_AG_DISC_ACP_RES_EVT;
  auto *p_msg = static_cast<tBTA_AG_DISC_RESULT *>(bta_ag_new_msg(event, idx, sizeof(tBTA_AG_DISC_RESULT)));
  if (p_msg == nullptr) return;
  p_msg->status = status;
  bta_sys_sendmsg(p_msg);
}

// Stops at the first usable record, with peer_scn also filled in for an initiator. A false return
// can still have reset peer_version to the default set below. The database is left in place.
bool bta_ag_sdp_find_attr(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK service) {
  if (p_scb->p_disc_db == nullptr) return false;
  uint16_t uuid = 0;
  if (service & BTA_AG_HFP_SERVICE_MASK) {
    uuid = UUID_SERVCLASS_HF_HANDSFREE;
    p_scb->peer_version = BTA_AG_HFP_DEFAULT_PEER_VERSION;
  } else if ((service & BTA_AG_HSP_SERVICE_MASK) && p_scb->role == BTA_AG_INT) {
    uuid = UUID_SERVCLASS_HEADSET_HS;
    p_scb->peer_version = BTA_AG_HSP_VERSION_1_0;
  } else {
    return false;
  }

  for (const tSDP_DB_REC *p_rec = nullptr;;) {
    // p_rec is both cursor and result: null starts at the head of the database, and a record makes
    // the search go on after it. That is how a record refused by use_record is passed over.
    p_rec = SDP_FindServiceInDb(p_scb->p_disc_db, uuid, p_rec);
    if (p_rec == nullptr) {
      // A headset without the newer record: its older one.
      if (uuid == UUID_SERVCLASS_HEADSET_HS) {
        // p_rec is null here, so the older UUID is searched from the head again. The changed uuid
        // also ends the loop: the next null takes the return below.
        uuid = UUID_SERVCLASS_HEADSET;
        continue;
      }
      return false;
    }
    if (!use_record(p_scb, p_rec)) continue;

    if (uuid == UUID_SERVCLASS_HF_HANDSFREE) {
      SDP_FindProfileVersionInRec(p_rec, UUID_SERVCLASS_HF_HANDSFREE, &p_scb->peer_version);
      // Features "AT+BRSF" has given stand.
      const tSDP_DB_ATTR *p_features = utl_sdp_attr_of_form(p_rec, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2);
      if (p_features != nullptr && p_scb->peer_features == 0) p_scb->peer_features = p_features->attr_value.u16;
    } else {
      SDP_FindProfileVersionInRec(p_rec, UUID_SERVCLASS_HEADSET, &p_scb->peer_version);
      const tSDP_DB_ATTR *p_volume = utl_sdp_attr_of_form(p_rec, ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL, BOOLEAN_DESC_TYPE, 1);
      // A missing attribute, one of another form and a false value all clear the bit, so support
      // noted earlier does not linger; the other feature bits are kept.
      if (p_volume != nullptr && p_volume->attr_value.u8) {
        p_scb->peer_features |= BTA_AG_PEER_FEAT_VOL;
      } else {
        p_scb->peer_features &= static_cast<uint16_t>(~BTA_AG_PEER_FEAT_VOL);
      }
    }
    APPL_TRACE_DEBUG("%s: peer_version=0x%x peer_features=0x%x", __func__, p_scb->peer_version,
                     p_scb->peer_features);
    return true;
  }
}

// Records found in the database lie inside this buffer, so none may be used afterwards. A second
// call does nothing.
void bta_ag_free_db(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  if (p_scb->p_disc_db == nullptr) return;
  GKI_freebuf(p_scb->p_disc_db);
  p_scb->p_disc_db = nullptr;
}

}  // extern "C"
