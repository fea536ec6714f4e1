// ctest: LABELS=tsan TIMEOUT=300
// ctest: WRAP=btif_av_execute_service,btif_hf_execute_service,btif_opp_execute_service,btif_avk_execute_service
// ctest: WRAP=btif_hf_client_execute_service,btif_mce_execute_service,btif_pbc_execute_service,btif_hd_execute_service
// ctest: WRAP=BTA_DmSearch,BTA_DmSearchCancel,BTA_EnableBluetooth
// The HAL's device management with the stack up on a scripted controller:
// the device manager's events as the device manager hands them to the HAL
// (link up and down, signal strength, busy levels, remote names), the
// device search's results as the search module hands them over (inquiry
// results, names, services, service records; nothing of them kept), the
// generic events, the refusals of discovery, and the tables the HAL keeps:
// service hooks, adapter defaults, remote properties and the predicates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bt_status.h"
#include "btif_api.h"
#include "bte_main.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_profile_queue.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "controller_front.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hcidefs.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "thread_timers.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "store_rig.h"
#include "temp_dir.h"
#include "upio.h"

// The device manager's enable, recorded; while `g_dm_enable_fails` is set it
// answers as the device manager answers an enable it cannot take (status 1,
// a zero address) and starts nothing.
std::atomic<bool> g_dm_enable_fails{false};
// The WRAP labels above suggest the linker's wrap option: a call to BTA_EnableBluetooth then lands
// in `__wrap_BTA_EnableBluetooth`, and the `__real_` name reaches the device manager's own
// function. The other pairs below work the same way.
extern "C" tBTA_STATUS __real_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback);
// The failing answer is given from inside the call, before it returns, and the return value is
// still BTA_SUCCESS. A caller learns of the failure through the event alone. The event record
// lives on this stack frame, so it is valid only while the callback runs.
extern "C" tBTA_STATUS __wrap_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback) {
  standin_record("BTA_EnableBluetooth", reinterpret_cast<uintptr_t>(p_cback));
  if (!g_dm_enable_fails) return __real_BTA_EnableBluetooth(p_cback);
  // Value-initialised, so the address in the enable event is all zeros; just the status is set by
  // hand.
  tBTA_DM_SEC data{};
  data.enable.status = BTA_FAILURE;
  p_cback(BTA_DM_ENABLE_EVT, &data);
  return BTA_SUCCESS;
}

namespace {

using namespace qxtest;
using namespace std::chrono_literals;
using namespace haltest;

// Upper bound, in milliseconds, for waits on work that other tasks finish. A wait that is met
// returns earlier, so the size of the bound costs time only in a failing run.
constexpr uint32_t kWaitMs = 10000;
// The two addresses differ in their last byte alone, so a comparison that stops short of all six
// bytes would confuse them.
const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};

// The service hooks and the search requests, recorded on their way in.
#define RECORD_HOOK(hook)                                        \
  extern "C" int __real_##hook(bool b_enable);                   \
  extern "C" int __wrap_##hook(bool b_enable) {                  \
    standin_record("reached " #hook, b_enable ? 1u : 0u);        \
    return __real_##hook(b_enable);                              \
  }
// Each line makes a wrapper that records "reached " plus the hook's name, with 1 for enable and 0
// for disable, and then runs the real hook. The profile therefore still does its work. The tests
// look for exactly this prefix, so a changed text here has to change there too.
RECORD_HOOK(btif_av_execute_service)
RECORD_HOOK(btif_hf_execute_service)
RECORD_HOOK(btif_opp_execute_service)
RECORD_HOOK(btif_avk_execute_service)
RECORD_HOOK(btif_hf_client_execute_service)
RECORD_HOOK(btif_mce_execute_service)
RECORD_HOOK(btif_pbc_execute_service)
RECORD_HOOK(btif_hd_execute_service)

tBTA_DM_INQ g_last_inq;
// The wrapper below keeps a copy of the whole inquiry record before it passes the request on, so a
// test can still read the parameters when the caller's own record is gone. The services mask
// becomes the recorded argument.
extern "C" void __real_BTA_DmSearch(tBTA_DM_INQ *p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback);
extern "C" void __wrap_BTA_DmSearch(tBTA_DM_INQ *p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback) {
  g_last_inq = *p_dm_inq;
  standin_record("BTA_DmSearch", services);
  __real_BTA_DmSearch(p_dm_inq, services, p_cback);
}
extern "C" void __real_BTA_DmSearchCancel(void);
extern "C" void __wrap_BTA_DmSearchCancel(void) {
  // The argument is a plain 0, since the call has none; tests count these entries by name.
  standin_record("BTA_DmSearchCancel", 0);
  __real_BTA_DmSearchCancel();
}

// Each test gets its own stack on a controller that has been scripted to answer the bring-up. The
// usual pattern is to clear the recorder, hand in an event, wait or sync, and then compare
// everything recorded with the full expected list, so a surplus callback fails a test just as a
// missing one does.
class HalDmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = std::make_unique<ScriptedController>();
    script->answer_bringup();
    front_ = hal_stack_up(std::move(script), root_, log_);
    // The helper returns the controller front and cannot end SetUp by itself. This assertion turns
    // any failure inside it into a fatal one here, and GoogleTest then skips the test body but
    // still runs TearDown.
    ASSERT_FALSE(HasFailure());
    // Taken after the bring-up, so the buffers a running stack holds at rest are part of the
    // baseline for `expect_pools_back`.
    idle_ = pools_in_use();
  }
  void TearDown() override {
    // `pairing_cb` is global and outlives the fixture. The discovery test ends with its state at
    // 1, and discovery is refused in that state, so a later test in the same process would fail
    // without this reset.
    memset(&pairing_cb, 0, sizeof(pairing_cb));
    hal_stack_down(front_);
  }
  static void sync_btif() { sync_btif_mailboxes(); }
  void expect_pools_back() { expect_pools_within(idle_); }
  // Hands one event to the HAL's device manager callback and then syncs the BTIF mailboxes, so the
  // caller can read the recorder straight afterwards. The copy is there because the callback takes
  // a pointer to a record it may write to.
  void send_dm(tBTA_DM_SEC_EVT event, const tBTA_DM_SEC &data) {
    tBTA_DM_SEC copy = data;
    bte_dm_evt(event, &copy);
    sync_btif();
  }

  // Members are destroyed in reverse order of declaration, so the directory outlives the
  // controller front and the log capture. Keep it first.
  TempDir root_;
  std::unique_ptr<ControllerFront> front_;
  LogCapture log_;
  PoolUse idle_{};
};

