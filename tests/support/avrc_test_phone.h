// AVRCP of the test phone (a2dp_test_phone.h) and of the head unit's test
// controller, each on its stack's own AVCTP and AVRC layers, in a stack of
// the two-stack rig (StackPair, StackGroup). The phone registers an AVRCP
// target record and an acceptor connection that takes commands and
// responses. Its player answers with AVRC_BldResponse: pass-through
// commands ACCEPTED (PLAY and PAUSE pressed change its play status),
// GetElementAttributes (a title of the length asked for, or all seven
// attributes of its full track), GetPlayStatus, the four player settings
// (list, values, current, set), and registrations for the track, the play
// status and the settings (the richer player also the position), INTERIM
// and then CHANGED. As controller towards
// the head unit it registers for the volume and sends SetAbsoluteVolume.
// The controller connects with control bit 0x02 (0x03 to serve the phone's
// volume commands) and sends what the test asks; the messages it gets are
// noted. Lines (stack_notes.h):
//   "<who> ev <event> res <result>"                 control events
//   "phone pass l<label> op <op> state <state>"     a pass-through command
//   "ct pass l<label> ct <ctype> op <op> state <s>" a pass-through response
//   "ct unit l<label> ct <ctype> type <t> unit <u> co <company>"
//   "ct sub l<label> page <p> panel <p> types <t0> <t1> <t2> <t3>"
//   "ct vendor h<handle> l<label> ct <ctype> len <vendor length> status <parse status>"
//   "<who> browse l<label> cr <cr> pdu <pdu> len <len> [status <s>]"  a browsing message
//   "phone pdu <pdu> l<label> answered <code>"      GetPlayStatus, RegisterNotification
//   "ct play status h<h> l<label> <pos>/<len> ms state <s>", "ct notif h<h> l<label> ct <c> event <e> track <t>"
//   "phone vendor l<label> co <company> len <len> sum <byte sum>"  another company's command
//   "phone msg ..." any other message the phone's callback saw
//   "ct attr h<h> l<label> id <id> cs <charset> <text or (n bytes)>"  each attribute answered
//   "ct settings h<h> l<label> pdu <pdu>: <ids, values or id=value pairs>"
//   "ct notif h<h> l<label> ct <c> event <e> value <status or id=value...>"  other events
//   "ct volume cmd l<label> pdu <pdu> volume <v>"  the phone's volume command
//   "phone volume l<label> ct <c> volume <v>", "phone notif l<label> ct <c> event <e> volume <v>"
//   "ct browsed ...", "ct item ...", "ct path ...", "ct item attr ..."  browsing answers (rc_note_browse_rsp)
//
// Calls (integers little-endian):
//   "rc_phone_up"     title length(2) [control MTU(2)] -> handle(1)   record 0x110C, acceptor 0x03
//   "rc_ct_up"        addr(6) [control(1)] -> result(1) handle(1)   record 0x110E, initiator 0x02
//   "rc_ct_pass"      op(1) state(1) label(1) -> result(1)
//   "rc_ct_unit" / "rc_ct_sub" label(1) -> result(1)
//   "rc_ct_open"      addr(6)           -> result(1) handle(1)   one more initiator
//   "rc_ct_getattrs"  label(1)          -> result(1)   all attributes
//                     { handle(1) label(1) }... -> results   in one turn of the stack task
//   "rc_ct_vendor"    label(1) length(2) -> result(1)  a vendor command of company 0x001018
//   "rc_ct_metadata"  pdu(1) label(1) [event(1)] -> result(1)  GetPlayStatus or RegisterNotification
//   "rc_phone_track_change"             -> 1 when a registration was answered CHANGED
//   "rc_phone_full_track"               -> 1   the track gets all seven attributes
//   "rc_ct_getattr_ids" label(1) ids(1 each) -> result(1)   GetElementAttributes of those
//   "rc_ct_setting"   pdu(1) label(1) operands -> result(1)  0x11-0x14
//   "rc_phone_volume_reg" label(1) / "rc_phone_set_volume" label(1) volume(1) -> result(1)
//   "rc_phone_getcaps" label(1) capability(1) -> result(1)   GetCapabilities to the other side
//   "rc_phone_tree"                     -> 1   browsing commands are answered from the folder tree
//   "rc_phone_player" [seed(1)]         -> 1   the richer player (RcState::rich)
//   "rc_phone_silent" on(1)             -> 1   keys noted, not answered
//   "rc_phone_reject_pos" on(1)         -> 1   the richer player rejects event 5 (else serves its position)
//   "rc_phone_name"   text              -> result(1)   the phone's device name
//   "rc_phone_change" event(1)          -> 1 when the change was answered CHANGED
//     (the richer player also notes "phone reg l<label> event <e>" for each registration)
//   "rc_browse_pdu"   pdu(1) label(1) operands -> result(1)  0x70-0x73 (see rc_browse_pdu)
//   "rc_browse_open" / "rc_browse_close" -> result(1)   on the side's connection
//   "rc_browse_cmd"   label(1)          -> result(1)   GetFolderItems of the player list
//   "rc_close"                          -> result(1)
//   "rc_phone_built"                    -> the vendor data of the phone's last answer
//   "rc_phone_got"                      -> the vendor data of the last metadata command it got
//   "rc_ct_last_vendor" [handle(1)]     -> the vendor data of the controller's last message there
//   "rc_find"  uuid(2) addr(6) [ids(2)...] -> result(1) second result(1)   AVRC_FindService, noted "found ..."
#pragma once

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avct_api.h"
#include "avrc_api.h"
#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "gki.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {

struct RcState {
  std::mutex mu;
  uint8_t handle = 0xFF;
  uint16_t title_len = 0;
  Bytes phone_built;
  Bytes phone_got;  // the vendor data of the last metadata command the phone got
  std::map<uint8_t, Bytes> ct_last_vendor;  // by handle
  // The phone's player: its track, the texts of its element attributes
  // (1-7; an empty one is not answered), its play status, its four
  // settings (1-4) and the labels of the controller's registrations by
  // event (0xFF none).
  uint8_t track = 1;
  std::string attrs[8];
  bool full_track = false;
  uint8_t play_status = 1;
  uint8_t settings[5] = {0, 1, 1, 1, 1};
  uint8_t reg_label[AVRC_EVT_VOLUME_CHANGE + 1];
  // The head unit's side as target of the phone's volume commands.
  uint8_t volume = 0x30;
  // The richer player ("rc_phone_player"): GetCapabilities answered, the
  // settings 1, 2, 0x20 and 3 listed, the events 9-12 served, the
  // attributes answered in the player's own order, SetAddressedPlayer
  // taken. Keys are left unanswered while `silent_keys` ("rc_phone_silent").
  bool rich = false;
  bool silent_keys = false;
  // PlayItem accepted (with the folder tree, "rc_phone_tree").
  bool plays_items = false;
  uint16_t player_id = 1;
  uint16_t uid_counter = 1;
  // The richer player's playback position in ms (event 5), and whether it
  // rejects that registration ("rc_phone_reject_pos").
  uint32_t position = 61000;
  bool rejects_position = false;
  RcState() { memset(reg_label, 0xFF, sizeof reg_label); }
};
inline RcState g_rc;

inline constexpr uint16_t kRcSecMask = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE;

inline void rc_note_ctrl(const char *who, uint8_t event, uint16_t result) {
  char line[64];
  snprintf(line, sizeof line, "%s ev %u res %u", who, event, result);
  note(line);
}
inline void rc_phone_ctrl_cb(uint8_t, uint8_t event, uint16_t result, const BD_ADDR) {
  rc_note_ctrl("phone", event, result);
}
inline void rc_ct_ctrl_cb(uint8_t, uint8_t event, uint16_t result, const BD_ADDR) { rc_note_ctrl("ct", event, result); }

inline constexpr uint8_t kRcIdPlay = 0x44;
inline constexpr uint8_t kRcIdPause = 0x46;

// A response the phone gets as controller of the head unit's volume:
// "phone volume l<label> ct <code> volume <v>" for SetAbsoluteVolume,
// "phone notif l<label> ct <code> event <e> volume <v>" for its
// registration, "phone rsp l<label> ct <code> pdu <pdu> status <s>" else;
// a GetCapabilities answer also "phone caps l<label> id <id> count <n>: <events>".
inline void rc_phone_vendor_rsp(uint8_t label, tAVRC_MSG_REC *p) {
  tAVRC_RSP_REC rsp{};
  uint8_t buf[256];
  const tAVRC_STS status = AVRC_ParsResponse(p, &rsp, buf, sizeof buf);
  char line[96];
  if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_SET_ABSOLUTE_VOLUME)
    snprintf(line, sizeof line, "phone volume l%u ct %u volume %u", label, p->hdr.ctype, rsp.volume.volume);
  else if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_REGISTER_NOTIFICATION)
    snprintf(line, sizeof line, "phone notif l%u ct %u event %u volume %u", label, p->hdr.ctype,
             rsp.reg_notif.event_id, rsp.reg_notif.param.volume);
  else
    snprintf(line, sizeof line, "phone rsp l%u ct %u pdu 0x%02x status %u", label, p->hdr.ctype,
             p->vendor.p_vendor_data[0], status);
  note(line);
  if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_GET_CAPABILITIES) {
    std::string caps = "phone caps l" + std::to_string(label) + " id " + std::to_string(rsp.get_caps.capability_id) +
                       " count " + std::to_string(rsp.get_caps.count) + ":";
    for (uint8_t i = 0; i < rsp.get_caps.count && i < AVRC_CAP_MAX_NUM_EVT_ID; ++i)
      caps += " " + std::to_string(rsp.get_caps.param.event_id[i]);
    note(caps);
  }
}

