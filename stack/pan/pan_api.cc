// PAN's calls: registration, the roles and their records, connections,
// writes and filters.
#include <cstring>

#include "bta_sys.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "gki.h"
#include "pan_int.h"
#include "sdp_api.h"

namespace {

// Turns the application's PAN requests into SDP and BNEP calls, with pan_cb as the state that the
// BNEP callbacks also read and change. PAN_Init comes first because it zeroes that state, then
// PAN_Register hooks up BNEP and the application, and PAN_SetRole publishes a record for each role
// bit; PAN_Connect refuses a source role that was not set there. A connection holds one block in
// pan_cb.pcb and counts once in num_conns until a refused start, PAN_Disconnect or a failure
// report ends it. Writes go to one peer or, for group addresses, to all connected ones.
bool single_role(uint8_t role) {
  return role == PAN_ROLE_CLIENT || role == PAN_ROLE_GN_SERVER || role == PAN_ROLE_NAP_SERVER;
}

// One role's record as the new role bits ask: made afresh when the role is
// in them, deleted when it leaves them.
void update_role_record(uint8_t new_role, uint8_t bit, uint32_t *p_handle, uint16_t uuid, uint8_t sec_mask,
                        const char *p_name, const char *p_default_name, const char *p_desc) {
  if (new_role & bit) {
    // The old record goes first, since its handle is about to be overwritten and it could not be
    // deleted afterwards. Going from role 1 to role 3, for example, makes the client record anew
    // and adds the GN one.
    if (*p_handle != 0) SDP_DeleteRecord(*p_handle);
    *p_handle = pan_register_with_sdp(uuid, sec_mask, p_name != nullptr ? p_name : p_default_name, p_desc);
    bta_sys_add_uuid(uuid);
    return;
  }
  // pan_cb.role still holds the old roles here, because PAN_SetRole stores the new value after its
  // three calls. Zeroing the handle marks that no record exists, so it is not deleted twice.
  if ((pan_cb.role & bit) && *p_handle != 0) {
    SDP_DeleteRecord(*p_handle);
    *p_handle = 0;
    bta_sys_remove_uuid(uuid);
  }
}

// The caller keeps ownership of p_data. Results of the single BNEP_Write calls are dropped, so
// this returns success even when no peer is connected or one write is refused.
tPAN_RESULT write_to_every_peer(const uint8_t *dst, const uint8_t *src, uint16_t protocol, const uint8_t *p_data,
                                uint16_t len, bool ext) {
  for (const tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state == PAN_STATE_CONNECTED) BNEP_Write(c.handle, dst, p_data, len, protocol, src, ext);
  }
  return PAN_SUCCESS;
}

}  // namespace

extern "C" void PAN_Init(void) {
  // Zero means no role, no connections, idle blocks and no SDP handles. It also drops registered
  // callbacks, so this must run before PAN_Register, and the trace level, which lies in the same
  // block, is set after it.
  memset(&pan_cb, 0, sizeof(pan_cb));
  pan_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
}

extern "C" void PAN_Register(const tPAN_REGISTER *p_register) {
  BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0);
  BTM_SetConnectability(BTM_CONNECTABLE, 0, 0);
  pan_register_with_bnep();
  // BNEP is registered even when no callbacks are given. PAN then runs without reporting to the
  // application.
  if (p_register == nullptr) return;
  pan_cb.pan_conn_state_cb = p_register->pan_conn_state_cb;
  pan_cb.pan_bridge_req_cb = p_register->pan_bridge_req_cb;
  pan_cb.pan_data_buf_ind_cb = p_register->pan_data_buf_ind_cb;
  pan_cb.pan_data_ind_cb = p_register->pan_data_ind_cb;
  pan_cb.pan_pfilt_ind_cb = p_register->pan_pfilt_ind_cb;
  pan_cb.pan_mfilt_ind_cb = p_register->pan_mfilt_ind_cb;
  pan_cb.pan_tx_data_flow_cb = p_register->pan_tx_data_flow_cb;
}

extern "C" void PAN_Deregister(void) {
  // These are cleared before the role, so that closing the connections does not report their
  // states or ask for bridge changes. BNEP is deregistered last, once role 0 has closed the
  // connections.
  pan_cb.pan_bridge_req_cb = nullptr;
  pan_cb.pan_data_buf_ind_cb = nullptr;
  pan_cb.pan_data_ind_cb = nullptr;
  pan_cb.pan_conn_state_cb = nullptr;
  pan_cb.pan_pfilt_ind_cb = nullptr;
  pan_cb.pan_mfilt_ind_cb = nullptr;
  PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr);
  BNEP_Deregister();
}

