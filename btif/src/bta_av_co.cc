// The A2DP sink's codec call-outs: the local end points' capabilities, what
// a phone's discovery and capability answers hold, the configuration chosen
// when this side sets the stream up (AAC before SBC), the acceptance of a
// phone's configuration, and the stream states told to the controller's
// vendor layer. Stack task, but for the decoder lookup; the codec state the
// media task reads is guarded by the GKI lock.
#include <string.h>

#include "a2dp_sbc.h"
#include "bta_av_ci.h"
#include "bte_main.h"
#include "btif_av_co.h"
#include "btif_trace.h"
#include "btm_api.h"
#include "btu.h"
#include "gki.h"

// The peers' p_src and p_snk point into their own srcs and snks arrays, so clearing a peer drops
// the pointers together with what they point to. Writes to codec_info in these functions happen
// between GKI_disable and GKI_enable.
tBTA_AV_CO_CB bta_av_co_cb;

namespace {

// The value of peer_cfg_type when no peer configuration is held; bta_av_co_get_remote_bitpool_pref
// answers false while it is stored.
constexpr uint8_t kCpNone = 0xFF;
// The flag after a reset, and the only one bta_av_co_cp_set_flag accepts.
constexpr uint8_t kCpFlagDefault = 2;
constexpr uint16_t kUuidSource = 0x110A;
constexpr uint16_t kUuidSink = 0x110B;
// The two categories name the part of a configuration that a rejection in
// bta_av_co_audio_setconfig is about.
constexpr uint8_t kCategoryCodec = 7;
constexpr uint8_t kCategoryProtect = 4;
constexpr uint8_t kErrBadHandle = 0x0B;  // A2DP_BUSY: no such peer
constexpr uint8_t kErrInvalidCpType = 0xE0;
constexpr uint16_t kCpScmsT = 0x0002;
// The two failure results of bta_av_co_audio_codec_supported.
constexpr uint16_t kStatusNoCodec = 701;
constexpr uint16_t kStatusNoScmsT = 705;

// Media states of the vendor layer.
constexpr uint16_t kMediaOpen = 1;
constexpr uint16_t kMediaStart = 2;
constexpr uint16_t kMediaStop = 3;
constexpr uint16_t kMediaClose = 4;

// The SCMS-T protection element: length 2, type 0x0002.
const uint8_t bta_av_co_cp_scmst[BTA_AV_CP_INFO_LEN] = {0x02, 0x02, 0x00};

// The masked handle bits are a peer number counted from 1: 1 gives index 0, and 0 gives -1, which
// the signed index lets the range check catch. Callers must handle null.
tBTA_AV_CO_PEER *bta_av_co_get_peer(tBTA_AV_HNDL hndl) {
  const int index = (hndl & BTA_AV_HNDL_MSK) - 1;
  if (index < 0 || index >= BTA_AV_CO_NUM_PEERS) {
    BTIF_TRACE_ERROR("bta_av_co_get_peer peer index out of bounds:%d", index);
    return nullptr;
  }
  return &bta_av_co_cb.peers[index];
}

// Reads the link and sample rate from the peer, so these must be stored before the call.
void media_state(const tBTA_AV_CO_PEER &peer, uint16_t state) {
  set_media_state(peer.acl_handle, peer.l2c_cid, 0, peer.sample_rate, state, nullptr);
}

// Copies everything, so the caller's buffers may be reused afterwards. With elements present,
// BTA_AV_CP_INFO_LEN bytes are read from p_protect_info whatever num_protect says.
void save_sep(tBTA_AV_CO_SINK &sep, uint8_t codec_type, const uint8_t *p_codec_info, uint8_t sep_info_idx,
              uint8_t seid, uint8_t num_protect, const uint8_t *p_protect_info) {
  sep.sep_info_idx = sep_info_idx;
  sep.seid = seid;
  sep.codec_type = codec_type;
  memcpy(sep.codec_caps, p_codec_info, A2DP_CODEC_INFO_SIZE);
  sep.num_protect = num_protect;
  // Cleared first because entries are reused after a new discovery; old protection bytes would
  // otherwise show up in sink_has_scmst.
  memset(sep.protect_info, 0, sizeof(sep.protect_info));
  if (num_protect != 0 && p_protect_info != nullptr) memcpy(sep.protect_info, p_protect_info, BTA_AV_CP_INFO_LEN);
}

// The first kept source of the current codec's type that the sink supports.
const tBTA_AV_CO_SINK *find_source(const tBTA_AV_CO_PEER &peer) {
  for (uint8_t i = 0; i < peer.num_sup_srcs; ++i) {
    const tBTA_AV_CO_SINK &src = peer.srcs[i];
    // The wanted type is whatever codec_info holds now, so the caller loads a default codec there
    // first and keeps the lock during the search.
    if (A2DP_CodecTypeEquals(bta_av_co_cb.codec_info, src.codec_caps) &&
        A2DP_IsPeerSourceCodecSupported(src.codec_caps))
      return &src;
  }
  return nullptr;
}

// Called once for each source end point of the phone. A2DP_FAIL also means "go on with the next
// one": with num_srcs 3, the first two calls save their capabilities and fail, and the third makes
// the choice. p_codec_info is input and output: capabilities come in, and the chosen configuration
// goes out on success only.
uint8_t bta_av_audio_sink_getconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t *p_codec_info,
                                    uint8_t *p_sep_info_idx, uint8_t seid, uint8_t *p_num_protect,
                                    uint8_t *p_protect_info) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) {
    BTIF_TRACE_ERROR("bta_av_audio_sink_getconfig could not find peer entry");
    return A2DP_FAIL;
  }
  // Counted before the validity check, so an end point with unusable capabilities still brings the
  // count nearer to num_srcs; otherwise the choice would never be reached.
  ++p_peer->num_rx_srcs;
  if (A2DP_IsPeerSourceCodecValid(p_codec_info)) {
    if (p_peer->num_sup_srcs < BTA_AV_CO_MAX_SEPS) {
      save_sep(p_peer->srcs[p_peer->num_sup_srcs++], codec_type, p_codec_info, *p_sep_info_idx, seid,
               *p_num_protect, p_protect_info);
      BTIF_TRACE_DEBUG("bta_av_audio_sink_getconfig saved caps[%x:%x:%x:%x:%x:%x]", p_codec_info[1],
                       p_codec_info[2], p_codec_info[3], p_codec_info[4], p_codec_info[5], p_codec_info[6]);
    } else {
      BTIF_TRACE_ERROR("bta_av_audio_sink_getconfig no more room for SRC info");
    }
  }
  // Choose once every announced source has answered, or earlier when the list is full and further
  // answers could not be kept.
  if (p_peer->num_rx_srcs != p_peer->num_srcs && p_peer->num_sup_srcs != BTA_AV_CO_MAX_SEPS) return A2DP_FAIL;

  // codec_info serves as the search key below and changes up to twice, so the lock covers the
  // whole choice. Each return from here on must call GKI_enable first.
  GKI_disable();
  BTIF_TRACE_DEBUG("%s: peer num_sup_srcs = %d", __func__, p_peer->num_sup_srcs);
  const tBTA_AV_CO_SINK *p_src = nullptr;
  if (A2DP_GetDefaultCodecInfo(A2DP_MEDIA_CT_AAC, bta_av_co_cb.codec_info)) {
    p_src = find_source(*p_peer);
    if (p_src != nullptr) BTIF_TRACE_DEBUG("%s Select AAC codec", __func__);
  } else {
    BTIF_TRACE_ERROR("%s Load default AAC codec info failed", __func__);
  }
  // Reached without a source when the AAC default could not be loaded or no kept source matches
  // it. Loading SBC replaces the key, and the same list is searched again.
  if (p_src == nullptr) {
    if (!A2DP_GetDefaultCodecInfo(A2DP_MEDIA_CT_SBC, bta_av_co_cb.codec_info)) {
      GKI_enable();
      return A2DP_FAIL;
    }
    p_src = find_source(*p_peer);
    if (p_src != nullptr) BTIF_TRACE_DEBUG("%s Select SBC codec", __func__);
  }
  if (p_src == nullptr) {
    GKI_enable();
    return A2DP_FAIL;
  }
  // Points into the peer's srcs array, so it is good only until a new discovery refills that array
  // or the peer is cleared.
  p_peer->p_src = p_src;
  tA2DP_CODEC_INFO config;
  memset(config, 0, sizeof(config));
  // Built in a local buffer, so a failure leaves the peer's codec_config and the caller's buffer
  // as they were.
  if (A2DP_BuildSrc2SinkConfig(p_src->codec_caps, config) != A2DP_SUCCESS) {
    GKI_enable();
    return A2DP_FAIL;
  }
  memcpy(p_peer->codec_config, config, A2DP_CODEC_INFO_SIZE);
  GKI_enable();
  BTIF_TRACE_DEBUG("bta_av_audio_sink_getconfig  p_codec_info[%x:%x:%x:%x:%x:%x]", config[1], config[2], config[3],
                   config[4], config[5], config[6]);
  *p_num_protect = 0;
  *p_sep_info_idx = p_src->sep_info_idx;
  // Overwriting the input is possible because the capabilities were already copied into srcs, and
  // the chosen source may be an earlier one than the one in this call.
  memcpy(p_codec_info, config, A2DP_CODEC_INFO_SIZE);
  // Kept for the vendor layer: the media states sent at open, start, stop and close all carry this
  // rate.
  p_peer->sample_rate = static_cast<uint16_t>(A2DP_GetTrackSampleRate(config));
  return A2DP_SUCCESS;
}

