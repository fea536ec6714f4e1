// The phonebook test server: a phone's phonebook access server played in
// the peer's process of the two-stack rig, built on the stack's OBEX server
// interface, with the device's phonebook client calls for the other side.
// Include it in one test file per executable; it brings the OBEX test
// server's calls along.
//
// Phone side (notes "pbs <what>"):
//   pbs_start   scn(1) flags(1) pw_len(1) pw  flags: 1 challenge the CONNECT
//               with the password; 2 also on an L2CAP PSM in enhanced
//               retransmission mode, named by the record's attribute 0x0200;
//               4 withhold the answer to every GET after an object's first;
//               8 objects without end (every answer a continue)
//               -> status(1) [psm(2) with flag 2]: a record of class 0x112F
//               on L2CAP, RFCOMM scn and OBEX, profile 0x1130 version
//               0x0101; CONNECT taken with the phonebook target
//   pbs_security scn(1) -> 1: the server channel asks authentication and
//               encryption coming in, as a phone's phonebook server does
//   pbs_object  name -> the object as served whole
//   pbs_object_without_photos name -> the same without PHOTO properties
//   pbs_answers { code(1) len(2) headers(len) }... -> 1: the next GETs,
//               one each, are answered with exactly these headers under the
//               response code (0x10 continue, 0x20 success, ...), hostile
//               ones as they stand; then the fixture serves as before
//   pbs_generated phone(1) -> 1: from now on serves the phonebook of its
//               own that phonebook_gen.h makes for that phone number
//               (after pbs_start)
//   pbs_type    -> the Type header of the last object's first GET, as sent
//   pbs_bodies  -> { len(4) bytes }...: the bodies sent of the last object
//   pbs_stop    -> status(1)
// Its objects: the six phonebook objects, each a run of vCards cycled from
// vcard_samples.h (2.1 and 3.0, folded lines, QUOTED-PRINTABLE, UTF-8,
// photos); a GET with MaxListCount 0 is answered with PhonebookSize (and
// NewMissedCalls for mch) and no body, any other is sliced by
// ListStartOffset and MaxListCount and streamed in bodies of the client's
// packet size, its PHOTO properties left out unless Filter is absent or
// has bit 3 set; an unknown name gets 0xC4. Each GET is noted as
// "pbs get <name> <application parameters in hex>".
//
// Device side (notes "ftc <what>"):
//   ftc_enable                       -> 1
//   ftc_open    addr(6) services(4)  -> 1
//   ftc_get_pb  max(2) offset(2) filter(4) path NUL name -> 1
//   ftc_abort, ftc_close             -> 1
//   ftc_auth    password             -> 1
//   ftc_file    path -> the file's bytes ({} when absent)
//   ftc_pb_data -> { len(4) bytes }...: the data events of the last ftc_get_pb
//   av_activity addr(6) busy(1) -> 1: the A2DP module reports that phone's
//               connection busy or idle, as a stream's start and stop do
//   ftc_playing -> whether the client paces its GETs (1)
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bta_ft_api.h"
#include "bta_ftc_int.h"
#include "bta_sys.h"
#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"
#include "obx_api.h"
#include "obx_test_server.h"
#include "phonebook_gen.h"
#include "rfc_int.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "vcard_samples.h"

