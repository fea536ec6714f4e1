// ctest: LABELS=tsan TIMEOUT=240
// ctest: WRAP=bluetooth__get_bluetooth_interface,btsock_thread_create,btsock_thread_post_cmd
// The adapter and device managers over a recording top table (the stack's
// own is shown on btvirt elsewhere), with the real profile manager over
// recording plug-in operations, the real store in a root of the test's own
// and a recording application record; the stack's adapter events are
// raised through the callback table the managers registered, on a thread
// recorded as the BTIF task: power on and off, the local device, names,
// scan modes, EIR UUIDs, test modes, the status-to-reason table, the paired
// list with its order and limit, pairing requests and answers, bond and link
// events, per-device settings, the inquiry with its own duration and its
// results, and the controller failures' HCI log.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_record.h"
#include "bte_conf.h"
#include "btif_product_config.h"
#include "btif_util.h"
#include "log_capture.h"
#include "managers_fixture.h"
#include "plugin_ops_recorder.h"
#include "qx_cbk.h"
#include "qxbt.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "qxm_pm.h"
#include "recorded_top_wraps.h"
#include "top_table_recorder.h"

using namespace std::chrono_literals;
using qxtest::AppEvent;
using qxtest::AppRecord;
using qxtest::PluginOpsRecorder;
using qxtest::RecordingTopTable;

namespace {

using Device = qxtest::StorePhone;
// Called like a function: device(0x100 + i) gives a phone for that number. The number and the
// address belong together, since storetest_number below gets it back from the last two address
// bytes.
constexpr auto device = qxtest::store_phone;
// The address of all 0xFF bytes stands for no particular device. Its effect depends on the entry:
// pairing and the per-device profile mask refuse it with 7, deleting takes it as every bond, and
// the call reaction settings take it as the adapter-wide value.
const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Keeps the first value of each event, in order. An event without values gives -1 instead of being
// skipped, so the result is as long as the event list and a comparison also checks how many events
// came.
std::vector<int64_t> values_of(const std::vector<AppEvent> &events) {
  std::vector<int64_t> v;
  for (const AppEvent &e : events) v.push_back(e.values.empty() ? -1 : e.values[0]);
  return v;
}

// Fixture that brings the managers up over the recorders with the adapter still off; a test that
// needs it on calls power_on. Tests then drive two sides: the QXMAM and QXMDM entries as the
// application would, and the cb_ table through raise as the stack would. Answers recur as numbers:
// 0 done, 2 not possible in this state, 5 already so, 7 bad argument.
class Managers : public qxtest::ManagersWorld {
 protected:
  void SetUp() override {
    // The store has to be up before the managers, because their initialisation reads the
    // reconnection keys from it.
    ASSERT_TRUE(btif_config_init());
    // A fatal assertion inside a helper only returns from that helper, so the macro is needed to
    // stop SetUp as well. The journals are emptied afterwards because many tests compare a whole
    // journal, and the calls of the initialisation would otherwise stand in front.
    ASSERT_NO_FATAL_FAILURE(start_managers(top_, app_.record()));
    top_.clear();
    app_.clear();
  }
  void TearDown() override { stop_managers(); }

  // Hands the records to the adapter properties callback on the BTIF thread, with status 0. The
  // vector is taken by value because the callback wants a pointer it may write through, but the
  // records still point into the caller's buffers, which must live until this returns.
  void report(std::vector<bt_prop_record_t> props) {
    raise([&] { cb_->adapter_properties_cb(0, static_cast<int>(props.size()), props.data()); });
  }
  // Adapter on and visible, as the stack reports it.
  void power_on() {
    // Enabling only asks the stack; the state report sets the power flag, and the connectable
    // report then sets the user power flag. Both are needed for a fully on adapter. The journals
    // are cleared last, so a test sees only what it causes itself.
    ASSERT_EQ(QXMAM_Enable(), 0);
    raise([&] { cb_->adapter_state_changed_cb(BT_STATE_ON); });
    report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
    top_.clear();
    app_.clear();
  }
  int32_t power() {
    // Starts at -1, which is neither on nor off, so a getter that writes nothing fails the
    // comparison with 0 or 1.
    int32_t v = -1;
    QXMAM_GetLocalDevicePower(&v);
    return v;
  }
  // Reads a flag separate from power(): it follows the scan mode reports and drops as soon as a
  // disable is accepted, whereas power() waits for the stack's state report.
  int32_t user_power() {
    int32_t v = -1;
    QXMAM_GetLocalUserPower(&v);
    return v;
  }
  void bond(const Device &d, const std::string &name) {
    // The bond is stored under the device's number and the name under its address, so both reach
    // the same device only if the number is the one its address was built from. The stored name is
    // what the connection-ordered paired list shows.
    storetest::store_bond(storetest_number(d));
    QXBT_set_Device_config_str(&d.addr, "Name", name.c_str());
  }
  // Joins the last two address bytes, high byte first: an address ending in 01:05 gives 0x01 << 8
  // | 0x05 = 0x105, and one ending in 00:a1 gives 0xa1.
  static int storetest_number(const Device &d) { return d.addr[4] << 8 | d.addr[5]; }
};

// ---- Before QXMAM_Init ----

TEST(ManagersNotInitialised, EveryEntryAnswersNotReadyWithItsLine) {
  // This is a plain TEST with recorders of its own, not the fixture, because the fixture would
  // initialise the managers and the case under test would be gone.
  RecordingTopTable top;
  qxtest::LogCapture log;
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x00, 0xa1};
  int32_t out = 0;
  char buffer[16];
  // The arguments are well formed (a name with its true length, a UUID of 36 characters, a real
  // peer address), so the answer 2 comes from the missing initialisation and not from an argument
  // check, which would answer 7.
  const std::vector<std::pair<const char *, std::function<int()>>> calls = {
      {"QXMAM_Deinit", [] { return QXMAM_Deinit(); }},
      {"QXMAM_Enable", [] { return QXMAM_Enable(); }},
      {"QXMAM_Disable", [] { return QXMAM_Disable(); }},
      {"QXMAM_SetAddr", [&] { return QXMAM_SetAddr(&peer); }},
      {"QXMAM_SetScanMode", [] { return QXMAM_SetScanMode(1); }},
      {"QXMAM_GetScanMode", [&] { return QXMAM_GetScanMode(&out); }},
      {"QXMAM_GetLocalDeviceInfo", [] { return QXMAM_GetLocalDeviceInfo(); }},
      {"QXMAM_SetLocalDeviceName", [] { return QXMAM_SetLocalDeviceName(3, "car"); }},
      {"QXMAM_SetInquiryTimeout", [] { return QXMAM_SetInquiryTimeout(5); }},
      {"QXMAM_InquiryDevice", [] { return QXMAM_InquiryDevice(1); }},
      {"QXMAM_SetSSPMode", [] { return QXMAM_SetSSPMode(1); }},
      {"QXMAM_SetHciDump", [] { return QXMAM_SetHciDump(1); }},
      {"QXMAM_SetAudioDevice", [] { return QXMAM_SetAudioDevice("null"); }},
      {"QXMAM_GetRingPath", [&] { return QXMAM_GetRingPath(buffer, sizeof buffer); }},
      {"QXMAM_SetTestMode", [] { return QXMAM_SetTestMode(1); }},
      {"QXMAM_SetBrEdrTestMode", [] { return QXMAM_SetBrEdrTestMode(0, 2402, 0, 0, 0); }},
      {"QXMAM_SetBleTestMode", [] { return QXMAM_SetBleTestMode(0, 2402); }},
      {"QXMAM_EIR_UUID_ADD", [] { return QXMAM_EIR_UUID_ADD("0000110a-0000-1000-8000-00805f9b34fb"); }},
      {"QXMDM_PairRemoteDevice", [&] { return QXMDM_PairRemoteDevice(&peer); }},
      {"QXMDM_DeletePairedDevice", [&] { return QXMDM_DeletePairedDevice(&peer); }},
      {"QXMDM_SetPairedDeviceNum", [] { return QXMDM_SetPairedDeviceNum(3); }},
      {"QXMDM_GetPairedDeviceInfo", [] { return QXMDM_GetPairedDeviceInfo(); }},
      {"QXMDM_SspReply", [&] { return QXMDM_SspReply(&peer, 1); }},
      {"QXMDM_PinReply", [&] { return QXMDM_PinReply(&peer, 1, 4, "1234"); }},
      {"QXMDM_SetRemoteDeviceProfile", [&] { return QXMDM_SetRemoteDeviceProfile(&peer, 1); }},
      {"QXMDM_GetRemoteDeviceProfile", [&] { return QXMDM_GetRemoteDeviceProfile(&peer, &out); }},
      {"QXMDM_SetCallAutoReaction", [&] { return QXMDM_SetCallAutoReaction(&peer, 1); }},
      {"QXMDM_SetAutoReconnection", [] { return QXMDM_SetAutoReconnection(2); }},
      {"QXMDM_UpdateRssi", [] { return QXMDM_UpdateRssi(1, 2); }},
  };
  for (const auto &[name, call] : calls) {
    log.clear();
    EXPECT_EQ(call(), 2) << name;
    // The log line is matched in two pieces, the name with its opening bracket and the text after
    // the closing one, so the argument text printed between them is left open. The log is cleared
    // before each call, so a line from an earlier entry cannot satisfy the check.
    EXPECT_TRUE(log.contains(std::string("tivra_ADM ") + name + "(")) << name << log.dump();
    EXPECT_TRUE(log.contains("): bt_interface is NULL\n")) << name << log.dump();
  }
  // An empty journal after the whole table shows that none of the refused calls got as far as the
  // stack.
  EXPECT_EQ(top.journal(), std::vector<std::string>{});
  // The plain reads answer from the store at any time.
  EXPECT_EQ(QXMDM_GetPairedDeviceNum(&out), 0);
  unsigned char seconds = 0;
  EXPECT_EQ(QXMAM_GetInquiryTimeout(&seconds), 0);
}

