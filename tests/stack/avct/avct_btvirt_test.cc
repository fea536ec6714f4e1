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

// C closes; P hears it; both logs are clean.
void close_and_check(StackPair &pair, RemoteStack &c, RemoteStack &p) {
  ASSERT_EQ(c.call("rc_close"), Bytes{0});
  expect_note(p, "phone ev 1 res 5");
  std::string error;
  ASSERT_TRUE(pair.finish(&error)) << error;
  for (RemoteStack *side : {&p, &c}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
  }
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

// The phone's player beyond keys and titles: all seven element attributes
// (all of them, or those asked), the four player settings listed, read and
// set, and the registrations for the settings and the play status answered
// INTERIM and then CHANGED when the player changes.
TEST(AvctOverBtvirt, ThePhonesPlayerAnswersAttributesSettingsAndNotifications) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &c = pair.b();
  ASSERT_EQ(p.call("rc_phone_up"), Bytes{0});
  ASSERT_EQ(c.call("rc_ct_up", addr_bytes(p.address())), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  ASSERT_EQ(p.call("rc_phone_full_track"), Bytes{1});

  const std::vector<std::string> texts = {"Nachtfahrt", "Die Testband", "Autobahn Demos", "3", "12", "Electronic",
                                          "215000"};
  ASSERT_EQ(c.call("rc_ct_getattrs", Bytes{1}), Bytes{0});
  for (size_t id = 1; id <= 7; ++id)
    expect_note(c, "ct attr h0 l1 id " + std::to_string(id) + " cs 0x006a " + texts[id - 1]);
  ASSERT_EQ(c.call("rc_ct_getattr_ids", Bytes{2, 2, 7}), Bytes{0});
  expect_note(c, "ct attr h0 l2 id 2 cs 0x006a Die Testband");
  expect_note(c, "ct attr h0 l2 id 7 cs 0x006a 215000");
  EXPECT_EQ(c.call("notes_count_prefix", text("ct attr h0 l2 ")), Bytes{2}) << "attributes not asked for came";
  EXPECT_EQ(c.call("notes_count_prefix", text("ct attr h0 l1 ")), Bytes{7});

  // The settings: the four attributes, the values of each, the current
  // ones; a registration for their changes.
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x11, 3}), Bytes{0});
  expect_note(c, "ct settings h0 l3 pdu 0x11: 1 2 3 4");
  struct Values {
    uint8_t setting;
    std::string values;
  };
  uint8_t label = 4;
  for (const Values &v : std::vector<Values>{{1, " 1 2"}, {2, " 1 2 3 4"}, {3, " 1 2 3"}, {4, " 1 2 3"}}) {
    ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x12, label, v.setting}), Bytes{0});
    expect_note(c, "ct settings h0 l" + std::to_string(label) + " pdu 0x12:" + v.values);
    ++label;
  }
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x13, 8, 1, 2, 3, 4}), Bytes{0});
  expect_note(c, "ct settings h0 l8 pdu 0x13: 1=1 2=1 3=1 4=1");
  ASSERT_EQ(c.call("rc_ct_metadata", Bytes{0x31, 9, 0x08}), Bytes{0});
  expect_note(c, "ct notif h0 l9 ct 15 event 8 value 1=1 2=1 3=1 4=1");
  // Repeat to 3 (group) and shuffle to 2 (all tracks): ACCEPTED, and the
  // registration hears the two that changed.
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x14, 10, 2, 3, 3, 2}), Bytes{0});
  expect_note(p, "phone pdu 0x14 l10 answered 9");
  expect_note(c, "ct vendor h0 l10 ct 9 len 4 status 4");
  expect_note(c, "ct notif h0 l9 ct 13 event 8 value 2=3 3=2");
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x13, 11, 2, 3}), Bytes{0});
  expect_note(c, "ct settings h0 l11 pdu 0x13: 2=3 3=2");
  // A value the setting does not take is rejected and changes nothing.
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x14, 12, 2, 9}), Bytes{0});
  expect_note(p, "phone pdu 0x14 l12 answered 10");
  ASSERT_EQ(c.call("rc_ct_setting", Bytes{0x13, 13, 2}), Bytes{0});
  expect_note(c, "ct settings h0 l13 pdu 0x13: 2=3");

  // The play status: registered (playing), PAUSE pressed, CHANGED to
  // paused, which GetPlayStatus tells too.
  ASSERT_EQ(c.call("rc_ct_metadata", Bytes{0x31, 14, 0x01}), Bytes{0});
  expect_note(c, "ct notif h0 l14 ct 15 event 1 value 1");
  ASSERT_EQ(c.call("rc_ct_pass", Bytes{0x46, 0, 15}), Bytes{0});
  expect_note(c, "ct pass l15 ct 9 op 0x46 state 0");
  expect_note(c, "ct notif h0 l14 ct 13 event 1 value 2");
  ASSERT_EQ(c.call("rc_ct_metadata", Bytes{0x30, 1}), Bytes{0});
  expect_note(c, "ct play status h0 l1 61000/215000 ms state 2");

  close_and_check(pair, c, p);
}

