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
//   "hu_browse" kind(1) addr(6) operands -> status(1)   a browsing request of
//                        the table (HuBrowse names the kinds; UIDs are given
//                        by their last byte, 0 for a null pointer)
//   "rc_phone_features" features(2) -> 1   after "rc_phone_up": the features
//                        its target record offers (e.g. 0x0001: no browsing,
//                        and then no browsing channel in the record either)
//   "rc_phone_deep_tree"               -> 1   "rc_phone_tree" with the deeper
//                        tree (kRcDeeper), SetBrowsedPlayer answered with the
//                        folder browsed and its path
#pragma once

#include <iterator>

#include "avrc_api.h"
#include "avrc_test_phone.h"
#include "bluetooth.h"
#include "bt_rc.h"
#include "sdp_api.h"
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

inline const bt_avrcp_ctrl_interface_t *hu_avrcp_ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("avrcp_ctrl"));
}

// On the serving thread, as the product calls the table.
QXTEST_PRODUCT_CALL(hu_volume_rsp_slot) {
  const bt_avrcp_ctrl_interface_t *t = hu_avrcp_ctrl();
  if (t == nullptr || args.size() != BD_ADDR_LEN + 1) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(t->volume_change_rsp(args.data(), args[BD_ADDR_LEN]))};
}

enum HuBrowse {
  kHuSetBrowsedPlayer,  // player id(2)
  kHuGetFolderItem,     // scope(1) start(4) end(4)
  kHuChangePath,        // direction(1) uid counter(2) uid(1)
  kHuGetItemAttr,       // uid counter(2) uid(1)
  kHuPlayItem,          // scope(1) uid counter(2) uid(1)
};
QXTEST_PRODUCT_CALL(hu_browse) {
  static constexpr size_t kOperands[] = {2, 9, 4, 3, 4};
  const bt_avrcp_ctrl_interface_t *t = hu_avrcp_ctrl();
  if (t == nullptr || args.empty() || args[0] >= std::size(kOperands) ||
      args.size() != 1 + BD_ADDR_LEN + kOperands[args[0]])
    return Bytes{0xFF};
  const uint8_t *peer = args.data() + 1;
  const uint8_t *q = peer + BD_ADDR_LEN;
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | q[at + i];
    return v;
  };
  uint8_t uid[AVRC_UID_SIZE] = {};
  const auto with_uid = [&](size_t at) -> const uint8_t * {
    uid[AVRC_UID_SIZE - 1] = q[at];
    return q[at] == 0 ? nullptr : uid;
  };
  int status = 0xFF;
  switch (args[0]) {
    case kHuSetBrowsedPlayer: status = t->set_browsed_player(peer, static_cast<uint16_t>(le(0, 2))); break;
    case kHuGetFolderItem: status = t->get_folder_item(peer, q[0], le(1, 4), le(5, 4)); break;
    case kHuChangePath: status = t->change_path(peer, q[0], static_cast<uint16_t>(le(1, 2)), with_uid(3)); break;
    case kHuGetItemAttr: status = t->get_item_attr(peer, static_cast<uint16_t>(le(0, 2)), with_uid(2)); break;
    default: status = t->play_item(peer, q[0], static_cast<uint16_t>(le(1, 2)), with_uid(3)); break;
  }
  return Bytes{static_cast<uint8_t>(status)};
}

// The target record is the last one the phone made ("rc_phone_up"): the
// next handle less one, since records are numbered in order.
QXTEST_STACK_CALL(rc_phone_features) {
  constexpr uint16_t kSupportedFeatures = 0x0311;
  if (args.size() != 2) return Bytes{0};
  const uint32_t next = SDP_CreateRecord();
  if (next == 0) return Bytes{0};
  SDP_DeleteRecord(next);
  const uint8_t features[2] = {args[1], args[0]};
  // Without browsing the record names no browsing channel either.
  if ((args[0] & AVRC_SUPF_TG_BROWSE) == 0) SDP_DeleteAttribute(next - 1, ATTR_ID_ADDITION_PROTO_DESC_LISTS);
  return Bytes{SDP_AddAttribute(next - 1, kSupportedFeatures, UINT_DESC_TYPE, sizeof features, features)};
}

QXTEST_STACK_CALL(rc_phone_deep_tree) {
  g_rc_br.deep = true;
  return rc_phone_tree(args);
}

}  // namespace qxtest
