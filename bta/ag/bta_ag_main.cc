// The audio gateway's module: the control block with its two service
// links, the lookups, the connection state machine, enable and disable,
// the link timer and the collision handling. Stack task.
#include <string.h>

#include <array>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "utl.h"

// Messages come in through bta_ag_hdl_event, which handles enable, disable, register and result
// itself and passes the rest to the link whose handle is in layer_specific. For a link,
// bta_ag_sm_execute picks a table cell by state and event, stores the next state and runs up to
// two actions. The links are slots of the fixed array bta_ag_cb.scb, claimed at registration and
// wiped by bta_ag_scb_dealloc. The link timer only posts its event back as a message, while the
// collision timer restarts the interrupted open directly. Enable has to come before any
// registration, because it clears the whole block.
tBTA_AG_CB bta_ag_cb;

const tBTA_SYS_MODULE_REC bta_ag_reg = {bta_ag_hdl_event, BTA_AgDisable};

namespace {

/* ---- The state table ---- */

enum Action : uint8_t {
  // These values index bta_ag_action, so both lists must keep the same order. kNone comes last on
  // purpose: its value, 32, is also the size of that array.
  kRegister,      // 0
  kDeregister,    // 1
  kStartOpen,     // 2
  kRfcDoOpen,     // 3
  kRfcDoClose,    // 4
  kStartDereg,    // 5
  kStartClose,    // 6
  kRfcOpen,       // 7
  kOpenFail,      // 8
  kRfcAcpOpen,    // 9
  kRfcClose,      // 10
  kRfcFail,       // 11
  kRfcData,       // 12
  kDiscIntRes,    // 13
  kDiscFail,      // 14
  kDiscAcpRes,    // 15
  kFreeDb,        // 16
  kScoConnOpen,   // 17
  kScoConnClose,  // 18
  kScoListen,     // 19
  kScoOpen,       // 20
  kScoClose,      // 21
  kScoShutdown,   // 22
  kPostScoOpen,   // 23
  kPostScoClose,  // 24
  kSvcConnOpen,   // 25
  kResult,        // 26
  kSetCodec,      // 27
  kSendRing,      // 28
  kCiScoData,     // 29
  kCiRxData,      // 30
  kRcvdSlcReady,  // 31
  kNone,          // no action
};

using tBTA_AG_ACTION = void (*)(tBTA_AG_SCB *, tBTA_AG_DATA *);
// One entry too many fails to compile, but one too few would leave a null pointer at the end that
// bta_ag_sm_execute would call. A new action therefore needs its enumerator before kNone and its
// function at the same position here.
constexpr std::array<tBTA_AG_ACTION, kNone> bta_ag_action = {
    bta_ag_register,      bta_ag_deregister,     bta_ag_start_open,     bta_ag_rfc_do_open,
    bta_ag_rfc_do_close,  bta_ag_start_dereg,    bta_ag_start_close,    bta_ag_rfc_open,
    bta_ag_open_fail,     bta_ag_rfc_acp_open,   bta_ag_rfc_close,      bta_ag_rfc_fail,
    bta_ag_rfc_data,      bta_ag_disc_int_res,   bta_ag_disc_fail,      bta_ag_disc_acp_res,
    bta_ag_free_db,       bta_ag_sco_conn_open,  bta_ag_sco_conn_close, bta_ag_sco_listen,
    bta_ag_sco_open,      bta_ag_sco_close,      bta_ag_sco_shutdown,   bta_ag_post_sco_open,
    bta_ag_post_sco_close, bta_ag_svc_conn_open, bta_ag_result,         bta_ag_setcodec,
    bta_ag_send_ring,     bta_ag_ci_sco_data,    bta_ag_ci_rx_data,     bta_ag_rcvd_slc_ready,
};

// One reaction to an event. The next state is stored before either action runs, and first runs
// before second; kNone in both places means that the event only sets the state.
struct Cell {
  Action first;
  Action second;
  uint8_t next;
};

constexpr uint8_t kInit = BTA_AG_INIT_ST;
constexpr uint8_t kOpening = BTA_AG_OPENING_ST;
constexpr uint8_t kOpen = BTA_AG_OPEN_ST;
constexpr uint8_t kClosing = BTA_AG_CLOSING_ST;

// bta_ag_st_tbl: by state, then by the event's low byte.
constexpr Cell bta_ag_st_tbl[BTA_AG_NUM_STATES][BTA_AG_NUM_EVENTS] = {
    // bta_ag_st_init
    {
        /* API_REGISTER    */ {kRegister, kNone, kInit},
        /* API_DEREGISTER  */ {kDeregister, kNone, kInit},
        /* API_OPEN        */ {kStartOpen, kNone, kOpening},
        /* API_CLOSE       */ {kNone, kNone, kInit},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kInit},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kInit},
        /* API_RESULT      */ {kNone, kNone, kInit},
        /* API_SETCODEC    */ {kNone, kNone, kInit},
        /* RFC_OPEN        */ {kRfcAcpOpen, kScoListen, kOpen},
        /* RFC_CLOSE       */ {kNone, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kInit},
        /* RFC_DATA        */ {kNone, kNone, kInit},
        /* SCO_OPEN        */ {kScoConnOpen, kNone, kInit},
        /* SCO_CLOSE       */ {kScoConnClose, kNone, kInit},
        /* DISC_ACP_RES    */ {kFreeDb, kNone, kInit},
        /* DISC_INT_RES    */ {kNone, kNone, kInit},
        /* DISC_OK         */ {kNone, kNone, kInit},
        /* DISC_FAIL       */ {kNone, kNone, kInit},
        /* CI_RX_WRITE     */ {kNone, kNone, kInit},
        /* RING_TOUT       */ {kNone, kNone, kInit},
        /* SVC_TOUT        */ {kNone, kNone, kInit},
        /* CI_SCO_DATA     */ {kNone, kNone, kInit},
        /* CI_SLC_READY    */ {kNone, kNone, kInit},
    },
    // bta_ag_st_opening
    {
        /* API_REGISTER    */ {kNone, kNone, kOpening},
        /* API_DEREGISTER  */ {kRfcDoClose, kStartDereg, kClosing},
        /* API_OPEN        */ {kOpenFail, kNone, kOpening},
        /* API_CLOSE       */ {kRfcDoClose, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kOpening},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kOpening},
        /* API_RESULT      */ {kNone, kNone, kOpening},
        /* API_SETCODEC    */ {kNone, kNone, kOpening},
        /* RFC_OPEN        */ {kRfcOpen, kScoListen, kOpen},
        /* RFC_CLOSE       */ {kRfcFail, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kOpening},
        /* RFC_DATA        */ {kNone, kNone, kOpening},
        /* SCO_OPEN        */ {kScoConnOpen, kNone, kOpening},
        /* SCO_CLOSE       */ {kScoConnClose, kNone, kOpening},
        /* DISC_ACP_RES    */ {kNone, kNone, kOpening},
        /* DISC_INT_RES    */ {kDiscIntRes, kNone, kOpening},
        /* DISC_OK         */ {kRfcDoOpen, kNone, kOpening},
        /* DISC_FAIL       */ {kDiscFail, kNone, kInit},
        /* CI_RX_WRITE     */ {kNone, kNone, kOpening},
        /* RING_TOUT       */ {kNone, kNone, kOpening},
        /* SVC_TOUT        */ {kNone, kNone, kOpening},
        /* CI_SCO_DATA     */ {kNone, kNone, kOpening},
        /* CI_SLC_READY    */ {kNone, kNone, kOpening},
    },
    // bta_ag_st_open
    {
        /* API_REGISTER    */ {kNone, kNone, kOpen},
        /* API_DEREGISTER  */ {kStartClose, kStartDereg, kClosing},
        /* API_OPEN        */ {kOpenFail, kNone, kOpen},
        /* API_CLOSE       */ {kStartClose, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kScoOpen, kNone, kOpen},
        /* API_AUDIO_CLOSE */ {kScoClose, kNone, kOpen},
        /* API_RESULT      */ {kResult, kNone, kOpen},
        /* API_SETCODEC    */ {kSetCodec, kNone, kOpen},
        /* RFC_OPEN        */ {kNone, kNone, kOpen},
        /* RFC_CLOSE       */ {kRfcClose, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kOpen},
        /* RFC_DATA        */ {kRfcData, kNone, kOpen},
        /* SCO_OPEN        */ {kScoConnOpen, kPostScoOpen, kOpen},
        /* SCO_CLOSE       */ {kScoConnClose, kPostScoClose, kOpen},
        /* DISC_ACP_RES    */ {kDiscAcpRes, kNone, kOpen},
        /* DISC_INT_RES    */ {kNone, kNone, kOpen},
        /* DISC_OK         */ {kNone, kNone, kOpen},
        /* DISC_FAIL       */ {kNone, kNone, kOpen},
        /* CI_RX_WRITE     */ {kCiRxData, kNone, kOpen},
        /* RING_TOUT       */ {kSendRing, kNone, kOpen},
        /* SVC_TOUT        */ {kStartClose, kNone, kClosing},
        /* CI_SCO_DATA     */ {kCiScoData, kNone, kOpen},
        /* CI_SLC_READY    */ {kRcvdSlcReady, kNone, kOpen},
    },
    // bta_ag_st_closing
    {
        /* API_REGISTER    */ {kNone, kNone, kClosing},
        /* API_DEREGISTER  */ {kStartDereg, kNone, kClosing},
        /* API_OPEN        */ {kOpenFail, kNone, kClosing},
        /* API_CLOSE       */ {kNone, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kClosing},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kClosing},
        /* API_RESULT      */ {kNone, kNone, kClosing},
        /* API_SETCODEC    */ {kNone, kNone, kClosing},
        /* RFC_OPEN        */ {kNone, kNone, kClosing},
        /* RFC_CLOSE       */ {kRfcClose, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kClosing},
        /* RFC_DATA        */ {kNone, kNone, kClosing},
        /* SCO_OPEN        */ {kScoConnOpen, kNone, kClosing},
        /* SCO_CLOSE       */ {kScoConnClose, kPostScoClose, kClosing},
        /* DISC_ACP_RES    */ {kFreeDb, kNone, kClosing},
        /* DISC_INT_RES    */ {kFreeDb, kNone, kInit},
        /* DISC_OK         */ {kNone, kNone, kClosing},
        /* DISC_FAIL       */ {kNone, kNone, kClosing},
        /* CI_RX_WRITE     */ {kNone, kNone, kClosing},
        /* RING_TOUT       */ {kNone, kNone, kClosing},
        /* SVC_TOUT        */ {kNone, kNone, kClosing},
        /* CI_SCO_DATA     */ {kNone, kNone, kClosing},
        /* CI_SLC_READY    */ {kNone, kNone, kClosing},
    },
};

