// The device's message access client module for two-stack tests, in the
// device's process, its upward callback taken as the MAP HAL takes it: each
// event kept as event(1) status(1) detail(1) (event 1: the instances found;
// 5: the handle's low byte; 12: the last flag; 13: the connection state, 0
// for a registration's answer; 22-24: the first byte of the number or
// handle), each message item's handle and body gathered; on the
// connection (event 5) the walk starts with a folder listing, as the HAL
// starts it. Include it in one test file per executable.
//   mcem_enable                       -> 0
//   mcem_register name                -> 0
//   mcem_discover addr(6) [times(1)]  -> 0 for each
//   mcem_open addr(6) type(1) folder(1) detail(1) all(1) one(1) notif(1) del(1) chg(1) value(1) handle
//   mcem_send number_len(1) number text
//   mcem_disconnect                   mcem_regnotif on(1)
//   mcem_events                       mcem_items: per item handle_len(1) handle body_len(2) body
//   mcem_clear                        -> 1
//   mcem_interrupt                    -> status(1)
//   mcem_details: per item type(1) read(1) index(2) total(2) sender_len(1) sender (TEL)
//   mcem_reports: per event 19 report_type(1) msg_type(1) folder(1) handle_len(1) handle
#pragma once

#include <string>

#include "bta_mce_api.h"
#include "gki.h"
#include "stack_pair.h"

namespace qxtest {
namespace mcem {

struct Device {
  uint16_t handle = 0;
  Bytes events;
  Bytes items;
  Bytes details;
  Bytes reports;
};
inline Device g_dev;

inline void on_event(uint8_t event, tBTA_MCE *p, uint32_t) {
  uint8_t detail = 0;
  switch (event) {
    case BTA_MCE_MAS_DISCOVERY_COMP_EVT:
      detail = static_cast<uint8_t>(p->disc.num_mas);
      break;
    case BTA_MCE_CONNECT_IND_EVT:
      g_dev.handle = p->conn.handle;
      detail = static_cast<uint8_t>(p->conn.handle);
      if (p->conn.status == BTA_MCE_SUCCESS) BTA_MceFolderListing(p->conn.handle, 1);
      break;
    case BTA_MCE_DISCONNECT_IND_EVT:
    case BTA_MCE_DISCONNECT_REQ_EVT:
      detail = p->conn.reason;
      break;
    case BTA_MCE_SET_NOTIFICATION_IND_EVT:
      detail = p->conn.state;
      break;
    case BTA_MCE_GET_MSG_IND_EVT: {
      detail = p->msg.last;
      if (p->msg.last) break;
      const tBTA_MCE_FIELD &h = p->msg.field[BTA_MCE_F_HANDLE];
      g_dev.items.push_back(h.len);
      if (h.p != nullptr) g_dev.items.insert(g_dev.items.end(), h.p, h.p + h.len);
      g_dev.items.insert(g_dev.items.end(), {static_cast<uint8_t>(p->msg.body_len >> 8),
                                             static_cast<uint8_t>(p->msg.body_len)});
      if (p->msg.p_body != nullptr) g_dev.items.insert(g_dev.items.end(), p->msg.p_body, p->msg.p_body + p->msg.body_len);
      const tBTA_MCE_FIELD &tel = p->msg.field[BTA_MCE_F_SENDER_ADDR];
      g_dev.details.insert(g_dev.details.end(),
                           {p->msg.msg_type, p->msg.read, static_cast<uint8_t>(p->msg.index >> 8),
                            static_cast<uint8_t>(p->msg.index), static_cast<uint8_t>(p->msg.total >> 8),
                            static_cast<uint8_t>(p->msg.total), tel.len});
      if (tel.p != nullptr) g_dev.details.insert(g_dev.details.end(), tel.p, tel.p + tel.len);
      if (h.p != nullptr) GKI_freebuf(h.p);
      if (p->msg.p_body != nullptr) GKI_freebuf(p->msg.p_body);
      break;
    }
    case BTA_MCE_SEND_MSG_IND_EVT:
      detail = static_cast<uint8_t>(p->push.number[0]);
      break;
    case BTA_MCE_DELETE_MSG_IND_EVT:
    case BTA_MCE_CHG_READ_STATUS_IND_EVT:
      detail = static_cast<uint8_t>(p->msg_status.handle[0]);
      break;
    case BTA_MCE_NEW_MSG_IND_EVT:
      detail = static_cast<uint8_t>(p->new_msg.report_type);
      g_dev.reports.insert(g_dev.reports.end(),
                           {detail, static_cast<uint8_t>(p->new_msg.msg_type), static_cast<uint8_t>(p->new_msg.folder),
                            p->new_msg.handle_len});
      g_dev.reports.insert(g_dev.reports.end(), p->new_msg.handle, p->new_msg.handle + p->new_msg.handle_len);
      break;
    default:
      break;
  }
  g_dev.events.insert(g_dev.events.end(), {event, p->hdr.status, detail});
}

QXTEST_STACK_CALL(mcem_enable) {
  g_dev = Device{};
  return Bytes{BTA_MceEnable(on_event)};
}
QXTEST_STACK_CALL(mcem_register) {
  const std::string name(args.begin(), args.end());
  return Bytes{BTA_MceRegister(name.c_str())};
}
// A count after the address asks that many discoveries back to back, one
// status each, so the later ones come while the first runs.
QXTEST_STACK_CALL(mcem_discover) {
  Bytes out;
  for (size_t n = args.size() > 6 ? args[6] : 1; n > 0; --n) out.push_back(BTA_MceGetRemoteMasInstances(args.data()));
  return out;
}
QXTEST_STACK_CALL(mcem_open) {
  const std::string handle(args.begin() + 15, args.end());
  return Bytes{BTA_MceOpen(args.data(), args.at(6), args.at(7), args.at(8), args.at(9), handle.c_str(), args.at(10),
                           args.at(11), args.at(12), args.at(13), args.at(14), 500)};
}
QXTEST_STACK_CALL(mcem_send) {
  const size_t n = args.at(0);
  const std::string number(args.begin() + 1, args.begin() + 1 + static_cast<long>(n));
  const std::string text(args.begin() + 1 + static_cast<long>(n), args.end());
  return Bytes{BTA_MceSendMsg(text.c_str(), static_cast<uint16_t>(text.size()), number.c_str(),
                              static_cast<uint16_t>(number.size()))};
}
QXTEST_STACK_CALL(mcem_disconnect) { return Bytes{BTA_MceDisconnect(g_dev.handle)}; }
QXTEST_STACK_CALL(mcem_regnotif) { return Bytes{BTA_MceRegNotification(g_dev.handle, args.at(0))}; }
QXTEST_STACK_CALL(mcem_events) { return g_dev.events; }
QXTEST_STACK_CALL(mcem_items) { return g_dev.items; }
QXTEST_STACK_CALL(mcem_interrupt) { return Bytes{BTA_MceInterrupt(g_dev.handle)}; }
QXTEST_STACK_CALL(mcem_details) { return g_dev.details; }
QXTEST_STACK_CALL(mcem_reports) { return g_dev.reports; }
QXTEST_STACK_CALL(mcem_clear) {
  g_dev.events.clear();
  g_dev.items.clear();
  g_dev.details.clear();
  g_dev.reports.clear();
  return Bytes{1};
}

}  // namespace mcem
}  // namespace qxtest
