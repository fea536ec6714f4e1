// The HAL's text conversions and name tables. The address texts are read
// from heap copies of exactly their own length, so that ASan reports any
// byte read beyond them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "btif_util.h"
#include "sdp_api.h"

namespace {

// One conversion of an address text. The result is what str2bd must return, and the expected bytes
// are compared only on success, so the failing cases leave them empty.
struct AddrCase {
  const char *name;
  const char *text;
  int result;
  BD_ADDR expected;  // when result is 0
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as AddrCase. With it a failure shows the case's name instead of the struct's raw
// bytes.
void PrintTo(const AddrCase &c, std::ostream *os) { *os << c.name; }

// Together the cases fix the accepted form: two hex digits at offsets 0, 3, 6, 9, 12 and 15, with
// one character of free choice between the pairs. "OneDigitLastField" is 17 characters long, as a
// good address is, so a length check alone cannot reject it; its last pair is "f:". Text after the
// sixth pair is ignored unless it goes on with a hex digit, as in "a2:fff". The blank, sign and 0x
// cases are forms that strtol would accept, so they rule out a plain strtol per field.
const AddrCase kAddrCases[] = {
    {"LowerCase", "00:1b:dc:0f:a2:ff", 0, {0x00, 0x1B, 0xDC, 0x0F, 0xA2, 0xFF}},
    {"UpperCase", "00:1B:DC:0F:A2:FF", 0, {0x00, 0x1B, 0xDC, 0x0F, 0xA2, 0xFF}},
    {"AnySeparator", "00-1b.dc 0f_a2/ff", 0, {0x00, 0x1B, 0xDC, 0x0F, 0xA2, 0xFF}},
    {"TrailingTextIgnored", "00:1b:dc:0f:a2:ff\n garbage", 0, {0x00, 0x1B, 0xDC, 0x0F, 0xA2, 0xFF}},
    {"Empty", "", -1, {}},
    {"FiveCharacters", "00:1b", -1, {}},
    {"SixteenCharacters", "00:1b:dc:0f:a2:f", -1, {}},
    {"OneDigitField", "0:1b:dc:0f:a2:ff", -1, {}},
    {"OneDigitLastField", "00:1b:dc:0f:a2:f:", -1, {}},
    {"ThreeDigitField", "001:b:dc:0f:a2:ff", -1, {}},
    {"ThreeDigitLastField", "00:1b:dc:0f:a2:fff", -1, {}},
    {"BlankBeforeDigit", "00:1b: f:0f:a2:ff", -1, {}},
    {"PlusSign", "00:1b:+f:0f:a2:ff", -1, {}},
    {"MinusOne", "00:1b:-1:0f:a2:ff", -1, {}},
    {"HexPrefix", "0x:1b:dc:0f:a2:ff", -1, {}},
    {"MissingSeparator", "001b:dc:0f:a2:ff:00", -1, {}},
    {"NotHex", "00:1b:dg:0f:a2:ff", -1, {}},
};

// Adds nothing to the base class; it ties the suite's name to its parameter type for TEST_P and
// the instantiation.
class Str2bdTest : public ::testing::TestWithParam<AddrCase> {};

TEST_P(Str2bdTest, ConvertsOrLeavesTheAddressUntouched) {
  const AddrCase &c = GetParam();
  const size_t len = strlen(c.text);
  // The extra byte is for the terminating NUL, which the memcpy below brings along, so the copy is
  // still a proper C string.
  auto copy = std::make_unique<char[]>(len + 1);
  memcpy(copy.get(), c.text, len + 1);
  // The fill value 0xA5 occurs in none of the texts, so a single byte stored before a failure was
  // noticed shows up in the comparison below.
  BD_ADDR addr = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  // Fatal on purpose: the branches below choose their expected bytes by c.result, which means
  // nothing if the call returned something else.
  ASSERT_EQ(str2bd(copy.get(), addr), c.result);
  if (c.result == 0) {
    EXPECT_EQ(memcmp(addr, c.expected, BD_ADDR_LEN), 0);
  } else {
    const BD_ADDR untouched = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(memcmp(addr, untouched, BD_ADDR_LEN), 0) << "a failed conversion wrote the address";
  }
}

// The case names become part of the test names, so each must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, Str2bdTest, ::testing::ValuesIn(kAddrCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Bd2strTest, WritesLowerCaseAndRoundTrips) {
  const BD_ADDR addr = {0x00, 0x1B, 0xDC, 0x0F, 0xA2, 0xFF};
  char buf[BD_ADDR_STR_SIZE];
  // The return value is the caller's own buffer, which lets the call stand directly as an
  // argument.
  EXPECT_EQ(bd2str(addr, buf), buf);
  EXPECT_STREQ(buf, "00:1b:dc:0f:a2:ff");
  BD_ADDR back = {};
  ASSERT_EQ(str2bd(buf, back), 0);
  EXPECT_EQ(memcmp(back, addr, BD_ADDR_LEN), 0);
}

// The first byte is the highest: 0x24, 0x04, 0x08 gives 0x24 << 16 | 0x04 << 8 | 0x08 = 0x240408.
// A null class reads as 0.
TEST(DevClassTest, RoundTripsMostSignificantFirst) {
  const uint8_t cod[3] = {0x24, 0x04, 0x08};
  EXPECT_EQ(devclass2uint(cod), 0x240408u);
  EXPECT_EQ(devclass2uint(nullptr), 0u);
  uint8_t back[3] = {};
  uint2devclass(0x240408u, back);
  EXPECT_EQ(memcmp(back, cod, 3), 0);
  uint2devclass(0xFF5A0C1Eu, back);  // the top byte is dropped
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(back[2], 0x1E);
}

// The short UUID replaces bytes 2 and 3 of the base, high byte first, and the other 14 bytes stay
// as they are. The text is checked as well, because the byte comparison takes its base from
// sdp_base_uuid and would not notice a wrong constant there.
TEST(UuidTest, Uuid16SitsInTheBaseUuid) {
  bt_uuid128_t uuid;
  uuid16_to_uuid128(0x110B, &uuid);
  bt_uuid128_t expected;
  memcpy(expected.uu, sdp_base_uuid, sizeof(expected.uu));
  expected.uu[2] = 0x11;
  expected.uu[3] = 0x0B;
  EXPECT_EQ(memcmp(uuid.uu, expected.uu, 16), 0);
  char text[UUID_STR_SIZE];
  // The length counts 32 hex digits and 4 hyphens, without the NUL.
  EXPECT_EQ(uuid_to_string(&uuid, text), 36);
  EXPECT_STREQ(text, "0000110b-0000-1000-8000-00805f9b34fb");
}

TEST(UuidTest, TextRoundTripsAndAMalformedTextLeavesZeros) {
  const char *text = "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90";
  bt_uuid128_t uuid;
  string_to_uuid(text, &uuid);
  char back[UUID_STR_SIZE];
  uuid_to_string(&uuid, back);
  EXPECT_STREQ(back, text);
  // Upper case reads the same; the text is written lower case.
  string_to_uuid("A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90", &uuid);
  uuid_to_string(&uuid, back);
  EXPECT_STREQ(back, text);

  // Filled with a nonzero value so that the zeros expected below must come from string_to_uuid
  // itself.
  memset(uuid.uu, 0xEE, sizeof(uuid.uu));
  string_to_uuid("a1b2c3d4-e5f6-zz", &uuid);  // two fields, then nothing
  // The fields read before the fault are kept: 8 digits give 4 bytes and 4 digits give 2. The
  // initializer leaves the remaining 10 bytes zero.
  const uint8_t expected[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(memcmp(uuid.uu, expected, 16), 0);
  memset(uuid.uu, 0xEE, sizeof(uuid.uu));
  string_to_uuid("", &uuid);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(memcmp(uuid.uu, zeros, 16), 0);
}

// The limit counts output bytes, not digits: "112233" with limit 2 gives 0x11 and 0x22. The return
// value is the number of bytes written, and the 0xEE fill shows that the byte after them is left
// alone.
TEST(Ascii2HexTest, PairsBecomeBytesUpToTheLimit) {
  uint8_t out[8];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(ascii_2_hex("0aFf7", 8, out), 3);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x70);  // the odd last digit in the high nibble
  EXPECT_EQ(out[3], 0xEE);
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(ascii_2_hex("112233", 2, out), 2);
  EXPECT_EQ(out[1], 0x22);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(ascii_2_hex("1122", 0, out), 0);
  // A negative limit acts like zero and must not turn into a huge unsigned count.
  EXPECT_EQ(ascii_2_hex("1122", -3, out), 0);
  EXPECT_EQ(ascii_2_hex("", 4, out), 0);
}

// The function pointer takes an int so that one table can hold every lookup. Functions with a
// narrower parameter are wrapped in captureless lambdas, which convert to this pointer type.
struct NameCase {
  const char *table;
  const char *(*fn)(int);
  int code;
  const char *text;
};

// Codes are written as numbers, not enumerators, so a shifted enumerator value makes a case fail.
// Several fallback cases sit inside a numbering rather than past its end: 25 and 27 have no text
// in dump_dm_event although 51 does.
const NameCase kNameCases[] = {
    {"DmSearch", [](int c) { return dump_dm_search_event(uint16_t(c)); }, 6, "BTA_DM_SEARCH_CANCEL_CMPL_EVT"},
    {"DmSearchDefault", [](int c) { return dump_dm_search_event(uint16_t(c)); }, 7, "UNKNOWN MSG ID"},
    {"Dm", [](int c) { return dump_dm_event(uint16_t(c)); }, 51, "BTA_DM_REM_NAME_REQ_EVT"},
    {"DmPasskeyRequestHasNoText", [](int c) { return dump_dm_event(uint16_t(c)); }, 27, "UNKNOWN DM EVENT"},
    {"DmGap", [](int c) { return dump_dm_event(uint16_t(c)); }, 25, "UNKNOWN DM EVENT"},
    {"Property", dump_property_type, 11, "BT_PROPERTY_REMOTE_RSSI"},
    {"PropertyGap", dump_property_type, 6, "UNKNOWN PROPERTY ID"},
    {"HfClient", [](int c) { return dump_hf_client_event(uint16_t(c)); }, 31, "BTA_HF_CLIENT_V460_EVT"},
    {"HfClientDefault", [](int c) { return dump_hf_client_event(uint16_t(c)); }, 26, "UNKNOWN MSG ID"},
    {"HfConn", [](int c) { return dump_hf_conn_state(uint16_t(c)); }, 3, "BTHF_CONNECTION_STATE_SLC_CONNECTED"},
    {"HfConnDefault", [](int c) { return dump_hf_conn_state(uint16_t(c)); }, 5, "UNKNOWN MSG ID"},
    {"HfCall", dump_hf_call_state, 6, "BTHF_CALL_STATE_IDLE"},
    {"HfCallDefault", dump_hf_call_state, 7, "UNKNOWN CALL STATE"},
    {"Ag", [](int c) { return dump_hf_event(uint16_t(c)); }, 27, "BTA_AG_AT_BCS_EVT"},
    {"AgDefault", [](int c) { return dump_hf_event(uint16_t(c)); }, 28, "UNKNOWN MSG ID"},
    {"Hd", [](int c) { return dump_hd_event(uint16_t(c)); }, 99, "BTA_HD_API_ERR_EVT"},
    {"HdDefault", [](int c) { return dump_hd_event(uint16_t(c)); }, 11, "UNKNOWN MSG ID"},
    {"Rc", [](int c) { return dump_rc_event(uint8_t(c)); }, 21, "BTA_AV_RC_FEAT_EVT"},
    {"RcDefault", [](int c) { return dump_rc_event(uint8_t(c)); }, 10, "UNKNOWN_EVENT"},
    {"RcNotification", [](int c) { return dump_rc_notification_event_id(uint8_t(c)); }, 13, "AVRC_EVT_VOLUME_CHANGE"},
    {"RcNotificationDefault", [](int c) { return dump_rc_notification_event_id(uint8_t(c)); }, 0,
     "Unhandled Event ID"},
    {"RcPdu", [](int c) { return dump_rc_pdu(uint8_t(c)); }, 0x50, "AVRC_PDU_SET_ABSOLUTE_VOLUME"},
    {"RcPduDefault", [](int c) { return dump_rc_pdu(uint8_t(c)); }, 0x10, "Unknown PDU"},
    {"Hh", [](int c) { return dump_hh_event(uint16_t(c)); }, 16, "BTA_HH_API_ERR_EVT"},
    {"HhDefault", [](int c) { return dump_hh_event(uint16_t(c)); }, 14, "UNKNOWN MSG ID"},
    {"Thread", dump_thread_evt, 1, "DISASSOCIATE_JVM"},
    {"ThreadDefault", dump_thread_evt, 2, "unknown thread evt"},
    {"HfAudio", [](int c) { return dump_hf_audio_state(uint16_t(c)); }, 3, "BTHF_AUDIO_STATE_DISCONNECTING"},
    {"HfAudioDefault", [](int c) { return dump_hf_audio_state(uint16_t(c)); }, 4, "UNKNOWN MSG ID"},
    {"AvConn", [](int c) { return dump_av_conn_state(uint16_t(c)); }, 2, "BTAV_CONNECTION_STATE_CONNECTED"},
    {"AvConnDefault", [](int c) { return dump_av_conn_state(uint16_t(c)); }, 4, "UNKNOWN MSG ID"},
    {"AvAudio", [](int c) { return dump_av_audio_state(uint16_t(c)); }, 0, "BTAV_AUDIO_STATE_REMOTE_SUSPEND"},
    {"AvAudioDefault", [](int c) { return dump_av_audio_state(uint16_t(c)); }, 3, "UNKNOWN MSG ID"},
    {"ScanMode", dump_adapter_scan_mode, 2, "BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE"},
    {"ScanModeDefault", dump_adapter_scan_mode, 3, "unknown scan mode"},
    {"Status", dump_bt_status, 6, "BT_STATUS_UNSUPPORTED"},
    {"StatusDoneHasNoText", dump_bt_status, 5, "unknown scan mode"},
    {"HsClient", [](int c) { return dump_hs_client_event(uint16_t(c)); }, 11, "BTA_HS_CLIENT_DISABLE_EVT"},
    {"HsClientDefault", [](int c) { return dump_hs_client_event(uint16_t(c)); }, 9, "UNKNOWN MSG ID"},
    {"HsConn", [](int c) { return dump_hs_conn_state(uint16_t(c)); }, 3, "BTHS_CONNECTION_STATE_DISCONNECTING"},
    {"HsConnDefault", [](int c) { return dump_hs_conn_state(uint16_t(c)); }, 4, "UNKNOWN MSG ID"},
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.table; }

class NameTableTest : public ::testing::TestWithParam<NameCase> {};

// Compares the characters, not the pointers, so it does not matter where a table keeps its
// strings.
TEST_P(NameTableTest, GivesTheCodesText) { EXPECT_STREQ(GetParam().fn(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Tables, NameTableTest, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.table); });

}  // namespace
