// ctest: LABELS=tsan TIMEOUT=120
// ctest: WRAP=bta_sys_event
// The preload watchdog is a real thread-notified POSIX timer; under
// ThreadSanitizer it notifies through the test program's own timer thread
// (thread_timers.h).
// The stack boot against a recording HCI library: the controller start on the
// stack task, the upcalls the library makes into the stack, the stack's
// packets and internal commands to it, the HCI log switch and the preload
// watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_hci_lib.h"
#include "bta_sys.h"
#include "bta_sys_watch.h"
#include "btm_api.h"
#include "hcidefs.h"
#include "bte_conf.h"
#include "bte_main.h"
#include "btu.h"
#include "gki_alarm_seam.h"
#include "gki_task_kit.h"
#include "h4_stream.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "temp_dir.h"
#include "thread_timers.h"

QXTEST_WATCH_BTA_SYS_EVENTS()

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

// A recording HCI library: it keeps the stack's upcall table, completes
// every packet it is handed and records the rest.
struct FakeHci {
  std::mutex mutex;
  const BtHostControllerCallbacks *cb = nullptr;
  int init_result = BT_HC_STATUS_SUCCESS;
  EventJournal<std::string> calls;
  std::vector<uint16_t> sent;                          // events of transmit_buf
  std::vector<std::pair<uint16_t, Bytes>> internal;    // tx_hc_cmd: event, payload

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    cb = nullptr;
    init_result = BT_HC_STATUS_SUCCESS;
    calls.clear();
    sent.clear();
    internal.clear();
  }
};
FakeHci g_hci;

int fake_init(const BtHostControllerCallbacks *callbacks, const uint8_t *) {
  int result;
  {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    g_hci.cb = callbacks;
    result = g_hci.init_result;
  }
  g_hci.calls.add("init");
  return result;
}
void fake_set_power(int state) { g_hci.calls.add("set_power " + std::to_string(state)); }
int fake_lpm(int) { return 0; }
void fake_preload(TRANSAC) { g_hci.calls.add("preload"); }
void fake_postload(TRANSAC) { g_hci.calls.add("postload"); }
int fake_transmit_buf(TRANSAC transaction, char *data, int) {
  auto *p_msg = static_cast<BT_HDR *>(transaction);
  {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    g_hci.sent.push_back(p_msg->event);
  }
  g_hci.cb->tx_result(transaction, data, BT_HC_TX_SUCCESS);
  return 0;
}
int fake_logging(int state, const char *, int) {
  g_hci.calls.add("logging " + std::to_string(state));
  return 0;
}
void fake_cleanup() { g_hci.calls.add("cleanup"); }
int fake_tx_hc_cmd(TRANSAC transaction, char *, int) {
  auto *p_msg = static_cast<BT_HDR *>(transaction);
  {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    g_hci.internal.push_back({p_msg->event, Bytes(p_msg->data, p_msg->data + p_msg->len)});
  }
  g_hci.cb->dealloc(transaction);
  return 0;
}
const BtHostControllerInterface kFakeHci = {sizeof(BtHostControllerInterface), fake_init, fake_set_power, fake_lpm,
                                            fake_preload, fake_postload, fake_transmit_buf, fake_logging,
                                            fake_cleanup, fake_tx_hc_cmd};

class BteMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack task's timer lists stand still here (nothing answers the
    // controller bring-up that starts them): the GKI alarm arms no POSIX
    // timer, whose thread-notified expiry the thread sanitizer cannot follow.
    gki_alarm_set_arm_hook([](uint64_t) { return 0; });
    qx_set_root_prefix(root_.path().c_str());  // no bt_stack.conf of the machine
    g_hci.reset();
    bte_main_boot_entry();
    bte_main_set_hc_interface(&kFakeHci);
    start_job_task(BTIF_TASK);
    standin_calls_clear();
  }
  void TearDown() override {
    bte_main_disable();
    bte_main_shutdown();
    qx_set_root_prefix(nullptr);
    hci_logging_enabled = false;
    gki_alarm_set_arm_hook(nullptr);
  }

  std::vector<std::string> hci_calls() const { return g_hci.calls.values(); }
  bool hci_called(const std::string &name) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (const std::string &c : g_hci.calls.values())
        if (c == name) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      g_hci.calls.wait_for(g_hci.calls.size() + 1, 50ms);
    }
  }
  const BtHostControllerCallbacks *callbacks() {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    return g_hci.cb;
  }
  // Enable, the controller start, and the library's report of the preload.
  void enable_and_build() {
    bte_main_enable();
    ASSERT_TRUE(hci_called("preload"));
    callbacks()->preload_cb(nullptr, BT_HC_PRELOAD_SUCCESS);
    ASSERT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT, 1));
  }
  // Waits until the library was handed `count` packets.
  static bool sent_wait(size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_hci.mutex);
        if (g_hci.sent.size() >= count) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool pools_back_to(const PoolUse &baseline) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pools_in_use() != baseline) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  TempDir root_;
  LogCapture log_;
  DiagRecorder diag_;
};

