// The hands-free unit's SCO and eSCO audio: per device one SCO slot of the
// link manager in one of eight states, listening while the connection is
// up, created towards the phone when audio is asked for, the phone's
// requests accepted, refused or held back, and the link removed on request
// or when the connection goes. Stack task.
#include <string.h>

#include <array>

#include "bta_ag_co.h"
#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "utl.h"

namespace {

constexpr uint8_t kAppId = 1;
constexpr uint8_t kCoAppId = 0;
constexpr uint8_t kHciSuccess = 0x00;
constexpr uint8_t kHciErrHostRejectDevice = 0x0F;  // "another device has audio", or not listening
constexpr uint16_t kPeerVersionScoOnly = 0x0104;    // gateways up to this version get plain SCO
constexpr uint16_t kAcceptMaxLatency = 0xFFFF;      // don't care
constexpr uint8_t kAcceptRetransEffort = 0xFF;      // don't care
constexpr uint8_t kCreateSet = 1;
constexpr uint8_t kScoRequestSet = 0;

tBTA_HF_CLIENT_CB_ARR &module() { return bta_hf_client_cb_arr; }

/* ---- The state table ---- */

enum Action : uint8_t {
  kNone,
  kListen,        // create a listening link
  kReopen,        // remove the link, create an outgoing link
  kRemove,        // remove the link
  kRemoveIfUp,    // remove the link: CLOSING when its disconnection started, else the state stays
  kOriginate,     // create an outgoing link
};

struct Cell {
  Action action;
  uint8_t next;
};

constexpr uint8_t kShutdown = BTA_HF_CLIENT_SCO_SHUTDOWN_ST;
constexpr uint8_t kListenSt = BTA_HF_CLIENT_SCO_LISTEN_ST;
constexpr uint8_t kOpening = BTA_HF_CLIENT_SCO_OPENING_ST;
constexpr uint8_t kOpenCl = BTA_HF_CLIENT_SCO_OPEN_CL_ST;
constexpr uint8_t kOpen = BTA_HF_CLIENT_SCO_OPEN_ST;
constexpr uint8_t kClosing = BTA_HF_CLIENT_SCO_CLOSING_ST;
constexpr uint8_t kCloseOp = BTA_HF_CLIENT_SCO_CLOSE_OP_ST;
constexpr uint8_t kShutting = BTA_HF_CLIENT_SCO_SHUTTING_ST;
constexpr uint8_t kIgnored = 0xFF;  // the event is logged and ignored

constexpr Cell kIgnore = {kNone, kIgnored};

// bta_hf_client_sco_st_tbl: by state, then by event.
constexpr Cell bta_hf_client_sco_st_tbl[BTA_HF_CLIENT_SCO_NUM_STATES][BTA_HF_CLIENT_SCO_NUM_EVENTS] = {
    //            listen               open                 close                  shutdown             link up                link down
    /* SHUTDOWN */ {{kListen, kListenSt}, kIgnore,             kIgnore,               kIgnore,             kIgnore,               kIgnore},
    /* LISTEN   */ {{kListen, kListenSt}, {kReopen, kOpening}, kIgnore,               {kRemove, kShutdown}, kIgnore,              {kListen, kListenSt}},
    /* OPENING  */ {kIgnore,             kIgnore,             {kNone, kOpenCl},      {kNone, kShutting},  {kNone, kOpen},        {kListen, kListenSt}},
    /* OPEN_CL  */ {kIgnore,             {kNone, kOpening},   kIgnore,               {kNone, kShutting},  {kRemove, kClosing},   {kNone, kListenSt}},
    /* OPEN     */ {kIgnore,             kIgnore,             {kRemoveIfUp, kClosing}, {kRemove, kShutting}, kIgnore,              {kListen, kListenSt}},
    /* CLOSING  */ {kIgnore,             {kNone, kCloseOp},   kIgnore,               {kNone, kShutting},  kIgnore,               {kListen, kListenSt}},
    /* CLOSE_OP */ {kIgnore,             kIgnore,             {kNone, kClosing},     {kNone, kShutting},  kIgnore,               {kOriginate, kOpening}},
    /* SHUTTING */ {kIgnore,             kIgnore,             kIgnore,               {kNone, kShutdown},  {kRemove, kShutting},  {kNone, kShutdown}},
};

constexpr const char *kScoStateNames[BTA_HF_CLIENT_SCO_NUM_STATES] = {
    "BTA_HF_CLIENT_SCO_SHUTDOWN_ST", "BTA_HF_CLIENT_SCO_LISTEN_ST",   "BTA_HF_CLIENT_SCO_OPENING_ST",
    "BTA_HF_CLIENT_SCO_OPEN_CL_ST",  "BTA_HF_CLIENT_SCO_OPEN_ST",     "BTA_HF_CLIENT_SCO_CLOSING_ST",
    "BTA_HF_CLIENT_SCO_CLOSE_OP_ST", "BTA_HF_CLIENT_SCO_SHUTTING_ST",
};

void raise_audio(const tBTA_HF_CLIENT_CB &cb, uint16_t event) {
  tBTA_HF_CLIENT_EVT_REC evt;
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.bd_addr, cb.peer_addr);
  bta_hf_client_app_callback(event, &evt);
}

