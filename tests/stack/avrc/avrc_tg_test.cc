// The target codec: commands from the phone parsed into a command record,
// and the answers built from a response record (rejections, bodies,
// appended lists and the room of the buffer).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "avrc_record_check.h"
#include "avrc_world.h"
#include "log_capture.h"

namespace avrctest {
namespace {

// ---- Command parsing ----

constexpr uint8_t kCtrl = AVRC_CMD_CTRL, kStatus = AVRC_CMD_STATUS, kNotif = AVRC_CMD_NOTIF;

// One command and what the parser must make of it. The bytes are the whole PDU, header included,
// so a row can also hold a message that is cut short or has a wrong length.
struct ParsCase {
  const char *name;
  uint8_t ctype;
  Bytes pdu;
  // The room offered for the pairs of command 0x14; 0 means the parser is given a null pointer.
  size_t buf_len;
  tAVRC_STS status;
  // May be left out, in which case only the status and the checks common to all rows apply.
  std::function<void(const tAVRC_CMD_REC &)> check = nullptr;
};

void PrintTo(const ParsCase &c, std::ostream *os) { *os << c.name; }

// Builds a 0x20 command: an identifier of eight bytes, the count, then four bytes for each id. The
// count and the ids present are separate arguments so that they can disagree: number 2 with one id
// gives 13 parameter bytes where the count calls for 17. The ids run 1 to 7 and start again, so
// the eighth is 1.
Bytes elem_attrs_cmd(uint8_t first_id_byte, uint8_t number, size_t ids_present) {
  Bytes p = cat({{first_id_byte}, Bytes(7, 0x00), {number}});
  for (size_t i = 0; i < ids_present; ++i) p = cat({p, be32(static_cast<uint32_t>(i % 7 + 1))});
  return vendor_pdu(0x20, p);
}

// The header announcing `announced` parameter bytes before `params`.
Bytes cmd_with_len(uint8_t pdu, uint16_t announced, const Bytes &params) {
  // The length is written as given and never derived from the parameters: (0x10, 2, {0x03}) gives
  // 10 00 00 02 03, one byte short of what it announces.
  return cat({{pdu, 0x00}, be16(announced), params});
}

// Some rows fix the order of the checks. A control command 0x31 with a consistent length gives 0
// for its type, but with a wrong length it gives 3, so the length is checked before the type. In
// the rows for 0x13 and 0x17 with twenty entries the command succeeds, but the record keeps
// sixteen.
const ParsCase kParsCases[] = {
    // Length of the message itself.
    {"NoByte", kStatus, {}, 0, 3},
    {"OneByte", kStatus, {0x10}, 0, 3},
    {"ThreeBytes", kStatus, {0x10, 0x00, 0x00}, 0, 3},
    {"ParameterLengthBeyondTheData", kStatus, cmd_with_len(0x10, 2, {0x03}), 0, 3},
    {"ParameterLengthShortOfTheData", kStatus, cmd_with_len(0x10, 1, {0x03, 0x00}), 0, 3},
    // The command type each PDU takes.
    {"RegisterNotificationAsControl", kCtrl, vendor_pdu(0x31, {0x0D, 0, 0, 0, 0}), 0, 0},
    {"RegisterNotificationAsControlOfBadLength", kCtrl, cmd_with_len(0x31, 5, {0x0D}), 0, 3},
    {"SetVolumeAsStatus", kStatus, vendor_pdu(0x50, {0x10}), 0, 0},
    {"GetCapabilitiesAsNotify", kNotif, vendor_pdu(0x10, {0x03}), 0, 0},
    {"SetAddressedPlayerIsNoTargetCommand", kCtrl, vendor_pdu(0x60, {0x00, 0x01}), 0, 0},
    // Rows the table has no row for.
    {"ContinuationRequest", kCtrl, vendor_pdu(0x40, {0x20}), 0, 0,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.cmd.pdu, 0x40); }},
    {"AbortContinuation", kCtrl, vendor_pdu(0x41, {0x20}), 0, 0},
    // 0x10
    {"GetCapabilitiesOfEvents", kStatus, vendor_pdu(0x10, {0x03}), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.get_caps.capability_id, 3); }},
    {"GetCapabilitiesOfCompanies", kStatus, vendor_pdu(0x10, {0x02}), 0, 4},
    {"GetCapabilitiesOfAnotherKind", kStatus, vendor_pdu(0x10, {0x04}), 0, 1},
    {"GetCapabilitiesOfTwoBytes", kStatus, vendor_pdu(0x10, {0x03, 0x00}), 0, 3},
    {"GetCapabilitiesWithoutParameter", kStatus, vendor_pdu(0x10, {}), 0, 3},
    // 0x11, 0x30
    {"ListAppAttr", kStatus, vendor_pdu(0x11, {}), 0, 4},
    {"ListAppAttrWithAParameter", kStatus, vendor_pdu(0x11, {0x01}), 0, 3},
    {"GetPlayStatus", kStatus, vendor_pdu(0x30, {}), 0, 4},
    {"GetPlayStatusWithAParameter", kStatus, vendor_pdu(0x30, {0x01}), 0, 3},
    // 0x12
    {"ListAppValues", kStatus, vendor_pdu(0x12, {0x02}), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.list_app_values.attr_id, 2); }},
    {"ListAppValuesOfABadAttr", kStatus, vendor_pdu(0x12, {0x05}), 0, 1},
    {"ListAppValuesOfTwoBytes", kStatus, vendor_pdu(0x12, {0x02, 0x00}), 0, 3},
    {"ListAppValuesWithoutParameter", kStatus, vendor_pdu(0x12, {}), 0, 3},
    // 0x13, 0x15
    {"GetCurAppValueKeepsTheValidIds", kStatus, vendor_pdu(0x13, {0x03, 0x01, 0x20, 0x04}), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // Three ids were asked for. 0x20 is dropped without an error and the rest move up, so 4
       // lands at index 1. The command fails only when no valid id remains, as the rows below
       // show.
       ASSERT_EQ(c.get_cur_app_val.num_attr, 2);
       EXPECT_EQ(c.get_cur_app_val.attrs[0], 1);
       EXPECT_EQ(c.get_cur_app_val.attrs[1], 4);
     }},
    {"GetCurAppValueOfNone", kStatus, vendor_pdu(0x13, {0x00}), 0, 1},
    {"GetCurAppValueOfNoValidId", kStatus, vendor_pdu(0x13, {0x02, 0x20, 0x30}), 0, 1},
    {"GetCurAppValueOfBadLength", kStatus, vendor_pdu(0x13, {0x03, 0x01, 0x02}), 0, 3},
    {"GetCurAppValueWithoutParameter", kStatus, vendor_pdu(0x13, {}), 0, 3},
    {"GetCurAppValueOf20KeepsSixteen", kStatus,
     vendor_pdu(0x13, cat({{20}, Bytes{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}})), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.get_cur_app_val.num_attr, 16); }},
    {"GetAppAttrText", kStatus, vendor_pdu(0x15, {0x01, 0x80}), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.get_app_attr_txt.attrs[0], 0x80); }},
    // 0x14
    {"SetAppValueThreePairsIntoFourBytesStoresTwo", kCtrl, vendor_pdu(0x14, {0x03, 1, 2, 2, 3, 3, 1}), 4, 4,
     [](const tAVRC_CMD_REC &c) {
       // Pairs that find no room are left out and the status is still 4, so num_val, and not the
       // count in the command, tells how many may be read. The ASSERT keeps p_vals[1] within the
       // stored pairs.
       ASSERT_EQ(c.set_app_val.num_val, 2);
       EXPECT_EQ(c.set_app_val.p_vals[1].attr_id, 2);
       EXPECT_EQ(c.set_app_val.p_vals[1].attr_val, 3);
     }},
    {"SetAppValueIntoThreeBytesStoresOne", kCtrl, vendor_pdu(0x14, {0x02, 1, 2, 2, 3}), 3, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.set_app_val.num_val, 1); }},
    {"SetAppValueIntoTwoBytesStoresNone", kCtrl, vendor_pdu(0x14, {0x01, 1, 2}), 2, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.set_app_val.num_val, 0); }},
    {"SetAppValueOfABadPair", kCtrl, vendor_pdu(0x14, {0x02, 1, 2, 2, 9}), 16, 1},
    {"SetAppValueWithoutBuffer", kCtrl, vendor_pdu(0x14, {0x01, 1, 2}), 0, 3},
    {"SetAppValueOfBadLength", kCtrl, vendor_pdu(0x14, {0x02, 1, 2}), 16, 3},
    {"SetAppValueWithoutParameter", kCtrl, vendor_pdu(0x14, {}), 16, 3},
    // 0x16
    {"GetAppValueText", kStatus, vendor_pdu(0x16, {0x02, 0x02, 0x01, 0x04}), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // The parameter is the attribute id, the count and then the values, so 02 02 01 04 asks for
       // values 1 and 4 of attribute 2. Each value is checked against the range of that attribute:
       // 5 in place of 4 fails the whole command.
       EXPECT_EQ(c.get_app_val_txt.attr_id, 2);
       ASSERT_EQ(c.get_app_val_txt.num_val, 2);
       EXPECT_EQ(c.get_app_val_txt.vals[1], 4);
     }},
    {"GetAppValueTextOfABadValue", kStatus, vendor_pdu(0x16, {0x02, 0x02, 0x01, 0x05}), 0, 1},
    {"GetAppValueTextOfABadAttr", kStatus, vendor_pdu(0x16, {0x05, 0x01, 0x01}), 0, 1},
    {"GetAppValueTextOfTwoBytes", kStatus, vendor_pdu(0x16, {0x02, 0x00}), 0, 3},
    {"GetAppValueTextOfBadLength", kStatus, vendor_pdu(0x16, {0x02, 0x03, 0x01}), 0, 3},
    {"GetAppValueTextWithoutParameter", kStatus, vendor_pdu(0x16, {}), 0, 3},
    // 0x17
    {"InformCharset", kCtrl, vendor_pdu(0x17, cat({{0x02}, be16(0x006A), be16(0x0003)})), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // Each character set takes two bytes, so two of them need 1 + 2 * 2 = 5 parameter bytes.
       // Checking the second one proves the step from entry to entry.
       ASSERT_EQ(c.inform_charset.num_id, 2);
       EXPECT_EQ(c.inform_charset.charsets[1], 0x0003);
     }},
    {"InformCharsetOfTwoBytes", kCtrl, vendor_pdu(0x17, {0x01, 0x00}), 0, 3},
    {"InformCharsetOfBadLength", kCtrl, vendor_pdu(0x17, cat({{0x02}, be16(0x006A)})), 0, 3},
    {"InformCharsetWithoutParameter", kCtrl, vendor_pdu(0x17, {}), 0, 3},
    {"InformTwentyCharsetsKeepsSixteen", kCtrl, vendor_pdu(0x17, cat({{20}, Bytes(40, 0x01)})), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.inform_charset.num_id, 16); }},
    // 0x18
    {"InformBattery", kCtrl, vendor_pdu(0x18, {0x04}), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.inform_battery_status.battery_status, 4); }},
    {"InformBatteryOutOfRange", kCtrl, vendor_pdu(0x18, {0x05}), 0, 1},
    {"InformBatteryOfTwoBytes", kCtrl, vendor_pdu(0x18, {0x01, 0x00}), 0, 3},
    {"InformBatteryWithoutParameter", kCtrl, vendor_pdu(0x18, {}), 0, 3},
    // 0x20
    {"ElementAttributes", kStatus, elem_attrs_cmd(0, 2, 2), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // Each id takes four bytes in the command, so a wrong step between them would spoil the
       // second one.
       ASSERT_EQ(c.get_elem_attrs.num_attr, 2);
       EXPECT_EQ(c.get_elem_attrs.attrs[1], 2u);
     }},
    {"ElementAttributesOfAnotherItem", kStatus, elem_attrs_cmd(1, 1, 1), 0, 2},
    {"ElementAttributesTenStoredAsEight", kStatus, elem_attrs_cmd(0, 10, 10), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // The record holds the first eight of the ten ids. elem_attrs_cmd gives index 7 the id 7 %
       // 7 + 1 = 1, so a 1 here shows that they were kept in order.
       ASSERT_EQ(c.get_elem_attrs.num_attr, 8);
       EXPECT_EQ(c.get_elem_attrs.attrs[7], 1u);
     }},
    {"ElementAttributesOfAllAttributes", kStatus, elem_attrs_cmd(0, 0, 0), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.get_elem_attrs.num_attr, 0); }},
    {"ElementAttributesOfBadLength", kStatus, elem_attrs_cmd(0, 2, 1), 0, 3},
    {"ElementAttributesOfTheIdentifierOnly", kStatus, vendor_pdu(0x20, Bytes(8, 0)), 0, 3},
    {"ElementAttributesWithoutParameter", kStatus, vendor_pdu(0x20, {}), 0, 3},
    // 0x31
    {"RegisterNotification", kNotif, vendor_pdu(0x31, cat({{0x05}, be32(10)})), 0, 4,
     [](const tAVRC_CMD_REC &c) {
       // The parameter is 05 00 00 00 0A: one byte of event id, then the value 10 in big-endian
       // order.
       EXPECT_EQ(c.reg_notif.event_id, 5);
       EXPECT_EQ(c.reg_notif.param, 10u);
     }},
    {"RegisterNotificationOfFourBytes", kNotif, vendor_pdu(0x31, {0x0D, 0, 0, 0}), 0, 3},
    {"RegisterNotificationWithoutParameter", kNotif, vendor_pdu(0x31, {}), 0, 3},
    // 0x50
    {"SetAbsoluteVolume", kCtrl, vendor_pdu(0x50, {0x40}), 0, 4,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.volume.volume, 0x40); }},
    {"SetAbsoluteVolumeOfTwoBytes", kCtrl, vendor_pdu(0x50, {0x40, 0x00}), 0, 3},
    {"SetAbsoluteVolumeWithoutParameter", kCtrl, vendor_pdu(0x50, {}), 0, 3},
};

