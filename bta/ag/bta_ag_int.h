// The audio gateway's insides: the messages of module 5, the control block
// with its two service links, the AT parser, and the functions the
// module's files share. Stack task, no locks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bta_ag_api.h"
#include "bta_ag_co.h"
#include "bta_sys.h"
#include "btm_api.h"
#include "gki.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages (layer_specific: the link handle) ---- */

// The BT_HDR every message starts with, without its data array.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_AG_MSG_HDR;
#ifdef __cplusplus
static_assert(sizeof(tBTA_AG_MSG_HDR) == sizeof(BT_HDR), "a message starts with a BT_HDR");
#endif

enum {
  BTA_AG_API_REGISTER_EVT = BTA_SYS_EVT_START(BTA_ID_AG),  // 0x0500
  BTA_AG_API_DEREGISTER_EVT,
  BTA_AG_API_OPEN_EVT,
  BTA_AG_API_CLOSE_EVT,
  BTA_AG_API_AUDIO_OPEN_EVT,
  BTA_AG_API_AUDIO_CLOSE_EVT,
  BTA_AG_API_RESULT_EVT,
  BTA_AG_API_SETCODEC_EVT,
  BTA_AG_RFC_OPEN_EVT,
  BTA_AG_RFC_CLOSE_EVT,
  BTA_AG_RFC_SRV_CLOSE_EVT,
  BTA_AG_RFC_DATA_EVT,
  BTA_AG_SCO_OPEN_EVT,
  BTA_AG_SCO_CLOSE_EVT,
  BTA_AG_DISC_ACP_RES_EVT,
  BTA_AG_DISC_INT_RES_EVT,
  BTA_AG_DISC_OK_EVT,
  BTA_AG_DISC_FAIL_EVT,
  BTA_AG_CI_RX_WRITE_EVT,
  BTA_AG_RING_TOUT_EVT,
  BTA_AG_SVC_TOUT_EVT,
  BTA_AG_CI_SCO_DATA_EVT,
  BTA_AG_CI_SLC_READY_EVT,  // 0x0516
  BTA_AG_MAX_EVT,
  // Handled outside the state machine.
  BTA_AG_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_AG) + 0x18,
  BTA_AG_API_DISABLE_EVT,
};
#define BTA_AG_NUM_EVENTS (BTA_AG_MAX_EVT & 0x00FF)  // 23 rows

typedef struct {
  tBTA_AG_MSG_HDR hdr;
  tBTA_AG_PARSE_MODE parse_mode;
  tBTA_AG_CBACK *p_cback;
} tBTA_AG_API_ENABLE;

typedef struct {
  tBTA_AG_MSG_HDR hdr;
  char p_name[BTA_AG_NUM_IDX][BTA_AG_SERVICE_NAME_LEN + 1];
  tBTA_SERVICE_MASK services;
  uint16_t sec_mask;
  tBTA_AG_FEAT features;
  uint8_t app_id;
} tBTA_AG_API_REGISTER;

typedef struct {
  tBTA_AG_MSG_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_SERVICE_MASK services;
  uint16_t sec_mask;
} tBTA_AG_API_OPEN;

typedef struct {
  tBTA_AG_MSG_HDR hdr;
  tBTA_AG_RES result;
  tBTA_AG_RES_DATA data;
} tBTA_AG_API_RESULT;

typedef struct {
  tBTA_AG_MSG_HDR hdr;
  uint16_t codec;
} tBTA_AG_API_SETCODEC;

// DISC_ACP_RES, DISC_INT_RES, DISC_OK and DISC_FAIL.
typedef struct {
  tBTA_AG_MSG_HDR hdr;
  uint16_t status;
} tBTA_AG_DISC_RESULT;

// RFC_OPEN, RFC_CLOSE and RFC_DATA.
typedef struct {
  tBTA_AG_MSG_HDR hdr;
  uint16_t port_handle;
} tBTA_AG_RFC;

// CI_RX_WRITE: hdr.len bytes of text follow the header (and a NUL). The
// buffer holds only what it carries.
#define BTA_AG_CI_RX_PIECE 4151
typedef struct {
  tBTA_AG_MSG_HDR hdr;
  char p_data[BTA_AG_CI_RX_PIECE + 1];
} tBTA_AG_CI_RX_WRITE;

