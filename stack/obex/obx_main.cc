// The OBEX control block: start-up and trace level, the clients, servers and
// server sessions with their handles, the maps from RFCOMM port handles and
// L2CAP channel ids back to them, connection ids, the response and
// suspended-session timers, and the names of the state machines' states and
// events.
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "btu.h"
#include "l2c_api.h"
#include "obx_cb.h"
#include "obx_int.h"

namespace {

// Sets the trace level alone and leaves everything else zero. Until OBX_Init fills in the pool
// counts, num_client, num_server and num_sr_sess are 0, so allocations fail and handle lookups
// find nothing.
constexpr obx_cb_t obx_cb_initial() {
  obx_cb_t cb{};
  cb.trace_level = OBX_INITIAL_TRACE_LEVEL;
  return cb;
}

// Each table is indexed directly by the state or event number, so its order must follow the
// matching enumeration. Too many names fail to compile, but too few leave null pointers at the
// end, which obx_name_of would hand out as they are.
constexpr std::array<const char *, OBX_CS_MAX> obx_cl_state_name = {
    "NULL",  "NOT_CONN", "SESS_RS", "CONN_RS", "UNAUTH", "CONN", "DISCNT_RS", "OP_UNAUTH", "SETPATH_RS",
    "ACT_RS", "ABORT_RS", "PUT_RS", "GET_RS",  "PUT",    "GET",  "PUT_S",     "GET_S",     "PART",
};
constexpr std::array<const char *, OBX_CEVT_MAX> obx_cl_event_name = {
    "CONN_R", "SESS_R", "DISCNT_R", "PUT_R",    "GET_R",    "SETPATH_R", "ACT_R", "ABORT_R",
    "OK_C",   "CONT_C", "FAIL_C",   "PORT_CLS", "TX_EMPTY", "FCS_SET",   "STATE", "TIMEOUT",
};
constexpr std::array<const char *, OBX_SS_MAX> obx_sr_state_name = {
    "NULL",   "NOT_CONN", "SESS_I", "CONN_I", "WAIT_AUTH", "AUTH_I", "CONN",  "DISCNT_I", "SETPATH_I", "ACT_I",
    "ABORT_I", "PUT_I",   "GET_I",  "PUT",    "GET",       "PUT_S",  "GET_S", "PART",     "WAIT_CLS",
};
constexpr std::array<const char *, OBX_SEVT_MAX> obx_sr_event_name = {
    "CONN_R",   "SESS_R",    "DISCNT_R", "PUT_R",   "GET_R",    "SETPATH_R", "ACT_R",   "ABORT_R",
    "CONN_C",   "SESS_C",    "DISCNT_C", "PUT_C",   "GET_C",    "SETPATH_C", "ACT_C",   "ABORT_C",
    "PORT_CLS", "FCS_SET",   "STATE",    "TIMEOUT", "BAD_REQ",  "TX_EMPTY",
};

template <size_t N>
const char *obx_name_of(const std::array<const char *, N> &names, uint8_t value) {
  return value < N ? names[value] : "Unknown";
}

// The counts live in the control block and can be lower than the array sizes. Capping them here
// keeps every loop and index check that uses these helpers inside the fixed arrays.
uint8_t obx_num_clients() { return std::min<uint8_t>(obx_cb.num_client, OBX_NUM_CLIENTS); }
uint8_t obx_num_servers() { return std::min<uint8_t>(obx_cb.num_server, OBX_NUM_SERVERS); }
uint8_t obx_num_sr_sess() { return std::min<uint8_t>(obx_cb.num_sr_sess, OBX_NUM_SR_SESSIONS); }

// The server slot of a server index (the low byte of a server handle),
// whether or not it has its callback yet.
obx_server_cb_t *obx_sr_slot(obx_handle_t handle) {
  // Indexes are one-based so that 0 can mean no server. The session number in the high byte is
  // ignored, so 0x0102 and 0x0002 both reach servers[1].
  const uint8_t index = static_cast<uint8_t>(handle & 0xFF);
  if (index == 0 || index > obx_num_servers()) return nullptr;
  return &obx_cb.servers[index - 1];
}

// Port handles start at 1, so handle 1 uses entry 0. The null result for 0 or a too large handle
// is what the mapping and lookup functions rely on to reject it.
obx_handle_t *obx_hdl_map_entry(uint16_t port_handle) {
  if (port_handle == 0 || port_handle > OBX_NUM_PORT_HANDLES) return nullptr;
  return &obx_cb.hdl_map[port_handle - 1];
}

// Channel ids are stored relative to OBX_FIRST_LCID, so the first one uses entry 0.
obx_handle_t *obx_l2c_map_entry(uint16_t lcid) {
  if (lcid < OBX_FIRST_LCID || lcid >= OBX_FIRST_LCID + OBX_NUM_LCIDS) return nullptr;
  return &obx_cb.l2c_map[lcid - OBX_FIRST_LCID];
}

// Clears the map entry of the link's transport when it still names the link.
void obx_unmap_link(const obx_link_cb_t *p_lcb) {
  // The id is a port handle or a channel id depending on the transport, so the link's send
  // function must still be set when this runs. The comparison protects an entry that has since
  // been given to another link.
  obx_handle_t *p_entry = obx_link_is_rfc(p_lcb) ? obx_hdl_map_entry(p_lcb->id) : obx_l2c_map_entry(p_lcb->id);
  if (p_entry != nullptr && *p_entry == p_lcb->handle) *p_entry = 0;
}

// The link of the client or server session a map entry names.
obx_link_cb_t *obx_handle_2lcb(obx_handle_t handle) {
  // The client bit decides which pool to search. Both lookups compare the full stored handle, so a
  // handle whose block was released gives null instead of another owner's link.
  if (handle & OBX_CL_HANDLE_MASK) {
    obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
    return p_cb != nullptr ? &p_cb->ll : nullptr;
  }
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
  return p_scb != nullptr ? &p_scb->ll : nullptr;
}

void obx_free_pkt(obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_freebuf(*pp_pkt);
  *pp_pkt = nullptr;
}

// Stops the timers of a server's kept suspended sessions and frees them.
void obx_sr_free_suspended(obx_server_cb_t *p_srv) {
  if (p_srv->p_suspend == nullptr) return;
  // The timers are embedded in the block being freed, so they have to be stopped first. Otherwise
  // the timer list would keep pointing into released memory.
  for (uint8_t i = 0; i < p_srv->max_suspend; ++i) obx_stop_timer(&p_srv->p_suspend[i].tle);
  GKI_freebuf(p_srv->p_suspend);
  p_srv->p_suspend = nullptr;
}

}  // namespace

