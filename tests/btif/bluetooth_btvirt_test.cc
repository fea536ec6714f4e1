// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=600
// The product's way in on the emulated controller: the top HAL table got
// from bluetooth__get_bluetooth_interface, init with a recording adapter
// table, the recording OS call-out table, enable with the adapter's
// properties, the scan mode, and disable, cleanup, init and enable again in
// the same process. A second stack in a process of its own on the same
// btvirt is the peer: it discovers this one through its own top table, and
// this one reads its services and service records, with the ACL states of
// the link that opens and the peer's signal strength.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "boot_root.h"
#include "bt_status.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "l2c_api.h"
#include "log_capture.h"
#include "thread_timers.h"
#include "os_callouts_recorder.h"
#include "qx_paths.h"
#include "sdp_api.h"
#include "sdp_test_records.h"
#include "stack_host.h"
#include "stack_pair.h"
#include "store_rig.h"
#include "temp_dir.h"
#include "upio.h"

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

constexpr const char *kChipName = "BCM43241B0";
constexpr uint32_t kUpMs = 30000;
constexpr uint32_t kWaitMs = 20000;

std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}

// The value of the first property of `type` in the reports so far; empty
// when none.
std::optional<std::vector<uint8_t>> reported(const std::string &slot, int type) {
  for (const HalPropertiesReport &r : HalRecorder::reports()) {
    if (r.slot != slot) continue;
    for (const HalProperty &p : r.props)
      if (p.type == type) return p.value;
  }
  return std::nullopt;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

constexpr uint8_t kScn = 5;
constexpr uint8_t kUuid128[16] = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                  0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
constexpr uint8_t kScn128 = 7;
constexpr uint8_t kUuid128Rfcomm[16] = {0x8C, 0xE2, 0x55, 0xC0, 0x20, 0x0A, 0x11, 0xE0,
                                        0xAC, 0x64, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr char kLocalName[] = "Car Head Unit";

// ---- In the peer's process -------------------------------------------------

// -> status(1): a discovery through the peer's own top table.
QXTEST_STACK_CALL(peer_start_discovery) {
  HalRecorder::clear();
  standin_calls_clear();
  return Bytes{static_cast<uint8_t>(bluetooth__get_bluetooth_interface()->start_discovery())};
}
// -> the peer's discovery reports in order, one line each: "state <n>" or
// "found <address> name=<text> cod=<hex> type=<n> rssi=<n>".
QXTEST_STACK_CALL(peer_discovery_log) {
  std::vector<HalPropertiesReport> found;
  for (const HalPropertiesReport &r : HalRecorder::reports())
    if (r.slot == "device_found_cb") found.push_back(r);
  std::string out;
  size_t next = 0;
  for (const Call &c : calls()) {
    if (c.name == "discovery_state_changed_cb") out += "state " + std::to_string(c.arg) + "\n";
    if (c.name != "device_found_cb" || next >= found.size()) continue;
    std::string line = "found";
    for (const HalProperty &p : found[next++].props) {
      uint32_t v = 0;
      memcpy(&v, p.value.data(), std::min<size_t>(p.value.size(), 4));
      char part[300];
      switch (p.type) {
        case BT_PROPERTY_BDADDR: line += " " + addr_text(p.value.data()); break;
        case BT_PROPERTY_BDNAME: line += " name=" + std::string(p.value.begin(), p.value.end()); break;
        case BT_PROPERTY_CLASS_OF_DEVICE: snprintf(part, sizeof(part), " cod=%06x", v); line += part; break;
        case BT_PROPERTY_TYPE_OF_DEVICE: line += " type=" + std::to_string(v); break;
        case BT_PROPERTY_REMOTE_RSSI: line += " rssi=" + std::string(p.value.size() == 1 ? "1byte" : "?"); break;
        default: line += " other=" + std::to_string(p.type); break;
      }
    }
    out += line + "\n";
  }
  return text(out);
}
// -> ok(1): an SPP record on RFCOMM channel 5, a record of a 128-bit
// service class on L2CAP only, and one of another 128-bit class on RFCOMM
// channel 7.
QXTEST_STACK_CALL(peer_records) {
  const bool ok = add_rfcomm_record(0x1101, kScn) && add_record_128(kUuid128, 0, 0x1001) &&
                  add_record_128(kUuid128Rfcomm, kScn128);
  return Bytes{ok};
}

size_t off_task_calls() {
  size_t n = 0;
  for (const Call &c : calls()) n += c.name.find("off the BTIF task") != std::string::npos;
  return n;
}

class ProductWayInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iface_ = bluetooth__get_bluetooth_interface();
    std::string error;
    ASSERT_TRUE(group_.start(&error)) << error;
    front_ = start_boot_root(std::make_unique<BtvirtLink>(group_.btvirt().socket_path()), root_, kChipName, &error);
    ASSERT_NE(front_, nullptr) << error;
    standin_calls_clear();
    HalRecorder::clear();
  }
  void TearDown() override {
    if (__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE) != nullptr) {
      if (btif_is_enabled()) disable();
      iface_->cleanup();
    }
    bt_os_callouts_set(nullptr);
    if (front_) front_->stop();
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    btif_config_reset();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
    // The peer's HCI log; this process writes none.
    EXPECT_EQ(tshark_problems(group_.at(0).btsnoop_path()), std::vector<std::string>{});
  }

  // What the product does at power-on: init with its table, its call-outs
  // right after, then enable; waits for state 1.
  void power_on() {
    const size_t ons = HalRecorder::state_count(BT_STATE_ON);
    ASSERT_EQ(iface_->init(HalRecorder::table()), 0);
    ASSERT_EQ(iface_->set_os_callouts(callouts_.table()), 0);
    ASSERT_EQ(iface_->enable(), 0);
    ASSERT_TRUE(HalRecorder::wait_for_state(BT_STATE_ON, ons + 1, kUpMs)) << log_.dump();
  }
  void disable() {
    const size_t offs = HalRecorder::state_count(BT_STATE_OFF);
    ASSERT_EQ(iface_->disable(), 0);
    ASSERT_TRUE(HalRecorder::wait_for_state(BT_STATE_OFF, offs + 1, kUpMs));
  }
  // The pools as they stand once the BTIF task has handled and freed every
  // hand-over before this one (the state report's own among them): read
  // while a hand-over of the test's holds the task, so each reading counts
  // that one buffer too.
  static PoolUse quiet_pools() {
    struct Gate {
      std::promise<void> entered, release;
      std::shared_future<void> released = release.get_future().share();
    };
    // The handler keeps its own reference: it may still be returning from
    // its wait when this function has returned.
    static std::shared_ptr<Gate> s_gate;
    auto gate = std::make_shared<Gate>();
    s_gate = gate;
    std::future<void> entered = gate->entered.get_future();
    auto hold = [](uint16_t, char *) {
      const std::shared_ptr<Gate> g = s_gate;
      g->entered.set_value();
      g->released.wait();
    };
    EXPECT_EQ(btif_transfer_context(hold, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(entered.wait_for(5s), std::future_status::ready);
    const PoolUse use = pools_in_use();
    gate->release.set_value();
    return use;
  }
  void cleanup() {
    const size_t ended = standin_calls_of("thread_evt_cb") + 1;
    iface_->cleanup();
    EXPECT_EQ(standin_calls_of("thread_evt_cb"), ended);
    EXPECT_EQ(__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE), nullptr);
  }
  // Sets a property and waits for its report.
  HalPropertiesReport set_property(int type, std::vector<uint8_t> value) {
    HalRecorder::clear();
    bt_prop_record_t prop{type, static_cast<int>(value.size()), value.data()};
    EXPECT_EQ(iface_->set_adapter_property(&prop), 0);
    EXPECT_TRUE(HalRecorder::wait_for_slot("adapter_properties_cb", 1, kWaitMs));
    const auto reports = HalRecorder::reports();
    return reports.empty() ? HalPropertiesReport{-1, {}} : reports[0];
  }

  // The peer's HAL reports as lines.
  std::vector<std::string> peer_log() {
    std::vector<std::string> out;
    const auto r = group_.at(0).call("peer_discovery_log");
    if (!r) return out;
    std::string all(r->begin(), r->end());
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<HalEvent> acl_events() { return HalRecorder::events_of("acl_state_changed_cb"); }
  // Waits until the events of `slot` for the peer number `count`.
  bool wait_events(const std::string &slot, size_t count, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (HalRecorder::events_of(slot).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The last remote report about the peer, once `count` have come.
  std::optional<HalPropertiesReport> remote_report(size_t count) {
    if (!HalRecorder::wait_for_slot("remote_device_properties_cb", count, kWaitMs)) return std::nullopt;
    std::optional<HalPropertiesReport> last;
    for (const HalPropertiesReport &r : HalRecorder::reports())
      if (r.slot == "remote_device_properties_cb") last = r;
    return last;
  }

  LogCapture log_;
  StackGroup group_{1};
  std::unique_ptr<ControllerFront> front_;
  TempDir root_;
  RecordingOsCallouts callouts_{false};
  const bt_stack_interface_t *iface_ = nullptr;
};

TEST_F(ProductWayInTest, EnableReportsOnAndTheAdapterPropertiesWithTheDefaultName) {
  power_on();
  EXPECT_EQ(bt_os_callouts_get(), callouts_.table());
  EXPECT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_ON});
  const auto name = reported("adapter_properties_cb", BT_PROPERTY_BDNAME);
  ASSERT_TRUE(name.has_value()) << "the enable reports the adapter's properties";
  EXPECT_EQ(std::string(name->begin(), name->end()).c_str(), std::string("Tessomar")) << "a new store's name";
  EXPECT_EQ(storetest::get_str("Local", "Adapter", "Name"), "Tessomar");

  HalRecorder::clear();
  ASSERT_EQ(iface_->get_adapter_properties(), 0);
  ASSERT_TRUE(HalRecorder::wait_for_slot("adapter_properties_cb", 1, kWaitMs));
  const auto all = HalRecorder::reports();
  ASSERT_EQ(all.size(), 1u);
  std::vector<int> types;
  for (const HalProperty &p : all[0].props) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<int>{BT_PROPERTY_BDADDR, BT_PROPERTY_BDNAME, BT_PROPERTY_ADAPTER_SCAN_MODE,
                                     BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, BT_PROPERTY_ADAPTER_BONDED_DEVICES,
                                     BT_PROPERTY_UUIDS}));
  EXPECT_EQ(all[0].props[2].value, u32_bytes(BT_SCAN_MODE_NONE)) << "scan mode none until set";
  EXPECT_EQ(all[0].props[3].value, u32_bytes(120));
  EXPECT_EQ(off_task_calls(), 0u) << "every callback on the BTIF task";
}

