// The calls placeholders (osi/include/qx_placeholder.h) receive while an
// object of this class is in scope: a test sees that a path reached a layer
// not built yet, such as the phonebook plug-in's commands.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qx_placeholder.h"

namespace qxtest {

class PlaceholderCalls {
 public:
  PlaceholderCalls() { previous_ = qx_placeholder_set_observer(&PlaceholderCalls::seen); }
  ~PlaceholderCalls() { qx_placeholder_set_observer(previous_); }
  PlaceholderCalls(const PlaceholderCalls &) = delete;
  PlaceholderCalls &operator=(const PlaceholderCalls &) = delete;
  size_t count(const std::string &name, uintptr_t arg) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), std::make_pair(name, arg)));
  }

 private:
  static void seen(const char *name, uintptr_t arg) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace_back(name, arg);
  }
  static inline std::mutex mu_;
  static inline std::vector<std::pair<std::string, uintptr_t>> calls_;
  qx_placeholder_observer_fn previous_ = nullptr;
};

}  // namespace qxtest