// ---- Device manager events -------------------------------------------------

TEST_F(HalDmTest, LinkDownReportsItsCauseBeforeTheDisconnection) {
  // Each case gives a reason and the states it must lead to. The expected list is built in the
  // order of `c.states`, and comparing whole vectors checks the number and the order of the
  // callbacks along with their values.
  for (const LinkDownCase &c : link_down_cases()) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    tBTA_DM_SEC data{};
    memcpy(data.link_down.bd_addr, kPeer, BD_ADDR_LEN);
    data.link_down.status = c.reason;
    send_dm(BTA_DM_LINK_DOWN_EVT, data);
    std::vector<HalEvent> want;
    for (int s : c.states) want.push_back(acl(kPeer, s));
    EXPECT_EQ(HalRecorder::events(), want);
  }
  // Checked once after the loop, as this count covers all the cases together.
  EXPECT_EQ(standin_calls_of("acl_state_changed_cb off the BTIF task"), 0u);
}

// An enable whose device manager fails (status 1 with a zero address): the
// address the store holds, and the HAL's copy of it, stay as they were, and
// no address is reported; the adapter reports off.
TEST_F(HalDmTest, AFailedEnableKeepsTheStoredAddress) {
  const std::string stored = storetest::get_str("Local", "Adapter", "Address");
  // Seventeen characters are six pairs of hex digits and five separators: 6 * 2 + 5. The check
  // also keeps the comparison at the end from passing on two empty strings.
  ASSERT_EQ(stored.size(), 17u) << "the bring-up stored the controller's address";
  BD_ADDR held;
  // Copied out because the enable below could overwrite the global in place.
  memcpy(held, btif_local_bd_addr, BD_ADDR_LEN);
  // The fixture has already brought the stack up, so it has to go down before another enable can
  // take the failing path.
  HalRecorder::disable_stack(kWaitMs);
  ASSERT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_OFF});
  // Drops the off state of the regular disable. Otherwise the wait for one off state below would
  // be met at once by the old report.
  HalRecorder::clear();
  standin_calls_clear();
  g_dm_enable_fails = true;
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  const bool off = HalRecorder::wait_for_state(BT_STATE_OFF, 1, 30000);
  // Reset before the assertion that follows, because a failing ASSERT leaves the test at once and
  // the flag would stay set for the tests after it.
  g_dm_enable_fails = false;
  ASSERT_TRUE(off) << log_.dump();
  // Lets work that is still queued on BTIF run first, so a late address report would be seen by
  // the checks below.
  sync_btif();
  EXPECT_EQ(HalRecorder::states(), std::vector<int>{BT_STATE_OFF});
  EXPECT_EQ(storetest::get_str("Local", "Adapter", "Address"), stored);
  EXPECT_EQ(memcmp(btif_local_bd_addr, held, BD_ADDR_LEN), 0);
  for (const HalPropertiesReport &r : HalRecorder::reports())
    EXPECT_FALSE(!r.remote && r.props.size() == 1 && r.props[0].type == BT_PROPERTY_BDADDR)
        << "an address was reported";
  // The failed enable leaves the stack's own tasks up: they stop here, so
  // that the case's end finds the stack down.
  bte_main_disable();
}

// The event is handed in without any connection having been made on the scripted controller. The
// HAL reports state 0, connected, from the event alone. `check_sdp_bl` answers true once version
// information is stored for a peer, so false here shows that nothing was written.
TEST_F(HalDmTest, LinkUpOfAnUnknownLinkReportsConnectedAndStoresNoVersion) {
  tBTA_DM_SEC data{};
  memcpy(data.link_up.bd_addr, kPeer, BD_ADDR_LEN);
  send_dm(BTA_DM_LINK_UP_EVT, data);
  EXPECT_EQ(HalRecorder::events(), std::vector<HalEvent>{acl(kPeer, 0)});
  EXPECT_FALSE(check_sdp_bl(kPeer)) << "no link, so no version to store";
}

