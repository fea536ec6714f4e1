// ctest: LABELS=tsan TIMEOUT=120
// Low-power mode against the vendor-operation double: the sleep-mode
// command, the wake line around transmissions and the idle timeout (under
// ThreadSanitizer its timer notifies through thread_timers.h's thread).
#include <gtest/gtest.h>

#include <vector>

#include "thread_timers.h"
#include "transport_rig.h"

namespace {

using hcitest::Bytes;
using hcitest::TransportRig;

// An H4 command packet: type 1, opcode 0xFC27 low byte first, length 12, then 12 parameters, 16
// bytes in all. The parameters must equal those the vendor double sends for a nonzero
// BT_VND_OP_LPM_SET_MODE value.
const Bytes kSleepOn = {1, 0x27, 0xFC, 12, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
const Bytes kSleepOff = {1, 0x27, 0xFC, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class Lpm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start(), so the double answers 30 ms instead of its default 1500 whenever the
    // library asks for the idle timeout.
    rig_.vendor.idle_timeout_ms = 30;
    rig_.start();
    // Credits for every command these cases send.
    rig_.feed(hcitest::command_complete(20, 0x0000, {}));
    ASSERT_TRUE(rig_.wait_received(1));
  }

  // Counts complete packets by length and opcode only, so commands turning sleep mode on and off
  // both count.
  size_t sleep_commands() {
    size_t n = 0;
    for (const Bytes &p : rig_.vendor.controller.packets()) n += p.size() == kSleepOn.size() && p[1] == 0x27 && p[2] == 0xFC;
    return n;
  }
  // Switches the mode and answers the sleep-mode command with `status`.
  void switch_mode(int command, uint8_t status, size_t lpm_reports) {
    // Taken before the request, so earlier sleep commands in the same test don't satisfy the wait
    // below.
    size_t before = sleep_commands();
    ASSERT_EQ(rig_.hc->lpm(command), 0);
    ASSERT_TRUE(hcitest::eventually([&] { return sleep_commands() == before + 1; }));
    rig_.feed(hcitest::command_complete(1, 0xFC27, {status}));
    // `lpm_reports` is the total since the test began, not an increment, and the match is exact:
    // one report too many also times out.
    ASSERT_TRUE(rig_.upcalls.wait([&](hcitest::Upcalls &u) { return u.lpm().size() == lpm_reports; }));
  }
  void transmit() {
    size_t before = rig_.upcalls.tx_results().size();
    rig_.send(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2001, {1, 2, 3}));
    ASSERT_TRUE(rig_.upcalls.wait([&](hcitest::Upcalls &u) { return u.tx().size() == before + 1; }));
  }
  // The hold starts only after the worker's earlier jobs have run, so on return everything queued
  // before the call has been processed.
  void settle() {
    rig_.hold();
    rig_.release();
  }

  // Declared before `rig_` and so destroyed after it: the recorder is still there while the rig
  // cleans up the library.
  qxtest::DiagRecorder diag_;
  TransportRig rig_;
};

TEST_F(Lpm, ModeOffSendsNoWakeCommand) {
  transmit();
  transmit();
  EXPECT_EQ(rig_.vendor.count(BT_VND_OP_LPM_WAKE_SET_STATE), 0u);
  EXPECT_EQ(diag_.count(525), 0u);
}

TEST_F(Lpm, WakeLineFollowsTransmissionsAndTheIdleTimeout) {
  switch_mode(BT_HC_LPM_ENABLE, 0x00, 1);
  EXPECT_EQ(rig_.upcalls.lpm_states(), std::vector<int>{1});
  EXPECT_EQ(rig_.vendor.controller.packets().back(), kSleepOn);
  // The sleep-mode command itself woke the controller.
  EXPECT_EQ(rig_.vendor.values(BT_VND_OP_LPM_WAKE_SET_STATE), std::vector<int>{0});
  EXPECT_EQ(diag_.count(525), 1u);

  transmit();
  EXPECT_EQ(diag_.count(525), 1u);  // still awake

  // With the line still awake, this request lets the 30 ms timeout take it from 0 to 1; the next
  // transmission brings it back to 0.
  ASSERT_EQ(rig_.hc->lpm(BT_HC_LPM_WAKE_DEASSERT), 0);  // allow sleep once idle
  ASSERT_TRUE(hcitest::eventually([&] { return diag_.count(524) == 1; }));
  EXPECT_EQ(rig_.vendor.values(BT_VND_OP_LPM_WAKE_SET_STATE), (std::vector<int>{0, 1}));

  transmit();
  EXPECT_EQ(diag_.count(525), 2u);
  EXPECT_EQ(rig_.vendor.values(BT_VND_OP_LPM_WAKE_SET_STATE), (std::vector<int>{0, 1, 0}));
}

