// SDP's server: ServiceSearch, ServiceAttribute and ServiceSearchAttribute
// requests answered from the local database, long answers cut to the
// peer's MTU and byte limit and resumed through the continuation states we
// issue (each only with the request it continues), and ErrorResponses for
// everything malformed. The connection stays open whatever a peer sends.
#include <string.h>

#include "btu.h"
#include "byte_cursor.h"
#include "sdp_int.h"

namespace {

// PDU ids.
constexpr uint8_t kErrorResponse = 0x01;
constexpr uint8_t kServiceSearchRequest = 0x02;
constexpr uint8_t kServiceSearchResponse = 0x03;
constexpr uint8_t kServiceAttrRequest = 0x04;
constexpr uint8_t kServiceAttrResponse = 0x05;
constexpr uint8_t kServiceSearchAttrRequest = 0x06;
constexpr uint8_t kServiceSearchAttrResponse = 0x07;

constexpr uint16_t kPduHeaderLen = 5;       // pdu(1) tid(2) param_len(2)
constexpr uint8_t kRspPoolId = 3;           // every answer's buffer
constexpr uint16_t kContStateLen = 2;       // the continuation states we issue
constexpr uint16_t kMaxListEntries = 15;    // UUIDs of a pattern, entries of an id list
constexpr uint16_t kMinAttrByteCount = 7;   // the smallest MaximumAttributeByteCount SDP allows
constexpr uint16_t kSplitEntryMax = SDP_MAX_ATTR_LEN;  // the temporary a split entry is rebuilt in
constexpr uint8_t kSeqHeader1 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;  // 0x35
constexpr uint8_t kSeqHeader2 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;  // 0x36
constexpr uint16_t kRecordHeaderLen = 3;    // 0x36 len(2), each record of a ServiceSearchAttribute

using AttrRange = tSDP_ATTR_SEQ_ENTRY;
using AttrSeq = tSDP_ATTR_SEQ;

// A request's parameters once its header is checked.
struct Request {
  tSDP_CONN *p_ccb;
  uint16_t trans_num;
  qx::ByteReader params;
};

// Where a continuation request must resume, or why it cannot.
enum class ContCheck { kFirst, kResume, kMissing, kInvalid };

// The answer's buffer, from pool 3 with L2CAP's room in front.
BT_HDR *sdp_get_rsp_buf() {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(kRspPoolId));
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = L2CAP_MIN_OFFSET;
  p_buf->len = 0;
  p_buf->layer_specific = 0;
  p_buf->event = 0;
  return p_buf;
}

// Writes the PDU header in front of the parameters in `w` (which started
// kPduHeaderLen bytes into the buffer's data) and hands the answer to L2CAP.
void sdp_send_rsp(const Request &req, BT_HDR *p_buf, uint8_t pdu_id, const qx::ByteWriter &w) {
  uint8_t *p_start = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  const auto total = static_cast<uint16_t>(w.ptr() - p_start);
  qx::ByteWriter hdr(p_start, kPduHeaderLen);
  hdr.write_u8(pdu_id);
  hdr.write_be16(req.trans_num);
  hdr.write_be16(static_cast<uint16_t>(total - kPduHeaderLen));
  p_buf->len = total;
  L2CA_DataWrite(req.p_ccb->connection_id, p_buf);
}

// A writer over the parameters of an answer in `p_buf`.
qx::ByteWriter sdp_rsp_params(BT_HDR *p_buf) {
  uint8_t *p_start = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  const size_t cap = GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset;
  qx::ByteWriter w(p_start, cap);
  w.write_u8(0);  // room for the header, written by sdp_send_rsp
  w.write_be16(0);
  w.write_be16(0);
  return w;
}

void sdp_error(const Request &req, uint16_t code) { sdpu_build_n_send_error(req.p_ccb, req.trans_num, code); }

