// ctest: WRAP=l2cu_start_post_bond_timer
// Pairing on a scripted controller (the test plays the controller's events
// and answers each command with a Command Status): bonding without a link,
// a third device's PIN request during a bonding, each state's supervision,
// passkey entry, retries after transaction collisions, and what the device
// manager's upcalls hear. No PIN, passkey or key reaches a log line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acl_world.h"
#include "btm_int.h"
#include "hcif_standin_log.h"
#include "l2c_int.h"
#include "l2c_link_kit.h"
#include "sec_upcall_recorder.h"
#include "standin_calls.h"
#include "l2c_call_watch.h"

// When a bonding hands its link back to L2CAP.
QXTEST_WATCH_CALL(bool, l2cu_start_post_bond_timer, (uint16_t handle), handle, (handle))

namespace acltest {
namespace {

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kThird = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
const std::string kP = "00:aa:01:01:00:42";
const std::string kPw = "42 00 01 01 aa 00";  // kPeer on the wire
const std::string kTw = "42 00 03 01 aa 00";  // kThird on the wire
constexpr uint8_t kKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

Bytes addr_event(uint8_t code, const uint8_t *bda, const Bytes &more = {}) {
  Bytes p;
  put_addr(p, bda);
  p.insert(p.end(), more.begin(), more.end());
  return qxtest::hci_event(code, p);
}
Bytes le32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}
Bytes auth_complete(uint8_t status, uint16_t handle = kHandle) {
  return qxtest::hci_event(0x06, {status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)});
}
Bytes encryption_change(uint8_t status, uint8_t on, uint16_t handle = kHandle) {
  return qxtest::hci_event(0x08, {status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), on});
}
Bytes key_notification(const uint8_t *bda, uint8_t type) {
  Bytes k(kKey, kKey + 16);
  Bytes rev(k.rbegin(), k.rend());
  rev.push_back(type);
  return addr_event(0x18, bda, rev);
}
Bytes simple_pairing_complete(uint8_t status, const uint8_t *bda) {
  Bytes p = {status};
  put_addr(p, bda);
  return qxtest::hci_event(0x36, p);
}

class PairTest : public AclWorld {
 protected:
  void SetUp() override {
    AclWorld::SetUp();
    rig_.run([] {
      btm_cb.trace_level = 5;  // every trace reaches the log
      btm_sec_init(BTM_SEC_MODE_SP);
      btm_cb.devcb.loc_io_caps = 1;
      qxtest::sec_recorder_register();
      l2c_init();
    });
    hcif_standin_reset();
    standin_calls_clear();
  }

