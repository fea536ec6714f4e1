// The hands-free unit HAL: bthfClientInterface's slots check the phone's
// entry and post requests to the hands-free unit application layer; its
// events are copied on the stack task, handed to the BTIF task and turned
// into calls of the product's table there. One lock guards the entries and
// the control block; it is never held while calling the product or the
// application layer, so a callback may call any slot.
#include <string.h>

#include <atomic>
#include <mutex>

#include "bt_adapter.h"
#include "bt_hf_client.h"
#include "bt_status.h"
#include "bta_api.h"
#include "bta_hf_client_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "qx_log.h"

// Defined near the end of the file; declared here because the enable on the stack task hands it to
// the module as its event callback.
extern "C" void bta_hf_client_evt(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data);
// Takes both feature sets as plain arguments instead of an entry, so it needs neither the lock nor
// a connected phone.
extern "C" int btif_hf_client_call_action(int action, int index, uint16_t peer_feat, uint16_t chld_feat,
                                          uint8_t *p_cmd, uint32_t *p_val1, uint32_t *p_val2);

namespace {

constexpr uint16_t kUuidHfUnit = 0x111E;
// The enable and each outgoing open pass this same mask.
constexpr uint8_t kSecMask = 0x36;
// Size of the entry table. It is independent of init's max_devices, which is only stored and
// passed on to the module's enable.
constexpr int kMaxEntries = 10;
constexpr uint32_t kCodecNegotiation = 0x80;  // local feature
constexpr uint32_t kPeerCodecNegotiation = 0x200;
// Only labels the hand-over: the handler that receives it ignores the number.
constexpr uint16_t kEvtAudioConnecting = 0x8501;  // connect_audio's own hand-over
const char kVersion[] = "1.5";
// Marks "no address". It is all 0xFF, so zeroing an entry does not clear its address; the marker
// has to be copied in.
const BD_ADDR kNoAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Phone features and call-hold features the slots check.
constexpr uint16_t kPeerThreeWay = 0x01;
constexpr uint16_t kPeerNrec = 0x02;
constexpr uint16_t kPeerVoiceRec = 0x04;
constexpr uint16_t kPeerInBandRing = 0x08;
constexpr uint16_t kPeerVoiceTag = 0x10;
constexpr uint16_t kPeerCallList = 0x40;
constexpr uint16_t kPeerEcc = 0x80;
// These bits are tested against chld_feat, not peer_feat, and the values overlap: 0x01 is
// kPeerThreeWay in one set and kChldRelease in the other, so a bit must be checked against its own
// set.
constexpr uint16_t kChldRelease = 0x01;
constexpr uint16_t kChldMerge = 0x20;
constexpr uint16_t kChldMergeDetach = 0x40;

// One phone's entry. It is free when state and audio_state are both 0; there is no separate in-use
// flag, so writing either field also claims or releases the entry.
struct btif_hf_client_t {
  uint16_t handle;
  BD_ADDR peer_bda;
  int state;
  // Becomes nonzero only on an audio open event; connect_audio's "connecting" report does not
  // touch it.
  int audio_state;
  // Both feature sets are 0 until the service level connection is up, and go back to 0 on a new
  // open or a close.
  uint16_t peer_feat;
  uint16_t chld_feat;
};

struct btif_hf_client_cb_arr_t {
  int32_t max_devices;
  // Set to 1 by the enable event and to 0 by clear_block. While it is 0, a connect is only
  // remembered in auto_connect_bda.
  uint32_t enabled;
  btif_hf_client_t cb[kMaxEntries];
  // The phone of a connect asked for before the enable event. There is room for one: a second
  // early connect replaces the first.
  BD_ADDR auto_connect_bda;
};

std::mutex btif_hf_client_lock;
btif_hf_client_cb_arr_t btif_hf_client_cb_arr;  // under btif_hf_client_lock
// Null means not initialised, which the slots check. It is atomic so that it can be read without
// the lock.
std::atomic<const bt_handsfree_unit_callbacks_t *> bt_hf_client_callbacks{nullptr};
// Local feature bits: 0 until the service is first enabled, then read by the enable on the stack
// task and by connect_audio.
std::atomic<uint32_t> btif_hf_client_features{0};

// __LINE__ expands where the macro is used, so the log gives the line of the failed call and not
// this one.
#define BTIF_HF_CLIENT_ASSERT_LINE(text) \
  QX_LOGF(LOG_ERR, "BTIF_HF_CLIENT", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// An upward call through the product's table, skipped when the table or
// the slot is missing.
#define HAL_HF_CLIENT_CBACK(slot, ...)                                        \
  do {                                                                        \
    const bt_handsfree_unit_callbacks_t *p_cbacks = bt_hf_client_callbacks.load(); \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {                   \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_hf_client_callbacks", #slot);        \
      p_cbacks->slot(__VA_ARGS__);                                            \
    } else {                                                                  \
      BTIF_HF_CLIENT_ASSERT_LINE("Callback is NULL");                         \
    }                                                                         \
  } while (0)

// Compares with the 0xFF marker; an all-zero address does not count as cleared.
bool is_cleared(const BD_ADDR bda) { return memcmp(bda, kNoAddress, BD_ADDR_LEN) == 0; }
// Audio may outlast the service connection, so either one keeps the entry. The test relies on the
// disconnected values of both states being 0.
bool in_use(const btif_hf_client_t &cb) { return cb.state != 0 || cb.audio_state != 0; }
// CONNECTING does not count, so an outgoing attempt still under way is in use but not connected.
bool is_connected(const btif_hf_client_t &cb) {
  return cb.state == BTHF_CONNECTION_STATE_CONNECTED || cb.state == BTHF_CONNECTION_STATE_SLC_CONNECTED;
}

// The value-initialisation leaves the address all zero, which is not the marker, so the marker
// must be written after it.
void clear_entry(btif_hf_client_t &cb) {
  cb = btif_hf_client_t{};
  memcpy(cb.peer_bda, kNoAddress, BD_ADDR_LEN);
}

// The caller holds the lock. Every entry is cleared, whatever max_devices is.
void clear_block(int max_devices) {
  btif_hf_client_cb_arr.max_devices = max_devices;
  btif_hf_client_cb_arr.enabled = 0;
  for (auto &cb : btif_hf_client_cb_arr.cb) clear_entry(cb);
  memcpy(btif_hf_client_cb_arr.auto_connect_bda, kNoAddress, BD_ADDR_LEN);
}

// The lookups; the caller holds the lock.
btif_hf_client_t *btif_hf_client_get_cb_by_bda(const uint8_t *bda) {
  // The in-use test matters because a freed entry can still carry its old address for a while: a
  // close sets the state to 0 first and wipes the address only after the callback.
  for (auto &cb : btif_hf_client_cb_arr.cb)
    if (in_use(cb) && memcmp(cb.peer_bda, bda, BD_ADDR_LEN) == 0) return &cb;
  BTIF_TRACE_ERROR("%s: could not find block for bdaddr", __func__);
  return nullptr;
}

// Nothing is reserved here: the entry stays free until the caller sets a nonzero state, and a
// second call before that returns the same entry.
btif_hf_client_t *btif_hf_client_allocate_cb() {
  for (auto &cb : btif_hf_client_cb_arr.cb)
    if (!in_use(cb)) return &cb;
  BTIF_TRACE_ERROR("%s: unable to allocate control block", __func__);
  return nullptr;
}

// The checks every guarded command makes first: 0 with a copy of the
// phone's entry when the command may go, else the slot's result.
int guard(const char *func, const uint8_t *bda, btif_hf_client_t *p_out) {
  // The lock covers only the checks and the copy. The command is then sent from the copy without
  // the lock, so it uses the handle and features as they were at this moment.
  std::lock_guard<std::mutex> lock(btif_hf_client_lock);
  btif_hf_client_t *p_cb = btif_hf_client_get_cb_by_bda(bda);
  if (p_cb == nullptr) return BTHF_CLIENT_FAIL;
  // Traced by state: CONNECTING fails here with FAIL; CONNECTED passes but gets NOT_READY from the
  // SLC check below; only SLC_CONNECTED lets the command go.
  if (!is_connected(*p_cb)) {
    BTIF_TRACE_WARNING("%s: not connected!", func);
    return BTHF_CLIENT_FAIL;
  }
  if (bt_hf_client_callbacks.load() == nullptr) {
    BTIF_TRACE_WARNING("BTHF CLIENT: %s: not initialized", func);
    return BTHF_CLIENT_NOT_READY;
  }
  if (p_cb->state != BTHF_CONNECTION_STATE_SLC_CONNECTED) {
    BTIF_TRACE_WARNING("BTHF CLIENT: %s: SLC connection not up. state=%s", func, dump_hf_conn_state(p_cb->state));
    return BTHF_CLIENT_NOT_READY;
  }
  *p_out = *p_cb;
  return BTHF_CLIENT_OK;
}

// Declares `cb` in the slot itself and may return from it, so it belongs once at the top, before
// anything with an effect. __func__ expands in the slot, so the warnings name the slot.
#define GUARD(bda)                                    \
  btif_hf_client_t cb;                                \
  do {                                                \
    int guard_result = guard(__func__, (bda), &cb);   \
    if (guard_result != BTHF_CLIENT_OK) return guard_result; \
  } while (0)

// OK means only that the command was handed over. The phone's result comes up later as an AT
// result event through cmd_complete_cb.
int send_at(const btif_hf_client_t &cb, tBTA_HF_CLIENT_API_CMD at, uint32_t val1, uint32_t val2, const char *p_str) {
  BTA_HfClientSendAT(cb.handle, at, val1, val2, p_str);
  return BTHF_CLIENT_OK;
}

// Without the feature nothing is sent. With peer_feat 0x01, disable_nrec tests 0x01 & 0x02, gets 0
// and returns UNSUPPORTED.
int feature_at(const btif_hf_client_t &cb, uint16_t feature, tBTA_HF_CLIENT_API_CMD at, uint32_t val1) {
  if ((cb.peer_feat & feature) == 0) return BTHF_CLIENT_UNSUPPORTED;
  return send_at(cb, at, val1, 0, nullptr);
}

/* ---- BTIF task ---- */

void btif_hf_client_audio_connecting_evt(uint16_t /*event*/, char *p_param) {
  // p_param holds the address bytes connect_audio passed. Only the product is told; the entry's
  // audio_state stays as it is, so an audio attempt that comes to nothing does not keep the entry
  // in use.
  HAL_HF_CLIENT_CBACK(audio_state_cb, reinterpret_cast<const uint8_t *>(p_param),
                      BTHF_CLIENT_AUDIO_STATE_CONNECTING);
}

// Starts the connection without the lock and writes the entry only when that returned 0. A refused
// open therefore leaves the entry free, with nothing to undo.
int open_entry(btif_hf_client_t *p_cb, const BD_ADDR bda) {
  uint16_t handle = 0;
  int result = BTA_HfClientOpen(bda, kSecMask, &handle);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    p_cb->handle = handle;
    memcpy(p_cb->peer_bda, bda, BD_ADDR_LEN);
    p_cb->state = BTHF_CONNECTION_STATE_CONNECTING;
  }
  return result;
}

// Run for a connect that went through the profile queue. With `skip` set the attempt is dropped:
// the product hears DISCONNECTED with the SKIPPED reason, and no entry is touched.
int connect_int(BD_ADDR bd_addr, uint16_t uuid, bool skip) {
  if (skip) {
    HAL_HF_CLIENT_CBACK(connection_state_cb, bd_addr, BTHF_CONNECTION_STATE_DISCONNECTED, 0, 0,
                        BTHF_CLIENT_REASON_SKIPPED);
    return BTHF_CLIENT_OK;
  }
  btif_hf_client_t *p_cb = nullptr;
  bool enabled = false;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    // The search is written out because the shared lookup logs an error when the phone has no
    // entry, which is the normal case for a new connect.
    for (auto &cb : btif_hf_client_cb_arr.cb)
      if (in_use(cb) && memcmp(cb.peer_bda, bd_addr, BD_ADDR_LEN) == 0 && is_connected(cb)) connected = true;
    if (!connected) p_cb = btif_hf_client_allocate_cb();
    enabled = btif_hf_client_cb_arr.enabled != 0;
    // The address is stored under the same lock hold that read `enabled`. The enable event
    // therefore comes either before, and the open goes ahead below, or after, and handle_enable
    // finds the address; no connect falls between the two.
    if (!connected && p_cb != nullptr && !enabled) memcpy(btif_hf_client_cb_arr.auto_connect_bda, bd_addr, BD_ADDR_LEN);
  }
  // Already connected: there is nothing to report, but the queue must move on or the next connect
  // would wait behind this one.
  if (connected) {
    btif_queue_advance(bd_addr, uuid);
    return BTHF_CLIENT_DONE;
  }
  if (p_cb == nullptr) {
    btif_queue_advance(bd_addr, uuid);
    BTIF_TRACE_ERROR("%s: could not allocate block!", __func__);
    return BTHF_CLIENT_DONE;
  }
  // The queue is released now because the later open is started by handle_enable, outside the
  // queue. OK here means "will be tried once enabled".
  if (!enabled) {
    btif_queue_advance(bd_addr, uuid);
    return BTHF_CLIENT_OK;
  }
  if (open_entry(p_cb, bd_addr) != 0) {
    // The attempt has ended: the next queued connect goes now rather than
    // after the queue's time-out, and a retry is not dropped as a duplicate.
    btif_queue_advance(bd_addr, uuid);
    // CONNECTING has not been reported at this point, so this DISCONNECTED is the only state the
    // product sees for the attempt.
    HAL_HF_CLIENT_CBACK(connection_state_cb, bd_addr, BTHF_CONNECTION_STATE_DISCONNECTED, 0, 0,
                        BTHF_CLIENT_REASON_REFUSED);
    return BTHF_CLIENT_DONE;
  }
  // The queue is deliberately not advanced here. The attempt holds it until the open fails, the
  // service level connection comes up or the connection closes.
  HAL_HF_CLIENT_CBACK(connection_state_cb, bd_addr, BTHF_CONNECTION_STATE_CONNECTING, 0, 0, 0);
  return BTHF_CLIENT_OK;
}

// Marks the module ready and starts the connect that was waiting for it, if there is one. The open
// runs outside the lock, so the address is first copied to a local.
void handle_enable() {
  BD_ADDR bda;
  btif_hf_client_t *p_cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    btif_hf_client_cb_arr.enabled = 1;
    if (is_cleared(btif_hf_client_cb_arr.auto_connect_bda)) return;
    BTIF_TRACE_EVENT("BTHF CLIENT: Auto Connect");
    memcpy(bda, btif_hf_client_cb_arr.auto_connect_bda, BD_ADDR_LEN);
    // The phone may have connected by itself in the meantime; a second open would then be one too
    // many.
    for (auto &cb : btif_hf_client_cb_arr.cb)
      if (in_use(cb) && memcmp(cb.peer_bda, bda, BD_ADDR_LEN) == 0 && is_connected(cb)) return;
    p_cb = btif_hf_client_allocate_cb();
    if (p_cb == nullptr) return;
  }
  if (open_entry(p_cb, bda) != 0) return;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    // Reached only when the open has started. With a connected phone, a full table or a refused
    // open the address stays stored.
    memcpy(btif_hf_client_cb_arr.auto_connect_bda, kNoAddress, BD_ADDR_LEN);
  }
  HAL_HF_CLIENT_CBACK(connection_state_cb, bda, BTHF_CONNECTION_STATE_CONNECTING, 0, 0, 0);
}