TEST_F(HalDmTest, SignalStrengthAndBusyLevelsReachTheirCallbacks) {
  struct Case {
    const char *name;
    tBTA_DM_SEC_EVT event;
    uint8_t mask_or_flags;
    std::vector<HalEvent> want;
  };
  // For signal strength the number is a mask: 1 picks the RSSI, 2 the link quality, and 3 matches
  // neither and reports nothing. For busy levels it is the flags byte: 0x11 reports discovery
  // state 1 and 0x12 reports 0, while 0x13 and 0x01 stay silent.
  const Case cases[] = {
      {"Rssi", BTA_DM_SIG_STRENGTH_EVT, 1, {{"signal_strength_rssi_cb", addr_vec(kPeer), {-42}}}},
      {"LinkQuality", BTA_DM_SIG_STRENGTH_EVT, 2, {{"signal_strength_link_quality_cb", addr_vec(kPeer), {200}}}},
      {"OtherMask", BTA_DM_SIG_STRENGTH_EVT, 3, {}},
      {"InquiryStarted", BTA_DM_BUSY_LEVEL_EVT, 0x11, {{"discovery_state_changed_cb", {}, {1}}}},
      {"InquiryCancelled", BTA_DM_BUSY_LEVEL_EVT, 0x12, {{"discovery_state_changed_cb", {}, {0}}}},
      {"OtherInquiryFlag", BTA_DM_BUSY_LEVEL_EVT, 0x13, {}},
      {"PagingOnly", BTA_DM_BUSY_LEVEL_EVT, 0x01, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    tBTA_DM_SEC data{};
    if (c.event == BTA_DM_SIG_STRENGTH_EVT) {
      memcpy(data.sig_strength.bd_addr, kPeer, BD_ADDR_LEN);
      data.sig_strength.mask = c.mask_or_flags;
      // Both readings are filled in for every mask, with values that cannot be mistaken for each
      // other, so a callback that took the wrong field would show up.
      data.sig_strength.rssi_value = -42;
      data.sig_strength.link_quality_value = 200;
    } else {
      data.busy_level.level_flags = c.mask_or_flags;
    }
    send_dm(c.event, data);
    EXPECT_EQ(HalRecorder::events(), c.want);
  }
}

TEST_F(HalDmTest, ARemoteNameFromTheSocketLayerIsStoredWhenItChanges) {
  char stored[] = "Old Phone";
  // Gives the first case an older name to replace. Without it "Changed" would test a first store
  // and not a change.
  store_remote(kPeer, BT_PROPERTY_BDNAME, stored, static_cast<int>(strlen(stored)));
  struct Case {
    const char *name;
    std::string sent;
    uint16_t length;
    std::string stored_after;
    bool bonded_reported;
  };
  // The cases run in order and share one stored name. "Changed" replaces "Old Phone", "Equal"
  // sends what is by then stored and must cause no report, and "Empty" must leave "New Phone" in
  // place. Reordering them changes what they prove.
  const Case cases[] = {
      {"Changed", "New Phone", 9, "New Phone", true},
      {"Equal", "New Phone", 9, "New Phone", false},
      {"Empty", "", 0, "New Phone", false},
      // The length the sender gives is not trusted: the name ends at its NUL.
      {"LengthBeyondTheName", "Car Kit", 0xFFFF, "Car Kit", true},
      {"NameFillsTheBuffer", std::string(248, 'x'), 248, std::string(248, 'x'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    tBTA_DM_SEC data{};
    memcpy(data.rem_name.bd_addr, kPeer, BD_ADDR_LEN);
    data.rem_name.length = c.length;
    // Only the characters are copied. The zeroed record supplies the NUL after a shorter name,
    // which is how "Car Kit" ends after 7 characters although the length field says 0xFFFF.
    memcpy(data.rem_name.remote_bd_name, c.sent.data(), c.sent.size());
    send_dm(BTA_DM_REM_NAME_REQ_EVT, data);
    sync_btif();
    EXPECT_EQ(stored_name(kPeer), c.stored_after);
    // Counts the adapter reports that lead with the bonded devices list. The test for an empty
    // property list has to come before the access to the first property.
    size_t bonded = 0;
    for (const HalPropertiesReport &r : HalRecorder::reports())
      bonded += r.slot == "adapter_properties_cb" && !r.props.empty() && r.props[0].type == BT_PROPERTY_ADAPTER_BONDED_DEVICES;
    EXPECT_EQ(bonded, c.bonded_reported ? 1u : 0u);
  }
  // Sent unterminated over the whole buffer: cut at 248.
  tBTA_DM_SEC data{};
  // The length field stays 0 in this record and the name is stored all the same, so the stored
  // text does not depend on the length in this direction either.
  memcpy(data.rem_name.bd_addr, kOther, BD_ADDR_LEN);
  memset(data.rem_name.remote_bd_name, 'y', sizeof(data.rem_name.remote_bd_name));
  send_dm(BTA_DM_REM_NAME_REQ_EVT, data);
  sync_btif();
  EXPECT_EQ(stored_name(kOther), std::string(248, 'y'));
}

// ---- Generic events --------------------------------------------------------

TEST_F(HalDmTest, GenericEventsReportWhatTheyStandFor) {
  log_.clear();
  // Posts one generic event to the BTIF task. Padding the payload with zeros to 16 bytes lets a
  // case list just the bytes that matter, and a handler that reads a few more still stays inside
  // the buffer. The sync runs before the lambda returns, while the payload is still alive.
  auto run = [](uint16_t event, std::vector<uint8_t> payload) {
    payload.resize(16);
    btif_transfer_context(btif_dm_generic_evt, event, reinterpret_cast<char *>(payload.data()),
                          static_cast<int>(payload.size()), nullptr);
    sync_btif();
  };
  // The payload holds the raw bytes of the event. In "LeTestEndWithItsCount" the first byte is the
  // status, and 0x34, 0x12 form the count with the low byte first, giving 0x1234. A non-zero
  // status such as 0x0C reaches the callback as 1.
  struct Case {
    const char *name;
    uint16_t event;
    std::vector<uint8_t> payload;
    std::vector<HalEvent> want;
  };
  const std::vector<uint8_t> peer = addr_vec(kPeer);
  // The bonding cases depend on each other. A name result counts only while a bond runs, so the
  // first 0x8105 is ignored. 0x8106 then starts one, and repeating it reports nothing. The next
  // 0x8105 with status 0 ends in state 2, bonded. After a second start, status 1 ends in state 0
  // with a failure status.
  const Case cases[] = {
      {"DiscoveryStarted", 0x8101, {}, {{"discovery_state_changed_cb", {}, {1}}}},
      {"DiscoveryEnd", 0x8102, {}, {{"discovery_state_changed_cb", {}, {2}}}},
      {"NotBondingTheNameResultIsIgnored", 0x8105, {0, 0}, {}},
      {"Bonding", 0x8106, peer, {{"bond_state_changed_cb", peer, {0, 1, 0}}}},
      {"BondingTwiceIsOneReport", 0x8106, peer, {}},
      {"NameResultSuccessBonds", 0x8105, {0, 0}, {{"bond_state_changed_cb", peer, {0, 2, 0}}}},
      {"BondingAgain", 0x8106, peer, {{"bond_state_changed_cb", peer, {0, 1, 0}}}},
      {"NameResultFailureEndsTheBond", 0x8105, {1, 0}, {{"bond_state_changed_cb", peer, {1, 0, 0}}}},
      {"LeTxTest", 0x8107, {0}, {{"le_test_mode_cb", {}, {0, 0, 0}}}},
      {"LeRxTestFailed", 0x8108, {0x0C}, {{"le_test_mode_cb", {}, {1, 0, 0}}}},
      {"LeTestEndWithItsCount", 0x8109, {0, 0x34, 0x12}, {{"le_test_mode_cb", {}, {0, 0, 0x1234}}}},
      {"Unknown", 0x810A, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    run(c.event, c.payload);
    EXPECT_EQ(HalRecorder::events(), c.want);
  }
  EXPECT_EQ(pairing_cb.state, 0u) << "the failed bond cleared the pairing";
  EXPECT_TRUE(log_.contains("Unknown event 0x810a")) << log_.dump();
}

// ---- HAL operations --------------------------------------------------------

TEST_F(HalDmTest, DiscoveryIsRefusedWhileAConnectionIsQueuedOrABondRuns) {
  ASSERT_EQ(btif_dm_start_discovery(), 0);
  ASSERT_EQ(standin_calls_of("BTA_DmSearch"), 1u);
  // Read from the copy the wrapper took, so these are the parameters as they reached the device
  // manager.
  EXPECT_EQ(g_last_inq.mode, 1);
  EXPECT_EQ(g_last_inq.duration, 8);
  EXPECT_EQ(g_last_inq.max_resps, 0);
  EXPECT_TRUE(g_last_inq.report_dup);
  EXPECT_EQ(g_last_inq.filter_type, 0);
  // The recorded argument of this call is the services mask, so 0 means a plain inquiry without a
  // service search.
  for (const Call &c : calls()) {
    if (c.name == "BTA_DmSearch") {
      EXPECT_EQ(c.arg, 0u) << "no services asked";
    }
  }
  ASSERT_EQ(btif_dm_cancel_discovery(0), 0);
  EXPECT_EQ(standin_calls_of("BTA_DmSearchCancel"), 1u);

  // A profile connection in the queue.
  static std::atomic<int> connects{0};
  // The callback passed below has no captures, so it can only reach a static variable. Setting it
  // here and not just at its definition keeps repeated runs in one process independent.
  connects = 0;
  // A return of 0 leaves this connection as the active entry of the queue until
  // `btif_queue_advance` is called, and that is the state in which discovery has to be refused.
  btif_queue_connect(0x111F, kPeer, [](BD_ADDR, uint16_t, bool) {
    connects++;
    return 0;
  });
  // The queue does its work on another task, so the test polls for the active UUID. The deadline
  // bounds this wait to 5 seconds, and the second wait below may run for 5 seconds beyond the same
  // point.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (btif_queue_active_uuid() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(btif_queue_active_uuid(), 0x111F);
  EXPECT_EQ(btif_dm_start_discovery(), 13);
  // The counters are not cleared in this test. The count stays at 1, from the accepted request at
  // the top, and a refused request must not raise it.
  EXPECT_EQ(standin_calls_of("BTA_DmSearch"), 1u) << "nothing started";
  // Ends the queued connection, so the refusals further down can be put down to the bond alone.
  btif_queue_advance(kPeer, 0x111F);
  while (btif_queue_active_uuid() != 0 && std::chrono::steady_clock::now() < until + 5s)
    std::this_thread::sleep_for(1ms);

  // A bond under way.
  std::vector<uint8_t> payload = addr_vec(kPeer);
  // Starts a bond the short way, by posting the bonding event with the six address bytes, and no
  // pairing takes place on the controller. The assertion on the pairing state makes sure the event
  // has been handled before discovery is tried.
  btif_transfer_context(btif_dm_generic_evt, BTIF_DM_CB_BOND_STATE_BONDING, reinterpret_cast<char *>(payload.data()),
                        BD_ADDR_LEN, nullptr);
  sync_btif();
  ASSERT_EQ(pairing_cb.state, 1u);
  HalRecorder::clear();
  EXPECT_EQ(btif_dm_start_discovery(), 13);
  EXPECT_EQ(btif_dm_cancel_discovery(0), 13);
  EXPECT_EQ(standin_calls_of("BTA_DmSearch"), 1u);
  EXPECT_EQ(standin_calls_of("BTA_DmSearchCancel"), 1u) << "the cancel is refused";
  // A non-zero flag reports the end even when the cancel is refused.
  EXPECT_EQ(btif_dm_cancel_discovery(1), 13);
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 1, kWaitMs));
  // The recorder was last cleared before the cancel with flag 0, so a single event here also shows
  // that a refused cancel with flag 0 reports nothing.
  EXPECT_EQ(HalRecorder::events_of("discovery_state_changed_cb"),
            (std::vector<HalEvent>{{"discovery_state_changed_cb", {}, {2}}}));
}

// No connection has been made in this test, so 0 is the answer for an address the stack has no
// link to.
TEST_F(HalDmTest, TheConnectionStateOfAPeerWithoutALinkIs0) {
  EXPECT_EQ(btif_dm_get_connection_state(kPeer), 0);
}

// ---- Search results --------------------------------------------------------

// What the device search does once its callback returns.
void release(tBTA_DM_SEARCH &data) {
  // Gives both pool buffers back and clears the pointers, so a second call finds null and frees
  // nothing. Tests call it directly after the hand-over: code that kept a pointer into the record
  // and did not copy would then be using a buffer that is already back in its pool.
  if (data.disc_res.p_uuid_list != nullptr) GKI_freebuf(data.disc_res.p_uuid_list);
  if (data.disc_res.p_raw_data != nullptr) GKI_freebuf(data.disc_res.p_raw_data);
  data.disc_res.p_uuid_list = nullptr;
  data.disc_res.p_raw_data = nullptr;
}

TEST_F(HalDmTest, InquiryResultsAreReportedWithTheNameTheyCarryOrTheStoreHas) {
  char stored[] = "Stored Name";
  store_remote(kOther, BT_PROPERTY_BDNAME, stored, static_cast<int>(strlen(stored)));
  struct Case {
    const char *name;
    const uint8_t *addr;
    std::vector<uint8_t> eir;  // empty: none
    uint32_t cod;
    std::string reported_name;  // "" : no name property
    bool reported;
    bool name_not_required;
  };
  const std::string uuids("\x1e\x11\x0b\x11", 4);
  // A complete name (0x09) wins over a shortened one (0x08) in the same EIR, and a name in the EIR
  // is used before the store is asked. `name_not_required` is true just where the EIR itself had a
  // name; a stored name is reported but leaves it false. With neither, the device is not reported.
  const Case cases[] = {
      {"CompleteEirName", kPeer, eir_of({{0x03, uuids}, {0x09, "Full Name"}, {0x08, "Short"}}), 0x5A020C, "Full Name",
       true, true},
      {"ShortenedEirName", kPeer, eir_of({{0x08, "Short"}}), 0x240404, "Short", true, true},
      {"StoredName", kOther, {}, 0x240404, "Stored Name", true, false},
      {"StoredNameAndAnEirWithoutName", kOther, eir_of({{0x03, uuids}}), 0x240404, "Stored Name", true, false},
      {"ClassZeroIsUnclassified", kPeer, eir_of({{0x09, "Zero"}}), 0, "Zero", true, true},
      {"NoNameAtAll", kPeer, {}, 0x240404, "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    // A copy of the case's bytes, because they are overwritten after the call. An empty vector
    // becomes a null EIR pointer, which the callback has to accept.
    std::vector<uint8_t> eir = c.eir;
    tBTA_DM_SEARCH data{};
    memcpy(data.inq_res.bd_addr, c.addr, BD_ADDR_LEN);
    uint2devclass(c.cod, data.inq_res.dev_class);
    data.inq_res.rssi = -60;
    data.inq_res.p_eir = eir.empty() ? nullptr : eir.data();
    bte_search_devices_evt(BTA_DM_INQ_RES_EVT, &data);
    // This can be read without waiting, since the callback sets it in the caller's record before
    // it returns.
    EXPECT_EQ(data.inq_res.remt_name_not_required, c.name_not_required);
    // The EIR is the caller's: the hand-over carries a copy.
    std::fill(eir.begin(), eir.end(), 0);
    if (c.reported) {
      ASSERT_TRUE(HalRecorder::wait_for_slot("device_found_cb", 1, kWaitMs));
    }
    // The wait above ends at the first report. This sync gives a second one the chance to arrive,
    // and without it the check for exactly one report would prove little. For the unreported case
    // it is the only wait.
    sync_btif();
    const auto reports = HalRecorder::reports();
    if (!c.reported) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    const HalPropertiesReport &r = reports[0];
    EXPECT_EQ(r.slot, "device_found_cb");
    std::vector<int> types;
    for (const HalProperty &p : r.props) types.push_back(p.type);
    std::vector<int> want_types = {BT_PROPERTY_BDADDR, BT_PROPERTY_BDNAME, BT_PROPERTY_CLASS_OF_DEVICE,
                                   BT_PROPERTY_TYPE_OF_DEVICE, BT_PROPERTY_REMOTE_RSSI};
    // Fatal, because the checks below pick properties by position and would read the wrong one, or
    // past the end, if the list differed.
    ASSERT_EQ(types, want_types);
    EXPECT_EQ(r.props[0].value, addr_vec(c.addr));
    EXPECT_EQ(std::string(r.props[1].value.begin(), r.props[1].value.end()), c.reported_name);
    // A class of 0 is reported as 0x1F00, the unclassified device, and any other class is reported
    // unchanged.
    EXPECT_EQ(r.props[2].value, u32_bytes(c.cod == 0 ? 0x1F00 : c.cod));
    EXPECT_EQ(r.props[3].value, u32_bytes(1));
    // The signal strength travels as a single signed byte: -60 is stored as 256 - 60 = 196, or
    // 0xC4.
    EXPECT_EQ(r.props[4].value, std::vector<uint8_t>{static_cast<uint8_t>(-60)});
  }
  EXPECT_EQ(stored_name(kPeer), "(none)") << "found devices are not stored";
  expect_pools_back();
}

TEST_F(HalDmTest, DiscoveryNamesAreStoredAndTheEndsReportStopped) {
  tBTA_DM_SEARCH data{};
  memcpy(data.disc_res.bd_addr, kPeer, BD_ADDR_LEN);
  // Copies the 11 characters without a NUL; the zeroed record ends the name.
  memcpy(data.disc_res.bd_name, "Named Later", 11);
  // The raw data travels as a copy behind the record.
  data.disc_res.p_raw_data = static_cast<uint8_t *>(GKI_getbuf(300));
  memset(data.disc_res.p_raw_data, 0x35, 300);
  data.disc_res.raw_data_size = 300;
  bte_search_devices_evt(BTA_DM_DISC_RES_EVT, &data);
  // The record's buffer goes back before the report has been waited for, so the BTIF side has to
  // work on its own copy of the 300 bytes.
  release(data);
  ASSERT_TRUE(HalRecorder::wait_for_slot("remote_device_properties_cb", 1, kWaitMs));
  EXPECT_EQ(stored_name(kPeer), "Named Later");
  ASSERT_EQ(HalRecorder::reports().size(), 1u);
  EXPECT_EQ(HalRecorder::reports()[0].address, addr_vec(kPeer));

  // The second half sends a result without a name and then three ending events, each with a null
  // record that must not be read. Three endings go in and exactly two reports of state 0 come out.
  // Nothing is cleared in between, so the report count still holds the named device from above.
  tBTA_DM_SEARCH unnamed{};
  memcpy(unnamed.disc_res.bd_addr, kOther, BD_ADDR_LEN);
  bte_search_devices_evt(BTA_DM_DISC_RES_EVT, &unnamed);
  bte_search_devices_evt(BTA_DM_INQ_CMPL_EVT, nullptr);
  bte_search_devices_evt(BTA_DM_DISC_CMPL_EVT, nullptr);
  bte_search_devices_evt(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr);
  sync_btif();
  EXPECT_EQ(HalRecorder::reports().size(), 1u) << "an empty name is not reported";
  EXPECT_EQ(HalRecorder::events_of("discovery_state_changed_cb"),
            (std::vector<HalEvent>{{"discovery_state_changed_cb", {}, {0}}, {"discovery_state_changed_cb", {}, {0}}}));
  expect_pools_back();
}

// A services or service-record result as the device search hands it over,
// with its own UUID list and raw data in pool buffers.
tBTA_DM_SEARCH disc_result(const uint8_t *addr, uint8_t result, tBTA_SERVICE_MASK services,
                           const std::vector<bt_uuid128_t> &uuids) {
  // The caller owns the two buffers and gives them back with `release`. With no UUIDs the list
  // pointer stays null and the count 0. Otherwise the UUIDs lie one after another, 16 bytes each,
  // so three of them need 48 bytes.
  tBTA_DM_SEARCH data{};
  memcpy(data.disc_res.bd_addr, addr, BD_ADDR_LEN);
  data.disc_res.result = result;
  data.disc_res.services = services;
  data.disc_res.num_uuids = static_cast<uint32_t>(uuids.size());
  if (!uuids.empty()) {
    data.disc_res.p_uuid_list = static_cast<uint8_t *>(GKI_getbuf(static_cast<uint16_t>(16 * uuids.size())));
    for (size_t i = 0; i < uuids.size(); ++i) memcpy(data.disc_res.p_uuid_list + 16 * i, uuids[i].uu, 16);
  }
  // Raw data is attached to every result, and its contents are left unset as no test looks at
  // them. It is there to show, through the pool check, that large buffers find their way back.
  data.disc_res.p_raw_data = static_cast<uint8_t *>(GKI_getbuf(4000));
  data.disc_res.raw_data_size = 4000;
  return data;
}

bt_uuid128_t uuid16(uint16_t v) {
  bt_uuid128_t u;
  uuid16_to_uuid128(v, &u);
  return u;
}

TEST_F(HalDmTest, ServiceRecordResultsCarryAChannelOnlyWhenOneWasFound) {
  struct Case {
    const char *name;
    uint8_t result;
    tBTA_SERVICE_MASK services;
    int status;
    int channel;  // -1: no record
  };
  // The channel is the result minus 3, and it counts only when the services mask has 0x40000000
  // set: 8 gives channel 5 and 33 gives channel 30, with other bits in the mask ignored. A result
  // of 0 without that bit, or 1 even with it, gives status 1 and no record.
  const Case cases[] = {
      {"ChannelFive", 8, 0x40000000, 0, 5},
      {"ChannelThirty", 33, 0x40000000 | 0x2, 0, 30},
      {"FoundWithoutAChannel", 0, 0, 1, -1},
      {"Failed", 1, 0, 1, -1},
      {"ChannelBitWithoutAChannel", 1, 0x40000000, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    tBTA_DM_SEARCH data = disc_result(kPeer, c.result, c.services, {uuid16(0x1101)});
    bte_dm_remote_service_record_evt(BTA_DM_DISC_RES_EVT, &data);
    release(data);  // the hand-over holds no pointer into them
    ASSERT_TRUE(HalRecorder::wait_for_slot("remote_device_properties_cb", 1, kWaitMs));
    const auto reports = HalRecorder::reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, c.status);
    EXPECT_EQ(reports[0].address, addr_vec(kPeer));
    // A failed search still names the peer, but it carries no property, so there is nothing
    // further to check for it.
    if (c.channel < 0) {
      EXPECT_TRUE(reports[0].props.empty());
      continue;
    }
    ASSERT_EQ(reports[0].props.size(), 1u);
    ASSERT_EQ(reports[0].props[0].type, BT_PROPERTY_SERVICE_RECORD);
    // The size has to match before the bytes are copied into the record below.
    ASSERT_EQ(reports[0].props[0].value.size(), sizeof(bt_service_record_t));
    bt_service_record_t record;
    memcpy(&record, reports[0].props[0].value.data(), sizeof(record));
    EXPECT_EQ(record.channel, c.channel);
    // The search result carried a UUID, yet the record's UUID field stays zero and its name empty;
    // the channel is what the record brings.
    EXPECT_EQ(std::vector<uint8_t>(record.uuid.uu, record.uuid.uu + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(record.name[0], '\0');
  }
  // Another event of the service-record search reports nothing.
  HalRecorder::clear();
  // The record pointer is null for this event, so the callback has to look at the event before it
  // touches the data.
  bte_dm_remote_service_record_evt(BTA_DM_DISC_CMPL_EVT, nullptr);
  sync_btif();
  EXPECT_TRUE(HalRecorder::reports().empty());
  expect_pools_back();
}

TEST_F(HalDmTest, ServiceResultsStoreTheUuidsAndReleaseTheSearchCopies) {
  const std::vector<bt_uuid128_t> uuids = {uuid16(0x1101), uuid16(0x111F), uuid16(0x112F)};
  tBTA_DM_SEARCH data = disc_result(kPeer, 0, 0x1234, uuids);
  bte_dm_search_services_evt(BTA_DM_DISC_RES_EVT, &data);
  release(data);  // the hand-over carries its own copy of the UUIDs
  ASSERT_TRUE(HalRecorder::wait_for_slot("remote_device_properties_cb", 1, kWaitMs));
  auto reports = HalRecorder::reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].props.size(), 1u);
  EXPECT_EQ(reports[0].props[0].type, BT_PROPERTY_UUIDS);
  std::vector<uint8_t> want;
  // The property is the plain sequence of UUIDs in the order of the search result: 3 * 16 = 48
  // bytes.
  for (const bt_uuid128_t &u : uuids) want.insert(want.end(), u.uu, u.uu + 16);
  EXPECT_EQ(reports[0].props[0].value, want);
  uint8_t stored[512] = {};
  // The length works in both directions. It goes in as the buffer's size, 512, and comes back as
  // the number of bytes stored, which bounds the comparison below.
  bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(stored), stored};
  BD_ADDR peer;
  memcpy(peer, kPeer, BD_ADDR_LEN);
  ASSERT_EQ(btif_storage_get_remote_device_property(peer, &prop), 0);
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + prop.len), want);

  // A failure, a result without UUIDs and the completion report nothing,
  // and every copy goes back.
  HalRecorder::clear();
  // This result does carry UUIDs, so its silence comes from the failure code. The next one is a
  // success with an empty list, so its silence comes from having nothing to report.
  tBTA_DM_SEARCH failed = disc_result(kPeer, 1, 0, uuids);
  bte_dm_search_services_evt(BTA_DM_DISC_RES_EVT, &failed);
  release(failed);
  tBTA_DM_SEARCH none = disc_result(kPeer, 0, 0, {});
  bte_dm_search_services_evt(BTA_DM_DISC_RES_EVT, &none);
  release(none);
  bte_dm_search_services_evt(BTA_DM_DISC_CMPL_EVT, nullptr);
  sync_btif();
  EXPECT_TRUE(HalRecorder::reports().empty());
  // Counts the copies of the failed and the empty result too; an early exit that forgot to free
  // its copy would show here.
  expect_pools_back();
}

