// The HID device role's application layer (module 20): one application
// record, one host. The requests post messages to the stack task; the
// events come back through the callback given at enable, on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events to the user's callback.
#define BTA_HD_ENABLE_EVT 0
#define BTA_HD_DISABLE_EVT 1
#define BTA_HD_REGISTER_APP_EVT 2
#define BTA_HD_UNREGISTER_APP_EVT 3
#define BTA_HD_OPEN_EVT 4
#define BTA_HD_CLOSE_EVT 5
#define BTA_HD_GET_REPORT_EVT 6
#define BTA_HD_SET_REPORT_EVT 7
#define BTA_HD_SET_PROTOCOL_EVT 8
#define BTA_HD_INTR_DATA_EVT 9
#define BTA_HD_VC_UNPLUG_EVT 10
#define BTA_HD_API_ERR_EVT 99  // named for the HAL's texts, never raised
typedef uint16_t tBTA_HD_EVT;

#define BTA_HD_OK 0
#define BTA_HD_ERROR 1
typedef uint8_t tBTA_HD_STATUS;

#define BTA_HD_APP_NAME_LEN 50
#define BTA_HD_APP_DESCRIPTION_LEN 50
#define BTA_HD_APP_PROVIDER_LEN 50
#define BTA_HD_APP_DESCRIPTOR_LEN 2048
#define BTA_HD_REPORT_LEN 64

// Protocol values of the set-protocol event.
#define BTA_HD_PROTOCOL_BOOT_MODE 0
#define BTA_HD_PROTOCOL_REPORT_MODE 1

// The application's description, as given to BTA_HdRegisterApp (the texts
// are NUL-terminated, or NULL when absent).
typedef struct {
  const char *p_name;
  const char *p_description;
  const char *p_provider;
  uint8_t subclass;
  uint16_t descriptor_len;
  const uint8_t *p_descriptor;
} tBTA_HD_APP_INFO;

typedef struct {
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t access_latency;
  uint32_t delay_variation;
} tBTA_HD_QOS_INFO;

// A report to send: control channel unless use_intr.
typedef struct {
  bool use_intr;
  uint8_t type;
  uint8_t id;
  uint16_t len;
  const uint8_t *p_data;
} tBTA_HD_REPORT;

/* ---- Event data ---- */

typedef struct {
  tBTA_HD_STATUS status;
  bool in_use;  // the protocol already has a plugged host
  BD_ADDR bda;
} tBTA_HD_REG_STATUS;

typedef struct {
  BD_ADDR bda;
  tBTA_HD_STATUS status;
} tBTA_HD_CONN;

typedef struct {
  uint8_t report_type;
  uint8_t report_id;
  uint16_t buffer_size;
} tBTA_HD_GET_REPORT;

typedef struct {
  uint8_t report_type;
  uint8_t report_id;
  uint16_t len;
  uint8_t *p_data;
} tBTA_HD_SET_REPORT;

typedef struct {
  uint8_t report_id;
  uint16_t len;
  uint8_t *p_data;
} tBTA_HD_INTR_DATA;

typedef union {
  tBTA_HD_STATUS status;
  tBTA_HD_REG_STATUS reg_status;
  tBTA_HD_CONN conn;
  tBTA_HD_GET_REPORT get_report;
  tBTA_HD_SET_REPORT set_report;
  uint8_t set_protocol;
  tBTA_HD_INTR_DATA intr_data;
} tBTA_HD;

// (event, data); the data is valid during the call only.
typedef void(tBTA_HD_CBACK)(tBTA_HD_EVT event, tBTA_HD *p_data);

void BTA_HdEnable(tBTA_HD_CBACK *p_cback);
void BTA_HdDisable(void);
void BTA_HdRegisterApp(const tBTA_HD_APP_INFO *p_app_info, const tBTA_HD_QOS_INFO *p_in_qos,
                       const tBTA_HD_QOS_INFO *p_out_qos);
void BTA_HdUnregisterApp(void);
void BTA_HdConnect(void);
void BTA_HdDisconnect(void);
void BTA_HdAddDevice(const BD_ADDR bd_addr);
void BTA_HdRemoveDevice(const BD_ADDR bd_addr);
void BTA_HdSendReport(const tBTA_HD_REPORT *p_report);
void BTA_HdReportError(uint8_t error);
void BTA_HdVirtualCableUnplug(void);

#ifdef __cplusplus
}
#endif
