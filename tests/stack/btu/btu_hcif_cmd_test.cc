// ctest: LABELS=tsan
// The HCI command flow: the command window and its credits, commands leaving
// in order, the pending copies, the 8-second command timeout with its fake
// completions, the restart after three timeouts in a row, the liveness probe
// and the hand-over of commands built on other threads.
#include <gtest/gtest.h>

#include "btm_inq_owner.h"
#include "btm_sco_owner.h"
#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_hcif.h"
#include "gki.h"
#include "hcidefs.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "l2c_int.h"
#include "l2c_link_kit.h"
#include "log_capture.h"
#include "sec_upcall_recorder.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

const BD_ADDR kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A bonded phone without a link, and a device on the link of handle 0x0042
// whose check is in `sec_state` (and which is pairing, when asked).
void two_devices(uint8_t sec_state, bool pairing = false) {
  qxtest::sec_recorder_register();
  static const BD_ADDR kOffline = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  static const BD_ADDR kLinked = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  static const uint8_t kKey[16] = {1};
  const uint32_t trusted[3] = {};
  BTM_SecAddDevice(kOffline, nullptr, nullptr, nullptr, trusted, kKey, 5, 0);
  BTM_SecAddDevice(kLinked, nullptr, nullptr, nullptr, trusted, nullptr, 0, 0);
  tBTM_SEC_DEV *p = btm_find_dev(kLinked);
  p->hci_handle = 0x0042;
  p->sec_state = sec_state;
  p->p_callback = qxtest::sec_rec_done;
  if (pairing) {
    memcpy(btm_cb.sec_cb.pairing_bda, kLinked, BD_ADDR_LEN);
    btm_cb.sec_cb.pairing_state = BTM_PAIR_STATE_WAIT_AUTH_DONE;
  }
}

// Another device, on the link of handle 0x0043, whose check is in
// `sec_state` too, listed before the two of two_devices().
void another_device_then_two(uint8_t sec_state, bool pairing = false) {
  qxtest::sec_recorder_register();
  static const BD_ADDR kOther = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
  const uint32_t trusted[3] = {};
  BTM_SecAddDevice(kOther, nullptr, nullptr, nullptr, trusted, nullptr, 0, 0);
  tBTM_SEC_DEV *p = btm_find_dev(kOther);
  p->hci_handle = 0x0043;
  p->sec_state = sec_state;
  p->p_callback = qxtest::sec_rec_done;
  two_devices(sec_state, pairing);
}

// What vendor-command callbacks received.
std::mutex g_vsc_mu;
std::vector<std::string> g_vsc_results;

void vsc_cb(tBTM_VENDOR_CMD_RESULT *r) {
  std::lock_guard<std::mutex> lock(g_vsc_mu);
  g_vsc_results.push_back(std::to_string(r->opcode) + ":" + hex(r->p_param_buf, r->param_len));
}

std::vector<std::string> vsc_results() {
  std::lock_guard<std::mutex> lock(g_vsc_mu);
  return g_vsc_results;
}

// Owners of link-manager commands: they log what they get with the receivers'
// stand-ins, in one order.
void local_name_cb(void *p_name) {
  hcif_standin_record("local name callback(%s)", p_name == nullptr ? "null" : static_cast<const char *>(p_name));
}
void stored_key_cb(void *p) {
  const auto *r = static_cast<const tBTM_READ_STORED_LINK_KEY_COMPLETE *>(p);
  hcif_standin_record("stored-key callback(event %u, status 0x%02x, max %u, read %u)", r->event, r->status,
                      r->max_keys, r->read_keys);
}
uint8_t read_stored_key() { return BTM_ReadStoredLinkKey(kAddr, stored_key_cb) == BTM_SUCCESS ? 1 : 0; }