// Same order as the event rows of the table; bta_ag_evt_str indexes it by the distance from
// BTA_AG_API_REGISTER_EVT. A new event needs its name here, its row in all four states and its
// number at the same position.
constexpr const char *kEventNames[BTA_AG_NUM_EVENTS] = {
    "API_REGISTER_EVT", "API_DEREGISTER_EVT", "API_OPEN_EVT",     "API_CLOSE_EVT",     "API_AUDIO_OPEN_EVT",
    "API_AUDIO_CLOSE_EVT", "API_RESULT_EVT",  "API_SETCODEC_EVT", "RFC_OPEN_EVT",      "RFC_CLOSE_EVT",
    "RFC_SRV_CLOSE_EVT", "RFC_DATA_EVT",      "SCO_OPEN_EVT",     "SCO_CLOSE_EVT",     "DISC_ACP_RES_EVT",
    "DISC_INT_RES_EVT",  "DISC_OK_EVT",       "DISC_FAIL_EVT",    "CI_RX_WRITE_EVT",   "RING_TOUT_EVT",
    "SVC_TOUT_EVT",      "CI_SCO_DATA_EVT",   "CI_SLC_READY_EVT",
};

void stop_if_running(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle->in_use) bta_sys_stop_timer(p_tle);
}

// Takes the first free slot, or returns null when all are taken. The wipe leaves state 0, which
// selects the table's first block, so a new link starts in the init state.
tBTA_AG_SCB *scb_alloc() {
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use) continue;
    memset(&scb, 0, sizeof scb);
    scb.in_use = true;
    // Zero is not the mark for "no channel": the SCO code compares with BTA_AG_NO_SCO_IDX, so the
    // wiped field has to be set.
    scb.sco_idx = BTA_AG_NO_SCO_IDX;
    scb.act_timer.p_cback = bta_ag_timer_cback;
    // The timer carries the handle and not a pointer, so that an expiry can be checked against the
    // slot's in_use flag.
    scb.act_timer.param = bta_ag_scb_to_idx(&scb);
    APPL_TRACE_DEBUG("bta_ag_scb_alloc %d", bta_ag_scb_to_idx(&scb));
    return &scb;
  }
  APPL_TRACE_WARNING("Out of ag scbs");
  return nullptr;
}