// ---- Tables the HAL keeps --------------------------------------------------

TEST_F(HalDmTest, ServiceIdsReachTheirProfileHooks) {
  struct Case {
    tBTA_SERVICE_ID id;
    const char *hook;  // nullptr: none
  };
  // Ids 5 and 6 share one hook. Id 20 is accepted without having a hook, which is different from
  // the unknown id 9 below: that one returns 1 and leaves a message in the log.
  const Case cases[] = {
      {3, "btif_av_execute_service"},   {5, "btif_hf_execute_service"},         {6, "btif_hf_execute_service"},
      {7, "btif_opp_execute_service"},  {18, "btif_avk_execute_service"},       {20, nullptr},
      {24, "btif_hf_client_execute_service"}, {25, "btif_mce_execute_service"}, {28, "btif_pbc_execute_service"},
      {30, "btif_hd_execute_service"},
  };
  const std::vector<std::string> hooks = {"btif_av_execute_service",  "btif_hf_execute_service",
                                          "btif_opp_execute_service", "btif_avk_execute_service",
                                          "btif_hf_client_execute_service", "btif_mce_execute_service",
                                          "btif_pbc_execute_service", "btif_hd_execute_service"};
  auto reached = [](const std::string &hook) { return "reached " + hook; };
  // The hooks reached since the last clear; a real profile's hook may go on
  // to work of its own on other tasks, whose calls are not the dispatch's.
  auto hooks_seen = [&] {
    // Keeps only entries that match a hook's recorded name exactly, and stores them without the
    // prefix so they compare directly with the table.
    std::vector<Call> out;
    for (const Call &call : calls())
      for (const std::string &h : hooks)
        if (call.name == reached(h)) out.push_back({h, call.arg});
    return out;
  };
  for (const Case &c : cases) {
    // The on and off requests are checked apart, with the record cleared for each, so a hook
    // called twice or with the wrong flag fails.
    for (bool enable : {true, false}) {
      SCOPED_TRACE(std::to_string(c.id) + (enable ? " on" : " off"));
      standin_calls_clear();
      EXPECT_EQ(btif_in_execute_service_request(c.id, enable), 0);
      const std::vector<Call> seen = hooks_seen();
      if (c.hook == nullptr)
        EXPECT_TRUE(seen.empty());
      else
        EXPECT_EQ(seen, (std::vector<Call>{{c.hook, enable ? 1u : 0u}}));
    }
  }
  log_.clear();
  standin_calls_clear();
  EXPECT_EQ(btif_in_execute_service_request(9, true), 1);
  EXPECT_TRUE(hooks_seen().empty());
  EXPECT_TRUE(log_.contains("Unknown service being enabled")) << log_.dump();
}