extern "C" tPAN_RESULT PAN_SetRole(uint8_t role, const uint8_t *sec_mask, const char *p_user_name,
                                   const char *p_gn_name, const char *p_nap_name) {
  constexpr uint8_t kAllRoles = PAN_ROLE_CLIENT | PAN_ROLE_GN_SERVER | PAN_ROLE_NAP_SERVER;
  if (role != 0 && !(role & kAllRoles)) {
    PAN_TRACE_ERROR("PAN role %d is invalid", role);
    return PAN_FAILURE;
  }
  // An unchanged role leaves the records alone, even if other names or masks come with it.
  if (role == pan_cb.role) {
    PAN_TRACE_EVENT("PAN role already was set to: %d", role);
    return PAN_SUCCESS;
  }
  static constexpr uint8_t kNoSecurity[3] = {0, 0, 0};
  // The masks are ordered client, GN, NAP, so a caller that passes them needs three bytes. Null
  // gives each role a zero mask.
  const uint8_t *masks = sec_mask != nullptr ? sec_mask : kNoSecurity;
  update_role_record(role, PAN_ROLE_NAP_SERVER, &pan_cb.pan_nap_sdp_handle, UUID_SERVCLASS_NAP, masks[2], p_nap_name,
                     "Network Access Point Service", "NAP");
  update_role_record(role, PAN_ROLE_GN_SERVER, &pan_cb.pan_gn_sdp_handle, UUID_SERVCLASS_GN, masks[1], p_gn_name,
                     "Group Network Service", "GN");
  update_role_record(role, PAN_ROLE_CLIENT, &pan_cb.pan_user_sdp_handle, UUID_SERVCLASS_PANU, masks[0], p_user_name,
                     "PAN User Service", "PANU");
  // Only role 0 closes connections. Any other change leaves open ones running, even those in a
  // role that is being removed.
  if (role == 0) pan_close_all_connections();
  pan_cb.role = role;
  PAN_TRACE_EVENT("PAN role set to: %d", role);
  return PAN_SUCCESS;
}

