// The phonebook application parameters the client writes into its GETs and
// reads from a phone's answers, and the map from OBEX response codes to the
// client's statuses.
#include <string.h>

#include "bta_ftc_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "byte_cursor.h"

namespace {

// tag(1) len(1) value(len), the value big-endian.
bool put_item(qx::ByteWriter *p_w, uint8_t tag, uint8_t len, uint32_t value) {
  bool ok = p_w->write_u8(tag) && p_w->write_u8(len);
  for (int b = len - 1; b >= 0 && ok; --b) ok = p_w->write_u8(static_cast<uint8_t>(value >> (8 * b)));
  return ok;
}

}  // namespace

extern "C" tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t obx_status) {
  switch (obx_status) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK:
      return BTA_FTC_OK;
    case 0x41:
      return BTA_FTC_NO_PERMISSION;
    case 0x44:
      return BTA_FTC_NOT_FOUND;
    case 0x4A:
      return BTA_FTC_ABORTED;
    case 0x4D:
    case 0x60:
      return BTA_FTC_FULL;
    case 0x53:
      return BTA_FTC_SERVICE_UNAVL;
    default:
      APPL_TRACE_ERROR("bta_ftc_convert_obx_to_ftc_status %d", obx_status);
      return BTA_FTC_FAIL;
  }
}

// Filter(8) when asked, Format(1), MaxListCount(2), ListStartOffset(2).
extern "C" uint16_t bta_ftc_write_get_params(uint8_t *p_out, uint16_t size, uint8_t obj_type,
                                             const tBTA_FTC_GET_PARAM *p_param) {
  if (p_param == nullptr) return 0;
  qx::ByteWriter w(p_out, size);
  const bool pb = obj_type == BTA_FTC_GET_PB;
  if (pb && p_param->max_list_count == 0) {
    put_item(&w, BTA_FTC_APH_MAX_LIST_COUNT, 2, 0);
    if (p_param->list_start_offset != 0) put_item(&w, BTA_FTC_APH_LIST_STOFF, 2, p_param->list_start_offset);
  } else {
    if (p_param->filter != 0) {
      // Eight bytes: the four high ones 0, then the 32-bit filter.
      w.write_u8(BTA_FTC_APH_FILTER);
      w.write_u8(8);
      w.write_be32(0);
      w.write_be32(p_param->filter);
      if (p_param->format < 2) put_item(&w, BTA_FTC_APH_FORMAT, 1, p_param->format);
    }
    if (pb) {
      put_item(&w, BTA_FTC_APH_MAX_LIST_COUNT, 2, p_param->max_list_count);
      if (p_param->list_start_offset != 0) put_item(&w, BTA_FTC_APH_LIST_STOFF, 2, p_param->list_start_offset);
    }
  }
  return w.ok() ? static_cast<uint16_t>(size - w.remaining()) : 0;
}

// Order(1), SearchValue(n), SearchAttribute(1), MaxListCount(2),
// ListStartOffset(2), each under its condition.
extern "C" uint16_t bta_ftc_write_list_params(uint8_t *p_out, uint16_t size, const tBTA_FTC_LST_PARAM *p_param) {
  if (p_param == nullptr) return 0;
  qx::ByteWriter w(p_out, size);
  if (p_param->order < 3) put_item(&w, BTA_FTC_APH_ORDER, 1, p_param->order);
  if (p_param->p_value != nullptr) {
    const size_t len = strnlen(p_param->p_value, 255);
    w.write_u8(BTA_FTC_APH_SEARCH_VALUE);
    w.write_u8(static_cast<uint8_t>(len));
    w.write_bytes(reinterpret_cast<const uint8_t *>(p_param->p_value), len);
  }
  if (p_param->attribute < 3) put_item(&w, BTA_FTC_APH_SEARCH_ATTR, 1, p_param->attribute);
  if (p_param->max_list_count != 0xFFFF) put_item(&w, BTA_FTC_APH_MAX_LIST_COUNT, 2, p_param->max_list_count);
  if (p_param->list_start_offset != 0) put_item(&w, BTA_FTC_APH_LIST_STOFF, 2, p_param->list_start_offset);
  return w.ok() ? static_cast<uint16_t>(size - w.remaining()) : 0;
}

// Items tag(1) len(1) value(len). A phone's item of another length than its
// tag's is skipped as an unknown one would be; the first item that does not
// lie inside the header ends the reading.
extern "C" tBTA_FTC_PB_PARAM *bta_ftc_read_pbap_params(tBTA_FTC_PB_PARAM *p_param, const uint8_t *p_hdr,
                                                       uint16_t len) {
  memset(p_param, 0, sizeof(*p_param));
  qx::ByteReader r(p_hdr, len);
  while (r.has(1)) {
    uint8_t tag = 0;
    uint8_t item_len = 0;
    if (!r.read_u8(&tag) || !r.read_u8(&item_len) || !r.has(item_len)) {
      APPL_TRACE_WARNING("bta_ftc_read_pbap_params: item 0x%02x runs past the header", tag);
      break;
    }
    if (tag == BTA_FTC_APH_PB_SIZE && item_len == 2) {
      r.read_be16(&p_param->pb_size);
      p_param->pb_size_exist = 1;
    } else if (tag == BTA_FTC_APH_NEW_MISSED_CALL && item_len == 1) {
      r.read_u8(&p_param->new_missed_calls);
      p_param->nmc_exist = 1;
    } else {
      r.skip(item_len);
    }
  }
  return p_param;
}

extern "C" tBTA_FTC_PB_PARAM *bta_ftc_proc_pbap_param(tBTA_FTC_PB_PARAM *p_param, BT_HDR *p_pkt) {
  uint8_t *p_hdr = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_hdr, &len, 0)) return nullptr;
  return bta_ftc_read_pbap_params(p_param, p_hdr, len);
}
