// ctest: LABELS=tsan TIMEOUT=180
// ctest: WRAP=bluetooth__get_bluetooth_interface,QXMDM_GetRemoteDeviceProfile,QXMDM_UpdateDev
// ctest: WRAP=QXMDM_GetPairedDeviceInfo,feedback_reconnect_start,feedback_reconnect_stop
// ctest: WRAP=btsock_thread_create,btsock_thread_post_cmd
// The profile manager over its fifteen records, with recording operations in
// place of the plug-ins', the adapter manager's real power flags set and
// cleared by the stack's adapter reports (over a recording top table), the
// device manager's queries steered per case, and the real store (a root of the test's own) behind
// "ProfileEnable", "LastConnect", "MultiLink" and the connection order:
// command dispatch, connect aggregation and the pending deadline, the forced
// connect, disconnects and "LastConnect", the connection bookkeeping with two
// phones, the queries, and application threads racing the connection
// reports.
#include "qxm_pm.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btif_product_config.h"
#include "btif_util.h"
#include "log_capture.h"
#include "managers_fixture.h"
#include "plugin_ops_recorder.h"
#include "qxm_am.h"
#include "recorded_top_wraps.h"
#include "top_table_recorder.h"

using qxtest::PluginCall;
using qxtest::PluginOpsRecorder;

namespace {

// The device manager's answer: -1 fails (the manager logs and goes on).
std::mutex g_dm_mu;
// A phone missing from this map makes the query below fail with 1, so a case that calls no allow()
// runs the manager's "query failed" path and not a "nothing allowed" one. The keys have to be
// spelled as text() spells an address.
std::map<std::string, int32_t> g_allowed;  // device text -> "ProfileEnable" mask
// Device-manager calls in the order they arrived, as plain text, so that a case can compare the
// whole list or just its last entry.
std::vector<std::string> g_dm_calls;
// The peer is kept as text and not as the caller's pointer, so an entry stays readable after the
// call that made it has returned.
std::vector<std::pair<std::string, uint32_t>> g_feedback_starts;
std::vector<std::string> g_feedback_stops;

std::string text(const BD_ADDR *peer) { return PluginOpsRecorder::text(peer); }

}  // namespace

// The linker's wrap option sends the manager's calls here by symbol name, hence the C linkage. The
// output is set to 0 before the first check, so the failing answers leave a defined mask behind.
extern "C" int __wrap_QXMDM_GetRemoteDeviceProfile(const BD_ADDR *peer, int32_t *out) {
  *out = 0;
  // A null peer is answered before the lock and before text() would have to read it.
  if (peer == nullptr) return 7;
  std::lock_guard<std::mutex> g(g_dm_mu);
  // Looked up under the same lock allow() takes. A hit returns the stored mask with 0, for example
  // 0x6 for a phone that may use A2DP and AVRCP but not HFP.
  auto it = g_allowed.find(text(peer));
  if (it == g_allowed.end()) return 1;
  *out = it->second;
  return 0;
}
// The text built here is compared literally by the bookkeeping test, so its spacing and field
// order are part of what that test expects.
extern "C" int __wrap_QXMDM_UpdateDev(const BD_ADDR *peer, const char *uuid) {
  std::lock_guard<std::mutex> g(g_dm_mu);
  g_dm_calls.push_back("UpdateDev " + text(peer) + " " + uuid);
  return 0;
}
extern "C" int __wrap_QXMDM_GetPairedDeviceInfo(void) {
  std::lock_guard<std::mutex> g(g_dm_mu);
  g_dm_calls.push_back("GetPairedDeviceInfo");
  return 0;
}
// Records the request and starts no thread, so the connect calls seen in these cases come from the
// profile manager itself and not from a feedback reconnection running beside it.
extern "C" void __wrap_feedback_reconnect_start(const BD_ADDR *peer, uint32_t mask) {
  std::lock_guard<std::mutex> g(g_dm_mu);
  g_feedback_starts.emplace_back(text(peer), mask);
}
extern "C" void __wrap_feedback_reconnect_stop(const BD_ADDR *peer) {
  std::lock_guard<std::mutex> g(g_dm_mu);
  g_feedback_stops.push_back(text(peer));
}

namespace {

// Paired devices of the store: 0xa1 (A), 0xb2 (B), 0xc3 (C).
using Device = qxtest::StorePhone;
constexpr auto device = qxtest::store_phone;

// Runs each case with the adapter on and visible. The adapter manager's flags are moved through
// power(), which also decides who started the profile manager: the adapter's on report, or the
// test while the adapter is off. TearDown() depends on that record to stop it the right way.
class ProfileManager : public qxtest::ManagersFixture {
 protected:
  // The command dispatch test calls this again for each of its rows, so everything a case can
  // change has to be set here and not in the member initialisers.
  void SetUp() override {
    ASSERT_TRUE(btif_config_init());
    {
      std::lock_guard<std::mutex> g(g_dm_mu);
      g_allowed.clear();
      g_dm_calls.clear();
      g_feedback_starts.clear();
      g_feedback_stops.clear();
    }
    for (int n : {0xa1, 0xb2, 0xc3}) {
      storetest::store_bond(n);
      btif_config_set_str("Remote", storetest::device_address(n).c_str(), "Name", "phone");
    }
    // The adapter on starts the profile manager; the scan mode's report
    // makes it visible.
    ASSERT_EQ(QXMAM_Init(), 0);
    // Read after QXMAM_Init, and asserted because power() and TearDown() call through this
    // pointer.
    cb_ = top_.callbacks();
    ASSERT_NE(cb_, nullptr);
    // Both marks are put to "off" first, so that power(1, 1) really sends the on report and the
    // scan-mode report instead of finding the flags already right.
    on_ = false;
    user_ = false;
    power(1, 1);
    // Cleared last, so operations and log lines from the start-up are not counted in the case.
    ops_.clear();
    log_.clear();
  }
  // The profile manager is stopped by whoever started it: the off report when the adapter is on, a
  // direct call when power() started it while off.
  void TearDown() override {
    if (on_)
      raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
    else if (pm_by_test_)
      QXMPM_Deinit();
    pm_by_test_ = false;
    // "MultiLink" goes back to 0 because some cases set it to 1 or 3, and a later case relies on a
    // second phone being refused.
    QXMPM_Profile_SetMultiLink(0);
    EXPECT_EQ(QXMAM_Deinit(), 0);
  }

