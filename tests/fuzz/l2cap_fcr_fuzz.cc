// fuzz: WRAP=l2c_link_check_send_pkts
// Frames received on open channels in enhanced retransmission mode (with
// and without FCS) and in streaming mode, run on the fuzzer's thread as the
// stack task (fuzz_stack.h): the FCS check, acknowledgements, S-frames,
// I-frames in and out of sequence, the SREJ hold queue, SAR reassembly,
// retransmission and the timers, with the user writing SDUs in between.
//
//   item*
//   item:  kind(1), by kind % 5:
//          0 a frame for channel (sel % 3): sel(1) len(2) bytes(len), the
//            control field first; the basic header goes in front and, on a
//            channel with FCS, a correct FCS behind unless sel bit 7 is set
//            (then the last two bytes stand as the FCS). At the end of the
//            input the bytes are cut short.
//          1 100-ms units pass on the quick list: units(1) % 32
//          2 the user writes an SDU on channel (sel % 3): sel(1) len(2) % 3000
//          3 the user turns local busy on or off on the ERTM channel: on(1) & 1
//          4 the link scheduler is held (frames wait) or serves again: on(1) & 1
//
// Each received packet lies in a buffer poisoned past its bytes, so a read
// past what was received stops the run. The channels are served by the
// library's own scheduler (l2c_fcr_serve.h). Every frame we send must have
// lengths that agree and, when the channel uses it, a correct FCS; the hold
// queue never outgrows our window; no frame goes again more than MaxTransmit
// times; at the end of the input every buffer must be back (fuzz_stack.h).
#include <cstdint>
#include <cstring>

#include "acl_packet.h"
#include "btu.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "gki.h"
#include "l2c_fcr_serve.h"
#include "l2c_int.h"

namespace {

using qxfuzz::fuzz_check;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kPsm = 0x1001;
constexpr size_t kMaxFrame = 1100;
constexpr uint8_t kOurWindow = 10;

struct Chan {
  uint8_t mode;
  bool fcs;
  uint16_t lcid = 0;
  uint16_t remote_cid = 0;
};
Chan g_chans[] = {{L2CAP_FCR_ERTM_MODE, true}, {L2CAP_FCR_ERTM_MODE, false}, {L2CAP_FCR_STREAM_MODE, true}};
bool g_link_open = true;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

const Chan *chan_of_remote(uint16_t remote_cid) {
  for (const Chan &c : g_chans)
    if (c.remote_cid == remote_cid) return &c;
  return nullptr;
}

void on_connect_ind(const BD_ADDR, uint16_t, uint16_t, uint8_t) {}
void on_config(uint16_t, tL2CAP_CHNL_CFG *) {}
void on_disconnect_ind(uint16_t, bool) {}
void on_data_ind(uint16_t, BT_HDR *p_buf) {
  fuzz_check(p_buf != nullptr, "data without a buffer");
  GKI_freebuf(p_buf);
}
void on_tx_complete(uint16_t, uint16_t count) { fuzz_check(count != 0, "tx_complete of nothing"); }
const tL2CAP_APP_CBACKS kUser = {on_connect_ind, nullptr, nullptr,     on_config, on_config,     on_disconnect_ind,
                                 nullptr,        nullptr, on_data_ind, nullptr,   on_tx_complete};

void open_channels(tL2C_LCB *p_lcb) {
  uint16_t remote = 0x50;
  for (Chan &c : g_chans) {
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    fuzz_check(p_ccb != nullptr, "no channel record");
    p_ccb->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    p_ccb->chnl_state = CST_OPEN;
    p_ccb->remote_cid = remote++;
    p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
    p_ccb->local_cfg.fcr = {c.mode, kOurWindow, 3, 2000, 12000, 1000};
    p_ccb->peer_cfg.fcr = {c.mode, 5, 3, 2000, 12000, 500};
    p_ccb->peer_cfg.mtu = 3000;
    p_ccb->tx_mps = 500;
    p_ccb->rx_mtu_limit = static_cast<uint16_t>(GKI_get_pool_bufsize(L2CAP_DEFAULT_POOL_ID) - L2CAP_MAX_SDU_OVERHEAD);
    p_ccb->no_fcs_bits = c.fcs ? 0 : L2CAP_BYPASS_FCS;
    p_ccb->fcrb.max_held_acks = kOurWindow / 3;
    p_ccb->buff_quota = 0;
    c.lcid = p_ccb->local_cid;
    c.remote_cid = p_ccb->remote_cid;
  }
}

void check_sent(const uint8_t *p, uint16_t len) {
  // handle(2) hci_len(2) l2cap_len(2) cid(2) control(2) ... [fcs(2)]; hci_len
  // counts the first ACL fragment only.
  fuzz_check(len >= 8 && le16(p + 2) <= len - 4 && le16(p + 4) == len - 8, "a PDU whose lengths disagree");
  const Chan *c = chan_of_remote(le16(p + 6));
  if (c == nullptr) return;  // signalling
  fuzz_check(len >= 10u + (c->fcs ? 2 : 0), "a frame without its control field");
  if (c->fcs) fuzz_check(l2c_fcr_calc_fcs(p + 4, len - 6) == le16(p + len - 2), "a frame with a wrong FCS");
}

void serve_channels() {
  qxtest::l2c_fcr_serve_channels([](BT_HDR *p_buf) {
    check_sent(reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset, p_buf->len);
    GKI_freebuf(p_buf);
  });
}

void check_channels() {
  for (tL2C_CCB &ccb : l2cb.channels) {
    if (!ccb.in_use || ccb.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) continue;
    // An unacknowledged frame counts its retransmissions in `event`.
    for (auto *p = static_cast<BT_HDR *>(GKI_getfirst(&ccb.fcrb.unacked_q)); p != nullptr;
         p = static_cast<BT_HDR *>(GKI_getnext(p)))
      fuzz_check(p->event <= ccb.peer_cfg.fcr.max_transmit, "a frame sent again more than MaxTransmit times");
    fuzz_check(ccb.fcrb.srej_hold_q.count <= kOurWindow, "the SREJ hold queue outgrew our window");
    fuzz_check(ccb.fcrb.expected_seq <= L2CAP_FCR_SEQ_MODULO && ccb.fcrb.tx_seq_next <= L2CAP_FCR_SEQ_MODULO,
               "a sequence number beyond 63");
    if (ccb.fcrb.p_rx_sdu != nullptr)
      fuzz_check(ccb.fcrb.p_rx_sdu->len <= ccb.fcrb.sdu_len, "a reassembled SDU beyond its length");
  }
}

void receive_frame(const Chan &c, bool raw_fcs, const uint8_t *body, size_t n) {
  uint8_t packet[kMaxFrame + 10];
  const bool add_fcs = c.fcs && !raw_fcs;
  const size_t l2cap_len = n + (add_fcs ? 2 : 0);
  // handle(2) hci_len(2) l2cap_len(2) cid(2) body [fcs(2)]
  put_le16(packet, kHandle | 0x2000);
  put_le16(packet + 2, static_cast<uint16_t>(l2cap_len + 4));
  put_le16(packet + 4, static_cast<uint16_t>(l2cap_len));
  put_le16(packet + 6, c.lcid);
  memcpy(packet + 8, body, n);
  if (add_fcs) put_le16(packet + 8 + n, l2c_fcr_calc_fcs(packet + 4, static_cast<uint16_t>(n + 4)));
  BT_HDR *p = qxtest::acl_packet_buffer(packet, 8 + l2cap_len);
  if (p == nullptr) return;  // every packet buffer held
  l2c_rcv_acl_data(p);
}

void write_sdu(const Chan &c, uint16_t len) {
  auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
  if (p == nullptr) return;
  p->offset = L2CAP_MIN_OFFSET;
  p->len = len;
  p->event = 0;
  p->layer_specific = 0;
  memset(reinterpret_cast<uint8_t *>(p + 1) + p->offset, 0x33, len);
  L2CA_DataWrite(c.lcid, p);
}

void release_all() {
  for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use) l2cu_release_lcb(&lcb);
  while (!GKI_queue_is_empty(&l2cb.held_rx_q)) GKI_freebuf(GKI_dequeue(&l2cb.held_rx_q));
  btu_stop_timer(&l2cb.held_rx_timer);
}

}  // namespace

