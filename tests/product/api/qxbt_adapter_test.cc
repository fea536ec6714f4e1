// ctest: LABELS=tsan TIMEOUT=180
// ctest: WRAP=bluetooth__get_bluetooth_interface,btsock_thread_create,btsock_thread_post_cmd,openlog,closelog
// The exported adapter interface over the real managers, a recording top
// table, recording plug-in operations and the real store in a root of the
// test's own: its own argument checks, the profile calls it composes, and
// the logging switch it carries (syslog's open and close are recorded).
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../btif/store_rig.h"
#include "app_record.h"
#include "btif_product_config.h"
#include "btif_util.h"
#include "log_capture.h"
#include "qx_cbk.h"
#include "plugin_ops_recorder.h"
#include "qx_log.h"
#include "qx_placeholder.h"
#include "qxbt.h"
#include "qxm_pm.h"
#include "recorded_top_wraps.h"
#include "top_table_recorder.h"

using qxtest::AppRecord;
using qxtest::PluginOpsRecorder;
using qxtest::RecordingTopTable;

namespace {

// Syslog as the library opens and closes it.
std::mutex g_syslog_mu;
// Calls in the order they were made, as "open ident option facility" or "close". Guarded by
// g_syslog_mu, so go through the two helpers below.
std::vector<std::string> g_syslog;

// Returns a copy, so a test can inspect the calls without holding the lock.
std::vector<std::string> syslog_calls() {
  std::lock_guard<std::mutex> g(g_syslog_mu);
  return g_syslog;
}
void clear_syslog_calls() {
  std::lock_guard<std::mutex> g(g_syslog_mu);
  g_syslog.clear();
}

}  // namespace

// Takes the place of openlog at link time through the WRAP line above, and does not pass the call
// on. A null ident is recorded as empty text, since building a std::string from null is undefined.
extern "C" void __wrap_openlog(const char *ident, int option, int facility) {
  std::lock_guard<std::mutex> g(g_syslog_mu);
  g_syslog.push_back(std::string("open ") + (ident ? ident : "") + " " + std::to_string(option) + " " +
                     std::to_string(facility));
}
extern "C" void __wrap_closelog(void) {
  std::lock_guard<std::mutex> g(g_syslog_mu);
  g_syslog.push_back("close");
}

namespace {

// Compared for exact equality with what __wrap_openlog records, so the blanks and the decimal
// numbers here must follow that function's format.
const std::string kOpen = "open QXBT " + std::to_string(LOG_NDELAY) + " " + std::to_string(LOG_USER);
// The adapter's own log lines print this address in upper case, while the recorders' journals use
// lower case; the expected strings below differ for that reason.
const BD_ADDR kPhone = {0x00, 0x11, 0x22, 0x33, 0x00, 0xA1};

// The placeholder calls of the test console.
std::mutex g_placeholder_mu;
std::vector<std::string> g_placeholders;
// Keeps the name and ignores the argument. It takes a lock of its own, so the tests must hold
// g_placeholder_mu when they read or clear the list.
void observe_placeholder(const char *name, uintptr_t) {
  std::lock_guard<std::mutex> g(g_placeholder_mu);
  g_placeholders.push_back(name);
}

// Each test starts with an initialised adapter that is still off, empty recordings and a log mask
// of 0. Tests that need a running adapter call power_on(). Tests that deinitialise on the way
// initialise again before they end, so TearDown finds the state it expects.
class AdapterInterface : public ::testing::Test {
 protected:
  // The store is loaded before the adapter is initialised, and the callbacks are fetched from the
  // top table only after that. The recordings are cleared last, so what initialisation itself
  // logged or called does not count towards a test.
  void SetUp() override {
    saved_mask_ = g_tessomar_log_mask;
    g_tessomar_log_mask = 0;
    previous_observer_ = qx_placeholder_set_observer(observe_placeholder);
    ASSERT_TRUE(btif_config_init());
    ASSERT_EQ(QXBT_Init(app_.record()), 0);
    cb_ = top_.callbacks();
    ASSERT_NE(cb_, nullptr);
    top_.clear();
    ops_.clear();
    log_.clear();
    clear_syslog_calls();
  }
  // The off event needs the callbacks of an initialised adapter, so it is raised before the
  // deinit. The observer and the mask are process-wide and go back to the values SetUp saved.
  void TearDown() override {
    if (on_) raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
    QXBT_Deinit();
    // The record outlives no test.
    QX_CBK_Init(nullptr);
    qx_placeholder_set_observer(previous_observer_);
    g_tessomar_log_mask = saved_mask_;
  }