TEST_F(ProductWayInTest, ScanModeTwoIsSetStoredAndReported) {
  power_on();
  const HalPropertiesReport r = set_property(BT_PROPERTY_ADAPTER_SCAN_MODE, u32_bytes(BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.props.size(), 1u);
  EXPECT_EQ(r.props[0].type, BT_PROPERTY_ADAPTER_SCAN_MODE);
  EXPECT_EQ(r.props[0].value, u32_bytes(2));
  HalRecorder::clear();
  ASSERT_EQ(iface_->get_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE), 0);
  ASSERT_TRUE(HalRecorder::wait_for_slot("adapter_properties_cb", 1, kWaitMs));
  EXPECT_EQ(reported("adapter_properties_cb", BT_PROPERTY_ADAPTER_SCAN_MODE), u32_bytes(2));
}

TEST_F(ProductWayInTest, DisableCleanupThenInitAndEnableAgainInTheSameProcess) {
  power_on();
  disable();
  const PoolUse idle = quiet_pools();
  cleanup();
  for (const char *profile : {"handsfree_client", "a2dp_sink", "avrcp_ctrl", "phonebook_access_client", "socket"})
    EXPECT_EQ(iface_->get_profile_interface(profile), nullptr) << "not ready after cleanup";
  EXPECT_EQ(iface_->enable(), 2);

  front_->power_cycle();
  power_on();
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF, BT_STATE_ON}));
  for (const char *profile : {"handsfree_client", "a2dp_sink", "avrcp_ctrl", "phonebook_access_client", "socket"})
    EXPECT_NE(iface_->get_profile_interface(profile), nullptr) << profile;
  disable();
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (quiet_pools() != idle && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quiet_pools(), idle) << "buffers still held after a second cycle";
  cleanup();
  EXPECT_EQ(off_task_calls(), 0u);
}

