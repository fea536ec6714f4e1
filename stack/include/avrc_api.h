// The AVRCP layer's interface: the PDU codes, the records every AVRCP user
// exchanges (a received message, a command, a response), and the codec of
// both directions: commands built and responses parsed for the controller,
// commands parsed and responses built for the target. The codec keeps no
// state; packets are GKI buffers with the PDU at data + offset, and every
// multi-byte number of a PDU is big-endian.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Message kinds (AV/C opcodes; 0xFF marks a browsing message) ----
#define AVRC_OP_VENDOR 0x00
#define AVRC_OP_UNIT_INFO 0x30
#define AVRC_OP_SUB_INFO 0x31
#define AVRC_OP_PASS_THRU 0x7C
#define AVRC_OP_BROWSE 0xFF

// ---- AV/C command types and response codes ----
#define AVRC_CMD_CTRL 0
#define AVRC_CMD_STATUS 1
#define AVRC_CMD_NOTIF 3
#define AVRC_RSP_NOT_IMPL 8
#define AVRC_RSP_ACCEPT 9
#define AVRC_RSP_REJ 10
#define AVRC_RSP_IN_TRANS 11
#define AVRC_RSP_IMPL_STBL 12
#define AVRC_RSP_CHANGED 13
#define AVRC_RSP_INTERIM 15

// The company id of AVRCP's vendor-dependent PDUs, and the pass-through
// operation (vendor unique) that carries group navigation.
#define AVRC_CO_METADATA 0x001958
#define AVRC_ID_VENDOR 0x7E
// Group navigation: the 16-bit vendor unique id after the company id.
#define AVRC_GROUP_NAV_NEXT 0
#define AVRC_GROUP_NAV_PREV 1
#define AVRC_PASS_THRU_GROUP_LEN 5

// Packet type of a vendor-dependent PDU (low 2 bits of its second byte).
#define AVRC_PKT_SINGLE 0
#define AVRC_PKT_START 1
#define AVRC_PKT_CONTINUE 2
#define AVRC_PKT_END 3

// Header sizes: vendor-dependent PDU id(1) packet type(1) parameter length(2);
// browsing PDU id(1) parameter length(2).
#define AVRC_VENDOR_HDR_SIZE 4
#define AVRC_BROWSE_HDR_SIZE 3

// ---- PDU ids ----
#define AVRC_PDU_NEXT_GROUP 0x00
#define AVRC_PDU_PREV_GROUP 0x01
#define AVRC_PDU_GET_CAPABILITIES 0x10
#define AVRC_PDU_LIST_PLAYER_APP_ATTR 0x11
#define AVRC_PDU_LIST_PLAYER_APP_VALUES 0x12
#define AVRC_PDU_GET_CUR_PLAYER_APP_VALUE 0x13
#define AVRC_PDU_SET_PLAYER_APP_VALUE 0x14
#define AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT 0x15
#define AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT 0x16
#define AVRC_PDU_INFORM_DISPLAY_CHARSET 0x17
#define AVRC_PDU_INFORM_BATTERY_STAT_OF_CT 0x18
#define AVRC_PDU_GET_ELEMENT_ATTR 0x20
#define AVRC_PDU_GET_PLAY_STATUS 0x30
#define AVRC_PDU_REGISTER_NOTIFICATION 0x31
#define AVRC_PDU_REQUEST_CONTINUATION_RSP 0x40
#define AVRC_PDU_ABORT_CONTINUATION_RSP 0x41
#define AVRC_PDU_SET_ABSOLUTE_VOLUME 0x50
#define AVRC_PDU_SET_ADDRESSED_PLAYER 0x60
#define AVRC_PDU_SET_BROWSED_PLAYER 0x70
#define AVRC_PDU_GET_FOLDER_ITEMS 0x71
#define AVRC_PDU_CHANGE_PATH 0x72
#define AVRC_PDU_GET_ITEM_ATTRIBUTES 0x73
#define AVRC_PDU_PLAY_ITEM 0x74
#define AVRC_PDU_UID_COUNTER_ITEMS 0x80  // a browsing response only

