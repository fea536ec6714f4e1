// The test phone's A2DP source and the head unit's test sink, each played
// by a stack of the two-stack rig (StackPair, StackGroup) on its own AVDTP
// layer. The phone streams SBC frames of libsbc and AudioMuxElements of
// fdk-aac (a2dp_streams.h) at the pace of the audio: a thread of the
// phone's process hands each write to the stack task through the system
// manager (module kPhoneModuleId), whose handler writes at once with
// AVDT_WriteReqOpt. The phone keeps every payload it sent by RTP sequence
// number, the sink every payload it received and the PCM its decoder made.
// A test binary includes this in one file; events are noted as lines
// (stack_notes.h): "<who> <event> h<handle> err <code>", and
// "<who> open h<handle> mtu <mtu>".
//
// Calls (integers little-endian):
//   "phone_up"       [mtu(2) [sbc only(1)]] -> ok(1)   SBC 44.1 (h1), AAC 44.1 (h2), SBC 48 (h3), AAC 48 (h4)
//                                    each end point's media channel takes packets of mtu bytes (895);
//                                    with sbc only 1, a phone without AAC: SBC 44.1 (h1), SBC 48 (h2)
//   "phone_connect"   addr(6)        -> result(1)
//   "phone_disconnect" addr(6)       -> result(1)
//   "phone_discover"  addr(6)        -> result(1)
//   "phone_seps"                     -> { seid(1) in_use(1) tsep(1) }... of the last discovery
//   "phone_getcap"    addr(6) seid(1) all(1) -> result(1)
//   "phone_open"      addr(6) handle(1) peer seid(1) [psc(2) [sbc freq(1) [scms_t(1)]]] -> result(1)
//                                    configures (with that service mask, that SBC rate, SCMS-T
//                                    content protection when scms_t is 1) and opens
//   "phone_start" / "phone_suspend" / "phone_close"  handle(1) -> result(1)
//   "phone_suspend_restart" handle(1) -> result(1)   suspends, and starts again on the stack
//                                    task as soon as its suspend is confirmed ("phone restart
//                                    h<handle> err <start result>"; none when the suspend fails)
//   "phone_stream"    handle(1) ms(4) -> 1          streams for ms, then stops by itself
//   "phone_record"    [version(2)]   -> result(1)   the A2DP source record, naming that AVDTP version
//   "phone_streaming"                -> 1 while the pacer runs
//   "phone_tone"      handle(1) left hz(2) right hz(2) ms(4) -> 1   the configured end point's
//                                    encoder starts again on that tone, ms of it made ahead, so
//                                    that the stream it sends next carries it (0: not configured)
//   "phone_sent"                     -> { seq(2) len(2) payload }...
//   "phone_security" / "sink_security" handle(1) -> result(1)   the peer answers with the same data
//   "phone_delay" / "sink_delay"  handle(1) peer seid(1) delay(2) -> result(1)
//   "phone_reconfig_answer" error(1) category(1) -> 1   how the phone answers a
//                                    reconfiguration from then on: 0 accepts it (the end
//                                    point's encoder follows the new configuration), else
//                                    refused with that error and category
//   "sink_up"        count(1)        -> ok(1)   count pairs of SBC and AAC sinks
//   "sink_discover"  addr(6)         -> result(1)
//   "sink_getcap"    addr(6) seid(1) all(1) -> result(1)
//   "sink_open"      addr(6) handle(1) peer seid(1) -> result(1)  A2DP_BuildSrc2SinkConfig of the caps read
//   "sink_received"  handle(1)       -> { seq(2) m_pt(1) len(2) payload }...
//   "sink_pcm"       handle(1)       -> the PCM its decoder made of what it received
#pragma once

#include <sbc/sbc.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "a2d_api.h"
#include "a2d_int.h"
#include "a2dp_aac.h"
#include "a2dp_codec_api.h"
#include "a2dp_sbc.h"
#include "a2dp_streams.h"
#include "avdt_api.h"
#include "avdt_int.h"
#include "bta_dm_sec_standin.h"
#include "bta_sys.h"
#include "btm_api.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {

inline constexpr uint8_t kPhoneModuleId = 44;  // the phone's own messages, nothing else
inline constexpr uint16_t kPhoneWriteEvt = kPhoneModuleId << 8;
inline constexpr uint16_t kPhoneRestartEvt = kPhoneWriteEvt + 1;
inline constexpr uint8_t kMediaPt = 0x60;
inline constexpr Tone kPhoneTone{440, 1000, 0.25};

