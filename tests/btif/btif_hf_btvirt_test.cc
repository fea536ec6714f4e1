// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// Our two hands-free HALs against each other over btvirt: stack A's
// product takes the "handsfree_client" interface, stack B's product the
// "handsfree" interface (the phone), each driven on its own product
// thread with a recording table whose callbacks must arrive on that
// stack's BTIF task. Only what opens no audio runs here: btvirt carries
// no synchronous link both ways.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ag_gateway_calls.h"
#include "btvirt_peer.h"
#include "hf_btvirt_world.h"
#include "hf_hal_calls.h"

namespace qxtest {
namespace {

// Each case runs on stacks of its own: a second connection between the
// same two stacks in one run is not what these cases are about.
template <int kCase, size_t kStacks = 2>
class HfHalsOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, kStacks); }
  // The service link's channel, whichever side opened it, read as
  // hands-free AT.
  static std::vector<std::string> at_channels() {
    std::vector<std::string> rules;
    for (int dlci = 2; dlci <= 7; ++dlci) rules.push_back("btrfcomm.dlci==" + std::to_string(dlci) + ",bthfp");
    return rules;
  }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_, at_channels()); }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
    ASSERT_EQ(a().call("hfc_init", Bytes{1}), Bytes{0});
    if (kStacks > 2) {
      ASSERT_EQ(c().call("hfc_init", Bytes{1}), Bytes{0});
    }
    ASSERT_EQ(b().call("ag_hal_init", Bytes{static_cast<uint8_t>(kStacks - 1)}), Bytes{0});
    // Both services come up on their stack tasks: the records are there.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !(unit_module().registered && gateway_up()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(unit_module().registered);
    ASSERT_TRUE(gateway_up());
  }
  void TearDown() override {
    if (group_ != nullptr) {
      a().call("hfc_cleanup");
      if (kStacks > 2) c().call("hfc_cleanup");
      b().call("ag_hal_cleanup");
      for (auto until = std::chrono::steady_clock::now() + 20s;
           gateway_up() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(gateway_up()) << "the gateway's records outlive its cleanup";
    }
    end();
  }
  // The second unit.
  RemoteStack &c() { return at(2); }
  bool gateway_up() {
    const AgModule m = ag_module(b());
    return m.registered && m.record[1] != 0;
  }
  // A's line for B, and B's for A.
  std::string unit(const std::string &slot, const std::string &args = "") {
    return "hfc " + slot + "(" + addr_text(b().address()) + (args.empty() ? "" : ", " + args) + ")";
  }
  // The same without the closing parenthesis, for lines with more values.
  std::string unit_start(const std::string &slot, const std::string &args) {
    return "hfc " + slot + "(" + addr_text(b().address()) + ", " + args;
  }
  std::string gw(const std::string &slot, const std::string &args = "") {
    return "ag " + slot + "(" + addr_text(a().address()) + (args.empty() ? "" : ", " + args) + ")";
  }
  Bytes to_b(std::initializer_list<uint8_t> extra = {}, const std::string &text = "") {
    Bytes args = addr_bytes(b().address());
    args.insert(args.end(), extra);
    args.insert(args.end(), text.begin(), text.end());
    return args;
  }
  Bytes to_a(std::initializer_list<uint8_t> extra = {}) {
    Bytes args = addr_bytes(a().address());
    args.insert(args.end(), extra);
    return args;
  }
  std::string notes() { return "A:\n" + all_notes(a()) + "\nB:\n" + all_notes(b()); }
  // Both sides report the service level up, having passed 2 (and the
  // unit 1, which it reports for an incoming connection too).
  void service_level_up() {
    ASSERT_TRUE(a().wait_for("notes_count_prefix", hfw_text(unit_start("connection_state_cb", "3, 0x167, ")),
                             Bytes{1}, 30s))
        << notes();
    ASSERT_TRUE(noted(b(), gw("connection_state_cb", "3"), 1)) << notes();
    EXPECT_EQ(count(b(), gw("connection_state_cb", "2")), 1) << notes();
    EXPECT_EQ(count_prefix(a(), unit_start("connection_state_cb", "1,")), 1) << notes();
    EXPECT_EQ(count_prefix(a(), unit_start("connection_state_cb", "2,")), 1) << notes();
  }
  // The AT lines on the unit's log in order, each "> " (sent) or "< "
  // (received) and its text.
  std::vector<std::string> unit_air() {
    std::vector<std::string> out;
    for (const auto &row : tshark_fields(a().btsnoop_path(), "bthfp", {"hci_h4.direction", "bthfp.data"}, at_channels()))
      out.push_back((row[0] == "0x00" ? "> " : "< ") + row[1]);
    return out;
  }
  // `command` went out and the next line the unit received was `answer`.
  bool answered(const std::string &command, const std::string &answer) {
    const std::vector<std::string> air = unit_air();
    for (size_t i = 0; i < air.size(); ++i) {
      if (air[i] != "> " + command) continue;
      for (size_t j = i + 1; j < air.size(); ++j)
        if (air[j].rfind("< ", 0) == 0) return air[j] == "< " + answer;
    }
    return false;
  }
  std::string air_text() {
    std::string t;
    for (const std::string &l : unit_air()) t += l + "\n";
    return t;
  }
  // Neither side called its product off its BTIF task.
  void all_on_btif_task() {
    EXPECT_EQ(all_notes(a()).find("off the BTIF task"), std::string::npos) << notes();
    EXPECT_EQ(all_notes(b()).find("off the BTIF task"), std::string::npos) << notes();
  }

  static std::unique_ptr<StackGroup> group_s_;
  static std::vector<std::unique_ptr<TopTable>> tops_s_;
  static bool started_;
};