  // The adapter manager's power flags through the stack's reports: the
  // adapter's state on (which starts the profile manager) or off (which
  // stops it: the profile manager is then started again by the test, so
  // that its answers while off can be seen), and the user flag set by a
  // scan mode that makes the adapter visible and cleared by one of none.
  void power(int32_t on, int32_t user) {
    // The test's own start has to be undone before the on report, since that report starts the
    // profile manager itself. The user mark is dropped on both adapter changes so that the
    // scan-mode step below sends its report again.
    if (on && !on_) {
      if (pm_by_test_) QXMPM_Deinit();  // the test's own start while off
      pm_by_test_ = false;
      raise([&] { cb_->adapter_state_changed_cb(BT_STATE_ON); });
      on_ = true;
      user_ = false;
    } else if (!on && on_) {
      raise([&] { cb_->adapter_state_changed_cb(BT_STATE_OFF); });
      ASSERT_EQ(QXMPM_Init(qxtest::RecordingTopTable::current()), 0);
      pm_by_test_ = true;
      on_ = false;
      user_ = false;
    }
    // Runs after the adapter change so that the two flags can differ. power(0, 1) from the usual
    // state first reports the adapter off, which clears user_, and then reports a connectable scan
    // mode, leaving power 0 with user power 1.
    if (user && !user_) report_scan_mode(BT_SCAN_MODE_CONNECTABLE);
    if (!user && user_) report_scan_mode(BT_SCAN_MODE_NONE);
    user_ = user != 0;
    // Both flags are read back from the adapter manager, starting from -1, so a report that did
    // not take effect stops the case here and not in a later, misleading check.
    int32_t flag = -1;
    ASSERT_EQ(QXMAM_GetLocalDevicePower(&flag), 0);
    ASSERT_EQ(flag, on);
    ASSERT_EQ(QXMAM_GetLocalUserPower(&flag), 0);
    ASSERT_EQ(flag, user);
  }

  // A connection reported by a plug-in, with the adapter on.
  void connected(const Device &d, uint32_t id) { ASSERT_EQ(QXMPM_Profile_SetConnection(&d.addr, id, 1), 0); }
  // Stored under d.text, the spelling the wrapped query looks up. A mask of -1 has all bits set
  // and so allows every profile.
  void allow(const Device &d, int32_t mask) {
    std::lock_guard<std::mutex> g(g_dm_mu);
    g_allowed[d.text] = mask;
  }
  std::string last_connect() {
    char buf[32];
    int size = sizeof(buf);
    return QXBT_get_Adpter_config_str("LastConnect", buf, &size) == 1 ? buf : "<none>";
  }
  // Hands back a copy made under the lock, so the caller can compare it without holding g_dm_mu.
  std::vector<std::string> dm_calls() {
    std::lock_guard<std::mutex> g(g_dm_mu);
    return g_dm_calls;
  }

  // Declared first, so it is destroyed after the recorders and the other members below.
  storetest::StoreRoot root_;
  qxtest::LogCapture log_;
  PluginOpsRecorder ops_;
  qxtest::RecordingTopTable top_;
  // What power() last asked for. A report is sent on a difference from these, so they have to
  // follow each adapter change.
  bool on_ = false, user_ = false;
  bool pm_by_test_ = false;  // the profile manager started by the test while off
  Device a_ = device(0xa1), b_ = device(0xb2), c_ = device(0xc3);
  // The address the manager takes as "whoever is there": a command goes to the focused peer, a
  // disconnect to the held slots, while a connect refuses it with 7.
  BD_ADDR any_ = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

// ---- Command dispatch ----

TEST_F(ProfileManager, CommandDispatchChecksInOrder) {
  // The rows fix the order of the checks by breaking more than one rule at once. Id 0x10 with the
  // adapter off answers 6 and not 2, so the record is looked up before the power flag; HFP with
  // the adapter off answers 2 although its device query would fail as well.
  enum Peer { kNull, kAny, kA, kB };
  // kFree leaves focus 0 on an empty slot, and kHeldNoFocus keeps the slot held but sets focus to
  // -1. The any address fails on both, with a different log line for each.
  enum Slot { kFree, kHeldByA, kHeldNoFocus };
  struct Case {
    const char *what;
    uint32_t id;
    int32_t power;
    Peer peer;
    Slot slot;
    int32_t stored_mask;  // -2: the device manager fails
    bool op;
    int status;
    const char *line;     // a line the dispatch writes, "" none
    const char *reached;  // the peer the op got, nullptr: not called
  };
  const std::string a = a_.text;
  // The recording operation answers 100 plus the command, so 105 means command 5 got through. With
  // HFP as bit 0x1, mask 0x6 refuses it and 0x7 lets it pass, while a failed query is logged and
  // lets it pass too. The phonebook has no slots, so an explicit peer passes without a connection,
  // but the any address has no focus to resolve.
  const Case cases[] = {
      {"MAP with the adapter off", 0x10, 0, kA, kHeldByA, -2, true, 6, "", nullptr},
      {"id 0", 0, 1, kA, kHeldByA, -2, true, 6, "", nullptr},
      {"id above the limit", 0x10000000, 1, kA, kHeldByA, -2, true, 6, "", nullptr},
      {"HFP with the adapter off", 0x1, 0, kA, kHeldByA, -2, true, 2, "", nullptr},
      {"any address, no focus", 0x1, 1, kAny, kHeldNoFocus, -2, true, 1, "): No forus id\n", nullptr},
      {"any address, focused slot free", 0x1, 1, kAny, kFree, -2, true, 1, "): No forus addr\n", nullptr},
      {"any address, focused peer", 0x1, 1, kAny, kHeldByA, -2, true, 105, "Get remote profile enable for 5 failed\n",
       "a1"},
      {"peer in no slot", 0x1, 1, kB, kHeldByA, -2, true, 1, "): Device not connected\n", nullptr},
      {"NULL peer", 0x1, 1, kNull, kHeldByA, -2, true, 1, "): Device not connected\n", nullptr},
      {"mask excluding the id", 0x1, 1, kA, kHeldByA, 0x6, true, 1, "Get remote profile enable: 6 for 5 failed\n",
       nullptr},
      {"mask including the id", 0x1, 1, kA, kHeldByA, 0x7, true, 105, "", "a1"},
      {"no command op", 0x1, 1, kA, kHeldByA, 0x7, false, 6, "", nullptr},
      {"phonebook with an explicit peer, no connection", 0x8, 1, kB, kFree, -2, true, 105, "", "b2"},
      {"phonebook with the any address", 0x8, 1, kAny, kFree, -2, true, 1, "): No forus id\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Called by hand so that each row gets managers started afresh; the test framework's own pair
    // still runs around the whole loop.
    TearDown();
    SetUp();
    if (c.slot != kFree) connected(a_, QXBT_PROFILE_HFP);
    // Set after the connection, so the slot keeps phone A and the missing focus is the one thing
    // wrong.
    if (c.slot == kHeldNoFocus) QXMPM_Profile_GetById(QXBT_PROFILE_HFP)->focus = -1;
    // With -2 nothing is stored and the wrapped query answers 1. Otherwise both phones get the
    // mask, so the row's choice of peer does not change which mask applies.
    if (c.stored_mask != -2) {
      allow(a_, c.stored_mask);
      allow(b_, c.stored_mask);
    }
    if (!c.op) QXMPM_Profile_GetById(c.id)->command = nullptr;
    // For a row with power 1 both flags already match, so no report is sent and the slot, focus
    // and operation set above stay as they are. This has to come before the two clears, since a
    // restart may write to both recorders.
    power(c.power, c.power);
    ops_.clear();
    log_.clear();
    const BD_ADDR *peer = c.peer == kNull ? nullptr : c.peer == kAny ? &any_ : c.peer == kA ? &a_.addr : &b_.addr;
    EXPECT_EQ(QXMPM_Profile_Command(peer, c.id, 5, nullptr), c.status);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(log_.contains(std::string("tivra_PM QXMPM_Profile_Command(")));
      EXPECT_TRUE(log_.contains(c.line)) << log_.dump();
    }
    auto calls = ops_.calls("command");
    // A refused command must not reach the plug-in at all, so a right status together with a
    // recorded call still fails the row.
    if (c.reached == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].id, c.id);
      // The row holds the last octet alone. For the any address this shows that the operation gets
      // the focused phone's real address, not ff:ff:ff:ff:ff:ff.
      EXPECT_EQ(calls[0].peer, "00:11:22:33:00:" + std::string(c.reached));
      EXPECT_EQ(calls[0].value, 5);
    }
    // Puts back the operation removed for this row, so that the rows after it find the record
    // complete.
    if (!c.op) ops_.install(c.id);
  }
}

