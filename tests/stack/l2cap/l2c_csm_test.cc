// ctest: WRAP=btm_sec_l2cap_access_req,btm_sec_abort_access_req,l2cu_send_peer_connect_req,l2cu_send_peer_connect_rsp
// ctest: WRAP=l2cu_send_peer_config_req,l2cu_send_peer_config_rsp,l2cu_send_peer_disc_req,l2cu_send_peer_disc_rsp
// ctest: WRAP=l2cu_send_peer_echo_req,l2cu_process_peer_cfg_req,l2cu_process_peer_cfg_rsp,l2cu_process_our_cfg_req
// ctest: WRAP=l2cu_process_our_cfg_rsp,l2c_fcr_chk_chan_modes,l2c_fcr_adj_our_req_options,l2c_fcr_renegotiate_chan
// ctest: WRAP=l2c_fcr_proc_tout,l2c_fcr_proc_ack_tout,l2c_link_check_send_pkts,l2cu_create_conn
// The channel state machine, driven directly on the stack task: every row
// of the nine state tables (what is asked of the peer, the user's callback,
// the next state or the release, the channel timer), events a state does
// not take, the security outcomes, link loss, and callbacks that call back
// into the API. Timers are fired by handing their entry to
// l2c_process_timeout.
#include <algorithm>
#include <set>
#include <utility>

#include "l2c_world.h"

