// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,GKI_freebuf,GKI_getbuf_debug,GKI_getpoolbuf_debug
// A/V streams on the scripted controller, through the real AVDTP, L2CAP and
// link manager, the layer's messages dispatched by the system manager as
// the stack task does: the phone (the scripted L2CAP peer) plays its side
// of AVDTP as literal bytes and answers, refuses or ignores what the head
// unit asks; the layer's timers are moved by the test. Every scene ends
// with every pool back at its baseline and a log tshark finds clean.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "avdt_air_phone.h"
#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"
#include "bta_av_api.h"
#include "bta_av_ci.h"
#include "bta_av_co.h"
#include "bta_av_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "bta_sys_upcall.h"
#include "callback_lines.h"
#include "btm_int.h"
#include "gki.h"
#include "hci_snoop_wraps.h"
#include "l2c_air_scene.h"
#include "l2c_int.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "sdp_elements.h"

// Every freed buffer is filled with a pattern and kept in a set until it is
// taken again; a write into it meanwhile breaks the pattern.
namespace {
constexpr uint8_t kFreedPattern = 0xA5;
std::mutex g_free_mu;
std::map<void *, int> g_freed;           // buffer -> times freed
std::map<void *, uint16_t> g_free_now;  // freed and not taken again -> size
std::vector<void *> g_written_after_free;
uint16_t g_fail_size = 0;  // the next request of this size gets no buffer
void taken(void *p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(g_free_mu);
  auto it = g_free_now.find(p);
  if (it == g_free_now.end()) return;
  const auto *b = static_cast<const uint8_t *>(p);
  for (uint16_t i = 0; i < it->second; ++i) {
    if (b[i] != kFreedPattern) {
      g_written_after_free.push_back(p);
      break;
    }
  }
  g_free_now.erase(it);
}
bool pattern_intact(void *p) {
  std::lock_guard<std::mutex> lock(g_free_mu);
  auto it = g_free_now.find(p);
  if (it == g_free_now.end()) return true;
  const auto *b = static_cast<const uint8_t *>(p);
  for (uint16_t i = 0; i < it->second; ++i)
    if (b[i] != kFreedPattern) return false;
  return true;
}
}  // namespace

extern "C" void __real_GKI_freebuf(void *p_buf);
extern "C" void *__real_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);
extern "C" void *__real_GKI_getpoolbuf_debug(uint8_t pool_id, const char *name, uint32_t line);
extern "C" void __wrap_GKI_freebuf(void *p_buf) {
  if (p_buf != nullptr) {
    const uint16_t size = GKI_get_buf_size(p_buf);
    memset(p_buf, kFreedPattern, size);
    std::lock_guard<std::mutex> lock(g_free_mu);
    ++g_freed[p_buf];
    g_free_now[p_buf] = size;
  }
  __real_GKI_freebuf(p_buf);
}
extern "C" void *__wrap_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  {
    std::lock_guard<std::mutex> lock(g_free_mu);
    if (g_fail_size != 0 && size == g_fail_size) {
      g_fail_size = 0;
      return nullptr;
    }
  }
  void *p = __real_GKI_getbuf_debug(size, name, line);
  taken(p);
  return p;
}
extern "C" void *__wrap_GKI_getpoolbuf_debug(uint8_t pool_id, const char *name, uint32_t line) {
  void *p = __real_GKI_getpoolbuf_debug(pool_id, name, line);
  taken(p);
  return p;
}

namespace avair {
namespace {

using namespace std::chrono_literals;
using namespace qxtest::avdt;
using qxtest::Bytes;
using Lines = std::vector<std::string>;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPhoneAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kSigCid = 0x0070;    // the phone's end of the signalling channel
constexpr uint16_t kMediaCid = 0x0071;  // and of the media channel
constexpr uint8_t kPhoneSeid = 5;       // the phone's source end point
// Media transport and SBC 44.1 kHz joint stereo, bit pool 2 to 53.
const Bytes kSbcConfig = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
// The phone's capabilities: media transport, SBC.
const Bytes kSbcCaps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35};
constexpr uint16_t kSdpCid = 0x0050;  // the phone's end of an SDP channel

// What the layer reported, as lines.
qxtest::CallbackLines g_lines;
void line(const std::string &s) { g_lines.add(s); }
Lines take_lines() { return qxtest::without_off_task_mark(g_lines.take()); }

void av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  char b[96];
  switch (event) {
    case BTA_AV_OPEN_EVT:
      snprintf(b, sizeof b, "open h 0x%02x st %d", p->open.hndl, p->open.status);
      break;
    case BTA_AV_CLOSE_EVT:
      snprintf(b, sizeof b, "close rsn %d", p->close.disc_rsn);
      break;
    case BTA_AV_START_EVT:
      snprintf(b, sizeof b, "start h 0x%02x st %d init %d susp %d", p->start.hndl, p->start.status,
               p->start.initiator, p->start.suspending);
      break;
    case BTA_AV_STOP_EVT:
      snprintf(b, sizeof b, "stop h 0x%02x init %d st %d", p->stop.hndl, p->stop.initiator, p->stop.status);
      break;
    case BTA_AV_SUSPEND_EVT:
      snprintf(b, sizeof b, "suspend h 0x%02x init %d st %d", p->suspend.hndl, p->suspend.initiator,
               p->suspend.status);
      break;
    case BTA_AV_RECONFIG_EVT:
      snprintf(b, sizeof b, "reconfig h 0x%02x st %d", p->reconfig.hndl, p->reconfig.status);
      break;
    case BTA_AV_PROTECT_REQ_EVT:
      snprintf(b, sizeof b, "protect req");
      break;
    case BTA_AV_PENDING_EVT:
      snprintf(b, sizeof b, "pending");
      break;
    case BTA_AV_REJECT_EVT:
      snprintf(b, sizeof b, "reject h 0x%02x", p->reject.hndl);
      break;
    case BTA_AV_ENABLE_EVT:
    case BTA_AV_REGISTER_EVT:
      return;
    default:
      snprintf(b, sizeof b, "event %d", event);
      break;
  }
  line(b);
}
void data_cback(tBTA_AV_EVT event, void *, const uint8_t *) {
  if (event == BTA_AV_MEDIA_DATA_EVT) line("media");
}

