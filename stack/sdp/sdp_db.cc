// The local service record database: records and their attributes, the
// builders of the common sequence attributes, the read-out of a record, and
// the queries the server runs on the records.
#include <string.h>

#include <initializer_list>

#include "byte_cursor.h"
#include "gki.h"
#include "sdp_int.h"

namespace {

// Twice the 400 bytes SDP_AddSequence allows itself, so that builder stops before the writer runs
// out. The builders with no limit of their own rely on the writer: at 3 bytes per UUID, 266
// service classes fit in 800 bytes and a 267th makes the whole call fail.
constexpr uint16_t kScratchLen = SDP_MAX_ATTR_LEN * 2;  // the sequence builders' scratch
// A data element header holds the type in its upper five bits and a size index in the lower three:
// a sequence is 6 << 3 = 0x30, plus 5 for "length in the next byte", giving 0x35.
constexpr uint8_t kSeqHeader1 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_BYTE;  // 0x35
constexpr uint8_t kSeqHeader2 = (DATA_ELE_SEQ_DESC_TYPE << 3) | SIZE_IN_NEXT_WORD;  // 0x36
constexpr uint8_t kUint8Header = (UINT_DESC_TYPE << 3) | SIZE_ONE_BYTE;             // 0x08
constexpr uint8_t kUint16Header = (UINT_DESC_TYPE << 3) | SIZE_TWO_BYTES;           // 0x09
constexpr uint8_t kUuid16Header = (UUID_DESC_TYPE << 3) | SIZE_TWO_BYTES;           // 0x19

// The records live in one array inside the control block. Record and attribute pointers handed out
// by the queries point straight into it, so a later delete can change what they refer to.
tSDP_LOCAL_DB &sdp_db() { return sdp_cb.server_db; }

// Builds a sequence value in a scratch buffer of `scratch_len` bytes from
// the pools and adds it as a type-6 attribute. `compose(writer, start)`
// writes the value and returns false to refuse it (it has logged why); a
// value that overruns the scratch is refused too.
template <typename Compose>
bool sdp_build_sequence(uint32_t handle, uint16_t attr_id, uint16_t scratch_len, const char *builder,
                        Compose compose) {
  auto *p_scratch = static_cast<uint8_t *>(GKI_getbuf(scratch_len));
  if (p_scratch == nullptr) {
    SDP_TRACE_ERROR("%s cannot get a buffer!", builder);
    return false;
  }
  qx::ByteWriter w(p_scratch, scratch_len);
  bool ok = compose(w, p_scratch);
  if (ok && !w.ok()) {
    SDP_TRACE_ERROR("%s: value longer than %u bytes", builder, scratch_len);
    ok = false;
  }
  // The attribute is touched only once the value is complete, so a refused or overlong value
  // leaves an existing attribute of that id as it was. The stored bytes are the sequence's content
  // without its own outer header; the type argument carries that.
  if (ok) ok = SDP_AddAttribute(handle, attr_id, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(w.ptr() - p_scratch),
                                p_scratch);
  // SDP_AddAttribute has copied the value into the record by now, so the scratch is released on
  // success and failure alike.
  GKI_freebuf(p_scratch);
  return ok;
}

// Whether the UUID occurs in the sequence content `p`/`seq_len`, searching
// nested sequences down to SDP_MAX_UUID_NEST_LEVEL levels below this one.
// Stops at the first element that runs past its sequence.
bool sdp_find_uuid_in_seq(const uint8_t *p, uint32_t seq_len, const uint8_t *p_uuid, uint16_t uuid_len,
                          int nest_level) {
  if (nest_level > SDP_MAX_UUID_NEST_LEVEL) return false;
  size_t left = seq_len;
  while (left > 0) {
    sdp::ElementHeader hdr;
    // The loop depends on this check: a header that is accepted describes an element lying within
    // `left`, which keeps the subtraction at the end of the loop from wrapping below zero.
    if (!sdp::sdpu_read_element_header(p, left, &hdr)) return false;
    const uint8_t *p_data = p + hdr.header_len;
    if (hdr.type == UUID_DESC_TYPE) {
      if (sdpu_compare_uuid_arrays(p_data, hdr.len, p_uuid, uuid_len)) return true;
    } else if (hdr.type == DATA_ELE_SEQ_DESC_TYPE) {
      if (sdp_find_uuid_in_seq(p_data, hdr.len, p_uuid, uuid_len, nest_level + 1)) return true;
    }
    // Steps over the whole element, nested content included, because a nested sequence has already
    // been searched by the recursive call.
    p = p_data + hdr.len;
    left -= hdr.header_len + hdr.len;
  }
  return false;
}

// Looks at attributes that are a single UUID and at those that are sequences, at any id; other
// types are passed over. A UUID in a protocol or profile list therefore counts just as one in the
// service class list does.
bool sdp_rec_holds_uuid(const tSDP_LOCAL_REC &rec, const tSDP_UUID_SEQ_ENTRY &uuid) {
  for (uint16_t i = 0; i < rec.num_attributes; ++i) {
    const tSDP_LOCAL_ATTR &attr = rec.attribute[i];
    if (attr.type == UUID_DESC_TYPE) {
      if (sdpu_compare_uuid_arrays(attr.value_ptr, attr.len, uuid.value, uuid.len)) return true;
    } else if (attr.type == DATA_ELE_SEQ_DESC_TYPE) {
      if (sdp_find_uuid_in_seq(attr.value_ptr, attr.len, uuid.value, uuid.len, 0)) return true;
    }
  }
  return false;
}

// Per layer: 0x35 len 0x19 uuid(2), then each parameter as 0x09 value(2),
// or for RFCOMM as 0x08 value(1). False for a layer with more parameters
// than it can hold; running out of room is the writer's to record.
bool sdp_compose_proto_list(qx::ByteWriter &w, uint16_t num_elem, const tSDP_PROTO_ENTRY *p_elem_list) {
  for (uint16_t i = 0; i < num_elem; ++i) {
    const tSDP_PROTO_ENTRY &elem = p_elem_list[i];
    if (elem.num_params > SDP_MAX_PROTOCOL_PARAMS) {
      SDP_TRACE_ERROR("SDP: protocol 0x%04x with %u parameters", elem.protocol_uuid, elem.num_params);
      return false;
    }
    const bool rfcomm = elem.protocol_uuid == UUID_PROTOCOL_RFCOMM;
    w.write_u8(kSeqHeader1);
    // The UUID element takes 3 bytes, an RFCOMM parameter 2 and any other parameter 3. RFCOMM with
    // channel 5 gives 3 + 2 = 5: 35 05 19 00 03 08 05. L2CAP with one PSM gives 3 + 3 = 6. The
    // parameter check above keeps this within one byte.
    w.write_u8(static_cast<uint8_t>(3 + elem.num_params * (rfcomm ? 2 : 3)));
    w.write_u8(kUuid16Header);
    w.write_be16(elem.protocol_uuid);
    for (uint16_t j = 0; j < elem.num_params; ++j) {
      if (rfcomm) {
        w.write_u8(kUint8Header);
        // Only the low 8 bits of an RFCOMM parameter are sent.
        w.write_u8(static_cast<uint8_t>(elem.params[j]));
      } else {
        w.write_u8(kUint16Header);
        w.write_be16(elem.params[j]);
      }
    }
  }
  return true;
}

// Moves the record down to `dst`; its value pointers follow.
void sdp_move_record(tSDP_LOCAL_REC *dst, const tSDP_LOCAL_REC *src) {
  // The copied value pointers still point into the source's pad. The loop below rebases each by
  // its offset: a value 12 bytes into the old pad ends up 12 bytes into the new one. Without this
  // they would follow whatever record is moved into the source slot next.
  memcpy(dst, src, sizeof(*dst));
  for (uint16_t i = 0; i < dst->num_attributes; ++i) {
    tSDP_LOCAL_ATTR &attr = dst->attribute[i];
    if (attr.value_ptr != nullptr) attr.value_ptr = dst->attr_pad + (attr.value_ptr - src->attr_pad);
  }
}

}  // namespace

