// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_SetTxPriority,BTM_SetOutService,L2CA_FlushChannel
// AVDTP streams against a peer played by the test through the L2CAP
// callbacks: the stream state machine and its timer, received media (the
// RTP header, reports, multiplexed fragments), the source side's writes
// and congestion, and the results of the AVDTP calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "avdt_lower_fake.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"

namespace avdttest {
namespace {

using namespace qxtest::avdt;
using mcatest::make_sdu;
using qxtest::Bytes;

// The peer address most helpers use; kOther below stands for a second device that takes the end
// point once the first link has gone.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

// The first byte counts the 6 that follow: media type 0 (audio), codec type 0 (SBC), then 0x3F for
// 44.1 and 48 kHz in every channel mode, 0xFF for every block length, subband and allocation
// choice, and the bitpool range 2 to 53.
constexpr uint8_t kSbcSink[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
// The length 8, then audio, codec type 2 (AAC), object type 0x80, and a sampling rate split over
// two bytes: 0x01 is 44.1 kHz and the top bit of 0x8C is 48 kHz, whose 0x0C offers one or two
// channels. 0x84E200 is the VBR bit above a bit rate of 0x04E200, 320000 bit/s.
constexpr uint8_t kAacSink[] = {8, 0x00, 0x02, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00};
// Narrower than the sink: 0x29 offers 44.1 kHz with mono or joint stereo, and 0xF5 any block
// length with 8 subbands and loudness allocation.
constexpr uint8_t kSbcSource[] = {6, 0x00, 0x00, 0x29, 0xF5, 2, 53};
// The elements of a SET_CONFIGURATION: media transport and codec.
const Bytes kSbcConfig = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
// Category 0x07 with 8 bytes of AAC, one choice per field: 44.1 kHz and two channels (0x04). An
// SBC end point must refuse it, which ConfigurationRejectsAndAbort uses.
const Bytes kAacConfig = {0x01, 0x00, 0x07, 0x08, 0x00, 0x02, 0x80, 0x01, 0x04, 0x84, 0xE2, 0x00};

// One control event as stream_cb saw it. The fields after hdr hold a value for their own events
// alone and stay zero or empty for the others, so check the event before reading them.
struct Ctrl {
  uint8_t handle;
  uint8_t event;
  tAVDT_EVT_HDR hdr;
  uint16_t mtu;
  uint16_t lcid;
  bool has_addr;
  Bytes data;  // security data
  uint16_t delay;
};
// One delivered media packet, filled by data_cb or media_cb. m_pt is the second RTP byte as on the
// wire, marker in bit 7 and payload type below, whichever callback delivered it.
struct Media {
  uint8_t handle;
  Bytes payload;
  uint16_t seq;
  uint32_t ts;
  uint8_t m_pt;
};
// One decoded report. data is a plain copy of the callback's structure, so its text pointer may go
// stale; the SDES name is therefore copied to cname.
struct Report {
  uint8_t handle;
  uint8_t type;
  tAVDT_REPORT_DATA data;
  std::string cname;
};
// The stack takes plain function pointers as callbacks, so what they record has to be global.
// SetUp empties all three lists before a test begins.
std::vector<Ctrl> g_ctrl;
std::vector<Media> g_media;
std::vector<Report> g_reports;
bool g_answer_config = true;  // answer CONFIG_IND at once with success

// Records the event first and answers a configuration last, so an event raised from within
// AVDT_ConfigRsp would stand after the CONFIG_IND that led to it.
void stream_cb(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p) {
  // An event without data gets a zeroed header, and so reads as error code 0.
  Ctrl c{handle, event, p != nullptr ? p->hdr : tAVDT_EVT_HDR{}, 0, 0, bd_addr != nullptr, {}, 0};
  // Incoming opens are read through open_cfm too, so this relies on both open events having the
  // same layout.
  if (event == AVDT_OPEN_CFM_EVT || event == AVDT_OPEN_IND_EVT) {
    c.mtu = p->open_cfm.peer_mtu;
    c.lcid = p->open_cfm.lcid;
  }
  // The confirmation is read through security_ind as well. With length 0 the pointer is not
  // touched.
  if ((event == AVDT_SECURITY_IND_EVT || event == AVDT_SECURITY_CFM_EVT) && p->security_ind.len)
    c.data.assign(p->security_ind.p_data, p->security_ind.p_data + p->security_ind.len);
  if (event == AVDT_DELAY_REPORT_EVT) c.delay = p->delay_rpt_cmd.delay;
  g_ctrl.push_back(c);
  // Answering inside the callback, with the label the request came with, means the
  // SET_CONFIGURATION response is already written when peer_configures returns; the tests call
  // sent() right after it.
  if (event == AVDT_CONFIG_IND_EVT && g_answer_config) AVDT_ConfigRsp(handle, p->hdr.label, 0, 0);
}
// Registration needs a callback for channel events, but the tests judge by the stream events in
// g_ctrl, so nothing is kept here.
void reg_cb(uint8_t, const uint8_t *, uint8_t, tAVDT_CTRL *) {}
// Receives whole packets. The sequence number comes in layer_specific, since the RTP header is no
// longer part of the payload.
void data_cb(uint8_t handle, BT_HDR *p_pkt, uint32_t ts, uint8_t m_pt) {
  g_media.push_back({handle, mcatest::sdu_of(p_pkt), p_pkt->layer_specific, ts, m_pt});
  // The callback owns the buffer. Without this the pool count in TearDown would differ from
  // baseline_.
  GKI_freebuf(p_pkt);
}
// Receives payloads in the buffer given to AVDT_SetMediaBuf, so the bytes are copied out at once.
// Payload type and marker come apart and are joined again: 0x61 with marker 1 gives 0xE1.
void media_cb(uint8_t handle, uint8_t *p, uint32_t len, uint32_t ts, uint16_t seq, uint8_t pt, uint8_t marker) {
  g_media.push_back({handle, Bytes(p, p + len), seq, ts, static_cast<uint8_t>(pt | marker << 7)});
}
void report_cb(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA *p) {
  Report r{handle, type, *p, {}};
  // Only an SDES report fills the cname part of the data. Its text is taken by length, without
  // relying on a terminating zero.
  if (type == AVDT_RTCP_PT_SDES) r.cname.assign(reinterpret_cast<const char *>(p->cname.p_text), p->cname.len);
  g_reports.push_back(r);
}

// An end point whose packets go to data_cb. Tests that want media_cb must clear p_data_cback
// themselves, and extra services such as reports or multiplexing go into psc.
tAVDT_CS stream(const uint8_t *codec, size_t n, uint8_t tsep, uint16_t psc = AVDT_PSC_TRANS) {
  tAVDT_CS cs = sep_params(codec, n, tsep, psc, stream_cb);
  cs.p_data_cback = data_cb;
  return cs;
}

// The events of one end point in the order they came, so that a comparison with a full list also
// catches extra or doubled events.
std::vector<uint8_t> events(uint8_t handle) {
  std::vector<uint8_t> out;
  for (const Ctrl &c : g_ctrl)
    if (c.handle == handle) out.push_back(c.event);
  return out;
}
// The newest event of this kind on any handle, or null. The pointer goes into g_ctrl and may
// dangle after the next recorded event, so use it before driving the stack further.
const Ctrl *last(uint8_t event) {
  for (auto it = g_ctrl.rbegin(); it != g_ctrl.rend(); ++it)
    if (it->event == event) return &*it;
  return nullptr;
}

// An RTP media packet: 0x80 | flags, payload type, sequence, timestamp,
// SSRC, then `rest`.
Bytes rtp(uint8_t b0, uint8_t m_pt, uint16_t seq, uint32_t ts, const Bytes &rest) {
  // Numbers go out high byte first. The flags in b0 are written as given and nothing is added for
  // them: a caller that sets the CSRC count, extension or padding bit puts the matching bytes into
  // `rest`.
  Bytes b = {b0,
             m_pt,
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             static_cast<uint8_t>(ts >> 24),
             static_cast<uint8_t>(ts >> 16),
             static_cast<uint8_t>(ts >> 8),
             static_cast<uint8_t>(ts),
             0,
             0,
             0,
             1};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
// Counting bytes make a shifted or shortened payload visible. The values wrap at 256, so the 2000
// bytes of the fragment test repeat.
Bytes seq_bytes(size_t n, uint8_t first = 0x10) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Plays the peer from below: packets and channel events go in through avdt_l2c_appl, what the
// stack sends is taken from the fake lower layer, and its events from g_ctrl. Timers run out only
// when a test calls expire_ccb or expire_scb.
class AvdtStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pools must exist before AVDT_Register and before any packet is built.
    ASSERT_EQ(GKI_init(), 0);
    g_lower = mcatest::Lower{};
    g_flush = FlushFake{};
    g_ctrl.clear();
    g_media.clear();
    g_reports.clear();
    g_answer_config = true;
    const tAVDT_REG reg{672, 15, 4, 10, 0x12};
    AVDT_Register(&reg, reg_cb);
    // Counted after registration, so that buffers held by the registration itself do not show up
    // as leaks.
    baseline_ = qxtest::pools_in_use();
  }
  // Drops each channel a test left open, then checks that this alone brought back every signalling
  // block and buffer. A test may therefore end in mid-stream.
  void TearDown() override {
    // An entry that is waiting for a channel has no L2CAP id yet, so there is nothing to
    // disconnect for it.
    for (const tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl)
      if (tbl.state != AVDT_AD_ST_UNUSED && tbl.lcid != 0) avdt_l2c_appl.disconnect_ind(tbl.lcid, false);
    for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated) << "a signalling block is left";
    for (const tAVDT_SCB &scb : avdt_cb.scb) {
      // End points stay allocated after their channels have gone; what they may not keep is a
      // waiting packet or queued fragments.
      if (!scb.allocated) continue;
      EXPECT_EQ(scb.p_pkt, nullptr);
      EXPECT_EQ(scb.frag_q.count, 0);
    }
    // Compared before AVDT_Deregister, in the same registered state in which baseline_ was
    // counted.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    AVDT_Deregister();
    GKI_shutdown();
  }

