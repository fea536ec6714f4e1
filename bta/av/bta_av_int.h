// The A/V layer's internals: its stack-task messages and configuration.
#pragma once

#include <stdint.h>

#include "avrc_api.h"
#include "bta_av_api.h"
#include "bta_av_co.h"
#include "bta_sys.h"
#include "gki.h"

#define BTA_AV_EVT(n) ((uint16_t)(BTA_SYS_EVT_START(BTA_ID_AV) | (n)))

// Messages of the main state machine.
#define BTA_AV_API_DISABLE_EVT BTA_AV_EVT(0x00)
#define BTA_AV_API_REMOTE_CMD_EVT BTA_AV_EVT(0x01)
#define BTA_AV_API_VENDOR_CMD_EVT BTA_AV_EVT(0x02)
#define BTA_AV_API_VENDOR_RSP_EVT BTA_AV_EVT(0x03)
#define BTA_AV_API_META_RSP_EVT BTA_AV_EVT(0x04)
#define BTA_AV_API_RC_CLOSE_EVT BTA_AV_EVT(0x05)
#define BTA_AV_AVRC_OPEN_EVT BTA_AV_EVT(0x06)
#define BTA_AV_AVRC_MSG_EVT BTA_AV_EVT(0x07)
#define BTA_AV_AVRC_NONE_EVT BTA_AV_EVT(0x08)
// Messages of the stream state machine.
#define BTA_AV_API_OPEN_EVT BTA_AV_EVT(0x09)
#define BTA_AV_API_CLOSE_EVT BTA_AV_EVT(0x0A)
#define BTA_AV_AP_START_EVT BTA_AV_EVT(0x0B)
#define BTA_AV_AP_STOP_EVT BTA_AV_EVT(0x0C)
#define BTA_AV_API_RECONFIG_EVT BTA_AV_EVT(0x0D)
#define BTA_AV_API_PROTECT_REQ_EVT BTA_AV_EVT(0x0E)
#define BTA_AV_API_PROTECT_RSP_EVT BTA_AV_EVT(0x0F)
#define BTA_AV_API_RC_OPEN_EVT BTA_AV_EVT(0x10)
#define BTA_AV_SRC_DATA_READY_EVT BTA_AV_EVT(0x11)
#define BTA_AV_CI_SETCONFIG_OK_EVT BTA_AV_EVT(0x12)
#define BTA_AV_CI_SETCONFIG_FAIL_EVT BTA_AV_EVT(0x13)
#define BTA_AV_SDP_DISC_OK_EVT BTA_AV_EVT(0x14)
#define BTA_AV_SDP_DISC_FAIL_EVT BTA_AV_EVT(0x15)
#define BTA_AV_STR_DISC_OK_EVT BTA_AV_EVT(0x16)
#define BTA_AV_STR_DISC_FAIL_EVT BTA_AV_EVT(0x17)
#define BTA_AV_STR_GETCAP_OK_EVT BTA_AV_EVT(0x18)
#define BTA_AV_STR_GETCAP_FAIL_EVT BTA_AV_EVT(0x19)
#define BTA_AV_STR_OPEN_OK_EVT BTA_AV_EVT(0x1A)
#define BTA_AV_STR_OPEN_FAIL_EVT BTA_AV_EVT(0x1B)
#define BTA_AV_STR_START_OK_EVT BTA_AV_EVT(0x1C)
#define BTA_AV_STR_START_FAIL_EVT BTA_AV_EVT(0x1D)
#define BTA_AV_STR_CLOSE_EVT BTA_AV_EVT(0x1E)
#define BTA_AV_STR_CONFIG_IND_EVT BTA_AV_EVT(0x1F)
#define BTA_AV_STR_SECURITY_IND_EVT BTA_AV_EVT(0x20)
#define BTA_AV_STR_SECURITY_CFM_EVT BTA_AV_EVT(0x21)
#define BTA_AV_STR_WRITE_CFM_EVT BTA_AV_EVT(0x22)
#define BTA_AV_STR_SUSPEND_CFM_EVT BTA_AV_EVT(0x23)
#define BTA_AV_STR_RECONFIG_CFM_EVT BTA_AV_EVT(0x24)
#define BTA_AV_AVRC_TIMER_EVT BTA_AV_EVT(0x25)
#define BTA_AV_AVDT_CONNECT_EVT BTA_AV_EVT(0x26)
#define BTA_AV_AVDT_DISCONNECT_EVT BTA_AV_EVT(0x27)
#define BTA_AV_ROLE_CHANGE_EVT BTA_AV_EVT(0x28)
#define BTA_AV_AVDT_DELAY_RPT_EVT BTA_AV_EVT(0x29)
#define BTA_AV_ACP_CONNECT_EVT BTA_AV_EVT(0x2A)
#define BTA_AV_SDP_NO_RECORD_EVT BTA_AV_EVT(0x2B)
// Messages of the non-state-machine table.
#define BTA_AV_API_ENABLE_EVT BTA_AV_EVT(0x2C)
#define BTA_AV_API_REGISTER_EVT BTA_AV_EVT(0x2D)
#define BTA_AV_API_DEREGISTER_EVT BTA_AV_EVT(0x2E)
#define BTA_AV_API_DISCONNECT_EVT BTA_AV_EVT(0x2F)
#define BTA_AV_CI_SRC_DATA_READY_EVT BTA_AV_EVT(0x30)
#define BTA_AV_SIG_CHG_EVT BTA_AV_EVT(0x31)
#define BTA_AV_SIG_TIMER_EVT BTA_AV_EVT(0x32)
#define BTA_AV_SDP_AVRC_DISC_EVT BTA_AV_EVT(0x33)
#define BTA_AV_AVRC_CLOSE_EVT BTA_AV_EVT(0x34)
#define BTA_AV_AVRC_BROWSE_OPEN_EVT BTA_AV_EVT(0x35)
#define BTA_AV_AVRC_BROWSE_CLOSE_EVT BTA_AV_EVT(0x36)
#define BTA_AV_CONN_CHG_EVT BTA_AV_EVT(0x37)
#define BTA_AV_DEREG_COMP_EVT BTA_AV_EVT(0x38)
#define BTA_AV_SINK_ENABLE_EVT BTA_AV_EVT(0x39)
#define BTA_AV_RPC_CONN_EVT BTA_AV_EVT(0x3A)
#define BTA_AV_API_FOCUS_EVT BTA_AV_EVT(0x3B)
#define BTA_AV_API_START_EVT BTA_AV_EVT(0x3C)
#define BTA_AV_API_STOP_EVT BTA_AV_EVT(0x3D)
#define BTA_AV_LAST_EVT BTA_AV_API_STOP_EVT
#define BTA_AV_FIRST_SSM_EVT BTA_AV_API_OPEN_EVT
#define BTA_AV_FIRST_NSM_EVT BTA_AV_API_ENABLE_EVT
// A stream-machine event from the fan-out's own: "API_START" - 49 is "AP_START".
#define BTA_AV_NSM_TO_SSM_OFFSET 49