// Walks elements made of a length byte and that many bytes, the type first with its low byte
// leading. For 02 02 00 the length is 2 and the type 0x02 | (0x00 << 8) = 0x0002, a match.
bool sink_has_scmst(const tBTA_AV_CO_SINK &sink) {
  const uint8_t *p = sink.protect_info;
  const uint8_t *const end = sink.protect_info + BTA_AV_CP_INFO_LEN;
  for (uint8_t n = sink.num_protect; n > 0 && p < end; --n) {
    const uint8_t len = p[0];
    // The bound on p + 3 keeps the two type bytes inside the buffer, since the length comes from
    // the peer.
    if (len >= 2 && p + 3 <= end && static_cast<uint16_t>(p[1] | (p[2] << 8)) == kCpScmsT) {
      BTIF_TRACE_DEBUG("bta_av_co_cp_is_scmst: SCMS-T found");
      return true;
    }
    // Steps over the length byte too, so even an element of length 0 moves the walk forward.
    p += 1 + len;
  }
  BTIF_TRACE_DEBUG("bta_av_co_audio_sink_has_scmst: SCMS-T not found");
  return false;
}

// The first kept sink of the current codec type whose frequency/mode and
// block/subband/allocation bytes each meet the current codec's; the
// configuration then carries the sink's bit pools.
const tBTA_AV_CO_SINK *build_source_config(const tBTA_AV_CO_PEER &peer, uint8_t *p_config) {
  // Only SBC can be built. The caller holds the GKI lock, and p_config is written only when a sink
  // is returned.
  if (bta_av_co_cb.codec_type != A2DP_MEDIA_CT_SBC) {
    BTIF_TRACE_ERROR("unsupported codec id %d", bta_av_co_cb.codec_type);
    return nullptr;
  }
  for (uint8_t i = 0; i < peer.num_sup_snks; ++i) {
    const tBTA_AV_CO_SINK &snk = peer.snks[i];
    if (snk.codec_type != bta_av_co_cb.codec_type) continue;
    // Both bytes are bit maps, so one common bit is enough: 0x21 against 0x3F leaves 0x21 and
    // passes, 0x21 against 0x10 leaves 0 and skips the sink.
    if ((snk.codec_caps[3] & bta_av_co_cb.codec_info[3]) == 0 || (snk.codec_caps[4] & bta_av_co_cb.codec_info[4]) == 0)
      continue;
    // Takes this side's settings whole, then replaces bytes 5 and 6, the minimum and maximum bit
    // pool, with the sink's.
    memcpy(p_config, bta_av_co_cb.codec_info, A2DP_CODEC_INFO_SIZE);
    p_config[5] = snk.codec_caps[5];
    p_config[6] = snk.codec_caps[6];
    BTIF_TRACE_DEBUG("bta_av_co_audio_codec_build_config : bitpool min %d, max %d", p_config[5], p_config[6]);
    return &snk;
  }
  return nullptr;
}

