// ctest: RESOURCE_LOCK=btvirt TIMEOUT=400
// AVDTP streams between whole stacks on btvirt: the test phone P streams
// SBC and AAC from its source end points to the head unit's test sink S,
// both on their own AVDTP layers (a2dp_test_phone.h). Every packet S
// received is checked against what P sent under its RTP sequence number,
// S's decoded PCM against the bare libraries' decoding of the same
// frames, and its tone per channel.
#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "a2dp_test_phone.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class AvdtStreamOverBtvirt : public ::testing::Test {
 protected:
  static void expect_note(RemoteStack &side, const std::string &line, std::chrono::milliseconds limit = 30s) {
    if (side.wait_for("notes_count", text(line), Bytes{1}, limit)) return;
    const auto all = side.call("notes_all").value_or(Bytes{});
    ADD_FAILURE() << "not noted on " << side.address_text() << ": " << line << "\n"
                  << std::string(all.begin(), all.end());
  }
  // P streams from its end point `ph` for `ms` to S's `sh`; every packet S
  // received is the one P sent with its number, none is missing from the
  // first on, and S's PCM is the bare decoding, with the tone.
  static void stream_and_check(RemoteStack &p, RemoteStack &s, uint8_t ph, uint8_t sh, bool aac, int rate,
                               uint32_t ms) {
    start_stream(p, ph, ms);
    wait_stream(p, ms);
    check_stream(p, s, sh, aac, rate, ms);
  }
  static void start_stream(RemoteStack &p, uint8_t ph, uint32_t ms) {
    ASSERT_EQ(p.call("phone_stream", with(Bytes{ph}, {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 0, 0})),
              Bytes{1});
  }
  static void wait_stream(RemoteStack &p, uint32_t ms) {
    ASSERT_TRUE(p.wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(ms) + 20s));
    std::this_thread::sleep_for(500ms);  // the last packets on the air
  }
  static void check_stream(RemoteStack &p, RemoteStack &s, uint8_t sh, bool aac, int rate, uint32_t ms) {
    const auto sent = parse_media_records(p.call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
    const auto got = parse_media_records(s.call("sink_received", Bytes{sh}, nullptr, 60s).value_or(Bytes{}), true);
    ASSERT_GT(got.size(), ms / 50) << "too few packets arrived";
    std::map<uint16_t, const MediaRecord *> by_seq;
    for (const MediaRecord &m : sent) by_seq[m.seq] = &m;
    std::vector<MediaRecord> want;
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) {
        ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[i - 1].seq + 1)) << "a packet was lost at " << i;
      }
      ASSERT_TRUE(by_seq.count(got[i].seq)) << "sequence " << got[i].seq << " was never sent";
      ASSERT_EQ(got[i].payload, by_seq[got[i].seq]->payload) << "sequence " << got[i].seq;
      EXPECT_EQ(got[i].m_pt, kMediaPt);
      want.push_back(*by_seq[got[i].seq]);
    }
    const Bytes pcm = s.call("sink_pcm", Bytes{sh}, nullptr, 60s).value_or(Bytes{});
    const Bytes bare = bare_decode(want, aac);
    ASSERT_FALSE(bare.empty());
    EXPECT_TRUE(pcm == bare) << "PCM " << pcm.size() << " bytes, bare " << bare.size();
    // Past the decoders' start-up.
    const Bytes tail(pcm.begin() + static_cast<long>(std::min<size_t>(pcm.size(), 16384)), pcm.end());
    const ToneReading left = read_tone(tail, 2, 0, rate), right = read_tone(tail, 2, 1, rate);
    EXPECT_NEAR(left.hz, kPhoneTone.left_hz, kPhoneTone.left_hz * 0.03);
    EXPECT_NEAR(right.hz, kPhoneTone.right_hz, kPhoneTone.right_hz * 0.03);
    EXPECT_NEAR(left.level, kPhoneTone.amplitude / std::sqrt(2.0), 0.04);
    EXPECT_NEAR(right.level, kPhoneTone.amplitude / std::sqrt(2.0), 0.04);
  }
  // P and S up with one pair of sinks; P connects and discovers.
  static void phone_connects(RemoteStack &p, RemoteStack &s) {
    ASSERT_EQ(p.call("phone_up"), Bytes{1});
    ASSERT_EQ(s.call("sink_up", Bytes{1}), Bytes{1});
    const Bytes to_s = addr_bytes(s.address());
    ASSERT_EQ(p.call("phone_connect", to_s), Bytes{AVDT_SUCCESS});
    expect_note(p, "phone connect h0 err 0");
    ASSERT_EQ(p.call("phone_discover", to_s), Bytes{AVDT_SUCCESS});
    expect_note(p, "phone discover h0 err 0");
  }
  // In P's log every media packet carries its 12-byte header: 0x80, the
  // payload type, a sequence number one above the last (a stream opened
  // again starts at 1), SSRC 0, 0, 0 and the end point's byte; tshark
  // decodes both logs without a problem.
  static void check_logs(RemoteStack &p, RemoteStack &s) {
    for (RemoteStack *side : {&p, &s}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
    }
    const auto rows = tshark_fields(p.btsnoop_path(), "rtp && hci_h4.direction == 0x00",
                                    {"rtp.version", "rtp.p_type", "rtp.seq", "rtp.ssrc"});
    ASSERT_FALSE(rows.empty()) << "no RTP decoded in the phone's log";
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0], "2");
      EXPECT_EQ(rows[i][1], "96");
      EXPECT_LE(std::stoul(rows[i][3], nullptr, 0), 0xFFu) << "SSRC 0, 0, 0 and the end point's byte";
      const unsigned prev = std::stoul(rows[i - 1][2]), seq = std::stoul(rows[i][2]);
      if (seq != 1) {
        EXPECT_EQ(seq, (prev + 1) & 0xFFFF) << "frame " << i;
      }
    }
  }
};

