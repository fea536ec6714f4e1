// The phonebook and file-transfer client's inside: its configuration, module
// events and messages, control block and actions. Stack task only.
#pragma once

#include <stdint.h>
#include <time.h>

#include "bt_types.h"
#include "bta_fs_ci.h"
#include "bta_ft_api.h"
#include "bta_sys.h"
#include "obx_api.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Configuration ----

typedef struct {
  const void *p_bi_action;  // imaging hooks: none in this system
  uint8_t realm_charset;
  uint8_t userid_req;
  uint8_t auto_file_list;
  uint8_t pce_features;  // register the PCE record
  const char *pce_name;
  int32_t abort_tout;
  int32_t stop_tout;
  int32_t suspend_tout;
  uint32_t sess_opt;
  uint8_t start_opt1;
  uint8_t over_l2cap;
  uint8_t start_opt2;
} tBTA_FT_CFG;
extern const tBTA_FT_CFG *p_bta_ft_cfg;

// ---- Module events ----

enum {
  BTA_FTC_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_PBC),
  BTA_FTC_API_OPEN_EVT,
  BTA_FTC_API_CLOSE_EVT,
  BTA_FTC_API_PUTFILE_EVT,
  BTA_FTC_API_GETFILE_EVT,
  BTA_FTC_API_LISTDIR_EVT,
  BTA_FTC_API_CHDIR_EVT,
  BTA_FTC_API_MKDIR_EVT,
  BTA_FTC_API_REMOVE_EVT,
  BTA_FTC_API_AUTHRSP_EVT,
  BTA_FTC_API_ABORT_EVT,
  BTA_FTC_API_ACTION_EVT,
  BTA_FTC_OBX_ACTION_RSP_EVT,
  BTA_FTC_CI_SESSION_EVT,
  BTA_FTC_SDP_OK_EVT,
  BTA_FTC_SDP_FAIL_EVT,
  BTA_FTC_SDP_NEXT_EVT,
  BTA_FTC_CI_WRITE_EVT,
  BTA_FTC_CI_READ_EVT,
  BTA_FTC_CI_OPEN_EVT,
  BTA_FTC_OBX_CONN_RSP_EVT,
  BTA_FTC_OBX_ABORT_RSP_EVT,
  BTA_FTC_OBX_TOUT_EVT,
  BTA_FTC_OBX_PASSWORD_EVT,
  BTA_FTC_OBX_CLOSE_EVT,
  BTA_FTC_OBX_PUT_RSP_EVT,
  BTA_FTC_OBX_GET_RSP_EVT,
  BTA_FTC_OBX_SETPATH_RSP_EVT,
  BTA_FTC_OBX_CMPL_EVT,
  BTA_FTC_CLOSE_CMPL_EVT,
  BTA_FTC_DISABLE_CMPL_EVT,
  BTA_FTC_RSP_TOUT_EVT,
  BTA_FTC_CONTINUE_DL_EVT,
  BTA_FTC_API_SET_A2DP_STATE_EVT,
  BTA_FTC_API_ENABLE_EVT,
};
#define BTA_FTC_NUM_SM_EVENTS 34  // events 0 to 33 go through the state table

// States.
enum { BTA_FTC_IDLE_ST = 0, BTA_FTC_W4_CONN_ST, BTA_FTC_CONN_ST, BTA_FTC_SUSPENDING_ST, BTA_FTC_CLOSING_ST };
#define BTA_FTC_NUM_STATES 5

// Operations.
enum {
  FTC_OP_NONE = 0,
  FTC_OP_GET_FILE,
  FTC_OP_PUT_FILE,
  FTC_OP_DELETE,
  FTC_OP_GET_LIST,
  FTC_OP_MKDIR,
  FTC_OP_CHDIR,
  FTC_OP_COPY,
  FTC_OP_MOVE,
  FTC_OP_PERMISSION,
};

// What the response timer waits for.
#define FTC_TIMER_OP_STOP 0
#define FTC_TIMER_OP_ABORT 1
#define FTC_TIMER_OP_SUSPEND 2

// Bits of `aborting`.
#define FTC_ABORT_REQ_NOT_SENT 0x01
#define FTC_ABORT_REQ_SENT 0x02
#define FTC_ABORT_RSP_RCVD 0x04
#define FTC_ABORT_COUT_DONE 0x08

// Response codes only this module puts in a completion.
#define BTA_FTC_RSP_LOCAL_FAIL 0x08
#define BTA_FTC_RSP_BAD_BODY 0x40
#define BTA_FTC_RSP_NO_PERMISSION 0x41
#define BTA_FTC_RSP_NOT_FOUND 0x44
#define BTA_FTC_RSP_ABORTED 0x4A
#define BTA_FTC_RSP_INT_ABORT 0x50