/* ---- Records ---- */

extern "C" uint32_t SDP_CreateRecord(void) {
  tSDP_LOCAL_DB &db = sdp_db();
  // 0 reports failure and is never given to a record; SDP_DeleteRecord takes the same value to
  // mean all records.
  if (db.num_records >= SDP_MAX_RECORDS) {
    SDP_TRACE_ERROR("SDP_CreateRecord fail, exceed maximum records:%d", SDP_MAX_RECORDS);
    return 0;
  }
  tSDP_LOCAL_REC &rec = db.record[db.num_records];
  // The slot may still hold a deleted record, whose attribute count and pad offset must not carry
  // over.
  memset(&rec, 0, sizeof(rec));
  // Records stay in creation order with rising handles, so the last one has the highest and adding
  // 1 cannot repeat a handle in use. Gaps left by deletions in the middle stay, but the handle of
  // a deleted last record is given out again.
  rec.record_handle = db.num_records == 0 ? SDP_FIRST_RECORD_HANDLE : db.record[db.num_records - 1].record_handle + 1;
  // Must come before SDP_AddAttribute below, which finds the record by handle among the first
  // num_records entries only.
  db.num_records++;
  SDP_TRACE_DEBUG("SDP_CreateRecord ok, num_records:%d", db.num_records);
  uint8_t handle_be[4];
  qx::ByteWriter w(handle_be, sizeof(handle_be));
  // Attribute values are kept in big-endian order as they go on the air: handle 0x00010002 is
  // stored as 00 01 00 02.
  w.write_be32(rec.record_handle);
  SDP_AddAttribute(rec.record_handle, ATTR_ID_SERVICE_RECORD_HDL, UINT_DESC_TYPE, sizeof(handle_be), handle_be);
  return rec.record_handle;
}