// seq_header len  { 0x19|0x1A|0x1C uuid } ...   (1 to 15 UUIDs)
// The sequence's length is fixed (2, 4, 16) or explicit; each element a
// UUID of 2, 4 or 16 bytes; the elements end exactly at the sequence's end,
// which lies inside the request.
bool sdp_parse_uuid_seq(qx::ByteReader &r, tSDP_UUID_SEQ *p_seq) {
  sdp::ElementHeader seq;
  if (!sdp::sdpu_read_element_header(r.ptr(), r.remaining(), &seq) || seq.type != DATA_ELE_SEQ_DESC_TYPE ||
      seq.size_index == SIZE_ONE_BYTE || seq.size_index == SIZE_EIGHT_BYTES) {
    SDP_TRACE_WARNING("SDP - bad service search pattern");
    return false;
  }
  r.skip(seq.header_len);
  qx::ByteReader elems(r.ptr(), seq.len);
  r.skip(seq.len);
  p_seq->num_uids = 0;
  while (elems.remaining() > 0) {
    sdp::ElementHeader uuid;
    if (p_seq->num_uids >= kMaxListEntries ||
        !sdp::sdpu_read_element_header(elems.ptr(), elems.remaining(), &uuid) || uuid.type != UUID_DESC_TYPE ||
        (uuid.len != 2 && uuid.len != 4 && uuid.len != 16)) {
      SDP_TRACE_WARNING("SDP - bad UUID %u in service search pattern", p_seq->num_uids);
      return false;
    }
    elems.skip(uuid.header_len);
    tSDP_UUID_SEQ_ENTRY &entry = p_seq->uuid_entry[p_seq->num_uids++];
    entry.len = static_cast<uint16_t>(uuid.len);
    elems.read_bytes(entry.value, uuid.len);
  }
  return p_seq->num_uids > 0;
}

// seq_header len  { 0x09 id(2) | 0x0A first(2) last(2) } ...   (1 to 15 entries)
// The sequence's length is explicit and the list lies inside the request;
// every element is an unsigned integer of 2 or 4 bytes inside the list.
bool sdp_parse_attr_seq(qx::ByteReader &r, AttrSeq *p_seq) {
  sdp::ElementHeader seq;
  if (!sdp::sdpu_read_element_header(r.ptr(), r.remaining(), &seq) || seq.type != DATA_ELE_SEQ_DESC_TYPE ||
      seq.size_index < SIZE_IN_NEXT_BYTE) {
    SDP_TRACE_WARNING("SDP - bad attribute id list");
    return false;
  }
  r.skip(seq.header_len);
  qx::ByteReader elems(r.ptr(), seq.len);
  r.skip(seq.len);
  p_seq->num_attr = 0;
  while (elems.remaining() > 0) {
    sdp::ElementHeader id;
    if (p_seq->num_attr >= kMaxListEntries || !sdp::sdpu_read_element_header(elems.ptr(), elems.remaining(), &id) ||
        id.type != UINT_DESC_TYPE || (id.len != 2 && id.len != 4)) {
      SDP_TRACE_WARNING("SDP - bad entry %u in attribute id list", p_seq->num_attr);
      return false;
    }
    elems.skip(id.header_len);
    AttrRange &range = p_seq->attr_entry[p_seq->num_attr++];
    elems.read_be16(&range.start);
    range.end = range.start;
    if (id.len == 4) elems.read_be16(&range.end);
  }
  return p_seq->num_attr > 0;
}

// Whether two requests ask for the same answer: the same kind, record,
// pattern and ids (the byte and record counts only cut it differently).
bool sdp_same_request(const tSDP_CONT_REQ &a, const tSDP_CONT_REQ &b) {
  if (a.pdu_id != b.pdu_id || a.handle != b.handle || a.uuids.num_uids != b.uuids.num_uids ||
      a.attrs.num_attr != b.attrs.num_attr)
    return false;
  for (uint16_t i = 0; i < a.uuids.num_uids; ++i) {
    const tSDP_UUID_SEQ_ENTRY &x = a.uuids.uuid_entry[i];
    const tSDP_UUID_SEQ_ENTRY &y = b.uuids.uuid_entry[i];
    if (x.len != y.len || memcmp(x.value, y.value, x.len) != 0) return false;
  }
  for (uint16_t i = 0; i < a.attrs.num_attr; ++i) {
    const AttrRange &x = a.attrs.attr_entry[i];
    const AttrRange &y = b.attrs.attr_entry[i];
    if (x.start != y.start || x.end != y.end) return false;
  }
  return true;
}

