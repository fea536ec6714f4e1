// The object push client's messages, control block and state machine.
#pragma once

#include <stdint.h>

#include "bta_fs_ci.h"
#include "bta_opp_api.h"
#include "bta_sys.h"
#include "gki.h"
#include "obx_api.h"
#include "sdp_api.h"

// State-machine events (message events).
enum {
  BTA_OPC_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_OPC),
  BTA_OPC_API_DISABLE_EVT,
  BTA_OPC_API_CLOSE_EVT,
  BTA_OPC_API_PUSH_EVT,
  BTA_OPC_API_PULL_EVT,
  BTA_OPC_API_EXCH_EVT,
  BTA_OPC_SDP_OK_EVT,
  BTA_OPC_SDP_FAIL_EVT,
  BTA_OPC_CI_WRITE_EVT,
  BTA_OPC_CI_READ_EVT,
  BTA_OPC_CI_OPEN_EVT,
  BTA_OPC_OBX_CONN_RSP_EVT,
  BTA_OPC_OBX_PASSWORD_EVT,
  BTA_OPC_OBX_CLOSE_EVT,
  BTA_OPC_OBX_PUT_RSP_EVT,
  BTA_OPC_OBX_GET_RSP_EVT,
  BTA_OPC_OBX_CMPL_EVT,
  BTA_OPC_CLOSE_CMPL_EVT,
  BTA_OPC_DISABLE_CMPL_EVT,
  BTA_OPC_MAX_EVT
};
#define BTA_OPC_NUM_EVTS (BTA_OPC_MAX_EVT - BTA_OPC_API_ENABLE_EVT)

// States.
enum { BTA_OPC_DISABLED_ST = 0, BTA_OPC_IDLE_ST, BTA_OPC_W4_CONN_ST, BTA_OPC_CONN_ST, BTA_OPC_CLOSING_ST };

// To-do flags.
#define BTA_OPC_PUSH_MASK 0x01
#define BTA_OPC_PULL_MASK 0x02

// The BT_HDR at the head of every message, spelt out so that the message's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_OPC_HDR;

typedef struct {
  tBTA_OPC_HDR hdr;
  tBTA_OPC_CBACK *p_cback;
  uint8_t sec_mask;
  bool single_op;
  bool srm;
  uint8_t app_id;
} tBTA_OPC_API_ENABLE;

// Push, pull and exchange: the texts follow the record.
typedef struct {
  tBTA_OPC_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t format;
  char *p_name;      // push and exchange: the file to send
  char *p_rcv_path;  // pull and exchange: the receive folder
} tBTA_OPC_API_OBJ;

typedef struct {
  tBTA_OPC_HDR hdr;
  uint8_t scn;
  uint16_t psm;
  uint16_t version;
} tBTA_OPC_SDP_OK;

typedef struct {
  tBTA_OPC_HDR hdr;
  obx_handle_t handle;
  uint8_t obx_event;
  uint8_t rsp_code;
  obx_evt_param_t param;
  obx_packet_t *p_pkt;
} tBTA_OPC_OBX_EVT;

typedef union {
  tBTA_OPC_HDR hdr;
  tBTA_OPC_API_ENABLE api_enable;
  tBTA_OPC_API_OBJ api_obj;
  tBTA_OPC_SDP_OK sdp_ok;
  tBTA_OPC_OBX_EVT obx_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
} tBTA_OPC_DATA;

typedef struct {
  tBTA_OPC_CBACK *p_cback;
  char *p_name;      // name buffer: the local file of the push, then the receive folder
  char *p_rcv_path;  // into p_name
  tSDP_DISC_DB *p_db;
  obx_packet_t *p_pkt;
  uint8_t *p_data;    // the body area of the packet being built
  uint16_t bytes;     // in the current body
  uint16_t left;      // free room in the packet body
  bool final;         // of the last GET response
  uint8_t obx_rsp_code;
  int fd;
  int32_t obj_size;
  obx_handle_t obx_handle;
  uint16_t peer_mtu;
  BD_ADDR bd_addr;
  bool single_op;
  uint8_t sec_mask;
  uint8_t state;
  uint8_t format;
  uint8_t obx_oper;
  uint8_t to_do;
  uint8_t app_id;
  uint8_t status;
  bool exch_status;  // the push of an exchange failed
  bool first_get_pkt;
  bool cout_active;  // a file operation is outstanding
  bool req_pending;
  bool disable_pending;
  bool sdp_pending;
  bool srm;
  bool pm_idle;
} tBTA_OPC_CB;

extern tBTA_OPC_CB bta_opc_cb;

bool bta_opc_hdl_event(BT_HDR *p_msg);
void bta_opc_sm_execute(uint16_t event, tBTA_OPC_DATA *p_data);
tBTA_OPC_STATUS bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp);
void bta_opc_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                       obx_packet_t *p_pkt);
void bta_opc_sdp_cback(tSDP_STATUS status);

// Actions, in the table's order.
void bta_opc_start_client(tBTA_OPC_DATA *p_data);
void bta_opc_stop_client(tBTA_OPC_DATA *p_data);
void bta_opc_init_pull(tBTA_OPC_DATA *p_data);
void bta_opc_init_push(tBTA_OPC_DATA *p_data);
void bta_opc_init_exch(tBTA_OPC_DATA *p_data);
void bta_opc_ci_write(tBTA_OPC_DATA *p_data);
void bta_opc_ci_read(tBTA_OPC_DATA *p_data);
void bta_opc_ci_open(tBTA_OPC_DATA *p_data);
void bta_opc_obx_conn_rsp(tBTA_OPC_DATA *p_data);
void bta_opc_close(tBTA_OPC_DATA *p_data);
void bta_opc_obx_put_rsp(tBTA_OPC_DATA *p_data);
void bta_opc_obx_get_rsp(tBTA_OPC_DATA *p_data);
void bta_opc_trans_cmpl(tBTA_OPC_DATA *p_data);
void bta_opc_free_db(tBTA_OPC_DATA *p_data);
void bta_opc_ignore_obx(tBTA_OPC_DATA *p_data);
void bta_opc_find_service(tBTA_OPC_DATA *p_data);
void bta_opc_initialize(tBTA_OPC_DATA *p_data);
void bta_opc_close_complete(tBTA_OPC_DATA *p_data);
void bta_opc_set_disable(tBTA_OPC_DATA *p_data);
void bta_opc_chk_close(tBTA_OPC_DATA *p_data);
void bta_opc_do_push(tBTA_OPC_DATA *p_data);
void bta_opc_do_pull(tBTA_OPC_DATA *p_data);
void bta_opc_enable(tBTA_OPC_DATA *p_data);
