// ctest: LABELS=tsan
// ctest: WRAP=l2cu_set_non_flushable_pbf,l2cu_device_reset
// The controller bring-up on a scripted controller: the commands each kind
// of controller is sent, what the bring-up learns from the answers, the
// watchdog and the failures that end in the bring-up failure event; and the
// local device settings and queries.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btm_test_controller.h"
#include "btu.h"
#include "log_capture.h"
#include "stack_rig.h"
#include "l2c_call_watch.h"
#include "l2c_int.h"

// What the bring-up tells L2CAP.
QXTEST_WATCH_CALL(void, l2cu_set_non_flushable_pbf, (bool is_supported), is_supported, (is_supported))
QXTEST_WATCH_CALL(void, l2cu_device_reset, (void), 0, ())
#include "standin_calls.h"

namespace btmtest {
namespace {

using qxtest::LogCapture;

// An opcode is the command group shifted left by 10 plus the command number: 0x0C03 is group 3,
// command 3, and 0x1005 is group 4, command 5.
constexpr uint16_t kReset = 0x0C03;
constexpr uint16_t kReadBufferSize = 0x1005;
constexpr uint16_t kHostBufferSize = 0x0C33;
constexpr uint16_t kReadLocalVersion = 0x1001;
constexpr uint16_t kReadBdAddr = 0x1009;
constexpr uint16_t kReadSupportedCmds = 0x1002;
constexpr uint16_t kReadLocalFeatures = 0x1003;
constexpr uint16_t kReadExtFeatures = 0x1004;
constexpr uint16_t kWriteSspMode = 0x0C56;
constexpr uint16_t kWriteInquiryMode = 0x0C45;
constexpr uint16_t kChangeLocalName = 0x0C13;
constexpr uint16_t kReadLocalName = 0x0C14;
constexpr uint16_t kWriteClass = 0x0C24;
constexpr uint16_t kSetAfhChannels = 0x0C3F;
constexpr uint16_t kWriteAfhAssessment = 0x0C49;
constexpr uint16_t kWritePageTimeout = 0x0C18;
constexpr uint16_t kWriteVoiceSetting = 0x0C26;
constexpr uint16_t kSetEventFilter = 0x0C05;
constexpr uint16_t kSetEventMask = 0x0C01;
constexpr uint16_t kEnableDut = 0x1803;

constexpr uint16_t kBringupFailed = 0x0200;  // to the HAL task

// The inquiry modes the bring-up asked for, on the wire.
std::vector<uintptr_t> inquiry_modes(const TestController &ctl) {
  std::vector<uintptr_t> out;
  // The mode is the command's only parameter. at(0) throws on an empty command, so a malformed one
  // fails the test and is not read past its end.
  for (const SentCommand &c : ctl.sent_with(kWriteInquiryMode)) out.push_back(c.params.at(0));
  return out;
}

// What the stack recorded of the controller.
struct Learnt {
  // Bit masks in HCI form. ACL: 0x0018 is DM1 and DH1, 0xCC00 adds the 3- and 5-slot types, and
  // the 0x3306 bits mean that an EDR type must not be used. Link policy: 1 is role switch, 2 hold,
  // 4 sniff and 8 park.
  uint16_t acl_types, sco_types, link_policy;
  uint8_t esco_supported;
};
// Copies the values inside rig.run(), so the checks work on a snapshot and not on the live btm_cb.
Learnt learnt(StackRig &rig) {
  Learnt l{};
  rig.run([&] {
    l.acl_types = btm_cb.devcb.btm_acl_pkt_types_supported;
    l.sco_types = btm_cb.devcb.btm_sco_pkt_types_supported;
    l.link_policy = btm_cb.acl_cb.btm_def_link_policy;
    l.esco_supported = btm_cb.sco_cb.esco_supported;
  });
  return l;
}

using BringUpTest = BtmTest;

// ---- Kinds of controller ----------------------------------------------------

struct ProfileCase {
  const char *name;
  ControllerProfile profile;
  std::vector<uint16_t> commands;  // up to the device being ready, in order
  std::vector<uint8_t> ext_pages;  // pages of the Read Local Extended Features sent
  // Mode 1 is results with RSSI and mode 2 adds the extended response. An empty list means that
  // the command must not be sent at all.
  std::vector<uintptr_t> inquiry_modes;
  Learnt learnt;
};
// Lets GoogleTest show the case by its name in a failure message instead of dumping the bytes of
// the struct.
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

ControllerProfile hci_v1_1() {
  ControllerProfile p;
  p.hci_version = 1;
  // Multi-slot, switch, hold, sniff, park, SCO with HV2 and HV3; no RSSI
  // inquiry.
  p.pages[0] = {0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00};
  p.commands[14] = 0x40;  // never read at this version
  return p;
}

ControllerProfile hci_v1_2(bool ext_read_command) {
  ControllerProfile p;
  p.hci_version = 2;
  // 3- and 5-slot, RSSI inquiry without extended response, extended
  // features.
  p.pages[0] = {0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80};
  p.max_page = 1;
  // Bit 6 of byte 14 announces Read Local Extended Features. Page 0 claims extended features in
  // both variants (0x80 in byte 7), so this bit alone decides whether the page is read.
  if (ext_read_command) p.commands[14] = 0x40;
  return p;
}

// The lowest a controller can report. Even then the single-slot packets remain, hence the 0x0018
// expected of it below.
ControllerProfile all_zero() {
  ControllerProfile p;
  p.hci_version = 1;
  return p;
}

ControllerProfile hci_v4_edr_three_pages() {
  ControllerProfile p;
  p.hci_version = 6;
  // 3- and 5-slot, EDR 2 and 3 Mb/s with 3- and 5-slot EDR, eSCO with EV4
  // and EV5 and all EDR eSCO, RSSI and extended inquiry; no SSP.
  p.pages[0] = {0x03, 0x00, 0x00, 0xC6, 0x83, 0xE1, 0x01, 0x80};
  // Pages 1 and 2 are non-zero in different bytes, so a page stored in the wrong slot is noticed.
  p.pages[1] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  p.pages[2] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  p.max_page = 2;
  p.commands[14] = 0x40;
  return p;
}

// Page 0 claims extended features, but the highest page is 0. The reading must stop after one
// command and not ask for page 1.
ControllerProfile hci_v4_max_page_0() {
  ControllerProfile p;
  p.hci_version = 4;
  p.pages[0] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  p.max_page = 0;
  p.commands[14] = 0x40;
  return p;
}

class ProfileTest : public BringUpTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileTest, ReachesReadyWithTheCommandsTheFeaturesCallFor) {
  const ProfileCase &c = GetParam();
  TestController ctl(rig_, c.profile);
  ctl.bring_up();