// Owners of the link policy and power-mode commands, on an ACL link of
// handle 0x0042 to kAddr (the link record only: nothing is sent for it).
void link_up() {
  tBTM_ACL_LINK &p = btm_cb.acl_cb.acl_db[0];
  p = tBTM_ACL_LINK{};
  p.in_use = 1;
  p.hci_handle = 0x0042;
  p.link_role = 1;
  memcpy(p.remote_addr, kAddr, BD_ADDR_LEN);
  btm_pm_sm_alloc(0);
  btm_cb.devcb.local_lmp_features[0][0] = 0xA0;  // role switch, sniff
}

// What became of L2CAP's link to the peer (stack task).
std::string l2cap_link_of_peer() {
  const tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kAddr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return "l2cap link gone";
  return "l2cap link state " + std::to_string(l2cu_link_state(p_lcb));
}

// L2CAP's link to a second peer waits for a role switch before paging.
const BD_ADDR kWaiting = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
void l2cap_link_waiting_for_switch() {
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(kWaiting, false, BT_TRANSPORT_BR_EDR);
  p_lcb->link_state = LST_CONNECTING_WAIT_SWITCH;
}
std::string l2cap_waiting_link() {
  const tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kWaiting, BT_TRANSPORT_BR_EDR);
  const bool paging = p_lcb != nullptr && p_lcb->link_state == LST_CONNECTING && p_lcb->timer.in_use;
  // Its Create Connection is not answered here: it leaves no timeout running.
  btu_hcif_flush_cmd_queue();
  btu_stop_timer(&btu_cb.hci_cmd_cb.cmd_cmpl_timer);
  btu_cb.hci_cmd_cb.cmd_window = 1;
  return paging ? "l2cap waiting link pages" : "l2cap waiting link still waits";
}
void reading_cb(void *p) {
  const auto *r = static_cast<const tBTM_LINK_READING *>(p);
  hcif_standin_record("reading(%u, 0x%02x, %u, %s)", r->status, r->hci_status, r->value,
                      hcif_standin_addr(r->rem_bda).c_str());
}
void role_cb(void *p) {
  const auto *r = static_cast<const tBTM_ROLE_SWITCH_RESULT *>(p);
  hcif_standin_record("role switch(0x%02x, %u, %s)", r->hci_status, r->new_role,
                      hcif_standin_addr(r->remote_bd_addr).c_str());
}
void key_cb(void *p) {
  const auto *r = static_cast<const tBTM_CHG_KEY_RESULT *>(p);
  hcif_standin_record("key changed(0x%02x, %s)", r->hci_status, hcif_standin_addr(r->remote_bd_addr).c_str());
}
void qos_cb(void *p) {
  const auto *r = static_cast<const tBTM_QOS_SETUP_RESULT *>(p);
  hcif_standin_record("qos(0x%02x, 0x%04x, rate %u)", r->status, r->handle, r->flow.token_rate);
}
void pm_cb(const BD_ADDR a, uint8_t status, uint16_t value, uint8_t hci_status) {
  hcif_standin_record("power mode(%s, %u, %u, 0x%02x)", hcif_standin_addr(a).c_str(), status, value, hci_status);
}
// A registered party asks the link for `mode` (from `state`).
uint8_t ask_power_mode(uint8_t state, uint8_t mode) {
  link_up();
  btm_cb.pm_cb.pm_mode_db[0].state = state;
  uint8_t id = 0;
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id, pm_cb);
  const tBTM_PM_SETTINGS sniff = {800, 400, 4, 1, mode, 0};
  return BTM_SetPowerMode(id, kAddr, &sniff) == BTM_CMD_STARTED ? 1 : 0;
}
template <tBTM_RESULT (*read)(const BD_ADDR, tBTM_REPLY_CB *)>
uint8_t start_reading() {
  link_up();
  return read(kAddr, reading_cb) == BTM_CMD_STARTED ? 1 : 0;
}
tBTM_RESULT read_tx_power(const BD_ADDR a, tBTM_REPLY_CB *cb) { return BTM_ReadTxPower(a, BT_TRANSPORT_BR_EDR, cb); }
const std::string kNoLinkReading = "reading(10, 0x1f, 0, 00:00:00:00:00:00)";

class CmdFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_vsc_mu);
    g_vsc_results.clear();
  }
  void send(const std::function<uint8_t()> &builder) {
    rig_.run([&] { ASSERT_EQ(builder(), 1); });
  }
  void send_vendor(uint16_t ocf, const Bytes &params) {
    rig_.run([&] {
      void *buf = GKI_getbuf(static_cast<uint16_t>(HCIC_VSC_BUF_SIZE(params.size())));
      ASSERT_EQ(btsnd_hcic_vendor_spec_cmd(buf, ocf, static_cast<uint16_t>(params.size()), params.data(), vsc_cb),
                1);
    });
  }
  LogCapture log_;  // before the tasks start: it turns the log switch on
  StackRig rig_;
};

TEST_F(CmdFlowTest, SecondCommandWaitsForTheFirstsCompletion) {
  send([] { return btsnd_hcic_read_bd_addr(); });
  send([] { return btsnd_hcic_read_buffer_size(); });
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009}));
  rig_.event(hci_command_complete(0x1009, {0x00, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x1005}));
  // A Command Status gives the credit just the same.
  send([] { return btsnd_hcic_inquiry((const uint8_t *)"\x9e\x8b\x33", 8, 0); });
  send([] { return btsnd_hcic_read_local_features(); });
  rig_.event(hci_command_complete(0x1005, {0x00, 0xC0, 0x00, 0x40, 8, 0, 10, 0}));
  EXPECT_EQ(rig_.sent_opcodes().back(), 0x0401);
  rig_.event(hci_command_status(0x0401, 0x00));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x1005, 0x0401, 0x1003}));
}

TEST_F(CmdFlowTest, CreditsOpenTheWindowToOneAtMost) {
  send([] { return btsnd_hcic_read_bd_addr(); });
  send([] { return btsnd_hcic_read_buffer_size(); });
  send([] { return btsnd_hcic_read_local_features(); });
  // Five credits: still one command out at a time.
  rig_.event(hci_command_complete(0x1009, {0x00, 1, 2, 3, 4, 5, 6}, 5));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x1005}));
  // No credit: the window stays shut until a later event gives one.
  rig_.event(hci_command_complete(0x1005, {0x00, 0xC0, 0x00, 0x40, 8, 0, 10, 0}, 0));
  EXPECT_EQ(rig_.sent().size(), 2u);
  rig_.event(hci_command_status(0x0000, 0x01, 1));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x1005, 0x1003}));
}

TEST_F(CmdFlowTest, BringUpOpensAShutWindowForAllQueuedCommands) {
  rig_.run([] { btu_cb.hci_cmd_cb.cmd_window = 0; });
  send([] { return btsnd_hcic_read_bd_addr(); });
  send([] { return btsnd_hcic_read_buffer_size(); });
  send([] { return btsnd_hcic_read_local_features(); });
  EXPECT_TRUE(rig_.sent().empty());
  // Waiting for the bring-up's Reset: nothing will answer to reopen it.
  rig_.set_device_state(0);
  send([] { return btsnd_hcic_reset(0); });
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x1005, 0x1003, 0x0C03}));
}

TEST_F(CmdFlowTest, ResetAndHostCompletedPacketsAreNotTracked) {
  send([] { return btsnd_hcic_reset(0); });
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
  rig_.event(hci_command_complete(0x0C03, {0x00}));
  const uint16_t handle = 0x0042, count = 1;
  send([&] { return btsnd_hcic_host_num_xmitted_pkts(1, &handle, &count); });
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
  // A tracked command runs the 8-second timeout; its answer stops it.
  rig_.event(hci_command_complete(0x0000, {}));
  send([] { return btsnd_hcic_read_name(); });
  EXPECT_EQ(rig_.cmd_timeout_left(), 8);
  rig_.advance_main_list(7);
  EXPECT_EQ(rig_.cmd_timeout_left(), 1);
  rig_.event(hci_command_complete(0x0C14, {0x00, 'N', 0}));
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0C03, 0x0C35, 0x0C14}));
}