// Settles an open event in three steps: the entry changes under the lock, the product and the
// queue are told without it, and then the address of an entry that ended up free is wiped.
void handle_open(btif_hf_client_t *p_cb, const tBTA_HF_CLIENT_OPEN &open) {
  int state;
  bool incoming = false;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    if (open.status != BTA_HF_CLIENT_SUCCESS) {
      // A failed attempt may end only an entry that is still connecting. If the phone has
      // connected some other way, say the state is CONNECTED, that connection stays and nothing is
      // reported.
      if (p_cb->state != BTHF_CONNECTION_STATE_CONNECTING) {
        char bdstr[BD_ADDR_STR_SIZE];
        BTIF_TRACE_WARNING("%s: HF CLient open failed, but another device connected. status=%d state=%d connected "
                           "device=%s",
                           __func__, open.status, p_cb->state, bd2str(p_cb->peer_bda, bdstr));
        return;
      }
      p_cb->state = BTHF_CONNECTION_STATE_DISCONNECTED;
    } else {
      memcpy(p_cb->peer_bda, open.bd_addr, BD_ADDR_LEN);
      // Must be read before the next line overwrites the state. An entry that was not CONNECTING
      // belongs to a connection the phone began, for which the product has heard nothing yet.
      incoming = p_cb->state != BTHF_CONNECTION_STATE_CONNECTING;
      p_cb->state = BTHF_CONNECTION_STATE_CONNECTED;
      // Values left from an earlier connection must not be used for this one; the CONN event
      // brings the new ones.
      p_cb->peer_feat = 0;
      p_cb->chld_feat = 0;
    }
    state = p_cb->state;
  }
  // Gives both directions the same sequence: an incoming connection is reported as CONNECTING and
  // then CONNECTED, while an outgoing one had its CONNECTING when the open started.
  if (incoming) HAL_HF_CLIENT_CBACK(connection_state_cb, open.bd_addr, BTHF_CONNECTION_STATE_CONNECTING, 0, 0, 0);
  int reason = BTHF_CLIENT_REASON_NONE;
  switch (open.status) {
    // No queue advance on success: the connect is finished only when the service level connection
    // is up, and the CONN or CLOSE event advances the queue then.
    case BTA_HF_CLIENT_SUCCESS:
      break;
    // The phone could not be reached at all, so besides this profile's report the adapter's ACL
    // callback is told of the page timeout.
    case BTA_HF_CLIENT_FAIL_SDP_PAGE:
      btif_queue_skip_advance(open.bd_addr, 0);
      if (bt_hal_cbacks != nullptr && bt_hal_cbacks->acl_state_changed_cb != nullptr) {
        BD_ADDR bda;
        memcpy(bda, open.bd_addr, BD_ADDR_LEN);
        bt_hal_cbacks->acl_state_changed_cb(0, bda, BT_ACL_STATE_PAGESCAN_TOUT);
      } else {
        BTIF_HF_CLIENT_ASSERT_LINE("Callback is NULL");
      }
      reason = BTHF_CLIENT_REASON_PAGE_TIMEOUT;
      break;
    case BTA_HF_CLIENT_FAIL_SDP:
      btif_queue_advance(open.bd_addr, kUuidHfUnit);
      reason = BTHF_CLIENT_REASON_SDP_FAILURE;
      break;
    case BTA_HF_CLIENT_FAIL_RFCOMM:
      btif_queue_advance(open.bd_addr, kUuidHfUnit);
      reason = BTHF_CLIENT_REASON_RFCOMM_FAILURE;
      break;
    default:
      btif_queue_advance(open.bd_addr, kUuidHfUnit);
      break;
  }
  HAL_HF_CLIENT_CBACK(connection_state_cb, open.bd_addr, state, 0, 0, reason);
  // The lock was released for the callbacks, so the entry is tested afresh instead of trusting the
  // local `state`. After a successful open the state is nonzero and the address stays.
  std::lock_guard<std::mutex> lock(btif_hf_client_lock);
  if (p_cb->state == 0 && p_cb->audio_state == 0) memcpy(p_cb->peer_bda, kNoAddress, BD_ADDR_LEN);
}

