// ctest: LABELS=tsan TIMEOUT=600
// Bonding at the HAL with the stack up on a scripted controller: the
// controller plays the pairing (PIN Code Request, IO capabilities, User
// Confirmation Request, passkeys, Link Key Notification, Authentication
// Complete with its reason, Connection Complete with a status), and each case
// reads what the product was told (bond states, PIN and SSP requests), what
// the store kept, and what the controller received (negative replies,
// Disconnect, Create Connection).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bt_status.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_profile_queue.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"
#include "thread_timers.h"

// The recreate window's two waits (btif_dm_bond.cc).
extern GKI_TIMER_ENTRY tle_dm_create_bond;
extern GKI_TIMER_ENTRY tle_dm_cancel_recreate_bond;

namespace {

using namespace qxtest;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};
constexpr uint8_t kKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
// The key in both byte orders and the numbers the pairings show, none of
// which may reach a log line.
const std::vector<std::string> kSecrets = {"a0 a1 a2", "a0a1a2", "A0A1A2", "af ae ad", "afaead", "AFAEAD",
                                           "123456", "654321", "7391"};

constexpr uint32_t kCodPhone = 0x5A020C;
constexpr uint32_t kCodMouse = 0x000580;

class HalBondTest : public HalDmWorld {
 protected:
  void TearDown() override {
    const std::string all = log_.dump();
    for (const std::string &s : kSecrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " logged";
    HalDmWorld::TearDown();
  }

  static BD_ADDR &mut(const BD_ADDR a) {
    static thread_local BD_ADDR copy;
    memcpy(copy, a, BD_ADDR_LEN);
    return copy;
  }
  void store_bond(const BD_ADDR addr) {
    ASSERT_EQ(btif_storage_add_bonded_device(mut(addr), kKey, 0, 4), BT_STATUS_SUCCESS);
  }
  void store_class(const BD_ADDR addr, uint32_t cod) {
    bt_prop_record_t prop{BT_PROPERTY_CLASS_OF_DEVICE, sizeof(cod), &cod};
    ASSERT_EQ(btif_storage_set_remote_device_property(mut(addr), &prop), BT_STATUS_SUCCESS);
  }
  // Waits for the next bond report and returns every one so far.
  std::vector<HalEvent> after_bond_reports(size_t count) {
    EXPECT_TRUE(wait_bond_states(count)) << ::testing::PrintToString(bond_states()) << "\n" << commands_text();
    settle();
    return bond_states();
  }
  std::vector<HalEvent> ssp_requests() { return HalRecorder::events_of("ssp_request_cb"); }
  std::vector<HalEvent> pin_requests() { return HalRecorder::events_of("pin_request_cb"); }

  // A Simple Pairing over the link that is up, to the User Confirmation
  // Request: the peer's pairing (incoming) or this side's bond.
  void pair_to_confirmation(bool incoming, uint8_t peer_io, uint8_t peer_auth, uint32_t value,
                            uint32_t cod = kCodPhone) {
    incoming_link(kPeer, cod);
    if (incoming) {
      peer_ssp_to_confirmation(kPeer, peer_io, peer_auth, value);
    } else {
      create_bond_over_link(kPeer);
      ssp_to_confirmation(kPeer, peer_io, peer_auth, value);
    }
  }
  // This side's bond with a legacy device, to the product's PIN request.
  void legacy_bond_to_pin_request() {
    play_legacy_devices();
    incoming_link(kPeer);
    create_bond_over_link(kPeer);
    addr_event(0x17, kPeer);
    addr_event(0x16, kPeer);  // PIN Code Request
    ASSERT_TRUE(HalRecorder::wait_for_slot("pin_request_cb", 1, kWaitMs)) << commands_text();
  }

  // This side's bond over the link that is up, to the Authentication
  // Requested it starts.
  void create_bond_over_link(const BD_ADDR addr) {
    ASSERT_EQ(btif_dm_create_bond(addr, 1), BT_STATUS_SUCCESS);
    ASSERT_TRUE(wait_bond_states(1));
    ASSERT_TRUE(wait_command("0411: " + wire_handle(addr))) << commands_text();
  }
};

// ---- Bonding from start to end --------------------------------------------

TEST_F(HalBondTest, BondingWithoutALinkPagesPairsStoresTheKeyAndEndsBondedAfterTheServices) {
  ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_opcode(0x0405)) << "paged: " << commands_text();
  ASSERT_TRUE(wait_command("0411: " + wire_handle(kPeer))) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
  ssp_to_confirmation(kPeer, 1, 0x03, 123456);
  // Locally started: dedicated bonding with MITM protection, whatever was
  // proposed.
  EXPECT_EQ(count_command("042b: " + wire(kPeer) + " 01 00 03"), 1u) << commands_text();
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(ssp_requests(), (std::vector<HalEvent>{{"ssp_request_cb", addr_vec(kPeer),
                                                    {0x1F00, 0, 123456}}})) << "no class known: unclassified";
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 1, 0), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("042c: " + wire(kPeer))) << commands_text();
  ssp_finish(kPeer, kKey, 5);
  refuse_service_search();
  const std::vector<HalEvent> states = after_bond_reports(2);
  EXPECT_EQ(states, (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
  EXPECT_TRUE(stored_key(kPeer));
  EXPECT_EQ(bond_record().state, 0u) << "the bond's record is cleared";
}


// A legacy bond: the PIN request reported once as BONDING (the bond's own
// report came first), the PIN sent with its length, the key and the PIN
// length stored.
TEST_F(HalBondTest, LegacyBondingReportsBondingOnceSendsThePinAndStoresItsLength) {
  legacy_bond_to_pin_request();
  EXPECT_EQ(pin_requests(), (std::vector<HalEvent>{{"pin_request_cb", addr_vec(kPeer), {static_cast<int>(kCodPhone), 0}}}));
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)}) << "two BONDING reports reach the product once";
  const uint8_t pin[4] = {'7', '3', '9', '1'};
  EXPECT_EQ(btif_dm_pin_reply(kPeer, 1, 4, pin), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("040d: " + wire(kPeer) + " 04 37 33 39 31 00 00 00 00 00 00 00 00 00 00 00 00"))
      << commands_text();
  link_key_notification(kPeer, kKey, 0);
  authentication_complete(kPeer, 0x00);
  refuse_service_search();
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
  char key[BD_ADDR_STR_SIZE];
  bd2str(kPeer, key);
  int pin_len = 0;
  EXPECT_TRUE(btif_config_get_int("Remote", key, "PinLength", &pin_len));
  EXPECT_EQ(pin_len, 4);
  EXPECT_TRUE(stored_key(kPeer));
}

