// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit with two phones connecting to it on btvirt, three
// whole stacks each in a process of its own (the unit A, the phones B and
// C played by the test gateway): with room for two phones each gets a
// block of its own through the server port opened after the first; with
// the product's one, the second phone's connection is closed at once and
// the first stays. btvirt hands ACL data on with the sender's handle, so C
// takes the handle A gives its second link: a bare controller pages C first.
// Both phones also run their service-level sequences with the unit at the
// same time, each device's commands, answers and events under its own
// handle.
#include "btvirt_peer.h"
#include "hf_btvirt_world.h"

namespace qxtest {
namespace {

class HfPhonesOverBtvirt : public HfBtvirtWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_group(group_, tops_, 3));
    ASSERT_TRUE(spare_.open(group_->btvirt().socket_path()));
    ASSERT_EQ(spare_.page(group_->at(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    ASSERT_NO_FATAL_FAILURE(begin(group_.get(), &tops_));
  }
  void TearDown() override {
    end();
    finish_group(group_, tops_);
  }
  RemoteStack &c() { return at(2); }

  // Phone i connects to the unit's server and pairs: its port.
  uint16_t phone_pairs_in(size_t i) {
    const std::pair<int, uint16_t> r = phone_connects(i);
    EXPECT_EQ(r.first, 0);
    EXPECT_NO_FATAL_FAILURE(pair(i, 0));
    return r.second;
  }

  std::unique_ptr<StackGroup> group_;
  std::vector<std::unique_ptr<TopTable>> tops_;
  BtvirtPeer spare_;
};

TEST_F(HfPhonesOverBtvirt, WithRoomForTwoEachPhoneGetsABlockOfItsOwn) {
  ASSERT_EQ(hf_enable(a(), 2), 0);
  gateway(1, kGwScn, false);
  gateway(2, kGwScn, false);
  const uint16_t first_server = unit_module().server_port;
  const uint16_t port_b = phone_pairs_in(1);
  ASSERT_TRUE(noted(a(), hf_open_line(b().address(), 1, 0), 1)) << all_notes(a());
  ASSERT_TRUE(noted(b(), HfTestGateway::up_line(port_b, a().address()), 1)) << all_notes(b());
  const uint16_t second_server = unit_module().server_port;
  EXPECT_NE(second_server, first_server);
  const uint16_t port_c = phone_pairs_in(2);
  ASSERT_TRUE(noted(a(), hf_open_line(c().address(), 2, 0), 1)) << all_notes(a());
  ASSERT_TRUE(noted(c(), HfTestGateway::up_line(port_c, a().address()), 1)) << all_notes(c());
  EXPECT_NE(unit_module().server_port, second_server) << "a third server port listens";
  for (auto [handle, phone, port] : {std::tuple{uint16_t{1}, &b(), first_server}, std::tuple{uint16_t{2}, &c(), second_server}}) {
    const std::optional<HfDevice> d = hf_device(a(), handle);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->state, 2);
    EXPECT_EQ(d->addr, phone->address_text());
    EXPECT_EQ(d->port, port);
  }
  ASSERT_EQ(HfTestGateway(b()).close(port_b), 0);
  ASSERT_EQ(HfTestGateway(c()).close(port_c), 0);
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 0), 1)) << all_notes(a());
  EXPECT_TRUE(noted(a(), hf_close_line(c().address(), 0), 1)) << all_notes(a());
}

