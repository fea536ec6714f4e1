// The socket service layer's API. The requests copy their arguments into a
// message for the stack task and may be called from any thread; the
// readers answer on the caller's thread. Each request returns
// BTA_JV_FAILURE, and posts nothing, when a check fails or no buffer is
// free.
#include <string.h>

#include "bta_jv_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "port_api.h"

namespace {

// A zeroed message of type T with its event; NULL without a buffer.
template <typename T>
T *new_msg(uint16_t event) {
  // GKI buffers come with whatever they last held, so the memset below gives every field a caller
  // leaves unset a known zero.
  auto *p_msg = static_cast<T *>(GKI_getbuf(sizeof(T)));
  if (p_msg == nullptr) return nullptr;
  memset(p_msg, 0, sizeof(T));
  // The cast works because each request begins with a tBTA_JV_HDR, which has the size and field
  // order of a BT_HDR. A new request type must keep that header first.
  reinterpret_cast<BT_HDR *>(p_msg)->event = event;
  return p_msg;
}

// Accepts the NULL that new_msg gives when no buffer is free, so a request fills its fields under
// a null check and then ends in post() either way. Once sent, the message belongs to the stack
// task and must not be touched again.
template <typename T>
tBTA_JV_STATUS post(T *p_msg) {
  if (p_msg == nullptr) return BTA_JV_FAILURE;
  bta_sys_sendmsg(p_msg);
  return BTA_JV_SUCCESS;
}

// For requests that carry nothing but their event.
tBTA_JV_STATUS post_bare(uint16_t event) { return post(new_msg<tBTA_JV_HDR>(event)); }

tBTA_JV_STATUS post_bd_addr(uint16_t event, const BD_ADDR bd_addr) {
  auto *p_msg = new_msg<tBTA_JV_API_BD_ADDR>(event);
  if (p_msg != nullptr) memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  return post(p_msg);
}

// The user data is an opaque value for the caller. Cancelling a discovery and creating a record
// share this message.
tBTA_JV_STATUS post_user_data(uint16_t event, uint32_t user_data) {
  auto *p_msg = new_msg<tBTA_JV_API_USER_DATA>(event);
  if (p_msg != nullptr) p_msg->user_data = user_data;
  return post(p_msg);
}

// An RFCOMM connection's handle names a block (its low 7 bits, 1..30) and a
// connection of it (bits 8..15, 0..6). Its block and port when the block is
// in use (unless `need_cback` is false) and the connection has a port;
// read on the caller's thread.
struct RfcConn {
  tBTA_JV_RFC_CB *p_cb = nullptr;
  uint16_t port_handle = 0;
};
bool rfc_conn_of(uint32_t handle, bool need_cback, RfcConn *p_conn) {
  // Low bits of 0 wrap to 0xFFFFFFFF here and fail the range check below, so block 0 is never
  // taken by mistake. For handle 0x0283 the low 7 bits are 3, giving hi = 2, and bits 8..15 give
  // si = 2: the third connection of the third block. Bit 7, set in a block's own handle, is masked
  // off.
  const uint32_t hi = (handle & 0x7F) - 1;
  const uint32_t si = (handle >> 8) & 0xFF;
  if (hi >= BTA_JV_MAX_RFC_CONN || si >= BTA_JV_MAX_RFC_SR_SESSION) return false;
  tBTA_JV_RFC_CB *p_cb = &bta_jv_cb.rfc_cb[hi];
  // A non-null callback is what marks a block as in use. The acquire load pairs with the stack
  // task's jv_write.
  if (need_cback && jv_read(p_cb->p_cback) == nullptr) return false;
  // Loaded once into a local, so the value checked is the value returned even if the stack task
  // changes the field meanwhile.
  const uint16_t port_handle = jv_read(p_cb->rfc_hdl[si]);
  if (port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) return false;
  p_conn->p_cb = p_cb;
  p_conn->port_handle = port_handle;
  return true;
}

// Port handles start at 1 and the array at 0. The index stays in bounds only for a conn that
// rfc_conn_of filled, since that has already limited the handle to 1..BTA_JV_MAX_RFC_CONN.
tBTA_JV_PCB *pcb_of(const RfcConn &conn) { return &bta_jv_cb.port_cb[conn.port_handle - 1]; }

// An L2CAP block in use; read on the caller's thread.
tBTA_JV_L2C_CB *l2c_of(uint32_t handle) {
  // An L2CAP handle is the plain array index, so 0 is valid here, unlike an RFCOMM handle.
  if (handle >= BTA_JV_MAX_L2C_CONN) return nullptr;
  tBTA_JV_L2C_CB *p_cb = &bta_jv_cb.l2c_cb[handle];
  return jv_read(p_cb->p_cback) != nullptr ? p_cb : nullptr;
}

// The link manager's flag bits of a device.
constexpr uint8_t kSecFlagAuthorized = 0x01;
constexpr uint8_t kSecFlagAuthenticated = 0x02;
constexpr uint8_t kSecFlagEncrypted = 0x04;
constexpr uint8_t kSecFlagLinkKeyKnown = 0x10;

// True when at least one bit of the mask is set, not only when all are. A device whose flags BTM
// cannot give counts as having none.
bool sec_flags_have(const BD_ADDR bd_addr, uint8_t mask) {
  uint8_t flags = 0;
  return BTM_GetSecurityFlags(bd_addr, &flags) && (flags & mask) != 0;
}

// The status of the calls that do no work here: they post nothing and leave their output arguments
// untouched.
constexpr tBTA_JV_STATUS kNotBuilt = 255;

}  // namespace

