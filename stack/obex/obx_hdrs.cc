// OBEX packets and their headers: making a packet, adding headers to one
// being built, and reading headers out of a received one. Every byte a
// reader looks at comes from a phone: each header the walk passes or returns
// is first checked to lie wholly inside the packet.
#include <string.h>

#include <algorithm>

#include "byte_cursor.h"
#include "obx_cb.h"

// opcode or response code (1), packet length (2, big-endian), then the
// CONNECT fields (4) or SETPATH fields (2), then the headers.
extern const uint8_t obx_hdr_start_offset[] = {
    0,  // no event: a packet being built has its headers from offset
    7,  // OBX_CONNECT_REQ_EVT
    3, 3, 3, 3,
    5,  // OBX_SETPATH_REQ_EVT
    3, 3,
    7,  // OBX_CONNECT_RSP_EVT
    3, 3, 3, 3, 3, 3, 3,
};

extern const uint8_t obx_rsp_code[] = {
    0x10,                                                                    // continue
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,                                // success
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35,                                      // redirection
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,  // client errors
    0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,              // ... and server errors
    0x60, 0x61,                                                              // database
};
extern const uint8_t obx_rsp_code_count = sizeof(obx_rsp_code);

namespace {

// The last event whose packet the readers read; ACTION responses are not.
constexpr uint16_t kObxLastReadEvent = 15;
constexpr uint16_t kObxMaxHdrLen = 0xFFFF;

uint16_t obx_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The headers of a packet: [begin, end).
struct ObxHdrSpan {
  uint8_t *begin = nullptr;
  uint8_t *end = nullptr;
};

// Where the headers of a packet lie: for event 0 its len bytes from offset;
// for events 1 to 15 from the header start to the end of the packet, none
// when the packet is no longer than its header start. False for any other
// event.
bool obx_hdr_span(obx_packet_t *p_pkt, ObxHdrSpan *p_span) {
  if (p_pkt == nullptr) return false;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  if (p_pkt->event == 0) {
    *p_span = {p, p + p_pkt->len};
    return true;
  }
  if (p_pkt->event > kObxLastReadEvent) return false;
  const uint16_t len = obx_pkt_len(p_pkt);
  const uint8_t start = obx_hdr_start_offset[p_pkt->event];
  *p_span = len > start ? ObxHdrSpan{p + start, p + len} : ObxHdrSpan{p, p};
  return true;
}

// The first header `id` at or after `from`, walking from the first header;
// *p_len its length. NULL when it is absent or a header before it does not
// fit.
uint8_t *obx_find_hdr(const ObxHdrSpan &span, uint8_t id, uintptr_t from, uint16_t *p_len) {
  for (uint8_t *p = span.begin; p < span.end;) {
    const uint16_t len = obx_read_header_len(p, static_cast<size_t>(span.end - p));
    if (len == 0) return nullptr;
    if (p[0] == id && reinterpret_cast<uintptr_t>(p) >= from) {
      if (p_len != nullptr) *p_len = len;
      return p;
    }
    p += len;
  }
  return nullptr;
}

uint8_t *obx_find_first(obx_packet_t *p_pkt, uint8_t id, ObxHdrSpan *p_span, uint16_t *p_len) {
  if (!obx_hdr_span(p_pkt, p_span)) return nullptr;
  return obx_find_hdr(*p_span, id, 0, p_len);
}

// The first header `id` when it is one with a length field (a Unicode or
// byte-sequence header): its value follows the 3-byte prefix.
uint8_t *obx_find_first_value(obx_packet_t *p_pkt, uint8_t id, ObxHdrSpan *p_span, uint16_t *p_len) {
  if ((id & OBX_HI_TYPE_MASK) > OBX_HI_TYPE_ARRAY) return nullptr;
  return obx_find_first(p_pkt, id, p_span, p_len);
}

/* ---- Adding ---- */

// Where a header of `need` bytes of class `cls` goes, or NULL when it may
// not be added.
uint8_t *obx_hdr_room(obx_packet_t *p_pkt, uint8_t id, uint8_t cls, uint32_t need) {
  if (p_pkt == nullptr || (id & OBX_HI_TYPE_MASK) != cls) return nullptr;
  if (need > kObxMaxHdrLen || need > p_pkt->layer_specific) return nullptr;
  return p_pkt->data + p_pkt->offset + p_pkt->len;
}

void obx_hdr_added(obx_packet_t *p_pkt, uint32_t len) {
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + len);
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific - len);
}