  // Handles count from 1 in the order of creation and equal the SEID on the air; handle h is
  // avdt_cb.scb[h - 1]. Tests use the literals 1 and 2 on that ground.
  static uint8_t create(const tAVDT_CS &cs) {
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    return h;
  }
  static void configure(uint16_t cid, uint16_t mtu = 672) { configure_channel(cid, mtu); }

  // The first channel from a peer becomes its signalling channel. Media and reporting channels
  // arrive on the same PSM and are told apart by their order, so this has to come before them.
  static uint16_t open_incoming(const BD_ADDR peer = kPeer) {
    const uint16_t cid = g_lower.next_cid++;
    avdt_l2c_appl.connect_ind(peer, cid, AVDT_PSM, 7);
    configure(cid);
    return cid;
  }
  // Every call builds a fresh buffer and hands it to the stack, which must free it or pass it on.
  static void rx(uint16_t cid, const Bytes &pkt) { avdt_l2c_appl.data_ind(cid, make_sdu(pkt)); }
  static std::vector<Bytes> take_writes(uint16_t cid) { return avdttest::take_writes(cid); }

  // The one message the stack sent on `cid` since the last look.
  static Message sent(uint16_t cid) {
    // Takes everything written since the last look and demands exactly one write. A response left
    // untaken would make the next call see two, which is why some tests call sent() and ignore its
    // result.
    std::vector<Bytes> w = take_writes(cid);
    EXPECT_EQ(w.size(), 1u);
    // An empty message lets the caller's own checks fail instead of reading a missing element.
    if (w.empty()) return {};
    std::optional<Message> m = parse_single(w.back());
    EXPECT_TRUE(m.has_value());
    return m.value_or(Message{});
  }
  // The peer configures our end point `seid` with `elems`; answered.
  void peer_configures(uint16_t sig, uint8_t seid, const Bytes &elems, uint8_t int_seid = 1) {
    // A SEID sits in the upper six bits of its byte: 1 goes out as 0x04 and 3 as 0x0C. The first
    // byte is our end point, the second the peer's own.
    Bytes params = {static_cast<uint8_t>(seid << 2), static_cast<uint8_t>(int_seid << 2)};
    params.insert(params.end(), elems.begin(), elems.end());
    rx(sig, single(label_++, kCommand, kSetConfiguration, params));
  }
  // The peer opens end point `seid` and its media channel; the media CID.
  uint16_t peer_opens(uint16_t sig, uint8_t seid) {
    // The OPEN has to be accepted first: it is what makes the stack take the peer's next channel
    // as this stream's media channel.
    rx(sig, single(label_++, kCommand, kOpen, {static_cast<uint8_t>(seid << 2)}));
    EXPECT_EQ(sent(sig).type, kResponse);
    const uint16_t mcid = g_lower.next_cid++;
    avdt_l2c_appl.connect_ind(kPeer, mcid, AVDT_PSM, 9);
    // 895 is the peer's MTU for media; the fragment sizes in FragmentedWritesCarryTheirHeaders
    // follow from it.
    configure(mcid, 895);
    return mcid;
  }
  void peer_starts(uint16_t sig, uint8_t seid) {
    rx(sig, single(label_++, kCommand, kStart_, {static_cast<uint8_t>(seid << 2)}));
    EXPECT_EQ(sent(sig).type, kResponse);
  }
  // Our end point 1 streaming from the peer, configured with `elems`.
  void streaming(const Bytes &elems = kSbcConfig, uint8_t seid = 1) {
    // Takes end point `seid` through configure, open and start, checking each response. The end
    // point must have been created before, since its services decide whether `elems` is accepted.
    sig_ = open_incoming();
    peer_configures(sig_, seid, elems);
    EXPECT_EQ(sent(sig_).type, kResponse);
    media_ = peer_opens(sig_, seid);
    peer_starts(sig_, seid);
    ASSERT_EQ(avdt_cb.scb[seid - 1].state, AVDT_SCB_STREAM_ST);
    // The events of the set-up are dropped, so a test compares only what happens from here on.
    g_ctrl.clear();
  }
  static void media(uint16_t mcid, const Bytes &pkt) { avdt_l2c_appl.data_ind(mcid, make_sdu(pkt)); }
  // Plays the timer service for a signalling block: the entry is marked as no longer running
  // before the stack handles its expiry, so a timer started by the handler is left in place.
  static void expire_ccb(uint8_t idx) {
    GKI_TIMER_ENTRY *e = &avdt_cb.ccb[idx].timer_entry;
    ASSERT_TRUE(e->in_use) << "no timer runs";
    e->in_use = 0;
    avdt_process_timeout(e);
  }
  static void expire_scb(uint8_t hdl) {
    GKI_TIMER_ENTRY *e = &avdt_cb.scb[hdl - 1].timer_entry;
    ASSERT_TRUE(e->in_use) << "no stream timer runs";
    // The entry could carry another event; this makes sure that the transport channel timer is the
    // one expiring.
    ASSERT_EQ(e->event, BTU_TTYPE_AVDT_SCB_TC);
    e->in_use = 0;
    avdt_process_timeout(e);
  }

