// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit's AT exchange with a phone over btvirt: stack A's
// unit opens to stack B, whose test gateway answers from its script. The
// service-level sequence by the phone's features, the commands after it,
// answers cut across writes, the response timeouts in real time, and a
// line-status report from the phone that leaves the unit hearing what
// follows.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "hf_btvirt_world.h"

namespace qxtest {
namespace {

const std::string kCindList =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

// B's gateway channel as the unit reaches it, read as hands-free AT.
const char *const kGwChannelAsAt = "btrfcomm.dlci==10,bthfp";

// The commands after the service-level sequence, each answered "OK".
HfTestGateway::Script post_slc(bool nrec) {
  HfTestGateway::Script s = {
      {"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", {"OK"}},
      {"AT+CCWA=1\r", {"OK"}},
      {"AT+CMEE=1\r", {"OK"}},
      {"AT+COPS=3,0\r", {"OK"}},
      {"AT+BTRH?\r", {"OK"}},
      {"AT+CLIP=1\r", {"OK"}},
  };
  if (nrec) s.push_back({"AT+NREC=0\r", {"OK"}});
  for (const char *c : {"AT+CLCC\r", "AT+COPS?\r", "AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"})
    s.push_back({c, {"OK"}});
  return s;
}

std::string commands_of(const HfTestGateway::Script &s) {
  std::string out;
  for (const auto &e : s) out += e.first;
  return out;
}

// The lines as a phone sends them.
std::string framed(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += "\r\n" + l + "\r\n";
  return out;
}

// A's event line for an "OK" to the command of AT id `cmd`.
std::string ok_for(int cmd) { return "AT_RESULT type 0 cme 0 cmd " + std::to_string(cmd); }

class HfAtOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_, {kGwChannelAsAt}); }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
  void TearDown() override { end(); }

  // A opens to B, whose gateway (a record of `version`, a port of frame
  // size `mtu`) answers from `script`; B's port.
  uint16_t open_with(const HfTestGateway::Script &script, uint16_t version = kGwVersion, uint16_t mtu = 256) {
    EXPECT_EQ(hf_enable(a(), 1), 0);
    const uint16_t port = gateway(1, kGwScn, true, version, mtu);
    EXPECT_TRUE(HfTestGateway(b()).script(script));
    const auto [result, handle] = hf_open(a(), b().address());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, 1);
    EXPECT_NO_FATAL_FAILURE(pair(0, 1));
    EXPECT_TRUE(noted(a(), hf_open_line(b().address(), 1, 0), 1)) << all_notes(a());
    return port;
  }
  // Waits until B has received `bytes` in all.
  bool gateway_received(const std::string &bytes, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (HfTestGateway(b()).received() == bytes) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The API's command `code` to the device of handle 1.
  void send_at(uint8_t code, uint32_t v1 = 0, uint32_t v2 = 0, const std::string &text = "") {
    ASSERT_TRUE(hf_send_at(a(), code, v1, v2, text));
  }
  std::string unit_line(const std::string &tail) { return "hf " + tail.substr(0, tail.find(' ')) + " " +
                                                           addr_text(b().address()) + tail.substr(tail.find(' ')); }

  static std::unique_ptr<StackGroup> group_s_;
  static std::vector<std::unique_ptr<TopTable>> tops_s_;
  static bool started_;
};

std::unique_ptr<StackGroup> HfAtOverBtvirt::group_s_;
std::vector<std::unique_ptr<TopTable>> HfAtOverBtvirt::tops_s_;
bool HfAtOverBtvirt::started_ = false;

struct SlcRow {
  const char *name;
  uint16_t features;
  HfTestGateway::Script sequence;  // after "AT+BRSF=255"
  uint16_t chld;
};

