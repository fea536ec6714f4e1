// What the tests of the product's managers share: the phones they bond in
// the store rig's root, and the raising of the stack's adapter events over
// the callback table the managers registered with a recording top table
// (RecordingTopTable), on one thread recorded as the BTIF task. The wrapped
// calls that hand the recording table out are in recorded_top_wraps.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "../btif/store_rig.h"
#include "app_record.h"
#include "bluetooth.h"
#include "btif_util.h"
#include "log_capture.h"
#include "plugin_ops_recorder.h"
#include "qx_cbk.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "top_table_recorder.h"

namespace qxtest {

// A phone of the store rig, numbered as storetest::device_address numbers it.
struct StorePhone {
  BD_ADDR addr;
  std::string text;   // lower case, as the store keys it and the recorders write it
  std::string upper;  // the "LastConnect" form
  int number;
};
inline StorePhone store_phone(int n) {
  StorePhone d;
  d.text = storetest::device_address(n);
  str2bd(d.text.c_str(), d.addr);
  d.upper = storetest::upper(d.text);
  d.number = n;
  return d;
}

// A fixture's base that starts and stops the managers and raises the
// stack's events: cb_ is the callback table the managers registered with
// the recording top table.
class ManagersFixture : public ::testing::Test {
 protected:
  // The managers initialised over `top` with the application's callbacks
  // `app`: the paired list at 30 devices, in strict order, test mode off.
  // Call it under ASSERT_NO_FATAL_FAILURE.
  void start_managers(RecordingTopTable &top, const QXBT_CALLBACKS *app) {
    QX_CBK_Init(app);
    ASSERT_EQ(QXMAM_Init(), 0);
    cb_ = top.callbacks();
    ASSERT_NE(cb_, nullptr);
    ASSERT_EQ(QXMDM_SetPairedDeviceNum(30), 0);
    ASSERT_EQ(QXMDM_SetPairedDeviceSoft(0), 0);
    ASSERT_EQ(QXMAM_SetTestMode(0), 0);
  }
  // The adapter off (as the stack reports it) if it is on, the managers
  // deinitialised and the application's callbacks gone.
  void stop_managers() {
    int32_t on = 0;
    QXMAM_GetLocalDevicePower(&on);
    if (on) raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
    EXPECT_EQ(QXMAM_Deinit(), 0);
    QX_CBK_Init(nullptr);
  }
  // Runs `fn` as the BTIF task would: on one thread, recorded as the
  // callback thread.
  void raise(const std::function<void()> &fn) {
    std::thread t([&] {
      cb_->thread_evt_cb(BT_THREAD_ASSOCIATE);
      fn();
    });
    t.join();
  }
  void report_scan_mode(uint32_t mode) {
    bt_prop_record_t p{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode), &mode};
    raise([&] { cb_->adapter_properties_cb(0, 1, &p); });
  }

  const bt_adapter_callbacks_t *cb_ = nullptr;
};

// The adapter and device managers' world: the store in a root of the
// test's own, the recording top table, the application's record, the log
// and the plug-ins' operations recorded, and three phones of the store.
class ManagersWorld : public ManagersFixture {
 protected:
  storetest::StoreRoot root_;
  RecordingTopTable top_;
  AppRecord app_;
  LogCapture log_;
  PluginOpsRecorder ops_;
  StorePhone a_ = store_phone(0xa1), b_ = store_phone(0xb2), c_ = store_phone(0xc3);
};

}  // namespace qxtest