TEST_F(AvdtStreamOverBtvirt, ThePhoneConfiguresOpensAndStreamsSbcAndAac) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &s = pair.b();
  ASSERT_NO_FATAL_FAILURE(phone_connects(p, s));
  const Bytes to_s = addr_bytes(s.address());
  for (uint8_t seid : {1, 2}) {
    ASSERT_EQ(p.call("notes_clear"), Bytes{1});
    ASSERT_EQ(p.call("phone_getcap", with(to_s, {seid, 1})), Bytes{AVDT_SUCCESS});
    expect_note(p, "phone getcap h0 err 0");
  }
  struct Case {
    uint8_t ph, sh;
    bool aac;
    int rate;
  };
  // SBC at 48 kHz, AAC at 44.1 and 48 kHz; SBC at 44.1 kHz.
  for (const Case &c : {Case{3, 1, false, 48000}, Case{2, 2, true, 44100}, Case{4, 2, true, 48000},
                        Case{1, 1, false, 44100}}) {
    SCOPED_TRACE(std::to_string(c.ph) + " to " + std::to_string(c.sh));
    ASSERT_EQ(s.call("notes_clear"), Bytes{1});
    ASSERT_EQ(p.call("notes_clear"), Bytes{1});
    ASSERT_EQ(p.call("phone_open", with(to_s, {c.ph, c.sh})), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink config_ind h" + std::to_string(c.sh) + " err 0");
    expect_note(s, "sink open_ind h" + std::to_string(c.sh) + " err 0");
    expect_note(p, "phone open h" + std::to_string(c.ph) + " mtu 895");
    ASSERT_EQ(p.call("phone_start", Bytes{c.ph}), Bytes{AVDT_SUCCESS});
    expect_note(p, "phone start_cfm h" + std::to_string(c.ph) + " err 0");
    expect_note(s, "sink start_ind h" + std::to_string(c.sh) + " err 0");
    stream_and_check(p, s, c.ph, c.sh, c.aac, c.rate, c.ph == 1 ? 10000 : 3000);
    ASSERT_EQ(p.call("phone_suspend", Bytes{c.ph}), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink suspend_ind h" + std::to_string(c.sh) + " err 0");
    ASSERT_EQ(s.call("notes_clear"), Bytes{1});
    ASSERT_EQ(p.call("phone_start", Bytes{c.ph}), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink start_ind h" + std::to_string(c.sh) + " err 0");
    ASSERT_EQ(p.call("phone_close", Bytes{c.ph}), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink close_ind h" + std::to_string(c.sh) + " err 0");
    expect_note(p, "phone close_cfm h" + std::to_string(c.ph) + " err 0");
  }
  ASSERT_EQ(p.call("phone_disconnect", to_s), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink disconnect h0 err 6");
  ASSERT_TRUE(pair.finish(&error)) << error;
  check_logs(p, s);
}

TEST_F(AvdtStreamOverBtvirt, TheSinkConfiguresAndOpensThenThePhoneStreams) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &s = pair.b();
  ASSERT_EQ(p.call("phone_up"), Bytes{1});
  ASSERT_EQ(s.call("sink_up", Bytes{1}), Bytes{1});
  const Bytes to_p = addr_bytes(p.address());
  ASSERT_EQ(s.call("sink_discover", to_p), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink discover 1/0 2/0");
  // SBC with GET_CAPABILITIES, AAC with GET_ALL_CAPABILITIES.
  for (auto [sh, ph, all, aac, rate] : {std::tuple<uint8_t, uint8_t, uint8_t, bool, int>{1, 1, 0, false, 44100},
                                        std::tuple<uint8_t, uint8_t, uint8_t, bool, int>{2, 2, 1, true, 44100}}) {
    SCOPED_TRACE(std::to_string(sh));
    ASSERT_EQ(s.call("notes_clear"), Bytes{1});
    ASSERT_EQ(s.call("sink_getcap", with(to_p, {ph, all})), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink getcap h0 err 0");
    ASSERT_EQ(s.call("sink_open", with(to_p, {sh, ph})), Bytes{AVDT_SUCCESS});
    expect_note(p, "phone config_ind h" + std::to_string(ph) + " err 0");
    expect_note(s, "sink open h" + std::to_string(sh) + " mtu 895");
    expect_note(p, "phone open_ind h" + std::to_string(ph) + " err 0");
    ASSERT_EQ(p.call("phone_start", Bytes{ph}), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink start_ind h" + std::to_string(sh) + " err 0");
    stream_and_check(p, s, ph, sh, aac, rate, 3000);
    ASSERT_EQ(p.call("phone_close", Bytes{ph}), Bytes{AVDT_SUCCESS});
    expect_note(s, "sink close_ind h" + std::to_string(sh) + " err 0");
  }
  ASSERT_EQ(s.call("sink_discover", to_p), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(p.call("phone_disconnect", addr_bytes(s.address())), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink disconnect h0 err 6");
  ASSERT_TRUE(pair.finish(&error)) << error;
  check_logs(p, s);
}

// A configuration S's end point cannot take is refused with 0x29; delay
// reports and security control go both ways and are answered; P's
// disconnect while streaming ends the stream on S.
TEST_F(AvdtStreamOverBtvirt, RefusalsReportsSecurityAndADisconnectWhileStreaming) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &p = pair.a(), &s = pair.b();
  ASSERT_NO_FATAL_FAILURE(phone_connects(p, s));
  const Bytes to_s = addr_bytes(s.address());
  // AAC to the SBC end point.
  ASSERT_EQ(p.call("phone_open", with(to_s, {2, 1})), Bytes{AVDT_SUCCESS});
  expect_note(p, "phone open_cfm h2 err 41");
  ASSERT_EQ(p.call("phone_open", with(to_s, {1, 1})), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink open_ind h1 err 0");
  expect_note(p, "phone open h1 mtu 895");
  ASSERT_EQ(s.call("sink_delay", Bytes{1, 1, 0xD0, 0x07}), Bytes{AVDT_SUCCESS});
  expect_note(p, "phone delay_report h1 err 0");
  expect_note(s, "sink delay_report_cfm h1 err 0");
  ASSERT_EQ(p.call("phone_delay", Bytes{1, 1, 0x10, 0x00}), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink delay_report h1 err 0");
  expect_note(p, "phone delay_report_cfm h1 err 0");
  ASSERT_EQ(p.call("phone_security", Bytes{1}), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink security_ind h1 err 0");
  expect_note(p, "phone security_cfm h1 err 0");
  ASSERT_EQ(s.call("sink_security", Bytes{1}), Bytes{AVDT_SUCCESS});
  expect_note(p, "phone security_ind h1 err 0");
  expect_note(s, "sink security_cfm h1 err 0");
  ASSERT_EQ(p.call("phone_start", Bytes{1}), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink start_ind h1 err 0");
  start_stream(p, 1, 2000);
  wait_stream(p, 2000);
  check_stream(p, s, 1, false, 44100, 2000);
  start_stream(p, 1, 5000);
  ASSERT_EQ(p.call("phone_disconnect", to_s), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink close_ind h1 err 0");
  expect_note(s, "sink disconnect h0 err 6");
  wait_stream(p, 5000);
  ASSERT_TRUE(pair.finish(&error)) << error;
  check_logs(p, s);
}

// S with two pairs of SBC and AAC sinks, P1 streaming SBC on the first
// signalling channel (handles 1 and 2) and P2 AAC on the second (3 and 4),
// both at once; P1's close leaves P2 streaming.
TEST_F(AvdtStreamOverBtvirt, TwoPhonesStreamAtOnceToTheirOwnEndPoints) {
  StackGroup group(3);
  std::string error;
  ASSERT_TRUE(group.start(&error)) << error;
  RemoteStack &s = group.at(0), &p1 = group.at(1), &p2 = group.at(2);
  ASSERT_EQ(s.call("sink_up", Bytes{2}), Bytes{1});
  ASSERT_EQ(p1.call("phone_up"), Bytes{1});
  ASSERT_EQ(p2.call("phone_up"), Bytes{1});
  const Bytes to_s = addr_bytes(s.address());
  ASSERT_EQ(p1.call("phone_connect", to_s), Bytes{AVDT_SUCCESS});
  expect_note(p1, "phone connect h0 err 0");
  // btvirt forwards data with the sender's handle: a bare controller takes
  // P2's first handle, so that P2 numbers its link to S as S does.
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(group.btvirt().socket_path()));
  ASSERT_EQ(spare.page(p2.address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(p2.call("phone_connect", to_s), Bytes{AVDT_SUCCESS});
  expect_note(p2, "phone connect h0 err 0");
  for (RemoteStack *p : {&p1, &p2}) {
    ASSERT_EQ(p->call("phone_discover", to_s), Bytes{AVDT_SUCCESS});
    expect_note(*p, "phone discover h0 err 0");
  }
  ASSERT_EQ(p1.call("phone_getcap", with(to_s, {1, 1})), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(p2.call("phone_getcap", with(to_s, {4, 1})), Bytes{AVDT_SUCCESS});
  expect_note(p1, "phone getcap h0 err 0");
  expect_note(p2, "phone getcap h0 err 0");
  ASSERT_EQ(p1.call("phone_open", with(to_s, {1, 1})), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(p2.call("phone_open", with(to_s, {2, 4})), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink open_ind h1 err 0");
  expect_note(s, "sink open_ind h4 err 0");
  expect_note(p1, "phone open h1 mtu 895");
  expect_note(p2, "phone open h2 mtu 895");
  ASSERT_EQ(p1.call("phone_start", Bytes{1}), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(p2.call("phone_start", Bytes{2}), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink start_ind h1 err 0");
  expect_note(s, "sink start_ind h4 err 0");
  start_stream(p1, 1, 10000);
  start_stream(p2, 2, 10000);
  wait_stream(p1, 10000);
  wait_stream(p2, 10000);
  check_stream(p1, s, 1, false, 44100, 10000);
  check_stream(p2, s, 4, true, 44100, 10000);
  // Nothing reached the other pair's end points.
  EXPECT_EQ(s.call("sink_received", Bytes{2}), Bytes{});
  EXPECT_EQ(s.call("sink_received", Bytes{3}), Bytes{});
  ASSERT_EQ(p1.call("phone_close", Bytes{1}), Bytes{AVDT_SUCCESS});
  expect_note(s, "sink close_ind h1 err 0");
  start_stream(p2, 2, 2000);
  wait_stream(p2, 2000);
  check_stream(p2, s, 4, true, 44100, 2000);
  ASSERT_EQ(p1.call("phone_disconnect", to_s), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(p2.call("phone_disconnect", to_s), Bytes{AVDT_SUCCESS});
  expect_note(p2, "phone close_ind h2 err 0");
  ASSERT_TRUE(group.finish(&error)) << error;
  check_logs(p1, s);
  check_logs(p2, s);
}

}  // namespace
}  // namespace qxtest
