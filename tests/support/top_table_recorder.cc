/*
 * Stands in for the product's top HAL table: it fills a bt_stack_interface_t with plain functions
 * that write down how they were called instead of driving a stack. Such functions carry no object
 * pointer, so they find the recorder through one global pointer, which the constructor sets and
 * the destructor clears. A call passes through noted(), which adds a line to the journal and then
 * answers with the result a test chose for that slot, or 0. The journal, the chosen results and
 * the kept callback pointers share one mutex, so calls may come from one thread while a test reads
 * on another.
 */
#include "top_table_recorder.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace qxtest {
namespace {

// Holds one recorder at a time: constructing a second redirects the calls to it, and destroying
// either one leaves none.
std::atomic<RecordingTopTable *> g_live{nullptr};

// Prints the bytes in array order as lower-case hex. The buffer is exactly full: 6 x 2 digits, 5
// colons and the terminating NUL make 18.
std::string peer_text(const uint8_t *a) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

// The journal line is the slot name, then a blank and the arguments if there are any: "enable", or
// "cancel_discovery 1". The result is looked up by the slot name alone, so it is the same for all
// arguments.
int noted(const std::string &slot, const std::string &line) {
  RecordingTopTable::note(line.empty() ? slot : slot + " " + line);
  return RecordingTopTable::result_of(slot);
}

int t_init(const bt_adapter_callbacks_t *callbacks) {
  // Kept before the call is noted, so that a test that sees "init" in the journal finds the
  // callbacks already there.
  RecordingTopTable::keep_callbacks(callbacks);
  return noted("init", "");
}
int t_enable() { return noted("enable", ""); }
int t_disable() { return noted("disable", ""); }
void t_cleanup() { noted("cleanup", ""); }
int t_get_adapter_properties() { return noted("get_adapter_properties", ""); }
int t_get_adapter_property(bt_prop_type_t type) { return noted("get_adapter_property", std::to_string(type)); }
// The line holds the type and then a value whose form depends on the property: a name gives its
// length and text, as in "4 Test", and another value of 4 bytes gives a decimal number. For other
// lengths the value stays empty and the line ends in the blank after the type.
int t_set_adapter_property(const bt_prop_record_t *p) {
  std::string value;
  if (p->type == BT_PROPERTY_BDNAME) {
    // The length bounds the copy, so the name needs no terminating NUL.
    value = std::to_string(p->len) + " " + std::string(static_cast<const char *>(p->val), static_cast<size_t>(p->len));
  } else if (p->len == 4) {
    uint32_t v;
    // Copied rather than read through a cast, since val need not be aligned for a uint32_t. The
    // number is in the host's byte order.
    memcpy(&v, p->val, sizeof v);
    value = std::to_string(v);
  }
  return noted("set_adapter_property", std::to_string(p->type) + " " + value);
}
int t_get_remote_device_properties(BD_ADDR a) { return noted("get_remote_device_properties", peer_text(a)); }
int t_get_remote_device_property(BD_ADDR a, bt_prop_type_t type) {
  return noted("get_remote_device_property", peer_text(a) + " " + std::to_string(type));
}
int t_set_remote_device_property(BD_ADDR a, const bt_prop_record_t *p) {
  return noted("set_remote_device_property", peer_text(a) + " " + std::to_string(p->type));
}
int t_get_remote_service_record(BD_ADDR a, bt_uuid128_t *) { return noted("get_remote_service_record", peer_text(a)); }
int t_get_remote_services(BD_ADDR a) { return noted("get_remote_services", peer_text(a)); }
int t_start_discovery() { return noted("start_discovery", ""); }
// std::to_string promotes the uint8_t to int, so the journal shows a decimal number and not a
// character.
int t_cancel_discovery(uint8_t flag) { return noted("cancel_discovery", std::to_string(flag)); }
int t_create_bond(const BD_ADDR a, int transport) {
  return noted("create_bond", peer_text(a) + " " + std::to_string(transport));
}
int t_remove_bond(const BD_ADDR a) { return noted("remove_bond", peer_text(a)); }
int t_cancel_bond(const BD_ADDR a) { return noted("cancel_bond", peer_text(a)); }
int t_get_connection_state(const BD_ADDR a) { return noted("get_connection_state", peer_text(a)); }
// The PIN must have at least len readable bytes unless it is NULL. A NULL PIN with length 4 is
// noted with "4 NULL" at its end.
int t_pin_reply(const BD_ADDR a, uint8_t accept, uint8_t len, const uint8_t *pin) {
  const std::string text = pin != nullptr ? std::string(reinterpret_cast<const char *>(pin), len) : "NULL";
  return noted("pin_reply", peer_text(a) + " " + std::to_string(accept) + " " + std::to_string(len) + " " + text);
}
int t_ssp_reply(const BD_ADDR a, int variant, uint8_t accept, uint32_t passkey) {
  return noted("ssp_reply", peer_text(a) + " " + std::to_string(variant) + " " + std::to_string(accept) + " " +
                                std::to_string(passkey));
}
const void *t_get_profile_interface(const char *name) {
  // Gives callers a non-null address that stays valid for the whole process. There is no profile
  // table behind it, so it may be compared with NULL but not called through. A result set for this
  // slot has no effect.
  static const int table = 0;
  noted("get_profile_interface", name != nullptr ? name : "NULL");
  return &table;
}
int t_dut_mode_configure(uint8_t on) { return noted("dut_mode_configure", std::to_string(on)); }
int t_dut_mode_send(uint16_t opcode, uint8_t *, uint8_t) { return noted("dut_mode_send", std::to_string(opcode)); }
int t_config_hci_snoop_log(uint8_t on) { return noted("config_hci_snoop_log", std::to_string(on)); }
int t_set_os_callouts(const BtOsCallouts *callouts) {
  RecordingTopTable::keep_callouts(callouts);
  return noted("set_os_callouts", "");
}
int t_read_energy_info() { return noted("read_energy_info", ""); }
int t_jv_update_rem_name(const BD_ADDR a) { return noted("jv_update_rem_name", peer_text(a)); }
int t_dut_mode_set_rf_test(uint16_t f, uint8_t mode, uint8_t power, uint8_t type, uint8_t modulation) {
  return noted("dut_mode_set_rf_test", std::to_string(f) + " " + std::to_string(mode) + " " + std::to_string(power) +
                                           " " + std::to_string(type) + " " + std::to_string(modulation));
}
int t_eir_uuid_add(const char *text) { return noted("eir_uuid_add", text != nullptr ? text : "NULL"); }
int t_eir_uuid_remove(const char *text) { return noted("eir_uuid_remove", text != nullptr ? text : "NULL"); }
int t_update_signal_strength(uint8_t start, uint16_t period) {
  return noted("update_signal_strength", std::to_string(start) + " " + std::to_string(period));
}
int t_get_rssi(const BD_ADDR a) { return noted("get_rssi", peer_text(a)); }
int t_get_link_quality(const BD_ADDR a) { return noted("get_link_quality", peer_text(a)); }

}  // namespace

