// AVDTP's control blocks and internal entry points: the signalling message
// layer, the signalling channels (ccbs), the stream pool (scbs) and the
// adaptation layer that maps every channel onto L2CAP.
#pragma once

#include <stdint.h>

#include "avdt_api.h"
#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Expiry handler of the timer types 61 to 64.
void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

// The macros read avdt_cb, which is declared further down. That works because they expand only
// where they are used.
#define AVDT_TRACE_ERROR(...) BT_TRACE(avdt_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define AVDT_TRACE_WARNING(...) BT_TRACE(avdt_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define AVDT_TRACE_EVENT(...) BT_TRACE(avdt_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define AVDT_TRACE_DEBUG(...) BT_TRACE(avdt_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_DEBUG, __VA_ARGS__)

#define AVDT_CMD_POOL_ID 2
#define AVDT_MSG_OFFSET 20  // parameters of a whole message; the head room holds a command's handles
// The same value as L2CAP's default MTU.
#define AVDT_DEFAULT_MTU 672
#define AVDT_SIG_FLUSH_TO 0xFFFF
#define AVDT_NUM_TC_TBL 12
#define AVDT_NUM_RT_TBL 9  // TCIDs per signalling channel
#define AVDT_NUM_LCIDS 16
// L2CAP numbers its dynamic channels from 0x0040; AVDT_NUM_LCIDS entries from there reach 0x004F.
#define AVDT_FIRST_LCID 0x0040
// The count is raised before it is compared, so 1 means the first expiry already fails the
// command.
#define AVDT_RET_MAX 1
#define AVDT_SIG_FIRST 1
// Also the length of the three event tables, which are indexed by signal id minus 1. A new signal
// needs this limit and all three tables extended.
#define AVDT_SIG_MAX 13
#define BTM_SEC_SERVICE_AVDTP 37
#define BTM_SEC_SERVICE_AVDTP_NOSEC 38

// Signal ids.
enum : uint8_t {
  // These are the ids AVDTP sends over the air, counted up from 1, so the order is fixed: DISCOVER
  // is 1 and DELAY_RPT is 13.
  AVDT_SIG_DISCOVER = 1,
  AVDT_SIG_GETCAP,
  AVDT_SIG_SETCONFIG,
  AVDT_SIG_GETCONFIG,
  AVDT_SIG_RECONFIG,
  AVDT_SIG_OPEN,
  AVDT_SIG_START,
  AVDT_SIG_CLOSE,
  AVDT_SIG_SUSPEND,
  AVDT_SIG_ABORT,
  AVDT_SIG_SECURITY,
  AVDT_SIG_GET_ALLCAP,
  AVDT_SIG_DELAY_RPT,
};
// Message types (bits 0-1 of the header byte) and packet types (bits 2-3).
enum : uint8_t { AVDT_MSG_TYPE_CMD = 0, AVDT_MSG_TYPE_GRJ = 1, AVDT_MSG_TYPE_RSP = 2, AVDT_MSG_TYPE_REJ = 3 };
// Within the header byte the value is shifted up by two bits, so AVDT_PKT_TYPE_END, 3, appears
// there as 0x0C.
enum : uint8_t { AVDT_PKT_TYPE_SINGLE = 0, AVDT_PKT_TYPE_START, AVDT_PKT_TYPE_CONT, AVDT_PKT_TYPE_END };