// ---- Connect ----

TEST_F(ProfileManager, ConnectAggregatesProfilesAndZeroWinsOverHeld) {
  // Sets up three different answers for one mask: HFP is already held (5), A2DP takes the
  // recorder's usual 0, and AVRCP is made to fail with 1.
  connected(a_, QXBT_PROFILE_HFP);
  ops_.set_connect_result(QXBT_PROFILE_AVRCP, 1);
  log_.clear();
  // The mask is walked from the low bit, giving 5, 0 and 1. The single 0 decides the result, so
  // neither the first code nor the last one is returned.
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0x7), 0);
  EXPECT_TRUE(log_.contains("): profile 1 ret 5.\n")) << log_.dump();
  EXPECT_TRUE(log_.contains("): profile 2 ret 0.\n"));
  EXPECT_TRUE(log_.contains("): profile 4 ret 1.\n"));
  auto calls = ops_.calls("connect");
  // Two calls for three bits: the held HFP is answered from its slot without asking the plug-in
  // again.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, QXBT_PROFILE_A2DP);
  EXPECT_EQ(calls[1].id, QXBT_PROFILE_AVRCP);
  // The last tried profile's code when none gives 0; 6 for a bit without a record.
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0x1 | 0x10), 6);
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0x1), 5);
}

TEST_F(ProfileManager, ASecondConnectWhileOneIsPendingIsBusyUntilItEnds) {
  // The plug-in accepts the attempt with 0 but has not reported its end, so the profile counts as
  // busy until its deadline passes or a report arrives.
  ops_.set_connect_pending(QXBT_PROFILE_A2DP, true);
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, QXBT_PROFILE_A2DP), 0);
  log_.clear();
  EXPECT_EQ(QXMPM_Profile_Connect(&b_.addr, QXBT_PROFILE_A2DP), 4);
  EXPECT_TRUE(log_.contains("): a2dp_sink busy.\n")) << log_.dump();
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, QXBT_PROFILE_A2DP), 4) << "any peer";
  // Still the first call alone, which shows that the busy answers are given before the plug-in
  // operation is reached.
  EXPECT_EQ(ops_.calls("connect").size(), 1u);
  // Once the deadline has passed.
  pm_set_connect_deadline(QXMPM_Profile_GetById(QXBT_PROFILE_A2DP), 0);
  // A deadline of 0 has already passed, so the attempt for B is let through and sets a new pending
  // deadline, which then makes the connect for C busy.
  EXPECT_EQ(QXMPM_Profile_Connect(&b_.addr, QXBT_PROFILE_A2DP), 0);
  // Once the plug-in reported the end of the attempt.
  EXPECT_EQ(QXMPM_Profile_Connect(&c_.addr, QXBT_PROFILE_A2DP), 4);
  // B never connected and holds no slot, yet its report of state 0 is answered with 0 and ends the
  // pending attempt.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_A2DP, 0), 0);
  EXPECT_EQ(QXMPM_Profile_Connect(&c_.addr, QXBT_PROFILE_A2DP), 0);
  // Six requests were made and three got through: A first, B after the deadline, and C after the
  // report.
  EXPECT_EQ(ops_.calls("connect").size(), 3u);
  // A full slot is busy too.
  ops_.set_connect_pending(QXBT_PROFILE_HFP, false);
  connected(a_, QXBT_PROFILE_HFP);
  // Nothing is pending for HFP here. Its one slot is held by A, and a full slot gives B the same 4
  // as a pending attempt.
  EXPECT_EQ(QXMPM_Profile_Connect(&b_.addr, QXBT_PROFILE_HFP), 4);
}

