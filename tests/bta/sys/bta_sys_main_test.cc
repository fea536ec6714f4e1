// ctest: LABELS=tsan
// ctest: WRAP=bta_sys_event
// The system manager on the real stack task: dispatch by module id, the
// hardware state machine of module 0, the device statuses of the link
// manager, the disable of the modules of a hardware module, and the
// protocol timers ticked by GKI timer 1.
#include <gtest/gtest.h>

#include <thread>

#include "bt_trace.h"
#include "bta_sys_harness.h"
#include "gki_common.h"
#include "log_capture.h"

// Expanded outside the unnamed namespace because the linker must see the wrapper by its plain C
// name. Its "bta_sys_event done" record, made after the real function returns, is what
// post_and_wait waits for; a swallowed message leaves no such record.
QXTEST_BTA_SYS_EVENT_WATCH()

namespace {

using namespace btasystest;

// ---- A test module -------------------------------------------------------

std::atomic<bool> g_handler_keeps{false};
// Set by the stack task and read by the test thread, hence atomic. The buffer it points at belongs
// to the test, which has to free it.
std::atomic<BT_HDR *> g_kept{nullptr};

// Returning true leaves the buffer for the system manager to free; returning false keeps it. A
// call on the wrong task is recorded under another name, so it fails the expectations on "module
// message" as well.
bool test_module_handler(BT_HDR *p_msg) {
  standin_record(GKI_get_taskid() == BTU_TASK ? "module message" : "module message off the stack task", p_msg->event);
  if (g_handler_keeps) {
    g_kept = p_msg;
    return false;
  }
  return true;
}

// A disable function takes no arguments, so each id needs its own function to show in the records
// which module was called.
void disable_1() { standin_record("disable", 1); }
void disable_5() { standin_record("disable", 5); }
void disable_7() { standin_record("disable", 7); }
void disable_33() { standin_record("disable", 33); }
void disable_34() { standin_record("disable", 34); }

// The null in second place means that this module has no disable function; the disable test uses
// it to check that such a module is passed over.
const tBTA_SYS_MODULE_REC kTestModule = {test_module_handler, nullptr};
const tBTA_SYS_MODULE_REC kModule1 = {test_module_handler, disable_1};
const tBTA_SYS_MODULE_REC kModule5 = {test_module_handler, disable_5};
const tBTA_SYS_MODULE_REC kModule7 = {test_module_handler, disable_7};
const tBTA_SYS_MODULE_REC kModule33 = {test_module_handler, disable_33};
const tBTA_SYS_MODULE_REC kModule34 = {test_module_handler, disable_34};

void hw_cback_0(tBTA_SYS_HW_EVT status) { standin_record("hw cback 0", status); }
void hw_cback_1(tBTA_SYS_HW_EVT status) { standin_record("hw cback 1", status); }

class BtaSysTest : public StackTaskTest {
 protected:
  void SetUp() override {
    StackTaskTest::SetUp();
    ASSERT_TRUE(build());
    // Lets the start-up work finish before the records and the log are cleared below; otherwise
    // its messages could turn up among those of the case.
    settle();
    g_swallow_unmarked = false;
    g_handler_keeps = false;
    g_kept = nullptr;
    standin_calls_clear();
    log_.clear();
  }
  void TearDown() override {
    // Comes before the base class stops things, so that a message handled during the teardown
    // reaches the real system manager again.
    g_swallow_unmarked = false;
    StackTaskTest::TearDown();
  }

  // Posts from this (non-stack) thread and waits until the system manager
  // has handled it.
  void post_and_wait(BT_HDR *p_msg) {
    // The count is read before posting. Read afterwards, it could already include this message,
    // and the wait would then be for one more that never comes.
    const size_t done = standin_calls_of("bta_sys_event done");
    bta_sys_sendmsg(p_msg);
    ASSERT_TRUE(standin_wait_for("bta_sys_event done", done + 1, kLimitMs));
  }
  // The event must be below 0x0100, since a high byte of 0 is what leads to the hardware state
  // machine. The mark lets the message through while g_swallow_unmarked holds back the machine's
  // own.
  static BT_HDR *hw_msg(uint16_t event, tBTA_SYS_HW_MODULE module = BTA_SYS_HW_BLUETOOTH) {
    BT_HDR *p_msg = make_msg(event, sizeof(tBTA_SYS_HW_MODULE));
    bta_sys_hw_msg_set_module(p_msg, module);
    p_msg->layer_specific = kTestMark;
    return p_msg;
  }
  // Keeps the order of the records, so comparing the result with a list checks the sequence as
  // well as the values.
  std::vector<uintptr_t> args_of(const char *name) {
    std::vector<uintptr_t> out;
    for (const Call &c : calls())
      if (c.name == name) out.push_back(c.arg);
    return out;
  }
  // The state belongs to the stack task, so it is read there. As that task does one thing at a
  // time, the read cannot fall in the middle of a message being handled.
  uint8_t hw_state() {
    uint8_t state = 0;
    run_on_stack_task([&] { state = bta_sys_cb.state; });
    return state;
  }

