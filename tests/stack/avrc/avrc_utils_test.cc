// The checks both directions of the AVRCP codec share.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "avrc_world.h"
#include "log_capture.h"

namespace avrctest {
namespace {

// Checks the small helpers that both directions of the codec rely on. Where the input is one or
// two byte-sized values the tests walk the whole range, counting in int so that 0xFF can be the
// last value without wrapping, and compare with an answer worked out here from short tables. The
// group navigation parser takes a packet, so it gets a table of cases instead.
TEST(AvrcIsValidAvcType, EachPduTakesItsCommandTypeAndAnyResponse) {
  const std::set<uint8_t> status{0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x20, 0x30};
  const std::set<uint8_t> control{0x14, 0x17, 0x18, 0x40, 0x41, 0x50};
  for (int pdu = 0; pdu <= 0xFF; ++pdu) {
    for (int ctype = 0; ctype <= 0x10; ++ctype) {
      bool expected;
      // Responses, 8 to 15, go with any PDU. The loop runs to 16 so that the first value past the
      // range is seen to fail.
      if (ctype >= 8)
        expected = ctype <= 15;
      else if (status.count(pdu))
        expected = ctype == AVRC_CMD_STATUS;
      else if (control.count(pdu))
        expected = ctype == AVRC_CMD_CTRL;
      else
        expected = pdu == 0x31 && ctype == AVRC_CMD_NOTIF;
      ASSERT_EQ(AVRC_IsValidAvcType(static_cast<uint8_t>(pdu), static_cast<uint8_t>(ctype)), expected)
          << "pdu 0x" << std::hex << pdu << " ctype " << ctype;
    }
  }
}

TEST(AvrcPlayerSettings, AttributesAndTheirValues) {
  // The value ranges of attributes 1-4; 0x80-0xFF take any value.
  const int ranges[5] = {0, 2, 4, 3, 3};
  AVRC_Init();
  qxtest::LogCapture log;
  for (int attr = 0; attr <= 0xFF; ++attr) {
    const bool valid_attr = (attr >= 1 && attr <= 4) || attr >= 0x80;
    ASSERT_EQ(AVRC_IsValidPlayerAttr(static_cast<uint8_t>(attr)), valid_attr) << attr;
    for (int value = 0; value <= 0xFF; ++value) {
      // The test for attributes 1-4 comes before ranges[attr], which has only five entries.
      // Attribute 2 takes 1 to 4, so 4 passes and both 0 and 5 fail.
      const bool expected = attr >= 0x80 || (attr >= 1 && attr <= 4 && value >= 1 && value <= ranges[attr]);
      ASSERT_EQ(avrc_is_valid_player_attrib_value(static_cast<uint8_t>(attr), static_cast<uint8_t>(value)), expected)
          << attr << "/" << value;
    }
  }
  // The loop above has already tried the pair 2/5. Without clearing, its message could satisfy the
  // check below.
  log.clear();
  avrc_is_valid_player_attrib_value(2, 5);
  EXPECT_TRUE(log.contains("avrc_is_valid_player_attrib_value() found not matching attrib(x2)-value(x5) pair!"))
      << log.dump();
}

TEST(AvrcOpcodes, FromPduAndValidity) {
  for (int pdu = 0; pdu <= 0xFF; ++pdu)
    EXPECT_EQ(avrc_opcode_from_pdu(static_cast<uint8_t>(pdu)), pdu <= 1 ? AVRC_OP_PASS_THRU : AVRC_OP_VENDOR);
  for (int op = 0; op <= 0xFF; ++op)
    EXPECT_EQ(avrc_is_valid_opcode(static_cast<uint8_t>(op)), op == 0x00 || op == 0x7C || op == 0xFF);
}

TEST(AvrcParsPassThru, OnlyGroupNavigationIsRecognised) {
  struct Case {
    const char *name;
    uint8_t op_id;
    Bytes data;
    tAVRC_STS status;
    uint16_t id;
  } cases[] = {
      {"next", 0x7E, group_nav_data(0), 4, 0},
      {"previous", 0x7E, group_nav_data(1), 4, 1},
      {"id 2", 0x7E, group_nav_data(2), 0, 0xBEEF},
      {"id 0x0100", 0x7E, group_nav_data(0x0100), 0, 0xBEEF},
      {"another company", 0x7E, {0x00, 0x19, 0x57, 0x00, 0x00}, 0, 0xBEEF},
      {"four bytes", 0x7E, {0x00, 0x19, 0x58, 0x00}, 0, 0xBEEF},
      {"no data", 0x7E, {}, 0, 0xBEEF},
      {"another operation", 0x44, group_nav_data(0), 0, 0xBEEF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Exact data(c.data);
    const tAVRC_MSG_REC msg = pass_msg(AVRC_CMD_CTRL, c.op_id, data);
    // A mark that no accepted row produces: a refused packet must leave it in place. Zero would
    // not do, since "next" stores 0.
    uint16_t id = 0xBEEF;
    EXPECT_EQ(avrc_pars_pass_thru(&msg.pass, &id), c.status);
    EXPECT_EQ(id, c.id);
  }
  // A length of 5 with no data behind it is no group navigation.
  tAVRC_MSG_REC msg{};
  msg.pass.op_id = 0x7E;
  msg.pass.pass_len = 5;
  uint16_t id = 0;
  EXPECT_EQ(avrc_pars_pass_thru(&msg.pass, &id), AVRC_STS_BAD_CMD);
}

}  // namespace
}  // namespace avrctest