obx_cb_t obx_cb = obx_cb_initial();

/* ---- The layer ---- */

extern "C" void OBX_Init(void) {
  // Zeroes the whole block without releasing buffers or stopping timers, so it has to run before
  // any client or server exists.
  obx_cb = obx_cb_t{};
  // obx_sr_get_next_conn_id advances before it returns, so the first id it tries is 2.
  obx_cb.next_conn_id = 1;
  obx_cb.trace_level = OBX_INITIAL_TRACE_LEVEL;
  obx_cb.num_client = OBX_NUM_CLIENTS;
  obx_cb.num_server = OBX_NUM_SERVERS;
  obx_cb.num_sr_sess = OBX_NUM_SR_SESSIONS;
  obx_cb.timeout_val = OBX_DEFAULT_TIMEOUT;
  obx_cb.sess_tout_val = OBX_SESS_TIMEOUT_VALUE;
  obx_cb.max_rx_qcount = OBX_MAX_RX_QUEUE_COUNT;
}

extern "C" uint8_t OBX_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&obx_cb.trace_level, new_level); }

extern "C" uint16_t OBX_HandleToMtu(obx_handle_t handle) {
  // The receive flag travels inside the handle. It is read first and then stripped, because the
  // lookups compare the complete handle and would not match with the flag still set.
  const bool rx = (handle & OBX_HANDLE_RX_MTU_MASK) != 0;
  handle = static_cast<obx_handle_t>(handle & ~OBX_HANDLE_RX_MTU_MASK);
  uint16_t mtu = 0;
  if (handle != OBX_HANDLE_NULL) {
    const obx_link_cb_t *p_lcb = obx_handle_2lcb(handle);
    if (p_lcb != nullptr) mtu = rx ? p_lcb->rx_mtu : p_lcb->tx_mtu;
  }
  // This floor also supplies the answer for a null or unknown handle, so the caller gets
  // OBX_MIN_MTU and never 0.
  if (mtu < OBX_MIN_MTU) mtu = OBX_MIN_MTU;
  OBX_TRACE_DEBUG("OBX_HandleToMtu handle: 0x%x, rx:%x, mtu:%d", handle, rx, mtu);
  return mtu;
}