namespace qxtest {
namespace pbs {

inline const uint8_t kPbapTarget[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                        0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr uint8_t kNewMissedCalls = 4;

inline std::string hex_of(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// The cards of each object: the phonebooks several hundred, the call
// histories fewer.
inline std::vector<std::string> cards_of(const std::string &name) {
  static const std::map<std::string, std::pair<size_t, size_t>> kObjects = {
      {"telecom/pb.vcf", {300, 0}}, {"SIM1/telecom/pb.vcf", {40, 3}}, {"telecom/mch.vcf", {12, 1}},
      {"telecom/ich.vcf", {25, 2}}, {"telecom/och.vcf", {30, 4}},     {"telecom/cch.vcf", {67, 5}},
  };
  const auto it = kObjects.find(name);
  std::vector<std::string> cards;
  if (it == kObjects.end()) return cards;
  const size_t n_samples = sizeof(kVcardSamples) / sizeof(kVcardSamples[0]);
  for (size_t i = 0; i < it->second.first; ++i) cards.emplace_back(kVcardSamples[(i + it->second.second) % n_samples]);
  return cards;
}

inline std::string joined(const std::vector<std::string> &cards, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < cards.size() && i - from < count; ++i) out += cards[i];
  return out;
}

// The card without its PHOTO property: the property's line, its folded
// lines, and the empty line that ends a 2.1 BASE64 value.
inline std::string without_photo(const std::string &card) {
  std::string out;
  bool in_photo = false;
  for (size_t at = 0; at < card.size();) {
    size_t end = card.find('\n', at);
    end = end == std::string::npos ? card.size() : end + 1;
    const std::string line = card.substr(at, end - at);
    at = end;
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    const bool empty = line == "\r\n" || line == "\n";
    if (line.compare(0, 5, "PHOTO") == 0) {
      in_photo = true;
      continue;
    }
    if (in_photo && (folded || empty)) {
      if (empty) in_photo = false;
      continue;
    }
    in_photo = false;
    out += line;
  }
  return out;
}

inline std::string joined_without_photos(const std::vector<std::string> &cards, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < cards.size() && i - from < count; ++i) out += without_photo(cards[i]);
  return out;
}

struct Server {
  obx_handle_t handle = 0;
  obx_target_t target{};
  Bytes password;
  std::string serving;  // the object being streamed
  size_t at = 0;
  bool streaming = false;
  bool withhold = false;  // the GETs after an object's first get no answer
  bool endless = false;   // the object starts over instead of ending
  std::deque<std::pair<uint8_t, Bytes>> answers;  // given by the test, in order
  unsigned generated = 0;  // the phone whose generated phonebook is served; 0 the samples
  Bytes type;                 // the Type header of the last object's first GET
  std::vector<Bytes> bodies;  // the bodies sent of the object being streamed
};
inline Server g_srv;

// tag(1) len(1) value, from the request's Application Parameters: the
// value of an item of `tag` and `width` bytes, big-endian.
inline bool param_value(const uint8_t *p, uint16_t len, uint8_t tag, uint8_t width, uint64_t *p_value) {
  for (uint16_t at = 0; at + 2 <= len;) {
    const uint8_t t = p[at], l = p[at + 1];
    if (at + 2 + l > len) return false;
    if (t == tag && l == width) {
      uint64_t v = 0;
      for (uint8_t i = 0; i < l; ++i) v = v << 8 | p[at + 2 + i];
      *p_value = v;
      return true;
    }
    at = static_cast<uint16_t>(at + 2 + l);
  }
  return false;
}

// The next answer the test gave, byte for byte behind the response code.
inline void give_answer(obx_handle_t handle) {
  const auto [code, headers] = g_srv.answers.front();
  g_srv.answers.pop_front();
  obx_packet_t *p = OBX_HdrInit(handle, static_cast<uint16_t>(headers.size() + 16));
  if (!headers.empty()) memcpy(p->data + p->offset + p->len, headers.data(), headers.size());
  p->len = static_cast<uint16_t>(p->len + headers.size());
  note("pbs answered " + hex_of(headers.data(), headers.size()));
  OBX_GetRsp(handle, code, p);
}

inline void stream_next(obx_handle_t handle) {
  if (g_srv.endless && g_srv.at + 1 >= g_srv.serving.size()) g_srv.at = 0;
  const auto *p_data = reinterpret_cast<const uint8_t *>(g_srv.serving.data());
  const size_t from = g_srv.at;
  if (obxs::send_get_part(handle, p_data, g_srv.serving.size(), &g_srv.at)) g_srv.streaming = false;
  if (g_srv.at > from) g_srv.bodies.emplace_back(p_data + from, p_data + g_srv.at);
}

inline void first_get(obx_handle_t handle, obx_packet_t *p_pkt) {
  char name[64] = {};
  OBX_ReadUtf8NameHdr(p_pkt, name, sizeof(name));
  uint8_t *p_params = nullptr;
  uint16_t params_len = 0;
  OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_params, &params_len, 0);
  note(std::string("pbs get ") + name + " " + hex_of(p_params, p_params ? params_len : 0));
  uint8_t *p_type = nullptr;
  uint16_t type_len = 0;
  if (OBX_ReadByteStrHdr(p_pkt, OBX_HI_TYPE, &p_type, &type_len, 0) && p_type != nullptr)
    g_srv.type.assign(p_type, p_type + type_len);
  else
    g_srv.type.clear();
  g_srv.bodies.clear();
  const std::vector<pbgen::Card> generated =
      g_srv.generated != 0 ? pbgen::object_cards(g_srv.generated, name) : std::vector<pbgen::Card>{};
  std::vector<std::string> cards;
  if (g_srv.generated == 0)
    cards = cards_of(name);
  else
    for (const pbgen::Card &c : generated) cards.push_back(c.text);
  if (cards.empty()) {
    OBX_GetRsp(handle, 0x44, nullptr);
    return;
  }
  uint64_t max = 0xFFFF, offset = 0, filter = 0;
  bool filtered = false;
  if (p_params != nullptr) {
    param_value(p_params, params_len, 0x04, 2, &max);
    param_value(p_params, params_len, 0x05, 2, &offset);
    filtered = param_value(p_params, params_len, 0x06, 8, &filter);
  }
  if (max == 0) {
    obx_packet_t *p = OBX_HdrInit(handle, 64);
    const uint8_t size[] = {0x08, 2, static_cast<uint8_t>(cards.size() >> 8), static_cast<uint8_t>(cards.size()),
                            0x09, 1, kNewMissedCalls};
    const bool mch = strcmp(name, "telecom/mch.vcf") == 0;
    OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, size, mch ? 7 : 4);
    OBX_GetRsp(handle, OBX_RSP_OK, p);
    return;
  }
  const bool photos = !filtered || (filter & 0x08) != 0;
  if (g_srv.generated != 0)
    g_srv.serving = pbgen::object_text(generated, offset, max, photos);
  else
    g_srv.serving = photos ? joined(cards, offset, max) : joined_without_photos(cards, offset, max);
  g_srv.at = 0;
  g_srv.streaming = true;
  stream_next(handle);
}

