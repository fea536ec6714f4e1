// The hands-free unit's insides: the module control block with its ten
// device blocks, the messages of module 27, the connection state machine,
// and the functions the module's files share. Stack task, no locks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bta_hf_client_api.h"
#include "bta_sys.h"
#include "btm_api.h"
#include "gki.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages (layer_specific: the device handle) ---- */

// The BT_HDR every message starts with, without its data array.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_HF_CLIENT_HDR;
#ifdef __cplusplus
static_assert(sizeof(tBTA_HF_CLIENT_HDR) == sizeof(BT_HDR), "a message starts with a BT_HDR");
#endif

enum {
  BTA_HF_CLIENT_API_OPEN_EVT = BTA_SYS_EVT_START(BTA_ID_HF_CLIENT),  // 0x1B00
  BTA_HF_CLIENT_API_CLOSE_EVT,
  BTA_HF_CLIENT_API_AUDIO_OPEN_EVT,
  BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT,
  BTA_HF_CLIENT_RFC_OPEN_EVT,
  BTA_HF_CLIENT_RFC_CLOSE_EVT,
  BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT,
  BTA_HF_CLIENT_RFC_DATA_EVT,
  BTA_HF_CLIENT_DISC_ACP_RES_EVT,
  BTA_HF_CLIENT_DISC_INT_RES_EVT,
  BTA_HF_CLIENT_DISC_OK_EVT,
  BTA_HF_CLIENT_DISC_FAIL_EVT,
  BTA_HF_CLIENT_SCO_OPEN_EVT,
  BTA_HF_CLIENT_SCO_CLOSE_EVT,
  BTA_HF_CLIENT_SEND_AT_CMD_EVT,  // 0x1B0E
  BTA_HF_CLIENT_MAX_EVT,
  // Names only (enable and disable are direct calls).
  BTA_HF_CLIENT_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_HF_CLIENT) + 0x10,
  BTA_HF_CLIENT_API_DISABLE_EVT,
};
#define BTA_HF_CLIENT_NUM_EVENTS (BTA_HF_CLIENT_MAX_EVT & 0x00FF)  // 15 rows

typedef struct {
  tBTA_HF_CLIENT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t cli_sec_mask;
} tBTA_HF_CLIENT_API_OPEN;

// RFC_OPEN and RFC_CLOSE.
typedef struct {
  tBTA_HF_CLIENT_HDR hdr;
  uint16_t port_handle;
  uint8_t reason;  // RFC_CLOSE: BTA_HF_CLIENT_CLOSE_LOCAL when this side closed, else 0
} tBTA_HF_CLIENT_RFC;

// DISC_ACP_RES, DISC_INT_RES, DISC_OK and DISC_FAIL.
typedef struct {
  tBTA_HF_CLIENT_HDR hdr;
  uint16_t status;  // the search's SDP status
} tBTA_HF_CLIENT_DISC_RESULT;

// SEND_AT_CMD.
typedef struct {
  tBTA_HF_CLIENT_HDR hdr;
  tBTA_HF_CLIENT_API_CMD cmd;
  uint32_t uint32_val1;
  uint32_t uint32_val2;
  char str[BTA_HF_CLIENT_AT_TEXT_LEN + 1];
} tBTA_HF_CLIENT_DATA_VAL;

typedef union {
  tBTA_HF_CLIENT_HDR hdr;
  tBTA_HF_CLIENT_API_OPEN api_open;
  tBTA_HF_CLIENT_RFC rfc;
  tBTA_HF_CLIENT_DISC_RESULT disc_result;
  tBTA_HF_CLIENT_DATA_VAL val;
} tBTA_HF_CLIENT_DATA;

/* ---- Control blocks ---- */

// Connection states.
#define BTA_HF_CLIENT_INIT_ST 0
#define BTA_HF_CLIENT_OPENING_ST 1
#define BTA_HF_CLIENT_OPEN_ST 2
#define BTA_HF_CLIENT_CLOSING_ST 3
#define BTA_HF_CLIENT_NUM_STATES 4

