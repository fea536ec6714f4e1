// Calls of the two-stack tests for the file transfer server on the phone's
// stack: enable it on a root folder with every access request allowed, and
// read what its user was told. Include in one test file per executable.
#pragma once

#include <algorithm>
#include <string>

#include "../../bta/ft/bta_fts_int.h"
#include "bta_fts_api.h"
#include "btm_api.h"
#include "stack_pair.h"

namespace qxtest {

// Events of the server's callback, and the operation of each access request.
inline Bytes g_fts_events;
inline Bytes g_fts_accesses;
// Operations the user refuses (every other one is allowed), and the password
// it answers an authentication with.
inline Bytes g_fts_refused;
inline std::string g_fts_password;

inline void fts_record(tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  g_fts_events.push_back(event);
  if (event == BTA_FTS_ACCESS_EVT) {
    const tBTA_FT_OPER oper = p_data->access.oper;
    g_fts_accesses.push_back(oper);
    const bool refused = std::find(g_fts_refused.begin(), g_fts_refused.end(), oper) != g_fts_refused.end();
    BTA_FtsAccessRsp(oper, refused ? BTA_FT_ACCESS_FORBID : BTA_FT_ACCESS_ALLOW, nullptr);
  } else if (event == BTA_FTS_AUTH_EVT) {
    BTA_FtsAuthRsp(g_fts_password.c_str(), nullptr);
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
// args: over_l2cap(1) realm_len(1) realm password_len(1) password root ->
// 1: the server enabled with authentication on the root, answering its
// authentication events with the password.
QXTEST_STACK_CALL(fts_enable_auth) {
  p_bta_fts_cfg->over_l2cap = args.at(0);
  const size_t realm_len = args.at(1);
  const Bytes realm(args.begin() + 2, args.begin() + 2 + static_cast<long>(realm_len));
  const size_t pw_at = 2 + realm_len;
  g_fts_password.assign(args.begin() + static_cast<long>(pw_at) + 1,
                        args.begin() + static_cast<long>(pw_at) + 1 + args.at(pw_at));
  const std::string root(args.begin() + static_cast<long>(pw_at) + 1 + args.at(pw_at), args.end());
  g_fts_events.clear();
  g_fts_accesses.clear();
  BTA_FtsEnable(0, "OBEX File Transfer", root.c_str(), 1, static_cast<uint8_t>(realm_len), realm.data(), fts_record, 1);
  return Bytes{1};
}
// args: the operations to refuse from now on -> 1
QXTEST_STACK_CALL(fts_refuse) {
  g_fts_refused = args;
  return Bytes{1};
}
QXTEST_STACK_CALL(fts_close) {
  BTA_FtsClose();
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
// -> the local class of device, most significant byte first
QXTEST_STACK_CALL(fts_device_class) {
  const uint8_t *p = BTM_ReadDeviceClass();
  return p != nullptr ? Bytes(p, p + 3) : Bytes{};
}
// -> the events so far
QXTEST_STACK_CALL(fts_events) { return g_fts_events; }
// -> the operations asked for so far
QXTEST_STACK_CALL(fts_accesses) { return g_fts_accesses; }

}  // namespace qxtest
