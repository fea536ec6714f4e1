// ctest: LABELS=tsan
// ctest: WRAP=l2c_process_timeout
// The stack task's timer lists. Most cases run the list functions on a GKI
// task 0 of the test's own, so that every tick is one call of the list's
// expiry processing and every posted timer-control message can be seen; the
// last cases run the real stack task and move a clock that otherwise stands
// still, so its GKI timers are seen to follow the control messages.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "avdt_int.h"
#include "bnep_int.h"
#include "bt_trace.h"
#include "btm_int.h"
#include "btu_harness.h"
#include "btu_route.h"
#include "mca_api.h"
#include "hidh_int.h"
#include "l2c_link_api.h"
#include "log_capture.h"
#include "obx_int.h"
#include "rfc_int.h"
#include "l2c_call_watch.h"

// The L2CAP timer types are routed to l2c_process_timeout; the entries
// here belong to no channel, so L2CAP itself does not run.
QXTEST_RECORD_CALL(l2c_process_timeout, (GKI_TIMER_ENTRY * p_tle), p_tle)

namespace {

using namespace btutest;

struct ListOps {
  const char *name;
  void (*start)(GKI_TIMER_ENTRY *, uint16_t, uint32_t);
  void (*stop)(GKI_TIMER_ENTRY *);
  void (*tick)();  // one expiry of the list's GKI timer
  uint8_t list;    // the list's bit in the timer routes
};
const ListOps kMain = {"main", btu_start_timer, btu_stop_timer, btu_process_timer_evt, kBtuMainList};
const ListOps kQuick = {"quick", btu_start_quick_timer, btu_stop_quick_timer, btu_process_quick_timer_evt,
                        kBtuQuickList};
const ListOps kOneshot = {"one-shot", btu_start_timer_oneshot, btu_stop_timer_oneshot, btu_process_oneshot_timer_evt,
                          kBtuOneshotList};

class BtuTimerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freeze_time();
    ASSERT_EQ(GKI_init(), 0);
    BTE_Init();
    standin_calls_clear();
    start_job_task(BTU_TASK);
    start_job_task(BTIF_TASK);
  }
  void TearDown() override {
    GKI_shutdown();
    thaw_time();
    timers_.clear();
  }

  static void on_stack(std::function<void()> fn) { run_on(BTU_TASK, std::move(fn)); }
  static void on_hal(std::function<void()> fn) { run_on(BTIF_TASK, std::move(fn)); }
  static void tick(const ListOps &ops, int times = 1) {
    on_stack([&] {
      for (int i = 0; i < times; ++i) ops.tick();
    });
  }
  // Timer-control messages that reached the stack task's mailbox 0 since
  // the last call.
  std::vector<uint16_t> posted() {
    on_stack([] {});
    const auto all = g_job_tasks[BTU_TASK].mbox0.values();
    std::vector<uint16_t> fresh(all.begin() + static_cast<long>(posted_seen_), all.end());
    posted_seen_ = all.size();
    return fresh;
  }
  // Labels of function timers in the order they fired.
  FuncTimer &labelled(std::string label) {
    return timers_.func([this, label](FuncTimer &) { fired_.push_back(label); });
  }

  TimerEntries timers_;
  std::vector<std::string> fired_;  // written on the stack task while run_on waits
  size_t posted_seen_ = 0;
  qxtest::LogCapture log_;
};

using Codes = std::vector<uint16_t>;

struct PostCase {
  const ListOps *ops;
  Codes first_start, second_start, first_stop, last_stop;
};

TEST_F(BtuTimerListTest, StartsAndStopsFromAnotherTaskPostTheControlMessages) {
  const PostCase cases[] = {
      {&kMain, {0x3C00}, {}, {0x3D00}, {0x3D00}},
      // The quick timer stops itself once its list is empty.
      {&kQuick, {0x3E00}, {}, {}, {}},
      {&kOneshot, {0x4C00}, {0x4C00}, {0x4D00}, {0x4D00}},
  };
  for (const PostCase &c : cases) {
    SCOPED_TRACE(c.ops->name);
    GKI_TIMER_ENTRY &first = timers_.entry();
    GKI_TIMER_ENTRY &second = timers_.entry();
    on_hal([&] { c.ops->start(&first, BTU_TTYPE_BTM_ACL, 5); });
    EXPECT_EQ(posted(), c.first_start);
    on_hal([&] { c.ops->start(&second, BTU_TTYPE_BTM_ACL, 7); });
    EXPECT_EQ(posted(), c.second_start);
    on_hal([&] { c.ops->stop(&first); });
    EXPECT_EQ(posted(), c.first_stop);
    on_hal([&] { c.ops->stop(&second); });
    EXPECT_EQ(posted(), c.last_stop);
    // The HAL task's own GKI timers were never touched, nor were the stack
    // task's (only it may set them, on these messages).
    EXPECT_FALSE(gki_timers_is_timer_running());
  }
}

