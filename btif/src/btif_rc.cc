// The AVRCP controller HAL: one block per remote AVRCP peer with its
// transaction labels, the A/V layer's remote-control events turned into the
// product's controller callbacks, and the product's requests (keys, metadata,
// settings, notification registrations) turned into A/V layer requests.
// Requests run on the caller's thread and only take a label and post; events,
// answers and label expiries are handled on the BTIF task.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "avrc_api.h"
#include "bt_rc.h"
#include "bt_status.h"
#include "bta_av_api.h"
#include "btif_av.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_rc_int.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btm_api.h"
#include "btu.h"
#include "gki.h"

btif_rc_peer_t btif_rc_cbs[BTIF_RC_NUM_CB];
std::atomic<int> btif_rc_maxdev{0};
std::atomic<const bt_avrcp_ctrl_callbacks_t *> bt_rc_ctrl_callbacks{nullptr};
std::atomic<const bt_avrcp_target_callbacks_t *> bt_rc_callbacks{nullptr};

extern "C" void btu_rc_snd_notif_changed_tmr_hdlr(GKI_TIMER_ENTRY *p_tle);

namespace {

constexpr uint16_t kUuidAvrcCt = 0x110F;
// The AV/C command types the requests use.
constexpr uint8_t kCtypeControl = AVRC_CMD_CTRL;
constexpr uint8_t kCtypeStatus = AVRC_CMD_STATUS;
constexpr uint8_t kCtypeNotify = AVRC_CMD_NOTIF;
// Close reasons of the A/V layer's RC close.
constexpr uint8_t kCloseLocal = 8;
constexpr uint8_t kCloseLinkLoss = 9;
constexpr uint8_t kCloseAuthFailure = 10;
// The response handling's parse buffer.
constexpr uint16_t kRspBufSize = 8192;

// Text a callback gets: at most 254 bytes and a NUL.
constexpr size_t kMaxText = BTRC_MAX_ATTR_STR_LEN - 2;

bool level_above(int level) { return btif_trace_level > level; }

int set_index(const rc_label_set_t *p_set) {
  for (int i = 0; i < BTIF_RC_NUM_CB; ++i)
    if (&btif_rc_cbs[i].lbl_set == p_set) return i;
  return -1;
}

// RAII over a label set's mutex.
class LabelLock {
 public:
  explicit LabelLock(rc_label_set_t *p_set) : m_(&p_set->lbllock) { pthread_mutex_lock(m_); }
  ~LabelLock() { pthread_mutex_unlock(m_); }
  LabelLock(const LabelLock &) = delete;
  LabelLock &operator=(const LabelLock &) = delete;

 private:
  pthread_mutex_t *m_;
};

extern "C" void btu_rc_snd_cmd_tmr_hdlr(GKI_TIMER_ENTRY *p_tle);

// An entry's label, from its place in the set (its fields are only read
// under the set's mutex).
uint8_t label_at(const rc_label_set_t &set, const rc_label_entry_t *p_entry) {
  return static_cast<uint8_t>(p_entry - set.entries);
}

// Numbers the label allocations, so that an expiry handed over before its
// answer freed the label cannot be taken for the label's next command.
std::atomic<uint16_t> g_label_seq{0};

// The entry's timer fields: its data names the allocation (sequence << 16),
// the block and the label; the timer itself is started by the caller.
void prepare_timer(rc_label_entry_t &e, int idx, uint16_t seq) {
  e.timer.param = reinterpret_cast<uintptr_t>(&btu_rc_snd_cmd_tmr_hdlr);
  e.timer.data = (static_cast<uintptr_t>(seq) << 16) | static_cast<uintptr_t>((idx << 8) | e.label);
}
uint16_t seq_of(const rc_label_entry_t &e) { return static_cast<uint16_t>(e.timer.data >> 16); }

void initialize_locked(rc_label_entry_t &e, uint8_t label) {
  e.in_use = 0;
  e.pdu_id = 0;
  e.key_id = 0;
  e.attr_id = 0;
  memset(e.uid, 0, sizeof e.uid);
  e.label = label;
  btu_stop_timer(&e.timer);
  e.timer.param = 0;
  e.timer.data = 0;
}

uint8_t alloc_locked(rc_label_set_t *p_set, rc_label_entry_t **pp_entry, uint8_t pdu_id, uint8_t key_id,
                     const char *who) {
  for (uint8_t i = 0; i < BTIF_RC_MAX_TRANSACTIONS; ++i) {
    rc_label_entry_t &e = p_set->entries[i];
    if (e.in_use) continue;
    e.in_use = 1;
    e.label = i;
    e.pdu_id = pdu_id;
    e.key_id = key_id;
    prepare_timer(e, set_index(p_set), ++g_label_seq);
    BTIF_TRACE_DEBUG("%s:Got transaction.label: %d", who, i);
    btu_start_timer(&e.timer, BTU_TTYPE_USER_FUNC, BTIF_RC_CMD_TIMEOUT_S);
    if (pp_entry != nullptr) *pp_entry = &e;
    return BT_STATUS_SUCCESS;
  }
  return BT_STATUS_NOMEM;
}

void clear_registration_labels(btif_rc_peer_t &cb) {
  cb.volchange_label = BTIF_RC_NO_LABEL;
  cb.play_status_label = BTIF_RC_NO_LABEL;
  cb.track_change_label = BTIF_RC_NO_LABEL;
  cb.play_pos_label = BTIF_RC_NO_LABEL;
  cb.battery_status_label = BTIF_RC_NO_LABEL;
  cb.app_setting_label = BTIF_RC_NO_LABEL;
  cb.now_playing_label = BTIF_RC_NO_LABEL;
  cb.avail_players_label = BTIF_RC_NO_LABEL;
  cb.addr_player_label = BTIF_RC_NO_LABEL;
  cb.uids_label = BTIF_RC_NO_LABEL;
}

// The nine events the head unit registers for, in the order a label is
// matched back to its event.
constexpr uint8_t kRegisteredEvents[] = {AVRC_EVT_UIDS_CHANGE,         AVRC_EVT_ADDR_PLAYER_CHANGE,
                                         AVRC_EVT_AVAL_PLAYERS_CHANGE, AVRC_EVT_NOW_PLAYING_CHANGE,
                                         AVRC_EVT_APP_SETTING_CHANGE,  AVRC_EVT_BATTERY_STATUS_CHANGE,
                                         AVRC_EVT_PLAY_POS_CHANGED,    AVRC_EVT_TRACK_CHANGE,
                                         AVRC_EVT_PLAY_STATUS_CHANGE};

// The event whose registration label is `label`; 0 when none.
uint8_t event_of_label(btif_rc_peer_t &cb, uint8_t label) {
  for (uint8_t ev : kRegisteredEvents)
    if (btif_rc_notif_label(cb, ev)->load() == label) return ev;
  return 0;
}

void clear_notif_slots(btif_rc_peer_t &cb) {
  btu_stop_timer(&cb.notif[AVRC_EVT_VOLUME_CHANGE - 1].timer);
  for (rc_notif_slot_t &s : cb.notif) {
    s.value = 0;
    s.registered = 0;
    s.label = 0;
  }
}

void call_connection_state(int state, const uint8_t *addr, int reason) {
  BTIF_RC_CTRL_CALL(connection_state_cb, state, addr, reason);
}

/* ---- Feature handling ---- */

bool absolute_volume_allowed(const BD_ADDR addr) {
  static constexpr uint8_t kOuis[][3] = {{0x94, 0xCE, 0x2C}, {0x30, 0x17, 0xC8}};
  for (const auto &oui : kOuis) {
    if (memcmp(addr, oui, 3) == 0) {
      BTIF_TRACE_DEBUG("whitelist absolute volume for %02x:%02x:%02x", addr[0], addr[1], addr[2]);
      return true;
    }
  }
  const char *name = BTM_SecReadDevName(addr);
  if (name != nullptr && (strcmp(name, "SBH50") == 0 || strcmp(name, "MW600") == 0)) {
    BTIF_TRACE_DEBUG("whitelist absolute volume for %s", name);
    return true;
  }
  BTIF_TRACE_WARNING("blacklist absolute volume for %02x:%02x:%02x, name = %s", addr[0], addr[1], addr[2],
                     name == nullptr ? "" : name);
  return false;
}

int hal_features(uint16_t features) {
  int value = 0;
  if (features & BTA_AV_FEAT_METADATA) value |= BTRC_FEAT_METADATA;
  if ((features & BTA_AV_FEAT_ADV_CTRL) && (features & BTA_AV_FEAT_RCTG)) value |= BTRC_FEAT_ABSOLUTE_VOLUME;
  if (features & BTA_AV_FEAT_BROWSE) value |= BTRC_FEAT_BROWSE;
  return value;
}

void handle_rc_features(int idx) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  if (!absolute_volume_allowed(cb.peer_addr)) cb.features = static_cast<uint16_t>(cb.features & ~BTA_AV_FEAT_ADV_CTRL);
  const uint16_t features = cb.features;
  const int value = hal_features(features);
  BTIF_TRACE_DEBUG("%s: rc_features=0x%x", __func__, value);
  BTIF_RC_TG_CALL(remote_features_cb, cb.peer_addr, value);
  if (features != (BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT)) BTIF_RC_CTRL_CALL(remote_features_cb, cb.peer_addr, value);
  BTIF_TRACE_DEBUG("Checking for feature flags in btif_rc_handler with label %d", cb.volchange_label.load());
  if (!(features & BTA_AV_FEAT_ADV_CTRL) || !(features & BTA_AV_FEAT_RCTG)) return;
  const uint8_t vol_label = cb.volchange_label;
  if (vol_label != BTIF_RC_NO_LABEL && get_transaction_by_lbl(&cb.lbl_set, vol_label) != nullptr) {
    BTIF_TRACE_DEBUG("register_volumechange already in progress for label %d", vol_label);
    return;
  }
  rc_label_entry_t *p_entry = nullptr;
  if (alloc_transaction_pdu(&cb.lbl_set, &p_entry, AVRC_PDU_REGISTER_NOTIFICATION) != BT_STATUS_SUCCESS) {
    BTIF_TRACE_ERROR("%s: no label for the volume registration", __func__);
    return;
  }
  const uint8_t label = label_at(cb.lbl_set, p_entry);
  cb.volchange_label = label;
  register_volumechange(idx, &cb.lbl_set, label);
}

