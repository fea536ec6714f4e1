// The A/V stream state machine: one instance per stream block, the intake of
// AVDTP's stream callbacks and media packets, and the block queries.
#include <string.h>

#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

namespace {

// Lies one past the last action index, so it cannot name an entry of the action table; a cell
// holding it runs nothing.
constexpr uint8_t kIgnore = BTA_AV_NUM_SACTIONS;
constexpr uint8_t kNumStates = 6;
// The table is indexed by event minus BTA_AV_FIRST_SSM_EVT, so its rows must follow the event
// numbers. A row missing at the end would be zero-filled, and action 0 is DO_DISC, not an empty
// cell.
constexpr size_t kNumEvents = BTA_AV_SDP_NO_RECORD_EVT - BTA_AV_FIRST_SSM_EVT + 1;

// Action indexes, in the order of bta_av_a2d_action.
enum : uint8_t {
  // These numbers index the block's p_act_tbl directly. An action added or moved here without the
  // same change in bta_av_a2d_action makes cells run the wrong function.
  DO_DISC, CLEANUP, FREE_SDB, CONFIG_IND, DISCONNECT_REQ, SECURITY_REQ, SECURITY_RSP, SETCONFIG_RSP,
  ST_RC_TIMER, STR_OPENED, SECURITY_IND, SECURITY_CFM, DO_CLOSE, CONNECT_REQ, SDP_FAILED, DISC_RESULTS,
  DISC_RES_ACP, OPEN_FAILED, GETCAP_RESULTS, SETCONFIG_REJ, DISCOVER_REQ, CONN_FAILED, DO_START,
  STR_STOPPED, RECONFIG, DATA_PATH, START_OK, START_FAILED, STR_CLOSED, CLR_CONG, SUSPEND_CFM,
  RCFG_STR_OK, RCFG_FAILED, RCFG_CONNECT, RCFG_DISCNTD, SUSPEND_CONT, RCFG_CFM, RCFG_OPEN, SECURITY_REJ,
  OPEN_RC, CHK_2ND_START, SAVE_CAPS, SET_USE_RC, CCO_CLOSE, SWITCH_ROLE, ROLE_RES, DELAY_CO, OPEN_AT_INC,
  SIGNORE = kIgnore
};

constexpr uint8_t INIT = BTA_AV_SCB_INIT_ST;
constexpr uint8_t INC = BTA_AV_INCOMING_SST;
constexpr uint8_t OPG = BTA_AV_OPENING_SST;
constexpr uint8_t OPN = BTA_AV_OPEN_SST;
constexpr uint8_t RCF = BTA_AV_RCFG_SST;
constexpr uint8_t CLS = BTA_AV_CLOSING_SST;

// One transition. The next state is stored before the actions run, and act2 follows act1.
// API_CLOSE in INCOMING, for example, runs CCO_CLOSE and then DISCONNECT_REQ with the state
// already CLOSING.
struct Cell {
  uint8_t act1;
  uint8_t act2;
  uint8_t next;
};

// No action and no change of state.
constexpr Cell N(uint8_t state) { return Cell{SIGNORE, SIGNORE, state}; }
constexpr Cell A(uint8_t act, uint8_t next) { return Cell{act, SIGNORE, next}; }
constexpr Cell A2(uint8_t act1, uint8_t act2, uint8_t next) { return Cell{act1, act2, next}; }

// One row per event, one column per state; every cell written out.
constexpr Cell bta_av_sst_tbl[kNumEvents][kNumStates] = {
    /* API_OPEN */
    {A(DO_DISC, OPG), A(OPEN_AT_INC, INC), N(OPG), N(OPN), N(RCF), N(CLS)},
    /* API_CLOSE */
    {A(CLEANUP, INIT), A2(CCO_CLOSE, DISCONNECT_REQ, CLS), A(DO_CLOSE, CLS), A(DO_CLOSE, CLS),
     A(DISCONNECT_REQ, CLS), A(DISCONNECT_REQ, CLS)},
    /* AP_START */
    {N(INIT), N(INC), N(OPG), A(DO_START, OPN), N(RCF), N(CLS)},
    /* AP_STOP */
    {N(INIT), N(INC), N(OPG), A(STR_STOPPED, OPN), N(RCF), N(CLS)},
    /* API_RECONFIG */
    {N(INIT), N(INC), N(OPG), A(RECONFIG, RCF), N(RCF), N(CLS)},
    /* API_PROTECT_REQ */
    {N(INIT), A(SECURITY_REQ, INC), A(SECURITY_REQ, OPG), A(SECURITY_REQ, OPN), N(RCF), N(CLS)},
    /* API_PROTECT_RSP */
    {N(INIT), A(SECURITY_RSP, INC), A(SECURITY_RSP, OPG), A(SECURITY_RSP, OPN), N(RCF), N(CLS)},
    /* API_RC_OPEN */
    {N(INIT), N(INC), N(OPG), A2(SET_USE_RC, OPEN_RC, OPN), N(RCF), N(CLS)},
    /* SRC_DATA_READY */
    {N(INIT), N(INC), N(OPG), A(DATA_PATH, OPN), N(RCF), N(CLS)},
    /* CI_SETCONFIG_OK */
    {N(INIT), A2(SETCONFIG_RSP, ST_RC_TIMER, INC), N(OPG), N(OPN), N(RCF), N(CLS)},
    /* CI_SETCONFIG_FAIL */
    {N(INIT), A2(SETCONFIG_REJ, CLEANUP, INIT), N(OPG), N(OPN), N(RCF), N(CLS)},
    /* SDP_DISC_OK */
    {A(FREE_SDB, INIT), A(FREE_SDB, INC), A(CONNECT_REQ, OPG), A(FREE_SDB, OPN), A(FREE_SDB, RCF),
     A(SDP_FAILED, INIT)},
    /* SDP_DISC_FAIL */
    {A(FREE_SDB, INIT), A(FREE_SDB, INC), A(CONNECT_REQ, OPG), A(FREE_SDB, OPN), A(FREE_SDB, RCF),
     A(SDP_FAILED, INIT)},
    /* STR_DISC_OK */
    {N(INIT), A(DISC_RES_ACP, INC), A(DISC_RESULTS, OPG), N(OPN), A(DISC_RESULTS, RCF), N(CLS)},
    /* STR_DISC_FAIL */
    {N(INIT), N(INC), A(OPEN_FAILED, CLS), N(OPN), A(STR_CLOSED, INIT), N(CLS)},
    /* STR_GETCAP_OK */
    {N(INIT), A(SAVE_CAPS, INC), A(GETCAP_RESULTS, OPG), A(SAVE_CAPS, OPN), A(GETCAP_RESULTS, RCF), N(CLS)},
    /* STR_GETCAP_FAIL */
    {N(INIT), N(INC), A(OPEN_FAILED, CLS), N(OPN), A(STR_CLOSED, INIT), N(CLS)},
    /* STR_OPEN_OK */
    {N(INIT), A(STR_OPENED, OPN), A2(ST_RC_TIMER, STR_OPENED, OPN), N(OPN), A(RCFG_STR_OK, OPN),
     A(DO_CLOSE, CLS)},
    /* STR_OPEN_FAIL */
    {N(INIT), N(INC), A(OPEN_FAILED, CLS), N(OPN), A(RCFG_FAILED, RCF), A(DISCONNECT_REQ, CLS)},
    /* STR_START_OK */
    {N(INIT), N(INC), N(OPG), A(START_OK, OPN), N(RCF), N(CLS)},
    /* STR_START_FAIL */
    {N(INIT), N(INC), N(OPG), A(START_FAILED, OPN), N(RCF), N(CLS)},
    /* STR_CLOSE */
    {N(INIT), A2(CCO_CLOSE, CLEANUP, INIT), N(OPG), A(STR_CLOSED, INIT), A(RCFG_CONNECT, RCF),
     A(DISCONNECT_REQ, CLS)},
    /* STR_CONFIG_IND */
    {A(SETCONFIG_REJ, INIT), A(CONFIG_IND, INC), A(CONFIG_IND, INC), A(SETCONFIG_REJ, OPN),
     A(SETCONFIG_REJ, RCF), A(SETCONFIG_REJ, CLS)},
    /* STR_SECURITY_IND */
    {N(INIT), A(SECURITY_IND, INC), A(SECURITY_IND, OPG), A(SECURITY_IND, OPN), N(RCF), A(SECURITY_REJ, CLS)},
    /* STR_SECURITY_CFM */
    {N(INIT), A(SECURITY_CFM, INC), A(SECURITY_CFM, OPG), A(SECURITY_CFM, OPN), N(RCF), N(CLS)},
    /* STR_WRITE_CFM */
    {N(INIT), N(INC), N(OPG), A2(CLR_CONG, DATA_PATH, OPN), N(RCF), N(CLS)},
    /* STR_SUSPEND_CFM */
    {N(INIT), N(INC), N(OPG), A(SUSPEND_CFM, OPN), A(SUSPEND_CONT, RCF), N(CLS)},
    /* STR_RECONFIG_CFM */
    {N(INIT), N(INC), N(OPG), N(OPN), A(RCFG_CFM, RCF), N(CLS)},
    /* AVRC_TIMER */
    {N(INIT), N(INC), A(SWITCH_ROLE, OPG), A2(OPEN_RC, CHK_2ND_START, OPN), N(RCF), N(CLS)},
    /* AVDT_CONNECT */
    {N(INIT), N(INC), A(DISCOVER_REQ, OPG), N(OPN), A(RCFG_OPEN, RCF), N(CLS)},
    /* AVDT_DISCONNECT */
    {N(INIT), A2(CCO_CLOSE, CLEANUP, INIT), A(CONN_FAILED, INIT), A(STR_CLOSED, INIT), A(RCFG_DISCNTD, RCF),
     A(STR_CLOSED, INIT)},
    /* ROLE_CHANGE */
    {N(INIT), N(INC), A(ROLE_RES, OPG), A(ROLE_RES, OPN), N(RCF), N(CLS)},
    /* AVDT_DELAY_RPT */
    {N(INIT), A(DELAY_CO, INC), A(DELAY_CO, OPG), A(DELAY_CO, OPN), A(DELAY_CO, RCF), N(CLS)},
    /* ACP_CONNECT */
    {N(INC), N(INC), N(OPG), N(OPN), N(RCF), N(CLS)},
    /* SDP_NO_RECORD */
    {A(FREE_SDB, INIT), A(FREE_SDB, INC), A(CONN_FAILED, INIT), A(FREE_SDB, OPN), A(FREE_SDB, RCF),
     A(SDP_FAILED, INIT)},
};

const char *bta_av_sst_code(uint8_t state) {
  static const char *const kNames[kNumStates] = {"INIT", "INCOMING", "OPENING", "OPEN", "RCFG", "CLOSING"};
  return state < kNumStates ? kNames[state] : "unknown";
}

// AVDTP event to stream event, on success and on failure; 0 when not posted.
struct StreamEvt {
  uint16_t ok;
  uint16_t fail;
};
// Indexed by the AVDTP event number, so the order is fixed. OPEN_CFM with err_code 0 becomes
// STR_OPEN_OK, with another code STR_OPEN_FAIL. Where both entries are equal, the result can be
// told only from err_code in the message.
constexpr StreamEvt kStreamEvt[] = {
    /* 0 DISCOVER_CFM */ {BTA_AV_STR_DISC_OK_EVT, BTA_AV_STR_DISC_FAIL_EVT},
    /* 1 GETCAP_CFM */ {BTA_AV_STR_GETCAP_OK_EVT, BTA_AV_STR_GETCAP_FAIL_EVT},
    /* 2 OPEN_CFM */ {BTA_AV_STR_OPEN_OK_EVT, BTA_AV_STR_OPEN_FAIL_EVT},
    /* 3 OPEN_IND */ {BTA_AV_STR_OPEN_OK_EVT, BTA_AV_STR_OPEN_OK_EVT},
    /* 4 CONFIG_IND */ {BTA_AV_STR_CONFIG_IND_EVT, BTA_AV_STR_CONFIG_IND_EVT},
    /* 5 START_CFM */ {BTA_AV_STR_START_OK_EVT, BTA_AV_STR_START_FAIL_EVT},
    /* 6 START_IND */ {BTA_AV_STR_START_OK_EVT, BTA_AV_STR_START_OK_EVT},
    /* 7 SUSPEND_CFM */ {BTA_AV_STR_SUSPEND_CFM_EVT, BTA_AV_STR_SUSPEND_CFM_EVT},
    /* 8 SUSPEND_IND */ {BTA_AV_STR_SUSPEND_CFM_EVT, BTA_AV_STR_SUSPEND_CFM_EVT},
    /* 9 CLOSE_CFM */ {BTA_AV_STR_CLOSE_EVT, BTA_AV_STR_CLOSE_EVT},
    /* 10 CLOSE_IND */ {BTA_AV_STR_CLOSE_EVT, BTA_AV_STR_CLOSE_EVT},
    /* 11 RECONFIG_CFM */ {BTA_AV_STR_RECONFIG_CFM_EVT, BTA_AV_STR_RECONFIG_CFM_EVT},
    /* 12 RECONFIG_IND */ {0, 0},
    /* 13 SECURITY_CFM */ {BTA_AV_STR_SECURITY_CFM_EVT, BTA_AV_STR_SECURITY_CFM_EVT},
    /* 14 SECURITY_IND */ {BTA_AV_STR_SECURITY_IND_EVT, BTA_AV_STR_SECURITY_IND_EVT},
    /* 15 WRITE_CFM */ {BTA_AV_STR_WRITE_CFM_EVT, BTA_AV_STR_WRITE_CFM_EVT},
    /* 16 CONNECT_IND */ {BTA_AV_AVDT_CONNECT_EVT, BTA_AV_AVDT_CONNECT_EVT},
    /* 17 DISCONNECT_IND */ {BTA_AV_AVDT_DISCONNECT_EVT, BTA_AV_AVDT_DISCONNECT_EVT},
    /* 18 REPORT_CONN */ {0, 0},
    /* 19 REPORT_DISCONN */ {0, 0},
    /* 20 DELAY_REPORT */ {BTA_AV_AVDT_DELAY_RPT_EVT, BTA_AV_AVDT_DELAY_RPT_EVT},
    /* 21 DELAY_REPORT_CFM */ {0, 0},
};

// A capability request's buffer per block index: the one sent, and one left
// to its request by a cleanup (freed when the request's confirmation comes).
tAVDT_CFG *g_cap_sent[BTA_AV_NUM_STRS];
// This array owns its buffers, while g_cap_sent merely remembers a pointer to compare with.
tAVDT_CFG *g_cap_orphan[BTA_AV_NUM_STRS];

// Copies an AVDTP event into a message that stands on its own, since the state machine handles it
// after this callback has returned and must not depend on the caller's structures. Link events go
// to bta_av_conn_cback as well.
void bta_av_proc_stream_evt(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data,
                            uint8_t index) {
  if (event == AVDT_GETCAP_CFM_EVT && index < BTA_AV_NUM_STRS) {
    // A confirmation ends the request whether it succeeded or failed. This is done before the
    // block is looked up, because the block may have been cleaned up since.
    g_cap_sent[index] = nullptr;
    if (g_cap_orphan[index] != nullptr) {
      // The block let go of this request: its answer is in the buffer it
      // left behind, which goes now.
      APPL_TRACE_WARNING("%s: capability answer for a block cleaned up, freed", __func__);
      GKI_freebuf(g_cap_orphan[index]);
      g_cap_orphan[index] = nullptr;
      return;
    }
  }
  tBTA_AV_SCB *p_scb = index < BTA_AV_NUM_STRS ? bta_av_cb.p_scb[index] : nullptr;
  if (event >= sizeof(kStreamEvt) / sizeof(kStreamEvt[0])) {
    bta_av_conn_cback(handle, bd_addr, event, p_data);
    return;
  }
  const StreamEvt evt = kStreamEvt[event];
  const bool posted_kind = evt.ok != 0;
  tBTA_AV_STR_MSG *p_msg = nullptr;
  if (p_scb != nullptr && posted_kind) p_msg = static_cast<tBTA_AV_STR_MSG *>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
  if (p_msg != nullptr) {
    memset(p_msg, 0, sizeof(*p_msg));
    if (p_data != nullptr) {
      if (event == AVDT_CONFIG_IND_EVT && p_data->config_ind.p_cfg != nullptr) {
        // The peer chose an end point of this block although another one may be marked INCOMING.
        // The mark moves at once, without waiting for the message. With coll_mask at 0, the other
        // block's acceptor timer expires without effect.
        if (bta_av_find_lcb(bd_addr, BTA_AV_LCB_FIND) != nullptr && p_scb->state == BTA_AV_SCB_INIT_ST) {
          for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
            if (p_other != nullptr && p_other != p_scb && p_other->state == BTA_AV_INCOMING_SST) {
              p_other->state = BTA_AV_SCB_INIT_ST;
              p_other->coll_mask = 0;
              bta_av_publish_scb(p_other);
            }
          }
          bta_av_set_scb_sst_incoming(p_scb);
        }
        p_msg->cfg = *p_data->config_ind.p_cfg;
      }
      p_msg->msg = *p_data;
      // The structure copy brought the caller's pointer along. It is turned to the message's own
      // copy, or the handler would read memory that may be gone by then.
      if (event == AVDT_CONFIG_IND_EVT) p_msg->msg.config_ind.p_cfg = &p_msg->cfg;
      if ((event == AVDT_SECURITY_IND_EVT || (event == AVDT_SECURITY_CFM_EVT && p_data->hdr.err_code == 0))) {
        // Longer data is cut to what sec_data holds, and the length passed on is cut with it, so
        // that a reader stays inside the buffer.
        const uint16_t len = p_data->security_ind.len > BTA_AV_SECURITY_MAX_LEN ? BTA_AV_SECURITY_MAX_LEN
                                                                                 : p_data->security_ind.len;
        if (p_data->security_ind.p_data != nullptr && len > 0)
          memcpy(p_msg->sec_data, p_data->security_ind.p_data, len);
        p_msg->msg.security_ind.p_data = p_msg->sec_data;
        p_msg->msg.security_ind.len = len;
      }
      if (event == AVDT_SUSPEND_IND_EVT) p_msg->msg.hdr.err_code = 0;
      if (event == AVDT_RECONFIG_CFM_EVT && p_data->reconfig_cfm.p_cfg != nullptr) {
        const uint8_t *c = p_data->reconfig_cfm.p_cfg->codec_info;
        APPL_TRACE_DEBUG("reconfig cfm event codec info = 0x%06x-%06x-%06x-%02x", (c[0] << 16) | (c[1] << 8) | c[2],
                         (c[3] << 16) | (c[4] << 8) | c[5], (c[6] << 16) | (c[7] << 8) | c[8], c[9]);
      }
      // AVDTP pairs a response with its command by this label, so the block keeps the latest one.
      p_scb->avdt_label = p_data->hdr.label;
    } else {
      APPL_TRACE_ERROR("%s: p_data is null", __func__);
    }
    const uint8_t err = p_msg->msg.hdr.err_code;
    p_msg->hdr.event = err == 0 ? evt.ok : evt.fail;
    p_msg->hdr.layer_specific = p_scb->hndl;
    p_msg->handle = handle;
    p_msg->avdt_event = event;
    // Tells a suspend we asked for from one the peer made, as both arrive as
    // BTA_AV_STR_SUSPEND_CFM_EVT.
    p_msg->initiator = event == AVDT_SUSPEND_CFM_EVT;
    if (bd_addr != nullptr) memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
    bta_sys_sendmsg(p_msg);
  }
  // The stream's message is posted before the link's. An event that was not posted comes here too,
  // even without p_data; bta_av_conn_cback drops what does not concern a link.
  if (p_msg == nullptr || p_data != nullptr) bta_av_conn_cback(handle, bd_addr, event, p_data);
}

}  // namespace

