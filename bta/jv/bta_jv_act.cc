// The socket service layer's actions on the stack task: the device queries,
// the records, the L2CAP requests (which do nothing), and the RFCOMM
// clients and servers with their port callbacks and data call-out.
#include <string.h>

#include "bta_jv_co.h"
#include "bta_jv_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "port_api.h"
#include "utl.h"

namespace {

// Both the client and the server path register their security id against this PSM, since RFCOMM
// channels all share one L2CAP PSM and the channel number tells the services apart.
constexpr uint16_t kRfcommPsm = 3;
// Only the client passes this UUID to RFCOMM_CreateConnection; the listening ports pass their
// security id in that argument.
constexpr uint16_t kSerialPortUuid = 0x1101;
// Received data, transmit queue empty, flow-control change and state.
constexpr uint32_t kPortEventMask = PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS;
// The flow-control type of every port's line settings: RTR in and out.
constexpr uint8_t kPortFlowControl = 0x0C;

// Events that arise before bta_jv_enable has stored a callback are dropped without a log.
void dm_event(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data) {
  if (bta_jv_cb.p_dm_cback != nullptr) bta_jv_cb.p_dm_cback(event, p_data, user_data);
}

}  // namespace

extern "C" {

/* ---- Security service ids ---- */

uint8_t bta_jv_alloc_sec_id(void) {
  // Slot i can only ever hold BTA_JV_FIRST_SERVICE_ID + i, and 0 marks it free, so the lowest free
  // id is handed out first. A return of 0 means that every slot is taken, and callers must test
  // for it.
  for (int i = 0; i < BTA_JV_NUM_SERVICE_ID; ++i) {
    if (bta_jv_cb.sec_id[i] == 0) {
      bta_jv_cb.sec_id[i] = static_cast<uint8_t>(BTA_JV_FIRST_SERVICE_ID + i);
      return bta_jv_cb.sec_id[i];
    }
  }
  return 0;
}

// Takes a pointer so that the holder's copy is cleared along with the table slot, which makes a
// second call with the same variable harmless. An id outside the table's range is cleared in the
// caller's variable and otherwise ignored.
void bta_jv_free_sec_id(uint8_t *p_sec_id) {
  const uint8_t sec_id = *p_sec_id;
  *p_sec_id = 0;
  if (sec_id >= BTA_JV_FIRST_SERVICE_ID && sec_id < BTA_JV_FIRST_SERVICE_ID + BTA_JV_NUM_SERVICE_ID) {
    BTM_SecClrService(sec_id);
    bta_jv_cb.sec_id[sec_id - BTA_JV_FIRST_SERVICE_ID] = 0;
  }
}

/* ---- Module and device queries ---- */

void bta_jv_enable(tBTA_JV_MSG *p_data) {
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  // Must be stored before the event below, which goes out through this very callback. A later
  // enable replaces the earlier callback.
  bta_jv_cb.p_dm_cback = p_data->enable.p_cback;
  dm_event(BTA_JV_ENABLE_EVT, &evt, 0);
}

void bta_jv_disable(tBTA_JV_MSG *) { APPL_TRACE_ERROR("bta_jv_disable not used"); }

void bta_jv_set_discoverability(tBTA_JV_MSG *p_data) {
  tBTA_JV evt{};
  // Read before the change is tried, so that a refusal can report the mode that was in force
  // before the request.
  const uint16_t before = BTM_ReadDiscoverability(nullptr, nullptr);
  if (BTM_SetDiscoverability(p_data->set_discoverability.disc_mode, 0, 0) == BTM_SUCCESS) {
    evt.set_discover = {BTA_JV_SUCCESS, p_data->set_discoverability.disc_mode};
  } else {
    evt.set_discover = {BTA_JV_FAILURE, before};
  }
  dm_event(BTA_JV_SET_DISCOVER_EVT, &evt, 0);
}

namespace {

void local_addr_cback(void *p_addr) {
  tBTA_JV evt{};
  // The event is zeroed first, so a NULL address is reported as 00:00:00:00:00:00 and the event is
  // still sent.
  if (p_addr != nullptr) memcpy(evt.bd_addr, p_addr, BD_ADDR_LEN);
  dm_event(BTA_JV_LOCAL_ADDR_EVT, &evt, 0);
}

void remote_name_cback(void *p_name) {
  tBTA_JV evt{};
  evt.p_rem_name = static_cast<tBTM_REMOTE_DEV_NAME *>(p_name);
  dm_event(BTA_JV_REMOTE_NAME_EVT, &evt, 0);
}

void encryption_cback(const BD_ADDR bd_addr, tBT_TRANSPORT, void *, tBTM_RESULT result) {
  tBTA_JV evt{};
  // Results 0 to 2 pass through unchanged as the event's status; anything larger, 5 for example,
  // becomes BTA_JV_FAILURE.
  evt.set_encrypt.status = result > 2 ? BTA_JV_FAILURE : result;
  memcpy(evt.set_encrypt.bd_addr, bd_addr, BD_ADDR_LEN);
  dm_event(BTA_JV_SET_ENCRYPTION_EVT, &evt, 0);
}

}  // namespace

void bta_jv_get_local_device_addr(tBTA_JV_MSG *) { BTM_ReadLocalDeviceAddr(local_addr_cback); }

void bta_jv_get_local_device_name(tBTA_JV_MSG *) {
  tBTA_JV evt{};
  char *p_name = nullptr;
  BTM_ReadLocalDeviceName(&p_name);
  evt.p_name = p_name;
  dm_event(BTA_JV_LOCAL_NAME_EVT, &evt, 0);
}

void bta_jv_get_remote_device_name(tBTA_JV_MSG *p_data) {
  // The name itself arrives later through remote_name_cback. If the request does not start, this
  // function only logs it and sends no event.
  const tBTM_RESULT result = BTM_ReadRemoteDeviceName(p_data->bd_addr.bd_addr, remote_name_cback, BT_TRANSPORT_BR_EDR);
  if (result != BTM_CMD_STARTED) APPL_TRACE_WARNING("bta_jv_get_remote_device_name: not started (%d)", result);
}

void bta_jv_set_service_class(tBTA_JV_MSG *p_data) {
  tBTA_UTL_COD cod{};
  // The request holds the service bits in their place within the whole class of device, while the
  // record wants them moved down by 8: 0x200000 becomes 0x2000. Major and minor stay 0 and are not
  // applied, because the command names the service class only.
  cod.service = static_cast<uint16_t>(p_data->set_service_class.service >> 8);
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
}

void bta_jv_set_encryption(tBTA_JV_MSG *p_data) {
  BTM_SetEncryption(p_data->bd_addr.bd_addr, BT_TRANSPORT_BR_EDR, encryption_cback, nullptr);
}

void bta_jv_get_scn(tBTA_JV_MSG *) {}

void bta_jv_free_scn(tBTA_JV_MSG *p_data) {
  const uint8_t scn = p_data->free_scn.scn;
  // Channel n is kept at index n - 1. Only a channel marked in the table is given back, and the
  // mark is cleared first, so freeing the same channel twice reaches BTM once.
  if (scn > 0 && scn <= BTA_JV_MAX_SCN && bta_jv_cb.scn[scn - 1]) {
    bta_jv_cb.scn[scn - 1] = 0;
    BTM_FreeSCN(scn);
  }
}

/* ---- Records ---- */

void bta_jv_get_services_length(tBTA_JV_MSG *) {}
void bta_jv_service_select(tBTA_JV_MSG *) {}

void bta_jv_create_record(tBTA_JV_MSG *p_data) {
  tBTA_JV evt{};
  evt.create_rec = {BTA_JV_SUCCESS, 0};
  // The one device event here that carries the requester's user data; the others pass 0.
  dm_event(BTA_JV_CREATE_RECORD_EVT, &evt, p_data->user_data.user_data);
}

void bta_jv_update_record(tBTA_JV_MSG *) {}
void bta_jv_add_attribute(tBTA_JV_MSG *) {}
void bta_jv_delete_attribute(tBTA_JV_MSG *) {}

// Handle 0 would delete every record.
void bta_jv_delete_record(tBTA_JV_MSG *p_data) {
  if (p_data->delete_record.handle != 0) SDP_DeleteRecord(p_data->delete_record.handle);
}

/* ---- L2CAP ---- */

void bta_jv_l2cap_connect(tBTA_JV_MSG *) {}
void bta_jv_l2cap_close(tBTA_JV_MSG *) {}
void bta_jv_l2cap_start_server(tBTA_JV_MSG *) {}
void bta_jv_l2cap_stop_server(tBTA_JV_MSG *) {}
void bta_jv_l2cap_read(tBTA_JV_MSG *) {}
void bta_jv_l2cap_write(tBTA_JV_MSG *) {}

// Odd, bit 8 clear, and not a PSM of a registered profile.
bool bta_jv_check_psm(uint16_t psm) {
  // L2CAP requires the lowest bit of a PSM to be set and the lowest bit of its upper byte to be
  // clear. 0x1001 passes, while 0x1002 (even) and 0x1101 (bit 8 set) are refused.
  if ((psm & 0x0001) == 0 || (psm & 0x0100) != 0) return false;
  // Values above 0x0019 are accepted without asking which modules are registered; only the low
  // ones are checked below.
  if (psm > 0x0019) return true;
  switch (psm) {
    case 0x0001:  // SDP
    case 0x0003:  // RFCOMM
      return false;
    case 0x0005:  // TCS
    case 0x0007:
      return !bta_sys_is_register(9) && !bta_sys_is_register(21);
    case 0x000F:  // BNEP
      return !bta_sys_is_register(14);
    case 0x0011:  // HID
    case 0x0013:
      return !bta_sys_is_register(20) || !bta_sys_is_register(23);
    case 0x0017:  // AVCTP
    case 0x0019:  // AVDTP
      return !bta_sys_is_register(18) && !bta_sys_is_register(19);
    default:  // 9, 11, 13, 21 and any other below 25
      return true;
  }
}

/* ---- RFCOMM blocks and ports ---- */

tBTA_JV_PCB *bta_jv_rfc_port_to_pcb(uint16_t port_handle) {
  // Port handles run from 1 to BTA_JV_MAX_RFC_CONN and index port_cb directly, handle n at slot n
  // - 1. A slot whose own handle is 0 is not in use, so a late callback for a released port gets
  // nullptr here.
  if (port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) return nullptr;
  tBTA_JV_PCB *p_pcb = &bta_jv_cb.port_cb[port_handle - 1];
  return p_pcb->handle != 0 ? p_pcb : nullptr;
}

tBTA_JV_RFC_CB *bta_jv_rfc_port_to_cb(uint16_t port_handle) {
  const tBTA_JV_PCB *p_pcb = bta_jv_rfc_port_to_pcb(port_handle);
  const uint32_t handle = p_pcb != nullptr ? p_pcb->handle : 0;
  // The low 7 bits of a connection's handle are the block's index plus one, and the bits from 8 up
  // are the session. 0x0203 therefore gives index 2. If the low bits are 0, the unsigned
  // subtraction wraps to a huge value, which the range test also rejects.
  const uint32_t hi = (handle & 0x7F) - 1;
  if (handle == 0 || hi >= BTA_JV_MAX_RFC_CONN) {
    APPL_TRACE_WARNING("bta_jv_rfc_port_to_cb(port_handle:0x%x):jv handle:0x%x not FOUND", port_handle,
                       static_cast<unsigned>(handle));
    return nullptr;
  }
  return &bta_jv_cb.rfc_cb[hi];
}

// Takes the first free block and binds the port to it as session 0. The caller still has to set
// the state, user data, security id, channel and callback; until p_cback is set, the port
// callbacks return without reporting anything.
tBTA_JV_RFC_CB *bta_jv_alloc_rfc_cb(uint16_t port_handle, tBTA_JV_PCB **pp_pcb) {
  *pp_pcb = nullptr;
  if (port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) return nullptr;
  for (int i = 0; i < BTA_JV_MAX_RFC_CONN; ++i) {
    tBTA_JV_RFC_CB *p_cb = &bta_jv_cb.rfc_cb[i];
    if (p_cb->handle != 0) continue;
    // Storing i + 1 keeps the low 7 bits from being 0, the value that the lookups treat as naming
    // no block.
    p_cb->handle = static_cast<uint8_t>(BTA_JV_RFCOMM_MASK | (i + 1));
    // One session is the client's case; bta_jv_rfcomm_start_server raises the limit afterwards.
    p_cb->max_sess = 1;
    p_cb->curr_sess = 1;
    for (uint16_t &h : p_cb->rfc_hdl) jv_write(h, uint16_t{0});
    jv_write(p_cb->rfc_hdl[0], port_handle);
    tBTA_JV_PCB *p_pcb = &bta_jv_cb.port_cb[port_handle - 1];
    p_pcb->handle = p_cb->handle;
    p_pcb->port_handle = port_handle;
    p_pcb->cong = 0;
    *pp_pcb = p_pcb;
    return p_cb;
  }
  APPL_TRACE_ERROR("bta_jv_alloc_rfc_cb: port_handle:%d, ctrl block exceeds limit:%d", port_handle,
                   BTA_JV_MAX_RFC_CONN);
  return nullptr;
}

// Releases one connection, and the block too when it was the last. The port's state picks the
// RFCOMM call: a listening port is removed as a server, an open or opening one as a connection.
tBTA_JV_STATUS bta_jv_free_rfc_cb(tBTA_JV_RFC_CB *p_cb, tBTA_JV_PCB *p_pcb) {
  if (p_cb == nullptr || p_pcb == nullptr) {
    APPL_TRACE_ERROR("bta_jv_free_sr_rfc_cb, p_cb or p_pcb cannot be null");
    return BTA_JV_FAILURE;
  }
  // A released block holds -1 here, so releasing it again succeeds and does nothing.
  if (p_cb->curr_sess <= 0) return BTA_JV_SUCCESS;
  tBTA_JV_STATUS status = BTA_JV_SUCCESS;
  int removed = PORT_SUCCESS;
  switch (p_pcb->state) {
    case BTA_JV_ST_CL_CLOSING:
    case BTA_JV_ST_SR_CLOSING:
      APPL_TRACE_WARNING("bta_jv_free_sr_rfc_cb: return on closing, port state:%d, scn:%d, p_pcb:%p, user_data:%p",
                         p_pcb->state, p_cb->scn, static_cast<void *>(p_pcb),
                         reinterpret_cast<void *>(static_cast<uintptr_t>(p_pcb->user_data)));
      // A release of this port is already under way further up the call stack, for instance when a
      // close event's handler asks for a close again. The outer call finishes the clearing.
      return BTA_JV_FAILURE;
    case BTA_JV_ST_SR_LISTEN:
      // Set before the RFCOMM call, because a management callback that runs inside that call reads
      // this state to report a close this side asked for. The port's handle must also still be in
      // place then, or the callback would not find its block.
      p_pcb->state = BTA_JV_ST_SR_CLOSING;
      removed = RFCOMM_RemoveServer(p_pcb->port_handle);
      break;
    case BTA_JV_ST_SR_OPEN:
      p_pcb->state = BTA_JV_ST_SR_CLOSING;
      removed = RFCOMM_RemoveConnection(p_pcb->port_handle);
      break;
    case BTA_JV_ST_CL_OPENING:
    case BTA_JV_ST_CL_OPEN:
      p_pcb->state = BTA_JV_ST_CL_CLOSING;
      removed = RFCOMM_RemoveConnection(p_pcb->port_handle);
      break;
    // Any other state asks RFCOMM for nothing and returns a failure, but the records below are
    // cleared all the same.
    default:
      APPL_TRACE_WARNING("bta_jv_free_sr_rfc_cb(): failed, ignore port state:%d, scn:%d, p_pcb:%p", p_pcb->state,
                         p_cb->scn, static_cast<void *>(p_pcb));
      status = BTA_JV_FAILURE;
      break;
  }
  if (removed != PORT_SUCCESS) {
    APPL_TRACE_ERROR("bta_jv_free_rfc_cb: port handle:%d not removed (%d)", p_pcb->port_handle, removed);
    status = BTA_JV_FAILURE;
  }
  // The port's record goes whatever RFCOMM said.
  p_pcb->port_handle = 0;
  p_pcb->state = BTA_JV_ST_NONE;
  // This and the session lookup below need the port's handle, so both must come before it is set
  // to 0.
  bta_jv_free_set_pm_profile_cb(p_pcb->handle);
  p_pcb->cong = 0;
  p_pcb->user_data = 0;
  // Bits 8 to 15 are the session: a handle of 0x0283 clears rfc_hdl[2]. The slot can then be taken
  // by a new listening port.
  const uint32_t si = (p_pcb->handle >> 8) & 0xFF;
  if (si < BTA_JV_MAX_RFC_SR_SESSION) jv_write(p_cb->rfc_hdl[si], uint16_t{0});
  p_pcb->handle = 0;
  --p_cb->curr_sess;
  // The last connection gives back the security id and the callback. Clearing the handle makes the
  // block available to bta_jv_alloc_rfc_cb, and -1 makes a repeated release a no-op.
  if (p_cb->curr_sess == 0) {
    p_cb->scn = 0;
    bta_jv_free_sec_id(&p_cb->sec_id);
    jv_write(p_cb->p_cback, static_cast<tBTA_JV_RFCOMM_CBACK *>(nullptr));
    p_cb->handle = 0;
    p_cb->curr_sess = -1;
  }
  return status;
}

namespace {

// The first port of the 30 whose connection names a block and whose user
// data is `user_data`.
bool find_rfc_pcb(uint32_t user_data, tBTA_JV_RFC_CB **pp_cb, tBTA_JV_PCB **pp_pcb) {
  // Ports are searched in order of their handles, so if two share the same user data the lower
  // port handle wins. Callers must keep user data distinct to reach a particular port.
  for (tBTA_JV_PCB &pcb : bta_jv_cb.port_cb) {
    const uint32_t index = pcb.handle & 0x7F;
    if (index == 0 || pcb.user_data != user_data) continue;
    if (index > BTA_JV_MAX_RFC_CONN) continue;
    *pp_pcb = &pcb;
    *pp_cb = &bta_jv_cb.rfc_cb[index - 1];
    return true;
  }
  APPL_TRACE_WARNING("find_rfc_pcb: cannot find rfc_cb from user data:%d", static_cast<int>(user_data));
  return false;
}

// The event of a closed or failed port: status, the code, the block's
// handle, async 0 for a close this side asked for.
tBTA_JV rfc_close_evt(tBTA_JV_STATUS status, uint32_t code, uint32_t handle, uint8_t async) {
  tBTA_JV evt{};
  evt.rfc_close = {status, code, handle, async};
  return evt;
}

void port_event_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_RFC_CB *p_cb = bta_jv_rfc_port_to_cb(port_handle);
  tBTA_JV_PCB *p_pcb = bta_jv_rfc_port_to_pcb(port_handle);
  if (p_cb == nullptr || p_pcb == nullptr || p_cb->p_cback == nullptr) return;
  tBTA_JV evt{};
  if (code & PORT_EV_RXCHAR) {
    evt.data_ind.handle = p_cb->handle;
    p_cb->p_cback(BTA_JV_RFCOMM_DATA_IND_EVT, &evt, p_pcb->user_data);
  }
  if (code & PORT_EV_FC) {
    // PORT_EV_FC says that flow control changed, and PORT_EV_FCS gives the new state. Both bits
    // together mean sending may go on (cong 0); PORT_EV_FC alone means the port is congested (cong
    // 1), and bta_jv_rfcomm_write then holds back.
    p_pcb->cong = (code & PORT_EV_FCS) ? 0 : 1;
    evt.rfc_cong = {BTA_JV_SUCCESS, p_cb->handle, p_pcb->cong};
    p_cb->p_cback(BTA_JV_RFCOMM_CONG_EVT, &evt, p_pcb->user_data);
  }
  // The counterpart of bta_jv_pm_conn_busy in bta_jv_rfcomm_write: the link counts as idle once
  // the transmit queue has drained.
  if (code & PORT_EV_TXEMPTY) bta_jv_pm_conn_idle(p_pcb->p_pm_cb);
}

void bta_jv_port_event_cl_cback(uint32_t code, uint16_t port_handle) { port_event_cback(code, port_handle); }
void bta_jv_port_event_sr_cback(uint32_t code, uint16_t port_handle) { port_event_cback(code, port_handle); }

// What every port this layer opens gets; the data call-out is set apart,
// where the port's kind wants it.
void set_up_port(uint16_t port_handle, bool is_server) {
  PORT_SetEventCallback(port_handle, is_server ? bta_jv_port_event_sr_cback : bta_jv_port_event_cl_cback);
  PORT_SetEventMask(port_handle, kPortEventMask);
  // The settings are read, changed in one field and written back, so the port's other line
  // settings survive. If they cannot be read, the port keeps its flow control as it was.
  tPORT_LINE_PARAMS params{};
  if (PORT_GetState(port_handle, &params) == PORT_SUCCESS) {
    params.fc_type = kPortFlowControl;
    PORT_SetState(port_handle, &params);
  }
  if (is_server) PORT_ClearKeepHandleFlag(port_handle);
}

// Runs on each change of a client port's connection. PORT_SUCCESS means it is open; every other
// code is reported as a close. The port's record is not released here: that takes a close request
// and bta_jv_free_rfc_cb.
void bta_jv_port_mgmt_cl_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_RFC_CB *p_cb = bta_jv_rfc_port_to_cb(port_handle);
  tBTA_JV_PCB *p_pcb = bta_jv_rfc_port_to_pcb(port_handle);
  if (p_cb == nullptr || p_pcb == nullptr || p_cb->p_cback == nullptr) return;
  APPL_TRACE_DEBUG("bta_jv_port_mgmt_cl_cback code=%d, port_handle:%d, handle:%d", static_cast<int>(code),
                   port_handle, p_cb->handle);
  BD_ADDR rem_bda = {};
  uint16_t lcid = 0;
  PORT_CheckConnection(port_handle, rem_bda, &lcid);
  if (code == PORT_SUCCESS) {
    p_pcb->state = BTA_JV_ST_CL_OPEN;
    tBTA_JV evt{};
    evt.rfc_open.status = BTA_JV_SUCCESS;
    evt.rfc_open.handle = p_cb->handle;
    memcpy(evt.rfc_open.rem_bda, rem_bda, BD_ADDR_LEN);
    p_cb->p_cback(BTA_JV_RFCOMM_OPEN_EVT, &evt, p_pcb->user_data);
    return;
  }
  // The client's close event has the status BTA_JV_FAILURE either way, so async is what tells a
  // requested close (0) from a lost or failed connection (1).
  const uint8_t async = p_pcb->state == BTA_JV_ST_CL_CLOSING ? 0 : 1;
  tBTA_JV evt = rfc_close_evt(BTA_JV_FAILURE, code, p_cb->handle, async);
  p_cb->p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt, p_pcb->user_data);
}