  qxtest::LogCapture log_;
};

// ---- Dispatch ------------------------------------------------------------

struct DispatchCase {
  // The high byte of the event is the module id: 0x2801 is event 1 of module 40.
  const char *name;
  uint16_t event;
  bool registered;    // a record is stored for the id
  bool deregistered;  // then the module deregisters
  bool delivered;
};

// Ids 44 and 45 lie on either side of the upper limit, and 30 is within it but has no record.
// Deregistering does not remove the record, so a message for id 34 or 40 alike would still arrive;
// the third row shows it with 0x2802.
const DispatchCase kDispatchCases[] = {
    // name                      event   registered deregistered delivered
    {"RegisteredId",             0x2801, true,      false,       true},
    {"HighestId",                0x2C00, true,      false,       true},
    {"DeregisteredStillReached", 0x2802, true,      true,        true},
    {"IdWithoutRecord",          0x1E00, false,     false,       false},
    {"Id45",                     0x2D00, false,     false,       false},
    {"Id255",                    0xFF00, false,     false,       false},
};
void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

class BtaSysDispatchTest : public BtaSysTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(BtaSysDispatchTest, DeliversByRecordAndFreesTheBuffer) {
  const DispatchCase &c = GetParam();
  const uint8_t id = static_cast<uint8_t>(c.event >> 8);
  run_on_stack_task([&] {
    if (c.registered) bta_sys_register(id, &kTestModule);
    if (c.deregistered) bta_sys_deregister(id);
  });
  if (c.registered) {
    // The registered flag goes away with deregistration, while the delivery checked below does not
    // depend on it.
    EXPECT_EQ(bta_sys_is_register(id), !c.deregistered);
  }
  // Taken before the message is allocated, so the pools match again only if its buffer was freed,
  // whether it was delivered or rejected.
  const PoolUse baseline = pools_in_use();

  post_and_wait(make_msg(c.event));