typedef union {
  tBTA_AG_MSG_HDR hdr;
  tBTA_AG_API_ENABLE api_enable;
  tBTA_AG_API_REGISTER api_register;
  tBTA_AG_API_OPEN api_open;
  tBTA_AG_API_RESULT api_result;
  tBTA_AG_API_SETCODEC api_setcodec;
  tBTA_AG_DISC_RESULT disc_result;
  tBTA_AG_RFC rfc;
} tBTA_AG_DATA;

/* ---- The AT parser ---- */

// Argument forms (a command table entry's bit set; the form found).
#define BTA_AG_AT_NONE 0x01
#define BTA_AG_AT_SET 0x02
#define BTA_AG_AT_READ 0x04
#define BTA_AG_AT_TEST 0x08
#define BTA_AG_AT_FREE 0x10

// Argument formats.
#define BTA_AG_AT_STR 0
#define BTA_AG_AT_INT 1

typedef struct {
  const char *p_cmd;  // without "AT"; the empty text ends a table
  uint8_t arg_type;   // allowed forms
  uint8_t fmt;
  int16_t min;
  int16_t max;
} tBTA_AG_AT_CMD;

typedef void(tBTA_AG_AT_CMD_CBACK)(void *p_user, uint16_t cmd, uint8_t arg_type, char *p_arg, int16_t int_arg);
typedef void(tBTA_AG_AT_ERR_CBACK)(void *p_user, bool unknown, char *p_arg);

#define BTA_AG_CMD_MAX 512  // a line, with its NUL

typedef struct {
  const tBTA_AG_AT_CMD *p_at_tbl;
  tBTA_AG_AT_CMD_CBACK *p_cmd_cback;
  tBTA_AG_AT_ERR_CBACK *p_err_cback;
  void *p_user;
  char *p_cmd_buf;  // a GKI buffer from the first byte on
  uint16_t cmd_pos;
  uint16_t cmd_max_len;
} tBTA_AG_AT_CB;

void bta_ag_at_init(tBTA_AG_AT_CB *p_cb);
void bta_ag_at_reinit(tBTA_AG_AT_CB *p_cb);
void bta_ag_at_parse(tBTA_AG_AT_CB *p_cb, const char *p_buf, uint16_t len);

/* ---- Control block ---- */

// Link states.
#define BTA_AG_INIT_ST 0
#define BTA_AG_OPENING_ST 1
#define BTA_AG_OPEN_ST 2
#define BTA_AG_CLOSING_ST 3
#define BTA_AG_NUM_STATES 4

// Service indexes.
#define BTA_AG_HSP 0
#define BTA_AG_HFP 1

// Roles.
#define BTA_AG_ACP 0
#define BTA_AG_INT 1

// Post-SCO actions.
#define BTA_AG_POST_SCO_NONE 0
#define BTA_AG_POST_SCO_CLOSE_RFC 1
#define BTA_AG_POST_SCO_RING 2
#define BTA_AG_POST_SCO_CALL_CONN 3
#define BTA_AG_POST_SCO_CALL_ORIG 4
#define BTA_AG_POST_SCO_CALL_END 5
#define BTA_AG_POST_SCO_CALL_END_INCALL 6

#define BTA_AG_NO_SCO_IDX 0xFFFF

// The caller id kept: a number of up to 32 characters, a comma and the type.
#define BTA_AG_CLIP_NUM_LEN 32
#define BTA_AG_CLIP_LEN (BTA_AG_CLIP_NUM_LEN + 1 + 3)