// The values each of the four settings takes: equaliser 1-2, repeat 1-4,
// shuffle and scan 1-3.
inline constexpr uint8_t kRcSettingValues[5] = {0, 2, 4, 3, 3};

// The phone's track texts: a title of `title_len` bytes alone, or, after
// "rc_phone_full_track", all seven attributes.
inline void rc_phone_track_texts() {
  if (g_rc.full_track) return;
  std::string title(g_rc.title_len, 'T');
  for (size_t i = 0; i < title.size(); ++i) title[i] = static_cast<char>('a' + i % 26);
  g_rc.attrs[AVRC_MEDIA_ATTR_ID_TITLE] = title;
}

// The phone's GetElementAttributes answer: the attributes asked for (all
// it has when none are named) that have a text.
inline void rc_phone_answer_attrs(uint8_t handle, uint8_t label, const uint32_t *p_ids = nullptr,
                                  uint8_t num_ids = 0) {
  rc_phone_track_texts();
  avrc_attr_entry attrs[7];
  uint8_t n = 0;
  static constexpr uint32_t kIdOrder[7] = {1, 2, 3, 4, 5, 6, 7};
  static constexpr uint32_t kRichOrder[7] = {2, 1, 7, 3, 4, 5, 6};
  for (uint32_t id : g_rc.rich ? kRichOrder : kIdOrder) {
    const bool asked = num_ids == 0 || std::find(p_ids, p_ids + num_ids, id) != p_ids + num_ids;
    const std::string &t = g_rc.attrs[id];
    if (!asked || t.empty()) continue;
    attrs[n++] = {id, 0x006A, static_cast<uint16_t>(t.size()), reinterpret_cast<const uint8_t *>(t.data())};
  }
  tAVRC_RSP_REC rsp{};
  rsp.get_elem_attrs.pdu = AVRC_PDU_GET_ELEMENT_ATTR;
  rsp.get_elem_attrs.status = AVRC_STS_NO_ERROR;
  rsp.get_elem_attrs.opcode = AVRC_OP_VENDOR;
  rsp.get_elem_attrs.num_attr = n;
  rsp.get_elem_attrs.p_attrs = attrs;
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &rsp, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    note("phone attrs not built");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_rc.mu);
    g_rc.phone_built.assign(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len);
  }
  AVRC_MsgReq(handle, label, AVRC_RSP_IMPL_STBL, p_pkt);
}

// A registration's INTERIM or CHANGED answer with the player's value of
// the event; false for an event the phone does not serve.
inline bool rc_phone_notif_rsp(uint8_t event, tAVRC_RSP_REC *p_rsp, const uint8_t *p_changed = nullptr,
                               uint8_t num_changed = 0) {
  tAVRC_REG_NOTIF_RSP &r = p_rsp->reg_notif;
  r.pdu = AVRC_PDU_REGISTER_NOTIFICATION;
  r.status = AVRC_STS_NO_ERROR;
  r.opcode = AVRC_OP_VENDOR;
  r.event_id = event;
  switch (event) {
    case AVRC_EVT_TRACK_CHANGE:
      r.param.track[AVRC_UID_SIZE - 1] = g_rc.track;
      return true;
    case AVRC_EVT_PLAY_STATUS_CHANGE:
      r.param.play_status = g_rc.play_status;
      return true;
    case AVRC_EVT_PLAY_POS_CHANGED:
      // The richer player serves its position unless told to reject it.
      r.param.play_pos = g_rc.position;
      return g_rc.rich && !g_rc.rejects_position;
    case AVRC_EVT_VOLUME_CHANGE:
      // The richer player serves its own volume too.
      r.param.volume = g_rc.volume;
      return g_rc.rich;
    case AVRC_EVT_APP_SETTING_CHANGE:
      // The settings named (all four when none are).
      for (uint8_t id = 1; id <= 4; ++id) {
        if (num_changed > 0 && std::find(p_changed, p_changed + num_changed, id) == p_changed + num_changed) continue;
        r.param.player_setting.attr_id[r.param.player_setting.num_attr] = id;
        r.param.player_setting.attr_value[r.param.player_setting.num_attr++] = g_rc.settings[id];
      }
      return true;
    default:
      return false;
  }
}

// A vendor-dependent answer of `pdu` with the parameters `params`, written
// here for what AVRC_BldResponse does not build (the events 9-12, a setting
// id outside 1-4, SetAddressedPlayer's status).
inline bool rc_phone_raw_rsp(uint8_t handle, uint8_t label, uint8_t code, uint8_t pdu, const Bytes &params) {
  tAVRC_RSP_REC rsp{};
  rsp.rsp = {AVRC_PDU_SET_PLAYER_APP_VALUE, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR};
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &rsp, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return false;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  p[0] = pdu;
  memcpy(p + 4, params.data(), params.size());
  p_pkt->len = static_cast<uint16_t>(4 + params.size());
  p[2] = static_cast<uint8_t>(params.size() >> 8);
  p[3] = static_cast<uint8_t>(params.size());
  return AVRC_MsgReq(handle, label, code, p_pkt) == AVRC_SUCCESS;
}
inline bool rc_rich_event(uint8_t event) {
  return g_rc.rich && event >= AVRC_EVT_NOW_PLAYING_CHANGE && event <= AVRC_EVT_UIDS_CHANGE;
}
// The registration answer of the events 9-12: event id, then the addressed
// player's id and UID counter (11), or the UID counter (12).
inline bool rc_phone_rich_notif(uint8_t handle, uint8_t label, uint8_t code, uint8_t event) {
  Bytes v{event};
  auto be16 = [&v](uint16_t x) { v.insert(v.end(), {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)}); };
  if (event == AVRC_EVT_ADDR_PLAYER_CHANGE) be16(g_rc.player_id);
  if (event == AVRC_EVT_ADDR_PLAYER_CHANGE || event == AVRC_EVT_UIDS_CHANGE) be16(g_rc.uid_counter);
  return rc_phone_raw_rsp(handle, label, code, AVRC_PDU_REGISTER_NOTIFICATION, v);
}

// The registration for `event` answered CHANGED on its label, once.
inline bool rc_phone_changed(uint8_t handle, uint8_t event, const uint8_t *p_changed = nullptr,
                             uint8_t num_changed = 0) {
  if (event > AVRC_EVT_VOLUME_CHANGE || g_rc.reg_label[event] == 0xFF) return false;
  if (rc_rich_event(event)) {
    const uint8_t label = g_rc.reg_label[event];
    g_rc.reg_label[event] = 0xFF;
    return rc_phone_rich_notif(handle, label, AVRC_RSP_CHANGED, event);
  }
  tAVRC_RSP_REC rsp{};
  if (!rc_phone_notif_rsp(event, &rsp, p_changed, num_changed)) return false;
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &rsp, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return false;
  const uint8_t label = g_rc.reg_label[event];
  g_rc.reg_label[event] = 0xFF;
  return AVRC_MsgReq(handle, label, AVRC_RSP_CHANGED, p_pkt) == AVRC_SUCCESS;
}

