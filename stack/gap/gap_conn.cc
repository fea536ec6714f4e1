// GAP connections: L2CAP channels on a PSM opened for a user, each with a
// handle, a transmit queue that waits out congestion and a receive queue the
// user reads from. A record opens once the peer's configuration, ours and the
// security check are all done.
#include <string.h>

#include "btm_int.h"
#include "gap_api.h"
#include "gap_int.h"

namespace {

// Compared with the address given to GAP_ConnOpen; a server that passes it, or passes NULL,
// accepts any peer.
constexpr BD_ADDR kAnyAddr = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// What a buffer of the user transmit pool keeps from an SDU in ERTM: its
// header and L2CAP's room in front.
constexpr uint16_t kErtmMtuOverhead = sizeof(BT_HDR) + L2CAP_MIN_OFFSET;
// Outgoing security any of these asks for makes a client check its channel.
constexpr uint16_t kOutgoingSecurity = BTM_SEC_OUT_AUTHORIZE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;

// A handle is the record's index in the pool, so a released handle is given out again when its
// slot is reused. Handles out of range and idle records both give NULL.
tGAP_CONN *gap_find_ccb_by_handle(uint16_t handle) {
  if (handle >= GAP_MAX_CONNECTIONS) return nullptr;
  tGAP_CONN *p_ccb = &gap_cb.ccb_pool[handle];
  return p_ccb->conn_state != GAP_CCB_STATE_IDLE ? p_ccb : nullptr;
}

// The idle check matters because a released record keeps its old channel id until the slot is
// allocated again.
tGAP_CONN *gap_find_ccb_by_cid(uint16_t cid) {
  for (tGAP_CONN &ccb : gap_cb.ccb_pool)
    if (ccb.conn_state != GAP_CCB_STATE_IDLE && ccb.connection_id == cid) return &ccb;
  return nullptr;
}

// The record returned is still IDLE. GAP_ConnOpen has to move it to another state, or the next
// allocation hands out the same slot.
tGAP_CONN *gap_allocate_ccb() {
  for (uint16_t i = 0; i < GAP_MAX_CONNECTIONS; ++i) {
    tGAP_CONN &ccb = gap_cb.ccb_pool[i];
    if (ccb.conn_state != GAP_CCB_STATE_IDLE) continue;
    ccb = tGAP_CONN{};
    GKI_init_q(&ccb.tx_queue);
    GKI_init_q(&ccb.rx_queue);
    ccb.gap_handle = i;
    // Holds until the peer's configuration arrives and gap_config_ind works out the real limit.
    ccb.rem_mtu_size = GAP_DEFAULT_PEER_MTU;
    return &ccb;
  }
  return nullptr;
}

void gap_free_queue(BUFFER_Q *p_q) {
  while (void *p_buf = GKI_dequeue(p_q)) GKI_freebuf(p_buf);
}

// The record goes; the PSM's registrations go with the last record of it.
void gap_release_ccb(tGAP_CONN *p_ccb) {
  // Buffers still queued in either direction are freed, so received data that was not read is
  // lost.
  p_ccb->rx_queue_size = 0;
  gap_free_queue(&p_ccb->rx_queue);
  gap_free_queue(&p_ccb->tx_queue);
  // Set before the scan below so that this record doesn't count itself as a user of its PSM.
  p_ccb->conn_state = GAP_CCB_STATE_IDLE;
  for (const tGAP_CONN &other : gap_cb.ccb_pool)
    if (other.conn_state != GAP_CCB_STATE_IDLE && other.psm == p_ccb->psm) return;
  // Reached when no other record uses the PSM. Earlier, this would take the registration away from
  // a listener or channel still on it.
  BTM_SecClrService(p_ccb->service_id);
  L2CA_Deregister(p_ccb->psm);
}

// The user learns that the record closed; the record goes.
void gap_report_closed(tGAP_CONN *p_ccb) {
  // Callback and handle are saved and the record is released before the user hears of it, so the
  // callback may open a new connection and even get the same slot.
  tGAP_CONN_CALLBACK *p_callback = p_ccb->p_callback;
  const uint16_t handle = p_ccb->gap_handle;
  gap_release_ccb(p_ccb);
  if (p_callback != nullptr) p_callback(handle, GAP_EVT_CONN_CLOSED);
}

// Opens the record once both configurations and the security check are done.
void gap_checks_con_flags(tGAP_CONN *p_ccb) {
  GAP_TRACE_EVENT("gap_checks_con_flags conn_flags:0x%x, ", p_ccb->conn_flags);
  // All bits of the mask are needed, and they may come in any order. Each step that sets one calls
  // this function, and the one that completes the set opens the record.
  if ((p_ccb->conn_flags & GAP_CCB_FLAGS_CONN_DONE) != GAP_CCB_FLAGS_CONN_DONE) return;
  // A later reconfiguration sets the flags again; the record is open already.
  if (p_ccb->conn_state == GAP_CCB_STATE_CONNECTED) return;
  // The state changes before the callback, so the user can already write from within
  // GAP_EVT_CONN_OPENED.
  p_ccb->conn_state = GAP_CCB_STATE_CONNECTED;
  if (p_ccb->p_callback != nullptr) p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_OPENED);
}

