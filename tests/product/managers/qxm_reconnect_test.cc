// ctest: LABELS=tsan TIMEOUT=300
// ctest: WRAP=bluetooth__get_bluetooth_interface,btsock_thread_create,btsock_thread_post_cmd
// The automatic and feedback reconnections driven through the managers'
// own calls and the stack's adapter events (over a recording top table),
// with the real profile manager over recording plug-in operations and the
// real store in a root of the test's own: the power-on, rotation, link-loss
// and bond starts, the stops, the feedback after a partial connection, the
// link-key and store checks, the threads' names in the task list, a failed
// thread creation, and starts and stops racing the threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_record.h"
#include "btif_product_config.h"
#include "btif_util.h"
#include "log_capture.h"
#include "managers_fixture.h"
#include "plugin_ops_recorder.h"
#include "process_holdings.h"
#include "qx_cbk.h"
#include "qx_pthread.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "qxm_pm.h"
#include "qxm_reconnect.h"
#include "recorded_top_wraps.h"
#include "top_table_recorder.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qxtest::AppRecord;
using qxtest::PluginCall;
using qxtest::PluginOpsRecorder;
using qxtest::RecordingTopTable;
using qxtest::threads_named;

namespace {

// The names the threads give themselves, and the one means by which the cases tell the last-device
// run, the rotation and the feedback run apart in the task list.
constexpr const char *kAuto = "auto_reconn";
constexpr const char *kRotation = "auto_reconn_r";
constexpr const char *kFeedback = "fdbk_reconn";

using Device = qxtest::StorePhone;
constexpr auto device = qxtest::store_phone;

// Tests the condition before looking at the clock, so something already true returns without
// sleeping. Otherwise it polls every 10 ms and gives up at the first failed check after the limit.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// SetUp() starts the managers with the adapter off and power_on() is a step of its own, because
// the power-on start reads the store: bonds, "LastConnect" and the order have to be written
// between the two. Runs are then seen from outside, through the log, the recorded connects and the
// thread names.
class Reconnect : public qxtest::ManagersWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(btif_config_init());
    // The tests shorten the period only.
    ASSERT_TRUE(QXBT_set_Adpter_config_int("ReconnectPeriod", 1));
    // The defaults, stored: the managers keep the last case's values otherwise.
    ASSERT_TRUE(QXBT_set_Adpter_config_int("Reconnect", 3));
    ASSERT_TRUE(QXBT_set_Adpter_config_int("Linkloss", 480));
    // A fatal failure inside the helper returns from the helper alone; the wrapper makes it end
    // this set-up too.
    ASSERT_NO_FATAL_FAILURE(start_managers(top_, app_.record()));
    // Not stored (nor the paired list's order): each case starts from
    // last-device mode.
    ASSERT_EQ(QXMDM_SetAutoReconnectionMode(0), 0);
  }
  // Stopping the managers has to end the reconnection threads as well, whatever the case left
  // running. One still alive would go on into the next case's store and recorders.
  void TearDown() override {
    stop_managers();
    EXPECT_TRUE(no_reconnection_thread()) << qxtest::thread_names();
  }

  // The adapter state alone does not make the phone visible: the scan-mode report follows it and
  // triggers the start that needs no delay. A phone meant for the power-on run must be bonded and
  // named by set_last() before this call.
  void power_on() {
    ASSERT_EQ(QXMAM_Enable(), 0);
    raise([&] { cb_->adapter_state_changed_cb(BT_STATE_ON); });
    report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
  }
  // May be called again for the same phone to give back a link key that was removed.
  void bond(const Device &d) {
    storetest::store_bond(d.number);
    QXBT_set_Device_config_str(&d.addr, "Name", ("Phone " + d.text).c_str());
  }
  // Written in capitals, the form the profile manager stores. Eighteen bytes hold six pairs of
  // digits, five colons and the terminator.
  void set_last(const Device &d) {
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", d.addr[0], d.addr[1], d.addr[2], d.addr[3],
             d.addr[4], d.addr[5]);
    ASSERT_TRUE(QXBT_set_Adpter_config_str("LastConnect", text));
  }
  // Raised like a plug-in's report. A report of a link profile can start the feedback thread, so
  // the cases also use this call to trigger one.
  void report_connected(const Device &d, uint32_t id, int32_t up = 1) {
    raise([&] { QXMPM_Profile_SetConnection(&d.addr, id, up); });
  }
  // The connects the records got for `d`, of profile `id`.
  std::vector<PluginCall> connects(const Device &d, uint32_t id) const {
    std::vector<PluginCall> out;
    for (const PluginCall &c : ops_.calls("connect"))
      if (c.peer == d.text && c.id == id) out.push_back(c);
    return out;
  }
  // The devices the HFP connects went to, in order.
  std::vector<std::string> hfp_order() const {
    // Counts one entry for a device tried, since an attempt asks for HFP, A2DP and AVRCP and would
    // otherwise show up three times.
    std::vector<std::string> out;
    for (const PluginCall &c : ops_.calls("connect"))
      if (c.id == QXBT_PROFILE_HFP) out.push_back(c.peer);
    return out;
  }
  // A new thread names itself in its first step: wait for it.
  static bool one_named(const char *name) {
    return wait_until([name] { return threads_named(name) == 1; }, 2s);
  }
  // A thread can stay in the task list for a moment after it has ended, so the count is polled for
  // up to 3 s and not read once.
  static bool no_reconnection_thread() {
    return wait_until([] { return threads_named(kAuto) + threads_named(kRotation) + threads_named(kFeedback) == 0; },
                      3s);
  }
  // The first attempt of a reconnection hangs in the plug-in past the
  // stop's 2000 ms; the application starts another meanwhile, whose stop
  // times out on the old thread. Returns how long that start took.
  double restart_over_a_hung_attempt(int32_t attempts) {
    bond(a_);
    set_last(a_);
    power_on();
    // Ends the run that the power-on started, so that the recorders cleared below see just the two
    // runs of this helper.
    EXPECT_EQ(QXMDM_SetAutoReconnection(0), 0);
    EXPECT_TRUE(no_reconnection_thread());
    ops_.clear();
    log_.clear();
    // 2600 ms is longer than the 2000 ms a stop waits, so the stop gives up while the old thread
    // is still inside the plug-in.
    ops_.set_connect_block(QXBT_PROFILE_HFP, 2600ms);
    EXPECT_EQ(QXMDM_SetAutoReconnection(attempts), 0);
    // The second start must come when the old thread is already blocked in its connect; earlier,
    // the stop would simply end it in its delay.
    const bool hung = wait_until([&] { return connects(a_, QXBT_PROFILE_HFP).size() == 1; }, 3s);
    // Lifted for later calls. The thread already inside stays held, while the new run's attempts
    // pass at once.
    ops_.set_connect_block(QXBT_PROFILE_HFP, 0ms);
    // Reported without returning, because the framework's fatal assertions cannot be used in a
    // function that returns a value.
    if (!hung) ADD_FAILURE() << "no first attempt" << log_.dump();
    const auto restarted = Clock::now();
    EXPECT_EQ(QXMDM_SetAutoReconnection(attempts), 0);
    return seconds_between(restarted, Clock::now());
  }
  // Counts the diagnostic events whose first value is 263, the one raised when a reconnection
  // thread cannot be made.
  size_t diag_263() const {
    size_t n = 0;
    for (const auto &e : app_.events_of("DiagMessage"))
      if (!e.values.empty() && e.values[0] == 263) ++n;
    return n;
  }
};