  // A legacy or Simple Pairing peer on an incoming link whose name is known.
  void linked_peer(bool simple_pairing) {
    static constexpr const uint8_t *kSsp = qxtest::kEmulatedFeatures.data();
    static constexpr uint8_t kHost[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    rig_.event(connection_request(kPeer, kPhone));
    rig_.event(connection_complete(0x00, kHandle, kPeer));
    if (simple_pairing) {
      rig_.event(features_complete(0x00, kHandle, kSsp));
      rig_.event(ext_features_complete(0x00, kHandle, 1, 1, kHost));
    } else {
      rig_.event(features_complete(0x00, kHandle, kBtvirtNoExt));
    }
    rig_.event(remote_name_complete(0x00, kPeer, "Phone"));
    pump();
    hcif_standin_reset();
    standin_calls_clear();
  }

  // Our bonding over the link up to Authentication Requested.
  void bond_over_link(bool simple_pairing) {
    linked_peer(simple_pairing);
    EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
    EXPECT_EQ(sent(), (std::vector<std::string>{"0x0c12 " + kPw + " 00", "0x0411 42 00"}));
  }

  // Our Simple Pairing bonding up to the user's confirmation.
  void bond_to_confirm() {
    bond_over_link(true);
    rig_.event(addr_event(0x17, kPeer));      // Link Key Request
    rig_.event(addr_event(0x31, kPeer));      // IO Capability Request
    rig_.event(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
    rig_.event(addr_event(0x33, kPeer, le32(0)));
    pump();
    upcalls();
  }

  tBTM_RESULT bond(const uint8_t *bda) {
    tBTM_RESULT rc = 0xFF;
    rig_.run([&] { rc = BTM_SecBond(bda, 0, nullptr, nullptr); });
    return rc;
  }

  // Commands sent since the last look, each as "0x<opcode> <parameters>",
  // answered with a Command Status.
  std::vector<std::string> sent() { return pump_text(); }

  // The upcalls since the last look (the stand-ins' records left out).
  std::vector<std::string> upcalls() {
    std::vector<std::string> out;
    for (const std::string &c : hcif_standin_calls())
      if (c.rfind("l2c_", 0) != 0 && c.rfind("btm_", 0) != 0) out.push_back(c);
    hcif_standin_reset();
    return out;
  }

  uint8_t state() {
    uint8_t s = 0;
    rig_.run([&] { s = btm_cb.sec_cb.pairing_state; });
    return s;
  }
  std::string pairing_addr() {
    std::string a;
    rig_.run([&] { a = addr_text(btm_cb.sec_cb.pairing_bda); });
    return a;
  }

  void no_secret_in_log(const std::vector<std::string> &secrets) {
    const std::string all = log_.dump();
    for (const std::string &s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " in\n" << all;
  }

  static constexpr uint8_t kPhone[3] = {0x5A, 0x02, 0x0C};
};

TEST_F(PairTest, BondingWithoutALinkReadsNameAndFeaturesThenPairsOverTheLinkItCreates) {
  EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
  EXPECT_EQ(state(), BTM_PAIR_STATE_GET_NAME);
  // Delete Stored Link Key, then the name (R2, clock offset unknown).
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0c12 " + kPw + " 00", "0x0419 " + kPw + " 02 00 00 00"}));
  // The name request without a link brings the peer's host features.
  rig_.event(addr_event(0x3D, kPeer, {0x01, 0, 0, 0, 0, 0, 0, 0}));
  rig_.event(remote_name_complete(0x00, kPeer, "Phone"));
  const std::vector<std::string> page = sent();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].substr(0, 6), "0x0405");
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_PIN_REQUEST);
  rig_.run([] {
    const tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p_lcb, nullptr);
    EXPECT_TRUE(p_lcb->is_bonding);
  });

  rig_.event(connection_complete(0x00, kHandle, kPeer));
  // Our bonding asks for authentication at once.
  std::vector<std::string> cmds = sent();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0x0411 42 00"), cmds.end());
  rig_.event(addr_event(0x17, kPeer));
  rig_.event(addr_event(0x31, kPeer));
  // Dedicated bonding with protection; display yes/no.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040c " + kPw, "0x042b " + kPw + " 01 00 03"}));
  rig_.event(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
  rig_.event(addr_event(0x33, kPeer, le32(123456)));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_CONFIRM);
  rig_.run([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x042c " + kPw}));
  rig_.event(simple_pairing_complete(0x00, kPeer));
  rig_.event(key_notification(kPeer, 5));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  rig_.event(auth_complete(0x00));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(),
            (std::vector<std::string>{"name(" + kP + ", \"Phone\")",
                                      "sp_event(io_req " + kP + ", io 1, auth 3, orig 1)",
                                      "sp_event(io_rsp " + kP + ", io 1, oob 0, auth 3)",
                                      "sp_event(confirm " + kP + ", 123456, just_works 0)",
                                      "sp_event(done " + kP + ", 0)",
                                      "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 5)",
                                      "auth_complete(" + kP + ", 0x00)"}));
  // Once by L2CAP when the bonding's link came up, once at the bonding's end.
  EXPECT_EQ(standin_calls_of("l2cu_start_post_bond_timer"), 2u);
  no_secret_in_log({"a0 a1 a2", "a0a1a2", "af ae ad", "afaead", "123456"});
}

