// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=400
// ctest: WRAP=BTA_EnableBluetooth,BTA_DmSetDeviceName,BTA_DmSetVisibility,BTA_DmSetRfTestMode,BTA_EnableTestMode
// ctest: WRAP=BTA_DisableTestMode,BTA_DmEirAddUUID,BTA_DmEirRemoveUUID,btif_dm_execute_service_request
// ctest: WRAP=bte_main_config_hci_logging,btif_storage_get_adapter_property,btif_storage_set_adapter_property
// ctest: WRAP=btif_storage_get_remote_device_property,btif_storage_set_remote_device_property
// ctest: WRAP=btif_sock_init,btif_sock_cleanup
// The stack's life cycle at the HAL on the controller front, with the
// emulated controller or a script behind it: init, enable, disable and
// cleanup through the HAL core, the local address kept in the store, the
// controller failures, and the requests the HAL core serves while enabled.
// Every case ends with nothing of the library left running but the store's
// save threads.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bte_main.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_util.h"
#include "btu.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "thread_timers.h"
#include "qx_paths.h"
#include "qx_placeholder.h"
#include "scripted_controller.h"
#include "store_rig.h"
#include "temp_dir.h"
#include "upio.h"

// The snoop switch as the HAL core hands it to the boot: (enable, stack
// disabled) recorded as enable * 2 + disabled.
extern "C" void __real_bte_main_config_hci_logging(bool enable, bool bt_disabled);
// The build wraps this symbol, so the HAL core's call lands here first. The pair is logged before
// the real function runs, which keeps the log in call order. Switching on while the stack is
// disabled gives 2 + 1 = 3, and switching off while enabled gives 0.
extern "C" void __wrap_bte_main_config_hci_logging(bool enable, bool bt_disabled) {
  standin_record("bte_main_config_hci_logging", (enable ? 2u : 0u) + (bt_disabled ? 1u : 0u));
  __real_bte_main_config_hci_logging(enable, bt_disabled);
}

QXTEST_RECORD_BTA_ENABLE()

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr const char *kChipName = "BCM43241B0";
// Milliseconds allowed for a state report. It is an upper limit and not a delay, since the waits
// end as soon as the report is in the log.
constexpr uint32_t kUpMs = 30000;

// Library threads by name: the store's save threads are poll threads that
// live as long as the process.
struct ThreadCount {
  size_t others = 0;
  size_t save = 0;
};
// Counts by thread name, read from the comm file of each entry under /proc/self/task. "others"
// includes the test's own threads too, so a count means something only against an earlier one. A
// thread that ends between the listing and the read gives an empty name and falls into "others",
// which is why the callers poll instead of comparing once. If the directory can't be opened, both
// counts are zero.
ThreadCount threads_now() {
  ThreadCount n;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      // The entries "." and ".." are not threads and would add two to the count.
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      (name.rfind("sock_poll", 0) == 0 ? n.save : n.others)++;
    }
    closedir(d);
  }
  return n;
}

// With glibc, the first SIGEV_THREAD timer starts a helper thread that then stays for the life of
// the process. Making and deleting one here, unarmed, puts that thread into the baseline.
// Otherwise the first timer of this kind made later would look like a thread left behind.
void start_timer_helper_thread() {
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = [](sigval) {};
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0) timer_delete(timer);
}

// Both name and argument must match, so one callback name can be counted per state or per thread
// event. Callers that run a step more than once read the count first and wait for one more.
size_t count_of(const char *name, uintptr_t arg) {
  size_t n = 0;
  for (const Call &c : calls()) n += c.name == name && c.arg == arg;
  return n;
}
// Waits for a total in the log, not for new calls, and returns at once when the total is already
// there. The inner wait wakes on the next call of that name whatever its argument, so the count is
// taken again each round. Its 50 ms cap covers a call that slips in between the count and the
// wait, and the limit may be overrun by about that much.
bool wait_count(const char *name, uintptr_t arg, size_t times, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count_of(name, arg) < times) {
    if (std::chrono::steady_clock::now() > until) return false;
    standin_wait_for(name, standin_calls_of(name) + 1, 50);
  }
  return true;
}
// Index of the last call of `name` with `arg` in the log; -1 when none.
long last_index(const char *name, uintptr_t arg) {
  long at = -1, i = 0;
  for (const Call &c : calls()) {
    if (c.name == name && c.arg == arg) at = i;
    ++i;
  }
  return at;
}
// The last call of `first` came before the last call of `then`, and both
// happened.
::testing::AssertionResult ran_before(const char *first, uintptr_t first_arg, const char *then, uintptr_t then_arg) {
  // Positions in the log stand for time. Comparing the last calls keeps earlier cycles of the same
  // test from mattering. A call that never happened is reported apart from a wrong order, because
  // its index of -1 would otherwise pass as the earliest.
  const long a = last_index(first, first_arg), b = last_index(then, then_arg);
  if (a < 0) return ::testing::AssertionFailure() << first << "(" << first_arg << ") never ran";
  if (b < 0) return ::testing::AssertionFailure() << then << "(" << then_arg << ") never ran";
  if (a > b) return ::testing::AssertionFailure() << first << " ran after " << then;
  return ::testing::AssertionSuccess();
}
// Looks for the marker text within the recorded names, so an entry counts whatever else its name
// says. The tests that use it expect zero.
size_t off_task_calls() {
  size_t n = 0;
  for (const Call &c : calls()) n += c.name.find("off the BTIF task") != std::string::npos;
  return n;
}

// The text is built in a local buffer and copied into the returned string before that buffer goes
// away.
std::string address_text(const uint8_t *a) {
  char text[BD_ADDR_STR_SIZE];
  return bd2str(a, text);
}
// The addresses the HAL reported through adapter_properties_cb alone.
std::vector<std::string> reported_addresses() {
  // A report that lists several properties is left out even when the address is among them.
  // Reading the whole adapter set therefore doesn't count as the address being announced. The size
  // check comes before the bytes are read as an address.
  std::vector<std::string> out;
  for (const HalPropertiesReport &r : HalRecorder::reports())
    if (!r.remote && r.props.size() == 1 && r.props[0].type == BT_PROPERTY_BDADDR && r.props[0].value.size() == 6)
      out.push_back(address_text(r.props[0].value.data()));
  return out;
}