// Sends the transmit queue while the channel takes it.
uint16_t gap_send_tx_queue(tGAP_CONN *p_ccb) {
  // A congested channel is not an error: the rest of the queue stays, GAP_SUCCESS is returned and
  // gap_congestion_ind resumes sending.
  while (!p_ccb->is_congested) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->tx_queue));
    if (p_buf == nullptr) break;
    const uint8_t status = L2CA_DataWrite(p_ccb->connection_id, p_buf);
    // L2CAP has taken this buffer too, so it isn't put back in the queue; the answer just means
    // that no more should follow for now.
    if (status == L2CAP_DW_CONGESTED) {
      p_ccb->is_congested = true;
      break;
    }
    // A refused write ends the loop, and buffers behind the refused one remain queued.
    if (status != L2CAP_DW_SUCCESS) return GAP_ERR_BAD_STATE;
  }
  return GAP_SUCCESS;
}

void gap_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data, tBTM_RESULT res) {
  (void)bd_addr;
  (void)transport;
  auto *p_ccb = static_cast<tGAP_CONN *>(p_ref_data);
  GAP_TRACE_EVENT("gap_sec_check_complete conn_state:%d, conn_flags:0x%x, status:%d", p_ccb->conn_state,
                  p_ccb->conn_flags, res);
  // The check can finish after its record was released, for instance by GAP_ConnClose; there is
  // nothing left to open or close then.
  if (p_ccb->conn_state == GAP_CCB_STATE_IDLE) return;
  if (res == BTM_SUCCESS) {
    // May run inside gap_connect_cfm's request when the answer is immediate, or later, even after
    // both configurations are done. In the second case this is the step that opens the record.
    p_ccb->conn_flags |= GAP_CCB_FLAGS_SEC_DONE;
    gap_checks_con_flags(p_ccb);
    return;
  }
  // The channel goes, and its user hears of it: nothing else would tell it.
  L2CA_DisconnectReq(p_ccb->connection_id);
  gap_report_closed(p_ccb);
}

// ---- L2CAP's callbacks ----

void gap_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id) {
  // The first listening record on the PSM that accepts this peer takes the channel. A record
  // without a specified address accepts whoever calls.
  tGAP_CONN *p_ccb = nullptr;
  for (tGAP_CONN &ccb : gap_cb.ccb_pool) {
    if (ccb.conn_state == GAP_CCB_STATE_LISTENING && ccb.psm == psm &&
        (!ccb.rem_addr_specified || memcmp(bd_addr, ccb.rem_dev_address, BD_ADDR_LEN) == 0)) {
      p_ccb = &ccb;
      break;
    }
  }
  if (p_ccb == nullptr) {
    GAP_TRACE_WARNING("*******");
    GAP_TRACE_WARNING("WARNING: GAP Conn Indication for Unexpected Bd Addr...Disconnecting");
    GAP_TRACE_WARNING("*******");
    // The channel still waits for its Connection Response: the peer is told
    // with a refusal (a Disconnection Request would not reach it).
    L2CA_ErtmConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_SECURITY_BLOCK, 0, nullptr);
    return;
  }
  // Leaving LISTENING uses the record up: it serves this one channel, and to accept another peer
  // at the same time the user needs another GAP_ConnOpen.
  p_ccb->conn_state = GAP_CCB_STATE_CFG_SETUP;
  // For a server open to any peer this is where the real address is learned, which
  // GAP_ConnGetRemoteAddr then returns.
  memcpy(p_ccb->rem_dev_address, bd_addr, BD_ADDR_LEN);
  p_ccb->connection_id = l2cap_cid;
  L2CA_ErtmConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0, &p_ccb->ertm_info);
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP conn ind, CID: 0x%x", p_ccb->connection_id);
  // Our half of the configuration starts right after the acceptance; gap_config_cfm receives the
  // peer's answer to it.
  L2CA_ConfigReq(l2cap_cid, &p_ccb->cfg);
}

