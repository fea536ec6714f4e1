// The link scheduler's part for tests that catch L2CAP's sends at
// l2c_link_check_send_pkts: every connected link gives what its channels
// may send now, chosen by the library's own scheduler
// (l2cu_get_next_buffer_to_send: which channel is served, and whether a
// channel in enhanced retransmission or streaming mode is held back),
// without the controller's credits. Each packet has its HCI header and is
// handed to `take` (which frees it). Stack task.
#pragma once

#include "l2c_int.h"

namespace qxtest {

template <typename Take>
void l2c_fcr_serve_channels(Take take) {
  for (tL2C_LCB &lcb : l2cb.links) {
    if (!lcb.in_use || lcb.link_state != LST_CONNECTED) continue;
    while (BT_HDR *p_buf = l2cu_get_next_buffer_to_send(&lcb)) take(p_buf);
  }
}

}  // namespace qxtest
