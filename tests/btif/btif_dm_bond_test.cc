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

#include <string>
#include <vector>

#include "bt_status.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"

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
  EXPECT_EQ(pairing_cb.state, 0u) << "the bond's record is cleared";
}

}  // namespace