TEST_F(PairTest, ThirdDevicePinRequestIsRefusedAndTheBondingCompletes) {
  bond_over_link(false);
  // Waiting for the bonding device's PIN request: another device's request is
  // refused and the bonding still waits for its own.
  rig_.event(addr_event(0x16, kThird));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kTw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_PIN_REQUEST);
  EXPECT_EQ(pairing_addr(), kP);
  EXPECT_TRUE(upcalls().empty());
  rig_.event(addr_event(0x17, kPeer));
  rig_.event(addr_event(0x16, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040c " + kPw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"pin_request(" + kP + ")"}));

  // Waiting for the user's PIN, and after it: the third device is refused
  // and the bonding stays as it was.
  rig_.event(addr_event(0x16, kThird));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kTw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(pairing_addr(), kP);
  rig_.run([] { BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, reinterpret_cast<const uint8_t *>("7391"), nullptr); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040d " + kPw + " 04 37 33 39 31 00 00 00 00 00 00 00 00 00 00 00 00"}));
  rig_.event(addr_event(0x16, kThird));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kTw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  EXPECT_EQ(pairing_addr(), kP);

  // The bonding device asking again gets the same PIN.
  rig_.event(addr_event(0x16, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040d " + kPw + " 04 37 33 39 31 00 00 00 00 00 00 00 00 00 00 00 00"}));
  rig_.event(key_notification(kPeer, 0));
  rig_.event(auth_complete(0x00));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{
                           "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 0)",
                           "auth_complete(" + kP + ", 0x00)"}));
  rig_.run([] { EXPECT_EQ(btm_find_dev(kThird), nullptr); });
  no_secret_in_log({"7391", "37 33 39 31", "37333931"});
}

// Our bonding over a link that was up: the controller waits for the PIN, so
// the user's refusal answers it with a negative reply, and the failed
// authentication ends the bonding with one result and drops the link.
TEST_F(PairTest, UserRefusingThePinOfOurBondingOverALinkAnswersTheController) {
  bond_over_link(false);
  rig_.event(addr_event(0x17, kPeer));
  rig_.event(addr_event(0x16, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040c " + kPw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  upcalls();
  rig_.run([] { BTM_PINCodeReply(kPeer, BTM_NOT_AUTHORIZED, 0, nullptr, nullptr); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kPw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  rig_.event(auth_complete(0x06));  // PIN or key missing
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"auth_complete(" + kP + ", 0x06)"}));
  // The failed bonding ends its link, as any failed bonding does.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0406 42 00 13"}));
}

// A PIN ends with its pairing: a later pairing asked for a PIN out of turn
// refuses rather than giving the old one.
TEST_F(PairTest, PinOfAFinishedBondingIsNotGivenToALaterPairing) {
  bond_over_link(false);
  rig_.event(addr_event(0x17, kPeer));
  rig_.event(addr_event(0x16, kPeer));
  rig_.run([] { BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, reinterpret_cast<const uint8_t *>("7391"), nullptr); });
  rig_.event(key_notification(kPeer, 0));
  rig_.event(auth_complete(0x00));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  sent();
  upcalls();
  // The peer pairs again, with Simple Pairing, up to waiting for the result.
  rig_.event(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
  rig_.event(addr_event(0x31, kPeer));
  rig_.event(addr_event(0x33, kPeer, le32(7)));
  rig_.run([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  sent();
  rig_.event(addr_event(0x16, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kPw}));
}

TEST_F(PairTest, PinRequestFromAKeyboardWeDidNotCallIsRefused) {
  static constexpr uint8_t kKeyboard[3] = {0x00, 0x05, 0x40};
  rig_.run([] {
    const uint32_t trusted[3] = {};
    BTM_SecAddDevice(kThird, kKeyboard, reinterpret_cast<const uint8_t *>("Keys"), nullptr, trusted, nullptr, 0, 0);
    btm_find_dev(kThird)->is_originator = 0;
  });
  rig_.event(addr_event(0x16, kThird));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040e " + kTw}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_TRUE(upcalls().empty());
}

// ---- Supervision ----

struct TimeoutCase {
  const char *name;
  std::function<void(PairTest &)> drive;
  // Commands and upcalls after the first supervision period, and after a
  // second one (empty when the first ended the pairing).
  std::vector<std::string> first;
  std::vector<std::string> second;
};

class TimeoutTest : public PairTest, public ::testing::WithParamInterface<TimeoutCase> {
 public:
  using PairTest::bond;
  using PairTest::bond_over_link;
  using PairTest::bond_to_confirm;
  using PairTest::linked_peer;
  using PairTest::sent;
  using PairTest::upcalls;
  void ev(const Bytes &e) { rig_.event(e); }
  void on_stack(const std::function<void()> &fn) { rig_.run(fn); }
  // The application leaves IO capability requests unanswered.
  void defer_io_caps() {
    rig_.run([] {
      tBTM_SEC_APP_CBACKS cbs = btm_cb.sec_cb.api;
      cbs.p_sp_callback = [](uint8_t, void *) -> uint8_t { return BTM_CMD_STARTED; };
      BTM_SecRegister(&cbs);
    });
  }
};

TEST_P(TimeoutTest, EachStateIsSupervisedAndEndsWithOneResult) {
  const TimeoutCase &c = GetParam();
  c.drive(*this);
  sent();
  upcalls();
  ASSERT_NE(state(), BTM_PAIR_STATE_IDLE);
  rig_.advance_main_list(20);
  std::vector<std::string> out = sent();
  for (const std::string &u : upcalls()) out.push_back(u);
  EXPECT_EQ(out, c.first);
  if (!c.second.empty()) {
    EXPECT_NE(state(), BTM_PAIR_STATE_IDLE);
    rig_.advance_main_list(20);
    out = sent();
    for (const std::string &u : upcalls()) out.push_back(u);
    EXPECT_EQ(out, c.second);
  }
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  // Nothing is left waiting on the device: its link can be dropped.
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    rc = p != nullptr && p->hci_handle != BTM_INVALID_HCI_HANDLE ? btm_sec_disconnect(p->hci_handle, 0x13)
                                                                 : BTM_CMD_STARTED;
  });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  sent();
  // A late failure of the same authentication tells the application
  // nothing more.
  rig_.event(auth_complete(0x05));
  EXPECT_TRUE(upcalls().empty());
}

// The supervision ended a bonding; a later authentication of the same
// device is a new one, and its failure is reported.
TEST_F(PairTest, AuthenticationAfterATimedOutBondingIsReportedAgain) {
  bond_over_link(true);
  rig_.event(addr_event(0x31, kPeer));
  rig_.event(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
  rig_.event(addr_event(0x33, kPeer, le32(0)));
  rig_.run([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
  sent();
  upcalls();
  rig_.advance_main_list(20);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"auth_complete(" + kP + ", 0x10)"}));
  // A new authentication of the device (an access check) fails later.
  rig_.run([] {
    BTM_SetSecurityLevel(false, "Handsfree", 28, 0x0036, 3, BTM_SEC_PROTO_RFCOMM, 2);
    btm_sec_mx_access_request(kPeer, 3, false, BTM_SEC_PROTO_RFCOMM, 2, qxtest::sec_rec_done, nullptr);
  });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  rig_.event(auth_complete(0x05));
  EXPECT_EQ(upcalls(),
            (std::vector<std::string>{"auth_complete(" + kP + ", 0x05)", "check_done(" + kP + ", 1, 10)"}));
}

// A pairing started by our own access check (an outgoing channel that asks
// for encryption, not a bonding): the key ends the pairing and is reported;
// the Authentication Complete that follows finds the pairing over, reports
// nothing and lets the check go on to the encryption.
TEST_F(PairTest, PairingStartedByOurOwnCheckReportsTheKeyAndNoResult) {
  linked_peer(true);
  rig_.run([] {
    BTM_SetSecurityLevel(true, "Serial Port", 1, BTM_SEC_OUT_ENCRYPT, 3, BTM_SEC_PROTO_RFCOMM, 1);
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, true, BTM_SEC_PROTO_RFCOMM, 1, qxtest::sec_rec_done, nullptr),
              BTM_CMD_STARTED);
  });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  rig_.event(addr_event(0x17, kPeer));  // Link Key Request
  rig_.event(addr_event(0x31, kPeer));  // IO Capability Request
  // Authentication without protection asked for, and no bonding.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040c " + kPw, "0x042b " + kPw + " 01 00 00"}));
  rig_.event(addr_event(0x32, kPeer, {0x03, 0x00, 0x00}));
  rig_.event(addr_event(0x33, kPeer, le32(0)));
  rig_.run([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
  rig_.event(simple_pairing_complete(0x00, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x042c " + kPw}));
  upcalls();
  rig_.event(key_notification(kPeer, 4));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{
                           "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 4)"}));
  rig_.event(auth_complete(0x00));
  EXPECT_TRUE(upcalls().empty());
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0413 42 00 01"}));
  rig_.event(encryption_change(0x00, 1));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"check_done(" + kP + ", 1, 0)"}));
}