extern "C" void __wrap_l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *, BT_HDR *p_buf) {
  if (p_buf != nullptr) {
    fuzz_check(p_lcb != nullptr && p_lcb->in_use, "a packet for a link not in use");
    fuzz_check(static_cast<size_t>(p_buf->offset) + p_buf->len + sizeof(BT_HDR) <= GKI_get_buf_size(p_buf),
               "a packet longer than its buffer");
    check_sent(reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset, p_buf->len);
    GKI_freebuf(p_buf);
  }
  if (g_link_open) serve_channels();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qxfuzz::stack_fuzz_begin(false);
  l2c_init();
  g_link_open = true;
  fuzz_check(L2CA_Register(kPsm, &kUser) == kPsm, "the test PSM is not registered");
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(kPeer, false, BT_TRANSPORT_BR_EDR);
  fuzz_check(p_lcb != nullptr, "no link record");
  p_lcb->link_state = LST_CONNECTED;
  p_lcb->handle = kHandle;
  p_lcb->peer_ext_features = L2CAP_EXTFEA_SUPPORTED_MASK;
  open_channels(p_lcb);

  size_t at = 0;
  while (at < size) {
    const uint8_t kind = data[at++];
    switch (kind % 5) {
      case 0: {
        if (size - at < 3) {
          at = size;
          break;
        }
        const uint8_t sel = data[at];
        const size_t want = le16(data + at + 1) % kMaxFrame;
        at += 3;
        const size_t n = want < size - at ? want : size - at;
        receive_frame(g_chans[sel % 3], (sel & 0x80) != 0, data + at, n);
        at += n;
        break;
      }
      case 1:
        if (at < size) {
          for (int i = data[at++] % 32; i > 0; --i) btu_process_quick_timer_evt();
        }
        break;
      case 2:
        if (size - at >= 3) {
          write_sdu(g_chans[data[at] % 3], static_cast<uint16_t>(le16(data + at + 1) % 3000));
          at += 3;
        } else {
          at = size;
        }
        break;
      case 3:
        if (at < size) L2CA_FlowControl(g_chans[0].lcid, (data[at++] & 1) != 0);
        break;
      case 4:
        if (at < size) {
          g_link_open = (data[at++] & 1) != 0;
          if (g_link_open) serve_channels();
        }
        break;
    }
    check_channels();
    qxfuzz::stack_fuzz_check_timers();
  }
  release_all();
  qxfuzz::stack_fuzz_end();
  return 0;
}