inline void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  switch (event) {
    case OBX_CONNECT_REQ_EVT:
      note("pbs connect");
      if (p_pkt != nullptr) OBX_ConnectRsp(handle, OBX_RSP_OK, nullptr);
      break;
    case OBX_PASSWORD_EVT:
      note("pbs password");
      OBX_Password(handle, g_srv.password.data(), static_cast<uint8_t>(g_srv.password.size()), nullptr, 0);
      break;
    case OBX_GET_REQ_EVT:
      if (!g_srv.answers.empty())
        give_answer(handle);
      else if (!g_srv.streaming && p_pkt != nullptr)
        first_get(handle, p_pkt);
      else if (g_srv.withhold)
        note("pbs withheld");
      else
        stream_next(handle);
      break;
    case OBX_ABORT_REQ_EVT:
      note("pbs abort");
      g_srv.streaming = false;
      OBX_AbortRsp(handle, OBX_RSP_OK, nullptr);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      note("pbs disconnect");
      OBX_DisconnectRsp(handle, OBX_RSP_OK, nullptr);
      break;
    case OBX_CLOSE_IND_EVT:
      note("pbs close");
      g_srv.streaming = false;
      break;
    default:
      note("pbs event " + std::to_string(event));
  }
  (void)param;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// Class 0x112F on L2CAP, RFCOMM scn and OBEX; profile 0x1130 version
