// The audio gateway's API: the phone side of the Headset and Hands-Free
// profiles for up to two headsets or hands-free units at once. The calls
// post messages to the stack task; the events reach the callback given at
// enable, on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bta_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTA_AG_NUM_SCB 2           // service links
#define BTA_AG_NUM_IDX 2           // services: 0 Headset, 1 Hands-Free
#define BTA_AG_HANDLE_ALL 0xFFFF   // BTA_AgResult: every link with a service-level connection
#define BTA_AG_AT_MAX_LEN 512      // text of an event or a result, without its NUL
#define BTA_AG_SERVICE_NAME_LEN 35 // a registration's service name, without its NUL

// Services.
#define BTA_AG_HSP_SERVICE_MASK 0x00000020u
#define BTA_AG_HFP_SERVICE_MASK 0x00000040u

// Parse modes of BTA_AgEnable.
typedef uint8_t tBTA_AG_PARSE_MODE;
#define BTA_AG_PARSE 0     // AT commands parsed here
#define BTA_AG_PASS_THROUGH 1  // received data to the data call-outs; the application declares the SLC

// Gateway features (the registration's value).
typedef uint32_t tBTA_AG_FEAT;
#define BTA_AG_FEAT_3WAY 0x00000001u    // three-way calling
#define BTA_AG_FEAT_ECNR 0x00000002u    // echo cancelling and noise reduction
#define BTA_AG_FEAT_VREC 0x00000004u    // voice recognition
#define BTA_AG_FEAT_INBAND 0x00000008u  // in-band ring tone
#define BTA_AG_FEAT_VTAG 0x00000010u    // a number attached to a voice tag
#define BTA_AG_FEAT_REJECT 0x00000020u  // may reject a call
#define BTA_AG_FEAT_ECS 0x00000040u     // enhanced call status
#define BTA_AG_FEAT_ECC 0x00000080u     // enhanced call control
#define BTA_AG_FEAT_EXTERR 0x00000100u  // extended error codes
#define BTA_AG_FEAT_VOIP 0x00000400u    // the dial prefix V
#define BTA_AG_FEAT_BTRH 0x00010000u    // response and hold
#define BTA_AG_FEAT_UNAT 0x00020000u    // unrecognised AT commands go to the application
#define BTA_AG_FEAT_NOSCO 0x00040000u   // the gateway never opens or closes SCO

// Peer (hands-free unit) features.
typedef uint16_t tBTA_AG_PEER_FEAT;
#define BTA_AG_PEER_FEAT_ECNR 0x0001
#define BTA_AG_PEER_FEAT_3WAY 0x0002
#define BTA_AG_PEER_FEAT_CLI 0x0004
#define BTA_AG_PEER_FEAT_VREC 0x0008
#define BTA_AG_PEER_FEAT_VOL 0x0010  // remote volume control
#define BTA_AG_PEER_FEAT_ECS 0x0020
#define BTA_AG_PEER_FEAT_ECC 0x0040
#define BTA_AG_PEER_FEAT_CODEC 0x0080
#define BTA_AG_PEER_FEAT_VOIP 0x0100

// Result codes of BTA_AgResult.
typedef uint8_t tBTA_AG_RES;
#define BTA_AG_SPK_RES 0
#define BTA_AG_MIC_RES 1
#define BTA_AG_INBAND_RING_RES 2
#define BTA_AG_CIND_RES 3
#define BTA_AG_BINP_RES 4
#define BTA_AG_IND_RES 5
#define BTA_AG_BVRA_RES 6
#define BTA_AG_CNUM_RES 7
#define BTA_AG_BTRH_RES 8
#define BTA_AG_CLCC_RES 9
#define BTA_AG_COPS_RES 10
#define BTA_AG_IN_CALL_RES 11
#define BTA_AG_IN_CALL_CONN_RES 12
#define BTA_AG_CALL_WAIT_RES 13
#define BTA_AG_OUT_CALL_ORIG_RES 14
#define BTA_AG_OUT_CALL_ALERT_RES 15
#define BTA_AG_OUT_CALL_CONN_RES 16
#define BTA_AG_CALL_CANCEL_RES 17
#define BTA_AG_END_CALL_RES 18
#define BTA_AG_IN_CALL_HELD_RES 19
#define BTA_AG_UNAT_RES 20
#define BTA_AG_NUM_RES 21

// Indicators (1-based, in the order of the indicator description).
#define BTA_AG_IND_CALL 1
#define BTA_AG_IND_CALLSETUP 2
#define BTA_AG_IND_SERVICE 3
#define BTA_AG_IND_SIGNAL 4
#define BTA_AG_IND_ROAM 5
#define BTA_AG_IND_BATTCHG 6
#define BTA_AG_IND_CALLHELD 7

// OK flags of a result.
#define BTA_AG_OK_NONE 0
#define BTA_AG_OK_DONE 1   // "OK" after the result
#define BTA_AG_OK_ERROR 2  // an error with the error code instead