// The counterpart for a peer that is a sink, with the same protocol: A2DP_FAIL until the last end
// point has answered. End points with another codec than SBC are counted but not kept.
uint8_t bta_av_co_audio_source_getconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t *p_codec_info,
                                         uint8_t *p_sep_info_idx, uint8_t seid, uint8_t *p_num_protect,
                                         uint8_t *p_protect_info) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) return A2DP_FAIL;
  ++p_peer->num_rx_snks;
  if (codec_type == A2DP_MEDIA_CT_SBC) {
    if (p_peer->num_sup_snks < BTA_AV_CO_MAX_SEPS)
      save_sep(p_peer->snks[p_peer->num_sup_snks++], codec_type, p_codec_info, *p_sep_info_idx, seid,
               *p_num_protect, p_protect_info);
    else
      BTIF_TRACE_ERROR("no more room for SNK info");
  }
  if (p_peer->num_rx_snks != p_peer->num_snks && p_peer->num_sup_snks != BTA_AV_CO_MAX_SEPS) return A2DP_FAIL;
  BTIF_TRACE_DEBUG("last sink reached");
  tA2DP_CODEC_INFO config;
  GKI_disable();
  // config stays uninitialised when no sink fits, so it is used only behind the null checks on
  // p_snk.
  const tBTA_AV_CO_SINK *p_snk = build_source_config(*p_peer, config);
  if (p_snk != nullptr) {
    p_peer->p_snk = p_snk;
    memcpy(p_peer->codec_config, config, A2DP_CODEC_INFO_SIZE);
  }
  GKI_enable();
  if (p_snk == nullptr) return A2DP_FAIL;
  *p_num_protect = 0;
  // When the peer set the stream up, its configuration stands and p_codec_info is left alone; the
  // end point count returned as the index tells the caller to fetch no more.
  if (p_peer->acp) {
    *p_sep_info_idx = p_peer->num_seps;
    BTIF_TRACE_DEBUG("no need to fetch more SEPs");
    if (p_peer->reconfig_needed)
      BTA_AvReconfig(hndl, true, p_snk->sep_info_idx, config, BTA_AV_CP_INFO_LEN, bta_av_co_cp_scmst);
  } else {
    *p_sep_info_idx = p_snk->sep_info_idx;
    memcpy(p_codec_info, config, A2DP_CODEC_INFO_SIZE);
  }
  return A2DP_SUCCESS;
}

