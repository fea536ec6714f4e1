// The HID device module's messages, control block, state machine and
// actions; all of it runs on the stack task.
#pragma once

#include "bta_hd_api.h"
#include "bta_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages: event (20 << 8) | n ---- */

enum {
  BTA_HD_API_REGISTER_APP_EVT = BTA_SYS_EVT_START(BTA_ID_HD),
  BTA_HD_API_UNREGISTER_APP_EVT,
  BTA_HD_API_CONNECT_EVT,
  BTA_HD_API_DISCONNECT_EVT,
  BTA_HD_API_ADD_DEVICE_EVT,
  BTA_HD_API_REMOVE_DEVICE_EVT,
  BTA_HD_API_SEND_REPORT_EVT,
  BTA_HD_API_REPORT_ERROR_EVT,
  BTA_HD_API_VC_UNPLUG_EVT,
  BTA_HD_INT_OPEN_EVT,
  BTA_HD_INT_CLOSE_EVT,
  BTA_HD_INT_INTR_DATA_EVT,
  BTA_HD_INT_GET_REPORT_EVT,
  BTA_HD_INT_SET_REPORT_EVT,
  BTA_HD_INT_SET_PROTOCOL_EVT,
  BTA_HD_INT_VC_UNPLUG_EVT,
  BTA_HD_INT_SUSPEND_EVT,
  BTA_HD_INT_EXIT_SUSPEND_EVT,
  BTA_HD_API_ENABLE_EVT,
  BTA_HD_API_DISABLE_EVT,
};
#define BTA_HD_NUM_EVENTS 20

// States.
#define BTA_HD_INIT_ST 0
#define BTA_HD_IDLE_ST 1
#define BTA_HD_CONN_ST 2
#define BTA_HD_TRANSIENT_TO_INIT_ST 3
#define BTA_HD_NUM_STATES 4

// The BT_HDR at the head of every message, spelt out so that the message's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_HD_HDR;
#ifdef __cplusplus
static_assert(sizeof(tBTA_HD_HDR) == sizeof(BT_HDR), "a message starts with a BT_HDR");
#endif

typedef struct {
  tBTA_HD_HDR hdr;
  tBTA_HD_CBACK *p_cback;
} tBTA_HD_API_ENABLE;

typedef struct {
  tBTA_HD_HDR hdr;
  char name[BTA_HD_APP_NAME_LEN + 1];
  char description[BTA_HD_APP_DESCRIPTION_LEN + 1];
  char provider[BTA_HD_APP_PROVIDER_LEN + 1];
  uint8_t subclass;
  uint16_t d_len;  // as given: longer than the array means not copied
  uint8_t d_data[BTA_HD_APP_DESCRIPTOR_LEN];
  tBTA_HD_QOS_INFO in_qos;
  tBTA_HD_QOS_INFO out_qos;
} tBTA_HD_REGISTER_APP;

typedef struct {
  tBTA_HD_HDR hdr;
  bool use_intr;
  uint8_t type;
  uint8_t id;
  uint16_t len;
  uint8_t data[BTA_HD_REPORT_LEN];
} tBTA_HD_SEND_REPORT;

typedef struct {
  tBTA_HD_HDR hdr;
  BD_ADDR addr;
} tBTA_HD_DEVICE_CTRL;

typedef struct {
  tBTA_HD_HDR hdr;
  uint8_t error;
} tBTA_HD_REPORT_ERR;

// A protocol event: the host, the event's value and the received buffer
// (owned by the message; freed after the action).
typedef struct {
  tBTA_HD_HDR hdr;
  BD_ADDR addr;
  uint32_t data;
  BT_HDR *p_data;
} tBTA_HD_CBACK_DATA;

typedef union {
  tBTA_HD_HDR hdr;
  tBTA_HD_API_ENABLE api_enable;
  tBTA_HD_REGISTER_APP register_app;
  tBTA_HD_SEND_REPORT send_report;
  tBTA_HD_DEVICE_CTRL device_ctrl;
  tBTA_HD_REPORT_ERR report_err;
  tBTA_HD_CBACK_DATA cback_data;
} tBTA_HD_DATA;

typedef struct {
  tBTA_HD_CBACK *p_cback;
  uint32_t sdp_handle;
  uint8_t sm_state;
  BD_ADDR bd_addr;
  uint8_t use_report_id;
  uint8_t boot_mode;
  uint8_t vc_unplug;
  uint8_t disable_w4_close;
} tBTA_HD_CB;

extern tBTA_HD_CB bta_hd_cb;
extern const tBTA_SYS_MODULE_REC bta_hd_reg;

bool bta_hd_hdl_event(BT_HDR *p_msg);
void bta_hd_sm_execute(uint16_t event, tBTA_HD_DATA *p_data);

// True when the report descriptor holds a Report ID item; never reads past
// `len`, an item cut off at the end ends the walk.
bool bta_hd_desc_has_report_id(const uint8_t *p_desc, uint16_t len);

// The protocol's callback.
void bta_hd_cback(const BD_ADDR bd_addr, uint8_t event, uint32_t data, BT_HDR *p_buf);

void bta_hd_api_enable(tBTA_HD_DATA *p_data);
void bta_hd_api_disable(void);

void bta_hd_register_act(tBTA_HD_DATA *p_data);
void bta_hd_unregister_act(tBTA_HD_DATA *p_data);
void bta_hd_unregister2_act(tBTA_HD_DATA *p_data);
void bta_hd_connect_act(tBTA_HD_DATA *p_data);
void bta_hd_disconnect_act(tBTA_HD_DATA *p_data);
void bta_hd_add_device_act(tBTA_HD_DATA *p_data);
void bta_hd_remove_device_act(tBTA_HD_DATA *p_data);
void bta_hd_send_report_act(tBTA_HD_DATA *p_data);
void bta_hd_report_error_act(tBTA_HD_DATA *p_data);
void bta_hd_vc_unplug_act(tBTA_HD_DATA *p_data);
void bta_hd_open_act(tBTA_HD_DATA *p_data);
void bta_hd_close_act(tBTA_HD_DATA *p_data);
void bta_hd_intr_data_act(tBTA_HD_DATA *p_data);
void bta_hd_get_report_act(tBTA_HD_DATA *p_data);
void bta_hd_set_report_act(tBTA_HD_DATA *p_data);
void bta_hd_set_protocol_act(tBTA_HD_DATA *p_data);
void bta_hd_vc_unplug_done_act(tBTA_HD_DATA *p_data);
void bta_hd_suspend_act(tBTA_HD_DATA *p_data);
void bta_hd_exit_suspend_act(tBTA_HD_DATA *p_data);

#ifdef __cplusplus
}
#endif