// ---- Signalling channel events and states ----
enum : uint8_t {
  AVDT_CCB_API_DISCOVER_REQ_EVT,
  AVDT_CCB_API_GETCAP_REQ_EVT,
  AVDT_CCB_API_START_REQ_EVT,
  AVDT_CCB_API_SUSPEND_REQ_EVT,
  // Response events do not come only from the user: for the peer's DISCOVER, capabilities, START
  // and SUSPEND commands, the actions raise them themselves once the request has been checked.
  AVDT_CCB_API_DISCOVER_RSP_EVT,
  AVDT_CCB_API_GETCAP_RSP_EVT,
  AVDT_CCB_API_START_RSP_EVT,
  AVDT_CCB_API_SUSPEND_RSP_EVT,
  AVDT_CCB_API_CONNECT_REQ_EVT,
  AVDT_CCB_API_DISCONNECT_REQ_EVT,
  AVDT_CCB_MSG_DISCOVER_CMD_EVT,
  AVDT_CCB_MSG_GETCAP_CMD_EVT,
  AVDT_CCB_MSG_START_CMD_EVT,
  AVDT_CCB_MSG_SUSPEND_CMD_EVT,
  // This machine has no reject events. A failure arrives as a response with hdr.err_code set,
  // which is why the response actions look at that field.
  AVDT_CCB_MSG_DISCOVER_RSP_EVT,
  AVDT_CCB_MSG_GETCAP_RSP_EVT,
  AVDT_CCB_MSG_START_RSP_EVT,
  AVDT_CCB_MSG_SUSPEND_RSP_EVT,
  AVDT_CCB_RCVRSP_EVT,
  AVDT_CCB_SENDMSG_EVT,
  AVDT_CCB_RET_TOUT_EVT,
  AVDT_CCB_RSP_TOUT_EVT,
  AVDT_CCB_IDLE_TOUT_EVT,
  // avdt_ccb_chk_reconn raises this too, to open the channel again after a close.
  AVDT_CCB_UL_OPEN_EVT,
  AVDT_CCB_UL_CLOSE_EVT,
  AVDT_CCB_LL_OPEN_EVT,
  AVDT_CCB_LL_CLOSE_EVT,
  AVDT_CCB_LL_CONG_EVT,
  // The count is 28, so event numbers stay clear of bit 7, which AVDT_CCB_MKR uses.
  AVDT_CCB_NUM_EVTS,
};
enum : uint8_t { AVDT_CCB_IDLE_ST, AVDT_CCB_OPENING_ST, AVDT_CCB_OPEN_ST, AVDT_CCB_CLOSING_ST };

// ---- Stream events and states (the stream machine's own) ----
enum : uint8_t {
  // This event has the value 0, which avdt_ccb_cmd_fail takes as no event, so it cannot serve as
  // an entry in the reject table.
  AVDT_SCB_API_REMOVE_EVT,
  AVDT_SCB_API_WRITE_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_REQ_EVT,
  AVDT_SCB_API_DELAY_RPT_REQ_EVT,
  AVDT_SCB_API_SETCONFIG_REQ_EVT,
  AVDT_SCB_API_OPEN_REQ_EVT,
  AVDT_SCB_API_CLOSE_REQ_EVT,
  AVDT_SCB_API_RECONFIG_REQ_EVT,
  AVDT_SCB_API_SECURITY_REQ_EVT,
  AVDT_SCB_API_ABORT_REQ_EVT,
  AVDT_SCB_API_GETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_RSP_EVT,
  AVDT_SCB_API_SETCONFIG_REJ_EVT,
  AVDT_SCB_API_OPEN_RSP_EVT,
  AVDT_SCB_API_CLOSE_RSP_EVT,
  AVDT_SCB_API_RECONFIG_RSP_EVT,
  AVDT_SCB_API_SECURITY_RSP_EVT,
  AVDT_SCB_API_ABORT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_GETCONFIG_CMD_EVT,
  AVDT_SCB_MSG_OPEN_CMD_EVT,
  // Raised by avdt_ccb_snd_start_rsp after the answer to the peer has been sent, not when the
  // command arrives.
  AVDT_SCB_MSG_START_CMD_EVT,
  AVDT_SCB_MSG_SUSPEND_CMD_EVT,
  AVDT_SCB_MSG_CLOSE_CMD_EVT,
  AVDT_SCB_MSG_ABORT_CMD_EVT,
  AVDT_SCB_MSG_RECONFIG_CMD_EVT,
  AVDT_SCB_MSG_SECURITY_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_CMD_EVT,
  AVDT_SCB_MSG_DELAY_RPT_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_GETCONFIG_RSP_EVT,
  AVDT_SCB_MSG_OPEN_RSP_EVT,
  AVDT_SCB_MSG_START_RSP_EVT,
  AVDT_SCB_MSG_SUSPEND_RSP_EVT,
  AVDT_SCB_MSG_CLOSE_RSP_EVT,
  AVDT_SCB_MSG_ABORT_RSP_EVT,
  AVDT_SCB_MSG_RECONFIG_RSP_EVT,
  AVDT_SCB_MSG_SECURITY_RSP_EVT,
  AVDT_SCB_MSG_SETCONFIG_REJ_EVT,
  AVDT_SCB_MSG_OPEN_REJ_EVT,
  // Comes from a refusal by the peer, but also from snd_multi_cmd when the local check fails and
  // nothing was sent.
  AVDT_SCB_MSG_START_REJ_EVT,
  AVDT_SCB_MSG_SUSPEND_REJ_EVT,
  AVDT_SCB_TC_TOUT_EVT,
  AVDT_SCB_TC_OPEN_EVT,
  AVDT_SCB_TC_CLOSE_EVT,
  AVDT_SCB_TC_CONG_EVT,
  AVDT_SCB_TC_DATA_EVT,
  // Sent by avdt_ccb_clear_cmds to the streams of a closing channel, after its commands have been
  // failed.
  AVDT_SCB_CC_CLOSE_EVT,
};
enum : uint8_t {
  AVDT_SCB_IDLE_ST,
  AVDT_SCB_CONF_ST,
  AVDT_SCB_OPENING_ST,
  AVDT_SCB_OPEN_ST,
  AVDT_SCB_STREAM_ST,
  AVDT_SCB_CLOSING_ST,
};
// Checks of avdt_scb_verify.
enum : uint8_t { AVDT_VERIFY_OPEN, AVDT_VERIFY_START, AVDT_VERIFY_SUSPEND, AVDT_VERIFY_STREAMING };