// ---- Power ----

TEST_F(Managers, InitRegistersTheTablesAndReadsTheReconnectionKeys) {
  EXPECT_EQ(top_.os_callouts(), &callouts);
  EXPECT_EQ(callouts.size, sizeof(BtOsCallouts));
  EXPECT_EQ(cb_->size, sizeof(bt_adapter_callbacks_t));
  // A second initialisation is answered 0 and only logged; the tables registered by the first one
  // stay in use.
  EXPECT_EQ(QXMAM_Init(), 0) << "already initialised";
  EXPECT_TRUE(log_.contains("): already init\n"));
  // The keys are read during initialisation only after a deinit, since a repeated init returns
  // early. Three different numbers are stored so that a value read from the wrong key would show.
  ASSERT_EQ(QXMAM_Deinit(), 0);
  ASSERT_TRUE(QXBT_set_Adpter_config_int("Reconnect", 7));
  ASSERT_TRUE(QXBT_set_Adpter_config_int("Linkloss", 9));
  ASSERT_TRUE(QXBT_set_Adpter_config_int("ReconnectPeriod", 11));
  top_.clear();
  ASSERT_EQ(QXMAM_Init(), 0);
  EXPECT_EQ(top_.journal(), (std::vector<std::string>{"init", "set_os_callouts"}));
  int32_t v = 0;
  EXPECT_EQ(QXMDM_GetAutoReconnection(&v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(QXMDM_GetLinklossReconnection(&v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(QXMDM_GetAutoReconnectionPeriod(&v), 0);
  EXPECT_EQ(v, 11);
  // A failing HAL init is answered unchanged.
  ASSERT_EQ(QXMAM_Deinit(), 0);
  // The recorder now answers 5 to the init call, and QXMAM_Init has to pass that number on instead
  // of turning it into an error of its own.
  top_.set_result("init", 5);
  EXPECT_EQ(QXMAM_Init(), 5);
  top_.set_result("init", 0);
}

TEST_F(Managers, PowerOnAndOff) {
  ASSERT_EQ(QXMAM_Enable(), 0);
  // A successful enable is only a request. The flag stays 0 until the stack reports BT_STATE_ON
  // through the callback.
  EXPECT_EQ(power(), 0) << "the flag follows the state report";
  pthread_t btif{};
  raise([&] {
    // The identity of the reporting thread is kept so that the application's event can be compared
    // with it below: BtEnableState has to be delivered on that same thread, without a hop to
    // another one.
    btif = pthread_self();
    cb_->adapter_state_changed_cb(BT_STATE_ON);
  });
  EXPECT_EQ(power(), 1);
  EXPECT_EQ(user_power(), 0);
  // The on report starts the profile manager, which asks the stack for one interface per plug-in
  // id and initialises each plug-in once. Comparing with plugin_ids() keeps the check right when a
  // plug-in is added.
  EXPECT_EQ(top_.calls("get_profile_interface").size(), qxtest::plugin_ids().size()) << "the profile manager is up";
  EXPECT_EQ(ops_.calls("init").size(), qxtest::plugin_ids().size());
  // The managers ask for the connectable scan mode by themselves on power-on: property 7 is the
  // scan mode and 1 is connectable. The user power flag stays 0 until the stack reports that mode
  // back.
  EXPECT_EQ(top_.calls("set_adapter_property"), std::vector<std::string>{"set_adapter_property 7 1"});
  auto enabled = app_.events_of("BtEnableState");
  // BtEnableState carries 0 for on and 1 for off, the reverse of the power flag. The pair {0, 1}
  // checked later is therefore one power-on followed by one power-off.
  ASSERT_EQ(values_of(enabled), std::vector<int64_t>{0});
  EXPECT_TRUE(pthread_equal(enabled[0].thread, btif));
  EXPECT_FALSE(log_.contains("is not btif thread")) << log_.dump();
  report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
  EXPECT_EQ(user_power(), 1);
  EXPECT_EQ(QXMAM_Enable(), 5);
  EXPECT_TRUE(log_.contains("): power on already\n"));

  top_.clear();
  ASSERT_EQ(QXMAM_Disable(), 0);
  // The user power flag falls when the disable is accepted, before the stack has reported
  // anything. The power flag falls only with the BT_STATE_OFF report below, so between the two
  // points the flags differ.
  EXPECT_EQ(user_power(), 0);
  EXPECT_EQ(top_.calls("disable"), std::vector<std::string>{"disable"});
  EXPECT_FALSE(ops_.calls("disconnect").empty()) << "every profile is asked to disconnect";
  raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
  EXPECT_EQ(power(), 0);
  EXPECT_EQ(values_of(app_.events_of("BtEnableState")), (std::vector<int64_t>{0, 1}));
  // The plug-ins are taken down in two steps: disconnects are asked for during the disable, and
  // each plug-in has its deinit by the time the off report has been handled.
  EXPECT_EQ(ops_.calls("deinit").size(), qxtest::plugin_ids().size());
  EXPECT_EQ(QXMAM_Disable(), 5);
  EXPECT_TRUE(log_.contains("): power off already\n"));
}

TEST_F(Managers, DeinitWhileOnWaitsForThePowerOffAndInitWorksAgain) {
  power_on();
  // QXMAM_Deinit blocks this thread until the adapter is off, so the report has to come from
  // another one. That thread first waits for the recorded disable, then 50 ms more so that the
  // deinit is likely to be waiting already when the report arrives.
  std::thread btif([&] {
    while (top_.calls("disable").empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cb_->adapter_state_changed_cb(BT_STATE_OFF);
  });
  EXPECT_EQ(QXMAM_Deinit(), 0);
  btif.join();
  EXPECT_EQ(power(), 0);
  // The cleanup call must be the last one recorded: it may only follow the off report, once the
  // stack has finished its own shutdown.
  EXPECT_EQ(top_.journal().back(), "cleanup");
  EXPECT_EQ(QXMAM_Enable(), 2);
  ASSERT_EQ(QXMAM_Init(), 0);
  // The new initialisation registers the callback table again, and the fixture's pointer is
  // fetched anew so that power_on raises its events through the current table.
  cb_ = top_.callbacks();
  power_on();
  EXPECT_EQ(power(), 1);
}

// ---- Local device ----

TEST_F(Managers, AddressIsStoredOnlyWhileOffAndReadBackAtItsExactLength) {
  const BD_ADDR addr = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13};
  ASSERT_EQ(QXMAM_SetAddr(&addr), 0);
  char text[32];
  int size = sizeof text;
  // The size is passed by pointer, so it is set to the buffer's size again before each further
  // read.
  ASSERT_EQ(QXBT_get_Adpter_config_str("Address", text, &size), 1);
  EXPECT_STREQ(text, "00:1A:7D:DA:71:13");
  EXPECT_EQ(QXMAM_SetAddr(nullptr), 7);
  // Rows that fail leave want at zeros. As the output is filled with 0x55 before each call, a
  // match shows that QXMAM_GetAddr clears the address on failure and does not merely leave it
  // alone.
  struct Row {
    const char *stored;
    int result;
    BD_ADDR want;
  };
  // A stored address needs exactly 17 characters, six pairs and five colons, in either case. The
  // second row has 16 and the third 18, and both give 1 rather than a shortened or partly read
  // address.
  const Row rows[] = {
      {"00:1a:7D:da:71:14", 0, {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x14}},
      {"00:1a:7d:da:71:1", 1, {}},
      {"00:1a:7d:da:71:144", 1, {}},
  };
  for (const Row &r : rows) {
    ASSERT_TRUE(QXBT_set_Adpter_config_str("Address", r.stored));
    BD_ADDR out;
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(QXMAM_GetAddr(&out), r.result) << r.stored;
    EXPECT_EQ(memcmp(out, r.want, 6), 0) << r.stored;
  }
  power_on();
  const BD_ADDR other = {1, 2, 3, 4, 5, 6};
  // Storing is refused with 2 while the adapter is on. The store still holds the last row's text
  // afterwards, so the refused address was not written either.
  EXPECT_EQ(QXMAM_SetAddr(&other), 2);
  EXPECT_TRUE(log_.contains("): BT is Enable\n"));
  size = sizeof text;
  QXBT_get_Adpter_config_str("Address", text, &size);
  EXPECT_STREQ(text, "00:1a:7d:da:71:144");
}

TEST_F(Managers, LocalDeviceInfoOffFromTheStoreAndOnFromTheAdapter) {
  // With the adapter off the answer comes from the store, and it needs a stored address of the
  // right length; without one the call gives 2 and the application is told nothing.
  EXPECT_EQ(QXMAM_GetLocalDeviceInfo(), 2) << "no address stored";
  ASSERT_TRUE(QXBT_set_Adpter_config_str("Address", "00:1A:7D:DA:71:1"));
  EXPECT_EQ(QXMAM_GetLocalDeviceInfo(), 2) << "wrong length";
  EXPECT_TRUE(app_.events_of("LocalDeviceInfo").empty());
  ASSERT_TRUE(QXBT_set_Adpter_config_str("Address", "00:1A:7D:DA:71:13"));
  ASSERT_TRUE(QXBT_set_Adpter_config_str("Name", "Head Unit"));
  ASSERT_EQ(QXMAM_GetLocalDeviceInfo(), 0);
  auto info = app_.events_of("LocalDeviceInfo");
  ASSERT_EQ(info.size(), 1u);
  // The off-line report carries scan mode 3, while the report taken from the running adapter
  // further down carries the mode the adapter gave.
  EXPECT_EQ(info[0].info.scan_mode, 3u);
  EXPECT_EQ(info[0].info.name_len, 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info[0].info.name)), "Head Unit");
  const BD_ADDR want = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13};
  EXPECT_EQ(memcmp(info[0].info.address, want, 6), 0);

  power_on();
  ASSERT_EQ(QXMAM_GetLocalDeviceInfo(), 0);
  // With the adapter on the call only asks the stack for its properties. The application gets its
  // report later, when the stack answers through the properties callback.
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"get_adapter_properties"});
  BD_ADDR addr = {0x00, 0xaa, 0x01, 0x00, 0x00, 0x42};
  uint32_t mode = 2;
  std::string name(300, 'n');  // longer than a name can be
  report({{BT_PROPERTY_BDADDR, 6, addr},
          {BT_PROPERTY_BDNAME, static_cast<int>(name.size()), name.data()},
          {BT_PROPERTY_ADAPTER_SCAN_MODE, 4, &mode}});
  info = app_.events_of("LocalDeviceInfo");
  ASSERT_EQ(info.size(), 1u) << "one report for the three properties";
  EXPECT_EQ(info[0].info.scan_mode, 2u);
  // A name is cut to 248 bytes: the 300 given here come out as 248.
  EXPECT_EQ(info[0].info.name_len, 248);
  EXPECT_EQ(memcmp(info[0].info.address, addr, 6), 0);
}