const std::string kTimedOut = "auth_complete(" + kP + ", 0x10)";

INSTANTIATE_TEST_SUITE_P(
    States, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"GetName", [](PairTest &t) { EXPECT_EQ(static_cast<TimeoutTest &>(t).bond(kPeer), 1); },
                    {"auth_complete(" + kP + ", 0x3a)"}, {}},
        // The bonding did not create the link: the first period only
        // checks that; the second ends the pairing.
        TimeoutCase{"WaitPinRequest", [](PairTest &t) { static_cast<TimeoutTest &>(t).bond_over_link(false); }, {},
                    {kTimedOut}},
        // The link the bonding created is still being paged: the bonding
        // is cancelled.
        TimeoutCase{"WaitPinRequestOnTheLinkItCreated",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.on_stack([] {
                        const uint32_t trusted[3] = {};
                        BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, nullptr, 0, 1);
                        btm_find_dev(kPeer)->sm4 = BTM_SM4_TRUE;
                      });
                      EXPECT_EQ(s.bond(kPeer), BTM_CMD_STARTED);
                    },
                    {"bond_cancel_done(0)"}, {}},
        // The application never answered the IO capability request.
        TimeoutCase{"WaitIoCaps",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.linked_peer(true);
                      s.defer_io_caps();
                      s.ev(addr_event(0x31, kPeer));
                    },
                    {}, {}},
        // Our own bonding whose IO capability request the application
        // deferred: it hears that the bonding ended.
        TimeoutCase{"WaitIoCapsOfOurBonding",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.bond_over_link(true);
                      s.defer_io_caps();
                      s.ev(addr_event(0x31, kPeer));
                    },
                    {kTimedOut}, {}},
        // Simple Pairing failed while we authenticate, and Authentication
        // Complete never comes.
        TimeoutCase{"AfterFailedSimplePairing",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.bond_to_confirm();
                      s.ev(simple_pairing_complete(0x05, kPeer));
                    },
                    {kTimedOut}, {}},
        TimeoutCase{"WaitLocalPin",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.bond_over_link(false);
                      s.ev(addr_event(0x16, kPeer));
                    },
                    {"0x040e " + kPw, kTimedOut}, {}},
        TimeoutCase{"WaitConfirm", [](PairTest &t) { static_cast<TimeoutTest &>(t).bond_to_confirm(); },
                    {"0x042d " + kPw}, {kTimedOut}},
        TimeoutCase{"WaitPasskey",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.bond_over_link(true);
                      s.ev(addr_event(0x31, kPeer));
                      s.ev(addr_event(0x32, kPeer, {0x02, 0x00, 0x03}));
                      s.ev(addr_event(0x34, kPeer));
                    },
                    {"0x042f " + kPw}, {kTimedOut}},
        TimeoutCase{"PeerSimplePairing",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.linked_peer(true);
                      s.ev(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
                    },
                    {}, {}},
        TimeoutCase{"WaitAuthDone",
                    [](PairTest &t) {
                      auto &s = static_cast<TimeoutTest &>(t);
                      s.bond_over_link(false);
                      s.ev(addr_event(0x16, kPeer));
                      s.sent();
                      s.on_stack([] {
                        BTM_PINCodeReply(kPeer, 0, 4, reinterpret_cast<const uint8_t *>("1111"), nullptr);
                      });
                    },
                    {kTimedOut}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PairTest, PairingRefusedByThePeerDropsTheLinkTwoSecondsLater) {
  bond_to_confirm();
  rig_.event(simple_pairing_complete(0x18, kPeer));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_DISCONNECT);
  upcalls();
  rig_.advance_main_list(1);
  EXPECT_TRUE(sent().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0406 42 00 05"}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
}

