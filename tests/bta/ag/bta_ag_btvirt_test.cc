// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The audio gateway against this stack's own hands-free unit over btvirt:
// stack A's unit, stack B's gateway registered for Headset and Hands-Free
// with the HAL's features and no SCO, its application the test (each AT
// event noted, and answered with results). B's records as A's search finds
// them, the service-level connection opened from either side with the
// commands after it each answered, calls driven by B's results, volumes,
// voice recognition and tones, and closing from either side.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ag_gateway_calls.h"
#include "btvirt_peer.h"
#include "hf_btvirt_world.h"

namespace qxtest {
namespace {

// Both gateway channels read as hands-free AT.
std::vector<std::string> gateway_channels_as_at(const AgModule &m) {
  std::vector<std::string> out;
  for (uint8_t scn : m.scn) {
    // The unit initiates: the gateway's channel takes the even DLCI.
    out.push_back("btrfcomm.dlci==" + std::to_string(scn * 2) + ",bthfp");
  }
  return out;
}

bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class AgOverBtvirt : public HfBtvirtWorld {
 protected:
  static void SetUpTestSuite() { started_ = start_group(group_s_, tops_s_, 2); }
  static void TearDownTestSuite() {
    std::vector<std::string> decode;
    if (started_) decode = gateway_channels_as_at(module_s_);
    finish_group(group_s_, tops_s_, decode);
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the stacks did not start";
    ASSERT_NO_FATAL_FAILURE(begin(group_s_.get(), &tops_s_));
    ASSERT_TRUE(ag_enable(b()));
    ASSERT_TRUE(ag_register(b()));
    ASSERT_TRUE(noted(b(), "ag REGISTER hdl 1 status 0", 1)) << all_notes(b());
    module_s_ = ag_module(b());
    // The application's answers.
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_CIND_EVT, BTA_AG_CIND_RES, 0, "0,0,1,4,0,3,0"));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_BTRH_EVT, BTA_AG_BTRH_RES, 1, "", 4));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_CLCC_EVT, BTA_AG_CLCC_RES, 1, "1,1,4,0,0,\"123\",129"));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_COPS_EVT, BTA_AG_COPS_RES, 1, "0,0,\"Zarn\""));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_CNUM_EVT, BTA_AG_CNUM_RES, 1, ",\"5551234\",129,,4"));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_UNAT_EVT, BTA_AG_UNAT_RES, 1, "+CGMI: \"Zarn\"", 0, "+CGMI"));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_UNAT_EVT, BTA_AG_UNAT_RES, 1, "+CGMM: \"G1\"", 0, "+CGMM"));
    ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_UNAT_EVT, BTA_AG_UNAT_RES, 1, "+CGSN: \"SN1\"", 0, "+CGSN"));
  }
  void TearDown() override {
    if (group_ != nullptr) {
      ag_disable_and_wait();
    }
    end();
  }
  void ag_disable_and_wait() {
    const int before = count(b(), "ag DISABLE");
    EXPECT_TRUE(b().call("ag_disable") == Bytes{1});
    EXPECT_TRUE(noted_again(b(), "ag DISABLE", before)) << all_notes(b());
  }

  std::string a_line(const std::string &name, const std::string &tail) {
    return "hf " + name + " " + addr_text(b().address()) + tail;
  }
  // The unit's AT command `code` to handle 1.
  void send_at(uint8_t code, uint32_t v1 = 0, uint32_t v2 = 0, const std::string &text = "") {
    ASSERT_TRUE(hf_send_at(a(), code, v1, v2, text));
  }

  // A opens to B; the service-level connection and the commands after it.
  void a_opens() {
    ASSERT_EQ(hf_enable(a(), 1), 0);
    const auto [result, handle] = hf_open(a(), b().address());
    ASSERT_EQ(result, 0);
    ASSERT_NO_FATAL_FAILURE(pair(0, 1));
    ASSERT_TRUE(noted(b(), "ag CONN hdl 1 " + addr_text(a().address()) + " peer_feat 0x00ff", 1)) << all_notes(b());
    ASSERT_TRUE(noted_prefix(a(), "hf CONN " + addr_text(b().address()), 1)) << all_notes(a());
    // The last command after the sequence is answered.
    ASSERT_TRUE(noted(a(), a_line("CGSN", " \"SN1\""), 1)) << all_notes(a()) << all_notes(b());
  }
  bool noted_prefix(RemoteStack &s, const std::string &start, int times) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (count_prefix(s, start) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::unique_ptr<StackGroup> group_s_;
  static std::vector<std::unique_ptr<TopTable>> tops_s_;
  static bool started_;
  static AgModule module_s_;
};