  EXPECT_EQ(ctl.bringup_opcodes(), c.commands);
  std::vector<uint8_t> pages;
  // The first parameter of the command is the page asked for, so this gives the order of pages and
  // also shows the second reading of page 1.
  for (const SentCommand &cmd : ctl.sent_with(kReadExtFeatures)) pages.push_back(cmd.params.at(0));
  EXPECT_EQ(pages, c.ext_pages);
  EXPECT_TRUE(device_up());
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
  // The HAL task hears only of a failed bring-up, so on success nothing may have been sent to it.
  EXPECT_TRUE(rig_.hal_events().empty());

  EXPECT_EQ(inquiry_modes(ctl), c.inquiry_modes);
  const Learnt l = learnt(rig_);
  EXPECT_EQ(l.acl_types, c.learnt.acl_types);
  EXPECT_EQ(l.sco_types, c.learnt.sco_types);
  EXPECT_EQ(l.link_policy, c.learnt.link_policy);
  EXPECT_EQ(l.esco_supported, c.learnt.esco_supported);

  // Each feature page as read; the address most significant byte first.
  rig_.run([&] {
    for (uint8_t page = 0; page < 3; ++page) {
      const uint8_t *stored = BTM_ReadLocalExtendedFeatures(page);
      ASSERT_NE(stored, nullptr);
      // Pages that were not read are compared too. A profile therefore must not fill a page that
      // its bring-up does not reach.
      const Page expected = c.profile.pages[page];
      EXPECT_EQ(memcmp(stored, expected.data(), 8), 0) << "page " << int(page);
    }
    BD_ADDR addr;
    BTM_GetLocalDeviceAddr(addr);
    EXPECT_EQ(memcmp(addr, c.profile.address.data(), BD_ADDR_LEN), 0);
    tBTM_LOCAL_VERSION v{};
    ASSERT_EQ(BTM_ReadLocalVersion(&v), BTM_SUCCESS);
    EXPECT_EQ(v.hci_version, c.profile.hci_version);
    EXPECT_EQ(v.hci_revision, c.profile.hci_revision);
    EXPECT_EQ(v.lmp_version, c.profile.lmp_version);
    EXPECT_EQ(v.manufacturer, c.profile.manufacturer);
    EXPECT_EQ(v.lmp_subversion, c.profile.lmp_subversion);
  });
  // The stack's packet size includes the 4-byte ACL header: 192 bytes of data give 196.
  EXPECT_EQ(BTU_AclPktSize(), c.profile.acl_len + 4);
}

// The part that all profiles share. The version has to be read before the features, because it
// decides which commands are used to read them.
const std::vector<uint16_t> kCommonHead = {kReset, kReadBufferSize, kHostBufferSize, kReadLocalVersion, kReadBdAddr};
std::vector<uint16_t> head_then(std::vector<uint16_t> rest) {
  std::vector<uint16_t> out = kCommonHead;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The expected masks add up from the features. Hci1_1 has 3- and 5-slot packets: 0x0018 + 0xCC00 =
// 0xCC18. A newer controller without EDR must exclude the EDR types: 0x0018 + 0x3306 = 0x331E.
// With all EDR types present nothing is excluded, so Hci4ReadsUpToPage2 is back at 0xCC18. For
// SCO, 0x0007 is HV1 to HV3 and 0x0038 is EV3 to EV5.
INSTANTIATE_TEST_SUITE_P(
    Controllers, ProfileTest,
    ::testing::Values(
        // No supported commands and no extended features before 1.2.
        ProfileCase{"Hci1_1", hci_v1_1(), head_then({kReadLocalFeatures}), {}, {}, {0xCC18, 0x0007, 0x000F, 0}},
        ProfileCase{"Hci1_2WithoutTheExtendedFeaturesCommand", hci_v1_2(false),
                    head_then({kReadSupportedCmds, kReadLocalFeatures}), {}, {1}, {0xCC18, 0x0000, 0x0000, 0}},
        ProfileCase{"Hci1_2WithTheExtendedFeaturesCommand", hci_v1_2(true),
                    head_then({kReadSupportedCmds, kReadLocalFeatures, kReadExtFeatures}), {1}, {1},
                    {0xCC18, 0x0000, 0x0000, 0}},
        // The emulated controller: the pages, Simple Pairing on, page 1 once
        // more, ready.
        ProfileCase{"Hci4WithSimplePairing", emulated_controller_profile(),
                    head_then({kReadSupportedCmds, kReadExtFeatures, kReadExtFeatures, kWriteSspMode,
                               kReadExtFeatures}),
                    {0, 1, 1}, {2}, {0x331E, 0x03C9, 0x0005, 1}},
        ProfileCase{"AllFeaturesZero", all_zero(), head_then({kReadLocalFeatures}), {}, {}, {0x0018, 0x0000, 0x0000, 0}},
        ProfileCase{"Hci4ReadsUpToPage2", hci_v4_edr_three_pages(),
                    head_then({kReadSupportedCmds, kReadExtFeatures, kReadExtFeatures, kReadExtFeatures}), {0, 1, 2},
                    {2}, {0xCC18, 0x0038, 0x0000, 1}},
        ProfileCase{"Hci4StopsAtTheReportedMaximumPage", hci_v4_max_page_0(),
                    head_then({kReadSupportedCmds, kReadExtFeatures}), {0}, {}, {0x331E, 0x0000, 0x0000, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BringUpTest, ReadyCallsTheSecurityL2capAndScanSettingsOnce) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.bring_up();
  ASSERT_TRUE(device_up());
  // The security manager's reset: the local IO capabilities of Simple
  // Pairing are Display YesNo.
  uint8_t io_caps = 0xFF;
  // Read inside the rig, where the stack's data may be touched. The 0xFF it starts from is not a
  // valid capability, so a missed read shows.
  rig_.run([&] { io_caps = btm_cb.devcb.loc_io_caps; });
  EXPECT_EQ(io_caps, 1);
  // One call with false, recorded by the wrapper at the top of this file: this controller has no
  // non-flushable packets.
  expect_standin_args("l2cu_set_non_flushable_pbf", {0});
  // Interlaced scans are asked for; this controller has neither, so no
  // scan type is written.
  EXPECT_TRUE(ctl.sent_with(0x0C47).empty());
  // 0x0C43 is Write Inquiry Scan Type, and 0x0C47 in the check above is Write Page Scan Type.
  EXPECT_TRUE(ctl.sent_with(0x0C43).empty());
  // L2CAP's controller window is the controller's 8 ACL buffers.
  uint16_t bufs = 0, window = 0;
  rig_.run([&] {
    bufs = l2cb.ctrl_acl_bufs;
    window = l2cb.ctrl_tx_window;
  });
  EXPECT_EQ(bufs, 8);
  EXPECT_EQ(window, 8);
  // The bring-up must reset L2CAP's links just once. The wrapper counts the calls.
  expect_standin_calls("l2cu_device_reset", 1);
}

TEST_F(BringUpTest, HostBufferSizeTellsTheControllerWhatTheHostTakes) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.bring_up();
  const auto sent = ctl.sent_with(kHostBufferSize);
  // HCI sends numbers least significant byte first, so 1691 = 0x069B is expected as 9B 06.
  ASSERT_EQ(sent.size(), 1u);
  // acl_len(2) sco_len(1) acl_num(2) sco_num(2): 1691, 255, 20, 10
  EXPECT_EQ(sent[0].params, (Bytes{0x9B, 0x06, 0xFF, 0x14, 0x00, 0x0A, 0x00}));
}

// ---- Failures -------------------------------------------------------------------

TEST_F(BringUpTest, FailedReadBufferSizeSkipsHostBufferSizeAndGoesOn) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.fail(kReadBufferSize, 0x01);
  ctl.bring_up();
  EXPECT_EQ(ctl.sent_with(kHostBufferSize).size(), 0u);
  EXPECT_TRUE(device_up());
  // Without an answer there is no length to take, so the packet size stays at the default.
  EXPECT_EQ(BTU_AclPktSize(), BTU_DEFAULT_ACL_PKT_SIZE);
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
}

struct AclSizeCase {
  const char *name;
  uint16_t acl_len;
  uint16_t pkt_size;  // what the stack task uses
};
void PrintTo(const AclSizeCase &c, std::ostream *os) { *os << c.name; }

class AclSizeTest : public BringUpTest, public ::testing::WithParamInterface<AclSizeCase> {};

TEST_P(AclSizeTest, SizesNoPacketCouldHaveKeepTheDefault) {
  ControllerProfile p = emulated_controller_profile();
  // The packet size is this length plus the 4-byte header, kept in 16 bits. 0xFFFB + 4 = 0xFFFF
  // still fits, while 0xFFFC + 4 would wrap to 0 and is turned down like a length of 0.
  p.acl_len = GetParam().acl_len;
  TestController ctl(rig_, p);
  ctl.bring_up();
  EXPECT_EQ(BTU_AclPktSize(), GetParam().pkt_size);
  // The rest of the answer still counts.
  EXPECT_EQ(ctl.sent_with(kHostBufferSize).size(), 1u);
  EXPECT_TRUE(device_up());
}

INSTANTIATE_TEST_SUITE_P(Sizes, AclSizeTest,
                         ::testing::Values(AclSizeCase{"Zero", 0, BTU_DEFAULT_ACL_PKT_SIZE},
                                           AclSizeCase{"WrapsWithItsHeader", 0xFFFC, BTU_DEFAULT_ACL_PKT_SIZE},
                                           AclSizeCase{"LargestThatFits", 0xFFFB, 0xFFFF},
                                           AclSizeCase{"EmulatedController", 192, 196}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SilenceCase {
  const char *name;
  ControllerProfile profile;
  uint16_t opcode;
  // Counted from 1 over the commands with this opcode. Page 1 is read again with the third Read
  // Local Extended Features, after pages 0 and 1, hence the 3 in that case.
  int occurrence;
  int seconds;  // the watchdog of that step
};
void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.name; }

class SilenceTest : public BringUpTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, MissingReplyGivesTheFailureEventOnceAfterTheStepsTime) {
  const SilenceCase &c = GetParam();
  TestController ctl(rig_, c.profile);
  // Has to be set before bring_up(), which sends the commands straight away.
  ctl.silence(c.opcode, c.occurrence);
  LogCapture &log = log_;  // from here on
  log.clear();
  ctl.bring_up();
  // Stops one second short of the watchdog, where nothing may be reported yet; the next second
  // must fire it. For the reset that is 3 + 1 seconds, for the other steps 1 + 1.
  advance(c.seconds - 1);
  EXPECT_TRUE(rig_.hal_events().empty());
  advance(1);
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{kBringupFailed}));
  EXPECT_TRUE(log.contains("btm_dev_timeout")) << log.dump();
  // The command timeout's fake completion comes later and moves nothing on.
  advance(20);
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{kBringupFailed}));
  EXPECT_FALSE(device_up());
  // Whether the command timeout adds a status of its own is left open. What must not appear is
  // BTM_DEV_STATUS_UP.
  EXPECT_TRUE(TestController::statuses().empty() ||
              TestController::statuses() == (std::vector<uint8_t>{BTM_DEV_STATUS_CMD_TOUT}));
}

