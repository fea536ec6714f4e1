// Calls of the two-stack tests for the file transfer server on the phone's
// stack: enable it on a root folder with every access request allowed, and
// read what its user was told. Include in one test file per executable.
#pragma once

#include <string>

#include "../../bta/ft/bta_fts_int.h"
#include "bta_fts_api.h"
#include "btm_api.h"
#include "stack_pair.h"

namespace qxtest {

// Events of the server's callback, and the operation of each access request.
inline Bytes g_fts_events;
inline Bytes g_fts_accesses;

inline void fts_record(tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  g_fts_events.push_back(event);
  if (event == BTA_FTS_ACCESS_EVT) {
    g_fts_accesses.push_back(p_data->access.oper);
    BTA_FtsAccessRsp(p_data->access.oper, BTA_FT_ACCESS_ALLOW, nullptr);
  }
}

// args: over_l2cap(1) root path -> 1: the server enabled on it.
QXTEST_STACK_CALL(fts_enable) {
  p_bta_fts_cfg->over_l2cap = args.at(0);
  const std::string root(args.begin() + 1, args.end());
  g_fts_events.clear();
  g_fts_accesses.clear();
  BTA_FtsEnable(0, "OBEX File Transfer", root.c_str(), 0, 0, nullptr, fts_record, 1);
  return Bytes{1};
}
QXTEST_STACK_CALL(fts_disable) {
  BTA_FtsDisable();
  return Bytes{1};
}
// args: scn(1) -> 1: the device's outgoing security record for the server's
// channel, as the rig's own channels have one.
QXTEST_STACK_CALL(fts_client_security) {
  return Bytes{static_cast<uint8_t>(BTM_SetSecurityLevel(true, "ftsclient", 44, BTM_SEC_NONE, 0x0003, BTM_SEC_PROTO_RFCOMM,
                                                         args.at(0)))};
}
// -> the server's RFCOMM channel
QXTEST_STACK_CALL(fts_scn) { return Bytes{bta_fts_cb.scn}; }
// -> the server's L2CAP PSM (0 for none), most significant byte first
QXTEST_STACK_CALL(fts_psm) { return Bytes{static_cast<uint8_t>(bta_fts_cb.psm >> 8), static_cast<uint8_t>(bta_fts_cb.psm)}; }
// -> the events so far
QXTEST_STACK_CALL(fts_events) { return g_fts_events; }
// -> the operations asked for so far
QXTEST_STACK_CALL(fts_accesses) { return g_fts_accesses; }

}  // namespace qxtest
