// ctest: LABELS=tsan
// ctest: WRAP=l2c_link_check_send_pkts
// The power mode manager against a scripted controller: how two parties'
// requests combine, requests queued behind another link's command and sent
// after its Command Status, a link awaiting its Mode Change evaluated again
// only after it, a parked link going active before sniff, the refusals, a
// controller reset while a command is pending, the packet types and held
// data restored after sniff, and an accepted mode command whose Mode Change
// never comes, on each link (given up after 8 s: old state back, the
// requester told, held data released, stored requests re-evaluated).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_world.h"
#include "btm_int.h"
#include "hcif_standin_log.h"
#include "l2c_int.h"

// Each time the power manager lets L2CAP send a link's held data, the call
// goes into the receivers' log with the link's address, then L2CAP runs.
extern "C" void __real_l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf);
extern "C" void __wrap_l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  hcif_standin_record("l2c_link_check_send_pkts(%s)",
                      hcif_standin_addr(p_lcb != nullptr ? p_lcb->peer_addr : nullptr).c_str());
  __real_l2c_link_check_send_pkts(p_lcb, p_ccb, p_buf);
}

namespace acltest {
namespace {

// The device manager's place in these tests: a party that hears every
// change, each call recorded in the receivers' log as
// "pm_notify(<address>, <status>, <value>, 0x<hci status>)".
void pm_notify(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status) {
  hcif_standin_record("pm_notify(%s, %u, %u, 0x%02x)", hcif_standin_addr(bd_addr).c_str(), status, value,
                      hci_status);
}

constexpr BD_ADDR kA = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kB = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kHandleA = 0x0042;
constexpr uint16_t kHandleB = 0x0043;
constexpr char kTextA[] = "00:aa:01:01:00:42";

tBTM_PM_SETTINGS req(uint8_t mode, uint16_t max, uint16_t min, uint16_t attempt = 4, uint16_t timeout = 1) {
  return tBTM_PM_SETTINGS{max, min, attempt, timeout, mode, 0};
}

std::string cmd_text(const Bytes &c) {
  char t[16];
  snprintf(t, sizeof t, "%04x:", qxtest::cmd_opcode(c));
  return std::string(t) + " " + hex(Bytes(c.begin() + 3, c.end()));
}

class PowerModeTest : public AclWorld {
 protected:
  void SetUp() override {
    AclWorld::SetUp();
    bring_up_incoming(kA, kHandleA);
    bring_up_incoming(kB, kHandleB);
    rig_.take_sent();
    LinkEvents::take();
    hcif_standin_reset();
  }
  // The device manager's registration (combines, hears every change), and
  // a second party that only combines.
  // (A party that never asked counts as asking for active.)
  void register_parties(bool other_too = true) {
    rig_.run([this, other_too] {
      ASSERT_EQ(BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &dm_, pm_notify), BTM_SUCCESS);
      if (other_too) {
        ASSERT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &other_, nullptr), BTM_SUCCESS);
      }
    });
    ASSERT_EQ(dm_, 0);
  }
  void with_hold_and_park() {
    rig_.run([] {
      btm_cb.devcb.local_lmp_features[0][0] |= 0x40;
      btm_cb.devcb.local_lmp_features[0][1] |= 0x01;
    });
  }
  tBTM_RESULT ask(uint8_t id, const uint8_t *bda, tBTM_PM_SETTINGS s) {
    tBTM_RESULT r = 0xEE;
    rig_.run([&] { r = BTM_SetPowerMode(id, bda, &s); });
    return r;
  }
  uint8_t mode_of(const uint8_t *bda) {
    uint8_t m = 0xEE;
    rig_.run([&] { EXPECT_EQ(BTM_ReadPowerMode(bda, &m), BTM_SUCCESS); });
    return m;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const Bytes &c : rig_.take_sent()) out.push_back(cmd_text(c));
    return out;
  }
  // What the device manager heard and what L2CAP was let send.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    for (const std::string &c : hcif_standin_calls())
      if (c.rfind("pm_notify", 0) == 0 || c.rfind("l2c_link_check_send_pkts", 0) == 0) out.push_back(c);
    hcif_standin_reset();
    return out;
  }
  static std::string dm(unsigned status, unsigned value, unsigned hci) {
    char t[96];
    snprintf(t, sizeof t, "pm_notify(%s, %u, %u, 0x%02x)", kTextA, status, value, hci);
    return t;
  }
  static std::string released() { return std::string("l2c_link_check_send_pkts(") + kTextA + ")"; }

  uint8_t dm_ = 0xFF;
  uint8_t other_ = 0xFF;
};

// ---- Combination ----