// Declared ahead because the two functions need each other: this callback adds a listening port,
// and the new port is created with this same callback.
void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle);

// The outcome of adding a listening port after a connection connected.
enum class AddListen { kAdded, kMismatch, kNoRoom };

// Walks the server's connections: the connected one moves from listening
// to open; any other listening one is a mismatch. With room and no
// mismatch, a new listening port takes the first free connection.
AddListen bta_jv_add_rfc_port(tBTA_JV_RFC_CB *p_cb, tBTA_JV_PCB *p_pcb_open, tBTA_JV_PCB **pp_new) {
  *pp_new = nullptr;
  int used = 0, listen = 0, free_si = -1;
  bool mismatch = false;
  // The requested limit may exceed the size of rfc_hdl, so the walk is capped at the array's
  // length.
  const int max_sess = p_cb->max_sess < BTA_JV_MAX_RFC_SR_SESSION ? p_cb->max_sess : BTA_JV_MAX_RFC_SR_SESSION;
  for (int si = 0; si < max_sess; ++si) {
    const uint16_t port_handle = p_cb->rfc_hdl[si];
    if (port_handle == 0) {
      if (free_si < 0) free_si = si;
      continue;
    }
    ++used;
    tBTA_JV_PCB *p_pcb = &bta_jv_cb.port_cb[port_handle - 1];
    if (p_pcb->state != BTA_JV_ST_SR_LISTEN) continue;
    ++listen;
    if (p_pcb == p_pcb_open) {
      APPL_TRACE_DEBUG("bta_jv_add_rfc_port, port_handle:%d, change the listen port to open state", port_handle);
      // The port is still counted in `listen` above although it is open from here on. The change
      // stays even if the walk ends in a mismatch or without room.
      p_pcb->state = BTA_JV_ST_SR_OPEN;
    } else {
      APPL_TRACE_ERROR(
          "bta_jv_add_rfc_port, open pcb not matching listen one,listen count:%d, listen pcb handle:%d, open pcb:%d",
          listen, port_handle, p_pcb_open->port_handle);
      mismatch = true;
    }
  }
  if (mismatch) return AddListen::kMismatch;
  // `listen` must be exactly 1, the port that has just connected. With max_sess 3 and only session
  // 0 in use, used is 1, listen is 1 and free_si is 1, so a new port is added as session 1. With
  // max_sess 1, used already equals the limit and nothing is added.
  if (used >= max_sess || listen != 1 || free_si < 0) return AddListen::kNoRoom;
  uint16_t port_handle = 0;
  // Uses the server's own security id and channel, so the next client connects to the same
  // service.
  if (RFCOMM_CreateConnection(p_cb->sec_id, p_cb->scn, true, BTA_JV_DEF_RFC_MTU, bd_addr_any, &port_handle,
                              bta_jv_port_mgmt_sr_cback) != PORT_SUCCESS ||
      port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) {
    APPL_TRACE_ERROR("bta_jv_add_rfc_port, RFCOMM_CreateConnection failed");
    return AddListen::kNoRoom;
  }
  // Counted here so that each release in bta_jv_free_rfc_cb has a matching count; the block is
  // freed only when this falls to 0.
  ++p_cb->curr_sess;
  tBTA_JV_PCB *p_pcb = &bta_jv_cb.port_cb[port_handle - 1];
  p_pcb->state = BTA_JV_ST_SR_LISTEN;
  p_pcb->port_handle = port_handle;
  p_pcb->cong = 0;
  p_pcb->p_pm_cb = nullptr;
  // A provisional value: the server callback's return value replaces it once the open event has
  // been handled.
  p_pcb->user_data = p_pcb_open->user_data;
  set_up_port(port_handle, true);
  PORT_SetDataCOCallback(port_handle, bta_jv_port_data_co_cback);
  // The session goes above the block's handle, so session 2 adds 0x0200. Until this line a fresh
  // port has handle 0 and its callbacks find no record.
  p_pcb->handle = p_cb->handle | static_cast<uint32_t>(free_si << 8);
  jv_write(p_cb->rfc_hdl[free_si], port_handle);
  APPL_TRACE_DEBUG("bta_jv_add_rfc_port: p_cb->handle:0x%x, curr_sess:%d", static_cast<unsigned>(p_pcb->handle),
                   p_cb->curr_sess);
  *pp_new = p_pcb;
  return AddListen::kAdded;
}