void start_req_timer(tBTA_HF_CLIENT_CB *p_cb, int32_t ms) {
  p_cb->sco_req_timer.p_cback = bta_hf_client_sco_conn_req_timer_cback;
  p_cb->sco_req_timer.param = reinterpret_cast<uintptr_t>(p_cb);
  p_cb->sco_req_tmr_on = true;
  bta_sys_start_timer(&p_cb->sco_req_timer, 0, ms);
}

// The milliseconds the request timer still runs (its list counts in ms).
int32_t req_timer_left(const tBTA_HF_CLIENT_CB &cb) {
  return GKI_get_remaining_ticks(&bta_sys_cb.ptim_cb.timer_queue, &cb.sco_req_timer);
}

// Another device's link is set up or up.
bool other_device_has_audio(const tBTA_HF_CLIENT_CB &cb) {
  for (int i = 0; i < module().max_devices; ++i) {
    const tBTA_HF_CLIENT_CB &other = module().cb[i];
    if (&other == &cb) continue;
    if (other.sco_idx != BTA_HF_CLIENT_NO_SCO_IDX && other.sco_idx != cb.sco_idx &&
        other.sco_state > BTA_HF_CLIENT_SCO_LISTEN_ST) {
      APPL_TRACE_WARNING("sco is already connected at i %u sco_idx %d, state %d", static_cast<unsigned>(i + 1),
                         other.sco_idx, other.sco_state);
      return true;
    }
  }
  return false;
}

// The link manager took no outgoing link (the phone's ACL link gone, no
// free slot, no room for the command): no link callback will come, so the
// attempt ends here as a link-down ends one. Back to listening, unless the
// ACL link is gone: its loss reaches the connection, which shuts the slot.
// When the attempt came from a link-down, that link-down reports the close;
// its call-out, SCO use and event stand for both. The state to take.
uint8_t end_refused_attempt(tBTA_HF_CLIENT_CB *p_cb, uint8_t event, tBTM_RESULT status) {
  APPL_TRACE_WARNING("%s: outgoing link refused (0x%x)", __func__, status);
  p_cb->retry_with_sco_only = false;
  if (status != BTM_UNKNOWN_ADDR) bta_hf_client_sco_create(p_cb, false);
  if (event != BTA_HF_CLIENT_SCO_CONN_CLOSE_E) {
    bta_ag_co_audio_state(0, kCoAppId, BTA_AG_CO_AUD_STATE_OFF);
    bta_sys_sco_unuse(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
    raise_audio(*p_cb, BTA_HF_CLIENT_AUDIO_CLOSE_EVT);
  }
  return kListenSt;
}

}  // namespace

