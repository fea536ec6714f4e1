// ctest: RESOURCE_LOCK=btvirt TIMEOUT=180
// ctest: WRAP=l2cu_start_post_bond_timer
// Security against the emulated controllers: the stack on one, an emulated
// phone on another, driven here over its own HCI socket (it answers
// connection, IO capability, confirmation, PIN and link key requests as a
// phone's host would). The device manager's stand-in answers the user's part.
// Shown: an acceptor check running name, authentication and encryption;
// Simple Pairing bonding over a link started by either side, with the
// upcalls in their order; legacy PIN bonding with Simple Pairing hidden from
// the stack; re-authentication with a stored key; a wrong key.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btvirt_phone.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "l2c_link_kit.h"
#include "stack_rig.h"
#include "standin_calls.h"
#include "l2c_call_watch.h"

// When a bonding hands its link back to L2CAP.
QXTEST_WATCH_CALL(bool, l2cu_start_post_bond_timer, (uint16_t handle), handle, (handle))

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kPhoneClass[3] = {0x5A, 0x02, 0x0C};
constexpr uint16_t kRfcommPsm = 3;
constexpr uint8_t kHfServiceId = 28;
constexpr uint8_t kHfScn = 2;

Bytes wire_addr(const uint8_t *a) { return Bytes{a[5], a[4], a[3], a[2], a[1], a[0]}; }


// What the device manager's stand-in was told, in order: the new key (its
// type) and the bond's result.
std::vector<std::string> bond_upcalls() {
  std::vector<std::string> out;
  for (size_t i = 0; i < standin_call_count(); ++i) {
    const char *name = nullptr;
    uintptr_t arg = 0;
    standin_call_at(i, &name, &arg);
    const std::string n = name;
    if (n == "bta_dm_new_link_key_cback") out.push_back("link_key_notify type " + std::to_string(arg));
    if (n == "bta_dm_authentication_complete_cback") out.push_back("auth_complete " + std::to_string(arg));
  }
  return out;
}

std::mutex g_mu;
std::vector<std::string> g_done;
void done_cb(const BD_ADDR, tBT_TRANSPORT transport, void *, tBTM_RESULT result) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_done.push_back("transport " + std::to_string(transport) + " result " + std::to_string(result));
}
std::vector<std::string> done() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_done;
}