// id(1) len(2) units(2 each), high byte first.
bool obx_add_units(obx_packet_t *p_pkt, uint8_t id, const uint16_t *p_units, uint16_t count) {
  const uint32_t need = 3u + 2u * count;
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_UNIC, need);
  if (p == nullptr || (count != 0 && p_units == nullptr)) return false;
  qx::ByteWriter w(p, need);
  w.write_u8(id);
  w.write_be16(static_cast<uint16_t>(need));
  for (uint16_t i = 0; i < count; ++i) w.write_be16(p_units[i]);
  obx_hdr_added(p_pkt, need);
  OBX_TRACE_DEBUG("OBX_AddUnicodeHdr len: %d, size: %d, left: %d, id: 0x%x", count, static_cast<int>(need),
                  p_pkt->layer_specific, id);
  return true;
}

bool obx_add_empty_name(obx_packet_t *p_pkt) { return obx_add_units(p_pkt, OBX_HI_NAME, nullptr, 0); }

// Widens a text into `units` units of scratch, its NUL character included;
// returns the units written.
using ObxWiden = uint16_t (*)(uint16_t *p_scratch, uint16_t units, const char *p_text);

uint16_t obx_widen_utf8(uint16_t *p_scratch, uint16_t units, const char *p_text) {
  return utfc_8_to_16(p_scratch, units, reinterpret_cast<const uint8_t *>(p_text));
}
// Up to and with its NUL, so the NUL character is written.
uint16_t obx_widen_ascii(uint16_t *p_scratch, uint16_t units, const char *p_text) {
  return OBX_CharToWchar(p_scratch, p_text, units);
}

// A text as a Unicode header with its NUL character. A Name with no text, or
// no scratch buffer, is an empty Name.
bool obx_add_text(obx_packet_t *p_pkt, uint8_t id, const char *p_text, ObxWiden widen) {
  const bool empty_allowed = id == OBX_HI_NAME;
  if (p_pkt == nullptr) return false;
  if (p_text == nullptr) return empty_allowed && obx_add_empty_name(p_pkt);
  // At most one unit a byte, and the NUL.
  const size_t units = strlen(p_text) + 1;
  if (2 * units > kObxMaxHdrLen) return false;
  auto *p_scratch = static_cast<uint16_t *>(GKI_getbuf(static_cast<uint16_t>(2 * units)));
  if (p_scratch == nullptr) return empty_allowed && obx_add_empty_name(p_pkt);
  const uint16_t count = widen(p_scratch, static_cast<uint16_t>(units), p_text);
  const bool added = obx_add_units(p_pkt, id, p_scratch, count);
  GKI_freebuf(p_scratch);
  return added;
}

/* ---- Reading texts ---- */

// A scratch buffer for up to `chars` characters of the packet's headers and
// a NUL; never more than the packet can hold.
uint16_t *obx_text_scratch(obx_packet_t *p_pkt, uint32_t *p_chars) {
  ObxHdrSpan span;
  if (!obx_hdr_span(p_pkt, &span)) return nullptr;
  // Two bytes a character; the scratch's size stays a 16-bit one.
  const uint32_t most = std::min<uint32_t>(static_cast<uint32_t>(span.end - span.begin) / 2, kObxMaxHdrLen / 2 - 1);
  *p_chars = std::min(*p_chars, most);
  return static_cast<uint16_t *>(GKI_getbuf(static_cast<uint16_t>(2 * (*p_chars + 1))));
}