struct TimeoutCase {
  const char *name;
  std::function<void(CmdFlowTest &)> send;
  std::vector<std::string> calls;  // what the owner gets
  std::vector<std::string> vsc;    // what a vendor callback gets
  std::function<std::string()> l2cap = nullptr;  // what L2CAP shows afterwards (stack task)
};

class TimeoutFakeTest : public CmdFlowTest, public ::testing::WithParamInterface<TimeoutCase> {
 public:
  using CmdFlowTest::send;
  using CmdFlowTest::send_vendor;
};

TEST_P(TimeoutFakeTest, OwnerGetsAFailureWithStatus1F) {
  // A completion first, so that the probe is running.
  send([] { return btsnd_hcic_nop(); });
  rig_.event(hci_command_complete(0x0000, {}));
  EXPECT_EQ(rig_.probe_ticks_left(), 1200);
  GetParam().send(*this);
  hcif_standin_reset();
  rig_.take_sent();
  rig_.advance_main_list(8);
  auto calls = hcif_standin_calls();
  if (GetParam().l2cap) rig_.run([&] { calls.push_back(GetParam().l2cap()); });
  EXPECT_EQ(calls, GetParam().calls);
  EXPECT_EQ(vsc_results(), GetParam().vsc);
  EXPECT_EQ(StackRig::device_statuses(), (std::vector<uint8_t>{2}));
  // The probe is not left waiting: one goes out at once.
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0000}));
  EXPECT_EQ(rig_.probe_ticks_left(), -1);
  EXPECT_EQ(rig_.cmd_timeout_left(), 8);  // the probe's own timeout
  EXPECT_EQ(log_.count("DAVU btu_hcif_cmd_timeout("), 5u) << log_.dump();
  EXPECT_EQ(log_.count("# WARNING : BTU HCI(id=0) command timeout. opcode=0x"), 1u);
  EXPECT_TRUE(log_.contains(
      "): ######################################################################\n"));
  EXPECT_TRUE(log_.contains("HCI Cmd timeout counter 1"));
  EXPECT_TRUE(rig_.hal_events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TimeoutFakeTest,
    ::testing::Values(
        TimeoutCase{"CreateConnection",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send(
                          [] { return static_cast<uint8_t>(l2c_create_link(kAddr)); });
                    },
                    {"l2cap link gone"},
                    {},
                    l2cap_link_of_peer},
        TimeoutCase{"ReadLocalName",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send([] {
                        const bool started = BTM_ReadLocalDeviceNameFromController(local_name_cb) == BTM_CMD_STARTED;
                        // Only the command timeout is to answer here.
                        btu_stop_timer(&btm_cb.devcb.rln_timer);
                        return static_cast<uint8_t>(started);
                      });
                    },
                    {"local name callback(null)"},
                    {}},
        TimeoutCase{"GetLinkQuality",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send(start_reading<BTM_ReadLinkQuality>);
                    },
                    {kNoLinkReading},
                    {}},
        TimeoutCase{"SniffMode",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send([] { return ask_power_mode(0, BTM_PM_MD_SNIFF); });
                    },
                    {"power mode(00:11:22:33:44:55, 6, 0, 0x1f)"},
                    {}},
        // Commands answered by a Command Status, then an event: their owner
        // hears of the failure from the command's own parameters.
        TimeoutCase{"AcceptConnection",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send(
                          [] { return static_cast<uint8_t>(l2c_link_hci_conn_req(kAddr)); });
                    },
                    {"l2cap link gone"},
                    {},
                    l2cap_link_of_peer},
        TimeoutCase{"FlowSpecification",
                    [](CmdFlowTest &t) {
                      static_cast<TimeoutFakeTest &>(t).send([] {
                        btm_cb.devcb.p_qossu_cmpl_cb = qos_cb;
                        return btsnd_hcic_flow_specification(0x0042, 0, 0, 1, 0, 0, 0, 0);
                      });
                    },
                    {"qos(0x1f, 0x0042, rate 0)"},
                    {}},
        // The callback pointer survived its slot on a 64-bit host.
        TimeoutCase{"VendorCommand",
                    [](CmdFlowTest &t) { static_cast<TimeoutFakeTest &>(t).send_vendor(0x001A, {0x01, 0x02}); },
                    {},
                    {"64538:1f"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmdFlowTest, ThreeTimeoutsInARowRaiseTheControllerFailureOnce) {
  send([] { return btsnd_hcic_read_local_ver(0); });
  rig_.advance_main_list(8);   // the command
  rig_.advance_main_list(8);   // the first probe
  EXPECT_TRUE(rig_.hal_events().empty());
  rig_.advance_main_list(8);   // the second probe
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{0x0800}));
  EXPECT_EQ(StackRig::device_statuses(), (std::vector<uint8_t>{2, 2, 1}));
  EXPECT_EQ(log_.count("Num consecutive HCI Cmd tout =3 Restarting BT process"), 1u) << log_.dump();
  // The third timeout sends no probe: the stack is about to go.
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1001, 0x0000, 0x0000}));
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
}