TEST_F(ProfileManager, ConnectRefusesBadArgumentsAndNeverWalksAboveTheIdLimit) {
  // An empty mask, a null peer and the any address are all refused with 7, before a profile is
  // looked at.
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0), 7);
  EXPECT_EQ(QXMPM_Profile_Connect(nullptr, 0x1), 7);
  EXPECT_EQ(QXMPM_Profile_Connect(&any_, 0x1), 7);
  power(0, 0);
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0x1), 2);
  power(1, 1);
  // The allowed mask is intersected with the requested one: 0x1 and 0x6 share no bit, so nothing
  // is left to try and the answer is 1.
  allow(a_, 0x1);
  log_.clear();
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0x6), 1);
  EXPECT_TRUE(log_.contains("): Get remote profile enable: 1 for Connect failed\n")) << log_.dump();
  // With all bits allowed the mask no longer filters, so what drops the high bits in the next two
  // calls is the id limit.
  allow(a_, -1);
  log_.clear();
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0xF0000000u | QXBT_PROFILE_A2DP), 0);
  // One line for five requested bits: the four above the limit are not logged as unsupported but
  // left out of the walk.
  EXPECT_EQ(log_.count("): profile "), 1u) << log_.dump();
  EXPECT_EQ(QXMPM_Profile_Connect(&a_.addr, 0xF0000000u), 1) << "no bit walked";
  EXPECT_EQ(ops_.calls("connect").size(), 1u);
}

// ---- Forced connect ----

TEST_F(ProfileManager, ForcedConnectDropsTheOtherPeerFirstAndWaitsForIt) {
  // B holds the single HFP slot, so a forced connect for A has to free it first.
  connected(b_, QXBT_PROFILE_HFP);
  // The slot becomes free 100 ms after the disconnect, which makes the manager go round its 20 ms
  // wait a few times.
  ops_.set_gone(QXBT_PROFILE_HFP, PluginOpsRecorder::Gone::kAfterDelay, std::chrono::milliseconds(100));
  ops_.set_connect_pending(QXBT_PROFILE_HFP, true);
  // Puts a pending deadline on the profile. An ordinary connect would answer 4 here; the forced
  // one goes ahead.
  pm_set_connect_deadline(QXMPM_Profile_GetById(QXBT_PROFILE_HFP), QXMPM_CONNECT_PENDING_S);
  log_.clear();
  EXPECT_EQ(QXMPM_Profile_Connect_Force(&a_.addr, QXBT_PROFILE_HFP), 0);
  // All operations are compared and not just the connects, because the order matters: B's
  // disconnect has to come before A's connect.
  auto calls = ops_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "disconnect");
  EXPECT_EQ(calls[0].peer, b_.text);
  EXPECT_EQ(calls[1].op, "connect") << "no busy check";
  EXPECT_EQ(calls[1].peer, a_.text);
  // Starts at -1, so a missing log line fails the lower bound below. In the pattern %*d reads the
  // number in brackets without storing it, which leaves the wait count as the single converted
  // value.
  int waits = -1;
  for (const auto &l : log_.lines())
    if (sscanf(l.text.c_str(), "tivra_PM QXMPM_Profile_Connect_Force(%*d): profile 1 wait %d * 20ms", &waits) == 1) {
      EXPECT_EQ(l.priority, LOG_ERR);
      break;
    }
  // 100 ms at 20 ms a poll is about five waits. The lower bound leaves room for timing, and the
  // upper one shows that the wait ended because B was gone, since giving up is logged as 101.
  EXPECT_GE(waits, 3) << log_.dump();
  EXPECT_LT(waits, 101);
  // The feedback reconnection is stopped for A, the phone being connected, and not for B, the
  // phone being dropped.
  std::lock_guard<std::mutex> g(g_dm_mu);
  EXPECT_EQ(g_feedback_stops, std::vector<std::string>{a_.text});
}

TEST_F(ProfileManager, ForcedConnectGivesUpWaitingAfterAHundredAndOnePolls) {
  // B's slot is not cleared by its disconnect here, so the wait runs to its limit.
  connected(b_, QXBT_PROFILE_A2DP);
  // Without a connect operation the record is passed over: its wait is logged as 0 and no result
  // line follows.
  QXMPM_Profile_GetById(QXBT_PROFILE_AVRCP)->connect = nullptr;  // skipped
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QXMPM_Profile_Connect_Force(&a_.addr, QXBT_PROFILE_A2DP | QXBT_PROFILE_AVRCP), 0);
  // 101 polls of 20 ms are 2020 ms. Sleeps may take longer but not shorter, so only the lower
  // bound is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(101 * 20));
  EXPECT_TRUE(log_.contains("): profile 2 wait 101 * 20ms\n")) << log_.dump();
  EXPECT_TRUE(log_.contains("): profile 4 wait 0 * 20ms\n"));
  auto connects = ops_.calls("connect");
  ASSERT_EQ(connects.size(), 1u);
  // A2DP was connected although B still held the slot, so reaching the limit ends the waiting and
  // not the connect.
  EXPECT_EQ(connects[0].id, QXBT_PROFILE_A2DP);
  EXPECT_FALSE(log_.contains("profile 4 ret"));
  // Already held by the peer: nothing left to connect.
  ASSERT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_A2DP, 0), 0);
  // B had to be released first: while it held A2DP, this report for A would have been refused as a
  // second phone.
  connected(a_, QXBT_PROFILE_HFP);
  EXPECT_EQ(QXMPM_Profile_Connect_Force(&a_.addr, QXBT_PROFILE_HFP), 1);
}

// ---- Disconnect ----

