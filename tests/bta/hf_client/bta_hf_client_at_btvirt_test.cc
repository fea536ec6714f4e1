// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit's AT exchange with a phone over btvirt: stack A's
// unit opens to stack B, whose test gateway answers from its script. The
// service-level sequence by the phone's features, the commands after it,
// answers cut across writes, the response timeouts in real time, and a
// line-status report from the phone that leaves the unit hearing what
// follows.
#include <chrono>
#include <thread>

#include "hf_btvirt_world.h"

namespace qxtest {
namespace {

const std::string kCindList =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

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

class HfAtOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_); }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
  void TearDown() override { end(); }

  // A opens to B, whose gateway answers from `script`; B's port.
  uint16_t open_with(const HfTestGateway::Script &script) {
    EXPECT_EQ(hf_enable(a(), 1), 0);
    const uint16_t port = gateway(1);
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

}  // namespace
}  // namespace qxtest