std::unique_ptr<StackGroup> AgOverBtvirt::group_s_;
std::vector<std::unique_ptr<TopTable>> AgOverBtvirt::tops_s_;
bool AgOverBtvirt::started_ = false;
AgModule AgOverBtvirt::module_s_;

// A's search of B finds both gateway records, each on its own channel.
TEST_F(AgOverBtvirt, TheSearchFindsBothGatewayRecords) {
  const AgModule m = ag_module(b());
  ASSERT_NE(m.scn[0], 0);
  ASSERT_NE(m.scn[1], 0);
  EXPECT_NE(m.scn[0], m.scn[1]);
  struct Row {
    uint16_t uuid;
    uint8_t scn;
    std::vector<Bytes> parts;
  };
  const std::vector<Row> rows = {
      {0x111F,
       m.scn[1],
       {{0x35, 0x06, 0x19, 0x11, 0x1F, 0x19, 0x12, 0x03},                    // classes
        {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06},        // profile 1.6
        {0x09, 0x03, 0x01, 0x08, 0x01},                                      // network: may reject
        {0x09, 0x03, 0x11, 0x09, 0x00, 0x07},                                // features bits 0-4 and 9
        {0x19, 0x00, 0x03, 0x08, m.scn[1]}}},                                // RFCOMM channel
      {0x1112,
       m.scn[0],
       {{0x35, 0x06, 0x19, 0x11, 0x12, 0x19, 0x12, 0x03},
        {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x08, 0x09, 0x01, 0x02},
        {0x19, 0x00, 0x03, 0x08, m.scn[0]}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.uuid);
    Bytes args = addr_bytes(b().address());
    args.push_back(static_cast<uint8_t>(row.uuid));
    args.push_back(static_cast<uint8_t>(row.uuid >> 8));
    ASSERT_EQ(a().call("search_start", args), Bytes{1});
    Bytes r;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const std::optional<Bytes> got = a().call("search_result");
      if (got && !got->empty()) {
        r = *got;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0] | r[1] << 8, 0);
    for (const Bytes &part : row.parts) EXPECT_TRUE(contains(r, part)) << "missing part of " << part.size() << " bytes at " << int(part[0]) << "," << int(part[1]) << "," << int(part[2]);
    // The Headset record has no hands-free attributes.
    if (row.uuid == 0x1112) {
      EXPECT_FALSE(contains(r, Bytes{0x09, 0x03, 0x11}));
    }
  }
}