std::string g_store_at_on;  // bt_config.xml as it was when state 1 was reported
// Set by start_rig, because the state hook below receives nothing but the state and has no fixture
// to ask.
std::string g_store_path;
// Reads the file at the moment of the report. Reading it after the enable returned to the test
// could not show that the save came first.
void snapshot_store_at_on(int state) {
  if (state == BT_STATE_ON) g_store_at_on = storetest::StoreRoot::read(g_store_path);
}

class HalLifeCycleTest : public ::testing::Test {
 protected:
  // The order matters. The timer helper thread starts first and the front next, so both are in the
  // thread baseline. The logs are cleared after the boot root is up, so the counts in a test start
  // from the stack's own calls.
  void start_rig(std::unique_ptr<ControllerBackend> backend) {
    start_timer_helper_thread();
    std::string error;
    front_ = start_boot_root(std::move(backend), root_, kChipName, &error);
    ASSERT_NE(front_, nullptr) << error;
    standin_calls_clear();
    HalRecorder::clear();
    g_store_path = store("bt_config.xml");
    baseline_ = threads_now();
  }
  void start_on_btvirt() {
    std::string error;
    // The server has to be listening before the link is made, since the link is given its socket
    // path.
    ASSERT_TRUE(btvirt_.start(&error)) << error;
    start_rig(std::make_unique<BtvirtLink>(btvirt_.socket_path()));
  }
  ScriptedController &start_on_script() {
    auto script = std::make_unique<ScriptedController>();
    // The reference is taken before the pointer is moved into the rig. Moving the pointer leaves
    // the object where it is, so the test can go on steering the script while the rig owns it.
    ScriptedController &sc = *script;
    sc.answer_bringup();
    start_rig(std::move(script));
    return sc;
  }
  std::string store(const std::string &name) const { return root_.file("etc/zarn/bluetooth/" + name); }

  void init() {
    HalRecorder::install();
    const size_t attached = count_of("thread_evt_cb", BT_THREAD_ASSOCIATE);
    ASSERT_EQ(btif_init_bluetooth(), 0);
    running_ = true;
    ASSERT_TRUE(wait_count("thread_evt_cb", BT_THREAD_ASSOCIATE, attached + 1, 10s));
  }
  void wait_state(int state, size_t times, std::chrono::milliseconds limit = std::chrono::milliseconds(kUpMs)) {
    ASSERT_TRUE(HalRecorder::wait_for_state(state, times, static_cast<uint32_t>(limit.count())))
        << "state " << state << " x" << times << "\n"
        << log_.dump();
  }
  void enable() {
    const size_t on = count_of("adapter_state_changed_cb", BT_STATE_ON);
    ASSERT_EQ(btif_enable_bluetooth(), 0);
    wait_state(BT_STATE_ON, on + 1);
  }
  void disable() {
    const size_t off = count_of("adapter_state_changed_cb", BT_STATE_OFF);
    ASSERT_EQ(btif_disable_bluetooth(), 0);
    wait_state(BT_STATE_OFF, off + 1);
  }
  // Ends the BTIF task from a disabled stack.
  void cleanup() {
    const size_t detached = count_of("thread_evt_cb", BT_THREAD_DISASSOCIATE);
    ASSERT_EQ(btif_shutdown_bluetooth(), 0);
    running_ = false;
    EXPECT_EQ(count_of("thread_evt_cb", BT_THREAD_DISASSOCIATE), detached + 1);
  }
  // The controller comes back as after a power cut, and the stack is
  // enabled on it again.
  void reenable() {
    front_->resume();
    front_->power_cycle();
    enable();
  }
  // Threads of the library other than the store's save threads are gone
  // (one that was told of an expiry may still be on its way out).
  // The count the wait ended on is the one checked: a timer's notification
  // thread may come and go between two looks.
  void expect_threads_back() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    size_t others = threads_now().others;
    while (others != baseline_.others && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      others = threads_now().others;
    }
    EXPECT_EQ(others, baseline_.others);
  }
  // One whole run of a stack process on the store: init, enable, disable,
  // cleanup; the controller's address as the HAL reported it, if it did.
  void one_run() {
    init();
    enable();
    disable();
    cleanup();
  }
  void TearDown() override {
    HalRecorder::set_state_hook(nullptr);
    if (running_) {
      if (btif_is_enabled()) {
        const size_t off = count_of("adapter_state_changed_cb", BT_STATE_OFF);
        if (btif_disable_bluetooth() == 0) HalRecorder::wait_for_state(BT_STATE_OFF, off + 1, kUpMs);
      }
      btif_shutdown_bluetooth();
    }
    expect_threads_back();
    front_.reset();
    btvirt_.stop();
    btif_config_reset();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  BtvirtServer btvirt_;
  std::unique_ptr<ControllerFront> front_;
  TempDir root_;
  LogCapture log_;
  ThreadCount baseline_;
  // True from a successful init until the task has ended. A test in which the cleanup completes by
  // itself must clear it by hand, or TearDown would shut the stack down a second time.
  bool running_ = false;
};

// Follows a new address from the controller through the store to the HAL. The report, the config
// entry, the global address and the file as it stood at state 1 must agree.
TEST_F(HalLifeCycleTest, EnableStoresTheControllerAddressThenReportsOn) {
  start_on_btvirt();
  HalRecorder::set_state_hook(snapshot_store_at_on);
  init();
  const BD_ADDR none = {};
  EXPECT_EQ(memcmp(btif_local_bd_addr, none, BD_ADDR_LEN), 0) << "a fresh store holds no address";
  // Taken after init and before the enable, so buffers the running task holds anyway count as idle
  // and the later comparison shows only what the enable left behind.
  const PoolUse idle = pools_in_use();
  enable();

  const std::vector<std::string> addresses = reported_addresses();
  ASSERT_EQ(addresses.size(), 1u) << "the new address is reported once";
  EXPECT_NE(addresses[0], "00:00:00:00:00:00");
  EXPECT_EQ(storetest::get_str("Local", "Adapter", "Address"), addresses[0]);
  EXPECT_EQ(address_text(btif_local_bd_addr), addresses[0]);
  EXPECT_NE(g_store_at_on.find(addresses[0]), std::string::npos) << "the file held the address before state 1";
  EXPECT_EQ(count_of("adapter_state_changed_cb", BT_STATE_ON), 1u);
  EXPECT_GE(standin_calls_of("btif_sock_init"), 1u);
  EXPECT_EQ(off_task_calls(), 0u);

  disable();
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF}));
  // The hand-over that carried the disable goes back when its handler returns.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (pools_in_use() != idle && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pools_in_use(), idle) << "buffers still held after disable";
  cleanup();
  // The cleanup must also drop the HAL's callback table, so nothing can be reported through it
  // after the shutdown. The pointer is read atomically with acquire order.
  EXPECT_EQ(__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE), nullptr);
  expect_threads_back();
}