  // Label for the peer's next command. Each test has a fresh fixture and so starts at 0.
  uint8_t label_ = 0;
  uint16_t sig_ = 0;
  uint16_t media_ = 0;
  qxtest::PoolUse baseline_{};
};

// ---- Received media ----

TEST_F(AvdtStream, EachMediaPacketIsDeliveredOrDroppedExactly) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  streaming();
  // `at` and `len` give the payload's place within pkt; for a dropped packet they are not read.
  struct Row {
    const char *name;
    Bytes pkt;
    bool delivered;
    size_t at;   // payload offset
    size_t len;  // payload length
  };
  // 0x90 sets the extension bit. 12 header bytes, 4 of extension header and one 4-byte word put
  // the payload at 20, leaving 0xA1 0xA2.
  Bytes ext_ok = rtp(0x90, 0x60, 7, 9, {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
  ext_ok.insert(ext_ok.end(), {0xA1, 0xA2});
  // 0xA0 sets the padding bit, and the last byte counts the padding including itself: of the 20
  // bytes 12 are header and 3 padding, leaving 5.
  Bytes pad3 = rtp(0xA0, 0x60, 1, 1, seq_bytes(8));
  pad3.back() = 3;
  // A count of 0 takes nothing off, so all 8 bytes are payload, the zero included.
  Bytes pad0 = rtp(0xA0, 0x60, 1, 1, seq_bytes(8));
  pad0.back() = 0;
  Bytes pad_over = rtp(0xA0, 0x60, 1, 1, seq_bytes(4));
  pad_over.back() = 17;  // one above the 16 bytes
  Bytes pad_all = rtp(0xA0, 0x60, 1, 1, seq_bytes(4));
  pad_all.back() = 4;  // header and padding fill the packet
  // 15 CSRCs of 4 bytes end at 12 + 60 = 72, beyond the packet.
  Bytes cc15 = rtp(0x8F, 0x60, 1, 1, Bytes(28, 0xCC));  // 40 bytes, CSRCs need 72
  // The extension header needs bytes 12 to 15, but the packet is 15 bytes long.
  Bytes ext_hdr_short = rtp(0x90, 0x60, 1, 1, {0xBE, 0xDE, 0x00});
  // Two words of extension would end at 12 + 4 + 8 = 24, and the packet has 20 bytes.
  Bytes ext_short = rtp(0x90, 0x60, 1, 1, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4});
  // The true header size is 12 + 60 + 4 + 262140 = 262216. Kept in 16 bits it would read 72, which
  // lies inside this 276-byte packet, so a parser that adds in 16 bits would deliver it.
  Bytes ext_wrap = rtp(0x9F, 0x60, 1, 1, Bytes(60, 0xCC));
  ext_wrap.insert(ext_wrap.end(), {0xBE, 0xDE, 0xFF, 0xFF});
  ext_wrap.insert(ext_wrap.end(), 200, 0x55);  // 12 + 60 + 4 + 4 * 65535 wraps 16 bits to 76 + ...
  std::vector<Row> rows = {
      {"CC = 2: the payload at 20", rtp(0x82, 0x60, 0x1234, 0xAABBCCDD, seq_bytes(8 + 5)), true, 20, 5},
      {"X with extension length 1: the payload at 20", ext_ok, true, 20, 2},
      {"P with a last byte of 3", pad3, true, 12, 5},
      {"P with a padding count of 0", pad0, true, 12, 8},
      {"padding one above the length", pad_over, false, 0, 0},
      {"padding up to the length: an empty payload", pad_all, true, 12, 0},
      {"0 bytes", {}, false, 0, 0},
      {"1 byte", {0x80}, false, 0, 0},
      {"11 bytes", Bytes(11, 0x80), false, 0, 0},
      {"12 bytes: an empty payload", rtp(0x80, 0x60, 3, 3, {}), true, 12, 0},
      {"CC = 15 in a 40-byte packet", cc15, false, 0, 0},
      {"X whose extension header runs past the end", ext_hdr_short, false, 0, 0},
      {"X whose extension runs past the end", ext_short, false, 0, 0},
      {"an extension that takes the header size past 16 bits", ext_wrap, false, 0, 0},
  };
  // All rows run through the same stream, so a dropped packet must also leave it able to take the
  // next one.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The header parser alone, on a buffer of the packet's exact size: a
    // read past it is the address sanitizer's.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[row.pkt.size() + (row.pkt.empty() ? 1 : 0)]);
    if (!row.pkt.empty()) memcpy(exact.get(), row.pkt.data(), row.pkt.size());
    tAVDT_RTP_INFO info{};
    // The parser's verdict has to match what the whole path then does with the same bytes.
    EXPECT_EQ(avdt_scb_parse_rtp(exact.get(), static_cast<uint32_t>(row.pkt.size()), &info), row.delivered);
    g_media.clear();
    qxtest::LogCapture log;
    media(media_, row.pkt);
    if (!row.delivered) {
      EXPECT_TRUE(g_media.empty());
      EXPECT_TRUE(log.contains("Got bad media packet")) << log.dump();
      continue;
    }
    ASSERT_EQ(g_media.size(), 1u);
    EXPECT_EQ(g_media[0].payload, Bytes(row.pkt.begin() + row.at, row.pkt.begin() + row.at + row.len));
    EXPECT_EQ(g_media[0].seq, (row.pkt[2] << 8) | row.pkt[3]);
    EXPECT_EQ(g_media[0].m_pt, row.pkt[1]);
  }
  // The marker travels in bit 7 of the payload-type byte, the timestamp
  // whole.
  g_media.clear();
  // 0xE0 is payload type 0x60 with the marker bit; the timestamp has four different bytes, so a
  // swapped order would show.
  media(media_, rtp(0x80, 0xE0, 0xFFFE, 0x01020304, {0x42}));
  ASSERT_EQ(g_media.size(), 1u);
  EXPECT_EQ(g_media[0].m_pt, 0xE0);
  EXPECT_EQ(g_media[0].ts, 0x01020304u);
  EXPECT_EQ(g_media[0].seq, 0xFFFE);
  EXPECT_EQ(g_media[0].handle, 1);
}

TEST_F(AvdtStream, MediaBeforeStartIsDropped) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  // Stops one step before streaming(): the media channel is up, but no START has come.
  sig_ = open_incoming();
  peer_configures(sig_, 1, kSbcConfig);
  EXPECT_EQ(sent(sig_).type, kResponse);
  media_ = peer_opens(sig_, 1);
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_OPEN_ST);
  qxtest::LogCapture log;
  media(media_, rtp(0x80, 0x60, 1, 1, seq_bytes(10)));
  EXPECT_TRUE(g_media.empty());
  EXPECT_TRUE(log.contains(" avdt_scb_drop_pkt Dropped incoming media packet")) << log.dump();
}

