// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The demo binary joining an emulated controller server it did not start:
// one demo serves a Serial Port channel, a second finds it over SDP, pairs
// (just works), sends 1 MB and reads its echo; SIGINT stops the server
// cleanly with its count. A client to an absent device fails with the
// reason. Both kept HCI logs hold every part the stack's rotating log wrote,
// from its first command, and pass tshark. A client stopped by SIGINT or
// SIGTERM mid-transfer prints its count, closes its link and keeps its log.
// The hands-free mode connects to a phone played by a stack of the test's
// own, pairs by numeric comparison, prints what the phone reports and sends
// the commands typed on its input. The music receiver takes a test phone's
// SBC stream, prints its states and writes the phone's tones to its PCM
// file; over AVRCP it prints the phone's track, play status, notifications
// and the volume the phone sets. And the command lines the demo refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt_adapter.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "demo_process.h"
#include "a2dp_test_phone.h"
#include "alsa_world.h"
#include "av_btvirt_pair.h"
#include "avrc_test_phone.h"
#include "hf_test_gateway.h"
#include "temp_dir.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

TEST(DemoJoin, ServesAndUsesSerialPortOnAServerItJoins) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir logs;
  const std::string server_log = logs.file("server.log"), client_log = logs.file("client.log");

  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp", "--hci-log", server_log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  EXPECT_NE(server.out().find("serving Serial Port on RFCOMM channel 20"), std::string::npos) << server.out();
  const std::string server_addr = joined_address(server.out());
  ASSERT_EQ(server_addr, "00:aa:01:00:00:42") << server.out();

  // Long enough for the stack's log to start a second file.
  constexpr uint32_t kBytes = 1000000;
  Demo client;
  ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", server_addr, "--bytes",
                            std::to_string(kBytes), "--hci-log", client_log}));
  EXPECT_EQ(client.finish(150s), 0) << client.out() << client.err();
  const std::string client_addr = joined_address(client.out());
  EXPECT_EQ(client_addr, "00:aa:01:01:00:42") << client.out();
  const std::string n = std::to_string(kBytes);
  for (const std::string &line : std::vector<std::string>{
           "Serial Port of " + server_addr + ": RFCOMM channel 20 (\"qxbt demo serial port\")",
           "paired with " + server_addr + " (just works)", "sent:       " + n + " bytes\n",
           "echoed:     " + n + " bytes, as sent\n", "throughput: " + n + " bytes sent and echoed in "})
    EXPECT_NE(client.out().find(line), std::string::npos) << line << "\n" << client.out();

  // The server saw the pairing and the whole stream before it is stopped.
  ASSERT_TRUE(server.wait_for("closed: " + client_addr, 30s)) << server.out();
  // A client to an address nobody has finds no service and says so.
  Demo lost;
  ASSERT_TRUE(lost.start({"--join", btvirt.socket_path(), "--spp-client", "00:aa:01:05:00:42", "--bytes", "10"}));
  EXPECT_EQ(lost.finish(150s), 1) << lost.out() << lost.err();
  EXPECT_NE(lost.err().find("qxbt demo: 00:aa:01:05:00:42: the SDP search failed"), std::string::npos) << lost.err();
  EXPECT_EQ(lost.out().find("connected"), std::string::npos) << lost.out();

  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  for (const std::string &line : std::vector<std::string>{
           "paired with " + client_addr + " (just works)", "connected: " + client_addr,
           "stopped (Interrupt): 1 connections, received " + n + " bytes, echoed " + n + " bytes\n"})
    EXPECT_NE(server.out().find(line), std::string::npos) << line << "\n" << server.out();

  // The kept logs are whole: they begin with the bring-up's Reset and hold
  // more than one file of the stack's log (16383 packets). They are the
  // owner's only, as the stack keeps its own.
  for (const std::string &log : {server_log, client_log}) {
    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
    EXPECT_EQ(tshark_fields(log, "frame.number == 1", {"bthci_cmd.opcode"}),
              (std::vector<std::vector<std::string>>{{"0x0c03"}}))
        << log;
    EXPECT_GT(tshark_frame_count(log), 16383) << log;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
  }
}