/* ---- Block queries ---- */

bool bta_av_is_scb_opening(const tBTA_AV_SCB *p_scb) {
  // Null counts as no, here and in the queries below, so an empty slot of bta_av_cb.p_scb can be
  // passed as it is.
  return p_scb != nullptr && p_scb->state == BTA_AV_OPENING_SST;
}
bool bta_av_is_scb_incoming(const tBTA_AV_SCB *p_scb) {
  return p_scb != nullptr && p_scb->state == BTA_AV_INCOMING_SST;
}
bool bta_av_is_scb_init(const tBTA_AV_SCB *p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_SCB_INIT_ST; }
bool bta_av_is_rcfg_sst(const tBTA_AV_SCB *p_scb) { return p_scb != nullptr && p_scb->state == BTA_AV_RCFG_SST; }
// Sets the state outside the table: no action runs, so nothing the block holds is released by
// this. The change is published, as after a transition.
void bta_av_set_scb_sst_init(tBTA_AV_SCB *p_scb) {
  if (p_scb == nullptr) return;
  p_scb->state = BTA_AV_SCB_INIT_ST;
  bta_av_publish_scb(p_scb);
}
void bta_av_set_scb_sst_incoming(tBTA_AV_SCB *p_scb) {
  if (p_scb == nullptr) return;
  p_scb->state = BTA_AV_INCOMING_SST;
  bta_av_publish_scb(p_scb);
}