// A metadata command of the controller, parsed with AVRC_ParsCommand and
// answered from the player with AVRC_BldResponse. Noted "phone pdu <pdu>
// l<label> answered <response code>".
inline void rc_phone_metadata(uint8_t handle, uint8_t label, tAVRC_MSG_REC *p) {
  const uint8_t pdu = p->vendor.p_vendor_data[0];
  {
    std::lock_guard<std::mutex> lock(g_rc.mu);
    g_rc.phone_got.assign(p->vendor.p_vendor_data, p->vendor.p_vendor_data + p->vendor.vendor_len);
  }
  tAVRC_CMD_REC cmd{};
  uint8_t scratch[64];
  const tAVRC_STS parsed = AVRC_ParsCommand(p, &cmd, scratch, sizeof scratch);
  if (pdu == AVRC_PDU_GET_ELEMENT_ATTR) {
    note("phone getattrs l" + std::to_string(label));
    // A command without its parameters asks for everything.
    if (parsed == AVRC_STS_NO_ERROR) rc_phone_answer_attrs(handle, label, cmd.get_elem_attrs.attrs, cmd.get_elem_attrs.num_attr);
    else rc_phone_answer_attrs(handle, label);
    return;
  }
  if (g_rc.plays_items && pdu == AVRC_PDU_PLAY_ITEM && p->vendor.vendor_len >= 15) {
    // Noted "phone play l<label> scope <s> uid <last byte> counter <c>".
    const uint8_t *q = p->vendor.p_vendor_data + 4;
    note("phone play l" + std::to_string(label) + " scope " + std::to_string(q[0]) + " uid " + std::to_string(q[8]) +
         " counter " + std::to_string(q[9] << 8 | q[10]));
    rc_phone_raw_rsp(handle, label, AVRC_RSP_ACCEPT, pdu, Bytes{AVRC_STS_NO_ERROR});
    return;
  }
  if (g_rc.rich && (pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR || pdu == AVRC_PDU_SET_ADDRESSED_PLAYER)) {
    // The settings with one the builder does not take (0x20), or the
    // addressed player's status.
    const bool list = pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR;
    rc_phone_raw_rsp(handle, label, list ? AVRC_RSP_IMPL_STBL : AVRC_RSP_ACCEPT, pdu,
                     list ? Bytes{4, 1, 2, 0x20, 3} : Bytes{AVRC_STS_NO_ERROR});
    note("phone pdu 0x" + std::string(list ? "11" : "60") + " l" + std::to_string(label) + " answered " +
         std::to_string(list ? AVRC_RSP_IMPL_STBL : AVRC_RSP_ACCEPT));
    return;
  }
  tAVRC_RSP_REC rsp{};
  uint8_t code = AVRC_RSP_IMPL_STBL;
  tAVRC_APP_SETTING current[4];
  uint8_t changed[4];
  uint8_t num_changed = 0;
  auto reject = [&](tAVRC_STS status) {
    rsp = tAVRC_RSP_REC{};
    rsp.rsp = {pdu, status, AVRC_OP_VENDOR};
    code = AVRC_RSP_REJ;
  };
  if (parsed != AVRC_STS_NO_ERROR) {
    reject(parsed);
  } else if (pdu == AVRC_PDU_GET_PLAY_STATUS) {
    rsp.get_play_status = {AVRC_PDU_GET_PLAY_STATUS, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, 215000, 61000, g_rc.play_status};
  } else if (pdu == AVRC_PDU_REGISTER_NOTIFICATION) {
    const uint8_t event = cmd.reg_notif.event_id;
    if (g_rc.rich) note("phone reg l" + std::to_string(label) + " event " + std::to_string(event));
    if (rc_rich_event(event)) {
      g_rc.reg_label[event] = label;
      rc_phone_rich_notif(handle, label, AVRC_RSP_INTERIM, event);
      note("phone pdu 0x31 l" + std::to_string(label) + " answered 15");
      return;
    }
    if (rc_phone_notif_rsp(event, &rsp)) {
      g_rc.reg_label[event] = label;
      code = AVRC_RSP_INTERIM;
    } else {
      reject(AVRC_STS_BAD_PARAM);
    }
  } else if (g_rc.rich && pdu == AVRC_PDU_GET_CAPABILITIES) {
    static constexpr uint8_t kEvents[] = {1, 2, 5, 8, 9, 10, 11, 12};
    rsp.get_caps = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, cmd.get_caps.capability_id, 0, {}};
    if (cmd.get_caps.capability_id == AVRC_CAP_COMPANY_ID) {
      rsp.get_caps.count = 1;
      rsp.get_caps.param.company_id[0] = AVRC_CO_METADATA;
    } else {
      rsp.get_caps.count = sizeof kEvents;
      memcpy(rsp.get_caps.param.event_id, kEvents, sizeof kEvents);
    }
  } else if (pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR) {
    rsp.list_app_attr = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, 4, {1, 2, 3, 4}};
  } else if (pdu == AVRC_PDU_LIST_PLAYER_APP_VALUES) {
    const uint8_t id = cmd.list_app_values.attr_id;
    if (id < 1 || id > 4) {
      reject(AVRC_STS_BAD_PARAM);
    } else {
      rsp.list_app_values = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, kRcSettingValues[id], {}};
      for (uint8_t v = 1; v <= kRcSettingValues[id]; ++v) rsp.list_app_values.vals[v - 1] = v;
    }
  } else if (pdu == AVRC_PDU_GET_CUR_PLAYER_APP_VALUE) {
    uint8_t n = 0;
    for (uint8_t i = 0; i < cmd.get_cur_app_val.num_attr && n < 4; ++i) {
      const uint8_t id = cmd.get_cur_app_val.attrs[i];
      if (id >= 1 && id <= 4) current[n++] = {id, g_rc.settings[id]};
    }
    if (n == 0) reject(AVRC_STS_BAD_PARAM);
    else rsp.get_cur_app_val = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, n, current};
  } else if (pdu == AVRC_PDU_SET_PLAYER_APP_VALUE) {
    bool known = true;
    for (uint8_t i = 0; i < cmd.set_app_val.num_val; ++i) {
      const tAVRC_APP_SETTING &v = cmd.set_app_val.p_vals[i];
      known = known && v.attr_id >= 1 && v.attr_id <= 4 && v.attr_val >= 1 && v.attr_val <= kRcSettingValues[v.attr_id];
    }
    if (!known) {
      reject(AVRC_STS_BAD_PARAM);
    } else {
      for (uint8_t i = 0; i < cmd.set_app_val.num_val && num_changed < 4; ++i) {
        const tAVRC_APP_SETTING &v = cmd.set_app_val.p_vals[i];
        g_rc.settings[v.attr_id] = v.attr_val;
        changed[num_changed++] = v.attr_id;
      }
      rsp.set_app_val = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR};
      code = AVRC_RSP_ACCEPT;
    }
  } else {
    reject(AVRC_STS_BAD_CMD);
  }
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &rsp, &p_pkt) == AVRC_STS_NO_ERROR && p_pkt != nullptr)
    AVRC_MsgReq(handle, label, code, p_pkt);
  char line[64];
  snprintf(line, sizeof line, "phone pdu 0x%02x l%u answered %u", pdu, label, code);
  note(line);
  // A setting that changed is heard by its registration.
  if (num_changed > 0) rc_phone_changed(handle, AVRC_EVT_APP_SETTING_CHANGE, changed, num_changed);
}

// The phone's folder tree for browsing (after "rc_phone_tree"): one media
// player, and under the root two folders and a track; the first folder
// holds two tracks, the second nothing. UIDs are 8 bytes, given here by
// their last one.
struct RcNode {
  uint8_t uid;
  bool folder;
  const char *name;
  uint8_t parent;  // 0 the root
};
inline constexpr RcNode kRcTree[] = {
    {1, true, "Artists", 0}, {2, true, "Playlists", 0}, {0x10, false, "Intro", 0},
    {0x11, false, "Nachtfahrt", 1}, {0x12, false, "Tunnel", 1},
};
// The deeper tree (RcBrowse::deep, "rc_phone_deep_tree"): "Playlists"
// holds the folder "Roadtrip" with a track and the folder "Night", which
// holds one more track.
inline constexpr RcNode kRcDeeper[] = {
    {3, true, "Roadtrip", 2}, {0x13, false, "Autobahn", 3}, {4, true, "Night", 3}, {0x14, false, "Tankstelle", 4},
};
inline constexpr uint16_t kRcUidCounter = 7;
inline constexpr uint8_t kRcScopeFileSystem = 1;
inline constexpr uint16_t kRcPlayerId = 1;
inline constexpr const char *kRcPlayerName = "Test Player";
inline constexpr const char *kRcArtist = "Die Testband";
struct RcBrowse {
  bool tree = false;
  // The deeper tree, and SetBrowsedPlayer answered in the folder browsed
  // (else it goes back to the root).
  bool deep = false;
  std::vector<uint8_t> path;  // folder uids from the root
};
inline RcBrowse g_rc_br;

inline uint8_t rc_folder_now() { return g_rc_br.path.empty() ? 0 : g_rc_br.path.back(); }
inline std::vector<const RcNode *> rc_nodes() {
  std::vector<const RcNode *> out;
  for (const RcNode &n : kRcTree) out.push_back(&n);
  if (g_rc_br.deep)
    for (const RcNode &n : kRcDeeper) out.push_back(&n);
  return out;
}
inline const RcNode *rc_node(uint8_t uid) {
  for (const RcNode *n : rc_nodes())
    if (n->uid == uid) return n;
  return nullptr;
}
inline std::vector<const RcNode *> rc_children(uint8_t folder) {
  std::vector<const RcNode *> out;
  for (const RcNode *n : rc_nodes())
    if (n->parent == folder) out.push_back(n);
  return out;
}

