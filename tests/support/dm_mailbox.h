// The device manager's mailbox for tests that run its messages themselves:
// a program linked with WRAP=bta_sys_sendmsg includes this in one file;
// every message posted waits here until dm_mailbox_drain() runs it on the
// stack task, as the system manager would.
#pragma once

#include <deque>
#include <mutex>

#include "bta_dm_int.h"
#include "gki.h"

namespace qxtest {

inline std::mutex &dm_mailbox_mu() {
  static std::mutex mu;
  return mu;
}
inline std::deque<BT_HDR *> &dm_mailbox() {
  static std::deque<BT_HDR *> q;
  return q;
}

// On the stack task: runs the queued messages of the device manager (module
// 1) and frees every message.
inline void dm_mailbox_drain() {
  for (;;) {
    BT_HDR *p = nullptr;
    {
      std::lock_guard<std::mutex> lock(dm_mailbox_mu());
      if (dm_mailbox().empty()) return;
      p = dm_mailbox().front();
      dm_mailbox().pop_front();
    }
    if ((p->event >> 8) == BTA_ID_DM) bta_dm_sm_execute(p);
    GKI_freebuf(p);
  }
}

}  // namespace qxtest

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) {
  std::lock_guard<std::mutex> lock(qxtest::dm_mailbox_mu());
  qxtest::dm_mailbox().push_back(static_cast<BT_HDR *>(p_msg));
}
