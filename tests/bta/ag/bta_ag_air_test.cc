// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// The audio gateway against the scripted peer playing the hands-free unit
// or the headset, for what two emulated stacks cannot show: the unit
// opening to the gateway and the gateway searching it back, the
// service-level connection opened by AT+CMER or by AT+CHLD=? as three-way
// calling decides, the 5000 ms service-level timer closing a unit that
// never finishes, the AT+BIA mask, a line-status report of any status
// leaving the gateway hearing, the gateway's open to an older headset
// found on the retry, and an open that meets the unit's own connection.
// The application layer's timers are moved by hand. Every scene ends with
// every pool back at its baseline and an HCI log that passes tshark.
#include "ag_air_scene.h"

namespace agair {
namespace {

using Ids = std::vector<uint16_t>;
const Ids kAcceptorIds = {0x0001, 0x0009, 0x0311};

class AgAirTest : public AgAirScene {
 protected:
  // The unit has opened, been searched and finished its service level.
  void unit_up(uint16_t unit_features = 0x0000) {
    EXPECT_EQ(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}), kAcceptorIds);
    EXPECT_EQ(lines(), Lines{"OPEN hdl 1 " + peer() + " service 6 status 0"});
    ASSERT_NO_FATAL_FAILURE(unit_sequence(unit_features));
    EXPECT_EQ(lines(), Lines{"CONN hdl 1 " + peer() + " peer_feat 0x" + hex4(unit_features)});
  }
  // The unused link goes (the unit's side drops it).
  void link_gone() {
    link_down(0x13);
    EXPECT_FALSE(link().svc_conn);
  }
  static std::string hex4(uint16_t v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
  }
};

// The unit opens to the gateway's Hands-Free channel; the gateway searches
// it back as acceptor, and the service level opens at AT+CMER.
TEST_F(AgAirTest, AUnitOpensAndItsServiceLevelFollows) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  const tBTA_AG_SCB scb = link();
  EXPECT_EQ(scb.role, BTA_AG_ACP);
  EXPECT_EQ(scb.peer_version, 0x0106);
  EXPECT_TRUE(scb.svc_conn);
  gateway_closes_all();
}

// The service level opens at AT+CMER unless both sides do three-way
// calling (gateway feature 0x1, unit feature 0x2); then at AT+CHLD=?.
TEST_F(AgAirTest, ThreeWayCallingOnBothSidesMovesTheServiceLevelToChld) {
  struct Case {
    const char *name;
    tBTA_AG_FEAT gateway;
    uint16_t unit;
    bool at_cmer;
  };
  const Case cases[] = {
      {"unit_without_three_way", kAgFeatures, 0x0000, true},
      {"gateway_without_three_way", kAgFeatures & ~0x1u, 0x0002, true},
      {"both_three_way", kAgFeatures, 0x0002, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gateway != features_) {
      disable_profile();
      features_ = c.gateway;
      ASSERT_NO_FATAL_FAILURE(enable_profile());
      settle();
      lines();
    }
    EXPECT_EQ(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}), kAcceptorIds);
    EXPECT_EQ(lines(), Lines{"OPEN hdl 1 " + peer() + " service 6 status 0"});
    ASSERT_NO_FATAL_FAILURE(unit_sequence(c.unit));
    const Lines conn = {"CONN hdl 1 " + peer() + " peer_feat 0x" + hex4(c.unit)};
    EXPECT_EQ(lines(), c.at_cmer ? conn : Lines{});
    peer_sends("AT+CHLD=?\r");
    EXPECT_EQ(gateway_says(2), (Lines{"+CHLD: (0,1,2,3)", "OK"}));
    EXPECT_EQ(lines(), c.at_cmer ? Lines{} : conn);
    EXPECT_TRUE(link().svc_conn);
    ASSERT_NO_FATAL_FAILURE(gateway_closes_all());
    ASSERT_NO_FATAL_FAILURE(link_gone());
  }
  log_rules_ = {"btrfcomm.dlci==" + std::to_string(gateway_scn(BTA_AG_HFP) * 2) + ",bthfp"};
}