/* ---- Clients ---- */

extern "C" obx_client_cb_t *obx_cl_alloc_cb(void) {
  const uint8_t num = obx_num_clients();
  // The search starts after the slot handed out last and wraps around, so a slot just released is
  // normally not reused at once. next_client may equal the count after the last slot was taken,
  // and is brought back to 0 here. With a count of 0 the loop is skipped, which also avoids the
  // modulo by zero.
  if (obx_cb.next_client >= num) obx_cb.next_client = 0;
  for (uint8_t k = 0; k < num; ++k) {
    const uint8_t pos = static_cast<uint8_t>((obx_cb.next_client + k) % num);
    obx_client_cb_t *p_cb = &obx_cb.clients[pos];
    if (p_cb->ll.handle != OBX_HANDLE_NULL) continue;
    // A non-zero handle is what marks the slot as taken. Position 2 gives index 3 combined with
    // the client bit, and obx_cl_get_cb reverses this by subtracting 1.
    p_cb->ll.handle = static_cast<obx_handle_t>((pos + 1) | OBX_CL_HANDLE_MASK);
    obx_cb.next_client = static_cast<uint8_t>(pos + 1);
    p_cb->conn_id = OBX_NO_CONN_ID;
    p_cb->srm = 0;
    p_cb->psm = 0;
    p_cb->ll.tx_mtu = 0;
    // Lets the timeout handling get from the timer entry back to its client block.
    p_cb->ll.tle.param = reinterpret_cast<uintptr_t>(p_cb);
    OBX_TRACE_DEBUG("obx_cl_alloc_cb obx handle:0x%x, yy:%d, next: %d", p_cb->ll.handle, pos, obx_cb.next_client);
    return p_cb;
  }
  OBX_TRACE_WARNING("obx_cl_alloc_cb: no free client");
  return nullptr;
}

extern "C" obx_client_cb_t *obx_cl_get_cb(obx_handle_t handle) {
  if ((handle & OBX_CL_HANDLE_MASK) == 0) return nullptr;
  // The low seven bits hold the one-based index. The final comparison with the stored handle
  // rejects free slots and handles with stray higher bits.
  const uint8_t index = static_cast<uint8_t>(handle & 0x7F);
  if (index == 0 || index > obx_num_clients()) return nullptr;
  obx_client_cb_t *p_cb = &obx_cb.clients[index - 1];
  return p_cb->ll.handle == handle ? p_cb : nullptr;
}

// The handle is both input and output. If it names a suspended client with byte-identical session
// data, that client is returned and the handle stays as it is. Otherwise a new block is allocated,
// marked suspended with a copy of the data, and its handle is written back. When no block is free
// the caller's handle is untouched.
extern "C" obx_client_cb_t *obx_cl_get_suspended_cb(obx_handle_t *p_handle, const obx_sess_info_t *p_sess_info) {
  if (p_handle == nullptr || p_sess_info == nullptr) return nullptr;
  obx_client_cb_t *p_cb = obx_cl_get_cb(*p_handle);
  if (p_cb != nullptr && p_cb->sess_st == OBX_SESS_ST_SUSPENDED &&
      memcmp(&p_cb->sess_info, p_sess_info, sizeof(obx_sess_info_t)) == 0) {
    OBX_TRACE_DEBUG("found a suspended session");
    return p_cb;
  }
  p_cb = obx_cl_alloc_cb();
  if (p_cb == nullptr) return nullptr;
  *p_handle = p_cb->ll.handle;
  p_cb->sess_st = OBX_SESS_ST_SUSPENDED;
  p_cb->sess_info = *p_sess_info;
  OBX_TRACE_DEBUG("allocated a suspended session handle: 0x%x", p_cb->ll.handle);
  return p_cb;
}

