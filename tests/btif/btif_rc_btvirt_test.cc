// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The AVRCP controller HAL between whole stacks on btvirt: the head unit H
// runs through the top table with its "a2dp_sink" and "avrcp_ctrl" tables
// (init_ctrl with the recording controller table and 1, as the product
// passes); the test phone P is an A2DP source (a2dp_test_phone.h) and an
// AVRCP 1.4 target with browsing and its richer test player
// (avrc_test_phone.h), named "MW600" unless a case says otherwise. H
// connects A2DP to P, which bonds them; the A/V layer then searches P's
// AVRCP records and opens the control channel. Keys, metadata requests and
// notification registrations go out through the table and reach P; P's
// answers come back to the recording table. H's pools are back at their
// baseline after each case, and both logs pass tshark with every AVRCP
// frame decoded.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "avrc_api.h"
#include "avrc_test_phone.h"
#include "bt_rc.h"
#include "bt_av.h"
#include "btif_av.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "stack_notes.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- In H's process ----

PoolUse g_rc_hal_pools{};
QXTEST_PRODUCT_CALL(rc_hal_pools_mark) {
  g_rc_hal_pools = pools_in_use();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(rc_hal_pools_back) { return Bytes{pools_in_use() == g_rc_hal_pools}; }
QXTEST_STACK_CALL(rc_hal_registered) {
  return Bytes{btif_av_handle_to_idx(0x41, false) == 0 && btif_av_handle_to_idx(0x42, false) == 1};
}

StackHost::Options rc_hal_options() {
  StackHost::Options o = av_btvirt_options();
  o.through_top_table = true;
  o.allowed_unknown.push_back(0x0810);  // the top table's default link policy
  return o;
}

constexpr uint8_t kKeys[] = {0x44 /* PLAY */,    0x46 /* PAUSE */,        0x45 /* STOP */,  0x4B /* FORWARD */,
                             0x4C /* BACKWARD */, 0x49 /* FAST FORWARD */, 0x48 /* REWIND */};
constexpr int kBtFail = 1;  // BT_STATUS_FAIL

// The values of notification_cb: event, flag, then the 17 value bytes.
std::vector<int> notif(int event, int changed, const Bytes &value = {}) {
  std::vector<int> v{event, changed};
  for (size_t i = 0; i < sizeof(bt_avrcp_notif_value_t); ++i) v.push_back(i < value.size() ? value[i] : 0);
  return v;
}

// The values of element_attr_cb for the richer player's track (its title
// from `seed`): P's texts in P's order 2, 1, 7, 3, 4, 5, 6, the title cut
// to 254 bytes.
std::vector<int> rich_attr_values(uint8_t seed) {
  const std::vector<std::pair<int, std::string>> want = {
      {2, "Die Testband " + std::string(120, 'b')},
      {1, rc_rich_title(seed).substr(0, 254)},
      {7, kRcFullTrack[7]},
      {3, "Autobahn Demos " + std::string(90, 'c')},
      {4, kRcFullTrack[4]},
      {5, kRcFullTrack[5]},
      {6, kRcFullTrack[6]}};
  std::vector<int> v{7};
  for (const auto &[id, text] : want) {
    v.push_back(id);
    v.push_back(static_cast<int>(text.size()));
    v.insert(v.end(), text.begin(), text.end());
  }
  return v;
}

// H and its phones (stacks 1 and up) on btvirt, H's tables through the top
// table.
class RcHalRig : public AvBtvirtNotes {
 protected:
  explicit RcHalRig(size_t stacks) : group_(stacks), th_(group_.at(0)) {}
  // The phones named `name`, each with the richer player (`seed` its index:
  // the phones' texts differ), H's tables up, the pools' baseline marked.
  void start(const std::string &name = "MW600") {
    std::string error;
    ASSERT_TRUE(group_.start(&error, rc_hal_options())) << error;
    for (size_t i = 1; i < group_.size(); ++i) {
      RemoteStack &s = group_.at(i);
      ASSERT_EQ(s.call("rc_phone_name", Bytes(name.begin(), name.end())), Bytes{0x01}) << "BTM_CMD_STARTED";
      ASSERT_EQ(s.call("phone_up"), Bytes{1});
      ASSERT_EQ(s.call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
      const auto rc = s.call("rc_phone_up");
      ASSERT_TRUE(rc && rc->size() == 1 && rc->at(0) != 0xFF) << "no AVRCP target on the phone";
      ASSERT_EQ(s.call("rc_phone_player", Bytes{static_cast<uint8_t>(i - 1)}), Bytes{1});
      memcpy(addr_[i], s.address(), BD_ADDR_LEN);
    }
    ASSERT_EQ(h().call("rc_hal_pools_mark"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_TRUE(h().wait_for("rc_hal_registered", {}, Bytes{1}, 30s)) << "the streams were not registered";
    ASSERT_EQ(th_.avrcp_init(1), 0);
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    for (size_t i = 1; i < group_.size(); ++i) th_.a2dp_disconnect(addr_[i]);
    EXPECT_EQ(th_.avrcp_cleanup(), 0);
    EXPECT_EQ(th_.a2dp_cleanup(), 0);
    EXPECT_TRUE(h().wait_for("rc_hal_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    for (size_t i = 0; i < group_.size(); ++i) {
      RemoteStack *s = &group_.at(i);
      EXPECT_EQ(tshark_problems(s->btsnoop_path()), std::vector<std::string>{}) << s->btsnoop_path();
      // Every AVCTP frame of the control channel decodes as AVRCP.
      const auto avctp = tshark_fields(s->btsnoop_path(), "btavctp.pid == 0x110e", {"frame.number"});
      const auto avrcp = tshark_fields(s->btsnoop_path(), "btavrcp", {"frame.number"});
      EXPECT_FALSE(avrcp.empty()) << s->btsnoop_path();
      EXPECT_EQ(avrcp.size(), avctp.size()) << "AVRCP frames not decoded in " << s->btsnoop_path();
    }
  }
  RemoteStack &h() { return group_.at(0); }
  RemoteStack &phone(int i) { return group_.at(static_cast<size_t>(i)); }

  // H connects A2DP to phone i, answering the pairing; the AVRCP control
  // channel follows.
  bool connect_phone(int i) {
    if (th_.a2dp_connect(addr_[i]) != 0) return false;
    size_t answered = 0;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (th_.wait_avrcp_event("connection_state_cb", addr_[i], {1, 0}, 1, 200ms)) return true;
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", addr_[i]);
      for (; answered < asks.size(); ++answered)
        th_.ssp_reply(addr_[i], asks[answered].values.at(1), true, static_cast<uint32_t>(asks[answered].values.at(2)));
    }
    return false;
  }
  int request_to(int i, int kind, const Bytes &more = {}) { return th_.avrcp_request(kind, addr_[i], more); }
  // The calls of `slot` about phone i once there is one (none after 30 s).
  std::vector<HalEvent> events_awaited_from(int i, const std::string &slot) {
    std::vector<HalEvent> got;
    for (auto until = std::chrono::steady_clock::now() + 30s; got.empty() && std::chrono::steady_clock::now() < until;) {
      got = th_.avrcp_events_of(slot, addr_[i]);
      if (got.empty()) std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  static size_t count_notes(RemoteStack &s, const std::string &prefix) {
    const std::string n = notes(s);
    size_t c = 0;
    for (size_t at = n.find(prefix); at != std::string::npos; at = n.find(prefix, at + 1)) ++c;
    return c;
  }

  StackGroup group_;
  TopTable th_;
  BD_ADDR addr_[3] = {};
  bool started_ = false;
};

// H and one phone P.
class RcHalOverBtvirt : public RcHalRig {
 protected:
  RcHalOverBtvirt() : RcHalRig(2) {}
  RemoteStack &p() { return phone(1); }
  bool connect() { return connect_phone(1); }
  // The events of the controller table about P, by slot, in order.
  std::vector<std::string> slots_in_order() {
    std::vector<std::string> out;
    for (const HalEvent &e : th_.avrcp_events())
      if (e.address == std::vector<uint8_t>(p_addr_, p_addr_ + BD_ADDR_LEN)) out.push_back(e.slot);
    return out;
  }
  std::vector<HalEvent> events_awaited(const std::string &slot) { return events_awaited_from(1, slot); }
  int request(int kind, const Bytes &more = {}) { return th_.avrcp_request(kind, p_addr_, more); }
  bool event(const std::string &slot, const std::vector<int> &values, size_t times = 1,
             std::chrono::milliseconds limit = 30s) {
    return th_.wait_avrcp_event(slot, p_addr_, values, times, limit);
  }
  // The label of P's `nth` (1-based) registration for `event`; -1 when none.
  int reg_label(int event, int nth = 1) {
    const std::string n = notes(p());
    const std::string tail = " event " + std::to_string(event) + "\n";
    int seen = 0;
    for (size_t at = n.find("phone reg l"); at != std::string::npos; at = n.find("phone reg l", at + 1)) {
      const size_t end = n.find('\n', at);
      const std::string line = n.substr(at, end - at + 1);
      if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 && ++seen == nth)
        return std::stoi(line.substr(11));
    }
    return -1;
  }

  uint8_t (&p_addr_)[BD_ADDR_LEN] = addr_[1];
};

// After the A2DP open, H reports P's features (metadata, absolute volume,
// browsing) before and after the connection, and registers once for P's
// volume.
TEST_F(RcHalOverBtvirt, ConnectReportsTheFeaturesAroundTheConnectionAndRegistersForTheVolumeOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_TRUE(event("remote_features_cb", {7}, 2, 10s))
      << ::testing::PrintToString(slots_in_order());
  const std::vector<std::string> order = slots_in_order();
  const auto conn = std::find(order.begin(), order.end(), "connection_state_cb");
  ASSERT_NE(conn, order.end());
  EXPECT_NE(std::find(order.begin(), conn, "remote_features_cb"), conn) << "no features before the connection";
  EXPECT_NE(std::find(conn, order.end(), "remote_features_cb"), order.end()) << "no features after the connection";
  ASSERT_TRUE(noted_prefix(p(), "phone reg l", 1, 10s)) << notes(p());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_notes(p(), "phone reg l"), 1u) << notes(p());
  EXPECT_GE(reg_label(AVRC_EVT_VOLUME_CHANGE), 0) << notes(p());
}

// A phone of another name loses absolute volume, and H does not register
// for its volume.
TEST_F(RcHalOverBtvirt, APhoneOffTheAllowListHasNoAbsoluteVolume) {
  ASSERT_NO_FATAL_FAILURE(start("Pixel Test"));
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_TRUE(event("remote_features_cb", {5}, 2, 10s)) << ::testing::PrintToString(slots_in_order());
  EXPECT_EQ(th_.avrcp_events_of("remote_features_cb", p_addr_).size(), 2u);
  // The channel serves keys all the same.
  ASSERT_EQ(request(kAvrcpPassthrough, {0x44, 0}), 0);
  EXPECT_TRUE(event("passthrough_rsp_cb", {0x44, 0, AVRC_RSP_ACCEPT}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_notes(p(), "phone reg l"), 0u) << notes(p());
}

// Each key pressed and released reaches P and is answered ACCEPTED, the
// flag 1 for the release; a key P does not answer gives code 0 after 5 s
// and frees its label; with 15 keys outstanding the 16th is refused and
// not sent.
TEST_F(RcHalOverBtvirt, KeysReachThePhoneAndUnansweredOnesTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  for (const uint8_t key : kKeys) {
    SCOPED_TRACE(static_cast<int>(key));
    for (const uint8_t state : {0, 1}) {
      ASSERT_EQ(request(kAvrcpPassthrough, {key, state}), 0);
      EXPECT_TRUE(event("passthrough_rsp_cb", {key, state, AVRC_RSP_ACCEPT}))
          << ::testing::PrintToString(th_.avrcp_events_of("passthrough_rsp_cb", p_addr_));
      char line[48];
      snprintf(line, sizeof line, " op 0x%02x state %u", key, state);
      EXPECT_EQ(count_notes(p(), line), 1u) << notes(p());
    }
  }

  // Not answered: code 0 after 5 s.
  ASSERT_EQ(p().call("rc_phone_silent", Bytes{1}), Bytes{1});
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(request(kAvrcpPassthrough, {0x44, 0}), 0);
  ASSERT_TRUE(event("passthrough_rsp_cb", {0x44, 0, 0}, 1, 15s));
  // The timer counts whole seconds of the stack's tick: not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 3500ms);

  // 15 outstanding (the volume registration holds one label): the 16th is
  // refused and never reaches P.
  const size_t pressed = count_notes(p(), "phone pass l");
  for (int i = 0; i < 14; ++i) ASSERT_EQ(request(kAvrcpPassthrough, {0x46, 0}), 0) << i;
  EXPECT_EQ(request(kAvrcpPassthrough, {0x45, 0}), kBtFail);
  ASSERT_TRUE(noted_prefix(p(), "phone pass l", static_cast<int>(pressed) + 14, 10s));
  EXPECT_TRUE(event("passthrough_rsp_cb", {0x46, 0, 0}, 14, 15s));
  EXPECT_EQ(count_notes(p(), "op 0x45 state 0"), 1u) << "the refused STOP went out";
  // Every label is free again: 14 keys go out and are answered.
  ASSERT_EQ(p().call("rc_phone_silent", Bytes{0}), Bytes{1});
  for (int i = 0; i < 14; ++i) ASSERT_EQ(request(kAvrcpPassthrough, {0x4B, 0}), 0) << i;
  EXPECT_TRUE(event("passthrough_rsp_cb", {0x4B, 0, AVRC_RSP_ACCEPT}, 15));
}

// The metadata requests with their exact bytes on the air, and P's answers
// at their callbacks.
TEST_F(RcHalOverBtvirt, MetadataRequestsCarryTheirBytesAndThePhonesAnswersReachTheTable) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_TRUE(noted_prefix(p(), "phone reg l", 1, 10s));

  ASSERT_EQ(request(kAvrcpCapabilities), 0);
  EXPECT_TRUE(event("event_capability", {8, 1, 2, 5, 8, 9, 10, 11, 12}))
      << ::testing::PrintToString(th_.avrcp_events_of("event_capability", p_addr_));
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x10, 0x00, 0x00, 0x01, 0x03}));

  // GetElementAttributes: the seven attributes asked for; P's answer is
  // over 512 bytes (its channel layer fragments it, H's reassembles it), in
  // P's order, the 300-byte title cut to 254 bytes.
  ASSERT_EQ(request(kAvrcpElementAttributes), 0);
  const std::vector<HalEvent> got = events_awaited("element_attr_cb");
  ASSERT_EQ(got.size(), 1u) << notes(p());
  Bytes want_cmd = {0x20, 0x00, 0x00, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  for (uint8_t id = 1; id <= 7; ++id) want_cmd.insert(want_cmd.end(), {0, 0, 0, id});
  EXPECT_EQ(p().call("rc_phone_got"), want_cmd);
  const Bytes built = p().call("rc_phone_built").value_or(Bytes{});
  EXPECT_GT(built.size(), 512u) << "P's answer fits one frame";
  EXPECT_EQ(got[0].values, rich_attr_values(0));

  ASSERT_EQ(request(kAvrcpPlayStatus), 0);
  EXPECT_TRUE(event("play_status_cb", {215000, 61000, 1}));
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x30, 0x00, 0x00, 0x00}));

  // P lists the settings 1, 2, 0x20 and 3: H reports the ones it knows.
  ASSERT_EQ(request(kAvrcpListAttributes), 0);
  EXPECT_TRUE(event("list_player_app_attr_cb", {3, 1, 2, 3}))
      << ::testing::PrintToString(th_.avrcp_events_of("list_player_app_attr_cb", p_addr_));
  ASSERT_EQ(request(kAvrcpListValues, {2}), 0);
  EXPECT_TRUE(event("list_player_app_value_cb", {2, 4, 1, 2, 3, 4}));
  ASSERT_EQ(request(kAvrcpGetValue), 0);
  EXPECT_TRUE(event("get_player_app_value_cb", {4, 1, 1, 2, 1, 3, 1, 4, 1}))
      << ::testing::PrintToString(th_.avrcp_events_of("get_player_app_value_cb", p_addr_));
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x13, 0x00, 0x00, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04}));
  ASSERT_EQ(request(kAvrcpSetValue, {2, 3}), 0);
  EXPECT_TRUE(event("set_player_app_value_cb", {}));
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x14, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}));
  ASSERT_EQ(request(kAvrcpGetValue), 0);
  EXPECT_TRUE(event("get_player_app_value_cb", {4, 1, 1, 2, 3, 3, 1, 4, 1})) << "the value set is not P's";
  ASSERT_EQ(request(kAvrcpSetAddressedPlayer, {1, 0}), 0);
  EXPECT_TRUE(event("set_addressed_player_cb", {}))
      << ::testing::PrintToString(th_.avrcp_events_of("command_error_cb", p_addr_)) << notes(p());
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x60, 0x00, 0x00, 0x02, 0x00, 0x01}));
}

