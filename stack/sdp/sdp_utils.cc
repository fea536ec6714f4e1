// SDP's connection table and its one completion per block; data elements:
// reading an element's header, writing a stored attribute as an attribute
// entry, and comparing UUIDs across their 2-, 4- and 16-byte forms.
#include <string.h>

#include "btu.h"
#include "byte_cursor.h"
#include "sdp_int.h"

/* ---- The connection table ---- */

extern "C" tSDP_CONN *sdpu_allocate_ccb(void) {
  for (tSDP_CONN &ccb : sdp_cb.ccb) {
    if (ccb.con_state != SDP_STATE_IDLE) continue;
    memset(&ccb, 0, sizeof(ccb));
    ccb.timer_entry.param = reinterpret_cast<uintptr_t>(&ccb);
    return &ccb;
  }
  return nullptr;
}

extern "C" void sdpu_release_ccb(tSDP_CONN *p_ccb) {
  btu_stop_timer(&p_ccb->timer_entry);
  btu_stop_quick_timer(&p_ccb->retry_timer);
  p_ccb->con_state = SDP_STATE_IDLE;
  p_ccb->is_attr_search = false;
  if (p_ccb->rsp_list != nullptr) {
    SDP_TRACE_DEBUG("releasing SDP rsp_list");
    GKI_freebuf(p_ccb->rsp_list);
    p_ccb->rsp_list = nullptr;
  }
  if (p_ccb->cont_info.p_scratch != nullptr) {
    GKI_freebuf(p_ccb->cont_info.p_scratch);
    p_ccb->cont_info.p_scratch = nullptr;
  }
}

extern "C" tSDP_CONN *sdpu_find_ccb_by_cid(uint16_t cid) {
  if (cid == 0) return nullptr;
  for (tSDP_CONN &ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE && ccb.connection_id == cid) return &ccb;
  return nullptr;
}

extern "C" tSDP_CONN *sdpu_find_ccb_by_db(const tSDP_DISC_DB *p_db) {
  if (p_db == nullptr) return nullptr;
  for (tSDP_CONN &ccb : sdp_cb.ccb)
    if (ccb.con_state != SDP_STATE_IDLE && ccb.p_db == p_db) return &ccb;
  return nullptr;
}

// The block is free again before its owner hears of the ending, so that the
// callback can start its next search at once.
extern "C" void sdpu_complete_ccb(tSDP_CONN *p_ccb, uint16_t status) {
  tSDP_DISC_DONE_CBACK *const p_cb = p_ccb->p_cb;
  tSDP_DISC_DONE_CBACK_UD *const p_cb_ud = p_ccb->p_cb_ud;
  tSDP_DISC_DONE_CBACK_ADDR *const p_cb_addr = p_ccb->p_cb_addr;
  const uint32_t user_data = p_ccb->user_data;
  BD_ADDR bd_addr;
  memcpy(bd_addr, p_ccb->device_address, sizeof(bd_addr));

  sdpu_release_ccb(p_ccb);

  if (p_cb != nullptr) {
    p_cb(status);
  } else if (p_cb_ud != nullptr) {
    p_cb_ud(status, user_data);
  } else if (p_cb_addr != nullptr) {
    p_cb_addr(status, bd_addr, user_data);
  }
}

/* ---- Data elements ---- */

extern "C" const uint8_t sdp_base_uuid[SDP_UUID_BASE_LEN] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

namespace sdp {

// header(1) [length(1|2|4)] data(len)
bool sdpu_read_element_header(const uint8_t *p, size_t avail, ElementHeader *p_hdr) {
  qx::ByteReader r(p, avail);
  uint8_t header = 0;
  if (!r.read_u8(&header)) return false;
  p_hdr->type = header >> 3;
  p_hdr->size_index = header & 0x07;
  switch (p_hdr->size_index) {
    case SIZE_ONE_BYTE: p_hdr->len = 1; break;
    case SIZE_TWO_BYTES: p_hdr->len = 2; break;
    case SIZE_FOUR_BYTES: p_hdr->len = 4; break;
    case SIZE_EIGHT_BYTES: p_hdr->len = 8; break;
    case SIZE_SIXTEEN_BYTES: p_hdr->len = 16; break;
    case SIZE_IN_NEXT_BYTE: {
      uint8_t len = 0;
      if (!r.read_u8(&len)) return false;
      p_hdr->len = len;
      break;
    }
    case SIZE_IN_NEXT_WORD: {
      uint16_t len = 0;
      if (!r.read_be16(&len)) return false;
      p_hdr->len = len;
      break;
    }
    default: {  // SIZE_IN_NEXT_LONG: only the low 16 bits count
      uint32_t len = 0;
      if (!r.read_be32(&len)) return false;
      p_hdr->len = len & 0xFFFF;
      break;
    }
  }
  // A nil element carries no data: what follows its header is the next
  // element.
  if (p_hdr->type == NULL_DESC_TYPE) p_hdr->len = 0;
  p_hdr->header_len = avail - r.remaining();
  return r.remaining() >= p_hdr->len;
}

int sdpu_fixed_size_index(uint32_t len) {
  switch (len) {
    case 1: return SIZE_ONE_BYTE;
    case 2: return SIZE_TWO_BYTES;
    case 4: return SIZE_FOUR_BYTES;
    case 8: return SIZE_EIGHT_BYTES;
    case 16: return SIZE_SIXTEEN_BYTES;
    default: return -1;
  }
}

}  // namespace sdp