// A opens to B: the service-level connection on both sides, with B's
// features, indicators and call-hold answer, then every command after it
// answered by B here or by its application.
TEST_F(AgOverBtvirt, TheUnitOpensAndEveryCommandIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  EXPECT_TRUE(noted(a(), a_line("CONN", " features 0x0167 chld 0x002b"), 1)) << all_notes(a());
  for (const std::string &line :
       {a_line("OPERATOR_NAME", " \"Zarn\""), a_line("CNUM", " service 4 \"5551234\""),
        a_line("CLCC", " idx 1 inc 1 status 4 mpty 0 number 123"), a_line("CGMI", " \"Zarn\""),
        a_line("CGMM", " \"G1\"")})
    EXPECT_TRUE(noted(a(), line, 1)) << line << "\n" << all_notes(a());
  const std::string bb = " hdl 1 num ";
  for (const std::string &line : {"ag AT_NREC" + bb + "0 '0'", "ag AT_BTRH" + bb + "3 ''", "ag AT_CLCC" + bb + "0 ''",
                                  "ag AT_COPS" + bb + "0 ''", "ag AT_CNUM" + bb + "0 ''",
                                  "ag AT_UNAT" + bb + "0 '+CGMI'", "ag AT_CIND" + bb + "0 ''"})
    EXPECT_EQ(count(b(), line), 1) << line << "\n" << all_notes(b());
  // No command went unanswered: no error and no timeout on A.
  EXPECT_EQ(count_prefix(a(), a_line("AT_RESULT", " type 1")), 0) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), a_line("AT_RESULT", " type 7")), 0) << all_notes(a());
}

// Calls as B's application drives them; each step's lines on A.
TEST_F(AgOverBtvirt, CallsFollowTheGatewaysResults) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  // A's indicator types: call 3, call setup 5, signal 1, held calls 6.
  const auto call = [&](int v) { return a_line("IND", " type 3 value " + std::to_string(v)); };
  const auto setup = [&](int v) { return a_line("IND", " type 5 value " + std::to_string(v)); };
  // B's result; each line then noted once more on A.
  const auto step = [&](tBTA_AG_RES res, const std::vector<std::string> &lines, const std::string &text = "",
                        uint16_t num = 0, uint16_t ind_id = 0, uint16_t ind_value = 0) {
    std::vector<int> before;
    for (const std::string &l : lines) before.push_back(count(a(), l));
    ASSERT_TRUE(ag_result(b(), 1, res, text, 0, num, ind_id, ind_value));
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(noted_again(a(), lines[i], before[i])) << "result " << int(res) << ": " << lines[i] << "\n"
                                                         << all_notes(a());
  };
  // Incoming (the number quoted, as the application gives it): call setup
  // 1, RING with the caller id, and both again after 5 s.
  const int rings = count_prefix(a(), a_line("RING_INDICATION", ""));
  step(BTA_AG_IN_CALL_RES, {setup(1), a_line("CLIP", " \"123\"")}, "\"123\"", 129);
  EXPECT_TRUE(noted_prefix(a(), a_line("RING_INDICATION", ""), rings + 2)) << all_notes(a());
  EXPECT_GE(count(a(), a_line("CLIP", " \"123\"")), 2);
  // A answers; B's application connects the call.
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_ATA));
  EXPECT_TRUE(noted(b(), "ag AT_A hdl 1 num 0 ''", 1)) << all_notes(b());
  step(BTA_AG_IN_CALL_CONN_RES, {call(1), setup(0)});
  // Call waiting, and A's hold command reaching the application.
  step(BTA_AG_CALL_WAIT_RES, {a_line("CCWA", " \"456\""), setup(1)}, "\"456\",129");
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_CHLD, 1));
  EXPECT_TRUE(noted(b(), "ag AT_CHLD hdl 1 num 0 '1'", 1)) << all_notes(b());
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_UNAT_RES, "", 1));
  // Ended; outgoing 2, 3, then the call; ended; a cancelled setup.
  step(BTA_AG_END_CALL_RES, {call(0), setup(0)});
  step(BTA_AG_OUT_CALL_ORIG_RES, {setup(2)});
  step(BTA_AG_OUT_CALL_ALERT_RES, {setup(3)});
  step(BTA_AG_OUT_CALL_CONN_RES, {call(1), setup(0)});
  step(BTA_AG_END_CALL_RES, {call(0)});
  step(BTA_AG_OUT_CALL_ORIG_RES, {setup(2)});
  step(BTA_AG_CALL_CANCEL_RES, {setup(0)});
  // A caller id type outside 128 to 175 goes as 129.
  step(BTA_AG_IN_CALL_RES, {setup(1), a_line("CLIP", " \"789\"")}, "\"789\"", 7);
  step(BTA_AG_END_CALL_RES, {setup(0)});
  // Indicators once per change; the held-call value 1 again for swapped calls.
  const int signal2 = count(a(), a_line("IND", " type 1 value 2"));
  step(BTA_AG_IND_RES, {a_line("IND", " type 1 value 2")}, "", 0, BTA_AG_IND_SIGNAL, 2);
  step(BTA_AG_IND_RES, {}, "", 0, BTA_AG_IND_SIGNAL, 2);
  step(BTA_AG_IND_RES, {a_line("IND", " type 6 value 1")}, "", 0, BTA_AG_IND_CALLHELD, 1);
  step(BTA_AG_IND_RES, {a_line("IND", " type 6 value 1")}, "", 0, BTA_AG_IND_CALLHELD, 1);
  step(BTA_AG_IND_RES, {a_line("IND", " type 1 value 5")}, "", 0, BTA_AG_IND_SIGNAL, 5);
  EXPECT_EQ(count(a(), a_line("IND", " type 1 value 2")), signal2 + 1) << all_notes(a());
}