// The numbers in `text` after `marker`, up to the end of its line (the
// counts of a "stopped" or "closed" line); empty when the marker is absent.
std::vector<uint64_t> numbers_after(const std::string &text, const std::string &marker) {
  std::vector<uint64_t> out;
  const size_t at = text.find(marker);
  if (at == std::string::npos) return out;
  const size_t from = at + marker.size();
  const std::string line = text.substr(from, text.find('\n', from) - from);
  for (size_t i = 0; i < line.size();) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
    out.push_back(std::stoull(line.substr(i, end - i)));
    i = end;
  }
  return out;
}

// A client sending far more than it will get to send, stopped by a signal
// once its echo flows (its stack's own log, under the root it keeps, has
// grown well past the connection's setup): it prints what it sent and got
// back, closes its link (the server sees the channel close with what of the
// stream arrived), keeps its HCI log, and ends with 128 plus the signal's
// number. The second client reuses the first's root and so its bond.
TEST(DemoJoin, AClientStoppedBySignalPrintsItsCountAndKeepsItsLog) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir dir;
  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp"}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  const std::string server_addr = joined_address(server.out());

  struct Case {
    int sig;
    const char *name;
  };
  uint64_t served = 0;
  size_t clients = 0;
  for (const Case &c : {Case{SIGINT, "Interrupt"}, Case{SIGTERM, "Terminated"}}) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file(std::string(c.name) + ".log");
    Demo client;
    ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", server_addr, "--bytes", "1000000000",
                              "--root", dir.file("client"), "--hci-log", log}));
    ASSERT_TRUE(client.wait_for("connected to channel 20\n", 90s)) << client.out() << client.err();
    const std::string live = dir.file("client/btsnoop_hci.log");
    struct stat st {};
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         stat(live.c_str(), &st) != 0 || st.st_size < 200 * 1024;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no data flowed";
      std::this_thread::sleep_for(20ms);
    }
    client.signal(c.sig);
    EXPECT_EQ(client.finish(60s), 128 + c.sig) << client.out() << client.err();
    EXPECT_EQ(client.err(), "");
    const std::vector<uint64_t> counts = numbers_after(client.out(), std::string("stopped (") + c.name + "): ");
    ASSERT_EQ(counts.size(), 2u) << client.out();
    EXPECT_GT(counts[1], 0u) << "nothing echoed";
    EXPECT_LE(counts[1], counts[0]);
    EXPECT_EQ(client.out().find("throughput"), std::string::npos) << client.out();

    // The server's port closed with the part of the stream that arrived.
    const std::string client_addr = joined_address(client.out());
    ASSERT_TRUE(server.wait_for("closed: " + client_addr, 30s, ++clients)) << server.out();
    const std::string closed = server.out().substr(server.out().rfind("closed: " + client_addr));
    const std::vector<uint64_t> seen = numbers_after(closed, "; received ");
    ASSERT_EQ(seen.size(), 2u) << closed;
    EXPECT_GE(seen[0], counts[1]) << "the server received less than was echoed";
    EXPECT_LE(seen[0], counts[0]) << "the server received more than was sent";
    served += seen[0];

    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
    EXPECT_EQ(tshark_fields(log, "frame.number == 1", {"bthci_cmd.opcode"}),
              (std::vector<std::vector<std::string>>{{"0x0c03"}}));
    // The link went before the client stopped: its end is in the log.
    EXPECT_FALSE(tshark_fields(log, "bthci_evt.code == 0x05", {"bthci_evt.status"}).empty()) << log;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  EXPECT_NE(server.out().find("stopped (Interrupt): 2 connections, received " + std::to_string(served) + " bytes"),
            std::string::npos)
      << server.out();
}