TEST_F(HfPhonesOverBtvirt, WithRoomForOneASecondPhoneIsClosedAtOnceAndTheFirstStays) {
  ASSERT_EQ(hf_enable(a(), 1), 0);
  gateway(1, kGwScn, false);
  gateway(2, kGwScn, false);
  const uint16_t port_b = phone_pairs_in(1);
  ASSERT_TRUE(noted(a(), hf_open_line(b().address(), 1, 0), 1)) << all_notes(a());
  const uint16_t port_c = phone_pairs_in(2);
  ASSERT_TRUE(c().wait_for("notes_count_prefix", hfw_text(HfTestGateway::down_prefix(port_c)), Bytes{1}, 30s))
      << all_notes(c());
  EXPECT_EQ(count_prefix(a(), "hf OPEN "), 1) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf CLOSE "), 0) << all_notes(a());
  const std::optional<HfDevice> d = hf_device(a(), 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->state, 2) << "the first phone stays";
  EXPECT_EQ(count_prefix(b(), HfTestGateway::down_prefix(port_b)), 0);
  ASSERT_EQ(HfTestGateway(b()).close(port_b), 0);
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 0), 1)) << all_notes(a());
}

// The service-level sequence and the commands after it, each answered.
HfTestGateway::Script answered_script(bool answer_ccwa) {
  const std::string cind =
      "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
      "(\"battchg\",(0-5)),(\"callheld\",(0-2))";
  HfTestGateway::Script s = {
      {"AT+BRSF=255\r", {"+BRSF: 0", "OK"}},
      {"AT+CIND=?\r", {cind, "OK"}},
      {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}},
      {"AT+CMER=3,0,0,1\r", {"OK"}},
      {"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", {"OK"}},
  };
  if (!answer_ccwa) {
    s.push_back({"AT+CCWA=1\r", {}});
    return s;
  }
  for (const char *c : {"AT+CCWA=1\r", "AT+CMEE=1\r", "AT+COPS=3,0\r", "AT+BTRH?\r", "AT+CLIP=1\r", "AT+CLCC\r",
                        "AT+COPS?\r", "AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"})
    s.push_back({c, {"OK"}});
  return s;
}

TEST_F(HfPhonesOverBtvirt, TwoPhonesRunTheirSequencesEachUnderItsOwnHandle) {
  ASSERT_EQ(hf_enable(a(), 2), 0);
  const uint16_t port_b = gateway(1);
  gateway(2);
  ASSERT_TRUE(HfTestGateway(b()).script(answered_script(true)));
  ASSERT_TRUE(HfTestGateway(c()).script(answered_script(false)));
  ASSERT_EQ(hf_open(a(), b().address()).first, 0);
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_EQ(hf_open(a(), c().address()), (std::pair<int, uint16_t>{0, 2}));
  ASSERT_NO_FATAL_FAILURE(pair(0, 2));
  for (RemoteStack *phone : {&b(), &c()})
    EXPECT_TRUE(noted(a(), "hf CONN " + phone->address_text() + " features 0x0000 chld 0x0000", 1)) << all_notes(a());
  // B's sequence ends; C leaves "AT+CCWA=1" unanswered.
  EXPECT_TRUE(noted(a(), "hf AT_RESULT " + b().address_text() + " type 0 cme 0 cmd 12", 1)) << all_notes(a());
  ASSERT_TRUE(noted(c(), "gw at AT+CCWA=1", 1)) << all_notes(c());
  // An indicator from B is B's alone.
  EXPECT_EQ(HfTestGateway(b()).write(port_b, "\r\n+CIEV: 1,1\r\n"), 0);
  EXPECT_TRUE(noted(a(), "hf IND " + b().address_text() + " type 3 value 1", 1)) << all_notes(a());
  EXPECT_EQ(count(a(), "hf IND " + c().address_text() + " type 3 value 1"), 0);
  // C's unanswered command closes C only.
  EXPECT_TRUE(noted(a(), hf_close_line(c().address(), 6), 1, 25s)) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf CLOSE " + b().address_text()), 0);
  const std::optional<HfDevice> d = hf_device(a(), 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->state, 2) << "B stays";
  EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
  EXPECT_EQ(count_prefix(c(), "gw unexpected"), 0) << all_notes(c());
  a().call("hf_close", Bytes{1, 0});
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 6), 1)) << all_notes(a());
}

}  // namespace
}  // namespace qxtest
