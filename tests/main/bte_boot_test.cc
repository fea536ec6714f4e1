// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=240
// ctest: WRAP=BTA_EnableBluetooth
// ctest: WRAP=bta_sys_event,bta_sys_init
// The stack boot end to end: the real HCI library and vendor library, the
// stack task and the HAL core, started as the product starts them, on the
// controller front with the emulated controller or a script behind it. Each
// case ends with disable and shutdown and then finds no thread, descriptor
// or pool buffer left over.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bte_trace.h"
#include "bte_main.h"
#include "bta_sys.h"
#include "bta_sys_watch.h"
#include "btm_api.h"
#include "btif_api.h"
#include "btif_config.h"
#include "hal_recorder.h"
#include "btu.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "process_holdings.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "temp_dir.h"
#include "thread_timers.h"
#include "upio.h"

QXTEST_WATCH_BTA_SYS_EVENTS()

// The application layer's start sets its own trace level (2); the boot's
// upcall lines the tests read need a higher one.
extern "C" void __real_bta_sys_init(void);
extern "C" void __wrap_bta_sys_init(void) {
  __real_bta_sys_init();
  BTAPP_SetTraceLevel(BT_TRACE_LEVEL_EVENT + 1);
}

QXTEST_RECORD_BTA_ENABLE()

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr const char *kChipName = "BCM43241B0";

class BteBootTest : public ::testing::Test {
 protected:
  // The rig first, so that its threads and descriptors are in the baseline.
  void start_rig(std::unique_ptr<ControllerBackend> backend) {
    start_timer_helper_thread();
    ControllerFront::Options options;
    options.chip_name = kChipName;
    front_ = std::make_unique<ControllerFront>(std::move(backend), options);
    std::string error;
    ASSERT_TRUE(front_->start(&error)) << error;

    write_boot_root(root_, front_->slave_path(), kChipName);
    qx_set_root_prefix(root_.path().c_str());
    upio_forget_rfkill();
    saved_appl_level_ = BTAPP_SetTraceLevel(BT_TRACE_LEVEL_READ);
    BTAPP_SetTraceLevel(BT_TRACE_LEVEL_EVENT + 1);  // the boot's upcall lines
    standin_calls_clear();
    // Debounced saves without their pause, so that none is still asleep on
    // the save thread, about to log, when a case ends.
    btif_config_set_sleep([](unsigned) {});
    btif_config_init();  // the store's save thread lives as long as the process
    // A new store's load starts its first save on the save thread: made
    // here, it is over before the count, which would otherwise find its
    // files (and, under the sanitizers, the pipes their checks open).
    btif_config_flush();
    threads_ = threads_now();
    descriptors_ = descriptors_now();
  }
  void start_on_btvirt() {
    std::string error;
    ASSERT_TRUE(btvirt_.start(&error)) << error;
    start_rig(std::make_unique<BtvirtLink>(btvirt_.socket_path()));
  }
  ScriptedController &start_on_script() {
    auto script = std::make_unique<ScriptedController>();
    ScriptedController &sc = *script;
    sc.answer_bringup();
    start_rig(std::move(script));
    return sc;
  }