// Wipes every link and the shared SCO block along with the settings, so links registered earlier
// would be lost without any closing.
void api_enable(tBTA_AG_DATA *p_data) {
  memset(&bta_ag_cb, 0, sizeof bta_ag_cb);
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) scb.sco_idx = BTA_AG_NO_SCO_IDX;
  // Stored after the wipe, which would erase it, and before the ENABLE event below, which would
  // otherwise find no callback and be dropped.
  bta_ag_cb.p_cback = p_data->api_enable.p_cback;
  bta_ag_cb.parse_mode = p_data->api_enable.parse_mode;
  bta_ag_co_init();
  bta_sys_collision_register(BTA_ID_AG, bta_ag_collision_cback);
  bta_ag_app_callback(BTA_AG_ENABLE_EVT, nullptr);
}

// Ends each registered link through its own deregister event. A link in the init state is handled
// at once, while one that is opening or open goes to closing first, so DISABLE can reach the
// application long after this returns.
void api_disable() {
  if (!bta_sys_is_register(BTA_ID_AG)) {
    APPL_TRACE_ERROR("BTA AG is already disabled, ignoring ...");
    return;
  }
  // Has to precede the loop: bta_ag_scb_dealloc raises DISABLE with the last link only if the
  // module is already deregistered.
  bta_sys_deregister(BTA_ID_AG);
  // Remembers whether a link existed before the loop. Looking at the slots afterwards would not
  // do, since a link freed inside the loop has already raised DISABLE and the application would
  // get it twice.
  bool in_use = false;
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (!scb.in_use) continue;
    in_use = true;
    bta_ag_sm_execute_bare(&scb, BTA_AG_API_DEREGISTER_EVT);
  }
  // Without a link no deallocation raises it.
  if (!in_use) bta_ag_app_callback(BTA_AG_DISABLE_EVT, nullptr);
  bta_sys_collision_register(BTA_ID_AG, nullptr);
}