const SlcRow kSlcRows[] = {
    {"Plain",
     0x0000,
     {{"AT+CIND=?\r", {kCindList, "OK"}}, {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}}, {"AT+CMER=3,0,0,1\r", {"OK"}}},
     0},
    {"CodecNegotiation",
     0x0200,
     {{"AT+BAC=1\r", {"OK"}},
      {"AT+CIND=?\r", {kCindList, "OK"}},
      {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}},
      {"AT+CMER=3,0,0,1\r", {"OK"}}},
     0},
    {"ThreeWay",
     0x0003,
     {{"AT+CIND=?\r", {kCindList, "OK"}},
      {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}},
      {"AT+CMER=3,0,0,1\r", {"OK"}},
      {"AT+CHLD=?\r", {"+CHLD: (0,1,1x,2,2x,3,4)", "OK"}}},
     0x7F},
};

// Each row: the exact bytes on the air in order, one CONN event with the
// phone's features and call-hold features, then the commands after the
// sequence ("AT+NREC=0" only for a phone with EC/NR).
TEST_F(HfAtOverBtvirt, TheServiceLevelSequenceFollowsThePhonesFeatures) {
  for (const SlcRow &row : kSlcRows) {
    SCOPED_TRACE(row.name);
    if (group_ == nullptr) return;
    HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: " + std::to_string(row.features), "OK"}}};
    script.insert(script.end(), row.sequence.begin(), row.sequence.end());
    const HfTestGateway::Script after = post_slc(row.features & 0x0002);
    script.insert(script.end(), after.begin(), after.end());
    open_with(script);
    EXPECT_TRUE(gateway_received(commands_of(script))) << HfTestGateway(b()).received() << "\n" << all_notes(b());
    char conn[64];
    snprintf(conn, sizeof conn, "CONN features 0x%04x chld 0x%04x", row.features, row.chld);
    EXPECT_TRUE(noted(a(), unit_line(conn), 1)) << all_notes(a());
    EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
    end();
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
}

// The plain sequence and the commands after it, answered, then `more`;
// what B has received once all of it but `more` was answered.
std::pair<HfTestGateway::Script, std::string> connected_script(const HfTestGateway::Script &more) {
  HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: 0", "OK"}}};
  script.insert(script.end(), kSlcRows[0].sequence.begin(), kSlcRows[0].sequence.end());
  const HfTestGateway::Script after = post_slc(false);
  script.insert(script.end(), after.begin(), after.end());
  const std::string received = commands_of(script);
  script.insert(script.end(), more.begin(), more.end());
  return {script, received};
}

// An answer cut across two writes a second apart is parsed only once its
// line end arrives; several answers in one write are all parsed.
TEST_F(HfAtOverBtvirt, AnAnswerIsParsedOnceItsLineEndArrives) {
  const auto [script, connected] = connected_script({});
  const uint16_t port = open_with(script);
  ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received();
  ASSERT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 12"), 1)) << all_notes(a());
  EXPECT_EQ(HfTestGateway(b()).write(port, "\r\n+CIEV: 2,"), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(a(), unit_line("IND type 5 value 3")), 0) << "not before its line end";
  EXPECT_EQ(HfTestGateway(b()).write(port, "3\r\n"), 0);
  EXPECT_TRUE(noted(a(), unit_line("IND type 5 value 3"), 1, 5s)) << all_notes(a());
  EXPECT_EQ(HfTestGateway(b()).write(port, "\r\n+CIEV: 1,1\r\n\r\nRING\r\n\r\n+CIEV: 4,5\r\n"), 0);
  EXPECT_TRUE(noted(a(), unit_line("IND type 1 value 5"), 1, 5s)) << all_notes(a());
  EXPECT_EQ(count(a(), unit_line("IND type 3 value 1")), 1);
  EXPECT_EQ(count(a(), unit_line("RING_INDICATION 0")), 1);
}

// The codec path reaches A's controller as the vendor library's codec
// command (CVSD: wide-band speech off): once the phone's features show no
// codec negotiation, or once the phone's "OK" to "AT+BCS" comes; not while
// the negotiation is still to come.
TEST_F(HfAtOverBtvirt, TheCodecPathIsSetUpOnTheControllerAfterBrsfOrBcs) {
  const std::string log = a().btsnoop_path();
  const char *const kCvsdPath = "bthci_cmd.opcode == 0xfc7e && frame[4:1] == 00";
  auto paths = [&] { return tshark_fields(log, kCvsdPath, {"frame.number"}).size(); };
  auto paths_reach = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (paths() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  {
    SCOPED_TRACE("no codec negotiation");
    const size_t before = paths();
    const auto [script, connected] = connected_script({});
    open_with(script);
    ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received();
    EXPECT_TRUE(paths_reach(before + 1)) << all_notes(a());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(paths(), before + 1);
  }
  end();
  ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  {
    SCOPED_TRACE("codec negotiation");
    HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: 512", "OK"}}};
    script.insert(script.end(), kSlcRows[1].sequence.begin(), kSlcRows[1].sequence.end());
    const HfTestGateway::Script after = post_slc(false);
    script.insert(script.end(), after.begin(), after.end());
    const std::string connected = commands_of(script);
    script.push_back({"AT+BCS=1\r", {"OK"}});
    const size_t before = paths();
    const uint16_t port = open_with(script);
    ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received();
    ASSERT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 12"), 1)) << all_notes(a());
    EXPECT_EQ(paths(), before) << "nothing before the codec is chosen";
    EXPECT_EQ(HfTestGateway(b()).write(port, framed({"+BCS: 1"})), 0);
    EXPECT_TRUE(gateway_received(connected + "AT+BCS=1\r")) << HfTestGateway(b()).received();
    EXPECT_TRUE(paths_reach(before + 1)) << all_notes(a());
  }
}

// Real time: an unanswered "AT+CLCC" is reported as no answer for command
// 12 after 3.21 s, and the connection stays.
TEST_F(HfAtOverBtvirt, AnUnansweredCallListIsReportedAfterItsTimeout) {
  const auto [script, connected] = connected_script({{"AT+CLCC\r", {}}});
  open_with(script);
  ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received();
  ASSERT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 12"), 1)) << all_notes(a());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(a().call("hf_send_at", Bytes{1, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes{1});
  EXPECT_TRUE(noted(a(), unit_line("AT_RESULT type 4 cme 0 cmd 12"), 1, 10s)) << all_notes(a());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(count_prefix(a(), "hf CLOSE"), 0);
}

// Real time: a command of the sequence after the connection left
// unanswered before "AT+CLIP=1" closes the connection.
TEST_F(HfAtOverBtvirt, AnUnansweredCommandBeforeTheClipStepCloses) {
  HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: 0", "OK"}}};
  script.insert(script.end(), kSlcRows[0].sequence.begin(), kSlcRows[0].sequence.end());
  script.push_back({"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", {"OK"}});
  script.push_back({"AT+CCWA=1\r", {}});
  open_with(script);
  ASSERT_TRUE(noted(b(), "gw at AT+CCWA=1", 1)) << all_notes(b());
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 6), 1, 20s)) << all_notes(a());
}

