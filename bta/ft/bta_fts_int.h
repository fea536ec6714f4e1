// The file transfer server's control block, its events and messages, and
// the actions of its state machine.
#pragma once

#include <stdint.h>

#include "bta_fs_api.h"
#include "bta_fs_ci.h"
#include "bta_fs_co.h"
#include "bta_fts_api.h"
#include "bta_sys.h"
#include "obx_api.h"

// Module events.
enum {
  BTA_FTS_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FTS),
  BTA_FTS_API_AUTHRSP_EVT,
  BTA_FTS_API_ACCESSRSP_EVT,
  BTA_FTS_API_CLOSE_EVT,
  BTA_FTS_CI_WRITE_EVT,
  BTA_FTS_CI_READ_EVT,
  BTA_FTS_CI_OPEN_EVT,
  BTA_FTS_CI_DIRENTRY_EVT,
  BTA_FTS_OBX_CONN_EVT,
  BTA_FTS_OBX_DISC_EVT,
  BTA_FTS_OBX_ABORT_EVT,
  BTA_FTS_OBX_PASSWORD_EVT,
  BTA_FTS_OBX_CLOSE_EVT,
  BTA_FTS_OBX_PUT_EVT,
  BTA_FTS_OBX_GET_EVT,
  BTA_FTS_OBX_SETPATH_EVT,
  BTA_FTS_CI_SESSION_EVT,
  BTA_FTS_OBX_ACTION_EVT,
  BTA_FTS_APPL_TOUT_EVT,  // no producer
  BTA_FTS_DISC_ERR_EVT,   // no producer
  BTA_FTS_GASP_ERR_EVT,   // no producer
  BTA_FTS_CLOSE_CMPL_EVT,
  BTA_FTS_DISABLE_CMPL_EVT,
  BTA_FTS_API_ENABLE_EVT,
};
constexpr uint16_t BTA_FTS_NUM_SM_EVTS = BTA_FTS_API_ENABLE_EVT - BTA_FTS_API_DISABLE_EVT;

// States.
enum : uint8_t {
  BTA_FTS_IDLE_ST = 0,
  BTA_FTS_LISTEN_ST,
  BTA_FTS_W4_AUTH_ST,
  BTA_FTS_CONN_ST,
  BTA_FTS_CLOSING_ST,
  BTA_FTS_NUM_STATES
};

// The operation that runs.
#define FTS_OP_NONE 0
#define FTS_OP_LISTING 1
#define FTS_OP_GET_FILE 2
#define FTS_OP_PUT_FILE 3
#define FTS_OP_RESUME 0x10

// The server's settings beside the client's: the OBEX server start and the
// transports it is published on.
typedef struct {
  uint8_t realm_charset;
  uint8_t userid_req;
  uint32_t session_option;  // non-zero: ask the call-outs for a suspended session
  uint8_t start_option_1;   // the server start's single response mode
  uint8_t over_l2cap;       // allocate and publish an L2CAP PSM
  uint8_t start_option_2;   // the server start's suspended sessions kept
} tBTA_FTS_CFG;
extern tBTA_FTS_CFG *p_bta_fts_cfg;

// ---- Messages ----

// The BT_HDR at the head of every message, spelt out so that a message can
// hold fields after it.
typedef tBTA_FS_CI_HDR tBTA_FTS_HDR;

typedef struct {
  tBTA_FTS_HDR hdr;
  tBTA_FTS_CBACK *p_cback;
  char servicename[BTA_FTS_MAX_SRV_NAME_LEN + 1];
  char *p_root_path;  // copied behind the message
  uint8_t realm[BTA_FTS_MAX_REALM_LEN];
  uint8_t realm_len;
  uint8_t sec_mask;
  uint8_t app_id;
  uint8_t auth_enabled;
} tBTA_FTS_API_ENABLE;

typedef struct {
  tBTA_FTS_HDR hdr;
  uint8_t password[BTA_FTS_MAX_PASSWORD_LEN];
  uint8_t password_len;
  uint8_t userid[BTA_FTS_MAX_USERID_LEN];
  uint8_t userid_len;
} tBTA_FTS_API_AUTHRSP;