// Writers of the answers' big-endian fields.
inline void rc_put16(Bytes &b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
inline void rc_put32(Bytes &b, uint32_t v) {
  rc_put16(b, static_cast<uint16_t>(v >> 16));
  rc_put16(b, static_cast<uint16_t>(v));
}
inline void rc_put_uid(Bytes &b, uint8_t uid) {
  b.insert(b.end(), AVRC_UID_SIZE - 1, 0);
  b.push_back(uid);
}
inline void rc_put_text(Bytes &b, const char *t) {
  rc_put16(b, 0x006A);
  rc_put16(b, static_cast<uint16_t>(strlen(t)));
  b.insert(b.end(), t, t + strlen(t));
}
// An attribute entry: id(4) charset(2) length(2) text.
inline void rc_put_attr(Bytes &b, uint32_t id, const char *t) {
  rc_put32(b, id);
  rc_put_text(b, t);
}
// A track's attributes: its title and the artist; `ids` null for all.
inline uint8_t rc_put_track_attrs(Bytes &b, const RcNode &n, const std::vector<uint32_t> *ids) {
  uint8_t count = 0;
  for (uint32_t id : {1u, 2u}) {
    if (ids != nullptr && std::find(ids->begin(), ids->end(), id) == ids->end()) continue;
    rc_put_attr(b, id, id == 1 ? n.name : kRcArtist);
    ++count;
  }
  return count;
}

// The parameters of the phone's answer to a browsing command (`q` its
// parameters, `n` their length), starting with the status.
inline Bytes rc_phone_browse_answer(uint8_t pdu, const uint8_t *q, uint16_t n) {
  Bytes out;
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>((q[at] << 24) | (q[at + 1] << 16) | (q[at + 2] << 8) | q[at + 3]);
  };
  switch (pdu) {
    case AVRC_PDU_SET_BROWSED_PLAYER: {
      if (n < 2 || ((q[0] << 8) | q[1]) != kRcPlayerId) return Bytes{0x11};  // invalid player id
      if (!g_rc_br.deep) g_rc_br.path.clear();
      out = {AVRC_STS_NO_ERROR};
      rc_put16(out, kRcUidCounter);
      rc_put32(out, static_cast<uint32_t>(rc_children(rc_folder_now()).size()));
      rc_put16(out, 0x006A);
      out.push_back(static_cast<uint8_t>(g_rc_br.path.size()));  // the depth, then each folder's name
      for (uint8_t uid : g_rc_br.path) {
        const char *name = rc_node(uid)->name;
        rc_put16(out, static_cast<uint16_t>(strlen(name)));
        out.insert(out.end(), name, name + strlen(name));
      }
      return out;
    }
    case AVRC_PDU_GET_FOLDER_ITEMS: {
      if (n < 10) return Bytes{AVRC_STS_INTERNAL_ERR};
      const uint8_t scope = q[0];
      const uint32_t first = be32(1), last = be32(5);
      const uint8_t attr_count = q[9];
      std::vector<uint32_t> ids;
      for (uint8_t i = 0; attr_count != 0xFF && i < attr_count && 10u + 4u * i + 3 < n; ++i) ids.push_back(be32(10 + 4 * i));
      Bytes items;
      uint16_t count = 0;
      if (scope == AVRC_SCOPE_PLAYER_LIST) {
        if (first > 0) return Bytes{0x0B};  // range out of bounds
        Bytes item;
        rc_put16(item, kRcPlayerId);
        item.push_back(1);  // audio
        rc_put32(item, 0);
        item.push_back(g_rc.play_status);
        item.insert(item.end(), AVRC_FEATURE_MASK_SIZE, 0);
        item[8 + 7] = 0x1F;
        rc_put_text(item, kRcPlayerName);
        items.push_back(AVRC_ITEM_PLAYER);
        rc_put16(items, static_cast<uint16_t>(item.size()));
        items.insert(items.end(), item.begin(), item.end());
        count = 1;
      } else {
        const auto children = rc_children(rc_folder_now());
        if (first >= children.size()) return Bytes{0x0B};
        for (uint32_t i = first; i <= last && i < children.size(); ++i) {
          const RcNode &c = *children[i];
          Bytes item;
          rc_put_uid(item, c.uid);
          if (c.folder) {
            item.push_back(0);  // mixed
            item.push_back(0);  // not playable
            rc_put_text(item, c.name);
          } else {
            item.push_back(0);  // audio
            rc_put_text(item, c.name);
            Bytes attrs;
            const uint8_t k = attr_count == 0xFF ? 0 : rc_put_track_attrs(attrs, c, attr_count == 0 ? nullptr : &ids);
            item.push_back(k);
            item.insert(item.end(), attrs.begin(), attrs.end());
          }
          items.push_back(c.folder ? AVRC_ITEM_FOLDER : AVRC_ITEM_MEDIA);
          rc_put16(items, static_cast<uint16_t>(item.size()));
          items.insert(items.end(), item.begin(), item.end());
          ++count;
        }
      }
      out = {AVRC_STS_NO_ERROR};
      rc_put16(out, kRcUidCounter);
      rc_put16(out, count);
      out.insert(out.end(), items.begin(), items.end());
      return out;
    }
    case AVRC_PDU_CHANGE_PATH: {
      if (n < 11) return Bytes{AVRC_STS_INTERNAL_ERR};
      if (q[2] == 0) {
        if (g_rc_br.path.empty()) return Bytes{0x07};  // invalid direction
        g_rc_br.path.pop_back();
      } else {
        const RcNode *p_node = rc_node(q[10]);
        if (p_node == nullptr || p_node->parent != rc_folder_now()) return Bytes{0x09};  // does not exist
        if (!p_node->folder) return Bytes{0x08};                                          // not a folder
        g_rc_br.path.push_back(p_node->uid);
      }
      out = {AVRC_STS_NO_ERROR};
      rc_put32(out, static_cast<uint32_t>(rc_children(rc_folder_now()).size()));
      return out;
    }
    case AVRC_PDU_GET_ITEM_ATTRIBUTES: {
      if (n < 12) return Bytes{AVRC_STS_INTERNAL_ERR};
      const RcNode *p_node = rc_node(q[8]);
      if (p_node == nullptr || p_node->folder) return Bytes{0x09};
      std::vector<uint32_t> ids;
      for (uint8_t i = 0; i < q[11] && 12u + 4u * i + 3 < n; ++i) ids.push_back(be32(12 + 4 * i));
      Bytes attrs;
      const uint8_t k = rc_put_track_attrs(attrs, *p_node, ids.empty() ? nullptr : &ids);
      out = {AVRC_STS_NO_ERROR, k};
      out.insert(out.end(), attrs.begin(), attrs.end());
      return out;
    }
    default:
      return Bytes{AVRC_STS_BAD_CMD};
  }
}

// What the controller parsed from a browsing answer, a line each:
// "ct browsed l<label> items <n> depth <d>", "ct item l<label> <kind> <id> <name> [attrs <n>]",
// "ct path l<label> items <n>", "ct item attr l<label> id <id> <text>".
inline void rc_note_browse_rsp(uint8_t label, const tAVRC_RSP_REC &rsp) {
  char line[128];
  auto text = [](const uint8_t *p, uint16_t n) { return std::string(reinterpret_cast<const char *>(p), n); };
  switch (rsp.rsp.pdu) {
    case AVRC_PDU_SET_BROWSED_PLAYER:
      snprintf(line, sizeof line, "ct browsed l%u items %u depth %u", label, static_cast<unsigned>(rsp.br_player.num_items),
               rsp.br_player.folder_depth);
      note(line);
      break;
    case AVRC_PDU_GET_FOLDER_ITEMS:
      for (uint16_t i = 0; i < rsp.get_items.item_count; ++i) {
        const avrc_item_record &it = rsp.get_items.p_item_list[i];
        if (it.item_type == AVRC_ITEM_PLAYER)
          snprintf(line, sizeof line, "ct item l%u player %u %s", label, it.u.player.player_id,
                   text(it.u.player.p_name, it.u.player.name_len).c_str());
        else if (it.item_type == AVRC_ITEM_FOLDER)
          snprintf(line, sizeof line, "ct item l%u folder %u %s", label, it.u.folder.uid[AVRC_UID_SIZE - 1],
                   text(it.u.folder.p_name, it.u.folder.name_len).c_str());
        else
          snprintf(line, sizeof line, "ct item l%u media %u %s attrs %u", label, it.u.media.uid[AVRC_UID_SIZE - 1],
                   text(it.u.media.p_name, it.u.media.name_len).c_str(), it.u.media.attr_count);
        note(line);
      }
      break;
    case AVRC_PDU_CHANGE_PATH:
      snprintf(line, sizeof line, "ct path l%u items %u", label, static_cast<unsigned>(rsp.chg_path.num_items));
      note(line);
      break;
    case AVRC_PDU_GET_ITEM_ATTRIBUTES:
      for (uint8_t i = 0; i < rsp.get_attrs.attr_count; ++i) {
        const avrc_attr_entry &a = rsp.get_attrs.p_attr_list[i];
        snprintf(line, sizeof line, "ct item attr l%u id %u %s", label, static_cast<unsigned>(a.attr_id),
                 text(a.p_str, a.str_len).c_str());
        note(line);
      }
      break;
    default:
      break;
  }
}