// ReadLocalFeatures needs the older profile, because the emulated controller is read with the
// extended command and is not sent this one.
INSTANTIATE_TEST_SUITE_P(
    Steps, SilenceTest,
    ::testing::Values(SilenceCase{"Reset", emulated_controller_profile(), kReset, 1, 4},
                      SilenceCase{"ReadBufferSize", emulated_controller_profile(), kReadBufferSize, 1, 2},
                      SilenceCase{"ReadLocalVersion", emulated_controller_profile(), kReadLocalVersion, 1, 2},
                      SilenceCase{"ReadSupportedCommands", emulated_controller_profile(), kReadSupportedCmds, 1, 2},
                      SilenceCase{"ReadLocalFeatures", hci_v1_1(), kReadLocalFeatures, 1, 2},
                      SilenceCase{"ReadExtendedFeaturesPage0", emulated_controller_profile(), kReadExtFeatures, 1, 2},
                      SilenceCase{"ReadExtendedFeaturesPage1Again", emulated_controller_profile(), kReadExtFeatures, 3,
                                  2},
                      // Sent without a watchdog, it would stall the bring-up.
                      SilenceCase{"WriteSimplePairingMode", emulated_controller_profile(), kWriteSspMode, 1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BringUpTest, ReplyInTimeDoesNotFireTheWatchdog) {
  TestController ctl(rig_, emulated_controller_profile());
  // hold() keeps the answer back until release(), unlike silence(), which drops it. One second is
  // within the 2 seconds of this step, and the 10 seconds afterwards would bring out a watchdog
  // left running.
  ctl.hold(kReadLocalVersion, 1);
  ctl.bring_up();
  advance(1);
  ctl.release();
  advance(10);
  EXPECT_TRUE(rig_.hal_events().empty());
  EXPECT_TRUE(device_up());
}

struct StopCase {
  const char *name;
  ControllerProfile profile;
  // Prepares the fault on the controller. It has to run before bring_up(), or the command in
  // question would already have been answered.
  std::function<void(TestController &)> arm;
  const char *log;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopTest : public BringUpTest, public ::testing::WithParamInterface<StopCase> {};

// Where the bring-up cannot go on, it says so at once instead of waiting
// for ever with the watchdog stopped.
TEST_P(StopTest, ReportsTheBringUpFailureAtOnce) {
  const StopCase &c = GetParam();
  TestController ctl(rig_, c.profile);
  c.arm(ctl);
  LogCapture &log = log_;  // from here on
  log.clear();
  ctl.bring_up();
  // Checked without advancing the clock, so the event must come from the faulty answer itself and
  // not from a watchdog.
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{kBringupFailed}));
  EXPECT_TRUE(log.contains(c.log)) << log.dump();
  EXPECT_FALSE(device_up());
  // Goes well past the longest watchdog: a timer still running would report the failure a second
  // time.
  advance(20);
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{kBringupFailed}));
  EXPECT_TRUE(TestController::statuses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopTest,
    ::testing::Values(
        StopCase{"FailedReadLocalFeatures", hci_v1_1(), [](TestController &t) { t.fail(kReadLocalFeatures, 0x01); },
                 "btm_read_local_features_complete status: 0x01"},
        StopCase{"ExtendedPageAbove2", emulated_controller_profile(),
                 [](TestController &t) {
                   // Changes the second answer only, the one for page 1: status 0, page 3, highest
                   // page 3. The stack has room for pages 0 to 2, so this page has nowhere to go.
                   t.replace(kReadExtFeatures,
                             TestController::complete(kReadExtFeatures, {0x00, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0}), 2);
                 },
                 "btm_read_local_ext_features_complete page=3 unknown"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BringUpTest, UnexpectedHostSupportStepsReportTheFailure) {
  TestController ctl(rig_, emulated_controller_profile());
  // Keeping this answer back stops the bring-up in the middle of the host-support steps, so that
  // the step byte can be changed before the completion is handled.
  ctl.hold(kWriteSspMode, 1);
  LogCapture &log = log_;  // from here on
  log.clear();
  ctl.bring_up();
  ASSERT_EQ(ctl.opcodes().back(), kWriteSspMode);
  // LE host support is never asked for here; a step byte that holds it is
  // not one the bring-up knows how to go on from.
  rig_.run([] { btm_cb.devcb.lmp_features_host_may_support = BTM_HOST_MAY_SUPP_SSP | BTM_HOST_MAY_SUPP_LE; });
  ctl.release();
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{kBringupFailed}));
  EXPECT_TRUE(log.contains("btm_issue_host_support_for_lmp_features lmp_features_host_may_support: 0x04. This is "
                           "unexpected."))
      << log.dump();
  EXPECT_FALSE(device_up());
}