/* ---- Connection events ---- */

void handle_rc_connect(const tBTA_AV_RC_OPEN &open) {
  BTIF_TRACE_DEBUG("rc_handle:%d, Peer_features:%x", open.rc_handle, open.peer_features);
  const int idx = btif_rc_idx_of_handle(open.rc_handle);
  if (open.status != BTA_AV_SUCCESS) {
    call_connection_state(0, open.peer_addr, BT_STATUS_SERVICE_FAILURE);
    BTIF_TRACE_ERROR("%s Connect failed with error code: %d", __func__, open.status);
    if (idx >= 0) btif_rc_cbs[idx].connected = 0;
    return;
  }
  if (idx < 0) {
    BTIF_TRACE_ERROR("%s: RC handle %d names no block", __func__, open.rc_handle);
    return;
  }
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  if (cb.connected) {
    BTIF_TRACE_ERROR(
        "Got RC OPEN in connected state, Connected RC: %d                 and Current RC: %d",
        cb.rc_handle.load(), open.rc_handle);
    if (cb.rc_handle != open.rc_handle && memcmp(cb.peer_addr, open.peer_addr, BD_ADDR_LEN) != 0) {
      BTIF_TRACE_DEBUG("Got RC connected for some other handle");
      BTA_AvCloseRc(open.rc_handle);
      return;
    }
  }
  memcpy(cb.peer_addr, open.peer_addr, BD_ADDR_LEN);
  cb.volume = BTIF_RC_NO_VOLUME;
  cb.features = open.peer_features;
  clear_registration_labels(cb);
  cb.rc_handle = open.rc_handle;
  cb.connected.store(1, std::memory_order_release);
  if (open.peer_features != 0) handle_rc_features(idx);
  if (bt_rc_callbacks.load() != nullptr)
    btif_rc_tg_uinput_open(idx);
  else
    BTIF_TRACE_WARNING("Avrcp TG role not enabled, not initializing UInput");
  if (open.peer_features & BTA_AV_FEAT_RCTG) call_connection_state(1, cb.peer_addr, 0);
  if (open.peer_features != 0) handle_rc_features(idx);
}

