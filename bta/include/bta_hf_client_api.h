// The hands-free unit's application-layer interface: enable and disable
// (direct calls), the requests that post to the stack task, and the events
// and their records that the one event callback receives on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Texts of the event records (each with its NUL) ---- */

#define BTA_HF_CLIENT_NUMBER_LEN 32
#define BTA_HF_CLIENT_OPERATOR_NAME_LEN 16
#define BTA_HF_CLIENT_CGMI_LEN 255
#define BTA_HF_CLIENT_CGMM_LEN 255
#define BTA_HF_CLIENT_CGSN_LEN 31
#define BTA_HF_CLIENT_V460_LEN 11

// Longest text of a BTA_HfClientSendAT request; longer ones are cut.
#define BTA_HF_CLIENT_AT_TEXT_LEN 32

// The most phones the unit serves at once.
#define BTA_HF_CLIENT_MAX_DEVICES 10

/* ---- Events of the callback ---- */

typedef uint8_t tBTA_HF_CLIENT_EVT;
#define BTA_HF_CLIENT_ENABLE_EVT 0  // raised with a null record
#define BTA_HF_CLIENT_REGISTER_EVT 1
#define BTA_HF_CLIENT_OPEN_EVT 2
#define BTA_HF_CLIENT_CLOSE_EVT 3
#define BTA_HF_CLIENT_CONN_EVT 4
#define BTA_HF_CLIENT_AUDIO_OPEN_EVT 5
#define BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT 6
#define BTA_HF_CLIENT_AUDIO_CLOSE_EVT 7
#define BTA_HF_CLIENT_SPK_EVT 8
#define BTA_HF_CLIENT_MIC_EVT 9
#define BTA_HF_CLIENT_IND_EVT 10
#define BTA_HF_CLIENT_VOICE_REC_EVT 11
#define BTA_HF_CLIENT_OPERATOR_NAME_EVT 12
#define BTA_HF_CLIENT_CLIP_EVT 13
#define BTA_HF_CLIENT_CCWA_EVT 14
#define BTA_HF_CLIENT_AT_RESULT_EVT 15
#define BTA_HF_CLIENT_CLCC_EVT 16
#define BTA_HF_CLIENT_CNUM_EVT 17
#define BTA_HF_CLIENT_BTRH_EVT 18
#define BTA_HF_CLIENT_BSIR_EVT 19
#define BTA_HF_CLIENT_BINP_EVT 20
#define BTA_HF_CLIENT_RING_INDICATION 21
#define BTA_HF_CLIENT_XAPL 22
#define BTA_HF_CLIENT_CGMI_EVT 23
#define BTA_HF_CLIENT_CGMM_EVT 24
#define BTA_HF_CLIENT_CGSN_EVT 25
#define BTA_HF_CLIENT_DISABLE_EVT 30  // per device whose connection closes while disabling
#define BTA_HF_CLIENT_V460_EVT 31

// Status of BTA_HF_CLIENT_OPEN_EVT.
#define BTA_HF_CLIENT_SUCCESS 0
#define BTA_HF_CLIENT_FAIL_SDP_PAGE 1  // the phone could not be paged for its record
#define BTA_HF_CLIENT_FAIL_SDP 3
#define BTA_HF_CLIENT_FAIL_RFCOMM 4

// Reasons of BTA_HF_CLIENT_CLOSE_EVT.
#define BTA_HF_CLIENT_CLOSE_LINK_UP 0     // the connection went, the ACL link stays
#define BTA_HF_CLIENT_CLOSE_AUTH_FAIL 2   // the link went on an authentication failure
#define BTA_HF_CLIENT_CLOSE_LOCAL 6       // this side closed the port
#define BTA_HF_CLIENT_CLOSE_LINK_LOSS 7   // the link timed out
#define BTA_HF_CLIENT_CLOSE_REMOTE 8      // the link went for another reason

// AT command ids: the current command of a device, and the id an AT result
// reports.
typedef uint8_t tBTA_HF_CLIENT_AT_ID;
// AT result types: 0 OK, 1 ERROR, 2 NO CARRIER, 3 BUSY, 4 NO ANSWER (also a
// response timeout), 5 DELAYED, 6 BLACKLISTED, 7 +CME ERROR.
typedef uint8_t tBTA_HF_CLIENT_AT_RESULT;

// Every record begins with the phone's address; the HAL copies the whole
// record.
typedef struct {
  BD_ADDR bd_addr;
  uint16_t handle;
  uint8_t status;  // BTA_HF_CLIENT_SUCCESS or a failure
} tBTA_HF_CLIENT_OPEN;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t reason;  // BTA_HF_CLIENT_CLOSE_*
} tBTA_HF_CLIENT_CLOSE;

typedef struct {
  BD_ADDR bd_addr;
  uint16_t peer_feat;
  uint16_t chld_feat;
} tBTA_HF_CLIENT_CONN;

typedef struct {
  BD_ADDR bd_addr;
  uint16_t value;
} tBTA_HF_CLIENT_VAL;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t type;  // 0 to 6
  uint16_t value;
} tBTA_HF_CLIENT_IND;

typedef struct {
  BD_ADDR bd_addr;
  char name[BTA_HF_CLIENT_OPERATOR_NAME_LEN + 1];
} tBTA_HF_CLIENT_OPERATOR_NAME;

typedef struct {
  BD_ADDR bd_addr;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1];
} tBTA_HF_CLIENT_NUMBER;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_HF_CLIENT_AT_RESULT type;
  uint16_t cme;
  tBTA_HF_CLIENT_AT_ID cmd;
} tBTA_HF_CLIENT_AT_RESULT_REC;

