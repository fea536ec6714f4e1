// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The hands-free unit's HAL over btvirt: stack A's product takes the
// "handsfree_client" interface and drives it on its own thread; stack B
// plays the phone with the test gateway. Every callback of A's recording
// table is noted and must arrive on A's BTIF task.
#include <chrono>
#include <string>
#include <thread>

#include "adapter_power_calls.h"
#include "btvirt_peer.h"
#include "hf_btvirt_world.h"
#include "hf_hal_calls.h"

namespace qxtest {
namespace {

// init and connect at once, before the unit can have reported its enable:
// addr(6) -> init's result(1) connect's result(1)
QXTEST_PRODUCT_CALL(hfc_init_connect) {
  HfClientRecorder::set_hook(hfc_note_line);
  const int r = hfc()->init(HfClientRecorder::table(), 1);
  return Bytes{static_cast<uint8_t>(r), static_cast<uint8_t>(hfc()->connect(args.data()))};
}

// Every guarded slot by number: slot(1) addr(6) a(4) b(4) c(4) has_text(1)
// text... -> result(1); the text is null unless has_text.
enum Slot : uint8_t {
  kConnectAudio, kDisconnectAudio, kStartVr, kStopVr, kVolume, kDial, kDialMemory, kCallAction, kCalls,
  kOperator, kSubscriber, kDtmf, kVoiceTag, kSendAt, kNrec, kXapl, kAplefm, kCgmi, kCgmm, kCgsn,
};
QXTEST_PRODUCT_CALL(hfc_slot) {
  if (args.size() < 20) return Bytes{0xFF};
  const uint8_t *bd = args.data() + 1;
  auto word = [&](size_t at) {
    return static_cast<int>(args[at] | args[at + 1] << 8 | args[at + 2] << 16 | static_cast<uint32_t>(args[at + 3]) << 24);
  };
  const int a = word(7), b = word(11), c = word(15);
  const std::string text(args.begin() + 20, args.end());
  const char *t = args[19] != 0 ? text.c_str() : nullptr;
  const bt_handsfree_unit_interface_t *i = hfc();
  int r = -1;
  switch (args[0]) {
    case kConnectAudio: r = i->connect_audio(bd); break;
    case kDisconnectAudio: r = i->disconnect_audio(bd); break;
    case kStartVr: r = i->start_voice_recognition(bd); break;
    case kStopVr: r = i->stop_voice_recognition(bd); break;
    case kVolume: r = i->volume_control(bd, a, b); break;
    case kDial: r = i->dial(bd, t); break;
    case kDialMemory: r = i->dial_memory(bd, a); break;
    case kCallAction: r = i->handle_call_action(bd, a, b); break;
    case kCalls: r = i->query_current_calls(bd); break;
    case kOperator: r = i->query_current_operator_name(bd); break;
    case kSubscriber: r = i->retrieve_subscriber_info(bd); break;
    case kDtmf: r = i->send_dtmf(bd, static_cast<char>(a)); break;
    case kVoiceTag: r = i->request_last_voice_tag_number(bd); break;
    case kSendAt: r = i->send_at_cmd(bd, a, b, c, t); break;
    case kNrec: r = i->disable_nrec(bd); break;
    case kXapl: r = i->set_xapl(bd, t); break;
    case kAplefm: r = i->set_aplefm(bd, a); break;
    case kCgmi: r = i->request_manufacturer_identification(bd); break;
    case kCgmm: r = i->request_manufacturer_model_identification(bd); break;
    case kCgsn: r = i->request_imei_number(bd); break;
    default: break;
  }
  return Bytes{static_cast<uint8_t>(r)};
}

const BD_ADDR kAbsent = {0x00, 0xAA, 0x01, 0x07, 0x00, 0x42};    // no controller has it
const BD_ADDR kStranger = {0x00, 0xAA, 0x01, 0x08, 0x00, 0x42};  // never connected

const std::string kCindList =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

// The phone's service-level answers for its `features` ("+BRSF"; the
// default, in-band ring tone 0x8, alone), and the commands after the
// sequence, each answered.
HfTestGateway::Script slc_script(uint16_t features = 0x8) {
  HfTestGateway::Script s = {{"AT+BRSF=255\r", {"+BRSF: " + std::to_string(features), "OK"}}};
  if (features & 0x200) s.push_back({"AT+BAC=1\r", {"OK"}});
  s.push_back({"AT+CIND=?\r", {kCindList, "OK"}});
  s.push_back({"AT+CIND?\r", {"+CIND: 0,0,1,4,0,3,0", "OK"}});
  s.push_back({"AT+CMER=3,0,0,1\r", {"OK"}});
  if (features & 0x1) s.push_back({"AT+CHLD=?\r", {"+CHLD: (0,1,1x,2,2x,3,4)", "OK"}});
  for (const char *c : {"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r", "AT+CCWA=1\r", "AT+CMEE=1\r",
                        "AT+COPS=3,0\r", "AT+BTRH?\r", "AT+CLIP=1\r"})
    s.push_back({c, {"OK"}});
  if (features & 0x2) s.push_back({"AT+NREC=0\r", {"OK"}});
  for (const char *c : {"AT+CLCC\r", "AT+COPS?\r", "AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"})
    s.push_back({c, {"OK"}});
  return s;
}

// The completion of the call list the sequence asks for: the last of its
// answers that A notes (the ones after it complete silently).
constexpr const char *kCallListDone = "0, 0, 12";

std::string commands_of(const HfTestGateway::Script &s) {
  std::string out;
  for (const auto &e : s) out += e.first;
  return out;
}

// A phone with every feature: three-way calling, EC/NR, voice recognition,
// in-band ring, voice tags, rejection, call status, enhanced call control,
// extended errors and codec negotiation; and all call-hold features.
constexpr uint16_t kEveryFeature = 0x3FF;
constexpr const char *kEveryChld = "0x7f";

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
  std::string line(const std::string &slot, const std::string &args) { return line_of(b().address(), slot, args); }
  static std::string line_of(const uint8_t *phone, const std::string &slot, const std::string &args) {
    return "hfc " + slot + "(" + addr_text(phone) + (args.empty() ? "" : ", " + args) + ")";
  }
  // Where `line` stands in A's notes; npos when not there.
  size_t at_note(const std::string &l) { return all_notes(a()).find(l + "\n"); }