  // Raises stack events as the BTIF task would.
  void raise(const std::function<void()> &fn) {
    // Each call uses a new thread that associates itself before running fn. The join means fn has
    // returned by the time raise() does, so callers may capture locals by reference.
    std::thread t([&] {
      cb_->thread_evt_cb(BT_THREAD_ASSOCIATE);
      fn();
    });
    t.join();
  }
  // Adapter on and visible, as the stack reports it.
  void power_on() {
    // Enabling is only the request; the state event and then the scan mode property play the
    // stack's answer. The recordings are cleared at the end, so a test sees just its own calls.
    ASSERT_EQ(QXBT_Enable(), 0);
    raise([&] { cb_->adapter_state_changed_cb(BT_STATE_ON); });
    uint32_t mode = BT_SCAN_MODE_CONNECTABLE;
    // The property points at the local mode, which stays valid because raise() waits for the
    // callback to return.
    bt_prop_record_t prop = {BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode), &mode};
    raise([&] { cb_->adapter_properties_cb(0, 1, &prop); });
    on_ = true;
    top_.clear();
    ops_.clear();
    log_.clear();
    clear_syslog_calls();
  }
  // Nothing reached the stack or a plug-in.
  void expect_nothing_called(const std::string &what) {
    // Comparing with an empty vector, instead of testing empty(), makes a failure print the
    // unexpected calls.
    EXPECT_EQ(top_.journal(), std::vector<std::string>{}) << what;
    EXPECT_TRUE(ops_.calls().empty()) << what;
  }

  // Members are destroyed in reverse order, so the store root is built before the recorders and
  // outlives them.
  storetest::StoreRoot root_;
  RecordingTopTable top_;
  AppRecord app_;
  qxtest::LogCapture log_;
  PluginOpsRecorder ops_;
  const bt_adapter_callbacks_t *cb_ = nullptr;
  // Tells TearDown to report the adapter off. power_on() sets it, and a test that calls
  // QXBT_Enable directly sets it by hand.
  bool on_ = false;
  int saved_mask_ = 0;
  qx_placeholder_observer_fn previous_observer_ = nullptr;
};

// ---- The interface's own checks ----

TEST_F(AdapterInterface, OwnChecksRefuseWithNothingCalled) {
  // With the adapter on, the refusals below cannot be put down to its being off.
  power_on();
  uint8_t *no_seconds = nullptr;
  const std::vector<std::pair<const char *, std::function<QXBT_STATUS()>>> refused = {
      {"scan mode 3", [] { return QXBT_SetScanMode(3); }},
      {"scan mode 5", [] { return QXBT_SetScanMode(5); }},
      {"scan mode all ones", [] { return QXBT_SetScanMode(0xFFFFFFFFu); }},
      {"PIN action 2", [] { return QXBT_PairReply(&kPhone, 2, 4, "8642"); }},
      {"PIN action all ones", [] { return QXBT_PairReply(&kPhone, 0xFFFFFFFFu, 4, "8642"); }},
      {"SSP action 2", [] { return QXBT_SspReply(&kPhone, 2); }},
      {"NULL inquiry timeout", [&] { return QXBT_GetInquiryTimeout(no_seconds); }},
      {"RSSI period 4", [] { return QXBT_UpdateRssi(1, 4); }},
      {"RSSI period 0", [] { return QXBT_UpdateRssi(1, 0); }},
  };
  // Both recorders are cleared for each case, so a stray call is charged to the case that made it.
  // The log is left to grow, because the PIN search afterwards covers all the cases together.
  for (const auto &[what, call] : refused) {
    top_.clear();
    ops_.clear();
    EXPECT_EQ(call(), QXBT_STATUS_PARM_INVALID) << what;
    expect_nothing_called(what);
  }
  // The PIN never reaches a log line; its length and the address do, the
  // address after two blanks.
  for (const qxtest::LogLine &line : log_.lines()) EXPECT_EQ(line.text.find("8642"), std::string::npos) << line.text;
  EXPECT_TRUE(log_.contains("): start, action: 2, pin length: 4\n")) << log_.dump();
  EXPECT_TRUE(log_.contains("):  00:11:22:33:00:A1\n")) << log_.dump();
  // The edges just inside reach the managers.
  top_.clear();
  // Period 5 is accepted where 4 was refused, which pins the lower limit exactly.
  EXPECT_EQ(QXBT_UpdateRssi(1, 5), 0);
  EXPECT_EQ(top_.journal(), std::vector<std::string>{"update_signal_strength 1 5"});
  top_.clear();
  // Modes 2 and 4 pass while 3 and 5 were refused, so the accepted values have a gap and a plain
  // range check would not do.
  EXPECT_EQ(QXBT_SetScanMode(4), 0);
  EXPECT_EQ(QXBT_SetScanMode(2), 0);
  EXPECT_FALSE(top_.journal().empty());
  uint8_t seconds = 0;
  EXPECT_EQ(QXBT_GetInquiryTimeout(&seconds), 0);
  EXPECT_GT(seconds, 0);
}