// The handle does not exist yet when this message arrives, so the slot is claimed here and passed
// straight to the state machine. With no slot left, the application gets REGISTER with
// BTA_AG_FAIL_RESOURCES and zeros elsewhere.
void api_register(tBTA_AG_DATA *p_data) {
  tBTA_AG_SCB *p_scb = scb_alloc();
  if (p_scb == nullptr) {
    tBTA_AG evt;
    memset(&evt, 0, sizeof evt);
    evt.reg.status = BTA_AG_FAIL_RESOURCES;
    bta_ag_app_callback(BTA_AG_REGISTER_EVT, &evt);
    return;
  }
  bta_ag_sm_execute(p_scb, p_data->hdr.event, p_data);
}

// A single handle goes to its link whatever its service-level connection, and the table then runs
// the result action in the open state only. BTA_AG_HANDLE_ALL reaches just the links with svc_conn
// set. They share one message, so an action that changed it would change what the next link sees.
void api_result(tBTA_AG_DATA *p_data) {
  if (p_data->hdr.layer_specific != BTA_AG_HANDLE_ALL) {
    tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(p_data->hdr.layer_specific);
    if (p_scb != nullptr) bta_ag_sm_execute(p_scb, BTA_AG_API_RESULT_EVT, p_data);
    return;
  }
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use && scb.svc_conn) bta_ag_sm_execute(&scb, BTA_AG_API_RESULT_EVT, p_data);
  }
}

}  // namespace

extern "C" {

/* ---- Lookups ---- */

tBTA_AG_SCB *bta_ag_scb_by_idx(uint16_t idx) {
  // Handles count from 1, which leaves 0 free to mean "no link": handle 2 is scb[1]. A free slot
  // gives null as well, so a message or timer for a link that has gone is dropped by the caller's
  // null check.
  if (idx < 1 || idx > BTA_AG_NUM_SCB) {
    APPL_TRACE_WARNING("ag scb idx %d out of range", idx);
    return nullptr;
  }
  tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[idx - 1];
  if (!p_scb->in_use) {
    APPL_TRACE_WARNING("ag scb idx %d not allocated", idx);
    return nullptr;
  }
  return p_scb;
}

// The inverse of bta_ag_scb_by_idx: &scb[0] gives 1. The pointer must lie inside the array; in_use
// is not looked at.
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB *p_scb) {
  return static_cast<uint16_t>(p_scb - bta_ag_cb.scb + 1);
}