// Each registration is answered INTERIM (flag 0, a zero value) and, when
// P's player changes, CHANGED with the value; H then registers again on the
// same label (the playback position too). The unregistration frees the
// registrations and keeps the volume's; P, told to, rejects the
// playback-position registration.
TEST_F(RcHalOverBtvirt, RegistrationsAreAnsweredInterimThenChangedAndRenewedOnTheirLabel) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_TRUE(noted_prefix(p(), "phone reg l", 1, 10s));
  struct Row {
    uint8_t event;
    Bytes changed;  // the value's bytes after P's change
  };
  const Row rows[] = {
      {AVRC_EVT_PLAY_STATUS_CHANGE, {2}},
      {AVRC_EVT_TRACK_CHANGE, {0, 0, 0, 0, 0, 0, 0, 2}},
      {AVRC_EVT_PLAY_POS_CHANGED, {0x30, 0xF2, 0x00, 0x00}},  // 62000 ms
      {AVRC_EVT_APP_SETTING_CHANGE, {1, 2, 0, 0, 0, 0, 0, 0, 0, 2}},
      {AVRC_EVT_NOW_PLAYING_CHANGE, {}},
      {AVRC_EVT_AVAL_PLAYERS_CHANGE, {}},
      {AVRC_EVT_ADDR_PLAYER_CHANGE, {2, 0, 1, 0}},
      {AVRC_EVT_UIDS_CHANGE, {2, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(static_cast<int>(row.event));
    ASSERT_EQ(request(kAvrcpRegister, {row.event, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(event("notification_cb", notif(row.event, 0)))
        << ::testing::PrintToString(th_.avrcp_events_of("notification_cb", p_addr_));
    const int label = reg_label(row.event);
    ASSERT_GE(label, 0) << notes(p());
    ASSERT_EQ(p().call("rc_phone_change", Bytes{row.event}), Bytes{1});
    EXPECT_TRUE(event("notification_cb", notif(row.event, 1, row.changed)))
        << ::testing::PrintToString(th_.avrcp_events_of("notification_cb", p_addr_));
    ASSERT_TRUE(noted(p(), "phone reg l" + std::to_string(label) + " event " + std::to_string(row.event), 2, 10s))
        << notes(p());
  }


  // Unregistered: the play status registers again and is answered; the
  // volume's registration still renews on its label.
  ASSERT_EQ(request(kAvrcpUnregister), 0);

  // Playback position with its interval: P, told to, rejects it.
  ASSERT_EQ(p().call("rc_phone_reject_pos", Bytes{1}), Bytes{1});
  ASSERT_EQ(request(kAvrcpRegister, {AVRC_EVT_PLAY_POS_CHANGED, 5, 0, 0, 0}), 0);
  EXPECT_TRUE(event("command_error_cb", {AVRC_PDU_REGISTER_NOTIFICATION, AVRC_EVT_PLAY_POS_CHANGED,
                                         AVRC_STS_BAD_PARAM, AVRC_RSP_REJ}))
      << ::testing::PrintToString(th_.avrcp_events_of("command_error_cb", p_addr_));
  EXPECT_EQ(p().call("rc_phone_got"), (Bytes{0x31, 0x00, 0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x05}));

  ASSERT_EQ(request(kAvrcpRegister, {AVRC_EVT_PLAY_STATUS_CHANGE, 0, 0, 0, 0}), 0);
  EXPECT_TRUE(event("notification_cb", notif(AVRC_EVT_PLAY_STATUS_CHANGE, 0), 2));
  const int volume = reg_label(AVRC_EVT_VOLUME_CHANGE);
  ASSERT_GE(volume, 0);
  ASSERT_EQ(p().call("rc_phone_change", Bytes{AVRC_EVT_VOLUME_CHANGE}), Bytes{1});
  EXPECT_TRUE(noted(p(), "phone reg l" + std::to_string(volume) + " event 13", 2, 10s)) << notes(p());
}

// P closing AVRCP gives reason 17 and stops what was outstanding: no
// expiry of its key comes afterwards.
TEST_F(RcHalOverBtvirt, ThePhoneClosingAvrcpIsReportedAndLeavesNothingOutstanding) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_TRUE(noted_prefix(p(), "phone reg l", 1, 10s));
  ASSERT_EQ(request(kAvrcpRegister, {AVRC_EVT_TRACK_CHANGE, 0, 0, 0, 0}), 0);
  ASSERT_TRUE(event("notification_cb", notif(AVRC_EVT_TRACK_CHANGE, 0)));
  ASSERT_EQ(p().call("rc_phone_silent", Bytes{1}), Bytes{1});
  ASSERT_EQ(request(kAvrcpPassthrough, {0x44, 0}), 0);
  ASSERT_TRUE(noted_prefix(p(), "phone pass l", 1, 10s));
  ASSERT_EQ(p().call("rc_close"), Bytes{0});
  ASSERT_TRUE(event("connection_state_cb", {0, 17})) << ::testing::PrintToString(slots_in_order());
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(th_.avrcp_events_of("passthrough_rsp_cb", p_addr_).empty()) << "the key's timer outlived the close";
  EXPECT_TRUE(th_.avrcp_events_of("command_error_cb", p_addr_).empty());
  EXPECT_NE(request(kAvrcpPassthrough, {0x44, 0}), 0) << "a key accepted for a peer that is gone";
}

// H's A2DP disconnect closes AVRCP too: reason 18.
TEST_F(RcHalOverBtvirt, TheHeadUnitsA2dpDisconnectClosesAvrcp) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_EQ(th_.a2dp_disconnect(p_addr_), 0);
  EXPECT_TRUE(event("connection_state_cb", {0, 18})) << ::testing::PrintToString(slots_in_order());
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_, {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}))
      << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", p_addr_));
}