// A unit that never sends AT+CMER is closed when the 5000 ms service-level
// timer runs out, counted from the open; an incoming call's result before
// then (RING goes out) does not move it.
TEST_F(AgAirTest, TheServiceLevelTimerClosesAUnitThatNeverFinishes) {
  for (bool call_meanwhile : {false, true}) {
    SCOPED_TRACE(call_meanwhile);
    EXPECT_EQ(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}), kAcceptorIds);
    EXPECT_EQ(lines(), Lines{"OPEN hdl 1 " + peer() + " service 6 status 0"});
    peer_sends("AT+BRSF=0\r");
    EXPECT_EQ(gateway_says(2), (Lines{"+BRSF: 359", "OK"}));
    after_ms(2000);
    if (call_meanwhile) {
      result(1, BTA_AG_IN_CALL_RES, "\"123\"", 129);
      EXPECT_EQ(gateway_says(1), Lines{"RING"});
    }
    after_ms(2900);
    EXPECT_EQ(next_rfcomm(300ms), "") << "closed early";
    after_ms(200);
    ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
    EXPECT_EQ(lines(), Lines{"CLOSE hdl 1 " + peer()});
    ASSERT_NO_FATAL_FAILURE(mux_released());
    ASSERT_NO_FATAL_FAILURE(link_gone());
  }
  log_rules_ = {"btrfcomm.dlci==" + std::to_string(gateway_scn(BTA_AG_HFP) * 2) + ",bthfp"};
}

// AT+BIA: "0,,1" masks indicator 1 (call), which reports all the same;
// masked service and signal do not report; "2" is error 21 and leaves the
// mask as it was.
TEST_F(AgAirTest, TheBiaMaskSparesTheCallIndicators) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  peer_sends("AT+CMEE=1\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  peer_sends("AT+BIA=0,,1\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  EXPECT_EQ(link().bia_masked_out, 1u << BTA_AG_IND_CALL);
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_CALL, 1);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 1,1"});
  peer_sends("AT+BIA=,,0,0\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_SERVICE, 0);
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_SIGNAL, 2);
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_CALLSETUP, 1);
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_CALLHELD, 1);
  EXPECT_EQ(gateway_says(2), (Lines{"+CIEV: 2,1", "+CIEV: 7,1"}));
  peer_sends("AT+BIA=2\r");
  EXPECT_EQ(gateway_says(1), Lines{"+CME ERROR: 21"});
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_SIGNAL, 3);
  EXPECT_EQ(next_rfcomm(300ms), "") << "signal still masked";
  peer_sends("AT+BIA=,,,1\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  result(1, BTA_AG_IND_RES, "", 0, BTA_AG_IND_SIGNAL, 5);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 4,5"});
  EXPECT_EQ(lines(), Lines{});
  gateway_closes_all();
}

// A line-status report from the unit, of any status, leaves the gateway
// hearing: the next command is answered at once, and a report with the
// failed bit does not mark the port failed.
TEST_F(AgAirTest, ALineStatusReportLeavesTheGatewayHearing) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  const uint8_t d = rfc::dlci_octet(dlci_);
  int volume = 3;
  for (uint8_t status : {uint8_t{0x03}, uint8_t{0x11}}) {
    SCOPED_TRACE(int(status));
    phone_mx(rfc::kRls, true, {d, status});
    EXPECT_EQ(next_rfcomm(), ours_mx(rfc::kRls, false, {d, status})) << "its status back";
    for (int i = 0; i < 2; ++i, ++volume) {
      peer_sends("AT+VGS=" + std::to_string(volume) + "\r");
      EXPECT_EQ(gateway_says(1), Lines{"OK"});
      const std::string v = std::to_string(volume);
      EXPECT_EQ(lines(), Lines{"SPK hdl 1 num " + v + " '" + v + "'"});
    }
    const uint16_t port = link().conn_handle;
    uint8_t line_status = 0xFF;
    run([&] { line_status = rfc_cb.port.port[port - 1].line_status; });
    EXPECT_EQ(line_status & PORT_LINE_STATUS_FAILED, 0) << "the port is not failed";
  }
  gateway_closes_all();
  log_rules_ = {"btrfcomm.dlci==" + std::to_string(gateway_scn(BTA_AG_HFP) * 2) + ",bthfp"};
}

// ---- The gateway opening ---------------------------------------------------