TEST_F(HalDmTest, AServiceChangeReportsTheAdapterUuids) {
  ASSERT_EQ(btif_enable_service(BTA_HFP_HS_SERVICE_ID), 0);
  ASSERT_TRUE(HalRecorder::wait_for_slot("adapter_properties_cb", 1, kWaitMs));
  auto reports = HalRecorder::reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].props.size(), 1u);
  EXPECT_EQ(reports[0].props[0].type, BT_PROPERTY_UUIDS);
  // The short UUID is widened to its 128-bit form because the adapter's list is compared in steps
  // of 16 bytes.
  const bt_uuid128_t hf = uuid16(0x111E);
  bool listed = false;
  const std::vector<uint8_t> &v = reports[0].props[0].value;
  // The bound `at + 16` keeps each comparison inside the value, even if its size were not a
  // multiple of 16.
  for (size_t at = 0; at + 16 <= v.size(); at += 16) listed |= memcmp(&v[at], hf.uu, 16) == 0;
  EXPECT_TRUE(listed) << "the hands-free unit's UUID is among the adapter's";
  EXPECT_EQ(standin_calls_of("reached btif_hf_client_execute_service"), 1u);

  // An id without a profile reports nothing.
  HalRecorder::clear();
  // Enabling returns 0 here as well. The missing report is the only sign that no profile stands
  // behind the id.
  ASSERT_EQ(btif_enable_service(BTA_CTP_SERVICE_ID), 0);
  sync_btif();
  EXPECT_TRUE(HalRecorder::reports().empty());
  // Both services are turned off again, and the sync lets those changes run while the stack is
  // still up.
  btif_disable_service(BTA_CTP_SERVICE_ID);
  btif_disable_service(BTA_HFP_HS_SERVICE_ID);
  sync_btif();
}