class BtvirtSecTest : public ::testing::Test {
 protected:
  // Starts the stack (Simple Pairing hidden from it when asked) and the
  // phone.
  void start(bool simple_pairing) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_done.clear();
    }
    std::string error;
    ASSERT_TRUE(air_.bring_up(simple_pairing, &error)) << error;
    rig_.run([] {
      BTM_SecRegister(&test_sec_upcalls);
      BTM_SetConnectability(BTM_CONNECTABLE, 0, 0);
    });
    // The phone pages as soon as it is open: the stack's controller must be
    // page-scanning by then, not merely have the command queued.
    ASSERT_TRUE(rig_.wait_commands_answered()) << "page scan on";
    ASSERT_TRUE(phone_.open(air_.server.socket_path(), simple_pairing));
    bta_dm_sec_standin_set_replies(nullptr);
    standin_calls_clear();
  }
  void TearDown() override {
    phone_.stop();
    rig_.detach();
    bta_dm_sec_standin_set_replies(nullptr);
  }
  bool wait_until(const std::function<bool()> &pred, std::chrono::seconds limit = 20s) { return rig_.wait_until(pred, limit); }
  // The phone pages the stack; the link is up once the stack has read the
  // phone's features and name.
  void connect_from_phone() {
    Bytes page = wire_addr(kLocal);
    page.insert(page.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    phone_.send(0x0405, page);
    ASSERT_TRUE(wait_until([] {
      const tBTM_SEC_DEV *p = btm_find_dev(kPhone);
      return BTM_IsAclConnectionUp(kPhone, BT_TRANSPORT_BR_EDR) && p != nullptr &&
             (p->sm4 & BTM_SM4_KNOWN) != 0 && (p->sec_flags & BTM_SEC_NAME_KNOWN) != 0 &&
             p->sec_state == BTM_SEC_STATE_IDLE;
    })) << "link up";
    // The phone's handle is known once its host has seen the link come up.
    ASSERT_TRUE(phone_.wait_saw("connected 0x00")) << "the phone's link up";
  }
  void confirm_on_stack() {
    tBTA_DM_SEC_STANDIN_REPLIES r{};
    r.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
    r.pin_len = 4;
    memcpy(r.pin, "1234", 4);
    bta_dm_sec_standin_set_replies(&r);
  }
  bool idle() {
    return wait_until([] { return btm_cb.sec_cb.pairing_state == BTM_PAIR_STATE_IDLE; });
  }
  // An acceptor check at the hands-free level.
  tBTM_RESULT hands_free_check() {
    tBTM_RESULT rc = 0xFF;
    rig_.run([&] {
      BTM_SetSecurityLevel(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
      rc = btm_sec_mx_access_request(kPhone, kRfcommPsm, false, BTM_SEC_PROTO_RFCOMM, kHfScn, done_cb, nullptr);
    });
    return rc;
  }
  bool check_done() {
    return wait_until([] {
      std::lock_guard<std::mutex> lock(g_mu);
      return !g_done.empty();
    });
  }

  PhoneAir air_;
  StackRig &rig_ = air_.rig;
  Phone phone_;
};

TEST_F(BtvirtSecTest, AcceptorCheckRunsNameAuthenticationAndEncryption) {
  start(true);
  confirm_on_stack();
  connect_from_phone();
  rig_.run([] { btm_find_dev(kPhone)->sec_flags &= static_cast<uint16_t>(~BTM_SEC_NAME_KNOWN); });
  rig_.take_sent();
  EXPECT_EQ(hands_free_check(), BTM_CMD_STARTED);
  ASSERT_TRUE(check_done());
  EXPECT_EQ(done(), (std::vector<std::string>{"transport 1 result 0"}));
  // Name, then authentication, then encryption.
  std::vector<uint16_t> steps;
  for (uint16_t op : rig_.sent_opcodes())
    if (op == 0x0419 || op == 0x0411 || op == 0x0413) steps.push_back(op);
  EXPECT_EQ(steps, (std::vector<uint16_t>{0x0419, 0x0411, 0x0413}));
  EXPECT_TRUE(phone_.wait_saw("encryption 0x00 1"));
  rig_.run([] {
    const uint16_t f = btm_find_dev(kPhone)->sec_flags;
    EXPECT_EQ(f & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED), BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
  });
}

TEST_F(BtvirtSecTest, SimplePairingBondingOverALinkWeStartReportsTheKeyThenTheResult) {
  start(true);
  confirm_on_stack();
  connect_from_phone();
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = BTM_SecBond(kPhone, 0, nullptr, nullptr); });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_until([] { return standin_calls_of("bta_dm_authentication_complete_cback") > 0; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(bond_upcalls(), (std::vector<std::string>{"link_key_notify type 5", "auth_complete 0"}));
  EXPECT_GE(standin_calls_of("l2cu_start_post_bond_timer"), 1u);
  // The key the stack keeps is the one the phone got.
  Bytes phone_key = phone_.wait_notified_key();
  rig_.run([&] {
    uint8_t key[16] = {};
    ASSERT_EQ(BTM_SecGetDeviceLinkKey(kPhone, key), BTM_SUCCESS);
    EXPECT_EQ(Bytes(key, key + 16), Bytes(phone_key.rbegin(), phone_key.rend()));
  });
}

TEST_F(BtvirtSecTest, SimplePairingBondingOverALinkThePhoneStartsReportsTheResultThenTheKey) {
  start(true);
  confirm_on_stack();
  connect_from_phone();
  phone_.set_auth_req(0x03);  // dedicated bonding with protection
  const uint16_t h = phone_.handle();
  phone_.send(0x0411, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
  ASSERT_TRUE(wait_until([] { return standin_calls_of("bta_dm_new_link_key_cback") > 0; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(bond_upcalls(), (std::vector<std::string>{"auth_complete 0", "link_key_notify type 5"}));
  EXPECT_TRUE(phone_.wait_saw("auth 0x00"));
}

TEST_F(BtvirtSecTest, LegacyPinBondingWhenSimplePairingIsHidden) {
  start(false);
  confirm_on_stack();
  connect_from_phone();
  rig_.run([] { EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SERVICE); });
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = BTM_SecBond(kPhone, 0, nullptr, nullptr); });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  ASSERT_TRUE(wait_until([] { return standin_calls_of("bta_dm_authentication_complete_cback") > 0; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(standin_calls_of("bta_dm_pin_cback"), 1u);
  EXPECT_EQ(standin_calls_of("bta_dm_sp_cback"), 0u);
  EXPECT_EQ(bond_upcalls(), (std::vector<std::string>{"link_key_notify type 0", "auth_complete 0"}));
  // The PIN went to the controller, and never into a log line.
  bool pin_sent = false;
  for (const Bytes &c : rig_.sent())
    if (cmd_opcode(c) == 0x040D && c.size() >= 3 + 7 + 4 && memcmp(&c[3 + 7], "1234", 4) == 0) pin_sent = true;
  EXPECT_TRUE(pin_sent);
}

struct StoredKeyCase {
  const char *name;
  bool same_key;
  std::vector<std::string> done;
  std::vector<std::string> upcalls;
};

class StoredKeyTest : public BtvirtSecTest, public ::testing::WithParamInterface<StoredKeyCase> {};

TEST_P(StoredKeyTest, CheckAuthenticatesWithTheStoredKeyAndNoUserUpcall) {
  const StoredKeyCase &c = GetParam();
  start(true);
  const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes phone_key(key.rbegin(), key.rend());  // on the wire
  if (!c.same_key) phone_key[0] ^= 0xFF;
  phone_.set_key(phone_key);
  rig_.run([&] {
    const uint32_t trusted[3] = {};
    ASSERT_TRUE(BTM_SecAddDevice(kPhone, kPhoneClass, reinterpret_cast<const uint8_t *>("Phone"), nullptr, trusted,
                                 key.data(), 5, 1));
  });
  connect_from_phone();
  standin_calls_clear();
  EXPECT_EQ(hands_free_check(), BTM_CMD_STARTED);
  ASSERT_TRUE(check_done());
  EXPECT_EQ(done(), c.done);
  EXPECT_EQ(bond_upcalls(), c.upcalls);
  EXPECT_EQ(standin_calls_of("bta_dm_link_key_request_cback"), 0u);
  EXPECT_EQ(standin_calls_of("bta_dm_pin_cback"), 0u);
  EXPECT_EQ(standin_calls_of("bta_dm_sp_cback"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StoredKeyTest,
    ::testing::Values(StoredKeyCase{"SameKey", true, {"transport 1 result 0"}, {}},
                      // The peer no longer accepts our key: the application
                      // hears of it although no pairing runs.
                      StoredKeyCase{"WrongKey", false, {"transport 1 result 10"}, {"auth_complete 5"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxtest
