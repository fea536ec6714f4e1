// AVDTP's stream end points: the pool of four scbs (handles 1 to 4), the
// checks the signalling channels make of them, and the stream state
// machine. Each row of a state's table holds two actions and the next
// state; the next state is stored before the actions run.
#include <string.h>

#include <initializer_list>

#include "avdt_int.h"
#include "btu.h"

namespace {

enum : uint8_t {
  HDL_ABORT_CMD,
  HDL_ABORT_RSP,
  HDL_CLOSE_CMD,
  HDL_CLOSE_RSP,
  HDL_GETCONFIG_CMD,
  HDL_GETCONFIG_RSP,
  HDL_OPEN_CMD,
  HDL_OPEN_REJ,
  HDL_OPEN_RSP,
  HDL_PKT,
  DROP_PKT,
  HDL_RECONFIG_CMD,
  HDL_RECONFIG_RSP,
  HDL_SECURITY_CMD,
  HDL_SECURITY_RSP,
  HDL_SETCONFIG_CMD,
  HDL_SETCONFIG_REJ,
  HDL_SETCONFIG_RSP,
  HDL_START_CMD,
  HDL_START_RSP,
  HDL_SUSPEND_CMD,
  HDL_SUSPEND_RSP,
  HDL_TC_CLOSE,
  HDL_TC_CLOSE_STO,
  HDL_TC_OPEN,
  HDL_TC_OPEN_STO,
  SND_DELAY_RPT_REQ,
  HDL_DELAY_RPT_CMD,
  HDL_DELAY_RPT_RSP,
  HDL_WRITE_REQ,
  SND_ABORT_REQ,
  SND_ABORT_RSP,
  SND_CLOSE_REQ,
  SND_STREAM_CLOSE,
  SND_CLOSE_RSP,
  SND_GETCONFIG_REQ,
  SND_GETCONFIG_RSP,
  SND_OPEN_REQ,
  SND_OPEN_RSP,
  SND_RECONFIG_REQ,
  SND_RECONFIG_RSP,
  SND_SECURITY_REQ,
  SND_SECURITY_RSP,
  SND_SETCONFIG_REQ,
  SND_SETCONFIG_REJ,
  SND_SETCONFIG_RSP,
  SND_TC_CLOSE,
  CB_ERR,
  CONG_STATE,
  REJ_STATE,
  REJ_IN_USE,
  REJ_NOT_IN_USE,
  SET_REMOVE,
  FREE_PKT,
  CLR_PKT,
  CHK_SND_PKT,
  TC_TIMER,
  CLR_VARS,
  DEALLOC,
  IGNORE,  // no action
};

constexpr uint8_t IDLE = AVDT_SCB_IDLE_ST, CONF = AVDT_SCB_CONF_ST, OPENING = AVDT_SCB_OPENING_ST,
                  OPEN = AVDT_SCB_OPEN_ST, STREAM = AVDT_SCB_STREAM_ST, CLOSING = AVDT_SCB_CLOSING_ST;

struct Row {
  uint8_t first, second, next;
};
constexpr int kNumEvents = AVDT_SCB_CC_CLOSE_EVT + 1;
using StateTable = Row[kNumEvents];

// clang-format off
constexpr StateTable avdt_scb_st_idle = {
    /* API_REMOVE_EVT         */ {DEALLOC,           IGNORE,            IDLE},
    /* API_WRITE_REQ_EVT      */ {FREE_PKT,          IGNORE,            IDLE},
    /* API_GETCONFIG_REQ_EVT  */ {IGNORE,            IGNORE,            IDLE},
    /* API_DELAY_RPT_REQ      */ {IGNORE,            IGNORE,            IDLE},
    /* API_SETCONFIG_REQ_EVT  */ {SND_SETCONFIG_REQ, IGNORE,            IDLE},
    /* API_OPEN_REQ_EVT       */ {IGNORE,            IGNORE,            IDLE},
    /* API_CLOSE_REQ_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* API_RECONFIG_REQ_EVT   */ {CB_ERR,            IGNORE,            IDLE},
    /* API_SECURITY_REQ_EVT   */ {CB_ERR,            IGNORE,            IDLE},
    /* API_ABORT_REQ_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* API_GETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            IDLE},
    /* API_SETCONFIG_RSP_EVT  */ {SND_SETCONFIG_RSP, IGNORE,            CONF},
    /* API_SETCONFIG_REJ_EVT  */ {SND_SETCONFIG_REJ, IGNORE,            IDLE},
    /* API_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            IDLE},
    /* API_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* API_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            IDLE},
    /* API_SECURITY_RSP_EVT   */ {IGNORE,            IGNORE,            IDLE},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     IGNORE,            IDLE},
    /* MSG_SETCONFIG_CMD_EVT  */ {HDL_SETCONFIG_CMD, IGNORE,            IDLE},
    /* MSG_GETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            IDLE},
    /* MSG_OPEN_CMD_EVT       */ {REJ_STATE,         IGNORE,            IDLE},
    /* MSG_START_CMD_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_CLOSE_CMD_EVT      */ {REJ_STATE,         IGNORE,            IDLE},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     IGNORE,            IDLE},
    /* MSG_RECONFIG_CMD_EVT   */ {REJ_NOT_IN_USE,    IGNORE,            IDLE},
    /* MSG_SECURITY_CMD_EVT   */ {REJ_STATE,         IGNORE,            IDLE},
    /* MSG_DELAY_RPT_CMD_EVT  */ {REJ_STATE,         IGNORE,            IDLE},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            IDLE},
    /* MSG_SETCONFIG_RSP_EVT  */ {HDL_SETCONFIG_RSP, IGNORE,            CONF},
    /* MSG_GETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_START_RSP_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_SUSPEND_RSP_EVT    */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_ABORT_RSP_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_SECURITY_RSP_EVT   */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_SETCONFIG_REJ_EVT  */ {HDL_SETCONFIG_REJ, IGNORE,            IDLE},
    /* MSG_OPEN_REJ_EVT       */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            IDLE},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            IDLE},
    /* TC_TOUT_EVT            */ {IGNORE,            IGNORE,            IDLE},
    /* TC_OPEN_EVT            */ {IGNORE,            IGNORE,            IDLE},
    /* TC_CLOSE_EVT           */ {IGNORE,            IGNORE,            IDLE},
    /* TC_CONG_EVT            */ {IGNORE,            IGNORE,            IDLE},
    /* TC_DATA_EVT            */ {DROP_PKT,          IGNORE,            IDLE},
    /* CC_CLOSE_EVT           */ {CLR_VARS,          IGNORE,            IDLE},
};
constexpr StateTable avdt_scb_st_conf = {
    /* API_REMOVE_EVT         */ {SND_ABORT_REQ,     SET_REMOVE,        CONF},
    /* API_WRITE_REQ_EVT      */ {FREE_PKT,          IGNORE,            CONF},
    /* API_GETCONFIG_REQ_EVT  */ {SND_GETCONFIG_REQ, IGNORE,            CONF},
    /* API_DELAY_RPT_REQ      */ {SND_DELAY_RPT_REQ, IGNORE,            CONF},
    /* API_SETCONFIG_REQ_EVT  */ {CB_ERR,            IGNORE,            CONF},
    /* API_OPEN_REQ_EVT       */ {SND_OPEN_REQ,      IGNORE,            CONF},
    /* API_CLOSE_REQ_EVT      */ {SND_ABORT_REQ,     IGNORE,            CONF},
    /* API_RECONFIG_REQ_EVT   */ {CB_ERR,            IGNORE,            CONF},
    /* API_SECURITY_REQ_EVT   */ {SND_SECURITY_REQ,  IGNORE,            CONF},
    /* API_ABORT_REQ_EVT      */ {SND_ABORT_REQ,     IGNORE,            CONF},
    /* API_GETCONFIG_RSP_EVT  */ {SND_GETCONFIG_RSP, IGNORE,            CONF},
    /* API_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CONF},
    /* API_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            CONF},
    /* API_OPEN_RSP_EVT       */ {SND_OPEN_RSP,      IGNORE,            OPENING},
    /* API_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            CONF},
    /* API_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            CONF},
    /* API_SECURITY_RSP_EVT   */ {SND_SECURITY_RSP,  IGNORE,            CONF},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     HDL_TC_CLOSE,      IDLE},
    /* MSG_SETCONFIG_CMD_EVT  */ {REJ_IN_USE,        IGNORE,            CONF},
    /* MSG_GETCONFIG_CMD_EVT  */ {HDL_GETCONFIG_CMD, IGNORE,            CONF},
    /* MSG_OPEN_CMD_EVT       */ {HDL_OPEN_CMD,      IGNORE,            CONF},
    /* MSG_START_CMD_EVT      */ {IGNORE,            IGNORE,            CONF},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,            IGNORE,            CONF},
    /* MSG_CLOSE_CMD_EVT      */ {REJ_STATE,         IGNORE,            CONF},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     IGNORE,            CONF},
    /* MSG_RECONFIG_CMD_EVT   */ {REJ_STATE,         IGNORE,            CONF},
    /* MSG_SECURITY_CMD_EVT   */ {HDL_SECURITY_CMD,  IGNORE,            CONF},
    /* MSG_DELAY_RPT_CMD_EVT  */ {HDL_DELAY_RPT_CMD, IGNORE,            CONF},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            CONF},
    /* MSG_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CONF},
    /* MSG_GETCONFIG_RSP_EVT  */ {HDL_GETCONFIG_RSP, IGNORE,            CONF},
    /* MSG_OPEN_RSP_EVT       */ {HDL_OPEN_RSP,      IGNORE,            OPENING},
    /* MSG_START_RSP_EVT      */ {IGNORE,            IGNORE,            CONF},
    /* MSG_SUSPEND_RSP_EVT    */ {IGNORE,            IGNORE,            CONF},
    /* MSG_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            CONF},
    /* MSG_ABORT_RSP_EVT      */ {HDL_ABORT_RSP,     HDL_TC_CLOSE,      IDLE},
    /* MSG_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            CONF},
    /* MSG_SECURITY_RSP_EVT   */ {HDL_SECURITY_RSP,  IGNORE,            CONF},
    /* MSG_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            CONF},
    /* MSG_OPEN_REJ_EVT       */ {HDL_OPEN_REJ,      IGNORE,            IDLE},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            CONF},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            CONF},
    /* TC_TOUT_EVT            */ {IGNORE,            IGNORE,            CONF},
    /* TC_OPEN_EVT            */ {IGNORE,            IGNORE,            CONF},
    /* TC_CLOSE_EVT           */ {IGNORE,            IGNORE,            CONF},
    /* TC_CONG_EVT            */ {IGNORE,            IGNORE,            CONF},
    /* TC_DATA_EVT            */ {DROP_PKT,          IGNORE,            CONF},
    /* CC_CLOSE_EVT           */ {HDL_TC_CLOSE,      IGNORE,            IDLE},
};
constexpr StateTable avdt_scb_st_opening = {
    /* API_REMOVE_EVT         */ {SND_CLOSE_REQ,     SET_REMOVE,        CLOSING},
    /* API_WRITE_REQ_EVT      */ {FREE_PKT,          IGNORE,            OPENING},
    /* API_GETCONFIG_REQ_EVT  */ {SND_GETCONFIG_REQ, IGNORE,            OPENING},
    /* API_DELAY_RPT_REQ      */ {SND_DELAY_RPT_REQ, IGNORE,            OPENING},
    /* API_SETCONFIG_REQ_EVT  */ {CB_ERR,            IGNORE,            OPENING},
    /* API_OPEN_REQ_EVT       */ {CB_ERR,            IGNORE,            OPENING},
    /* API_CLOSE_REQ_EVT      */ {SND_CLOSE_REQ,     IGNORE,            CLOSING},
    /* API_RECONFIG_REQ_EVT   */ {CB_ERR,            IGNORE,            OPENING},
    /* API_SECURITY_REQ_EVT   */ {SND_SECURITY_REQ,  IGNORE,            OPENING},
    /* API_ABORT_REQ_EVT      */ {SND_ABORT_REQ,     IGNORE,            CLOSING},
    /* API_GETCONFIG_RSP_EVT  */ {SND_GETCONFIG_RSP, IGNORE,            OPENING},
    /* API_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            OPENING},
    /* API_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            OPENING},
    /* API_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            OPENING},
    /* API_CLOSE_RSP_EVT      */ {SND_CLOSE_RSP,     SND_TC_CLOSE,      CLOSING},
    /* API_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            OPENING},
    /* API_SECURITY_RSP_EVT   */ {SND_SECURITY_RSP,  IGNORE,            OPENING},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     SND_TC_CLOSE,      CLOSING},
    /* MSG_SETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            OPENING},
    /* MSG_GETCONFIG_CMD_EVT  */ {HDL_GETCONFIG_CMD, IGNORE,            OPENING},
    /* MSG_OPEN_CMD_EVT       */ {REJ_STATE,         IGNORE,            OPENING},
    /* MSG_START_CMD_EVT      */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_CLOSE_CMD_EVT      */ {HDL_CLOSE_CMD,     IGNORE,            OPENING},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     IGNORE,            OPENING},
    /* MSG_RECONFIG_CMD_EVT   */ {REJ_STATE,         IGNORE,            OPENING},
    /* MSG_SECURITY_CMD_EVT   */ {HDL_SECURITY_CMD,  IGNORE,            OPENING},
    /* MSG_DELAY_RPT_CMD_EVT  */ {HDL_DELAY_RPT_CMD, IGNORE,            OPENING},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            OPENING},
    /* MSG_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_GETCONFIG_RSP_EVT  */ {HDL_GETCONFIG_RSP, IGNORE,            OPENING},
    /* MSG_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_START_RSP_EVT      */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_SUSPEND_RSP_EVT    */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_ABORT_RSP_EVT      */ {SND_TC_CLOSE,      HDL_ABORT_RSP,     CLOSING},
    /* MSG_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_SECURITY_RSP_EVT   */ {HDL_SECURITY_RSP,  IGNORE,            OPENING},
    /* MSG_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_OPEN_REJ_EVT       */ {IGNORE,            IGNORE,            OPENING},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            OPENING},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            OPENING},
    /* TC_TOUT_EVT            */ {SND_ABORT_REQ,     IGNORE,            CLOSING},
    /* TC_OPEN_EVT            */ {HDL_TC_OPEN,       IGNORE,            OPEN},
    /* TC_CLOSE_EVT           */ {HDL_TC_CLOSE,      IGNORE,            IDLE},
    /* TC_CONG_EVT            */ {CONG_STATE,        IGNORE,            OPENING},
    /* TC_DATA_EVT            */ {DROP_PKT,          IGNORE,            OPENING},
    /* CC_CLOSE_EVT           */ {SND_TC_CLOSE,      IGNORE,            CLOSING},
};
constexpr StateTable avdt_scb_st_open = {
    /* API_REMOVE_EVT         */ {SND_CLOSE_REQ,     SET_REMOVE,        CLOSING},
    /* API_WRITE_REQ_EVT      */ {FREE_PKT,          IGNORE,            OPEN},
    /* API_GETCONFIG_REQ_EVT  */ {SND_GETCONFIG_REQ, IGNORE,            OPEN},
    /* API_DELAY_RPT_REQ      */ {SND_DELAY_RPT_REQ, IGNORE,            OPEN},
    /* API_SETCONFIG_REQ_EVT  */ {CB_ERR,            IGNORE,            OPEN},
    /* API_OPEN_REQ_EVT       */ {CB_ERR,            IGNORE,            OPEN},
    /* API_CLOSE_REQ_EVT      */ {SND_CLOSE_REQ,     IGNORE,            CLOSING},
    /* API_RECONFIG_REQ_EVT   */ {SND_RECONFIG_REQ,  IGNORE,            OPEN},
    /* API_SECURITY_REQ_EVT   */ {SND_SECURITY_REQ,  IGNORE,            OPEN},
    /* API_ABORT_REQ_EVT      */ {SND_ABORT_REQ,     IGNORE,            CLOSING},
    /* API_GETCONFIG_RSP_EVT  */ {SND_GETCONFIG_RSP, IGNORE,            OPEN},
    /* API_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            OPEN},
    /* API_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            OPEN},
    /* API_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            OPEN},
    /* API_CLOSE_RSP_EVT      */ {SND_CLOSE_RSP,     TC_TIMER,          CLOSING},
    /* API_RECONFIG_RSP_EVT   */ {SND_RECONFIG_RSP,  IGNORE,            OPEN},
    /* API_SECURITY_RSP_EVT   */ {SND_SECURITY_RSP,  IGNORE,            OPEN},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     TC_TIMER,          CLOSING},
    /* MSG_SETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            OPEN},
    /* MSG_GETCONFIG_CMD_EVT  */ {HDL_GETCONFIG_CMD, IGNORE,            OPEN},
    /* MSG_OPEN_CMD_EVT       */ {REJ_STATE,         IGNORE,            OPEN},
    /* MSG_START_CMD_EVT      */ {HDL_START_CMD,     IGNORE,            STREAM},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_CLOSE_CMD_EVT      */ {HDL_CLOSE_CMD,     IGNORE,            OPEN},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     IGNORE,            OPEN},
    /* MSG_RECONFIG_CMD_EVT   */ {HDL_RECONFIG_CMD,  IGNORE,            OPEN},
    /* MSG_SECURITY_CMD_EVT   */ {HDL_SECURITY_CMD,  IGNORE,            OPEN},
    /* MSG_DELAY_RPT_CMD_EVT  */ {HDL_DELAY_RPT_CMD, IGNORE,            OPEN},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            OPEN},
    /* MSG_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_GETCONFIG_RSP_EVT  */ {HDL_GETCONFIG_RSP, IGNORE,            OPEN},
    /* MSG_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_START_RSP_EVT      */ {HDL_START_RSP,     IGNORE,            STREAM},
    /* MSG_SUSPEND_RSP_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            OPEN},
    /* MSG_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_ABORT_RSP_EVT      */ {IGNORE,            IGNORE,            IDLE},
    /* MSG_RECONFIG_RSP_EVT   */ {HDL_RECONFIG_RSP,  IGNORE,            OPEN},
    /* MSG_SECURITY_RSP_EVT   */ {HDL_SECURITY_RSP,  IGNORE,            OPEN},
    /* MSG_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_OPEN_REJ_EVT       */ {IGNORE,            IGNORE,            OPEN},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            OPEN},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            OPEN},
    /* TC_TOUT_EVT            */ {IGNORE,            IGNORE,            OPEN},
    /* TC_OPEN_EVT            */ {HDL_TC_OPEN_STO,   IGNORE,            OPEN},
    /* TC_CLOSE_EVT           */ {HDL_TC_CLOSE_STO,  IGNORE,            OPEN},
    /* TC_CONG_EVT            */ {CONG_STATE,        IGNORE,            OPEN},
    /* TC_DATA_EVT            */ {DROP_PKT,          IGNORE,            OPEN},
    /* CC_CLOSE_EVT           */ {SND_TC_CLOSE,      IGNORE,            CLOSING},
};
constexpr StateTable avdt_scb_st_stream = {
    /* API_REMOVE_EVT         */ {SND_STREAM_CLOSE,  SET_REMOVE,        CLOSING},
    /* API_WRITE_REQ_EVT      */ {HDL_WRITE_REQ,     CHK_SND_PKT,       STREAM},
    /* API_GETCONFIG_REQ_EVT  */ {SND_GETCONFIG_REQ, IGNORE,            STREAM},
    /* API_DELAY_RPT_REQ      */ {SND_DELAY_RPT_REQ, IGNORE,            STREAM},
    /* API_SETCONFIG_REQ_EVT  */ {CB_ERR,            IGNORE,            STREAM},
    /* API_OPEN_REQ_EVT       */ {CB_ERR,            IGNORE,            STREAM},
    /* API_CLOSE_REQ_EVT      */ {SND_STREAM_CLOSE,  IGNORE,            CLOSING},
    /* API_RECONFIG_REQ_EVT   */ {CB_ERR,            IGNORE,            STREAM},
    /* API_SECURITY_REQ_EVT   */ {SND_SECURITY_REQ,  IGNORE,            STREAM},
    /* API_ABORT_REQ_EVT      */ {SND_ABORT_REQ,     CLR_PKT,           CLOSING},
    /* API_GETCONFIG_RSP_EVT  */ {SND_GETCONFIG_RSP, IGNORE,            STREAM},
    /* API_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            STREAM},
    /* API_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            STREAM},
    /* API_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            STREAM},
    /* API_CLOSE_RSP_EVT      */ {SND_CLOSE_RSP,     TC_TIMER,          CLOSING},
    /* API_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            STREAM},
    /* API_SECURITY_RSP_EVT   */ {SND_SECURITY_RSP,  IGNORE,            STREAM},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     TC_TIMER,          CLOSING},
    /* MSG_SETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            STREAM},
    /* MSG_GETCONFIG_CMD_EVT  */ {HDL_GETCONFIG_CMD, IGNORE,            STREAM},
    /* MSG_OPEN_CMD_EVT       */ {REJ_STATE,         IGNORE,            STREAM},
    /* MSG_START_CMD_EVT      */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_SUSPEND_CMD_EVT    */ {HDL_SUSPEND_CMD,   CLR_PKT,           OPEN},
    /* MSG_CLOSE_CMD_EVT      */ {HDL_CLOSE_CMD,     IGNORE,            STREAM},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     CLR_PKT,           STREAM},
    /* MSG_RECONFIG_CMD_EVT   */ {REJ_STATE,         IGNORE,            STREAM},
    /* MSG_SECURITY_CMD_EVT   */ {HDL_SECURITY_CMD,  IGNORE,            STREAM},
    /* MSG_DELAY_RPT_CMD_EVT  */ {HDL_DELAY_RPT_CMD, IGNORE,            STREAM},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            STREAM},
    /* MSG_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_GETCONFIG_RSP_EVT  */ {HDL_GETCONFIG_RSP, IGNORE,            STREAM},
    /* MSG_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_START_RSP_EVT      */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_SUSPEND_RSP_EVT    */ {HDL_SUSPEND_RSP,   CLR_PKT,           OPEN},
    /* MSG_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_ABORT_RSP_EVT      */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_RECONFIG_RSP_EVT   */ {HDL_RECONFIG_RSP,  IGNORE,            STREAM},
    /* MSG_SECURITY_RSP_EVT   */ {HDL_SECURITY_RSP,  IGNORE,            STREAM},
    /* MSG_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_OPEN_REJ_EVT       */ {IGNORE,            IGNORE,            STREAM},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            STREAM},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            STREAM},
    /* TC_TOUT_EVT            */ {IGNORE,            IGNORE,            STREAM},
    /* TC_OPEN_EVT            */ {IGNORE,            IGNORE,            STREAM},
    /* TC_CLOSE_EVT           */ {HDL_TC_CLOSE,      IGNORE,            IDLE},
    /* TC_CONG_EVT            */ {CONG_STATE,        CHK_SND_PKT,       STREAM},
    /* TC_DATA_EVT            */ {HDL_PKT,           IGNORE,            STREAM},
    /* CC_CLOSE_EVT           */ {SND_TC_CLOSE,      IGNORE,            CLOSING},
};
constexpr StateTable avdt_scb_st_closing = {
    /* API_REMOVE_EVT         */ {SET_REMOVE,        IGNORE,            CLOSING},
    /* API_WRITE_REQ_EVT      */ {FREE_PKT,          IGNORE,            CLOSING},
    /* API_GETCONFIG_REQ_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* API_DELAY_RPT_REQ      */ {IGNORE,            IGNORE,            CLOSING},
    /* API_SETCONFIG_REQ_EVT  */ {CB_ERR,            IGNORE,            CLOSING},
    /* API_OPEN_REQ_EVT       */ {IGNORE,            IGNORE,            CLOSING},
    /* API_CLOSE_REQ_EVT      */ {IGNORE,            IGNORE,            CLOSING},
    /* API_RECONFIG_REQ_EVT   */ {CB_ERR,            IGNORE,            CLOSING},
    /* API_SECURITY_REQ_EVT   */ {CB_ERR,            IGNORE,            CLOSING},
    /* API_ABORT_REQ_EVT      */ {IGNORE,            IGNORE,            CLOSING},
    /* API_GETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* API_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* API_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* API_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            CLOSING},
    /* API_CLOSE_RSP_EVT      */ {IGNORE,            IGNORE,            CLOSING},
    /* API_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            CLOSING},
    /* API_SECURITY_RSP_EVT   */ {IGNORE,            IGNORE,            CLOSING},
    /* API_ABORT_RSP_EVT      */ {SND_ABORT_RSP,     IGNORE,            CLOSING},
    /* MSG_SETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_GETCONFIG_CMD_EVT  */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_OPEN_CMD_EVT       */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_START_CMD_EVT      */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_CLOSE_CMD_EVT      */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_ABORT_CMD_EVT      */ {HDL_ABORT_CMD,     IGNORE,            CLOSING},
    /* MSG_RECONFIG_CMD_EVT   */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_SECURITY_CMD_EVT   */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_DELAY_RPT_CMD_EVT  */ {REJ_STATE,         IGNORE,            CLOSING},
    /* MSG_DELAY_RPT_RSP_EVT  */ {HDL_DELAY_RPT_RSP, IGNORE,            CLOSING},
    /* MSG_SETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_GETCONFIG_RSP_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_OPEN_RSP_EVT       */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_START_RSP_EVT      */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_SUSPEND_RSP_EVT    */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_CLOSE_RSP_EVT      */ {SND_TC_CLOSE,      HDL_CLOSE_RSP,     CLOSING},
    /* MSG_ABORT_RSP_EVT      */ {SND_TC_CLOSE,      HDL_ABORT_RSP,     CLOSING},
    /* MSG_RECONFIG_RSP_EVT   */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_SECURITY_RSP_EVT   */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_SETCONFIG_REJ_EVT  */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_OPEN_REJ_EVT       */ {IGNORE,            IGNORE,            CLOSING},
    /* MSG_START_REJ_EVT      */ {HDL_START_RSP,     IGNORE,            CLOSING},
    /* MSG_SUSPEND_REJ_EVT    */ {HDL_SUSPEND_RSP,   IGNORE,            CLOSING},
    /* TC_TOUT_EVT            */ {SND_TC_CLOSE,      IGNORE,            CLOSING},
    /* TC_OPEN_EVT            */ {SND_TC_CLOSE,      IGNORE,            CLOSING},
    /* TC_CLOSE_EVT           */ {HDL_TC_CLOSE,      IGNORE,            IDLE},
    /* TC_CONG_EVT            */ {IGNORE,            IGNORE,            CLOSING},
    /* TC_DATA_EVT            */ {DROP_PKT,          IGNORE,            CLOSING},
    /* CC_CLOSE_EVT           */ {IGNORE,            IGNORE,            CLOSING},
};
// clang-format on