TEST_F(CmdFlowTest, AnyEventBetweenTimeoutsRestartsTheCount) {
  send([] { return btsnd_hcic_read_local_ver(0); });
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  // An event the stack ignores is still a sign of life.
  rig_.event(hci_event(0x3E, {0x01, 0x02}));
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  EXPECT_TRUE(rig_.hal_events().empty());
  EXPECT_EQ(StackRig::device_statuses(), (std::vector<uint8_t>{2, 2, 2, 2}));
  rig_.advance_main_list(8);
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{0x0800}));
}

TEST_F(CmdFlowTest, VendorCallbackGetsTheReturnParametersOrTheFailingStatus) {
  send_vendor(0x001A, {0x01});
  rig_.event(hci_command_complete(0xFC1A, {0x00, 0xAA}));
  // The emulated controller answers vendor commands with a Command Status.
  send_vendor(0x0027, {});
  rig_.event(hci_command_status(0xFC27, 0x01));
  EXPECT_EQ(vsc_results(), (std::vector<std::string>{"64538:00 aa", "64551:01"}));
}

struct StatusCase {
  const char *name;
  std::function<uint8_t()> build;
  uint16_t opcode;
  uint8_t status;
  std::vector<std::string> calls;
  const char *log = nullptr;  // a line the owner logs
  std::function<std::string()> l2cap = nullptr;  // what L2CAP shows afterwards (stack task)
};