// The characters of every header `id` as UTF-8 (up to size characters) or as
// 8-bit text (at most size - 1), always ended by a NUL within size bytes.
bool obx_read_text(obx_packet_t *p_pkt, uint8_t id, char *p_out, uint16_t size, bool eight_bit) {
  if (p_out == nullptr || size == 0) return OBX_CheckHdr(p_pkt, id) != nullptr;
  p_out[0] = 0;
  if (OBX_CheckHdr(p_pkt, id) == nullptr) return false;
  uint32_t chars = eight_bit ? size - 1u : size;
  uint16_t *p_scratch = obx_text_scratch(p_pkt, &chars);
  if (p_scratch == nullptr) return false;
  uint16_t count = static_cast<uint16_t>(chars);
  OBX_ReadUnicodeHdr(p_pkt, id, p_scratch, &count);
  if (eight_bit) {
    p_scratch[count] = 0;
    OBX_WcharToChar(p_out, p_scratch, static_cast<uint16_t>(count + 1));
  } else {
    utfc_16_to_8(reinterpret_cast<uint8_t *>(p_out), size, p_scratch, count);
  }
  GKI_freebuf(p_scratch);
  return true;
}

}  // namespace

// The total length of the header at p of which `remain` bytes are in the
// packet, or 0 when it does not lie wholly inside them: a Unicode or byte
// sequence header is 3 bytes or more by its length field, a one-byte header
// 2 and a four-byte header 5.
extern "C" uint16_t obx_read_header_len(const uint8_t *p, size_t remain) {
  if (remain == 0) return 0;
  size_t len;
  switch (p[0] & OBX_HI_TYPE_MASK) {
    case OBX_HI_TYPE_BYTE:
      len = 2;
      break;
    case OBX_HI_TYPE_INT:
      len = 5;
      break;
    default:
      if (remain < 3) return 0;
      len = obx_be16(p + 1);
      if (len < 3) return 0;
      break;
  }
  return len <= remain ? static_cast<uint16_t>(len) : 0;
}


extern "C" uint16_t obx_pkt_len(const obx_packet_t *p_pkt) {
  if (p_pkt == nullptr || p_pkt->len < 3) return 0;
  return std::min(p_pkt->len, obx_be16(p_pkt->data + p_pkt->offset + 1));
}

/* ---- Packet creation ---- */

extern "C" obx_packet_t *OBX_HdrInit(obx_handle_t handle, uint16_t req_size) {
  const uint16_t mtu = OBX_HandleToMtu(handle);
  const uint32_t wanted = req_size > BT_HDR_SIZE ? req_size - BT_HDR_SIZE : 0;
  uint32_t pkt_size = std::min<uint32_t>(mtu, wanted) + BT_HDR_SIZE + OBX_HDR_OFFSET;
  obx_packet_t *p_pkt = nullptr;
  if (pkt_size >= OBX_LRG_DATA_POOL_SIZE) {
    if (GKI_poolfreecount(OBX_LRG_DATA_POOL_ID) != 0)
      p_pkt = static_cast<obx_packet_t *>(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
    if (p_pkt == nullptr) {
      OBX_TRACE_WARNING("Out of Large buffers. Trying pkt_size:%d", OBX_LRG_DATA_POOL_SIZE);
      pkt_size = OBX_LRG_DATA_POOL_SIZE;
      p_pkt = static_cast<obx_packet_t *>(GKI_getbuf(OBX_LRG_DATA_POOL_SIZE));
    }
  } else {
    p_pkt = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(pkt_size)));
  }
  if (p_pkt == nullptr) {
    OBX_TRACE_ERROR("OBX_HdrInit: No buffers for size (%d)", static_cast<int>(pkt_size));
    return nullptr;
  }
  const int32_t data_room = GKI_get_buf_size(p_pkt) - static_cast<int32_t>(BT_HDR_SIZE);
  const int32_t room = std::min<int32_t>(mtu, data_room) - OBX_HDR_ROOM_RESERVE;
  p_pkt->event = 0;
  p_pkt->len = 0;
  p_pkt->offset = OBX_HDR_OFFSET;
  p_pkt->layer_specific = static_cast<uint16_t>(std::max<int32_t>(room, 0));
  return p_pkt;
}

