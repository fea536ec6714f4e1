// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService
// Received AVDTP signalling on a connected signalling channel with four end
// points allocated, in any fragmentation.
//
//   mtu(1) flags(1) { kind(1) len(1) bytes(len) }...
//   mtu: the peer's signalling MTU is 48 + mtu.
//   flags bit 0: a DISCOVER of ours is outstanding (label 0); bit 1: a
//   GET_ALL_CAPABILITIES of ours is queued behind it.
//   kind % 4: 0 the bytes as one received packet; 1 congestion on; 2 off;
//   3 the channel's running timer expires.
//
// Every command gets at most one answer, and every buffer AVDTP takes is
// back in its pool once the channel is gone.
#include <cstdint>
#include <cstring>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "avdt_lower_fake.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

using mcatest::g_lower;
using qxfuzz::fuzz_check;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kSbc[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
constexpr uint8_t kAac[] = {8, 0x00, 0x02, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00};

void cb(uint8_t, const uint8_t *, uint8_t, tAVDT_CTRL *) {}

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

BT_HDR *sdu(const uint8_t *p, size_t n) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + n)));
  p_buf->event = 0;
  p_buf->offset = 8;
  p_buf->len = static_cast<uint16_t>(n);
  p_buf->layer_specific = 0;
  if (n != 0) memcpy(p_buf->data + p_buf->offset, p, n);
  return p_buf;
}

void add_stream(const uint8_t *codec, size_t n, uint8_t tsep, uint16_t psc, uint8_t cp_len) {
  tAVDT_CS cs{};
  memcpy(cs.cfg.codec_info, codec, n);
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = psc;
  cs.cfg.protect_info[0] = cp_len;
  cs.cfg.num_protect = cp_len != 0 ? 1 : 0;
  cs.p_ctrl_cback = cb;
  cs.mtu = 672;
  cs.tsep = tsep;
  uint8_t h = 0;
  AVDT_CreateStream(&h, &cs);
}

// Answers (responses, rejects, general rejects) among the packets the stack
// wrote: each begins with a single or start packet.
size_t answers_written() {
  size_t n = 0;
  for (const mcatest::Written &w : g_lower.writes) {
    if (w.sdu.empty()) continue;
    const uint8_t pkt = (w.sdu[0] >> 2) & 3;
    if ((pkt == qxtest::avdt::kSingle || pkt == qxtest::avdt::kStart) && (w.sdu[0] & 3) != qxtest::avdt::kCommand) ++n;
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
  if (size < 2) return -1;
  const uint32_t baseline = buffers_in_use();
  g_lower = mcatest::Lower{};
  const tAVDT_REG reg{672, 15, 4, 10, 0x12};
  AVDT_Register(&reg, cb);
  add_stream(kSbc, sizeof(kSbc), AVDT_TSEP_SNK, AVDT_PSC_TRANS, 0);
  add_stream(kAac, sizeof(kAac), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT, 2);
  add_stream(kSbc, sizeof(kSbc), AVDT_TSEP_SRC, AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX, 89);
  add_stream(kAac, sizeof(kAac), AVDT_TSEP_SNK, AVDT_PSC_TRANS, 40);

  const uint16_t cid = g_lower.next_cid++;
  avdt_l2c_appl.connect_ind(kPeer, cid, AVDT_PSM, 1);
  tL2CAP_CHNL_CFG peer{};
  peer.mtu_present = true;
  peer.mtu = static_cast<uint16_t>(48 + data[0]);
  avdt_l2c_appl.config_ind(cid, &peer);
  tL2CAP_CHNL_CFG ok{};
  avdt_l2c_appl.config_cfm(cid, &ok);
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(kPeer);
  fuzz_check(p_ccb != nullptr && p_ccb->state == AVDT_CCB_OPEN_ST, "no open signalling channel");
  tAVDT_SEP_INFO seps[3];
  tAVDT_CFG cfg{};
  if (data[1] & 1) AVDT_DiscoverReq(kPeer, seps, 3, cb);
  if (data[1] & 2) AVDT_GetAllCapReq(kPeer, 1, &cfg, cb);

  size_t commands = 0;
  size_t at = 2;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] % 4;
    const size_t len = data[at + 1];
    at += 2;
    const size_t n = len <= size - at ? len : size - at;
    const uint8_t *p = data + at;
    at += n;
    switch (kind) {
      case 0:
        if (n > 0 && (p[0] & 3) == qxtest::avdt::kCommand &&
            (((p[0] >> 2) & 3) == qxtest::avdt::kSingle || ((p[0] >> 2) & 3) == qxtest::avdt::kStart))
          ++commands;
        avdt_l2c_appl.data_ind(cid, sdu(p, n));
        break;
      case 1:
      case 2:
        avdt_l2c_appl.congestion_status(cid, kind == 1);
        break;
      default:
        if (avdt_ccb_by_bd(kPeer) != nullptr && p_ccb->timer_entry.in_use) {
          p_ccb->timer_entry.in_use = 0;
          avdt_process_timeout(&p_ccb->timer_entry);
        }
        break;
    }
    if (avdt_ccb_by_bd(kPeer) == nullptr) break;  // the idle timer closed it
  }
  // Congestion ends, so that every answer held goes out.
  if (avdt_ccb_by_bd(kPeer) != nullptr) avdt_l2c_appl.congestion_status(cid, false);
  fuzz_check(answers_written() <= commands, "a command answered twice");

  for (const tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl)
    if (tbl.state != AVDT_AD_ST_UNUSED && tbl.lcid != 0) avdt_l2c_appl.disconnect_ind(tbl.lcid, true);
  for (const tAVDT_CCB &ccb : avdt_cb.ccb) fuzz_check(!ccb.allocated, "a signalling block was left");
  AVDT_Deregister();
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
