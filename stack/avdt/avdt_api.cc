// AVDTP's interface: registration, stream end points, and the procedures
// a signalling channel serves; each call checks its arguments, finds or
// allocates the channel, and posts one event to its state machine. Also
// the expiry of AVDTP's timers and the trace level.
#include <string.h>

#include <initializer_list>

#include "avdt_api.h"
#include "avdt_int.h"
#include "btm_api.h"
#include "btu.h"

// Set during static initialisation, so the trace level is already in force before AVDT_Register
// runs.
tAVDT_CB avdt_cb = [] {
  tAVDT_CB cb{};
  cb.trace_level = BT_TRACE_LEVEL_WARNING;
  return cb;
}();

namespace {

// The peer's signalling channel, allocated when new; none when both are
// taken.
tAVDT_CCB *ccb_for(const BD_ADDR bd_addr) {
  // Callers must rule out a null bd_addr first: the lookup tolerates it, but avdt_ccb_alloc copies
  // from it.
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(bd_addr);
  return p_ccb != nullptr ? p_ccb : avdt_ccb_alloc(bd_addr);
}

// Serves both capability requests, which differ only in the signal id. Success means that the
// event was posted, not that the peer has answered.
uint16_t get_cap(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback, uint8_t sig) {
  if (seid < AVDT_SEID_MIN || seid > AVDT_SEID_MAX) {
    AVDT_TRACE_ERROR("seid: %d", seid);
    return AVDT_BAD_PARAMS;
  }
  if (bd_addr == nullptr || p_cfg == nullptr || p_cback == nullptr) return AVDT_BAD_PARAMS;
  // Comes after the argument checks, so a bad call does not use up a channel. From here on a new
  // peer holds a ccb.
  tAVDT_CCB *p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  if (p_ccb->proc_busy) return AVDT_BUSY;
  tAVDT_CCB_EVT evt{};
  evt.getcap.single.seid = seid;
  evt.getcap.single.sig_id = sig;
  // The event carries the caller's own pointer, not a copy of the configuration, so the buffer
  // must outlive this call.
  evt.getcap.p_cfg = p_cfg;
  evt.getcap.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

}  // namespace

// Must come before the other calls: it resets the stream, signalling and transport channel tables,
// so a repeated call drops what they held. The registration data is copied, and its ctrl_mtu later
// becomes the local MTU of signalling channels in avdt_ad_open_req.
void AVDT_Register(const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *p_cback) {
  L2CA_Register(AVDT_PSM, &avdt_l2c_appl);
  // The caller's security mask applies to the signalling channel alone, once as originator and
  // once as acceptor. The media and reporting channels below get mask 0.
  BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_AVDTP, p_reg->sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, AVDT_CHAN_SIG);
  BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_AVDTP, p_reg->sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, AVDT_CHAN_SIG);
  for (uint8_t chan : {AVDT_CHAN_MEDIA, AVDT_CHAN_REPORT}) {
    BTM_SetSecurityLevel(true, "", BTM_SEC_SERVICE_AVDTP_NOSEC, 0, AVDT_PSM, BTM_SEC_PROTO_AVDT, chan);
    BTM_SetSecurityLevel(false, "", BTM_SEC_SERVICE_AVDTP_NOSEC, 0, AVDT_PSM, BTM_SEC_PROTO_AVDT, chan);
  }
  avdt_scb_init();
  avdt_ccb_init();
  avdt_ad_init();
  avdt_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  avdt_cb.rcb = *p_reg;
  avdt_cb.p_conn_cback = p_cback;
}

// Withdraws only the L2CAP registration; the tables keep their contents until AVDT_Register resets
// them.
void AVDT_Deregister(void) { L2CA_Deregister(AVDT_PSM); }

uint16_t AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *p_cs) {
  // A single bit outside the four listed ones is enough to refuse the stream. The handle is
  // written only on success.
  if (p_handle == nullptr || p_cs == nullptr || p_cs->p_ctrl_cback == nullptr ||
      (p_cs->cfg.psc_mask & ~(AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX | AVDT_PSC_DELAY_RPT)))
    return AVDT_BAD_PARAMS;
  tAVDT_SCB *p_scb = avdt_scb_alloc(p_cs);
  if (p_scb == nullptr) return AVDT_NO_RESOURCES;
  *p_handle = avdt_scb_to_hdl(p_scb);
  return AVDT_SUCCESS;
}