extern "C" void obx_cl_free_cb(obx_client_cb_t *p_cb) {
  if (p_cb == nullptr) return;
  OBX_TRACE_DEBUG("obx_cl_free_cb id: %d, sess_st:%d", p_cb->ll.id, p_cb->sess_st);
  // Has to come before the block is cleared, since it needs the link's send function, id and
  // handle.
  obx_unmap_link(&p_cb->ll);
  obx_free_pkt(&p_cb->p_next_req);
  obx_free_pkt(&p_cb->p_saved_req);
  obx_free_pkt(&p_cb->p_auth);
  obx_free_buf(&p_cb->ll);
  if (p_cb->psm != 0) L2CA_Deregister(p_cb->psm);
  // The timer entry is part of the block, so it is stopped before the final reset overwrites it.
  // That reset also zeroes the handle, which returns the slot to obx_cl_alloc_cb.
  obx_stop_timer(&p_cb->ll.tle);
  *p_cb = obx_client_cb_t{};
}

/* ---- Servers and their sessions ---- */

extern "C" obx_handle_t obx_sr_alloc_cb(const obx_start_params_t *p_params) {
  if (p_params == nullptr) return 0;
  // A request for 0 sessions is treated as 1. More than OBX_MAX_SR_SESSION would not fit the
  // server's session table, so it is refused before anything is claimed.
  const uint8_t num_sess = p_params->max_sessions == 0 ? 1 : p_params->max_sessions;
  if (num_sess > OBX_MAX_SR_SESSION) return 0;

  obx_server_cb_t *p_srv = nullptr;
  uint8_t index = 0;
  for (uint8_t i = 0; i < obx_num_servers() && p_srv == nullptr; ++i) {
    // A server slot counts as free while it has neither a PSM nor an SCN. Storing either one below
    // is what takes it.
    if (obx_cb.servers[i].psm == 0 && obx_cb.servers[i].scn == 0) {
      p_srv = &obx_cb.servers[i];
      index = static_cast<uint8_t>(i + 1);
    }
  }
  if (p_srv == nullptr) {
    OBX_TRACE_WARNING("obx_sr_alloc_cb: no free server");
    return 0;
  }
  p_srv->psm = p_params->psm;
  p_srv->scn = p_params->scn;

  // Undoes a partial allocation. Only session positions already recorded in the server are reset,
  // so the blocks of other servers stay untouched.
  auto release = [p_srv] {
    for (uint8_t pos : p_srv->sess)
      if (pos != 0) obx_cb.sr_sess[pos - 1] = obx_server_sess_cb_t{};
    *p_srv = obx_server_cb_t{};
  };

  // Not reset between sessions, because every block before it is known to be taken. If three
  // sessions are wanted and two are free, the third search reaches the end and the first two are
  // given back.
  uint8_t next = 0;  // where the pool's search goes on
  for (uint8_t j = 0; j < num_sess; ++j) {
    while (next < obx_num_sr_sess() && obx_cb.sr_sess[next].ll.handle != OBX_HANDLE_NULL) ++next;
    if (next >= obx_num_sr_sess()) {
      OBX_TRACE_WARNING("not enough resources: release the allocated ones");
      release();
      return 0;
    }
    obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[next];
    // The low byte is the server index and the high byte the session number. Server 2 with session
    // 1 gets 0x0102, while session 0 has the same value as the server handle returned at the end.
    p_scb->ll.handle = static_cast<obx_handle_t>(index | (j << 8));
    p_scb->server_idx = index;
    p_scb->srm = p_params->srm ? OBX_SRM_ENABLE : 0;
    p_scb->flags = p_params->get_nonf ? OBX_SR_FLAG_NONF_GET : 0;
    p_scb->ll.tle.param = reinterpret_cast<uintptr_t>(p_scb);
    // Stored one-based, so 0 in the session table means no session.
    p_srv->sess[j] = static_cast<uint8_t>(next + 1);
  }

  // Registration comes after the sessions are in place, and its failure releases them together
  // with the server slot.
  if (obx_l2c_psm_valid(p_params->psm) && obx_l2c_sr_register(p_srv) != OBX_STATUS_OK) {
    OBX_TRACE_ERROR("Cannot register to L2CAP");
    release();
    return 0;
  }

  p_srv->num_sess = num_sess;
  p_srv->nonce = p_params->nonce;
  p_srv->max_suspend = std::min<uint8_t>(p_params->max_suspend, OBX_MAX_SUSPEND_SESSIONS);
  // A server with a nonce keeps room for at least one suspended session, even when the caller
  // asked for none.
  if (p_srv->max_suspend == 0 && p_srv->nonce != 0) p_srv->max_suspend = 1;
  OBX_TRACE_DEBUG("obx_sr_alloc_cb num sess: %d", num_sess);
  for (uint8_t j = 0; j < num_sess; ++j)
    OBX_TRACE_DEBUG("[%d]: 0x%x", j, obx_cb.sr_sess[p_srv->sess[j] - 1].ll.handle);
  return index;
}

