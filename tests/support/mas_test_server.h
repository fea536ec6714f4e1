// The phone's message access server for two-stack tests, in a peer's
// process of the rig: one to four server instances (class 0x1132 records
// with MASInstanceID and SupportedMessageTypes, on an RFCOMM channel and
// optionally also on an L2CAP PSM with a GoepL2capPsm attribute), built on
// the stack's OBEX server interface. It keeps every request's bytes for the
// test to check, walks the folder tree root / telecom / msg, serves folder
// listings, messages listings and bMessages from a generated message store
// (cut into packets at line ends), takes pushes, status changes and
// notification registrations, and as the notification client finds the
// device's 0x1133 record over SDP, connects to it with the MNS target and
// PUTs event reports. Fault modes: an answer of the test's own bytes, a
// withheld answer, Continue where OK is due, and listing, bMessage or
// folder-listing texts of the test's own. What it does is noted
// (stack_notes.h) as "mas ...". Include it in one test file per executable.
//
// Calls, in the phone's stack:
//   mas_start   scn(1) flags(1) instances(1) -> status(1) then psm(2) per
//               instance; instance i on channel scn + i; flags 1: also on
//               an L2CAP PSM in enhanced retransmission mode
//   mas_store   count(2) seed(1) -> 1: the store of every instance
//   mas_set     connect_rsp(1) chunk(2) auto_mns(1) -> 1: the CONNECT's
//               answer, the most body bytes per packet, whether a
//               registration connects the notification client
//   mas_fault   mode(1) [rsp(1) headers] -> 1: for the next answer (modes
//               of Fault below)
//   mas_text    kind(1) text -> 1: serve this text (empty: generated again)
//   mas_got     index(2) -> the request received at that index
//   mas_count   -> requests received(2)
//   mas_flags   handle text -> found(1) read(1) deleted(1) folder(1)
//   mas_pushed  -> the last pushed bMessage
//   mas_mns_connect addr(6) -> started(1): the notification client to
//               that device, without a registration
//   mas_report  xml -> status(1): an event report (empty: no body at all)
//   mas_report_empty -> status(1): an event report whose End of Body holds
//               nothing
//   mas_mns_disconnect -> status(1)
//   mas_mns_record -> the attribute lists of the 0x1133 record found
//   mas_types   types(1) per instance -> 1: the SupportedMessageTypes of
//               the records the next mas_start adds (default 0x0E, 0x01, ...)
//   mas_omit    instance(1) attr(2) -> 1: the next mas_start leaves this
//               attribute (0x0100 ServiceName, 0x0315 MASInstanceID, ...)
//               out of that instance's record (instance 0xFF: none)
//   mas_records count(1) scn(1) -> 1: records of further instances (ids
//               from 4 on, SMS/MMS) with no server behind them
//   mas_fault_on opcode(1) mode(1) [rsp(1) headers] -> 1: the fault for the
//               answer to the next final request of that opcode
//   mas_fault_at index(2) mode(1) [rsp(1) headers] -> 1: the fault for the
//               answer to the request received at that index (mas_got's)
//   mas_connected -> index(1) of the instance the last CONNECT came to
//               (0xFF: none yet)
// A root folder text (mas_text kind 4) is served at the root only, and a
// SETPATH "msg" from the root then goes straight to the message level.
//
// Notes: "mas connect", "mas get <type>", "mas put <type>", "mas setpath
// <flags> <name>", "mas abort", "mas disconnect", "mas close", "mas
// withheld"; of the notification client "mas mns search", "mas mns record
// scn=<n>", "mas mns no record <status>", "mas mns connected", "mas mns
// refused <code>", "mas mns put <code>", "mas mns disconnected <code>",
// "mas mns closed" (codes without the final bit, in decimal).
#pragma once

#include <string.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"
#include "obx_api.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace mas {

inline const uint8_t kMasTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                       0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
inline const uint8_t kMnsTarget[16] = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                       0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr uint8_t kOnPsm = 1;
constexpr uint8_t kMaxInstances = 4;
constexpr uint16_t kRfcommPsm = 3;  // security records of RFCOMM channels name it

// ---- The message store, made alike in every process ----

enum Folder : uint8_t { kInbox, kOutbox, kSent, kDeleted, kDraft, kNumFolders };
inline const char *const kFolderNames[kNumFolders] = {"inbox", "outbox", "sent", "deleted", "draft"};
inline const char *const kTypes[4] = {"SMS_GSM", "SMS_CDMA", "EMAIL", "MMS"};
// FilterMessageType: a set bit leaves that type out.
inline const uint8_t kTypeFilterBit[4] = {0x01, 0x02, 0x04, 0x08};

