// ctest: TIMEOUT=300
// AVDTP streams on the air against the scripted controller, through the
// real L2CAP: a remote device pages us, opens the signalling channel and
// the media channel on PSM 0x19 and plays its side of AVDTP as literal
// bytes, with its timers moved by the test. Received media delivered or
// dropped exactly, the stream machine's refusals and its transport timer,
// and the link going down (Disconnection Complete, reasons 0x08 and 0x13)
// while streaming, while a write waits on congestion and while closing.
// Every scene ends with every pool back at its baseline and a log tshark
// finds clean.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "btm_int.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "log_capture.h"

namespace avdtstreamair {
namespace {

using namespace std::chrono_literals;
using namespace qxtest::avdt;
using qxtest::Bytes;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kSigCid = 0x0070;    // the peer's end of the signalling channel
constexpr uint16_t kMediaCid = 0x0071;  // and of the media channel
constexpr uint16_t kMediaMtu = 895;

constexpr uint8_t kSbcSink[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
constexpr uint8_t kSbcSource[] = {6, 0x00, 0x00, 0x29, 0xF5, 2, 53};
// Media transport and SBC 44.1 kHz joint stereo, bit pool 2 to 53.
const Bytes kSbcConfig = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};

struct Event {
  uint8_t handle;
  uint8_t event;
  uint8_t err;
  bool operator==(const Event &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << "{hdl " << int(e.handle) << " evt " << int(e.event) << " err " << int(e.err) << "}";
}
struct Media {
  uint8_t handle;
  Bytes payload;
  uint16_t seq;
  uint8_t m_pt;
};
// Stack task only.
std::vector<Event> g_events;
std::vector<Media> g_media;

void stream_cb(uint8_t handle, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  g_events.push_back({handle, event, p != nullptr ? p->hdr.err_code : uint8_t{0}});
  if (event == AVDT_CONFIG_IND_EVT) AVDT_ConfigRsp(handle, p->hdr.label, 0, 0);
}
// Events of the registered callback (the connection callback's when none
// was given).
std::vector<uint8_t> g_reg_events;
void reg_cb(uint8_t, const uint8_t *, uint8_t event, tAVDT_CTRL *) { g_reg_events.push_back(event); }
struct Report {
  uint8_t handle;
  uint8_t type;
  tAVDT_REPORT_DATA data;
  std::string cname;
};
std::vector<Report> g_reports;
void report_cb(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA *p) {
  Report r{handle, type, *p, {}};
  if (type == AVDT_RTCP_PT_SDES) r.cname.assign(reinterpret_cast<const char *>(p->cname.p_text), p->cname.len);
  g_reports.push_back(r);
}
void media_cb(uint8_t handle, uint8_t *p, uint32_t len, uint32_t, uint16_t seq, uint8_t pt, uint8_t marker) {
  g_media.push_back({handle, Bytes(p, p + len), seq, static_cast<uint8_t>(pt | marker << 7)});
}
void data_cb(uint8_t handle, BT_HDR *p, uint32_t, uint8_t m_pt) {
  const uint8_t *d = p->data + p->offset;
  g_media.push_back({handle, Bytes(d, d + p->len), p->layer_specific, m_pt});
  GKI_freebuf(p);
}

tAVDT_CS end_point(const uint8_t *codec, size_t n, uint8_t tsep) {
  tAVDT_CS cs{};
  memcpy(cs.cfg.codec_info, codec, n);
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = AVDT_PSC_TRANS;
  cs.p_ctrl_cback = stream_cb;
  cs.p_data_cback = tsep == AVDT_TSEP_SNK ? data_cb : nullptr;
  cs.tsep = tsep;
  cs.media_type = AVDT_MEDIA_AUDIO;
  cs.mtu = 672;
  cs.flush_to = 0xFFFF;
  cs.nsc_mask = 0;
  return cs;
}

// An RTP media packet: byte 0, payload type, sequence, timestamp, SSRC 1,
// then `rest`.
Bytes rtp(uint8_t b0, uint8_t m_pt, uint16_t seq, const Bytes &rest) {
  Bytes b = {b0, m_pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 9, 0, 0, 0, 1};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x10 + i);
  return b;
}

class AvdtStreamAir : public l2cair::AirScene {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      g_events.clear();
      g_media.clear();
      g_reports.clear();
      g_reg_events.clear();
      l2c_init();
      l2cair::controller_buffers(kAclSize, 8);
      const tAVDT_REG reg{672, 15, 4, 10, 0};
      AVDT_Register(&reg, reg_cb);
      uint8_t h = 0;
      tAVDT_CS sink = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
      EXPECT_EQ(AVDT_CreateStream(&h, &sink), AVDT_SUCCESS);  // handle 1
      tAVDT_CS source = end_point(kSbcSource, sizeof(kSbcSource), AVDT_TSEP_SRC);
      EXPECT_EQ(AVDT_CreateStream(&h, &source), AVDT_SUCCESS);  // handle 2
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated) << "a signalling block is left";
      for (const tAVDT_SCB &scb : avdt_cb.scb) {
        if (!scb.allocated) continue;
        EXPECT_EQ(scb.state, AVDT_SCB_IDLE_ST);
        EXPECT_EQ(scb.p_pkt, nullptr) << "a media buffer is left";
        EXPECT_FALSE(scb.timer_entry.in_use) << "a stream timer runs";
      }
      AVDT_Deregister();
      for (tAVDT_SCB &scb : avdt_cb.scb)
        if (scb.allocated) avdt_scb_dealloc(&scb, nullptr);
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, among_);
  }

  std::vector<Event> events() {
    flush();
    std::vector<Event> out;
    run([&] { out.swap(g_events); });
    return out;
  }
  std::vector<Media> media() {
    flush();
    std::vector<Media> out;
    run([&] { out.swap(g_media); });
    return out;
  }
  uint8_t scb_state(uint8_t hdl) {
    flush();
    uint8_t s = 0;
    run([&] { s = avdt_cb.scb[hdl - 1].state; });
    return s;
  }

  // The peer opens a channel on PSM 0x19 from `peer_cid` with `mtu`; our
  // CID.
  uint16_t open_channel(uint16_t peer_cid, uint16_t mtu) {
    const uint16_t our_cid = l2cair::peer_opens_channel(*peer_, kHandle, AVDT_PSM, peer_cid, mtu);
    flush();
    return our_cid;
  }
  // The link comes up and the peer opens the signalling channel.
  void connect() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
    sig_ = open_channel(kSigCid, 48);
  }
  void send(const Bytes &pkt) { peer_->send_frame(kHandle, sig_, pkt); }
  // The next AVDTP message the stack sent on the signalling channel.
  Message answer() {
    const auto f = peer_->wait_frame(kSigCid, 2s);
    EXPECT_TRUE(f) << "no answer";
    if (!f) return {};
    const auto m = parse_single(f->payload);
    EXPECT_TRUE(m);
    return m.value_or(Message{});
  }
  // The peer's command to end point `seid`; the stack's answer.
  Message command(uint8_t signal, uint8_t seid, const Bytes &rest = {}) {
    Bytes params = {static_cast<uint8_t>(seid << 2)};
    params.insert(params.end(), rest.begin(), rest.end());
    const uint8_t label = label_++ & 0x0F;
    send(single(label, kCommand, signal, params));
    Message m = answer();
    EXPECT_EQ(m.label, label);
    EXPECT_EQ(m.signal, signal);
    return m;
  }
  Message configure(uint8_t seid, uint8_t int_seid = 1, const Bytes &more = {}) {
    Bytes rest = {static_cast<uint8_t>(int_seid << 2)};
    rest.insert(rest.end(), kSbcConfig.begin(), kSbcConfig.end());
    rest.insert(rest.end(), more.begin(), more.end());
    return command(kSetConfiguration, seid, rest);
  }
  // End point `seid` configured, opened with its media channel (MTU 895)
  // and, when asked, started by the peer.
  // With `more` elements, and the reporting channel when `report_cid`.
  void open_stream(uint8_t seid, bool start, const Bytes &more = {}, uint16_t report_cid = 0) {
    EXPECT_EQ(configure(seid, 3, more).type, kResponse);
    EXPECT_EQ(command(kOpen, seid).type, kResponse);
    media_ = open_channel(kMediaCid, kMediaMtu);
    if (report_cid != 0) report_ = open_channel(report_cid, 672);
    EXPECT_EQ(scb_state(seid), AVDT_SCB_OPEN_ST);
    if (start) {
      EXPECT_EQ(command(kStart_, seid).type, kResponse);
      EXPECT_EQ(scb_state(seid), AVDT_SCB_STREAM_ST);
    }
    events();
  }
  // The stack opens a channel to the peer, which accepts it as
  // `peer_cid` with `mtu`; our CID.
  uint16_t accept_channel(uint16_t peer_cid, uint16_t mtu) {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    EXPECT_TRUE(req) << "the stack opened no channel";
    if (!req) return 0;
    const uint16_t our_cid = req->cmd.u16(2);
    peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, peer_cid, our_cid, L2CAP_CONN_OK)});
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    EXPECT_TRUE(ours);
    if (!ours) return our_cid;
    peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                     air::configuration_request(peer_->next_id(), our_cid, 0, air::mtu_option(mtu))});
    EXPECT_TRUE(peer_->wait_command(air::kConfigurationResponse, 2s));
    flush();
    return our_cid;
  }
  // A media packet of ours on the air, or none.
  std::optional<Bytes> media_out(std::chrono::milliseconds within = 500ms) {
    const auto f = peer_->wait_frame(kMediaCid, within);
    if (!f) return std::nullopt;
    return f->payload;
  }
  // Our source end point 2 writes `payload` with the RTP header option.
  void write(const Bytes &payload, uint32_t ts) {
    run([&] {
      auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 64 + payload.size())));
      p->offset = 64;
      p->len = static_cast<uint16_t>(payload.size());
      p->layer_specific = 0;
      memcpy(p->data + 64, payload.data(), payload.size());
      EXPECT_EQ(AVDT_WriteReqOpt(2, p, ts, 0x60, 0), AVDT_SUCCESS);
    });
  }
  bool congested(uint8_t hdl) {
    bool c = false;
    run([&] { c = avdt_cb.scb[hdl - 1].cong; });
    return c;
  }
  // The controller stops completing packets; writes go on until L2CAP
  // reports the media channel congested.
  void congest() {
    peer_->set_auto_complete(false);
    for (int i = 0; i < 400 && !congested(2); ++i) write({0xEE}, static_cast<uint32_t>(i));
    ASSERT_TRUE(congested(2)) << "the media channel never congested";
  }
  // The controller completes everything again: the held frames go out.
  void uncongest() {
    peer_->set_auto_complete(true);
    peer_->completed_packets(kHandle, 8);
    flush();
  }
  std::vector<Bytes> all_media_out() {
    std::vector<Bytes> out;
    while (auto m = media_out(200ms)) out.push_back(*m);
    return out;
  }

  void media_in(const Bytes &pkt) { peer_->send_frame(kHandle, media_, pkt); }
  // The stack closes a channel: the peer answers its Disconnection Request.
  bool peer_answers_disconnect() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    if (!disc) return false;
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
    return true;
  }
  void link_down(uint8_t reason) {
    peer_->disconnection_complete(kHandle, reason);
    flush();
  }
  void drain_frames() {
    while (peer_->wait_frame(kSigCid, 50ms) || peer_->wait_frame(kMediaCid, 10ms)) {
    }
  }

  // A scene whose peer sends malformed frames on purpose checks the
  // stack's own frames.
  void check_only_our_frames() { among_ = "hci_h4.direction == 0x00"; }

  uint16_t sig_ = 0;
  uint16_t media_ = 0;
  uint16_t report_ = 0;
  uint8_t label_ = 0;
  std::string among_;
};