// Starts a connection, or a role change when the peer is already connected. Success only means
// that BNEP accepted the request, as the outcome arrives in pan_connect_state_cb. The handle stays
// PAN_INVALID_HANDLE on every failure.
extern "C" tPAN_RESULT PAN_Connect(const BD_ADDR rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t *handle) {
  *handle = PAN_INVALID_HANDLE;
  if (!(pan_cb.role & src_role)) {
    PAN_TRACE_ERROR("PAN is not active for the role %d", src_role);
    return PAN_FAILURE;
  }
  // The test above is met by one shared bit, so a combined value such as client with GN can get
  // this far. From here on each side must be exactly one role.
  if (!single_role(src_role) || !single_role(dst_role)) {
    PAN_TRACE_ERROR("Either source %d or destination role %d is invalid", src_role, dst_role);
    return PAN_FAILURE;
  }
  tPAN_CONN *p_pcb = pan_get_pcb_by_addr(rem_bda);
  uint16_t src_uuid = 0, dst_uuid = 0;
  uint32_t mx_chan_id = 0;
  if (src_role == PAN_ROLE_CLIENT) {
    // A PANU has a single connection, so this passes with none open, or with just one to the same
    // peer, whose role then changes. With two open it fails even if the target is one of them.
    if (pan_cb.num_conns > 1 || (pan_cb.num_conns == 1 && p_pcb == nullptr)) {
      PAN_TRACE_ERROR("Cannot make PANU connections when there are more than one connection");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    src_uuid = UUID_SERVCLASS_PANU;
    dst_uuid = pan_uuid_of_role(dst_role);
    // The security channel is the peer's UUID here and our own in the server branch, so it names
    // the GN or NAP side unless both sides are PANU.
    mx_chan_id = dst_uuid;
  } else {
    if (dst_role != PAN_ROLE_CLIENT) {
      PAN_TRACE_ERROR("Source %d and Destination roles %d are not valid combination", src_role, dst_role);
      return PAN_FAILURE;
    }
    // A server may take on more peers, but not beside a connection in which we are the PANU. A
    // request to that same peer passes, because it replaces the role instead of adding a
    // connection.
    if (pan_cb.num_conns != 0 && pan_cb.active_role == PAN_ROLE_CLIENT && p_pcb == nullptr) {
      PAN_TRACE_ERROR("Device already have a connection in PANU role");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    src_uuid = pan_uuid_of_role(src_role);
    dst_uuid = UUID_SERVCLASS_PANU;
    mx_chan_id = src_uuid;
  }
  const bool new_block = p_pcb == nullptr;
  if (new_block) p_pcb = pan_allocate_pcb(rem_bda, PAN_INVALID_HANDLE);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Connection failed because of no resources");
    return BNEP_NO_RESOURCES;
  }
  BTM_SetOutService(rem_bda, BTM_SEC_SERVICE_BNEP_PANU, mx_chan_id);
  PAN_TRACE_API("PAN_Connect() for BD Addr %x.%x.%x.%x.%x.%x", rem_bda[0], rem_bda[1], rem_bda[2], rem_bda[3],
                rem_bda[4], rem_bda[5]);
  const bool role_change = p_pcb->con_state == PAN_STATE_CONNECTED;
  // Only a new block raises num_conns, since a role change keeps the count its connection already
  // has.
  if (new_block) {
    pan_cb.num_conns++;
  } else if (role_change) {
    p_pcb->con_flags |= UUID_CHANGING_FLAG;
  } else {
    return BNEP_WRONG_STATE;  // still connecting
  }
  p_pcb->con_state = PAN_STATE_CONN_START;
  // The old pair is kept so that a failed role change can put it back, either below or in
  // pan_connect_state_cb.
  p_pcb->prv_src_uuid = p_pcb->src_uuid;
  p_pcb->prv_dst_uuid = p_pcb->dst_uuid;
  p_pcb->src_uuid = src_uuid;
  p_pcb->dst_uuid = dst_uuid;

  tSDP_UUID_VAL src{}, dst{};
  src.len = dst.len = LEN_UUID_16;
  src.uu.uuid16 = src_uuid;
  dst.uu.uuid16 = dst_uuid;
  // The roles are taken before BNEP runs: its report of a failed check can
  // come before it returns, and restores the previous role.
  const uint8_t prv_active_role = pan_cb.prv_active_role;
  pan_cb.prv_active_role = pan_cb.active_role;
  pan_cb.active_role = src_role;
  // BNEP gets the address of the block's own handle field, because the callbacks find blocks by
  // that field.
  const tBNEP_RESULT result = BNEP_Connect(rem_bda, &src, &dst, &p_pcb->handle);
  if (result != BNEP_SUCCESS) {
    // Both role fields go back. With active 2 and previous 4, a client attempt makes them 1 and 2,
    // and these two lines return them to 2 and 4.
    pan_cb.active_role = pan_cb.prv_active_role;
    pan_cb.prv_active_role = prv_active_role;
    PAN_TRACE_ERROR("PAN_Connect() BNEP refused with %d", result);
    if (role_change) {
      // BNEP keeps the connection as it was: so does the block.
      p_pcb->con_flags &= static_cast<uint8_t>(~UUID_CHANGING_FLAG);
      p_pcb->con_state = PAN_STATE_CONNECTED;
      p_pcb->src_uuid = p_pcb->prv_src_uuid;
      p_pcb->dst_uuid = p_pcb->prv_dst_uuid;
      return result;
    }
    // A block made for this call is given back together with its count.
    pan_release_pcb(p_pcb);
    pan_cb.num_conns--;
    return result;
  }
  *handle = p_pcb->handle;
  return PAN_SUCCESS;
}

extern "C" tPAN_RESULT PAN_Disconnect(uint16_t handle) {
  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT result = BNEP_Disconnect(p_pcb->handle);
  // The count, the bridge and the block are settled at once, whatever BNEP answered, so a failure
  // result does not leave the connection in place for another try. The bridge request comes before
  // the release because it reads the address from the block.
  if (p_pcb->con_state != PAN_STATE_IDLE) pan_cb.num_conns--;
  if (p_pcb->src_uuid == UUID_SERVCLASS_NAP) {
    if (pan_cb.pan_bridge_req_cb != nullptr) pan_cb.pan_bridge_req_cb(p_pcb->rem_bda, false);
  }
  pan_release_pcb(p_pcb);
  if (result != BNEP_SUCCESS) {
    PAN_TRACE_EVENT("Error in closing PAN connection");
    return PAN_FAILURE;
  }
  PAN_TRACE_EVENT("PAN connection closed");
  return PAN_SUCCESS;
}

extern "C" tPAN_RESULT PAN_Write(uint16_t handle, const uint8_t *dst, const uint8_t *src, uint16_t protocol,
                                 const uint8_t *p_data, uint16_t len, bool ext) {
  if (pan_cb.role == 0 || pan_cb.num_conns == 0) {
    PAN_TRACE_ERROR("%s PAN is not active, data write failed.", "PAN_Write");
    return PAN_FAILURE;
  }
  // The lowest bit of the first byte marks an Ethernet group address: 0xFF and 0x01 have it, 0x02
  // does not. Such frames need no pool buffer, and the handle is ignored.
  if (dst[0] & 0x01) return write_to_every_peer(dst, src, protocol, p_data, len, ext);
  // Longer data would not fit the copy (and BNEP refuses it).
  if (len > BNEP_MTU_SIZE) return BNEP_MTU_EXCEDED;
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(PAN_POOL_ID));
  if (p_buf == nullptr) {
    PAN_TRACE_ERROR("%s unable to acquire buffer from pool.", "PAN_Write");
    return BNEP_NO_RESOURCES;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // The data starts at an offset to leave room in front for the headers of the lower layers.
  p_buf->offset = PAN_DATA_OFFSET;
  p_buf->len = len;
  if (len != 0) memcpy(p_buf->data + PAN_DATA_OFFSET, p_data, len);
  // The buffer belongs to PAN_WriteBuf from here on, so it is not freed here on failure.
  return PAN_WriteBuf(handle, dst, src, protocol, p_buf, ext);
}

// Takes over p_buf on every path. Refusals made here free it, and after BNEP_WriteBuf it is not
// touched again whatever the result, so a caller must not free or reuse it.
extern "C" tPAN_RESULT PAN_WriteBuf(uint16_t handle, const uint8_t *dst, const uint8_t *src, uint16_t protocol,
                                    BT_HDR *p_buf, bool ext) {
  if (pan_cb.role == 0 || pan_cb.num_conns == 0) {
    PAN_TRACE_ERROR("PAN is not active Data write failed");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  if (dst[0] & 0x01) {
    // BNEP_Write is given the data and not the buffer, so one buffer serves all peers and is freed
    // once after the loop.
    write_to_every_peer(dst, src, protocol, p_buf->data + p_buf->offset, p_buf->len, ext);
    GKI_freebuf(p_buf);
    return PAN_SUCCESS;
  }
  tPAN_CONN *p_pcb = nullptr;
  if (pan_cb.active_role == PAN_ROLE_CLIENT) {
    // A PANU has one connection: the handle is not looked at.
    for (tPAN_CONN &c : pan_cb.pcb) {
      if (c.con_state == PAN_STATE_CONNECTED && c.src_uuid == UUID_SERVCLASS_PANU) {
        p_pcb = &c;
        break;
      }
    }
    if (p_pcb == nullptr) {
      PAN_TRACE_ERROR("PAN Don't have any user connections");
      GKI_freebuf(p_buf);
      return PAN_FAILURE;
    }
    const tBNEP_RESULT r = BNEP_WriteBuf(p_pcb->handle, dst, p_buf, protocol, src, ext);
    if (r == BNEP_IGNORE_CMD) {
      PAN_TRACE_DEBUG("PAN ignored data write for PANU connection");
    } else if (r == BNEP_SUCCESS) {
      PAN_TRACE_DEBUG("PAN successfully wrote data for the PANU connection");
    } else {
      PAN_TRACE_ERROR("PAN failed to write data for the PANU connection");
    }
    return r;
  }
  p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Buf write for wrong handle");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  // A block exists from the moment connecting starts, so a handle that is found may still not be
  // ready for data.
  if (p_pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Buf write when conn is not active");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_WriteBuf(p_pcb->handle, dst, p_buf, protocol, src, ext);
  if (r == BNEP_IGNORE_CMD) {
    PAN_TRACE_DEBUG("PAN ignored data buf write to PANU");
  } else if (r == BNEP_SUCCESS) {
    PAN_TRACE_DEBUG("PAN successfully sent data buf to the PANU");
  } else {
    PAN_TRACE_ERROR("PAN failed to send data buf to the PANU");
  }
  return r;
}

extern "C" tPAN_RESULT PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t *p_start_array,
                                              const uint16_t *p_end_array) {
  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_SetProtocolFilters(p_pcb->handle, num_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) {
    PAN_TRACE_ERROR("PAN failed to set protocol filters for handle %d", handle);
  } else {
    PAN_TRACE_API("PAN successfully sent protocol filters for handle %d", handle);
  }
  return r;
}

extern "C" tPAN_RESULT PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters,
                                               const uint8_t *p_start_array, const uint8_t *p_end_array) {
  tPAN_CONN *p_pcb = pan_get_pcb_by_handle(handle);
  if (p_pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_SetMulticastFilters(p_pcb->handle, num_mcast_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) {
    PAN_TRACE_ERROR("PAN failed to set multicast filters for handle %d", handle);
  } else {
    PAN_TRACE_API("PAN successfully sent multicast filters for handle %d", handle);
  }
  return r;
}

extern "C" uint8_t PAN_SetTraceLevel(uint8_t new_level) {
  // 0xFF is a query: it dumps the status and returns the level without changing it.
  if (new_level == 0xFF) {
    pan_dump_status();
    return pan_cb.trace_level;
  }
  return bt_trace_level_update(&pan_cb.trace_level, new_level);
}
