// SDP's readers of stored data-element bytes: each input becomes the value
// of attributes in the local database, walked by the UUID pattern search the
// server runs, written out by SDP_ReadRecord and read back by the Device ID
// read-out; the element header reader runs over the bytes as well.
//
//   type(1) uuid_len(1) uuid(16) room(2) value
//   `type` % 32 is the type of the first attribute (the value is stored a
//   second time as a sequence); `uuid_len` % 5 picks the pattern UUID's
//   length from 2, 4, 16, 3 (invalid) and 0 (invalid); `room` (big-endian)
//   % 1100 is the read-out buffer's size.
//
// Every buffer is of exactly its size, so AddressSanitizer stops any read
// past it. The search is checked against a plain walk of the elements, the
// read-out against its own length fields, the Device ID texts for their NUL.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using qxfuzz::fuzz_check;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHead = 20;
constexpr uint16_t kAttrFirst = 0x0101;  // the Device ID description's id
constexpr uint16_t kAttrSeq = 0x0300;

// A UUID of 2, 4 or 16 bytes as its 128-bit form.
bool to_128(const uint8_t *p, size_t len, uint8_t out[16]) {
  static const uint8_t kBase[16] = {0, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  memcpy(out, kBase, 16);
  if (len == 16) {
    memcpy(out, p, 16);
  } else if (len == 4) {
    memcpy(out, p, 4);
  } else if (len == 2) {
    out[2] = p[0];
    out[3] = p[1];
  } else {
    return false;
  }
  return true;
}

// The element at `at` in bytes [0, end): its type and where its data
// begins and ends; false when it runs past `end`. A nil element has no data
// unless `as_written` (the read-out writes every value with its length).
struct Elem {
  uint8_t type;
  size_t data, next;
};
bool elem_at(const Bytes &b, size_t at, size_t end, Elem *e, bool as_written = false) {
  static const size_t kFixed[5] = {1, 2, 4, 8, 16};
  static const size_t kLenBytes[3] = {1, 2, 4};
  if (at >= end) return false;
  e->type = b[at] >> 3;
  const unsigned index = b[at] & 7;
  size_t len = 0;
  e->data = at + 1;
  if (index < 5) {
    len = kFixed[index];
  } else {
    const size_t n = kLenBytes[index - 5];
    if (e->data + n > end) return false;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[e->data + i];
    len &= 0xFFFF;
    e->data += n;
  }
  if (e->type == NULL_DESC_TYPE && !as_written) len = 0;
  e->next = e->data + len;
  return e->next <= end;
}

// Whether the sequence content [from, to) holds the UUID, `depth` levels
// below the attribute's own sequence at most 3.
bool seq_holds(const Bytes &b, size_t from, size_t to, const uint8_t want[16], unsigned depth) {
  Elem e;
  for (size_t at = from; depth <= 3 && elem_at(b, at, to, &e); at = e.next) {
    uint8_t u[16];
    if (e.type == UUID_DESC_TYPE && to_128(&b[e.data], e.next - e.data, u) && memcmp(u, want, 16) == 0) return true;
    if (e.type == DATA_ELE_SEQ_DESC_TYPE && seq_holds(b, e.data, e.next, want, depth + 1)) return true;
  }
  return false;
}

bool attr_holds(uint8_t type, const Bytes &value, const uint8_t want[16]) {
  uint8_t u[16];
  if (type == UUID_DESC_TYPE) return to_128(value.data(), value.size(), u) && memcmp(u, want, 16) == 0;
  return type == DATA_ELE_SEQ_DESC_TYPE && seq_holds(value, 0, value.size(), want, 0);
}

Bytes stored(uint32_t handle, uint16_t id) {
  const tSDP_LOCAL_ATTR *p = sdp_db_find_attr_in_rec(sdp_db_find_record(handle), id, id);
  return p == nullptr ? Bytes{} : Bytes(p->value_ptr, p->value_ptr + p->len);
}

// Every element header the reader accepts lies inside the bytes it was given.
void check_headers(const Bytes &value) {
  for (size_t at = 0; at < value.size(); ++at) {
    const size_t avail = value.size() - at;
    auto copy = std::make_unique<uint8_t[]>(avail);
    memcpy(copy.get(), value.data() + at, avail);
    sdp::ElementHeader hdr{};
    const bool ok = sdp::sdpu_read_element_header(copy.get(), avail, &hdr);
    Elem e;
    fuzz_check(ok == elem_at(value, at, value.size(), &e), "a header accepted or refused against its bytes");
    if (ok) fuzz_check(at + hdr.header_len + hdr.len == e.next, "a header that misreads its length");
  }
}

void check_search(uint32_t first, uint32_t second, const uint8_t *uuid, uint16_t uuid_len) {
  tSDP_UUID_SEQ seq{};
  seq.num_uids = 1;
  seq.uuid_entry[0].len = uuid_len;
  memcpy(seq.uuid_entry[0].value, uuid, 16);
  uint8_t want[16];
  const bool valid = to_128(uuid, uuid_len, want);
  std::vector<uint32_t> expected;
  for (uint32_t h : {first, second}) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(h);
    bool holds = false;
    for (uint16_t i = 0; valid && i < p_rec->num_attributes && !holds; ++i) {
      const tSDP_LOCAL_ATTR &a = p_rec->attribute[i];
      holds = attr_holds(a.type, Bytes(a.value_ptr, a.value_ptr + a.len), want);
    }
    if (holds) expected.push_back(h);
  }
  std::vector<uint32_t> found;
  for (const tSDP_LOCAL_REC *p = sdp_db_service_search(nullptr, &seq); p != nullptr; p = sdp_db_service_search(p, &seq))
    found.push_back(p->record_handle);
  fuzz_check(found == expected, "the pattern search disagrees with a walk of the elements");
}

