// The AVRCP HAL's browsing helpers: ranges, packets and texts.
#include "btif_rc_browse.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The most text kept in a field: one byte stays for the NUL.
constexpr size_t kMaxText = BTIF_RC_NAME_FIELD - 1;
// A request asks for this many items after its start at most.
constexpr uint32_t kMaxSpan = 255;

constexpr std::array<uint32_t, BTIF_RC_BROWSE_ATTR_COUNT> kBrowseAttrs = {1, 2, 3, 4, 5, 6, 7};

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