// Picks the first end point of the wanted type whose codec is the block's current one, so
// codec_type must be set before. An av_handle of 0 marks an unused place, and 0 is also the answer
// when none fits.
uint8_t bta_av_get_scb_handle(const tBTA_AV_SCB *p_scb, uint8_t tsep) {
  for (const tBTA_AV_SEP &sep : p_scb->seps)
    if (sep.av_handle != 0 && sep.tsep == tsep && sep.codec_type == p_scb->codec_type) return sep.av_handle;
  return 0;
}

// The answer 3 means that no end point has this handle; handle 0 gets it too, as unused places are
// skipped.
uint8_t bta_av_get_scb_sep_type(const tBTA_AV_SCB *p_scb, uint8_t avdt_handle) {
  for (const tBTA_AV_SEP &sep : p_scb->seps)
    if (sep.av_handle != 0 && sep.av_handle == avdt_handle) return sep.tsep;
  return 3;
}

// Makes the end point with this handle the current one. sep_idx and avdt_handle change together,
// because bta_av_stream_data_cback finds the block by one and the end point by the other. With an
// unknown handle or a different codec, both keep their old values.
void bta_av_adjust_seps_idx(tBTA_AV_SCB *p_scb, uint8_t avdt_handle) {
  for (uint8_t i = 0; i < BTA_AV_MAX_SEPS; ++i) {
    const tBTA_AV_SEP &sep = p_scb->seps[i];
    if (sep.av_handle != 0 && sep.av_handle == avdt_handle && sep.codec_type == p_scb->codec_type) {
      p_scb->sep_idx = i;
      p_scb->avdt_handle = avdt_handle;
      return;
    }
  }
}