void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_RFC_CB *p_cb = bta_jv_rfc_port_to_cb(port_handle);
  tBTA_JV_PCB *p_pcb = bta_jv_rfc_port_to_pcb(port_handle);
  if (p_cb == nullptr || p_pcb == nullptr || p_cb->p_cback == nullptr) {
    APPL_TRACE_ERROR("bta_jv_port_mgmt_sr_cback, p_cb:%p, p_cb->p_cback%p", static_cast<void *>(p_cb),
                     p_cb != nullptr ? reinterpret_cast<void *>(p_cb->p_cback) : nullptr);
    return;
  }
  APPL_TRACE_DEBUG("bta_jv_port_mgmt_sr_cback code=%d, port_handle:0x%x, handle:0x%x, p_pcb:%p, user:%d",
                   static_cast<int>(code), port_handle, p_cb->handle, static_cast<void *>(p_pcb),
                   static_cast<int>(p_pcb->user_data));
  BD_ADDR rem_bda = {};
  uint16_t lcid = 0;
  PORT_CheckConnection(port_handle, rem_bda, &lcid);
  if (code == PORT_SUCCESS) {
    tBTA_JV evt{};
    evt.rfc_srv_open.status = BTA_JV_SUCCESS;
    evt.rfc_srv_open.handle = p_pcb->handle;
    memcpy(evt.rfc_srv_open.rem_bda, rem_bda, BD_ADDR_LEN);
    tBTA_JV_PCB *p_new = nullptr;
    // Must run before the open event, which has to name the new listening connection. It also
    // moves the connected port from listening to open.
    const AddListen added = bta_jv_add_rfc_port(p_cb, p_pcb, &p_new);
    if (added == AddListen::kAdded) {
      evt.rfc_srv_open.new_listen_handle = p_new->handle;
      // The callback's return value becomes the user data of the new listening port, while the
      // connected port keeps the old one. From then on the two can be told apart by the lookup
      // that close requests use.
      p_new->user_data = p_cb->p_cback(BTA_JV_RFCOMM_SRV_OPEN_EVT, &evt, p_pcb->user_data);
      APPL_TRACE_DEBUG("PORT_SUCCESS: curr_sess:%d, max_sess:%d", p_cb->curr_sess, p_cb->max_sess);
      return;
    }
    // A server with connections to spare that cannot listen again accepts
    // this one and names no listening connection: no other connection's
    // user data is replaced. A one-connection server refuses it.
    if (added == AddListen::kNoRoom && p_cb->max_sess > 1) {
      evt.rfc_srv_open.new_listen_handle = 0;
      p_cb->p_cback(BTA_JV_RFCOMM_SRV_OPEN_EVT, &evt, p_pcb->user_data);
      APPL_TRACE_WARNING("PORT_SUCCESS: no listening port left, curr_sess:%d, max_sess:%d", p_cb->curr_sess,
                         p_cb->max_sess);
      return;
    }
  }
  // Closed, failed, or not accepted.
  p_pcb->cong = 0;
  // Names the block's handle, not the connection's as the open event does. A one-connection server
  // that just connected also gets here: its state is open, not closing, so the event carries
  // BTA_JV_FAILURE, the code PORT_SUCCESS and async 1.
  tBTA_JV evt = p_pcb->state == BTA_JV_ST_SR_CLOSING ? rfc_close_evt(BTA_JV_SUCCESS, code, p_cb->handle, 0)
                                                     : rfc_close_evt(BTA_JV_FAILURE, code, p_cb->handle, 1);
  p_cb->p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt, p_pcb->user_data);
}

}  // namespace