// The TEST_F below shares this fixture but has no parameter, so GetParam() belongs in the TEST_P
// only.
class AvrcParsCommandTest : public AvrcWorld, public ::testing::WithParamInterface<ParsCase> {};

TEST_P(AvrcParsCommandTest, GivesTheStatusAndRecord) {
  const ParsCase &c = GetParam();
  const Exact pdu(c.pdu);
  const tAVRC_MSG_REC msg = vendor_msg(c.ctype, pdu);
  Exact buf = caller_buf(c.buf_len);
  tAVRC_CMD_REC rec{};
  // The buffer object exists even for a length of 0, because the record check below asks for its
  // bounds. The parser must still see a null pointer in that case.
  EXPECT_EQ(AVRC_ParsCommand(&msg, &rec, c.buf_len != 0 ? buf.data() : nullptr, static_cast<uint16_t>(c.buf_len)),
            c.status);
  // The record repeats the returned status, and its opcode is set as well, even when the message
  // was too short to hold a PDU id.
  EXPECT_EQ(rec.cmd.status, c.status);
  EXPECT_EQ(rec.cmd.opcode, AVRC_OP_VENDOR);
  // Runs for failed commands too, so a parser that gives up halfway must also leave a record that
  // passes this check.
  EXPECT_EQ(RecordCheck(buf.data(), buf.size()).command(rec), "");
  if (c.check) c.check(rec);
}

