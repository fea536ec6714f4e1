// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// AVCTP and the AVRCP channel layer between whole stacks on btvirt, each in
// a process of its own: the test controller C (the head unit) and the test
// phone P (avrc_test_phone.h). C opens the control channel to P (the stacks
// pair on the way); pass-through keys, UNIT and SUBUNIT INFO and a
// GetElementAttributes answer of 1200 bytes that P sends in fragments on
// C's continuation requests. tshark decodes AVCTP and AVRCP in both logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avrc_test_phone.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "l2c_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

void expect_note(RemoteStack &side, const std::string &line, std::chrono::milliseconds limit = 30s) {
  if (side.wait_for("notes_count", text(line), Bytes{1}, limit)) return;
  const auto all = side.call("notes_all").value_or(Bytes{});
  ADD_FAILURE() << "not noted on " << side.address_text() << ": " << line << "\n" << std::string(all.begin(), all.end());
}

TEST(AvctOverBtvirt, TheControllerOpensKeysUnitInfoAndAFragmentedAnswerThenCloses) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &c = pair.b();
  // A title of 1181 bytes makes the answer 1200 bytes: 6 of AV/C, 4 of the
  // PDU's header, 1 count and 8 of the attribute's header.
  ASSERT_EQ(p.call("rc_phone_up", Bytes{0x9D, 0x04}), Bytes{0});
  ASSERT_EQ(c.call("rc_ct_up", addr_bytes(p.address())), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  expect_note(p, "phone ev 0 res 0");

  // PLAY pressed and released, each ACCEPTED with its label.
  ASSERT_EQ(c.call("rc_ct_pass", Bytes{0x44, 0, 1}), Bytes{0});
  expect_note(p, "phone pass l1 op 0x44 state 0");
  expect_note(c, "ct pass l1 ct 9 op 0x44 state 0");
  ASSERT_EQ(c.call("rc_ct_pass", Bytes{0x44, 1, 2}), Bytes{0});
  expect_note(p, "phone pass l2 op 0x44 state 1");
  expect_note(c, "ct pass l2 ct 9 op 0x44 state 1");

  // UNIT INFO and SUBUNIT INFO are answered by P's channel layer.
  ASSERT_EQ(c.call("rc_ct_unit", Bytes{3}), Bytes{0});
  expect_note(c, "ct unit l3 ct 12 type 9 unit 0 co 0x001958");
  ASSERT_EQ(c.call("rc_ct_sub", Bytes{4}), Bytes{0});
  expect_note(c, "ct sub l4 page 0 panel 1 types 9 0 0 0");
  EXPECT_EQ(p.call("notes_count_prefix", text("phone msg")), Bytes{0}) << "P's callback saw a unit command";

  // The 1200-byte answer: delivered once, assembled, as P built it, with
  // the label of C's command.
  ASSERT_EQ(c.call("rc_ct_getattrs", Bytes{5}), Bytes{0});
  expect_note(p, "phone getattrs l5");
  expect_note(c, "ct vendor h0 l5 ct 12 len 1194 status 4");
  const Bytes built = p.call("rc_phone_built").value_or(Bytes{});
  ASSERT_EQ(built.size(), 1194u);
  EXPECT_EQ(c.call("rc_ct_last_vendor").value_or(Bytes{}), built);
  EXPECT_EQ(c.call("notes_count_prefix", text("ct vendor")), Bytes{1});

  // The phone's player: play status, and a track change heard INTERIM at
  // registration and CHANGED when the player changes.
  ASSERT_EQ(c.call("rc_ct_metadata", Bytes{0x30, 8}), Bytes{0});
  expect_note(c, "ct play status h0 l8 61000/215000 ms state 1");
  ASSERT_EQ(c.call("rc_ct_metadata", Bytes{0x31, 9, 0x02}), Bytes{0});
  expect_note(c, "ct notif h0 l9 ct 15 event 2 track 1");
  ASSERT_EQ(p.call("rc_phone_track_change"), Bytes{1});
  expect_note(c, "ct notif h0 l9 ct 13 event 2 track 2");

  // Browsing: C opens the channel; a GetFolderItems each way, each
  // answered; C closes it.
  ASSERT_EQ(c.call("rc_browse_open"), Bytes{0});
  expect_note(c, "ct ev 4 res 0");
  expect_note(p, "phone ev 4 res 0");
  ASSERT_EQ(c.call("rc_browse_cmd", Bytes{7}), Bytes{0});
  expect_note(p, "phone browse l7 cr 0 pdu 0x71 len 13");
  expect_note(c, "ct browse l7 cr 2 pdu 0x71 len 8 status 4");
  ASSERT_EQ(p.call("rc_browse_cmd", Bytes{8}), Bytes{0});
  expect_note(c, "ct browse l8 cr 0 pdu 0x71 len 13");
  expect_note(p, "phone browse l8 cr 2 pdu 0x71 len 8 status 4");
  ASSERT_EQ(c.call("rc_browse_close"), Bytes{0});
  expect_note(c, "ct ev 5 res " + std::to_string(L2CAP_CONN_DISC_RSP));
  expect_note(p, "phone ev 5 res 0");

  // Each side reads the other's record over SDP: P's target record with
  // its names and categories, C's controller record without names; a
  // second search while one runs is refused with 1.
  Bytes find_target = {0x0C, 0x11};
  for (uint8_t b : addr_bytes(p.address())) find_target.push_back(b);
  ASSERT_EQ(c.call("rc_find", find_target), (Bytes{0, 1}));
  const std::string target_found =
      "found 0x110c status 0 record 1 version 0x0104 psm 0x0017 features 0x0041 name 1 extra 0 group 0 classes 0x110c";
  expect_note(c, target_found);
  // After the callback a new search is taken.
  ASSERT_EQ(c.call("rc_find", find_target), (Bytes{0, 1}));
  EXPECT_TRUE(c.wait_for("notes_count", text(target_found), Bytes{2}, 30s));
  Bytes find_ct = {0x0E, 0x11};
  for (uint8_t b : addr_bytes(c.address())) find_ct.push_back(b);
  // With a list: the class list, the protocols, the browse group, the
  // profile, the additional lists (the browsing PSM), no name, the features.
  for (uint16_t id : {0x0001, 0x0004, 0x0005, 0x0009, 0x000D, 0x0100, 0x0311}) {
    find_ct.push_back(static_cast<uint8_t>(id));
    find_ct.push_back(static_cast<uint8_t>(id >> 8));
  }
  ASSERT_EQ(p.call("rc_find", find_ct), (Bytes{0, 1}));
  expect_note(p, "found 0x110e status 0 record 1 version 0x0104 psm 0x0017 features 0x0043 name 0 extra 1 group 1 classes 0x110e 0x110f");

  ASSERT_EQ(c.call("rc_close"), Bytes{0});
  // C's close is confirmed with L2CAP's result for P's Disconnection
  // Response; P hears a close.
  expect_note(c, "ct ev 1 res " + std::to_string(L2CAP_CONN_DISC_RSP));
  expect_note(p, "phone ev 1 res 5");
  ASSERT_TRUE(pair.finish(&error)) << error;
  for (RemoteStack *side : {&p, &c}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
    // AVCTP is decoded, its fragments of AVRCP included.
    const auto rows = tshark_fields(side->btsnoop_path(), "btavctp", {"btavctp.pid", "btavctp.packet_type"});
    EXPECT_GE(rows.size(), 10u) << "AVCTP not decoded";
    const auto avrcp = tshark_fields(side->btsnoop_path(), "btavrcp", {"btavrcp.ctype"});
    EXPECT_FALSE(avrcp.empty()) << "AVRCP not decoded";
    const auto browsing = tshark_fields(side->btsnoop_path(), "btavrcp.pdu_id == 0x71", {"frame.number"});
    EXPECT_EQ(browsing.size(), 4u) << "the browsing PDUs not decoded";
  }
}