// The first run fills the store and the second must find it complete. Three checks cover this: no
// address report, no opening of bt_config.new, and a file with the same bytes as before.
TEST_F(HalLifeCycleTest, ASecondRunOnTheStoreWritesNothingAndReportsNoAddress) {
  start_on_btvirt();
  one_run();
  const std::string stored = storetest::get_str("Local", "Adapter", "Address");
  const std::string file = storetest::StoreRoot::read(store("bt_config.xml"));

  btif_config_reset();  // a new process on the same store
  HalRecorder::clear();
  // Installed after the first run, whose save would otherwise be counted, and removed before the
  // test reads the file itself.
  storetest::OpRecorder::get().install();
  init();
  EXPECT_EQ(address_text(btif_local_bd_addr), stored) << "taken from the store before the enable";
  // The controller was used by the first run, so it is put back to its power-on condition before
  // the stack brings it up again.
  front_->power_cycle();
  enable();
  disable();
  cleanup();
  storetest::OpRecorder::get().uninstall();
  EXPECT_TRUE(reported_addresses().empty());
  EXPECT_EQ(storetest::OpRecorder::get().count_opens_of("bt_config.new"), 0u) << "a save was written";
  EXPECT_EQ(storetest::StoreRoot::read(store("bt_config.xml")), file);
}

// Puts a good copy beside a broken main file. The store must fall back to the copy, keep the
// broken text under .bad and take the address from the copy, so the enable finds nothing new to
// report. The test ends enabled and leaves the disable to TearDown.
TEST_F(HalLifeCycleTest, AMalformedStoreIsMovedAsideAndTheOldCopyGivesTheAddress) {
  start_on_btvirt();
  one_run();
  const std::string stored = storetest::get_str("Local", "Adapter", "Address");
  std::filesystem::copy_file(store("bt_config.xml"), store("bt_config.old"),
                             std::filesystem::copy_options::overwrite_existing);
  // Three elements are opened and none is closed, so the text can't be parsed as XML.
  const std::string junk = "<bt_config><Local><Adapter>";
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before init reads it.
  std::ofstream(store("bt_config.xml"), std::ios::trunc) << junk;

  btif_config_reset();
  HalRecorder::clear();
  DiagRecorder diags;
  init();
  EXPECT_EQ(diags.count(513), 1u);
  EXPECT_EQ(storetest::StoreRoot::read(store("bt_config.xml.bad")), junk);
  EXPECT_EQ(address_text(btif_local_bd_addr), stored);
  front_->power_cycle();
  enable();
  EXPECT_TRUE(reported_addresses().empty()) << "the old copy's address is the controller's";
}

TEST_F(HalLifeCycleTest, CleanupWhileEnabledDisablesAndCompletesByItself) {
  start_on_btvirt();
  init();
  enable();
  // The 2 doesn't mean that nothing happens. The request is kept, the stack disables itself, and
  // the detach of the task marks the end. That is why the test waits for the thread event and not
  // for a return value.
  ASSERT_EQ(btif_shutdown_bluetooth(), 2);
  ASSERT_TRUE(wait_count("thread_evt_cb", BT_THREAD_DISASSOCIATE, 1, 20s)) << log_.dump();
  // The task has ended without a call to cleanup(), so the flag is cleared here.
  running_ = false;
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF}));
  EXPECT_TRUE(ran_before("adapter_state_changed_cb", BT_STATE_OFF, "thread_evt_cb", BT_THREAD_DISASSOCIATE));
  EXPECT_EQ(off_task_calls(), 0u);
  expect_threads_back();

  // The same process starts again.
  init();
  front_->power_cycle();
  enable();
  disable();
  cleanup();
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF, BT_STATE_ON, BT_STATE_OFF}));
  expect_threads_back();
}

// Walks through the states and asks for what each must refuse: a disable before and during the
// enable, and an enable during and after it. A refused call must leave no trace, so the final list
// still holds one ON and one OFF.
TEST_F(HalLifeCycleTest, TheLifeCycleRefusesWhatItsStateDoesNotAllow) {
  start_on_btvirt();
  init();
  EXPECT_EQ(btif_disable_bluetooth(), 2) << "not enabled";
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  // Made straight after the accepted enable and before the wait for ON, so that it meets a stack
  // still coming up.
  EXPECT_EQ(btif_enable_bluetooth(), 5) << "enabling";
  EXPECT_EQ(btif_disable_bluetooth(), 2) << "disable while enabling";
  wait_state(BT_STATE_ON, 1);
  EXPECT_EQ(btif_enable_bluetooth(), 5) << "enabled";

  // Cleanup during the disable waits for it and then completes.
  ASSERT_EQ(btif_disable_bluetooth(), 0);
  EXPECT_EQ(btif_shutdown_bluetooth(), 2);
  ASSERT_TRUE(wait_count("thread_evt_cb", BT_THREAD_DISASSOCIATE, 1, 20s)) << log_.dump();
  running_ = false;
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF}));
}