extern "C" {

/* ---- Module ---- */

tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK *p_cback) {
  APPL_TRACE_API("BTA_JvEnable");
  // A second enable is refused while the module is registered, because the memset below would wipe
  // the blocks of live connections.
  if (p_cback == nullptr || bta_sys_is_register(BTA_ID_JV)) {
    APPL_TRACE_ERROR("JVenable fails");
    return BTA_JV_FAILURE;
  }
  memset(&bta_jv_cb, 0, sizeof(bta_jv_cb));
  // Zero is not the free mark of a power-mode block, so after the memset each handle has to be set
  // to BTA_JV_PM_HANDLE_CLEAR or the block would look taken.
  for (tBTA_JV_PM_CB &pm : bta_jv_cb.pm_cb) pm.handle = BTA_JV_PM_HANDLE_CLEAR;
  // Registered before the message is posted, so that the module's handler is known when the stack
  // task comes to dispatch it.
  bta_sys_register(BTA_ID_JV, &bta_jv_reg);
  auto *p_msg = new_msg<tBTA_JV_API_ENABLE>(BTA_JV_API_ENABLE_EVT);
  // The callback travels in the message and is not stored in the control block here; success
  // therefore means only that the enable was queued.
  if (p_msg != nullptr) p_msg->p_cback = p_cback;
  return post(p_msg);
}

// Registration ends on the caller's thread, so BTA_JvIsEnable turns false without waiting for the
// stack task to run the disable action.
void BTA_JvDisable(void) {
  APPL_TRACE_API("BTA_JvDisable");
  bta_sys_deregister(BTA_ID_JV);
  post_bare(BTA_JV_API_DISABLE_EVT);
}

bool BTA_JvIsEnable(void) { return bta_sys_is_register(BTA_ID_JV); }

/* ---- Device queries ---- */

tBTA_JV_STATUS BTA_JvSetDiscoverability(tBTA_JV_DISC disc_mode) {
  APPL_TRACE_API("BTA_JvSetDiscoverability");
  auto *p_msg = new_msg<tBTA_JV_API_SET_DISCOVERABILITY>(BTA_JV_API_SET_DISCOVERABILITY_EVT);
  if (p_msg != nullptr) p_msg->disc_mode = disc_mode;
  return post(p_msg);
}

tBTA_JV_DISC BTA_JvGetDiscoverability(void) { return BTM_ReadDiscoverability(nullptr, nullptr); }

// The status tells only that the request was queued; the address is not returned by this call.
tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr(void) { return post_bare(BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT); }

tBTA_JV_STATUS BTA_JvGetLocalDeviceName(void) { return post_bare(BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT); }

tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvGetRemoteDeviceName");
  return post_bd_addr(BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT, bd_addr);
}