// ---- Adaptation layer ----
enum : uint8_t { AVDT_CHAN_SIG, AVDT_CHAN_MEDIA, AVDT_CHAN_REPORT };
// The role passed to avdt_ad_open_req; avdt_ccb_chan_open passes AVDT_INT because this side starts
// the connection.
enum : uint8_t { AVDT_INT, AVDT_ACP };
enum : uint8_t {
  // Being 0, it makes a zeroed table entry count as unused.
  AVDT_AD_ST_UNUSED = 0,
  AVDT_AD_ST_IDLE = 1,
  AVDT_AD_ST_ACP = 2,     // waiting for the peer to connect
  AVDT_AD_ST_CONN = 4,    // waiting for our connect's confirmation
  AVDT_AD_ST_CFG = 5,
  AVDT_AD_ST_OPEN = 6,
  AVDT_AD_ST_SEC_INT = 7,
  AVDT_AD_ST_SEC_ACP = 8,
};
// Separate bits, so they can be held together in one byte. L2CAP configures each direction on its
// own, and both being done shows as 0x03.
#define AVDT_L2C_CFG_IND_DONE 0x01
#define AVDT_L2C_CFG_CFM_DONE 0x02
#define AVDT_L2C_CFG_CONN_INT 0x04
#define AVDT_L2C_CFG_CONN_ACP 0x08

// A received or parsed signalling message; also what the state machines
// hand the builders.
typedef union {
  // The actions read and write the header through this member whichever other one is in use, so
  // the headers of the other members must lie at the same place.
  tAVDT_EVT_HDR hdr;
  tAVDT_EVT_HDR single;
  tAVDT_SETCONFIG config_cmd;
  tAVDT_CONFIG reconfig_cmd;
  tAVDT_MULTI multi;
  tAVDT_SECURITY security_cmd;
  tAVDT_DISCOVER discover_rsp;
  tAVDT_CONFIG svccap;
  tAVDT_SECURITY security_rsp;
  tAVDT_DELAY_RPT delay_rpt_cmd;
} tAVDT_MSG;

