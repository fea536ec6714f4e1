// ctest: LABELS=tsan
// ctest: WRAP=BTA_EnableBluetooth,GKI_create_task,btif_set_rf_test_mode,BTA_JvGetRemoteDeviceName
// The top HAL table without a controller: what every slot answers before
// init and after cleanup, init refusing a second table, an init whose BTIF
// task cannot start, the profile names, the argument order of the RF test,
// the OS call-outs and the remote-name request through the socket service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bluetooth.h"
#include "bta_jv_api.h"
#include "bte_main.h"
#include "bt_status.h"
#include "btif_api.h"
#include "btif_dm_profiles.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "log_capture.h"
#include "thread_timers.h"
#include "os_callouts_recorder.h"
#include "store_rig.h"

QXTEST_RECORD_BTA_ENABLE()

namespace {

using namespace qxtest;

// While true, creating the BTIF task fails and other tasks still start. The fixture clears it
// before and after each test, so a failed test cannot spoil the next init.
std::atomic<bool> g_fail_btif_task{false};
// What the wrapped BTA_JvGetRemoteDeviceName returns. The fixture does not reset it, so a test
// that reaches that call sets it first.
std::atomic<uint8_t> g_jv_status{0};
// The last RF test arguments in the order received, widened to one type so that they compare as a
// single list. There is no lock: the test reads it right after the slot returns, which relies on
// the wrapper having run inside that call.
std::vector<uint32_t> g_rf_args;

}  // namespace

extern "C" {
int __real_GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char *taskname, uint16_t *stack);
// With the linker's wrap option, calls to GKI_create_task land here and the __real_ name reaches
// the genuine function. Both need C linkage, because the linker matches the plain symbol names.
int __wrap_GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char *taskname, uint16_t *stack) {
  if (task_id == BTIF_TASK && g_fail_btif_task) return -1;
  return __real_GKI_create_task(task_entry, task_id, taskname, stack);
}
int __real_btif_set_rf_test_mode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                 uint8_t modulation);
int __wrap_btif_set_rf_test_mode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                 uint8_t modulation) {
  // Recorded before forwarding, so the arguments are there to check even when the real function
  // refuses the request.
  g_rf_args = {mode, frequency, power, data_type, modulation};
  return __real_btif_set_rf_test_mode(mode, frequency, power, data_type, modulation);
}
// Never forwards, so no name request leaves the test. The record keeps the last address byte, 3
// for g_peer, and is made before the answer, so a failing request is counted too.
tBTA_JV_STATUS __wrap_BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr) {
  standin_record("BTA_JvGetRemoteDeviceName", bd_addr[5]);
  return g_jv_status;
}
}

