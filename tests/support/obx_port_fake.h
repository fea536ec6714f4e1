// The RFCOMM ports beneath OBEX clients and servers for direct tests and
// fuzzing: the PORT and RFCOMM calls answered in place (bytes read from what
// the peer "sent", bytes taken per write as the test allows), the links'
// event messages held for the caller to deliver, and their buffers
// refusable. The first port is g_port; a test that needs more (a server's
// sessions, a client and a server wired together) queues their handles in
// g_next_handles. A program includes this in exactly one file and names
// these functions in its "// ctest: WRAP=" (or "// fuzz: WRAP=") line:
//   RFCOMM_CreateConnection,RFCOMM_RemoveConnection,PORT_SetEventCallback,
//   PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,
//   PORT_CheckConnection,GKI_send_msg,GKI_getbuf_debug
// and, for servers, RFCOMM_RemoveServer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "bta_sys.h"
#include "bta_sys_upcall.h"
#include "btu.h"
#include "gki.h"
#include "obx_cb.h"
#include "obx_int.h"
#include "port_api.h"

namespace obxfake {

// The port beneath the client.
struct ScriptedPort {
  uint16_t handle = 7;
  int create_rc = PORT_SUCCESS;
  uint16_t uuid = 0, scn = 0, mtu = 0;
  bool is_server = true;
  tPORT_MGMT_CBACK *p_mgmt = nullptr;
  tPORT_EVENT_CBACK *p_events = nullptr;
  uint32_t mask = 0;
  std::deque<uint8_t> rx;           // what the phone sent, not read yet
  size_t accept = SIZE_MAX;         // bytes the next writes take in all
  std::vector<uint8_t> tx;          // everything written
  std::vector<uint16_t> writes;     // bytes taken per write
  std::vector<bool> flow;           // PORT_FlowControl calls
  std::vector<uint16_t> removed;    // RFCOMM_RemoveConnection calls
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x0F, 0x12, 0x34};
};
inline ScriptedPort g_port;

// Further ports, by handle, made for the handles queued in g_next_handles.
inline std::map<uint16_t, ScriptedPort> g_more;
inline std::deque<uint16_t> g_next_handles;
// Ports wired to each other: what one writes the other receives.
inline std::map<uint16_t, uint16_t> g_wire;
// RFCOMM_RemoveServer calls.
inline std::vector<uint16_t> g_servers_removed;

inline ScriptedPort &port_of(uint16_t handle) {
  if (handle == g_port.handle) return g_port;
  return g_more[handle];
}

// Event messages the links posted, held for the test to deliver.
inline std::deque<BT_HDR *> g_msgs;
// Also hold the messages of application-layer modules (event high byte a
// module id), delivered through the system manager.
inline bool g_hold_bta = false;
// While set, the links' event messages cannot be had.
inline bool g_no_evt_buf = false;

// Runs the messages the links posted, as the stack task does.
inline bool is_bta_msg(const BT_HDR *p_msg) { return g_hold_bta && (p_msg->event >> 8) < BTA_ID_MAX; }

inline void deliver_msgs() {
  while (!g_msgs.empty()) {
    BT_HDR *p_msg = g_msgs.front();
    g_msgs.pop_front();
    if (p_msg->event == BT_EVT_TO_OBX_SR_MSG)
      obx_sr_proc_evt(p_msg + 1);
    else if (p_msg->event == BT_EVT_TO_OBX_CL_L2C_MSG)
      obx_cl_proc_l2c_evt(p_msg + 1);
    else if (p_msg->event == BT_EVT_TO_OBX_SR_L2C_MSG)
      obx_sr_proc_l2c_evt(p_msg + 1);
    else if (is_bta_msg(p_msg)) {
      bta_sys_event(p_msg);  // frees it
      continue;
    } else
      obx_cl_proc_evt(p_msg + 1);
    GKI_freebuf(p_msg);
  }
}

// Connects two ports as the two ends of one RFCOMM channel: both links hear
// they are connected.
// What either wrote before reaches the other once connected.
inline void wire(uint16_t a, uint16_t b) {
  g_wire[a] = b;
  g_wire[b] = a;
  port_of(a).p_mgmt(PORT_SUCCESS, a);
  port_of(b).p_mgmt(PORT_SUCCESS, b);
  for (auto [from, to] : {std::pair<uint16_t, uint16_t>{a, b}, {b, a}}) {
    ScriptedPort &src = port_of(from);
    ScriptedPort &dst = port_of(to);
    if (src.tx.empty()) continue;
    dst.rx.insert(dst.rx.end(), src.tx.begin(), src.tx.end());
    if (dst.p_events != nullptr) dst.p_events(PORT_EV_RXCHAR, to);
  }
}

}  // namespace obxfake