extern "C" bool SDP_DeleteRecord(uint32_t handle) {
  tSDP_LOCAL_DB &db = sdp_db();
  // Handle 0 empties the database. An already empty one reports success for any handle, while an
  // unknown handle among existing records returns false.
  if (handle == 0 || db.num_records == 0) {
    db.num_records = 0;
    db.di_primary_handle = 0;
    return true;
  }
  for (uint16_t i = 0; i < db.num_records; ++i) {
    if (db.record[i].record_handle != handle) continue;
    // Closes the gap from the front, so each record is copied down before its own slot is
    // overwritten. Creation order is kept, which the choice of the next handle relies on. Pointers
    // to later records now refer to their successors.
    for (uint16_t j = i; j + 1 < db.num_records; ++j) sdp_move_record(&db.record[j], &db.record[j + 1]);
    db.num_records--;
    if (db.di_primary_handle == handle) db.di_primary_handle = 0;
    SDP_TRACE_DEBUG("SDP_DeleteRecord ok, num_records:%d", db.num_records);
    return true;
  }
  return false;
}

/* ---- Attributes ---- */

extern "C" bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len,
                                 const uint8_t *p_val) {
  tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
  if (p_rec == nullptr) return false;

  // Attributes are kept in ascending id order with no duplicates. `at` is the first entry whose id
  // is not below the new one; it remains the right insertion point after a replaced entry is
  // removed.
  uint16_t at = 0;
  while (at < p_rec->num_attributes && p_rec->attribute[at].id < attr_id) ++at;
  // A replacement removes the old value first: when the new one then fails,
  // the attribute is absent.
  if (at < p_rec->num_attributes && p_rec->attribute[at].id == attr_id) SDP_DeleteAttribute(handle, attr_id);
  // Tested after the removal, so a full record can still have an attribute replaced.
  if (p_rec->num_attributes >= SDP_MAX_REC_ATTR) return false;

  // What is left of the value area, compared without adding to the
  // caller's 32-bit length.
  const uint32_t room = SDP_MAX_PAD_LEN - p_rec->free_pad_ptr;
  uint32_t len = attr_len;
  // Only text may be cut to fit. With 10 bytes left, a 12-byte string keeps its first 10, while a
  // 10-byte value of another type is refused, since those need at least one byte to spare.
  if (len >= room) {
    if (attr_type == TEXT_STR_DESC_TYPE) {
      SDP_TRACE_WARNING("SDP_AddAttribute: attr_len:%d too long. truncate to (%d)", static_cast<int>(attr_len),
                        static_cast<int>(room));
      len = room;
    } else {
      len = 0;
    }
  }
  // A zero length is an error only when the caller asked for more; a value given as empty is
  // stored with length 0, provided its pointer is not null.
  if (p_val == nullptr || (len == 0 && attr_len != 0)) {
    SDP_TRACE_ERROR("SDP_AddAttribute fail, length exceed maximum: ID %d: attr_len:%d ", attr_id,
                    static_cast<int>(attr_len));
    return false;
  }

  // Opens the slot at `at`. Only the entries move: values stay where they are in the pad, so pad
  // order is the order of adding, not of ids.
  memmove(&p_rec->attribute[at + 1], &p_rec->attribute[at],
          (p_rec->num_attributes - at) * sizeof(tSDP_LOCAL_ATTR));
  tSDP_LOCAL_ATTR &attr = p_rec->attribute[at];
  attr.id = attr_id;
  attr.type = attr_type;
  attr.len = len;
  attr.value_ptr = &p_rec->attr_pad[p_rec->free_pad_ptr];
  if (len > 0) memcpy(attr.value_ptr, p_val, len);
  p_rec->free_pad_ptr += len;
  p_rec->num_attributes++;
  return true;
}

