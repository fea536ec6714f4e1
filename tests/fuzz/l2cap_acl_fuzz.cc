// fuzz: WRAP=l2c_link_check_send_pkts
// Received ACL data on a connected link, run on the fuzzer's thread as the
// stack task (fuzz_stack.h): reception, the signalling parser and every
// command's handling, configuration options and the mode negotiation, held
// packets and the information exchange. The link carries a channel in every
// state, two of them in ERTM, and a fixed channel is registered.
//
//   flags(1) item*
//   flags: bit 0: the user accepts configuration requests and incoming
//          channels at once
//   item:  kind(1), by kind % 4:
//          0 an ACL packet as the HCI layer delivers it (handle word first):
//            len(2) bytes(len); at the end of the input the bytes are cut
//            short, the length kept
//          1 seconds pass on the main timer list: seconds(1) % 8
//          2 the link of handle 0x0077 comes up (held packets go on)
//          3 we ask for the peer's extended features
//
// Each received packet lies in a buffer poisoned past its bytes, so a read
// past what was received stops the run. Every PDU L2CAP sends must have
// headers that agree with its length; at the end of the input every buffer
// must be back (fuzz_stack.h).
#include <cstdint>
#include <cstring>

#include "acl_packet.h"
#include "btu.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "gki.h"
#include "l2c_int.h"

namespace {

using qxfuzz::fuzz_check;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kLatePeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x77};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kLateHandle = 0x0077;
constexpr uint16_t kPsm = 0x1001;
constexpr size_t kMaxPacket = 2048;

bool g_accept = false;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void check_cid(uint16_t lcid) {
  fuzz_check(lcid >= L2CAP_BASE_APPL_CID && lcid < L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS,
             "a callback names no dynamic channel");
}

void on_connect_ind(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
  fuzz_check(psm == kPsm, "an incoming channel for a PSM nobody registered");
  if (g_accept) L2CA_ConnectRsp(kPeer, id, lcid, L2CAP_CONN_OK, 0);
}
void on_connect_cfm(uint16_t lcid, uint16_t) { check_cid(lcid); }
void on_config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  fuzz_check(p_cfg != nullptr, "a configuration without its record");
  if (p_cfg->mtu_present) fuzz_check(p_cfg->mtu >= L2CAP_MIN_PEER_MTU, "a peer MTU below 48 reached the user");
  if (p_cfg->fcr_present && p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE)
    fuzz_check(p_cfg->fcr.tx_win_sz >= 1 && p_cfg->fcr.tx_win_sz <= 63, "a peer TxWindow outside 1-63 was accepted");
  if (g_accept) {
    tL2CAP_CHNL_CFG rsp = {};
    L2CA_ConfigRsp(lcid, &rsp);
  }
}
void on_config_cfm(uint16_t, tL2CAP_CHNL_CFG *p_cfg) { fuzz_check(p_cfg != nullptr, "a confirmation without its record"); }
void on_disconnect_ind(uint16_t lcid, bool ack) {
  check_cid(lcid);
  if (ack) L2CA_DisconnectRsp(lcid);
}
void on_data_ind(uint16_t, BT_HDR *p_buf) {
  fuzz_check(p_buf != nullptr, "data without a buffer");
  GKI_freebuf(p_buf);
}
const tL2CAP_APP_CBACKS kUser = {on_connect_ind, on_connect_cfm, nullptr,     on_config_ind, on_config_cfm,
                                 on_disconnect_ind, nullptr,      nullptr,     on_data_ind,   nullptr,
                                 nullptr};

void on_fixed_conn(const BD_ADDR, bool, uint16_t, uint8_t) {}
void on_fixed_data(const BD_ADDR, BT_HDR *p_buf) { GKI_freebuf(p_buf); }

tL2C_LCB *up_link(const uint8_t *bda, uint16_t handle) {
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(bda, false, BT_TRANSPORT_BR_EDR);
  fuzz_check(p_lcb != nullptr, "no link record");
  p_lcb->link_state = LST_CONNECTED;
  p_lcb->handle = handle;
  p_lcb->peer_ext_features = L2CAP_EXTFEA_SUPPORTED_MASK;
  return p_lcb;
}