namespace {

BD_ADDR g_peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

// Every slot that answers a status, called with harmless arguments.
struct Slot {
  const char *name;
  // A plain function pointer, so the lambdas below cannot capture anything: the table comes in as
  // the argument and the peer address from file scope.
  int (*call)(const bt_stack_interface_t *);
};
// expect_not_ready walks this list and wants 2 from each row. init, cleanup, set_os_callouts,
// get_connection_state and get_profile_interface are left out because they follow other rules and
// are checked separately. A new status slot has to be added by hand, or the not-ready check passes
// without covering it.
const Slot kStatusSlots[] = {
    {"enable", [](const bt_stack_interface_t *i) { return i->enable(); }},
    {"disable", [](const bt_stack_interface_t *i) { return i->disable(); }},
    {"get_adapter_properties", [](const bt_stack_interface_t *i) { return i->get_adapter_properties(); }},
    {"get_adapter_property", [](const bt_stack_interface_t *i) { return i->get_adapter_property(BT_PROPERTY_BDNAME); }},
    {"set_adapter_property",
     [](const bt_stack_interface_t *i) {
       // Static, so the pointer held in prop stays valid after the lambda returns. The length 4 is
       // the size of this uint32_t.
       static uint32_t mode = 2;
       static const bt_prop_record_t prop{BT_PROPERTY_ADAPTER_SCAN_MODE, 4, &mode};
       return i->set_adapter_property(&prop);
     }},
    {"get_remote_device_properties", [](const bt_stack_interface_t *i) { return i->get_remote_device_properties(g_peer); }},
    {"get_remote_device_property",
     [](const bt_stack_interface_t *i) { return i->get_remote_device_property(g_peer, BT_PROPERTY_BDNAME); }},
    {"set_remote_device_property",
     [](const bt_stack_interface_t *i) {
       // The property length is 1: it counts the letter and not the terminating zero.
       static char name[] = "x";
       static const bt_prop_record_t prop{BT_PROPERTY_REMOTE_FRIENDLY_NAME, 1, name};
       return i->set_remote_device_property(g_peer, &prop);
     }},
    {"get_remote_service_record",
     [](const bt_stack_interface_t *i) {
       bt_uuid128_t uuid{};
       return i->get_remote_service_record(g_peer, &uuid);
     }},
    {"get_remote_services", [](const bt_stack_interface_t *i) { return i->get_remote_services(g_peer); }},
    {"start_discovery", [](const bt_stack_interface_t *i) { return i->start_discovery(); }},
    {"cancel_discovery", [](const bt_stack_interface_t *i) { return i->cancel_discovery(0); }},
    {"create_bond", [](const bt_stack_interface_t *i) { return i->create_bond(g_peer, 1); }},
    {"remove_bond", [](const bt_stack_interface_t *i) { return i->remove_bond(g_peer); }},
    {"cancel_bond", [](const bt_stack_interface_t *i) { return i->cancel_bond(g_peer); }},
    {"pin_reply",
     [](const bt_stack_interface_t *i) {
       const uint8_t pin[4] = {'0', '0', '0', '0'};
       return i->pin_reply(g_peer, 1, 4, pin);
     }},
    {"ssp_reply", [](const bt_stack_interface_t *i) { return i->ssp_reply(g_peer, 0, 1, 0); }},
    {"dut_mode_configure", [](const bt_stack_interface_t *i) { return i->dut_mode_configure(0); }},
    {"dut_mode_send",
     [](const bt_stack_interface_t *i) {
       uint8_t param[1] = {0};
       return i->dut_mode_send(0xFC00, param, 1);
     }},
    {"config_hci_snoop_log", [](const bt_stack_interface_t *i) { return i->config_hci_snoop_log(0); }},
    {"read_energy_info", [](const bt_stack_interface_t *i) { return i->read_energy_info(); }},
    {"jv_update_rem_name", [](const bt_stack_interface_t *i) { return i->jv_update_rem_name(g_peer); }},
    {"dut_mode_set_rf_test", [](const bt_stack_interface_t *i) { return i->dut_mode_set_rf_test(2402, 1, 7, 4, 2); }},
    {"eir_uuid_add",
     [](const bt_stack_interface_t *i) { return i->eir_uuid_add("00001101-0000-1000-8000-00805f9b34fb"); }},
    {"eir_uuid_remove",
     [](const bt_stack_interface_t *i) { return i->eir_uuid_remove("00001101-0000-1000-8000-00805f9b34fb"); }},
    {"update_signal_strength", [](const bt_stack_interface_t *i) { return i->update_signal_strength(1, 5); }},
    {"get_rssi", [](const bt_stack_interface_t *i) { return i->get_rssi(g_peer); }},
    {"get_link_quality", [](const bt_stack_interface_t *i) { return i->get_link_quality(g_peer); }},
};

const char *const kProfileNames[] = {"opp",        "a2dp",       "avrcp",           "socket",
                                     "hiddev",     "handsfree",  "a2dp_sink",       "map_client",
                                     "avrcp_ctrl", "handsfree_client", "phonebook_access_client"};
// Runs parallel to kProfileNames: entry i must be the provider of name i, for example index 6
// pairs a2dp_sink with btif_av_get_sink_interface. The test loops over the length of the name
// list, so both arrays must grow together and in the same order.
const void *(*const kProviders[])(void) = {
    btif_opp_get_interface,     btif_av_get_src_interface,    btif_rc_get_interface, btif_sock_get_interface,
    btif_hd_get_interface,      btif_hf_get_interface,        btif_av_get_sink_interface,
    btif_mce_get_interface,     btif_rc_ctrl_get_interface,   btif_hf_client_get_interface,
    btif_pbc_get_interface};

class TopTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iface_ = bluetooth__get_bluetooth_interface();
    standin_calls_clear();
    g_fail_btif_task = false;
  }
  void TearDown() override {
    // A non-null table means an init is still in force, for instance when an assertion ended the
    // test early. Without this condition the helper would wrongly expect one more thread_evt_cb
    // after a test that already cleaned up.
    if (__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE) != nullptr) cleanup();
    g_fail_btif_task = false;
  }
  void init() {
    // Read before init, because the callback may arrive before init returns. The count runs on
    // through a test: the first init waits for 1, and after a cleanup has added its own call the
    // next init waits for 3.
    const size_t attached = standin_calls_of("thread_evt_cb") + 1;
    ASSERT_EQ(iface_->init(HalRecorder::table()), 0);
    bte_main_set_hc_interface(nullptr);  // no controller behind the stack
    ASSERT_TRUE(standin_wait_for("thread_evt_cb", attached, 10000));
  }
  void cleanup() {
    const size_t ended = standin_calls_of("thread_evt_cb") + 1;
    iface_->cleanup();
    // Checked without waiting: the ending callback must have come by the time cleanup returns,
    // which is what lets a test call init again straight away.
    EXPECT_EQ(standin_calls_of("thread_evt_cb"), ended);
    EXPECT_EQ(__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE), nullptr);
  }
  // Holds both before init and after cleanup. The last check shows that the name request was
  // turned away above the socket service, so it only fits tests that have not made that request
  // successfully earlier.
  void expect_not_ready() {
    for (const Slot &s : kStatusSlots) EXPECT_EQ(s.call(iface_), 2) << s.name;
    EXPECT_EQ(iface_->get_connection_state(g_peer), 0);
    for (const char *name : kProfileNames) EXPECT_EQ(iface_->get_profile_interface(name), nullptr) << name;
    EXPECT_EQ(standin_calls_of("BTA_JvGetRemoteDeviceName"), 0u);
  }

  LogCapture log_;
  storetest::StoreRoot root_;
  const bt_stack_interface_t *iface_ = nullptr;
};