// The head unit's channel takes P's commands while the HAL runs: UNIT INFO
// answered by the channel layer, GetCapabilities for events by the A/V
// layer (IMPLEMENTED/STABLE), a PLAY press ACCEPTED.
TEST_F(RcHalOverBtvirt, ThePhonesCommandsAreAnsweredByTheHeadUnit) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect()) << notes(h()) << notes(p());
  ASSERT_EQ(p().call("rc_ct_unit", Bytes{1}), Bytes{0});
  EXPECT_TRUE(noted(p(), "phone msg l1 opcode 0x30 ct 12")) << notes(p());
  ASSERT_EQ(p().call("rc_phone_getcaps", Bytes{2, AVRC_CAP_EVENTS_SUPPORTED}), Bytes{0});
  EXPECT_TRUE(noted(p(), "phone rsp l2 ct 12 pdu 0x10 status 4")) << notes(p());
  EXPECT_TRUE(noted(p(), "phone caps l2 id 3 count 4: 1 2 5 13")) << notes(p());
  ASSERT_EQ(p().call("rc_ct_pass", Bytes{0x44, 0, 3}), Bytes{0});
  EXPECT_TRUE(noted(p(), "phone msg l3 opcode 0x7c ct 9")) << notes(p());
}

// ---- Three stacks: H and two phones ----

