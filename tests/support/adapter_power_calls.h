// The product's adapter switch in a stack's process (StackPair, StackGroup):
// "adapter_power" on(1) -> 1 once the state was reported through the top
// table, and, when switched on, the adapter made connectable again as the
// product makes it. The chip, powered off with the adapter, boots again
// before the enable. A test binary includes this in one file.
#pragma once

#include "bluetooth.h"
#include "bt_adapter.h"
#include "hal_recorder.h"
#include "stack_pair.h"
#include "standin_calls.h"

namespace qxtest {

QXTEST_PRODUCT_CALL(adapter_power) {
  const bt_stack_interface_t *iface = bluetooth__get_bluetooth_interface();
  const int state = args[0] ? BT_STATE_ON : BT_STATE_OFF;
  const size_t before = HalRecorder::state_count(state);
  if (args[0]) serving_stack_host()->front().power_cycle();
  if ((args[0] ? iface->enable() : iface->disable()) != 0) return Bytes{0};
  if (!HalRecorder::wait_for_state(state, before + 1, 30000)) return Bytes{0};
  if (!args[0]) return Bytes{1};
  uint32_t mode = BT_SCAN_MODE_CONNECTABLE;
  bt_prop_record_t prop{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode), &mode};
  const size_t reported = standin_calls_of("adapter_properties_cb");
  return Bytes{static_cast<uint8_t>(iface->set_adapter_property(&prop) == 0 &&
                                    HalRecorder::wait_for_slot("adapter_properties_cb", reported + 1, 20000))};
}

}  // namespace qxtest