// Unlike a failed Read Local Features, this failure is not fatal: the bring-up logs it and carries
// on to ready.
TEST_F(BringUpTest, FailedWriteSimplePairingModeWarnsAndGoesOn) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.fail_status(kWriteSspMode, 0x01);
  LogCapture &log = log_;  // from here on
  log.clear();
  ctl.bring_up();
  EXPECT_TRUE(log.contains("btm_write_simple_paring_mode_complete status: 0x01")) << log.dump();
  EXPECT_TRUE(device_up());
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
}

TEST_F(BringUpTest, FailedExtendedFeaturesReadEndsTheFeatureReading) {
  TestController ctl(rig_, emulated_controller_profile());
  // Only the second reading fails. The third, after the Simple Pairing write, is answered as
  // usual, so the list of commands is the same as without a fault.
  ctl.fail(kReadExtFeatures, 0x01, 2);  // page 1
  LogCapture &log = log_;  // from here on
  log.clear();
  ctl.bring_up();
  EXPECT_TRUE(log.contains("btm_read_local_ext_features_complete status = 0x01")) << log.dump();
  // Page 0 is enough for Simple Pairing.
  EXPECT_EQ(ctl.bringup_opcodes(),
            head_then({kReadSupportedCmds, kReadExtFeatures, kReadExtFeatures, kWriteSspMode, kReadExtFeatures}));
  EXPECT_TRUE(device_up());
}

TEST_F(BringUpTest, FailedReReadOfPage1AfterSimplePairingEndsTheBringUp) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.fail(kReadExtFeatures, 0x01, 3);  // page 1 after Write Simple Pairing Mode
  ctl.bring_up();
  // Once by the host-support steps (the failure does not start them over),
  // once by the security manager's reset.
  EXPECT_EQ(ctl.sent_with(kWriteSspMode).size(), 2u);
  // Page 0, page 1 and the failed re-read. A fourth would mean that the failure had made the
  // bring-up try again.
  EXPECT_EQ(ctl.sent_with(kReadExtFeatures).size(), 3u);
  EXPECT_TRUE(device_up());
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
}

TEST_F(BringUpTest, FailedVersionReadGoesOnAsForVersion0) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.fail(kReadLocalVersion, 0x01);
  ctl.bring_up();
  // Version 0 counts as older than 1.2: the supported commands are not asked for and page 0 comes
  // from Read Local Features. That page still shows Simple Pairing, so the mode is written and
  // page 1 is read afterwards.
  EXPECT_EQ(ctl.bringup_opcodes(), head_then({kReadLocalFeatures, kWriteSspMode, kReadExtFeatures}));
  EXPECT_TRUE(device_up());
}

