// The AVRCP HAL's target side: what the head unit answers to a phone that
// acts as controller towards it (its VOLUME_CHANGE registrations and
// absolute volume, its other commands), the phone's pass-through keys with
// the PLAY kept while A2DP is not up, the head unit's own volume change, and
// the target table. Everything runs on the BTIF task; the volume timer
// expires on the stack task and only hands over, and the key delays are
// timers of the BTIF task itself.
#include "btif_rc_tg.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bt_hf.h"
#include "bt_rc.h"
#include "bt_status.h"
#include "btif_av.h"
#include "btif_common.h"
#include "btif_dm.h"
#include "btif_dm_profiles.h"
#include "btif_rc_int.h"
#include "btif_rc_uinput.h"
#include "btif_util.h"
#include "btu.h"
#include "gki.h"

namespace {

// The AVRCP parse buffer of a phone's command.
constexpr uint16_t kCmdBufSize = 512;
// A class of device whose PLAY and PAUSE are kept right after a call.
constexpr uint32_t kCodPlayAfterCall = 0x0404;
constexpr uint32_t kVolumeReportSec = 1;
constexpr int32_t kReleaseQuirkMs = 30;
constexpr int32_t kReplayPressMs = 200;
constexpr int32_t kReplayReleaseMs = 100;
constexpr uint8_t kKeyPressed = 0;
constexpr uint8_t kKeyReleased = 1;
constexpr uint8_t kOpPlay = 0x44;
constexpr uint8_t kOpPause = 0x46;
constexpr uint8_t kOpRewind = 0x48;
constexpr uint8_t kOpFastForward = 0x49;

rc_notif_slot_t *notif_slot(btif_rc_peer_t &cb, uint8_t event_id) {
  if (event_id < 1 || event_id > BTIF_RC_NUM_NOTIF_SLOTS) return nullptr;
  return &cb.notif[event_id - 1];
}

// ---- Key delays: a few pending actions, due at a GKI tick count ----

enum class KeyAction : uint8_t { kQuirkRelease, kReplayPress, kReplayRelease };

struct tBTIF_RC_DELAYED {
  bool in_use;
  KeyAction action;
  uint8_t idx;       // the peer block
  uint16_t code;     // the input key of a quirk release
  const char *name;  // its key name
  uint32_t due;      // GKI tick count
};

// The delayed actions of the BTIF task, and the timer that wakes it.
constexpr uint8_t kDelayTimer = TIMER_1;
std::array<tBTIF_RC_DELAYED, 16> delayed;

int32_t ticks_until(uint32_t due, uint32_t now) { return static_cast<int32_t>(due - now); }

void arm_delay_timer() {
  const uint32_t now = GKI_get_tick_count();
  bool any = false;
  int32_t next = INT32_MAX;
  for (const tBTIF_RC_DELAYED &d : delayed) {
    if (!d.in_use) continue;
    any = true;
    next = std::min(next, ticks_until(d.due, now));
  }
  if (any)
    GKI_start_timer(kDelayTimer, std::max<int32_t>(next, 1), false);
  else
    GKI_stop_timer(kDelayTimer);
}

void schedule(KeyAction action, uint8_t idx, int32_t delay_ms, uint16_t code = 0, const char *name = nullptr) {
  for (tBTIF_RC_DELAYED &d : delayed) {
    if (d.in_use) continue;
    d = {true, action, idx, code, name, GKI_get_tick_count() + static_cast<uint32_t>(delay_ms / GKI_TICK_MS)};
    arm_delay_timer();
    return;
  }
  BTIF_TRACE_ERROR("%s: no room for a delayed key", __func__);
}

void handle_passthrough(int idx, const tBTA_AV_REMOTE_CMD &cmd);

void feed_replayed_key(uint8_t idx, uint8_t state) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  if (!cb.connected) return;
  tBTA_AV_REMOTE_CMD cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  memcpy(cmd.peer_addr, cb.peer_addr, BD_ADDR_LEN);
  cmd.rc_handle = cb.rc_handle;
  cmd.rc_id = kOpPlay;
  cmd.key_state = state;
  handle_passthrough(idx, cmd);
}

