// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The A2DP HAL between whole stacks on btvirt: the head unit H runs through
// the top table and its "a2dp_sink" table, as the product drives it, with a
// recording sink table; the test phone P (a2dp_test_phone.h) is a source on
// its own AVDTP layer. H connects to P through the connect queue, P plays,
// and the PCM H's decoded_data_cb got is the bare library's decoding of the
// frames P sent; the focus states, the suspend and the close reach the sink
// table; H's pools are back at their baseline and every log passes tshark.
// With two phones on one btvirt, the PCM file follows the focus from one
// phone's tones to the other's, setfocus moves it, and a third phone is
// refused while both blocks are taken.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "a2d_api.h"
#include "a2d_int.h"
#include "a2dp_pcm_file.h"
#include "a2dp_streams.h"
#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "bt_av.h"
#include "btif_av.h"
#include "btif_profile_queue.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "process_holdings.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- In H's process ----

// The pools are read on the serving thread: they are also checked while the
// adapter is off, when no stack task runs.
PoolUse g_hal_pools{};
QXTEST_PRODUCT_CALL(hal_pools_mark) {
  g_hal_pools = pools_in_use();
  return Bytes{1};
}
// A pool off its baseline is logged by id, once per change while it is awaited.
QXTEST_PRODUCT_CALL(hal_pools_back) {
  static PoolUse logged{};
  const PoolUse now = pools_in_use();
  if (now != g_hal_pools && now != logged)
    for (size_t id = 0; id < now.size(); ++id)
      if (now[id] != g_hal_pools[id])
        fprintf(stderr, "H pool %zu: %u in use, baseline %u\n", id, unsigned{now[id]}, unsigned{g_hal_pools[id]});
  logged = now;
  return Bytes{now == g_hal_pools};
}
// Threads and descriptors of H's process, with its pools.
size_t g_hal_threads = 0;
size_t g_hal_fds = 0;
QXTEST_STACK_CALL(hal_holdings_mark) {
  g_hal_pools = pools_in_use();
  g_hal_threads = threads_now();
  g_hal_fds = proc_entries("/proc/self/fd");
  return Bytes{1};
}
QXTEST_STACK_CALL(hal_holdings_back) {
  return Bytes{pools_in_use() == g_hal_pools && threads_now() == g_hal_threads &&
               proc_entries("/proc/self/fd") == g_hal_fds};
}
// H's log from the mark on: "hal_log_has" needle -> the lines holding it.
std::unique_ptr<LogCapture> g_hal_log;
QXTEST_PRODUCT_CALL(hal_log_mark) {
  g_hal_log = std::make_unique<LogCapture>();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(hal_log_has) {
  return Bytes{static_cast<uint8_t>(g_hal_log ? g_hal_log->count(std::string(args.begin(), args.end())) : 0)};
}
// -> the lines since the mark, for a failure's message.
QXTEST_PRODUCT_CALL(hal_log_dump) {
  const std::string d = g_hal_log ? g_hal_log->dump() : "";
  return Bytes(d.begin(), d.end());
}
// -> 1 once the A/V layer has registered both streams of the HAL.
QXTEST_STACK_CALL(hal_registered) {
  return Bytes{btif_av_handle_to_idx(0x41, false) == 0 && btif_av_handle_to_idx(0x42, false) == 1};
}

// Another profile's connect for the same phone, queued behind the A2DP one:
// "hal_queue_other" addr(6) -> status(1); "hal_queue_other_result" ->
// {called(1), skip(1)}. Carried out, it only moves the queue on.
std::atomic<int> g_other_called{0}, g_other_skip{0};
int other_connect(BD_ADDR bd_addr, uint16_t uuid, bool skip) {
  g_other_skip = skip;
  g_other_called = 1;
  if (!skip) btif_queue_advance(bd_addr, uuid);
  return 0;
}
QXTEST_PRODUCT_CALL(hal_queue_other) {
  g_other_called = 0;
  g_other_skip = 0;
  return Bytes{static_cast<uint8_t>(btif_queue_connect(0x111F, args.data(), other_connect))};
}
QXTEST_PRODUCT_CALL(hal_queue_other_result) {
  return Bytes{static_cast<uint8_t>(g_other_called.load()), static_cast<uint8_t>(g_other_skip.load())};
}

// ---- In P's process: its A2DP source record ----

// [anything]: the record is only deleted
uint32_t g_source_record = 0;
QXTEST_STACK_CALL(phone_source_record) {
  if (g_source_record != 0) SDP_DeleteRecord(g_source_record);
  g_source_record = 0;
  if (!args.empty()) return Bytes{0};
  g_source_record = SDP_CreateRecord();
  A2D_Init();
  return Bytes{static_cast<uint8_t>(A2D_AddRecord(0x110A, "Audio Source", nullptr, 1, g_source_record))};
}

StackHost::Options hal_btvirt_options() {
  StackHost::Options o = av_btvirt_options();
  o.through_top_table = true;
  // The top table's bring-up writes the default link policy, which btvirt
  // does not know.
  o.allowed_unknown.push_back(0x0810);
  return o;
}

class A2dpHalOverBtvirt : public AvBtvirtPair {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, hal_btvirt_options())) << error;
    ASSERT_EQ(p().call("phone_up", phone_up_args_), Bytes{1});
    ASSERT_EQ(p().call("phone_source_record"), Bytes{0});
    ASSERT_EQ(h().call("hal_pools_mark"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_TRUE(h().wait_for("hal_registered", {}, Bytes{1}, 30s)) << "the streams were not registered";
    memcpy(p_addr_, p().address(), BD_ADDR_LEN);
  }
  RemoteStack &h() { return pair_.a(); }
  RemoteStack &p() { return pair_.b(); }

  // H's user accepts a pairing that the phone's connection may ask for,
  // while waiting for `slot` with `values`.
  // `times` such calls in all.
  bool wait_answering(const std::string &slot, const std::vector<int> &values, size_t times = 1,
                      std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (th_.wait_a2dp_event(slot, p_addr_, values, times, 200ms)) return true;
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", p_addr_);
      for (; answered_ < asks.size(); ++answered_) {
        const HalEvent &ask = asks[answered_];
        th_.ssp_reply(p_addr_, ask.values.at(1), true, static_cast<uint32_t>(ask.values.at(2)));
      }
    }
    return false;
  }
  // P's end point that H opened, from P's notes; 0 when none.
  uint8_t opened_end_point() {
    const std::string n = notes(p());
    const size_t at = n.find("phone open h");
    return at == std::string::npos ? 0 : static_cast<uint8_t>(std::stoi(n.substr(at + 12)));
  }

  // P streams from its end point `ep` for `ms`; the PCM H decoded is the
  // bare decoding of every frame P sent, with P's tone on each channel.
  // `aac`: the codec P's frames must carry; unset, whichever they carry.
  void stream_and_check(uint8_t ep, int rate, uint32_t ms, bool through_alsa = false,
                        std::optional<bool> aac_wanted = std::nullopt) {
    th_.a2dp_pcm();
    if (through_alsa) {
      const uint32_t r = static_cast<uint32_t>(rate);
      ASSERT_EQ(h().call("hal_alsa_start", Bytes{static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
                                                static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 24)}),
                Bytes{1});
    }
    ASSERT_EQ(p().call("phone_stream", Bytes{ep, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 0, 0}),
              Bytes{1});
    ASSERT_TRUE(p().wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(ms) + 20s));
    // H has decoded what P sent once its PCM stops growing.
    bool settled = false;
    const Bytes delivered = settled_pcm(th_, &settled);
    ASSERT_TRUE(settled) << "H's PCM kept growing after P stopped";
    const std::vector<MediaRecord> sent =
        parse_media_records(p().call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
    ASSERT_FALSE(sent.empty());
    const Bytes got = through_alsa ? h().call("hal_alsa_stop", {}, nullptr, 60s).value_or(Bytes{}) : delivered;
    if (through_alsa) {
      EXPECT_EQ(got, delivered) << "the file holds what decoded_data_cb got";
    }
    // An SBC payload begins with its header byte, then the frame's sync
    // word; an AAC one is one AudioMuxElement.
    const bool aac = !(sent[0].payload.size() > 1 && sent[0].payload[1] == 0x9C);
    if (aac_wanted) {
      EXPECT_EQ(aac, *aac_wanted) << "P sent another codec's frames";
    }
    const Bytes want = bare_decode(sent, aac);
    ASSERT_GT(got.size(), want.size() / 2) << "too little PCM came";
    ASSERT_LE(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the PCM differs from the bare decoding";
    for (int ch = 0; ch < 2; ++ch) {
      const ToneReading t = read_tone(got, 2, ch, rate);
      const double hz = ch == 0 ? kPhoneTone.left_hz : kPhoneTone.right_hz;
      EXPECT_NEAR(t.hz, hz, hz * 0.03) << "channel " << ch;
      EXPECT_NEAR(t.level, kPhoneTone.amplitude / 1.41421356, 0.03) << "channel " << ch;
    }
  }
  void pools_back(int line = __builtin_LINE()) {
    EXPECT_TRUE(h().wait_for("hal_pools_back", {}, Bytes{1}, 30s))
        << "a pool of H is not back at its baseline (line " << line << ")";
  }

  // H connects to P for the `nth` time and P plays for `ms`; the end point
  // P opened, 0 when it did not come that far.
  uint8_t connect_and_play(uint32_t ms, size_t nth) {
    if (th_.a2dp_connect(p_addr_) != 0) return 0;
    if (!wait_answering("connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTED, 0}, nth)) return 0;
    if (!noted_prefix(p(), "phone open h")) return 0;
    const uint8_t ep = opened_end_point();
    if (p().call("phone_start", Bytes{ep}) != Bytes{AVDT_SUCCESS}) return 0;
    if (!th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_STARTED}, nth)) return 0;
    const std::vector<HalEvent> cfg = th_.a2dp_events_of("audio_config_cb", p_addr_);
    if (cfg.size() != nth) return 0;
    stream_and_check(ep, cfg.back().values.at(0), ms);
    return ep;
  }

  TopTable th_{pair_.a()};
  BD_ADDR p_addr_ = {};
  size_t answered_ = 0;
  Bytes phone_up_args_;  // P's end points: all of them unless set before SetUp
};

