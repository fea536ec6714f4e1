// The A2DP HAL: one connection state machine per source phone on the BTIF
// task, the focus that decides which phone is heard, and the surface the
// product reaches through "a2dp_sink". The A/V layer's events are copied on
// the stack task and handed over; only the media callback works on the stack
// task itself, reading what the BTIF task publishes through atomics.
#include <stddef.h>
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "avrc_api.h"
#include "bt_adapter.h"
#include "bt_av.h"
#include "bt_utils.h"
#include "btif_api.h"
#include "btif_av.h"
#include "btif_common.h"
#include "btif_dm.h"
#include "btif_dm_profiles.h"
#include "btif_media.h"
#include "btif_profile_queue.h"
#include "btif_sm.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btu.h"
#include "gki.h"
#include "qx_log.h"

namespace {

constexpr uint16_t kUuidSink = 0x110B;    // this side is the sink
constexpr uint16_t kUuidSource = 0x110A;  // this side is the source
constexpr uint8_t kServiceSink = 18;
constexpr uint8_t kServiceSource = 3;
constexpr uint8_t kSecMask = 0x12;
constexpr tBTA_AV_FEAT kSinkFeatures = 0x824A;
constexpr tBTA_AV_FEAT kSourceFeatures = 0x8049;
constexpr uint32_t kOpenTimerSec = 2;    // AVRCP came up without A2DP
constexpr uint32_t kResumeTimerSec = 1;  // the focus hand-over
// Also the value a reset block starts with. peer_sep changes only on a successful OPEN, so a block
// that has not opened yet is treated as facing a source.
constexpr uint8_t kPeerSource = 0;       // peer end-point types
constexpr uint8_t kPeerSink = 1;
constexpr uint8_t kRcPlay = 0x44;
// Singled out in OPENING alone: there it also raises an ACL page-scan-timeout callback, is
// reported as BT_STATUS_RMT_DEV_DOWN, and makes the connect queue skip instead of advance.
constexpr uint8_t kOpenStatusNoRecord = 7;

// Peer block flags.
constexpr uint8_t kFlagLocalSuspendPending = 0x01;
// Set when the peer suspended the stream and no local suspend was pending. An AVRCP PLAY in
// OPENED, a new start, a local stop or suspend request, and the return to IDLE clear it.
constexpr uint8_t kFlagRemoteSuspend = 0x02;
// A local start request is waiting for its START event. It lives within OPENED: both entering and
// leaving that state clear it, so code that depends on it has to test it before changing state.
constexpr uint8_t kFlagPendingStart = 0x04;
constexpr uint8_t kFlagPendingStop = 0x08;

// Close reasons of the A/V layer.
constexpr uint8_t kCloseLocal = 8;
constexpr uint8_t kCloseLinkLoss = 9;
constexpr uint8_t kCloseAuthFailure = 10;

// Packs the six bytes, first byte highest, into one integer: 01:02:03:04:05:06 becomes
// 0x010203040506. Six bytes fit in 64 bits, so different addresses give different keys, and the
// key can sit in one atomic that another task reads whole.
uint64_t addr_key(const uint8_t *bd_addr) {
  uint64_t key = 0;
  for (int i = 0; i < BD_ADDR_LEN; ++i) key = (key << 8) | bd_addr[i];
  return key;
}

// An all-zero address is the mark of an unset field; btif_av_alloc_idx treats a block whose
// peer_bda is zero as free.
bool addr_is_zero(const uint8_t *bd_addr) { return addr_key(bd_addr) == 0; }

// One peer. Written on the BTIF task only (init and cleanup aside, which the
// product calls while no A2DP traffic runs); what the stack task's media
// callback reads of it is kept in atomics.
struct btif_av_peer_t {
  // 0 until the A/V layer's REGISTER event brings the handle. A connect request that reaches IDLE
  // before that is parked in btif_av_cb_arr.pending.
  uint8_t bta_handle = 0;
  // Must change together with peer_key, which is why writes go through set_peer_addr and
  // clear_peer_addr. A stale key would let btif_av_bdaddr_to_idx find the block under an address
  // it no longer has.
  BD_ADDR peer_bda = {};
  std::atomic<uint64_t> peer_key{0};  // peer_bda, for the stack task's lookup
  // The address was written only by the allocation for an AVRCP channel, so
  // the block is no A2DP peer yet.
  bool peer_from_rc_alloc = false;
  // Doubles as the mark of an initialised block: btif_av_init skips blocks that have one,
  // btif_av_handle_event dispatches nothing to blocks without one, and the shutdown sets it back
  // to null.
  btif_sm_handle_t sm_handle = nullptr;
  std::atomic<int> state{BTIF_AV_STATE_IDLE};  // the machine's state, published
  uint8_t flags = 0;
  uint8_t edr = 0;
  uint8_t peer_sep = kPeerSource;
  // 1 from entering STARTED until a SUSPEND event or the exit from STARTED. other_streaming picks
  // the next block to be heard by this field, not by the machine's state.
  uint8_t streaming = 0;
  // Sequence number of the last media packet, 0 meaning none yet. The stack task writes it for
  // each packet while the BTIF task resets it when a connection opens or ends, hence the atomic.
  std::atomic<uint16_t> last_seq{0};
  tA2DP_CODEC_INFO codec_info = {};
  // 0 means no configuration is known. btif_av_audio_cfg refuses to set up the decoder unless both
  // this and channel_count are nonzero.
  int32_t sample_rate = 0;
  int32_t channel_count = 0;
  uint8_t rc_handle = BTA_AV_RC_HANDLE_NONE;
  // Filled when an AVRCP channel opens while the block is IDLE. Entering IDLE leaves it alone, so
  // a channel that outlasts the stream can still be matched to its block through rc_key.
  BD_ADDR rc_bda = {};
  std::atomic<uint64_t> rc_key{0};
  // Set up once: the stack task may hold it in its list at any time.
  GKI_TIMER_ENTRY tle_av_open_on_rc = {};
  bool open_timer_armed = false;
};

struct btif_av_cb_arr_t {
  std::atomic<int> count{0};
  btif_av_connect_req_t pending = {};  // uuid 0: empty
  // Delays passing the focus on after the focused stream ends. Its data field carries the index of
  // the block that stopped.
  GKI_TIMER_ENTRY tle_av_resume = {};
  // True from arming the timer until it is stopped or its event has run on the BTIF task. An
  // expiry already handed over when the timer is stopped is recognised by this being false.
  bool resume_pending = false;
};

btif_av_cb_arr_t btif_av_cb_arr;
// A block's index is its identity throughout: it is the machine's user data, the focus value and
// the resume timer's data. Only the first btif_av_cb_arr.count entries are in use.
std::array<btif_av_peer_t, BTIF_AV_MAX_PEERS> btif_av_cbs;
// Index of the block that is heard. The BTIF task decides on it while running, and the stack
// task's media callback compares against it before it queues a packet.
std::atomic<uint8_t> btif_av_current_playing_idx{BTIF_AV_NO_FOCUS};
// Serialises the machines' shutdown between cleanup and its BTIF-task run.
std::mutex btif_av_sm_lock;

// A non-null table also means that the role is registered; sink_set and src_set test nothing else.
// With both roles registered, the shared connection and audio state reports go to the sink table.
std::atomic<const bt_a2dp_callbacks_t *> bt_av_sink_callbacks{nullptr};
std::atomic<const bt_a2dp_callbacks_t *> bt_av_src_callbacks{nullptr};

// Only logs the text with its line number; execution continues after it, so callers still have to
// handle the failed condition themselves.
#define BTIF_AV_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_AV", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// Picks one table, the sink's if registered and otherwise the source's. The choice is made on the
// table, not on the slot: a sink table with a null connection_state_cb logs the assert line and
// does not fall back to the source table.
void call_connection_state(int state, const uint8_t *bd_addr, int reason) {
  const bt_a2dp_callbacks_t *sink = bt_av_sink_callbacks.load();
  const bt_a2dp_callbacks_t *p_cbacks = sink != nullptr ? sink : bt_av_src_callbacks.load();
  const char *table = sink != nullptr ? "bt_av_sink_callbacks" : "bt_av_src_callbacks";
  if (p_cbacks != nullptr && p_cbacks->connection_state_cb != nullptr) {
    BTIF_TRACE_DEBUG("HAL %s->%s", table, "connection_state_cb");
    p_cbacks->connection_state_cb(state, bd_addr, reason);
  } else {
    BTIF_AV_ASSERT_LINE("Callback is NULL");
  }
}

// Chooses the table as call_connection_state does. Whether the peer holds the focus is not added
// here; callers express it by choosing between the plain and the FOCUS variants of the state.
void call_audio_state(int state, const uint8_t *bd_addr) {
  const bt_a2dp_callbacks_t *sink = bt_av_sink_callbacks.load();
  const bt_a2dp_callbacks_t *p_cbacks = sink != nullptr ? sink : bt_av_src_callbacks.load();
  const char *table = sink != nullptr ? "bt_av_sink_callbacks" : "bt_av_src_callbacks";
  if (p_cbacks != nullptr && p_cbacks->audio_state_cb != nullptr) {
    BTIF_TRACE_DEBUG("HAL %s->%s", table, "audio_state_cb");
    p_cbacks->audio_state_cb(state, bd_addr);
  } else {
    BTIF_AV_ASSERT_LINE("Callback is NULL");
  }
}

// Goes to the sink table alone, as sample rate and channel count describe audio this side
// receives. Callers test sink_set first, so a source-only setup does not log the assert line.
void call_audio_config(const uint8_t *bd_addr, int sample_rate, int channel_count) {
  const bt_a2dp_callbacks_t *p_cbacks = bt_av_sink_callbacks.load();
  if (p_cbacks != nullptr && p_cbacks->audio_config_cb != nullptr) {
    BTIF_TRACE_DEBUG("HAL %s->%s", "bt_av_sink_callbacks", "audio_config_cb");
    p_cbacks->audio_config_cb(bd_addr, sample_rate, channel_count);
  } else {
    BTIF_AV_ASSERT_LINE("Callback is NULL");
  }
}

bool sink_set() { return bt_av_sink_callbacks.load() != nullptr; }
bool src_set() { return bt_av_src_callbacks.load() != nullptr; }
int peer_count() { return btif_av_cb_arr.count.load(); }
bool idx_valid(int idx) { return idx >= 0 && idx < peer_count(); }

bool is_focused(int idx) { return btif_av_current_playing_idx.load() == idx; }
// A stored index at or beyond the peer count is treated like no focus at all. Callers use this
// test where the shared media path may be touched because no other block is being heard.
bool is_focused_or_none(int idx) {
  const int cur = btif_av_current_playing_idx.load();
  return cur == idx || cur == BTIF_AV_NO_FOCUS || cur >= peer_count();
}

// Also drops the mark of an AVRCP-only allocation, since whoever sets the address this way has a
// real A2DP peer. Code that wants the mark must therefore set it after this call, as
// btif_av_handle_event does.
void set_peer_addr(btif_av_peer_t &p, const uint8_t *bd_addr) {
  memcpy(p.peer_bda, bd_addr, BD_ADDR_LEN);
  p.peer_key.store(addr_key(bd_addr));
  p.peer_from_rc_alloc = false;
}
void clear_peer_addr(btif_av_peer_t &p) {
  memset(p.peer_bda, 0, BD_ADDR_LEN);
  p.peer_key.store(0);
  p.peer_from_rc_alloc = false;
}
// Stores the array and its key together, for the same reason as set_peer_addr: lookups by address
// match rc_key as well as peer_key.
void set_rc_addr(btif_av_peer_t &p, const uint8_t *bd_addr) {
  memcpy(p.rc_bda, bd_addr, BD_ADDR_LEN);
  p.rc_key.store(addr_key(bd_addr));
}
void clear_rc_addr(btif_av_peer_t &p) {
  memset(p.rc_bda, 0, BD_ADDR_LEN);
  p.rc_key.store(0);
}

// The connect queue moves on for this peer's kind of connection.
void queue_advance_for(const btif_av_peer_t &p, const uint8_t *bd_addr) {
  if (p.peer_sep == kPeerSource && sink_set())
    btif_queue_advance(bd_addr, kUuidSink);
  else if (p.peer_sep == kPeerSink && src_set())
    btif_queue_advance(bd_addr, kUuidSource);
}

// Chooses by the registered role, sink first, and ignores peer_sep. After a failed OPEN peer_sep
// still holds an older value, because only a successful one updates it.
void queue_advance_by_table(const uint8_t *bd_addr) {
  if (sink_set())
    btif_queue_advance(bd_addr, kUuidSink);
  else if (src_set())
    btif_queue_advance(bd_addr, kUuidSource);
}

// Translates the A/V layer's disc_rsn into the status the product sees: 9 becomes
// BT_STATUS_LINK_LOSS, for example. A missing record and reasons without a case both count as
// caused by the remote side.
int reason_of_close(const tBTA_AV *p_av) {
  if (p_av == nullptr) return BT_STATUS_REMOTE_CAUSE;
  switch (p_av->close.disc_rsn) {
    case kCloseLocal:
      return BT_STATUS_LOCAL_CAUSE;
    case kCloseLinkLoss:
      return BT_STATUS_LINK_LOSS;
    case kCloseAuthFailure:
      return BT_STATUS_AUTH_FAILURE;
    default:
      return BT_STATUS_REMOTE_CAUSE;
  }
}

void btif_av_bdaddr_dump() {
  const uint8_t cur = btif_av_current_playing_idx.load();
  for (int i = 0; i < peer_count(); ++i) {
    const btif_av_peer_t &p = btif_av_cbs[i];
    if (addr_is_zero(p.peer_bda)) continue;
    const uint8_t *a = p.peer_bda;
    BTIF_TRACE_DEBUG("connectd index %d (%02X:%02X:%02X:%02X:%02X:%02X).%s", i, a[0], a[1], a[2], a[3], a[4], a[5],
                     i == cur ? " focus" : "");
  }
}

// Stops the entry first, so arming a running timer restarts it with the new time and data. The
// data is written before the start because the expiry handler reads it from the entry.
void timer_start(GKI_TIMER_ENTRY *p_tle, bool *p_armed, uint32_t sec, uintptr_t data) {
  btu_stop_timer(p_tle);
  p_tle->data = data;
  btu_start_timer(p_tle, BTU_TTYPE_USER_FUNC, sec);
  *p_armed = true;
}
void timer_stop(GKI_TIMER_ENTRY *p_tle, bool *p_armed) {
  btu_stop_timer(p_tle);
  *p_armed = false;
}

/* ---- Configuration and focus (BTIF task) ---- */

void btif_av_audio_cfg(int idx) {
  if (!idx_valid(idx)) {
    BTIF_TRACE_ERROR("%s: idx out of bound", __func__);
    return;
  }
  btif_av_peer_t &p = btif_av_cbs[idx];
  // Both values have to be known. The product is told the format before the decoder is reset with
  // the block's stored codec information; with either value at 0 neither happens and only an error
  // is logged.
  if (p.sample_rate != 0 && p.channel_count != 0) {
    if (sink_set()) call_audio_config(p.peer_bda, p.sample_rate, p.channel_count);
    btif_reset_decoder(p.codec_info);
  } else {
    BTIF_TRACE_ERROR("Invalid params sample_rate:%d, chnl_count:%d", p.sample_rate, p.channel_count);
  }
}

// Takes the focus only when nobody has it; a block that starts while another is heard changes
// nothing here. If the block already holds the focus, a running hand-over timer is cancelled, so a
// stream that restarts within the delay stays the one heard.
void btif_av_set_playing_idx(int idx) {
  if (!idx_valid(idx)) {
    BTIF_TRACE_ERROR("%s: idx out of bound", __func__);
    return;
  }
  const int cur = btif_av_current_playing_idx.load();
  if (cur == BTIF_AV_NO_FOCUS || cur >= peer_count()) {
    if (btif_av_cb_arr.resume_pending) timer_stop(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending);
    btif_av_audio_cfg(idx);
    BTA_AvFocus(btif_av_cbs[idx].peer_bda);
    // Stored after the decoder reset, because from this moment the media callback on the stack
    // task queues this block's packets.
    btif_av_current_playing_idx.store(static_cast<uint8_t>(idx));
  } else if (cur == idx) {
    if (btif_av_cb_arr.resume_pending) timer_stop(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending);
  }
}

// Moves the focus without asking who holds it, so callers decide that first and pass a valid
// index. The configuration kept in the block is applied here, since sink_config only stores it
// while another block is heard.
void focus_to(int idx) {
  btif_av_peer_t &p = btif_av_cbs[idx];
  btif_av_current_playing_idx.store(static_cast<uint8_t>(idx));
  BTA_AvFocus(p.peer_bda);
  btif_av_audio_cfg(idx);
  call_audio_state(BTAV_AUDIO_STATE_FOCUS_STARTED, p.peer_bda);
}

// The first streaming block other than the focused one, or -1.
int other_streaming(int cur) {
  for (int i = 0; i < peer_count(); ++i)
    if (i != cur && btif_av_cbs[i].streaming == 1) return i;
  return -1;
}

// Works in two steps. With a timeout it only arms the timer, and only if idx holds the focus. With
// 0 it does the hand-over. For example, block 0 stops while block 1 streams: STARTED's exit calls
// it with 1 second, the timer event then calls it with 0, other_streaming(0) returns 1 and the
// focus moves to block 1.
void btif_av_resume_others(int idx, uint32_t timeout) {
  BTIF_TRACE_DEBUG("%s  idx is %d timeout %d", __func__, idx, static_cast<int>(timeout));
  if (!idx_valid(idx)) {
    BTIF_TRACE_ERROR("%s: idx out of bound", __func__);
    return;
  }
  const int cur = btif_av_current_playing_idx.load();
  // Another block has taken the focus in the meantime, so there is nothing to hand over on behalf
  // of idx.
  if (cur != idx && cur != BTIF_AV_NO_FOCUS) return;
  if (timeout != 0) {
    if (cur == idx)
      timer_start(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending, timeout,
                  static_cast<uintptr_t>(idx));
    return;
  }
  // The focused block is streaming again, so it keeps the focus.
  if (cur < peer_count() && btif_av_cbs[cur].streaming) return;
  const int found = other_streaming(cur);
  if (found < 0) {
    // With nobody streaming the focus is given up, which lets the next block that enters STARTED
    // take it through btif_av_set_playing_idx.
    btif_av_current_playing_idx.store(BTIF_AV_NO_FOCUS);
    return;
  }
  btif_av_peer_t &p = btif_av_cbs[found];
  if (btif_av_cb_arr.resume_pending) timer_stop(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending);
  // Undoes the receive flush that a local stop request or the CLOSING state switched on for the
  // block that was heard before.
  if (p.peer_sep == kPeerSource) btif_a2dp_set_rx_flush(false);
  if ((p.flags & kFlagPendingStart) && p.peer_sep == kPeerSink) btif_a2dp_on_started(nullptr, true);
  // STARTED's exit lowered the priority for the block that stopped. The block found here is
  // already in STARTED and will not run that state's entry again, so the priority is raised at
  // this point.
  adjust_priority_a2dp(1);
  focus_to(found);
}

// The configuration is always kept in the block, but the decoder and the product hear of it only
// if the block is focused. For another block it waits until btif_av_audio_cfg applies it on
// gaining the focus, so that it cannot disturb the stream being heard.
void sink_config(int idx, const btif_av_sink_config_req_t *p_req) {
  btif_av_peer_t &p = btif_av_cbs[idx];
  memcpy(p.codec_info, p_req->codec_info, sizeof(p.codec_info));
  p.sample_rate = p_req->sample_rate;
  p.channel_count = p_req->channel_count;
  BTIF_TRACE_DEBUG("BTIF_AV_SINK_CONFIG_REQ_EVT %d %d", p.sample_rate, p.channel_count);
  if (!is_focused(idx)) return;
  btif_reset_decoder(p.codec_info);
  if (p.peer_sep == kPeerSource && sink_set()) call_audio_config(p.peer_bda, p.sample_rate, p.channel_count);
}

// Shared by the states other than IDLE, which has its own handling because a channel may arrive
// there before any A2DP peer. The handle is updated before btif_rc_handler runs. An open does not
// record rc_bda here; a close clears both the address and the handle.
void rc_bookkeeping(btif_av_peer_t &p, btif_sm_event_t event, tBTA_AV *p_av) {
  if (event == BTA_AV_RC_OPEN_EVT) {
    p.rc_handle = p_av->rc_open.rc_handle;
  } else {
    clear_rc_addr(p);
    p.rc_handle = BTA_AV_RC_HANDLE_NONE;
  }
  btif_rc_handler(static_cast<tBTA_AV_EVT>(event), p_av);
}

// The pending-play or AVRCP step after an OPEN, in IDLE and OPENING.
void after_open(btif_av_peer_t &p, const tBTA_AV_OPEN &open) {
  // A sink peer's pending play is settled either way, with success or failure. Towards a source
  // peer, the AVRCP channel is opened only once the stream itself is open.
  if (p.peer_sep == kPeerSink)
    btif_rc_check_handle_pending_play(open.bd_addr, open.status == BTA_AV_SUCCESS);
  else if (p.peer_sep == kPeerSource && open.status == BTA_AV_SUCCESS)
    BTA_AvOpenRc(p.bta_handle);
}

// A disconnect request on an open stream: the stream and the peer's AVRCP
// channel are closed, and DISCONNECTING is reported at once.
void close_request(const btif_av_peer_t &p) {
  BTA_AvClose(p.bta_handle);
  if (p.peer_sep == kPeerSource) BTA_AvCloseRc(p.rc_handle);
  call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTING, p.peer_bda, 0);
}