  EXPECT_EQ(args_of("module message"), c.delivered ? std::vector<uintptr_t>{c.event} : std::vector<uintptr_t>{});
  // Checked in both directions: a rejected message must log its id, in decimal, so 0x2D00 gives
  // "45", and a delivered one must not.
  EXPECT_EQ(log_.contains("BTA got unregistered event id " + std::to_string(id)), !c.delivered) << log_.dump();
  EXPECT_TRUE(pools_back_to(baseline));
  EXPECT_FALSE(log_.contains("GKI_exception")) << log_.dump();
}

// The row names become part of the test names, so they have to be unique and may not contain
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Ids, BtaSysDispatchTest, ::testing::ValuesIn(kDispatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BtaSysTest, AHandlerReturningFalseKeepsItsBuffer) {
  run_on_stack_task([] { bta_sys_register(40, &kTestModule); });
  const PoolUse baseline = pools_in_use();
  g_handler_keeps = true;
  post_and_wait(make_msg(0x2807));
  ASSERT_NE(g_kept.load(), nullptr);
  // Gives a mistaken free time to happen, so that the check below does not pass merely by being
  // early.
  settle();
  EXPECT_NE(pools_in_use(), baseline) << "the system manager freed a buffer its handler kept";
  GKI_freebuf(g_kept.load());
  EXPECT_TRUE(pools_back_to(baseline));
  EXPECT_FALSE(log_.contains("GKI_exception")) << log_.dump();
}

TEST_F(BtaSysTest, MessagesPostedFromAnotherThreadRunOnTheStackTask) {
  run_on_stack_task([] { bta_sys_register(41, &kTestModule); });
  const PoolUse baseline = pools_in_use();
  std::thread poster([] {
    // Events 0x2900 to 0x2913 all belong to id 41. One thread posts them, so their order is fixed
    // and the list below can demand it.
    for (uint16_t n = 0; n < 20; ++n) bta_sys_sendmsg(make_msg(static_cast<uint16_t>(0x2900 + n)));
  });
  poster.join();
  ASSERT_TRUE(standin_wait_for("module message", 20, kLimitMs));
  std::vector<uintptr_t> expected;
  for (uint16_t n = 0; n < 20; ++n) expected.push_back(0x2900u + n);
  EXPECT_EQ(args_of("module message"), expected);
  EXPECT_EQ(standin_calls_of("module message off the stack task"), 0u);
  EXPECT_TRUE(pools_back_to(baseline));
}

// ---- Hardware state machine ------------------------------------------------

enum Action : uint8_t { kApiEnable, kEvtEnabled, kEvtStackEnabled, kApiDisable, kEvtDisabled, kError, kNone };

// Each action's log line, at event level.
const char *const kActionLines[] = {
    "bta_sys_hw_api_enable for", "bta_sys_hw_evt_enabled for", " bta_sys_hw_evt_stack_enabled!notify the callers",
    "bta_sys_hw_api_disable for", "bta_sys_hw_evt_disabled - module", "bta_sys_hw_error",
};

// The actions one event runs in one state, in order, with kNone for an unused place, and the state
// that follows.
struct CellCase {
  uint8_t state;
  uint8_t event;
  Action first;
  Action second;
  uint8_t next;
};

// The state values index kStateNames as well, so that array has to stay in the order off,
// starting, on, stopping.
constexpr uint8_t OFF = BTA_SYS_HW_OFF, STARTING = BTA_SYS_HW_STARTING, ON = BTA_SYS_HW_ON,
                  STOPPING = BTA_SYS_HW_STOPPING;

// Four states by six events give 24 rows. A disable during STARTING runs nothing and just moves to
// STOPPING; the stack-enabled event that then arrives notifies the callers first and disables
// right after, which is one of the two rows with two actions. The other is a finished disable
// during STARTING, which enables again.
const CellCase kCells[] = {
    // state     event first              second       next
    {OFF,      0, kApiEnable,       kNone,       STARTING},
    {OFF,      1, kNone,            kNone,       STARTING},
    {OFF,      2, kNone,            kNone,       ON},
    {OFF,      3, kEvtDisabled,     kNone,       OFF},
    {OFF,      4, kNone,            kNone,       OFF},
    {OFF,      5, kNone,            kNone,       OFF},
    {STARTING, 0, kNone,            kNone,       STARTING},
    {STARTING, 1, kEvtEnabled,      kNone,       STARTING},
    {STARTING, 2, kEvtStackEnabled, kNone,       ON},
    {STARTING, 3, kNone,            kNone,       STOPPING},
    {STARTING, 4, kEvtDisabled,     kApiEnable,  STARTING},
    {STARTING, 5, kError,           kNone,       ON},
    {ON,       0, kApiEnable,       kNone,       ON},
    {ON,       1, kNone,            kNone,       ON},
    {ON,       2, kNone,            kNone,       ON},
    {ON,       3, kApiDisable,      kNone,       ON},
    {ON,       4, kError,           kNone,       ON},
    {ON,       5, kError,           kNone,       ON},
    {STOPPING, 0, kNone,            kNone,       STARTING},
    {STOPPING, 1, kEvtEnabled,      kNone,       STOPPING},
    {STOPPING, 2, kEvtStackEnabled, kApiDisable, STOPPING},
    {STOPPING, 3, kNone,            kNone,       STOPPING},
    {STOPPING, 4, kEvtDisabled,     kNone,       OFF},
    {STOPPING, 5, kApiDisable,      kNone,       STOPPING},
};
const char *const kStateNames[] = {"Off", "Starting", "On", "Stopping"};
const char *const kEventNames[] = {"ApiEnable", "Enabled", "StackEnabled", "ApiDisable", "Disabled", "Error"};
void PrintTo(const CellCase &c, std::ostream *os) { *os << kStateNames[c.state] << kEventNames[c.event]; }

class BtaSysHwCellTest : public BtaSysTest, public ::testing::WithParamInterface<CellCase> {};

// Two hardware modules are active, so that no action leaves the state the
// table gives (the last module's disable would move to STOPPING itself), and
// what the machine posts itself is held back.
TEST_P(BtaSysHwCellTest, RunsItsActionsAndMovesToItsNextState) {
  const CellCase &c = GetParam();
  run_on_stack_task([&] {
    // The actions are recognised by their trace lines, so at a lower level none would be seen and
    // the rows with actions would fail.
    bta_sys_set_trace_level(BT_TRACE_LEVEL_DEBUG);
    bta_sys_hw_register(0, hw_cback_0);
    bta_sys_hw_register(1, hw_cback_1);
    bta_sys_cb.state = c.state;
    // One bit per hardware module: 0x3 stands for modules 0 and 1.
    bta_sys_cb.sys_hw_module_active = 0x3;
  });
  g_swallow_unmarked = true;
  log_.clear();

  post_and_wait(hw_msg(c.event));

  // The log is walked line by line and each line is compared with the six action texts, so ran
  // holds the actions in the order they ran, including one that ran twice.
  std::vector<Action> ran;
  for (const auto &line : log_.lines())
    for (uint8_t a = 0; a < kNone; ++a)
      if (line.text.find(kActionLines[a]) != std::string::npos) ran.push_back(static_cast<Action>(a));
  std::vector<Action> expected;
  if (c.first != kNone) expected.push_back(c.first);
  if (c.second != kNone) expected.push_back(c.second);
  EXPECT_EQ(ran, expected) << log_.dump();
  EXPECT_EQ(hw_state(), c.next);
  // The trace prints the event in hexadecimal; for 0 to 5 that is the same digit as the decimal
  // one built here.
  EXPECT_TRUE(log_.contains("bta_sys_sm_execute state:" + std::to_string(c.state) + ", event:0x" +
                            std::to_string(c.event)));
}

INSTANTIATE_TEST_SUITE_P(Table, BtaSysHwCellTest, ::testing::ValuesIn(kCells),
                         [](const auto &info) {
                           // State name then event name, so the row {OFF, 0} becomes
                           // "OffApiEnable".
                           return std::string(kStateNames[info.param.state]) + kEventNames[info.param.event];
                         });

TEST_F(BtaSysTest, AnEventNumberAboveFiveIsIgnored) {
  // The high byte is still 0, so the message reaches the state machine and is counted once. The
  // count of 1 also shows that nothing was posted in answer.
  post_and_wait(hw_msg(0x0006));
  EXPECT_EQ(hw_state(), BTA_SYS_HW_OFF);
  EXPECT_EQ(standin_calls_of("bta_sys hw event"), 1u);
}

// Enable: 0x0000 (STARTING, posts 0x0001), the controller up (0x0002: ON,
// callbacks get 1). Disable: 0x0003 (module disables, STOPPING, posts
// 0x0004), then OFF and callbacks get 0.
TEST_F(BtaSysTest, EnableThenDisableRunsTheWholeSequence) {
  run_on_stack_task([] {
    bta_sys_hw_register(0, hw_cback_0);
    bta_sys_register(1, &kModule1);
  });
  const PoolUse baseline = pools_in_use();
  post_and_wait(hw_msg(BTA_SYS_API_ENABLE_EVT));
  ASSERT_TRUE(standin_wait_for("bta_sys hw event", 2, kLimitMs));  // the 0x0001 it posted
  // The hardware event is recorded before it is handled, so the wait above may return too early;
  // this lets the handling of 0x0001 finish.
  settle();
  EXPECT_EQ(hw_state(), BTA_SYS_HW_STARTING);
  // Enabling is not complete until the controller is up, so the callback must not have been called
  // yet.
  EXPECT_TRUE(args_of("hw cback 0").empty());

  bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP);
  ASSERT_TRUE(standin_wait_for("hw cback 0", 1, kLimitMs));
  EXPECT_EQ(hw_state(), BTA_SYS_HW_ON);
  EXPECT_EQ(args_of("hw cback 0"), (std::vector<uintptr_t>{BTA_SYS_HW_ON_EVT}));

