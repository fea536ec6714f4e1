// ctest: LABELS=tsan
// What the link manager does on an existing link, against a scripted
// controller (events injected, commands read back): the role switch with
// and without its encryption off/on steps, from sniff mode, with a
// disconnection waiting for it, with the controller refusing the encryption
// steps, and its refusals; the link key change; link policy and default
// policy; the supervision timeout (new links supervised from the default, 0
// never written); RSSI, link quality and transmit power reads; the QoS
// flow settings; the peer's features.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acl_world.h"
#include "btm_int.h"
#include "btm_sco_owner.h"
#include "hcif_standin_log.h"
#include "standin_calls.h"

namespace acltest {
namespace {

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
// After a successful role switch L2CAP applies the link's ACL priority again:
// a Flow Specification for normal priority (best effort, latency 25000).
const char kNormalPriorityFlow[] = "0810: 42 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 a8 61 00 00";
// The emulated controller's page 0 without pause encryption (byte 5 bit 2)
// and without extended features.
constexpr uint8_t kNoPauseEncryption[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1A, 0x79, 0x03};

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// What the callbacks heard, in order.
std::mutex g_mu;
std::vector<std::string> g_heard;
void heard(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_heard.push_back(line);
}
std::vector<std::string> take_heard() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(g_heard);
  return out;
}
// Two numbers, an address and a third number, as the format says.
std::string fmt(const char *f, unsigned a, unsigned b, const uint8_t *bda, unsigned c = 0) {
  char t[96];
  snprintf(t, sizeof t, f, a, b, addr_text(bda).c_str(), c);
  return t;
}
void role_cb(void *p) {
  const auto *r = static_cast<const tBTM_ROLE_SWITCH_RESULT *>(p);
  heard(fmt("switch 0x%02x role %u %s", r->hci_status, r->new_role, r->remote_bd_addr));
}
void role_cb2(void *p) { role_cb(p); }
void key_cb(void *p) {
  const auto *r = static_cast<const tBTM_CHG_KEY_RESULT *>(p);
  char t[64];
  snprintf(t, sizeof t, "key 0x%02x %s", r->hci_status, addr_text(r->remote_bd_addr).c_str());
  heard(t);
}
void reading_cb(void *p) {
  const auto *r = static_cast<const tBTM_LINK_READING *>(p);
  heard(fmt("reading %u 0x%02x %s value %u", r->status, r->hci_status, r->rem_bda, r->value));
}
void policy_cb(void *p) {
  const auto *r = static_cast<const tBTM_LINK_POLICY_RESULT *>(p);
  heard(fmt("policy %u 0x%02x %s 0x%04x", r->status, r->hci_status, r->rem_bda, r->settings));
}
void qos_cb_first(void *) { heard("first qos"); }
void qos_cb_second(void *p) {
  const auto *r = static_cast<const tBTM_QOS_SETUP_RESULT *>(p);
  char t[96];
  snprintf(t, sizeof t, "second qos 0x%02x 0x%04x type %u rate %u dir %u bucket %u", r->status, r->handle,
           r->flow.service_type, r->flow.token_rate, r->flow.flow_direction, r->flow.token_bucket_size);
  heard(t);
}
void lsto_cb(const BD_ADDR a, uint16_t timeout) {
  char t[64];
  snprintf(t, sizeof t, "lsto %u %s", timeout, addr_text(a).c_str());
  heard(t);
}

class PolicyTest : public AclWorld {
 protected:
  void SetUp() override {
    AclWorld::SetUp();
    take_heard();
  }
  // An incoming link (we are slave) whose peer has `page0`, reported up.
  void link(const uint8_t page0[8] = kBtvirtNoExt) {
    bring_up_incoming(kPeer, kHandle, page0);
    LinkEvents::take();
  }
  // The link is encrypted, and a service asked for it (so losing it for
  // longer than the grace drops the link).
  void encrypt_link() {
    rig_.run([] {
      btm_find_dev(kPeer)->sec_flags |= BTM_SEC_ENCRYPTED;
      EXPECT_EQ(BTM_SetEncryption(kPeer, BT_TRANSPORT_BR_EDR, nullptr, nullptr), BTM_SUCCESS);
    });
  }
  // What the security manager sends once the grace for lost encryption is
  // over: the Disconnect (reason 0x05) of a link left unencrypted, or nothing.
  std::vector<std::string> after_encryption_grace() {
    rig_.advance_main_list(BTM_SEC_ENCRYPTION_GRACE_S);
    return sent();
  }
  template <typename F>
  tBTM_RESULT call(F fn) {
    tBTM_RESULT r = 0xEE;
    rig_.run([&] { r = fn(); });
    return r;
  }
  // The commands sent since the last look, each answered by a successful
  // Command Status, as "opcode: params".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Cmd &c : pump()) {
      char t[16];
      snprintf(t, sizeof t, "%04x:", c.opcode);
      out.push_back(std::string(t) + (c.params.empty() ? "" : " " + hex(c.params)));
    }
    return out;
  }
};