/* ---- Adding headers ---- */

// id(1) value(1)
extern "C" bool OBX_Add1ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t data) {
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_BYTE, 2);
  if (p == nullptr) return false;
  p[0] = id;
  p[1] = data;
  obx_hdr_added(p_pkt, 2);
  return true;
}

// id(1) value(4)
extern "C" bool OBX_Add4ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint32_t data) {
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_INT, 5);
  if (p == nullptr) return false;
  qx::ByteWriter w(p, 5);
  w.write_u8(id);
  w.write_be32(data);
  obx_hdr_added(p_pkt, 5);
  return true;
}

// id(1) len(2) bytes(len - 3)
extern "C" bool OBX_AddByteStrHdr(obx_packet_t *p_pkt, uint8_t id, const uint8_t *p_data, uint16_t len) {
  const uint32_t need = 3u + len;
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_ARRAY, need);
  if (p == nullptr) return false;
  qx::ByteWriter w(p, need);
  w.write_u8(id);
  w.write_be16(static_cast<uint16_t>(need));
  if (p_data != nullptr) w.write_bytes(p_data, len);
  obx_hdr_added(p_pkt, need);
  return true;
}

extern "C" bool OBX_AddUnicodeHdr(obx_packet_t *p_pkt, uint8_t id, const uint16_t *p_data, uint16_t len) {
  return obx_add_units(p_pkt, id, p_data, len);
}

// id(1) len(2) then per item: tag(1) len(1) value(len)
extern "C" bool OBX_AddTriplet(obx_packet_t *p_pkt, uint8_t id, const obx_triplet_t *p_triplet, uint8_t num) {
  if (num != 0 && p_triplet == nullptr) return false;
  uint32_t need = 3;
  for (uint8_t i = 0; i < num; ++i) {
    if (p_triplet[i].len != 0 && p_triplet[i].p_array == nullptr) return false;
    need += 2u + p_triplet[i].len;
  }
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_ARRAY, need);
  if (p == nullptr) return false;
  qx::ByteWriter w(p, need);
  w.write_u8(id);
  w.write_be16(static_cast<uint16_t>(need));
  for (uint8_t i = 0; i < num; ++i) {
    w.write_u8(p_triplet[i].tag);
    w.write_u8(p_triplet[i].len);
    w.write_bytes(p_triplet[i].p_array, p_triplet[i].len);
  }
  obx_hdr_added(p_pkt, need);
  return true;
}

extern "C" bool OBX_AddTypeHdr(obx_packet_t *p_pkt, const char *p_type) {
  if (p_type == nullptr) return false;
  const size_t len = strlen(p_type) + 1;
  if (len > kObxMaxHdrLen - 3) return false;
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TYPE, reinterpret_cast<const uint8_t *>(p_type), static_cast<uint16_t>(len));
}

extern "C" bool OBX_AddLengthHdr(obx_packet_t *p_pkt, uint32_t len) { return OBX_Add4ByteHdr(p_pkt, OBX_HI_LENGTH, len); }

extern "C" bool OBX_AddTargetHdr(obx_packet_t *p_pkt, const uint8_t *p_target, uint16_t len) {
  if (p_pkt == nullptr) return false;
  // First, or right after a Session Sequence Number header alone.
  const bool first = p_pkt->len == 0 || (p_pkt->len == 2 && p_pkt->data[p_pkt->offset] == OBX_HI_SESSION_SN);
  if (!first) {
    OBX_TRACE_ERROR("Target header must be the first:%d", p_pkt->len);
    return false;
  }
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TARGET, p_target, len);
}

extern "C" bool OBX_AddBodyHdr(obx_packet_t *p_pkt, const uint8_t *p_body, uint16_t len, bool end) {
  return OBX_AddByteStrHdr(p_pkt, end ? OBX_HI_BODY_END : OBX_HI_BODY, p_body, len);
}

