// The PORT API: ports created and removed by their users, their callbacks
// and event masks, and the state of their links.
#include <string.h>

#include "rfc_int.h"

namespace {

constexpr uint16_t kMaxMtu = 1685;
constexpr uint8_t kMaxScn = 30;
constexpr uint8_t kSignalsSerial = PORT_DTRDSR_ON | PORT_CTSRTS_ON;
constexpr uint8_t kSignalsDefault = PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON;

bool port_bad_handle(uint16_t handle) { return handle == 0 || handle > MAX_RFC_PORTS; }

tPORT_RECORD *port_of(uint16_t handle) { return &rfc_cb.port.port[handle - 1]; }

bool port_not_opened(const tPORT_RECORD *p_port) { return !p_port->in_use || p_port->state == PORT_STATE_CLOSED; }

}  // namespace

extern "C" uint8_t PORT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&rfc_cb.trace_level, new_level); }

extern "C" int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu,
                                       const BD_ADDR bd_addr, uint16_t *p_handle, tPORT_MGMT_CBACK *p_mgmt_cb) {
  RFCOMM_TRACE_API("RFCOMM_CreateConnection scn:%d is_server:%d mtu:%d", scn, is_server, mtu);
  tRFC_MUX_CB *p_mcb = port_find_mcb(bd_addr);
  *p_handle = 0;
  if (scn == 0 || scn > kMaxScn) {
    RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - invalid SCN");
    return PORT_INVALID_SCN;
  }
  uint8_t dlci = static_cast<uint8_t>(scn * 2);
  if (p_mcb != nullptr && !p_mcb->is_initiator && !is_server) dlci++;

  if (!is_server) {
    tPORT_RECORD *p_old = port_find_port(dlci, bd_addr);
    if (p_old != nullptr && !p_old->is_server) {
      RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - already opened state:%d, RFC state:%d, MCB state:%d",
                         p_old->state, p_old->rfc_state, p_old->p_mcb != nullptr ? p_old->p_mcb->state : 0);
      *p_handle = p_old->inx;
      return PORT_ALREADY_OPENED;
    }
  }
  tPORT_RECORD *p_port = port_allocate_port(dlci, bd_addr);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_CreateConnection - no resources");
    return PORT_NO_RESOURCES;
  }
  p_port->default_signal_state = (uuid == 0x1103 || uuid == 0x1111) ? kSignalsSerial : kSignalsDefault;
  *p_handle = p_port->inx;
  p_port->ev_mask = 0;
  p_port->is_server = is_server;
  p_port->uuid = uuid;
  p_port->scn = scn;
  p_port->state = PORT_STATE_OPENING;
  p_port->mtu = (mtu == 0 || mtu > kMaxMtu) ? kMaxMtu : mtu;
  if (is_server) {
    p_port->keep_port_handle = true;
    p_port->keep_mtu = p_port->mtu;
  }
  p_port->p_mgmt_callback = p_mgmt_cb;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  p_port->local_ctrl.fc = 0;
  memcpy(p_port->bd_addr, bd_addr, BD_ADDR_LEN);
  if (is_server) return PORT_SUCCESS;
  return port_open_continue(p_port);
}

extern "C" int RFCOMM_RemoveConnection(uint16_t handle) {
  RFCOMM_TRACE_API("RFCOMM_RemoveConnection() handle:%d", handle);
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_DEBUG("RFCOMM_RemoveConnection() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

extern "C" int RFCOMM_RemoveServer(uint16_t handle) {
  RFCOMM_TRACE_API("RFCOMM_RemoveServer() handle:%d", handle);
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  p_port->p_mgmt_callback = nullptr;
  if (port_not_opened(p_port)) {
    RFCOMM_TRACE_DEBUG("RFCOMM_RemoveServer() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  p_port->keep_port_handle = false;
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

extern "C" bool RFCOMM_FindScnUsedPort(uint8_t scn, const BD_ADDR bd_addr) {
  return port_find_port(static_cast<uint8_t>((scn & 0x7F) * 2), bd_addr) != nullptr;
}

extern "C" int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK *p_callback) {
  if (port_bad_handle(port_handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(port_handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  p_port->p_callback = p_callback;
  return PORT_SUCCESS;
}

extern "C" int PORT_SetEventMask(uint16_t port_handle, uint32_t mask) {
  if (port_bad_handle(port_handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(port_handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  p_port->ev_mask = mask;
  return PORT_SUCCESS;
}

extern "C" int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t *p_lcid) {
  if (port_bad_handle(handle)) return PORT_BAD_HANDLE;
  tPORT_RECORD *p_port = port_of(handle);
  if (port_not_opened(p_port)) return PORT_NOT_OPENED;
  if (p_port->p_mcb == nullptr || !p_port->p_mcb->peer_ready || p_port->rfc_state != RFC_STATE_OPENED)
    return PORT_LINE_ERR;
  memcpy(bd_addr, p_port->p_mcb->bd_addr, BD_ADDR_LEN);
  if (p_lcid != nullptr) *p_lcid = p_port->p_mcb->lcid;
  return PORT_SUCCESS;
}

extern "C" bool PORT_IsOpening(BD_ADDR bd_addr) {
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) {
    if (mcb.state >= RFC_MX_STATE_WAIT_CONN_CNF && mcb.state <= RFC_MX_STATE_WAIT_SABME) {
      memcpy(bd_addr, mcb.bd_addr, BD_ADDR_LEN);
      return true;
    }
    if (mcb.state != RFC_MX_STATE_CONNECTED) continue;
    const tPORT_RECORD *p_first = nullptr;
    for (const tPORT_RECORD &port : rfc_cb.port.port) {
      if (port.in_use && port.p_mcb == &mcb) {
        p_first = &port;
        break;
      }
    }
    if (p_first == nullptr || p_first->rfc_state < RFC_STATE_OPENED) {
      memcpy(bd_addr, mcb.bd_addr, BD_ADDR_LEN);
      return true;
    }
  }
  return false;
}