// The call-outs of the A2DP HAL, with the delay reports noted and the
// configuration chosen from a source's capabilities by the test.
tBTA_AV_CO_FUNCTS g_cos;
void delay_co(tBTA_AV_HNDL hndl, uint16_t delay) {
  char b[48];
  snprintf(b, sizeof b, "delay h 0x%02x %u", hndl, delay);
  line(b);
  bta_av_a2d_cos.delay(hndl, delay);
}

// The HAL's choice of configuration from a source's capabilities: SBC
// 44.1 kHz joint stereo, bit pool 2 to 53, from any SBC source.
uint8_t getcfg_co(tBTA_AV_HNDL, uint8_t codec_type, uint8_t *p_codec_info, uint8_t *, uint8_t, uint8_t *p_num_protect,
                  uint8_t *) {
  if (codec_type != 0) return 1;
  memcpy(p_codec_info, kSbcConfig.data() + 3, 7);
  *p_num_protect = 0;
  return 0;
}

// The HAL's answer to the phone's configuration, asking for a
// reconfiguration before the stream starts when `g_recfg_needed`.
bool g_recfg_needed = false;
void setcfg_co(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t *p_codec_info, uint8_t seid, const BD_ADDR addr,
               uint8_t num_protect, const uint8_t *p_protect_info, uint8_t t_local_sep, uint8_t avdt_handle) {
  if (!g_recfg_needed) {
    bta_av_a2d_cos.setcfg(hndl, codec_type, p_codec_info, seid, addr, num_protect, p_protect_info, t_local_sep,
                          avdt_handle);
    return;
  }
  bta_av_ci_setconfig(hndl, 0, 0, 0, nullptr, true, avdt_handle);
}

// The system manager's policy changes, as lines.
void policy_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t policy, BD_ADDR) {
  if (status == BTA_SYS_PLCY_SET) line("policy set " + std::to_string(id) + " " + std::to_string(policy));
}