extern "C" bool OBX_AddWhoHdr(obx_packet_t *p_pkt, const uint8_t *p_who, uint16_t len) {
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_WHO, p_who, len);
}

extern "C" bool OBX_AddAppParamHdr(obx_packet_t *p_pkt, const obx_triplet_t *p_triplet, uint8_t num) {
  return OBX_AddTriplet(p_pkt, OBX_HI_APP_PARMS, p_triplet, num);
}

extern "C" bool OBX_AddPermissionHdr(obx_packet_t *p_pkt, uint8_t user, uint8_t group, uint8_t other) {
  const uint32_t value = (static_cast<uint32_t>(user) << 16) | (static_cast<uint32_t>(group) << 8) | other;
  return OBX_Add4ByteHdr(p_pkt, OBX_HI_PERMISSION, value);
}

extern "C" bool OBX_AddTimeHdr(obx_packet_t *p_pkt, const char *p_time) {
  if (p_time == nullptr) return false;
  const size_t len = strlen(p_time);
  if (len > kObxMaxHdrLen - 3) return false;
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TIME, reinterpret_cast<const uint8_t *>(p_time), static_cast<uint16_t>(len));
}

extern "C" bool OBX_AddHttpHdr(obx_packet_t *p_pkt, const uint8_t *p_http, uint16_t len) {
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_HTTP, p_http, len);
}

extern "C" bool OBX_AddNameHdr(obx_packet_t *p_pkt, const uint16_t *p_name, uint16_t len) {
  return obx_add_units(p_pkt, OBX_HI_NAME, p_name, len);
}
extern "C" bool OBX_AddDescrHdr(obx_packet_t *p_pkt, const uint16_t *p_descr, uint16_t len) {
  return obx_add_units(p_pkt, OBX_HI_DESCRIPTION, p_descr, len);
}
extern "C" bool OBX_AddDestNameHdr(obx_packet_t *p_pkt, const uint16_t *p_dest, uint16_t len) {
  return obx_add_units(p_pkt, OBX_HI_DEST_NAME, p_dest, len);
}

extern "C" bool OBX_AddUtf8NameHdr(obx_packet_t *p_pkt, const char *p_name) {
  return obx_add_text(p_pkt, OBX_HI_NAME, p_name, obx_widen_utf8);
}
extern "C" bool OBX_AddUtf8DescrHdr(obx_packet_t *p_pkt, const char *p_descr) {
  return obx_add_text(p_pkt, OBX_HI_DESCRIPTION, p_descr, obx_widen_utf8);
}
extern "C" bool OBX_AddUtf8DestNameHdr(obx_packet_t *p_pkt, const char *p_dest) {
  return obx_add_text(p_pkt, OBX_HI_DEST_NAME, p_dest, obx_widen_utf8);
}
extern "C" bool OBX_AddAsciiNameHdr(obx_packet_t *p_pkt, const char *p_name) {
  return obx_add_text(p_pkt, OBX_HI_NAME, p_name, obx_widen_ascii);
}
extern "C" bool OBX_AddAsciiDescrHdr(obx_packet_t *p_pkt, const char *p_descr) {
  return obx_add_text(p_pkt, OBX_HI_DESCRIPTION, p_descr, obx_widen_ascii);
}
extern "C" bool OBX_AddAsciiDestNameHdr(obx_packet_t *p_pkt, const char *p_dest) {
  return obx_add_text(p_pkt, OBX_HI_DEST_NAME, p_dest, obx_widen_ascii);
}

extern "C" uint8_t *OBX_AddBodyStart(obx_packet_t *p_pkt, uint16_t *p_len) {
  if (p_pkt == nullptr || p_len == nullptr) {
    if (p_len != nullptr) *p_len = 0;
    return nullptr;
  }
  // The bytes go behind the 3-byte header OBX_AddBodyEnd writes.
  const uint16_t room = p_pkt->layer_specific;
  if (room < 3)
    *p_len = 0;
  else if (*p_len == 0 || *p_len >= room - 2)
    *p_len = static_cast<uint16_t>(room - 3);
  return p_pkt->data + p_pkt->offset + p_pkt->len + 3;
}