// ---- Passkey entry ----

struct PasskeyCase {
  const char *name;
  uint32_t passkey;
  std::string reply;
};

class PasskeyTest : public PairTest, public ::testing::WithParamInterface<PasskeyCase> {};

TEST_P(PasskeyTest, UsersPasskeyIsRepliedWhenItHasSixDigits) {
  bond_over_link(true);
  rig_.event(addr_event(0x31, kPeer));
  rig_.event(addr_event(0x32, kPeer, {0x02, 0x00, 0x03}));  // keyboard only
  rig_.event(addr_event(0x34, kPeer));
  sent();
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"sp_event(io_req " + kP + ", io 1, auth 3, orig 1)",
                                                 "sp_event(io_rsp " + kP + ", io 2, oob 0, auth 3)",
                                                 "sp_event(key_req " + kP + ")"}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_PASSKEY);
  rig_.run([&] { BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, GetParam().passkey); });
  EXPECT_EQ(sent(), (std::vector<std::string>{GetParam().reply}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  no_secret_in_log({std::to_string(GetParam().passkey)});
}

INSTANTIATE_TEST_SUITE_P(Passkeys, PasskeyTest,
                         ::testing::Values(PasskeyCase{"Largest", 999999, "0x042e " + kPw + " 3f 42 0f 00"},
                                           PasskeyCase{"TooLong", 1000000, "0x042f " + kPw}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PairTest, PasskeyShownByUsIsTheEventsValue) {
  bond_over_link(true);
  rig_.event(addr_event(0x31, kPeer));
  rig_.event(addr_event(0x32, kPeer, {0x02, 0x00, 0x03}));
  rig_.event(addr_event(0x3B, kPeer, le32(654321)));
  sent();
  const std::vector<std::string> u = upcalls();
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.back(), "sp_event(key_notif " + kP + ", 654321)");
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_AUTH_DONE);
  // The user cancels: the link goes (reason 5).
  rig_.run([] { BTM_PasskeyReqReply(BTM_NOT_AUTHORIZED, kPeer, 0); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0406 42 00 05"}));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
}

// ---- Collisions ----

class CollisionTest : public PairTest {
 protected:
  // A check on the Simple Pairing peer's link that needs authentication.
  void check_running() {
    linked_peer(true);
    rig_.run([] {
      BTM_SetSecurityLevel(false, "Handsfree", 28, 0x0036, 3, BTM_SEC_PROTO_RFCOMM, 2);
      EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, false, BTM_SEC_PROTO_RFCOMM, 2, qxtest::sec_rec_done, nullptr),
                BTM_CMD_STARTED);
    });
    EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  }
};