  // A's product calls a guarded slot for `phone`: its result.
  int slot(Slot which, const uint8_t *phone, int x = 0, int y = 0, int z = 0, const char *text = nullptr) {
    Bytes args{which};
    const Bytes addr = addr_bytes(phone);
    args.insert(args.end(), addr.begin(), addr.end());
    for (int v : {x, y, z})
      for (int k = 0; k < 4; ++k) args.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    args.push_back(text != nullptr);
    if (text != nullptr) args.insert(args.end(), text, text + strlen(text));
    const std::optional<Bytes> r = a().call("hfc_slot", args);
    return r && r->size() == 1 ? static_cast<int8_t>((*r)[0]) : -100;
  }

  // A's product initialises the unit for `phones` and its record comes up.
  void initialised(int phones = 1) {
    ASSERT_EQ(a().call("hfc_init", Bytes{static_cast<uint8_t>(phones)}), Bytes{0});
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !unit_module().registered && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(unit_module().registered);
  }

  // Waits until B has received `bytes` in all since its script was set.
  bool gateway_received(const std::string &bytes, std::chrono::milliseconds limit = 20s) {
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if ((got = HfTestGateway(b()).received()) == bytes) return true;
      std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << "B received " << ::testing::PrintToString(got) << "\nnot " << ::testing::PrintToString(bytes);
    return false;
  }