TEST_F(HalDmTest, AdapterDefaultsForWhatTheStoreLacks) {
  struct Case {
    const char *name;
    int type;
    int buffer;
    int result;
    std::vector<uint8_t> value;
  };
  const std::string tessomar = "Tessomar";
  // The length field goes in as the buffer's size and comes back as the bytes written, or 0 on
  // failure. "Tessomar" has 8 characters and is reported as 8 bytes without a NUL. It fits into
  // 249 bytes, while a buffer of 4 is refused and not filled with part of the name.
  const Case cases[] = {
      {"Name", BT_PROPERTY_BDNAME, 249, 0, std::vector<uint8_t>(tessomar.begin(), tessomar.end())},
      {"NameBufferTooSmall", BT_PROPERTY_BDNAME, 4, 1, {}},
      {"ScanModeNone", BT_PROPERTY_ADAPTER_SCAN_MODE, 4, 0, u32_bytes(0)},
      {"DiscoveryTimeout", BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, 4, 0, u32_bytes(120)},
      {"ShortBuffer", BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, 2, 1, {}},
      {"OtherType", BT_PROPERTY_UUIDS, 512, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 0xEE so that a value the call did not write cannot pass for a zero, as the
    // expected scan mode is itself 0.
    std::vector<uint8_t> buf(static_cast<size_t>(c.buffer), 0xEE);
    bt_prop_record_t prop{c.type, c.buffer, buf.data()};
    EXPECT_EQ(btif_dm_get_adapter_property(&prop), c.result);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + prop.len), c.value);
    if (c.result != 0) {
      EXPECT_EQ(prop.len, 0);
    }
  }
  // Asking for the missing name also writes the default to the store, so this query has a lasting
  // effect.
  EXPECT_EQ(storetest::get_str("Local", "Adapter", "Name"), "Tessomar") << "the default name is stored";
}