// ---- Power-on ----

TEST_F(Reconnect, PowerOnTriesTheLastPhoneReconnectTimesOnePeriodApart) {
  // The bond and "LastConnect" come before the power-on, which decides on a run from what is
  // stored at that moment.
  bond(a_);
  set_last(a_);
  power_on();
  EXPECT_TRUE(log_.contains("): Start Auto Reconnect\n")) << log_.dump();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 5s)) << log_.dump();
  EXPECT_TRUE(one_named(kAuto)) << qxtest::thread_names();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 10s)) << log_.dump();
  EXPECT_TRUE(no_reconnection_thread());
  const auto hfp = connects(a_, QXBT_PROFILE_HFP);
  ASSERT_EQ(hfp.size(), 3u) << "\"Reconnect\" 3";
  for (uint32_t id : {QXBT_PROFILE_A2DP, QXBT_PROFILE_AVRCP}) EXPECT_EQ(connects(a_, id).size(), 3u) << id;
  // The period is 1 s. The bound of 0.9 s leaves some tolerance but still fails if two attempts
  // follow each other directly.
  for (size_t i = 1; i < hfp.size(); ++i) EXPECT_GE(seconds_between(hfp[i - 1].at, hfp[i].at), 0.9) << i;
  EXPECT_EQ(log_.count("): Auto Reconnect try 3 times\n"), 1u);
  EXPECT_EQ(log_.count("): Auto Reconnect try 4 times\n"), 0u);
}