// Extended error codes ("+CME ERROR").
#define BTA_AG_ERR_OP_NOT_SUPPORTED 4
#define BTA_AG_ERR_INVALID_INDEX 21
#define BTA_AG_ERR_INV_CHAR_IN_TSTR 25
#define BTA_AG_ERR_INV_CHAR_IN_DSTR 27

typedef struct {
  uint16_t id;
  uint16_t value;
} tBTA_AG_IND;

// The payload of BTA_AgResult.
typedef struct {
  char str[BTA_AG_AT_MAX_LEN + 1];
  tBTA_AG_IND ind;
  uint16_t num;
  uint16_t audio_handle;
  uint16_t errcode;
  uint8_t ok_flag;
  uint8_t state;  // in-band ring or voice recognition on/off
} tBTA_AG_RES_DATA;

// Events to the application.
typedef uint8_t tBTA_AG_EVT;
#define BTA_AG_ENABLE_EVT 0
#define BTA_AG_REGISTER_EVT 1
#define BTA_AG_OPEN_EVT 2
#define BTA_AG_CLOSE_EVT 3
#define BTA_AG_CONN_EVT 4
#define BTA_AG_AUDIO_OPEN_EVT 5
#define BTA_AG_AUDIO_CLOSE_EVT 6
#define BTA_AG_SPK_EVT 7
#define BTA_AG_MIC_EVT 8
#define BTA_AG_AT_CKPD_EVT 9
#define BTA_AG_AT_A_EVT 10
#define BTA_AG_AT_D_EVT 11
#define BTA_AG_AT_CHLD_EVT 12
#define BTA_AG_AT_CHUP_EVT 13
#define BTA_AG_AT_CIND_EVT 14
#define BTA_AG_AT_VTS_EVT 15
#define BTA_AG_AT_BINP_EVT 16
#define BTA_AG_AT_BLDN_EVT 17
#define BTA_AG_AT_BVRA_EVT 18
#define BTA_AG_AT_NREC_EVT 19
#define BTA_AG_AT_CNUM_EVT 20
#define BTA_AG_AT_BTRH_EVT 21
#define BTA_AG_AT_CLCC_EVT 22
#define BTA_AG_AT_COPS_EVT 23
#define BTA_AG_AT_UNAT_EVT 24
#define BTA_AG_AT_CBC_EVT 25
#define BTA_AG_AT_BAC_EVT 26
#define BTA_AG_AT_BCS_EVT 27
#define BTA_AG_DISABLE_EVT 30

// OPEN_EVT statuses (REGISTER_EVT: 0, or 3 when no link is free).
#define BTA_AG_SUCCESS 0
#define BTA_AG_FAIL_SDP 1
#define BTA_AG_FAIL_RFCOMM 2
#define BTA_AG_FAIL_RESOURCES 3

typedef struct {
  uint16_t handle;
  uint8_t app_id;
} tBTA_AG_HDR;

typedef struct {
  tBTA_AG_HDR hdr;
  tBTA_STATUS status;
} tBTA_AG_REGISTER;

typedef struct {
  tBTA_AG_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_ID service_id;
  tBTA_STATUS status;
} tBTA_AG_OPEN;

typedef struct {
  tBTA_AG_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_AG_CLOSE;

typedef struct {
  tBTA_AG_HDR hdr;
  tBTA_AG_PEER_FEAT peer_feat;
  BD_ADDR bd_addr;
} tBTA_AG_CONN;

// An AT event: the command's argument text and value.
typedef struct {
  tBTA_AG_HDR hdr;
  BD_ADDR bd_addr;
  char str[BTA_AG_AT_MAX_LEN + 1];
  uint16_t num;
} tBTA_AG_VAL;

typedef union {
  tBTA_AG_HDR hdr;
  tBTA_AG_REGISTER reg;
  tBTA_AG_OPEN open;
  tBTA_AG_CLOSE close;
  tBTA_AG_CONN conn;
  tBTA_AG_VAL val;
} tBTA_AG;

typedef void(tBTA_AG_CBACK)(tBTA_AG_EVT event, tBTA_AG *p_data);

// BTA_SUCCESS, or BTA_FAILURE while a link is in use.
tBTA_STATUS BTA_AgEnable(tBTA_AG_PARSE_MODE parse_mode, tBTA_AG_CBACK *p_cback);
void BTA_AgDisable(void);
// `p_service_names`: the Headset and the Hands-Free record's names (each
// cut at 35 characters; NULL or empty: none).
void BTA_AgRegister(tBTA_SERVICE_MASK services, uint16_t sec_mask, tBTA_AG_FEAT features,
                    const char *const p_service_names[BTA_AG_NUM_IDX], uint8_t app_id);
void BTA_AgDeregister(uint16_t handle);
void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint16_t sec_mask, tBTA_SERVICE_MASK services);
void BTA_AgClose(uint16_t handle);
void BTA_AgAudioOpen(uint16_t handle);
void BTA_AgAudioClose(uint16_t handle);
void BTA_AgResult(uint16_t handle, tBTA_AG_RES result, const tBTA_AG_RES_DATA *p_data);
void BTA_AgSetCodec(uint16_t handle, uint16_t codec);

#ifdef __cplusplus
}
#endif