struct Message {
  std::string handle;
  uint8_t type = 0;  // index of kTypes
  uint8_t folder = kInbox;
  bool read = false;
  bool deleted = false;
  std::string subject, datetime, sender_name, sender_addressing, text;
  std::string bmessage;  // a pushed one as it came; else made from the fields
};

inline std::string hex_handle(uint32_t prefix, uint32_t n) {
  char b[24];
  snprintf(b, sizeof b, "%04X%08X", static_cast<unsigned>(prefix), static_cast<unsigned>(n));
  return b;
}

// `count` inbox messages: the four types in turn from `seed`, every third
// read.
inline std::vector<Message> made_store(size_t count, uint8_t seed) {
  std::vector<Message> out(count);
  for (size_t i = 0; i < count; ++i) {
    Message &m = out[i];
    m.handle = hex_handle(0x2000, static_cast<uint32_t>(seed) << 16 | static_cast<uint32_t>(i));
    m.type = static_cast<uint8_t>((i + seed) % 4);
    m.read = i % 3 == 0;
    m.subject = "Message " + std::to_string(i);
    char dt[24];
    snprintf(dt, sizeof dt, "202612%02uT%02u%02u00", static_cast<unsigned>(1 + i % 28), static_cast<unsigned>(i % 24),
             static_cast<unsigned>(i % 60));
    m.datetime = dt;
    m.sender_name = "Sender " + std::to_string(i % 7);
    m.sender_addressing = m.type == 2 ? "sender" + std::to_string(i % 7) + "@example.com"
                                      : "+4915100000" + std::to_string(i % 100);
    m.text = "Text of message " + std::to_string(i) + " from seed " + std::to_string(seed);
  }
  return out;
}

inline std::string bmessage_of(const Message &m) {
  if (!m.bmessage.empty()) return m.bmessage;
  const std::string msg = "BEGIN:MSG\r\n" + m.text + "\r\nEND:MSG\r\n";
  std::string folder = kFolderNames[m.folder];
  for (char &c : folder) c = static_cast<char>(toupper(c));
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:" + std::string(m.read ? "READ" : "UNREAD") + "\r\nTYPE:" +
         kTypes[m.type] + "\r\nFOLDER:TELECOM/MSG/" + folder + "\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:" + m.sender_name +
         "\r\nTEL:" + m.sender_addressing + "\r\nEND:VCARD\r\nBEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" +
         std::to_string(msg.size()) + "\r\n" + msg + "END:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
}

// The messages listing of `folder`: at most `max` entries of the types the
// filter keeps, one element a line.
inline std::string listing_xml(const std::vector<Message> &store, uint8_t folder, uint8_t filter, uint16_t max) {
  std::string x = "<MAP-msg-listing version=\"1.0\">\n";
  uint16_t n = 0;
  for (const Message &m : store) {
    if (m.folder != folder || (m.deleted && folder != kDeleted) || (filter & kTypeFilterBit[m.type]) || n == max)
      continue;
    ++n;
    x += "<msg handle=\"" + m.handle + "\" subject=\"" + m.subject + "\" datetime=\"" + m.datetime +
         "\" sender_name=\"" + m.sender_name + "\" sender_addressing=\"" + m.sender_addressing +
         "\" recipient_addressing=\"+4917000000\" type=\"" + kTypes[m.type] + "\" size=\"" +
         std::to_string(m.text.size()) + "\" read=\"" + (m.read ? "yes" : "no") + "\"/>\n";
  }
  return x + "</MAP-msg-listing>\n";
}

// The folder listing of a level: 0 root, 1 telecom, 2 msg.
inline std::string folder_listing_xml(uint8_t depth) {
  std::string x = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n";
  if (depth == 0) x += "<folder name=\"telecom\"/>\n";
  if (depth == 1) x += "<folder name=\"msg\"/>\n";
  if (depth == 2)
    for (const char *f : kFolderNames) x += "<folder name=\"" + std::string(f) + "\"/>\n";
  return x + "</folder-listing>\n";
}

// An event report of one event.
inline std::string event_report_xml(const std::string &type, const std::string &handle, const std::string &folder,
                                    const std::string &msg_type) {
  return "<MAP-event-report version=\"1.0\">\n<event type=\"" + type + "\" handle=\"" + handle + "\" folder=\"" +
         folder + "\" msg_type=\"" + msg_type + "\"/>\n</MAP-event-report>\n";
}

// ---- The server ----

enum Fault : uint8_t {
  kNoFault = 0,
  kRawAnswer = 1,     // the test's response code and header bytes
  kWithhold = 2,      // no answer at all
  kContinueForOk = 3  // Continue where OK is due
};
enum TextKind : uint8_t { kListingText = 1, kBmessageText = 2, kFolderText = 3, kRootFolderText = 4 };