// ---- Notification event ids ----
#define AVRC_EVT_PLAY_STATUS_CHANGE 0x01
#define AVRC_EVT_TRACK_CHANGE 0x02
#define AVRC_EVT_TRACK_REACHED_END 0x03
#define AVRC_EVT_TRACK_REACHED_START 0x04
#define AVRC_EVT_PLAY_POS_CHANGED 0x05
#define AVRC_EVT_BATTERY_STATUS_CHANGE 0x06
#define AVRC_EVT_SYSTEM_STATUS_CHANGE 0x07
#define AVRC_EVT_APP_SETTING_CHANGE 0x08
#define AVRC_EVT_NOW_PLAYING_CHANGE 0x09
#define AVRC_EVT_AVAL_PLAYERS_CHANGE 0x0A
#define AVRC_EVT_ADDR_PLAYER_CHANGE 0x0B
#define AVRC_EVT_UIDS_CHANGE 0x0C
#define AVRC_EVT_VOLUME_CHANGE 0x0D
#define AVRC_NUM_NOTIF_EVENTS 0x0D

// ---- Status (returned by every codec function, carried in rejections) ----
typedef uint8_t tAVRC_STS;
#define AVRC_STS_BAD_CMD 0x00
#define AVRC_STS_BAD_PARAM 0x01
#define AVRC_STS_PARAM_CONTENT 0x02
#define AVRC_STS_INTERNAL_ERR 0x03
#define AVRC_STS_NO_ERROR 0x04
#define AVRC_STS_BAD_RANGE 0x0B  // browsing: range out of bounds

// ---- Values of the PDUs ----
#define AVRC_CAP_COMPANY_ID 0x02
#define AVRC_CAP_EVENTS_SUPPORTED 0x03

// Player application settings: attributes 1-4 with their value ranges;
// 0x80-0xFF take any value.
#define AVRC_PLAYER_SETTING_EQUALIZER 0x01
#define AVRC_PLAYER_SETTING_REPEAT 0x02
#define AVRC_PLAYER_SETTING_SHUFFLE 0x03
#define AVRC_PLAYER_SETTING_SCAN 0x04
#define AVRC_PLAYER_SETTING_LOW_MENU_EXT 0x80

// Play status (0xFF error), battery status 0-4, system status 0-2.
#define AVRC_PLAYSTATE_STOPPED 0x00
#define AVRC_PLAYSTATE_REV_SEEK 0x04
#define AVRC_PLAYSTATE_ERROR 0xFF
#define AVRC_BATTERY_STATUS_FULL_CHARGE 0x04
#define AVRC_SYSTEMSTATUS_UNPLUGGED 0x02

// Element attribute ids 1-7 (title ... playing time).
#define AVRC_MEDIA_ATTR_ID_TITLE 0x01
#define AVRC_MEDIA_ATTR_ID_PLAYING_TIME 0x07

// Browsing scopes and item types.
#define AVRC_SCOPE_PLAYER_LIST 0x00
#define AVRC_SCOPE_NOW_PLAYING 0x03
#define AVRC_ITEM_PLAYER 0x01
#define AVRC_ITEM_FOLDER 0x02
#define AVRC_ITEM_MEDIA 0x03
#define AVRC_DIR_UP 0x00
#define AVRC_DIR_DOWN 0x01

// Array capacities of the records.
#define AVRC_MAX_APP_ATTR_SIZE 16  // attribute or value ids
#define AVRC_CAP_MAX_NUM_COMP_ID 4
#define AVRC_CAP_MAX_NUM_EVT_ID 16
#define AVRC_MAX_APP_SETTINGS 8
#define AVRC_MAX_CHARSET_SIZE 16
#define AVRC_MAX_ELEM_ATTR_SIZE 8
#define AVRC_UID_SIZE 8
#define AVRC_FEATURE_MASK_SIZE 16

// The buffers the builders take and where the PDU starts in them.
#define AVRC_CMD_BUF_SIZE 2176
#define AVRC_RSP_BUF_SIZE 2176
#define AVRC_RSP_ELEM_BUF_SIZE 4160  // GetElementAttributes answers
#define AVRC_MSG_VENDOR_OFFSET 23
#define AVRC_MSG_PASS_THRU_OFFSET 25
#define AVRC_MSG_BROWSE_OFFSET 25

