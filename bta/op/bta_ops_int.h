// The object push server's messages, control block and state machine.
#pragma once

#include <stdint.h>

#include "bta_fs_ci.h"
#include "bta_opp_api.h"
#include "bta_sys.h"
#include "gki.h"
#include "obx_api.h"

enum {
  BTA_OPS_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_OPS),
  BTA_OPS_API_ACCESSRSP_EVT,
  BTA_OPS_API_CLOSE_EVT,
  BTA_OPS_CI_OPEN_EVT,
  BTA_OPS_CI_WRITE_EVT,
  BTA_OPS_CI_READ_EVT,
  BTA_OPS_OBX_CONN_EVT,
  BTA_OPS_OBX_DISC_EVT,
  BTA_OPS_OBX_ABORT_EVT,
  BTA_OPS_OBX_CLOSE_EVT,
  BTA_OPS_OBX_PUT_EVT,
  BTA_OPS_OBX_GET_EVT,
  BTA_OPS_CLOSE_CMPL_EVT,
  BTA_OPS_API_ENABLE_EVT,  // handled before the state machine
};
#define BTA_OPS_NUM_EVTS (BTA_OPS_API_ENABLE_EVT - BTA_OPS_API_DISABLE_EVT)

enum { BTA_OPS_IDLE_ST = 0, BTA_OPS_LISTEN_ST, BTA_OPS_CONN_ST, BTA_OPS_CLOSING_ST };

#define BTA_OPS_SERVICE_NAME_LEN 35

// The BT_HDR at the head of every message, spelt out so that the message's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_OPS_HDR;

typedef struct {
  tBTA_OPS_HDR hdr;
  tBTA_OPS_CBACK *p_cback;
  char servicename[BTA_OPS_SERVICE_NAME_LEN + 1];
  uint8_t sec_mask;
  uint8_t formats;
  bool srm;
  uint8_t app_id;
} tBTA_OPS_API_ENABLE;

// The path follows the record.
typedef struct {
  tBTA_OPS_HDR hdr;
  char *p_path;
  uint8_t oper;
  uint8_t access;
} tBTA_OPS_API_ACCESSRSP;

typedef struct {
  tBTA_OPS_HDR hdr;
  obx_handle_t handle;
  uint8_t obx_event;
  obx_evt_param_t param;
  obx_packet_t *p_pkt;
} tBTA_OPS_OBX_EVT;

typedef union {
  tBTA_OPS_HDR hdr;
  tBTA_OPS_API_ENABLE api_enable;
  tBTA_OPS_API_ACCESSRSP api_access;
  tBTA_OPS_OBX_EVT obx_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
} tBTA_OPS_DATA;

typedef struct {
  tBTA_OPS_CBACK *p_cback;
  char *p_name;   // into p_path: the object's name
  char *p_path;   // path buffer
  obx_packet_t *p_pkt;
  uint8_t *p_data;   // body of the packet being built
  uint16_t bytes;    // done in this packet
  uint16_t left;     // in the packet body
  bool final;        // of the last PUT
  uint32_t sdp_handle;
  int32_t obj_size;
  int fd;
  BD_ADDR bd_addr;
  obx_handle_t obx_handle;
  uint16_t peer_mtu;
  uint16_t psm;
  bool srm;
  uint8_t scn;
  uint8_t formats;
  uint8_t state;
  uint8_t obj_fmt;
  uint8_t obx_oper;
  uint8_t app_id;
  uint8_t acc_active;  // pending access request: 0 none, 1 push, 2 pull
  bool cout_active;
  bool aborting;
  bool pm_idle;
  // A file open still on its way when the server was disabled: undone when
  // it arrives (closed, and a push's file removed by its kept path).
  bool open_orphaned;
  char *p_orphan_path;
} tBTA_OPS_CB;

extern tBTA_OPS_CB bta_ops_cb;

bool bta_ops_hdl_event(BT_HDR *p_msg);
void bta_ops_sm_execute(uint16_t event, tBTA_OPS_DATA *p_data);
// The format of a name by its extension; 0 when the mask refuses it.
uint8_t bta_ops_fmt_supported(const char *p_name, uint8_t formats);
void bta_ops_obx_cback(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt);
void bta_ops_enable(const tBTA_OPS_API_ENABLE *p_api);

void bta_ops_api_disable(tBTA_OPS_DATA *p_data);
void bta_ops_api_accessrsp(tBTA_OPS_DATA *p_data);
void bta_ops_api_close(tBTA_OPS_DATA *p_data);
void bta_ops_ci_write(tBTA_OPS_DATA *p_data);
void bta_ops_ci_read(tBTA_OPS_DATA *p_data);
void bta_ops_ci_open(tBTA_OPS_DATA *p_data);
void bta_ops_obx_connect(tBTA_OPS_DATA *p_data);
void bta_ops_obx_disc(tBTA_OPS_DATA *p_data);
void bta_ops_obx_close(tBTA_OPS_DATA *p_data);
void bta_ops_obx_abort(tBTA_OPS_DATA *p_data);
void bta_ops_obx_put(tBTA_OPS_DATA *p_data);
void bta_ops_obx_get(tBTA_OPS_DATA *p_data);
void bta_ops_close_complete(tBTA_OPS_DATA *p_data);
void bta_ops_discard_data(tBTA_OPS_DATA *p_data);