typedef struct {
  char clip[BTA_AG_CLIP_LEN + 1];
  uint16_t serv_handle[BTA_AG_NUM_IDX];
  tBTA_AG_AT_CB at_cb;
  GKI_TIMER_ENTRY act_timer;  // ring or service-level timeout
  BD_ADDR peer_addr;
  tSDP_DISC_DB *p_disc_db;
  tBTA_SERVICE_MASK reg_services;
  tBTA_SERVICE_MASK open_services;
  uint16_t conn_handle;
  uint16_t serv_sec_mask;
  uint8_t cli_sec_mask;
  tBTA_AG_FEAT features;
  uint16_t peer_features;
  uint16_t peer_version;
  uint16_t hsp_version;
  uint16_t sco_idx;
  bool in_use;
  bool dealloc;
  bool clip_enabled;
  bool ccwa_enabled;
  bool cmer_enabled;
  bool cmee_enabled;
  bool inband_enabled;
  bool svc_conn;
  GKI_TIMER_ENTRY colli_timer;
  bool colli_tmr_on;
  uint8_t state;
  uint8_t conn_service;
  uint8_t peer_scn;
  uint8_t app_id;
  uint8_t role;
  uint8_t post_sco;
  uint8_t call_ind;
  uint8_t callsetup_ind;
  uint8_t service_ind;
  uint8_t signal_ind;
  uint8_t roam_ind;
  uint8_t battchg_ind;
  uint8_t callheld_ind;
  bool retry_with_sco_only;
  uint32_t bia_masked_out;
} tBTA_AG_SCB;

// The one SCO channel both links share.
typedef struct {
  tBTM_ESCO_CONN_REQ_EVT_DATA conn_data;  // a request waiting for a transfer
  tBTA_AG_SCB *p_curr_scb;                // the link owning the channel
  tBTA_AG_SCB *p_xfer_scb;                // the link waiting for it
  uint16_t cur_idx;
  uint8_t state;
  uint8_t param_updated;  // the custom set below is used
  tBTM_ESCO_SETTINGS params;
} tBTA_AG_SCO_CB;

// SCO states.
#define BTA_AG_SCO_SHUTDOWN_ST 0
#define BTA_AG_SCO_LISTEN_ST 1
#define BTA_AG_SCO_OPENING_ST 2
#define BTA_AG_SCO_OPEN_CL_ST 3  // opening, close requested
#define BTA_AG_SCO_OPEN_XFER_ST 4  // opening, transfer pending
#define BTA_AG_SCO_OPEN_ST 5
#define BTA_AG_SCO_CLOSING_ST 6
#define BTA_AG_SCO_CLOSE_OP_ST 7  // closing, open requested
#define BTA_AG_SCO_CLOSE_XFER_ST 8  // closing, transfer pending
#define BTA_AG_SCO_SHUTTING_ST 9
#define BTA_AG_SCO_NUM_STATES 10

// SCO events.
#define BTA_AG_SCO_LISTEN_E 0
#define BTA_AG_SCO_OPEN_E 1
#define BTA_AG_SCO_XFER_E 2  // open for a link while another owns the channel
#define BTA_AG_SCO_CLOSE_E 3
#define BTA_AG_SCO_SHUTDOWN_E 4
#define BTA_AG_SCO_CONN_OPEN_E 5
#define BTA_AG_SCO_CONN_CLOSE_E 6
#define BTA_AG_SCO_NUM_EVENTS 7

// One record per service, shared by both links.
typedef struct {
  uint32_t sdp_handle;
  uint8_t scn;
} tBTA_AG_PROFILE;

typedef struct {
  tBTA_AG_SCB scb[BTA_AG_NUM_SCB];
  tBTA_AG_SCO_CB sco;
  tBTA_AG_PROFILE profile[BTA_AG_NUM_IDX];
  tBTA_AG_CBACK *p_cback;
  tBTA_AG_PARSE_MODE parse_mode;
} tBTA_AG_CB;

extern tBTA_AG_CB bta_ag_cb;
extern const tBTA_SYS_MODULE_REC bta_ag_reg;

// The configuration.
typedef struct {
  const char *cind_info;  // the indicator description
  int32_t conn_tout;      // service-level connection timeout, ms
  uint16_t sco_pkt_types;
  const char *chld_val_ecc;
  const char *chld_val;
} tBTA_AG_CFG;
extern const tBTA_AG_CFG bta_ag_cfg;