TEST_F(BtuTimerListTest, OnTheStackTaskTheListTimerIsSetDirectly) {
  for (const ListOps *ops : {&kMain, &kQuick, &kOneshot}) {
    SCOPED_TRACE(ops->name);
    GKI_TIMER_ENTRY &first = timers_.entry();
    GKI_TIMER_ENTRY &second = timers_.entry();
    on_stack([&] { ops->start(&first, BTU_TTYPE_BTM_ACL, 5); });
    EXPECT_TRUE(gki_timers_is_timer_running());
    on_stack([&] { ops->start(&second, BTU_TTYPE_BTM_ACL, 7); });
    log_.clear();
    on_stack([&] { ops->stop(&first); });
    EXPECT_TRUE(gki_timers_is_timer_running());
    if (ops == &kOneshot) {
      EXPECT_TRUE(log_.contains("Request to stop oneshot timer with non empty queue"));
    }
    on_stack([&] { ops->stop(&second); });
    EXPECT_FALSE(gki_timers_is_timer_running());
    if (ops == &kOneshot) {
      EXPECT_TRUE(log_.contains("Stopping oneshot timer"));
    }
    EXPECT_EQ(posted(), Codes{});
  }
}

TEST_F(BtuTimerListTest, QuickStopFromAnotherTaskLeavesThatTasksOwnTimerAlone) {
  on_hal([] { GKI_start_timer(TIMER_2, 10, true); });
  GKI_TIMER_ENTRY &entry = timers_.entry();
  on_hal([&] {
    btu_start_quick_timer(&entry, BTU_TTYPE_L2CAP_CHNL, 5);
    btu_stop_quick_timer(&entry);
  });
  expire_after_ms(100);
  EXPECT_TRUE(g_job_tasks[BTIF_TASK].events.wait_for(1));
  EXPECT_EQ(g_job_tasks[BTIF_TASK].events.values(), Codes{TIMER_2_EVT_MASK});
  // The entry itself is gone from the quick list.
  tick(kQuick, 5);
  EXPECT_EQ(entry.in_use, 0);
  EXPECT_TRUE(GKI_timer_queue_is_empty(&btu_cb.quick_timer_queue));
}

TEST_F(BtuTimerListTest, RestartingAListedEntryMovesIt) {
  FuncTimer &a = labelled("a");
  FuncTimer &b = labelled("b");
  btu_start_timer(&a.tle, BTU_TTYPE_USER_FUNC, 5);
  btu_start_timer(&b.tle, BTU_TTYPE_USER_FUNC, 3);
  btu_start_timer(&a.tle, BTU_TTYPE_USER_FUNC, 2);
  EXPECT_EQ(btu_remaining_time(&a.tle), 2);
  EXPECT_EQ(btu_remaining_time(&b.tle), 3);
  tick(kMain, 2);
  EXPECT_EQ(fired_, (std::vector<std::string>{"a"}));
  tick(kMain, 5);
  EXPECT_EQ(fired_, (std::vector<std::string>{"a", "b"}));  // a was listed once
}

TEST_F(BtuTimerListTest, EntriesDueTogetherExpireLatestStartedFirst) {
  for (const ListOps *ops : {&kMain, &kQuick, &kOneshot}) {
    SCOPED_TRACE(ops->name);
    fired_.clear();
    FuncTimer &earlier = labelled("earlier");
    FuncTimer &later = labelled("later");
    ops->start(&earlier.tle, BTU_TTYPE_USER_FUNC, 5);
    ops->start(&later.tle, BTU_TTYPE_USER_FUNC, 5);
    // The one-shot list advances by its first entry's whole timeout at once.
    if (ops != &kOneshot) {
      tick(*ops, 4);
      EXPECT_TRUE(fired_.empty());
    }
    tick(*ops);
    EXPECT_EQ(fired_, (std::vector<std::string>{"later", "earlier"}));
  }
}

