// ctest: WRAP=bta_sys_sendmsg,bta_sys_start_timer,bta_sys_stop_timer,BTM_SecBond,BTM_SecBondByTransport,BTM_PINCodeReply,BTM_DeviceAuthorized
// The device manager's requests on a scripted controller (the test plays
// the controller's events; the link manager and the device manager are the
// real ones): bonding without a link, what an answered bond request leaves
// of the security record, bond cancelling, the PIN, confirmation, passkey
// and authorisation replies, device records with their trusted services,
// encryption of one link, and the periodic signal-strength reads over two
// links. No PIN, passkey or link key reaches a log line.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "acl_world.h"
#include "bta_dm_int.h"
#include "bte_trace.h"
#include "btm_int.h"
#include "btm_sec_api.h"
#include "dm_mailbox.h"
#include "gki_task_kit.h"
#include "l2c_int.h"

namespace {

// Running bta_sys timers with their timeouts; they fire only by hand.
std::vector<GKI_TIMER_ENTRY *> g_timers;

// A result the link manager's bonding gives instead of its own (-1: its own).
int g_bond_result = -1;

// One reply as it crossed from the device manager to the link manager. has_pin records only that a
// PIN pointer was passed, so the digits themselves are not kept here.
struct PinReply {
  uint8_t res;
  uint8_t len;
  bool has_pin;
  std::vector<uint32_t> mask;
};
std::vector<PinReply> g_pin_replies;
// An authorisation answer at the same boundary: the result code and the trusted-service words
// passed with it.
struct AuthAnswer {
  uint8_t res;
  std::vector<uint32_t> mask;
};
std::vector<AuthAnswer> g_auth_answers;

// Copies a trusted mask out of the caller's memory so it can be compared after the call has
// returned. A null mask gives an empty vector, which never equals the three zero words of a peer
// that trusts nothing.
std::vector<uint32_t> words(const uint32_t *p) {
  return p == nullptr ? std::vector<uint32_t>{} : std::vector<uint32_t>(p, p + BTM_SEC_SERVICE_ARRAY_SIZE);
}

}  // namespace

extern "C" {
// With the linker's --wrap option, calls to the wrapped names land in the __wrap_ functions below,
// and these __real_ names lead to the stack's own implementations.
tBTM_RESULT __real_BTM_SecBond(const BD_ADDR, uint8_t, const uint8_t *, const uint32_t *);
tBTM_RESULT __real_BTM_SecBondByTransport(const BD_ADDR, tBT_TRANSPORT, uint8_t, const uint8_t *, const uint32_t *);
void __real_BTM_PINCodeReply(const BD_ADDR, uint8_t, uint8_t, const uint8_t *, const uint32_t *);
void __real_BTM_DeviceAuthorized(const BD_ADDR, uint8_t, const uint32_t *);

// Keeps the timeout in ticks_initial, where timer_ms() reads it back, and arms nothing that could
// expire by itself. Restarting a running timer updates the timeout without listing the entry
// twice, so one erase is enough to take it out.
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t, int32_t timeout_ms) {
  p_tle->ticks_initial = timeout_ms;
  p_tle->in_use = true;
  if (std::find(g_timers.begin(), g_timers.end(), p_tle) == g_timers.end()) g_timers.push_back(p_tle);
}
// Stopping a timer that was never started finds nothing to erase and merely clears in_use.
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  p_tle->in_use = false;
  std::erase(g_timers, p_tle);
}
// A forced result returns before the real function runs, so the link manager starts no pairing and
// its state stays as the test prepared it. This wrapper and the transport variant obey the same
// g_bond_result, so a case holds whichever of the two the request calls.
tBTM_RESULT __wrap_BTM_SecBond(const BD_ADDR a, uint8_t len, const uint8_t *pin, const uint32_t *mask) {
  if (g_bond_result >= 0) return static_cast<tBTM_RESULT>(g_bond_result);
  return __real_BTM_SecBond(a, len, pin, mask);
}
tBTM_RESULT __wrap_BTM_SecBondByTransport(const BD_ADDR a, tBT_TRANSPORT t, uint8_t len, const uint8_t *pin,
                                          const uint32_t *mask) {
  if (g_bond_result >= 0) return static_cast<tBTM_RESULT>(g_bond_result);
  return __real_BTM_SecBondByTransport(a, t, len, pin, mask);
}
// Records the arguments first and then passes them on, so a test can check both the call itself
// and the command the controller receives from it.
void __wrap_BTM_PINCodeReply(const BD_ADDR a, uint8_t res, uint8_t len, const uint8_t *pin, const uint32_t *mask) {
  g_pin_replies.push_back({res, len, pin != nullptr, words(mask)});
  __real_BTM_PINCodeReply(a, res, len, pin, mask);
}
void __wrap_BTM_DeviceAuthorized(const BD_ADDR a, uint8_t res, const uint32_t *mask) {
  g_auth_answers.push_back({res, words(mask)});
  __real_BTM_DeviceAuthorized(a, res, mask);
}
}