// Has to be called while p_cap still holds the buffer given to the request, as that pointer is
// what the later check compares.
void bta_av_note_getcap_sent(tBTA_AV_SCB *p_scb) { g_cap_sent[p_scb->hdi] = p_scb->p_cap; }

// True from bta_av_note_getcap_sent until the confirmation clears the entry, as long as the block
// holds the same buffer. Ask before bta_av_orphan_cap, which sets p_cap to null and so makes this
// false.
bool bta_av_getcap_in_flight(const tBTA_AV_SCB *p_scb) {
  return p_scb->p_cap != nullptr && g_cap_sent[p_scb->hdi] == p_scb->p_cap;
}

// Leaves the buffer to the running request; bta_av_proc_stream_evt frees it when the confirmation
// comes. p_cap becomes null so that the block does not free it as well.
void bta_av_orphan_cap(tBTA_AV_SCB *p_scb) {
  if (g_cap_orphan[p_scb->hdi] != nullptr) GKI_freebuf(g_cap_orphan[p_scb->hdi]);
  g_cap_orphan[p_scb->hdi] = p_scb->p_cap;
  p_scb->p_cap = nullptr;
}

// Frees the buffers without waiting for their confirmations, so AVDTP must be finished with them
// by then.
void bta_av_free_orphaned_caps(void) {
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    if (g_cap_orphan[i] != nullptr) GKI_freebuf(g_cap_orphan[i]);
    g_cap_orphan[i] = nullptr;
    g_cap_sent[i] = nullptr;
  }
}