template <int kCase, size_t kStacks>
std::unique_ptr<StackGroup> HfHalsOverBtvirt<kCase, kStacks>::group_s_;
template <int kCase, size_t kStacks>
std::vector<std::unique_ptr<TopTable>> HfHalsOverBtvirt<kCase, kStacks>::tops_s_;
template <int kCase, size_t kStacks>
bool HfHalsOverBtvirt<kCase, kStacks>::started_ = false;

using HfHalsThePhoneConnects = HfHalsOverBtvirt<1>;
using HfHalsTheUnitConnects = HfHalsOverBtvirt<2>;
using HfHalsTwoUnits = HfHalsOverBtvirt<3, 3>;

TEST_F(HfHalsThePhoneConnects, CommandsGoBothWays) {
  ASSERT_EQ(b().call("ag_hal_connect", to_a()), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(1, 0));
  ASSERT_NO_FATAL_FAILURE(service_level_up());
  // Volumes both ways.
  ASSERT_EQ(b().call("ag_hal_volume", to_a({BTHF_VOLUME_TYPE_SPK, 9})), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("volume_change_cb", "0, 9"), 1)) << notes();
  ASSERT_EQ(b().call("ag_hal_volume", to_a({BTHF_VOLUME_TYPE_MIC, 4})), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("volume_change_cb", "1, 4"), 1)) << notes();
  ASSERT_EQ(a().call("hfc_volume", to_b({BTHF_CLIENT_VOLUME_TYPE_SPK, 12})), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("volume_cmd_cb", "0, 12"), 1)) << notes();
  ASSERT_EQ(a().call("hfc_volume", to_b({BTHF_CLIENT_VOLUME_TYPE_MIC, 6})), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("volume_cmd_cb", "1, 6"), 1)) << notes();
  // Voice recognition from either side.
  ASSERT_EQ(b().call("ag_hal_vr", to_a({1})), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("vr_cmd_cb", "1"), 1)) << notes();
  ASSERT_EQ(a().call("hfc_vr", to_b({1})), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("vr_cmd_cb", "1"), 1)) << notes();
  // A tone, noise reduction, the unit's XAPL and the phone's answer.
  ASSERT_EQ(a().call("hfc_dtmf", to_b({'5'})), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("dtmf_cmd_cb", "'5'"), 1)) << notes();
  // The unit turned noise reduction off after the service level; again.
  ASSERT_TRUE(noted(b(), gw("nrec_cmd_cb", "0"), 1)) << notes();
  ASSERT_EQ(a().call("hfc_nrec", to_b()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("nrec_cmd_cb", "0"), 2)) << notes();
  ASSERT_EQ(a().call("hfc_xapl", to_b({}, "ABCD-1234-0100,10")), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("unknown_at_cmd_cb", "\"+XAPL=ABCD-1234-0100,10\""), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("set_xapl_cmd_cb", "6"), 1)) << notes();
  // The voice tag is a feature the phone lacks; a voice-tag request sent
  // as it stands is refused by the phone's HAL.
  EXPECT_EQ(a().call("hfc_voice_tag", to_b()), Bytes{6});
  ASSERT_EQ(a().call("hfc_at", to_b({BTA_HF_CLIENT_AT_CMD_BINP, 1})), Bytes{0});
  EXPECT_TRUE(a().wait_for("notes_count_prefix", hfw_text(unit_start("cmd_complete_cb", "7, 4,")), Bytes{1}, 30s))
      << notes();
  EXPECT_TRUE(answered("AT+BINP=1\\r", "\\r\\n+CME ERROR: 4\\r\\n")) << air_text();

  ASSERT_EQ(b().call("ag_hal_disconnect", to_a()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("connection_state_cb", "0"), 1)) << notes();
  EXPECT_TRUE(a().wait_for("notes_count_prefix", hfw_text(unit_start("connection_state_cb", "0,")), Bytes{1}, 30s))
      << notes();
  all_on_btif_task();
}