// What bta_av_co_init resets, on the stack task.
void bta_av_co_reset(GKI_TIMER_ENTRY *) {
  // An opened peer is skipped because its stream still needs the link, role and sample rate stored
  // there.
  for (tBTA_AV_CO_PEER &peer : bta_av_co_cb.peers)
    if (!peer.opened) memset(&peer, 0, sizeof(peer));
  bta_av_co_cb.peer_cfg_type = kCpNone;
  bta_av_co_cb.cp_active = false;
  bta_av_co_cb.cp_flag = kCpFlagDefault;
  // Happens even with a peer open: codec_info goes back to the SBC default, while that peer's own
  // codec_config is kept.
  bta_av_co_audio_codec_reset();
}

// The hand-over's timer entry; its function is set once, before any task runs.
GKI_TIMER_ENTRY g_reset_timer = [] {
  GKI_TIMER_ENTRY tle{};
  // A timer entry of type BTU_TTYPE_USER_FUNC carries its function in param and passes itself to
  // it, which is why bta_av_co_reset has a parameter it does not use.
  tle.param = reinterpret_cast<uintptr_t>(&bta_av_co_reset);
  return tle;
}();

}  // namespace

extern "C" {

// The codec type is read from byte 2 of the filled codec information, after its length and media
// type. On false, p_codec_type is not written.
bool bta_av_co_audio_init(uint8_t *p_codec_type, uint8_t *p_codec_info, uint8_t *p_num_protect,
                          uint8_t *p_protect_info, uint8_t index) {
  bta_av_co_cb.peer_cfg_type = kCpNone;
  if (!A2DP_InitCodecConfig(static_cast<btav_a2dp_codec_index_t>(index), p_codec_info, p_num_protect,
                            p_protect_info))
    return false;
  *p_codec_type = p_codec_info[2];
  return true;
}

// Starts a round of getconfig calls: it stores how many end points to expect and which role the
// peer has. With a local UUID of neither role, uuid_to_connect keeps its value.
void bta_av_co_audio_disc_res(tBTA_AV_HNDL hndl, uint8_t num_seps, uint8_t num_snk, uint8_t num_src,
                              const BD_ADDR addr, uint16_t uuid_local) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) {
    BTIF_TRACE_ERROR("bta_av_co_audio_disc_res could not find peer entry");
    return;
  }
  if (p_peer->opened) BTIF_TRACE_ERROR("bta_av_co_audio_disc_res peer already opened");
  memcpy(p_peer->addr, addr, BD_ADDR_LEN);
  p_peer->num_snks = num_snk;
  p_peer->num_srcs = num_src;
  p_peer->num_seps = num_seps;
  // The received counts are compared with the announced ones, so each round must start from 0. The
  // old entries are not wiped; a kept count of 0 makes them unreachable.
  p_peer->num_rx_snks = 0;
  p_peer->num_rx_srcs = 0;
  p_peer->num_sup_snks = 0;
  p_peer->num_sup_srcs = 0;
  if (uuid_local == kUuidSink)
    p_peer->uuid_to_connect = kUuidSource;
  else if (uuid_local == kUuidSource)
    p_peer->uuid_to_connect = kUuidSink;
}