namespace acltest {
using qxtest::dm_mailbox_drain;
namespace {

// The three addresses differ in byte 3 alone (1, 2, 3), which is why the text forms below name a
// peer by a[3].
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr BD_ADDR kThird = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kHandle2 = 0x0043;
// HCI sends an address with its least significant byte first, so this is kPeer's bytes reversed.
const std::string kPw = "42 00 01 01 aa 00";  // kPeer on the wire
// Sixteen consecutive values, so that a reversed or shifted copy of the key fails a memcmp and any
// three-byte piece is easy to find in the log.
constexpr uint8_t kKey[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                              0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
constexpr uint8_t kPhoneClass[3] = {0x5A, 0x02, 0x0C};
constexpr uint16_t kReadRssi = 0x1405;
constexpr uint16_t kGetLinkQuality = 0x1403;

// One security event, copied whole, because the callback's pointer is not relied on after the
// callback returns.
struct Sec {
  uint8_t event;
  tBTA_DM_SEC data;
};
std::vector<Sec> g_sec;  // stack task only
// An event that comes without data is stored with zeroed data, so reading its fields later gives
// zeros and not leftovers.
void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  Sec s{event, {}};
  if (p_data != nullptr) s.data = *p_data;
  g_sec.push_back(s);
}

// What the encryption callbacks heard: "<last address byte> <status>".
std::vector<std::string> g_enc;
void enc_cback(const BD_ADDR a, uint8_t, tBTA_STATUS status) {
  g_enc.push_back(std::to_string(a[3]) + " " + std::to_string(status));
}

// Builds an HCI event whose parameters begin with the address in wire order, followed by whatever
// that event adds.
Bytes addr_event(uint8_t code, const uint8_t *bda, const Bytes &more = {}) {
  Bytes p;
  put_addr(p, bda);
  p.insert(p.end(), more.begin(), more.end());
  return qxtest::hci_event(code, p);
}
// Link Key Notification carries the key least significant byte first, then its type. Sending kKey
// reversed makes the stack end up with kKey in its original order, which the tests compare with
// memcmp.
Bytes key_notification(const uint8_t *bda, uint8_t type) {
  Bytes rev(std::rbegin(kKey), std::rend(kKey));
  rev.push_back(type);
  return addr_event(0x18, bda, rev);
}
Bytes simple_pairing_complete(const uint8_t *bda) {
  Bytes p = {0x00};
  put_addr(p, bda);
  return qxtest::hci_event(0x36, p);
}
// Authentication Complete carries a status and a connection handle, low byte first: 0x0042 goes
// out as 42 00. It names no address, so the handle must belong to the link being tested.
Bytes auth_complete(uint8_t status, uint16_t handle = kHandle) {
  return qxtest::hci_event(0x06, {status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)});
}

class DmReqTest : public AclWorld {
 protected:
  // Resets the recorders and rebuilds the security and device manager state for each test. What
  // the stack task writes is reset on that task, inside rig_.run.
  void SetUp() override {
    AclWorld::SetUp();
    g_bond_result = -1;
    g_pin_replies.clear();
    g_auth_answers.clear();
    g_enc.clear();
    rig_.run([] {
      g_sec.clear();
      g_timers.clear();
      btm_cb.trace_level = 5;  // every trace reaches the log
      appl_trace_level = 5;
      btm_sec_init(BTM_SEC_MODE_SP);
      // In the HCI numbering 1 is DisplayYesNo. Against a peer that also reports 0x01 this leads
      // to number comparison, which the confirmation tests depend on.
      btm_cb.devcb.loc_io_caps = 1;
      l2c_init();
      // The device manager's hardware-on registrations.
      bta_dm_cb = tBTA_DM_CB{};
      bta_dm_cb.p_sec_cback = sec_cback;
      bta_dm_cb.cur_policy = p_bta_dm_cfg->policy_settings;
      BTM_SecRegister(&bta_security);
      // The null registration first withdraws whatever callback an earlier test left, so the real
      // one that follows is the one in force.
      BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
      BTM_RegBusyLevelNotif(bta_dm_bl_change_cback, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK);
    });
    // Taken after the initialisation, so buffers the set-up itself holds do not count as leaks in
    // TearDown.
    baseline_ = qxtest::pools_in_use();
  }
  // Sends a disconnection for both handles whether or not the test used them, then lets the
  // remaining commands and messages run out before the device manager's state is wiped. The buffer
  // count comes last, because a message still queued would hold a buffer and look like a leak.
  void TearDown() override {
    // The links go down; what they held goes with them.
    for (uint16_t h : {kHandle, kHandle2}) ev(disconnection_complete(h, 0x13));
    pump();
    rig_.run([] {
      dm_mailbox_drain();
      g_timers.clear();
      bta_dm_cb = tBTA_DM_CB{};
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a request or link event kept a buffer";
  }

  // An event from the controller, then the device manager's messages.
  void ev(const Bytes &e) {
    // The event is handled first and the mailbox drained second: the link manager's callbacks post
    // messages, and the device manager's part happens when those are dispatched.
    rig_.event(e);
    rig_.run(dm_mailbox_drain);
  }
  // A request on the stack task, as the device manager's dispatch runs it.
  void req(const std::function<void()> &post) {
    // Request and drain share one run on the stack task, so messages the request posts to the
    // device manager are handled before req() returns.
    rig_.run([&] {
      post();
      dm_mailbox_drain();
    });
  }
  // Commands sent since the last look, each as "0x<opcode> <parameters>",
  // answered with a Command Status.
  std::vector<std::string> sent() {
    // pump_text() also answers the commands, and those answers can post messages. The drain lets
    // them take effect before the caller looks at the events.
    std::vector<std::string> out = pump_text();
    rig_.run(dm_mailbox_drain);
    return out;
  }
  // Looks at the event codes without consuming them; take_sec() is the one that empties the list.
  std::vector<uint8_t> events() {
    std::vector<uint8_t> out;
    rig_.run([&] {
      for (const Sec &s : g_sec) out.push_back(s.event);
    });
    return out;
  }
  // Swaps the list out on the stack task, which is the task that fills it, so that the next call
  // returns just what came afterwards.
  std::vector<Sec> take_sec() {
    std::vector<Sec> out;
    rig_.run([&] { out.swap(g_sec); });
    return out;
  }

  // A peer on an incoming link whose name is known, listed by the device
  // manager.
  void linked_peer(const uint8_t *bda, uint16_t handle, bool simple_pairing) {
    // Host features page 1 with bit 0 set, which is Simple Pairing host support. It is sent only
    // for simple_pairing; the other branch reports features without extended pages, and bonding
    // then goes by PIN.
    static constexpr uint8_t kHost[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    ev(connection_request(bda, kPhoneClass));
    ev(connection_complete(0x00, handle, bda));
    if (simple_pairing) {
      ev(features_complete(0x00, handle, kBtvirtFeatures));
      ev(ext_features_complete(0x00, handle, 1, 1, kHost));
    } else {
      ev(features_complete(0x00, handle, kBtvirtNoExt));
    }
    // The name must be known before a test bonds, otherwise the stack would have to fetch it
    // first. The commands and events of the connection are then discarded, so a test's first
    // sent() and take_sec() show its own effects.
    ev(remote_name_complete(0x00, bda, "Phone"));
    sent();
    take_sec();
  }
  bool has_record(const uint8_t *bda) {
    bool found = false;
    rig_.run([&] { found = btm_find_dev(bda) != nullptr; });
    return found;
  }
  // False both for a peer that is listed without the flag and for one that is not listed at all,
  // so callers with no link up get false.
  bool remove_pending(const uint8_t *bda) {
    bool pending = false;
    rig_.run([&] {
      const tBTA_DM_PEER_DEVICE *p = bta_dm_find_peer_device(bda);
      pending = p != nullptr && p->remove_dev_pending;
    });
    return pending;
  }
  // A bonded record as storage gives it.
  void stored_device(const uint8_t *bda, tBTA_SERVICE_MASK trusted) {
    // The zeroed message leaves dc_known false and the name empty: the record gets a key and
    // trusted services and nothing else.
    tBTA_DM_MSG m{};
    memcpy(m.add_dev.bd_addr, bda, BD_ADDR_LEN);
    memcpy(m.add_dev.link_key, kKey, LINK_KEY_LEN);
    m.add_dev.link_key_known = true;
    m.add_dev.key_type = 5;
    m.add_dev.tm = trusted;
    req([&] { bta_dm_add_device(&m); });
  }
  // Runs a bond request to the end of its immediate effects. The default transport 0 leaves the
  // choice to the stack, while a caller can name BR/EDR explicitly.
  void bond(const uint8_t *bda, uint8_t transport = 0) {
    tBTA_DM_MSG m{};
    memcpy(m.bond.bd_addr, bda, BD_ADDR_LEN);
    m.bond.transport = transport;
    req([&] { bta_dm_bond(&m); });
  }
  void bond_cancel(const uint8_t *bda) {
    tBTA_DM_MSG m{};
    memcpy(m.bond_cancel.bd_addr, bda, BD_ADDR_LEN);
    req([&] { bta_dm_bond_cancel(&m); });
  }

  // Searches the complete log of the test. SetUp raises both trace levels to 5 so that detailed
  // traces are included, which is what gives the absence of a match its meaning.
  void no_secret_in_log(const std::vector<std::string> &secrets) {
    const std::string all = log_.dump();
    for (const std::string &s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " in\n" << all;
  }
  // The first three key bytes in stored order and in wire order, each with and without spaces, to
  // match the usual ways of dumping a buffer.
  const std::vector<std::string> kKeyTexts = {"b0 b1 b2", "b0b1b2", "bf be bd", "bfbebd"};
  qxtest::PoolUse baseline_{};
};

// ---- Bonding ----

TEST_F(DmReqTest, BondingWithoutALinkPairsOverTheLinkItCreatesAndReportsTheKey) {
  bond(kPeer, BT_TRANSPORT_BR_EDR);
  EXPECT_TRUE(events().empty()) << "started: the result comes with the pairing";
  // With no link, the bond begins by deleting the controller's stored key for this one address
  // (0x0c12, flag 00) and asking for the peer's name (0x0419). No connection is created yet.
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x0c12 " + kPw + " 00", "0x0419 " + kPw + " 02 00 00 00"}));
  // Remote Host Supported Features with bit 0 set tells the stack, ahead of any link, that the
  // peer's host supports Simple Pairing.
  ev(addr_event(0x3D, kPeer, {0x01, 0, 0, 0, 0, 0, 0, 0}));
  ev(remote_name_complete(0x00, kPeer, "Phone"));
  const std::vector<std::string> page = sent();
  ASSERT_EQ(page.size(), 1u);
  // The name's arrival triggers Create Connection. Only the opcode is compared, as the remaining
  // parameters are not this test's subject.
  EXPECT_EQ(page[0].substr(0, 6), "0x0405");
  ev(connection_complete(0x00, kHandle, kPeer));
  const std::vector<std::string> cmds = sent();
  // Authentication Requested for handle 0x0042. It is searched for among the commands because
  // connection set-up sends others at the same time.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0x0411 42 00"), cmds.end()) << "authentication at once";
  for (uint8_t e : events()) EXPECT_NE(e, BTA_DM_AUTH_CMPL_EVT);
  take_sec();
  // The controller asks for a link key and then for the IO capability; sent() afterwards completes
  // the commands given in reply.
  ev(addr_event(0x17, kPeer));
  ev(addr_event(0x31, kPeer));
  sent();
  // The peer's IO capability response: DisplayYesNo, no out-of-band data, authentication
  // requirements 0x03.
  ev(addr_event(0x32, kPeer, {0x01, 0x00, 0x03}));
  // The number travels low byte first: 40 E2 01 00 is 0x0001E240, which is 123456.
  ev(addr_event(0x33, kPeer, {0x40, 0xE2, 0x01, 0x00}));  // 123456
  std::vector<Sec> got = take_sec();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].event, BTA_DM_SP_CFM_REQ_EVT);
  EXPECT_EQ(got[0].data.cfm_req.num_val, 123456u);
  EXPECT_STREQ(got[0].data.cfm_req.bd_name, "Phone");

  tBTA_DM_MSG confirm{};
  memcpy(confirm.confirm.bd_addr, kPeer, BD_ADDR_LEN);
  confirm.confirm.accept = true;
  req([&] { bta_dm_confirm(&confirm); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x042c " + kPw}));
  // The controller's closing order: pairing complete, then the new key, then authentication
  // complete. The bond is reported once, with the key in it, after all three.
  ev(simple_pairing_complete(kPeer));
  ev(key_notification(kPeer, 5));
  ev(auth_complete(0x00));
  got = take_sec();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].event, BTA_DM_AUTH_CMPL_EVT);
  EXPECT_TRUE(got[0].data.auth_cmpl.success);
  EXPECT_TRUE(got[0].data.auth_cmpl.key_present);
  EXPECT_EQ(got[0].data.auth_cmpl.key_type, 5);
  EXPECT_EQ(memcmp(got[0].data.auth_cmpl.key, kKey, LINK_KEY_LEN), 0);
  no_secret_in_log(kKeyTexts);
  no_secret_in_log({"123456"});
}

// What an answered bond request leaves: the event sent at once, and the
// security record.
struct BondCase {
  const char *name;
  int result;  // -1: the link manager's own answer
  bool link_up;
  bool callback;
  bool event;
  bool success;
  bool record_kept;
  bool remove_pending;
};

// Each case starts from a stored record with a key, forces a bond result, and checks the immediate
// event together with what becomes of the record.
class DmBondResultTest : public DmReqTest, public ::testing::WithParamInterface<BondCase> {};

TEST_P(DmBondResultTest, RecordAndEvent) {
  const BondCase &c = GetParam();
  stored_device(kPeer, 0);
  if (c.link_up) linked_peer(kPeer, kHandle, true);
  // The callback is removed after the link is set up, so the set-up runs as usual and just the
  // bond request meets a null callback.
  if (!c.callback) rig_.run([] { bta_dm_cb.p_sec_cback = nullptr; });
  g_bond_result = c.result;
  bond(kPeer);
  const std::vector<Sec> got = take_sec();
  if (c.event) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, BTA_DM_AUTH_CMPL_EVT);
    EXPECT_EQ(got[0].data.auth_cmpl.success, c.success);
    // The reason is 1 in every one of these events, including the successful one, so success is
    // the field that tells the outcome.
    EXPECT_EQ(got[0].data.auth_cmpl.fail_reason, 1);
    EXPECT_FALSE(got[0].data.auth_cmpl.key_present);
    EXPECT_EQ(memcmp(got[0].data.auth_cmpl.bd_addr, kPeer, BD_ADDR_LEN), 0);
  } else {
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(has_record(kPeer), c.record_kept);
  EXPECT_EQ(remove_pending(kPeer), c.remove_pending);
  if (c.remove_pending) {
    // A record whose peer still has a link is only marked for removal. The disconnection has to
    // come before the record disappears.
    ev(disconnection_complete(kHandle, 0x13));
    EXPECT_FALSE(has_record(kPeer)) << "removed with the link";
  }
}

// Results 3 and 7 drop the record, 0 and 6 keep it. With a link up, result 3 turns into a pending
// removal. Without a callback even result 3 leaves the record alone and sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Results, DmBondResultTest,
    ::testing::Values(BondCase{"Success", 0, false, true, true, true, true, false},
                      BondCase{"BusyWithAnotherDevice", 6, false, true, true, false, true, false},
                      BondCase{"NoResources", 3, false, true, true, false, false, false},
                      BondCase{"UnknownAddress", 7, false, true, true, false, false, false},
                      BondCase{"NoResourcesWhileLinked", 3, true, true, true, false, true, true},
                      BondCase{"NoCallback", 3, false, false, false, false, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DmReqTest, BondRequestForAPairedConnectedPeerSucceedsAtOnce) {
  stored_device(kPeer, 0);
  linked_peer(kPeer, kHandle, true);
  // Marks the link as already authenticated. Together with the stored key this makes the link
  // manager itself answer success, with g_bond_result left at -1, so no pairing is started.
  rig_.run([] { btm_find_dev(kPeer)->sec_flags |= BTM_SEC_AUTHENTICATED; });
  bond(kPeer);
  const std::vector<Sec> got = take_sec();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, BTA_DM_AUTH_CMPL_EVT);
  EXPECT_TRUE(got[0].data.auth_cmpl.success);
  EXPECT_EQ(got[0].data.auth_cmpl.fail_reason, 1);
  EXPECT_STREQ(got[0].data.auth_cmpl.bd_name, "Phone");
  EXPECT_TRUE(has_record(kPeer));
  EXPECT_FALSE(remove_pending(kPeer));
}

// Another device pairing: the link manager answers 6 before it looked at
// the requested device, whose record and key must stay.
TEST_F(DmReqTest, BondRequestDuringAnotherPairingKeepsTheRequestedDevicesKey) {
  stored_device(kThird, 0);
  linked_peer(kPeer, kHandle, false);
  bond(kPeer);
  sent();
  // No result yet shows that the first bond is still open; otherwise the second request would not
  // meet a pairing in progress.
  ASSERT_TRUE(take_sec().empty());
  bond(kThird);
  const std::vector<Sec> got = take_sec();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].data.auth_cmpl.success);
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kThird);
    // The assertion leaves the lambda before the pointer is used, so a deleted record shows as a
    // failure and not as a crash.
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_EQ(memcmp(p->link_key, kKey, LINK_KEY_LEN), 0);
  });
  no_secret_in_log(kKeyTexts);
}

