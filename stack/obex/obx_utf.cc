// The text conversions of OBEX names: 8-bit text to and from 16-bit
// characters, and UTF-8 to and from UTF-16.
#include <stdint.h>

#include <array>

#include "obx_api.h"

namespace {

// The length of a UTF-8 sequence by the high nibble of its lead byte; 0: a
// continuation byte, skipped.
constexpr std::array<uint8_t, 16> utfc_8_seq_len = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
// What accumulating a sequence of 1 to 4 bytes six bits at a time adds of
// its lead and continuation marks.
constexpr std::array<uint32_t, 4> utfc_8_offset = {0, 0x3080, 0xE2080, 0x3C82080};

constexpr uint32_t kUtfcSurrogateFirst = 0xD800;
constexpr uint32_t kUtfcSurrogateLast = 0xDFFF;
constexpr uint32_t kUtfcLowSurrogateFirst = 0xDC00;
constexpr uint32_t kUtfcHighSurrogateLast = 0xDBFF;
constexpr uint32_t kUtfcPlane1 = 0x10000;
constexpr uint32_t kUtfcLast = 0x10FFFF;

}  // namespace

extern "C" uint16_t OBX_CharToWchar(uint16_t *w_str, const char *a_str, uint16_t len) {
  if (w_str == nullptr || a_str == nullptr) return 0;
  for (uint16_t i = 0; i < len; ++i) {
    if (a_str[i] == 0) {
      w_str[i] = 0;
      return static_cast<uint16_t>(i + 1);
    }
    w_str[i] = static_cast<uint8_t>(a_str[i]);
  }
  return static_cast<uint16_t>(len + 1);
}

extern "C" void OBX_WcharToChar(char *a_str, const uint16_t *w_str, uint16_t len) {
  if (a_str == nullptr || w_str == nullptr) return;
  for (uint16_t i = 0; i < len; ++i) {
    if (w_str[i] == 0) {
      a_str[i] = 0;
      return;
    }
    if (w_str[i] > 0xFF) {  // not 8-bit text: none at all
      a_str[0] = 0;
      return;
    }
    a_str[i] = static_cast<char>(w_str[i]);
  }
}

extern "C" uint16_t utfc_8_to_16(uint16_t *p_utf16, uint16_t capacity, const uint8_t *p_utf8) {
  if (p_utf16 == nullptr || p_utf8 == nullptr || capacity == 0) return 0;
  const uint16_t nul_at = static_cast<uint16_t>(capacity - 1);
  uint16_t n = 0;
  const uint8_t *p = p_utf8;
  while (*p != 0 && n < nul_at) {
    const uint8_t seq_len = utfc_8_seq_len[*p >> 4];
    if (seq_len == 0) {
      ++p;
      continue;
    }
    // A sequence that would run past the end of the text ends it.
    bool cut = false;
    for (uint8_t k = 1; k < seq_len && !cut; ++k) cut = p[k] == 0;
    if (cut) break;
    uint32_t c = 0;
    for (uint8_t k = 0; k < seq_len; ++k) c = (c << 6) + p[k];
    c -= utfc_8_offset[seq_len - 1];
    p += seq_len;
    if (c >= kUtfcPlane1) {
      if (c > kUtfcLast) continue;
      if (nul_at - n < 2) break;  // the pair does not fit before the NUL
      p_utf16[n++] = static_cast<uint16_t>(kUtfcSurrogateFirst + ((c - kUtfcPlane1) >> 10));
      p_utf16[n++] = static_cast<uint16_t>(kUtfcLowSurrogateFirst + (c & 0x3FF));
    } else if (c >= kUtfcSurrogateFirst && c <= kUtfcSurrogateLast) {
      continue;  // a surrogate of its own is no character
    } else {
      p_utf16[n++] = static_cast<uint16_t>(c);
    }
  }
  p_utf16[n] = 0;
  return static_cast<uint16_t>(n + 1);
}

extern "C" uint16_t utfc_16_to_8(uint8_t *p_utf8, uint16_t capacity, const uint16_t *p_utf16, uint16_t count) {
  if (p_utf8 == nullptr || capacity == 0) return 0;
  if (p_utf16 == nullptr) count = 0;
  const uint16_t room = static_cast<uint16_t>(capacity - 1);
  uint16_t n = 0;
  for (uint16_t i = 0; i < count;) {
    uint32_t c = p_utf16[i];
    if (c == 0) break;
    uint8_t need;
    if (c >= kUtfcSurrogateFirst && c <= kUtfcHighSurrogateLast) {
      if (i + 1 >= count) break;  // its pair is cut off
      const uint32_t low = p_utf16[i + 1];
      i = static_cast<uint16_t>(i + 2);
      if (low < kUtfcLowSurrogateFirst || low > kUtfcSurrogateLast) continue;  // both dropped
      c = (c - kUtfcSurrogateFirst) * 0x400 + low + 0x2400;
      need = 4;
    } else {
      ++i;
      need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
    if (room - n < need) break;
    switch (need) {
      case 1:
        p_utf8[n++] = static_cast<uint8_t>(c);
        break;
      case 2:
        p_utf8[n++] = static_cast<uint8_t>(0xC0 | (c >> 6));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      case 3:
        p_utf8[n++] = static_cast<uint8_t>(0xE0 | (c >> 12));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      default:
        p_utf8[n++] = static_cast<uint8_t>(0xF0 | (c >> 18));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        p_utf8[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
    }
  }
  p_utf8[n] = 0;
  return n;
}
