// The device's message access client core for two-stack tests, in the
// device's process, registered as the module above would: every callback is
// kept as what(1) handle(2) code(1), where what is the callback's place in
// the registration record (1 connection state ... 9 MNS disconnect) and
// code the state or response code; the bodies of GET responses and event
// reports are gathered. A GET answered Continue is followed by the next
// bare GET, as the module above asks for the rest. Include it in one test
// file per executable.
//   mce_register                 -> 1
//   mce_connect addr(6) scn(1) psm(2) -> result(1) handle(2)
//   mce_setfolder name (none: to the root)
//   mce_folder_listing           mce_msg_listing max(2) folder
//   mce_get_msg handle_text      mce_push folder_len(1) folder bmessage
//   mce_status indicator(1) value(1) handle_text
//   mce_notify on(1)             mce_disconnect
//   mce_instance_info id(1)
//   mce_events                   mce_body     mce_clear
//   mce_mns_register scn(1) sec_mask(2) -> status(1)
//   mce_add_record scn(1)        -> result(1): the notification record
//   mce_put_rsp complete(1)      -> result(1): answers the last report
//   mce_reports                  the event reports' bodies, one after another
//   mce_mns_peer                 the address of the last MNS connection state
//   mce_find_mas addr(6)         -> started(1): an SDP search for 0x1132
//   mce_mas_records              -> nothing while it runs, else status(1) and
//                                   per record scn(1) psm(2) instance(1)
//                                   types(1) name_len(1) name
#pragma once

#include <string>

#include "gki.h"
#include "mce_api.h"
#include "obx_api.h"
#include "sdp_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace mcec {

struct Device {
  uint16_t handle = 0;
  Bytes events;  // what(1) handle(2) code(1) per callback
  Bytes body;    // what the GET responses brought
  Bytes reports;  // what the event reports brought
  uint16_t report_handle = 0;
  Bytes mns_peer;
};
inline Device g_dev;

inline void keep(uint8_t what, uint16_t handle, uint8_t code) {
  g_dev.events.insert(g_dev.events.end(),
                      {what, static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle), code});
}
inline void take_body(Bytes &to, obx_packet_t *p_pkt) {
  uint8_t *p = nullptr;
  uint16_t len = 0;
  if (p_pkt != nullptr && OBX_ReadBodyHdr(p_pkt, &p, &len, nullptr) != 0) to.insert(to.end(), p, p + len);
}

inline void on_conn(uint16_t h, uint8_t s) { keep(1, h, s); }
inline void on_mns_conn(uint16_t h, uint8_t s, obx_evt_param_t param) {
  keep(2, h, s);
  g_dev.mns_peer.assign(param.conn.peer_addr, param.conn.peer_addr + BD_ADDR_LEN);
}
inline void on_setpath(uint16_t h, uint8_t c) { keep(3, h, c); }
inline void on_get(uint16_t h, uint8_t c, obx_packet_t *p_pkt) {
  keep(4, h, c);
  take_body(g_dev.body, p_pkt);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (c == OBX_RSP_CONTINUE) OBX_GetReq(h, true, nullptr);
}
inline void on_put(uint16_t h, uint8_t c) { keep(5, h, c); }
inline void on_timeout(uint16_t h) { keep(6, h, 0); }
inline void on_report(uint16_t h, obx_packet_t *p_pkt) {
  keep(7, h, 0);
  g_dev.report_handle = h;
  take_body(g_dev.reports, p_pkt);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}
inline void on_abort(uint16_t h) { keep(8, h, 0); }
inline void on_mns_disc(uint16_t h) { keep(9, h, 0); }

inline std::string text_arg(const Bytes &args, size_t at) {
  return at < args.size() ? std::string(args.begin() + static_cast<long>(at), args.end()) : std::string();
}

