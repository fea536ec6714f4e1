// ctest: LABELS=tsan TIMEOUT=180
// The vendor commands after the bring-up, sent through the real HCI library
// and checked byte for byte at the controller front: the audio interface at
// postload and its codec switch, sleep mode, the epilog, the RF tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_hci_lib.h"
#include "vendor_world.h"

namespace {

using qxtest::Bytes;
using vndtest::VendorWorld;

// These strings are whole packets in hex: packet type 01 for a command, the opcode with its low
// byte first (6d fc is 0xFC6D), the parameter length, then the parameters. The narrow and wide
// forms differ in the third parameter, 00 for 8K and 01 for 16K.
const std::string kI2sNarrow = "01 6d fc 04 01 01 00 02";
const std::string kI2sWide = "01 6d fc 04 01 01 01 02";
// The two forms of 0xFC7E differ in length as well as content: CVSD sends one parameter byte, mSBC
// sends three.
const std::string kWbsOff = "01 7e fc 01 00";
const std::string kWbsOn = "01 7e fc 03 01 02 00";

// A world whose controller has been brought up (no patch) and post-loaded;
// the front's records start afterwards.
struct BroughtUp {
  // With postload false the world stops after the preload. The result is checked with EXPECT
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit BroughtUp(bool postload = true) {
    w.write_conf();
    if (postload) {
      w.bring_up_and_postload();
    } else {
      EXPECT_EQ(w.preload(), 0);
    }
    w.front->clear_records();
    w.log.clear();
  }
  // The commands sent, once there are `n` of them.
  std::vector<std::string> sent_after(size_t n) {
    // A timeout is recorded as a failure but does not stop the test; the caller still gets what
    // was sent, so its own comparison shows which commands are absent.
    EXPECT_TRUE(w.wait_sent(n)) << testing::PrintToString(w.sent());
    return w.sent();
  }
  VendorWorld w;
};

// audio state: handle(2) reserved(2) codec(2) state(2) reserved(2)
Bytes audio_state(uint16_t codec, uint16_t state) {
  // Both values go low byte first: codec 2 in state 3 becomes 41 00 00 00 02 00 03 00 00 00.
  return {0x41, 0x00, 0x00, 0x00, static_cast<uint8_t>(codec), static_cast<uint8_t>(codec >> 8),
          static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8), 0x00, 0x00};
}

// RF test: frequency(2) mode(1) power(1) data_type(1) modulation(1)
Bytes rf_test(uint16_t frequency, uint8_t mode, uint8_t power = 0, uint8_t data_type = 0, uint8_t modulation = 0) {
  // The frequency's top bit is a flag that travels with it: 0x8000 | 2440 is 0x8988 and goes out
  // as 88 89.
  return {static_cast<uint8_t>(frequency), static_cast<uint8_t>(frequency >> 8), mode, power, data_type, modulation};
}