extern "C" uint8_t *OBX_AddByteStrStart(obx_packet_t *p_pkt, uint16_t *p_len) { return OBX_AddBodyStart(p_pkt, p_len); }

// id(1) len(2) in front of the body bytes at p_start
extern "C" bool OBX_AddBodyEnd(obx_packet_t *p_pkt, const uint8_t *p_start, uint16_t len, bool end) {
  const uint8_t id = end ? OBX_HI_BODY_END : OBX_HI_BODY;
  const uint32_t need = 3u + len;
  uint8_t *p = obx_hdr_room(p_pkt, id, OBX_HI_TYPE_ARRAY, need);
  if (p == nullptr || p_start != p + 3) return false;
  qx::ByteWriter w(p, 3);
  w.write_u8(id);
  w.write_be16(static_cast<uint16_t>(need));
  obx_hdr_added(p_pkt, need);
  return true;
}

/* ---- Reading headers ---- */

extern "C" uint8_t *OBX_CheckHdr(obx_packet_t *p_pkt, uint8_t id) {
  ObxHdrSpan span;
  return obx_find_first(p_pkt, id, &span, nullptr);
}

extern "C" uint8_t *OBX_CheckNext(obx_packet_t *p_pkt, const uint8_t *p_start, uint8_t id) {
  ObxHdrSpan span;
  if (!obx_hdr_span(p_pkt, &span)) return nullptr;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p_start);
  const uintptr_t end = reinterpret_cast<uintptr_t>(span.end);
  OBX_TRACE_DEBUG("OBX_CheckNext: remain: %d len:%d", from < end ? static_cast<int>(end - from) : 0, p_pkt->len);
  return obx_find_hdr(span, id, from, nullptr);
}

extern "C" uint16_t OBX_ReadHdrLen(obx_packet_t *p_pkt, uint8_t id) {
  ObxHdrSpan span;
  uint16_t len = 0;
  return obx_find_first(p_pkt, id, &span, &len) != nullptr ? len : 0xFFFF;
}

extern "C" uint16_t OBX_ReadNumHdrs(obx_packet_t *p_pkt, uint16_t *p_num_body) {
  uint16_t num = 0, num_body = 0;
  ObxHdrSpan span;
  if (obx_hdr_span(p_pkt, &span)) {
    for (uint8_t *p = span.begin; p < span.end;) {
      const uint16_t len = obx_read_header_len(p, static_cast<size_t>(span.end - p));
      if (len == 0) break;
      ++num;
      if (p[0] == OBX_HI_BODY || p[0] == OBX_HI_BODY_END) ++num_body;
      p += len;
    }
  }
  if (p_num_body != nullptr) *p_num_body = num_body;
  return num;
}

extern "C" bool OBX_Read1ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t *p_data) {
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_BYTE || p_data == nullptr) return false;
  const uint8_t *p = OBX_CheckHdr(p_pkt, id);
  if (p == nullptr) return false;
  *p_data = p[1];
  return true;
}

extern "C" bool OBX_Read4ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint32_t *p_data) {
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_INT || p_data == nullptr) return false;
  const uint8_t *p = OBX_CheckHdr(p_pkt, id);
  if (p == nullptr) return false;
  qx::ByteReader r(p + 1, 4);
  return r.read_be32(p_data);
}

extern "C" bool OBX_ReadByteStrHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t **p_data, uint16_t *p_len,
                                   uint8_t next) {
  if (p_data == nullptr || p_len == nullptr) return false;
  *p_data = nullptr;
  *p_len = 0;
  if (next == 0xFF) return false;
  ObxHdrSpan span;
  uint16_t len = 0;
  uint8_t *p = obx_find_first_value(p_pkt, id, &span, &len);
  if (p == nullptr) return false;
  // The n-th of an unbroken run of headers `id`.
  for (uint8_t i = 0; i < next; ++i) {
    uint8_t *q = p + len;
    const uint16_t q_len = q < span.end ? obx_read_header_len(q, static_cast<size_t>(span.end - q)) : 0;
    if (q_len == 0 || q[0] != id) return false;
    p = q;
    len = q_len;
  }
  *p_data = p + 3;
  *p_len = static_cast<uint16_t>(len - 3);
  return true;
}