namespace l2ctest {
namespace {

// Lies outside the range of the uint8_t channel states, so one int can hold either a next state or
// "the record was given back". Outcome starts with it, and feed() overwrites it only while the
// record is still in use.
constexpr int kReleased = -1;

// Picks which of the structures built in feed() the event gets as its data pointer. kNone and
// kNoReason both pass a null pointer; the second marks a link loss that comes without a reason,
// where the code under test has to cope with null.
enum class Data { kNone, kInfo, kLinkFail, kReason, kNoReason, kCfg, kBuf };

// One event given to a channel in one state, and all that may come of it. The table fills the
// fields by position, and rows leave off the tail from config_done on, so a new field belongs at
// the end with a default; put in the middle, it would shift the values of the existing rows.
struct Row {
  const char *name;
  uint8_t state;
  uint16_t event;
  Data data;
  uint16_t param;  // link failure status, reason byte, connection result, configuration result
  std::vector<std::string> sent;
  std::vector<std::string> heard;  // "@" stands for the channel's local CID
  // A channel state, or kReleased when the event must give the channel record back.
  int next;
  // Seconds left on the channel timer afterwards. A released row expects 0, because feed() does
  // not read the timer of a record no longer in use.
  int32_t timer;
  // Configuration bits the channel holds before the event. They decide whether one more acceptance
  // opens it: with kIb set, the peer's acceptance leads to CST_OPEN; with 0, the same event leaves
  // it in CST_CONFIG.
  uint8_t config_done = 0;
  // Runs after the channel is made and config_done is set, just before the event, so it can
  // override either. It also runs after g_seams is reset, which makes it the place to change how a
  // wrapped function answers.
  void (*prep)(tL2C_CCB *) = nullptr;
  // Compared exactly like the other lists: a row that leaves this empty demands that no HCI
  // command goes out.
  std::vector<std::string> hci = {};
  uint16_t queued = 0;  // SDUs waiting on the channel afterwards
  uint16_t status = 0;  // connection status of kInfo
};

// This and the other helpers that set only g_seams ignore the channel; they take it to fit
// Row::prep. feed() starts each row from fresh seams, so a setting made here does not reach the
// next row.
void sec_pending(tL2C_CCB *) { g_seams.sec = Sec::kPending; }
void sec_refused(tL2C_CCB *) { g_seams.sec = Sec::kRefuse; }
// Holds the channel back until the peer's information response. An originator then sends no
// conn_req and runs no timer, and an acceptor answers "conn_rsp 1 0" where its user would
// otherwise have heard connect_ind.
void info_wait(tL2C_CCB *p) { p->p_lcb->info_rsp_wait = true; }
void no_mode(tL2C_CCB *) { g_seams.chan_modes = 0; }
// Puts the channel where a first loss of the link by the remote user would have left it, so that
// the next such loss releases it instead of keeping it in CST_CLOSED.
void no_retry(tL2C_CCB *p) { p->chnl_flags |= CCB_FLAG_NO_RETRY; }
// With no remote CID there is nobody to address a disconnect request to: the user's disconnect
// then releases the channel at once instead of sending "disc_req" and waiting 10 s for the answer.
void no_remote_cid(tL2C_CCB *p) { p->remote_cid = 0; }
// An answer of 0 from the wrapped check makes the state machine refuse the peer's request itself
// with "cfg_rsp 1", without the user hearing of it. The answer 2 set below makes it disconnect the
// channel instead.
void cfg_unacceptable(tL2C_CCB *) { g_seams.peer_cfg_answer = 0; }
void cfg_disconnect(tL2C_CCB *) { g_seams.peer_cfg_answer = 2; }
// Changes our side's mode only, so the two sides disagree when the last acceptance arrives. The
// rows using it expect a disconnect where the channel would have opened.
void our_ertm(tL2C_CCB *p) { p->local_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE; }
// The peer's mode decides what a timeout on an open channel does: with ERTM it goes to the
// retransmission handler, in basic mode nothing is called.
void peer_ertm(tL2C_CCB *p) { p->peer_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE; }
// The wrapped renegotiation reports that it dealt with the refusal, so the user must not hear
// config_cfm for it.
void renegotiates(tL2C_CCB *) { g_seams.renegotiated = true; }
// A running timer lets a row tell "stopped" from "left alone". When the peer accepts first, 30
// stays on it; when the peer accepts last, the channel opens and it reads 0. Without this, an
// event that forgot to stop the timer would also read 0.
void timer_runs(tL2C_CCB *p) { btu_start_timer(&p->timer, BTU_TTYPE_L2CAP_CHNL, 30); }
// An SDU queued before the channel opens must be picked up on opening, which the rows see as
// "xmit". The wrapped send step only records the call, so the SDU is still on the queue and the
// rows expect a count of 1.
void sdu_waits(tL2C_CCB *p) {
  timer_runs(p);
  GKI_enqueue(&p->xmit_hold_q, sdu(10));
}

// kIb and kOb are each one half of a finished configuration. kAll is what a channel already open
// carries: both halves, and the flag that lets it be configured again.
constexpr uint8_t kIb = IB_CFG_DONE, kOb = OB_CFG_DONE, kAll = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
// The peer reconfigures an open channel: our side has asked for nothing
// yet, or has asked too.
constexpr uint8_t kReconfig = RECONFIG_FLAG, kReconfigAsked = RECONFIG_FLAG | OB_CFG_REQ_SENT;

// clang-format off
const Row kRows[] = {
  // CLOSED
  {"closed link up, check granted",     CST_CLOSED, EV_LINK_UP, Data::kNone, 0, {"sec orig 0x1001", "conn_req"}, {}, CST_W4_L2CAP_CON_RSP, 60},
  {"closed link up, check started",     CST_CLOSED, EV_LINK_UP, Data::kNone, 0, {"sec orig 0x1001"}, {}, CST_ORIG_W4_SEC_COMP, 0, 0, sec_pending},
  {"closed page timeout",               CST_CLOSED, EV_LINK_FAILED, Data::kLinkFail, 0x04, {}, {"connect_cfm @ 0xcccc"}, kReleased, 0},
  {"closed link exists, no collision handler", CST_CLOSED, EV_LINK_FAILED, Data::kLinkFail, 0x0B, {}, {"connect_cfm @ 0x000b"}, kReleased, 0},
  {"closed other link failure",         CST_CLOSED, EV_LINK_FAILED, Data::kLinkFail, 0x08, {}, {"connect_cfm @ 0x0008"}, kReleased, 0},
  {"closed link down",                  CST_CLOSED, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"closed security ok",                CST_CLOSED, EV_SEC_OK, Data::kInfo, 0, {"conn_req"}, {}, CST_W4_L2CAP_CON_RSP, 60},
  {"closed security ok, info awaited",  CST_CLOSED, EV_SEC_OK, Data::kInfo, 0, {}, {}, CST_W4_L2CAP_CON_RSP, 0, 0, info_wait},
  {"closed security ok, no mode left",  CST_CLOSED, EV_SEC_OK, Data::kInfo, 0, {}, {"connect_cfm @ 0x00ff"}, kReleased, 0, 0, no_mode},
  {"closed security failed",            CST_CLOSED, EV_SEC_FAILED, Data::kInfo, 0, {}, {"connect_cfm @ 0x0003"}, kReleased, 0},
  {"closed peer request, check started", CST_CLOSED, EV_PEER_CONN_REQ, Data::kNone, 0, {"sec term 0x1001", "conn_rsp 1 0"}, {}, CST_TERM_W4_SEC_COMP, 60, 0, sec_pending},
  {"closed peer request, check granted", CST_CLOSED, EV_PEER_CONN_REQ, Data::kNone, 0, {"sec term 0x1001"}, {"connect_ind @ 0x1001 5"}, CST_W4_L2CA_CON_RSP, 60},
  {"closed peer request, check refused", CST_CLOSED, EV_PEER_CONN_REQ, Data::kNone, 0, {"sec term 0x1001", "conn_rsp 3 0"}, {}, kReleased, 0, 0, sec_refused},
  {"closed user request, check started", CST_CLOSED, EV_API_CONN_REQ, Data::kNone, 0, {"sec orig 0x1001"}, {}, CST_ORIG_W4_SEC_COMP, 0, 0, sec_pending},
  {"closed user request, check granted", CST_CLOSED, EV_API_CONN_REQ, Data::kNone, 0, {"sec orig 0x1001", "conn_req"}, {}, CST_W4_L2CAP_CON_RSP, 60},
  {"closed user request, check refused", CST_CLOSED, EV_API_CONN_REQ, Data::kNone, 0, {"sec orig 0x1001"}, {"connect_cfm @ 0x0003"}, kReleased, 0, 0, sec_refused},
  {"closed peer data freed",            CST_CLOSED, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_CLOSED, 0},
  {"closed write freed",                CST_CLOSED, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_CLOSED, 0},
  {"closed user disconnects",           CST_CLOSED, EV_API_DISC_REQ, Data::kNone, 0, {}, {}, kReleased, 0},
  {"closed timeout",                    CST_CLOSED, EV_TIMEOUT, Data::kNone, 0, {}, {"connect_cfm @ 0xeeee"}, kReleased, 0},

  // ORIG_W4_SEC_COMP
  {"orig link up checks again",         CST_ORIG_W4_SEC_COMP, EV_LINK_UP, Data::kNone, 0, {"sec orig 0x1001"}, {}, CST_ORIG_W4_SEC_COMP, 0, 0, sec_pending},
  {"orig recheck",                      CST_ORIG_W4_SEC_COMP, EV_SEC_RECHECK, Data::kNone, 0, {"sec orig 0x1001"}, {}, CST_ORIG_W4_SEC_COMP, 0, 0, sec_pending},
  {"orig link down",                    CST_ORIG_W4_SEC_COMP, EV_LINK_DOWN, Data::kNoReason, 0, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"orig security ok",                  CST_ORIG_W4_SEC_COMP, EV_SEC_OK, Data::kInfo, 0, {"conn_req"}, {}, CST_W4_L2CAP_CON_RSP, 60},
  // The link's only channel is gone: it is disconnected at once.
  {"orig security failed",              CST_ORIG_W4_SEC_COMP, EV_SEC_FAILED, Data::kInfo, 0, {}, {"connect_cfm @ 0x0005"}, kReleased, 0, 0, nullptr, {"0406 42 00 13"}},
  {"orig peer data freed",              CST_ORIG_W4_SEC_COMP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_ORIG_W4_SEC_COMP, 0},
  {"orig write freed",                  CST_ORIG_W4_SEC_COMP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_ORIG_W4_SEC_COMP, 0},
  {"orig user disconnects",             CST_ORIG_W4_SEC_COMP, EV_API_DISC_REQ, Data::kNone, 0, {"sec abort"}, {}, kReleased, 0},

  // TERM_W4_SEC_COMP
  {"term link down",                    CST_TERM_W4_SEC_COMP, EV_LINK_DOWN, Data::kReason, 0x13, {"sec abort"}, {}, kReleased, 0},
  {"term security ok",                  CST_TERM_W4_SEC_COMP, EV_SEC_OK, Data::kInfo, 0, {}, {"connect_ind @ 0x1001 5"}, CST_W4_L2CA_CON_RSP, 60},
  {"term security ok, info awaited",    CST_TERM_W4_SEC_COMP, EV_SEC_OK, Data::kInfo, 0, {"conn_rsp 1 0"}, {}, CST_W4_L2CA_CON_RSP, 0, 0, info_wait},
  {"term security failed",              CST_TERM_W4_SEC_COMP, EV_SEC_FAILED, Data::kInfo, 0, {"conn_rsp 3 0"}, {}, kReleased, 0},
  {"term peer disconnects",             CST_TERM_W4_SEC_COMP, EV_PEER_DISC_REQ, Data::kNone, 0, {"disc_rsp 5 @ 0x0050", "sec abort"}, {}, kReleased, 0},
  {"term peer data freed",              CST_TERM_W4_SEC_COMP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_TERM_W4_SEC_COMP, 0},
  {"term write freed",                  CST_TERM_W4_SEC_COMP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_TERM_W4_SEC_COMP, 0},
  {"term user disconnects",             CST_TERM_W4_SEC_COMP, EV_API_DISC_REQ, Data::kNone, 0, {}, {}, kReleased, 0},
  {"term check never completes",        CST_TERM_W4_SEC_COMP, EV_TIMEOUT, Data::kNone, 0, {}, {}, CST_TERM_W4_SEC_COMP, 0, 0, nullptr, {"0406 42 00 05"}},
  {"term recheck",                      CST_TERM_W4_SEC_COMP, EV_SEC_RECHECK, Data::kNone, 0, {"sec term 0x1001"}, {}, CST_TERM_W4_SEC_COMP, 0, 0, sec_pending},

  // W4_L2CAP_CON_RSP
  {"w4rsp first loss by the remote user kept", CST_W4_L2CAP_CON_RSP, EV_LINK_DOWN, Data::kReason, 0x13, {}, {}, CST_CLOSED, 0},
  {"w4rsp second loss by the remote user", CST_W4_L2CAP_CON_RSP, EV_LINK_DOWN, Data::kReason, 0x13, {}, {"disconnect_ind @ 0"}, kReleased, 0, 0, no_retry},
  {"w4rsp loss for another reason",     CST_W4_L2CAP_CON_RSP, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4rsp loss without a reason",       CST_W4_L2CAP_CON_RSP, EV_LINK_DOWN, Data::kNoReason, 0, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4rsp accepted",                    CST_W4_L2CAP_CON_RSP, EV_PEER_CONN_RSP, Data::kInfo, 0, {}, {"connect_cfm @ 0x0000"}, CST_CONFIG, 30},
  {"w4rsp pending",                     CST_W4_L2CAP_CON_RSP, EV_PEER_CONN_PENDING, Data::kInfo, 1, {}, {"connect_pnd @"}, CST_W4_L2CAP_CON_RSP, 120},
  {"w4rsp refused",                     CST_W4_L2CAP_CON_RSP, EV_PEER_CONN_REFUSED, Data::kInfo, 4, {}, {"connect_cfm @ 0x0004"}, kReleased, 0},
  {"w4rsp info response",               CST_W4_L2CAP_CON_RSP, EV_PEER_INFO_RSP, Data::kInfo, 0, {"conn_req"}, {}, CST_W4_L2CAP_CON_RSP, 60},
  {"w4rsp info response, no mode",      CST_W4_L2CAP_CON_RSP, EV_PEER_INFO_RSP, Data::kInfo, 0, {}, {"connect_cfm @ 0x00ff"}, kReleased, 0, 0, no_mode},
  {"w4rsp peer data freed",             CST_W4_L2CAP_CON_RSP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_W4_L2CAP_CON_RSP, 0},
  {"w4rsp write freed",                 CST_W4_L2CAP_CON_RSP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_W4_L2CAP_CON_RSP, 0},
  {"w4rsp peer gives up",               CST_W4_L2CAP_CON_RSP, EV_PEER_DISC_REQ, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4rsp user disconnects",            CST_W4_L2CAP_CON_RSP, EV_API_DISC_REQ, Data::kNone, 0, {"disc_req"}, {}, CST_W4_L2CAP_DISC_RSP, 10},
  {"w4rsp user disconnects, no remote CID", CST_W4_L2CAP_CON_RSP, EV_API_DISC_REQ, Data::kNone, 0, {}, {}, kReleased, 0, 0, no_remote_cid},
  {"w4rsp timeout",                     CST_W4_L2CAP_CON_RSP, EV_TIMEOUT, Data::kNone, 0, {}, {"connect_cfm @ 0xeeee"}, kReleased, 0},

  // W4_L2CA_CON_RSP
  {"w4user link down",                  CST_W4_L2CA_CON_RSP, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4user info response",              CST_W4_L2CA_CON_RSP, EV_PEER_INFO_RSP, Data::kInfo, 0, {}, {"connect_ind @ 0x1001 5"}, CST_W4_L2CA_CON_RSP, 60},
  {"w4user accepts",                    CST_W4_L2CA_CON_RSP, EV_API_CONN_RSP, Data::kNone, 0, {"conn_rsp 0 0"}, {}, CST_CONFIG, 30},
  {"w4user answers pending",            CST_W4_L2CA_CON_RSP, EV_API_CONN_RSP, Data::kInfo, 1, {"conn_rsp 1 2"}, {}, CST_W4_L2CA_CON_RSP, 120, 0, nullptr, {}, 0, 2},
  {"w4user refuses",                    CST_W4_L2CA_CON_RSP, EV_API_CONN_RSP_NEG, Data::kInfo, 4, {"conn_rsp 4 0"}, {}, kReleased, 0},
  {"w4user peer gives up",              CST_W4_L2CA_CON_RSP, EV_PEER_DISC_REQ, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4user disconnects",                CST_W4_L2CA_CON_RSP, EV_API_DISC_REQ, Data::kNone, 0, {"disc_req"}, {}, CST_W4_L2CAP_DISC_RSP, 10},
  {"w4user never answers",              CST_W4_L2CA_CON_RSP, EV_TIMEOUT, Data::kNone, 0, {"conn_rsp 2 0"}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4user peer data freed",            CST_W4_L2CA_CON_RSP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_W4_L2CA_CON_RSP, 0},
  {"w4user write freed",                CST_W4_L2CA_CON_RSP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_W4_L2CA_CON_RSP, 0},

  // CONFIG
  {"config link down",                  CST_CONFIG, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"config peer request acceptable",    CST_CONFIG, EV_PEER_CFG_REQ, Data::kCfg, 0, {}, {"config_ind @"}, CST_CONFIG, 0},
  {"config peer request unacceptable",  CST_CONFIG, EV_PEER_CFG_REQ, Data::kCfg, 1, {"cfg_rsp 1"}, {}, CST_CONFIG, 0, 0, cfg_unacceptable},
  {"config peer request disconnects",   CST_CONFIG, EV_PEER_CFG_REQ, Data::kCfg, 0, {"disc_req"}, {"disconnect_ind @ 0"}, kReleased, 0, 0, cfg_disconnect},
  {"config peer accepts ours first",    CST_CONFIG, EV_PEER_CFG_RSP, Data::kCfg, 0, {}, {"config_cfm @ 0"}, CST_CONFIG, 30, 0, timer_runs},
  {"config peer accepts ours last",     CST_CONFIG, EV_PEER_CFG_RSP, Data::kCfg, 0, {}, {"config_cfm @ 0"}, CST_OPEN, 0, kIb, timer_runs},
  {"config peer accepts, SDU waiting",  CST_CONFIG, EV_PEER_CFG_RSP, Data::kCfg, 0, {"xmit"}, {"config_cfm @ 0"}, CST_OPEN, 0, kIb, sdu_waits, {}, 1},
  {"config peer pending",               CST_CONFIG, EV_PEER_CFG_RSP, Data::kCfg, 4, {}, {"config_cfm @ 4"}, CST_CONFIG, 30, kIb, timer_runs},
  {"config peer accepts, modes differ", CST_CONFIG, EV_PEER_CFG_RSP, Data::kCfg, 0, {"disc_req"}, {"disconnect_ind @ 0"}, kReleased, 0, kIb, our_ertm},
  {"config peer refuses ours",          CST_CONFIG, EV_PEER_CFG_RSP_NEG, Data::kCfg, 1, {}, {"config_cfm @ 1"}, CST_CONFIG, 0, 0, timer_runs},
  {"config refusal renegotiated",       CST_CONFIG, EV_PEER_CFG_RSP_NEG, Data::kCfg, 1, {}, {}, CST_CONFIG, 0, 0, renegotiates},
  {"config peer disconnects",           CST_CONFIG, EV_PEER_DISC_REQ, Data::kNone, 0, {}, {"disconnect_ind @ 1"}, CST_W4_L2CA_DISC_RSP, 10},
  {"config peer data",                  CST_CONFIG, EV_PEER_DATA, Data::kBuf, 0, {}, {"data_ind @ 20"}, CST_CONFIG, 0},
  {"config user request",               CST_CONFIG, EV_API_CFG_REQ, Data::kCfg, 0, {"cfg_req"}, {}, CST_CONFIG, 30},
  {"config user accepts first",         CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"cfg_rsp 0"}, {}, CST_CONFIG, 30, 0, timer_runs},
  {"config user accepts last",          CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"cfg_rsp 0"}, {}, CST_OPEN, 0, kOb, timer_runs},
  {"config user accepts, SDU waiting",  CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"cfg_rsp 0", "xmit"}, {}, CST_OPEN, 0, kOb, sdu_waits, {}, 1},
  {"config user accepts a reconfiguration, ours asked again", CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"cfg_rsp 0", "cfg_req"}, {}, CST_CONFIG, 30, kReconfig, timer_runs},
  {"config user accepts a reconfiguration it asked in too", CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"cfg_rsp 0"}, {}, CST_CONFIG, 30, kReconfigAsked, timer_runs},
  {"config user pending",               CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 4, {"cfg_rsp 4"}, {}, CST_CONFIG, 30, kOb, timer_runs},
  {"config user accepts, modes differ", CST_CONFIG, EV_API_CFG_RSP, Data::kCfg, 0, {"disc_req"}, {"disconnect_ind @ 0"}, kReleased, 0, kOb, our_ertm},
  {"config user refuses",               CST_CONFIG, EV_API_CFG_RSP_NEG, Data::kCfg, 1, {"cfg_rsp 1"}, {}, CST_CONFIG, 30},
  {"config user disconnects",           CST_CONFIG, EV_API_DISC_REQ, Data::kNone, 0, {"disc_req"}, {}, CST_W4_L2CAP_DISC_RSP, 10},
  {"config write before the peer accepted", CST_CONFIG, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_CONFIG, 0},
  {"config write after the peer accepted", CST_CONFIG, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_CONFIG, 0, kOb, nullptr, {}, 1},
  {"config timeout",                    CST_CONFIG, EV_TIMEOUT, Data::kNone, 0, {"disc_req"}, {"disconnect_ind @ 0"}, kReleased, 0},