RecordingTopTable::RecordingTopTable() {
  table_.size = sizeof(table_);
  table_.init = t_init;
  table_.enable = t_enable;
  table_.disable = t_disable;
  table_.cleanup = t_cleanup;
  table_.get_adapter_properties = t_get_adapter_properties;
  table_.get_adapter_property = t_get_adapter_property;
  table_.set_adapter_property = t_set_adapter_property;
  table_.get_remote_device_properties = t_get_remote_device_properties;
  table_.get_remote_device_property = t_get_remote_device_property;
  table_.set_remote_device_property = t_set_remote_device_property;
  table_.get_remote_service_record = t_get_remote_service_record;
  table_.get_remote_services = t_get_remote_services;
  table_.start_discovery = t_start_discovery;
  table_.cancel_discovery = t_cancel_discovery;
  table_.create_bond = t_create_bond;
  table_.remove_bond = t_remove_bond;
  table_.cancel_bond = t_cancel_bond;
  table_.get_connection_state = t_get_connection_state;
  table_.pin_reply = t_pin_reply;
  table_.ssp_reply = t_ssp_reply;
  table_.get_profile_interface = t_get_profile_interface;
  table_.dut_mode_configure = t_dut_mode_configure;
  table_.dut_mode_send = t_dut_mode_send;
  table_.config_hci_snoop_log = t_config_hci_snoop_log;
  table_.set_os_callouts = t_set_os_callouts;
  table_.read_energy_info = t_read_energy_info;
  table_.jv_update_rem_name = t_jv_update_rem_name;
  table_.dut_mode_set_rf_test = t_dut_mode_set_rf_test;
  table_.eir_uuid_add = t_eir_uuid_add;
  table_.eir_uuid_remove = t_eir_uuid_remove;
  table_.update_signal_strength = t_update_signal_strength;
  table_.get_rssi = t_get_rssi;
  table_.get_link_quality = t_get_link_quality;
  // Published last, so that a thread that gets the table through current() sees its slots filled
  // in.
  g_live = this;
}

// No slot call may still be running here: one that has already loaded the pointer would go on to
// lock this object's mutex.
RecordingTopTable::~RecordingTopTable() { g_live = nullptr; }

// The table is a member of the recorder, so the pointer returned is good only as long as the
// recorder lives; NULL when there is none.
const bt_stack_interface_t *RecordingTopTable::current() {
  RecordingTopTable *r = g_live.load();
  return r != nullptr ? &r->table_ : nullptr;
}

// The slot is named without arguments, as in "create_bond", and the result holds for later calls
// until it is set again.
void RecordingTopTable::set_result(const std::string &slot, int result) {
  std::lock_guard<std::mutex> lock(mu_);
  results_[slot] = result;
}

std::vector<std::string> RecordingTopTable::journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

// Works on the copy from journal() and takes no lock itself, as std::mutex must not be locked
// twice by one thread. The prefix may reach into the arguments to pick out one peer, but
// "get_remote_service" also matches "get_remote_services"; an empty prefix matches all lines.
std::vector<std::string> RecordingTopTable::calls(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const std::string &l : journal())
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

// Empties the journal only: results set and callback pointers kept stay in force.
void RecordingTopTable::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

const bt_adapter_callbacks_t *RecordingTopTable::callbacks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_;
}

const BtOsCallouts *RecordingTopTable::os_callouts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callouts_;
}

void RecordingTopTable::note(const std::string &line) {
  RecordingTopTable *r = g_live.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(r->mu_);
  r->journal_.push_back(line);
}

// Falls back to 0 both for a slot without a chosen result and when no recorder is live. Uses find,
// so asking adds no entry.
int RecordingTopTable::result_of(const std::string &slot) {
  RecordingTopTable *r = g_live.load();
  if (r == nullptr) return 0;
  std::lock_guard<std::mutex> lock(r->mu_);
  auto it = r->results_.find(slot);
  return it == r->results_.end() ? 0 : it->second;
}

// Keeps the pointer and not a copy, so the caller's table must outlive its use through
// callbacks(). A later init replaces it.
void RecordingTopTable::keep_callbacks(const bt_adapter_callbacks_t *callbacks) {
  RecordingTopTable *r = g_live.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(r->mu_);
  r->callbacks_ = callbacks;
}

void RecordingTopTable::keep_callouts(const BtOsCallouts *callouts) {
  RecordingTopTable *r = g_live.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(r->mu_);
  r->callouts_ = callouts;
}

}  // namespace qxtest