constexpr const Row *avdt_scb_st_tbl[] = {avdt_scb_st_idle,    avdt_scb_st_conf,   avdt_scb_st_opening,
                                          avdt_scb_st_open,    avdt_scb_st_stream, avdt_scb_st_closing};

constexpr const char *avdt_scb_st_str[] = {"SCB_IDLE_ST", "SCB_CONF_ST",   "SCB_OPENING_ST",
                                           "SCB_OPEN_ST", "SCB_STREAM_ST", "SCB_CLOSING_ST"};
constexpr const char *avdt_scb_evt_str[] = {
    "API_REMOVE_EVT",        "API_WRITE_REQ_EVT",     "API_GETCONFIG_REQ_EVT", "API_DELAY_RPT_REQ",
    "API_SETCONFIG_REQ_EVT", "API_OPEN_REQ_EVT",      "API_CLOSE_REQ_EVT",     "API_RECONFIG_REQ_EVT",
    "API_SECURITY_REQ_EVT",  "API_ABORT_REQ_EVT",     "API_GETCONFIG_RSP_EVT", "API_SETCONFIG_RSP_EVT",
    "API_SETCONFIG_REJ_EVT", "API_OPEN_RSP_EVT",      "API_CLOSE_RSP_EVT",     "API_RECONFIG_RSP_EVT",
    "API_SECURITY_RSP_EVT",  "API_ABORT_RSP_EVT",     "MSG_SETCONFIG_CMD_EVT", "MSG_GETCONFIG_CMD_EVT",
    "MSG_OPEN_CMD_EVT",      "MSG_START_CMD_EVT",     "MSG_SUSPEND_CMD_EVT",   "MSG_CLOSE_CMD_EVT",
    "MSG_ABORT_CMD_EVT",     "MSG_RECONFIG_CMD_EVT",  "MSG_SECURITY_CMD_EVT",  "MSG_DELAY_RPT_CMD_EVT",
    "MSG_DELAY_RPT_RSP_EVT", "MSG_SETCONFIG_RSP_EVT", "MSG_GETCONFIG_RSP_EVT", "MSG_OPEN_RSP_EVT",
    "MSG_START_RSP_EVT",     "MSG_SUSPEND_RSP_EVT",   "MSG_CLOSE_RSP_EVT",     "MSG_ABORT_RSP_EVT",
    "MSG_RECONFIG_RSP_EVT",  "MSG_SECURITY_RSP_EVT",  "MSG_SETCONFIG_REJ_EVT", "MSG_OPEN_REJ_EVT",
    "MSG_START_REJ_EVT",     "MSG_SUSPEND_REJ_EVT",   "TC_TOUT_EVT",           "TC_OPEN_EVT",
    "TC_CLOSE_EVT",          "TC_CONG_EVT",           "TC_DATA_EVT",           "CC_CLOSE_EVT",
};
static_assert(sizeof(avdt_scb_evt_str) / sizeof(avdt_scb_evt_str[0]) == kNumEvents, "48 events");
static_assert(IGNORE == 59, "59 actions");

}  // namespace