  // OPEN
  {"open link down",                    CST_OPEN, EV_LINK_DOWN, Data::kReason, 0x13, {}, {"disconnect_ind @ 0"}, kReleased, 0, kAll},
  {"open QoS violation",                CST_OPEN, EV_QOS_VIOLATION, Data::kNone, 0, {}, {"qos_violation"}, CST_OPEN, 0, kAll},
  {"open peer reconfigures",            CST_OPEN, EV_PEER_CFG_REQ, Data::kCfg, 0, {}, {"config_ind @"}, CST_CONFIG, 30, kAll},
  {"open peer reconfiguration refused", CST_OPEN, EV_PEER_CFG_REQ, Data::kCfg, 1, {"cfg_rsp 1"}, {}, CST_OPEN, 0, kAll, cfg_unacceptable},
  {"open peer reconfiguration disconnects", CST_OPEN, EV_PEER_CFG_REQ, Data::kCfg, 0, {"disc_req"}, {"disconnect_ind @ 0"}, kReleased, 0, kAll, cfg_disconnect},
  {"open peer disconnects",             CST_OPEN, EV_PEER_DISC_REQ, Data::kNone, 0, {}, {"disconnect_ind @ 1"}, CST_W4_L2CA_DISC_RSP, 10, kAll},
  {"open peer data",                    CST_OPEN, EV_PEER_DATA, Data::kBuf, 0, {}, {"data_ind @ 20"}, CST_OPEN, 0, kAll},
  {"open user reconfigures",            CST_OPEN, EV_API_CFG_REQ, Data::kCfg, 0, {"cfg_req"}, {}, CST_CONFIG, 30, kAll},
  {"open user disconnects",             CST_OPEN, EV_API_DISC_REQ, Data::kNone, 0, {"disc_req"}, {}, CST_W4_L2CAP_DISC_RSP, 10, kAll},
  {"open write queued and sent",        CST_OPEN, EV_API_DATA_WRITE, Data::kBuf, 0, {"xmit"}, {}, CST_OPEN, 0, kAll, nullptr, {}, 1},
  {"open basic-mode timeout",           CST_OPEN, EV_TIMEOUT, Data::kNone, 0, {}, {}, CST_OPEN, 0, kAll},
  {"open ERTM timeout",                 CST_OPEN, EV_TIMEOUT, Data::kNone, 0, {}, {}, CST_OPEN, 0, kAll, peer_ertm},
  {"open acknowledgement timeout",      CST_OPEN, EV_ACK_TIMEOUT, Data::kNone, 0, {}, {}, CST_OPEN, 0, kAll},