// ---- A received message (filled by the channel layer) ----
// Every form begins with the AV/C header; for a browsing message the ctype
// is the AVCTP indication (0 command, 2 response).
typedef struct {
  uint8_t ctype;  // command type or response code
  uint8_t subunit_type;
  uint8_t subunit_id;
  uint8_t opcode;
} tAVRC_HDR;

typedef struct {
  tAVRC_HDR hdr;
  uint32_t company_id;
  const uint8_t *p_vendor_data;  // the PDU id byte
  uint16_t vendor_len;
} tAVRC_MSG_VENDOR;

typedef struct {
  tAVRC_HDR hdr;
  uint8_t op_id;  // without the state bit
  uint8_t state;  // 0 pressed, 1 released
  const uint8_t *p_pass_data;  // null when there is no data
  uint8_t pass_len;
} tAVRC_MSG_PASS;

typedef struct {
  tAVRC_HDR hdr;
  const uint8_t *p_browse_data;  // the PDU id byte
  uint16_t browse_len;
  // The received packet; a receiver that keeps it clears this pointer,
  // otherwise the channel layer frees it after delivery.
  BT_HDR *p_browse_pkt;
} tAVRC_MSG_BROWSE;

typedef struct {
  tAVRC_HDR hdr;
  uint8_t unit_type;
  uint8_t unit;
  uint32_t company_id;
} tAVRC_MSG_UNIT;

typedef struct {
  tAVRC_HDR hdr;
  uint8_t page;
  uint8_t panel;  // 1 when a listed subunit type is 9
  uint8_t subunit_type[4];
} tAVRC_MSG_SUB;

typedef union {
  tAVRC_HDR hdr;
  tAVRC_MSG_VENDOR vendor;
  tAVRC_MSG_PASS pass;
  tAVRC_MSG_BROWSE browse;
  tAVRC_MSG_UNIT unit;
  tAVRC_MSG_SUB sub;
} tAVRC_MSG_REC;

// ---- Entries a parser writes into the caller's buffer ----
// Their sizes are the units in which room is reserved there; entry arrays
// come first (aligned for the entry), texts are packed after them and are not
// NUL-terminated. On the head unit (32-bit) an attribute entry takes 12
// bytes, a folder name entry 8 and an item record 40.
typedef struct {
  uint32_t attr_id;
  uint16_t charset_id;
  uint16_t str_len;
  const uint8_t *p_str;
} avrc_attr_entry;

// One entry of a player application setting attribute or value text.
typedef struct {
  uint8_t attr_id;
  uint16_t charset_id;
  uint8_t str_len;
  const uint8_t *p_str;
} avrc_text_entry;

typedef struct {
  uint16_t str_len;
  const uint8_t *p_str;
} avrc_folder_name_entry;

// A player application setting: attribute id and value.
typedef struct {
  uint8_t attr_id;
  uint8_t attr_val;
} tAVRC_APP_SETTING;

typedef struct {
  uint16_t player_id;
  uint8_t major_type;
  uint32_t sub_type;
  uint8_t play_status;
  uint8_t features[AVRC_FEATURE_MASK_SIZE];
  uint16_t charset_id;
  uint16_t name_len;
  const uint8_t *p_name;
} tAVRC_ITEM_PLAYER;

typedef struct {
  uint8_t uid[AVRC_UID_SIZE];
  uint8_t type;
  uint8_t playable;  // 0 or 1
  uint16_t charset_id;
  uint16_t name_len;
  const uint8_t *p_name;
} tAVRC_ITEM_FOLDER;

typedef struct {
  uint8_t uid[AVRC_UID_SIZE];
  uint8_t type;
  uint16_t charset_id;
  uint16_t name_len;
  const uint8_t *p_name;
  uint8_t attr_count;
  const avrc_attr_entry *p_attr_list;
} tAVRC_ITEM_MEDIA;