// Takes over what a successful OPEN says about the peer and reports CONNECTED; the caller changes
// the state afterwards. Setting the address also turns a block allocated for AVRCP into a full
// A2DP peer, and the cleared sequence number keeps the first packet from being compared with an
// old connection's.
void opened_ok(btif_av_peer_t &p, const tBTA_AV_OPEN &open) {
  p.edr = open.edr;
  p.peer_sep = open.sep;
  btif_a2dp_set_peer_sep(open.sep);
  set_peer_addr(p, open.bd_addr);
  p.last_seq.store(0);
  call_connection_state(BTAV_CONNECTION_STATE_CONNECTED, p.peer_bda, 0);
}

// The user data is not a pointer to anything: btif_av_init stores the block's index in it.
int index_of(void *user_data) { return static_cast<int>(reinterpret_cast<intptr_t>(user_data)); }

void log_event(const char *state_fn, btif_sm_event_t event, int idx, bool idle) {
  const char *name = dump_av_sm_event_name(static_cast<int>(event));
  if (idle)
    BTIF_TRACE_DEBUG("%s event:%s flags %x on Index = %d", state_fn, name, btif_av_cbs[idx].flags, idx);
  else
    BTIF_TRACE_DEBUG("%s event:%s flags %x on index = %d", state_fn, name, btif_av_cbs[idx].flags, idx);
}

