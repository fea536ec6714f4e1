// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService
// AVCTP packets from the phone on an open control channel and an open
// browsing channel, in any fragmentation, through AVRCP's message handling
// to a recording message callback; the connection takes commands and
// responses.
//
//   mtu(1) { kind(1) len(1) bytes(len) }...
//   mtu: the peer's control MTU is 48 + mtu.
//   kind % 4: 0 the bytes as a control packet; 1 as a browsing packet; 2 a
//   1200-byte response of ours goes out (its fragments wait for
//   continuation requests); 3 congestion of the control channel toggles.
//
// Every record delivered points inside the packet it came in (or the
// buffer the fragments were put together in), every command gets at most
// one answer, and every buffer is back once the channels are gone.
#include <cstdint>
#include <cstring>

#include "avct_api.h"
#include "avct_int.h"
#include "avdt_lower_fake.h"
#include "avrc_api.h"
#include "avrc_int.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

using mcatest::g_lower;
using qxfuzz::fuzz_check;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

BT_HDR *sdu(const uint8_t *p, size_t n) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 12 + n)));
  p_buf->event = 0;
  p_buf->offset = 12;
  p_buf->len = static_cast<uint16_t>(n);
  p_buf->layer_specific = 0;
  if (n != 0) memcpy(p_buf->data + p_buf->offset, p, n);
  return p_buf;
}

// Where a delivered record may point: the packet AVCTP handed over, or
// the buffer a fragmented response was put together in.
struct Range {
  const uint8_t *begin = nullptr;
  const uint8_t *end = nullptr;
  bool holds(const uint8_t *p, size_t n) const { return p >= begin && p + n <= end; }
};
Range g_pkt;
Range g_rasm;
tAVCT_MSG_CBACK *g_avrc_msg_cback = nullptr;

Range data_of(BT_HDR *p) { return {p->data + p->offset, p->data + p->offset + p->len}; }
Range whole_of(BT_HDR *p) {
  return {reinterpret_cast<const uint8_t *>(p), reinterpret_cast<const uint8_t *>(p) + GKI_get_buf_size(p)};
}

void avct_msg_seen(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR *p_pkt) {
  g_pkt = data_of(p_pkt);
  BT_HDR *p_rasm = avrc_cb.rcb[handle].p_rmsg;
  g_rasm = p_rasm != nullptr ? whole_of(p_rasm) : Range{};
  g_avrc_msg_cback(handle, label, cr, p_pkt);
}

bool inside(const uint8_t *p, size_t n) {
  if (n == 0) return true;
  return g_pkt.holds(p, n) || g_rasm.holds(p, n);
}

void ctrl_cb(uint8_t, uint8_t, uint16_t, const BD_ADDR) {}

void msg_cb(uint8_t, uint8_t, uint8_t opcode, tAVRC_MSG_REC *p) {
  fuzz_check(p->hdr.opcode == opcode, "the record's opcode is not the one delivered");
  switch (opcode) {
    case AVRC_OP_VENDOR:
      fuzz_check(inside(p->vendor.p_vendor_data, p->vendor.vendor_len), "vendor data outside its packet");
      break;
    case AVRC_OP_PASS_THRU:
      fuzz_check(p->pass.p_pass_data == nullptr ? p->pass.pass_len == 0 : inside(p->pass.p_pass_data, p->pass.pass_len),
                 "pass-through data outside its packet");
      break;
    case AVRC_OP_BROWSE:
      fuzz_check(inside(p->browse.p_browse_data, p->browse.browse_len), "browsing data outside its packet");
      fuzz_check(p->browse.p_browse_pkt != nullptr, "a browsing message without its packet");
      break;
    case AVRC_OP_UNIT_INFO:
    case AVRC_OP_SUB_INFO:
      break;
    default:
      fuzz_check(false, "a message of an unknown opcode delivered");
  }
}

void long_response() {
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_ELEM_BUF_SIZE));
  p_pkt->event = AVRC_OP_VENDOR;
  p_pkt->layer_specific = AVCT_DATA_CTRL;
  p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  const uint16_t params = 1190;
  p[0] = AVRC_PDU_GET_ELEMENT_ATTR;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(params >> 8);
  p[3] = static_cast<uint8_t>(params);
  memset(p + 4, 0x41, params);
  p_pkt->len = 4 + params;
  AVRC_MsgReq(0, 1, AVRC_RSP_IMPL_STBL, p_pkt);
}

