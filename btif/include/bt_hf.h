// The audio gateway's HAL interface ("handsfree"): the phone's side of the
// Headset and Hands-Free profiles for up to two units at once. The
// product's call state, indicators and answers become gateway results;
// the gateway's events come back, on the BTIF task, through the product's
// callback table, each with the unit's address last.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Connection states of connection_state_cb (the unit's record).
#define BTHF_CONNECTION_STATE_DISCONNECTED 0
#define BTHF_CONNECTION_STATE_CONNECTING 1
#define BTHF_CONNECTION_STATE_CONNECTED 2  // RFCOMM up
#define BTHF_CONNECTION_STATE_SLC_CONNECTED 3
#define BTHF_CONNECTION_STATE_DISCONNECTING 4

// Audio states of audio_state_cb.
#define BTHF_AUDIO_STATE_DISCONNECTED 0
#define BTHF_AUDIO_STATE_CONNECTING 1
#define BTHF_AUDIO_STATE_CONNECTED 2

// Voice recognition states of vr_cmd_cb.
#define BTHF_VR_STATE_STOPPED 0
#define BTHF_VR_STATE_STARTED 1

// Volume types of volume_control and volume_cmd_cb.
#define BTHF_VOLUME_TYPE_SPK 0
#define BTHF_VOLUME_TYPE_MIC 1

// Noise reduction of nrec_cmd_cb.
#define BTHF_NREC_STOP 0
#define BTHF_NREC_START 1

// Wide-band speech of wbs_cb and configure_wbs.
#define BTHF_WBS_NONE 0
#define BTHF_WBS_NO 1
#define BTHF_WBS_YES 2

// at_response's response.
#define BTHF_AT_RESPONSE_ERROR 0
#define BTHF_AT_RESPONSE_OK 1

// The phone's call setup states (phone_state_change, cind_response).
#define BTHF_CALL_STATE_ACTIVE 0
#define BTHF_CALL_STATE_HELD 1
#define BTHF_CALL_STATE_DIALING 2
#define BTHF_CALL_STATE_ALERTING 3
#define BTHF_CALL_STATE_INCOMING 4
#define BTHF_CALL_STATE_WAITING 5
#define BTHF_CALL_STATE_IDLE 6

// Network state and service type of device_status_notification.
#define BTHF_NETWORK_STATE_NOT_AVAILABLE 0
#define BTHF_NETWORK_STATE_AVAILABLE 1
#define BTHF_SERVICE_TYPE_HOME 0
#define BTHF_SERVICE_TYPE_ROAMING 1

// clcc_response's direction, state, mode and multiparty.
#define BTHF_CALL_DIRECTION_OUTGOING 0
#define BTHF_CALL_DIRECTION_INCOMING 1
#define BTHF_CALL_MODE_VOICE 0
#define BTHF_CALL_MPTY_TYPE_SINGLE 0
#define BTHF_CALL_MPTY_TYPE_MULTI 1
#define BTHF_CALL_ADDRTYPE_UNKNOWN 0x81
#define BTHF_CALL_ADDRTYPE_INTERNATIONAL 0x91

// Results of the interface's slots.
#define BTHF_OK 0
#define BTHF_FAIL 1         // no record for the address, or not connected
#define BTHF_NOT_READY 2    // not initialised, or no service-level connection
#define BTHF_BUSY 4         // no free record, or connected already
#define BTHF_UNSUPPORTED 6  // the unit lacks the feature

// The product's table; every slot takes the unit's address last.
typedef struct {
  size_t size;  // sizeof(bt_audio_gateway_callbacks_t)
  void (*connection_state_cb)(int state, const uint8_t *bd_addr);
  void (*audio_state_cb)(int state, const uint8_t *bd_addr);
  void (*vr_cmd_cb)(int state, const uint8_t *bd_addr);
  void (*answer_call_cmd_cb)(const uint8_t *bd_addr);
  void (*hangup_call_cmd_cb)(const uint8_t *bd_addr);
  void (*volume_cmd_cb)(int type, int volume, const uint8_t *bd_addr);
  void (*dial_call_cmd_cb)(const char *number, const uint8_t *bd_addr);  // NULL: redial the last number
  void (*dtmf_cmd_cb)(char tone, const uint8_t *bd_addr);
  void (*nrec_cmd_cb)(int nrec, const uint8_t *bd_addr);
  void (*wbs_cb)(int wbs, const uint8_t *bd_addr);
  void (*chld_cmd_cb)(int chld, const uint8_t *bd_addr);
  void (*cnum_cmd_cb)(const uint8_t *bd_addr);
  void (*cind_cmd_cb)(const uint8_t *bd_addr);
  void (*cops_cmd_cb)(const uint8_t *bd_addr);
  void (*clcc_cmd_cb)(const uint8_t *bd_addr);
  void (*unknown_at_cmd_cb)(const char *at_string, const uint8_t *bd_addr);
  void (*key_pressed_cmd_cb)(const uint8_t *bd_addr);
} bt_audio_gateway_callbacks_t;

typedef struct {
  size_t size;  // sizeof(bt_audio_gateway_interface_t)
  int (*init)(const bt_audio_gateway_callbacks_t *callbacks, int max_hf_clients);
  int (*connect)(const uint8_t *bd_addr);
  int (*disconnect)(const uint8_t *bd_addr);
  int (*connect_audio)(const uint8_t *bd_addr);
  int (*disconnect_audio)(const uint8_t *bd_addr);
  int (*start_voice_recognition)(const uint8_t *bd_addr);
  int (*stop_voice_recognition)(const uint8_t *bd_addr);
  int (*volume_control)(int type, int volume, const uint8_t *bd_addr);
  int (*device_status_notification)(int ntk_state, int svc_type, int signal, int batt_chg);
  int (*cops_response)(const char *cops, const uint8_t *bd_addr);
  int (*cind_response)(int svc, int num_active, int num_held, int call_setup_state, int signal, int roam,
                       int batt_chg, const uint8_t *bd_addr);
  int (*formatted_at_response)(const char *rsp, const uint8_t *bd_addr);
  int (*at_response)(int response_code, int error_code, const uint8_t *bd_addr);
  int (*clcc_response)(int index, int dir, int state, int mode, int mpty, const char *number, int type,
                       const uint8_t *bd_addr);
  int (*phone_state_change)(int num_active, int num_held, int call_setup_state, const char *number, int type);
  void (*cleanup)(void);
  int (*configure_wbs)(const uint8_t *bd_addr, int config);
} bt_audio_gateway_interface_t;

// The AVRCP HAL asks whether a call ended within the last 5 seconds.
bool btif_hf_call_terminated_recently(void);
// The service-level-connected record connected last, -1 when none.
int btif_hf_latest_connected_idx(void);

#ifdef __cplusplus
}
#endif
