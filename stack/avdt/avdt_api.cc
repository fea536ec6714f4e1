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

tAVDT_CB avdt_cb = [] {
  tAVDT_CB cb{};
  cb.trace_level = BT_TRACE_LEVEL_WARNING;
  return cb;
}();

namespace {

// The peer's signalling channel, allocated when new; none when both are
// taken.
tAVDT_CCB *ccb_for(const BD_ADDR bd_addr) {
  tAVDT_CCB *p_ccb = avdt_ccb_by_bd(bd_addr);
  return p_ccb != nullptr ? p_ccb : avdt_ccb_alloc(bd_addr);
}

uint16_t get_cap(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback, uint8_t sig) {
  if (seid < AVDT_SEID_MIN || seid > AVDT_SEID_MAX) {
    AVDT_TRACE_ERROR("seid: %d", seid);
    return AVDT_BAD_PARAMS;
  }
  if (bd_addr == nullptr || p_cfg == nullptr || p_cback == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CCB *p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  if (p_ccb->proc_busy) return AVDT_BUSY;
  tAVDT_CCB_EVT evt{};
  evt.getcap.single.seid = seid;
  evt.getcap.single.sig_id = sig;
  evt.getcap.p_cfg = p_cfg;
  evt.getcap.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

}  // namespace

void AVDT_Register(const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *p_cback) {
  L2CA_Register(AVDT_PSM, &avdt_l2c_appl);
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

void AVDT_Deregister(void) { L2CA_Deregister(AVDT_PSM); }

uint16_t AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *p_cs) {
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

uint16_t AVDT_RemoveStream(uint8_t handle) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_scb_event(p_scb, AVDT_SCB_API_REMOVE_EVT, nullptr);
  return AVDT_SUCCESS;
}

namespace {

// The first allocated sink end point.
tAVDT_SCB *first_sink() {
  for (tAVDT_SCB &scb : avdt_cb.scb)
    if (scb.allocated && scb.cs.tsep == AVDT_TSEP_SNK) return &scb;
  return nullptr;
}

// A stream that is configured on a signalling channel.
tAVDT_SCB *stream_on_ccb(uint8_t handle) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  return p_scb != nullptr && p_scb->p_ccb != nullptr ? p_scb : nullptr;
}

uint16_t post(uint8_t handle, uint8_t event, tAVDT_SCB_EVT *p_data) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_scb_event(p_scb, event, p_data);
  return AVDT_SUCCESS;
}

uint16_t multi_req(const uint8_t *p_handles, uint8_t num_handles, uint8_t event) {
  if (p_handles == nullptr || num_handles < 1 || num_handles > AVDT_NUM_SEPS) return AVDT_BAD_PARAMS;
  for (uint8_t i = 0; i < num_handles; ++i)
    if (avdt_scb_by_hdl(p_handles[i]) == nullptr) return AVDT_BAD_HANDLE;
  const tAVDT_SCB *p_last = avdt_scb_by_hdl(p_handles[num_handles - 1]);
  if (p_last->p_ccb == nullptr) return AVDT_BAD_HANDLE;
  tAVDT_CCB_EVT evt{};
  memcpy(evt.msg.multi.seid_list, p_handles, num_handles);
  evt.msg.multi.num_seps = num_handles;
  avdt_ccb_event(p_last->p_ccb, event, &evt);
  return AVDT_SUCCESS;
}

}  // namespace

void AVDT_SINK_Activate(void) {
  if (tAVDT_SCB *p_scb = first_sink()) {
    AVDT_TRACE_DEBUG("AVDT_SINK_Activate found scb");
    p_scb->sink_activated = true;
    p_scb->in_use = false;
  }
}

void AVDT_SINK_Deactivate(void) {
  if (tAVDT_SCB *p_scb = first_sink()) {
    AVDT_TRACE_DEBUG("AVDT_SINK_Deactivate, found scb");
    p_scb->sink_activated = false;
    p_scb->in_use = true;
  }
}