// The answer to our own connect request from GAP_ConnOpen. A good one leads through the security
// check, if one is needed, to our configuration request.
void gap_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) return;
  if (result != L2CAP_CONN_OK || p_ccb->conn_state != GAP_CCB_STATE_CONN_SETUP) {
    // L2CAP has released the channel: no security check starts for it.
    gap_report_closed(p_ccb);
    return;
  }
  // The flag is already set when the client asked for no outgoing security, and the check is then
  // skipped.
  if ((p_ccb->conn_flags & GAP_CCB_FLAGS_SEC_DONE) == 0) {
    btm_sec_mx_access_request(p_ccb->rem_dev_address, p_ccb->psm, true, 0, 0, gap_sec_check_complete, p_ccb);
    // A check that failed at once has closed the record.
    if (p_ccb->conn_state == GAP_CCB_STATE_IDLE) return;
  }
  // Configuration doesn't wait for a pending security check; the flags keep the record from
  // opening until that is done as well.
  p_ccb->conn_state = GAP_CCB_STATE_CFG_SETUP;
  L2CA_ConfigReq(l2cap_cid, &p_ccb->cfg);
}

void gap_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) return;
  // The upper limit for what we send. In ERTM it comes from the size of a transmit pool buffer
  // less the overhead, so that an SDU fits into one buffer.
  uint16_t local_mtu_size = GAP_DEFAULT_PEER_MTU;
  if (p_ccb->cfg.fcr_present && p_ccb->cfg.fcr.mode == L2CAP_FCR_ERTM_MODE)
    local_mtu_size = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_tx_pool_id) - kErtmMtuOverhead);
  // A peer that names no MTU takes the protocol's default: L2CAP refuses
  // anything larger for it. Its reconfiguration that names none keeps the
  // one agreed.
  if (p_cfg->mtu_present || (p_ccb->conn_flags & GAP_CCB_FLAGS_HIS_CFG_DONE) == 0) {
    const uint16_t peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : static_cast<uint16_t>(L2CAP_DEFAULT_MTU);
    // The smaller of both limits wins: with a local limit of 1000, a peer MTU of 672 gives 672 and
    // one of 1500 gives 1000.
    p_ccb->rem_mtu_size = peer_mtu < local_mtu_size ? peer_mtu : local_mtu_size;
  }

  // The peer's request is reused as the response. These options are dropped from it, and a result
  // of OK without them accepts what the peer proposed.
  p_cfg->flush_tout_present = false;
  p_cfg->mtu_present = false;
  p_cfg->fcs_present = false;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  // Remembered for later too: a reconfiguration that names no MTU then keeps the agreed one.
  p_ccb->conn_flags |= GAP_CCB_FLAGS_HIS_CFG_DONE;
  gap_checks_con_flags(p_ccb);
}

void gap_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    // The channel is still up at L2CAP: it goes with the record.
    L2CA_DisconnectReq(l2cap_cid);
    gap_report_closed(p_ccb);
    return;
  }
  // The mode actually agreed replaces the one we asked for, since GAP_ConnWriteData picks its
  // buffer pool by it. An answer without the option means basic mode.
  p_ccb->cfg.fcr.mode = p_cfg->fcr_present ? p_cfg->fcr.mode : L2CAP_FCR_BASIC_MODE;
  p_ccb->conn_flags |= GAP_CCB_FLAGS_MY_CFG_DONE;
  gap_checks_con_flags(p_ccb);
}