TEST_F(TopTableTest, TheTableHas34SlotsInItsOrder) {
  EXPECT_EQ(iface_->size, sizeof(bt_stack_interface_t));
  // One size_t followed by 34 pointers, with slots counted from 1, so slot n lies n - 1 pointers
  // after the size. With 8-byte pointers that gives 280 bytes in all, the reserved slot 24 at 192
  // and the last slot at 272.
  EXPECT_EQ(sizeof(bt_stack_interface_t), sizeof(size_t) + 34 * sizeof(void (*)(void)));
  EXPECT_EQ(iface_->reserved, nullptr) << "slot 24 is empty";
  EXPECT_EQ(bluetooth__get_bluetooth_interface(), iface_) << "one constant table";
  // Slot 24 sits between dut_mode_send (23) and config_hci_snoop_log (25).
  EXPECT_EQ(offsetof(bt_stack_interface_t, reserved), sizeof(size_t) + 23 * sizeof(void (*)(void)));
  EXPECT_EQ(offsetof(bt_stack_interface_t, get_link_quality), sizeof(size_t) + 33 * sizeof(void (*)(void)));
}

TEST_F(TopTableTest, EverySlotAnswersNotReadyBeforeInitAndAfterCleanup) {
  expect_not_ready();
  // Calls the slot directly, since the fixture's cleanup expects a thread_evt_cb and none comes
  // when no task was started.
  iface_->cleanup();  // nothing to clean up
  EXPECT_EQ(standin_calls_of("thread_evt_cb"), 0u);
  init();
  cleanup();
  expect_not_ready();
}

TEST_F(TopTableTest, ASecondInitIsRefusedAndKeepsTheFirstTable) {
  init();
  // Its size is filled in, so the refusal cannot be put down to a malformed table; it comes from
  // the first table still being in force.
  bt_adapter_callbacks_t other{};
  other.size = sizeof(other);
  EXPECT_EQ(iface_->init(&other), 5);
  EXPECT_EQ(__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE), HalRecorder::table());
  cleanup();
  // After the cleanup ended the BTIF task the stack may start again.
  init();
  cleanup();
}