extern "C" {

// tx_bw rx_bw max_latency voice packet_types retrans_effort
const tBTM_ESCO_SETTINGS bta_hf_client_esco_params[BTA_HF_CLIENT_ESCO_NUM_PARAMS] = {
    {8000, 8000, 10, 0x0060, 0x03C7, 1, 0},  // plain SCO request: HV1-HV3, no EDR
    {8000, 8000, 10, 0x0060, 0x033F, 1, 0},  // created links; eSCO request for CVSD
    {8000, 8000, 13, 0x0063, 0x0388, 2, 0},  // eSCO request for mSBC: EV3 (2-EV3 allowed)
    {8000, 8000, 12, 0x0060, 0x033F, 2, 0},
};

const char *bta_hf_client_sco_state_str(uint8_t state) {
  return state < BTA_HF_CLIENT_SCO_NUM_STATES ? kScoStateNames[state] : "Unknown HF Client SCO State";
}

/* ---- Links ---- */

bool bta_hf_client_sco_remove(tBTA_HF_CLIENT_CB *p_cb) {
  if (p_cb->sco_idx == BTA_HF_CLIENT_NO_SCO_IDX) return false;
  const tBTM_RESULT status = BTM_RemoveSco(p_cb->sco_idx);
  APPL_TRACE_DEBUG("%s: idx 0x%04x, status 0x%x", __func__, p_cb->sco_idx, status);
  if (status == BTM_CMD_STARTED) return true;
  // Freed, or gone already: the slot is no longer ours.
  if (status == BTM_SUCCESS || status == BTM_UNKNOWN_ADDR) p_cb->sco_idx = BTA_HF_CLIENT_NO_SCO_IDX;
  return false;
}

tBTM_RESULT bta_hf_client_sco_create(tBTA_HF_CLIENT_CB *p_cb, bool is_orig) {
  if (p_cb->sco_idx != BTA_HF_CLIENT_NO_SCO_IDX) {
    APPL_TRACE_WARNING("%s: Index 0x%04x already in use", __func__, p_cb->sco_idx);
    return BTM_BUSY;
  }
  tBTM_ESCO_SETTINGS params = bta_hf_client_esco_params[kCreateSet];
  tBTM_RESULT status;
  if (!is_orig) {
    p_cb->retry_with_sco_only = false;
    status = BTM_CreateSco(p_cb->peer_addr, false, params.packet_types, &p_cb->sco_idx, bta_hf_client_sco_conn_cback,
                           bta_hf_client_sco_disc_cback);
    if (status == BTM_CMD_STARTED) BTM_RegForEScoEvts(p_cb->sco_idx, bta_hf_client_esco_connreq_cback);
  } else {
    if (p_cb->peer_version <= kPeerVersionScoOnly || p_cb->retry_with_sco_only) {
      if (p_cb->retry_with_sco_only) APPL_TRACE_API("retrying with SCO only");
      p_cb->retry_with_sco_only = false;
      BTM_SetEScoMode(BTM_LINK_TYPE_SCO, &params);
    } else {
      BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &params);
      // A set that allows EV types, or plain SCO types besides forbidding
      // every EDR type, may meet a phone without eSCO: it is retried once
      // as plain SCO.
      if ((params.packet_types & BTM_ESCO_LINK_ONLY_MASK) ||
          (params.packet_types & ~BTM_SCO_LINK_ALL_PKT_MASK) == BTM_SCO_EXCEPTION_PKTS_MASK) {
        p_cb->retry_with_sco_only = true;
        APPL_TRACE_API("Setting retry_with_sco_only to TRUE");
      }
    }
    bta_sys_sco_use(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
    status = BTM_CreateSco(p_cb->peer_addr, true, params.packet_types, &p_cb->sco_idx, bta_hf_client_sco_conn_cback,
                           bta_hf_client_sco_disc_cback);
  }
  APPL_TRACE_API("%s: orig %d, inx 0x%04x, status 0x%x, pkt types 0x%04x", __func__, is_orig, p_cb->sco_idx, status,
                 params.packet_types);
  return status;
}

/* ---- The phone's requests ---- */

void bta_hf_client_sco_conn_rsp(tBTA_HF_CLIENT_CB *p_cb, const tBTM_ESCO_CONN_REQ_EVT_DATA *p_data) {
  const bool other_has_audio = other_device_has_audio(*p_cb);
  if (p_cb->sco_state != BTA_HF_CLIENT_SCO_LISTEN_ST || other_has_audio) {
    APPL_TRACE_WARNING("%s, sco state %d", __func__, p_cb->sco_state);
    BTM_EScoConnRsp(p_data->sco_inx, kHciErrHostRejectDevice, nullptr);
    if (p_cb->sco_state != BTA_HF_CLIENT_SCO_LISTEN_ST) p_cb->sco_state = BTA_HF_CLIENT_SCO_OPENING_ST;
    return;
  }
  if (p_cb->sco_req_tmr_on) {
    // Too soon after the last setup or teardown: one request waits for the
    // timer, any further one is dropped.
    if (p_cb->p_sco_req != nullptr) {
      APPL_TRACE_WARNING("sco_conn_req_tmr_data already exist");
      return;
    }
    auto *p_copy = static_cast<tBTM_ESCO_CONN_REQ_EVT_DATA *>(GKI_getbuf(sizeof(tBTM_ESCO_CONN_REQ_EVT_DATA)));
    if (p_copy == nullptr) {
      APPL_TRACE_ERROR("%s: no buffer to hold the request", __func__);
      return;
    }
    memcpy(p_copy, p_data, sizeof *p_copy);
    p_cb->p_sco_req = p_copy;
    return;
  }

  const uint8_t set = p_data->link_type == BTM_LINK_TYPE_SCO ? kScoRequestSet
                      : p_cb->negotiated_codec < BTA_HF_CLIENT_ESCO_NUM_PARAMS
                          ? static_cast<uint8_t>(p_cb->negotiated_codec)
                          : kCreateSet;
  tBTM_ESCO_SETTINGS params = bta_hf_client_esco_params[set];
  params.max_latency = kAcceptMaxLatency;
  params.retrans_effort = kAcceptRetransEffort;
  bta_sys_sco_use(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  start_req_timer(p_cb, BTA_HF_CLIENT_SCO_REQ_ACCEPT_MS);
  BTM_EScoConnRsp(p_data->sco_inx, kHciSuccess, &params);
  p_cb->sco_state = BTA_HF_CLIENT_SCO_OPENING_ST;
}

void bta_hf_client_sco_conn_req_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  auto *p_cb = reinterpret_cast<tBTA_HF_CLIENT_CB *>(p_tle->param);
  p_cb->sco_req_tmr_on = false;
  tBTM_ESCO_CONN_REQ_EVT_DATA *p_req = p_cb->p_sco_req;
  if (p_req == nullptr) return;
  p_cb->p_sco_req = nullptr;
  bta_hf_client_sco_conn_rsp(p_cb, p_req);
  GKI_freebuf(p_req);
}

/* ---- The link manager's callbacks ---- */

void bta_hf_client_sco_conn_cback(uint16_t sco_idx) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_sco_handle(sco_idx);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: wrong SCO handle to control block %d", __func__, sco_idx);
    return;
  }
  const uint8_t *p_addr = BTM_ReadScoBdAddr(sco_idx);
  if (p_addr != nullptr && bdcmp(p_addr, p_cb->peer_addr) == 0 && p_cb->sco_idx == sco_idx) {
    bta_hf_client_post_bare(BTA_HF_CLIENT_SCO_OPEN_EVT, p_cb->handle);
    return;
  }
  // A link that is not the device's goes at once.
  p_cb->sco_state = BTA_HF_CLIENT_SCO_SHUTDOWN_ST;
  BTM_RemoveSco(sco_idx);
}