// ---- Received media ----

TEST_F(AvdtStreamAir, EachMediaPacketFromTheAirIsDeliveredOrDroppedExactly) {
  connect();
  // Before START: dropped, with its log line.
  open_stream(1, false);
  {
    qxtest::LogCapture log;
    media_in(rtp(0x80, 0x60, 1, counting(10)));
    EXPECT_TRUE(media().empty());
    EXPECT_TRUE(log.contains(" avdt_scb_drop_pkt Dropped incoming media packet")) << "no drop line";
  }
  EXPECT_EQ(command(kStart_, 1).type, kResponse);
  ASSERT_EQ(scb_state(1), AVDT_SCB_STREAM_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_START_IND_EVT, 0}}));
  struct Row {
    const char *name;
    Bytes pkt;
    bool delivered;
    size_t at;   // payload offset
    size_t len;  // payload length
  };
  Bytes ext_ok = rtp(0x90, 0x60, 7, {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4, 0xA1, 0xA2});
  Bytes pad3 = rtp(0xA0, 0x60, 1, counting(8));
  pad3.back() = 3;
  Bytes pad0 = rtp(0xA0, 0x60, 1, counting(8));
  pad0.back() = 0;
  Bytes pad_over = rtp(0xA0, 0x60, 1, counting(4));
  pad_over.back() = 17;  // one above the 16 bytes
  Bytes ext_wrap = rtp(0x9F, 0x60, 1, Bytes(60, 0xCC));
  ext_wrap.insert(ext_wrap.end(), {0xBE, 0xDE, 0xFF, 0xFF});
  ext_wrap.insert(ext_wrap.end(), 200, 0x55);  // 12 + 60 + 4 + 4 * 65535 wraps 16 bits
  const std::vector<Row> rows = {
      {"CC = 2: the payload at 20", rtp(0x82, 0x60, 0x1234, counting(13)), true, 20, 5},
      {"X with extension length 1: the payload at 20", ext_ok, true, 20, 2},
      {"P with a last byte of 3", pad3, true, 12, 5},
      {"P with a padding count of 0", pad0, true, 12, 8},
      {"padding one above the length", pad_over, false, 0, 0},
      {"0 bytes", {}, false, 0, 0},
      {"1 byte", {0x80}, false, 0, 0},
      {"11 bytes", Bytes(11, 0x80), false, 0, 0},
      {"12 bytes: an empty payload", rtp(0x80, 0xE0, 3, {}), true, 12, 0},
      {"CC = 15 in a 40-byte packet", rtp(0x8F, 0x60, 1, Bytes(28, 0xCC)), false, 0, 0},
      {"X whose extension header runs past the end", rtp(0x90, 0x60, 1, {0xBE, 0xDE, 0x00}), false, 0, 0},
      {"X whose extension runs past the end", rtp(0x90, 0x60, 1, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), false, 0,
       0},
      {"an extension that takes the header size past 16 bits", ext_wrap, false, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    qxtest::LogCapture log;
    media_in(row.pkt);
    const std::vector<Media> got = media();
    if (!row.delivered) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(log.contains("Got bad media packet"));
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, 1);
    EXPECT_EQ(got[0].payload, Bytes(row.pkt.begin() + row.at, row.pkt.begin() + row.at + row.len));
    EXPECT_EQ(got[0].seq, (row.pkt[2] << 8) | row.pkt[3]);
    EXPECT_EQ(got[0].m_pt, row.pkt[1]);
  }
  EXPECT_TRUE(events().empty()) << "a media packet moved the stream";
  link_down(0x13);
}