  // A's product connects B, a phone of `features`, whose whole sequence is
  // answered; A's notes are cleared once it is over. B's port.
  // With `again`, the unit is initialised, B's gateway is up and the two
  // are bonded already.
  uint16_t connected(uint16_t features, const std::string &chld = "0x0", bool again = false) {
    if (!again) initialised();
    const uint16_t port = again ? servers_.back().second : gateway(1);
    const HfTestGateway::Script script = slc_script(features);
    EXPECT_TRUE(HfTestGateway(b()).script(script));
    char conn[48];
    snprintf(conn, sizeof conn, "3, 0x%x, %s, 0", features, chld.c_str());
    const int before = count(a(), line("connection_state_cb", conn));
    const int listed_before = count(a(), line("cmd_complete_cb", kCallListDone));
    EXPECT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
    if (!again) {
      EXPECT_NO_FATAL_FAILURE(pair(0, 1));
    }
    EXPECT_TRUE(noted(a(), line("connection_state_cb", conn), before + 1)) << all_notes(a());
    EXPECT_TRUE(gateway_received(commands_of(script)));
    // The sequence's last noted answer reaches A before its notes are cleared.
    EXPECT_TRUE(noted(a(), line("cmd_complete_cb", kCallListDone), listed_before + 1)) << all_notes(a());
    EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
    EXPECT_EQ(a().call("notes_clear"), Bytes{1});
    return port;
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

// One guarded slot on the air: the product's call, the bytes B receives,
// B's answer and A's callbacks ("slot|args" after the address).
struct SlotRow {
  const char *name;
  Slot slot;
  int x, y, z;
  const char *text;
  std::string on_air;
  std::vector<std::string> answer;
  std::vector<std::string> callbacks;
};

const SlotRow kSlotRows[] = {
    {"Dial", kDial, 0, 0, 0, "123", "ATD123;\r", {"OK"}, {"cmd_complete_cb|0, 0, 16"}},
    {"DialEmpty", kDial, 0, 0, 0, "", "AT+BLDN\r", {"OK"}, {"cmd_complete_cb|0, 0, 17"}},
    {"DialNull", kDial, 0, 0, 0, nullptr, "AT+BLDN\r", {"OK"}, {"cmd_complete_cb|0, 0, 17"}},
    {"DialMemory", kDialMemory, 5, 0, 0, nullptr, "ATD>5;\r", {"OK"}, {"cmd_complete_cb|0, 0, 16"}},
    {"ReleaseHeld", kCallAction, 0, 0, 0, nullptr, "AT+CHLD=0\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"ReleaseActive", kCallAction, 1, 0, 0, nullptr, "AT+CHLD=1\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"HoldActive", kCallAction, 2, 0, 0, nullptr, "AT+CHLD=2\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"Conference", kCallAction, 3, 0, 0, nullptr, "AT+CHLD=3\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"Transfer", kCallAction, 4, 0, 0, nullptr, "AT+CHLD=4\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"ReleaseOne", kCallAction, 5, 2, 0, nullptr, "AT+CHLD=12\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"PrivateWithOne", kCallAction, 6, 3, 0, nullptr, "AT+CHLD=23\r", {"OK"}, {"cmd_complete_cb|0, 0, 6"}},
    {"Answer", kCallAction, 7, 0, 0, nullptr, "ATA\r", {"OK"}, {"cmd_complete_cb|0, 0, 18"}},
    {"HangUp", kCallAction, 8, 0, 0, nullptr, "AT+CHUP\r", {"OK"}, {"cmd_complete_cb|0, 0, 19"}},
    {"HoldIncoming", kCallAction, 9, 0, 0, nullptr, "AT+BTRH=0\r", {"OK"}, {"cmd_complete_cb|0, 0, 20"}},
    {"AcceptHeld", kCallAction, 10, 0, 0, nullptr, "AT+BTRH=1\r", {"OK"}, {"cmd_complete_cb|0, 0, 20"}},
    {"RejectHeld", kCallAction, 11, 0, 0, nullptr, "AT+BTRH=2\r", {"OK"}, {"cmd_complete_cb|0, 0, 20"}},
    {"CallList",
     kCalls, 0, 0, 0, nullptr,
     "AT+CLCC\r",
     {"+CLCC: 1,1,4,0,0,\"5551234\",129", "+CLCC: 2,0,1,0,0", "OK"},
     {"current_calls_cb|1, 1, 4, 0, \"5551234\"", "current_calls_cb|2, 0, 1, 0, null", "cmd_complete_cb|0, 0, 12"}},
    {"Operator",
     kOperator, 0, 0, 0, nullptr,
     "AT+COPS?\r",
     {"+COPS: 0,0,\"Carrier\"", "OK"},
     {"current_operator_cb|\"Carrier\"", "cmd_complete_cb|0, 0, 11"}},
    {"Subscriber",
     kSubscriber, 0, 0, 0, nullptr,
     "AT+CNUM\r",
     {"+CNUM: ,\"5551234\",129,,4", "+CNUM: ,\"5559876\",129,,5", "OK"},
     {"subscriber_info_cb|\"5551234\", 1", "subscriber_info_cb|\"5559876\", 2", "cmd_complete_cb|0, 0, 24"}},
    {"VoiceRecognitionOn", kStartVr, 0, 0, 0, nullptr, "AT+BVRA=1\r", {"OK"}, {"cmd_complete_cb|0, 0, 13"}},
    {"VoiceRecognitionOff", kStopVr, 0, 0, 0, nullptr, "AT+BVRA=0\r", {"OK"}, {"cmd_complete_cb|0, 0, 13"}},
    {"Speaker", kVolume, 0, 8, 0, nullptr, "AT+VGS=8\r", {"OK"}, {"cmd_complete_cb|0, 0, 14"}},
    {"Microphone", kVolume, 1, 5, 0, nullptr, "AT+VGM=5\r", {"OK"}, {"cmd_complete_cb|0, 0, 15"}},
    {"Dtmf", kDtmf, '5', 0, 0, nullptr, "AT+VTS=5\r", {"OK"}, {"cmd_complete_cb|0, 0, 21"}},
    {"VoiceTag",
     kVoiceTag, 0, 0, 0, nullptr,
     "AT+BINP=1\r",
     {"+BINP: \"5557777\"", "OK"},
     {"last_voice_tag_number_callback|\"5557777\"", "cmd_complete_cb|0, 0, 26"}},
    {"Nrec", kNrec, 0, 0, 0, nullptr, "AT+NREC=0\r", {"OK"}, {"cmd_complete_cb|0, 0, 25"}},
    {"Xapl",
     kXapl, 0, 0, 0, "ABCD-1234-0100,10",
     "AT+XAPL=ABCD-1234-0100,10\r",
     {"+XAPL=iPhone,6", "OK"},
     {"set_xapl_cmd_cb|6", "cmd_complete_cb|0, 0, 27"}},
    {"Aplefm", kAplefm, 1, 0, 0, nullptr, "AT+APLEFM=1\r", {"OK"}, {"cmd_complete_cb|0, 0, 28"}},
    {"Manufacturer",
     kCgmi, 0, 0, 0, nullptr,
     "AT+CGMI\r",
     {"+CGMI: \"Maker\"", "OK"},
     {"manufacturer_id_cmd_cb|\"Maker\"", "cmd_complete_cb|0, 0, 29"}},
    {"Model",
     kCgmm, 0, 0, 0, nullptr,
     "AT+CGMM\r",
     {"+CGMM: \"Model 7\"", "OK"},
     {"manufacturer_model_id_cmd_cb|\"Model 7\"", "cmd_complete_cb|0, 0, 30"}},
    {"Imei",
     kCgsn, 0, 0, 0, nullptr,
     "AT+CGSN\r",
     {"+CGSN: 351234567890123", "OK"},
     {"get_dev_imei_cmd_cb|\"351234567890123\""}},  // its OK completes it silently
    {"SendAtCommand", kSendAt, 10, 12, 0, nullptr, "AT+VGS=12\r", {"OK"}, {"cmd_complete_cb|0, 0, 14"}},
    {"SendAtCommandWithText", kSendAt, 8, 0, 0, "5550000", "ATD5550000;\r", {"OK"}, {"cmd_complete_cb|0, 0, 16"}},
    {"ErrorAnswer", kDial, 0, 0, 0, "999", "ATD999;\r", {"ERROR"}, {"cmd_complete_cb|1, 0, 16"}},
    {"CmeErrorAnswer", kDial, 0, 0, 0, "998", "ATD998;\r", {"+CME ERROR: 30"}, {"cmd_complete_cb|7, 30, 16"}},
};

// Each slot towards a phone with every feature: exactly its command on the
// air, and B's answer reaching A's callbacks in order, on the BTIF task.
TEST_F(HfHalOverBtvirt, EverySlotPutsItsCommandOnTheAirAndItsAnswerReachesTheCallbacks) {
  const uint16_t port = connected(kEveryFeature, kEveryChld);
  for (const SlotRow &row : kSlotRows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(a().call("notes_clear"), Bytes{1});
    ASSERT_TRUE(HfTestGateway(b()).script({{row.on_air, row.answer}}));
    ASSERT_EQ(slot(row.slot, b().address(), row.x, row.y, row.z, row.text), 0);
    EXPECT_TRUE(gateway_received(row.on_air));
    std::vector<std::string> want;
    for (const std::string &c : row.callbacks) want.push_back(line(c.substr(0, c.find('|')), c.substr(c.find('|') + 1)));
    ASSERT_TRUE(noted(a(), want.back(), 1)) << all_notes(a());
    std::string expected;
    for (const std::string &w : want) expected += w + "\n";
    EXPECT_EQ(all_notes(a()), expected);
  }
  // Refused before anything is sent: a call index of 0, a volume type the
  // phone has not, an action outside the table. The next command is all
  // B receives.
  ASSERT_TRUE(HfTestGateway(b()).script({{"ATD1;\r", {"OK"}}}));
  EXPECT_EQ(slot(kCallAction, b().address(), 5, 0), 1);
  EXPECT_EQ(slot(kCallAction, b().address(), 6, 0), 1);
  EXPECT_EQ(slot(kCallAction, b().address(), 12, 1), 1);
  EXPECT_EQ(slot(kVolume, b().address(), 2, 5), 6);
  ASSERT_EQ(slot(kDial, b().address(), 0, 0, 0, "1"), 0);
  EXPECT_TRUE(gateway_received("ATD1;\r"));
  // Audio towards a phone with codec negotiation: the codec connection is
  // asked for, and the phone's choice of codec confirmed.
  ASSERT_EQ(a().call("notes_clear"), Bytes{1});
  ASSERT_TRUE(HfTestGateway(b()).script({{"AT+BCC\r", {"OK"}}, {"AT+BCS=1\r", {"OK"}}}));
  ASSERT_EQ(slot(kConnectAudio, b().address()), 0);
  EXPECT_TRUE(noted(a(), line("audio_state_cb", "1"), 1)) << all_notes(a());
  EXPECT_TRUE(gateway_received("AT+BCC\r"));
  EXPECT_EQ(HfTestGateway(b()).write(port, "\r\n+BCS: 1\r\n"), 0);
  EXPECT_TRUE(gateway_received("AT+BCC\rAT+BCS=1\r"));
  EXPECT_EQ(count_prefix(b(), "gw unexpected"), 0) << all_notes(b());
  EXPECT_EQ(all_notes(a()).find("off the BTIF task"), std::string::npos) << all_notes(a());
}

// The phone's unsolicited lines, each to its callback with its value.
TEST_F(HfHalOverBtvirt, ThePhonesUnsolicitedLinesReachTheirCallbacks) {
  const uint16_t port = connected(kEveryFeature, kEveryChld);
  const std::pair<std::string, std::string> rows[] = {
      {"+CIEV: 3,0", "network_state_cb|0"},     {"+CIEV: 5,1", "network_roaming_cb|1"},
      {"+CIEV: 4,2", "network_signal_cb|2"},    {"+CIEV: 6,1", "battery_level_cb|1"},
      {"+CIEV: 1,1", "call_cb|1"},              {"+CIEV: 2,3", "callsetup_cb|3"},
      {"+CIEV: 7,2", "callheld_cb|2"},          {"+BTRH: 0", "resp_and_hold_cb|0"},
      {"+BTRH: 1", "resp_and_hold_cb|1"},       {"+BTRH: 2", "resp_and_hold_cb|2"},
      {"+CLIP: \"5551234\",129", "clip_cb|\"5551234\""},
      {"+CCWA: \"5559876\",145", "call_waiting_cb|\"5559876\""},
      {"RING", "ring_indication_cb|"},          {"+VGS: 12", "volume_change_cb|0, 12"},
      {"+VGM: 3", "volume_change_cb|1, 3"},     {"+BVRA: 1", "vr_cmd_cb|1"},
      {"+BSIR: 0", "in_band_ring_tone_cb|0"},   {"+BSIR: 1", "in_band_ring_tone_cb|1"},
      {" + QXCMD = 7, \"hello\"", "v460_indication_cb|7, \"hello\""},
  };
  for (const auto &[said, callback] : rows) {
    SCOPED_TRACE(said);
    ASSERT_EQ(a().call("notes_clear"), Bytes{1});
    ASSERT_EQ(HfTestGateway(b()).write(port, "\r\n" + said + "\r\n"), 0);
    const std::string want = line(callback.substr(0, callback.find('|')), callback.substr(callback.find('|') + 1));
    ASSERT_TRUE(noted(a(), want, 1, 10s)) << all_notes(a());
    EXPECT_EQ(all_notes(a()), want + "\n");
  }
  EXPECT_EQ(all_notes(a()).find("off the BTIF task"), std::string::npos);
}

// The guards, each refusing before anything reaches the air: no entry (1),
// also before init, where connect and disconnect give 2; the service level
// not up yet (2); a feature the phone lacks (6).
TEST_F(HfHalOverBtvirt, TheGuardsRefuseBeforeAnythingIsSent) {
  const uint8_t *phone = b().address();
  EXPECT_EQ(slot(kDial, kStranger, 0, 0, 0, "1"), 1);
  EXPECT_EQ(slot(kCgmi, kStranger), 1);
  EXPECT_EQ(a().call("hfc_connect", addr_bytes(phone)), Bytes{2});
  EXPECT_EQ(a().call("hfc_disconnect", addr_bytes(phone)), Bytes{2});
  // B holds back its answer to the first command: connected, no service
  // level.
  ASSERT_NO_FATAL_FAILURE(initialised());
  gateway(1);
  ASSERT_TRUE(HfTestGateway(b()).script({{"AT+BRSF=255\r", {}}}));
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(phone)), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "2, 0x0, 0x0, 0"), 1)) << all_notes(a());
  EXPECT_EQ(slot(kDial, phone, 0, 0, 0, "1"), 2);
  EXPECT_EQ(slot(kConnectAudio, phone), 2);
  EXPECT_EQ(slot(kDial, kStranger, 0, 0, 0, "1"), 1);
  EXPECT_EQ(HfTestGateway(b()).received(), "AT+BRSF=255\r");
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(phone)), Bytes{0});
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  // A phone with in-band ring alone lacks every feature a slot checks.
  ASSERT_NO_FATAL_FAILURE(connected(0x8, "0x0", true));
  ASSERT_TRUE(HfTestGateway(b()).script({{"ATD1;\r", {"OK"}}}));
  const std::tuple<const char *, Slot, int, int> lacking[] = {
      {"voice recognition on", kStartVr, 0, 0}, {"voice recognition off", kStopVr, 0, 0},
      {"call list", kCalls, 0, 0},              {"voice tag", kVoiceTag, 0, 0},
      {"NREC", kNrec, 0, 0},                    {"release held", kCallAction, 0, 0},
      {"release active", kCallAction, 1, 0},    {"hold active", kCallAction, 2, 0},
      {"conference", kCallAction, 3, 0},        {"transfer", kCallAction, 4, 0},
      {"release one", kCallAction, 5, 1},       {"private with one", kCallAction, 6, 1},
  };
  for (const auto &[name, which, x, y] : lacking) EXPECT_EQ(slot(which, phone, x, y), 6) << name;
  ASSERT_EQ(slot(kDial, phone, 0, 0, 0, "1"), 0);
  EXPECT_TRUE(noted(a(), line("cmd_complete_cb", "0, 0, 16"), 1)) << all_notes(a());
  EXPECT_EQ(HfTestGateway(b()).received(), "ATD1;\r") << "nothing before the dial";
}

