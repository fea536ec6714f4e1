// Starting and cancelling searches: the caller's discovery database made
// ready, a connection block taken for the search, and a search ended early.
#include <string.h>

#include <utility>

#include "sdp_int.h"

namespace {

// Ascending; after every swap the pass starts again from the beginning.
void sdp_sort_attr_filters(uint16_t *p_ids, uint16_t num) {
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
  uint32_t user_data;
};

// Takes a block for the search and opens its channel; false when none
// could be started.
bool sdp_start_search(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, bool is_attr_search, const SdpSearchDone &done) {
  if (p_bd_addr == nullptr || p_db == nullptr) return false;
  tSDP_CONN *p_ccb = sdp_conn_originate(p_bd_addr);
  if (p_ccb == nullptr) return false;
  p_ccb->disc_state = SDP_DISC_WAIT_CONN;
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
  if (p_db == nullptr || len <= sizeof(tSDP_DISC_DB) || num_uuid > SDP_MAX_UUID_FILTERS ||
      num_attr > SDP_MAX_ATTR_FILTERS || (num_uuid != 0 && p_uuid_list == nullptr) ||
      (num_attr != 0 && p_attr_list == nullptr)) {
    SDP_TRACE_ERROR("SDP_InitDiscoveryDb Illegal param: p_db 0x%x, len %d, num_uuid %d, num_attr %d",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_db)), static_cast<int>(len), num_uuid,
                    num_attr);
    return false;
  }
  memset(p_db, 0, len);
  p_db->mem_size = len - static_cast<uint32_t>(sizeof(tSDP_DISC_DB));
  p_db->mem_free = p_db->mem_size;
  p_db->p_first_rec = nullptr;
  p_db->p_free_mem = reinterpret_cast<uint8_t *>(p_db + 1);

  p_db->num_uuid_filters = num_uuid;
  for (uint16_t i = 0; i < num_uuid; ++i) p_db->uuid_filters[i] = p_uuid_list[i];
  p_db->num_attr_filters = num_attr;
  for (uint16_t i = 0; i < num_attr; ++i) p_db->attr_filters[i] = p_attr_list[i];
  sdp_sort_attr_filters(p_db->attr_filters, num_attr);
  return true;
}

extern "C" bool SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *p_cb) {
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
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_db(p_db);
  if (p_ccb == nullptr) return false;
  // Marked first: a block still being set up is released by the disconnect.
  p_ccb->disc_state = SDP_DISC_WAIT_CANCEL;
  sdp_disconnect(p_ccb, SDP_CANCEL);
  return true;
}
