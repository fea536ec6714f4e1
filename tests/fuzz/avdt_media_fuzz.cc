// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService,L2CA_FlushChannel,GKI_freebuf
// Received media on a streaming end point, configured by the peer:
//
//   mode(1) buf(1) { length(2, big-endian) channel(1) packet }...
//   mode % 4: 0 a data callback; 1 a media callback with a buffer of
//   buf + 1 bytes; 2 a data callback and reporting (channel bit 0 sends
//   the packet on the reporting channel); 3 multiplexing with reporting,
//   a media callback and its buffer.
//
// Each packet lies in a heap block of exactly its size, so a read past it
// is the address sanitizer's; every payload delivered lies inside its
// packet or the media buffer, every packet is freed once, and every
// buffer is back once the channels are gone.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "avdt_lower_fake.h"
#include "fuzz_input.h"
#include "gki.h"

extern "C" void __real_GKI_freebuf(void *p_buf);

namespace {

using mcatest::g_lower;
using qxfuzz::fuzz_check;
using qxtest::Bytes;
namespace wire = qxtest::avdt;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kSbc[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
constexpr uint8_t kTsidMedia = 3, kTsidReport = 4;

// The packets handed to AVDTP: their blocks and data ranges, by header.
struct Packet {
  std::vector<uint8_t> *mem;
  const uint8_t *start;
  const uint8_t *end;
};
std::map<const void *, Packet> g_packets;
uint8_t g_media_buf[256];
uint32_t g_media_len = 0;

BT_HDR *packet(const std::vector<uint8_t> &bytes) {
  constexpr uint16_t kOffset = 8;
  auto *mem = new std::vector<uint8_t>(sizeof(BT_HDR) + kOffset + bytes.size());
  auto *p_buf = reinterpret_cast<BT_HDR *>(mem->data());
  p_buf->event = 0;
  p_buf->offset = kOffset;
  p_buf->len = static_cast<uint16_t>(bytes.size());
  p_buf->layer_specific = 0;
  uint8_t *p = mem->data() + sizeof(BT_HDR) + kOffset;
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  g_packets[p_buf] = {mem, p, p + bytes.size()};
  return p_buf;
}

void ctrl_cb(uint8_t handle, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  if (event == AVDT_CONFIG_IND_EVT) AVDT_ConfigRsp(handle, p->hdr.label, 0, 0);
}

void data_cb(uint8_t, BT_HDR *p_pkt, uint32_t, uint8_t) {
  auto it = g_packets.find(p_pkt);
  fuzz_check(it != g_packets.end(), "a packet delivered that was not received");
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  fuzz_check(p >= it->second.start && p + p_pkt->len <= it->second.end, "a payload outside its packet");
  GKI_freebuf(p_pkt);
}

void media_cb(uint8_t, uint8_t *p, uint32_t len, uint32_t, uint16_t, uint8_t, uint8_t) {
  fuzz_check(p >= g_media_buf && p + len <= g_media_buf + g_media_len, "a payload outside the media buffer");
}

void report_cb(uint8_t, uint8_t type, tAVDT_REPORT_DATA *p) {
  if (type == AVDT_RTCP_PT_SDES) {
    volatile uint8_t sum = 0;
    for (uint8_t i = 0; i < p->cname.len; ++i) sum = static_cast<uint8_t>(sum + p->cname.p_text[i]);
  }
}

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

BT_HDR *sdu(const Bytes &b) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + b.size())));
  p_buf->event = 0;
  p_buf->offset = 8;
  p_buf->len = static_cast<uint16_t>(b.size());
  p_buf->layer_specific = 0;
  memcpy(p_buf->data + 8, b.data(), b.size());
  return p_buf;
}

uint16_t connect(uint8_t id) {
  const uint16_t cid = g_lower.next_cid++;
  avdt_l2c_appl.connect_ind(kPeer, cid, AVDT_PSM, id);
  avdttest::configure_channel(cid, 1000);
  return cid;
}

}  // namespace

extern "C" void __wrap_GKI_freebuf(void *p_buf) {
  auto it = g_packets.find(p_buf);
  if (it == g_packets.end()) {
    __real_GKI_freebuf(p_buf);
    return;
  }
  delete it->second.mem;
  g_packets.erase(it);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint8_t mode = data[0] % 4;
  const uint32_t baseline = buffers_in_use();
  g_lower = mcatest::Lower{};
  const tAVDT_REG reg{672, 15, 4, 10, 0x12};
  AVDT_Register(&reg, ctrl_cb);
  uint16_t psc = AVDT_PSC_TRANS;
  if (mode >= 2) psc |= AVDT_PSC_REPORT;
  if (mode == 3) psc |= AVDT_PSC_MUX;
  tAVDT_CS cs = avdttest::sep_params(kSbc, sizeof(kSbc), AVDT_TSEP_SNK, psc, ctrl_cb);
  cs.cfg.mux_tsid_media = kTsidMedia;
  cs.cfg.mux_tsid_report = kTsidReport;
  cs.p_report_cback = report_cb;
  if (mode == 1 || mode == 3) {
    cs.p_media_cback = media_cb;
  } else {
    cs.p_data_cback = data_cb;
  }
  uint8_t h = 0;
  fuzz_check(AVDT_CreateStream(&h, &cs) == AVDT_SUCCESS, "no stream");
  g_media_len = 0;
  if (cs.p_media_cback != nullptr) {
    g_media_len = static_cast<uint32_t>(data[1]) + 1;
    AVDT_SetMediaBuf(h, g_media_buf, g_media_len);
  }

  // The peer configures, opens and starts the end point.
  const uint16_t sig = connect(1);
  Bytes params = {static_cast<uint8_t>(h << 2), 1 << 2, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
  if (mode >= 2) params.insert(params.end(), {0x02, 0x00});
  if (mode == 3) params.insert(params.end(), {0x06, 0x05, 0x80, kTsidMedia << 3, 1 << 3, kTsidReport << 3, 2 << 3});
  avdt_l2c_appl.data_ind(sig, sdu(wire::single(0, wire::kCommand, wire::kSetConfiguration, params)));
  avdt_l2c_appl.data_ind(sig, sdu(wire::single(1, wire::kCommand, wire::kOpen, {static_cast<uint8_t>(h << 2)})));
  const uint16_t media = connect(2);
  const uint16_t report = mode >= 2 ? connect(3) : 0;
  avdt_l2c_appl.data_ind(sig, sdu(wire::single(2, wire::kCommand, wire::kStart_, {static_cast<uint8_t>(h << 2)})));
  fuzz_check(avdt_cb.scb[h - 1].state == AVDT_SCB_STREAM_ST, "not streaming");

  for (const std::vector<uint8_t> &part : qxfuzz::fuzz_length_prefixed(data, size, 2, 64, 2048)) {
    if (part.empty()) continue;
    const bool on_report = (part[0] & 1) != 0 && report != 0;
    avdt_l2c_appl.data_ind(on_report ? report : media, packet(std::vector<uint8_t>(part.begin() + 1, part.end())));
    fuzz_check(g_packets.empty(), "a packet was kept");
  }

  for (const tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl)
    if (tbl.state != AVDT_AD_ST_UNUSED && tbl.lcid != 0) avdt_l2c_appl.disconnect_ind(tbl.lcid, false);
  for (const tAVDT_CCB &ccb : avdt_cb.ccb) fuzz_check(!ccb.allocated, "a signalling block was left");
  AVDT_Deregister();
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