TEST_F(ProductWayInTest, ThePeerDiscoversThisStackWithItsEirName) {
  power_on();
  std::vector<uint8_t> name(kLocalName, kLocalName + strlen(kLocalName));
  EXPECT_EQ(set_property(BT_PROPERTY_BDNAME, name).status, 0);
  EXPECT_EQ(set_property(BT_PROPERTY_ADAPTER_SCAN_MODE, u32_bytes(BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE)).status, 0);
  uint32_t cod = 0;
  ASSERT_TRUE(run_on_stack([&] { cod = devclass2uint(BTM_ReadDeviceClass()); }));
  BD_ADDR local = {};
  ASSERT_TRUE(run_on_stack([&] { BTM_GetLocalDeviceAddr(local); }));

  RemoteStack &peer = group_.at(0);
  ASSERT_EQ(peer.call("peer_start_discovery"), Bytes{0});
  std::vector<std::string> log;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    log = peer_log();
    if (!log.empty() && log.back() == "state 0") break;
    std::this_thread::sleep_for(200ms);
  }
  char want[400];
  snprintf(want, sizeof(want), "found %s name=%s cod=%06x type=1 rssi=1byte", addr_text(local).c_str(), kLocalName,
           cod == 0 ? 0x1F00 : cod);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "state 1");
  EXPECT_EQ(log.back(), "state 0");
  size_t found = 0;
  for (size_t i = 1; i + 1 < log.size(); ++i) {
    EXPECT_EQ(log[i], want) << "only this stack is discoverable";
    ++found;
  }
  EXPECT_GE(found, 1u) << ::testing::PrintToString(log);
}