// ---- The stream machine ----

TEST_F(AvdtStreamAir, RefusalsOnTheAirAndTheTransportTimer) {
  connect();
  // RECONFIGURE of an unconfigured end point: 0x14.
  Message m = command(kReconfigure, 1, {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
  EXPECT_EQ(m.type, kReject);
  EXPECT_EQ(m.params, (Bytes{0x00, 0x14}));
  // Configured; configured again: 0x13; START while configuring: 0x31 from
  // the signalling channel and no stream event.
  EXPECT_EQ(configure(1).type, kResponse);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CONFIG_IND_EVT, 0}}));
  m = configure(1);
  EXPECT_EQ(m.type, kReject);
  EXPECT_EQ(m.params, (Bytes{0x00, 0x13}));
  m = command(kStart_, 1);
  EXPECT_EQ(m.type, kReject);
  EXPECT_EQ(m.params, (Bytes{1 << 2, 0x31}));
  EXPECT_TRUE(events().empty());
  // ABORT in CONF: IDLE at once.
  EXPECT_EQ(command(kAbort, 1).type, kResponse);
  EXPECT_EQ(scb_state(1), AVDT_SCB_IDLE_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_IND_EVT, 0}}));

  // OPEN without its media channel: after 10 s, ABORT on the air.
  EXPECT_EQ(configure(1).type, kResponse);
  EXPECT_EQ(command(kOpen, 1).type, kResponse);
  EXPECT_EQ(scb_state(1), AVDT_SCB_OPENING_ST);
  events();
  rig_.advance_main_list(AVDT_SCB_TC_TOUT - 1);
  EXPECT_FALSE(peer_->wait_frame(kSigCid, 100ms)) << "ABORT before 10 s";
  rig_.advance_main_list(1);
  m = answer();
  EXPECT_EQ(m.type, kCommand);
  EXPECT_EQ(m.signal, kAbort);
  EXPECT_EQ(m.params, (Bytes{1 << 2}));
  EXPECT_EQ(scb_state(1), AVDT_SCB_CLOSING_ST);
  send(single(m.label, kResponse, kAbort));
  EXPECT_EQ(scb_state(1), AVDT_SCB_IDLE_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_CFM_EVT, 0}}));

  // Streaming, the peer closes and keeps its media channel: after 10 s the
  // stack closes it.
  open_stream(1, true);
  EXPECT_EQ(command(kClose, 1).type, kResponse);
  EXPECT_EQ(scb_state(1), AVDT_SCB_CLOSING_ST);
  rig_.advance_main_list(AVDT_SCB_TC_TOUT);
  ASSERT_TRUE(peer_answers_disconnect()) << "the media channel was not closed";
  EXPECT_EQ(scb_state(1), AVDT_SCB_IDLE_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_IND_EVT, 0}}));
  link_down(0x13);
}