TEST_F(BtuTimerListTest, RemainingTimeCountsWholeSecondsOfTheMainList) {
  GKI_TIMER_ENTRY &a = timers_.entry();
  GKI_TIMER_ENTRY &b = timers_.entry();
  GKI_TIMER_ENTRY &never = timers_.entry();
  btu_start_timer(&a, BTU_TTYPE_OBX_SVR_SESS_TO, 7);
  tick(kMain, 2);
  EXPECT_EQ(btu_remaining_time(&a), 5);
  btu_start_timer(&b, BTU_TTYPE_OBX_SVR_SESS_TO, 3);  // now in front of a
  EXPECT_EQ(btu_remaining_time(&a), 5);
  EXPECT_EQ(btu_remaining_time(&b), 3);
  EXPECT_EQ(btu_remaining_time(&never), 0);
  btu_stop_timer(&a);
  EXPECT_EQ(btu_remaining_time(&a), 0);
  btu_start_quick_timer(&never, BTU_TTYPE_L2CAP_CHNL, 4);
  EXPECT_EQ(btu_remaining_time(&never), 0);  // another list's entry
}

TEST_F(BtuTimerListTest, AHandlerMayRestartItsOwnEntry) {
  FuncTimer &again = timers_.func([](FuncTimer &self) {
    if (self.fired < 3) btu_start_timer(&self.tle, BTU_TTYPE_USER_FUNC, 2);
  });
  // Restarted with no time left, it waits for the next tick instead of
  // keeping the pass going.
  FuncTimer &at_once = timers_.func([](FuncTimer &self) {
    if (self.fired == 1) btu_start_timer(&self.tle, BTU_TTYPE_USER_FUNC, 0);
  });
  btu_start_timer(&again.tle, BTU_TTYPE_USER_FUNC, 1);
  btu_start_timer(&at_once.tle, BTU_TTYPE_USER_FUNC, 1);
  tick(kMain);
  EXPECT_EQ(again.fired, 1);
  EXPECT_EQ(at_once.fired, 1);
  EXPECT_EQ(btu_remaining_time(&again.tle), 2);
  tick(kMain);
  EXPECT_EQ(at_once.fired, 2);
  EXPECT_EQ(again.fired, 1);
  tick(kMain, 10);
  EXPECT_EQ(again.fired, 3);
  EXPECT_EQ(at_once.fired, 2);
  on_stack([] {});
  EXPECT_FALSE(gki_timers_is_timer_running());  // started from here, so stopped here once empty
}

TEST_F(BtuTimerListTest, AFunctionTimerOnTheQuickListRunsAfterItsUnits) {
  GKI_TIMER_ENTRY *got = nullptr;
  FuncTimer &entry = timers_.func([&](FuncTimer &self) { got = &self.tle; });
  on_stack([&] { btu_start_quick_timer(&entry.tle, BTU_TTYPE_USER_FUNC, 3); });
  tick(kQuick, 2);
  EXPECT_EQ(entry.fired, 0);
  tick(kQuick);
  EXPECT_EQ(entry.fired, 1);
  EXPECT_EQ(got, &entry.tle);
  EXPECT_FALSE(gki_timers_is_timer_running());
}

TEST_F(BtuTimerListTest, TheOneshotListRearmsForItsNextEntry) {
  FuncTimer &soon = labelled("soon");
  FuncTimer &later = labelled("later");
  on_stack([&] {
    btu_start_timer_oneshot(&soon.tle, BTU_TTYPE_USER_FUNC, 2);
    btu_start_timer_oneshot(&later.tle, BTU_TTYPE_USER_FUNC, 5);
  });
  tick(kOneshot);
  EXPECT_EQ(fired_, (std::vector<std::string>{"soon"}));
  EXPECT_TRUE(gki_timers_is_timer_running());
  tick(kOneshot);
  EXPECT_EQ(fired_, (std::vector<std::string>{"soon", "later"}));
  EXPECT_FALSE(gki_timers_is_timer_running());
}