// ---- Role switch ----

TEST_F(PolicyTest, EncryptedSwitchWithoutPauseEncryptionTurnsEncryptionOffAndOnAgain) {
  link(kNoPauseEncryption);
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0413: 42 00 00"}));  // encryption off
  // Busy meanwhile.
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, nullptr); }), BTM_BUSY);

  rig_.event(encryption_change(0x00, kHandle, 0));
  EXPECT_EQ(sent(), (std::vector<std::string>{"080b: 42 00 01 01 aa 00 00"}));  // Switch Role to master

  rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  // The new master supervises the link with the default timeout, and asks
  // for encryption back; the caller still waits.
  EXPECT_EQ(sent(), (std::vector<std::string>{kNormalPriorityFlow, "0c37: 42 00 00 7d", "0413: 42 00 01"}));
  EXPECT_TRUE(take_heard().empty());
  EXPECT_TRUE(LinkEvents::take().empty());

  rig_.event(encryption_change(0x00, kHandle, 1));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 0 0x00"}));
  EXPECT_TRUE(sent().empty());
  uint8_t role = 0xEE;
  EXPECT_EQ(call([&] { return BTM_GetRole(kPeer, &role); }), BTM_SUCCESS);
  EXPECT_EQ(role, BTM_ROLE_MASTER);
  // Encryption came back within the grace: the link stays.
  EXPECT_TRUE(after_encryption_grace().empty());
  // Idle again: a switch back starts.
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_SLAVE, nullptr); }), BTM_CMD_STARTED);
}

TEST_F(PolicyTest, SwitchWhoseEncryptionCannotBeAskedBackEndsInsteadOfStayingBusy) {
  link(kNoPauseEncryption);
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  pump();
  rig_.event(encryption_change(0x00, kHandle, 0));
  pump();
  // No buffer for Set Connection Encryption when the Role Change comes.
  rig_.run([] {
    std::vector<void *> taken;
    while (void *p = GKI_getbuf(1)) taken.push_back(p);
    btm_acl_role_changed(0x00, kPeer, BTM_ROLE_MASTER);
    for (void *p : taken) GKI_freebuf(p);
  });
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 0 0x00"}));
  // The link, which carried a service that wanted encryption, stays without
  // it: it goes once the grace is over.
  pump();
  EXPECT_EQ(after_encryption_grace(), (std::vector<std::string>{"0406: 42 00 05"}));
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_SLAVE, nullptr); }), BTM_CMD_STARTED);
}

// The controller refuses Set Connection Encryption: the switch hears that
// encryption stays as it was, and ends instead of waiting for ever.
struct EncryptionRefusedCase {
  const char *name;
  bool after_role_change;  // refused when asked back on, else when asked off
  std::vector<std::string> then_sent;
  std::vector<std::string> after_grace;  // a link left unencrypted goes
};

class EncryptionRefusedTest : public PolicyTest, public ::testing::WithParamInterface<EncryptionRefusedCase> {};

