// AVDTP signalling channels: the two ccbs and their table-driven state
// machine. Each row of a state's table holds two actions and the next state.
#include <string.h>

#include <initializer_list>

#include "avdt_int.h"
#include "btu.h"

namespace {

// Each value is an index into avdt_ccb_action, so a new or moved action needs the same change in
// that table. IGNORE has to stay last, because its value doubles as the number of real actions.
enum : uint8_t {
  CHAN_OPEN,
  CHAN_CLOSE,
  CHK_CLOSE,
  HDL_DISCOVER_CMD,
  HDL_DISCOVER_RSP,
  HDL_GETCAP_CMD,
  HDL_GETCAP_RSP,
  HDL_START_CMD,
  HDL_START_RSP,
  HDL_SUSPEND_CMD,
  HDL_SUSPEND_RSP,
  SND_DISCOVER_CMD,
  SND_DISCOVER_RSP,
  SND_GETCAP_CMD,
  SND_GETCAP_RSP,
  SND_START_CMD,
  SND_START_RSP,
  SND_SUSPEND_CMD,
  SND_SUSPEND_RSP,
  CLEAR_CMDS,
  CMD_FAIL,
  FREE_CMD,
  CONG_STATE,
  RET_CMD,
  SND_CMD,
  SND_MSG,
  SET_RECONN,
  CLR_RECONN,
  CHK_RECONN,
  CHK_TIMER,
  SET_CONN,
  SET_DISCONN,
  DO_DISCONN,
  LL_CLOSED,
  LL_OPENED,
  DEALLOC,
  IGNORE,  // no action
};
constexpr uint8_t IDLE = AVDT_CCB_IDLE_ST, OPENING = AVDT_CCB_OPENING_ST, OPEN = AVDT_CCB_OPEN_ST,
                  CLOSING = AVDT_CCB_CLOSING_ST;

// One cell of the state machine. The first action runs before the second, and IGNORE as the first
// also skips the second. A row left out at the end of a table would compile as {0, 0, 0}, which
// means CHAN_OPEN twice and state 0, so each table must spell out every event in the order of the
// event numbers.
struct Row {
  uint8_t first, second, next;
};
using StateTable = Row[AVDT_CCB_NUM_EVTS];

// clang-format off
constexpr StateTable avdt_ccb_st_idle = {
    /* API_DISCOVER_REQ_EVT   */ {SND_DISCOVER_CMD, CHAN_OPEN,        OPENING},
    /* API_GETCAP_REQ_EVT     */ {SND_GETCAP_CMD,   CHAN_OPEN,        OPENING},
    /* API_START_REQ_EVT      */ {IGNORE,           IGNORE,           IDLE},
    /* API_SUSPEND_REQ_EVT    */ {IGNORE,           IGNORE,           IDLE},
    /* API_DISCOVER_RSP_EVT   */ {IGNORE,           IGNORE,           IDLE},
    /* API_GETCAP_RSP_EVT     */ {IGNORE,           IGNORE,           IDLE},
    /* API_START_RSP_EVT      */ {IGNORE,           IGNORE,           IDLE},
    /* API_SUSPEND_RSP_EVT    */ {IGNORE,           IGNORE,           IDLE},
    /* API_CONNECT_REQ_EVT    */ {SET_CONN,         CHAN_OPEN,        OPENING},
    /* API_DISCONNECT_REQ_EVT */ {IGNORE,           IGNORE,           IDLE},
    /* MSG_DISCOVER_CMD_EVT   */ {IGNORE,           IGNORE,           IDLE},
    /* MSG_GETCAP_CMD_EVT     */ {IGNORE,           IGNORE,           IDLE},
    /* MSG_START_CMD_EVT      */ {IGNORE,           IGNORE,           IDLE},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,           IGNORE,           IDLE},
    /* MSG_DISCOVER_RSP_EVT   */ {HDL_DISCOVER_RSP, IGNORE,           IDLE},
    /* MSG_GETCAP_RSP_EVT     */ {HDL_GETCAP_RSP,   IGNORE,           IDLE},
    /* MSG_START_RSP_EVT      */ {HDL_START_RSP,    IGNORE,           IDLE},
    /* MSG_SUSPEND_RSP_EVT    */ {HDL_SUSPEND_RSP,  IGNORE,           IDLE},
    /* RCVRSP_EVT             */ {IGNORE,           IGNORE,           IDLE},
    /* SENDMSG_EVT            */ {IGNORE,           IGNORE,           IDLE},
    /* RET_TOUT_EVT           */ {IGNORE,           IGNORE,           IDLE},
    /* RSP_TOUT_EVT           */ {IGNORE,           IGNORE,           IDLE},
    /* IDLE_TOUT_EVT          */ {IGNORE,           IGNORE,           IDLE},
    /* UL_OPEN_EVT            */ {CHAN_OPEN,        IGNORE,           OPENING},
    /* UL_CLOSE_EVT           */ {IGNORE,           IGNORE,           IDLE},
    /* LL_OPEN_EVT            */ {LL_OPENED,        IGNORE,           OPEN},
    /* LL_CLOSE_EVT           */ {LL_CLOSED,        IGNORE,           IDLE},
    /* LL_CONG_EVT            */ {IGNORE,           IGNORE,           IDLE},
};
// The link is on its way up. Discover and get-capability requests run their SND_ action without
// the SND_CMD that follows it in the OPEN table; that step comes with LL_OPEN_EVT, ahead of
// LL_OPENED. A link that fails to open arrives as LL_CLOSE_EVT and leads back to IDLE. Start and
// suspend requests are ignored, as they are in every state but OPEN.
constexpr StateTable avdt_ccb_st_opening = {
    /* API_DISCOVER_REQ_EVT   */ {SND_DISCOVER_CMD, IGNORE,           OPENING},
    /* API_GETCAP_REQ_EVT     */ {SND_GETCAP_CMD,   IGNORE,           OPENING},
    /* API_START_REQ_EVT      */ {IGNORE,           IGNORE,           OPENING},
    /* API_SUSPEND_REQ_EVT    */ {IGNORE,           IGNORE,           OPENING},
    /* API_DISCOVER_RSP_EVT   */ {IGNORE,           IGNORE,           OPENING},
    /* API_GETCAP_RSP_EVT     */ {IGNORE,           IGNORE,           OPENING},
    /* API_START_RSP_EVT      */ {IGNORE,           IGNORE,           OPENING},
    /* API_SUSPEND_RSP_EVT    */ {IGNORE,           IGNORE,           OPENING},
    /* API_CONNECT_REQ_EVT    */ {SET_CONN,         IGNORE,           OPENING},
    /* API_DISCONNECT_REQ_EVT */ {SET_DISCONN,      DO_DISCONN,       CLOSING},
    /* MSG_DISCOVER_CMD_EVT   */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_GETCAP_CMD_EVT     */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_START_CMD_EVT      */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_DISCOVER_RSP_EVT   */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_GETCAP_RSP_EVT     */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_START_RSP_EVT      */ {IGNORE,           IGNORE,           OPENING},
    /* MSG_SUSPEND_RSP_EVT    */ {IGNORE,           IGNORE,           OPENING},
    /* RCVRSP_EVT             */ {IGNORE,           IGNORE,           OPENING},
    /* SENDMSG_EVT            */ {IGNORE,           IGNORE,           OPENING},
    /* RET_TOUT_EVT           */ {IGNORE,           IGNORE,           OPENING},
    /* RSP_TOUT_EVT           */ {IGNORE,           IGNORE,           OPENING},
    /* IDLE_TOUT_EVT          */ {IGNORE,           IGNORE,           OPENING},
    /* UL_OPEN_EVT            */ {IGNORE,           IGNORE,           OPENING},
    /* UL_CLOSE_EVT           */ {CLEAR_CMDS,       CHAN_CLOSE,       CLOSING},
    /* LL_OPEN_EVT            */ {SND_CMD,          LL_OPENED,        OPEN},
    /* LL_CLOSE_EVT           */ {LL_CLOSED,        IGNORE,           IDLE},
    /* LL_CONG_EVT            */ {CONG_STATE,       IGNORE,           OPENING},
};
// The only state that handles the peer's commands. Requests and responses from above are followed
// by SND_CMD, so they can go out at once. After an answer FREE_CMD must come before SND_CMD, to
// drop the finished command before the next one is tried; a response timeout pairs CMD_FAIL with
// SND_CMD in the same way. A connect request runs LL_OPENED directly, because no further
// LL_OPEN_EVT will come. UL_CLOSE_EVT does not leave the state by itself: it only runs CHK_CLOSE.
constexpr StateTable avdt_ccb_st_open = {
    /* API_DISCOVER_REQ_EVT   */ {SND_DISCOVER_CMD, SND_CMD,          OPEN},
    /* API_GETCAP_REQ_EVT     */ {SND_GETCAP_CMD,   SND_CMD,          OPEN},
    /* API_START_REQ_EVT      */ {SND_START_CMD,    SND_CMD,          OPEN},
    /* API_SUSPEND_REQ_EVT    */ {SND_SUSPEND_CMD,  SND_CMD,          OPEN},
    /* API_DISCOVER_RSP_EVT   */ {SND_DISCOVER_RSP, SND_CMD,          OPEN},
    /* API_GETCAP_RSP_EVT     */ {SND_GETCAP_RSP,   SND_CMD,          OPEN},
    /* API_START_RSP_EVT      */ {SND_START_RSP,    SND_CMD,          OPEN},
    /* API_SUSPEND_RSP_EVT    */ {SND_SUSPEND_RSP,  SND_CMD,          OPEN},
    /* API_CONNECT_REQ_EVT    */ {SET_CONN,         LL_OPENED,        OPEN},
    /* API_DISCONNECT_REQ_EVT */ {SET_DISCONN,      DO_DISCONN,       CLOSING},
    /* MSG_DISCOVER_CMD_EVT   */ {HDL_DISCOVER_CMD, IGNORE,           OPEN},
    /* MSG_GETCAP_CMD_EVT     */ {HDL_GETCAP_CMD,   IGNORE,           OPEN},
    /* MSG_START_CMD_EVT      */ {HDL_START_CMD,    IGNORE,           OPEN},
    /* MSG_SUSPEND_CMD_EVT    */ {HDL_SUSPEND_CMD,  IGNORE,           OPEN},
    /* MSG_DISCOVER_RSP_EVT   */ {CHK_CLOSE,        HDL_DISCOVER_RSP, OPEN},
    /* MSG_GETCAP_RSP_EVT     */ {CHK_CLOSE,        HDL_GETCAP_RSP,   OPEN},
    /* MSG_START_RSP_EVT      */ {HDL_START_RSP,    IGNORE,           OPEN},
    /* MSG_SUSPEND_RSP_EVT    */ {HDL_SUSPEND_RSP,  IGNORE,           OPEN},
    /* RCVRSP_EVT             */ {FREE_CMD,         SND_CMD,          OPEN},
    /* SENDMSG_EVT            */ {SND_MSG,          IGNORE,           OPEN},
    /* RET_TOUT_EVT           */ {RET_CMD,          IGNORE,           OPEN},
    /* RSP_TOUT_EVT           */ {CMD_FAIL,         SND_CMD,          OPEN},
    /* IDLE_TOUT_EVT          */ {CLEAR_CMDS,       CHAN_CLOSE,       CLOSING},
    /* UL_OPEN_EVT            */ {CHK_TIMER,        IGNORE,           OPEN},
    /* UL_CLOSE_EVT           */ {CHK_CLOSE,        IGNORE,           OPEN},
    /* LL_OPEN_EVT            */ {IGNORE,           IGNORE,           OPEN},
    /* LL_CLOSE_EVT           */ {LL_CLOSED,        IGNORE,           IDLE},
    /* LL_CONG_EVT            */ {CONG_STATE,       SND_MSG,          OPEN},
};
// A request made now cannot use the dying link. Connect, discover and get-capability run
// SET_RECONN first and then their usual action, while a disconnect request or UL_CLOSE_EVT runs
// CLR_RECONN to take that back. CHK_RECONN is run when LL_CLOSE_EVT arrives, with the state
// already IDLE. Response events still reach their handlers here and in IDLE, whereas the peer's
// commands are ignored in both.
constexpr StateTable avdt_ccb_st_closing = {
    /* API_DISCOVER_REQ_EVT   */ {SET_RECONN,       SND_DISCOVER_CMD, CLOSING},
    /* API_GETCAP_REQ_EVT     */ {SET_RECONN,       SND_GETCAP_CMD,   CLOSING},
    /* API_START_REQ_EVT      */ {IGNORE,           IGNORE,           CLOSING},
    /* API_SUSPEND_REQ_EVT    */ {IGNORE,           IGNORE,           CLOSING},
    /* API_DISCOVER_RSP_EVT   */ {IGNORE,           IGNORE,           CLOSING},
    /* API_GETCAP_RSP_EVT     */ {IGNORE,           IGNORE,           CLOSING},
    /* API_START_RSP_EVT      */ {IGNORE,           IGNORE,           CLOSING},
    /* API_SUSPEND_RSP_EVT    */ {IGNORE,           IGNORE,           CLOSING},
    /* API_CONNECT_REQ_EVT    */ {SET_RECONN,       SET_CONN,         CLOSING},
    /* API_DISCONNECT_REQ_EVT */ {CLR_RECONN,       SET_DISCONN,      CLOSING},
    /* MSG_DISCOVER_CMD_EVT   */ {IGNORE,           IGNORE,           CLOSING},
    /* MSG_GETCAP_CMD_EVT     */ {IGNORE,           IGNORE,           CLOSING},
    /* MSG_START_CMD_EVT      */ {IGNORE,           IGNORE,           CLOSING},
    /* MSG_SUSPEND_CMD_EVT    */ {IGNORE,           IGNORE,           CLOSING},
    /* MSG_DISCOVER_RSP_EVT   */ {HDL_DISCOVER_RSP, IGNORE,           CLOSING},
    /* MSG_GETCAP_RSP_EVT     */ {HDL_GETCAP_RSP,   IGNORE,           CLOSING},
    /* MSG_START_RSP_EVT      */ {HDL_START_RSP,    IGNORE,           CLOSING},
    /* MSG_SUSPEND_RSP_EVT    */ {HDL_SUSPEND_RSP,  IGNORE,           CLOSING},
    /* RCVRSP_EVT             */ {IGNORE,           IGNORE,           CLOSING},
    /* SENDMSG_EVT            */ {IGNORE,           IGNORE,           CLOSING},
    /* RET_TOUT_EVT           */ {IGNORE,           IGNORE,           CLOSING},
    /* RSP_TOUT_EVT           */ {IGNORE,           IGNORE,           CLOSING},
    /* IDLE_TOUT_EVT          */ {IGNORE,           IGNORE,           CLOSING},
    /* UL_OPEN_EVT            */ {SET_RECONN,       IGNORE,           CLOSING},
    /* UL_CLOSE_EVT           */ {CLR_RECONN,       IGNORE,           CLOSING},
    /* LL_OPEN_EVT            */ {IGNORE,           IGNORE,           CLOSING},
    /* LL_CLOSE_EVT           */ {CHK_RECONN,       IGNORE,           IDLE},
    /* LL_CONG_EVT            */ {IGNORE,           IGNORE,           CLOSING},
};
// clang-format on

