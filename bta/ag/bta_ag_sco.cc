// The gateway's SCO and eSCO audio: one channel shared by the two links,
// listened for while a link is up, originated when audio is asked for,
// handed from one link to the other (transfer), and closed. The peers'
// eSCO requests are accepted, taken over or rejected here. Stack task.
#include <string.h>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"

namespace {

constexpr uint8_t kHciSuccess = 0x00;
constexpr uint8_t kHciErrNoResources = 0x0D;   // no link, or no service-level connection
constexpr uint8_t kHciErrRejectDevice = 0x0F;  // a state that cannot take the request
constexpr uint16_t kAcceptEscoTypes = 0x033F;  // EV3-EV5, HV1-HV3, no 3-Mb/s types
constexpr uint16_t kAcceptScoTypes = 0x03C7;   // HV1-HV3, every EDR type forbidden

tBTA_AG_SCO_CB &sco() { return bta_ag_cb.sco; }

/* ---- The state table ---- */

enum Action : uint8_t {
  kNone,
  kListen,             // listen for the link
  kListenUnlessCur,    // listen unless the link is the current one
  kReopen,             // remove the link's listening SCO, originate
  kListenShutdown,     // remove; the current link cleared if it is this one; LISTEN or SHUTDOWN
  kSetXfer,            // transfer link = link
  kShutdownOpening,    // current link: SHUTTING; another link: remove
  kRemoveActive,       // remove the current connection
  kRemove,             // remove the link's SCO
  kXferAccept,         // listen; answer the stored request for the transfer link
  kOpenXfer,           // remove the current link's SCO; transfer link = link
  kOpenClose,          // remove the current connection: CLOSING when the removal started
  kOpenShutdown,       // remove: SHUTTING when the link is the current one
  kOriginate,          // originate for the link
  kClearXfer,          // transfer link cleared
  kXferOriginate,      // listen; originate for the transfer link, which is cleared
  kShuttingDone,       // the current link's index cleared; LISTEN or SHUTDOWN
};

struct Cell {
  Action action;
  uint8_t next;
};

constexpr uint8_t kListenSt = BTA_AG_SCO_LISTEN_ST;
constexpr uint8_t kOpening = BTA_AG_SCO_OPENING_ST;
constexpr uint8_t kOpenCl = BTA_AG_SCO_OPEN_CL_ST;
constexpr uint8_t kOpen = BTA_AG_SCO_OPEN_ST;
constexpr uint8_t kClosing = BTA_AG_SCO_CLOSING_ST;
constexpr uint8_t kCloseOp = BTA_AG_SCO_CLOSE_OP_ST;
constexpr uint8_t kCloseXfer = BTA_AG_SCO_CLOSE_XFER_ST;
constexpr uint8_t kShutting = BTA_AG_SCO_SHUTTING_ST;
constexpr uint8_t kSame = 0xFE;     // the state stays (or the action decides)
constexpr uint8_t kIgnored = 0xFF;  // the event is logged and ignored

constexpr Cell kIgnore = {kNone, kIgnored};

// bta_ag_sco_st_tbl: by state, then by event (listen, open, transfer,
// close, shutdown, connection opened, connection closed).
constexpr Cell bta_ag_sco_st_tbl[BTA_AG_SCO_NUM_STATES][BTA_AG_SCO_NUM_EVENTS] = {
    /* SHUTDOWN */
    {{kListen, kListenSt}, kIgnore, kIgnore, kIgnore, kIgnore, kIgnore, kIgnore},
    /* LISTEN */
    {{kListen, kListenSt}, {kReopen, kOpening}, kIgnore, kIgnore, {kListenShutdown, kSame}, kIgnore,
     {kListen, kListenSt}},
    /* OPENING */
    {{kListenUnlessCur, kSame}, kIgnore, {kSetXfer, kCloseXfer}, {kNone, kOpenCl}, {kShutdownOpening, kSame},
     {kNone, kOpen}, {kListen, kListenSt}},
    /* OPEN_CL */
    {kIgnore, {kNone, kOpening}, {kSetXfer, kCloseXfer}, kIgnore, {kShutdownOpening, kSame},
     {kRemoveActive, kClosing}, {kNone, kListenSt}},
    /* OPEN_XFER */
    {kIgnore, kIgnore, kIgnore, {kRemoveActive, kClosing}, {kRemove, kShutting}, kIgnore, {kXferAccept, kOpening}},
    /* OPEN */
    {{kListenUnlessCur, kSame}, kIgnore, {kOpenXfer, kCloseXfer}, {kOpenClose, kSame}, {kOpenShutdown, kSame},
     kIgnore, {kListen, kListenSt}},
    /* CLOSING */
    {{kListenUnlessCur, kSame}, {kNone, kCloseOp}, {kSetXfer, kCloseXfer}, kIgnore, {kShutdownOpening, kSame},
     kIgnore, {kListen, kListenSt}},
    /* CLOSE_OP */
    {{kListenUnlessCur, kSame}, kIgnore, kIgnore, {kNone, kClosing}, {kNone, kShutting}, kIgnore,
     {kOriginate, kOpening}},
    /* CLOSE_XFER */
    {kIgnore, kIgnore, kIgnore, {kClearXfer, kClosing}, {kClearXfer, kShutting}, {kRemoveActive, kSame},
     {kXferOriginate, kOpening}},
    /* SHUTTING */
    {{kListenUnlessCur, kSame}, kIgnore, kIgnore, kIgnore, {kShuttingDone, kSame}, {kRemoveActive, kSame},
     {kShuttingDone, kSame}},
};

constexpr const char *kStateNames[BTA_AG_SCO_NUM_STATES] = {
    "BTA_AG_SCO_SHUTDOWN_ST",  "BTA_AG_SCO_LISTEN_ST",  "BTA_AG_SCO_OPENING_ST",   "BTA_AG_SCO_OPEN_CL_ST",
    "BTA_AG_SCO_OPEN_XFER_ST", "BTA_AG_SCO_OPEN_ST",    "BTA_AG_SCO_CLOSING_ST",   "BTA_AG_SCO_CLOSE_OP_ST",
    "BTA_AG_SCO_CLOSE_XFER_ST", "BTA_AG_SCO_SHUTTING_ST",
};

void raise_audio(const tBTA_AG_SCB *p_scb, tBTA_AG_EVT event) {
  tBTA_AG evt;
  memset(&evt, 0, sizeof evt);
  evt.hdr.handle = bta_ag_scb_to_idx(p_scb);
  evt.hdr.app_id = p_scb->app_id;
  bta_ag_app_callback(event, &evt);
}

tBTM_ESCO_SETTINGS current_params() {
  if (sco().param_updated) return sco().params;
  tBTM_ESCO_SETTINGS params = bta_ag_esco_params;
  params.packet_types = bta_ag_cfg.sco_pkt_types;
  return params;
}

// The link's SCO use ends with its channel, unless a call or a call setup
// is still up; a call that has ended lets it go.
void release_sco_use(tBTA_AG_SCB *p_scb) {
  if ((p_scb->call_ind == 0 && p_scb->callsetup_ind == 0) || p_scb->post_sco == BTA_AG_POST_SCO_CALL_END)
    bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
}

// An originating SCO the link manager refused: which link, and its answer.
struct Refusal {
  tBTA_AG_SCB *p_scb = nullptr;
  tBTM_RESULT status = BTM_CMD_STARTED;
};

void originate(tBTA_AG_SCB *p_scb, Refusal *p_refusal) {
  const tBTM_RESULT status = bta_ag_create_sco(p_scb, true);
  if (status != BTM_CMD_STARTED) *p_refusal = {p_scb, status};
}

// The link manager took no outgoing SCO for the link (its ACL link gone,
// no free slot, no room for the command): no link callback will come, so
// the attempt ends here as the channel's closing ends it for that link:
// the channel has no owner, the link listens again (unless its ACL link is
// gone: the loss reaches the connection, which shuts the link), audio state
// 0, SCO use ended, AUDIO_CLOSE. When the attempt came from that link's own
// closing, the closing reports it. The state to take.
uint8_t end_refused_attempt(tBTA_AG_SCB *p_event_scb, uint8_t event, const Refusal &refusal) {
  tBTA_AG_SCB *p_scb = refusal.p_scb;
  APPL_TRACE_WARNING("ag sco: outgoing SCO refused for hdl 0x%04x (0x%x)", bta_ag_scb_to_idx(p_scb), refusal.status);
  if (sco().p_curr_scb == p_scb) sco().p_curr_scb = nullptr;
  p_scb->retry_with_sco_only = false;
  if (refusal.status != BTM_UNKNOWN_ADDR) bta_ag_create_sco(p_scb, false);
  if (event != BTA_AG_SCO_CONN_CLOSE_E || p_scb != p_event_scb) {
    bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, BTA_AG_CO_AUD_STATE_OFF);
    release_sco_use(p_scb);
    raise_audio(p_scb, BTA_AG_AUDIO_CLOSE_EVT);
  }
  return BTA_AG_SCO_LISTEN_ST;
}

}  // namespace