TEST_F(ProfileManager, LastConnectGoesOnlyWithTheLastLinkProfileAndOnlyWhenItNamesThePeer) {
  // Two of the profiles that count for "LastConnect" are held, so disconnecting one must keep the
  // key and disconnecting the whole mask 0x7 must remove it.
  connected(a_, QXBT_PROFILE_HFP);
  connected(a_, QXBT_PROFILE_A2DP);
  ASSERT_EQ(last_connect(), a_.upper);
  EXPECT_EQ(QXMPM_Profile_Disconnect(&a_.addr, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(last_connect(), a_.upper) << "A2DP still holds the peer";
  EXPECT_EQ(QXMPM_Profile_Disconnect(&a_.addr, 0x7), 0);
  EXPECT_EQ(last_connect(), "<none>");
  EXPECT_TRUE(log_.contains("): Remove LastConnect " + a_.upper + "\n")) << log_.dump();

  // The key now names another phone. The same disconnect for A leaves it, because the stored
  // address is compared with the peer before removal.
  QXBT_set_Adpter_config_str("LastConnect", b_.upper.c_str());
  EXPECT_EQ(QXMPM_Profile_Disconnect(&a_.addr, 0x7), 0);
  EXPECT_EQ(last_connect(), b_.upper);
  // Nothing to disconnect: the code, and the key stays.
  QXBT_set_Adpter_config_str("LastConnect", c_.upper.c_str());
  EXPECT_EQ(QXMPM_Profile_Disconnect(&c_.addr, QXBT_PROFILE_HFP), 1);
  EXPECT_EQ(last_connect(), c_.upper);
  EXPECT_EQ(QXMPM_Profile_Disconnect(&c_.addr, 0), 7);
  EXPECT_EQ(QXMPM_Profile_Disconnect(nullptr, 0x1), 7);
  std::lock_guard<std::mutex> g(g_dm_mu);
  // Four stops for six calls: HFP, 0x7 twice, and phone C's HFP, where nothing was connected. The
  // two calls refused with 7 stop nothing.
  EXPECT_EQ(g_feedback_stops.size(), 4u);
}

TEST_F(ProfileManager, DisconnectTheAnyAddressReachesEveryHeldSlot) {
  // One slot is held in A2DP and none in HFP, so the same any address is tried on a held and on an
  // empty record.
  connected(a_, QXBT_PROFILE_A2DP);
  ops_.clear();
  EXPECT_EQ(QXMPM_Profile_DisconnectInternal(&any_, QXBT_PROFILE_A2DP), 0);
  auto d = ops_.calls("disconnect");
  ASSERT_EQ(d.size(), 1u);
  // The any address is resolved to the holder before the plug-in is called, so the operation gets
  // a real peer.
  EXPECT_EQ(d[0].peer, a_.text);
  // With no held slot the any address still answers 0, and the call count stays at one.
  EXPECT_EQ(QXMPM_Profile_DisconnectInternal(&any_, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(ops_.calls("disconnect").size(), 1u);
  EXPECT_EQ(QXMPM_Profile_DisconnectInternal(&a_.addr, QXBT_PROFILE_PBAP), 6) << "no connect op";
  // A null peer answers 7 even with an id that has no record, so the arguments are checked before
  // the record, which alone would give 6.
  EXPECT_EQ(QXMPM_Profile_DisconnectInternal(nullptr, 0x10), 7);
  EXPECT_EQ(QXMPM_Profile_DisconnectInternal(&a_.addr, 0x10), 6);
}

TEST_F(ProfileManager, ObexDisconnectPassesTheWholeMaskAndLogsProfilesWithoutRecord) {
  EXPECT_EQ(QXMPM_Profile_Obex_Disconnect(&a_.addr, 0x118 | 0x1), 0);
  auto d = ops_.calls("disconnect");
  ASSERT_EQ(d.size(), 1u) << "only the phonebook of 0x8, 0x10, 0x100 has a record; HFP is no OBEX profile";
  EXPECT_EQ(d[0].peer, a_.text);
  // 0x118 with 0x1 is 0x119. The plug-in is called for bit 0x8 but receives the full requested
  // mask and not its own id.
  EXPECT_EQ(d[0].value, 0x119);
  EXPECT_TRUE(log_.contains("): profile 16 not support.\n")) << log_.dump();
  EXPECT_TRUE(log_.contains("): profile 256 not support.\n"));
  // The result is set before clear() and still applies after it: clear() drops the recorded calls,
  // not the configured answers, which the "failed" line below shows.
  ops_.set_disconnect_result(0x8, 4);
  ops_.clear();
  QXMPM_Profile_Obex_Disconnect(nullptr, 0x8);
  d = ops_.calls("disconnect");
  ASSERT_EQ(d.size(), 1u);
  // A null peer reaches the plug-in as the any address, unlike in the other disconnect calls,
  // which refuse null with 7.
  EXPECT_EQ(d[0].peer, "ff:ff:ff:ff:ff:ff");
  EXPECT_TRUE(log_.contains("): profile 8 failed.\n"));
}

TEST_F(ProfileManager, DisconnectAllAddressesSlotZeroOrTheAnyAddress) {
  // HFP alone has a peer in its slot 0; the other fourteen records are empty or, like the
  // phonebook, have no slot.
  connected(a_, QXBT_PROFILE_HFP);
  ops_.clear();
  EXPECT_EQ(QXMPM_Profile_Disconnect_All(), 0);
  auto d = ops_.calls("disconnect");
  ASSERT_EQ(d.size(), 15u);
  // Records are visited in the order of plugin_ids(), with HFP at index 0. An empty record is
  // still disconnected, with the any address standing in for its peer.
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].value, qxtest::plugin_ids()[i]);
    EXPECT_EQ(d[i].peer, i == 0 ? a_.text : "ff:ff:ff:ff:ff:ff") << d[i].value;
  }
}

// ---- Connection bookkeeping ----

TEST_F(ProfileManager, ASecondPhoneIsRefusedAndDroppedWhileAnotherHoldsASlot) {
  // "MultiLink" is 0 here. A2DP's own slot is free, so the refusal of B can only come from A
  // holding a slot in another profile.
  connected(a_, QXBT_PROFILE_HFP);
  ops_.clear();
  log_.clear();
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_A2DP, 1), 9);
  EXPECT_TRUE(log_.contains("): handsfree_client connected to " + a_.upper + "\n")) << log_.dump();
  EXPECT_TRUE(log_.contains("): reject for multilink\n"));
  auto d = ops_.calls("disconnect");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].peer, b_.text);
  EXPECT_EQ(d[0].value, QXBT_PROFILE_A2DP);
  // The refused connection is entered in the slot and then disconnected, so B shows as connected
  // until the plug-in reports it gone. The next line makes that report and frees A2DP for phone A.
  EXPECT_EQ(QXMPM_Profile_IsConnected(&b_.addr, QXBT_PROFILE_A2DP), 0) << "the slot stays until the plug-in reports 0";
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_A2DP, 0), 0);
  // The same phone's other profiles pass.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_A2DP, 1), 0);
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_SPP, 1), 0);
  // With "MultiLink" on, the second phone is taken.
  ASSERT_EQ(QXMPM_Profile_SetMultiLink(1), 0);
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_AVRCP, 1), 0);
  // "MultiLink" lifts the refusal of a second phone but not the limit of one peer in a record: A
  // holds HFP's slot, so the answer is 9 again, with another log line.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_HFP, 1), 9) << "no free slot";
  EXPECT_TRUE(log_.contains("): out of device\n"));
}

