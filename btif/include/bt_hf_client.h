// The hands-free unit's HAL interface ("handsfree_client"): the product's
// calls become requests to the hands-free unit application layer; its
// events come back, on the BTIF task, through the product's callback table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Connection states of connection_state_cb.
#define BTHF_CONNECTION_STATE_DISCONNECTED 0
#define BTHF_CONNECTION_STATE_CONNECTING 1
#define BTHF_CONNECTION_STATE_CONNECTED 2  // RFCOMM up
#define BTHF_CONNECTION_STATE_SLC_CONNECTED 3

// Audio states of audio_state_cb.
#define BTHF_CLIENT_AUDIO_STATE_DISCONNECTED 0
#define BTHF_CLIENT_AUDIO_STATE_CONNECTING 1
#define BTHF_CLIENT_AUDIO_STATE_CONNECTED 2
#define BTHF_CLIENT_AUDIO_STATE_CONNECTED_MSBC 3

// Reasons of connection_state_cb.
#define BTHF_CLIENT_REASON_NONE 0
#define BTHF_CLIENT_REASON_REFUSED 4  // the application layer refused to open
#define BTHF_CLIENT_REASON_PAGE_TIMEOUT 9
#define BTHF_CLIENT_REASON_LINK_LOSS 10
#define BTHF_CLIENT_REASON_AUTH_FAILURE 11
#define BTHF_CLIENT_REASON_SDP_FAILURE 15
#define BTHF_CLIENT_REASON_RFCOMM_FAILURE 16
#define BTHF_CLIENT_REASON_REMOTE 17
#define BTHF_CLIENT_REASON_LOCAL 18
#define BTHF_CLIENT_REASON_SKIPPED 19

// Volume types of volume_control and volume_change_cb.
#define BTHF_CLIENT_VOLUME_TYPE_SPK 0
#define BTHF_CLIENT_VOLUME_TYPE_MIC 1

// Services of subscriber_info_cb.
#define BTHF_CLIENT_SERVICE_UNKNOWN 0
#define BTHF_CLIENT_SERVICE_VOICE 1
#define BTHF_CLIENT_SERVICE_FAX 2

// Actions of handle_call_action.
#define BTHF_CLIENT_CALL_ACTION_CHLD_0 0
#define BTHF_CLIENT_CALL_ACTION_CHLD_1 1
#define BTHF_CLIENT_CALL_ACTION_CHLD_2 2
#define BTHF_CLIENT_CALL_ACTION_CHLD_3 3
#define BTHF_CLIENT_CALL_ACTION_CHLD_4 4
#define BTHF_CLIENT_CALL_ACTION_CHLD_1x 5
#define BTHF_CLIENT_CALL_ACTION_CHLD_2x 6
#define BTHF_CLIENT_CALL_ACTION_ATA 7
#define BTHF_CLIENT_CALL_ACTION_CHUP 8
#define BTHF_CLIENT_CALL_ACTION_BTRH_0 9
#define BTHF_CLIENT_CALL_ACTION_BTRH_1 10
#define BTHF_CLIENT_CALL_ACTION_BTRH_2 11

// Results of the interface's slots.
#define BTHF_CLIENT_OK 0
#define BTHF_CLIENT_FAIL 1         // no entry, not connected, or a bad argument
#define BTHF_CLIENT_NOT_READY 2    // not initialised, or the service level is not up
#define BTHF_CLIENT_DONE 4         // nothing to do: connected already, no entry free, refused
#define BTHF_CLIENT_UNSUPPORTED 6  // the phone lacks the feature, or a bad volume type