TEST_F(AvdtStream, TheMediaCallbackGetsPayloadsShorterThanItsBuffer) {
  tAVDT_CS cs = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
  // Without a data callback the payload is copied to the application's buffer and reported through
  // media_cb.
  cs.p_data_cback = nullptr;
  cs.p_media_cback = media_cb;
  const uint8_t h = create(cs);
  uint8_t buf[16];
  ASSERT_EQ(AVDT_SetMediaBuf(h, buf, sizeof(buf)), AVDT_SUCCESS);
  streaming();
  media(media_, rtp(0x80, 0x60, 5, 6, seq_bytes(16)));  // exactly the buffer
  EXPECT_TRUE(g_media.empty());
  media(media_, rtp(0x80, 0xE1, 5, 6, seq_bytes(15)));
  // One packet in total: the payload must be shorter than the buffer, so 16 bytes into 16 are not
  // delivered and 15 are.
  ASSERT_EQ(g_media.size(), 1u);
  EXPECT_EQ(g_media[0].payload, seq_bytes(15));
  EXPECT_EQ(g_media[0].m_pt, 0xE1);  // payload type 0x61, marker 1
}

// ---- Reports ----

TEST_F(AvdtStream, ReportsAreDecodedOnlyWhereThePacketHoldsThem) {
  // Both sides must agree on reports: the service is offered here, and the two bytes 0x02, 0x00
  // added to the configuration below select it with no parameters.
  tAVDT_CS cs = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_REPORT);
  cs.p_report_cback = report_cb;
  create(cs);
  Bytes elems = kSbcConfig;
  elems.insert(elems.end(), {0x02, 0x00});
  streaming(elems);
  // The reporting channel: opened by the peer after the media channel.
  const uint16_t rcid = g_lower.next_cid++;
  avdt_l2c_appl.connect_ind(kPeer, rcid, AVDT_PSM, 10);
  // With signalling and media up, the third channel is taken as the reporting one.
  configure(rcid);
  // RTCP counts its length in 32-bit words less one: 6 means 28 bytes, the 8 here and five words
  // of sender information.
  Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 1};
  for (uint32_t v : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u})
    sr.insert(sr.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
  rx(rcid, sr);
  // After the 8 header bytes come the fraction lost 0x40, the 24-bit loss 0x000102 and the highest
  // sequence number 0x1234; the twelve bytes of 0x07 fill the three remaining words.
  Bytes rr = {0x81, 201, 0, 6, 0, 0, 0, 1, 0x40, 0x00, 0x01, 0x02, 0, 0, 0x12, 0x34};
  rr.insert(rr.end(), 12, 0x07);
  rx(rcid, rr);
  // One item of type 1 (CNAME) with length 5, then the name and a closing zero that is not part of
  // it.
  Bytes sdes = {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 5, 'p', 'h', 'o', 'n', 'e', 0};
  rx(rcid, sdes);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].type, 200);
  EXPECT_EQ(g_reports[0].data.sr.ntp_sec, 0x11111111u);
  EXPECT_EQ(g_reports[0].data.sr.octet_count, 0x55555555u);
  EXPECT_EQ(g_reports[1].data.rr.frag_lost, 0x40);
  EXPECT_EQ(g_reports[1].data.rr.packet_lost, 0x000102u);
  EXPECT_EQ(g_reports[1].data.rr.seq_num_rcvd, 0x1234u);
  EXPECT_EQ(g_reports[1].data.rr.dlsr, 0x07070707u);
  EXPECT_EQ(g_reports[2].cname, "phone");
  g_reports.clear();
  qxtest::LogCapture log;
  // One byte short of the 28 a sender report needs.
  rx(rcid, Bytes(sr.begin(), sr.begin() + 27));
  // The name claims 9 bytes but 3 are left in the packet.
  Bytes sdes_long = {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 9, 'p', 'h', 'o'};
  rx(rcid, sdes_long);
  rx(rcid, {0x80, 203, 0, 1, 0, 0, 0, 1});
  EXPECT_TRUE(g_reports.empty());
  EXPECT_TRUE(log.contains("Bad Report pkt - packet type: 203")) << log.dump();
  // One line for each of the three packets: the cut report, the name running past the end, and the
  // type that is not handled.
  EXPECT_EQ(log.count("Bad Report pkt - packet type: "), 3u) << log.dump();
}

// ---- Multiplexed fragments ----

class AvdtMux : public AvdtStream {
 protected:
  // The base set-up has to run first, since it starts the pools and registers the stack that
  // create() uses.
  void SetUp() override {
    AvdtStream::SetUp();
    tAVDT_CS cs = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_MUX);
    cs.p_data_cback = nullptr;
    cs.p_media_cback = media_cb;
    // The TSID that arriving fragments must carry; the configuration below gives the same 5.
    cs.cfg.mux_tsid_media = 5;
    create(cs);
    ASSERT_EQ(AVDT_SetMediaBuf(1, buf_, sizeof(buf_)), AVDT_SUCCESS);
    Bytes elems = kSbcConfig;
    // Multiplexing is category 0x06 with 3 bytes: 0x80 for fragmentation, then the media's TSID 5
    // and TCID 1, each in the upper five bits (0x28 and 0x08).
    elems.insert(elems.end(), {0x06, 0x03, 0x80, 5 << 3, 1 << 3});
    streaming(elems);
  }
  // A member, so that it outlives the test body and is still there in TearDown. Its 64 bytes are
  // the limit a first fragment's length is held against.
  uint8_t buf_[64];
};

TEST_F(AvdtMux, APacketInFragmentsIsReassembledAndDelivered) {
  const Bytes whole = rtp(0x80, 0x60, 77, 88, seq_bytes(30));  // 42 bytes
  // The header byte is TSID << 3, with 4 marking a continuation and the low bits saying how the
  // length is coded: 1 for two bytes, 2 for one. A first fragment announces the whole packet, 42
  // bytes, though 20 follow here.
  Bytes first = {5 << 3 | 1, 0, 42};
  first.insert(first.end(), whole.begin(), whole.begin() + 20);
  // A continuation announces what is still to come: 42 - 20 = 22.
  Bytes next = {5 << 3 | 4 | 1, 0, 22};
  next.insert(next.end(), whole.begin() + 20, whole.end());
  media(media_, first);
  EXPECT_TRUE(g_media.empty());
  media(media_, next);
  ASSERT_EQ(g_media.size(), 1u);
  EXPECT_EQ(g_media[0].payload, seq_bytes(30));
  EXPECT_EQ(g_media[0].seq, 77);
}