  // W4_L2CAP_DISC_RSP
  {"w4disc link down",                  CST_W4_L2CAP_DISC_RSP, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_cfm @ 0xeeee"}, kReleased, 0},
  {"w4disc timeout",                    CST_W4_L2CAP_DISC_RSP, EV_TIMEOUT, Data::kNone, 0, {}, {"disconnect_cfm @ 0xeeee"}, kReleased, 0},
  {"w4disc crossed requests",           CST_W4_L2CAP_DISC_RSP, EV_PEER_DISC_REQ, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {"disconnect_cfm @ 0x0000"}, kReleased, 0},
  {"w4disc peer response",              CST_W4_L2CAP_DISC_RSP, EV_PEER_DISC_RSP, Data::kNone, 0, {}, {"disconnect_cfm @ 0xdddd"}, kReleased, 0},
  {"w4disc peer data freed",            CST_W4_L2CAP_DISC_RSP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_W4_L2CAP_DISC_RSP, 0},
  {"w4disc write freed",                CST_W4_L2CAP_DISC_RSP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_W4_L2CAP_DISC_RSP, 0},

  // W4_L2CA_DISC_RSP
  {"w4userdisc link down",              CST_W4_L2CA_DISC_RSP, EV_LINK_DOWN, Data::kReason, 0x08, {}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4userdisc user disconnects",       CST_W4_L2CA_DISC_RSP, EV_API_DISC_REQ, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {}, kReleased, 0},
  {"w4userdisc user answers",           CST_W4_L2CA_DISC_RSP, EV_API_DISC_RSP, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {}, kReleased, 0},
  {"w4userdisc timeout",                CST_W4_L2CA_DISC_RSP, EV_TIMEOUT, Data::kNone, 0, {"disc_rsp 5 @ 0x0050"}, {"disconnect_ind @ 0"}, kReleased, 0},
  {"w4userdisc peer data freed",        CST_W4_L2CA_DISC_RSP, EV_PEER_DATA, Data::kBuf, 0, {}, {}, CST_W4_L2CA_DISC_RSP, 0},
  {"w4userdisc write freed",            CST_W4_L2CA_DISC_RSP, EV_API_DATA_WRITE, Data::kBuf, 0, {}, {}, CST_W4_L2CA_DISC_RSP, 0},
};
// clang-format on

const uint16_t kEvents[] = {EV_LINK_UP,           EV_LINK_FAILED,      EV_LINK_DOWN,      EV_QOS_VIOLATION,
                            EV_SEC_OK,            EV_SEC_FAILED,       EV_PEER_CONN_REQ,  EV_PEER_CONN_RSP,
                            EV_PEER_CONN_PENDING, EV_PEER_CONN_REFUSED, EV_PEER_CFG_REQ,  EV_PEER_CFG_RSP,
                            EV_PEER_CFG_RSP_NEG,  EV_PEER_DISC_REQ,    EV_PEER_DISC_RSP,  EV_PEER_INFO_RSP,
                            EV_PEER_DATA,         EV_API_CONN_REQ,     EV_API_CONN_RSP,   EV_API_CONN_RSP_NEG,
                            EV_API_CFG_REQ,       EV_API_CFG_RSP,      EV_API_CFG_RSP_NEG, EV_API_DISC_REQ,
                            EV_API_DISC_RSP,      EV_API_DATA_WRITE,   EV_TIMEOUT,        EV_SEC_RECHECK,
                            EV_ACK_TIMEOUT};

// Puts the local CID into an expected text, since a row is written before its channel has one. For
// CID 0x0040, "disc_rsp 5 @ 0x0050" becomes "disc_rsp 5 0x0040 0x0050". A text without "@" comes
// back unchanged.
std::string with_cid(std::string s, uint16_t lcid) {
  const std::string cid = fmt("0x%04x", lcid);
  // Searching from the start again after each replacement comes to an end because the hexadecimal
  // text put in holds no "@" itself.
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@')) s.replace(at, 1, cid);
  return s;
}

// What one event did to a channel.
struct Outcome {
  // sent holds what went to the peer, the security checks and the "xmit" marks, in one list, so
  // their order relative to each other is compared too. calls holds the configuration and
  // retransmission steps.
  std::vector<std::string> sent, heard, calls, hci;
  int state = kReleased;
  int32_t timer = 0;
  uint16_t queued = 0;
  uint16_t lcid = 0;
};

// Gives each test a registered user and feed(), which plays one event against a newly made channel
// and takes down what came of it. Tests that need several events, or callbacks that call back,
// build the channel themselves with channel_in() and run l2c_csm_execute() directly.
class CsmTest : public L2capWorld {
 protected:
  void SetUp() override {
    L2capWorld::SetUp();
    run([] { ASSERT_EQ(register_a(), kPsm); });
    // Taken once the user is registered, so that buffers held from then on by the registration do
    // not count as a leak when a test compares against it.
    baseline_ = qxtest::pools_in_use();
  }
  // Undoes SetUp in reverse: channels and links go first, while their user is still registered,
  // then the registration, then the world beneath them.
  void TearDown() override {
    clean();
    run([] { L2CA_Deregister(kPsm); });
    L2capWorld::TearDown();
  }

  // Makes a channel in the wanted state, prepares it, runs the one event and collects the result.
  // The caller runs clean() before feeding again: the seams are reset here, but what the user
  // heard is not, and the channel and its link are left standing.
  Outcome feed(uint8_t state, uint16_t event, Data data, uint16_t param, uint8_t config_done,
               void (*prep)(tL2C_CCB *), uint16_t status = 0) {
    Outcome out;
    // Has to come before prep, which changes these seams for the coming event. A seam set by a
    // test before it calls feed() would be lost here.
    g_seams = Seams{};
    run([&] {
      tL2C_CCB *p_ccb = channel_in(connected_link(), state);
      p_ccb->config_done = config_done;
      if (prep != nullptr) prep(p_ccb);
      tL2C_CONN_INFO ci = {};
      memcpy(ci.bd_addr, kPeer, BD_ADDR_LEN);
      ci.psm = kPsm;
      // Differs from the 0x0050 that the disc_rsp rows expect, so a remote CID taken from the
      // event cannot be mistaken for the one the channel already had.
      ci.remote_cid = 0x0060;
      // param is copied into each structure that may need it, and the switch below passes on at
      // most one of them. With kInfo and 4, for example, the refused connection is heard as
      // "connect_cfm @ 0x0004"; with kCfg and 4 the same number is a configuration result.
      ci.l2cap_result = param;
      ci.l2cap_status = status;
      tL2CAP_CHNL_CFG cfg = {};
      cfg.result = param;
      uint8_t reason = static_cast<uint8_t>(param);
      void *p_data = nullptr;
      switch (data) {
        case Data::kNone: break;
        case Data::kInfo: p_data = &ci; break;
        // A link failure reads its cause from status and not from l2cap_result: 0x08 here is heard
        // as "connect_cfm @ 0x0008", while 0x04 is expected to turn into 0xcccc.
        case Data::kLinkFail: ci.status = static_cast<uint8_t>(param); p_data = &ci; break;
        case Data::kReason: p_data = &reason; break;
        case Data::kNoReason: break;
        case Data::kCfg: p_data = &cfg; break;
        // The buffer now belongs to the state machine, which must free it, queue it or hand it to
        // the user. Nothing here frees it afterwards; the pool count in the row test would show
        // one that got lost.
        case Data::kBuf: p_data = sdu(20); break;
      }
      // Read before the event, since the event may release the record and the expected texts still
      // need its CID.
      out.lcid = p_ccb->local_cid;
      l2c_csm_execute(p_ccb, event, p_data);
      // A released record is not read any further. The defaults of Outcome then stand: kReleased,
      // no timer and nothing queued.
      if (p_ccb->in_use) {
        out.state = p_ccb->chnl_state;
        out.timer = timer_left(p_ccb);
        out.queued = p_ccb->xmit_hold_q.count;
      }
    });
    out.sent = g_seams.sent;
    out.heard = g_user_a.heard;
    out.calls = g_seams.calls;
    out.hci = hci();
    return out;
  }
};

// Runs each row on its own channel and compares whole lists, so an extra message or callback fails
// the row just as a missing one does.
TEST_F(CsmTest, EveryRowOfTheStateTables) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.name);
    const Outcome o = feed(r.state, r.event, r.data, r.param, r.config_done, r.prep, r.status);
    std::vector<std::string> sent, heard;
    // The CID is known only once feed() has made the channel, so the row's texts are completed
    // after the event.
    for (const std::string &s : r.sent) sent.push_back(with_cid(s, o.lcid));
    for (const std::string &s : r.heard) heard.push_back(with_cid(s, o.lcid));
    EXPECT_EQ(o.sent, sent);
    EXPECT_EQ(o.heard, heard);
    EXPECT_EQ(o.hci, r.hci);
    EXPECT_EQ(o.state, r.next);
    EXPECT_EQ(o.timer, r.timer);
    EXPECT_EQ(o.queued, r.queued);
    clean();
    // Checked after every row, so a leaked or doubly freed buffer is reported under the name of
    // the row that caused it and not at the end of the table.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  }
}

// Looks at the internal steps, which the row table does not compare. The basic-mode case expects
// an empty list: a timeout there must not reach the retransmission handler that the ERTM case
// right before it does reach.
TEST_F(CsmTest, ConfigurationAndRetransmissionStepsEachRowAsksFor) {
  struct Case {
    const char *name;
    uint8_t state;
    uint16_t event;
    void (*prep)(tL2C_CCB *);
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"peer request processed", CST_CONFIG, EV_PEER_CFG_REQ, nullptr, {"peer_cfg_req"}},
      {"peer response processed", CST_CONFIG, EV_PEER_CFG_RSP, nullptr, {"peer_cfg_rsp"}},
      {"peer refusal renegotiated", CST_CONFIG, EV_PEER_CFG_RSP_NEG, nullptr, {"renegotiate"}},
      {"our request processed", CST_CONFIG, EV_API_CFG_REQ, nullptr, {"our_cfg_req"}},
      {"our response processed", CST_CONFIG, EV_API_CFG_RSP, nullptr, {"our_cfg_rsp"}},
      {"ERTM timeout", CST_OPEN, EV_TIMEOUT, peer_ertm, {"fcr_tout"}},
      {"basic-mode timeout", CST_OPEN, EV_TIMEOUT, nullptr, {}},
      {"acknowledgement timeout", CST_OPEN, EV_ACK_TIMEOUT, nullptr, {"fcr_ack_tout"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a successful configuration as its data, the timeouts too, and starts with
    // kAll; only the recorded calls are compared here.
    EXPECT_EQ(feed(c.state, c.event, Data::kCfg, 0, kAll, c.prep).calls, c.calls);
    clean();
  }
}

// Tries every state with every event that kRows does not pair with it. Nine states times 29 events
// make 261 pairs; the rows cover 81 different ones, which leaves 180 to run here. A transition
// added to a state table needs a row in kRows, or this test takes it for one that must do nothing.
TEST_F(CsmTest, AnEventAStateDoesNotListChangesNothing) {
  std::set<std::pair<uint8_t, uint16_t>> listed;
  // Several rows may share a state and an event and differ only in data or preparation; the set
  // keeps such a pair once.
  for (const Row &r : kRows) listed.insert({r.state, r.event});
  int unlisted = 0;
  for (uint8_t state = CST_CLOSED; state < CST_NUM_STATES; ++state) {
    for (uint16_t event : kEvents) {
      if (listed.count({state, event}) != 0) continue;
      ++unlisted;
      SCOPED_TRACE(fmt("state %u event %u", state, event));
      // One configuration structure can serve all these events because both data events are listed
      // for each state and so are skipped: a structure on the stack is never taken for a GKI
      // buffer to be freed. The timer is started so that an event that stops or restarts it shows
      // up as something other than 30.
      const Outcome o = feed(state, event, Data::kCfg, 0, kIb, timer_runs);
      EXPECT_TRUE(o.sent.empty());
      EXPECT_TRUE(o.heard.empty());
      EXPECT_TRUE(o.calls.empty());
      EXPECT_TRUE(o.hci.empty());
      EXPECT_EQ(o.state, state);
      EXPECT_EQ(o.timer, 30);
      clean();
    }
  }
  // Keeps the test from passing without having tested anything, should the tables or the event
  // list change so that nearly every pair is skipped.
  EXPECT_GT(unlisted, 100);
}

// The peer reconfigures an open channel and the user answers it: our side
// asks again for what it asked for before, as a new request, and keeps the
// acknowledgement count it agreed. Answered, the channel is open again.
TEST_F(CsmTest, AReconfigurationAnsweredAsksAgainForWhatWeAskedBefore) {
  uint16_t lcid = 0;
  run([&] {
    tL2C_CCB *p_ccb = channel_in(connected_link(), CST_OPEN);
    lcid = p_ccb->local_cid;
    // The channel has been configured in both directions, so the peer's request below counts as a
    // reconfiguration.
    p_ccb->config_done = kAll;
    p_ccb->local_cfg.mtu_present = true;
    p_ccb->local_cfg.mtu = 1000;
    // The continuation flag and the old result are leftovers of the first negotiation. They are
    // set here so that the checks below can show they are cleared from the repeated request, while
    // the MTU of 1000 is kept.
    p_ccb->local_cfg.flags = L2CAP_CFG_FLAGS_MASK_CONT;
    p_ccb->local_cfg.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p_ccb->fcrb.max_held_acks = 2;
    tL2CAP_CHNL_CFG peer = {};
    peer.mtu_present = true;
    peer.mtu = 500;
    l2c_csm_execute(p_ccb, EV_PEER_CFG_REQ, &peer);
    EXPECT_EQ(p_ccb->chnl_state, CST_CONFIG);
    tL2CAP_CHNL_CFG rsp = {};
    // The user only answers the peer. Our side has not asked for anything in this round, so the
    // state machine sends the request by itself, right after the answer; the channel therefore
    // stays in CST_CONFIG until the peer has accepted that request.
    l2c_csm_execute(p_ccb, EV_API_CFG_RSP, &rsp);
    EXPECT_EQ(p_ccb->chnl_state, CST_CONFIG);
    EXPECT_EQ(p_ccb->fcrb.max_held_acks, 2);
    // The same zeroed structure now plays the peer's acceptance. It is the last piece missing, so
    // the channel opens and its timer stops.
    l2c_csm_execute(p_ccb, EV_PEER_CFG_RSP, &rsp);
    EXPECT_EQ(p_ccb->chnl_state, CST_OPEN);
    EXPECT_EQ(timer_left(p_ccb), 0);
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"cfg_rsp 0", "cfg_req"}));
  // The order matters: our answer is processed before our own request is built and processed
  // again.
  EXPECT_EQ(g_seams.calls, (std::vector<std::string>{"peer_cfg_req", "our_cfg_rsp", "our_cfg_req", "peer_cfg_rsp"}));
  ASSERT_EQ(g_seams.cfg_reqs.size(), 1u);
  const tL2CAP_CHNL_CFG &asked = g_seams.cfg_reqs[0];
  EXPECT_TRUE(asked.mtu_present);
  EXPECT_EQ(asked.mtu, 1000);
  EXPECT_EQ(asked.flags, 0) << "a whole request";
  EXPECT_EQ(asked.result, 0);
  // The user hears a confirmation for a request it did not make itself, and the peer's request is
  // reported to it only once.
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("config_ind 0x%04x", lcid), fmt("config_cfm 0x%04x 0", lcid)}));
}

