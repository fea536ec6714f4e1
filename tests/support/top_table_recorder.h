// A recording top HAL table (bt_stack_interface_t) for the product's
// managers: each slot writes one journal line and answers the result a test
// chose (0 by default); init keeps the adapter callback table it is given,
// so that the test can raise the stack's adapter events as the BTIF task
// would. A test hands the table out in place of the stack's own:
//
//   // ctest: WRAP=bluetooth__get_bluetooth_interface
//   extern "C" const bt_stack_interface_t *__wrap_bluetooth__get_bluetooth_interface(void) {
//     return qxtest::RecordingTopTable::current();
//   }
//
// Journal lines: "init", "cleanup", "enable", "disable", "set_os_callouts",
// "get_adapter_properties", "get_adapter_property <type>",
// "set_adapter_property <type> <value>" (scan mode and discovery time-out as
// a number, the name as "<length> <text>"), "get_remote_services <peer>",
// "start_discovery", "cancel_discovery <flag>", "create_bond <peer>
// <transport>", "remove_bond <peer>", "pin_reply <peer> <accept> <length>
// <PIN or NULL>", "ssp_reply <peer> <variant> <accept> <passkey>",
// "get_profile_interface <name>", "dut_mode_configure <on>",
// "config_hci_snoop_log <on>", "jv_update_rem_name <peer>",
// "dut_mode_set_rf_test <frequency> <mode> <power> <data type> <modulation>",
// "eir_uuid_add <text>", "eir_uuid_remove <text>", "update_signal_strength
// <start> <period>", "get_rssi <peer>", "get_link_quality <peer>".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bluetooth.h"

namespace qxtest {

class RecordingTopTable {
 public:
  RecordingTopTable();
  ~RecordingTopTable();
  RecordingTopTable(const RecordingTopTable &) = delete;
  RecordingTopTable &operator=(const RecordingTopTable &) = delete;

  // The live recorder's table, or NULL.
  static const bt_stack_interface_t *current();

  // The result of every later call of the slot (named as in the journal).
  void set_result(const std::string &slot, int result);
  std::vector<std::string> journal() const;
  // The journal lines that start with `prefix`.
  std::vector<std::string> calls(const std::string &prefix) const;
  void clear();
  // The adapter callback table init was given, or NULL.
  const bt_adapter_callbacks_t *callbacks() const;
  const BtOsCallouts *os_callouts() const;

  static void note(const std::string &line);
  static int result_of(const std::string &slot);
  static void keep_callbacks(const bt_adapter_callbacks_t *callbacks);
  static void keep_callouts(const BtOsCallouts *callouts);

 private:
  bt_stack_interface_t table_{};
  mutable std::mutex mu_;
  std::vector<std::string> journal_;
  std::map<std::string, int> results_;
  const bt_adapter_callbacks_t *callbacks_ = nullptr;
  const BtOsCallouts *callouts_ = nullptr;
};

}  // namespace qxtest
