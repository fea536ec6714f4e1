// ctest: RESOURCE_LOCK=btvirt TIMEOUT=420
// ctest: WRAP=bta_sys_sendmsg,BTM_SetPairableMode
// The device manager's security upcalls, link events and requests against
// an emulated phone on another emulated controller, driven here over its
// own HCI socket (btvirt_phone.h), with a recording security callback: a
// Simple Pairing the phone starts, confirmed or refused through
// BTA_DmConfirm; a legacy PIN request with Simple Pairing hidden from the
// stack, after the forgotten name is fetched, answered through
// BTA_DmPinReply; the link coming up and going down with its reason; our
// bonding over an open link and a bond request for a bonded, connected
// phone; a bonding cancelled; removing a device and closing its link; the
// visibility settings as the controller receives them; an RSSI read.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btvirt_phone.h"
#include "l2c_link_api.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "dm_mailbox.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "stack_rig.h"

namespace {

// The pairable-mode calls, as "<allow> <paired only>".
std::mutex g_pair_mu;
std::vector<std::string> g_pairable;

}  // namespace

extern "C" {
void __real_BTM_SetPairableMode(bool allow_pairing, bool connect_only_paired);
void __wrap_BTM_SetPairableMode(bool allow_pairing, bool connect_only_paired) {
  {
    std::lock_guard<std::mutex> lock(g_pair_mu);
    g_pairable.push_back(std::to_string(allow_pairing) + " " + std::to_string(connect_only_paired));
  }
  __real_BTM_SetPairableMode(allow_pairing, connect_only_paired);
}
}

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

struct Sec {
  uint8_t event;
  tBTA_DM_SEC data;
};
std::mutex g_mu;
std::vector<Sec> g_sec;
void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  std::lock_guard<std::mutex> lock(g_mu);
  Sec s{event, {}};
  if (p_data != nullptr) s.data = *p_data;
  g_sec.push_back(s);
}
std::vector<uint8_t> events() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<uint8_t> out;
  for (const Sec &s : g_sec) out.push_back(s.event);
  return out;
}
// The events of links and records, without the busy levels.
std::vector<uint8_t> link_events() {
  std::vector<uint8_t> out;
  for (uint8_t e : events())
    if (e == BTA_DM_LINK_UP_EVT || e == BTA_DM_LINK_DOWN_EVT || e == BTA_DM_DEV_UNPAIRED_EVT) out.push_back(e);
  return out;
}
bool has(uint8_t event) {
  for (uint8_t e : events())
    if (e == event) return true;
  return false;
}
Sec first_of(uint8_t event) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const Sec &s : g_sec)
    if (s.event == event) return s;
  return {};
}

// No line of `log` shows the key, in either byte order, spaced or not.
void no_secret_in(const LogCapture &log, const uint8_t key[16]) {
  char t[16];
  for (const char *form : {"%02x%02x%02x", "%02x %02x %02x", "%02X%02X%02X"}) {
    snprintf(t, sizeof t, form, key[0], key[1], key[2]);
    EXPECT_FALSE(log.contains(t)) << t << "\n" << log.dump();
    snprintf(t, sizeof t, form, key[15], key[14], key[13]);
    EXPECT_FALSE(log.contains(t)) << t << "\n" << log.dump();
  }
}