// Any code not listed counts as closed by the phone.
int close_reason(uint8_t reason) {
  switch (reason) {
    case BTA_HF_CLIENT_CLOSE_LOCAL:
      return BTHF_CLIENT_REASON_LOCAL;
    case BTA_HF_CLIENT_CLOSE_LINK_LOSS:
      return BTHF_CLIENT_REASON_LINK_LOSS;
    case BTA_HF_CLIENT_CLOSE_AUTH_FAIL:
      return BTHF_CLIENT_REASON_AUTH_FAILURE;
    default:
      return BTHF_CLIENT_REASON_REMOTE;
  }
}

void btif_hf_client_upstreams_evt(uint16_t event, char *p_param) {
  auto *p_data = reinterpret_cast<tBTA_HF_CLIENT_EVT_REC *>(p_param);
  BTIF_TRACE_DEBUG("%s: event=%s (%u)", __func__, dump_hf_client_event(event), event);
  // Handled before the lookup because the enable event concerns the module and not a phone; the
  // lookup would find no entry and drop it.
  if (event == BTA_HF_CLIENT_ENABLE_EVT) {
    handle_enable();
    return;
  }
  const uint8_t *bda = p_data->bd_addr;
  btif_hf_client_t *p_cb;
  bool connected;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    p_cb = btif_hf_client_get_cb_by_bda(bda);
    // Only an open may claim an entry, since a phone that connects by itself has none yet. Any
    // other event for an unknown phone is logged and dropped.
    if (event == BTA_HF_CLIENT_OPEN_EVT) {
      if (p_cb == nullptr) {
        BTIF_TRACE_DEBUG("%s: event BTA_HF_CLIENT_OPEN_EVT allocating block", __func__);
        p_cb = btif_hf_client_allocate_cb();
        if (p_cb == nullptr) {
          BTIF_TRACE_ERROR("%s: event %d but not allocating block", __func__, event);
          return;
        }
        // The entry still counts as free here; handle_open claims it by setting the state.
        memcpy(p_cb->peer_bda, bda, BD_ADDR_LEN);
      }
      // Taken from each open event: an entry allocated just above has no handle yet, and commands
      // and disconnect need it.
      p_cb->handle = p_data->open.handle;
    } else if (p_cb == nullptr) {
      BTIF_TRACE_ERROR("%s: event %d but not allocating block: cb not found", __func__, event);
      return;
    }
    // A snapshot from before the event is applied; only the indicator event uses it.
    connected = is_connected(*p_cb);
  }
  switch (event) {
    case BTA_HF_CLIENT_OPEN_EVT:
      handle_open(p_cb, p_data->open);
      break;
    // The state drops before the callback, so a command slot called from the callback is already
    // refused for this phone.
    case BTA_HF_CLIENT_CLOSE_EVT: {
      int reason = close_reason(p_data->close.reason);
      {
        std::lock_guard<std::mutex> lock(btif_hf_client_lock);
        p_cb->state = BTHF_CONNECTION_STATE_DISCONNECTED;
      }
      HAL_HF_CLIENT_CBACK(connection_state_cb, bda, BTHF_CONNECTION_STATE_DISCONNECTED, 0, 0, reason);
      {
        std::lock_guard<std::mutex> lock(btif_hf_client_lock);
        // With audio still up the address must stay, or the audio close event could not find this
        // entry. That event then wipes the address.
        if (p_cb->audio_state == 0) memcpy(p_cb->peer_bda, kNoAddress, BD_ADDR_LEN);
        p_cb->peer_feat = 0;
        p_cb->chld_feat = 0;
      }
      // Comes last, so that a next connect started by the queue finds this entry already released.
      btif_queue_advance(bda, kUuidHfUnit);
      break;
    }
    case BTA_HF_CLIENT_CONN_EVT: {
      const tBTA_HF_CLIENT_CONN &conn = p_data->conn;
      {
        // Features and state change in one lock hold, because guard copies them together: a
        // command let through by SLC_CONNECTED must see this connection's features.
        std::lock_guard<std::mutex> lock(btif_hf_client_lock);
        p_cb->peer_feat = conn.peer_feat;
        p_cb->chld_feat = conn.chld_feat;
        p_cb->state = BTHF_CONNECTION_STATE_SLC_CONNECTED;
      }
      HAL_HF_CLIENT_CBACK(connection_state_cb, bda, BTHF_CONNECTION_STATE_SLC_CONNECTED, conn.peer_feat,
                          conn.chld_feat, 0);
      // The phone's initial setting comes from its feature bit. With peer_feat 0x249 the bit 0x08
      // is set and the product gets 1; without the bit it gets no call. Later changes arrive as
      // BSIR events.
      if (conn.peer_feat & kPeerInBandRing) HAL_HF_CLIENT_CBACK(in_band_ring_tone_cb, bda, 1);
      btif_queue_advance(bda, kUuidHfUnit);
      break;
    }
    case BTA_HF_CLIENT_AUDIO_OPEN_EVT:
    case BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT: {
      // The codec is carried in the state value itself, so the product learns of mSBC without a
      // separate callback.
      int audio = event == BTA_HF_CLIENT_AUDIO_OPEN_EVT ? BTHF_CLIENT_AUDIO_STATE_CONNECTED
                                                         : BTHF_CLIENT_AUDIO_STATE_CONNECTED_MSBC;
      bool report;
      {
        std::lock_guard<std::mutex> lock(btif_hf_client_lock);
        p_cb->audio_state = audio;
        report = !is_cleared(p_cb->peer_bda);
      }
      if (report) HAL_HF_CLIENT_CBACK(audio_state_cb, bda, audio);
      break;
    }
    case BTA_HF_CLIENT_AUDIO_CLOSE_EVT: {
      bool report;
      {
        std::lock_guard<std::mutex> lock(btif_hf_client_lock);
        p_cb->audio_state = BTHF_CLIENT_AUDIO_STATE_DISCONNECTED;
        report = !is_cleared(p_cb->peer_bda);
      }
      if (report) HAL_HF_CLIENT_CBACK(audio_state_cb, bda, BTHF_CLIENT_AUDIO_STATE_DISCONNECTED);
      std::lock_guard<std::mutex> lock(btif_hf_client_lock);
      // Counterpart of the close event: whichever of audio and service connection ends last wipes
      // the address.
      if (p_cb->state == 0) memcpy(p_cb->peer_bda, kNoAddress, BD_ADDR_LEN);
      break;
    }
    case BTA_HF_CLIENT_SPK_EVT:
      HAL_HF_CLIENT_CBACK(volume_change_cb, bda, BTHF_CLIENT_VOLUME_TYPE_SPK, p_data->val.value);
      break;
    case BTA_HF_CLIENT_MIC_EVT:
      HAL_HF_CLIENT_CBACK(volume_change_cb, bda, BTHF_CLIENT_VOLUME_TYPE_MIC, p_data->val.value);
      break;
    case BTA_HF_CLIENT_IND_EVT: {
      // CONNECTED is enough here, so indicator values that arrive before the service level
      // connection is up still reach the product.
      if (!connected) break;
      int value = p_data->ind.value;
      // The type selects the callback; a type outside 0 to 6 is dropped without a log line.
      switch (p_data->ind.type) {
        case 0:
          HAL_HF_CLIENT_CBACK(battery_level_cb, bda, value);
          break;
        case 1:
          HAL_HF_CLIENT_CBACK(network_signal_cb, bda, value);
          break;
        case 2:
          HAL_HF_CLIENT_CBACK(network_state_cb, bda, value);
          break;
        case 3:
          HAL_HF_CLIENT_CBACK(call_cb, bda, value);
          break;
        case 4:
          HAL_HF_CLIENT_CBACK(network_roaming_cb, bda, value);
          break;
        case 5:
          HAL_HF_CLIENT_CBACK(callsetup_cb, bda, value);
          break;
        case 6:
          HAL_HF_CLIENT_CBACK(callheld_cb, bda, value);
          break;
        default:
          break;
      }
      break;
    }
    case BTA_HF_CLIENT_VOICE_REC_EVT:
      HAL_HF_CLIENT_CBACK(vr_cmd_cb, bda, p_data->val.value);
      break;
    case BTA_HF_CLIENT_OPERATOR_NAME_EVT:
      // The text points into this event's record, not into anything this module keeps. The same
      // holds for the numbers and texts passed on below.
      HAL_HF_CLIENT_CBACK(current_operator_cb, bda, p_data->operator_name.name);
      break;
    case BTA_HF_CLIENT_CLIP_EVT:
      HAL_HF_CLIENT_CBACK(clip_cb, bda, p_data->number.number);
      break;
    case BTA_HF_CLIENT_CCWA_EVT:
      HAL_HF_CLIENT_CBACK(call_waiting_cb, bda, p_data->number.number);
      break;
    case BTA_HF_CLIENT_AT_RESULT_EVT:
      HAL_HF_CLIENT_CBACK(cmd_complete_cb, bda, p_data->result.type, p_data->result.cme, p_data->result.cmd);
      break;
    case BTA_HF_CLIENT_CLCC_EVT: {
      const tBTA_HF_CLIENT_CLCC &c = p_data->clcc;
      // The number is optional in a call list entry; the product gets null when the phone sent
      // none.
      HAL_HF_CLIENT_CBACK(current_calls_cb, bda, static_cast<int>(c.idx), c.inc, c.status, c.mpty,
                          c.number_present ? c.number : nullptr);
      break;
    }
    case BTA_HF_CLIENT_CNUM_EVT: {
      // Translates the phone's service code: 4 becomes VOICE, 5 becomes FAX and anything else,
      // such as 0, becomes UNKNOWN.
      int service = p_data->cnum.service == 4   ? BTHF_CLIENT_SERVICE_VOICE
                    : p_data->cnum.service == 5 ? BTHF_CLIENT_SERVICE_FAX
                                                : BTHF_CLIENT_SERVICE_UNKNOWN;
      HAL_HF_CLIENT_CBACK(subscriber_info_cb, bda, p_data->cnum.number, service);
      break;
    }
    case BTA_HF_CLIENT_BTRH_EVT:
      // Values 0 to 2 are passed on; a 3, for example, is dropped silently.
      if (p_data->val.value <= 2) HAL_HF_CLIENT_CBACK(resp_and_hold_cb, bda, p_data->val.value);
      break;
    case BTA_HF_CLIENT_BSIR_EVT:
      // Reduces any nonzero value to 1, the same value the CONN event reports.
      HAL_HF_CLIENT_CBACK(in_band_ring_tone_cb, bda, p_data->val.value != 0 ? 1 : 0);
      break;
    case BTA_HF_CLIENT_BINP_EVT:
      HAL_HF_CLIENT_CBACK(last_voice_tag_number_callback, bda, p_data->number.number);
      break;
    case BTA_HF_CLIENT_RING_INDICATION:
      HAL_HF_CLIENT_CBACK(ring_indication_cb, bda);
      break;
    case BTA_HF_CLIENT_XAPL:
      HAL_HF_CLIENT_CBACK(set_xapl_cmd_cb, bda, p_data->val.value);
      break;
    case BTA_HF_CLIENT_CGMI_EVT:
      HAL_HF_CLIENT_CBACK(manufacturer_id_cmd_cb, bda, p_data->cgmi.text);
      break;
    case BTA_HF_CLIENT_CGMM_EVT:
      HAL_HF_CLIENT_CBACK(manufacturer_model_id_cmd_cb, bda, p_data->cgmm.text);
      break;
    case BTA_HF_CLIENT_CGSN_EVT:
      HAL_HF_CLIENT_CBACK(get_dev_imei_cmd_cb, bda, p_data->cgsn.text);
      break;
    // Nothing to do here: end_entries_on_disable, posted separately after the disable, ends the
    // entries.
    case BTA_HF_CLIENT_DISABLE_EVT:
      break;
    case BTA_HF_CLIENT_V460_EVT:
      HAL_HF_CLIENT_CBACK(v460_indication_cb, bda, static_cast<int>(p_data->v460.id), p_data->v460.text);
      break;
    default:
      BTIF_TRACE_WARNING("%s: Unhandled event: %d", __func__, event);
      break;
  }
}

