// The placeholders' one observer (see the header).
#include "qx_placeholder.h"

#include <atomic>

namespace {
std::atomic<qx_placeholder_observer_fn> g_observer{nullptr};
}  // namespace

// Returns the observer it replaces, so a caller can restore it; nullptr turns observation off.
extern "C" qx_placeholder_observer_fn qx_placeholder_set_observer(qx_placeholder_observer_fn observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

extern "C" void qx_placeholder_called(const char *name, uintptr_t arg) {
  // Loaded once, so a concurrent reset to nullptr cannot come between the check and the call.
  qx_placeholder_observer_fn observer = g_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(name, arg);
}