TEST_F(AvdtMux, EveryLengthRuleEndsWithItsLogLine) {
  const Bytes whole = rtp(0x80, 0x60, 1, 1, seq_bytes(8));
  struct Row {
    const char *name;
    std::vector<Bytes> pkts;
    const char *line;
  };
  // Announces 40 bytes and brings 20, so the stream is left waiting for 20 more.
  Bytes first20 = {5 << 3 | 1, 0, 40};
  first20.insert(first20.end(), whole.begin(), whole.end());
  std::vector<Row> rows = {
      {"fewer than 4 bytes", {{5 << 3 | 1, 0, 12}}, "< 4"},
      {"a first fragment shorter than 12", {{5 << 3 | 2, 11, 1, 2, 3}}, "bad al_len: 11(<12)"},
      {"a first fragment longer than the media buffer", {{5 << 3 | 1, 0, 65, 1, 2}}, "bad al_len: 65(>64)"},
      {"a continuation of the wrong length", {first20, {5 << 3 | 4 | 1, 0, 3, 1, 2, 3}}, "al_len:3 != (frag_org_len:40"},
      {"a continuation with no first fragment", {{5 << 3 | 4 | 2, 0, 1, 2}}, "frag_off=0"},
      {"a bad TSID", {{6 << 3 | 2, 12, 1, 2}}, "bad tsid: 6, mux_tsid_media:5"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Ends any reassembly the row before left open. The row without a first fragment follows one
    // that leaves 20 bytes outstanding and would otherwise be taken as its continuation.
    avdt_cb.scb[0].frag_off = 0;
    avdt_cb.scb[0].frag_org_len = 0;
    qxtest::LogCapture log;
    for (const Bytes &p : row.pkts) media(media_, p);
    EXPECT_TRUE(g_media.empty());
    EXPECT_TRUE(log.contains(row.line)) << log.dump();
  }
  avdt_cb.scb[0].frag_off = 0;
}

// ---- The stream machine ----

TEST_F(AvdtStream, ConfigurationRejectsAndAbort) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  create(stream(kAacSink, sizeof(kAacSink), AVDT_TSEP_SNK));
  sig_ = open_incoming();
  // AAC to the SBC end point.
  peer_configures(sig_, 1, kAacConfig);
  // Refused for its codec alone: the same end point accepts kSbcConfig further down.
  Message m = sent(sig_);
  EXPECT_EQ(m.type, kReject);
  // A configuration reject carries a category byte, 0 here, before the error code; 0x29 is an
  // unsupported configuration.
  EXPECT_EQ(m.params, (Bytes{0x00, 0x29}));
  // The stack refuses by itself; the application is never asked about a codec its end point does
  // not offer.
  EXPECT_TRUE(events(1).empty());
  // RECONFIGURE of an unconfigured end point.
  rx(sig_, single(label_++, kCommand, kReconfigure, {1 << 2, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}));
  m = sent(sig_);
  EXPECT_EQ(m.type, kReject);
  // 0x14 is an end point not in use, as nobody has configured it yet.
  EXPECT_EQ(m.params, (Bytes{0x00, 0x14}));
  // Configured, then configured again.
  peer_configures(sig_, 1, kSbcConfig);
  EXPECT_EQ(sent(sig_).type, kResponse);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_CONF_ST);
  peer_configures(sig_, 1, kSbcConfig);
  m = sent(sig_);
  EXPECT_EQ(m.type, kReject);
  // 0x13 is an end point in use, even for the peer that configured it.
  EXPECT_EQ(m.params, (Bytes{0x00, 0x13}));
  // A START while configuring: the signalling channel rejects it.
  g_ctrl.clear();
  rx(sig_, single(label_++, kCommand, kStart_, {1 << 2}));
  m = sent(sig_);
  EXPECT_EQ(m.type, kReject);
  // A START reject names the end point that failed, then the error, 0x31 for a wrong state.
  EXPECT_EQ(m.params, (Bytes{1 << 2, 0x31}));
  EXPECT_TRUE(g_ctrl.empty());
  // ABORT in CONF: IDLE at once, configurable again.
  rx(sig_, single(label_++, kCommand, kAbort, {1 << 2}));
  EXPECT_EQ(sent(sig_).type, kResponse);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  EXPECT_FALSE(avdt_cb.scb[0].in_use);
  // The application has accepted this configuration, so it must hear of its end, though no media
  // channel ever existed.
  EXPECT_EQ(events(1), (std::vector<uint8_t>{AVDT_CLOSE_IND_EVT}));
  peer_configures(sig_, 1, kSbcConfig);
  EXPECT_EQ(sent(sig_).type, kResponse);
}

TEST_F(AvdtStream, TheTransportTimerAbortsInOpeningAndClosesInClosing) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  sig_ = open_incoming();
  peer_configures(sig_, 1, kSbcConfig);
  sent(sig_);
  // Sent by hand instead of through peer_opens, so that no media channel follows and the stream
  // stays in OPENING.
  rx(sig_, single(label_++, kCommand, kOpen, {1 << 2}));
  EXPECT_EQ(sent(sig_).type, kResponse);
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_OPENING_ST);
  bool ten = false;
  // The fake records each timer start with its seconds, so the duration can be checked without
  // waiting.
  for (const auto &[e, secs] : g_lower.timers_started)
    if (e == &avdt_cb.scb[0].timer_entry && secs == 10) ten = true;
  EXPECT_TRUE(ten);
  // No media channel within 10 s: ABORT.
  expire_scb(1);
  Message m = sent(sig_);
  EXPECT_EQ(m.signal, kAbort);
  EXPECT_EQ(m.params, (Bytes{1 << 2}));
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_CLOSING_ST);
  // The ABORT answered: the waiting channel goes without L2CAP traffic.
  rx(sig_, single(m.label, kResponse, kAbort));
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  // The stack ended this stream itself, hence a confirmation; the peer's CLOSE below ends in an
  // indication.
  EXPECT_EQ(events(1).back(), AVDT_CLOSE_CFM_EVT);

  // Streaming, the peer closes; its media channel stays: closed here.
  peer_configures(sig_, 1, kSbcConfig);
  sent(sig_);
  media_ = peer_opens(sig_, 1);
  rx(sig_, single(label_++, kCommand, kClose, {1 << 2}));
  EXPECT_EQ(sent(sig_).type, kResponse);
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_CLOSING_ST);
  g_lower.disconnect_reqs.clear();
  expire_scb(1);
  EXPECT_EQ(g_lower.disconnect_reqs, (std::vector<uint16_t>{media_}));
  // Asking for the disconnect is not enough: the stream stays in CLOSING until L2CAP confirms.
  avdt_l2c_appl.disconnect_cfm(media_, 0);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  EXPECT_EQ(events(1).back(), AVDT_CLOSE_IND_EVT);
}