uint16_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, tAVDT_CTRL_CBACK *p_cback) {
  if (bd_addr == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(bd_addr);
  // An unknown peer gets a new ccb, which starts opening. A known one is accepted only once its
  // link is up; the OPEN row for this event then runs SET_CONN and LL_OPENED without opening
  // another channel.
  if (p_ccb == nullptr) {
    p_ccb = avdt_ccb_alloc(bd_addr);
    if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  } else if (!p_ccb->ll_opened) {
    AVDT_TRACE_ERROR("AVDT_ConnectReq: CCB LL is in the middle of opening");
    return AVDT_BUSY;
  }
  tAVDT_CCB_EVT evt{};
  evt.connect.p_cback = p_cback;
  evt.connect.sec_mask = sec_mask;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_CONNECT_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_DisconnectReq(const BD_ADDR bd_addr, tAVDT_CTRL_CBACK *p_cback) {
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(bd_addr);
  // Covers a null address as well, for which avdt_ccb_by_bd also returns null.
  if (p_ccb == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CCB_EVT evt{};
  evt.disconnect.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCONNECT_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_DiscoverReq(const BD_ADDR bd_addr, tAVDT_SEP_INFO *p_sep_info, uint8_t max_seps,
                          tAVDT_CTRL_CBACK *p_cback) {
  if (bd_addr == nullptr || p_sep_info == nullptr || max_seps == 0 || p_cback == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CCB *p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  if (p_ccb->proc_busy) return AVDT_BUSY;
  tAVDT_CCB_EVT evt{};
  evt.discover.p_sep_info = p_sep_info;
  // The capacity of the caller's array travels in num_seps, and the array itself is passed by
  // pointer, so it must outlive this call.
  evt.discover.num_seps = max_seps;
  evt.discover.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCOVER_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback) {
  return get_cap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GETCAP);
}

uint16_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback) {
  return get_cap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GET_ALLCAP);
}

// The stream's own signalling channel comes first, and the address is used only when the handle
// leads to none. Returns 0 without a channel, and also for an entry that has no L2CAP id yet.
uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr) {
  const tAVDT_CCB *p_ccb = nullptr;
  if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle)) p_ccb = p_scb->p_ccb;
  if (p_ccb == nullptr) p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) return 0;
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, p_ccb, nullptr);
  return p_tbl != nullptr ? p_tbl->lcid : 0;
}

uint8_t AVDT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&avdt_cb.trace_level, new_level); }

// Types 61 to 63 belong to a signalling channel, 64 to a stream.
void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  tAVDT_CCB_EVT data{};
  data.err_code = AVDT_ERR_TIMEOUT;
  uint8_t event;
  switch (p_tle->event) {
    case BTU_TTYPE_AVDT_CCB_RET:
      event = AVDT_CCB_RET_TOUT_EVT;
      break;
    case BTU_TTYPE_AVDT_CCB_RSP:
      event = AVDT_CCB_RSP_TOUT_EVT;
      break;
    case BTU_TTYPE_AVDT_CCB_IDLE:
      event = AVDT_CCB_IDLE_TOUT_EVT;
      break;
    case BTU_TTYPE_AVDT_SCB_TC:
      // This timer's param is a stream, so it must be handled here and not reach the cast to a ccb
      // below.
      avdt_scb_event(reinterpret_cast<tAVDT_SCB *>(p_tle->param), AVDT_SCB_TC_TOUT_EVT, nullptr);
      return;
    default:
      return;
  }
  auto *p_ccb = reinterpret_cast<tAVDT_CCB *>(p_tle->param);
  // avdt_ccb_alloc stored the ccb's address in param. The allocated test drops an expiry that
  // arrives after the ccb was released.
  if (p_ccb != nullptr && p_ccb->allocated) avdt_ccb_event(p_ccb, event, &data);
}