struct tAVDT_CCB;

// Event data of the signalling channel machine.
typedef struct {
  tAVDT_CTRL_CBACK *p_cback;
  // The array belongs to the caller and has to outlive the request, up to the confirmation.
  tAVDT_SEP_INFO *p_sep_info;
  uint8_t num_seps;
} tAVDT_CCB_API_DISCOVER;
typedef struct {
  tAVDT_EVT_HDR single;
  tAVDT_CTRL_CBACK *p_cback;
  tAVDT_CFG *p_cfg;
} tAVDT_CCB_API_GETCAP;
typedef struct {
  // In the event union this lies over msg.hdr, the place from which avdt_ccb_ll_opened takes the
  // err_param it reports.
  tAVDT_EVT_HDR hdr;  // zero: the connection is this side's
  tAVDT_CTRL_CBACK *p_cback;
  uint8_t sec_mask;
} tAVDT_CCB_API_CONNECT;
typedef struct {
  // Null keeps the callback already set for the channel.
  tAVDT_CTRL_CBACK *p_cback;
} tAVDT_CCB_API_DISCONNECT;
// The members share storage, so only the one that belongs to the event may be read. An event built
// for a failure carries err_code and nothing else of use.
typedef union {
  tAVDT_CCB_API_DISCOVER discover;
  tAVDT_CCB_API_GETCAP getcap;
  tAVDT_CCB_API_CONNECT connect;
  tAVDT_CCB_API_DISCONNECT disconnect;
  tAVDT_MSG msg;
  bool llcong;
  uint8_t err_code;
} tAVDT_CCB_EVT;

// One block per peer. Its position in avdt_cb.ccb decides which stream handles that peer is shown,
// and the block owns the buffers in its queues and message pointers.
struct tAVDT_CCB {
  BD_ADDR peer_addr;
  // Shared by the idle and retransmission waits. Starting one replaces the other, and the event
  // field tells which it is.
  GKI_TIMER_ENTRY timer_entry;
  // Kept apart from rsp_q because commands wait for one another's answers, while responses may go
  // out as soon as the channel is free.
  BUFFER_Q cmd_q;
  BUFFER_Q rsp_q;
  tAVDT_CTRL_CBACK *proc_cback;   // of the DISCOVER or GET_(ALL_)CAPABILITIES in progress
  tAVDT_CTRL_CBACK *p_conn_cback;
  void *p_proc_data;              // the caller's SEP array or capabilities record
  BT_HDR *p_curr_cmd;             // the pending command's copy
  BT_HDR *p_curr_msg;             // the message being sent
  BT_HDR *p_rx_msg;               // the message being reassembled
  bool allocated;
  uint8_t state;
  bool ll_opened;
  // Set when a DISCOVER or capabilities command is sent, cleared just before its callback runs.
  bool proc_busy;
  uint8_t proc_param;
  bool cong;
  uint8_t label;
  // Turns the next close into a reopening; avdt_ccb_chk_reconn clears it when it acts on it.
  bool reconn;
  uint8_t ret_count;
};

// Event data of the stream machine.
typedef union {
  tAVDT_MSG msg;
  BT_HDR *p_pkt;
  bool llcong;
  tAVDT_OPEN open;
} tAVDT_SCB_EVT;

struct tAVDT_SCB {
  tAVDT_CS cs;
  tAVDT_CFG curr_cfg;
  tAVDT_CFG req_cfg;
  GKI_TIMER_ENTRY timer_entry;
  BT_HDR *p_pkt;
  // Meaningful only together with allocated; the searches by channel test both.
  tAVDT_CCB *p_ccb;
  uint16_t media_seq;
  bool allocated;
  bool in_use;
  bool sink_activated;
  uint8_t role;
  bool remove;
  uint8_t state;
  // The peer's id for its end point, distinct from the local handle, which follows from the peer's
  // own view of this device.
  uint8_t peer_seid;
  uint8_t curr_evt;
  bool cong;
  uint8_t close_code;
  BUFFER_Q frag_q;
  uint32_t frag_off;
  uint32_t frag_org_len;
  uint8_t *p_next_frag;
  uint8_t *p_media_buf;
  uint32_t media_buf_len;
};