// Roles.
#define BTA_HF_CLIENT_ACP 0  // the phone connected
#define BTA_HF_CLIENT_INT 1  // this side connected

// SCO states.
#define BTA_HF_CLIENT_SCO_SHUTDOWN_ST 0
#define BTA_HF_CLIENT_SCO_LISTEN_ST 1
#define BTA_HF_CLIENT_SCO_OPENING_ST 2
#define BTA_HF_CLIENT_SCO_OPEN_CL_ST 3  // opening, close requested
#define BTA_HF_CLIENT_SCO_OPEN_ST 4
#define BTA_HF_CLIENT_SCO_CLOSING_ST 5
#define BTA_HF_CLIENT_SCO_CLOSE_OP_ST 6  // closing, open requested
#define BTA_HF_CLIENT_SCO_SHUTTING_ST 7
#define BTA_HF_CLIENT_SCO_NUM_STATES 8

// SCO events.
#define BTA_HF_CLIENT_SCO_LISTEN_E 0
#define BTA_HF_CLIENT_SCO_OPEN_E 1
#define BTA_HF_CLIENT_SCO_CLOSE_E 2
#define BTA_HF_CLIENT_SCO_SHUTDOWN_E 3
#define BTA_HF_CLIENT_SCO_CONN_OPEN_E 4  // the link is up
#define BTA_HF_CLIENT_SCO_CONN_CLOSE_E 5  // the link is down
#define BTA_HF_CLIENT_SCO_NUM_EVENTS 6

// The SCO request timer: after an accepted request, and after a link went
// down.
#define BTA_HF_CLIENT_SCO_REQ_ACCEPT_MS 1300
#define BTA_HF_CLIENT_SCO_REQ_DOWN_MS 600

#define BTA_HF_CLIENT_NO_SCO_IDX 0xFFFF
#define BTA_HF_CLIENT_CODEC_CVSD 1
#define BTA_HF_CLIENT_CODEC_MSBC 2

#define BTA_HF_CLIENT_AT_MAX_LEN 4096     // reassembly buffer, without its NUL
#define BTA_HF_CLIENT_AT_INDICATOR_COUNT 20
#define BTA_HF_CLIENT_AT_CMD_MAX_LEN 512
#define BTA_HF_CLIENT_AT_KNOWN_INDICATORS 7
#define BTA_HF_CLIENT_AT_READ_LEN 512  // one port read

// AT command ids (tBTA_HF_CLIENT_AT_ID).
#define BTA_HF_CLIENT_AT_NONE 0
#define BTA_HF_CLIENT_AT_BRSF 1
#define BTA_HF_CLIENT_AT_BAC 2
#define BTA_HF_CLIENT_AT_CIND 3
#define BTA_HF_CLIENT_AT_CIND_STATUS 4
#define BTA_HF_CLIENT_AT_CMER 5
#define BTA_HF_CLIENT_AT_CHLD 6
#define BTA_HF_CLIENT_AT_CMEE 7
#define BTA_HF_CLIENT_AT_BIA 8
#define BTA_HF_CLIENT_AT_CLIP 9
#define BTA_HF_CLIENT_AT_CCWA 10
#define BTA_HF_CLIENT_AT_COPS 11
#define BTA_HF_CLIENT_AT_CLCC 12
#define BTA_HF_CLIENT_AT_BVRA 13
#define BTA_HF_CLIENT_AT_VGS 14
#define BTA_HF_CLIENT_AT_VGM 15
#define BTA_HF_CLIENT_AT_ATD 16
#define BTA_HF_CLIENT_AT_BLDN 17
#define BTA_HF_CLIENT_AT_ATA 18
#define BTA_HF_CLIENT_AT_CHUP 19
#define BTA_HF_CLIENT_AT_BTRH 20
#define BTA_HF_CLIENT_AT_VTS 21
#define BTA_HF_CLIENT_AT_BCC 22
#define BTA_HF_CLIENT_AT_BCS 23
#define BTA_HF_CLIENT_AT_CNUM 24
#define BTA_HF_CLIENT_AT_NREC 25
#define BTA_HF_CLIENT_AT_BINP 26
#define BTA_HF_CLIENT_AT_XAPL 27
#define BTA_HF_CLIENT_AT_APLEFM 28
#define BTA_HF_CLIENT_AT_CGMI 29
#define BTA_HF_CLIENT_AT_CGMM 30
#define BTA_HF_CLIENT_AT_CGSN 31