// The queue goes on with each attempt's outcome: a connect queued behind
// B's starts once B's service level is up, not at the queue's time-out;
// a second connect while B is connected changes nothing and lets the next
// one go. (Room for two phones: the absent one gets a block.)
TEST_F(HfHalOverBtvirt, TheQueueMovesOnWithEachOutcome) {
  ASSERT_NO_FATAL_FAILURE(initialised(2));
  gateway(1);
  ASSERT_TRUE(HfTestGateway(b()).script(slc_script()));
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kAbsent)), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  const std::string up = line("connection_state_cb", "3, 0x8, 0x0, 0");
  const std::string absent_starts = line_of(kAbsent, "connection_state_cb", "1, 0x0, 0x0, 0");
  ASSERT_TRUE(noted(a(), up, 1)) << all_notes(a());
  ASSERT_TRUE(noted(a(), absent_starts, 1, 10s)) << all_notes(a());
  EXPECT_LT(at_note(up), at_note(absent_starts)) << all_notes(a());
  ASSERT_TRUE(noted(a(), line_of(kAbsent, "connection_state_cb", "0, 0x0, 0x0, 9"), 1, 60s)) << all_notes(a());
  const int b_lines = count_prefix(a(), "hfc connection_state_cb(" + addr_text(b().address()));
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kAbsent)), Bytes{0});
  EXPECT_TRUE(noted(a(), absent_starts, 2, 10s)) << all_notes(a());
  EXPECT_TRUE(noted(a(), line_of(kAbsent, "connection_state_cb", "0, 0x0, 0x0, 9"), 2, 60s)) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb(" + addr_text(b().address())), b_lines) << all_notes(a());
  ASSERT_TRUE(HfTestGateway(b()).script({{"ATD1;\r", {"OK"}}}));
  EXPECT_EQ(slot(kDial, b().address(), 0, 0, 0, "1"), 0) << "B is still connected";
  EXPECT_TRUE(gateway_received("ATD1;\r"));
}