class CommandStatusTest : public CmdFlowTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CommandStatusTest, FailingStatusReachesTheOwner) {
  const StatusCase &c = GetParam();
  LogCapture &log = log_;
  log.clear();
  rig_.run([&] { ASSERT_EQ(c.build(), 1); });
  hcif_standin_reset();
  rig_.event(hci_command_status(c.opcode, c.status));
  std::vector<std::string> calls = hcif_standin_calls();
  if (c.l2cap) rig_.run([&] { calls.push_back(c.l2cap()); });
  EXPECT_EQ(calls, c.calls);
  if (c.log != nullptr) {
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
  }
  // Its copy was matched: no timeout is left running.
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, CommandStatusTest,
    ::testing::Values(
        StatusCase{"CreateConnection", [] { return static_cast<uint8_t>(l2c_create_link(kAddr)); }, 0x0405, 0x0C,
                   {"l2cap link gone"}, nullptr, l2cap_link_of_peer},
        StatusCase{"Inquiry",
                   [] {
                     inq_owner_inquiry_running();
                     return btsnd_hcic_inquiry((const uint8_t *)"\x9e\x8b\x33", 8, 0);
                   },
                   0x0401, 0x0C, {"inquiry done(0x0a, 0)"}},
        // The failure carries no handle: it reaches the device that was
        // authenticating (or encrypting), not the offline bonded one.
        StatusCase{"AuthenticationRequested",
                   [] {
                     two_devices(BTM_SEC_STATE_AUTHENTICATING, true);
                     return btsnd_hcic_auth_request(0x0042);
                   },
                   0x0411, 0x02,
                   {"auth_complete(00:11:22:33:44:66, 0x02)", "check_done(00:11:22:33:44:66, 1, 10)"}},
        // With two devices authenticating, the command's handle names the
        // one that failed.
        StatusCase{"AuthenticationRequestedOfTheSecondOfTwo",
                   [] {
                     another_device_then_two(BTM_SEC_STATE_AUTHENTICATING, true);
                     return btsnd_hcic_auth_request(0x0042);
                   },
                   0x0411, 0x02,
                   {"auth_complete(00:11:22:33:44:66, 0x02)", "check_done(00:11:22:33:44:66, 1, 10)"}},
        StatusCase{"SetEncryptionOfTheSecondOfTwo",
                   [] {
                     another_device_then_two(BTM_SEC_STATE_ENCRYPTING);
                     return btsnd_hcic_set_conn_encrypt(0x0042, 1);
                   },
                   0x0413, 0x02, {"check_done(00:11:22:33:44:66, 1, 10)"}},
        // A name request for another device fails alone.
        StatusCase{"RemoteNameOfAnotherDevice",
                   [] {
                     inq_owner_name_pending(kAddr);
                     static const BD_ADDR kOther = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
                     return btsnd_hcic_rmt_name_req(kOther, 1, 0, 0);
                   },
                   0x0419, 0x02, {}},
        StatusCase{"SetEncryption",
                   [] {
                     two_devices(BTM_SEC_STATE_ENCRYPTING);
                     return btsnd_hcic_set_conn_encrypt(0x0042, 1);
                   },
                   0x0413, 0x02, {"check_done(00:11:22:33:44:66, 1, 10)"}},
        StatusCase{"ChangeLinkKey",
                   [] {
                     link_up();
                     return static_cast<uint8_t>(BTM_ChangeLinkKey(kAddr, key_cb) == BTM_CMD_STARTED);
                   },
                   0x0415, 0x01, {"key changed(0x01, 00:11:22:33:44:55)"}},
        StatusCase{"RemoteName",
                   [] {
                     inq_owner_name_pending(kAddr);
                     return btsnd_hcic_rmt_name_req(kAddr, 1, 0, 0);
                   },
                   0x0419, 0x02, {"remote name(9, " + hcif_standin_addr(kAddr) + ", 0, \"\")"}},
        StatusCase{"RemoteExtFeatures", [] { return btsnd_hcic_rmt_ext_features(0x0042, 1); }, 0x041C, 0x02,
                   {},
                   // The ACL layer got the failure (handle 0x42 has no link here).
                   "btm_read_remote_ext_features_failed (status 0x02) for handle 66"},
        // A new link's request on ACL handle 0x0042 failed: the slot is freed.
        StatusCase{"SetupEscoOnAnIdleHandle", [] { return sco_owner_originate(kAddr, 0x0042); }, 0x0428, 0x0D,
                   {"sco disconnected(0)"}},
        StatusCase{"ExitSniff", [] { return ask_power_mode(BTM_PM_MD_SNIFF, BTM_PM_MD_ACTIVE); }, 0x0804, 0x0C,
                   {"power mode(00:11:22:33:44:55, 6, 0, 0x0c)"}},
        StatusCase{"QosSetup",
                   [] {
                     btm_cb.devcb.p_qossu_cmpl_cb = qos_cb;
                     return btsnd_hcic_qos_setup(0x0042, 0, 1, 0, 0, 0, 0);
                   },
                   0x0807, 0x01, {"qos(0x01, 0x0000, rate 0)"}},
        StatusCase{"SwitchRole",
                   [] {
                     link_up();
                     l2cap_link_waiting_for_switch();
                     return static_cast<uint8_t>(BTM_SwitchRole(kAddr, 0, role_cb) == BTM_CMD_STARTED);
                   },
                   0x080B, 0x01, {"role switch(0x01, 0, 00:11:22:33:44:55)", "l2cap waiting link pages"}, nullptr,
                   l2cap_waiting_link},
        // Commands that normally end in a Command Complete: the owner is not
        // left waiting (the emulated controller does this for Get Link Quality).
        StatusCase{"GetLinkQuality", start_reading<BTM_ReadLinkQuality>, 0x1403, 0x01,
                   {"reading(10, 0x01, 0, 00:00:00:00:00:00)"}},
        StatusCase{"ReadRssi", start_reading<BTM_ReadRSSI>, 0x1405, 0x01, {"reading(10, 0x01, 0, 00:00:00:00:00:00)"}},
        StatusCase{"ReadTxPower", start_reading<read_tx_power>, 0x0C2D, 0x01,
                   {"reading(10, 0x01, 0, 00:00:00:00:00:00)"}},
        StatusCase{"StoredKeyRead", read_stored_key, 0x0C0D, 0x01,
                   {"stored-key callback(event 2, status 0x01, max 0, read 0)"}},
        StatusCase{"WriteSimplePairingMode", [] { return btsnd_hcic_write_simple_pairing_mode(1); }, 0x0C56, 0x01,
                   {}, "btm_write_simple_paring_mode_complete status: 0x01"},
        StatusCase{"SucceededStatusOfAStatusCommandCallsNothing", [] { return btsnd_hcic_auth_request(0x0042); },
                   0x0411, 0x00, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmdFlowTest, SetupEscoFailureOnAnActiveLinkIsAChange) {
  rig_.run([] { sco_owner_connected_slot(kAddr, 0x0101, true); });
  send([] { return btsnd_hcic_setup_esco_conn(0x0101, 8000, 8000, 12, 0x60, 2, 0x3F); });
  rig_.event(hci_command_status(0x0428, 0x0D));
  EXPECT_EQ(hcif_standin_calls(),
            (std::vector<std::string>{"esco changed(0, 00:11:22:33:44:55, status 0x0d, int 0 win 0 rx 0 tx 0)"}));
  std::vector<std::string> links;
  rig_.run([&] { links = sco_owner_links(); });
  EXPECT_EQ(links, (std::vector<std::string>{"sco 0: handle 0x0101 00:11:22:33:44:55 type 2 int 0 win 0 rx 0 tx 0 air 0"}));
}

TEST_F(CmdFlowTest, StatusWithoutACopyPassesNoParameters) {
  rig_.event(hci_command_status(0x0405, 0x0C));
  EXPECT_TRUE(hcif_standin_calls().empty());
  EXPECT_TRUE(log_.contains("No command in queue matching opcode 1029")) << log_.dump();
}

TEST_F(CmdFlowTest, ProbeCompletionRearmsTheProbeAndCallsNoReceiver) {
  send([] { return btsnd_hcic_nop(); });
  EXPECT_EQ(rig_.cmd_timeout_left(), 8);
  rig_.event(hci_command_complete(0x0000, {0x00}));
  EXPECT_TRUE(hcif_standin_calls().empty());
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);  // its copy is gone
  EXPECT_EQ(rig_.probe_ticks_left(), 1200);
  // Twelve quiet seconds later the probe goes out again.
  rig_.take_sent();
  rig_.fire_oneshot_list();
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0000}));
}