void gap_disconnect_ind(uint16_t l2cap_cid, bool ack_needed) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) return;
  // The acknowledgement goes out before the record is released and its user told.
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  gap_report_closed(p_ccb);
}

// The receiver owns the buffer.
void gap_data_ind(uint16_t l2cap_cid, BT_HDR *p_msg) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  // Data for an unknown channel or a record not yet open is freed here, because ownership came
  // with the call and no user could read it.
  if (p_ccb == nullptr || p_ccb->conn_state != GAP_CCB_STATE_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  GKI_enqueue(&p_ccb->rx_queue, p_msg);
  // Counts payload bytes, not buffers; the read functions subtract what they hand out.
  p_ccb->rx_queue_size += p_msg->len;
  if (p_ccb->p_callback != nullptr) p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_DATA_AVAIL);
}

void gap_congestion_ind(uint16_t lcid, bool is_congested) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP Is Congested (%d), CID: 0x%x", is_congested, lcid);
  tGAP_CONN *p_ccb = gap_find_ccb_by_cid(lcid);
  if (p_ccb == nullptr) return;
  // Updated before the user is called, so a write from within the uncongested callback can go out
  // at once. The queue is first in, first out, so older data still goes ahead of it.
  p_ccb->is_congested = is_congested;
  if (p_ccb->p_callback != nullptr)
    p_ccb->p_callback(p_ccb->gap_handle, is_congested ? GAP_EVT_CONN_CONGESTED : GAP_EVT_CONN_UNCONGESTED);
  if (!is_congested) gap_send_tx_queue(p_ccb);
}

}  // namespace

// Called from GAP_Init after gap_cb has been cleared. It fills in the callbacks that GAP_ConnOpen
// registers for each PSM.
extern "C" void gap_conn_init(void) {
  tL2CAP_APP_CBACKS &reg = gap_cb.reg_info;
  reg = tL2CAP_APP_CBACKS{};
  reg.connect_ind = gap_connect_ind;
  reg.connect_cfm = gap_connect_cfm;
  reg.config_ind = gap_config_ind;
  reg.config_cfm = gap_config_cfm;
  reg.disconnect_ind = gap_disconnect_ind;
  reg.data_ind = gap_data_ind;
  reg.congestion_status = gap_congestion_ind;
  for (tGAP_CONN &ccb : gap_cb.ccb_pool) ccb.conn_state = GAP_CCB_STATE_IDLE;
}

