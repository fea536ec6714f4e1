// What the system-manager tests share: the real stack task (its mailbox 2
// and GKI timer 1 feed the system manager), a frozen clock, and a watch on
// the messages the stack task hands to the system manager. The test program
// names bta_sys_event in "// ctest: WRAP=" and expands
// QXTEST_BTA_SYS_EVENT_WATCH().
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../../stack/btu/btu_harness.h"
#include "bta_sys.h"
#include "bta_sys_int.h"

namespace btasystest {

using namespace btutest;

// Hardware messages the test posts carry this mark; with g_swallow_unmarked
// set, the others (those the machine posts itself) are recorded and freed
// without reaching the machine, so each cell of its table is seen alone.
constexpr uint16_t kTestMark = 0x5A5A;
inline std::atomic<bool> g_swallow_unmarked{false};

}  // namespace btasystest

#define QXTEST_BTA_SYS_EVENT_WATCH()                                                     \
  extern "C" void __real_bta_sys_event(BT_HDR *p_msg);                                   \
  extern "C" void __wrap_bta_sys_event(BT_HDR *p_msg) {                                  \
    if ((p_msg->event >> 8) == 0) {                                                      \
      standin_record("bta_sys hw event", p_msg->event);                                  \
      if (btasystest::g_swallow_unmarked && p_msg->layer_specific != btasystest::kTestMark) { \
        GKI_freebuf(p_msg);                                                              \
        return;                                                                          \
      }                                                                                  \
    }                                                                                    \
    __real_bta_sys_event(p_msg);                                                         \
    standin_record("bta_sys_event done", 0);                                             \
  }