TEST_F(BringUpTest, ResetCompleteOutsideItsWaitIsIgnored) {
  TestController ctl(rig_, emulated_controller_profile());
  ctl.hold(kReadLocalVersion, 1);
  ctl.bring_up();
  // While the controller is read.
  rig_.event(TestController::complete(kReset, {0x00}));
  // The first reset completion started the reading with this command. If the stray one were
  // accepted, the reading would start over and the count would be 2.
  EXPECT_EQ(ctl.sent_with(kReadBufferSize).size(), 1u);
  ctl.release();
  ASSERT_TRUE(device_up());
  // Once ready.
  const size_t sent = ctl.sent().size();
  rig_.event(TestController::complete(kReset, {0x00}));
  // Comparing the total number of commands also catches a restart that begins with some other
  // command.
  EXPECT_EQ(ctl.sent().size(), sent);
  EXPECT_TRUE(device_up());
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
}

// ---- Device reset ---------------------------------------------------------------

std::mutex g_cb_mu;
// Lines in the order in which the callbacks ran. Guarded by g_cb_mu, so use log_cb() and cb_log().
// It outlives a single test, which is why DeviceTest::SetUp() empties it.
std::vector<std::string> g_cb_log;
void log_cb(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_cb_mu);
  g_cb_log.push_back(line);
}
// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> cb_log() {
  std::lock_guard<std::mutex> lock(g_cb_mu);
  return g_cb_log;
}
// Null is what the callback gets once the reset has finished. Any other argument is read as one
// status byte, so a refused reset shows up as cb2(5).
void reset_cb1(void *p) { log_cb(p == nullptr ? "cb1(null)" : "cb1(" + std::to_string(*static_cast<uint8_t *>(p)) + ")"); }
void reset_cb2(void *p) { log_cb(p == nullptr ? "cb2(null)" : "cb2(" + std::to_string(*static_cast<uint8_t *>(p)) + ")"); }
// Reads the argument as a C string, so the stack must pass a terminated name or null.
void name_cb(void *p) { log_cb(p == nullptr ? "name(null)" : std::string("name(") + static_cast<char *>(p) + ")"); }

class DeviceTest : public ReadyDeviceTest {
 protected:
  void SetUp() override {
    {
      // The lock covers this block only. Held through the base SetUp(), it would block any
      // callback that logs during the bring-up.
      std::lock_guard<std::mutex> lock(g_cb_mu);
      g_cb_log.clear();
    }
    ReadyDeviceTest::SetUp();
  }
};

TEST_F(DeviceTest, ResetRunsTheBringUpAgainAndCallsBackWhenReady) {
  // Stops the new bring-up right after its reset, which leaves time for a second BTM_DeviceReset()
  // while the first is still running.
  ctl_.hold(kReadBufferSize, 1);
  rig_.run([] { BTM_DeviceReset(reset_cb1, 0); });
  rig_.sync();
  EXPECT_FALSE(device_up());
  uint16_t links = 0xFFFF;
  rig_.run([&] { links = BTM_GetNumAclLinks(); });
  EXPECT_EQ(links, 0u) << "an ACL link outlived the reset";
  // A second reset while the first runs: told at once, the first goes on.
  rig_.run([] { BTM_DeviceReset(reset_cb2, 0); });
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"cb2(5)"}));
  // The refused second call must not have sent a reset of its own.
  EXPECT_EQ(ctl_.sent_with(kReset).size(), 1u);
  ctl_.release();
  EXPECT_TRUE(device_up());
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"cb2(5)", "cb1(null)"}));
  // The first entry comes from bringing the device up in SetUp(), the second from this reset.
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP, BTM_DEV_STATUS_UP}));
}

TEST_F(DeviceTest, ResetAnswersAPendingNameReadWithNull) {
  // Without an answer the read stays pending until its own 2-second timer runs out, so the reset
  // finds it open. The 3 seconds further down would bring out that timer if it had survived.
  ctl_.silence(kReadLocalName, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceNameFromController(name_cb); }), BTM_CMD_STARTED);
  rig_.run([] { BTM_DeviceReset(nullptr, 0); });
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"name(null)"}));
  // Its timer went with it.
  advance(3);
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"name(null)"}));
}

// Every operation pending at a reset hears of it, and none stays busy.
void report_cb(void *p) {
  // Reads the first two bytes, so it suits only results that have at least two. Stored-key results
  // start with an event and then the status, as in report(2, 12). The others start with the
  // status, as in report(12, 0). 12 is the status that a reset gives.
  const auto *b = static_cast<const uint8_t *>(p);
  log_cb("report(" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ")");
}
void vsc_report_cb(tBTM_VENDOR_CMD_RESULT *p) {
  char t[48];
  // Reads the first parameter byte without looking at param_len, so it needs a result with at
  // least one byte.
  snprintf(t, sizeof t, "vsc(0x%04x, %u, 0x%02x)", p->opcode, p->param_len, p->p_param_buf[0]);
  log_cb(t);
}
void qos_report_cb(void *p) {
  log_cb("qos(" + std::to_string(static_cast<const tBTM_QOS_SETUP_RESULT *>(p)->status) + ")");
}
constexpr BD_ADDR kLinked = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
// A link record of handle 0x0042 (nothing is sent for it).
void link_record() {
  tBTM_ACL_LINK &p = btm_cb.acl_cb.acl_db[0];
  // Clears the whole record first, so that no field of an earlier link in this slot remains.
  p = tBTM_ACL_LINK{};
  p.in_use = 1;
  p.hci_handle = 0x0042;
  memcpy(p.remote_addr, kLinked, BD_ADDR_LEN);
}
tBTM_RESULT read_tx_power(const BD_ADDR a, tBTM_REPLY_CB *cb) { return BTM_ReadTxPower(a, BT_TRANSPORT_BR_EDR, cb); }

struct ResetCase {
  const char *name;
  uint16_t opcode;                   // kept unanswered
  // A plain function pointer: the lambdas below capture nothing and set up the link record or the
  // arguments they need themselves.
  tBTM_RESULT (*start)();            // on the stack task
  std::string told;                  // what the callback hears of the reset
  bool again;                        // the operation can start again after the reset
};