struct Instance {
  obx_handle_t handle = OBX_HANDLE_NULL;
  uint8_t scn = 0;
  uint16_t psm = 0;
  uint8_t depth = 0;     // 0 root, 1 telecom, 2 msg
  std::string serving;   // what the GET in progress sends
  size_t serving_at = 0;
  bool first_packet = false;
  uint16_t listing_size = 0;  // MessagesListingSize of the first listing packet
  Bytes put_body;
  bool registered = false;
};

struct Mns {
  obx_handle_t handle = OBX_HANDLE_NULL;
  BD_ADDR peer = {};
  uint64_t db[600] = {};
  uint8_t raw[1024] = {};
};

struct Server {
  Instance inst[kMaxInstances];
  uint8_t count = 0;
  std::vector<Message> store;
  std::vector<Bytes> got;
  uint8_t connect_rsp = OBX_RSP_OK;
  uint16_t chunk = 1500;
  bool auto_mns = true;
  Fault fault = kNoFault;
  uint8_t raw_rsp = 0;
  Bytes raw_headers;
  std::string text[5];  // by TextKind; empty: generated
  Bytes pushed;
  uint32_t next_push = 0;
  Mns mns;
  uint8_t connected = 0xFF;  // the instance of the last CONNECT
  uint8_t armed_op = 0xFF;    // mas_fault_on: the opcode it waits for
  Fault armed = kNoFault;
  size_t armed_at = SIZE_MAX;  // mas_fault_at: the request index it waits for
};
inline Server g_mas;
// The SupportedMessageTypes of the records mas_start adds (kept across it).
inline uint8_t g_mas_types[kMaxInstances] = {0x0E, 0x01, 0x0E, 0x01};
// mas_omit's record and attribute (kept across mas_start).
inline uint8_t g_mas_omit_instance = 0xFF;
inline uint16_t g_mas_omit_attr = 0;

inline Instance *instance_of(obx_handle_t handle) {
  for (uint8_t i = 0; i < g_mas.count; ++i)
    if ((g_mas.inst[i].handle & 0xFF) == (handle & 0xFF)) return &g_mas.inst[i];
  return nullptr;
}

inline void mas_note(const std::string &what) { note("mas " + what); }

// A request's bytes: opcode, length and the rest, as they came.
inline Bytes request_bytes(const obx_packet_t *p_pkt) {
  if (p_pkt == nullptr || p_pkt->len < 3) return {};
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_pkt + 1) + p_pkt->offset;
  const size_t len = std::min<size_t>(p_pkt->len, static_cast<size_t>(p[1] << 8 | p[2]));
  return Bytes(p, p + len);
}

// Header bytes written as they stand into a packet being built.
inline bool add_raw(obx_packet_t *p_pkt, const Bytes &bytes) {
  if (p_pkt == nullptr || bytes.size() > p_pkt->layer_specific) return false;
  if (bytes.empty()) return true;
  memcpy(reinterpret_cast<uint8_t *>(p_pkt + 1) + p_pkt->offset + p_pkt->len, bytes.data(), bytes.size());
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + bytes.size());
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific - bytes.size());
  return true;
}

using Answer = obx_status_t (*)(obx_handle_t, uint8_t, obx_packet_t *);

// Sends an answer unless a fault takes its place: OK may become Continue,
// the test's bytes may replace it, or nothing goes.
inline void answer(Answer fn, obx_handle_t handle, uint8_t rsp, obx_packet_t *p_pkt) {
  const Fault f = g_mas.fault;
  g_mas.fault = kNoFault;
  if (f == kWithhold) {
    mas_note("withheld");
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  if (f == kRawAnswer) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    p_pkt = OBX_HdrInit(handle, OBX_HandleToMtu(handle));
    if (!add_raw(p_pkt, g_mas.raw_headers)) mas_note("raw answer too long");
    rsp = g_mas.raw_rsp;
  }
  if (f == kContinueForOk && rsp == OBX_RSP_OK) rsp = OBX_RSP_CONTINUE;
  fn(handle, rsp, p_pkt);
}
inline obx_status_t connect_answer(obx_handle_t h, uint8_t rsp, obx_packet_t *p) { return OBX_ConnectRsp(h, rsp, p); }

