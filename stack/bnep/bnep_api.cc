// BNEP's calls: registration, connections and their answers, writes, our
// filters and the status.
#include <cstring>

#include "bnep_int.h"
#include "btm_int.h"
#include "btu.h"
#include "gki.h"

namespace {

// Handles start at 1, so handle 1 is bcb[0], and 0 is never valid. The block may be an idle one:
// callers have to check its state themselves.
tBNEP_CONN *bcb_of(uint16_t handle) {
  if (handle < 1 || handle > BNEP_MAX_CONNECTIONS) return nullptr;
  return &bnep_cb.bcb[handle - 1];
}

// The UUID sizes in bytes that a setup request can carry.
bool valid_uuid_len(uint16_t len) { return len == LEN_UUID_16 || len == LEN_UUID_32 || len == LEN_UUID_128; }

}  // namespace

extern "C" tBNEP_RESULT BNEP_Register(const tBNEP_REG_INFO *p_reg_info) {
  // Only the connection state callback is mandatory; the others may be null.
  if (p_reg_info == nullptr || p_reg_info->p_conn_state_cb == nullptr) return BNEP_SECURITY_FAIL;
  // Done before anything is stored, so a failed registration leaves the callbacks as they were.
  if (L2CA_Register(BNEP_PSM, &bnep_cb.reg_info) == 0) {
    BNEP_TRACE_ERROR("BNEP - Registration failed");
    return BNEP_SECURITY_FAIL;
  }
  bnep_cb.p_conn_ind_cb = p_reg_info->p_conn_ind_cb;
  bnep_cb.p_conn_state_cb = p_reg_info->p_conn_state_cb;
  bnep_cb.p_data_ind_cb = p_reg_info->p_data_ind_cb;
  bnep_cb.p_data_buf_cb = p_reg_info->p_data_buf_cb;
  bnep_cb.p_filter_ind_cb = p_reg_info->p_filter_ind_cb;
  bnep_cb.p_mfilter_ind_cb = p_reg_info->p_mfilter_ind_cb;
  bnep_cb.p_tx_data_flow_cb = p_reg_info->p_tx_data_flow_cb;
  // BNEP_Connect refuses to work until this is set.
  bnep_cb.profile_registered = 1;
  BTM_GetLocalDeviceAddr(bnep_cb.my_bda);
  return BNEP_SUCCESS;
}

extern "C" void BNEP_Deregister(void) {
  // The callbacks are cleared before L2CAP is told, so events raised during the deregistration
  // find none of them.
  bnep_cb.p_conn_ind_cb = nullptr;
  bnep_cb.p_conn_state_cb = nullptr;
  bnep_cb.p_data_ind_cb = nullptr;
  bnep_cb.p_data_buf_cb = nullptr;
  bnep_cb.p_filter_ind_cb = nullptr;
  bnep_cb.p_mfilter_ind_cb = nullptr;
  bnep_cb.profile_registered = 0;
  L2CA_Deregister(BNEP_PSM);
}