struct PhoneEndPoint {
  uint8_t handle = 0;
  uint8_t codec_info[AVDT_CODEC_SIZE] = {};
  uint16_t peer_mtu = 0;
  std::unique_ptr<SbcStream> sbc;
  std::unique_ptr<AacLatmStream> aac;
  size_t next = 0;        // next frame or element
  uint32_t timestamp = 0;
};

struct PhoneState {
  std::mutex mu;
  std::map<uint8_t, PhoneEndPoint> eps;
  std::map<uint16_t, Bytes> sent;  // by sequence number
  std::thread pacer;
  std::atomic<bool> pacing{false};
  std::atomic<bool> stop{false};
  uint8_t pacing_handle = 0;
  // sink side
  std::map<uint8_t, std::vector<std::pair<uint16_t, Bytes>>> received;
  std::map<uint8_t, uint8_t> m_pt;
  std::map<uint8_t, tAVDT_CFG> caps;
  std::map<uint8_t, Bytes> sink_codec;  // each sink's configuration when it opened
  tAVDT_SEP_INFO seps[8] = {};
  uint8_t num_seps = 0;  // of the last discovery
  uint8_t reconfig_err = 0, reconfig_cat = 0;
  uint8_t restart_handle = 0;  // the end point that starts again when its suspend is confirmed (stack task)
};
inline PhoneState g_phone;

inline const char *phone_event_name(uint8_t e) {
  static const char *const names[] = {"discover", "getcap",  "open_cfm",     "open_ind",    "config_ind", "start_cfm",
                                      "start_ind", "suspend_cfm", "suspend_ind", "close_cfm", "close_ind", "reconfig_cfm",
                                      "reconfig_ind", "security_cfm", "security_ind", "write_cfm", "connect", "disconnect",
                                      "report_conn", "report_disconn", "delay_report", "delay_report_cfm"};
  return e < sizeof(names) / sizeof(names[0]) ? names[e] : "?";
}

inline void phone_note(const char *who, uint8_t handle, uint8_t event, tAVDT_CTRL *p) {
  if (event == AVDT_WRITE_CFM_EVT && p->hdr.err_code == 0) return;
  char line[96];
  snprintf(line, sizeof line, "%s %s h%u err %u", who, phone_event_name(event), handle, p != nullptr ? p->hdr.err_code : 0);
  note(line);
  if ((event == AVDT_OPEN_CFM_EVT || event == AVDT_OPEN_IND_EVT) && p->hdr.err_code == 0) {
    snprintf(line, sizeof line, "%s open h%u mtu %u", who, handle, p->open_cfm.peer_mtu);
    note(line);
  }
}

inline void phone_make_encoder(PhoneEndPoint &ep, const uint8_t *cfg);

// A reconfiguration is answered as the test asked; an accepted one gives
// the end point the encoder of its new configuration.
inline void phone_reconfig_ind(uint8_t handle, tAVDT_CTRL *p) {
  uint8_t err, cat;
  {
    std::lock_guard<std::mutex> lock(g_phone.mu);
    err = g_phone.reconfig_err;
    cat = g_phone.reconfig_cat;
    auto it = g_phone.eps.find(handle);
    if (err == 0 && it != g_phone.eps.end() && p->reconfig_ind.p_cfg != nullptr)
      phone_make_encoder(it->second, p->reconfig_ind.p_cfg->codec_info);
  }
  AVDT_ReconfigRsp(handle, p->hdr.label, err, cat);
}

// A message of the phone to its own handler on the stack task.
inline void phone_post(uint16_t event, uint8_t handle) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  p_msg->event = event;
  p_msg->layer_specific = handle;
  p_msg->len = 0;
  p_msg->offset = 0;
  bta_sys_sendmsg(p_msg);
}