INSTANTIATE_TEST_SUITE_P(Commands, AvrcParsCommandTest, ::testing::ValuesIn(kParsCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AvrcParsCommandTest, PassThroughsAndOtherOpcodes) {
  // Has to exist before the first parse, or the message looked for after the loop would be missed.
  qxtest::LogCapture log;
  struct Case {
    const char *name;
    uint8_t opcode, op_id;
    Bytes data;
    tAVRC_STS status;
    // The id expected in the record afterwards; 0xEE stands for a field the parser did not write.
    uint8_t pdu;
  } cases[] = {
      {"next group", AVRC_OP_PASS_THRU, 0x7E, group_nav_data(0), 4, 0},
      {"previous group", AVRC_OP_PASS_THRU, 0x7E, group_nav_data(1), 4, 1},
      {"navigation id 2", AVRC_OP_PASS_THRU, 0x7E, group_nav_data(2), 0, 0xEE},
      {"six bytes", AVRC_OP_PASS_THRU, 0x7E, cat({group_nav_data(1), {0x00}}), 0, 0xEE},
      {"volume up", AVRC_OP_PASS_THRU, 0x41, {}, 0, 0xEE},
      {"unit info", AVRC_OP_UNIT_INFO, 0, {}, 3, 0xEE},
      {"browsing", AVRC_OP_BROWSE, 0, {}, 3, 0xEE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Exact data(c.data);
    tAVRC_MSG_REC msg = pass_msg(kCtrl, c.op_id, data);
    // pass_msg() always makes a pass-through message. Changing the opcode afterwards lets the same
    // loop cover unit info and browsing.
    msg.hdr.opcode = c.opcode;
    tAVRC_CMD_REC rec{};
    // The id of the next group is 0, the same as in a zeroed record. A preset value that no row
    // produces tells a written 0 from an untouched field.
    rec.cmd.pdu = 0xEE;
    EXPECT_EQ(AVRC_ParsCommand(&msg, &rec, nullptr, 0), c.status);
    EXPECT_EQ(rec.cmd.pdu, c.pdu);
    EXPECT_EQ(rec.cmd.opcode, c.opcode);
  }
  // 0x30 is the unit info opcode, so the message comes from that row.
  EXPECT_TRUE(log.contains("AVRC_ParsCommand() unknown opcode:0x30"));
  tAVRC_CMD_REC rec{};
  // Without a message there is no opcode to go by, and the parser returns an error instead of
  // reading it.
  EXPECT_EQ(AVRC_ParsCommand(nullptr, &rec, nullptr, 0), AVRC_STS_INTERNAL_ERR);
}

// ---- Response building ----

const avrc_attr_entry kElemAttrs[] = {
    {1, 0x006A, 4, reinterpret_cast<const uint8_t *>("Song")},
    {9, 0x006A, 3, reinterpret_cast<const uint8_t *>("Bad")},  // not an element attribute: skipped
    {2, 0x006A, 5, nullptr},                                   // no text: length 0
};
// Passed with a count of 3, but value 5 is not valid for attribute 1 and that pair is left out.
// The answer therefore has count 2 and length 1 + 2 * 2 = 5. Attribute 0x80 is not held to such a
// range and keeps 0x33.
const tAVRC_APP_SETTING kPairs[] = {{1, 2}, {1, 5}, {0x80, 0x33}};
const avrc_text_entry kTexts[] = {
    {1, 0x006A, 9, reinterpret_cast<const uint8_t *>("Equalizer")},
    {2, 0x006A, 6, nullptr},
    {3, 0x006A, 7, reinterpret_cast<const uint8_t *>("Shuffle")},
};

// One record to build from and the exact packet expected.
struct BldCase {
  const char *name;
  // Gets a zeroed record. The notification rows replace it as a whole with notif() and then set
  // the parameter, in that order, since the assignment would wipe out a parameter set before it.
  std::function<void(tAVRC_RSP_REC &)> fill;
  tAVRC_STS status;
  // The whole PDU from its first byte. It stays empty for rows that fail, because the test returns
  // before comparing it.
  Bytes bytes;
  uint8_t event = AVRC_OP_VENDOR;  // the packet's opcode
};

void PrintTo(const BldCase &c, std::ostream *os) { *os << c.name; }

// The parameter stays zeroed, so a row that sets none tests the builder with zeros: for event 8
// this means no settings at all, which is refused.
tAVRC_RSP_REC notif(uint8_t event) {
  tAVRC_RSP_REC r{};
  r.reg_notif.pdu = 0x31;
  r.reg_notif.status = 4;
  r.reg_notif.event_id = event;
  return r;
}

// The length and count bytes are those of what is written, not of what the record asks for. For
// the attribute texts, one of three entries has no text, which leaves 1 + (4 + 9) + (4 + 7) = 25,
// or 0x19. For the element attributes, id 9 is skipped while the entry with a null text stays with
// length 0: 1 + (8 + 4) + 8 = 21, or 0x15.
const BldCase kBldCases[] = {
    {"RejectionOfRegisterNotification", [](tAVRC_RSP_REC &r) { r.rsp = {0x31, 1, 0}; }, 4,
     {0x31, 0x00, 0x00, 0x01, 0x01}},
    {"RejectionOfABrowsingPdu", [](tAVRC_RSP_REC &r) { r.rsp = {0x71, 0x0B, AVRC_OP_BROWSE}; }, 4,
     {0x71, 0x00, 0x01, 0x0B}, AVRC_OP_BROWSE},
    {"RejectionOfGroupNavigation", [](tAVRC_RSP_REC &r) { r.rsp = {0x01, 0, AVRC_OP_PASS_THRU}; }, 4, {0x00, 0x01},
     AVRC_OP_PASS_THRU},
    {"RejectionKeepsTheVendorFormForAnotherOpcode", [](tAVRC_RSP_REC &r) { r.rsp = {0x20, 3, 0x30}; }, 4,
     {0x20, 0x00, 0x00, 0x01, 0x03}},
    {"NextGroup", [](tAVRC_RSP_REC &r) { r.rsp = {0x00, 4, 0}; }, 4, {0x00, 0x00}, AVRC_OP_PASS_THRU},
    {"PreviousGroup", [](tAVRC_RSP_REC &r) { r.rsp = {0x01, 4, 0}; }, 4, {0x00, 0x01}, AVRC_OP_PASS_THRU},
    {"EventCapabilitiesSkipUnknownIds",
     [](tAVRC_RSP_REC &r) {
       // Event 20 is unknown and is skipped, so the count byte is 3 although the record says 4,
       // and the length is 5: the capability id, the count and three events.
       r.get_caps = {0x10, 4, 0, 3, 4, {}};
       const uint8_t ids[] = {1, 2, 20, 13};
       memcpy(r.get_caps.param.event_id, ids, sizeof(ids));
     },
     4, {0x10, 0x00, 0x00, 0x05, 0x03, 0x03, 0x01, 0x02, 0x0D}},
    {"CompanyCapabilities",
     [](tAVRC_RSP_REC &r) {
       // Each company id takes three bytes, which makes the length 2 + 2 * 3 = 8.
       r.get_caps = {0x10, 4, 0, 2, 2, {}};
       r.get_caps.param.company_id[0] = 0x001958;
       r.get_caps.param.company_id[1] = 0x001018;
     },
     4, {0x10, 0x00, 0x00, 0x08, 0x02, 0x02, 0x00, 0x19, 0x58, 0x00, 0x10, 0x18}},
    {"AnotherCapability", [](tAVRC_RSP_REC &r) { r.get_caps = {0x10, 4, 0, 4, 0, {}}; }, 1, {}},
    {"ListAppAttrSkipsInvalidIds",
     [](tAVRC_RSP_REC &r) { r.list_app_attr = {0x11, 4, 0, 3, {1, 0x20, 3}}; }, 4,
     {0x11, 0x00, 0x00, 0x03, 0x02, 0x01, 0x03}},
    {"ListAppValues", [](tAVRC_RSP_REC &r) { r.list_app_values = {0x12, 4, 0, 3, {1, 2, 3}}; }, 4,
     {0x12, 0x00, 0x00, 0x04, 0x03, 0x01, 0x02, 0x03}},
    {"CurrentAppValuesSkipInvalidPairs", [](tAVRC_RSP_REC &r) { r.get_cur_app_val = {0x13, 4, 0, 3, kPairs}; }, 4,
     {0x13, 0x00, 0x00, 0x05, 0x02, 0x01, 0x02, 0x80, 0x33}},
    {"CurrentAppValuesWithoutPairs", [](tAVRC_RSP_REC &r) { r.get_cur_app_val = {0x13, 4, 0, 1, nullptr}; }, 1, {}},
    {"SetAppValue", [](tAVRC_RSP_REC &r) { r.rsp = {0x14, 4, 0}; }, 4, {0x14, 0x00, 0x00, 0x00}},
    {"InformCharset", [](tAVRC_RSP_REC &r) { r.rsp = {0x17, 4, 0}; }, 4, {0x17, 0x00, 0x00, 0x00}},
    {"InformBattery", [](tAVRC_RSP_REC &r) { r.rsp = {0x18, 4, 0}; }, 4, {0x18, 0x00, 0x00, 0x00}},
    {"ContinuationAccepted", [](tAVRC_RSP_REC &r) { r.rsp = {0x41, 4, 0}; }, 4, {0x41, 0x00, 0x00, 0x00}},
    {"AttributeTextsSkipEntriesWithoutText",
     [](tAVRC_RSP_REC &r) { r.get_app_attr_txt = {0x15, 4, 0, 3, kTexts}; }, 4,
     cat({{0x15, 0x00, 0x00, 0x19, 0x02, 0x01}, be16(0x006A), {0x09}, text("Equalizer"), {0x03}, be16(0x006A),
          {0x07}, text("Shuffle")})},
    {"ValueTextsWithoutEntries", [](tAVRC_RSP_REC &r) { r.get_app_val_txt = {0x16, 4, 0, 1, nullptr}; }, 1, {}},
    {"ElementAttributes", [](tAVRC_RSP_REC &r) { r.get_elem_attrs = {0x20, 4, 0, 3, kElemAttrs}; }, 4,
     cat({{0x20, 0x00, 0x00, 0x15, 0x02}, be32(1), be16(0x006A), be16(4), text("Song"), be32(2), be16(0x006A),
          be16(0)})},
    {"ElementAttributesWithoutEntries", [](tAVRC_RSP_REC &r) { r.get_elem_attrs = {0x20, 4, 0, 1, nullptr}; }, 1,
     {}},
    {"PlayStatus", [](tAVRC_RSP_REC &r) { r.get_play_status = {0x30, 4, 0, 240000, 1000, 1}; }, 4,
     cat({{0x30, 0x00, 0x00, 0x09}, be32(240000), be32(1000), {0x01}})},
    {"NotifyPlayStatus", [](tAVRC_RSP_REC &r) { r = notif(1), r.reg_notif.param.play_status = 0xFF; }, 4,
     {0x31, 0x00, 0x00, 0x02, 0x01, 0xFF}},
    {"NotifyBadPlayStatus", [](tAVRC_RSP_REC &r) { r = notif(1), r.reg_notif.param.play_status = 5; }, 1, {}},
    {"NotifyTrack", [](tAVRC_RSP_REC &r) { r = notif(2), memset(r.reg_notif.param.track, 0x77, 8); }, 4,
     cat({{0x31, 0x00, 0x00, 0x09, 0x02}, uid(0x77)})},
    {"NotifyTrackReachedEnd", [](tAVRC_RSP_REC &r) { r = notif(3); }, 4, {0x31, 0x00, 0x00, 0x01, 0x03}},
    {"NotifyTrackReachedStart", [](tAVRC_RSP_REC &r) { r = notif(4); }, 4, {0x31, 0x00, 0x00, 0x01, 0x04}},
    {"NotifyPlayPosition", [](tAVRC_RSP_REC &r) { r = notif(5), r.reg_notif.param.play_pos = 0x01020304; }, 4,
     {0x31, 0x00, 0x00, 0x05, 0x05, 0x01, 0x02, 0x03, 0x04}},
    {"NotifyBattery", [](tAVRC_RSP_REC &r) { r = notif(6), r.reg_notif.param.battery_status = 4; }, 4,
     {0x31, 0x00, 0x00, 0x02, 0x06, 0x04}},
    {"NotifyBadBattery", [](tAVRC_RSP_REC &r) { r = notif(6), r.reg_notif.param.battery_status = 5; }, 1, {}},
    {"NotifySystemStatus", [](tAVRC_RSP_REC &r) { r = notif(7), r.reg_notif.param.system_status = 2; }, 4,
     {0x31, 0x00, 0x00, 0x02, 0x07, 0x02}},
    {"NotifyBadSystemStatus", [](tAVRC_RSP_REC &r) { r = notif(7), r.reg_notif.param.system_status = 3; }, 1, {}},
    {"NotifySettings",
     [](tAVRC_RSP_REC &r) { r = notif(8), r.reg_notif.param.player_setting = {2, {2, 3}, {4, 1}}; }, 4,
     {0x31, 0x00, 0x00, 0x06, 0x08, 0x02, 0x02, 0x04, 0x03, 0x01}},
    {"NotifyNineSettingsWritesEight",
     [](tAVRC_RSP_REC &r) {
       // The record claims nine settings but lists eight. The builder stops at eight and writes
       // that number as the count, so the length is 1 + 1 + 8 * 2 = 18, or 0x12.
       r = notif(8), r.reg_notif.param.player_setting = {9, {1, 2, 3, 4, 0x80, 0x81, 0x82, 0x83}, {1, 1, 1, 1, 7, 7, 7, 7}};
     },
     4, {0x31, 0x00, 0x00, 0x12, 0x08, 0x08, 1, 1, 2, 1, 3, 1, 4, 1, 0x80, 7, 0x81, 7, 0x82, 7, 0x83, 7}},
    {"NotifyNoSettings", [](tAVRC_RSP_REC &r) { r = notif(8); }, 1, {}},
    {"NotifyABadSetting",
     [](tAVRC_RSP_REC &r) { r = notif(8), r.reg_notif.param.player_setting = {2, {2, 1}, {4, 3}}; }, 1, {}},
    {"NotifyVolume0xFFWrites0x7F", [](tAVRC_RSP_REC &r) { r = notif(13), r.reg_notif.param.volume = 0xFF; }, 4,
     {0x31, 0x00, 0x00, 0x02, 0x0D, 0x7F}},
    {"NotifyAddressedPlayerIsUnknown", [](tAVRC_RSP_REC &r) { r = notif(11); }, 1, {}},
    {"NotifyNowPlayingIsUnknown", [](tAVRC_RSP_REC &r) { r = notif(9); }, 1, {}},
    {"AbsoluteVolume", [](tAVRC_RSP_REC &r) { r.volume = {0x50, 4, 0, 0x85}; }, 4, {0x50, 0x00, 0x00, 0x01, 0x05}},
    {"AnotherPduIsTheHeader", [](tAVRC_RSP_REC &r) { r.rsp = {0x60, 4, 0}; }, 4, {0x60, 0x00, 0x00, 0x00}},
};

class AvrcBldResponseTest : public AvrcWorld, public ::testing::WithParamInterface<BldCase> {};

TEST_P(AvrcBldResponseTest, BuildsTheAnswer) {
  const BldCase &c = GetParam();
  tAVRC_RSP_REC rsp{};
  c.fill(rsp);
  BT_HDR *p_pkt = nullptr;
  // The packet pointer goes in null, so the builder takes the buffer. The ASSERT keeps the checks
  // below from using a packet that was not built.
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), c.status);
  if (c.status != AVRC_STS_NO_ERROR) {
    EXPECT_EQ(p_pkt, nullptr) << "the buffer taken here is freed";
    return;
  }
  ASSERT_NE(p_pkt, nullptr);
  EXPECT_EQ(p_pkt->event, c.event);
  // The builder writes the opcode it settled on back into the record. A rejection that came in
  // with 0x30 leaves as a vendor one, and a group navigation answer that came in with 0 leaves as
  // pass-through.
  EXPECT_EQ(rsp.rsp.opcode, c.event);
  EXPECT_EQ(p_pkt->layer_specific, 1);
  // Vendor answers start two bytes earlier in the buffer than browsing and pass-through ones. The
  // tests on room below count on the 23.
  EXPECT_EQ(p_pkt->offset, c.event == AVRC_OP_VENDOR ? 23 : 25);
  EXPECT_EQ(pkt_bytes(p_pkt), c.bytes);
  // The pool may hand out a buffer larger than the size asked for, so only the lower bound is
  // checked. Element attributes need the larger size because of their long texts.
  EXPECT_GE(GKI_get_buf_size(p_pkt), rsp.rsp.pdu == 0x20 ? AVRC_RSP_ELEM_BUF_SIZE : AVRC_RSP_BUF_SIZE);
  GKI_freebuf(p_pkt);
}