class ResetReleaseTest : public DeviceTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetReleaseTest, PendingOperationIsToldAndReleased) {
  const ResetCase &c = GetParam();
  ctl_.silence(c.opcode, 1);
  // The flag also picks the expected result: the stored-key operations, which can start again,
  // return BTM_SUCCESS, and the rest return BTM_CMD_STARTED.
  ASSERT_EQ(on_stack(c.start), c.again ? BTM_SUCCESS : BTM_CMD_STARTED);
  rig_.run([] { BTM_DeviceReset(nullptr, 0); });
  rig_.sync();
  ASSERT_TRUE(device_up());
  // Exactly one line: the callback must hear of the reset, and hear of it once.
  EXPECT_EQ(cb_log(), (std::vector<std::string>{c.told}));
  // Its timer went with it.
  advance(10);
  EXPECT_EQ(cb_log().size(), 1u);
  if (c.again) {
    // If the reset had left the operation marked as running, this second start would be refused
    // with BTM_BUSY.
    EXPECT_EQ(on_stack(c.start), BTM_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ResetReleaseTest,
    ::testing::Values(
        ResetCase{"StoredKeyRead", 0x0C0D, [] { return BTM_ReadStoredLinkKey(nullptr, report_cb); }, "report(2, 12)",
                  true},
        ResetCase{"StoredKeyWrite", 0x0C11,
                  [] {
                    // Static, so the arrays outlive the call that passes pointers to them.
                    static const BD_ADDR a[1] = {{1, 2, 3, 4, 5, 6}};
                    static const BT_LINK_KEY k[1] = {{1}};
                    return BTM_WriteStoredLinkKey(1, a, k, report_cb);
                  },
                  "report(3, 12)", true},
        ResetCase{"StoredKeyDelete", 0x0C12, [] { return BTM_DeleteStoredLinkKey(nullptr, report_cb); },
                  "report(4, 12)", true},
        ResetCase{"InquiryTxPower", 0x0C58, [] { return BTM_ReadInquiryRspTxPower(report_cb); }, "report(12, 0)",
                  false},
        ResetCase{"LinkQuality", 0x1403,
                  [] {
                    link_record();
                    return BTM_ReadLinkQuality(kLinked, report_cb);
                  },
                  "report(12, 0)", false},
        ResetCase{"TxPower", 0x0C2D,
                  [] {
                    link_record();
                    return read_tx_power(kLinked, report_cb);
                  },
                  "report(12, 0)", false},
        ResetCase{"FlowSpecification", 0x0810,
                  [] {
                    link_record();
                    const tBTM_QOS_SPEC flow = {};
                    return BTM_SetQoS(kLinked, &flow, qos_report_cb);
                  },
                  "qos(12)", false},
        // The callback rides in the command's pending copy, which the reset drops.
        ResetCase{"VendorCommand", 0xFC99,
                  [] {
                    // The controller stays silent, so the single byte 0x1f that the callback
                    // reports is made up by the host and is not an answer. The opcode still has to
                    // be the one that was sent.
                    const uint8_t param[2] = {1, 2};
                    return BTM_VendorSpecificCommand(0xFC99, sizeof param, param, vsc_report_cb);
                  },
                  "vsc(0xfc99, 1, 0x1f)", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Two stored-key operations never share one callback: the second is refused
// while the first runs, and a completion of another kind answers nobody.
TEST_F(DeviceTest, StoredKeyCompletionAnswersOnlyItsOwnOperation) {
  ctl_.silence(0x0C0D, 1);
  ASSERT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(nullptr, report_cb); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_DeleteStoredLinkKey(nullptr, report_cb); }), BTM_BUSY);
  // A successful Delete Stored Link Key completion while a read is open. It must neither reach the
  // read's callback nor end the read.
  rig_.event(TestController::complete(0x0C12, {0x00, 0x01, 0x00}));
  EXPECT_TRUE(cb_log().empty());
  // Status 0, room for 4 keys, 0 keys read. This is the kind that was asked for, so the callback
  // hears event 2 with status 0.
  rig_.event(TestController::complete(0x0C0D, {0x00, 0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"report(2, 0)"}));
}

// ---- Local name -------------------------------------------------------------------

struct NameCase {
  const char *name;
  size_t length;
  tBTM_RESULT result;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class SetNameTest : public DeviceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SetNameTest, NameUpTo248CharactersIsSent) {
  const std::string name(GetParam().length, 'n');
  EXPECT_EQ(on_stack([&] { return BTM_SetLocalDeviceName(name.c_str()); }), GetParam().result);
  const auto sent = ctl_.sent_with(kChangeLocalName);
  if (GetParam().result != BTM_CMD_STARTED) {
    EXPECT_TRUE(sent.empty());
    // A refused name must not reach the controller, so there is nothing further to compare.
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  Bytes expected(name.begin(), name.end());
  // The command carries the full field, filled up with zeros: one character is followed by 247 of
  // them. A name of 248 fills the field and goes out without a terminator.
  expected.resize(BD_NAME_LEN, 0);
  EXPECT_EQ(sent[0].params, expected);
  char *stored = nullptr;
  rig_.run([&] { BTM_ReadLocalDeviceName(&stored); });
  EXPECT_EQ(std::string(stored), name);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SetNameTest,
                         ::testing::Values(NameCase{"Empty", 0, BTM_ILLEGAL_VALUE}, NameCase{"One", 1, BTM_CMD_STARTED},
                                           NameCase{"Full248", 248, BTM_CMD_STARTED},
                                           NameCase{"TooLong249", 249, BTM_ILLEGAL_VALUE}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, NameIsRefusedUntilTheDeviceIsReady) {
  EXPECT_EQ(on_stack([] { return BTM_SetLocalDeviceName(nullptr); }), BTM_ILLEGAL_VALUE);
  // Sets the state directly and without a reset, so the refusal that follows comes from the state
  // alone.
  rig_.set_device_state(BTM_DEV_STATE_WAIT_AFTER_RESET);
  EXPECT_EQ(on_stack([] { return BTM_SetLocalDeviceName("car"); }), BTM_DEV_RESET);
  EXPECT_TRUE(ctl_.sent_with(kChangeLocalName).empty());
}

TEST_F(DeviceTest, StoredNameIsAppliedAgainByAReset) {
  EXPECT_EQ(on_stack([] { return BTM_SetLocalDeviceName("Head Unit"); }), BTM_CMD_STARTED);
  // The bring-up re-applies it while the device is not ready: nothing goes.
  rig_.run([] { BTM_DeviceReset(nullptr, 0); });
  rig_.sync();
  ASSERT_TRUE(device_up());
  // Still the one command from before the reset.
  EXPECT_EQ(ctl_.sent_with(kChangeLocalName).size(), 1u);
  char *stored = nullptr;
  rig_.run([&] { BTM_ReadLocalDeviceName(&stored); });
  EXPECT_STREQ(stored, "Head Unit");
  // Setting the stored name itself sends it again.
  EXPECT_EQ(on_stack([&] { return BTM_SetLocalDeviceName(stored); }), BTM_CMD_STARTED);
  EXPECT_EQ(ctl_.sent_with(kChangeLocalName).size(), 2u);
}

struct ReadNameCase {
  const char *name;
  Bytes answer;  // return parameters of Read Local Name
  std::string got;
};
void PrintTo(const ReadNameCase &c, std::ostream *os) { *os << c.name; }

class ReadNameTest : public DeviceTest, public ::testing::WithParamInterface<ReadNameCase> {};

TEST_P(ReadNameTest, CallbackGetsATerminatedName) {
  // Must be in place before the read is started, since it replaces the answer to the first Read
  // Local Name.
  ctl_.replace(kReadLocalName, TestController::complete(kReadLocalName, GetParam().answer), 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceNameFromController(name_cb); }), BTM_CMD_STARTED);
  rig_.sync();
  EXPECT_EQ(cb_log(), (std::vector<std::string>{GetParam().got}));
  // Nothing left pending: the timer does not call again.
  advance(3);
  EXPECT_EQ(cb_log().size(), 1u);
}

// Builds a status byte of 0 followed by a name field of field_len bytes. A shorter name is padded
// with zeros and a longer one is cut: "abc" with 3 gives 00 61 62 63, with no terminator in the
// event.
Bytes name_answer(const std::string &name, size_t field_len) {
  Bytes ret(1 + field_len, 0);
  std::copy_n(name.begin(), std::min(name.size(), field_len), ret.begin() + 1);
  return ret;
}

// The stack has to add the terminator in the two cases whose event has none. In the failure case
// the answer is only a non-zero status, so the callback gets null and no name.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadNameTest,
    ::testing::Values(ReadNameCase{"Padded", name_answer("BCM43241B0", 248), "name(BCM43241B0)"},
                      // 248 bytes with no NUL among them.
                      ReadNameCase{"FullFieldWithoutTerminator", name_answer(std::string(248, 'x'), 248),
                                   "name(" + std::string(248, 'x') + ")"},
                      // The event ends inside the name field.
                      ReadNameCase{"ShortEvent", name_answer("abc", 3), "name(abc)"},
                      ReadNameCase{"Failure", Bytes{0x0C}, "name(null)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, SecondNameReadWhilePendingIsRefusedAndTheTimeoutGivesNull) {
  ctl_.silence(kReadLocalName, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceNameFromController(name_cb); }), BTM_CMD_STARTED);
  // The refused call leaves the first one alone: after the timeout the log holds a single line,
  // not two.
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceNameFromController(name_cb); }), BTM_NO_RESOURCES);
  // The read has 2 seconds. Nothing may be reported after the first, and null must come with the
  // second.
  advance(1);
  EXPECT_TRUE(cb_log().empty());
  advance(1);
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"name(null)"}));
  // The command timeout's late failure finds nothing pending.
  advance(8);
  EXPECT_EQ(cb_log(), (std::vector<std::string>{"name(null)"}));
  // Starting again proves that the timeout cleared the pending read; otherwise this would be
  // BTM_NO_RESOURCES.
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceNameFromController(name_cb); }), BTM_CMD_STARTED);
}