void avdt_scb_init() { memset(avdt_cb.scb, 0, sizeof(avdt_cb.scb)); }

tAVDT_SCB *avdt_scb_alloc(const tAVDT_CS *p_cs) {
  for (tAVDT_SCB &scb : avdt_cb.scb) {
    if (scb.allocated) continue;
    scb = tAVDT_SCB{};
    scb.allocated = true;
    scb.cs = *p_cs;
    scb.sink_activated = p_cs->tsep == AVDT_TSEP_SNK;
    GKI_init_q(&scb.frag_q);
    scb.timer_entry.param = reinterpret_cast<uintptr_t>(&scb);
    const uint8_t hdl = avdt_scb_to_hdl(&scb);
    if (p_cs->cfg.psc_mask & AVDT_PSC_MUX) {
      scb.cs.cfg.mux_tcid_media = avdt_ad_type_to_tcid(AVDT_CHAN_MEDIA, &scb);
      if (p_cs->cfg.psc_mask & AVDT_PSC_REPORT) scb.cs.cfg.mux_tcid_report = avdt_ad_type_to_tcid(AVDT_CHAN_REPORT, &scb);
    }
    AVDT_TRACE_DEBUG("avdt_scb_alloc hdl=%d, psc_mask:0x%x", hdl, p_cs->cfg.psc_mask);
    return &scb;
  }
  AVDT_TRACE_WARNING("Out of avdt scbs");
  return nullptr;
}