// ---- Bond cancel ----

struct CancelCase {
  const char *name;
  int setup;  // 0 no bonding, 1 bonding over a link, 2 waiting for the PIN, 3 fetching the name without a link
  bool callback;
  std::vector<uint8_t> results;  // of BTA_DM_BOND_CANCEL_CMPL_EVT
};

class DmBondCancelTest : public DmReqTest, public ::testing::WithParamInterface<CancelCase> {};

// Brings the bond to the stage under test, discards what that produced, then cancels. Whatever
// arrives afterwards must be a cancel result.
TEST_P(DmBondCancelTest, CancelResult) {
  const CancelCase &c = GetParam();
  switch (c.setup) {
    case 1:
      linked_peer(kPeer, kHandle, true);
      bond(kPeer);
      break;
    case 2:
      linked_peer(kPeer, kHandle, false);
      bond(kPeer);
      // A link key request followed by a PIN request leaves the pairing waiting for the user's
      // reply.
      ev(addr_event(0x17, kPeer));
      ev(addr_event(0x16, kPeer));
      break;
    case 3:
      bond(kPeer);
      break;
    default:
      break;
  }
  sent();
  take_sec();
  if (!c.callback) rig_.run([] { bta_dm_cb.p_sec_cback = nullptr; });
  bond_cancel(kPeer);
  // Answers the commands the cancel sent and dispatches the resulting messages, so a result that
  // depends on them is counted too.
  sent();
  std::vector<uint8_t> results;
  for (const Sec &s : take_sec()) {
    EXPECT_EQ(s.event, BTA_DM_BOND_CANCEL_CMPL_EVT);
    results.push_back(s.data.bond_cancel_cmpl.result);
  }
  EXPECT_EQ(results, c.results);
}

