// The AVRCP HAL's interfaces: the controller table ("avrcp_ctrl") through
// which the product controls music on a phone, the product's controller
// callback table, and the target tables ("avrcp") the product does not ask
// for. Requests run on the caller's thread and return a bt_status_code_t;
// callbacks run on the BTIF task, and what they are handed by pointer lives
// only during the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The most entries of an attribute array, and a text's field (at most 254
// bytes of text and a NUL).
#define BTRC_MAX_ATTR_NUM 8
#define BTRC_MAX_ATTR_STR_LEN 256
#define BTRC_MAX_APP_SETTINGS 8
#define BTRC_UID_SIZE 8

// A media attribute: id (1 title ... 7 playing time) and its text.
typedef struct {
  uint32_t attr_id;
  uint8_t text[BTRC_MAX_ATTR_STR_LEN];
} bt_avrcp_attr_text_t;

// Player application settings: attribute ids and values, num_attr of them.
typedef struct {
  uint8_t num_attr;
  uint8_t attr_ids[BTRC_MAX_APP_SETTINGS];
  uint8_t attr_values[BTRC_MAX_APP_SETTINGS];
} bt_avrcp_app_settings_t;

// A notification's value by event id (17 bytes, all zero for an INTERIM):
// 1 play status, 2 track UID, 5 position (ms), 6 battery status, 8 player
// settings, 11 addressed player, 12 UID counter; 9 and 10 carry nothing.
typedef union __attribute__((packed)) {
  uint8_t play_status;
  uint8_t track[BTRC_UID_SIZE];
  uint32_t song_pos;
  uint8_t battery_status;
  bt_avrcp_app_settings_t player_setting;
  struct __attribute__((packed)) {
    uint16_t player_id;
    uint16_t uid_counter;
  } addr_player;
  uint16_t uid_counter;
} bt_avrcp_notif_value_t;

// The product's controller table; the peer is always the connected peer's
// address.
typedef struct {
  size_t size;  // sizeof(bt_avrcp_ctrl_callbacks_t)
  // flag 1 only for an accepted release; code 0 when no answer came.
  void (*passthrough_rsp_cb)(const uint8_t *bd_addr, int id, int flag, int rsp_code);
  // 1 connected (reason 0), 0 disconnected with a bt_status_code_t reason.
  void (*connection_state_cb)(int state, const uint8_t *bd_addr, int reason);
  // 1 metadata, 2 absolute volume, 4 browsing.
  void (*remote_features_cb)(const uint8_t *bd_addr, int features);
  // The answer's capability list as parsed: `count` event ids (bytes) or,
  // when the phone answered with company ids, `count` 32-bit ids.
  void (*event_capability)(const uint8_t *bd_addr, int count, const uint8_t *caps);
  void (*element_attr_cb)(const uint8_t *bd_addr, int count, const bt_avrcp_attr_text_t *attrs);
  void (*play_status_cb)(const uint8_t *bd_addr, uint32_t song_len, uint32_t song_pos, uint8_t play_status);
  void (*set_player_app_value_cb)(const uint8_t *bd_addr);
  void (*get_player_app_value_cb)(const uint8_t *bd_addr, const bt_avrcp_app_settings_t *settings);
  void (*list_player_app_attr_cb)(const uint8_t *bd_addr, int count, const uint32_t *attr_ids);
  void (*list_player_app_value_cb)(const uint8_t *bd_addr, int attr_id, int count, const uint8_t *values);
  // changed 1 for CHANGED, 0 for INTERIM.
  void (*notification_cb)(const uint8_t *bd_addr, int event_id, int changed, const bt_avrcp_notif_value_t *value);
  void (*set_addressed_player_cb)(const uint8_t *bd_addr);
  void (*set_browsed_player_cb)(const uint8_t *bd_addr, uint16_t uid_counter, uint16_t charset, uint8_t num_items,
                                uint8_t depth, const char *path);
  void (*change_path_cb)(const uint8_t *bd_addr);
  void (*get_foledr_item_player_cb)(const uint8_t *bd_addr, uint16_t uid_counter, uint16_t player_id,
                                    uint16_t charset, const char *name, uint8_t major_type, uint32_t sub_type,
                                    uint8_t play_status);
  void (*get_foledr_item_foledr_cb)(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid,
                                    uint16_t charset, const char *name, uint8_t folder_type, uint8_t playable);
  void (*get_foledr_item_media_cb)(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid,
                                   uint16_t charset, const char *name, uint8_t media_type, uint8_t num_attr,
                                   const bt_avrcp_attr_text_t *attrs);
  // status 4 success, 0x0B range out of bounds.
  void (*get_foledr_item_end_cb)(const uint8_t *bd_addr, uint8_t status, uint16_t num_items);
  void (*get_item_attr_cb)(const uint8_t *bd_addr, const uint8_t *uid, uint8_t num_attr,
                           const bt_avrcp_attr_text_t *attrs);
  void (*play_item_cb)(const uint8_t *bd_addr);
  // event id 0 unless a notification failed; status 3 after a timeout.
  void (*command_error_cb)(const uint8_t *bd_addr, uint8_t pdu_id, uint8_t event_id, uint8_t status,
                           uint8_t rsp_code);
  void (*volume_change_cb)(const uint8_t *bd_addr, uint8_t volume);
} bt_avrcp_ctrl_callbacks_t;