  post_and_wait(hw_msg(BTA_SYS_API_DISABLE_EVT));
  // post_and_wait covers 0x0003 alone. The machine posts 0x0004 itself, and the off callback comes
  // with that one, so it needs a wait of its own.
  ASSERT_TRUE(standin_wait_for("hw cback 0", 2, kLimitMs));
  EXPECT_EQ(args_of("disable"), (std::vector<uintptr_t>{1}));
  EXPECT_EQ(args_of("bta_sys hw event"),
            (std::vector<uintptr_t>{0x0000, 0x0001, 0x0002, 0x0003, 0x0004}));
  EXPECT_EQ(args_of("hw cback 0"), (std::vector<uintptr_t>{BTA_SYS_HW_ON_EVT, BTA_SYS_HW_OFF_EVT}));
  EXPECT_EQ(hw_state(), BTA_SYS_HW_OFF);
  EXPECT_TRUE(pools_back_to(baseline));
}

TEST_F(BtaSysTest, ApiEnableWhileOnCallsTheModuleAtOnce) {
  run_on_stack_task([] {
    bta_sys_hw_register(0, hw_cback_0);
    bta_sys_cb.state = BTA_SYS_HW_ON;
    // Module 0 is made to look enabled already, so the enable below has nothing to start.
    bta_sys_cb.sys_hw_module_active = 0x1;
  });
  post_and_wait(hw_msg(BTA_SYS_API_ENABLE_EVT));
  // A wrongly posted 0x0001 would come after the enable was done; this gives it time to show up.
  settle();
  EXPECT_EQ(args_of("hw cback 0"), (std::vector<uintptr_t>{BTA_SYS_HW_ON_EVT}));
  EXPECT_EQ(args_of("bta_sys hw event"), (std::vector<uintptr_t>{0x0000})) << "a new 0x0001 was posted";
  EXPECT_EQ(hw_state(), BTA_SYS_HW_ON);
}