// Chooses by the peer's role, set at discovery or by setconfig. An unknown handle takes the second
// path, which answers A2DP_FAIL.
uint8_t bta_av_co_audio_getconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t *p_codec_info,
                                  uint8_t *p_sep_info_idx, uint8_t seid, uint8_t *p_num_protect,
                                  uint8_t *p_protect_info) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer != nullptr && p_peer->uuid_to_connect == kUuidSource)
    return bta_av_audio_sink_getconfig(hndl, codec_type, p_codec_info, p_sep_info_idx, seid, p_num_protect,
                                       p_protect_info);
  return bta_av_co_audio_source_getconfig(hndl, codec_type, p_codec_info, p_sep_info_idx, seid, p_num_protect,
                                          p_protect_info);
}

// Judges the configuration a phone proposes. Each path answers exactly once through
// bta_av_ci_setconfig, and a rejection changes nothing in the peer.
void bta_av_co_audio_setconfig(tBTA_AV_HNDL hndl, uint8_t, const uint8_t *p_codec_info, uint8_t,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t *, uint8_t t_local_sep,
                               uint8_t avdt_handle) {
  BTIF_TRACE_DEBUG("bta_av_co_audio_setconfig p_codec_info[%x:%x:%x:%x:%x:%x]", p_codec_info[1], p_codec_info[2],
                   p_codec_info[3], p_codec_info[4], p_codec_info[5], p_codec_info[6]);
  A2DP_DumpCodecInfo(p_codec_info);
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) {
    BTIF_TRACE_ERROR("bta_av_co_audio_setconfig could not find peer entry");
    bta_av_ci_setconfig(hndl, kErrBadHandle, kCategoryCodec, 0, nullptr, false, avdt_handle);
    return;
  }
  if (p_peer->opened) BTIF_TRACE_ERROR("bta_av_co_audio_setconfig peer already in use");
  uint8_t status = A2DP_SUCCESS;
  uint8_t category = 0;
  // Tested first, so a request with both a protection element and an unsupported codec is rejected
  // for the protection.
  if (num_protect != 0) {
    BTIF_TRACE_ERROR("bta_av_co_audio_setconfig wrong CP configuration");
    status = kErrInvalidCpType;
    category = kCategoryProtect;
  } else if (t_local_sep == AVDT_TSEP_SNK) {
    BTIF_TRACE_DEBUG(" Peer is  A2DP SRC ");
    if (!A2DP_IsSinkCodecSupported(p_codec_info)) {
      status = A2DP_WRONG_CODEC;
      category = kCategoryCodec;
    }
  } else {
    BTIF_TRACE_ERROR(" Peer is A2DP SINK, Unsupport Encode. ");
    status = A2DP_WRONG_CODEC;
    category = kCategoryCodec;
  }
  if (status != A2DP_SUCCESS) {
    BTIF_TRACE_DEBUG("bta_av_co_audio_setconfig reject s=%d c=%d", status, category);
    bta_av_ci_setconfig(hndl, status, category, 0, nullptr, false, avdt_handle);
    return;
  }
  // Both copies change under one lock, so a reader holding the lock cannot see a half-written
  // configuration or two that differ.
  GKI_disable();
  memcpy(bta_av_co_cb.codec_info, p_codec_info, A2DP_CODEC_INFO_SIZE);
  memcpy(p_peer->codec_config, p_codec_info, A2DP_CODEC_INFO_SIZE);
  GKI_enable();
  // A phone that configures our sink is a source: its stream's states
  // reach the vendor layer with its link, as when this side set it up.
  memcpy(p_peer->addr, addr, BD_ADDR_LEN);
  p_peer->uuid_to_connect = kUuidSource;
  p_peer->sample_rate = static_cast<uint16_t>(A2DP_GetTrackSampleRate(p_codec_info));
  // Makes a later bta_av_co_audio_source_getconfig leave the peer's choice in place instead of
  // returning its own.
  p_peer->acp = true;
  p_peer->reconfig_needed = false;
  BTIF_TRACE_DEBUG("bta_av_co_audio_setconfig accept reconf=%d", p_peer->reconfig_needed);
  // Answered last, when the peer is complete: bta_av_co_audio_open relies on the address, role and
  // sample rate stored above.
  bta_av_ci_setconfig(hndl, A2DP_SUCCESS, 0, 0, nullptr, false, avdt_handle);
}