int close_reason(uint8_t disc_rsn) {
  switch (disc_rsn) {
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

void handle_rc_disconnect(const tBTA_AV_RC_CLOSE &close) {
  const int reason = close_reason(close.disc_rsn);
  int idx = -1;
  for (int i = 0; i < BTIF_RC_NUM_CB && idx < 0; ++i) {
    const btif_rc_peer_t &cb = btif_rc_cbs[i];
    if (cb.rc_handle == close.rc_handle || memcmp(cb.peer_addr, close.peer_addr, BD_ADDR_LEN) == 0) idx = i;
  }
  if (idx < 0) {
    BTIF_TRACE_ERROR("Got disconnect of unknown device");
    return;
  }
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint16_t old_features = cb.features;
  BD_ADDR old_addr;
  memcpy(old_addr, cb.peer_addr, BD_ADDR_LEN);
  cb.connected.store(0, std::memory_order_release);
  cb.rc_handle = BTA_AV_RC_HANDLE_NONE;
  cb.volume = BTIF_RC_NO_VOLUME;
  cb.browsing_connected = 0;
  cb.features = 0;
  clear_registration_labels(cb);
  for (uint8_t i = 0; i < BTIF_RC_MAX_TRANSACTIONS; ++i) initialize_transaction(&cb.lbl_set, i);
  btif_rc_tg_forget_peer(idx);
  if (bt_rc_callbacks.load() != nullptr)
    btif_rc_tg_uinput_close();
  else
    BTIF_TRACE_WARNING("Avrcp TG role not enabled, not closing UInput");
  memset(cb.peer_addr, 0, BD_ADDR_LEN);
  if (old_features & BTA_AV_FEAT_RCTG) call_connection_state(0, old_addr, reason);
  clear_notif_slots(cb);
}

/* ---- Pass-through answers ---- */

void handle_rc_passthrough_rsp(const tBTA_AV_REMOTE_RSP &rsp) {
  BTIF_TRACE_DEBUG("RSP: rc_id:0x%x key_state:%d", rsp.rc_id, rsp.key_state);
  const int idx = btif_rc_idx_of_handle(rsp.rc_handle);
  if (idx < 0) return;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  if (!btif_rc_stop_transaction_timer(&cb.lbl_set, rsp.label))
    BTIF_TRACE_ERROR("%s transaction %d had been released", __func__, rsp.label);
  const int flag = (rsp.key_state == 1 && rsp.rsp_code == AVRC_RSP_ACCEPT) ? 1 : 0;
  if (cb.features & BTA_AV_FEAT_RCTG) {
    BTIF_TRACE_DEBUG("%s: rc_id=%d status=%s rsp_code=%d ", __func__, rsp.rc_id,
                     rsp.key_state == 1 ? "released" : "pressed", rsp.rsp_code);
    release_transaction_key(&cb.lbl_set, rsp.label, rsp.rc_id);
    BTIF_RC_CTRL_CALL(passthrough_rsp_cb, cb.peer_addr, rsp.rc_id, flag, rsp.rsp_code);
  } else {
    release_transaction_key(&cb.lbl_set, rsp.label, rsp.rc_id);
    BTIF_RC_CTRL_CALL(passthrough_rsp_cb, cb.peer_addr, rsp.rc_id, 0, rsp.rsp_code);
    BTIF_TRACE_ERROR("%s DUT does not support AVRCP controller role", __func__);
  }
}

void handle_rc_metamsg(const tBTA_AV_META_MSG &meta) {
  BTIF_TRACE_DEBUG("BTA_AV_META_MSG_EVT  code:%d label:%d", meta.code, meta.label);
  BTIF_TRACE_DEBUG("  company_id:0x%x len:%d handle:%d", meta.company_id, meta.len, meta.rc_handle);
  const int idx = btif_rc_idx_of_handle(meta.rc_handle);
  const auto *p_msg = reinterpret_cast<const tAVRC_MSG_REC *>(meta.p_msg);
  if (idx < 0 || p_msg == nullptr) return;
  const uint8_t opcode = p_msg->hdr.opcode;
  if (opcode != AVRC_OP_VENDOR && opcode != AVRC_OP_BROWSE) {
    BTIF_TRACE_WARNING("Invalid opcode: %x", opcode);
    return;
  }
  if (meta.len < 3) {
    BTIF_TRACE_WARNING("Invalid length.Opcode: 0x%x, len: 0x%x", opcode, meta.len);
    return;
  }
  if (meta.code > 7 || opcode == AVRC_OP_BROWSE)
    btif_rc_handle_rsp(idx, &meta);
  else
    btif_rc_tg_handle_metamsg_cmd(idx, &meta);
}

/* ---- Label expiry ---- */

// What an expiry hands to the BTIF task: the block and the label, whatever
// the size of a timer entry on the target.
struct rc_timeout_msg_t {
  uint8_t idx;
  uint8_t label;
  uint16_t seq;  // the allocation that expired
};

// Frees the label only while it still holds the allocation `seq`.
void release_allocation(rc_label_set_t *p_set, uint8_t label, uint16_t seq) {
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  if (e.in_use && seq_of(e) == seq) initialize_locked(e, label);
}

void btif_rc_timeout_handler(uint16_t, char *p_param) {
  rc_timeout_msg_t msg;
  memcpy(&msg, p_param, sizeof msg);
  if (msg.idx >= btif_rc_search_count() || msg.label >= BTIF_RC_MAX_TRANSACTIONS) {
    BTIF_TRACE_ERROR("%s ERROR: device is not find", __func__);
    return;
  }
  btif_rc_peer_t &cb = btif_rc_cbs[msg.idx];
  rc_label_entry_t e;
  // Answered meanwhile (the label may already serve another command).
  if (!btif_rc_read_transaction(&cb.lbl_set, msg.label, &e) || seq_of(e) != msg.seq) return;
  if (e.pdu_id != 0) {
    BTIF_TRACE_DEBUG("%s command %s timeout, release transaction label %d", __func__, dump_rc_pdu(e.pdu_id),
                     msg.label);
    const uint8_t event_id = e.pdu_id == AVRC_PDU_REGISTER_NOTIFICATION ? event_of_label(cb, msg.label) : 0;
    if (cb.connected) BTIF_RC_CTRL_CALL(command_error_cb, cb.peer_addr, e.pdu_id, event_id, AVRC_STS_INTERNAL_ERR, 0);
  } else {
    BTIF_TRACE_DEBUG("%s command passthrough timeout, release transaction label %d", __func__, msg.label);
    if (cb.connected) BTIF_RC_CTRL_CALL(passthrough_rsp_cb, cb.peer_addr, e.key_id, 0, 0);
  }
  release_allocation(&cb.lbl_set, msg.label, msg.seq);
}

extern "C" void btu_rc_snd_cmd_tmr_hdlr(GKI_TIMER_ENTRY *p_tle) {
  const uintptr_t data = p_tle->data;
  rc_timeout_msg_t msg{static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data & 0xFF),
                       static_cast<uint16_t>(data >> 16)};
  if (btif_transfer_context(btif_rc_timeout_handler, 0, reinterpret_cast<char *>(&msg), sizeof msg, nullptr) != 0)
    BTIF_RC_ASSERT_LINE("context transfer failed");
}

/* ---- Requests ---- */

// The connected block of a request's peer, or -1 with the warning.
int request_idx(const uint8_t *bd_addr, const char *who) {
  BTIF_TRACE_DEBUG("## %s ##", who);
  const int idx = bd_addr == nullptr ? -1 : btif_rc_connected_idx(bd_addr);
  if (idx < 0) BTIF_TRACE_WARNING("Function %s() called when RC index %d is not connected", who, idx);
  return idx;
}

int connect_int(BD_ADDR bd_addr, uint16_t uuid, bool skip) {
  BTIF_TRACE_EVENT("RC  %s", __func__);
  if (!skip) btif_queue_advance(bd_addr, uuid);
  return BT_STATUS_SUCCESS;
}

// Called on the product's thread: the blocks are reset on the BTIF task,
// whose key timers read them, and the caller waits for that.
int init_ctrl(const bt_avrcp_ctrl_callbacks_t *callbacks, int max_peers) {
  BTIF_TRACE_EVENT("## %s ##", __func__);
  if (bt_rc_ctrl_callbacks.load() != nullptr) return BT_STATUS_DONE;
  bt_rc_ctrl_callbacks = callbacks;
  btif_rc_maxdev = std::clamp(max_peers + 1, 1, BTIF_RC_NUM_CB);
  btif_rc_run_on_btif_task(__func__, [] {
    for (int i = 0; i < BTIF_RC_NUM_CB; ++i) btif_rc_reset_block(i);
  });
  return BT_STATUS_SUCCESS;
}

int connect(const uint8_t *bd_addr) {
  BTIF_TRACE_DEBUG("## %s ##", __func__);
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  return btif_queue_connect(kUuidAvrcCt, bd_addr, connect_int);
}

int disconnect(const uint8_t *) {
  BTIF_TRACE_DEBUG("## %s ##", __func__);
  return BT_STATUS_SUCCESS;
}

int send_passthrough_cmd(const uint8_t *bd_addr, uint8_t key, uint8_t key_state) {
  const int idx = request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  BTIF_TRACE_DEBUG("%s: key-code: %d, key-state: %d", __func__, key, key_state);
  if (!(cb.features & BTA_AV_FEAT_RCTG)) {
    BTIF_TRACE_ERROR("%s: feature not supported", __func__);
    return BT_STATUS_FAIL;
  }
  rc_label_entry_t *p_entry = nullptr;
  if (alloc_transaction_key(&cb.lbl_set, &p_entry, key) != BT_STATUS_SUCCESS) {
    BTIF_TRACE_ERROR("%s: error in fetching transaction", __func__);
    return BT_STATUS_FAIL;
  }
  BTA_AvRemoteCmd(cb.rc_handle, label_at(cb.lbl_set, p_entry), key, key_state, bd_addr);
  BTIF_TRACE_DEBUG("%s: succesfully sent passthrough command to BTA", __func__);
  return BT_STATUS_SUCCESS;
}

// A ready-made vendor-dependent PDU on a new label.
int send_raw_cmd(const uint8_t *bd_addr, uint8_t pdu_id, uint8_t ctype, const uint8_t *p_bytes, uint16_t len,
                 const char *who) {
  const int idx = request_idx(bd_addr, who);
  if (idx < 0) return BT_STATUS_NOT_READY;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  rc_label_entry_t *p_entry = nullptr;
  if (alloc_transaction_pdu(&cb.lbl_set, &p_entry, pdu_id) != BT_STATUS_SUCCESS) {
    BTIF_TRACE_ERROR("tid inused");
    return BT_STATUS_FAIL;
  }
  const uint8_t label = label_at(cb.lbl_set, p_entry);
  BTA_CT_AvMetaCmd(cb.rc_handle, label, ctype, p_bytes, len);
  BTIF_TRACE_DEBUG("%s called with label:%d", who, label);
  return BT_STATUS_SUCCESS;
}

// A command built by the codec, sent on a new label; `attr_id` is kept in
// the label entry.
int send_built_cmd(const uint8_t *bd_addr, tAVRC_CMD_REC *p_cmd, uint8_t ctype, const char *who,
                   uint8_t attr_id = 0) {
  const int idx = request_idx(bd_addr, who);
  if (idx < 0) return BT_STATUS_NOT_READY;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  BT_HDR *p_pkt = nullptr;
  const tAVRC_STS st = AVRC_BldCommand(p_cmd, &p_pkt);
  if (st != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    BTIF_TRACE_ERROR("%s failed to build command:%d", who, st);
    return BT_STATUS_UNSUPPORTED;
  }
  rc_label_entry_t *p_entry = nullptr;
  {
    LabelLock lock(&cb.lbl_set);
    if (alloc_locked(&cb.lbl_set, &p_entry, p_cmd->cmd.pdu, 0, "alloc_transaction_pdu") == BT_STATUS_SUCCESS)
      p_entry->attr_id = attr_id;
  }
  if (p_entry == nullptr) {
    BTIF_TRACE_ERROR("tid inused");
    GKI_freebuf(p_pkt);
    return BT_STATUS_FAIL;
  }
  BTA_AvMetaCmd(cb.rc_handle, label_at(cb.lbl_set, p_entry), ctype, p_pkt);
  BTIF_TRACE_DEBUG("%s:BTA_AvMetaCmd called", who);
  return BT_STATUS_SUCCESS;
}

int send_get_capabilities(const uint8_t *bd_addr) {
  // pdu(1) packet type(1) parameter length(2) capability id(1)
  static constexpr uint8_t kCmd[] = {AVRC_PDU_GET_CAPABILITIES, 0x00, 0x00, 0x01, AVRC_CAP_EVENTS_SUPPORTED};
  return send_raw_cmd(bd_addr, AVRC_PDU_GET_CAPABILITIES, kCtypeStatus, kCmd, sizeof kCmd, __func__);
}

int send_get_elementattributes_cmd(const uint8_t *bd_addr) {
  // pdu(1) packet type(1) parameter length(2) identifier(8) count(1)
  // attribute ids(4 each): the playing item's attributes 1-7
  static constexpr uint8_t kCmd[] = {AVRC_PDU_GET_ELEMENT_ATTR,
                                     0x00, 0x00, 0x25,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x07,
                                     0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                                     0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04,
                                     0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06,
                                     0x00, 0x00, 0x00, 0x07};
  static_assert(sizeof kCmd == 41, "GetElementAttributes is 41 bytes");
  // A free entry's item UID is all zero, the playing item's.
  return send_raw_cmd(bd_addr, AVRC_PDU_GET_ELEMENT_ATTR, kCtypeStatus, kCmd, sizeof kCmd, __func__);
}

int send_get_pstatus_cmd(const uint8_t *bd_addr) {
  // pdu(1) packet type(1) parameter length(2)
  static constexpr uint8_t kCmd[] = {AVRC_PDU_GET_PLAY_STATUS, 0x00, 0x00, 0x00};
  return send_raw_cmd(bd_addr, AVRC_PDU_GET_PLAY_STATUS, kCtypeStatus, kCmd, sizeof kCmd, __func__);
}

int get_player_app_value(const uint8_t *bd_addr) {
  // pdu(1) packet type(1) parameter length(2) count(1) attribute ids(1 each)
  static constexpr uint8_t kCmd[] = {AVRC_PDU_GET_CUR_PLAYER_APP_VALUE, 0x00, 0x00, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04};
  return send_raw_cmd(bd_addr, AVRC_PDU_GET_CUR_PLAYER_APP_VALUE, kCtypeStatus, kCmd, sizeof kCmd, __func__);
}

int set_player_app_value(const uint8_t *bd_addr, uint8_t attr_id, uint8_t value) {
  // pdu(1) packet type(1) parameter length(2) count(1) attribute(1) value(1)
  const uint8_t cmd[] = {AVRC_PDU_SET_PLAYER_APP_VALUE, 0x00, 0x00, 0x03, 0x01, attr_id, value};
  return send_raw_cmd(bd_addr, AVRC_PDU_SET_PLAYER_APP_VALUE, kCtypeControl, cmd, sizeof cmd, __func__);
}

int list_player_app_attr(const uint8_t *bd_addr) {
  tAVRC_CMD_REC cmd = {};
  cmd.list_app_attr = {AVRC_PDU_LIST_PLAYER_APP_ATTR, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR};
  return send_built_cmd(bd_addr, &cmd, kCtypeStatus, __func__);
}

int list_player_app_value(const uint8_t *bd_addr, uint8_t attr_id) {
  tAVRC_CMD_REC cmd = {};
  cmd.list_app_values = {AVRC_PDU_LIST_PLAYER_APP_VALUES, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, attr_id};
  return send_built_cmd(bd_addr, &cmd, kCtypeStatus, __func__, attr_id);
}

int set_addressed_player(const uint8_t *bd_addr, uint16_t player_id) {
  tAVRC_CMD_REC cmd = {};
  cmd.addr_player = {AVRC_PDU_SET_ADDRESSED_PLAYER, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, player_id};
  return send_built_cmd(bd_addr, &cmd, kCtypeControl, __func__);
}

// Sends a RegisterNotification for `event_id` on the label's entry.
void start_register_notify(uint8_t event_id, uint8_t label, int idx) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  tAVRC_CMD_REC cmd = {};
  cmd.reg_notif = {AVRC_PDU_REGISTER_NOTIFICATION, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, event_id,
                   event_id == AVRC_EVT_PLAY_POS_CHANGED ? cb.playback_interval.load() : 0u};
  BT_HDR *p_pkt = nullptr;
  const tAVRC_STS st = AVRC_BldCommand(&cmd, &p_pkt);
  if (st != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    BTIF_TRACE_ERROR("%s failed to build command:%d", __func__, st);
    return;
  }
  bool in_use = false;
  {
    LabelLock lock(&cb.lbl_set);
    if (label < BTIF_RC_MAX_TRANSACTIONS && cb.lbl_set.entries[label].in_use) {
      in_use = true;
      rc_label_entry_t &e = cb.lbl_set.entries[label];
      prepare_timer(e, idx, seq_of(e));
    }
  }
  if (!in_use) {
    BTIF_TRACE_ERROR("%s transaction not obtained with label: %d", __func__, label);
    GKI_freebuf(p_pkt);
    return;
  }
  BTA_AvMetaCmd(cb.rc_handle, label, kCtypeNotify, p_pkt);
}