/* ---- Stack task ---- */

void btif_hf_client_enable_on_stack(void * /*p_param*/) {
  int count;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    // Copied out so that the lock is not held across the enable. The value comes from init, which
    // therefore has to store it before it enables the service.
    count = btif_hf_client_cb_arr.max_devices;
  }
  BTA_HfClientEnable(bta_hf_client_evt, kSecMask, btif_hf_client_features.load(), "Handsfree", count);
}

// Bumped by every init: a disable's late end of the entries applies only to
// the session it was asked for.
std::atomic<uint16_t> btif_hf_client_generation{0};

// The module's disable clears its device blocks and reports no close for
// their connections: the entries of the phones it had would stay connected,
// and every later connect to them would be refused. Their connections end
// here, on the BTIF task, as closed by this side, their audio first, and the
// queue moves on as for a close.
void end_entries_on_disable(uint16_t /*event*/, char *p_param) {
  // An init since this disable was asked cleared the old entries itself;
  // the ones there now belong to the new session.
  uint16_t generation;
  // The parameter is a plain byte buffer that need not be aligned for a uint16_t, hence the
  // memcpy.
  memcpy(&generation, p_param, sizeof(generation));
  // For example, a disable asked in generation 3 and followed by an init arrives when the counter
  // is 4, and leaves the new entries alone. Only equality is tested, so the wrap from 65535 to 0
  // needs no special care.
  if (generation != btif_hf_client_generation.load()) return;
  // What the reports need from an entry, kept because the entry itself is cleared before they are
  // made.
  struct Ended {
    BD_ADDR bda;
    int state;
    int audio_state;
  };
  // As large as the entry table, so `count` cannot run past the end.
  Ended ended[kMaxEntries];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    for (auto &cb : btif_hf_client_cb_arr.cb) {
      if (!in_use(cb)) continue;
      Ended &e = ended[count++];
      memcpy(e.bda, cb.peer_bda, BD_ADDR_LEN);
      e.state = cb.state;
      e.audio_state = cb.audio_state;
      // Cleared before any callback runs, so a slot called from one finds the phone already gone.
      clear_entry(cb);
    }
  }
  for (int i = 0; i < count; ++i) {
    const Ended &e = ended[i];
    if (e.audio_state != 0) HAL_HF_CLIENT_CBACK(audio_state_cb, e.bda, BTHF_CLIENT_AUDIO_STATE_DISCONNECTED);
    // An entry may be in use through its audio alone, its connection already reported as closed; a
    // second DISCONNECTED must not follow.
    if (e.state != BTHF_CONNECTION_STATE_DISCONNECTED)
      HAL_HF_CLIENT_CBACK(connection_state_cb, e.bda, BTHF_CONNECTION_STATE_DISCONNECTED, 0, 0,
                          BTHF_CLIENT_REASON_LOCAL);
    btif_queue_advance(e.bda, kUuidHfUnit);
  }
}