TEST_F(CmdFlowTest, CompleteWithOnlyItsFixedBytesStillMatchesAndFailsTheOwner) {
  send(start_reading<BTM_ReadRSSI>);
  send(read_stored_key);
  rig_.event(hci_event(0x0E, {0x01, 0x05, 0x14}));
  EXPECT_EQ(hcif_standin_calls(), (std::vector<std::string>{kNoLinkReading}));
  // The window reopened (the next command left), the probe restarted, and
  // the RSSI copy is gone: only Read Stored Link Key's timeout runs.
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1405, 0x0C0D}));
  EXPECT_EQ(rig_.probe_ticks_left(), 1200);
  hcif_standin_reset();
  rig_.advance_main_list(8);
  EXPECT_EQ(hcif_standin_calls(),
            (std::vector<std::string>{"stored-key callback(event 2, status 0x1f, max 0, read 0)"}));
}

TEST_F(CmdFlowTest, ShortResultOfASucceedingCommandIsAFailure) {
  send(start_reading<BTM_ReadRSSI>);
  rig_.event(hci_command_complete(0x1405, {0x00, 0x42}));
  send(start_reading<BTM_ReadRSSI>);
  rig_.event(hci_command_complete(0x1405, {0x00, 0x42, 0x00, 0xC4}));
  EXPECT_EQ(hcif_standin_calls(),
            (std::vector<std::string>{kNoLinkReading, "reading(0, 0x00, 196, 00:11:22:33:44:55)"}));
}