extern "C" {

// tx_bw rx_bw max_latency voice packet_types retrans_effort
const tBTM_ESCO_SETTINGS bta_ag_esco_params = {8000, 8000, 10, 0x0060, 0x033F, 1, 0};

const char *bta_ag_sco_state_str(uint8_t state) {
  return state < BTA_AG_SCO_NUM_STATES ? kStateNames[state] : "Unknown AG SCO State";
}

void bta_ag_set_esco_param(bool set_reset, const tBTM_ESCO_SETTINGS *param) {
  if (set_reset && param != nullptr) {
    sco().params = *param;
    sco().param_updated = 1;
    APPL_TRACE_API("bta_ag_set_esco_param : Setting ESCO parameters");
  } else {
    sco().param_updated = 0;
    APPL_TRACE_API("bta_ag_set_esco_param : Resetting ESCO parameters to default");
  }
}

/* ---- Links ---- */

bool bta_ag_remove_sco(tBTA_AG_SCB *p_scb, bool only_active) {
  if (p_scb->sco_idx == BTA_AG_NO_SCO_IDX) return false;
  if (only_active && p_scb->sco_idx != sco().cur_idx) return false;
  const tBTM_RESULT status = BTM_RemoveSco(p_scb->sco_idx);
  APPL_TRACE_DEBUG("ag remove sco: inx 0x%04x, status:0x%x", p_scb->sco_idx, status);
  if (status == BTM_CMD_STARTED) {
    sco().p_curr_scb = p_scb;
    return true;
  }
  if (status == BTM_SUCCESS || status == BTM_UNKNOWN_ADDR) p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
  return false;
}

tBTM_RESULT bta_ag_create_sco(tBTA_AG_SCB *p_scb, bool is_orig) {
  if (p_scb->sco_idx != BTA_AG_NO_SCO_IDX) {
    APPL_TRACE_WARNING("bta_ag_create_sco: Index 0x%04x Already In Use!", p_scb->sco_idx);
    return BTM_BUSY;
  }
  tBTM_ESCO_SETTINGS params = current_params();
  tBTM_RESULT status;
  if (is_orig) {
    if (p_scb->conn_service == BTA_AG_HSP || p_scb->peer_version <= BTA_AG_HFP_VERSION_1_4 ||
        p_scb->retry_with_sco_only) {
      if (p_scb->retry_with_sco_only) APPL_TRACE_API("retrying with SCO only");
      p_scb->retry_with_sco_only = false;
      BTM_SetEScoMode(BTM_LINK_TYPE_SCO, &params);
    } else {
      BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &params);
      // Types a peer without eSCO may refuse: one more try as SCO only.
      if ((params.packet_types & BTM_ESCO_LINK_ONLY_MASK) ||
          (params.packet_types >= BTM_SCO_EXCEPTION_PKTS_MASK && params.packet_types <= 0x03FF)) {
        p_scb->retry_with_sco_only = true;
        APPL_TRACE_API("Setting retry_with_sco_only to TRUE");
      }
    }
    sco().p_curr_scb = p_scb;
    bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
    bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, BTA_AG_CO_AUD_STATE_SETUP);
    status = BTM_CreateSco(p_scb->peer_addr, true, params.packet_types, &p_scb->sco_idx, bta_ag_sco_conn_cback,
                           bta_ag_sco_disc_cback);
    if (status == BTM_CMD_STARTED) sco().cur_idx = p_scb->sco_idx;
  } else {
    p_scb->retry_with_sco_only = false;
    status = BTM_CreateSco(p_scb->peer_addr, false, params.packet_types, &p_scb->sco_idx, bta_ag_sco_conn_cback,
                           bta_ag_sco_disc_cback);
    if (status == BTM_CMD_STARTED) BTM_RegForEScoEvts(p_scb->sco_idx, bta_ag_esco_connreq_cback);
  }
  APPL_TRACE_API("ag create sco: orig %d, inx 0x%04x, status 0x%x, pkt types 0x%04x", is_orig, p_scb->sco_idx,
                 status, params.packet_types);
  return status;
}