// ---- The link going down ----

TEST_F(AvdtStreamAir, TheLinkGoingDownClosesEachStreamOnceAndFreesItsBuffers) {
  enum class When { kStreaming, kWriteWaitsOnCongestion, kClosing };
  struct Row {
    const char *name;
    When when;
    uint8_t reason;
  };
  const Row rows[] = {
      {"streaming, 0x08", When::kStreaming, 0x08},
      {"streaming, 0x13", When::kStreaming, 0x13},
      {"a write waits on congestion, 0x08", When::kWriteWaitsOnCongestion, 0x08},
      {"a write waits on congestion, 0x13", When::kWriteWaitsOnCongestion, 0x13},
      {"closing, 0x08", When::kClosing, 0x08},
      {"closing, 0x13", When::kClosing, 0x13},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    peer_->set_auto_complete(true);
    connect();
    const uint8_t hdl = row.when == When::kWriteWaitsOnCongestion ? 2 : 1;
    open_stream(hdl, true);
    if (row.when == When::kWriteWaitsOnCongestion) {
      // The controller stops completing packets: L2CAP's queue grows until
      // the media channel is congested, and the next write waits.
      peer_->set_auto_complete(false);
      bool congested = false;
      for (int i = 0; i < 400 && !congested; ++i)
        run([&] {
          auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + 64 + 8));
          p->offset = 64;
          p->len = 8;
          p->layer_specific = 0;
          memset(p->data + 64, static_cast<uint8_t>(i), 8);
          EXPECT_EQ(AVDT_WriteReqOpt(hdl, p, static_cast<uint32_t>(i), 0x60, 0), AVDT_SUCCESS);
          congested = avdt_cb.scb[hdl - 1].cong;
        });
      ASSERT_TRUE(congested) << "the media channel never congested";
      run([&] {
        auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + 64 + 8));
        p->offset = 64;
        p->len = 8;
        p->layer_specific = 0;
        EXPECT_EQ(AVDT_WriteReqOpt(hdl, p, 0, 0x60, 0), AVDT_SUCCESS);
        EXPECT_NE(avdt_cb.scb[hdl - 1].p_pkt, nullptr) << "the write did not wait";
      });
    }
    if (row.when == When::kClosing) {
      EXPECT_EQ(command(kClose, hdl).type, kResponse);
      EXPECT_EQ(scb_state(hdl), AVDT_SCB_CLOSING_ST);
    }
    std::vector<Event> before = events();
    for (const Event &e : before) EXPECT_NE(e.event, AVDT_CLOSE_IND_EVT);
    link_down(row.reason);
    std::vector<Event> closes;
    for (const Event &e : events())
      if (e.event == AVDT_CLOSE_IND_EVT || e.event == AVDT_CLOSE_CFM_EVT) closes.push_back(e);
    EXPECT_EQ(closes, (std::vector<Event>{{hdl, AVDT_CLOSE_IND_EVT, 0}})) << "the close was not reported once";
    run([&] {
      const tAVDT_SCB &scb = avdt_cb.scb[hdl - 1];
      EXPECT_EQ(scb.state, AVDT_SCB_IDLE_ST);
      EXPECT_FALSE(scb.timer_entry.in_use) << "the stream timer still runs";
      EXPECT_EQ(scb.p_pkt, nullptr) << "the waiting write was kept";
      EXPECT_EQ(scb.frag_q.count, 0);
      for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated);
    });
    // Held packets the controller never completed are L2CAP's until the
    // link goes; they are gone now.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    drain_frames();
  }
  // The next peer configures the end points again.
  peer_->set_auto_complete(true);
  connect();
  EXPECT_EQ(configure(1).type, kResponse);
  EXPECT_EQ(configure(2, 3).type, kResponse);
  link_down(0x13);
  std::vector<Event> closes;
  for (const Event &e : events())
    if (e.event == AVDT_CLOSE_IND_EVT) closes.push_back(e);
  EXPECT_EQ(closes.size(), 2u);
}