TEST_F(CsmTest, ChannelTimersReachTheStateMachineThroughTheTimerDispatch) {
  run([] {
    tL2C_CCB *p_ccb = channel_in(connected_link(), CST_W4_L2CAP_CON_RSP);
    btu_start_timer(&p_ccb->timer, BTU_TTYPE_L2CAP_CHNL, 60);
    // Fires the timer without waiting: the dispatch picks the event from the entry's type, here a
    // plain channel timeout, which releases the waiting channel.
    l2c_process_timeout(&p_ccb->timer);
    EXPECT_FALSE(p_ccb->in_use);

    tL2C_CCB *p_open = channel_in(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), CST_OPEN);
    // The acknowledgement timer is never started here, so its type is set by hand. That type alone
    // makes the dispatch deliver the acknowledgement timeout instead of the channel timeout.
    p_open->fcrb.ack_timer.event = BTU_TTYPE_L2CAP_FCR_ACK;
    l2c_process_timeout(&p_open->fcrb.ack_timer);
  });
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{"connect_cfm 0x0040 0xeeee"}));
  EXPECT_EQ(g_seams.calls, (std::vector<std::string>{"fcr_ack_tout"}));
}

// ---- Security ----

class SecurityTest : public CsmTest {
 protected:
  // An outgoing channel on a connected link; the user's request runs.
  uint16_t connect() {
    uint16_t lcid = 0;
    run([&] {
      connected_link();
      lcid = L2CA_ConnectReq(kPsm, kPeer);
    });
    return lcid;
  }
  // Delivers the outcome of a check that was left pending, using the reference noted from the
  // latest security request. With several channels waiting, it therefore answers the one that
  // asked last unless the test puts another reference back.
  void answer(tBTM_RESULT result) {
    run([&] { l2c_link_sec_comp(kPeer, BT_TRANSPORT_BR_EDR, g_seams.sec_ref, result); });
  }
  // Gives 0xFF when no channel has this CID, so a test can check for release in the same way as
  // for a state.
  uint8_t state_of(uint16_t lcid) {
    uint8_t st = 0xFF;
    run([&] {
      tL2C_CCB *p = l2cu_find_ccb_by_cid(nullptr, lcid);
      if (p != nullptr) st = p->chnl_state;
    });
    return st;
  }
};