// The product's table; every slot takes the phone's address first.
typedef struct {
  size_t size;  // sizeof(bt_handsfree_unit_callbacks_t)
  void (*connection_state_cb)(const uint8_t *bd_addr, int state, unsigned int peer_feat, unsigned int chld_feat,
                              int reason);
  void (*audio_state_cb)(const uint8_t *bd_addr, int state);
  void (*vr_cmd_cb)(const uint8_t *bd_addr, int value);
  void (*network_state_cb)(const uint8_t *bd_addr, int value);
  void (*network_roaming_cb)(const uint8_t *bd_addr, int value);
  void (*network_signal_cb)(const uint8_t *bd_addr, int value);
  void (*battery_level_cb)(const uint8_t *bd_addr, int value);
  void (*current_operator_cb)(const uint8_t *bd_addr, const char *name);
  void (*call_cb)(const uint8_t *bd_addr, int value);
  void (*callsetup_cb)(const uint8_t *bd_addr, int value);
  void (*callheld_cb)(const uint8_t *bd_addr, int value);
  void (*resp_and_hold_cb)(const uint8_t *bd_addr, int value);
  void (*clip_cb)(const uint8_t *bd_addr, const char *number);
  void (*call_waiting_cb)(const uint8_t *bd_addr, const char *number);
  void (*current_calls_cb)(const uint8_t *bd_addr, int index, int dir, int state, int mpty, const char *number);
  void (*volume_change_cb)(const uint8_t *bd_addr, int type, int volume);
  void (*cmd_complete_cb)(const uint8_t *bd_addr, int type, int cme, int cmd);
  void (*subscriber_info_cb)(const uint8_t *bd_addr, const char *number, int service);
  void (*in_band_ring_tone_cb)(const uint8_t *bd_addr, int provided);
  void (*last_voice_tag_number_callback)(const uint8_t *bd_addr, const char *number);
  void (*ring_indication_cb)(const uint8_t *bd_addr);
  void (*set_xapl_cmd_cb)(const uint8_t *bd_addr, int value);
  void (*manufacturer_id_cmd_cb)(const uint8_t *bd_addr, const char *text);
  void (*manufacturer_model_id_cmd_cb)(const uint8_t *bd_addr, const char *text);
  void (*v460_indication_cb)(const uint8_t *bd_addr, int id, const char *text);
  void (*get_dev_imei_cmd_cb)(const uint8_t *bd_addr, const char *text);
} bt_handsfree_unit_callbacks_t;

typedef struct {
  size_t size;  // sizeof(bt_handsfree_unit_interface_t)
  int (*init)(const bt_handsfree_unit_callbacks_t *callbacks, int max_devices);
  int (*connect)(const uint8_t *bd_addr);
  int (*disconnect)(const uint8_t *bd_addr);
  int (*connect_audio)(const uint8_t *bd_addr);
  int (*disconnect_audio)(const uint8_t *bd_addr);
  int (*start_voice_recognition)(const uint8_t *bd_addr);
  int (*stop_voice_recognition)(const uint8_t *bd_addr);
  int (*volume_control)(const uint8_t *bd_addr, int type, int volume);
  int (*dial)(const uint8_t *bd_addr, const char *number);
  int (*dial_memory)(const uint8_t *bd_addr, int location);
  int (*handle_call_action)(const uint8_t *bd_addr, int action, int index);
  int (*query_current_calls)(const uint8_t *bd_addr);
  int (*query_current_operator_name)(const uint8_t *bd_addr);
  int (*retrieve_subscriber_info)(const uint8_t *bd_addr);
  int (*send_dtmf)(const uint8_t *bd_addr, char code);
  int (*request_last_voice_tag_number)(const uint8_t *bd_addr);
  void (*cleanup)(void);
  int (*send_at_cmd)(const uint8_t *bd_addr, int cmd, int val1, int val2, const char *arg);
  int (*disable_nrec)(const uint8_t *bd_addr);
  int (*set_xapl)(const uint8_t *bd_addr, const char *text);
  int (*set_aplefm)(const uint8_t *bd_addr, int value);
  int (*request_manufacturer_identification)(const uint8_t *bd_addr);
  int (*request_manufacturer_model_identification)(const uint8_t *bd_addr);
  int (*request_imei_number)(const uint8_t *bd_addr);
} bt_handsfree_unit_interface_t;

#ifdef __cplusplus
}
#endif
