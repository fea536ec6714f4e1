// The device manager's security upcalls answer as the security manager
// expects of them.
#include <gtest/gtest.h>

#include "bta_dm_sec_standin.h"
#include "standin_calls.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kClass[3] = {0x5A, 0x02, 0x0C};
const uint8_t kName[] = "phone";

// The answer turns on the service id: 0, 28, 37 and 42 get 1, while 1, 66 and 200 get 11. Peer,
// class and names stay the same in both loops.
TEST(BtaSecurityUpcalls, AuthorizationStartsForKnownServicesOnly) {
  // The hands-free unit (28), AVDTP (37), the RFCOMM multiplexer (42).
  for (uint8_t id : {0, 28, 37, 42}) {
    EXPECT_EQ(test_sec_upcalls.p_authorize_callback(kPeer, kClass, kName, "svc", id, false), 1) << int(id);
  }
  for (uint8_t id : {1, 66, 200}) {
    EXPECT_EQ(test_sec_upcalls.p_authorize_callback(kPeer, kClass, kName, "svc", id, true), 11) << int(id);
  }
}

TEST(BtaSecurityUpcalls, NoLinkKeyIsEverSuppliedFromAbove) {
  uint8_t key[16] = {};
  EXPECT_EQ(test_sec_upcalls.p_link_key_req_callback(kPeer, key), 11);
}

TEST(BtaSecurityUpcalls, SimplePairingEvents) {
  EXPECT_EQ(test_sec_upcalls.p_sp_callback(0, nullptr), 0);  // IO capability request: reply at once
  for (uint8_t event : {2, 3, 4, 8}) EXPECT_EQ(test_sec_upcalls.p_sp_callback(event, nullptr), 1) << int(event);
  // With the application callback off, events 0 and 2 both get 11 instead of 0 and 1. The setting
  // outlives this test, so it is turned on again at the end; otherwise a later test could meet the
  // 11.
  bta_dm_sec_standin_set_app_callback(false);
  EXPECT_EQ(test_sec_upcalls.p_sp_callback(0, nullptr), 11);
  EXPECT_EQ(test_sec_upcalls.p_sp_callback(2, nullptr), 11);
  bta_dm_sec_standin_set_app_callback(true);
}

TEST(BtaSecurityUpcalls, EveryFilledSlotIsCallableAndAbortIsEmpty) {
  standin_calls_clear();
  const uint8_t key[16] = {};
  test_sec_upcalls.p_pin_callback(kPeer, kClass, kName);
  test_sec_upcalls.p_link_key_callback(kPeer, kClass, kName, key, 5);
  test_sec_upcalls.p_auth_complete_callback(kPeer, kClass, kName, 0);
  test_sec_upcalls.p_bond_cancel_cmpl_callback(0);
  test_sec_upcalls.p_key_missing_callback(kPeer);
  EXPECT_EQ(test_sec_upcalls.p_abort_callback, nullptr);
  // The five calls above make up the count because the record was cleared first. The abort slot is
  // compared with null and not called, so it adds nothing.
  EXPECT_EQ(standin_call_count(), 5u);
}

}  // namespace