// The BT_HDR at the head of every message, spelt out so that the message's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_AV_HDR;
static_assert(sizeof(tBTA_AV_HDR) == sizeof(BT_HDR), "a message starts with a BT_HDR");

typedef struct {
  tBTA_AV_HDR hdr;
  tBTA_AV_CBACK *p_cback;
  tBTA_AV_FEAT features;
  uint8_t sec_mask;
} tBTA_AV_API_ENABLE;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the channel
  char p_service_name[BTA_SERVICE_NAME_LEN + 1];
  uint8_t app_id;
  tBTA_AV_DATA_CBACK *p_app_data_cback;
  uint16_t service_uuid;
} tBTA_AV_API_REG;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  BD_ADDR bd_addr;
  bool use_rc;
  uint8_t sec_mask;
  uint8_t switch_res;
  uint16_t uuid;
} tBTA_AV_API_OPEN;

typedef struct {
  tBTA_AV_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_AV_API_DISCNT;

typedef struct {
  tBTA_AV_HDR hdr;
  bool suspend;
  bool flush;
} tBTA_AV_API_STOP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t *p_protect_info;
  uint8_t num_protect;
  bool suspend;
  uint8_t sep_info_idx;
} tBTA_AV_API_RCFG;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t *p_data;
  uint16_t len;
} tBTA_AV_API_PROTECT_REQ;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t *p_data;
  uint16_t len;
  uint8_t error_code;
} tBTA_AV_API_PROTECT_RSP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  BD_ADDR bd_addr;
  tAVRC_MSG_PASS msg;
  uint8_t label;
} tBTA_AV_API_REMOTE_CMD;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  tAVRC_MSG_VENDOR msg;
  uint8_t label;
} tBTA_AV_API_VENDOR;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  bool is_rsp;
  uint8_t label;
  uint8_t rsp_code;
  BT_HDR *p_pkt;
} tBTA_AV_API_META_RSP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t avdt_handle;
  uint8_t err_code;
  uint8_t category;
  uint8_t num_seid;
  uint8_t *p_seid;
  bool recfg_needed;
} tBTA_AV_CI_SETCONFIG;