extern "C" bool SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id) {
  tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
  if (p_rec == nullptr) return false;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    tSDP_LOCAL_ATTR &gone = p_rec->attribute[i];
    if (gone.id != attr_id) continue;
    SDP_TRACE_API("Deleting attr_id 0x%04x for handle 0x%x", attr_id, handle);
    // Saved now because `gone` refers to a slot that the memmove of the entries overwrites.
    uint8_t *p_gone = gone.value_ptr;
    const uint32_t len = gone.len;
    if (len != 0) {
      // Values behind the removed one are about to slide down by `len`. With values of 4, 3 and 10
      // bytes at offsets 0, 4 and 7, deleting the second moves the third to offset 4 and
      // free_pad_ptr from 17 to 14. Comparing addresses rather than indexes is needed because the
      // pad is not in id order.
      for (uint16_t j = 0; j < p_rec->num_attributes; ++j)
        if (p_rec->attribute[j].value_ptr > p_gone) p_rec->attribute[j].value_ptr -= len;
    }
    memmove(&p_rec->attribute[i], &p_rec->attribute[i + 1],
            (p_rec->num_attributes - i - 1) * sizeof(tSDP_LOCAL_ATTR));
    p_rec->num_attributes--;
    if (len != 0) {
      const uint8_t *p_pad_end = &p_rec->attr_pad[p_rec->free_pad_ptr];
      memmove(p_gone, p_gone + len, static_cast<size_t>(p_pad_end - (p_gone + len)));
      p_rec->free_pad_ptr -= len;
    }
    return true;
  }
  return false;
}

/* ---- Sequence builders ---- */

extern "C" bool SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t type[],
                                const uint8_t len[], const uint8_t *const p_val[]) {
  // With no elements the value is empty and the attribute is still added, with length 0.
  return sdp_build_sequence(handle, attr_id, kScratchLen, __func__, [&](qx::ByteWriter &w, uint8_t *p_start) {
    for (uint16_t i = 0; i < num_elem; ++i) {
      // A non-negative index goes into the header itself and no length byte follows; any other
      // length gets one. A 2-byte UUID takes 19 and its 2 bytes, a 5-byte string 25 05 and its 5
      // bytes.
      const int fixed = sdp::sdpu_fixed_size_index(len[i]);
      // An element that would take the sequence past 400 bytes is left out,
      // with every one after it.
      const long elem_len = (fixed >= 0 ? 1 : 2) + len[i];
      if (w.ptr() - p_start + elem_len > SDP_MAX_ATTR_LEN) {
        // When even the first element does not fit, the call fails rather than storing an empty
        // sequence.
        if (i == 0) {
          SDP_TRACE_ERROR("SDP_AddSequence - too long(attribute is not added)!!");
          return false;
        }
        SDP_TRACE_ERROR("SDP_AddSequence - too long, add %d elements of %d", i, num_elem);
        break;
      }
      if (fixed >= 0) {
        w.write_u8(static_cast<uint8_t>((type[i] << 3) | fixed));
      } else {
        w.write_u8(static_cast<uint8_t>((type[i] << 3) | SIZE_IN_NEXT_BYTE));
        w.write_u8(len[i]);
      }
      w.write_bytes(p_val[i], len[i]);
    }
    return true;
  });
}