class AvAirScene : public l2cair::AirScene {
 protected:
  // The layer enabled with `features` and two sink blocks registered.
  void bring_up(tBTA_AV_FEAT features, int blocks = 2) {
    take_lines();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPhoneAddr, kAclSize, log_));
    // Write Automatic Flush Timeout, which the stream's start and stop set.
    script_.answer_always(0x0C28, {qxtest::h4::command_complete(0x0C28, {0x00, 0x42, 0x00})});
    run([] {
      l2c_init();
      l2cair::controller_buffers(kAclSize, 8);
      sdp_init();
      bta_sys_init();
      memset(&bta_av_cb, 0, sizeof(bta_av_cb));
    });
    rig_.dispatch_app_messages();
    baseline_ = qxtest::pools_in_use();
    run([features, blocks] {
      BTA_AvEnable(0, features, av_cback);
      for (int i = 0; i < blocks; ++i) BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    });
    settle();
    run([blocks] {
      g_cos = bta_av_a2d_cos;
      g_cos.delay = delay_co;
      g_cos.getcfg = getcfg_co;
      g_cos.setcfg = setcfg_co;
      for (int i = 0; i < blocks; ++i) {
        ASSERT_NE(bta_av_cb.p_scb[i], nullptr);
        bta_av_cb.p_scb[i]->p_cos = &g_cos;
      }
    });
    take_lines();
    up_ = true;
  }
  void SetUp() override {
    g_recfg_needed = false;
    ASSERT_NO_FATAL_FAILURE(bring_up(0x824A));
  }
  void TearDown() override {
    if (!up_) return;
    settle();
    run([] {
      for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
        if (p_scb != nullptr) {
          EXPECT_EQ(p_scb->state, BTA_AV_SCB_INIT_ST) << "a stream block is left";
        }
      }
      for (const tAVDT_CCB &ccb : avdt_cb.ccb) EXPECT_FALSE(ccb.allocated) << "a signalling block is left";
      for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
        if (p_scb != nullptr) BTA_AvDeregister(p_scb->hndl);
      BTA_AvDisable();
    });
    settle();
    run([] {
      for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
      for (tAVDT_SCB &scb : avdt_cb.scb)
        if (scb.allocated) avdt_scb_dealloc(&scb, nullptr);
      AVDT_Deregister();
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  // The script's steps are done and the layer has read its messages.
  void settle() {
    for (int i = 0; i < 3; ++i) flush();
  }
  // `ms` pass on the layer's timer list.
  void after(int ms) {
    run([ms] {
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(ms / GKI_TICK_MS);
      bta_sys_timer_update();
    });
    settle();
  }
  uint8_t state(int index = 0) {
    settle();
    uint8_t s = 0xFF;
    run([&] { s = bta_av_cb.p_scb[index]->state; });
    return s;
  }

  // ---- The phone ----
  uint16_t open_channel(uint16_t peer_cid, uint16_t mtu) {
    const uint16_t our_cid = l2cair::peer_opens_channel(*peer_, kHandle, AVDT_PSM, peer_cid, mtu);
    settle();
    return our_cid;
  }
  // The phone's link comes up.
  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([this] { btm_find_or_alloc_dev(phone_)->sm4 = BTM_SM4_KNOWN; });
  }
  // The link comes up and the phone opens the signalling channel.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(link_up());
    sig_ = open_channel(kSigCid, 672);
    ASSERT_NE(sig_, 0);
  }
  // The head unit opens a stream to the phone on block 0.
  void head_unit_opens() {
    run([this] { BTA_AvOpen(phone_, 0x41, true, 0, 0x110B); });
  }
  void send(const Bytes &pkt) { peer_->send_frame(kHandle, sig_, pkt); }
  // The next AVDTP message the head unit sent on the signalling channel.
  std::optional<Message> sent(std::chrono::milliseconds within = 2s) { return sent_on(*peer_, kSigCid, within); }
  // The phone's command to end point `seid`; the head unit's answer.
  Message command(uint8_t signal, uint8_t seid, const Bytes &rest = {}) {
    return command_on(*peer_, kHandle, sig_, kSigCid, label_, signal, seid, rest);
  }
  // The head unit's next command, which must be `signal`; the phone
  // answers it with `err` (0: accepted), or not at all (`answer` false).
  void expect_command(uint8_t signal, uint8_t err = 0, bool answer = true) {
    const std::optional<Message> m = sent();
    ASSERT_TRUE(m) << "no command " << int(signal) << "\n" << testing::PrintToString(g_lines.lines()) << "\n"
                   << testing::PrintToString(peer_->commands_seen());
    ASSERT_EQ(m->type, kCommand);
    ASSERT_EQ(m->signal, signal);
    if (!answer) return;
    if (err == 0)
      send(single(m->label, kResponse, signal));
    else if (signal == kStart_ || signal == kSuspend)
      send(single(m->label, kReject, signal, {static_cast<uint8_t>(1 << 2), err}));
    else
      send(single(m->label, kReject, signal, {err}));
    settle();
  }
  // The phone configures SBC on the head unit's end point 1, opens it with
  // its media channel, and starts it when asked.
  void phone_opens(bool start) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(phone_configures(1));
    ASSERT_EQ(state(), BTA_AV_OPEN_SST);
    if (start) {
      ASSERT_EQ(command(kStart_, 1).type, kResponse);
      settle();
    }
  }
  // The head unit closes a channel: the phone answers its Disconnection
  // Request; the phone's CID, 0 when none came.
  uint16_t answer_disconnect(std::chrono::milliseconds within = 2s) {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, within);
    if (!disc) return 0;
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    settle();
    return disc->cmd.u16(0);
  }
  // The phone closes its signalling channel, or the link goes down.
  void phone_leaves() {
    peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), sig_, kSigCid)});
    EXPECT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
    settle();
  }
  void link_down(uint8_t reason = 0x13) {
    peer_->disconnection_complete(kHandle, reason);
    settle();
  }
  // The phone configures SBC on the head unit's end point `seid` and opens
  // it with its media channel.
  void phone_configures(uint8_t seid) {
    Bytes rest = {static_cast<uint8_t>(kPhoneSeid << 2)};
    rest.insert(rest.end(), kSbcConfig.begin(), kSbcConfig.end());
    ASSERT_EQ(command(kSetConfiguration, seid, rest).type, kResponse);
    ASSERT_EQ(command(kOpen, seid).type, kResponse);
    media_ = open_channel(kMediaCid, 895);
    ASSERT_NE(media_, 0);
  }
  void other_refuses(const qxtest::L2capPeer::Command &search);
  void open_to_other(std::optional<qxtest::L2capPeer::Command> *search);
  bool suspend_supported() {
    bool s = false;
    run([&] { s = bta_av_cb.p_scb[0]->suspend_sup; });
    return s;
  }

  // The phone answers whatever the head unit asks until `done` holds or
  // `limit` passes: channels it opens are accepted (the signalling channel
  // as kSigCid, the media channel as kMediaCid), channels it closes are
  // let go, and its AVDTP commands answered as `answers` says.
  struct Answers {
    uint8_t setconfig_err = 0;
    uint8_t reconfig_err = 0;
    bool hold_getcap = false;  // the first capability request stays unanswered (held_)
  };
  bool serve(const Answers &answers, const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool sig_open = sig_ != 0;
    while (std::chrono::steady_clock::now() < end) {
      settle();
      if (done()) return true;
      if (const auto req = peer_->wait_command(air::kConnectionRequest, 20ms)) {
        const uint16_t our_cid = req->cmd.u16(2);
        const bool sdp = req->cmd.u16(0) == 0x0001;
        const uint16_t peer_cid = sdp ? kSdpCid : sig_open ? kMediaCid : kSigCid;
        if (sdp)
          sdp_ = our_cid;
        else if (!sig_open)
          sig_ = our_cid;
        else
          media_ = our_cid;
        sig_open = sig_open || !sdp;
        peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, peer_cid, our_cid, L2CAP_CONN_OK)});
        const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
        if (!ours) return false;
        peer_->send_signalling(kHandle,
                               {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                air::configuration_request(peer_->next_id(), our_cid, 0, air::mtu_option(672))});
        if (!peer_->wait_command(air::kConfigurationResponse, 2s)) return false;
        continue;
      }
      if (const auto disc = peer_->wait_command(air::kDisconnectionRequest, 20ms)) {
        if (disc->cmd.u16(0) == kSigCid) sig_open = false;
        if (disc->cmd.u16(0) == kSdpCid) sdp_closed_ = true;
        peer_->send_signalling(kHandle,
                               {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
        continue;
      }
      if (const auto q = peer_->wait_frame(kSdpCid, 20ms)) {
        if (q->payload.size() >= 3 && q->payload[0] == 0x06)
          peer_->send_frame(kHandle, sdp_,
                            sdpwire::search_attr_rsp(static_cast<uint16_t>(q->payload[1] << 8 | q->payload[2]),
                                                     sdpwire::seq({source_record()}), {}));
        continue;
      }
      const auto f = peer_->wait_frame(kSigCid, 20ms);
      if (!f) continue;
      const auto m = parse_single(f->payload);
      if (!m || m->type != kCommand) continue;
      ++commands_[m->signal];
      switch (m->signal) {
        case kDiscover:  // SEID 5, a free audio source
          send(single(m->label, kResponse, kDiscover, {kPhoneSeid << 2, 0x00}));
          break;
        case kGetCapabilities:
        case kGetAllCapabilities:
          if (answers.hold_getcap && !held_) {
            held_ = *m;
            break;
          }
          send(single(m->label, kResponse, m->signal, kSbcCaps));
          break;
        case kSetConfiguration:
          if (answers.setconfig_err != 0)
            send(single(m->label, kReject, kSetConfiguration, {0x07, answers.setconfig_err}));
          else
            send(single(m->label, kResponse, kSetConfiguration));
          break;
        case kReconfigure:
          if (answers.reconfig_err != 0)
            send(single(m->label, kReject, kReconfigure, {0x07, answers.reconfig_err}));
          else
            send(single(m->label, kResponse, kReconfigure));
          break;
        default:
          send(single(m->label, kResponse, m->signal));
          break;
      }
    }
    settle();
    return done();
  }
  // The lines so far include `want`.
  static bool has_line(const std::string &want) {
    for (const std::string &l : take_lines_peek())
      if (l == want) return true;
    return false;
  }
  static Lines take_lines_peek() { return qxtest::without_off_task_mark(g_lines.lines()); }

  // The phone's A2DP source record: AVDTP 0x0102.
  static Bytes source_record() {
    using namespace sdpwire;
    return seq({attr(0x0000, u32(0x00010001)), attr(0x0001, seq({uuid16(0x110A)})),
                attr(0x0004, seq({seq({uuid16(0x0100), u16(0x0019)}), seq({uuid16(0x0019), u16(0x0102)})})),
                attr(0x0009, seq({seq({uuid16(0x110D), u16(0x0102)})}))});
  }

  BD_ADDR phone_ = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  bool up_ = false;
  std::optional<Message> held_;  // a capability request the phone holds
  uint16_t sdp_ = 0;
  bool sdp_closed_ = false;
  std::map<uint8_t, int> commands_;  // the head unit's AVDTP commands by signal, as served
  uint16_t sig_ = 0;
  uint16_t media_ = 0;
  uint8_t label_ = 0;
};

