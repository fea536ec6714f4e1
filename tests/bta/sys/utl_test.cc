// The application layer's utilities: the text and address helpers as one
// table of cases, and the class-of-device changes as the controller
// receives them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "btm_test_controller.h"
#include "gki_task_kit.h"
#include "utl.h"

namespace {

using qxtest::Bytes;

// ---- Text helpers --------------------------------------------------------

struct TextCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and hold only
  // characters that GoogleTest accepts there.
  const char *name;
  // Returns int so that numeric, three-way and yes/no results fit one table; rows that check
  // several things at once fold them into 1 or 0.
  std::function<int()> run;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

std::string itoa_text(uint16_t value, int *count) {
  // The longest text, "65535", needs six bytes with its terminator.
  char buf[8];
  // Filled with a non-zero byte so that a terminator can only come from utl_itoa, not from zeros
  // already on the stack.
  memset(buf, 'x', sizeof(buf));
  *count = utl_itoa(value, buf);
  return std::string(buf);
}

// In the utl_strucmp rows the first argument is the pattern and only the second is folded to upper
// case: "AT+" matches the start of "at+cind" and gives 0, while "at" against "at" compares with
// "AT" and gives -1. A text that ends before the pattern gives 1.
const TextCase kTextCases[] = {
    {"Str2intSkipsLeadingBlanks", [] { return int(utl_str2int("  42")); }, 42},
    {"Str2intZero", [] { return int(utl_str2int("0")); }, 0},
    {"Str2intLargest", [] { return int(utl_str2int("32767")); }, 32767},
    {"Str2intAboveLargest", [] { return int(utl_str2int("32768")); }, -1},
    {"Str2intLongOverflow", [] { return int(utl_str2int("99999999999")); }, -1},
    {"Str2intNonDigit", [] { return int(utl_str2int("4a")); }, -1},
    {"Str2intEmpty", [] { return int(utl_str2int("")); }, -1},
    {"Str2intOnlyBlanks", [] { return int(utl_str2int("   ")); }, -1},
    {"Str2intSign", [] { return int(utl_str2int("-1")); }, -1},
    {"StrucmpFoldsTheText", [] { return utl_strucmp("AT+", "at+cind"); }, 0},
    {"StrucmpTextEndsFirst", [] { return utl_strucmp("ATD", "at"); }, 1},
    {"StrucmpMismatch", [] { return utl_strucmp("ATA", "atd"); }, -1},
    {"StrucmpEmptyPattern", [] { return utl_strucmp("", "anything"); }, 0},
    {"StrucmpPatternIsNotFolded", [] { return utl_strucmp("at", "at"); }, -1},
    {"ItoaZero", [] { int n; return itoa_text(0, &n) == "0" && n == 1 ? 1 : 0; }, 1},
    {"ItoaLargest", [] { int n; return itoa_text(65535, &n) == "65535" && n == 5 ? 1 : 0; }, 1},
    {"ItoaNoLeadingZeros", [] { int n; return itoa_text(1007, &n) == "1007" && n == 4 ? 1 : 0; }, 1},
    {"IsintstrDigitsAndSemicolon", [] { return int(utl_isintstr("12;34")); }, 1},
    {"IsintstrEmpty", [] { return int(utl_isintstr("")); }, 1},
    {"IsintstrLetter", [] { return int(utl_isintstr("12a")); }, 0},
    {"IsdialstrAllItsCharacters", [] { return int(utl_isdialstr("+49*#1;ABC")); }, 1},
    {"IsdialstrEmpty", [] { return int(utl_isdialstr("")); }, 1},
    {"IsdialstrRefusesAPause", [] { return int(utl_isdialstr("12p")); }, 0},
    {"IsdialstrRefusesD", [] { return int(utl_isdialstr("D")); }, 0},
    {"IsdialstrRefusesACarriageReturn", [] { return int(utl_isdialstr("12\r")); }, 0},
    {"BdcmpEqual", [] { BD_ADDR a = {1, 2, 3, 4, 5, 6}, b = {1, 2, 3, 4, 5, 6}; return bdcmp(a, b); }, 0},
    {"BdcmpLastByteDiffers", [] { BD_ADDR a = {1, 2, 3, 4, 5, 6}, b = {1, 2, 3, 4, 5, 7}; return bdcmp(a, b); }, -1},
    {"BdcmpanyWildcard", [] { BD_ADDR a = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; return bdcmpany(a); }, 0},
    {"BdcmpanyOther", [] { BD_ADDR a = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}; return bdcmpany(a); }, -1},
    {"BdsetanyThenBdcmpany", [] { BD_ADDR a = {}; bdsetany(a); return bdcmpany(a); }, 0},
    {"BdcpyCopiesSixBytes",
     [] {
       // The 0x77 bytes lie behind the six address bytes; a copy running one byte too far would
       // change dst[6].
       uint8_t dst[8] = {0, 0, 0, 0, 0, 0, 0x77, 0x77};
       const BD_ADDR src = {1, 2, 3, 4, 5, 6};
       bdcpy(dst, src);
       return bdcmp(dst, src) == 0 && dst[6] == 0x77 ? 1 : 0;
     },
     1},
};

class UtlTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(UtlTextTest, GivesItsResult) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, UtlTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UtlFreebufTest, FreesTheBufferOnceAndClearsThePointer) {
  ASSERT_EQ(GKI_init(), 0);
  // Taken after GKI_init and before the buffer is, so equality at the end means that the buffer
  // went back and the second call changed nothing.
  const qxtest::PoolUse baseline = qxtest::pools_in_use();
  void *p = GKI_getbuf(40);
  ASSERT_NE(p, nullptr);
  utl_freebuf(&p);
  EXPECT_EQ(p, nullptr);
  utl_freebuf(&p);  // nothing left to free
  EXPECT_EQ(qxtest::pools_in_use(), baseline);
  GKI_shutdown();
}

// ---- Class of device -------------------------------------------------------

constexpr uint16_t kWriteClass = 0x0C24;
// Car audio, with the audio and rendering service bits: 24 04 20.
constexpr BT_DEVICE_CLASS kStartClass = {0x24, 0x04, 0x20};

struct CodCase {
  const char *name;
  uint8_t cmd;
  // Minor, major, then the 16 service bits.
  tBTA_UTL_COD record;
  bool result;
  std::optional<Bytes> sent;  // the class as Write Class of Device carries it, least significant first
  // Compared only for the commands that mask the record; in the other rows it just repeats the
  // input.
  uint16_t record_service_after;
};
void PrintTo(const CodCase &c, std::ostream *os) { *os << c.name; }

// Each row starts from kStartClass, whose service bits are 0x2400. For SetServiceClass, 0x0A3F &
// 0xFFE0 is 0x0A20, and OR with 0x2400 gives 0x2E20; the low byte 0x20 joins major 0x04 as 0x24,
// so 20 24 2E is sent. ClearServiceClass takes 0x0420 out of 0x2400, which leaves 0x2000.
const CodCase kCodCases[] = {
    // Minor and major from the record; the service bits kept.
    {"MajorMinor", BTA_UTL_SET_COD_MAJOR_MINOR, {0x08, 0x05, 0x0A3F}, true, Bytes{0x08, 0x05, 0x24}, 0x0A3F},
    // The record's service bits, masked with 0xFFE0, added.
    {"SetServiceClass", BTA_UTL_SET_COD_SERVICE_CLASS, {0x08, 0x05, 0x0A3F}, true, Bytes{0x20, 0x24, 0x2E}, 0x0A20},
    // Only the given service bits cleared; minor and major kept.
    {"ClearServiceClass", BTA_UTL_CLR_COD_SERVICE_CLASS, {0x08, 0x05, 0x043F}, true, Bytes{0x20, 0x04, 0x20}, 0x0420},
    {"SetAll", BTA_UTL_SET_COD_ALL, {0x08, 0x05, 0x0A3F}, true, Bytes{0x08, 0x25, 0x2E}, 0x0A20},
    // Everything replaced.
    {"Init", BTA_UTL_INIT_COD, {0x08, 0x05, 0x0A3F}, true, Bytes{0x08, 0x25, 0x0A}, 0x0A3F},
    {"UnknownCommand", 3, {0x08, 0x05, 0x0A3F}, false, std::nullopt, 0x0A3F},
};

// ReadyDeviceTest is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class UtlDeviceClassTest : public btmtest::ReadyDeviceTest, public ::testing::WithParamInterface<CodCase> {};

TEST_P(UtlDeviceClassTest, WritesTheClassTheControllerReceives) {
  const CodCase &c = GetParam();
  ASSERT_EQ(on_stack([] { return BTM_SetDeviceClass(kStartClass); }), BTM_SUCCESS);
  // Drops the write that set the starting class, so that the count below covers only the call
  // under test.
  ctl_.clear_sent();
  // A copy, because the call may write to the record and the table is const.
  tBTA_UTL_COD record = c.record;
  EXPECT_EQ(on_stack([&] { return utl_set_device_class(&record, c.cmd); }), c.result);
  rig_.sync();
  const auto sent = ctl_.sent_with(kWriteClass);
  if (c.sent) {
    // Stops here on a wrong count, before sent[0] is read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params, *c.sent);
  } else {
    EXPECT_TRUE(sent.empty());
    // Index 2 is the minor class byte: still 0x20, where the refused record holds 0x08.
    EXPECT_EQ(on_stack([] { return BTM_ReadDeviceClass()[2]; }), kStartClass[2]);
  }
  if (c.cmd == BTA_UTL_SET_COD_SERVICE_CLASS || c.cmd == BTA_UTL_CLR_COD_SERVICE_CLASS ||
      c.cmd == BTA_UTL_SET_COD_ALL) {
    EXPECT_EQ(record.service, c.record_service_after) << "the masked bits are written back";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, UtlDeviceClassTest, ::testing::ValuesIn(kCodCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
