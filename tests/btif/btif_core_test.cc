// ctest: LABELS=tsan
// ctest: WRAP=BTA_EnableBluetooth
// The BTIF task's hand-overs after init, without a controller: the order of
// a wake-up's work, the late hand-over's diagnostic, messages of other
// events, contact messages one per wake-up, and a hand-over without a
// buffer. The task's work is held up by a handler that waits for the test,
// so that several events meet in one wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bte_main.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "thread_timers.h"
#include "store_rig.h"

QXTEST_RECORD_BTA_ENABLE()

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

// A gate the BTIF task waits at inside a handler.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void wait_held() {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return held_; }));
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};
Gate *g_gate;

void gate_handler(uint16_t, char *) { g_gate->hold(); }

// Records each handler run in the call log: "handover <event>" or
// "contact <event>".
void record_handover(uint16_t event, char *) { standin_record("handover", event); }
void record_contact(uint16_t event, char *) { standin_record("contact", event); }
// A contact whose handler hands another event over, as the phonebook's
// progress events do.
void contact_posting_handover(uint16_t event, char *) {
  standin_record("contact", event);
  btif_transfer_context(record_handover, static_cast<uint16_t>(event + 100), nullptr, 0, nullptr);
}

std::vector<std::string> handled() {
  std::vector<std::string> out;
  for (const Call &c : calls())
    if (c.name == "handover" || c.name == "contact" || c.name == "BTA_EnableBluetooth")
      out.push_back(c.name == "BTA_EnableBluetooth" ? c.name : c.name + " " + std::to_string(c.arg));
  return out;
}

void wait_handled(size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (handled().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

class BtifTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_calls_clear();
    HalRecorder::install();
    ASSERT_EQ(btif_init_bluetooth(), 0);
    bte_main_set_hc_interface(nullptr);  // no controller behind the stack
    ASSERT_TRUE(standin_wait_for("thread_evt_cb", 1, 10000));
    standin_calls_clear();
    baseline_ = pools_in_use();
    g_gate = &gate_;
  }
  void TearDown() override {
    gate_.open();
    ASSERT_EQ(btif_shutdown_bluetooth(), 0);
    EXPECT_EQ(standin_calls_of("thread_evt_cb"), 1u);
    g_gate = nullptr;
  }
  // Holds the BTIF task in a handler until the gate opens.
  void hold_task() {
    ASSERT_EQ(btif_transfer_context(gate_handler, 0, nullptr, 0, nullptr), 0);
    gate_.wait_held();
  }

  LogCapture log_;  // before the BTIF task starts: it switches the log on
  storetest::StoreRoot root_;
  Gate gate_;
  PoolUse baseline_{};
};

TEST_F(BtifTaskTest, StackBuiltWithAMailboxBitRunsOnAWakeUpOfItsOwn) {
  hold_task();
  GKI_send_event(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT);
  ASSERT_EQ(btif_transfer_context(record_handover, 7, nullptr, 0, nullptr), 0);
  gate_.open();
  wait_handled(2);
  EXPECT_EQ(handled(), (std::vector<std::string>{"handover 7", "BTA_EnableBluetooth"}));
  EXPECT_TRUE(log_.contains("btif_task: trigger stack init event 102, mailbox is not empty")) << log_.dump();
  EXPECT_TRUE(log_.wait_for("btif_task: received trigger stack init event"));
  EXPECT_EQ(standin_calls_of("BTA_EnableBluetooth"), 1u);
}

TEST_F(BtifTaskTest, AHandOverHeldTwoSecondsRaisesDiagnostic517OnceAndIsStillHandled) {
  DiagRecorder diags;
  hold_task();
  ASSERT_EQ(btif_transfer_context(record_handover, 1, nullptr, 0, nullptr), 0);
  std::this_thread::sleep_for(2100ms);
  ASSERT_EQ(btif_transfer_context(record_handover, 2, nullptr, 0, nullptr), 0);
  gate_.open();
  wait_handled(2);
  EXPECT_EQ(handled(), (std::vector<std::string>{"handover 1", "handover 2"}));
  EXPECT_EQ(diags.count(517), 1u) << "only the message that waited 2 s is late";
}

TEST_F(BtifTaskTest, AMessageOfAnotherEventIsFreedUnhandled) {
  GKI_send_msg(BTIF_TASK, TASK_MBOX_1, make_msg(0x1234));
  auto *p_contact = static_cast<BT_HDR *>(GKI_getdynbuf(sizeof(BT_HDR) + 8));
  *p_contact = BT_HDR{0x5678, 0, 0, 0};
  GKI_send_msg(BTIF_TASK, TASK_MBOX_2, p_contact);
  ASSERT_EQ(btif_transfer_context(record_handover, 3, nullptr, 0, nullptr), 0);
  ASSERT_EQ(contact_transfer_context(record_contact, 4, nullptr, 0, nullptr), 0);
  wait_handled(2);
  EXPECT_EQ(handled(), (std::vector<std::string>{"handover 3", "contact 4"}));
  EXPECT_TRUE(log_.contains("unhandled btif event (18)")) << log_.dump();
  EXPECT_TRUE(log_.contains("unhandled contact event (22136)")) << log_.dump();
  EXPECT_EQ(pools_in_use(), baseline_);
}

