// The audio gateway on a stack in a process of its own (StackPair,
// StackGroup): stack calls that drive the module on the stack task as its
// application does, a recording event callback that notes each event as a
// line (stack_notes.h) and answers the AT events the test asked it to
// answer with BTA_AgResult, and the reader of its records. A test binary
// includes this in one file.
//
// Calls (arguments and results little-endian):
//   "ag_enable"   parse mode(1)                         -> status(1)
//   "ag_disable"                                        -> 1
//   "ag_register" services(4) sec(2) features(4) app(1) -> 1 (names "Headset Gateway", "Handsfree Gateway")
//   "ag_answer"   event(1) result(1) ok flag(1) num(2) match length(1) match... text... -> 1: each such
//                 event whose text is the match (any text for an empty match) answered so
//   "ag_result"   handle(2) result(1) ok flag(1) num(2) ind id(2) ind value(2) text... -> 1
//   "ag_open"     handle(2) addr(6) sec(2) services(4)  -> 1
//   "ag_close"    handle(2)                             -> 1
//   "ag_link"     handle(2) -> in use(1) state(1) role(1) collision timer(1) search held(1) port(2)
//   "ag_module"   -> per service (Headset, Hands-Free) record(4) scn(1); registered(1)
// Lines noted: "ag <event> hdl <handle> ..." (see ag_event_line).
#pragma once

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "ag_event_lines.h"
#include "bta_ag_api.h"
#include "bta_ag_int.h"
#include "bta_sys.h"
#include "btif_util.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {

inline constexpr const char *kAgServiceNames[2] = {"Headset Gateway", "Handsfree Gateway"};

struct AgAnswer {
  tBTA_AG_RES result;
  uint8_t ok_flag;
  uint16_t num;
  std::string text;
};
inline std::mutex g_ag_answers_mu;
inline std::map<std::pair<tBTA_AG_EVT, std::string>, AgAnswer> g_ag_answers;

inline void ag_note_event(tBTA_AG_EVT event, tBTA_AG *p_data) {
  note("ag " + ag_event_line(event, p_data));
  AgAnswer answer;
  {
    std::lock_guard<std::mutex> lock(g_ag_answers_mu);
    const bool at_event = event >= BTA_AG_SPK_EVT && event <= BTA_AG_AT_BCS_EVT;
    auto it = at_event ? g_ag_answers.find({event, p_data->val.str}) : g_ag_answers.end();
    if (it == g_ag_answers.end()) it = g_ag_answers.find({event, ""});
    if (it == g_ag_answers.end()) return;
    answer = it->second;
  }
  tBTA_AG_RES_DATA data;
  memset(&data, 0, sizeof data);
  snprintf(data.str, sizeof data.str, "%s", answer.text.c_str());
  data.ok_flag = answer.ok_flag;
  data.num = answer.num;
  BTA_AgResult(p_data->hdr.handle, answer.result, &data);
}

inline uint16_t ag_u16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t ag_u32(const Bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

QXTEST_STACK_CALL(ag_enable) {
  if (args.size() != 1) return Bytes{0xFF};
  {
    std::lock_guard<std::mutex> lock(g_ag_answers_mu);
    g_ag_answers.clear();
  }
  return Bytes{BTA_AgEnable(args[0], ag_note_event)};
}

QXTEST_STACK_CALL(ag_disable) {
  BTA_AgDisable();
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_register) {
  if (args.size() != 11) return Bytes{0xFF};
  BTA_AgRegister(ag_u32(args, 0), ag_u16(args, 4), ag_u32(args, 6), kAgServiceNames, args[10]);
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_answer) {
  if (args.size() < 6 || args.size() < 6u + args[5]) return Bytes{0xFF};
  const auto match_end = args.begin() + 6 + args[5];
  std::lock_guard<std::mutex> lock(g_ag_answers_mu);
  g_ag_answers[{args[0], std::string(args.begin() + 6, match_end)}] =
      AgAnswer{args[1], args[2], ag_u16(args, 3), std::string(match_end, args.end())};
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_result) {
  if (args.size() < 10) return Bytes{0xFF};
  tBTA_AG_RES_DATA data;
  memset(&data, 0, sizeof data);
  data.ok_flag = args[3];
  data.num = ag_u16(args, 4);
  data.ind.id = ag_u16(args, 6);
  data.ind.value = ag_u16(args, 8);
  data.audio_handle = 0;
  const std::string text(args.begin() + 10, args.end());
  snprintf(data.str, sizeof data.str, "%s", text.c_str());
  BTA_AgResult(ag_u16(args, 0), args[2], &data);
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_open) {
  if (args.size() != 14) return Bytes{0xFF};
  BTA_AgOpen(ag_u16(args, 0), &args[2], ag_u16(args, 8), ag_u32(args, 10));
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_close) {
  if (args.size() != 2) return Bytes{0xFF};
  BTA_AgClose(ag_u16(args, 0));
  return Bytes{1};
}

QXTEST_STACK_CALL(ag_link) {
  if (args.size() != 2 || ag_u16(args, 0) < 1 || ag_u16(args, 0) > BTA_AG_NUM_SCB) return Bytes{};
  const tBTA_AG_SCB &scb = bta_ag_cb.scb[ag_u16(args, 0) - 1];
  return Bytes{scb.in_use,
               scb.state,
               scb.role,
               scb.colli_tmr_on,
               scb.p_disc_db != nullptr,
               static_cast<uint8_t>(scb.conn_handle),
               static_cast<uint8_t>(scb.conn_handle >> 8)};
}

// "in_use state role colli search port" of a link, for failure messages.
inline std::string ag_link_text(RemoteStack &s, uint16_t handle) {
  const std::optional<Bytes> r = s.call("ag_link", Bytes{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)});
  if (!r || r->size() != 7) return "no link";
  const Bytes &b = *r;
  return "in_use " + std::to_string(b[0]) + " state " + std::to_string(b[1]) + " role " + std::to_string(b[2]) +
         " colli " + std::to_string(b[3]) + " search " + std::to_string(b[4]) + " port " +
         std::to_string(b[5] | b[6] << 8);
}