struct CombineCase {
  const char *name;
  tBTM_PM_SETTINGS first;   // the device manager's
  tBTM_PM_SETTINGS second;  // the other party's
  std::vector<std::string> sent;
};

class CombineTest : public PowerModeTest, public ::testing::WithParamInterface<CombineCase> {};

TEST_P(CombineTest, StoredRequestsCombineWhenTheOtherLinksCommandIsAnswered) {
  const CombineCase &c = GetParam();
  with_hold_and_park();
  register_parties();
  // A forced one-off request keeps a command outstanding on link B.
  ASSERT_EQ(ask(BTM_PM_SET_ONLY_ID, kB, req(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 800, 400)), BTM_CMD_STARTED);
  ASSERT_EQ(commands(), (std::vector<std::string>{"0803: 43 00 20 03 90 01 04 00 01 00"}));
  // Both parties' requests for link A wait.
  EXPECT_EQ(ask(dm_, kA, c.first), BTM_CMD_STORED);
  EXPECT_EQ(ask(other_, kA, c.second), BTM_CMD_STORED);
  EXPECT_EQ(mode_of(kA), BTM_PM_STORED_MASK);
  EXPECT_TRUE(commands().empty());

  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(mode_of(kB), BTM_PM_ST_PENDING);
  EXPECT_EQ(commands(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CombineTest,
    ::testing::Values(
        // The smaller maximum, the larger minimum, attempts and timeout.
        CombineCase{"SniffIntervalsOverlap", req(BTM_PM_MD_SNIFF, 800, 400, 4, 1), req(BTM_PM_MD_SNIFF, 1000, 600, 2, 3),
                    {"0803: 42 00 20 03 58 02 04 00 03 00"}},
        CombineCase{"SniffIntervalsApartStayActive", req(BTM_PM_MD_SNIFF, 500, 400), req(BTM_PM_MD_SNIFF, 1000, 600),
                    {}},
        CombineCase{"SniffWinsOverHold", req(BTM_PM_MD_HOLD, 1000, 500), req(BTM_PM_MD_SNIFF, 800, 400),
                    {"0803: 42 00 20 03 90 01 04 00 01 00"}},
        CombineCase{"ParkWinsOverHold", req(BTM_PM_MD_PARK, 800, 400), req(BTM_PM_MD_HOLD, 1000, 500),
                    {"0805: 42 00 20 03 90 01"}},
        CombineCase{"SniffWinsOverPark", req(BTM_PM_MD_PARK, 800, 400), req(BTM_PM_MD_SNIFF, 1000, 600),
                    {"0803: 42 00 e8 03 58 02 04 00 01 00"}},
        CombineCase{"HoldIntervalsCombine", req(BTM_PM_MD_HOLD, 1000, 500), req(BTM_PM_MD_HOLD, 800, 600),
                    {"0801: 42 00 20 03 58 02"}},
        CombineCase{"AnyPartyAskingActiveKeepsItActive", req(BTM_PM_MD_SNIFF, 800, 400), req(BTM_PM_MD_ACTIVE, 0, 0),
                    {}},
        CombineCase{"ForcedRequestWins", req(BTM_PM_MD_SNIFF, 800, 400),
                    req(BTM_PM_MD_HOLD | BTM_PM_MD_FORCE, 1000, 500), {"0801: 42 00 e8 03 f4 01"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Sequencing ----

TEST_F(PowerModeTest, SniffWhileParkedLeavesParkFirst) {
  with_hold_and_park();
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_PARK, 400));
  register_parties(false);
  hcif_standin_reset();
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(commands(), (std::vector<std::string>{"0806: 42 00"}));  // Exit Park State
  rig_.event(qxtest::hci_command_status(0x0806, 0x00));
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_PENDING, 0, 0)}));
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_ACTIVE, 0));
  // Active: held data goes, the combined mode follows, the party hears it.
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 42 00 20 03 90 01 04 00 01 00"}));
  EXPECT_EQ(told(), (std::vector<std::string>{released(), dm(BTM_PM_MD_ACTIVE, 0, 0)}));
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 800));
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_SNIFF);
  // (The re-evaluation's own Command Status is nobody's request.)
  EXPECT_EQ(told(), (std::vector<std::string>{released(), dm(BTM_PM_MD_SNIFF, 800, 0)}));
}

TEST_F(PowerModeTest, RequestBehindAnotherLinksCommandIsSentAfterItsCommandStatus) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(commands().size(), 1u);
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  EXPECT_TRUE(commands().empty());
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 42 00 20 03 90 01 04 00 01 00"}));
}

