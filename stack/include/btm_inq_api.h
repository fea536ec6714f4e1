// The link manager's discovery interface: inquiry and the inquiry database,
// scan modes, remote names and extended inquiry response data.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tBTM_RESULT;
typedef void(tBTM_REPLY_CB)(void *p1);

// Inquiry modes (low two bits of the request's mode) and inq_active bits.
#define BTM_GENERAL_INQUIRY 0x01
#define BTM_LIMITED_INQUIRY 0x02
#define BTM_BR_INQUIRY_MASK 0x03
#define BTM_SSP_INQUIRY_ACTIVE 0x04
#define BTM_PERIODIC_INQUIRY_ACTIVE 0x08
#define BTM_INQUIRY_ACTIVE_MASK 0x3B

// Inquiry filter types.
#define BTM_CLR_INQUIRY_FILTER 0
#define BTM_FILTER_COND_DEVICE_CLASS 1
#define BTM_FILTER_COND_BD_ADDR 2

#define BTM_INQ_MAX_DURATION 48
#define BTM_CLOCK_OFFSET_VALID 0x8000
#define BTM_INQ_DB_SIZE 40
#define BTM_INQ_RES_IGNORE_RSSI 127  // RSSI not reported
#define BTM_INQ_RESULT_STANDARD 0
#define BTM_INQ_RESULT_WITH_RSSI 1
#define BTM_INQ_RESULT_EXTENDED 2

#define BTM_EIR_SERVICE_ARRAY_SIZE 2
#define BTM_EIR_MAX_SERVICES 46
#define BTM_EIR_DATA_LEN 240

// Scan modes.
#define BTM_NON_DISCOVERABLE 0
#define BTM_LIMITED_DISCOVERABLE 1
#define BTM_GENERAL_DISCOVERABLE 2
#define BTM_NON_CONNECTABLE 0
#define BTM_CONNECTABLE 1
#define BTM_SCAN_TYPE_STANDARD 0
#define BTM_SCAN_TYPE_INTERLACED 1

// Remote name request origins and result statuses.
#define BTM_RMT_NAME_EXT 1  // an API request
#define BTM_RMT_NAME_SEC 2  // the security manager's, not tracked here
#define BTM_EXT_RMT_NAME_TIMEOUT 40

// EIR record types.
#define BTM_EIR_MORE_16BITS_UUID_TYPE 0x02
#define BTM_EIR_COMPLETE_16BITS_UUID_TYPE 0x03
#define BTM_EIR_MORE_32BITS_UUID_TYPE 0x04
#define BTM_EIR_COMPLETE_32BITS_UUID_TYPE 0x05
#define BTM_EIR_MORE_128BITS_UUID_TYPE 0x06
#define BTM_EIR_COMPLETE_128BITS_UUID_TYPE 0x07
#define BTM_EIR_SHORTENED_LOCAL_NAME_TYPE 0x08
#define BTM_EIR_COMPLETE_LOCAL_NAME_TYPE 0x09

// BTM_HasInquiryEirService results.
#define BTM_EIR_FOUND 0
#define BTM_EIR_NOT_FOUND 1
#define BTM_EIR_UNKNOWN 2

// The caller's inquiry parameters, copied at start.
typedef struct {
  uint8_t mode;             // low two bits: 1 general, 2 limited
  uint8_t duration;         // 1.28 s units, 1 to 48
  uint8_t max_resps;        // 0 unlimited; at most 40 is used
  uint8_t report_dup;       // a repeat with a stronger RSSI is reported again
  uint8_t filter_cond_type; // 0 none, 1 class of device, 2 address
  uint8_t filter_cond[6];   // class then class mask, or the address
} tBTM_INQ_PARMS;
typedef tBTM_INQ_PARMS tBTM_INQ_REQUEST;

// A device's response as handed to callers.
typedef struct {
  uint16_t clock_offset;  // bit 15 set = valid
  BD_ADDR remote_bd_addr;
  BT_DEVICE_CLASS dev_class;
  uint8_t page_scan_rep_mode;
  uint8_t page_scan_per_mode;
  uint8_t page_scan_mode;
  int8_t rssi;  // 127 = not reported
  uint32_t eir_uuid[BTM_EIR_SERVICE_ARRAY_SIZE];
  uint8_t eir_complete_list;
  uint8_t name_in_eir;
  uint8_t appl_knows_rem_name;  // the application's; cleared on each new response
} tBTM_INQ_RESULTS;
typedef tBTM_INQ_RESULTS tBTM_INQ_RESPONSE;

// Given to the completion callback.
typedef struct {
  uint8_t status;     // 0, or 10 when the inquiry failed
  uint8_t num_resp;   // new devices in this inquiry
} tBTM_INQUIRY_CMPL;
typedef tBTM_INQUIRY_CMPL tBTM_INQ_DONE;

