// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit between two whole stacks on btvirt, each in a process
// of its own and started as the product starts it (the real device manager
// and the HAL's bonding answer the pairings): A is the unit, enabled on its
// stack task as the HAL enables it; B is the phone, played by the test
// gateway. A's record as B reads it and A's enable in its log; A opening to
// B (B's record searched, paired, encrypted, B's channel opened) and B
// connecting to A; the close reasons of either side and the link dropped
// after A's close; the open failures (an absent phone, no record, a channel
// without a server, a pairing refused), each ended by one close event; a
// second open for a phone with a block; disable. Every pool of both stacks
// is back at its baseline after each case, and both logs pass tshark.
#include <chrono>
#include <thread>

#include "hf_btvirt_world.h"

#include "sdp_elements.h"

namespace qxtest {
namespace {

const BD_ADDR kAbsent = {0x00, 0xAA, 0x01, 0x07, 0x00, 0x42};

class HfOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_); }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
  void TearDown() override { end(); }

  static std::unique_ptr<StackGroup> group_s_;
  static std::vector<std::unique_ptr<TopTable>> tops_s_;
  static bool started_;
};

std::unique_ptr<StackGroup> HfOverBtvirt::group_s_;
std::vector<std::unique_ptr<TopTable>> HfOverBtvirt::tops_s_;
bool HfOverBtvirt::started_ = false;

// ---- Enable ---------------------------------------------------------------------

TEST_F(HfOverBtvirt, EnableServesTheRecordAndWritesVoiceClassAndEir) {
  ASSERT_EQ(hf_enable(a(), 1), 0);
  EXPECT_TRUE(noted(a(), "hf ENABLE", 1));
  const Module m = unit_module();
  ASSERT_GE(m.scn, 2);
  using namespace sdpwire;
  const Bytes record = cat({attr(0x0000, u32(m.record)), attr(0x0001, seq({uuid16(0x111E), uuid16(0x1203)})),
                            attr(0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(m.scn)})})),
                            attr(0x0005, seq({uuid16(0x1002)})),
                            attr(0x0009, seq({seq({uuid16(0x111E), u16(0x0106)})})),
                            attr(0x0100, sized(4, Bytes{'H', 'a', 'n', 'd', 's', 'f', 'r', 'e', 'e', 0})),
                            attr(0x0311, u16(0x003F))});
  EXPECT_EQ(search_unit(1), cat({Bytes{0x00, 0x00}, seq(record, true)})) << "exactly the record, status 0";
  // A's log: the voice setting, the audio bit of the class of device, the
  // hands-free UUID in the extended inquiry response.
  const std::string log = a().btsnoop_path();
  EXPECT_EQ(tshark_fields(log, "bthci_cmd.opcode == 0x0c26", {"frame.number"}).size(), 1u);
  EXPECT_EQ(tshark_fields(log, "bthci_cmd.opcode == 0x0c26 && frame[4:2] == 60:00", {"frame.number"}).size(), 1u)
      << "Write Voice Setting 0x0060";
  const auto cods = tshark_fields(log, "bthci_cmd.opcode == 0x0c24", {"btcommon.cod.major_service_classes.audio"});
  ASSERT_FALSE(cods.empty());
  EXPECT_TRUE(cods.back()[0] == "1" || cods.back()[0] == "True") << "the audio service bit: " << cods.back()[0];
  const auto eirs = tshark_fields(log, "bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs.empty());
  EXPECT_NE(eirs.back()[0].find("0x111e"), std::string::npos) << "0x111E in the response last written: " << eirs.back()[0];
  // Enabled once: a second enable changes nothing.
  EXPECT_EQ(hf_enable(a(), 2), 1);
  EXPECT_EQ(unit_module().scn, m.scn);
  EXPECT_EQ(unit_module().record, m.record);
}

// ---- Opening and closing ------------------------------------------------------