TEST_P(EncryptionRefusedTest, SwitchEndsAndTheNextOneStarts) {
  const EncryptionRefusedCase &c = GetParam();
  link(kNoPauseEncryption);
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  if (c.after_role_change) {
    pump();
    rig_.event(encryption_change(0x00, kHandle, 0));
    pump();
    rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  }
  // Commands before it are answered as usual.
  for (bool refused = false; !refused;) {
    const std::vector<Bytes> out = rig_.take_sent();
    ASSERT_FALSE(out.empty());
    for (const Bytes &cmd : out) {
      refused = qxtest::cmd_opcode(cmd) == 0x0413;
      rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(cmd), refused ? 0x0C : 0x00));
    }
  }
  EXPECT_EQ(sent(), c.then_sent);
  if (!c.after_role_change) rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 0 0x00"}));
  pump();
  EXPECT_EQ(after_encryption_grace(), c.after_grace);
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_SLAVE, role_cb); }), BTM_CMD_STARTED);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EncryptionRefusedTest,
    ::testing::Values(
        // Encryption stays on: the switch is tried with it on.
        EncryptionRefusedCase{"OffRefused", false, {"080b: 42 00 01 01 aa 00 00"}, {}},
        // The switch was done: it is reported, and the link, unencrypted
        // since, is dropped.
        EncryptionRefusedCase{"OnRefused", true, {}, {"0406: 42 00 05"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolicyTest, FailedEncryptedSwitchWithoutACallbackStillNamesItsLinkInTheLinkEvent) {
  link(kNoPauseEncryption);
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, nullptr); }), BTM_CMD_STARTED);
  pump();
  rig_.event(encryption_change(0x00, kHandle, 0));
  pump();
  rig_.event(role_change(0x23, kPeer, BTM_ROLE_MASTER));  // LMP transaction collision
  EXPECT_EQ(sent(), (std::vector<std::string>{"0413: 42 00 01"}));  // encryption back on
  rig_.event(encryption_change(0x00, kHandle, 1));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 0 0x23"}));
  uint8_t role = 0xEE;
  call([&] { return BTM_GetRole(kPeer, &role); });
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
}

TEST_F(PolicyTest, SwitchWithPauseEncryptionGoesStraightAndSendsADisconnectionThatWaitedForIt) {
  link();
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(sent(), (std::vector<std::string>{"080b: 42 00 01 01 aa 00 00"}));
  // A disconnection asked for during the switch waits for its end.
  EXPECT_EQ(call([] { return btm_remove_acl(kPeer, BT_TRANSPORT_BR_EDR); }), BTM_SUCCESS);
  EXPECT_TRUE(sent().empty());

  rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 0 0x00"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{kNormalPriorityFlow, "0c37: 42 00 00 7d", "0406: 42 00 13"}));
}

TEST_F(PolicyTest, SwitchFromSniffWaitsForTheLinkToBecomeActive) {
  link();
  rig_.event(mode_change(0x00, kHandle, BTM_PM_MD_SNIFF, 800));
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0804: 42 00"}));  // Exit Sniff Mode
  rig_.event(mode_change(0x00, kHandle, BTM_PM_MD_ACTIVE, 0));
  EXPECT_EQ(sent(), (std::vector<std::string>{"080b: 42 00 01 01 aa 00 00"}));
  rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
}

// The link never becomes active: the switch ends with the failure instead
// of waiting for ever.
struct NotActiveCase {
  const char *name;
  uint8_t exit_sniff_status;
  int wait_s;
  const char *report;
};

class SwitchNotActiveTest : public PolicyTest, public ::testing::WithParamInterface<NotActiveCase> {};