// ContinuationState: len(1) [offset(2)]. A length of 0 starts a new
// answer; otherwise the 2-byte offset we issued last must come back, with
// the request whose answer it continues.
ContCheck sdp_read_cont_state(qx::ByteReader &r, const tSDP_CONT_INFO &ci, const tSDP_CONT_REQ &asked) {
  uint8_t len = 0;
  if (!r.read_u8(&len)) return ContCheck::kMissing;
  if (len == 0) return ContCheck::kFirst;
  uint16_t offset = 0;
  if (len != kContStateLen || !r.read_be16(&offset) || offset != ci.cont_offset) {
    SDP_TRACE_WARNING("SDP - bad continuation state: len %u, offset %u, expected %u", len, offset, ci.cont_offset);
    return ContCheck::kInvalid;
  }
  if (!sdp_same_request(ci.req, asked)) {
    SDP_TRACE_WARNING("SDP - continuation at %u sent with another request (PDU 0x%02x, the answer's 0x%02x)", offset,
                      asked.pdu_id, ci.req.pdu_id);
    return ContCheck::kInvalid;
  }
  return ContCheck::kResume;
}

// The bytes one attribute response may carry: the peer's
// MaximumAttributeByteCount within our peer's MTU. 0 when the request lacks
// it or it is below what SDP allows (no answer could then make progress).
uint16_t sdp_read_byte_limit(qx::ByteReader &r, const tSDP_CONN *p_ccb) {
  uint16_t max_count = 0;
  if (!r.read_be16(&max_count)) return 0;
  const int mtu_room = p_ccb->rem_mtu_size - 10;
  int limit = max_count >= p_ccb->rem_mtu_size - 9 ? mtu_room : max_count;
  if (limit < kMinAttrByteCount) {
    SDP_TRACE_WARNING("SDP - attribute byte count %u too small (peer MTU %u)", max_count, p_ccb->rem_mtu_size);
    return 0;
  }
  return static_cast<uint16_t>(limit);
}

// The scratch of an answer: one of at least `limit` bytes, a fresh one for
// every continuation. False (and a log line) when no buffer is left.
bool sdp_prepare_scratch(tSDP_CONT_INFO &ci, uint16_t limit, bool fresh, const char *no_buf_msg) {
  if (ci.p_scratch != nullptr && (fresh || GKI_get_buf_size(ci.p_scratch) < limit)) {
    GKI_freebuf(ci.p_scratch);
    ci.p_scratch = nullptr;
  }
  if (ci.p_scratch == nullptr) ci.p_scratch = static_cast<uint8_t *>(GKI_getbuf(limit));
  if (ci.p_scratch == nullptr) {
    SDP_TRACE_ERROR("%s", no_buf_msg);
    return false;
  }
  return true;
}

// Bytes the attributes that `seq` selects take as entries in `p_rec`.
uint32_t sdp_attr_list_len(const tSDP_LOCAL_REC *p_rec, const AttrSeq &seq) {
  uint32_t len = 0;
  for (uint16_t i = 0; i < seq.num_attr; ++i) {
    const AttrRange &range = seq.attr_entry[i];
    for (uint32_t id = range.start; id <= range.end;) {
      const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, static_cast<uint16_t>(id), range.end);
      if (p_attr == nullptr) break;
      len += sdpu_get_attrib_entry_len(p_attr);
      id = p_attr->id + 1u;
    }
  }
  return len;
}

// The answer being assembled in the connection's scratch.
struct Fill {
  tSDP_CONT_INFO &ci;
  uint16_t limit;  // bytes the scratch may hold
  uint16_t used;   // bytes written so far
  bool full = false;
  uint16_t error = 0;  // an ErrorResponse code instead of an answer
};

// Writes up to the space left of the entry from `from` on, rebuilt whole in
// the temporary; the bytes copied.
uint16_t sdp_copy_entry_part(Fill &f, const tSDP_LOCAL_ATTR *p_attr, uint16_t from) {
  uint8_t temp[kSplitEntryMax];
  const uint32_t entry_len = sdpu_build_attrib_entry(temp, sizeof(temp), p_attr);
  const uint16_t left = static_cast<uint16_t>(entry_len - from);
  const uint16_t space = static_cast<uint16_t>(f.limit - f.used);
  const uint16_t n = left < space ? left : space;
  memcpy(f.ci.p_scratch + f.used, temp + from, n);
  f.used = static_cast<uint16_t>(f.used + n);
  return n;
}