TEST_F(HalDmTest, RemotePropertiesTakeTheStoredClassAndMergeTheType) {
  struct Case {
    const char *name;
    const char *bd_name;
    uint32_t cod;
    uint32_t stored_cod;  // 0: none
    int type;
    int stored_type;  // 0: none
    uint32_t want_cod;
    int want_type;
  };
  // A class of 0 falls back to the stored class, and without one to 0x1F00. Types are merged as
  // bits: given 1 and stored 2 make 3. A null name and an empty name both leave the name property
  // out.
  const Case cases[] = {
      {"GivenClass", "Phone", 0x5A020C, 0x240404, 1, 0, 0x5A020C, 1},
      {"ClassZeroTakesTheStoredOne", "Phone", 0, 0x240404, 1, 0, 0x240404, 1},
      {"ClassZeroWithoutStoredIsUnclassified", nullptr, 0, 0, 1, 0, 0x1F00, 1},
      {"TypeMerged", "", 0x5A020C, 0, 1, 2, 0x5A020C, 3},
  };
  uint8_t last = 0x20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an address of its own, starting at 0x21 in the last byte, so what one case
    // stores cannot be taken for another's stored class or type.
    BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, ++last};
    if (c.stored_cod != 0) store_remote(peer, BT_PROPERTY_CLASS_OF_DEVICE, &c.stored_cod, 4);
    if (c.stored_type != 0) store_remote(peer, BT_PROPERTY_TYPE_OF_DEVICE, &c.stored_type, 4);
    HalRecorder::clear();
    uint8_t name[249] = {};
    if (c.bd_name != nullptr) memcpy(name, c.bd_name, strlen(c.bd_name));
    BT_DEVICE_CLASS dev_class;
    uint2devclass(c.cod, dev_class);
    btif_update_remote_properties(peer, c.bd_name != nullptr ? name : nullptr, dev_class, c.type);
    // Read without a wait: the report is expected to be made within the call above.
    const auto reports = HalRecorder::reports();
    ASSERT_EQ(reports.size(), 1u);
    const bool named = c.bd_name != nullptr && c.bd_name[0] != '\0';
    std::vector<int> types;
    for (const HalProperty &p : reports[0].props) types.push_back(p.type);
    std::vector<int> want = {BT_PROPERTY_CLASS_OF_DEVICE, BT_PROPERTY_TYPE_OF_DEVICE};
    // A name comes first and moves the class and the type back by one place, which is why the
    // indexes below depend on `named`.
    if (named) want.insert(want.begin(), BT_PROPERTY_BDNAME);
    ASSERT_EQ(types, want);
    EXPECT_EQ(reports[0].status, 0);
    EXPECT_EQ(reports[0].props[named ? 1 : 0].value, u32_bytes(c.want_cod));
    EXPECT_EQ(reports[0].props[named ? 2 : 1].value, u32_bytes(static_cast<uint32_t>(c.want_type)));
    if (named) {
      EXPECT_EQ(stored_name(peer), c.bd_name);
    }
    // The class written to the store has to be the one reported, so the fallbacks are stored as
    // well.
    uint32_t stored = 0;
    bt_prop_record_t prop{BT_PROPERTY_CLASS_OF_DEVICE, 4, &stored};
    ASSERT_EQ(btif_storage_get_remote_device_property(peer, &prop), 0);
    EXPECT_EQ(stored, c.want_cod);
  }
}

