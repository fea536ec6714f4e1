// The AVRCP HAL's own shared parts: the peer blocks with their transaction
// labels, the label functions, the callback calls and the entries between
// the controller side (btif_rc.cc) and the target and browsing sides.
// Blocks are written on the BTIF task; requests on the caller's thread read
// the atomic fields and take labels under the set's mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>

#include "avrc_api.h"
#include "bt_rc.h"
#include "bt_types.h"
#include "bta_av_api.h"
#include "gki.h"
#include "btif_trace.h"
#include "qx_log.h"

#define BTIF_RC_NUM_CB 10
// RC handles the A/V layer hands out (0 to 3): requests and expiries search
// at least these blocks, whatever the product's peer count.
#define BTIF_RC_NUM_RC_HANDLES 4
#define BTIF_RC_MAX_TRANSACTIONS 15
#define BTIF_RC_NO_LABEL 16
#define BTIF_RC_NUM_NOTIF_SLOTS 13
#define BTIF_RC_NO_VOLUME 0x80
#define BTIF_RC_DEFAULT_VOLUME 102
// Seconds a command waits for its answer.
#define BTIF_RC_CMD_TIMEOUT_S 5

// The peer's browsing bit among the A/V layer's peer features.
#ifndef BTA_AV_FEAT_BROWSE
#define BTA_AV_FEAT_BROWSE 0x0010
#endif

// HAL feature value bits of remote_features_cb.
#define BTRC_FEAT_METADATA 0x01
#define BTRC_FEAT_ABSOLUTE_VOLUME 0x02
#define BTRC_FEAT_BROWSE 0x04

// One AVCTP transaction label (0-14) of a peer.
typedef struct {
  uint8_t in_use;
  uint8_t label;    // its own index
  uint8_t pdu_id;   // 0 for a pass-through
  uint8_t key_id;   // the pass-through operation, 0 otherwise
  uint8_t attr_id;  // ListPlayerApplicationSettingValues
  uint8_t uid[AVRC_UID_SIZE];  // GetItemAttributes
  // Type-22 entry; its data names the block and the label.
  GKI_TIMER_ENTRY timer;
} rc_label_entry_t;

typedef struct {
  pthread_mutex_t lbllock;
  rc_label_entry_t entries[BTIF_RC_MAX_TRANSACTIONS];
} rc_label_set_t;

// A registration the phone made (event ids 1-13).
typedef struct {
  GKI_TIMER_ENTRY timer;
  uint32_t value;
  uint8_t event_id;
  uint8_t registered;
  uint8_t label;
} rc_notif_slot_t;

typedef struct {
  std::atomic<uint8_t> connected;
  uint8_t browsing_connected;
  std::atomic<uint8_t> rc_handle;  // 255 none
  std::atomic<uint16_t> features;  // the A/V layer's peer feature bits
  BD_ADDR peer_addr;
  uint16_t pending_play;
  rc_notif_slot_t notif[BTIF_RC_NUM_NOTIF_SLOTS];
  uint8_t volume;
  uint8_t default_volume;
  std::atomic<uint8_t> volchange_label;
  // Labels of the head unit's own registrations (16 none).
  std::atomic<uint8_t> play_status_label;  // event 1
  std::atomic<uint8_t> track_change_label;  // event 2
  std::atomic<uint32_t> playback_interval;  // event 5, seconds
  std::atomic<uint8_t> play_pos_label;        // event 5
  std::atomic<uint8_t> battery_status_label;  // event 6
  std::atomic<uint8_t> app_setting_label;     // event 8
  std::atomic<uint8_t> now_playing_label;     // event 9
  std::atomic<uint8_t> avail_players_label;   // event 10
  std::atomic<uint8_t> addr_player_label;     // event 11
  std::atomic<uint8_t> uids_label;            // event 12
  rc_label_set_t lbl_set;
} btif_rc_peer_t;

extern btif_rc_peer_t btif_rc_cbs[BTIF_RC_NUM_CB];
extern std::atomic<int> btif_rc_maxdev;
extern std::atomic<const bt_avrcp_ctrl_callbacks_t *> bt_rc_ctrl_callbacks;
extern std::atomic<const bt_avrcp_target_callbacks_t *> bt_rc_callbacks;