// Writes the record's entries that `seq` selects, from the stored next entry
// (and, resuming, its stored start id) on, until the scratch is full. A split
// entry resumed must still be the one begun: the same id, no longer than the
// temporary, longer than what went out.
void sdp_fill_entries(Fill &f, const tSDP_LOCAL_REC *p_rec, AttrSeq &seq) {
  tSDP_CONT_INFO &ci = f.ci;
  for (uint16_t i = ci.next_attr_index; i < seq.num_attr; ++i) {
    AttrRange &range = seq.attr_entry[i];
    for (;;) {
      const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, range.start, range.end);
      if (ci.attr_offset != 0) {
        if (p_attr == nullptr || p_attr->id != ci.next_attr_start_id ||
            sdpu_get_attrib_entry_len(p_attr) >= kSplitEntryMax ||
            sdpu_get_attrib_entry_len(p_attr) <= ci.attr_offset) {
          SDP_TRACE_WARNING("SDP - split attribute 0x%04x no longer as begun", ci.next_attr_start_id);
          f.error = SDP_INVALID_CONT_STATE;
          return;
        }
      }
      if (p_attr == nullptr) break;
      if (f.used >= f.limit) {
        ci.next_attr_index = i;
        ci.next_attr_start_id = p_attr->id;
        f.full = true;
        return;
      }
      const uint32_t entry_len = sdpu_get_attrib_entry_len(p_attr);
      const uint16_t space = static_cast<uint16_t>(f.limit - f.used);
      if (ci.attr_offset != 0) {
        ci.attr_offset = static_cast<uint16_t>(ci.attr_offset + sdp_copy_entry_part(f, p_attr, ci.attr_offset));
        if (ci.attr_offset < entry_len) {
          f.full = true;
          return;
        }
        ci.attr_offset = 0;
      } else if (space < entry_len) {
        if (entry_len >= kSplitEntryMax) {
          SDP_TRACE_ERROR("SDP attr too big: max_list_len=%d,attr_len=%d", space, static_cast<int>(entry_len));
          f.error = SDP_NO_RESOURCES;
          return;
        }
        ci.attr_offset = sdp_copy_entry_part(f, p_attr, 0);
        ci.next_attr_index = i;
        ci.next_attr_start_id = p_attr->id;
        f.full = true;
        return;
      } else {
        f.used = static_cast<uint16_t>(f.used + sdpu_build_attrib_entry(ci.p_scratch + f.used, space, p_attr));
      }
      // A range goes on after the attribute just written.
      if (p_attr->id >= range.end) break;
      range.start = static_cast<uint16_t>(p_attr->id + 1);
    }
  }
  ci.next_attr_index = 0;
}

// The attribute list in the scratch as the answer's AttributeListByteCount,
// bytes and continuation state. A first answer gets its outer sequence
// header; a continuation that regenerates nothing, or more than the list
// announced, no longer applies (the database changed under it).
void sdp_send_attr_rsp(const Request &req, uint8_t pdu_id, Fill &f, bool first, uint32_t entries_len) {
  tSDP_CONT_INFO &ci = f.ci;
  const uint8_t *p_send = ci.p_scratch;
  uint16_t send_len = f.used;
  if (first) {
    const uint32_t list_len = 3 + entries_len;
    if (list_len > 0xFFFF) {
      SDP_TRACE_ERROR("SDP - attribute list of %u bytes too long", static_cast<unsigned>(list_len));
      sdp_error(req, SDP_NO_RESOURCES);
      return;
    }
    ci.list_len = static_cast<uint16_t>(list_len);
    if (list_len > 0xFF) {
      ci.p_scratch[0] = kSeqHeader2;
      ci.p_scratch[1] = static_cast<uint8_t>(entries_len >> 8);
      ci.p_scratch[2] = static_cast<uint8_t>(entries_len);
    } else {
      ci.p_scratch[1] = kSeqHeader1;
      ci.p_scratch[2] = static_cast<uint8_t>(entries_len);
      ++p_send;
      --send_len;
      --ci.list_len;
    }
  } else if (send_len == 0 || ci.cont_offset + send_len > ci.list_len) {
    SDP_TRACE_WARNING("SDP - continuation at %u of %u no longer applies", ci.cont_offset, ci.list_len);
    sdp_error(req, SDP_INVALID_CONT_STATE);
    return;
  }

  BT_HDR *p_buf = sdp_get_rsp_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_ERROR("SDP - no buf for search rsp");
    return;
  }
  // AttributeListByteCount(2) bytes ContinuationState
  qx::ByteWriter w = sdp_rsp_params(p_buf);
  w.write_be16(send_len);
  w.write_bytes(p_send, send_len);
  ci.cont_offset = static_cast<uint16_t>(ci.cont_offset + send_len);
  if (ci.cont_offset < ci.list_len) {
    w.write_u8(kContStateLen);
    w.write_be16(ci.cont_offset);
  } else {
    w.write_u8(0);
  }
  sdp_send_rsp(req, p_buf, pdu_id, w);
}