TEST_F(CollisionTest, AuthenticationIsRetriedTwoSecondsAfterACollision) {
  check_running();
  for (uint8_t status : {0x23, 0x2A}) {
    rig_.event(auth_complete(status));
    rig_.advance_main_list(1);
    EXPECT_TRUE(sent().empty());
    rig_.advance_main_list(1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  }
  rig_.event(auth_complete(0x00));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0413 42 00 01"}));
  rig_.event(encryption_change(0x23, 0));
  rig_.advance_main_list(2);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0413 42 00 01"}));
  rig_.event(encryption_change(0x00, 1));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"check_done(" + kP + ", 1, 0)"}));
}

TEST_F(CollisionTest, CollisionsBeyondFiveSecondsEndTheCheckAndFreeTheLink) {
  check_running();
  rig_.event(auth_complete(0x23));
  rig_.advance_main_list(2);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  // The first collision lies more than 500 ticks back.
  rig_.run([] { btm_cb.sec_cb.collision_start_time = GKI_get_tick_count() - 600; });
  rig_.event(auth_complete(0x23));
  rig_.advance_main_list(2);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"check_done(" + kP + ", 1, 10)"}));
  // The link can be dropped.
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = btm_sec_disconnect(kHandle, 0x13); });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0406 42 00 13"}));
}

TEST_F(CollisionTest, PeerThatLostItsKeyIsPairedAfreshOnce) {
  rig_.run([] {
    const uint32_t trusted[3] = {};
    BTM_SecAddDevice(kPeer, nullptr, reinterpret_cast<const uint8_t *>("Phone"), nullptr, trusted, kKey, 5, 1);
  });
  check_running();
  rig_.event(auth_complete(0x06));
  rig_.advance_main_list(2);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0411 42 00"}));
  // Now without the key: the controller pairs.
  rig_.event(addr_event(0x17, kPeer));
  std::vector<std::string> s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "0x040c " + kPw);
  // A second key-missing failure ends the check.
  rig_.event(auth_complete(0x06));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"link_key_request(" + kP + ")", "check_done(" + kP + ", 1, 10)"}));
}

// ---- Bonding requests and gates ----

TEST_F(PairTest, BondRequestsWhileBondingOrBonded) {
  bond_over_link(true);
  // The same device again: started, nothing restarted.
  EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
  EXPECT_TRUE(sent().empty());
  // Another device: busy.
  EXPECT_EQ(bond(kThird), BTM_WRONG_MODE);
  EXPECT_EQ(pairing_addr(), kP);
  rig_.event(simple_pairing_complete(0x00, kPeer));
  rig_.event(auth_complete(0x00));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  // Paired and connected: nothing to do.
  EXPECT_EQ(bond(kPeer), BTM_SUCCESS);
  EXPECT_TRUE(sent().empty());
}

// Our bonding of a legacy peer asks for the PIN before it pages: a refusal
// then has no request of the controller to answer, and ends the bonding as
// failed with nothing sent.
TEST_F(PairTest, RefusedPinOfOurBondingBeforeAnyLinkEndsItAsFailed) {
  EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
  rig_.event(addr_event(0x3D, kPeer, {0x00, 0, 0, 0, 0, 0, 0, 0}));  // no Simple Pairing
  rig_.event(remote_name_complete(0x00, kPeer, "Phone"));
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  sent();
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"name(" + kP + ", \"Phone\")", "pin_request(" + kP + ")"}));
  rig_.run([] { BTM_PINCodeReply(kPeer, BTM_NOT_AUTHORIZED, 0, nullptr, nullptr); });
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"auth_complete(" + kP + ", 0x0e)"}));
  EXPECT_TRUE(sent().empty()) << "no page, no negative reply";
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPeer)->security_required, 0); });
}

TEST_F(PairTest, CarKitIsNotAskedForAPinBeforeItAsks) {
  static constexpr uint8_t kCarKit[3] = {0x20, 0x04, 0x20};
  rig_.run([] {
    const uint32_t trusted[3] = {};
    BTM_SecAddDevice(kThird, kCarKit, reinterpret_cast<const uint8_t *>("Car"), nullptr, trusted, nullptr, 0, 0);
    btm_find_dev(kThird)->sm4 = BTM_SM4_KNOWN;  // a known legacy peer
  });
  EXPECT_EQ(bond(kThird), BTM_CMD_STARTED);
  // Authentication enabled once, then the link is created.
  const std::vector<std::string> cmds = sent();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], "0x0c20 01");
  EXPECT_EQ(cmds[2].substr(0, 6), "0x0405");
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_PIN_REQUEST);
  EXPECT_TRUE(upcalls().empty());
}