INSTANTIATE_TEST_SUITE_P(Answers, AvrcBldResponseTest, ::testing::ValuesIn(kBldCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AvrcBldResponseTest, NullRecordOrPacketPointerIsABadParameter) {
  // A null is passed for one argument at a time, so each check is proved without help from the
  // other.
  tAVRC_RSP_REC rsp{};
  BT_HDR *p_pkt = nullptr;
  EXPECT_EQ(AVRC_BldResponse(0, nullptr, &p_pkt), AVRC_STS_BAD_PARAM);
  EXPECT_EQ(AVRC_BldResponse(0, &rsp, nullptr), AVRC_STS_BAD_PARAM);
}

TEST_F(AvrcBldResponseTest, NoBufferIsAnInternalError) {
  // While the buffers are held the builder cannot get one, not even for a rejection that needs
  // only five bytes.
  take_every_large_buffer();
  tAVRC_RSP_REC rsp{};
  rsp.rsp = {0x31, 1, 0};
  BT_HDR *p_pkt = nullptr;
  EXPECT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(p_pkt, nullptr);
  // The checks above are EXPECTs, so a failure does not skip this line and leave the pool drained.
  release_held();
}

// Element attributes of `n` texts of `len` bytes each.
struct LongTexts {
  // The entries all point into the text member. A copy of this object would still point into the
  // text of the original, so it should be used where it was made. The ids run 1 to 7 and start
  // again, so none is skipped as invalid.
  LongTexts(size_t n, uint16_t len) : text(len, 'x'), entries(n) {
    for (size_t i = 0; i < n; ++i)
      entries[i] = {static_cast<uint32_t>(i % 7 + 1), 0x006A, len, reinterpret_cast<const uint8_t *>(text.data())};
  }
  std::string text;
  std::vector<avrc_attr_entry> entries;
};

TEST_F(AvrcBldResponseTest, ElementAttributesThatOutgrowTheBufferStopAtTheFirstEntryThatDoesNotFit) {
  // A 4160-byte buffer at offset 23 leaves 4129 bytes: the header, the count
  // and four entries of 8 + 1000 bytes; the fifth does not fit.
  LongTexts texts(5, 1000);
  tAVRC_RSP_REC rsp{};
  rsp.get_elem_attrs = {0x20, 4, 0, 5, texts.entries.data()};
  BT_HDR *p_pkt = nullptr;
  // Four entries need 4 + 1 + 4 * 1008 = 4037 bytes of the 4129, and a fifth would bring that to
  // 5045.
  EXPECT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(p_pkt, nullptr) << "the buffer taken here is freed";
  // The record now holds the number of entries written, even though the packet is gone. It has to
  // be filled again before the next call, or that call would ask for four and succeed.
  EXPECT_EQ(rsp.get_elem_attrs.num_attr, 4);

  // In a packet of the caller's, what was written stays.
  auto *p_given = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_ELEM_BUF_SIZE));
  // The room depends on the real size of the buffer. From a larger pool buffer the fifth entry
  // might fit and the test would prove nothing.
  ASSERT_EQ(GKI_get_buf_size(p_given), AVRC_RSP_ELEM_BUF_SIZE);
  // A packet handed to the builder must be set up first with the opcode and the PDU, since the
  // builder then appends to what it finds.
  avrc_init_pkt(p_given, AVRC_OP_VENDOR, 0x20);
  rsp.get_elem_attrs = {0x20, 4, 0, 5, texts.entries.data()};
  p_pkt = p_given;
  EXPECT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_INTERNAL_ERR);
  // The builder frees only a buffer it took in the same call, so the caller still owns this one
  // after the error.
  ASSERT_EQ(p_pkt, p_given);
  EXPECT_EQ(rsp.get_elem_attrs.num_attr, 4);
  const Bytes b = pkt_bytes(p_pkt);
  ASSERT_EQ(b.size(), 4u + 1 + 4 * 1008);
  EXPECT_EQ(b[4], 4);
  // The length is big-endian and must match the entries that stayed: 4033 is 0x0FC1, so the bytes
  // are 0F and C1.
  EXPECT_EQ((b[2] << 8) | b[3], 1 + 4 * 1008);
  GKI_freebuf(p_given);

  // Four fit.
  LongTexts exact(4, 1000);
  rsp.get_elem_attrs = {0x20, 4, 0, 4, exact.entries.data()};
  // The pointer still holds the packet freed above. It must be null again, or the builder would
  // write into that buffer.
  p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
  GKI_freebuf(p_pkt);
}

