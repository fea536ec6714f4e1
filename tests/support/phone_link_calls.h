// The phone's stack calls for a link of its own to the head unit, for tests
// whose phone runs in a RemoteStack: "phone_link" opens an ACL link to the
// address in its arguments, "phone_linked" answers 1 while one is up,
// "phone_unlink" disconnects it (reason 0x13) and answers 1 when it was up;
// "phone_link_lost" has the phone's controller report the link to the
// address lost (Disconnection Complete, reason 0x08), as it would once the
// other side vanished, which btvirt never reports, and answers 1 when it was
// up. Include
// it in one file of the test program (the calls register themselves).
#pragma once

#include <cstring>

#include "btm_api.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"
#include "stack_host.h"
#include "stack_pair.h"

QXTEST_STACK_CALL(phone_link) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  tL2C_LCB *lcb = l2cu_allocate_lcb(peer, false, BT_TRANSPORT_BR_EDR);
  return ::qxtest::Bytes{lcb != nullptr && l2cu_create_conn(lcb, BT_TRANSPORT_BR_EDR)};
}
QXTEST_STACK_CALL(phone_linked) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  return ::qxtest::Bytes{BTM_GetHCIConnHandle(peer, BT_TRANSPORT_BR_EDR) != 0xFFFF};
}
QXTEST_STACK_CALL(phone_unlink) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  const uint16_t handle = BTM_GetHCIConnHandle(peer, BT_TRANSPORT_BR_EDR);
  if (handle == 0xFFFF) return ::qxtest::Bytes{0};
  btsnd_hcic_disconnect(handle, 0x13);
  return ::qxtest::Bytes{1};
}
QXTEST_STACK_CALL(phone_link_lost) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  const uint16_t handle = BTM_GetHCIConnHandle(peer, BT_TRANSPORT_BR_EDR);
  ::qxtest::StackHost *host = ::qxtest::serving_stack_host();
  if (handle == 0xFFFF || host == nullptr) return ::qxtest::Bytes{0};
  host->front().inject({0x04, 0x05, 0x04, 0x00, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x08});
  return ::qxtest::Bytes{1};
}
