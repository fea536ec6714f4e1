// Extended inquiry response data: writing the local EIR to the controller,
// finding records in a peer's EIR, and the 46-bit service mask of the EIR
// UUID table in both directions.
#include <string.h>

#include <array>

#include "btm_int.h"
#include "byte_cursor.h"
#include "hcimsgs.h"

namespace {

// Entry n stands for bit n of the service mask.
constexpr std::array<uint16_t, BTM_EIR_MAX_SERVICES> BTM_EIR_UUID_LKUP_TBL = {
    0x1000, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109,  //
    0x110A, 0x110B, 0x110C, 0x110E, 0x1110, 0x1111, 0x1112, 0x1115, 0x1116, 0x1117,  //
    0x1118, 0x111A, 0x111B, 0x111C, 0x111D, 0x111E, 0x111F, 0x1120, 0x1122, 0x1123,  //
    0x1124, 0x1125, 0x1126, 0x1127, 0x112D, 0x112E, 0x112F, 0x1130, 0x1131, 0x1200,  //
    0x1303, 0x1304, 0x1132, 0x1133, 0x1401, 0x1402};

// The Bluetooth Base UUID 00000000-0000-1000-8000-00805F9B34FB, least
// significant byte first as 128-bit UUIDs travel in EIR.
constexpr std::array<uint8_t, 16> base_uuid = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Extended inquiry response: features page 0 byte 6 bit 0.
constexpr uint8_t kExtInqRspByte = 6;
// The same bit as kExtInqRsp in btm_features.h, so the two definitions must agree.
constexpr uint8_t kExtInqRspMask = 0x01;

// A linear search whose result is the table index, which is also the bit number in the service
// mask: 0x110E sits at index 13. A UUID outside the table gives -1, which callers must test before
// using it as a word index or shift count. Reordering the table changes the meaning of masks
// already built.
int eir_bit_of(uint16_t uuid16) {
  for (size_t i = 0; i < BTM_EIR_UUID_LKUP_TBL.size(); ++i)
    if (BTM_EIR_UUID_LKUP_TBL[i] == uuid16) return static_cast<int>(i);
  return -1;
}

// The mask is an array of 32-bit words, lowest bits first: bit 32 (UUID 0x1126) becomes word 1,
// bit 0. The bit must not be negative.
void set_bit(uint32_t *mask, int bit) { mask[bit / 32] |= 1u << (bit % 32); }

// UUIDs without a table entry are dropped silently, so a mask can hold fewer services than the
// list it was built from.
void add_uuid16(uint32_t *mask, uint16_t uuid16) {
  const int bit = eir_bit_of(uuid16);
  if (bit >= 0) set_bit(mask, bit);
}

}  // namespace

// Consumes p_buff unless it is null: it is freed here when the controller lacks the feature,
// otherwise handed to the HCI command. The caller must not use it afterwards in either case.
// BTM_SUCCESS means the command was passed on, not that the controller accepted it.
extern "C" tBTM_RESULT BTM_WriteEIR(BT_HDR *p_buff) {
  if (p_buff == nullptr) return BTM_ILLEGAL_VALUE;
  if ((btm_cb.devcb.local_lmp_features[0][kExtInqRspByte] & kExtInqRspMask) == 0) {
    GKI_freebuf(p_buff);
    return BTM_MODE_UNSUPPORTED;
  }
  BTM_TRACE_API("Write Extended Inquiry Response to controller");
  btsnd_hcic_write_ext_inquiry_response(p_buff, 1);  // FEC required
  return BTM_SUCCESS;
}

// Records are (length, type, value[length - 1]); a length of 0 ends the
// data. A record counts only when its whole value lies inside the 240 bytes.
extern "C" uint8_t *BTM_CheckEirData(uint8_t *p_eir, uint8_t type, uint8_t *p_length) {
  BTM_TRACE_API("BTM_CheckEirData type=0x%02X", type);
  // Cleared before any exit, so a failed search leaves a length of 0.
  if (p_length != nullptr) *p_length = 0;
  if (p_eir == nullptr) return nullptr;
  size_t pos = 0;
  while (pos < BTM_EIR_DATA_LEN) {
    const uint8_t length = p_eir[pos];
    if (length == 0) break;
    // The whole record takes 1 + length bytes. At pos 230 a length of 9 ends exactly at 240 and
    // passes, while 10 would reach 241 and stops the search. As length is at least 1 here, this
    // check also covers the read of the type byte below.
    if (pos + 1 + length > BTM_EIR_DATA_LEN) {
      BTM_TRACE_WARNING("EIR record at %u runs past the data: %u > %u", static_cast<unsigned>(pos),
                        static_cast<unsigned>(pos + 1 + length), BTM_EIR_DATA_LEN);
      break;
    }
    if (p_eir[pos + 1] == type) {
      // The length byte counts the type, hence the minus 1. A record of length 1 yields a non-null
      // pointer with length 0, and that pointer may be just past the data, so callers must check
      // the length before reading.
      if (p_length != nullptr) *p_length = static_cast<uint8_t>(length - 1);
      return p_eir + pos + 2;
    }
    pos += 1 + length;
  }
  return nullptr;
}