// ---- Close ----

// The head unit closes the stream and the phone never answers: 4000 ms
// later the head unit tears the signalling channel down.
TEST_F(AvAirScene, ACloseThePhoneNeverAnswersTearsTheSignallingChannelDown) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  take_lines();
  run([] { BTA_AvClose(0x41); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kClose, 0, false));
  after(3900);
  EXPECT_FALSE(peer_->wait_command(air::kDisconnectionRequest, 200ms)) << "torn down before 4000 ms";
  after(100);
  // The media channel and the signalling channel go.
  std::vector<uint16_t> closed;
  for (uint16_t cid = answer_disconnect(); cid != 0; cid = answer_disconnect(500ms)) closed.push_back(cid);
  EXPECT_NE(std::find(closed.begin(), closed.end(), kSigCid), closed.end()) << "the signalling channel stayed";
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(take_lines(), (Lines{"close rsn 8"}));
  link_down();
}

// ---- Start and stop ----

// The head unit's suspend, refused by the phone: error 8 keeps suspend
// supported, any other but 0x31 clears it; both report status 1 and close
// the stream. 0x31 counts as suspended. The phone comes back each time, as
// the same peer, and what the head unit learnt of it stays.
TEST_F(AvAirScene, ASuspendThePhoneRefusesClosesTheStream) {
  struct Case {
    uint8_t err;
    bool closes;
    bool still_supported;
  };
  for (const Case &c : {Case{0x31, false, true}, Case{0x08, true, true}, Case{0x29, true, false}}) {
    SCOPED_TRACE(int(c.err));
    ASSERT_NO_FATAL_FAILURE(phone_opens(true));
    take_lines();
    run([] { BTA_AvStop(true); });
    settle();
    ASSERT_NO_FATAL_FAILURE(expect_command(kSuspend, c.err));
    EXPECT_EQ(suspend_supported(), c.still_supported);
    if (c.closes) {
      ASSERT_NO_FATAL_FAILURE(expect_command(kClose));
      EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 1"}));
    } else {
      EXPECT_EQ(state(), BTA_AV_OPEN_SST);
      EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 0"}));
    }
    link_down(0x13);
    EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
    take_lines();
    label_ = 0;
  }
  // Its next stream: a stop with suspend sends no suspend and reports one.
  ASSERT_NO_FATAL_FAILURE(phone_opens(true));
  take_lines();
  run([] { BTA_AvStop(true); });
  settle();
  EXPECT_FALSE(sent(300ms)) << "a suspend went out";
  EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 0"}));
  link_down(0x13);
  EXPECT_EQ(take_lines(), (Lines{"close rsn 1"}));
}

// ---- SCO, without 0x8000 ----

class AvAirSceneWithSco : public AvAirScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(bring_up(0x024A)); }
};