#define BTIF_RC_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_RC", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// Calls a slot of the product's controller table when table and slot are
// set; otherwise writes the "Callback is NULL" line.
#define BTIF_RC_CTRL_CALL(slot, ...)                                        \
  do {                                                                      \
    const bt_avrcp_ctrl_callbacks_t *p_cbs_ = bt_rc_ctrl_callbacks.load();  \
    if (p_cbs_ != nullptr && p_cbs_->slot != nullptr) {                     \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_rc_ctrl_callbacks", #slot);        \
      p_cbs_->slot(__VA_ARGS__);                                            \
    } else {                                                                \
      BTIF_RC_ASSERT_LINE("Callback is NULL");                              \
    }                                                                       \
  } while (0)

// The same for the target table.
#define BTIF_RC_TG_CALL(slot, ...)                                          \
  do {                                                                      \
    const bt_avrcp_target_callbacks_t *p_cbs_ = bt_rc_callbacks.load();     \
    if (p_cbs_ != nullptr && p_cbs_->slot != nullptr) {                     \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_rc_callbacks", #slot);             \
      p_cbs_->slot(__VA_ARGS__);                                            \
    } else {                                                                \
      BTIF_RC_ASSERT_LINE("Callback is NULL");                              \
    }                                                                       \
  } while (0)

// ---- Blocks ----
// The block an event's RC handle names; -1 for 10 or more.
int btif_rc_idx_of_handle(uint8_t rc_handle);
// The connected block of a peer among the blocks requests search; -1 none.
int btif_rc_connected_idx(const BD_ADDR bd_addr);
// The number of blocks requests and expiries search.
int btif_rc_search_count();
// Clears a block to its free state (labels and slots initialised).
void btif_rc_reset_block(int idx);
// Runs `work` on the BTIF task, where the key timers and events read and
// write the blocks, and waits for it; directly when called there. If no
// BTIF task answers within 5 s, `work` runs on the caller's thread instead
// (`who` names the caller in the warning); it runs exactly once either way.
void btif_rc_run_on_btif_task(const char *who, const std::function<void()> &work);
// The block's registration label for an event id (1, 2, 5, 6, 8-12, and
// 13 the VOLUME_CHANGE label); null for any other.
std::atomic<uint8_t> *btif_rc_notif_label(btif_rc_peer_t &cb, uint8_t event_id);

// ---- Labels (all under the set's mutex) ----
void lbl_init(rc_label_set_t *p_set);
void lbl_destroy(rc_label_set_t *p_set);
// 0 with the lowest free label taken for `pdu_id` and its 5-s timer
// running; 3 when all 15 are in use.
uint8_t alloc_transaction_pdu(rc_label_set_t *p_set, rc_label_entry_t **pp_entry, uint8_t pdu_id);
// The same for a pass-through key (PDU id 0).
uint8_t alloc_transaction_key(rc_label_set_t *p_set, rc_label_entry_t **pp_entry, uint8_t key_id);
// The entry when the label is 0-14 and in use, else null.
rc_label_entry_t *get_transaction_by_lbl(rc_label_set_t *p_set, uint8_t label);
void initialize_transaction(rc_label_set_t *p_set, uint8_t label);
void release_transaction(rc_label_set_t *p_set, uint8_t label);
void release_transaction_pdu(rc_label_set_t *p_set, uint8_t label, uint8_t pdu_id);
void release_transaction_key(rc_label_set_t *p_set, uint8_t label, uint8_t key_id);
// Stops the label's timer; false when the label is not in use.
bool btif_rc_stop_transaction_timer(rc_label_set_t *p_set, uint8_t label);
// Copies the entry's stored values (under the mutex); false when not in use.
bool btif_rc_read_transaction(rc_label_set_t *p_set, uint8_t label, rc_label_entry_t *p_out);

// ---- Controller side, BTIF task ----
// A response or browsing message of event 19 (after the opcode and length
// checks), handled up to the product's callbacks.
void btif_rc_handle_rsp(int idx, const tBTA_AV_META_MSG *p_meta);
// Sends the head unit's VOLUME_CHANGE registration on `label`.
void register_volumechange(int idx, rc_label_set_t *p_set, uint8_t label);

// ---- Target and browsing sides ----
// A command of event 19 from the phone (vendor-dependent, not a response).
void btif_rc_tg_handle_metamsg_cmd(int idx, const tBTA_AV_META_MSG *p_meta);
// A pass-through command of event 12 from the phone.
void btif_rc_tg_handle_passthrough_cmd(int idx, const tBTA_AV_REMOTE_CMD *p_cmd);
// The phones' shared input device, opened at RC open and closed at the RC
// close of the last connected phone while a target table is set.
void btif_rc_tg_uinput_open(int idx);
void btif_rc_tg_uinput_close();
// Drops what a leaving phone left pending: its kept PLAY and its replay.
void btif_rc_tg_forget_peer(int idx);
// A successful browsing answer (0x70-0x73), before its label is freed.
void btif_rc_handle_browse_rsp(int idx, uint8_t label, uint8_t rsp_code, const tAVRC_RSP_REC *p_rsp);
// Slots 16-20 and 22 of the controller table.
int btif_rc_set_browsed_player(const uint8_t *bd_addr, uint16_t player_id);
int btif_rc_get_folder_item(const uint8_t *bd_addr, uint8_t scope, uint32_t start_item, uint32_t end_item);
int btif_rc_change_path(const uint8_t *bd_addr, uint8_t direction, uint16_t uid_counter, const uint8_t *folder_uid);
int btif_rc_get_item_attr(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid);
int btif_rc_play_item(const uint8_t *bd_addr, uint8_t scope, uint16_t uid_counter, const uint8_t *uid);
int btif_rc_volume_change_rsp(const uint8_t *bd_addr, uint8_t volume);