// Opens a connection, or changes the roles of one that is already up. BNEP_SUCCESS means only that
// the procedure has started; its outcome comes later.
extern "C" tBNEP_RESULT BNEP_Connect(const BD_ADDR p_rem_bda, const tSDP_UUID_VAL *src_uuid,
                                     const tSDP_UUID_VAL *dst_uuid, uint16_t *p_handle) {
  BNEP_TRACE_API("BNEP_Connect()  BDA: %02x-%02x-%02x-%02x-%02x-%02x", p_rem_bda[0], p_rem_bda[1], p_rem_bda[2],
                 p_rem_bda[3], p_rem_bda[4], p_rem_bda[5]);
  if (!bnep_cb.profile_registered) return BNEP_WRONG_STATE;
  // The sizes go into the setup request as they stand.
  if (src_uuid->len != dst_uuid->len || !valid_uuid_len(src_uuid->len)) return BNEP_CONN_FAILED_UUID_SIZE;
  tBNEP_CONN *p_bcb = bnepu_find_bcb_by_bd_addr(p_rem_bda);
  // A block that exists but is not connected is still in setup or in a role change, and a second
  // request must not overwrite its UUIDs.
  if (p_bcb != nullptr && p_bcb->con_state != BNEP_STATE_CONNECTED) return BNEP_WRONG_STATE;
  if (p_bcb != nullptr) {
    // A role change of the connection.
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    // The former pair is kept so that a refused change can be undone, as BNEP_ConnectResp does
    // when we refuse the peer's request.
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
    // Added to the flags already set, since the connection stays up; a new block below gets its
    // flags by plain assignment.
    p_bcb->con_flags |= BNEP_FLAGS_IS_ORIG;
    p_bcb->src_uuid = *src_uuid;
    p_bcb->dst_uuid = *dst_uuid;
    // Leaving BNEP_STATE_CONNECTED makes further BNEP_Connect calls fail until the change is
    // settled. The state and UUIDs are in place before the security request, whose callback works
    // on this block.
    p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
    *p_handle = p_bcb->handle;
    BNEP_TRACE_API("BNEP initiating security procedures for src uuid 0x%x", bnepu_uuid_as_chan(&p_bcb->src_uuid));
    btm_sec_mx_access_request(p_bcb->rem_bda, BNEP_PSM, true, BNEP_SECURITY_PROTO_ID,
                              bnepu_uuid_as_chan(&p_bcb->src_uuid), bnep_sec_check_complete, p_bcb);
    return BNEP_SUCCESS;
  }
  // The block is taken before L2CAP is asked, so there is a handle to report if the request fails.
  p_bcb = bnepu_allocate_bcb(p_rem_bda);
  if (p_bcb == nullptr) return BNEP_NO_RESOURCES;
  p_bcb->con_flags = BNEP_FLAGS_IS_ORIG;
  p_bcb->src_uuid = *src_uuid;
  p_bcb->dst_uuid = *dst_uuid;
  p_bcb->con_state = BNEP_STATE_CONN_START;
  const uint16_t cid = L2CA_ConnectReq(BNEP_PSM, p_rem_bda);
  if (cid == 0) {
    BNEP_TRACE_ERROR("BNEP - Originate failed");
    // Told before the block is released, while its handle and address still stand. On this path
    // *p_handle is not written.
    if (bnep_cb.p_conn_state_cb != nullptr) {
      bnep_cb.p_conn_state_cb(p_bcb->handle, p_bcb->rem_bda, BNEP_CONN_FAILED, false);
    }
    bnepu_release_bcb(p_bcb);
    return BNEP_CONN_FAILED;
  }
  p_bcb->l2cap_cid = cid;
  // Limits how long the connection may take to come up.
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  *p_handle = p_bcb->handle;
  return BNEP_SUCCESS;
}

// The host's answer to a setup request from the peer: sends the response, then either completes
// the connection or goes back to what was there before.
extern "C" tBNEP_RESULT BNEP_ConnectResp(uint16_t handle, tBNEP_RESULT resp) {
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  // Both are needed: the flag shows that a request from the peer is waiting. It is cleared on
  // refusal, so a second answer is turned down here.
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP || !(p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD)) {
    return BNEP_WRONG_STATE;
  }
  BNEP_TRACE_API("BNEP_ConnectResp()  for handle %d, responce %d", handle, resp);
  // The default for every refusal without a code of its own; at most one of the tests below
  // replaces it.
  uint16_t code = BNEP_SETUP_CONN_NOT_ALLOWED;
  if (resp == BNEP_CONN_FAILED_SRC_UUID) code = BNEP_SETUP_INVALID_SRC_UUID;
  if (resp == BNEP_CONN_FAILED_DST_UUID) code = BNEP_SETUP_INVALID_DEST_UUID;
  if (resp == BNEP_CONN_FAILED_UUID_SIZE) code = BNEP_SETUP_INVALID_UUID_SIZE;
  if (resp == BNEP_SUCCESS) code = BNEP_SETUP_CONN_OK;
  // The peer gets the answer before the connection is treated as open on this side.
  bnep_send_conn_responce(p_bcb, code);
  if (resp == BNEP_SUCCESS) {
    bnep_connected(p_bcb);
  } else {
    // The complement is an int, so it is cast back to the width of the flags.
    p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
    // A refused first connection waits for its host timer.
    if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
      // The refused request was a role change: the connection goes on with the UUIDs it had
      // before.
      p_bcb->con_state = BNEP_STATE_CONNECTED;
      p_bcb->src_uuid = p_bcb->prv_src_uuid;
      p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
    }
  }
  // The control extensions that came with the setup request.
  BT_HDR *p_held = p_bcb->p_pending_data;
  // Taken off the block before it is processed, so this function alone owns the buffer and frees
  // it below.
  p_bcb->p_pending_data = nullptr;
  if (p_held != nullptr) {
    uint16_t stop = 0;
    // If the block has become idle by now there is no connection to apply the extensions to; the
    // buffer is freed either way.
    if (p_bcb->con_state != BNEP_STATE_IDLE) {
      bnepu_process_control_extensions(p_bcb, p_held->data + p_held->offset, p_held->len, &stop);
    }
    GKI_freebuf(p_held);
  }
  return BNEP_SUCCESS;
}