TEST_F(Managers, NameSentWhileOnStoredWhileOffAndBadArgumentsRefused) {
  // The length 8 is one more than the seven characters of the text; what is stored ends at the
  // terminator.
  ASSERT_EQ(QXMAM_SetLocalDeviceName(8, "Car Kit"), 0);
  EXPECT_TRUE(log_.contains("): Set local name successfully before enabling\n"));
  char text[64];
  int size = sizeof text;
  ASSERT_EQ(QXBT_get_Adpter_config_str("Name", text, &size), 1);
  EXPECT_STREQ(text, "Car Kit");
  EXPECT_EQ(QXMAM_SetLocalDeviceName(3, nullptr), 7);
  EXPECT_EQ(QXMAM_SetLocalDeviceName(-1, "Other"), 7);
  size = sizeof text;
  QXBT_get_Adpter_config_str("Name", text, &size);
  EXPECT_STREQ(text, "Car Kit") << "nothing stored for a refused name";
  power_on();
  EXPECT_EQ(QXMAM_SetLocalDeviceName(3, nullptr), 7);
  EXPECT_EQ(QXMAM_SetLocalDeviceName(-5, "Car"), 7);
  // Refused names are checked in both states because the paths differ: off they would reach the
  // store, on they would reach the stack.
  EXPECT_EQ(top_.journal(), std::vector<std::string>{}) << "no HAL call for a refused name";
  // The bytes sent end at the terminator, whatever length was given.
  ASSERT_EQ(QXMAM_SetLocalDeviceName(40, "Car"), 0);
  // The shorter of the given length and the text wins: 40 with "Car" sends 3 bytes, and 2 with
  // "Car" sends "Ca".
  ASSERT_EQ(QXMAM_SetLocalDeviceName(2, "Car"), 0);
  EXPECT_EQ(top_.calls("set_adapter_property"),
            (std::vector<std::string>{"set_adapter_property 1 3 Car", "set_adapter_property 1 2 Ca"}));
}

TEST_F(Managers, ScanModeTableAndTheHold) {
  EXPECT_EQ(QXMAM_SetScanMode(1), 2) << "off";
  power_on();
  struct Row {
    int32_t mode;
    const char *sent;
  };
  // Modes 0 and 4 send the same value 0 to the stack. They differ only in what the managers
  // remember: mode 4 sets the hold, which is why it is the last row and is still in force for the
  // report that follows.
  const Row rows[] = {{0, "set_adapter_property 7 0"},
                      {1, "set_adapter_property 7 1"},
                      {2, "set_adapter_property 7 2"},
                      {4, "set_adapter_property 7 0"}};
  for (const Row &r : rows) {
    top_.clear();
    EXPECT_EQ(QXMAM_SetScanMode(r.mode), 0) << r.mode;
    EXPECT_EQ(top_.journal(), std::vector<std::string>{r.sent}) << r.mode;
  }
  // The hold keeps the user power flag when the mode-0 report comes.
  report_scan_mode(BT_SCAN_MODE_NONE);
  // The last request was mode 4, so a report of no scanning leaves the flag at 1. After a plain
  // mode 0 the same report clears it, and a connectable and discoverable report sets it again.
  EXPECT_EQ(user_power(), 1);
  ASSERT_EQ(QXMAM_SetScanMode(0), 0);
  report_scan_mode(BT_SCAN_MODE_NONE);
  EXPECT_EQ(user_power(), 0);
  report_scan_mode(BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE);
  EXPECT_EQ(user_power(), 1);
  EXPECT_TRUE(log_.contains("): scan mode in connectable, discoverable\n"));
  int32_t mode = -1;
  EXPECT_EQ(QXMAM_GetScanMode(&mode), 0);
  EXPECT_EQ(mode, 2);
}

TEST_F(Managers, EirUuidsOfExactly36Characters) {
  const std::string uuid = "0000110a-0000-1000-8000-00805f9b34fb";
  ASSERT_EQ(uuid.size(), 36u);
  // The adapter is off throughout this test, so the UUID entries work without a power-on. Only the
  // first 36 characters are passed on, which is why the text with "trailing" is recorded as the
  // bare UUID.
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(uuid.c_str()), 0);
  EXPECT_EQ(QXMAM_EIR_UUID_REMOVE(uuid.c_str()), 0);
  EXPECT_EQ(QXMAM_EIR_UUID_ADD((uuid + "trailing").c_str()), 0);
  top_.set_result("eir_uuid_add", 7);
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(uuid.c_str()), 7) << "the HAL's answer";
  EXPECT_EQ(top_.journal(), (std::vector<std::string>{"eir_uuid_add " + uuid, "eir_uuid_remove " + uuid,
                                                      "eir_uuid_add " + uuid, "eir_uuid_add " + uuid}));
  top_.clear();
  // A shorter text in a buffer of its own size: ASan sees any read past it.
  const std::string short_text = uuid.substr(0, 35);
  // Holds 35 characters and the terminator, 36 bytes in all, so a check that read the 37th byte,
  // where a full UUID has its terminator, would leave the allocation.
  std::vector<char> exact(short_text.begin(), short_text.end());
  exact.push_back('\0');
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(exact.data()), 7);
  EXPECT_EQ(QXMAM_EIR_UUID_REMOVE(exact.data()), 7);
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(nullptr), 7);
  // The recorder is still set to answer 7 for an added UUID, the same number as a refused
  // argument. Only the empty journal tells that the short and null texts were turned away before
  // the stack was called.
  EXPECT_EQ(top_.journal(), std::vector<std::string>{});
}

// ---- Test modes and reasons ----