// The configuration record.
typedef struct {
  uint32_t company_id;
  uint16_t avrc_mtu;
  uint16_t avrc_br_mtu;
  uint16_t avrc_ct_cat;
  uint16_t avrc_tg_cat;
  uint16_t sig_mtu;
  uint16_t audio_mtu;
  const uint16_t *p_audio_flush_to;
  uint16_t audio_mqs;
  uint16_t video_mtu;
  uint16_t video_flush_to;
  bool avrc_group;
  uint8_t num_co_ids;
  uint8_t num_evt_ids;
  uint8_t rc_pass_rsp;
  const uint32_t *p_meta_co_ids;
  const uint8_t *p_meta_evt_ids;
  const void *p_act_tbl;  // video action table, none here
  const void *p_reg;      // video registration, none here
  char avrc_controller_name[BTA_SERVICE_NAME_LEN];
  char avrc_target_name[BTA_SERVICE_NAME_LEN];
} tBTA_AV_CFG;

extern const tBTA_AV_CFG bta_av_cfg;
extern const tBTA_AV_CFG *p_bta_av_cfg;

// The pass-through operations answered as target: bit (id & 0x0F) of word
// (id >> 4); the second map decides between interim and not implemented when
// the default answer is interim.
#define BTA_AV_RC_ID_WORDS 8
extern const uint16_t *p_bta_av_rc_id;
extern const uint16_t *p_bta_av_rc_id_ac;

// What the stack task tells the callers' threads of each stream block, for
// the one request that answers at once: BTA_AV_SCB_NONE without a block,
// else the block's state (0 is INIT).
#define BTA_AV_SCB_NONE 0xFF
#define BTA_AV_SCB_INIT_ST 0
void bta_av_publish_scb_state(uint8_t scb_index, uint8_t state);
uint8_t bta_av_published_scb_state(uint8_t scb_index);

// The module's message handler under id 18.
bool bta_av_hdl_event(BT_HDR *p_msg);

// ---- The manager's records ----

// An AVRC message: AVRC's record copied, with its data behind the message.
typedef struct {
  tBTA_AV_HDR hdr;
  tAVRC_MSG_REC msg;
  uint8_t handle;
  uint8_t label;
  uint8_t opcode;
} tBTA_AV_RC_MSG;

// What AVDTP told a stream: its callback copied, with the configuration
// and the security data it points at kept inside the message.
#define BTA_AV_SECURITY_MAX_LEN 400
typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t handle;   // AVDTP handle
  tAVDT_CFG cfg;
  tAVDT_CTRL msg;
  BD_ADDR bd_addr;
  uint8_t avdt_event;
  bool initiator;
  uint8_t sec_data[BTA_AV_SECURITY_MAX_LEN];
} tBTA_AV_STR_MSG;

// A signalling channel's change; layer_specific: the AVDTP event, offset:
// 1 when the peer opened the channel.
typedef struct {
  tBTA_AV_HDR hdr;
  BD_ADDR peer_addr;
  uint8_t err_code;
} tBTA_AV_SIG_CHG_MSG;

// A stream went up or down.
typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  BD_ADDR peer_addr;
  uint8_t is_up;
} tBTA_AV_CONN_CHG;

// A role change on a stream's link.
typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t new_role;
  uint8_t hci_status;
} tBTA_AV_ROLE_RES;