// A bonded phone is not enough for the power-on: without "LastConnect" there is no device to try.
TEST_F(Reconnect, PowerOnWithoutLastConnectStartsNothing) {
  bond(a_);
  power_on();
  std::this_thread::sleep_for(1200ms);  // nothing to wait for: nothing may happen
  EXPECT_TRUE(ops_.calls("connect").empty());
  EXPECT_FALSE(log_.contains("Auto Reconnect")) << log_.dump();
  EXPECT_EQ(threads_named(kAuto) + threads_named(kRotation), 0u);
}

// ---- Rotation ----

TEST_F(Reconnect, RotationTriesEachPairedDeviceOncePerAttemptInTheConfiguredOrder) {
  // All three phones need a bond, because the rotation leaves a device out, or ends, when its link
  // key is missing.
  for (const Device *d : {&a_, &b_, &c_}) bond(*d);
  // "piro" order: c, a, b.
  ASSERT_TRUE(QXBT_set_Device_config_int(&c_.addr, "piro", 0));
  ASSERT_TRUE(QXBT_set_Device_config_int(&a_.addr, "piro", 1));
  ASSERT_TRUE(QXBT_set_Device_config_int(&b_.addr, "piro", 2));
  ASSERT_EQ(QXMDM_SetPairedDeviceSoft(1), 0);
  power_on();  // no "LastConnect": nothing yet
  // The mode is chosen before the count, since setting the count is what starts the thread and the
  // mode decides which kind it is.
  ASSERT_EQ(QXMDM_SetAutoReconnectionMode(1), 0);
  ASSERT_EQ(QXMDM_SetAutoReconnection(2), 0);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R try 1 times", 4s)) << log_.dump();
  EXPECT_TRUE(one_named(kRotation)) << qxtest::thread_names();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R end\n", 15s)) << log_.dump();
  // A count of 2 means two rounds over the whole list and not two connects: three devices twice
  // make six.
  EXPECT_EQ(hfp_order(), (std::vector<std::string>{c_.text, a_.text, b_.text, c_.text, a_.text, b_.text}));
  const auto calls = ops_.calls("connect");
  std::vector<Clock::time_point> at;
  for (const PluginCall &c : calls)
    if (c.id == QXBT_PROFILE_HFP) at.push_back(c.at);
  // The period lies between devices as well as between rounds, so all five gaps are checked.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(seconds_between(at[i - 1], at[i]), 0.9) << i;
  // The logged number is the round. C stands first in the order, so it opens the second one.
  EXPECT_TRUE(log_.contains("): Auto Reconnect R try 2 times [00:11:22:33:00:C3]\n")) << log_.dump();
}

// The thread is started, finds an empty list and ends before its first attempt, although three
// were asked for.
TEST_F(Reconnect, RotationWithoutPairedDeviceEndsAtOnce) {
  power_on();
  ASSERT_EQ(QXMDM_SetAutoReconnectionMode(1), 0);
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R - have not paired device yet.\n", 3s)) << log_.dump();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R end\n", 3s));
  EXPECT_TRUE(ops_.calls("connect").empty());
  EXPECT_TRUE(no_reconnection_thread());
}

