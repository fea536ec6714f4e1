// The BTIF task held and identified from a test in the HAL world: BtifHold
// keeps the task inside a mailbox-1 hand-over until it is released, so what
// is posted meanwhile queues up; btif_thread() is the task's thread.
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

inline std::thread::id btif_thread() {
  static std::atomic<bool> done{false};
  static std::thread::id id;
  done = false;
  btif_transfer_context(
      [](uint16_t, char *) {
        id = std::this_thread::get_id();
        done = true;
      },
      0, nullptr, 0, nullptr);
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return id;
}

}  // namespace qxtest