class DmPairTest : public ::testing::Test {
 protected:
  void start(bool simple_pairing) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_sec.clear();
    }
    std::string error;
    ASSERT_TRUE(air_.bring_up(simple_pairing, &error)) << error;
    // The hardware came on: the device manager takes the link manager's
    // upcalls and link events.
    rig_.run([] {
      bta_dm_cb = tBTA_DM_CB{};
      bta_dm_cb.p_sec_cback = sec_cback;
      bta_dm_sys_hw_cback(BTA_SYS_HW_ON_EVT);
      BTM_SetConnectability(BTM_CONNECTABLE, 0, 0);
    });
    ASSERT_TRUE(wait([] { return has(BTA_DM_ENABLE_EVT); }));
    // Page scan is on at the controller before the phone can page.
    ASSERT_TRUE(rig_.wait_commands_answered()) << "page scan on";
    ASSERT_TRUE(phone_.open(air_.server.socket_path(), simple_pairing));
    Bytes name(248, 0);
    memcpy(name.data(), "Phone", 5);
    phone_.send(0x0C13, name);  // Write Local Name
  }
  void TearDown() override {
    phone_.stop();
    rig_.run(dm_mailbox_drain);
    rig_.detach();
  }
  // Polls on the stack task, running the device manager's requests.
  bool wait(const std::function<bool()> &pred, std::chrono::seconds limit = 20s) {
    return rig_.wait_until(
        [&] {
          dm_mailbox_drain();
          return pred();
        },
        limit);
  }
  void connect_from_phone() {
    Bytes page = {kLocal[5], kLocal[4], kLocal[3], kLocal[2], kLocal[1], kLocal[0]};
    page.insert(page.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    phone_.send(0x0405, page);
    ASSERT_TRUE(wait([] { return has(BTA_DM_LINK_UP_EVT); })) << "link up";
    ASSERT_TRUE(wait([] {
      const tBTM_SEC_DEV *p = btm_find_dev(kPhone);
      return p != nullptr && (p->sec_flags & BTM_SEC_NAME_KNOWN) != 0 && p->sec_state == BTM_SEC_STATE_IDLE;
    }));
    // The phone's handle is known once its host has seen the link come up.
    ASSERT_TRUE(phone_.wait_saw("connected 0x00")) << "the phone's link up";
  }
  void phone_authenticates() {
    const uint16_t h = phone_.handle();
    phone_.send(0x0411, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
  }
  void phone_disconnects() {
    const uint16_t h = phone_.handle();
    phone_.send(0x0406, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0x13});
    ASSERT_TRUE(wait([] { return has(BTA_DM_LINK_DOWN_EVT); })) << "link down";
  }
  bool connected() {
    bool up = false;
    rig_.run([&] { up = BTA_DmGetConnectionState(kPhone); });
    return up;
  }

  // A pairing's successful end carries the key the phone's controller
  // notified, in the stack's byte order.
  void expect_phones_key(const Sec &done) {
    EXPECT_TRUE(done.data.auth_cmpl.success);
    EXPECT_TRUE(done.data.auth_cmpl.key_present);
    const Bytes phone_key = phone_.wait_notified_key();
    ASSERT_EQ(phone_key.size(), 16u);
    EXPECT_EQ(Bytes(done.data.auth_cmpl.key, done.data.auth_cmpl.key + 16), Bytes(phone_key.rbegin(), phone_key.rend()));
  }

  PhoneAir air_;
  StackRig &rig_ = air_.rig;
  Phone phone_;
};

TEST_F(DmPairTest, ConfirmedSimplePairingEndsWithTheKey) {
  start(true);
  LogCapture log;
  connect_from_phone();
  EXPECT_TRUE(connected());
  phone_.set_auth_req(0x03);
  phone_authenticates();
  ASSERT_TRUE(wait([] { return has(BTA_DM_SP_CFM_REQ_EVT); }));
  const Sec cfm = first_of(BTA_DM_SP_CFM_REQ_EVT);
  EXPECT_EQ(memcmp(cfm.data.cfm_req.bd_addr, kPhone, BD_ADDR_LEN), 0);
  EXPECT_STREQ(cfm.data.cfm_req.bd_name, "Phone") << "the name known from the link";
  rig_.run([] { BTA_DmConfirm(kPhone, true); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_AUTH_CMPL_EVT); }));
  const Sec done = first_of(BTA_DM_AUTH_CMPL_EVT);
  expect_phones_key(done);
  // No key in any log line.
  char hex[8];
  snprintf(hex, sizeof hex, "%02x%02x", done.data.auth_cmpl.key[0], done.data.auth_cmpl.key[1]);
  EXPECT_FALSE(log.contains(hex)) << log.dump();

  g_sec.clear();
  phone_disconnects();
  const Sec down = first_of(BTA_DM_LINK_DOWN_EVT);
  EXPECT_EQ(down.data.link_down.status, 0x13) << "the peer's disconnect reason";
  EXPECT_FALSE(connected());
  ASSERT_TRUE(wait([] { return bta_dm_cb.device_list.count == 0; }));
}

TEST_F(DmPairTest, RefusedSimplePairingRemovesTheRecordOnceTheLinkIsDown) {
  start(true);
  connect_from_phone();
  phone_authenticates();
  ASSERT_TRUE(wait([] { return has(BTA_DM_SP_CFM_REQ_EVT); }));
  rig_.run([] { BTA_DmConfirm(kPhone, false); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_AUTH_CMPL_EVT); }));
  const Sec done = first_of(BTA_DM_AUTH_CMPL_EVT);
  EXPECT_FALSE(done.data.auth_cmpl.success);
  EXPECT_NE(done.data.auth_cmpl.fail_reason, 0);
  // The failed pairing takes the link with it; the record is removed
  // when the link is down, not before.
  ASSERT_TRUE(wait([] { return has(BTA_DM_LINK_DOWN_EVT); }));
  std::vector<uint8_t> order;
  for (uint8_t e : events())
    if (e == BTA_DM_AUTH_CMPL_EVT || e == BTA_DM_LINK_DOWN_EVT) order.push_back(e);
  EXPECT_EQ(order, (std::vector<uint8_t>{BTA_DM_AUTH_CMPL_EVT, BTA_DM_LINK_DOWN_EVT}));
  rig_.run([] {
    EXPECT_EQ(btm_find_dev(kPhone), nullptr) << "removed with the link";
    EXPECT_EQ(bta_dm_find_peer_device(kPhone), nullptr);
  });
  EXPECT_FALSE(connected());
}