// The entries end on the BTIF task behind every event the module posted
// before its disable.
void btif_hf_client_disable_on_stack(void *p_param) {
  BTA_HfClientDisable();
  // The generation travels by value inside the pointer argument, so there is no memory to own or
  // free. It was read when the disable was asked, so an init that came in between shows as a
  // difference.
  auto generation = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p_param));
  if (btif_transfer_context(end_entries_on_disable, 0, reinterpret_cast<char *>(&generation), sizeof(generation),
                            nullptr) != BT_STATUS_SUCCESS)
    BTIF_HF_CLIENT_ASSERT_LINE("context transfer failed");
}

/* ---- The product's thread ---- */

int init(const bt_handsfree_unit_callbacks_t *callbacks, int max_devices) {
  BTIF_TRACE_EVENT("%s: max devices %d", __func__, max_devices);
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    // Table, cleared entries and new generation are set in one lock hold, so a slot that takes the
    // lock does not see a half-prepared session.
    bt_hf_client_callbacks = callbacks;
    clear_block(max_devices);
    btif_hf_client_generation.fetch_add(1);
  }
  // Must come after the block above: the enable reads max_devices, and its event sets `enabled`,
  // which a later clear_block would wipe again.
  btif_enable_service(BTA_HFP_HS_SERVICE_ID);
  return BTHF_CLIENT_OK;
}

