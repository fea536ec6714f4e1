// fuzz: WRAP=OBX_GetPeerAddr,OBX_ConnectRsp,OBX_DisconnectRsp,OBX_AllocSession,OBX_CreateSession,BTM_SetSecurityLevel
// The message access client core's two OBEX callbacks over a phone's
// packets, and the module above's reading of what they hand on: the
// response bodies and application parameters of GET responses and the
// event-report PUTs on the notification server.
//
//   steps of: which(1) event(1) rsp(1) peer(1) len(1) obex(len)
//   which bit 0: the notification server's callback, else the client's;
//   event is taken % 21; peer bit 0: the connecting device is the MAS
//   session's phone; obex: the packet's OBEX bytes.
//
// Checks: every packet is freed or handed on exactly once (the pools are
// back at their baseline after each step), only GET responses and PUTs hand
// on a packet, and the notification server tells of a connection only from
// the phone of the connected MAS session.
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "gki.h"
#include "mce_api.h"
#include "obx_api.h"

namespace {

using qxfuzz::fuzz_check;

const BD_ADDR kPhone = {1, 2, 3, 4, 5, 6};
constexpr uint16_t kMas = 0x81;
bool g_mas_open = false;
int g_handed = 0;
int g_mns_told = 0;
bool g_mns_from_phone = false;

// What the module above does with a handed-on packet: read its body and
// application parameters, then free it.
void read_and_free(obx_packet_t *p) {
  ++g_handed;
  if (p == nullptr) return;
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  if (OBX_ReadBodyHdr(p, &p_body, &len, &end) != 0 && len != 0) {
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + p_body[i]);
  }
  for (uint8_t n = 0; n < 3; ++n) {
    uint8_t tag = 0, plen = 0;
    uint8_t *p_val = nullptr;
    if (!OBX_ReadAppParamHdr(p, &tag, &p_val, &plen, n)) break;
    volatile uint8_t sum = 0;
    for (uint8_t i = 0; i < plen; ++i) sum = static_cast<uint8_t>(sum + p_val[i]);
  }
  GKI_freebuf(p);
}

void on_conn(uint16_t, uint8_t) {}
void on_mns_conn(uint16_t, uint8_t, obx_evt_param_t param) {
  ++g_mns_told;
  g_mns_from_phone = memcmp(param.conn.peer_addr, kPhone, BD_ADDR_LEN) == 0;
}
void on_code(uint16_t, uint8_t) {}
void on_get(uint16_t, uint8_t, obx_packet_t *p) { read_and_free(p); }
void on_handle(uint16_t) {}
void on_report(uint16_t, obx_packet_t *p) { read_and_free(p); }

const tMCE_REGISTER kReg = {on_conn, on_mns_conn, on_code, on_get, on_code, on_handle, on_report, on_handle, on_handle};

}  // namespace

extern "C" {
uint16_t __wrap_OBX_GetPeerAddr(obx_handle_t handle, BD_ADDR bd_addr) {
  memcpy(bd_addr, kPhone, BD_ADDR_LEN);
  return handle == kMas && g_mas_open ? 1 : 0;
}
obx_status_t __wrap_OBX_ConnectRsp(obx_handle_t, uint8_t, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_AllocSession(const obx_sess_info_t *, uint8_t, uint16_t *, obx_client_cback_t *,
                                     obx_handle_t *p_handle) {
  *p_handle = kMas;
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_CreateSession(const BD_ADDR, uint16_t, bool, uint32_t, obx_handle_t, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return OBX_STATUS_OK;
}
bool __wrap_BTM_SetSecurityLevel(bool, const char *, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return true; }
obx_status_t __wrap_OBX_DisconnectRsp(obx_handle_t, uint8_t, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return OBX_STATUS_OK;
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint32_t baseline = qxfuzz::fuzz_buffers_in_use();
  MCE_Register(&kReg);
  // The MAS session to the phone is opened; it is connected while the client
  // was last told so.
  uint16_t handle = 0;
  MCE_ConnectReq(kPhone, 0, 5, nullptr, &handle);
  g_mas_open = false;
  for (size_t at = 0; at + 5 <= size;) {
    const uint8_t which = data[at], event = static_cast<uint8_t>(data[at + 1] % 21), rsp = data[at + 2] & 0x7F;
    const bool from_phone = (data[at + 3] & 1) != 0;
    size_t len = data[at + 4];
    at += 5;
    if (len > size - at) len = size - at;
    auto *p = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 4 + len)));
    if (p == nullptr) break;
    p->event = event <= 15 ? event : 0;
    p->offset = 4;
    p->len = static_cast<uint16_t>(len);
    p->layer_specific = 0;
    if (len != 0) memcpy(p->data + 4, data + at, len);
    at += len;
    const int handed = g_handed, told = g_mns_told;
    if (which & 1) {
      obx_evt_param_t param = {};
      if (from_phone) memcpy(param.conn.peer_addr, kPhone, BD_ADDR_LEN);
      mns_obx_cback(0x0101, event, param, p);
      fuzz_check(g_handed - handed == (event == OBX_PUT_REQ_EVT ? 1 : 0), "an MNS packet handed on wrongly");
      if (g_mns_told != told) {
        fuzz_check(event == OBX_CONNECT_REQ_EVT && g_mas_open && g_mns_from_phone,
                   "an MNS connection told from a device without the MAS session");
      }
    } else {
      mce_obx_cback(kMas, event, rsp, obx_evt_param_t{}, p);
      fuzz_check(g_handed - handed == (event == OBX_GET_RSP_EVT ? 1 : 0), "a client packet handed on wrongly");
      if (event == OBX_CONNECT_RSP_EVT) g_mas_open = rsp == OBX_RSP_OK;
      if (event == OBX_DISCONNECT_RSP_EVT && rsp == OBX_RSP_OK) g_mas_open = false;
      if (event == OBX_CLOSE_IND_EVT && (rsp == 0 || rsp == OBX_RSP_OK)) g_mas_open = false;
    }
    fuzz_check(qxfuzz::fuzz_buffers_in_use() == baseline, "a packet was kept");
  }
  MCE_Register(nullptr);
  return 0;
}