TEST_F(BteMainTest, TheStackTaskPowerCyclesTheControllerThenStartsThePreload) {
  for (bool snoop : {false, true}) {
    SCOPED_TRACE(snoop ? "with the HCI log" : "without the HCI log");
    hci_logging_enabled = snoop;
    g_hci.calls.clear();
    diag_.clear();
    bte_main_enable();
    ASSERT_TRUE(hci_called("preload"));
    std::vector<std::string> want = {"init", "set_power 0", "set_power 1", "preload"};
    if (snoop) want.insert(want.begin() + 1, "logging 1");
    EXPECT_EQ(hci_calls(), want);
    EXPECT_EQ(diag_.count(0x202), 1u);
    // The controller settles for 200 ms after the power cycle.
    const auto entries = g_hci.calls.entries();
    EXPECT_GE(entries.back().at - entries[entries.size() - 2].at, 200ms);
    EXPECT_EQ(task_event_count(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT), snoop ? 1u : 0u);  // not before the preload

    callbacks()->preload_cb(nullptr, BT_HC_PRELOAD_SUCCESS);
    ASSERT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT, snoop ? 2 : 1));
    bte_main_disable();
    EXPECT_EQ(hci_calls().back(), "cleanup");
  }
}

// A disable while the stack task starts the controller (here while it
// settles after the power cycle) ends the library, and nothing starts it
// again behind the disable's back: no preload follows the cleanup.
TEST_F(BteMainTest, ADisableDuringTheControllerStartLeavesNothingStartedAfterIt) {
  bte_main_enable();
  ASSERT_TRUE(hci_called("set_power 1"));
  bte_main_disable();
  // The stack task has ended: the library hears nothing more.
  EXPECT_EQ(hci_calls(), (std::vector<std::string>{"init", "set_power 0", "set_power 1", "cleanup"}));
  EXPECT_TRUE(log_.contains("stack stopped before its transport started")) << log_.dump();
  // The next enable starts the controller again.
  g_hci.calls.clear();
  bte_main_enable();
  EXPECT_TRUE(hci_called("preload"));
}

TEST_F(BteMainTest, AFailedHciLibraryInitIsReportedAsAFailedStart) {
  g_hci.init_result = BT_HC_STATUS_FAIL;
  bte_main_enable();
  // Reported at once, long before the preload watchdog would.
  EXPECT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT, 1, 8000));
  EXPECT_EQ(hci_calls(), std::vector<std::string>{"init"});
  EXPECT_TRUE(log_.contains("hci library init failed (1), start-up failed")) << log_.dump();
}

TEST_F(BteMainTest, AFailedPreloadIsReportedAtOnceAsAFailedStart) {
  bte_main_enable();
  ASSERT_TRUE(hci_called("preload"));
  const auto reported = std::chrono::steady_clock::now();
  callbacks()->preload_cb(nullptr, BT_HC_PRELOAD_FAIL);
  // Long before the watchdog's 10 seconds, and only once: the watchdog is gone.
  EXPECT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT, 1, 5000));
  EXPECT_TRUE(log_.contains("preload failed (1), start-up failed")) << log_.dump();
  EXPECT_EQ(task_event_count(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT), 0u);  // no stack built
  std::this_thread::sleep_until(reported + std::chrono::seconds(BTE_PRELOAD_WATCHDOG_SEC) + 1s);
  EXPECT_EQ(task_event_count(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT), 1u);
}

TEST_F(BteMainTest, WithoutAPreloadWatchdogTheStartFailsAtOnce) {
  qxtest::fail_timer_creates(1);
  bte_main_enable();
  EXPECT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT, 1, 5000));
  qxtest::fail_timer_creates(0);
  EXPECT_TRUE(log_.contains("preload watchdog not created, start-up failed")) << log_.dump();
  // The controller was never started.
  EXPECT_EQ(hci_calls(), std::vector<std::string>{});
}