inline void phone_cb(uint8_t handle, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  if ((event == AVDT_OPEN_CFM_EVT || event == AVDT_OPEN_IND_EVT) && p->hdr.err_code == 0) {
    std::lock_guard<std::mutex> lock(g_phone.mu);
    g_phone.eps[handle].peer_mtu = p->open_cfm.peer_mtu;
    g_phone.sent.clear();  // its sequence numbers start again
  }
  if (event == AVDT_CONFIG_IND_EVT) AVDT_ConfigRsp(handle, p->hdr.label, 0, 0);
  if (event == AVDT_DISCOVER_CFM_EVT && p->hdr.err_code == 0) g_phone.num_seps = p->discover_cfm.num_seps;
  if (event == AVDT_RECONFIG_IND_EVT) phone_reconfig_ind(handle, p);
  if (event == AVDT_SECURITY_IND_EVT)
    AVDT_SecurityRsp(handle, p->hdr.label, 0, p->security_ind.p_data, p->security_ind.len);
  phone_note("phone", handle, event, p);
  if (handle != 0 && g_phone.restart_handle == handle) {
    // A stream that closes first forgets it, so no later suspend restarts.
    if (event == AVDT_CLOSE_CFM_EVT || event == AVDT_CLOSE_IND_EVT) g_phone.restart_handle = 0;
    if (event == AVDT_SUSPEND_CFM_EVT) {
      g_phone.restart_handle = 0;
      if (p->hdr.err_code == 0) phone_post(kPhoneRestartEvt, handle);
    }
  }
}

// The next payload of the end point: SBC frames behind their header byte,
// as many as the MTU allows (at most 15), or one AudioMuxElement.
inline Bytes phone_next_payload(PhoneEndPoint &ep, uint32_t *p_samples) {
  if (ep.sbc) {
    const size_t frame = ep.sbc->frames().empty() ? 0 : ep.sbc->frames()[0].size();
    size_t n = frame ? (ep.peer_mtu - AVDT_MEDIA_HDR_SIZE - 1) / frame : 1;
    n = std::max<size_t>(1, std::min<size_t>(n, 15));
    if (ep.next + n > ep.sbc->frames().size()) ep.sbc->encode(ep.next + n - ep.sbc->frames().size() + 64, kPhoneTone);
    Bytes b = ep.sbc->payload(ep.next, n);
    ep.next += n;
    *p_samples = static_cast<uint32_t>(n * ep.sbc->config().frame_samples());
    return b;
  }
  if (ep.next >= ep.aac->elements().size()) ep.aac->encode(32, kPhoneTone);
  *p_samples = 1024;
  return ep.aac->elements()[ep.next++];
}

// The system manager's handler, on the stack task: one write, or the start
// that follows a confirmed suspend (outside the confirm's own callback).
inline bool phone_write_hdlr(BT_HDR *p_msg) {
  uint8_t handle = static_cast<uint8_t>(p_msg->layer_specific);
  if (p_msg->event == kPhoneRestartEvt) {
    char line[48];
    snprintf(line, sizeof line, "phone restart h%u err %u", handle, static_cast<unsigned>(AVDT_StartReq(&handle, 1)));
    note(line);
    return true;
  }
  std::lock_guard<std::mutex> lock(g_phone.mu);
  auto it = g_phone.eps.find(handle);
  if (it == g_phone.eps.end()) return true;
  PhoneEndPoint &ep = it->second;
  uint32_t samples = 0;
  const Bytes payload = phone_next_payload(ep, &samples);
  constexpr uint16_t kOffset = 32;
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + kOffset + payload.size())));
  if (p_buf == nullptr) return true;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = kOffset;
  p_buf->len = static_cast<uint16_t>(payload.size());
  memcpy(p_buf->data + kOffset, payload.data(), payload.size());
  AVDT_WriteReqOpt(handle, p_buf, ep.timestamp, kMediaPt, 0);
  ep.timestamp += samples;
  if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle)) g_phone.sent[p_scb->media_seq] = payload;
  return true;
}
inline const tBTA_SYS_MODULE_REC kPhoneModule = {phone_write_hdlr, nullptr};

inline void phone_pace(uint8_t handle, uint32_t ms, double packet_seconds) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  auto due = start;
  while (!g_phone.stop && due < end) {
    std::this_thread::sleep_until(due);
    phone_post(kPhoneWriteEvt, handle);
    due += std::chrono::microseconds(static_cast<int64_t>(packet_seconds * 1e6));
  }
  g_phone.pacing = false;
}

inline void phone_join() {
  g_phone.stop = true;
  if (g_phone.pacer.joinable()) g_phone.pacer.join();
  g_phone.stop = false;
}