// The product refuses a PIN without giving one: the refusal reaches the
// controller at once (the phone is not left waiting for the supervision to
// end it). An acceptance without a PIN is refused with nothing sent.
TEST_F(HalBondTest, APinRefusalWithoutAPinIsSentAtOnce) {
  legacy_bond_to_pin_request();
  EXPECT_EQ(btif_dm_pin_reply(kPeer, 1, 4, nullptr), BT_STATUS_FAIL);
  EXPECT_EQ(btif_dm_pin_reply(kPeer, 0, 0, nullptr), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("040e: " + wire(kPeer))) << commands_text();
  EXPECT_EQ(count_opcode(0x040D), 0u) << "the acceptance without a PIN sent nothing";
  authentication_complete(kPeer, 0x06);
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 1, 0, 1)}));
}

// At most 16 PIN bytes are read, sent and counted, whatever length the
// product gives.
TEST_F(HalBondTest, APinLongerThan16BytesIsCutTo16) {
  legacy_bond_to_pin_request();
  uint8_t long_pin[20];
  for (uint8_t i = 0; i < sizeof long_pin; ++i) long_pin[i] = static_cast<uint8_t>('a' + i);
  EXPECT_EQ(btif_dm_pin_reply(kPeer, 1, sizeof long_pin, long_pin), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("040d: " + wire(kPeer) + " 10 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70"))
      << commands_text();
  link_key_notification(kPeer, kKey, 0);
  authentication_complete(kPeer, 0x00);
  refuse_service_search();
  ASSERT_TRUE(wait_bond_states(2));
  char key[BD_ADDR_STR_SIZE];
  bd2str(kPeer, key);
  int pin_len = 0;
  EXPECT_TRUE(btif_config_get_int("Remote", key, "PinLength", &pin_len));
  EXPECT_EQ(pin_len, 16);
}

// ---- How a bond ends --------------------------------------------------------

struct ReasonCase {
  const char *name;
  uint8_t reason;
  int status;
  bool bond_removed;
  bool link_closed_by_hal;
  uint32_t peer_class;  // stored while the bond runs
};
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class HalBondReasonTest : public HalBondTest, public ::testing::WithParamInterface<ReasonCase> {};

// This side's bond over a link ends with the peer's Authentication Complete:
// NONE with the status of the reason, the stored bond removed where the
// reason says the key is bad (or the peer is a pointing device).
TEST_P(HalBondReasonTest, AuthenticationFailureEndsTheBondWithItsStatus) {
  const ReasonCase &c = GetParam();
  store_bond(kPeer);
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  if (c.peer_class != 0) store_class(kPeer, c.peer_class);
  forget_commands();
  authentication_complete(kPeer, c.reason);
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, c.status, 0, 1)}));
  EXPECT_EQ(stored_key(kPeer), !c.bond_removed);
  EXPECT_EQ(bond_record().state, 0u);
  if (c.link_closed_by_hal) {
    EXPECT_TRUE(wait_command("0406: " + wire_handle(kPeer) + " 13")) << commands_text();
  }
  EXPECT_EQ(count_opcode(0x0411), 0u) << "no retry: " << commands_text();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, HalBondReasonTest,
    ::testing::Values(ReasonCase{"AuthenticationFailure05Gives11AndRemoves", 0x05, 11, true, false, 0},
                      ReasonCase{"KeyMissing06Gives1AndRemoves", 0x06, 1, true, false, 0},
                      ReasonCase{"ConnectionTimeout08Gives9", 0x08, 9, false, false, 0},
                      ReasonCase{"AcceptTimeout10Gives14AndClosesTheLink", 0x10, 14, false, true, 0},
                      ReasonCase{"PairingNotAllowed18Gives12", 0x18, 12, false, false, 0},
                      ReasonCase{"LmpResponseTimeout22Gives11", 0x22, 11, false, false, 0},
                      ReasonCase{"OtherReasonGives1", 0x3D, 1, false, false, 0},
                      ReasonCase{"PointingDeviceHasItsBondRemovedFirst", 0x18, 12, true, false, kCodMouse}),
    [](const ::testing::TestParamInfo<ReasonCase> &info) { return info.param.name; });

// A page timeout is retried twice without a word to the product: two
// timeouts and then a page that answers end BONDED, three end NONE with 9
// and the stored bond removed.
TEST_F(HalBondTest, PageTimeoutsAreRetriedTwiceThenTheBondSucceeds) {
  queue_page_results({0x04, 0x04});
  ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("0411: " + wire_handle(kPeer))) << commands_text();
  EXPECT_EQ(count_opcode(0x0405), 3u) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)}) << "the retries are silent";
  ssp_to_confirmation(kPeer, 1, 0x03, 123456);
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 1, 0), BT_STATUS_SUCCESS);
  ssp_finish(kPeer, kKey, 5);
  refuse_service_search();
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
}