// An "ERROR" during the sequence closes the connection.
TEST_F(HfAtOverBtvirt, AnErrorDuringTheSequenceCloses) {
  open_with({{"AT+BRSF=255\r", {"+BRSF: 0", "OK"}}, {"AT+CIND=?\r", {"ERROR"}}});
  EXPECT_TRUE(noted(a(), hf_close_line(b().address(), 6), 1)) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf CONN"), 0);
}

// After a line-status report from the phone, the indicator and the answer
// that follow are still heard: the command completes at once, with no
// timeout.
TEST_F(HfAtOverBtvirt, ALineStatusReportLeavesTheUnitHearing) {
  const auto [script, connected] = connected_script({{"ATA\r", {}}});
  const uint16_t port = open_with(script);
  ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received();
  ASSERT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 12"), 1)) << all_notes(a());
  // A call answered through the API; the phone stays silent, then sends
  // the report, then an indicator and the OK in one write.
  ASSERT_EQ(a().call("hf_send_at", Bytes{1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes{1});
  ASSERT_TRUE(noted(b(), "gw at ATA", 1)) << all_notes(b());
  EXPECT_EQ(HfTestGateway(b()).line_status(port), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HfTestGateway(b()).write(port, "\r\n+CIEV: 1,1\r\n\r\nOK\r\n"), 0);
  EXPECT_TRUE(noted(a(), unit_line("IND type 3 value 1"), 1, 5s)) << all_notes(a());
  EXPECT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 18"), 1, 5s)) << "at once, not on a timeout\n"
                                                                             << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf AT_RESULT " + addr_text(b().address()) + " type 4"), 0);
}


// One step of an exchange after the connection: an API command (`code`
// >= 0) with the bytes the gateway must receive and the lines it answers,
// or lines the phone sends on its own (`code` < 0); the events A reports
// for it.
struct AtStep {
  const char *name;
  int code;
  uint32_t v1, v2;
  std::string text;
  std::string sent;
  std::vector<std::string> answer;
  std::vector<std::string> events;
};


class HfAtStepsOverBtvirt : public HfAtOverBtvirt {
 protected:
  // Connects with the steps' commands in the gateway's script after the
  // plain sequence (`post`: the commands after it), then plays each step in
  // order: what B received and the events A reported, step by step.
  void play(const std::vector<AtStep> &steps, HfTestGateway::Script post = post_slc(false)) {
    HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: 0", "OK"}}};
    script.insert(script.end(), kSlcRows[0].sequence.begin(), kSlcRows[0].sequence.end());
    script.insert(script.end(), post.begin(), post.end());
    std::string received = commands_of(script);
    for (const AtStep &s : steps)
      if (s.code >= 0) script.push_back({s.sent, s.answer});
    const uint16_t port = open_with(script);
    ASSERT_TRUE(gateway_received(received)) << HfTestGateway(b()).received() << "\n" << all_notes(b());
    ASSERT_TRUE(noted(a(), unit_line("AT_RESULT type 0 cme 0 cmd 12"), 1)) << all_notes(a());
    for (const AtStep &s : steps) {
      SCOPED_TRACE(s.name);
      std::map<std::string, int> want;
      for (const std::string &e : s.events) {
        const std::string l = unit_line(e);
        if (want.count(l) == 0) want[l] = count(a(), l);
        ++want[l];
      }
      if (s.code >= 0) {
        send_at(static_cast<uint8_t>(s.code), s.v1, s.v2, s.text);
        received += s.sent;
        EXPECT_TRUE(gateway_received(received)) << HfTestGateway(b()).received();
      } else {
        EXPECT_EQ(HfTestGateway(b()).write(port, framed(s.answer)), 0);
      }
      for (const auto &[l, n] : want) EXPECT_TRUE(noted(a(), l, n, 10s)) << l << "\n" << all_notes(a());
    }
    EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
  }
};


// Calls: each command's bytes on the air and its answer's events; the
// phone's own call lines; each final answer with its type and command.
TEST_F(HfAtStepsOverBtvirt, CallsGoOutAndComeInAsAPhoneSpeaksThem) {
  const std::vector<AtStep> steps = {
      {"Dial", 8, 0, 0, "123", "ATD123;\r", {"OK"}, {ok_for(16)}},
      {"DialMemory", 8, 5, 0, "", "ATD>5;\r", {"OK"}, {ok_for(16)}},
      {"Redial", 14, 0, 0, "", "AT+BLDN\r", {"OK"}, {ok_for(17)}},
      {"Answer", 6, 0, 0, "", "ATA\r", {"OK"}, {ok_for(18)}},
      {"HangUp", 2, 0, 0, "", "AT+CHUP\r", {"OK"}, {ok_for(19)}},
      {"Hold0", 3, 0, 0, "", "AT+CHLD=0\r", {"OK"}, {ok_for(6)}},
      {"Hold1", 3, 1, 0, "", "AT+CHLD=1\r", {"OK"}, {ok_for(6)}},
      {"Hold2", 3, 2, 0, "", "AT+CHLD=2\r", {"OK"}, {ok_for(6)}},
      {"Hold3", 3, 3, 0, "", "AT+CHLD=3\r", {"OK"}, {ok_for(6)}},
      {"Hold4", 3, 4, 0, "", "AT+CHLD=4\r", {"OK"}, {ok_for(6)}},
      {"Hold12", 3, 1, 2, "", "AT+CHLD=12\r", {"OK"}, {ok_for(6)}},
      {"Hold22", 3, 2, 2, "", "AT+CHLD=22\r", {"OK"}, {ok_for(6)}},
      {"ResponseHold0", 1, 0, 0, "", "AT+BTRH=0\r", {"+BTRH: 0", "OK"}, {"BTRH 0", ok_for(20)}},
      {"ResponseHold1", 1, 1, 0, "", "AT+BTRH=1\r", {"+BTRH: 1", "OK"}, {"BTRH 1", ok_for(20)}},
      {"ResponseHold2", 1, 2, 0, "", "AT+BTRH=2\r", {"+BTRH: 2", "OK"}, {"BTRH 2", ok_for(20)}},
      {"Ring", -1, 0, 0, "", "", {"RING", "+CLIP: \"5551234\",129"}, {"RING_INDICATION 0", "CLIP \"5551234\""}},
      {"Waiting", -1, 0, 0, "", "", {"+CCWA: \"456\",145"}, {"CCWA \"456\""}},
      {"InBandRing", -1, 0, 0, "", "", {"+BSIR: 1"}, {"BSIR 1"}},
      {"CallList", 12, 0, 0, "", "AT+CLCC\r", {"+CLCC: 1,1,4,0,0,\"5551234\",129", "+CLCC: 2,0,1,0,0", "OK"},
       {"CLCC idx 1 inc 1 status 4 mpty 0 number 5551234", "CLCC idx 2 inc 0 status 1 mpty 0", ok_for(12)}},
      {"Subscriber", 5, 0, 0, "", "AT+CNUM\r", {"+CNUM: ,\"5551234\",129,,4", "+CNUM: ,\"5550000\",129,,5", "OK"},
       {"CNUM service 4 \"5551234\"", "CNUM service 5 \"5550000\"", ok_for(24)}},
      {"Operator", 7, 0, 0, "", "AT+COPS?\r", {"+COPS: 0,0,\"ABCDEFGHIJKLMNOPQRST\"", "OK"},
       {"OPERATOR_NAME \"ABCDEFGHIJKLMNOP\"", ok_for(11)}},
      {"VoiceTag", 13, 1, 0, "", "AT+BINP=1\r", {"+BINP: \"5557777\"", "OK"}, {"BINP \"5557777\"", ok_for(26)}},
      {"Error", 8, 0, 0, "124", "ATD124;\r", {"ERROR"}, {"AT_RESULT type 1 cme 0 cmd 16"}},
      {"CmeError", 8, 0, 0, "125", "ATD125;\r", {"+CME ERROR: 30"}, {"AT_RESULT type 7 cme 30 cmd 16"}},
      {"NoCarrier", 8, 0, 0, "126", "ATD126;\r", {"NO CARRIER"}, {"AT_RESULT type 2 cme 0 cmd 16"}},
      {"Busy", 8, 0, 0, "127", "ATD127;\r", {"BUSY"}, {"AT_RESULT type 3 cme 0 cmd 16"}},
      {"NoAnswer", 8, 0, 0, "128", "ATD128;\r", {"NO ANSWER"}, {"AT_RESULT type 4 cme 0 cmd 16"}},
      {"Delayed", 8, 0, 0, "129", "ATD129;\r", {"DELAYED"}, {"AT_RESULT type 5 cme 0 cmd 16"}},
      {"Blacklisted", 8, 0, 0, "130", "ATD130;\r", {"BLACKLISTED"}, {"AT_RESULT type 6 cme 0 cmd 16"}},
  };
  HfTestGateway::Script post = post_slc(false);
  for (auto &[cmd, answer] : post)
    if (cmd == "AT+BTRH?\r") answer = {"+BTRH: 1", "OK"};
  play(steps, post);
  EXPECT_EQ(count(a(), unit_line("BTRH 1")), 2) << "the answer to AT+BTRH? too";
}

// Volumes and voice recognition, both ways, and a key press.
TEST_F(HfAtStepsOverBtvirt, VolumesAndVoiceRecognitionGoBothWays) {
  play({
      {"Speaker", 10, 7, 0, "", "AT+VGS=7\r", {"OK"}, {ok_for(14)}},
      {"Microphone", 9, 9, 0, "", "AT+VGM=9\r", {"OK"}, {ok_for(15)}},
      {"PhoneVolumes", -1, 0, 0, "", "", {"+VGS: 12", "+VGM: 3"}, {"SPK 12", "MIC 3"}},
      {"VoiceOn", 11, 1, 0, "", "AT+BVRA=1\r", {"OK"}, {ok_for(13)}},
      {"VoiceOff", 11, 0, 0, "", "AT+BVRA=0\r", {"OK"}, {ok_for(13)}},
      {"PhoneVoice", -1, 0, 0, "", "", {"+BVRA: 1", "+BVRA: 0"}, {"VOICE_REC 1", "VOICE_REC 0"}},
      {"Dtmf", 0, '5', 0, "", "AT+VTS=5\r", {"OK"}, {ok_for(21)}},
  });
}

// Apple's accessory commands and the phone's identity; the product's
// vendor indication with an id alone, a text of 11 and one of 12 (cut).
TEST_F(HfAtStepsOverBtvirt, AccessoryIdentityAndVendorLines) {
  const std::string imei(32, '7');
  play({
      {"Xapl", 16, 0, 0, "ABCD-1234-0100,10", "AT+XAPL=ABCD-1234-0100,10\r", {"+XAPL=iPhone,6", "OK"},
       {"XAPL 6", ok_for(27)}},
      {"EyesFreeOn", 17, 1, 0, "", "AT+APLEFM=1\r", {"OK"}, {ok_for(28)}},
      {"EyesFreeOff", 17, 0, 0, "", "AT+APLEFM=0\r", {"OK"}, {ok_for(28)}},
      {"Manufacturer", 18, 0, 0, "", "AT+CGMI\r", {"+CGMI: \"Apple Inc.\"", "OK"},
       {"CGMI \"Apple Inc.\"", ok_for(29)}},
      {"Model", 19, 0, 0, "", "AT+CGMM\r", {"+CGMM: iPhone15,2", "OK"}, {"CGMM \"iPhone15,2\"", ok_for(30)}},
      {"Imei", 20, 0, 0, "", "AT+CGSN\r", {"+CGSN: \"" + imei + "\"", "OK"},
       {"CGSN \"" + imei.substr(0, 31) + "\""}},
      {"ImeiPlain", 20, 0, 0, "", "AT+CGSN\r", {"+CGSN: 356938035643809", "OK"},
       {"CGSN \"356938035643809\""}},
      {"VendorId", -1, 0, 0, "", "", {" + QXCMD = 5"}, {"V460 5 \"\""}},
      {"VendorText11", -1, 0, 0, "", "", {" + QXCMD = 7, \"abcdefghijk\""}, {"V460 7 \"abcdefghijk\""}},
      {"VendorText12", -1, 0, 0, "", "", {" + QXCMD = 8, \"abcdefghijkl\""}, {"V460 8 \"abcdefghijk\""}},
  });
}


struct PostRow {
  const char *name;
  uint16_t version;  // of the gateway's record
  uint16_t features;
  bool bia, nrec;
};

// The commands after the service-level sequence go one by one, each only
// once the phone has answered the one before, however long it takes: the
// gateway stays silent and the test answers each after a pause. "AT+BIA"
// only for a record of 0x0106, "AT+NREC=0" only for a phone with EC/NR,
// and no AT result reported before the answer to "AT+CGSN".
TEST_F(HfAtOverBtvirt, TheCommandsAfterTheSequenceWaitForEachAnswer) {
  const PostRow rows[] = {{"Version106", 0x0106, 0x0000, true, false}, {"Version105EcNr", 0x0105, 0x0002, false, true}};
  for (const PostRow &row : rows) {
    SCOPED_TRACE(row.name);
    HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: " + std::to_string(row.features), "OK"}}};
    script.insert(script.end(), kSlcRows[0].sequence.begin(), kSlcRows[0].sequence.end());
    std::string received = commands_of(script);
    HfTestGateway::Script after = post_slc(row.nrec);
    if (!row.bia) after.erase(after.begin());
    for (auto &entry : after) script.push_back({entry.first, {}});  // silence: the test answers
    const uint16_t port = open_with(script, row.version);
    for (const auto &[cmd, lines] : after) {
      received += cmd;
      ASSERT_TRUE(gateway_received(received)) << cmd << HfTestGateway(b()).received();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(HfTestGateway(b()).received(), received) << "nothing more before the answer to " << cmd;
      if (cmd == "AT+CGSN\r") {
        EXPECT_EQ(count_prefix(a(), "hf AT_RESULT"), count(a(), unit_line(ok_for(12))))
            << "only the call list's result before the answer to AT+CGSN\n" << all_notes(a());
      }
      EXPECT_EQ(HfTestGateway(b()).write(port, framed(lines)), 0);
    }
    EXPECT_TRUE(noted(a(), unit_line(ok_for(12)), 1)) << all_notes(a());
    EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
    end();
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
}

struct IndicatorRow {
  const char *name;
  std::string list;    // the answer to "AT+CIND=?"
  std::string values;  // to "AT+CIND?"
  std::vector<std::string> reported;  // the IND events of the values
  bool service;
  std::string ciev;  // "+CIEV" lines the phone sends after the connection
  std::vector<std::string> ciev_reported;
};

// The phone's indicators in its own order: the values and every "+CIEV"
// reported by type; no service makes the unit skip "AT+COPS=3,0",
// "AT+COPS?" and "AT+CNUM".
TEST_F(HfAtOverBtvirt, IndicatorsAreReadInThePhonesOrder) {
  const std::string service_first =
      "+CIND: (\"service\",(0,1)),(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"call\",(0,1)),(\"roam\",(0,1)),"
      "(\"signal\",(0-5)),(\"callsetup\",(0-3))";
  const IndicatorRow rows[] = {
      {"CallFirst", kCindList, "+CIND: 0,0,1,4,0,3,0",
       {"IND type 3 value 0", "IND type 5 value 0", "IND type 2 value 1", "IND type 1 value 4", "IND type 4 value 0",
        "IND type 0 value 3", "IND type 6 value 0"},
       true, framed({"+CIEV: 1,1", "+CIEV: 2,3", "+CIEV: 4,5", "+CIEV: 6,1", "+CIEV: 7,2"}),
       {"IND type 3 value 1", "IND type 5 value 3", "IND type 1 value 5", "IND type 0 value 1", "IND type 6 value 2"}},
      {"ServiceFirst", service_first, "+CIND: 1,5,0,0,1,2,0",
       {"IND type 2 value 1", "IND type 0 value 5", "IND type 6 value 0", "IND type 3 value 0", "IND type 4 value 1",
        "IND type 1 value 2", "IND type 5 value 0"},
       true, framed({"+CIEV: 4,1", "+CIEV: 7,3", "+CIEV: 6,5", "+CIEV: 2,0", "+CIEV: 5,0"}),
       {"IND type 3 value 1", "IND type 5 value 3", "IND type 1 value 5", "IND type 0 value 0", "IND type 4 value 0"}},
      {"NoService", kCindList, "+CIND: 0,0,0,4,0,3,0",
       {"IND type 3 value 0", "IND type 5 value 0", "IND type 2 value 0", "IND type 1 value 4", "IND type 4 value 0",
        "IND type 0 value 3", "IND type 6 value 0"},
       false, framed({"+CIEV: 3,1"}), {"IND type 2 value 1"}},
  };
  for (const IndicatorRow &row : rows) {
    SCOPED_TRACE(row.name);
    HfTestGateway::Script script = {{"AT+BRSF=255\r", {"+BRSF: 0", "OK"}},
                                    {"AT+CIND=?\r", {row.list, "OK"}},
                                    {"AT+CIND?\r", {row.values, "OK"}},
                                    {"AT+CMER=3,0,0,1\r", {"OK"}}};
    HfTestGateway::Script after = post_slc(false);
    if (!row.service)
      std::erase_if(after, [](const auto &e) { return e.first.rfind("AT+COPS", 0) == 0 || e.first == "AT+CNUM\r"; });
    script.insert(script.end(), after.begin(), after.end());
    const uint16_t port = open_with(script);
    ASSERT_TRUE(gateway_received(commands_of(script))) << HfTestGateway(b()).received() << "\n" << all_notes(a());
    ASSERT_TRUE(noted(a(), unit_line(ok_for(12)), 1)) << all_notes(a());
    for (const std::string &e : row.reported) EXPECT_EQ(count(a(), unit_line(e)), 1) << e << "\n" << all_notes(a());
    EXPECT_EQ(HfTestGateway(b()).write(port, row.ciev), 0);
    for (const std::string &e : row.ciev_reported)
      EXPECT_TRUE(noted(a(), unit_line(e), 1 + static_cast<int>(std::count(row.reported.begin(), row.reported.end(), e)),
                        5s))
          << e << "\n" << all_notes(a());
    EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
    end();
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
}

// An answer longer than the gateway's frame size is cut across RFCOMM
// frames (B's log shows them) and parsed once whole: the indicator list
// gives every indicator's value and the connection.
TEST_F(HfAtOverBtvirt, AnAnswerCutAcrossFramesIsParsedWhole) {
  constexpr uint16_t kSmallFrame = 24;
  const int before = tshark_frame_count(b().btsnoop_path());  // the suite's cases share the log
  const auto [script, connected] = connected_script({});
  open_with(script, kGwVersion, kSmallFrame);
  ASSERT_TRUE(gateway_received(connected)) << HfTestGateway(b()).received() << "\n" << all_notes(a());
  EXPECT_TRUE(noted(a(), unit_line("CONN features 0x0000 chld 0x0000"), 1)) << all_notes(a());
  EXPECT_EQ(count(a(), unit_line("IND type 0 value 3")), 1) << all_notes(a());
  // B's data frames on the channel: none beyond the frame size, and the
  // indicator list with its line ends needs at least this many.
  const auto frames = tshark_fields(b().btsnoop_path(),
                                    "frame.number > " + std::to_string(before) +
                                        " && hci_h4.direction == 0x00 && btrfcomm.dlci == 0x0a && btrfcomm.len > 0",
                                    {"btrfcomm.len"});
  size_t longest = 0;
  for (const auto &f : frames) longest = std::max<size_t>(longest, strtoul(f[0].c_str(), nullptr, 10));
  EXPECT_LE(longest, kSmallFrame);
  EXPECT_GE(frames.size(), (kCindList.size() + 4 + kSmallFrame - 1) / kSmallFrame);
}

// The rows whose phone sends values out of range or the headset's "="
// forms on purpose, on stacks of their own: tshark recognises the channel
// from the records on its own and flags such lines, so their logs are
// checked without the decode rule and over every frame but the phone's AT
// lines (the role tshark gives the gateway's side).
class HfAtOffStandardOverBtvirt : public HfAtStepsOverBtvirt {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_, {}, "!(bthfp.role == 1)"); }
};

// The headset's forms "+VGS=" and "+VGM=" are reported as the others.
TEST_F(HfAtOffStandardOverBtvirt, TheHeadsetsVolumeFormsAreReported) {
  play({{"EqualsForms", -1, 0, 0, "", "", {"+VGS=12", "+VGM=3"}, {"SPK 12", "MIC 3"}}});
}

// A volume of 16, a voice recognition state of 2, an indicator index of 21
// or 0 and a value beyond its range are reported not at all; what follows
// still is.
TEST_F(HfAtOffStandardOverBtvirt, ValuesOutOfRangeAreNotReported) {
  play({{"OutOfRange", -1, 0, 0, "", "",
         {"+VGS: 16", "+VGM: 16", "+BVRA: 2", "+CIEV: 21,1", "+CIEV: 0,1", "+CIEV: 2,4", "RING"},
         {"RING_INDICATION 0"}}});
  EXPECT_EQ(count_prefix(a(), "hf SPK"), 0) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf MIC"), 0) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hf VOICE_REC"), 0) << all_notes(a());
  EXPECT_EQ(count(a(), unit_line("IND type 5 value 4")), 0) << all_notes(a());
  EXPECT_EQ(count(a(), unit_line("IND type 3 value 1")), 0) << all_notes(a());
}

}  // namespace
}  // namespace qxtest