// ---- The source side ----

TEST_F(AvdtStreamAir, WritesOnTheAirCarryTheRtpHeaderAndWaitOutCongestion) {
  connect();
  open_stream(2, false);
  // Outside streaming: refused through the confirmation, nothing sent.
  write({0x01}, 1);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_WRITE_CFM_EVT, AVDT_ERR_BAD_STATE}}));
  EXPECT_FALSE(media_out(100ms));
  EXPECT_EQ(command(kStart_, 2).type, kResponse);
  events();
  write({0xAA, 0xBB}, 0x01020304);
  write({0xCC}, 0x01020305);
  uint8_t ssrc = 0;
  run([&] { ssrc = static_cast<uint8_t>(avdt_scb_gen_ssrc(&avdt_cb.scb[1])); });
  std::optional<Bytes> w = media_out();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Bytes{0x80, 0x60, 0, 1, 1, 2, 3, 4, 0, 0, 0, ssrc, 0xAA, 0xBB}));
  w = media_out();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Bytes{0x80, 0x60, 0, 2, 1, 2, 3, 5, 0, 0, 0, ssrc, 0xCC}));
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_WRITE_CFM_EVT, 0}, {2, AVDT_WRITE_CFM_EVT, 0}}));

  // Congested: a write waits, a second replaces it, and it goes when the
  // congestion clears.
  ASSERT_NO_FATAL_FAILURE(congest());
  write({0x01}, 7);
  write({0x02}, 8);
  run([] { EXPECT_NE(avdt_cb.scb[1].p_pkt, nullptr); });
  events();
  uncongest();
  std::vector<Bytes> out = all_media_out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().size(), 13u);
  EXPECT_EQ(out.back().back(), 0x02) << "the waiting write was not the last";
  for (const Bytes &b : out) EXPECT_NE(b.back(), 0x01) << "the replaced write went out";
  run([] { EXPECT_EQ(avdt_cb.scb[1].p_pkt, nullptr); });

  // The peer suspends while a write waits: OPEN, the write discarded.
  ASSERT_NO_FATAL_FAILURE(congest());
  write({0x03}, 9);
  events();
  send(single(9, kCommand, kSuspend, {2 << 2}));
  EXPECT_EQ(scb_state(2), AVDT_SCB_OPEN_ST);
  run([] { EXPECT_EQ(avdt_cb.scb[1].p_pkt, nullptr); });
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_SUSPEND_IND_EVT, 0}, {2, AVDT_WRITE_CFM_EVT, AVDT_ERR_BAD_STATE}}));
  // Our answer waits with the media for the controller's buffers.
  uncongest();
  EXPECT_EQ(answer().type, kResponse);
  for (const Bytes &b : all_media_out()) EXPECT_NE(b.back(), 0x03) << "the discarded write went out";
  link_down(0x13);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_CLOSE_IND_EVT, 0}}));
}

// ---- Our requests without answer ----

