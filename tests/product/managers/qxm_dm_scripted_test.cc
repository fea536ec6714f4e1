// ctest: LABELS=tsan TIMEOUT=300
// The adapter and device managers on the stack they brought up themselves,
// over a scripted controller that plays the devices around the head unit
// (product_dm_world.h): passkey entry answered by the application's typed
// text and passkey notification shown to it, as the controller sees the
// answers; a bond the phone removed ending at the head unit when its stale
// key fails to authenticate; another bond's removal leaving a pairing in
// progress protected; and the inquiry's results as the application
// hears them: a device without a name only once its name is known, the any
// address never, a device found twice once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_record.h"
#include "btif_config.h"
#include "btif_product_config.h"
#include "btif_storage.h"
#include "btm_api.h"
#include "placeholder_calls.h"
#include "product_dm_world.h"
#include "stack_host.h"
#include "thread_timers.h"
#include "qxm_am.h"
#include "qxm_dm.h"

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

constexpr uint8_t kIoDisplayOnly = 0x00;
constexpr uint8_t kIoKeyboardOnly = 0x02;
constexpr uint8_t kAuthGeneralBondingMitm = 0x05;

struct Peer {
  BD_ADDR addr;
  std::string text;
};
Peer peer(uint8_t last) {
  Peer p{{0x00, 0x1B, 0xDC, 0x0A, 0x0B, last}, {}};
  p.text = AppRecord::text(p.addr);
  return p;
}

class ProductPairing : public ProductDmWorld {
 protected:
  // The device's pairing over its link up to its User Passkey Request
  // (0x34: bd_addr(6)), which reaches the application.
  void passkey_entry_asked(const Peer &p) {
    peer_link(p.addr);
    peer_io_exchange(p.addr, kIoDisplayOnly, kAuthGeneralBondingMitm);
    addr_event(0x34, p.addr);
    auto ask = app_.wait_event("SspRequest", {});
    ASSERT_TRUE(ask.has_value()) << log_.dump();
    bool seen = false;
    for (const AppEvent &e : app_.events_of("SspRequest"))
      if (e.peer == p.text) {
        EXPECT_EQ(e.values[1], 0) << "no passkey to show";
        EXPECT_EQ(e.values[2], 0) << "entry, not notification";
        seen = true;
      }
    ASSERT_TRUE(seen) << p.text;
  }
};