// Needs the address from discovery or setconfig, because the ACL handle is looked up by it. Handle
// and channel are stored before the state is sent, since media_state reads them from the peer.
void bta_av_co_audio_open(tBTA_AV_HNDL hndl, uint8_t, const uint8_t *, uint16_t mtu, uint16_t l2c_cid) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) return;
  // From now on a reset spares this peer, and bta_av_co_audio_codec_supported includes it.
  p_peer->opened = true;
  p_peer->mtu = mtu;
  if (p_peer->uuid_to_connect == kUuidSource) {
    p_peer->acl_handle = BTM_GetHCIConnHandle(p_peer->addr, BT_TRANSPORT_BR_EDR);
    p_peer->l2c_cid = l2c_cid;
    media_state(*p_peer, kMediaOpen);
  }
}

void bta_av_co_audio_close(tBTA_AV_HNDL hndl, uint8_t, uint16_t) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) {
    BTIF_TRACE_ERROR("bta_av_co_audio_close could not find peer entry");
    return;
  }
  // Sent before the peer is cleared, because role and sample rate are lost with it; the link
  // handle and channel go out as 0.
  if (p_peer->uuid_to_connect == kUuidSource)
    set_media_state(0, 0, 0, p_peer->sample_rate, kMediaClose, nullptr);
  memset(p_peer, 0, sizeof(*p_peer));
  bta_av_co_cb.peer_cfg_type = kCpNone;
}

// Start and stop use the ACL handle and channel that bta_av_co_audio_open stored for a source
// peer.
void bta_av_co_audio_start(tBTA_AV_HNDL hndl, uint8_t, const uint8_t *, bool *) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer != nullptr) media_state(*p_peer, kMediaStart);
}

void bta_av_co_audio_stop(tBTA_AV_HNDL hndl, uint8_t) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer != nullptr) media_state(*p_peer, kMediaStop);
}

// Null in every case: this side has no encoder, so there is no data to send.
void *bta_av_co_audio_src_data_path(uint8_t, uint32_t *, uint32_t *) {
  BTIF_TRACE_ERROR("%s Unsupported Encoder.", __func__);
  return nullptr;
}

void bta_av_co_audio_drop(tBTA_AV_HNDL hndl) { BTIF_TRACE_ERROR("bta_av_co_audio_drop dropped: x%x", hndl); }

void bta_av_co_audio_delay(tBTA_AV_HNDL hndl, uint16_t delay) {
  BTIF_TRACE_ERROR("bta_av_co_audio_delay handle: x%x, delay:0x%x", hndl, delay);
}

// Filled by position, so the order must follow tBTA_AV_CO_FUNCTS.
const tBTA_AV_CO_FUNCTS bta_av_a2d_cos = {
    bta_av_co_audio_init,  bta_av_co_audio_disc_res, bta_av_co_audio_getconfig,     bta_av_co_audio_setconfig,
    bta_av_co_audio_open,  bta_av_co_audio_close,    bta_av_co_audio_start,         bta_av_co_audio_stop,
    bta_av_co_audio_src_data_path, bta_av_co_audio_delay,
};

// Called from another task, it returns before the reset has run, so such a caller cannot count on
// a cleared block yet.
void bta_av_co_init(void) {
  if (GKI_get_taskid() == BTU_TASK) {
    bta_av_co_reset(nullptr);
    return;
  }
  // Another task (A2DP going idle on the BTIF task): the stack task's call-outs
  // use the block unlocked, so the reset waits for its turn there.
  btu_start_quick_timer(&g_reset_timer, BTU_TTYPE_USER_FUNC, 0);
}