// With room for the one phone that is connected, the module refuses a
// connect to another (reason 4): the attempt has ended, so the connect
// queued behind it starts at once instead of after the queue's 20 s
// time-out, and a retry is not dropped as a duplicate of a stuck request.
TEST_F(HfHalOverBtvirt, AConnectTheModuleRefusesLetsTheNextOneGo) {
  ASSERT_NO_FATAL_FAILURE(connected(0x8));
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kAbsent)), Bytes{0});
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kStranger)), Bytes{0});
  const std::string absent_refused = line_of(kAbsent, "connection_state_cb", "0, 0x0, 0x0, 4");
  const std::string stranger_refused = line_of(kStranger, "connection_state_cb", "0, 0x0, 0x0, 4");
  EXPECT_TRUE(noted(a(), absent_refused, 1, 5s)) << all_notes(a());
  EXPECT_TRUE(noted(a(), stranger_refused, 1, 5s)) << all_notes(a());
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kAbsent)), Bytes{0});
  EXPECT_TRUE(noted(a(), absent_refused, 2, 5s)) << all_notes(a());
  ASSERT_TRUE(HfTestGateway(b()).script({{"ATD1;\r", {"OK"}}}));
  EXPECT_EQ(slot(kDial, b().address(), 0, 0, 0, "1"), 0) << "B stays connected";
  EXPECT_TRUE(gateway_received("ATD1;\r"));
}

