// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer,bta_sys_sendmsg,btif_transfer_context
// Received HIDP on both channels of both roles, in each connection state:
// the role (device or host) opens both channels with a peer played here,
// is put into the chosen state, and then gets the input's SDUs.
//
//   role(1) state(1) { channel(1) len(1) bytes(len) }...
//   role % 2: 0 device, 1 host; state % 7 the connection state; channel % 3:
//   0 control, 1 interrupt, 2 an unknown channel.
//
// The device role's events go through the HID device application layer,
// connected, with report ids (role bit 1) and in boot mode (role bit 2), and
// what it raises through the HAL's hand-over copies to a table that reads
// every byte it is given.
//
// Every buffer the roles take or hand to their callback must be back in
// its pool when the input is done.
#include <cstdint>
#include <cstring>

#include <deque>

#include "bt_hd.h"
#include "bta_hd_int.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "fuzz_btif.h"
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

extern "C" void bte_hd_evt(tBTA_HD_EVT event, tBTA_HD *p_data);

std::deque<BT_HDR *> g_posted;

// The layer's messages run as the stack task runs them.
void run_posted() {
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    g_posted.pop_front();
    if (bta_hd_hdl_event(p_msg)) GKI_freebuf(p_msg);
  }
}

volatile uint8_t g_sink;
void read_all(const uint8_t *p, uint16_t len) {
  uint8_t x = 0;
  for (uint16_t i = 0; i < len; ++i) x ^= p[i];
  g_sink = x;
}
void app_state(int) {}
void conn_state(const uint8_t *bd, int) { read_all(bd, 6); }
void get_report(uint8_t, uint8_t, uint16_t) {}
void set_report(uint8_t, uint8_t, uint16_t len, const uint8_t *p) { read_all(p, len); }
void set_protocol(uint8_t) {}
void intr_data(uint8_t, uint16_t len, const uint8_t *p) { read_all(p, len); }
void vc_unplug() {}
const bt_hid_device_callbacks_t kTable = {sizeof(bt_hid_device_callbacks_t), app_state, conn_state, get_report,
                                          set_report, set_protocol, intr_data, vc_unplug};

void dev_event(const BD_ADDR bd_addr, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  bta_hd_cback(bd_addr, event, data, p_buf);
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

extern "C" {
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  return qxfuzz::run_handover_at_once(p_cback, event, p_params, param_len, p_copy);
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  static_cast<const bt_hid_device_interface_t *>(btif_hd_get_interface())->init(&kTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint32_t baseline = buffers_in_use();
  g_lower = hidtest::Lower{};
  g_lower.sec_answer = BTM_SUCCESS;
  const bool host = data[0] % 2 == 1;
  tHID_CONN *p_conn = host ? open_host() : open_device();
  run_posted();
  if (!host) {
    memset(&bta_hd_cb, 0, sizeof(bta_hd_cb));
    bta_hd_cb.p_cback = bte_hd_evt;
    bta_hd_cb.sm_state = BTA_HD_CONN_ST;
    bta_hd_cb.use_report_id = (data[0] >> 1) & 1;
    bta_hd_cb.boot_mode = (data[0] >> 2) & 1;
  }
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
    run_posted();
  }

  if (host) {
    HID_HostDeregister();
  } else {
    if (hd_cb.pending_data != nullptr) {
      GKI_freebuf(hd_cb.pending_data);
      hd_cb.pending_data = nullptr;
    }
    HID_DevDeregister();
    run_posted();
  }
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