extern "C" obx_server_cb_t *obx_sr_get_cb(obx_handle_t handle) {
  obx_server_cb_t *p_srv = obx_sr_slot(handle);
  // obx_sr_alloc_cb does not set the callback, so a freshly allocated server is not found here
  // until one has been stored. obx_sr_get_scb has no such condition.
  return p_srv != nullptr && p_srv->p_cback != nullptr ? p_srv : nullptr;
}

// Goes through the server's session table to the shared pool, checking the server index, session
// number and pool position on the way. For 0x0102 it reads sess[1] of servers[1], then compares
// the handle stored in the block.
extern "C" obx_server_sess_cb_t *obx_sr_get_scb(obx_handle_t handle) {
  const obx_server_cb_t *p_srv = obx_sr_slot(handle);
  const uint8_t sess_index = static_cast<uint8_t>(handle >> 8);
  if (p_srv == nullptr || sess_index >= OBX_MAX_SR_SESSION) return nullptr;
  const uint8_t pos = p_srv->sess[sess_index];
  if (pos == 0 || pos > obx_num_sr_sess()) return nullptr;
  obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[pos - 1];
  return p_scb->ll.handle == handle ? p_scb : nullptr;
}

// Releases what the session holds but keeps its handle and server index, so the block still
// belongs to its server. Only obx_sr_free_cb returns it to the pool.
extern "C" void obx_sr_free_scb(obx_server_sess_cb_t *p_scb) {
  if (p_scb == nullptr) return;
  OBX_TRACE_DEBUG("obx_sr_free_scb shandle:0x%x, sess_st:%d", p_scb->ll.handle, p_scb->sess_st);
  obx_free_pkt(&p_scb->p_saved_msg);
  obx_free_pkt(&p_scb->p_next_req);
  obx_free_buf(&p_scb->ll);
  obx_stop_timer(&p_scb->ll.tle);
}

extern "C" void obx_sr_free_cb(obx_handle_t handle) {
  obx_server_cb_t *p_srv = obx_sr_slot(handle);
  if (p_srv == nullptr) return;
  OBX_TRACE_DEBUG("obx_sr_free_cb handle:0x%x", handle);
  const uint8_t index = static_cast<uint8_t>(handle & 0xFF);
  for (uint8_t pos : p_srv->sess) {
    if (pos == 0 || pos > obx_num_sr_sess()) continue;
    obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[pos - 1];
    // Skips a block that is not marked as belonging to this server, so a stale table entry cannot
    // release another server's session.
    if (p_scb->server_idx != index) continue;
    obx_sr_free_scb(p_scb);
    // Works after obx_sr_free_scb only because that leaves the block itself in place. The reset
    // that follows would erase the values needed to find the map entry.
    obx_unmap_link(&p_scb->ll);
    *p_scb = obx_server_sess_cb_t{};
  }
  if (p_srv->p_auth != nullptr) GKI_freebuf(p_srv->p_auth);
  obx_sr_free_suspended(p_srv);
  *p_srv = obx_server_cb_t{};
}