int register_notification(const uint8_t *bd_addr, uint8_t event_id, uint32_t interval) {
  const int idx = request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  if (event_id > AVRC_NUM_NOTIF_EVENTS) return BT_STATUS_PARM_INVALID;
  std::atomic<uint8_t> *p_label = btif_rc_notif_label(cb, event_id);
  if (p_label == nullptr || event_id == AVRC_EVT_VOLUME_CHANGE) {
    BTIF_TRACE_DEBUG("%s: Unhandled Event ID %s", __func__, dump_rc_notification_event_id(event_id));
    return BT_STATUS_UNSUPPORTED;
  }
  if (event_id == AVRC_EVT_PLAY_POS_CHANGED) cb.playback_interval = interval;
  const uint8_t old = *p_label;
  if (old != BTIF_RC_NO_LABEL && get_transaction_by_lbl(&cb.lbl_set, old) != nullptr) {
    BTIF_TRACE_DEBUG("register_notification %s already in progress for label %d",
                     dump_rc_notification_event_id(event_id), old);
    return BT_STATUS_BUSY;
  }
  rc_label_entry_t *p_entry = nullptr;
  if (alloc_transaction_pdu(&cb.lbl_set, &p_entry, AVRC_PDU_REGISTER_NOTIFICATION) != BT_STATUS_SUCCESS) {
    BTIF_TRACE_ERROR("tid inused");
    return BT_STATUS_UNSUPPORTED;
  }
  const uint8_t label = label_at(cb.lbl_set, p_entry);
  *p_label = label;
  start_register_notify(event_id, label, idx);
  return BT_STATUS_SUCCESS;
}