TEST_F(Reconnect, RotationEndsWhenTheDeviceItTriesIsGone) {
  for (const Device *d : {&a_, &b_}) bond(*d);
  ASSERT_TRUE(QXBT_set_Device_config_int(&a_.addr, "piro", 0));
  ASSERT_TRUE(QXBT_set_Device_config_int(&b_.addr, "piro", 1));
  ASSERT_EQ(QXMDM_SetPairedDeviceSoft(1), 0);
  power_on();
  ASSERT_EQ(QXMDM_SetAutoReconnectionMode(1), 0);
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
  // Waits until A is the device being tried, so that removing its key hits the current device and
  // not one further down the list.
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R try 1 times [00:11:22:33:00:A1]\n", 4s)) << log_.dump();
  ASSERT_TRUE(btif_config_remove("Remote", a_.text.c_str(), "LinkKey"));
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect R - Current BT Device is gone.\n", 3s)) << log_.dump();
  EXPECT_TRUE(no_reconnection_thread());
  // B is still bonded and next in the order, but it is not tried: losing the current device ends
  // the run instead of moving it on.
  EXPECT_EQ(hfp_order(), std::vector<std::string>{a_.text});
}

// ---- The phone connects by itself: success, then the feedback ----

TEST_F(Reconnect, PhoneConnectingHfpEndsItAndTheFeedbackConnectsTheRest) {
  // With "LastConnect" set the automatic run is already trying all three profiles when the phone
  // connects by itself, so two reconnections follow one another here.
  bond(a_);
  set_last(a_);
  power_on();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 5s)) << log_.dump();
  report_connected(a_, QXBT_PROFILE_HFP);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect success (6)\n", 3s)) << log_.dump();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 3s));
  // The report came after the first attempt and no second HFP connect followed, so the run ended
  // on the connection and not on its count.
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 1u);
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect start\n", 3s)) << log_.dump();
  EXPECT_TRUE(one_named(kFeedback)) << qxtest::thread_names();
  // After up to three one-second waits: A2DP and AVRCP, not HFP again.
  const size_t a2dp_before = connects(a_, QXBT_PROFILE_A2DP).size();
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect try 1 times\n", 5s)) << log_.dump();
  // Compared with the earlier count because the automatic run had already asked for A2DP. The
  // feedback adds one connect for the missing profile and none for the held HFP.
  EXPECT_EQ(connects(a_, QXBT_PROFILE_A2DP).size(), a2dp_before + 1);
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 1u);
  // The feedback ends with success once both missing profiles are up, without using its remaining
  // attempts.
  report_connected(a_, QXBT_PROFILE_A2DP);
  report_connected(a_, QXBT_PROFILE_AVRCP);
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect success\n", 5s)) << log_.dump();
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect end\n", 3s));
  EXPECT_TRUE(no_reconnection_thread());
}

// No "LastConnect" is stored at power-on, so no automatic run mixes in and the connects counted
// below are the feedback's alone.
TEST_F(Reconnect, FeedbackGivesUpAfterThreeAttempts) {
  bond(a_);
  power_on();
  report_connected(a_, QXBT_PROFILE_AVRCP);
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect end\n", 15s)) << log_.dump();
  // HFP and A2DP are missing and get three tries each, while AVRCP, which started the feedback,
  // gets none.
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 3u);
  EXPECT_EQ(connects(a_, QXBT_PROFILE_A2DP).size(), 3u);
  EXPECT_EQ(connects(a_, QXBT_PROFILE_AVRCP).size(), 0u);
  EXPECT_EQ(log_.count("): feedback Reconnect try 3 times\n"), 1u);
  EXPECT_FALSE(log_.contains("): feedback Reconnect success\n"));
}

