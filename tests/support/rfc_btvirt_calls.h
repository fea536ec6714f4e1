// Calls the RFCOMM and OBEX test binaries on btvirt register in the stacks'
// processes: the security setup, the pools' use, and the big-endian
// argument helpers.
// Include it in one test file per executable.
#pragma once

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "gki.h"
#include "rfc_int.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

[[maybe_unused]] uint16_t be16(const Bytes &a, size_t i) { return static_cast<uint16_t>(a[i] << 8 | a[i + 1]); }
[[maybe_unused]] Bytes two(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// args: reject(1) -> ok(1): the user accepts (or rejects) pairings;
// RFCOMM's channels 5 and 6 need authentication and encryption coming in,
// nothing going out.
QXTEST_STACK_CALL(port_security) {
  static tBTA_DM_SEC_STANDIN_REPLIES replies = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  replies.confirm = !args.empty() && args[0] ? BTA_DM_SEC_STANDIN_REJECT : BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
  const uint16_t in_level = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  bool ok = BTM_SecRegister(&test_sec_upcalls) &&
            BTM_SetSecurityLevel(false, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0) &&
            BTM_SetSecurityLevel(true, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0);
  for (uint8_t scn : {5, 6}) {
    const uint8_t id = static_cast<uint8_t>(37 + scn);
    ok = ok && BTM_SetSecurityLevel(false, "rfcport", id, in_level, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn) &&
         BTM_SetSecurityLevel(true, "rfcport", id, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn);
  }
  return Bytes{static_cast<uint8_t>(ok)};
}

// -> in use per pool, two octets each.
QXTEST_STACK_CALL(pools_in_use) {
  Bytes out;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) {
    const Bytes n = two(static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

}  // namespace
}  // namespace qxtest