// 0x19 uuid(2), per UUID
extern "C" bool SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t *p_uuids) {
  // The limit is tested after each write, so reaching it shortens the list but the call still
  // succeeds with the UUIDs written so far.
  return sdp_build_sequence(handle, attr_id, kScratchLen, __func__, [&](qx::ByteWriter &w, uint8_t *p_start) {
    for (uint16_t i = 0; i < num_uuids; ++i) {
      w.write_u8(kUuid16Header);
      w.write_be16(p_uuids[i]);
      // The UUID that passes the limit is kept.
      if (w.ptr() - p_start > SDP_MAX_UUID_SEQ_LEN) {
        SDP_TRACE_WARNING("SDP_AddUuidSequence - too long, add %d uuids of %d", i + 1, num_uuids);
        break;
      }
    }
    return true;
  });
}

extern "C" bool SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_ENTRY *p_elem_list) {
  return sdp_build_sequence(handle, ATTR_ID_PROTOCOL_DESC_LIST, kScratchLen, __func__,
                            [&](qx::ByteWriter &w, uint8_t *) { return sdp_compose_proto_list(w, num_elem, p_elem_list); });
}

// Per list: 0x35 len, then its layers as in the protocol list.
extern "C" bool SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_LIST *p_proto_list) {
  return sdp_build_sequence(handle, ATTR_ID_ADDITION_PROTO_DESC_LISTS, kScratchLen, __func__,
                            [&](qx::ByteWriter &w, uint8_t *) {
                              for (uint16_t i = 0; i < num_elem && w.ok(); ++i) {
                                const tSDP_PROTO_LIST &list = p_proto_list[i];
                                if (list.num_elems > SDP_MAX_LIST_ELEMS) {
                                  SDP_TRACE_ERROR("SDP_AddAdditionProtoLists: list %u with %u layers", i,
                                                  list.num_elems);
                                  return false;
                                }
                                w.write_u8(kSeqHeader1);
                                // The list's length is known only after its layers are written, so
                                // a 0 holds its place and is overwritten below. This is done only
                                // while the writer is still good; after an overrun the whole value
                                // is dropped anyway.
                                uint8_t *p_len = w.ptr();
                                w.write_u8(0);
                                const uint8_t *p_layers = w.ptr();
                                if (!sdp_compose_proto_list(w, list.num_elems, list.list_elem)) return false;
                                // At most 3 layers of 11 bytes.
                                if (w.ok()) *p_len = static_cast<uint8_t>(w.ptr() - p_layers);
                              }
                              return true;
                            });
}

// 0x35 0x06 0x19 uuid(2) 0x09 version(2)
extern "C" bool SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version) {
  return sdp_build_sequence(handle, ATTR_ID_BT_PROFILE_DESC_LIST, SDP_MAX_ATTR_LEN, __func__,
                            [&](qx::ByteWriter &w, uint8_t *) {
                              w.write_u8(kSeqHeader1);
                              // 3 bytes of UUID element plus 3 of version element. The pair is a
                              // sequence nested in the attribute's own, so the UUID search finds
                              // it one level down.
                              w.write_u8(6);
                              w.write_u8(kUuid16Header);
                              w.write_be16(profile_uuid);
                              w.write_u8(kUint16Header);
                              w.write_be16(version);
                              return true;
                            });
}

// 0x09 language(2) 0x09 encoding(2) 0x09 base_id(2)
extern "C" bool SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id) {
  return sdp_build_sequence(handle, ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST, SDP_MAX_ATTR_LEN, __func__,
                            [&](qx::ByteWriter &w, uint8_t *) {
                              // The three values follow each other directly, 9 bytes in all, with
                              // no inner sequence around them.
                              for (uint16_t v : {lang, char_enc, base_id}) {
                                w.write_u8(kUint16Header);
                                w.write_be16(v);
                              }
                              return true;
                            });
}

// 0x19 uuid(2), per service
extern "C" bool SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t *p_service_uuids) {
  return sdp_build_sequence(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, kScratchLen, __func__,
                            [&](qx::ByteWriter &w, uint8_t *) {
                              for (uint16_t i = 0; i < num_services && w.ok(); ++i) {
                                w.write_u8(kUuid16Header);
                                w.write_be16(p_service_uuids[i]);
                              }
                              return true;
                            });
}

