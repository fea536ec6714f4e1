// The link scheduler's part for tests that catch L2CAP's sends at
// l2c_link_check_send_pkts: each open channel in enhanced retransmission or
// streaming mode gives its segments while it is not held back (waiting for
// an F-bit, or flow controlled); retransmissions always go. Each frame gets
// its HCI header and is handed to `take` (which frees it). Stack task.
#pragma once

#include "l2c_int.h"

namespace qxtest {

template <typename Take>
void l2c_fcr_serve_channels(Take take) {
  for (tL2C_CCB &ccb : l2cb.channels) {
    if (!ccb.in_use || ccb.chnl_state != CST_OPEN || ccb.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) continue;
    for (;;) {
      const bool resend = !GKI_queue_is_empty(&ccb.fcrb.resend_q);
      const bool fresh =
          !GKI_queue_is_empty(&ccb.xmit_hold_q) && !ccb.fcrb.wait_ack && !l2c_fcr_is_flow_controlled(&ccb);
      if (!resend && !fresh) break;
      BT_HDR *p_buf = l2c_fcr_get_next_xmit_sdu_seg(&ccb, 0);
      if (p_buf == nullptr) break;
      l2cu_set_acl_hci_header(p_buf, &ccb);
      take(p_buf);
    }
  }
}

}  // namespace qxtest