TEST_F(Managers, TestModes) {
  power_on();
  // Two conditions guard the test modes. The radio tests need the test mode to be set, and the
  // test mode itself can be changed only while the adapter is off, so the on report has to be
  // undone before QXMAM_SetTestMode(1) succeeds.
  EXPECT_EQ(QXMAM_SetBrEdrTestMode(0, 2402, 0, 0, 0), 2) << "not in test mode";
  EXPECT_TRUE(log_.contains("): not in dut mode\n"));
  EXPECT_EQ(QXMAM_SetTestMode(1), 2) << "on";
  raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
  ASSERT_EQ(QXMAM_SetTestMode(1), 0);
  ASSERT_EQ(QXMAM_Enable(), 0);
  ops_.clear();
  top_.clear();
  raise([&] { cb_->adapter_state_changed_cb(BT_STATE_ON); });
  // In test mode the on report takes another path: the adapter is made connectable and
  // discoverable (2 rather than 1), the stack's test mode is switched on, and the profile manager
  // is not started.
  EXPECT_EQ(top_.journal(), (std::vector<std::string>{"set_adapter_property 7 2", "dut_mode_configure 1"}));
  EXPECT_TRUE(ops_.calls("init").empty()) << "no profiles in test mode";
  EXPECT_TRUE(app_.wait_event("DiagMessage", {1025}, 1s).has_value());
  top_.clear();
  struct Row {
    uint32_t mode;
    int32_t frequency;
    uint32_t power;
    int result;
    const char *sent;  // nullptr: nothing
  };
  // Rows at the edges: mode 3, power 7 and 2480 pass, while 4, 8 and 2481 are refused with 7 and
  // send nothing. Frequency 0 passes. So does 2402 with bit 15 set, and it is forwarded unchanged:
  // 32768 + 2402 = 35170.
  const Row rows[] = {
      {0, 2402, 0, 0, "dut_mode_set_rf_test 2402 0 0 1 2"},
      {3, 2480, 7, 0, "dut_mode_set_rf_test 2480 3 7 1 2"},
      {0, 0x8000 | 2402, 0, 0, "dut_mode_set_rf_test 35170 0 0 1 2"},
      {0, 0, 0, 0, "dut_mode_set_rf_test 0 0 0 1 2"},
      {0, 2481, 0, 7, nullptr},
      {0, 2402, 8, 7, nullptr},
      {4, 2402, 0, 7, nullptr},
  };
  for (const Row &r : rows) {
    top_.clear();
    // The recorded order is frequency, mode, power and then the last two arguments, so it differs
    // from the order of the call. The fixed 1 and 2 show that those two are passed on and not
    // swapped.
    EXPECT_EQ(QXMAM_SetBrEdrTestMode(r.mode, r.frequency, r.power, 1, 2), r.result) << r.frequency;
    EXPECT_EQ(top_.journal(), r.sent ? std::vector<std::string>{r.sent} : std::vector<std::string>{}) << r.frequency;
  }
  // LE tests: the checks first, then the stack's missing LE test slot.
  EXPECT_EQ(QXMAM_SetBleTestMode(0, 0), 6);
  EXPECT_EQ(QXMAM_SetBleTestMode(1, 2402), 6);
  // Bad arguments give 7 although even good ones end in 6, which shows that the checks run before
  // the missing slot is noticed. 2401 and 2481 lie just outside the frequency range, and mode 3 is
  // refused with a valid frequency.
  EXPECT_EQ(QXMAM_SetBleTestMode(2, 2481), 7);
  EXPECT_EQ(QXMAM_SetBleTestMode(1, 2401), 7);
  EXPECT_EQ(QXMAM_SetBleTestMode(3, 2402), 7);
  raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
  // The off report comes first because the test mode cannot be changed while the adapter is on.
  ASSERT_EQ(QXMAM_SetTestMode(0), 0);
}

TEST_F(Managers, StatusToReasonTable) {
  // The index is the stack's status and the entry is the reason, for 0 to 20; 256 stands for a
  // status without a reason of its own. Status 9, for example, gives 4, the reason the bond state
  // test expects for a bond that ended with status 9.
  const int reasons[] = {0, 256, 256, 7, 256, 256, 256, 256, 256, 4, 8, 5, 256, 256, 257, 258, 259, 19, 22, 260, 256};
  for (int status = 0; status <= 20; ++status) EXPECT_EQ(QXMAM_BtStatus2DiscReason(status), reasons[status]) << status;
  log_.clear();
  QXMAM_BtStatus2DiscReason(13);
  // Status 13 falls to the default case and 14 is the first after it with a case of its own, so
  // the two log lines mark that border.
  EXPECT_TRUE(log_.contains("): case default\n"));
  QXMAM_BtStatus2DiscReason(14);
  EXPECT_TRUE(log_.contains("): BT_STATUS_HOST_TIMEOUT\n"));
}

// ---- The paired list ----

struct BondedAnswer {
  // Builds the stack's answer for the bonded devices as two parallel byte blocks: six bytes per
  // address and 249 per name, entry i of one belonging to entry i of the other.
  std::vector<uint8_t> addrs;
  std::vector<uint8_t> names;
  // The records point into the two vectors. The answer must outlive the report, and a later add
  // may move the data, so props() is called afresh for each report.
  std::vector<bt_prop_record_t> props() {
    return {{BT_PROPERTY_ADAPTER_BONDED_DEVICES, static_cast<int>(addrs.size()), addrs.data()},
            {BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES, static_cast<int>(names.size()), names.data()}};
  }
  void add(const Device &d, const std::string &name) {
    addrs.insert(addrs.end(), d.addr, d.addr + 6);
    // Each name takes a fixed field of 249 zeroed bytes, so a name of up to 248 characters keeps
    // its terminator. The copy has no bound of its own; a longer name must not be passed.
    std::vector<uint8_t> field(249, 0);
    memcpy(field.data(), name.data(), name.size());
    names.insert(names.end(), field.begin(), field.end());
  }
};

// Turns each entry into "address name" so that a whole list compares in one step. The name is
// taken by its length field, so a wrong length shows up in the comparison.
std::vector<std::string> listed(const AppEvent &e) {
  std::vector<std::string> out;
  for (const QXBT_DEVICE_ENTRY &d : e.list)
    out.push_back(AppRecord::text(d.address) + " " +
                  std::string(reinterpret_cast<const char *>(d.name), d.name_len));
  return out;
}

TEST_F(Managers, PairedListInBothOrders) {
  bond(a_, "stored A");
  bond(b_, "stored B");
  bond(c_, "stored C");
  // Connection order: B most recent, then C, then A.
  ASSERT_TRUE(QXBT_set_Device_config_int(&b_.addr, "piro", 0));
  ASSERT_TRUE(QXBT_set_Device_config_int(&c_.addr, "piro", 1));
  ASSERT_TRUE(QXBT_set_Device_config_int(&a_.addr, "piro", 2));
  power_on();
  BondedAnswer answer;  // the stack's order: A bonded first, C last
  answer.add(a_, "phone A");
  answer.add(b_, "phone B");
  answer.add(c_, "phone C");
  struct Row {
    int32_t order;
    std::vector<std::string> want;
  };
  // Order 0 reverses the stack's answer and uses its names: A, B, C becomes C, B, A. Order 1 sorts
  // by the stored rank and uses the stored names. The two sets of names differ so that the source
  // of each entry can be seen.
  const Row rows[] = {
      {0, {c_.text + " phone C", b_.text + " phone B", a_.text + " phone A"}},
      {1, {b_.text + " stored B", c_.text + " stored C", a_.text + " stored A"}},
  };
  for (const Row &r : rows) {
    app_.clear();
    ASSERT_EQ(QXMDM_SetPairedDeviceSoft(r.order), 0);
    report(answer.props());
    auto lists = app_.events_of("PairedDeviceInfo");
    ASSERT_EQ(lists.size(), 1u) << r.order;
    EXPECT_EQ(lists[0].values[0], 3);
    EXPECT_EQ(listed(lists[0]), r.want) << r.order;
  }
  // Without the names the list is not complete and not reported.
  app_.clear();
  // Only the address record is reported here. The managers need both records before they build a
  // list, so the application hears nothing.
  report({answer.props()[0]});
  EXPECT_TRUE(app_.events_of("PairedDeviceInfo").empty());
  EXPECT_TRUE(top_.calls("remove_bond").empty());
}