// AT result types (tBTA_HF_CLIENT_AT_RESULT).
#define BTA_HF_CLIENT_AT_RESULT_OK 0
#define BTA_HF_CLIENT_AT_RESULT_ERROR 1
#define BTA_HF_CLIENT_AT_RESULT_NO_CARRIER 2
#define BTA_HF_CLIENT_AT_RESULT_BUSY 3
#define BTA_HF_CLIENT_AT_RESULT_NO_ANSWER 4
#define BTA_HF_CLIENT_AT_RESULT_DELAY 5
#define BTA_HF_CLIENT_AT_RESULT_BLACK 6
#define BTA_HF_CLIENT_AT_RESULT_CME 7

// One queued AT command: a GKI buffer of its own.
typedef struct tBTA_HF_CLIENT_AT_QCMD {
  tBTA_HF_CLIENT_AT_ID cmd;
  char buf[BTA_HF_CLIENT_AT_CMD_MAX_LEN];
  uint16_t buf_len;
  struct tBTA_HF_CLIENT_AT_QCMD *next;
} tBTA_HF_CLIENT_AT_QCMD;

// The AT engine's part of a device block.
typedef struct {
  char buf[BTA_HF_CLIENT_AT_MAX_LEN + 1];
  uint32_t offset;  // bytes in buf
  tBTA_HF_CLIENT_AT_ID current_cmd;
  tBTA_HF_CLIENT_AT_QCMD *queued;
  int32_t service_index;
  bool service_on;
  GKI_TIMER_ENTRY resp_timer;
  bool resp_timer_on;
  GKI_TIMER_ENTRY hold_timer;
  bool hold_timer_on;
  int32_t indicator_lookup[BTA_HF_CLIENT_AT_INDICATOR_COUNT];
} tBTA_HF_CLIENT_AT_CB;

// One phone.
typedef struct {
  uint8_t handle;  // block index + 1, fixed
  BD_ADDR peer_addr;
  tSDP_DISC_DB *p_disc_db;  // a GKI buffer while a search runs
  uint16_t conn_handle;     // RFCOMM port, 0 when none
  uint8_t cli_sec_mask;
  uint16_t peer_features;
  uint16_t chld_features;
  uint16_t peer_version;
  uint8_t peer_scn;
  uint8_t role;  // BTA_HF_CLIENT_INT or BTA_HF_CLIENT_ACP
  uint16_t sco_idx;
  uint8_t sco_state;
  bool sco_close_rfc;  // close the connection once SCO is down
  uint16_t negotiated_codec;
  bool retry_with_sco_only;
  bool svc_conn;     // the service-level connection is up
  bool send_at_reply;
  bool clip_done;
  tBTA_HF_CLIENT_AT_CB at_cb;
  uint8_t state;
  bool is_allocated;
  GKI_TIMER_ENTRY collision_timer;
  bool colli_tmr_on;
  GKI_TIMER_ENTRY sco_req_timer;
  bool sco_req_tmr_on;
  tBTM_ESCO_CONN_REQ_EVT_DATA *p_sco_req;  // a held SCO connection request: a GKI buffer, or null
  uint16_t timeout_count;
  uint16_t reported_timeout_count;
  // Changes of state the machine has reported for this block (wrapping):
  // an action may run a follow-up event at once, whose change of state is
  // then reported by that run alone.
  uint8_t state_changes;
} tBTA_HF_CLIENT_CB;

