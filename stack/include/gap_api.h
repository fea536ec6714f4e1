// The GAP layer's interface: thin calls over the link manager (scan modes,
// inquiry, remote names, class of device, pairing) and the connection
// service, which opens L2CAP channels on a PSM for a user and gives it a
// handle with read and write queues. Every call runs on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Results ----
#define GAP_SUCCESS 0
#define GAP_ERR_NOT_SUPPORTED 257
#define GAP_EOINQDB 258          // end of the inquiry database
#define GAP_ERR_BUSY 259
#define GAP_ERR_NO_CTRL_BLK 260  // no request record free
#define GAP_ERR_ILL_MODE 263
#define GAP_ERR_ILL_INQ_TIME 264
#define GAP_ERR_ILL_PARM 265
#define GAP_CMD_INITIATED 267    // the result follows through the callback
#define GAP_DEVICE_NOT_UP 268
#define GAP_BAD_BD_ADDR 269
#define GAP_ERR_BAD_HANDLE 270
#define GAP_ERR_BUF_OFFSET 271
#define GAP_ERR_BAD_STATE 272
#define GAP_NO_DATA_AVAIL 273
#define GAP_ERR_NO_BUFFER 274    // no buffer for the data
#define GAP_ERR_PROCESSING 276   // a link-manager error
#define GAP_ERR_TIMEOUT 277

// ---- Events ----
// Of the user callback of a request (tGAP_CALLBACK): the request's kind.
#define GAP_EVT_INQUIRY_RESULTS 1   // data: tGAP_INQ_RESULTS
#define GAP_EVT_INQUIRY_COMPLETE 2  // data: tGAP_INQ_CMPL
#define GAP_EVT_DISCOVERY_COMPLETE 3
#define GAP_EVT_REM_NAME_COMPLETE 4  // data: tGAP_REMOTE_DEV_NAME
#define GAP_EVT_FIND_ADDR_COMPLETE 5  // data: tGAP_FINDADDR_RESULTS

// Of a connection's callback (tGAP_CONN_CALLBACK).
#define GAP_EVT_CONN_OPENED 0x0100
#define GAP_EVT_CONN_CLOSED 0x0101
#define GAP_EVT_CONN_DATA_AVAIL 0x0102
#define GAP_EVT_CONN_CONGESTED 0x0103
#define GAP_EVT_CONN_UNCONGESTED 0x0104

#define GAP_MAX_CONNECTIONS 30
#define GAP_INVALID_HANDLE 0xFFFF
// Room an outgoing buffer of GAP_ConnBTWrite must leave before its data.
#define GAP_MIN_BUF_OFFSET 13

// The commands of GAP_SetDeviceClass.
#define GAP_SET_COD_MAJOR_MINOR 0x01
#define GAP_SET_COD_SERVICE_CLASS 0x02
#define GAP_CLR_COD_SERVICE_CLASS 0x04
#define GAP_SET_COD_ALL 0x08   // major and minor replaced, service bits added
#define GAP_INIT_COD 0x0A      // all three replaced

// Scan and pairing modes.
#define GAP_NON_DISCOVERABLE BTM_NON_DISCOVERABLE
#define GAP_LIMITED_DISCOVERABLE BTM_LIMITED_DISCOVERABLE
#define GAP_GENERAL_DISCOVERABLE BTM_GENERAL_DISCOVERABLE
#define GAP_NON_CONNECTABLE BTM_NON_CONNECTABLE
#define GAP_CONNECTABLE BTM_CONNECTABLE
#define GAP_NON_PAIRABLE 0
#define GAP_PAIRABLE 1

#define GAP_INQ_MAX_DURATION 48

typedef tBTM_INQ_PARMS tGAP_INQ_PARMS;
typedef tBTM_INQ_RESULTS tGAP_INQ_RESULTS;
typedef tBTM_REMOTE_DEV_NAME tGAP_REMOTE_DEV_NAME;  // status converted to a GAP result

// A request's completion and the inquiry responses: (event, its record).
typedef void(tGAP_CALLBACK)(uint16_t event, void *p_data);
// A connection's events: (handle, GAP_EVT_CONN_*).
typedef void(tGAP_CONN_CALLBACK)(uint16_t gap_handle, uint16_t event);

typedef struct {
  uint16_t status;  // 0, or GAP_ERR_PROCESSING when the inquiry failed
  uint8_t num_results;
} tGAP_INQ_CMPL;

typedef struct {
  uint16_t status;
  BD_ADDR bd_addr;          // of the device found
  BT_DEVICE_NAME devname;   // the name looked for
} tGAP_FINDADDR_RESULTS;

// A class of device, split.
typedef struct {
  uint8_t minor;     // bits 7-2
  uint8_t major;     // bits 4-0
  uint16_t service;  // bits 15-5
} tGAP_COD;