TEST_F(AvrcBldResponseTest, ABodyAppendedTwiceToOnePacket) {
  tAVRC_RSP_REC rsp{};
  const avrc_attr_entry first[] = {{1, 0x006A, 2, reinterpret_cast<const uint8_t *>("ab")}};
  const avrc_attr_entry second[] = {{2, 0x006A, 1, reinterpret_cast<const uint8_t *>("c")},
                                    {3, 0x006A, 0, reinterpret_cast<const uint8_t *>("")}};
  rsp.get_elem_attrs = {0x20, 4, 0, 1, first};
  BT_HDR *p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
  rsp.get_elem_attrs = {0x20, 4, 0, 2, second};
  BT_HDR *p_same = p_pkt;
  // The packet goes in as it came out of the first call. The builder keeps the header, adds the
  // new entries at the end and raises the count and the length.
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
  ASSERT_EQ(p_pkt, p_same);
  // The length is the count byte and entries of 8 + 2, 8 + 1 and 8 + 0 bytes, 28 in all. The count
  // of 3 covers both calls.
  EXPECT_EQ(pkt_bytes(p_pkt),
            cat({{0x20, 0x00}, be16(1 + 10 + 9 + 8), {0x03}, attr_entry(1, "ab"), attr_entry(2, "c"),
                 attr_entry(3, "")}));
  GKI_freebuf(p_pkt);

  // Capabilities keep their capability id and count on.
  rsp.get_caps = {0x10, 4, 0, 3, 2, {}};
  rsp.get_caps.param.event_id[0] = 1;
  rsp.get_caps.param.event_id[1] = 2;
  p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
  // Only the new events go into the record for the second call. The first two are already in the
  // packet and would otherwise be written twice.
  rsp.get_caps.param.event_id[0] = 13;
  rsp.get_caps.count = 1;
  ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
  EXPECT_EQ(pkt_bytes(p_pkt), (Bytes{0x10, 0x00, 0x00, 0x05, 0x03, 0x03, 0x01, 0x02, 0x0D}));
  GKI_freebuf(p_pkt);
}