// Application-parameter tags.
#define BTA_FTC_APH_ORDER 0x01
#define BTA_FTC_APH_SEARCH_VALUE 0x02
#define BTA_FTC_APH_SEARCH_ATTR 0x03
#define BTA_FTC_APH_MAX_LIST_COUNT 0x04
#define BTA_FTC_APH_LIST_STOFF 0x05
#define BTA_FTC_APH_FILTER 0x06
#define BTA_FTC_APH_FORMAT 0x07
#define BTA_FTC_APH_PB_SIZE 0x08
#define BTA_FTC_APH_NEW_MISSED_CALL 0x09

#define BTA_FTC_PKT_SIZE 2176
#define BTA_FTC_SDP_DB_SIZE 4160
#define BTA_FTC_OBX_MTU 8067

// ---- Messages ----

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FTC_CBACK *p_cback;
  uint8_t app_id;
} tBTA_FTC_API_ENABLE;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  uint32_t services;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t srm;
  uint32_t nonce;
} tBTA_FTC_API_OPEN;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  uint8_t suspend;
} tBTA_FTC_API_CLOSE;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_name;      // behind the record
  uint32_t *p_param; // NULL or `param`
  uint32_t param;
} tBTA_FTC_API_PUT;

typedef struct {
  uint32_t filter;
  uint16_t max_list_count;
  uint16_t list_start_offset;
  uint8_t format;
} tBTA_FTC_GET_PARAM;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_rem_name;  // behind the record
  char *p_name;      // behind the record
  tBTA_FTC_GET_PARAM *p_param;  // NULL or `param`
  tBTA_FTC_GET_PARAM param;
  uint8_t obj_type;
} tBTA_FTC_API_GET;

typedef struct {
  char *p_value;  // NULL or behind the record
  uint16_t max_list_count;
  uint16_t list_start_offset;
  uint8_t order;
  uint8_t attribute;
} tBTA_FTC_LST_PARAM;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_dir;  // behind the record
  tBTA_FTC_LST_PARAM *p_param;  // NULL or `param`
  tBTA_FTC_LST_PARAM param;
} tBTA_FTC_API_LIST;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_dir;  // NULL, or behind the record
  uint8_t flag;
} tBTA_FTC_API_CHDIR;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_name;  // behind the record
} tBTA_FTC_API_NAME;

#define BTA_FTC_MAX_PASSWORD 16
#define BTA_FTC_MAX_USERID 30
typedef struct {
  tBTA_FS_CI_HDR hdr;
  uint8_t password[BTA_FTC_MAX_PASSWORD];
  uint8_t key_len;
  uint8_t userid[BTA_FTC_MAX_USERID];
  uint8_t userid_len;
} tBTA_FTC_API_AUTHRSP;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  char *p_src;   // behind the record
  char *p_dest;  // behind the record
  uint8_t action;
  uint8_t permission[3];
} tBTA_FTC_API_ACTION;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t playing;
} tBTA_FTC_API_SET_A2DP;

// An OBEX event; also the completion message (only rsp_code used).
typedef struct {
  tBTA_FS_CI_HDR hdr;
  obx_handle_t handle;
  obx_evt_param_t param;
  BT_HDR *p_pkt;
  uint8_t obx_event;
  uint8_t rsp_code;
  obx_sess_info_t sess_info;  // the session information copied, when the event has it
} tBTA_FTC_OBX_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  uint8_t scn;
  uint16_t psm;
  uint16_t version;
} tBTA_FTC_SDP_OK_EVT;

typedef union {
  tBTA_FS_CI_HDR hdr;
  tBTA_FTC_API_ENABLE api_enable;
  tBTA_FTC_API_OPEN api_open;
  tBTA_FTC_API_CLOSE api_close;
  tBTA_FTC_API_PUT api_put;
  tBTA_FTC_API_GET api_get;
  tBTA_FTC_API_LIST api_list;
  tBTA_FTC_API_CHDIR api_chdir;
  tBTA_FTC_API_NAME api_name;
  tBTA_FTC_API_AUTHRSP auth_rsp;
  tBTA_FTC_API_ACTION api_action;
  tBTA_FTC_API_SET_A2DP api_a2dp;
  tBTA_FTC_OBX_EVT obx_evt;
  tBTA_FTC_SDP_OK_EVT sdp_ok;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_FS_CI_RESUME_EVT resume_evt;
} tBTA_FTC_DATA;

// ---- Control block ----

