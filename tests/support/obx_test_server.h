// The OBEX test server: a phone's OBEX server played in the peer's process
// of the two-stack rig, built on the stack's own server interface. It
// registers an RFCOMM channel (with the incoming security of
// "port_security", rfc_btvirt_calls.h) and an SDP record, answers every
// indication from its settings, serves GETs from an object it makes and
// keeps what PUTs bring, per session, and notes every indication
// (stack_notes.h) as "obxs <session> <what>". Include it in one test file
// per executable.
//   obxs_start  scn(1) flags(1) sessions(1) target_len(1) target pw_len(1) pw
//               flags: 1 authenticate, 2 single response mode, 4 reliable
//               sessions, 8 also on an L2CAP PSM of L2CA_AllocatePSM in
//               enhanced retransmission mode, with an incoming security
//               record on it and a GOEP record saying so (scn 0: on the
//               PSM alone) -> status(1) handle(2) [psm(2) with flag 8]
//   obxs_object size(4) seed(1) -> 1: what GETs are served
//   obxs_put    session(1) -> what the PUTs of that session brought
//   obxs_stop   -> status(1)
//   obxs_class  uuid(2) -> 1: the service class of the records the next
//               obxs_start registers (0x1106, file transfer, by default)
//   obxs_get_headers headers... -> 1: raw headers the first response of
//               every GET carries before its body (none by default)
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "btm_api.h"
#include "gki.h"
#include "goep_api.h"
#include "l2c_api.h"
#include "obx_api.h"
#include "obx_test_client.h"
#include "sdp_test_records.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace obxs {

struct Session {
  size_t get_at = 0;  // where the GET being served stands
  Bytes put;          // what this session's PUTs brought
};

struct Server {
  obx_handle_t handle = 0;
  obx_target_t target{};
  Bytes password;
  Bytes object;
  Session sess[OBX_MAX_SR_SESSION];
};
inline Server g_srv;
// Kept apart from g_srv, which obxs_start resets.
inline uint16_t g_record_class = 0x1106;
inline Bytes g_get_headers;

inline Session &session_of(obx_handle_t handle) { return g_srv.sess[(handle >> 8) % OBX_MAX_SR_SESSION]; }

inline void obxs_note(obx_handle_t handle, const std::string &what) {
  note("obxs " + std::to_string(handle >> 8) + " " + what);
}

// Answers a GET with the next part of `size` bytes at `data` from *p_at on,
// as much as the session's packets take (continue, or OK with End of Body
// for the last); true when that was the last.
inline bool send_get_part(obx_handle_t handle, const uint8_t *data, size_t size, size_t *p_at) {
  obx_packet_t *p = OBX_HdrInit(handle, OBX_HandleToMtu(handle));
  if (p != nullptr && *p_at == 0 && !g_get_headers.empty()) {
    if (g_get_headers.size() + 8 > p->layer_specific) {
      OBX_GetRsp(handle, 0x50, p);
      return true;
    }
    memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset + p->len, g_get_headers.data(), g_get_headers.size());
    p->len = static_cast<uint16_t>(p->len + g_get_headers.size());
    p->layer_specific = static_cast<uint16_t>(p->layer_specific - g_get_headers.size());
  }
  uint16_t room = 0;
  uint8_t *p_body = p != nullptr ? OBX_AddBodyStart(p, &room) : nullptr;
  if (p_body == nullptr) {
    OBX_GetRsp(handle, 0x50, p);
    return true;
  }
  const size_t n = std::min<size_t>(room, size - *p_at);
  memcpy(p_body, data + *p_at, n);
  *p_at += n;
  const bool end = *p_at == size;
  OBX_AddBodyEnd(p, p_body, static_cast<uint16_t>(n), end);
  OBX_GetRsp(handle, end ? OBX_RSP_OK : OBX_RSP_CONTINUE, p);
  return end;
}

// The next part of the object.
inline void serve_get(obx_handle_t handle) {
  send_get_part(handle, g_srv.object.data(), g_srv.object.size(), &session_of(handle).get_at);
}