// Volumes both ways, voice recognition and tones.
TEST_F(AgOverBtvirt, VolumesVoiceRecognitionAndTones) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_VGS, 7));
  EXPECT_TRUE(noted(b(), "ag SPK hdl 1 num 7 '7'", 1)) << all_notes(b());
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_SPK_RES, "", 0, 9));
  EXPECT_TRUE(noted(a(), a_line("SPK", " 9"), 1)) << all_notes(a());
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_BVRA, 1));
  EXPECT_TRUE(noted(b(), "ag AT_BVRA hdl 1 num 1 '1'", 1)) << all_notes(b());
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_UNAT_RES, "", 1));
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_BVRA_RES, "", 0, 0));
  EXPECT_TRUE(noted_prefix(a(), a_line("VOICE_REC", ""), 1)) << all_notes(a());
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_VTS, '5'));
  EXPECT_TRUE(noted(b(), "ag AT_VTS hdl 1 num 0 '5'", 1)) << all_notes(b());
  // Apple's accessory commands reach the application, which answers.
  ASSERT_TRUE(ag_answer(b(), BTA_AG_AT_UNAT_EVT, BTA_AG_UNAT_RES, 1, "+XAPL=iPhone,6"));
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_XAPL, 0, 0, "ABCD-1234-0100,10"));
  EXPECT_TRUE(noted(a(), a_line("XAPL", " 6"), 1)) << all_notes(a());
  EXPECT_TRUE(noted_prefix(b(), "ag AT_UNAT hdl 1 num 0 '+XAPL=", 1)) << all_notes(b());
  EXPECT_EQ(count_prefix(a(), a_line("AT_RESULT", " type 1")), 0) << all_notes(a());
}

// A line-status report from the unit leaves the gateway hearing: the
// command after it is answered at once.
TEST_F(AgOverBtvirt, ALineStatusReportLeavesTheGatewayHearing) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  const std::optional<HfDevice> unit = hf_device(a(), 1);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(HfTestGateway(a()).line_status(unit->port), 0);
  std::this_thread::sleep_for(200ms);
  const int oks = count(a(), a_line("AT_RESULT", " type 0 cme 0 cmd 14"));
  ASSERT_NO_FATAL_FAILURE(send_at(BTA_HF_CLIENT_AT_CMD_VGS, 3));
  EXPECT_TRUE(noted(b(), "ag SPK hdl 1 num 3 '3'", 1, 5s)) << all_notes(b());
  EXPECT_TRUE(noted_again(a(), a_line("AT_RESULT", " type 0 cme 0 cmd 14"), oks, 5s)) << "at once, not on a timeout\n"
                                                                                    << all_notes(a());
}