// Every timer type of each list and the handler its expiry reaches; a type
// without a handler on that list is only taken off it. The route is checked
// by the handler the stack task's lookup gives, the expiry by the entry
// leaving its list and the list's timer stopping, and a handler that writes
// a log line (none for a timer it does not know, as here) by that line.
struct RouteCase {
  uint16_t type;
  const ListOps *ops;
  tBTU_TIMER_FUNC handler;  // none: removed unhandled
  const char *seen;         // the handler's log line, if it writes one
};
const RouteCase kRoutes[] = {
    {1,  &kMain,    btm_dev_timeout,            nullptr},
    {2,  &kMain,    l2c_process_timeout,        nullptr},
    {3,  &kMain,    l2c_process_timeout,        nullptr},
    {4,  &kMain,    l2c_process_timeout,        nullptr},
    {5,  &kMain,    btu_timeout_sdp,            nullptr},
    {9,  &kMain,    btm_acl_timeout,            nullptr},
    {10, &kMain,    btu_timeout_rmt_name,       "btm_inq_rmt_name_failed()"},
    {11, &kMain,    rfcomm_process_timeout,     nullptr},
    {12, &kMain,    rfcomm_process_timeout,     nullptr},
    {22, &kMain,    btu_timeout_user_func,      nullptr},
    {50, &kMain,    bnep_process_timeout,       nullptr},
    {51, &kMain,    obx_cl_timeout,             nullptr},
    {52, &kMain,    obx_sr_timeout,             nullptr},
    {53, &kMain,    obx_sr_sess_timeout,        nullptr},
    {61, &kMain,    avdt_process_timeout,       nullptr},
    {62, &kMain,    avdt_process_timeout,       nullptr},
    {63, &kMain,    avdt_process_timeout,       nullptr},
    {64, &kMain,    avdt_process_timeout,       nullptr},
    {66, &kMain,    hidh_proc_repage_timeout,   nullptr},
    {78, &kMain,    l2c_process_timeout,        nullptr},
    {79, &kMain,    l2c_process_timeout,        nullptr},
    {80, &kMain,    btu_timeout_cmd_cmpl,       "Cmd timeout; no cmd in queue"},  // controller 0
    {98, &kMain,    mca_process_timeout,        nullptr},
    {84, &kMain,    nullptr,                    nullptr},
    {3,  &kQuick,   l2c_process_timeout,        nullptr},
    {78, &kQuick,   l2c_process_timeout,        nullptr},
    {22, &kQuick,   btu_timeout_user_func,      nullptr},
    {5,  &kQuick,   nullptr,                    nullptr},
    {80, &kQuick,   nullptr,                    nullptr},
    {1,  &kOneshot, nullptr,                    nullptr},
    {80, &kOneshot, nullptr,                    nullptr},
    {22, &kOneshot, btu_timeout_user_func,      nullptr},
    {84, &kOneshot, btu_timeout_liveness_probe, nullptr},  // last: its command starts the command timer
};

TEST_F(BtuTimerListTest, EachTimerTypeReachesItsHandler) {
  // BNEP's address poll has its address: its expiry arms nothing again.
  bnep_cb.got_my_bd_addr = 1;
  for (const RouteCase &r : kRoutes) {
    SCOPED_TRACE(std::string(r.ops->name) + " list, type " + std::to_string(r.type));
    EXPECT_EQ(btu_timer_handler(r.type, r.ops->list), r.handler);

    GKI_TIMER_ENTRY &entry = timers_.entry();  // a function timer's without its function
    on_stack([&] { r.ops->start(&entry, r.type, 1); });
    log_.clear();
    tick(*r.ops);

    if (r.seen != nullptr) {
      EXPECT_TRUE(log_.contains(r.seen)) << log_.dump();
    }
    EXPECT_EQ(entry.in_use, 0);
    if (r.type != BTU_TTYPE_BTU_LIVENESS_PROBE) {
      EXPECT_FALSE(gki_timers_is_timer_running()) << "the emptied list's timer still runs";
    }
    if (r.ops == &kOneshot && r.handler == nullptr) {
      char line[64];
      snprintf(line, sizeof(line), "Received unexpected oneshot timer event:0x%x", r.type);
      EXPECT_TRUE(log_.contains(line)) << log_.dump();
    }
  }
}

// ---- The real stack task and its GKI timers --------------------------------------

