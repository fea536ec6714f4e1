// The hands-free unit on a stack in a process of its own (StackPair,
// StackGroup): stack calls that drive the module on the stack task as the
// HAL does, a recording event callback that notes what the module raised as
// lines (stack_notes.h), and the readers of its
// blocks. A test binary includes this in one file.
//
// Calls (arguments and results little-endian):
//   "hf_enable"  sec(1) features(4) max(1, signed) name... -> result(1)
//   "hf_disable"                          -> 1
//   "hf_open"    addr(6) sec(1)           -> result(1) handle(2)
//   "hf_close"   handle(2)                -> 1
//   "hf_send_at" handle(2) cmd(1) val1(4) val2(4) text... -> 1
//   "hf_device"  handle(2)                -> allocated(1) state(1) role(1) peer scn(1) peer version(2)
//                                            peer features(2) port(2) search held(1) addr(6)
//                                            sco state(1) sco index(2)
//   "hf_module"                           -> record(4) scn(1) server port(2) registered(1)
//   "hf_pools_mark" / "hf_pools_back"     -> 1 / 1 while every pool is as marked
// Lines noted: "hf " and each event's line, as hf_event_lines.h writes
// them.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

#include "bta_hf_client_api.h"
#include "bta_hf_client_int.h"
#include "bta_sys.h"
#include "hf_event_lines.h"
#include "gki_task_kit.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {

// The values the HAL enables the unit with.
inline constexpr uint8_t kHfHalSecurity = 0x36;
inline constexpr uint32_t kHfHalFeatures = 0xFF;
inline constexpr const char *kHfHalServiceName = "Handsfree";

inline void hf_note_event(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data) {
  note("hf " + hf_event_line(event, p_data, true));
}