// Closing from either side, and the servers accept the next connection;
// then B opens to A.
TEST_F(AgOverBtvirt, ClosingFromEitherSideAndTheGatewayOpening) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  const std::string b_close = "ag CLOSE hdl 1 " + addr_text(a().address());
  ASSERT_TRUE(ag_close(b(), 1));
  EXPECT_TRUE(noted(b(), b_close, 1)) << all_notes(b());
  EXPECT_TRUE(noted_prefix(a(), "hf CLOSE " + addr_text(b().address()), 1)) << all_notes(a());

  // B opens to A: A's hands-free record searched, its channel reached.
  ASSERT_TRUE(ag_open(b(), 1, a().address()));
  EXPECT_TRUE(noted(b(), "ag OPEN hdl 1 " + addr_text(a().address()) + " service 6 status 0", 2)) << all_notes(b());
  EXPECT_TRUE(noted(b(), "ag CONN hdl 1 " + addr_text(a().address()) + " peer_feat 0x00ff", 2)) << all_notes(b());
  EXPECT_TRUE(noted_prefix(a(), "hf CONN " + addr_text(b().address()), 2)) << all_notes(a());
  EXPECT_TRUE(noted(a(), a_line("CGSN", " \"SN1\""), 2)) << all_notes(a());

  // A closes; B's servers listen again and A's next open is accepted.
  ASSERT_EQ(a().call("hf_close", Bytes{1, 0}), Bytes{1});
  EXPECT_TRUE(noted(b(), b_close, 2)) << all_notes(b());
  const auto [result, handle] = hf_open(a(), b().address());
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(noted(b(), "ag CONN hdl 1 " + addr_text(a().address()) + " peer_feat 0x00ff", 3)) << all_notes(b());
}

// Two units at once: stack C's unit beside A's, each on a service link of
// its own. btvirt forwards ACL data with the sender's
// handle: a spare controller takes C's first handle, so that C numbers its
// link to B as B does (B's second link).
class AgTwoUnitsOverBtvirt : public AgOverBtvirt {
 protected:
  static void SetUpTestSuite() {
    started_ = start_group(group_s_, tops_s_, 3);
    if (!started_) return;
    spare_ = std::make_unique<BtvirtPeer>();
    started_ = spare_->open(group_s_->btvirt().socket_path()) &&
               spare_->page(group_s_->at(2).address(), 10s) == uint8_t{0x00};
    if (!started_) ADD_FAILURE() << "the spare controller's link failed";
  }
  static void TearDownTestSuite() {
    AgOverBtvirt::TearDownTestSuite();
    spare_.reset();
  }
  static std::unique_ptr<BtvirtPeer> spare_;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AgOverBtvirt::SetUp());
    ASSERT_TRUE(ag_register(b()));
    ASSERT_TRUE(noted(b(), "ag REGISTER hdl 2 status 0", 1)) << all_notes(b());
  }
  void TearDown() override {
    if (group_ != nullptr) at(2).call("hf_disable");
    AgOverBtvirt::TearDown();
  }
  RemoteStack &c() { return at(2); }
};

std::unique_ptr<BtvirtPeer> AgTwoUnitsOverBtvirt::spare_;