TEST_F(AvdtStream, RequestsWithoutAnswerFailAtTheirTimeouts) {
  // Handle h of our source is opened towards SEID 3 of the peer; commands sent out therefore carry
  // 3 << 2, not our own number.
  const uint8_t h = create(stream(kSbcSource, sizeof(kSbcSource), AVDT_TSEP_SRC));
  sig_ = open_incoming();
  tAVDT_CFG cfg{};
  memcpy(cfg.codec_info, kSbcSource, sizeof(kSbcSource));
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  // SET_CONFIGURATION: 0x08 at the retransmission timeout.
  ASSERT_EQ(AVDT_OpenReq(h, kPeer, 3, &cfg), AVDT_SUCCESS);
  EXPECT_EQ(sent(sig_).signal, kSetConfiguration);
  expire_ccb(0);
  // AVDT_OpenReq covers configuring, opening and the media channel, so a failure in any of these
  // steps arrives as OPEN_CFM.
  ASSERT_NE(last(AVDT_OPEN_CFM_EVT), nullptr);
  EXPECT_EQ(last(AVDT_OPEN_CFM_EVT)->hdr.err_code, AVDT_ERR_TIMEOUT);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  EXPECT_FALSE(avdt_cb.scb[0].in_use);
  // Configured and opened by us.
  ASSERT_EQ(AVDT_OpenReq(h, kPeer, 3, &cfg), AVDT_SUCCESS);
  Message m = sent(sig_);
  rx(sig_, single(m.label, kResponse, kSetConfiguration));
  // The stack goes on to OPEN by itself once the configuration is accepted.
  m = sent(sig_);
  EXPECT_EQ(m.signal, kOpen);
  EXPECT_EQ(m.params, (Bytes{3 << 2}));
  rx(sig_, single(m.label, kResponse, kOpen));
  // The side that sent OPEN also connects the media channel, so its id is found among the stack's
  // own connect requests.
  const uint16_t mcid = g_lower.connect_reqs.back().cid;
  avdt_l2c_appl.connect_cfm(mcid, L2CAP_CONN_OK);
  configure(mcid, 700);
  ASSERT_NE(last(AVDT_OPEN_CFM_EVT), nullptr);
  EXPECT_EQ(last(AVDT_OPEN_CFM_EVT)->hdr.err_code, 0);
  EXPECT_EQ(last(AVDT_OPEN_CFM_EVT)->mtu, 700);
  EXPECT_EQ(last(AVDT_OPEN_CFM_EVT)->lcid, mcid);
  EXPECT_EQ(AVDT_GetL2CapChannel(h), mcid);
  // START without answer: 0x08.
  ASSERT_EQ(AVDT_StartReq(&h, 1), AVDT_SUCCESS);
  EXPECT_EQ(sent(sig_).signal, kStart_);
  expire_ccb(0);
  EXPECT_EQ(last(AVDT_START_CFM_EVT)->hdr.err_code, AVDT_ERR_TIMEOUT);
  // SECURITY_CONTROL: the 4-s response timeout.
  const uint8_t sec[] = {1, 2, 3};
  ASSERT_EQ(AVDT_SecurityReq(h, sec, sizeof(sec)), AVDT_SUCCESS);
  m = sent(sig_);
  EXPECT_EQ(m.signal, kSecurityControl);
  EXPECT_EQ(m.params, (Bytes{3 << 2, 1, 2, 3}));
  // The event tells the timers apart: this is the response timer, not the retransmission one.
  EXPECT_EQ(avdt_cb.ccb[0].timer_entry.event, BTU_TTYPE_AVDT_CCB_RSP);
  expire_ccb(0);
  EXPECT_EQ(last(AVDT_SECURITY_CFM_EVT)->hdr.err_code, AVDT_ERR_TIMEOUT);
  // DELAYREPORT: no timer.
  ASSERT_EQ(AVDT_DelayReport(h, 3, 0x0123), AVDT_SUCCESS);
  m = sent(sig_);
  EXPECT_EQ(m.signal, kDelayReport);
  // The delay goes out high byte first after the SEID.
  EXPECT_EQ(m.params, (Bytes{3 << 2, 0x01, 0x23}));
  EXPECT_FALSE(avdt_cb.ccb[0].timer_entry.in_use);
  rx(sig_, single(m.label, kResponse, kDelayReport));
  EXPECT_EQ(last(AVDT_DELAY_REPORT_CFM_EVT)->hdr.err_code, 0);
  // CLOSE without answer: 0x08, once the media channel has gone.
  ASSERT_EQ(AVDT_CloseReq(h), AVDT_SUCCESS);
  EXPECT_EQ(sent(sig_).signal, kClose);
  expire_ccb(0);
  // The stack gives up on the peer's answer and takes the media channel down itself.
  EXPECT_EQ(g_lower.disconnect_reqs.back(), mcid);
  EXPECT_EQ(last(AVDT_CLOSE_CFM_EVT), nullptr);
  // A requested action the state does not allow: 0x31 through its
  // confirmation.
  ASSERT_EQ(AVDT_ReconfigReq(h, &cfg), AVDT_SUCCESS);
  // The call returned success because the request was accepted for handling; the stream is in
  // CLOSING, so the refusal comes as an event.
  EXPECT_EQ(last(AVDT_RECONFIG_CFM_EVT)->hdr.err_code, AVDT_ERR_BAD_STATE);
  ASSERT_EQ(AVDT_OpenReq(h, kPeer, 3, &cfg), AVDT_SUCCESS);
  EXPECT_EQ(last(AVDT_OPEN_CFM_EVT)->hdr.err_code, AVDT_ERR_BAD_STATE);
  avdt_l2c_appl.disconnect_cfm(mcid, 0);
  ASSERT_NE(last(AVDT_CLOSE_CFM_EVT), nullptr);
  // The timeout was remembered while the channel was closing, and the two refused calls in between
  // did not replace it.
  EXPECT_EQ(last(AVDT_CLOSE_CFM_EVT)->hdr.err_code, AVDT_ERR_TIMEOUT);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
}

TEST_F(AvdtStream, DelayReportsAndSecurityAreAnsweredFromThePeer) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT));
  sig_ = open_incoming();
  peer_configures(sig_, 1, kSbcConfig);
  sent(sig_);
  rx(sig_, single(label_++, kCommand, kDelayReport, {1 << 2, 0x07, 0xD0}));
  EXPECT_EQ(sent(sig_).type, kResponse);
  ASSERT_NE(last(AVDT_DELAY_REPORT_EVT), nullptr);
  // 0x07D0 is 2000, in tenths of a millisecond.
  EXPECT_EQ(last(AVDT_DELAY_REPORT_EVT)->delay, 2000);
  // A fixed label instead of label_, so that the answer can be checked to carry the 5 back.
  rx(sig_, single(5, kCommand, kSecurityControl, {1 << 2, 0xAB}));
  const Ctrl *ind = last(AVDT_SECURITY_IND_EVT);
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->data, (Bytes{0xAB}));
  const uint8_t answer[] = {0xCD, 0xEF};
  ASSERT_EQ(AVDT_SecurityRsp(1, ind->hdr.label, 0, answer, sizeof(answer)), AVDT_SUCCESS);
  Message m = sent(sig_);
  EXPECT_EQ(m.type, kResponse);
  EXPECT_EQ(m.label, 5);
  // A security answer holds the application's bytes alone, with no SEID before them.
  EXPECT_EQ(m.params, (Bytes{0xCD, 0xEF}));
}

// ---- The source side ----

class AvdtSource : public AvdtStream {
 protected:
  // Our source end point streaming to the peer's sink 3.
  void SetUp() override {
    // Goes as far as OPEN and leaves peer_starts to the tests, so that a write before START can be
    // tried too.
    AvdtStream::SetUp();
    h_ = create(stream(kSbcSource, sizeof(kSbcSource), AVDT_TSEP_SRC));
    sig_ = open_incoming();
    peer_configures(sig_, h_, kSbcConfig, 3);
    sent(sig_);
    media_ = peer_opens(sig_, h_);
  }
  // Builds a packet as an application would, with 32 bytes free before the payload, into which the
  // stack writes the 12-byte RTP header. Ownership passes with the write call, even when the write
  // is refused.
  static BT_HDR *packet(const Bytes &payload) {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 32 + payload.size())));
    p->event = 0;
    p->layer_specific = 0;
    p->offset = 32;
    p->len = static_cast<uint16_t>(payload.size());
    memcpy(p->data + 32, payload.data(), payload.size());
    return p;
  }
  uint8_t h_ = 0;
};

