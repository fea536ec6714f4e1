// ctest: RESOURCE_LOCK=btvirt TIMEOUT=180
// ctest: WRAP=bta_sys_sendmsg
// The device manager's security upcalls and link events against an
// emulated phone on another emulated controller, driven here over its own
// HCI socket (btvirt_phone.h), with a recording security callback: a Simple
// Pairing the phone starts, confirmed or refused through BTA_DmConfirm; a
// legacy PIN request with Simple Pairing hidden from the stack, after the
// forgotten name is fetched; the link coming up and going down with its
// reason.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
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
#include "gki_task_kit.h"
#include "log_capture.h"
#include "stack_rig.h"

namespace {

// The device manager's requests wait here until the stack task drains them,
// as its mailbox would hold them.
std::mutex g_q_mu;
std::deque<BT_HDR *> g_queue;

}  // namespace

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) {
  std::lock_guard<std::mutex> lock(g_q_mu);
  g_queue.push_back(static_cast<BT_HDR *>(p_msg));
}

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

// On the stack task: runs the queued requests of the device manager.
void drain() {
  for (;;) {
    BT_HDR *p = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_q_mu);
      if (g_queue.empty()) return;
      p = g_queue.front();
      g_queue.pop_front();
    }
    if ((p->event >> 8) == BTA_ID_DM) bta_dm_sm_execute(p);
    GKI_freebuf(p);
  }
}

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
    rig_.run(drain);
    rig_.detach();
  }
  // Polls on the stack task, running the device manager's requests.
  bool wait(const std::function<bool()> &pred, std::chrono::seconds limit = 20s) {
    return rig_.wait_until(
        [&] {
          drain();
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
  EXPECT_TRUE(done.data.auth_cmpl.success);
  EXPECT_TRUE(done.data.auth_cmpl.key_present);
  const Bytes phone_key = phone_.wait_notified_key();
  ASSERT_EQ(phone_key.size(), 16u);
  EXPECT_EQ(Bytes(done.data.auth_cmpl.key, done.data.auth_cmpl.key + 16), Bytes(phone_key.rbegin(), phone_key.rend()));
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
}

}  // namespace
}  // namespace qxtest