// The end of a stream's A2DP service search.
typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint16_t avdt_version;
} tBTA_AV_SDP_RES;

// An AVRC channel's change (open, close, browsing open or close).
typedef struct {
  tBTA_AV_HDR hdr;
  BD_ADDR peer_addr;
  uint8_t handle;
  uint16_t result;
} tBTA_AV_RC_CONN_CHG;

// Every message of the layer, seen through its header.
typedef union {
  tBTA_AV_HDR hdr;
  tBTA_AV_API_ENABLE api_enable;
  tBTA_AV_API_REG api_reg;
  tBTA_AV_API_OPEN api_open;
  tBTA_AV_API_DISCNT api_discnt;
  tBTA_AV_API_STOP api_stop;
  tBTA_AV_API_RCFG api_reconfig;
  tBTA_AV_API_PROTECT_REQ api_protect_req;
  tBTA_AV_API_PROTECT_RSP api_protect_rsp;
  tBTA_AV_API_REMOTE_CMD api_remote_cmd;
  tBTA_AV_API_VENDOR api_vendor;
  tBTA_AV_API_META_RSP api_meta_rsp;
  tBTA_AV_CI_SETCONFIG ci_setconfig;
  tBTA_AV_RC_MSG rc_msg;
  tBTA_AV_RC_CONN_CHG rc_conn_chg;
  tBTA_AV_STR_MSG str_msg;
  tBTA_AV_SIG_CHG_MSG sig_chg;
  tBTA_AV_CONN_CHG conn_chg;
  tBTA_AV_ROLE_RES role_res;
  tBTA_AV_SDP_RES sdp_res;
} tBTA_AV_DATA;

// Local end points of a stream block.
#define BTA_AV_MAX_SEPS 7
#define BTA_AV_NUM_SEPS 32  // peer end points kept from a discovery
typedef struct {
  uint8_t av_handle;  // AVDTP handle, 0 free
  uint8_t codec_type;
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t tsep;
  tBTA_AV_DATA_CBACK *p_app_data_cback;  // sink end points only
} tBTA_AV_SEP;

// A peer end point from discovery.
typedef struct {
  uint8_t in_use;
  uint8_t seid;
  uint8_t media_type;
  uint8_t tsep;
} tBTA_AV_SEP_INFO;

// Stream states.
#define BTA_AV_INCOMING_SST 1
#define BTA_AV_OPENING_SST 2
#define BTA_AV_OPEN_SST 3
#define BTA_AV_RCFG_SST 4
#define BTA_AV_CLOSING_SST 5