// What p_buf points to depends on the type: a GKI buffer starting with BT_HDR for incoming data,
// an int to receive a size, or `len` bytes of room to fill with outgoing data.
bool bta_jv_port_data_co_cback(uint16_t port_handle, uint8_t *p_buf, uint16_t len, int type) {
  tBTA_JV_PCB *p_pcb = bta_jv_rfc_port_to_pcb(port_handle);
  if (p_pcb == nullptr) {
    // An incoming buffer is ours whatever we answer.
    if (type == DATA_CO_CALLBACK_TYPE_INCOMING) GKI_freebuf(p_buf);
    return false;
  }
  switch (type) {
    case DATA_CO_CALLBACK_TYPE_INCOMING:
      return bta_co_rfc_data_incoming(p_pcb->user_data, reinterpret_cast<BT_HDR *>(p_buf)) != 0;
    case DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE:
      return bta_co_rfc_data_outgoing_size(p_pcb->user_data, reinterpret_cast<int *>(p_buf));
    case DATA_CO_CALLBACK_TYPE_OUTGOING:
      return bta_co_rfc_data_outgoing(p_pcb->user_data, p_buf, len);
    default:
      APPL_TRACE_ERROR("unknown callout type:%d", type);
      return false;
  }
}

/* ---- RFCOMM requests ---- */