extern "C" uint16_t GAP_ConnOpen(const char *p_serv_name, uint8_t service_id, bool is_server, const BD_ADDR p_rem_bda,
                                 uint16_t psm, const tL2CAP_CHNL_CFG *p_cfg, uint16_t security,
                                 uint8_t chan_mode_mask, tGAP_CONN_CALLBACK *p_cb) {
  GAP_TRACE_EVENT("GAP_CONN - Open Request");
  // The steps that follow are ordered by what a failure has to undo: up to the registration,
  // returning the record to IDLE is enough; afterwards gap_release_ccb is needed.
  tGAP_CONN *p_ccb = gap_allocate_ccb();
  if (p_ccb == nullptr) return GAP_INVALID_HANDLE;
  p_ccb->service_id = service_id;

  if (p_rem_bda != nullptr) {
    // All ones accepts any peer.
    if (memcmp(p_rem_bda, kAnyAddr, BD_ADDR_LEN) != 0) p_ccb->rem_addr_specified = true;
    memcpy(p_ccb->rem_dev_address, p_rem_bda, BD_ADDR_LEN);
  }
  // A server may leave the peer open, but a client given NULL or all ones has nobody to connect
  // to.
  if (!is_server && !p_ccb->rem_addr_specified) {
    GAP_TRACE_ERROR("GAP ERROR: Client must specify a remote BD ADDR to connect to!");
    // Nothing is registered yet.
    p_ccb->conn_state = GAP_CCB_STATE_IDLE;
    return GAP_INVALID_HANDLE;
  }
  if (p_cfg != nullptr) p_ccb->cfg = *p_cfg;
  p_ccb->p_callback = p_cb;

  // The callback table is shared by all records, so this entry is set anew before each
  // registration. A client registers without it, which marks the PSM as outgoing only.
  gap_cb.reg_info.connect_ind = is_server ? gap_connect_ind : nullptr;
  // An outgoing-only registration may get a virtual PSM of its own.
  p_ccb->psm = L2CA_Register(psm, &gap_cb.reg_info);
  if (p_ccb->psm == 0) {
    GAP_TRACE_ERROR("GAP_ConnOpen: Failure registering PSM 0x%04x", psm);
    p_ccb->conn_state = GAP_CCB_STATE_IDLE;
    return GAP_INVALID_HANDLE;
  }
  // From here on the record holds registrations that its release undoes.
  p_ccb->conn_state = GAP_CCB_STATE_CONN_SETUP;
  // Uses the PSM that L2CA_Register returned, which may differ from the one asked for, so it has
  // to come after the registration.
  if (!BTM_SetSecurityLevel(!is_server, p_serv_name, service_id, security, p_ccb->psm, 0, 0)) {
    GAP_TRACE_ERROR("GAP_CONN - Security Error");
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }

  // The preferred mode and the buffer pools are filled in when the user supplied flow-control
  // options; otherwise they keep the zeros from allocation.
  if (p_ccb->cfg.fcr_present) {
    p_ccb->ertm_info.preferred_mode = p_ccb->cfg.fcr.mode;
    p_ccb->ertm_info.user_rx_pool_id = GAP_DATA_POOL_ID;
    p_ccb->ertm_info.user_tx_pool_id = GAP_DATA_POOL_ID;
    p_ccb->ertm_info.fcr_rx_pool_id = L2CAP_DEFAULT_ERM_POOL_ID;
    p_ccb->ertm_info.fcr_tx_pool_id = L2CAP_DEFAULT_ERM_POOL_ID;
  }
  // A mask of zero means that the user has no preference, and basic mode alone is allowed.
  p_ccb->ertm_info.allowed_modes = chan_mode_mask != 0 ? chan_mode_mask : L2CAP_FCR_CHAN_OPT_BASIC;

  if (is_server) {
    // An incoming channel's check is L2CAP's own, against the record above.
    p_ccb->conn_flags |= GAP_CCB_FLAGS_SEC_DONE;
    // A server's handle is returned while it is still listening; GAP_EVT_CONN_OPENED follows when
    // a peer has connected and been configured.
    p_ccb->conn_state = GAP_CCB_STATE_LISTENING;
    return p_ccb->gap_handle;
  }
  p_ccb->conn_flags = GAP_CCB_FLAGS_IS_ORIG;
  // With no outgoing security asked for, the check counts as done from the start and
  // gap_connect_cfm goes straight to configuration.
  if ((security & kOutgoingSecurity) == 0) p_ccb->conn_flags |= GAP_CCB_FLAGS_SEC_DONE;
  // p_rem_bda isn't NULL here, as a client without a specified address was turned away above. A
  // channel id of 0 means that L2CAP could not start the request.
  p_ccb->connection_id = L2CA_ErtmConnectReq(p_ccb->psm, p_rem_bda, &p_ccb->ertm_info);
  if (p_ccb->connection_id == 0) {
    GAP_TRACE_ERROR("GAP_CONN - connect request Failed");
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  return p_ccb->gap_handle;
}

// The caller gets no GAP_EVT_CONN_CLOSED for its own close: the record is released at once, and
// later events for the channel find no record.
extern "C" uint16_t GAP_ConnClose(uint16_t gap_handle) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  GAP_TRACE_EVENT("GAP_CONN - close  handle: 0x%x", gap_handle);
  if (p_ccb == nullptr) return GAP_ERR_BAD_HANDLE;
  // A listening record has no channel yet, so there is nothing to disconnect.
  if (p_ccb->conn_state != GAP_CCB_STATE_LISTENING) L2CA_DisconnectReq(p_ccb->connection_id);
  gap_release_ccb(p_ccb);
  return GAP_SUCCESS;
}