extern "C" {
int __real_GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg);
void *__real_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);

int __wrap_RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR,
                                   uint16_t *p_handle, tPORT_MGMT_CBACK *p_mgmt_cb) {
  uint16_t handle = obxfake::g_port.handle;
  if (!obxfake::g_next_handles.empty()) {
    handle = obxfake::g_next_handles.front();
    obxfake::g_next_handles.pop_front();
    obxfake::g_more[handle] = obxfake::ScriptedPort{};
    obxfake::g_more[handle].handle = handle;
  }
  obxfake::ScriptedPort &port = obxfake::port_of(handle);
  port.uuid = uuid;
  port.scn = scn;
  port.is_server = is_server;
  port.mtu = mtu;
  port.p_mgmt = p_mgmt_cb;
  *p_handle = handle;
  return port.create_rc;
}
int __wrap_RFCOMM_RemoveConnection(uint16_t handle) {
  obxfake::port_of(handle).removed.push_back(handle);
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveServer(uint16_t handle) {
  obxfake::g_servers_removed.push_back(handle);
  return PORT_SUCCESS;
}
int __wrap_PORT_SetEventCallback(uint16_t handle, tPORT_EVENT_CBACK *p_cb) {
  obxfake::port_of(handle).p_events = p_cb;
  return PORT_SUCCESS;
}
int __wrap_PORT_SetEventMask(uint16_t handle, uint32_t mask) {
  obxfake::port_of(handle).mask = mask;
  return PORT_SUCCESS;
}
int __wrap_PORT_ReadData(uint16_t handle, char *p_data, uint16_t max_len, uint16_t *p_len) {
  obxfake::ScriptedPort &port = obxfake::port_of(handle);
  uint16_t n = 0;
  while (n < max_len && !port.rx.empty()) {
    p_data[n++] = static_cast<char>(port.rx.front());
    port.rx.pop_front();
  }
  *p_len = n;
  return PORT_SUCCESS;
}
int __wrap_PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  obxfake::ScriptedPort &port = obxfake::port_of(handle);
  const uint16_t n = static_cast<uint16_t>(std::min<size_t>(max_len, port.accept));
  if (port.accept != SIZE_MAX) port.accept -= n;
  port.tx.insert(port.tx.end(), p_data, p_data + n);
  port.writes.push_back(n);
  *p_len = n;
  auto w = obxfake::g_wire.find(handle);
  if (w != obxfake::g_wire.end() && n != 0) {
    obxfake::ScriptedPort &peer = obxfake::port_of(w->second);
    peer.rx.insert(peer.rx.end(), p_data, p_data + n);
    if (peer.p_events != nullptr) peer.p_events(PORT_EV_RXCHAR, w->second);
  }
  return PORT_SUCCESS;
}
int __wrap_PORT_FlowControl(uint16_t handle, bool enable) {
  obxfake::port_of(handle).flow.push_back(enable);
  return PORT_SUCCESS;
}
int __wrap_PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t *p_lcid) {
  memcpy(bd_addr, obxfake::port_of(handle).peer, BD_ADDR_LEN);
  if (p_lcid != nullptr) *p_lcid = 0x40;
  return PORT_SUCCESS;
}
int __wrap_GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg) {
  auto *p_msg = static_cast<BT_HDR *>(msg);
  if (task_id == BTU_TASK && mbox == TASK_MBOX_0 &&
      (p_msg->event == BT_EVT_TO_OBX_CL_MSG || p_msg->event == BT_EVT_TO_OBX_SR_MSG ||
       p_msg->event == BT_EVT_TO_OBX_CL_L2C_MSG || p_msg->event == BT_EVT_TO_OBX_SR_L2C_MSG)) {
    obxfake::g_msgs.push_back(p_msg);
    return 0;
  }
  // The system manager's mailbox.
  if (mbox == TASK_MBOX_2 && obxfake::is_bta_msg(p_msg)) {
    obxfake::g_msgs.push_back(p_msg);
    return 0;
  }
  return __real_GKI_send_msg(task_id, mbox, msg);
}
void *__wrap_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  if (obxfake::g_no_evt_buf && name != nullptr &&
      (strcmp(name, "obx_rfc_snd_evt") == 0 || strcmp(name, "obx_l2c_snd_evt") == 0))
    return nullptr;
  return __real_GKI_getbuf_debug(size, name, line);
}
}