int unregister_notification(const uint8_t *bd_addr) {
  const int idx = request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  for (uint8_t ev : kRegisteredEvents) {
    std::atomic<uint8_t> *p_label = btif_rc_notif_label(cb, ev);
    const uint8_t label = p_label->exchange(BTIF_RC_NO_LABEL);
    if (label != BTIF_RC_NO_LABEL) release_transaction(&cb.lbl_set, label);
  }
  return BT_STATUS_SUCCESS;
}

// Every block's timers off their lists and its fields zeroed.
void clear_ctrl_blocks() {
  for (btif_rc_peer_t &cb : btif_rc_cbs) {
    // Listed timers are taken off their list before the entries are zeroed.
    for (rc_label_entry_t &e : cb.lbl_set.entries) btu_stop_timer(&e.timer);
    for (rc_notif_slot_t &s : cb.notif) btu_stop_timer(&s.timer);
    lbl_destroy(&cb.lbl_set);
  }
  for (int i = 0; i < BTIF_RC_NUM_CB; ++i) {
    btif_rc_peer_t &cb = btif_rc_cbs[i];
    cb.connected = 0;
    cb.browsing_connected = 0;
    cb.rc_handle = 0;
    cb.features = 0;
    memset(cb.peer_addr, 0, BD_ADDR_LEN);
    cb.pending_play = 0;
    memset(cb.notif, 0, sizeof cb.notif);
    cb.volume = 0;
    cb.default_volume = 0;
    cb.volchange_label = 0;
    cb.play_status_label = 0;
    cb.track_change_label = 0;
    cb.playback_interval = 0;
    cb.play_pos_label = 0;
    cb.battery_status_label = 0;
    cb.app_setting_label = 0;
    cb.now_playing_label = 0;
    cb.avail_players_label = 0;
    cb.addr_player_label = 0;
    cb.uids_label = 0;
    memset(&cb.lbl_set, 0, sizeof cb.lbl_set);
  }
}

// Called on the product's thread: the blocks are cleared on the BTIF task.
void cleanup_ctrl() {
  BTIF_TRACE_EVENT("## %s ##", __func__);
  bt_rc_ctrl_callbacks = nullptr;
  btif_rc_run_on_btif_task(__func__, clear_ctrl_blocks);
  BTIF_TRACE_EVENT("## %s ## completed", __func__);
}

const bt_avrcp_ctrl_interface_t bt_rc_ctrl_interface = {
    sizeof(bt_avrcp_ctrl_interface_t),
    init_ctrl,
    connect,
    disconnect,
    send_passthrough_cmd,
    nullptr,
    send_get_capabilities,
    send_get_elementattributes_cmd,
    send_get_pstatus_cmd,
    set_player_app_value,
    get_player_app_value,
    list_player_app_attr,
    list_player_app_value,
    register_notification,
    unregister_notification,
    set_addressed_player,
    btif_rc_set_browsed_player,
    btif_rc_get_folder_item,
    btif_rc_change_path,
    btif_rc_get_item_attr,
    btif_rc_play_item,
    nullptr,
    btif_rc_volume_change_rsp,
    cleanup_ctrl,
};

}  // namespace

/* ---- Blocks ---- */

int btif_rc_idx_of_handle(uint8_t rc_handle) { return rc_handle < BTIF_RC_NUM_CB ? rc_handle : -1; }

int btif_rc_search_count() {
  return std::clamp(btif_rc_maxdev.load(), BTIF_RC_NUM_RC_HANDLES, BTIF_RC_NUM_CB);
}

int btif_rc_connected_idx(const BD_ADDR bd_addr) {
  const int n = btif_rc_search_count();
  for (int i = 0; i < n; ++i) {
    const btif_rc_peer_t &cb = btif_rc_cbs[i];
    if (cb.connected.load(std::memory_order_acquire) && memcmp(cb.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return i;
  }
  return -1;
}

namespace {

// One hand-over to the BTIF task. Whoever moves `state` off kWaiting first
// runs the work; a hand-over the caller gave up on only frees itself.
struct rc_handover_t {
  static constexpr int kWaiting = 0, kTaken = 1, kGivenUp = 2;
  const std::function<void()> *work = nullptr;
  std::atomic<int> state{kWaiting};
  std::promise<void> done;
};

void btif_rc_handover_evt(uint16_t, char *p_param) {
  rc_handover_t *h;
  memcpy(&h, p_param, sizeof(h));
  int expected = rc_handover_t::kWaiting;
  if (!h->state.compare_exchange_strong(expected, rc_handover_t::kTaken)) {
    delete h;
    return;
  }
  (*h->work)();
  // The caller frees `h` once this is set: nothing of it is touched after.
  std::promise<void> done = std::move(h->done);
  done.set_value();
}

}  // namespace

void btif_rc_run_on_btif_task(const char *who, const std::function<void()> &work) {
  if (GKI_get_taskid() == BTIF_TASK) {
    work();
    return;
  }
  auto *h = new rc_handover_t;
  h->work = &work;
  std::future<void> finished = h->done.get_future();
  if (btif_transfer_context(btif_rc_handover_evt, 0, reinterpret_cast<char *>(&h), sizeof(h), nullptr) !=
      BT_STATUS_SUCCESS) {
    delete h;
    BTIF_TRACE_WARNING("%s: no BTIF task", who);
    work();
    return;
  }
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int expected = rc_handover_t::kWaiting;
    if (h->state.compare_exchange_strong(expected, rc_handover_t::kGivenUp)) {
      // A late hand-over frees `h` and runs nothing.
      BTIF_TRACE_WARNING("%s: BTIF task did not answer", who);
      work();
      return;
    }
    finished.wait();  // the BTIF task took it meanwhile
  }
  delete h;
}

void btif_rc_reset_block(int idx) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  cb.connected = 0;
  cb.browsing_connected = 0;
  cb.rc_handle = BTA_AV_RC_HANDLE_NONE;
  cb.features = 0;
  memset(cb.peer_addr, 0, BD_ADDR_LEN);
  cb.pending_play = 0;
  for (rc_notif_slot_t &s : cb.notif) btu_stop_timer(&s.timer);
  memset(cb.notif, 0, sizeof cb.notif);
  rc_notif_slot_t &vol = cb.notif[AVRC_EVT_VOLUME_CHANGE - 1];
  vol.timer.param = reinterpret_cast<uintptr_t>(&btu_rc_snd_notif_changed_tmr_hdlr);
  vol.timer.data = static_cast<uintptr_t>(idx);
  vol.event_id = AVRC_EVT_VOLUME_CHANGE;
  cb.volume = BTIF_RC_NO_VOLUME;
  cb.default_volume = BTIF_RC_DEFAULT_VOLUME;
  clear_registration_labels(cb);
  cb.playback_interval = 0;
  lbl_init(&cb.lbl_set);
}