// Two cases expect no event, for different reasons: a cancel that was merely started has no result
// yet, and without a callback there is nobody to tell.
INSTANTIATE_TEST_SUITE_P(
    Results, DmBondCancelTest,
    ::testing::Values(CancelCase{"NoBonding", 0, true, {BTA_FAILURE}},
                      CancelCase{"OverALinkWeDidNotCreate", 1, true, {BTA_FAILURE}},
                      CancelCase{"WaitingForThePin", 2, true, {BTA_SUCCESS}},
                      CancelCase{"FetchingTheNameStarted", 3, true, {}},
                      CancelCase{"NoCallback", 0, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Replies ----

// Our legacy bonding over a link, the PIN request answered by the user.
struct PinCase {
  const char *name;
  bool accept;
  std::string answer;  // the command the controller receives
  uint8_t res;
  uint8_t len;
  bool has_pin;
};

class DmPinReplyTest : public DmReqTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(DmPinReplyTest, CarriesTheTrustedMask) {
  const PinCase &c = GetParam();
  // The stored trusted service is what the reply's mask must be built from: hands-free becomes
  // security service 29, so bit 29 of the first word.
  stored_device(kPeer, 1u << BTA_HFP_SERVICE_ID);
  linked_peer(kPeer, kHandle, false);
  bond(kPeer);
  ev(addr_event(0x17, kPeer));
  ev(addr_event(0x16, kPeer));
  sent();
  std::vector<Sec> got = take_sec();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, BTA_DM_PIN_REQ_EVT);

  tBTA_DM_MSG m{};
  memcpy(m.pin_reply.bd_addr, kPeer, BD_ADDR_LEN);
  m.pin_reply.accept = c.accept;
  // The PIN is filled in for the refusal as well. That case expects length 0 and no pointer, which
  // shows that accept alone decides whether the digits go further.
  m.pin_reply.pin_len = 4;
  memcpy(m.pin_reply.p_pin, "7391", 4);
  req([&] { bta_dm_pin_reply(&m); });
  EXPECT_EQ(sent(), (std::vector<std::string>{c.answer}));
  ASSERT_EQ(g_pin_replies.size(), 1u);
  EXPECT_EQ(g_pin_replies[0].res, c.res);
  EXPECT_EQ(g_pin_replies[0].len, c.len);
  EXPECT_EQ(g_pin_replies[0].has_pin, c.has_pin);
  EXPECT_EQ(g_pin_replies[0].mask, (std::vector<uint32_t>{1u << 29, 0, 0})) << "hands-free audio gateway";
  if (c.accept) {
    ev(key_notification(kPeer, 0));
    ev(auth_complete(0x00));
    got = take_sec();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().event, BTA_DM_AUTH_CMPL_EVT);
    EXPECT_TRUE(got.back().data.auth_cmpl.success);
  }
  // The PIN as typed and as the hex of its ASCII digits, with and without spaces.
  no_secret_in_log({"7391", "37 33 39 31", "37333931"});
  no_secret_in_log(kKeyTexts);
}

// PIN Code Request Reply has a fixed 16-byte PIN field, so the length 4 is followed by the four
// digits and twelve zero bytes. The refusal is a different command that carries just the address.
INSTANTIATE_TEST_SUITE_P(
    Replies, DmPinReplyTest,
    ::testing::Values(PinCase{"Accepted", true,
                              "0x040d " + kPw + " 04 37 33 39 31 00 00 00 00 00 00 00 00 00 00 00 00", BTM_SUCCESS,
                              4, true},
                      PinCase{"Refused", false, "0x040e " + kPw, BTM_NOT_AUTHORIZED, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Our Simple Pairing bonding over a link up to the reply the user gives.
struct ReplyCase {
  const char *name;
  uint8_t peer_io;     // the peer's IO capability
  uint8_t request;     // the controller's request event
  int action;          // 0 confirm, 1 passkey reply, 2 passkey cancel
  bool accept;
  std::string answer;  // the command the controller receives
};

class DmSpReplyTest : public DmReqTest, public ::testing::WithParamInterface<ReplyCase> {};

// Takes a Simple Pairing bond to the point where the user must act, then sends the chosen reply
// and expects exactly one command from it.
TEST_P(DmSpReplyTest, ReachesTheController) {
  const ReplyCase &c = GetParam();
  linked_peer(kPeer, kHandle, true);
  bond(kPeer);
  ev(addr_event(0x17, kPeer));
  ev(addr_event(0x31, kPeer));
  sent();
  ev(addr_event(0x32, kPeer, {c.peer_io, 0x00, 0x03}));
  // The confirmation request carries its number after the address: 0E 40 0A 00 is 0x000A400E, or
  // 671758. The passkey request consists of the address alone.
  ev(addr_event(c.request, kPeer, c.request == 0x33 ? Bytes{0x0E, 0x40, 0x0A, 0x00} : Bytes{}));  // 671758
  sent();
  const std::vector<Sec> got = take_sec();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().event, c.request == 0x33 ? BTA_DM_SP_CFM_REQ_EVT : BTA_DM_SP_PASSKEY_REQ_EVT);
  tBTA_DM_MSG m{};
  switch (c.action) {
    case 0:
      memcpy(m.confirm.bd_addr, kPeer, BD_ADDR_LEN);
      m.confirm.accept = c.accept;
      req([&] { bta_dm_confirm(&m); });
      break;
    case 1:
      memcpy(m.passkey_reply.bd_addr, kPeer, BD_ADDR_LEN);
      m.passkey_reply.accept = c.accept;
      // Set for the refused reply too, where the expected command contains no passkey.
      m.passkey_reply.passkey = 482913;
      req([&] { bta_dm_passkey_reply(&m); });
      break;
    default:
      memcpy(m.passkey_cancel.bd_addr, kPeer, BD_ADDR_LEN);
      req([&] { bta_dm_passkey_cancel(&m); });
      break;
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{c.answer}));
  no_secret_in_log({"482913", "671758"});
}

// Passkey 482913 is 0x00075E61, sent as 61 5e 07 00. Refusing and cancelling a passkey give the
// same negative reply, 0x042f.
INSTANTIATE_TEST_SUITE_P(
    Replies, DmSpReplyTest,
    ::testing::Values(ReplyCase{"ConfirmAccepted", 0x01, 0x33, 0, true, "0x042c " + kPw},
                      ReplyCase{"ConfirmRefused", 0x01, 0x33, 0, false, "0x042d " + kPw},
                      ReplyCase{"PasskeyAccepted", 0x02, 0x34, 1, true, "0x042e " + kPw + " 61 5e 07 00"},
                      ReplyCase{"PasskeyRefused", 0x02, 0x34, 1, false, "0x042f " + kPw},
                      ReplyCase{"PasskeyCancelled", 0x02, 0x34, 2, false, "0x042f " + kPw}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Device records and authorisation ----

TEST_F(DmReqTest, AddDeviceTurnsTheServiceMaskIntoTheLinkManagersThreeWords) {
  // Serial port (1), A2DP source (3, AVDTP 37), hands-free unit (24, 28),
  // HID device (30, 51): ids of both words the table reaches.
  const tBTA_SERVICE_MASK tm = (1u << BTA_SPP_SERVICE_ID) | (1u << BTA_A2DP_SOURCE_SERVICE_ID) |
                               (1u << BTA_HFP_HS_SERVICE_ID) | (1u << BTA_HIDD_SERVICE_ID);
  tBTA_DM_MSG m{};
  memcpy(m.add_dev.bd_addr, kPeer, BD_ADDR_LEN);
  m.add_dev.tm = tm;
  memcpy(m.add_dev.dc, kPhoneClass, 3);
  m.add_dev.dc_known = true;
  memcpy(m.add_dev.link_key, kKey, LINK_KEY_LEN);
  m.add_dev.link_key_known = true;
  m.add_dev.key_type = 4;
  // Nine characters without their terminator; the zeroed message supplies the zero that ends the
  // name.
  memcpy(m.add_dev.bd_name, "Car Phone", 9);
  req([&] { bta_dm_add_device(&m); });
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    ASSERT_NE(p, nullptr);
    // An id goes to word id / 32, bit id % 32. Ids 1 and 28 land in the first word, 37 in the
    // second as bit 5, and 51 in the second as bit 19; the third stays zero.
    EXPECT_EQ(words(p->trusted_mask), (std::vector<uint32_t>{(1u << 1) | (1u << 28), (1u << (37 - 32)) | (1u << (51 - 32)), 0}));
    EXPECT_EQ(memcmp(p->dev_class, kPhoneClass, 3), 0);
    EXPECT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_EQ(p->link_key_type, 4);
    EXPECT_STREQ(reinterpret_cast<const char *>(p->sec_bd_name), "Car Phone");
  });

  // Without the known flags, neither class nor key is taken.
  tBTA_DM_MSG bare{};
  memcpy(bare.add_dev.bd_addr, kPeer2, BD_ADDR_LEN);
  // The key bytes are present but link_key_known stays false, so the flag and not the content must
  // decide.
  memcpy(bare.add_dev.link_key, kKey, LINK_KEY_LEN);
  req([&] { bta_dm_add_device(&bare); });
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPeer2);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_EQ(words(p->trusted_mask), (std::vector<uint32_t>{0, 0, 0}));
  });
  no_secret_in_log(kKeyTexts);
}