constexpr const Row *avdt_ccb_st_tbl[] = {avdt_ccb_st_idle, avdt_ccb_st_opening, avdt_ccb_st_open,
                                          avdt_ccb_st_closing};
// Adding an action moves IGNORE and stops the build here, as a reminder that avdt_ccb_action must
// grow along with the enum.
static_assert(IGNORE == 36, "the action table has 36 entries");

// Indexed by the state number, so the order must follow the AVDT_CCB_..._ST values; used for
// tracing only.
constexpr const char *avdt_ccb_st_str[] = {"CCB_IDLE_ST", "CCB_OPENING_ST", "CCB_OPEN_ST", "CCB_CLOSING_ST"};
constexpr const char *avdt_ccb_evt_str[] = {
    "API_DISCOVER_REQ_EVT", "API_GETCAP_REQ_EVT",     "API_START_REQ_EVT",    "API_SUSPEND_REQ_EVT",
    "API_DISCOVER_RSP_EVT", "API_GETCAP_RSP_EVT",     "API_START_RSP_EVT",    "API_SUSPEND_RSP_EVT",
    "API_CONNECT_REQ_EVT",  "API_DISCONNECT_REQ_EVT", "MSG_DISCOVER_CMD_EVT", "MSG_GETCAP_CMD_EVT",
    "MSG_START_CMD_EVT",    "MSG_SUSPEND_CMD_EVT",    "MSG_DISCOVER_RSP_EVT", "MSG_GETCAP_RSP_EVT",
    "MSG_START_RSP_EVT",    "MSG_SUSPEND_RSP_EVT",    "RCVRSP_EVT",           "SENDMSG_EVT",
    "RET_TOUT_EVT",         "RSP_TOUT_EVT",           "IDLE_TOUT_EVT",        "UL_OPEN_EVT",
    "UL_CLOSE_EVT",         "LL_OPEN_EVT",            "LL_CLOSE_EVT",         "LL_CONG_EVT",
};
// Checks the number of names, not their order: two swapped names would still compile and make the
// trace misleading.
static_assert(sizeof(avdt_ccb_evt_str) / sizeof(avdt_ccb_evt_str[0]) == AVDT_CCB_NUM_EVTS, "every event named");

}  // namespace