// The phone H connects to: one with every end point, whose AAC H prefers,
// and one without AAC.
struct OutgoingPhone {
  const char *name;
  Bytes up_args;
  uint8_t ep;  // the end point H opens
  bool aac;
};
void PrintTo(const OutgoingPhone &phone, std::ostream *os) { *os << phone.name; }
class A2dpHalOutgoingOverBtvirt : public A2dpHalOverBtvirt, public ::testing::WithParamInterface<OutgoingPhone> {
 protected:
  void SetUp() override {
    phone_up_args_ = GetParam().up_args;
    A2dpHalOverBtvirt::SetUp();
  }
};

TEST_P(A2dpHalOutgoingOverBtvirt, OutgoingConnectPlaysTheBareDecodingAndCloseReportsALocalCause) {
  ASSERT_EQ(th_.a2dp_connect(p_addr_), 0);
  ASSERT_TRUE(wait_answering("connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTED, 0}))
      << notes(h()) << notes(p());
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_, {BTAV_CONNECTION_STATE_CONNECTING, 0}, 1, 1s));
  ASSERT_TRUE(noted_prefix(p(), "phone open h")) << notes(p());
  const uint8_t ep = opened_end_point();
  ASSERT_NE(ep, 0);

  // P plays: H reports the focus and the configuration, 44.1 kHz stereo of
  // the end point H chose.
  ASSERT_EQ(p().call("phone_start", Bytes{ep}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_STARTED}));
  const std::vector<HalEvent> cfg = th_.a2dp_events_of("audio_config_cb", p_addr_);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(ep, GetParam().ep) << "H opened another end point of P's";
  EXPECT_EQ(cfg[0].values, (std::vector<int>{44100, 2}));
  ASSERT_NO_FATAL_FAILURE(stream_and_check(ep, 44100, 10000, true, GetParam().aac));

  // P suspends and starts again; H closes: DISCONNECTING at once,
  // DISCONNECTED with a local cause when the close completes.
  ASSERT_EQ(p().call("phone_suspend", Bytes{ep}), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND}));
  ASSERT_EQ(p().call("phone_start", Bytes{ep}), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_STARTED}, 2));
  ASSERT_EQ(th_.a2dp_disconnect(p_addr_), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_, {BTAV_CONNECTION_STATE_DISCONNECTING, 0}));
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_,
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}))
      << notes(h());
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  pools_back();
}