int connect(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("HFP Client version is  %s", kVersion);
  if (bt_hf_client_callbacks.load() == nullptr) return BTHF_CLIENT_NOT_READY;
  // Only queues the request. connect_int does the work when the queue reaches it, and the outcome
  // comes through connection_state_cb.
  return btif_queue_connect(kUuidHfUnit, bd_addr, connect_int);
}

// Does without GUARD, because a phone that is still connecting, or has only audio left, must be
// closable too.
int disconnect(const uint8_t *bd_addr) {
  if (bt_hf_client_callbacks.load() == nullptr) return BTHF_CLIENT_NOT_READY;
  uint16_t handle = 0;
  bool found;
  {
    std::lock_guard<std::mutex> lock(btif_hf_client_lock);
    btif_hf_client_t *p_cb = btif_hf_client_get_cb_by_bda(bd_addr);
    found = p_cb != nullptr;
    if (found) handle = p_cb->handle;
  }
  if (found) {
    // The entry is left alone here; the close event that follows updates it and reports to the
    // product.
    BTA_HfClientClose(handle);
    return BTHF_CLIENT_OK;
  }
  // No entry means there is no connection to close, so only the queue is told, in case a connect
  // for this phone is still waiting there.
  btif_queue_skip_advance(bd_addr, kUuidHfUnit);
  return BTHF_CLIENT_DONE;
}

