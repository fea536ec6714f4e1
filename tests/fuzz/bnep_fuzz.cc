// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer,BTM_GetLocalDeviceAddr,BTM_SetDiscoverability,BTM_SetConnectability
// Received BNEP frames on two connections opened by peers played here, the
// first put into the chosen connection state; what arrives is either only
// handed up, or passed on to the other connection in the buffer it came in
// (its header rebuilt in front of the peer's data), or goes through PAN as
// a NAP that bridges its two peers.
//
//   mode(1) state(1) { channel(1) len(2, little-endian) bytes(len) }...
//   mode % 3: 0 hand up, 1 pass on, 2 PAN's NAP; state % 7 the first connection's
//   state, state bit 7: completed once; channel % 3: 0 the first
//   connection, 1 the second, 2 an unknown channel.
//
// Every buffer BNEP takes or hands up must be back in its pool when the
// input is done.
#include <cstdint>
#include <cstring>

#include "bnep_api.h"
#include "bnep_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "hid_lower_fake.h"
#include "pan_api.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using hidtest::g_lower;
using qxfuzz::fuzz_check;

const BD_ADDR kPeers[2] = {{0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}, {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42}};
constexpr uint16_t kCids[3] = {0x0041, 0x0042, 0x0077};
bool g_pass_on = false;

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

void on_state(uint16_t, const BD_ADDR, tBNEP_RESULT, bool) {}
void on_conn_ind(uint16_t handle, const BD_ADDR, const tSDP_UUID_VAL *, const tSDP_UUID_VAL *, bool) {
  BNEP_ConnectResp(handle, BNEP_SUCCESS);
}
void on_data_buf(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol, BT_HDR *p_buf,
                 bool ext) {
  if (!g_pass_on) {
    GKI_freebuf(p_buf);
    return;
  }
  BNEP_WriteBuf(static_cast<uint16_t>(handle == 1 ? 2 : 1), dst, p_buf, protocol, src, ext);
}
void on_filter(uint16_t, bool, tBNEP_RESULT, uint16_t, const uint8_t *) {}

const tBNEP_REG_INFO kReg = {on_conn_ind, on_state, nullptr, on_data_buf, nullptr, on_filter, on_filter};

void pan_data(uint16_t, const uint8_t *, const uint8_t *, uint16_t, BT_HDR *p_buf, bool, bool) { GKI_freebuf(p_buf); }
const tPAN_REGISTER kPanReg = {nullptr, nullptr, nullptr, pan_data, nullptr, nullptr, nullptr};

// A peer opens, configures and sets up a NAP-to-PANU connection.
void peer_connects(const tL2CAP_APP_CBACKS &cb, const BD_ADDR peer, uint16_t cid) {
  cb.connect_ind(peer, cid, BNEP_PSM, 1);
  tL2CAP_CHNL_CFG mtu = hidtest::cfg_with_mtu(BNEP_MTU_SIZE), ok = hidtest::cfg_result(0);
  cb.config_ind(cid, &mtu);
  cb.config_cfm(cid, &ok);
  const uint8_t setup[] = {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15};
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + sizeof(setup)));
  memset(p, 0, sizeof(BT_HDR));
  p->len = sizeof(setup);
  memcpy(p->data, setup, sizeof(setup));
  cb.data_ind(cid, p);
}

}  // namespace

extern "C" {
tBTM_RESULT __wrap_BTM_SetDiscoverability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
tBTM_RESULT __wrap_BTM_SetConnectability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
void __wrap_BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) {
  static constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
  memcpy(bd_addr, kLocal, BD_ADDR_LEN);
}
}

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
  g_pass_on = data[0] % 3 == 1;
  const bool through_pan = data[0] % 3 == 2;
  BNEP_Init();
  if (through_pan) {
    sdp_init();
    PAN_Init();
    PAN_Register(&kPanReg);
    PAN_SetRole(0x04, nullptr, nullptr, nullptr, nullptr);
  } else {
    BNEP_Register(&kReg);
  }
  const tL2CAP_APP_CBACKS &cb = *g_lower.registered.at(BNEP_PSM);
  peer_connects(cb, kPeers[0], kCids[0]);
  peer_connects(cb, kPeers[1], kCids[1]);
  fuzz_check(bnep_cb.bcb[0].con_state == BNEP_STATE_CONNECTED && bnep_cb.bcb[1].con_state == BNEP_STATE_CONNECTED,
             "the peers did not get connected");
  tBNEP_CONN &first = bnep_cb.bcb[0];
  first.con_state = static_cast<uint8_t>((data[1] & 0x7F) % 7);
  if (first.con_state == BNEP_STATE_IDLE) first.con_state = BNEP_STATE_CONNECTED;
  if (!(data[1] & 0x80)) first.con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_CONN_COMPLETED);

  size_t at = 2;
  while (at + 3 <= size) {
    const uint16_t cid = kCids[data[at] % 3];
    const size_t len = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    const size_t n = len <= size - at ? len : size - at;
    // Exactly the frame's bytes: AddressSanitizer stops any read or move
    // past them. A frame larger than every pool's buffer (L2CAP would
    // never hand one up) is skipped.
    const size_t want = sizeof(BT_HDR) + n;
    auto *p_buf = want <= 0xFFFF ? static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(want))) : nullptr;
    if (p_buf == nullptr) {
      at += n;
      continue;
    }
    memset(p_buf, 0, sizeof(BT_HDR));
    p_buf->len = static_cast<uint16_t>(n);
    if (n != 0) memcpy(p_buf->data, data + at, n);
    at += n;
    cb.data_ind(cid, p_buf);
  }

  if (through_pan) {
    PAN_Deregister();  // closes its connections
    SDP_DeleteRecord(0);
  }
  for (tBNEP_CONN &b : bnep_cb.bcb) {
    if (b.con_state != BNEP_STATE_IDLE) bnepu_release_bcb(&b);
  }
  BNEP_Deregister();
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