TEST_F(Reconnect, ForcedConnectOrDisconnectStopsTheFeedbackForThatPhone) {
  bond(a_);
  bond(b_);
  power_on();
  // The first entry is the counterexample and is run by itself: it names another phone and must
  // leave the feedback alone. The loop below starts at 1 for that reason.
  const std::vector<std::pair<const char *, std::function<void()>>> stops = {
      {"disconnect of another phone", [&] { QXMPM_Profile_Disconnect(&b_.addr, QXBT_PROFILE_A2DP); }},
      {"disconnect A2DP", [&] { QXMPM_Profile_Disconnect(&a_.addr, QXBT_PROFILE_A2DP); }},
      {"forced connect AVRCP", [&] { QXMPM_Profile_Connect_Force(&a_.addr, QXBT_PROFILE_AVRCP); }},
  };
  report_connected(a_, QXBT_PROFILE_HFP);
  ASSERT_TRUE(log_.wait_for("): feedback Reconnect start\n", 3s));
  stops[0].second();
  EXPECT_FALSE(log_.contains("): Stop feedback Reconnect\n")) << stops[0].first;
  EXPECT_TRUE(one_named(kFeedback));
  for (size_t i = 1; i < stops.size(); ++i) {
    log_.clear();
    // HFP has to go down and come up again, because a repeated report of a held profile is
    // answered as already set and starts no feedback.
    report_connected(a_, QXBT_PROFILE_HFP, 0);
    report_connected(a_, QXBT_PROFILE_HFP);
    ASSERT_TRUE(wait_until([] { return threads_named(kFeedback) == 1; }, 3s)) << stops[i].first;
    stops[i].second();
    EXPECT_TRUE(log_.contains("): Stop feedback Reconnect\n")) << stops[i].first << log_.dump();
    EXPECT_TRUE(wait_until([] { return threads_named(kFeedback) == 0; }, 1s)) << stops[i].first;
  }
}

// ---- Link loss, bonds, ACL state 6 ----

TEST_F(Reconnect, LinkLossRetriesThatPhoneFiveSecondsLater) {
  bond(a_);
  bond(b_);
  power_on();
  // Taken before the report, so the measured time can only be longer than the real delay and the
  // lower bound holds.
  const auto lost = Clock::now();
  raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 2); });
  ASSERT_EQ(app_.events_of("DisconnectReason").size(), 1u);
  EXPECT_EQ(app_.events_of("DisconnectReason")[0].values, std::vector<int64_t>{8});
  // The thread exists during the five-second delay already; it waits itself and is not created
  // when the delay is over.
  EXPECT_TRUE(one_named(kAuto));
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 8s)) << log_.dump();
  const auto hfp = connects(a_, QXBT_PROFILE_HFP);
  ASSERT_EQ(hfp.size(), 1u);
  EXPECT_GE(seconds_between(lost, hfp[0].at), 4.9);
  // A local-cause disconnect of another phone leaves it; of this one stops it.
  raise([&] { cb_->acl_state_changed_cb(0, b_.addr, 6); });
  // A stop carries the phone it is meant for. The running retry is for A, so a report about B
  // leaves it, and the same report for A ends it.
  EXPECT_FALSE(log_.contains("): Stop Auto Reconnect\n"));
  EXPECT_TRUE(one_named(kAuto));
  raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 6); });
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n"));
  EXPECT_TRUE(no_reconnection_thread());
}

TEST_F(Reconnect, LinkLossWithLinklossZeroOrACleanDisconnectStartsNothing) {
  bond(a_);
  power_on();
  // 0 turns the link-loss retry off, but the application is still told the reason, as the next
  // check shows.
  ASSERT_EQ(QXMDM_SetLinklossReconnection(0), 0);
  raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 2); });
  EXPECT_EQ(app_.events_of("DisconnectReason").at(0).values, std::vector<int64_t>{8});
  raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 4); });  // remote user ended it
  EXPECT_FALSE(log_.contains("Start Auto Reconnect")) << log_.dump();
  EXPECT_EQ(threads_named(kAuto), 0u);
}