inline void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  Session &s = session_of(handle);
  switch (event) {
    case OBX_CONNECT_REQ_EVT:
      obxs_note(handle, "connect mtu=" + std::to_string(param.conn.mtu));
      if (p_pkt != nullptr) OBX_ConnectRsp(handle, OBX_RSP_OK, nullptr);
      s = Session{};
      break;
    case OBX_PASSWORD_EVT:
      obxs_note(handle, "password");
      OBX_Password(handle, g_srv.password.data(), static_cast<uint8_t>(g_srv.password.size()), nullptr, 0);
      break;
    case OBX_PUT_REQ_EVT: {
      uint8_t *p_body = nullptr;
      uint16_t len = 0;
      bool end = false;
      if (p_pkt != nullptr && OBX_ReadBodyHdr(p_pkt, &p_body, &len, &end) != 0)
        s.put.insert(s.put.end(), p_body, p_body + len);
      if (param.put.final) obxs_note(handle, "put " + std::to_string(s.put.size()));
      OBX_PutRsp(handle, param.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr);
      break;
    }
    case OBX_GET_REQ_EVT:
      if (p_pkt != nullptr && s.get_at == 0) obxs_note(handle, "get");
      serve_get(handle);
      break;
    case OBX_SETPATH_REQ_EVT: {
      char name[32] = {};
      if (p_pkt != nullptr) OBX_ReadAsciiNameHdr(p_pkt, name, sizeof(name));
      obxs_note(handle, "setpath " + std::to_string(param.sp.flags) + " " + name);
      OBX_SetPathRsp(handle, OBX_RSP_OK, nullptr);
      break;
    }
    case OBX_ABORT_REQ_EVT:
      obxs_note(handle, "abort");
      s.get_at = 0;
      s.put.clear();
      OBX_AbortRsp(handle, OBX_RSP_OK, nullptr);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      obxs_note(handle, "disconnect");
      OBX_DisconnectRsp(handle, OBX_RSP_OK, nullptr);
      break;
    case OBX_SESSION_REQ_EVT:
      obxs_note(handle, "session " + std::to_string(param.sess.sess_op));
      if (param.sess.sess_op == OBX_SESS_OP_SUSPEND) OBX_SessionRsp(handle, OBX_RSP_OK, param.sess.ssn, 0, nullptr);
      break;
    case OBX_CLOSE_IND_EVT:
      obxs_note(handle, "close");
      break;
    default:
      obxs_note(handle, "event " + std::to_string(event));
  }
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

QXTEST_STACK_CALL(obxs_start) {
  g_srv = Server{};
  const uint8_t scn = args.at(0), flags = args.at(1);
  size_t at = 3;
  const uint8_t target_len = args.at(at++);
  g_srv.target.len = target_len;
  memcpy(g_srv.target.target, args.data() + at, std::min<size_t>(target_len, OBX_MAX_TARGET_LEN));
  at += target_len;
  const uint8_t pw_len = args.at(at++);
  g_srv.password.assign(args.begin() + static_cast<long>(at), args.begin() + static_cast<long>(at + pw_len));
  static uint8_t realm[] = {'c', 'a', 'r'};
  obx_start_params_t p{};
  p.p_target = target_len != 0 ? &g_srv.target : nullptr;
  p.p_cback = on_server;
  p.mtu = OBX_MAX_MTU;
  p.scn = scn;
  p.authenticate = (flags & 1) != 0;
  p.p_realm = realm;
  p.realm_len = sizeof(realm);
  p.max_sessions = args.at(2);
  p.srm = (flags & 2) != 0;
  p.nonce = (flags & 4) ? 0x5A5A0001u : 0;
  p.max_suspend = 2;
  if (scn != 0 && !add_rfcomm_record(g_record_class, scn)) return Bytes{0xFE, 0, 0};
  if (flags & 8) {
    p.psm = L2CA_AllocatePSM();
    const uint16_t cls = g_record_class;
    uint32_t record = 0;
    if (p.psm == 0 ||
        !BTM_SetSecurityLevel(false, "obxl2c", 46, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT, p.psm, 0, 0) ||
        GOEP_Register2("OBEX Test Server", &record, p.psm, 1, &cls, cls, 0x0102) != GOEP_SUCCESS)
      return Bytes{0xFD, 0, 0};
  }
  const obx_status_t st = OBX_StartServer(&p, &g_srv.handle);
  Bytes out{st, static_cast<uint8_t>(g_srv.handle >> 8), static_cast<uint8_t>(g_srv.handle)};
  if (flags & 8) out.insert(out.end(), {static_cast<uint8_t>(p.psm >> 8), static_cast<uint8_t>(p.psm)});
  return out;
}

QXTEST_STACK_CALL(obxs_object) {
  const size_t size = static_cast<size_t>(args.at(0)) << 24 | static_cast<size_t>(args.at(1)) << 16 |
                      static_cast<size_t>(args.at(2)) << 8 | args.at(3);
  g_srv.object = made_object(size, args.at(4));
  return Bytes{1};
}

QXTEST_STACK_CALL(obxs_put) { return session_of(static_cast<obx_handle_t>(args.at(0) << 8)).put; }

QXTEST_STACK_CALL(obxs_stop) { return Bytes{OBX_StopServer(g_srv.handle)}; }

QXTEST_STACK_CALL(obxs_class) {
  g_record_class = static_cast<uint16_t>(args.at(0) << 8 | args.at(1));
  return Bytes{1};
}

QXTEST_STACK_CALL(obxs_get_headers) {
  g_get_headers = args;
  return Bytes{1};
}

}  // namespace obxs
}  // namespace qxtest