inline tAVDT_CS phone_sep(const uint8_t *codec, uint8_t tsep, tAVDT_CTRL_CBACK *p_cb) {
  tAVDT_CS cs{};
  memcpy(cs.cfg.codec_info, codec, codec[0] + 1u);
  cs.cfg.num_codec = 1;
  cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT;
  cs.p_ctrl_cback = p_cb;
  cs.mtu = 895;
  cs.flush_to = 0xFFFF;
  cs.tsep = tsep;
  cs.media_type = AVDT_MEDIA_AUDIO;
  return cs;
}

inline void phone_pairing() {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
}

QXTEST_STACK_CALL(phone_up) {
  phone_pairing();
  bta_sys_register(kPhoneModuleId, &kPhoneModule);
  const tAVDT_REG reg{672, 15, 4, 10, 0x12};
  AVDT_Register(&reg, phone_cb);
  tA2DP_SBC_CIE sbc48 = a2dp_sbc_caps;
  sbc48.samp_freq = A2DP_SBC_IE_SAMP_FREQ_48;
  tA2DP_AAC_CIE aac48 = a2dp_aac_caps;
  aac48.samp_freq = A2DP_AAC_IE_SAMP_FREQ_48000;
  uint8_t codecs[4][AVDT_CODEC_SIZE] = {};
  if (A2DP_BuildInfoSbc(&a2dp_sbc_caps, codecs[0]) != A2DP_SUCCESS ||
      A2DP_BuildInfoAac(&a2dp_aac_caps, codecs[1]) != A2DP_SUCCESS ||
      A2DP_BuildInfoSbc(&sbc48, codecs[2]) != A2DP_SUCCESS || A2DP_BuildInfoAac(&aac48, codecs[3]) != A2DP_SUCCESS)
    return Bytes{0};
  const bool sbc_only = args.size() >= 3 && args[2] == 1;
  std::lock_guard<std::mutex> lock(g_phone.mu);
  for (auto &codec : codecs) {
    if (sbc_only && A2DP_GetCodecType(codec) != A2DP_MEDIA_CT_SBC) continue;
    tAVDT_CS cs = phone_sep(codec, AVDT_TSEP_SRC, phone_cb);
    if (args.size() >= 2) cs.mtu = static_cast<uint16_t>(args[0] | args[1] << 8);
    uint8_t h = 0;
    if (AVDT_CreateStream(&h, &cs) != AVDT_SUCCESS) return Bytes{0};
    g_phone.eps[h].handle = h;
    memcpy(g_phone.eps[h].codec_info, codec, AVDT_CODEC_SIZE);
  }
  return Bytes{1};
}
QXTEST_STACK_CALL(phone_connect) { return Bytes{static_cast<uint8_t>(AVDT_ConnectReq(args.data(), 0x12, phone_cb))}; }
QXTEST_STACK_CALL(phone_disconnect) {
  return Bytes{static_cast<uint8_t>(AVDT_DisconnectReq(args.data(), phone_cb))};
}

// The phone's configuration of its end point: SBC joint stereo, 16 blocks,
// 8 subbands, loudness, bit pool 2..53 (51 at 48 kHz); AAC stereo at the
// end point's rate.
inline bool phone_config(const uint8_t *caps, uint8_t *p_cfg) {
  if (A2DP_GetCodecType(caps) == A2DP_MEDIA_CT_SBC) {
    tA2DP_SBC_CIE ie{};
    if (A2DP_ParseInfoSbc(&ie, caps, true) != A2DP_SUCCESS) return false;
    ie.samp_freq = (ie.samp_freq & A2DP_SBC_IE_SAMP_FREQ_44) ? A2DP_SBC_IE_SAMP_FREQ_44 : A2DP_SBC_IE_SAMP_FREQ_48;
    ie.ch_mode = A2DP_SBC_IE_CH_MD_JOINT;
    ie.block_len = A2DP_SBC_IE_BLOCKS_16;
    ie.num_subbands = A2DP_SBC_IE_SUBBAND_8;
    ie.alloc_method = A2DP_SBC_IE_ALLOC_MD_L;
    ie.min_bitpool = 2;
    ie.max_bitpool = ie.samp_freq == A2DP_SBC_IE_SAMP_FREQ_44 ? 53 : 51;
    return A2DP_BuildInfoSbc(&ie, p_cfg) == A2DP_SUCCESS;
  }
  tA2DP_AAC_CIE ie{};
  if (A2DP_ParseInfoAac(&ie, caps, true) != A2DP_SUCCESS) return false;
  ie.samp_freq = (ie.samp_freq & A2DP_AAC_IE_SAMP_FREQ_44100) ? A2DP_AAC_IE_SAMP_FREQ_44100 : A2DP_AAC_IE_SAMP_FREQ_48000;
  ie.ch_mode = A2DP_AAC_IE_CHANNELS_2;
  return A2DP_BuildInfoAac(&ie, p_cfg) == A2DP_SUCCESS;
}