TEST_F(SecurityTest, OriginatorCheckFailingInsideTheCallGivesResult3) {
  g_seams.sec = Sec::kRefuse;
  const uint16_t lcid = connect();
  // The request still returns a CID although the channel is gone by then: the refusal came while
  // the call was running, and the user needs the CID to match the confirmation to it.
  EXPECT_NE(lcid, 0);
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("connect_cfm 0x%04x 0x0003", lcid)}));
  EXPECT_EQ(state_of(lcid), 0xFF);
}

TEST_F(SecurityTest, OriginatorCheckFailingLaterGivesResult5AndDropsTheLinkWithItsOnlyChannel) {
  struct Case {
    const char *name;
    bool second_channel;
    // The link's idle timeout after the failure: 0 when the failed channel was its only one, so
    // the link is not kept waiting, and 6 when another channel stays.
    uint16_t idle_after;
  };
  for (const Case &c : {Case{"only channel", false, 0}, Case{"another channel stays", true, 6}}) {
    SCOPED_TRACE(c.name);
    g_seams.sec = Sec::kPending;
    const uint16_t lcid = connect();
    EXPECT_EQ(state_of(lcid), CST_ORIG_W4_SEC_COMP);
    // The second channel's request overwrites the noted reference. Saving it and putting it back
    // makes the failure hit the first channel, whose CID is the one expected in the confirmation.
    void *ref = g_seams.sec_ref;
    if (c.second_channel) run([] { L2CA_ConnectReq(kPsm, kPeer); });
    g_seams.sec_ref = ref;
    answer(BTM_ERR_PROCESSING);
    EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("connect_cfm 0x%04x 0x0005", lcid)}));
    run([&] { EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR)->idle_tout, c.idle_after); });
    clean();
  }
}

