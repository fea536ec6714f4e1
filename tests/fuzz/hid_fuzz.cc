// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
// Received HIDP on both channels of both roles, in each connection state:
// the role (device or host) opens both channels with a peer played here,
// is put into the chosen state, and then gets the input's SDUs.
//
//   role(1) state(1) { channel(1) len(1) bytes(len) }...
//   role % 2: 0 device, 1 host; state % 7 the connection state; channel % 3:
//   0 control, 1 interrupt, 2 an unknown channel.
//
// Every buffer the roles take or hand to their callback must be back in
// its pool when the input is done.
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "gki.h"
#include "hid_lower_fake.h"
#include "hidd_api.h"
#include "hidd_int.h"
#include "hidh_api.h"
#include "hidh_int.h"

namespace {

using hidtest::g_lower;
using qxfuzz::fuzz_check;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kCtrl = 0x0041;
constexpr uint16_t kIntr = 0x0042;

void dev_event(const BD_ADDR, uint8_t, uint32_t, BT_HDR *p_buf) {
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
void host_event(uint8_t, const BD_ADDR, uint8_t, uint32_t, BT_HDR *p_buf) {
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

// Both channels opened by the host and configured.
tHID_CONN *open_device() {
  HID_DevInit();
  HID_DevRegister(dev_event);
  HID_DevSetIncomingPolicy(true);
  const tL2CAP_APP_CBACKS &cb = *g_lower.registered.at(0x11);
  tL2CAP_CHNL_CFG peer = hidtest::cfg_with_mtu(48), ok = hidtest::cfg_result(0);
  cb.connect_ind(kPeer, kCtrl, 0x11, 1);
  cb.config_ind(kCtrl, &peer);
  cb.config_cfm(kCtrl, &ok);
  cb.connect_ind(kPeer, kIntr, 0x13, 2);
  cb.config_ind(kIntr, &peer);
  cb.config_cfm(kIntr, &ok);
  return &hd_cb.device.conn;
}

// Both channels opened by the host (this role) and configured.
tHID_CONN *open_host() {
  HID_HostInit();
  HID_HostRegister(host_event);
  uint8_t handle = 0;
  HID_HostAddDev(kPeer, HID_SEC_REQUIRED, &handle);
  HID_HostOpenDev(handle);
  const tL2CAP_APP_CBACKS &cb = *g_lower.registered.at(0x11);
  tL2CAP_CHNL_CFG peer = hidtest::cfg_with_mtu(48), ok = hidtest::cfg_result(0);
  cb.connect_cfm(kCtrl, L2CAP_CONN_OK);
  cb.config_ind(kCtrl, &peer);
  cb.config_cfm(kCtrl, &ok);
  cb.connect_cfm(kIntr, L2CAP_CONN_OK);
  cb.config_ind(kIntr, &peer);
  cb.config_cfm(kIntr, &ok);
  return &hh_cb.devices[handle].conn;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint32_t baseline = buffers_in_use();
  g_lower = hidtest::Lower{};
  g_lower.sec_answer = BTM_SUCCESS;
  const bool host = data[0] % 2 == 1;
  tHID_CONN *p_conn = host ? open_host() : open_device();
  fuzz_check(p_conn->conn_state == HID_CONN_STATE_CONNECTED, "the peer did not get both channels open");
  p_conn->conn_state = static_cast<uint8_t>(data[1] % 7);

  const tL2CAP_APP_CBACKS &cb = *g_lower.registered.at(0x11);
  static constexpr uint16_t kCids[3] = {kCtrl, kIntr, 0x0077};
  size_t at = 2;
  while (at + 2 <= size) {
    const uint16_t cid = kCids[data[at] % 3];
    const size_t len = data[at + 1];
    at += 2;
    const size_t n = len <= size - at ? len : size - at;
    // Exactly the SDU's bytes: AddressSanitizer stops any read past them.
    auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
    p_buf->event = 0;
    p_buf->offset = 0;
    p_buf->len = static_cast<uint16_t>(n);
    p_buf->layer_specific = 0;
    if (n != 0) memcpy(p_buf->data, data + at, n);
    at += n;
    cb.data_ind(cid, p_buf);
  }

  if (host) {
    HID_HostDeregister();
  } else {
    if (hd_cb.pending_data != nullptr) {
      GKI_freebuf(hd_cb.pending_data);
      hd_cb.pending_data = nullptr;
    }
    HID_DevDeregister();
  }
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