TEST_F(Managers, PairedListLimitRemovesTheEntriesBeyondIt) {
  power_on();
  std::vector<Device> devices;
  BondedAnswer answer;
  // 32 devices are two more than the limit of 30 in force here. The numbers run upwards, so
  // devices[0] is the first address of the answer and becomes the last entry of the reversed list.
  for (int i = 0; i < 32; ++i) {
    devices.push_back(device(0x100 + i));
    answer.add(devices.back(), "p" + std::to_string(i));
  }
  // Order 0: entry k is the (31 - k)-th address of the answer.
  auto entry = [&](int k) { return devices[31 - k]; };
  report(answer.props());
  EXPECT_TRUE(app_.events_of("PairedDeviceInfo").empty()) << "not reported above the limit";
  // Entries are counted from 0, so with the limit 30 the entries 30 and 31 go. They are devices[1]
  // and devices[0], the two the stack listed first.
  EXPECT_EQ(top_.calls("remove_bond"),
            (std::vector<std::string>{"remove_bond " + entry(30).text, "remove_bond " + entry(31).text}));
  EXPECT_TRUE(log_.contains("): num_bond is more than max_pair\n"));

  // Entry 31 being paired: entry 30 goes in its place.
  top_.clear();
  // State 1 marks a device as being paired, and such a device is passed over by the limit. Entry
  // 31 is therefore kept, and a single removal, of entry 30, is recorded.
  raise([&] { cb_->bond_state_changed_cb(0, entry(31).addr, 1, 1); });
  report(answer.props());
  EXPECT_EQ(top_.calls("remove_bond"), std::vector<std::string>{"remove_bond " + entry(30).text});
  EXPECT_TRUE(log_.contains("): BONDING delete bond last 2 dev addr = ["));

  // A list of 30 is reported.
  BondedAnswer thirty;
  for (int i = 0; i < 30; ++i) thirty.add(devices[i], "p" + std::to_string(i));
  report(thirty.props());
  auto lists = app_.events_of("PairedDeviceInfo");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].values[0], 30);

  // The limit 0 removes every bond but the one being paired, which stays
  // even as the first entry.
  top_.clear();
  // A newer pairing takes the place of the earlier one, whose end was never reported: devices[0]
  // was marked above, yet it is removed below, and only devices[2] is kept.
  raise([&] { cb_->bond_state_changed_cb(0, devices[2].addr, 1, 1); });
  BondedAnswer three;
  for (int i : {0, 1, 2}) three.add(devices[i], "p");  // entry 0 is devices[2]
  // The reversed list is devices[2], devices[1], devices[0]. With the limit 0 each of them is
  // beyond it, and the first is spared only because it is being paired.
  ASSERT_EQ(QXMDM_SetPairedDeviceNum(0), 0);
  report(three.props());
  EXPECT_EQ(top_.calls("remove_bond"),
            (std::vector<std::string>{"remove_bond " + devices[1].text, "remove_bond " + devices[0].text}));
  // A negative limit is refused and the limit stays.
  EXPECT_EQ(QXMDM_SetPairedDeviceNum(-1), 7);
  int32_t limit = -5;
  EXPECT_EQ(QXMDM_GetPairedDeviceNum(&limit), 0);
  EXPECT_EQ(limit, 0);
  // State 2 ends the pairing, so the device is no longer marked when the test finishes.
  raise([&] { cb_->bond_state_changed_cb(0, devices[2].addr, 2, 1); });
}

TEST_F(Managers, ALimitOfTwoRemovesTheLeastRecentlyConnectedInConnectionOrder) {
  std::vector<Device> d;
  BondedAnswer answer;
  for (int i = 0; i < 5; ++i) {
    d.push_back(device(0x200 + i));
    bond(d[i], "s" + std::to_string(i));
    answer.add(d[i], "n");
  }
  // Most recent first: 3, 1, 4, 0, 2.
  const int order[] = {3, 1, 4, 0, 2};
  for (int rank = 0; rank < 5; ++rank) ASSERT_TRUE(QXBT_set_Device_config_int(&d[order[rank]].addr, "piro", rank));
  power_on();
  ASSERT_EQ(QXMDM_SetPairedDeviceSoft(1), 0);
  ASSERT_EQ(QXMDM_SetPairedDeviceNum(2), 0);
  // Changing the limit asks the stack for the bonded devices again, so that the new limit is
  // applied to the present bonds when the answer comes and not only at the next pairing.
  EXPECT_EQ(top_.calls("get_adapter_property"), std::vector<std::string>{"get_adapter_property 8"});
  report(answer.props());
  // Ranks 0 and 1, d[3] and d[1], stay within the limit of two. The rest go in rank order: d[4],
  // d[0], d[2].
  EXPECT_EQ(top_.calls("remove_bond"),
            (std::vector<std::string>{"remove_bond " + d[4].text, "remove_bond " + d[0].text, "remove_bond " + d[2].text}));
}

TEST_F(Managers, DeleteAPairedDevice) {
  power_on();
  EXPECT_EQ(QXMDM_DeletePairedDevice(&a_.addr), 0);
  raise([&] { cb_->bond_state_changed_cb(0, b_.addr, 1, 0); });
  EXPECT_EQ(QXMDM_DeletePairedDevice(&b_.addr), 4) << "being paired";
  // Deleting the any address cannot remove anything yet, because the managers first ask the stack
  // which bonds exist. The removals follow when the list is reported below, one for each address
  // in it.
  EXPECT_EQ(QXMDM_DeletePairedDevice(&kAny), 0);
  EXPECT_EQ(top_.calls("remove_bond"), std::vector<std::string>{"remove_bond " + a_.text});
  EXPECT_EQ(top_.calls("get_adapter_property"), std::vector<std::string>{"get_adapter_property 15"});
  top_.clear();
  std::vector<uint8_t> all;
  for (const Device *d : {&a_, &c_}) all.insert(all.end(), d->addr, d->addr + 6);
  report({{BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST, static_cast<int>(all.size()), all.data()}});
  EXPECT_EQ(top_.calls("remove_bond"),
            (std::vector<std::string>{"remove_bond " + a_.text, "remove_bond " + c_.text}));
  raise([&] { cb_->bond_state_changed_cb(0, b_.addr, 2, 0); });
}

// ---- Pairing ----

TEST_F(Managers, PairingRequestsAndTheirAnswers) {
  power_on();
  EXPECT_EQ(QXMDM_PairRemoteDevice(nullptr), 7);
  EXPECT_EQ(QXMDM_PairRemoteDevice(&kAny), 7);
  EXPECT_TRUE(top_.journal().empty());
  ASSERT_EQ(QXMDM_PairRemoteDevice(&a_.addr), 0);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"create_bond " + a_.text + " 1"});

  bt_bdname_t name{};
  strcpy(reinterpret_cast<char *>(name.name), "Phone A");
  // A copy of the any address that is not const, as the callbacks take a pointer they could write
  // through.
  BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  top_.clear();
  // Only the first request has a real peer. The two from the any address are answered at once with
  // a refusal, so the stack is not left waiting for an application that was not asked.
  raise([&] {
    cb_->pin_request_cb(a_.addr, &name, 0x5a020c, 0);
    cb_->pin_request_cb(any, &name, 0, 0);
    cb_->ssp_request_cb(any, &name, 0, 0, 123456);
  });
  auto asks = app_.events_of("PairingRequest");
  ASSERT_EQ(asks.size(), 1u) << "nothing from the any address reaches the application";
  EXPECT_EQ(asks[0].peer, a_.text);
  EXPECT_EQ(asks[0].name, "Phone A");
  EXPECT_TRUE(app_.events_of("SspRequest").empty());
  EXPECT_EQ(top_.journal(), (std::vector<std::string>{"pin_reply ff:ff:ff:ff:ff:ff 0 0 NULL",
                                                      "ssp_reply ff:ff:ff:ff:ff:ff 0 0 0"}));
  top_.clear();
  ASSERT_EQ(QXMDM_PinReply(&a_.addr, 1, 4, "8642"), 0);
  // A refusal drops the PIN it was given: the length goes out as 0 and the PIN as NULL, although
  // "8642" was passed.
  ASSERT_EQ(QXMDM_PinReply(&a_.addr, 0, 4, "8642"), 0);
  EXPECT_EQ(top_.journal(), (std::vector<std::string>{"pin_reply " + a_.text + " 1 4 8642",
                                                      "pin_reply " + a_.text + " 0 0 NULL"}));

  // Secure Simple Pairing by variant; consent is accepted at once.
  top_.clear();
  // The fourth argument is the variant. 0 and 3 reach the application with their number and are
  // told apart by the last value, 0 or 1. Variant 2 is consent: it is accepted by the managers and
  // gives no event, and its reply carries 0 in the variant's place.
  raise([&] {
    cb_->ssp_request_cb(a_.addr, &name, 0, 0, 654321);
    cb_->ssp_request_cb(a_.addr, &name, 0, 3, 987654);
    cb_->ssp_request_cb(a_.addr, &name, 0, 2, 0);
  });
  auto ssp = app_.events_of("SspRequest");
  ASSERT_EQ(ssp.size(), 2u);
  EXPECT_EQ(ssp[0].values, (std::vector<int64_t>{7, 654321, 0}));
  EXPECT_EQ(ssp[1].values, (std::vector<int64_t>{7, 987654, 1}));
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"ssp_reply " + a_.text + " 0 1 0"});
  for (const char *secret : {"654321", "987654", "123456", "8642"})
    EXPECT_FALSE(log_.contains(secret)) << secret << log_.dump();
  top_.clear();
  ASSERT_EQ(QXMDM_SspReply(&a_.addr, 0), 0);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"ssp_reply " + a_.text + " 0 0 0"});
  // The accept argument takes 0 or 1 here; 2 is refused as a bad argument and not read as a yes.
  EXPECT_EQ(QXBT_SspReply(&a_.addr, 2), 7);
}