// The encoder of a configuration.
inline void phone_make_encoder(PhoneEndPoint &ep, const uint8_t *cfg) {
  ep.sbc.reset();
  ep.aac.reset();
  ep.next = 0;
  ep.timestamp = 0;
  if (A2DP_GetCodecType(cfg) == A2DP_MEDIA_CT_SBC) {
    tA2DP_SBC_CIE ie{};
    A2DP_ParseInfoSbc(&ie, cfg, false);
    const bool k48 = ie.samp_freq == A2DP_SBC_IE_SAMP_FREQ_48;
    ep.sbc = std::make_unique<SbcStream>(SbcConfig{static_cast<uint8_t>(k48 ? SBC_FREQ_48000 : SBC_FREQ_44100),
                                                   SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS,
                                                   ie.max_bitpool});
    ep.sbc->encode(64, kPhoneTone);
  } else {
    tA2DP_AAC_CIE ie{};
    A2DP_ParseInfoAac(&ie, cfg, false);
    ep.aac = std::make_unique<AacLatmStream>(
        AacConfig{ie.samp_freq == A2DP_AAC_IE_SAMP_FREQ_48000 ? 48000 : 44100, 2, 256000});
    ep.aac->encode(16, kPhoneTone);
  }
}

QXTEST_STACK_CALL(phone_open) {
  const uint8_t handle = args[6], seid = args[7];
  std::lock_guard<std::mutex> lock(g_phone.mu);
  auto it = g_phone.eps.find(handle);
  if (it == g_phone.eps.end()) return Bytes{0xFF};
  tAVDT_CFG cfg{};
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  if (args.size() >= 10) cfg.psc_mask = static_cast<uint16_t>(args[8] | args[9] << 8);
  if (!phone_config(it->second.codec_info, cfg.codec_info)) return Bytes{0xFE};
  // A sampling-frequency bit of its own (the high nibble of SBC's first
  // element byte), for a configuration the peer must refuse.
  if (args.size() >= 11 && args[10] != 0)
    cfg.codec_info[3] = static_cast<uint8_t>((cfg.codec_info[3] & 0x0F) | args[10]);
  if (args.size() >= 12 && args[11] != 0) {
    const uint8_t scms_t[] = {2, 0x02, 0x00};  // content protection type 0x0002
    memcpy(cfg.protect_info, scms_t, sizeof scms_t);
    cfg.num_protect = 1;
  }
  phone_make_encoder(it->second, cfg.codec_info);
  return Bytes{static_cast<uint8_t>(AVDT_OpenReq(handle, args.data(), seid, &cfg))};
}
QXTEST_STACK_CALL(phone_discover) {
  return Bytes{static_cast<uint8_t>(AVDT_DiscoverReq(args.data(), g_phone.seps, 8, phone_cb))};
}
QXTEST_STACK_CALL(phone_seps) {
  Bytes out;
  for (uint8_t i = 0; i < g_phone.num_seps && i < 8; ++i)
    out.insert(out.end(), {g_phone.seps[i].seid, static_cast<uint8_t>(g_phone.seps[i].in_use), g_phone.seps[i].tsep});
  return out;
}
QXTEST_STACK_CALL(phone_reconfig_answer) {
  std::lock_guard<std::mutex> lock(g_phone.mu);
  g_phone.reconfig_err = args.at(0);
  g_phone.reconfig_cat = args.size() >= 2 ? args[1] : uint8_t{0};
  return Bytes{1};
}
QXTEST_STACK_CALL(phone_getcap) {
  tAVDT_CFG *p_cfg = &g_phone.caps[args[6]];
  return Bytes{static_cast<uint8_t>(args[7] ? AVDT_GetAllCapReq(args.data(), args[6], p_cfg, phone_cb)
                                            : AVDT_GetCapReq(args.data(), args[6], p_cfg, phone_cb))};
}
QXTEST_STACK_CALL(phone_start) { return Bytes{static_cast<uint8_t>(AVDT_StartReq(args.data(), 1))}; }
QXTEST_STACK_CALL(phone_suspend) {
  g_phone.restart_handle = 0;
  return Bytes{static_cast<uint8_t>(AVDT_SuspendReq(args.data(), 1))};
}
QXTEST_STACK_CALL(phone_suspend_restart) {
  g_phone.restart_handle = args.at(0);
  const uint8_t result = AVDT_SuspendReq(args.data(), 1);
  if (result != AVDT_SUCCESS) g_phone.restart_handle = 0;
  return Bytes{result};
}
QXTEST_STACK_CALL(phone_close) { return Bytes{static_cast<uint8_t>(AVDT_CloseReq(args[0]))}; }