// The read-out is one sequence whose length field covers exactly the
// attribute entries that follow, each a 0x09 id and one element.
void check_read_out(uint32_t handle, uint16_t room) {
  auto buf = std::make_unique<uint8_t[]>(room == 0 ? 1 : room);
  int32_t len = room;
  const int32_t at = SDP_ReadRecord(handle, room == 0 ? nullptr : buf.get(), &len);
  if (room < 3) {
    fuzz_check(at == -1, "a read-out without room for its header");
    return;
  }
  fuzz_check(at == 0 || at == 1, "a read-out at a wrong offset");
  fuzz_check(len > 0 && at + len <= room, "a read-out longer than its buffer");
  const Bytes out(buf.get() + at, buf.get() + at + len);
  Elem seq;
  fuzz_check(elem_at(out, 0, out.size(), &seq) && seq.type == DATA_ELE_SEQ_DESC_TYPE && seq.next == out.size(),
             "a read-out whose header does not cover its entries");
  Elem e;
  size_t pos = seq.data;
  while (pos < out.size()) {
    fuzz_check(out[pos] == 0x09 && pos + 3 <= out.size(), "an entry without its attribute id");
    fuzz_check(elem_at(out, pos + 3, out.size(), &e, true), "an entry whose value runs past the read-out");
    pos = e.next;
  }
}

void check_device_id(uint32_t handle) {
  tSDP_DEV_ID_RESULT r;
  uint32_t asked = handle;
  fuzz_check(SDP_GetLocalDiRecord(&r, &asked) == SDP_SUCCESS, "a Device ID read-out refused");
  for (const char *text : {r.rec.client_executable_url, r.rec.service_description, r.rec.documentation_url})
    fuzz_check(memchr(text, '\0', SDP_DI_TEXT_SIZE) != nullptr, "a Device ID text without its NUL");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  sdp_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead) return -1;
  static const uint16_t kUuidLens[5] = {2, 4, 16, 3, 0};
  const auto type = static_cast<uint8_t>(data[0] % 32);
  const uint16_t uuid_len = kUuidLens[data[1] % 5];
  const uint8_t *uuid = data + 2;
  const auto room = static_cast<uint16_t>(((data[18] << 8) | data[19]) % 1100);
  const Bytes value(data + kHead, data + size);

  SDP_DeleteRecord(0);
  const uint32_t first = SDP_CreateRecord();
  const uint32_t second = SDP_CreateRecord();
  const uint8_t *p_val = value.empty() ? data : value.data();
  // A text is cut to the room the record has; anything else too long is
  // refused and leaves no attribute.
  const bool added = SDP_AddAttribute(first, kAttrFirst, type, static_cast<uint32_t>(value.size()), p_val);
  const Bytes kept = stored(first, kAttrFirst);
  if (type == TEXT_STR_DESC_TYPE)
    fuzz_check(added && kept == Bytes(value.begin(), value.begin() + static_cast<long>(std::min<size_t>(value.size(), 596))),
               "a text not cut to the room left");
  else
    fuzz_check(added == (value.size() < 596) && (!added || kept == value), "a value stored wrong");
  SDP_AddAttribute(second, kAttrSeq, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(value.size()), p_val);
  SDP_AddAttribute(second, ATTR_ID_VENDOR_ID, UINT_DESC_TYPE, static_cast<uint32_t>(value.size() % 3), p_val);

  check_headers(value);
  check_search(first, second, uuid, uuid_len);
  check_read_out(first, room);
  check_read_out(second, room);
  check_device_id(first);
  check_device_id(second);
  return 0;
}