TEST_F(HalBondTest, ThreePageTimeoutsEndTheBondWith9AndRemoveTheStoredOne) {
  store_bond(kPeer);
  queue_page_results({0x04, 0x04, 0x04});
  ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 9, 0, 1)}));
  EXPECT_EQ(count_opcode(0x0405), 3u) << commands_text();
  EXPECT_FALSE(stored_key(kPeer));
  EXPECT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS) << "no bond left running";
  ASSERT_TRUE(wait_bond_states(3));
}

// ---- Keys kept ---------------------------------------------------------------

struct KeyCase {
  const char *name;
  bool incoming;      // the peer pairs; else this side bonds over the link
  uint8_t peer_io;
  uint8_t peer_auth;
  uint8_t key_type;
  bool stored;
  std::vector<int> final_report;  // status, state, locally initiated
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class HalBondKeyTest : public HalBondTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HalBondKeyTest, TheKeyIsKeptByItsTypeAndTheBondType) {
  const KeyCase &c = GetParam();
  pair_to_confirmation(c.incoming, c.peer_io, c.peer_auth, 123456);
  // Every case here is just-works and accepted without asking.
  ASSERT_TRUE(wait_command("042c: " + wire(kPeer))) << commands_text();
  simple_pairing_complete(kPeer);
  link_key_notification(kPeer, kKey, c.key_type);
  if (!c.incoming) authentication_complete(kPeer, 0x00);
  if (c.final_report[1] == BT_BOND_STATE_BONDED) refuse_service_search();
  const std::vector<HalEvent> states = after_bond_reports(2);
  ASSERT_EQ(states.size(), 2u) << ::testing::PrintToString(states);
  EXPECT_EQ(states[1], (HalEvent{"bond_state_changed_cb", addr_vec(kPeer), c.final_report}));
  EXPECT_EQ(stored_key(kPeer), c.stored);
  EXPECT_TRUE(ssp_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HalBondKeyTest,
    ::testing::Values(
        // Neither side asked for bonding: a temporary pairing.
        KeyCase{"TemporaryUnauthenticatedKeyIsNotKeptAndEndsNone", true, 3, 0x00, 4, false, {0, 0, 0}},
        KeyCase{"TemporaryUnauthenticatedP256KeyIsNotKept", true, 3, 0x00, 7, false, {0, 0, 0}},
        // The peer asked for bonding: a persistent one keeps any key.
        KeyCase{"PersistentUnauthenticatedKeyIsKept", true, 2, 0x02, 4, true, {0, 2, 0}},
        KeyCase{"PersistentUnauthenticatedP256KeyIsKept", true, 2, 0x04, 7, true, {0, 2, 0}},
        // This side's bond asks for bonding itself.
        KeyCase{"OwnBondKeepsAnUnauthenticatedKey", false, 3, 0x00, 4, true, {0, 2, 1}},
        // Authenticated and changed combination keys are kept whatever the
        // bond type.
        KeyCase{"AuthenticatedKeyIsKept", false, 3, 0x00, 5, true, {0, 2, 1}},
        KeyCase{"ChangedCombinationKeyIsKept", false, 3, 0x00, 6, true, {0, 2, 1}}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return info.param.name; });

// ---- The IO-capability exchange ----------------------------------------------

struct IoCase {
  const char *name;
  bool local_bond;  // this side's create_bond runs
  uint8_t peer_io;
  uint8_t peer_auth;
  std::string answer;  // our IO Capability Request Reply: io oob auth
};
void PrintTo(const IoCase &c, std::ostream *os) { *os << c.name; }

class HalBondIoTest : public HalBondTest, public ::testing::WithParamInterface<IoCase> {};

// What this side answers the controller's IO Capability Request with: for
// its own bond dedicated bonding with MITM; for the peer's pairing the
// peer's bonding wish, with MITM (the link manager proposes it).
TEST_P(HalBondIoTest, TheAuthenticationRequirementFollowsWhoStarted) {
  const IoCase &c = GetParam();
  incoming_link(kPeer);
  if (c.local_bond) {
    create_bond_over_link(kPeer);
    addr_event(0x17, kPeer);
    addr_event(0x31, kPeer);
  } else {
    addr_event(0x32, kPeer, {c.peer_io, 0x00, c.peer_auth});
    addr_event(0x31, kPeer);
  }
  ASSERT_TRUE(wait_opcode(0x042B)) << commands_text();
  EXPECT_EQ(count_command("042b: " + wire(kPeer) + " " + c.answer), 1u) << commands_text();
}

INSTANTIATE_TEST_SUITE_P(
    Requirements, HalBondIoTest,
    ::testing::Values(IoCase{"LocallyInitiated", true, 0, 0x00, "01 00 03"},
                      IoCase{"PeerWithoutBonding", false, 3, 0x00, "01 00 01"},
                      IoCase{"PeerDedicatedBonding", false, 0, 0x02, "01 00 03"},
                      IoCase{"PeerGeneralBondingWithMitm", false, 1, 0x05, "01 00 05"},
                      IoCase{"PeerGeneralBonding", false, 2, 0x04, "01 00 05"}),
    [](const ::testing::TestParamInfo<IoCase> &info) { return info.param.name; });

// The call-outs as the device manager calls them, for the proposals the link
// manager above does not make: an originator with or without MITM, and a
// peer pairing whose MITM comes from its display with yes/no alone.
TEST(HalBondIoCallouts, TheRequirementByOriginatorProposalAndPeerCapability) {
  struct Case {
    const char *name;
    uint8_t local_initiated;
    bool is_orig;
    uint8_t proposed;
    uint8_t peer_io;    // remembered from the peer's response
    uint8_t peer_auth;  // the same
    uint8_t want;
  };
  const Case cases[] = {
      {"LocallyInitiatedTakesDedicatedMitm", 1, true, 0x00, 0, 0x00, 0x03},
      {"OriginatorWithMitmTakesGeneralMitm", 0, true, 0x01, 0, 0x00, 0x05},
      {"OriginatorWithoutMitmKeepsItsProposal", 0, true, 0x00, 0, 0x00, 0x00},
      {"OriginatorDedicatedWithoutMitmKept", 0, true, 0x02, 0, 0x00, 0x02},
      {"PeerDisplayYesNoAddsMitm", 0, false, 0x00, 1, 0x02, 0x03},
      {"PeerDisplayOnlyAddsNone", 0, false, 0x00, 0, 0x04, 0x04},
      {"PeerBondingBitsOnlyAreTaken", 0, false, 0x00, 2, 0x07, 0x06},
      {"PeerWithoutBondingBitsIsNotRemembered", 0, false, 0x00, 1, 0x01, 0x00},
  };
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(&pairing_cb, 0, sizeof(pairing_cb));
    pairing_cb.is_local_initiated = c.local_initiated;
    btif_dm_proc_io_rsp(peer, c.peer_io, 0, c.peer_auth);
    uint8_t io = 1, oob = 0, auth = c.proposed;
    btif_dm_proc_io_req(peer, &io, &oob, &auth, c.is_orig);
    EXPECT_EQ(auth, c.want);
    EXPECT_EQ(io, 1) << "the IO capability stays as proposed";
    EXPECT_EQ(oob, 0) << "the OOB flag stays as proposed";
  }
  memset(&pairing_cb, 0, sizeof(pairing_cb));
}