struct tBTA_AV_SCB;
typedef void (*tBTA_AV_SACT)(struct tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
#define BTA_AV_NUM_SACTIONS 48

// One registered stream.
typedef struct tBTA_AV_SCB {
  const tBTA_AV_SACT *p_act_tbl;
  const tBTA_AV_CO_FUNCTS *p_cos;
  void *p_disc_db;
  tBTA_AV_SEP seps[BTA_AV_MAX_SEPS];
  tAVDT_CFG *p_cap;
  union {
    BUFFER_Q a2d;             // media packets waiting (source role)
    tBTA_AV_API_OPEN open;    // a saved open request
  } q_info;
  tBTA_AV_SEP_INFO sep_info[BTA_AV_NUM_SEPS];
  tAVDT_CFG cfg;
  GKI_TIMER_ENTRY timer;
  BD_ADDR peer_addr;
  uint16_t l2c_cid;
  uint16_t stream_mtu;
  uint16_t avdt_version;
  uint8_t sec_mask;
  uint8_t codec_type;
  uint8_t media_type;
  bool cong;
  uint8_t open_status;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint16_t cur_psc_mask;
  uint8_t avdt_handle;
  uint8_t hdi;  // block index
  uint8_t num_seps;
  uint8_t num_disc_snks;
  uint8_t num_disc_srcs;
  uint8_t sep_info_idx;
  uint8_t sep_idx;
  uint8_t rcfg_idx;
  uint8_t state;
  uint8_t avdt_label;
  uint8_t app_id;
  uint8_t num_recfg;
  uint8_t role;
  uint8_t l2c_bufs;
  uint8_t rc_handle;
  bool use_rc;
  bool started;
  bool focus;
  uint8_t co_started;
  bool recfg_sup;
  bool suspend_sup;
  bool deregistring;
  bool sco_suspend;
  bool suspended;  // suspended since it opened or last started
  uint8_t coll_mask;
  tBTA_AV_API_OPEN open_api;
  uint8_t wait;
  uint8_t q_tag;
  bool no_rtp_hdr;
  uint16_t uuid_int;
} tBTA_AV_SCB;

#define BTA_AV_Q_TAG_STREAM 3

// A remote-control channel; the block index is the AVRC handle. status:
// 0x10 the acceptor role, 0x20 connected.
#define BTA_AV_NUM_RCB 4
typedef struct {
  uint8_t status;
  uint8_t handle;
  uint8_t shdl;
  uint8_t lidx;
  uint16_t peer_features;
} tBTA_AV_RCB;

// A signalling link; the third one holds an RC-only peer.
#define BTA_AV_NUM_LINKS 2
typedef struct {
  BD_ADDR addr;
  uint8_t conn_msk;
  uint8_t lidx;
} tBTA_AV_LCB;

typedef struct {
  tBTA_AV_SCB *p_scb[BTA_AV_NUM_STRS];
  void *p_disc_db;
  tBTA_AV_CBACK *p_cback;
  tBTA_AV_RCB rcb[BTA_AV_NUM_RCB];
  tBTA_AV_LCB lcb[BTA_AV_NUM_LINKS + 1];
  GKI_TIMER_ENTRY sig_tmr;
  GKI_TIMER_ENTRY acp_sig_tmr;
  uint32_t sdp_a2d_handle;
  uint32_t sdp_a2d_snk_handle;
  uint32_t sdp_vdp_handle;
  tBTA_AV_FEAT features;
  uint8_t sec_mask;
  tBTA_AV_HNDL handle;  // owner of the running A2DP service search
  bool disabling;
  uint8_t disc;
  uint8_t state;
  uint8_t conn_rc;
  uint8_t conn_audio;
  uint8_t conn_video;
  uint8_t conn_lcb;
  uint8_t audio_open_cnt;
  uint8_t reg_audio;
  uint8_t reg_video;
  uint8_t rc_acp_handle;
  uint8_t rc_acp_idx;
  uint8_t rs_idx;
  uint8_t sco_occupied;
  uint8_t audio_streams;
  uint8_t video_streams;
} tBTA_AV_CB;

extern tBTA_AV_CB bta_av_cb;

// Main states.
#define BTA_AV_INIT_ST 0
#define BTA_AV_OPEN_ST 1

// ---- The manager (on the stack task) ----
tBTA_AV_SCB *bta_av_hndl_to_scb(uint16_t handle);
tBTA_AV_SCB *bta_av_addr_to_scb(const BD_ADDR bd_addr);
const char *bta_av_evt_code(uint16_t evt_code);
bool bta_av_chk_start(tBTA_AV_SCB *p_scb);
uint16_t bta_av_chk_mtu(tBTA_AV_SCB *p_scb);
void bta_av_dup_audio_buf(tBTA_AV_SCB *p_scb, BT_HDR *p_buf);
void bta_av_restore_switch(void);
bool bta_av_switch_if_needed(tBTA_AV_SCB *p_scb);
bool bta_av_link_role_ok(tBTA_AV_SCB *p_scb, uint8_t bits);
void bta_av_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_av_dereg_comp(tBTA_AV_DATA *p_data);
// Removes a block's end points and completes its deregistration at once.
void bta_av_release_scb(uint8_t hdi);
void bta_av_sm_execute(tBTA_AV_CB *p_cb, uint16_t event, tBTA_AV_DATA *p_data);
// Writes the block's state where the callers' threads read it.
void bta_av_publish_scb(const tBTA_AV_SCB *p_scb);

// ---- The stream machine and AVDTP's stream callbacks ----
extern const tBTA_AV_SACT bta_av_a2d_action[BTA_AV_NUM_SACTIONS];
void bta_av_ssm_execute(tBTA_AV_SCB *p_scb, uint16_t event, tBTA_AV_DATA *p_data);
void bta_av_stream0_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data);
void bta_av_stream1_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data);
void bta_av_stream_data_cback(uint8_t handle, BT_HDR *p_pkt, uint32_t time_stamp, uint8_t m_pt);
void bta_av_a2dp_report_cback(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA *p_data);

