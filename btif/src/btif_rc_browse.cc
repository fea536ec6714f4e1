// The AVRCP HAL's browsing helpers: ranges, packets and texts.
#include "btif_rc_browse.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bt_status.h"
#include "btif_rc_int.h"
#include "btif_util.h"

namespace {

// The most text kept in a field: one byte stays for the NUL.
constexpr size_t kMaxText = BTIF_RC_NAME_FIELD - 1;
// A request asks for this many items after its start at most.
constexpr uint32_t kMaxSpan = 255;

constexpr std::array<uint32_t, BTIF_RC_BROWSE_ATTR_COUNT> kBrowseAttrs = {1, 2, 3, 4, 5, 6, 7};

// ---- Requests ----

// The connected block of a request's peer, or -1 with the warning.
int browse_request_idx(const uint8_t *bd_addr, const char *who) {
  BTIF_TRACE_DEBUG("## %s ##", who);
  const int idx = bd_addr == nullptr ? -1 : btif_rc_connected_idx(bd_addr);
  if (idx < 0) BTIF_TRACE_WARNING("Function %s() called when RC index %d is not connected", who, idx);
  return idx;
}

// Sends a built request on a label taken for its PDU; the label's entry
// keeps `p_uid` when one is given.
int send_browse_request(int idx, const char *who, uint8_t pdu, BT_HDR *p_pkt, const uint8_t *p_uid = nullptr) {
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  rc_label_entry_t *p_entry = nullptr;
  if (alloc_transaction_pdu(&cb.lbl_set, &p_entry, pdu) != 0 || p_entry == nullptr) {
    BTIF_TRACE_ERROR("%s: tid inused", who);
    GKI_freebuf(p_pkt);
    return BT_STATUS_FAIL;
  }
  if (p_uid != nullptr) {
    pthread_mutex_lock(&cb.lbl_set.lbllock);
    memcpy(p_entry->uid, p_uid, AVRC_UID_SIZE);
    pthread_mutex_unlock(&cb.lbl_set.lbllock);
  }
  BTA_AvMetaCmd(cb.rc_handle, p_entry->label, AVRC_CMD_CTRL, p_pkt);
  BTIF_TRACE_DEBUG("%s:BTA_AvMetaCmd called", who);
  return BT_STATUS_SUCCESS;
}

// Builds `cmd`, marks it browsing unless it is PlayItem, and sends it.
int build_and_send(int idx, const char *who, tAVRC_CMD_REC &cmd, const uint8_t *p_uid = nullptr) {
  BT_HDR *p_pkt = nullptr;
  const tAVRC_STS status = AVRC_BldCommand(&cmd, &p_pkt);
  if (status != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    BTIF_TRACE_ERROR("%s failed to build command:%d", who, status);
    return BT_STATUS_UNSUPPORTED;
  }
  if (cmd.cmd.pdu != AVRC_PDU_PLAY_ITEM) btif_rc_mark_browsing(p_pkt);
  return send_browse_request(idx, who, cmd.cmd.pdu, p_pkt, p_uid);
}

// ---- Answers ----

// Fills at most 8 attribute texts; how many.
uint8_t fill_attr_texts(bt_avrcp_attr_text_t (&attrs)[BTRC_MAX_ATTR_NUM], const avrc_attr_entry *p_list,
                        uint8_t count, bool with_id) {
  uint8_t n = 0;
  for (; p_list != nullptr && n < count && n < BTRC_MAX_ATTR_NUM; ++n) {
    attrs[n].attr_id = p_list[n].attr_id;
    btif_rc_copy_text(reinterpret_cast<char *>(attrs[n].text), sizeof(attrs[n].text), p_list[n].p_str,
                      p_list[n].str_len);
    const char *text = reinterpret_cast<const char *>(attrs[n].text);
    if (with_id)
      BTIF_TRACE_DEBUG("attrs[%d] id = %d text = %s", n, static_cast<int>(attrs[n].attr_id), text);
    else
      BTIF_TRACE_DEBUG("attrs[%d].text = %s", n, text);
  }
  return n;
}

void handle_folder_items(btif_rc_peer_t &cb, const tAVRC_GET_ITEMS_RSP &rsp) {
  for (uint16_t i = 0; rsp.p_item_list != nullptr && i < rsp.item_count; ++i) {
    const avrc_item_record &item = rsp.p_item_list[i];
    char name[BTIF_RC_NAME_FIELD];
    switch (item.item_type) {
      case AVRC_ITEM_FOLDER: {
        const tAVRC_ITEM_FOLDER &f = item.u.folder;
        btif_rc_copy_text(name, sizeof(name), f.p_name, f.name_len);
        BTIF_TRACE_DEBUG("%s", name);
        BTIF_RC_CTRL_CALL(get_foledr_item_foledr_cb, cb.peer_addr, rsp.uid_counter, f.uid, f.charset_id, name, f.type,
                          f.playable);
        break;
      }
      case AVRC_ITEM_MEDIA: {
        const tAVRC_ITEM_MEDIA &m = item.u.media;
        btif_rc_copy_text(name, sizeof(name), m.p_name, m.name_len);
        BTIF_TRACE_DEBUG("%s", name);
        bt_avrcp_attr_text_t attrs[BTRC_MAX_ATTR_NUM];
        const uint8_t n = fill_attr_texts(attrs, m.p_attr_list, m.attr_count, true);
        BTIF_RC_CTRL_CALL(get_foledr_item_media_cb, cb.peer_addr, rsp.uid_counter, m.uid, m.charset_id, name, m.type,
                          n, attrs);
        break;
      }
      case AVRC_ITEM_PLAYER: {
        const tAVRC_ITEM_PLAYER &p = item.u.player;
        btif_rc_copy_text(name, sizeof(name), p.p_name, p.name_len);
        BTIF_TRACE_DEBUG("%s", name);
        BTIF_RC_CTRL_CALL(get_foledr_item_player_cb, cb.peer_addr, rsp.uid_counter, p.player_id, p.charset_id, name,
                          p.major_type, p.sub_type, p.play_status);
        break;
      }
      default:
        break;
    }
  }
  BTIF_RC_CTRL_CALL(get_foledr_item_end_cb, cb.peer_addr, AVRC_STS_NO_ERROR, rsp.item_count);
}

}  // namespace