TEST_F(CmdFlowTest, CommandsFromOtherThreadsAreHandedToTheStackTask) {
  LogCapture &log = log_;
  log.clear();
  // A command in flight: what other threads build must queue behind it.
  send([] { return btsnd_hcic_read_bd_addr(); });
  std::thread adapter_manager([] {
    EXPECT_EQ(btsnd_hcic_write_simple_pairing_mode(1), 1);
    EXPECT_EQ(btsnd_hcic_write_scan_enable(3), 1);
  });
  adapter_manager.join();
  rig_.sync();
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009}));
  rig_.event(hci_command_complete(0x1009, {0x00, 1, 2, 3, 4, 5, 6}));
  rig_.event(hci_command_complete(0x0C56, {0x00}));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x0C56, 0x0C1A}));
  // Its receiver saw the success: no warning.
  EXPECT_FALSE(log.contains("btm_write_simple_paring_mode_complete status")) << log.dump();
}

// While the stack task is held, a command built on another thread touches
// neither the queue nor the transport: it waits in the stack task's
// mailbox as a hand-over message.
TEST_F(CmdFlowTest, CommandFromAnotherThreadWaitsInTheMailboxWhileTheStackTaskIsHeld) {
  send([] { return btsnd_hcic_read_bd_addr(); });  // the window is shut behind it
  rig_.run([] {
    std::thread other([] { EXPECT_EQ(btsnd_hcic_write_scan_enable(3), 1); });
    other.join();
    EXPECT_EQ(btu_cb.hci_cmd_cb.cmd_xmit_q.count, 0u);
    auto *msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event, BT_EVT_TO_BTU_HCI_CMD);
    EXPECT_EQ(GKI_read_mbox(TASK_MBOX_0), nullptr);
    // What the stack task does with it.
    btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, msg);
    EXPECT_EQ(btu_cb.hci_cmd_cb.cmd_xmit_q.count, 1u);
  });
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009}));
  rig_.event(hci_command_complete(0x1009, {0x00, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009, 0x0C1A}));
}

TEST_F(CmdFlowTest, FlushDropsQueuedCommandsAndCopies) {
  send([] { return btsnd_hcic_read_bd_addr(); });
  send([] { return btsnd_hcic_read_buffer_size(); });
  rig_.run([] { btu_hcif_flush_cmd_queue(); });
  // Nothing pending: a late answer matches nothing, and the timeout finds
  // no copy.
  rig_.advance_main_list(8);
  EXPECT_TRUE(log_.contains("Cmd timeout; no cmd in queue")) << log_.dump();
  EXPECT_TRUE(hcif_standin_calls().empty());
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x1009}));
}

// A vendor command's callback travels in the command's buffer: dropping a
// sent one's pending copy or a queued one tells its caller, once.
TEST_F(CmdFlowTest, FlushTellsTheCallersOfDroppedVendorCommands) {
  send_vendor(0x001A, {0x01});  // sent: its copy waits for the answer
  send_vendor(0x0027, {});      // queued behind it
  rig_.run([] { btu_hcif_flush_cmd_queue(); });
  EXPECT_EQ(vsc_results(), (std::vector<std::string>{"64538:1f", "64551:1f"}));
  rig_.event(hci_command_complete(0xFC1A, {0x00, 0xAA}));
  rig_.advance_main_list(8);
  EXPECT_EQ(vsc_results().size(), 2u);
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0xFC1A}));
}

}  // namespace
}  // namespace qxtest