TEST_F(BteMainTest, UpcallsOfTheHciLibrary) {
  enable_and_build();
  const BtHostControllerCallbacks *cb = callbacks();
  const PoolUse baseline = pools_in_use();

  void *largest = cb->alloc(BTE_HCI_MAX_BUF_SIZE);
  ASSERT_NE(largest, nullptr);
  EXPECT_GE(GKI_get_buf_size(largest), BTE_HCI_MAX_BUF_SIZE);
  cb->dealloc(largest);
  EXPECT_EQ(cb->alloc(BTE_HCI_MAX_BUF_SIZE + 1), nullptr);
  EXPECT_TRUE(log_.contains("HCI DATA SIZE 4161 greater than MAX 4160"));

  // A received packet goes to the stack task; a partly sent one too, for
  // the rest; a sent one is freed.
  // The event is a vendor-specific one, whose decoding reaches a callback
  // of the test's own.
  static std::atomic<int> vendor_events{0};
  vendor_events = 0;
  ASSERT_EQ(BTM_RegisterForVSEvents([](uint8_t, uint8_t *) { ++vendor_events; }, true), BTM_SUCCESS);
  BT_HDR *p_evt = make_msg(BT_EVT_TO_BTU_HCI_EVT, 3);
  p_evt->data[0] = HCI_VENDOR_SPECIFIC_EVT;
  p_evt->data[1] = 1;
  cb->data_ind(p_evt, reinterpret_cast<char *>(p_evt->data), p_evt->len);
  BT_HDR *p_part = make_msg(BT_EVT_TO_BTU_L2C_SEG_XMIT);
  cb->tx_result(p_part, reinterpret_cast<char *>(p_part->data), BT_HC_TX_FRAGMENT);
  BT_HDR *p_sent = make_msg(BT_EVT_TO_LM_HCI_CMD);
  cb->tx_result(p_sent, reinterpret_cast<char *>(p_sent->data), BT_HC_TX_SUCCESS);
  EXPECT_TRUE(pools_back_to(baseline));
  EXPECT_EQ(vendor_events.load(), 1);
  // L2CAP got the partly sent packet back: no link has its handle, so it freed it.
  EXPECT_TRUE(log_.contains("L2CAP - rcvd segment complete, unknown handle: ")) << log_.dump();

  // Invalid data from the transport: the device is down, the HAL hears it.
  cb->rx_invalid(nullptr);
  EXPECT_TRUE(task_events_wait(BTIF_TASK, BT_EVT_HCI_INVALID_DATA, 1));
  // The link manager reports the device down to the application layer: its
  // error event reaches the system manager on the stack task.
  EXPECT_TRUE(standin_wait_for("bta_sys hw event", 1, 10000));
  EXPECT_EQ(calls_among({"bta_sys hw event"}), std::vector<std::string>{"bta_sys hw event"});
  EXPECT_EQ(calls().back(), (Call{"bta_sys hw event", BTA_SYS_ERROR_EVT}));
}

TEST_F(BteMainTest, PacketsGoToTheLibraryByControllerId) {
  enable_and_build();
  {
    // The controller bring-up's HCI Reset went out while the stack was built.
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    EXPECT_EQ(g_hci.sent, (std::vector<uint16_t>{0x2000}));
    g_hci.sent.clear();
  }
  const PoolUse baseline = pools_in_use();
  bte_main_hci_send(make_msg(0), BT_EVT_TO_LM_HCI_CMD);
  bte_main_hci_send(make_msg(0), BT_EVT_TO_LM_HCI_ACL | 1);
  bte_main_hci_send(make_msg(0), BT_EVT_TO_LM_HCI_CMD | 2);
  {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    EXPECT_EQ(g_hci.sent, (std::vector<uint16_t>{0x2000, 0x2101}));
  }
  EXPECT_TRUE(log_.contains("Invalid Controller ID. Discarding message."));
  EXPECT_EQ(pools_in_use(), baseline);

  // Without a library nothing is sent and nothing is kept.
  bte_main_set_hc_interface(nullptr);
  bte_main_hci_send(make_msg(0), BT_EVT_TO_LM_HCI_CMD);
  EXPECT_EQ(pools_in_use(), baseline);
  bte_main_set_hc_interface(&kFakeHci);
}