// One row per failure: the event bits sent to the BTIF task and the one state the HAL must report
// for them.
struct FailureBitsCase {
  const char *name;
  uint16_t bits;
  int state;
};
// The first row sets two bits in a single event. The time-out must win, and the hardware error
// must not add a second report.
const FailureBitsCase kFailureBits[] = {
    {"StartUpTimeoutWinsOverHardwareError", BT_EVT_PRELOAD_TIMEOUT | BT_EVT_HARDWARE_ERROR, BT_STATE_TIMEOUT},
    {"HardwareError", BT_EVT_HARDWARE_ERROR, BT_STATE_HARDWARE_ERROR},
    {"ThreeCommandTimeouts", BT_EVT_CMD_TIMEOUT, BT_STATE_TIMEOUT},
    {"InvalidHciData", BT_EVT_HCI_INVALID_DATA, BT_STATE_INVALID_HCI_DATA},
};

TEST_F(HalLifeCycleTest, EachControllerFailureBitGivesItsStateAndClosesTheSocketsFirst) {
  start_on_btvirt();
  init();
  enable();
  for (const FailureBitsCase &c : kFailureBits) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so the wait for one report starts from zero and the order check sees
    // only this row's socket cleanup.
    standin_calls_clear();
    // Sends the bits straight to the task, which tests the choice of state without a real
    // controller failure. The two tests that follow make the controller itself misbehave.
    GKI_send_event(BTIF_TASK, c.bits);
    wait_state(c.state, 1, 10s);
    EXPECT_EQ(HalRecorder::states(), std::vector<int>{c.state}) << "one report";
    EXPECT_TRUE(ran_before("btif_sock_cleanup", 0, "adapter_state_changed_cb", c.state));
    EXPECT_FALSE(btif_is_enabled());
    reenable();
  }
}

TEST_F(HalLifeCycleTest, AHardwareErrorEventGives2AndTheStackEnablesAgain) {
  start_on_btvirt();
  init();
  enable();
  standin_calls_clear();
  // Enters as a controller event through the front, so the path from the transport up to the state
  // report is covered, not only the task's handling of the bit.
  front_->inject(h4::hardware_error(0x01));
  wait_state(BT_STATE_HARDWARE_ERROR, 1, 10s);
  EXPECT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_HARDWARE_ERROR});
  EXPECT_TRUE(ran_before("btif_sock_cleanup", 0, "adapter_state_changed_cb", BT_STATE_HARDWARE_ERROR));
  reenable();
}

TEST_F(HalLifeCycleTest, JunkFromTheControllerGives3AndTheStackEnablesAgain) {
  start_on_btvirt();
  init();
  enable();
  standin_calls_clear();
  front_->inject(h4::junk(2100));
  wait_state(BT_STATE_INVALID_HCI_DATA, 1, 10s);
  EXPECT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_INVALID_HCI_DATA});
  reenable();
}

TEST_F(HalLifeCycleTest, SilenceAtStartGives4AfterThePreloadWatchdog) {
  start_on_script();
  init();
  // Silence starts before the enable, so even the first bring-up command goes unanswered.
  front_->go_silent();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  wait_state(BT_STATE_TIMEOUT, 1, 30s);
  // The clock was started before the request, so the measured time can't be shorter than the
  // watchdog's own. A shorter one would mean that the state came from something else.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(BTE_PRELOAD_WATCHDOG_SEC));
  EXPECT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_TIMEOUT});
  // The device manager is not started when the bring-up never completes.
  EXPECT_EQ(standin_calls_of("BTA_EnableBluetooth"), 0u);
  reenable();
}

TEST_F(HalLifeCycleTest, ThreeUnansweredCommandsGive4) {
  start_on_script();
  init();
  enable();
  // The vendor command below is accepted only in DUT mode, so the mode is entered while the
  // controller still answers. Silence begins after that.
  ASSERT_EQ(btif_dut_mode_configure(1), 0);
  front_->go_silent();
  uint8_t param[2] = {0x01, 0x02};
  ASSERT_EQ(btif_dut_mode_send(0x0001, param, sizeof(param)), 0);
  wait_state(BT_STATE_TIMEOUT, 1, 60s);
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_TIMEOUT}));
  EXPECT_FALSE(btif_is_dut_mode()) << "a failure clears DUT mode";
  reenable();
}

TEST_F(HalLifeCycleTest, EightFailureCyclesLeaveTheThreadCountAsAfterTheFirstEnable) {
  start_on_btvirt();
  init();
  enable();
  const ThreadCount first = threads_now();
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE(cycle);
    const size_t errors = count_of("adapter_state_changed_cb", BT_STATE_HARDWARE_ERROR);
    front_->inject(h4::hardware_error(0x01));
    wait_state(BT_STATE_HARDWARE_ERROR, errors + 1, 10s);
    reenable();
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  ThreadCount now = threads_now();
  while (now.others != first.others && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    now = threads_now();
  }
  EXPECT_EQ(now.others, first.others);
  EXPECT_EQ(threads_now().save, first.save);
}

// ---- Requests served while enabled -----------------------------------------

// What the placeholders beneath the HAL core were handed: the storage's
// property records (type, buffer length), the name's length, the values of
// the visibility and RF test requests, the EIR UUIDs, the service requests.
struct Seen {
  std::string name;
  std::vector<uint32_t> values;
  // Lets whole lists be compared in one expectation, so a missing, extra or reordered call fails
  // as well as a wrong value.
  bool operator==(const Seen &) const = default;
};
// GoogleTest finds this by the argument's type and prints the name and values in a failed
// comparison instead of raw bytes.
void PrintTo(const Seen &s, std::ostream *os) { *os << s.name << ::testing::PrintToString(s.values); }
// Guards g_seen, which is filled on whatever thread makes a call while the test's thread reads it.
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
// The observer that was set before the fixture's own. It is called in turn while a test runs and
// put back at the end.
qx_placeholder_observer_fn g_prev_observer;

