// The test gateway: the phone's side of hands-free tests, played by another
// stack instance (StackPair, StackGroup) on its own SDP and RFCOMM. Stack
// calls build its Hands-Free Audio Gateway record, the channel's security,
// and its RFCOMM server and client ports for the gateway's UUID; each
// port's management codes and events are noted as lines (stack_notes.h).
// A test binary includes this in one file.
//
// Calls (arguments and results little-endian):
//   "hfgw_record"   version(2) features(2) network(1) scn(1) -> record handle(4), 0 when refused
//                   version 0: no profile list; network 0xFF: no network
//                   attribute; scn 0: no RFCOMM entry in the protocol list
//   "hfgw_hs_record" version(2) scn(1)          -> record handle(4): an older
//                   headset's record (0x1108 without 0x1131), for the
//                   port to play a headset
//   "hfgw_unrecord" record handle(4)            -> ok(1)
//   "hfgw_security" scn(1) level(2)             -> ok(1)   both directions
//   "hfgw_listen"   scn(1) mtu(2)               -> result(1) port(2)
//   "hfgw_connect"  addr(6) scn(1) mtu(2)       -> result(1) port(2)
//   "hfgw_close"    port(2)                     -> result(1)   RFCOMM_RemoveConnection
//   "hfgw_remove"   port(2)                     -> result(1)   RFCOMM_RemoveServer
//   "hfgw_script"   { cmd_len(1) cmd answer_len(2) answer }... -> 1
//                   the AT commands expected in order, each with the bytes
//                   written at once when it arrives (answer_len 0: silence);
//                   what was received before is forgotten
//   "hfgw_received"                             -> every byte received so far
//   "hfgw_write"    port(2) bytes...            -> result(1)   one PORT_WriteData
//   "hfgw_line_status" port(2)                  -> result(1)   PORT_SendError(port, 0x02)
// The gateway reads its ports on their received-data event and answers
// each complete command (up to its carriage return) from the script.
// Lines noted:
//   "gw up <port> <peer addr>"                  management code 0
//   "gw down <port> <code>"                     any other code
//   "gw events <port> 0x<events>"
//   "gw at <command without its carriage return>"  each command received
//   "gw unexpected <command>"                   one the script does not hold next
#pragma once

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "btm_api.h"
#include "port_api.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "utl.h"

namespace qxtest {

inline constexpr uint16_t kHfGwUuid = 0x111F;      // Handsfree Audio Gateway
inline constexpr uint16_t kHfGwProfile = 0x111E;   // the Hands-Free profile
inline constexpr uint8_t kHfGwSecurityId = 12;     // the gateway's service in its own security records
inline constexpr uint32_t kHfGwPortEvents = PORT_EV_RXCHAR | PORT_EV_CONNECTED | PORT_EV_CONNECT_ERR;

inline void hfgw_on_mgmt(uint32_t code, uint16_t port) {
  if (code == PORT_SUCCESS) {
    BD_ADDR peer = {};
    PORT_CheckConnection(port, peer, nullptr);
    note("gw up " + std::to_string(port) + " " + addr_text(peer));
  } else {
    note("gw down " + std::to_string(port) + " " + std::to_string(code));
  }
}

// The AT side of the phone (stack task of the gateway's process).
struct HfGwAt {
  std::vector<std::pair<std::string, std::string>> script;  // command, answer
  size_t next = 0;
  std::string received;  // every byte
  size_t taken = 0;      // bytes of `received` already answered
};
inline HfGwAt &hfgw_at() {
  static HfGwAt at;
  return at;
}

inline void hfgw_write_bytes(uint16_t port, const std::string &bytes, int *p_result) {
  uint16_t written = 0;
  *p_result = PORT_WriteData(port, bytes.data(), static_cast<uint16_t>(bytes.size()), &written);
}

// Reads what the unit wrote and answers each complete command.
inline void hfgw_read(uint16_t port) {
  HfGwAt &at = hfgw_at();
  char buf[256];
  uint16_t len = 0;
  while (PORT_ReadData(port, buf, sizeof buf, &len) == PORT_SUCCESS && len > 0) at.received.append(buf, len);
  for (size_t cr; (cr = at.received.find('\r', at.taken)) != std::string::npos;) {
    const std::string cmd = at.received.substr(at.taken, cr + 1 - at.taken);
    at.taken = cr + 1;
    note("gw at " + cmd.substr(0, cmd.size() - 1));
    if (at.next >= at.script.size() || at.script[at.next].first != cmd) {
      note("gw unexpected " + cmd.substr(0, cmd.size() - 1));
      continue;
    }
    const std::string &answer = at.script[at.next++].second;
    int result = 0;
    if (!answer.empty()) hfgw_write_bytes(port, answer, &result);
  }
}

inline void hfgw_on_events(uint32_t events, uint16_t port) {
  char line[48];
  snprintf(line, sizeof line, "gw events %u 0x%x", port, events);
  note(line);
  if (events & PORT_EV_RXCHAR) hfgw_read(port);
}

// A Hands-Free Audio Gateway record (see "hfgw_record"); its handle, 0 when
// refused.
inline uint32_t hfgw_add_record(uint16_t version, uint16_t features, uint8_t network, uint8_t scn) {
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) return 0;
  const uint16_t classes[2] = {kHfGwUuid, 0x1203};
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  bool ok = SDP_AddServiceClassIdList(handle, 2, classes) && SDP_AddProtocolList(handle, scn != 0 ? 2 : 1, proto);
  if (version != 0) ok = ok && SDP_AddProfileDescriptorList(handle, kHfGwProfile, version);
  if (network != 0xFF) ok = ok && SDP_AddAttribute(handle, 0x0301, UINT_DESC_TYPE, 1, &network);
  const uint8_t feat[2] = {static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features)};
  ok = ok && SDP_AddAttribute(handle, 0x0311, UINT_DESC_TYPE, 2, feat);
  if (!ok) {
    SDP_DeleteRecord(handle);
    return 0;
  }
  return handle;
}