// Each row breaks one condition for a connection: the stored mask 0x6 lacks HFP's 0x1, the user
// flag is off, or the adapter is off. All of them answer 9 and drop the phone.
TEST_F(ProfileManager, PolicyRefusalsAnswerNineAndDisconnect) {
  struct Case {
    const char *what;
    int32_t power, user_power, profile_enable;  // profile_enable 0: none stored
    const char *line;
  };
  const Case cases[] = {
      {"profile not allowed", 1, 1, 0x6, "): is reject profile\n"},
      {"user power off", 1, 0, 0, ""},
      {"adapter off", 0, 1, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.profile_enable != 0) {
      // Written to the real store and not to g_allowed: a reported connection is judged by the
      // stored "ProfileEnable", while commands and connects ask the device manager.
      ASSERT_EQ(QXBT_set_Device_config_int(&a_.addr, "ProfileEnable", c.profile_enable), 1);
    }
    power(c.power, c.user_power);
    ops_.clear();
    log_.clear();
    EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 1), 9);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(log_.contains(c.line)) << log_.dump();
    }
    ASSERT_EQ(ops_.calls("disconnect").size(), 1u);
    EXPECT_EQ(ops_.calls("disconnect")[0].peer, a_.text);
    // A refused phone must not become the one the next power-on would try.
    EXPECT_EQ(last_connect(), "<none>");
    // Power comes back first and the slot is then released, so the next row starts with no peer
    // held and with both flags on.
    power(1, 1);
    EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 0), 0);
    QXBT_remove_Device_config(&a_.addr, "ProfileEnable");
  }
}

// Follows one profile through connect, repeated connect, another state, disconnect and repeated
// disconnect, after showing with SPP which of the side effects belong to the link profiles alone.
TEST_F(ProfileManager, ConnectedStateKeepsSlotsFocusLastConnectAndTheOrder) {
  int piro = -1;
  connected(b_, QXBT_PROFILE_SPP);
  EXPECT_EQ(last_connect(), "<none>") << "serial channels do not write it";
  EXPECT_EQ(QXBT_get_Device_config_int(&b_.addr, "piro", &piro), 0);
  // The serial connection makes exactly one device-manager call, carrying the UUID from SPP's
  // record.
  EXPECT_EQ(dm_calls(), (std::vector<std::string>{"UpdateDev " + b_.text + " 00001101-0000-1000-8000-00805f9b34fb"}));
  // B has to leave before A connects, or A would be refused as a second phone.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&b_.addr, QXBT_PROFILE_SPP, 0), 0);

  log_.clear();
  connected(a_, QXBT_PROFILE_HFP);
  EXPECT_TRUE(log_.contains("): Set device 0\n"));
  EXPECT_EQ(last_connect(), a_.upper);
  EXPECT_EQ(QXBT_get_Device_config_int(&a_.addr, "piro", &piro), 1);
  // "piro" is the place in the connection order. The phone that connected last gets 0, the front.
  EXPECT_EQ(piro, 0);
  EXPECT_EQ(dm_calls().back(), "GetPairedDeviceInfo");
  {
    std::lock_guard<std::mutex> g(g_dm_mu);
    ASSERT_EQ(g_feedback_starts.size(), 1u);
    // no
    EXPECT_EQ(g_feedback_starts[0], std::make_pair(a_.text, uint32_t{0x6}));
  }
  EXPECT_TRUE(log_.contains("): Start feedback Reconnect\n"));
  // A repeated report for the same peer finds its slot and answers 5 without taking another one.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 1), 5);
  EXPECT_TRUE(log_.contains("): Already set device 0\n"));
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 2), 0) << "other states change nothing";

  log_.clear();
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 0), 0);
  EXPECT_TRUE(log_.contains("): Clear device 0\n"));
  EXPECT_EQ(QXMPM_Profile_IsConnected(&a_.addr, QXBT_PROFILE_HFP), 1);
  // The focus index stays at 0 although the slot is empty, so the next connection is focused
  // without a SetFocus call.
  EXPECT_EQ(QXMPM_Profile_GetById(QXBT_PROFILE_HFP)->focus, 0);
  // Releasing a peer that holds no slot is logged but answered with 0, so a plug-in may report the
  // end twice.
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 0), 0);
  EXPECT_TRUE(log_.contains("): out of device\n"));

  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, 0x10, 1), 7);
  EXPECT_EQ(QXMPM_Profile_SetConnection(nullptr, QXBT_PROFILE_HFP, 1), 7);
  EXPECT_EQ(QXMPM_Profile_SetConnection(&any_, QXBT_PROFILE_HFP, 1), 7);
  // Stopped inside the case to see the answer without slots: 7, the code for bad arguments,
  // although the arguments are good.
  QXMPM_Deinit();
  EXPECT_EQ(QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, 1), 7) << "no slots";
}

// ---- Queries ----