void bta_jv_rfcomm_connect(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_CONNECT &cc = p_data->rfcomm_connect;
  tBTA_JV evt{};
  // Starts as a failure and turns into success only after every step has worked, so all paths
  // share the one report and clean-up at the end.
  evt.rfc_cl_init = {BTA_JV_FAILURE, 0, 0, 1};
  uint8_t sec_id = bta_jv_alloc_sec_id();
  uint16_t port_handle = 0;
  if (sec_id == 0 || !BTM_SetSecurityLevel(true, "", sec_id, cc.sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                                           cc.remote_scn)) {
    APPL_TRACE_ERROR("sec_id:%d is zero or BTM_SetSecurityLevel failed, remote_scn:%d", sec_id, cc.remote_scn);
  } else if (RFCOMM_CreateConnection(kSerialPortUuid, cc.remote_scn, false, BTA_JV_DEF_RFC_MTU, cc.peer_bd_addr,
                                     &port_handle, bta_jv_port_mgmt_cl_cback) != PORT_SUCCESS) {
    APPL_TRACE_ERROR("bta_jv_rfcomm_connect, RFCOMM_CreateConnection failed");
    // Keeps the clean-up below from removing a port that was never created. When only the control
    // block is lacking, the handle stays set and the port is removed.
    port_handle = 0;
  } else {
    tBTA_JV_PCB *p_pcb = nullptr;
    tBTA_JV_RFC_CB *p_cb = bta_jv_alloc_rfc_cb(port_handle, &p_pcb);
    if (p_cb == nullptr) {
      APPL_TRACE_ERROR("run out of rfc control block");
    } else {
      // From here the block owns the security id, and bta_jv_free_rfc_cb gives it back with the
      // last connection. On failure the clean-up below frees it instead.
      p_cb->sec_id = sec_id;
      p_cb->scn = 0;
      jv_write(p_cb->p_cback, cc.p_cback);
      p_pcb->state = BTA_JV_ST_CL_OPENING;
      p_pcb->user_data = cc.user_data;
      evt.rfc_cl_init = {BTA_JV_SUCCESS, p_cb->handle, sec_id, 1};
      set_up_port(port_handle, false);
      PORT_SetDataCOCallback(port_handle, bta_jv_port_data_co_cback);
    }
  }
  // Called on every path, so the request must carry a callback. This event only says that the
  // attempt has begun; the open or close event comes from bta_jv_port_mgmt_cl_cback.
  cc.p_cback(BTA_JV_RFCOMM_CL_INIT_EVT, &evt, cc.user_data);
  if (evt.rfc_cl_init.status != BTA_JV_SUCCESS) {
    bta_jv_free_sec_id(&sec_id);
    if (port_handle != 0) RFCOMM_RemoveConnection(port_handle);
  }
}