// ---- Other settings -------------------------------------------------------------

TEST_F(DeviceTest, ClassIsSentOnlyWhenItChanges) {
  const BT_DEVICE_CLASS uncategorised = {0x00, 0x1F, 0x00};
  const BT_DEVICE_CLASS car_audio = {0x24, 0x04, 0x20};
  // The device already has this class after the bring-up, so the call succeeds without sending
  // anything.
  EXPECT_EQ(on_stack([&] { return BTM_SetDeviceClass(uncategorised); }), BTM_SUCCESS);
  EXPECT_TRUE(ctl_.sent_with(kWriteClass).empty());
  EXPECT_EQ(on_stack([&] { return BTM_SetDeviceClass(car_audio); }), BTM_SUCCESS);
  const auto sent = ctl_.sent_with(kWriteClass);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Bytes{0x20, 0x04, 0x24}));  // least significant first
  EXPECT_EQ(on_stack([] { return BTM_ReadDeviceClass()[0]; }), 0x24);
  // Not ready: stored, not sent.
  rig_.set_device_state(BTM_DEV_STATE_WAIT_AFTER_RESET);
  // The result is an error, but the class is stored all the same, as the 0x1F read back below
  // shows.
  EXPECT_EQ(on_stack([&] { return BTM_SetDeviceClass(uncategorised); }), BTM_DEV_RESET);
  EXPECT_EQ(ctl_.sent_with(kWriteClass).size(), 1u);
  EXPECT_EQ(on_stack([] { return BTM_ReadDeviceClass()[1]; }), 0x1F);
}

