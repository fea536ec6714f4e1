// ctest: LABELS=tsan TIMEOUT=400
// The stack's life cycle at the HAL against the timing of an enable, on the
// controller front with a script behind it: cleanups at every point of the
// bring-up, a cleanup from inside the product's own state report, and a
// controller's Hardware Error at every point of the bring-up. Each cycle
// ends with the library's threads and descriptors back where they started
// and no buffer held; the sanitizers report any buffer touched after the
// pools went.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bt_status.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "controller_front.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "process_holdings.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "temp_dir.h"
#include "thread_timers.h"
#include "upio.h"

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr const char *kChipName = "BCM43241B0";
constexpr uint32_t kUpMs = 30000;

// What a process holds of the library: its threads other than the store's
// save threads (poll threads that live as long as the process), and its
// descriptors.
struct Holdings {
  size_t threads = 0;
  size_t fds = 0;
  bool operator==(const Holdings &) const = default;
};
void PrintTo(const Holdings &h, std::ostream *os) { *os << h.threads << " threads, " << h.fds << " descriptors"; }
Holdings holdings_now() {
  return {proc_entries("/proc/self/task", [](const std::string &tid) { return !thread_named(tid, "sock_poll"); }),
          descriptors_now()};
}

// The holdings once they stop changing: a thread of the warm-up that is on
// its way out (slow under an emulator) is not part of the baseline.
Holdings settled_holdings() {
  Holdings last = holdings_now();
  auto stable_since = std::chrono::steady_clock::now();
  for (const auto until = stable_since + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Holdings now = holdings_now();
    if (now != last) {
      last = now;
      stable_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable_since >= std::chrono::milliseconds(500)) {
      break;
    }
  }
  return last;
}

class HalTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_timer_helper_thread();
    auto script = std::make_unique<ScriptedController>();
    script->answer_bringup();
    // The enable's last command: answered, so that a disable's epilog is
    // not held back behind it.
    script->answer_always(0x0C1E, std::vector<Bytes>{h4::command_complete(0x0C1E, {0x00})});
    std::string error;
    front_ = start_boot_root(std::move(script), root_, kChipName, &error);
    ASSERT_NE(front_, nullptr) << error;
    standin_calls_clear();
    HalRecorder::clear();
  }
  void TearDown() override {
    HalRecorder::set_state_hook(nullptr);
    if (running_) {
      if (btif_is_enabled()) HalRecorder::disable_stack(kUpMs);
      if (btif_shutdown_bluetooth() == 0) running_ = false;
      wait_task_ended();
    }
    front_.reset();
    btif_config_reset();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  // The HCI log at `path`, for the next boots.
  void log_hci_to(const std::string &path) {
    root_.write("etc/bluetooth/bt_stack.conf", "BtSnoopFileName=" + path + "\nBtSnoopLogOutput=true\n");
  }

  void init() {
    HalRecorder::install();
    const size_t attached = calls_with("thread_evt_cb", BT_THREAD_ASSOCIATE);
    ASSERT_EQ(btif_init_bluetooth(), 0);
    running_ = true;
    ASSERT_TRUE(wait_calls_with("thread_evt_cb", BT_THREAD_ASSOCIATE, attached + 1));
  }
  void wait_state(int state, size_t times, std::chrono::milliseconds limit = std::chrono::milliseconds(kUpMs)) {
    ASSERT_TRUE(HalRecorder::wait_for_state(state, times, static_cast<uint32_t>(limit.count())))
        << "state " << state << " x" << times << "\n"
        << log_.dump();
  }
  // The BTIF task has said goodbye, however the shutdown went.
  void wait_task_ended() {
    ASSERT_TRUE(wait_calls_with("thread_evt_cb", BT_THREAD_DISASSOCIATE, detached_ + 1, 20000)) << log_.dump();
    ++detached_;
    running_ = false;
  }
  // The threads and descriptors come back to those of `before` (a thread
  // told of an expiry may still be on its way out). The reading that ends
  // the wait is the one checked: the C library starts a short-lived thread
  // for each expiry of a thread-notified timer, so a second reading may
  // meet one that a leak has nothing to do with.
  void expect_holdings(const Holdings &before) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    Holdings now = holdings_now();
    while (now != before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      now = holdings_now();
    }
    EXPECT_EQ(now, before) << "threads: " << thread_names();
  }
  // A whole run, so that what a process makes once (the store's save
  // thread, the HCI log) is there before a baseline is taken.
  void warm_up() {
    init();
    ASSERT_EQ(btif_enable_bluetooth(), 0);
    wait_state(BT_STATE_ON, HalRecorder::state_count(BT_STATE_ON) + 1);
    HalRecorder::disable_stack(kUpMs);
    ASSERT_EQ(btif_shutdown_bluetooth(), 0);
    wait_task_ended();
    front_->power_cycle();
  }

  TempDir root_;
  std::unique_ptr<ControllerFront> front_;
  LogCapture log_;
  bool running_ = false;
  size_t detached_ = 0;
};

