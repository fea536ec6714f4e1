// What the AVRCP parsers share: the caller's buffer that receives entries
// and texts, and reading a run of bytes in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "avrc_int.h"
#include "byte_cursor.h"

// The caller's buffer, filled from its start: entry arrays reserved aligned
// for their entries, texts copied after them. Nothing is written past its
// length.
class AvrcArea {
 public:
  AvrcArea(uint8_t *p_buf, uint16_t buf_len) : p_(p_buf), size_(p_buf != nullptr ? buf_len : 0), left_(size_) {}

  size_t size() const { return size_; }
  size_t left() const { return left_; }

  // `n` entries of T, zeroed, at the next position aligned for T, when they
  // leave at least `more` bytes after them; null (and nothing taken)
  // otherwise.
  template <typename T>
  T *reserve(size_t n, size_t more) {
    const size_t pad = (alignof(T) - reinterpret_cast<uintptr_t>(p_) % alignof(T)) % alignof(T);
    if (p_ == nullptr || pad > left_) return nullptr;
    const size_t avail = left_ - pad;
    if (n > avail / sizeof(T) || avail - n * sizeof(T) < more) return nullptr;
    T *p_entries = new (p_ + pad) T[n]();
    p_ += pad + n * sizeof(T);
    left_ = avail - n * sizeof(T);
    return p_entries;
  }

  // Copies `len` bytes (at most what is left) and returns where they went.
  const uint8_t *put(const uint8_t *src, size_t len) {
    uint8_t *p = p_;
    if (len > left_) len = left_;
    if (len != 0) memcpy(p_, src, len);
    if (p_ != nullptr) p_ += len;
    left_ -= len;
    return p;
  }

 private:
  uint8_t *p_;
  size_t size_;
  size_t left_;
};

// The next `n` bytes of `r`, in place.
inline bool avrc_read_span(qx::ByteReader &r, size_t n, const uint8_t **pp) {
  *pp = r.ptr();
  return r.skip(n);
}

// The entry both parsers share: the opcode picks a group navigation, a
// vendor-dependent PDU or (where `browse` is given) a browsing PDU; any other
// opcode is an internal error. The status and the opcode go into the
// record's head.
template <typename Rec>
tAVRC_STS avrc_pars_msg(const tAVRC_MSG_REC *p_msg, Rec *p_result, tAVRC_CMD *p_head,
                        tAVRC_STS (*vendor)(const tAVRC_MSG_VENDOR *, Rec *, uint8_t *, uint16_t),
                        tAVRC_STS (*browse)(const tAVRC_MSG_BROWSE *, Rec *, uint8_t *, uint16_t), uint8_t *p_buf,
                        uint16_t buf_len, const char *who) {
  const uint8_t opcode = p_msg->hdr.opcode;
  tAVRC_STS status;
  uint16_t navi_id;
  if (opcode == AVRC_OP_PASS_THRU) {
    status = avrc_pars_pass_thru(&p_msg->pass, &navi_id);
    if (status == AVRC_STS_NO_ERROR) p_head->pdu = static_cast<uint8_t>(navi_id);
  } else if (opcode == AVRC_OP_VENDOR) {
    status = vendor(&p_msg->vendor, p_result, p_buf, buf_len);
  } else if (opcode == AVRC_OP_BROWSE && browse != nullptr) {
    status = browse(&p_msg->browse, p_result, p_buf, buf_len);
  } else {
    AVRC_TRACE_ERROR("%s() unknown opcode:0x%x", who, opcode);
    status = AVRC_STS_INTERNAL_ERR;
  }
  p_head->opcode = opcode;
  p_head->status = status;
  return status;
}
