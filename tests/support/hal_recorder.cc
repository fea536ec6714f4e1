#include "hal_recorder.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>

#include "btif_api.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "standin_calls.h"

namespace qxtest {

namespace {

// Guards g_reports and g_events only. The hooks are atomics, so they run without this lock and may
// themselves call events() or reports().
std::mutex g_mu;
std::vector<HalPropertiesReport> g_reports;
std::vector<HalEvent> g_events;
std::atomic<void (*)(int)> g_state_hook{nullptr};
std::atomic<void (*)(const HalEvent &)> g_event_hook{nullptr};

void record(const char *slot, const char *off_task, uintptr_t arg) {
  // Only the log name shows a wrong task; stored reports and events keep the plain slot name
  // either way.
  standin_record(GKI_get_taskid() == BTIF_TASK ? slot : off_task, arg);
}

void keep(const char *slot, int status, int num, const bt_prop_record_t *props, const uint8_t *address) {
  HalPropertiesReport r{status, {}, address != nullptr, slot, {}};
  if (address != nullptr) r.address.assign(address, address + BD_ADDR_LEN);
  // A null props stores no properties whatever num says, though the callers still log num.
  for (int i = 0; props != nullptr && i < num; ++i) {
    const auto *bytes = static_cast<const uint8_t *>(props[i].val);
    HalProperty p{props[i].type, {}, props[i].len};
    // A null val or a length of zero or less leaves value empty while len keeps the reported
    // number, so a null val with len 6 stays distinguishable from an empty property.
    if (bytes != nullptr && props[i].len > 0) p.value.assign(bytes, bytes + props[i].len);
    r.props.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.push_back(std::move(r));
}

void adapter_state_changed(int state) {
  // Loaded once, so clearing the hook meanwhile cannot turn the tested pointer null before the
  // call. A test waiting for this state wakes only after the hook has returned.
  if (auto hook = g_state_hook.load()) hook(state);
  record("adapter_state_changed_cb", "adapter_state_changed_cb off the BTIF task", static_cast<uintptr_t>(state));
}
void adapter_properties(int status, int num, bt_prop_record_t *props) {
  keep("adapter_properties_cb", status, num, props, nullptr);
  record("adapter_properties_cb", "adapter_properties_cb off the BTIF task", static_cast<uintptr_t>(num));
}
void remote_device_properties(int status, BD_ADDR bd_addr, int num, bt_prop_record_t *props) {
  keep("remote_device_properties_cb", status, num, props, bd_addr);
  record("remote_device_properties_cb", "remote_device_properties_cb off the BTIF task",
         static_cast<uintptr_t>(num));
}
void device_found(int num, bt_prop_record_t *props) {
  // This slot has no status argument, so the report gets 0.
  keep("device_found_cb", 0, num, props, nullptr);
  record("device_found_cb", "device_found_cb off the BTIF task", static_cast<uintptr_t>(num));
}
void event(const char *slot, const char *off_task, const uint8_t *address, std::vector<int> values) {
  HalEvent e{slot, {}, std::move(values)};
  if (address != nullptr) e.address.assign(address, address + BD_ADDR_LEN);
  // The last value becomes the log argument: values {0, 2, 1} log 1. It is read here because e is
  // moved from below.
  const uintptr_t arg = e.values.empty() ? 0 : static_cast<uintptr_t>(e.values.back());
  if (auto hook = g_event_hook.load()) hook(e);
  {
    // The scope ends the lock before record() runs, so the log is never entered with g_mu held.
    std::lock_guard<std::mutex> lock(g_mu);
    g_events.push_back(std::move(e));
  }
  record(slot, off_task, arg);
}
void discovery_state_changed(int state) {
  event("discovery_state_changed_cb", "discovery_state_changed_cb off the BTIF task", nullptr, {state});
}
void bond_state_changed(int status, BD_ADDR bd_addr, int state, uint8_t local) {
  event("bond_state_changed_cb", "bond_state_changed_cb off the BTIF task", bd_addr, {status, state, local});
}
void pin_request(BD_ADDR bd_addr, bt_bdname_t *, uint32_t cod, uint8_t flag) {
  event("pin_request_cb", "pin_request_cb off the BTIF task", bd_addr, {static_cast<int>(cod), flag});
}
// The passkey is stored as int, so one above INT_MAX appears negative in the event's values.
void ssp_request(BD_ADDR bd_addr, bt_bdname_t *, uint32_t cod, int variant, uint32_t passkey) {
  event("ssp_request_cb", "ssp_request_cb off the BTIF task", bd_addr,
        {static_cast<int>(cod), variant, static_cast<int>(passkey)});
}
void acl_state_changed(int status, BD_ADDR bd_addr, int state) {
  event("acl_state_changed_cb", "acl_state_changed_cb off the BTIF task", bd_addr, {status, state});
}
void le_test_mode(int status, uint8_t flag, uint16_t count) {
  event("le_test_mode_cb", "le_test_mode_cb off the BTIF task", nullptr, {status, flag, count});
}
void rssi(BD_ADDR bd_addr, int8_t value) {
  event("signal_strength_rssi_cb", "signal_strength_rssi_cb off the BTIF task", bd_addr, {value});
}
void link_quality(BD_ADDR bd_addr, uint8_t value) {
  event("signal_strength_link_quality_cb", "signal_strength_link_quality_cb off the BTIF task", bd_addr, {value});
}
void thread_evt(int evt) {
  record("thread_evt_cb", "thread_evt_cb off the BTIF task", static_cast<uintptr_t>(evt));
}

// Value-initialised first, so any slot not assigned here stays null.
const bt_adapter_callbacks_t kTable = [] {
  bt_adapter_callbacks_t t{};
  t.size = sizeof(t);
  t.adapter_state_changed_cb = adapter_state_changed;
  t.adapter_properties_cb = adapter_properties;
  t.remote_device_properties_cb = remote_device_properties;
  t.thread_evt_cb = thread_evt;
  t.device_found_cb = device_found;
  t.discovery_state_changed_cb = discovery_state_changed;
  t.bond_state_changed_cb = bond_state_changed;
  t.pin_request_cb = pin_request;
  t.ssp_request_cb = ssp_request;
  t.acl_state_changed_cb = acl_state_changed;
  t.le_test_mode_cb = le_test_mode;
  t.signal_strength_rssi_cb = rssi;
  t.signal_strength_link_quality_cb = link_quality;
  return t;
}();

}  // namespace

const bt_adapter_callbacks_t *HalRecorder::table() { return &kTable; }

void HalRecorder::install() { __atomic_store_n(&bt_hal_cbacks, &kTable, __ATOMIC_RELEASE); }

void HalRecorder::set_state_hook(void (*hook)(int state)) { g_state_hook = hook; }

void HalRecorder::set_event_hook(void (*hook)(const HalEvent &event)) { g_event_hook = hook; }

std::vector<HalPropertiesReport> HalRecorder::reports() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_reports;
}

// Leaves the call log and the hooks alone: wait_for_slot counts from zero again, but states() and
// state_count() still include earlier states.
void HalRecorder::clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.clear();
  g_events.clear();
}