// ---- A cleanup from inside the product's state report ----------------------

void cleanup_from_the_report(int state) {
  if (state == BT_STATE_OFF || state == BT_STATE_HARDWARE_ERROR) {
    EXPECT_EQ(btif_shutdown_bluetooth(), BT_STATUS_NOT_READY) << "finished once the report has returned";
  }
}

// A product that cleans up when it hears "off" (or a failure): the BTIF task
// returns from the report before anything of the stack goes, the task ends,
// and the process starts again.
TEST_F(HalTeardownTest, ACleanupFromInsideTheStateReportEndsTheStackOnceTheReportReturned) {
  warm_up();
  const Holdings baseline = settled_holdings();
  HalRecorder::set_state_hook(cleanup_from_the_report);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    init();
    EXPECT_EQ(pools_in_use(), PoolUse{});
    ASSERT_EQ(btif_enable_bluetooth(), 0);
    wait_state(BT_STATE_ON, HalRecorder::state_count(BT_STATE_ON) + 1);
    if (run % 2 == 0) {
      ASSERT_EQ(btif_disable_bluetooth(), 0);
    } else {
      front_->inject(h4::hardware_error(0x01));
    }
    wait_task_ended();
    expect_holdings(baseline);
    front_->power_cycle();
  }
  HalRecorder::set_state_hook(nullptr);
  // The shutdown the product started while still enabled, finished from the
  // disable's "off" report, also hears the product's own cleanup there.
  init();
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  wait_state(BT_STATE_ON, HalRecorder::state_count(BT_STATE_ON) + 1);
  HalRecorder::set_state_hook(cleanup_from_the_report);
  EXPECT_EQ(btif_shutdown_bluetooth(), BT_STATUS_NOT_READY);
  wait_task_ended();
  expect_holdings(baseline);
}

// ---- Cleanups during the enable ---------------------------------------------