void bta_hf_client_sco_disc_cback(uint16_t sco_idx) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_sco_handle(sco_idx);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: wrong handle to control block %d", __func__, sco_idx);
    return;
  }
  if (p_cb->sco_idx == sco_idx) bta_hf_client_post_bare(BTA_HF_CLIENT_SCO_CLOSE_EVT, p_cb->handle);
}

void bta_hf_client_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVENT *p_data) {
  if (event != BTM_ESCO_CONN_REQ_EVT) return;
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_sco_handle(p_data->conn_evt.sco_inx);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: wrong sco handle to control block %d", __func__, p_data->conn_evt.sco_inx);
    return;
  }
  p_cb->sco_idx = p_data->conn_evt.sco_inx;
  bta_hf_client_sco_conn_rsp(p_cb, &p_data->conn_evt);
}

/* ---- The state machine ---- */

void bta_hf_client_sco_event(tBTA_HF_CLIENT_CB *p_cb, uint8_t event) {
  const uint8_t in_state = p_cb->sco_state;
  if (in_state >= BTA_HF_CLIENT_SCO_NUM_STATES || event >= BTA_HF_CLIENT_SCO_NUM_EVENTS) {
    APPL_TRACE_ERROR("%s: state %d event %d out of range", __func__, in_state, event);
    return;
  }
  const Cell &cell = bta_hf_client_sco_st_tbl[in_state][event];
  if (cell.next == kIgnored) {
    APPL_TRACE_WARNING("%s: Ignoring event %d", bta_hf_client_sco_state_str(in_state), event);
    return;
  }
  uint8_t next = cell.next;
  tBTM_RESULT orig_status = BTM_CMD_STARTED;
  switch (cell.action) {
    case kNone:
      break;
    case kListen:
      bta_hf_client_sco_create(p_cb, false);
      break;
    case kReopen:
      bta_hf_client_sco_remove(p_cb);
      orig_status = bta_hf_client_sco_create(p_cb, true);
      break;
    case kRemove:
      bta_hf_client_sco_remove(p_cb);
      break;
    case kRemoveIfUp:
      if (!bta_hf_client_sco_remove(p_cb)) next = in_state;
      break;
    case kOriginate:
      orig_status = bta_hf_client_sco_create(p_cb, true);
      break;
  }
  if (orig_status != BTM_CMD_STARTED) next = end_refused_attempt(p_cb, event, orig_status);
  p_cb->sco_state = next;
  APPL_TRACE_EVENT("%s: [%s] -> [%s] after event %d", __func__, bta_hf_client_sco_state_str(in_state),
                   bta_hf_client_sco_state_str(next), event);
}