// Reads the queue as a byte stream: one call may take data from several buffers or part of one, so
// packet borders are lost. GAP_ConnBTRead keeps them.
extern "C" uint16_t GAP_ConnReadData(uint16_t gap_handle, uint8_t *p_data, uint16_t max_len, uint16_t *p_len) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ERR_BAD_HANDLE;
  *p_len = 0;
  if (GKI_queue_is_empty(&p_ccb->rx_queue)) return GAP_NO_DATA_AVAIL;

  // The queue's front buffer is changed in place and the byte count must follow it, so other GKI
  // tasks are held off until both agree again.
  GKI_disable();
  while (max_len > 0) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&p_ccb->rx_queue));
    if (p_buf == nullptr) break;
    // With buffers of 100 and 50 bytes and max_len 120, the first gives 100 and is freed, the
    // second gives 20 and stays with 30. *p_len is 120 and rx_queue_size falls from 150 to 30.
    const uint16_t copy_len = p_buf->len < max_len ? p_buf->len : max_len;
    max_len = static_cast<uint16_t>(max_len - copy_len);
    *p_len = static_cast<uint16_t>(*p_len + copy_len);
    // Without a destination the bytes are still consumed, so a NULL p_data discards up to max_len
    // bytes.
    if (p_data != nullptr) {
      memcpy(p_data, reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset, copy_len);
      p_data += copy_len;
    }
    if (p_buf->len > copy_len) {
      // A partly read buffer stays at the front; moving its offset makes the next read go on where
      // this one stopped.
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + copy_len);
      p_buf->len = static_cast<uint16_t>(p_buf->len - copy_len);
      break;
    }
    GKI_freebuf(GKI_dequeue(&p_ccb->rx_queue));
  }
  p_ccb->rx_queue_size -= *p_len;
  GKI_enable();

  GAP_TRACE_EVENT("GAP_ConnReadData - rx_queue_size left=%d, *p_len=%d", p_ccb->rx_queue_size, *p_len);
  return GAP_SUCCESS;
}

// Hands over the whole front buffer without copying. The caller owns it from then on and must free
// it; when the queue is empty *pp_buf is NULL.
extern "C" uint16_t GAP_ConnBTRead(uint16_t gap_handle, BT_HDR **pp_buf) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ERR_BAD_HANDLE;
  auto *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->rx_queue));
  *pp_buf = p_buf;
  if (p_buf == nullptr) return GAP_NO_DATA_AVAIL;
  p_ccb->rx_queue_size -= p_buf->len;
  return GAP_SUCCESS;
}

extern "C" uint16_t GAP_GetRxQueueCnt(uint16_t handle, uint32_t *p_rx_queue_count) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(handle);
  // A record that isn't open counts as a failure here, and the code is GAP_INVALID_HANDLE, not the
  // GAP_ERR_BAD_HANDLE of the read functions.
  if (p_ccb == nullptr || p_ccb->conn_state != GAP_CCB_STATE_CONNECTED) {
    *p_rx_queue_count = 0;
    return GAP_INVALID_HANDLE;
  }
  *p_rx_queue_count = p_ccb->rx_queue_size;
  return GAP_SUCCESS;
}

// Takes ownership of the buffer whatever the outcome: each early return frees it, so the caller
// must not touch or free it after an error.
extern "C" uint16_t GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR *p_buf) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) {
    GKI_freebuf(p_buf);
    return GAP_ERR_BAD_HANDLE;
  }
  if (p_ccb->conn_state != GAP_CCB_STATE_CONNECTED) {
    GKI_freebuf(p_buf);
    return GAP_ERR_BAD_STATE;
  }
  // The layers below write their headers into the space in front of the payload, so a buffer
  // without that room is refused.
  if (p_buf->offset < GAP_MIN_BUF_OFFSET) {
    GKI_freebuf(p_buf);
    return GAP_ERR_BUF_OFFSET;
  }
  // The buffer goes through the queue even on a free channel, so it can't overtake data held back
  // by congestion. GAP_SUCCESS therefore means accepted, not yet sent.
  GKI_enqueue(&p_ccb->tx_queue, p_buf);
  return gap_send_tx_queue(p_ccb);
}

