// A world for the HAL's device management: the whole stack booted through
// the HAL on a scripted controller (the bring-up answered), the product's
// adapter table recorded (hal_recorder.h). Cases enter the device manager's
// events at the HAL's entry points, or play the controller's side through
// script(). Every case starts with the enable's own traffic settled and the
// pools at rest.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boot_root.h"
#include "bt_status.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "controller_front.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "hcidefs.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "temp_dir.h"
#include "upio.h"

namespace haltest {

using qxtest::Bytes;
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

class HalDmWorld : public ::testing::Test {
 protected:
  static constexpr const char *kChipName = "BCM43241B0";

  // Standing answers a world adds to the bring-up's before the stack starts.
  virtual void prepare_script(qxtest::ScriptedController &) {}

  void SetUp() override {
    auto script = std::make_unique<qxtest::ScriptedController>();
    script->answer_bringup();
    prepare_script(*script);
    script_ = script.get();
    std::string error;
    front_ = qxtest::start_boot_root(std::move(script), root_, kChipName, &error);
    ASSERT_NE(front_, nullptr) << error;
    standin_calls_clear();
    qxtest::HalRecorder::clear();
    memset(btif_default_local_name, 0, sizeof(btif_default_local_name));
    ASSERT_TRUE(qxtest::HalRecorder::start_stack());
    ASSERT_TRUE(qxtest::HalRecorder::wait_for_state(BT_STATE_ON, 1, 30000)) << log_.dump();
    // What the enable reported is not the business of these cases.
    sync_btif();
    // The enable's last messages may still be on their way back.
    for (PoolUse before{}; before != qxtest::pools_in_use();) {
      before = qxtest::pools_in_use();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    qxtest::HalRecorder::clear();
    standin_calls_clear();
    idle_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    memset(&pairing_cb, 0, sizeof(pairing_cb));
    qxtest::HalRecorder::stop_stack(30000);
    front_.reset();
    script_ = nullptr;
    btif_config_reset();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  // The controller's side; valid while the front runs.
  qxtest::ScriptedController &script() { return *script_; }

  // Waits until the BTIF task has handled everything handed to it so far,
  // through either mailbox (each is served in order).
  static void sync_btif() {
    static std::atomic<int> done{0};
    const int before = done.load();
    btif_transfer_context([](uint16_t, char *) { done.fetch_add(1); }, 0, nullptr, 0, nullptr);
    contact_transfer_context([](uint16_t, char *) { done.fetch_add(1); }, 0, nullptr, 0, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() < before + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No pool holds more buffers than when the case began (the stack's own
  // traffic may have returned one meanwhile).
  void expect_pools_back() {
    auto within = [this] {
      const PoolUse now = qxtest::pools_in_use();
      for (size_t i = 0; i < now.size(); ++i)
        if (now[i] > idle_[i]) return false;
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!within() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(within()) << "buffers still held: " << ::testing::PrintToString(qxtest::pools_in_use())
                          << " against " << ::testing::PrintToString(idle_);
  }
  void store_remote(const BD_ADDR addr, int type, const void *value, int len) {
    BD_ADDR a;
    memcpy(a, addr, BD_ADDR_LEN);
    bt_prop_record_t prop{type, len, const_cast<void *>(value)};
    ASSERT_EQ(btif_storage_set_remote_device_property(a, &prop), 0);
  }
  std::string stored_name(const BD_ADDR addr) {
    bt_bdname_t name = {};
    bt_prop_record_t prop{BT_PROPERTY_BDNAME, sizeof(name.name), name.name};
    BD_ADDR a;
    memcpy(a, addr, BD_ADDR_LEN);
    if (btif_storage_get_remote_device_property(a, &prop) != 0) return "(none)";
    return std::string(reinterpret_cast<char *>(name.name), static_cast<size_t>(prop.len));
  }
  // A device manager event entered where the device manager hands it over.
  void send_dm(tBTA_DM_SEC_EVT event, const tBTA_DM_SEC &data) {
    tBTA_DM_SEC copy = data;
    bte_dm_evt(event, &copy);
    sync_btif();
  }

  qxtest::TempDir root_;
  std::unique_ptr<qxtest::ControllerFront> front_;
  qxtest::LogCapture log_;
  PoolUse idle_{};

 private:
  qxtest::ScriptedController *script_ = nullptr;
};

}  // namespace haltest
