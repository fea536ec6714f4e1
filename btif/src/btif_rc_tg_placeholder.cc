// PLACEHOLDER until the AVRCP HAL's target and browsing sides are built:
// what the phone's commands and keys do, the head unit's volume report, the
// browsing requests and answers keep their final names and only report
// their call. The controller side (btif_rc.cc) calls them.
#include "btif_rc_int.h"
#include "bt_status.h"
#include "qx_placeholder.h"

void btif_rc_tg_handle_metamsg_cmd(int idx, const tBTA_AV_META_MSG *p_meta) {
  (void)idx;
  QX_PLACEHOLDER_CALLED(p_meta);
}

void btif_rc_tg_handle_passthrough_cmd(int idx, const tBTA_AV_REMOTE_CMD *p_cmd) {
  (void)idx;
  QX_PLACEHOLDER_CALLED(p_cmd);
}

void btif_rc_tg_uinput_open(int idx) { QX_PLACEHOLDER_CALLED(idx); }

void btif_rc_tg_uinput_close() { QX_PLACEHOLDER_CALLED(0); }

void btif_rc_handle_browse_rsp(int idx, uint8_t label, uint8_t rsp_code, const tAVRC_RSP_REC *p_rsp) {
  (void)idx;
  (void)label;
  (void)rsp_code;
  QX_PLACEHOLDER_CALLED(p_rsp);
}

int btif_rc_set_browsed_player(const uint8_t *bd_addr, uint16_t player_id) {
  (void)player_id;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_rc_get_folder_item(const uint8_t *bd_addr, uint8_t scope, uint32_t start_item, uint32_t end_item) {
  (void)scope;
  (void)start_item;
  (void)end_item;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_rc_change_path(const uint8_t *bd_addr, uint8_t direction, uint16_t uid_counter, const uint8_t *folder_uid) {
  (void)direction;
  (void)uid_counter;
  (void)folder_uid;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_rc_get_item_attr(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid) {
  (void)uid_counter;
  (void)uid;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_rc_play_item(const uint8_t *bd_addr, uint8_t scope, uint16_t uid_counter, const uint8_t *uid) {
  (void)scope;
  (void)uid_counter;
  (void)uid;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

int btif_rc_volume_change_rsp(const uint8_t *bd_addr, uint8_t volume) {
  (void)volume;
  QX_PLACEHOLDER_CALLED(bd_addr);
  return BT_STATUS_UNSUPPORTED;
}

extern "C" void btu_rc_snd_notif_changed_tmr_hdlr(GKI_TIMER_ENTRY *p_tle) { QX_PLACEHOLDER_CALLED(p_tle); }

extern "C" void btif_rc_check_handle_pending_play(const uint8_t *peer_addr, bool open_ok) {
  (void)open_ok;
  QX_PLACEHOLDER_CALLED(peer_addr);
}