// Returns 0, which is no valid handle, for a null address or an unknown peer. The in_use test
// keeps wiped slots, whose address is all zeros, from matching.
uint16_t bta_ag_idx_by_bdaddr(const BD_ADDR peer_addr) {
  if (peer_addr != nullptr) {
    for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
      if (scb.in_use && bdcmp(peer_addr, scb.peer_addr) == 0) return bta_ag_scb_to_idx(&scb);
    }
  }
  APPL_TRACE_DEBUG("No ag scb for peer addr");
  return 0;
}

// HFP wins when both services are in the mask, and a mask without HFP gives HSP, even an empty
// one.
uint8_t bta_ag_service_to_idx(tBTA_SERVICE_MASK services) {
  return (services & BTA_AG_HFP_SERVICE_MASK) ? BTA_AG_HFP : BTA_AG_HSP;
}

// The SCO state machine asks this when a link shuts down: with another link open the channel goes
// back to listening, otherwise to shutdown.
bool bta_ag_other_scb_open(const tBTA_AG_SCB *p_curr_scb) {
  for (const tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use && &scb != p_curr_scb && scb.state == BTA_AG_OPEN_ST) return true;
  }
  return false;
}

tBTA_AG_SCB *bta_ag_get_other_idle_scb(const tBTA_AG_SCB *p_curr_scb) {
  for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    // The in_use test matters here because a free slot also holds state 0 and would pass for an
    // idle link.
    if (scb.in_use && &scb != p_curr_scb && scb.state == BTA_AG_INIT_ST) return &scb;
  }
  return nullptr;
}

// Frees what the link holds before the wipe destroys the only references to it. The caller must
// not use the link afterwards.
void bta_ag_scb_dealloc(tBTA_AG_SCB *p_scb) {
  APPL_TRACE_DEBUG("bta_ag_scb_dealloc %d", bta_ag_scb_to_idx(p_scb));
  // A running timer is still queued, so both are stopped before the memset overwrites their
  // entries.
  stop_if_running(&p_scb->act_timer);
  stop_if_running(&p_scb->colli_timer);
  bta_ag_at_reinit(&p_scb->at_cb);
  if (p_scb->p_disc_db != nullptr) {
    // The search is cancelled before its buffer is freed, since SDP writes results into that
    // buffer.
    SDP_CancelServiceSearch(p_scb->p_disc_db);
    GKI_freebuf(p_scb->p_disc_db);
  }
  memset(p_scb, 0, sizeof(*p_scb));
  p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
  // While the module is registered, losing a link is ordinary. During a disable, the loop looks
  // for links still in use; this one no longer counts because the wipe cleared in_use.
  if (bta_sys_is_register(BTA_ID_AG)) return;
  for (const tBTA_AG_SCB &scb : bta_ag_cb.scb) {
    if (scb.in_use) return;
  }
  bta_ag_app_callback(BTA_AG_DISABLE_EVT, nullptr);
}

// A null p_data is replaced by a zeroed structure, so the application's callback need not test for
// null. That structure lives on the stack, so the pointer is good only during the call. Without a
// registered callback the event is dropped.
void bta_ag_app_callback(tBTA_AG_EVT event, tBTA_AG *p_data) {
  tBTA_AG empty;
  if (p_data == nullptr) {
    memset(&empty, 0, sizeof empty);
    p_data = &empty;
  }
  if (bta_ag_cb.p_cback != nullptr) bta_ag_cb.p_cback(event, p_data);
}

const char *bta_ag_evt_str(uint16_t event) {
  if (event >= BTA_AG_API_REGISTER_EVT && event < BTA_AG_MAX_EVT) return kEventNames[event - BTA_AG_API_REGISTER_EVT];
  if (event == BTA_AG_API_ENABLE_EVT) return "API_ENABLE_EVT";
  if (event == BTA_AG_API_DISABLE_EVT) return "API_DISABLE_EVT";
  return "Unknown AG Event";
}