extern "C" tBNEP_RESULT BNEP_Disconnect(uint16_t handle) {
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr || p_bcb->con_state == BNEP_STATE_IDLE) return BNEP_WRONG_HANDLE;
  BNEP_TRACE_API("BNEP_Disconnect()  for handle %d", handle);
  // The channel id is read while the block still holds it; the release gives up the block.
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  bnepu_release_bcb(p_bcb);
  return BNEP_SUCCESS;
}

// Sends a buffer and takes it over: each refusal here frees it, so the caller must not use it
// again whatever is returned. The checks run from handle and state to size, filters and queue, and
// the header is added only when all have passed.
extern "C" tBNEP_RESULT BNEP_WriteBuf(uint16_t handle, const uint8_t *p_dest_addr, BT_HDR *p_buf, uint16_t protocol,
                                      const uint8_t *p_src_addr, bool fw_ext_present) {
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_HANDLE;
  }
  // A released block's channel id may belong to another channel by now.
  if (!bnepu_conn_up(p_bcb)) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_STATE;
  }
  // Measures the buffer as the caller filled it, before the BNEP header is put in front.
  if (p_buf->len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", p_buf->len, BNEP_MTU_SIZE);
    GKI_freebuf(p_buf);
    return BNEP_MTU_EXCEDED;
  }
  // The protocol is passed by address, so the check can replace it; the header is then built with
  // the value it leaves behind.
  if (bnep_is_packet_allowed(p_bcb, p_dest_addr, &protocol, fw_ext_present, p_buf) != BNEP_SUCCESS) {
    GKI_freebuf(p_buf);
    return BNEP_IGNORE_CMD;
  }
  // Tested before the header is built, so a full queue costs no work on the packet.
  if (p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH) {
    GKI_freebuf(p_buf);
    return BNEP_Q_SIZE_EXCEEDED;
  }
  p_buf = bnepu_build_bnep_hdr(p_bcb, p_buf, protocol, p_src_addr, p_dest_addr, fw_ext_present);
  // The result has already replaced p_buf, so nothing can be freed here when it is null.
  if (p_buf == nullptr) return BNEP_NO_RESOURCES;
  bnepu_check_send_packet(p_bcb, p_buf);
  return BNEP_SUCCESS;
}

// Copies the caller's data into a pool buffer and hands that to BNEP_WriteBuf. The data stays the
// caller's and can be reused on return.
extern "C" tBNEP_RESULT BNEP_Write(uint16_t handle, const uint8_t *p_dest_addr, const uint8_t *p_data, uint16_t len,
                                   uint16_t protocol, const uint8_t *p_src_addr, bool fw_ext_present) {
  // Only the handle is tested here, before a buffer is taken; the connection's state is left to
  // BNEP_WriteBuf.
  if (bcb_of(handle) == nullptr) return BNEP_WRONG_HANDLE;
  // Has to come before the copy, since it bounds how much is written into the pool buffer.
  if (len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", len, BNEP_MTU_SIZE);
    return BNEP_MTU_EXCEDED;
  }
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(BNEP_CTRL_POOL_ID));
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP_Write() not able to get buffer");
    return BNEP_NO_RESOURCES;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // Leaves space in front of the data for the headers.
  p_buf->offset = BNEP_DATA_OFFSET;
  p_buf->len = len;
  // With len 0 the data pointer may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (len != 0) memcpy(p_buf->data + BNEP_DATA_OFFSET, p_data, len);
  return BNEP_WriteBuf(handle, p_dest_addr, p_buf, protocol, p_src_addr, fw_ext_present);
}