TEST_F(BteMainTest, InternalCommandsCarryTheirFieldsLittleEndian) {
  enable_and_build();
  const PoolUse baseline = pools_in_use();
  // 0: handed over.
  EXPECT_EQ(set_audio_state(0x0102, 0x0003, 0x0004, nullptr), 0);
  EXPECT_EQ(set_media_state(0x0042, 0x0040, 0x0002, 0x1234, 0x0105, nullptr), 0);
  EXPECT_EQ(set_rf_test_mode(2402, 1, 2, 3, 4), 0);
  EXPECT_EQ(set_rf_test_mode(0x8000 | 2480, 3, 7, 0, 1), 0);  // bit 15 is a flag
  {
    std::lock_guard<std::mutex> lock(g_hci.mutex);
    const std::vector<std::pair<uint16_t, Bytes>> want = {
        {0x0100, {0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00}},
        // Only the low byte of the state goes out.
        {0x0101, {0x42, 0x00, 0x40, 0x00, 0x02, 0x00, 0x05, 0x00, 0x34, 0x12}},
        {0x0102, {0x62, 0x09, 0x01, 0x02, 0x03, 0x04}},
        {0x0102, {0xB0, 0x89, 0x03, 0x07, 0x00, 0x01}},
    };
    EXPECT_EQ(g_hci.internal, want);
  }
  EXPECT_EQ(pools_in_use(), baseline);

  // Without a library nothing is handed over: -1, and nothing kept.
  bte_main_set_hc_interface(nullptr);
  EXPECT_EQ(set_audio_state(1, 1, 3, nullptr), -1);
  EXPECT_EQ(set_media_state(1, 0x40, 0, 44100, 1, nullptr), -1);
  EXPECT_EQ(set_rf_test_mode(2441, 1, 0, 0, 1), -1);
  bte_main_set_hc_interface(&kFakeHci);
  EXPECT_EQ(pools_in_use(), baseline);
}

TEST_F(BteMainTest, RfTestValuesTheControllerCannotCarryAreRefused) {
  enable_and_build();
  struct Case {
    const char *name;
    uint16_t frequency;
    uint8_t power;
    uint8_t modulation;
  };
  const Case cases[] = {
      {"below 2402 MHz", 2401, 0, 1},
      {"above 2480 MHz", 2481, 0, 1},
      {"no frequency", 0, 0, 1},
      {"a flagged frequency above the band", 0x8000 | 2481, 0, 1},
      {"power level 8", 2441, 8, 1},
      {"power level 255", 2441, 255, 1},
      {"modulation 0", 2441, 0, 0},
  };
  const PoolUse baseline = pools_in_use();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_rf_test_mode(c.frequency, 3, c.power, 0, c.modulation), -1);
  }
  EXPECT_TRUE(log_.contains("RF test refused: frequency 2401, power 0, modulation 1")) << log_.dump();
  std::lock_guard<std::mutex> lock(g_hci.mutex);
  EXPECT_TRUE(g_hci.internal.empty());
  EXPECT_EQ(pools_in_use(), baseline);
}

TEST_F(BteMainTest, TheApiLogSwitchAddsToBtStackConf) {
  struct Step {
    bool conf;          // bt_stack.conf's BtSnoopLogOutput
    bool enable;        // the API's choice
    bool bt_disabled;
    const char *call;   // what reaches the library, if anything
  };
  const Step steps[] = {
      {true, true, false, nullptr},    // the log runs anyway
      {true, false, false, nullptr},
      {false, true, false, "logging 1"},
      {false, true, false, nullptr},   // no change
      {false, false, true, nullptr},   // stack disabled: only remembered
      {false, true, false, "logging 1"},
      {false, false, false, "logging 0"},
  };
  for (const Step &s : steps) {
    hci_logging_enabled = s.conf;
    g_hci.calls.clear();
    bte_main_config_hci_logging(s.enable, s.bt_disabled);
    EXPECT_EQ(hci_calls(), s.call ? std::vector<std::string>{s.call} : std::vector<std::string>{});
  }
}

TEST_F(BteMainTest, PostResetInitContinuesTheControllerBringUp) {
  enable_and_build();
  bte_main_post_reset_init();
  // The bring-up's Read Buffer Size follows its Reset to the library.
  EXPECT_TRUE(sent_wait(2));
}

TEST_F(BteMainTest, APreloadThatCompletesStopsTheWatchdog) {
  const auto start = std::chrono::steady_clock::now();
  enable_and_build();
  // Past the watchdog's 10 seconds, with room for a slow build.
  std::this_thread::sleep_until(start + std::chrono::seconds(BTE_PRELOAD_WATCHDOG_SEC) + 1s);
  EXPECT_EQ(task_event_count(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT), 0u);
}

}  // namespace