// SCO coming up suspends the started stream (no flush), going down starts
// it again; a start while SCO is up fails with status 1.
TEST_F(AvAirSceneWithSco, SCOSuspendsTheStreamAndStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(true));
  take_lines();
  run([&] { bta_sys_sco_open(BTA_ID_HF_CLIENT, 1, phone_); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kSuspend));
  EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 0"}));
  run([&] { bta_sys_sco_close(BTA_ID_HF_CLIENT, 1, phone_); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kStart_));
  EXPECT_EQ(take_lines(), (Lines{"start h 0x41 st 0 init 1 susp 0"}));
  run([&] { bta_sys_sco_open(BTA_ID_HF_CLIENT, 1, phone_); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kSuspend));
  EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 0"}));
  run([] { BTA_AvStart(); });
  settle();
  EXPECT_FALSE(sent(300ms)) << "a start went out while SCO is up";
  EXPECT_EQ(take_lines(), (Lines{"start h 0x41 st 1 init 1 susp 0"}));
  link_down(0x13);
  take_lines();
}

// ---- Reconfiguration ----

// The phone refuses the reconfiguration of its started stream and every
// configuration after it: the head unit closes the stream, reconnects and
// tries again, and gives up with the seventh failure (status 3), the
// stream closed and the block back in INIT.
TEST_F(AvAirScene, TheSeventhReconfigurationFailureGivesUp) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(true));
  take_lines();
  const uint8_t codec[AVDT_CODEC_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x23};
  run([&] { BTA_AvReconfig(0x41, true, 0, codec, 0, nullptr); });
  Answers answers;
  answers.setconfig_err = 0x29;
  answers.reconfig_err = 0x29;
  EXPECT_TRUE(serve(answers, [] { return has_line("reconfig h 0x41 st 3"); }, 30s))
      << testing::PrintToString(take_lines_peek()) << "\n" << testing::PrintToString(peer_->commands_seen());
  // Suspended, refused, closed; then three rounds of reconnecting,
  // discovering, reading and configuring, each configuration refused and
  // the signalling channel closed after it.
  EXPECT_EQ(commands_, (std::map<uint8_t, int>{{kDiscover, 3},
                                               {kGetCapabilities, 3},
                                               {kSetConfiguration, 3},
                                               {kReconfigure, 1},
                                               {kClose, 1},
                                               {kSuspend, 1}}));
  Lines lines = take_lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"close rsn 8", "close rsn 8", "close rsn 8", "reconfig h 0x41 st 3"}));
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  // Nothing more is tried.
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 300ms));
  link_down();
  take_lines();
}

// The phone set the stream up and refuses its reconfiguration: the head
// unit closes the stream and sets it up again on the same signalling
// channel, with the HAL's own choice from the phone's capabilities, and
// reports the reconfiguration done; the stream starts again.
TEST_F(AvAirScene, ARefusedReconfigurationOfThePhonesStreamReopensItWithTheHalsChoice) {
  run([] { g_cos.getcfg = bta_av_a2d_cos.getcfg; });
  ASSERT_NO_FATAL_FAILURE(phone_opens(true));
  take_lines();
  const uint8_t codec[AVDT_CODEC_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x23};
  run([&] { BTA_AvReconfig(0x41, true, 0, codec, 0, nullptr); });
  Answers answers;
  answers.reconfig_err = 0x29;
  EXPECT_TRUE(serve(answers, [this] { return has_line("reconfig h 0x41 st 0") || state() == BTA_AV_SCB_INIT_ST; }, 5s))
      << testing::PrintToString(take_lines_peek()) << "\n" << testing::PrintToString(commands_);
  EXPECT_EQ(commands_, (std::map<uint8_t, int>{{kSuspend, 1},
                                               {kReconfigure, 1},
                                               {kClose, 1},
                                               {kDiscover, 1},
                                               {kGetCapabilities, 1},
                                               {kSetConfiguration, 1},
                                               {kOpen, 1}}));
  EXPECT_EQ(take_lines(), (Lines{"reconfig h 0x41 st 0"}));
  ASSERT_EQ(state(), BTA_AV_OPEN_SST);
  run([] { BTA_AvStart(); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kStart_));
  EXPECT_EQ(take_lines(), (Lines{"start h 0x41 st 0 init 1 susp 0"}));
  link_down();
  EXPECT_EQ(take_lines(), (Lines{"stop h 0x41 init 1 st 0", "close rsn 1"}));
}

// ---- Collisions ----

// The head unit opens to the phone and reads its end point's capabilities;
// while that request is out the system manager reports a collision with
// the phone: the open fails and the block is back in INIT, but the
// capability buffer stays with the request. The phone's answer, arriving
// afterwards, is written into that buffer, which is then freed once.
TEST_F(AvAirScene, AnAnswerAfterACollisionIsWrittenIntoTheBufferItsRequestHolds) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  head_unit_opens();
  Answers answers;
  answers.hold_getcap = true;
  ASSERT_TRUE(serve(answers, [this] { return held_.has_value(); })) << testing::PrintToString(peer_->commands_seen());
  ASSERT_EQ(held_->signal, kGetCapabilities);
  EXPECT_EQ(state(), BTA_AV_OPENING_SST);
  void *p_cap = nullptr;
  run([&] { p_cap = bta_av_cb.p_scb[0]->p_cap; });
  ASSERT_NE(p_cap, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_free_mu);
    g_freed.erase(p_cap);
    g_written_after_free.clear();
  }
  take_lines();

  run([&] { bta_sys_notify_collision(phone_); });
  settle();
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(take_lines(), (Lines{"open h 0x41 st 3"}));
  {
    std::lock_guard<std::mutex> lock(g_free_mu);
    EXPECT_EQ(g_freed.count(p_cap), 0u) << "the buffer was freed while its request was outstanding";
  }

  send(single(held_->label, kResponse, kGetCapabilities, kSbcCaps));
  settle();
  EXPECT_TRUE(pattern_intact(p_cap)) << "the answer was written into a freed buffer";
  {
    std::lock_guard<std::mutex> lock(g_free_mu);
    EXPECT_EQ(g_freed[p_cap], 1) << "the buffer is freed once, after the answer";
    EXPECT_EQ(g_written_after_free, std::vector<void *>{}) << "a freed buffer was written to";
  }
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(take_lines(), Lines{}) << "the answer reached the cleaned-up block";
  link_down();
  take_lines();
}

