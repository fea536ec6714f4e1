/*
 * Turns each application callback into an AppEvent and appends it to the current AppRecord, where
 * tests read it or wait for it. The callbacks carry no context argument, so they find the record
 * through one file-wide pointer that the constructor sets. Adding, reading and clearing share one
 * mutex, and every addition wakes the waiters, which then scan the whole list again.
 */
#include "app_record.h"

#include <stdio.h>

#include <algorithm>

namespace qxtest {
namespace {

AppRecord *g_record = nullptr;

AppEvent event(const char *slot, const BD_ADDR *peer, std::vector<int64_t> values) {
  AppEvent e;
  e.slot = slot;
  // Without an address the peer stays an empty string.
  if (peer != nullptr) e.peer = AppRecord::text(*peer);
  e.values = std::move(values);
  // The callbacks run this on their caller's thread, so the id is that of the delivering thread.
  e.thread = pthread_self();
  return e;
}

void on_local(const QXBT_LOCAL_DEVICE_INFO *info) {
  AppEvent e = event("LocalDeviceInfo", nullptr, {});
  if (info != nullptr) e.info = *info;
  AppRecord::add(std::move(e));
}
void on_paired(int count, const QXBT_DEVICE_ENTRY *list) {
  AppEvent e = event("PairedDeviceInfo", nullptr, {count});
  // The reported count is kept in values even when the list is null; the entries are copied
  // because the event outlives the call.
  for (int i = 0; list != nullptr && i < count; ++i) e.list.push_back(list[i]);
  AppRecord::add(std::move(e));
}
void on_inquiry(int state, const QXBT_INQUIRY_ENTRY *entry) {
  AppEvent e = event("InquiryStates", nullptr, {state});
  if (entry != nullptr) {
    e.entry = *entry;
    e.peer = AppRecord::text(entry->address);
  }
  AppRecord::add(std::move(e));
}
void on_pair_states(const BD_ADDR *a, int state, int status) {
  AppRecord::add(event("PairStates", a, {state, status}));
}
void on_diag(QXBT_DIAG_CODE code, intptr_t argument) {
  AppRecord::add(event("DiagMessage", nullptr, {static_cast<int64_t>(code), static_cast<int64_t>(argument)}));
}
void on_pairing_request(const BD_ADDR *a, uint8_t len, const char *name, int flag) {
  AppEvent e = event("PairingRequest", a, {len, flag});
  // The length decides where the name ends, so no terminator is needed and embedded zero bytes are
  // kept.
  if (name != nullptr) e.name.assign(name, len);
  AppRecord::add(std::move(e));
}
void on_ssp_request(const BD_ADDR *a, uint8_t len, const char *name, uint32_t passkey, int notify) {
  AppEvent e = event("SspRequest", a, {len, static_cast<int64_t>(passkey), notify});
  if (name != nullptr) e.name.assign(name, len);
  AppRecord::add(std::move(e));
}
void on_reason(const BD_ADDR *a, uint32_t reason) { AppRecord::add(event("DisconnectReason", a, {reason})); }
void on_enable(int state) { AppRecord::add(event("BtEnableState", nullptr, {state})); }

}  // namespace

AppRecord::AppRecord() {
  g_record = this;
  record_.size = sizeof(record_);
  record_.LocalDeviceInfo = on_local;
  record_.PairedDeviceInfo = on_paired;
  record_.InquiryStates = on_inquiry;
  record_.PairStates = on_pair_states;
  record_.DiagMessage = on_diag;
  record_.PairingRequest = on_pairing_request;
  record_.SspRequest = on_ssp_request;
  record_.DisconnectReason = on_reason;
  record_.BtEnableState = on_enable;
}

AppRecord::~AppRecord() {
  // A record that is no longer the current one leaves the pointer to its successor alone.
  if (g_record == this) g_record = nullptr;
}

void AppRecord::add(AppEvent e) {
  AppRecord *r = g_record;
  // With no record alive the delivery is dropped.
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(r->mu_);
    r->events_.push_back(std::move(e));
  }
  // Waiters may want different slots, so all are woken, after the lock is released so they need
  // not block on it.
  r->changed_.notify_all();
}

std::vector<AppEvent> AppRecord::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<AppEvent> AppRecord::events_of(const std::string &slot) const {
  std::vector<AppEvent> out;
  // Filters a snapshot, so the mutex is not held during the scan.
  for (const AppEvent &e : events())
    if (e.slot == slot) out.push_back(e);
  return out;
}

bool AppRecord::wait_for(const std::string &slot, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Deliveries made before the call count too, back to the last clear(), so a wait that starts
  // late still succeeds. Gives false if the limit passes first.
  return changed_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const AppEvent &e : events_) n += e.slot == slot;
    return n >= count;
  });
}

std::optional<AppEvent> AppRecord::wait_event(const std::string &slot, const std::vector<int64_t> &values,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<AppEvent> found;
  changed_.wait_for(lock, limit, [&] {
    for (const AppEvent &e : events_) {
      // The size test keeps std::equal from reading past the event's values. Wanting {2} matches
      // {2, 0} but not {0, 2}, and an empty list matches any delivery of the slot.
      if (e.slot != slot || e.values.size() < values.size()) continue;
      if (std::equal(values.begin(), values.end(), e.values.begin())) {
        found = e;
        return true;
      }
    }
    return false;
  });
  // Empty after a timeout, which is why the result of the wait itself is not used.
  return found;
}

void AppRecord::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

std::string AppRecord::text(const uint8_t *a) {
  // Six pairs of digits and five colons make 17 characters, plus the terminator.
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

}  // namespace qxtest