// A opens to B, then C connects to B while A is connected: each unit gets
// its own link, a result B sends to one link's handle reaches only that
// unit, and A's close leaves the other link up. (One case per group:
// btvirt's handle numbering only agrees on the first links.)
TEST_F(AgTwoUnitsOverBtvirt, ASecondUnitConnectsWhileTheFirstIsConnected) {
  ASSERT_NO_FATAL_FAILURE(a_opens());
  ASSERT_EQ(hf_enable(c(), 1), 0);
  ASSERT_EQ(hf_open(c(), b().address()).first, 0);
  pair(2, 1);
  ASSERT_FALSE(HasFatalFailure()) << ag_link_text(b(), 2) << "\n" << all_notes(c()) << all_notes(b());
  ASSERT_TRUE(noted(b(), "ag CONN hdl 2 " + addr_text(c().address()) + " peer_feat 0x00ff", 1)) << all_notes(b());
  ASSERT_TRUE(noted(c(), "hf CGSN " + addr_text(b().address()) + " \"SN1\"", 1)) << all_notes(c());

  const std::string spk = "hf SPK " + addr_text(b().address()) + " 11";
  ASSERT_TRUE(ag_result(b(), 2, BTA_AG_SPK_RES, "", 0, 11));
  EXPECT_TRUE(noted(c(), spk, 1)) << all_notes(c());
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_MIC_RES, "", 0, 4));
  EXPECT_TRUE(noted(a(), a_line("MIC", " 4"), 1)) << all_notes(a());
  EXPECT_EQ(count(a(), spk), 0);
  EXPECT_EQ(count_prefix(c(), "hf MIC "), 0);

  ASSERT_EQ(a().call("hf_close", Bytes{1, 0}), Bytes{1});
  EXPECT_TRUE(noted(b(), "ag CLOSE hdl 1 " + addr_text(a().address()), 1)) << all_notes(b());
  ASSERT_TRUE(ag_result(b(), 2, BTA_AG_SPK_RES, "", 0, 11));
  EXPECT_TRUE(noted(c(), spk, 2)) << all_notes(c());
  EXPECT_EQ(count_prefix(b(), "ag CLOSE hdl 2"), 0) << all_notes(b());
}

// A raw peer on A (the test gateway's ports used as a plain RFCOMM
// client): it plays a headset or a hands-free unit that sends what the
// test writes, invalid values too. These logs are read without the
// hands-free and headset frames, whose dissectors flag such values (and a
// headset's "+VGS=").
class AgRawPeerOverBtvirt : public AgOverBtvirt {
 protected:
  static void TearDownTestSuite() { finish_group(group_s_, tops_s_, {}, "!bthfp && !bthsp"); }
  // A's raw port to B's channel of `service` (0 Headset, 1 Hands-Free),
  // paired: the port.
  uint16_t raw_connects(int service) {
    const uint8_t scn = ag_module(b()).scn[service];
    EXPECT_TRUE(HfTestGateway(a()).security(scn, kGwSecurity));
    const auto [result, port] = HfTestGateway(a()).connect(b().address(), scn);
    EXPECT_EQ(result, 0);
    pair(0, 1);
    raw_port_ = port;
    return port;
  }
  void TearDown() override {
    if (group_ != nullptr && raw_port_ != 0) HfTestGateway(a()).close(raw_port_);
    AgOverBtvirt::TearDown();
  }
  // Waits until A's raw port has received `bytes` somewhere.
  bool raw_received(const std::string &bytes) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (HfTestGateway(a()).received().find(bytes) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  uint16_t raw_port_ = 0;
};

// A headset: the service-level connection at once, "AT+CKPD=200" answered
// "OK" with event 9, and the volume result written as "+VGS=5".
TEST_F(AgRawPeerOverBtvirt, AHeadsetIsServedWithItsOwnForms) {
  const uint16_t port = raw_connects(0);
  const std::string peer = addr_text(a().address());
  ASSERT_TRUE(noted(b(), "ag OPEN hdl 1 " + peer + " service 5 status 0", 1)) << all_notes(b());
  ASSERT_TRUE(noted(b(), "ag CONN hdl 1 " + peer + " peer_feat 0x0000", 1)) << all_notes(b());
  ASSERT_EQ(HfTestGateway(a()).write(port, "AT+CKPD=200\r"), 0);
  EXPECT_TRUE(noted(b(), "ag AT_CKPD hdl 1 num 200 '200'", 1)) << all_notes(b());
  EXPECT_TRUE(raw_received("\r\nOK\r\n")) << HfTestGateway(a()).received();
  ASSERT_TRUE(ag_result(b(), 1, BTA_AG_SPK_RES, "", 0, 5));
  EXPECT_TRUE(raw_received("\r\n+VGS=5\r\n")) << HfTestGateway(a()).received();
  // Hands-Free commands are not the headset's: with the pass-through
  // feature they go to the application.
  ASSERT_EQ(HfTestGateway(a()).write(port, "AT+CIND=?\r"), 0);
  EXPECT_TRUE(noted(b(), "ag AT_UNAT hdl 1 num 0 '+CIND=?'", 1)) << all_notes(b());
}

// A hands-free unit that sends invalid values and never "AT+CMER": each
// value answered "ERROR", and the link closed when the 5000 ms
// service-level timer expires.
TEST_F(AgRawPeerOverBtvirt, AnUnfinishedHandsFreeConnectionIsClosedOnItsTimer) {
  const uint16_t port = raw_connects(1);
  const std::string peer = addr_text(a().address());
  ASSERT_TRUE(noted(b(), "ag OPEN hdl 1 " + peer + " service 6 status 0", 1)) << all_notes(b());
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(HfTestGateway(a()).write(port, "AT+VGS=16\rAT+BIA=2\rAT+VTS=55\r"), 0);
  EXPECT_TRUE(raw_received("\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n")) << HfTestGateway(a()).received();
  EXPECT_TRUE(noted(b(), "ag CLOSE hdl 1 " + peer, 1, 15s)) << all_notes(b());
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 4s);
  EXPECT_EQ(count_prefix(b(), "ag CONN"), 0);
  EXPECT_TRUE(noted_prefix(a(), HfTestGateway::down_prefix(port), 1)) << all_notes(a());
  raw_port_ = 0;
}