/* ---- The peers' requests ---- */

bool bta_ag_sco_conn_rsp(tBTA_AG_SCB *p_scb, const tBTM_ESCO_CONN_REQ_EVT_DATA *p_data) {
  const uint8_t state = sco().state;
  if (state != BTA_AG_SCO_LISTEN_ST && state != BTA_AG_SCO_OPEN_XFER_ST && state != BTA_AG_SCO_CLOSE_XFER_ST) {
    APPL_TRACE_WARNING("bta_ag_sco_conn_rsp: rejected in %s", bta_ag_sco_state_str(state));
    BTM_EScoConnRsp(p_data->sco_inx, kHciErrRejectDevice, nullptr);
    return false;
  }
  tBTM_ESCO_SETTINGS params;
  if (sco().param_updated) {
    params = sco().params;
  } else {
    params = bta_ag_esco_params;
    params.packet_types = p_data->link_type == BTM_LINK_TYPE_SCO ? kAcceptScoTypes : kAcceptEscoTypes;
  }
  bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, BTA_AG_CO_AUD_STATE_SETUP);
  BTM_EScoConnRsp(p_data->sco_inx, kHciSuccess, &params);
  return true;
}

/* ---- The link manager's callbacks ---- */

void bta_ag_sco_conn_cback(uint16_t sco_idx) {
  tBTA_AG_SCB *p_scb = sco().p_curr_scb;
  if (p_scb == nullptr || !p_scb->in_use) {
    const uint16_t handle = bta_ag_idx_by_bdaddr(BTM_ReadScoBdAddr(sco_idx));
    p_scb = handle != 0 ? bta_ag_scb_by_idx(handle) : nullptr;
  }
  if (p_scb != nullptr && p_scb->svc_conn) {
    bta_ag_post_bare(BTA_AG_SCO_OPEN_EVT, bta_ag_scb_to_idx(p_scb));
    return;
  }
  // No link with a service-level connection to carry it.
  BTM_RemoveSco(sco_idx);
  sco().p_curr_scb = nullptr;
  sco().state = BTA_AG_SCO_SHUTDOWN_ST;
}