typedef struct {
  BD_ADDR bd_addr;
  uint32_t idx;
  uint8_t inc;  // direction
  uint8_t status;
  uint8_t mpty;
  uint8_t number_present;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1];
} tBTA_HF_CLIENT_CLCC;

typedef struct {
  BD_ADDR bd_addr;
  uint16_t service;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1];
} tBTA_HF_CLIENT_CNUM;

typedef struct {
  BD_ADDR bd_addr;
  char text[BTA_HF_CLIENT_CGMI_LEN + 1];
} tBTA_HF_CLIENT_CGMI;

typedef struct {
  BD_ADDR bd_addr;
  char text[BTA_HF_CLIENT_CGMM_LEN + 1];
} tBTA_HF_CLIENT_CGMM;

typedef struct {
  BD_ADDR bd_addr;
  char text[BTA_HF_CLIENT_CGSN_LEN + 1];
} tBTA_HF_CLIENT_CGSN;

typedef struct {
  BD_ADDR bd_addr;
  uint32_t id;
  char text[BTA_HF_CLIENT_V460_LEN + 1];
} tBTA_HF_CLIENT_V460;

typedef union {
  BD_ADDR bd_addr;
  tBTA_HF_CLIENT_OPEN open;
  tBTA_HF_CLIENT_CLOSE close;
  tBTA_HF_CLIENT_CONN conn;
  tBTA_HF_CLIENT_VAL val;  // SPK, MIC, VOICE_REC, BTRH, BSIR, RING, XAPL
  tBTA_HF_CLIENT_IND ind;
  tBTA_HF_CLIENT_OPERATOR_NAME operator_name;
  tBTA_HF_CLIENT_NUMBER number;  // CLIP, CCWA, BINP
  tBTA_HF_CLIENT_AT_RESULT_REC result;
  tBTA_HF_CLIENT_CLCC clcc;
  tBTA_HF_CLIENT_CNUM cnum;
  tBTA_HF_CLIENT_CGMI cgmi;
  tBTA_HF_CLIENT_CGMM cgmm;
  tBTA_HF_CLIENT_CGSN cgsn;
  tBTA_HF_CLIENT_V460 v460;
} tBTA_HF_CLIENT_EVT_REC;

// The event callback: (event, record; null for BTA_HF_CLIENT_ENABLE_EVT).
// Stack task, except the enable event, which comes on the caller of enable.
typedef void(tBTA_HF_CLIENT_CBACK)(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data);

/* ---- Requests ---- */

// Commands of BTA_HfClientSendAT.
typedef uint8_t tBTA_HF_CLIENT_API_CMD;
#define BTA_HF_CLIENT_AT_CMD_VTS 0
#define BTA_HF_CLIENT_AT_CMD_BTRH 1
#define BTA_HF_CLIENT_AT_CMD_CHUP 2
#define BTA_HF_CLIENT_AT_CMD_CHLD 3
#define BTA_HF_CLIENT_AT_CMD_BCC 4
#define BTA_HF_CLIENT_AT_CMD_CNUM 5
#define BTA_HF_CLIENT_AT_CMD_ATA 6
#define BTA_HF_CLIENT_AT_CMD_COPS 7
#define BTA_HF_CLIENT_AT_CMD_ATD 8
#define BTA_HF_CLIENT_AT_CMD_VGM 9
#define BTA_HF_CLIENT_AT_CMD_VGS 10
#define BTA_HF_CLIENT_AT_CMD_BVRA 11
#define BTA_HF_CLIENT_AT_CMD_CLCC 12
#define BTA_HF_CLIENT_AT_CMD_BINP 13
#define BTA_HF_CLIENT_AT_CMD_BLDN 14
#define BTA_HF_CLIENT_AT_CMD_NREC 15
#define BTA_HF_CLIENT_AT_CMD_XAPL 16
#define BTA_HF_CLIENT_AT_CMD_APLEFM 17
#define BTA_HF_CLIENT_AT_CMD_CGMI 18
#define BTA_HF_CLIENT_AT_CMD_CGMM 19
#define BTA_HF_CLIENT_AT_CMD_CGSN 20

// Registers the module, creates the local record and the server port and
// raises BTA_HF_CLIENT_ENABLE_EVT: 0, or 1 when it is enabled already
// (nothing changes). `max_devices` outside 1..10 is taken as the nearest
// bound. A direct call, made on the stack task or the BTIF task.
int BTA_HfClientEnable(tBTA_HF_CLIENT_CBACK *p_cback, uint8_t sec_mask, uint32_t features, const char *p_service_name,
                       int max_devices);
// Removes the record and the server, ends every device's search and
// connection, and deregisters the module. A direct call, as enable.
void BTA_HfClientDisable(void);
// Takes a device block for the phone and asks for the connection: 0 with
// its handle (1..10) in *p_handle, or 4 when the phone has a block already
// or every block is taken (nothing is posted).
int BTA_HfClientOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint16_t *p_handle);
void BTA_HfClientClose(uint16_t handle);
void BTA_HfClientAudioOpen(uint16_t handle);
void BTA_HfClientAudioClose(uint16_t handle);
// `p_str` may be null (empty); it is cut to BTA_HF_CLIENT_AT_TEXT_LEN.
void BTA_HfClientSendAT(uint16_t handle, tBTA_HF_CLIENT_API_CMD at, uint32_t val1, uint32_t val2, const char *p_str);

#ifdef __cplusplus
}
#endif
