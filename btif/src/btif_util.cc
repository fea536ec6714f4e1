// The HAL's text conversions and name tables.
#include "btif_util.h"
#include "sdp_api.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>


namespace {

// 0..15, or -1 for a character that is no hexadecimal digit.
int hex_digit(char c) {
  // Each range is turned into its value by distance from its first character, so 'b' gives 1 + 10
  // = 11 and 'B' the same. The terminating NUL falls through to -1, which str2bd relies on when it
  // looks at the character after the last field.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// BD_ADDR_STR_SIZE counts the terminating NUL; this is the number of visible characters, the
// shortest input str2bd will parse.
constexpr size_t kBdAddrTextLen = BD_ADDR_STR_SIZE - 1;

// Writes the low bytes of value with the most significant first, filling from the end because each
// step takes the lowest 8 bits. 0x1234 with bytes = 2 puts 0x34 in p[1], then 0x12 in p[0]. Bits
// that don't fit in the given number of bytes are dropped.
void put_be(uint8_t *p, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// The inverse of put_be: each step shifts the earlier bytes up and adds the next one below, so 12
// 34 becomes 0x12 and then 0x1234. The result holds four bytes at most; with a larger count the
// first ones would be shifted out.
uint32_t get_be(const uint8_t *p, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

// Writes lower-case pairs, with bd_addr[0] leftmost. The buffer must have room for
// BD_ADDR_STR_SIZE characters including the NUL. Returning buf lets a call stand directly as an
// argument of a print or trace line.
extern "C" char *bd2str(const BD_ADDR bd_addr, char *buf) {
  snprintf(buf, BD_ADDR_STR_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
           bd_addr[4], bd_addr[5]);
  return buf;
}

// field(2) sep(1) field(2) sep(1) ... field(2), 17 characters. A separator
// that is a hexadecimal digit would make its field longer than two digits.
extern "C" int str2bd(const char *str, BD_ADDR bd_addr) {
  // Short text is refused before any field is read, which keeps the loop's reads, up to str[17],
  // within the string and its NUL. Longer text is accepted as long as the 18th character is no
  // hexadecimal digit: "00:11:22:33:44:55 x" parses, "00:11:22:33:44:556" does not.
  if (str == nullptr || strnlen(str, kBdAddrTextLen) < kBdAddrTextLen) return -1;
  // Bytes are collected here and copied out only after all the fields have passed, so a failed
  // parse leaves the caller's bd_addr as it was.
  BD_ADDR parsed;
  for (int i = 0; i < BD_ADDR_LEN; ++i) {
    // Two digits and a separator make a stride of three, so the fields start at 0, 3, 6, 9, 12 and
    // 15.
    const char *field = str + 3 * i;
    const int hi = hex_digit(field[0]);
    const int lo = hex_digit(field[1]);
    // The character after the field: a separator, or for the last field the
    // NUL or whatever follows.
    if (hi < 0 || lo < 0 || hex_digit(field[2]) >= 0) return -1;
    // Both digits are known to be 0..15 by now, so the shift and the OR can't overlap: "a4" gives
    // 0xa0 | 0x04 = 0xa4.
    parsed[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  memcpy(bd_addr, parsed, BD_ADDR_LEN);
  return 0;
}

// Reads the class with its first byte most significant; in a three-byte class, 5a 02 0c becomes
// 0x5a020c. A null pointer gives 0, which the caller can't tell from a class whose bytes are all
// zero.
extern "C" uint32_t devclass2uint(const uint8_t *dev_class) {
  if (dev_class == nullptr) return 0;
  return get_be(dev_class, DEV_CLASS_LEN);
}

// The inverse of devclass2uint. dev_class must point to DEV_CLASS_LEN writable bytes, and bits of
// dev above that width are dropped: with three bytes, 0x015a020c is stored as 5a 02 0c.
extern "C" void uint2devclass(uint32_t dev, uint8_t *dev_class) { put_be(dev_class, dev, DEV_CLASS_LEN); }

// Widens a short UUID by laying it over bytes 2 and 3 of the base UUID, so 0x110b yields text
// starting "0000110b-". The copy has to come first, since it fills the whole array and would wipe
// out the two bytes.
extern "C" void uuid16_to_uuid128(uint16_t uuid16, bt_uuid128_t *uuid128) {
  memcpy(uuid128->uu, sdp_base_uuid, sizeof(uuid128->uu));
  put_be(&uuid128->uu[2], uuid16, 2);
}

// Parses the dashed text form into 16 bytes, most significant first. There is no result to check:
// parsing stops at the first mismatch and the remaining fields keep their initial zeros, so
// "0000110b" alone gives 00 00 11 0b followed by twelve zero bytes. str must be a valid terminated
// string.
extern "C" void string_to_uuid(const char *str, bt_uuid128_t *p_uuid) {
  unsigned int d0 = 0, d4 = 0;
  unsigned short d1 = 0, d2 = 0, d3 = 0, d5 = 0;
  // The last group has 12 digits, too many for a 32-bit value, so it is read as 8 and then 4 with
  // no dash between: "00805f9b34fb" gives d4 = 0x00805f9b and d5 = 0x34fb. The field widths make
  // that split.
  sscanf(str, "%08x-%04hx-%04hx-%04hx-%08x%04hx", &d0, &d1, &d2, &d3, &d4, &d5);
  uint8_t *p = p_uuid->uu;
  // The offsets follow from the field sizes 4, 2, 2, 2, 4 and 2, which together fill the 16 bytes
  // without a gap.
  put_be(p + 0, d0, 4);
  put_be(p + 4, d1, 2);
  put_be(p + 6, d2, 2);
  put_be(p + 8, d3, 2);
  put_be(p + 10, d4, 4);
  put_be(p + 14, d5, 2);
}

// Splits the bytes exactly as string_to_uuid does, so text written here reads back to the same
// UUID. The precisions keep leading zeros, which makes the text 36 characters long; that count,
// without the NUL, is returned. str must have room for UUID_STR_SIZE characters.
extern "C" int uuid_to_string(const bt_uuid128_t *p_uuid, char *str) {
  const uint8_t *p = p_uuid->uu;
  return snprintf(str, UUID_STR_SIZE, "%.8x-%.4x-%.4x-%.4x-%.8x%.4x", get_be(p, 4), get_be(p + 4, 2),
                  get_be(p + 6, 2), get_be(p + 8, 2), get_be(p + 10, 4), get_be(p + 14, 2));
}

// Packs pairs of digits into bytes and returns how many bytes were written. len limits the output
// bytes, not the input characters. A character that is no hexadecimal digit counts as 0, so "1g"
// becomes 0x10, and an odd last digit fills the high half: "abc" with len 4 gives ab c0 and
// returns 2.
extern "C" int ascii_2_hex(const char *p_ascii, int len, uint8_t *p_hex) {
  int x = 0;
  for (; x < len && *p_ascii != '\0'; ++x) {
    const int hi = hex_digit(*p_ascii++);
    uint8_t c = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4);
    // An odd number of digits ends here. Without this test the pointer would step over the NUL and
    // the loop would go on reading past the string.
    if (*p_ascii != '\0') {
      const int lo = hex_digit(*p_ascii++);
      c = static_cast<uint8_t>(c | (lo < 0 ? 0 : lo));
    }
    p_hex[x] = c;
  }
  return x;
}

/* ---- Name tables ---- */

namespace {

// One row of a name table. The names given below are string literals, so they outlive the
// temporary table that holds the row.
struct CodeName {
  int code;
  const char *name;
};

// Scans the rows in order and returns the first name whose code matches, so a duplicate code
// further down would never be reached. With no match, or an empty table, the fallback is returned.
// Callers below get a pointer to a literal, never null, and must not free or change it.
const char *lookup(std::initializer_list<CodeName> table, int code, const char *fallback) {
  for (const CodeName &e : table)
    if (e.code == code) return e.name;
  return fallback;
}

// Shared by several event and state tables; those that pass their own default text can be told
// apart in a log.
constexpr const char *kUnknownMsgId = "UNKNOWN MSG ID";

}  // namespace

// Expands to the braces that initialise one CodeName. Code and text are both written out by hand,
// so renumbering an enumeration elsewhere neither changes these tables nor breaks the build; the
// rows must be edited along with it.
#define NAME(code, text) {(code), (text)}

// Codes run from 0 to 6 without a gap; 7 and above give the default text.
extern "C" const char *dump_dm_search_event(uint16_t event) {
  return lookup({NAME(0, "BTA_DM_INQ_RES_EVT"), NAME(1, "BTA_DM_INQ_CMPL_EVT"), NAME(2, "BTA_DM_DISC_RES_EVT"),
                 NAME(3, "BTA_DM_DISC_BLE_RES_EVT"), NAME(4, "BTA_DM_DISC_CMPL_EVT"),
                 NAME(5, "BTA_DM_DI_DISC_CMPL_EVT"), NAME(6, "BTA_DM_SEARCH_CANCEL_CMPL_EVT")},
                event, kUnknownMsgId);
}

// The codes have gaps: 25 and 27 to 49 have no row and print the default text, as does anything
// above 51.
extern "C" const char *dump_dm_event(uint16_t event) {
  return lookup({NAME(0, "BTA_DM_ENABLE_EVT"),           NAME(1, "BTA_DM_DISABLE_EVT"),
                 NAME(2, "BTA_DM_PIN_REQ_EVT"),          NAME(3, "BTA_DM_AUTH_CMPL_EVT"),
                 NAME(4, "BTA_DM_AUTHORIZE_EVT"),        NAME(5, "BTA_DM_LINK_UP_EVT"),
                 NAME(6, "BTA_DM_LINK_DOWN_EVT"),        NAME(7, "BTA_DM_SIG_STRENGTH_EVT"),
                 NAME(8, "BTA_DM_BUSY_LEVEL_EVT"),       NAME(9, "BTA_DM_BOND_CANCEL_CMPL_EVT"),
                 NAME(10, "BTA_DM_SP_CFM_REQ_EVT"),      NAME(11, "BTA_DM_SP_KEY_NOTIF_EVT"),
                 NAME(12, "BTA_DM_SP_RMT_OOB_EVT"),      NAME(13, "BTA_DM_SP_KEYPRESS_EVT"),
                 NAME(14, "BTA_DM_ROLE_CHG_EVT"),        NAME(15, "BTA_DM_BLE_KEY_EVT"),
                 NAME(16, "BTA_DM_BLE_SEC_REQ_EVT"),     NAME(17, "BTA_DM_BLE_PASSKEY_NOTIF_EVT"),
                 NAME(18, "BTA_DM_BLE_PASSKEY_REQ_EVT"), NAME(19, "BTA_DM_BLE_OOB_REQ_EVT"),
                 NAME(20, "BTA_DM_BLE_LOCAL_IR_EVT"),    NAME(21, "BTA_DM_BLE_LOCAL_ER_EVT"),
                 NAME(22, "BTA_DM_BLE_AUTH_CMPL_EVT"),   NAME(23, "BTA_DM_DEV_UNPAIRED_EVT"),
                 NAME(24, "BTA_DM_HW_ERROR_EVT"),        NAME(26, "BTA_DM_ENER_INFO_READ"),
                 NAME(50, "BTA_DM_RECREATE_BOND_EVT"),   NAME(51, "BTA_DM_REM_NAME_REQ_EVT")},
                event, "UNKNOWN DM EVENT");
}

// Numbering starts at 1, so a zeroed type prints the default text, and so does 6, which has no
// row. The argument is a signed int; negative values end there too.
extern "C" const char *dump_property_type(int type) {
  return lookup({NAME(1, "BT_PROPERTY_BDNAME"), NAME(2, "BT_PROPERTY_BDADDR"), NAME(3, "BT_PROPERTY_UUIDS"),
                 NAME(4, "BT_PROPERTY_CLASS_OF_DEVICE"), NAME(5, "BT_PROPERTY_TYPE_OF_DEVICE"),
                 NAME(7, "BT_PROPERTY_ADAPTER_SCAN_MODE"), NAME(8, "BT_PROPERTY_ADAPTER_BONDED_DEVICES"),
                 NAME(9, "BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT"), NAME(10, "BT_PROPERTY_REMOTE_FRIENDLY_NAME"),
                 NAME(11, "BT_PROPERTY_REMOTE_RSSI")},
                type, "UNKNOWN PROPERTY ID");
}

// Rows cover 0 to 25, then 30 and 31. The numbers differ in meaning from those of dump_hf_event: 6
// is an audio open here and an audio close there, so each event must go to its own table.
extern "C" const char *dump_hf_client_event(uint16_t event) {
  return lookup({NAME(0, "BTA_HF_CLIENT_ENABLE_EVT"),        NAME(1, "BTA_HF_CLIENT_REGISTER_EVT"),
                 NAME(2, "BTA_HF_CLIENT_OPEN_EVT"),          NAME(3, "BTA_HF_CLIENT_CLOSE_EVT"),
                 NAME(4, "BTA_HF_CLIENT_CONN_EVT"),          NAME(5, "BTA_HF_CLIENT_AUDIO_OPEN_EVT"),
                 NAME(6, "BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT"), NAME(7, "BTA_HF_CLIENT_AUDIO_CLOSE_EVT"),
                 NAME(8, "BTA_HF_CLIENT_SPK_EVT"),           NAME(9, "BTA_HF_CLIENT_MIC_EVT"),
                 NAME(10, "BTA_HF_CLIENT_IND_EVT"),          NAME(11, "BTA_HF_CLIENT_VOICE_REC_EVT"),
                 NAME(12, "BTA_HF_CLIENT_OPERATOR_NAME_EVT"), NAME(13, "BTA_HF_CLIENT_CLIP_EVT"),
                 NAME(14, "BTA_HF_CLIENT_CCWA_EVT"),         NAME(15, "BTA_HF_CLIENT_AT_RESULT_EVT"),
                 NAME(16, "BTA_HF_CLIENT_CLCC_EVT"),         NAME(17, "BTA_HF_CLIENT_CNUM_EVT"),
                 NAME(18, "BTA_HF_CLIENT_BTRH_EVT"),         NAME(19, "BTA_HF_CLIENT_BSIR_EVT"),
                 NAME(20, "BTA_HF_CLIENT_BINP_EVT"),         NAME(21, "BTA_HF_CLIENT_RING_INDICATION"),
                 NAME(22, "BTA_HF_CLIENT_XAPL"),             NAME(23, "BTA_HF_CLIENT_CGMI_EVT"),
                 NAME(24, "BTA_HF_CLIENT_CGMM_EVT"),         NAME(25, "BTA_HF_CLIENT_CGSN_EVT"),
                 NAME(30, "BTA_HF_CLIENT_DISABLE_EVT"),      NAME(31, "BTA_HF_CLIENT_V460_EVT")},
                event, kUnknownMsgId);
}

// Here 3 is a further connected state and disconnecting is 4, whereas dump_av_conn_state and
// dump_hs_conn_state use 3 for disconnecting.
extern "C" const char *dump_hf_conn_state(uint16_t event) {
  return lookup({NAME(0, "BTHF_CONNECTION_STATE_DISCONNECTED"), NAME(1, "BTHF_CONNECTION_STATE_CONNECTING"),
                 NAME(2, "BTHF_CONNECTION_STATE_CONNECTED"), NAME(3, "BTHF_CONNECTION_STATE_SLC_CONNECTED"),
                 NAME(4, "BTHF_CONNECTION_STATE_DISCONNECTING")},
                event, kUnknownMsgId);
}

// Zero means an active call and idle is 6, so a zeroed variable prints as active.
extern "C" const char *dump_hf_call_state(int call_state) {
  return lookup({NAME(0, "BTHF_CALL_STATE_ACTIVE"), NAME(1, "BTHF_CALL_STATE_HELD"),
                 NAME(2, "BTHF_CALL_STATE_DIALING"), NAME(3, "BTHF_CALL_STATE_ALERTING"),
                 NAME(4, "BTHF_CALL_STATE_INCOMING"), NAME(5, "BTHF_CALL_STATE_WAITING"),
                 NAME(6, "BTHF_CALL_STATE_IDLE")},
                call_state, "UNKNOWN CALL STATE");
}

// Rows cover 0 to 27 and then 30; 28 and 29 print the default text.
extern "C" const char *dump_hf_event(uint16_t event) {
  return lookup({NAME(0, "BTA_AG_ENABLE_EVT"),      NAME(1, "BTA_AG_REGISTER_EVT"),
                 NAME(2, "BTA_AG_OPEN_EVT"),        NAME(3, "BTA_AG_CLOSE_EVT"),
                 NAME(4, "BTA_AG_CONN_EVT"),        NAME(5, "BTA_AG_AUDIO_OPEN_EVT"),
                 NAME(6, "BTA_AG_AUDIO_CLOSE_EVT"), NAME(7, "BTA_AG_SPK_EVT"),
                 NAME(8, "BTA_AG_MIC_EVT"),         NAME(9, "BTA_AG_AT_CKPD_EVT"),
                 NAME(10, "BTA_AG_AT_A_EVT"),       NAME(11, "BTA_AG_AT_D_EVT"),
                 NAME(12, "BTA_AG_AT_CHLD_EVT"),    NAME(13, "BTA_AG_AT_CHUP_EVT"),
                 NAME(14, "BTA_AG_AT_CIND_EVT"),    NAME(15, "BTA_AG_AT_VTS_EVT"),
                 NAME(16, "BTA_AG_AT_BINP_EVT"),    NAME(17, "BTA_AG_AT_BLDN_EVT"),
                 NAME(18, "BTA_AG_AT_BVRA_EVT"),    NAME(19, "BTA_AG_AT_NREC_EVT"),
                 NAME(20, "BTA_AG_AT_CNUM_EVT"),    NAME(21, "BTA_AG_AT_BTRH_EVT"),
                 NAME(22, "BTA_AG_AT_CLCC_EVT"),    NAME(23, "BTA_AG_AT_COPS_EVT"),
                 NAME(24, "BTA_AG_AT_UNAT_EVT"),    NAME(25, "BTA_AG_AT_CBC_EVT"),
                 NAME(26, "BTA_AG_AT_BAC_EVT"),     NAME(27, "BTA_AG_AT_BCS_EVT"),
                 NAME(30, "BTA_AG_DISABLE_EVT")},
                event, kUnknownMsgId);
}

// Because lookup compares codes instead of indexing, 99 can follow 10 without filler rows.
extern "C" const char *dump_hd_event(uint16_t event) {
  return lookup({NAME(0, "BTA_HD_ENABLE_EVT"), NAME(1, "BTA_HD_DISABLE_EVT"), NAME(2, "BTA_HD_REGISTER_APP_EVT"),
                 NAME(3, "BTA_HD_UNREGISTER_APP_EVT"), NAME(4, "BTA_HD_OPEN_EVT"), NAME(5, "BTA_HD_CLOSE_EVT"),
                 NAME(6, "BTA_HD_GET_REPORT_EVT"), NAME(7, "BTA_HD_SET_REPORT_EVT"),
                 NAME(8, "BTA_HD_SET_PROTOCOL_EVT"), NAME(9, "BTA_HD_INTR_DATA_EVT"),
                 NAME(10, "BTA_HD_VC_UNPLUG_EVT"), NAME(99, "BTA_HD_API_ERR_EVT")},
                event, kUnknownMsgId);
}

// The parameter is 8 bits wide, so a wider event loses its upper bits before the search: 264
// arrives as 8 and prints as BTA_AV_RC_OPEN_EVT. The rows are a sparse selection between 8 and 21.
extern "C" const char *dump_rc_event(uint8_t event) {
  return lookup({NAME(8, "BTA_AV_RC_OPEN_EVT"), NAME(9, "BTA_AV_RC_CLOSE_EVT"), NAME(12, "BTA_AV_REMOTE_CMD_EVT"),
                 NAME(13, "BTA_AV_REMOTE_RSP_EVT"), NAME(14, "BTA_AV_VENDOR_CMD_EVT"),
                 NAME(15, "BTA_AV_VENDOR_RSP_EVT"), NAME(19, "BTA_AV_META_MSG_EVT"), NAME(21, "BTA_AV_RC_FEAT_EVT")},
                event, "UNKNOWN_EVENT");
}

// Identifiers start at 1, so 0 prints the default text, as does anything above 13.
extern "C" const char *dump_rc_notification_event_id(uint8_t event_id) {
  return lookup({NAME(1, "AVRC_EVT_PLAY_STATUS_CHANGE"), NAME(2, "AVRC_EVT_TRACK_CHANGE"),
                 NAME(3, "AVRC_EVT_TRACK_REACHED_END"), NAME(4, "AVRC_EVT_TRACK_REACHED_START"),
                 NAME(5, "AVRC_EVT_PLAY_POS_CHANGED"), NAME(6, "AVRC_EVT_BATTERY_STATUS_CHANGE"),
                 NAME(7, "AVRC_EVT_SYSTEM_STATUS_CHANGE"), NAME(8, "AVRC_EVT_APP_SETTING_CHANGE"),
                 NAME(9, "AVRC_EVT_NOW_PLAYING_CHANGE"), NAME(10, "AVRC_EVT_AVAL_PLAYERS_CHANGE"),
                 NAME(11, "AVRC_EVT_ADDR_PLAYER_CHANGE"), NAME(12, "AVRC_EVT_UIDS_CHANGE"),
                 NAME(13, "AVRC_EVT_VOLUME_CHANGE")},
                event_id, "Unhandled Event ID");
}

// Codes are in hexadecimal and grouped by their upper digit, with gaps between the groups; 0x19,
// for example, prints the default text.
extern "C" const char *dump_rc_pdu(uint8_t pdu) {
  return lookup({NAME(0x11, "AVRC_PDU_LIST_PLAYER_APP_ATTR"),     NAME(0x12, "AVRC_PDU_LIST_PLAYER_APP_VALUES"),
                 NAME(0x13, "AVRC_PDU_GET_CUR_PLAYER_APP_VALUE"), NAME(0x14, "AVRC_PDU_SET_PLAYER_APP_VALUE"),
                 NAME(0x15, "AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT"), NAME(0x16, "AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT"),
                 NAME(0x17, "AVRC_PDU_INFORM_DISPLAY_CHARSET"),   NAME(0x18, "AVRC_PDU_INFORM_BATTERY_STAT_OF_CT"),
                 NAME(0x20, "AVRC_PDU_GET_ELEMENT_ATTR"),         NAME(0x30, "AVRC_PDU_GET_PLAY_STATUS"),
                 NAME(0x31, "AVRC_PDU_REGISTER_NOTIFICATION"),    NAME(0x40, "AVRC_PDU_REQUEST_CONTINUATION_RSP"),
                 NAME(0x41, "AVRC_PDU_ABORT_CONTINUATION_RSP"),   NAME(0x50, "AVRC_PDU_SET_ABSOLUTE_VOLUME"),
                 NAME(0x60, "AVRC_PDU_SET_ADDRESSED_PLAYER"),     NAME(0x70, "AVRC_PDU_SET_BROWSED_PLAYER"),
                 NAME(0x71, "AVRC_PDU_GET_FOLDER_ITEMS"),         NAME(0x72, "AVRC_PDU_CHANGE_PATH"),
                 NAME(0x73, "AVRC_PDU_GET_ITEM_ATTRIBUTES"),      NAME(0x74, "AVRC_PDU_PLAY_ITEM")},
                pdu, "Unknown PDU");
}

// Rows cover 0 to 13 and then 16; 14 and 15 print the default text.
extern "C" const char *dump_hh_event(uint16_t event) {
  return lookup({NAME(0, "BTA_HH_ENABLE_EVT"), NAME(1, "BTA_HH_DISABLE_EVT"), NAME(2, "BTA_HH_OPEN_EVT"),
                 NAME(3, "BTA_HH_CLOSE_EVT"), NAME(4, "BTA_HH_GET_RPT_EVT"), NAME(5, "BTA_HH_SET_RPT_EVT"),
                 NAME(6, "BTA_HH_GET_PROTO_EVT"), NAME(7, "BTA_HH_SET_PROTO_EVT"), NAME(8, "BTA_HH_GET_IDLE_EVT"),
                 NAME(9, "BTA_HH_SET_IDLE_EVT"), NAME(10, "BTA_HH_GET_DSCP_EVT"), NAME(11, "BTA_HH_ADD_DEV_EVT"),
                 NAME(12, "BTA_HH_RMV_DEV_EVT"), NAME(13, "BTA_HH_VC_UNPLUG_EVT"), NAME(16, "BTA_HH_API_ERR_EVT")},
                event, kUnknownMsgId);
}

extern "C" const char *dump_thread_evt(int evt) {
  return lookup({NAME(0, "ASSOCIATE_JVM"), NAME(1, "DISASSOCIATE_JVM")}, evt, "unknown thread evt");
}

extern "C" const char *dump_hf_audio_state(uint16_t event) {
  return lookup({NAME(0, "BTHF_AUDIO_STATE_DISCONNECTED"), NAME(1, "BTHF_AUDIO_STATE_CONNECTING"),
                 NAME(2, "BTHF_AUDIO_STATE_CONNECTED"), NAME(3, "BTHF_AUDIO_STATE_DISCONNECTING")},
                event, kUnknownMsgId);
}

extern "C" const char *dump_av_conn_state(uint16_t event) {
  return lookup({NAME(0, "BTAV_CONNECTION_STATE_DISCONNECTED"), NAME(1, "BTAV_CONNECTION_STATE_CONNECTING"),
                 NAME(2, "BTAV_CONNECTION_STATE_CONNECTED"), NAME(3, "BTAV_CONNECTION_STATE_DISCONNECTING")},
                event, kUnknownMsgId);
}

// Zero is the remote suspend state, not the stopped one, which is 1.
extern "C" const char *dump_av_audio_state(uint16_t event) {
  return lookup({NAME(0, "BTAV_AUDIO_STATE_REMOTE_SUSPEND"), NAME(1, "BTAV_AUDIO_STATE_STOPPED"),
                 NAME(2, "BTAV_AUDIO_STATE_STARTED")},
                event, kUnknownMsgId);
}

// The modes are plain values, not bits to combine: 2 already covers both connectable and
// discoverable, and 3 prints the default text.
extern "C" const char *dump_adapter_scan_mode(int mode) {
  return lookup({NAME(0, "BT_SCAN_MODE_NONE"), NAME(1, "BT_SCAN_MODE_CONNECTABLE"),
                 NAME(2, "BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE")},
                mode, "unknown scan mode");
}

// The default text is the scan-mode table's, as the log readers know it.
extern "C" const char *dump_bt_status(int status) {
  // There is no row for 5, so it prints the same default as a negative status or one above 6.
  return lookup({NAME(0, "BT_STATUS_SUCCESS"), NAME(1, "BT_STATUS_FAIL"), NAME(2, "BT_STATUS_NOT_READY"),
                 NAME(3, "BT_STATUS_NOMEM"), NAME(4, "BT_STATUS_BUSY"), NAME(6, "BT_STATUS_UNSUPPORTED")},
                status, "unknown scan mode");
}

// There is no row for 9. From 6 on, the numbers part from those of dump_hf_client_event: 6 is an
// audio close here.
extern "C" const char *dump_hs_client_event(uint16_t event) {
  return lookup({NAME(0, "BTA_HS_CLIENT_ENABLE_EVT"), NAME(1, "BTA_HS_CLIENT_REGISTER_EVT"),
                 NAME(2, "BTA_HS_CLIENT_OPEN_EVT"), NAME(3, "BTA_HS_CLIENT_CLOSE_EVT"),
                 NAME(4, "BTA_HS_CLIENT_CONN_EVT"), NAME(5, "BTA_HS_CLIENT_AUDIO_OPEN_EVT"),
                 NAME(6, "BTA_HS_CLIENT_AUDIO_CLOSE_EVT"), NAME(7, "BTA_HS_CLIENT_SPK_EVT"),
                 NAME(8, "BTA_HS_CLIENT_MIC_EVT"), NAME(10, "BTA_HS_CLIENT_RING_INDICATION"),
                 NAME(11, "BTA_HS_CLIENT_DISABLE_EVT")},
                event, kUnknownMsgId);
}

// Uses the same four numbers and meanings as dump_av_conn_state, under its own name prefix.
extern "C" const char *dump_hs_conn_state(uint16_t event) {
  return lookup({NAME(0, "BTHS_CONNECTION_STATE_DISCONNECTED"), NAME(1, "BTHS_CONNECTION_STATE_CONNECTING"),
                 NAME(2, "BTHS_CONNECTION_STATE_CONNECTED"), NAME(3, "BTHS_CONNECTION_STATE_DISCONNECTING")},
                event, kUnknownMsgId);
}