void bta_ag_sco_disc_cback(uint16_t sco_idx) {
  tBTA_AG_SCB *p_scb = sco().p_curr_scb;
  if (p_scb != nullptr && p_scb->in_use &&
      (p_scb->sco_idx == BTA_AG_NO_SCO_IDX || p_scb->sco_idx == sco_idx)) {
    bta_ag_post_bare(BTA_AG_SCO_CLOSE_EVT, bta_ag_scb_to_idx(p_scb));
    return;
  }
  APPL_TRACE_ERROR("no scb for ag_sco_disc_cback");
  if (p_scb != nullptr) p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
  sco().p_curr_scb = nullptr;
  sco().state = BTA_AG_SCO_SHUTDOWN_ST;
}

void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVENT *p_data) {
  if (event == BTM_ESCO_CHG_EVT) {
    APPL_TRACE_EVENT("eSCO change event (inx %d): rtrans %d, rxlen %d, txlen %d, txint %d",
                     p_data->chg_evt.sco_inx, p_data->chg_evt.retrans_window, p_data->chg_evt.rx_pkt_len,
                     p_data->chg_evt.tx_pkt_len, p_data->chg_evt.tx_interval);
    return;
  }
  if (event != BTM_ESCO_CONN_REQ_EVT) return;
  const tBTM_ESCO_CONN_REQ_EVT_DATA &req = p_data->conn_evt;
  const uint16_t handle = bta_ag_idx_by_bdaddr(req.bd_addr);
  tBTA_AG_SCB *p_scb = handle != 0 ? bta_ag_scb_by_idx(handle) : nullptr;
  if (p_scb == nullptr || !p_scb->in_use || !p_scb->svc_conn) {
    APPL_TRACE_WARNING("no scb for bta_ag_esco_connreq_cback or no resources");
    BTM_EScoConnRsp(req.sco_inx, kHciErrNoResources, nullptr);
    return;
  }
  p_scb->sco_idx = req.sco_inx;
  tBTA_AG_SCB *p_curr = sco().p_curr_scb;
  if (p_curr != nullptr) {
    APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Begin XFER");
    sco().conn_data = req;
    sco().p_xfer_scb = p_scb;
    sco().state = BTA_AG_SCO_OPEN_XFER_ST;
    if (!bta_ag_remove_sco(p_curr, true)) {
      APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Nothing to remove so accept Conn Request (sco_inx 0x%04x)",
                       req.sco_inx);
      sco().p_xfer_scb = nullptr;
      sco().state = BTA_AG_SCO_LISTEN_ST;
      if (bta_ag_sco_conn_rsp(p_scb, &req)) {
        sco().p_curr_scb = p_scb;
        sco().cur_idx = req.sco_inx;
        sco().state = BTA_AG_SCO_OPENING_ST;
      }
    }
    return;
  }
  APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Accept Conn Request (sco_inx 0x%04x)", req.sco_inx);
  if (bta_ag_sco_conn_rsp(p_scb, &req)) {
    sco().state = BTA_AG_SCO_OPENING_ST;
    sco().p_curr_scb = p_scb;
    sco().cur_idx = req.sco_inx;
  }
}