extern "C" uint32_t btif_rc_browse_end_item(uint32_t start_item, uint32_t end_item) {
  if (end_item < start_item || end_item - start_item < kMaxSpan) return end_item;
  return start_item > UINT32_MAX - kMaxSpan ? UINT32_MAX : start_item + kMaxSpan;
}

// The channel layer sends a packet of this kind without an AV/C header.
extern "C" void btif_rc_mark_browsing(BT_HDR *p_pkt) {
  p_pkt->event = AVRC_OP_BROWSE;
  p_pkt->layer_specific = 2;
}

extern "C" tAVRC_STS btif_rc_bld_get_folder_items(uint8_t scope, uint32_t start_item, uint32_t end_item,
                                                  BT_HDR **pp_pkt) {
  tAVRC_CMD_REC cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  cmd.get_items.pdu = AVRC_PDU_GET_FOLDER_ITEMS;
  cmd.get_items.status = AVRC_STS_NO_ERROR;
  cmd.get_items.scope = scope;
  cmd.get_items.start_item = start_item;
  cmd.get_items.end_item = btif_rc_browse_end_item(start_item, end_item);
  if (scope != AVRC_SCOPE_PLAYER_LIST) {
    cmd.get_items.attr_count = static_cast<uint8_t>(kBrowseAttrs.size());
    cmd.get_items.p_attr_list = kBrowseAttrs.data();
  }
  const tAVRC_STS status = AVRC_BldCommand(&cmd, pp_pkt);
  if (status == AVRC_STS_NO_ERROR) btif_rc_mark_browsing(*pp_pkt);
  return status;
}

extern "C" size_t btif_rc_copy_text(char *p_field, size_t field_size, const uint8_t *p_text, size_t len) {
  if (p_field == nullptr || field_size == 0) return 0;
  const size_t kept = p_text == nullptr ? 0 : std::min({len, field_size - 1, kMaxText});
  if (kept > 0) std::memcpy(p_field, p_text, kept);
  p_field[kept] = '\0';
  return kept;
}

// Each name is followed by '/' while the path is built, and the path with
// those slashes never exceeds 254 bytes; the last '/' then becomes the NUL.
extern "C" size_t btif_rc_browse_path(char *p_path, const avrc_folder_name_entry *p_folders, size_t count) {
  std::memset(p_path, 0, BTIF_RC_NAME_FIELD);
  size_t used = 0;
  for (size_t i = 0; p_folders != nullptr && i < count; ++i) {
    const avrc_folder_name_entry &f = p_folders[i];
    const size_t room = kMaxText - used;  // a name byte and its '/' at least
    if (f.p_str == nullptr || f.str_len == 0 || room < 2) continue;
    const size_t take = std::min<size_t>(f.str_len, room - 1);
    std::memcpy(p_path + used, f.p_str, take);
    used += take;
    p_path[used++] = '/';
  }
  if (used > 0) p_path[--used] = '\0';
  return used;
}

int btif_rc_set_browsed_player(const uint8_t *bd_addr, uint16_t player_id) {
  const int idx = browse_request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  tAVRC_CMD_REC cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.br_player.pdu = AVRC_PDU_SET_BROWSED_PLAYER;
  cmd.br_player.player_id = player_id;
  return build_and_send(idx, __func__, cmd);
}