class BtuTimerControlTest : public StackTaskTest {
 protected:
  static bool timer_running_within(uint8_t tnum, bool running) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (stack_timer_running(tnum) != running) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Waits until the stack task has counted the entry down to `units`.
  static bool quick_units_left(const GKI_TIMER_ENTRY &entry, int32_t units) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (GKI_get_remaining_ticks(&btu_cb.quick_timer_queue, &entry) != units) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static bool fired_within(const FuncTimer &timer, int times) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (timer.fired < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void SetUp() override {
    StackTaskTest::SetUp();
    ASSERT_TRUE(build());
    // No controller answers here: the bring-up's watchdog and BNEP's poll
    // for the local address are stopped, so the lists hold only what a test
    // starts.
    btu_stop_timer(&btm_cb.devcb.reset_timer);
    btu_stop_timer(&bnep_cb.bnep_tle);
    settle();
  }

  qxtest::LogCapture log_;
};

TEST_F(BtuTimerControlTest, MainListTimerFollowsTheControlMessages) {
  FuncTimer &entry = timers_.func();
  btu_start_timer(&entry.tle, BTU_TTYPE_USER_FUNC, 1);  // from outside the stack task: 0x3C00
  settle();
  ASSERT_TRUE(stack_timer_running(BTU_TIMER_MAIN));
  expire_after_ms(1000);  // GKI timer 0's first 100 ticks
  ASSERT_TRUE(fired_within(entry, 1));
  EXPECT_TRUE(timer_running_within(BTU_TIMER_MAIN, false));  // the list is empty again

  FuncTimer &first = timers_.func();
  FuncTimer &second = timers_.func();
  btu_start_timer(&first.tle, BTU_TTYPE_USER_FUNC, 10);
  btu_start_timer(&second.tle, BTU_TTYPE_USER_FUNC, 20);
  btu_stop_timer(&first.tle);  // 0x3D00 with an entry left: the timer runs on
  settle();
  EXPECT_TRUE(stack_timer_running(BTU_TIMER_MAIN));
  btu_stop_timer(&second.tle);
  settle();
  EXPECT_FALSE(stack_timer_running(BTU_TIMER_MAIN));
  EXPECT_FALSE(gki_timers_is_timer_running()) << "a GKI timer outlived its list";
}

TEST_F(BtuTimerControlTest, QuickListTimerTicksEveryHundredMilliseconds) {
  FuncTimer &entry = timers_.func();
  btu_start_quick_timer(&entry.tle, BTU_TTYPE_USER_FUNC, 3);  // 0x3E00
  ASSERT_TRUE(timer_running_within(BTU_TIMER_QUICK, true));
  for (int32_t left : {2, 1}) {
    expire_after_ms(100);
    ASSERT_TRUE(quick_units_left(entry.tle, left));
  }
  EXPECT_EQ(entry.fired, 0);
  expire_after_ms(100);
  ASSERT_TRUE(fired_within(entry, 1));
  EXPECT_TRUE(timer_running_within(BTU_TIMER_QUICK, false));
}

TEST_F(BtuTimerControlTest, OneshotTimerIsArmedForTheFirstEntry) {
  FuncTimer &entry = timers_.func();
  btu_start_timer_oneshot(&entry.tle, BTU_TTYPE_USER_FUNC, 2);  // 0x4C00
  EXPECT_TRUE(log_.contains("Posting oneshot timer event to btu_task"));
  ASSERT_TRUE(timer_running_within(BTU_TIMER_ONESHOT, true));
  expire_after_ms(2000);
  ASSERT_TRUE(fired_within(entry, 1));
  EXPECT_TRUE(timer_running_within(BTU_TIMER_ONESHOT, false));

  // Started and stopped before the stack task reads the start request.
  FuncTimer &gone = timers_.func();
  while_stack_task_held([&] {
    btu_start_timer_oneshot(&gone.tle, BTU_TTYPE_USER_FUNC, 2);
    btu_stop_timer_oneshot(&gone.tle);
  });
  settle();
  EXPECT_TRUE(log_.contains("Oneshot timer queue empty when received start request"));
  EXPECT_FALSE(stack_timer_running(BTU_TIMER_ONESHOT));
  EXPECT_FALSE(gki_timers_is_timer_running()) << "a GKI timer outlived its list";
}

}  // namespace