extern "C" uint32_t obx_sr_get_next_conn_id(void) {
  uint32_t id = obx_cb.next_conn_id;
  for (;;) {
    // Ids are never 0 nor 0xFFFFFFFF.
    id = id >= 0xFFFFFFFEu ? 1 : id + 1;
    bool in_use = false;
    // Ids held by allocated clients are skipped. If 7 was last and a client holds 8, the result is
    // 9. After 0xFFFFFFFE the sequence restarts at 1.
    for (uint8_t i = 0; i < obx_num_clients(); ++i)
      if (obx_cb.clients[i].ll.handle != OBX_HANDLE_NULL && obx_cb.clients[i].conn_id == id) in_use = true;
    if (!in_use) break;
    OBX_TRACE_WARNING(" **** OBX CONN_ID Collision (0x%08x)  trying another...", id);
  }
  obx_cb.next_conn_id = id;
  return id;
}

/* ---- Maps and links ---- */

extern "C" bool obx_map_port_handle(uint16_t port_handle, obx_handle_t handle) {
  // A port handle outside the map returns false and changes nothing. Any earlier owner of a valid
  // entry is simply overwritten.
  obx_handle_t *p_entry = obx_hdl_map_entry(port_handle);
  if (p_entry == nullptr) return false;
  *p_entry = handle;
  return true;
}

extern "C" bool obx_map_lcid(uint16_t lcid, obx_handle_t handle) {
  obx_handle_t *p_entry = obx_l2c_map_entry(lcid);
  if (p_entry == nullptr) return false;
  *p_entry = handle;
  return true;
}

extern "C" bool obx_link_is_rfc(const obx_link_cb_t *p_lcb) {
  // The send function is the only record of the transport. A link that has none yet is therefore
  // treated as L2CAP.
  return p_lcb != nullptr && p_lcb->p_send_fn == obx_rfc_snd_msg;
}

extern "C" obx_link_cb_t *obx_port_handle_2cb(uint16_t port_handle) {
  const obx_handle_t *p_entry = obx_hdl_map_entry(port_handle);
  const obx_handle_t handle = p_entry != nullptr ? *p_entry : OBX_HANDLE_NULL;
  OBX_TRACE_DEBUG("obx_port_handle_2cb port_handle:%d obx_handle:0x%x", port_handle, handle);
  if (handle == OBX_HANDLE_NULL) return nullptr;
  // An entry can outlive its session or client, so the result may be null even when the map held a
  // handle.
  obx_link_cb_t *p_lcb = obx_handle_2lcb(handle);
  if (p_lcb != nullptr && (handle & OBX_CL_HANDLE_MASK) == 0) OBX_TRACE_DEBUG("p_pcb port_handle:%d", p_lcb->id);
  return p_lcb;
}

extern "C" obx_link_cb_t *obx_lcid_2lcb(uint16_t lcid) {
  const obx_handle_t *p_entry = obx_l2c_map_entry(lcid);
  const obx_handle_t handle = p_entry != nullptr ? *p_entry : OBX_HANDLE_NULL;
  OBX_TRACE_DEBUG("obx_lcid_2lcb lcid:0x%x obx_handle:0x%x obx_mskd_handle:0x%x", lcid, handle, handle & 0xFF);
  if (handle == OBX_HANDLE_NULL) return nullptr;
  obx_link_cb_t *p_lcb = obx_handle_2lcb(handle);
  if (p_lcb != nullptr && (handle & OBX_CL_HANDLE_MASK) == 0) {
    // A link was found for this handle, which already proved the server slot and session number
    // valid, so neither is checked again for the trace.
    const obx_server_cb_t *p_srv = obx_sr_slot(handle);
    const uint8_t sess_ind = static_cast<uint8_t>(handle >> 8);
    OBX_TRACE_DEBUG("p_lcb lcid:0x%x sess_ind:%d, sr_sess[%d]", lcid, sess_ind, p_srv->sess[sess_ind] - 1);
  }
  return p_lcb;
}