int btif_rc_get_folder_item(const uint8_t *bd_addr, uint8_t scope, uint32_t start_item, uint32_t end_item) {
  const int idx = browse_request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  BT_HDR *p_pkt = nullptr;
  const tAVRC_STS status = btif_rc_bld_get_folder_items(scope, start_item, end_item, &p_pkt);
  if (status != AVRC_STS_NO_ERROR || p_pkt == nullptr) {
    BTIF_TRACE_ERROR("%s failed to build command:%d", __func__, status);
    return BT_STATUS_UNSUPPORTED;
  }
  return send_browse_request(idx, __func__, AVRC_PDU_GET_FOLDER_ITEMS, p_pkt);
}

int btif_rc_change_path(const uint8_t *bd_addr, uint8_t direction, uint16_t uid_counter, const uint8_t *folder_uid) {
  const int idx = browse_request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  if (folder_uid == nullptr) return BT_STATUS_PARM_INVALID;
  tAVRC_CMD_REC cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.chg_path.pdu = AVRC_PDU_CHANGE_PATH;
  cmd.chg_path.uid_counter = uid_counter;
  cmd.chg_path.direction = direction;
  memcpy(cmd.chg_path.folder_uid, folder_uid, AVRC_UID_SIZE);
  return build_and_send(idx, __func__, cmd);
}

int btif_rc_get_item_attr(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid) {
  const int idx = browse_request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  if (uid == nullptr) return BT_STATUS_PARM_INVALID;
  tAVRC_CMD_REC cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.get_attrs.pdu = AVRC_PDU_GET_ITEM_ATTRIBUTES;
  cmd.get_attrs.scope = 1;  // the virtual file system
  memcpy(cmd.get_attrs.uid, uid, AVRC_UID_SIZE);
  cmd.get_attrs.uid_counter = uid_counter;
  cmd.get_attrs.attr_count = static_cast<uint8_t>(kBrowseAttrs.size());
  cmd.get_attrs.p_attr_list = kBrowseAttrs.data();
  return build_and_send(idx, __func__, cmd, uid);
}

int btif_rc_play_item(const uint8_t *bd_addr, uint8_t scope, uint16_t uid_counter, const uint8_t *uid) {
  const int idx = browse_request_idx(bd_addr, __func__);
  if (idx < 0) return BT_STATUS_NOT_READY;
  if (uid == nullptr) return BT_STATUS_PARM_INVALID;
  tAVRC_CMD_REC cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.play_item.pdu = AVRC_PDU_PLAY_ITEM;
  cmd.play_item.scope = scope;
  memcpy(cmd.play_item.uid, uid, AVRC_UID_SIZE);
  cmd.play_item.uid_counter = uid_counter;
  return build_and_send(idx, __func__, cmd);
}

void btif_rc_handle_browse_rsp(int idx, uint8_t label, uint8_t rsp_code, const tAVRC_RSP_REC *p_rsp) {
  (void)rsp_code;
  if (idx < 0 || idx >= BTIF_RC_NUM_CB || p_rsp == nullptr) return;
  btif_rc_peer_t &cb = btif_rc_cbs[idx];
  switch (p_rsp->rsp.pdu) {
    case AVRC_PDU_SET_BROWSED_PLAYER: {
      const tAVRC_SET_BR_PLAYER_RSP &r = p_rsp->br_player;
      char path[BTIF_RC_NAME_FIELD];
      btif_rc_browse_path(path, r.p_folders, r.p_folders == nullptr ? 0 : r.folder_depth);
      BTIF_RC_CTRL_CALL(set_browsed_player_cb, cb.peer_addr, r.uid_counter, r.charset_id,
                        static_cast<uint8_t>(r.num_items & 0xFF), r.folder_depth, path);
      break;
    }
    case AVRC_PDU_GET_FOLDER_ITEMS:
      handle_folder_items(cb, p_rsp->get_items);
      break;
    case AVRC_PDU_CHANGE_PATH:
      BTIF_RC_CTRL_CALL(change_path_cb, cb.peer_addr);
      break;
    case AVRC_PDU_GET_ITEM_ATTRIBUTES: {
      // The UID is the one kept with a GetItemAttributes request: an answer
      // on another request's label has none.
      rc_label_entry_t entry;
      if (!btif_rc_read_transaction(&cb.lbl_set, label, &entry) || entry.pdu_id != AVRC_PDU_GET_ITEM_ATTRIBUTES) {
        BTIF_TRACE_ERROR("%s:transaction has been release", __func__);
        break;
      }
      bt_avrcp_attr_text_t attrs[BTRC_MAX_ATTR_NUM];
      const uint8_t n =
          fill_attr_texts(attrs, p_rsp->get_attrs.p_attr_list, p_rsp->get_attrs.attr_count, false);
      BTIF_RC_CTRL_CALL(get_item_attr_cb, cb.peer_addr, entry.uid, n, attrs);
      break;
    }
    default:
      break;
  }
}
