// BNEP's start, its L2CAP callbacks, the reception of frames and the
// timers.
#include <cstring>

#include "bnep_int.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "gki.h"

// Runs BNEP connections on top of L2CAP, from the incoming or confirmed channel to delivered
// Ethernet payloads. The L2CAP callbacks find a connection block in bnep_cb by channel id and move
// its state from configuration through the security check and setup to connected. Received frames
// are measured first, extension chain included, and only then acted on: control packets go to the
// handlers in bnep_utils.cc and data goes to the user's callback. One timer per block drives
// resends and give-up, and a separate timer polls for the local address. BNEP_Init must run first,
// because it clears bnep_cb and fills in the callback table.
tBNEP_CB bnep_cb;

namespace {

// The bytes after the type byte that each frame type's header takes.
constexpr uint8_t bnep_frame_hdr_sizes[] = {14, 1, 2, 8, 8};
// The highest index of the size table, so the two must change together: five entries, last type 4.
// bnep_data_ind compares a frame's type with it before it indexes the table.
constexpr uint8_t kMaxFrameType = BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY;

// Does nothing until a state callback is registered. The failure paths here call it before they
// release the block, so the user hears of the end while the block is still live.
void report_state(tBNEP_CONN *p_bcb, tBNEP_RESULT result, bool is_role_change) {
  if (bnep_cb.p_conn_state_cb != nullptr) {
    bnep_cb.p_conn_state_cb(p_bcb->handle, p_bcb->rem_bda, result, is_role_change);
  }
}

// Takes a non-zero address as the local one and stops there. A null or all-zero answer leaves
// got_my_bd_addr clear and tries again after the poll interval of 2 seconds.
void bnep_read_addr_cb(void *p_bda) {
  const uint8_t *bda = static_cast<const uint8_t *>(p_bda);
  static constexpr BD_ADDR kZero = {};
  if (bda != nullptr && memcmp(bda, kZero, BD_ADDR_LEN) != 0) {
    memcpy(bnep_cb.my_bda, bda, BD_ADDR_LEN);
    bnep_cb.got_my_bd_addr = 1;
    return;
  }
  btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_POLL_TIMEOUT);
}

// Once the address is known this returns without starting the timer, which ends the polling. Until
// then each expiry asks again if the device is up.
void poll_local_addr() {
  if (bnep_cb.got_my_bd_addr) return;
  if (BTM_IsDeviceUp()) BTM_ReadLocalDeviceAddr(bnep_read_addr_cb);
  // Started even when a read was just requested, so a read that brings no answer is repeated. If
  // the answer does arrive, the next expiry finds the flag set and stops.
  btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_POLL_TIMEOUT);
}

// Both directions configured: the host timer runs until the setup, and an
// originator has its channel checked. Only the channel's first
// configuration leads on: a reconfiguration of the open channel (the
// peer's, or our request L2CAP sends again after it) changes nothing.
void config_done(tBNEP_CONN *p_bcb) {
  if ((p_bcb->con_flags & (BNEP_FLAGS_HIS_CFG_DONE | BNEP_FLAGS_MY_CFG_DONE)) !=
          (BNEP_FLAGS_HIS_CFG_DONE | BNEP_FLAGS_MY_CFG_DONE) ||
      p_bcb->con_state != BNEP_STATE_CFG_SETUP) {
    return;
  }
  // The state has to change before the security request, because bnep_sec_check_complete ignores a
  // result that arrives in another state.
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_HOST_TIMEOUT);
  // An acceptor asks for no check yet: it needs the role UUIDs of the peer's setup request first,
  // and bnep_process_setup_conn_req starts the check then.
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
    btm_sec_mx_access_request(p_bcb->rem_bda, BNEP_PSM, true, BNEP_SECURITY_PROTO_ID,
                              bnepu_uuid_as_chan(&p_bcb->src_uuid), bnep_sec_check_complete, p_bcb);
  }
}