// BroughtUp does not fit here, since it would already have run the postload under test. A refused
// 0xFC6D changes the logged result but neither the stack's postload status nor the commands that
// follow.
TEST(VendorAudio, PostloadSetsTheNarrowbandInterfaceAndGoesOnWhateverItsAnswer) {
  struct Case {
    const char *name;
    bool fail;
    int audiostate;
  } cases[] = {{"answer succeeds", false, 0}, {"answer fails", true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VendorWorld w;
    w.write_conf();
    ASSERT_EQ(w.preload(), 0);
    w.front->clear_records();
    // Armed after the preload and before the postload, so that the postload's interface command is
    // the one refused.
    if (c.fail) w.front->fail_command(0xFC6D, 0x0C);
    w.hc->postload(nullptr);
    ASSERT_TRUE(w.stack.wait([](vndtest::StackUpcalls &u) { return !u.postload_seen().empty(); }));
    EXPECT_EQ(w.stack.postload(), std::vector<int>{0});
    // The interface setting comes first, then the library's own Read Buffer Size (0x1005) and LE
    // Read Buffer Size (0x2002), also after a refusal.
    EXPECT_EQ(w.sent(), (std::vector<std::string>{kI2sNarrow, "01 05 10 00", "01 02 20 00"}));
    EXPECT_TRUE(w.logged("bt_hwcfg", "I2SPCM config {0x1, 0x1, 0x0, 0x2}")) << w.log.dump();
    // The audio result is a flag and not the HCI status: the refusal's 0x0C is reported as 1.
    EXPECT_TRUE(w.logged("bt_hwcfg", "sco I2S/PCM config result " + std::to_string(c.audiostate) +
                                         " [0-Success, 1-Fail]"));
    EXPECT_TRUE(w.logged("bt_vendor", "sco_audiostate_cb(status: " + std::to_string(c.audiostate) + ")"));
  }
}

struct CodecCase {
  const char *name;
  uint16_t codec;
  uint16_t state;
  // Makes the front refuse 0xFC7E with status 0x0C.
  bool fail_switch;
  std::vector<std::string> sent;  // before the closing CVSD request's two commands
  std::vector<std::string> logs;
};

// Codec switch and sample rate must change together, so the interface command goes out only once
// the switch has succeeded. A refused mSBC request therefore leaves kWbsOn without kI2sWide after
// it.
TEST(VendorAudio, AudioStateSwitchesTheCodecPathThenTheInterfaceSampleRate) {
  const CodecCase cases[] = {
      {"mSBC", 2, 3, false, {kWbsOn, kI2sWide},
       {"hw_set_SCO_codec 0x2", "SCO I2S interface change the sample rate to 16K", "I2SPCM config {0x1, 0x1, 0x1, 0x2}"}},
      {"CVSD", 1, 3, false, {kWbsOff, kI2sNarrow},
       {"hw_set_SCO_codec 0x1", "SCO I2S interface change the sample rate to 8K"}},
      {"an unknown codec is set up as CVSD", 5, 3, false, {kWbsOff, kI2sNarrow},
       {"hw_set_SCO_codec 0x5", "SCO codec setting is wrong: codec: 0x5"}},
      {"codec 0 goes as CVSD", 0, 3, false, {kWbsOff, kI2sNarrow}, {"hw_set_SCO_codec 0x0"}},
      {"a refused switch leaves the interface alone", 2, 3, true, {kWbsOn},
       {"SCO I2S interface change the sample rate to 16K"}},
      {"states other than 3 send nothing", 2, 2, false, {}, {}},
      {"nor does closed", 1, 0, false, {}, {}},
  };
  for (const CodecCase &c : cases) {
    SCOPED_TRACE(c.name);
    BroughtUp b;
    // The refusal is used up by the case's own switch; the closing request's switch succeeds, as
    // its kI2sNarrow is expected.
    if (c.fail_switch) b.w.front->fail_command(0xFC7E, 0x0C);
    b.w.internal_command(BT_HC_INT_CMD_AUDIO_STATE, audio_state(c.codec, c.state));
    // The closing request goes in once the case's own commands are out, which keeps the two sets
    // in order. Cases that expect nothing have nothing to wait for and rely on the closing request
    // alone.
    if (!c.sent.empty()) b.sent_after(c.sent.size());
    // A CVSD request closes every case: what came before it is all there is.
    b.w.internal_command(BT_HC_INT_CMD_AUDIO_STATE, audio_state(1, 3));
    auto want = c.sent;
    want.insert(want.end(), {kWbsOff, kI2sNarrow});
    EXPECT_EQ(b.sent_after(want.size()), want);
    for (const std::string &line : c.logs) EXPECT_TRUE(b.w.logged("bt_hwcfg", line)) << line << b.w.log.dump();
    // The callback reports 1 for the refused switch and in no other case, not even for an unknown
    // codec.
    EXPECT_EQ(b.w.logged("bt_vendor", "sco_audiostate_cb(status: 1)"), c.fail_switch);
    EXPECT_FALSE(b.w.log.contains("wrong codec is use"));
    EXPECT_TRUE(b.w.front->violations().empty()) << b.w.front->violations().front();
  }
}

TEST(VendorSleepMode, SleepModeCommandsAndTheirResults) {
  const std::string on = "01 27 fc 0c 01 01 01 01 01 00 00 00 00 00 00 01";
  const std::string off = "01 27 fc 0c 00 00 00 00 00 00 00 00 00 00 00 00";
  {
    SCOPED_TRACE("on, then off");
    BroughtUp b;
    ASSERT_EQ(b.w.hc->lpm(BT_HC_LPM_ENABLE), BT_HC_STATUS_SUCCESS);
    // The first result is awaited before the disable request, so the results arrive in a known
    // order.
    ASSERT_TRUE(b.w.stack.wait([](vndtest::StackUpcalls &u) { return u.lpm_seen().size() == 1; }));
    ASSERT_EQ(b.w.hc->lpm(BT_HC_LPM_DISABLE), BT_HC_STATUS_SUCCESS);
    ASSERT_TRUE(b.w.stack.wait([](vndtest::StackUpcalls &u) { return u.lpm_seen().size() == 2; }));
    EXPECT_EQ(b.w.stack.lpm(), (std::vector<int>{1, 0}));
    EXPECT_EQ(b.w.sent(), (std::vector<std::string>{on, off}));
  }
  {
    SCOPED_TRACE("the controller refuses");
    BroughtUp b;
    b.w.front->fail_command(0xFC27, 0x12);
    // The call succeeds even though the controller will refuse, because it only starts the
    // command; the outcome comes later through the upcall. That upcall gives 0, the same value as
    // after a successful disable.
    ASSERT_EQ(b.w.hc->lpm(BT_HC_LPM_ENABLE), BT_HC_STATUS_SUCCESS);
    ASSERT_TRUE(b.w.stack.wait([](vndtest::StackUpcalls &u) { return !u.lpm_seen().empty(); }));
    EXPECT_EQ(b.w.stack.lpm(), std::vector<int>{0});
    EXPECT_EQ(b.w.sent(), std::vector<std::string>{on});
  }
}

// The refused Reset still ends the epilog: status 0x0C is logged as 12, and the absent timeout
// line shows that the answer, not the timer, finished the wait.
TEST(VendorEpilog, EpilogResetIsAwaitedWhateverItsStatus) {
  BroughtUp b;
  b.w.front->fail_command(0x0C03, 0x0C);
  b.w.cleanup();
  EXPECT_EQ(b.w.sent(), std::vector<std::string>{"01 03 0c 00"});
  EXPECT_TRUE(b.w.logged("bt_hwcfg", "hw_epilog_process"));
  EXPECT_TRUE(b.w.logged("bt_hwcfg", "hw_epilog_cback Opcode:0x0C03 Status: 12")) << b.w.log.dump();
  EXPECT_FALSE(b.w.log.contains("epilog_wait_timeout"));
}

// The steps run on one controller in table order, and what a stop sends depends on the test an
// earlier step left running. Moving a step can change what later ones must expect.
struct RfStep {
  const char *name;
  Bytes request;
  std::vector<std::string> sent;
};

TEST(VendorRfTest, TestModesSendTheirCommandsAndStopWhatRuns) {
  // The ## is the first parameter, 00 to start and 01 to stop. After 0a 00 01 comes the stack's
  // address, low byte first, then the channel: 2441 - 2402 = 39, which is 0x27.
  const std::string rx_2441 = "4b fc 15 ## 0a 00 01 10 32 07 dc 1b 00 27 ff ff ff 00 00 0c 00 00 00 00";
  auto with = [](std::string text, const char *first) { return "01 " + text.replace(text.find("##"), 2, first); };
  // The channel is the frequency minus 2402, so 2480 gives 78 (0x4e). Power is sent as 7 minus the
  // request: 3 becomes 04. In the carrier command, modulation 2 becomes 01, 0 becomes ff and 5
  // becomes 00. A stop is built from its own request, so stopping at 2410 names channel 08
  // although the carrier runs on channel 00.
  const RfStep steps[] = {
      {"transmit test, DM1 at 2402 MHz", rf_test(2402, 2, 3, 0, 0),
       {"01 51 fc 10 00 00 00 00 00 00 01 00 01 00 03 11 00 04 00 00"}},
      {"stop after a transmit test sends nothing", rf_test(2402, 0), {}},
      {"receive test on channel 39", rf_test(2441, 1), {with(rx_2441, "00")}},
      {"stop ends the receive test", rf_test(2441, 0), {with(rx_2441, "01")}},
      {"stop with nothing running sends nothing", rf_test(2441, 0), {}},
      {"carrier on channel 78", rf_test(2480, 3, 0, 0, 2), {"01 14 fc 07 00 4e 01 01 07 00 00"}},
      {"an unknown mode sends nothing and leaves the carrier running", rf_test(2480, 7, 0, 0, 2), {}},
      {"stop turns the carrier off", rf_test(2480, 0, 0, 0, 2), {"01 14 fc 07 01 4e 01 01 07 00 00"}},
      {"carrier with modulation 0", rf_test(2402, 3, 7, 0, 0), {"01 14 fc 07 00 00 01 ff 00 00 00"}},
      {"carrier with a modulation above 4", rf_test(2402, 3, 2, 0, 5), {"01 14 fc 07 00 00 01 00 05 00 00"}},
      {"stop uses the request's own values", rf_test(2410, 0, 2, 0, 5), {"01 14 fc 07 01 08 01 00 05 00 00"}},
      {"transmit test with the frequency's flag set does not hop", rf_test(0x8000 | 2440, 2, 0, 8, 0),
       {"01 51 fc 10 00 00 00 00 00 00 00 26 01 00 0e a7 02 07 00 00"}},
      {"receive test at 2402 MHz", rf_test(2402, 1),
       {"01 4b fc 15 00 0a 00 01 10 32 07 dc 1b 00 00 ff ff ff 00 00 0c 00 00 00 00"}},
  };
  BroughtUp b(false);
  std::vector<std::string> want;
  // One step at a time: the transport holds at most 8 internal commands
  // awaiting their answers. A step that sends nothing shows in the step
  // after it.
  for (const RfStep &s : steps) {
    b.w.internal_command(BT_HC_INT_CMD_RF_TEST_MODE, s.request);
    want.insert(want.end(), s.sent.begin(), s.sent.end());
    if (!s.sent.empty()) b.sent_after(want.size());
  }
  auto sent = b.w.sent();
  // Compared step by step, so a failure names the step.
  size_t at = 0;
  for (const RfStep &s : steps) {
    SCOPED_TRACE(s.name);
    // Both ends are clamped to what was sent, so a run with too few commands gives a short or
    // empty slice instead of reading past the end.
    std::vector<std::string> got(sent.begin() + static_cast<long>(std::min(at, sent.size())),
                                 sent.begin() + static_cast<long>(std::min(at + s.sent.size(), sent.size())));
    EXPECT_EQ(got, s.sent);
    at += s.sent.size();
  }
  // Catches surplus commands after the last step's slice, which the loop above would not look at.
  EXPECT_EQ(sent.size(), want.size());
  EXPECT_TRUE(b.w.logged("bt_hwcfg", "HCI_VSC_CBack opcode=0xfc51, status=0x0")) << b.w.log.dump();
  EXPECT_TRUE(b.w.front->violations().empty()) << b.w.front->violations().front();
}

// Type 8 gives 0e a7 02, a length of 0x02A7 or 679 bytes. Types above 11 fall back to the values
// of type 1.
TEST(VendorRfTest, TransmitTestPacketFollowsTheDataType) {
  // data type -> packet type(1) payload length(2, little-endian)
  const std::pair<uint8_t, const char *> types[] = {
      {0, "03 11 00"},  {1, "04 1b 00"},  {2, "0a 79 00"},  {3, "0b b7 00"},  {4, "0e e0 00"},
      {5, "0f 53 01"},  {6, "04 36 00"},  {7, "0a 6f 01"},  {8, "0e a7 02"},  {9, "08 53 00"},
      {10, "0b 28 02"}, {11, "0f fd 03"}, {12, "04 1b 00"}, {255, "04 1b 00"},
  };
  BroughtUp b(false);
  std::vector<std::string> want;
  for (const auto &[type, packet] : types) {
    // power 5: 7 - 5 = 2; 2450 MHz: channel 48
    b.w.internal_command(BT_HC_INT_CMD_RF_TEST_MODE, rf_test(2450, 2, 5, type, 1));
    want.push_back(std::string("01 51 fc 10 00 00 00 00 00 00 01 30 01 00 ") + packet + " 02 00 00");
    // Fourteen requests sent without waiting would exceed the transport's limit of 8 unanswered
    // commands.
    b.sent_after(want.size());
  }
  EXPECT_EQ(b.w.sent(), want);
  EXPECT_TRUE(b.w.front->violations().empty()) << b.w.front->violations().front();
}

}  // namespace