TEST_F(SecurityTest, ResultsOfALaterCheck) {
  struct Case {
    const char *name;
    tBTM_RESULT result;
    std::vector<std::string> sent_after;
    uint8_t state;
    int32_t timer;
  };
  const Case cases[] = {
      {"granted", BTM_SUCCESS, {"conn_req"}, CST_W4_L2CAP_CON_RSP, 60},
      {"granted without security counts as granted", BTM_SUCCESS_NO_SECURITY, {"conn_req"}, CST_W4_L2CAP_CON_RSP, 60},
      {"delayed: only a 2-s retry", 0x0F, {}, CST_ORIG_W4_SEC_COMP, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seams.sec = Sec::kPending;
    const uint16_t lcid = connect();
    // Drops the security request made while connecting, so that the list shows only what the
    // answer itself sets off.
    g_seams.sent.clear();
    answer(c.result);
    EXPECT_EQ(g_seams.sent, c.sent_after);
    EXPECT_TRUE(g_user_a.heard.empty());
    run([&] {
      tL2C_CCB *p = l2cu_find_ccb_by_cid(nullptr, lcid);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->chnl_state, c.state);
      EXPECT_EQ(timer_left(p), c.timer);
    });
    clean();
  }
}

// The user gives up while the check is still running, and its answer comes afterwards with a
// reference to a channel already released. It must neither send a connection request nor call the
// user.
TEST_F(SecurityTest, AnAnswerForAChannelNoLongerThereChangesNothing) {
  g_seams.sec = Sec::kPending;
  const uint16_t lcid = connect();
  run([&] { L2CA_DisconnectReq(lcid); });
  // Disconnecting has aborted the check, which is recorded as well; clearing it leaves only what
  // the late answer does.
  g_seams.sent.clear();
  answer(BTM_SUCCESS);
  EXPECT_TRUE(g_seams.sent.empty());
  EXPECT_TRUE(g_user_a.heard.empty());
}

TEST_F(SecurityTest, AcceptorCheckFailingSendsResult3) {
  g_seams.sec = Sec::kPending;
  uint16_t lcid = 0;
  run([&] {
    tL2C_CCB *p = channel_in(connected_link(), CST_CLOSED);
    lcid = p->local_cid;
    l2c_csm_execute(p, EV_PEER_CONN_REQ, nullptr);
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"sec term 0x1001", "conn_rsp 1 0"}));
  answer(BTM_ERR_PROCESSING);
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"sec term 0x1001", "conn_rsp 1 0", "conn_rsp 3 0"}));
  // The user had not been told of the incoming channel, since connect_ind waits for the check to
  // succeed. Its failure is therefore settled with the peer alone.
  EXPECT_TRUE(g_user_a.heard.empty());
  EXPECT_EQ(state_of(lcid), 0xFF);
}

