// Starting and cancelling searches: the caller's discovery database made
// ready, a connection block taken for the search, and a search ended early.
#include <string.h>

#include <utility>

#include "sdp_int.h"

namespace {

// Ascending; after every swap the pass starts again from the beginning.
void sdp_sort_attr_filters(uint16_t *p_ids, uint16_t num) {
  // Writing i + 1 < num keeps zero or one entry from being touched. {3, 1, 2} becomes {1, 3, 2},
  // restarts, becomes {1, 2, 3}, and then passes through. Equal neighbours are not swapped, so
  // duplicates cannot keep the loop going.
  for (uint16_t i = 0; i + 1 < num;) {
    if (p_ids[i] > p_ids[i + 1]) {
      std::swap(p_ids[i], p_ids[i + 1]);
      i = 0;
    } else {
      ++i;
    }
  }
}

// The completion a search reports through; exactly one is set.
struct SdpSearchDone {
  tSDP_DISC_DONE_CBACK *p_cb;
  tSDP_DISC_DONE_CBACK_UD *p_cb_ud;
  tSDP_DISC_DONE_CBACK_ADDR *p_cb_addr;
  // Passed as 0 with the plain p_cb, whose entry points have no such argument.
  uint32_t user_data;
};

// Takes a block for the search and opens its channel; false when none
// could be started.
bool sdp_start_search(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, bool is_attr_search, const SdpSearchDone &done) {
  // A false return means that no search was set up, and the completion is not called from here.
  if (p_bd_addr == nullptr || p_db == nullptr) return false;
  tSDP_CONN *p_ccb = sdp_conn_originate(p_bd_addr);
  if (p_ccb == nullptr) return false;
  // The block exists only once sdp_conn_originate has returned, so the search details are filled
  // in afterwards.
  p_ccb->disc_state = SDP_DISC_WAIT_CONN;
  // The database is held by pointer, not copied: it must stay in place until the search ends, and
  // it is also the key by which SDP_CancelServiceSearch finds the block.
  p_ccb->p_db = p_db;
  p_ccb->is_attr_search = is_attr_search;
  p_ccb->p_cb = done.p_cb;
  p_ccb->p_cb_ud = done.p_cb_ud;
  p_ccb->p_cb_addr = done.p_cb_addr;
  p_ccb->user_data = done.user_data;
  return true;
}

}  // namespace

extern "C" bool SDP_InitDiscoveryDb(tSDP_DISC_DB *p_db, uint32_t len, uint16_t num_uuid,
                                    const tSDP_UUID_VAL *p_uuid_list, uint16_t num_attr, const uint16_t *p_attr_list) {
  // The length must exceed the header, so that some space is left for results. The filter counts
  // are checked against the fixed arrays before copying, and a null list is accepted only with a
  // count of 0.
  if (p_db == nullptr || len <= sizeof(tSDP_DISC_DB) || num_uuid > SDP_MAX_UUID_FILTERS ||
      num_attr > SDP_MAX_ATTR_FILTERS || (num_uuid != 0 && p_uuid_list == nullptr) ||
      (num_attr != 0 && p_attr_list == nullptr)) {
    SDP_TRACE_ERROR("SDP_InitDiscoveryDb Illegal param: p_db 0x%x, len %d, num_uuid %d, num_attr %d",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_db)), static_cast<int>(len), num_uuid,
                    num_attr);
    return false;
  }
  // Clears the whole area, so results of an earlier search are lost and pointers into them become
  // useless.
  memset(p_db, 0, len);
  p_db->mem_size = len - static_cast<uint32_t>(sizeof(tSDP_DISC_DB));
  p_db->mem_free = p_db->mem_size;
  p_db->p_first_rec = nullptr;
  // Free space starts right behind the header in the caller's own memory, and mem_size counts only
  // that part.
  p_db->p_free_mem = reinterpret_cast<uint8_t *>(p_db + 1);

  p_db->num_uuid_filters = num_uuid;
  for (uint16_t i = 0; i < num_uuid; ++i) p_db->uuid_filters[i] = p_uuid_list[i];
  p_db->num_attr_filters = num_attr;
  for (uint16_t i = 0; i < num_attr; ++i) p_db->attr_filters[i] = p_attr_list[i];
  // Sorts the database's copy, leaving the caller's list in its own order.
  sdp_sort_attr_filters(p_db->attr_filters, num_attr);
  return true;
}

extern "C" bool SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *p_cb) {
  // The false flag asks for a service search only; the other three entry points ask for attributes
  // too and differ just in the form of their callback.
  return sdp_start_search(p_bd_addr, p_db, false, {p_cb, nullptr, nullptr, 0});
}

