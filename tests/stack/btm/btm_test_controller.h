// A scripted local controller for the link manager's tests, on the stack rig:
// it answers every command the stack task sends (at once, by posting the
// answer to the stack task's mailbox 0) from a controller profile, unless a
// fault is armed for that command. Every command is recorded with the
// link manager's device state at the moment it left.
//
//   TestController ctl(rig_, profile);
//   ctl.fail(0x1003, 0x01);      // Read Local Supported Features fails
//   ctl.bring_up();              // btm_init, then the whole exchange
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "controller_profile.h"
#include "gki.h"
#include "log_capture.h"
#include "stack_rig.h"
#include "standin_calls.h"

namespace btmtest {

using qxtest::Bytes;
using qxtest::StackRig;

using qxtest::ControllerProfile;
using qxtest::emulated_controller_profile;
using Page = qxtest::FeaturePage;

struct SentCommand {
  uint16_t opcode;
  Bytes params;
  uint8_t device_state;  // the link manager's, as the command left
};

class TestController {
 public:
  enum class Fault {
    kFailComplete,  // Command Complete with `status` alone
    kFailStatus,    // Command Status with `status`
    kSilent,        // no answer at all
    kHold,          // the usual answer, kept until release()
    kReplace,       // `bytes` (a whole event) instead of the answer
  };

  TestController(StackRig &rig, ControllerProfile profile) : rig_(rig), profile_(std::move(profile)) {
    rig_.forward_commands([this](const Bytes &cmd) { on_command(cmd); });
  }
  ~TestController() { rig_.forward_commands(nullptr); }
  TestController(const TestController &) = delete;
  TestController &operator=(const TestController &) = delete;

  ControllerProfile &profile() { return profile_; }

  // A fault at the `occurrence`-th arrival of `opcode` (1 = the next one;
  // 0 = every one).
  void fail(uint16_t opcode, uint8_t status, int occurrence = 0) {
    arm(opcode, {Fault::kFailComplete, status, {}, occurrence});
  }
  void fail_status(uint16_t opcode, uint8_t status, int occurrence = 0) {
    arm(opcode, {Fault::kFailStatus, status, {}, occurrence});
  }
  void silence(uint16_t opcode, int occurrence = 0) { arm(opcode, {Fault::kSilent, 0, {}, occurrence}); }
  void hold(uint16_t opcode, int occurrence = 0) { arm(opcode, {Fault::kHold, 0, {}, occurrence}); }
  void replace(uint16_t opcode, Bytes event, int occurrence = 0) {
    arm(opcode, {Fault::kReplace, 0, std::move(event), occurrence});
  }
  // Sends the held answers now and waits until they are handled.
  void release() {
    std::vector<Bytes> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    for (const Bytes &evt : held) rig_.event(evt);
  }

  // btm_init on the stack task (with a device-status recorder registered
  // right after it, as the application layer does), then the exchange runs
  // until no answer is left in flight.
  void bring_up() {
    rig_.run([] {
      btm_init();
      BTM_RegisterForDeviceStatusNotif(record_status);
    });
    rig_.sync();
  }

  std::vector<SentCommand> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<uint16_t> opcodes() const {
    std::vector<uint16_t> out;
    for (const SentCommand &c : sent()) out.push_back(c.opcode);
    return out;
  }
  // The commands the bring-up sent before the device became ready.
  std::vector<uint16_t> bringup_opcodes() const {
    std::vector<uint16_t> out;
    for (const SentCommand &c : sent())
      if (c.device_state != BTM_DEV_STATE_READY) out.push_back(c.opcode);
    return out;
  }
  std::vector<SentCommand> sent_with(uint16_t opcode) const {
    std::vector<SentCommand> out;
    for (const SentCommand &c : sent())
      if (c.opcode == opcode) out.push_back(c);
    return out;
  }
  void clear_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }

  // Device statuses reported since the last bring_up() registration.
  static std::vector<uint8_t> statuses() {
    std::lock_guard<std::mutex> lock(status_mu());
    return status_log();
  }
  static void clear_statuses() {
    std::lock_guard<std::mutex> lock(status_mu());
    status_log().clear();
  }
  static void record_status(uint8_t status) {
    std::lock_guard<std::mutex> lock(status_mu());
    status_log().push_back(status);
  }