// The next packet of the object being served, cut at a line end.
inline void serve_next(Instance &in, obx_handle_t handle) {
  obx_packet_t *p = OBX_HdrInit(handle, OBX_HandleToMtu(handle));
  if (in.first_packet && in.listing_size != 0xFFFF && p != nullptr) {
    const uint8_t params[] = {0x12, 0x02, static_cast<uint8_t>(in.listing_size >> 8),
                              static_cast<uint8_t>(in.listing_size)};
    OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, params, sizeof params);
  }
  in.first_packet = false;
  uint16_t room = 0;
  uint8_t *p_body = p != nullptr ? OBX_AddBodyStart(p, &room) : nullptr;
  if (p_body == nullptr) {
    answer(OBX_GetRsp, handle, 0x50, p);
    return;
  }
  size_t n = std::min<size_t>({room, g_mas.chunk, in.serving.size() - in.serving_at});
  if (in.serving_at + n < in.serving.size()) {
    const size_t nl = in.serving.rfind('\n', in.serving_at + n - 1);
    if (nl != std::string::npos && nl >= in.serving_at) n = nl + 1 - in.serving_at;
  }
  memcpy(p_body, in.serving.data() + in.serving_at, n);
  in.serving_at += n;
  const bool end = in.serving_at == in.serving.size();
  OBX_AddBodyEnd(p, p_body, static_cast<uint16_t>(n), end);
  answer(OBX_GetRsp, handle, end ? OBX_RSP_OK : OBX_RSP_CONTINUE, p);
}

inline std::string type_of(obx_packet_t *p_pkt) {
  uint8_t *p = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadTypeHdr(p_pkt, &p, &len) || len == 0) return {};
  std::string t(reinterpret_cast<char *>(p), len);
  if (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}
// The Name header as text; `present` tells an empty one from none.
inline std::string name_of(obx_packet_t *p_pkt, bool *p_present = nullptr) {
  char name[64] = {};
  const bool there = OBX_ReadUtf8NameHdr(p_pkt, name, sizeof name);
  if (p_present != nullptr) *p_present = there;
  return name;
}
// The value of application parameter `tag` (0xFFFFFFFF when absent).
inline uint32_t param_of(obx_packet_t *p_pkt, uint8_t tag) {
  uint8_t *p = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p, &len, 0)) return 0xFFFFFFFFu;
  for (uint16_t at = 0; at + 2 <= len;) {
    const uint8_t t = p[at], l = p[at + 1];
    if (at + 2 + l > len) break;
    if (t == tag) {
      uint32_t v = 0;
      for (uint8_t i = 0; i < l && i < 4; ++i) v = v << 8 | p[at + 2 + i];
      return v;
    }
    at = static_cast<uint16_t>(at + 2 + l);
  }
  return 0xFFFFFFFFu;
}
inline int folder_index(const std::string &name) {
  for (int i = 0; i < kNumFolders; ++i)
    if (name == kFolderNames[i]) return i;
  return -1;
}
inline Message *message_of(const std::string &handle) {
  for (Message &m : g_mas.store)
    if (m.handle == handle) return &m;
  return nullptr;
}

inline void start_get(Instance &in, obx_handle_t handle, const std::string &text, uint16_t listing_size) {
  in.serving = text;
  in.serving_at = 0;
  in.first_packet = true;
  in.listing_size = listing_size;
  serve_next(in, handle);
}

inline void on_get(Instance &in, obx_handle_t handle, obx_packet_t *p_pkt) {
  const std::string type = type_of(p_pkt);
  const bool in_progress = !in.serving.empty() && in.serving_at < in.serving.size();
  if (type.empty() || in_progress) {
    // The rest of the object in progress (nothing once it has all gone),
    // whatever headers a GET during it repeats, or a bare GET out of turn.
    if (!in.serving.empty()) {
      serve_next(in, handle);
    } else {
      answer(OBX_GetRsp, handle, 0x40, nullptr);
    }
    return;
  }
  mas_note("get " + type);
  if (type == "x-obex/folder-listing") {
    const std::string &own = in.depth == 0 && !g_mas.text[kRootFolderText].empty() ? g_mas.text[kRootFolderText]
                                                                                   : g_mas.text[kFolderText];
    start_get(in, handle, own.empty() ? folder_listing_xml(in.depth) : own, 0xFFFF);
  } else if (type == "x-bt/MAP-msg-listing") {
    const int folder = folder_index(name_of(p_pkt));
    if (in.depth != 2 || folder < 0) {
      answer(OBX_GetRsp, handle, 0x44, nullptr);
      return;
    }
    const uint32_t max = param_of(p_pkt, 0x01), filter = param_of(p_pkt, 0x03);
    const std::string xml = listing_xml(g_mas.store, static_cast<uint8_t>(folder),
                                        static_cast<uint8_t>(filter == 0xFFFFFFFFu ? 0 : filter),
                                        static_cast<uint16_t>(max == 0xFFFFFFFFu ? 1024 : max));
    size_t entries = 0;
    for (size_t at = xml.find("<msg "); at != std::string::npos; at = xml.find("<msg ", at + 1)) ++entries;
    start_get(in, handle, g_mas.text[kListingText].empty() ? xml : g_mas.text[kListingText],
              static_cast<uint16_t>(entries));
  } else if (type == "x-bt/message") {
    const Message *m = message_of(name_of(p_pkt));
    if (m == nullptr && g_mas.text[kBmessageText].empty()) {
      answer(OBX_GetRsp, handle, 0x44, nullptr);
      return;
    }
    start_get(in, handle, g_mas.text[kBmessageText].empty() ? bmessage_of(*m) : g_mas.text[kBmessageText], 0xFFFF);
  } else if (type == "x-bt/MASInstanceInformation") {
    const uint32_t id = param_of(p_pkt, 0x0F);
    if (id >= g_mas.count) {
      answer(OBX_GetRsp, handle, 0x44, nullptr);
      return;
    }
    start_get(in, handle, "MAS instance " + std::to_string(id), 0xFFFF);
  } else {
    answer(OBX_GetRsp, handle, 0x44, nullptr);
  }
}