TEST_F(Lpm, SecondRequestWhileTheFirstIsPendingIsRefused) {
  ASSERT_EQ(rig_.hc->lpm(BT_HC_LPM_ENABLE), 0);
  // This call returns 0 as well, so the refusal shows only in the log and in the single command
  // sent.
  ASSERT_EQ(rig_.hc->lpm(BT_HC_LPM_ENABLE), 0);
  ASSERT_TRUE(hcitest::eventually([&] { return sleep_commands() == 1; }));
  settle();
  EXPECT_TRUE(rig_.log.contains("Still busy on processing prior LPM enable/disable request..."));
  EXPECT_EQ(sleep_commands(), 1u);
  rig_.feed(hcitest::command_complete(1, 0xFC27, {0x00}));
  ASSERT_TRUE(rig_.upcalls.wait([](hcitest::Upcalls &u) { return !u.lpm().empty(); }));
  settle();
  EXPECT_EQ(rig_.upcalls.lpm_states(), std::vector<int>{1});
}

TEST_F(Lpm, RequestForTheCurrentModeIsReportedAndCarriedOut) {
  // Mode is off at the start, so this yields two reports: one for the request matching the current
  // mode, one for the completed command. Below, the real change adds one (3) and the repeat two
  // (5).
  switch_mode(BT_HC_LPM_DISABLE, 0x00, 2);
  EXPECT_TRUE(rig_.log.contains("LPM is already off!!!"));
  EXPECT_EQ(rig_.vendor.controller.packets().back(), kSleepOff);
  EXPECT_EQ(rig_.upcalls.lpm_states(), (std::vector<int>{0, 0}));

  switch_mode(BT_HC_LPM_ENABLE, 0x00, 3);
  switch_mode(BT_HC_LPM_ENABLE, 0x00, 5);
  EXPECT_TRUE(rig_.log.contains("LPM is already on!!!"));
  EXPECT_EQ(rig_.upcalls.lpm_states(), (std::vector<int>{0, 0, 1, 1, 1}));
}

TEST_F(Lpm, FailedSleepModeCommandLeavesTheModeOff) {
  // The double's callback turns any nonzero status into a failure result, and the reported state
  // stays 0.
  switch_mode(BT_HC_LPM_ENABLE, 0x01, 1);
  EXPECT_EQ(rig_.upcalls.lpm_states(), std::vector<int>{0});
  // A baseline rather than zero, because the sleep-mode command may itself have moved the wake
  // line.
  size_t wakes = rig_.vendor.count(BT_VND_OP_LPM_WAKE_SET_STATE);
  transmit();
  EXPECT_EQ(rig_.vendor.count(BT_VND_OP_LPM_WAKE_SET_STATE), wakes);
}

TEST_F(Lpm, IdleTimeoutSurvivesAModeChange) {
  switch_mode(BT_HC_LPM_ENABLE, 0x00, 1);
  switch_mode(BT_HC_LPM_DISABLE, 0x00, 2);
  switch_mode(BT_HC_LPM_ENABLE, 0x00, 3);
  EXPECT_EQ(rig_.upcalls.lpm_states(), (std::vector<int>{1, 0, 1}));
  transmit();
  ASSERT_EQ(rig_.hc->lpm(BT_HC_LPM_WAKE_DEASSERT), 0);
  EXPECT_TRUE(hcitest::eventually([&] { return diag_.count(524) == 1; }));
}

}  // namespace