// ---- Just-works consent ------------------------------------------------------

struct ConsentCase {
  const char *name;
  bool incoming;
  uint8_t peer_io;
  uint8_t peer_auth;
  bool asks;  // consent asked through ssp_request_cb (variant 2)
};
void PrintTo(const ConsentCase &c, std::ostream *os) { *os << c.name; }

class HalBondConsentTest : public HalBondTest, public ::testing::WithParamInterface<ConsentCase> {};

// The head unit has a display with yes/no. Only a peer's pairing that wants
// a bond from a display-only device or one without input and output asks the
// user; every other just-works pairing is accepted at once.
TEST_P(HalBondConsentTest, JustWorksAsksOnlyForAnIncomingBondFromADeviceThatCannotConfirm) {
  const ConsentCase &c = GetParam();
  pair_to_confirmation(c.incoming, c.peer_io, c.peer_auth, 0);
  if (c.asks) {
    ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
    EXPECT_EQ(ssp_requests(), (std::vector<HalEvent>{{"ssp_request_cb", addr_vec(kPeer),
                                                      {static_cast<int>(kCodPhone), 2, 0}}}));
    EXPECT_EQ(count_opcode(0x042C), 0u) << "nothing answered before the user";
    EXPECT_EQ(btif_dm_ssp_reply(kPeer, 2, 1, 0), BT_STATUS_SUCCESS);
  }
  ASSERT_TRUE(wait_command("042c: " + wire(kPeer))) << commands_text();
  if (!c.asks) {
    EXPECT_TRUE(ssp_requests().empty());
  }
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, c.incoming ? 0 : 1)});
}

INSTANTIATE_TEST_SUITE_P(
    Consent, HalBondConsentTest,
    ::testing::Values(ConsentCase{"IncomingBondFromNoInputNoOutputAsks", true, 3, 0x02, true},
                      ConsentCase{"IncomingBondFromDisplayOnlyAsks", true, 0, 0x04, true},
                      ConsentCase{"IncomingBondFromKeyboardIsAccepted", true, 2, 0x02, false},
                      ConsentCase{"IncomingTemporaryPairingIsAccepted", true, 3, 0x00, false},
                      ConsentCase{"OwnBondWithNoInputNoOutputIsAccepted", false, 3, 0x02, false},
                      ConsentCase{"OwnBondWithDisplayOnlyIsAccepted", false, 0, 0x00, false}),
    [](const ::testing::TestParamInfo<ConsentCase> &info) { return info.param.name; });

// ---- Passkeys ----------------------------------------------------------------

TEST_F(HalBondTest, PasskeyNotificationAndEntryReachTheProductWithTheirVariants) {
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  addr_event(0x17, kPeer);
  addr_event(0x31, kPeer);
  ASSERT_TRUE(wait_opcode(0x042B)) << commands_text();
  addr_event(0x32, kPeer, {0x02, 0x00, 0x03});  // a keyboard
  addr_event(0x3B, kPeer, le32(123456));        // User Passkey Notification
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(ssp_requests(), (std::vector<HalEvent>{{"ssp_request_cb", addr_vec(kPeer),
                                                    {static_cast<int>(kCodPhone), 3, 123456}}}));
  // The keyboard failed; the same bond is tried with a passkey typed here.
  addr_event(0x34, kPeer);  // User Passkey Request
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 2, kWaitMs)) << commands_text();
  EXPECT_EQ(ssp_requests()[1], (HalEvent{"ssp_request_cb", addr_vec(kPeer), {static_cast<int>(kCodPhone), 1, 0}}));
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 1, 1, 654321), BT_STATUS_SUCCESS);
  Bytes passkey = le32(654321);
  ASSERT_TRUE(wait_command("042e: " + wire(kPeer) + " " + hex(passkey))) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
}