/* ---- Actions of the connection's state machine ---- */

void bta_hf_client_sco_listen(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb != nullptr) bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_LISTEN_E);
}

void bta_hf_client_sco_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb != nullptr) bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_OPEN_E);
}

void bta_hf_client_sco_close(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb != nullptr && p_cb->sco_idx != BTA_HF_CLIENT_NO_SCO_IDX)
    bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_CLOSE_E);
}

void bta_hf_client_sco_shutdown(tBTA_HF_CLIENT_CB *p_cb) {
  bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_SHUTDOWN_E);
  // A request held back for the slot went with it (the link manager
  // refuses it as the slot goes): nothing is left to answer, and the block
  // may be given up next.
  if (p_cb->sco_req_tmr_on) {
    bta_sys_stop_timer(&p_cb->sco_req_timer);
    p_cb->sco_req_tmr_on = false;
  }
  if (p_cb->p_sco_req != nullptr) {
    GKI_freebuf(p_cb->p_sco_req);
    p_cb->p_sco_req = nullptr;
  }
}

void bta_hf_client_sco_conn_open(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr) return;
  bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_CONN_OPEN_E);
  bta_sys_sco_open(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  bta_ag_co_audio_state(BTM_ReadScoHandle(p_cb->sco_idx), kCoAppId, BTA_AG_CO_AUD_STATE_ON);
  raise_audio(*p_cb, p_cb->negotiated_codec == BTA_HF_CLIENT_CODEC_MSBC ? BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT
                                                                        : BTA_HF_CLIENT_AUDIO_OPEN_EVT);
  p_cb->retry_with_sco_only = false;
}

void bta_hf_client_sco_conn_close(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_cb_of_msg(p_data, __func__);
  if (p_cb == nullptr || p_cb->sco_idx == BTA_HF_CLIENT_NO_SCO_IDX) return;
  p_cb->sco_idx = BTA_HF_CLIENT_NO_SCO_IDX;
  if (p_cb->retry_with_sco_only && p_cb->svc_conn) {
    // The eSCO attempt failed: once more as plain SCO. A retry the link
    // manager refuses ends here, as this link's going.
    const bool started = bta_hf_client_sco_create(p_cb, true) == BTM_CMD_STARTED;
    p_cb->retry_with_sco_only = false;
    if (started) return;
  }
  if (!p_cb->sco_req_tmr_on || req_timer_left(*p_cb) < BTA_HF_CLIENT_SCO_REQ_DOWN_MS)
    start_req_timer(p_cb, BTA_HF_CLIENT_SCO_REQ_DOWN_MS);
  bta_ag_co_audio_state(0, kCoAppId, BTA_AG_CO_AUD_STATE_OFF);
  bta_hf_client_sco_event(p_cb, BTA_HF_CLIENT_SCO_CONN_CLOSE_E);
  bta_sys_sco_close(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  bta_sys_sco_unuse(BTA_ID_HF_CLIENT, kAppId, p_cb->peer_addr);
  raise_audio(*p_cb, BTA_HF_CLIENT_AUDIO_CLOSE_EVT);
  if (p_cb->sco_close_rfc) {
    p_cb->sco_close_rfc = false;
    bta_hf_client_rfc_do_close(p_data);
  }
  p_cb->retry_with_sco_only = false;
}

void bta_hf_client_sco_codec_nego(void) { bta_ag_co_audio_state(0, kCoAppId, BTA_AG_CO_AUD_STATE_SETUP); }

}  // extern "C"
