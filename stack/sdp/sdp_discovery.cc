// The SDP client: the requests a search sends, the responses it gathers
// across continuations, and the parse of the collected attribute lists into
// the caller's discovery database. Every count, length and continuation
// state of a response comes from the peer: each must lie inside the bytes
// received, and each parsed element inside its parent; a continuation is
// followed only after a response that brought new handles or bytes.
#include <stddef.h>
#include <string.h>

#include "btu.h"
#include "byte_cursor.h"
#include "sdp_int.h"

namespace {

constexpr uint8_t kSdpPoolId = 3;
constexpr uint8_t kPduServiceSearchReq = 0x02;
constexpr uint8_t kPduServiceSearchRsp = 0x03;
constexpr uint8_t kPduServiceAttrReq = 0x04;
constexpr uint8_t kPduServiceAttrRsp = 0x05;
constexpr uint8_t kPduServiceSearchAttrReq = 0x06;
constexpr uint8_t kPduServiceSearchAttrRsp = 0x07;
constexpr size_t kPduHeaderLen = 5;  // pdu id(1) transaction id(2) parameter length(2)

constexpr uint16_t kMaxListByteCount = 4096;  // collected per record, or per search
constexpr uint8_t kMaxContStateLen = 16;
constexpr uint8_t kMaxNestLevels = 5;
constexpr uint16_t kAddProtoListsMark = 0x0004;  // a uint of this value there adopts the next element

constexpr uint8_t kSeqHeader8 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;
constexpr uint8_t kSeqHeader16 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;
constexpr uint8_t kUint16Header = (UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES;

// A continuation state as a response carried it: its length byte and bytes.
struct ContState {
  const uint8_t *p = nullptr;  // the length byte, none for a first request
  size_t len = 0;              // the bytes after the length byte
};

/* ---- Requests ---- */

// ServiceSearchPattern: 0x35 len, then each UUID filter.
void sdp_write_pattern(qx::ByteWriter &w, const tSDP_DISC_DB &db) {
  size_t len = 0;
  for (uint16_t i = 0; i < db.num_uuid_filters; ++i) len += 1 + db.uuid_filters[i].len;
  w.write_u8(kSeqHeader8);
  w.write_u8(static_cast<uint8_t>(len));
  for (uint16_t i = 0; i < db.num_uuid_filters; ++i) {
    const tSDP_UUID_VAL &u = db.uuid_filters[i];
    if (u.len == 2) {
      w.write_u8((UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES);
      w.write_be16(u.uu.uuid16);
    } else if (u.len == 4) {
      w.write_u8((UUID_DESC_TYPE << 3) | SIZE_FOUR_BYTES);
      w.write_be32(u.uu.uuid32);
    } else {
      w.write_u8((UUID_DESC_TYPE << 3) | SIZE_SIXTEEN_BYTES);
      w.write_bytes(u.uu.uuid128, sizeof(u.uu.uuid128));
    }
  }
}

// AttributeIDList: the filters as 16-bit ids, or the whole range.
void sdp_write_attr_list(qx::ByteWriter &w, const tSDP_DISC_DB &db) {
  if (db.num_attr_filters == 0) {
    static constexpr uint8_t kWholeRange[] = {kSeqHeader8, 0x05, (UINT_DESC_TYPE << 3) | SIZE_FOUR_BYTES,
                                              0x00,        0x00, 0xFF, 0xFF};
    w.write_bytes(kWholeRange, sizeof(kWholeRange));
    return;
  }
  const uint16_t len = static_cast<uint16_t>(3 * db.num_attr_filters);
  if (len >= 256) {
    w.write_u8(kSeqHeader16);
    w.write_be16(len);
  } else {
    w.write_u8(kSeqHeader8);
    w.write_u8(static_cast<uint8_t>(len));
  }
  for (uint16_t i = 0; i < db.num_attr_filters; ++i) {
    w.write_u8(kUint16Header);
    w.write_be16(db.attr_filters[i]);
  }
}

// pdu(1) tid(2) len(2) [pattern] [handle(4)] max(2) [attribute ids] cont
void sdp_send_request(tSDP_CONN *p_ccb, uint8_t pdu, const ContState &cont) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(kSdpPoolId));
  if (p_buf == nullptr) {
    SDP_TRACE_ERROR("SDP - no buf for request");
    sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
    return;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = L2CAP_MIN_OFFSET;
  uint8_t *p_start = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  const size_t cap = GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset;
  qx::ByteWriter w(p_start, cap);

  const tSDP_DISC_DB &db = *p_ccb->p_db;
  w.write_u8(pdu);
  w.write_be16(p_ccb->transaction_id++);
  w.write_be16(0);  // parameter length, set below
  if (pdu == kPduServiceAttrReq) {
    w.write_be32(p_ccb->handles[p_ccb->cur_handle]);
  } else {
    sdp_write_pattern(w, db);
  }
  w.write_be16(pdu == kPduServiceSearchReq ? sdp_cb.max_recs_per_search : sdp_cb.max_attr_list_size);
  if (pdu != kPduServiceSearchReq) sdp_write_attr_list(w, db);
  if (cont.p == nullptr) {
    w.write_u8(0);
  } else {
    w.write_bytes(cont.p, 1 + cont.len);
  }

  const size_t len = cap - w.remaining();
  if (!w.ok()) {
    SDP_TRACE_ERROR("SDP - request does not fit its buffer");
    GKI_freebuf(p_buf);
    sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
    return;
  }
  qx::ByteWriter(p_start + 3, 2).write_be16(static_cast<uint16_t>(len - kPduHeaderLen));
  p_buf->len = static_cast<uint16_t>(len);
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}

/* ---- Parsing into the database ---- */

// One element's header, with the whole of its data inside [p, end). An
// explicit 4-byte length must fit in 16 bits: nothing longer can lie inside
// a collection of 4096 bytes.
// A reserved type has no value: only its header must lie inside.
bool sdp_read_child_header(const uint8_t *p, const uint8_t *end, sdp::ElementHeader *p_hdr) {
  const size_t avail = static_cast<size_t>(end - p);
  p_hdr->header_len = 0;
  const bool whole = sdp::sdpu_read_element_header(p, avail, p_hdr);
  if (p_hdr->header_len != 0 && p_hdr->type > URL_DESC_TYPE) {
    p_hdr->len = 0;
    return true;
  }
  if (!whole) return false;
  if (p_hdr->size_index == SIZE_IN_NEXT_LONG && p_hdr->type != NULL_DESC_TYPE) {
    uint32_t full = 0;
    qx::ByteReader(p + 1, 4).read_be32(&full);
    if (full != p_hdr->len) return false;
  }
  return true;
}

// The record-space bytes an entry takes: one tSDP_DB_ATTR, plus the value
// bytes beyond the first four, rounded up so that the next entry stays
// aligned (to 4 bytes on the 32-bit target).
uint32_t sdp_attr_space(uint8_t type, uint32_t len) {
  constexpr uint32_t kAlign = alignof(tSDP_DB_ATTR);
  uint32_t space = sizeof(tSDP_DB_ATTR);
  const bool seq = type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE;
  if (!seq && len > 4) space += (len - 4 + kAlign - 1) / kAlign * kAlign;
  return space;
}

uint8_t *sdp_attr_bytes(tSDP_DB_ATTR *p_attr) { return reinterpret_cast<uint8_t *>(&p_attr->attr_value); }

// Appends the entry to its parent's children, or to the record's
// attributes.
void sdp_link_attr(tSDP_DB_REC *p_rec, tSDP_DB_ATTR *p_parent, tSDP_DB_ATTR *p_attr) {
  tSDP_DB_ATTR **pp = p_parent != nullptr ? &p_parent->attr_value.p_sub_attr : &p_rec->p_first_attr;
  while (*pp != nullptr) pp = &(*pp)->p_next_attr;
  *pp = p_attr;
}

// The big-endian number of 1, 2 or 4 bytes.
uint32_t sdp_be_number(const uint8_t *p, uint32_t len) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  return v;
}

// Stores a value read as a number of 1, 2 or 4 bytes.
void sdp_store_number(tSDP_DB_ATTR *p_attr, const uint8_t *p, uint32_t len) {
  const uint32_t v = sdp_be_number(p, len);
  if (len == 1) {
    p_attr->attr_value.u8 = static_cast<uint8_t>(v);
  } else if (len == 2) {
    p_attr->attr_value.u16 = static_cast<uint16_t>(v);
  } else {
    p_attr->attr_value.u32 = v;
  }
}

struct AddAttr {
  tSDP_DISC_DB *p_db;
  tSDP_DB_REC *p_rec;
};

// Adds the element at `p`, which must lie inside [p, end), with `attr_id`
// under `p_parent` (none: the record's top level) at nesting `level`.
// Returns the position after it, or none on failure (the database full, or
// an element outside its parent).
const uint8_t *sdp_add_attr(const AddAttr &ctx, const uint8_t *p, const uint8_t *end, uint16_t attr_id,
                            tSDP_DB_ATTR *p_parent, uint8_t level, bool in_add_proto) {
  sdp::ElementHeader hdr{};
  if (!sdp_read_child_header(p, end, &hdr)) {
    SDP_TRACE_WARNING("SDP - Bad len in attr_rsp %d", static_cast<int>(end - p));
    return nullptr;
  }
  const uint8_t *p_val = p + hdr.header_len;
  const uint8_t *p_next = p_val + hdr.len;
  const uint32_t len = hdr.len & SDP_DISC_ATTR_LEN_MASK;
  const uint32_t space = sdp_attr_space(hdr.type, len);
  tSDP_DISC_DB &db = *ctx.p_db;
  if (db.mem_free < space) return nullptr;

  auto *p_attr = reinterpret_cast<tSDP_DB_ATTR *>(db.p_free_mem);
  memset(p_attr, 0, sizeof(*p_attr));
  p_attr->attr_id = attr_id;
  p_attr->attr_len_type = static_cast<uint16_t>((hdr.type << 12) | len);
  // The entry's space is taken once it is sure to be kept (a skipped
  // element gives it back), and before any child takes its own.
  auto take_space = [&] {
    db.p_free_mem += space;
    db.mem_free -= space;
  };

  switch (hdr.type) {
    case UINT_DESC_TYPE:
      if (in_add_proto && len == 2 && sdp_be_number(p_val, 2) == kAddProtoListsMark) {
        take_space();
        if (level + 1 >= kMaxNestLevels) {
          SDP_TRACE_WARNING("SDP - attr nesting too deep");
          sdp::ElementHeader next{};
          if (p_next < end && sdp_read_child_header(p_next, end, &next)) p_next += next.header_len + next.len;
        } else if (p_next < end) {
          p_next = sdp_add_attr(ctx, p_next, end, ATTR_ID_PROTOCOL_DESC_LIST, p_attr, level + 1, in_add_proto);
          if (p_next == nullptr) return nullptr;
        }
        break;
      }
      [[fallthrough]];
    case TWO_COMP_INT_DESC_TYPE:
      take_space();
      if (len == 1 || len == 2 || len == 4) {
        sdp_store_number(p_attr, p_val, len);
      } else {
        memcpy(sdp_attr_bytes(p_attr), p_val, len);
      }
      break;
    case UUID_DESC_TYPE:
      if (len == 2) {
        sdp_store_number(p_attr, p_val, 2);
      } else if (len == 4) {
        const uint32_t v = sdp_be_number(p_val, 4);
        if (v < 0x10000) {
          p_attr->attr_len_type = static_cast<uint16_t>((UUID_DESC_TYPE << 12) | 2);
          p_attr->attr_value.u16 = static_cast<uint16_t>(v);
        } else {
          p_attr->attr_value.u32 = v;
        }
      } else if (len == 16) {
        if (memcmp(p_val + 4, sdp_base_uuid + 4, SDP_UUID_BASE_LEN - 4) == 0) {
          if (p_val[0] == 0 && p_val[1] == 0) {
            p_attr->attr_len_type = static_cast<uint16_t>((UUID_DESC_TYPE << 12) | 2);
            p_attr->attr_value.u16 = static_cast<uint16_t>(sdp_be_number(p_val + 2, 2));
          } else {
            p_attr->attr_len_type = static_cast<uint16_t>((UUID_DESC_TYPE << 12) | 4);
            p_attr->attr_value.u32 = sdp_be_number(p_val, 4);
          }
        } else {
          memcpy(sdp_attr_bytes(p_attr), p_val, 16);
        }
      } else {
        SDP_TRACE_WARNING("SDP - bad len in UUID attr: %d", static_cast<int>(len));
        return p_next;
      }
      take_space();
      break;
    case TEXT_STR_DESC_TYPE:
    case URL_DESC_TYPE:
      take_space();
      memcpy(sdp_attr_bytes(p_attr), p_val, len);
      break;
    case BOOLEAN_DESC_TYPE:
      if (len != 1) {
        SDP_TRACE_WARNING("SDP - bad len in boolean attr: %d", static_cast<int>(len));
        return p_next;
      }
      take_space();
      p_attr->attr_value.u8 = p_val[0];
      break;
    case DATA_ELE_SEQ_DESC_TYPE:
    case DATA_ELE_ALT_DESC_TYPE: {
      take_space();
      if (level >= kMaxNestLevels) {
        SDP_TRACE_WARNING("SDP - attr nesting too deep");
        break;
      }
      const bool mark = in_add_proto || attr_id == ATTR_ID_ADDITION_PROTO_DESC_LISTS;
      for (const uint8_t *q = p_val; q < p_next;) {
        q = sdp_add_attr(ctx, q, p_next, 0, p_attr, static_cast<uint8_t>(level + 1), mark);
        if (q == nullptr) return nullptr;
      }
      break;
    }
    default:  // nil and the reserved types: no value, parsing goes on after the header
      p_attr->attr_len_type = static_cast<uint16_t>(hdr.type << 12);
      take_space();
      p_next = p_val;
      break;
  }
  sdp_link_attr(ctx.p_rec, p_parent, p_attr);
  return p_next;
}

// Parses the attribute list at `p` (inside [p, end)) into a new record.
// Returns the position after the list, or none on failure.
const uint8_t *sdp_save_attr_seq(tSDP_CONN *p_ccb, const uint8_t *p, const uint8_t *end) {
  sdp::ElementHeader hdr{};
  const bool in_bounds = sdp_read_child_header(p, end, &hdr);
  if (hdr.header_len == 0 || hdr.type != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_WARNING("SDP - Wrong type: 0x%02x in attr_rsp", p < end ? p[0] : 0);
    return nullptr;
  }
  if (!in_bounds) {
    SDP_TRACE_WARNING("SDP - Bad len in attr_rsp %d", static_cast<int>(hdr.len));
    return nullptr;
  }
  const uint8_t *p_list = p + hdr.header_len;
  const uint8_t *p_end = p_list + hdr.len;

  tSDP_DISC_DB &db = *p_ccb->p_db;
  if (db.mem_free < sizeof(tSDP_DB_REC)) {
    SDP_TRACE_WARNING("SDP - DB full add_record");
    return nullptr;
  }
  auto *p_rec = reinterpret_cast<tSDP_DB_REC *>(db.p_free_mem);
  db.p_free_mem += sizeof(tSDP_DB_REC);
  db.mem_free -= static_cast<uint32_t>(sizeof(tSDP_DB_REC));
  memset(p_rec, 0, sizeof(*p_rec));
  memcpy(p_rec->remote_bd_addr, p_ccb->device_address, BD_ADDR_LEN);
  tSDP_DB_REC **pp = &db.p_first_rec;
  while (*pp != nullptr) pp = &(*pp)->p_next_rec;
  *pp = p_rec;

  const AddAttr ctx{&db, p_rec};
  for (const uint8_t *q = p_list; q < p_end;) {
    sdp::ElementHeader id_hdr{};
    if (!sdp_read_child_header(q, p_end, &id_hdr) || id_hdr.type != UINT_DESC_TYPE || id_hdr.len != 2) {
      SDP_TRACE_WARNING("SDP - Bad type: 0x%02x or len: %d in attr_rsp", q[0], static_cast<int>(id_hdr.len));
      return nullptr;
    }
    const uint16_t attr_id = static_cast<uint16_t>(sdp_be_number(q + id_hdr.header_len, 2));
    q += id_hdr.header_len + id_hdr.len;
    if (q >= p_end) {
      SDP_TRACE_WARNING("SDP - Bad len in attr_rsp %d", static_cast<int>(hdr.len));
      return nullptr;
    }
    q = sdp_add_attr(ctx, q, p_end, attr_id, nullptr, 0, false);
    if (q == nullptr) {
      SDP_TRACE_WARNING("SDP - DB full add_attr");
      return nullptr;
    }
  }
  return p_end;
}

// Appends the bytes to the caller's raw response buffer, as far as it has
// room.
void sdp_copy_raw(tSDP_DISC_DB &db, const uint8_t *p, size_t len) {
  if (db.raw_data == nullptr || db.raw_used >= db.raw_size) return;
  const size_t room = db.raw_size - db.raw_used;
  const size_t n = len < room ? len : room;
  memcpy(db.raw_data + db.raw_used, p, n);
  db.raw_used += static_cast<uint32_t>(n);
}

/* ---- Responses ---- */

// Reads the continuation state at the end of a response; false when its
// length byte or its bytes are not there.
bool sdp_read_cont(qx::ByteReader &r, const uint8_t *p_at, ContState *p_cont) {
  uint8_t len = 0;
  if (!r.read_u8(&len) || !r.skip(len)) return false;
  p_cont->p = p_at;
  p_cont->len = len;
  return true;
}

// Appends an attribute list's bytes to the collection (status 4 beyond
// 4096 bytes in all, 6 with no buffer); false when the search ended.
bool sdp_collect(tSDP_CONN *p_ccb, const uint8_t *p, uint16_t len) {
  if (p_ccb->list_len + len > kMaxListByteCount) {
    sdp_disconnect(p_ccb, SDP_INVALID_PDU_SIZE);
    return false;
  }
  if (p_ccb->rsp_list == nullptr) {
    p_ccb->rsp_list = static_cast<uint8_t *>(GKI_getbuf(kMaxListByteCount));
    if (p_ccb->rsp_list == nullptr) {
      SDP_TRACE_ERROR("SDP - no gki buf to save rsp");
      sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
      return false;
    }
  }
  memcpy(p_ccb->rsp_list + p_ccb->list_len, p, len);
  p_ccb->list_len = static_cast<uint16_t>(p_ccb->list_len + len);
  return true;
}

// total(2) current(2) handles(4 x current) cont
void sdp_process_search_rsp(tSDP_CONN *p_ccb, const uint8_t *p, size_t len) {
  qx::ByteReader r(p, len);
  uint16_t total = 0;
  uint16_t current = 0;
  ContState cont;
  const uint8_t *p_handles = p + 4;
  if (!r.read_be16(&total) || !r.read_be16(&current) || !r.skip(4u * current) ||
      !sdp_read_cont(r, p_handles + 4u * current, &cont)) {
    SDP_TRACE_WARNING("SDP - Rcvd ServiceSearchRsp, bad length");
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  const uint32_t sum = p_ccb->num_handles + current;
  if (sum == 0) {
    SDP_TRACE_WARNING("SDP - Rcvd ServiceSearchRsp, no matches");
    sdp_disconnect(p_ccb, SDP_NO_RECS_MATCH);
    return;
  }
  const uint16_t held = p_ccb->num_handles;
  for (uint16_t i = 0; i < current && p_ccb->num_handles + i < SDP_MAX_RECORDS_PER_SEARCH; ++i)
    p_ccb->handles[p_ccb->num_handles + i] = sdp_be_number(p_handles + 4u * i, 4);
  p_ccb->num_handles = static_cast<uint16_t>(sum < SDP_MAX_RECORDS_PER_SEARCH ? sum : SDP_MAX_RECORDS_PER_SEARCH);

  if (cont.len > kMaxContStateLen) {
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
  } else if (cont.len != 0 && p_ccb->num_handles == held) {
    // Following it would ask again for nothing: a peer could hold the
    // block for ever, as each request restarts the inactivity timer.
    SDP_TRACE_WARNING("SDP - Rcvd ServiceSearchRsp, a continuation with no new handle (%u held)", held);
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
  } else if (cont.len != 0) {
    sdp_send_request(p_ccb, kPduServiceSearchReq, cont);
  } else {
    p_ccb->disc_state = SDP_DISC_WAIT_ATTR;
    p_ccb->cur_handle = 0;
    sdp_send_request(p_ccb, kPduServiceAttrReq, {});
  }
}

// count(2) bytes(count) cont; the parsed lists go on to `p_ccb`'s record
// parse. Returns false when the search ended; otherwise `*p_cont` holds the
// continuation state.
bool sdp_gather_list(tSDP_CONN *p_ccb, const uint8_t *p, size_t len, ContState *p_cont) {
  qx::ByteReader r(p, len);
  uint16_t count = 0;
  if (!r.read_be16(&count) || !r.skip(count) || !sdp_read_cont(r, p + 2 + count, p_cont)) {
    SDP_TRACE_WARNING("SDP - Rcvd attribute response, bad length");
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return false;
  }
  if (!sdp_collect(p_ccb, p + 2, count)) return false;
  if (p_cont->len > kMaxContStateLen) {
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return false;
  }
  // A continuation must come with bytes: one without any would be followed
  // for ever (each request restarts the inactivity timer), while bytes run
  // into the collection's limit.
  if (p_cont->len != 0 && count == 0) {
    SDP_TRACE_WARNING("SDP - Rcvd attribute response, a continuation with no bytes (%u held)", p_ccb->list_len);
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return false;
  }
  return true;
}

void sdp_process_attr_rsp(tSDP_CONN *p_ccb, const uint8_t *p, size_t len) {
  ContState cont;
  if (!sdp_gather_list(p_ccb, p, len, &cont)) return;
  if (cont.len != 0) {
    if (p_ccb->cur_handle >= p_ccb->num_handles) {
      sdp_disconnect(p_ccb, SDP_SUCCESS);
    } else {
      sdp_send_request(p_ccb, kPduServiceAttrReq, cont);
    }
    return;
  }
  tSDP_DISC_DB &db = *p_ccb->p_db;
  sdp_copy_raw(db, p_ccb->rsp_list, p_ccb->list_len);
  if (sdp_save_attr_seq(p_ccb, p_ccb->rsp_list, p_ccb->rsp_list + p_ccb->list_len) == nullptr) {
    sdp_disconnect(p_ccb, SDP_DB_FULL);
    return;
  }
  p_ccb->list_len = 0;
  ++p_ccb->cur_handle;
  if (p_ccb->cur_handle >= p_ccb->num_handles) {
    sdp_disconnect(p_ccb, SDP_SUCCESS);
  } else {
    sdp_send_request(p_ccb, kPduServiceAttrReq, {});
  }
}

void sdp_process_search_attr_rsp(tSDP_CONN *p_ccb, const uint8_t *p, size_t len) {
  ContState cont;
  if (!sdp_gather_list(p_ccb, p, len, &cont)) return;
  if (cont.len != 0) {
    sdp_send_request(p_ccb, kPduServiceSearchAttrReq, cont);
    return;
  }
  // The collection is one sequence of attribute lists that ends exactly at
  // the collected bytes' end.
  const uint8_t *p_list = p_ccb->rsp_list;
  const uint8_t *p_end = p_list + p_ccb->list_len;
  sdp::ElementHeader hdr{};
  const bool in_bounds = sdp_read_child_header(p_list, p_end, &hdr);
  if (hdr.header_len == 0 || hdr.type != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_WARNING("SDP - Wrong type: 0x%02x in attr_rsp", p_list < p_end ? p_list[0] : 0);
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  const uint8_t *p_content = p_list + hdr.header_len;
  const size_t avail = static_cast<size_t>(p_end - p_content);
  tSDP_DISC_DB &db = *p_ccb->p_db;
  sdp_copy_raw(db, p_content, hdr.len < avail ? hdr.len : avail);
  if (!in_bounds || hdr.len != avail) {
    SDP_TRACE_WARNING("SDP - Bad len in attr_rsp %d", static_cast<int>(hdr.len));
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  for (const uint8_t *q = p_content; q < p_end;) {
    q = sdp_save_attr_seq(p_ccb, q, p_end);
    if (q == nullptr) {
      sdp_disconnect(p_ccb, SDP_DB_FULL);
      return;
    }
  }
  sdp_disconnect(p_ccb, SDP_SUCCESS);
}

}  // namespace

extern "C" void sdp_disc_connected(tSDP_CONN *p_ccb) {
  if (p_ccb->is_attr_search) {
    p_ccb->disc_state = SDP_DISC_WAIT_SEARCH_ATTR;
    sdp_send_request(p_ccb, kPduServiceSearchAttrReq, {});
  } else {
    p_ccb->num_handles = 0;
    p_ccb->disc_state = SDP_DISC_WAIT_HANDLES;
    sdp_send_request(p_ccb, kPduServiceSearchReq, {});
  }
}

// pdu(1) tid(2) len(2) parameters(len). The transaction id is not compared
// with the request's.
extern "C" void sdp_disc_server_rsp(tSDP_CONN *p_ccb, BT_HDR *p_msg) {
  btu_stop_timer(&p_ccb->timer_entry);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_msg + 1) + p_msg->offset;
  qx::ByteReader r(p, p_msg->len);
  uint8_t pdu = 0;
  if (!r.read_u8(&pdu)) {
    SDP_TRACE_WARNING("SDP - Rcvd empty response");
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  const bool expected = (pdu == kPduServiceSearchRsp && p_ccb->disc_state == SDP_DISC_WAIT_HANDLES) ||
                        (pdu == kPduServiceAttrRsp && p_ccb->disc_state == SDP_DISC_WAIT_ATTR) ||
                        (pdu == kPduServiceSearchAttrRsp && p_ccb->disc_state == SDP_DISC_WAIT_SEARCH_ATTR);
  if (!expected) {
    SDP_TRACE_WARNING("SDP - Unexp. PDU: %d in state: %d", pdu, p_ccb->disc_state);
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
    return;
  }
  uint16_t transaction_id = 0;
  uint16_t param_len = 0;
  if (!r.read_be16(&transaction_id) || !r.read_be16(&param_len) || param_len > r.remaining()) {
    SDP_TRACE_WARNING("SDP - Rcvd response, parameter length %u beyond its %u bytes", param_len,
                      static_cast<unsigned>(p_msg->len));
    sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
    return;
  }
  const uint8_t *p_params = p + kPduHeaderLen;
  switch (pdu) {
    case kPduServiceSearchRsp: sdp_process_search_rsp(p_ccb, p_params, param_len); break;
    case kPduServiceAttrRsp: sdp_process_attr_rsp(p_ccb, p_params, param_len); break;
    default: sdp_process_search_attr_rsp(p_ccb, p_params, param_len); break;
  }
}