// One search of the gateway's open: the UUIDs it asks for, the records
// the peer serves.
struct Search {
  std::vector<uint16_t> uuids;
  std::vector<Bytes> records;
};
struct OpenCase {
  const char *name;
  tBTA_SERVICE_MASK services;
  std::vector<Search> searches;
  uint8_t service_id;     // of the open
  uint16_t peer_version;  // read from the record used
  uint16_t hsp_version;   // the Headset version searched last
  uint16_t peer_features;
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

const Bytes kOldHeadset = headset_record(0x00010002, kUnitScn, 0x0100, false, true);
const Bytes kNewHeadset = headset_record(0x00010002, kUnitScn, 0x0102, true, false);

class AgOpens : public AgAirTest, public ::testing::WithParamInterface<OpenCase> {};

// The gateway's search falls back: both services to Headset alone, a
// Headset search with 0x1131 to one without (version 0x0100); the record
// found gives the channel it opens.
TEST_P(AgOpens, FindsThePeerOnItsFallbacksAndOpens) {
  const OpenCase &c = GetParam();
  gateway_opens(c.services);
  ASSERT_NO_FATAL_FAILURE(page_answered());
  for (const Search &search : c.searches) {
    serve_sdp(search.records);
    EXPECT_EQ(searched_uuids_, search.uuids);
  }
  ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(kUnitScn));
  const tBTA_AG_SCB scb = link();
  const std::string open = "OPEN hdl 1 " + peer() + " service " + std::to_string(c.service_id) + " status 0";
  if (c.service_id == 5) {
    EXPECT_EQ(lines(), (Lines{open, "CONN hdl 1 " + peer() + " peer_feat 0x" + hex4(c.peer_features)}));
  } else {
    EXPECT_EQ(lines(), Lines{open});
  }
  EXPECT_EQ(scb.role, BTA_AG_INT);
  EXPECT_EQ(scb.peer_scn, kUnitScn);
  EXPECT_EQ(scb.peer_version, c.peer_version);
  EXPECT_EQ(scb.hsp_version, c.hsp_version);
  EXPECT_EQ(scb.peer_features, c.peer_features);
  gateway_closes_all();
  link_dropped_by_unit();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgOpens,
    ::testing::Values(
        OpenCase{"hands_free", 0x40, {{{0x111E}, {unit_record(0x00010001, kUnitScn, 0x0106, 0x0010)}}}, 6, 0x0106,
                 0x0102, 0x0010},
        OpenCase{"older_headset_on_the_retry",
                 0x20,
                 {{{0x1108, 0x1131}, {}}, {{0x1108}, {kOldHeadset}}},
                 5,
                 0x0100,
                 0x0100,
                 0x0010},
        OpenCase{"dual_open_to_a_headset", 0x60, {{{0x111E}, {}}, {{0x1108, 0x1131}, {kNewHeadset}}}, 5, 0x0102,
                 0x0102, 0x0000},
        OpenCase{"dual_open_to_an_older_headset",
                 0x60,
                 {{{0x111E}, {}}, {{0x1108, 0x1131}, {}}, {{0x1108}, {kOldHeadset}}},
                 5,
                 0x0100,
                 0x0100,
                 0x0010}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

// The older headset's own forms: AT+CKPD=200 answered "OK" with event 9,
// the volume result written "+VGS=5". (Read by tshark without the headset
// decode, whose dissector flags "+VGS=".)
TEST_F(AgAirTest, AHeadsetIsServedWithItsOwnForms) {
  gateway_opens(0x20);
  ASSERT_NO_FATAL_FAILURE(page_answered());
  serve_sdp({});
  serve_sdp({kOldHeadset});
  ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(kUnitScn));
  lines();
  peer_sends("AT+CKPD=200\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  EXPECT_EQ(lines(), Lines{"AT_CKPD hdl 1 num 200 '200'"});
  result(1, BTA_AG_SPK_RES, "", 5);
  EXPECT_EQ(gateway_says(1), Lines{"+VGS=5"});
  peer_sends("AT+VGS=16\r");
  EXPECT_EQ(gateway_says(1), Lines{"ERROR"});
  gateway_closes_all();
  link_dropped_by_unit();
}

// ---- Collisions -----------------------------------------------------------------

class AgCollision : public AgAirTest {
 protected:
  // The gateway's open to the unit meets the unit's own link (Connection
  // Complete 0x0B): the device manager's collision notification puts the
  // open back, with no event, the link in INIT while its 2000 ms run, the
  // search's database given back and the servers listening again.
  void open_meets_the_units_link() {
    gateway_opens(0x40);
    ASSERT_TRUE(peer_->wait_hci_command(0x0405, 2s)) << "no page";
    peer_->connection_complete(HCI_ERR_CONNECTION_EXISTS, rfcair::kHandle);
    flush();
    EXPECT_EQ(lines(), Lines{}) << "no event";
    const tBTA_AG_SCB scb = link();
    EXPECT_EQ(scb.state, BTA_AG_INIT_ST);
    EXPECT_TRUE(scb.colli_tmr_on);
    EXPECT_EQ(scb.p_disc_db, nullptr);
    EXPECT_NE(scb.serv_handle[BTA_AG_HFP], 0) << "the servers listen again";
  }
};

// The unit's link comes up but nothing more: after 2000 ms the open starts
// again on that link and goes through.
TEST_F(AgCollision, TheOpenWaitsAndResumes) {
  ASSERT_NO_FATAL_FAILURE(open_meets_the_units_link());
  ASSERT_NO_FATAL_FAILURE(link_up());
  EXPECT_EQ(lines(), Lines{});
  after_ms(1990);
  EXPECT_EQ(link().state, BTA_AG_INIT_ST) << "resumed early";
  after_ms(20);
  EXPECT_EQ(link().state, BTA_AG_OPENING_ST);
  EXPECT_FALSE(link().colli_tmr_on);
  serve_sdp({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)});
  EXPECT_EQ(searched_uuids_, std::vector<uint16_t>{0x111E});
  ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(kUnitScn));
  EXPECT_EQ(lines(), Lines{"OPEN hdl 1 " + peer() + " service 6 status 0"});
  EXPECT_EQ(link().role, BTA_AG_INT);
  gateway_closes_all();
  link_dropped_by_unit();
}