// A channel in every state; the CONFIG and OPEN ones once more in ERTM.
void make_channels(tL2C_LCB *p_lcb) {
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(kPsm);
  for (uint8_t state = CST_CLOSED; state < CST_NUM_STATES + 2; ++state) {
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    fuzz_check(p_ccb != nullptr, "no channel record");
    p_ccb->p_rcb = p_rcb;
    p_ccb->chnl_state = state < CST_NUM_STATES ? state : (state == CST_NUM_STATES ? CST_CONFIG : CST_OPEN);
    p_ccb->remote_cid = state == CST_W4_L2CAP_CON_RSP ? 0 : static_cast<uint16_t>(0x50 + state);
    p_ccb->our_id = static_cast<uint8_t>(state + 1);
    p_ccb->peer_id = static_cast<uint8_t>(state + 1);
    if (state >= CST_NUM_STATES) {
      p_ccb->ertm.preferred_mode = L2CAP_FCR_ERTM_MODE;
      p_ccb->ertm.allowed_modes = L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_BASIC;
      p_ccb->local_cfg.fcr = {L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 1000};
      if (state == CST_NUM_STATES + 1) p_ccb->peer_cfg.fcr = p_ccb->local_cfg.fcr;
    }
  }
}

void receive(const uint8_t *bytes, size_t len) {
  BT_HDR *p = qxtest::acl_packet_buffer(bytes, len);
  if (p == nullptr) return;  // every packet buffer held
  l2c_rcv_acl_data(p);
}

void release_all() {
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use) l2cu_release_lcb(&lcb);
  for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
  while (!GKI_queue_is_empty(&l2cb.held_rx_q)) GKI_freebuf(GKI_dequeue(&l2cb.held_rx_q));
  btu_stop_timer(&l2cb.held_rx_timer);
}

}  // namespace

extern "C" void __wrap_l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *, BT_HDR *p_buf) {
  if (p_buf == nullptr) return;
  fuzz_check(p_lcb != nullptr && p_lcb->in_use, "a packet for a link not in use");
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  const uint16_t len = p_buf->len;
  fuzz_check(static_cast<size_t>(p_buf->offset) + len + sizeof(BT_HDR) <= GKI_get_buf_size(p_buf),
             "a packet longer than its buffer");
  // handle(2) hci_len(2) l2cap_len(2) cid(2) [code(1) id(1) cmd_len(2)]
  if (le16(p + 6) == L2CAP_SIGNALLING_CID) {
    fuzz_check(len >= 12 && le16(p + 2) == len - 4 && le16(p + 4) == len - 8 && le16(p + 10) == len - 12,
               "a signalling PDU whose lengths disagree");
    fuzz_check(len - 8 <= L2CAP_SIG_MTU, "a signalling PDU above the signalling MTU");
  }
  GKI_freebuf(p_buf);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  qxfuzz::stack_fuzz_begin(false);
  l2c_init();
  g_accept = (data[0] & 1) != 0;
  fuzz_check(L2CA_Register(kPsm, &kUser) == kPsm, "the test PSM is not registered");
  tL2C_FIXED_REG fixed = {};
  fixed.conn_cb = on_fixed_conn;
  fixed.data_cb = on_fixed_data;
  L2CA_RegisterFixedChannel(L2CAP_FIRST_FIXED_CHNL, &fixed);
  make_channels(up_link(kPeer, kHandle));

  size_t at = 1;
  uint8_t packet[kMaxPacket];
  while (at < size) {
    const uint8_t kind = data[at++];
    switch (kind % 4) {
      case 0: {
        if (size - at < 2) {
          at = size;
          break;
        }
        const size_t want = le16(data + at) % kMaxPacket;
        at += 2;
        const size_t n = want < size - at ? want : size - at;
        memcpy(packet, data + at, n);
        at += n;
        receive(packet, n);
        break;
      }
      case 1:
        if (at < size) qxfuzz::stack_fuzz_advance(data[at++] % 8);
        break;
      case 2:
        if (l2cu_find_lcb_by_handle(kLateHandle) == nullptr && l2cu_find_lcb_by_bd_addr(kLatePeer, 1) == nullptr) {
          up_link(kLatePeer, kLateHandle);
          l2c_process_held_packets(false);
        }
        break;
      case 3:
        if (tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kHandle)) l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
        break;
    }
    qxfuzz::stack_fuzz_check_timers();
  }
  release_all();
  qxfuzz::stack_fuzz_end();
  return 0;
}
