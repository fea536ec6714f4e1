// The text conversions of OBEX names: UTF-8 and UTF-16 both ways, and 8-bit
// text widened and narrowed, at the edges of their texts and outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "obx_api.h"

namespace {

using Units = std::vector<uint16_t>;

// The units written, the NUL included; a '#' canary past `capacity` must stay.
struct To16 {
  // The first `result` units of the output, so a wrong count also shows when the units are
  // compared.
  Units units;
  uint16_t result;
};
// Converts into a buffer filled with 0x2323 and keeps as many units as the call reports. The
// converter is given no length for its input, so it depends on the NUL that c_str() guarantees.
To16 to16(const std::string &utf8, uint16_t capacity) {
  Units out(capacity + 2u, 0x2323);
  const uint16_t n = utfc_8_to_16(out.data(), capacity, reinterpret_cast<const uint8_t *>(utf8.c_str()));
  EXPECT_EQ(out[capacity], 0x2323) << "written past the capacity";
  out.resize(n);
  return {out, n};
}

TEST(ObxUtf8To16, TheTable) {
  // Literals are split in front of an `a` or `b` because a \x escape takes in every hex digit that
  // follows it. A surrogate pair is written whole or not at all: `a`, the pair and the NUL need 4
  // units, so capacity 3 leaves `a` and the NUL.
  const struct {
    const char *name;
    std::string utf8;
    uint16_t capacity;
    Units units;  // with the NUL
  } cases[] = {
      {"a pair beyond the BMP", "\xF0\x9F\x98\x80", 8, {0xD83D, 0xDE00, 0}},
      {"two and three bytes", "\xC3\xA9\xE2\x98\xBA", 8, {0x00E9, 0x263A, 0}},
      {"a sequence cut at the end of the text", "ab\xE2\x98", 8, {'a', 'b', 0}},
      {"a pair cut at the end of the text", "a\xF0\x9F\x98", 8, {'a', 0}},
      {"a lone high surrogate dropped", "a\xED\xA0\xBD" "b", 8, {'a', 'b', 0}},
      {"a lone low surrogate dropped", "a\xED\xB8\x80" "b", 8, {'a', 'b', 0}},
      {"a 0xF8 lead is beyond Unicode", "a\xF8\x88\x80\x80" "b", 8, {'a', 'b', 0}},
      {"continuation bytes as leads skipped", "\x80" "a\xBF\x9F" "b", 8, {'a', 'b', 0}},
      {"capacity 1: only the NUL", "abc", 1, {0}},
      {"capacity cuts the text", "abcdef", 4, {'a', 'b', 'c', 0}},
      {"a pair that does not fit before the NUL's place", "a\xF0\x9F\x98\x80", 3, {'a', 0}},
      {"a pair that just fits", "a\xF0\x9F\x98\x80", 4, {'a', 0xD83D, 0xDE00, 0}},
      {"the empty text", "", 4, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const To16 got = to16(c.utf8, c.capacity);
    EXPECT_EQ(got.units, c.units);
    // The NUL is counted: "abcdef" into capacity 4 gives three letters and the NUL, so 4, and the
    // empty text gives 1.
    EXPECT_EQ(got.result, c.units.size());
  }
  // No capacity or a null pointer on either side returns 0, distinct from the 1 of an empty text.
  // The 7 left in place shows that capacity 0 writes not even a NUL.
  uint16_t out[4] = {7, 7, 7, 7};
  EXPECT_EQ(utfc_8_to_16(out, 0, reinterpret_cast<const uint8_t *>("a")), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(utfc_8_to_16(out, 4, nullptr), 0);
  EXPECT_EQ(utfc_8_to_16(nullptr, 4, reinterpret_cast<const uint8_t *>("a")), 0);
}

// Returns the text up to its first NUL, and the reported count separately. If the converter wrote
// no NUL, the '#' filling would end up in the returned text and fail the comparison.
std::string to8(const Units &units, uint16_t capacity, uint16_t *p_result) {
  std::string out(capacity + 2u, '#');
  *p_result = utfc_16_to_8(reinterpret_cast<uint8_t *>(out.data()), capacity, units.data(),
                           static_cast<uint16_t>(units.size()));
  EXPECT_EQ(out[capacity], '#') << "written past the capacity";
  return out.substr(0, out.find('\0'));
}

TEST(ObxUtf16To8, TheTable) {
  // Capacity is in bytes and includes the NUL's place: `a` and 0x263A take 1 + 3 bytes, so 5 holds
  // both and 4 keeps only `a`.
  const struct {
    const char *name;
    Units units;
    uint16_t capacity;
    std::string utf8;
  } cases[] = {
      {"one, two and three bytes", {'a', 0x00E9, 0x263A}, 16, "a\xC3\xA9\xE2\x98\xBA"},
      {"a pair", {0xD83D, 0xDE00}, 16, "\xF0\x9F\x98\x80"},
      {"a high surrogate without its low one drops both", {'a', 0xD83D, 'b', 'c'}, 16, "ac"},
      {"a high surrogate last stops", {'a', 0xD83D}, 16, "a"},
      {"a unit of 0 ends the text", {'a', 0, 'b'}, 16, "a"},
      {"what does not fit ends it", {'a', 0x263A}, 4, "a"},
      {"what just fits", {'a', 0x263A}, 5, "a\xE2\x98\xBA"},
      {"a pair that does not fit", {'a', 0xD83D, 0xDE00}, 5, "a"},
      {"capacity 1", {'a'}, 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t result = 0;
    EXPECT_EQ(to8(c.units, c.capacity, &result), c.utf8);
    // Unlike the count of utfc_8_to_16, this one leaves the NUL out.
    EXPECT_EQ(result, c.utf8.size());
  }
  // Capacity 0 leaves the output alone, but a null source with room still yields an empty text:
  // out[0] goes from 7 to 0.
  uint8_t out[2] = {7, 7};
  EXPECT_EQ(utfc_16_to_8(out, 0, nullptr, 0), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(utfc_16_to_8(out, 2, nullptr, 5), 0);
  EXPECT_EQ(out[0], 0);
}

// The result is one more than the characters widened, whether or not a NUL was written, so it is
// not a count of units written: len 0 returns 1 and leaves out[0] as it was.
TEST(ObxCharToWchar, WidensUpToItsNulOrLength) {
  uint16_t out[8];
  std::fill(std::begin(out), std::end(out), 0x2323);
  EXPECT_EQ(OBX_CharToWchar(out, "ab", 8), 3);
  EXPECT_EQ(Units(out, out + 4), (Units{'a', 'b', 0, 0x2323}));

  std::fill(std::begin(out), std::end(out), 0x2323);
  EXPECT_EQ(OBX_CharToWchar(out, "abcdef", 3), 4) << "len stopped it: len + 1";
  EXPECT_EQ(Units(out, out + 4), (Units{'a', 'b', 'c', 0x2323})) << "no NUL when len stopped it";

  std::fill(std::begin(out), std::end(out), 0x2323);
  // Where char is signed, 0xE9 is negative, and widening it without an unsigned step would give
  // 0xFFE9.
  EXPECT_EQ(OBX_CharToWchar(out, "\xE9", 4), 2);
  EXPECT_EQ(out[0], 0x00E9) << "a byte widens to 0x00XX";
  EXPECT_EQ(OBX_CharToWchar(out, "", 4), 1);
  std::fill(std::begin(out), std::end(out), 0x2323);
  EXPECT_EQ(OBX_CharToWchar(out, "abc", 0), 1);
  EXPECT_EQ(out[0], 0x2323);
  // A null pointer gives 0, which even the empty text does not.
  EXPECT_EQ(OBX_CharToWchar(nullptr, "abc", 4), 0);
  EXPECT_EQ(OBX_CharToWchar(out, nullptr, 4), 0);
}

// The function returns nothing, so the '#' filling is what shows how far it wrote and whether it
// ended the text.
TEST(ObxWcharToChar, NarrowsOnlyEightBitText) {
  char out[8];
  const uint16_t ab[] = {'a', 'b', 0, 'c'};
  memset(out, '#', sizeof(out));
  OBX_WcharToChar(out, ab, 4);
  EXPECT_STREQ(out, "ab");

  const uint16_t smile[] = {'a', 0x263A, 'b', 0};
  memset(out, '#', sizeof(out));
  OBX_WcharToChar(out, smile, 4);
  EXPECT_STREQ(out, "") << "a character above 0xFF gives the empty text";

  const uint16_t long_text[] = {'x', 'y', 'z'};
  memset(out, '#', sizeof(out));
  OBX_WcharToChar(out, long_text, 2);
  EXPECT_EQ(std::string(out, 3), "xy#") << "no NUL when len stopped it";

  const uint16_t empty[] = {0, 'a'};
  memset(out, '#', sizeof(out));
  OBX_WcharToChar(out, empty, 2);
  EXPECT_STREQ(out, "");
  OBX_WcharToChar(nullptr, ab, 4);
  OBX_WcharToChar(out, nullptr, 4);
}

}  // namespace