// ---- The name stored with a bond ---------------------------------------------

// The peer's name request gives no name, so the pairing ends without one:
// the name stored before stays, and no empty name is offered to the store.
TEST_F(HalBondTest, APairingEndingWithoutANameKeepsTheStoredName) {
  {
    std::lock_guard<std::mutex> lock(peers_->mu);
    peers_->name = "";
  }
  const char old_name[] = "Old phone";
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, static_cast<int>(strlen(old_name)), const_cast<char *>(old_name)};
  ASSERT_EQ(btif_storage_set_remote_device_property(mut(kPeer), &prop), BT_STATUS_SUCCESS);
  pair_to_confirmation(false, 1, 0x03, 123456);
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 1, 0), BT_STATUS_SUCCESS);
  ssp_finish(kPeer, kKey, 5);
  refuse_service_search();
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
  EXPECT_TRUE(stored_key(kPeer));
  EXPECT_EQ(haltest::stored_name(kPeer), "Old phone");
  EXPECT_EQ(log_.count("failed to save remote device name"), 0u) << log_.dump();
}

// ---- Requests that name another device ---------------------------------------

// While the bond with one phone runs, a cancel or an SSP refusal naming a
// second phone, bonded and linked, leaves that phone's key and link alone and
// the bond under way running; a cancel for the bonding phone then ends it.
TEST_F(HalBondTest, ACancelOrRefusalNamingAnotherDeviceChangesNothing) {
  store_bond(kOther);
  incoming_link(kOther);
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  ssp_to_confirmation(kPeer, 1, 0x03, 123456);
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  forget_commands();
  EXPECT_EQ(btif_dm_cancel_bond(kOther), BT_STATUS_SUCCESS);
  EXPECT_EQ(btif_dm_ssp_reply(kOther, 0, 0, 0), BT_STATUS_SUCCESS);
  settle();
  EXPECT_TRUE(stored_key(kOther)) << "the other phone's bond is kept";
  EXPECT_EQ(count_opcode(0x0406), 0u) << "no link closed: " << commands_text();
  EXPECT_EQ(count_opcode(0x042D), 0u) << "no refusal sent: " << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
  EXPECT_EQ(bond_record().state, 1u);

  EXPECT_EQ(btif_dm_cancel_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("042d: " + wire(kPeer))) << commands_text();
  authentication_complete(kPeer, 0x05);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  EXPECT_EQ(bond_states().back().values[1], BT_BOND_STATE_NONE);
  EXPECT_TRUE(stored_key(kOther));
  EXPECT_TRUE(HalRecorder::events_of("acl_state_changed_cb").size() >= 2u);
  for (const HalEvent &e : HalRecorder::events_of("acl_state_changed_cb"))
    if (e.address == addr_vec(kOther)) {
      EXPECT_EQ(e.values[1], BT_ACL_STATE_CONNECTED) << "the other link stays up";
    }
}

// A refusal of the pairing under way drops its link and its record.
TEST_F(HalBondTest, RefusingThePairingUnderWayClosesItsLink) {
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  ssp_to_confirmation(kPeer, 1, 0x03, 123456);
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 0, 0), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("042d: " + wire(kPeer))) << commands_text();
  ASSERT_TRUE(wait_opcode(0x0406)) << commands_text();
  // The Disconnect names the peer's link; what removing the record sends may
  // follow it.
  const std::vector<std::string> sent = commands();
  const auto disconnect =
      std::find_if(sent.begin(), sent.end(), [](const std::string &c) { return c.rfind("0406: ", 0) == 0; });
  ASSERT_NE(disconnect, sent.end());
  EXPECT_EQ(disconnect->rfind("0406: " + wire_handle(kPeer), 0), 0u) << commands_text();
}

// ---- Removing a bond -----------------------------------------------------------

// A bond is removed at once without a link, and once its link is down with
// one; each ends with NONE and the key gone from the store.
TEST_F(HalBondTest, RemoveBondEndsWithNoneAndForgetsTheKey) {
  store_bond(kPeer);
  store_bond(kOther);
  incoming_link(kPeer);
  EXPECT_EQ(btif_dm_remove_bond(kOther), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_bond_states(1)) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kOther, 0, 0, 0)});
  EXPECT_FALSE(stored_key(kOther));
  EXPECT_TRUE(stored_key(kPeer));
  EXPECT_EQ(btif_dm_remove_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("0406: " + wire_handle(kPeer) + " 13")) << "the link goes first: " << commands_text();
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  EXPECT_EQ(bond_states()[1], bond(kPeer, 0, 0, 0));
  EXPECT_FALSE(stored_key(kPeer));
}

// ---- Requests that start no bond ---------------------------------------------

TEST_F(HalBondTest, ABondRequestToAPointingDeviceEndsWithNoneAtOnce) {
  store_class(kPeer, kCodMouse);
  ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 1, 0, 1)}));
  EXPECT_EQ(count_opcode(0x0405) + count_opcode(0x0411) + count_opcode(0x0419), 0u) << commands_text();
  EXPECT_EQ(bond_record().state, 0u);
  EXPECT_EQ(bond_record().is_local_initiated, 0u);
}

TEST_F(HalBondTest, HidOpenFailureEndsOnlyTheBondOfItsDevice) {
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  static BD_ADDR target;
  auto fail_on_btif = [](const BD_ADDR addr) {
    memcpy(target, addr, BD_ADDR_LEN);
    btif_transfer_context([](uint16_t, char *) { btif_dm_hh_open_failed(target); }, 0, nullptr, 0, nullptr);
    hal_sync_btif();
  };
  fail_on_btif(kOther);
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
  EXPECT_EQ(bond_record().state, 1u);
  fail_on_btif(kPeer);
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 1, 0, 1)}));
  EXPECT_EQ(bond_record().state, 0u);
}