extern "C" bool SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db,
                                                  tSDP_DISC_DONE_CBACK *p_cb) {
  return sdp_start_search(p_bd_addr, p_db, true, {p_cb, nullptr, nullptr, 0});
}

extern "C" bool SDP_ServiceSearchAttributeRequest2(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db,
                                                   tSDP_DISC_DONE_CBACK_UD *p_cb, uint32_t user_data) {
  return sdp_start_search(p_bd_addr, p_db, true, {nullptr, p_cb, nullptr, user_data});
}

extern "C" bool SDP_ServiceSearchAttributeRequest3(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db,
                                                   tSDP_DISC_DONE_CBACK_ADDR *p_cb, uint32_t user_data) {
  return sdp_start_search(p_bd_addr, p_db, true, {nullptr, nullptr, p_cb, user_data});
}

extern "C" bool SDP_CancelServiceSearch(const tSDP_DISC_DB *p_db) {
  // The search is identified by its database, so false means that none is running with it.
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_db(p_db);
  if (p_ccb == nullptr) return false;
  // Marked first: a block still being set up is released by the disconnect.
  p_ccb->disc_state = SDP_DISC_WAIT_CANCEL;
  sdp_disconnect(p_ccb, SDP_CANCEL);
  return true;
}

extern "C" void SDP_SetIdleTimeout(const BD_ADDR, uint16_t) {}

/* ---- Lookups in a filled database ---- */

namespace {

// Type and length are packed in one field. The type tells which member of the attr_value union is
// in use, so it has to be tested before the value is read.
uint8_t sdp_attr_type(const tSDP_DB_ATTR *p_attr) { return SDP_DISC_ATTR_TYPE(p_attr->attr_len_type); }
uint16_t sdp_attr_len(const tSDP_DB_ATTR *p_attr) { return SDP_DISC_ATTR_LEN(p_attr->attr_len_type); }
bool sdp_is_seq(const tSDP_DB_ATTR *p_attr) { return sdp_attr_type(p_attr) == DATA_ELE_SEQ_DESC_TYPE; }
bool sdp_is_uuid(const tSDP_DB_ATTR *p_attr, uint16_t len) {
  // Testing the length along with the type is what makes it right to read u16, u32 or the 16 raw
  // bytes afterwards.
  return sdp_attr_type(p_attr) == UUID_DESC_TYPE && sdp_attr_len(p_attr) == len;
}
bool sdp_is_uuid16(const tSDP_DB_ATTR *p_attr, uint16_t uuid) {
  return sdp_is_uuid(p_attr, 2) && p_attr->attr_value.u16 == uuid;
}
// Gives the value's storage itself, for elements such as 128-bit UUIDs that are kept in place as
// bytes.
const uint8_t *sdp_attr_bytes(const tSDP_DB_ATTR *p_attr) {
  return reinterpret_cast<const uint8_t *>(&p_attr->attr_value);
}

// The children of a sequence or alternative, none for any other element.
const tSDP_DB_ATTR *sdp_children(const tSDP_DB_ATTR *p_attr) {
  const uint8_t type = sdp_attr_type(p_attr);
  // For other types p_sub_attr would be some other value read as a pointer, so null is returned
  // and the callers' loops simply do not run.
  return type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE ? p_attr->attr_value.p_sub_attr : nullptr;
}

tSDP_DB_REC *sdp_first_after(const tSDP_DISC_DB *p_db, const tSDP_DB_REC *p_start_rec) {
  if (p_db == nullptr) return nullptr;
  // The start record itself is left out, so a caller can pass the last hit to get the next one,
  // and null to begin.
  return p_start_rec != nullptr ? p_start_rec->p_next_rec : p_db->p_first_rec;
}

// The next record after the start for which `match` holds.
template <typename Match>
tSDP_DB_REC *sdp_find_rec(const tSDP_DISC_DB *p_db, const tSDP_DB_REC *p_start_rec, Match match) {
  for (tSDP_DB_REC *p_rec = sdp_first_after(p_db, p_start_rec); p_rec != nullptr; p_rec = p_rec->p_next_rec)
    if (match(p_rec)) return p_rec;
  return nullptr;
}

// Whether the record's Service Class ID List holds, among its direct
// elements, one for which `match` holds, or its Service ID does.
template <typename Match>
bool sdp_rec_has_service(const tSDP_DB_REC *p_rec, Match match) {
  const tSDP_DB_ATTR *p_list = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_CLASS_ID_LIST);
  // The Service ID is still tried when the list has no match, unlike in SDP_FindServiceInDb, where
  // a list that is a sequence settles the matter.
  if (p_list != nullptr && sdp_is_seq(p_list))
    for (const tSDP_DB_ATTR *p = sdp_children(p_list); p != nullptr; p = p->p_next_attr)
      if (match(p)) return true;
  const tSDP_DB_ATTR *p_id = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_ID);
  return p_id != nullptr && match(p_id);
}