typedef struct {
  tBTA_FTS_HDR hdr;
  tBTA_FT_OPER oper;
  tBTA_FT_ACCESS access;
  char *p_name;  // NULL, or copied behind the message
} tBTA_FTS_API_ACCESSRSP;

typedef struct {
  tBTA_FTS_HDR hdr;
  obx_handle_t handle;
  obx_evt_param_t param;
  obx_packet_t *p_pkt;
  uint8_t obx_event;
  uint8_t rsp_code;
  obx_sess_info_t sess_info;  // the session events' information, copied
} tBTA_FTS_OBX_EVENT;

typedef union {
  tBTA_FTS_HDR hdr;
  tBTA_FTS_API_ENABLE api_enable;
  tBTA_FTS_API_AUTHRSP auth_rsp;
  tBTA_FTS_API_ACCESSRSP access_rsp;
  tBTA_FTS_OBX_EVENT obx_evt;
  tBTA_FS_CI_GETDIR_EVT getdir_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_FS_CI_RESUME_EVT resume_evt;
} tBTA_FTS_DATA;

// ---- Control block ----

typedef struct {
  tBTA_FTS_CBACK *p_cback;
  char *p_name;       // name of the current request (max_file_len + 1)
  char *p_dest_name;  // destination path of a copy or move
  char *p_path;       // full path of the current object
  char *p_rootpath;   // root and working path: one buffer split in two
  char *p_workdir;
  obx_packet_t *p_pkt;  // response being built, or the PUT request whose body is written
  uint8_t *p_start;     // body data
  uint16_t bytes;
  uint16_t room;
  bool final_pkt;
  tBTA_FS_DIRENTRY *p_dirent;
  bool is_root;
  bool entry_pending;  // the entry record holds a line not yet written
  uint32_t sdp_handle;
  uint32_t obj_size;  // BTA_FS_LEN_UNKNOWN when none
  int32_t fd;
  BD_ADDR bd_addr;
  obx_handle_t obx_handle;
  uint16_t peer_mtu;
  uint16_t psm;
  uint8_t perms[3];
  uint8_t scn;
  uint8_t state;
  uint8_t obx_oper;
  uint8_t app_id;
  uint8_t auth_enabled;
  bool cout_active;
  bool abort_pending;  // an ABORT waits for the call-in of the call-out under way
  tBTA_FT_OPER acc_active;
  bool suspending;
  uint8_t ssn;
  bool disabling;
  bool is_idle;
} tBTA_FTS_CB;

extern tBTA_FTS_CB bta_fts_cb;
extern const tBTA_SYS_MODULE_REC bta_fts_reg;

bool bta_fts_hdl_event(BT_HDR *p_msg);
void bta_fts_sm_execute(tBTA_FTS_CB *p_cb, uint16_t event, tBTA_FTS_DATA *p_data);
void bta_fts_obx_cback(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt);

// Actions.
void bta_fts_api_disable(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_api_authrsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_api_accessrsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_api_close(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_ci_write(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_ci_read(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_ci_open(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_ci_direntry(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_connect(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_disc(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_close(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_abort(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_password(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_put(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_get(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_setpath(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_obx_action(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_appl_tout(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_conn_err_rsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_disc_err_rsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_gasp_err_rsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_close_complete(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_disable_cmpl(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_session_req(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_ci_resume(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);
void bta_fts_discard_data(uint16_t event, tBTA_FTS_DATA *p_data);
void bta_fts_api_enable(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);

// A state machine action.
using tBTA_FTS_ACTION = void (*)(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data);

// The state machine's cell for (state, event): the next state, and the
// action it runs (nullptr for none); false for an event or state outside
// the table.
bool bta_fts_sm_cell(uint8_t state, uint16_t event, uint8_t *p_next, tBTA_FTS_ACTION *p_action);

// The answer to a delete or make-folder call-out's status.
uint8_t bta_fts_co_status_rsp(tBTA_FS_CO_STATUS status);

// Escapes `name` for an XML attribute into `out` (size bytes, NUL ended);
// returns the bytes written, or size when it did not fit.
size_t bta_fts_xml_escape(char *out, size_t size, const char *name);