// The module.
typedef struct {
  int32_t max_devices;  // blocks in use, 1..10
  uint32_t sdp_handle;  // the local record, 0 when none
  uint8_t scn;          // its server channel
  tBTA_HF_CLIENT_CBACK *p_cback;
  uint32_t features;  // the local hands-free features
  uint8_t serv_sec_mask;
  uint16_t serv_handle;  // the listening port, 0 when none
  bool deregister;       // disabling
  tBTA_HF_CLIENT_CB cb[BTA_HF_CLIENT_MAX_DEVICES];
} tBTA_HF_CLIENT_CB_ARR;

extern tBTA_HF_CLIENT_CB_ARR bta_hf_client_cb_arr;
extern const tBTA_SYS_MODULE_REC bta_hf_client_reg;

#define BTA_HF_CLIENT_COLLISION_TIMER_MS 2411
#define BTA_HF_CLIENT_DISC_DB_SIZE 4160
#define BTA_HF_CLIENT_MTU 256
#define BTA_HF_CLIENT_SEC_SERVICE_ID 28  // the link manager's hands-free unit service
#define BTA_HF_CLIENT_VOICE_SETTING 0x0060

#define UUID_SERVCLASS_HF_HANDSFREE 0x111E
#define UUID_SERVCLASS_AG_HANDSFREE 0x111F
#define UUID_SERVCLASS_GENERIC_AUDIO 0x1203
#define UUID_SERVCLASS_PUBLIC_BROWSE_GROUP 0x1002
#define ATTR_ID_SERVICE_NAME 0x0100
#define ATTR_ID_BROWSE_GROUP_LIST 0x0005
#define ATTR_ID_NETWORK 0x0301
#define ATTR_ID_SUPPORTED_FEATURES 0x0311
#define BTA_HF_CLIENT_VERSION 0x0106
#define BTA_HF_CLIENT_DEFAULT_PEER_VERSION 0x0101

// The peer feature bits the record's features are read into.
#define BTA_HF_CLIENT_PEER_FEAT_REJECT 0x0020  // may reject a call
#define BTA_HF_CLIENT_PEER_CODEC 0x0200        // codec negotiation
#define BTA_HF_CLIENT_SDP_WBS 0x0020           // wide-band speech, as a record gives it
#define BTA_HF_CLIENT_FEAT_CODEC 0x0080        // local: codec negotiation

/* ---- The module (bta_hf_client_main.cc) ---- */

bool bta_hf_client_hdl_event(BT_HDR *p_msg);
void bta_hf_client_sm_execute(uint16_t event, tBTA_HF_CLIENT_DATA *p_data);
int bta_hf_client_api_enable(tBTA_HF_CLIENT_CBACK *p_cback, uint8_t sec_mask, uint32_t features,
                             const char *p_service_name, int max_devices);