// The false result tells the state machine that the event was not consumed. Handlers return this
// from their default case.
bool unhandled(const char *state_fn, btif_sm_event_t event) {
  BTIF_TRACE_DEBUG("%s : unhandled event:%s", state_fn, dump_av_sm_event_name(static_cast<int>(event)));
  return false;
}

/* ---- The states ---- */

bool btif_av_state_idle_handler(btif_sm_event_t event, void *p_data, void *user_data) {
  const int idx = index_of(user_data);
  btif_av_peer_t &p = btif_av_cbs[idx];
  auto *p_av = static_cast<tBTA_AV *>(p_data);
  log_event(__func__, event, idx, true);
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      p.state.store(BTIF_AV_STATE_IDLE);
      // With the address gone the block can be allocated again. The AVRCP handle and address are
      // left as they are, because that channel may still be open. Code that needs the peer's
      // address must use or copy it before changing to IDLE.
      clear_peer_addr(p);
      p.flags = 0;
      p.edr = 0;
      p.sample_rate = 0;
      p.channel_count = 0;
      memset(p.codec_info, 0, sizeof(p.codec_info));
      if (is_focused_or_none(idx)) btif_a2dp_on_idle();
      break;
    case BTIF_SM_EXIT_EVT:
      // A configuration the phone sent while the block was IDLE stays.
      if (p.sample_rate == 0 && p.channel_count == 0) {
        // Defaults for a peer whose configuration has not arrived: btif_av_audio_cfg needs nonzero
        // values when the block gets the focus. They apply only if both fields are still 0.
        p.sample_rate = 44100;
        p.channel_count = 2;
      }
      break;
    case BTA_AV_ENABLE_EVT:
      break;
    case BTA_AV_REGISTER_EVT:
      p.bta_handle = p_av->registr.hndl;
      if (btif_av_cb_arr.pending.uuid != 0) {
        BTIF_TRACE_DEBUG("AV: Auto Connect");
        // Emptied before the open is tried, so that the REGISTER events of further blocks do not
        // take the same request again. The target address stays readable for the calls below.
        btif_av_cb_arr.pending.uuid = 0;
        if (BTA_AvReqOpen(btif_av_cb_arr.pending.target_bda, p.bta_handle, true, kSecMask, 0) == BTA_AV_SUCCESS) {
          set_peer_addr(p, btif_av_cb_arr.pending.target_bda);
          btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENING);
        }
      }
      break;
    case BTA_AV_OPEN_EVT: {
      const tBTA_AV_OPEN open = p_av->open;
      if (open.status == BTA_AV_SUCCESS) {
        // An OPEN can arrive in IDLE without a preceding OPENING, and then leads straight to
        // OPENED. CONNECTED is reported without a CONNECTING before it.
        opened_ok(p, open);
        btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENED);
      } else {
        BTIF_TRACE_WARNING("BTA_AV_OPEN_EVT::FAILED status: %d", open.status);
        call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, open.bd_addr, BT_STATUS_SERVICE_FAILURE);
        btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      }
      after_open(p, open);
      queue_advance_by_table(open.bd_addr);
      break;
    }
    case BTA_AV_RC_OPEN_EVT:
      if (p_av->rc_open.status == BTA_AV_SUCCESS) {
        BTIF_TRACE_DEBUG("BTA_AV_RC_OPEN_EVT received w/o AV");
        p.rc_handle = p_av->rc_open.rc_handle;
        set_rc_addr(p, p_av->rc_open.peer_addr);
        // Gives the phone a little time to open A2DP by itself. If the block is still without an
        // A2DP peer on expiry, btif_av_timer_evt issues the connect. The data is the AVRCP handle,
        // not the block's index.
        timer_start(&p.tle_av_open_on_rc, &p.open_timer_armed, kOpenTimerSec, p.rc_handle);
      } else if (p.peer_from_rc_alloc && addr_is_zero(p.rc_bda)) {
        // The block was allocated for this failed channel only: free it.
        clear_peer_addr(p);
      }
      btif_rc_handler(BTA_AV_RC_OPEN_EVT, p_av);
      break;
    case BTA_AV_RC_CLOSE_EVT:
      if (p.open_timer_armed) {
        BTIF_TRACE_DEBUG("BTA_AV_RC_CLOSE_EVT: Stopping AV timer.");
        timer_stop(&p.tle_av_open_on_rc, &p.open_timer_armed);
      }
      // Called while the block still holds the channel's handle and address; both are cleared only
      // after it.
      btif_rc_handler(BTA_AV_RC_CLOSE_EVT, p_av);
      p.rc_handle = BTA_AV_RC_HANDLE_NONE;
      // An address that only the AVRCP channel's allocation wrote goes with
      // the channel.
      if (!addr_is_zero(p.peer_bda) && !p.peer_from_rc_alloc) {
        clear_rc_addr(p);
      } else {
        // Nothing but the AVRCP channel kept this block occupied, so both addresses are cleared
        // and it becomes free. A focus pointing at it is dropped too, as the block may next belong
        // to another phone.
        clear_peer_addr(p);
        clear_rc_addr(p);
        if (is_focused(idx)) btif_av_current_playing_idx.store(BTIF_AV_NO_FOCUS);
      }
      break;
    case BTA_AV_REMOTE_CMD_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btif_rc_handler(static_cast<tBTA_AV_EVT>(event), p_av);
      break;
    case BTA_AV_PENDING_EVT:
      // An incoming connection waits for an answer. The address goes in first because the open
      // below uses it and OPENING's entry reports CONNECTING with it. The uuid follows the
      // registered role, sink first.
      set_peer_addr(p, p_av->pend.bd_addr);
      if (sink_set())
        BTA_AvOpen(p.peer_bda, p.bta_handle, true, kSecMask, kUuidSink);
      else if (src_set())
        BTA_AvOpen(p.peer_bda, p.bta_handle, true, kSecMask, kUuidSource);
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENING);
      break;
    case BTIF_AV_CONNECT_REQ_EVT: {
      const auto *p_req = static_cast<const btif_av_connect_req_t *>(p_data);
      if (p.bta_handle == 0) {
        // No stream is registered yet, so the request is parked for the REGISTER event. There is
        // one slot: a later request replaces an earlier one.
        btif_av_cb_arr.pending = *p_req;
        break;
      }
      if (BTA_AvReqOpen(p_req->target_bda, p.bta_handle, true, kSecMask, p_req->uuid) == BTA_AV_SUCCESS) {
        set_peer_addr(p, p_req->target_bda);
        btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENING);
      } else {
        // The A/V layer refused the request at once. The product gets BUSY, and the address
        // written when the block was allocated is removed so that the block is free again.
        call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, p_req->target_bda, BT_STATUS_BUSY);
        clear_peer_addr(p);
      }
      break;
    }
    case BTIF_AV_DISCONNECT_REQ_EVT: {
      const auto *bd_addr = static_cast<const uint8_t *>(p_data);
      // There is no stream to close in IDLE, so the request only concerns the connect queue. Which
      // of the queue's two kinds is meant follows from peer_sep and the registered role.
      if (p.peer_sep == kPeerSource && sink_set())
        btif_queue_skip_advance(bd_addr, kUuidSink);
      else if (p.peer_sep == kPeerSink && src_set())
        btif_queue_skip_advance(bd_addr, kUuidSource);
      break;
    }
    case BTIF_AV_SINK_CONFIG_REQ_EVT:
      sink_config(idx, static_cast<const btif_av_sink_config_req_t *>(p_data));
      break;
    default:
      return unhandled(__func__, event);
  }
  return true;
}

bool btif_av_state_opening_handler(btif_sm_event_t event, void *p_data, void *user_data) {
  const int idx = index_of(user_data);
  btif_av_peer_t &p = btif_av_cbs[idx];
  auto *p_av = static_cast<tBTA_AV *>(p_data);
  log_event(__func__, event, idx, false);
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      p.state.store(BTIF_AV_STATE_OPENING);
      // Both ways into this state, an incoming PENDING and an own connect request, set the peer
      // address before the change, so it is valid for this report.
      call_connection_state(BTAV_CONNECTION_STATE_CONNECTING, p.peer_bda, 0);
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    case BTA_AV_OPEN_EVT: {
      const tBTA_AV_OPEN open = p_av->open;
      BTIF_TRACE_DEBUG("status:%d", open.status);
      if (open.status == BTA_AV_SUCCESS) {
        opened_ok(p, open);
      } else if (open.status == kOpenStatusNoRecord) {
        BTIF_TRACE_WARNING("BTA_AV_OPEN_EVT::FAILED status: %d", open.status);
        // Read once into a local, so that the null tests and the call below work on the same
        // table.
        const bt_adapter_callbacks_t *p_hal = __atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE);
        if (p_hal != nullptr && p_hal->acl_state_changed_cb != nullptr) {
          BD_ADDR bda;
          // The event copy is const, so the callback is given an address array of its own.
          memcpy(bda, open.bd_addr, BD_ADDR_LEN);
          p_hal->acl_state_changed_cb(BT_STATUS_SUCCESS, bda, BT_ACL_STATE_PAGESCAN_TOUT);
        } else {
          BTIF_AV_ASSERT_LINE("Callback is NULL");
        }
        call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, open.bd_addr, BT_STATUS_RMT_DEV_DOWN);
      } else {
        BTIF_TRACE_WARNING("BTA_AV_OPEN_EVT::FAILED status: %d", open.status);
        call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, open.bd_addr, BT_STATUS_SERVICE_FAILURE);
      }
      p.last_seq.store(0);
      btif_sm_change_state(p.sm_handle, open.status == BTA_AV_SUCCESS ? BTIF_AV_STATE_OPENED : BTIF_AV_STATE_IDLE);
      // Runs after the state change, so the AVRCP open or the pending play starts from a block
      // that is already OPENED, or back in IDLE after a failure.
      after_open(p, open);
      if (open.status == kOpenStatusNoRecord)
        btif_queue_skip_advance(open.bd_addr, 0);
      else
        queue_advance_by_table(open.bd_addr);
      break;
    }
    case BTA_AV_CLOSE_EVT: {
      if (is_focused_or_none(idx)) btif_a2dp_on_stopped(nullptr);
      BD_ADDR held;
      // Entering IDLE clears peer_bda, but the queue needs the address after the state change.
      memcpy(held, p.peer_bda, BD_ADDR_LEN);
      call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, held, reason_of_close(p_av));
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      queue_advance_for(p, held);
      break;
    }
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
      rc_bookkeeping(p, event, p_av);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT:
    case BTA_AV_RC_BROWSE_CLOSE_EVT:
    case BTA_AV_REMOTE_CMD_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btif_rc_handler(static_cast<tBTA_AV_EVT>(event), p_av);
      break;
    case BTA_AV_PENDING_EVT:
      // Another phone's request is refused by disconnecting that phone, because this block is
      // already busy with its own peer. A request from the same phone needs no answer, as its
      // connection is being set up already.
      if (memcmp(p_av->pend.bd_addr, p.peer_bda, BD_ADDR_LEN) != 0) {
        BTIF_TRACE_DEBUG("%s: Moved from idle by outgoing Connection request", __func__);
        BTA_AvDisconnect(p_av->pend.bd_addr);
      } else {
        BTIF_TRACE_DEBUG("%s: Same device moved to Opening state,ignore Pending Req", __func__);
      }
      break;
    case BTA_AV_REJECT_EVT:
      BTIF_TRACE_DEBUG(" Received  BTA_AV_REJECT_EVT ");
      call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, p.peer_bda, BT_STATUS_SERVICE_FAILURE);
      p.last_seq.store(0);
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      break;
    case BTIF_AV_CONNECT_REQ_EVT: {
      const auto *p_req = static_cast<const btif_av_connect_req_t *>(p_data);
      if (memcmp(p_req->target_bda, p.peer_bda, BD_ADDR_LEN) != 0)
        BTIF_TRACE_DEBUG("%s: Moved from idle by Incoming Connection request", __func__);
      else
        BTIF_TRACE_DEBUG("%s: Same device moved to Opening state,ignore Connect Req", __func__);
      // No second open is issued in this state. The queue is still advanced, or the request would
      // keep its place there although nothing further will come of it.
      queue_advance_for(p, p_req->target_bda);
      break;
    }
    case BTIF_AV_DISCONNECT_REQ_EVT:
      // The open being set up is closed; its CLOSE (or failed OPEN) reports
      // the end as in this state.
      BTA_AvClose(p.bta_handle);
      break;
    case BTIF_AV_SINK_CONFIG_REQ_EVT:
      sink_config(idx, static_cast<const btif_av_sink_config_req_t *>(p_data));
      break;
    default:
      return unhandled(__func__, event);
  }
  return true;
}