// A browsing message: a command is answered by the phone's tree when it
// has one, else with an empty GetFolderItems answer (status 4, UID counter
// 0, no items); a response is parsed. Noted "<who> browse l<label> cr <cr>
// pdu <pdu> len <len> [status <s>]".
inline void rc_browse_msg(const char *who, uint8_t handle, uint8_t label, tAVRC_MSG_REC *p) {
  char line[128];
  const uint8_t pdu = p->browse.browse_len > 0 ? p->browse.p_browse_data[0] : 0;
  if (p->hdr.ctype == AVCT_CMD) {
    snprintf(line, sizeof line, "%s browse l%u cr 0 pdu 0x%02x len %u", who, label, pdu, p->browse.browse_len);
    note(line);
    BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
    if (p_pkt == nullptr) return;
    Bytes answer = {AVRC_PDU_GET_FOLDER_ITEMS, 0x00, 0x05, AVRC_STS_NO_ERROR, 0, 0, 0, 0};
    if (g_rc_br.tree && p->browse.browse_len >= 3) {
      const uint16_t n = static_cast<uint16_t>(p->browse.browse_len - 3);
      const Bytes params = rc_phone_browse_answer(pdu, p->browse.p_browse_data + 3, n);
      answer = {pdu};
      rc_put16(answer, static_cast<uint16_t>(params.size()));
      answer.insert(answer.end(), params.begin(), params.end());
    }
    p_pkt->event = AVRC_OP_BROWSE;
    p_pkt->layer_specific = AVCT_DATA_BROWSE;
    p_pkt->offset = AVRC_MSG_BROWSE_OFFSET;
    memcpy(p_pkt->data + p_pkt->offset, answer.data(), answer.size());
    p_pkt->len = static_cast<uint16_t>(answer.size());
    AVRC_MsgReq(handle, label, AVRC_RSP_ACCEPT, p_pkt);
    return;
  }
  tAVRC_RSP_REC rsp{};
  static uint8_t buf[1024];
  const tAVRC_STS status = AVRC_ParsResponse(p, &rsp, buf, sizeof buf);
  snprintf(line, sizeof line, "%s browse l%u cr %u pdu 0x%02x len %u status %u", who, label, p->hdr.ctype, pdu,
           p->browse.browse_len, status);
  note(line);
  if (status == AVRC_STS_NO_ERROR) rc_note_browse_rsp(label, rsp);
}

// args: pdu(1) label(1) then 0x70 player id(2, little-endian); 0x71
// scope(1) first(1) last(1) attribute count(1) [ids(1 each)]; 0x72
// direction(1) folder uid(1); 0x73 uid(1) [ids(1 each)]: the browsing
// command built with AVRC_BldCommand.
inline uint8_t rc_browse_pdu(uint8_t handle, const Bytes &args) {
  tAVRC_CMD_REC cmd{};
  cmd.cmd = {args[0], AVRC_STS_NO_ERROR, AVRC_OP_BROWSE};
  static uint32_t ids[8];
  uint8_t num_ids = 0;
  switch (args[0]) {
    case AVRC_PDU_SET_BROWSED_PLAYER:
      cmd.br_player.player_id = static_cast<uint16_t>(args[2] | (args[3] << 8));
      break;
    case AVRC_PDU_GET_FOLDER_ITEMS:
      for (size_t i = 6; i < args.size() && num_ids < 8; ++i) ids[num_ids++] = args[i];
      cmd.get_items.scope = args[2];
      cmd.get_items.start_item = args[3];
      cmd.get_items.end_item = args[4];
      cmd.get_items.attr_count = args[5];
      cmd.get_items.p_attr_list = num_ids > 0 ? ids : nullptr;
      break;
    case AVRC_PDU_CHANGE_PATH:
      cmd.chg_path.uid_counter = kRcUidCounter;
      cmd.chg_path.direction = args[2];
      cmd.chg_path.folder_uid[AVRC_UID_SIZE - 1] = args[3];
      break;
    case AVRC_PDU_GET_ITEM_ATTRIBUTES:
      for (size_t i = 3; i < args.size() && num_ids < 8; ++i) ids[num_ids++] = args[i];
      cmd.get_attrs.scope = kRcScopeFileSystem;
      cmd.get_attrs.uid[AVRC_UID_SIZE - 1] = args[2];
      cmd.get_attrs.uid_counter = kRcUidCounter;
      cmd.get_attrs.attr_count = num_ids;
      cmd.get_attrs.p_attr_list = num_ids > 0 ? ids : nullptr;
      break;
    default:
      return 0xFF;
  }
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return 0xFF;
  p_pkt->event = AVRC_OP_BROWSE;
  p_pkt->layer_specific = AVCT_DATA_BROWSE;
  return static_cast<uint8_t>(AVRC_MsgReq(handle, args[1], AVRC_CMD_CTRL, p_pkt));
}

// A GetFolderItems command of the player list on the browsing channel.
inline uint8_t rc_browse_cmd(uint8_t handle, uint8_t label) {
  tAVRC_CMD_REC cmd{};
  cmd.get_items.pdu = AVRC_PDU_GET_FOLDER_ITEMS;
  cmd.get_items.status = AVRC_STS_NO_ERROR;
  cmd.get_items.scope = AVRC_SCOPE_PLAYER_LIST;
  cmd.get_items.start_item = 0;
  cmd.get_items.end_item = 9;
  cmd.get_items.attr_count = 0;
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return 0xFF;
  p_pkt->event = AVRC_OP_BROWSE;
  p_pkt->layer_specific = AVCT_DATA_BROWSE;
  return static_cast<uint8_t>(AVRC_MsgReq(handle, label, AVRC_CMD_CTRL, p_pkt));
}

inline void rc_phone_msg_cb(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p) {
  char line[128];
  if (opcode == AVRC_OP_BROWSE) {
    rc_browse_msg("phone", handle, label, p);
    return;
  }
  if (opcode == AVRC_OP_PASS_THRU && p->hdr.ctype <= 7) {
    snprintf(line, sizeof line, "phone pass l%u op 0x%02x state %u", label, p->pass.op_id, p->pass.state);
    note(line);
    if (g_rc.silent_keys) return;
    tAVRC_MSG_PASS rsp = p->pass;
    rsp.hdr.ctype = AVRC_RSP_ACCEPT;
    AVRC_PassRsp(handle, label, &rsp);
    // PLAY and PAUSE pressed move the player, which its registration hears.
    const uint8_t status = p->pass.op_id == kRcIdPlay ? 1 : p->pass.op_id == kRcIdPause ? 2 : 0;
    if (p->pass.state == 0 && status != 0 && status != g_rc.play_status) {
      g_rc.play_status = status;
      rc_phone_changed(handle, AVRC_EVT_PLAY_STATUS_CHANGE);
    }
    return;
  }
  if (opcode == AVRC_OP_VENDOR && p->vendor.company_id == AVRC_CO_METADATA && p->vendor.vendor_len > 0 &&
      p->hdr.ctype > 7) {
    rc_phone_vendor_rsp(label, p);
    return;
  }
  if (opcode == AVRC_OP_VENDOR && p->vendor.company_id == AVRC_CO_METADATA && p->vendor.vendor_len > 0) {
    rc_phone_metadata(handle, label, p);
    return;
  }
  if (opcode == AVRC_OP_VENDOR && p->vendor.company_id != AVRC_CO_METADATA) {
    unsigned sum = 0;
    for (uint16_t i = 0; i < p->vendor.vendor_len; ++i) sum += p->vendor.p_vendor_data[i];
    snprintf(line, sizeof line, "phone vendor l%u co 0x%06x len %u sum %u", label,
             static_cast<unsigned>(p->vendor.company_id), p->vendor.vendor_len, sum);
    note(line);
    return;
  }
  snprintf(line, sizeof line, "phone msg l%u opcode 0x%02x ct %u", label, opcode, p->hdr.ctype);
  note(line);
}

// The volume registration's answer with the head unit's volume.
inline void rc_volume_notif(tAVRC_RSP_REC *p_rsp) {
  tAVRC_REG_NOTIF_RSP &r = p_rsp->reg_notif;
  r.pdu = AVRC_PDU_REGISTER_NOTIFICATION;
  r.status = AVRC_STS_NO_ERROR;
  r.opcode = AVRC_OP_VENDOR;
  r.event_id = AVRC_EVT_VOLUME_CHANGE;
  r.param.volume = g_rc.volume;
}