// One item of a GetFolderItems answer; an item of another type keeps only
// its type.
typedef struct {
  uint8_t item_type;
  union {
    tAVRC_ITEM_PLAYER player;
    tAVRC_ITEM_FOLDER folder;
    tAVRC_ITEM_MEDIA media;
  } u;
} avrc_item_record;

// ---- Commands ----
// Every command record begins with the PDU id, the status and the opcode
// (set by the builder, stored by the parser). A parsed group navigation
// keeps its navigation id in the PDU id.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
} tAVRC_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t capability_id;
} tAVRC_GET_CAPS_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t attr_id;
} tAVRC_LIST_APP_VALUES_CMD;

// 0x13 and 0x15.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_attr;
  uint8_t attrs[AVRC_MAX_APP_ATTR_SIZE];
} tAVRC_GET_CUR_APP_VALUE_CMD;
typedef tAVRC_GET_CUR_APP_VALUE_CMD tAVRC_GET_APP_ATTR_TXT_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_val;
  const tAVRC_APP_SETTING *p_vals;  // in the caller's buffer
} tAVRC_SET_APP_VALUE_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t attr_id;
  uint8_t num_val;
  uint8_t vals[AVRC_MAX_APP_ATTR_SIZE];
} tAVRC_GET_APP_VAL_TXT_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_id;
  uint16_t charsets[AVRC_MAX_CHARSET_SIZE];
} tAVRC_INFORM_CHARSET_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t battery_status;
} tAVRC_BATTERY_STATUS_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_attr;
  uint32_t attrs[AVRC_MAX_ELEM_ATTR_SIZE];
} tAVRC_GET_ELEM_ATTRS_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t event_id;
  uint32_t param;  // playback interval, seconds
} tAVRC_REG_NOTIF_CMD;

// 0x40 and 0x41.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t target_pdu;
} tAVRC_NEXT_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t volume;
} tAVRC_SET_VOLUME_CMD;

// 0x60 and 0x70.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint16_t player_id;
} tAVRC_SET_ADDR_PLAYER_CMD;
typedef tAVRC_SET_ADDR_PLAYER_CMD tAVRC_SET_BR_PLAYER_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t scope;
  uint32_t start_item;
  uint32_t end_item;
  uint8_t attr_count;  // 0xFF: all attributes, no list
  const uint32_t *p_attr_list;
} tAVRC_GET_ITEMS_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint16_t uid_counter;
  uint8_t direction;  // 0 up, 1 down
  uint8_t folder_uid[AVRC_UID_SIZE];
} tAVRC_CHG_PATH_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t scope;
  uint8_t uid[AVRC_UID_SIZE];
  uint16_t uid_counter;
  uint8_t attr_count;
  const uint32_t *p_attr_list;
} tAVRC_GET_ATTRS_CMD;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t scope;
  uint8_t uid[AVRC_UID_SIZE];
  uint16_t uid_counter;
} tAVRC_PLAY_ITEM_CMD;

typedef union {
  tAVRC_CMD cmd;
  tAVRC_GET_CAPS_CMD get_caps;
  tAVRC_CMD list_app_attr;  // 0x11
  tAVRC_LIST_APP_VALUES_CMD list_app_values;
  tAVRC_GET_CUR_APP_VALUE_CMD get_cur_app_val;
  tAVRC_SET_APP_VALUE_CMD set_app_val;
  tAVRC_GET_APP_ATTR_TXT_CMD get_app_attr_txt;
  tAVRC_GET_APP_VAL_TXT_CMD get_app_val_txt;
  tAVRC_INFORM_CHARSET_CMD inform_charset;
  tAVRC_BATTERY_STATUS_CMD inform_battery_status;
  tAVRC_GET_ELEM_ATTRS_CMD get_elem_attrs;
  tAVRC_CMD get_play_status;  // 0x30
  tAVRC_REG_NOTIF_CMD reg_notif;
  tAVRC_NEXT_CMD continuation;        // 0x40
  tAVRC_NEXT_CMD abort_continuation;  // 0x41
  tAVRC_SET_VOLUME_CMD volume;
  tAVRC_SET_ADDR_PLAYER_CMD addr_player;
  tAVRC_SET_BR_PLAYER_CMD br_player;
  tAVRC_GET_ITEMS_CMD get_items;
  tAVRC_CHG_PATH_CMD chg_path;
  tAVRC_GET_ATTRS_CMD get_attrs;
  tAVRC_PLAY_ITEM_CMD play_item;
} tAVRC_CMD_REC;