TEST_F(BtaSysTest, StackEnabledWhileStoppingNotifiesOnThenDisables) {
  run_on_stack_task([] {
    bta_sys_hw_register(0, hw_cback_0);
    bta_sys_cb.state = BTA_SYS_HW_STOPPING;
    // With module 0 as the only active one, its disable goes all the way: 0x0002 gives the on
    // callback and the disable, which posts 0x0004, and that gives the off callback.
    bta_sys_cb.sys_hw_module_active = 0x1;
  });
  post_and_wait(hw_msg(BTA_SYS_EVT_STACK_ENABLED_EVT));
  ASSERT_TRUE(standin_wait_for("hw cback 0", 2, kLimitMs));
  EXPECT_EQ(args_of("hw cback 0"), (std::vector<uintptr_t>{BTA_SYS_HW_ON_EVT, BTA_SYS_HW_OFF_EVT}));
  EXPECT_EQ(args_of("bta_sys hw event"), (std::vector<uintptr_t>{0x0002, 0x0004}));
  EXPECT_EQ(hw_state(), BTA_SYS_HW_OFF);
}

TEST_F(BtaSysTest, ApiDisableWhileOffNotifiesOffAndStaysOff) {
  run_on_stack_task([] { bta_sys_hw_register(0, hw_cback_0); });
  // In the off state the notification is made directly, with no 0x0004 in between, so the callback
  // has run by the time this returns.
  post_and_wait(hw_msg(BTA_SYS_API_DISABLE_EVT));
  EXPECT_EQ(args_of("hw cback 0"), (std::vector<uintptr_t>{BTA_SYS_HW_OFF_EVT}));
  EXPECT_EQ(hw_state(), BTA_SYS_HW_OFF);
}

// ---- Device statuses -------------------------------------------------------

TEST_F(BtaSysTest, DeviceStatusesPostTheirHardwareEvents) {
  // The messages these statuses post carry no mark, so they are recorded and freed without moving
  // the machine, and each status is seen from the same state.
  g_swallow_unmarked = true;
  const PoolUse baseline = pools_in_use();
  const struct {
    uint8_t status;
    std::vector<uintptr_t> posted;
  } cases[] = {
      {BTM_DEV_STATUS_UP, {BTA_SYS_EVT_STACK_ENABLED_EVT}},
      {BTM_DEV_STATUS_DOWN, {BTA_SYS_ERROR_EVT}},
      {BTM_DEV_STATUS_CMD_TOUT, {}},
  };
  for (const auto &c : cases) {
    standin_calls_clear();
    bta_sys_hw_btm_cback(c.status);
    // A swallowed message leaves no "done" record to wait for, and the timeout status posts
    // nothing at all, so the test settles instead.
    settle();
    settle();
    EXPECT_EQ(args_of("bta_sys hw event"), c.posted) << "status " << int(c.status);
  }
  EXPECT_TRUE(pools_back_to(baseline));
}