uint16_t AVDT_OpenReq(uint8_t handle, const BD_ADDR bd_addr, uint8_t seid, const tAVDT_CFG *p_cfg) {
  if (seid < AVDT_SEID_MIN || seid > AVDT_SEID_MAX || bd_addr == nullptr || p_cfg == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  tAVDT_CCB *p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  tAVDT_SCB_EVT evt{};
  evt.msg.config_cmd.hdr.seid = seid;
  evt.msg.config_cmd.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  evt.msg.config_cmd.int_seid = handle;
  evt.msg.config_cmd.p_cfg = const_cast<tAVDT_CFG *>(p_cfg);
  avdt_scb_event(p_scb, AVDT_SCB_API_SETCONFIG_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_ConfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr || p_scb->p_ccb == nullptr || !p_scb->in_use) return AVDT_BAD_HANDLE;
  tAVDT_SCB_EVT evt{};
  evt.msg.hdr.err_code = error_code;
  evt.msg.hdr.err_param = category;
  evt.msg.hdr.label = label;
  evt.msg.hdr.ccb_idx = avdt_ccb_to_idx(p_scb->p_ccb);
  avdt_scb_event(p_scb, error_code == 0 ? AVDT_SCB_API_SETCONFIG_RSP_EVT : AVDT_SCB_API_SETCONFIG_REJ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_StartReq(const uint8_t *p_handles, uint8_t num_handles) {
  return multi_req(p_handles, num_handles, AVDT_CCB_API_START_REQ_EVT);
}

uint16_t AVDT_SuspendReq(const uint8_t *p_handles, uint8_t num_handles) {
  return multi_req(p_handles, num_handles, AVDT_CCB_API_SUSPEND_REQ_EVT);
}

uint16_t AVDT_CloseReq(uint8_t handle) { return post(handle, AVDT_SCB_API_CLOSE_REQ_EVT, nullptr); }

uint16_t AVDT_ReconfigReq(uint8_t handle, const tAVDT_CFG *p_cfg) {
  if (p_cfg == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CFG cfg = *p_cfg;
  cfg.psc_mask = 0;  // only codec and content protection go
  tAVDT_SCB_EVT evt{};
  evt.msg.reconfig_cmd.p_cfg = &cfg;
  return post(handle, AVDT_SCB_API_RECONFIG_REQ_EVT, &evt);
}

uint16_t AVDT_ReconfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  tAVDT_SCB_EVT evt{};
  evt.msg.hdr.err_code = error_code;
  evt.msg.hdr.err_param = category;
  evt.msg.hdr.label = label;
  return post(handle, AVDT_SCB_API_RECONFIG_RSP_EVT, &evt);
}

uint16_t AVDT_SecurityReq(uint8_t handle, const uint8_t *p_data, uint16_t len) {
  if (p_data == nullptr && len != 0) return AVDT_BAD_PARAMS;
  tAVDT_SCB_EVT evt{};
  evt.msg.security_cmd.p_data = const_cast<uint8_t *>(p_data);
  evt.msg.security_cmd.len = len;
  return post(handle, AVDT_SCB_API_SECURITY_REQ_EVT, &evt);
}

uint16_t AVDT_SecurityRsp(uint8_t handle, uint8_t label, uint8_t error_code, const uint8_t *p_data, uint16_t len) {
  if (p_data == nullptr && len != 0) return AVDT_BAD_PARAMS;
  tAVDT_SCB_EVT evt{};
  evt.msg.security_rsp.hdr.err_code = error_code;
  evt.msg.security_rsp.hdr.label = label;
  evt.msg.security_rsp.p_data = const_cast<uint8_t *>(p_data);
  evt.msg.security_rsp.len = len;
  return post(handle, AVDT_SCB_API_SECURITY_RSP_EVT, &evt);
}

uint16_t AVDT_DelayReport(uint8_t handle, uint8_t seid, uint16_t delay) {
  tAVDT_SCB_EVT evt{};
  evt.msg.delay_rpt_cmd.hdr.seid = seid;
  evt.msg.delay_rpt_cmd.delay = delay;
  return post(handle, AVDT_SCB_API_DELAY_RPT_REQ_EVT, &evt);
}

uint16_t AVDT_WriteReqOpt(uint8_t handle, BT_HDR *p_pkt, uint32_t time_stamp, uint8_t m_pt, uint8_t opt) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return AVDT_BAD_HANDLE;
  }
  if (p_pkt == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_SCB_EVT evt{};
  evt.apiwrite.p_buf = p_pkt;
  evt.apiwrite.time_stamp = time_stamp;
  evt.apiwrite.m_pt = m_pt;
  evt.apiwrite.opt = opt;
  GKI_init_q(&evt.apiwrite.frag_q);
  avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &evt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_WriteReq(uint8_t handle, BT_HDR *p_pkt, uint32_t time_stamp, uint8_t m_pt) {
  return AVDT_WriteReqOpt(handle, p_pkt, time_stamp, m_pt, 0);
}

uint16_t AVDT_WriteDataReq(uint8_t handle, uint8_t *p_data, uint32_t data_len, uint32_t time_stamp, uint8_t m_pt,
                           uint8_t marker) {
  uint16_t result = AVDT_SUCCESS;
  tAVDT_SCB *p_scb = nullptr;
  do {
    if (data_len >= 65524 || (p_data == nullptr && data_len != 0)) {
      result = AVDT_BAD_PARAMS;
      break;
    }
    p_scb = avdt_scb_by_hdl(handle);
    if (p_scb == nullptr) {
      result = AVDT_BAD_HANDLE;
      break;
    }
    if (p_scb->p_pkt != nullptr || p_scb->p_ccb == nullptr || !GKI_queue_is_empty(&p_scb->frag_q) ||
        p_scb->frag_off != 0 || p_scb->curr_cfg.mux_tsid_media == 0) {
      result = AVDT_ERR_BAD_STATE;
      AVDT_TRACE_WARNING("p_scb->p_pkt=%x, p_scb->p_ccb=%x, IsQueueEmpty=%x, p_scb->frag_off=%x",
                         p_scb->p_pkt != nullptr, p_scb->p_ccb != nullptr, GKI_queue_is_empty(&p_scb->frag_q),
                         p_scb->frag_off);
      break;
    }
    const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
    const uint16_t lcid = p_tbl != nullptr ? p_tbl->lcid : 0;
    const uint16_t num_q = L2CA_FlushChannel(lcid, 0);
    AVDT_TRACE_DEBUG("num_q=%d lcid=%d", num_q, lcid);
    tAVDT_SCB_EVT evt{};
    GKI_init_q(&evt.apiwrite.frag_q);
    uint32_t left = data_len;
    uint8_t *p_next = p_data;
    avdt_scb_queue_frags(p_scb, &p_next, &left, &evt.apiwrite.frag_q, 15 - (num_q < 15 ? num_q : 15));
    if (GKI_queue_is_empty(&evt.apiwrite.frag_q)) {
      AVDT_TRACE_WARNING("AVDT_WriteDataReq out of GKI buffers");
      result = AVDT_ERR_RESOURCE;
      break;
    }
    p_scb->frag_off = left;
    p_scb->p_next_frag = left != 0 ? p_next : nullptr;
    evt.apiwrite.time_stamp = time_stamp;
    evt.apiwrite.m_pt = static_cast<uint8_t>(m_pt | marker << 7);
    avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &evt);
  } while (false);
  if (result != AVDT_SUCCESS) AVDT_TRACE_WARNING("*** AVDT_WriteDataReq failed result=%d", result);
  return result;
}

uint16_t AVDT_SetMediaBuf(uint8_t handle, uint8_t *p_buf, uint32_t buf_len) {
  tAVDT_SCB *p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  if (p_buf != nullptr && p_scb->cs.p_media_cback == nullptr) return AVDT_NO_RESOURCES;
  p_scb->p_media_buf = p_buf;
  p_scb->media_buf_len = p_buf != nullptr ? buf_len : 0;
  return AVDT_SUCCESS;
}

uint16_t AVDT_SendReport(uint8_t handle, uint8_t type, const tAVDT_REPORT_DATA *p_data) {
  tAVDT_SCB *p_scb = stream_on_ccb(handle);
  if (p_scb == nullptr || p_data == nullptr) return AVDT_BAD_PARAMS;
  const bool allowed = (type == AVDT_RTCP_PT_SR && p_scb->cs.tsep == AVDT_TSEP_SRC) ||
                       (type == AVDT_RTCP_PT_RR && p_scb->cs.tsep == AVDT_TSEP_SNK) || type == AVDT_RTCP_PT_SDES;
  if (!allowed) return AVDT_BAD_PARAMS;
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_OPEN) return AVDT_NO_RESOURCES;
  constexpr uint16_t kOffset = L2CAP_MIN_OFFSET;
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + kOffset + 12 + 256 + 4));
  if (p_pkt == nullptr) return AVDT_NO_RESOURCES;
  uint8_t *const p_start = p_pkt->data + kOffset;
  uint8_t *p = p_start;
  auto put32 = [&p](uint32_t v) {
    *p++ = static_cast<uint8_t>(v >> 24);
    *p++ = static_cast<uint8_t>(v >> 16);
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  *p++ = type == AVDT_RTCP_PT_SR ? 0x80 : 0x81;  // version 2, one block or item for the others
  *p++ = type;
  p += 2;  // length, below
  put32(avdt_scb_gen_ssrc(p_scb));
  switch (type) {
    case AVDT_RTCP_PT_SR:
      put32(p_data->sr.ntp_sec);
      put32(p_data->sr.ntp_frac);
      put32(p_data->sr.rtp_time);
      put32(p_data->sr.pkt_count);
      put32(p_data->sr.octet_count);
      break;
    case AVDT_RTCP_PT_RR:
      put32(static_cast<uint32_t>(p_data->rr.frag_lost) << 24 | (p_data->rr.packet_lost & 0xFFFFFF));
      put32(p_data->rr.seq_num_rcvd);
      put32(p_data->rr.jitter);
      put32(p_data->rr.lsr);
      put32(p_data->rr.dlsr);
      break;
    default: {
      const uint8_t len = p_data->cname.p_text != nullptr ? p_data->cname.len : 0;
      *p++ = AVDT_RTCP_SDES_CNAME;
      *p++ = len;
      if (len != 0) memcpy(p, p_data->cname.p_text, len);
      p += len;
      *p++ = 0;  // end of the item list
      while ((p - p_start) % 4 != 0) *p++ = 0;
      break;
    }
  }
  const uint16_t total = static_cast<uint16_t>(p - p_start);
  p_start[2] = static_cast<uint8_t>((total / 4 - 1) >> 8);
  p_start[3] = static_cast<uint8_t>(total / 4 - 1);
  p_pkt->event = 0;
  p_pkt->layer_specific = 0;
  p_pkt->offset = kOffset;
  p_pkt->len = total;
  avdt_ad_write_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_pkt);
  return AVDT_SUCCESS;
}

uint16_t AVDT_GetL2CapChannel(uint8_t handle) {
  const tAVDT_SCB *p_scb = stream_on_ccb(handle);
  if (p_scb == nullptr) return 0;
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  return p_tbl != nullptr ? p_tbl->lcid : 0;
}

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
      avdt_scb_event(reinterpret_cast<tAVDT_SCB *>(p_tle->param), AVDT_SCB_TC_TOUT_EVT, nullptr);
      return;
    default:
      return;
  }
  auto *p_ccb = reinterpret_cast<tAVDT_CCB *>(p_tle->param);
  if (p_ccb != nullptr && p_ccb->allocated) avdt_ccb_event(p_ccb, event, &data);
}