TEST_F(AvdtStreamAir, OurRequestsWithoutAnswerFailAtTheirTimeouts) {
  connect();
  tAVDT_CFG cfg{};
  memcpy(cfg.codec_info, kSbcSource, sizeof(kSbcSource));
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  // SET_CONFIGURATION: 0x08 at the 15-s retransmission timeout.
  run([&] { EXPECT_EQ(AVDT_OpenReq(2, kPeer, 3, &cfg), AVDT_SUCCESS); });
  Message m = answer();
  EXPECT_EQ(m.signal, kSetConfiguration);
  rig_.advance_main_list(14);
  EXPECT_TRUE(events().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_OPEN_CFM_EVT, AVDT_ERR_TIMEOUT}}));
  EXPECT_EQ(scb_state(2), AVDT_SCB_IDLE_ST);
  EXPECT_FALSE(peer_->wait_frame(kSigCid, 100ms)) << "the command was sent again";

  // Configured and opened by us, with our media channel.
  run([&] { EXPECT_EQ(AVDT_OpenReq(2, kPeer, 3, &cfg), AVDT_SUCCESS); });
  m = answer();
  ASSERT_EQ(m.signal, kSetConfiguration);
  send(single(m.label, kResponse, kSetConfiguration));
  m = answer();
  ASSERT_EQ(m.signal, kOpen);
  EXPECT_EQ(m.params, (Bytes{3 << 2}));
  send(single(m.label, kResponse, kOpen));
  media_ = accept_channel(kMediaCid, 700);
  EXPECT_EQ(scb_state(2), AVDT_SCB_OPEN_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_OPEN_CFM_EVT, 0}}));
  run([&] { EXPECT_EQ(AVDT_GetL2CapChannel(2), media_); });

  // START: 0x08.
  const uint8_t h = 2;
  run([&] { EXPECT_EQ(AVDT_StartReq(&h, 1), AVDT_SUCCESS); });
  EXPECT_EQ(answer().signal, kStart_);
  rig_.advance_main_list(15);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_START_CFM_EVT, AVDT_ERR_TIMEOUT}}));
  // SECURITY_CONTROL: the 4-s response timeout.
  const uint8_t sec[] = {1, 2, 3};
  run([&] { EXPECT_EQ(AVDT_SecurityReq(2, sec, sizeof(sec)), AVDT_SUCCESS); });
  m = answer();
  EXPECT_EQ(m.signal, kSecurityControl);
  EXPECT_EQ(m.params, (Bytes{3 << 2, 1, 2, 3}));
  rig_.advance_main_list(3);
  EXPECT_TRUE(events().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_SECURITY_CFM_EVT, AVDT_ERR_TIMEOUT}}));
  // DELAYREPORT: no timer, answered.
  run([&] { EXPECT_EQ(AVDT_DelayReport(2, 3, 0x0123), AVDT_SUCCESS); });
  m = answer();
  EXPECT_EQ(m.signal, kDelayReport);
  EXPECT_EQ(m.params, (Bytes{3 << 2, 0x01, 0x23}));
  run([] { EXPECT_FALSE(avdt_cb.ccb[0].timer_entry.in_use) << "a delay report started a timer"; });
  send(single(m.label, kResponse, kDelayReport));
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_DELAY_REPORT_CFM_EVT, 0}}));
  // CLOSE: 0x08 once the media channel, closed here, has gone; meanwhile a
  // requested action the state does not allow fails with 0x31.
  run([] { EXPECT_EQ(AVDT_CloseReq(2), AVDT_SUCCESS); });
  EXPECT_EQ(answer().signal, kClose);
  rig_.advance_main_list(15);
  run([&] { EXPECT_EQ(AVDT_ReconfigReq(2, &cfg), AVDT_SUCCESS); });
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_RECONFIG_CFM_EVT, AVDT_ERR_BAD_STATE}}));
  ASSERT_TRUE(peer_answers_disconnect()) << "the media channel was not closed";
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_CLOSE_CFM_EVT, AVDT_ERR_TIMEOUT}}));
  EXPECT_EQ(scb_state(2), AVDT_SCB_IDLE_ST);
  link_down(0x13);
}

// ---- Reports and multiplexed fragments ----

TEST_F(AvdtStreamAir, ReportsOnTheAirAreDecodedOnlyWhereThePacketHoldsThem) {
  check_only_our_frames();
  run([] {
    tAVDT_CS cs = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
    cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_REPORT;
    cs.p_report_cback = report_cb;
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    EXPECT_EQ(h, 3);
  });
  connect();
  open_stream(3, true, {0x02, 0x00}, 0x0072);
  ASSERT_NE(report_, 0);
  Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 1};
  for (uint32_t v : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u})
    sr.insert(sr.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
  Bytes rr = {0x81, 201, 0, 6, 0, 0, 0, 1, 0x40, 0x00, 0x01, 0x02, 0, 0, 0x12, 0x34};
  rr.insert(rr.end(), 12, 0x07);
  const Bytes sdes = {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 5, 'p', 'h', 'o', 'n', 'e', 0};
  for (const Bytes &r : {sr, rr, sdes}) peer_->send_frame(kHandle, report_, r);
  flush();
  std::vector<Report> got;
  run([&] { got.swap(g_reports); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].handle, 3);
  EXPECT_EQ(got[0].type, 200);
  EXPECT_EQ(got[0].data.sr.ntp_sec, 0x11111111u);
  EXPECT_EQ(got[0].data.sr.octet_count, 0x55555555u);
  EXPECT_EQ(got[1].type, 201);
  EXPECT_EQ(got[1].data.rr.frag_lost, 0x40);
  EXPECT_EQ(got[1].data.rr.packet_lost, 0x000102u);
  EXPECT_EQ(got[1].data.rr.seq_num_rcvd, 0x1234u);
  EXPECT_EQ(got[1].data.rr.dlsr, 0x07070707u);
  EXPECT_EQ(got[2].type, 202);
  EXPECT_EQ(got[2].cname, "phone");
  // Too short for their type, or of another type: logged and freed.
  qxtest::LogCapture log;
  peer_->send_frame(kHandle, report_, Bytes(sr.begin(), sr.begin() + 27));
  peer_->send_frame(kHandle, report_, {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 9, 'p', 'h', 'o'});
  peer_->send_frame(kHandle, report_, {0x80, 203, 0, 1, 0, 0, 0, 1});
  flush();
  run([&] { EXPECT_TRUE(g_reports.empty()); });
  EXPECT_TRUE(log.contains("Bad Report pkt - packet type: 203"));
  EXPECT_EQ(log.count("Bad Report pkt - packet type: "), 3u);
  link_down(0x08);
  EXPECT_EQ(events(), (std::vector<Event>{{3, AVDT_CLOSE_IND_EVT, 0}}));
}