// START in OPENED, unless it is a start while suspending.
bool opened_start(int idx, btif_av_peer_t &p, tBTA_AV *p_av) {
  // A start that failed leaves the block in OPENED also out of focus: a
  // block taken to STARTED would be reported started and get the focus at
  // the next hand-over, with no stream behind it.
  if (p_av->start.status != BTA_AV_SUCCESS && !is_focused_or_none(idx)) return false;
  if (!(p.flags & kFlagPendingStart)) {
    if (p.peer_sep == kPeerSink) {
      BTIF_TRACE_DEBUG("%s: trigger suspend as remote initiated!!", __func__);
      btif_dispatch_sm_event(BTIF_AV_SUSPEND_STREAM_REQ_EVT, p.peer_bda, BD_ADDR_LEN);
    } else if (!is_focused_or_none(idx)) {
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_STARTED);
      return true;
    }
  }
  if (p.peer_sep == kPeerSink || (p.flags & kFlagPendingStart)) {
    if (!is_focused_or_none(idx)) {
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_STARTED);
      return true;
    }
    if (p.peer_sep == kPeerSink && btif_a2dp_on_started(&p_av->start, (p.flags & kFlagPendingStart) != 0))
      p.flags &= static_cast<uint8_t>(~kFlagPendingStart);
  }
  if (p_av->start.status != BTA_AV_SUCCESS) return false;
  if (p.peer_sep == kPeerSource) btif_a2dp_set_rx_flush(false);
  if ((p.flags & kFlagPendingStart) && p.peer_sep == kPeerSink) btif_a2dp_on_started(nullptr, true);
  btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_STARTED);
  return true;
}

bool btif_av_state_opened_handler(btif_sm_event_t event, void *p_data, void *user_data) {
  const int idx = index_of(user_data);
  btif_av_peer_t &p = btif_av_cbs[idx];
  auto *p_av = static_cast<tBTA_AV *>(p_data);
  log_event(__func__, event, idx, false);
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      p.state.store(BTIF_AV_STATE_OPENED);
      // Whatever start or stop led here is finished, so neither may influence the next START.
      p.flags &= static_cast<uint8_t>(~(kFlagPendingStart | kFlagPendingStop));
      break;
    case BTIF_SM_EXIT_EVT:
      p.flags &= static_cast<uint8_t>(~kFlagPendingStart);
      break;
    case BTA_AV_CLOSE_EVT:
      if (is_focused_or_none(idx)) btif_a2dp_on_stopped(nullptr);
      // Someone is still waiting for the start, so it is answered as failed. This has to come
      // before the change to IDLE, where the flags are wiped.
      if (p.flags & kFlagPendingStart) btif_a2dp_ack_fail();
      call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, p.peer_bda, reason_of_close(p_av));
      p.last_seq.store(0);
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      break;
    case BTA_AV_START_EVT:
      BTIF_TRACE_DEBUG("BTA_AV_START_EVT status %d, suspending %d, init %d", p_av->start.status,
                       p_av->start.suspending, p_av->start.initiator);
      // The stream is already being suspended again, so this start is consumed without leaving
      // OPENED.
      if (p_av->start.status == BTA_AV_SUCCESS && p_av->start.suspending) return true;
      return opened_start(idx, p, p_av);
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
      rc_bookkeeping(p, event, p_av);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT:
    case BTA_AV_RC_BROWSE_CLOSE_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btif_rc_handler(static_cast<tBTA_AV_EVT>(event), p_av);
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      // PLAY from the remote ends the suspension it caused. The command itself is still passed on
      // below.
      if ((p.flags & kFlagRemoteSuspend) && p_av->remote_cmd.rc_id == kRcPlay) {
        BTIF_TRACE_DEBUG("%s: Resetting remote suspend flag on RC PLAY", __func__);
        p.flags &= static_cast<uint8_t>(~kFlagRemoteSuspend);
      }
      btif_rc_handler(BTA_AV_REMOTE_CMD_EVT, p_av);
      break;
    case BTA_AV_RECONFIG_EVT:
      // A reconfiguration matters only as a step of a local start: on success the stream is
      // started, on failure the waiting start is answered and its flag dropped.
      if (!(p.flags & kFlagPendingStart)) break;
      if (p_av->reconfig.status != BTA_AV_SUCCESS) {
        p.flags &= static_cast<uint8_t>(~kFlagPendingStart);
        btif_a2dp_ack_fail();
      } else {
        BTIF_TRACE_DEBUG("reconfig done BTA_AVstart()");
        BTA_AvStart();
      }
      break;
    case BTIF_AV_CONNECT_REQ_EVT: {
      const auto *p_req = static_cast<const btif_av_connect_req_t *>(p_data);
      if (memcmp(p_req->target_bda, p.peer_bda, BD_ADDR_LEN) != 0)
        BTIF_TRACE_DEBUG("%s: Moved to opened by Other Incoming Conn req", __func__);
      else
        BTIF_TRACE_DEBUG("%s: Ignore BTIF_AV_CONNECT_REQ_EVT for same device", __func__);
      queue_advance_for(p, p_req->target_bda);
      break;
    }
    case BTIF_AV_DISCONNECT_REQ_EVT:
      // The state stays until the CLOSE comes.
      close_request(p);
      p.last_seq.store(0);
      break;
    case BTIF_AV_START_STREAM_REQ_EVT:
      // The codec has to be set up before the start, since this side produces the audio for a sink
      // peer. The pending flag may follow BTA_AvStart because the START event is handled on this
      // same task, after this handler has returned.
      if (p.peer_sep == kPeerSink) btif_a2dp_setup_codec();
      BTA_AvStart();
      p.flags |= kFlagPendingStart;
      break;
    case BTIF_AV_SINK_CONFIG_REQ_EVT:
      sink_config(idx, static_cast<const btif_av_sink_config_req_t *>(p_data));
      break;
    default:
      return unhandled(__func__, event);
  }
  return true;
}