// 0x0101 (unlike either version a client takes when it finds none for the
// class it searched); with a PSM, attribute 0x0200 naming it.
constexpr uint16_t kPseDescriptorVersion = 0x0101;
inline bool add_pse_record(uint8_t scn, uint16_t psm) {
  const uint32_t handle = SDP_CreateRecord();
  const uint16_t cls = 0x112F;
  tSDP_PROTO_ENTRY proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = 0x0008;  // OBEX
  const uint8_t psm_be[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
  return handle != 0 && SDP_AddServiceClassIdList(handle, 1, &cls) && SDP_AddProtocolList(handle, 3, proto) &&
         SDP_AddProfileDescriptorList(handle, 0x1130, kPseDescriptorVersion) &&
         (psm == 0 || SDP_AddAttribute(handle, 0x0200, UINT_DESC_TYPE, 2, psm_be));
}

QXTEST_STACK_CALL(pbs_start) {
  g_srv = Server{};
  const uint8_t scn = args.at(0), flags = args.at(1), pw_len = args.at(2);
  g_srv.password.assign(args.begin() + 3, args.begin() + 3 + pw_len);
  g_srv.target.len = sizeof(kPbapTarget);
  memcpy(g_srv.target.target, kPbapTarget, sizeof(kPbapTarget));
  static uint8_t realm[] = {'p', 'h', 'o', 'n', 'e'};
  obx_start_params_t p{};
  p.p_target = &g_srv.target;
  p.p_cback = on_server;
  p.mtu = OBX_MAX_MTU;
  p.scn = scn;
  p.authenticate = (flags & 1) != 0;
  p.p_realm = realm;
  p.realm_len = sizeof(realm);
  p.max_sessions = 1;
  g_srv.withhold = (flags & 4) != 0;
  g_srv.endless = (flags & 8) != 0;
  if (flags & 2) {
    p.psm = L2CA_AllocatePSM();
    if (p.psm == 0 ||
        !BTM_SetSecurityLevel(false, "pbs_l2c", 46, BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT, p.psm, 0, 0))
      return Bytes{0xFD};
  }
  if (!add_pse_record(scn, p.psm)) return Bytes{0xFE};
  Bytes out{OBX_StartServer(&p, &g_srv.handle)};
  if (flags & 2) out.insert(out.end(), {static_cast<uint8_t>(p.psm >> 8), static_cast<uint8_t>(p.psm)});
  return out;
}

QXTEST_STACK_CALL(pbs_security) {
  if (args.size() != 1) return Bytes{0};
  const uint8_t scn = args[0];
  const uint16_t in_level = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  const bool ok =
      BTM_SetSecurityLevel(false, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0) &&
      BTM_SetSecurityLevel(true, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0) &&
      BTM_SetSecurityLevel(false, "pbs", 42, in_level, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn) &&
      BTM_SetSecurityLevel(true, "pbs", 42, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn);
  return Bytes{static_cast<uint8_t>(ok)};
}

QXTEST_STACK_CALL(pbs_object) {
  const std::string o = joined(cards_of(std::string(args.begin(), args.end())), 0, 0xFFFF);
  return Bytes(o.begin(), o.end());
}

QXTEST_STACK_CALL(pbs_object_without_photos) {
  const std::string o = joined_without_photos(cards_of(std::string(args.begin(), args.end())), 0, 0xFFFF);
  return Bytes(o.begin(), o.end());
}

QXTEST_STACK_CALL(pbs_answers) {
  for (size_t at = 0; at + 3 <= args.size();) {
    const size_t len = static_cast<size_t>(args[at + 1] << 8 | args[at + 2]);
    if (at + 3 + len > args.size()) return Bytes{0};
    g_srv.answers.emplace_back(args[at], Bytes(args.begin() + static_cast<long>(at + 3),
                                               args.begin() + static_cast<long>(at + 3 + len)));
    at += 3 + len;
  }
  return Bytes{1};
}

QXTEST_STACK_CALL(pbs_generated) {
  if (args.size() != 1 || args[0] == 0) return Bytes{0};
  g_srv.generated = args[0];
  return Bytes{1};
}

// A list of byte strings as one reply: len(4) bytes, in order.
inline Bytes framed(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &b : parts) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

QXTEST_STACK_CALL(pbs_type) { return g_srv.type; }
QXTEST_STACK_CALL(pbs_bodies) { return framed(g_srv.bodies); }

QXTEST_STACK_CALL(pbs_stop) { return Bytes{OBX_StopServer(g_srv.handle)}; }

}  // namespace pbs