TEST_P(SwitchNotActiveTest, SwitchEndsWithTheFailure) {
  const NotActiveCase &c = GetParam();
  link();
  rig_.event(mode_change(0x00, kHandle, BTM_PM_MD_SNIFF, 800));
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  ASSERT_EQ(rig_.take_sent().size(), 1u);
  rig_.event(qxtest::hci_command_status(0x0804, c.exit_sniff_status));
  rig_.advance_main_list(c.wait_s);
  EXPECT_EQ(take_heard(), (std::vector<std::string>{c.report}));
  rig_.take_sent();
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, nullptr); }), BTM_CMD_STARTED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchNotActiveTest,
    ::testing::Values(NotActiveCase{"ExitSniffRefused", 0x0C, 0, "switch 0x0c role 0 00:aa:01:01:00:42"},
                      NotActiveCase{"ModeChangeNeverComes", 0x00, 8, "switch 0x1f role 0 00:aa:01:01:00:42"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolicyTest, SwitchRefusedByTheControllerReportsItsStatusAndEnds) {
  link();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  ASSERT_EQ(rig_.take_sent().size(), 1u);
  rig_.event(qxtest::hci_command_status(0x080B, 0x01));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x01 role 0 00:aa:01:01:00:42"}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"role 00:aa:01:01:00:42 1 0x01"}));
  uint8_t role = 0xEE;
  call([&] { return BTM_GetRole(kPeer, &role); });
  EXPECT_EQ(role, BTM_ROLE_SLAVE);
  // Nothing is left running.
  EXPECT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
}

// Two phones: the peer of the other link switches roles by itself while our
// switch on the first link is pending. Only the first link's report answers
// our switch.
TEST_F(PolicyTest, RoleChangeOfAnotherLinkLeavesThePendingSwitchWaiting) {
  constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  link();
  bring_up_incoming(kOther, 0x0043);
  LinkEvents::take();
  ASSERT_EQ(call([] { return BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, role_cb); }), BTM_CMD_STARTED);
  sent();
  rig_.event(role_change(0x00, kOther, BTM_ROLE_MASTER));
  EXPECT_TRUE(take_heard().empty());
  uint8_t role = 0xEE;
  call([&] { return BTM_GetRole(kOther, &role); });
  EXPECT_EQ(role, BTM_ROLE_MASTER);
  rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"switch 0x00 role 0 00:aa:01:01:00:42"}));
}

struct RefusalCase {
  const char *name;
  std::function<void()> before;  // on the stack task
  const uint8_t *peer;
  uint8_t role;
  tBTM_REPLY_CB *cb;
  tBTM_RESULT result;
};

class SwitchRefusalTest : public PolicyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SwitchRefusalTest, NothingIsSentAndNobodyIsCalledBack) {
  const RefusalCase &c = GetParam();
  link();
  if (c.before) rig_.run(c.before);
  pump();
  take_heard();
  EXPECT_EQ(call([&] { return BTM_SwitchRole(c.peer, c.role, c.cb); }), c.result);
  EXPECT_TRUE(rig_.take_sent().empty());
  EXPECT_TRUE(take_heard().empty());
}

constexpr BD_ADDR kNobody = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

