// What the stack-task tests share: a clock that stands still (GKI timers are
// armed but never fire unless a test moves the clock and runs the expiry),
// GKI tasks that run work handed to them and journal their events, the real
// stack task with a recording HAL task beside it, and pool counts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "bt_types.h"
#include "btu.h"
#include "event_journal.h"
#include "gki.h"
#include "gki_alarm_seam.h"
#include "job_queue.h"
#include "standin_calls.h"

namespace btutest {

using namespace std::chrono_literals;

constexpr uint32_t kLimitMs = 10000;  // generous upper bound of every wait

// ---- Time ----------------------------------------------------------------

inline std::atomic<uint64_t> g_now_us{1'000'000'000};
inline uint64_t frozen_now_us() { return g_now_us.load(); }
inline int no_arm(uint64_t) { return 0; }

inline void freeze_time() {
  g_now_us = 1'000'000'000;
  gki_alarm_set_clock(frozen_now_us);
  gki_alarm_set_arm_hook(no_arm);
}
inline void thaw_time() {
  gki_alarm_set_arm_hook(nullptr);
  gki_alarm_set_clock(nullptr);
}
// The armed wait passes and the GKI timer fires, as on its own thread.
inline void expire_after_ms(uint64_t ms) {
  g_now_us += ms * 1000;
  bt_alarm_cb(nullptr);
}

// ---- Pools ---------------------------------------------------------------

using PoolUse = std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS>;
inline PoolUse pools_in_use() {
  PoolUse use{};
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    use[id] = static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id));
  return use;
}

inline BT_HDR *make_msg(uint16_t event, uint16_t payload_len = 8) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + payload_len)));
  p_msg->event = event;
  p_msg->len = payload_len;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  return p_msg;
}

// ---- Stand-in calls --------------------------------------------------------

struct Call {
  std::string name;
  uintptr_t arg;
  bool operator==(const Call &) const = default;
};
inline void PrintTo(const Call &c, std::ostream *os) { *os << c.name << "(0x" << std::hex << c.arg << std::dec << ")"; }
inline std::vector<Call> calls() {
  std::vector<Call> out;
  const char *name = nullptr;
  uintptr_t arg = 0;
  for (size_t i = 0; standin_call_at(i, &name, &arg); ++i) out.push_back({name, arg});
  return out;
}
// The recorded calls among `names`, in order.
inline std::vector<std::string> calls_among(const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (const Call &c : calls())
    for (const std::string &n : names)
      if (c.name == n) out.push_back(c.name);
  return out;
}
// The names of `names` that are still stand-ins; the others have their real
// layer now, which records nothing.
inline std::vector<std::string> standins_among(const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (const std::string &n : names)
    if (standin_is_registered(n.c_str())) out.push_back(n);
  return out;
}

// ---- Tasks that run work -----------------------------------------------------

constexpr uint16_t kWorkBit = APPL_EVT_6;

struct JobTask {
  qxtest::JobQueue jobs;
  qxtest::EventJournal<uint16_t> events;    // every bit set other than work and mailbox 0
  qxtest::EventJournal<uint16_t> mbox0;     // event codes of the messages read from mailbox 0
};
inline JobTask g_job_tasks[GKI_MAX_TASKS];

// Runs work handed to it; reads and frees what arrives in its mailbox 0,
// recording the codes, before any work of the same wake-up.
template <int kTask>
int job_task_body(void *) {
  JobTask &task = g_job_tasks[kTask];
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & TASK_SHUTDOWN_EVT_MASK) return 0;
    const uint16_t other = events & static_cast<uint16_t>(~(kWorkBit | TASK_MBOX_0_EVT_MASK));
    if (other != 0) task.events.add(other);
    while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) {
      task.mbox0.add(p_msg->event);
      GKI_freebuf(p_msg);
    }
    task.jobs.run_all();
  }
}
constexpr TASKPTR kJobBodies[GKI_MAX_TASKS] = {job_task_body<0>, job_task_body<1>, job_task_body<2>};
constexpr const char *kTaskNames[GKI_MAX_TASKS] = {"BTU", "BTIF", "A2DP-MEDIA"};

inline void start_job_task(uint8_t task_id) {
  JobTask &task = g_job_tasks[task_id];
  task.jobs.clear();
  task.events.clear();
  task.mbox0.clear();
  ASSERT_EQ(GKI_create_task(kJobBodies[task_id], task_id, kTaskNames[task_id], nullptr), 0);
}