struct tAVDT_TC_TBL {
  uint16_t peer_mtu;
  uint16_t my_mtu;
  uint16_t my_flush_to;
  uint16_t lcid;
  uint8_t tcid;
  uint8_t ccb_idx;
  uint8_t state;
  uint8_t cfg_flags;
  uint8_t id;
};

struct tAVDT_RT_TBL {
  uint16_t lcid;
  uint8_t scb_hdl;
};

struct tAVDT_AD {
  // One row per signalling channel and one column per TCID, leading to the L2CAP channel and the
  // stream's handle.
  tAVDT_RT_TBL rt_tbl[AVDT_NUM_LINKS][AVDT_NUM_RT_TBL];
  tAVDT_TC_TBL tc_tbl[AVDT_NUM_TC_TBL];
  uint8_t lcid_tbl[AVDT_NUM_LCIDS];
};

struct tAVDT_CB {
  tAVDT_REG rcb;
  tAVDT_CCB ccb[AVDT_NUM_LINKS];
  tAVDT_SCB scb[AVDT_NUM_SEPS];
  tAVDT_AD ad;
  // The fallback for channels that have no connection callback of their own.
  tAVDT_CTRL_CBACK *p_conn_cback;  // of AVDT_Register
  uint8_t trace_level;
};
extern tAVDT_CB avdt_cb;

// ---- Signalling messages (avdt_msg.cc) ----
void avdt_msg_send_cmd(tAVDT_CCB *p_ccb, const void *p_scb, uint8_t sig_id, tAVDT_MSG *p_params);
void avdt_msg_send_rsp(tAVDT_CCB *p_ccb, uint8_t sig_id, tAVDT_MSG *p_params);
void avdt_msg_send_rej(tAVDT_CCB *p_ccb, uint8_t sig_id, tAVDT_MSG *p_params);
void avdt_msg_send_grej(tAVDT_CCB *p_ccb, uint8_t sig_id, tAVDT_MSG *p_params);
// Takes over p_msg: callers do not touch the buffer afterwards. A null p_msg continues the
// channel's p_curr_msg.
bool avdt_msg_send(tAVDT_CCB *p_ccb, BT_HDR *p_msg);
void avdt_msg_ind(tAVDT_CCB *p_ccb, BT_HDR *p_buf);
BT_HDR *avdt_msg_asmbl(tAVDT_CCB *p_ccb, BT_HDR *p_buf);
uint8_t avdt_msg_prs_cfg(tAVDT_CFG *p_cfg, const uint8_t *p, uint16_t len, uint8_t *p_elem, uint8_t sig_id);
// Appends the capability elements of p_cfg at *pp (room: at most
// AVDT_MSG_CFG_MAX bytes), advancing *pp.
void avdt_msg_bld_cfg(uint8_t **pp, const tAVDT_CFG *p_cfg);
// The fixed parts add up to 18 bytes, plus the codec and protection sizes. An element added to the
// builder must be counted here, or it can overrun buffers of this size.
#define AVDT_MSG_CFG_MAX (2 + 2 + 2 + AVDT_CODEC_SIZE + 1 + AVDT_PROTECT_SIZE + 2 + 7 + 2)
// The event tables: bit 7 marks a signalling channel event.
#define AVDT_CCB_MKR 0x80
// Entry sig - 1 belongs to signal sig, so AVDT_SIG_GETCAP, 2, uses entry 1.
extern const uint8_t avdt_msg_cmd_2_evt[AVDT_SIG_MAX];
extern const uint8_t avdt_msg_rsp_2_evt[AVDT_SIG_MAX];
extern const uint8_t avdt_msg_rej_2_evt[AVDT_SIG_MAX];