TEST_F(AvrcBldResponseTest, AnAppendedCountStopsAt255) {
  tAVRC_RSP_REC rsp{};
  BT_HDR *p_pkt = nullptr;
  uint16_t written = 0;
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  // The count is a single byte. Fifteen rounds write 240 values, and the sixteenth finds room in
  // the count for 15 of its 16 and fails, which ends the loop. The limit of 17 only keeps the loop
  // finite should that error never come.
  for (int round = 0; round < 17 && status == AVRC_STS_NO_ERROR; ++round) {
    rsp.list_app_values = {0x12, 4, 0, 16, {}};
    memset(rsp.list_app_values.vals, 1, 16);
    // The first round has the builder take a packet; each later round appends to that one.
    status = AVRC_BldResponse(0, &rsp, &p_pkt);
    // After a failure num_val has been lowered to the number written in that round, so the sum
    // stays exact.
    written += status == AVRC_STS_NO_ERROR ? 16 : rsp.list_app_values.num_val;
  }
  EXPECT_EQ(status, AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(written, 255);
  EXPECT_EQ(rsp.list_app_values.num_val, 255 - 15 * 16);
  // The packet was handed in by the failing round, so it is kept with its 255 values and the test
  // must free it.
  ASSERT_NE(p_pkt, nullptr);
  const Bytes b = pkt_bytes(p_pkt);
  EXPECT_EQ(b[4], 255);
  EXPECT_EQ(b.size(), 4u + 1 + 255);
  GKI_freebuf(p_pkt);
}

TEST_F(AvrcBldResponseTest, SettingTextsStopAtTheRoomLeft) {
  // A 288-byte packet at offset 23 leaves 257 bytes: 4 of header, the count
  // and 252 for entries of id(1) charset(2) length(1) text.
  struct Case {
    const char *name;
    // The text length of each entry, which takes four bytes more in the packet. 248 gives 252 and
    // fills the room, 249 gives 253 and is too long, and of three times 104 only 208 bytes fit.
    std::vector<uint8_t> lens;
    tAVRC_STS status;
    uint8_t written;
  } cases[] = {
      {"one entry of exactly the room", {248}, 4, 1},
      {"one entry a byte too long", {249}, 3, 0},
      {"two fit, the third does not", {100, 100, 100}, 3, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One text serves all entries, each using as much of its start as its length says. It is
    // longer than any length in the table, so no entry reads past its end.
    const std::string long_text(255, 'y');
    std::vector<avrc_text_entry> entries;
    for (uint8_t len : c.lens)
      entries.push_back({1, 0x006A, len, reinterpret_cast<const uint8_t *>(long_text.data())});
    auto *p_given = static_cast<BT_HDR *>(GKI_getbuf(288));
    // The rows are worked out to the byte for this size, so a larger buffer from the pool would
    // make them wrong.
    ASSERT_EQ(GKI_get_buf_size(p_given), 288);
    avrc_init_pkt(p_given, AVRC_OP_VENDOR, 0x16);
    tAVRC_RSP_REC rsp{};
    rsp.get_app_val_txt = {0x16, 4, 0, static_cast<uint8_t>(entries.size()), entries.data()};
    BT_HDR *p_pkt = p_given;
    // Made anew for each case, so that a message from an earlier one cannot satisfy the check
    // below.
    qxtest::LogCapture log;
    EXPECT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), c.status);
    EXPECT_EQ(p_pkt, p_given);
    const Bytes b = pkt_bytes(p_given);
    // The count byte comes right after the four header bytes. It is there even if no entry fitted,
    // and is then 0.
    EXPECT_EQ(b[4], c.written);
    if (c.status != AVRC_STS_NO_ERROR) {
      // On running out of room the record is lowered to the number written, which tells the caller
      // where to go on.
      EXPECT_EQ(rsp.get_app_val_txt.num_attr, c.written);
      EXPECT_TRUE(log.contains("avrc_bld_app_setting_text_rsp out of room")) << log.dump();
    }
    GKI_freebuf(p_given);
  }
}

TEST_F(AvrcBldResponseTest, GroupNavigationBodyChecksItsId) {
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
  avrc_init_pkt(p_pkt, AVRC_OP_PASS_THRU, 0);
  // Calls the body builder directly with an id that is neither next (0) nor previous (1). It must
  // write nothing: the comparison below finds only the two bytes of the second call.
  EXPECT_EQ(avrc_bld_group_navigation_rsp(2, p_pkt), AVRC_STS_BAD_PARAM);
  EXPECT_EQ(avrc_bld_group_navigation_rsp(1, p_pkt), AVRC_STS_NO_ERROR);
  EXPECT_EQ(pkt_bytes(p_pkt), (Bytes{0x00, 0x01}));
  GKI_freebuf(p_pkt);
}

}  // namespace
}  // namespace avrctest
