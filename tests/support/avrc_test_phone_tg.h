// The test phone as AVRCP controller of the head unit's target side
// (avrc_test_phone.h holds the phone's player and its volume commands),
// and the head unit's own volume through its "avrcp_ctrl" table. Calls
// (integers little-endian):
//   "rc_phone_reg_ctype" label(1) ctype(1) event(1) -> result(1)   a
//                        RegisterNotification sent with that command type
//   "rc_phone_set_volume_raw" label(1) volume(1) -> result(1)   SetAbsoluteVolume
//                        with the byte as given, reserved bit and all (the
//                        builder keeps 7 bits)
//   "hu_volume_rsp_slot" addr(6) volume(1) -> status(1)   the head unit's
//                        new volume handed to the table (volume_change_rsp)
#pragma once

#include "avrc_api.h"
#include "avrc_test_phone.h"
#include "bluetooth.h"
#include "bt_rc.h"
#include "stack_pair.h"

namespace qxtest {

QXTEST_STACK_CALL(rc_phone_reg_ctype) {
  tAVRC_CMD_REC cmd{};
  cmd.reg_notif = {AVRC_PDU_REGISTER_NOTIFICATION, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, args.at(2), 0};
  return Bytes{rc_send_metadata(args.at(0), args.at(1), &cmd)};
}

QXTEST_STACK_CALL(rc_phone_set_volume_raw) {
  tAVRC_CMD_REC cmd{};
  cmd.volume = {AVRC_PDU_SET_ABSOLUTE_VOLUME, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, 0};
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr || p_pkt->len == 0) return Bytes{0xFF};
  p_pkt->data[p_pkt->offset + p_pkt->len - 1] = args.at(1);  // the volume is the last byte
  return Bytes{static_cast<uint8_t>(AVRC_MsgReq(g_rc.handle, args.at(0), AVRC_CMD_CTRL, p_pkt))};
}

// On the serving thread, as the product calls the table.
QXTEST_PRODUCT_CALL(hu_volume_rsp_slot) {
  const auto *t = static_cast<const bt_avrcp_ctrl_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("avrcp_ctrl"));
  if (t == nullptr || args.size() != BD_ADDR_LEN + 1) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(t->volume_change_rsp(args.data(), args[BD_ADDR_LEN]))};
}

}  // namespace qxtest