// A one-off request of the link manager (the set-only party, say a voice
// link wanting link A active) stored behind another link's command counts
// in A's re-evaluation, and once served no more: the device manager's sniff
// policy is kept on A and on every other link afterwards.
TEST_F(PowerModeTest, StoredOneOffRequestCountsOnlyUntilItIsServed) {
  register_parties(false);
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 800));
  ASSERT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(ask(BTM_PM_SET_ONLY_ID, kA, req(BTM_PM_MD_ACTIVE, 0, 0)), BTM_CMD_STORED);
  rig_.take_sent();
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0804: 42 00"}));  // A leaves sniff for it
  rig_.event(qxtest::hci_command_status(0x0804, 0x00));
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_ACTIVE, 0));
  rig_.event(mode_change(0x00, kHandleB, BTM_PM_MD_SNIFF, 800));
  EXPECT_TRUE(commands().empty());

  // Later wishes of the device manager, each stored behind the other link's
  // command and re-evaluated after its Command Status, are followed.
  ASSERT_EQ(ask(dm_, kB, req(BTM_PM_MD_ACTIVE, 0, 0)), BTM_CMD_STARTED);
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  EXPECT_EQ(commands(), (std::vector<std::string>{"0804: 43 00"}));
  rig_.event(qxtest::hci_command_status(0x0804, 0x00));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 42 00 20 03 90 01 04 00 01 00"}));
  rig_.event(mode_change(0x00, kHandleB, BTM_PM_MD_ACTIVE, 0));
  EXPECT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 43 00 20 03 90 01 04 00 01 00"}));
}

TEST_F(PowerModeTest, LinkAwaitingItsModeChangeIsReEvaluatedOnlyAfterIt) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  // Link A's command was accepted; a new wish for it waits.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 1200, 1000)), BTM_CMD_STORED);
  ASSERT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.take_sent();
  // Link B's Command Status sends nothing for A, which still awaits its
  // Mode Change.
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(mode_of(kA) & 0x7F, BTM_PM_ST_PENDING);
  // A's Mode Change: sniff at 800 is outside the new wish, so sniff is left
  // to be entered again with it.
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 800));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0804: 42 00"}));
}

TEST_F(PowerModeTest, StoredRequestOfAnotherLinkIsNotHeldUpByALinkAwaitingItsModeChange) {
  static constexpr BD_ADDR kC = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
  bring_up_incoming(kC, 0x0044);
  rig_.take_sent();
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 1200, 1000)), BTM_CMD_STORED);
  ASSERT_EQ(ask(dm_, kC, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  rig_.take_sent();
  // Link C's Command Status: A still awaits its Mode Change, B goes.
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 43 00 20 03 90 01 04 00 01 00"}));
}

TEST_F(PowerModeTest, CurrentModeAskedAgainSendsNothing) {
  register_parties(false);
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 800));
  rig_.take_sent();
  // The current interval is within what is asked.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 1000, 400)), BTM_SUCCESS);
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_SUCCESS);
  EXPECT_TRUE(commands().empty());
  // A maximum below it: sniff is left and entered again.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 600, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(commands(), (std::vector<std::string>{"0804: 42 00"}));
}

constexpr BD_ADDR kNobody = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};

TEST_F(PowerModeTest, RefusalsOfTheManager) {
  register_parties();
  tBTM_RESULT no_settings = 0, ssr = 0, no_link_read = 0;
  bool on = false;
  rig_.run([&] {
    no_settings = BTM_SetPowerMode(dm_, kA, nullptr);
    ssr = BTM_SetSsrParams(kA, 0, 0, 0);
    on = BTM_IsPowerManagerOn();
    uint8_t mode = 0;
    no_link_read = BTM_ReadPowerMode(kNobody, &mode);
  });
  EXPECT_EQ(no_settings, BTM_ILLEGAL_VALUE);
  EXPECT_EQ(ssr, BTM_ILLEGAL_ACTION);
  EXPECT_TRUE(on);
  EXPECT_EQ(no_link_read, BTM_UNKNOWN_ADDR);
  // The emulated controller's features have neither hold nor park.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_HOLD, 1000, 500)), BTM_MODE_UNSUPPORTED);
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_PARK, 1000, 500)), BTM_MODE_UNSUPPORTED);
  EXPECT_EQ(ask(dm_, kNobody, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_UNKNOWN_ADDR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(PowerModeTest, TwoRegistrationsANotifiedPartyNeedsACallback) {
  register_parties();
  tBTM_RESULT third = 0, no_cb = 0, dereg_set_only = 0, again = 0;
  uint8_t id = 0;
  rig_.run([&] {
    third = BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr);
    BTM_PmRegister(BTM_PM_DEREG, &other_, nullptr);
    no_cb = BTM_PmRegister(BTM_PM_REG_NOTIF, &id, nullptr);
    id = 2;
    dereg_set_only = BTM_PmRegister(BTM_PM_DEREG, &id, nullptr);
    again = BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr);
  });
  EXPECT_EQ(third, BTM_NO_RESOURCES);
  EXPECT_EQ(no_cb, BTM_ILLEGAL_VALUE);
  EXPECT_EQ(dereg_set_only, BTM_ILLEGAL_VALUE);
  EXPECT_EQ(again, BTM_SUCCESS);
  EXPECT_EQ(id, 1);
}