TEST_F(PairTest, ConnectionRequestFromTheDeviceWeBondWithIsRejectedAndTheBondingGoesOn) {
  EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
  sent();
  rig_.event(connection_request(kPeer, kPhone));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040a " + kPw + " 0f"}));
  // The rejected connection completes with 0x0F: the name is still due.
  rig_.event(connection_complete(0x0F, 0x0000, kPeer));
  EXPECT_EQ(state(), BTM_PAIR_STATE_GET_NAME);
  EXPECT_TRUE(upcalls().empty());
}

TEST_F(PairTest, ConnectionFilterDecidesIncomingRequests) {
  static bool allow = false;
  static std::string asked;
  rig_.run([] {
    BTM_SecSetConnectFilterCallback([](const BD_ADDR bda, const BT_DEVICE_CLASS dc) -> bool {
      asked = addr_text(bda) + " " + std::to_string(dc[1]);
      return allow;
    });
  });
  rig_.event(connection_request(kPeer, kPhone));
  EXPECT_EQ(asked, kP + " 2");
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040a " + kPw + " 0f"}));
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPeer), nullptr); });
  // Let through: the link layer answers and the connection is pending.
  allow = true;
  rig_.event(connection_request(kPeer, kPhone));
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sm4 & BTM_SM4_CONN_PEND, BTM_SM4_CONN_PEND);
    BTM_SecSetConnectFilterCallback(nullptr);
  });
}

TEST_F(PairTest, ConnectionRequestWhileNotReadyIsRejected) {
  rig_.set_device_state(1);
  rig_.event(connection_request(kPeer, kPhone));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040a " + kPw + " 0f"}));
  rig_.set_device_state(2);
}

// ---- Keys ----

TEST_F(PairTest, PeerStartedPairingWithAnUnknownNameReportsTheKeyWhenTheNameArrives) {
  rig_.event(connection_request(kPeer, kPhone));
  rig_.event(connection_complete(0x00, kHandle, kPeer));
  sent();
  upcalls();
  rig_.event(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));  // the peer starts
  EXPECT_EQ(state(), BTM_PAIR_STATE_PEER_SSP);
  rig_.event(addr_event(0x31, kPeer));
  // Its dedicated bonding is answered as one, as the acceptor.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x042b " + kPw + " 01 00 03"}));
  rig_.event(addr_event(0x33, kPeer, le32(7)));
  rig_.run([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
  rig_.event(simple_pairing_complete(0x00, kPeer));
  rig_.event(key_notification(kPeer, 5));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  upcalls();
  rig_.event(remote_name_complete(0x00, kPeer, "Phone"));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{
                           "name(" + kP + ", \"Phone\")", "auth_complete(" + kP + ", 0x00)",
                           "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 5)"}));
}

TEST_F(PairTest, ChangedCombinationKeyKeepsTheTypeAndReplacesTheKey) {
  linked_peer(true);
  rig_.run([] {
    static const uint8_t kOld[16] = {1};
    const uint32_t trusted[3] = {};
    BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, kOld, 4, 1);
  });
  rig_.event(key_notification(kPeer, 6));
  rig_.run([] {
    uint8_t key[16] = {};
    ASSERT_EQ(BTM_SecGetDeviceLinkKey(kPeer, key), BTM_SUCCESS);
    EXPECT_EQ(memcmp(key, kKey, 16), 0);
    EXPECT_EQ(btm_find_dev(kPeer)->link_key_type, 4);
  });
  const std::vector<std::string> u = upcalls();
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.back(), "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 4)");
}

// A debug combination key (type 3) can be derived by anyone who recorded
// the pairing: it serves its connection but is not reported for storing and
// is forgotten with the link, unless the development setting allows it.
struct DebugKeyCase {
  const char *name;
  bool store;                    // the development setting
  std::vector<std::string> told;  // the device manager's upcalls
  bool kept;                     // the key outlives the link
};

class DebugKeyTest : public PairTest, public ::testing::WithParamInterface<DebugKeyCase> {};