extern "C" bool OBX_ReadUnicodeHdr(obx_packet_t *p_pkt, uint8_t id, uint16_t *p_data, uint16_t *p_len) {
  if (p_len == nullptr) return false;
  const uint16_t capacity = p_data != nullptr ? *p_len : 0;
  *p_len = 0;
  ObxHdrSpan span;
  uint16_t len = 0;
  uint8_t *p = obx_find_first_value(p_pkt, id, &span, &len);
  if (p == nullptr) return false;
  uint16_t copied = 0;
  // The characters of each header `id` in turn, while room remains.
  while (p != nullptr && copied < capacity) {
    qx::ByteReader r(p + 3, len - 3u);
    uint16_t unit;
    while (copied < capacity && r.read_be16(&unit)) p_data[copied++] = unit;
    p = obx_find_hdr(span, id, reinterpret_cast<uintptr_t>(p + len), &len);
  }
  *p_len = copied;
  return true;
}

extern "C" bool OBX_ReadTriplet(obx_packet_t *p_pkt, uint8_t id, obx_triplet_t *p_triplet, uint8_t *p_num) {
  if (p_num == nullptr) return false;
  const uint8_t capacity = p_triplet != nullptr ? *p_num : 0;
  *p_num = 0;
  ObxHdrSpan span;
  uint16_t len = 0;
  uint8_t *p = obx_find_first_value(p_pkt, id, &span, &len);
  if (p == nullptr) return false;
  // tag(1) len(1) value(len), each wholly inside the header's value
  qx::ByteReader r(p + 3, len - 3u);
  uint8_t count = 0;
  while (count < capacity) {
    uint8_t tag, item_len;
    if (!r.read_u8(&tag) || !r.read_u8(&item_len)) break;
    uint8_t *p_value = const_cast<uint8_t *>(r.ptr());
    if (!r.skip(item_len)) break;
    p_triplet[count] = {tag, item_len, p_value};
    ++count;
    OBX_TRACE_DEBUG("OBX_ReadTriplet: count: %d, tag: %x, len: %d", count, tag, item_len);
  }
  *p_num = count;
  return true;
}

extern "C" bool OBX_ReadActionIdHdr(obx_packet_t *p_pkt, uint8_t *p_action) {
  uint8_t action;
  if (p_action == nullptr || !OBX_Read1ByteHdr(p_pkt, OBX_HI_ACTION_ID, &action) || action > OBX_ACT_PERMISSION)
    return false;
  *p_action = action;
  return true;
}

extern "C" bool OBX_ReadTypeHdr(obx_packet_t *p_pkt, uint8_t **p_type, uint16_t *p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TYPE, p_type, p_len, 0);
}

extern "C" bool OBX_ReadLengthHdr(obx_packet_t *p_pkt, uint32_t *p_len) {
  return OBX_Read4ByteHdr(p_pkt, OBX_HI_LENGTH, p_len);
}

extern "C" bool OBX_ReadTargetHdr(obx_packet_t *p_pkt, uint8_t **p_target, uint16_t *p_len, uint8_t next) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TARGET, p_target, p_len, next);
}

extern "C" uint8_t OBX_ReadBodyHdr(obx_packet_t *p_pkt, uint8_t **p_body, uint16_t *p_len, bool *p_end) {
  uint8_t *p_b = nullptr, *p_e = nullptr;
  uint16_t len_b = 0, len_e = 0;
  const bool body = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY, &p_b, &len_b, 0);
  const bool body_end = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY_END, &p_e, &len_e, 0);
  const bool use_end = !body && body_end;
  if (p_body != nullptr) *p_body = use_end ? p_e : p_b;
  if (p_len != nullptr) *p_len = use_end ? len_e : len_b;
  if (p_end != nullptr) *p_end = use_end;
  return static_cast<uint8_t>(body + body_end);
}