inline void mns_connect(const BD_ADDR addr);
inline void mns_disconnect();

// A final PUT: its whole body is in in.put_body.
inline void on_put_final(Instance &in, obx_handle_t handle, obx_packet_t *p_pkt) {
  const std::string type = type_of(p_pkt);
  mas_note("put " + type);
  if (type == "x-bt/message") {
    const int folder = folder_index(name_of(p_pkt));
    if (in.depth != 2 || folder < 0) {
      answer(OBX_PutRsp, handle, 0x44, nullptr);
      return;
    }
    Message m;
    m.handle = hex_handle(0x3000, g_mas.next_push++);
    m.folder = static_cast<uint8_t>(folder);
    m.read = true;
    m.bmessage.assign(in.put_body.begin(), in.put_body.end());
    g_mas.pushed = in.put_body;
    g_mas.store.push_back(m);
    obx_packet_t *p = OBX_HdrInit(handle, OBX_HandleToMtu(handle));
    OBX_AddUtf8NameHdr(p, m.handle.c_str());
    answer(OBX_PutRsp, handle, OBX_RSP_OK, p);
  } else if (type == "x-bt/messageStatus") {
    Message *m = message_of(name_of(p_pkt));
    const uint32_t indicator = param_of(p_pkt, 0x17), value = param_of(p_pkt, 0x18);
    if (m == nullptr || indicator > 1 || value > 1) {
      answer(OBX_PutRsp, handle, m == nullptr ? 0x44 : 0x40, nullptr);
      return;
    }
    (indicator == 0 ? m->read : m->deleted) = value == 1;
    answer(OBX_PutRsp, handle, OBX_RSP_OK, nullptr);
  } else if (type == "x-bt/MAP-NotificationRegistration") {
    const uint32_t on = param_of(p_pkt, 0x0E);
    if (on > 1) {
      answer(OBX_PutRsp, handle, 0x40, nullptr);
      return;
    }
    in.registered = on == 1;
    answer(OBX_PutRsp, handle, OBX_RSP_OK, nullptr);
    BD_ADDR peer;
    BD_ADDR mns_peer;
    const bool mns_up = g_mas.mns.handle != OBX_HANDLE_NULL && OBX_GetPeerAddr(g_mas.mns.handle, mns_peer) != 0;
    if (on == 1 && g_mas.auto_mns && !mns_up && OBX_GetPeerAddr(handle, peer) != 0) mns_connect(peer);
    bool any = false;
    for (uint8_t i = 0; i < g_mas.count; ++i) any = any || g_mas.inst[i].registered;
    if (on == 0 && !any && mns_up) mns_disconnect();
  } else {
    answer(OBX_PutRsp, handle, 0x44, nullptr);
  }
}

inline void on_setpath(Instance &in, obx_handle_t handle, uint8_t flags, obx_packet_t *p_pkt) {
  bool present = false;
  const std::string name = name_of(p_pkt, &present);
  mas_note("setpath " + std::to_string(flags) + " " + name);
  static const char *const kLevels[2] = {"telecom", "msg"};
  uint8_t rsp = 0x44;
  if (flags == 2 && name.empty()) {
    in.depth = 0;
    rsp = OBX_RSP_OK;
  } else if (flags == 2 && in.depth == 0 && name == "msg" && !g_mas.text[kRootFolderText].empty()) {
    in.depth = 2;
    rsp = OBX_RSP_OK;
  } else if (flags == 2 && in.depth < 2 && name == kLevels[in.depth]) {
    ++in.depth;
    rsp = OBX_RSP_OK;
  } else if (flags == 3 && name.empty() && in.depth > 0) {
    --in.depth;
    rsp = OBX_RSP_OK;
  }
  answer(OBX_SetPathRsp, handle, rsp, nullptr);
}

