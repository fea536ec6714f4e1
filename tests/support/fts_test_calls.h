// Calls of the two-stack tests for the file transfer server on the phone's
// stack: enable it on a root folder with every access request allowed, and
// read what its user was told. Include in one test file per executable.
#pragma once

#include <algorithm>
#include <string>

#include "../../bta/ft/bta_fts_int.h"
#include "bta_dm_int.h"
#include "bta_fts_api.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "btm_int.h"
#include "sdp_int.h"
#include "stack_pair.h"

namespace qxtest {

// The security service id of the file-transfer server and client.
inline constexpr uint8_t kFtsSecServiceId = 7;

// Events of the server's callback, the operation of each access request,
// and each put, get and delete completion as its event and status.
inline Bytes g_fts_events;
inline Bytes g_fts_accesses;
inline Bytes g_fts_completions;
// The address each OPEN event gave, one after another.
inline Bytes g_fts_open_peers;
// Operations the user refuses (every other one is allowed), the new name it
// gives an allowed put (none when empty), and the password it answers an
// authentication with.
inline Bytes g_fts_refused;
inline std::string g_fts_put_name;
inline std::string g_fts_password;

inline void fts_record(tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  g_fts_events.push_back(event);
  if (event == BTA_FTS_OPEN_EVT) {
    if (p_data != nullptr && p_data->p_bd_addr != nullptr)
      g_fts_open_peers.insert(g_fts_open_peers.end(), p_data->p_bd_addr, p_data->p_bd_addr + BD_ADDR_LEN);
  } else if (event == BTA_FTS_ACCESS_EVT) {
    const tBTA_FT_OPER oper = p_data->access.oper;
    g_fts_accesses.push_back(oper);
    const bool refused = std::find(g_fts_refused.begin(), g_fts_refused.end(), oper) != g_fts_refused.end();
    const bool renamed = oper == BTA_FT_OPER_PUT && !g_fts_put_name.empty();
    BTA_FtsAccessRsp(oper, refused ? BTA_FT_ACCESS_FORBID : BTA_FT_ACCESS_ALLOW,
                     renamed ? g_fts_put_name.c_str() : nullptr);
  } else if (event == BTA_FTS_AUTH_EVT) {
    BTA_FtsAuthRsp(g_fts_password.c_str(), nullptr);
  } else if (event == BTA_FTS_PUT_CMPL_EVT || event == BTA_FTS_GET_CMPL_EVT || event == BTA_FTS_DEL_CMPL_EVT) {
    g_fts_completions.insert(g_fts_completions.end(), {event, p_data->obj.status});
  }
}

// args: over_l2cap(1) root path -> 1: the server enabled on it.
QXTEST_STACK_CALL(fts_enable) {
  p_bta_fts_cfg->over_l2cap = args.at(0);
  const std::string root(args.begin() + 1, args.end());
  g_fts_events.clear();
  g_fts_accesses.clear();
  g_fts_completions.clear();
  g_fts_open_peers.clear();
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
  g_fts_completions.clear();
  g_fts_open_peers.clear();
  BTA_FtsEnable(0, "OBEX File Transfer", root.c_str(), 1, static_cast<uint8_t>(realm_len), realm.data(), fts_record, 1);
  return Bytes{1};
}
// args: the operations to refuse from now on -> 1
QXTEST_STACK_CALL(fts_refuse) {
  g_fts_refused = args;
  return Bytes{1};
}
// args: the name every allowed put is stored under from now on (empty: the
// client's) -> 1
QXTEST_STACK_CALL(fts_rename_puts) {
  g_fts_put_name.assign(args.begin(), args.end());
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
// -> the server's SDP record handle, most significant byte first
QXTEST_STACK_CALL(fts_sdp_handle) {
  const uint32_t h = bta_fts_cb.sdp_handle;
  return Bytes{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h)};
}
// args: scn(1) sdp handle(4, most significant first) -> what the stack holds
// for a server on that channel with that record: the security records in use
// of the file-transfer service id, 1 when the channel is taken, 1 when 0x1106
// is among the local UUIDs, 1 when the record is in the SDP database.
QXTEST_STACK_CALL(fts_held) {
  const uint8_t scn = args.at(0);
  const uint32_t handle = static_cast<uint32_t>(args.at(1) << 24 | args.at(2) << 16 | args.at(3) << 8 | args.at(4));
  uint8_t records = 0;
  for (const tBTM_SEC_SERVICE &s : btm_cb.sec_cb.sec_serv_rec)
    if ((s.security_flags & BTM_SEC_SERV_IN_USE) && s.service_id == kFtsSecServiceId) ++records;
  const bool channel = scn >= 1 && scn <= BTM_MAX_SCN && btm_cb.acl_cb.btm_scn[scn - 1] != 0;
  bool in_db = false;
  for (uint16_t i = 0; i < sdp_cb.server_db.num_records; ++i) in_db = in_db || sdp_cb.server_db.record[i].record_handle == handle;
  return Bytes{records, static_cast<uint8_t>(channel), static_cast<uint8_t>(BTM_HasEirService(bta_dm_cb.eir_uuid, 0x1106)),
               static_cast<uint8_t>(in_db)};
}
// -> the file-transfer client's security records in use (those it names
// "BTA_FTC", of the file-transfer service id)
QXTEST_STACK_CALL(fts_client_records) {
  uint8_t n = 0;
  for (const tBTM_SEC_SERVICE &s : btm_cb.sec_cb.sec_serv_rec)
    if ((s.security_flags & BTM_SEC_SERV_IN_USE) && s.service_id == kFtsSecServiceId && strcmp(s.orig_name, "BTA_FTC") == 0) ++n;
  return Bytes{n};
}
// -> the events so far
QXTEST_STACK_CALL(fts_events) { return g_fts_events; }
// -> the completions so far, event and status each
QXTEST_STACK_CALL(fts_completions) { return g_fts_completions; }
// -> the addresses the OPEN events gave so far, six bytes each
QXTEST_STACK_CALL(fts_open_peers) { return g_fts_open_peers; }
// -> the operations asked for so far
QXTEST_STACK_CALL(fts_accesses) { return g_fts_accesses; }

}  // namespace qxtest