// Kept before the call log hears of the call, so a test that waited for it
// in the log finds it here too.
void keep_seen(const char *name, uintptr_t arg) {
  // The argument is often a pointer that lives no longer than the call, so the values are copied
  // out here and the pointer is not kept. What to read behind it depends on the name alone, so a
  // new name needs its own branch that matches what its caller passes.
  const std::string n(name);
  Seen s{n, {}};
  if (n.rfind("btif_storage_", 0) == 0) {
    const auto *p = reinterpret_cast<const bt_prop_record_t *>(arg);
    s.values = {static_cast<uint32_t>(p->type), static_cast<uint32_t>(p->len)};
  } else if (n == "BTA_DmSetDeviceName") {
    s.values = {static_cast<uint32_t>(strlen(reinterpret_cast<const char *>(arg)))};
  } else if (n == "BTA_DmSetVisibility") {
    const auto *v = reinterpret_cast<const uint32_t *>(arg);
    // Four words, matching the array that the visibility wrapper builds. The RF test branch reads
    // five in the same way, so wrapper and branch must change together.
    s.values.assign(v, v + 4);
  } else if (n == "BTA_DmSetRfTestMode") {
    const auto *v = reinterpret_cast<const uint32_t *>(arg);
    s.values.assign(v, v + 5);
  } else if (n == "BTA_DmEirAddUUID" || n == "BTA_DmEirRemoveUUID") {
    const auto *u = reinterpret_cast<const tBT_UUID *>(arg);
    // The length comes first and then the 16 bytes of the 128-bit form, which makes 17 values.
    s.values = {u->len};
    for (uint8_t b : u->uu.uuid128) s.values.push_back(b);
  } else if (n == "btif_dm_execute_service_request" || n == "BTA_EnableTestMode" || n == "BTA_DisableTestMode") {
    s.values = {static_cast<uint32_t>(arg)};
  } else {
    // Other names are not kept. The socket calls pass through here too, but show up in the call
    // log alone.
    return;
  }
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back(std::move(s));
}

// Whether a call of that name was seen within `ms` milliseconds.
bool seen_within(const char *name, int ms) {
  // Looks once before the first sleep and then about every 10 ms. The lock is released before
  // sleeping so the calling thread can add its entry. The entry is left in the list for take_seen.
  for (int waited = 0; waited <= ms; waited += 10) {
    {
      std::lock_guard<std::mutex> lock(g_seen_mu);
      for (const Seen &s : g_seen)
        if (s.name == name) return true;
    }
    usleep(10000);
  }
  return false;
}

// The property storage's calls, seen on their way in.
extern "C" {
int __real_btif_storage_get_adapter_property(bt_prop_record_t *property);
int __real_btif_storage_set_adapter_property(bt_prop_record_t *property);
int __real_btif_storage_get_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);
int __real_btif_storage_set_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property);
// Noted before the real call, so the length is the size of the buffer the caller offered and not
// the length of what was read. This is why the reads expected below show sizes such as 249 for a
// name.
int __wrap_btif_storage_get_adapter_property(bt_prop_record_t *property) {
  keep_seen("btif_storage_get_adapter_property", reinterpret_cast<uintptr_t>(property));
  return __real_btif_storage_get_adapter_property(property);
}
int __wrap_btif_storage_set_adapter_property(bt_prop_record_t *property) {
  keep_seen("btif_storage_set_adapter_property", reinterpret_cast<uintptr_t>(property));
  return __real_btif_storage_set_adapter_property(property);
}
// The peer's address is passed on but not kept, so the expectations compare just the property type
// and length.
int __wrap_btif_storage_get_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property) {
  keep_seen("btif_storage_get_remote_device_property", reinterpret_cast<uintptr_t>(property));
  return __real_btif_storage_get_remote_device_property(remote_bd_addr, property);
}
int __wrap_btif_storage_set_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property) {
  keep_seen("btif_storage_set_remote_device_property", reinterpret_cast<uintptr_t>(property));
  return __real_btif_storage_set_remote_device_property(remote_bd_addr, property);
}
}

// The device manager's requests, seen on their way in.
void seen_request(const char *name, uintptr_t arg) {
  keep_seen(name, arg);
  standin_record(name, arg);
}
extern "C" {
void __real_BTA_DmSetDeviceName(const char *p_name);
void __real_BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                                uint8_t conn_filter);
void __real_BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                uint8_t modulation);
tBTA_STATUS __real_BTA_EnableTestMode(void);
void __real_BTA_DisableTestMode(void);
void __real_BTA_DmEirAddUUID(tBT_UUID *p_uuid);
void __real_BTA_DmEirRemoveUUID(tBT_UUID *p_uuid);
void __wrap_BTA_DmSetDeviceName(const char *p_name) {
  seen_request("BTA_DmSetDeviceName", reinterpret_cast<uintptr_t>(p_name));
  __real_BTA_DmSetDeviceName(p_name);
}
void __wrap_BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                                uint8_t conn_filter) {
  // Packs the arguments into an array because the recorder takes a single word. The array lasts as
  // long as this call, which is enough since the values are copied before it returns.
  const uint32_t values[4] = {disc_mode, conn_mode, pairable_mode, conn_filter};
  seen_request("BTA_DmSetVisibility", reinterpret_cast<uintptr_t>(values));
  __real_BTA_DmSetVisibility(disc_mode, conn_mode, pairable_mode, conn_filter);
}
void __wrap_BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                uint8_t modulation) {
  const uint32_t values[5] = {mode, frequency, power, data_type, modulation};
  seen_request("BTA_DmSetRfTestMode", reinterpret_cast<uintptr_t>(values));
  __real_BTA_DmSetRfTestMode(mode, frequency, power, data_type, modulation);
}
tBTA_STATUS __wrap_BTA_EnableTestMode(void) {
  seen_request("BTA_EnableTestMode", 0);
  return __real_BTA_EnableTestMode();
}
void __wrap_BTA_DisableTestMode(void) {
  seen_request("BTA_DisableTestMode", 0);
  __real_BTA_DisableTestMode();
}
void __wrap_BTA_DmEirAddUUID(tBT_UUID *p_uuid) {
  seen_request("BTA_DmEirAddUUID", reinterpret_cast<uintptr_t>(p_uuid));
  __real_BTA_DmEirAddUUID(p_uuid);
}
void __wrap_BTA_DmEirRemoveUUID(tBT_UUID *p_uuid) {
  seen_request("BTA_DmEirRemoveUUID", reinterpret_cast<uintptr_t>(p_uuid));
  __real_BTA_DmEirRemoveUUID(p_uuid);
}
// The service hand-overs as the device management receives them: (event <<
// 8) | service id.
void __real_btif_dm_execute_service_request(uint16_t event, char *p_param);
int __real_btif_sock_init(void);
void __real_btif_sock_cleanup(void);
// Logged with argument 0, which the order checks on the socket calls must name to find them.
int __wrap_btif_sock_init(void) {
  seen_request("btif_sock_init", 0);
  return __real_btif_sock_init();
}
void __wrap_btif_sock_cleanup(void) {
  seen_request("btif_sock_cleanup", 0);
  __real_btif_sock_cleanup();
}
// Event and service id share one number: event 257 for service 25 gives 257 * 256 + 25 = 65817.
// The id is the first byte behind the pointer and is read before the real handler gets it.
void __wrap_btif_dm_execute_service_request(uint16_t event, char *p_param) {
  seen_request("btif_dm_execute_service_request",
               (static_cast<uintptr_t>(event) << 8) | static_cast<uint8_t>(*p_param));
  __real_btif_dm_execute_service_request(event, p_param);
}
}