inline void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  Instance *p_in = instance_of(handle);
  if (p_pkt != nullptr && event != OBX_CLOSE_IND_EVT) g_mas.got.push_back(request_bytes(p_pkt));
  if (g_mas.armed != kNoFault && g_mas.armed_at == SIZE_MAX && !g_mas.got.empty() && !g_mas.got.back().empty() && p_pkt != nullptr &&
      g_mas.got.back()[0] == (g_mas.armed_op | 0x80)) {
    g_mas.fault = g_mas.armed;
    g_mas.armed = kNoFault;
  }
  if (g_mas.armed_at != SIZE_MAX && p_pkt != nullptr && g_mas.got.size() == g_mas.armed_at + 1) {
    g_mas.fault = g_mas.armed;
    g_mas.armed = kNoFault;
    g_mas.armed_at = SIZE_MAX;
  }
  if (p_in != nullptr) {
    Instance &in = *p_in;
    switch (event) {
      case OBX_CONNECT_REQ_EVT:
        mas_note("connect");
        g_mas.connected = static_cast<uint8_t>(p_in - g_mas.inst);
        in.depth = 0;
        in.serving.clear();
        in.serving_at = 0;
        in.put_body.clear();
        answer(connect_answer, handle, g_mas.connect_rsp, nullptr);
        break;
      case OBX_GET_REQ_EVT:
        if (p_pkt != nullptr) on_get(in, handle, p_pkt);
        break;
      case OBX_PUT_REQ_EVT: {
        uint8_t *p_body = nullptr;
        uint16_t len = 0;
        if (p_pkt != nullptr && OBX_ReadBodyHdr(p_pkt, &p_body, &len, nullptr) != 0)
          in.put_body.insert(in.put_body.end(), p_body, p_body + len);
        if (param.put.final) {
          if (p_pkt != nullptr) on_put_final(in, handle, p_pkt);
          in.put_body.clear();
        } else {
          answer(OBX_PutRsp, handle, OBX_RSP_CONTINUE, nullptr);
        }
        break;
      }
      case OBX_SETPATH_REQ_EVT:
        on_setpath(in, handle, param.sp.flags, p_pkt);
        break;
      case OBX_ABORT_REQ_EVT:
        mas_note("abort");
        in.serving.clear();
        in.serving_at = 0;
        in.put_body.clear();
        answer(OBX_AbortRsp, handle, OBX_RSP_OK, nullptr);
        break;
      case OBX_DISCONNECT_REQ_EVT:
        mas_note("disconnect");
        answer(OBX_DisconnectRsp, handle, OBX_RSP_OK, nullptr);
        break;
      case OBX_CLOSE_IND_EVT:
        mas_note("close");
        in.registered = false;
        break;
      default:
        mas_note("event " + std::to_string(event));
    }
  }
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// ---- The notification client ----

inline void on_mns_client(obx_handle_t, uint8_t event, uint8_t rsp, obx_evt_param_t, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      mas_note(rsp == OBX_RSP_OK ? "mns connected" : "mns refused " + std::to_string(rsp));
      break;
    case OBX_PUT_RSP_EVT:
      mas_note("mns put " + std::to_string(rsp));
      break;
    case OBX_DISCONNECT_RSP_EVT:
      mas_note("mns disconnected " + std::to_string(rsp));
      break;
    case OBX_CLOSE_IND_EVT:
      g_mas.mns.handle = OBX_HANDLE_NULL;
      mas_note("mns closed");
      break;
    default:
      mas_note("mns event " + std::to_string(event));
  }
}

inline void mns_found(tSDP_STATUS status) {
  Mns &mns = g_mas.mns;
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(mns.db);
  const tSDP_DB_REC *p_rec = status == SDP_SUCCESS ? SDP_FindServiceInDb(p_db, 0x1133, nullptr) : nullptr;
  tSDP_PROTO_ENTRY elem{};
  if (p_rec == nullptr || !SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &elem) || elem.num_params < 1) {
    mas_note("mns no record " + std::to_string(status));
    return;
  }
  const uint8_t scn = static_cast<uint8_t>(elem.params[0]);
  mas_note("mns record scn=" + std::to_string(scn));
  // The channel needs an outgoing record of its own to be opened.
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, 255);
  if (!BTM_SetSecurityLevel(true, "masmns", 58, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, scn) ||
      OBX_AllocSession(nullptr, scn, nullptr, on_mns_client, &mns.handle) != OBX_STATUS_OK || p == nullptr) {
    mas_note("mns no session");
    if (p != nullptr) GKI_freebuf(p);
    return;
  }
  OBX_AddTargetHdr(p, kMnsTarget, sizeof kMnsTarget);
  if (OBX_CreateSession(mns.peer, OBX_MAX_MTU, false, 0, mns.handle, p) != OBX_STATUS_OK) mas_note("mns no connect");
}