extern "C" bool BTM_HasEirService(const uint32_t *p_eir_uuid, uint16_t uuid16) {
  const int bit = eir_bit_of(uuid16);
  // The sign test has to come first, since shifting by a negative count is undefined.
  return bit >= 0 && (p_eir_uuid[bit / 32] & (1u << (bit % 32))) != 0;
}

// A clear bit proves absence only if the peer sent a complete 16-bit list; otherwise the answer is
// BTM_EIR_UNKNOWN. Both fields are filled by btm_set_eir_uuid.
extern "C" uint8_t BTM_HasInquiryEirService(const tBTM_INQ_RESULTS *p_results, uint16_t uuid16) {
  if (BTM_HasEirService(p_results->eir_uuid, uuid16)) return BTM_EIR_FOUND;
  return p_results->eir_complete_list ? BTM_EIR_NOT_FOUND : BTM_EIR_UNKNOWN;
}

extern "C" void BTM_AddEirService(uint32_t *p_eir_uuid, uint16_t uuid16) { add_uuid16(p_eir_uuid, uuid16); }

extern "C" void BTM_RemoveEirService(uint32_t *p_eir_uuid, uint16_t uuid16) {
  const int bit = eir_bit_of(uuid16);
  if (bit >= 0) p_eir_uuid[bit / 32] &= ~(1u << (bit % 32));
}

// Writes UUIDs in table order, low byte first, and advances *p past them; the buffer needs room
// for 2 * max_num_uuid16 bytes.
extern "C" uint8_t BTM_GetEirSupportedServices(const uint32_t *p_eir_uuid, uint8_t **p, uint8_t max_num_uuid16,
                                               uint8_t *p_num_uuid16) {
  *p_num_uuid16 = 0;
  for (int bit = 0; bit < BTM_EIR_MAX_SERVICES; ++bit) {
    if ((p_eir_uuid[bit / 32] & (1u << (bit % 32))) == 0) continue;
    // Tested only on finding another set bit. With a maximum of 2, two set bits still return the
    // complete type, while a third returns the "more" type with two written.
    if (*p_num_uuid16 >= max_num_uuid16) return BTM_EIR_MORE_16BITS_UUID_TYPE;
    const uint16_t uuid = BTM_EIR_UUID_LKUP_TBL[bit];
    (*p)[0] = static_cast<uint8_t>(uuid);
    (*p)[1] = static_cast<uint8_t>(uuid >> 8);
    *p += 2;
    ++*p_num_uuid16;
  }
  return BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
}

extern "C" uint8_t *btm_eir_get_uuid_list(uint8_t *p_eir, uint8_t uuid_size, uint8_t *p_num_uuid,
                                          uint8_t *p_uuid_list_type) {
  uint8_t complete, more;
  switch (uuid_size) {
    case 2:
      complete = BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
      break;
    case 4:
      complete = BTM_EIR_COMPLETE_32BITS_UUID_TYPE;
      break;
    case 16:
      complete = BTM_EIR_COMPLETE_128BITS_UUID_TYPE;
      break;
    default:
      *p_num_uuid = 0;
      // The list type is left unwritten on this path, so callers must check for null before using
      // it.
      return nullptr;
  }
  // Each incomplete-list type code is one below its complete one, for example 0x02 and 0x03 for
  // 16-bit UUIDs.
  more = static_cast<uint8_t>(complete - 1);
  uint8_t len = 0;
  uint8_t *list = BTM_CheckEirData(p_eir, complete, &len);
  *p_uuid_list_type = complete;
  // The incomplete list is consulted only when there is no complete one; the two are not merged.
  if (list == nullptr) {
    list = BTM_CheckEirData(p_eir, more, &len);
    *p_uuid_list_type = more;
  }
  *p_num_uuid = list != nullptr ? static_cast<uint8_t>(len / uuid_size) : 0;
  return list;
}

