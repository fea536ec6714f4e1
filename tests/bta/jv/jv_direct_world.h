// A world for the socket service layer in one process without a stack
// task: the GKI pools, the module's requests caught where they are posted
// (the test program names bta_sys_sendmsg in its "// ctest: WRAP=" line and
// expands QXTEST_JV_POSTED_WATCH()), run on the test's thread as the stack
// task runs them, and the events of both callbacks recorded. Every case
// ends with every pool back at its baseline.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bta_jv_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace jvtest {

inline std::deque<BT_HDR *> g_posted;

// One event a callback got.
struct JvEvent {
  bool rfcomm = false;  // the RFCOMM callback, else the device-management one
  tBTA_JV_EVT event = 0;
  tBTA_JV data{};
  uint32_t user_data = 0;
};
inline std::vector<JvEvent> g_events;
// What the RFCOMM callback answers next (the user data of a new listening
// connection for event 33).
inline uint32_t g_rfc_answer = 0;

inline void dm_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data) {
  JvEvent e;
  e.event = event;
  if (p_data != nullptr) e.data = *p_data;
  e.user_data = user_data;
  g_events.push_back(e);
}

inline uint32_t rfc_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data) {
  JvEvent e;
  e.rfcomm = true;
  e.event = event;
  if (p_data != nullptr) e.data = *p_data;
  e.user_data = user_data;
  g_events.push_back(e);
  return g_rfc_answer;
}

// Every request posted so far runs on this thread, as the stack task runs
// it, and its buffer is freed when the handler says so; also those posted
// meanwhile.
inline void run_jv_posted() {
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    g_posted.pop_front();
    if (bta_jv_sm_execute(p_msg)) GKI_freebuf(p_msg);
  }
}

inline std::vector<JvEvent> take_jv_events() {
  std::vector<JvEvent> out;
  out.swap(g_events);
  return out;
}

class JvDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    bta_sys_cb = tBTA_SYS_CB{};
    memset(&bta_jv_cb, 0, sizeof(bta_jv_cb));
    g_events.clear();
    g_rfc_answer = 0;
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    drop();
    appl_trace_level = saved_level_;
    bta_sys_deregister(BTA_ID_JV);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
  }

  // The module is enabled with the recording callback; its event 0 taken.
  void enable() {
    ASSERT_EQ(BTA_JvEnable(dm_cback), BTA_JV_SUCCESS);
    run_posted();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, BTA_JV_ENABLE_EVT);
    g_events.clear();
  }
  void run_posted() { run_jv_posted(); }
  // The posted requests, taken without running them.
  std::vector<BT_HDR *> take_posted() {
    std::vector<BT_HDR *> out(g_posted.begin(), g_posted.end());
    g_posted.clear();
    return out;
  }
  void drop() {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
  }
  std::vector<JvEvent> take_events() { return take_jv_events(); }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace jvtest

#define QXTEST_JV_POSTED_WATCH() \
  extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { jvtest::g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