inline void mns_connect(const BD_ADDR addr) {
  Mns &mns = g_mas.mns;
  memcpy(mns.peer, addr, BD_ADDR_LEN);
  memset(mns.raw, 0, sizeof mns.raw);
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(mns.db);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1133;
  const bool ok = SDP_InitDiscoveryDb(p_db, sizeof mns.db, 1, &uuid, 0, nullptr);
  p_db->raw_data = mns.raw;
  p_db->raw_size = sizeof mns.raw;
  mas_note(ok && SDP_ServiceSearchAttributeRequest(addr, p_db, mns_found) ? "mns search" : "mns no search");
}

inline void mns_disconnect() {
  const obx_status_t st = OBX_DisconnectReq(g_mas.mns.handle, nullptr);
  if (st != OBX_STATUS_OK) mas_note("mns disconnect refused " + std::to_string(st));
}

// ---- Records ----

// The record of instance `id`; `omit` names an attribute left out (0: none).
inline bool add_record(uint8_t id, uint8_t scn, uint16_t psm, const char *p_name, uint8_t types, uint16_t omit = 0) {
  const uint32_t h = SDP_CreateRecord();
  const uint16_t cls = 0x1132, browse = 0x1002;
  tSDP_PROTO_ENTRY proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = 0x0008;  // OBEX
  const uint8_t psm_be[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
  return h != 0 && SDP_AddServiceClassIdList(h, 1, &cls) && SDP_AddProtocolList(h, 3, proto) &&
         (omit == 0x0100 || SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_name) + 1),
                                             reinterpret_cast<const uint8_t *>(p_name))) &&
         SDP_AddProfileDescriptorList(h, 0x1134, psm != 0 ? 0x0102 : 0x0100) &&
         SDP_AddUuidSequence(h, 0x0005, 1, &browse) &&
         (omit == 0x0315 || SDP_AddAttribute(h, 0x0315, UINT_DESC_TYPE, 1, &id)) &&
         (omit == 0x0316 || SDP_AddAttribute(h, 0x0316, UINT_DESC_TYPE, 1, &types)) &&
         (psm == 0 || SDP_AddAttribute(h, 0x0200, UINT_DESC_TYPE, 2, psm_be));
}

// ---- Calls ----

QXTEST_STACK_CALL(mas_start) {
  const uint8_t scn = args.at(0), flags = args.at(1);
  const uint8_t count = std::min<uint8_t>(args.at(2), kMaxInstances);
  const std::vector<Message> store = std::move(g_mas.store);
  g_mas = Server{};
  g_mas.store = store;
  static obx_target_t target = {};
  target.len = sizeof kMasTarget;
  memcpy(target.target, kMasTarget, sizeof kMasTarget);
  static const char *const kNames[kMaxInstances] = {"SMS/MMS", "Email", "SMS/MMS 2", "Email 2"};
  const uint16_t in_level = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  Bytes out{OBX_STATUS_OK};
  for (uint8_t i = 0; i < count; ++i) {
    Instance &in = g_mas.inst[i];
    in.scn = static_cast<uint8_t>(scn + i);
    if (flags & kOnPsm) in.psm = L2CA_AllocatePSM();
    obx_start_params_t p{};
    p.p_target = &target;
    p.p_cback = on_server;
    p.mtu = OBX_MAX_MTU;
    p.scn = in.scn;
    p.psm = in.psm;
    p.max_sessions = 1;
    const bool ok = BTM_SetSecurityLevel(false, "mas", static_cast<uint8_t>(50 + i), in_level, kRfcommPsm,
                                         BTM_SEC_PROTO_RFCOMM, in.scn) &&
                    (in.psm == 0 || BTM_SetSecurityLevel(false, "maspsm", static_cast<uint8_t>(54 + i), in_level,
                                                         in.psm, BTM_SEC_PROTO_L2CAP, 0)) &&
                    add_record(i, in.scn, in.psm, kNames[i], g_mas_types[i],
                               i == g_mas_omit_instance ? g_mas_omit_attr : 0);
    const obx_status_t st = ok ? OBX_StartServer(&p, &in.handle) : OBX_STATUS_NO_RESOURCES;
    if (st != OBX_STATUS_OK) out[0] = st;
    g_mas.count = static_cast<uint8_t>(i + 1);
    out.insert(out.end(), {static_cast<uint8_t>(in.psm >> 8), static_cast<uint8_t>(in.psm)});
  }
  return out;
}

