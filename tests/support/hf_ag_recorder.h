// The product's audio gateway table for tests of its HAL: every callback
// is recorded as one line, "slot(aa:bb:cc:dd:ee:ff, arg, ...)" (the address
// first, as the unit's recorder writes it) with texts quoted and a null
// text as null; a call made off the BTIF task gets " off the BTIF task"
// appended. Thread-safe; tests may wait for lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bt_hf.h"

namespace qxtest {

class HfAgRecorder {
 public:
  static const bt_audio_gateway_callbacks_t *table();
  static std::vector<std::string> lines();
  // Takes the lines recorded so far, leaving none.
  static std::vector<std::string> take();
  static void clear();
  // Waits until a line that starts with `prefix` has been recorded `times`
  // times in all.
  static bool wait_for(const std::string &prefix, size_t times = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  static size_t count(const std::string &prefix);
  // Runs `hook` inside every slot, after the line is recorded, on the
  // thread that called the slot; NULL: none.
  static void set_hook(void (*hook)(const std::string &line));
};

}  // namespace qxtest