TEST_F(Reconnect, SecondPhonesLinkLossReplacesTheFirstsReconnection) {
  bond(a_);
  bond(b_);
  power_on();
  raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 2); });
  ASSERT_TRUE(one_named(kAuto));
  // Removing B's bond must not touch the run, which is for A. It also takes B's key, which is why
  // the bond is stored again further down.
  raise([&] { cb_->bond_state_changed_cb(0, b_.addr, 0, 0); });  // the other phone's bond removed
  EXPECT_FALSE(log_.contains("): Stop Auto Reconnect\n"));
  // A start is stricter than a stop by phone: it ends whatever run exists, so there is one
  // automatic run at a time.
  raise([&] { cb_->acl_state_changed_cb(0, b_.addr, 2); });
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n")) << "every start stops the old";
  // b's bond was removed above: give it its key back so that it is retried.
  bond(b_);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 8s)) << log_.dump();
  EXPECT_TRUE(wait_until([] { return threads_named(kAuto) == 1; }, 1s)) << qxtest::thread_names();
  // A was still in its five-second delay when it was replaced, so it was not tried once.
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 0u);
  EXPECT_EQ(connects(b_, QXBT_PROFILE_HFP).size(), 1u);
}

// No "LastConnect" is stored, so nothing runs after the power-on and the single connect of each
// round comes from the completed bond.
TEST_F(Reconnect, BondCompletedReconnectsOnceAfterItsDelay) {
  struct Case {
    uint8_t locally;
    double delay;
  };
  bond(a_);
  power_on();
  // The last argument of the bond report says whether this side began the bonding: 1 gives a
  // two-second delay and 0 a six-second one.
  for (const Case &k : {Case{1, 2.0}, Case{0, 6.0}}) {
    ops_.clear();
    log_.clear();
    const auto bonded = Clock::now();
    raise([&] { cb_->bond_state_changed_cb(0, a_.addr, 2, k.locally); });
    ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 12s)) << log_.dump();
    const auto hfp = connects(a_, QXBT_PROFILE_HFP);
    // Waiting for the end line first makes this a count of the whole run: one attempt, whatever
    // "Reconnect" says.
    ASSERT_EQ(hfp.size(), 1u) << int(k.locally);
    EXPECT_GE(seconds_between(bonded, hfp[0].at), k.delay - 0.1) << int(k.locally);
    EXPECT_TRUE(no_reconnection_thread());
  }
}

TEST_F(Reconnect, RemovedLinkKeyEndsTheLastDeviceThreadAtItsNextStep) {
  bond(a_);
  set_last(a_);
  power_on();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 5s)) << log_.dump();
  // Removed between the first and the second attempt. The key is looked up again before a connect,
  // so the phone gets no second one.
  ASSERT_TRUE(btif_config_remove("Remote", a_.text.c_str(), "LinkKey"));
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect LinkKey is missed.\n", 3s)) << log_.dump();
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 2s));
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 1u);
}

// ---- The application's settings and the adapter ----

TEST_F(Reconnect, SettingsStartAndStop) {
  bond(a_);
  set_last(a_);
  power_on();
  ASSERT_TRUE(log_.wait_for("): Start Auto Reconnect\n", 1s));
  // A count of 0 both stores the setting and ends the run in progress; there is no separate stop
  // call.
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n"));
  EXPECT_TRUE(no_reconnection_thread());
  ops_.clear();
  log_.clear();
  const auto asked = Clock::now();
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
  EXPECT_TRUE(one_named(kAuto));
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 3s));
  // Measured from before the call. A run asked for by the application waits one second, unlike the
  // one started by the scan mode.
  EXPECT_GE(seconds_between(asked, connects(a_, QXBT_PROFILE_HFP).at(0).at), 0.9) << "a one-second delay";
  // Turning the link-loss retry off also ends a run that no link loss had started.
  ASSERT_EQ(QXMDM_SetLinklossReconnection(0), 0);
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n"));
  EXPECT_TRUE(no_reconnection_thread());
}