TEST_F(AvdtStreamAir, MultiplexedFragmentsOnTheAirAreReassembledOrRefused) {
  check_only_our_frames();
  static uint8_t buf[64];
  run([] {
    tAVDT_CS cs = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
    cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_MUX;
    cs.cfg.mux_tsid_media = 5;
    cs.p_data_cback = nullptr;
    cs.p_media_cback = media_cb;
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(AVDT_SetMediaBuf(3, buf, sizeof(buf)), AVDT_SUCCESS);
  });
  connect();
  open_stream(3, true, {0x06, 0x03, 0x80, 5 << 3, 1 << 3});
  // A packet of 42 bytes in two fragments.
  const Bytes whole = rtp(0x80, 0x60, 77, counting(30));
  Bytes first = {5 << 3 | 1, 0, 42};
  first.insert(first.end(), whole.begin(), whole.begin() + 20);
  Bytes next = {5 << 3 | 4 | 1, 0, 22};
  next.insert(next.end(), whole.begin() + 20, whole.end());
  media_in(first);
  EXPECT_TRUE(media().empty());
  media_in(next);
  std::vector<Media> got = media();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, 3);
  EXPECT_EQ(got[0].payload, counting(30));
  EXPECT_EQ(got[0].seq, 77);
  // Each length rule: its log line, nothing delivered.
  Bytes first_all = {5 << 3 | 1, 0, 40};
  const Bytes small = rtp(0x80, 0x60, 1, counting(8));
  first_all.insert(first_all.end(), small.begin(), small.end());
  struct Row {
    const char *name;
    std::vector<Bytes> pkts;
    const char *line;
  };
  const std::vector<Row> rows = {
      {"fewer than 4 bytes", {{5 << 3 | 1, 0, 12}}, "< 4"},
      {"a first fragment shorter than 12", {{5 << 3 | 2, 11, 1, 2, 3}}, "bad al_len: 11(<12)"},
      {"a first fragment longer than the media buffer", {{5 << 3 | 1, 0, 65, 1, 2}}, "bad al_len: 65(>64)"},
      {"a continuation of the wrong length", {first_all, {5 << 3 | 4 | 1, 0, 3, 1, 2, 3}},
       "al_len:3 != (frag_org_len:40"},
      {"a continuation with no first fragment", {{5 << 3 | 4 | 2, 0, 1, 2}}, "frag_off=0"},
      {"a bad TSID", {{6 << 3 | 2, 12, 1, 2}}, "bad tsid: 6, mux_tsid_media:5"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    qxtest::LogCapture log;
    for (const Bytes &p : row.pkts) media_in(p);
    EXPECT_TRUE(media().empty());
    EXPECT_TRUE(log.contains(row.line));
    // A refused packet leaves no reassembly behind for the next row.
    run([] {
      avdt_cb.scb[2].frag_off = 0;
      avdt_cb.scb[2].frag_org_len = 0;
    });
  }
  link_down(0x13);
  EXPECT_EQ(events(), (std::vector<Event>{{3, AVDT_CLOSE_IND_EVT, 0}}));
}

// ---- The calls on the air ----

TEST_F(AvdtStreamAir, TheSinkInUseMarkAndThePeersChannelReachTheRegisteredCallback) {
  // Registered without a connection callback: CONNECT_IND of a channel the
  // peer opened reaches the registered one.
  connect();
  run([] { EXPECT_EQ(g_reg_events, (std::vector<uint8_t>{AVDT_CONNECT_IND_EVT})); });
  Message m = command(kDiscover, 0);
  ASSERT_EQ(m.type, kResponse);
  ASSERT_EQ(m.params.size(), 4u);
  EXPECT_EQ(m.params[0], 1 << 2);
  EXPECT_EQ(m.params[2], 2 << 2);
  // The first sink deactivated while it streams: still in use in DISCOVER
  // answers after its close; activating clears it.
  open_stream(1, true);
  run([] { AVDT_SINK_Deactivate(); });
  EXPECT_EQ(command(kClose, 1).type, kResponse);
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), media_, kMediaCid)});
  EXPECT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  EXPECT_EQ(scb_state(1), AVDT_SCB_IDLE_ST);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_IND_EVT, 0}}));
  m = command(kDiscover, 0);
  ASSERT_EQ(m.params.size(), 4u);
  EXPECT_EQ(m.params[0], 1 << 2 | 0x02);
  EXPECT_EQ(configure(1).params, (Bytes{0x00, 0x13})) << "a deactivated sink was configured";
  run([] { AVDT_SINK_Activate(); });
  m = command(kDiscover, 0);
  ASSERT_EQ(m.params.size(), 4u);
  EXPECT_EQ(m.params[0], 1 << 2);
  // Removing a streaming end point sends CLOSE; it is freed once its media
  // channel has closed.
  open_stream(1, true);
  run([] { EXPECT_EQ(AVDT_RemoveStream(1), AVDT_SUCCESS); });
  m = answer();
  EXPECT_EQ(m.signal, kClose);
  EXPECT_EQ(m.params, (Bytes{3 << 2}));
  run([] { EXPECT_TRUE(avdt_cb.scb[0].allocated); });
  send(single(m.label, kResponse, kClose));
  ASSERT_TRUE(peer_answers_disconnect()) << "the media channel was not closed";
  run([] { EXPECT_FALSE(avdt_cb.scb[0].allocated) << "the removed end point stays"; });
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_CFM_EVT, 0}}));
  link_down(0x13);
}