QXTEST_STACK_CALL(phone_stream) {
  const uint8_t handle = args[0];
  const uint32_t ms = args[1] | args[2] << 8 | args[3] << 16 | static_cast<uint32_t>(args[4]) << 24;
  phone_join();
  double seconds;
  {
    std::lock_guard<std::mutex> lock(g_phone.mu);
    PhoneEndPoint &ep = g_phone.eps[handle];
    // A configured end point the peer chose keeps its encoder from there.
    if (!ep.sbc && !ep.aac) {
      const tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
      if (p_scb == nullptr) return Bytes{0};
      phone_make_encoder(ep, p_scb->curr_cfg.codec_info);
    }
    if (ep.sbc) {
      const size_t frame = ep.sbc->frames()[0].size();
      const size_t n = std::max<size_t>(1, std::min<size_t>((ep.peer_mtu - AVDT_MEDIA_HDR_SIZE - 1) / frame, 15));
      seconds = static_cast<double>(n * ep.sbc->config().frame_samples()) / ep.sbc->config().rate();
    } else {
      seconds = 1024.0 / ep.aac->config().rate;
    }
  }
  g_phone.pacing = true;
  g_phone.pacer = std::thread(phone_pace, handle, ms, seconds);
  return Bytes{1};
}
// Another tone than the phone's own, for telling two phones apart in one
// PCM: the encoder is made anew and fed far enough ahead that the pacer
// never tops it up with the phone's own tone.
QXTEST_STACK_CALL(phone_tone) {
  const uint8_t handle = args.at(0);
  const Tone tone{static_cast<double>(args.at(1) | args.at(2) << 8), static_cast<double>(args.at(3) | args.at(4) << 8),
                  kPhoneTone.amplitude};
  const uint32_t ms = args.at(5) | args.at(6) << 8 | args.at(7) << 16 | static_cast<uint32_t>(args.at(8)) << 24;
  phone_join();
  std::lock_guard<std::mutex> lock(g_phone.mu);
  auto it = g_phone.eps.find(handle);
  if (it == g_phone.eps.end()) return Bytes{0};
  PhoneEndPoint &ep = it->second;
  if (!ep.sbc && !ep.aac) {
    const tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
    if (p_scb == nullptr) return Bytes{0};
    phone_make_encoder(ep, p_scb->curr_cfg.codec_info);
  }
  ep.next = 0;
  if (ep.sbc) {
    const SbcConfig config = ep.sbc->config();
    ep.sbc = std::make_unique<SbcStream>(config);
    const size_t frames = static_cast<size_t>(config.rate()) * ms / 1000 / static_cast<size_t>(config.frame_samples());
    return Bytes{static_cast<uint8_t>(ep.sbc->encode(frames + 64, tone))};
  }
  const AacConfig config = ep.aac->config();
  ep.aac = std::make_unique<AacLatmStream>(config);
  return Bytes{static_cast<uint8_t>(ep.aac->encode(static_cast<size_t>(config.rate) * ms / 1000 / 1024 + 16, tone))};
}