TEST(HalBondRetryList, PairingRetryPrefixesAreTheFirstThreeBytes) {
  struct Case {
    BD_ADDR addr;
    bool listed;
  };
  const Case cases[] = {
      {{0x9C, 0xDF, 0x03, 0x00, 0x00, 0x01}, true},  {{0x38, 0xBC, 0x1A, 0xFF, 0xFF, 0xFF}, true},
      {{0x54, 0xDC, 0x1D, 0x12, 0x34, 0x56}, true},  {{0x9C, 0xDF, 0x04, 0x00, 0x00, 0x01}, false},
      {{0x00, 0x9C, 0xDF, 0x03, 0x00, 0x00}, false}, {{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}, false},
  };
  for (const Case &c : cases) EXPECT_EQ(blacklistPairingRetries(c.addr), c.listed) << hex(c.addr, BD_ADDR_LEN);
}

// ---- Disable ----------------------------------------------------------------

TEST_F(HalBondTest, ADisableDuringABondCancelsIt) {
  legacy_bond_to_pin_request();
  HalRecorder::disable_stack(30000);
  EXPECT_EQ(count_command("040e: " + wire(kPeer)), 1u) << "the PIN refused: " << commands_text();
  EXPECT_EQ(count_opcode(0x040D), 0u);
}

// ---- The service discovery that ends a bond ----------------------------------

// The link drops while the bond's own discovery runs: the link's end is
// reported, then the bond as BONDED.
TEST_F(HalBondTest, ALinkDropDuringTheBondsDiscoveryEndsItBonded) {
  pair_to_confirmation(false, 1, 0x03, 123456);
  ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
  EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 1, 0), BT_STATUS_SUCCESS);
  ssp_finish(kPeer, kKey, 5);
  ASSERT_TRUE(acl_->wait_command(l2cap::kConnectionRequest, std::chrono::milliseconds(kWaitMs)).has_value())
      << "the bond's discovery began: " << commands_text();
  HalRecorder::clear();
  link_lost(kPeer, 0x08);
  ASSERT_TRUE(wait_bond_states(1)) << commands_text();
  settle();
  std::vector<HalEvent> seen;
  for (const HalEvent &e : HalRecorder::events())
    if (e.address == addr_vec(kPeer)) seen.push_back(e);
  EXPECT_EQ(seen, (std::vector<HalEvent>{{"acl_state_changed_cb", addr_vec(kPeer), {0, BT_ACL_STATE_LINKLOSS}},
                                         {"acl_state_changed_cb", addr_vec(kPeer), {0, BT_ACL_STATE_DISCONNECTED}},
                                         bond(kPeer, 0, 2, 1)}));
  EXPECT_TRUE(stored_key(kPeer));
}

// A keyboard (major class peripheral) whose version is stored pairs with the
// head unit: BONDED at once with the HID service, and no service discovery.
TEST_F(HalBondTest, AnIncomingBondFromAPeripheralOnTheSkipListEndsBondedWithoutDiscovery) {
  constexpr uint32_t kCodKeyboard = 0x002540;
  store_class(kPeer, kCodKeyboard);
  int version[3] = {6, 0x4106, 15};
  bt_prop_record_t prop{BT_PROPERTY_REMOTE_VERSION_INFO, sizeof(version), version};
  ASSERT_EQ(btif_storage_set_remote_device_property(mut(kPeer), &prop), BT_STATUS_SUCCESS);
  pair_to_confirmation(true, 2, 0x02, 0, kCodKeyboard);
  ASSERT_TRUE(wait_command("042c: " + wire(kPeer))) << commands_text();
  simple_pairing_complete(kPeer);
  link_key_notification(kPeer, kKey, 4);
  EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 0), bond(kPeer, 0, 2, 0)}));
  bool hid_reported = false;
  for (const HalPropertiesReport &r : HalRecorder::reports()) {
    if (r.slot != "remote_device_properties_cb" || r.props.size() != 1 || r.props[0].type != BT_PROPERTY_UUIDS)
      continue;
    bt_uuid128_t hid;
    uuid16_to_uuid128(0x1124, &hid);
    hid_reported = r.props[0].value == std::vector<uint8_t>(hid.uu, hid.uu + 16);
  }
  EXPECT_TRUE(hid_reported);
  for (const std::string &c : acl_->commands_seen()) EXPECT_EQ(c.find("Connection Request"), std::string::npos) << c;
  EXPECT_TRUE(stored_key(kPeer));
}

// A discovery the product asked for while a bond waits for its PIN, failed
// and tried once more, ends no bond: the bond ends by its pairing's result,
// a failure reported as NONE and a success BONDED after its own discovery.
TEST_F(HalBondTest, AFailedDiscoveryDuringAPinWaitLeavesTheBondToItsPairing) {
  struct Case {
    const char *name;
    bool pairing_succeeds;
  };
  for (const Case c : {Case{"PairingFails", false}, Case{"PairingSucceeds", true}}) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    forget_commands();
    legacy_bond_to_pin_request();
    if (HasFatalFailure()) return;
    BD_ADDR peer;
    memcpy(peer, kPeer, BD_ADDR_LEN);
    EXPECT_EQ(btif_dm_get_remote_services(peer), BT_STATUS_SUCCESS);
    refuse_service_search();
    refuse_service_search();  // the retry
    settle();
    EXPECT_FALSE(acl_->wait_command(l2cap::kConnectionRequest, std::chrono::milliseconds(0)).has_value())
        << "no third search";
    EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)}) << "no key, no BONDED";
    EXPECT_EQ(bond_record().state, 1u);
    EXPECT_FALSE(stored_key(kPeer));
    if (c.pairing_succeeds) {
      const uint8_t pin[4] = {'7', '3', '9', '1'};
      EXPECT_EQ(btif_dm_pin_reply(kPeer, 1, 4, pin), BT_STATUS_SUCCESS);
      ASSERT_TRUE(wait_opcode(0x040D)) << commands_text();
      link_key_notification(kPeer, kKey, 0);
      authentication_complete(kPeer, 0x00);
      refuse_service_search();
      EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
      EXPECT_TRUE(stored_key(kPeer));
    } else {
      authentication_complete(kPeer, 0x18);
      EXPECT_EQ(after_bond_reports(2), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 12, 0, 1)}));
    }
    EXPECT_EQ(bond_record().state, 0u) << "the bond's record is cleared";
    link_lost(kPeer, 0x13);
    settle();
    btif_storage_remove_bonded_device(peer);
  }
}