// The phone: a stack of the test's own on the same server playing the
// gateway through its top HAL table (so that it confirms its pairings as a
// user would). The demo connects to it as the hands-free unit, accepts the
// numeric comparison, prints the states, the phone's features and its
// indicators and texts, and sends each typed command; the gateway receives
// exactly those commands, in order.
TEST(DemoJoin, HandsFreeModeConnectsPairsAndDrivesTheCall) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  StackHost::Options options;
  options.through_top_table = true;
  options.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};  // sniff and role switch: btvirt refuses
  RemoteStack phone;
  ASSERT_TRUE(phone.spawn(btvirt.socket_path(), options, &error)) << error;
  TopTable phone_top(phone);
  HfTestGateway gw(phone);
  constexpr uint8_t kScn = 5;
  constexpr uint16_t kPhoneFeatures = 0x0008;  // in-band ring tone
  ASSERT_NE(gw.add_record(0x0106, kPhoneFeatures, 1, kScn), 0u);
  ASSERT_TRUE(gw.security(kScn, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE |
                                    BTM_SEC_OUT_ENCRYPT));
  const auto [listened, port] = gw.listen(kScn);
  ASSERT_EQ(listened, 0);
  const std::string cind_list =
      "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
      "(\"battchg\",(0-5)),(\"callheld\",(0-2))";
  HfTestGateway::Script script = {
      {"AT+BRSF=255\r", {"+BRSF: 8", "OK"}},
      {"AT+CIND=?\r", {cind_list, "OK"}},
      {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}},
      {"AT+CMER=3,0,0,1\r", {"OK"}},
  };
  for (const char *c : {"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", "AT+CCWA=1\r", "AT+CMEE=1\r",
                        "AT+COPS=3,0\r", "AT+BTRH?\r", "AT+CLIP=1\r", "AT+CLCC\r"})
    script.push_back({c, {"OK"}});
  script.push_back({"AT+COPS?\r", {"+COPS: 0,0,\"Demo Net\"", "OK"}});
  for (const char *c : {"AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"}) script.push_back({c, {"OK"}});
  script.push_back({"ATD5551234;\r", {"OK", "+CIEV: 2,2"}});
  script.push_back({"ATA\r", {"OK", "+CIEV: 1,1"}});
  script.push_back({"AT+CHUP\r", {"OK", "+CIEV: 1,0"}});
  script.push_back({"AT+VGS=9\r", {"OK"}});
  ASSERT_TRUE(gw.script(script));

  TempDir logs;
  const std::string log = logs.file("hf.log");
  Demo demo;
  const std::string phone_addr = phone.address_text();
  ASSERT_TRUE(demo.start({"--join", btvirt.socket_path(), "--hands-free", phone_addr, "--hci-log", log}));
  ASSERT_TRUE(demo.wait_for("commands: dial NUMBER", 90s)) << demo.out() << demo.err();
  BD_ADDR unit = {};
  ASSERT_TRUE(parse_addr(joined_address(demo.out()), unit)) << demo.out();
  // The phone's user confirms the number too.
  const std::optional<HalEvent> ask = phone_top.wait_event("ssp_request_cb", unit);
  ASSERT_TRUE(ask.has_value()) << demo.out();
  ASSERT_EQ(ask->values[1], 0) << "not a numeric comparison";
  ASSERT_EQ(phone_top.ssp_reply(unit, ask->values[1], true, static_cast<uint32_t>(ask->values[2])), 0);
  char shown[64];
  snprintf(shown, sizeof shown, "pairing with %s: confirm %06d, accepted", phone_addr.c_str(), ask->values[2]);
  const std::string hf = "hf " + phone_addr + ": ";
  ASSERT_TRUE(demo.wait_for(hf + "service level connected", 60s)) << demo.out() << demo.err();
  ASSERT_TRUE(demo.wait_for(hf + "operator \"Demo Net\"", 30s)) << demo.out();
  for (const std::string &line : std::vector<std::string>{
           shown, "paired with " + phone_addr + " (numeric comparison)", hf + "connecting", hf + "connected",
           hf + "phone features 0x8, call hold features 0x0", hf + "service 1", hf + "signal 4",
           hf + "battchg 3"})
    EXPECT_NE(demo.out().find(line), std::string::npos) << line << "\n" << demo.out();

  struct Step {
    const char *typed;
    const char *printed;  // what the phone's answer makes the demo print
  };
  const Step steps[] = {
      {"dial 5551234\n", "callsetup 2"},
      {"answer\n", "call 1"},
      {"hangup\n", "call 0"},
      {"volume 9\n", "command 14 done: result 0"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.typed);
    ASSERT_TRUE(demo.input(st.typed));
    EXPECT_TRUE(demo.wait_for(hf + st.printed, 30s)) << demo.out() << demo.err();
  }
  std::string expected;
  for (const auto &e : script) expected += e.first;
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if ((got = gw.received()) == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, expected);

  // A bad command is refused with the reason; "quit" ends the mode.
  ASSERT_TRUE(demo.input("volume 99\nfly\nquit\n"));
  EXPECT_EQ(demo.finish(60s), 0) << demo.out() << demo.err();
  EXPECT_NE(demo.err().find("volume wants a number from 0 to 15"), std::string::npos) << demo.err();
  EXPECT_NE(demo.err().find("unknown command \"fly\""), std::string::npos) << demo.err();
  EXPECT_EQ(gw.received(), expected) << "a refused command went on the air";
  EXPECT_TRUE(phone.finish(&error)) << error;
  EXPECT_EQ(tshark_problems(log, {"btrfcomm.dlci==10,bthfp"}), std::vector<std::string>{}) << log;
}