// ---- Signalling channels and links ----

// How the phone's signalling channel ends gives the close event's reason:
// the link lost with 0x08 (supervision timeout) 9, with 0x05
// (authentication failure) 10, with any other reason 1; the head unit's
// own disconnect 8.
TEST_F(AvAirScene, TheWayTheLinkEndsGivesTheCloseReason) {
  struct Case {
    const char *name;
    int acl_reason;  // -1: the head unit disconnects
    const char *close;
  };
  for (const Case &c : {Case{"supervision timeout", 0x08, "close rsn 9"}, Case{"authentication failure", 0x05, "close rsn 10"},
                        Case{"remote user", 0x13, "close rsn 1"}, Case{"local disconnect", -1, "close rsn 8"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(phone_opens(true));
    take_lines();
    if (c.acl_reason >= 0) {
      link_down(static_cast<uint8_t>(c.acl_reason));
    } else {
      run([&] { BTA_AvDisconnect(phone_); });
      settle();
      while (answer_disconnect(500ms) != 0) {
      }
    }
    Lines lines = take_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.close), lines.end()) << testing::PrintToString(lines);
    EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
    if (c.acl_reason < 0) link_down();
    take_lines();
    label_ = 0;
    sig_ = 0;
  }
}

// A signalling channel without a stream: the pending report at once and
// every 8 s, until a stream opens.
TEST_F(AvAirScene, APendingReportEveryEightSecondsUntilAStreamOpens) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(take_lines(), Lines{"pending"});
  EXPECT_EQ(state(), BTA_AV_INCOMING_SST);
  after(7900);
  EXPECT_EQ(take_lines(), Lines{});
  after(100);
  EXPECT_EQ(take_lines(), Lines{"pending"});
  after(8000);
  EXPECT_EQ(take_lines(), Lines{"pending"});
  ASSERT_NO_FATAL_FAILURE(phone_configures(1));
  take_lines();
  after(8000);
  after(8000);
  EXPECT_EQ(take_lines(), Lines{}) << "reported with a stream open";
  link_down();
  take_lines();
}

// The head unit opens to the phone while the phone opens its signalling
// channel: 2000 ms later the accept timer finds the service search still
// running and waits again; once the search is done the head unit opens no
// channel of its own, and the next 2000 ms bring discovery on the phone's.
TEST_F(AvAirScene, AnOpenCrossingThePhonesSignallingChannelDiscoversOnIt) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  head_unit_opens();
  settle();
  // The search's channel is asked for and not answered yet.
  sig_ = open_channel(kSigCid, 672);
  ASSERT_NE(sig_, 0);
  EXPECT_EQ(state(), BTA_AV_OPENING_SST);
  EXPECT_EQ(take_lines(), Lines{"pending"});
  after(2000);
  EXPECT_FALSE(sent(200ms)) << "discovery while the search runs";
  Answers answers;
  ASSERT_TRUE(serve(answers, [this] { return sdp_closed_; }));
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 200ms)) << "a signalling channel of its own";
  EXPECT_EQ(commands_[kDiscover], 0);
  // The timer was armed again at the first expiry: 2000 ms from there.
  after(1900);
  serve(answers, [] { return false; }, 300ms);
  EXPECT_EQ(commands_[kDiscover], 0) << "discovery before the accept timer";
  after(100);
  ASSERT_TRUE(serve(answers, [] { return has_line("open h 0x41 st 0"); })) << testing::PrintToString(take_lines_peek());
  EXPECT_EQ(commands_[kDiscover], 1);
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  link_down();
  take_lines();
}

// An open asked for while the phone's channel holds the block INCOMING is
// held; the accept timer posts it again, and it opens.
TEST_F(AvAirScene, AnOpenWhileIncomingIsHeldUntilTheAcceptTimer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(state(), BTA_AV_INCOMING_SST);
  head_unit_opens();
  settle();
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 200ms)) << "searched before the accept timer";
  uint8_t coll = 0;
  run([&] { coll = bta_av_cb.p_scb[0]->coll_mask; });
  EXPECT_EQ(coll, 0x03);
  after(2000);
  Answers answers;
  ASSERT_TRUE(serve(answers, [] { return has_line("open h 0x41 st 0"); })) << testing::PrintToString(take_lines_peek());
  EXPECT_TRUE(sdp_closed_) << "no service search";
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  link_down();
  take_lines();
}

// The phone configures block 1's end point while block 0 holds the
// INCOMING mark: block 0 goes back to INIT and block 1 takes the stream.
TEST_F(AvAirScene, AConfigurationOfTheOtherBlocksEndPointMovesTheIncomingMark) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(state(0), BTA_AV_INCOMING_SST);
  take_lines();
  ASSERT_NO_FATAL_FAILURE(phone_configures(3));
  EXPECT_EQ(state(0), BTA_AV_SCB_INIT_ST);
  EXPECT_EQ(state(1), BTA_AV_OPEN_SST);
  EXPECT_EQ(take_lines(), Lines{"open h 0x42 st 0"});
  link_down();
  take_lines();
}

// A reconfiguration from the phone posts nothing to the stream.
TEST_F(AvAirScene, AReconfigurationFromThePhonePostsNothing) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  take_lines();
  send(single(label_++, kCommand, kReconfigure, {1 << 2, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x23}));
  settle();
  sent(500ms);
  EXPECT_EQ(take_lines(), Lines{});
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  link_down();
  take_lines();
}