bool btif_av_state_started_handler(btif_sm_event_t event, void *p_data, void *user_data) {
  const int idx = index_of(user_data);
  btif_av_peer_t &p = btif_av_cbs[idx];
  auto *p_av = static_cast<tBTA_AV *>(p_data);
  log_event(__func__, event, idx, false);
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      p.state.store(BTIF_AV_STATE_STARTED);
      p.streaming = 1;
      p.flags &= static_cast<uint8_t>(~kFlagRemoteSuspend);
      // Tries to take the focus and may leave it with another block. The test that follows
      // therefore looks at the outcome and picks FOCUS_STARTED for a stream that is heard, STARTED
      // for one that runs unheard.
      btif_av_set_playing_idx(idx);
      if (is_focused(idx)) {
        adjust_priority_a2dp(1);
        call_audio_state(BTAV_AUDIO_STATE_FOCUS_STARTED, p.peer_bda);
      } else {
        call_audio_state(BTAV_AUDIO_STATE_STARTED, p.peer_bda);
      }
      BTIF_TRACE_DEBUG("BTIF_SM_ENTER_EVT: current_playing_idx=%d", btif_av_current_playing_idx.load());
      break;
    case BTIF_SM_EXIT_EVT:
      // Arms the hand-over timer but leaves the focus with this block for now. A phone that pauses
      // and resumes within the second cancels the timer on re-entry and is not replaced by another
      // stream.
      btif_av_resume_others(idx, kResumeTimerSec);
      p.streaming = 0;
      if (is_focused_or_none(idx)) adjust_priority_a2dp(0);
      break;
    case BTA_AV_CLOSE_EVT:
      // The audio and connection reports below all come before the change to IDLE, because they
      // need peer_bda and whether this block is focused.
      p.flags |= kFlagPendingStop;
      if (is_focused(idx)) {
        btif_a2dp_on_stopped(nullptr);
        call_audio_state(BTAV_AUDIO_STATE_FOCUS_STOPPED, p.peer_bda);
      } else {
        call_audio_state(BTAV_AUDIO_STATE_STOPPED, p.peer_bda);
      }
      call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, p.peer_bda, reason_of_close(p_av));
      p.last_seq.store(0);
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      break;
    case BTA_AV_STOP_EVT:
      p.flags |= kFlagPendingStop;
      if (is_focused(idx)) {
        btif_a2dp_on_stopped(&p_av->stop);
        call_audio_state(BTAV_AUDIO_STATE_FOCUS_STOPPED, p.peer_bda);
      } else {
        call_audio_state(BTAV_AUDIO_STATE_STOPPED, p.peer_bda);
      }
      // A failed stop leaves the machine in STARTED, although the stop has been reported above.
      if (p_av->stop.status == BTA_AV_SUCCESS) btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENED);
      break;
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
      rc_bookkeeping(p, event, p_av);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT:
    case BTA_AV_RC_BROWSE_CLOSE_EVT:
    case BTA_AV_REMOTE_CMD_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btif_rc_handler(static_cast<tBTA_AV_EVT>(event), p_av);
      break;
    case BTA_AV_SUSPEND_EVT: {
      BTIF_TRACE_DEBUG("BTA_AV_SUSPEND_EVT status %d, init %d", p_av->suspend.status, p_av->suspend.initiator);
      p.streaming = 0;
      const bool focused = is_focused(idx);
      if (focused) btif_a2dp_on_suspended(&p_av->suspend);
      // The suspend did not take place, so the block stays in STARTED. The transmit flush switched
      // on by the suspend request is lifted again for a sink peer, so that its audio can go on.
      if (p_av->suspend.status != BTA_AV_SUCCESS) {
        p.flags &= static_cast<uint8_t>(~kFlagLocalSuspendPending);
        if (p.peer_sep == kPeerSink) btif_a2dp_set_tx_flush(false);
        return false;
      }
      if (p_av->suspend.initiator) {
        call_audio_state(focused ? BTAV_AUDIO_STATE_FOCUS_STOPPED : BTAV_AUDIO_STATE_STOPPED, p.peer_bda);
      } else {
        // A suspend that the peer initiated while a local one was pending is not held against the
        // peer, so the remote flag stays clear. The audio state reported is the remote variant in
        // both cases.
        if (!(p.flags & kFlagLocalSuspendPending)) p.flags |= kFlagRemoteSuspend;
        call_audio_state(focused ? BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND : BTAV_AUDIO_STATE_REMOTE_SUSPEND, p.peer_bda);
      }
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_OPENED);
      p.flags &= static_cast<uint8_t>(~kFlagLocalSuspendPending);
      break;
    }
    case BTIF_AV_DISCONNECT_REQ_EVT:
      close_request(p);
      // Unlike OPENED, which stays as it is until the CLOSE, a running stream moves to CLOSING at
      // once, whose entry flushes the audio still on its way.
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_CLOSING);
      break;
    case BTIF_AV_START_STREAM_REQ_EVT:
      // The stream is already running, so the request is acknowledged right away without another
      // BTA_AvStart.
      if (is_focused(idx) && p.peer_sep == kPeerSink) btif_a2dp_on_started(nullptr, true);
      break;
    case BTIF_AV_STOP_STREAM_REQ_EVT:
    case BTIF_AV_SUSPEND_STREAM_REQ_EVT:
      // Stop and suspend are treated alike. The flags record that the coming SUSPEND is of local
      // origin, which keeps that event from setting the remote flag.
      p.flags &= static_cast<uint8_t>(~kFlagRemoteSuspend);
      p.flags |= kFlagLocalSuspendPending;
      // The media path is shared, so it is touched only for the block that is heard. Towards a
      // sink peer just the transmit flush is set and the stop follows with the STOP or SUSPEND
      // event; towards a source peer reception is flushed and stopped immediately.
      if (is_focused(idx)) {
        if (p.peer_sep == kPeerSink) {
          btif_a2dp_set_tx_flush(true);
        } else {
          btif_a2dp_set_rx_flush(true);
          btif_a2dp_on_stopped(nullptr);
        }
      }
      BTA_AvStop(true);
      break;
    default:
      return unhandled(__func__, event);
  }
  return true;
}

void closing_flush(int idx, const btif_av_peer_t &p) {
  // While another block is heard, flushing would cut off that block's audio. Otherwise the
  // direction follows the peer: transmit for a sink, receive for a source.
  if (!is_focused_or_none(idx)) return;
  if (p.peer_sep == kPeerSink)
    btif_a2dp_set_tx_flush(true);
  else
    btif_a2dp_set_rx_flush(true);
}

bool btif_av_state_closing_handler(btif_sm_event_t event, void *p_data, void *user_data) {
  const int idx = index_of(user_data);
  btif_av_peer_t &p = btif_av_cbs[idx];
  auto *p_av = static_cast<tBTA_AV *>(p_data);
  log_event(__func__, event, idx, false);
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      p.state.store(BTIF_AV_STATE_CLOSING);
      closing_flush(idx, p);
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    case BTA_AV_CLOSE_EVT:
      call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, p.peer_bda, reason_of_close(p_av));
      p.last_seq.store(0);
      btif_sm_change_state(p.sm_handle, BTIF_AV_STATE_IDLE);
      break;
    case BTA_AV_STOP_EVT:
    case BTIF_AV_STOP_STREAM_REQ_EVT:
      // Only the audio side is wound up here. The state stays CLOSING until the CLOSE event, which
      // reports DISCONNECTED.
      if (is_focused_or_none(idx)) {
        closing_flush(idx, p);
        btif_a2dp_on_stopped(nullptr);
      }
      call_audio_state(BTAV_AUDIO_STATE_STOPPED, p.peer_bda);
      break;
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
      rc_bookkeeping(p, event, p_av);
      break;
    default:
      return unhandled(__func__, event);
  }
  return true;
}

// Position in this table is the state's number, so the order must stay that of the BTIF_AV_STATE
// constants; dump_av_sm_state_name lists its names in the same order.
const btif_sm_handler_fn btif_av_state_handlers[] = {
    btif_av_state_idle_handler,    btif_av_state_opening_handler, btif_av_state_opened_handler,
    btif_av_state_started_handler, btif_av_state_closing_handler,
};

/* ---- Timers: expiry on the stack task, the work on the BTIF task ---- */

enum : uint16_t { kOpenTimerFired = 0, kResumeTimerFired = 1 };

void btif_av_timer_evt(uint16_t event, char *p_param) {
  uintptr_t data;
  // The parameter arrives as a plain character buffer, so the value is copied out rather than read
  // through a cast pointer.
  memcpy(&data, p_param, sizeof(data));
  if (event == kResumeTimerFired) {
    if (!btif_av_cb_arr.resume_pending) return;  // stopped after it fired
    btif_av_cb_arr.resume_pending = false;
    // A timeout of 0 selects the hand-over itself instead of arming the timer again.
    btif_av_resume_others(static_cast<int>(data), 0);
    return;
  }
  // The AVRCP channel may have closed since the timer was armed. The handle then belongs to no
  // block, the lookup gives -1 and no connect is issued.
  const int idx = btif_rc_handle_to_idx(static_cast<uint8_t>(data), false);
  if (idx >= 0) btif_av_cbs[idx].open_timer_armed = false;
  // Only a block still in IDLE with an AVRCP peer gets its A2DP connect; the
  // address the AVRCP channel's allocation wrote does not count as a peer.
  if (idx >= 0 && btif_av_cbs[idx].state.load() == BTIF_AV_STATE_IDLE && !addr_is_zero(btif_av_cbs[idx].rc_bda) &&
      (addr_is_zero(btif_av_cbs[idx].peer_bda) || btif_av_cbs[idx].peer_from_rc_alloc)) {
    BTIF_TRACE_DEBUG("%s Issuing connect to the remote RC peer", __func__);
    btif_av_connect_req_t req = {};
    memcpy(req.target_bda, btif_av_cbs[idx].rc_bda, BD_ADDR_LEN);
    req.uuid = sink_set() ? kUuidSink : kUuidSource;
    // Takes the ordinary connect path. The lookup there also matches rc_key, so it finds this same
    // block and does not allocate a second one for the phone.
    btif_av_handle_event(BTIF_AV_CONNECT_REQ_EVT, reinterpret_cast<char *>(&req));
  } else {
    BTIF_TRACE_DEBUG("%s No connected RC peers", __func__);
  }
}

// Runs on the stack task and does not look at any block; the handle is just carried over to
// btif_av_timer_evt on the BTIF task, where the blocks may be read and changed.
void btif_initiate_av_open_tmr_hdlr(GKI_TIMER_ENTRY *p_tle) {
  uintptr_t data = p_tle->data;
  btif_transfer_context(btif_av_timer_evt, kOpenTimerFired, reinterpret_cast<char *>(&data), sizeof(data), nullptr);
}

void btif_av_resume_tmr_hdlr(GKI_TIMER_ENTRY *p_tle) {
  uintptr_t data = p_tle->data;
  btif_transfer_context(btif_av_timer_evt, kResumeTimerFired, reinterpret_cast<char *>(&data), sizeof(data),
                        nullptr);
}

void setup_timer(GKI_TIMER_ENTRY *p_tle, tBTU_TIMER_FUNC func) {
  // A nonzero param is the sign that the entry was set up in an earlier init. The field holds the
  // address of the function to call on expiry.
  if (p_tle->param != 0) return;  // set up once
  p_tle->param = reinterpret_cast<uintptr_t>(func);
}

/* ---- Init and cleanup ---- */

void reset_block(btif_av_peer_t &p) {
  p.bta_handle = 0;
  clear_peer_addr(p);
  p.state.store(BTIF_AV_STATE_IDLE);
  p.flags = 0;
  p.edr = 0;
  p.peer_sep = kPeerSource;
  p.streaming = 0;
  p.last_seq.store(0);
  memset(p.codec_info, 0, sizeof(p.codec_info));
  p.sample_rate = 0;
  p.channel_count = 0;
  p.rc_handle = BTA_AV_RC_HANDLE_NONE;
  clear_rc_addr(p);
  // The timer entry itself is not cleared, since the stack task may still have it in its list; a
  // running timer is only stopped.
  if (p.open_timer_armed) timer_stop(&p.tle_av_open_on_rc, &p.open_timer_armed);
}

bt_status_code_t btif_av_init(uint8_t service_id, int count) {
  // Block 0 having a machine means that initialisation was done before. The DONE result makes
  // init_common return without storing the caller's table.
  if (btif_av_cbs[0].sm_handle != nullptr) return BT_STATUS_DONE;
  // Comes first, so that a failure returns before any block or the peer count has been changed.
  if (btif_a2dp_start_media_task() != 0) return BT_STATUS_FAIL;
  // Has to be set before the service is enabled, because the sink's service hook registers one
  // stream for each counted block.
  btif_av_cb_arr.count.store(count);
  btif_av_current_playing_idx.store(BTIF_AV_NO_FOCUS);
  for (int i = 0; i < count; ++i) {
    btif_av_peer_t &p = btif_av_cbs[i];
    if (p.sm_handle != nullptr) continue;
    setup_timer(&p.tle_av_open_on_rc, btif_initiate_av_open_tmr_hdlr);
    reset_block(p);
    // The block's index is passed as user data; index_of turns it back into a number in the
    // handlers.
    p.sm_handle = btif_sm_init(btif_av_state_handlers, BTIF_AV_STATE_IDLE, reinterpret_cast<void *>(intptr_t{i}));
  }
  setup_timer(&btif_av_cb_arr.tle_av_resume, btif_av_resume_tmr_hdlr);
  if (btif_av_cb_arr.resume_pending) timer_stop(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending);
  btif_av_cb_arr.pending = {};
  btif_enable_service(service_id);
  btif_a2dp_on_init();
  return BT_STATUS_SUCCESS;
}

