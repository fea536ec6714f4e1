// The device's OBEX clients for two-stack tests, in the device's process:
// one or two clients that connect with a Target, GET (continuing by
// themselves), PUT in packets of the negotiated size, SETPATH, ABORT,
// DISCONNECT, answer a challenge, and create, suspend and resume reliable
// sessions; each callback is kept as event(1) rsp(1). Include it in one test
// file per executable.
//   obxc_use index(1)            obxc_connect addr(6) scn(1)
//   obxc_create addr scn nonce(4) obxc_suspend   obxc_resume addr scn
//   obxc_events                  obxc_get auto(1)  obxc_body  obxc_body_size
//   obxc_put the object          obxc_put_made size(4) seed(1)
//   obxc_setpath flags(1)
//   obxc_abort  obxc_disconnect  obxc_alive
//   obxc_auth authenticate(1) password_len(1) password userid
//   obxc_l2cap psm(2) srm(1)     the connections that follow go to that
//                                L2CAP PSM (0: RFCOMM) asking for single
//                                response mode when srm
#pragma once

#include <string>
#include <vector>

#include "btm_api.h"
#include "gki.h"
#include "obx_api.h"
#include "stack_pair.h"

namespace qxtest {

struct Client {
  obx_handle_t handle = 0;
  Bytes events;          // event(1) rsp(1) per callback
  Bytes body;            // what the GETs brought
  bool auto_get = false; // a continue is followed by the next GET
  Bytes put_data;        // what the PUT still has to send
  size_t put_at = 0;
  uint16_t peer_mtu = 0;
  obx_sess_info_t sess_info{};  // the session as last reported, kept for a resume
  uint8_t ssn = 0;
  bool srmp_wait = false;  // every GET asks the server to wait (SRMP)
  uint16_t psm = 0;        // as OBX_AllocSession wrote it back
  bool srm = false;        // single response mode asked for
};
// The transport of the connections to come: an L2CAP PSM (0: RFCOMM) and
// whether single response mode is asked for.
struct Transport {
  uint16_t psm = 0;
  bool srm = false;
};
inline Transport g_transport;
// The device's clients; the calls act on the one "obxc_use" chose.
inline Client g_clients[2];
inline Client *g_cur = &g_clients[0];

// The objects the two-stack tests move: `size` bytes from `seed`, made
// alike by the device's client, the OBEX test server and the test.
inline Bytes made_object(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}
// A call's 4-byte argument, most significant byte first.
inline Bytes be32_arg(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline Client *client_of(obx_handle_t handle) {
  for (Client &c : g_clients)
    if (c.handle == handle && handle != 0) return &c;
  return nullptr;
}

inline const Bytes kTarget = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
// A packet's headers take at most its size less the room kept for the
// prefix (33); the first PUT also carries Name "pb" (9), each a Body (3),
// and the first, when single response mode is asked for, the stack's SRM
// header (2).
inline constexpr uint16_t kFirstPutOverhead = 33 + 9 + 3;
inline constexpr uint16_t kPutOverhead = 33 + 3;
inline constexpr uint16_t kSrmHdr = 2;

inline void take_body(Client &c, obx_packet_t *p_pkt) {
  uint8_t *p = nullptr;
  uint16_t len = 0;
  if (OBX_ReadBodyHdr(p_pkt, &p, &len, nullptr)) c.body.insert(c.body.end(), p, p + len);
}

// The next PUT packet: as much body as the peer's packet size takes.
inline void put_next(Client &c) {
  const bool first = c.put_at == 0;
  const size_t room = c.peer_mtu - (first ? kFirstPutOverhead + (c.srm ? kSrmHdr : 0) : kPutOverhead);
  const size_t n = std::min(room, c.put_data.size() - c.put_at);
  const bool final = c.put_at + n == c.put_data.size();
  obx_packet_t *p = OBX_HdrInit(c.handle, c.peer_mtu);
  if (first) OBX_AddAsciiNameHdr(p, "pb");
  OBX_AddBodyHdr(p, c.put_data.data() + c.put_at, static_cast<uint16_t>(n), final);
  c.put_at += n;
  OBX_PutReq(c.handle, final, p);
}

inline void on_client(obx_handle_t handle, uint8_t event, uint8_t rsp, obx_evt_param_t param, obx_packet_t *p_pkt) {
  Client *p_c = client_of(handle);
  if (p_c == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  Client &c = *p_c;
  c.events.push_back(event);
  c.events.push_back(rsp);
  if (event == OBX_CONNECT_RSP_EVT) c.peer_mtu = param.conn.mtu;
  if ((event == OBX_SESSION_RSP_EVT || event == OBX_SESSION_INFO_EVT) && param.sess.p_sess_info != nullptr) {
    c.sess_info = *param.sess.p_sess_info;
    c.ssn = param.sess.ssn;
  }
  if (event == OBX_GET_RSP_EVT && p_pkt != nullptr) take_body(c, p_pkt);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (event == OBX_GET_RSP_EVT && rsp == OBX_RSP_CONTINUE && c.auto_get) {
    obx_packet_t *p = nullptr;
    if (c.srmp_wait) {
      p = OBX_HdrInit(c.handle, 255);
      OBX_Add1ByteHdr(p, OBX_HI_SRM_PARAM, 1);
    }
    OBX_GetReq(c.handle, true, p);
  }
  if (event == OBX_PUT_RSP_EVT && rsp == OBX_RSP_CONTINUE && c.put_at < c.put_data.size()) put_next(c);
}

// A client on a PSM: the check after the connect confirm names the PSM
// written back, so the outgoing security record goes on that one.
inline obx_status_t alloc_client(const obx_sess_info_t *p_info, uint8_t scn) {
  g_cur->psm = g_transport.psm;
  const obx_status_t st = OBX_AllocSession(p_info, scn, g_transport.psm != 0 ? &g_cur->psm : nullptr, on_client,
                                           &g_cur->handle);
  if (st != OBX_STATUS_OK || g_transport.psm == 0) return st;
  return BTM_SetSecurityLevel(true, "obxl2c", 47, BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT, g_cur->psm, 0, 0)
             ? OBX_STATUS_OK
             : OBX_STATUS_NO_RESOURCES;
}

// args: psm(2) srm(1) -> 1
QXTEST_STACK_CALL(obxc_l2cap) {
  g_transport.psm = static_cast<uint16_t>(args.at(0) << 8 | args.at(1));
  g_transport.srm = args.at(2) != 0;
  return Bytes{1};
}

// args: index(1) -> 1: the calls that follow act on that client.
QXTEST_STACK_CALL(obxc_use) {
  g_cur = &g_clients[args.at(0) % 2];
  return Bytes{1};
}
// args: addr(6) scn(1) -> status(1)
QXTEST_STACK_CALL(obxc_connect) {
  *g_cur = Client{};
  if (alloc_client(nullptr, args.at(6)) != OBX_STATUS_OK) return Bytes{0xFE};
  obx_packet_t *p = OBX_HdrInit(g_cur->handle, 255);
  OBX_AddTargetHdr(p, kTarget.data(), static_cast<uint16_t>(kTarget.size()));
  g_cur->srm = g_transport.srm;
  return Bytes{OBX_CreateSession(args.data(), OBX_MAX_MTU, g_transport.srm, 0, g_cur->handle, p)};
}
// args: addr(6) scn(1) nonce(4) -> status(1): a reliable session first.
QXTEST_STACK_CALL(obxc_create) {
  *g_cur = Client{};
  if (alloc_client(nullptr, args.at(6)) != OBX_STATUS_OK) return Bytes{0xFE};
  obx_packet_t *p = OBX_HdrInit(g_cur->handle, 255);
  OBX_AddTargetHdr(p, kTarget.data(), static_cast<uint16_t>(kTarget.size()));
  const uint32_t nonce = static_cast<uint32_t>(args.at(7) << 24 | args.at(8) << 16 | args.at(9) << 8 | args.at(10));
  g_cur->srm = g_transport.srm;
  return Bytes{OBX_CreateSession(args.data(), OBX_MAX_MTU, g_transport.srm, nonce, g_cur->handle, p)};
}
QXTEST_STACK_CALL(obxc_suspend) { return Bytes{OBX_SessionReq(g_cur->handle, OBX_SESS_OP_SUSPEND, 0)}; }
// args: addr(6) scn(1) -> status(1): the kept session on a new connection.
QXTEST_STACK_CALL(obxc_resume) {
  g_cur->events.clear();
  g_cur->handle = 0;
  const obx_status_t st = alloc_client(&g_cur->sess_info, args.at(6));
  if (st != OBX_STATUS_OK) return Bytes{st};
  return Bytes{OBX_ResumeSession(args.data(), g_cur->ssn, 0, g_cur->handle)};
}
// -> event(1) rsp(1) per callback so far
QXTEST_STACK_CALL(obxc_events) { return g_cur->events; }
// args: auto(1) -> status(1): a GET of "pb", continued by itself when auto
// (bit 0); bit 1: every GET asks the server to wait for the next (SRMP).
// A client without single response mode of its own asks for the mode in
// its first GET itself.
QXTEST_STACK_CALL(obxc_get) {
  g_cur->auto_get = (args.at(0) & 1) != 0;
  g_cur->srmp_wait = (args.at(0) & 2) != 0;
  obx_packet_t *p = OBX_HdrInit(g_cur->handle, 255);
  OBX_AddAsciiNameHdr(p, "pb");
  if (g_cur->srmp_wait && !g_cur->srm) OBX_Add1ByteHdr(p, OBX_HI_SRM, 1);
  if (g_cur->srmp_wait) OBX_Add1ByteHdr(p, OBX_HI_SRM_PARAM, 1);
  return Bytes{OBX_GetReq(g_cur->handle, true, p)};
}
// -> what the GETs brought
QXTEST_STACK_CALL(obxc_body) { return g_cur->body; }
// -> how much of it, 4 bytes most significant first
QXTEST_STACK_CALL(obxc_body_size) { return be32_arg(static_cast<uint32_t>(g_cur->body.size())); }
// args: the object -> status(1)
QXTEST_STACK_CALL(obxc_put) {
  g_cur->put_data = args;
  g_cur->put_at = 0;
  put_next(*g_cur);
  return Bytes{1};
}
// args: flags(1) -> status(1): into "sub"
QXTEST_STACK_CALL(obxc_setpath) {
  obx_packet_t *p = OBX_HdrInit(g_cur->handle, 255);
  OBX_AddAsciiNameHdr(p, "sub");
  return Bytes{OBX_SetPathReq(g_cur->handle, args.at(0), p)};
}
// args: opcode(1) flags(1) headers -> status(1): one final request with
// the headers as they stand (flags: SETPATH's flags or the Action Id).
QXTEST_STACK_CALL(obxc_request) {
  obx_packet_t *p = OBX_HdrInit(g_cur->handle, OBX_MAX_MTU);
  if (p == nullptr) return Bytes{0xFE};
  const size_t n = args.size() - 2;
  if (n > p->layer_specific) {
    GKI_freebuf(p);
    return Bytes{0xFD};
  }
  memcpy(p->data + p->offset + p->len, args.data() + 2, n);
  p->len = static_cast<uint16_t>(p->len + n);
  p->layer_specific = static_cast<uint16_t>(p->layer_specific - n);
  switch (args.at(0)) {
    case OBX_REQ_PUT: return Bytes{OBX_PutReq(g_cur->handle, true, p)};
    case OBX_REQ_GET: return Bytes{OBX_GetReq(g_cur->handle, true, p)};
    case OBX_REQ_SETPATH: return Bytes{OBX_SetPathReq(g_cur->handle, args.at(1), p)};
    case OBX_REQ_ACTION: return Bytes{OBX_ActionReq(g_cur->handle, args.at(1), p)};
    default: GKI_freebuf(p); return Bytes{0xFC};
  }
}
QXTEST_STACK_CALL(obxc_abort) { return Bytes{OBX_AbortReq(g_cur->handle, nullptr)}; }
QXTEST_STACK_CALL(obxc_disconnect) { return Bytes{OBX_DisconnectReq(g_cur->handle, nullptr)}; }
// -> 1 while the client's handle names a client
QXTEST_STACK_CALL(obxc_alive) {
  uint16_t port = 0;
  return Bytes{static_cast<uint8_t>(OBX_GetPortHandle(g_cur->handle, &port) != OBX_STATUS_BAD_HANDLE)};
}

// args: size(4) seed(1) -> status(1): a PUT of an object made here.
QXTEST_STACK_CALL(obxc_put_made) {
  const size_t size = static_cast<size_t>(args.at(0)) << 24 | static_cast<size_t>(args.at(1)) << 16 |
                      static_cast<size_t>(args.at(2)) << 8 | args.at(3);
  g_cur->put_data = made_object(size, args.at(4));
  g_cur->put_at = 0;
  put_next(*g_cur);
  return Bytes{1};
}
// args: authenticate(1) password_len(1) password userid -> status(1): the
// answer to OBX_PASSWORD_EVT.
QXTEST_STACK_CALL(obxc_auth) {
  const size_t pw_len = args.at(1);
  const uint8_t *p_pw = args.data() + 2;
  const size_t uid_len = args.size() - 2 - pw_len;
  return Bytes{OBX_AuthResponse(g_cur->handle, p_pw, static_cast<uint8_t>(pw_len),
                                uid_len != 0 ? p_pw + pw_len : nullptr, static_cast<uint8_t>(uid_len), args.at(0) != 0)};
}

}  // namespace qxtest