// One controller and two phones on three stacks: both phones answer a
// fragmented GetElementAttributes at the same time, and each assembled
// answer is delivered once, on its own handle, with its own command's
// label. The head unit's second link must carry btvirt's second handle at
// both ends: a bare controller takes the second phone's first one.
TEST(AvctOverBtvirt, TwoPhonesAnswerFragmentedAtTheSameTime) {
  StackGroup group(3);
  std::string error;
  ASSERT_TRUE(group.start(&error)) << error;
  RemoteStack &c = group.at(0), &p1 = group.at(1), &p2 = group.at(2);
  ASSERT_EQ(p1.call("rc_phone_up", Bytes{0x9D, 0x04}), Bytes{0});  // 1181: a 1200-byte answer
  ASSERT_EQ(p2.call("rc_phone_up", Bytes{0x4C, 0x04}), Bytes{0});  // 1100: 1119 bytes
  ASSERT_EQ(c.call("rc_ct_up", addr_bytes(p1.address())), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(group.btvirt().socket_path()));
  ASSERT_EQ(spare.page(p2.address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(c.call("rc_ct_open", addr_bytes(p2.address())), (Bytes{0, 1}));
  EXPECT_TRUE(c.wait_for("notes_count", text("ct ev 0 res 0"), Bytes{2}, 30s));
  expect_note(p2, "phone ev 0 res 0");

  ASSERT_EQ(c.call("rc_ct_getattrs", Bytes{0, 5, 1, 6}), (Bytes{0, 0}));
  expect_note(c, "ct vendor h0 l5 ct 12 len 1194 status 4");
  expect_note(c, "ct vendor h1 l6 ct 12 len 1113 status 4");
  EXPECT_EQ(c.call("notes_count_prefix", text("ct vendor")), Bytes{2});
  EXPECT_EQ(c.call("rc_ct_last_vendor", Bytes{0}).value_or(Bytes{}), p1.call("rc_phone_built").value_or(Bytes{1}));
  EXPECT_EQ(c.call("rc_ct_last_vendor", Bytes{1}).value_or(Bytes{}), p2.call("rc_phone_built").value_or(Bytes{1}));

  ASSERT_EQ(c.call("rc_close"), Bytes{0});
  expect_note(p1, "phone ev 1 res 5");
  ASSERT_TRUE(group.finish(&error)) << error;
  for (RemoteStack *side : {&c, &p1, &p2}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
  }
}

// P's AVCTP registered with a control MTU of 48: C's 100-byte message
// goes out as 44, 47 and 9 bytes with a packet count of 3, and P puts it
// together.
TEST(AvctOverBtvirt, AMessageIsFragmentedToAControlMtuOf48) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &c = pair.b();
  ASSERT_EQ(p.call("rc_phone_up", Bytes{100, 0, 48, 0}), Bytes{0});
  ASSERT_EQ(c.call("rc_ct_up", addr_bytes(p.address())), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  ASSERT_EQ(c.call("rc_ct_vendor", Bytes{9, 100, 0}), Bytes{0});
  unsigned sum = 0;
  for (unsigned i = 0; i < 94; ++i) sum += i;
  expect_note(p, "phone vendor l9 co 0x001018 len 94 sum " + std::to_string(sum));
  ASSERT_EQ(c.call("rc_close"), Bytes{0});
  expect_note(p, "phone ev 1 res 5");
  ASSERT_TRUE(pair.finish(&error)) << error;
  for (RemoteStack *side : {&p, &c}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
  }
  // In C's log: the three packets it sent, as AVCTP decodes them (the
  // L2CAP lengths are the 44, 47 and 9 bytes of the message with each
  // packet's header).
  const auto rows = tshark_fields(c.btsnoop_path(), "btavctp && hci_h4.direction == 0x00",
                                  {"btavctp.packet_type", "btavctp.nop", "btl2cap.length"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0x01", "3", "48"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"0x02", "", "48"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"0x03", "", "10"}));
}

}  // namespace
}  // namespace qxtest