namespace ftc {

// args: peer addr(6) busy(1) -> 1: the A2DP module reports its connection
// busy or idle, as it does when a stream starts or stops.
QXTEST_STACK_CALL(av_activity) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  if (args.at(6))
    bta_sys_busy(BTA_ID_AV, 0, peer);
  else
    bta_sys_idle(BTA_ID_AV, 0, peer);
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_playing) { return Bytes{bta_ftc_cb.a2dp_playing}; }

// The data events of the current download, each event's bytes.
inline std::vector<Bytes> g_pb_data;

inline void on_ftc(tBTA_FTC_EVT event, tBTA_FTC *p) {
  char line[96];
  switch (event) {
    case BTA_FTC_ENABLE_EVT: snprintf(line, sizeof(line), "ftc enable"); break;
    case BTA_FTC_OPEN_EVT: snprintf(line, sizeof(line), "ftc open %d 0x%04x", p->open.service, p->open.version); break;
    case BTA_FTC_AUTH_EVT: snprintf(line, sizeof(line), "ftc auth %d", p->auth.realm_len); break;
    case BTA_FTC_PROGRESS_EVT: snprintf(line, sizeof(line), "ftc progress %d", p->prog.bytes); break;
    case BTA_FTC_PHONEBOOK_EVT:
      snprintf(line, sizeof(line), "ftc phonebook %d %d %d %d", p->pb.pb_size, p->pb.pb_size_exist,
               p->pb.new_missed_calls, p->pb.nmc_exist);
      break;
    case BTA_FTC_PB_DATA_EVT:
      g_pb_data.emplace_back(p->pb_data.data, p->pb_data.data + p->pb_data.len);
      snprintf(line, sizeof(line), "ftc data %d", p->pb_data.len);
      break;
    default: snprintf(line, sizeof(line), "ftc %d %d", event, p->status); break;
  }
  note(line);
}

QXTEST_STACK_CALL(ftc_enable) {
  BTA_FtcEnable(on_ftc, 0);
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_open) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  const uint32_t services = static_cast<uint32_t>(args.at(6)) << 24 | static_cast<uint32_t>(args.at(7)) << 16 |
                            static_cast<uint32_t>(args.at(8)) << 8 | args.at(9);
  BTA_FtcOpen(peer, 0x12, services, 0, 0);
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_get_pb) {
  const uint16_t max = static_cast<uint16_t>(args.at(0) << 8 | args.at(1));
  const uint16_t offset = static_cast<uint16_t>(args.at(2) << 8 | args.at(3));
  const uint32_t filter = static_cast<uint32_t>(args.at(4)) << 24 | static_cast<uint32_t>(args.at(5)) << 16 |
                          static_cast<uint32_t>(args.at(6)) << 8 | args.at(7);
  const std::string rest(args.begin() + 8, args.end());
  const size_t nul = rest.find('\0');
  g_pb_data.clear();
  BTA_FtcGetPhoneBook(rest.substr(0, nul).c_str(), rest.substr(nul + 1).c_str(), filter, 0, max, offset);
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_pb_data) { return pbs::framed(g_pb_data); }

QXTEST_STACK_CALL(ftc_abort) {
  BTA_FtcAbort();
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_auth) {
  const std::string pw(args.begin(), args.end());
  BTA_FtcAuthRsp(pw.c_str(), nullptr);
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_close) {
  BTA_FtcClose();
  return Bytes{1};
}

QXTEST_STACK_CALL(ftc_file) {
  std::ifstream in(std::string(args.begin(), args.end()), std::ios::binary);
  if (!in) return Bytes{};
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

}  // namespace ftc
}  // namespace qxtest