  // What the product does at power-on: the HAL's init and enable.
  void boot_and_enable() {
    enabled_at_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(HalRecorder::start_stack());
  }
  // The enable has ended with the stack on. The postload is sent from
  // inside the enable's result, before the HAL reports "on": its end alone
  // does not say that a disable would be taken yet.
  void wait_until_on() {
    ASSERT_TRUE(HalRecorder::wait_for_state(BT_STATE_ON, 1, 20000)) << "the stack did not come on\n" << log_.dump();
  }
  // Disable and shutdown, then nothing of the library is left.
  void shut_down_and_check() {
    HalRecorder::disable_stack(20000);
    const PoolUse none{};
    EXPECT_EQ(pools_in_use(), none) << "buffers still held after disable";
    ASSERT_EQ(btif_shutdown_bluetooth(), 0);
    shut_ = true;
    // Threads that were notified of an expiry may still be on their way out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (threads_now() != threads_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_now(), threads_);
    EXPECT_EQ(descriptors_now(), descriptors_);
  }
  void TearDown() override {
    if (!shut_ && enabled_at_) HalRecorder::stop_stack(20000);
    front_.reset();
    btvirt_.stop();
    BTAPP_SetTraceLevel(saved_appl_level_);
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  // The HAL task started the device manager on 0x0100, or reported the
  // controller failure `bit` stands for.
  static bool hal_got(uint16_t bit) { return HalRecorder::hal_got(bit); }
  static bool hal_got_within(uint16_t bit, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!hal_got(bit)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool logged_within(const std::string &needle) { return log_.wait_for(needle, 20s); }

  BtvirtServer btvirt_;
  std::unique_ptr<ControllerFront> front_;
  TempDir root_;
  LogCapture log_;
  size_t threads_ = 0;
  size_t descriptors_ = 0;
  uint8_t saved_appl_level_ = 0;
  std::optional<std::chrono::steady_clock::time_point> enabled_at_;
  bool shut_ = false;
};

TEST_F(BteBootTest, BootsAndPostloadsOnTheEmulatedController) {
  start_on_btvirt();
  boot_and_enable();
  ASSERT_TRUE(logged_within("HC preload_cb 0 [0:SUCCESS 1:FAIL]")) << log_.dump();
  ASSERT_TRUE(hal_got_within(BT_EVT_TRIGGER_STACK_INIT, 20s));
  // The HAL asked for the postload, which ends with the controller's buffer
  // sizes.
  ASSERT_TRUE(logged_within("HC postload_cb 0")) << log_.dump();
  const auto opcodes = front_->host_opcodes();
  EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 0x2002), opcodes.end());
  EXPECT_TRUE(log_.contains("Chipset BCM43241B0"));
  EXPECT_TRUE(log_.contains("Controller OTP bdaddr 00:AA:01:00:00:42"));
  EXPECT_TRUE(log_.contains("HC ACL write mix data size 192"));
  EXPECT_FALSE(hal_got(BT_EVT_PRELOAD_TIMEOUT | BT_EVT_HCI_INVALID_DATA));
  ASSERT_NO_FATAL_FAILURE(wait_until_on());
  shut_down_and_check();
}

// A module of the application layer on the booted stack: its messages,
// posted from this thread, and its 100 ms timer, started by its handler,
// both reach it on the stack task.
GKI_TIMER_ENTRY g_module_timer;
void module_timer_fired(GKI_TIMER_ENTRY *) {
  standin_record(GKI_get_taskid() == BTU_TASK ? "module timer" : "module timer off the stack task", 0);
}
bool boot_module_handler(BT_HDR *p_msg) {
  standin_record(GKI_get_taskid() == BTU_TASK ? "module message" : "module message off the stack task",
                 p_msg->event);
  if (p_msg->event == 0x2C02) {
    g_module_timer = GKI_TIMER_ENTRY{};
    g_module_timer.p_cback = module_timer_fired;
    bta_sys_start_timer(&g_module_timer, 0, 100);
  }
  return true;
}
const tBTA_SYS_MODULE_REC kBootModule = {boot_module_handler, nullptr};

TEST_F(BteBootTest, AnApplicationModuleGetsItsMessagesAndTimerOnTheStackTask) {
  start_on_btvirt();
  boot_and_enable();
  ASSERT_TRUE(hal_got_within(BT_EVT_TRIGGER_STACK_INIT, 20s)) << log_.dump();
  ASSERT_TRUE(standin_wait_for("bta_sys hw event", 1, 20000)) << log_.dump();
  bta_sys_register(44, &kBootModule);
  for (uint16_t event : {0x2C01, 0x2C02}) {
    auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
    ASSERT_NE(p_msg, nullptr);
    *p_msg = BT_HDR{event, 0, 0, 0};
    bta_sys_sendmsg(p_msg);
  }
  ASSERT_TRUE(standin_wait_for("module message", 2, 10000));
  ASSERT_TRUE(standin_wait_for("module timer", 1, 10000));
  EXPECT_EQ(standin_calls_of("module message off the stack task"), 0u);
  EXPECT_EQ(standin_calls_of("module timer off the stack task"), 0u);
  EXPECT_EQ(standin_calls_of("bta_sys hw event off the stack task"), 0u);
  ASSERT_NO_FATAL_FAILURE(wait_until_on());
  shut_down_and_check();
}

// Read Buffer Size of the postload, answered this long after it arrives.
constexpr auto kLate = 800ms;
const Bytes kReadBufferSizeAnswer = h4::command_complete(0x1005, {0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x0A, 0x00});
// The postload follows the device manager's enable, which waits for the link
// manager's bring-up: its own Read Buffer Size comes first.
void answer_bringup_buffer_size(ScriptedController &sc) {
  sc.add(ScriptStep::command(0x1005).reply(
      h4::command_complete(0x1005, *profile_return(chip_profile(), 0x1005, {}))));
}

