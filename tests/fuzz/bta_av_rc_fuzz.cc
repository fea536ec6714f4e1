// fuzz: WRAP=bta_sys_sendmsg
// The A/V layer's handling of a phone's AVRCP message on an open channel,
// as the channel layer hands it over: byte 0 picks the kind (bits 0-1: 0
// vendor-dependent, 1 pass-through, 2 browsing) and the layer's features
// (bit 2: vendor off, bit 3: target role); byte 1 is the ctype, byte 2 the
// subunit type, byte 3 the pass-through operation and key state; the rest
// is the data (vendor-dependent: company id(3) then the PDU).
//
// What is checked: every reported event points inside the message's own
// copy of the data and gives its length; the layer's answers and the
// browsing packet leave no buffer behind.
#include <cstdint>
#include <cstring>

#include "avrc_api.h"
#include "bta_av_int.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

BT_HDR *g_posted = nullptr;
const uint8_t *g_lo = nullptr;
const uint8_t *g_hi = nullptr;

void av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  using qxfuzz::fuzz_check;
  const uint8_t *d = nullptr;
  size_t n = 0;
  if (event == BTA_AV_META_MSG_EVT || event == BTA_AV_VENDOR_CMD_EVT || event == BTA_AV_VENDOR_RSP_EVT) {
    d = p->meta_msg.p_data;
    n = p->meta_msg.len;
  } else if (event == BTA_AV_REMOTE_CMD_EVT) {
    d = p->remote_cmd.p_data;
    n = p->remote_cmd.len;
  }
  if (d == nullptr || n == 0) return;
  fuzz_check(d >= g_lo && d + n <= g_hi, "an event points outside the message");
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + d[i]);
}

}  // namespace

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) {
  if (g_posted != nullptr) GKI_freebuf(g_posted);
  g_posted = static_cast<BT_HDR *>(p_msg);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (qxfuzz::fuzz_log_off(), GKI_init(), AVRC_Init(), true);
  (void)once;
  if (size < 4) return 0;
  const uint32_t before = qxfuzz::fuzz_buffers_in_use();
  memset(&bta_av_cb, 0, sizeof(bta_av_cb));
  for (tBTA_AV_RCB &rcb : bta_av_cb.rcb) rcb.handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.p_cback = av_cback;
  bta_av_cb.features = 0x824A;
  if (data[0] & 0x04) bta_av_cb.features &= static_cast<tBTA_AV_FEAT>(~BTA_AV_FEAT_VENDOR);
  if (data[0] & 0x08) bta_av_cb.features |= BTA_AV_FEAT_RCTG;
  bta_av_cb.state = BTA_AV_OPEN_ST;
  bta_av_cb.rcb[0].handle = 0;
  bta_av_cb.rcb[0].status = BTA_AV_RC_CONN_MASK;

  tAVRC_MSG_REC msg;
  memset(&msg, 0, sizeof(msg));
  msg.hdr.ctype = data[1] & 0x0F;
  msg.hdr.subunit_type = data[2] & 0x1F;
  const uint8_t *rest = data + 4;
  const size_t left = size - 4;
  uint8_t opcode = AVRC_OP_VENDOR;
  switch (data[0] & 0x03) {
    case 1:
      opcode = AVRC_OP_PASS_THRU;
      msg.hdr.opcode = opcode;
      msg.pass.op_id = data[3] & 0x7F;
      msg.pass.state = data[3] >> 7;
      msg.pass.pass_len = static_cast<uint8_t>(left > 255 ? 255 : left);
      msg.pass.p_pass_data = left != 0 ? rest : nullptr;
      break;
    case 2: {
      opcode = AVRC_OP_BROWSE;
      msg.hdr.opcode = opcode;
      auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + left + 1)));
      if (p_pkt == nullptr) return 0;
      p_pkt->offset = 0;
      p_pkt->len = static_cast<uint16_t>(left);
      memcpy(p_pkt->data, rest, left);
      msg.browse.p_browse_pkt = p_pkt;
      msg.browse.p_browse_data = p_pkt->data;
      msg.browse.browse_len = p_pkt->len;
      break;
    }
    default: {
      if (left < 3) return 0;
      msg.hdr.opcode = opcode;
      msg.vendor.company_id = (uint32_t{rest[0]} << 16) | (uint32_t{rest[1]} << 8) | rest[2];
      msg.vendor.vendor_len = static_cast<uint16_t>(left - 3 > 1000 ? 1000 : left - 3);
      msg.vendor.p_vendor_data = msg.vendor.vendor_len != 0 ? rest + 3 : nullptr;
      break;
    }
  }
  bta_av_rc_msg_cback(0, static_cast<uint8_t>(data[1] >> 4), opcode, &msg);
  // The channel layer frees a browsing packet the layer did not take.
  if (opcode == AVRC_OP_BROWSE && msg.browse.p_browse_pkt != nullptr) GKI_freebuf(msg.browse.p_browse_pkt);
  BT_HDR *p_msg = g_posted;
  g_posted = nullptr;
  if (p_msg != nullptr) {
    auto *p_rc = reinterpret_cast<tBTA_AV_RC_MSG *>(p_msg);
    g_lo = reinterpret_cast<const uint8_t *>(p_rc + 1);
    g_hi = reinterpret_cast<const uint8_t *>(p_msg) + GKI_get_buf_size(p_msg);
    if (opcode == AVRC_OP_BROWSE && p_rc->msg.browse.p_browse_pkt != nullptr) {
      g_lo = p_rc->msg.browse.p_browse_pkt->data;
      g_hi = g_lo + p_rc->msg.browse.browse_len;
    }
    bta_av_hdl_event(p_msg);
    GKI_freebuf(p_msg);
  }
  if (g_posted != nullptr) {
    GKI_freebuf(g_posted);
    g_posted = nullptr;
  }
  qxfuzz::fuzz_check(qxfuzz::fuzz_buffers_in_use() == before, "a buffer is left");
  return 0;
}