// The service's life: a connect made with init, before the unit reported
// its enable, connects; cleanup removes the record and closes the server.
TEST_F(HfHalOverBtvirt, AConnectMadeWithInitConnectsAndCleanupRemovesTheService) {
  gateway(1);
  ASSERT_TRUE(HfTestGateway(b()).script(slc_script()));
  ASSERT_EQ(a().call("hfc_init_connect", addr_bytes(b().address())), (Bytes{0, 0}));
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  const std::string up = line("connection_state_cb", "3, 0x8, 0x0, 0");
  ASSERT_TRUE(noted(a(), up, 1)) << all_notes(a());
  ASSERT_TRUE(gateway_received(commands_of(slc_script())));
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(b().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  ASSERT_NO_FATAL_FAILURE(drop_links());
  const Module m = unit_module();
  ASSERT_EQ(a().call("hfc_cleanup"), Bytes{1});
  // The disable runs on the stack task after the call returns.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       unit_module().registered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(unit_module().registered);
  ASSERT_NO_FATAL_FAILURE(no_service_for(1, m.scn, false));
}

// Connects that fail: an absent phone (the link reported as a page
// time-out, reason 9), a record naming a channel without a server (16), a
// phone without a gateway record (15); each once.
TEST_F(HfHalOverBtvirt, FailedConnectsGiveTheirReasons) {
  ASSERT_NO_FATAL_FAILURE(initialised());
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(kAbsent)), Bytes{0});
  EXPECT_TRUE(noted(a(), line_of(kAbsent, "connection_state_cb", "0, 0x0, 0x0, 9"), 1, 60s)) << all_notes(a());
  EXPECT_TRUE(top(0).wait_event("acl_state_changed_cb", kAbsent, {0, 3}, 5s).has_value());
  gateway(1, 9, false);
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  EXPECT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 16"), 1, 60s)) << all_notes(a());
  ASSERT_TRUE(HfTestGateway(b()).remove_record(records_.back().second));
  records_.pop_back();
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  EXPECT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 15"), 1, 60s)) << all_notes(a());
  // Settled: one report of each attempt's start and one of its end.
  drop_links();
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb(" + addr_text(kAbsent) + ","), 2) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb(" + addr_text(b().address()) + ", 1,"), 2) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb(" + addr_text(b().address()) + ", 0,"), 2) << all_notes(a());
}