// Keeps the values first and then passes the call on, so the earlier observer still hears of it.
void watch_placeholders(const char *name, uintptr_t arg) {
  keep_seen(name, arg);
  if (g_prev_observer != nullptr) g_prev_observer(name, arg);
}

// Empties the list as it returns it, so an expectation covers what happened since the last take.
// The swap keeps the time under the lock short.
std::vector<Seen> take_seen() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

// Adds the record of requests to the life cycle fixture. A test makes a request, waits for its
// report or entry, and then takes the list and compares it.
class HalRequestsTest : public HalLifeCycleTest {
 protected:
  void SetUp() override {
    g_prev_observer = qx_placeholder_set_observer(watch_placeholders);
    // Drops what the previous test's shutdown may have left, since the wrappers go on recording
    // after the observer has been put back.
    take_seen();
  }
  void TearDown() override {
    qx_placeholder_set_observer(g_prev_observer);
    HalLifeCycleTest::TearDown();
  }
  // The enable, and forgets what it read and set (the local name).
  void enable() {
    // This hides the base method and doesn't override it, so helpers of the base class such as
    // reenable() still call the plain enable and leave its calls in the list.
    HalLifeCycleTest::enable();
    take_seen();
  }
  // Runs a request and waits for the report it leads to (adapter or
  // remote properties; none for a remote write).
  HalPropertiesReport request(const std::function<int()> &call, int expected_result = 0,
                              const char *report = "adapter_properties_cb") {
    // Old reports are cleared first, so the last one afterwards belongs to this request. The
    // callback count is read after the clear and before the call, so a quick answer isn't missed.
    // A refused request returns an empty report without waiting.
    HalRecorder::clear();
    const size_t before = standin_calls_of(report);
    EXPECT_EQ(call(), expected_result);
    if (expected_result != 0 || report == nullptr) return {};
    EXPECT_TRUE(standin_wait_for(report, before + 1, 10000));
    const auto reports = HalRecorder::reports();
    // With no report at all, the -1 makes a later check for status 0 fail instead of reading a
    // missing element.
    return reports.empty() ? HalPropertiesReport{-1, {}} : reports.back();
  }
};

// The record points at the caller's value and doesn't copy it, so the value must outlive the
// record's use. The parameters come as type, value, length, while the record itself has the length
// before the value.
bt_prop_record_t prop_of(int type, void *value, int len) { return bt_prop_record_t{type, len, value}; }

std::vector<int> types_of(const HalPropertiesReport &r) {
  std::vector<int> out;
  for (const HalProperty &p : r.props) out.push_back(p.type);
  return out;
}