/* ---- The state machine ---- */

void bta_ag_sco_event(tBTA_AG_SCB *p_scb, uint8_t event) {
  tBTA_AG_SCO_CB &cb = sco();
  const uint8_t in_state = cb.state;
  APPL_TRACE_EVENT("BTA ag sco evt (hdl 0x%04x): State %d, Event %d", bta_ag_scb_to_idx(p_scb), in_state, event);
  if (in_state >= BTA_AG_SCO_NUM_STATES || event >= BTA_AG_SCO_NUM_EVENTS) {
    APPL_TRACE_ERROR("bta_ag_sco_event: state %d event %d out of range", in_state, event);
    return;
  }
  const Cell &cell = bta_ag_sco_st_tbl[in_state][event];
  if (cell.next == kIgnored) {
    APPL_TRACE_WARNING("%s: Ignoring event %d", bta_ag_sco_state_str(in_state), event);
    return;
  }
  uint8_t next = cell.next == kSame ? in_state : cell.next;
  Refusal refusal;
  switch (cell.action) {
    case kNone:
      break;
    case kListen:
      bta_ag_create_sco(p_scb, false);
      break;
    case kListenUnlessCur:
      if (p_scb != cb.p_curr_scb) bta_ag_create_sco(p_scb, false);
      break;
    case kReopen:
      bta_ag_remove_sco(p_scb, false);
      originate(p_scb, &refusal);
      break;
    case kListenShutdown:
      bta_ag_remove_sco(p_scb, false);
      if (p_scb == cb.p_curr_scb) cb.p_curr_scb = nullptr;
      next = bta_ag_other_scb_open(p_scb) ? BTA_AG_SCO_LISTEN_ST : BTA_AG_SCO_SHUTDOWN_ST;
      break;
    case kSetXfer:
      cb.p_xfer_scb = p_scb;
      break;
    case kShutdownOpening:
      if (p_scb == cb.p_curr_scb) {
        next = BTA_AG_SCO_SHUTTING_ST;
      } else {
        bta_ag_remove_sco(p_scb, false);
      }
      break;
    case kRemoveActive:
      bta_ag_remove_sco(p_scb, true);
      break;
    case kRemove:
      bta_ag_remove_sco(p_scb, false);
      break;
    case kXferAccept:
      bta_ag_create_sco(p_scb, false);
      if (cb.p_xfer_scb != nullptr) {
        tBTA_AG_SCB *p_xfer = cb.p_xfer_scb;
        bta_ag_sco_conn_rsp(p_xfer, &cb.conn_data);
        cb.p_curr_scb = p_xfer;
        cb.cur_idx = p_xfer->sco_idx;
        cb.p_xfer_scb = nullptr;
      }
      break;
    case kOpenXfer:
      if (cb.p_curr_scb != nullptr) bta_ag_remove_sco(cb.p_curr_scb, true);
      cb.p_xfer_scb = p_scb;
      break;
    case kOpenClose:
      if (!bta_ag_remove_sco(p_scb, true)) break;
      next = BTA_AG_SCO_CLOSING_ST;
      break;
    case kOpenShutdown:
      bta_ag_remove_sco(p_scb, false);
      if (p_scb == cb.p_curr_scb) next = BTA_AG_SCO_SHUTTING_ST;
      break;
    case kOriginate:
      originate(p_scb, &refusal);
      break;
    case kClearXfer:
      cb.p_xfer_scb = nullptr;
      break;
    case kXferOriginate:
      bta_ag_create_sco(p_scb, false);
      if (cb.p_xfer_scb != nullptr) {
        tBTA_AG_SCB *p_xfer = cb.p_xfer_scb;
        bta_ag_remove_sco(p_xfer, false);
        cb.p_xfer_scb = nullptr;
        originate(p_xfer, &refusal);
      }
      break;
    case kShuttingDone:
      if (p_scb == cb.p_curr_scb) {
        p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
        cb.p_curr_scb = nullptr;
      }
      next = bta_ag_other_scb_open(p_scb) ? BTA_AG_SCO_LISTEN_ST : BTA_AG_SCO_SHUTDOWN_ST;
      break;
  }
  if (refusal.p_scb != nullptr) next = end_refused_attempt(p_scb, event, refusal);
  cb.state = next;
  if (next != in_state)
    APPL_TRACE_EVENT("bta_ag_sco_event: [%s] -> [%s] after event %d", bta_ag_sco_state_str(in_state),
                     bta_ag_sco_state_str(next), event);
}