bool bta_av_is_scb_opening(const tBTA_AV_SCB *p_scb);
bool bta_av_is_scb_incoming(const tBTA_AV_SCB *p_scb);
bool bta_av_is_scb_init(const tBTA_AV_SCB *p_scb);
bool bta_av_is_rcfg_sst(const tBTA_AV_SCB *p_scb);
void bta_av_set_scb_sst_init(tBTA_AV_SCB *p_scb);
void bta_av_set_scb_sst_incoming(tBTA_AV_SCB *p_scb);
uint8_t bta_av_get_scb_handle(const tBTA_AV_SCB *p_scb, uint8_t tsep);
uint8_t bta_av_get_scb_sep_type(const tBTA_AV_SCB *p_scb, uint8_t avdt_handle);
void bta_av_adjust_seps_idx(tBTA_AV_SCB *p_scb, uint8_t avdt_handle);
// A capability request's buffer: the block's while it is its own, left to
// the request when the block is cleaned up meanwhile.
void bta_av_note_getcap_sent(tBTA_AV_SCB *p_scb);
bool bta_av_getcap_in_flight(const tBTA_AV_SCB *p_scb);
void bta_av_orphan_cap(tBTA_AV_SCB *p_scb);
void bta_av_free_orphaned_caps(void);

// Actions the signalling handlers run directly.
void bta_av_discover_req(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_do_disc_a2d(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_start_ok(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_str_stopped(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);

// ---- Signalling channels, links and collisions ----
tBTA_AV_LCB *bta_av_find_lcb(const BD_ADDR addr, uint8_t op);
#define BTA_AV_LCB_FREE 0
#define BTA_AV_LCB_FIND 1
void bta_av_stream_chg(tBTA_AV_SCB *p_scb, bool started);
void bta_av_acp_sig_timer_cback(GKI_TIMER_ENTRY *p_tle);
void bta_av_del_rc(tBTA_AV_RCB *p_rcb);
void bta_av_rc_disc(uint8_t disc);
void bta_av_conn_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data);
void bta_av_sig_chg(tBTA_AV_DATA *p_data);
void bta_av_sig_timer(tBTA_AV_DATA *p_data);
void bta_av_conn_chg(tBTA_AV_DATA *p_data);
void bta_av_api_disconnect(tBTA_AV_DATA *p_data);
void bta_av_collision_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_av_sys_rs_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);
void bta_av_sco_chg_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr);

// ---- Remote control ----
#define BTA_AV_RC_ROLE_INT 0x00
#define BTA_AV_RC_ROLE_ACP 0x10
#define BTA_AV_RC_LIDX_ACP 3  // the listening, RC-only link index
#define BTA_AV_RC_CONN_MASK 0x20
// A search for a stream block names it by its handle; 0xC0 marks the RC
// block of an RC-only peer.
#define BTA_AV_RC_DISC_RC_ONLY 0xC0
tBTA_AV_RCB *bta_av_get_rcb_by_shdl(uint8_t shdl);
void bta_av_rc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr);
void bta_av_rc_msg_cback(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p_msg);
void bta_av_avrc_sdp_cback(uint16_t status);
uint16_t bta_av_check_peer_features(uint16_t service_uuid);
uint8_t bta_av_rc_create(tBTA_AV_CB *p_cb, uint8_t role, uint8_t shdl, uint8_t lidx);
void bta_av_close_all_rc(tBTA_AV_CB *p_cb);
void bta_av_rc_disc_done(tBTA_AV_DATA *p_data);
void bta_av_rc_closed(tBTA_AV_DATA *p_data);
void bta_av_rc_browse_opened(tBTA_AV_DATA *p_data);
void bta_av_rc_browse_closed(tBTA_AV_DATA *p_data);
void bta_av_rc_opened(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_remote_cmd(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_vendor_cmd(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_vendor_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_free_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_free_msg(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_meta_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_msg(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
void bta_av_rc_close(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);