// Has two uses. With a NULL address it returns the number of devices in the inquiry database, at
// most 40; otherwise it copies the address at `index` and returns 0, or -1 when there is none.
// With three devices known, NULL gives 3, index 2 copies the third address, and index 3 walks off
// the end and gives -1.
int32_t BTA_JvGetPreknownDevice(uint8_t *p_bd_addr, uint32_t index) {
  constexpr uint32_t kMaxResults = 40;
  tBTM_INQ_RESULTS *p_res = BTM_InqDbFirst();
  // An empty database gives -1 in both uses, so a caller asking for the count must not expect 0.
  if (p_res == nullptr) return -1;
  if (p_bd_addr == nullptr) {
    int32_t count = 0;
    for (; p_res != nullptr && count < static_cast<int32_t>(kMaxResults); p_res = BTM_InqDbNext(p_res)) ++count;
    return count;
  }
  if (index >= kMaxResults) return -1;
  for (uint32_t i = 0; i < index && p_res != nullptr; ++i) p_res = BTM_InqDbNext(p_res);
  if (p_res == nullptr) return -1;
  memcpy(p_bd_addr, p_res->remote_bd_addr, BD_ADDR_LEN);
  return 0;
}

// Hands on BTM's own pointer; no copy is made.
uint8_t *BTA_JvGetDeviceClass(void) { return BTM_ReadDeviceClass(); }

tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service) {
  auto *p_msg = new_msg<tBTA_JV_API_SET_SERVICE_CLASS>(BTA_JV_API_SET_SERVICE_CLASS_EVT);
  if (p_msg != nullptr) p_msg->service = service;
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr) {
  APPL_TRACE_API("BTA_JvSetEncryption");
  return post_bd_addr(BTA_JV_API_SET_ENCRYPTION_EVT, bd_addr);
}

bool BTA_JvIsAuthenticated(const BD_ADDR bd_addr) { return sec_flags_have(bd_addr, kSecFlagAuthenticated); }

// Either bit is enough: flags of 0x10 against the mask 0x12 give true, so a device with a known
// link key passes even when it is not authenticated now.
bool BTA_JvIsTrusted(const BD_ADDR bd_addr) {
  return sec_flags_have(bd_addr, kSecFlagAuthenticated | kSecFlagLinkKeyKnown);
}

bool BTA_JvIsAuthorized(const BD_ADDR bd_addr) { return sec_flags_have(bd_addr, kSecFlagAuthorized); }

bool BTA_JvIsEncrypted(const BD_ADDR bd_addr) {
  uint8_t bredr = 0, le = 0;
  if (!BTM_GetSecurityFlagsByTransport(bd_addr, &bredr, BT_TRANSPORT_BR_EDR)) return false;
  // The result is ignored because `le` starts at 0, so a failed query adds no bits. Encryption on
  // either transport then counts, but only for a device whose BR/EDR flags could be read.
  BTM_GetSecurityFlagsByTransport(bd_addr, &le, BT_TRANSPORT_LE);
  return ((bredr | le) & kSecFlagEncrypted) != 0;
}

uint8_t BTA_JvGetSecurityMode(void) { return BTM_GetSecurityMode(); }

/* ---- Channels, discovery and records ---- */

tBTA_JV_STATUS BTA_JvGetSCN(void) { return post_bare(BTA_JV_API_GET_SCN_EVT); }

tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn) {
  auto *p_msg = new_msg<tBTA_JV_API_FREE_SCN>(BTA_JV_API_FREE_SCN_EVT);
  if (p_msg != nullptr) p_msg->scn = scn;
  return post(p_msg);
}

// Hands out no PSM: the result is 0 for every call.
uint16_t BTA_JvGetPSM(void) { return 0; }

tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const tSDP_UUID_VAL *p_uuid_list,
                                    uint32_t user_data) {
  APPL_TRACE_API("BTA_JvStartDiscovery");
  // A search needs one UUID at least; the message holds three.
  if (num_uuid == 0 || num_uuid > BTA_JV_MAX_UUIDS || p_uuid_list == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_START_DISCOVERY>(BTA_JV_API_START_DISCOVERY_EVT);
  if (p_msg != nullptr) {
    memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
    p_msg->num_uuid = num_uuid;
    // Copies only the entries given, so the caller's list may go away on return; the unused slots
    // stay zero. Only the first UUID is later used to pick the channel, while the whole list goes
    // into the search.
    memcpy(p_msg->uuid_list, p_uuid_list, num_uuid * sizeof(tSDP_UUID_VAL));
    p_msg->num_attr = 0;
    // Comes back with the discovery event. A search that is already running is reported there as
    // BTA_JV_BUSY, not by this call's status.
    p_msg->user_data = user_data;
  }
  return post(p_msg);
}

// When a search is running and SDP accepts the cancel, the cancel event carries the user data of
// that search. This call's user data is used only when there was nothing to cancel or SDP
// declined.
tBTA_JV_STATUS BTA_JvCancelDiscovery(uint32_t user_data) {
  APPL_TRACE_API("BTA_JvCancelDiscovery");
  return post_user_data(BTA_JV_API_CANCEL_DISCOVERY_EVT, user_data);
}

tBTA_JV_STATUS BTA_JvGetServicesLength(bool inc_hdr, uint16_t *p_services_len) {
  auto *p_msg = new_msg<tBTA_JV_API_GET_SERVICES_LENGTH>(BTA_JV_API_GET_SERVICES_LENGTH_EVT);
  if (p_msg != nullptr) {
    // Only the pointer is carried, so the caller's variable must stay valid after this call has
    // returned.
    p_msg->p_services_len = p_services_len;
    p_msg->inc_hdr = inc_hdr;
  }
  return post(p_msg);
}

int32_t BTA_JvGetServicesResult(bool, uint8_t **) { return 0; }

tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid) {
  auto *p_msg = new_msg<tBTA_JV_API_SERVICE_SELECT>(BTA_JV_API_SERVICE_SELECT_EVT);
  if (p_msg != nullptr) p_msg->uuid = uuid;
  return post(p_msg);
}

// Copies the selected raw record and returns its length, or -1 when none is selected. The buffer
// must hold sel_len bytes, as no size is passed in. Starting a new discovery drops the selection,
// so read the result before then.
int32_t BTA_JvServiceResult(uint8_t *p_buffer) {
  if (bta_jv_cb.p_sel_raw_data == nullptr) return -1;
  memcpy(p_buffer, bta_jv_cb.p_sel_raw_data, static_cast<size_t>(bta_jv_cb.sel_len));
  return bta_jv_cb.sel_len;
}

tBTA_JV_STATUS BTA_JvCreateRecordByUser(uint32_t user_data) {
  APPL_TRACE_API("BTA_JvCreateRecordByUser");
  return post_user_data(BTA_JV_API_CREATE_RECORD_EVT, user_data);
}

tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t, const uint16_t *, uint8_t **, const int32_t *, int32_t) {
  return kNotBuilt;
}

tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, uint8_t *p_value, int32_t value_size) {
  auto *p_msg = new_msg<tBTA_JV_API_ADD_ATTRIBUTE>(BTA_JV_API_ADD_ATTRIBUTE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->attr_id = attr_id;
    // The value's bytes are not copied, only their address, so they must stay valid until the
    // stack task has handled the request.
    p_msg->p_value = p_value;
    p_msg->value_size = value_size;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id) {
  auto *p_msg = new_msg<tBTA_JV_API_DELETE_ATTRIBUTE>(BTA_JV_API_DELETE_ATTRIBUTE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->attr_id = attr_id;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle) {
  APPL_TRACE_API("BTA_JvDeleteRecord");
  auto *p_msg = new_msg<tBTA_JV_API_DELETE_RECORD>(BTA_JV_API_DELETE_RECORD_EVT);
  if (p_msg != nullptr) p_msg->handle = handle;
  return post(p_msg);
}

// Record ids start at 1, so id 1 reads sdp_handle[0]; a zero entry means no record. The SDP read
// happens directly on the caller's thread.
int32_t BTA_JvReadRecord(uint32_t sdp_id, uint8_t *p_data, int32_t *p_data_len) {
  if (sdp_id < 1 || sdp_id > BTA_JV_MAX_SDP_REC) return -1;
  const uint32_t handle = bta_jv_cb.sdp_handle[sdp_id - 1];
  if (handle == 0) return -1;
  return SDP_ReadRecord(handle, p_data, p_data_len);
}

/* ---- L2CAP ---- */

tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK *p_cback) {
  // A NULL callback would make the block look free to l2c_of, so it is refused before anything is
  // posted.
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_L2CAP_CONNECT>(BTA_JV_API_L2CAP_CONNECT_EVT);
  if (p_msg != nullptr) {
    p_msg->sec_mask = sec_mask;
    p_msg->role = role;
    p_msg->remote_psm = remote_psm;
    p_msg->rx_mtu = rx_mtu;
    memcpy(p_msg->peer_bd_addr, peer_bd_addr, BD_ADDR_LEN);
    p_msg->p_cback = p_cback;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle) {
  tBTA_JV_L2C_CB *p_cb = l2c_of(handle);
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_L2CAP_CLOSE>(BTA_JV_API_L2CAP_CLOSE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    // Points into the static control block, so the memory outlasts the message. The check above
    // only shows that the block was in use at the time of the call.
    p_msg->p_cb = p_cb;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK *p_cback) {
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_L2CAP_SERVER>(BTA_JV_API_L2CAP_START_SERVER_EVT);
  if (p_msg != nullptr) {
    p_msg->sec_mask = sec_mask;
    p_msg->role = role;
    p_msg->local_psm = local_psm;
    p_msg->rx_mtu = rx_mtu;
    p_msg->p_cback = p_cback;
  }
  return post(p_msg);
}

// A server is named by its PSM, not by a handle, and nothing is looked up here; success does not
// show that such a server exists.
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm) {
  auto *p_msg = new_msg<tBTA_JV_API_L2CAP_STOP_SERVER>(BTA_JV_API_L2CAP_STOP_SERVER_EVT);
  if (p_msg != nullptr) p_msg->local_psm = local_psm;
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvL2capRead(uint32_t, uint32_t, uint8_t *, uint16_t) { return kNotBuilt; }

tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t, uint32_t, uint8_t *, uint16_t) { return kNotBuilt; }

tBTA_JV_STATUS BTA_JvL2capReady(uint32_t, uint32_t *) { return kNotBuilt; }

tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len) {
  tBTA_JV_L2C_CB *p_cb = l2c_of(handle);
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_L2CAP_WRITE>(BTA_JV_API_L2CAP_WRITE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->req_id = req_id;
    p_msg->p_cb = p_cb;
    // The data is not copied: the buffer must stay valid and unchanged until the stack task has
    // dealt with the write.
    p_msg->p_data = p_data;
    p_msg->len = len;
  }
  return post(p_msg);
}

/* ---- RFCOMM ---- */

tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t user_data) {
  APPL_TRACE_API("BTA_JvRfcommConnect");
  // As for L2CAP, the callback doubles as the in-use mark of the block, so NULL cannot be
  // accepted.
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_CONNECT>(BTA_JV_API_RFCOMM_CONNECT_EVT);
  if (p_msg != nullptr) {
    p_msg->sec_mask = sec_mask;
    p_msg->role = role;
    p_msg->remote_scn = remote_scn;
    memcpy(p_msg->peer_bd_addr, peer_bd_addr, BD_ADDR_LEN);
    p_msg->p_cback = p_cback;
    p_msg->user_data = user_data;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle, uint32_t user_data) {
  APPL_TRACE_API("BTA_JvRfcommClose");
  RfcConn conn;
  if (!rfc_conn_of(handle, true, &conn)) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_CLOSE>(BTA_JV_API_RFCOMM_CLOSE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->p_cb = conn.p_cb;
    p_msg->p_pcb = pcb_of(conn);
    p_msg->user_data = user_data;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t local_scn, uint8_t max_session,
                                       tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t user_data) {
  APPL_TRACE_API("BTA_JvRfcommStartServer");
  if (p_cback == nullptr) return BTA_JV_FAILURE;
  // The session count is brought into 1..BTA_JV_MAX_RFC_SR_SESSION, the size of a block's rfc_hdl
  // array, and not refused: 0 becomes 1, and 9 becomes 7.
  if (max_session == 0) max_session = 1;
  if (max_session > BTA_JV_MAX_RFC_SR_SESSION) {
    APPL_TRACE_DEBUG("max_session is too big. use max (%d)", BTA_JV_MAX_RFC_SR_SESSION);
    max_session = BTA_JV_MAX_RFC_SR_SESSION;
  }
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_SERVER>(BTA_JV_API_RFCOMM_START_SERVER_EVT);
  if (p_msg != nullptr) {
    p_msg->sec_mask = sec_mask;
    p_msg->role = role;
    p_msg->local_scn = local_scn;
    p_msg->max_session = max_session;
    p_msg->p_cback = p_cback;
    p_msg->user_data = user_data;
  }
  return post(p_msg);
}

// Unlike BTA_JvRfcommClose, this passes the handle on unchecked, so a wrong one still gets
// BTA_JV_SUCCESS.
tBTA_JV_STATUS BTA_JvRfcommStopServer(uint32_t handle, uint32_t user_data) {
  APPL_TRACE_API("BTA_JvRfcommStopServer");
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_STOP_SERVER>(BTA_JV_API_RFCOMM_STOP_SERVER_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->user_data = user_data;
  }
  return post(p_msg);
}

tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len) {
  RfcConn conn;
  if (!rfc_conn_of(handle, true, &conn)) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_READ>(BTA_JV_API_RFCOMM_READ_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->req_id = req_id;
    // The address of the caller's buffer, which must stay valid after the call returns, until the
    // stack task has handled the read.
    p_msg->p_data = p_data;
    p_msg->len = len;
    p_msg->p_cb = conn.p_cb;
    p_msg->p_pcb = pcb_of(conn);
  }
  return post(p_msg);
}

// Works without a callback on the block, unlike the other RFCOMM calls. 0xFFFF stands for no port,
// as real port handles here are 1..30.
uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle) {
  RfcConn conn;
  return rfc_conn_of(handle, false, &conn) ? conn.port_handle : 0xFFFF;
}

tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t *p_data_size) {
  *p_data_size = 0;
  RfcConn conn;
  uint16_t size = 0;
  // Asks RFCOMM on the caller's thread and posts nothing. The lookup must come first, since it
  // fills the port handle; after a failure of either step the caller's size stays at the 0 set on
  // entry, so p_data_size may not be NULL.
  if (!rfc_conn_of(handle, true, &conn) || PORT_GetRxQueueCnt(conn.port_handle, &size) != PORT_SUCCESS)
    return BTA_JV_FAILURE;
  *p_data_size = size;
  return BTA_JV_SUCCESS;
}

// Neither data nor a length travels in this message, unlike in BTA_JvL2capWrite; it names only the
// connection and the request.
tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id) {
  RfcConn conn;
  if (!rfc_conn_of(handle, true, &conn)) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_RFCOMM_WRITE>(BTA_JV_API_RFCOMM_WRITE_EVT);
  if (p_msg != nullptr) {
    p_msg->handle = handle;
    p_msg->req_id = req_id;
    p_msg->p_cb = conn.p_cb;
    p_msg->p_pcb = pcb_of(conn);
  }
  return post(p_msg);
}

/* ---- Power modes ---- */

tBTA_JV_STATUS BTA_JvSetPmProfile(uint32_t handle, tBTA_JV_PM_ID app_id, tBTA_JV_CONN_STATE init_st) {
  APPL_TRACE_API("BTA_JvSetPmProfile handle:0x%x, app_id:%d", static_cast<unsigned>(handle), app_id);
  auto *p_msg = new_msg<tBTA_JV_API_SET_PM_PROFILE>(BTA_JV_API_SET_PM_PROFILE_EVT);
  if (p_msg != nullptr) {
    // Passed on without a lookup, so success here does not mean that the handle names a
    // connection.
    p_msg->handle = handle;
    p_msg->app_id = app_id;
    p_msg->init_st = init_st;
  }
  return post(p_msg);
}

tBTA_JV_STATUS bta_jv_set_pm_conn_state(tBTA_JV_PM_CB *p_cb, tBTA_JV_CONN_STATE state) {
  // A connection without a power-mode block has a NULL link, so callers can pass that link as it
  // is and get BTA_JV_FAILURE with nothing posted.
  if (p_cb == nullptr) return BTA_JV_FAILURE;
  auto *p_msg = new_msg<tBTA_JV_API_PM_STATE_CHANGE>(BTA_JV_API_PM_STATE_CHANGE_EVT);
  if (p_msg != nullptr) {
    p_msg->p_cb = p_cb;
    p_msg->state = state;
  }
  return post(p_msg);
}

}  // extern "C"