// A 128-bit UUID element, least significant byte first.
void sdp_copy_uuid128_reversed(const tSDP_DB_ATTR *p_attr, tSDP_UUID_VAL *p_uuid) {
  const uint8_t *p = sdp_attr_bytes(p_attr);
  p_uuid->len = 16;
  // Output byte 0 comes from stored byte 15, so the order is turned round for the caller.
  for (int i = 0; i < 16; ++i) p_uuid->uu.uuid128[i] = p[15 - i];
}

// The first protocol layer of `p_list` (a list of layer sequences) that
// holds the UUID, with the unsigned integers that directly follow it.
bool sdp_fill_proto_elem(const tSDP_DB_ATTR *p_list, uint16_t layer_uuid, tSDP_PROTO_ENTRY *p_elem) {
  for (const tSDP_DB_ATTR *p_layer = sdp_children(p_list); p_layer != nullptr; p_layer = p_layer->p_next_attr) {
    // An element that is not a sequence ends the whole search, even if a later layer would match.
    if (!sdp_is_seq(p_layer)) return false;
    for (const tSDP_DB_ATTR *p = sdp_children(p_layer); p != nullptr; p = p->p_next_attr) {
      if (!sdp_is_uuid16(p, layer_uuid)) continue;
      p_elem->protocol_uuid = layer_uuid;
      // p_elem is written only once the layer is found, so a false return leaves it unchanged.
      p_elem->num_params = 0;
      // Parameters are taken until something other than an unsigned integer, the end of the layer
      // or the array limit. A layer of the RFCOMM UUID and a one-octet 5 gives num_params 1 and
      // params[0] 5.
      for (const tSDP_DB_ATTR *q = p->p_next_attr;
           q != nullptr && sdp_attr_type(q) == UINT_DESC_TYPE && p_elem->num_params < SDP_MAX_PROTOCOL_PARAMS;
           q = q->p_next_attr)
        p_elem->params[p_elem->num_params++] = sdp_attr_len(q) == 2 ? q->attr_value.u16 : q->attr_value.u8;
      return true;
    }
  }
  return false;
}

}  // namespace

// A null record gives null, so the lookups below can pass theirs on without a test. With a
// repeated ID the first attribute wins.
extern "C" tSDP_DB_ATTR *SDP_FindAttributeInRec(const tSDP_DB_REC *p_rec, uint16_t attr_id) {
  if (p_rec == nullptr) return nullptr;
  for (tSDP_DB_ATTR *p = p_rec->p_first_attr; p != nullptr; p = p->p_next_attr)
    if (p->attr_id == attr_id) return p;
  return nullptr;
}

extern "C" tSDP_DB_REC *SDP_FindAttributeInDb(const tSDP_DISC_DB *p_db, uint16_t attr_id,
                                             const tSDP_DB_REC *p_start_rec) {
  return sdp_find_rec(p_db, p_start_rec,
                      [&](const tSDP_DB_REC *p_rec) { return SDP_FindAttributeInRec(p_rec, attr_id) != nullptr; });
}