void bta_hf_client_api_disable(void);
void bta_hf_client_cb_init(tBTA_HF_CLIENT_CB *p_cb, uint8_t handle);
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_handle(uint16_t handle);
// The block a message is for; null (logged for `caller`) when none.
tBTA_HF_CLIENT_CB *bta_hf_client_cb_of_msg(const tBTA_HF_CLIENT_DATA *p_data, const char *caller);
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_bda(const BD_ADDR bd_addr);
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_rfc_handle(uint16_t port);
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_sco_handle(uint16_t sco_idx);
bool bta_hf_client_allocate_handle(const BD_ADDR bd_addr, uint16_t *p_handle);
// Gives a block back (any task); a free block is left as it is.
void bta_hf_client_free_block(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_app_callback(uint16_t event, tBTA_HF_CLIENT_EVT_REC *p_data);
const char *bta_hf_client_evt_str(uint16_t event);
const char *bta_hf_client_state_str(uint8_t state);
void bta_hf_client_collision_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_hf_client_collision_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_hf_client_resume_open(tBTA_HF_CLIENT_CB *p_cb);
// A zeroed message of any kind for the device (null, logged, without a
// buffer), and one carrying only its header posted to the stack task.
tBTA_HF_CLIENT_DATA *bta_hf_client_new_msg(uint16_t event, uint16_t handle);
void bta_hf_client_post_bare(uint16_t event, uint16_t handle);

/* ---- Connection-level actions (bta_hf_client_act.cc) ---- */

void bta_hf_client_start_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_start_close(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_open_fail(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_acp_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_fail(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_close(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_disc_int_res(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_disc_acp_res(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_disc_fail(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_svc_conn_open(tBTA_HF_CLIENT_DATA *p_data);

/* ---- Ports, record and discovery (bta_hf_client_rfc.cc, bta_hf_client_sdp.cc) ---- */

bool bta_hf_client_add_record(const char *p_service_name, uint8_t scn, uint32_t features, uint32_t sdp_handle);
void bta_hf_client_create_record(tBTA_HF_CLIENT_CB_ARR *p_module, const char *p_service_name);
void bta_hf_client_del_record(tBTA_HF_CLIENT_CB_ARR *p_module);
void bta_hf_client_start_server(void);
void bta_hf_client_close_server(void);
void bta_hf_client_setup_port(uint16_t port);
void bta_hf_client_rfc_do_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_do_close(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_mgmt_cback(uint32_t code, uint16_t port_handle);
void bta_hf_client_port_cback(uint32_t events, uint16_t port_handle);
void bta_hf_client_do_disc(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_sdp_cback(tSDP_STATUS status, uint32_t handle);
bool bta_hf_client_sdp_find_attr(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_free_db(tBTA_HF_CLIENT_DATA *p_data);
// The database of a search whose block was freed before its result came
// (the phone's connection ended while its record was read).
void bta_hf_client_free_stale_db(uint16_t handle);

/* ---- The AT engine and the SCO side ---- */

void bta_hf_client_at_init(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_at_reset(tBTA_HF_CLIENT_CB *p_cb);
// `error`: the previous step failed (false to start the sequence).
void bta_hf_client_slc_seq(tBTA_HF_CLIENT_CB *p_cb, bool error);
void bta_hf_client_send_at_cmd(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_rfc_data(tBTA_HF_CLIENT_DATA *p_data);

// The sender (bta_hf_client_at.cc): the one write path, the queue, the
// final answers and the result event.
void bta_hf_client_send_at(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_ID cmd, const char *buf, uint16_t buf_len);
void bta_hf_client_send_queued_at(tBTA_HF_CLIENT_CB *p_cb);
// Runs API_CLOSE for the device: the AT engine gives up on the connection.
void bta_hf_client_at_close(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_stop_at_hold_timer(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_handle_ok(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_handle_error(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_RESULT type, uint16_t cme);
void bta_hf_client_at_result(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_RESULT type, uint16_t cme,
                             tBTA_HF_CLIENT_AT_ID cmd);
void bta_hf_client_send_at_brsf(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_bac(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_bcs(tBTA_HF_CLIENT_CB *p_cb, uint32_t codec);
void bta_hf_client_send_at_cind(tBTA_HF_CLIENT_CB *p_cb, bool status);
void bta_hf_client_send_at_cmer(tBTA_HF_CLIENT_CB *p_cb, bool activate);
void bta_hf_client_send_at_chld(tBTA_HF_CLIENT_CB *p_cb, char cmd, uint32_t idx);
void bta_hf_client_send_at_clip(tBTA_HF_CLIENT_CB *p_cb, bool activate);
void bta_hf_client_send_at_ccwa(tBTA_HF_CLIENT_CB *p_cb, bool activate);
void bta_hf_client_send_at_cmee(tBTA_HF_CLIENT_CB *p_cb, bool activate);
void bta_hf_client_send_at_cops(tBTA_HF_CLIENT_CB *p_cb, bool query);
void bta_hf_client_send_at_clcc(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_bvra(tBTA_HF_CLIENT_CB *p_cb, bool enable);
void bta_hf_client_send_at_vgs(tBTA_HF_CLIENT_CB *p_cb, uint32_t volume);
void bta_hf_client_send_at_vgm(tBTA_HF_CLIENT_CB *p_cb, uint32_t volume);
void bta_hf_client_send_at_atd(tBTA_HF_CLIENT_CB *p_cb, const char *number, uint32_t memory);
void bta_hf_client_send_at_bldn(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_ata(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_chup(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_btrh(tBTA_HF_CLIENT_CB *p_cb, bool query, uint32_t val);
void bta_hf_client_send_at_vts(tBTA_HF_CLIENT_CB *p_cb, char code);
void bta_hf_client_send_at_bcc(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_cnum(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_nrec(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_binp(tBTA_HF_CLIENT_CB *p_cb, uint32_t action);
void bta_hf_client_send_at_bia(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_xapl(tBTA_HF_CLIENT_CB *p_cb, const char *text);
void bta_hf_client_send_at_aplefm(tBTA_HF_CLIENT_CB *p_cb, bool enable);
void bta_hf_client_send_at_cgmi(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_cgmm(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_send_at_cgsn(tBTA_HF_CLIENT_CB *p_cb);

// The parser (bta_hf_client_at_parse.cc): received bytes in, complete
// lines parsed.
void bta_hf_client_at_parse(tBTA_HF_CLIENT_CB *p_cb, const char *buf, uint32_t len);
void bta_hf_client_at_parse_start(tBTA_HF_CLIENT_CB *p_cb);
bool bta_hf_client_check_at_complete(const tBTA_HF_CLIENT_CB *p_cb);
const char *bta_hf_client_skip_unknown(tBTA_HF_CLIENT_CB *p_cb, const char *p);

// The SCO side (bta_hf_client_sco.cc): the SCO state machine of each
// device, its actions, and the link manager's callbacks.
// The link parameter sets: 0 accepts a plain SCO request; 1 creates links
// and accepts an eSCO request for CVSD; 2 accepts one for mSBC (codec 2);
// 3 is not used.
#define BTA_HF_CLIENT_ESCO_NUM_PARAMS 4
extern const tBTM_ESCO_SETTINGS bta_hf_client_esco_params[BTA_HF_CLIENT_ESCO_NUM_PARAMS];
void bta_hf_client_sco_event(tBTA_HF_CLIENT_CB *p_cb, uint8_t event);
const char *bta_hf_client_sco_state_str(uint8_t state);
// The link manager's answer, BTM_CMD_STARTED when it took the link;
// BTM_BUSY when the device holds a slot already.
tBTM_RESULT bta_hf_client_sco_create(tBTA_HF_CLIENT_CB *p_cb, bool is_orig);
// True when the link's disconnection was started.
bool bta_hf_client_sco_remove(tBTA_HF_CLIENT_CB *p_cb);
void bta_hf_client_sco_conn_rsp(tBTA_HF_CLIENT_CB *p_cb, const tBTM_ESCO_CONN_REQ_EVT_DATA *p_data);
void bta_hf_client_sco_conn_cback(uint16_t sco_idx);
void bta_hf_client_sco_disc_cback(uint16_t sco_idx);
void bta_hf_client_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVENT *p_data);
void bta_hf_client_sco_conn_req_timer_cback(GKI_TIMER_ENTRY *p_tle);
// The controller's codec path is chosen (CVSD).
void bta_hf_client_sco_codec_nego(void);
void bta_hf_client_sco_listen(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_sco_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_sco_close(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_sco_conn_open(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_sco_conn_close(tBTA_HF_CLIENT_DATA *p_data);
void bta_hf_client_sco_shutdown(tBTA_HF_CLIENT_CB *p_cb);

#ifdef __cplusplus
}
#endif