typedef struct {
  tBTA_FTC_CBACK *p_cback;
  char *p_name;
  tSDP_DISC_DB *p_db;
  uint32_t sdp_handle;
  BT_HDR *p_obx;
  uint8_t *p_data;
  uint16_t obj_len;
  uint16_t body_room;
  bool final;
  GKI_TIMER_ENTRY rsp_timer;
  uint32_t services;
  int32_t fd;
  uint32_t file_size;
  uint8_t *p_sess_info;
  uint16_t peer_mtu;
  uint16_t sdp_service;
  BD_ADDR bd_addr;
  obx_handle_t obx_handle;
  uint8_t sec_mask;
  uint8_t state;
  uint8_t obx_oper;
  uint8_t timer_oper;
  uint8_t app_id;
  uint8_t obj_type;
  bool first_req_pkt;
  bool cout_active;
  bool disabling;
  uint8_t aborting;
  bool int_abort;
  bool is_enabled;
  bool req_pending;
  bool sdp_pending;
  uint16_t version;
  GKI_TIMER_ENTRY dl_timer;
  uint16_t psm;
  uint32_t nonce;
  uint8_t srm;
  bool suspended;
  uint8_t close_status;
  uint8_t pm_idle;
  uint8_t a2dp_playing;
  obx_sess_info_t sess_info;  // where p_sess_info points while one is kept
} tBTA_FTC_CB;

extern tBTA_FTC_CB bta_ftc_cb;
extern const tBTA_SYS_MODULE_REC bta_ftc_reg;
// The time of the last paced GET.
extern struct timespec g_last_pba_get_time;

bool bta_ftc_hdl_event(BT_HDR *p_msg);
void bta_ftc_sm_execute(tBTA_FTC_CB *p_cb, uint16_t event, tBTA_FTC_DATA *p_data);
const char *ftc_evt_code(uint16_t evt_code);
// Runs the state machine at once with a bare message holding only the event
// (and, for a completion, the response code).
void bta_ftc_sm_execute_internal(uint16_t event, uint8_t rsp_code);
// One cell of the state table: its two actions (NULL for none) and its
// next state. False for a state or event outside the table.
typedef void (*tBTA_FTC_ACTION_FN)(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
bool bta_ftc_sm_cell(uint8_t state, uint16_t event, tBTA_FTC_ACTION_FN *p_first, tBTA_FTC_ACTION_FN *p_second,
                     uint8_t *p_next);

// The monotonic clock the pacing reads.
void bta_ftc_monotonic_now(struct timespec *p_now);

// ---- Actions ----
void bta_ftc_init_open(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_start_client(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_stop_client(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_init_getfile(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_init_putfile(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_listdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_chdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_mkdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_remove(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_send_authrsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ci_write(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ci_read(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ci_open(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ci_resume(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_sess_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_get_srm_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ci_write_srm(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_suspended(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_conn_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_close(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_open_fail(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_abort_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_password(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_timeout(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_put_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_get_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_setpath_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_trans_cmpl(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_free_db(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_ignore_obx(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_find_service(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_initialize(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_close_complete(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_bic_put(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_bic_abort(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_set_disable(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_abort(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_api_action(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_obx_action_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_rsp_timeout(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_continue_dl(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_set_A2DP_state(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);

// ---- Shared routines ----
uint8_t bta_ftc_send_get_req(tBTA_FTC_CB *p_cb);
uint8_t bta_ftc_cont_put_file(tBTA_FTC_CB *p_cb, bool first_pkt);
void bta_ftc_get_listing(tBTA_FTC_CB *p_cb, const char *p_name, const tBTA_FTC_LST_PARAM *p_param);
void bta_ftc_listing_err(BT_HDR **p_pkt, tBTA_FTC_STATUS status);
void bta_ftc_proc_get_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
void bta_ftc_proc_list_data(tBTA_FTC_CB *p_cb, tBTA_FTC_OBX_EVT *p_evt);
void bta_ftc_send_abort_req(tBTA_FTC_CB *p_cb);
void ftc_reset_cb(tBTA_FTC_CB *p_cb);
void bta_ftc_sdp_cback(uint16_t status);
void bta_ftc_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param, BT_HDR *p_pkt);
void bta_ftc_pb_dl_timer_cback(GKI_TIMER_ENTRY *p_tle);

// ---- Phonebook parameters and the status map ----
tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t obx_status);
// Reads the phonebook parameters of an Application Parameters header of
// `len` bytes: every item must lie inside it; a size item counts only with
// 2 bytes and a missed-calls item only with 1. Returns p_param.
tBTA_FTC_PB_PARAM *bta_ftc_read_pbap_params(tBTA_FTC_PB_PARAM *p_param, const uint8_t *p_hdr, uint16_t len);
// The record of the packet's Application Parameters header, or NULL when
// it has none.
tBTA_FTC_PB_PARAM *bta_ftc_proc_pbap_param(tBTA_FTC_PB_PARAM *p_param, BT_HDR *p_pkt);
// Writes the GET's application parameters into `p_out` (room `size`);
// returns the bytes written, 0 for none.
uint16_t bta_ftc_write_get_params(uint8_t *p_out, uint16_t size, uint8_t obj_type, const tBTA_FTC_GET_PARAM *p_param);
uint16_t bta_ftc_write_list_params(uint8_t *p_out, uint16_t size, const tBTA_FTC_LST_PARAM *p_param);

#ifdef __cplusplus
}
#endif