TEST_F(AvdtStreamAir, WriteDataReqFragmentsGoOnTheAirWithTheirHeaders) {
  connect();
  // The peer configures multiplexing with media TSID 4 on our source.
  open_stream(2, true, {0x06, 0x03, 0x80, 4 << 3, 1 << 3});
  const Bytes data = counting(2000);
  run([&] {
    EXPECT_EQ(AVDT_WriteDataReq(2, const_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size()), 0x10, 0x60,
                                1),
              AVDT_SUCCESS);
  });
  // The peer's MTU is 895: 880 bytes behind the first 15-byte header, 892
  // behind each 3-byte one.
  const std::vector<Bytes> out = all_media_out();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 895u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 11),
            (Bytes{4 << 3 | 1, 0x03, 0x7C, 0x80, 0xE0, 0, 1, 0, 0, 0, 0x10}));
  EXPECT_EQ(Bytes(out[1].begin(), out[1].begin() + 3), (Bytes{4 << 3 | 4 | 1, 0x03, 0x7C}));
  EXPECT_EQ(out[0].size() - 15 + out[1].size() - 3 + out[2].size() - 3, data.size());
  Bytes joined(out[0].begin() + 15, out[0].end());
  joined.insert(joined.end(), out[1].begin() + 3, out[1].end());
  joined.insert(joined.end(), out[2].begin() + 3, out[2].end());
  EXPECT_EQ(joined, data);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_WRITE_CFM_EVT, 0}}));
  link_down(0x08);
  EXPECT_EQ(events(), (std::vector<Event>{{2, AVDT_CLOSE_IND_EVT, 0}}));
}

TEST_F(AvdtStreamAir, TheMediaCallbackGetsOnlyPayloadsShorterThanItsBuffer) {
  static uint8_t buf[16];
  run([] {
    tAVDT_CS cs = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
    cs.p_data_cback = nullptr;
    cs.p_media_cback = media_cb;
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(AVDT_SetMediaBuf(3, buf, sizeof(buf)), AVDT_SUCCESS);
  });
  connect();
  open_stream(3, true);
  media_in(rtp(0x80, 0x60, 5, counting(16)));  // exactly the buffer
  EXPECT_TRUE(media().empty());
  media_in(rtp(0x80, 0xE1, 6, counting(15)));
  const std::vector<Media> got = media();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, counting(15));
  EXPECT_EQ(got[0].seq, 6);
  EXPECT_EQ(got[0].m_pt, 0xE1);
  link_down(0x13);
  EXPECT_EQ(events(), (std::vector<Event>{{3, AVDT_CLOSE_IND_EVT, 0}}));
}

TEST_F(AvdtStreamAir, TheCallsAnswerAsTheirTableSays) {
  connect();
  open_stream(1, true);
  struct Row {
    const char *name;
    std::function<uint16_t()> call;
    uint16_t want;
  };
  static uint8_t data[8];
  const std::vector<Row> rows = {
      {"CreateStream asking for recovery",
       [] {
         tAVDT_CS cs = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
         cs.cfg.psc_mask |= AVDT_PSC_RECOV;
         uint8_t h = 0;
         return AVDT_CreateStream(&h, &cs);
       },
       AVDT_BAD_PARAMS},
      {"ConfigRsp for an end point no peer configured", [] { return AVDT_ConfigRsp(2, 0, 0, 0); }, AVDT_BAD_HANDLE},
      {"StartReq with 0 handles",
       [] {
         const uint8_t h[] = {1};
         return AVDT_StartReq(h, 0);
       },
       AVDT_BAD_PARAMS},
      {"StartReq with 5 handles",
       [] {
         const uint8_t h[] = {1, 2, 1, 2, 1};
         return AVDT_StartReq(h, 5);
       },
       AVDT_BAD_PARAMS},
      {"StartReq with a bad handle",
       [] {
         const uint8_t h[] = {9};
         return AVDT_StartReq(h, 1);
       },
       AVDT_BAD_HANDLE},
      {"WriteDataReq of 65524 bytes", [] { return AVDT_WriteDataReq(2, data, 65524, 0, 0x60, 0); }, AVDT_BAD_PARAMS},
      {"WriteDataReq without multiplexing or streaming",
       [] { return AVDT_WriteDataReq(2, data, sizeof(data), 0, 0x60, 0); }, AVDT_ERR_BAD_STATE},
      {"SetMediaBuf on a stream without media callback",
       [] { return AVDT_SetMediaBuf(1, data, sizeof(data)); }, AVDT_NO_RESOURCES},
      {"SendReport of a sender report from a sink",
       [] {
         tAVDT_REPORT_DATA r{};
         return AVDT_SendReport(1, AVDT_RTCP_PT_SR, &r);
       },
       AVDT_BAD_PARAMS},
      {"SendReport with no reporting channel open",
       [] {
         tAVDT_REPORT_DATA r{};
         return AVDT_SendReport(1, AVDT_RTCP_PT_RR, &r);
       },
       AVDT_NO_RESOURCES},
      {"GetL2CapChannel of a bad handle", [] { return AVDT_GetL2CapChannel(7); }, 0},
      {"GetL2CapChannel of an end point with no media channel", [] { return AVDT_GetL2CapChannel(2); }, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint16_t got = 0xFFFF;
    run([&] { got = row.call(); });
    EXPECT_EQ(got, row.want);
  }
  run([&] { EXPECT_EQ(AVDT_GetL2CapChannel(1), media_); });
  // Two more end points make four; a fifth is one too many.
  run([] {
    tAVDT_CS cs = end_point(kSbcSink, sizeof(kSbcSink), AVDT_TSEP_SNK);
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_NO_RESOURCES);
  });
  EXPECT_TRUE(events().empty()) << "a refused call moved a stream";
  link_down(0x13);
  EXPECT_EQ(events(), (std::vector<Event>{{1, AVDT_CLOSE_IND_EVT, 0}}));
}

}  // namespace
}  // namespace avdtstreamair