TEST_F(BteBootTest, ThePostloadWaitsForALateAnswer) {
  ScriptedController &sc = start_on_script();
  answer_bringup_buffer_size(sc);
  sc.add(ScriptStep::command(0x1005).reply_after(kLate, kReadBufferSizeAnswer));
  // A controller without LE refuses LE Read Buffer Size with a Command Status.
  sc.add(ScriptStep::command(0x2002).reply(h4::command_status(0x2002, 0x01)));
  boot_and_enable();
  ASSERT_TRUE(hal_got_within(BT_EVT_TRIGGER_STACK_INIT, 20s)) << log_.dump();
  ASSERT_TRUE(front_->wait_for_host_command(0x1005, 10s, 2));
  std::this_thread::sleep_for(kLate / 2);
  EXPECT_FALSE(log_.contains("HC postload_cb")) << "the postload ended before the answer";
  ASSERT_TRUE(logged_within("HC postload_cb 0")) << log_.dump();
  EXPECT_TRUE(log_.contains("HC ACL write mix data size 1021"));
  EXPECT_EQ(sc.steps_left(), 0u);
  EXPECT_TRUE(sc.unexpected().empty()) << sc.unexpected().front();
  ASSERT_NO_FATAL_FAILURE(wait_until_on());
  shut_down_and_check();
}

TEST_F(BteBootTest, APostloadAnswerThatNeverComesHoldsNothingAtShutdown) {
  ScriptedController &sc = start_on_script();
  answer_bringup_buffer_size(sc);
  sc.add(ScriptStep::command(0x1005));  // never answered
  boot_and_enable();
  ASSERT_TRUE(hal_got_within(BT_EVT_TRIGGER_STACK_INIT, 20s)) << log_.dump();
  ASSERT_TRUE(front_->wait_for_host_command(0x1005, 10s, 2));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(log_.contains("HC postload_cb"));
  EXPECT_FALSE(hal_got(BT_EVT_PRELOAD_TIMEOUT));  // the stack is up; only the postload waits
  ASSERT_NO_FATAL_FAILURE(wait_until_on());
  shut_down_and_check();  // the query's buffer too
}

TEST_F(BteBootTest, ASilentControllerTripsThePreloadWatchdogAtTenSeconds) {
  start_on_script();
  front_->go_silent();
  boot_and_enable();
  ASSERT_TRUE(hal_got_within(BT_EVT_PRELOAD_TIMEOUT, 30s)) << log_.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - *enabled_at_, std::chrono::seconds(BTE_PRELOAD_WATCHDOG_SEC));
  EXPECT_TRUE(log_.contains("...preload_wait_timeout (retried:0/max-retry:0)..."));
  EXPECT_FALSE(hal_got(BT_EVT_TRIGGER_STACK_INIT));
  shut_down_and_check();
}

TEST_F(BteBootTest, JunkFromTheControllerIsReportedAsInvalidData) {
  start_on_script();
  boot_and_enable();
  ASSERT_TRUE(hal_got_within(BT_EVT_TRIGGER_STACK_INIT, 20s)) << log_.dump();
  ASSERT_TRUE(logged_within("HC postload_cb 0")) << log_.dump();
  front_->inject(h4::junk(2100));
  ASSERT_TRUE(hal_got_within(BT_EVT_HCI_INVALID_DATA, 10s)) << log_.dump();
  // The link manager reported the device down to the application layer: its
  // error event (0x0005) reached the system manager on the stack task.
  std::vector<uintptr_t> events;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    events.clear();
    for (const Call &c : calls())
      if (c.name == "bta_sys hw event") events.push_back(c.arg);
  } while (std::find(events.begin(), events.end(), BTA_SYS_ERROR_EVT) == events.end() &&
           standin_wait_for("bta_sys hw event", events.size() + 1, 50) | (std::chrono::steady_clock::now() < until));
  EXPECT_NE(std::find(events.begin(), events.end(), BTA_SYS_ERROR_EVT), events.end()) << ::testing::PrintToString(events);
  EXPECT_EQ(standin_calls_of("bta_sys hw event off the stack task"), 0u);
  shut_down_and_check();
}

}  // namespace