// Leaves every ccb unallocated and in state 0. The queues are not set up here but in
// avdt_ccb_alloc.
void avdt_ccb_init() { memset(avdt_cb.ccb, 0, sizeof(avdt_cb.ccb)); }

// Runs one event to completion: finds the row for the current state, enters the next state, then
// runs up to two actions. p_data is handed to both and may be null, as it is for LL_CLOSE_EVT from
// avdt_ad_tc_close_ind, so actions of such rows must not rely on it.
void avdt_ccb_event(tAVDT_CCB *p_ccb, uint8_t event, tAVDT_CCB_EVT *p_data) {
  // Both values index the state tables and the name arrays, so anything out of range is dropped
  // before the trace uses them.
  if (event >= AVDT_CCB_NUM_EVTS || p_ccb->state > AVDT_CCB_CLOSING_ST) return;
  AVDT_TRACE_EVENT("CCB ccb=%d event=%s state=%s", avdt_ccb_to_idx(p_ccb), avdt_ccb_evt_str[event],
                   avdt_ccb_st_str[p_ccb->state]);
  const Row &row = avdt_ccb_st_tbl[p_ccb->state][event];
  // The state has to change before the actions run, because an action can post another event to
  // the same ccb. Suppose a request in IDLE sets OPENING and avdt_ad_open_req then gets id 0 from
  // L2CAP: the close event is handled inside that call, finds OPENING and returns the ccb to IDLE.
  // Setting the state after the loop would overwrite that with OPENING, and the ccb would wait for
  // a link that never comes.
  p_ccb->state = row.next;
  for (uint8_t action : {row.first, row.second}) {
    // IGNORE is 36, one past the last action, so it must be caught before it is used as an index.
    if (action == IGNORE) break;
    avdt_ccb_action[action](p_ccb, p_data);
  }
}