// Returns a zeroed buffer with its header filled in, or null when none is available. The size must
// cover at least the header. The caller owns the buffer until it hands it to bta_sys_sendmsg.
void *bta_ag_new_msg(uint16_t event, uint16_t handle, uint16_t size) {
  void *p_buf = GKI_getbuf(size);
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("%s: no buffer for %s", __func__, bta_ag_evt_str(event));
    return nullptr;
  }
  memset(p_buf, 0, size);
  auto *p_hdr = static_cast<tBTA_AG_MSG_HDR *>(p_buf);
  p_hdr->event = event;
  p_hdr->layer_specific = handle;
  return p_buf;
}

// Queues an event without data, to be handled after the current one. If no buffer is available the
// event is lost apart from the logged error.
void bta_ag_post_bare(uint16_t event, uint16_t handle) {
  void *p_msg = bta_ag_new_msg(event, handle, sizeof(tBTA_AG_MSG_HDR));
  if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

// Runs the event at once, inside the caller, unlike bta_ag_post_bare. The whole union is zeroed,
// not just the header, because an action may read members beyond it. On return the link's state
// may have changed or the link may have been freed.
void bta_ag_sm_execute_bare(tBTA_AG_SCB *p_scb, uint16_t event) {
  tBTA_AG_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = event;
  msg.hdr.layer_specific = bta_ag_scb_to_idx(p_scb);
  bta_ag_sm_execute(p_scb, event, &msg);
}

/* ---- Timers ---- */

void bta_ag_start_timer(tBTA_AG_SCB *p_scb, uint16_t event, int32_t timeout_ms) {
  p_scb->act_timer.p_cback = bta_ag_timer_cback;
  p_scb->act_timer.param = bta_ag_scb_to_idx(p_scb);
  // The expiry callback finds the event to post here. Each link has one action timer, so starting
  // it again replaces the event that was pending.
  p_scb->act_timer.data = event;
  bta_sys_start_timer(&p_scb->act_timer, event, timeout_ms);
}

void bta_ag_stop_timer(tBTA_AG_SCB *p_scb) { stop_if_running(&p_scb->act_timer); }

// Only posts, so that the event takes its turn in the queue. The lookup drops an expiry whose link
// has been freed.
void bta_ag_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  const auto handle = static_cast<uint16_t>(p_tle->param);
  const auto event = static_cast<uint16_t>(p_tle->data);
  if (bta_ag_scb_by_idx(handle) != nullptr) bta_ag_post_bare(event, handle);
}

/* ---- The state machine ---- */

void bta_ag_sm_execute(tBTA_AG_SCB *p_scb, uint16_t event, tBTA_AG_DATA *p_data) {
  APPL_TRACE_EVENT("AG evt (hdl 0x%04x): State %d, Event 0x%04x", bta_ag_scb_to_idx(p_scb), p_scb->state, event);
  // The high byte is ignored and the low byte is the row. Low byte 2 is API_OPEN, for example: in
  // the init state its cell is {kStartOpen, kNone, kOpening}.
  const uint8_t row = event & 0x00FF;
  if (row >= BTA_AG_NUM_EVENTS || p_scb->state >= BTA_AG_NUM_STATES) {
    APPL_TRACE_ERROR("AG evt out of range, ignoring...");
    return;
  }
  const Cell &cell = bta_ag_st_tbl[p_scb->state][row];
  // Stored before the actions because an action can run another event for the same link. DISC_OK
  // keeps the link opening and calls bta_ag_rfc_do_open; if the port is refused, that runs
  // RFC_CLOSE, which sets the init state. Storing the next state afterwards would put the link
  // back to opening with no connection under way.
  p_scb->state = cell.next;
  if (cell.first != kNone) bta_ag_action[cell.first](p_scb, p_data);
  // Runs even if the first action moved the link to another state, since the cell was chosen
  // before either of them.
  if (cell.second != kNone) bta_ag_action[cell.second](p_scb, p_data);
}

