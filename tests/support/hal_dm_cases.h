// What the tests of the HAL's device management share whether they enter
// the device manager's events at the HAL or play them as the controller's
// HCI traffic: the tables both check, the property values as the HAL
// reports them, the store as a case reads it, and the waits for the BTIF
// task and the pools.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btif_common.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "gki_task_kit.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"
#include "hcidefs.h"
#include "stack_host.h"

namespace haltest {

using qxtest::HalEvent;
using qxtest::PoolUse;

inline std::vector<uint8_t> addr_vec(const uint8_t *a) { return std::vector<uint8_t>(a, a + BD_ADDR_LEN); }

inline HalEvent acl(const uint8_t *addr, int state) {
  return HalEvent{"acl_state_changed_cb", addr_vec(addr), {0, state}};
}

// A 32-bit property value as the HAL reports it (host order).
inline std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}

// An EIR of 240 bytes holding the given fields {type, data}.
inline std::vector<uint8_t> eir_of(const std::vector<std::pair<uint8_t, std::string>> &fields) {
  std::vector<uint8_t> eir(HCI_EXT_INQ_RESPONSE_LEN, 0);
  size_t at = 0;
  for (const auto &[type, data] : fields) {
    eir[at++] = static_cast<uint8_t>(data.size() + 1);
    eir[at++] = type;
    memcpy(&eir[at], data.data(), data.size());
    at += data.size();
  }
  return eir;
}

// The link-down table: an HCI disconnection reason and the link states the
// product hears for it, the cause (if the reason has one) before
// BT_ACL_STATE_DISCONNECTED.
struct LinkDownCase {
  const char *name;
  uint8_t reason;
  std::vector<int> states;
};
inline const std::vector<LinkDownCase> &link_down_cases() {
  static const std::vector<LinkDownCase> kCases = {
      {"LinkLoss", 0x08, {BT_ACL_STATE_LINKLOSS, BT_ACL_STATE_DISCONNECTED}},
      {"AuthenticationFailureHasNoCause", 0x05, {BT_ACL_STATE_DISCONNECTED}},
      {"PageTimeout", 0x04, {BT_ACL_STATE_PAGESCAN_TOUT, BT_ACL_STATE_DISCONNECTED}},
      {"PeerUser", 0x13, {BT_ACL_STATE_PEER_USER, BT_ACL_STATE_DISCONNECTED}},
      {"PeerPowerOff", 0x15, {BT_ACL_STATE_POWER_OFF, BT_ACL_STATE_DISCONNECTED}},
      {"LocalHost", 0x16, {BT_ACL_STATE_LOCAL_CAUSE, BT_ACL_STATE_DISCONNECTED}},
      {"UnknownReason", 0x3E, {BT_ACL_STATE_DISCONNECTED}},
  };
  return kCases;
}

// Waits until the BTIF task has handled everything handed to it so far
// through either mailbox (each is served in order; the contact mailbox, that
// of the discovery's events, one message per wake-up).
inline void sync_btif_mailboxes() {
  qxtest::hal_sync_btif();
  static std::atomic<int> done{0};
  const int before = done.load();
  contact_transfer_context([](uint16_t, char *) { done.fetch_add(1); }, 0, nullptr, 0, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A synchronous reader of the HAL run on the case's thread, as the product
// runs it; the stack task then passes once, so that what the stack does
// next (the next event a case plays) comes after the read.
template <typename Read>
auto hal_read(Read read) {
  auto value = read();
  EXPECT_TRUE(qxtest::run_on_stack([] {}));
  return value;
}

// No pool holds more buffers than `idle` (the stack's own traffic may have
// returned one meanwhile).
inline void expect_pools_within(const PoolUse &idle) {
  auto within = [&idle] {
    const PoolUse now = qxtest::pools_in_use();
    for (size_t i = 0; i < now.size(); ++i)
      if (now[i] > idle[i]) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!within() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(within()) << "buffers still held: " << ::testing::PrintToString(qxtest::pools_in_use())
                        << " against " << ::testing::PrintToString(idle);
}

inline void store_remote(const BD_ADDR addr, int type, const void *value, int len) {
  BD_ADDR a;
  memcpy(a, addr, BD_ADDR_LEN);
  bt_prop_record_t prop{type, len, const_cast<void *>(value)};
  ASSERT_EQ(btif_storage_set_remote_device_property(a, &prop), 0);
}

// The peer's stored name, "(none)" without one.
inline std::string stored_name(const BD_ADDR addr) {
  bt_bdname_t name = {};
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, sizeof(name.name), name.name};
  BD_ADDR a;
  memcpy(a, addr, BD_ADDR_LEN);
  if (btif_storage_get_remote_device_property(a, &prop) != 0) return "(none)";
  return std::string(reinterpret_cast<char *>(name.name), static_cast<size_t>(prop.len));
}

}  // namespace haltest