// The head unit's side as target of the phone's volume commands: its
// registration answered INTERIM with the volume, SetAbsoluteVolume
// ACCEPTED with the volume set and heard CHANGED by the registration.
// Noted "ct volume cmd l<label> pdu <pdu> volume <v>".
inline void rc_ct_volume_cmd(uint8_t handle, uint8_t label, tAVRC_MSG_REC *p) {
  tAVRC_CMD_REC cmd{};
  uint8_t scratch[16];
  const tAVRC_STS parsed = AVRC_ParsCommand(p, &cmd, scratch, sizeof scratch);
  const uint8_t pdu = p->vendor.p_vendor_data[0];
  tAVRC_RSP_REC rsp{};
  uint8_t code = AVRC_RSP_REJ;
  bool changed = false;
  if (parsed == AVRC_STS_NO_ERROR && pdu == AVRC_PDU_REGISTER_NOTIFICATION &&
      cmd.reg_notif.event_id == AVRC_EVT_VOLUME_CHANGE) {
    g_rc.reg_label[AVRC_EVT_VOLUME_CHANGE] = label;
    rc_volume_notif(&rsp);
    code = AVRC_RSP_INTERIM;
  } else if (parsed == AVRC_STS_NO_ERROR && pdu == AVRC_PDU_SET_ABSOLUTE_VOLUME) {
    changed = cmd.volume.volume != g_rc.volume;
    g_rc.volume = cmd.volume.volume;
    rsp.volume = {pdu, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, g_rc.volume};
    code = AVRC_RSP_ACCEPT;
  } else {
    rsp.rsp = {pdu, static_cast<tAVRC_STS>(parsed == AVRC_STS_NO_ERROR ? AVRC_STS_BAD_CMD : parsed), AVRC_OP_VENDOR};
  }
  char line[80];
  snprintf(line, sizeof line, "ct volume cmd l%u pdu 0x%02x volume %u", label, pdu, g_rc.volume);
  note(line);
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &rsp, &p_pkt) == AVRC_STS_NO_ERROR && p_pkt != nullptr)
    AVRC_MsgReq(handle, label, code, p_pkt);
  const uint8_t reg = g_rc.reg_label[AVRC_EVT_VOLUME_CHANGE];
  if (!changed || reg == 0xFF) return;
  g_rc.reg_label[AVRC_EVT_VOLUME_CHANGE] = 0xFF;
  tAVRC_RSP_REC notif{};
  rc_volume_notif(&notif);
  p_pkt = nullptr;
  if (AVRC_BldResponse(handle, &notif, &p_pkt) == AVRC_STS_NO_ERROR && p_pkt != nullptr)
    AVRC_MsgReq(handle, reg, AVRC_RSP_CHANGED, p_pkt);
}

inline void rc_ct_msg_cb(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p) {
  char line[160];
  if (opcode == AVRC_OP_VENDOR && p->hdr.ctype <= 7 && p->vendor.company_id == AVRC_CO_METADATA &&
      p->vendor.vendor_len > 0) {
    rc_ct_volume_cmd(handle, label, p);
    return;
  }
  switch (opcode) {
    case AVRC_OP_PASS_THRU:
      snprintf(line, sizeof line, "ct pass l%u ct %u op 0x%02x state %u", label, p->hdr.ctype, p->pass.op_id,
               p->pass.state);
      break;
    case AVRC_OP_UNIT_INFO:
      snprintf(line, sizeof line, "ct unit l%u ct %u type %u unit %u co 0x%06x", label, p->hdr.ctype,
               p->unit.unit_type, p->unit.unit, static_cast<unsigned>(p->unit.company_id));
      break;
    case AVRC_OP_SUB_INFO:
      snprintf(line, sizeof line, "ct sub l%u page %u panel %u types %u %u %u %u", label, p->sub.page, p->sub.panel,
               p->sub.subunit_type[0], p->sub.subunit_type[1], p->sub.subunit_type[2], p->sub.subunit_type[3]);
      break;
    case AVRC_OP_VENDOR: {
      {
        std::lock_guard<std::mutex> lock(g_rc.mu);
        g_rc.ct_last_vendor[handle].assign(p->vendor.p_vendor_data, p->vendor.p_vendor_data + p->vendor.vendor_len);
      }
      tAVRC_RSP_REC rsp{};
      static uint8_t buf[8192];
      const tAVRC_STS status = AVRC_ParsResponse(p, &rsp, buf, sizeof buf);
      if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_GET_PLAY_STATUS) {
        snprintf(line, sizeof line, "ct play status h%u l%u %u/%u ms state %u", handle, label,
                 static_cast<unsigned>(rsp.get_play_status.song_pos),
                 static_cast<unsigned>(rsp.get_play_status.song_len), rsp.get_play_status.play_status);
        break;
      }
      if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_REGISTER_NOTIFICATION &&
          rsp.reg_notif.event_id == AVRC_EVT_TRACK_CHANGE) {
        snprintf(line, sizeof line, "ct notif h%u l%u ct %u event %u track %u", handle, label, p->hdr.ctype,
                 rsp.reg_notif.event_id, rsp.reg_notif.param.track[AVRC_UID_SIZE - 1]);
        break;
      }
      if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_REGISTER_NOTIFICATION) {
        std::string value;
        if (rsp.reg_notif.event_id == AVRC_EVT_PLAY_STATUS_CHANGE) value = std::to_string(rsp.reg_notif.param.play_status);
        for (uint8_t i = 0; rsp.reg_notif.event_id == AVRC_EVT_APP_SETTING_CHANGE &&
                            i < rsp.reg_notif.param.player_setting.num_attr;
             ++i)
          value += (i ? " " : "") + std::to_string(rsp.reg_notif.param.player_setting.attr_id[i]) + "=" +
                   std::to_string(rsp.reg_notif.param.player_setting.attr_value[i]);
        snprintf(line, sizeof line, "ct notif h%u l%u ct %u event %u value %s", handle, label, p->hdr.ctype,
                 rsp.reg_notif.event_id, value.c_str());
        break;
      }
      if (status == AVRC_STS_NO_ERROR && rsp.rsp.pdu == AVRC_PDU_GET_ELEMENT_ATTR) {
        // Each attribute on a line of its own, its text when short.
        for (uint8_t i = 0; i < rsp.get_elem_attrs.num_attr; ++i) {
          const avrc_attr_entry &a = rsp.get_elem_attrs.p_attrs[i];
          const std::string t = a.str_len <= 48 ? std::string(reinterpret_cast<const char *>(a.p_str), a.str_len)
                                                : "(" + std::to_string(a.str_len) + " bytes)";
          snprintf(line, sizeof line, "ct attr h%u l%u id %u cs 0x%04x %s", handle, label,
                   static_cast<unsigned>(a.attr_id), a.charset_id, t.c_str());
          note(line);
        }
      }
      if (status == AVRC_STS_NO_ERROR && (rsp.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR ||
                                          rsp.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_VALUES ||
                                          rsp.rsp.pdu == AVRC_PDU_GET_CUR_PLAYER_APP_VALUE)) {
        std::string list;
        if (rsp.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR)
          for (uint8_t i = 0; i < rsp.list_app_attr.num_attr; ++i) list += " " + std::to_string(rsp.list_app_attr.attrs[i]);
        if (rsp.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_VALUES)
          for (uint8_t i = 0; i < rsp.list_app_values.num_val; ++i) list += " " + std::to_string(rsp.list_app_values.vals[i]);
        if (rsp.rsp.pdu == AVRC_PDU_GET_CUR_PLAYER_APP_VALUE)
          for (uint8_t i = 0; i < rsp.get_cur_app_val.num_val; ++i)
            list += " " + std::to_string(rsp.get_cur_app_val.p_vals[i].attr_id) + "=" +
                    std::to_string(rsp.get_cur_app_val.p_vals[i].attr_val);
        snprintf(line, sizeof line, "ct settings h%u l%u pdu 0x%02x:%s", handle, label, rsp.rsp.pdu, list.c_str());
        break;
      }
      snprintf(line, sizeof line, "ct vendor h%u l%u ct %u len %u status %u", handle, label, p->hdr.ctype,
               p->vendor.vendor_len, status);
      break;
    }
    case AVRC_OP_BROWSE:
      rc_browse_msg("ct", handle, label, p);
      return;
    default:
      snprintf(line, sizeof line, "ct msg l%u opcode 0x%02x", label, opcode);
      break;
  }
  note(line);
}

inline void rc_pairing() {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
}

QXTEST_STACK_CALL(rc_phone_up) {
  rc_pairing();
  g_rc.title_len = static_cast<uint16_t>(args.size() >= 2 ? args[0] | (args[1] << 8) : 100);
  const uint16_t mtu = static_cast<uint16_t>(args.size() >= 4 ? args[2] | (args[3] << 8) : 672);
  AVCT_Register(mtu, 1008, kRcSecMask);
  const uint32_t record = SDP_CreateRecord();
  if (AVRC_AddRecord(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AVRC Target", "Test phone",
                     AVRC_SUPF_TG_CAT1 | AVRC_SUPF_TG_BROWSE, record) != AVRC_SUCCESS)
    return Bytes{0xFF};
  const tAVRC_CONN_CB cb{rc_phone_ctrl_cb, rc_phone_msg_cb, AVRC_CO_METADATA, AVRC_CONN_ACP,
                         AVRC_CT_TARGET | AVRC_CT_CONTROL};
  uint8_t handle = 0xFF;
  const BD_ADDR any = {0};
  if (AVRC_Open(&handle, &cb, any) != AVRC_SUCCESS) return Bytes{0xFF};
  g_rc.handle = handle;
  return Bytes{handle};
}