TEST_F(Managers, PasskeyEntryTable) {
  power_on();
  bt_bdname_t name{};
  // Variant 1 asks the user to type the number shown on the phone, so the event carries 0 and no
  // number. QXMDM_PinReply then has to answer with an SSP reply instead of a PIN reply.
  raise([&] { cb_->ssp_request_cb(a_.addr, &name, 0, 1, 0); });
  auto ask = app_.events_of("SspRequest");
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].values, (std::vector<int64_t>{0, 0, 0}));
  struct Row {
    int32_t accept;
    const char *pin;
    const char *sent;
  };
  // The passkey is read from the first six characters, and one that is not a digit counts as 0:
  // "12a456" gives 120456 and "1234567" gives 123456. Fewer than six characters, a null text or
  // accept 0 send a refusal, and the call still answers 0.
  const Row rows[] = {
      {1, "123456", " 1 1 123456"}, {1, "12a456", " 1 1 120456"}, {1, "1234567", " 1 1 123456"},
      {1, "12345", " 1 0 0"},       {0, "123456", " 1 0 0"},      {1, nullptr, " 1 0 0"},
  };
  for (const Row &r : rows) {
    top_.clear();
    EXPECT_EQ(QXMDM_PinReply(&a_.addr, r.accept, 6, r.pin), 0);
    EXPECT_EQ(top_.journal(), std::vector<std::string>{"ssp_reply " + a_.text + r.sent}) << (r.pin ? r.pin : "NULL");
  }
}

// An accepted PIN needs a text of 1 to 16 characters: anything else is
// refused with 7 and nothing sent, so the request stays open for a proper
// answer (a length is never cut to fit). A refusal needs no PIN.
TEST_F(Managers, LegacyPinRepliesOutsideOneToSixteenCharactersAreRefused) {
  power_on();
  bt_bdname_t name{};
  raise([&] { cb_->pin_request_cb(a_.addr, &name, 0, 0); });
  const std::string sixteen = "0123456789abcdef";
  struct Row {
    int32_t accept;
    uint32_t length;
    const char *pin;
    int status;
    const char *sent;  // nullptr: nothing
  };
  // The lengths 16 and 17 lie on either side of the limit. 0x104 is 260 and 0x100 is 256, whose
  // low bytes are 4 and 0, so a length narrowed before the check would let the first through. The
  // rows with accept 0 show that a refusal looks at neither length nor text.
  const Row rows[] = {
      {1, 4, nullptr, 7, nullptr},
      {1, 0, "1234", 7, nullptr},
      {1, 17, "0123456789abcdefg", 7, nullptr},
      {1, 0x104, "1234", 7, nullptr},  // would be 4 as one byte
      {1, 0x100, "1234", 7, nullptr},  // would be 0 as one byte
      {1, 16, sixteen.c_str(), 0, " 1 16 0123456789abcdef"},
      {1, 1, "7", 0, " 1 1 7"},
      {0, 4, nullptr, 0, " 0 0 NULL"},
      {0, 0x104, "1234", 0, " 0 0 NULL"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.accept) + " " + std::to_string(r.length) + " " + (r.pin ? r.pin : "NULL"));
    top_.clear();
    EXPECT_EQ(QXMDM_PinReply(&a_.addr, r.accept, r.length, r.pin), r.status);
    if (r.sent == nullptr)
      EXPECT_TRUE(top_.journal().empty());
    else
      EXPECT_EQ(top_.journal(), std::vector<std::string>{"pin_reply " + a_.text + r.sent});
  }
  // The request left open by a refused call is answered by the next one.
  top_.clear();
  // After a call refused with 7 the managers still know that this phone asked for a PIN, so the
  // corrected call goes out as a PIN reply.
  EXPECT_EQ(QXMDM_PinReply(&a_.addr, 1, 4, nullptr), 7);
  EXPECT_EQ(QXMDM_PinReply(&a_.addr, 1, 4, "8642"), 0);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"pin_reply " + a_.text + " 1 4 8642"});
}

// Two phones pairing at once: each answer takes the kind of the request
// that phone made, whichever request came last.
TEST_F(Managers, TwoPhonesPairingAtOnceEachGetTheirOwnKindOfReply) {
  power_on();
  bt_bdname_t name{};
  struct Row {
    const char *order;
    bool legacy_first;
  };
  // Both orders are run because a single remembered kind, taken from the latest request, would
  // answer one of the phones wrongly in either order. The kind has to be kept per address.
  for (const Row &r : {Row{"legacy first", true}, Row{"passkey entry first", false}}) {
    SCOPED_TRACE(r.order);
    raise([&] {
      if (r.legacy_first) {
        cb_->pin_request_cb(a_.addr, &name, 0, 0);
        cb_->ssp_request_cb(b_.addr, &name, 0, 1, 0);
      } else {
        cb_->ssp_request_cb(b_.addr, &name, 0, 1, 0);
        cb_->pin_request_cb(a_.addr, &name, 0, 0);
      }
    });
    top_.clear();
    ASSERT_EQ(QXMDM_PinReply(&a_.addr, 1, 4, "8642"), 0);
    ASSERT_EQ(QXMDM_PinReply(&b_.addr, 1, 6, "123456"), 0);
    EXPECT_EQ(top_.journal(), (std::vector<std::string>{"pin_reply " + a_.text + " 1 4 8642",
                                                        "ssp_reply " + b_.text + " 1 1 123456"}));
  }
  // A later legacy request of the passkey-entry phone is answered by PIN.
  raise([&] { cb_->pin_request_cb(b_.addr, &name, 0, 0); });
  top_.clear();
  // The kind kept for b_ was passkey entry. The new request replaces it, so the answer becomes a
  // PIN reply with the four characters as given.
  ASSERT_EQ(QXMDM_PinReply(&b_.addr, 1, 4, "1357"), 0);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"pin_reply " + b_.text + " 1 4 1357"});
}

TEST_F(Managers, TesterDeviceGetsTheConfiguredPinAndNoSettingMeansNone) {
  power_on();
  bt_bdname_t name{};
  raise([&] { cb_->pin_request_cb(a_.addr, &name, 0, 0); });
  EXPECT_EQ(app_.events_of("PairingRequest").size(), 1u) << "no tester without a setting";
  // The prefix is compared with the start of the peer's address, and a_ begins with 00:11:22.
  // Until both keys are set, the same phone is treated like any other and the application is
  // asked.
  ASSERT_TRUE(QXBT_set_Adpter_config_str("TesterPrefix", "00:11:22"));
  ASSERT_TRUE(QXBT_set_Adpter_config_str("TesterPin", "246813"));
  top_.clear();
  raise([&] { cb_->pin_request_cb(a_.addr, &name, 0, 0); });
  // The count is still the 1 from before the setting, so the second request was answered by the
  // managers alone, with the configured PIN and its length 6.
  EXPECT_EQ(app_.events_of("PairingRequest").size(), 1u);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"pin_reply " + a_.text + " 1 6 246813"});
  EXPECT_FALSE(log_.contains("246813"));
}

// ---- Bond and link events ----

TEST_F(Managers, BondStatesKeepTheStoreAndTellTheApplication) {
  bond(a_, "Phone A");
  power_on();
  raise([&] {
    cb_->bond_state_changed_cb(0, a_.addr, 1, 1);
    cb_->bond_state_changed_cb(0, a_.addr, 2, 1);
  });
  EXPECT_EQ(values_of(app_.events_of("PairStates")), (std::vector<int64_t>{1, 2}));
  int value = 0;
  ASSERT_EQ(QXBT_get_Device_config_int(&a_.addr, "ProfileEnable", &value), 1);
  // A completed bond gets a profile mask of -1, every bit set, so no profile is held back for a
  // new device.
  EXPECT_EQ(value, -1);
  EXPECT_EQ(top_.calls("get_adapter_property"), std::vector<std::string>{"get_adapter_property 8"});

  // These keys are set up so that their removal can be seen. LastConnect names a_, the device
  // whose bond is about to end, so it has to go together with the device's own keys.
  ASSERT_TRUE(QXBT_set_Adpter_config_str("LastConnect", "00:11:22:33:00:A1"));
  ASSERT_TRUE(QXBT_set_Device_config_int(&a_.addr, "InCallResp", 1));
  ASSERT_TRUE(QXBT_set_Device_config_int(&a_.addr, "InCallRespTime", 3));
  app_.clear();
  // The stack has removed the bond when it reports it gone.
  ASSERT_TRUE(btif_config_remove("Remote", a_.text.c_str(), "LinkKey"));
  raise([&] { cb_->bond_state_changed_cb(9, a_.addr, 0, 0); });
  auto none = app_.events_of("PairStates");
  ASSERT_EQ(none.size(), 1u);
  // The second value is the reason for the end: status 9 from the stack is turned into 4, as in
  // the status table.
  EXPECT_EQ(none[0].values, (std::vector<int64_t>{0, 4}));
  char text[32];
  int size = sizeof text;
  EXPECT_EQ(QXBT_get_Adpter_config_str("LastConnect", text, &size), 0);
  for (const char *key : {"ProfileEnable", "InCallResp", "InCallRespTime"})
    EXPECT_EQ(QXBT_get_Device_config_exist(&a_.addr, key), 0) << key;
  EXPECT_TRUE(log_.contains("): Remove LastConnect 00:11:22:33:00:A1\n"));
}