// ---- Start ----

// The phone starts a stream whose configuration the HAL wants
// reconfigured: the start is reported with `suspending` and a suspend
// follows at once.
TEST_F(AvAirScene, AStartWhileAReconfigurationIsWantedIsSuspendedAtOnce) {
  g_recfg_needed = true;
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  take_lines();
  ASSERT_EQ(command(kStart_, 1).type, kResponse);
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kSuspend));
  EXPECT_EQ(take_lines(), (Lines{"start h 0x41 st 0 init 0 susp 1", "suspend h 0x41 init 1 st 0"}));
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  // Its next start stays.
  ASSERT_EQ(command(kStart_, 1).type, kResponse);
  settle();
  EXPECT_FALSE(sent(300ms));
  EXPECT_EQ(take_lines(), (Lines{"start h 0x41 st 0 init 0 susp 0"}));
  link_down();
  take_lines();
}

// ---- Reconfiguration without a buffer ----

// No buffer for the new configuration: status 4, and the stream stays
// open and started as it was: the head unit's stop suspends it.
TEST_F(AvAirScene, AReconfigurationWithoutABufferReportsStatusFour) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(true));
  take_lines();
  const uint8_t codec[AVDT_CODEC_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x23};
  run([&] {
    BTA_AvReconfig(0x41, true, 0, codec, 0, nullptr);
    std::lock_guard<std::mutex> lock(g_free_mu);
    g_fail_size = sizeof(tAVDT_CFG);
  });
  settle();
  EXPECT_EQ(take_lines(), (Lines{"reconfig h 0x41 st 4"}));
  {
    std::lock_guard<std::mutex> lock(g_free_mu);
    EXPECT_EQ(g_fail_size, 0) << "no capability buffer was asked for";
    g_fail_size = 0;
  }
  EXPECT_FALSE(sent(300ms)) << "a signal for a reconfiguration that could not be made";
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  run([] { BTA_AvStop(true); });
  settle();
  ASSERT_NO_FATAL_FAILURE(expect_command(kSuspend));
  EXPECT_EQ(take_lines(), (Lines{"suspend h 0x41 init 1 st 0"}));
  link_down();
  EXPECT_EQ(take_lines(), (Lines{"close rsn 1"}));
}

// ---- Role ----

// A role change reaches the phone's blocks; a failed switch that leaves
// the head unit slave allows role switches on the link again, one that
// succeeds or leaves it master does not.
TEST_F(AvAirScene, AFailedRoleSwitchAsSlaveAllowsRoleSwitchesAgain) {
  struct Case {
    const char *name;
    uint8_t hci_status;
    bool make_master;
    Lines lines;
  };
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  run([] { bta_sys_policy_register(policy_cback); });
  const Case cases[] = {
      {"switched", 0x00, false, {}},
      {"failed as slave", 0x08, false, {"policy set 18 1"}},
      {"failed as master", 0x08, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make_master) {
      // Role Change: status(1) bd_addr(6) role(1), to master.
      Bytes e(8);
      std::copy(kPhoneAddr.rbegin(), kPhoneAddr.rend(), e.begin() + 1);
      script_.send_now(qxtest::h4::event(0x12, e));
      settle();
    }
    take_lines();
    run([&] { bta_sys_notify_role_chg(phone_, c.make_master ? 0 : 1, c.hci_status); });
    settle();
    EXPECT_EQ(take_lines(), c.lines);
    EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  }
  run([] { bta_sys_policy_register(nullptr); });
  link_down();
  take_lines();
}

// ---- Two phones ----

constexpr qxtest::BdAddr kOtherAddr = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kOtherHandle = 0x0043;
constexpr uint16_t kOtherSigCid = 0x0080;  // the other phone's channels
constexpr uint16_t kOtherMediaCid = 0x0081;

// The other phone's link comes up.
void other_link_up(qxtest::ScriptedController &script, qxtest::L2capPeer &peer, qxtest::StackRig &rig) {
  ASSERT_TRUE(l2cair::peer_link_up_from(script, peer, kOtherAddr, kOtherHandle));
  rig.run([] {
    BD_ADDR a;
    memcpy(a, kOtherAddr.data(), BD_ADDR_LEN);
    btm_find_or_alloc_dev(a)->sm4 = BTM_SM4_KNOWN;
  });
}

// The other phone refuses the head unit's search channel (and its
// signalling channel, should it ask): the open to it fails.
void AvAirScene::other_refuses(const qxtest::L2capPeer::Command &search) {
  peer_->send_signalling(kOtherHandle, {air::connection_response(search.cmd.id, 0, search.cmd.u16(2), 0x0002)});
  settle();
  if (const auto sig = peer_->wait_command(air::kConnectionRequest, 500ms)) {
    EXPECT_EQ(sig->cmd.u16(0), AVDT_PSM);
    peer_->send_signalling(kOtherHandle, {air::connection_response(sig->cmd.id, 0, sig->cmd.u16(2), 0x0002)});
    settle();
  }
  EXPECT_EQ(state(0), BTA_AV_SCB_INIT_ST);
}

// The head unit opens to the other phone, whose link is up: the channel
// request of its service search.
void AvAirScene::open_to_other(std::optional<qxtest::L2capPeer::Command> *search) {
  ASSERT_NO_FATAL_FAILURE(other_link_up(script_, *peer_, rig_));
  run([] {
    BD_ADDR other;
    memcpy(other, kOtherAddr.data(), BD_ADDR_LEN);
    BTA_AvOpen(other, 0x41, true, 0, 0x110B);
  });
  settle();
  *search = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(*search) << "no search of the other phone";
}