TEST_F(DeviceTest, AfhNeedsTheFeatureAndTheDeviceAndSendsOnlyChanges) {
  // The emulated controller has AFH (page 0 byte 4 0x18: capable and
  // classifying slave).
  EXPECT_EQ(on_stack([] { return BTM_SetAfhChannels(0xFF, 0xFF); }), BTM_SUCCESS);
  // Succeeds with no command, because 0xFF, 0xFF is what already applies after the bring-up.
  EXPECT_TRUE(ctl_.sent_with(kSetAfhChannels).empty());
  EXPECT_EQ(on_stack([] { return BTM_SetAfhChannels(10, 20); }), BTM_SUCCESS);
  EXPECT_EQ(ctl_.sent_with(kSetAfhChannels).size(), 1u);
  EXPECT_EQ(on_stack([] { return BTM_SetAfhChannels(10, 20); }), BTM_SUCCESS);
  // Still one: the same range was given twice and only the first call changed something.
  EXPECT_EQ(ctl_.sent_with(kSetAfhChannels).size(), 1u);
  EXPECT_EQ(on_stack([] { return BTM_SetAfhChannelAssessment(1); }), BTM_SUCCESS);
  EXPECT_EQ(ctl_.sent_with(kWriteAfhAssessment).size(), 1u);
  rig_.set_device_state(BTM_DEV_STATE_WAIT_AFTER_RESET);
  EXPECT_EQ(on_stack([] { return BTM_SetAfhChannels(30, 40); }), BTM_WRONG_MODE);
}

TEST_F(BringUpTest, AfhIsRefusedWithoutTheFeature) {
  ControllerProfile p = emulated_controller_profile();
  // Clears the whole byte, so other features in bytes 4 and 5 go as well. The bring-up still has
  // to reach ready without them.
  p.pages[0][4] = 0x00;  // no AFH as slave
  p.pages[0][5] = 0x00;  // nor as master
  TestController ctl(rig_, p);
  ctl.bring_up();
  ASSERT_TRUE(device_up());
  // Both start at the value of BTM_SUCCESS, so a call that did not run fails the checks below.
  uint8_t afh = 0, assessment = 0;
  rig_.run([&] {
    afh = BTM_SetAfhChannels(10, 20);
    assessment = BTM_SetAfhChannelAssessment(1);
  });
  EXPECT_EQ(afh, BTM_MODE_UNSUPPORTED);
  EXPECT_EQ(assessment, BTM_MODE_UNSUPPORTED);
  EXPECT_TRUE(ctl.sent_with(kSetAfhChannels).empty());
  EXPECT_TRUE(ctl.sent_with(kWriteAfhAssessment).empty());
}

TEST_F(DeviceTest, PageTimeoutAndVoiceSettingGoOut) {
  EXPECT_EQ(on_stack([] { return BTM_WritePageTimeout(0x2000); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_WriteVoiceSettings(0xFC60); }), BTM_SUCCESS);
  ASSERT_EQ(ctl_.sent_with(kWritePageTimeout).size(), 1u);
  // 0x2000 with the low byte first.
  EXPECT_EQ(ctl_.sent_with(kWritePageTimeout)[0].params, (Bytes{0x00, 0x20}));
  ASSERT_EQ(ctl_.sent_with(kWriteVoiceSetting).size(), 1u);
  // 0xFC60 & 0x03FF = 0x0060, sent low byte first as 60 00.
  EXPECT_EQ(ctl_.sent_with(kWriteVoiceSetting)[0].params, (Bytes{0x60, 0x00}));  // the low 10 bits
}

TEST_F(DeviceTest, TestModeAcceptsAllConnectionsAndMasksEvents) {
  EXPECT_EQ(on_stack([] { return BTM_EnableTestMode(); }), BTM_SUCCESS);
  rig_.sync();
  const auto filter = ctl_.sent_with(kSetEventFilter);
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(filter[0].params, (Bytes{0x02, 0x00, 0x02}));  // connection setup, all devices, auto-accept
  ASSERT_EQ(ctl_.sent_with(kSetEventMask).size(), 1u);
  // A zero bit masks its event, so eight zero bytes turn off all the events that this mask covers.
  EXPECT_EQ(ctl_.sent_with(kSetEventMask)[0].params, Bytes(8, 0x00));
  EXPECT_EQ(ctl_.sent_with(kEnableDut).size(), 1u);
  // Connectable, then generally discoverable: page and inquiry scan on.
  const auto scans = ctl_.sent_with(0x0C1A);
  ASSERT_EQ(scans.size(), 2u);
  // In Write Scan Enable, bit 1 is page scan and bit 0 inquiry scan. The second write must keep
  // the first bit while adding the other: 02, then 03.
  EXPECT_EQ(scans[0].params, (Bytes{0x02}));
  EXPECT_EQ(scans[1].params, (Bytes{0x03}));
}

TEST_F(DeviceTest, QueriesOfTheLocalDevice) {
  LogCapture &log = log_;  // from here on
  log.clear();
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalExtendedFeatures(3); }), nullptr);
  EXPECT_TRUE(log.contains("Warning: BTM_ReadLocalExtendedFeatures page 3 unknown")) << log.dump();
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalFeatures()[0]; }), 0xA4);
  EXPECT_EQ(on_stack([] { return btm_get_hci_version(); }), 5);
  // CVSD (page 0 byte 2 bit 0) is not among the emulated controller's.
  EXPECT_EQ(on_stack([] { return btm_get_voice_coding_support(); }), 0);
  // Static, because the callback is a lambda without captures and could not reach a local
  // variable.
  static BD_ADDR got;
  EXPECT_EQ(on_stack([] { return BTM_ReadLocalDeviceAddr([](void *p) { memcpy(got, p, BD_ADDR_LEN); }); }),
            BTM_SUCCESS);
  // Compared right after the call, so the callback must have run before BTM_ReadLocalDeviceAddr()
  // returned.
  EXPECT_EQ(memcmp(got, emulated_controller_profile().address.data(), BD_ADDR_LEN), 0);
  rig_.set_device_state(BTM_DEV_STATE_WAIT_AFTER_RESET);
  tBTM_LOCAL_VERSION v{};
  EXPECT_EQ(on_stack([&] { return BTM_ReadLocalVersion(&v); }), BTM_DEV_RESET);
}

TEST_F(DeviceTest, DeviceStatusCallbackIsReplacedAndReturned) {
  tBTM_DEV_STATUS_NOTIFY *prev = nullptr;
  rig_.run([&] { prev = BTM_RegisterForDeviceStatusNotif(nullptr); });
  EXPECT_EQ(prev, &TestController::record_status);
  // No callback is registered any more, so this report must be dropped without a call through the
  // null pointer. The one UP in the list below comes from SetUp().
  rig_.run([] { btm_report_device_status(BTM_DEV_STATUS_DOWN); });
  EXPECT_EQ(TestController::statuses(), (std::vector<uint8_t>{BTM_DEV_STATUS_UP}));
}

}  // namespace
}  // namespace btmtest