// Matches by the address of the embedded link, so the pointer must be the one inside the client
// array and not a copy. A null, unallocated or server link gives null.
extern "C" obx_client_cb_t *obx_lcb_2_clcb(const obx_link_cb_t *p_lcb) {
  for (uint8_t i = 0; p_lcb != nullptr && i < obx_num_clients(); ++i)
    if (&obx_cb.clients[i].ll == p_lcb && p_lcb->handle != OBX_HANDLE_NULL) return &obx_cb.clients[i];
  return nullptr;
}

extern "C" obx_server_sess_cb_t *obx_lcb_2_sr_sess_cb(const obx_link_cb_t *p_lcb) {
  for (uint8_t i = 0; p_lcb != nullptr && i < obx_num_sr_sess(); ++i)
    if (&obx_cb.sr_sess[i].ll == p_lcb && p_lcb->handle != OBX_HANDLE_NULL) return &obx_cb.sr_sess[i];
  return nullptr;
}

/* ---- Names ---- */

extern "C" const char *obx_cl_get_state_name(uint8_t state) { return obx_name_of(obx_cl_state_name, state); }
extern "C" const char *obx_cl_get_event_name(uint8_t event) { return obx_name_of(obx_cl_event_name, event); }
extern "C" const char *obx_sr_get_state_name(uint8_t state) { return obx_name_of(obx_sr_state_name, state); }
extern "C" const char *obx_sr_get_event_name(uint8_t event) { return obx_name_of(obx_sr_event_name, event); }

/* ---- Timers ---- */

extern "C" void obx_start_timer(obx_link_cb_t *p_lcb) {
  // A configured timeout of 0 turns off every link timer, including the shorter one for
  // disconnects.
  if (p_lcb == nullptr || obx_cb.timeout_val == 0) return;
  const bool client = (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0;
  // A DISCONNECT is answered, or its answer taken, quickly or not at all.
  const uint16_t disconnect = client ? OBX_DISCONNECT_REQ_EVT : OBX_DISCONNECT_RSP_EVT;
  const uint32_t val =
      p_lcb->p_txmsg != nullptr && p_lcb->p_txmsg->event == disconnect ? OBX_DISC_TOUT_VALUE : obx_cb.timeout_val;
  // The type tells the timeout dispatcher whether the entry belongs to a client or a server
  // session.
  const uint16_t type = client ? OBX_CL_TIMER_TYPE : OBX_SR_TIMER_TYPE;
  btu_start_timer(&p_lcb->tle, type, val);
  OBX_TRACE_DEBUG("obx_start_timer type: %d, val:%" PRIu32 ", p_tle:0x%" PRIxPTR, type, val,
                  reinterpret_cast<uintptr_t>(&p_lcb->tle));
}

extern "C" void obx_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == nullptr) return;
  btu_stop_timer(p_tle);
  OBX_TRACE_DEBUG("obx_stop_timer p_tle:0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p_tle));
}

extern "C" void obx_sr_sess_timeout(GKI_TIMER_ENTRY *p_tle) {
  OBX_TRACE_EVENT("obx_sr_sess_timeout");
  if (p_tle == nullptr) return;
  // The entry's timer is its first member and names the entry itself.
  auto *p_entry = reinterpret_cast<obx_suspend_entry_t *>(p_tle->param);
  // Only the state is cleared; the entry stays part of the server's suspended-session block. A
  // parameter that is null or names some other entry is ignored.
  if (p_entry != nullptr && &p_entry->tle == p_tle) p_entry->state = 0;
}