// With a stream to each of two phones, against a controller of
// manufacturer 0x000F: the focus on one gives the other's link normal and
// its own high ACL priority; the focus on it again sends nothing.
TEST_F(AvAirScene, TheFocusRaisesItsPhonesLinkAndLowersTheOther) {
  script_.answer_always(0x0807, {qxtest::h4::command_status(0x0807, 0x00)});  // QoS Setup
  run([] { btm_cb.devcb.local_version.manufacturer = 0x000F; });
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  ASSERT_NO_FATAL_FAILURE(other_link_up(script_, *peer_, rig_));
  const uint16_t sig = l2cair::peer_opens_channel(*peer_, kOtherHandle, AVDT_PSM, kOtherSigCid, 672);
  ASSERT_NE(sig, 0);
  settle();
  Bytes cfg = {3 << 2, kPhoneSeid << 2};
  cfg.insert(cfg.end(), kSbcConfig.begin(), kSbcConfig.end());
  for (const Bytes &cmd : {single(0, kCommand, kSetConfiguration, cfg), single(1, kCommand, kOpen, {3 << 2})}) {
    peer_->send_frame(kOtherHandle, sig, cmd);
    const auto f = peer_->wait_frame(kOtherSigCid, 2s);
    ASSERT_TRUE(f);
    ASSERT_EQ(parse_single(f->payload).value_or(Message{}).type, kResponse);
  }
  ASSERT_NE(l2cair::peer_opens_channel(*peer_, kOtherHandle, AVDT_PSM, kOtherMediaCid, 895), 0);
  settle();
  ASSERT_EQ(state(1), BTA_AV_OPEN_SST);
  while (peer_->wait_hci_command(0xFD1A, 100ms)) {
  }

  BD_ADDR other;
  memcpy(other, kOtherAddr.data(), BD_ADDR_LEN);
  // Vendor command: handle(2) priority(1: high, 0: normal) 1.
  const auto priorities_sent = [this] {
    std::vector<Bytes> out;
    while (auto c = peer_->wait_hci_command(0xFD1A, 300ms)) out.push_back(*c);
    return out;
  };
  run([this] { BTA_AvFocus(phone_); });
  settle();
  EXPECT_EQ(priorities_sent(), (std::vector<Bytes>{{0x42, 0x00, 0x01, 0x01}}));
  run([&] { BTA_AvFocus(other); });
  settle();
  EXPECT_EQ(priorities_sent(), (std::vector<Bytes>{{0x42, 0x00, 0x00, 0x01}, {0x43, 0x00, 0x01, 0x01}}));
  run([&] { BTA_AvFocus(other); });
  settle();
  EXPECT_FALSE(peer_->wait_hci_command(0xFD1A, 300ms)) << "the focused phone's link again";
  peer_->disconnection_complete(kOtherHandle, 0x13);
  link_down();
  take_lines();
}

// A phone opening its signalling channel while block 0 searches another
// phone's record: block 1 takes it.
TEST_F(AvAirScene, APhoneConnectingWhileBlockZeroSearchesAnotherGetsBlockOne) {
  std::optional<qxtest::L2capPeer::Command> search;
  ASSERT_NO_FATAL_FAILURE(open_to_other(&search));
  EXPECT_EQ(state(0), BTA_AV_OPENING_SST);
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(state(1), BTA_AV_INCOMING_SST);
  EXPECT_EQ(state(0), BTA_AV_OPENING_SST);
  ASSERT_NO_FATAL_FAILURE(other_refuses(*search));
  const Lines lines = take_lines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "pending") << "the phone's channel on block 1";
  EXPECT_EQ(lines[1].rfind("open h 0x41 st ", 0), 0u);
  EXPECT_NE(lines[1], "open h 0x41 st 0");
  link_down();
  peer_->disconnection_complete(kOtherHandle, 0x13);
  settle();
  take_lines();
}

// The same with block 1 not registered: the phone's channel is refused.
class AvAirSceneOneBlock : public AvAirScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(bring_up(0x824A, 1)); }
};
TEST_F(AvAirSceneOneBlock, APhoneConnectingWhileTheOnlyBlockSearchesAnotherIsRefused) {
  std::optional<qxtest::L2capPeer::Command> search;
  ASSERT_NO_FATAL_FAILURE(open_to_other(&search));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(answer_disconnect(), kSigCid) << "the phone's signalling channel stayed";
  EXPECT_EQ(state(0), BTA_AV_OPENING_SST);
  EXPECT_EQ(take_lines(), Lines{});
  ASSERT_NO_FATAL_FAILURE(other_refuses(*search));
  take_lines();
  link_down();
  peer_->disconnection_complete(kOtherHandle, 0x13);
  settle();
  take_lines();
}

// ---- From the phone ----

// A security control is refused with 0x19 (no content protection), a
// delay report reaches the delay call-out.
TEST_F(AvAirScene, SecurityControlIsRefusedAndDelayReportsReachTheCallOut) {
  ASSERT_NO_FATAL_FAILURE(phone_opens(false));
  take_lines();
  const Message sec = command(kSecurityControl, 1, {0x51, 0x52});
  EXPECT_EQ(sec.type, kReject);
  EXPECT_EQ(sec.params, (Bytes{0x19}));
  const Message delay = command(kDelayReport, 1, {0x01, 0x2C});
  EXPECT_EQ(delay.type, kResponse);
  settle();
  EXPECT_EQ(take_lines(), (Lines{"delay h 0x41 300"}));
  phone_leaves();
  answer_disconnect(300ms);
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  link_down();
}

}  // namespace
}  // namespace avair