// Shuts the machines down; on the BTIF task, where they run.
void btif_av_shutdown_machines() {
  // Normally runs on the BTIF task, but cleanup runs it on its own thread when that task does not
  // answer in time. The lock keeps the two apart, and the run that comes second finds null handles
  // and skips the blocks.
  std::lock_guard<std::mutex> lock(btif_av_sm_lock);
  // Walks the whole array rather than the current peer count; blocks without a machine are
  // skipped.
  for (btif_av_peer_t &p : btif_av_cbs) {
    if (p.sm_handle == nullptr) continue;
    if (p.open_timer_armed) timer_stop(&p.tle_av_open_on_rc, &p.open_timer_armed);
    btif_sm_shutdown(p.sm_handle);
    p.sm_handle = nullptr;
    p.state.store(BTIF_AV_STATE_IDLE);
  }
  if (btif_av_cb_arr.resume_pending) timer_stop(&btif_av_cb_arr.tle_av_resume, &btif_av_cb_arr.resume_pending);
  btif_av_current_playing_idx.store(BTIF_AV_NO_FOCUS);
}

void btif_av_shutdown_evt(uint16_t, char *p_param) {
  std::promise<void> *p_done;
  // The parameter holds the pointer to the promise, not the promise itself. It is fulfilled after
  // the machines are gone, since cleanup returns as soon as it sees that.
  memcpy(&p_done, p_param, sizeof(p_done));
  btif_av_shutdown_machines();
  p_done->set_value();
}

// Event 30 stops the media task and the service goes; the machines are shut
// down behind them on the BTIF task, and the caller waits for that, so that
// an init right after finds them gone.
void cleanup(uint8_t service_id) {
  btif_transfer_context(btif_av_handle_event, BTIF_AV_CLEANUP_REQ_EVT, nullptr, 0, nullptr);
  btif_disable_service(service_id);
  // Waiting here would block the very task that has to run the shutdown, so on the BTIF task it is
  // done directly.
  if (GKI_get_taskid() == BTIF_TASK) {
    btif_av_shutdown_machines();
    return;
  }
  // Kept on the heap because it may have to outlive this call, when the wait ends before the
  // shutdown event has run.
  auto done = std::make_unique<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::promise<void> *p_done = done.get();
  if (btif_transfer_context(btif_av_shutdown_evt, 0, reinterpret_cast<char *>(&p_done), sizeof(p_done), nullptr) ==
          BT_STATUS_SUCCESS &&
      finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
    return;
  // No BTIF task answered: shut them down here. The late hand-over then
  // still finds its promise.
  BTIF_TRACE_WARNING("%s: BTIF task did not answer", __func__);
  btif_av_shutdown_machines();
  done.release();
}

// Needs a registered role and a machine in the last counted block. btif_av_init fills the blocks
// in ascending order, so the last one being ready implies the ones before it.
bool btif_av_initialised() {
  if (!sink_set() && !src_set()) return false;
  const int count = peer_count();
  return count >= 1 && btif_av_cbs[count - 1].sm_handle != nullptr;
}

// Contains a return, so it leaves the function that uses it, which must be one that returns a
// status code.
#define CHECK_BTAV_INIT()                                    \
  do {                                                       \
    if (!btif_av_initialised()) {                            \
      BTIF_TRACE_WARNING("%s: BTAV not initialized", __func__); \
      return BT_STATUS_NOT_READY;                            \
    }                                                        \
  } while (0)

/* ---- The interface's slots ---- */

int connect_int(BD_ADDR bd_addr, uint16_t uuid, bool skip) {
  // The queue asks for this request to be dropped. The product still gets its DISCONNECTED, with
  // LOCAL_CANCEL as the reason, because it is owed an end to the connect it asked for.
  if (skip) {
    BTIF_TRACE_EVENT("AV %s skip connect", __func__);
    call_connection_state(BTAV_CONNECTION_STATE_DISCONNECTED, bd_addr, BT_STATUS_LOCAL_CANCEL);
    return BT_STATUS_SUCCESS;
  }
  if (btif_av_cbs[0].bta_handle == 0) {
    btif_queue_advance(bd_addr, uuid);
    return BT_STATUS_SUCCESS;
  }
  // The phone is already known, by its A2DP address or by its AVRCP channel. No new request is
  // made and the queue goes on.
  if (btif_av_bdaddr_to_idx(bd_addr, true) >= 0) {
    btif_queue_advance(bd_addr, uuid);
    return BT_STATUS_DONE;
  }
  const int idx = btif_av_alloc_idx(bd_addr);
  if (idx >= 0) {
    btif_av_connect_req_t req = {};
    memcpy(req.target_bda, bd_addr, BD_ADDR_LEN);
    req.uuid = uuid;
    // Goes straight to the block's machine: the block was allocated just above, so the lookup in
    // btif_av_handle_event is not needed.
    btif_sm_dispatch(btif_av_cbs[idx].sm_handle, BTIF_AV_CONNECT_REQ_EVT, &req);
    return BT_STATUS_SUCCESS;
  }
  btif_queue_advance(bd_addr, uuid);
  // All blocks are taken. The table is chosen by uuid, so BUSY goes to the role that asked, unlike
  // in call_connection_state, which prefers the sink.
  const bt_a2dp_callbacks_t *p_cbacks = uuid == kUuidSink ? bt_av_sink_callbacks.load() : bt_av_src_callbacks.load();
  if (p_cbacks != nullptr && p_cbacks->connection_state_cb != nullptr)
    p_cbacks->connection_state_cb(BTAV_CONNECTION_STATE_DISCONNECTED, bd_addr, BT_STATUS_BUSY);
  else
    BTIF_AV_ASSERT_LINE("Callback is NULL");
  return BT_STATUS_BUSY;
}

int init_common(const bt_a2dp_callbacks_t *callbacks, int max_peers, uint8_t service_id,
                std::atomic<const bt_a2dp_callbacks_t *> &mine, std::atomic<const bt_a2dp_callbacks_t *> &other) {
  // The blocks are a fixed array: a larger count would run past it.
  if (max_peers < 1 || max_peers > BTIF_AV_MAX_PEERS) {
    BTIF_TRACE_ERROR("%s: peer count %d outside 1..%d", __func__, max_peers, BTIF_AV_MAX_PEERS);
    return BT_STATUS_PARM_INVALID;
  }
  // The first role to arrive sets up the blocks and machines. A second role finds the other table
  // registered, shares what is there and keeps the peer count of the first.
  if (other.load() == nullptr) {
    const bt_status_code_t status = btif_av_init(service_id, max_peers);
    if (status != BT_STATUS_SUCCESS) return status;
  }
  // Stored last: a failed initialisation leaves the role unregistered, and CHECK_BTAV_INIT keeps
  // refusing calls.
  mine.store(callbacks);
  return BT_STATUS_SUCCESS;
}

int init_sink(const bt_a2dp_callbacks_t *callbacks, int max_peers) {
  BTIF_TRACE_EVENT("%s", __func__);
  return init_common(callbacks, max_peers, kServiceSink, bt_av_sink_callbacks, bt_av_src_callbacks);
}

int init_src(const bt_a2dp_callbacks_t *callbacks, int max_peers) {
  BTIF_TRACE_EVENT("%s", __func__);
  return init_common(callbacks, max_peers, kServiceSource, bt_av_src_callbacks, bt_av_sink_callbacks);
}

int sink_connect_src(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  CHECK_BTAV_INIT();
  // The connect is not made here. The queue is given connect_int to call for the request, and
  // through its skip argument can also have it cancelled.
  return btif_queue_connect(kUuidSink, bd_addr, connect_int);
}

int src_connect_sink(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  CHECK_BTAV_INIT();
  return btif_queue_connect(kUuidSource, bd_addr, connect_int);
}

int disconnect(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  CHECK_BTAV_INIT();
  // The address is handed to the BTIF task, where the block is looked up and its state decides
  // what the disconnect means. The returned status covers the hand-over, not the disconnect
  // itself.
  return btif_transfer_context(btif_av_handle_event, BTIF_AV_DISCONNECT_REQ_EVT,
                               reinterpret_cast<char *>(const_cast<uint8_t *>(bd_addr)), BD_ADDR_LEN, nullptr);
}

void cleanup_sink() {
  BTIF_TRACE_EVENT("%s", __func__);
  // The exchange takes the table away and tells whether there was one, so a repeated cleanup ends
  // here. The shared machines are shut down only when the other role is not registered either.
  if (bt_av_sink_callbacks.exchange(nullptr) == nullptr) return;
  if (!src_set()) cleanup(kServiceSink);
}

void cleanup_src() {
  BTIF_TRACE_EVENT("%s", __func__);
  if (bt_av_src_callbacks.exchange(nullptr) == nullptr) return;
  if (!sink_set()) cleanup(kServiceSource);
}

// The focus request's work, on the BTIF task where the focus is written.
int setfocus_int(const uint8_t *bd_addr, int on) {
  const int idx = btif_av_bdaddr_to_idx(bd_addr, false);
  if (idx < 0) return BT_STATUS_FAIL;
  const int cur = btif_av_current_playing_idx.load();
  if (on != 0) {
    // Asking for the focus a block already has is answered with FAIL. Apart from that the address
    // only has to be known; the block need not be streaming.
    if (cur == idx) return BT_STATUS_FAIL;
    focus_to(idx);
    return BT_STATUS_SUCCESS;
  }
  // Giving up the focus is accepted from its holder, or when nobody holds it. If block 0 holds it
  // and block 1 streams, the focus moves to block 1; with no other stream it stays where it is and
  // the call still succeeds.
  if (cur != idx && cur != BTIF_AV_NO_FOCUS) return BT_STATUS_FAIL;
  const int found = other_streaming(cur);
  if (found >= 0) {
    focus_to(found);
    return BT_STATUS_SUCCESS;
  }
  BTIF_TRACE_DEBUG("Have no other playing source");
  return BT_STATUS_SUCCESS;
}

// The request as it travels to the BTIF task. The address is held by value, while p_result points
// to a promise that setfocus owns and that must exist until the event has run.
struct btif_av_focus_req_t {
  BD_ADDR bd_addr;
  int on;
  std::promise<int> *p_result;
};

void btif_av_focus_evt(uint16_t, char *p_param) {
  btif_av_focus_req_t req;
  memcpy(&req, p_param, sizeof(req));
  req.p_result->set_value(setfocus_int(req.bd_addr, req.on));
}

int setfocus(const uint8_t *bd_addr, int on) {
  BTIF_TRACE_EVENT("%s", __func__);
  CHECK_BTAV_INIT();
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  // On the BTIF task the work is done directly, as waiting for an answer from the own task would
  // never succeed before the timeout.
  if (GKI_get_taskid() == BTIF_TASK) return setfocus_int(bd_addr, on);
  auto result = std::make_unique<std::promise<int>>();
  std::future<int> answer = result->get_future();
  btif_av_focus_req_t req = {};
  memcpy(req.bd_addr, bd_addr, BD_ADDR_LEN);
  req.on = on;
  req.p_result = result.get();
  // If the hand-over fails no event will use the promise, so the unique_ptr may free it on return.
  // After a timeout the event may still come, which is why ownership is given up there.
  if (btif_transfer_context(btif_av_focus_evt, 0, reinterpret_cast<char *>(&req), sizeof(req), nullptr) !=
      BT_STATUS_SUCCESS)
    return BT_STATUS_NOMEM;
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    result.release();  // the late run still finds it
    return BT_STATUS_NOT_READY;
  }
  return answer.get();
}