void run_delayed(const tBTIF_RC_DELAYED &d) {
  switch (d.action) {
    case KeyAction::kQuirkRelease:
      BTIF_TRACE_DEBUG("%s: AVRC %s Release quirk enabled, send release now", __func__, d.name);
      send_key(btif_rc_uinput_fd(), d.code, 0);
      break;
    case KeyAction::kReplayPress:
      feed_replayed_key(d.idx, kKeyPressed);
      schedule(KeyAction::kReplayRelease, d.idx, kReplayReleaseMs);
      break;
    case KeyAction::kReplayRelease:
      feed_replayed_key(d.idx, kKeyReleased);
      break;
  }
}

// ---- Answers ----

// The answer code of a record for a command of type `code`.
uint8_t rsp_code_of(uint8_t code, tAVRC_STS status) {
  if (status != AVRC_STS_NO_ERROR) return AVRC_RSP_REJ;
  if (code >= AVRC_RSP_NOT_IMPL) return code;  // already an answer code
  switch (code) {
    case AVRC_CMD_NOTIF:
      return AVRC_RSP_INTERIM;
    case AVRC_CMD_STATUS:
      return AVRC_RSP_IMPL_STBL;
    default:
      return AVRC_RSP_ACCEPT;
  }
}

void send_volume_changed(int idx, uint8_t volume) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const rc_notif_slot_t &slot = cb.notif[AVRC_EVT_VOLUME_CHANGE - 1];
  tAVRC_RSP_REC rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.reg_notif.pdu = AVRC_PDU_REGISTER_NOTIFICATION;
  rsp.reg_notif.status = AVRC_STS_NO_ERROR;
  rsp.reg_notif.event_id = AVRC_EVT_VOLUME_CHANGE;
  rsp.reg_notif.param.volume = volume;
  send_metamsg_rsp(cb.rc_handle, slot.label, AVRC_RSP_CHANGED, &rsp);
}

// ---- The phone's vendor-dependent commands ----

void handle_register_notification(int idx, uint8_t label, const tAVRC_REG_NOTIF_CMD &reg) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  BTIF_TRACE_EVENT("%s:New register notification received.event_id:%s,label:0x%x,code:%x", __func__,
                   dump_rc_notification_event_id(reg.event_id), label, AVRC_CMD_NOTIF);
  rc_notif_slot_t *p_slot = notif_slot(cb, reg.event_id);
  if (p_slot != nullptr) {
    p_slot->registered = 1;
    p_slot->label = label;
  }
  if (reg.event_id != AVRC_EVT_VOLUME_CHANGE) {
    BTIF_TRACE_EVENT("%s: Passing received metamsg command to app. pdu: %s", __func__, dump_rc_pdu(reg.pdu));
    if (bt_rc_callbacks.load() == nullptr) send_reject_response(cb.rc_handle, label, reg.pdu, AVRC_STS_INTERNAL_ERR);
    return;
  }
  // A volume not known yet is answered with the default, so that a phone
  // that follows the answer does not turn its volume down to 0.
  if (cb.volume == BTIF_RC_NO_VOLUME) cb.volume = cb.default_volume;
  tAVRC_RSP_REC rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.reg_notif.pdu = AVRC_PDU_REGISTER_NOTIFICATION;
  rsp.reg_notif.status = AVRC_STS_NO_ERROR;
  rsp.reg_notif.event_id = AVRC_EVT_VOLUME_CHANGE;
  rsp.reg_notif.param.volume = cb.volume;
  send_metamsg_rsp(cb.rc_handle, label, AVRC_RSP_INTERIM, &rsp);
}