void bta_jv_rfcomm_start_server(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_SERVER &rs = p_data->rfcomm_server;
  tBTA_JV evt{};
  evt.rfc_start = {BTA_JV_FAILURE, 0, 0, 1};
  uint8_t sec_id = bta_jv_alloc_sec_id();
  uint16_t port_handle = 0;
  if (sec_id == 0 || !BTM_SetSecurityLevel(false, "JV PORT", sec_id, rs.sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                                           rs.local_scn)) {
    APPL_TRACE_ERROR("bta_jv_rfcomm_start_server, run out of sec_id");
  } else if (RFCOMM_CreateConnection(sec_id, rs.local_scn, true, BTA_JV_DEF_RFC_MTU, bd_addr_any, &port_handle,
                                     bta_jv_port_mgmt_sr_cback) != PORT_SUCCESS) {
    APPL_TRACE_ERROR("bta_jv_rfcomm_start_server, RFCOMM_CreateConnection failed");
    port_handle = 0;
  } else {
    tBTA_JV_PCB *p_pcb = nullptr;
    tBTA_JV_RFC_CB *p_cb = bta_jv_alloc_rfc_cb(port_handle, &p_pcb);
    if (p_cb == nullptr) {
      APPL_TRACE_ERROR("bta_jv_rfcomm_start_server, run out of rfc control block");
    } else {
      // Replaces the single session set by the allocation. Only a limit above 1 lets
      // bta_jv_add_rfc_port open another listening port after a client connects.
      p_cb->max_sess = rs.max_session;
      jv_write(p_cb->p_cback, rs.p_cback);
      p_cb->sec_id = sec_id;
      p_cb->scn = rs.local_scn;
      p_pcb->state = BTA_JV_ST_SR_LISTEN;
      p_pcb->user_data = rs.user_data;
      evt.rfc_start = {BTA_JV_SUCCESS, p_cb->handle, sec_id, 1};
      set_up_port(port_handle, true);
    }
  }
  rs.p_cback(BTA_JV_RFCOMM_START_EVT, &evt, rs.user_data);
  if (evt.rfc_start.status == BTA_JV_SUCCESS) {
    // Set only after the start event has been delivered, so no data call-out for this port can
    // come before its owner has heard of the server.
    PORT_SetDataCOCallback(port_handle, bta_jv_port_data_co_cback);
  } else {
    bta_jv_free_sec_id(&sec_id);
    if (port_handle != 0) RFCOMM_RemoveServer(port_handle);
  }
}