struct AuthCase {
  const char *name;
  tBTA_SERVICE_ID service;
  tBTA_AUTH_RESP response;
  uint8_t answer;
  std::vector<uint32_t> mask;
};

class DmAuthReplyTest : public DmReqTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(DmAuthReplyTest, AnswerAndMask) {
  const AuthCase &c = GetParam();
  // The peer trusts the serial port beforehand, so bit 1 is in every expected mask. A reply must
  // add to the earlier trust and not replace it.
  stored_device(kPeer, 1u << BTA_SPP_SERVICE_ID);
  tBTA_DM_MSG m{};
  memcpy(m.auth_reply.bd_addr, kPeer, BD_ADDR_LEN);
  m.auth_reply.service = c.service;
  m.auth_reply.response = c.response;
  req([&] { bta_dm_auth_reply(&m); });
  ASSERT_EQ(g_auth_answers.size(), 1u);
  EXPECT_EQ(g_auth_answers[0].res, c.answer);
  EXPECT_EQ(g_auth_answers[0].mask, c.mask);
}

// Just the permanent answer widens the mask, by bit 28 for the hands-free unit or bit 37 - 32 = 5
// of the second word for the A2DP sink. A one-time or refused answer passes the old mask on, and
// service 40 adds no bit.
INSTANTIATE_TEST_SUITE_P(
    Responses, DmAuthReplyTest,
    ::testing::Values(AuthCase{"Permanent", BTA_HFP_HS_SERVICE_ID, BTA_DM_AUTH_PERM, 0, {(1u << 1) | (1u << 28), 0, 0}},
                      AuthCase{"PermanentInTheSecondWord", BTA_A2DP_SINK_SERVICE_ID, BTA_DM_AUTH_PERM, 0,
                               {1u << 1, 1u << (37 - 32), 0}},
                      AuthCase{"ThisTimeOnly", BTA_HFP_HS_SERVICE_ID, BTA_DM_AUTH_TEMP, 0, {1u << 1, 0, 0}},
                      AuthCase{"Refused", BTA_HFP_HS_SERVICE_ID, BTA_DM_AUTH_FAIL, 11, {1u << 1, 0, 0}},
                      AuthCase{"ServiceOutOfRange", 40, BTA_DM_AUTH_PERM, 0, {1u << 1, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Link policy of one link ----

TEST_F(DmReqTest, LinkPolicyOfAListedPeerReachesTheController) {
  linked_peer(kPeer, kHandle, true);
  tBTA_DM_MSG m{};
  memcpy(m.link_policy.bd_addr, kPeer, BD_ADDR_LEN);
  m.link_policy.policy_mask = BTM_LINK_POLICY_SNIFF;
  m.link_policy.set = false;
  req([&] { bta_dm_link_policy(&m); });
  // Write Link Policy Settings: handle(2) settings(2); the default 0x000F
  // less what the local controller lacks, less sniff.
  const std::vector<std::string> cleared = sent();
  // The first command is the one compared, after checking that there is one. Clearing sniff turns
  // 0x0005 into 0x0001, and setting it again below gives 0x0005 back.
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(cleared[0], "0x080d 42 00 01 00");
  m.link_policy.set = true;
  req([&] { bta_dm_link_policy(&m); });
  EXPECT_EQ(sent(), (std::vector<std::string>{"0x080d 42 00 05 00"}));
  // An unlisted peer: nothing.
  memcpy(m.link_policy.bd_addr, kPeer2, BD_ADDR_LEN);
  req([&] { bta_dm_link_policy(&m); });
  EXPECT_TRUE(sent().empty());
}

// ---- Encryption ----

TEST_F(DmReqTest, SecondEncryptionRequestForALinkIsAnsweredBusyAtOnce) {
  stored_device(kPeer, 0);
  linked_peer(kPeer, kHandle, true);
  tBTA_DM_MSG m{};
  memcpy(m.set_encryption.bd_addr, kPeer, BD_ADDR_LEN);
  m.set_encryption.transport = BT_TRANSPORT_BR_EDR;
  m.set_encryption.p_callback = enc_cback;
  req([&] { bta_dm_set_encryption(&m); });
  const std::vector<std::string> cmds = sent();
  EXPECT_FALSE(cmds.empty()) << "the link manager started the encryption";
  EXPECT_TRUE(g_enc.empty());
  req([&] { bta_dm_set_encryption(&m); });
  // The second request gets status 3 (busy) while the first is still waiting. The first caller's
  // callback must stay in place, because the completion below is still owed to it.
  EXPECT_EQ(g_enc, (std::vector<std::string>{"1 3"}));
  // The first one completes.
  ev(auth_complete(0x00));
  sent();
  // Authentication alone does not finish the request; the callback comes when the controller
  // reports encryption on for this handle.
  ev(encryption_change(0x00, kHandle, 0x01));
  EXPECT_EQ(g_enc, (std::vector<std::string>{"1 3", "1 0"}));
  // A link already encrypted is answered from within the request.
  req([&] { bta_dm_set_encryption(&m); });
  EXPECT_EQ(g_enc, (std::vector<std::string>{"1 3", "1 0", "1 0"}));
  // An unlisted peer and a request without callback: nothing.
  memcpy(m.set_encryption.bd_addr, kPeer2, BD_ADDR_LEN);
  req([&] { bta_dm_set_encryption(&m); });
  m.set_encryption.p_callback = nullptr;
  memcpy(m.set_encryption.bd_addr, kPeer, BD_ADDR_LEN);
  req([&] { bta_dm_set_encryption(&m); });
  // Still three entries, so neither of the last two requests reached a callback. The log lines
  // below tell which check stopped each.
  EXPECT_EQ(g_enc.size(), 3u);
  EXPECT_TRUE(log_.contains(" bta_dm_set_encryption Device not found/not connected"));
  EXPECT_TRUE(log_.contains("bta_dm_set_encryption callback is not provided"));
  no_secret_in_log(kKeyTexts);
}

TEST_F(DmReqTest, EncryptionResultsMapToTheDeviceManagersStatus) {
  linked_peer(kPeer, kHandle, true);
  // The link manager's result -> the callback's status.
  const std::vector<std::pair<tBTM_RESULT, tBTA_STATUS>> table = {
      {BTM_SUCCESS, BTA_SUCCESS},       {BTM_CMD_STARTED, BTA_FAILURE},    {BTM_BUSY, BTA_BUSY},
      {BTM_NO_RESOURCES, BTA_NO_RESOURCES}, {BTM_MODE_UNSUPPORTED, BTA_FAILURE}, {BTM_ILLEGAL_VALUE, BTA_FAILURE},
      {BTM_WRONG_MODE, BTA_WRONG_MODE}, {BTM_UNKNOWN_ADDR, BTA_FAILURE},   {BTM_NOT_AUTHORIZED, BTA_FAILURE}};
  // Success, busy, no resources and wrong mode keep a status of their own; the other five results,
  // a merely started command included, become BTA_FAILURE.
  for (const auto &[result, status] : table) {
    g_enc.clear();
    rig_.run([&] {
      // The callback is put back on each pass because bta_dm_encrypt_cback clears it: one request
      // gets one answer.
      bta_dm_find_peer_device(kPeer)->p_encrypt_cback = enc_cback;
      bta_dm_encrypt_cback(kPeer, BT_TRANSPORT_BR_EDR, nullptr, result);
      EXPECT_EQ(bta_dm_find_peer_device(kPeer)->p_encrypt_cback, nullptr);
    });
    EXPECT_EQ(g_enc, (std::vector<std::string>{"1 " + std::to_string(status)})) << int(result);
  }
  // No stored callback: nothing to call.
  g_enc.clear();
  rig_.run([] { bta_dm_encrypt_cback(kPeer, BT_TRANSPORT_BR_EDR, nullptr, BTM_SUCCESS); });
  EXPECT_TRUE(g_enc.empty());
}

// ---- Signal strength ----

class DmSignalTest : public DmReqTest {
 protected:
  // Answers the link reads with Command Complete (RSSI -<handle low byte>,
  // quality 100 + <handle low byte>), the rest with Command Status, until
  // none is left; returns the reads as "rssi 42", "lq 43".
  std::vector<std::string> answer_reads() {
    // The loop goes on until a pass finds no commands, because answering one read can make the
    // device manager send the next.
    std::vector<std::string> reads;
    for (;;) {
      std::vector<Bytes> cmds = rig_.take_sent();
      if (cmds.empty()) break;
      for (const Bytes &c : cmds) {
        const uint16_t op = qxtest::cmd_opcode(c);
        if ((op == kReadRssi || op == kGetLinkQuality) && c.size() >= 5) {
          // A command is opcode (2 bytes), length (1), then the handle, so c[3] and c[4] are the
          // handle's low and high bytes. The size check covers both.
          const uint8_t h = c[3];
          const bool rssi = op == kReadRssi;
          reads.push_back((rssi ? "rssi " : "lq ") + hex(Bytes{h}));
          // Handle 0x42 is 66, so its RSSI is -66, sent as the byte 0xBE, and its link quality is
          // 166. Every value can thus be traced back to the link it was read from.
          const uint8_t value = rssi ? static_cast<uint8_t>(-h) : static_cast<uint8_t>(100 + h);
          rig_.event(qxtest::hci_command_complete(op, {0x00, h, c[4], value}));
        } else {
          rig_.event(qxtest::hci_command_status(op, 0x00));
        }
        // Drained after each answer and not at the end, so that follow-up reads are already queued
        // when the loop looks again.
        rig_.run(dm_mailbox_drain);
      }
    }
    return reads;
  }
  // The signal-strength events as "rssi <last address byte> <value>".
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const Sec &s : take_sec()) {
      if (s.event != BTA_DM_SIG_STRENGTH_EVT) continue;
      const tBTA_DM_SIG_STRENGTH &g = s.data.sig_strength;
      // Each event is expected to hold one kind of value, so the mask is compared whole to choose
      // which field to read.
      if (g.mask == BTA_SIG_STRENGTH_RSSI_MASK)
        out.push_back("rssi " + std::to_string(g.bd_addr[3]) + " " + std::to_string(g.rssi_value));
      else
        out.push_back("lq " + std::to_string(g.bd_addr[3]) + " " + std::to_string(g.link_quality_value));
    }
    // Sorted so that tests compare which values were reported, without depending on the order of
    // the two kinds.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A period is given in seconds: 3 makes the timer run for 3000 ms. A period of 0 means one round
  // and no timer.
  void start(tBTA_SIG_STRENGTH_MASK mask, uint16_t period) {
    tBTA_DM_MSG m{};
    m.sig_strength.mask = mask;
    m.sig_strength.period = period;
    m.sig_strength.start = true;
    req([&] { bta_dm_signal_strength(&m); });
  }
  // The period timer's timeout, -1 when it does not run.
  int32_t timer_ms() {
    int32_t ms = -1;
    rig_.run([&] {
      GKI_TIMER_ENTRY *t = &bta_dm_cb.signal_strength_timer;
      if (std::find(g_timers.begin(), g_timers.end(), t) != g_timers.end()) ms = t->ticks_initial;
    });
    return ms;
  }
  void fire_timer() {
    rig_.run([] {
      GKI_TIMER_ENTRY *t = &bta_dm_cb.signal_strength_timer;
      // The timer is taken off the list before its callback runs. The callback starts it again for
      // the next period, and an erase afterwards would throw that new start away.
      std::erase(g_timers, t);
      t->p_cback(t);
      dm_mailbox_drain();
    });
  }
  // The order matters to tests that edit the list: kPeer is listed first and kPeer2 second.
  void two_links() {
    linked_peer(kPeer, kHandle, true);
    linked_peer(kPeer2, kHandle2, true);
  }
  const std::vector<std::string> kBoth = {"lq 1 166", "lq 2 167", "rssi 1 -66", "rssi 2 -67"};
};

TEST_F(DmSignalTest, TwoLinksAreBothReadEachPeriodForBothKinds) {
  two_links();
  start(BTA_SIG_STRENGTH_RSSI_MASK | BTA_SIG_STRENGTH_LINK_QUALITY_MASK, 3);
  std::vector<std::string> reads = answer_reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"lq 42", "lq 43", "rssi 42", "rssi 43"}));
  EXPECT_EQ(reported(), kBoth);
  EXPECT_EQ(timer_ms(), 3000);
  fire_timer();
  answer_reads();
  EXPECT_EQ(reported(), kBoth) << "the next period reads both again";
  EXPECT_EQ(timer_ms(), 3000);

  // Stopped: no timer, no more reads.
  tBTA_DM_MSG stop{};
  // A zeroed message has start false, which is the stop request.
  req([&] { bta_dm_signal_strength(&stop); });
  EXPECT_EQ(timer_ms(), -1);
  EXPECT_TRUE(answer_reads().empty());
}