std::atomic<uint8_t> *btif_rc_notif_label(btif_rc_peer_t &cb, uint8_t event_id) {
  switch (event_id) {
    case AVRC_EVT_PLAY_STATUS_CHANGE:
      return &cb.play_status_label;
    case AVRC_EVT_TRACK_CHANGE:
      return &cb.track_change_label;
    case AVRC_EVT_PLAY_POS_CHANGED:
      return &cb.play_pos_label;
    case AVRC_EVT_BATTERY_STATUS_CHANGE:
      return &cb.battery_status_label;
    case AVRC_EVT_APP_SETTING_CHANGE:
      return &cb.app_setting_label;
    case AVRC_EVT_NOW_PLAYING_CHANGE:
      return &cb.now_playing_label;
    case AVRC_EVT_AVAL_PLAYERS_CHANGE:
      return &cb.avail_players_label;
    case AVRC_EVT_ADDR_PLAYER_CHANGE:
      return &cb.addr_player_label;
    case AVRC_EVT_UIDS_CHANGE:
      return &cb.uids_label;
    case AVRC_EVT_VOLUME_CHANGE:
      return &cb.volchange_label;
    default:
      return nullptr;
  }
}

/* ---- Labels ---- */

void lbl_init(rc_label_set_t *p_set) {
  for (rc_label_entry_t &e : p_set->entries) btu_stop_timer(&e.timer);
  memset(p_set, 0, sizeof *p_set);
  pthread_mutex_init(&p_set->lbllock, nullptr);
  for (uint8_t i = 0; i < BTIF_RC_MAX_TRANSACTIONS; ++i) p_set->entries[i].label = i;
}

void lbl_destroy(rc_label_set_t *p_set) { pthread_mutex_destroy(&p_set->lbllock); }

uint8_t alloc_transaction_pdu(rc_label_set_t *p_set, rc_label_entry_t **pp_entry, uint8_t pdu_id) {
  LabelLock lock(p_set);
  return alloc_locked(p_set, pp_entry, pdu_id, 0, __func__);
}

uint8_t alloc_transaction_key(rc_label_set_t *p_set, rc_label_entry_t **pp_entry, uint8_t key_id) {
  LabelLock lock(p_set);
  return alloc_locked(p_set, pp_entry, 0, key_id, __func__);
}

rc_label_entry_t *get_transaction_by_lbl(rc_label_set_t *p_set, uint8_t label) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return nullptr;
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  if (!e.in_use) return nullptr;
  if (level_above(5)) BTIF_TRACE_DEBUG("%s: Got transaction.label: %d", __func__, label);
  return &e;
}

void initialize_transaction(rc_label_set_t *p_set, uint8_t label) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return;
  LabelLock lock(p_set);
  initialize_locked(p_set->entries[label], label);
}

void release_transaction(rc_label_set_t *p_set, uint8_t label) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return;
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  if (!e.in_use) return;
  if (level_above(5)) BTIF_TRACE_DEBUG("%s: lbl: %d", __func__, label);
  initialize_locked(e, label);
}

void release_transaction_pdu(rc_label_set_t *p_set, uint8_t label, uint8_t pdu_id) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return;
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  if (e.in_use && e.pdu_id == pdu_id) initialize_locked(e, label);
}

void release_transaction_key(rc_label_set_t *p_set, uint8_t label, uint8_t key_id) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return;
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  if (e.in_use && e.key_id == key_id) initialize_locked(e, label);
}

bool btif_rc_stop_transaction_timer(rc_label_set_t *p_set, uint8_t label) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return false;
  LabelLock lock(p_set);
  rc_label_entry_t &e = p_set->entries[label];
  btu_stop_timer(&e.timer);
  return e.in_use != 0;
}

bool btif_rc_read_transaction(rc_label_set_t *p_set, uint8_t label, rc_label_entry_t *p_out) {
  if (label >= BTIF_RC_MAX_TRANSACTIONS) return false;
  LabelLock lock(p_set);
  const rc_label_entry_t &e = p_set->entries[label];
  if (!e.in_use) return false;
  *p_out = e;
  return true;
}

/* ---- Entry points ---- */

extern "C" void btif_rc_handler(tBTA_AV_EVT event, tBTA_AV *p_data) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_rc_event(event));
  if (p_data == nullptr) return;
  switch (event) {
    case BTA_AV_RC_OPEN_EVT:
      handle_rc_connect(p_data->rc_open);
      break;
    case BTA_AV_RC_CLOSE_EVT:
      handle_rc_disconnect(p_data->rc_close);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT: {
      const tBTA_AV_RC_BROWSE_OPEN &open = p_data->rc_browse_open;
      BTIF_TRACE_DEBUG("%s rc_handle %d status %d", __func__, open.rc_handle, open.status);
      const int idx = btif_rc_idx_of_handle(open.rc_handle);
      if (idx < 0) break;
      btif_rc_peer_t &cb = btif_rc_cbs[idx];
      if (open.status == BTA_AV_SUCCESS) cb.browsing_connected = 1;
      if (cb.connected) call_connection_state(1, cb.peer_addr, 0);
      break;
    }
    case BTA_AV_RC_BROWSE_CLOSE_EVT: {
      const int idx = btif_rc_idx_of_handle(p_data->rc_browse_close.rc_handle);
      if (idx >= 0) btif_rc_cbs[idx].browsing_connected = 0;
      BTIF_TRACE_DEBUG("%s: BTA_AV_RC_BROWSE_CLOSE_EVT", __func__);
      break;
    }
    case BTA_AV_REMOTE_CMD_EVT: {
      const tBTA_AV_REMOTE_CMD &cmd = p_data->remote_cmd;
      BTIF_TRACE_DEBUG("rc_id:0x%x key_state:%d", cmd.rc_id, cmd.key_state);
      const int idx = btif_rc_idx_of_handle(cmd.rc_handle);
      if (idx >= 0) btif_rc_tg_handle_passthrough_cmd(idx, &cmd);
      break;
    }
    case BTA_AV_REMOTE_RSP_EVT:
      handle_rc_passthrough_rsp(p_data->remote_rsp);
      break;
    case BTA_AV_META_MSG_EVT:
      handle_rc_metamsg(p_data->meta_msg);
      break;
    case BTA_AV_RC_FEAT_EVT: {
      const tBTA_AV_RC_FEAT &feat = p_data->rc_feat;
      BTIF_TRACE_DEBUG("Peer_features:%x", feat.peer_features);
      const int idx = btif_rc_idx_of_handle(feat.rc_handle);
      if (idx < 0 || btif_rc_cbs[idx].rc_handle != feat.rc_handle) break;
      btif_rc_cbs[idx].features = feat.peer_features;
      handle_rc_features(idx);
      break;
    }
    default:
      BTIF_TRACE_DEBUG("Unhandled RC event : 0x%x", event);
      break;
  }
}