// ---- Responses ----
// Every response record begins like a command record. A parsed group
// navigation keeps its navigation id in the PDU id.
typedef tAVRC_CMD tAVRC_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t capability_id;  // 2 company ids, 3 event ids
  uint8_t count;
  union {
    uint32_t company_id[AVRC_CAP_MAX_NUM_COMP_ID];
    uint8_t event_id[AVRC_CAP_MAX_NUM_EVT_ID];
  } param;
} tAVRC_GET_CAPS_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_attr;
  uint8_t attrs[AVRC_MAX_APP_ATTR_SIZE];
} tAVRC_LIST_APP_ATTR_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_val;
  uint8_t vals[AVRC_MAX_APP_ATTR_SIZE];
} tAVRC_LIST_APP_VALUES_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_val;
  const tAVRC_APP_SETTING *p_vals;
} tAVRC_GET_CUR_APP_VALUE_RSP;

// 0x15 and 0x16.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_attr;
  const avrc_text_entry *p_attrs;
} tAVRC_GET_APP_ATTR_TXT_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t num_attr;
  const avrc_attr_entry *p_attrs;
} tAVRC_GET_ELEM_ATTRS_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint32_t song_len;  // ms
  uint32_t song_pos;  // ms
  uint8_t play_status;
} tAVRC_GET_PLAY_STATUS_RSP;

typedef struct {
  uint8_t num_attr;
  uint8_t attr_id[AVRC_MAX_APP_SETTINGS];
  uint8_t attr_value[AVRC_MAX_APP_SETTINGS];
} tAVRC_PLAYER_APP_PARAM;

typedef struct {
  uint16_t player_id;
  uint16_t uid_counter;
} tAVRC_ADDR_PLAYER_PARAM;

// The value of a notification, by event id.
typedef union {
  uint8_t play_status;                    // 1
  uint8_t track[AVRC_UID_SIZE];           // 2
  uint32_t play_pos;                      // 5
  uint8_t battery_status;                 // 6
  uint8_t system_status;                  // 7
  tAVRC_PLAYER_APP_PARAM player_setting;  // 8
  tAVRC_ADDR_PLAYER_PARAM addr_player;    // 11
  uint16_t uid_counter;                   // 12
  uint8_t volume;                         // 13
} tAVRC_NOTIF_RSP_PARAM;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t event_id;
  tAVRC_NOTIF_RSP_PARAM param;
} tAVRC_REG_NOTIF_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t volume;
} tAVRC_SET_VOLUME_RSP;

// 0x60 and 0x74: the status byte the PDU carries.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t pdu_status;
} tAVRC_PDU_STATUS_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint16_t uid_counter;
  uint32_t num_items;
  uint16_t charset_id;
  uint8_t folder_depth;
  const avrc_folder_name_entry *p_folders;
} tAVRC_SET_BR_PLAYER_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint16_t uid_counter;
  uint16_t item_count;
  const avrc_item_record *p_item_list;
} tAVRC_GET_ITEMS_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint32_t num_items;
} tAVRC_CHG_PATH_RSP;

typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint8_t attr_count;
  const avrc_attr_entry *p_attr_list;
} tAVRC_GET_ATTRS_RSP;

// 0x80.
typedef struct {
  uint8_t pdu;
  tAVRC_STS status;
  uint8_t opcode;
  uint16_t uid_counter;
  uint32_t num_items;
} tAVRC_UID_ITEMS_RSP;