/* ---- Dispatch ---- */

void bta_av_ssm_execute(tBTA_AV_SCB *p_scb, uint16_t event, tBTA_AV_DATA *p_data) {
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("AV channel not registered");
    APPL_TRACE_ERROR("AV event=0x%x(%s)", event, bta_av_evt_code(event));
    return;
  }
  // The event is about to index the table, so one outside its rows stops here and changes nothing.
  if (event < BTA_AV_FIRST_SSM_EVT || event > BTA_AV_SDP_NO_RECORD_EVT) return;
  // The peer may configure an end point of the other block than the one
  // marked when its signalling channel came.
  if (event == BTA_AV_STR_CONFIG_IND_EVT && p_scb->state == BTA_AV_SCB_INIT_ST) {
    // If another block is INCOMING, it goes back to INIT and this one takes its place, so the
    // lookup below finds CONFIG_IND. If none is, this block stays in INIT, where the table answers
    // with SETCONFIG_REJ.
    for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
      if (p_other != nullptr && p_other->state == BTA_AV_INCOMING_SST) {
        p_other->state = BTA_AV_SCB_INIT_ST;
        p_other->coll_mask = 0;
        bta_av_publish_scb(p_other);
        bta_av_set_scb_sst_incoming(p_scb);
        break;
      }
    }
  }
  APPL_TRACE_DEBUG("AV Sevent(0x%x)=0x%x(%s) state=%d(%s)", p_scb->hndl, event, bta_av_evt_code(event), p_scb->state,
                   bta_av_sst_code(p_scb->state));
  // The row is the event's distance from the first one, so API_OPEN is row 0. A state beyond the
  // six columns is treated as column 0, INIT.
  const Cell &cell = bta_av_sst_tbl[event - BTA_AV_FIRST_SSM_EVT][p_scb->state < kNumStates ? p_scb->state : 0];
  // The state changes before the actions run. An action that queries it or runs another event
  // therefore starts from the new state, and a state set by an action is not overwritten
  // afterwards.
  p_scb->state = cell.next;
  bta_av_publish_scb(p_scb);
  // Both actions get the same p_data, so the first must leave it usable for the second:
  // STR_WRITE_CFM in OPEN runs CLR_CONG and then DATA_PATH with one message.
  if (cell.act1 != kIgnore) {
    (*p_scb->p_act_tbl[cell.act1])(p_scb, p_data);
    if (cell.act2 != kIgnore) (*p_scb->p_act_tbl[cell.act2])(p_scb, p_data);
  }
}

/* ---- AVDTP's callbacks ---- */

void bta_av_stream0_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  // AVDTP's arguments carry no stream index, so each stream has an entry of its own that adds it:
  // 0 here, 1 below.
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 0);
}
void bta_av_stream1_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  bta_av_proc_stream_evt(handle, bd_addr, event, p_data, 1);
}

// Finds the block whose current end point has this handle and, if that is a sink with a data
// callback, hands the packet to it. The packet is freed here in every case, so the callback must
// copy what it wants to keep and must not free it.
void bta_av_stream_data_cback(uint8_t handle, BT_HDR *p_pkt, uint32_t, uint8_t) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || p_scb->avdt_handle != handle || p_scb->sep_idx >= BTA_AV_MAX_SEPS) continue;
    const tBTA_AV_SEP &sep = p_scb->seps[p_scb->sep_idx];
    if (sep.tsep != AVDT_TSEP_SNK) break;
    if (sep.p_app_data_cback != nullptr) {
      p_pkt->event = BTA_AV_MEDIA_DATA_EVT;
      sep.p_app_data_cback(BTA_AV_MEDIA_DATA_EVT, p_pkt, p_scb->peer_addr);
    }
    break;
  }
  GKI_freebuf(p_pkt);
}