// Filled by position, so the order must follow bt_a2dp_interface_t. The sink and source tables
// share disconnect and setfocus and differ in init, connect and cleanup.
const bt_a2dp_interface_t bt_av_sink_interface = {
    sizeof(bt_a2dp_interface_t), init_sink, sink_connect_src, disconnect, cleanup_sink, setfocus,
};

const bt_a2dp_interface_t bt_av_src_interface = {
    sizeof(bt_a2dp_interface_t), init_src, src_connect_sink, disconnect, cleanup_src, setfocus,
};

/* ---- The AVRCP message copies ---- */

// A zeroed pool buffer one byte longer than `len`, holding `p_src`'s bytes.
uint8_t *copy_bytes(const uint8_t *p_src, uint16_t len) {
  auto *p = static_cast<uint8_t *>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
  if (p == nullptr) return nullptr;
  memset(p, 0, len + 1u);
  memcpy(p, p_src, len);
  return p;
}

// The counterpart of btif_av_event_deep_copy: it frees the buffers made there. The payload goes
// before the message record, because the record's opcode and pointer are needed to find it.
// Pointers are set to null afterwards.
void free_meta_copies(tBTA_AV *p_av) {
  tBTA_AV_META_MSG &meta = p_av->meta_msg;
  if (meta.p_data != nullptr) GKI_freebuf(meta.p_data);
  meta.p_data = nullptr;
  auto *p_msg = reinterpret_cast<tAVRC_MSG_REC *>(meta.p_msg);
  if (p_msg == nullptr) return;
  if (p_msg->hdr.opcode == AVRC_OP_VENDOR && p_msg->vendor.p_vendor_data != nullptr)
    GKI_freebuf(const_cast<uint8_t *>(p_msg->vendor.p_vendor_data));
  else if (p_msg->hdr.opcode == AVRC_OP_BROWSE && p_msg->browse.p_browse_data != nullptr)
    GKI_freebuf(const_cast<uint8_t *>(p_msg->browse.p_browse_data));
  GKI_freebuf(p_msg);
  meta.p_msg = nullptr;
}

}  // namespace

/* ---- BTIF task entry and lookups ---- */

extern "C" int btif_av_bdaddr_to_idx(const BD_ADDR bd_addr, bool dump) {
  if (bd_addr == nullptr) return -1;
  if (dump) {
    BTIF_TRACE_DEBUG("find index (%02X:%02X:%02X:%02X:%02X:%02X).", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                     bd_addr[4], bd_addr[5]);
    btif_av_bdaddr_dump();
  }
  // The search itself reads only atomics, so the media callback can use it on the stack task, with
  // dump off. A block matches by either address, and the lowest index wins.
  const uint64_t key = addr_key(bd_addr);
  for (int i = 0; i < peer_count(); ++i) {
    if (btif_av_cbs[i].peer_key.load() == key || btif_av_cbs[i].rc_key.load() == key) return i;
  }
  return -1;
}

// Claims the first block without an A2DP address by writing this one into it. -1 means that all
// are taken or that the address already has a block, so callers search with btif_av_bdaddr_to_idx
// first.
extern "C" int btif_av_alloc_idx(const BD_ADDR bd_addr) {
  if (btif_av_bdaddr_to_idx(bd_addr, false) >= 0) return -1;
  for (int i = 0; i < peer_count(); ++i) {
    btif_av_peer_t &p = btif_av_cbs[i];
    if (!addr_is_zero(p.peer_bda)) continue;
    set_peer_addr(p, bd_addr);
    return i;
  }
  return -1;
}

extern "C" int btif_av_handle_to_idx(uint8_t handle, bool dump) {
  if (dump) btif_av_bdaddr_dump();
  for (int i = 0; i < peer_count(); ++i)
    if (btif_av_cbs[i].bta_handle == handle) return i;
  return -1;
}

extern "C" int btif_rc_handle_to_idx(uint8_t rc_handle, bool dump) {
  if (dump) btif_av_bdaddr_dump();
  for (int i = 0; i < peer_count(); ++i)
    if (btif_av_cbs[i].rc_handle == rc_handle) return i;
  return -1;
}

// A block that is still OPENING or already CLOSING does not count as connected.
extern "C" bool btif_av_is_connected(void) {
  for (int i = 0; i < peer_count(); ++i) {
    const int state = btif_av_cbs[i].state.load();
    if (state == BTIF_AV_STATE_OPENED || state == BTIF_AV_STATE_STARTED) return true;
  }
  return false;
}

extern "C" int btif_av_get_peer_state(int index) {
  // Checked against the array's size, not the current count; a block not in use simply reads as
  // IDLE.
  if (index < 0 || index >= BTIF_AV_MAX_PEERS) return BTIF_AV_STATE_IDLE;
  return btif_av_cbs[index].state.load();
}

extern "C" uint8_t btif_av_get_playing_idx(void) { return btif_av_current_playing_idx.load(); }

extern "C" GKI_TIMER_ENTRY *btif_av_resume_timer_entry(void) { return &btif_av_cb_arr.tle_av_resume; }

// Returns null for an index outside the array. The entry exists whether or not the block is in
// use.
extern "C" GKI_TIMER_ENTRY *btif_av_open_timer_entry(int index) {
  return index >= 0 && index < BTIF_AV_MAX_PEERS ? &btif_av_cbs[index].tle_av_open_on_rc : nullptr;
}

// The BTIF task's entry for A/V events and local requests. Each kind of event names its peer
// differently, by stream handle, AVRCP handle or address, so the block is found first, allocated
// if the event may begin a connection, and then its machine gets the event.
extern "C" void btif_av_handle_event(uint16_t event, char *p_param) {
  auto *p_av = reinterpret_cast<tBTA_AV *>(p_param);
  int idx = -1;
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      break;
    case BTA_AV_REGISTER_EVT: {
      // The masked part of the handle counts from 1 and the blocks from 0: a masked value of 2
      // belongs to block 1. A value of 0 gives -1 and is rejected by idx_valid.
      idx = (p_av->registr.hndl & BTA_AV_HNDL_MSK) - 1;
      if (!idx_valid(idx)) {
        idx = -1;
        break;
      }
      btif_av_peer_t &p = btif_av_cbs[idx];
      if (p.sm_handle == nullptr) {
        // Without a machine the event will not be dispatched, so the handle is kept here;
        // otherwise the IDLE handler stores it.
        p.bta_handle = p_av->registr.hndl;
        BTIF_TRACE_DEBUG("%s: BTA AV Handle updated", __func__);
      }
      break;
    }
    case BTA_AV_OPEN_EVT:
      idx = btif_av_handle_to_idx(p_av->open.hndl, false);
      BTIF_TRACE_DEBUG("alloc index (bta %d).", idx);
      if (idx >= 0) set_peer_addr(btif_av_cbs[idx], p_av->open.bd_addr);
      break;
    case BTA_AV_RC_OPEN_EVT:
      idx = btif_rc_handle_to_idx(p_av->rc_open.rc_handle, false);
      // Tried in this order: the block already holding the handle, then one that knows the phone's
      // address, and a new block last. This joins the AVRCP channel to an existing A2DP connection
      // of the same phone.
      if (idx < 0) idx = btif_av_bdaddr_to_idx(p_av->rc_open.peer_addr, true);
      if (idx < 0) {
        idx = btif_av_alloc_idx(p_av->rc_open.peer_addr);
        // Has to follow the allocation, which clears the mark through set_peer_addr.
        if (idx >= 0) btif_av_cbs[idx].peer_from_rc_alloc = true;
      }
      break;
    case BTA_AV_RC_CLOSE_EVT:
    case BTA_AV_REMOTE_CMD_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_VENDOR_RSP_EVT:
    case BTA_AV_META_MSG_EVT:
      // Each of these records carries the AVRCP handle right after the address.
      idx = btif_rc_handle_to_idx(p_av->rc_close.rc_handle, false);
      break;
    case BTA_AV_PENDING_EVT:
      idx = btif_av_bdaddr_to_idx(p_av->pend.bd_addr, true);
      if (idx < 0) idx = btif_av_alloc_idx(p_av->pend.bd_addr);
      // All blocks are in use, so the phone that is waiting for an answer is turned away.
      if (idx < 0) BTA_AvDisconnect(p_av->pend.bd_addr);
      break;
    case BTIF_AV_CONNECT_REQ_EVT: {
      const auto *p_req = reinterpret_cast<const btif_av_connect_req_t *>(p_param);
      idx = btif_av_bdaddr_to_idx(p_req->target_bda, true);
      if (idx < 0) idx = btif_av_alloc_idx(p_req->target_bda);
      break;
    }
    case BTIF_AV_DISCONNECT_REQ_EVT: {
      const auto *bd_addr = reinterpret_cast<const uint8_t *>(p_param);
      idx = btif_av_bdaddr_to_idx(bd_addr, true);
      if (idx < 0) {
        // No block knows this peer, so no machine will deal with the request. It is passed to the
        // connect queue under the registered role, since a connect to that phone may still be
        // waiting there.
        if (sink_set())
          btif_queue_skip_advance(bd_addr, kUuidSink);
        else if (src_set())
          btif_queue_skip_advance(bd_addr, kUuidSource);
      }
      break;
    }
    case BTIF_AV_SINK_CONFIG_REQ_EVT: {
      // The block of a phone whose configuration came first is allocated
      // here, on the task that allocates every block.
      const auto *p_req = reinterpret_cast<const btif_av_sink_config_req_t *>(p_param);
      idx = btif_av_bdaddr_to_idx(p_req->peer_bd, true);
      if (idx < 0) idx = btif_av_alloc_idx(p_req->peer_bd);
      break;
    }
    case BTIF_AV_CLEANUP_REQ_EVT:
      // Concerns no single peer, so it returns before the lookup result is examined.
      btif_a2dp_stop_media_task();
      return;
    default:
      // Every other record begins with the peer's address.
      if (p_param != nullptr) idx = btif_av_bdaddr_to_idx(reinterpret_cast<const uint8_t *>(p_param), true);
      break;
  }
  if (idx < 0 || btif_av_cbs[idx].sm_handle == nullptr) {
    BTIF_TRACE_ERROR("%s: Event %d, Out Max Dev Connection request", __func__, event);
  } else {
    btif_sm_dispatch(btif_av_cbs[idx].sm_handle, event, p_param);
  }
  // The machine has finished with the message by now. This also runs when no block was found,
  // since the copies were made on the stack task before anyone knew whether there was a receiver.
  if (event == BTA_AV_META_MSG_EVT) free_meta_copies(p_av);
}

extern "C" bt_status_code_t btif_dispatch_sm_event(uint16_t event, void *p_data, int length) {
  // No copy function is passed along, so the data must be a flat record without pointers to
  // short-lived memory.
  return static_cast<bt_status_code_t>(
      btif_transfer_context(btif_av_handle_event, event, static_cast<char *>(p_data), length, nullptr));
}

/* ---- Stack task ---- */