TEST_F(HalRequestsTest, PropertyRequestsReachTheStorageAndTheCallbacks) {
  start_on_btvirt();
  init();

  // Disabled: the name and the address may be read, nothing else.
  EXPECT_EQ(btif_get_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE), 2);
  EXPECT_EQ(btif_get_adapter_properties(), 2);
  uint32_t mode = BT_SCAN_MODE_CONNECTABLE;
  bt_prop_record_t scan = prop_of(BT_PROPERTY_ADAPTER_SCAN_MODE, &mode, sizeof(mode));
  EXPECT_EQ(btif_set_adapter_property(&scan), 2);
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
  EXPECT_EQ(btif_get_remote_device_properties(peer), 2);
  HalPropertiesReport r = request([] { return btif_get_adapter_property(BT_PROPERTY_BDNAME); });
  EXPECT_EQ(types_of(r), std::vector<int>{BT_PROPERTY_BDNAME});
  r = request([] { return btif_get_adapter_property(BT_PROPERTY_BDADDR); });
  EXPECT_EQ(types_of(r), std::vector<int>{BT_PROPERTY_BDADDR});
  take_seen();

  enable();
  // "seen" lists the calls expected beneath the HAL core, in order. A property that can't be
  // written is still accepted with 0 and answered with a report, but with no properties in it and
  // no call below.
  struct SetCase {
    const char *name;
    int type;
    std::vector<uint8_t> value;
    std::vector<Seen> seen;
    int count;  // properties in the report
  };
  const std::vector<uint8_t> long_name(300, 'n');
  // Bytes in the machine's own order, as the HAL reads the value back through a pointer.
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
  };
  // Scan modes map to a discoverable and a connectable value: mode 0 gives 0 and 0, mode 1 gives 0
  // and 1, mode 2 gives 2 and 1. The other two arguments stay 0xFF. The 300-byte name must be cut
  // to 248 both for the device manager and for the store.
  const std::vector<SetCase> sets = {
      {"Name", BT_PROPERTY_BDNAME, {'C', 'a', 'r'},
       {{"BTA_DmSetDeviceName", {3}}, {"btif_storage_set_adapter_property", {BT_PROPERTY_BDNAME, 3}}}, 1},
      {"LongNameCutAt248", BT_PROPERTY_BDNAME, long_name,
       {{"BTA_DmSetDeviceName", {248}}, {"btif_storage_set_adapter_property", {BT_PROPERTY_BDNAME, 248}}}, 1},
      {"ScanModeNone", BT_PROPERTY_ADAPTER_SCAN_MODE, u32(0),
       {{"BTA_DmSetVisibility", {0, 0, 0xFF, 0xFF}}, {"btif_storage_set_adapter_property", {7, 4}}}, 1},
      {"ScanModeConnectable", BT_PROPERTY_ADAPTER_SCAN_MODE, u32(1),
       {{"BTA_DmSetVisibility", {0, 1, 0xFF, 0xFF}}, {"btif_storage_set_adapter_property", {7, 4}}}, 1},
      {"ScanModeDiscoverable", BT_PROPERTY_ADAPTER_SCAN_MODE, u32(2),
       {{"BTA_DmSetVisibility", {2, 1, 0xFF, 0xFF}}, {"btif_storage_set_adapter_property", {7, 4}}}, 1},
      {"DiscoveryTimeout", BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, u32(120),
       {{"btif_storage_set_adapter_property", {9, 4}}}, 1},
      {"AddressNotWritable", BT_PROPERTY_BDADDR, {1, 2, 3, 4, 5, 6}, {}, 0},
      {"UuidsNotWritable", BT_PROPERTY_UUIDS, std::vector<uint8_t>(16, 0x11), {}, 0},
      {"BondedDevicesNotWritable", BT_PROPERTY_ADAPTER_BONDED_DEVICES, {1, 2, 3, 4, 5, 6}, {}, 0},
      {"FriendlyNameNotWritable", BT_PROPERTY_REMOTE_FRIENDLY_NAME, {'x'}, {}, 0},
      {"UnknownType", 42, {1}, {}, 0},
  };
  for (const SetCase &c : sets) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> value = c.value;
    bt_prop_record_t prop = prop_of(c.type, value.data(), static_cast<int>(value.size()));
    r = request([&] { return btif_set_adapter_property(&prop); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.props.size(), static_cast<size_t>(c.count));
    if (c.count == 1) {
      // The length the report should carry: min(300, 248) = 248 for the long name, 3 for "Car",
      // and the full size for the other types.
      const size_t kept = c.type == BT_PROPERTY_BDNAME ? std::min<size_t>(c.value.size(), 248) : c.value.size();
      EXPECT_EQ(r.props[0].value, std::vector<uint8_t>(c.value.begin(), c.value.begin() + kept))
          << "the write carries a copy of the value, a name cut as the controller got it";
    }
    EXPECT_EQ(take_seen(), c.seen);
  }
  // The modes just past the last valid one and far beyond it are refused by the call itself, so
  // there is no report to wait for and nothing may reach the layers below.
  for (uint32_t bad : {3u, 0xFFu}) {
    uint32_t m = bad;
    bt_prop_record_t prop = prop_of(BT_PROPERTY_ADAPTER_SCAN_MODE, &m, sizeof(m));
    EXPECT_EQ(btif_set_adapter_property(&prop), 7);
  }
  EXPECT_EQ(take_seen(), std::vector<Seen>{});

  // Reads: the buffers the storage is handed, and what is reported.
  r = request([] { return btif_get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES); });
  // One request for the bonded devices leads to two reads, each with its own buffer size, and to a
  // report that carries both properties.
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_get_adapter_property", {8, 512}},
                                            {"btif_storage_get_adapter_property", {14, 12500}}}));
  EXPECT_EQ(types_of(r), (std::vector<int>{BT_PROPERTY_ADAPTER_BONDED_DEVICES, 14}));
  r = request([] { return btif_get_adapter_property(BT_PROPERTY_LOCAL_LE_FEATURES); });
  EXPECT_EQ(take_seen(), std::vector<Seen>{}) << "type 13 is not read from the store";
  ASSERT_EQ(r.props.size(), 1u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.props[0].value, std::vector<uint8_t>(512, 0));
  r = request([] { return btif_get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST); });
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_get_adapter_property", {15, 512}}}));
  r = request([] { return btif_get_adapter_properties(); });
  // The 300-byte name written above was stored cut at 248 bytes and is
  // read back as it was set, not replaced by the default name.
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_get_adapter_property", {2, 6}},
                                            {"btif_storage_get_adapter_property", {1, 249}},
                                            {"btif_storage_get_adapter_property", {7, 4}},
                                            {"btif_storage_get_adapter_property", {9, 4}},
                                            {"btif_storage_get_adapter_property", {8, 600}},
                                            {"btif_storage_get_adapter_property", {3, 512}}}));
  // The report keeps the order of the reads, so index 0 is the address and index 1 the name in the
  // checks below.
  EXPECT_EQ(types_of(r), (std::vector<int>{2, 1, 7, 9, 8, 3}));
  ASSERT_EQ(r.props.size(), 6u);
  EXPECT_EQ(std::string(r.props[1].value.begin(), r.props[1].value.end()), std::string(248, 'n'));
  ASSERT_EQ(r.props[0].value.size(), 6u);
  EXPECT_EQ(address_text(r.props[0].value.data()), address_text(btif_local_bd_addr));

  // Remote devices.
  r = request([&] { return btif_get_remote_device_property(peer, BT_PROPERTY_CLASS_OF_DEVICE); }, 0,
              "remote_device_properties_cb");
  EXPECT_TRUE(r.remote);
  // A single remote property is read into a general buffer of 1024 bytes, whereas the read of the
  // whole set below uses a size per type, such as 4 for this one.
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_get_remote_device_property", {4, 1024}}}));
  r = request([&] { return btif_get_remote_device_properties(peer); }, 0, "remote_device_properties_cb");
  EXPECT_EQ(types_of(r), (std::vector<int>{1, 10, 4, 5, 3}));
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_get_remote_device_property", {1, 249}},
                                            {"btif_storage_get_remote_device_property", {10, 249}},
                                            {"btif_storage_get_remote_device_property", {4, 4}},
                                            {"btif_storage_get_remote_device_property", {5, 4}},
                                            {"btif_storage_get_remote_device_property", {3, 512}}}));
  char phone[] = "Phone";
  // The length of 5 leaves out the terminating zero of the text.
  bt_prop_record_t alias = prop_of(BT_PROPERTY_REMOTE_FRIENDLY_NAME, phone, 5);
  EXPECT_EQ(btif_set_remote_device_property(peer, &alias), 0);
  // A remote write leads to no callback, so the store's own call is what the test waits for.
  ASSERT_TRUE(seen_within("btif_storage_set_remote_device_property", 10000));
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_storage_set_remote_device_property", {10, 5}}}));
}