// Register and result need their own paths because the first has no link yet and the second may
// address several.
bool bta_ag_hdl_event(BT_HDR *p_msg) {
  auto *p_data = reinterpret_cast<tBTA_AG_DATA *>(p_msg);
  APPL_TRACE_DEBUG("bta_ag_hdl_event: Event 0x%04x ", p_msg->event);
  switch (p_msg->event) {
    case BTA_AG_API_ENABLE_EVT:
      api_enable(p_data);
      break;
    case BTA_AG_API_DISABLE_EVT:
      api_disable();
      break;
    case BTA_AG_API_REGISTER_EVT:
      api_register(p_data);
      break;
    case BTA_AG_API_RESULT_EVT:
      api_result(p_data);
      break;
    default: {
      // An unknown or freed handle only costs the message.
      tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(p_msg->layer_specific);
      if (p_scb != nullptr) bta_ag_sm_execute(p_scb, p_msg->event, p_data);
      break;
    }
  }
  // True lets bta_sys free the message, so an action has to copy whatever it wants to keep.
  return true;
}

/* ---- Collisions ---- */

void bta_ag_collision_cback(tBTA_SYS_CONN_STATUS, uint8_t id, uint8_t, BD_ADDR peer_addr) {
  // Acts only on a link that is opening towards this peer. An unknown address gives handle 0 and
  // is ignored, as is a link in another state.
  const uint16_t handle = bta_ag_idx_by_bdaddr(peer_addr);
  tBTA_AG_SCB *p_scb = handle != 0 ? bta_ag_scb_by_idx(handle) : nullptr;
  if (p_scb == nullptr || p_scb->state != BTA_AG_OPENING_ST) return;
  if (id == BTA_ID_SYS) {
    APPL_TRACE_WARNING("AG found collision (ACL) ...");
  } else if (id == BTA_ID_AG) {
    APPL_TRACE_WARNING("AG found collision (RFCOMM) ...");
  } else {
    APPL_TRACE_WARNING("AG found collision (??" "?) ...");
  }
  // Set directly and not by an event, so the application sees no failed open. In the init state
  // the link can accept the peer's own connection: RFC_OPEN there runs kRfcAcpOpen.
  p_scb->state = BTA_AG_INIT_ST;
  // A running search is given up.
  if (p_scb->p_disc_db != nullptr) {
    SDP_CancelServiceSearch(p_scb->p_disc_db);
    GKI_freebuf(p_scb->p_disc_db);
    p_scb->p_disc_db = nullptr;
  }
  // Without a server the peer's connection could not arrive during the wait.
  if (bta_ag_is_server_closed(p_scb)) bta_ag_start_servers(p_scb, p_scb->reg_services);
  p_scb->colli_timer.p_cback = bta_ag_colli_timer_cback;
  p_scb->colli_timer.param = handle;
  // The wait gives the peer's connection time to come in before the open is tried again.
  bta_sys_start_timer(&p_scb->colli_timer, 0, BTA_AG_COLLISION_TOUT_MS);
  p_scb->colli_tmr_on = true;
}

void bta_ag_colli_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  tBTA_AG_SCB *p_scb = bta_ag_scb_by_idx(static_cast<uint16_t>(p_tle->param));
  if (p_scb == nullptr) return;
  // Cleared first, since the timer has run out whether or not the open resumes.
  p_scb->colli_tmr_on = false;
  bta_ag_resume_open(p_scb);
}

void bta_ag_resume_open(tBTA_AG_SCB *p_scb) {
  APPL_TRACE_DEBUG("bta_ag_resume_open, Handle(%d)", bta_ag_scb_to_idx(p_scb));
  // If the peer connected during the wait, the link is now open and the retry is no longer wanted.
  if (p_scb->state != BTA_AG_INIT_ST) {
    APPL_TRACE_ERROR("bta_ag_resume_open, Handle(%d) not in INIT state", bta_ag_scb_to_idx(p_scb));
    return;
  }
  // Set by hand because bta_ag_start_open is called directly below, without the table that would
  // set it for API_OPEN.
  p_scb->state = BTA_AG_OPENING_ST;
  tBTA_AG_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = BTA_AG_API_OPEN_EVT;
  msg.hdr.layer_specific = bta_ag_scb_to_idx(p_scb);
  // The first request's message is gone, so the new one is rebuilt from the address, services and
  // security mask kept in the link.
  bdcpy(msg.api_open.bd_addr, p_scb->peer_addr);
  msg.api_open.services = p_scb->open_services;
  msg.api_open.sec_mask = p_scb->cli_sec_mask;
  bta_ag_start_open(p_scb, &msg);
}

}  // extern "C"