// The product cancels the bond, or removes the device, while the bond's own
// discovery runs (the key stored): NONE, the key gone, and neither the
// discovery's end nor the link's drop reports the attempt BONDED afterwards.
class HalBondEndTest : public HalBondTest {
 protected:
  // This side's bond with kPeer paired, its own discovery waiting for the
  // answer to its SDP channel (returned).
  std::optional<L2capPeer::Command> paired_and_discovering() {
    pair_to_confirmation(false, 1, 0x03, 123456);
    EXPECT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
    EXPECT_EQ(btif_dm_ssp_reply(kPeer, 0, 1, 0), BT_STATUS_SUCCESS);
    ssp_finish(kPeer, kKey, 5);
    auto req = wait_service_search();
    settle();
    EXPECT_TRUE(stored_key(kPeer));
    return req;
  }
};

TEST_F(HalBondEndTest, ACancelDuringTheBondsOwnDiscoveryEndsItForGood) {
  const auto req = paired_and_discovering();
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(btif_dm_cancel_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  EXPECT_EQ(bond_states()[1].values[1], BT_BOND_STATE_NONE);
  EXPECT_EQ(bond_record().state, 0u) << "the bond's record is cleared";
  EXPECT_FALSE(stored_key(kPeer));
  refuse_service_search(*req);
  settle();
  link_lost(kPeer, 0x08);
  ASSERT_TRUE(HalRecorder::wait_for_slot("acl_state_changed_cb", 3, kWaitMs));
  settle();
  EXPECT_EQ(bond_states().size(), 2u) << ::testing::PrintToString(bond_states());
  EXPECT_FALSE(stored_key(kPeer));
}

TEST_F(HalBondEndTest, ARemovalDuringTheBondsOwnDiscoveryEndsItForGood) {
  ASSERT_TRUE(paired_and_discovering().has_value());
  forget_commands();
  ASSERT_EQ(btif_dm_remove_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("0406: " + wire_handle(kPeer) + " 13")) << "the link goes first: " << commands_text();
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 0, 1)}));
  EXPECT_EQ(bond_record().state, 0u) << "the bond's record is cleared";
  EXPECT_FALSE(stored_key(kPeer));
  EXPECT_EQ(count_opcode(0x0419), 0u) << "no discovery started again: " << commands_text();
}

// ---- The pause before a page-timeout retry ------------------------------------

// The first page of this side's bond times out: the bond waits to page
// again, its clock standing still.
class HalBondRetryTest : public HalBondTest {
 protected:
  void page_timed_out() {
    freeze_clock();
    queue_page_results({0x04});
    ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
    ASSERT_TRUE(log_.wait_for("Pairing timeout; retrying (2)")) << commands_text();
    settle();
    ASSERT_EQ(count_opcode(0x0405), 1u) << commands_text();
  }
  // The BTIF task waits until release_btif(); what is handed to it meanwhile
  // is handled afterwards, in order.
  void TearDown() override {
    if (held_) release_btif();
    HalBondTest::TearDown();
  }
  void hold_btif() {
    release_ = std::promise<void>();
    held_ = true;
    static std::shared_future<void> released;
    released = release_.get_future().share();
    btif_transfer_context([](uint16_t, char *) { released.wait(); }, 0, nullptr, 0, nullptr);
  }
  void release_btif() {
    held_ = false;
    release_.set_value();
  }
  // No second page or authentication went out for kPeer.
  void expect_no_retry() {
    EXPECT_EQ(count_opcode(0x0405), 1u) << "paged once: " << commands_text();
    EXPECT_EQ(count_opcode(0x0411), 0u) << commands_text();
  }
  std::promise<void> release_;
  bool held_ = false;
};

TEST_F(HalBondRetryTest, ACancelDuringThePauseEndsTheBondWithoutAnotherPage) {
  page_timed_out();
  ASSERT_EQ(btif_dm_cancel_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  pass_ms(1000);
  settle();
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 1, 0, 1)}));
  expect_no_retry();
  EXPECT_EQ(bond_record().state, 0u);
}

// The pause ends while the cancel is on its way: the cancel's NONE comes
// after the retry's turn, which finds the retries cleared.
TEST_F(HalBondRetryTest, ACancelRacingTheEndOfThePauseStopsTheRetry) {
  page_timed_out();
  hold_btif();
  pass_ms(1000, false);  // the retry's turn waits on the BTIF task
  ASSERT_EQ(btif_dm_cancel_bond(kPeer), BT_STATUS_SUCCESS);
  release_btif();
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  expect_no_retry();
  EXPECT_EQ(bond_states().back().values[1], BT_BOND_STATE_NONE);
}

