// An OBEX test responder: a phone's OBEX server played in the peer's process
// of the two-stack rig. It listens on an RFCOMM server channel through the
// PORT API, takes whole requests from the byte stream, checks each against
// the next step of its script byte for byte and answers with that step's
// bytes (well formed or not). Include it in one test file per executable;
// channels 5 and 6 ask for authentication and encryption through
// "port_security" (rfc_btvirt_calls.h).
//
// Calls, in the responder's stack:
//   obxr_listen   scn(1) -> result(1) handle(2)
//   obxr_script   steps: req_len(2) req rsp_len(2) rsp ... -> steps held(2)
//   obxr_status   -> matched(2) mismatches(2) connected(1) closed(1)
//   obxr_got      index(2) -> the request received at that index
//   obxr_close    -> result(1): the responder removes its port
#pragma once

#include <vector>

#include "port_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace obxr {

struct Step {
  Bytes req;
  Bytes rsp;
};

struct Responder {
  uint16_t handle = 0;
  std::vector<Step> script;
  size_t next = 0;
  Bytes rx;          // received, not yet a whole request
  Bytes tx;          // answers the port has not taken yet
  std::vector<Bytes> got;
  uint16_t matched = 0, mismatches = 0;
  bool connected = false, closed = false;
};
inline Responder g_resp;

// RFCOMM reports transmit events from inside PORT_WriteData: a write in
// progress is not entered again.
inline void write_some() {
  static bool writing = false;
  if (writing) return;
  writing = true;
  while (!g_resp.tx.empty() && g_resp.connected) {
    uint16_t n = 0;
    const uint16_t len = static_cast<uint16_t>(std::min<size_t>(g_resp.tx.size(), 0xFFFF));
    PORT_WriteData(g_resp.handle, reinterpret_cast<const char *>(g_resp.tx.data()), len, &n);
    if (n == 0) break;
    g_resp.tx.erase(g_resp.tx.begin(), g_resp.tx.begin() + n);
  }
  writing = false;
}

inline void read_requests() {
  char buf[1024];
  for (;;) {
    uint16_t n = 0;
    if (PORT_ReadData(g_resp.handle, buf, sizeof(buf), &n) != PORT_SUCCESS || n == 0) break;
    g_resp.rx.insert(g_resp.rx.end(), buf, buf + n);
  }
  // op(1) len(2) rest(len - 3)
  while (g_resp.rx.size() >= 3) {
    const size_t len = static_cast<size_t>(g_resp.rx[1] << 8 | g_resp.rx[2]);
    if (len < 3 || len > g_resp.rx.size()) break;
    const Bytes req(g_resp.rx.begin(), g_resp.rx.begin() + len);
    g_resp.rx.erase(g_resp.rx.begin(), g_resp.rx.begin() + len);
    g_resp.got.push_back(req);
    if (g_resp.next < g_resp.script.size() && g_resp.script[g_resp.next].req == req) {
      ++g_resp.matched;
      const Bytes &rsp = g_resp.script[g_resp.next].rsp;
      g_resp.tx.insert(g_resp.tx.end(), rsp.begin(), rsp.end());
      ++g_resp.next;
    } else {
      ++g_resp.mismatches;
    }
  }
  write_some();
}

inline void on_mgmt(uint32_t code, uint16_t) {
  if (code == PORT_SUCCESS) {
    g_resp.connected = true;
  } else {
    g_resp.connected = false;
    g_resp.closed = true;
  }
}

inline void on_event(uint32_t events, uint16_t) {
  if (events & PORT_EV_RXCHAR) read_requests();
  if (events & (PORT_EV_TXEMPTY | PORT_EV_FCS)) write_some();
}

inline uint16_t be16_at(const Bytes &a, size_t i) { return static_cast<uint16_t>(a[i] << 8 | a[i + 1]); }

QXTEST_STACK_CALL(obxr_listen) {
  g_resp = Responder{};
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t handle = 0;
  const int result = RFCOMM_CreateConnection(0x0008, args.at(0), true, 0, kAny, &handle, on_mgmt);
  if (result == PORT_SUCCESS) {
    g_resp.handle = handle;
    PORT_SetEventCallback(handle, on_event);
    PORT_SetEventMask(handle, 0x30005);
  }
  return Bytes{static_cast<uint8_t>(result), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle)};
}

QXTEST_STACK_CALL(obxr_script) {
  for (size_t at = 0; at + 2 <= args.size();) {
    Step s;
    const uint16_t req_len = be16_at(args, at);
    at += 2;
    s.req.assign(args.begin() + at, args.begin() + at + req_len);
    at += req_len;
    const uint16_t rsp_len = be16_at(args, at);
    at += 2;
    s.rsp.assign(args.begin() + at, args.begin() + at + rsp_len);
    at += rsp_len;
    g_resp.script.push_back(std::move(s));
  }
  const size_t n = g_resp.script.size();
  return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

QXTEST_STACK_CALL(obxr_status) {
  return Bytes{static_cast<uint8_t>(g_resp.matched >> 8),
               static_cast<uint8_t>(g_resp.matched),
               static_cast<uint8_t>(g_resp.mismatches >> 8),
               static_cast<uint8_t>(g_resp.mismatches),
               g_resp.connected,
               g_resp.closed};
}

QXTEST_STACK_CALL(obxr_got) {
  const size_t i = be16_at(args, 0);
  return i < g_resp.got.size() ? g_resp.got[i] : Bytes{};
}

QXTEST_STACK_CALL(obxr_close) { return Bytes{static_cast<uint8_t>(RFCOMM_RemoveConnection(g_resp.handle))}; }

// The script's argument bytes, in calls of at most about 8 KB each.
inline std::vector<Bytes> script_args(const std::vector<Step> &steps) {
  std::vector<Bytes> out(1);
  for (const Step &s : steps) {
    if (out.back().size() > 8000) out.emplace_back();
    Bytes &a = out.back();
    for (const Bytes *b : {&s.req, &s.rsp}) {
      a.push_back(static_cast<uint8_t>(b->size() >> 8));
      a.push_back(static_cast<uint8_t>(b->size()));
      a.insert(a.end(), b->begin(), b->end());
    }
  }
  return out;
}

}  // namespace obxr
}  // namespace qxtest