// ---- Disable of a hardware module's modules ---------------------------------

TEST_F(BtaSysTest, DisableCallsTheRegisteredModulesOfTheHardwareModuleInIdOrder) {
  run_on_stack_task([] {
    // Registered in another order than their ids.
    bta_sys_register(33, &kModule33);
    // The ids fall into ranges: 1, 5 and 33 belong to the Bluetooth hardware module, and 34
    // already to module 1. Id 7 is left out because it deregisters, id 9 because it has no disable
    // function.
    bta_sys_register(5, &kModule5);
    bta_sys_register(1, &kModule1);
    bta_sys_register(7, &kModule7);
    bta_sys_deregister(7);
    bta_sys_register(9, &kTestModule);  // no disable function
    bta_sys_register(34, &kModule34);
  });
  run_on_stack_task([] { bta_sys_disable(BTA_SYS_HW_BLUETOOTH); });
  EXPECT_EQ(args_of("disable"), (std::vector<uintptr_t>{1, 5, 33}));
  standin_calls_clear();
  run_on_stack_task([] { bta_sys_disable(1); });
  EXPECT_EQ(args_of("disable"), (std::vector<uintptr_t>{34}));
  standin_calls_clear();
  // A hardware module number that is not known calls nobody and is only logged. The text below has
  // to match the log's own spelling.
  run_on_stack_task([] { bta_sys_disable(6); });
  EXPECT_TRUE(args_of("disable").empty());
  EXPECT_TRUE(log_.contains("bta_sys_disable: unkown module"));
}

// ---- Protocol timers ---------------------------------------------------------

void timer_fired(GKI_TIMER_ENTRY *p_tle) {
  // The entry's address goes into the record, so a test with several entries can tell which one
  // fired.
  standin_record(GKI_get_taskid() == BTU_TASK ? "timer fired" : "timer fired off the stack task",
                 reinterpret_cast<uintptr_t>(p_tle));
}

class BtaSysTimerTest : public BtaSysTest {
 protected:
  // Moves the clock; the stack task then handles GKI timer 1's expiry.
  void pass_ms(uint64_t ms) {
    expire_after_ms(ms);
    settle();
    settle();
  }
  bool timer_1_running() {
    bool running = false;
    run_on_stack_task([&] {
      // Keeps the timer count from being changed while it is read; a count other than zero means
      // that the timer is running.
      GKI_disable();
      running = gki_cb.task[BTU_TASK].timer_count[TIMER_1] != 0;
      GKI_enable();
    });
    return running;
  }
  void start(GKI_TIMER_ENTRY *p_tle, uint16_t event, int32_t ms) {
    // Entries are started and stopped on the stack task, which also ticks them, so the timer list
    // is touched by one task only. The pointer is copied, not the entry, which therefore has to
    // outlive its time in the list.
    run_on_stack_task([=] { bta_sys_start_timer(p_tle, event, ms); });
  }
  void stop(GKI_TIMER_ENTRY *p_tle) {
    run_on_stack_task([=] { bta_sys_stop_timer(p_tle); });
  }
};

TEST_F(BtaSysTimerTest, AnEntryFiresOnTheStackTaskAfterItsTimeout) {
  GKI_TIMER_ENTRY entry{};
  entry.p_cback = timer_fired;
  start(&entry, 0, 250);
  // Two steps of 100 ms leave 50 ms of the 250, so nothing may fire yet; the third step brings the
  // total to 300.
  pass_ms(100);
  pass_ms(100);
  EXPECT_EQ(standin_calls_of("timer fired"), 0u);
  pass_ms(100);
  EXPECT_EQ(args_of("timer fired"), (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&entry)}));
  EXPECT_EQ(standin_calls_of("timer fired off the stack task"), 0u);
}