extern "C" bool OBX_ReadWhoHdr(obx_packet_t *p_pkt, uint8_t **p_who, uint16_t *p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_WHO, p_who, p_len, 0);
}

extern "C" bool OBX_ReadAppParamHdr(obx_packet_t *p_pkt, uint8_t *p_tag, uint8_t **p_app_param, uint8_t *p_len,
                                    uint8_t next) {
  obx_triplet_t items[3];
  uint8_t num = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_APP_PARMS, items, &num) || next >= num) return false;
  if (p_tag != nullptr) *p_tag = items[next].tag;
  if (p_app_param != nullptr) *p_app_param = items[next].p_array;
  if (p_len != nullptr) *p_len = items[next].len;
  OBX_TRACE_DEBUG("OBX_ReadAppParamHdr: next: %d, tag: %x, len: %d", next, items[next].tag, items[next].len);
  return true;
}

extern "C" bool OBX_ReadPermissionHdr(obx_packet_t *p_pkt, uint8_t *p_user, uint8_t *p_group, uint8_t *p_other) {
  uint32_t value;
  if (!OBX_Read4ByteHdr(p_pkt, OBX_HI_PERMISSION, &value)) return false;
  if (p_user != nullptr) *p_user = static_cast<uint8_t>(value >> 16);
  if (p_group != nullptr) *p_group = static_cast<uint8_t>(value >> 8);
  if (p_other != nullptr) *p_other = static_cast<uint8_t>(value);
  return true;
}

extern "C" bool OBX_ReadTimeHdr(obx_packet_t *p_pkt, uint8_t **p_time, uint16_t *p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TIME, p_time, p_len, 0);
}

extern "C" bool OBX_ReadHttpHdr(obx_packet_t *p_pkt, uint8_t **p_http, uint16_t *p_len, uint8_t next) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_HTTP, p_http, p_len, next);
}

extern "C" bool OBX_ReadNameHdr(obx_packet_t *p_pkt, uint16_t *p_name, uint16_t *p_len) {
  return OBX_ReadUnicodeHdr(p_pkt, OBX_HI_NAME, p_name, p_len);
}
extern "C" bool OBX_ReadDescrHdr(obx_packet_t *p_pkt, uint16_t *p_descr, uint16_t *p_len) {
  return OBX_ReadUnicodeHdr(p_pkt, OBX_HI_DESCRIPTION, p_descr, p_len);
}
extern "C" bool OBX_ReadDestNameHdr(obx_packet_t *p_pkt, uint16_t *p_dest, uint16_t *p_len) {
  return OBX_ReadUnicodeHdr(p_pkt, OBX_HI_DEST_NAME, p_dest, p_len);
}

extern "C" bool OBX_ReadUtf8NameHdr(obx_packet_t *p_pkt, char *p_name, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_NAME, p_name, size, false);
}
extern "C" bool OBX_ReadUtf8DescrHdr(obx_packet_t *p_pkt, char *p_descr, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_DESCRIPTION, p_descr, size, false);
}
extern "C" bool OBX_ReadUtf8DestNameHdr(obx_packet_t *p_pkt, char *p_dest, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_DEST_NAME, p_dest, size, false);
}
extern "C" bool OBX_ReadAsciiNameHdr(obx_packet_t *p_pkt, char *p_name, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_NAME, p_name, size, true);
}
extern "C" bool OBX_ReadAsciiDescrHdr(obx_packet_t *p_pkt, char *p_descr, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_DESCRIPTION, p_descr, size, true);
}
extern "C" bool OBX_ReadAsciiDestNameHdr(obx_packet_t *p_pkt, char *p_dest, uint16_t size) {
  return obx_read_text(p_pkt, OBX_HI_DEST_NAME, p_dest, size, true);
}
