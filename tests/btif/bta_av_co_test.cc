// ctest: WRAP=bta_sys_sendmsg
// The A2DP sink's codec call-outs: the local end points they declare, the
// configuration they choose from a phone's sources, the phone's
// configurations they accept or refuse (as the A/V layer receives the
// answers), the stream states the vendor library is told with the phone's
// ACL handle (real links on a scripted controller), the reset when A2DP goes
// idle, and the decoder of a configuration.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "a2dp_aac_decoder.h"
#include "a2dp_sbc_decoder.h"
#include "acl_world.h"
#include "bt_hci_lib.h"
#include "bta_av_int.h"
#include "btif_av_co.h"
#include "btif_trace.h"
#include "btu.h"
#include "gki_task_kit.h"

namespace {
std::mutex g_posted_mu;
std::deque<BT_HDR *> g_posted;
}  // namespace

extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) {
  std::lock_guard<std::mutex> lock(g_posted_mu);
  g_posted.push_back(static_cast<BT_HDR *>(p_msg));
}

// The call-outs, as the A/V layer reaches them through its table.
extern "C" {
bool bta_av_co_audio_init(uint8_t *, uint8_t *, uint8_t *, uint8_t *, uint8_t);
}

namespace {

using Bytes = std::vector<uint8_t>;
// Phone i is 00:1a:7d:da:71:<i+1> on ACL handle 0x0042 + i.
const uint8_t *dm_peer(int i) {
  static const uint8_t kPhones[2][BD_ADDR_LEN] = {{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01},
                                                  {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x02}};
  return kPhones[i];
}
uint16_t dm_handle(int i) { return static_cast<uint16_t>(0x0042 + i); }

// Elements a phone may announce or set (length, media type, codec type, codec bytes).
const Bytes kSbcSourceCaps = {0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
const Bytes kSbc44Config = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
const Bytes kSbc32Config = {0x06, 0x00, 0x00, 0x41, 0x15, 0x02, 0x35};
const Bytes kAacMpeg2Caps = {0x08, 0x00, 0x02, 0x80, 0x01, 0x04, 0x03, 0xE8, 0x00};  // LC, 44.1 kHz, stereo
const Bytes kAacMpeg4Caps = {0x08, 0x00, 0x02, 0x40, 0x01, 0x04, 0x03, 0xE8, 0x00};  // MPEG-4 LC only
const Bytes kScmsT = {0x02, 0x02, 0x00};

constexpr tBTA_AV_HNDL kHndlA = 0x41;
constexpr tBTA_AV_HNDL kHndlB = 0x42;

Bytes element(const Bytes &b) {
  Bytes out(AVDT_CODEC_SIZE, 0);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// A media-state record as the vendor library receives it.
struct MediaState {
  uint16_t acl_handle;
  uint16_t cid;
  uint16_t state;
  uint16_t sample_rate;
  bool operator==(const MediaState &) const = default;
};
void PrintTo(const MediaState &m, std::ostream *os) {
  *os << "{handle 0x" << std::hex << m.acl_handle << " cid 0x" << m.cid << std::dec << " state " << m.state
      << " rate " << m.sample_rate << "}";
}

class AvCoTest : public acltest::AclWorld {
 protected:
  void SetUp() override {
    AclWorld::SetUp();
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    rig_.run([] {
      memset(&bta_av_co_cb, 0, sizeof(bta_av_co_cb));
      bta_av_co_init();
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    drop();
    btif_trace_level = saved_level_;
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    AclWorld::TearDown();
  }
  static void drop() {
    std::lock_guard<std::mutex> lock(g_posted_mu);
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
  }
  static std::vector<BT_HDR *> posted() {
    std::lock_guard<std::mutex> lock(g_posted_mu);
    return {g_posted.begin(), g_posted.end()};
  }
  std::vector<MediaState> media_states() {
    std::vector<MediaState> out;
    for (const auto &[event, b] : rig_.take_internal_commands()) {
      if (event != BT_HC_INT_CMD_MEDIA_STATE || b.size() != 10) continue;
      auto le16 = [&](size_t i) { return static_cast<uint16_t>(b[i] | (b[i + 1] << 8)); };
      EXPECT_EQ(le16(4), 0) << "codec";
      out.push_back({le16(0), le16(2), le16(6), le16(8)});
    }
    return out;
  }
  // A phone whose streams this side sets up: its discovery result.
  static void discovered(tBTA_AV_HNDL h, uint8_t num_src, const uint8_t *addr) {
    bta_av_a2d_cos.disc_res(h, num_src, 0, num_src, addr, 0x110B);
  }
  // One capability answer; the getconfig result and what it wrote back.
  struct GetCfg {
    uint8_t result;
    Bytes codec;
    uint8_t sep_info_idx;
  };
  static GetCfg getconfig(tBTA_AV_HNDL h, const Bytes &caps, uint8_t sep_info_idx) {
    Bytes info = element(caps);
    uint8_t idx = sep_info_idx, num_protect = 0;
    uint8_t protect[AVDT_PROTECT_SIZE] = {};
    const uint8_t r = bta_av_a2d_cos.getcfg(h, caps[2], info.data(), &idx, static_cast<uint8_t>(sep_info_idx + 1),
                                            &num_protect, protect);
    return {r, info, idx};
  }
  // The phone configures the local sink end point (as acceptor) and the stream opens.
  void accepted_and_open(tBTA_AV_HNDL h, const uint8_t *addr, uint16_t cid) {
    rig_.run([&] {
      const Bytes cfg = element(kSbc44Config);
      bta_av_a2d_cos.setcfg(h, 0, cfg.data(), 1, addr, 0, nullptr, AVDT_TSEP_SNK, 1);
      bta_av_a2d_cos.open(h, 0, cfg.data(), 895, cid);
    });
    drop();
  }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

TEST_F(AvCoTest, InitDeclaresTheTwoSinkEndPointsOnly) {
  for (uint8_t index = 0; index < 8; ++index) {
    SCOPED_TRACE(index);
    uint8_t codec_type = 0xAA, num_protect = 0xAA;
    uint8_t info[AVDT_CODEC_SIZE] = {}, protect[AVDT_PROTECT_SIZE] = {};
    const bool ok = bta_av_co_audio_init(&codec_type, info, &num_protect, protect, index);
    if (index == 5) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(codec_type, A2DP_MEDIA_CT_SBC);
      // 44.1 and 48 kHz, every channel mode, block length, both subbands and
      // allocations, bit pool 2 to 53.
      EXPECT_EQ(Bytes(info, info + 7), (Bytes{0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35}));
      EXPECT_EQ(num_protect, 0);
    } else if (index == 6) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(codec_type, A2DP_MEDIA_CT_AAC);
      EXPECT_EQ(info[0], 8);
      EXPECT_EQ(info[3], 0x80) << "MPEG-2 AAC LC";
      EXPECT_EQ(num_protect, 0);
    } else {
      EXPECT_FALSE(ok);
    }
  }
}

TEST_F(AvCoTest, TheSinkChoosesAacBeforeSbc) {
  qxtest::LogCapture log;
  struct Case {
    const char *name;
    std::vector<Bytes> sources;    // the phone's source end points, in order
    std::vector<uint8_t> results;  // getconfig's answer to each
    int chosen;                    // the source chosen (-1 none)
    uint8_t codec_type;
  };
  const std::vector<Case> cases = {
      {"SBC then AAC", {kSbcSourceCaps, kAacMpeg2Caps}, {0x0A, 0}, 1, A2DP_MEDIA_CT_AAC},
      {"AAC then SBC", {kAacMpeg2Caps, kSbcSourceCaps}, {0x0A, 0}, 0, A2DP_MEDIA_CT_AAC},
      {"AAC offering MPEG-4 only", {kAacMpeg4Caps, kSbcSourceCaps}, {0x0A, 0}, 1, A2DP_MEDIA_CT_SBC},
      {"three sources", {kSbcSourceCaps, kAacMpeg4Caps, kSbcSourceCaps}, {0x0A, 0x0A, 0}, 0, A2DP_MEDIA_CT_SBC},
      {"no acceptable source", {kAacMpeg4Caps}, {0x0A}, -1, 0},
      {"eight sources: seven kept",
       std::vector<Bytes>(8, kSbcSourceCaps),
       {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0, 0},
       0,
       A2DP_MEDIA_CT_SBC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    rig_.run([&] {
      discovered(kHndlA, static_cast<uint8_t>(c.sources.size()), dm_peer(0));
      GetCfg last{};
      for (size_t i = 0; i < c.sources.size(); ++i) {
        last = getconfig(kHndlA, c.sources[i], static_cast<uint8_t>(i));
        EXPECT_EQ(last.result, c.results[i]) << "answer " << i;
      }
      if (c.chosen < 0) return;
      EXPECT_EQ(last.sep_info_idx, c.chosen);
      EXPECT_EQ(last.codec[2], c.codec_type);
      EXPECT_TRUE(A2DP_IsSinkCodecSupported(last.codec.data())) << "a configuration this sink takes";
      EXPECT_EQ(A2DP_GetTrackSampleRate(last.codec.data()), c.codec_type == A2DP_MEDIA_CT_AAC ? 44100 : 48000);
      EXPECT_EQ(bta_av_co_cb.peers[0].sample_rate, A2DP_GetTrackSampleRate(last.codec.data()));
    });
    EXPECT_EQ(bta_av_co_cb.peers[0].num_sup_srcs, std::min<size_t>(c.sources.size(), 7));
    EXPECT_EQ(log.contains("no more room for SRC info"), c.sources.size() > 7);
  }
  // No such stream block.
  for (tBTA_AV_HNDL h : {tBTA_AV_HNDL{0x40}, tBTA_AV_HNDL{0x43}}) {
    log.clear();
    rig_.run([&] { EXPECT_EQ(getconfig(h, kSbcSourceCaps, 0).result, 0x0A); });
    EXPECT_TRUE(log.contains("peer index out of bounds")) << log.dump();
  }
  EXPECT_TRUE(posted().empty());
}

TEST_F(AvCoTest, APhonesConfigurationIsAcceptedOrRefusedWithItsCategory) {
  struct Case {
    const char *name;
    tBTA_AV_HNDL hndl;
    Bytes config;
    uint8_t num_protect;
    uint8_t local_sep;
    uint16_t event;
    uint8_t err;
    uint8_t category;
  };
  const std::vector<Case> cases = {
      {"SBC at 44.1 kHz", kHndlA, kSbc44Config, 0, AVDT_TSEP_SNK, BTA_AV_CI_SETCONFIG_OK_EVT, 0, 0},
      {"SCMS-T protection", kHndlA, kSbc44Config, 1, AVDT_TSEP_SNK, BTA_AV_CI_SETCONFIG_FAIL_EVT, 0xE0, 4},
      {"SBC at 32 kHz", kHndlB, kSbc32Config, 0, AVDT_TSEP_SNK, BTA_AV_CI_SETCONFIG_FAIL_EVT, 0x0D, 7},
      {"AAC MPEG-4 only", kHndlA, kAacMpeg4Caps, 0, AVDT_TSEP_SNK, BTA_AV_CI_SETCONFIG_FAIL_EVT, 0x0D, 7},
      {"a local source end point", kHndlA, kSbc44Config, 0, AVDT_TSEP_SRC, BTA_AV_CI_SETCONFIG_FAIL_EVT, 0x0D, 7},
      {"unknown handle", 0x43, kSbc44Config, 0, AVDT_TSEP_SNK, BTA_AV_CI_SETCONFIG_FAIL_EVT, 0x0B, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig_.run([&] {
      const Bytes cfg = element(c.config);
      bta_av_a2d_cos.setcfg(c.hndl, c.config[2], cfg.data(), 3, dm_peer(0), c.num_protect, kScmsT.data(),
                            c.local_sep, 9);
    });
    const std::vector<BT_HDR *> msgs = posted();
    ASSERT_EQ(msgs.size(), 1u);
    const auto *m = reinterpret_cast<const tBTA_AV_CI_SETCONFIG *>(msgs[0]);
    EXPECT_EQ(m->hdr.event, c.event);
    EXPECT_EQ(m->hdr.layer_specific, c.hndl);
    EXPECT_EQ(m->err_code, c.err);
    EXPECT_EQ(m->category, c.category);
    EXPECT_EQ(m->avdt_handle, 9);
    EXPECT_EQ(m->num_seid, 0);
    EXPECT_FALSE(m->recfg_needed);
    drop();
  }
  EXPECT_TRUE(bta_av_co_cb.peers[0].acp);
  EXPECT_EQ(Bytes(bta_av_co_cb.peers[0].codec_config, bta_av_co_cb.peers[0].codec_config + 7), kSbc44Config);
}

TEST_F(AvCoTest, TheVendorLibraryHearsEachStreamStateWithTheLinkAndChannel) {
  bring_up_incoming(dm_peer(0), dm_handle(0));
  baseline_ = qxtest::pools_in_use();  // the link holds its own buffers
  accepted_and_open(kHndlA, dm_peer(0), 0x0041);
  EXPECT_EQ(media_states(), (std::vector<MediaState>{{dm_handle(0), 0x0041, 1, 44100}}));
  rig_.run([] {
    bta_av_a2d_cos.start(kHndlA, 0, nullptr, nullptr);
    bta_av_a2d_cos.stop(kHndlA, 0);
    bta_av_a2d_cos.close(kHndlA, 0, 895);
  });
  EXPECT_EQ(media_states(), (std::vector<MediaState>{
                                {dm_handle(0), 0x0041, 2, 44100}, {dm_handle(0), 0x0041, 3, 44100}, {0, 0, 4, 44100}}));
  // The record is empty, and a new discovery starts from zero.
  const tBTA_AV_CO_PEER &peer = bta_av_co_cb.peers[0];
  EXPECT_FALSE(peer.opened);
  EXPECT_EQ(peer.num_sup_srcs, 0);
  EXPECT_EQ(peer.acl_handle, 0);
  EXPECT_EQ(peer.uuid_to_connect, 0);
  rig_.run([] {
    discovered(kHndlA, 2, dm_peer(0));
    EXPECT_EQ(getconfig(kHndlA, kSbcSourceCaps, 0).result, 0x0A) << "the first of two";
    EXPECT_EQ(getconfig(kHndlA, kAacMpeg2Caps, 1).result, 0);
  });
  // A stream block without a peer record: nothing told.
  rig_.run([] {
    bta_av_a2d_cos.open(0x43, 0, nullptr, 895, 0x40);
    bta_av_a2d_cos.start(0x43, 0, nullptr, nullptr);
  });
  EXPECT_TRUE(media_states().empty());
}

TEST_F(AvCoTest, IdleOnAnotherTaskResetsOnTheStackTaskAndKeepsOpenStreams) {
  bring_up_incoming(dm_peer(0), dm_handle(0));
  bring_up_incoming(dm_peer(1), dm_handle(1));
  baseline_ = qxtest::pools_in_use();  // the links hold their own buffers
  accepted_and_open(kHndlA, dm_peer(0), 0x0041);
  accepted_and_open(kHndlB, dm_peer(1), 0x0042);
  media_states();
  // Phone A, the focused one, disconnects: its stream closes, a discovery
  // result of a later attempt is left behind, and A2DP goes idle.
  rig_.run([] {
    bta_av_a2d_cos.close(kHndlA, 0, 895);
    discovered(kHndlA, 1, dm_peer(0));
  });
  std::thread btif_task([] { bta_av_co_init(); });
  btif_task.join();
  EXPECT_EQ(memcmp(bta_av_co_cb.peers[0].addr, dm_peer(0), BD_ADDR_LEN), 0) << "not reset off the stack task";
  rig_.run([] { btu_process_quick_timer_evt(); });
  EXPECT_EQ(bta_av_co_cb.peers[0].num_srcs, 0) << "reset on the stack task";
  EXPECT_EQ(bta_av_co_cb.peer_cfg_type, 0xFF);
  EXPECT_EQ(bta_av_co_cb.cp_flag, 2);

  // Phone B's stream kept its record.
  media_states();
  rig_.run([] {
    bta_av_a2d_cos.start(kHndlB, 0, nullptr, nullptr);
    bta_av_a2d_cos.stop(kHndlB, 0);
  });
  EXPECT_EQ(media_states(),
            (std::vector<MediaState>{{dm_handle(1), 0x0042, 2, 44100}, {dm_handle(1), 0x0042, 3, 44100}}));
}

TEST_F(AvCoTest, TheDecoderOfAConfiguration) {
  const Bytes aac_config = {0x08, 0x00, 0x02, 0x80, 0x01, 0x04, 0x03, 0xE8, 0x00};
  const tA2DP_DECODER_OPS *p_sbc = bta_av_co_get_decoder_interface(element(kSbc44Config).data());
  const tA2DP_DECODER_OPS *p_aac = bta_av_co_get_decoder_interface(element(aac_config).data());
  ASSERT_NE(p_sbc, nullptr);
  ASSERT_NE(p_aac, nullptr);
  EXPECT_EQ(p_sbc->decode_packet, a2dp_sbc_decoder_decode_packet);
  EXPECT_EQ(p_aac->decode_packet, a2dp_aac_decoder_decode_packet);
  EXPECT_EQ(bta_av_co_get_decoder_interface(element({0x06, 0x00, 0x05, 0x21, 0x15, 0x02, 0x35}).data()), nullptr);
  EXPECT_EQ(bta_av_co_get_decoder_interface(element({0x02, 0x00, 0x00}).data()), nullptr);
}

}  // namespace