TEST_F(SecurityTest, IncomingCheckThatNeverCompletesDisconnectsTheLinkAfter60s) {
  g_seams.sec = Sec::kPending;
  run([&] {
    tL2C_CCB *p = channel_in(connected_link(), CST_CLOSED);
    l2c_csm_execute(p, EV_PEER_CONN_REQ, nullptr);
    EXPECT_EQ(timer_left(p), 60);
    l2c_process_timeout(&p->timer);
    // The timeout asks for the link to be disconnected but keeps the channel in its state;
    // releasing it is left to the link loss that follows.
    EXPECT_EQ(p->chnl_state, CST_TERM_W4_SEC_COMP);
  });
  EXPECT_EQ(hci(), (std::vector<std::string>{"0406 42 00 05"}));
  EXPECT_TRUE(g_user_a.heard.empty());
}

// ---- Link loss ----

TEST_F(CsmTest, LinkLossByTheRemoteUserKeepsAWaitingChannelOnceThenReleasesIt) {
  uint16_t lcid = 0;
  run([&] {
    tL2C_CCB *p = channel_in(connected_link(), CST_W4_L2CAP_CON_RSP);
    lcid = p->local_cid;
    uint8_t reason = HCI_ERR_PEER_USER;
    l2c_csm_execute(p, EV_LINK_DOWN, &reason);
    EXPECT_TRUE(p->in_use);
    // After the first loss the channel keeps its record and goes back to CST_CLOSED, and the user
    // is told nothing yet.
    EXPECT_EQ(p->chnl_state, CST_CLOSED);
    EXPECT_EQ(p->p_lcb->chnl_q.p_first_ccb, p);  // still queued: the link is made again for it
    // It starts again from CLOSED on the new link and is lost again.
    l2c_csm_execute(p, EV_LINK_UP, nullptr);
    EXPECT_EQ(p->chnl_state, CST_W4_L2CAP_CON_RSP);
    l2c_csm_execute(p, EV_LINK_DOWN, &reason);
    EXPECT_FALSE(p->in_use);
  });
  // Two losses but one indication: only the second, which ended the channel, reached the user.
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("disconnect_ind 0x%04x 0", lcid)}));
}

// ---- Callbacks that call back ----

TEST_F(CsmTest, ConnectCfmMayConfigureTheChannelAtOnce) {
  tL2CAP_CHNL_CFG cfg = {};
  cfg.mtu_present = true;
  cfg.mtu = 1000;
  // Called from inside the state machine while it handles the peer's response. The nested request
  // is taken only if the channel is already in CST_CONFIG by then, so this checks that the state
  // is changed before the callback.
  g_user_a.on_connect_cfm = [&](uint16_t lcid, uint16_t result) {
    if (result == 0) {
      EXPECT_TRUE(L2CA_ConfigReq(lcid, &cfg));
    }
  };
  uint16_t lcid = 0;
  run([&] {
    tL2C_CCB *p = channel_in(connected_link(), CST_W4_L2CAP_CON_RSP);
    lcid = p->local_cid;
    tL2C_CONN_INFO ci = {};
    // A CID unlike the one the channel starts with, to show that the one from the peer's response
    // is stored.
    ci.remote_cid = 0x0061;
    l2c_csm_execute(p, EV_PEER_CONN_RSP, &ci);
    EXPECT_EQ(p->chnl_state, CST_CONFIG);
    EXPECT_EQ(p->remote_cid, 0x0061);
    EXPECT_EQ(timer_left(p), 30);
  });
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("connect_cfm 0x%04x 0x0000", lcid)}));
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"cfg_req"}));
  ASSERT_EQ(g_seams.cfg_reqs.size(), 1u);
  EXPECT_EQ(g_seams.cfg_reqs[0].mtu, 1000);
}

TEST_F(CsmTest, DisconnectIndMayAnswerAtOnce) {
  // Answers from inside the indication when the peer awaits a response. The channel must already
  // be in CST_W4_L2CA_DISC_RSP at that moment, or the answer would find no state that takes it.
  g_user_a.on_disconnect_ind = [](uint16_t lcid, bool ack) {
    if (ack) {
      EXPECT_TRUE(L2CA_DisconnectRsp(lcid));
    }
  };
  uint16_t lcid = 0;
  bool in_use = true;
  run([&] {
    tL2C_CCB *p = channel_in(connected_link(), CST_OPEN);
    lcid = p->local_cid;
    l2c_csm_execute(p, EV_PEER_DISC_REQ, nullptr);
    // Read on the stack task right after the event: the nested answer has released the channel,
    // and the outer call must not have brought it back to life.
    in_use = p->in_use;
  });
  EXPECT_FALSE(in_use);
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("disconnect_ind 0x%04x 1", lcid)}));
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{fmt("disc_rsp 5 0x%04x 0x0050", lcid)}));
}

TEST_F(CsmTest, DisconnectIndMayOpenANewChannelOnTheRecordJustReleased) {
  uint16_t reconnected = 0;
  // Asks for a new channel from inside the indication for the old one. With all other records
  // taken, this works only if the old record is given back before the user is called.
  g_user_a.on_disconnect_ind = [&](uint16_t, bool) { reconnected = L2CA_ConnectReq(kPsm, kPeer); };
  // Stops the new channel at its security check, so its state is known and differs from that of
  // the released one.
  g_seams.sec = Sec::kPending;
  uint16_t lcid = 0;
  run([&] {
    // The only free record is the one about to be released.
    tL2C_LCB *p_lcb = connected_link();
    std::vector<tL2C_CCB *> others;
    // In CST_CONFIG a timeout sends a disconnect request and releases the channel without waiting
    // for the peer, which gives the callback a record to reuse.
    tL2C_CCB *p = channel_in(p_lcb, CST_CONFIG);
    lcid = p->local_cid;
    while (l2cb.free_chnl_first != nullptr) others.push_back(channel_in(p_lcb, CST_OPEN));
    l2c_csm_execute(p, EV_TIMEOUT, nullptr);
    // The new channel took the released record, and is a new channel.
    EXPECT_EQ(reconnected, lcid);
    // Once the callback returns, the outer timeout handling must leave the record alone, because
    // it now belongs to the new channel. A late release or state change there would break these
    // checks.
    EXPECT_TRUE(p->in_use);
    EXPECT_EQ(p->chnl_state, CST_ORIG_W4_SEC_COMP);
    // The old remote CID must not survive in the reused record, or the new channel would seem to
    // have a peer end before the peer has answered.
    EXPECT_EQ(p->remote_cid, 0);
  });
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("disconnect_ind 0x%04x 0", lcid)}));
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"disc_req", "sec orig 0x1001"}));
}

}  // namespace
}  // namespace l2ctest