// The phone as controller of the head unit's volume: it registers for
// VOLUME_CHANGE (INTERIM with the volume) and sends SetAbsoluteVolume,
// which is ACCEPTED with the new volume and heard CHANGED by the
// registration; the head unit's connection takes commands and responses.
TEST(AvctOverBtvirt, ThePhoneSetsTheHeadUnitsVolume) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &c = pair.b();
  ASSERT_EQ(p.call("rc_phone_up"), Bytes{0});
  Bytes up = addr_bytes(p.address());
  up.push_back(AVRC_CT_TARGET | AVRC_CT_CONTROL);
  ASSERT_EQ(c.call("rc_ct_up", up), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  expect_note(p, "phone ev 0 res 0");
  ASSERT_EQ(p.call("rc_phone_volume_reg", Bytes{1}), Bytes{0});
  expect_note(c, "ct volume cmd l1 pdu 0x31 volume 48");
  expect_note(p, "phone notif l1 ct 15 event 13 volume 48");
  ASSERT_EQ(p.call("rc_phone_set_volume", Bytes{2, 0x50}), Bytes{0});
  expect_note(c, "ct volume cmd l2 pdu 0x50 volume 80");
  expect_note(p, "phone volume l2 ct 9 volume 80");
  expect_note(p, "phone notif l1 ct 13 event 13 volume 80");
  // The head unit's own keys still reach the phone on the same connection.
  ASSERT_EQ(c.call("rc_ct_pass", Bytes{0x44, 0, 3}), Bytes{0});
  expect_note(c, "ct pass l3 ct 9 op 0x44 state 0");
  close_and_check(pair, c, p);
}

// The phone's folder tree over the browsing channel: its media player, the
// browsed player set, the root's items, a folder entered and left, a
// track's attributes, and the errors for what is not there.
TEST(AvctOverBtvirt, ThePhonesFolderTreeIsBrowsed) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &c = pair.b();
  ASSERT_EQ(p.call("rc_phone_up"), Bytes{0});
  ASSERT_EQ(p.call("rc_phone_tree"), Bytes{1});
  ASSERT_EQ(c.call("rc_ct_up", addr_bytes(p.address())), (Bytes{0, 0}));
  expect_note(c, "ct ev 0 res 0");
  ASSERT_EQ(c.call("rc_browse_open"), Bytes{0});
  expect_note(c, "ct ev 4 res 0");

  // The media players, then the browsed player: 3 items at the root.
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x71, 1, 0, 0, 9, 0}), Bytes{0});
  expect_note(c, "ct item l1 player 1 Test Player");
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x70, 2, 1, 0}), Bytes{0});
  expect_note(c, "ct browsed l2 items 3 depth 0");
  // The root: two folders and a track with its title and artist (all
  // attributes), or, asked for its album only, with none.
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x71, 3, 1, 0, 9, 0}), Bytes{0});
  expect_note(c, "ct item l3 folder 1 Artists");
  expect_note(c, "ct item l3 folder 2 Playlists");
  expect_note(c, "ct item l3 media 16 Intro attrs 2");
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x71, 4, 1, 2, 2, 1, 3}), Bytes{0});
  expect_note(c, "ct item l4 media 16 Intro attrs 0");
  EXPECT_EQ(c.call("notes_count_prefix", text("ct item l4 ")), Bytes{1}) << "items outside the range came";
  // Into "Artists": two tracks; one's attributes, the title only.
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x72, 5, 1, 1}), Bytes{0});
  expect_note(c, "ct path l5 items 2");
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x71, 6, 1, 0, 9, 1, 1}), Bytes{0});
  expect_note(c, "ct item l6 media 17 Nachtfahrt attrs 1");
  expect_note(c, "ct item l6 media 18 Tunnel attrs 1");
  ASSERT_EQ(c.call("rc_browse_pdu", Bytes{0x73, 7, 0x12}), Bytes{0});
  expect_note(c, "ct item attr l7 id 1 Tunnel");
  expect_note(c, "ct item attr l7 id 2 Die Testband");
  // What is not there: a track entered as a folder (8), an unknown item
  // (9), up from the root (7), a range past the end (0x0B), another player
  // (0x11).
  struct Refusal {
    Bytes call;
    unsigned pdu, status;
  };
  const std::vector<Refusal> refusals = {
      {{0x72, 8, 1, 0x11}, 0x72, 8}, {{0x72, 9, 0, 0}, 0x72, 4},      {{0x72, 10, 0, 0}, 0x72, 7},
      {{0x73, 11, 0x33}, 0x73, 9},   {{0x71, 12, 1, 5, 9, 0}, 0x71, 11}, {{0x70, 13, 2, 0}, 0x70, 0x11},
  };
  for (const Refusal &r : refusals) {
    ASSERT_EQ(c.call("rc_browse_pdu", r.call), Bytes{0});
    char line[64];
    snprintf(line, sizeof line, "ct browse l%u cr 2 pdu 0x%02x len 4 status %u", r.call[1], r.pdu, r.status);
    // The one step up that is allowed answers with the root's item count.
    if (r.status == 4) snprintf(line, sizeof line, "ct path l%u items 3", r.call[1]);
    expect_note(c, line);
  }
  ASSERT_EQ(c.call("rc_browse_close"), Bytes{0});
  expect_note(c, "ct ev 5 res " + std::to_string(L2CAP_CONN_DISC_RSP));
  close_and_check(pair, c, p);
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