void bta_av_co_audio_codec_reset(void) {
  GKI_disable();
  bta_av_co_cb.codec_type = A2DP_MEDIA_CT_SBC;
  uint8_t num_protect = 0;
  uint8_t protect_info[BTA_AV_CP_INFO_LEN];
  // The protection outputs are needed for the call only and are dropped.
  if (!A2DP_InitCodecConfig(BTAV_A2DP_CODEC_INDEX_SINK_SBC, bta_av_co_cb.codec_info, &num_protect, protect_info))
    BTIF_TRACE_ERROR("%s A2DP_InitCodecConfig failed", __func__);
  GKI_enable();
}

// The lock covers the lookup, not later use of the returned table.
const tA2DP_DECODER_OPS *bta_av_co_get_decoder_interface(const uint8_t *p_codec_info) {
  GKI_disable();
  const tA2DP_DECODER_OPS *p_ops = A2DP_GetDecoderInterface(p_codec_info);
  GKI_enable();
  return p_ops;
}

bool bta_av_co_cp_is_active(void) { return bta_av_co_cb.cp_active; }

uint8_t bta_av_co_cp_get_flag(void) { return bta_av_co_cb.cp_flag; }

// Any value but the default is refused, and the stored flag then stays as it was.
bool bta_av_co_cp_set_flag(uint8_t cp_flag) {
  if (cp_flag != kCpFlagDefault) return false;
  bta_av_co_cb.cp_flag = cp_flag;
  return true;
}

// Drops only the selection. The kept sinks and codec_config remain, so
// bta_av_co_audio_codec_supported can still find a sink.
void bta_av_co_audio_discard_config(tBTA_AV_HNDL hndl) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer != nullptr) p_peer->p_snk = nullptr;
}

// The first SBC sink decides alone; later ones are not looked at.
bool bta_av_co_peer_cp_supported(tBTA_AV_HNDL hndl) {
  tBTA_AV_CO_PEER *p_peer = bta_av_co_get_peer(hndl);
  if (p_peer == nullptr) return false;
  for (uint8_t i = 0; i < p_peer->num_sup_snks; ++i)
    if (p_peer->snks[i].codec_type == A2DP_MEDIA_CT_SBC) return sink_has_scmst(p_peer->snks[i]);
  BTIF_TRACE_ERROR("bta_av_co_peer_cp_supported did not find SBC sink");
  return false;
}

// On false neither output is written, so the caller must check the result before using them.
bool bta_av_co_get_remote_bitpool_pref(uint8_t *p_min, uint8_t *p_max) {
  if (bta_av_co_cb.peer_cfg_type == kCpNone) return false;
  *p_min = static_cast<uint8_t>(A2DP_GetMinBitpoolSbc(bta_av_co_cb.peer_cfg_info));
  *p_max = static_cast<uint8_t>(A2DP_GetMaxBitpoolSbc(bta_av_co_cb.peer_cfg_info));
  return true;
}

// Every opened peer must take the current codec; 0 when they all do.
uint16_t bta_av_co_audio_codec_supported(uint16_t *p_status) {
  *p_status = 0;
  // Stops at the first peer that fails; peers before it may already have been asked to
  // reconfigure.
  for (uint8_t i = 0; i < BTA_AV_CO_NUM_PEERS; ++i) {
    tBTA_AV_CO_PEER &peer = bta_av_co_cb.peers[i];
    if (!peer.opened) continue;
    tA2DP_CODEC_INFO config;
    GKI_disable();
    const tBTA_AV_CO_SINK *p_snk = build_source_config(peer, config);
    GKI_enable();
    if (p_snk == nullptr) {
      *p_status = kStatusNoCodec;
      return *p_status;
    }
    // SCMS-T is demanded only while content protection is active.
    if (bta_av_co_cb.cp_active && !sink_has_scmst(*p_snk)) {
      *p_status = kStatusNoScmsT;
      return *p_status;
    }
    // Only a real difference causes a reconfiguration. Storing the new bytes before the request
    // means that a repeated call with the same codec finds nothing to do.
    if (memcmp(config, peer.codec_config, A2DP_CODEC_INFO_SIZE) != 0) {
      memcpy(peer.codec_config, config, A2DP_CODEC_INFO_SIZE);
      // Rebuilds the handle, the reverse of bta_av_co_get_peer: index 0 becomes the audio channel
      // bits with peer number 1.
      BTA_AvReconfig(static_cast<tBTA_AV_HNDL>(BTA_AV_CHNL_AUDIO | (i + 1)), true, p_snk->sep_info_idx, config,
                     BTA_AV_CP_INFO_LEN, bta_av_co_cp_scmst);
    }
  }
  return 0;
}

}  // extern "C"