std::vector<HalEvent> HalRecorder::events() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_events;
}

std::vector<HalEvent> HalRecorder::events_of(const std::string &slot) {
  std::vector<HalEvent> out;
  // events() returns a copy, so moving elements out of it does not disturb g_events.
  for (HalEvent &e : events())
    if (e.slot == slot) out.push_back(std::move(e));
  return out;
}

bool HalRecorder::wait_for_slot(const std::string &slot, size_t count, uint32_t limit_ms) {
  // Counts stored reports and events, not log entries. A slot that is only logged, such as
  // thread_evt_cb, never raises this count.
  auto seen = [&] {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const HalEvent &e : g_events) n += e.slot == slot;
    for (const HalPropertiesReport &r : g_reports) n += r.slot == slot;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (seen() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    // A call landing between the count and this line is already in the log total, so this would
    // wait for yet another one; the short limit makes the loop count again.
    standin_wait_for(slot.c_str(), standin_calls_of(slot.c_str()) + 1, 20);
  }
  return true;
}

void PrintTo(const HalEvent &e, std::ostream *os) {
  *os << e.slot << "(";
  if (!e.address.empty()) {
    // Six pairs of hex digits and five colons make 17 characters, plus the terminator.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", e.address[0], e.address[1], e.address[2],
             e.address[3], e.address[4], e.address[5]);
    *os << text << " ";
  }
  for (int v : e.values) *os << v << " ";
  *os << ")";
}

std::vector<int> HalRecorder::states() {
  std::vector<int> out;
  // States reported off the BTIF task are logged under the other name and so are left out.
  for (const Call &c : calls())
    if (c.name == "adapter_state_changed_cb") out.push_back(static_cast<int>(c.arg));
  return out;
}

size_t HalRecorder::state_count(int state) {
  size_t n = 0;
  for (int s : states()) n += s == state;
  return n;
}

bool HalRecorder::start_stack() {
  install();
  // A failed init skips the enable.
  return btif_init_bluetooth() == 0 && btif_enable_bluetooth() == 0;
}

void HalRecorder::disable_stack(uint32_t limit_ms) {
  // Taken before the disable so that an earlier off state cannot satisfy the wait: with one
  // already logged, it waits for the second.
  const size_t off = state_count(BT_STATE_OFF);
  if (btif_disable_bluetooth() != 0) return;
  wait_for_state(BT_STATE_OFF, off + 1, limit_ms);
  // The state is reported from inside the hand-over's handler.
  const PoolUse none{};
  // This limit comes on top of limit_ms, and the pools are polled even if the state never arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (pools_in_use() != none && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool HalRecorder::stop_stack(uint32_t limit_ms) {
  disable_stack(limit_ms);
  return btif_shutdown_bluetooth() == 0;
}

// With several bits set, one match is enough. The two timeout bits share BT_STATE_TIMEOUT and
// cannot be told apart here.
bool HalRecorder::hal_got(uint16_t bit) {
  if ((bit & BT_EVT_TRIGGER_STACK_INIT) && standin_calls_of("BTA_EnableBluetooth") > 0) return true;
  for (int s : states()) {
    if ((bit & (BT_EVT_PRELOAD_TIMEOUT | BT_EVT_CMD_TIMEOUT)) && s == BT_STATE_TIMEOUT) return true;
    if ((bit & BT_EVT_HARDWARE_ERROR) && s == BT_STATE_HARDWARE_ERROR) return true;
    if ((bit & BT_EVT_HCI_INVALID_DATA) && s == BT_STATE_INVALID_HCI_DATA) return true;
  }
  return false;
}

// `times` is the total since the log began, not the number of new reports, so callers wanting a
// fresh one add to an earlier state_count().
bool HalRecorder::wait_for_state(int state, size_t times, uint32_t limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // Checked before the clock, so a state already logged succeeds even with a limit of 0.
    if (state_count(state) >= times) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    standin_wait_for("adapter_state_changed_cb", standin_calls_of("adapter_state_changed_cb") + 1, 50);
  }
}

}  // namespace qxtest