#define BTA_AG_RING_TOUT_MS 5000
#define BTA_AG_COLLISION_TOUT_MS 2000
#define BTA_AG_DISC_DB_SIZE 4160
#define BTA_AG_MTU 256
#define BTA_AG_HSP_VERSION_1_2 0x0102
#define BTA_AG_HSP_VERSION_1_0 0x0100
#define BTA_AG_HFP_VERSION 0x0106
#define BTA_AG_HFP_DEFAULT_PEER_VERSION 0x0101
#define BTA_AG_HFP_VERSION_1_4 0x0104

#define UUID_SERVCLASS_HEADSET 0x1108
#define UUID_SERVCLASS_HEADSET_AUDIO_GATEWAY 0x1112
#define UUID_SERVCLASS_HF_HANDSFREE 0x111E
#define UUID_SERVCLASS_AG_HANDSFREE 0x111F
#define UUID_SERVCLASS_HEADSET_HS 0x1131
#define UUID_SERVCLASS_GENERIC_AUDIO 0x1203
#define UUID_SERVCLASS_PUBLIC_BROWSE_GROUP 0x1002
#define ATTR_ID_SERVICE_NAME 0x0100
#define ATTR_ID_BROWSE_GROUP_LIST 0x0005
#define ATTR_ID_NETWORK 0x0301
#define ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL 0x0302
#define ATTR_ID_SUPPORTED_FEATURES 0x0311

// Per service (0 Headset, 1 Hands-Free).
extern const tBTA_SERVICE_MASK bta_ag_svc_mask[BTA_AG_NUM_IDX];
extern const uint16_t bta_ag_uuid[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_svc_id[BTA_AG_NUM_IDX];
extern const uint8_t bta_ag_sec_id[BTA_AG_NUM_IDX];

/* ---- The module (bta_ag_main.cc) ---- */

bool bta_ag_hdl_event(BT_HDR *p_msg);
void bta_ag_sm_execute(tBTA_AG_SCB *p_scb, uint16_t event, tBTA_AG_DATA *p_data);
tBTA_AG_SCB *bta_ag_scb_by_idx(uint16_t idx);
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB *p_scb);
uint16_t bta_ag_idx_by_bdaddr(const BD_ADDR peer_addr);
uint8_t bta_ag_service_to_idx(tBTA_SERVICE_MASK services);
bool bta_ag_other_scb_open(const tBTA_AG_SCB *p_curr_scb);
tBTA_AG_SCB *bta_ag_get_other_idle_scb(const tBTA_AG_SCB *p_curr_scb);
void bta_ag_scb_dealloc(tBTA_AG_SCB *p_scb);
void bta_ag_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_ag_collision_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_ag_colli_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_ag_resume_open(tBTA_AG_SCB *p_scb);
void bta_ag_start_timer(tBTA_AG_SCB *p_scb, uint16_t event, int32_t timeout_ms);
void bta_ag_stop_timer(tBTA_AG_SCB *p_scb);
const char *bta_ag_evt_str(uint16_t event);
// A zeroed message of `size` bytes for the link (null, logged, without a
// buffer), and one carrying only its header posted to the stack task.
void *bta_ag_new_msg(uint16_t event, uint16_t handle, uint16_t size);
void bta_ag_post_bare(uint16_t event, uint16_t handle);
// Runs an event for the link at once, with a message carrying only its header.
void bta_ag_sm_execute_bare(tBTA_AG_SCB *p_scb, uint16_t event);
void bta_ag_app_callback(tBTA_AG_EVT event, tBTA_AG *p_data);

/* ---- Actions (bta_ag_act.cc) ---- */