// Another device's bond ending or completing while one is being paired
// leaves that pairing in progress: its bond cannot be removed and the
// paired-list limit keeps it.
TEST_F(Managers, BondEventsOfAnotherDeviceLeaveThePairingInProgress) {
  bond(b_, "Phone B");
  bond(c_, "Phone C");
  power_on();
  raise([&] { cb_->bond_state_changed_cb(0, a_.addr, 1, 1); });
  struct Row {
    const char *what;
    Device *device;
    int state;
  };
  const Row rows[] = {{"another bond removed", &b_, 0}, {"another bond made", &c_, 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // The state is reported for another device. If the managers cleared the pairing on such an
    // event without comparing addresses, the delete of a_ below would go through instead of giving
    // 4.
    raise([&] { cb_->bond_state_changed_cb(0, r.device->addr, r.state, 0); });
    top_.clear();
    EXPECT_EQ(QXMDM_DeletePairedDevice(&a_.addr), 4) << "still being paired";
    EXPECT_TRUE(top_.calls("remove_bond").empty());
  }
  // With a limit of 1 and the device being paired the second entry, the
  // first entry goes in its place.
  ASSERT_EQ(QXMDM_SetPairedDeviceNum(1), 0);
  // Cleared after the limit is set, and the removal below then comes from the report alone. The
  // list is c_, a_; a_ lies beyond the limit of 1 but is being paired, so c_ goes although it is
  // within it.
  top_.clear();
  BondedAnswer answer;  // order 0: entry 0 is c_, entry 1 a_
  answer.add(a_, "phone A");
  answer.add(c_, "phone C");
  report(answer.props());
  EXPECT_EQ(top_.calls("remove_bond"), std::vector<std::string>{"remove_bond " + c_.text});
  // The pairing's own end frees the device.
  raise([&] { cb_->bond_state_changed_cb(0, a_.addr, 2, 1); });
  top_.clear();
  EXPECT_EQ(QXMDM_DeletePairedDevice(&a_.addr), 0);
  EXPECT_EQ(top_.calls("remove_bond"), std::vector<std::string>{"remove_bond " + a_.text});
}

TEST_F(Managers, AclStatesGiveTheirReasons) {
  bond(a_, "Phone A");
  power_on();
  struct Row {
    int state;
    int64_t reason;  // -1: none
  };
  // The index is the link state from the stack. States 0, 1 and 7 give no reason event; the others
  // give exactly one, with the reason beside them.
  const Row rows[] = {{0, -1}, {1, -1}, {2, 8}, {3, 4}, {4, 19}, {5, 21}, {6, 22}, {7, -1}};
  for (const Row &r : rows) {
    app_.clear();
    raise([&] { cb_->acl_state_changed_cb(0, a_.addr, r.state); });
    auto reasons = app_.events_of("DisconnectReason");
    if (r.reason < 0) {
      EXPECT_TRUE(reasons.empty()) << r.state;
    } else {
      ASSERT_EQ(reasons.size(), 1u) << r.state;
      EXPECT_EQ(reasons[0].values[0], r.reason) << r.state;
      EXPECT_EQ(reasons[0].peer, a_.text);
    }
  }
  // A link to a bonded device asks for its name; an unbonded one does not.
  EXPECT_EQ(top_.calls("jv_update_rem_name"), std::vector<std::string>{"jv_update_rem_name " + a_.text});
  top_.clear();
  raise([&] { cb_->acl_state_changed_cb(0, b_.addr, 0); });
  EXPECT_TRUE(top_.calls("jv_update_rem_name").empty());
}

// ---- Per-device settings ----

TEST_F(Managers, ProfileEnablePerDevice) {
  bond(a_, "Phone A");
  // Starts at 5 so that the 0 after the failed call is seen to be written and not left over.
  int32_t mask = 5;
  EXPECT_EQ(QXMDM_GetRemoteDeviceProfile(&b_.addr, &mask), 1) << "unbonded";
  EXPECT_EQ(mask, 0);
  EXPECT_EQ(QXMDM_GetRemoteDeviceProfile(&a_.addr, &mask), 0);
  // A bonded device without the key counts as having every profile enabled. Reading it also stores
  // that default, which the direct read of the store below confirms.
  EXPECT_EQ(mask, -1);
  int stored = 0;
  ASSERT_EQ(QXBT_get_Device_config_int(&a_.addr, "ProfileEnable", &stored), 1);
  EXPECT_EQ(stored, -1);
  EXPECT_EQ(QXMDM_SetRemoteDeviceProfile(&b_.addr, 3), 1);
  EXPECT_EQ(QXMDM_SetRemoteDeviceProfile(&kAny, 3), 7);
  EXPECT_EQ(QXMDM_SetRemoteDeviceProfile(nullptr, 3), 7);

  power_on();
  // Connects three profiles, one bit each, so that the new mask 0x2 keeps one of them and
  // withdraws the other two.
  for (uint32_t id : {0x1u, 0x2u, 0x4u}) ASSERT_EQ(QXMPM_Profile_SetConnection(&a_.addr, id, 1), 0) << id;
  ops_.clear();
  ASSERT_EQ(QXMDM_SetRemoteDeviceProfile(&a_.addr, 0x2), 0);
  EXPECT_EQ(QXMDM_GetRemoteDeviceProfile(&a_.addr, &mask), 0);
  EXPECT_EQ(mask, 0x2);
  std::vector<uint32_t> gone;
  for (const auto &c : ops_.calls("disconnect")) gone.push_back(static_cast<uint32_t>(c.value));
  // The same profile may be asked to disconnect more than once and in any order, so the values are
  // sorted and repeats dropped before they are compared.
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  // HFP and AVRCP by id; the phonebook through the OBEX disconnect, which
  // hands its record the mask of the profiles withdrawn.
  EXPECT_EQ(gone, (std::vector<uint32_t>{0x1, 0x4, ~0x2u}));
}

TEST_F(Managers, CallAutoReactionPerDeviceAndAdapterWide) {
  bond(a_, "Phone A");
  int32_t v = -7;
  // A read looks for the device's own key first and falls back to the adapter's. With neither
  // present it answers 1.
  EXPECT_EQ(QXMDM_GetCallAutoReaction(&a_.addr, &v), 1) << "neither key";
  ASSERT_EQ(QXMDM_SetCallAutoReaction(&kAny, 2), 0);
  ASSERT_EQ(QXMDM_SetCallAutoReactionTime(&kAny, 10), 0);
  EXPECT_EQ(QXMDM_GetCallAutoReaction(&a_.addr, &v), 0);
  EXPECT_EQ(v, 2) << "the adapter's value";
  ASSERT_EQ(QXMDM_SetCallAutoReaction(&a_.addr, 1), 0);
  ASSERT_EQ(QXMDM_SetCallAutoReactionTime(&a_.addr, 4), 0);
  EXPECT_EQ(QXMDM_GetCallAutoReaction(&a_.addr, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(QXMDM_GetCallAutoReactionTime(&a_.addr, &v), 0);
  EXPECT_EQ(v, 4);
  // b_ has no bond and no value of its own, so it gets the adapter's 10. Reading works for an
  // unbonded device; setting does not, as the next check shows.
  EXPECT_EQ(QXMDM_GetCallAutoReactionTime(&b_.addr, &v), 0);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(QXMDM_SetCallAutoReaction(&b_.addr, 1), 1) << "unbonded";
  EXPECT_TRUE(log_.contains("): Set HFP auto reaction: 1 fail\n"));
  EXPECT_EQ(QXMDM_SetCallAutoReactionTime(&a_.addr, -1), 7);
  EXPECT_EQ(QXMDM_SetCallAutoReaction(nullptr, 1), 7);
  EXPECT_EQ(QXMDM_GetCallAutoReactionTime(&a_.addr, nullptr), 7);
}

TEST_F(Managers, ReconnectionSettingsAreKeptAcrossARestart) {
  ASSERT_EQ(QXMDM_SetAutoReconnection(5), 0);
  ASSERT_EQ(QXMDM_SetLinklossReconnection(6), 0);
  ASSERT_EQ(QXMDM_SetAutoReconnectionPeriod(12), 0);
  ASSERT_EQ(QXMAM_Deinit(), 0);
  // The test puts this key in the store itself. The other two must have been stored by their
  // setters, which the direct reads of Linkloss and ReconnectPeriod below confirm.
  ASSERT_TRUE(QXBT_set_Adpter_config_int("Reconnect", 5));  // as saved
  ASSERT_EQ(QXMAM_Init(), 0);
  cb_ = top_.callbacks();
  int32_t v = 0;
  QXMDM_GetAutoReconnection(&v);
  EXPECT_EQ(v, 5);
  QXMDM_GetLinklossReconnection(&v);
  EXPECT_EQ(v, 6);
  QXMDM_GetAutoReconnectionPeriod(&v);
  EXPECT_EQ(v, 12);
  int stored = 0;
  ASSERT_EQ(QXBT_get_Adpter_config_int("Linkloss", &stored), 1);
  EXPECT_EQ(stored, 6);
  ASSERT_EQ(QXBT_get_Adpter_config_int("ReconnectPeriod", &stored), 1);
  EXPECT_EQ(stored, 12);
  QXMDM_SetAutoReconnection(3);
  QXMDM_SetLinklossReconnection(480);
  QXMDM_SetAutoReconnectionPeriod(20);
}

// ---- Inquiry ----

std::vector<bt_prop_record_t> found(const Device &d, const char *name, uint32_t *cod, int8_t *rssi) {
  // Builds the records of one search result. A null name, class or RSSI leaves its record out, as
  // when the stack has not learned it yet. The records point to the caller's data, and the name's
  // length excludes the terminator.
  std::vector<bt_prop_record_t> p = {{BT_PROPERTY_BDADDR, 6, const_cast<uint8_t *>(d.addr)}};
  if (name != nullptr) p.push_back({BT_PROPERTY_BDNAME, static_cast<int>(strlen(name)), const_cast<char *>(name)});
  if (cod != nullptr) p.push_back({BT_PROPERTY_CLASS_OF_DEVICE, 4, cod});
  if (rssi != nullptr) p.push_back({BT_PROPERTY_REMOTE_RSSI, 1, rssi});
  return p;
}

TEST_F(Managers, InquiryResultsOncePerDeviceWithTheirNames) {
  power_on();
  auto device_found = [&](std::vector<bt_prop_record_t> p) {
    raise([&] { cb_->device_found_cb(static_cast<int>(p.size()), p.data()); });
  };
  // Results are dropped while no inquiry was started through QXMAM_InquiryDevice, even when they
  // carry a name.
  device_found(found(a_, "Phone A", nullptr, nullptr));
  EXPECT_TRUE(app_.events().empty()) << "no inquiry of the product runs";
  ASSERT_EQ(QXMAM_InquiryDevice(1), 0);
  // Either way of starting is answered 5 while an inquiry runs, so there is one at a time.
  EXPECT_EQ(QXMAM_InquiryDevice(1), 5);
  EXPECT_EQ(QXMAM_InquiryDevice(2), 5);
  raise([&] { cb_->discovery_state_changed_cb(1); });
  uint32_t cod = 0x5a020c;
  int8_t rssi = -60;
  Device any{};
  memset(any.addr, 0xFF, 6);
  // A result without a name is held back and does not count as the device's one report, so the
  // named result after it is still delivered.
  device_found(found(a_, nullptr, &cod, &rssi));  // no name yet
  device_found(found(any, "Any", &cod, &rssi));
  device_found(found(a_, "Phone A", &cod, &rssi));
  device_found(found(a_, "Phone A", &cod, &rssi));
  device_found(found(b_, "Phone B", nullptr, nullptr));
  auto events = app_.events_of("InquiryStates");
  // Three events come from five results: the start, a_ once and b_. The nameless one, the any
  // address and the repeat add nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].values[0], 0);
  EXPECT_EQ(events[1].values[0], 1);
  EXPECT_EQ(events[1].peer, a_.text);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(events[1].entry->name), events[1].entry->name_len), "Phone A");
  EXPECT_EQ(events[1].entry->class_of_device, cod);
  // The signed RSSI arrives as an unsigned byte: -60 becomes 256 - 60 = 196.
  EXPECT_EQ(events[1].entry->rssi, 256u - 60u);
  EXPECT_EQ(events[2].peer, b_.text);
  EXPECT_EQ(events[2].entry->class_of_device, 0u);

  // Stopping ends the thread, which empties the list and cancels.
  top_.clear();
  // The stop request returns before the inquiry thread has ended, so the test waits for the
  // thread's last log line before it looks at the journal.
  ASSERT_EQ(QXMAM_InquiryDevice(0), 0);
  ASSERT_TRUE(log_.wait_for("): Inquiry Thread end\n", 5s));
  EXPECT_EQ(top_.calls("cancel_discovery"), std::vector<std::string>{"cancel_discovery 1"});
  EXPECT_GE(log_.count("): clear list\n"), 2u);
  raise([&] { cb_->discovery_state_changed_cb(2); });
  EXPECT_EQ(app_.events_of("InquiryStates").back().values[0], 2);
  // A new inquiry reports the same device again.
  app_.clear();
  while (QXMAM_InquiryDevice(1) == 5) std::this_thread::sleep_for(10ms);
  // The loop above leaves through the call that starts the new inquiry, since 5 only means that
  // the former one is not over yet. The start is therefore not repeated here.
  raise([&] { cb_->discovery_state_changed_cb(1); });
  device_found(found(a_, "Phone A", nullptr, nullptr));
  EXPECT_EQ(values_of(app_.events_of("InquiryStates")), (std::vector<int64_t>{0, 1}));
  ASSERT_EQ(QXMAM_InquiryDevice(0), 0);
}

TEST_F(Managers, InquiryRestartsTheStacksDiscoveryUntilItsDurationHasPassed) {
  power_on();
  ASSERT_EQ(QXMAM_SetInquiryTimeout(0), 7);
  ASSERT_EQ(QXMAM_SetInquiryTimeout(2), 0);
  unsigned char seconds = 0;
  EXPECT_EQ(QXMAM_GetInquiryTimeout(&seconds), 0);
  EXPECT_EQ(seconds, 2);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(QXMAM_InquiryDevice(1), 0);
  // The three stops come after about 0.3, 0.6 and 0.9 seconds, well inside the 2 seconds set, so
  // each makes the managers start the discovery again: the first start and three restarts give the
  // 4 expected below.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(300ms);
    raise([&] { cb_->discovery_state_changed_cb(0); });  // the stack's inquiry stopped
  }
  ASSERT_TRUE(log_.wait_for("): Inquiry Thread end\n", 5s));
  // Measured from before the start, so a thread that ended on one of the early stops would fall
  // short of the 2 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(top_.calls("start_discovery").size(), 4u);
  EXPECT_EQ(log_.count("):  BT_DISCOVERY restart\n"), 3u);
  EXPECT_EQ(top_.calls("cancel_discovery"), std::vector<std::string>{"cancel_discovery 1"});
  ASSERT_EQ(QXMAM_SetInquiryTimeout(30), 0);
}