void avdt_scb_dealloc(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  AVDT_TRACE_DEBUG("avdt_scb_dealloc hdl=%d", avdt_scb_to_hdl(p_scb));
  btu_stop_timer(&p_scb->timer_entry);
  while (void *p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  if (p_scb->p_pkt != nullptr) GKI_freebuf(p_scb->p_pkt);
  *p_scb = tAVDT_SCB{};
}

tAVDT_SCB *avdt_scb_by_hdl(uint8_t hdl) {
  if (hdl < 1 || hdl > AVDT_NUM_SEPS) {
    AVDT_TRACE_DEBUG("scb hdl %d out of range", hdl);
    return nullptr;
  }
  tAVDT_SCB *p_scb = &avdt_cb.scb[hdl - 1];
  if (!p_scb->allocated) {
    AVDT_TRACE_DEBUG("scb hdl %d not allocated", hdl);
    return nullptr;
  }
  return p_scb;
}

uint8_t avdt_scb_to_hdl(const tAVDT_SCB *p_scb) { return static_cast<uint8_t>(p_scb - avdt_cb.scb + 1); }

// The first handle that fails the check, with its error; 0 when all pass.
uint8_t avdt_scb_verify(const tAVDT_CCB *p_ccb, uint8_t state, const uint8_t *p_seid, uint16_t num_seid,
                        uint8_t *p_err_code) {
  *p_err_code = 0;
  for (uint16_t i = 0; i < num_seid && i < AVDT_NUM_SEPS; ++i) {
    const tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_seid[i]);
    if (p_scb == nullptr || p_scb->p_ccb != p_ccb) {
      *p_err_code = AVDT_ERR_BAD_STATE;
      return p_seid[i];
    }
    if (state == AVDT_VERIFY_STREAMING && (p_scb->cs.nsc_mask & AVDT_NSC_SUSPEND)) {
      *p_err_code = AVDT_ERR_NSC;
      return p_seid[i];
    }
    bool ok;
    switch (state) {
      case AVDT_VERIFY_OPEN:
      case AVDT_VERIFY_START:
        ok = p_scb->state == AVDT_SCB_OPEN_ST || p_scb->state == AVDT_SCB_STREAM_ST;
        break;
      default:
        ok = p_scb->state == AVDT_SCB_STREAM_ST;
        break;
    }
    if (!ok) {
      *p_err_code = AVDT_ERR_BAD_STATE;
      return p_seid[i];
    }
  }
  return 0;
}