INSTANTIATE_TEST_SUITE_P(Phones, A2dpHalOutgoingOverBtvirt,
                         ::testing::Values(OutgoingPhone{"Aac44", Bytes{}, 2, true},
                                           OutgoingPhone{"Sbc44", Bytes{0x7F, 0x03, 1}, 1, false}),
                         [](const ::testing::TestParamInfo<OutgoingPhone> &info) {
                           return std::string(info.param.name);
                         });

// P opens AAC at 48 kHz to H's AAC sink (SEID 2 of the first stream) and
// plays; its disconnect is a remote cause.
TEST_F(A2dpHalOverBtvirt, IncomingAacPlaysAndThePhonesDisconnectIsARemoteCause) {
  const Bytes to_h = addr_bytes(h().address());
  ASSERT_EQ(p().call("phone_connect", to_h), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(wait_answering("connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTING, 0})) << notes(h());
  ASSERT_TRUE(noted(p(), "phone connect h0 err 0")) << notes(p());
  ASSERT_EQ(p().call("phone_discover", to_h), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p(), "phone discover h0 err 0")) << notes(p());
  Bytes open = to_h;
  open.insert(open.end(), {4, 2});
  ASSERT_EQ(p().call("phone_open", open), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_, {BTAV_CONNECTION_STATE_CONNECTED, 0}))
      << notes(h()) << notes(p());
  ASSERT_EQ(p().call("phone_start", Bytes{4}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_STARTED}));
  EXPECT_TRUE(th_.wait_a2dp_event("audio_config_cb", p_addr_, {48000, 2}, 1, 1s));
  ASSERT_NO_FATAL_FAILURE(stream_and_check(4, 48000, 2000));
  ASSERT_EQ(p().call("phone_disconnect", to_h), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_,
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_REMOTE_CAUSE}))
      << notes(h());
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  pools_back();
}

// A phone without an A2DP record: the page-scan report first, then
// DISCONNECTED with the remote device down, and the queue drops the phone's
// other connect.
TEST_F(A2dpHalOverBtvirt, PhoneWithoutARecordIsReportedDown) {
  ASSERT_EQ(p().call("phone_source_record", Bytes{0}), Bytes{0});
  ASSERT_EQ(th_.a2dp_connect(p_addr_), 0);
  ASSERT_EQ(h().call("hal_queue_other", addr_bytes(p_addr_)), Bytes{0});
  ASSERT_TRUE(wait_answering("connection_state_cb", {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_RMT_DEV_DOWN}))
      << notes(h());
  // The link's failure is reported before the stream's.
  bool paged = false;
  for (const HalEvent &e : th_.top_events_before_a2dp("connection_state_cb", p_addr_,
                                                      {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_RMT_DEV_DOWN}))
    paged = paged || (e.slot == "acl_state_changed_cb" && e.address == addr_bytes(p_addr_) &&
                      e.values == std::vector<int>{0, 3});
  EXPECT_TRUE(paged) << "no page-scan report before DISCONNECTED";
  EXPECT_TRUE(h().wait_for("hal_queue_other_result", {}, Bytes{1, 1}, 10s))
      << "the phone's other connect was not dropped: " << ::testing::PrintToString(h().call("hal_queue_other_result"));
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  pools_back();
}

