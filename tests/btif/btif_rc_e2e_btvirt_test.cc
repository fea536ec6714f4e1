// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The head unit's audio end to end between three whole stacks on btvirt:
// H runs through the top table with its "a2dp_sink" and "avrcp_ctrl"
// tables, as the product drives it; the test phones P1 and P2
// (a2dp_test_phone.h, avrc_test_phone.h) are each an A2DP source and an
// AVRCP target with browsing and its richer player (each with texts of its
// own), and each controls H's volume. H connects to both; P1 streams SBC,
// P2 AAC. In one run: one focus and its hand-over, with the PCM file
// holding each phone's decoding only while it had the focus; both phones'
// metadata, notifications, browsing and absolute volume, every callback
// about the phone that served it. H's pools are back at their baseline
// after the run; every log passes tshark and decodes its AVRCP frames.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "a2dp_pcm_file.h"
#include "a2dp_streams.h"
#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "avrc_api.h"
#include "avrc_test_phone.h"
#include "avrc_test_phone_tg.h"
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

PoolUse g_e2e_pools{};
QXTEST_PRODUCT_CALL(e2e_pools_mark) {
  g_e2e_pools = pools_in_use();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(e2e_pools_back) { return Bytes{pools_in_use() == g_e2e_pools}; }
QXTEST_STACK_CALL(e2e_streams_registered) {
  return Bytes{btif_av_handle_to_idx(0x41, false) == 0 && btif_av_handle_to_idx(0x42, false) == 1};
}

StackHost::Options e2e_options() {
  StackHost::Options o = av_btvirt_options();
  o.through_top_table = true;
  o.allowed_unknown.push_back(0x0810);  // the top table's default link policy
  return o;
}

// The phones' end points (a2dp_test_phone.h): P1 plays SBC at 44.1 kHz,
// P2 AAC at 48 kHz; H's first stream has an SBC sink, its second an AAC
// sink.
constexpr uint8_t kP1Sbc = 1, kP2Aac = 4;
constexpr uint8_t kFirstSbcSink = 1, kSecondAacSink = 4;
// P2's tones, apart from P1's own.
constexpr Tone kTonesB{660, 1500, kPhoneTone.amplitude};
// AV/C response codes as the phone notes them.
constexpr int kAccepted = 9, kChanged = 13, kInterim = 15;

// The text of attribute `id` in a recorded attribute array (count, then
// id, length, bytes per entry) starting at `at`; "?" when absent.
std::string attr_text(const std::vector<int> &v, size_t at, int id) {
  if (at >= v.size()) return "?";
  const size_t count = static_cast<size_t>(v[at]);
  for (size_t i = 0, p = at + 1; i < count && p + 1 < v.size(); ++i) {
    const size_t len = static_cast<size_t>(v[p + 1]);
    if (v[p] == id && p + 2 + len <= v.size()) return std::string(v.begin() + static_cast<std::ptrdiff_t>(p + 2),
                                                                  v.begin() + static_cast<std::ptrdiff_t>(p + 2 + len));
    p += 2 + len;
  }
  return "?";
}

// The values of notification_cb: event, flag, then the 17 value bytes.
std::vector<int> notif(int event, int changed, const Bytes &value = {}) {
  std::vector<int> v{event, changed};
  for (size_t i = 0; i < sizeof(bt_avrcp_notif_value_t); ++i) v.push_back(i < value.size() ? value[i] : 0);
  return v;
}

class HeadUnitEndToEnd : public AvBtvirtNotes {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error, e2e_options())) << error;
    for (int i = 1; i <= 2; ++i) {
      RemoteStack &s = phone(i);
      ASSERT_EQ(s.call("rc_phone_name", Bytes{'M', 'W', '6', '0', '0'}), Bytes{0x01}) << "BTM_CMD_STARTED";
      ASSERT_EQ(s.call("phone_up"), Bytes{1});
      ASSERT_EQ(s.call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
      const auto rc = s.call("rc_phone_up");
      ASSERT_TRUE(rc && rc->size() == 1 && rc->at(0) != 0xFF) << "no AVRCP target on phone " << i;
      ASSERT_EQ(s.call("rc_phone_player", Bytes{static_cast<uint8_t>(i - 1)}), Bytes{1});
      ASSERT_EQ(s.call("rc_phone_tree"), Bytes{1});
      memcpy(addr_[i], s.address(), BD_ADDR_LEN);
    }
    ASSERT_EQ(h().call("e2e_pools_mark"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_TRUE(h().wait_for("e2e_streams_registered", {}, Bytes{1}, 30s)) << "the streams were not registered";
    ASSERT_EQ(th_.avrcp_init(2), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      for (int i = 1; i <= 2; ++i) th_.a2dp_disconnect(addr_[i]);
      EXPECT_EQ(th_.avrcp_cleanup(), 0);
      EXPECT_EQ(th_.a2dp_cleanup(), 0);
      EXPECT_TRUE(h().wait_for("e2e_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
    }
    finish_all(group_);
    // Every AVCTP frame, control and browsing, decodes as AVRCP.
    for (size_t i = 0; started_ && i < group_.size(); ++i) {
      const std::string log = group_.at(i).btsnoop_path();
      // (A fragmented message's later parts carry no profile id.)
      const auto avctp = tshark_fields(log, "btavctp.pid", {"btavctp.pid"});
      const auto avrcp = tshark_fields(log, "btavrcp", {"btavctp.pid"});
      EXPECT_EQ(avrcp.size(), avctp.size()) << "AVRCP not decoded in " << log;
      EXPECT_GE(avrcp.size(), 20u) << log;
    }
  }
  RemoteStack &h() { return group_.at(0); }
  RemoteStack &phone(int i) { return group_.at(static_cast<size_t>(i)); }

  // Phone i connects to H and opens its end point `ep` to H's end point
  // `seid`, H's user accepting the pairing; H's A/V layer then opens the
  // AVRCP control channel and the browsing channel after it.
  bool connect_phone(int i, uint8_t ep, uint8_t seid) {
    const Bytes to_h = addr_bytes(h().address());
    if (phone(i).call("phone_connect", to_h) != Bytes{AVDT_SUCCESS}) return false;
    if (!answering(i, [&] {
          return th_.wait_a2dp_event("connection_state_cb", addr_[i], {BTAV_CONNECTION_STATE_CONNECTING, 0}, 1, 200ms);
        }))
      return false;
    if (!noted(phone(i), "phone connect h0 err 0")) return false;
    if (phone(i).call("phone_discover", to_h) != Bytes{AVDT_SUCCESS}) return false;
    if (!noted(phone(i), "phone discover h0 err 0")) return false;
    Bytes open = to_h;
    open.insert(open.end(), {ep, seid});
    if (phone(i).call("phone_open", open) != Bytes{AVDT_SUCCESS}) return false;
    return th_.wait_a2dp_event("connection_state_cb", addr_[i], {BTAV_CONNECTION_STATE_CONNECTED, 0}) &&
           th_.wait_avrcp_event("connection_state_cb", addr_[i], {1, 0}, 2, 30s);
  }
  // Waits for `done`, answering H's pairing requests for phone i meanwhile.
  template <typename Done>
  bool answering(int i, Done done, std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", addr_[i]);
      for (; answered_[i] < asks.size(); ++answered_[i])
        th_.ssp_reply(addr_[i], asks[answered_[i]].values.at(1), true,
                      static_cast<uint32_t>(asks[answered_[i]].values.at(2)));
    }
    return false;
  }
  bool stream(int i, int ep, uint32_t ms) {
    return phone(i).call("phone_stream", Bytes{static_cast<uint8_t>(ep), static_cast<uint8_t>(ms),
                                               static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms >> 16), 0}) ==
           Bytes{1};
  }
  bool stream_ended(int i, std::chrono::seconds limit) { return phone(i).wait_for("phone_streaming", {}, Bytes{0}, limit); }
  bool audio(int i, int state, size_t times = 1, std::chrono::milliseconds limit = 30s) {
    return th_.wait_a2dp_event("audio_state_cb", addr_[i], {state}, times, limit);
  }
  std::vector<MediaRecord> sent(int i) {
    return parse_media_records(phone(i).call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
  }
  Bytes settled() {
    bool done = false;
    Bytes pcm = settled_pcm(th_, &done);
    EXPECT_TRUE(done) << "H's PCM kept growing";
    return pcm;
  }

  int request(int i, int kind, const Bytes &more = {}) { return th_.avrcp_request(kind, addr_[i], more); }
  bool event(int i, const std::string &slot, const std::vector<int> &values, size_t times = 1,
             std::chrono::milliseconds limit = 30s) {
    return th_.wait_avrcp_event(slot, addr_[i], values, times, limit);
  }
  std::vector<std::vector<int>> values_of(int i, const std::string &slot) {
    std::vector<std::vector<int>> out;
    for (const HalEvent &e : th_.avrcp_events_of(slot, addr_[i])) out.push_back(e.values);
    return out;
  }
  // The calls of `slot` about phone i once there is one (none after 30 s).
  std::vector<HalEvent> awaited(int i, const std::string &slot) {
    std::vector<HalEvent> got;
    for (auto until = std::chrono::steady_clock::now() + 30s; got.empty() && std::chrono::steady_clock::now() < until;) {
      got = th_.avrcp_events_of(slot, addr_[i]);
      if (got.empty()) std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  int browse(int i, int kind, const Bytes &operands) {
    Bytes args{static_cast<uint8_t>(kind)};
    args.insert(args.end(), addr_[i], addr_[i] + BD_ADDR_LEN);
    args.insert(args.end(), operands.begin(), operands.end());
    const auto r = h().call("hu_browse", args);
    return r && r->size() == 1 ? r->at(0) : -1;
  }
  int phone_call(int i, const std::string &name, const Bytes &args) {
    const auto r = phone(i).call(name, args);
    return r && r->size() == 1 ? r->at(0) : -1;
  }
  static std::string volume_notif(int label, int code, int volume) {
    return "phone notif l" + std::to_string(label) + " ct " + std::to_string(code) + " event 13 volume " +
           std::to_string(volume);
  }

  void metadata_and_notifications();
  void browsing();
  void absolute_volume();

  StackGroup group_{3};
  TopTable th_{group_.at(0)};
  BtvirtPeer spare_;
  BD_ADDR addr_[3] = {};
  size_t answered_[3] = {};
  bool started_ = false;
};

// Each phone's track texts, play status and track change reach the table
// about that phone alone.
void HeadUnitEndToEnd::metadata_and_notifications() {
  // P2 pauses its player; P1 plays on.
  ASSERT_EQ(phone_call(2, "rc_phone_change", Bytes{AVRC_EVT_PLAY_STATUS_CHANGE}), 0);
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(request(i, kAvrcpElementAttributes), 0);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<HalEvent> got = awaited(i, "element_attr_cb");
    ASSERT_EQ(got.size(), 1u) << notes(phone(i)) << ::testing::PrintToString(th_.avrcp_events());
    ASSERT_FALSE(got[0].values.empty());
    EXPECT_EQ(got[0].values[0], 7);
    EXPECT_EQ(attr_text(got[0].values, 0, AVRC_MEDIA_ATTR_ID_TITLE),
              rc_rich_title(static_cast<uint8_t>(i - 1)).substr(0, 254));
    EXPECT_EQ(attr_text(got[0].values, 0, 4), kRcFullTrack[4]);
  }
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(request(i, kAvrcpPlayStatus), 0);
  for (int i = 1; i <= 2; ++i) EXPECT_TRUE(event(i, "play_status_cb", {215000, 61000, i})) << i;

  // A track registration on each phone; each phone's change is heard for
  // that phone only.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(request(i, kAvrcpRegister, {AVRC_EVT_TRACK_CHANGE, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(event(i, "notification_cb", notif(AVRC_EVT_TRACK_CHANGE, 0))) << i;
  }
  // The CHANGED answers about phone i's track.
  const auto track_changes = [&](int i) {
    size_t n = 0;
    for (const std::vector<int> &v : values_of(i, "notification_cb")) n += v.at(0) == AVRC_EVT_TRACK_CHANGE && v.at(1) == 1;
    return n;
  };
  ASSERT_EQ(phone_call(2, "rc_phone_change", Bytes{AVRC_EVT_TRACK_CHANGE}), 1);
  EXPECT_TRUE(event(2, "notification_cb", notif(AVRC_EVT_TRACK_CHANGE, 1, {0, 0, 0, 0, 0, 0, 0, 2})));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(track_changes(1), 0u) << "P2's change reached P1's registration";
  ASSERT_EQ(phone_call(1, "rc_phone_change", Bytes{AVRC_EVT_TRACK_CHANGE}), 1);
  EXPECT_TRUE(event(1, "notification_cb", notif(AVRC_EVT_TRACK_CHANGE, 1, {0, 0, 0, 0, 0, 0, 0, 2})));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(track_changes(2), 1u) << "P1's change reached P2's registration";
}

// Both phones browsed, their requests interleaved: each phone's player
// (with its own play status), folders, tracks, path, attributes and
// played track reach the table about that phone.
void HeadUnitEndToEnd::browsing() {
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(browse(i, kHuGetFolderItem, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(event(i, "get_foledr_item_end_cb", {4, 1})) << notes(phone(i));
    std::vector<int> player{kRcUidCounter, kRcPlayerId, 0x006A, 1, 0, i /* P2 paused */,
                            static_cast<int>(strlen(kRcPlayerName))};
    player.insert(player.end(), kRcPlayerName, kRcPlayerName + strlen(kRcPlayerName));
    EXPECT_EQ(values_of(i, "get_foledr_item_player_cb"), std::vector<std::vector<int>>{player});
  }
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(browse(i, kHuSetBrowsedPlayer, {1, 0}), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(event(i, "set_browsed_player_cb", {kRcUidCounter, 0x006A, 3, 0, 0})) << i << notes(phone(i));
  // P1 goes into "Artists", P2 stays at the root.
  ASSERT_EQ(browse(1, kHuChangePath, {1, 7, 0, 1}), 0);
  EXPECT_TRUE(event(1, "change_path_cb", {})) << notes(phone(1));
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(browse(i, kHuGetFolderItem, {1, 0, 0, 0, 0, 20, 0, 0, 0}), 0);
  EXPECT_TRUE(event(1, "get_foledr_item_end_cb", {4, 2})) << notes(phone(1));
  EXPECT_TRUE(event(2, "get_foledr_item_end_cb", {4, 3})) << notes(phone(2));
  // Each folder or media item as "<uid counter> <UID's last byte> <charset>
  // <name>", a track's with " / <title> / <artist>" of its attributes.
  const auto items = [&](int i, const std::string &slot) {
    const bool media = slot == "get_foledr_item_media_cb";
    const size_t name_at = media ? 11 : 12;  // after the type, and a folder's playable flag
    std::vector<std::string> out;
    for (const std::vector<int> &v : values_of(i, slot)) {
      const size_t len = static_cast<size_t>(v.at(name_at));
      const size_t attrs_at = name_at + 1 + len;
      std::string d = std::to_string(v.at(0)) + " " + std::to_string(v.at(8)) + " " + std::to_string(v.at(9)) + " ";
      d.append(v.begin() + static_cast<std::ptrdiff_t>(name_at + 1), v.begin() + static_cast<std::ptrdiff_t>(attrs_at));
      if (media) d += " / " + attr_text(v, attrs_at, 1) + " / " + attr_text(v, attrs_at, 2);
      out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(items(1, "get_foledr_item_media_cb"),
            (std::vector<std::string>{"7 17 106 Nachtfahrt / Nachtfahrt / Die Testband",
                                      "7 18 106 Tunnel / Tunnel / Die Testband"}));
  EXPECT_TRUE(values_of(1, "get_foledr_item_foledr_cb").empty());
  EXPECT_EQ(items(2, "get_foledr_item_foledr_cb"), (std::vector<std::string>{"7 1 106 Artists", "7 2 106 Playlists"}));
  EXPECT_EQ(items(2, "get_foledr_item_media_cb"), std::vector<std::string>{"7 16 106 Intro / Intro / Die Testband"});
  EXPECT_TRUE(values_of(2, "change_path_cb").empty());

  // A track's attributes from each phone, with the UID asked of it.
  ASSERT_EQ(browse(1, kHuGetItemAttr, {7, 0, 0x12}), 0);
  ASSERT_EQ(browse(2, kHuGetItemAttr, {7, 0, 0x10}), 0);
  for (const auto &[i, uid, title] : {std::tuple<int, int, const char *>{1, 0x12, "Tunnel"}, {2, 0x10, "Intro"}}) {
    SCOPED_TRACE(i);
    const std::vector<HalEvent> got = awaited(i, "get_item_attr_cb");
    ASSERT_EQ(got.size(), 1u);
    const std::vector<int> want_uid{0, 0, 0, 0, 0, 0, 0, uid};
    EXPECT_EQ(std::vector<int>(got[0].values.begin(), got[0].values.begin() + 8), want_uid);
    EXPECT_EQ(attr_text(got[0].values, 8, 1), title);
    EXPECT_EQ(attr_text(got[0].values, 8, 2), kRcArtist);
  }
  // Each phone plays the track asked of it.
  ASSERT_EQ(browse(1, kHuPlayItem, {1, 7, 0, 0x11}), 0);
  ASSERT_EQ(browse(2, kHuPlayItem, {1, 7, 0, 0x10}), 0);
  for (const auto &[i, uid] : {std::pair<int, int>{1, 17}, {2, 16}}) {
    ASSERT_TRUE(noted_prefix(phone(i), "phone play l", 1)) << notes(phone(i));
    EXPECT_NE(notes(phone(i)).find(" scope 1 uid " + std::to_string(uid) + " counter 7\n"), std::string::npos)
        << notes(phone(i));
    EXPECT_TRUE(event(i, "play_item_cb", {})) << i;
  }
}

// Each phone registers for H's volume and sets it: ACCEPTED at once, a
// second later its own CHANGED and volume_change_cb about it alone, the
// reserved bit dropped; H's own new volume goes to the phone it names.
void HeadUnitEndToEnd::absolute_volume() {
  const int volume[3] = {0, 0x40, 0x20};
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(phone_call(i, "rc_phone_volume_reg", Bytes{1}), 0);
  for (int i = 1; i <= 2; ++i) EXPECT_TRUE(noted(phone(i), volume_notif(1, kInterim, 102))) << notes(phone(i));
  // P2's byte goes out with the reserved bit set: H takes the volume
  // without it.
  ASSERT_EQ(phone_call(1, "rc_phone_set_volume", Bytes{2, static_cast<uint8_t>(volume[1])}), 0);
  ASSERT_EQ(phone_call(2, "rc_phone_set_volume_raw", Bytes{2, static_cast<uint8_t>(volume[2] | 0x80)}), 0);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(noted(phone(i), "phone volume l2 ct " + std::to_string(kAccepted) + " volume " +
                                    std::to_string(volume[i])))
        << notes(phone(i));
    EXPECT_TRUE(event(i, "volume_change_cb", {volume[i]}, 1, 5s));
    EXPECT_TRUE(noted(phone(i), volume_notif(1, kChanged, volume[i]))) << notes(phone(i));
  }
  // Registered again, each with its own volume; H's new volume for P1 goes
  // to P1 alone.
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(phone_call(i, "rc_phone_volume_reg", Bytes{3}), 0);
  for (int i = 1; i <= 2; ++i) EXPECT_TRUE(noted(phone(i), volume_notif(3, kInterim, volume[i]))) << notes(phone(i));
  Bytes args(addr_[1], addr_[1] + BD_ADDR_LEN);
  args.push_back(0x30);
  EXPECT_EQ(h().call("hu_volume_rsp_slot", args), Bytes{0});
  EXPECT_TRUE(noted(phone(1), volume_notif(3, kChanged, 0x30))) << notes(phone(1));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(noted_prefix(phone(2), "phone notif l3 ct " + std::to_string(kChanged), 1, 100ms)) << notes(phone(2));
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(values_of(i, "volume_change_cb"), std::vector<std::vector<int>>{{volume[i]}});
}

// P1 streams SBC and holds the focus; P2 streams AAC out of focus; while
// both stream, both phones' metadata, notifications, browsing and volume
// are served; P1 suspends and a second later P2 has the focus. The file
// holds P1's decoding, then the fresh decoding of P2's frames from the
// hand-over on; every callback is about the phone that served it. P1
// leaves and P2 is served on.
TEST_F(HeadUnitEndToEnd, TwoPhonesPlayBrowseAndSetTheVolumeWithOneFocus) {
  ASSERT_TRUE(connect_phone(1, kP1Sbc, kFirstSbcSink)) << notes(h()) << notes(phone(1));
  // btvirt forwards ACL data under the sender's handle: H's second link is
  // 0x002B, so P2's link to H must be its second too.
  ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
  ASSERT_EQ(spare_.page(phone(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_TRUE(connect_phone(2, kP2Aac, kSecondAacSink)) << notes(h()) << notes(phone(2));

  ASSERT_EQ(phone(1).call("phone_start", Bytes{kP1Sbc}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(audio(1, BTAV_AUDIO_STATE_FOCUS_STARTED));
  ASSERT_TRUE(th_.wait_a2dp_event("audio_config_cb", addr_[1], {44100, 2}, 1, 5s));
  ASSERT_EQ(h().call("hal_alsa_start", Bytes{0x44, 0xAC, 0, 0}),
            Bytes{1});
  ASSERT_TRUE(stream(1, kP1Sbc, 4000));
  // P2's tones, made ahead for the whole of its stream.
  ASSERT_EQ(phone(2).call("phone_tone", Bytes{kP2Aac, 660 & 0xFF, 660 >> 8, 1500 & 0xFF, 1500 >> 8,
                                              0x30, 0x75, 0, 0}),
            Bytes{1});  // 30 s
  ASSERT_EQ(phone(2).call("phone_start", Bytes{kP2Aac}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(audio(2, BTAV_AUDIO_STATE_STARTED));
  EXPECT_TRUE(th_.a2dp_events_of("audio_config_cb", addr_[2]).empty()) << "P2 is heard out of focus";
  ASSERT_TRUE(stream(2, kP2Aac, 28000));

  // Served while both stream.
  ASSERT_NO_FATAL_FAILURE(metadata_and_notifications());
  ASSERT_NO_FATAL_FAILURE(browsing());
  ASSERT_NO_FATAL_FAILURE(absolute_volume());
  ASSERT_TRUE(phone(2).wait_for("phone_streaming", {}, Bytes{1}, 1s)) << "P2's stream ended before the hand-over";

  // The hand-over.
  ASSERT_TRUE(stream_ended(1, 30s));
  settled();
  const auto suspended = std::chrono::steady_clock::now();
  ASSERT_EQ(phone(1).call("phone_suspend", Bytes{kP1Sbc}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(audio(1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND));
  ASSERT_TRUE(audio(2, BTAV_AUDIO_STATE_FOCUS_STARTED, 1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - suspended, 900ms) << "the focus moved before the second was up";
  EXPECT_TRUE(th_.wait_a2dp_event("audio_config_cb", addr_[2], {48000, 2}, 1, 1s));
  // The table still serves P2 with the focus, and P1 without it.
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(request(i, kAvrcpPlayStatus), 0);
  for (int i = 1; i <= 2; ++i) EXPECT_TRUE(event(i, "play_status_cb", {215000, 61000, i}, 2)) << i;
  // P1 starts again, now out of focus: none of its frames reach the file.
  const std::vector<MediaRecord> focused1 = sent(1);
  ASSERT_EQ(phone(1).call("phone_start", Bytes{kP1Sbc}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(audio(1, BTAV_AUDIO_STATE_STARTED));
  ASSERT_TRUE(stream(1, kP1Sbc, 3000));
  ASSERT_TRUE(stream_ended(1, 30s));
  ASSERT_GT(sent(1).size(), focused1.size() + 20) << "P1 did not stream out of focus";
  ASSERT_TRUE(stream_ended(2, 40s));
  settled();
  const Bytes file = h().call("hal_alsa_stop", {}, nullptr, 60s).value_or(Bytes{});

  // The file: P1's decoding while it had the focus, then the fresh decoding
  // of P2's frames from the hand-over on.
  Bytes part1, part2;
  ASSERT_NO_FATAL_FAILURE(expect_handed_over_file(file, focused1, sent(2), true, &part1, &part2));
  expect_tones(part1, 44100, kPhoneTone, "P1's part");
  expect_tones(part2, 48000, kTonesB, "P2's part");

  // Every call of the controller table was about one of the two phones.
  std::map<std::vector<uint8_t>, size_t> by_peer;
  for (const HalEvent &e : th_.avrcp_events()) ++by_peer[e.address];
  EXPECT_EQ(by_peer.size(), 2u) << ::testing::PrintToString(th_.avrcp_events());

  // P1 leaves while P2's registrations stand, each way: its AVRCP closes
  // with it, and P2 is still served, its registrations, volume and
  // browsing as before.
  ASSERT_EQ(phone_call(2, "rc_phone_volume_reg", Bytes{5}), 0);
  EXPECT_TRUE(noted(phone(2), volume_notif(5, kInterim, 0x20))) << notes(phone(2));
  ASSERT_EQ(request(2, kAvrcpRegister, {AVRC_EVT_PLAY_STATUS_CHANGE, 0, 0, 0, 0}), 0);
  EXPECT_TRUE(event(2, "notification_cb", notif(AVRC_EVT_PLAY_STATUS_CHANGE, 0)));
  ASSERT_EQ(th_.a2dp_disconnect(addr_[1]), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[1],
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
  EXPECT_TRUE(event(1, "connection_state_cb", {0, 18}));
  ASSERT_EQ(phone_call(2, "rc_phone_set_volume", Bytes{6, 0x10}), 0);
  EXPECT_TRUE(event(2, "volume_change_cb", {0x10}, 1, 5s));
  EXPECT_TRUE(noted(phone(2), volume_notif(5, kChanged, 0x10))) << notes(phone(2));
  ASSERT_EQ(phone_call(2, "rc_phone_change", Bytes{AVRC_EVT_PLAY_STATUS_CHANGE}), 1);  // playing again
  EXPECT_TRUE(event(2, "notification_cb", notif(AVRC_EVT_PLAY_STATUS_CHANGE, 1, {1})));
  ASSERT_EQ(browse(2, kHuGetFolderItem, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0);
  EXPECT_TRUE(event(2, "get_foledr_item_end_cb", {4, 1}, 2)) << notes(phone(2));
  EXPECT_EQ(th_.avrcp_events_of("volume_change_cb", addr_[1]).size(), 1u);
  ASSERT_EQ(th_.a2dp_disconnect(addr_[2]), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[2],
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
}

}  // namespace
}  // namespace qxtest
