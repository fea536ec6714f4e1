// The RFCOMM port beneath an OBEX client for direct tests and fuzzing: the
// PORT and RFCOMM calls answered in place (bytes read from what the phone
// "sent", bytes taken per write as the test allows), the link's event
// messages held for the caller to deliver, and their buffers refusable. A
// program includes this in exactly one file and names these functions in its
// "// ctest: WRAP=" (or "// fuzz: WRAP=") line:
//   RFCOMM_CreateConnection,RFCOMM_RemoveConnection,PORT_SetEventCallback,
//   PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,
//   PORT_CheckConnection,GKI_send_msg,GKI_getbuf_debug
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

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

// Event messages the client posted, held for the test to deliver.
inline std::deque<BT_HDR *> g_msgs;
// While set, the client's event messages cannot be had.
inline bool g_no_evt_buf = false;

// Runs the messages the client posted, as the stack task does.
inline void deliver_msgs() {
  while (!g_msgs.empty()) {
    BT_HDR *p_msg = g_msgs.front();
    g_msgs.pop_front();
    obx_cl_proc_evt(p_msg + 1);
    GKI_freebuf(p_msg);
  }
}

}  // namespace obxfake

extern "C" {
int __real_GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg);
void *__real_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);

int __wrap_RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR,
                                   uint16_t *p_handle, tPORT_MGMT_CBACK *p_mgmt_cb) {
  obxfake::g_port.uuid = uuid;
  obxfake::g_port.scn = scn;
  obxfake::g_port.is_server = is_server;
  obxfake::g_port.mtu = mtu;
  obxfake::g_port.p_mgmt = p_mgmt_cb;
  *p_handle = obxfake::g_port.handle;
  return obxfake::g_port.create_rc;
}
int __wrap_RFCOMM_RemoveConnection(uint16_t handle) {
  obxfake::g_port.removed.push_back(handle);
  return PORT_SUCCESS;
}
int __wrap_PORT_SetEventCallback(uint16_t, tPORT_EVENT_CBACK *p_cb) {
  obxfake::g_port.p_events = p_cb;
  return PORT_SUCCESS;
}
int __wrap_PORT_SetEventMask(uint16_t, uint32_t mask) {
  obxfake::g_port.mask = mask;
  return PORT_SUCCESS;
}
int __wrap_PORT_ReadData(uint16_t, char *p_data, uint16_t max_len, uint16_t *p_len) {
  uint16_t n = 0;
  while (n < max_len && !obxfake::g_port.rx.empty()) {
    p_data[n++] = static_cast<char>(obxfake::g_port.rx.front());
    obxfake::g_port.rx.pop_front();
  }
  *p_len = n;
  return PORT_SUCCESS;
}
int __wrap_PORT_WriteData(uint16_t, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  const uint16_t n = static_cast<uint16_t>(std::min<size_t>(max_len, obxfake::g_port.accept));
  if (obxfake::g_port.accept != SIZE_MAX) obxfake::g_port.accept -= n;
  obxfake::g_port.tx.insert(obxfake::g_port.tx.end(), p_data, p_data + n);
  obxfake::g_port.writes.push_back(n);
  *p_len = n;
  return PORT_SUCCESS;
}
int __wrap_PORT_FlowControl(uint16_t, bool enable) {
  obxfake::g_port.flow.push_back(enable);
  return PORT_SUCCESS;
}
int __wrap_PORT_CheckConnection(uint16_t, BD_ADDR bd_addr, uint16_t *p_lcid) {
  memcpy(bd_addr, obxfake::g_port.peer, BD_ADDR_LEN);
  if (p_lcid != nullptr) *p_lcid = 0x40;
  return PORT_SUCCESS;
}
int __wrap_GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg) {
  auto *p_msg = static_cast<BT_HDR *>(msg);
  if (task_id == BTU_TASK && mbox == TASK_MBOX_0 && p_msg->event == BT_EVT_TO_OBX_CL_MSG) {
    obxfake::g_msgs.push_back(p_msg);
    return 0;
  }
  return __real_GKI_send_msg(task_id, mbox, msg);
}
void *__wrap_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  if (obxfake::g_no_evt_buf && name != nullptr && strcmp(name, "obx_rfc_snd_evt") == 0) return nullptr;
  return __real_GKI_getbuf_debug(size, name, line);
}
}