TEST_F(DmPairTest, ALegacyPinRequestReachesTheCallbackWithTheName) {
  start(false);
  connect_from_phone();
  // The name is forgotten: the device manager fetches it before it asks.
  rig_.run([] { btm_find_dev(kPhone)->sec_bd_name[0] = 0; });
  rig_.take_sent();
  phone_authenticates();
  ASSERT_TRUE(wait([] { return has(BTA_DM_PIN_REQ_EVT); }));
  const Sec pin = first_of(BTA_DM_PIN_REQ_EVT);
  EXPECT_EQ(memcmp(pin.data.pin_req.bd_addr, kPhone, BD_ADDR_LEN), 0);
  EXPECT_STREQ(pin.data.pin_req.bd_name, "Phone");
  const std::vector<uint16_t> ops = rig_.sent_opcodes();
  EXPECT_NE(std::find(ops.begin(), ops.end(), 0x0419), ops.end()) << "Remote Name Request";
  EXPECT_FALSE(has(BTA_DM_SP_CFM_REQ_EVT));

  LogCapture log;
  const uint8_t kPin[4] = {'1', '2', '3', '4'};  // the phone's
  rig_.run([&] { BTA_DmPinReply(kPhone, true, sizeof kPin, kPin); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_AUTH_CMPL_EVT); }));
  const Sec done = first_of(BTA_DM_AUTH_CMPL_EVT);
  expect_phones_key(done);
  EXPECT_TRUE(phone_.wait_saw("auth 0x00"));
  no_secret_in(log, done.data.auth_cmpl.key);
  for (const char *text : {"31 32 33 34", "31323334", "\"1234\""}) EXPECT_FALSE(log.contains(text)) << text;
}

// ---- Requests ----

TEST_F(DmPairTest, OurBondingOverAnOpenLinkEndsWithTheKeyAndAnotherBondRequestSucceedsAtOnce) {
  start(true);
  LogCapture log;
  connect_from_phone();
  rig_.run([] { BTA_DmBondByTransport(kPhone, BT_TRANSPORT_BR_EDR); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_SP_CFM_REQ_EVT); }));
  EXPECT_FALSE(has(BTA_DM_AUTH_CMPL_EVT)) << "started: no answer at once";
  rig_.run([] { BTA_DmConfirm(kPhone, true); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_AUTH_CMPL_EVT); }));
  const Sec done = first_of(BTA_DM_AUTH_CMPL_EVT);
  expect_phones_key(done);
  ASSERT_TRUE(wait([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPhone);
    return p != nullptr && p->sec_state == BTM_SEC_STATE_IDLE && btm_cb.sec_cb.pairing_state == BTM_PAIR_STATE_IDLE;
  }));

  // Bonded and connected: answered at once, the record and key kept.
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_sec.clear();
  }
  rig_.run([] {
    BTA_DmBond(kPhone);
    dm_mailbox_drain();
  });
  const std::vector<uint8_t> now = events();
  ASSERT_EQ(std::count(now.begin(), now.end(), BTA_DM_AUTH_CMPL_EVT), 1) << "answered within the request";
  const Sec again = first_of(BTA_DM_AUTH_CMPL_EVT);
  EXPECT_TRUE(again.data.auth_cmpl.success);
  EXPECT_EQ(again.data.auth_cmpl.fail_reason, 1);
  EXPECT_FALSE(again.data.auth_cmpl.key_present);
  EXPECT_STREQ(again.data.auth_cmpl.bd_name, "Phone");
  rig_.run([&] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPhone);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_EQ(memcmp(p->link_key, done.data.auth_cmpl.key, LINK_KEY_LEN), 0);
  });
  no_secret_in(log, done.data.auth_cmpl.key);
}

TEST_F(DmPairTest, BondCancelWhileThePinIsAwaitedEndsTheBonding) {
  start(false);
  connect_from_phone();
  rig_.run([] { BTA_DmBond(kPhone); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_PIN_REQ_EVT); }));
  rig_.run([] { BTA_DmBondCancel(kPhone); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_BOND_CANCEL_CMPL_EVT); }));
  EXPECT_EQ(first_of(BTA_DM_BOND_CANCEL_CMPL_EVT).data.bond_cancel_cmpl.result, BTA_SUCCESS);
  rig_.run([] { EXPECT_EQ(btm_cb.sec_cb.pairing_state, BTM_PAIR_STATE_IDLE); });
}