typedef union {
  tAVRC_RSP rsp;
  tAVRC_GET_CAPS_RSP get_caps;
  tAVRC_LIST_APP_ATTR_RSP list_app_attr;
  tAVRC_LIST_APP_VALUES_RSP list_app_values;
  tAVRC_GET_CUR_APP_VALUE_RSP get_cur_app_val;
  tAVRC_RSP set_app_val;  // 0x14
  tAVRC_GET_APP_ATTR_TXT_RSP get_app_attr_txt;
  tAVRC_GET_APP_ATTR_TXT_RSP get_app_val_txt;
  tAVRC_RSP inform_charset;         // 0x17
  tAVRC_RSP inform_battery_status;  // 0x18
  tAVRC_GET_ELEM_ATTRS_RSP get_elem_attrs;
  tAVRC_GET_PLAY_STATUS_RSP get_play_status;
  tAVRC_REG_NOTIF_RSP reg_notif;
  tAVRC_RSP continuation;        // 0x40
  tAVRC_RSP abort_continuation;  // 0x41
  tAVRC_SET_VOLUME_RSP volume;
  tAVRC_PDU_STATUS_RSP addr_player;  // 0x60
  tAVRC_SET_BR_PLAYER_RSP br_player;
  tAVRC_GET_ITEMS_RSP get_items;
  tAVRC_CHG_PATH_RSP chg_path;
  tAVRC_GET_ATTRS_RSP get_attrs;
  tAVRC_PDU_STATUS_RSP play_item;  // 0x74
  tAVRC_UID_ITEMS_RSP uid_items;
} tAVRC_RSP_REC;

// ---- Layer ----

// Sets the AVRCP trace level and returns it; 255 only reads it.
uint8_t AVRC_SetTraceLevel(uint8_t new_level);

// Clears AVRCP's control block; trace level 2. Called once at stack start.
void AVRC_Init(void);

// ---- Controller direction ----

// Builds the command of `p_cmd` into *pp_pkt: a new buffer when *pp_pkt is
// null, else the caller's buffer at its offset. Sets the record's opcode;
// AVRC_STS_NO_ERROR on success. On failure a buffer taken here is freed and
// *pp_pkt cleared; the caller's own stays with the caller.
tAVRC_STS AVRC_BldCommand(tAVRC_CMD_REC *p_cmd, BT_HDR **pp_pkt);

// Parses a received response into `p_result`; texts, pairs, entries and
// item records go into the caller's buffer `p_buf` of `buf_len` bytes and
// the record points at them. The status and the message's opcode are also
// stored in the record, whose counts always describe what was stored.
tAVRC_STS AVRC_ParsResponse(const tAVRC_MSG_REC *p_msg, tAVRC_RSP_REC *p_result, uint8_t *p_buf, uint16_t buf_len);

// Any response code (8-15); otherwise the command type each PDU takes.
bool AVRC_IsValidAvcType(uint8_t pdu_id, uint8_t avc_type);

// Attributes 1-4 and 0x80-0xFF.
bool AVRC_IsValidPlayerAttr(uint8_t attr);

// ---- Target direction ----

// Parses a received vendor-dependent command or group-navigation
// pass-through; SetPlayerApplicationSettingValue pairs go into `p_buf`.
// The status and the message's opcode are also stored in the record.
tAVRC_STS AVRC_ParsCommand(const tAVRC_MSG_REC *p_msg, tAVRC_CMD_REC *p_result, uint8_t *p_buf, uint16_t buf_len);

// Builds the answer of `p_rsp` (a rejection when its status is not
// AVRC_STS_NO_ERROR) into a new buffer when *pp_pkt is null, else appended
// to what the caller's packet holds. `handle` is not used. On failure a
// buffer taken here is freed and *pp_pkt cleared.
tAVRC_STS AVRC_BldResponse(uint8_t handle, tAVRC_RSP_REC *p_rsp, BT_HDR **pp_pkt);


// ---- Channel layer: connections, messages, records and AV/C unit commands ----

// Results of the channel functions (AVCTP's, and three of this layer).
#define AVRC_SUCCESS 0
#define AVRC_NO_RESOURCES 1
#define AVRC_BAD_HANDLE 2
#define AVRC_PID_IN_USE 3
#define AVRC_NOT_OPEN 4
#define AVRC_MSG_TOO_BIG 5
#define AVRC_FAIL 0x10
#define AVRC_BAD_PARAM 0x11

