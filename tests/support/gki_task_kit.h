// Pieces for tests of code that runs on GKI tasks: pool counts, message
// buffers, the stand-ins' call log, and GKI tasks that run work handed to
// them and journal their events.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bt_types.h"
#include "event_journal.h"
#include "gki.h"
#include "job_queue.h"
#include "standin_calls.h"

namespace qxtest {

constexpr uint32_t kTaskWaitMs = 10000;  // generous upper bound of every wait

// ---- Pools ---------------------------------------------------------------

using PoolUse = std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS>;
inline PoolUse pools_in_use() {
  PoolUse use{};
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    use[id] = static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id));
  return use;
}

// A message with a zeroed payload.
inline BT_HDR *make_msg(uint16_t event, uint16_t payload_len = 8) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + payload_len)));
  memset(p_msg->data, 0, payload_len);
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
// The recorded calls of `name` with `arg`.
inline size_t calls_with(const char *name, uintptr_t arg) {
  size_t n = 0;
  for (const Call &c : calls()) n += c.name == name && c.arg == arg;
  return n;
}
// Waits until `times` calls of `name` with `arg` are recorded; false after
// `limit_ms`.
inline bool wait_calls_with(const char *name, uintptr_t arg, size_t times, uint32_t limit_ms = kTaskWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (calls_with(name, arg) < times) {
    if (std::chrono::steady_clock::now() > until) return false;
    standin_wait_for(name, standin_calls_of(name) + 1, 50);
  }
  return true;
}
// The recorded calls among `names`, in order.
inline std::vector<std::string> calls_among(const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (const Call &c : calls())
    for (const std::string &n : names)
      if (c.name == n) out.push_back(c.name);
  return out;
}

// ---- Tasks that run work -----------------------------------------------------

constexpr uint16_t kWorkBit = APPL_EVT_6;

struct JobTask {
  JobQueue jobs;
  EventJournal<uint16_t> events;    // every bit set other than work and mailbox 0
  EventJournal<uint16_t> mbox0;     // event codes of the messages read from mailbox 0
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
    auto drain_mbox0 = [&task] {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) {
        task.mbox0.add(p_msg->event);
        GKI_freebuf(p_msg);
      }
    };
    drain_mbox0();
    task.jobs.run_all(drain_mbox0);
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
  run_on_task(g_job_tasks[task_id].jobs, task_id, kWorkBit, std::move(fn));
}

// How many wake-ups of a job task brought `bit`, and waiting for them.
inline size_t task_event_count(uint8_t task_id, uint16_t bit) {
  size_t n = 0;
  for (uint16_t e : g_job_tasks[task_id].events.values())
    if (e & bit) ++n;
  return n;
}
inline bool task_events_wait(uint8_t task_id, uint16_t bit, size_t times, uint32_t limit_ms = kTaskWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (task_event_count(task_id, bit) < times) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_job_tasks[task_id].events.wait_for(g_job_tasks[task_id].events.size() + 1, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qxtest