TEST_F(Managers, PowerOffDuringAnInquiryThenANewOneAtOnce) {
  for (int round = 0; round < 5; ++round) {
    power_on();
    // From the second round on, this also checks that the power-off ended the former inquiry: one
    // still running would answer 5.
    ASSERT_EQ(QXMAM_InquiryDevice(1), 0) << round;
    raise([&] { cb_->discovery_state_changed_cb(1); });
    const Device phone = device(0x300 + round);
    // The results are raised directly on a thread of their own, not through raise, so that they
    // overlap with the off report on the BTIF thread. This exercises the found list being filled
    // while the power-off tears the inquiry down. The join comes before the round ends because the
    // thread uses this round's phone by reference.
    std::thread finder([&] {
      std::vector<bt_prop_record_t> p = found(phone, "P", nullptr, nullptr);
      for (int i = 0; i < 50; ++i) cb_->device_found_cb(static_cast<int>(p.size()), p.data());
    });
    raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
    finder.join();
    EXPECT_EQ(power(), 0);
  }
}

// ---- Controller failures ----

TEST_F(Managers, ControllerFailuresKeepTheHciLogUnderItsErrorName) {
  // hci_logfile is a global of the stack's configuration, so its value is kept here and put back
  // at the end for the tests that follow.
  const std::string saved = hci_logfile;
  const std::string dir = root_.root();
  struct Row {
    int state;
    int64_t code;
    std::string log;  // the configured path
  };
  std::string long_path = dir + "/";
  // Pads the path with letters to exactly 255 characters. With ".error" added the new name has
  // 261, so a rename that built it in a buffer of 256 bytes would cut it and the file would not be
  // found below.
  long_path += std::string(255 - long_path.size(), 'l');
  ASSERT_EQ(long_path.size(), 255u);
  const Row rows[] = {{2, 257, dir + "/hw.log"}, {3, 259, dir + "/data.log"}, {4, 258, long_path}};
  for (const Row &r : rows) {
    power_on();
    snprintf(hci_logfile, sizeof hci_logfile, "%s", r.log.c_str());
    { std::ofstream(r.log) << "btsnoop content " << r.state; }
    // The states 2, 3 and 4 are failures reported in place of on or off. The managers treat each
    // as a power-off: both flags fall and the application gets one off event, besides the
    // diagnostic code of the row.
    raise([&] { cb_->adapter_state_changed_cb(r.state); });
    EXPECT_EQ(power(), 0);
    EXPECT_EQ(user_power(), 0);
    // The log must be gone from its old path and complete under the new one, so it was renamed,
    // and a later session can write a new log without overwriting it.
    EXPECT_FALSE(std::filesystem::exists(r.log)) << r.state;
    std::ifstream renamed(r.log + ".error");
    std::string content;
    std::getline(renamed, content);
    EXPECT_EQ(content, "btsnoop content " + std::to_string(r.state));
    auto diag = app_.events_of("DiagMessage");
    ASSERT_EQ(diag.size(), 1u) << r.state;
    EXPECT_EQ(diag[0].values[0], r.code);
    EXPECT_EQ(values_of(app_.events_of("BtEnableState")), std::vector<int64_t>{1});
  }
  snprintf(hci_logfile, sizeof hci_logfile, "%s", saved.c_str());
}

}  // namespace