extern "C" void btif_av_event_deep_copy(uint16_t event, char *p_dest, char *p_src) {
  auto *dst = reinterpret_cast<tBTA_AV *>(p_dest);
  const auto *src = reinterpret_cast<const tBTA_AV *>(p_src);
  // Copies the record with its pointers. That is enough for other events, but a META_MSG refers to
  // the stack's buffers, which need not exist any more when the BTIF task runs; those are replaced
  // by own copies below.
  memcpy(dst, src, sizeof(tBTA_AV));
  if (event != BTA_AV_META_MSG_EVT) return;
  tBTA_AV_META_MSG &meta = dst->meta_msg;
  if (src->meta_msg.p_data != nullptr && src->meta_msg.len != 0) {
    meta.p_data = copy_bytes(src->meta_msg.p_data, src->meta_msg.len);
    if (meta.p_data == nullptr) BTIF_AV_ASSERT_LINE("meta_msg.p_data == NULL");
  } else {
    meta.p_data = nullptr;
  }
  if (src->meta_msg.p_msg == nullptr) return;
  const auto *p_src_msg = reinterpret_cast<const tAVRC_MSG_REC *>(src->meta_msg.p_msg);
  auto *p_msg = reinterpret_cast<tAVRC_MSG_REC *>(
      copy_bytes(reinterpret_cast<const uint8_t *>(p_src_msg), sizeof(tAVRC_MSG_REC)));
  meta.p_msg = reinterpret_cast<struct tAVRC_MSG *>(p_msg);
  if (p_msg == nullptr) {
    BTIF_AV_ASSERT_LINE("meta_msg.p_msg == NULL");
    return;
  }
  if (p_src_msg->hdr.opcode == AVRC_OP_VENDOR) {
    // The pointer copied with the record is the stack's. It is cleared first so that, with an
    // empty payload or a failed allocation, free_meta_copies does not free memory that is not its
    // own.
    p_msg->vendor.p_vendor_data = nullptr;
    if (p_src_msg->vendor.p_vendor_data != nullptr && p_src_msg->vendor.vendor_len != 0) {
      p_msg->vendor.p_vendor_data = copy_bytes(p_src_msg->vendor.p_vendor_data, p_src_msg->vendor.vendor_len);
      if (p_msg->vendor.p_vendor_data == nullptr) BTIF_AV_ASSERT_LINE("meta_msg.p_msg->vendor.p_vendor_data == NULL");
    }
  } else if (p_src_msg->hdr.opcode == AVRC_OP_BROWSE) {
    // Cleared for the same reason as the vendor pointer: after this only an own copy may be stored
    // in it.
    p_msg->browse.p_browse_data = nullptr;
    // The received packet stays the channel layer's to free.
    p_msg->browse.p_browse_pkt = nullptr;
    if (p_src_msg->browse.p_browse_data != nullptr && p_src_msg->browse.browse_len != 0) {
      p_msg->browse.p_browse_data = copy_bytes(p_src_msg->browse.p_browse_data, p_src_msg->browse.browse_len);
      if (p_msg->browse.p_browse_data == nullptr) BTIF_AV_ASSERT_LINE("meta_msg.p_msg->browse.p_vendor_data == NULL");
    }
  }
}

extern "C" void bte_av_callback(tBTA_AV_EVT event, tBTA_AV *p_data) {
  tBTA_AV none;
  if (p_data == nullptr) {
    // Events may come without a record, but a full tBTA_AV is always copied across, so a zeroed
    // one takes its place.
    memset(&none, 0, sizeof(none));
    p_data = &none;
  }
  if (btif_transfer_context(btif_av_handle_event, event, reinterpret_cast<char *>(p_data), sizeof(tBTA_AV),
                            btif_av_event_deep_copy) != BT_STATUS_SUCCESS &&
      event == BTA_AV_META_MSG_EVT)
    BTIF_TRACE_ERROR("%s: event %d lost", __func__, event);
}

extern "C" void bte_av_media_callback(tBTA_AV_EVT event, void *p_data, const uint8_t *p_addr) {
  if (p_data == nullptr || p_addr == nullptr) return;
  if (event == BTA_AV_MEDIA_DATA_EVT) {
    const int idx = btif_av_bdaddr_to_idx(p_addr, false);
    if (idx < 0) return;
    btif_av_peer_t &p = btif_av_cbs[idx];
    auto *p_pkt = static_cast<BT_HDR *>(p_data);
    const uint16_t seq = p_pkt->layer_specific;
    const uint16_t last = p.last_seq.load();
    // A gap is only logged; the packet is still processed. With 41 as the last number, 42 passes
    // and 43 is logged. The 16-bit cast lets 0 follow 65535, and after a 0 the check is skipped
    // once, as 0 means no earlier packet.
    if (last != 0 && static_cast<uint16_t>(last + 1) != seq)
      BTIF_TRACE_ERROR("seq: %u but last seq: %u on index %d", static_cast<unsigned>(seq),
                       static_cast<unsigned>(last), idx);
    p.last_seq.store(seq);
    const int state = p.state.load();
    // Audio of a phone that is not heard is not queued. Its sequence number was recorded above, so
    // no false gap is logged when it gets the focus later.
    if ((state == BTIF_AV_STATE_OPENED || state == BTIF_AV_STATE_STARTED) && is_focused(idx))
      btif_media_sink_enque_buf(p_pkt);
    return;
  }
  if (event != BTA_AV_MEDIA_SINK_CFG_EVT) return;
  // Only read here; the block is found or allocated on the BTIF task.
  btif_av_sink_config_req_t req = {};
  memcpy(req.peer_bd, p_addr, BD_ADDR_LEN);
  memcpy(req.codec_info, p_data, sizeof(req.codec_info));
  int rate = 0;
  int channels = 0;
  // Parsed before the hand-over, so a configuration that cannot be read never reaches a block.
  const int status = btif_a2dp_get_track_infos(req.codec_info, &rate, &channels);
  if (status != 0) {
    BTIF_TRACE_ERROR("ERROR dump_codec_info A2D_ParsSbcInfo fail:%d", status);
    return;
  }
  req.sample_rate = rate;
  req.channel_count = channels;
  btif_transfer_context(btif_av_handle_event, BTIF_AV_SINK_CONFIG_REQ_EVT, reinterpret_cast<char *>(&req),
                        sizeof(req), nullptr);
}

// Returns 1 only when no sink role is registered. A registered table without decoded_data_cb logs
// the assert line and returns 0, like a successful delivery.
extern "C" int btif_av_set_decoded_data(uint8_t *data, uint32_t len) {
  const bt_a2dp_callbacks_t *p_cbacks = bt_av_sink_callbacks.load();
  if (p_cbacks == nullptr) {
    BTIF_TRACE_ERROR("%s fail: A2DP role incompatible or cannot find bt_av_sink_callbacks", __func__);
    return 1;
  }
  if (p_cbacks->decoded_data_cb == nullptr) {
    BTIF_AV_ASSERT_LINE("Callback is NULL");
    return 0;
  }
  p_cbacks->decoded_data_cb(data, len);
  return 0;
}

/* ---- Service hooks (BTIF task) and the tables ---- */

extern "C" int btif_avk_execute_service(bool b_enable) {
  if (b_enable) {
    BTA_AvEnable(kSecMask, kSinkFeatures, bte_av_callback);
    // One registration for each block; the REGISTER event that answers it brings the handle for
    // the block it belongs to.
    for (int i = 0; i < peer_count(); ++i)
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, bte_av_media_callback, kUuidSink);
  } else {
    for (int i = 0; i < peer_count(); ++i) {
      if (btif_av_cbs[i].bta_handle != 0) BTA_AvDeregister(btif_av_cbs[i].bta_handle);
      // With the handle at 0, a connect request arriving later is parked or passed over instead of
      // using a stream that no longer exists.
      btif_av_cbs[i].bta_handle = 0;
    }
    BTA_AvDisable();
  }
  return 0;
}

extern "C" int btif_av_execute_service(bool b_enable) {
  if (b_enable) {
    BTA_AvEnable(kSecMask, kSourceFeatures, bte_av_callback);
    // The source role registers a single stream, whatever the peer count is.
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio", 0, bte_av_media_callback, kUuidSource);
  } else {
    for (int i = 0; i < peer_count(); ++i)
      if (btif_av_cbs[i].bta_handle != 0) BTA_AvDeregister(btif_av_cbs[i].bta_handle);
    BTA_AvDisable();
  }
  return 0;
}

extern "C" const void *btif_av_get_sink_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bt_av_sink_interface;
}

extern "C" const void *btif_av_get_src_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bt_av_src_interface;
}

extern "C" const char *dump_av_sm_state_name(int state) {
  static constexpr std::array<const char *, 5> kNames = {
      "BTIF_AV_STATE_IDLE", "BTIF_AV_STATE_OPENING", "BTIF_AV_STATE_OPENED", "BTIF_AV_STATE_STARTED",
      "BTIF_AV_STATE_CLOSING"};
  // Numbers outside the table, negative ones included, give UNKNOWN_STATE instead of reading past
  // it.
  return state >= 0 && state < static_cast<int>(kNames.size()) ? kNames[static_cast<size_t>(state)]
                                                                : "UNKNOWN_STATE";
}

// The cases are written as plain numbers, so they must be kept in step with the event constants by
// hand. A number without a case, such as 10, is traced as UNKNOWN_EVENT.
extern "C" const char *dump_av_sm_event_name(int event) {
  switch (event) {
    case 0: return "BTA_AV_ENABLE_EVT";
    case 1: return "BTA_AV_REGISTER_EVT";
    case 2: return "BTA_AV_OPEN_EVT";
    case 3: return "BTA_AV_CLOSE_EVT";
    case 4: return "BTA_AV_START_EVT";
    case 5: return "BTA_AV_STOP_EVT";
    case 6: return "BTA_AV_PROTECT_REQ_EVT";
    case 7: return "BTA_AV_PROTECT_RSP_EVT";
    case 8: return "BTA_AV_RC_OPEN_EVT";
    case 9: return "BTA_AV_RC_CLOSE_EVT";
    case 12: return "BTA_AV_REMOTE_CMD_EVT";
    case 13: return "BTA_AV_REMOTE_RSP_EVT";
    case 14: return "BTA_AV_VENDOR_CMD_EVT";
    case 15: return "BTA_AV_VENDOR_RSP_EVT";
    case 16: return "BTA_AV_RECONFIG_EVT";
    case 17: return "BTA_AV_SUSPEND_EVT";
    case 18: return "BTA_AV_PENDING_EVT";
    case 19: return "BTA_AV_META_MSG_EVT";
    case 20: return "BTA_AV_REJECT_EVT";
    case 21: return "BTA_AV_RC_FEAT_EVT";
    case 24: return "BTIF_AV_CONNECT_REQ_EVT";
    case 25: return "BTIF_AV_DISCONNECT_REQ_EVT";
    case 26: return "BTIF_AV_START_STREAM_REQ_EVT";
    case 27: return "BTIF_AV_STOP_STREAM_REQ_EVT";
    case 28: return "BTIF_AV_SUSPEND_STREAM_REQ_EVT";
    case 29: return "BTIF_AV_SINK_CONFIG_REQ_EVT";
    case 30: return "BTIF_AV_CLEANUP_REQ_EVT";
    case 0xFFFE: return "BTIF_SM_EXIT_EVT";
    case 0xFFFF: return "BTIF_SM_ENTER_EVT";
    default: return "UNKNOWN_EVENT";
  }
}