// pattern MaximumServiceRecordCount(2) ContinuationState
void process_service_search(Request &req) {
  tSDP_CONN *p_ccb = req.p_ccb;
  tSDP_CONT_REQ asked{};
  asked.pdu_id = kServiceSearchRequest;
  const tSDP_UUID_SEQ &uid_seq = asked.uuids;
  uint16_t max_replies = 0;
  if (!sdp_parse_uuid_seq(req.params, &asked.uuids) || !req.params.read_be16(&max_replies)) {
    sdp_error(req, SDP_INVALID_REQ_SYNTAX);
    return;
  }
  if (max_replies > SDP_MAX_RECORDS) max_replies = SDP_MAX_RECORDS;

  uint32_t handles[SDP_MAX_RECORDS];
  uint16_t num_handles = 0;
  for (const tSDP_LOCAL_REC *p_rec = sdp_db_service_search(nullptr, &uid_seq);
       p_rec != nullptr && num_handles < max_replies; p_rec = sdp_db_service_search(p_rec, &uid_seq))
    handles[num_handles++] = p_rec->record_handle;

  tSDP_CONT_INFO &ci = p_ccb->cont_info;
  switch (sdp_read_cont_state(req.params, ci, asked)) {
    case ContCheck::kMissing: sdp_error(req, SDP_INVALID_REQ_SYNTAX); return;
    case ContCheck::kInvalid: sdp_error(req, SDP_INVALID_CONT_STATE); return;
    case ContCheck::kFirst:
      ci.cont_offset = 0;
      ci.req = asked;
      break;
    case ContCheck::kResume: break;
  }
  if (ci.cont_offset > num_handles) {
    SDP_TRACE_WARNING("SDP - continuation at %u of %u handles", ci.cont_offset, num_handles);
    sdp_error(req, SDP_INVALID_CONT_STATE);
    return;
  }

  // Response: pdu(1) tid(2) len(2) total(2) current(2) handles(4 each) cont(1|3)
  const int fit = (p_ccb->rem_mtu_size - 12) / 4;
  if (fit < 1) {
    SDP_TRACE_WARNING("SDP - peer MTU %u holds no handle", p_ccb->rem_mtu_size);
    sdp_error(req, SDP_INVALID_REQ_SYNTAX);
    return;
  }
  const uint16_t first = ci.cont_offset;
  uint16_t count = static_cast<uint16_t>(num_handles - first);
  bool more = false;
  if (count > fit) {
    count = static_cast<uint16_t>(fit);
    more = true;
  }

  BT_HDR *p_buf = sdp_get_rsp_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_ERROR("SDP - no buf for search rsp");
    return;
  }
  qx::ByteWriter w = sdp_rsp_params(p_buf);
  w.write_be16(num_handles);
  w.write_be16(count);
  for (uint16_t i = 0; i < count; ++i) w.write_be32(handles[first + i]);
  if (more) {
    ci.cont_offset = static_cast<uint16_t>(ci.cont_offset + count);
    w.write_u8(kContStateLen);
    w.write_be16(ci.cont_offset);
  } else {
    w.write_u8(0);
  }
  sdp_send_rsp(req, p_buf, kServiceSearchResponse, w);
}

// The continuation state of an attribute request: the scratch made ready,
// the stored resume point checked against the request `asked`, which a
// first request makes the one its continuations must repeat. False when
// the request was answered (with an ErrorResponse) or cannot be (no
// buffer).
bool sdp_attr_req_start(Request &req, const tSDP_CONT_REQ &asked, uint16_t limit, bool *p_first,
                        const char *cont_no_buf_msg) {
  tSDP_CONT_INFO &ci = req.p_ccb->cont_info;
  switch (sdp_read_cont_state(req.params, ci, asked)) {
    case ContCheck::kMissing: sdp_error(req, SDP_INVALID_REQ_SYNTAX); return false;
    case ContCheck::kInvalid: sdp_error(req, SDP_INVALID_CONT_STATE); return false;
    case ContCheck::kFirst: *p_first = true; break;
    case ContCheck::kResume: *p_first = false; break;
  }
  if (*p_first) {
    if (!sdp_prepare_scratch(ci, limit, false, "SDP - no scratch buf for search rsp")) return false;
    ci.cont_offset = 0;
    ci.prev_sdp_rec = nullptr;
    ci.next_attr_index = 0;
    ci.last_attr_seq_desc_sent = false;
    ci.attr_offset = 0;
    ci.req = asked;
    return true;
  }
  return sdp_prepare_scratch(ci, limit, true, cont_no_buf_msg);
}

