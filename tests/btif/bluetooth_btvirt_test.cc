// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=600
// The product's way in on the emulated controller: the top HAL table got
// from bluetooth__get_bluetooth_interface, init with a recording adapter
// table, the recording OS call-out table, enable with the adapter's
// properties, the scan mode, and disable, cleanup, init and enable again in
// the same process. A second stack in a process of its own on the same
// btvirt is the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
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
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "os_callouts_recorder.h"
#include "qx_paths.h"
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
    front_->stop();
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
  cleanup();
  const PoolUse idle = pools_in_use();
  for (const char *profile : {"handsfree_client", "a2dp_sink", "avrcp_ctrl", "phonebook_access_client", "socket"})
    EXPECT_EQ(iface_->get_profile_interface(profile), nullptr) << "not ready after cleanup";
  EXPECT_EQ(iface_->enable(), 2);

  front_->power_cycle();
  power_on();
  EXPECT_EQ(HalRecorder::states(), (std::vector<int>{BT_STATE_ON, BT_STATE_OFF, BT_STATE_ON}));
  for (const char *profile : {"handsfree_client", "a2dp_sink", "avrcp_ctrl", "phonebook_access_client", "socket"})
    EXPECT_NE(iface_->get_profile_interface(profile), nullptr) << profile;
  disable();
  cleanup();
  EXPECT_EQ(pools_in_use(), idle) << "buffers still held after a second cycle";
  EXPECT_EQ(off_task_calls(), 0u);
}

}  // namespace