// cleanup_sink stops the media task and the service; after it H holds the
// threads, descriptors and pools it held before the init, and an init in
// the same process plays a new stream.
TEST_F(A2dpHalOverBtvirt, CleanupThenInitAgainPlaysANewStream) {
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  ASSERT_EQ(h().call("hal_holdings_mark"), Bytes{1});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(p().call("notes_clear"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_TRUE(h().wait_for("hal_registered", {}, Bytes{1}, 30s));
    ASSERT_NE(connect_and_play(2500, static_cast<size_t>(run) + 1), 0)
        << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", nullptr)) << notes(p());
    EXPECT_EQ(th_.a2dp_cleanup(), 0);
    EXPECT_TRUE(h().wait_for("hal_holdings_back", {}, Bytes{1}, 30s)) << "H holds more than before the init";
    EXPECT_TRUE(noted_prefix(p(), "phone close_ind h")) << notes(p());
  }
}

// H is disabled through the top table while P streams: P is reported
// DISCONNECTED, the media task's queue empties and H's pools are back at
// their baseline; enabled again, H connects to P and P plays again.
TEST_F(A2dpHalOverBtvirt, DisableWhileStreamingDropsThePeerAndEnablePlaysAgain) {
  // The baseline is the one taken before the sink's init: the disable takes
  // the A/V layer's streams with it, which the init had registered.
  ASSERT_EQ(th_.a2dp_connect(p_addr_), 0);
  ASSERT_TRUE(wait_answering("connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTED, 0})) << notes(h()) << notes(p());
  ASSERT_TRUE(noted_prefix(p(), "phone open h")) << notes(p());
  const uint8_t ep = opened_end_point();
  ASSERT_EQ(p().call("phone_start", Bytes{ep}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(th_.wait_a2dp_event("audio_state_cb", p_addr_, {BTAV_AUDIO_STATE_FOCUS_STARTED}));
  const uint32_t ms = 6000;
  th_.a2dp_pcm();
  ASSERT_EQ(p().call("phone_stream", Bytes{ep, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 0, 0}),
            Bytes{1});
  bool plays = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !plays && std::chrono::steady_clock::now() < end;) {
    plays = !th_.a2dp_pcm().empty();
    if (!plays) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(plays) << "P's stream does not play";

  ASSERT_EQ(th_.disable(), 0);
  bool down = false;
  for (const HalEvent &e : th_.a2dp_events_of("connection_state_cb", p_addr_))
    down = down || e.values.at(0) == BTAV_CONNECTION_STATE_DISCONNECTED;
  EXPECT_TRUE(down) << "P not reported DISCONNECTED by the disable: "
                    << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", p_addr_));
  // The media task's queued packets are pool buffers: the pools back at
  // their baseline say the queue is empty, and no PCM comes after it.
  pools_back();
  th_.a2dp_pcm();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(th_.a2dp_pcm().empty()) << "PCM decoded after the disable";
  ASSERT_TRUE(p().wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(ms) + 20s));

  ASSERT_EQ(th_.enable(), 0);
  ASSERT_TRUE(h().wait_for("hal_registered", {}, Bytes{1}, 30s)) << "the streams were not registered again";
  ASSERT_EQ(p().call("notes_clear"), Bytes{1});
  ASSERT_NE(connect_and_play(2500, 2), 0)
      << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", nullptr)) << notes(p());
  ASSERT_EQ(th_.a2dp_disconnect(p_addr_), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", p_addr_,
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  pools_back();
}

// ---- Three stacks: H and two phones, one focus ----

class A2dpFocusOverBtvirt : public AvBtvirtNotes {
 protected:
  explicit A2dpFocusOverBtvirt(size_t stacks = 3) : group_{stacks} {}
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error, hal_btvirt_options())) << error;
    for (int i = 1; i < static_cast<int>(group_.size()); ++i) {
      ASSERT_EQ(group_.at(i).call("phone_up"), Bytes{1});
      ASSERT_EQ(group_.at(i).call("phone_source_record"), Bytes{0});
      memcpy(addr_[i], group_.at(i).address(), BD_ADDR_LEN);
    }
    ASSERT_EQ(h().call("hal_pools_mark"), Bytes{1});
    ASSERT_EQ(th_.a2dp_init(2), 0);
    ASSERT_TRUE(h().wait_for("hal_registered", {}, Bytes{1}, 30s));
  }
  void TearDown() override {
    EXPECT_EQ(th_.a2dp_cleanup(), 0);
    EXPECT_TRUE(h().wait_for("hal_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    for (size_t i = 0; i < group_.size(); ++i)
      EXPECT_EQ(tshark_problems(group_.at(i).btsnoop_path()), std::vector<std::string>{}) << "stack " << i;
  }
  RemoteStack &h() { return group_.at(0); }
  RemoteStack &phone(int i) { return group_.at(static_cast<size_t>(i)); }

  // H connects to phone i, answering its pairing; P's end point H opened.
  uint8_t connect(int i) {
    if (th_.a2dp_connect(addr_[i]) != 0) return 0;
    size_t answered = 0;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (th_.wait_a2dp_event("connection_state_cb", addr_[i], {BTAV_CONNECTION_STATE_CONNECTED, 0}, 1, 200ms)) {
        if (!noted_in(phone(i), "phone open h")) return 0;
        const std::optional<Bytes> r = phone(i).call("notes_all");
        const std::string n = r ? std::string(r->begin(), r->end()) : "";
        return static_cast<uint8_t>(std::stoi(n.substr(n.find("phone open h") + 12)));
      }
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", addr_[i]);
      for (; answered < asks.size(); ++answered)
        th_.ssp_reply(addr_[i], asks[answered].values.at(1), true, static_cast<uint32_t>(asks[answered].values.at(2)));
    }
    return 0;
  }
  static bool noted_in(RemoteStack &s, const std::string &prefix) {
    return s.wait_for("notes_count_prefix", Bytes(prefix.begin(), prefix.end()), Bytes{1}, 30s);
  }
  bool state(int i, int audio, size_t times = 1, std::chrono::milliseconds limit = 30s) {
    return th_.wait_a2dp_event("audio_state_cb", addr_[i], {audio}, times, limit);
  }
  size_t count(int i, int audio) {
    size_t n = 0;
    for (const HalEvent &e : th_.a2dp_events_of("audio_state_cb", addr_[i])) n += e.values == std::vector<int>{audio};
    return n;
  }

  // btvirt forwards ACL data under the sender's handle: H's n-th link is
  // 0x0029 + n, so phone i's link to H must be its n-th too. Bare
  // controllers page it first and keep their links.
  void take_handles(int i, int links) {
    for (int n = 0; n < links; ++n) {
      spares_.push_back(std::make_unique<BtvirtPeer>());
      ASSERT_TRUE(spares_.back()->open(group_.btvirt().socket_path()));
      ASSERT_EQ(spares_.back()->page(phone(i).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    }
  }
  // Phone i connects to H and opens its end point `ep` to H's end point
  // `seid`, H's user accepting the pairing; true once H reports CONNECTED.
  bool incoming(int i, uint8_t ep, uint8_t seid) {
    const Bytes to_h = addr_bytes(h().address());
    if (phone(i).call("phone_connect", to_h) != Bytes{AVDT_SUCCESS}) return false;
    if (!answering(i, "connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTING, 0})) return false;
    if (!noted_in(phone(i), "phone connect h0 err 0")) return false;
    if (phone(i).call("phone_discover", to_h) != Bytes{AVDT_SUCCESS}) return false;
    if (!noted_in(phone(i), "phone discover h0 err 0")) return false;
    Bytes open = to_h;
    open.insert(open.end(), {ep, seid});
    if (phone(i).call("phone_open", open) != Bytes{AVDT_SUCCESS}) return false;
    return th_.wait_a2dp_event("connection_state_cb", addr_[i], {BTAV_CONNECTION_STATE_CONNECTED, 0});
  }
  // Waits for `slot` with `values` for phone i, answering H's pairing
  // requests for it meanwhile.
  bool answering(int i, const std::string &slot, const std::vector<int> &values, std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (th_.wait_a2dp_event(slot, addr_[i], values, 1, 200ms)) return true;
      const std::vector<HalEvent> asks = th_.events_of("ssp_request_cb", addr_[i]);
      for (; answered_[i] < asks.size(); ++answered_[i])
        th_.ssp_reply(addr_[i], asks[answered_[i]].values.at(1), true,
                      static_cast<uint32_t>(asks[answered_[i]].values.at(2)));
    }
    return false;
  }
  size_t configs(int i) { return th_.a2dp_events_of("audio_config_cb", addr_[i]).size(); }
  // Phone i streams from `ep` for `ms` (at once; the pacer runs on its own).
  bool stream(int i, uint8_t ep, uint32_t ms) {
    return phone(i).call("phone_stream", Bytes{ep, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8),
                                               static_cast<uint8_t>(ms >> 16), 0}) == Bytes{1};
  }
  bool stream_ended(int i, std::chrono::seconds limit) {
    return phone(i).wait_for("phone_streaming", {}, Bytes{0}, limit);
  }
  std::vector<MediaRecord> sent(int i) {
    return parse_media_records(phone(i).call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
  }
  Bytes settled_pcm() {
    bool settled = false;
    Bytes pcm = qxtest::settled_pcm(th_, &settled);
    EXPECT_TRUE(settled) << "H's PCM kept growing";
    return pcm;
  }

  StackGroup group_;
  BtvirtPeer spare_;
  std::vector<std::unique_ptr<BtvirtPeer>> spares_;
  TopTable th_{group_.at(0)};
  BD_ADDR addr_[4] = {};
  size_t answered_[4] = {};
};

// P1 holds the focus; P2's start is reported as a start out of focus; P1's
// suspend hands the focus to P2 one second later (with P2's configuration);
// setfocus moves it at once.
TEST_F(A2dpFocusOverBtvirt, TheFocusMovesToTheOtherStreamingPhone) {
  const uint8_t ep1 = connect(1);
  ASSERT_NE(ep1, 0);
  // btvirt forwards ACL data under the sender's handle: H's second link is
  // 0x002B, so P2's link to H must be its second too.
  ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
  ASSERT_EQ(spare_.page(phone(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  const uint8_t ep2 = connect(2);
  ASSERT_NE(ep2, 0);
  ASSERT_EQ(phone(1).call("phone_start", Bytes{ep1}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_STARTED));
  ASSERT_EQ(phone(2).call("phone_start", Bytes{ep2}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(state(2, BTAV_AUDIO_STATE_STARTED));
  EXPECT_TRUE(th_.a2dp_events_of("audio_config_cb", addr_[2]).empty()) << "P2 is not heard";

  // P1 suspends: P2 has the focus a second later.
  ASSERT_EQ(phone(1).call("phone_suspend", Bytes{ep1}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND));
  ASSERT_TRUE(state(2, BTAV_AUDIO_STATE_FOCUS_STARTED));
  // In order: P1's start, P2's start out of focus, P1's suspend, P2's focus.
  std::vector<std::pair<int, int>> order;
  for (const HalEvent &e : th_.a2dp_events_of("audio_state_cb", nullptr))
    order.emplace_back(e.address == std::vector<uint8_t>(addr_[1], addr_[1] + BD_ADDR_LEN) ? 1 : 2, e.values.at(0));
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, BTAV_AUDIO_STATE_FOCUS_STARTED},
                                                     {2, BTAV_AUDIO_STATE_STARTED},
                                                     {1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND},
                                                     {2, BTAV_AUDIO_STATE_FOCUS_STARTED}}));
  EXPECT_EQ(th_.a2dp_events_of("audio_config_cb", addr_[2]).size(), 1u);

  // setfocus: the focused phone again gives 1; P1, not streaming, takes it
  // back at once; P1 releasing it hands it to the streaming P2.
  EXPECT_EQ(th_.a2dp_setfocus(addr_[2], true), 1);
  EXPECT_EQ(th_.a2dp_setfocus(addr_[1], true), 0);
  EXPECT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_STARTED, 2, 5s));
  EXPECT_EQ(th_.a2dp_setfocus(addr_[1], false), 0);
  EXPECT_TRUE(state(2, BTAV_AUDIO_STATE_FOCUS_STARTED, 2, 5s));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
  }
}

// The phones' tones: P1 plays the phone's own (A), P2 another (B).
constexpr Tone kTonesB{660, 1500, kPhoneTone.amplitude};
constexpr uint8_t kSbc44 = 1, kSbc48 = 3, kAac48 = 4;  // the phone's end points
// H's end points: the first stream's SBC sink, the second stream's SBC and
// AAC sinks.
constexpr uint8_t kFirstSbcSink = 1, kSecondSbcSink = 3, kSecondAacSink = 4;

// P1 (SBC at 44.1 kHz, tones A) and P2 (AAC at 48 kHz unless set otherwise,
// tones B) connect to H, each to a stream of its own; P1 starts and holds
// the focus, P2 starts out of focus.
class A2dpTwoSourcesOverBtvirt : public A2dpFocusOverBtvirt {
 protected:
  void connect_both() {
    ASSERT_TRUE(incoming(1, kSbc44, kFirstSbcSink)) << notes(h()) << notes(phone(1));
    ASSERT_NO_FATAL_FAILURE(take_handles(2, 1));
    ASSERT_TRUE(incoming(2, ep2_, sink2_)) << notes(h()) << notes(phone(2));
    ASSERT_EQ(phone(2).call("phone_tone", Bytes{ep2_, 660 & 0xFF, 660 >> 8, 1500 & 0xFF, 1500 >> 8, 0x40, 0x1F, 0, 0}),
              Bytes{1});  // 8 s
    ASSERT_EQ(phone(1).call("phone_start", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_STARTED));
    ASSERT_TRUE(th_.wait_a2dp_event("audio_config_cb", phone_addr(1), {44100, 2}, 1, 1s));
  }
  const uint8_t *phone_addr(int i) { return addr_[i]; }
  std::string hal_log() {
    const Bytes d = h().call("hal_log_dump", {}, nullptr, 10s).value_or(Bytes{});
    return std::string(d.begin(), d.end());
  }
  void start_second() {
    ASSERT_EQ(phone(2).call("phone_start", Bytes{ep2_}), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(state(2, BTAV_AUDIO_STATE_STARTED));
    EXPECT_EQ(configs(2), 0u) << "P2 is not heard";
  }
  uint8_t ep2_ = kAac48;
  uint8_t sink2_ = kSecondAacSink;
};

// P2's codec in the hand-over: AAC, or SBC as P1 uses, whose media would
// decode if it reached P1's decoder.
struct SecondSource {
  const char *name;
  uint8_t ep;
  uint8_t sink;
  bool aac;
};
class A2dpHandOverOverBtvirt : public A2dpTwoSourcesOverBtvirt, public ::testing::WithParamInterface<SecondSource> {
 protected:
  void SetUp() override {
    ep2_ = GetParam().ep;
    sink2_ = GetParam().sink;
    A2dpTwoSourcesOverBtvirt::SetUp();
  }
};

// P1 streams into the PCM file; P2 streams out of focus and none of its
// media reaches the file; P1 stops and suspends: one second later P2 has the
// focus and its configuration, and after the pre-roll the file goes on with
// the fresh decoding of P2's frames, tones B at 48 kHz.
TEST_P(A2dpHandOverOverBtvirt, TheHandOverSwitchesTheFileFromTonesAToTonesB) {
  const bool aac = GetParam().aac;
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_EQ(h().call("hal_alsa_start", Bytes{0x44, 0xAC, 0, 0}), Bytes{1});  // 44100
  ASSERT_TRUE(stream(1, kSbc44, 3000));
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(start_second());
  ASSERT_TRUE(stream(2, ep2_, 7000));
  ASSERT_TRUE(stream_ended(1, 30s));
  settled_pcm();

  const auto suspended = std::chrono::steady_clock::now();
  ASSERT_EQ(phone(1).call("phone_suspend", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND));
  ASSERT_TRUE(state(2, BTAV_AUDIO_STATE_FOCUS_STARTED, 1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - suspended, 900ms) << "the focus moved before the second was up";
  EXPECT_TRUE(th_.wait_a2dp_event("audio_config_cb", addr_[2], {48000, 2}, 1, 1s));
  ASSERT_TRUE(stream_ended(2, 30s));
  settled_pcm();
  const Bytes file = h().call("hal_alsa_stop", {}, nullptr, 60s).value_or(Bytes{});

  // The file: every frame P1 sent, as bare libsbc decodes them, then P2's
  // frames from the first H queued after the hand-over, as a fresh decoder
  // decodes them.
  Bytes part1, part2;
  ASSERT_NO_FATAL_FAILURE(expect_handed_over_file(file, sent(1), sent(2), aac, &part1, &part2));
  expect_tones(part1, 44100, kPhoneTone, "P1's part");
  expect_tones(part2, 48000, kTonesB, "P2's part");
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
}

INSTANTIATE_TEST_SUITE_P(SecondSources, A2dpHandOverOverBtvirt,
                         ::testing::Values(SecondSource{"Aac48", kAac48, kSecondAacSink, true},
                                           SecondSource{"Sbc48", kSbc48, kSecondSbcSink, false}),
                         [](const ::testing::TestParamInfo<SecondSource> &info) { return std::string(info.param.name); });

// setfocus over the air: to the phone out of focus while P1 streams, moving
// it at once with its configuration, after which H plays P2's tones; the
// requests answered 1; a release with the other phone not streaming.
TEST_F(A2dpTwoSourcesOverBtvirt, SetfocusMovesTheFocusAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(start_second());
  ASSERT_EQ(h().call("hal_log_mark"), Bytes{1});
  ASSERT_EQ(th_.a2dp_setfocus(addr_[2], true), 0);
  EXPECT_EQ(count(2, BTAV_AUDIO_STATE_FOCUS_STARTED), 1u) << "setfocus did not report the focus at once";
  ASSERT_TRUE(th_.wait_a2dp_event("audio_config_cb", addr_[2], {48000, 2}, 1, 1s));
  // H now plays P2 only, with the decoder of P2's configuration.
  th_.a2dp_pcm();
  ASSERT_TRUE(stream(1, kSbc44, 2000));
  ASSERT_TRUE(stream(2, kAac48, 2000));
  ASSERT_TRUE(stream_ended(1, 30s));
  ASSERT_TRUE(stream_ended(2, 30s));
  const Bytes pcm = settled_pcm();
  ASSERT_GT(pcm.size(), 48000u * 4 / 2) << "P2 is not heard";
  expect_tones(pcm, 48000, kTonesB, "after setfocus");

  const uint8_t unknown[BD_ADDR_LEN] = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  struct Case {
    const char *what;
    const uint8_t *addr;
    bool on;
    int want;
  };
  for (const Case &c : {Case{"the focused phone", addr_[2], true, 1}, Case{"an unknown phone", unknown, true, 1},
                        Case{"an unknown phone's release", unknown, false, 1},
                        Case{"a release by the phone out of focus", addr_[1], false, 1}})
    EXPECT_EQ(th_.a2dp_setfocus(c.addr, c.on), c.want) << c.what;

  // P1 no longer streams: P2's release finds no other playing source and
  // keeps the focus.
  ASSERT_EQ(phone(1).call("phone_suspend", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_REMOTE_SUSPEND));
  const size_t states = th_.a2dp_events_of("audio_state_cb", nullptr).size();
  EXPECT_EQ(th_.a2dp_setfocus(addr_[2], false), 0);
  const std::string line = "Have no other playing source";
  EXPECT_EQ(h().call("hal_log_has", Bytes(line.begin(), line.end())), Bytes{1}) << hal_log();
  EXPECT_EQ(th_.a2dp_events_of("audio_state_cb", nullptr).size(), states) << "the release changed a state";
  EXPECT_EQ(th_.a2dp_setfocus(addr_[2], true), 1) << "P2 lost the focus";
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
}

// P1 suspends while P2 streams out of focus: H accepts the suspend at once
// and starts nothing of its own on P1, whose music stays paused; P1's own
// start later is accepted, out of focus.
TEST_F(A2dpTwoSourcesOverBtvirt, ASuspendWhileTheOtherStreamsIsAnsweredAndNotUndone) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(start_second());
  ASSERT_TRUE(stream(2, ep2_, 8000));
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(phone(1).call("phone_suspend", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
  // Answered and accepted (the AVDTP timeout would give error 8), and
  // promptly: a held answer took two seconds and more.
  EXPECT_TRUE(noted_prefix(phone(1), "phone suspend_cfm h1 err 0", 1, 1s)) << notes(phone(1));
  ASSERT_TRUE(noted_prefix(phone(1), "phone suspend_cfm h1 err 0", 1, 10s)) << notes(phone(1));
  std::printf("P1's suspend answered after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND));
  ASSERT_TRUE(state(2, BTAV_AUDIO_STATE_FOCUS_STARTED, 1, 10s));
  // Past H's RC timer (3.5 s), which starts a second stream while another
  // streams.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(count(1, BTAV_AUDIO_STATE_STARTED) + count(1, BTAV_AUDIO_STATE_FOCUS_STARTED), 1u)
      << "H reported P1 started again";
  EXPECT_FALSE(noted_prefix(phone(1), "phone start_ind", 1, 100ms)) << "H started P1's stream itself";

  ASSERT_EQ(phone(1).call("phone_start", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(noted_prefix(phone(1), "phone start_cfm h1 err 0", 2, 5s)) << notes(phone(1));
  EXPECT_TRUE(state(1, BTAV_AUDIO_STATE_STARTED, 1, 5s));
  ASSERT_TRUE(stream_ended(2, 30s));
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
}

// P1 suspends and starts again within the second while P2 streams out of
// focus: P1 keeps the focus, with no state 3 for P2 and no decoder reset (no
// configuration applied again), and H goes on playing P1 alone.
TEST_F(A2dpTwoSourcesOverBtvirt, AStartAgainWithinTheSecondKeepsTheFocus) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(start_second());
  ASSERT_TRUE(stream(2, ep2_, 6000));
  const auto asked = std::chrono::steady_clock::now();
  // P1 starts again from its own suspend confirm, so that no round trip of
  // this process lies between the two.
  ASSERT_EQ(phone(1).call("phone_suspend_restart", Bytes{kSbc44}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted_prefix(phone(1), "phone restart h1 err 0", 1, 10s)) << notes(phone(1));
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND));
  ASSERT_TRUE(state(1, BTAV_AUDIO_STATE_FOCUS_STARTED, 2, 10s));
  std::printf("P1 suspended and started again after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  // Past the hand-over's second, and then some.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count(2, BTAV_AUDIO_STATE_FOCUS_STARTED), 0u) << "the focus went to P2";
  EXPECT_EQ(configs(2), 0u) << "P2's configuration was applied";
  EXPECT_EQ(configs(1), 1u) << "P1's configuration was applied again";
  EXPECT_EQ(th_.a2dp_setfocus(addr_[1], true), 1) << "P1 lost the focus";

  // H plays P1 alone while both stream: the bare decoding of P1's frames.
  th_.a2dp_pcm();
  ASSERT_TRUE(stream(1, kSbc44, 2000));
  ASSERT_TRUE(stream_ended(1, 30s));
  const Bytes pcm = settled_pcm();
  const Bytes want = bare_decode(sent(1), false);
  ASSERT_GT(pcm.size(), want.size() / 2) << "too little of P1 was heard";
  ASSERT_LE(pcm.size(), want.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), want.begin())) << "the PCM is not P1's decoding alone";
  expect_tones(pcm, 44100, kPhoneTone, "P1 after its start again");
  ASSERT_TRUE(stream_ended(2, 30s));
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
}

// Every slot but init and cleanup answers 2 before init.
TEST_F(A2dpFocusOverBtvirt, SlotsAnswerNotReadyBeforeInit) {
  EXPECT_EQ(th_.a2dp_cleanup(), 0);
  EXPECT_EQ(th_.a2dp_connect(addr_[1]), BT_STATUS_NOT_READY);
  EXPECT_EQ(th_.a2dp_disconnect(addr_[1]), BT_STATUS_NOT_READY);
  EXPECT_EQ(th_.a2dp_setfocus(addr_[1], true), BT_STATUS_NOT_READY);
  EXPECT_EQ(th_.a2dp_setfocus(addr_[1], false), BT_STATUS_NOT_READY);
  EXPECT_TRUE(th_.a2dp_events_of("connection_state_cb", nullptr).empty());
  ASSERT_EQ(th_.a2dp_init(2), 0);
  ASSERT_TRUE(h().wait_for("hal_registered", {}, Bytes{1}, 30s));
}

// H, two phones holding both blocks, and a third phone P3.
class A2dpThirdPhoneOverBtvirt : public A2dpFocusOverBtvirt {
 protected:
  A2dpThirdPhoneOverBtvirt() : A2dpFocusOverBtvirt(4) {}
};

// A connect for P3 while both blocks are in use gives DISCONNECTED with 4
// and the queue moves on; P3's own connection is refused at once; a connect
// for a phone that has a block changes nothing, and the queue moves on.
TEST_F(A2dpThirdPhoneOverBtvirt, AThirdPhoneIsRefused) {
  ASSERT_NE(connect(1), 0);
  ASSERT_NO_FATAL_FAILURE(take_handles(2, 1));
  ASSERT_NE(connect(2), 0);
  const size_t reports = th_.a2dp_events_of("connection_state_cb", nullptr).size();

  ASSERT_EQ(th_.a2dp_connect(addr_[3]), 0);
  ASSERT_EQ(th_.a2dp_connect(addr_[1]), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[3], {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_BUSY}));

  // P3 connects by itself: refused, and no block is taken for it.
  ASSERT_NO_FATAL_FAILURE(take_handles(3, 2));
  const Bytes to_h = addr_bytes(h().address());
  ASSERT_EQ(phone(3).call("phone_connect", to_h), Bytes{AVDT_SUCCESS});
  bool refused = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !refused && std::chrono::steady_clock::now() < until;) {
    answering(3, "connection_state_cb", {BTAV_CONNECTION_STATE_CONNECTED, 0}, 1s);
    const std::string prefix = "phone disconnect";
    refused = phone(3).call("notes_count_prefix", Bytes(prefix.begin(), prefix.end())) == Bytes{1};
  }
  EXPECT_TRUE(refused) << notes(phone(3));
  EXPECT_EQ(th_.a2dp_events_of("connection_state_cb", addr_[3]).size(), 1u)
      << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", addr_[3]));
  EXPECT_EQ(th_.a2dp_events_of("connection_state_cb", nullptr).size(), reports + 1)
      << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", nullptr));

  // The queue is free: P2 leaves and is connected again well before the
  // queue's own timeout.
  ASSERT_EQ(th_.a2dp_disconnect(addr_[2]), 0);
  ASSERT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[2],
                                  {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}));
  ASSERT_EQ(th_.a2dp_connect(addr_[2]), 0);
  EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[2], {BTAV_CONNECTION_STATE_CONNECTED, 0}, 2, 12s))
      << ::testing::PrintToString(th_.a2dp_events_of("connection_state_cb", nullptr));
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(th_.a2dp_disconnect(addr_[i]), 0);
  for (int i = 1; i <= 2; ++i)
    EXPECT_TRUE(th_.wait_a2dp_event("connection_state_cb", addr_[i],
                                    {BTAV_CONNECTION_STATE_DISCONNECTED, BT_STATUS_LOCAL_CAUSE}, i == 2 ? 2 : 1));
}

}  // namespace
}  // namespace qxtest