TEST_F(HalDmTest, PredicatesReadTheStore) {
  const uint32_t mouse = 0x002580;  // peripheral, pointing device
  store_remote(kPeer, BT_PROPERTY_CLASS_OF_DEVICE, &mouse, 4);
  // `check_cod` compares major and minor class together, and `check_cod_hid` the major class
  // alone. For 0x2580 these are 0x580 and 0x500, so 0x500 matches in the second and not in the
  // first.
  EXPECT_TRUE(check_cod(kPeer, 0x580));
  EXPECT_FALSE(check_cod(kPeer, 0x500));
  EXPECT_TRUE(check_cod_hid(kPeer, 0x500));
  EXPECT_FALSE(check_cod_hid(kPeer, 0x200));
  // Asks with 0 on purpose: a peer without a stored class must not count as one whose class is 0.
  EXPECT_FALSE(check_cod(kOther, 0)) << "no stored class";
  EXPECT_FALSE(check_cod_hid(kOther, 0));

  // A null address gets a plain false and is not looked up.
  EXPECT_FALSE(check_sdp_bl(nullptr));
  EXPECT_FALSE(check_sdp_bl(kPeer));
  const int version[3] = {6, 0x1234, 15};
  store_remote(kPeer, BT_PROPERTY_REMOTE_VERSION_INFO, version, sizeof(version));
  EXPECT_TRUE(check_sdp_bl(kPeer));

  uint8_t name[249];
  uint8_t len = 0;
  // Asked before a name is stored, to show the answer for a peer the store does not know by name.
  EXPECT_FALSE(check_cached_remote_name(kPeer, name, &len));
  char stored[] = "Cached";
  store_remote(kPeer, BT_PROPERTY_BDNAME, stored, 6);
  // Both outputs may be null when the caller only wants to know whether there is a name.
  EXPECT_TRUE(check_cached_remote_name(kPeer, nullptr, nullptr));
  // The fill makes the string check below meaningful: the store got 6 bytes without a NUL, so the
  // terminator has to be written by the function.
  memset(name, 0xEE, sizeof(name));
  ASSERT_TRUE(check_cached_remote_name(kPeer, name, &len));
  EXPECT_EQ(len, 6);
  EXPECT_STREQ(reinterpret_cast<char *>(name), "Cached");

  struct EirCase {
    const char *name;
    std::vector<uint8_t> eir;  // empty: no EIR
    bool found;
    std::string text;
  };
  // The complete name is taken although the shortened one comes first in the EIR. The longest name
  // has 238 characters, which with its length and type bytes makes 240, the size of an EIR.
  const EirCase eir_cases[] = {
      {"Complete", eir_of({{0x08, "Short"}, {0x09, "Complete"}}), true, "Complete"},
      {"ShortenedOnly", eir_of({{0x08, "Short"}}), true, "Short"},
      {"NoName", eir_of({{0x03, std::string("\x0b\x11", 2)}}), false, ""},
      {"NoEir", {}, false, ""},
      {"LongestName", eir_of({{0x09, std::string(238, 'n')}}), true, std::string(238, 'n')},
  };
  for (const EirCase &c : eir_cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> eir = c.eir;
    tBTA_DM_SEARCH data{};
    data.inq_res.p_eir = eir.empty() ? nullptr : eir.data();
    memset(name, 0xEE, sizeof(name));
    // The length and the buffer are reset for every case, so a value left by the one before cannot
    // satisfy the checks.
    len = 0;
    EXPECT_EQ(check_eir_remote_name(&data, name, &len), c.found);
    if (!c.found) continue;
    EXPECT_EQ(len, c.text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name)), c.text);
  }
}

}  // namespace