TEST_F(Reconnect, AdapterOffScanModeNoneAndNotReady) {
  bond(a_);
  set_last(a_);
  // The call answers 0 although nothing starts: the setting is taken, and the missing adapter
  // shows in the log alone.
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);  // adapter off
  EXPECT_TRUE(log_.contains("): Not ready.\n")) << log_.dump();
  EXPECT_EQ(threads_named(kAuto), 0u);
  power_on();
  ASSERT_TRUE(one_named(kAuto));
  report_scan_mode(BT_SCAN_MODE_NONE);
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n"));
  EXPECT_TRUE(no_reconnection_thread());
  // The thread started here comes from the scan mode alone, because the adapter stayed on. It then
  // serves as the run that the off report has to end.
  report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
  ASSERT_TRUE(one_named(kAuto));
  raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
  EXPECT_TRUE(no_reconnection_thread());
}

// ---- Thread creation and the races ----

TEST_F(Reconnect, FailedThreadCreationRaises263AndLeavesNothingRunning) {
  bond(a_);
  set_last(a_);
  power_on();
  // The power-on's own thread is ended first; otherwise it would be unclear which creation fails
  // and which thread is counted.
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  ASSERT_TRUE(no_reconnection_thread());
  // Makes just the next thread creation fail, with EAGAIN, so the starts further down work again.
  qx_pthread_fail_next(1, EAGAIN);
  // A failed creation does not reach the caller, which still gets 0. It is seen in the log and in
  // the diagnostic event.
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
  EXPECT_TRUE(log_.contains("): Can NOT create auto reconnect thread\n")) << log_.dump();
  EXPECT_EQ(diag_263(), 1u);
  EXPECT_EQ(threads_named(kAuto), 0u);
  // The running mark was taken back: a stop finds nothing, a start works.
  log_.clear();
  // A mark left over from the failed start would make this stop log and wait for a thread that
  // does not exist.
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  EXPECT_FALSE(log_.contains("): Stop Auto Reconnect\n"));
  ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
  EXPECT_TRUE(one_named(kAuto));
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  ASSERT_TRUE(no_reconnection_thread());

  qx_pthread_fail_next(1, EAGAIN);
  report_connected(a_, QXBT_PROFILE_HFP);
  EXPECT_TRUE(log_.contains("): Can NOT create feedback reconnect thread\n")) << log_.dump();
  // The count runs over the whole case: one event for the automatic thread and one for the
  // feedback thread.
  EXPECT_EQ(diag_263(), 2u);
  EXPECT_EQ(threads_named(kFeedback), 0u);
  // Not taken for "already running for this phone".
  report_connected(a_, QXBT_PROFILE_HFP, 0);
  report_connected(a_, QXBT_PROFILE_HFP);
  EXPECT_TRUE(one_named(kFeedback));
}

TEST_F(Reconnect, StopRightAfterStartLeavesNoConnectAndNoThread) {
  bond(a_);
  set_last(a_);
  power_on();
  // Ends the power-on's run, so the first race begins with nothing running.
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  struct Race {
    const char *name;
    bool delayed;  // a start with a delay makes no connect before the stop
    std::function<void()> start, stop;
  };
  const std::vector<Race> races = {
      {"delay 1, then the count 0", true, [] { QXMDM_SetAutoReconnection(3); },
       [] { QXMDM_SetAutoReconnection(0); }},
      {"link loss, then \"Linkloss\" 0", true,
       [&] {
         // Set again in each round because this race's own stop leaves "Linkloss" at 0, with which
         // the report would start nothing.
         QXMDM_SetLinklossReconnection(480);
         raise([&] { cb_->acl_state_changed_cb(0, a_.addr, 2); });
       },
       [] { QXMDM_SetLinklossReconnection(0); }},
      {"the scan-mode start (no delay), then scan mode none", false,
       [&] {
         QXMDM_SetAutoReconnection(3);  // "Reconnect" 3; its own start is stopped by the report below
         report_scan_mode(BT_SCAN_MODE_NONE);
         report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
       },
       [&] { report_scan_mode(BT_SCAN_MODE_NONE); }},
  };
  for (const Race &r : races) {
    ops_.clear();
    // Repeated because the stop may meet the new thread before its first step, in its delay or
    // close to its connect.
    for (int i = 0; i < 25; ++i) {
      r.start();
      r.stop();
      // Taken after the stop has returned. A connect before this moment is allowed for the start
      // without delay; one after it means that the stop returned too early.
      const auto stopped = Clock::now();
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(threads_named(kAuto), 0u) << r.name << " " << i;
      // The record grows over the rounds and is checked in full each time. Older calls lie before
      // the newer stop, so they pass.
      for (const PluginCall &c : ops_.calls("connect"))
        EXPECT_LE(c.at, stopped) << r.name << " " << i << ": a connect after the stop";
    }
    // A delayed start waits at least a second and is stopped at once, so the 25 rounds together
    // must leave no connect.
    if (r.delayed) {
      EXPECT_TRUE(ops_.calls("connect").empty()) << r.name;
    }
  }
}