// The connection's role (given to AVCTP) and what it accepts.
#define AVRC_CONN_INT 0
#define AVRC_CONN_ACP 1
#define AVRC_CT_TARGET 0x01   // takes commands
#define AVRC_CT_CONTROL 0x02  // takes responses
#define AVRC_CT_PASSIVE 0x04  // yields to the peer in a connection collision

// Control events.
#define AVRC_OPEN_IND_EVT 0
#define AVRC_CLOSE_IND_EVT 1
#define AVRC_CONG_IND_EVT 2
#define AVRC_UNCONG_IND_EVT 3
#define AVRC_BROWSE_OPEN_IND_EVT 4
#define AVRC_BROWSE_CLOSE_IND_EVT 5
#define AVRC_BROWSE_CONG_IND_EVT 6
#define AVRC_BROWSE_UNCONG_IND_EVT 7

// The longest vendor-dependent response sent in one message, and the
// parameters a first or continuing fragment carries.
#define AVRC_MAX_CTRL_DATA_LEN 512
#define AVRC_FRAG_PARAM_LEN 502
// A label kept for this layer's continuation requests.
#define AVRC_CONTINUE_LABEL 15
#define AVRC_PID_AVRCP 0x110E

// Service classes and record categories.
#define UUID_SERVCLASS_AV_REM_CTRL_TARGET 0x110C
#define UUID_SERVCLASS_AV_REMOTE_CONTROL 0x110E
#define UUID_SERVCLASS_AV_REM_CTRL_CONTROL 0x110F
#define AVRC_SUPF_TG_CAT1 0x0001  // player / recorder
#define AVRC_SUPF_TG_BROWSE 0x0040
#define AVRC_SUPF_CT_CAT1 0x0001
#define AVRC_SUPF_CT_CAT2 0x0002
#define AVRC_SUPF_CT_BROWSE 0x0040
#define AVRC_REV_1_4 0x0104
#define AVCT_REV_1_3 0x0103

typedef void(tAVRC_CTRL_CBACK)(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr);
// The record lives only during the call.
typedef void(tAVRC_MSG_CBACK)(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p_msg);

typedef struct {
  tAVRC_CTRL_CBACK *p_ctrl_cback;
  tAVRC_MSG_CBACK *p_msg_cback;
  uint32_t company_id;  // answered in UNIT INFO
  uint8_t conn;         // AVRC_CONN_INT or AVRC_CONN_ACP
  uint8_t control;      // AVRC_CT_* bits
} tAVRC_CONN_CB;

uint16_t AVRC_Open(uint8_t *p_handle, const tAVRC_CONN_CB *p_ccb, const BD_ADDR peer_addr);
uint16_t AVRC_Close(uint8_t handle);
uint16_t AVRC_OpenBrowse(uint8_t handle, uint8_t conn_role);
uint16_t AVRC_CloseBrowse(uint8_t handle);
// Sends a message the builders made (its event holds the opcode); the
// packet passes in every case. A ctype above 7 sends a response.
uint16_t AVRC_MsgReq(uint8_t handle, uint8_t label, uint8_t ctype, BT_HDR *p_pkt);
uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, const tAVRC_MSG_PASS *p_msg);
uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, const tAVRC_MSG_PASS *p_msg);

// AV/C frames outside the AVRCP PDUs.
uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label);
uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page);
uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, const tAVRC_MSG_VENDOR *p_msg);
uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, const tAVRC_MSG_VENDOR *p_msg);

// Service records and the search of a peer's.
struct tSDP_DISC_DB;
typedef struct {
  uint32_t db_len;
  struct tSDP_DISC_DB *p_db;
  uint16_t num_attr;
  uint16_t *p_attrs;  // null or num_attr 0: the default list of 6
} tAVRC_SDP_DB_PARAMS;
typedef void(tAVRC_FIND_CBACK)(uint16_t status);

uint16_t AVRC_AddRecord(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                        uint16_t categories, uint32_t sdp_handle);
uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tAVRC_SDP_DB_PARAMS *p_db,
                          tAVRC_FIND_CBACK *p_cback);

#ifdef __cplusplus
}
#endif