// The pause of a cancelled bond ends just after the next bond, with another
// device, started: it takes none of the new bond's retries, which pages its
// device three times before it gives up.
TEST_F(HalBondRetryTest, ThePauseOfAnEndedBondTakesNoRetryOfTheNext) {
  page_timed_out();
  ASSERT_EQ(btif_dm_cancel_bond(kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  queue_page_results({0x04, 0x04, 0x04});
  hold_btif();
  ASSERT_EQ(btif_dm_create_bond(kOther, 1), BT_STATUS_SUCCESS);
  pass_ms(1000, false);  // the old pause's turn comes after the new bond's start
  release_btif();
  // Each pause (one tick of the stack's 100-ms list) ends before the next.
  for (const auto &[retry, times] : {std::pair<const char *, size_t>{"retrying (2)", 2}, {"retrying (1)", 1}}) {
    ASSERT_TRUE(wait_until([&] { return log_.count(retry) == times; })) << commands_text();
    settle();
    pass_ms(100);
  }
  ASSERT_TRUE(wait_bond_states(4)) << commands_text();
  settle();
  size_t pages = 0;
  for (const std::string &c : commands()) pages += c.rfind("0405: " + wire(kOther), 0) == 0;
  EXPECT_EQ(pages, 3u) << commands_text();
  EXPECT_EQ(bond_states().back(), bond(kOther, 9, 0, 1));
}

// ---- The profile connect queue ----------------------------------------------

// The bond with a device ends in NONE: the profile connections queued for it
// are dropped rather than left to wait for their timer.
TEST_F(HalBondTest, ABondEndingInNoneDropsTheDevicesQueuedConnections) {
  QueuedConnects::clear();
  incoming_link(kPeer);
  create_bond_over_link(kPeer);
  ASSERT_EQ(btif_queue_connect(0x111E, kPeer, QueuedConnects::record), BT_STATUS_SUCCESS);
  ASSERT_EQ(btif_queue_connect(0x110B, kPeer, QueuedConnects::record), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(QueuedConnects::all(), (std::vector<std::pair<uint16_t, bool>>{{0x111E, false}}));
  authentication_complete(kPeer, 0x18);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  const std::vector<std::pair<uint16_t, bool>> got = QueuedConnects::all();
  EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair<uint16_t, bool>(0x110B, true)), got.end())
      << "the waiting connection is dropped";
  EXPECT_EQ(btif_queue_active_uuid(), 0u) << "nothing left queued";
}

// ---- A phone that lost its key -----------------------------------------------

// The stack's timers count whole seconds: a wait of n seconds ends between
// n - 1 and n seconds after it starts. The clock stands still from before
// the key is missed, so each case knows exactly which waits are over.
class HalRecreateWindowTest : public HalBondTest {
 protected:
  // The phone asks for a key the head unit does not have: the negative
  // reply goes out and the 5-second window opens.
  void key_missed() {
    incoming_link(kPeer);
    freeze_clock();
    addr_event(0x17, kPeer);
    ASSERT_TRUE(wait_command("040c: " + wire(kPeer))) << commands_text();
    settle();
    ASSERT_EQ(bond_record().recreate_flag, 1u);
    forget_commands();
  }
};

// The phone drops the link within 2 seconds of the missed key: 3 seconds
// later the head unit bonds with it again.
TEST_F(HalRecreateWindowTest, APhoneThatLostItsKeyAndDropsTheLinkIsBondedAgain) {
  key_missed();
  pass_ms(1000);
  link_lost(kPeer, 0x13);
  settle();
  pass_ms(1999);
  settle();
  EXPECT_TRUE(bond_states().empty()) << "before the 3-second wait is over";
  pass_ms(1001);
  ASSERT_TRUE(wait_bond_states(1)) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
  EXPECT_TRUE(wait_opcode(0x0405)) << "the bond pages the phone: " << commands_text();
  // Its link up fully handled before the case ends.
  EXPECT_TRUE(HalRecorder::wait_for_slot("acl_state_changed_cb", 4, kWaitMs));
  settle();
}

// A drop 3.5 seconds after the missed key: the window closes before the
// 3-second wait ends, and nothing bonds.
TEST_F(HalRecreateWindowTest, ADropTooLateForTheRecreateWindowBondsNothing) {
  key_missed();
  pass_ms(3500);
  EXPECT_EQ(bond_record().recreate_flag, 1u) << "the window is still open";
  link_lost(kPeer, 0x13);
  settle();
  EXPECT_EQ(tle_dm_create_bond.in_use, 1);
  pass_ms(3000);
  settle();
  EXPECT_EQ(tle_dm_create_bond.in_use, 0) << "the 3-second wait is over";
  EXPECT_EQ(tle_dm_cancel_recreate_bond.in_use, 0);
  EXPECT_EQ(bond_record().recreate_flag, 0u);
  EXPECT_TRUE(bond_states().empty()) << ::testing::PrintToString(bond_states());
  EXPECT_EQ(count_opcode(0x0405), 0u) << commands_text();
}

// A link coming up closes the window: the drop after it bonds nothing.
TEST_F(HalRecreateWindowTest, ALinkUpClosesTheRecreateWindow) {
  key_missed();
  incoming_link(kOther);
  EXPECT_EQ(bond_record().recreate_flag, 0u);
  link_lost(kPeer, 0x13);
  settle();
  EXPECT_EQ(tle_dm_create_bond.in_use, 0) << "no wait started";
  pass_ms(5000);
  settle();
  EXPECT_TRUE(bond_states().empty()) << ::testing::PrintToString(bond_states());
  EXPECT_EQ(count_opcode(0x0405), 0u) << commands_text();
}

}  // namespace
