// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The AVRCP HAL's target side between whole stacks on btvirt: the head unit
// H runs through the top table with its "a2dp_sink" and "avrcp_ctrl"
// tables, the test phone P (a2dp_test_phone.h, avrc_test_phone.h) is an A2DP
// source and an AVRCP target with browsing that also controls H's volume.
// H connects A2DP, its A/V layer opens the control channel, and P's volume
// registrations and SetAbsoluteVolume commands are answered by H's HAL: the
// default volume in the first INTERIM, ACCEPTED at once, the CHANGED and
// volume_change_cb about a second later, the reserved bit dropped. A phone
// whose record has no browsing gets no browsing channel, and H's browsing
// requests to it end in their time-out. H's pools
// are back at their baseline after each case; every log passes tshark and
// decodes the AVRCP frames.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "avrc_test_phone.h"
#include "avrc_test_phone_tg.h"
#include "bt_av.h"
#include "btif_av.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "stack_notes.h"
#include "top_table_calls.h"
#include "uinput_recorder.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- In H's process ----

PoolUse g_hu_pools{};
QXTEST_PRODUCT_CALL(hu_pools_mark) {
  g_hu_pools = pools_in_use();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(hu_pools_back) { return Bytes{pools_in_use() == g_hu_pools}; }
// -> 1 once the A/V layer has registered both streams of the HAL.
QXTEST_STACK_CALL(hu_streams_registered) {
  return Bytes{btif_av_handle_to_idx(0x41, false) == 0 && btif_av_handle_to_idx(0x42, false) == 1};
}

// The product that asked for the target side: a target table installed
// through the "avrcp" interface and the key device's recording descriptor.
// "hu_keys_up" -> init's status; "hu_keys" -> { type(2) code(2) value(1)
// size(1) ms since the previous record(2) }... of the device's records;
// "hu_passthrough" -> { id(1) pressed(1) }... of passthrough_cmd_cb.
std::unique_ptr<UinputRecorder> g_keys;
std::mutex g_pass_mu;
Bytes g_pass;
const bt_avrcp_target_callbacks_t kTargetRecorder = [] {
  bt_avrcp_target_callbacks_t cb{};
  cb.size = sizeof cb;
  cb.passthrough_cmd_cb = [](int id, int pressed) {
    std::lock_guard<std::mutex> lock(g_pass_mu);
    g_pass.insert(g_pass.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(pressed)});
  };
  return cb;
}();
const bt_avrcp_target_interface_t *hu_target() {
  return static_cast<const bt_avrcp_target_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("avrcp"));
}
QXTEST_PRODUCT_CALL(hu_keys_up) {
  g_keys = std::make_unique<UinputRecorder>();
  return Bytes{static_cast<uint8_t>(hu_target() == nullptr ? 0xFF : hu_target()->init(&kTargetRecorder))};
}
QXTEST_PRODUCT_CALL(hu_keys) {
  Bytes out;
  std::chrono::steady_clock::time_point last{};
  for (const UinputRecorder::Event &e : g_keys->events()) {
    const auto ms = last == std::chrono::steady_clock::time_point{}
                        ? 0
                        : std::chrono::duration_cast<std::chrono::milliseconds>(e.at - last).count();
    last = e.at;
    out.insert(out.end(), {static_cast<uint8_t>(e.type), static_cast<uint8_t>(e.type >> 8),
                           static_cast<uint8_t>(e.code), static_cast<uint8_t>(e.code >> 8),
                           static_cast<uint8_t>(e.value), static_cast<uint8_t>(e.size),
                           static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8)});
  }
  return out;
}
QXTEST_PRODUCT_CALL(hu_passthrough) {
  std::lock_guard<std::mutex> lock(g_pass_mu);
  return g_pass;
}
// -> { devices created(1) descriptors closed(1) } of the key device.
QXTEST_PRODUCT_CALL(hu_keys_closed) {
  return Bytes{static_cast<uint8_t>(g_keys->args_of(UI_DEV_CREATE).size()), static_cast<uint8_t>(g_keys->closed().size())};
}
// The target table's cleanup -> 1 when it closed the key device.
QXTEST_PRODUCT_CALL(hu_keys_down) {
  if (hu_target() != nullptr) hu_target()->cleanup();
  const bool closed = g_keys && g_keys->args_of(UI_DEV_CREATE).size() == 1 && g_keys->closed().size() == 1;
  g_keys.reset();
  return Bytes{closed};
}