  // The answer the profile gives to `cmd` (opcode LE, length, params).
  Bytes answer(uint16_t opcode, const Bytes &params) const {
    if (auto ret = qxtest::profile_return(profile_, opcode, params)) return complete(opcode, *ret);
    switch (opcode) {
      case 0x0C0D:  // Read Stored Link Key: status max_keys(2) num_read(2)
        return complete(opcode, {0x00, 0x00, 0x00, 0x00, 0x00});
      case 0x0C11:  // Write Stored Link Key: status num_written
        return complete(opcode, {0x00, 0x00});
      case 0x0C12:  // Delete Stored Link Key: status num_deleted(2)
        return complete(opcode, {0x00, 0x00, 0x00});
      default:
        return complete(opcode, {0x00});
    }
  }

  static Bytes complete(uint16_t opcode, const Bytes &ret) { return qxtest::hci_command_complete(opcode, ret); }
  static Bytes status(uint16_t opcode, uint8_t st) { return qxtest::hci_command_status(opcode, st); }

 private:
  struct Armed {
    Fault fault;
    uint8_t status;
    Bytes bytes;
    int occurrence;
  };

  static std::mutex &status_mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<uint8_t> &status_log() {
    static std::vector<uint8_t> log;
    return log;
  }

  void arm(uint16_t opcode, Armed a) {
    std::lock_guard<std::mutex> lock(mu_);
    a.occurrence += a.occurrence > 0 ? seen_[opcode] : 0;
    faults_[opcode].push_back(std::move(a));
  }

  // On the stack task, inside the command's hand-over to the transport.
  void on_command(const Bytes &cmd) {
    if (cmd.size() < 3) return;
    const auto opcode = static_cast<uint16_t>(cmd[0] | (cmd[1] << 8));
    const Bytes params(cmd.begin() + 3, cmd.end());
    Bytes reply = answer(opcode, params);
    bool send = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back({opcode, params, btm_get_device_state()});
      const int nth = ++seen_[opcode];
      for (const Armed &a : faults_[opcode]) {
        if (a.occurrence != 0 && a.occurrence != nth) continue;
        switch (a.fault) {
          case Fault::kFailComplete:
            reply = complete(opcode, {a.status});
            break;
          case Fault::kFailStatus:
            reply = status(opcode, a.status);
            break;
          case Fault::kSilent:
            send = false;
            break;
          case Fault::kHold:
            held_.push_back(reply);
            send = false;
            break;
          case Fault::kReplace:
            reply = a.bytes;
            break;
        }
        break;
      }
    }
    // The transport's delivery, without waiting for it.
    if (send) rig_.post_event(reply);
  }

  StackRig &rig_;
  ControllerProfile profile_;
  mutable std::mutex mu_;
  std::vector<SentCommand> sent_;
  std::map<uint16_t, int> seen_;
  std::map<uint16_t, std::vector<Armed>> faults_;
  std::vector<Bytes> held_;
};

// Calls of `name` in the call log (standin_calls.h), with their arguments.
inline std::vector<uintptr_t> standin_args(const char *name) {
  std::vector<uintptr_t> out;
  for (size_t i = 0; i < standin_call_count(); ++i) {
    const char *n = nullptr;
    uintptr_t arg = 0;
    if (standin_call_at(i, &n, &arg) && strcmp(n, name) == 0) out.push_back(arg);
  }
  return out;
}

// The calls of placeholder `name` had these arguments.
inline void expect_standin_args(const char *name, const std::vector<uintptr_t> &expected) {
  EXPECT_EQ(standin_args(name), expected) << name;
}
inline void expect_standin_calls(const char *name, size_t times) {
  EXPECT_EQ(standin_args(name).size(), times) << name;
}

// A rig with the stack task and the HAL task; time moves only when a test
// moves it.
class BtmTest : public ::testing::Test {
 protected:
  void SetUp() override { TestController::clear_statuses(); }
  // One second at a time, so that answers posted meanwhile are read in
  // between, as they would be.
  void advance(int seconds) {
    for (int i = 0; i < seconds; ++i) rig_.advance_main_list(1);
  }
  bool device_up() {
    uint8_t up = 0;
    rig_.run([&] { up = BTM_IsDeviceUp(); });
    return up == 1;
  }
  // Runs `fn` on the stack task and returns its result.
  template <typename F>
  auto on_stack(F fn) {
    decltype(fn()) r{};
    rig_.run([&] { r = fn(); });
    return r;
  }
  // Before the rig, whose tasks read the log switch the capture turns on.
  qxtest::LogCapture log_;
  StackRig rig_;
};

// The emulated controller's profile, brought up; the commands of the
// bring-up are forgotten.
class ReadyDeviceTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    ctl_.bring_up();
    ASSERT_TRUE(device_up());
    ctl_.clear_sent();
  }
  TestController ctl_{rig_, emulated_controller_profile()};
};

}  // namespace btmtest