// Given to the inquiry-power callback.
typedef struct {
  uint8_t status;      // 0 or 10
  uint8_t hci_status;
  int8_t tx_power;     // dBm
} tBTM_INQ_TXPWR_RESULTS;

// Given to the remote-name callback.
typedef struct {
  uint16_t status;  // 0 success, 9 failed or cancelled, 12 device reset
  BD_ADDR bd_addr;
  uint16_t length;
  BT_DEVICE_NAME remote_bd_name;  // NUL-terminated
} tBTM_REMOTE_DEV_NAME;
typedef tBTM_REMOTE_DEV_NAME tBTM_REMOTE_NAME_RESULT;

// Once per new or updated response; p_eir points at the 240 EIR bytes of an
// extended result, else null.
typedef void(tBTM_INQ_RESULTS_CB)(tBTM_INQ_RESULTS *p_inq_results, uint8_t *p_eir);
typedef tBTM_INQ_RESULTS_CB tBTM_INQ_RESPONSE_CB;
// added 1: an entry filled or updated; 0: cleared or reused for another device.
typedef void(tBTM_INQ_DB_CHANGE_CB)(void *p1, bool is_new);
// 0 drops the response before it reaches the database.
typedef uint8_t(tBTM_INQ_FILTER_CB)(const uint8_t *bd_addr, const uint8_t *dev_class);

// ---- Inquiry ----
tBTM_RESULT BTM_StartInquiry(const tBTM_INQ_PARMS *p_inqparms, tBTM_INQ_RESULTS_CB *p_results_cb,
                             tBTM_REPLY_CB *p_cmpl_cb);
tBTM_RESULT BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARMS *p_inqparms, uint16_t max_delay, uint16_t min_delay,
                                       tBTM_INQ_RESULTS_CB *p_results_cb);
tBTM_RESULT BTM_CancelInquiry(void);
tBTM_RESULT BTM_CancelPeriodicInquiry(void);
uint16_t BTM_IsInquiryActive(void);
tBTM_RESULT BTM_ClearInqDb(const uint8_t *p_bda);
tBTM_INQ_RESULTS *BTM_InqDbRead(const uint8_t *p_bda);
tBTM_INQ_RESULTS *BTM_InqDbFirst(void);
tBTM_INQ_RESULTS *BTM_InqDbNext(tBTM_INQ_RESULTS *p_cur);
uint16_t BTM_ReadNumInqDbEntries(void);
tBTM_INQ_RESULTS *BTM_InqFirstResult(void);
tBTM_INQ_RESULTS *BTM_InqNextResult(tBTM_INQ_RESULTS *p_cur);
tBTM_RESULT BTM_InquiryRegisterForChanges(tBTM_INQ_DB_CHANGE_CB *p_cb);
void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB *p_callback);
tBTM_RESULT BTM_ReadInquiryRspTxPower(tBTM_REPLY_CB *p_cb);
tBTM_RESULT BTM_WriteInquiryTxPower(int8_t tx_power);

// ---- Scan modes ----
uint16_t BTM_ReadDiscoverability(uint16_t *p_window, uint16_t *p_interval);
uint16_t BTM_ReadConnectability(uint16_t *p_window, uint16_t *p_interval);

// ---- Remote names ----
tBTM_RESULT BTM_ReadRemoteDeviceName(const uint8_t *remote_bda, tBTM_REPLY_CB *p_cb, uint8_t transport);
tBTM_RESULT BTM_CancelRemoteDeviceName(void);

// ---- Extended inquiry response ----
// buffer: a GKI buffer (at least HCIC_EIR_BUF_SIZE) whose data holds the EIR;
// it is handed over in every case.
tBTM_RESULT BTM_WriteEIR(BT_HDR *p_buff);
// The value of the first record of `type` within the 240 bytes at p_eir, and
// its length; null and 0 when there is none.
uint8_t *BTM_CheckEirData(uint8_t *p_eir, uint8_t type, uint8_t *p_length);
bool BTM_HasEirService(const uint32_t *p_eir_uuid, uint16_t uuid16);
uint8_t BTM_HasInquiryEirService(const tBTM_INQ_RESULTS *p_results, uint16_t uuid16);
void BTM_AddEirService(uint32_t *p_eir_uuid, uint16_t uuid16);
void BTM_RemoveEirService(uint32_t *p_eir_uuid, uint16_t uuid16);
uint8_t BTM_GetEirSupportedServices(const uint32_t *p_eir_uuid, uint8_t **p, uint8_t max_num_uuid16,
                                    uint8_t *p_num_uuid16);
uint8_t BTM_GetEirUuidList(uint8_t *p_eir, uint8_t uuid_size, uint8_t *p_num_uuid, uint8_t *p_uuid_list,
                           uint8_t max_num_uuid);

#ifdef __cplusplus
}
#endif