void bta_ag_register(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_deregister(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_start_dereg(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_start_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_disc_int_res(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_disc_acp_res(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_disc_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_open_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_fail(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_acp_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_data(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_start_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_post_sco_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_post_sco_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_svc_conn_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_setcodec(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_ci_sco_data(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_ci_rx_data(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rcvd_slc_ready(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_cback_open(tBTA_AG_SCB *p_scb, const tBTA_AG_DATA *p_data, tBTA_STATUS status);

/* ---- Commands and results (bta_ag_cmd.cc) ---- */

extern const tBTA_AG_AT_CMD *const bta_ag_at_tbl[BTA_AG_NUM_IDX];
extern tBTA_AG_AT_CMD_CBACK *const bta_ag_at_cback_tbl[BTA_AG_NUM_IDX];
void bta_ag_at_hsp_cback(void *p_user, uint16_t cmd, uint8_t arg_type, char *p_arg, int16_t int_arg);
void bta_ag_at_hfp_cback(void *p_user, uint16_t cmd, uint8_t arg_type, char *p_arg, int16_t int_arg);
void bta_ag_at_err_cback(void *p_user, bool unknown, char *p_arg);
void bta_ag_send_result(tBTA_AG_SCB *p_scb, uint8_t code, const char *p_arg, int16_t int_arg);
void bta_ag_send_error(tBTA_AG_SCB *p_scb, int16_t errcode);
void bta_ag_send_ind(tBTA_AG_SCB *p_scb, uint16_t id, uint16_t value);
void bta_ag_send_call_inds(tBTA_AG_SCB *p_scb, tBTA_AG_RES result);
void bta_ag_send_ring(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_result(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_hfp_result(tBTA_AG_SCB *p_scb, tBTA_AG_API_RESULT *p_result);
void bta_ag_hsp_result(tBTA_AG_SCB *p_scb, tBTA_AG_API_RESULT *p_result);
// Whether in-band ringing can start now for the link.
bool bta_ag_inband_enabled(const tBTA_AG_SCB *p_scb);
// Reads the port until it holds no more (RFC_DATA).
void bta_ag_read_port(tBTA_AG_SCB *p_scb);

/* ---- Records, servers, ports and discovery (bta_ag_sdp.cc, bta_ag_rfc.cc) ---- */

bool bta_ag_add_record(uint16_t service_uuid, const char *p_service_name, uint8_t scn, tBTA_AG_FEAT features,
                       uint32_t sdp_handle);
void bta_ag_create_records(tBTA_AG_SCB *p_scb, const tBTA_AG_DATA *p_data);
void bta_ag_del_records(tBTA_AG_SCB *p_scb);
bool bta_ag_sdp_find_attr(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK service);
void bta_ag_do_disc(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK service);
void bta_ag_free_db(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sdp_cback(uint16_t status, uint8_t idx);
void bta_ag_start_servers(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK services);
void bta_ag_close_servers(tBTA_AG_SCB *p_scb, tBTA_SERVICE_MASK services);
bool bta_ag_is_server_closed(const tBTA_AG_SCB *p_scb);
void bta_ag_setup_port(tBTA_AG_SCB *p_scb, uint16_t handle);
void bta_ag_rfc_do_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_rfc_do_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_mgmt_cback(uint32_t code, uint16_t port_handle, uint16_t handle);
void bta_ag_port_cback(uint32_t code, uint16_t port_handle, uint16_t handle);

/* ---- SCO (bta_ag_sco.cc) ---- */

void bta_ag_sco_listen(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sco_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sco_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sco_shutdown(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sco_conn_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
void bta_ag_sco_conn_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data);
bool bta_ag_sco_is_open(tBTA_AG_SCB *p_scb);
bool bta_ag_sco_is_opening(tBTA_AG_SCB *p_scb);
extern const tBTM_ESCO_SETTINGS bta_ag_esco_params;
const char *bta_ag_sco_state_str(uint8_t state);
void bta_ag_sco_event(tBTA_AG_SCB *p_scb, uint8_t event);
// The link manager's answer, BTM_CMD_STARTED when it took the SCO;
// BTM_BUSY when the link holds a SCO index already.
tBTM_RESULT bta_ag_create_sco(tBTA_AG_SCB *p_scb, bool is_orig);
// True when the removal started (the link then owns the channel).
bool bta_ag_remove_sco(tBTA_AG_SCB *p_scb, bool only_active);
// Accepts the peer's request, or rejects it (15) in a state that cannot
// take it: true when accepted.
bool bta_ag_sco_conn_rsp(tBTA_AG_SCB *p_scb, const tBTM_ESCO_CONN_REQ_EVT_DATA *p_data);
void bta_ag_set_esco_param(bool set_reset, const tBTM_ESCO_SETTINGS *param);
void bta_ag_sco_conn_cback(uint16_t sco_idx);
void bta_ag_sco_disc_cback(uint16_t sco_idx);
void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVENT *p_data);

#ifdef __cplusplus
}
#endif