extern "C" tBNEP_RESULT BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t *p_start_array,
                                                const uint16_t *p_end_array) {
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  if (!bnepu_conn_up(p_bcb)) return BNEP_WRONG_STATE;
  // Zero filters need no arrays; that call empties our list and sends the empty list to the peer.
  if (num_filters != 0 && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  // All checks precede the first write, so a refused call leaves the former filters in force.
  if (num_filters > BNEP_MAX_PROT_FILTERS) return BNEP_TOO_MANY_FILTERS;
  for (uint16_t i = 0; i < num_filters; i++) {
    p_bcb->sent_prot_filter_start[i] = p_start_array[i];
    p_bcb->sent_prot_filter_end[i] = p_end_array[i];
  }
  // The count decides which entries are valid. Going from three filters to one leaves the old
  // entries 1 and 2 in the arrays, but they no longer count.
  p_bcb->sent_num_filters = num_filters;
  // Sends from the block, so the new ranges and their count must be stored first.
  bnepu_send_peer_our_filters(p_bcb);
  return BNEP_SUCCESS;
}

extern "C" tBNEP_RESULT BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const uint8_t *p_start_array,
                                                 const uint8_t *p_end_array) {
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  if (!bnepu_conn_up(p_bcb)) return BNEP_WRONG_STATE;
  if (num_filters != 0 && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  if (num_filters > BNEP_MAX_MULTI_FILTERS) return BNEP_TOO_MANY_FILTERS;
  for (uint16_t i = 0; i < num_filters; i++) {
    // The caller's arrays are flat, one 6-byte address after the other: the start of range 2 is at
    // byte 12.
    memcpy(p_bcb->sent_mcast_filter_start[i], p_start_array + i * BD_ADDR_LEN, BD_ADDR_LEN);
    memcpy(p_bcb->sent_mcast_filter_end[i], p_end_array + i * BD_ADDR_LEN, BD_ADDR_LEN);
  }
  p_bcb->sent_mcast_filters = num_filters;
  // As with the protocol filters, the peer is sent what the block now holds.
  bnepu_send_peer_our_multi_filters(p_bcb);
  return BNEP_SUCCESS;
}

// Callers must be ready for null, which they get as long as got_my_bd_addr is not set. Otherwise
// the pointer leads to the shared address itself, not to a copy.
extern "C" const uint8_t *BNEP_GetMyBdAddr(void) { return bnep_cb.got_my_bd_addr ? bnep_cb.my_bda : nullptr; }

// Takes a snapshot of a connection that is up. On any failure p_status is left untouched.
extern "C" tBNEP_RESULT BNEP_GetStatus(uint16_t handle, tBNEP_STATUS *p_status) {
  if (p_status == nullptr) return BNEP_NO_RESOURCES;
  tBNEP_CONN *p_bcb = bcb_of(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  if (!bnepu_conn_up(p_bcb)) return BNEP_WRONG_STATE;
  // Fields not set below read as zero.
  memset(p_status, 0, sizeof(*p_status));
  // Always 1, because a connection that is not up was turned away above.
  p_status->con_status = 1;
  p_status->l2cap_cid = p_bcb->l2cap_cid;
  memcpy(p_status->rem_bda, p_bcb->rem_bda, BD_ADDR_LEN);
  p_status->rem_mtu_size = p_bcb->rem_mtu_size;
  // The packets waiting now; BNEP_WriteBuf refuses new ones once this reaches
  // BNEP_MAX_XMITQ_DEPTH.
  p_status->xmit_q_depth = p_bcb->xmit_q.count;
  p_status->sent_num_filters = p_bcb->sent_num_filters;
  p_status->sent_mcast_filters = p_bcb->sent_mcast_filters;
  p_status->rcvd_num_filters = p_bcb->rcvd_num_filters;
  p_status->rcvd_mcast_filters = p_bcb->rcvd_mcast_filters;
  p_status->src_uuid = p_bcb->src_uuid;
  p_status->dst_uuid = p_bcb->dst_uuid;
  return BNEP_SUCCESS;
}