// ---- Signalling channels (avdt_ccb.cc, avdt_ccb_act.cc) ----
void avdt_ccb_init();
// Called again from inside actions, for instance by avdt_ccb_hdl_discover_cmd, so an action must
// expect the block to have changed when the call returns.
void avdt_ccb_event(tAVDT_CCB *p_ccb, uint8_t event, tAVDT_CCB_EVT *p_data);
tAVDT_CCB *avdt_ccb_by_bd(const BD_ADDR bd_addr);
tAVDT_CCB *avdt_ccb_alloc(const BD_ADDR bd_addr);
// Has the signature of an action because it is also the last entry of avdt_ccb_action.
void avdt_ccb_dealloc(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data);
uint8_t avdt_ccb_to_idx(const tAVDT_CCB *p_ccb);
tAVDT_CCB *avdt_ccb_by_idx(uint8_t idx);
using tAVDT_CCB_ACTION = void (*)(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *p_data);
// A const array is local to its source file in C++ unless declared extern first, so the defining
// file has to include this declaration.
extern const tAVDT_CCB_ACTION avdt_ccb_action[];

// ---- Streams (avdt_scb.cc) ----
void avdt_scb_init();
tAVDT_SCB *avdt_scb_alloc(const tAVDT_CS *p_cs);
void avdt_scb_dealloc(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data);
// Callers must be ready for null, when no stream has the handle.
tAVDT_SCB *avdt_scb_by_hdl(uint8_t hdl);
uint8_t avdt_scb_to_hdl(const tAVDT_SCB *p_scb);
// The check has passed only when both the returned id and *p_err_code are 0. An error without an
// id to blame still counts as a failure.
uint8_t avdt_scb_verify(const tAVDT_CCB *p_ccb, uint8_t state, const uint8_t *p_seid, uint16_t num_seid,
                        uint8_t *p_err_code);
// Works on the message in place, so snd_multi_cmd copies the local handles out beforehand.
void avdt_scb_peer_seid_list(tAVDT_MULTI *p_multi);
uint32_t avdt_scb_gen_ssrc(const tAVDT_SCB *p_scb);
void avdt_scb_event(tAVDT_SCB *p_scb, uint8_t event, tAVDT_SCB_EVT *p_data);

// ---- Adaptation layer (avdt_ad.cc, avdt_l2c.cc) ----
void avdt_ad_init();
uint8_t avdt_ad_type_to_tcid(uint8_t type, const tAVDT_SCB *p_scb);
tAVDT_TC_TBL *avdt_ad_tc_tbl_alloc(const tAVDT_CCB *p_ccb);
tAVDT_TC_TBL *avdt_ad_tc_tbl_by_st(uint8_t type, const tAVDT_CCB *p_ccb, uint8_t state);
tAVDT_TC_TBL *avdt_ad_tc_tbl_by_lcid(uint16_t lcid);
tAVDT_TC_TBL *avdt_ad_tc_tbl_by_type(uint8_t type, const tAVDT_CCB *p_ccb, const tAVDT_SCB *p_scb);
uint8_t avdt_ad_tc_tbl_to_idx(const tAVDT_TC_TBL *p_tbl);
void avdt_ad_map_lcid(tAVDT_TC_TBL *p_tbl, uint16_t lcid);
void avdt_ad_open_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb, uint8_t role);
void avdt_ad_close_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb);
uint8_t avdt_ad_write_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb, BT_HDR *p_buf);
void avdt_ad_tc_open_ind(tAVDT_TC_TBL *p_tbl);
void avdt_ad_tc_close_ind(tAVDT_TC_TBL *p_tbl);
void avdt_ad_tc_cong_ind(tAVDT_TC_TBL *p_tbl, bool is_congested);
void avdt_ad_tc_data_ind(tAVDT_TC_TBL *p_tbl, BT_HDR *p_buf);
void avdt_l2c_send_config(tAVDT_TC_TBL *p_tbl);
extern const tL2CAP_APP_CBACKS avdt_l2c_appl;

#endif  // __cplusplus
