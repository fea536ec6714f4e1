// Bounds-checked reading and writing of bytes from outside (controller,
// peer, files). Every pull checks what is left; a failed pull leaves the
// cursor failed, so a parser can test once after a group of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

// Walks a caller-owned buffer with a pointer and a count of bytes left, decoding or encoding
// integers in either byte order. ByteReader's pulls all go through take, which advances first, so
// the getters then pick their bytes at negative offsets from p_. In ByteWriter the integer writers
// lay out a small array in wire order and hand it to put. Neither class allocates or frees, so the
// buffer must outlive the cursor.
class ByteReader {
 public:
  // A null buffer counts as empty whatever len says, so a pull of one byte or more fails before
  // any dereference.
  ByteReader(const uint8_t *data, size_t len) : p_(data), left_(data ? len : 0) {}

  size_t remaining() const { return left_; }
  const uint8_t *ptr() const { return p_; }
  bool ok() const { return ok_; }
  bool has(size_t n) const { return ok_ && left_ >= n; }

  bool read_u8(uint8_t *v) {
    if (!take(1)) return false;
    *v = p_[-1];
    return true;
  }
  // Bytes 34 12 give 0x1234; on failure *v keeps its old value.
  bool read_le16(uint16_t *v) {
    if (!take(2)) return false;
    *v = static_cast<uint16_t>(p_[-2] | (p_[-1] << 8));
    return true;
  }
  bool read_le24(uint32_t *v) {
    if (!take(3)) return false;
    *v = static_cast<uint32_t>(p_[-3]) | (static_cast<uint32_t>(p_[-2]) << 8) | (static_cast<uint32_t>(p_[-1]) << 16);
    return true;
  }
  bool read_le32(uint32_t *v) {
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24
    // would not fit.
    if (!take(4)) return false;
    *v = static_cast<uint32_t>(p_[-4]) | (static_cast<uint32_t>(p_[-3]) << 8) |
         (static_cast<uint32_t>(p_[-2]) << 16) | (static_cast<uint32_t>(p_[-1]) << 24);
    return true;
  }
  bool read_be16(uint16_t *v) {
    if (!take(2)) return false;
    *v = static_cast<uint16_t>((p_[-2] << 8) | p_[-1]);
    return true;
  }
  bool read_be32(uint32_t *v) {
    if (!take(4)) return false;
    *v = (static_cast<uint32_t>(p_[-4]) << 24) | (static_cast<uint32_t>(p_[-3]) << 16) |
         (static_cast<uint32_t>(p_[-2]) << 8) | static_cast<uint32_t>(p_[-1]);
    return true;
  }
  // Copies n bytes as they stand.
  bool read_bytes(uint8_t *out, size_t n) {
    if (!take(n)) return false;
    // A zero-length pull succeeds even on a null buffer, and memcpy must not get null pointers.
    if (n) memcpy(out, p_ - n, n);
    return true;
  }
  // Copies n bytes reversed (the HCI wire holds addresses, classes and keys
  // least significant byte first; the stack holds them most significant first).
  bool read_reversed(uint8_t *out, size_t n) {
    if (!take(n)) return false;
    // The signed cast keeps the index negative; bytes 01 02 03 come out as 03 02 01.
    for (size_t i = 0; i < n; ++i) out[i] = p_[-1 - static_cast<ptrdiff_t>(i)];
    return true;
  }
  bool skip(size_t n) { return take(n); }

 private:
  bool take(size_t n) {
    // Failure leaves p_ and left_ alone, so remaining() may still be above 0 while even a
    // zero-byte pull fails.
    if (!ok_ || left_ < n) {
      ok_ = false;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }
  const uint8_t *p_;
  size_t left_;
  bool ok_ = true;
};

// Each write is all or nothing, and after one fails even a smaller one that would fit is refused.
class ByteWriter {
 public:
  ByteWriter(uint8_t *data, size_t cap) : p_(data), left_(data ? cap : 0) {}

  size_t remaining() const { return left_; }
  uint8_t *ptr() const { return p_; }
  bool ok() const { return ok_; }

  bool write_u8(uint8_t v) { return put(&v, 1); }
  bool write_le16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return put(b, 2);
  }
  bool write_le24(uint32_t v) {
    uint8_t b[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    return put(b, 3);
  }
  bool write_le32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    return put(b, 4);
  }
  bool write_be16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(b, 2);
  }
  bool write_be32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    return put(b, 4);
  }
  bool write_bytes(const uint8_t *src, size_t n) { return put(src, n); }
  bool write_reversed(const uint8_t *src, size_t n) {
    // The single = is intended: it marks the cursor failed and returns false.
    if (!ok_ || left_ < n) return ok_ = false;
    for (size_t i = 0; i < n; ++i) p_[i] = src[n - 1 - i];
    p_ += n;
    left_ -= n;
    return true;
  }

 private:
  bool put(const uint8_t *src, size_t n) {
    if (!ok_ || left_ < n) return ok_ = false;
    if (n) memcpy(p_, src, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  uint8_t *p_;
  size_t left_;
  bool ok_ = true;
};

}  // namespace qx