// A opens to B: B's gateway record searched, the link paired and
// encrypted, B's channel opened; one open event, one start of the
// service-level connection. A second open for B returns 4. A's close gives
// reason 6, and the link goes as soon as its last channel has.
TEST_F(HfOverBtvirt, AnOpenSearchesPairsEncryptsAndOpensTheChannelAndACloseDropsTheLink) {
  ASSERT_EQ(hf_enable(a(), 1), 0);
  const uint16_t gw_port = gateway(1);
  const size_t searches_before = unit_searches().size();
  const auto [result, handle] = hf_open(a(), b().address());
  ASSERT_EQ(result, 0);
  ASSERT_EQ(handle, 1);
  EXPECT_EQ(hf_open(a(), b().address()).first, 4) << "B has a block";
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_TRUE(noted(a(), hf_open_line(b().address(), 1, 0), 1)) << all_notes(a());
  ASSERT_TRUE(noted(b(), HfTestGateway::up_line(gw_port, a().address()), 1)) << all_notes(b());
  EXPECT_EQ(count_prefix(a(), "hf OPEN "), 1);
  // The service-level connection started once: one "AT+BRSF=255" on A's
  // log (written as the channel opened, logged when it leaves).
  std::vector<std::vector<std::string>> brsf;
  for (int i = 0; i < 30 && brsf.empty(); ++i) {
    brsf = tshark_fields(a().btsnoop_path(), "btrfcomm && frame contains \"AT+BRSF=255\"", {"frame.number"});
    if (brsf.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(brsf.size(), 1u) << "the service-level connection started once\n" << all_notes(a());
  const std::optional<HfDevice> d = hf_device(a(), 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->state, 2);
  EXPECT_EQ(d->role, 1);
  EXPECT_EQ(d->peer_scn, kGwScn);
  EXPECT_EQ(d->peer_version, kGwVersion);
  EXPECT_EQ(d->peer_features, 0x0200);
  ASSERT_NO_FATAL_FAILURE(sco_listens_silently(1));
  // The search as A's log shows it: the gateway's class, the initiator's
  // attributes.
  const std::vector<std::string> searches = unit_searches();
  ASSERT_EQ(searches.size(), searches_before + 1);
  EXPECT_EQ(searches.back(), "0x0001,0x0004,0x0009,0x0311");
  // Paired and encrypted before the channel opened.
  EXPECT_FALSE(tshark_fields(a().btsnoop_path(), "bthci_evt.code == 0x36 && bthci_evt.status == 0", {"frame.number"})
                   .empty())
      << "Simple Pairing Complete";
  EXPECT_FALSE(
      tshark_fields(a().btsnoop_path(), "bthci_evt.code == 0x08 && bthci_evt.encryption_enable == 1", {"frame.number"})
          .empty())
      << "Encryption Change, on";

  const size_t disconnects_before =
      tshark_fields(a().btsnoop_path(), "bthci_cmd.opcode == 0x0406", {"frame.number"}).size();
  ASSERT_EQ(a().call("hf_close", hf_le16(1)), Bytes{1});
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 6), 1)) << all_notes(a());
  EXPECT_TRUE(b().wait_for("notes_count_prefix", hfw_text(HfTestGateway::down_prefix(gw_port)), Bytes{1}));
  ASSERT_NO_FATAL_FAILURE(wait_no_links(0));
  EXPECT_EQ(tshark_fields(a().btsnoop_path(), "bthci_cmd.opcode == 0x0406", {"frame.number"}).size(),
            disconnects_before + 1)
      << "A dropped the link itself";
  EXPECT_EQ(count_prefix(a(), "hf CLOSE "), 1);
}

// A phone's connection gets stacks of its own: once A has paired as the
// initiator, btvirt sends the Authentication Complete of a pairing B starts
// to A instead of B, and B's channel would wait for its security forever.
class HfPhoneConnects : public HfOverBtvirt {};

// B connects to A's server: A takes a block for it, reports it open,
// searches B as the acceptor does and listens again on a new port. B's
// close gives reason 0 while the link stays.
TEST_F(HfPhoneConnects, APhoneConnectingGetsABlockAndTheServerListensAgain) {
  ASSERT_EQ(hf_enable(a(), 1), 0);
  gateway(1, kGwScn, false);
  const Module before = unit_module();
  ASSERT_NE(before.server_port, 0);
  ASSERT_GE(before.scn, 2);
  const size_t searches_before = unit_searches().size();
  const auto [result, port] = phone_connects(1);
  ASSERT_EQ(result, 0);
  ASSERT_NO_FATAL_FAILURE(pair(1, 0));
  ASSERT_TRUE(noted(a(), hf_open_line(b().address(), 1, 0), 1)) << all_notes(a()) << all_notes(b());
  ASSERT_TRUE(noted(b(), HfTestGateway::up_line(port, a().address()), 1)) << all_notes(b());
  const std::optional<HfDevice> d = hf_device(a(), 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->role, 0);
  EXPECT_EQ(d->port, before.server_port) << "the accepted port is the block's";
  const Module after = unit_module();
  EXPECT_NE(after.server_port, 0);
  EXPECT_NE(after.server_port, before.server_port) << "a new server port listens";
  // The acceptor's search: no protocol list asked for; its features read.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       unit_searches().size() == searches_before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  const std::vector<std::string> searches = unit_searches();
  ASSERT_EQ(searches.size(), searches_before + 1);
  EXPECT_EQ(searches.back(), "0x0001,0x0009,0x0311");
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    const std::optional<HfDevice> now = hf_device(a(), 1);
    if (now && !now->search_held && now->peer_features != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hf_device(a(), 1)->peer_features, 0x0200);
  EXPECT_EQ(hf_device(a(), 1)->peer_version, kGwVersion);
  ASSERT_NO_FATAL_FAILURE(sco_listens_silently(1));

  ASSERT_EQ(HfTestGateway(b()).close(port), 0);
  ASSERT_TRUE(noted(a(), hf_close_line(b().address(), 0), 1)) << all_notes(a());
  EXPECT_TRUE(link_up(0, 1)) << "the link stays";
}