TEST_F(DmSignalTest, APeerWithoutALinkIsSkippedAndAFailedReadPassesOn) {
  two_links();
  // A listed peer whose link the link manager no longer has, between them.
  rig_.run([] {
    tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
    // Moves kPeer2 to the third place and puts kThird, marked connected but without any link, in
    // the second. The round then has to step over it to reach kPeer2.
    list.peer_device[2] = list.peer_device[1];
    list.peer_device[1] = tBTA_DM_PEER_DEVICE{};
    memcpy(list.peer_device[1].peer_bdaddr, kThird, BD_ADDR_LEN);
    list.peer_device[1].conn_state = BTA_DM_CONNECTED;
    list.count = 3;
  });
  start(BTA_SIG_STRENGTH_RSSI_MASK, 1);
  std::vector<std::string> reads;
  // The first read fails at the controller: no event, the next peer is read.
  std::vector<Bytes> cmds = rig_.take_sent();
  // One command only: the reads of a round go out one after another, each waiting for the one
  // before.
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(qxtest::cmd_opcode(cmds[0]), kReadRssi);
  // Answered by hand because answer_reads() always reports success. The non-zero status must
  // produce no event for kPeer and yet let the round continue to handle 0x43.
  rig_.event(qxtest::hci_command_complete(kReadRssi, {0x02, cmds[0][3], cmds[0][4], 0x00}));
  rig_.run(dm_mailbox_drain);
  EXPECT_EQ(answer_reads(), (std::vector<std::string>{"rssi 43"}));
  EXPECT_EQ(reported(), (std::vector<std::string>{"rssi 2 -67"}));
}