namespace {

bool sdpu_is_explicit_length_type(uint8_t type) {
  return type == TEXT_STR_DESC_TYPE || type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE ||
         type == URL_DESC_TYPE;
}

// Bytes of the value element's header. Any type whose value is longer than
// a length byte can hold takes a 2-byte length, so the element always says
// how long it is.
uint32_t sdpu_value_header_len(const tSDP_LOCAL_ATTR *p_attr) {
  if (!sdpu_is_explicit_length_type(p_attr->type) && sdp::sdpu_fixed_size_index(p_attr->len) >= 0) return 1;
  return p_attr->len > 0xFF ? 3 : 2;
}

}  // namespace

extern "C" void sdpu_uuid16_to_uuid128(uint16_t uuid16, uint8_t p_uuid128[SDP_UUID_BASE_LEN]) {
  memcpy(p_uuid128, sdp_base_uuid, SDP_UUID_BASE_LEN);
  p_uuid128[2] = static_cast<uint8_t>(uuid16 >> 8);
  p_uuid128[3] = static_cast<uint8_t>(uuid16);
}

extern "C" bool sdpu_compare_uuid_arrays(const uint8_t *p_uuid1, uint32_t len1, const uint8_t *p_uuid2, uint16_t len2) {
  auto valid = [](uint32_t len) { return len == 2 || len == 4 || len == 16; };
  if (p_uuid1 == nullptr || p_uuid2 == nullptr || !valid(len1) || !valid(len2)) {
    SDP_TRACE_ERROR("%s: invalid length", __func__);
    return false;
  }
  if (len1 == len2) return memcmp(p_uuid1, p_uuid2, len1) == 0;
  // A 16-bit UUID is a 32-bit one whose first two bytes are 0.
  if (len1 == 2 && len2 == 4) return p_uuid2[0] == 0 && p_uuid2[1] == 0 && memcmp(p_uuid1, p_uuid2 + 2, 2) == 0;
  if (len1 == 4 && len2 == 2) return p_uuid1[0] == 0 && p_uuid1[1] == 0 && memcmp(p_uuid1 + 2, p_uuid2, 2) == 0;
  // Otherwise the shorter one goes on the Base UUID: a 32-bit value takes
  // bytes 0-3, a 16-bit one bytes 2-3.
  const uint8_t *p_short = len1 < len2 ? p_uuid1 : p_uuid2;
  const uint32_t short_len = len1 < len2 ? len1 : len2;
  const uint8_t *p_long = len1 < len2 ? p_uuid2 : p_uuid1;
  uint8_t expanded[SDP_UUID_BASE_LEN];
  memcpy(expanded, sdp_base_uuid, SDP_UUID_BASE_LEN);
  memcpy(expanded + (short_len == 4 ? 0 : 2), p_short, short_len);
  return memcmp(expanded, p_long, SDP_UUID_BASE_LEN) == 0;
}

extern "C" uint32_t sdpu_get_attrib_entry_len(const tSDP_LOCAL_ATTR *p_attr) {
  return 3 + sdpu_value_header_len(p_attr) + p_attr->len;
}

// 0x09 attr_id(2) value_header(1|2|3) value(len)
extern "C" uint32_t sdpu_build_attrib_entry(uint8_t *p_out, size_t cap, const tSDP_LOCAL_ATTR *p_attr) {
  const uint32_t entry_len = sdpu_get_attrib_entry_len(p_attr);
  if (entry_len > cap) return 0;
  qx::ByteWriter w(p_out, cap);
  w.write_u8((UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES);
  w.write_be16(p_attr->id);
  const uint8_t type_bits = static_cast<uint8_t>(p_attr->type << 3);
  const int fixed = sdpu_is_explicit_length_type(p_attr->type) ? -1 : sdp::sdpu_fixed_size_index(p_attr->len);
  if (fixed >= 0) {
    w.write_u8(static_cast<uint8_t>(type_bits | fixed));
  } else if (p_attr->len > 0xFF) {
    w.write_u8(type_bits | SIZE_IN_NEXT_WORD);
    w.write_be16(static_cast<uint16_t>(p_attr->len));
  } else {
    w.write_u8(type_bits | SIZE_IN_NEXT_BYTE);
    w.write_u8(static_cast<uint8_t>(p_attr->len));
  }
  w.write_bytes(p_attr->value_ptr, p_attr->len);
  return w.ok() ? entry_len : 0;
}

extern "C" bool sdpu_compare_uuid_with_attr(const tSDP_UUID_VAL *p_uuid, const tSDP_DB_ATTR *p_attr) {
  if (p_uuid == nullptr || p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != UUID_DESC_TYPE)
    return false;
  if (SDP_DISC_ATTR_LEN(p_attr->attr_len_type) != p_uuid->len) return false;
  switch (p_uuid->len) {
    case 2: return p_attr->attr_value.u16 == p_uuid->uu.uuid16;
    case 4: return p_attr->attr_value.u32 == p_uuid->uu.uuid32;
    case 16: return memcmp(&p_attr->attr_value, p_uuid->uu.uuid128, 16) == 0;
    default: return false;
  }
}

extern "C" bool sdpu_compare_bt_uuids(const tSDP_UUID_VAL *p_uuid1, const tSDP_UUID_VAL *p_uuid2) {
  if (p_uuid1 == nullptr || p_uuid2 == nullptr || p_uuid1->len != p_uuid2->len) return false;
  switch (p_uuid1->len) {
    case 2: return p_uuid1->uu.uuid16 == p_uuid2->uu.uuid16;
    case 4: return p_uuid1->uu.uuid32 == p_uuid2->uu.uuid32;
    case 16: return memcmp(p_uuid1->uu.uuid128, p_uuid2->uu.uuid128, 16) == 0;
    default: return false;
  }
}
