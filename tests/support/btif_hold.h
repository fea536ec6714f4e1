// The BTIF task held from a test in the HAL world: BtifHold keeps the task
// inside a mailbox-1 hand-over until it is released, so what is posted
// meanwhile queues up. (hal_btif_thread() of stack_clock.h names its thread.)
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "btif_common.h"

namespace qxtest {

class BtifHold {
 public:
  BtifHold() {
    held_ = false;
    go_ = false;
    btif_transfer_context(
        [](uint16_t, char *) {
          held_ = true;
          while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        0, nullptr, 0, nullptr);
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BtifHold() { release(); }
  void release() { go_ = true; }

 private:
  static inline std::atomic<bool> held_{false};
  static inline std::atomic<bool> go_{false};
};

}  // namespace qxtest