// B searches A's records while A's product calls init and cleanup in
// turn: since the unit's record is built and removed on the stack task,
// where the search is answered, every search finds either no record or
// the whole one.
TEST_F(HfHalOverBtvirt, SearchesWhileInitAndCleanupAlternateFindNoRecordOrTheWholeOne) {
  ASSERT_NO_FATAL_FAILURE(initialised());
  const Bytes whole = search_unit(1);
  ASSERT_GT(whole.size(), 2u) << "the record is found";
  Bytes args = addr_bytes(a().address());
  args.insert(args.end(), {0x1E, 0x11});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(b().call("search_start", args), Bytes{1});
    if (round % 2 == 0)
      ASSERT_EQ(a().call("hfc_cleanup"), Bytes{1});
    else
      ASSERT_EQ(a().call("hfc_init", Bytes{1}), Bytes{0});
    std::optional<Bytes> r;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      r = b().call("search_result");
      if (r && !r->empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(r && r->size() >= 2) << "the search did not end";
    EXPECT_EQ((*r)[0] | (*r)[1] << 8, 0) << "status";
    // The record's handle changes with each init; its size does not.
    EXPECT_TRUE(r->size() == 2 || r->size() == whole.size())
        << r->size() << " bytes found, the whole record has " << whole.size();
  }
}

// Stacks of their own for the adapter's off and on, which meets B
// unpaired (see below for what a pairing after an earlier case meets).
class HfHalAdapterOverBtvirt : public HfHalOverBtvirt {};

// The adapter goes off and on under the initialised unit with B connected:
// B's connection ends with the adapter as a local close (18), the service
// comes back with it, and the product's connect to B brings the service
// level up once more. While the adapter is off, A's stack task is not
// there to run the rig's calls.
TEST_F(HfHalAdapterOverBtvirt, AfterTheAdapterGoesOffAndOnTheServiceIsBackAndConnectWorks) {
  ASSERT_NO_FATAL_FAILURE(connected(0x8));
  ASSERT_EQ(a().call("adapter_power", Bytes{0}, nullptr, 40s), Bytes{1});
  // A call for A's stack task, which does not run while the adapter is off,
  // is refused at once and A still answers its product's calls.
  std::string why;
  EXPECT_EQ(a().call("notes_all", {}, &why, 5s), std::nullopt);
  EXPECT_NE(why.find("did not run"), std::string::npos) << why;
  ASSERT_EQ(a().call("adapter_power", Bytes{1}, nullptr, 40s), Bytes{1});
  EXPECT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !unit_module().registered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(unit_module().registered) << "the service did not come back";
  ASSERT_EQ(a().call("notes_clear"), Bytes{1});
  connected(0x8, "0x0", true);
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(b().address())), Bytes{0});
  EXPECT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  ASSERT_NO_FATAL_FAILURE(drop_links());
}

// Stacks of their own for the phone that connects to A: after it, A's next
// outgoing channel to B was seen waiting for its security past B's pairing
// (a matter of the security layers below), so it runs on a fresh pair.
class HfHalPhoneConnectsOverBtvirt : public HfHalOverBtvirt {};