TEST_F(ProfileManager, QueriesAnswerTheirCodes) {
  // HFP is held and A2DP is free throughout the first groups, so each query is asked against both
  // states.
  connected(a_, QXBT_PROFILE_HFP);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&a_.addr, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&b_.addr, QXBT_PROFILE_HFP), 1);
  // The any address matches whichever peer holds a slot, so it answers 0 for HFP and 1 for the
  // empty A2DP.
  EXPECT_EQ(QXMPM_Profile_IsConnected(&any_, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&any_, QXBT_PROFILE_A2DP), 1);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&a_.addr, QXBT_PROFILE_PBAP), 6);
  EXPECT_EQ(QXMPM_Profile_IsConnected(nullptr, QXBT_PROFILE_HFP), 7);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&a_.addr, 0x10000000), 6);
  EXPECT_EQ(QXMPM_Profile_IsConnected(&a_.addr, 0), 6);

  // Here 0 means that a slot is free. The held HFP, the phonebook without slots and an id without
  // a record all answer 1.
  EXPECT_EQ(QXMPM_Profile_IsConnectable(QXBT_PROFILE_HFP), 1);
  EXPECT_EQ(QXMPM_Profile_IsConnectable(QXBT_PROFILE_A2DP), 0);
  EXPECT_EQ(QXMPM_Profile_IsConnectable(QXBT_PROFILE_PBAP), 1);
  EXPECT_EQ(QXMPM_Profile_IsConnectable(0x80), 1);

  log_.clear();
  EXPECT_EQ(QXMPM_Profile_SetFocus(&a_.addr, QXBT_PROFILE_HFP), 0);
  EXPECT_TRUE(log_.contains("): handsfree_client Focus to (0)" + a_.upper + "\n")) << log_.dump();
  EXPECT_EQ(QXMPM_Profile_SetFocus(&b_.addr, QXBT_PROFILE_HFP), 1);
  EXPECT_EQ(QXMPM_Profile_SetFocus(&any_, QXBT_PROFILE_A2DP), 1) << "never a free slot";
  EXPECT_EQ(QXMPM_Profile_SetFocus(&a_.addr, 0x100), 6);
  // The phonebook has a record but no slot to focus, so it gets 2 where an id without a record
  // gets 6.
  EXPECT_EQ(QXMPM_Profile_SetFocus(&a_.addr, QXBT_PROFILE_PBAP), 2);
  EXPECT_EQ(pm_profile_index(&a_.addr, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(pm_profile_index(&any_, QXBT_PROFILE_A2DP), -1);

  BD_ADDR out = {};
  EXPECT_EQ(QXMPM_Profile_GetConnectedRemoteAddr(&out, QXBT_PROFILE_HFP), 0);
  EXPECT_EQ(text(&out), a_.text);
  EXPECT_EQ(QXMPM_Profile_GetConnectedRemoteAddr(&out, QXBT_PROFILE_A2DP), 2);
  EXPECT_EQ(QXMPM_Profile_GetConnectedRemoteAddr(nullptr, QXBT_PROFILE_HFP), 7);
  // An id without a record answers 7 in this call, the same as a null output, and not the 6 that
  // most queries give.
  EXPECT_EQ(QXMPM_Profile_GetConnectedRemoteAddr(&out, 0x10), 7);

  uint32_t support = 0xdead;
  // The first UUID is SPP's and the third AVRCP's. The middle one, 111e, differs from HFP's 111f
  // and matches no record, so the result is 0x20 with 0x4, which is 0x24.
  const std::string services =
      "00001101-0000-1000-8000-00805f9b34fb 0000111e-0000-1000-8000-00805f9b34fb "
      "0000110c-0000-1000-8000-00805f9b34fb";
  EXPECT_EQ(QXMPM_Profile_GetSupport(&a_.addr, &support, services.c_str()), 0);
  EXPECT_EQ(support, uint32_t{QXBT_PROFILE_SPP | QXBT_PROFILE_AVRCP});
  EXPECT_EQ(QXMPM_Profile_GetSupport(nullptr, &support, ""), 0);
  EXPECT_EQ(support, 0u) << "the empty UUIDs of unregistered channels match nothing";
  EXPECT_EQ(QXMPM_Profile_GetSupport(nullptr, nullptr, ""), 7);

  // A profile can be switched only while the adapter is off, so the calls that should succeed
  // follow power(0, 0). SPP is enabled again before the adapter comes back.
  EXPECT_EQ(QXMPM_Profile_SetEnable(QXBT_PROFILE_SPP, 0), 2) << "adapter on";
  power(0, 0);
  EXPECT_EQ(QXMPM_Profile_SetEnable(0x10, 0), 7);
  EXPECT_EQ(QXMPM_Profile_SetEnable(QXBT_PROFILE_SPP, 0), 0);
  EXPECT_EQ(QXMPM_Profile_GetById(QXBT_PROFILE_SPP)->enabled, 0);
  EXPECT_EQ(QXMPM_Profile_SetEnable(QXBT_PROFILE_SPP, 1), 0);
  power(1, 1);

  int32_t multilink = -1;
  EXPECT_EQ(QXMPM_Profile_GetMultiLink(&multilink), 0);
  EXPECT_EQ(multilink, 0);
  // The value is stored and returned as given, 3, and not reduced to on or off.
  EXPECT_EQ(QXMPM_Profile_SetMultiLink(3), 0);
  int stored = 0;
  EXPECT_EQ(QXBT_get_Adpter_config_int("MultiLink", &stored), 1);
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(QXMPM_Profile_GetMultiLink(&multilink), 0);
  EXPECT_EQ(multilink, 3);
  EXPECT_EQ(QXMPM_Profile_GetMultiLink(nullptr), 7);

  // The recorder's 100 plus 95 shows that the preset reached the plug-in. It needs the adapter on,
  // no connected peer and a preset operation; the calls below take these away in turn.
  EXPECT_EQ(QXMPM_Profile_PreSet(QXBT_PROFILE_SPP, 95, nullptr), 195);
  connected(a_, QXBT_PROFILE_SPP);
  EXPECT_EQ(QXMPM_Profile_PreSet(QXBT_PROFILE_SPP, 95, nullptr), 1) << "a peer is connected";
  EXPECT_EQ(QXMPM_Profile_PreSet(QXBT_PROFILE_A2DP, 95, nullptr), 1) << "no preset op";
  EXPECT_EQ(QXMPM_Profile_PreSet(0x4000000, 120, nullptr), 6);
  power(0, 0);
  EXPECT_EQ(QXMPM_Profile_PreSet(QXBT_PROFILE_RFCOMM_1, 95, nullptr), 2);
  // Property works with the adapter off, where PreSet just answered 2: 100 plus 18 is 118.
  EXPECT_EQ(QXMPM_Profile_Property(QXBT_PROFILE_HFP, 18, nullptr), 118) << "no power check";
  EXPECT_EQ(QXMPM_Profile_Property(0x10, 91, nullptr), 6);
  QXMPM_Profile_GetById(QXBT_PROFILE_HFP)->property = nullptr;
  EXPECT_EQ(QXMPM_Profile_Property(QXBT_PROFILE_HFP, 18, nullptr), 6);
}

// Six records are spelled out and nine follow one pattern, which together make the fifteen.
TEST_F(ProfileManager, TheFifteenRecordsHoldTheirFixedContents) {
  struct Record {
    uint32_t id;
    const char *name;
    const char *uuid;
    int32_t max_peers;
    bool connect, preset;
  };
  const Record records[] = {
      {0x1, "handsfree_client", "0000111f-0000-1000-8000-00805f9b34fb", 1, true, false},
      {0x2, "a2dp_sink", "0000110a-0000-1000-8000-00805f9b34fb", 1, true, false},
      {0x4, "avrcp_ctrl", "0000110c-0000-1000-8000-00805f9b34fb", 1, true, false},
      {0x8, "phonebook_access_client", "0000112f-0000-1000-8000-00805f9b34fb", 0, false, false},
      {0x20, "socket", "00001101-0000-1000-8000-00805f9b34fb", 1, true, true},
      {0x40, "socket", "00000000-deca-fade-deca-deafdecacafe", 1, true, true},
  };
  for (const Record &r : records) {
    const profile_plugin_t *p = QXMPM_Profile_GetById(r.id);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, r.name);
    EXPECT_STREQ(p->uuid, r.uuid);
    EXPECT_EQ(p->max_peers, r.max_peers);
    EXPECT_EQ(p->connect != nullptr, r.connect) << r.name;
    EXPECT_EQ(p->preset != nullptr, r.preset) << r.name;
    EXPECT_NE(p->init, nullptr);
    EXPECT_NE(p->disconnect, nullptr);
    // A record with a slot starts with its focus on slot 0, while the phonebook has -1, which is
    // why a command to the any address finds no focus there.
    EXPECT_EQ(p->focus, r.max_peers > 0 ? 0 : -1);
  }
  for (uint32_t n = 1; n <= 9; ++n) {
    // n from 1 to 9 gives 0x20000 up to 0x2000000. The next power, 0x4000000, is among the ids
    // without a record checked at the end.
    const profile_plugin_t *p = QXMPM_Profile_GetById(0x20000u << (n - 1));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "socket");
    EXPECT_STREQ(p->uuid, "");
    EXPECT_NE(p->priv, nullptr);
    // A numbered channel has private data of its own, not the block SPP uses.
    EXPECT_NE(p->priv, QXMPM_Profile_GetById(QXBT_PROFILE_SPP)->priv);
  }
  for (uint32_t id : {0x10u, 0x80u, 0x100u, 0x4000000u, 0u, 0x10000000u}) EXPECT_EQ(QXMPM_Profile_GetById(id), nullptr);
}