// Runs `fn` on a job task and waits for it; also a barrier for everything
// already in the task's mailbox 0.
inline void run_on(uint8_t task_id, std::function<void()> fn) {
  qxtest::run_on_task(g_job_tasks[task_id].jobs, task_id, kWorkBit, std::move(fn));
}

// ---- Type-22 entries that run test code ------------------------------------

// A function timer whose expiry runs `fn` with the entry (held in `data`).
struct FuncTimer {
  GKI_TIMER_ENTRY tle{};
  std::function<void(FuncTimer &)> fn;
  std::atomic<int> fired{0};

  explicit FuncTimer(std::function<void(FuncTimer &)> f = nullptr) : fn(std::move(f)) {
    tle.param = reinterpret_cast<uintptr_t>(&FuncTimer::expired);
    tle.data = reinterpret_cast<uintptr_t>(this);
  }
  static void expired(GKI_TIMER_ENTRY *p_tle) {
    auto *self = reinterpret_cast<FuncTimer *>(p_tle->data);
    ++self->fired;
    if (self->fn) self->fn(*self);
  }
};

// Timer entries of a test, kept until the tasks that may still walk the lists
// holding them are gone.
class TimerEntries {
 public:
  GKI_TIMER_ENTRY &entry() { return plain_.emplace_back(); }
  FuncTimer &func(std::function<void(FuncTimer &)> fn = nullptr) {
    return *funcs_.emplace_back(std::make_unique<FuncTimer>(std::move(fn)));
  }
  void clear() {
    plain_.clear();
    funcs_.clear();
  }

 private:
  std::deque<GKI_TIMER_ENTRY> plain_;
  std::deque<std::unique_ptr<FuncTimer>> funcs_;
};

// ---- The real stack task -------------------------------------------------------

// The stack task as the boot creates it, with a recording job task in the
// HAL task's place (task 1).
class StackTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freeze_time();
    ASSERT_EQ(GKI_init(), 0);
    standin_calls_clear();
    start_job_task(BTIF_TASK);
    BTE_Init();
    ASSERT_EQ(GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr), 0);
  }
  void TearDown() override {
    GKI_destroy_task(BTU_TASK);
    GKI_shutdown();
    thaw_time();
    timers_.clear();
  }

  // The preload completes; true once the HAL task heard the stack is built.
  bool build() {
    GKI_send_event(BTU_TASK, BT_EVT_PRELOAD_CMPL);
    return hal_events_wait(BT_EVT_TRIGGER_STACK_INIT, 1);
  }
  static std::vector<uint16_t> hal_events() { return g_job_tasks[BTIF_TASK].events.values(); }
  static size_t hal_event_count(uint16_t bit) {
    size_t n = 0;
    for (uint16_t e : hal_events())
      if (e & bit) ++n;
    return n;
  }
  static bool hal_events_wait(uint16_t bit, size_t times) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (hal_event_count(bit) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_job_tasks[BTIF_TASK].events.wait_for(g_job_tasks[BTIF_TASK].events.size() + 1, 50ms);
    }
    return true;
  }

  // Runs `fn` on the stack task, from a function timer on the quick list
  // (timeout 0: due at the next quick-list tick, which this sends). Every
  // message posted to mailbox 0 before the call has been handled when `fn`
  // runs. Other quick-list entries advance by one unit.
  void run_on_stack_task(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    FuncTimer &job = timers_.func([fn = std::move(fn), done](FuncTimer &) {
      fn();
      done->set_value();
    });
    btu_start_quick_timer(&job.tle, BTU_TTYPE_USER_FUNC, 0);
    GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
    ASSERT_EQ(finished.wait_for(std::chrono::milliseconds(kLimitMs)), std::future_status::ready);
  }
  // Runs `fn` while the stack task is held inside a quick-list pass, so that
  // whatever `fn` sends it is found by one later wait.
  void while_stack_task_held(const std::function<void()> &fn) {
    auto gate = std::make_shared<qxtest::Gate>();
    FuncTimer &blocker = timers_.func([gate](FuncTimer &) { gate->pass(); });
    btu_start_quick_timer(&blocker.tle, BTU_TTYPE_USER_FUNC, 0);
    GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
    ASSERT_TRUE(gate->wait_entered());
    fn();
    gate->open();
  }
  // Waits until the stack task handled everything posted so far.
  void settle() {
    run_on_stack_task([] {});
  }

  TimerEntries timers_;
};

}  // namespace btutest