QXTEST_STACK_CALL(ag_module) {
  Bytes out;
  for (const tBTA_AG_PROFILE &p : bta_ag_cb.profile) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(p.sdp_handle >> (8 * k)));
    out.push_back(p.scn);
  }
  out.push_back(bta_sys_is_register(BTA_ID_AG));
  return out;
}

// ---- The test's side ----

// The gateway as the tests register it: the HAL's features and no SCO.
inline constexpr tBTA_AG_FEAT kAgFeatures = 0x30167 | BTA_AG_FEAT_NOSCO;
inline constexpr uint16_t kAgSecurity = 0x36;

inline Bytes ag_bytes16(uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline void ag_put32(Bytes &b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

inline bool ag_enable(RemoteStack &s, uint8_t parse_mode = BTA_AG_PARSE) {
  return s.call("ag_enable", Bytes{parse_mode}) == Bytes{BTA_SUCCESS};
}
inline bool ag_register(RemoteStack &s, tBTA_SERVICE_MASK services = 0x60, tBTA_AG_FEAT features = kAgFeatures,
                        uint8_t app_id = 0) {
  Bytes args;
  ag_put32(args, services);
  args.push_back(static_cast<uint8_t>(kAgSecurity));
  args.push_back(0);
  ag_put32(args, features);
  args.push_back(app_id);
  return s.call("ag_register", args) == Bytes{1};
}
inline bool ag_answer(RemoteStack &s, tBTA_AG_EVT event, tBTA_AG_RES result, uint8_t ok_flag,
                      const std::string &text = "", uint16_t num = 0, const std::string &match = "") {
  Bytes args{event, result, ok_flag, static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8),
             static_cast<uint8_t>(match.size())};
  args.insert(args.end(), match.begin(), match.end());
  args.insert(args.end(), text.begin(), text.end());
  return s.call("ag_answer", args) == Bytes{1};
}
inline bool ag_result(RemoteStack &s, uint16_t handle, tBTA_AG_RES result, const std::string &text = "",
                      uint8_t ok_flag = 0, uint16_t num = 0, uint16_t ind_id = 0, uint16_t ind_value = 0) {
  Bytes args = ag_bytes16(handle);
  args.push_back(result);
  args.push_back(ok_flag);
  for (uint16_t v : {num, ind_id, ind_value}) {
    const Bytes b = ag_bytes16(v);
    args.insert(args.end(), b.begin(), b.end());
  }
  args.insert(args.end(), text.begin(), text.end());
  return s.call("ag_result", args) == Bytes{1};
}
inline bool ag_open(RemoteStack &s, uint16_t handle, const uint8_t *peer, tBTA_SERVICE_MASK services = 0x40) {
  Bytes args = ag_bytes16(handle);
  args.insert(args.end(), peer, peer + 6);
  const Bytes sec = ag_bytes16(kAgSecurity);
  args.insert(args.end(), sec.begin(), sec.end());
  ag_put32(args, services);
  return s.call("ag_open", args) == Bytes{1};
}
inline bool ag_close(RemoteStack &s, uint16_t handle) { return s.call("ag_close", ag_bytes16(handle)) == Bytes{1}; }

struct AgModule {
  uint32_t record[2] = {};
  uint8_t scn[2] = {};
  bool registered = false;
};
inline AgModule ag_module(RemoteStack &s) {
  AgModule m;
  const std::optional<Bytes> r = s.call("ag_module");
  if (!r || r->size() != 11) return m;
  for (int i = 0; i < 2; ++i) {
    m.record[i] = ag_u32(*r, static_cast<size_t>(5 * i));
    m.scn[i] = (*r)[static_cast<size_t>(5 * i + 4)];
  }
  m.registered = (*r)[10] != 0;
  return m;
}

}  // namespace qxtest