TEST_F(BtifTaskTest, ContactsAreHandledOnePerWakeUpAndHandOversOvertakeThem) {
  hold_task();
  const char payload[] = "vcard";
  for (uint16_t e = 1; e <= 3; ++e)
    ASSERT_EQ(contact_transfer_context(contact_posting_handover, e, const_cast<char *>(payload), sizeof(payload),
                                       nullptr),
              0);
  ASSERT_EQ(btif_transfer_context(record_handover, 50, nullptr, 0, nullptr), 0);
  gate_.open();
  wait_handled(7);
  // Each contact's own hand-over is handled before the next contact.
  EXPECT_EQ(handled(), (std::vector<std::string>{"handover 50", "contact 1", "handover 101", "contact 2",
                                                 "handover 102", "contact 3", "handover 103"}));
  EXPECT_EQ(pools_in_use(), baseline_);
}

TEST_F(BtifTaskTest, HandOversCarryACopyMadeByTheCopyFunction) {
  static std::string seen;
  struct Payload {
    const char *text;
  };
  static char copy_area[16];
  auto copy = [](uint16_t, char *p_dest, char *p_src) {
    // A deep copy: the text behind the pointer is taken along.
    auto *src = reinterpret_cast<Payload *>(p_src);
    snprintf(copy_area, sizeof(copy_area), "%s", src->text);
    reinterpret_cast<Payload *>(p_dest)->text = copy_area;
  };
  auto handler = [](uint16_t event, char *p) {
    seen = reinterpret_cast<Payload *>(p)->text;
    standin_record("handover", event);
  };
  char text[] = "deep";
  Payload payload{text};
  hold_task();
  ASSERT_EQ(btif_transfer_context(handler, 9, reinterpret_cast<char *>(&payload), sizeof(payload), copy), 0);
  text[0] = 'X';  // the caller's data changes after the hand-over
  gate_.open();
  wait_handled(1);
  EXPECT_EQ(seen, "deep");
}

TEST_F(BtifTaskTest, AHandOverWithoutABufferIsRefusedWith3) {
  // More than the largest pool holds.
  EXPECT_EQ(btif_transfer_context(record_handover, 1, nullptr, 0xFF00, nullptr), 3);
  EXPECT_EQ(btif_transfer_context(record_handover, 1, nullptr, -1, nullptr), 3);
  // Every buffer that could carry it is taken.
  std::vector<void *> taken;
  while (void *p = GKI_getbuf(64)) taken.push_back(p);
  EXPECT_EQ(btif_transfer_context(record_handover, 1, nullptr, 16, nullptr), 3);
  for (void *p : taken) GKI_freebuf(p);
  EXPECT_EQ(btif_transfer_context(record_handover, 2, nullptr, 16, nullptr), 0);
  wait_handled(1);
  EXPECT_EQ(handled(), std::vector<std::string>{"handover 2"});
  EXPECT_EQ(pools_in_use(), baseline_);
}

// A controller failure that comes in the same wake-up as the stack's "built"
// ends the enable: the stack it announces is stopped, and no device manager
// is started on it, then or later.
TEST_F(BtifTaskTest, AStackBuiltTogetherWithAControllerFailureStartsNoDeviceManager) {
  hold_task();
  GKI_send_event(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT | BT_EVT_HARDWARE_ERROR);
  gate_.open();
  ASSERT_TRUE(HalRecorder::wait_for_state(BT_STATE_HARDWARE_ERROR, 1, 10000));
  // Two more turns of the task: a start deferred to a later wake-up would
  // have run by then.
  for (uint16_t e = 1; e <= 2; ++e) {
    ASSERT_EQ(btif_transfer_context(record_handover, e, nullptr, 0, nullptr), 0);
    wait_handled(e);
  }
  EXPECT_EQ(standin_calls_of("BTA_EnableBluetooth"), 0u);
  EXPECT_FALSE(log_.contains("mailbox is not empty")) << log_.dump();
}

// The device manager's enable result for an enable that has already ended
// (its controller failed, or it was shut down) reports nothing and enables
// nothing: the end of the enable was its last word.
TEST_F(BtifTaskTest, AnEnableResultWithNoEnableUnderWayChangesNothing) {
  auto report_enabled = [](uint16_t event, char *) {
    const BD_ADDR controller = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
    btif_enable_bluetooth_evt(0, controller);
    standin_record("handover", event);
  };
  const BD_ADDR before = {btif_local_bd_addr[0], btif_local_bd_addr[1], btif_local_bd_addr[2],
                          btif_local_bd_addr[3], btif_local_bd_addr[4], btif_local_bd_addr[5]};
  ASSERT_EQ(btif_transfer_context(report_enabled, 1, nullptr, 0, nullptr), 0);
  wait_handled(1);
  EXPECT_EQ(standin_calls_of("adapter_state_changed_cb"), 0u);
  EXPECT_EQ(standin_calls_of("adapter_properties_cb"), 0u) << "no address was taken";
  EXPECT_EQ(memcmp(btif_local_bd_addr, before, BD_ADDR_LEN), 0);
  EXPECT_FALSE(btif_is_enabled());
}

}  // namespace