// Compares allocated ccbs only, since a released one is zeroed and its address means nothing. A
// null address finds nothing and is not traced.
tAVDT_CCB *avdt_ccb_by_bd(const BD_ADDR bd_addr) {
  if (bd_addr != nullptr)
    for (tAVDT_CCB &ccb : avdt_cb.ccb)
      if (ccb.allocated && memcmp(ccb.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &ccb;
  if (bd_addr != nullptr)
    AVDT_TRACE_DEBUG("No ccb for addr %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                     bd_addr[4], bd_addr[5]);
  return nullptr;
}

// Takes the first free ccb; bd_addr must not be null. With both taken it returns null, which the
// interface calls report as AVDT_NO_RESOURCES. The new ccb is in state 0, and its link is opened
// only by a later event.
tAVDT_CCB *avdt_ccb_alloc(const BD_ADDR bd_addr) {
  for (tAVDT_CCB &ccb : avdt_cb.ccb) {
    if (ccb.allocated) continue;
    ccb = tAVDT_CCB{};
    ccb.allocated = true;
    memcpy(ccb.peer_addr, bd_addr, BD_ADDR_LEN);
    // The queues must be set up after the ccb is cleared, or the clearing would wipe them again.
    GKI_init_q(&ccb.cmd_q);
    GKI_init_q(&ccb.rsp_q);
    // Lets avdt_process_timeout get from an expired timer back to its ccb.
    ccb.timer_entry.param = reinterpret_cast<uintptr_t>(&ccb);
    AVDT_TRACE_DEBUG("avdt_ccb_alloc %d", avdt_ccb_to_idx(&ccb));
    return &ccb;
  }
  AVDT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

// Has the signature of an action, hence the unused event data. The ccb can be given to another
// peer straight afterwards, so a caller must not go on using the pointer for the old one.
void avdt_ccb_dealloc(tAVDT_CCB *p_ccb, tAVDT_CCB_EVT *) {
  AVDT_TRACE_DEBUG("avdt_ccb_dealloc %d", avdt_ccb_to_idx(p_ccb));
  // The timer entry lies inside the ccb, so it has to be stopped before the ccb is cleared; wiping
  // an entry that is still running would damage the timer list.
  btu_stop_timer(&p_ccb->timer_entry);
  *p_ccb = tAVDT_CCB{};
}

// Works only for a pointer into avdt_cb.ccb: the second ccb gives 1. Transport channel entries
// store this index as ccb_idx instead of a pointer.
uint8_t avdt_ccb_to_idx(const tAVDT_CCB *p_ccb) { return static_cast<uint8_t>(p_ccb - avdt_cb.ccb); }

// Checks the range but not whether the ccb is allocated, which is why avdt_ad_tc_data_ind tests
// that itself before passing on a message.
tAVDT_CCB *avdt_ccb_by_idx(uint8_t idx) {
  if (idx < AVDT_NUM_LINKS) return &avdt_cb.ccb[idx];
  AVDT_TRACE_WARNING("No ccb for idx %d", idx);
  return nullptr;
}