inline Bytes hfgw_port_result(int result, uint16_t port) {
  return Bytes{static_cast<uint8_t>(result), static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
}

// The port's events and callbacks, once created.
inline void hfgw_watch(int result, uint16_t port) {
  if (result != PORT_SUCCESS || port == 0) return;
  PORT_SetEventMask(port, kHfGwPortEvents);
  PORT_SetEventCallback(port, hfgw_on_events);
}

QXTEST_STACK_CALL(hfgw_record) {
  if (args.size() != 6) return Bytes(4, 0);
  const uint32_t h = hfgw_add_record(static_cast<uint16_t>(args[0] | args[1] << 8),
                                     static_cast<uint16_t>(args[2] | args[3] << 8), args[4], args[5]);
  return Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
               static_cast<uint8_t>(h >> 24)};
}

QXTEST_STACK_CALL(hfgw_hs_record) {
  if (args.size() != 3) return Bytes(4, 0);
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return Bytes(4, 0);
  const uint16_t classes[2] = {0x1108, 0x1203};
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = args[2];
  if (!SDP_AddServiceClassIdList(h, 2, classes) || !SDP_AddProtocolList(h, 2, proto) ||
      !SDP_AddProfileDescriptorList(h, 0x1108, static_cast<uint16_t>(args[0] | args[1] << 8))) {
    SDP_DeleteRecord(h);
    return Bytes(4, 0);
  }
  return Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
               static_cast<uint8_t>(h >> 24)};
}

QXTEST_STACK_CALL(hfgw_unrecord) {
  if (args.size() != 4) return Bytes{0};
  return Bytes{SDP_DeleteRecord(args[0] | args[1] << 8 | args[2] << 16 | static_cast<uint32_t>(args[3]) << 24)};
}

QXTEST_STACK_CALL(hfgw_security) {
  if (args.size() != 3) return Bytes{0};
  const uint16_t level = static_cast<uint16_t>(args[1] | args[2] << 8);
  bool ok = true;
  for (bool originator : {false, true})
    ok = BTM_SetSecurityLevel(originator, "hfgw", kHfGwSecurityId, level, 0x0003, BTM_SEC_PROTO_RFCOMM, args[0]) && ok;
  return Bytes{ok};
}

QXTEST_STACK_CALL(hfgw_listen) {
  if (args.size() != 3) return Bytes{0xFF};
  uint16_t port = 0;
  const int result = RFCOMM_CreateConnection(kHfGwUuid, args[0], true, static_cast<uint16_t>(args[1] | args[2] << 8),
                                             bd_addr_any, &port, hfgw_on_mgmt);
  hfgw_watch(result, port);
  return hfgw_port_result(result, port);
}

QXTEST_STACK_CALL(hfgw_connect) {
  if (args.size() != 9) return Bytes{0xFF};
  uint16_t port = 0;
  const int result = RFCOMM_CreateConnection(kHfGwUuid, args[6], false, static_cast<uint16_t>(args[7] | args[8] << 8),
                                             args.data(), &port, hfgw_on_mgmt);
  hfgw_watch(result, port);
  return hfgw_port_result(result, port);
}

QXTEST_STACK_CALL(hfgw_close) {
  if (args.size() != 2) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(RFCOMM_RemoveConnection(static_cast<uint16_t>(args[0] | args[1] << 8)))};
}

QXTEST_STACK_CALL(hfgw_script) {
  HfGwAt &at = hfgw_at();
  at = HfGwAt{};
  for (size_t i = 0; i < args.size();) {
    const size_t cmd_len = args[i++];
    if (i + cmd_len + 2 > args.size()) return Bytes{0};
    std::string cmd(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i + cmd_len));
    i += cmd_len;
    const size_t answer_len = args[i] | args[i + 1] << 8;
    i += 2;
    if (i + answer_len > args.size()) return Bytes{0};
    at.script.push_back({cmd, std::string(args.begin() + static_cast<long>(i),
                                          args.begin() + static_cast<long>(i + answer_len))});
    i += answer_len;
  }
  return Bytes{1};
}

QXTEST_STACK_CALL(hfgw_received) {
  const std::string &r = hfgw_at().received;
  return Bytes(r.begin(), r.end());
}