QXTEST_STACK_CALL(mas_store) {
  g_mas.store = made_store(static_cast<size_t>(args.at(0) << 8 | args.at(1)), args.at(2));
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_set) {
  g_mas.connect_rsp = args.at(0);
  g_mas.chunk = static_cast<uint16_t>(args.at(1) << 8 | args.at(2));
  g_mas.auto_mns = args.at(3) != 0;
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_fault) {
  g_mas.fault = static_cast<Fault>(args.at(0));
  g_mas.raw_rsp = args.size() > 1 ? args[1] : 0;
  g_mas.raw_headers.assign(args.begin() + std::min<long>(2, static_cast<long>(args.size())), args.end());
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_types) {
  for (size_t i = 0; i < kMaxInstances; ++i) g_mas_types[i] = i < args.size() ? args[i] : 0;
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_omit) {
  g_mas_omit_instance = args.at(0);
  g_mas_omit_attr = static_cast<uint16_t>(args.at(1) << 8 | args.at(2));
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_records) {
  const uint8_t count = args.at(0), scn = args.at(1);
  bool ok = true;
  for (uint8_t i = 0; i < count; ++i)
    ok = add_record(static_cast<uint8_t>(kMaxInstances + i), static_cast<uint8_t>(scn + i), 0, "SMS/MMS more", 0x0E) &&
         ok;
  return Bytes{ok};
}

QXTEST_STACK_CALL(mas_fault_on) {
  g_mas.armed_op = static_cast<uint8_t>(args.at(0) & 0x7F);
  g_mas.armed = static_cast<Fault>(args.at(1));
  g_mas.raw_rsp = args.size() > 2 ? args[2] : 0;
  g_mas.raw_headers.assign(args.begin() + std::min<long>(3, static_cast<long>(args.size())), args.end());
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_fault_at) {
  g_mas.armed_at = static_cast<size_t>(args.at(0) << 8 | args.at(1));
  g_mas.armed = static_cast<Fault>(args.at(2));
  g_mas.raw_rsp = args.size() > 3 ? args[3] : 0;
  g_mas.raw_headers.assign(args.begin() + std::min<long>(4, static_cast<long>(args.size())), args.end());
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_connected) { return Bytes{g_mas.connected}; }

QXTEST_STACK_CALL(mas_text) {
  g_mas.text[args.at(0) % 5].assign(args.begin() + 1, args.end());
  return Bytes{1};
}

QXTEST_STACK_CALL(mas_got) {
  const size_t i = static_cast<size_t>(args.at(0) << 8 | args.at(1));
  return i < g_mas.got.size() ? g_mas.got[i] : Bytes{};
}

QXTEST_STACK_CALL(mas_count) {
  const size_t n = g_mas.got.size();
  return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

QXTEST_STACK_CALL(mas_flags) {
  const Message *m = message_of(std::string(args.begin(), args.end()));
  if (m == nullptr) return Bytes{0, 0, 0, 0};
  return Bytes{1, m->read, m->deleted, m->folder};
}

QXTEST_STACK_CALL(mas_pushed) { return g_mas.pushed; }

QXTEST_STACK_CALL(mas_mns_connect) {
  mns_connect(args.data());
  return Bytes{1};
}

// An event report on the notification connection: with an End of Body of
// `xml` (none at all when `with_body` is false).
inline Bytes send_report(const Bytes &xml, bool with_body) {
  obx_packet_t *p = OBX_HdrInit(g_mas.mns.handle, OBX_HandleToMtu(g_mas.mns.handle));
  const uint8_t instance[] = {0x0F, 0x01, 0x00};
  const bool ok = OBX_AddTypeHdr(p, "x-bt/MAP-event-report") &&
                  OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, instance, sizeof instance) &&
                  (!with_body || OBX_AddBodyHdr(p, xml.data(), static_cast<uint16_t>(xml.size()), true));
  if (!ok) {
    if (p != nullptr) GKI_freebuf(p);
    return Bytes{OBX_STATUS_NO_RESOURCES};
  }
  return Bytes{OBX_PutReq(g_mas.mns.handle, true, p)};
}

QXTEST_STACK_CALL(mas_report) { return send_report(args, !args.empty()); }

QXTEST_STACK_CALL(mas_report_empty) { return send_report({}, true); }

QXTEST_STACK_CALL(mas_mns_disconnect) { return Bytes{OBX_DisconnectReq(g_mas.mns.handle, nullptr)}; }

QXTEST_STACK_CALL(mas_mns_record) {
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(g_mas.mns.db);
  return Bytes(g_mas.mns.raw, g_mas.mns.raw + std::min<size_t>(p_db->raw_used, sizeof g_mas.mns.raw));
}

}  // namespace mas
}  // namespace qxtest
