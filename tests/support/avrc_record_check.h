// What a parsed AVRCP record promises, checked from outside: every count
// within its array's capacity, every stored entry and text inside the
// caller's buffer, and no entry counted that was not stored. Shared by the
// codec's tests and its fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "avrc_api.h"

namespace qxtest::avrc {

// Walks a parsed AVRCP record and returns the first count, pointer or text that does not fit as a
// short message. response() and command() pick the record's member by PDU and hand its count to
// cap() when the entries lie in an array of the record, or to array() when a pointer leads to
// them. Texts behind such entries go through text(), and every finding ends in fail(). The buffer
// and the message are borrowed, so both must stay alive while records are checked.
class RecordCheck {
 public:
  // Leaves p_msg_ null, which turns off the search in text(); places and counts are still checked.
  RecordCheck(const uint8_t *p_buf, size_t buf_len) : p_buf_(p_buf), len_(buf_len) {}
  // Also checks that every text stored is a run of the message's bytes.
  RecordCheck(const uint8_t *p_buf, size_t buf_len, const uint8_t *p_msg, size_t msg_len)
      : p_buf_(p_buf), len_(buf_len), p_msg_(p_msg), msg_len_(msg_len) {}

  // The first broken promise of a response record; empty when none.
  std::string response(const tAVRC_RSP_REC &r) {
    // The record's status is not consulted, so a record from a failed parse is held to the same
    // rules. PDUs not listed add no finding.
    switch (r.rsp.pdu) {
      case AVRC_PDU_GET_CAPABILITIES:
        cap(r.get_caps.count, r.get_caps.capability_id == AVRC_CAP_COMPANY_ID ? AVRC_CAP_MAX_NUM_COMP_ID
                                                                              : AVRC_CAP_MAX_NUM_EVT_ID,
            "capabilities");
        break;
      case AVRC_PDU_LIST_PLAYER_APP_ATTR:
        cap(r.list_app_attr.num_attr, AVRC_MAX_APP_ATTR_SIZE, "attributes");
        break;
      case AVRC_PDU_LIST_PLAYER_APP_VALUES:
        cap(r.list_app_values.num_val, AVRC_MAX_APP_ATTR_SIZE, "values");
        break;
      case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE:
        array(r.get_cur_app_val.p_vals, r.get_cur_app_val.num_val, "pairs");
        break;
      case AVRC_PDU_GET_ELEMENT_ATTR:
        attrs(r.get_elem_attrs.p_attrs, r.get_elem_attrs.num_attr, "element attributes");
        break;
      case AVRC_PDU_REGISTER_NOTIFICATION:
        if (r.reg_notif.event_id == AVRC_EVT_APP_SETTING_CHANGE)
          cap(r.reg_notif.param.player_setting.num_attr, AVRC_MAX_APP_SETTINGS, "settings");
        break;
      case AVRC_PDU_SET_BROWSED_PLAYER:
        // The entries are read only after array() has accepted them; otherwise the loop itself
        // could read through a null or stray pointer.
        if (array(r.br_player.p_folders, r.br_player.folder_depth, "folder names"))
          for (uint8_t i = 0; i < r.br_player.folder_depth; ++i)
            text(r.br_player.p_folders[i].p_str, r.br_player.p_folders[i].str_len, "folder name");
        break;
      case AVRC_PDU_GET_FOLDER_ITEMS:
        if (array(r.get_items.p_item_list, r.get_items.item_count, "items"))
          for (uint16_t i = 0; i < r.get_items.item_count; ++i) item(r.get_items.p_item_list[i]);
        break;
      case AVRC_PDU_GET_ITEM_ATTRIBUTES:
        attrs(r.get_attrs.p_attr_list, r.get_attrs.attr_count, "item attributes");
        break;
      default:
        break;
    }
    return problem_;
  }