TEST_F(AdapterInterface, PinReplyReachesTheDeviceManagerWithoutItsPinInTheLog) {
  power_on();
  // No PIN request is pending: the device manager answers, and the PIN
  // still appears nowhere.
  EXPECT_EQ(QXBT_PairReply(&kPhone, 1, 6, "493817"), 0);
  ASSERT_EQ(top_.journal().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // length in the entry is left unchecked.
  EXPECT_EQ(top_.journal()[0].rfind("pin_reply 00:11:22:33:00:a1 1 6 ", 0), 0u) << top_.journal()[0];
  for (const qxtest::LogLine &line : log_.lines()) EXPECT_EQ(line.text.find("493817"), std::string::npos) << line.text;
}

// ---- Profile calls it composes ----

TEST_F(AdapterInterface, DisconnectOfEveryProfileDropsObexFirst) {
  power_on();
  struct Case {
    const char *what;
    std::function<QXBT_STATUS(uint32_t)> call;
  };
  const std::vector<Case> cases = {
      {"disconnect", [](uint32_t mask) { return QXBT_DisconnectProfile(&kPhone, mask); }},
      {"force connect", [](uint32_t mask) { return QXBT_ForceConnectProfile(&kPhone, mask); }},
  };
  // The forced connect is held to the same rule as the disconnect: with the full mask, the first
  // drop must be the OBEX one. The calls' own status is not looked at.
  for (const Case &c : cases) {
    ops_.clear();
    c.call(0xFFFFFFFFu);
    std::vector<qxtest::PluginCall> drops = ops_.calls("disconnect");
    ASSERT_FALSE(drops.empty()) << c.what;
    // The OBEX step hands each OBEX record the whole mask; the profile step
    // hands each record its own id.
    EXPECT_EQ(drops.front().value, 0xFFFFFFFFll) << c.what;
    EXPECT_EQ(drops.front().peer, "00:11:22:33:00:a1") << c.what;

    ops_.clear();
    // Clearing bit 0 is enough to make the mask partial. An OBEX step would show up as a drop
    // carrying 0xFFFFFFFE itself, where the profile step carries single ids.
    c.call(0xFFFFFFFEu);
    for (const qxtest::PluginCall &d : ops_.calls("disconnect"))
      EXPECT_NE(d.value, 0xFFFFFFFEll) << c.what << ": no OBEX step for a partial mask";
  }
}

int g_phonebook_delete_result = 0;
std::vector<int32_t> g_phonebook_commands;
// Stands in for the phonebook plug-in's command: it notes the command number and returns whatever
// g_phonebook_delete_result holds, so the test sets that before each call.
int phonebook_command(const BD_ADDR *, int32_t number, void *) {
  g_phonebook_commands.push_back(number);
  return g_phonebook_delete_result;
}

TEST_F(AdapterInterface, DeletePairedDeviceDataStopsAtAFailedPhonebookStep) {
  power_on();
  profile_plugin_t *pbap = QXMPM_Profile_GetById(QXBT_PROFILE_PBAP);
  // Overwrites one operation in the live profile record; the install at the end of the test puts
  // the recording plug-in back.
  pbap->command = phonebook_command;
  // Each phonebook result: a failure is the result (a message step would
  // have given 6, there being no message plug-in); success goes on to the
  // message data.
  const std::vector<std::pair<int, QXBT_STATUS>> cases = {
      {QXBT_STATUS_FAIL, QXBT_STATUS_FAIL},
      {QXBT_STATUS_BUSY, QXBT_STATUS_BUSY},
      {QXBT_STATUS_SUCCESS, QXBT_STATUS_UNSUPPORTED},
  };
  for (const auto &[phonebook, result] : cases) {
    g_phonebook_commands.clear();
    g_phonebook_delete_result = phonebook;
    EXPECT_EQ(QXBT_DeletePairedDeviceData(&kPhone), result) << phonebook;
    // Exactly one command 73 is expected in each case, so a failed or busy phonebook is not tried
    // again.
    EXPECT_EQ(g_phonebook_commands, std::vector<int32_t>{73}) << phonebook;
  }
  ops_.install(QXBT_PROFILE_PBAP);
}

TEST_F(AdapterInterface, ConnectedRemoteAddress) {
  // Filled with bytes unlike kPhone, so the final comparison passes only if the call wrote the
  // address.
  BD_ADDR out = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(QXBT_GetConnectedRemoteAddr(&out, QXBT_PROFILE_HFP), QXBT_STATUS_NOT_READY) << "first slot empty";
  EXPECT_EQ(QXBT_GetConnectedRemoteAddr(&out, QXBT_PROFILE_MAP), QXBT_STATUS_PARM_INVALID) << "no record";
  EXPECT_EQ(QXBT_GetConnectedRemoteAddr(&out, 0x80000000u), QXBT_STATUS_PARM_INVALID) << "no record";
  power_on();
  // Marks the connection directly in the profile manager, with no stack event involved.
  ASSERT_EQ(QXMPM_Profile_SetConnection(&kPhone, QXBT_PROFILE_A2DP, 1), 0);
  EXPECT_EQ(QXBT_GetConnectedRemoteAddr(&out, QXBT_PROFILE_A2DP), 0);
  EXPECT_EQ(memcmp(out, kPhone, sizeof out), 0);
}

TEST_F(AdapterInterface, IsPairedAnswersFromTheStoreAlways) {
  // Starts at -1, which is neither answer, so a call that returned 0 without writing the result
  // would be caught.
  int paired = -1;
  EXPECT_EQ(QXBT_IsPaired(&kPhone, &paired), 0);
  EXPECT_EQ(paired, 0);
  // 0xa1 is the last byte of kPhone, the address asked about next.
  storetest::store_bond(0xa1);
  EXPECT_EQ(QXBT_IsPaired(&kPhone, &paired), 0);
  EXPECT_EQ(paired, 1);
  // No address line for this call.
  EXPECT_FALSE(log_.contains("):  00:11:22:33:00:A1\n")) << log_.dump();
  // The answer must survive a deinit. paired is set back to -1 so that the earlier 1 cannot pass
  // for a new result.
  ASSERT_EQ(QXBT_Deinit(), 0);
  paired = -1;
  EXPECT_EQ(QXBT_IsPaired(&kPhone, &paired), 0);
  EXPECT_EQ(paired, 1);
  ASSERT_EQ(QXBT_Init(app_.record()), 0);
}

TEST_F(AdapterInterface, VersionAtAnyTime) {
  ASSERT_EQ(QXBT_Deinit(), 0);
  const QXBT_VERSION v = QXBT_GetBtVersion();
  EXPECT_EQ(v.length, 8);
  EXPECT_STREQ(v.text, "0.3.3.30");
  // The text takes 8 bytes, so a NUL count of the array size less 8 means that every byte after it
  // is zero.
  EXPECT_EQ(std::count(v.text, v.text + sizeof v.text, '\0'), static_cast<long>(sizeof v.text - 8)) << "zero-filled";
  ASSERT_EQ(QXBT_Init(app_.record()), 0);
}

// ---- The logging switch ----

TEST_F(AdapterInterface, ForcedEntryLinesWhateverTheSwitch) {
  const std::vector<std::pair<const char *, std::function<void()>>> forced = {
      {"QXBT_Init", [&] { QXBT_Init(app_.record()); }},
      {"QXBT_Enable", [] { QXBT_Enable(); }},
      {"QXBT_SetScanMode", [] { QXBT_SetScanMode(1); }},
      {"QXBT_ConnectProfile", [] { QXBT_ConnectProfile(&kPhone, QXBT_PROFILE_HFP); }},
      {"QXBT_DisconnectProfile", [] { QXBT_DisconnectProfile(&kPhone, QXBT_PROFILE_HFP); }},
      {"QXBT_ForceConnectProfile", [] { QXBT_ForceConnectProfile(&kPhone, QXBT_PROFILE_HFP); }},
  };
  // The switch is turned off before each call, so an entry line can appear only if the call turned
  // logging on itself. The open must come first in syslog; later calls are not restricted.
  for (const auto &[name, call] : forced) {
    qx_log_set_enabled(0);
    log_.clear();
    clear_syslog_calls();
    call();
    EXPECT_TRUE(log_.contains(std::string("Tessomar_api ") + name + "(")) << name << log_.dump();
    ASSERT_FALSE(syslog_calls().empty()) << name;
    EXPECT_EQ(syslog_calls().front(), kOpen) << name;
    EXPECT_EQ(qx_log_enabled(), 1) << name << ": no stored choice, logging stays on";
  }
  // The others follow the switch.
  qx_log_set_enabled(0);
  log_.clear();
  QXBT_Disable();
  QXBT_SetPairedDeviceNum(3);
  EXPECT_FALSE(log_.contains("Tessomar_api")) << log_.dump();
}

TEST_F(AdapterInterface, StoredChoiceAppliedAfterTheEntryLines) {
  // Turning logging off takes effect at once as well as being stored: the switch reads 0 and
  // syslog has seen a close before any other call is made.
  ASSERT_EQ(QXBT_SetShowLog(0), 0);
  int stored = -1;
  ASSERT_EQ(QXBT_get_Adpter_config_int("Log", &stored), 1);
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(qx_log_enabled(), 0);
  EXPECT_EQ(syslog_calls(), std::vector<std::string>{"close"});

  log_.clear();
  clear_syslog_calls();
  ASSERT_EQ(QXBT_Enable(), 0);
  // power_on() was not used here, so the flag is set by hand for TearDown to report the adapter
  // off.
  on_ = true;
  std::vector<std::string> texts;
  for (const qxtest::LogLine &l : log_.lines())
    if (l.text.find("Tessomar_api QXBT_Enable(") == 0) texts.push_back(l.text);
  ASSERT_EQ(texts.size(), 3u) << log_.dump();
  EXPECT_NE(texts[0].find("): start\n"), std::string::npos);
  EXPECT_NE(texts[1].find("): **** Build Time "), std::string::npos);
  EXPECT_NE(texts[2].find("): **** Version 0.3.3.30 ****\n"), std::string::npos);
  // The open belongs to the forced entry lines and the close to the stored 0 applied after them,
  // which is why three lines appear although logging ends up off.
  EXPECT_EQ(syslog_calls(), (std::vector<std::string>{kOpen, "close"}));
  EXPECT_EQ(qx_log_enabled(), 0);
  EXPECT_FALSE(log_.contains("tivra_ADM")) << "the manager's lines follow the stored choice" << log_.dump();

  // A scan mode refused still refreshes first.
  qx_log_set_enabled(1);
  EXPECT_EQ(QXBT_SetScanMode(3), QXBT_STATUS_PARM_INVALID);
  EXPECT_EQ(qx_log_enabled(), 0);
  ASSERT_TRUE(QXBT_set_Adpter_config_int("Log", 1));
  qx_log_set_enabled(0);
  EXPECT_EQ(QXBT_SetScanMode(3), QXBT_STATUS_PARM_INVALID);
  EXPECT_EQ(qx_log_enabled(), 1);
}

TEST_F(AdapterInterface, MaskOneKeepsLoggingOnWhateverTheChoice) {
  // SetUp left the mask at 0, so the mask is set here before the choice is stored.
  g_tessomar_log_mask = 1;
  ASSERT_EQ(QXBT_SetShowLog(0), 0);
  int stored = -1;
  ASSERT_EQ(QXBT_get_Adpter_config_int("Log", &stored), 1);
  EXPECT_EQ(stored, 0) << "stored although the mask forces logging";
  EXPECT_EQ(qx_log_enabled(), 1);
  clear_syslog_calls();
  ASSERT_EQ(QXBT_Enable(), 0);
  on_ = true;
  EXPECT_EQ(qx_log_enabled(), 1);
  const std::vector<std::string> calls = syslog_calls();
  // A close followed by a new open would also end with the switch at 1, so the recorded calls are
  // checked for any close in between.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 0);
  // Once the mask no longer forces it, the stored choice holds.
  g_tessomar_log_mask = 0;
  // Changing the mask does nothing by itself; this call is used for its refresh, which applies the
  // stored 0.
  QXBT_SetScanMode(1);
  EXPECT_EQ(qx_log_enabled(), 0);
}

TEST_F(AdapterInterface, DeinitClosesLoggingOnlyWhenItSucceeds) {
  {
    std::lock_guard<std::mutex> g(g_placeholder_mu);
    g_placeholders.clear();
  }
  ASSERT_EQ(QXBT_Deinit(), 0);
  EXPECT_EQ(qx_log_enabled(), 0);
  EXPECT_EQ(syslog_calls(), std::vector<std::string>{"close"});
  // Not initialised: the manager's status, the console still stopped, the
  // switch left as it was.
  qx_log_set_enabled(1);
  clear_syslog_calls();
  EXPECT_EQ(QXBT_Deinit(), QXBT_STATUS_NOT_READY);
  EXPECT_EQ(qx_log_enabled(), 1);
  EXPECT_TRUE(syslog_calls().empty());
  {
    std::lock_guard<std::mutex> g(g_placeholder_mu);
    // The list was emptied at the start of the test, so 2 means one stop for each deinit, the
    // refused one included.
    EXPECT_EQ(std::count(g_placeholders.begin(), g_placeholders.end(), "DeactiveAutoThd"), 2);
  }
  // With the mask, a successful deinit leaves logging on.
  ASSERT_EQ(QXBT_Init(app_.record()), 0);
  // Set after the init, so that the deinit is the call under test. Syslog then shows an open and
  // no close.
  g_tessomar_log_mask = 1;
  clear_syslog_calls();
  ASSERT_EQ(QXBT_Deinit(), 0);
  EXPECT_EQ(qx_log_enabled(), 1);
  EXPECT_EQ(syslog_calls(), std::vector<std::string>{kOpen});
  // Leaves the adapter initialised for TearDown, which also restores the mask.
  ASSERT_EQ(QXBT_Init(app_.record()), 0);
}

TEST_F(AdapterInterface, EveryAddressLineHasTwoBlanksAfterTheColon) {
  power_on();
  int out = 0;
  uint32_t mask = 0;
  QXBT_PairRemoteDevice(&kPhone);
  QXBT_SspReply(&kPhone, 0);
  QXBT_DeletePairedDevice(&kPhone);
  QXBT_SetRemoteDeviceProfile(&kPhone, 3);
  QXBT_GetRemoteDeviceProfile(&kPhone, &mask);
  QXBT_GetRemoteDeviceSupport(&kPhone, &mask);
  QXBT_HFP_SetCallAutoReaction(&kPhone, 1);
  QXBT_HFP_GetCallAutoReaction(&kPhone, &out);
  QXBT_HFP_SetCallAutoReactionTime(&kPhone, 3);
  QXBT_HFP_GetCallAutoReactionTime(&kPhone, &out);
  QXBT_ConnectProfile(&kPhone, QXBT_PROFILE_HFP);
  size_t address_lines = 0;
  for (const qxtest::LogLine &l : log_.lines()) {
    // Picks the interface's own lines that carry the address in any layout, so a line with the
    // wrong number of blanks still reaches the check below.
    if (l.text.rfind("Tessomar_api ", 0) != 0 || l.text.find("00:11:22:33:00:A1") == std::string::npos) continue;
    ++address_lines;
    EXPECT_NE(l.text.find("):  00:11:22:33:00:A1\n"), std::string::npos) << l.text;
  }
  // Eleven calls were made, one address line each. The count also keeps the loop from passing
  // because no line matched.
  EXPECT_EQ(address_lines, 11u) << log_.dump();
  // NULL: no address line, and the manager's refusal unchanged.
  log_.clear();
  EXPECT_EQ(QXBT_HFP_SetCallAutoReaction(nullptr, 1), QXBT_STATUS_PARM_INVALID);
  // The one line left is the entry line; an address line would have made it two.
  EXPECT_EQ(log_.count("Tessomar_api"), 1u) << log_.dump();
}

}  // namespace