// The phone's volume keeps 7 bits: its reserved top bit is not a volume.
void handle_set_absolute_volume(int idx, uint8_t label, uint8_t ctype, uint8_t volume) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  rc_notif_slot_t &slot = cb.notif[AVRC_EVT_VOLUME_CHANGE - 1];
  const uint8_t v = volume & 0x7F;
  cb.volume = v;
  slot.value = v;
  tAVRC_RSP_REC rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.volume.pdu = AVRC_PDU_SET_ABSOLUTE_VOLUME;
  rsp.volume.status = AVRC_STS_NO_ERROR;
  rsp.volume.volume = v;
  send_metamsg_rsp(cb.rc_handle, label, ctype, &rsp);
  btu_stop_timer(&slot.timer);
  btu_start_timer(&slot.timer, BTU_TTYPE_USER_FUNC, kVolumeReportSec);
}

// ---- The phone's pass-through keys ----

void handle_passthrough(int idx, const tBTA_AV_REMOTE_CMD &cmd) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const uint8_t op = cmd.rc_id;
  const bool pressed = cmd.key_state == kKeyPressed;
  BTIF_TRACE_DEBUG("%s: p_remote_cmd->rc_id=%d", __func__, op);
  if (op == kOpPlay && !btif_av_is_connected()) {
    if (pressed) {
      BTIF_TRACE_DEBUG("%s: AVDT not open, queuing the PLAY command", __func__);
      cb.pending_play = 1;
    }
    return;
  }
  if (op == kOpPause && cb.pending_play) {
    BTIF_TRACE_DEBUG("%s: Clear the pending PLAY on PAUSE received", __func__);
    cb.pending_play = 0;
    return;
  }
  if ((op == kOpPlay || op == kOpPause) && btif_hf_call_terminated_recently() &&
      !check_cod(cb.peer_addr, kCodPlayAfterCall)) {
    BTIF_TRACE_DEBUG("%s:Dropping the play/Pause command received right after call end cmd:%d", __func__, op);
    return;
  }
  if (op == kOpFastForward || op == kOpRewind) {
    BTIF_RC_TG_CALL(passthrough_cmd_cb, op, pressed ? 1 : 0);
    return;
  }
  const tBTIF_RC_KEY_MAP *p_key = btif_rc_key_map_find(op);
  if (p_key == nullptr) {
    BTIF_TRACE_ERROR("%s AVRCP: unknown button 0x%02X %s", __func__, op, pressed ? "PRESSED" : "RELEASED");
    return;
  }
  BTIF_TRACE_DEBUG("%s: %s %s", __func__, p_key->name, pressed ? "pressed" : "released");
  if (p_key->release_quirk) {
    if (!pressed) {
      BTIF_TRACE_DEBUG("%s: AVRC %s Release Faked earlier, drowned now", __func__, p_key->name);
      return;
    }
    send_key(btif_rc_uinput_fd(), p_key->mapped_id, 1);
    schedule(KeyAction::kQuirkRelease, static_cast<uint8_t>(idx), kReleaseQuirkMs, p_key->mapped_id, p_key->name);
    return;
  }
  send_key(btif_rc_uinput_fd(), p_key->mapped_id, pressed ? 1 : 0);
}

// ---- Handed over to the BTIF task ----

void btif_rc_notif_changed_handler(uint16_t, char *p_param) {
  uint8_t idx;
  memcpy(&idx, p_param, sizeof(idx));
  if (idx >= btif_rc_search_count()) {
    BTIF_TRACE_ERROR("%s ERROR: device is not find", __func__);
    return;
  }
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const rc_notif_slot_t &slot = cb.notif[AVRC_EVT_VOLUME_CHANGE - 1];
  if (slot.event_id != AVRC_EVT_VOLUME_CHANGE || !slot.registered) return;
  const uint8_t volume = static_cast<uint8_t>(slot.value);
  BTIF_TRACE_DEBUG("AVRC_EVT_VOLUME_CHANGE %d", volume);
  send_volume_changed(idx, volume);
  BTIF_RC_CTRL_CALL(volume_change_cb, cb.peer_addr, volume);
}