StackHost::Options rc_tg_btvirt_options() {
  StackHost::Options o = av_btvirt_options();
  o.through_top_table = true;
  // The top table's bring-up writes the default link policy, which btvirt
  // does not know.
  o.allowed_unknown.push_back(0x0810);
  return o;
}

// AV/C response codes as the phone notes them.
constexpr int kAccepted = 9, kRejected = 10, kChanged = 13, kInterim = 15;

class RcTargetOverBtvirt : public AvBtvirtPair {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, rc_tg_btvirt_options())) << error;
    ASSERT_EQ(p().call("phone_up"), Bytes{1});
    ASSERT_EQ(p().call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
    const auto rc = p().call("rc_phone_up");
    ASSERT_TRUE(rc && rc->size() == 1 && rc->at(0) != 0xFF) << "no AVRCP target on the phone";
    if (!browsing_) {
      ASSERT_EQ(p().call("rc_phone_features", Bytes{AVRC_SUPF_TG_CAT1, 0}), Bytes{1});
    }
    ASSERT_EQ(p().call("rc_phone_tree"), Bytes{1});
    memcpy(p_addr_, p().address(), BD_ADDR_LEN);
    ASSERT_EQ(h().call("hu_pools_mark"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_EQ(th_.avrcp_init(2), 0);
    if (with_target_) {
      ASSERT_EQ(h().call("hu_keys_up"), Bytes{0});
    }
    ASSERT_TRUE(h().wait_for("hu_streams_registered", {}, Bytes{1}, 30s)) << "the streams were not registered";
    ASSERT_EQ(th_.a2dp_connect(p_addr_), 0);
    ASSERT_TRUE(wait_answering([&] {
      return th_.wait_a2dp_event("connection_state_cb", p_addr_, {BTAV_CONNECTION_STATE_CONNECTED, 0}, 1, 200ms);
    })) << notes(h()) << notes(p());
    ASSERT_TRUE(th_.wait_avrcp_event("connection_state_cb", p_addr_, {1, 0})) << notes(h()) << notes(p());
  }
  void TearDown() override {
    if (!HasFatalFailure()) {
      th_.avrcp_cleanup();
      th_.a2dp_cleanup();
      EXPECT_TRUE(h().wait_for("hu_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
    }
    AvBtvirtPair::TearDown();
    // Every AVCTP frame of the case is decoded as AVRCP in both logs.
    for (RemoteStack *s : {&h(), &p()}) {
      const auto avctp = tshark_fields(s->btsnoop_path(), "btavctp", {"btavctp.pid"});
      const auto avrcp = tshark_fields(s->btsnoop_path(), "btavrcp", {"btavctp.pid"});
      EXPECT_EQ(avrcp.size(), avctp.size()) << "AVRCP not decoded in " << s->btsnoop_path();
      EXPECT_GE(avrcp.size(), min_avrcp_frames_) << s->btsnoop_path();
    }
    // H asks for the browsing channel exactly when P's record offers it.
    const auto browse_asks = tshark_fields(h().btsnoop_path(), "btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x1b",
                                           {"btl2cap.psm"});
    EXPECT_EQ(browse_asks.empty(), !browsing_) << h().btsnoop_path();
  }
  RemoteStack &h() { return pair_.a(); }
  RemoteStack &p() { return pair_.b(); }

  // H's user accepts any pairing P's connection asks for until `done`.
  template <typename Done>
  bool wait_answering(Done done, std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", p_addr_);
      for (; answered_ < asks.size(); ++answered_)
        th_.ssp_reply(p_addr_, asks[answered_].values.at(1), true, static_cast<uint32_t>(asks[answered_].values.at(2)));
    }
    return false;
  }
  // The values of every call of `slot` about P, in order.
  std::vector<std::vector<int>> values_of(const std::string &slot) {
    std::vector<std::vector<int>> out;
    for (const HalEvent &e : th_.avrcp_events_of(slot, p_addr_)) out.push_back(e.values);
    return out;
  }
  int browse(int kind, const Bytes &operands) {
    Bytes args(p_addr_, p_addr_ + BD_ADDR_LEN);
    args.insert(args.begin(), static_cast<uint8_t>(kind));
    args.insert(args.end(), operands.begin(), operands.end());
    const auto r = h().call("hu_browse", args);
    return r && r->size() == 1 ? r->at(0) : -1;
  }
  static std::string volume_answer(uint8_t label, int code, int volume) {
    return "phone volume l" + std::to_string(label) + " ct " + std::to_string(code) + " volume " +
           std::to_string(volume);
  }
  static std::string volume_notif(uint8_t label, int code, int volume) {
    return "phone notif l" + std::to_string(label) + " ct " + std::to_string(code) + " event 13 volume " +
           std::to_string(volume);
  }
  void expect_noted(const std::string &line, int times = 1) {
    EXPECT_TRUE(noted(p(), line, times)) << "not noted: " << line << "\n" << notes(p());
  }
  // `raw`: the byte goes out as it is, reserved bit and all.
  int set_volume(uint8_t label, uint8_t volume, bool raw = false) {
    const auto r = p().call(raw ? "rc_phone_set_volume_raw" : "rc_phone_set_volume", Bytes{label, volume});
    return r && r->size() == 1 ? r->at(0) : -1;
  }
  int register_volume(uint8_t label) {
    const auto r = p().call("rc_phone_volume_reg", Bytes{label});
    return r && r->size() == 1 ? r->at(0) : -1;
  }
  int hu_volume(uint8_t volume) {
    Bytes args(p_addr_, p_addr_ + BD_ADDR_LEN);
    args.push_back(volume);
    const auto r = h().call("hu_volume_rsp_slot", args);
    return r && r->size() == 1 ? r->at(0) : -1;
  }

  TopTable th_{pair_.a()};
  BD_ADDR p_addr_ = {};
  size_t answered_ = 0;
  size_t min_avrcp_frames_ = 2;
  bool with_target_ = false;
  bool browsing_ = true;  // P's record offers browsing
};

// P registers for the volume and sets it: the default volume in the
// INTERIM, ACCEPTED at once, the CHANGED on the registration's label and
// the controller table's report a second later; a second command before P
// registers again is stored only; the reserved bit never reaches the
// report; H's own new volume goes to a registered P at once.
TEST_F(RcTargetOverBtvirt, ThePhonesAbsoluteVolumeIsAnsweredAndReportedOnce) {
  ASSERT_EQ(register_volume(1), 0);
  expect_noted(volume_notif(1, kInterim, 102));
  ASSERT_EQ(set_volume(2, 0x40), 0);
  expect_noted(volume_answer(2, kAccepted, 0x40));
  EXPECT_TRUE(th_.wait_avrcp_event("volume_change_cb", p_addr_, {0x40}, 1, 5s));
  expect_noted(volume_notif(1, kChanged, 0x40));

  // Stored, not reported: the registration was answered.
  ASSERT_EQ(set_volume(3, 0x20), 0);
  expect_noted(volume_answer(3, kAccepted, 0x20));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(noted(p(), volume_notif(1, kChanged, 0x40), 1, 1s));
  EXPECT_FALSE(noted(p(), volume_notif(1, kChanged, 0x20), 1, 100ms)) << notes(p());
  EXPECT_EQ(th_.avrcp_events_of("volume_change_cb", p_addr_).size(), 1u);

  // Registered again: the stored volume; the reserved bit dropped.
  ASSERT_EQ(register_volume(4), 0);
  expect_noted(volume_notif(4, kInterim, 0x20));
  ASSERT_EQ(set_volume(5, 0xC0, true), 0);
  expect_noted(volume_answer(5, kAccepted, 0x40));
  EXPECT_TRUE(th_.wait_avrcp_event("volume_change_cb", p_addr_, {0x40}, 2, 5s));
  expect_noted(volume_notif(4, kChanged, 0x40));
  EXPECT_TRUE(th_.avrcp_events_of("volume_change_cb", p_addr_).size() == 2u);

  // H's own volume: a CHANGED at once to the registered P, none without a
  // registration, and no callback either way.
  ASSERT_EQ(register_volume(6), 0);
  expect_noted(volume_notif(6, kInterim, 0x40));
  EXPECT_EQ(hu_volume(0x30), 0);
  expect_noted(volume_notif(6, kChanged, 0x30));
  EXPECT_EQ(hu_volume(0x31), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(noted(p(), volume_notif(6, kChanged, 0x31), 1, 100ms)) << notes(p());
  ASSERT_EQ(register_volume(7), 0);
  expect_noted(volume_notif(7, kInterim, 0x31));
  EXPECT_EQ(th_.avrcp_events_of("volume_change_cb", p_addr_).size(), 2u);
  min_avrcp_frames_ = 17;
}

// Without a registration P's SetAbsoluteVolume is ACCEPTED and nothing is
// reported; with no target table its GetPlayStatus is rejected with status
// 3, and a registration sent as CONTROL with status 0.
TEST_F(RcTargetOverBtvirt, UnregisteredVolumeAndOtherCommandsOfThePhone) {
  ASSERT_EQ(set_volume(1, 0x40), 0);
  expect_noted(volume_answer(1, kAccepted, 0x40));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(noted(p(), volume_notif(1, kChanged, 0x40), 1, 100ms)) << notes(p());
  EXPECT_TRUE(th_.avrcp_events_of("volume_change_cb", p_addr_).empty());

  ASSERT_EQ(p().call("rc_ct_metadata", Bytes{AVRC_PDU_GET_PLAY_STATUS, 2}), Bytes{0});
  expect_noted("phone rsp l2 ct " + std::to_string(kRejected) + " pdu 0x30 status 3");
  ASSERT_EQ(p().call("rc_phone_reg_ctype", Bytes{3, AVRC_CMD_CTRL, AVRC_EVT_VOLUME_CHANGE}), Bytes{0});
  expect_noted("phone rsp l3 ct " + std::to_string(kRejected) + " pdu 0x31 status 0");
  // The volume still works after the rejections.
  ASSERT_EQ(register_volume(4), 0);
  expect_noted(volume_notif(4, kInterim, 0x40));
  min_avrcp_frames_ = 8;
}

// What the recording controller table notes for the phone's browsing
// answers, built from the phone's own tree.
void put_text(std::vector<int> &v, const char *t) {
  v.push_back(static_cast<int>(strlen(t)));
  v.insert(v.end(), t, t + strlen(t));
}
void put_uid(std::vector<int> &v, uint8_t last) {
  v.insert(v.end(), AVRC_UID_SIZE - 1, 0);
  v.push_back(last);
}
// The track's title and artist, as the phone serves them.
void put_track_attrs(std::vector<int> &v, const RcNode &n) {
  v.push_back(2);
  for (const auto &[id, text] : {std::pair<int, const char *>{1, n.name}, {2, kRcArtist}}) {
    v.push_back(id);
    put_text(v, text);
  }
}
std::vector<int> item_values(const RcNode &n) {
  std::vector<int> v{kRcUidCounter};
  put_uid(v, n.uid);
  v.insert(v.end(), {0x006A, 0});  // charset, folder type "mixed" or media type "audio"
  if (n.folder) v.push_back(0);    // not playable
  put_text(v, n.name);
  if (!n.folder) put_track_attrs(v, n);
  return v;
}

// Browsing: H opens the browsing channel after the control channel and
// reports the connection again; the player list, the folder's items and a
// range beyond them reach the end callback with their counts; the
// requests go out on the browsing channel; a null UID is refused at once.
TEST_F(RcTargetOverBtvirt, BrowsingRequestsReachThePhoneAndTheirAnswersTheTable) {
  ASSERT_TRUE(th_.wait_avrcp_event("connection_state_cb", p_addr_, {1, 0}, 2)) << notes(h());
  ASSERT_EQ(browse(kHuGetFolderItem, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("get_foledr_item_end_cb", p_addr_, {4, 1})) << notes(p());
  EXPECT_TRUE(noted_prefix(p(), "phone browse l")) << notes(p());
  // The one player: id, charset, audio, no sub type, playing, its name.
  std::vector<int> player{kRcUidCounter, kRcPlayerId, 0x006A, 1, 0, 1};
  put_text(player, kRcPlayerName);
  EXPECT_EQ(values_of("get_foledr_item_player_cb"), std::vector<std::vector<int>>{player});

  ASSERT_EQ(browse(kHuSetBrowsedPlayer, {1, 0}), 0);
  ASSERT_TRUE(noted_prefix(p(), "phone browse l", 2)) << notes(p());
  // At the root: the root's three items, depth 0, an empty path.
  EXPECT_TRUE(th_.wait_avrcp_event("set_browsed_player_cb", p_addr_, {kRcUidCounter, 0x006A, 3, 0, 0}))
      << notes(p());
  ASSERT_EQ(browse(kHuGetFolderItem, {1, 0, 0, 0, 0, 20, 0, 0, 0}), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("get_foledr_item_end_cb", p_addr_, {4, 3})) << notes(p());
  EXPECT_EQ(values_of("get_foledr_item_foledr_cb"),
            (std::vector<std::vector<int>>{item_values(*rc_node(1)), item_values(*rc_node(2))}));
  EXPECT_EQ(values_of("get_foledr_item_media_cb"), std::vector<std::vector<int>>{item_values(*rc_node(0x10))});
  ASSERT_EQ(browse(kHuGetFolderItem, {1, 10, 0, 0, 0, 20, 0, 0, 0}), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("get_foledr_item_end_cb", p_addr_, {0x0B, 0})) << notes(p());
  EXPECT_TRUE(th_.avrcp_events_of("change_path_cb", p_addr_).empty());
  ASSERT_EQ(browse(kHuChangePath, {1, 7, 0, 1}), 0);
  ASSERT_TRUE(noted_prefix(p(), "phone browse l", 5)) << notes(p());
  EXPECT_TRUE(th_.wait_avrcp_event("change_path_cb", p_addr_, {})) << notes(p());
  ASSERT_EQ(browse(kHuGetFolderItem, {1, 0, 0, 0, 0, 20, 0, 0, 0}), 0);
  EXPECT_TRUE(th_.wait_avrcp_event("get_foledr_item_end_cb", p_addr_, {4, 2})) << notes(p());
  // Inside "Artists": its two tracks after the root's one, no more folders.
  EXPECT_EQ(values_of("get_foledr_item_media_cb"),
            (std::vector<std::vector<int>>{item_values(*rc_node(0x10)), item_values(*rc_node(0x11)),
                                           item_values(*rc_node(0x12))}));
  EXPECT_EQ(values_of("get_foledr_item_foledr_cb").size(), 2u);

  // A track's attributes come with the UID asked for.
  ASSERT_EQ(browse(kHuGetItemAttr, {7, 0, 0x12}), 0);
  std::vector<int> attrs;
  put_uid(attrs, 0x12);
  put_track_attrs(attrs, *rc_node(0x12));
  EXPECT_TRUE(th_.wait_avrcp_event("get_item_attr_cb", p_addr_, attrs)) << notes(p());
  EXPECT_EQ(values_of("get_item_attr_cb").size(), 1u);

  // Without a UID nothing is sent and no label taken.
  EXPECT_EQ(browse(kHuGetItemAttr, {7, 0, 0}), 7);
  EXPECT_EQ(browse(kHuPlayItem, {1, 7, 0, 0}), 7);
  EXPECT_EQ(browse(kHuChangePath, {1, 7, 0, 0}), 7);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(noted_prefix(p(), "phone browse l", 8, 100ms)) << notes(p());
  EXPECT_FALSE(noted_prefix(p(), "phone pdu 0x74", 1, 100ms)) << notes(p());
  EXPECT_TRUE(th_.avrcp_events_of("play_item_cb", p_addr_).empty());

  // A track played: the phone gets the scope, UID and counter given and
  // its acceptance reaches the table once.
  ASSERT_EQ(browse(kHuPlayItem, {1, 7, 0, 0x11}), 0);
  ASSERT_TRUE(noted_prefix(p(), "phone play l", 1)) << notes(p());
  EXPECT_NE(notes(p()).find(" scope 1 uid 17 counter 7\n"), std::string::npos) << notes(p());
  EXPECT_TRUE(th_.wait_avrcp_event("play_item_cb", p_addr_, {})) << notes(p());
  EXPECT_EQ(th_.avrcp_events_of("play_item_cb", p_addr_).size(), 1u);
  EXPECT_TRUE(th_.avrcp_events_of("command_error_cb", p_addr_).empty());
  min_avrcp_frames_ = 4;
}

const RcNode &deeper(uint8_t uid) {
  for (const RcNode &n : kRcDeeper)
    if (n.uid == uid) return n;
  ADD_FAILURE() << "no node " << int{uid};
  return kRcDeeper[0];
}

// Below the root of the deeper tree: down into "Playlists" and on into
// "Roadtrip", each folder's items as P serves them, the player's path
// "Playlists/Roadtrip" with its depth and items, a track's attributes
// there; then back up a level at a time to the root, where a step further
// up is P's refusal.
TEST_F(RcTargetOverBtvirt, BrowsingBelowTheRootAndBackUp) {
  ASSERT_EQ(p().call("rc_phone_deep_tree"), Bytes{1});
  ASSERT_TRUE(th_.wait_avrcp_event("connection_state_cb", p_addr_, {1, 0}, 2)) << notes(h());
  ASSERT_EQ(browse(kHuSetBrowsedPlayer, {1, 0}), 0);
  ASSERT_TRUE(th_.wait_avrcp_event("set_browsed_player_cb", p_addr_, {kRcUidCounter, 0x006A, 3, 0, 0}))
      << notes(p());
  const RcNode &playlists = *rc_node(2), &roadtrip = deeper(3), &night = deeper(4), &autobahn = deeper(0x13);
  struct Step {
    const char *where;
    int direction;  // 1 down, 0 up
    uint8_t uid;    // the folder entered
    std::vector<const RcNode *> folders, media;  // then listed
  };
  const Step steps[] = {
      {"Playlists", 1, 2, {&roadtrip}, {}},
      {"Roadtrip", 1, 3, {&night}, {&autobahn}},
      {"up to Playlists", 0, 3, {&roadtrip}, {}},
      {"up to the root", 0, 2, {rc_node(1), &playlists}, {rc_node(0x10)}},
  };
  size_t paths = 0, folders = 0, media = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.where);
    ASSERT_EQ(browse(kHuChangePath, {static_cast<uint8_t>(step.direction), kRcUidCounter, 0, step.uid}), 0);
    EXPECT_TRUE(th_.wait_avrcp_event("change_path_cb", p_addr_, {}, ++paths)) << notes(p());
    ASSERT_EQ(browse(kHuGetFolderItem, {1, 0, 0, 0, 0, 20, 0, 0, 0}), 0);
    const int count = static_cast<int>(step.folders.size() + step.media.size());
    const std::vector<int> end{4, count};
    const auto ends = values_of("get_foledr_item_end_cb");
    const size_t before = static_cast<size_t>(std::count(ends.begin(), ends.end(), end));
    EXPECT_TRUE(th_.wait_avrcp_event("get_foledr_item_end_cb", p_addr_, end, before + 1)) << notes(p());
    const auto got_folders = values_of("get_foledr_item_foledr_cb"), got_media = values_of("get_foledr_item_media_cb");
    std::vector<std::vector<int>> want_folders, want_media;
    for (const RcNode *n : step.folders) want_folders.push_back(item_values(*n));
    for (const RcNode *n : step.media) want_media.push_back(item_values(*n));
    ASSERT_GE(got_folders.size(), folders);
    ASSERT_GE(got_media.size(), media);
    EXPECT_EQ(std::vector<std::vector<int>>(got_folders.begin() + static_cast<long>(folders), got_folders.end()),
              want_folders);
    EXPECT_EQ(std::vector<std::vector<int>>(got_media.begin() + static_cast<long>(media), got_media.end()),
              want_media);
    folders = got_folders.size();
    media = got_media.size();

    if (step.uid == roadtrip.uid && step.direction == 1) {
      // Two levels down: the player's path as P holds it, and a track's
      // attributes there with the UID asked for.
      ASSERT_EQ(browse(kHuSetBrowsedPlayer, {1, 0}), 0);
      std::vector<int> browsed{kRcUidCounter, 0x006A, count, 2};
      put_text(browsed, "Playlists/Roadtrip");
      EXPECT_TRUE(th_.wait_avrcp_event("set_browsed_player_cb", p_addr_, browsed)) << notes(p());
      ASSERT_EQ(browse(kHuGetItemAttr, {kRcUidCounter, 0, autobahn.uid}), 0);
      std::vector<int> attrs;
      put_uid(attrs, autobahn.uid);
      put_track_attrs(attrs, autobahn);
      EXPECT_TRUE(th_.wait_avrcp_event("get_item_attr_cb", p_addr_, attrs)) << notes(p());
    }
  }
  // Up from the root: P refuses (invalid direction), nothing else comes.
  ASSERT_EQ(browse(kHuChangePath, {0, kRcUidCounter, 0, 1}), 0);
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !refused && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    for (const auto &v : values_of("command_error_cb"))
      refused = refused || (v.size() == 4 && v[0] == AVRC_PDU_CHANGE_PATH && v[1] == 0 && v[2] == 0x07);
  EXPECT_TRUE(refused) << ::testing::PrintToString(values_of("command_error_cb")) << notes(p());
  EXPECT_EQ(values_of("change_path_cb").size(), paths);
  EXPECT_EQ(values_of("command_error_cb").size(), 1u);
  min_avrcp_frames_ = 4;
}

class RcNoBrowsingOverBtvirt : public RcTargetOverBtvirt {
 protected:
  RcNoBrowsingOverBtvirt() { browsing_ = false; }
};

// A phone whose record has no browsing: H opens no browsing channel and
// reports the connection once; each browsing request takes its label and
// goes nowhere, and ends in the label's 5-s time-out as command_error_cb
// with status 3 for its PDU; P sees none of them.
TEST_F(RcNoBrowsingOverBtvirt, BrowsingRequestsTimeOutWithTheirReport) {
  EXPECT_FALSE(th_.wait_avrcp_event("connection_state_cb", p_addr_, {1, 0}, 2, 2s)) << notes(h());
  struct Case {
    int kind;
    Bytes operands;
    int pdu;
  };
  const Case cases[] = {
      {kHuGetFolderItem, {1, 0, 0, 0, 0, 20, 0, 0, 0}, AVRC_PDU_GET_FOLDER_ITEMS},
      {kHuSetBrowsedPlayer, {1, 0}, AVRC_PDU_SET_BROWSED_PLAYER},
      {kHuChangePath, {1, 7, 0, 1}, AVRC_PDU_CHANGE_PATH},
      {kHuGetItemAttr, {7, 0, 0x12}, AVRC_PDU_GET_ITEM_ATTRIBUTES},
  };
  for (const Case &c : cases) EXPECT_EQ(browse(c.kind, c.operands), 0) << "PDU " << c.pdu;
  // Not a refusal at once: the reports wait for the time-out.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(th_.avrcp_events_of("command_error_cb", p_addr_).empty());
  for (const Case &c : cases)
    EXPECT_TRUE(th_.wait_avrcp_event("command_error_cb", p_addr_, {c.pdu, 0, 3, 0}, 1, 10s)) << "PDU " << c.pdu;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(th_.avrcp_events_of("command_error_cb", p_addr_).size(), std::size(cases));
  for (const char *slot : {"get_foledr_item_end_cb", "set_browsed_player_cb", "change_path_cb", "get_item_attr_cb"})
    EXPECT_TRUE(th_.avrcp_events_of(slot, p_addr_).empty()) << slot;
  EXPECT_FALSE(noted_prefix(p(), "phone browse l", 1, 100ms)) << notes(p());
  // The control channel serves on: P's volume registration is answered.
  ASSERT_EQ(register_volume(1), 0);
  expect_noted(volume_notif(1, kInterim, 102));
}

class RcKeysOverBtvirt : public RcTargetOverBtvirt {
 protected:
  RcKeysOverBtvirt() { with_target_ = true; }
  int press(uint8_t op, uint8_t state, uint8_t label) {
    const auto r = p().call("rc_ct_pass", Bytes{op, state, label});
    return r && r->size() == 1 ? r->at(0) : -1;
  }
};

// P's keys with a target table installed: FAST FORWARD and REWIND reach its
// passthrough_cmd_cb; PLAY is key down, 30 ms, key up with P's own release
// dropped; STOP down and up as P sent them; each record followed by its
// SYN_REPORT and the size of the platform's input event. The device is
// closed at cleanup.
TEST_F(RcKeysOverBtvirt, ThePhonesKeysReachTheTargetTableAndTheKeyDevice) {
  ASSERT_EQ(press(kRcIdPlay, 0, 1), 0);
  ASSERT_EQ(press(kRcIdPlay, 1, 2), 0);
  ASSERT_EQ(press(0x45, 0, 3), 0);
  ASSERT_EQ(press(0x45, 1, 4), 0);
  ASSERT_EQ(press(0x49, 0, 5), 0);
  ASSERT_EQ(press(0x48, 0, 6), 0);
  ASSERT_TRUE(h().wait_for("hu_passthrough", {}, Bytes{0x49, 1, 0x48, 1}, 10s))
      << ::testing::PrintToString(h().call("hu_passthrough"));
  const Bytes want_types = {EV_KEY, EV_SYN, EV_KEY, EV_SYN, EV_KEY, EV_SYN, EV_KEY, EV_SYN};
  Bytes keys;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    if ((keys = h().call("hu_keys").value_or(Bytes{})).size() >= want_types.size() * 8) break;
  ASSERT_EQ(keys.size(), want_types.size() * 8) << ::testing::PrintToString(keys);
  struct Want {
    uint16_t code;
    uint8_t value;
  };
  const Want want[] = {{KEY_PLAYCD, 1}, {SYN_REPORT, 0}, {KEY_PLAYCD, 0}, {SYN_REPORT, 0},
                       {KEY_STOPCD, 1}, {SYN_REPORT, 0}, {KEY_STOPCD, 0}, {SYN_REPORT, 0}};
  for (size_t i = 0; i < want_types.size(); ++i) {
    SCOPED_TRACE(i);
    const uint8_t *r = keys.data() + 8 * i;
    EXPECT_EQ(r[0] | r[1] << 8, want_types[i]);
    EXPECT_EQ(r[2] | r[3] << 8, want[i].code);
    EXPECT_EQ(r[4], want[i].value);
    EXPECT_EQ(r[5], sizeof(struct input_event));
  }
  // PLAY's up waited for the BTIF task's 30-ms timer (on the stack's
  // ticks), not for P's release.
  const int play_gap = keys[8 * 2 + 6] | keys[8 * 2 + 7] << 8;
  EXPECT_GE(play_gap, 20);
  EXPECT_EQ(h().call("hu_keys_closed"), (Bytes{1, 0}));
  EXPECT_EQ(h().call("hu_keys_down"), Bytes{1});
  min_avrcp_frames_ = 12;
}

}  // namespace
}  // namespace qxtest