TEST_F(PowerModeTest, RefusedCommandLeavesTheStateAndTellsTheRequester) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.take_sent();
  rig_.event(qxtest::hci_command_status(0x0803, 0x01));
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_ERROR, 0, 0x01)}));
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_ACTIVE);
  // Nothing is left pending: the next request goes out.
  EXPECT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
}

TEST_F(PowerModeTest, ResetWhileACommandIsPendingTellsTheRequesterAndFreesTheRegistrations) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.run([] { btm_pm_reset(); });
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_ERROR, BTM_DEV_RESET, 0)}));
  uint8_t id = 0xFF;
  rig_.run([&] { EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr), BTM_SUCCESS); });
  EXPECT_EQ(id, 0);
}

TEST_F(PowerModeTest, ActiveAgainRestoresSavedPacketTypesAndReleasesHeldData) {
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 800));
  rig_.run([] { btm_bda_to_acl(kA, BT_TRANSPORT_BR_EDR)->restore_pkt_types = 0xCC18; });
  told();
  rig_.take_sent();
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_ACTIVE, 0));
  EXPECT_EQ(commands(), (std::vector<std::string>{"040f: 42 00 18 cc"}));
  EXPECT_EQ(told(), (std::vector<std::string>{released()}));
  EXPECT_EQ(on_stack(+[] { return BTM_ReadPacketTypes(kA); }), 0xCC18);
  // Hold ends by itself: no data waits for it.
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_HOLD, 100));
  EXPECT_TRUE(told().empty());
}

TEST_F(PowerModeTest, MissingModeChangeIsGivenUpAfterTheCommandTimeout) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.take_sent();
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  EXPECT_EQ(mode_of(kA), BTM_PM_ST_PENDING);  // L2CAP holds the link's data back
  // Another request meanwhile waits.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 1000, 600)), BTM_CMD_STORED);
  told();

  rig_.advance_main_list(7);
  EXPECT_EQ(mode_of(kA) & 0x7F, BTM_PM_ST_PENDING);
  EXPECT_TRUE(told().empty());
  rig_.advance_main_list(1);
  // The old state is back, the requester hears the failure, the held data
  // goes, and the stored request is tried again.
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_ERROR, 0, 0x1F), released()}));
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 42 00 e8 03 58 02 04 00 01 00"}));
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_ACTIVE);
  EXPECT_TRUE(log_.contains("no Mode Change for handle 0x42")) << log_.dump();

  // A Mode Change in time stops the watch.
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  rig_.event(mode_change(0x00, kHandleA, BTM_PM_MD_SNIFF, 900));
  told();
  rig_.advance_main_list(8);
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_SNIFF);
}

// A mode byte that is no HCI mode is a failed change: the link is not left
// pending, so requests are not refused as busy and its data is not held.
TEST_F(PowerModeTest, ModeChangeWithAnUnknownModeIsAFailedChange) {
  register_parties(false);
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  rig_.take_sent();
  told();
  rig_.event(mode_change(0x00, kHandleA, 0x07, 800));
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_ERROR, 0, 0x1F), released()}));
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_ACTIVE);
  // The next request goes out at once.
  EXPECT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(commands(), (std::vector<std::string>{"0803: 42 00 20 03 90 01 04 00 01 00"}));
}

TEST_F(PowerModeTest, EachLinksMissingModeChangeIsGivenUp) {
  register_parties(false);
  // Link A's command is accepted; link B's goes out and is accepted before
  // A's Mode Change comes.
  ASSERT_EQ(ask(dm_, kA, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  rig_.advance_main_list(2);
  ASSERT_EQ(ask(dm_, kB, req(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  rig_.event(qxtest::hci_command_status(0x0803, 0x00));
  rig_.take_sent();
  told();

  rig_.advance_main_list(6);
  EXPECT_EQ(mode_of(kA), BTM_PM_MD_ACTIVE);
  EXPECT_EQ(mode_of(kB), BTM_PM_ST_PENDING);
  EXPECT_EQ(told(), (std::vector<std::string>{dm(BTM_PM_STS_ERROR, 0, 0x1F), released()}));
  rig_.advance_main_list(2);
  EXPECT_EQ(mode_of(kB), BTM_PM_MD_ACTIVE);
  EXPECT_EQ(told().size(), 2u);
}

}  // namespace
}  // namespace acltest