TEST_F(ProductWayInTest, ServicesAndServiceRecordsOfThePeerOverTheLinkTheyOpen) {
  power_on();
  RemoteStack &peer = group_.at(0);
  ASSERT_EQ(peer.call("peer_records"), Bytes{1});
  BD_ADDR addr;
  memcpy(addr, peer.address(), BD_ADDR_LEN);
  const std::vector<uint8_t> peer_addr(addr, addr + BD_ADDR_LEN);

  HalRecorder::clear();
  ASSERT_EQ(iface_->get_remote_services(addr), 0);
  auto services = remote_report(1);
  ASSERT_TRUE(services.has_value()) << log_.dump();
  EXPECT_EQ(services->address, peer_addr);
  EXPECT_EQ(services->status, 0);
  ASSERT_EQ(services->props.size(), 1u);
  ASSERT_EQ(services->props[0].type, BT_PROPERTY_UUIDS);
  bt_uuid128_t spp;
  uuid16_to_uuid128(0x1101, &spp);
  auto listed = [](const std::vector<uint8_t> &list, const uint8_t *uuid) {
    for (size_t at = 0; at + 16 <= list.size(); at += 16)
      if (memcmp(&list[at], uuid, 16) == 0) return true;
    return false;
  };
  EXPECT_TRUE(listed(services->props[0].value, spp.uu));
  EXPECT_TRUE(listed(services->props[0].value, kUuid128));
  EXPECT_TRUE(listed(services->props[0].value, kUuid128Rfcomm));
  uint8_t stored[512] = {};
  bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(stored), stored};
  ASSERT_TRUE(run_on_stack([] {}));
  EXPECT_EQ(btif_storage_get_remote_device_property(addr, &prop), 0);
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + prop.len), services->props[0].value) << "stored as reported";

  // The service discovery opened the link: connected, and the peer's
  // version stored.
  ASSERT_TRUE(wait_events("acl_state_changed_cb", 1));
  EXPECT_EQ(acl_events()[0], (HalEvent{"acl_state_changed_cb", peer_addr, {0, 0}}));
  EXPECT_TRUE(check_sdp_bl(addr)) << "the remote version is stored at link up";
  EXPECT_EQ(iface_->get_connection_state(addr), 1) << "up, not encrypted";

  // The peer's RSSI once, then every period until stopped.
  HalRecorder::clear();
  ASSERT_EQ(iface_->get_rssi(addr), 0);
  ASSERT_TRUE(wait_events("signal_strength_rssi_cb", 1, 10s));
  EXPECT_EQ(HalRecorder::events_of("signal_strength_rssi_cb")[0].address, peer_addr);
  ASSERT_EQ(iface_->update_signal_strength(1, 1), 0);
  EXPECT_TRUE(wait_events("signal_strength_rssi_cb", 3, 10s)) << "periodic reads";
  ASSERT_EQ(iface_->update_signal_strength(0, 0), 0);
  for (const HalEvent &e : HalRecorder::events_of("signal_strength_rssi_cb")) EXPECT_EQ(e.address, peer_addr);

  // One service record, many times over: its channel each time, and every
  // pool back where it started.
  bt_uuid128_t serial;
  memcpy(serial.uu, kUuid128Rfcomm, 16);
  PoolUse before{};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) before = pools_in_use();
    HalRecorder::clear();
    ASSERT_EQ(iface_->get_remote_service_record(addr, &serial), 0);
    auto record = remote_report(1);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, 0);
    ASSERT_EQ(record->props.size(), 1u);
    ASSERT_EQ(record->props[0].type, BT_PROPERTY_SERVICE_RECORD);
    bt_service_record_t r;
    ASSERT_EQ(record->props[0].value.size(), sizeof(r));
    memcpy(&r, record->props[0].value.data(), sizeof(r));
    EXPECT_EQ(r.channel, kScn128);
  }
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (pools_in_use() != before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pools_in_use(), before) << "a service record takes nothing out of the pools";

  // A record without RFCOMM has no channel: a failure without a record.
  HalRecorder::clear();
  bt_uuid128_t custom;
  memcpy(custom.uu, kUuid128, 16);
  ASSERT_EQ(iface_->get_remote_service_record(addr, &custom), 0);
  auto none = remote_report(1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 1);
  EXPECT_TRUE(none->props.empty());

  // The link goes when idle: its cause, then disconnected.
  HalRecorder::clear();
  ASSERT_TRUE(run_on_stack([&] { L2CA_SetIdleTimeoutByBdAddr(addr, 0, BT_TRANSPORT_BR_EDR); }));
  ASSERT_TRUE(wait_events("acl_state_changed_cb", 2)) << ::testing::PrintToString(acl_events());
  // The controller reports the termination as the peer's (0x13) or this
  // host's (0x16): that cause, then disconnected.
  const std::vector<HalEvent> down = acl_events();
  ASSERT_EQ(down.size(), 2u) << ::testing::PrintToString(down);
  EXPECT_EQ(down[0].address, peer_addr);
  EXPECT_TRUE(down[0].values == (std::vector<int>{0, BT_ACL_STATE_PEER_USER}) ||
              down[0].values == (std::vector<int>{0, BT_ACL_STATE_LOCAL_CAUSE}))
      << ::testing::PrintToString(down);
  EXPECT_EQ(down[1], (HalEvent{"acl_state_changed_cb", peer_addr, {0, BT_ACL_STATE_DISCONNECTED}}));
  EXPECT_EQ(iface_->get_connection_state(addr), 0);
  EXPECT_EQ(off_task_calls(), 0u);
}

}  // namespace