inline Bytes rc_ct_open(const uint8_t *addr, uint8_t control = AVRC_CT_CONTROL) {
  const tAVRC_CONN_CB cb{rc_ct_ctrl_cb, rc_ct_msg_cb, AVRC_CO_METADATA, AVRC_CONN_INT, control};
  uint8_t handle = 0xFF;
  const uint16_t status = AVRC_Open(&handle, &cb, addr);
  if (g_rc.handle == 0xFF) g_rc.handle = handle;
  return Bytes{static_cast<uint8_t>(status), handle};
}

QXTEST_STACK_CALL(rc_ct_up) {
  rc_pairing();
  AVCT_Register(672, 1008, kRcSecMask);
  const uint32_t record = SDP_CreateRecord();
  if (AVRC_AddRecord(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0x43, record) != AVRC_SUCCESS)
    return Bytes{0xFF, 0xFF};
  return rc_ct_open(args.data(), args.size() > 6 ? args[6] : AVRC_CT_CONTROL);
}
QXTEST_STACK_CALL(rc_ct_open) { return rc_ct_open(args.data()); }

QXTEST_STACK_CALL(rc_ct_pass) {
  tAVRC_MSG_PASS pass{};
  pass.op_id = args[0];
  pass.state = args[1];
  return Bytes{static_cast<uint8_t>(AVRC_PassCmd(g_rc.handle, args[2], &pass))};
}
QXTEST_STACK_CALL(rc_ct_unit) { return Bytes{static_cast<uint8_t>(AVRC_UnitCmd(g_rc.handle, args[0]))}; }
QXTEST_STACK_CALL(rc_ct_sub) { return Bytes{static_cast<uint8_t>(AVRC_SubCmd(g_rc.handle, args[0], 0))}; }
// GetElementAttributes (all attributes) on `handle` with `label`.
inline uint8_t rc_ct_getattrs(uint8_t handle, uint8_t label) {
  tAVRC_CMD_REC cmd{};
  cmd.get_elem_attrs.pdu = AVRC_PDU_GET_ELEMENT_ATTR;
  cmd.get_elem_attrs.status = AVRC_STS_NO_ERROR;
  cmd.get_elem_attrs.num_attr = 0;
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR) return 0xFF;
  return static_cast<uint8_t>(AVRC_MsgReq(handle, label, AVRC_CMD_STATUS, p_pkt));
}
// args: label(1), then pairs of handle(1) label(1) sent in the same turn
QXTEST_STACK_CALL(rc_ct_getattrs) {
  if (args.size() == 1) return Bytes{rc_ct_getattrs(g_rc.handle, args[0])};
  Bytes out;
  for (size_t at = 0; at + 1 < args.size(); at += 2) out.push_back(rc_ct_getattrs(args[at], args[at + 1]));
  return out;
}
// args: label(1) length(2): a vendor-dependent command of company 0x001018
// whose frame is `length` bytes, the data bytes counting up from 0.
QXTEST_STACK_CALL(rc_ct_vendor) {
  const uint16_t len = static_cast<uint16_t>(args[1] | (args[2] << 8));
  std::vector<uint8_t> data(len > 6 ? len - 6 : 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  tAVRC_MSG_VENDOR v{};
  v.hdr.ctype = AVRC_CMD_CTRL;
  v.hdr.subunit_type = 9;
  v.company_id = 0x001018;
  v.p_vendor_data = data.data();
  v.vendor_len = static_cast<uint16_t>(data.size());
  return Bytes{static_cast<uint8_t>(AVRC_VendorCmd(g_rc.handle, args[0], &v))};
}
// args: pdu(1) label(1) [event(1)]: GetPlayStatus, or a registration for
// the event.
QXTEST_STACK_CALL(rc_ct_metadata) {
  tAVRC_CMD_REC cmd{};
  cmd.cmd.pdu = args[0];
  cmd.cmd.status = AVRC_STS_NO_ERROR;
  uint8_t ctype = AVRC_CMD_STATUS;
  if (args[0] == AVRC_PDU_REGISTER_NOTIFICATION) {
    cmd.reg_notif.event_id = args.size() > 2 ? args[2] : AVRC_EVT_TRACK_CHANGE;
    ctype = AVRC_CMD_NOTIF;
  }
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(&cmd, &p_pkt) != AVRC_STS_NO_ERROR) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(AVRC_MsgReq(g_rc.handle, args[1], ctype, p_pkt))};
}
// The phone's player changes track: the registration is answered CHANGED
// on its label.
QXTEST_STACK_CALL(rc_phone_track_change) {
  if (g_rc.reg_label[AVRC_EVT_TRACK_CHANGE] == 0xFF) return Bytes{0};
  ++g_rc.track;
  return Bytes{static_cast<uint8_t>(rc_phone_changed(g_rc.handle, AVRC_EVT_TRACK_CHANGE))};
}
// A metadata command built with AVRC_BldCommand, with `params` after its
// header for the PDUs whose bodies the builder leaves to the caller.
inline uint8_t rc_send_metadata(uint8_t label, uint8_t ctype, tAVRC_CMD_REC *p_cmd, const Bytes &params = {}) {
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldCommand(p_cmd, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return 0xFF;
  if (!params.empty()) {
    uint8_t *p = p_pkt->data + p_pkt->offset;
    memcpy(p + p_pkt->len, params.data(), params.size());
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + params.size());
    const uint16_t param_len = static_cast<uint16_t>(p_pkt->len - 4);
    p[2] = static_cast<uint8_t>(param_len >> 8);
    p[3] = static_cast<uint8_t>(param_len);
  }
  return static_cast<uint8_t>(AVRC_MsgReq(g_rc.handle, label, ctype, p_pkt));
}
// args: label(1) attribute ids(1 each): GetElementAttributes of those ids.
QXTEST_STACK_CALL(rc_ct_getattr_ids) {
  tAVRC_CMD_REC cmd{};
  cmd.cmd = {AVRC_PDU_GET_ELEMENT_ATTR, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR};
  Bytes params(AVRC_UID_SIZE, 0);
  params.push_back(static_cast<uint8_t>(args.size() - 1));
  for (size_t i = 1; i < args.size(); ++i) params.insert(params.end(), {0, 0, 0, args[i]});
  return Bytes{rc_send_metadata(args[0], AVRC_CMD_STATUS, &cmd, params)};
}
// args: pdu(1) label(1) then the PDU's operands: 0x11 none; 0x12 the
// setting; 0x13 setting ids; 0x14 id/value pairs.
QXTEST_STACK_CALL(rc_ct_setting) {
  tAVRC_CMD_REC cmd{};
  cmd.cmd = {args[0], AVRC_STS_NO_ERROR, AVRC_OP_VENDOR};
  Bytes params;
  if (args[0] == AVRC_PDU_LIST_PLAYER_APP_VALUES) cmd.list_app_values.attr_id = args[2];
  if (args[0] == AVRC_PDU_GET_CUR_PLAYER_APP_VALUE || args[0] == AVRC_PDU_SET_PLAYER_APP_VALUE) {
    const size_t n = args.size() - 2;
    params.push_back(static_cast<uint8_t>(args[0] == AVRC_PDU_SET_PLAYER_APP_VALUE ? n / 2 : n));
    params.insert(params.end(), args.begin() + 2, args.end());
  }
  const uint8_t ctype = args[0] == AVRC_PDU_SET_PLAYER_APP_VALUE ? AVRC_CMD_CTRL : AVRC_CMD_STATUS;
  return Bytes{rc_send_metadata(args[1], ctype, &cmd, params)};
}
// The phone's track gets all seven attributes.
inline const char *const kRcFullTrack[8] = {"",   "Nachtfahrt", "Die Testband", "Autobahn Demos",
                                            "3",  "12",         "Electronic",   "215000"};