// What an expiry means depends on the state: an unanswered setup, an unanswered filter set, or a
// channel that never got as far as setup. The paths that give up disconnect the channel and then
// release the block.
void connection_timeout(tBNEP_CONN *p_bcb) {
  BNEP_TRACE_EVENT("BNEP - CCB timeout in state: %d  CID: 0x%x flags %x, re_transmit %d", p_bcb->con_state,
                   p_bcb->l2cap_cid, p_bcb->con_flags, p_bcb->re_transmits);
  if (p_bcb->con_state == BNEP_STATE_CONN_SETUP) {
    if (!(p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
      bnepu_release_bcb(p_bcb);
      return;
    }
    // The test uses the count before the increment: values 0, 1 and 2 resend the request, and 3
    // gives up. With the first transmission that makes four requests, 20 seconds apart.
    if (p_bcb->re_transmits++ != BNEP_MAX_RETRANSMITS) {
      bnep_send_conn_req(p_bcb);
      btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
      return;
    }
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    report_state(p_bcb, BNEP_CONN_FAILED, false);
    bnepu_release_bcb(p_bcb);
    return;
  }
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    // A pending protocol filter set is resent before a multicast one. With neither pending the
    // expiry has no work and the connection stays up.
    const bool proto = p_bcb->con_flags & BNEP_FLAGS_FILTER_RESP_PEND;
    if (!proto && !(p_bcb->con_flags & BNEP_FLAGS_MULTI_RESP_PEND)) return;
    if (p_bcb->re_transmits++ < BNEP_MAX_RETRANSMITS) {
      if (proto) {
        bnepu_send_peer_our_filters(p_bcb);
      } else {
        bnepu_send_peer_our_multi_filters(p_bcb);
      }
      // The send functions start this timer only when they got a buffer. Starting it here as well
      // keeps the retries counting down when the pool was empty.
      btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
      return;
    }
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    report_state(p_bcb, BNEP_SET_FILTER_FAIL, false);
    bnepu_release_bcb(p_bcb);
    return;
  }
  // Reached in the start, configuration and security states. Only an originator is told, since an
  // acceptor's user has not heard of the connection yet.
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) report_state(p_bcb, BNEP_CONN_FAILED, false);
  bnepu_release_bcb(p_bcb);
}

// Before the connection is up a data frame is dropped, but an unknown
// control type in one of its control extensions is answered.
void answer_unknown_control_extensions(tBNEP_CONN *p_bcb, const uint8_t *p, uint16_t len) {
  qx::ByteReader r(p, len);
  for (;;) {
    uint8_t ext_type = 0, ext_len = 0;
    if (!r.read_u8(&ext_type) || !r.read_u8(&ext_len) || !r.has(ext_len)) return;
    // The highest known control type is 0x06, so a packet starting with 0x07 is answered. An empty
    // extension has no type byte to look at, hence the length test before the read.
    if ((ext_type & BNEP_TYPE_MASK) == BNEP_EXTENSION_FILTER_CONTROL && ext_len > 0 &&
        r.ptr()[0] > BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG) {
      bnep_send_command_not_understood(p_bcb, r.ptr()[0]);
    }
    r.skip(ext_len);
    if (!(ext_type & BNEP_EXTENSION_HEADER)) return;
  }
}

// Ownership differs by callback: the buffer callback takes p_buf over and must free it, while the
// data callback only borrows the bytes and the buffer is freed here afterwards. With neither
// registered the frame is dropped.
void hand_up(tBNEP_CONN *p_bcb, BT_HDR *p_buf, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
             bool ext_present) {
  if (bnep_cb.p_data_buf_cb != nullptr) {
    bnep_cb.p_data_buf_cb(p_bcb->handle, src, dst, protocol, p_buf, ext_present);
    return;
  }
  if (bnep_cb.p_data_ind_cb != nullptr) {
    bnep_cb.p_data_ind_cb(p_bcb->handle, src, dst, protocol, p_buf->data + p_buf->offset, p_buf->len, ext_present);
  }
  GKI_freebuf(p_buf);
}

// A control frame: its packet at p (after the type byte), then, when bit 7
// of the type was set, the extension chain checked by the caller.
void receive_control_frame(tBNEP_CONN *p_bcb, BT_HDR *p_buf, uint16_t ctl_size, bool ext) {
  const uint8_t *p = p_buf->data + p_buf->offset + 1;
  // The bytes behind the control packet. A 12-byte frame with a 6-byte setup request leaves 12 - 1
  // - 6 = 5 bytes of extensions.
  const uint16_t rest = static_cast<uint16_t>(p_buf->len - 1 - ctl_size);
  // Read before the packet is processed, since processing may itself change the state and the
  // choice below depends on how things stood when the frame came.
  const bool up = bnepu_conn_up(p_bcb);
  bnep_process_control_packet(p_bcb, p, ctl_size, false);
  // Processing may have released the block, and an idle block must not be given further
  // extensions.
  if (!ext || rest == 0 || p_bcb->con_state == BNEP_STATE_IDLE) {
    GKI_freebuf(p_buf);
    return;
  }
  if (p[0] == BNEP_SETUP_CONNECTION_REQUEST_MSG && !up) {
    // The setup's own extensions wait for the user's answer.
    if (p_bcb->p_pending_data != nullptr) GKI_freebuf(p_bcb->p_pending_data);
    // Only the extension bytes are copied, at offset 0, so the frame itself can be freed.
    // bnepu_release_bcb frees the copy if the connection ends first.
    p_bcb->p_pending_data = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + rest)));
    if (p_bcb->p_pending_data != nullptr) {
      BT_HDR *p_held = p_bcb->p_pending_data;
      memset(p_held, 0, sizeof(BT_HDR));
      p_held->len = rest;
      memcpy(p_held->data, p + ctl_size, rest);
    } else {
      BNEP_TRACE_ERROR("BNEP - no buffer to hold the setup extensions");
    }
    GKI_freebuf(p_buf);
    return;
  }
  uint16_t stop = 0;
  bnepu_process_control_extensions(p_bcb, p + ctl_size, rest, &stop);
  GKI_freebuf(p_buf);
}

}  // namespace