// The gateway opens to an older headset (A's raw port listening behind a
// record of 0x1108 alone, version 0x0100, its channel's security
// registered): the first search finds nothing, the retry finds the record,
// and the channel opens with the service level at once. A suite of its own:
// B's authentication must be the pair's first, since once A has
// authenticated to B, btvirt hands the Authentication Complete of B's later
// authentication to A, and B's channel then waits for its security until
// A drops the idle link.
class AgOlderHeadsetOverBtvirt : public AgRawPeerOverBtvirt {};

TEST_F(AgOlderHeadsetOverBtvirt, IsFoundOnTheRetry) {
  constexpr uint8_t kScn = 9;
  HfTestGateway gw(a());
  ASSERT_TRUE(gw.security(kScn, kGwSecurity));
  const auto [result, server] = gw.listen(kScn);
  ASSERT_EQ(result, 0);
  const uint32_t record = gw.add_headset_record(0x0100, kScn);
  ASSERT_NE(record, 0u);
  ASSERT_TRUE(ag_open(b(), 1, a().address(), 0x20));
  ASSERT_NO_FATAL_FAILURE(pair(1, 0));
  const std::string peer = addr_text(a().address());
  EXPECT_TRUE(noted(b(), "ag OPEN hdl 1 " + peer + " service 5 status 0", 1)) << all_notes(b()) << all_notes(a());
  EXPECT_TRUE(noted(b(), "ag CONN hdl 1 " + peer + " peer_feat 0x0000", 1)) << all_notes(b());
  EXPECT_TRUE(noted_prefix(a(), HfTestGateway::up_line(server, b().address()), 1)) << all_notes(a());
  ASSERT_EQ(gw.write(server, "AT+CKPD=200\r"), 0);
  EXPECT_TRUE(noted(b(), "ag AT_CKPD hdl 1 num 200 '200'", 1)) << all_notes(b());
  EXPECT_TRUE(raw_received("\r\nOK\r\n")) << gw.received();
  ASSERT_TRUE(ag_close(b(), 1));
  EXPECT_TRUE(noted(b(), "ag CLOSE hdl 1 " + peer, 1)) << all_notes(b());
  EXPECT_TRUE(gw.remove_record(record));
}

}  // namespace
}  // namespace qxtest