// Once the pacer has ended, its thread is joined.
QXTEST_STACK_CALL(phone_streaming) {
  if (g_phone.pacing) return Bytes{1};
  phone_join();
  return Bytes{0};
}
QXTEST_STACK_CALL(phone_sent) {
  phone_join();
  std::lock_guard<std::mutex> lock(g_phone.mu);
  Bytes out;
  for (const auto &[seq, payload] : g_phone.sent) {
    out.insert(out.end(), {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)});
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// args: handle(1) -> result(1); the data goes back in the answer
inline const uint8_t kSecurityData[] = {0x51, 0x52, 0x53};
QXTEST_STACK_CALL(phone_security) {
  return Bytes{static_cast<uint8_t>(AVDT_SecurityReq(args[0], kSecurityData, sizeof kSecurityData))};
}
QXTEST_STACK_CALL(sink_security) {
  return Bytes{static_cast<uint8_t>(AVDT_SecurityReq(args[0], kSecurityData, sizeof kSecurityData))};
}
// args: handle(1) peer seid(1) delay(2) -> result(1)
QXTEST_STACK_CALL(phone_delay) {
  return Bytes{static_cast<uint8_t>(AVDT_DelayReport(args[0], args[1], static_cast<uint16_t>(args[2] | args[3] << 8)))};
}
QXTEST_STACK_CALL(sink_delay) {
  return Bytes{static_cast<uint8_t>(AVDT_DelayReport(args[0], args[1], static_cast<uint16_t>(args[2] | args[3] << 8)))};
}

// ---- The head unit's test sink ----

inline void sink_data_cb(uint8_t handle, BT_HDR *p_pkt, uint32_t, uint8_t m_pt) {
  std::lock_guard<std::mutex> lock(g_phone.mu);
  g_phone.received[handle].emplace_back(p_pkt->layer_specific,
                                        Bytes(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len));
  g_phone.m_pt[handle] = m_pt;
  GKI_freebuf(p_pkt);
}

inline void sink_cb(uint8_t handle, const uint8_t *, uint8_t event, tAVDT_CTRL *p) {
  if (event == AVDT_CONFIG_IND_EVT) {
    const bool ok = A2DP_IsSinkCodecSupported(p->config_ind.p_cfg->codec_info);
    AVDT_ConfigRsp(handle, p->hdr.label, ok ? 0 : AVDT_ERR_UNSUP_CFG, ok ? 0 : AVDT_CAT_CODEC);
  }
  if (event == AVDT_SECURITY_IND_EVT)
    AVDT_SecurityRsp(handle, p->hdr.label, 0, p->security_ind.p_data, p->security_ind.len);
  if ((event == AVDT_OPEN_CFM_EVT || event == AVDT_OPEN_IND_EVT) && p->hdr.err_code == 0) {
    if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle)) {
      std::lock_guard<std::mutex> lock(g_phone.mu);
      g_phone.sink_codec[handle].assign(p_scb->curr_cfg.codec_info, p_scb->curr_cfg.codec_info + AVDT_CODEC_SIZE);
      g_phone.received[handle].clear();
    }
  }
  if (event == AVDT_DISCOVER_CFM_EVT && p->hdr.err_code == 0) {
    std::string s = "sink discover";
    for (uint8_t i = 0; i < p->discover_cfm.num_seps; ++i)
      s += " " + std::to_string(p->discover_cfm.p_sep_info[i].seid) + "/" +
           std::to_string(p->discover_cfm.p_sep_info[i].tsep);
    note(s);
    return;
  }
  phone_note("sink", handle, event, p);
}

QXTEST_STACK_CALL(sink_up) {
  phone_pairing();
  const tAVDT_REG reg{672, 15, 4, 10, 0x12};
  AVDT_Register(&reg, sink_cb);
  for (uint8_t pair = 0; pair < args[0]; ++pair) {
    for (btav_a2dp_codec_index_t index : {BTAV_A2DP_CODEC_INDEX_SINK_SBC, BTAV_A2DP_CODEC_INDEX_SINK_AAC}) {
      uint8_t codec[AVDT_CODEC_SIZE] = {};
      uint8_t num_protect = 0, protect[AVDT_PROTECT_SIZE] = {};
      if (!A2DP_InitCodecConfig(index, codec, &num_protect, protect)) return Bytes{0};
      tAVDT_CS cs = phone_sep(codec, AVDT_TSEP_SNK, sink_cb);
      cs.p_data_cback = sink_data_cb;
      uint8_t h = 0;
      if (AVDT_CreateStream(&h, &cs) != AVDT_SUCCESS) return Bytes{0};
    }
  }
  return Bytes{1};
}
QXTEST_STACK_CALL(sink_discover) {
  return Bytes{static_cast<uint8_t>(AVDT_DiscoverReq(args.data(), g_phone.seps, 8, sink_cb))};
}
QXTEST_STACK_CALL(sink_getcap) {
  tAVDT_CFG *p_cfg = &g_phone.caps[args[6]];
  return Bytes{static_cast<uint8_t>(args[7] ? AVDT_GetAllCapReq(args.data(), args[6], p_cfg, sink_cb)
                                            : AVDT_GetCapReq(args.data(), args[6], p_cfg, sink_cb))};
}
QXTEST_STACK_CALL(sink_open) {
  const uint8_t handle = args[6], seid = args[7];
  tAVDT_CFG cfg{};
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  if (A2DP_BuildSrc2SinkConfig(g_phone.caps[seid].codec_info, cfg.codec_info) != A2DP_SUCCESS) return Bytes{0xFE};
  return Bytes{static_cast<uint8_t>(AVDT_OpenReq(handle, args.data(), seid, &cfg))};
}
QXTEST_STACK_CALL(sink_received) {
  std::lock_guard<std::mutex> lock(g_phone.mu);
  Bytes out;
  for (const auto &[seq, payload] : g_phone.received[args[0]]) {
    out.insert(out.end(), {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), g_phone.m_pt[args[0]],
                           static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)});
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