// Goes into DUT mode and out again. The test requests are refused outside the mode, and the
// ordinary adapter requests are refused inside it, where btif_is_enabled() is false although the
// stack is up.
TEST_F(HalRequestsTest, DutModeTheVendorCommandAndTheRfTest) {
  start_on_btvirt();
  init();
  EXPECT_EQ(btif_dut_mode_configure(1), 2) << "not enabled";
  enable();
  uint8_t param[3] = {0x0A, 0x0B, 0x0C};
  EXPECT_EQ(btif_dut_mode_send(0x0022, param, sizeof(param)), 1) << "only in DUT mode";
  EXPECT_EQ(btif_set_rf_test_mode(1, 2402, 7, 4, 2), 1);
  EXPECT_EQ(take_seen(), std::vector<Seen>{});

  ASSERT_EQ(btif_dut_mode_configure(1), 0);
  EXPECT_TRUE(btif_is_dut_mode());
  EXPECT_FALSE(btif_is_enabled()) << "DUT mode is not the enabled adapter";
  EXPECT_EQ(btif_get_adapter_properties(), 2) << "requests are refused in DUT mode";
  ASSERT_EQ(btif_dut_mode_send(0x0022, param, sizeof(param)), 0);
  // The controller sees the opcode with the vendor group in its upper six bits: 0x3F << 10 is
  // 0xFC00, and with 0x0022 that makes 0xFC22.
  ASSERT_TRUE(front_->wait_for_host_command(0xFC22, 10s)) << "the vendor command reached the controller";
  ASSERT_EQ(btif_set_rf_test_mode(1, 2402, 7, 4, 2), 0);
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"BTA_EnableTestMode", {0}}, {"BTA_DmSetRfTestMode", {1, 2402, 7, 4, 2}}}));

  ASSERT_EQ(btif_dut_mode_configure(0), 0);
  EXPECT_FALSE(btif_is_dut_mode());
  EXPECT_TRUE(btif_is_enabled());
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"BTA_DisableTestMode", {0}}}));
}

TEST_F(HalRequestsTest, TheServiceMaskAndItsHandOvers) {
  start_on_btvirt();
  init();
  // The mask the stack starts with is read and not assumed, so the later checks cover just bits 9
  // and 25.
  const uint32_t before = btif_get_enabled_services_mask();
  // Disabled: the bit only; the device manager starts the profile at the
  // next enable.
  ASSERT_EQ(btif_enable_service(9), 0);
  EXPECT_EQ(btif_get_enabled_services_mask(), before | (1u << 9));
  enable();
  ASSERT_EQ(btif_enable_service(25), 0);
  ASSERT_EQ(btif_disable_service(9), 0);
  // Both hand-overs run after the calls have returned, so the test waits for two entries before it
  // reads the mask and the list.
  ASSERT_TRUE(standin_wait_for("btif_dm_execute_service_request", 2, 10000));
  EXPECT_EQ(btif_get_enabled_services_mask(), (before & ~(1u << 9)) | (1u << 25));
  // The enabled service's hand-over reads the adapter's UUIDs to report
  // them; an id without a profile reports nothing.
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"btif_dm_execute_service_request", {(257u << 8) | 25}},
                                            {"btif_storage_get_adapter_property", {3, 512}},
                                            {"btif_dm_execute_service_request", {(258u << 8) | 9}}}));
  ASSERT_EQ(btif_disable_service(25), 0);
  ASSERT_TRUE(standin_wait_for("btif_dm_execute_service_request", 3, 10000));
  EXPECT_EQ(btif_get_enabled_services_mask(), before & ~((1u << 9) | (1u << 25)));
  // The mask has 32 bits, 0 to 31, so 32 is the first id that doesn't fit.
  EXPECT_EQ(btif_enable_service(32), 7) << "no such bit";
}

TEST_F(HalRequestsTest, TheSnoopSwitchTellsWhetherTheStackIsDisabled) {
  start_on_btvirt();
  init();
  // Collects the recorded arguments in call order from the whole log. Exactly four entries are
  // expected for four requests, so the enable and the disable in between must not use the switch
  // themselves.
  auto switches = [] {
    std::vector<uintptr_t> out;
    for (const Call &c : calls())
      if (c.name == "bte_main_config_hci_logging") out.push_back(c.arg);
    return out;
  };
  // Switched on and off again while disabled, so that no log is written.
  EXPECT_EQ(btif_config_hci_snoop_log(7), 0);
  EXPECT_EQ(btif_config_hci_snoop_log(0), 0);
  enable();
  EXPECT_EQ(btif_config_hci_snoop_log(0), 0);
  disable();
  EXPECT_EQ(btif_config_hci_snoop_log(0), 0);
  // (any non-zero is on, disabled), (off, disabled), (off, enabled), (off,
  // disabled)
  EXPECT_EQ(switches(), (std::vector<uintptr_t>{3, 1, 0, 1}));
}

TEST_F(HalRequestsTest, EirUuidTextsReachTheDeviceManagerAs128BitUuids) {
  start_on_btvirt();
  init();
  enable();
  EXPECT_EQ(btif_External_EIR_UUID_ADD(nullptr), 7);
  EXPECT_EQ(btif_External_EIR_UUID_REMOVE(nullptr), 7);
  EXPECT_EQ(btif_External_EIR_UUID_ADD("00001101-0000-1000-8000-00805f9b34fb"), 0);
  EXPECT_EQ(btif_External_EIR_UUID_REMOVE("8ce255c0-200a-11e0-ac64-0800200c9a66"), 0);
  // The bytes stand in the order of the text: "00001101" becomes 00 00 11 01, not the reverse. The
  // leading 16 is the UUID's length.
  const std::vector<uint32_t> spp = {16,   0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
  const std::vector<uint32_t> custom = {16,   0x8c, 0xe2, 0x55, 0xc0, 0x20, 0x0a, 0x11, 0xe0,
                                        0xac, 0x64, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
  // Taken without a wait, so both requests have to reach the device manager before the HAL calls
  // return. The two null texts refused above must leave no entry.
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{"BTA_DmEirAddUUID", spp}, {"BTA_DmEirRemoveUUID", custom}}));
}

}  // namespace