QXTEST_STACK_CALL(hfgw_write) {
  if (args.size() < 2) return Bytes{0xFF};
  int result = -1;
  hfgw_write_bytes(static_cast<uint16_t>(args[0] | args[1] << 8), std::string(args.begin() + 2, args.end()), &result);
  return Bytes{static_cast<uint8_t>(result)};
}

QXTEST_STACK_CALL(hfgw_line_status) {
  if (args.size() != 2) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(PORT_SendError(static_cast<uint16_t>(args[0] | args[1] << 8), 0x02))};
}

QXTEST_STACK_CALL(hfgw_remove) {
  if (args.size() != 2) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(RFCOMM_RemoveServer(static_cast<uint16_t>(args[0] | args[1] << 8)))};
}

// ---- The test's side ----

class HfTestGateway {
 public:
  explicit HfTestGateway(RemoteStack &stack) : stack_(stack) {}

  // Its record; the handle, 0 when refused.
  uint32_t add_record(uint16_t version, uint16_t features, uint8_t network, uint8_t scn) {
    const Bytes args{static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(features),
                     static_cast<uint8_t>(features >> 8), network, scn};
    const Bytes r = stack_.call("hfgw_record", args).value_or(Bytes(4, 0));
    return r.size() == 4 ? r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24 : 0;
  }
  // An older headset's record on `scn`; the handle, 0 when refused.
  uint32_t add_headset_record(uint16_t version, uint8_t scn) {
    const Bytes r = stack_.call("hfgw_hs_record", Bytes{static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), scn})
                        .value_or(Bytes(4, 0));
    return r.size() == 4 ? r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24 : 0;
  }
  bool remove_record(uint32_t handle) {
    const Bytes args{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle >> 16),
                     static_cast<uint8_t>(handle >> 24)};
    return stack_.call("hfgw_unrecord", args) == Bytes{1};
  }
  bool security(uint8_t scn, uint16_t level) {
    return stack_.call("hfgw_security", Bytes{scn, static_cast<uint8_t>(level), static_cast<uint8_t>(level >> 8)}) ==
           Bytes{1};
  }
  // (result, port) of a server or client port; (-1, 0) when the call did
  // not run.
  std::pair<int, uint16_t> listen(uint8_t scn, uint16_t mtu = 256) {
    return port_of(stack_.call("hfgw_listen", Bytes{scn, static_cast<uint8_t>(mtu), static_cast<uint8_t>(mtu >> 8)}));
  }
  std::pair<int, uint16_t> connect(const uint8_t *peer, uint8_t scn, uint16_t mtu = 256) {
    Bytes args = addr_bytes(peer);
    args.insert(args.end(), {scn, static_cast<uint8_t>(mtu), static_cast<uint8_t>(mtu >> 8)});
    return port_of(stack_.call("hfgw_connect", args));
  }
  int close(uint16_t port) { return result_of(stack_.call("hfgw_close", port_bytes(port))); }
  int remove(uint16_t port) { return result_of(stack_.call("hfgw_remove", port_bytes(port))); }

  // Each AT command expected in order with the lines it is answered with
  // (as a phone sends them: "\r\n" text "\r\n"; none: silence).
  using Script = std::vector<std::pair<std::string, std::vector<std::string>>>;
  bool script(const Script &entries) {
    Bytes args;
    for (const auto &[cmd, lines] : entries) {
      std::string answer;
      for (const std::string &l : lines) answer += "\r\n" + l + "\r\n";
      args.push_back(static_cast<uint8_t>(cmd.size()));
      args.insert(args.end(), cmd.begin(), cmd.end());
      args.push_back(static_cast<uint8_t>(answer.size()));
      args.push_back(static_cast<uint8_t>(answer.size() >> 8));
      args.insert(args.end(), answer.begin(), answer.end());
    }
    return stack_.call("hfgw_script", args) == Bytes{1};
  }
  std::string received() {
    const std::optional<Bytes> r = stack_.call("hfgw_received");
    return r ? std::string(r->begin(), r->end()) : "";
  }
  // Writes the bytes at once (one write).
  int write(uint16_t port, const std::string &bytes) {
    Bytes args = port_bytes(port);
    args.insert(args.end(), bytes.begin(), bytes.end());
    return result_of(stack_.call("hfgw_write", args));
  }
  int line_status(uint16_t port) { return result_of(stack_.call("hfgw_line_status", port_bytes(port))); }

  static std::string up_line(uint16_t port, const uint8_t *peer) {
    return "gw up " + std::to_string(port) + " " + addr_text(peer);
  }
  static std::string down_prefix(uint16_t port) { return "gw down " + std::to_string(port) + " "; }

 private:
  static Bytes port_bytes(uint16_t port) { return Bytes{static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)}; }
  static int result_of(const std::optional<Bytes> &r) { return r && r->size() == 1 ? (*r)[0] : -1; }
  static std::pair<int, uint16_t> port_of(const std::optional<Bytes> &r) {
    if (!r || r->size() != 3) return {-1, 0};
    return {(*r)[0], static_cast<uint16_t>((*r)[1] | (*r)[2] << 8)};
  }
  RemoteStack &stack_;
};

}  // namespace qxtest
