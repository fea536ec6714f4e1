// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit's HAL over btvirt: stack A's product takes the
// "handsfree_client" interface and drives it on its own thread; stack B
// plays the phone with the test gateway. Every callback of A's recording
// table is noted and must arrive on A's BTIF task.
#include <chrono>
#include <string>
#include <thread>

#include "hf_btvirt_world.h"
#include "hf_hal_calls.h"

namespace qxtest {
namespace {

const std::string kCindList =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

// The phone's service-level answers, with in-band ring tone (0x8), and the
// commands after the sequence.
HfTestGateway::Script slc_script() {
  HfTestGateway::Script s = {
      {"AT+BRSF=255\r", {"+BRSF: 8", "OK"}},
      {"AT+CIND=?\r", {kCindList, "OK"}},
      {"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}},
      {"AT+CMER=3,0,0,1\r", {"OK"}},
      {"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", {"OK"}},
      {"AT+CCWA=1\r", {"OK"}},
      {"AT+CMEE=1\r", {"OK"}},
      {"AT+COPS=3,0\r", {"OK"}},
      {"AT+BTRH?\r", {"OK"}},
      {"AT+CLIP=1\r", {"OK"}},
  };
  for (const char *c : {"AT+CLCC\r", "AT+COPS?\r", "AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"})
    s.push_back({c, {"OK"}});
  return s;
}

class HfHalOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_, {"btrfcomm.dlci==10,bthfp"}); }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
  }
  void TearDown() override {
    if (group_ != nullptr) a().call("hfc_cleanup");
    end();
  }
  std::string line(const std::string &slot, const std::string &args) {
    return "hfc " + slot + "(" + addr_text(b().address()) + (args.empty() ? "" : ", " + args) + ")";
  }

  static std::unique_ptr<StackGroup> group_s_;
  static std::vector<std::unique_ptr<TopTable>> tops_s_;
  static bool started_;
};

std::unique_ptr<StackGroup> HfHalOverBtvirt::group_s_;
std::vector<std::unique_ptr<TopTable>> HfHalOverBtvirt::tops_s_;
bool HfHalOverBtvirt::started_ = false;

TEST_F(HfHalOverBtvirt, ConnectReportsTheStatesAndADialGoesOnTheAir) {
  const uint16_t port = gateway(1);
  (void)port;
  HfTestGateway::Script script = slc_script();
  script.push_back({"ATD123;\r", {"OK"}});
  ASSERT_TRUE(HfTestGateway(b()).script(script));
  ASSERT_EQ(a().call("hfc_init", Bytes{1}), Bytes{0});
  // The service comes up on the stack task: the record is there.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !unit_module().registered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(unit_module().registered);
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "3, 0x8, 0x0, 0"), 1)) << all_notes(a());
  ASSERT_TRUE(noted(a(), line("in_band_ring_tone_cb", "1"), 1)) << all_notes(a());
  EXPECT_EQ(count(a(), line("connection_state_cb", "1, 0x0, 0x0, 0")), 1);
  EXPECT_EQ(count(a(), line("connection_state_cb", "2, 0x0, 0x0, 0")), 1);
  Bytes args = addr_bytes(b().address());
  for (char c : std::string("123")) args.push_back(static_cast<uint8_t>(c));
  ASSERT_EQ(a().call("hfc_dial", args), Bytes{0});
  ASSERT_TRUE(noted(a(), line("cmd_complete_cb", "0, 0, 16"), 1)) << all_notes(a());
  EXPECT_NE(HfTestGateway(b()).received().find("ATD123;\r"), std::string::npos);
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(b().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  EXPECT_EQ(all_notes(a()).find("off the BTIF task"), std::string::npos) << all_notes(a());
}

}  // namespace
}  // namespace qxtest