inline Bytes g_sink_pcm;
inline void sink_pcm_cb(uint8_t *buf, uint32_t len) { g_sink_pcm.insert(g_sink_pcm.end(), buf, buf + len); }

// Decodes what the end point received with the decoder of its
// configuration, one packet after the other.
QXTEST_STACK_CALL(sink_pcm) {
  std::lock_guard<std::mutex> lock(g_phone.mu);
  const Bytes &codec = g_phone.sink_codec[args[0]];
  const tA2DP_DECODER_OPS *ops = codec.empty() ? nullptr : A2DP_GetDecoderInterface(codec.data());
  if (ops == nullptr || !ops->init(sink_pcm_cb)) return {};
  g_sink_pcm.clear();
  for (const auto &[seq, payload] : g_phone.received[args[0]]) {
    MediaPacket pkt(payload);
    ops->decode_packet(pkt.hdr());
  }
  ops->cleanup();
  return g_sink_pcm;
}

// The media packets of a "phone_sent" or "sink_received" answer.
struct MediaRecord {
  uint16_t seq;
  uint8_t m_pt;
  Bytes payload;
};
inline std::vector<MediaRecord> parse_media_records(const Bytes &b, bool with_pt) {
  std::vector<MediaRecord> out;
  for (size_t at = 0; at + (with_pt ? 5 : 4) <= b.size();) {
    MediaRecord r{static_cast<uint16_t>(b[at] | b[at + 1] << 8), with_pt ? b[at + 2] : uint8_t{0}, {}};
    at += with_pt ? 3 : 2;
    const size_t len = b[at] | b[at + 1] << 8;
    at += 2;
    if (at + len > b.size()) break;
    r.payload.assign(b.begin() + at, b.begin() + at + len);
    at += len;
    out.push_back(r);
  }
  return out;
}

// The bare libraries' decoding of payloads in order: libsbc over the
// frames behind each header byte, fdk-aac over each AudioMuxElement.
inline Bytes bare_decode(const std::vector<MediaRecord> &media, bool aac) {
  Bytes out;
  if (!aac) {
    sbc_t sbc;
    sbc_init(&sbc, 0);
    sbc.endian = SBC_LE;
    uint8_t pcm[4096];
    for (const MediaRecord &m : media) {
      size_t at = 1;
      for (int f = 0; f < (m.payload[0] & 0x0F) && at < m.payload.size(); ++f) {
        size_t written = 0;
        const ssize_t used = sbc_decode(&sbc, m.payload.data() + at, m.payload.size() - at, pcm, sizeof pcm, &written);
        if (used <= 0) break;
        at += static_cast<size_t>(used);
        out.insert(out.end(), pcm, pcm + written);
      }
    }
    sbc_finish(&sbc);
    return out;
  }
  std::vector<Bytes> elements;
  for (const MediaRecord &m : media) elements.push_back(m.payload);
  for (const Bytes &block : aac_decode_elements(elements)) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// ---- The phone's A2DP source record ----

inline uint32_t g_phone_record = 0;
// version(2): the AVDTP version the record names
QXTEST_STACK_CALL(phone_record) {
  if (g_phone_record != 0) SDP_DeleteRecord(g_phone_record);
  g_phone_record = SDP_CreateRecord();
  A2D_Init();
  if (args.size() >= 2) a2d_cb.avdt_sdp_ver = static_cast<uint16_t>(args[0] | args[1] << 8);
  return Bytes{static_cast<uint8_t>(A2D_AddRecord(0x110A, "Audio Source", nullptr, 1, g_phone_record))};
}

}  // namespace qxtest