QXTEST_STACK_CALL(mce_register) {
  static const tMCE_REGISTER reg = {on_conn, on_mns_conn, on_setpath, on_get, on_put,
                                    on_timeout, on_report, on_abort, on_mns_disc};
  g_dev = Device{};
  return Bytes{MCE_Register(&reg)};
}
QXTEST_STACK_CALL(mce_connect) {
  uint16_t psm = static_cast<uint16_t>(args.at(7) << 8 | args.at(8));
  const uint8_t r = MCE_ConnectReq(args.data(), 0, args.at(6), &psm, &g_dev.handle);
  return Bytes{r, static_cast<uint8_t>(g_dev.handle >> 8), static_cast<uint8_t>(g_dev.handle)};
}
QXTEST_STACK_CALL(mce_setfolder) {
  const std::string name = text_arg(args, 0);
  return Bytes{MCE_SetFolderReq(g_dev.handle, args.empty() ? nullptr : name.c_str())};
}
QXTEST_STACK_CALL(mce_folder_listing) { return Bytes{MCE_GetFolderListingReq(g_dev.handle)}; }
QXTEST_STACK_CALL(mce_msg_listing) {
  const std::string folder = text_arg(args, 2);
  return Bytes{MCE_GetMsgListingReq(g_dev.handle, folder.c_str(), static_cast<uint16_t>(args.at(0) << 8 | args.at(1)))};
}
QXTEST_STACK_CALL(mce_get_msg) { return Bytes{MCE_GetMsgReq(g_dev.handle, text_arg(args, 0).c_str())}; }
QXTEST_STACK_CALL(mce_push) {
  const size_t n = args.at(0);
  const std::string folder(args.begin() + 1, args.begin() + 1 + static_cast<long>(n));
  const Bytes msg(args.begin() + 1 + static_cast<long>(n), args.end());
  return Bytes{MCE_PushMsgReq(g_dev.handle, msg.data(), static_cast<uint16_t>(msg.size()), folder.c_str())};
}
QXTEST_STACK_CALL(mce_status) {
  return Bytes{MCE_SetMsgStatusReq(g_dev.handle, text_arg(args, 2).c_str(), args.at(0), args.at(1))};
}
QXTEST_STACK_CALL(mce_notify) { return Bytes{MCE_SetNotificationRegistrationReq(g_dev.handle, args.at(0))}; }
QXTEST_STACK_CALL(mce_disconnect) { return Bytes{MCE_DisconnReq(g_dev.handle)}; }
QXTEST_STACK_CALL(mce_instance_info) { return Bytes{MCE_GetMasInstanceInformationReq(g_dev.handle, args.at(0))}; }
QXTEST_STACK_CALL(mce_mns_register) {
  return Bytes{MNS_Register(0, "MAP MNS", static_cast<uint16_t>(args.at(1) << 8 | args.at(2)), args.at(0))};
}
QXTEST_STACK_CALL(mce_add_record) {
  const uint32_t record = SDP_CreateRecord();
  return Bytes{MCE_AddRecord(0x1133, "MAP MNS", args.at(0), 0, record)};
}
QXTEST_STACK_CALL(mce_put_rsp) { return Bytes{Mce_PutRsp(g_dev.report_handle, args.at(0))}; }
QXTEST_STACK_CALL(mce_reports) { return g_dev.reports; }
QXTEST_STACK_CALL(mce_mns_peer) { return g_dev.mns_peer; }
inline uint64_t g_mas_db[1500];
inline int g_mas_search = -1;
inline void mas_found(tSDP_STATUS status) { g_mas_search = status; }
QXTEST_STACK_CALL(mce_find_mas) {
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_mas_db);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1132;
  g_mas_search = -1;
  return Bytes{SDP_InitDiscoveryDb(p_db, sizeof g_mas_db, 1, &uuid, 0, nullptr) &&
               SDP_ServiceSearchAttributeRequest(args.data(), p_db, mas_found)};
}
QXTEST_STACK_CALL(mce_mas_records) {
  if (g_mas_search < 0) return Bytes{};
  Bytes out{static_cast<uint8_t>(g_mas_search)};
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(g_mas_db);
  for (const tSDP_DB_REC *p = SDP_FindServiceInDb(p_db, 0x1132, nullptr); p != nullptr;
       p = SDP_FindServiceInDb(p_db, 0x1132, p)) {
    tSDP_PROTO_ENTRY elem{};
    const uint8_t scn = SDP_FindProtocolListElemInRec(p, UUID_PROTOCOL_RFCOMM, &elem) && elem.num_params > 0
                            ? static_cast<uint8_t>(elem.params[0])
                            : 0;
    const tSDP_DB_ATTR *p_psm = SDP_FindAttributeInRec(p, 0x0200);
    const tSDP_DB_ATTR *p_id = SDP_FindAttributeInRec(p, 0x0315);
    const tSDP_DB_ATTR *p_types = SDP_FindAttributeInRec(p, 0x0316);
    const tSDP_DB_ATTR *p_name = SDP_FindAttributeInRec(p, 0x0100);
    const uint16_t psm = p_psm != nullptr ? p_psm->attr_value.u16 : 0;
    const size_t name_len = p_name != nullptr ? SDP_DISC_ATTR_LEN(p_name->attr_len_type) : 0;
    out.insert(out.end(), {scn, static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm),
                           p_id != nullptr ? p_id->attr_value.u8 : uint8_t{0xFF},
                           p_types != nullptr ? p_types->attr_value.u8 : uint8_t{0xFF}, static_cast<uint8_t>(name_len)});
    if (p_name != nullptr) out.insert(out.end(), p_name->attr_value.array, p_name->attr_value.array + name_len);
  }
  return out;
}
QXTEST_STACK_CALL(mce_events) { return g_dev.events; }
// -> 1: the callbacks and bodies so far forgotten, the session kept.
QXTEST_STACK_CALL(mce_clear) {
  const uint16_t handle = g_dev.handle, report_handle = g_dev.report_handle;
  g_dev = Device{};
  g_dev.handle = handle;
  g_dev.report_handle = report_handle;
  return Bytes{1};
}
QXTEST_STACK_CALL(mce_body) { return g_dev.body; }

}  // namespace mcec
}  // namespace qxtest