extern "C" uint16_t GAP_ConnWriteData(uint16_t gap_handle, const uint8_t *p_data, uint16_t max_len, uint16_t *p_len) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  *p_len = 0;
  // *p_len was zeroed above, so a caller that ignores the error still sees that nothing was taken.
  if (p_ccb == nullptr) return GAP_ERR_BAD_HANDLE;
  if (p_ccb->conn_state != GAP_CCB_STATE_CONNECTED) return GAP_ERR_BAD_STATE;

  const uint8_t pool = p_ccb->cfg.fcr.mode == L2CAP_FCR_ERTM_MODE ? p_ccb->ertm_info.user_tx_pool_id
                                                                   : static_cast<uint8_t>(GAP_DATA_POOL_ID);
  // A buffer holds its header, L2CAP's room in front and at most the
  // peer's MTU.
  const uint16_t room = static_cast<uint16_t>(GKI_get_pool_bufsize(pool) - sizeof(BT_HDR) - L2CAP_MIN_OFFSET);
  // Each segment must suit both the peer and our own buffer. With a peer MTU of 500 and room for
  // 900, 1200 bytes go out as 500, 500 and 200.
  const uint16_t seg_max = p_ccb->rem_mtu_size < room ? p_ccb->rem_mtu_size : room;
  while (max_len > 0) {
    auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(pool));
    // When the pool runs dry, *p_len says how many bytes were already copied into the queue, so
    // the caller knows where to go on.
    if (p_buf == nullptr) return GAP_ERR_NO_BUFFER;
    const uint16_t len = max_len < seg_max ? max_len : seg_max;
    p_buf->offset = L2CAP_MIN_OFFSET;
    p_buf->len = len;
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    memcpy(reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset, p_data, len);
    *p_len = static_cast<uint16_t>(*p_len + len);
    max_len = static_cast<uint16_t>(max_len - len);
    p_data += len;
    GAP_TRACE_EVENT("GAP_WriteData %d bytes", len);
    // Segments are just queued in the loop; sending starts once all the data has been copied.
    GKI_enqueue(&p_ccb->tx_queue, p_buf);
  }
  return gap_send_tx_queue(p_ccb);
}

extern "C" uint16_t GAP_ConnReconfig(uint16_t gap_handle, const tL2CAP_CHNL_CFG *p_cfg) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ERR_BAD_HANDLE;
  p_ccb->cfg = *p_cfg;
  // A record that is still listening or connecting just stores the configuration, which goes out
  // with its first request. An open one asks the peer at once and stays open meanwhile.
  if (p_ccb->conn_state == GAP_CCB_STATE_CONNECTED) L2CA_ConfigReq(p_ccb->connection_id, &p_ccb->cfg);
  return GAP_SUCCESS;
}

extern "C" uint16_t GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  // An unknown handle and a timeout that L2CAP refuses give the same error. The last argument
  // limits the timeout to this channel.
  if (p_ccb != nullptr && L2CA_SetIdleTimeout(p_ccb->connection_id, timeout, false)) return GAP_SUCCESS;
  return GAP_ERR_BAD_HANDLE;
}

extern "C" uint8_t *GAP_ConnGetRemoteAddr(uint16_t gap_handle) {
  tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  // The comparison relies on the numeric order of the states: those after LISTENING have a peer.
  // The pointer leads into the record itself, so it is good until the connection is released and
  // the slot reused.
  if (p_ccb != nullptr && p_ccb->conn_state > GAP_CCB_STATE_LISTENING) return p_ccb->rem_dev_address;
  GAP_TRACE_DEBUG("GAP_ConnGetRemoteAddr return Error ");
  return nullptr;
}

extern "C" uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle) {
  const tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  // Before the peer's configuration arrives this is the default set at allocation, not an agreed
  // value; 0 means a bad handle.
  return p_ccb != nullptr ? p_ccb->rem_mtu_size : 0;
}

extern "C" uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle) {
  const tGAP_CONN *p_ccb = gap_find_ccb_by_handle(gap_handle);
  // 0 stands both for a bad handle and for a listening record that has no channel yet.
  return p_ccb != nullptr ? p_ccb->connection_id : 0;
}