extern "C" const void *btif_rc_ctrl_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bt_rc_ctrl_interface;
}

extern "C" bool btif_rc_get_connected_peer(BD_ADDR peer_addr, int idx) {
  if (idx < 0 || idx >= BTIF_RC_NUM_CB || !btif_rc_cbs[idx].connected) return false;
  memcpy(peer_addr, btif_rc_cbs[idx].peer_addr, BD_ADDR_LEN);
  return true;
}

extern "C" int btif_rc_bdaddr_to_idx(const BD_ADDR peer_addr) {
  const int n = std::clamp(btif_rc_maxdev.load(), 0, BTIF_RC_NUM_CB);
  for (int i = 0; i < n; ++i)
    if (memcmp(btif_rc_cbs[i].peer_addr, peer_addr, BD_ADDR_LEN) == 0) return i;
  return -1;
}

/* ---- Answers (BTIF task) ---- */

void register_volumechange(int idx, rc_label_set_t *, uint8_t label) {
  start_register_notify(AVRC_EVT_VOLUME_CHANGE, label, idx);
}

namespace {

// Copies at most 254 bytes of a parsed text and a NUL.
void copy_text(uint8_t (&dst)[BTRC_MAX_ATTR_STR_LEN], const uint8_t *p_str, size_t len) {
  const size_t n = p_str == nullptr ? 0 : std::min(len, kMaxText);
  if (n != 0) memcpy(dst, p_str, n);
  dst[n] = 0;
}

// Fills at most 8 attribute texts; the number filled.
int fill_attrs(bt_avrcp_attr_text_t (&attrs)[BTRC_MAX_ATTR_NUM], const avrc_attr_entry *p_list, int count) {
  int n = 0;
  for (; p_list != nullptr && n < count && n < BTRC_MAX_ATTR_NUM; ++n) {
    attrs[n].attr_id = p_list[n].attr_id;
    copy_text(attrs[n].text, p_list[n].p_str, p_list[n].str_len);
    BTIF_TRACE_DEBUG("attrs[%d] id = %d text = %s", n, static_cast<int>(attrs[n].attr_id),
                     reinterpret_cast<const char *>(attrs[n].text));
  }
  return n;
}

void handle_notification_rsp(int idx, uint8_t label, uint8_t code, const tAVRC_REG_NOTIF_RSP &rsp) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint8_t ev = rsp.event_id;
  if (ev == AVRC_EVT_VOLUME_CHANGE) {
    if (code == AVRC_RSP_CHANGED) {
      cb.volume = rsp.param.volume;
      register_volumechange(idx, &cb.lbl_set, cb.volchange_label);
    }
    if (code == AVRC_RSP_CHANGED || code == AVRC_RSP_INTERIM) {
      if (bt_rc_callbacks.load() != nullptr) BTIF_RC_TG_CALL(volume_change_cb, rsp.param.volume, code);
    }
    return;
  }
  std::atomic<uint8_t> *p_label = btif_rc_notif_label(cb, ev);
  if (p_label == nullptr) {
    BTIF_TRACE_DEBUG("%s:Unhandled Event ID %s", __func__, dump_rc_notification_event_id(ev));
    return;
  }
  if (p_label->load() != label) return;
  bt_avrcp_notif_value_t value;
  memset(&value, 0, sizeof value);
  if (code == AVRC_RSP_CHANGED) {
    switch (ev) {
      case AVRC_EVT_PLAY_STATUS_CHANGE:
        value.play_status = rsp.param.play_status;
        break;
      case AVRC_EVT_TRACK_CHANGE:
        memcpy(value.track, rsp.param.track, BTRC_UID_SIZE);
        break;
      case AVRC_EVT_PLAY_POS_CHANGED:
        value.song_pos = rsp.param.play_pos;
        break;
      case AVRC_EVT_BATTERY_STATUS_CHANGE:
        value.battery_status = rsp.param.battery_status;
        break;
      case AVRC_EVT_APP_SETTING_CHANGE: {
        const tAVRC_PLAYER_APP_PARAM &s = rsp.param.player_setting;
        if (s.num_attr <= BTRC_MAX_APP_SETTINGS) {
          value.player_setting.num_attr = s.num_attr;
          memcpy(value.player_setting.attr_ids, s.attr_id, s.num_attr);
          memcpy(value.player_setting.attr_values, s.attr_value, s.num_attr);
        }
        break;
      }
      case AVRC_EVT_ADDR_PLAYER_CHANGE:
        value.addr_player.player_id = rsp.param.addr_player.player_id;
        value.addr_player.uid_counter = rsp.param.addr_player.uid_counter;
        break;
      case AVRC_EVT_UIDS_CHANGE:
        value.uid_counter = rsp.param.uid_counter;
        break;
      default:  // 9 and 10 carry nothing
        break;
    }
    start_register_notify(ev, label, idx);
    BTIF_RC_CTRL_CALL(notification_cb, cb.peer_addr, ev, 1, &value);
  } else if (code == AVRC_RSP_INTERIM) {
    BTIF_RC_CTRL_CALL(notification_cb, cb.peer_addr, ev, 0, &value);
  } else {
    BTIF_TRACE_ERROR("%s:Unhandled ctype %d", __func__, code);
  }
}