// In attribute order: a Service Class ID List that is a sequence decides
// the record; otherwise a 16-bit Service ID may.
extern "C" tSDP_DB_REC *SDP_FindServiceInDb(const tSDP_DISC_DB *p_db, uint16_t service_uuid,
                                           const tSDP_DB_REC *p_start_rec) {
  // A service UUID of 0 acts as a wildcard for any 16-bit UUID; the length test still applies.
  auto uuid16_matches = [service_uuid](const tSDP_DB_ATTR *p) {
    return sdp_is_uuid(p, 2) && (service_uuid == 0 || p->attr_value.u16 == service_uuid);
  };
  auto class_matches = [&](const tSDP_DB_ATTR *p) {
    if (sdp_attr_type(p) == UUID_DESC_TYPE) {
      // A search for the HDP profile is met by either of its two roles, which records list in
      // place of the profile itself.
      if (service_uuid == UUID_SERVCLASS_HDP_PROFILE && (sdp_is_uuid16(p, UUID_SERVCLASS_HDP_SOURCE) ||
                                                        sdp_is_uuid16(p, UUID_SERVCLASS_HDP_SINK))) {
        SDP_TRACE_DEBUG("SDP_FindServiceInDb found HDP source or sink\n");
        return true;
      }
      // At this level the wildcard 0 accepts a UUID of any length, while within a nested sequence
      // and for the Service ID it must be 16 bits long.
      return service_uuid == 0 || sdp_is_uuid16(p, service_uuid);
    }
    if (sdp_is_seq(p))
      for (const tSDP_DB_ATTR *q = sdp_children(p); q != nullptr; q = q->p_next_attr)
        if (uuid16_matches(q)) return true;
    return false;
  };
  return sdp_find_rec(p_db, p_start_rec, [&](const tSDP_DB_REC *p_rec) {
    for (const tSDP_DB_ATTR *p_attr = p_rec->p_first_attr; p_attr != nullptr; p_attr = p_attr->p_next_attr) {
      if (p_attr->attr_id == ATTR_ID_SERVICE_CLASS_ID_LIST && sdp_is_seq(p_attr)) {
        for (const tSDP_DB_ATTR *p = sdp_children(p_attr); p != nullptr; p = p->p_next_attr)
          if (class_matches(p)) return true;
        // Stops here, so a Service ID that comes after the list is not considered. One that came
        // before it has already had its chance.
        return false;
      }
      if (p_attr->attr_id == ATTR_ID_SERVICE_ID && uuid16_matches(p_attr)) return true;
    }
    return false;
  });
}

extern "C" tSDP_DB_REC *SDP_FindServiceInDb_128bit(const tSDP_DISC_DB *p_db, const tSDP_DB_REC *p_start_rec) {
  return sdp_find_rec(p_db, p_start_rec, [](const tSDP_DB_REC *p_rec) {
    // Only the size matters: any 128-bit UUID will do, and the caller reads the value from the
    // record found.
    return sdp_rec_has_service(p_rec, [](const tSDP_DB_ATTR *p) { return sdp_is_uuid(p, 16); });
  });
}

extern "C" tSDP_DB_REC *SDP_FindServiceUUIDInDb(const tSDP_DISC_DB *p_db, const tSDP_UUID_VAL *p_uuid,
                                               const tSDP_DB_REC *p_start_rec) {
  // Checked once here, because the inner match hands the pointer to sdpu_compare_uuid_with_attr
  // for each candidate.
  if (p_uuid == nullptr) return nullptr;
  return sdp_find_rec(p_db, p_start_rec, [p_uuid](const tSDP_DB_REC *p_rec) {
    return sdp_rec_has_service(p_rec, [p_uuid](const tSDP_DB_ATTR *p) { return sdpu_compare_uuid_with_attr(p_uuid, p); });
  });
}

// Returns the first UUID found in list order, with len telling the caller which union member was
// filled. p_uuid is left alone when the result is false.
extern "C" bool SDP_FindServiceUUIDInRec(const tSDP_DB_REC *p_rec, tSDP_UUID_VAL *p_uuid) {
  if (p_rec == nullptr || p_uuid == nullptr) return false;
  const tSDP_DB_ATTR *p_list = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_CLASS_ID_LIST);
  // The Service ID is a fallback for records without a class list, and only a 16-bit one counts. A
  // list that is there but yields nothing is not followed by it.
  if (p_list == nullptr) {
    const tSDP_DB_ATTR *p_id = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_ID);
    if (p_id == nullptr || !sdp_is_uuid(p_id, 2)) return false;
    p_uuid->len = 2;
    p_uuid->uu.uuid16 = p_id->attr_value.u16;
    return true;
  }
  if (!sdp_is_seq(p_list)) return false;
  for (const tSDP_DB_ATTR *p = sdp_children(p_list); p != nullptr; p = p->p_next_attr) {
    if (sdp_is_uuid(p, 2)) {
      p_uuid->len = 2;
      p_uuid->uu.uuid16 = p->attr_value.u16;
      return true;
    }
    if (sdp_is_uuid(p, 4)) {
      p_uuid->len = 4;
      p_uuid->uu.uuid32 = p->attr_value.u32;
      return true;
    }
    if (sdp_is_uuid(p, 16)) {
      // This size goes through the reversing copy, whereas the shorter ones are taken as numbers.
      sdp_copy_uuid128_reversed(p, p_uuid);
      return true;
    }
    if (sdp_is_seq(p)) {
      for (const tSDP_DB_ATTR *q = sdp_children(p); q != nullptr; q = q->p_next_attr) {
        // Inside a nested sequence only 16-bit UUIDs are taken; longer ones are passed over and
        // the outer loop goes on.
        if (sdp_is_uuid(q, 2)) {
          p_uuid->len = 2;
          p_uuid->uu.uuid16 = q->attr_value.u16;
          return true;
        }
      }
    }
  }
  return false;
}