TEST_P(DebugKeyTest, DebugKeyIsStoredOnlyWhenAllowed) {
  const DebugKeyCase &c = GetParam();
  rig_.run([&] { BTM_SecSetStoreDebugKeys(c.store); });
  linked_peer(true);
  rig_.event(key_notification(kPeer, 3));
  EXPECT_EQ(upcalls(), c.told);
  rig_.run([] {
    uint8_t key[16] = {};
    ASSERT_EQ(BTM_SecGetDeviceLinkKey(kPeer, key), BTM_SUCCESS);  // the connection uses it
    EXPECT_EQ(memcmp(key, kKey, 16), 0);
  });
  rig_.event(disconnection_complete(kHandle, 0x13));
  rig_.run([&] {
    uint8_t key[16] = {};
    EXPECT_EQ(BTM_SecGetDeviceLinkKey(kPeer, key), c.kept ? BTM_SUCCESS : BTM_UNKNOWN_ADDR);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DebugKeyTest,
    ::testing::Values(DebugKeyCase{"NotStoredByDefault", false, {"auth_complete(" + kP + ", 0x00)"}, false},
                      DebugKeyCase{"StoredForDevelopment",
                                   true,
                                   {"auth_complete(" + kP + ", 0x00)",
                                    "link_key_notify(" + kP + ", a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af, 3)"},
                                   true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PairTest, StoredKeyIsRepliedWithoutAskingTheDeviceManager) {
  rig_.run([] {
    const uint32_t trusted[3] = {};
    BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, kKey, 5, 1);
  });
  rig_.event(addr_event(0x17, kPeer));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x040b " + kPw + " af ae ad ac ab aa a9 a8 a7 a6 a5 a4 a3 a2 a1 a0"}));
  EXPECT_TRUE(upcalls().empty());
  no_secret_in_log({"af ae ad", "afaead", "a0 a1 a2", "a0a1a2"});
}

// ---- Encryption and disconnection ----

TEST_F(CollisionTest, PeerSwitchingEncryptionOffClearsOnlyTheEncryptedBit) {
  check_running();
  rig_.event(auth_complete(0x00));
  rig_.event(encryption_change(0x00, 1));
  sent();
  upcalls();
  rig_.event(encryption_change(0x00, 0));
  rig_.run([] {
    const uint16_t f = btm_find_dev(kPeer)->sec_flags;
    EXPECT_EQ(f & BTM_SEC_AUTHENTICATED, BTM_SEC_AUTHENTICATED);
    EXPECT_EQ(f & BTM_SEC_ENCRYPTED, 0);
  });
  // The next check switches it on again.
  rig_.run([] {
    btm_sec_mx_access_request(kPeer, 3, false, BTM_SEC_PROTO_RFCOMM, 2, qxtest::sec_rec_done, nullptr);
  });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0413 42 00 01"}));
}

TEST_F(CollisionTest, CommandDisallowedOnAnEncryptedLinkCountsAsSuccess) {
  check_running();
  rig_.run([] { btm_find_dev(kPeer)->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED; });
  rig_.event(auth_complete(0x0C));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"check_done(" + kP + ", 1, 0)"}));
}

// During our bonding with one device, another device's name completes the
// check waiting for it; that device's link is not treated as the bonding's.
TEST_F(CollisionTest, NameOfAnotherDeviceDuringOurBondingContinuesItsCheck) {
  constexpr uint16_t kThirdHandle = 0x0043;
  linked_peer(true);
  // The other device's check waits for its name when our bonding starts.
  rig_.event(connection_request(kThird, kPhone));
  rig_.event(connection_complete(0x00, kThirdHandle, kThird));
  rig_.event(features_complete(0x00, kThirdHandle, kBtvirtNoExt));
  rig_.run([] {
    btm_find_dev(kThird)->sec_flags |= BTM_SEC_AUTHENTICATED;
    BTM_SetSecurityLevel(false, "Handsfree", 28, 0x0036, 3, BTM_SEC_PROTO_RFCOMM, 2);
    EXPECT_EQ(btm_sec_mx_access_request(kThird, 3, false, BTM_SEC_PROTO_RFCOMM, 2, qxtest::sec_rec_done, nullptr),
              BTM_CMD_STARTED);
  });
  EXPECT_EQ(bond(kPeer), BTM_CMD_STARTED);
  sent();
  standin_calls_clear();
  rig_.event(remote_name_complete(0x00, kThird, "Car"));
  // The check goes on to encryption.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0413 43 00 01"}));
  EXPECT_EQ(standin_calls_of("l2cu_start_post_bond_timer"), 0u);
  EXPECT_EQ(state(), BTM_PAIR_STATE_WAIT_PIN_REQUEST);
}

TEST_F(PairTest, DisconnectDuringOurBondingWaitsForItsEnd) {
  bond_over_link(true);
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = btm_sec_disconnect(kHandle, 0x13); });
  EXPECT_EQ(rc, BTM_BUSY);
  EXPECT_TRUE(sent().empty());
  // The bonding fails: the link it marked is dropped.
  rig_.event(auth_complete(0x05));
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0406 42 00 13"}));
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"auth_complete(" + kP + ", 0x05)"}));
}

TEST_F(PairTest, LinkLossDuringOurBondingEndsIt) {
  bond_over_link(true);
  rig_.event(disconnection_complete(kHandle, 0x08));
  EXPECT_EQ(state(), BTM_PAIR_STATE_IDLE);
  EXPECT_EQ(upcalls(), (std::vector<std::string>{"auth_complete(" + kP + ", 0x0e)"}));
}

}  // namespace
}  // namespace acltest