// Clears the whole control block, so it may not run while connections exist: their timers and
// queued buffers would be lost. It registers nothing with L2CAP itself, only prepares reg_info,
// and starts the address poll.
extern "C" void BNEP_Init(void) {
  memset(&bnep_cb, 0, sizeof(bnep_cb));
  bnep_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
  bnep_cb.l2cap_my_cfg.mtu_present = true;
  bnep_cb.l2cap_my_cfg.mtu = BNEP_MTU_SIZE;
  bnep_cb.l2cap_my_cfg.flush_tout_present = true;
  bnep_cb.l2cap_my_cfg.flush_tout = 0xFFFF;
  bnep_cb.reg_info.connect_ind = bnep_connect_ind;
  bnep_cb.reg_info.connect_cfm = bnep_connect_cfm;
  bnep_cb.reg_info.config_ind = bnep_config_ind;
  bnep_cb.reg_info.config_cfm = bnep_config_cfm;
  bnep_cb.reg_info.disconnect_ind = bnep_disconnect_ind;
  bnep_cb.reg_info.disconnect_cfm = bnep_disconnect_cfm;
  bnep_cb.reg_info.data_ind = bnep_data_ind;
  bnep_cb.reg_info.congestion_status = bnep_congestion_ind;
  bnep_cb.bnep_tle.param = 0;
  btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_POLL_TIMEOUT);
}

extern "C" uint8_t BNEP_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&bnep_cb.trace_level, new_level);
}

extern "C" void bnep_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle->param == 0) {
    poll_local_addr();
    return;
  }
  // bnepu_allocate_bcb stored the block's own address in the timer's parameter, which is never 0
  // and so can't be mistaken for the poll.
  connection_timeout(reinterpret_cast<tBNEP_CONN *>(p_tle->param));
}

extern "C" void bnep_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  tBNEP_CONN *p_bcb = nullptr;
  // Evaluated left to right, so a block is allocated only for a registered profile and a peer that
  // has none yet. One connection per peer address is the rule here.
  if (!bnep_cb.profile_registered || bnepu_find_bcb_by_bd_addr(bd_addr) != nullptr ||
      (p_bcb = bnepu_allocate_bcb(bd_addr)) == nullptr) {
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_PSM, 0);
    return;
  }
  // State and channel id are set before L2CAP is called. An allocated block is still idle, and the
  // lookup by channel id skips idle blocks.
  p_bcb->con_state = BNEP_STATE_CFG_SETUP;
  p_bcb->l2cap_cid = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  L2CA_ConfigReq(l2cap_cid, &bnep_cb.l2cap_my_cfg);
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP conn ind, CID: 0x%x", l2cap_cid);
}

extern "C" void bnep_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  // A confirmation counts only in the start state. The block is released without a disconnect
  // request, and the user is told only if this side opened the connection.
  if (result != L2CAP_CONN_OK || p_bcb->con_state != BNEP_STATE_CONN_START) {
    BNEP_TRACE_ERROR("BNEP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, p_bcb->l2cap_cid);
    if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) report_state(p_bcb, BNEP_CONN_FAILED, false);
    bnepu_release_bcb(p_bcb);
    return;
  }
  p_bcb->con_state = BNEP_STATE_CFG_SETUP;
  L2CA_ConfigReq(l2cap_cid, &bnep_cb.l2cap_my_cfg);
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
}