struct tBTIF_RC_LOCAL_VOLUME {
  uint8_t idx;
  uint8_t volume;
};

void btif_rc_local_volume_handler(uint16_t, char *p_param) {
  tBTIF_RC_LOCAL_VOLUME msg;
  memcpy(&msg, p_param, sizeof(msg));
  btif_rc_peer_t &cb = btif_rc_cbs[msg.idx];
  if (!cb.connected) return;
  cb.volume = msg.volume;
  rc_notif_slot_t &slot = cb.notif[AVRC_EVT_VOLUME_CHANGE - 1];
  slot.value = msg.volume;
  if (slot.registered) send_volume_changed(msg.idx, msg.volume);
}

// ---- The target table ----

// Every block back to its free state, its label set made anew; listed
// timers are taken off their lists first.
void clear_blocks() {
  for (int i = 0; i < BTIF_RC_NUM_CB; ++i) {
    btif_rc_peer_t &cb = btif_rc_cbs[i];
    for (rc_label_entry_t &e : cb.lbl_set.entries) btu_stop_timer(&e.timer);
    for (rc_notif_slot_t &s : cb.notif) btu_stop_timer(&s.timer);
    lbl_destroy(&cb.lbl_set);
    btif_rc_reset_block(i);
  }
}

// Called on the product's thread: the blocks are reset on the BTIF task,
// whose key timers read them, and the caller waits for that.
int init(const bt_avrcp_target_callbacks_t *callbacks) {
  BTIF_TRACE_EVENT("## %s ##", __func__);
  if (bt_rc_callbacks.load() != nullptr) return BT_STATUS_DONE;
  bt_rc_callbacks = callbacks;
  btif_rc_run_on_btif_task(__func__, clear_blocks);
  return BT_STATUS_SUCCESS;
}

// The device, the table, the key delays and the blocks, on the BTIF task
// where the key timers run. Off it (no BTIF task answered), the key timer is
// left to stop at its next expiry, which then finds no delay.
void cleanup_blocks() {
  close_uinput();
  bt_rc_callbacks = nullptr;
  for (tBTIF_RC_DELAYED &d : delayed) d.in_use = false;
  if (GKI_get_taskid() == BTIF_TASK) GKI_stop_timer(kDelayTimer);
  clear_blocks();
}

// Called on the product's thread: the blocks are reset on the BTIF task,
// whose key timers read them, and the caller waits for that.
void cleanup() {
  BTIF_TRACE_EVENT("## %s ##", __func__);
  btif_rc_run_on_btif_task(__func__, cleanup_blocks);
}

const bt_avrcp_target_interface_t bt_rc_interface = {
    sizeof(bt_avrcp_target_interface_t),
    init,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    cleanup,
};

}  // namespace

extern "C" tAVRC_STS btif_rc_bld_reject(uint8_t pdu, uint8_t status, BT_HDR **pp_pkt) {
  tAVRC_RSP_REC rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.rsp.pdu = pdu;
  rsp.rsp.status = status;
  rsp.rsp.opcode = (pdu == AVRC_PDU_NEXT_GROUP || pdu == AVRC_PDU_PREV_GROUP) ? AVRC_OP_PASS_THRU : AVRC_OP_VENDOR;
  return AVRC_BldResponse(0, &rsp, pp_pkt);
}