// To a phone nobody has, the hands-free unit reports its connection going
// down and refuses the commands that need it; the mode still ends cleanly.
TEST(DemoJoin, HandsFreeModeToAnAbsentPhoneReportsTheConnectionDown) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir logs;
  const std::string log = logs.file("hf.log");
  const std::string absent = "00:aa:01:05:00:42";
  Demo demo;
  ASSERT_TRUE(demo.start({"--join", btvirt.socket_path(), "--hands-free", absent, "--hci-log", log}));
  ASSERT_TRUE(demo.wait_for("hf " + absent + ": disconnected", 90s)) << demo.out() << demo.err();
  EXPECT_EQ(demo.out().find("service level connected"), std::string::npos) << demo.out();
  ASSERT_TRUE(demo.input("dial 1\n"));
  ASSERT_TRUE(demo.wait_for("dial: result ", 30s)) << demo.out() << demo.err();
  EXPECT_EQ(demo.out().find("dial: result 0\n"), std::string::npos) << demo.out();
  demo.close_input();  // the end of input ends the mode
  EXPECT_EQ(demo.finish(60s), 0) << demo.out() << demo.err();
  EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
}

// The music receiver joined to a btvirt server of its own, keeping its HCI
// log, and a test phone on the same server with its A2DP source up.
struct MusicScene {
  BtvirtServer btvirt;
  TempDir files;
  std::string log = files.file("music.log");
  Demo demo;
  RemoteStack phone;
  BD_ADDR unit = {};
  // `output`: the receiver's output arguments.
  void start(const std::vector<std::string> &output) {
    std::string error;
    ASSERT_TRUE(btvirt.start(&error)) << error;
    std::vector<std::string> args = {"--join", btvirt.socket_path(), "--music-receiver", "--hci-log", log};
    args.insert(args.end(), output.begin(), output.end());
    ASSERT_TRUE(demo.start(args));
    ASSERT_TRUE(demo.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << demo.out() << demo.err();
    ASSERT_TRUE(parse_addr(joined_address(demo.out()), unit)) << demo.out();
    ASSERT_TRUE(phone.spawn(btvirt.socket_path(), av_btvirt_options(), &error)) << error;
    ASSERT_EQ(phone.call("phone_up"), Bytes{1});
  }
};

// The test phone connects A2DP to the music receiver `demo` at `to_unit`
// and opens its SBC 44.1 kHz end point to the receiver's SBC sink.
void phone_opens_sbc(RemoteStack &phone, Demo &demo, const Bytes &to_unit) {
  const std::string a2dp = "a2dp " + phone.address_text() + ": ";
  // The receiver may still be registering its streams when the phone first
  // asks: the phone tries again.
  Bytes open;
  for (int i = 0; i < 5 && open.empty(); ++i) {
    if (phone.call("phone_connect", to_unit) == Bytes{AVDT_SUCCESS} &&
        demo.wait_for(a2dp + "connection connecting", 10s))
      open = to_unit;
  }
  ASSERT_FALSE(open.empty()) << demo.out() << demo.err();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(phone.call("phone_discover", to_unit), Bytes{AVDT_SUCCESS});
  std::this_thread::sleep_for(500ms);
  open.insert(open.end(), {1, 1});
  ASSERT_EQ(phone.call("phone_open", open), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(demo.wait_for(a2dp + "connection connected", 30s)) << demo.out() << demo.err();
}

// The music receiver beside a test phone on the same btvirt: the phone
// connects, configures SBC at 44.1 kHz, starts and plays its tones; the
// receiver prints the states and the configuration, and its PCM file holds
// the bare decoding of the phone's frames, each channel's tone at its
// frequency and level.
// `output` names where the receiver writes: the raw PCM file `pcm`.
void music_receiver_plays(const std::vector<std::string> &output, const std::string &pcm) {
  MusicScene scene;
  scene.start(output);
  if (::testing::Test::HasFatalFailure()) return;
  Demo &demo = scene.demo;
  RemoteStack &phone = scene.phone;
  const BD_ADDR &unit = scene.unit;
  const std::string &log = scene.log;
  std::string error;
  const std::string a2dp = "a2dp " + phone.address_text() + ": ";
  const Bytes to_unit = addr_bytes(unit);
  phone_opens_sbc(phone, demo, to_unit);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(phone.call("phone_start", Bytes{1}), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(demo.wait_for(a2dp + "audio playing (3)", 30s)) << demo.out() << demo.err();
  EXPECT_TRUE(demo.wait_for(a2dp + "configuration 44100 Hz, 2 channels", 5s)) << demo.out();

  constexpr uint32_t kMs = 3000;
  ASSERT_EQ(phone.call("phone_stream", Bytes{1, static_cast<uint8_t>(kMs), static_cast<uint8_t>(kMs >> 8), 0, 0}),
            Bytes{1});
  ASSERT_TRUE(phone.wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(kMs) + 20s));
  std::this_thread::sleep_for(1s);
  const std::vector<MediaRecord> sent =
      parse_media_records(phone.call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(phone.call("phone_disconnect", to_unit), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(demo.wait_for(a2dp + "connection disconnected (reason 17)", 30s)) << demo.out();
  demo.signal(SIGINT);
  EXPECT_EQ(demo.finish(60s), 0) << demo.out() << demo.err();
  // The states in the order they came, the pairing first.
  size_t at = 0;
  for (const std::string &line :
       {"paired with " + phone.address_text() + " (just works)", a2dp + "connection connecting (reason 0)",
        a2dp + "connection connected (reason 0)", a2dp + "configuration 44100 Hz, 2 channels",
        a2dp + "audio playing (3)", a2dp + "connection disconnected (reason 17)",
        std::string("stopped (Interrupt): wrote ")}) {
    const size_t found = demo.out().find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " (in order)\n" << demo.out();
    if (found != std::string::npos) at = found + line.size();
  }

  const std::vector<int16_t> samples = read_samples(pcm);
  const Bytes got(reinterpret_cast<const uint8_t *>(samples.data()),
                  reinterpret_cast<const uint8_t *>(samples.data() + samples.size()));
  const Bytes want = bare_decode(sent, false);
  EXPECT_NE(demo.out().find("wrote " + std::to_string(got.size()) + " bytes of PCM"), std::string::npos)
      << got.size() << "\n" << demo.out();
  ASSERT_GT(got.size(), want.size() / 2) << "too little PCM came";
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the PCM differs from the bare decoding";
  for (int ch = 0; ch < 2; ++ch) {
    const ToneReading t = read_tone(got, 2, ch, 44100);
    const double hz = ch == 0 ? kPhoneTone.left_hz : kPhoneTone.right_hz;
    EXPECT_NEAR(t.hz, hz, hz * 0.03) << "channel " << ch;
    EXPECT_NEAR(t.level, kPhoneTone.amplitude / 1.41421356, 0.03) << "channel " << ch;
  }
  EXPECT_TRUE(phone.finish(&error)) << error;
  EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
}

TEST(DemoJoin, MusicReceiverPlaysAPhonesStreamIntoItsPcmFile) {
  TempDir files;
  const std::string pcm = files.file("music.raw");
  music_receiver_plays({"--pcm-file", pcm}, pcm);
}

// A named ALSA device: the raw file device of the test's own ALSA
// configuration, which the demo reads through ALSA_CONFIG_PATH.
TEST(DemoJoin, MusicReceiverPlaysIntoANamedAlsaDevice) {
  AlsaWorld alsa;
  music_receiver_plays({"--pcm-device", "qxtest_raw"}, alsa.raw_path());
}

// The music receiver over AVRCP, with a test phone that is also an AVRCP
// target (avrc_test_phone.h) and sets the receiver's volume: once the
// phone's A2DP stream is open, the receiver prints the connection (then the
// browsing channel's), the track's seven
// attributes, the play status, its registrations; each change the phone
// makes (the second too: the registration stands again), the track's
// attributes read again after a track change; and the volume the phone
// sets, with its percentage. No request of the receiver is refused or
// fails.
TEST(DemoJoin, MusicReceiverPrintsTheSourcesTrackPlayStatusNotificationsAndVolume) {
  MusicScene scene;
  scene.start({"--pcm-file", scene.files.file("music.raw")});
  ASSERT_FALSE(HasFatalFailure());
  Demo &demo = scene.demo;
  RemoteStack &phone = scene.phone;
  const BD_ADDR &unit = scene.unit;
  const std::string &log = scene.log;
  std::string error;
  const auto rc = phone.call("rc_phone_up");
  ASSERT_TRUE(rc && rc->size() == 1 && rc->at(0) != 0xFF) << "no AVRCP target on the phone";
  ASSERT_EQ(phone.call("rc_phone_full_track"), Bytes{1});
  const std::string avrcp = "avrcp " + phone.address_text() + ": ";
  phone_opens_sbc(phone, demo, addr_bytes(unit));
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(demo.wait_for(avrcp + "connected\n", 30s)) << demo.out() << demo.err();
  // The phone offers browsing: its channel follows, reported as such.
  EXPECT_TRUE(demo.wait_for(avrcp + "browsing connected\n", 30s)) << demo.out();

  // What the phone serves: its full track, playing at 61 s of 215 s.
  const char *const kAttrs[] = {"title \"Nachtfahrt\"", "artist \"Die Testband\"", "album \"Autobahn Demos\"",
                                "track number \"3\"",   "tracks \"12\"",           "genre \"Electronic\"",
                                "playing time \"215000\""};
  for (const char *a : kAttrs) EXPECT_TRUE(demo.wait_for(avrcp + a + "\n", 10s)) << a << "\n" << demo.out();
  EXPECT_TRUE(demo.wait_for(avrcp + "play status playing, at 61000 of 215000 ms\n", 10s)) << demo.out();
  for (const char *e : {"play status", "track"})
    EXPECT_TRUE(demo.wait_for(avrcp + "notification registered: " + e + "\n", 10s)) << e << "\n" << demo.out();

  // Each change is heard, and the registration stands again for the next.
  struct Change {
    uint8_t event;
    const char *line;
  };
  const Change changes[] = {
      {1, "notification: play status paused"},
      {1, "notification: play status playing"},
      {2, "notification: track 0000000000000002"},
      {2, "notification: track 0000000000000003"},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.line);
    bool answered = false;
    // The registration comes again a moment after the CHANGED.
    for (int i = 0; i < 50 && !answered; ++i) {
      answered = phone.call("rc_phone_change", Bytes{c.event}) == Bytes{1};
      if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << "no registration came again\n" << demo.out();
    EXPECT_TRUE(demo.wait_for(avrcp + c.line + "\n", 10s)) << demo.out();
  }
  // After each track change the track's attributes are read again.
  const std::string title = avrcp + kAttrs[0] + "\n";
  EXPECT_TRUE(demo.wait_for(title, 10s, 3)) << demo.out();

  // The volume the phone sets, once it has registered for it.
  ASSERT_EQ(phone.call("rc_phone_volume_reg", Bytes{1}), Bytes{0});
  ASSERT_EQ(phone.call("rc_phone_set_volume", Bytes{2, 0x7F}), Bytes{0});
  EXPECT_TRUE(demo.wait_for(avrcp + "volume 127 (100 %)\n", 10s)) << demo.out();
  EXPECT_EQ(demo.out().find(avrcp + "command "), std::string::npos) << demo.out();
  EXPECT_EQ(demo.out().find(avrcp + "a request was refused"), std::string::npos) << demo.out();

  ASSERT_EQ(phone.call("phone_disconnect", addr_bytes(unit)), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(demo.wait_for(avrcp + "disconnected", 30s)) << demo.out();
  demo.signal(SIGINT);
  EXPECT_EQ(demo.finish(60s), 0) << demo.out() << demo.err();
  // Read once at the connection and once after each track change, no more.
  EXPECT_EQ(demo.count(title), 3u) << demo.out();
  EXPECT_TRUE(phone.finish(&error)) << error;
  EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
}

// Bad command lines get the reason and the usage text, status 2; --help the
// usage, status 0. None starts a stack.
TEST(DemoJoin, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  const Case cases[] = {
      {{"--serve-spp"}, "go with --join"},
      {{"--root", "/tmp/x"}, "go with --join"},
      {{"--join", "/tmp/x", "--serve-spp", "--root"}, "--root needs a value"},
      {{"--join"}, "--join needs a value"},
      {{"--join", "/tmp/x"}, "either --serve-spp, --spp-client, --hands-free or --music-receiver"},
      {{"--join", "/tmp/x", "--music-receiver", "--serve-spp"}, "either"},
      {{"--music-receiver"}, "go with --join"},
      {{"--join", "/tmp/x", "--serve-spp", "--pcm-file", "a.raw"}, "go with --music-receiver"},
      {{"--join", "/tmp/x", "--music-receiver", "--pcm-file", "a.raw", "--pcm-device", "null"}, "not both"},
      {{"--join", "/tmp/x", "--music-receiver", "--pcm-file", "a\" file b"}, "without quotes"},
      {{"--join", "/tmp/x", "--music-receiver", "--pcm-device"}, "--pcm-device needs a value"},
      {{"--join", "/tmp/x", "--hands-free", "00:aa:01:00:42"}, "--hands-free wants an address"},
      {{"--join", "/tmp/x", "--hands-free", "00:aa:01:00:00:42", "--serve-spp"}, "either"},
      {{"--join", "/tmp/x", "--hands-free", "00:aa:01:00:00:42", "--bytes", "5"}, "--bytes goes with --spp-client"},
      {{"--hands-free", "00:aa:01:00:00:42"}, "go with --join"},
      {{"--join", "/tmp/x", "--serve-spp", "--spp-client", "00:aa:01:00:00:42", "--bytes", "5"}, "either"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42"}, "wants --bytes"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:42", "--bytes", "5"}, "wants an address"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "0"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "-3"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "12k"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--serve-spp", "--bytes", "5"}, "--bytes goes with --spp-client"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
  };
  for (const Case &c : cases) {
    Demo demo;
    ASSERT_TRUE(demo.start(c.args));
    EXPECT_EQ(demo.finish(30s), 2) << c.reason;
    EXPECT_NE(demo.err().find(c.reason), std::string::npos) << c.reason << "\n" << demo.err();
    EXPECT_NE(demo.err().find("usage: qxbt_demo"), std::string::npos) << c.reason;
    EXPECT_EQ(demo.out(), "") << c.reason;
  }
  Demo help;
  ASSERT_TRUE(help.start({"--help"}));
  EXPECT_EQ(help.finish(30s), 0);
  EXPECT_NE(help.out().find("--join SOCKET --spp-client ADDRESS --bytes N"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("--join SOCKET --hands-free ADDRESS"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("dial NUMBER, answer, hangup, volume N"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("--join SOCKET --music-receiver [--pcm-file FILE | --pcm-device NAME]"),
            std::string::npos)
      << help.out();
}

}  // namespace
}  // namespace qxtest
