// PAN's BNEP callbacks: the role rules of incoming connections, the
// connection states and their bridge requests, and the bridging of received
// frames between a GN's or NAP's peers.
#include <cstring>

#include "gki.h"
#include "pan_int.h"
#include "sdp_api.h"

// Handles what BNEP reports and keeps pan_cb, the state shared with the API calls, in step with
// it. An incoming request passes UUID and role checks and gets a block in the connecting state;
// pan_connect_state_cb then marks it connected, undoes a failed role change or releases it. Frames
// are accepted on connected blocks only. As GN or NAP they are relayed between peers, and whatever
// is not sent straight to one peer goes through hand_up to the application. Flow and filter
// reports are passed on unchanged.
tPAN_CB pan_cb;

namespace {

// The Bluetooth Base UUID after its first four bytes.
constexpr uint8_t constant_pan_uuid[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                           0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// A role UUID as 16 bits: a 32-bit one at most 0xFFFF, a 128-bit one of the
// Base UUID's form.
bool reduce_uuid(const tSDP_UUID_VAL &uuid, uint16_t *p_uuid16) {
  // The output is written only when true is returned.
  switch (uuid.len) {
    case LEN_UUID_16:
      *p_uuid16 = uuid.uu.uuid16;
      return true;
    case LEN_UUID_32:
      if (uuid.uu.uuid32 > 0xFFFF) return false;
      *p_uuid16 = static_cast<uint16_t>(uuid.uu.uuid32);
      return true;
    case LEN_UUID_128:
      // Bytes 2 and 3 carry the short value, high byte first, so 0x11 and 0x16 give 0x1116. A
      // non-zero byte 0 or 1 would mean a value above 0xFFFF, which is refused as in the 32-bit
      // case.
      if (uuid.uu.uuid128[0] != 0 || uuid.uu.uuid128[1] != 0 ||
          memcmp(uuid.uu.uuid128 + 4, constant_pan_uuid, sizeof(constant_pan_uuid)) != 0) {
        return false;
      }
      *p_uuid16 = static_cast<uint16_t>((uuid.uu.uuid128[2] << 8) | uuid.uu.uuid128[3]);
      return true;
    default:
      return false;
  }
}

// Relies on the three role UUIDs being consecutive: 0x1115 for PANU, 0x1116 for NAP and 0x1117 for
// GN.
bool is_pan_uuid(uint16_t uuid) { return uuid >= UUID_SERVCLASS_PANU && uuid <= UUID_SERVCLASS_GN; }

void bridge(const BD_ADDR bd_addr, bool create) {
  if (pan_cb.pan_bridge_req_cb != nullptr) pan_cb.pan_bridge_req_cb(bd_addr, create);
}

// Gives the frame to one callback at most. The buffer callback is preferred and takes over p_buf.
// The data callback only sees a pointer into the buffer, which is freed when it returns, so it
// must copy what it wants to keep. With neither set the frame is dropped.
void hand_up(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol, BT_HDR *p_buf, bool ext,
             bool forward) {
  if (pan_cb.pan_data_buf_ind_cb != nullptr) {
    pan_cb.pan_data_buf_ind_cb(handle, src, dst, protocol, p_buf, ext, forward);
    return;
  }
  if (pan_cb.pan_data_ind_cb != nullptr) {
    pan_cb.pan_data_ind_cb(handle, src, dst, protocol, p_buf->data + p_buf->offset, p_buf->len, ext, forward);
  }
  GKI_freebuf(p_buf);
}

}  // namespace

extern "C" void pan_register_with_bnep(void) {
  tBNEP_REG_INFO reg{};
  reg.p_conn_ind_cb = pan_conn_ind_cb;
  reg.p_conn_state_cb = pan_connect_state_cb;
  reg.p_data_buf_cb = pan_data_buf_ind_cb;
  reg.p_tx_data_flow_cb = pan_tx_data_flow_cb;
  reg.p_filter_ind_cb = pan_proto_filt_ind_cb;
  reg.p_mfilter_ind_cb = pan_mcast_filt_ind_cb;
  BNEP_Register(&reg);
}

// Every path answers BNEP exactly once through BNEP_ConnectResp. The UUIDs are named from the
// peer's side in the error codes: its source is the remote UUID and its destination is our local
// one.
extern "C" void pan_conn_ind_cb(uint16_t handle, const BD_ADDR p_bda, const tSDP_UUID_VAL *remote_uuid,
                                const tSDP_UUID_VAL *local_uuid, bool is_role_change) {
  uint16_t remote = 0, local = 0;
  if (!reduce_uuid(*remote_uuid, &remote)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong remote UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  if (!reduce_uuid(*local_uuid, &local)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong local UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  PAN_TRACE_EVENT("pan_conn_ind_cb - for handle %d, current role %d, dst uuid 0x%x, src uuid 0x%x, role change %s",
                  handle, pan_cb.role, local, remote, is_role_change ? "YES" : "NO");
  // A longer UUID that reduces well still ends here, with the size error. One that cannot be
  // reduced was refused above with the source error.
  if (remote_uuid->len != LEN_UUID_16) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong UUID size %d", remote_uuid->len);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_UUID_SIZE);
    return;
  }
  if (!is_pan_uuid(remote)) {
    PAN_TRACE_ERROR("Src UUID 0x%x is not valid", remote);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  // This has to come before pan_role_of_uuid, which returns 4 for anything but PANU and GN and
  // would take an unknown UUID for the NAP role.
  if (!is_pan_uuid(local)) {
    PAN_TRACE_ERROR("Dst UUID 0x%x is not valid", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  const uint8_t req_role = pan_role_of_uuid(local);
  if (!(pan_cb.role & req_role)) {
    PAN_TRACE_ERROR("PAN Connection failed because of unsupported destination UUID 0x%x", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }

  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb != nullptr) {
    // A role change of a connection we have.
    if (pan_cb.num_conns >= 2 && local == UUID_SERVCLASS_PANU) {
      PAN_TRACE_ERROR("Dst UUID should be either GN or NAP only because there are other connections");
      BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
      return;
    }
    // The block stays connected during a role change that the peer asks for, unlike one started by
    // PAN_Connect, which sets it back to connecting.
    if (p_pcb->con_state == PAN_STATE_CONNECTED) {
      PAN_TRACE_EVENT("PAN Role changing New Src 0x%x Dst 0x%x", remote, local);
      p_pcb->prv_src_uuid = p_pcb->src_uuid;
      p_pcb->prv_dst_uuid = p_pcb->dst_uuid;
      // Tested before src_uuid is overwritten, as the old role decides whether there is a bridge
      // to remove. A change from NAP to NAP keeps it.
      if (p_pcb->src_uuid == UUID_SERVCLASS_NAP && local != UUID_SERVCLASS_NAP) bridge(p_bda, false);
    }
    p_pcb->src_uuid = local;
    p_pcb->dst_uuid = remote;
    pan_cb.active_role = req_role;
    BNEP_ConnectResp(handle, BNEP_SUCCESS);
    return;
  }
  // Another connection fits only if we are a server in both the old and the new one. With one GN
  // connection open, a request for GN passes and one for PANU is refused.
  if (pan_cb.num_conns != 0 &&
      (local == UUID_SERVCLASS_PANU || pan_cb.active_role == PAN_ROLE_CLIENT)) {
    PAN_TRACE_ERROR("PAN already have a connection and can't be user");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  p_pcb = pan_allocate_pcb(p_bda, handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN no control block for new connection");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED);
    return;
  }
  p_pcb->src_uuid = local;
  p_pcb->dst_uuid = remote;
  p_pcb->con_state = PAN_STATE_CONN_START;
  // The block and the count are complete before BNEP is answered, so pan_connect_state_cb finds
  // them whenever it runs.
  pan_cb.num_conns++;
  pan_cb.active_role = req_role;
  BNEP_ConnectResp(handle, BNEP_SUCCESS);
}

extern "C" void pan_connect_state_cb(uint16_t handle, const BD_ADDR rem_bda, tBNEP_RESULT result,
                                     bool is_role_change) {
  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN State change indication for wrong handle %d", handle);
    return;
  }
  if (result == BNEP_SUCCESS) {
    // The role is taken from the block's own UUID, so it is right for whichever connection has
    // just come up.
    pan_cb.active_role = pan_role_of_uuid(p_pcb->src_uuid);
    p_pcb->con_state = PAN_STATE_CONNECTED;
    if (pan_cb.pan_conn_state_cb != nullptr) {
      pan_cb.pan_conn_state_cb(handle, p_pcb->rem_bda, BNEP_SUCCESS, is_role_change,
                               pan_role_of_uuid(p_pcb->src_uuid), pan_role_of_uuid(p_pcb->dst_uuid));
    }
    // The bridge is asked for after the application has heard of the connection.
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) {
      PAN_TRACE_EVENT("PAN requesting for bridge");
      bridge(p_pcb->rem_bda, true);
    }
    return;
  }
  // Failures are reported with both roles as 0, and this includes a failed role change whose
  // connection lives on below.
  if (pan_cb.pan_conn_state_cb != nullptr) pan_cb.pan_conn_state_cb(handle, rem_bda, result, is_role_change, 0, 0);
  // A failure on a connected block means that the connection has ended. The bridge is removed
  // before the release because the address is read from the block.
  if (p_pcb->con_state == PAN_STATE_CONNECTED) {
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, false);
    pan_release_pcb(p_pcb);
    pan_cb.num_conns--;
    return;
  }
  // A role change started by PAN_Connect failed, but the connection remains. The saved UUIDs and
  // role return, so a GN that tried to become PANU is GN again, and num_conns stays as it is.
  if (p_pcb->con_flags & UUID_CHANGING_FLAG) {
    PAN_TRACE_EVENT("restoring the connection state to active");
    p_pcb->con_flags &= static_cast<uint8_t>(~UUID_CHANGING_FLAG);
    p_pcb->con_state = PAN_STATE_CONNECTED;
    p_pcb->src_uuid = p_pcb->prv_src_uuid;
    p_pcb->dst_uuid = p_pcb->prv_dst_uuid;
    pan_cb.active_role = pan_cb.prv_active_role;
    if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(p_pcb->rem_bda, true);
    return;
  }
  // The connection never came up, so there is no bridge to remove.
  pan_release_pcb(p_pcb);
  pan_cb.num_conns--;
}

extern "C" void pan_data_buf_ind_cb(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol,
                                    BT_HDR *p_buf, bool ext) {
  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Data buffer indication for wrong handle %d", handle);
    GKI_freebuf(p_buf);
    return;
  }
  if (p_pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Data indication in wrong state %d for handle %d", p_pcb->con_state, handle);
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t our_uuid = p_pcb->src_uuid;
  if (our_uuid == UUID_SERVCLASS_GN || our_uuid == UUID_SERVCLASS_NAP) {
    // Group frames go to the other connected peers in the same role, leaving out the sender.
    // BNEP_Write does not take the buffer, which is still needed for hand_up below.
    if (dst[0] & 0x01) {
      PAN_TRACE_DEBUG("PAN received broadcast packet on handle %d, src uuid 0x%x", handle, our_uuid);
      for (const tPAN_CONN &c : pan_cb.pcb) {
        if (&c == p_pcb || c.con_state != PAN_STATE_CONNECTED || c.src_uuid != our_uuid) continue;
        BNEP_Write(c.handle, dst, p_buf->data + p_buf->offset, p_buf->len, protocol, src, ext);
      }
    } else {
      for (const tPAN_CONN &c : pan_cb.pcb) {
        // A peer's Bluetooth address doubles as its Ethernet address, so the destination can be
        // compared with it directly.
        if (c.con_state != PAN_STATE_CONNECTED || memcmp(c.rem_bda, dst, BD_ADDR_LEN) != 0) continue;
        PAN_TRACE_EVENT("pan_data_buf_ind_cb - destination PANU found and sending the data");
        const tBNEP_RESULT r = BNEP_WriteBuf(c.handle, dst, p_buf, protocol, src, ext);
        if (r != BNEP_SUCCESS && r != BNEP_IGNORE_CMD) {
          PAN_TRACE_ERROR("Failed to write data for PAN connection handle %d", c.handle);
        }
        // The buffer went to BNEP, so it is neither freed nor handed up here, even when the write
        // failed.
        return;
      }
    }
  }
  // Reached by all frames received as PANU, by group frames, and by frames whose destination is
  // none of our peers. The last argument, forward, is true only when we are the NAP.
  hand_up(handle, src, dst, protocol, p_buf, ext, our_uuid == UUID_SERVCLASS_NAP);
}

extern "C" void pan_tx_data_flow_cb(uint16_t handle, tBNEP_RESULT event) {
  if (pan_cb.pan_tx_data_flow_cb != nullptr) pan_cb.pan_tx_data_flow_cb(handle, event);
}

extern "C" void pan_proto_filt_ind_cb(uint16_t handle, bool indication, tBNEP_RESULT result, uint16_t num_filters,
                                      const uint8_t *p_filters) {
  PAN_TRACE_EVENT("pan_proto_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_pfilt_ind_cb != nullptr) pan_cb.pan_pfilt_ind_cb(handle, indication, result, num_filters, p_filters);
}

extern "C" void pan_mcast_filt_ind_cb(uint16_t handle, bool indication, tBNEP_RESULT result, uint16_t num_filters,
                                      const uint8_t *p_filters) {
  PAN_TRACE_EVENT("pan_mcast_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_mfilt_ind_cb != nullptr) pan_cb.pan_mfilt_ind_cb(handle, indication, result, num_filters, p_filters);
}