// ---- Threads ----

TEST_F(ProfileManager, ApplicationThreadsAgainstConnectionReportsGiveAnswersOfSomeOrder) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    for (int i = 0; i < 400; ++i) {
      // Even rounds connect and odd ones disconnect, and no other thread reports on HFP, so 5 for
      // a repeated connection cannot occur and each answer has to be 0.
      const int rc = QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_HFP, i % 2 == 0 ? 1 : 0);
      EXPECT_EQ(rc, 0);
      // A2DP connects in one round of three and is released in the next two, out of step with HFP,
      // so the threads meet both profiles in differing states. Its answer varies and is not
      // checked.
      QXMPM_Profile_SetConnection(&a_.addr, QXBT_PROFILE_A2DP, i % 3 == 0 ? 1 : 0);
    }
    stop = true;
  });
  auto app = [&](int which) {
    std::set<int> seen;
    while (!stop) {
      switch (which) {
        case 0: {
          const int rc = QXMPM_Profile_Command(&any_, QXBT_PROFILE_HFP, 7, nullptr);
          // 107 is 100 plus command 7. A 1 means that the slot was empty at that moment; another
          // value would come from a half-updated slot.
          EXPECT_TRUE(rc == 107 || rc == 1) << rc;  // reached the focused phone, or none
          seen.insert(rc);
          break;
        }
        case 1: {
          // The answer is 0 as soon as one of the two profiles is free, and 5 when both are held
          // at the moment they are checked.
          const int rc = QXMPM_Profile_Connect(&a_.addr, QXBT_PROFILE_HFP | QXBT_PROFILE_A2DP);
          EXPECT_TRUE(rc == 0 || rc == 5) << rc;
          break;
        }
        default: {
          const int rc = QXMPM_Profile_IsConnected(&a_.addr, QXBT_PROFILE_A2DP);
          EXPECT_TRUE(rc == 0 || rc == 1) << rc;
          BD_ADDR out;
          const int got = QXMPM_Profile_GetConnectedRemoteAddr(&out, QXBT_PROFILE_HFP);
          // The address is copied out while the reporter changes the slot, so it has to be A's
          // whole address or none at all.
          EXPECT_TRUE(got == 2 || (got == 0 && text(&out) == a_.text)) << got;
          uint32_t support;
          QXMPM_Profile_GetSupport(nullptr, &support, "0000111f-0000-1000-8000-00805f9b34fb");
          // The support mask depends on the given UUIDs alone, so it must stay 1 whatever the
          // reporter does.
          EXPECT_EQ(support, 1u);
        }
      }
    }
  };
  std::thread t0(app, 0), t1(app, 1), t2(app, 2);
  // The reporter is joined first because it sets the stop mark that ends the three other loops.
  reporter.join();
  t0.join();
  t1.join();
  t2.join();
}

}  // namespace