// The controller table. Every request naming a peer returns 2 while the peer
// has no AVRCP connection, 1 while 15 of its commands are outstanding.
typedef struct {
  size_t size;  // sizeof(bt_avrcp_ctrl_interface_t)
  // 0; 5 when a table is stored already. max_peers + 1 peers are served.
  int (*init_ctrl)(const bt_avrcp_ctrl_callbacks_t *callbacks, int max_peers);
  int (*connect)(const uint8_t *bd_addr);
  int (*disconnect)(const uint8_t *bd_addr);
  // key: the AV/C operation id; state 0 pressed, 1 released.
  int (*send_passthrough_cmd)(const uint8_t *bd_addr, uint8_t key, uint8_t key_state);
  void (*reserved5)(void);
  int (*send_get_capabilities)(const uint8_t *bd_addr);
  int (*send_get_elementattributes_cmd)(const uint8_t *bd_addr);
  int (*send_get_pstatus_cmd)(const uint8_t *bd_addr);
  int (*set_player_app_value)(const uint8_t *bd_addr, uint8_t attr_id, uint8_t value);
  int (*get_player_app_value)(const uint8_t *bd_addr);
  int (*list_player_app_attr)(const uint8_t *bd_addr);
  int (*list_player_app_value)(const uint8_t *bd_addr, uint8_t attr_id);
  // 6 for events the head unit does not register (0, 3, 4, 7, 13), 7 above
  // 13, 4 while the event's registration is outstanding.
  int (*register_notification)(const uint8_t *bd_addr, uint8_t event_id, uint32_t interval);
  int (*unregister_notification)(const uint8_t *bd_addr);
  int (*set_addressed_player)(const uint8_t *bd_addr, uint16_t player_id);
  int (*set_browsed_player)(const uint8_t *bd_addr, uint16_t player_id);
  int (*get_folder_item)(const uint8_t *bd_addr, uint8_t scope, uint32_t start_item, uint32_t end_item);
  int (*change_path)(const uint8_t *bd_addr, uint8_t direction, uint16_t uid_counter, const uint8_t *folder_uid);
  int (*get_item_attr)(const uint8_t *bd_addr, uint16_t uid_counter, const uint8_t *uid);
  int (*play_item)(const uint8_t *bd_addr, uint8_t scope, uint16_t uid_counter, const uint8_t *uid);
  void (*reserved21)(void);
  // A volume change made on the head unit, reported to the phone.
  int (*volume_change_rsp)(const uint8_t *bd_addr, uint8_t volume);
  void (*cleanup_ctrl)(void);
} bt_avrcp_ctrl_interface_t;

// The target tables ("avrcp"); nothing in this system asks for them.
typedef struct {
  size_t size;  // sizeof(bt_avrcp_target_callbacks_t)
  void (*remote_features_cb)(const uint8_t *bd_addr, int features);
  void (*reserved2)(void);
  void (*reserved3)(void);
  void (*reserved4)(void);
  void (*reserved5)(void);
  void (*reserved6)(void);
  void (*reserved7)(void);
  void (*reserved8)(void);
  void (*reserved9)(void);
  void (*reserved10)(void);
  void (*volume_change_cb)(uint8_t volume, uint8_t rsp_code);
  void (*passthrough_cmd_cb)(int id, int pressed);
} bt_avrcp_target_callbacks_t;

typedef struct {
  size_t size;  // sizeof(bt_avrcp_target_interface_t)
  int (*init)(const bt_avrcp_target_callbacks_t *callbacks);
  void (*reserved2)(void);
  void (*reserved3)(void);
  void (*reserved4)(void);
  void (*reserved5)(void);
  void (*reserved6)(void);
  void (*reserved7)(void);
  void (*reserved8)(void);
  void (*reserved9)(void);
  void (*reserved10)(void);
  void (*reserved11)(void);
  void (*cleanup)(void);
} bt_avrcp_target_interface_t;

#ifdef __cplusplus
}
#endif