TEST_F(AvdtSource, WritesCarryTheRtpHeaderAndWaitOutCongestion) {
  // Outside streaming: refused.
  ASSERT_EQ(AVDT_WriteReqOpt(h_, packet({1}), 0, 0x60, 0), AVDT_SUCCESS);
  // The refusal comes through the confirmation while the call itself reports success, and the
  // refused packet is freed by the stack.
  EXPECT_EQ(last(AVDT_WRITE_CFM_EVT)->hdr.err_code, AVDT_ERR_BAD_STATE);
  EXPECT_TRUE(take_writes(media_).empty());
  peer_starts(sig_, h_);
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_STREAM_ST);
  g_ctrl.clear();
  ASSERT_EQ(AVDT_WriteReqOpt(h_, packet({0xAA, 0xBB}), 0x01020304, 0x60, 0), AVDT_SUCCESS);
  ASSERT_EQ(AVDT_WriteReq(h_, packet({0xCC}), 0x01020305, 0x60), AVDT_SUCCESS);
  std::vector<Bytes> w = take_writes(media_);
  ASSERT_EQ(w.size(), 2u);
  // The sequence starts at 1 and goes up by one per packet; the refused write did not use a
  // number. The timestamp is the caller's, unchanged.
  EXPECT_EQ(w[0], (Bytes{0x80, 0x60, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(w[1], (Bytes{0x80, 0x60, 0, 2, 1, 2, 3, 5, 0, 0, 0, 0x00, 0xCC}));
  EXPECT_EQ(events(h_), (std::vector<uint8_t>{AVDT_WRITE_CFM_EVT, AVDT_WRITE_CFM_EVT}));
  // Congested: held, and a second write replaces the first.
  avdt_l2c_appl.congestion_status(media_, true);
  ASSERT_EQ(AVDT_WriteReq(h_, packet({0x01}), 7, 0x60), AVDT_SUCCESS);
  ASSERT_EQ(AVDT_WriteReq(h_, packet({0x02}), 8, 0x60), AVDT_SUCCESS);
  EXPECT_TRUE(take_writes(media_).empty());
  avdt_l2c_appl.congestion_status(media_, false);
  w = take_writes(media_);
  // The end point holds a single waiting packet, so the newer write displaces the older one, whose
  // number 3 never reaches the air.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].back(), 0x02);
  EXPECT_EQ(w[0][3], 4);  // both writes took a sequence number
  // Without the RTP header option.
  ASSERT_EQ(AVDT_WriteReqOpt(h_, packet({9, 9}), 0, 0x60, AVDT_DATA_OPT_NO_RTP), AVDT_SUCCESS);
  // The payload goes out bare, without the 12 header bytes.
  EXPECT_EQ(take_writes(media_), (std::vector<Bytes>{{9, 9}}));
  // The peer suspends while a packet waits: it is discarded.
  avdt_l2c_appl.congestion_status(media_, true);
  ASSERT_EQ(AVDT_WriteReq(h_, packet({0x03}), 9, 0x60), AVDT_SUCCESS);
  g_ctrl.clear();
  rx(sig_, single(label_++, kCommand, kSuspend, {static_cast<uint8_t>(h_ << 2)}));
  EXPECT_EQ(sent(sig_).type, kResponse);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_OPEN_ST);
  EXPECT_EQ(avdt_cb.scb[0].p_pkt, nullptr);
  // The suspend is reported first, then the discarded packet through its write confirmation.
  EXPECT_EQ(events(h_), (std::vector<uint8_t>{AVDT_SUSPEND_IND_EVT, AVDT_WRITE_CFM_EVT}));
  EXPECT_EQ(last(AVDT_WRITE_CFM_EVT)->hdr.err_code, AVDT_ERR_BAD_STATE);
  ASSERT_FALSE(g_flush.calls.empty());
  // Suspending also flushes what L2CAP still holds for the media channel.
  EXPECT_EQ(g_flush.calls.back(), (std::pair<uint16_t, uint16_t>{media_, 0xFFFF}));
}

TEST_F(AvdtSource, TheLinkGoingDownWhileAWriteWaitsFreesItAndClosesOnce) {
  peer_starts(sig_, h_);
  avdt_l2c_appl.congestion_status(media_, true);
  ASSERT_EQ(AVDT_WriteReq(h_, packet({0x01}), 7, 0x60), AVDT_SUCCESS);
  g_ctrl.clear();
  // Both channels go as the ACL link drops.
  avdt_l2c_appl.disconnect_ind(media_, false);
  avdt_l2c_appl.disconnect_ind(sig_, false);
  // The media channel's loss already ends the stream, so the loss of the signalling channel after
  // it must not report a second close.
  EXPECT_EQ(events(h_), (std::vector<uint8_t>{AVDT_CLOSE_IND_EVT}));
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  EXPECT_FALSE(avdt_cb.scb[0].timer_entry.in_use);
  // Shows at once that the waiting packet was freed, before TearDown disconnects anything.
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  // The next peer configures it again.
  sig_ = open_incoming(kOther);
  peer_configures(sig_, h_, kSbcConfig, 3);
  EXPECT_EQ(sent(sig_).type, kResponse);
  avdt_l2c_appl.disconnect_ind(sig_, false);
  // This time the stream was only configured, and losing the signalling channel alone ends it.
  EXPECT_EQ(events(h_).back(), AVDT_CLOSE_IND_EVT);
}

TEST_F(AvdtStream, RemovingAStreamingEndPointClosesItFirst) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  streaming();
  ASSERT_EQ(AVDT_RemoveStream(1), AVDT_SUCCESS);
  Message m = sent(sig_);
  EXPECT_EQ(m.signal, kClose);
  // The call only starts the removal: the block has to live on until the CLOSE is answered and the
  // media channel is gone.
  EXPECT_TRUE(avdt_cb.scb[0].allocated);
  rx(sig_, single(m.label, kResponse, kClose));
  EXPECT_EQ(g_lower.disconnect_reqs.back(), media_);
  avdt_l2c_appl.disconnect_cfm(media_, 0);
  EXPECT_FALSE(avdt_cb.scb[0].allocated);
  // The application still gets its close confirmation, although the end point is freed in the same
  // step.
  EXPECT_EQ(events(1), (std::vector<uint8_t>{AVDT_CLOSE_CFM_EVT}));
}

TEST_F(AvdtStream, TheSignallingChannelDroppingWhileStreamingClosesTheStream) {
  create(stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK));
  streaming();
  avdt_l2c_appl.disconnect_ind(sig_, false);
  // The stream cannot go idle yet because its media channel is still up; the close is reported
  // when that goes too.
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_CLOSING_ST);
  avdt_l2c_appl.disconnect_ind(media_, false);
  EXPECT_EQ(events(1), (std::vector<uint8_t>{AVDT_CLOSE_IND_EVT}));
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
}

