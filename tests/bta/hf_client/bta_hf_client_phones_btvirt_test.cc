// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The hands-free unit with two phones connecting to it on btvirt, three
// whole stacks each in a process of its own (the unit A, the phones B and
// C played by the test gateway): with room for two phones each gets a
// block of its own through the server port opened after the first; with
// the product's one, the second phone's connection is closed at once and
// the first stays. btvirt hands ACL data on with the sender's handle, so C
// takes the handle A gives its second link: a bare controller pages C first.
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

}  // namespace
}  // namespace qxtest