/* ---- Read-out ---- */

// 0x35 len(1) entries, from offset 1; or 0x36 len(2) entries, from offset 0
extern "C" int32_t SDP_ReadRecord(uint32_t handle, uint8_t *p_data, int32_t *p_data_len) {
  // Returns the offset in p_data where the record begins, or -1 with *p_data_len unchanged. On
  // success *p_data_len goes from the buffer's capacity to the record's length counted from that
  // offset.
  const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
  // The 3 bytes of the longer sequence header are always reserved.
  if (p_rec == nullptr || p_data == nullptr || p_data_len == nullptr || *p_data_len < 3) return -1;
  const auto cap = static_cast<uint32_t>(*p_data_len);
  uint32_t written = 3;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_LOCAL_ATTR &attr = p_rec->attribute[i];
    // The 6 bytes allow for the attribute id element (3) and the largest value header (3). The
    // first attribute that may not fit ends the read-out, so the result holds whole entries in id
    // order and the call still succeeds without the rest.
    if (attr.len + 6 > cap - written) break;
    written += sdpu_build_attrib_entry(p_data + written, cap - written, &attr);
  }
  const uint32_t entries = written - 3;
  // The test includes the 3 reserved bytes, so the short form serves up to 252 bytes of entries.
  // 253 make 256 and give 36 00 FD at offset 0, length 256.
  if (written > 0xFF) {
    p_data[0] = kSeqHeader2;
    p_data[1] = static_cast<uint8_t>(entries >> 8);
    p_data[2] = static_cast<uint8_t>(entries);
    *p_data_len = static_cast<int32_t>(written);
    return 0;
  }
  // The short header sits directly before the entries at offset 3, leaving byte 0 unused. With 20
  // bytes of entries this writes 35 14 at offset 1 and reports a length of 22.
  p_data[1] = kSeqHeader1;
  p_data[2] = static_cast<uint8_t>(entries);
  *p_data_len = static_cast<int32_t>(written - 1);
  return 1;
}

/* ---- Queries ---- */

extern "C" const tSDP_LOCAL_REC *sdp_db_service_search(const tSDP_LOCAL_REC *p_rec, const tSDP_UUID_SEQ *p_seq) {
  const tSDP_LOCAL_DB &db = sdp_db();
  if (p_seq->num_uids > SDP_MAX_UUIDS_PER_SEQ) return nullptr;
  const tSDP_LOCAL_REC *p_end = &db.record[db.num_records];
  // Null starts at the first record; a previous result continues with the one after it, so a
  // caller can walk all matches. A record deleted in between shifts the later ones down and one
  // would be skipped.
  for (p_rec = p_rec == nullptr ? &db.record[0] : p_rec + 1; p_rec < p_end; ++p_rec) {
    bool all = true;
    // Every UUID of the pattern must occur in the record, though each may be in a different
    // attribute. An empty pattern matches every record.
    for (uint16_t i = 0; i < p_seq->num_uids && all; ++i) all = sdp_rec_holds_uuid(*p_rec, p_seq->uuid_entry[i]);
    if (all) return p_rec;
  }
  return nullptr;
}

// Handle 0 finds nothing, as no record carries it. The pointer stays with this record only until
// it or an earlier one is deleted.
extern "C" tSDP_LOCAL_REC *sdp_db_find_record(uint32_t handle) {
  tSDP_LOCAL_DB &db = sdp_db();
  for (uint16_t i = 0; i < db.num_records; ++i)
    if (db.record[i].record_handle == handle) return &db.record[i];
  return nullptr;
}

extern "C" const tSDP_LOCAL_ATTR *sdp_db_find_attr_in_rec(const tSDP_LOCAL_REC *p_rec, uint16_t start_id,
                                                          uint16_t end_id) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_LOCAL_ATTR &attr = p_rec->attribute[i];
    // Ids ascend, so the first hit is the lowest id in the range, both ends included. A caller can
    // step through a range by searching again from the found id plus 1; equal ends look up a
    // single attribute.
    if (attr.id >= start_id && attr.id <= end_id) return &attr;
  }
  return nullptr;
}