void avdt_scb_peer_seid_list(tAVDT_MULTI *p_multi) {
  for (uint8_t i = 0; i < p_multi->num_seps && i < AVDT_NUM_SEPS; ++i)
    if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_multi->seid_list[i])) p_multi->seid_list[i] = p_scb->peer_seid;
}

uint32_t avdt_scb_gen_ssrc(const tAVDT_SCB *p_scb) {
  return static_cast<uint32_t>(p_scb->cs.cfg.codec_info[1] | p_scb->cs.cfg.codec_info[2]);
}

// An event without data (a timeout, the signalling channel's close) runs
// its actions on zeroed data.
void avdt_scb_event(tAVDT_SCB *p_scb, uint8_t event, tAVDT_SCB_EVT *p_data) {
  if (p_scb == nullptr || !p_scb->allocated || event >= kNumEvents || p_scb->state > AVDT_SCB_CLOSING_ST) return;
  AVDT_TRACE_EVENT("SCB hdl=%d event=%d/%s state=%s", avdt_scb_to_hdl(p_scb), event, avdt_scb_evt_str[event],
                   avdt_scb_st_str[p_scb->state]);
  tAVDT_SCB_EVT none{};
  if (p_data == nullptr) p_data = &none;
  p_scb->curr_evt = event;
  const Row &row = avdt_scb_st_tbl[p_scb->state][event];
  p_scb->state = row.next;
  for (uint8_t action : {row.first, row.second}) {
    if (action == IGNORE) break;
    avdt_scb_action[action](p_scb, p_data);
    // An action may free the block (dealloc).
    if (!p_scb->allocated) break;
  }
}