TEST_F(DmPairTest, RemovingAConnectedPhoneUnpairsItOnlyOnceItsLinkIsDown) {
  start(true);
  connect_from_phone();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_sec.clear();
  }
  rig_.run([] { EXPECT_EQ(BTA_DmRemoveDevice(kPhone), BTA_SUCCESS); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_DEV_UNPAIRED_EVT); }));
  EXPECT_EQ(link_events(), (std::vector<uint8_t>{BTA_DM_LINK_DOWN_EVT, BTA_DM_DEV_UNPAIRED_EVT}));
  EXPECT_EQ(memcmp(first_of(BTA_DM_DEV_UNPAIRED_EVT).data.link_down.bd_addr, kPhone, BD_ADDR_LEN), 0);
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPhone), nullptr); });
  EXPECT_FALSE(connected());

  // Not connected: unpaired at once.
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_sec.clear();
  }
  rig_.run([] {
    BTA_DmRemoveDevice(kPhone);
    dm_mailbox_drain();
  });
  EXPECT_EQ(link_events(), (std::vector<uint8_t>{BTA_DM_DEV_UNPAIRED_EVT}));
}

TEST_F(DmPairTest, ClosingTheLinkKeepsTheRecordUnlessItsRemovalIsAsked) {
  start(true);
  connect_from_phone();
  rig_.run([] { BTA_DmCloseACL(kPhone, false, BT_TRANSPORT_BR_EDR); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_LINK_DOWN_EVT); }));
  EXPECT_FALSE(connected());
  rig_.run([] { EXPECT_NE(btm_find_dev(kPhone), nullptr) << "kept"; });

  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_sec.clear();
  }
  connect_from_phone();
  rig_.run([] { BTA_DmCloseACL(kPhone, true, BT_TRANSPORT_BR_EDR); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_LINK_DOWN_EVT); }));
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPhone), nullptr) << "removed with the link"; });
  EXPECT_FALSE(has(BTA_DM_DEV_UNPAIRED_EVT));
}

// Each row after the one before, from discoverable off and connectable on.
struct VisibilityRow {
  const char *what;
  uint16_t disc;
  uint16_t conn;
  uint8_t pair;
  uint8_t paired_only;
  Bytes scan_enable;  // the Write Scan Enable values the controller receives
  std::vector<std::string> pairable;  // the pairable-mode calls
};

TEST_F(DmPairTest, VisibilityTableOnTheControllersScanSettings) {
  start(true);
  const std::vector<VisibilityRow> rows = {
      {"discoverable, pairable", 2, 1, 1, 0, {0x03}, {"1 0"}},
      {"255 everywhere changes nothing", 255, 255, 255, 255, {}, {}},
      {"not discoverable, not pairable", 0, 255, 0, 255, {0x02}, {"0 0"}},
      {"not connectable, paired only", 255, 0, 255, 1, {0x00}, {"0 1"}},
      {"both back on, pairability untouched", 2, 1, 255, 255, {0x01, 0x03}, {}},
      {"the same again sends nothing", 2, 1, 255, 255, {}, {}},
      {"pairable again", 255, 255, 1, 255, {}, {"1 1"}},
  };
  for (const VisibilityRow &row : rows) {
    SCOPED_TRACE(row.what);
    rig_.take_sent();
    {
      std::lock_guard<std::mutex> lock(g_pair_mu);
      g_pairable.clear();
    }
    rig_.run([&] {
      BTA_DmSetVisibility(row.disc, row.conn, row.pair, row.paired_only);
      dm_mailbox_drain();
    });
    Bytes scan;
    // The commands leave as the controller's credits allow.
    wait([&] {
      scan.clear();
      for (const Bytes &c : rig_.sent())
        if (cmd_opcode(c) == 0x0C1A && c.size() >= 4) scan.push_back(c[3]);
      return scan.size() >= row.scan_enable.size() && !row.scan_enable.empty();
    }, 2s);
    EXPECT_EQ(scan, row.scan_enable);
    std::lock_guard<std::mutex> lock(g_pair_mu);
    EXPECT_EQ(g_pairable, row.pairable);
  }
}

TEST_F(DmPairTest, RssiIsReadOnceForAConnectedPhone) {
  start(true);
  connect_from_phone();
  rig_.take_sent();
  rig_.run([] { BTA_DmGetRssi(kPhone); });
  ASSERT_TRUE(wait([] { return has(BTA_DM_SIG_STRENGTH_EVT); }));
  const Sec sig = first_of(BTA_DM_SIG_STRENGTH_EVT);
  EXPECT_EQ(memcmp(sig.data.sig_strength.bd_addr, kPhone, BD_ADDR_LEN), 0);
  EXPECT_EQ(sig.data.sig_strength.mask, BTA_SIG_STRENGTH_RSSI_MASK);
  const std::vector<uint16_t> ops = rig_.sent_opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x1405), 1);
  size_t n = 0;
  for (uint8_t e : events()) n += e == BTA_DM_SIG_STRENGTH_EVT;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace qxtest