TEST_F(DmSignalTest, PeriodZeroReadsOnceWithoutTimer) {
  two_links();
  start(BTA_SIG_STRENGTH_LINK_QUALITY_MASK, 0);
  std::vector<std::string> reads = answer_reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"lq 42", "lq 43"}));
  EXPECT_EQ(reported(), (std::vector<std::string>{"lq 1 166", "lq 2 167"}));
  // The round was complete, with both links read, and still nothing was scheduled to repeat it.
  EXPECT_EQ(timer_ms(), -1);
}

TEST_F(DmSignalTest, ASingleReadReadsThatPeerAlone) {
  two_links();
  tBTA_DM_MSG one{};
  memcpy(one.rssi_link.bd_addr, kPeer2, BD_ADDR_LEN);
  // The two single-read requests share the message's rssi_link address; which value is read
  // depends on the function called. Here kPeer2 gives its RSSI and kPeer its link quality.
  req([&] { bta_dm_signal_strength_rssi(&one); });
  memcpy(one.rssi_link.bd_addr, kPeer, BD_ADDR_LEN);
  req([&] { bta_dm_signal_strength_link(&one); });
  std::vector<std::string> reads = answer_reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"lq 42", "rssi 43"}));
  EXPECT_EQ(reported(), (std::vector<std::string>{"lq 1 166", "rssi 2 -67"}));
  EXPECT_EQ(timer_ms(), -1);
}

TEST_F(DmSignalTest, APeriodWhileAReadIsOutStartsTheRoundWhenItIsAnswered) {
  two_links();
  // A single read is out when the period starts.
  tBTA_DM_MSG one{};
  memcpy(one.rssi_link.bd_addr, kPeer2, BD_ADDR_LEN);
  req([&] { bta_dm_signal_strength_rssi(&one); });
  start(BTA_SIG_STRENGTH_RSSI_MASK, 5);
  // The first 43 answers the single read. The round then starts from the beginning of the list
  // with 42 and 43, so kPeer2 is read twice and reported twice.
  EXPECT_EQ(answer_reads(), (std::vector<std::string>{"rssi 43", "rssi 42", "rssi 43"}));
  EXPECT_EQ(reported(), (std::vector<std::string>{"rssi 1 -66", "rssi 2 -67", "rssi 2 -67"}));
}

}  // namespace
}  // namespace acltest