void bta_jv_rfcomm_close(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_CLOSE &cc = p_data->rfcomm_close;
  if (cc.handle == 0) {
    APPL_TRACE_ERROR("bta_jv_rfcomm_close, rfc handle is null");
    return;
  }
  tBTA_JV_RFC_CB *p_cb = nullptr;
  tBTA_JV_PCB *p_pcb = nullptr;
  // The request's handle is only tested for 0; the port is found by its user data alone.
  if (!find_rfc_pcb(cc.user_data, &p_cb, &p_pcb)) return;
  bta_jv_free_rfc_cb(p_cb, p_pcb);
}

void bta_jv_rfcomm_stop_server(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_STOP_SERVER &ls = p_data->rfcomm_stop_server;
  if (ls.handle == 0) {
    APPL_TRACE_ERROR("bta_jv_rfcomm_stop_server, jv handle is null");
    return;
  }
  tBTA_JV_RFC_CB *p_cb = nullptr;
  tBTA_JV_PCB *p_pcb = nullptr;
  // Goes the same way as a close: the state of the port found decides whether a listening server
  // or an open connection is removed.
  if (!find_rfc_pcb(ls.user_data, &p_cb, &p_pcb)) return;
  APPL_TRACE_DEBUG("bta_jv_rfcomm_stop_server: p_pcb:%p, p_pcb->port_handle:%d", static_cast<void *>(p_pcb),
                   p_pcb->port_handle);
  bta_jv_free_rfc_cb(p_cb, p_pcb);
}