// Whether a packet is a command that opens a message: single or start.
bool opens_command(const uint8_t *p, size_t n) {
  if (n == 0) return false;
  const uint8_t type = (p[0] >> 2) & 3;
  return (p[0] & 2) == 0 && type <= 1;
}

// Answers among what the stack wrote: single or start packets with C/R set.
size_t answers_written() {
  size_t n = 0;
  for (const mcatest::Written &w : g_lower.writes) {
    if (w.sdu.empty()) continue;
    const uint8_t type = (w.sdu[0] >> 2) & 3;
    if (type <= 1 && (w.sdu[0] & 2) != 0) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  const uint32_t baseline = qxfuzz::fuzz_buffers_in_use();
  g_lower = mcatest::Lower{};
  AVCT_Register(672, 1008, 0);
  AVRC_Init();
  uint8_t handle = 0xFF;
  const tAVRC_CONN_CB conn{ctrl_cb, msg_cb, AVRC_CO_METADATA, AVRC_CONN_ACP, AVRC_CT_TARGET | AVRC_CT_CONTROL};
  fuzz_check(AVRC_Open(&handle, &conn, kPeer) == AVRC_SUCCESS && handle == 0, "no connection");
  g_avrc_msg_cback = avct_cb.ccb[handle].cc.p_msg_cback;
  avct_cb.ccb[handle].cc.p_msg_cback = avct_msg_seen;

  // The phone opens both channels.
  const uint16_t cid = g_lower.next_cid++;
  avct_l2c_appl.connect_ind(kPeer, cid, AVCT_PSM, 1);
  tL2CAP_CHNL_CFG peer{};
  peer.mtu_present = true;
  peer.mtu = static_cast<uint16_t>(48 + data[0]);
  avct_l2c_appl.config_ind(cid, &peer);
  tL2CAP_CHNL_CFG ok{};
  avct_l2c_appl.config_cfm(cid, &ok);
  const uint16_t br_cid = g_lower.next_cid++;
  avct_l2c_br_appl.connect_ind(kPeer, br_cid, AVCT_BR_PSM, 2);
  tL2CAP_CHNL_CFG br_peer{};
  br_peer.mtu_present = true;
  br_peer.mtu = 1008;
  avct_l2c_br_appl.config_ind(br_cid, &br_peer);
  tL2CAP_CHNL_CFG br_ok{};
  avct_l2c_br_appl.config_cfm(br_cid, &br_ok);
  fuzz_check(avct_cb.lcb[0].state == AVCT_LCB_OPEN_ST && avct_cb.bcb[0].state == AVCT_LCB_OPEN_ST,
             "the channels did not open");

  size_t commands = 0;
  size_t ours = 0;
  bool cong = false;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] % 4;
    const size_t len = data[at + 1];
    at += 2;
    const size_t n = len <= size - at ? len : size - at;
    const uint8_t *p = data + at;
    at += n;
    if (avct_cb.ccb[0].allocated == 0) break;  // an AVCTP rejection removed it
    switch (kind) {
      case 0:
      case 1:
        if (opens_command(p, n)) ++commands;
        (kind == 0 ? avct_l2c_appl : avct_l2c_br_appl).data_ind(kind == 0 ? cid : br_cid, sdu(p, n));
        break;
      case 2:
        ++ours;
        long_response();
        break;
      default:
        cong = !cong;
        avct_l2c_appl.congestion_status(cid, cong);
        break;
    }
  }
  if (cong && avct_cb.lcb[0].allocated != 0) avct_l2c_appl.congestion_status(cid, false);
  // Our fragments and continuation requests are not answers; a command's
  // start packet counts once however many packets it takes.
  fuzz_check(answers_written() <= commands + ours, "a command answered twice");

  avct_l2c_br_appl.disconnect_ind(br_cid, true);
  avct_l2c_appl.disconnect_ind(cid, true);
  if (avct_cb.ccb[0].allocated != 0) AVRC_Close(0);
  for (const tAVCT_LCB &lcb : avct_cb.lcb) fuzz_check(lcb.allocated == 0, "a link block was left");
  for (const tAVCT_CCB &ccb : avct_cb.ccb) fuzz_check(ccb.allocated == 0, "a connection block was left");
  AVCT_Deregister();
  fuzz_check(qxfuzz::fuzz_buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