extern "C" uint8_t BTM_GetEirUuidList(uint8_t *p_eir, uint8_t uuid_size, uint8_t *p_num_uuid, uint8_t *p_uuid_list,
                                      uint8_t max_num_uuid) {
  uint8_t type = 0, found = 0;
  *p_num_uuid = 0;
  uint8_t *p = btm_eir_get_uuid_list(p_eir, uuid_size, &found, &type);
  if (p == nullptr) return 0;
  // Clamping keeps the copies below within the caller's array, which must hold max_num_uuid *
  // uuid_size bytes.
  if (found > max_num_uuid) {
    BTM_TRACE_WARNING("BTM_GetEirUuidList number of uuid in EIR = %d, size of uuid list = %d", found, max_num_uuid);
    found = max_num_uuid;
  }
  BTM_TRACE_DEBUG("BTM_GetEirUuidList type = %02X, number of uuid = %d", type, found);
  qx::ByteReader r(p, static_cast<size_t>(found) * uuid_size);
  for (uint8_t i = 0; i < found; ++i) {
    if (uuid_size == 2) {
      uint16_t u = 0;
      r.read_le16(&u);
      // memcpy because the byte array need not be aligned for a uint16_t; the value is stored in
      // host byte order.
      memcpy(p_uuid_list + i * 2, &u, 2);
    } else if (uuid_size == 4) {
      uint32_t u = 0;
      r.read_le32(&u);
      memcpy(p_uuid_list + i * 4, &u, 4);
    } else {
      // Only size 16 gets here, as other sizes made btm_eir_get_uuid_list return null.
      r.read_reversed(p_uuid_list + i * 16, 16);
    }
  }
  *p_num_uuid = found;
  return type;
}

// Rebuilds the mask and flags from scratch, merging the 16-, 32- and 128-bit lists into one mask.
// A null p_eir leaves them all clear. The const_cast only suits the lookup signatures; the data is
// not written.
extern "C" void btm_set_eir_uuid(const uint8_t *p_eir, tBTM_INQ_RESULTS *p_results) {
  uint8_t *eir = const_cast<uint8_t *>(p_eir);
  memset(p_results->eir_uuid, 0, sizeof(p_results->eir_uuid));
  p_results->eir_complete_list = 0;
  uint8_t num = 0, type = 0;
  uint8_t *p = btm_eir_get_uuid_list(eir, 2, &num, &type);
  if (p != nullptr) {
    // Only the 16-bit list sets this flag, and BTM_HasInquiryEirService relies on it for a
    // definite "not found".
    if (type == BTM_EIR_COMPLETE_16BITS_UUID_TYPE) p_results->eir_complete_list = 1;
    // The span is whole UUIDs only: a 5-byte value gives num 2, so 4 bytes are read and the odd
    // one is ignored.
    qx::ByteReader r(p, static_cast<size_t>(num) * 2);
    uint16_t u = 0;
    while (r.read_le16(&u)) add_uuid16(p_results->eir_uuid, u);
  }
  BTM_TRACE_API("btm_set_eir_uuid eir_complete_list=0x%02X", p_results->eir_complete_list);
  p = btm_eir_get_uuid_list(eir, 4, &num, &type);
  if (p != nullptr) {
    qx::ByteReader r(p, static_cast<size_t>(num) * 4);
    uint32_t u = 0;
    while (r.read_le32(&u))
      if (u != 0 && u < 0x10000) add_uuid16(p_results->eir_uuid, static_cast<uint16_t>(u));
  }
  p = btm_eir_get_uuid_list(eir, 16, &num, &type);
  if (p != nullptr) {
    for (uint8_t i = 0; i < num; ++i) {
      const uint8_t *u = p + i * 16;
      const uint16_t uuid16 = static_cast<uint16_t>(u[12] | (u[13] << 8));
      // A 128-bit UUID has a short form only if it matches the Base UUID outside bytes 12 and 13.
      // With u[12] 0x0B and u[13] 0x11 it is 0x110B, which sets bit 11.
      if (memcmp(u, base_uuid.data(), 12) == 0 && u[14] == 0 && u[15] == 0 && uuid16 != 0)
        add_uuid16(p_results->eir_uuid, uuid16);
    }
  }
  uint8_t name_len = 0;
  const uint8_t *name = BTM_CheckEirData(eir, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &name_len);
  if (name == nullptr) name = BTM_CheckEirData(eir, BTM_EIR_SHORTENED_LOCAL_NAME_TYPE, &name_len);
  // A name record with an empty value counts as no name.
  p_results->name_in_eir = (name != nullptr && name_len != 0) ? 1 : 0;
}