extern "C" void send_reject_response(uint8_t rc_handle, uint8_t label, uint8_t pdu, uint8_t status) {
  BT_HDR *p_pkt = nullptr;
  BTIF_TRACE_DEBUG("%s:Sending error notification to handle:%d. pdu:%s,status:0x%02x", __func__, rc_handle,
                   dump_rc_pdu(pdu), status);
  if (btif_rc_bld_reject(pdu, status, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return;
  BTA_AvMetaRsp(rc_handle, label, AVRC_RSP_REJ, p_pkt);
}

extern "C" void send_metamsg_rsp(uint8_t rc_handle, uint8_t label, uint8_t code, tAVRC_RSP_REC *p_rsp) {
  if (p_rsp == nullptr) {
    BTIF_TRACE_WARNING("%s: Invalid response received from application", __func__);
    return;
  }
  BTIF_TRACE_EVENT("+%s: rc_handle: %d, label: %d, code: 0x%02x, pdu: %s", __func__, rc_handle, label, code,
                   dump_rc_pdu(p_rsp->rsp.pdu));
  const uint8_t rsp_code = rsp_code_of(code, p_rsp->rsp.status);
  if (rsp_code == AVRC_RSP_CHANGED && p_rsp->rsp.pdu == AVRC_PDU_REGISTER_NOTIFICATION) {
    const uint8_t event_id = p_rsp->reg_notif.event_id;
    const int idx = btif_rc_idx_of_handle(rc_handle);
    rc_notif_slot_t *p_slot = idx < 0 ? nullptr : notif_slot(btif_rc_cbs[idx], event_id);
    const bool notify = p_slot != nullptr && btif_rc_cbs[idx].connected && p_slot->registered;
    BTIF_TRACE_DEBUG("%s rc_handle: %d. event_id: 0x%02d bNotify:%u", __func__, rc_handle, event_id, notify);
    if (p_slot != nullptr) p_slot->registered = 0;  // the phone registers again
    if (!notify) {
      BTIF_TRACE_WARNING(
          "%s: Notification not sent, as there are no RC connections or the                 CT has not subscribed "
          "for event_id: %s",
          __func__, dump_rc_notification_event_id(event_id));
      return;
    }
    BTIF_TRACE_DEBUG("%s Sending notification to rc_handle: %d. event_id: 0x%02d", __func__, rc_handle, event_id);
    label = p_slot->label;
  }
  BT_HDR *p_pkt = nullptr;
  const tAVRC_STS status = AVRC_BldResponse(rc_handle, p_rsp, &p_pkt);
  if (status != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    BTIF_TRACE_ERROR("%s: failed to build metamsg response. status: 0x%02x", __func__, status);
    return;
  }
  BTA_AvMetaRsp(rc_handle, label, rsp_code, p_pkt);
}

void btif_rc_tg_handle_metamsg_cmd(int idx, const tBTA_AV_META_MSG *p_meta) {
  if (idx < 0 || idx >= BTIF_RC_NUM_CB || p_meta == nullptr || p_meta->p_msg == nullptr) return;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  const auto *p_msg = reinterpret_cast<const tAVRC_MSG_REC *>(p_meta->p_msg);
  tAVRC_CMD_REC cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  uint8_t buf[kCmdBufSize];
  const tAVRC_STS status = AVRC_ParsCommand(p_msg, &cmd, buf, sizeof(buf));
  BTIF_TRACE_DEBUG("Received vendor command.code,PDU and label: %d, %d,%d", p_meta->code, cmd.cmd.pdu, p_meta->label);
  if (status != AVRC_STS_NO_ERROR) {
    BTIF_TRACE_WARNING("%s: Error in parsing received metamsg command. status: 0x%02x", __func__, status);
    send_reject_response(cb.rc_handle, p_meta->label, cmd.cmd.pdu, status);
    return;
  }
  switch (cmd.cmd.pdu) {
    case AVRC_PDU_REGISTER_NOTIFICATION:
      handle_register_notification(idx, p_meta->label, cmd.reg_notif);
      break;
    case AVRC_PDU_SET_ABSOLUTE_VOLUME:
      handle_set_absolute_volume(idx, p_meta->label, p_meta->code, cmd.volume.volume);
      break;
    default:
      BTIF_TRACE_EVENT("%s: Passing received metamsg command to app. pdu: %s", __func__, dump_rc_pdu(cmd.cmd.pdu));
      if (bt_rc_callbacks.load() == nullptr)
        send_reject_response(cb.rc_handle, p_meta->label, cmd.cmd.pdu, AVRC_STS_INTERNAL_ERR);
      break;
  }
}

void btif_rc_tg_handle_passthrough_cmd(int idx, const tBTA_AV_REMOTE_CMD *p_cmd) {
  if (idx < 0 || idx >= BTIF_RC_NUM_CB || p_cmd == nullptr) return;
  handle_passthrough(idx, *p_cmd);
}

void btif_rc_tg_uinput_open(int idx) {
  (void)idx;
  init_uinput();
}

// The key device is shared: it goes with the last connected phone, so that
// a phone that stays keeps its keys.
void btif_rc_tg_uinput_close() {
  for (const btif_rc_peer_t &cb : btif_rc_cbs) {
    if (!cb.connected) continue;
    BTIF_TRACE_DEBUG("%s: another phone is connected, the key device stays", __func__);
    return;
  }
  close_uinput();
}

// A phone that leaves takes its kept PLAY and its pending replay with it, so
// that the next phone on the block gets no key it never pressed. A quirk
// release still due stays: its key went down on the shared device.
void btif_rc_tg_forget_peer(int idx) {
  if (idx < 0 || idx >= BTIF_RC_NUM_CB) return;
  btif_rc_cbs[idx].pending_play = 0;
  bool dropped = false;
  for (tBTIF_RC_DELAYED &d : delayed) {
    if (!d.in_use || d.idx != idx || d.action == KeyAction::kQuirkRelease) continue;
    d.in_use = false;
    dropped = true;
  }
  if (dropped) arm_delay_timer();
}

int btif_rc_volume_change_rsp(const uint8_t *bd_addr, uint8_t volume) {
  BTIF_TRACE_DEBUG("## %s ##", __func__);
  const int idx = bd_addr == nullptr ? -1 : btif_rc_connected_idx(bd_addr);
  if (idx < 0) {
    BTIF_TRACE_WARNING("Function %s() called when RC index %d is not connected", __func__, idx);
    return BT_STATUS_NOT_READY;
  }
  tBTIF_RC_LOCAL_VOLUME msg{static_cast<uint8_t>(idx), static_cast<uint8_t>(volume & 0x7F)};
  btif_transfer_context(btif_rc_local_volume_handler, 0, reinterpret_cast<char *>(&msg), sizeof(msg), nullptr);
  return BT_STATUS_SUCCESS;
}

void btif_rc_tg_timer_evt(void) {
  const uint32_t now = GKI_get_tick_count();
  for (tBTIF_RC_DELAYED &d : delayed) {
    if (!d.in_use || ticks_until(d.due, now) > 0) continue;
    const tBTIF_RC_DELAYED due = d;
    d.in_use = false;
    run_delayed(due);
  }
  arm_delay_timer();
}

extern "C" void btu_rc_snd_notif_changed_tmr_hdlr(GKI_TIMER_ENTRY *p_tle) {
  uint8_t idx = static_cast<uint8_t>(p_tle->data);
  if (btif_transfer_context(btif_rc_notif_changed_handler, 0, reinterpret_cast<char *>(&idx), sizeof(idx), nullptr) !=
      0)
    BTIF_RC_ASSERT_LINE("context transfer failed");
}

extern "C" void btif_rc_check_handle_pending_play(const uint8_t *peer_addr, bool open_ok) {
  const int idx = peer_addr == nullptr ? -1 : btif_rc_connected_idx(peer_addr);
  if (idx < 0) return;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  BTIF_TRACE_DEBUG("%s: bSendToApp=%d", __func__, open_ok);
  if (cb.pending_play && open_ok) {
    BTIF_TRACE_DEBUG("%s: Sending queued PLAYED event to app", __func__);
    schedule(KeyAction::kReplayPress, static_cast<uint8_t>(idx), kReplayPressMs);
  }
  cb.pending_play = 0;
}

extern "C" const void *btif_rc_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bt_rc_interface;
}