TEST_F(TopTableTest, AnInitWhoseBtifTaskCannotStartFailsAndALaterInitSucceeds) {
  g_fail_btif_task = true;
  EXPECT_EQ(iface_->init(HalRecorder::table()), 1);
  // The pointer must be null again after the failure, otherwise the later init would be refused
  // with 5 as a second one.
  EXPECT_EQ(__atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE), nullptr) << "the table is not kept";
  expect_not_ready();
  g_fail_btif_task = false;
  init();
  EXPECT_EQ(iface_->get_connection_state(g_peer), 0) << "no link";
  cleanup();
}

TEST_F(TopTableTest, ProfileNamesMatchWholeAndCaseSensitively) {
  init();
  for (size_t i = 0; i < std::size(kProfileNames); ++i) {
    SCOPED_TRACE(kProfileNames[i]);
    const void *table = iface_->get_profile_interface(kProfileNames[i]);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, kProviders[i]());
    // Comparing only with earlier entries still covers each pair once, 55 comparisons for 11
    // names.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(table, kProviders[j]()) << "each name its own provider";
    // Dropping the last letter, as in "handsfree_clien", catches a comparison that stops at the
    // end of the shorter string. None of the shortened names is itself a valid name.
    std::string shorter(kProfileNames[i]);
    shorter.pop_back();
    std::string upper(kProfileNames[i]);
    for (char &c : upper) c = static_cast<char>(toupper(c));
    // Emptied in each round so that the message found below belongs to this name.
    log_.clear();
    EXPECT_EQ(iface_->get_profile_interface(shorter.c_str()), nullptr) << shorter;
    EXPECT_EQ(iface_->get_profile_interface(upper.c_str()), nullptr) << upper;
    EXPECT_TRUE(log_.contains("get_profile_interface " + upper + " unknow")) << log_.dump();
  }
  // The opposite case to the shortened names: this one begins with two valid names, "handsfree"
  // and "handsfree_client", and must match neither.
  EXPECT_EQ(iface_->get_profile_interface("handsfree_client_x"), nullptr) << "a longer name";
  EXPECT_EQ(iface_->get_profile_interface(""), nullptr);
  EXPECT_EQ(iface_->get_profile_interface(nullptr), nullptr);
}

TEST_F(TopTableTest, TheRfTestSwapsFrequencyAndModeOnTheWay) {
  init();
  g_rf_args.clear();
  log_.clear();
  EXPECT_EQ(iface_->dut_mode_set_rf_test(2402, 1, 7, 4, 2), 1) << "not in DUT mode";
  // The caller passes 2402 and then 1, and the lower function receives 1 and then 2402; the other
  // three arguments keep their places.
  EXPECT_EQ(g_rf_args, (std::vector<uint32_t>{1, 2402, 7, 4, 2}));
  EXPECT_TRUE(log_.contains("quorvalen dut_mode_set_rf_test(")) << log_.dump();
}

TEST_F(TopTableTest, OsCalloutsAreStoredInAnyState) {
  RecordingOsCallouts recorder(false);
  // Kept for the end of the test: the stored pointer leads to the local recorder's table, so the
  // earlier value is put back before the recorder goes out of scope.
  const BtOsCallouts *before = bt_os_callouts_get();
  EXPECT_EQ(iface_->set_os_callouts(recorder.table()), 0) << "before init";
  EXPECT_EQ(bt_os_callouts_get(), recorder.table());
  init();
  EXPECT_EQ(iface_->set_os_callouts(nullptr), 0);
  EXPECT_EQ(bt_os_callouts_get(), nullptr);
  EXPECT_EQ(iface_->set_os_callouts(recorder.table()), 0);
  EXPECT_EQ(bt_os_callouts_get(), recorder.table());
  cleanup();
  bt_os_callouts_set(before);
}

TEST_F(TopTableTest, TheRemoteNameRequestAnswersWhatTheSocketServiceSays) {
  init();
  g_jv_status = 0;
  EXPECT_EQ(iface_->jv_update_rem_name(g_peer), 0);
  g_jv_status = 1;
  log_.clear();
  EXPECT_EQ(iface_->jv_update_rem_name(g_peer), 1);
  EXPECT_TRUE(log_.contains("Start updating remote device name failed: JV ERR 1")) << log_.dump();
  // Both requests count, the failed one as well, so the error came from the service's answer and
  // not from an earlier check.
  EXPECT_EQ(standin_calls_of("BTA_JvGetRemoteDeviceName"), 2u);
}

}  // namespace