inline Bytes hf_le16(uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

QXTEST_STACK_CALL(hf_enable) {
  if (args.size() < 6) return Bytes{0xFF};
  const uint32_t features = args[1] | args[2] << 8 | args[3] << 16 | static_cast<uint32_t>(args[4]) << 24;
  const std::string name(args.begin() + 6, args.end());
  return Bytes{static_cast<uint8_t>(
      BTA_HfClientEnable(hf_note_event, args[0], features, name.c_str(), static_cast<int8_t>(args[5])))};
}

QXTEST_STACK_CALL(hf_disable) {
  BTA_HfClientDisable();
  return Bytes{1};
}

QXTEST_STACK_CALL(hf_open) {
  if (args.size() != 7) return Bytes{0xFF};
  uint16_t handle = 0;
  const int result = BTA_HfClientOpen(args.data(), args[6], &handle);
  Bytes out{static_cast<uint8_t>(result)};
  const Bytes h = hf_le16(handle);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

QXTEST_STACK_CALL(hf_close) {
  if (args.size() != 2) return Bytes{0xFF};
  BTA_HfClientClose(static_cast<uint16_t>(args[0] | args[1] << 8));
  return Bytes{1};
}

QXTEST_STACK_CALL(hf_send_at) {
  if (args.size() < 11) return Bytes{0xFF};
  auto u32 = [&](size_t at) {
    return args[at] | args[at + 1] << 8 | args[at + 2] << 16 | static_cast<uint32_t>(args[at + 3]) << 24;
  };
  const std::string text(args.begin() + 11, args.end());
  BTA_HfClientSendAT(static_cast<uint16_t>(args[0] | args[1] << 8), args[2], u32(3), u32(7), text.c_str());
  return Bytes{1};
}

QXTEST_STACK_CALL(hf_device) {
  const uint16_t handle = args.size() == 2 ? static_cast<uint16_t>(args[0] | args[1] << 8) : 0;
  if (handle < 1 || handle > BTA_HF_CLIENT_MAX_DEVICES) return Bytes{0xFF};
  const tBTA_HF_CLIENT_CB &cb = bta_hf_client_cb_arr.cb[handle - 1];
  Bytes out{cb.is_allocated, cb.state, cb.role, cb.peer_scn};
  for (uint16_t v : {cb.peer_version, cb.peer_features, cb.conn_handle}) {
    const Bytes b = hf_le16(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(cb.p_disc_db != nullptr);
  out.insert(out.end(), cb.peer_addr, cb.peer_addr + BD_ADDR_LEN);
  out.push_back(cb.sco_state);
  const Bytes idx = hf_le16(cb.sco_idx);
  out.insert(out.end(), idx.begin(), idx.end());
  return out;
}

QXTEST_STACK_CALL(hf_module) {
  const tBTA_HF_CLIENT_CB_ARR &m = bta_hf_client_cb_arr;
  Bytes out{static_cast<uint8_t>(m.sdp_handle), static_cast<uint8_t>(m.sdp_handle >> 8),
            static_cast<uint8_t>(m.sdp_handle >> 16), static_cast<uint8_t>(m.sdp_handle >> 24), m.scn};
  const Bytes port = hf_le16(m.serv_handle);
  out.insert(out.end(), port.begin(), port.end());
  out.push_back(bta_sys_is_register(BTA_ID_HF_CLIENT));
  return out;
}

inline PoolUse g_hf_pool_mark{};
QXTEST_STACK_CALL(hf_pools_mark) {
  g_hf_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(hf_pools_back) { return Bytes{pools_in_use() == g_hf_pool_mark}; }

// ---- The test's side ----

// What "hf_device" tells of a block.
struct HfDevice {
  bool allocated = false;
  uint8_t state = 0xFF;
  uint8_t role = 0;
  uint8_t peer_scn = 0;
  uint16_t peer_version = 0;
  uint16_t peer_features = 0;
  uint16_t port = 0;
  bool search_held = false;
  std::string addr;
  uint8_t sco_state = 0xFF;
  uint16_t sco_idx = 0;
};

inline std::optional<HfDevice> hf_device(RemoteStack &s, uint16_t handle) {
  const std::optional<Bytes> r = s.call("hf_device", hf_le16(handle));
  if (!r || r->size() != 20) return std::nullopt;
  const Bytes &b = *r;
  HfDevice d;
  d.allocated = b[0] != 0;
  d.state = b[1];
  d.role = b[2];
  d.peer_scn = b[3];
  d.peer_version = static_cast<uint16_t>(b[4] | b[5] << 8);
  d.peer_features = static_cast<uint16_t>(b[6] | b[7] << 8);
  d.port = static_cast<uint16_t>(b[8] | b[9] << 8);
  d.search_held = b[10] != 0;
  d.addr = addr_text(&b[11]);
  d.sco_state = b[17];
  d.sco_idx = static_cast<uint16_t>(b[18] | b[19] << 8);
  return d;
}

// The unit enabled as the HAL enables it, for `max_phones` phones: its result.
inline int hf_enable(RemoteStack &s, int max_phones, uint8_t sec = kHfHalSecurity,
                     uint32_t features = kHfHalFeatures, const std::string &name = kHfHalServiceName) {
  Bytes args{sec, static_cast<uint8_t>(features), static_cast<uint8_t>(features >> 8),
             static_cast<uint8_t>(features >> 16), static_cast<uint8_t>(features >> 24),
             static_cast<uint8_t>(static_cast<int8_t>(max_phones))};
  args.insert(args.end(), name.begin(), name.end());
  const std::optional<Bytes> r = s.call("hf_enable", args);
  return r && r->size() == 1 ? (*r)[0] : -1;
}

// BTA_HfClientOpen: (result, handle), or (-1, 0) when the call did not run.
inline std::pair<int, uint16_t> hf_open(RemoteStack &s, const uint8_t *peer, uint8_t sec = kHfHalSecurity) {
  Bytes args = addr_bytes(peer);
  args.push_back(sec);
  const std::optional<Bytes> r = s.call("hf_open", args);
  if (!r || r->size() != 3) return {-1, 0};
  return {(*r)[0], static_cast<uint16_t>((*r)[1] | (*r)[2] << 8)};
}

inline std::string hf_open_line(const uint8_t *peer, uint16_t handle, int status) {
  return "hf OPEN " + addr_text(peer) + " handle " + std::to_string(handle) + " status " + std::to_string(status);
}
inline std::string hf_close_line(const uint8_t *peer, int reason) {
  return "hf CLOSE " + addr_text(peer) + " reason " + std::to_string(reason);
}

// The API's AT command `code` (BTA_HfClientSendAT) to the device of handle 1:
// true when the call ran.
inline bool hf_send_at(RemoteStack &s, uint8_t code, uint32_t v1 = 0, uint32_t v2 = 0,
                       const std::string &text = "") {
  Bytes args{1, 0, code};
  for (uint32_t v : {v1, v2})
    for (int k = 0; k < 4; ++k) args.push_back(static_cast<uint8_t>(v >> (8 * k)));
  args.insert(args.end(), text.begin(), text.end());
  return s.call("hf_send_at", args) == Bytes{1};
}

}  // namespace qxtest