int connect_audio(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  // With codec negotiation on both sides the phone is asked to start the audio, so that it can
  // settle the codec first; otherwise the audio is opened directly. Local 0xFF contains 0x80, so
  // peer_feat 0x249 (which has 0x200) takes the first way and 0x049 the second.
  if ((btif_hf_client_features.load() & kCodecNegotiation) && (cb.peer_feat & kPeerCodecNegotiation))
    BTA_HfClientSendAT(cb.handle, BTA_HF_CLIENT_AT_CMD_BCC, 0, 0, nullptr);
  else
    BTA_HfClientAudioOpen(cb.handle);
  // Handed to the BTIF task because the product's callbacks are made there and not on the thread
  // that called this slot.
  btif_transfer_context(btif_hf_client_audio_connecting_evt, kEvtAudioConnecting,
                        reinterpret_cast<char *>(cb.peer_bda), BD_ADDR_LEN, nullptr);
  return BTHF_CLIENT_OK;
}

int disconnect_audio(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  BTA_HfClientAudioClose(cb.handle);
  return BTHF_CLIENT_OK;
}

int start_voice_recognition(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return feature_at(cb, kPeerVoiceRec, BTA_HF_CLIENT_AT_CMD_BVRA, 1);
}

int stop_voice_recognition(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return feature_at(cb, kPeerVoiceRec, BTA_HF_CLIENT_AT_CMD_BVRA, 0);
}

int volume_control(const uint8_t *bd_addr, int type, int volume) {
  GUARD(bd_addr);
  // The type is looked at after the guard, so a bad type for an unknown phone gives FAIL and not
  // UNSUPPORTED.
  switch (type) {
    case BTHF_CLIENT_VOLUME_TYPE_SPK:
      return send_at(cb, BTA_HF_CLIENT_AT_CMD_VGS, static_cast<uint32_t>(volume), 0, nullptr);
    case BTHF_CLIENT_VOLUME_TYPE_MIC:
      return send_at(cb, BTA_HF_CLIENT_AT_CMD_VGM, static_cast<uint32_t>(volume), 0, nullptr);
    default:
      return BTHF_CLIENT_UNSUPPORTED;
  }
}

int dial(const uint8_t *bd_addr, const char *number) {
  GUARD(bd_addr);
  // A null or empty number means "redial the last one", which is a command of its own.
  if (number != nullptr && number[0] != '\0') return send_at(cb, BTA_HF_CLIENT_AT_CMD_ATD, 0, 0, number);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_BLDN, 0, 0, nullptr);
}

int dial_memory(const uint8_t *bd_addr, int location) {
  GUARD(bd_addr);
  // The same command as dial with a number, but the text is null and the memory location goes in
  // value 1.
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_ATD, static_cast<uint32_t>(location), 0, nullptr);
}

}  // namespace

// The call actions: the feature each needs (in the phone's features or
// its call-hold features) and the command it becomes. 0 on success, else
// the slot's result; *p_cmd and the values are set only then.
extern "C" int btif_hf_client_call_action(int action, int index, uint16_t peer_feat, uint16_t chld_feat,
                                          uint8_t *p_cmd, uint32_t *p_val1, uint32_t *p_val2) {
  // One row per call action: what the phone must support and what is sent.
  struct row_t {
    bool chld;         // the feature is a call-hold feature
    uint16_t feature;  // 0: none needed
    uint8_t cmd;
    uint32_t val1;
    bool indexed;  // value 2 is the call index, which must be above 0
  };
  // The action number is the row's position, so the order is part of the interface: a row inserted
  // in the middle would shift every later action. Action 5 with index 2 and peer_feat 0x80 becomes
  // CHLD with values 1 and 2; action 3 needs 0x20 in chld_feat and becomes CHLD with 3 and 0.
  static constexpr row_t kActions[] = {
      {true, kChldRelease, BTA_HF_CLIENT_AT_CMD_CHLD, 0, false},
      {false, kPeerThreeWay, BTA_HF_CLIENT_AT_CMD_CHLD, 1, false},
      {false, kPeerThreeWay, BTA_HF_CLIENT_AT_CMD_CHLD, 2, false},
      {true, kChldMerge, BTA_HF_CLIENT_AT_CMD_CHLD, 3, false},
      {true, kChldMergeDetach, BTA_HF_CLIENT_AT_CMD_CHLD, 4, false},
      {false, kPeerEcc, BTA_HF_CLIENT_AT_CMD_CHLD, 1, true},
      {false, kPeerEcc, BTA_HF_CLIENT_AT_CMD_CHLD, 2, true},
      {false, 0, BTA_HF_CLIENT_AT_CMD_ATA, 0, false},
      {false, 0, BTA_HF_CLIENT_AT_CMD_CHUP, 0, false},
      {false, 0, BTA_HF_CLIENT_AT_CMD_BTRH, 0, false},
      {false, 0, BTA_HF_CLIENT_AT_CMD_BTRH, 1, false},
      {false, 0, BTA_HF_CLIENT_AT_CMD_BTRH, 2, false},
  };
  // The bound follows the table's size; with twelve rows, 0 to 11 are valid.
  if (action < 0 || action >= static_cast<int>(sizeof(kActions) / sizeof(kActions[0]))) return BTHF_CLIENT_FAIL;
  const row_t &row = kActions[action];
  uint16_t have = row.chld ? chld_feat : peer_feat;
  if (row.feature != 0 && (have & row.feature) == 0) return BTHF_CLIENT_UNSUPPORTED;
  // Checked after the feature: action 5 with index 0 gives UNSUPPORTED on a phone without 0x80 and
  // FAIL on one with it. Actions that are not indexed ignore the index.
  if (row.indexed && index <= 0) return BTHF_CLIENT_FAIL;
  *p_cmd = row.cmd;
  *p_val1 = row.val1;
  *p_val2 = row.indexed ? static_cast<uint32_t>(index) : 0;
  return BTHF_CLIENT_OK;
}