TEST_F(AvdtSource, FragmentedWritesCarryTheirHeaders) {
  // Multiplexing configured on our side only for the fragment path.
  avdt_cb.scb[0].curr_cfg.mux_tsid_media = 4;
  peer_starts(sig_, h_);
  g_flush.queued = 13;  // L2CAP holds 13: two fragments may go
  Bytes data = seq_bytes(2000, 0);
  // The trailing 1 is the marker, which turns payload type 0x60 into 0xE0 in the header below.
  ASSERT_EQ(AVDT_WriteDataReq(h_, data.data(), static_cast<uint32_t>(data.size()), 0x10, 0x60, 1), AVDT_SUCCESS);
  std::vector<Bytes> w = take_writes(media_);
  // The peer's MTU is 895: 880 bytes behind the first 15-byte header, 892
  // behind each 3-byte one; the first two, then the rest as L2CAP empties.
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 895u);
  // 3 bytes of fragment header and 12 of RTP. The length 0x037C is 892, the RTP header and the
  // first 880 bytes of data.
  EXPECT_EQ(Bytes(w[0].begin(), w[0].begin() + 15),
            (Bytes{4 << 3 | 1, 0x03, 0x7C, 0x80, 0xE0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0x00}));
  EXPECT_EQ(Bytes(w[1].begin(), w[1].begin() + 3), (Bytes{4 << 3 | 4 | 1, 0x03, 0x7C}));
  size_t total = 0;
  for (const Bytes &f : w) total += f.size();
  EXPECT_EQ(w.size(), 3u);
  // The third fragment carries 2000 - 880 - 892 = 228 bytes behind its 3, so the sizes are 895 +
  // 895 + 231 = 2021.
  EXPECT_EQ(total, 2000u + 15 + 3 * (w.size() - 1));
  EXPECT_EQ(last(AVDT_WRITE_CFM_EVT)->hdr.err_code, 0);
  // With the 12-byte RTP header 65524 makes 65536, one more than a 16-bit length can hold.
  EXPECT_EQ(AVDT_WriteDataReq(h_, data.data(), 65524, 0, 0x60, 0), AVDT_BAD_PARAMS);
  avdt_cb.scb[0].curr_cfg.mux_tsid_media = 0;
  // Without a TSID for media there is no fragment path, so the call is refused even while
  // streaming.
  EXPECT_EQ(AVDT_WriteDataReq(h_, data.data(), 10, 0, 0x60, 0), AVDT_ERR_BAD_STATE);
}

// ---- The calls' results ----

TEST_F(AvdtStream, TheCallsAnswerAsTheirTableSays) {
  tAVDT_CS recov = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_RECOV);
  uint8_t h = 0;
  EXPECT_EQ(AVDT_CreateStream(&h, &recov), AVDT_BAD_PARAMS);
  tAVDT_CS plain = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
  plain.p_data_cback = nullptr;
  // Four end points fill the table, hence the refusal of the fifth below.
  for (int i = 0; i < 4; ++i) create(plain);
  EXPECT_EQ(AVDT_CreateStream(&h, &plain), AVDT_NO_RESOURCES);
  // The handle is valid, but no peer has configured it, so there is no channel to answer on.
  EXPECT_EQ(AVDT_ConfigRsp(1, 0, 0, 0), AVDT_BAD_HANDLE);
  const uint8_t five[] = {1, 2, 3, 4, 1};
  EXPECT_EQ(AVDT_StartReq(five, 0), AVDT_BAD_PARAMS);
  // The list is longer than the table of four; its length is judged before its handles.
  EXPECT_EQ(AVDT_StartReq(five, 5), AVDT_BAD_PARAMS);
  const uint8_t bad[] = {9};
  EXPECT_EQ(AVDT_StartReq(bad, 1), AVDT_BAD_HANDLE);
  EXPECT_EQ(AVDT_StartReq(five, 1), AVDT_BAD_HANDLE);  // no signalling channel
  uint8_t data[8] = {};
  // The length is checked before the state: the same idle end point answers a short write with a
  // bad state.
  EXPECT_EQ(AVDT_WriteDataReq(1, data, 65524, 0, 0x60, 0), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_WriteDataReq(1, data, sizeof(data), 0, 0x60, 0), AVDT_ERR_BAD_STATE);
  // No media callback was set on these end points. With one, as in
  // TheMediaCallbackGetsPayloadsShorterThanItsBuffer, the same call succeeds.
  EXPECT_EQ(AVDT_SetMediaBuf(1, data, sizeof(data)), AVDT_NO_RESOURCES);
  tAVDT_REPORT_DATA report{};
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_SR, &report), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_GetL2CapChannel(0), 0);
  EXPECT_EQ(AVDT_GetL2CapChannel(7), 0);
  EXPECT_EQ(AVDT_RemoveStream(7), AVDT_BAD_HANDLE);
  EXPECT_EQ(AVDT_CloseReq(0), AVDT_BAD_HANDLE);
  // A deactivated first sink shows in use in DISCOVER answers and again
  // after each close; activating clears it.
  AVDT_SINK_Deactivate();
  sig_ = open_incoming();
  rx(sig_, single(label_++, kCommand, kDiscover));
  Message m = sent(sig_);
  // DISCOVER answers take two bytes per end point, so byte 2 begins the second one.
  ASSERT_GE(m.params.size(), 4u);
  // SEID 1 gives 0x04 and the in-use bit 0x02, so 0x06. The second sink below keeps a plain 0x08,
  // as only the first is marked.
  EXPECT_EQ(m.params[0], 1 << 2 | 0x02);
  EXPECT_EQ(m.params[2], 2 << 2);
  AVDT_SINK_Activate();
  rx(sig_, single(label_++, kCommand, kDiscover));
  m = sent(sig_);
  EXPECT_EQ(m.params[0], 1 << 2);
}

TEST_F(AvdtStream, SendReportNeedsAnOpenReportingChannel) {
  tAVDT_CS cs = stream(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK, AVDT_PSC_TRANS | AVDT_PSC_REPORT);
  create(cs);
  Bytes elems = kSbcConfig;
  elems.insert(elems.end(), {0x02, 0x00});
  streaming(elems);
  tAVDT_REPORT_DATA report{};
  report.rr.jitter = 0x01020304;
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_SR, &report), AVDT_BAD_PARAMS);
  // The report type is right and the service configured, but the reporting channel has not been
  // opened yet.
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_RR, &report), AVDT_NO_RESOURCES);
  const uint16_t rcid = g_lower.next_cid++;
  avdt_l2c_appl.connect_ind(kPeer, rcid, AVDT_PSM, 10);
  configure(rcid);
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_RR, &report), AVDT_SUCCESS);
  std::vector<Bytes> w = take_writes(rcid);
  ASSERT_EQ(w.size(), 1u);
  // 8 bytes of header and sender plus 20 of report fields; the length word 6 says the same, as 7
  // words.
  ASSERT_EQ(w[0].size(), 28u);
  EXPECT_EQ(Bytes(w[0].begin(), w[0].begin() + 4), (Bytes{0x81, 201, 0, 6}));
  // The jitter stands at 16, after the 8 header bytes, 4 of loss figures and 4 of sequence number.
  EXPECT_EQ(Bytes(w[0].begin() + 16, w[0].begin() + 20), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace avdttest