extern "C" void bnep_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // A reconfiguration that names no MTU keeps the one agreed.
  const bool keeps_mtu = !p_cfg->mtu_present && (p_bcb->con_flags & BNEP_FLAGS_HIS_CFG_DONE) != 0;
  // The first configuration must name an MTU of at least BNEP_MTU_SIZE. A refusal proposes that
  // size and keeps the block, so the peer can try again while the connection timer runs.
  if (!keeps_mtu && (!p_cfg->mtu_present || p_cfg->mtu < BNEP_MTU_SIZE)) {
    BNEP_TRACE_WARNING("BNEP - Rcvd cfg ind with bad MTU %d, CID: 0x%x", p_cfg->mtu_present ? p_cfg->mtu : 0,
                       l2cap_cid);
    tL2CAP_CHNL_CFG rsp{};
    rsp.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    rsp.mtu_present = true;
    rsp.mtu = BNEP_MTU_SIZE;
    L2CA_ConfigRsp(l2cap_cid, &rsp);
    return;
  }
  // A larger offer is accepted but not used: the recorded size is BNEP_MTU_SIZE whatever the peer
  // named.
  p_bcb->rem_mtu_size = BNEP_MTU_SIZE;
  tL2CAP_CHNL_CFG rsp{};
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, &rsp);
  p_bcb->con_flags |= BNEP_FLAGS_HIS_CFG_DONE;
  config_done(p_bcb);
}

extern "C" void bnep_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (p_cfg->result != L2CAP_CFG_OK) {
    BNEP_TRACE_WARNING("BNEP - Rcvd cfg cfm with error: 0x%x  CID 0x%x", p_cfg->result, l2cap_cid);
    if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) report_state(p_bcb, BNEP_CONN_FAILED_CFG, false);
    L2CA_DisconnectReq(l2cap_cid);
    bnepu_release_bcb(p_bcb);
    return;
  }
  p_bcb->con_flags |= BNEP_FLAGS_MY_CFG_DONE;
  config_done(p_bcb);
}

extern "C" void bnep_disconnect_ind(uint16_t l2cap_cid, bool ack_needed) {
  // Answered before the lookup, so that L2CAP gets its response for an unknown channel too.
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  // An established connection ends as disconnected. One still in setup, or in the middle of a role
  // change, ends as failed, and an acceptor that never completed is dropped silently.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    report_state(p_bcb, BNEP_CONN_DISCONNECTED, false);
  } else if (p_bcb->con_flags & (BNEP_FLAGS_IS_ORIG | BNEP_FLAGS_CONN_COMPLETED)) {
    report_state(p_bcb, BNEP_CONN_FAILED, false);
  }
  bnepu_release_bcb(p_bcb);
}

extern "C" void bnep_disconnect_cfm(uint16_t l2cap_cid, uint16_t result) {
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc cfm, CID: 0x%x, Result 0x%x", l2cap_cid, result);
}

extern "C" void bnep_congestion_ind(uint16_t l2cap_cid, bool is_congested) {
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cong, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (is_congested) {
    p_bcb->con_flags |= BNEP_FLAGS_L2CAP_CONGESTED;
    if (bnep_cb.p_tx_data_flow_cb != nullptr) bnep_cb.p_tx_data_flow_cb(p_bcb->handle, BNEP_TX_FLOW_OFF);
    return;
  }
  // Cleared before the user is told, so that packets written from inside the flow callback go
  // straight to L2CAP.
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_L2CAP_CONGESTED);
  if (bnep_cb.p_tx_data_flow_cb != nullptr) bnep_cb.p_tx_data_flow_cb(p_bcb->handle, BNEP_TX_FLOW_ON);
  // The flow callback may have closed the connection.
  while (p_bcb->con_state != BNEP_STATE_IDLE && !(p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED)) {
    // Sends the packets that bnepu_check_send_packet queued, oldest first. The loop condition is
    // tested again before each one, as a write may bring congestion back.
    BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_bcb->xmit_q));
    if (p_buf == nullptr) break;
    if (L2CA_DataWrite(l2cap_cid, p_buf) == L2CAP_DW_CONGESTED) break;
  }
}