  // The first broken promise of a command record; empty when none.
  std::string command(const tAVRC_CMD_REC &c) {
    switch (c.cmd.pdu) {
      case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE:
      case AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT:
        cap(c.get_cur_app_val.num_attr, AVRC_MAX_APP_ATTR_SIZE, "attributes");
        break;
      case AVRC_PDU_SET_PLAYER_APP_VALUE:
        // These pairs are reached through a pointer, so they are checked against the caller's
        // buffer and not against a fixed capacity.
        array(c.set_app_val.p_vals, c.set_app_val.num_val, "pairs");
        break;
      case AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT:
        cap(c.get_app_val_txt.num_val, AVRC_MAX_APP_ATTR_SIZE, "values");
        break;
      case AVRC_PDU_INFORM_DISPLAY_CHARSET:
        cap(c.inform_charset.num_id, AVRC_MAX_CHARSET_SIZE, "character sets");
        break;
      case AVRC_PDU_GET_ELEMENT_ATTR:
        cap(c.get_elem_attrs.num_attr, AVRC_MAX_ELEM_ATTR_SIZE, "attributes");
        break;
      default:
        break;
    }
    return problem_;
  }

 private:
  void fail(const std::string &what) {
    if (problem_.empty()) problem_ = what;
  }
  void cap(size_t count, size_t capacity, const char *what) {
    // A full array passes: with a capacity of 8, count 8 is fine and 9 fails.
    if (count > capacity) fail(std::string(what) + ": count " + std::to_string(count) + " beyond the array");
  }
  bool inside(const void *p, size_t len) const {
    const auto *q = static_cast<const uint8_t *>(p);
    // q is bounded by the end before the subtraction, as a negative difference would become a huge
    // size_t. In a 64-byte buffer, offset 60 passes with len 4 and fails with 5; offset 64 passes
    // only with len 0.
    return p_buf_ != nullptr && q >= p_buf_ && q <= p_buf_ + len_ && len <= static_cast<size_t>(p_buf_ + len_ - q);
  }
  // `count` entries at p, inside the buffer; none needs no pointer.
  template <typename T>
  bool array(const T *p, size_t count, const char *what) {
    if (count == 0) return true;
    if (p == nullptr) {
      fail(std::string(what) + ": " + std::to_string(count) + " counted, none stored");
      return false;
    }
    if (!inside(p, count * sizeof(T))) {
      fail(std::string(what) + ": entries outside the caller buffer");
      return false;
    }
    return true;
  }
  // A stored text always has a place in the buffer, even when empty.
  void text(const uint8_t *p, size_t len, const char *what) {
    if (p == nullptr || !inside(p, len)) {
      fail(std::string(what) + ": text outside the caller buffer");
      return;
    }
    // Runs only after inside() has passed, so the text is readable. It accepts a match anywhere in
    // the message, not just in the right field. Empty texts are skipped because an empty search in
    // an empty message returns its end, which would look like a miss.
    if (p_msg_ != nullptr && len != 0 && std::search(p_msg_, p_msg_ + msg_len_, p, p + len) == p_msg_ + msg_len_)
      fail(std::string(what) + ": text not taken from the message");
  }
  void attrs(const avrc_attr_entry *p, size_t count, const char *what) {
    if (!array(p, count, what)) return;
    for (size_t i = 0; i < count; ++i) text(p[i].p_str, p[i].str_len, what);
  }
  void item(const avrc_item_record &it) {
    switch (it.item_type) {
      case AVRC_ITEM_PLAYER:
        text(it.u.player.p_name, it.u.player.name_len, "player name");
        break;
      case AVRC_ITEM_FOLDER:
        text(it.u.folder.p_name, it.u.folder.name_len, "folder name");
        break;
      case AVRC_ITEM_MEDIA:
        text(it.u.media.p_name, it.u.media.name_len, "media name");
        // A media item nests a second list, whose entries and texts must lie in the same buffer.
        attrs(it.u.media.p_attr_list, it.u.media.attr_count, "media attributes");
        break;
      default:
        break;
    }
  }

  const uint8_t *p_buf_;
  size_t len_;
  const uint8_t *p_msg_ = nullptr;
  size_t msg_len_ = 0;
  // Never cleared, so a finding is returned by later calls too; use a new checker for an
  // independent verdict.
  std::string problem_;
};

}  // namespace qxtest::avrc
