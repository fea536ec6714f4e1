/*
 * Holds one callout table pointer, stored with release and loaded with acquire, so readers also
 * see the table's earlier writes.
 */
#include "bt_os_callouts.h"

#include <atomic>

const BtOsCallouts *bt_os_callouts = nullptr;

extern "C" const BtOsCallouts *bt_os_callouts_get(void) {
  return std::atomic_ref<const BtOsCallouts *>(bt_os_callouts).load(std::memory_order_acquire);
}

extern "C" void bt_os_callouts_set(const BtOsCallouts *callouts) {
  std::atomic_ref<const BtOsCallouts *>(bt_os_callouts).store(callouts, std::memory_order_release);
}