INSTANTIATE_TEST_SUITE_P(
    Refusals, SwitchRefusalTest,
    ::testing::Values(
        RefusalCase{"SameRole", nullptr, kPeer, BTM_ROLE_SLAVE, role_cb, BTM_SUCCESS},
        RefusalCase{"NoLocalRoleSwitch", [] { btm_cb.devcb.local_lmp_features[0][0] &= ~0x20; }, kPeer,
                    BTM_ROLE_MASTER, role_cb, BTM_MODE_UNSUPPORTED},
        RefusalCase{"ScoUp", [] { qxtest::sco_owner_connected_slot(kPeer, 0x0101); }, kPeer, BTM_ROLE_MASTER, role_cb,
                    BTM_NO_RESOURCES},
        // One report with a callback at a time, for the whole system.
        RefusalCase{"AnotherSwitchWithACallback",
                    [] {
                      btm_cb.devcb.p_switch_role_cb = role_cb2;
                      memcpy(btm_cb.devcb.switch_role_ref_data.remote_bd_addr, kOther, BD_ADDR_LEN);
                    },
                    kPeer, BTM_ROLE_MASTER, role_cb, BTM_BUSY},
        RefusalCase{"NoLink", nullptr, kNobody, BTM_ROLE_MASTER, role_cb, BTM_UNKNOWN_ADDR}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Link key change ----

TEST_F(PolicyTest, KeyChangeOnAnEncryptedLinkWithoutPauseEncryption) {
  link(kNoPauseEncryption);
  encrypt_link();
  ASSERT_EQ(call([] { return BTM_ChangeLinkKey(kPeer, key_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(call([] { return BTM_ChangeLinkKey(kPeer, key_cb); }), BTM_BUSY);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0413: 42 00 00"}));
  rig_.event(encryption_change(0x00, kHandle, 0));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0415: 42 00"}));
  rig_.event(link_key_changed(0x00, kHandle));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0413: 42 00 01"}));
  EXPECT_TRUE(take_heard().empty());
  rig_.event(encryption_change(0x00, kHandle, 1));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"key 0x00 00:aa:01:01:00:42"}));
}

// ---- Link policy ----

struct PolicyCase {
  const char *name;
  uint8_t byte0_or;  // local features page 0 byte 0 added to the emulated controller's
  uint8_t byte1_or;
  uint16_t asked;
  uint16_t kept;
};

class LinkPolicyTest : public PolicyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(LinkPolicyTest, BitsTheControllerLacksAreClearedInTheCallersVariable) {
  const PolicyCase &c = GetParam();
  link();
  rig_.run([&] {
    btm_cb.devcb.local_lmp_features[0][0] |= c.byte0_or;
    btm_cb.devcb.local_lmp_features[0][1] |= c.byte1_or;
  });
  uint16_t settings = c.asked;
  EXPECT_EQ(call([&] { return BTM_SetLinkPolicy(kPeer, &settings); }), BTM_CMD_STARTED);
  EXPECT_EQ(settings, c.kept);
  char want[32];
  snprintf(want, sizeof want, "080d: 42 00 %02x %02x", c.kept & 0xFF, c.kept >> 8);
  EXPECT_EQ(sent(), (std::vector<std::string>{want}));

  settings = c.asked;
  rig_.run([&] { BTM_SetDefaultLinkPolicy(settings); });
  snprintf(want, sizeof want, "080f: %02x %02x", c.kept & 0xFF, c.kept >> 8);
  EXPECT_EQ(sent(), (std::vector<std::string>{want}));
  EXPECT_EQ(on_stack(+[] { return btm_cb.acl_cb.btm_def_link_policy; }), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Controllers, LinkPolicyTest,
                         ::testing::Values(PolicyCase{"EmulatedController", 0, 0, 0x000F, 0x0005},
                                           PolicyCase{"WithoutPark", 0x40, 0, 0x000F, 0x0007},
                                           PolicyCase{"Everything", 0x40, 0x01, 0x000F, 0x000F},
                                           PolicyCase{"NothingAskedIsWrittenAsIs", 0, 0, 0x0000, 0x0000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolicyTest, LinkPolicyWithoutALinkIsRefused) {
  uint16_t settings = 0x0005;
  EXPECT_EQ(call([&] { return BTM_SetLinkPolicy(kPeer, &settings); }), BTM_UNKNOWN_ADDR);
  EXPECT_TRUE(rig_.take_sent().empty());
}

TEST_F(PolicyTest, ReadLinkPolicyAnswersOnceAndTimesOutAfterThreeSeconds) {
  link();
  ASSERT_EQ(call([] { return BTM_ReadLinkPolicy(kPeer, policy_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(call([] { return BTM_ReadLinkPolicy(kPeer, policy_cb); }), BTM_BUSY);
  ASSERT_EQ(hex(rig_.take_sent().at(0)), "0c 08 02 42 00");
  rig_.event(qxtest::hci_command_complete(0x080C, {0x00, 0x42, 0x00, 0x05, 0x00}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"policy 0 0x00 00:aa:01:01:00:42 0x0005"}));

  // No answer: after 3 seconds the caller hears 10 with settings 0.
  ASSERT_EQ(call([] { return BTM_ReadLinkPolicy(kPeer, policy_cb); }), BTM_CMD_STARTED);
  rig_.advance_main_list(2);
  EXPECT_TRUE(take_heard().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"policy 10 0x00 00:00:00:00:00:00 0x0000"}));
}

// ---- Supervision timeout ----

TEST_F(PolicyTest, NewLinkIsSupervisedWithTheDefaultAndZeroIsNeverWritten) {
  rig_.run([] { BTM_SetDefaultLinkSuperTout(0x1F40); });
  rig_.run([] { BTM_SetDefaultLinkSuperTout(0); });  // refused: the 0x1F40 stays
  link();
  uint16_t tout = 0;
  EXPECT_EQ(call([&] { return BTM_GetLinkSuperTout(kPeer, &tout); }), BTM_SUCCESS);
  EXPECT_EQ(tout, 0x1F40);
  // As slave it is only stored; 0 is refused outright.
  EXPECT_EQ(call([] { return BTM_SetLinkSuperTout(kPeer, 0x3E80); }), BTM_SUCCESS);
  EXPECT_EQ(call([] { return BTM_SetLinkSuperTout(kPeer, 0); }), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(sent().empty());
  call([&] { return BTM_GetLinkSuperTout(kPeer, &tout); });
  EXPECT_EQ(tout, 0x3E80);

  // Becoming master writes the stored value.
  rig_.event(role_change(0x00, kPeer, BTM_ROLE_MASTER));
  EXPECT_EQ(sent(), (std::vector<std::string>{kNormalPriorityFlow, "0c37: 42 00 80 3e"}));
  // As master a new value is written at once.
  EXPECT_EQ(call([] { return BTM_SetLinkSuperTout(kPeer, 0x7D00); }), BTM_CMD_STARTED);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0c37: 42 00 00 7d"}));
  EXPECT_EQ(call([] { return BTM_SetLinkSuperTout(kNobody, 0x7D00); }), BTM_UNKNOWN_ADDR);
}

TEST_F(PolicyTest, SupervisionTimeoutChangeReachesTheRegisteredCallback) {
  link();
  Bytes p;
  put_le16(p, kHandle);
  put_le16(p, 0x0C80);
  rig_.event(qxtest::hci_event(0x38, p));  // nobody registered: nothing
  rig_.run([] { BTM_RegForLstoEvt(lsto_cb); });
  rig_.event(qxtest::hci_event(0x38, p));
  Bytes unknown;
  put_le16(unknown, 0x0099);
  put_le16(unknown, 0x0C80);
  rig_.event(qxtest::hci_event(0x38, unknown));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"lsto 3200 00:aa:01:01:00:42"}));
}

// ---- RSSI, link quality, transmit power ----

struct ReadCase {
  const char *name;
  tBTM_RESULT (*start)(const BD_ADDR, tBTM_REPLY_CB *);
  const char *command;  // as sent: opcode, length, parameters
  uint16_t opcode;
  uint8_t value;
};

tBTM_RESULT read_tx_power(const BD_ADDR a, tBTM_REPLY_CB *cb) { return BTM_ReadTxPower(a, BT_TRANSPORT_BR_EDR, cb); }

class LinkReadTest : public PolicyTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LinkReadTest, OneReadAtATimeWithTheValueOrStatus10) {
  const ReadCase &c = GetParam();
  link();
  ASSERT_EQ(call([&] { return c.start(kPeer, reading_cb); }), BTM_CMD_STARTED);
  EXPECT_EQ(call([&] { return c.start(kPeer, reading_cb); }), BTM_BUSY);
  const auto cmds = rig_.take_sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(hex(cmds[0]), c.command);
  rig_.event(qxtest::hci_command_complete(c.opcode, {0x00, 0x42, 0x00, c.value}));
  char want[64];
  snprintf(want, sizeof want, "reading 0 0x00 00:aa:01:01:00:42 value %u", c.value);
  EXPECT_EQ(take_heard(), (std::vector<std::string>{want}));

  // A failure: status 10 and the controller's status.
  ASSERT_EQ(call([&] { return c.start(kPeer, reading_cb); }), BTM_CMD_STARTED);
  rig_.take_sent();
  rig_.event(qxtest::hci_command_complete(c.opcode, {0x02}));
  // A reply for a handle of no link is no reading of this one.
  ASSERT_EQ(call([&] { return c.start(kPeer, reading_cb); }), BTM_CMD_STARTED);
  rig_.take_sent();
  rig_.event(qxtest::hci_command_complete(c.opcode, {0x00, 0x99, 0x00, c.value}));
  snprintf(want, sizeof want, "reading 10 0x00 00:00:00:00:00:00 value %u", c.value);
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"reading 10 0x02 00:00:00:00:00:00 value 0", want}));

  EXPECT_EQ(call([&] { return c.start(kNobody, reading_cb); }), BTM_UNKNOWN_ADDR);
}

INSTANTIATE_TEST_SUITE_P(Reads, LinkReadTest,
                         ::testing::Values(ReadCase{"Rssi", BTM_ReadRSSI, "05 14 02 42 00", 0x1405, 0xC4},
                                           ReadCase{"LinkQuality", BTM_ReadLinkQuality, "03 14 02 42 00", 0x1403, 0xFF},
                                           // Type 0: the current level.
                                           ReadCase{"TxPower", read_tx_power, "2d 0c 03 42 00 00", 0x0C2D, 0x04}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- QoS flow settings ----

TEST_F(PolicyTest, SecondFlowSpecificationReplacesTheCallbackForBothCompletions) {
  link();
  tBTM_QOS_SPEC spec{};
  spec.service_type = 2;
  spec.token_rate = 44000;
  spec.token_bucket_size = 1008;
  spec.peak_bandwidth = 80000;
  spec.latency = 10000;
  ASSERT_EQ(call([&] { return BTM_SetQoS(kPeer, &spec, qos_cb_first); }), BTM_CMD_STARTED);
  ASSERT_EQ(call([&] { return BTM_SetQoS(kPeer, &spec, qos_cb_second); }), BTM_CMD_STARTED);
  const auto cmds = sent();
  ASSERT_EQ(cmds.size(), 2u);
  // Incoming flow; token rate, bucket, peak and latency as asked.
  EXPECT_EQ(cmds[0], "0810: 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00");
  Bytes p = {0x00, 0x42, 0x00, 0x00, 0x01, 0x02};
  for (uint32_t v : {44000u, 1008u, 80000u, 10000u}) {
    const Bytes b = le32(v);
    p.insert(p.end(), b.begin(), b.end());
  }
  rig_.event(qxtest::hci_event(0x21, p));
  rig_.event(qxtest::hci_event(0x21, p));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"second qos 0x00 0x0042 type 2 rate 44000 dir 0 bucket 0",
                                                    "second qos 0x00 0x0042 type 2 rate 44000 dir 0 bucket 0"}));
  EXPECT_EQ(call([&] { return BTM_SetQoS(kNobody, &spec, qos_cb_first); }), BTM_UNKNOWN_ADDR);
}