// Sets the GAP trace level and returns it; 255 only reads it.
uint8_t GAP_SetTraceLevel(uint8_t new_level);

// Clears GAP's control block and sets its defaults.
void GAP_Init(void);

// ---- The link manager's services ----
uint16_t GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval);
uint16_t GAP_ReadDiscoverableMode(uint16_t *duration, uint16_t *interval);
uint16_t GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval);
uint16_t GAP_ReadConnectableMode(uint16_t *duration, uint16_t *interval);
uint16_t GAP_SetPairableMode(uint16_t mode, bool connect_only_paired);
void GAP_SetSecurityMode(uint8_t sec_mode);
tBTM_RESULT GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t *p_pin, const uint32_t *trusted_mask);
bool GAP_SecRegister(const tBTM_SEC_APP_CBACKS *p_cb_info);
void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t *p_pin,
                const uint32_t *trusted_mask);
void GAP_AuthorizeRsp(const BD_ADDR bd_addr, uint8_t res, const uint32_t *trusted_mask);

// Responses come to p_results_cb (GAP_EVT_INQUIRY_RESULTS), the end to
// p_cmpl_cb (GAP_EVT_INQUIRY_COMPLETE).
uint16_t GAP_StartInquiry(const tGAP_INQ_PARMS *p_inq_parms, tGAP_CALLBACK *p_results_cb, tGAP_CALLBACK *p_cmpl_cb);
uint16_t GAP_StartPeriodicInquiry(const tGAP_INQ_PARMS *p_inq_parms, uint16_t min_time, uint16_t max_time,
                                  tGAP_CALLBACK *p_results_cb);
uint16_t GAP_CancelInquiry(void);
uint16_t GAP_CancelPeriodicInquiry(void);
// The responses of the latest inquiry, in turn.
uint16_t GAP_GetFirstInquiryResult(tGAP_INQ_RESULTS *p_results);
uint16_t GAP_GetNextInquiryResult(tGAP_INQ_RESULTS *p_results);
uint16_t GAP_GetRemoteDeviceName(const BD_ADDR addr, tGAP_CALLBACK *callback);
// Inquires, then reads the names of the devices found until one starts with
// `devname`; the end comes to p_addr_cb (GAP_EVT_FIND_ADDR_COMPLETE).
// bd_addr is not written.
uint16_t GAP_FindAddrByName(const char *devname, const tGAP_INQ_PARMS *p_inq_parms, tGAP_CALLBACK *p_addr_cb,
                            BD_ADDR bd_addr);
uint16_t GAP_ReadLocalDeviceInfo(void);
uint16_t GAP_SetDeviceClass(const tGAP_COD *p_cod, uint8_t cmd);
uint16_t GAP_ReadDeviceClass(tGAP_COD *p_cod);

// ---- Connections ----
// A server listens for one channel on the PSM (from p_rem_bda only, unless
// it is missing or FF:FF:FF:FF:FF:FF); a client connects to p_rem_bda.
// p_cfg (may be NULL) is our configuration; its FCR option asks for that
// mode. The handle, or GAP_INVALID_HANDLE.
uint16_t GAP_ConnOpen(const char *p_serv_name, uint8_t service_id, bool is_server, const BD_ADDR p_rem_bda,
                      uint16_t psm, const tL2CAP_CHNL_CFG *p_cfg, uint16_t security, uint8_t chan_mode_mask,
                      tGAP_CONN_CALLBACK *p_cb);
uint16_t GAP_ConnClose(uint16_t gap_handle);
// Copies up to max_len queued bytes to p_data (NULL discards them).
uint16_t GAP_ConnReadData(uint16_t gap_handle, uint8_t *p_data, uint16_t max_len, uint16_t *p_len);
// Hands over the first queued buffer; the caller frees it.
uint16_t GAP_ConnBTRead(uint16_t gap_handle, BT_HDR **pp_buf);
// Queues the data in buffers of at most the peer's MTU and sends what the
// channel takes; *p_len is what was queued.
uint16_t GAP_ConnWriteData(uint16_t gap_handle, const uint8_t *p_data, uint16_t max_len, uint16_t *p_len);
// Takes the buffer in every case (freed when refused).
uint16_t GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR *p_buf);
uint16_t GAP_GetRxQueueCnt(uint16_t handle, uint32_t *p_rx_queue_count);
uint16_t GAP_ConnReconfig(uint16_t gap_handle, const tL2CAP_CHNL_CFG *p_cfg);
uint16_t GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout);
// The peer of a record past listening, else NULL.
uint8_t *GAP_ConnGetRemoteAddr(uint16_t gap_handle);
uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle);
uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle);

#ifdef __cplusplus
}
#endif