TEST_F(Reconnect, StartWhileOneRunsStopsTheOldFirst) {
  bond(a_);
  set_last(a_);
  power_on();
  for (int i = 0; i < 20; ++i) {
    log_.clear();
    ASSERT_EQ(QXMDM_SetAutoReconnection(3), 0);
    // The first round replaces the power-on's run and the later ones the run of the round before,
    // so a stop is logged each time.
    EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n")) << i << log_.dump();
    // The old thread has ended before the new one was made; the task list
    // drops it a moment after its end.
    EXPECT_TRUE(wait_until([] { return threads_named(kAuto) == 1; }, 1s)) << i << qxtest::thread_names();
  }
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 3s));
  // The log was cleared in the last round, so one start line means that just the newest thread got
  // as far as its run.
  EXPECT_EQ(log_.count("): Auto Reconnect start\n"), 1u);
}

TEST_F(Reconnect, AnOldThreadEndingLateLeavesTheNewOneRunning) {
  const double restart = restart_over_a_hung_attempt(2);
  if (HasFatalFailure()) return;
  // The limit is 2000 ms and the bound a little lower. A shorter time would mean that the stop did
  // not wait for the hung thread.
  EXPECT_GE(restart, 1.9) << "the stop waited its 2000 ms";
  // The old thread ends while the new one waits its delay; the new one
  // makes both its attempts.
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 3s)) << log_.dump();
  ASSERT_TRUE(wait_until([&] { return log_.count("): Auto Reconnect end\n") == 2; }, 8s)) << log_.dump();
  // One connect from the old thread, which ends after its blocked attempt, and two from the new
  // one.
  EXPECT_EQ(connects(a_, QXBT_PROFILE_HFP).size(), 3u) << log_.dump();
  // The old run also had a count of 2, so a second such line would mean that it went on after
  // being stopped.
  EXPECT_EQ(log_.count("): Auto Reconnect try 2 times\n"), 1u);
}

TEST_F(Reconnect, OldThreadEndingLateDoesNotMakeTheNewOnesStopLookFinished) {
  // Three attempts keep the new run going when the old thread ends, so there is still something
  // for the stop below to find.
  restart_over_a_hung_attempt(3);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 3s)) << "the old thread's end";
  // The new run is still marked: its stop is seen and waited for.
  log_.clear();
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n")) << log_.dump();
  // The log was cleared after the old thread's end line, so this one belongs to the new thread and
  // was written before the stop returned.
  EXPECT_TRUE(log_.contains("): Auto Reconnect end\n")) << "the stop returned after the new thread's end";
}

TEST_F(Reconnect, StopOfAnEndedThreadReturnsAtOnce) {
  bond(a_);
  set_last(a_);
  power_on();
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  ASSERT_TRUE(no_reconnection_thread());
  log_.clear();
  // A count of 1 lets the run end by itself, so the later stop meets a finished thread and not one
  // it has to interrupt.
  ASSERT_EQ(QXMDM_SetAutoReconnection(1), 0);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect end\n", 5s));
  const auto asked = Clock::now();
  ASSERT_EQ(QXMDM_SetAutoReconnection(0), 0);
  // Well below the 2000 ms limit: a stop that waited for a thread already gone would run into it.
  EXPECT_LT(seconds_between(asked, Clock::now()), 1.0);
}

}  // namespace