class RcHalTwoPhones : public RcHalRig {
 protected:
  RcHalTwoPhones() : RcHalRig(3) {}
  // Both phones connected; P2's link to H is H's second, so P2 must number
  // it as its second too (btvirt forwards data under the sender's handle).
  void connect_both() {
    ASSERT_TRUE(connect_phone(1)) << notes(h()) << notes(phone(1));
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(phone(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    ASSERT_TRUE(connect_phone(2)) << notes(h()) << notes(phone(2));
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(noted_prefix(phone(i), "phone reg l", 1, 10s)) << notes(phone(i));
  }
  BtvirtPeer spare_;
};

// Each phone's keys, answers, labels and callbacks stay with that phone,
// and both answering long GetElementAttributes at once reach
// element_attr_cb with their own texts.
TEST_F(RcHalTwoPhones, EachPhonesRequestsAnswersAndLabelsStayWithIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect_both());
  for (int i = 1; i <= 2; ++i) EXPECT_TRUE(th_.wait_avrcp_event("remote_features_cb", addr_[i], {7}, 2, 10s)) << i;

  // P1 leaves its key unanswered, P2 answers: P2's answer does not free
  // P1's label, and only P1's key expires.
  ASSERT_EQ(phone(1).call("rc_phone_silent", Bytes{1}), Bytes{1});
  ASSERT_EQ(request_to(1, kAvrcpPassthrough, {0x44, 0}), 0);
  ASSERT_EQ(request_to(2, kAvrcpPassthrough, {0x44, 0}), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("passthrough_rsp_cb", addr_[2], {0x44, 0, AVRC_RSP_ACCEPT}));
  EXPECT_TRUE(th_.wait_avrcp_event("passthrough_rsp_cb", addr_[1], {0x44, 0, 0}, 1, 15s));
  EXPECT_EQ(th_.avrcp_events_of("passthrough_rsp_cb", addr_[1]).size(), 1u);
  EXPECT_EQ(th_.avrcp_events_of("passthrough_rsp_cb", addr_[2]).size(), 1u);
  EXPECT_EQ(count_notes(phone(1), "phone pass l"), 1u);
  EXPECT_EQ(count_notes(phone(2), "phone pass l"), 1u);
  ASSERT_EQ(phone(1).call("rc_phone_silent", Bytes{0}), Bytes{1});

  // Each phone's play status: P2 pauses.
  ASSERT_EQ(phone(2).call("rc_phone_change", Bytes{AVRC_EVT_PLAY_STATUS_CHANGE}), Bytes{0});
  ASSERT_EQ(request_to(1, kAvrcpPlayStatus), 0);
  ASSERT_EQ(request_to(2, kAvrcpPlayStatus), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("play_status_cb", addr_[1], {215000, 61000, 1}));
  EXPECT_TRUE(th_.wait_avrcp_event("play_status_cb", addr_[2], {215000, 61000, 2}));

  // A registration on each phone: a change on P2 is heard for P2 alone.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(request_to(i, kAvrcpRegister, {AVRC_EVT_TRACK_CHANGE, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(th_.wait_avrcp_event("notification_cb", addr_[i], notif(AVRC_EVT_TRACK_CHANGE, 0))) << i;
  }
  ASSERT_EQ(phone(2).call("rc_phone_change", Bytes{AVRC_EVT_TRACK_CHANGE}), Bytes{1});
  EXPECT_TRUE(
      th_.wait_avrcp_event("notification_cb", addr_[2], notif(AVRC_EVT_TRACK_CHANGE, 1, {0, 0, 0, 0, 0, 0, 0, 2})));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(th_.avrcp_events_of("notification_cb", addr_[1]).size(), 1u) << "P2's change reached P1's registration";

  // Both phones answer long GetElementAttributes at the same time.
  ASSERT_EQ(request_to(1, kAvrcpElementAttributes), 0);
  ASSERT_EQ(request_to(2, kAvrcpElementAttributes), 0);
  for (int i = 1; i <= 2; ++i) {
    const std::vector<HalEvent> got = events_awaited_from(i, "element_attr_cb");
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].values, rich_attr_values(static_cast<uint8_t>(i - 1))) << i;
  }
}

}  // namespace
}  // namespace qxtest