namespace {

int handle_call_action(const uint8_t *bd_addr, int action, int index) {
  GUARD(bd_addr);
  // The call sets these only on success, which is the only case in which they are used.
  uint8_t cmd = 0;
  uint32_t val1 = 0;
  uint32_t val2 = 0;
  int result = btif_hf_client_call_action(action, index, cb.peer_feat, cb.chld_feat, &cmd, &val1, &val2);
  if (result != BTHF_CLIENT_OK) return result;
  return send_at(cb, cmd, val1, val2, nullptr);
}

int query_current_calls(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  // The list is not returned here: each call comes up later as its own CLCC event through
  // current_calls_cb.
  return feature_at(cb, kPeerCallList, BTA_HF_CLIENT_AT_CMD_CLCC, 0);
}

int query_current_operator_name(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_COPS, 0, 0, nullptr);
}

int retrieve_subscriber_info(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_CNUM, 0, 0, nullptr);
}

int send_dtmf(const uint8_t *bd_addr, char code) {
  GUARD(bd_addr);
  // The cast to uint8_t keeps a signed char from being sign-extended: 0xE9 stays 233 instead of
  // turning into 0xFFFFFFE9.
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_VTS, static_cast<uint8_t>(code), 0, nullptr);
}

int request_last_voice_tag_number(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return feature_at(cb, kPeerVoiceTag, BTA_HF_CLIENT_AT_CMD_BINP, 1);
}

void cleanup() {
  BTIF_TRACE_EVENT("%s", __func__);
  // Makes a cleanup without an init, or a second one, do nothing.
  if (bt_hf_client_callbacks.load() == nullptr) return;
  btif_disable_service(BTA_HFP_HS_SERVICE_ID);
  // The entries are not touched here; the disable ends them later on the BTIF task. A callback
  // that comes due after this line finds null and is skipped, while the queue still moves on.
  bt_hf_client_callbacks = nullptr;
}

int send_at_cmd(const uint8_t *bd_addr, int cmd, int val1, int val2, const char *arg) {
  GUARD(bd_addr);
  // Null is replaced for the log because printing a null string with %s is undefined; the command
  // itself still gets the null.
  BTIF_TRACE_EVENT("%s: Cmd %d val1 %d val2 %d arg %s", __func__, cmd, val1, val2, arg != nullptr ? arg : "(null)");
  return send_at(cb, static_cast<tBTA_HF_CLIENT_API_CMD>(cmd), static_cast<uint32_t>(val1),
                 static_cast<uint32_t>(val2), arg);
}

int disable_nrec(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  // Value 0 is the only one sent, so this slot can switch the function off but not on again.
  return feature_at(cb, kPeerNrec, BTA_HF_CLIENT_AT_CMD_NREC, 0);
}

int set_xapl(const uint8_t *bd_addr, const char *text) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_XAPL, 0, 0, text);
}

int set_aplefm(const uint8_t *bd_addr, int value) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_APLEFM, static_cast<uint32_t>(value), 0, nullptr);
}

int request_manufacturer_identification(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  // The answer arrives as a CGMI event through manufacturer_id_cmd_cb; the model and IMEI requests
  // below work the same way with their own events.
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_CGMI, 0, 0, nullptr);
}

int request_manufacturer_model_identification(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_CGMM, 0, 0, nullptr);
}

int request_imei_number(const uint8_t *bd_addr) {
  GUARD(bd_addr);
  return send_at(cb, BTA_HF_CLIENT_AT_CMD_CGSN, 0, 0, nullptr);
}

// Filled by position, so the order must match the interface struct. Several neighbours, such as
// disconnect and connect_audio, have the same signature, and swapping them would still compile.
const bt_handsfree_unit_interface_t bthfClientInterface = {
    sizeof(bt_handsfree_unit_interface_t),
    init,
    connect,
    disconnect,
    connect_audio,
    disconnect_audio,
    start_voice_recognition,
    stop_voice_recognition,
    volume_control,
    dial,
    dial_memory,
    handle_call_action,
    query_current_calls,
    query_current_operator_name,
    retrieve_subscriber_info,
    send_dtmf,
    request_last_voice_tag_number,
    cleanup,
    send_at_cmd,
    disable_nrec,
    set_xapl,
    set_aplefm,
    request_manufacturer_identification,
    request_manufacturer_model_identification,
    request_imei_number,
};

}  // namespace

// The module's event callback, on the stack task (the enable event on the
// caller of the enable): the whole record goes to the BTIF task.
extern "C" void bta_hf_client_evt(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data) {
  // The transfer below reads a whole record whatever the event, so a null pointer is replaced by a
  // zeroed record.
  tBTA_HF_CLIENT_EVT_REC empty{};
  if (p_data == nullptr) p_data = &empty;
  int status = btif_transfer_context(btif_hf_client_upstreams_evt, event, reinterpret_cast<char *>(p_data),
                                     sizeof(tBTA_HF_CLIENT_EVT_REC), nullptr);
  // The event is lost in this case; it is only logged, not retried.
  if (status != BT_STATUS_SUCCESS) BTIF_HF_CLIENT_ASSERT_LINE("context transfer failed");
}

// The enable and the disable touch the SDP database, the RFCOMM server and
// the inquiry response, which only the stack task may change: both run
// there.
extern "C" int btif_hf_client_execute_service(bool b_enable) {
  if (b_enable) {
    // Set before the enable is posted, because the stack task reads it when the enable runs. 0xFF
    // includes kCodecNegotiation, so the log line below shows 1.
    btif_hf_client_features = 0xFF;
    BTIF_TRACE_EVENT("%s: support codec negotiation %d ", __func__, (btif_hf_client_features.load() & kCodecNegotiation) != 0);
    bta_dmexecutecallback(btif_hf_client_enable_on_stack, nullptr);
  } else {
    // The generation is read now, when the disable is asked, not when it runs; that is what lets
    // end_entries_on_disable recognise an init that came in between.
    bta_dmexecutecallback(btif_hf_client_disable_on_stack,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(btif_hf_client_generation.load())));
  }
  // Says only that the request was posted. The enable's completion shows up as the enable event.
  return 0;
}

extern "C" const void *btif_hf_client_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bthfClientInterface;
}
