// The product's adapter table for tests of the HAL core: every callback is
// recorded in the stand-ins' call log by its slot name (with the state, the
// event or the status as argument) and its properties are kept, so tests
// can wait for them and look at what the HAL reported. Calls made off the
// BTIF task are logged as "<slot> off the BTIF task".
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "bt_adapter.h"
#include "bta_api.h"
#include "standin_calls.h"

namespace qxtest {

struct HalProperty {
  int type;
  std::vector<uint8_t> value;
  int len;  // as reported
};
struct HalPropertiesReport {
  int status;
  std::vector<HalProperty> props;
  bool remote = false;
  std::string slot = {};         // "adapter_properties_cb", "remote_device_properties_cb", "device_found_cb"
  std::vector<uint8_t> address = {};  // a remote report's peer
};
// One call of a slot that carries no properties, in the order of all such
// calls: its address (when it has one) and its other arguments.
struct HalEvent {
  std::string slot;
  std::vector<uint8_t> address;
  std::vector<int> values;
  bool operator==(const HalEvent &) const = default;
};
void PrintTo(const HalEvent &e, std::ostream *os);

class HalRecorder {
 public:
  // The table the top table's init would store.
  static const bt_adapter_callbacks_t *table();
  static void install();  // bt_hal_cbacks = table()
  static std::vector<HalPropertiesReport> reports();
  // The calls of discovery_state_changed_cb, acl_state_changed_cb,
  // bond_state_changed_cb, le_test_mode_cb, the two signal strength slots,
  // pin_request_cb {class, flag} and ssp_request_cb {class, variant,
  // value}, in order.
  static std::vector<HalEvent> events();
  static std::vector<HalEvent> events_of(const std::string &slot);
  // Waits until `count` calls of `slot` have been recorded (reports and
  // events both).
  static bool wait_for_slot(const std::string &slot, size_t count, uint32_t limit_ms);
  static void clear();
  // Adapter states reported so far, in order.
  static std::vector<int> states();
  static size_t state_count(int state);
  static bool wait_for_state(int state, size_t times, uint32_t limit_ms);
  // Runs `hook` inside adapter_state_changed_cb (on the BTIF task) before
  // the state is recorded; NULL: none.
  static void set_state_hook(void (*hook)(int state));
  // Runs `hook` inside every slot recorded as an event (on the BTIF task)
  // before the event is recorded; NULL: none.
  static void set_event_hook(void (*hook)(const HalEvent &event));

  // Starts a stack through the HAL as the product does: the table stored,
  // btif_init_bluetooth, btif_enable_bluetooth. True when both accepted.
  static bool start_stack();
  // A disable when the stack is on, waiting up to `limit_ms` for its
  // state 0 and for the hand-over that carried it to be freed.
  static void disable_stack(uint32_t limit_ms);
  // disable_stack, then the shutdown. True when the shutdown completed.
  static bool stop_stack(uint32_t limit_ms);
  // The HAL task started the device manager (the stack reported itself
  // built; seen by QXTEST_RECORD_BTA_ENABLE), or reported the adapter state that `bit` (0x0200 to 0x1000)
  // stands for.
  static bool hal_got(uint16_t bit);
};

}  // namespace qxtest

// Records each BTA_EnableBluetooth call as "BTA_EnableBluetooth" in the call
// log and lets the device manager start. A test program that names
// BTA_EnableBluetooth in "// ctest: WRAP=..." expands it once.
#define QXTEST_RECORD_BTA_ENABLE()                                                  \
  extern "C" tBTA_STATUS __real_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback);    \
  extern "C" tBTA_STATUS __wrap_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback) {   \
    standin_record("BTA_EnableBluetooth", reinterpret_cast<uintptr_t>(p_cback));    \
    return __real_BTA_EnableBluetooth(p_cback);                                     \
  }