bool bta_ag_sco_is_open(tBTA_AG_SCB *p_scb) {
  return sco().state == BTA_AG_SCO_OPEN_ST && sco().p_curr_scb == p_scb;
}

bool bta_ag_sco_is_opening(tBTA_AG_SCB *p_scb) {
  return sco().state == BTA_AG_SCO_OPENING_ST && sco().p_curr_scb == p_scb;
}

/* ---- Actions of the connection's state machine ---- */

void bta_ag_sco_listen(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { bta_ag_sco_event(p_scb, BTA_AG_SCO_LISTEN_E); }

void bta_ag_sco_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  const tBTA_AG_SCB *p_curr = sco().p_curr_scb;
  const bool other_owns = p_curr != nullptr && p_curr != p_scb && p_curr->in_use;
  bta_ag_sco_event(p_scb, other_owns ? BTA_AG_SCO_XFER_E : BTA_AG_SCO_OPEN_E);
}

void bta_ag_sco_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  APPL_TRACE_DEBUG("bta_ag_sco_close: sco_inx = %d", p_scb->sco_idx);
  if (p_scb->sco_idx != BTA_AG_NO_SCO_IDX) bta_ag_sco_event(p_scb, BTA_AG_SCO_CLOSE_E);
}

void bta_ag_sco_shutdown(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { bta_ag_sco_event(p_scb, BTA_AG_SCO_SHUTDOWN_E); }

void bta_ag_sco_conn_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_OPEN_E);
  bta_sys_sco_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, BTA_AG_CO_AUD_STATE_ON);
  raise_audio(p_scb, BTA_AG_AUDIO_OPEN_EVT);
  p_scb->retry_with_sco_only = false;
}

void bta_ag_sco_conn_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  sco().p_curr_scb = nullptr;
  p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
  if (p_scb->retry_with_sco_only && p_scb->svc_conn) {
    // The eSCO attempt failed: once more as SCO only. A retry the link
    // manager refuses ends here, as this closing.
    if (bta_ag_create_sco(p_scb, true) == BTM_CMD_STARTED) return;
    sco().p_curr_scb = nullptr;
  }
  bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id,
                        sco().p_xfer_scb != nullptr ? BTA_AG_CO_AUD_STATE_OFF_XFER : BTA_AG_CO_AUD_STATE_OFF);
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_CLOSE_E);
  bta_sys_sco_close(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  release_sco_use(p_scb);
  raise_audio(p_scb, BTA_AG_AUDIO_CLOSE_EVT);
  p_scb->retry_with_sco_only = false;
}

}  // extern "C"