// The phone connects to A: 1 then 2 within its OPEN, 3 after the service
// level; B closing reports 17. (The two are bonded first, by A's connect
// and disconnect, as a phone that comes back is.)
TEST_F(HfHalPhoneConnectsOverBtvirt, APhoneConnectingIsReportedAndItsCloseIsRemote) {
  ASSERT_NO_FATAL_FAILURE(connected(0x8));
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(b().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  ASSERT_NO_FATAL_FAILURE(drop_links());
  ASSERT_EQ(a().call("notes_clear"), Bytes{1});
  ASSERT_TRUE(HfTestGateway(b()).script(slc_script()));
  const auto [result, port] = phone_connects(1);
  ASSERT_EQ(result, 0);
  const std::string up = line("connection_state_cb", "3, 0x8, 0x0, 0");
  ASSERT_TRUE(noted(a(), up, 1)) << all_notes(a()) << all_notes(b());
  const std::string notes = all_notes(a());
  const size_t connecting = notes.find(line("connection_state_cb", "1, 0x0, 0x0, 0") + "\n");
  const size_t connected = notes.find(line("connection_state_cb", "2, 0x0, 0x0, 0") + "\n");
  ASSERT_NE(connecting, std::string::npos) << notes;
  ASSERT_NE(connected, std::string::npos) << notes;
  EXPECT_LT(connecting, connected) << notes;
  EXPECT_LT(connected, notes.find(up + "\n")) << notes;
  ASSERT_TRUE(gateway_received(commands_of(slc_script())));
  ASSERT_EQ(HfTestGateway(b()).close(port), 0);
  EXPECT_TRUE(noted(a(), line("connection_state_cb", "0, 0x0, 0x0, 17"), 1)) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb"), 4) << all_notes(a());
}


// Two phones at once on stacks of their own (A the unit, B and C phones
// played by the test gateway). btvirt hands ACL data on with the sender's
// handle, so C takes the handle A gives its second link: a bare controller
// pages C first.
class HfHalTwoPhonesOverBtvirt : public HfHalOverBtvirt {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    ASSERT_TRUE(start_group(group3_, tops3_, 3));
    ASSERT_TRUE(spare_.open(group3_->btvirt().socket_path()));
    ASSERT_EQ(spare_.page(group3_->at(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    ASSERT_NO_FATAL_FAILURE(begin(group3_.get(), &tops3_));
  }
  void TearDown() override {
    if (group_ != nullptr) a().call("hfc_cleanup");
    end();
    finish_group(group3_, tops3_, {"btrfcomm.dlci==10,bthfp"});
  }
  RemoteStack &c() { return at(2); }

  std::unique_ptr<StackGroup> group3_;
  std::vector<std::unique_ptr<TopTable>> tops3_;
  BtvirtPeer spare_;
};

// With room for two, both phones connect; each callback carries its
// phone's address and each slot acts on its phone alone.
TEST_F(HfHalTwoPhonesOverBtvirt, EachPhonesEventsAndCommandsAreItsOwn) {
  ASSERT_NO_FATAL_FAILURE(initialised(2));
  const uint16_t port_b = gateway(1);
  const uint16_t port_c = gateway(2);
  (void)port_c;
  ASSERT_TRUE(HfTestGateway(b()).script(slc_script()));
  ASSERT_TRUE(HfTestGateway(c()).script(slc_script()));
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_EQ(a().call("hfc_connect", addr_bytes(c().address())), Bytes{0});
  ASSERT_NO_FATAL_FAILURE(pair(0, 1));
  ASSERT_NO_FATAL_FAILURE(pair(0, 2));
  for (RemoteStack *phone : {&b(), &c()}) {
    ASSERT_TRUE(noted(a(), line_of(phone->address(), "connection_state_cb", "3, 0x8, 0x0, 0"), 1)) << all_notes(a());
    ASSERT_TRUE(noted(a(), line_of(phone->address(), "in_band_ring_tone_cb", "1"), 1)) << all_notes(a());
  }
  // Both sequences run to their end before the case goes on.
  for (RemoteStack *phone : {&b(), &c()}) {
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if ((got = HfTestGateway(*phone).received()) == commands_of(slc_script())) break;
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_EQ(got, commands_of(slc_script())) << phone->address_text();
  }
  // Each sequence's last noted answer reaches A before its notes are cleared.
  for (RemoteStack *phone : {&b(), &c()})
    ASSERT_TRUE(noted(a(), line_of(phone->address(), "cmd_complete_cb", kCallListDone), 1)) << all_notes(a());
  ASSERT_EQ(a().call("notes_clear"), Bytes{1});
  // A dial on each phone reaches that phone alone, and its completion
  // carries that phone's address.
  ASSERT_TRUE(HfTestGateway(b()).script({{"ATD1;\r", {"OK"}}}));
  ASSERT_TRUE(HfTestGateway(c()).script({{"ATD2;\r", {"OK"}}}));
  ASSERT_EQ(slot(kDial, b().address(), 0, 0, 0, "1"), 0);
  ASSERT_TRUE(noted(a(), line_of(b().address(), "cmd_complete_cb", "0, 0, 16"), 1)) << all_notes(a());
  EXPECT_EQ(HfTestGateway(b()).received(), "ATD1;\r");
  EXPECT_EQ(HfTestGateway(c()).received(), "");
  ASSERT_EQ(slot(kDial, c().address(), 0, 0, 0, "2"), 0);
  ASSERT_TRUE(noted(a(), line_of(c().address(), "cmd_complete_cb", "0, 0, 16"), 1)) << all_notes(a());
  EXPECT_EQ(HfTestGateway(c()).received(), "ATD2;\r");
  EXPECT_EQ(HfTestGateway(b()).received(), "ATD1;\r");
  // An indicator from B is B's alone.
  ASSERT_EQ(HfTestGateway(b()).write(port_b, "\r\n+CIEV: 1,1\r\n"), 0);
  ASSERT_TRUE(noted(a(), line_of(b().address(), "call_cb", "1"), 1)) << all_notes(a());
  EXPECT_EQ(count_prefix(a(), "hfc call_cb(" + addr_text(c().address())), 0) << all_notes(a());
  // B's disconnect closes B alone; C stays and still dials.
  ASSERT_EQ(a().call("hfc_disconnect", addr_bytes(b().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), line_of(b().address(), "connection_state_cb", "0, 0x0, 0x0, 18"), 1)) << all_notes(a());
  ASSERT_TRUE(HfTestGateway(c()).script({{"ATD3;\r", {"OK"}}}));
  ASSERT_EQ(slot(kDial, c().address(), 0, 0, 0, "3"), 0);
  EXPECT_TRUE(noted(a(), line_of(c().address(), "cmd_complete_cb", "0, 0, 16"), 2)) << all_notes(a());
  EXPECT_EQ(slot(kDial, b().address(), 0, 0, 0, "4"), 1) << "B has no entry now";
  EXPECT_EQ(count_prefix(a(), "hfc connection_state_cb(" + addr_text(c().address())), 0) << all_notes(a());
  EXPECT_EQ(all_notes(a()).find("off the BTIF task"), std::string::npos) << all_notes(a());
}

}  // namespace
}  // namespace qxtest