// ---- The peer's version and features ----

TEST_F(PolicyTest, PeerReadOuts) {
  bring_up_incoming(kPeer, kHandle);
  rig_.event(version_complete(0x00, kHandle, 9, 0x05F1, 0x1234));
  rig_.event(clock_offset_complete(kHandle, 0x3210));
  rig_.run([] {
    uint8_t version = 0;
    uint16_t mfr = 0, sub = 0;
    EXPECT_EQ(BTM_ReadRemoteVersion(kPeer, &version, &mfr, nullptr), BTM_SUCCESS);
    EXPECT_EQ(BTM_ReadRemoteVersion(kPeer, nullptr, nullptr, &sub), BTM_SUCCESS);
    EXPECT_EQ(version, 9);
    EXPECT_EQ(mfr, 0x05F1);
    EXPECT_EQ(sub, 0x1234);
    EXPECT_EQ(BTM_ReadRemoteVersion(kNobody, &version, &mfr, &sub), BTM_UNKNOWN_ADDR);
    const uint8_t *page0 = BTM_ReadRemoteFeatures(kPeer);
    ASSERT_NE(page0, nullptr);
    EXPECT_EQ(memcmp(page0, kBtvirtNoExt, 8), 0);
    EXPECT_EQ(BTM_ReadAllRemoteFeatures(kPeer), page0);
    EXPECT_EQ(BTM_ReadRemoteExtendedFeatures(kPeer, 2), page0 + 16);
    EXPECT_EQ(BTM_ReadRemoteExtendedFeatures(kPeer, 3), nullptr);
    EXPECT_EQ(BTM_ReadNumberRemoteFeaturesPages(kPeer), 1);
    EXPECT_EQ(BTM_ReadRemoteFeatures(kNobody), nullptr);
    EXPECT_EQ(BTM_ReadNumberRemoteFeaturesPages(kNobody), 0);
    EXPECT_EQ(BTM_ReadClockOffset(kPeer), 0x3210);
    EXPECT_EQ(BTM_ReadClockOffset(kNobody), 0);
  });
  EXPECT_TRUE(log_.contains("Warning: BTM_ReadRemoteExtendedFeatures page 3 unknown")) << log_.dump();
}

}  // namespace
}  // namespace acltest