// A cleanup a few milliseconds after the enable was accepted (sleeping
// places the cleanup in the bring-up; nothing is asserted on time): the
// stack ends whatever it had reached, and nothing of it runs or holds a
// descriptor afterwards.
TEST_F(HalTeardownTest, CleanupsSoonAfterTheEnableLeaveNothingRunning) {
  warm_up();
  const Holdings baseline = settled_holdings();
  const auto started = std::chrono::steady_clock::now();
  for (auto after : {0ms, 5ms, 30ms, 120ms}) {
    for (int run = 0; run < 30; ++run) {
      SCOPED_TRACE(testing::Message() << after.count() << " ms, run " << run);
      init();
      EXPECT_EQ(pools_in_use(), PoolUse{}) << "a buffer was taken from the pools of this run before its enable";
      ASSERT_EQ(btif_enable_bluetooth(), 0);
      if (after.count() != 0) std::this_thread::sleep_for(after);
      const int rc = btif_shutdown_bluetooth();
      EXPECT_TRUE(rc == 0 || rc == BT_STATUS_NOT_READY) << rc;  // already on: the disable finishes it
      wait_task_ended();
      expect_holdings(baseline);
      front_->power_cycle();
      if (HasFatalFailure()) return;
    }
  }
  // No watchdog or bring-up of an ended enable reported a failure later.
  for (int state : HalRecorder::states()) EXPECT_TRUE(state == BT_STATE_ON || state == BT_STATE_OFF) << state;
  printf("120 cleanups during the enable took %lld ms\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

// ---- A Hardware Error during the bring-up ----------------------------------

// Where the controller reports its failure: a time after the enable was
// accepted (placed by sleeping; nothing is asserted on time), or the moment
// the controller is sent the n-th command with an opcode.
struct HardwareErrorPoint {
  const char *name;
  std::chrono::milliseconds after;
  uint16_t opcode;
  int nth;
};
const HardwareErrorPoint kHardwareErrorPoints[] = {
    {"AtTheEnable", 0ms, 0, 0},
    {"50msIn", 50ms, 0, 0},
    {"100msIn", 100ms, 0, 0},
    {"150msIn", 150ms, 0, 0},
    {"200msIn", 200ms, 0, 0},
    {"AtTheVendorReset", 0ms, 0x0C03, 1},
    {"AtTheFirstSpeedChange", 0ms, 0xFC18, 1},
    {"AtTheChipName", 0ms, 0x0C14, 1},
    {"AtTheMinidriver", 0ms, 0xFC2E, 1},
    {"InThePatch", 0ms, 0xFC4C, 2},
    {"AtLaunchRam", 0ms, 0xFC4E, 1},
    {"AtTheResetAfterThePatch", 0ms, 0x0C03, 2},
    {"AtTheChipAddress", 0ms, 0x1009, 1},
    {"AtTheStacksReset", 0ms, 0x0C03, 3},
    {"AtTheLocalVersion", 0ms, 0x1001, 1},
    {"AtTheEventMask", 0ms, 0x0C01, 1},
    {"AtTheLocalName", 0ms, 0x0C13, 1},
    {"AtTheExtendedInquiryResponse", 0ms, 0x0C52, 1},
};

// Wherever it comes, the enable ends in state 2 (at most after an "on"
// that came first), nothing of the stack holds a buffer afterwards, the HCI
// log holds the controller's report, and the next enable comes up.
TEST_F(HalTeardownTest, AHardwareErrorAnywhereInTheBringUpEndsTheEnableInState2) {
  const std::string hci_log = root_.file("hci.log");
  log_hci_to(hci_log);
  init();
  for (const HardwareErrorPoint &point : kHardwareErrorPoints) {
    SCOPED_TRACE(point.name);
    front_->power_cycle();
    front_->clear_records();
    const std::vector<int> before = HalRecorder::states();
    ASSERT_EQ(btif_enable_bluetooth(), 0);
    if (point.opcode != 0) {
      ASSERT_TRUE(front_->wait_for_host_command(point.opcode, 10s, point.nth));
    } else if (point.after.count() != 0) {
      std::this_thread::sleep_for(point.after);
    }
    front_->inject(h4::hardware_error(0x01));
    wait_state(BT_STATE_HARDWARE_ERROR, HalRecorder::state_count(BT_STATE_HARDWARE_ERROR) + 1, 15s);
    // Every hand-over of the ended enable has been handled once the pools
    // are back, so its reports are all in.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pools_in_use() != PoolUse{} && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pools_in_use(), PoolUse{});
    std::vector<int> reported = HalRecorder::states();
    reported.erase(reported.begin(), reported.begin() + static_cast<long>(before.size()));
    if (!reported.empty() && reported.front() == BT_STATE_ON) reported.erase(reported.begin());
    EXPECT_EQ(reported, std::vector<int>{BT_STATE_HARDWARE_ERROR}) << "the failure is the enable's last word";
    EXPECT_FALSE(btif_is_enabled());
    if (HasFatalFailure()) return;
  }
  front_->power_cycle();
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  wait_state(BT_STATE_ON, HalRecorder::state_count(BT_STATE_ON) + 1);
  HalRecorder::disable_stack(kUpMs);
  ASSERT_EQ(btif_shutdown_bluetooth(), 0);
  wait_task_ended();

  EXPECT_EQ(tshark_fields(hci_log, "bthci_evt.code == 0x10", {"frame.number"}).size(),
            std::size(kHardwareErrorPoints))
      << "each report is in the HCI log";
  EXPECT_EQ(tshark_problems(hci_log), std::vector<std::string>{});
}

}  // namespace