// frame: type(1) header(by type) [extension: type(1) len(1) payload(len)]... payload
extern "C" void bnep_data_ind(uint16_t l2cap_cid, BT_HDR *p_buf) {
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t rem_len = p_buf->len;
  const uint8_t *p = p_buf->data + p_buf->offset;
  // The type is only read, and only indexes the table of sizes, when the
  // frame has one and it is known.
  if (rem_len == 0) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, bad len: %d  type: 0x%02x", rem_len, 0);
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t type = p[0] & BNEP_TYPE_MASK;
  const bool ext = p[0] & BNEP_EXTENSION_HEADER;
  if (type > kMaxFrameType) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, unknown type: 0x%02x", type);
    GKI_freebuf(p_buf);
    return;
  }
  // The table leaves out the type byte, so the length must exceed the entry: a general frame needs
  // 15 bytes, and exactly 15 is a frame with an empty payload.
  if (rem_len > BNEP_MTU_SIZE || rem_len <= bnep_frame_hdr_sizes[type]) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, bad len: %d  type: 0x%02x", rem_len, type);
    GKI_freebuf(p_buf);
    return;
  }

  // Where the extension chain starts, and that it lies inside the frame.
  uint16_t hdr_len = 0;
  if (type == BNEP_FRAME_CONTROL) {
    uint16_t ctl_size = 0;
    // A control packet's size depends on its content, so it is measured rather than taken from the
    // table. One that doesn't fit drops the frame with no answer.
    if (!bnepu_control_packet_size(p + 1, static_cast<uint16_t>(rem_len - 1), false, &ctl_size)) {
      GKI_freebuf(p_buf);
      return;
    }
    hdr_len = static_cast<uint16_t>(1 + ctl_size);
  } else {
    hdr_len = static_cast<uint16_t>(1 + bnep_frame_hdr_sizes[type]);
  }
  uint16_t ext_size = 0;
  // The whole chain is checked before any of it is processed, so a frame with a broken last
  // extension has no partial effect.
  if (ext && !bnepu_ext_chain_size(p + hdr_len, static_cast<uint16_t>(rem_len - hdr_len), &ext_size)) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, extensions run past its %d bytes", rem_len);
    GKI_freebuf(p_buf);
    return;
  }

  if (type == BNEP_FRAME_CONTROL) {
    receive_control_frame(p_bcb, p_buf, static_cast<uint16_t>(hdr_len - 1), ext);
    return;
  }
  if (!bnepu_conn_up(p_bcb)) {
    BNEP_TRACE_EVENT("BNEP - Ignored L2CAP data while in state: %d, CID: 0x%x", p_bcb->con_state, l2cap_cid);
    if (ext) answer_unknown_control_extensions(p_bcb, p + hdr_len, ext_size);
    GKI_freebuf(p_buf);
    return;
  }

  // The addresses a compressed header leaves out: the peer sent it to us.
  const uint8_t *dst = bnep_cb.my_bda;
  const uint8_t *src = p_bcb->rem_bda;
  const uint8_t *hdr = p + 1;
  switch (type) {
    case BNEP_FRAME_GENERAL_ETHERNET:
      dst = hdr;
      src = hdr + BD_ADDR_LEN;
      break;
    case BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY:
      src = hdr;
      break;
    case BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY:
      dst = hdr;
      break;
    default:
      break;
  }
  // Each data header ends with the two-byte protocol, high byte first. With a compressed header
  // hdr_len is 3, so it sits at bytes 1 and 2.
  const uint8_t *p_proto = p + hdr_len - 2;
  const uint16_t protocol = static_cast<uint16_t>((p_proto[0] << 8) | p_proto[1]);
  // The addresses are kept apart from the buffer, which goes to the callee.
  BD_ADDR src_addr, dst_addr;
  memcpy(src_addr, src, BD_ADDR_LEN);
  memcpy(dst_addr, dst, BD_ADDR_LEN);

  uint16_t data_at = hdr_len;
  bool ext_present = false;
  if (ext) {
    uint16_t stop = ext_size;
    bnepu_process_control_extensions(p_bcb, p + hdr_len, ext_size, &stop);
    if (p_bcb->con_state == BNEP_STATE_IDLE) {  // a control packet ended the connection
      GKI_freebuf(p_buf);
      return;
    }
    // The first extension that isn't a control one, and what follows it, stays in front of the
    // payload for the user. With a 3-byte header and stop at 4, the data handed up starts at byte
    // 7.
    if (stop < ext_size) {
      BNEP_TRACE_EVENT("Data extension type 0x%x found", p[hdr_len + stop] & BNEP_TYPE_MASK);
      ext_present = true;
      data_at = static_cast<uint16_t>(hdr_len + stop);
    } else {
      data_at = static_cast<uint16_t>(hdr_len + ext_size);
    }
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + data_at);
  p_buf->len = static_cast<uint16_t>(rem_len - data_at);
  hand_up(p_bcb, p_buf, src_addr, dst_addr, protocol, ext_present);
}