void handle_rsp_success(int idx, uint8_t label, uint8_t code, const tAVRC_RSP_REC &rsp) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint8_t pdu = rsp.rsp.pdu;
  BTIF_TRACE_DEBUG("%s:Recv meta.pdu:%s", __func__, dump_rc_pdu(pdu));
  BTIF_TRACE_DEBUG("pdu: %s ctype:%x label:%x", dump_rc_pdu(pdu), code, label);
  switch (pdu) {
    case AVRC_PDU_GET_CAPABILITIES:
      BTIF_RC_CTRL_CALL(event_capability, cb.peer_addr, rsp.get_caps.count,
                        reinterpret_cast<const uint8_t *>(&rsp.get_caps.param));
      break;
    case AVRC_PDU_LIST_PLAYER_APP_ATTR: {
      uint32_t ids[AVRC_MAX_APP_ATTR_SIZE];
      const int n = std::min<int>(rsp.list_app_attr.num_attr, AVRC_MAX_APP_ATTR_SIZE);
      for (int i = 0; i < n; ++i) ids[i] = rsp.list_app_attr.attrs[i];
      BTIF_RC_CTRL_CALL(list_player_app_attr_cb, cb.peer_addr, n, ids);
      break;
    }
    case AVRC_PDU_LIST_PLAYER_APP_VALUES: {
      rc_label_entry_t e;
      if (!btif_rc_read_transaction(&cb.lbl_set, label, &e)) {
        BTIF_TRACE_ERROR("%s:transaction has been release", __func__);
        return;
      }
      if (!AVRC_IsValidPlayerAttr(e.attr_id)) {
        BTIF_TRACE_ERROR("%s:Invalid attr id", __func__);
        break;
      }
      const int n = std::min<int>(rsp.list_app_values.num_val, AVRC_MAX_APP_ATTR_SIZE);
      BTIF_RC_CTRL_CALL(list_player_app_value_cb, cb.peer_addr, e.attr_id, n, rsp.list_app_values.vals);
      break;
    }
    case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE: {
      bt_avrcp_app_settings_t settings;
      memset(&settings, 0, sizeof settings);
      const tAVRC_GET_CUR_APP_VALUE_RSP &r = rsp.get_cur_app_val;
      for (int i = 0; r.p_vals != nullptr && i < r.num_val && i < BTRC_MAX_APP_SETTINGS; ++i) {
        settings.attr_ids[i] = r.p_vals[i].attr_id;
        settings.attr_values[i] = r.p_vals[i].attr_val;
        settings.num_attr = static_cast<uint8_t>(i + 1);
      }
      BTIF_RC_CTRL_CALL(get_player_app_value_cb, cb.peer_addr, &settings);
      break;
    }
    case AVRC_PDU_SET_PLAYER_APP_VALUE:
      BTIF_RC_CTRL_CALL(set_player_app_value_cb, cb.peer_addr);
      break;
    case AVRC_PDU_GET_ELEMENT_ATTR: {
      bt_avrcp_attr_text_t attrs[BTRC_MAX_ATTR_NUM];
      memset(attrs, 0, sizeof attrs);
      const int n = fill_attrs(attrs, rsp.get_elem_attrs.p_attrs, rsp.get_elem_attrs.num_attr);
      BTIF_RC_CTRL_CALL(element_attr_cb, cb.peer_addr, n, attrs);
      break;
    }
    case AVRC_PDU_GET_PLAY_STATUS:
      BTIF_RC_CTRL_CALL(play_status_cb, cb.peer_addr, rsp.get_play_status.song_len, rsp.get_play_status.song_pos,
                        rsp.get_play_status.play_status);
      break;
    case AVRC_PDU_REGISTER_NOTIFICATION:
      handle_notification_rsp(idx, label, code, rsp.reg_notif);
      return;  // the registration keeps its label
    case AVRC_PDU_SET_ABSOLUTE_VOLUME:
      BTIF_TRACE_DEBUG("Set absolute volume change event received: volume %d,ctype %d", rsp.volume.volume, code);
      if (code == AVRC_RSP_ACCEPT) cb.volume = rsp.volume.volume;
      if (bt_rc_callbacks.load() != nullptr) BTIF_RC_TG_CALL(volume_change_cb, rsp.volume.volume, code);
      break;
    case AVRC_PDU_SET_ADDRESSED_PLAYER:
      BTIF_RC_CTRL_CALL(set_addressed_player_cb, cb.peer_addr);
      break;
    case AVRC_PDU_SET_BROWSED_PLAYER:
    case AVRC_PDU_GET_FOLDER_ITEMS:
    case AVRC_PDU_CHANGE_PATH:
    case AVRC_PDU_GET_ITEM_ATTRIBUTES:
      btif_rc_handle_browse_rsp(idx, label, code, &rsp);
      break;
    case AVRC_PDU_PLAY_ITEM:
      BTIF_RC_CTRL_CALL(play_item_cb, cb.peer_addr);
      break;
    default:
      return;  // the label stays in use
  }
  release_transaction_pdu(&cb.lbl_set, label, pdu);
}

void handle_rsp_failure(int idx, uint8_t label, uint8_t code, tAVRC_STS status, const tAVRC_RSP_REC &rsp) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint8_t pdu = rsp.rsp.pdu;
  if (pdu == AVRC_PDU_REGISTER_NOTIFICATION) {
    const uint8_t reported = event_of_label(cb, label);
    // A rejection carries no event id: the registration (the head unit's
    // VOLUME_CHANGE one too) is found by its label, so that its label is not
    // left taken for ever.
    const uint8_t carried = rsp.reg_notif.event_id;
    std::atomic<uint8_t> *p_slot = btif_rc_notif_label(cb, carried);
    if (p_slot == nullptr && reported != 0) p_slot = btif_rc_notif_label(cb, reported);
    if (p_slot == nullptr && cb.volchange_label == label) p_slot = &cb.volchange_label;
    if (p_slot != nullptr && p_slot->load() == label) {
      p_slot->store(BTIF_RC_NO_LABEL);
      release_transaction(&cb.lbl_set, label);
    } else {
      BTIF_TRACE_ERROR("%s: Unhandled Event ID %s(%d)", "release_notification_transaction",
                       dump_rc_notification_event_id(carried), carried);
    }
    BTIF_RC_CTRL_CALL(command_error_cb, cb.peer_addr, pdu, reported, status, code);
    return;
  }
  release_transaction_pdu(&cb.lbl_set, label, pdu);
  if (pdu == AVRC_PDU_GET_FOLDER_ITEMS && status == AVRC_STS_BAD_RANGE) {
    BTIF_RC_CTRL_CALL(get_foledr_item_end_cb, cb.peer_addr, AVRC_STS_BAD_RANGE, 0);
    return;
  }
  BTIF_RC_CTRL_CALL(command_error_cb, cb.peer_addr, pdu, 0, status, code);
}

bool parsed_code(uint8_t code) {
  switch (code) {
    case AVRC_RSP_NOT_IMPL:
    case AVRC_RSP_ACCEPT:
    case AVRC_RSP_REJ:
    case AVRC_RSP_IMPL_STBL:
    case AVRC_RSP_CHANGED:
    case AVRC_RSP_INTERIM:
      return true;
    default:
      return false;
  }
}

}  // namespace

void btif_rc_handle_rsp(int idx, const tBTA_AV_META_MSG *p_meta) {
  if (idx < 0 || idx >= BTIF_RC_NUM_CB || p_meta == nullptr || p_meta->p_msg == nullptr) return;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint8_t label = p_meta->label;
  const uint8_t code = p_meta->code;
  const auto *p_msg = reinterpret_cast<const tAVRC_MSG_REC *>(p_meta->p_msg);
  if (!btif_rc_stop_transaction_timer(&cb.lbl_set, label)) {
    BTIF_TRACE_ERROR("%s transaction %d had been released", __func__, label);
    return;
  }
  const bool browse = p_msg->hdr.opcode == AVRC_OP_BROWSE;
  if (!browse && !(p_msg->hdr.opcode == AVRC_OP_VENDOR && parsed_code(code))) {
    BTIF_TRACE_DEBUG("%s:Received vendor dependent in adv ctrl rsp. code: %d len: %d. Not processing it.", __func__,
                     code, p_meta->len);
    return;
  }
  // The records and texts live on this task's stack during the callbacks.
  tAVRC_RSP_REC rsp;
  memset(&rsp, 0, sizeof rsp);
  uint8_t buf[kRspBufSize];
  const tAVRC_STS status = AVRC_ParsResponse(p_msg, &rsp, buf, sizeof buf);
  BTIF_TRACE_DEBUG("%s: code %d,event ID %d,PDU %x,status %d, label:%d", __func__, code, rsp.reg_notif.event_id,
                   rsp.rsp.pdu, status, label);
  if (status == AVRC_STS_NO_ERROR)
    handle_rsp_success(idx, label, code, rsp);
  else
    handle_rsp_failure(idx, label, code, status, rsp);
}