// The list a continuation resumes: the stored entry gets the stored start id.
void sdp_resume_list(const tSDP_CONT_INFO &ci, AttrSeq &seq) {
  if (ci.next_attr_index < seq.num_attr) seq.attr_entry[ci.next_attr_index].start = ci.next_attr_start_id;
}

// ServiceRecordHandle(4) MaximumAttributeByteCount(2) AttributeIDList ContinuationState
void process_service_attr_req(Request &req) {
  tSDP_CONN *p_ccb = req.p_ccb;
  uint32_t handle = 0;
  if (!req.params.read_be32(&handle)) {
    sdp_error(req, SDP_INVALID_SERV_REC_HDL);
    return;
  }
  const uint16_t limit = sdp_read_byte_limit(req.params, p_ccb);
  tSDP_CONT_REQ asked{};
  asked.pdu_id = kServiceAttrRequest;
  asked.handle = handle;
  const AttrSeq &whole = asked.attrs;
  if (limit == 0 || !sdp_parse_attr_seq(req.params, &asked.attrs)) {
    sdp_error(req, SDP_INVALID_REQ_SYNTAX);
    return;
  }
  AttrSeq attr_seq = whole;
  const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
  if (p_rec == nullptr) {
    sdp_error(req, SDP_INVALID_SERV_REC_HDL);
    return;
  }
  bool first = true;
  if (!sdp_attr_req_start(req, asked, limit, &first, "process_service_attr_req No scratch buf for attr rsp")) return;
  tSDP_CONT_INFO &ci = p_ccb->cont_info;
  if (!first) sdp_resume_list(ci, attr_seq);

  Fill f{ci, limit, static_cast<uint16_t>(first ? 3 : 0)};
  sdp_fill_entries(f, p_rec, attr_seq);
  if (f.error != 0) {
    sdp_error(req, f.error);
    return;
  }
  sdp_send_attr_rsp(req, kServiceAttrResponse, f, first, first ? sdp_attr_list_len(p_rec, whole) : 0);
}