// The typed text becomes the passkey of User Passkey Request Reply (0x042e:
// bd_addr(6) passkey(4)); a text shorter than six characters is a Negative
// Reply (0x042f: bd_addr(6)).
TEST_F(ProductPairing, PasskeyEntryAnswersTheControllerWithTheTypedDigits) {
  struct Row {
    uint8_t last;
    const char *typed;
    std::string sent;  // after the opcode and the address
    const char *what;
  };
  const Row rows[] = {
      {0x01, "123456", " " + hex(le32(123456)), "six digits"},
      {0x02, "12a456", " " + hex(le32(120456)), "a letter counts 0 at its place"},
      {0x03, "12345", "", "five characters refused"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const Peer p = peer(r.last);
    app_.clear();
    passkey_entry_asked(p);
    if (HasFatalFailure()) return;
    ASSERT_EQ(QXMDM_PinReply(&p.addr, 1, 6, r.typed), 0);
    const std::string expected = r.sent.empty() ? "042f: " + wire(p.addr) : "042e: " + wire(p.addr) + r.sent;
    EXPECT_TRUE(wait_command(expected)) << commands_text();
    EXPECT_EQ(count_opcode(r.sent.empty() ? 0x042E : 0x042F), 0u) << commands_text();
    auto bonding = app_.wait_event("PairStates", {1});
    ASSERT_TRUE(bonding.has_value());
    EXPECT_EQ(bonding->peer, p.text);
    link_lost(p.addr);
    settle();
    forget_commands();
  }
  for (const char *secret : {"123456", "120456", "12a456"}) EXPECT_FALSE(log_.contains(secret)) << secret;
}

// User Passkey Notification (0x3b: bd_addr(6) passkey(4)): the application
// is shown the passkey to type on the phone, and nothing is sent for it; the
// passkey is in no log line.
TEST_F(ProductPairing, PasskeyNotificationShowsThePasskeyToTheApplicationOnly) {
  const Peer p = peer(0x04);
  peer_link(p.addr);
  peer_io_exchange(p.addr, kIoKeyboardOnly, kAuthGeneralBondingMitm);
  forget_commands();
  addr_event(0x3B, p.addr, le32(482913));
  auto shown = app_.wait_event("SspRequest", {});
  ASSERT_TRUE(shown.has_value()) << log_.dump();
  EXPECT_EQ(shown->peer, p.text);
  EXPECT_EQ(shown->values[1], 482913);
  EXPECT_EQ(shown->values[2], 1) << "a notification";
  settle();
  for (uint16_t op : {0x042C, 0x042D, 0x042E, 0x042F}) EXPECT_EQ(count_opcode(op), 0u) << commands_text();
  EXPECT_FALSE(log_.contains("482913")) << log_.dump();
  auto bonding = app_.wait_event("PairStates", {1});
  ASSERT_TRUE(bonding.has_value());
  EXPECT_EQ(bonding->peer, p.text);
}

// A phone bonded before, whose key the head unit keeps.
class ProductStaleBond : public ProductDmWorld {
 protected:
  void before_enable() override {
    static const uint8_t kKey[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                  0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    ASSERT_EQ(btif_storage_add_bonded_device(phone_.addr, kKey, 0, 4), BT_STATUS_SUCCESS);
    ASSERT_TRUE(QXBT_set_Adpter_config_str("LastConnect", "00:1B:DC:0A:0B:31"));
    ASSERT_TRUE(QXBT_set_Device_config_int(&phone_.addr, "InCallResp", 1));
    ASSERT_TRUE(QXBT_set_Device_config_int(&phone_.addr, "ProfileEnable", 0x3));
  }
  Peer phone_ = peer(0x31);
};

// The phone removed its bond; the head unit, securing the link, offers its
// stale key and the controller reports the authentication failed (0x05).
// The bond ends at the head unit: the key, "LastConnect" naming the phone
// and its device keys go, the phonebook's command 73 deletes its data, and
// the application hears the bond's end.
TEST_F(ProductStaleBond, AFailedAuthenticationWithTheStaleKeyEndsTheBondAtTheHeadUnit) {
  PlaceholderCalls calls;
  peer_link(phone_.addr);
  forget_commands();
  ASSERT_TRUE(run_on_stack([&] { BTM_SetEncryption(phone_.addr, BT_TRANSPORT_BR_EDR, nullptr, nullptr); }));
  ASSERT_TRUE(wait_opcode(0x0411)) << "Authentication Requested: " << commands_text();
  addr_event(0x17, phone_.addr);  // Link Key Request
  ASSERT_TRUE(wait_opcode(0x040B)) << "the stale key offered: " << commands_text();
  authentication_complete(phone_.addr, 0x05);
  auto gone = app_.wait_event("PairStates", {0});
  ASSERT_TRUE(gone.has_value()) << log_.dump();
  EXPECT_EQ(gone->peer, phone_.text);
  settle();
  EXPECT_EQ(QXBT_get_Device_config_exist(&phone_.addr, "LinkKey"), 0);
  char text[32];
  int size = sizeof text;
  EXPECT_EQ(QXBT_get_Adpter_config_str("LastConnect", text, &size), 0);
  for (const char *key : {"ProfileEnable", "InCallResp"})
    EXPECT_EQ(QXBT_get_Device_config_exist(&phone_.addr, key), 0) << key;
  EXPECT_GE(calls.count("pbap_command", 73), 1u);
}

// Another phone pairs while the application removes the stored bond: the
// removal's bond-state report names the stored phone, and the pairing in
// progress stays protected (its bond cannot be removed meanwhile).
TEST_F(ProductStaleBond, RemovingAnotherBondLeavesThePairingInProgressProtected) {
  const Peer pairing = peer(0x32);
  peer_link(pairing.addr);
  peer_io_exchange(pairing.addr, kIoDisplayOnly, kAuthGeneralBondingMitm);
  addr_event(0x34, pairing.addr);
  auto bonding = app_.wait_event("PairStates", {1});
  ASSERT_TRUE(bonding.has_value()) << log_.dump();
  ASSERT_EQ(bonding->peer, pairing.text);
  EXPECT_EQ(QXMDM_DeletePairedDevice(&pairing.addr), 4);

  ASSERT_EQ(QXMDM_DeletePairedDevice(&phone_.addr), 0);
  auto gone = app_.wait_event("PairStates", {0});
  ASSERT_TRUE(gone.has_value()) << log_.dump();
  EXPECT_EQ(gone->peer, phone_.text);
  settle();
  EXPECT_EQ(QXMDM_DeletePairedDevice(&pairing.addr), 4) << "still being paired";
  ASSERT_EQ(QXMDM_PinReply(&pairing.addr, 1, 6, "135790"), 0);
  EXPECT_TRUE(wait_command("042e: " + wire(pairing.addr) + " " + hex(le32(135790)))) << commands_text();
}

class ProductInquiry : public ProductDmWorld {
 protected:
  std::vector<AppEvent> found() {
    std::vector<AppEvent> out;
    for (const AppEvent &e : app_.events_of("InquiryStates"))
      if (e.values[0] == 1) out.push_back(e);
    return out;
  }
  static std::string name_of(const AppEvent &e) {
    return std::string(reinterpret_cast<const char *>(e.entry->name), e.entry->name_len);
  }
};

TEST_F(ProductInquiry, ResultsReachTheApplicationOnceEachWithTheirNames) {
  const Peer named = peer(0x21), nameless = peer(0x22);
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  constexpr uint32_t kCod = 0x5A020C;
  ASSERT_EQ(QXMAM_SetInquiryTimeout(60), 0);
  ASSERT_EQ(QXMAM_InquiryDevice(1), 0);
  ASSERT_TRUE(wait_opcode(0x0401)) << commands_text();
  ASSERT_TRUE(app_.wait_event("InquiryStates", {0}).has_value()) << log_.dump();

  // First round: a named device twice, the any address with a name, and a
  // device without one.
  extended_inquiry_result(named.addr, kCod, -60, "Named phone");
  extended_inquiry_result(named.addr, kCod, -61, "Named phone");
  extended_inquiry_result(any, kCod, -50, "Nobody");
  inquiry_result(nameless.addr, kCod, -70);
  ASSERT_TRUE(app_.wait_for("InquiryStates", 2)) << log_.dump();
  settle();
  std::vector<AppEvent> seen = found();
  ASSERT_EQ(seen.size(), 1u) << "the named device once; nothing without a name or from the any address";
  EXPECT_EQ(seen[0].peer, named.text);
  EXPECT_EQ(name_of(seen[0]), "Named phone");
  EXPECT_EQ(seen[0].entry->class_of_device, kCod);
  EXPECT_EQ(seen[0].entry->rssi, 256u - 60u);

  // The stack's inquiry ends; its name requests learn the nameless device's
  // name, and the product's inquiry starts the stack's again.
  inquiry_complete();
  ASSERT_TRUE(wait_until([&] {
    for (const std::string &c : commands())
      if (c.rfind("0419: " + wire(nameless.addr), 0) == 0) return true;
    return false;
  })) << commands_text();
  ASSERT_TRUE(wait_opcode(0x0401, 2)) << commands_text();

  // Second round: the nameless device again, now known by its name; the
  // named one again.
  inquiry_result(nameless.addr, kCod, -70);
  extended_inquiry_result(named.addr, kCod, -60, "Named phone");
  ASSERT_TRUE(wait_until([&] { return found().size() >= 2; })) << log_.dump();
  settle();
  seen = found();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].peer, nameless.text);
  EXPECT_EQ(name_of(seen[1]), "Phone");
  EXPECT_EQ(seen[1].entry->rssi, 256u - 70u);

  ASSERT_EQ(QXMAM_InquiryDevice(0), 0);
  ASSERT_TRUE(app_.wait_event("InquiryStates", {2}).has_value()) << log_.dump();
  EXPECT_TRUE(wait_opcode(0x0402)) << "the stack's inquiry cancelled: " << commands_text();
  for (const AppEvent &e : found()) EXPECT_NE(e.peer, "ff:ff:ff:ff:ff:ff");
}

}  // namespace