// The unit connects meanwhile: the gateway accepts it, the timer stops,
// and no second open follows.
TEST_F(AgCollision, TheUnitsOwnConnectionIsAcceptedInstead) {
  ASSERT_NO_FATAL_FAILURE(open_meets_the_units_link());
  after_ms(500);
  EXPECT_EQ(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}), kAcceptorIds);
  EXPECT_EQ(lines(), Lines{"OPEN hdl 1 " + peer() + " service 6 status 0"});
  const tBTA_AG_SCB scb = link();
  EXPECT_FALSE(scb.colli_tmr_on);
  EXPECT_EQ(scb.role, BTA_AG_ACP);
  after_ms(2100);
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(next_rfcomm(300ms), "") << "no second open";
  EXPECT_EQ(link().state, BTA_AG_OPEN_ST);
  ASSERT_NO_FATAL_FAILURE(unit_sequence(0x0000));
  EXPECT_EQ(lines(), Lines{"CONN hdl 1 " + peer() + " peer_feat 0x0000"});
  gateway_closes_all();
  link_gone();
}

// Two links: while link 1's open to unit X waits, another unit Y connects;
// one link serves Y and the other takes X's open over, which goes on once
// X's own link is up.
class AgTakeOver : public AgCollision {
 protected:
  AgTakeOver() { links_ = 2; }
};

TEST_F(AgTakeOver, AnotherUnitConnectingMakesTheOtherLinkTakeTheOpenOver) {
  constexpr qxtest::BdAddr kUnitY = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  constexpr uint16_t kLinkY = 0x0002;
  ASSERT_NO_FATAL_FAILURE(open_meets_the_units_link());
  const std::string x = peer();
  // Y's link, multiplexer and channel to the gateway; Y searched back.
  use_link(kUnitY, kLinkY, 0, rfcair::kPeerCid);
  const std::string y = peer();
  EXPECT_EQ(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}), kAcceptorIds);
  const Lines got = lines();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  const uint16_t y_handle = got[0] == "OPEN hdl 1 " + y + " service 6 status 0" ? 1 : 2;
  EXPECT_EQ(got[0], "OPEN hdl " + std::to_string(y_handle) + " " + y + " service 6 status 0");
  const uint16_t x_handle = 3 - y_handle;
  const tBTA_AG_SCB y_link = link(y_handle), x_link = link(x_handle);
  EXPECT_EQ(y_link.role, BTA_AG_ACP);
  EXPECT_FALSE(link(1).colli_tmr_on) << "the timer stopped";
  EXPECT_EQ(x_link.state, BTA_AG_OPENING_ST) << "the open taken over";
  EXPECT_EQ(qxtest::addr_text(x_link.peer_addr), x);
  EXPECT_EQ(x_link.open_services, 0x40u);
  // X's link comes up: its search, then the channel the gateway opens.
  use_link(rfcair::kPeerAddr, rfcair::kHandle, 0, rfcair::kPeerCid);
  ASSERT_NO_FATAL_FAILURE(link_up());
  serve_sdp({unit_record(0x00010002, kUnitScn, 0x0106, 0x0000)});
  EXPECT_EQ(searched_uuids_, std::vector<uint16_t>{0x111E});
  ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(kUnitScn));
  EXPECT_EQ(lines(), Lines{"OPEN hdl " + std::to_string(x_handle) + " " + x + " service 6 status 0"});
  after_ms(2100);
  EXPECT_EQ(lines(), Lines{}) << "nothing resumed twice";
  // Both links lost: each link closes.
  link_down(0x13);
  use_link(kUnitY, kLinkY, 0, rfcair::kPeerCid);
  link_down(0x13);
  EXPECT_EQ(lines(), (Lines{"CLOSE hdl " + std::to_string(x_handle) + " " + x,
                            "CLOSE hdl " + std::to_string(y_handle) + " " + y}));
}

}  // namespace
}  // namespace agair