TEST_F(BtaSysTimerTest, AfterALongQuietPeriodATimerStillWaitsItsOwnTimeout) {
  // No timer runs during this minute. If it were charged to the entry started next, the 250 ms
  // would be used up at the first tick.
  pass_ms(60'000);
  GKI_TIMER_ENTRY entry{};
  entry.p_cback = timer_fired;
  start(&entry, 0, 250);
  pass_ms(100);
  EXPECT_EQ(standin_calls_of("timer fired"), 0u) << "fired at once";
  pass_ms(100);
  EXPECT_EQ(standin_calls_of("timer fired"), 0u);
  pass_ms(100);
  EXPECT_EQ(standin_calls_of("timer fired"), 1u) << "not within one period after its timeout";
}

TEST_F(BtaSysTimerTest, UpdatesAdvanceByTheTimePassedSinceTheLast) {
  GKI_TIMER_ENTRY entry{};
  entry.p_cback = timer_fired;
  // Taking off a fixed 100 ms per expiry would leave 650 ms here, so firing after a single expiry
  // shows that the real time passed is used.
  start(&entry, 0, 750);
  // One late expiry covering 800 ms takes the whole time off.
  pass_ms(800);
  EXPECT_EQ(standin_calls_of("timer fired"), 1u);
}

TEST_F(BtaSysTimerTest, ARestartTakesTheNewTimeoutAndEvent) {
  run_on_stack_task([] { bta_sys_register(42, &kTestModule); });
  GKI_TIMER_ENTRY entry{};
  start(&entry, 0x2A01, 200);
  pass_ms(100);
  // The new 300 ms count from here, at 100 ms, so the entry is due at 400. At 300 ms the first
  // timeout of 200 is long past and still nothing may have arrived.
  start(&entry, 0x2A02, 300);
  pass_ms(200);
  EXPECT_TRUE(args_of("module message").empty());
  pass_ms(100);
  ASSERT_TRUE(standin_wait_for("module message", 1, kLimitMs));
  EXPECT_EQ(args_of("module message"), (std::vector<uintptr_t>{0x2A02}));
}

TEST_F(BtaSysTimerTest, AnEntryWithoutCallbackPostsABareMessageWithItsEvent) {
  run_on_stack_task([] { bta_sys_register(43, &kTestModule); });
  const PoolUse baseline = pools_in_use();
  GKI_TIMER_ENTRY entry{};
  // Event 0x2B05 leads to id 43. With no callback set, the expiry turns into a message that holds
  // nothing but this event.
  start(&entry, 0x2B05, 100);
  pass_ms(100);
  ASSERT_TRUE(standin_wait_for("module message", 1, kLimitMs));
  EXPECT_EQ(args_of("module message"), (std::vector<uintptr_t>{0x2B05}));
  EXPECT_TRUE(pools_back_to(baseline));
  // The list is empty after the only entry expired, so timer 1 has to be stopped as well.
  EXPECT_FALSE(timer_1_running());
}

TEST_F(BtaSysTimerTest, AnEntryWithNeitherCallbackNorEventIsDropped) {
  const PoolUse baseline = pools_in_use();
  GKI_TIMER_ENTRY silent{};
  start(&silent, 0, 100);
  pass_ms(100);
  // No message reached the system manager at all, so no buffer was taken either and the pools can
  // be compared without waiting.
  EXPECT_EQ(standin_calls_of("bta_sys_event done"), 0u);
  EXPECT_EQ(pools_in_use(), baseline);
  EXPECT_FALSE(timer_1_running());
}

TEST_F(BtaSysTimerTest, StoppingKeepsTheOthersAndTheLastStopStopsTimer1) {
  GKI_TIMER_ENTRY a{}, b{};
  a.p_cback = b.p_cback = timer_fired;
  start(&a, 0, 200);
  start(&b, 0, 300);
  EXPECT_TRUE(timer_1_running());
  // Entry b remains, so timer 1 has to go on; at 300 ms both would be due, and only b may fire.
  stop(&a);
  EXPECT_TRUE(timer_1_running());
  pass_ms(300);
  EXPECT_EQ(args_of("timer fired"), (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&b)}));
  start(&a, 0, 500);
  stop(&a);
  EXPECT_FALSE(timer_1_running());
  // Well past the 500 ms of the stopped entry, so the count of 1 is still the earlier firing of b.
  pass_ms(1000);
  EXPECT_EQ(standin_calls_of("timer fired"), 1u);
}

TEST_F(BtaSysTimerTest, DisabledTimersAreFrozen) {
  GKI_TIMER_ENTRY entry{};
  entry.p_cback = timer_fired;
  start(&entry, 0, 100);
  run_on_stack_task([] { bta_sys_disable_timers(); });
  // Five times the entry's timeout passes, but with the timers disabled none of it is taken off.
  pass_ms(500);
  EXPECT_EQ(standin_calls_of("timer fired"), 0u);
}

}  // namespace
