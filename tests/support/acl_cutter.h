// The HCI transport's cutting of outgoing ACL packets, for tests that stand
// in for the transport: a packet from L2CAP (HCI header first) is cut at the
// controller's ACL data size, and after the number of fragments L2CAP
// allowed (its layer_specific, 0 for all) the rest is handed back with a
// continuation header in front, as event 0x1900 for l2c_link_segments_xmitted.
//
//   if (BT_HDR *rest = qxtest::cut_acl_packet(p_msg, 1021, [](uint16_t handle, uint8_t pb, const uint8_t *d, size_t n) {
//         ...one fragment...
//       }))
//     held.push_back(rest);   // delivered when the test chooses
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "bt_types.h"
#include "gki.h"
#include "hcidefs.h"

namespace qxtest {

using AclFragmentSink = std::function<void(uint16_t handle, uint8_t pb, const uint8_t *data, size_t len)>;

// Frees the packet when every fragment went; otherwise returns the rest.
inline BT_HDR *cut_acl_packet(BT_HDR *p_msg, uint16_t data_size, const AclFragmentSink &fragment) {
  uint8_t *p = reinterpret_cast<uint8_t *>(p_msg + 1) + p_msg->offset;
  const uint16_t word = static_cast<uint16_t>(p[0] | (p[1] << 8));
  const uint16_t handle = word & 0x0FFF;
  const size_t total = p_msg->len - HCI_DATA_PREAMBLE_SIZE;
  uint16_t allowed = p_msg->layer_specific;
  size_t pos = 0;
  uint8_t pb = static_cast<uint8_t>((word >> 12) & 0x3);
  while (true) {
    const size_t n = std::min<size_t>(data_size, total - pos);
    fragment(handle, pb, p + HCI_DATA_PREAMBLE_SIZE + pos, n);
    pos += n;
    pb = 1;
    if (pos >= total) {
      GKI_freebuf(p_msg);
      return nullptr;
    }
    if (allowed != 0 && --allowed == 0) {
      p_msg->offset = static_cast<uint16_t>(p_msg->offset + pos);
      p_msg->len = static_cast<uint16_t>(HCI_DATA_PREAMBLE_SIZE + total - pos);
      uint8_t *h = reinterpret_cast<uint8_t *>(p_msg + 1) + p_msg->offset;
      const uint16_t cont = static_cast<uint16_t>(handle | 0x1000);
      const uint16_t len = static_cast<uint16_t>(std::min<size_t>(data_size, total - pos));
      h[0] = static_cast<uint8_t>(cont);
      h[1] = static_cast<uint8_t>(cont >> 8);
      h[2] = static_cast<uint8_t>(len);
      h[3] = static_cast<uint8_t>(len >> 8);
      p_msg->event = BT_EVT_TO_BTU_L2C_SEG_XMIT;
      return p_msg;
    }
  }
}

}  // namespace qxtest