QXTEST_STACK_CALL(rc_phone_full_track) {
  for (int id = 1; id <= 7; ++id) g_rc.attrs[id] = kRcFullTrack[id];
  g_rc.full_track = true;
  return Bytes{1};
}
// The phone as controller of the head unit's volume: args label(1) ->
// result(1) for the VOLUME_CHANGE registration; label(1) volume(1) for
// SetAbsoluteVolume.
QXTEST_STACK_CALL(rc_phone_volume_reg) {
  tAVRC_CMD_REC cmd{};
  cmd.reg_notif = {AVRC_PDU_REGISTER_NOTIFICATION, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, AVRC_EVT_VOLUME_CHANGE, 0};
  return Bytes{rc_send_metadata(args[0], AVRC_CMD_NOTIF, &cmd)};
}
QXTEST_STACK_CALL(rc_phone_set_volume) {
  tAVRC_CMD_REC cmd{};
  cmd.volume = {AVRC_PDU_SET_ABSOLUTE_VOLUME, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, args[1]};
  return Bytes{rc_send_metadata(args[0], AVRC_CMD_CTRL, &cmd)};
}
// pdu(1) packet type(1) parameter length(2) capability id(1), as STATUS.
QXTEST_STACK_CALL(rc_phone_getcaps) {
  const uint8_t data[] = {AVRC_PDU_GET_CAPABILITIES, AVRC_PKT_SINGLE, 0x00, 0x01, args.at(1)};
  tAVRC_MSG_VENDOR v{};
  v.hdr.ctype = AVRC_CMD_STATUS;
  v.hdr.subunit_type = 9;
  v.company_id = AVRC_CO_METADATA;
  v.p_vendor_data = data;
  v.vendor_len = sizeof data;
  return Bytes{static_cast<uint8_t>(AVRC_VendorCmd(g_rc.handle, args[0], &v))};
}
// The player's 300-byte title: letters from 'A' + `seed` on.
inline std::string rc_rich_title(uint8_t seed) {
  std::string title(300, 't');
  for (size_t i = 0; i < title.size(); ++i) title[i] = static_cast<char>('A' + (seed + i) % 26);
  return title;
}
// [seed(1)]: the richer player: a track of seven attributes with a 300-byte
// title (rc_rich_title), over 512 bytes in all, and what g_rc.rich names.
QXTEST_STACK_CALL(rc_phone_player) {
  g_rc.rich = true;
  g_rc.full_track = true;
  const std::string title = rc_rich_title(args.empty() ? 0 : args[0]);
  g_rc.attrs[AVRC_MEDIA_ATTR_ID_TITLE] = title;
  g_rc.attrs[2] = "Die Testband " + std::string(120, 'b');
  g_rc.attrs[3] = "Autobahn Demos " + std::string(90, 'c');
  for (int id = 4; id <= 7; ++id) g_rc.attrs[id] = kRcFullTrack[id];
  return Bytes{1};
}
// on(1): the richer player rejects registrations for the playback position.
QXTEST_STACK_CALL(rc_phone_reject_pos) {
  g_rc.rejects_position = args.at(0) != 0;
  return Bytes{1};
}
// on(1): pass-through commands noted but not answered.
QXTEST_STACK_CALL(rc_phone_silent) {
  g_rc.silent_keys = args.at(0) != 0;
  return Bytes{1};
}
// The phone's device name (its local name, which a remote name request reads).
QXTEST_STACK_CALL(rc_phone_name) {
  const std::string name(args.begin(), args.end());
  return Bytes{static_cast<uint8_t>(BTM_SetLocalDeviceName(name.c_str()))};
}
// event(1) -> 1 when the player's change was answered CHANGED on the
// event's registration: play status 1 <-> 2, the next track, the position
// 1000 ms on, repeat to its next value, another addressed player, a new UID counter (9 and 10 carry
// nothing).
QXTEST_STACK_CALL(rc_phone_change) {
  const uint8_t event = args.at(0);
  const uint8_t changed[] = {2};
  switch (event) {
    case AVRC_EVT_PLAY_STATUS_CHANGE: g_rc.play_status = g_rc.play_status == 1 ? 2 : 1; break;
    case AVRC_EVT_TRACK_CHANGE: ++g_rc.track; break;
    case AVRC_EVT_APP_SETTING_CHANGE: g_rc.settings[2] = static_cast<uint8_t>(g_rc.settings[2] % 4 + 1); break;
    case AVRC_EVT_ADDR_PLAYER_CHANGE: ++g_rc.player_id; break;
    case AVRC_EVT_UIDS_CHANGE: ++g_rc.uid_counter; break;
    case AVRC_EVT_PLAY_POS_CHANGED: g_rc.position += 1000; break;
    default: break;
  }
  const bool setting = event == AVRC_EVT_APP_SETTING_CHANGE;
  return Bytes{static_cast<uint8_t>(rc_phone_changed(g_rc.handle, event, setting ? changed : nullptr, setting ? 1 : 0))};
}
QXTEST_STACK_CALL(rc_browse_open) { return Bytes{static_cast<uint8_t>(AVRC_OpenBrowse(g_rc.handle, AVRC_CONN_INT))}; }
QXTEST_STACK_CALL(rc_browse_close) { return Bytes{static_cast<uint8_t>(AVRC_CloseBrowse(g_rc.handle))}; }
QXTEST_STACK_CALL(rc_browse_pdu) { return Bytes{rc_browse_pdu(g_rc.handle, args)}; }
QXTEST_STACK_CALL(rc_phone_tree) {
  g_rc_br.tree = true;
  g_rc.plays_items = true;
  return Bytes{1};
}
QXTEST_STACK_CALL(rc_browse_cmd) { return Bytes{rc_browse_cmd(g_rc.handle, args[0])}; }
QXTEST_STACK_CALL(rc_close) { return Bytes{static_cast<uint8_t>(AVRC_Close(g_rc.handle))}; }
QXTEST_STACK_CALL(rc_phone_got) {
  std::lock_guard<std::mutex> lock(g_rc.mu);
  return g_rc.phone_got;
}
QXTEST_STACK_CALL(rc_phone_built) {
  std::lock_guard<std::mutex> lock(g_rc.mu);
  // The vendor data: what follows the 6-byte AV/C header.
  return g_rc.phone_built;
}
QXTEST_STACK_CALL(rc_ct_last_vendor) {
  std::lock_guard<std::mutex> lock(g_rc.mu);
  return g_rc.ct_last_vendor[args.empty() ? g_rc.handle : args[0]];
}

// The search of the peer's AVRCP record: what it found, as one line
// "found <uuid> status <s> record <0|1> version <v> psm <psm> features <f> name <0|1>
//  extra <0|1> group <0|1> classes <uuid>..." (extra: the additional protocol lists).
alignas(8) inline uint8_t g_rc_db[4096];
inline uint16_t g_rc_find_uuid = 0;
inline void rc_find_cb(uint16_t status) {
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_rc_db);
  const tSDP_DB_REC *p_rec = status == 0 ? SDP_FindServiceInDb(p_db, g_rc_find_uuid, nullptr) : nullptr;
  uint16_t version = 0, features = 0;
  tSDP_PROTO_ENTRY elem{};
  bool name = false;
  if (p_rec != nullptr) {
    SDP_FindProfileVersionInRec(p_rec, UUID_SERVCLASS_AV_REMOTE_CONTROL, &version);
    SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_L2CAP, &elem);
    if (const tSDP_DB_ATTR *a = SDP_FindAttributeInRec(p_rec, 0x0311)) features = a->attr_value.u16;
    name = SDP_FindAttributeInRec(p_rec, 0x0100) != nullptr;
  }
  std::string classes;
  if (const tSDP_DB_ATTR *a = p_rec != nullptr ? SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_CLASS_ID_LIST) : nullptr) {
    for (const tSDP_DB_ATTR *e = a->attr_value.p_sub_attr; e != nullptr; e = e->p_next_attr) {
      char uuid[8];
      snprintf(uuid, sizeof uuid, " 0x%04x", e->attr_value.u16);
      classes += uuid;
    }
  }
  const bool extra = p_rec != nullptr && SDP_FindAttributeInRec(p_rec, ATTR_ID_ADDITION_PROTO_DESC_LISTS) != nullptr;
  const bool group = p_rec != nullptr && SDP_FindAttributeInRec(p_rec, 0x0005) != nullptr;
  char line[192];
  snprintf(line, sizeof line,
           "found 0x%04x status %u record %d version 0x%04x psm 0x%04x features 0x%04x name %d extra %d group %d "
           "classes%s",
           g_rc_find_uuid, status, p_rec != nullptr, version, elem.params[0], features, name, extra, group,
           classes.c_str());
  note(line);
}
// args: uuid(2) addr(6) [attribute ids(2 each)] -> result(1), and the result of a second
// search asked at once (1: one runs)
QXTEST_STACK_CALL(rc_find) {
  g_rc_find_uuid = static_cast<uint16_t>(args[0] | (args[1] << 8));
  static uint16_t attrs[8];
  tAVRC_SDP_DB_PARAMS params{};
  params.db_len = sizeof g_rc_db;
  params.p_db = reinterpret_cast<tSDP_DISC_DB *>(g_rc_db);
  for (size_t at = 8; at + 1 < args.size() && params.num_attr < 8; at += 2)
    attrs[params.num_attr++] = static_cast<uint16_t>(args[at] | (args[at + 1] << 8));
  params.p_attrs = params.num_attr > 0 ? attrs : nullptr;
  const uint16_t first = AVRC_FindService(g_rc_find_uuid, args.data() + 2, &params, rc_find_cb);
  // A second search while the first runs.
  tAVRC_SDP_DB_PARAMS again = params;
  const uint16_t second = AVRC_FindService(g_rc_find_uuid, args.data() + 2, &again, rc_find_cb);
  return Bytes{static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
}

}  // namespace qxtest