TEST_F(HfHalsTheUnitConnects, ThePhonesStateReachesIt) {
  ASSERT_EQ(a().call("hfc_connect", to_b()), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_NO_FATAL_FAILURE(service_level_up());
  // The phone's indicator answer: no service, signal 2, roaming, battery 1,
  // a held call without an active one.
  EXPECT_TRUE(noted(a(), unit("network_state_cb", "0"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("network_signal_cb", "2"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("network_roaming_cb", "1"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("battery_level_cb", "1"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("call_cb", "1"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("callheld_cb", "2"), 1)) << notes();
  EXPECT_TRUE(answered("AT+CIND?\\r", "\\r\\n+CIND: 1,0,0,2,1,1,2\\r\\n")) << air_text();
  // Response and hold, which the phone's HAL refuses.
  EXPECT_TRUE(answered("AT+BTRH?\\r", "\\r\\n+CME ERROR: 4\\r\\n")) << air_text();
  // The queries after the service level: the call list and the
  // manufacturer's names; then the operator and the number.
  EXPECT_TRUE(noted(a(), unit("current_calls_cb", "1, 1, 1, 0, \"+4915\""), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("cmd_complete_cb", "0, 0, 12"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("manufacturer_id_cmd_cb", "\"Maker\""), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("manufacturer_model_id_cmd_cb", "\"Model\""), 1)) << notes();

  // The network comes back.
  ASSERT_EQ(b().call("ag_hal_status", Bytes{1, 0, 4, 3}), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("network_state_cb", "1"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("network_roaming_cb", "0"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("network_signal_cb", "4"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("battery_level_cb", "3"), 1)) << notes();
  // With service the unit asks for the operator and the number.
  ASSERT_EQ(a().call("hfc_cops", to_b()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("cops_cmd_cb"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("current_operator_cb", "\"Carrier\""), 1)) << notes();
  ASSERT_EQ(a().call("hfc_cnum", to_b()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("cnum_cmd_cb"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("subscriber_info_cb", "\"5551234\", 1"), 1)) << notes();

  // The phone's product tells the HAL of the held call, which then ends;
  // an incoming call rings (no in-band ring, no audio) and the unit
  // rejects it.
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 1, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 0, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("callheld_cb", "0"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("call_cb", "0"), 1)) << notes();
  const Bytes incoming = {0, 0, BTHF_CALL_STATE_INCOMING, 129, '1', '2', '3'};
  ASSERT_EQ(b().call("ag_hal_phone", incoming), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("callsetup_cb", "1"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("ring_indication_cb"), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("clip_cb", "\"123\""), 1)) << notes();
  {
    const std::vector<std::string> air = unit_air();
    EXPECT_NE(std::find(air.begin(), air.end(), "< \\r\\n+CLIP: \"123\",129\\r\\n"), air.end()) << air_text();
  }
  ASSERT_EQ(a().call("hfc_action", to_b({BTHF_CLIENT_CALL_ACTION_CHUP, 0})), Bytes{0});
  ASSERT_TRUE(noted(b(), gw("hangup_call_cmd_cb"), 1)) << notes();
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 0, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  // The second call setup 0 (the first came with the indicators).
  EXPECT_TRUE(noted(a(), unit("callsetup_cb", "0"), 2)) << notes();
  EXPECT_EQ(b().call("ag_hal_recent"), Bytes{1});
  EXPECT_EQ(count_prefix(a(), unit("audio_state_cb")), 0) << notes();

  // Dialling: the number and the redial, each completed by the phone's OK.
  ASSERT_EQ(a().call("hfc_dial", to_b({}, "123")), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("dial_call_cmd_cb", "\"123\""), 1)) << notes();
  EXPECT_TRUE(noted(a(), unit("cmd_complete_cb", "0, 0, 16"), 1)) << notes();
  ASSERT_EQ(a().call("hfc_dial", to_b()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("dial_call_cmd_cb", "null"), 1)) << notes();

  ASSERT_EQ(a().call("hfc_disconnect", to_b()), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << notes();
  EXPECT_TRUE(noted(b(), gw("connection_state_cb", "0"), 1)) << notes();
  all_on_btif_task();
}

// The phone serves two units at once: its state reaches both, a command
// names the unit it came from, and one unit leaving keeps the other.
TEST_F(HfHalsTwoUnits, ThePhonesStateReachesBothAndOneLeaves) {
  const std::string b_addr = addr_text(b().address());
  auto c_line = [&](const std::string &slot, const std::string &args) {
    return "hfc " + slot + "(" + b_addr + ", " + args + ")";
  };
  auto gw_c = [&](const std::string &slot, const std::string &args = "") {
    return "ag " + slot + "(" + addr_text(c().address()) + (args.empty() ? "" : ", " + args) + ")";
  };
  ASSERT_EQ(a().call("hfc_connect", to_b()), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_NO_FATAL_FAILURE(service_level_up());
  // btvirt hands ACL data on with the sender's connection handle and each
  // controller numbers its links from 0x002A: the phone's second link is
  // 0x002B, so the second unit's must be too. A bare controller pages it
  // first and keeps that link.
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(group_->btvirt().socket_path()));
  ASSERT_EQ(spare.page(c().address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(c().call("hfc_connect", to_b()), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(2, 1)) << all_notes(c());
  ASSERT_TRUE(c().wait_for("notes_count_prefix", hfw_text("hfc connection_state_cb(" + b_addr + ", 3, 0x167, "),
                           Bytes{1}, 30s))
      << notes() << all_notes(c());
  ASSERT_TRUE(noted(b(), gw_c("connection_state_cb", "3"), 1)) << notes();

  // The network comes back for both.
  ASSERT_EQ(b().call("ag_hal_status", Bytes{1, 0, 4, 3}), Bytes{0});
  for (RemoteStack *u : {&a(), &c()}) {
    EXPECT_TRUE(noted(*u, c_line("network_state_cb", "1"), 1)) << all_notes(*u);
    EXPECT_TRUE(noted(*u, c_line("network_signal_cb", "4"), 1)) << all_notes(*u);
  }
  // The phone's state is told; an incoming call rings on both, the second
  // unit rejects it, and the call's end reaches both.
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 1, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 0, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  const Bytes incoming = {0, 0, BTHF_CALL_STATE_INCOMING, 129, '5', '5', '5'};
  ASSERT_EQ(b().call("ag_hal_phone", incoming), Bytes{0});
  for (RemoteStack *u : {&a(), &c()}) {
    EXPECT_TRUE(noted(*u, c_line("callsetup_cb", "1"), 1)) << all_notes(*u);
    EXPECT_TRUE(noted(*u, c_line("clip_cb", "\"555\""), 1)) << all_notes(*u);
  }
  Bytes chup = addr_bytes(b().address());
  chup.insert(chup.end(), {BTHF_CLIENT_CALL_ACTION_CHUP, 0});
  ASSERT_EQ(c().call("hfc_action", chup), Bytes{0});
  ASSERT_TRUE(noted(b(), gw_c("hangup_call_cmd_cb"), 1)) << notes();
  EXPECT_EQ(count(b(), gw("hangup_call_cmd_cb")), 0) << notes();
  ASSERT_EQ(b().call("ag_hal_phone", Bytes{0, 0, BTHF_CALL_STATE_IDLE, 129}), Bytes{0});
  for (RemoteStack *u : {&a(), &c()}) EXPECT_TRUE(noted(*u, c_line("callsetup_cb", "0"), 2)) << all_notes(*u);

  // The second unit leaves; the first keeps its link and its volume.
  ASSERT_EQ(c().call("hfc_disconnect", to_b()), Bytes{0});
  ASSERT_TRUE(noted(b(), gw_c("connection_state_cb", "0"), 1)) << notes();
  Bytes vol = addr_bytes(c().address());
  vol.insert(vol.end(), {BTHF_VOLUME_TYPE_SPK, 9});
  EXPECT_EQ(b().call("ag_hal_volume", vol), Bytes{BTHF_FAIL});
  ASSERT_EQ(b().call("ag_hal_volume", to_a({BTHF_VOLUME_TYPE_SPK, 11})), Bytes{0});
  EXPECT_TRUE(noted(a(), unit("volume_change_cb", "0, 11"), 1)) << notes();
  EXPECT_EQ(count_prefix(c(), c_line("volume_change_cb", "0, 11")), 0) << all_notes(c());
  ASSERT_EQ(a().call("hfc_disconnect", to_b()), Bytes{0});
  EXPECT_TRUE(noted(b(), gw("connection_state_cb", "0"), 1)) << notes();
  all_on_btif_task();
  EXPECT_EQ(all_notes(c()).find("off the BTIF task"), std::string::npos) << all_notes(c());
}

}  // namespace
}  // namespace qxtest