// pattern MaximumAttributeByteCount(2) AttributeIDList ContinuationState
void process_service_search_attr_req(Request &req) {
  tSDP_CONN *p_ccb = req.p_ccb;
  tSDP_CONT_REQ asked{};
  asked.pdu_id = kServiceSearchAttrRequest;
  const tSDP_UUID_SEQ &uid_seq = asked.uuids;
  const AttrSeq &whole = asked.attrs;
  uint16_t limit = 0;
  if (!sdp_parse_uuid_seq(req.params, &asked.uuids) || (limit = sdp_read_byte_limit(req.params, p_ccb)) == 0 ||
      !sdp_parse_attr_seq(req.params, &asked.attrs)) {
    sdp_error(req, SDP_INVALID_REQ_SYNTAX);
    return;
  }
  AttrSeq attr_seq = whole;
  bool first = true;
  if (!sdp_attr_req_start(req, asked, limit, &first, "SDP - no scratch buf for search rsp")) return;
  tSDP_CONT_INFO &ci = p_ccb->cont_info;
  if (!first) sdp_resume_list(ci, attr_seq);

  Fill f{ci, limit, static_cast<uint16_t>(first ? 3 : 0)};
  const tSDP_LOCAL_REC *p_rec = sdp_db_service_search(first ? nullptr : ci.prev_sdp_rec, &uid_seq);
  // An answer that stopped inside a record (its header, maybe part of an
  // entry, sent) goes on in that record, or not at all: the records behind
  // a deleted one move down, so the walk may now find another.
  if (!first && (ci.last_attr_seq_desc_sent || ci.attr_offset != 0) &&
      (p_rec == nullptr || p_rec->record_handle != ci.cur_rec_handle)) {
    SDP_TRACE_WARNING("SDP - record 0x%x of the answer in progress gone", ci.cur_rec_handle);
    sdp_error(req, SDP_INVALID_CONT_STATE);
    return;
  }
  for (; p_rec != nullptr; p_rec = sdp_db_service_search(p_rec, &uid_seq)) {
    uint16_t header_at = 0;
    if (!ci.last_attr_seq_desc_sent) {
      if (f.limit - f.used < kRecordHeaderLen) {
        ci.next_attr_index = 0;
        ci.next_attr_start_id = whole.attr_entry[0].start;
        f.full = true;
        break;
      }
      header_at = f.used;
      f.used = static_cast<uint16_t>(f.used + kRecordHeaderLen);
    }
    sdp_fill_entries(f, p_rec, attr_seq);
    if (f.error != 0) {
      sdp_error(req, f.error);
      return;
    }
    if (!ci.last_attr_seq_desc_sent) {
      // One record's attributes take at most 25 entries of a 600-byte area.
      const auto rec_len = static_cast<uint16_t>(sdp_attr_list_len(p_rec, whole));
      if (rec_len != 0) {
        ci.p_scratch[header_at] = kSeqHeader2;
        ci.p_scratch[header_at + 1] = static_cast<uint8_t>(rec_len >> 8);
        ci.p_scratch[header_at + 2] = static_cast<uint8_t>(rec_len);
        if (f.full) {
          ci.last_attr_seq_desc_sent = true;
          ci.cur_rec_handle = p_rec->record_handle;
        }
      } else {
        f.used = header_at;
      }
    }
    if (f.full) break;
    attr_seq = whole;
    ci.next_attr_index = 0;
    ci.prev_sdp_rec = p_rec;
    ci.last_attr_seq_desc_sent = false;
  }

  uint32_t lists_len = 0;
  if (first) {
    for (const tSDP_LOCAL_REC *p = sdp_db_service_search(nullptr, &uid_seq); p != nullptr;
         p = sdp_db_service_search(p, &uid_seq)) {
      const uint32_t rec_len = sdp_attr_list_len(p, whole);
      if (rec_len != 0) lists_len += kRecordHeaderLen + rec_len;
    }
  }
  sdp_send_attr_rsp(req, kServiceSearchAttrResponse, f, first, lists_len);
}

}  // namespace

// ErrorResponse: pdu 0x01 tid(2) len(2) = 2, code(2)
extern "C" void sdpu_build_n_send_error(tSDP_CONN *p_ccb, uint16_t trans_num, uint16_t error_code) {
  SDP_TRACE_WARNING("SDP - sdpu_build_n_send_error  code: 0x%x  CID: 0x%x", error_code, p_ccb->connection_id);
  BT_HDR *p_buf = sdp_get_rsp_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_ERROR("SDP - no buf for err msg");
    return;
  }
  qx::ByteWriter w = sdp_rsp_params(p_buf);
  w.write_be16(error_code);
  sdp_send_rsp(Request{p_ccb, trans_num, qx::ByteReader(nullptr, 0)}, p_buf, kErrorResponse, w);
}

// pdu(1) tid(2) param_len(2) params(param_len)
extern "C" void sdp_server_handle_client_req(tSDP_CONN *p_ccb, BT_HDR *p_msg) {
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);

  qx::ByteReader r(reinterpret_cast<const uint8_t *>(p_msg + 1) + p_msg->offset, p_msg->len);
  uint8_t pdu_id = 0;
  uint16_t trans_num = 0;
  uint16_t param_len = 0;
  r.read_u8(&pdu_id);
  r.read_be16(&trans_num);  // stays 0 when the request holds none
  if (!r.read_be16(&param_len) || param_len != r.remaining()) {
    SDP_TRACE_WARNING("SDP - bad request length: %u bytes, parameter length %u", p_msg->len, param_len);
    sdpu_build_n_send_error(p_ccb, trans_num, SDP_INVALID_PDU_SIZE);
    return;
  }
  Request req{p_ccb, trans_num, qx::ByteReader(r.ptr(), r.remaining())};
  switch (pdu_id) {
    case kServiceSearchRequest: process_service_search(req); break;
    case kServiceAttrRequest: process_service_attr_req(req); break;
    case kServiceSearchAttrRequest: process_service_search_attr_req(req); break;
    default:
      SDP_TRACE_WARNING("SDP - server got unknown PDU: 0x%x", pdu_id);
      sdpu_build_n_send_error(p_ccb, trans_num, SDP_INVALID_REQ_SYNTAX);
      break;
  }
}