// ---- Open failures --------------------------------------------------------------

enum class Failure { kAbsent, kNoRecord, kNoServer, kPairingRefused };
struct FailureCase {
  const char *name;
  Failure failure;
  int status;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class HfOpenFailure : public HfOverBtvirt, public ::testing::WithParamInterface<FailureCase> {};

// Each failure ends the open with its status, and one close event.
TEST_P(HfOpenFailure, EndsWithItsStatusAndOneCloseEvent) {
  const FailureCase &c = GetParam();
  ASSERT_EQ(hf_enable(a(), 1), 0);
  const uint8_t *phone = c.failure == Failure::kAbsent ? kAbsent : b().address();
  if (c.failure == Failure::kNoServer) gateway(1, 9, false);
  if (c.failure == Failure::kPairingRefused) gateway(1);
  const auto [result, handle] = hf_open(a(), phone);
  ASSERT_EQ(result, 0);
  if (c.failure == Failure::kNoServer || c.failure == Failure::kPairingRefused) {
    ASSERT_NO_FATAL_FAILURE(pair(0, 1, c.failure == Failure::kNoServer));
  }
  ASSERT_TRUE(noted(a(), hf_open_line(phone, handle, c.status), 1, 60s)) << all_notes(a());
  ASSERT_TRUE(a().wait_for("notes_count_prefix", hfw_text("hf CLOSE " + addr_text(phone)), Bytes{1}, 30s))
      << all_notes(a());
  // Settled: the block free, the link gone; still one close event.
  ASSERT_NO_FATAL_FAILURE(drop_links());
  EXPECT_FALSE(hf_device(a(), handle)->allocated);
  EXPECT_EQ(count_prefix(a(), "hf OPEN "), 1) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf CLOSE "), 1) << all_notes(a());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HfOpenFailure,
    ::testing::Values(FailureCase{"AnAbsentPhoneIsNotReachable", Failure::kAbsent, 1},
                      FailureCase{"APhoneWithoutAGatewayRecordFailsItsSearch", Failure::kNoRecord, 3},
                      FailureCase{"ARecordNamingAChannelWithoutAServerFailsTheChannel", Failure::kNoServer, 4},
                      FailureCase{"APairingThePhoneRefusesFailsTheChannel", Failure::kPairingRefused, 4}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// ---- Disable ----------------------------------------------------------------------

// Disable removes the record and closes the server; a search running then
// is cancelled, its database given back, and nothing is reported of it.
TEST_F(HfOverBtvirt, DisableRemovesTheRecordClosesTheServerAndCancelsASearch) {
  ASSERT_EQ(hf_enable(a(), 1), 0);
  const Module m = unit_module();
  ASSERT_EQ(hf_open(a(), kAbsent).first, 0);
  bool searching = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !searching && std::chrono::steady_clock::now() < until;) {
    const std::optional<HfDevice> d = hf_device(a(), 1);
    searching = d && d->search_held;
  }
  ASSERT_TRUE(searching) << "the search did not start";
  ASSERT_EQ(a().call("hf_disable"), Bytes{1});
  EXPECT_FALSE(unit_module().registered);
  EXPECT_FALSE(hf_device(a(), 1)->allocated);
  EXPECT_FALSE(hf_device(a(), 1)->search_held);
  // B finds no record and no server.
  ASSERT_NO_FATAL_FAILURE(no_service_for(1, m.scn, true));
  EXPECT_EQ(count_prefix(a(), "hf OPEN "), 0) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf CLOSE "), 0) << all_notes(a());
}

}  // namespace
}  // namespace qxtest