void bta_jv_rfcomm_read(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_READ &rc = p_data->rfcomm_read;
  tBTA_JV evt{};
  uint16_t len = 0;
  // p_cb and p_pcb come ready in the request and are used without a lookup, so both must still be
  // valid when the message is handled. The event returns the caller's buffer with the length read,
  // which starts at 0.
  const int read = PORT_ReadData(rc.p_pcb->port_handle, reinterpret_cast<char *>(rc.p_data), rc.len, &len);
  const tBTA_JV_STATUS status = read == PORT_SUCCESS ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  evt.rfc_read = {status, rc.p_cb->handle, rc.req_id, rc.p_data, len};
  if (rc.p_cb->p_cback != nullptr) rc.p_cb->p_cback(BTA_JV_RFCOMM_READ_EVT, &evt, rc.p_pcb->user_data);
}

void bta_jv_rfcomm_write(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_RFCOMM_WRITE &wc = p_data->rfcomm_write;
  tBTA_JV_PCB *p_pcb = wc.p_pcb;
  tBTA_JV evt{};
  evt.rfc_write = {BTA_JV_FAILURE, wc.p_cb->handle, wc.req_id, 0, p_pcb->cong};
  bta_jv_pm_conn_busy(p_pcb->p_pm_cb);
  // On a congested port nothing is handed to RFCOMM, and the write event reports a failure with
  // the congestion flag set.
  if (!evt.rfc_write.cong) {
    int len = 0;
    // The request carries no data: RFCOMM fetches it through bta_jv_port_data_co_cback, asking
    // first for the size and then for the bytes.
    if (PORT_WriteDataCO(p_pcb->port_handle, &len) == PORT_SUCCESS) evt.rfc_write.status = BTA_JV_SUCCESS;
  }
  // Read again because the write itself can fill the port and set the flag through the event
  // callback.
  evt.rfc_write.cong = p_pcb->cong;
  if (wc.p_cb->p_cback != nullptr) {
    wc.p_cb->p_cback(BTA_JV_RFCOMM_WRITE_EVT, &evt, p_pcb->user_data);
  } else {
    APPL_TRACE_ERROR("bta_jv_rfcomm_write :: WARNING ! No JV callback set");
  }
}

}  // extern "C"