extern "C" bool SDP_FindServiceUUIDInRec_128bit(const tSDP_DB_REC *p_rec, tSDP_UUID_VAL *p_uuid) {
  if (p_rec == nullptr || p_uuid == nullptr) return false;
  const tSDP_DB_ATTR *p_list = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_CLASS_ID_LIST);
  if (p_list != nullptr) {
    // Once a class list exists it decides the outcome, and the Service ID below is reached only
    // without one.
    if (!sdp_is_seq(p_list)) return false;
    for (const tSDP_DB_ATTR *p = sdp_children(p_list); p != nullptr; p = p->p_next_attr) {
      if (sdp_attr_type(p) != UUID_DESC_TYPE) continue;
      if (sdp_attr_len(p) == 16) sdp_copy_uuid128_reversed(p, p_uuid);
      return true;
    }
    return false;
  }
  const tSDP_DB_ATTR *p_id = SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_ID);
  if (p_id == nullptr || !sdp_is_uuid(p_id, 16)) return false;
  sdp_copy_uuid128_reversed(p_id, p_uuid);
  return true;
}

extern "C" bool SDP_FindProtocolListElemInRec(const tSDP_DB_REC *p_rec, uint16_t layer_uuid,
                                              tSDP_PROTO_ENTRY *p_elem) {
  if (p_elem == nullptr) return false;
  const tSDP_DB_ATTR *p_list = SDP_FindAttributeInRec(p_rec, ATTR_ID_PROTOCOL_DESC_LIST);
  // A null record or a missing attribute ends in false, as SDP_FindAttributeInRec returns null for
  // both.
  return p_list != nullptr && sdp_is_seq(p_list) && sdp_fill_proto_elem(p_list, layer_uuid, p_elem);
}

extern "C" bool SDP_FindAddProtoListsElemInRec(const tSDP_DB_REC *p_rec, uint16_t layer_uuid,
                                               tSDP_PROTO_ENTRY *p_elem) {
  if (p_elem == nullptr) return false;
  const tSDP_DB_ATTR *p_lists = SDP_FindAttributeInRec(p_rec, ATTR_ID_ADDITION_PROTO_DESC_LISTS);
  if (p_lists == nullptr || !sdp_is_seq(p_lists)) return false;
  // This attribute is one level deeper, a sequence of protocol lists, so each inner list is
  // searched in turn. An entry that is not a sequence is skipped here, while inside a list it
  // would end that list's search.
  for (const tSDP_DB_ATTR *p = sdp_children(p_lists); p != nullptr; p = p->p_next_attr)
    if (sdp_is_seq(p) && sdp_fill_proto_elem(p, layer_uuid, p_elem)) return true;
  return false;
}

extern "C" bool SDP_FindProfileVersionInRec(const tSDP_DB_REC *p_rec, uint16_t profile_uuid, uint16_t *p_version) {
  if (p_version == nullptr) return false;
  const tSDP_DB_ATTR *p_list = SDP_FindAttributeInRec(p_rec, ATTR_ID_BT_PROFILE_DESC_LIST);
  if (p_list == nullptr || !sdp_is_seq(p_list)) return false;
  for (const tSDP_DB_ATTR *p_prof = sdp_children(p_list); p_prof != nullptr; p_prof = p_prof->p_next_attr) {
    // A malformed entry ends the search at once, even if the wanted profile comes later.
    if (!sdp_is_seq(p_prof)) return false;
    for (const tSDP_DB_ATTR *p = sdp_children(p_prof); p != nullptr; p = p->p_next_attr) {
      if (!sdp_is_uuid16(p, profile_uuid)) continue;
      // The version is the element right behind the profile UUID: a pair of the UUID and a
      // two-octet 0x0107 yields 0x0107, which is version 1.7.
      const tSDP_DB_ATTR *p_ver = p->p_next_attr;
      // The first entry with the UUID decides: without a proper version the result is false, later
      // entries are not tried and *p_version is not written.
      if (p_ver == nullptr || sdp_attr_type(p_ver) != UINT_DESC_TYPE || sdp_attr_len(p_ver) != 2) return false;
      *p_version = p_ver->attr_value.u16;
      return true;
    }
  }
  return false;
}
