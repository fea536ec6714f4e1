// The A/V manager: the control block, the module's message handler with its
// dispatch by event range, the main state machine that carries the
// remote-control traffic, enable, registration of stream handles,
// deregistration, disable, the sink-service switch, the audio focus and the
// checks that keep two streams consistent. Stack task only.
#include <string.h>

#include "a2d_api.h"
#include "bta_ar_api.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "utl.h"

// Everything here works on this one control block: stream blocks by slot, registration and
// connection bit masks, remote-control channels and SDP handles. A message enters through
// bta_av_hdl_event, whose event number picks the main state machine, one stream's state machine or
// a handler in a table. Registration fills a slot and makes its end points, and the first one also
// brings up the shared protocols and records. Deregistration runs the other way and ends in
// bta_av_dereg_comp, which tears the shared parts down once both registration masks are zero.
// Enable has to come first, since it resets the block and stores the callback and features.
tBTA_AV_CB bta_av_cb;

namespace {

constexpr uint16_t kUuidSource = 0x110A;
constexpr uint16_t kUuidSink = 0x110B;
constexpr uint16_t kUuidTarget = 0x110C;
constexpr uint16_t kUuidController = 0x110E;
constexpr uint16_t kUuidVideoSink = 0x1303;
constexpr uint16_t kCodServiceRendering = 0x0400;  // sink
constexpr uint16_t kCodServiceCapturing = 0x0800;  // source
// The service class bit the first registration set, cleared when the last
// stream goes.
uint16_t g_cod_service = 0;
constexpr uint16_t kA2dpFeatures = 1;
constexpr char kSinkServiceName[] = "Advanced Audio Sink";
constexpr char kTargetServiceName[] = "AV Remote Control Target";
constexpr uint8_t kSecAuthorize = 0x01;  // not asked of AVCTP
constexpr uint8_t kPolicyRoleSwitch = 0x01;
constexpr uint8_t kAclPriorityNormal = 0;
constexpr uint8_t kAclPriorityHigh = 1;

// AVDTP's registration values.
constexpr uint8_t kAvdtRetTout = 15;
constexpr uint8_t kAvdtSigTout = 4;
constexpr uint8_t kAvdtIdleTout = 10;
constexpr uint16_t kFlushToInfinite = 0xFFFF;
constexpr uint8_t kReportChannel = 2;
// The commands not supported: reconfigure, and security unless protection is on.
constexpr uint16_t kNscWithProtect = AVDT_NSC_RECONFIG;
constexpr uint16_t kNscNoProtect = AVDT_NSC_RECONFIG | AVDT_NSC_SECURITY;

// Local end-point indexes a registration asks the call-outs for.
constexpr uint8_t kFirstSourceIndex = 0;
// The bounds are inclusive, so a source registration tries indexes 0 to 4 and a sink registration
// tries 5 and 6.
constexpr uint8_t kLastSourceIndex = 4;
constexpr uint8_t kFirstSinkIndex = 5;
constexpr uint8_t kLastSinkIndex = 6;

/* ---- Main state machine ---- */

enum MainAction : uint8_t {
  kDisable,
  kRcOpened,
  kRcRemoteCmd,
  kRcVendorCmd,
  kRcVendorRsp,
  kRcFreeRsp,
  kRcFreeMsg,
  kRcMetaRsp,
  kRcMsg,
  kRcClose,
  kMainIgnore,  // no action
};

void bta_av_disable(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data);

using tBTA_AV_ACTION = void (*)(tBTA_AV_CB *, tBTA_AV_DATA *);
// A cell's action value indexes this array directly, so the entries must stand in the order of
// MainAction. The assertion below compares only the counts and would not notice two swapped
// entries.
constexpr tBTA_AV_ACTION bta_av_action[] = {
    bta_av_disable,       bta_av_rc_opened,  bta_av_rc_remote_cmd, bta_av_rc_vendor_cmd, bta_av_rc_vendor_rsp,
    bta_av_rc_free_rsp,   bta_av_rc_free_msg, bta_av_rc_meta_rsp,  bta_av_rc_msg,        bta_av_rc_close,
};
static_assert(sizeof(bta_av_action) / sizeof(bta_av_action[0]) == kMainIgnore);

struct MainCell {
  MainAction action;
  uint8_t next;
};

// The state values double as indexes into bta_av_st_tbl, and the zeroing in bta_av_api_enable
// relies on the initial state being 0.
constexpr uint8_t kInit = BTA_AV_INIT_ST;
constexpr uint8_t kOpen = BTA_AV_OPEN_ST;
constexpr size_t kNumMainEvents = BTA_AV_AVRC_NONE_EVT - BTA_AV_API_DISABLE_EVT + 1;

// One column per state, a row per event from "API_DISABLE" to "AVRC_NONE";
// every cell written out.
constexpr MainCell bta_av_st_init[kNumMainEvents] = {
    {kDisable, kInit},    {kMainIgnore, kInit}, {kMainIgnore, kInit}, {kMainIgnore, kInit}, {kRcFreeRsp, kInit},
    {kMainIgnore, kInit}, {kRcOpened, kOpen},   {kRcFreeMsg, kInit},  {kMainIgnore, kInit},
};
// Closing a remote-control channel leaves the state open. Only the last row, "AVRC_NONE", leads
// back to the initial state without running an action, so a close while other channels remain does
// not cut them off.
constexpr MainCell bta_av_st_open[kNumMainEvents] = {
    {kDisable, kInit},  {kRcRemoteCmd, kOpen}, {kRcVendorCmd, kOpen}, {kRcVendorRsp, kOpen}, {kRcMetaRsp, kOpen},
    {kRcClose, kOpen},  {kRcOpened, kOpen},    {kRcMsg, kOpen},       {kMainIgnore, kInit},
};
// The order follows the state values: initial first, open second. A new state needs its column
// here and a wider bound in bta_av_sm_execute.
constexpr const MainCell *bta_av_st_tbl[] = {bta_av_st_init, bta_av_st_open};

const char *bta_av_st_code(uint8_t state) { return state == kInit ? "INIT" : state == kOpen ? "OPEN" : "unknown"; }

/* ---- Handlers outside the state machines ---- */

void bta_av_api_enable(tBTA_AV_DATA *p_data);
void bta_av_api_register(tBTA_AV_DATA *p_data);
void bta_av_api_deregister(tBTA_AV_DATA *p_data);
void bta_av_ci_data(tBTA_AV_DATA *p_data);
void bta_av_api_sink_enable(tBTA_AV_DATA *p_data);
// An empty handler that keeps the table below without gaps, so its event is accepted and does
// nothing.
void bta_av_rpc_conn(tBTA_AV_DATA *) {}
void bta_av_api_focus(tBTA_AV_DATA *p_data);
void bta_av_api_to_ssm(tBTA_AV_DATA *p_data);

using tBTA_AV_NSM_ACT = void (*)(tBTA_AV_DATA *);
// Indexed by the event's distance from BTA_AV_FIRST_NSM_EVT, so the order must match the event
// numbers. The assertion proves the length only, not the order. The last two events share one
// handler, which tells them apart by the event number in the message.
constexpr tBTA_AV_NSM_ACT bta_av_nsm_act[] = {
    bta_av_api_enable,       bta_av_api_register,      bta_av_api_deregister,   bta_av_api_disconnect,
    bta_av_ci_data,          bta_av_sig_chg,           bta_av_sig_timer,        bta_av_rc_disc_done,
    bta_av_rc_closed,        bta_av_rc_browse_opened,  bta_av_rc_browse_closed, bta_av_conn_chg,
    bta_av_dereg_comp,       bta_av_api_sink_enable,   bta_av_rpc_conn,         bta_av_api_focus,
    bta_av_api_to_ssm,       bta_av_api_to_ssm,
};
static_assert(sizeof(bta_av_nsm_act) / sizeof(bta_av_nsm_act[0]) == BTA_AV_LAST_EVT - BTA_AV_FIRST_NSM_EVT + 1);

tBTA_AV_SCB *const *scb_slot(uint8_t index) { return &bta_av_cb.p_scb[index]; }

// Before an enable has stored a callback there is nobody to tell, and the event is dropped.
void report(tBTA_AV_EVT event, tBTA_AV *p_data) {
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p_data);
}

void bta_av_api_enable(tBTA_AV_DATA *p_data) {
  // An enable over an enabled layer first releases what it registered, which
  // the zeroing below would otherwise lose (blocks, records, protocols).
  for (uint8_t hdi = 0; hdi < BTA_AV_NUM_STRS; ++hdi) bta_av_release_scb(hdi);
  // This also clears the registration masks, so the next registration counts as the first and sets
  // up the shared protocols again.
  memset(&bta_av_cb, 0, sizeof(bta_av_cb));
  // The none value is written out for each channel because the zeroing does not stand in for it.
  for (tBTA_AV_RCB &rcb : bta_av_cb.rcb) rcb.handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.p_cback = p_data->api_enable.p_cback;
  bta_av_cb.features = p_data->api_enable.features;
  bta_av_cb.sec_mask = p_data->api_enable.sec_mask;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
  // The feature bit is negative: SCO changes are followed unless it is set.
  if ((bta_av_cb.features & BTA_AV_FEAT_NO_SCO_SSPD) == 0) bta_sys_sco_register(bta_av_sco_chg_cback);
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  event.enable.features = bta_av_cb.features;
  report(BTA_AV_ENABLE_EVT, &event);
}

// A zeroed stream block in the first free slot, or null.
tBTA_AV_SCB *bta_av_alloc_scb(tBTA_AV_CHNL chnl) {
  if (chnl == BTA_AV_CHNL_VIDEO) {
    APPL_TRACE_ERROR("Video streaming not supported");
    return nullptr;
  }
  if (chnl != BTA_AV_CHNL_AUDIO) {
    APPL_TRACE_ERROR("bad channel: %d", chnl);
    return nullptr;
  }
  for (uint8_t xx = 0; xx < BTA_AV_NUM_STRS; ++xx) {
    if (*scb_slot(xx) != nullptr) continue;
    auto *p_scb = static_cast<tBTA_AV_SCB *>(GKI_getbuf(sizeof(tBTA_AV_SCB)));
    if (p_scb == nullptr) {
      APPL_TRACE_ERROR("bta_av_alloc_scb");
      return nullptr;
    }
    memset(p_scb, 0, sizeof(*p_scb));
    p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
    p_scb->chnl = chnl;
    p_scb->hdi = xx;
    // The handle joins the channel with the slot number plus one, so slot 0 gets low bits 1 and
    // slot 1 gets 2. Low bits of 0 thus never name a stream, and bta_av_hndl_to_scb undoes the
    // step by masking and subtracting one.
    p_scb->hndl = static_cast<tBTA_AV_HNDL>(chnl | (xx + 1));
    // The same callback serves every stream; it finds the owner by comparing timer addresses.
    p_scb->timer.p_cback = bta_av_timer_cback;
    bta_av_cb.p_scb[xx] = p_scb;
    return p_scb;
  }
  return nullptr;
}

void set_service_class(uint16_t service, uint8_t cmd) {
  tBTA_UTL_COD cod;
  // Only the service bits are filled in, and the command decides whether they are set or cleared.
  memset(&cod, 0, sizeof(cod));
  cod.service = service;
  utl_set_device_class(&cod, cmd);
}

void bta_av_api_register(tBTA_AV_DATA *p_data) {
  const tBTA_AV_API_REG &reg = p_data->api_reg;
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  event.registr.chnl = static_cast<tBTA_AV_CHNL>(reg.hdr.layer_specific);
  event.registr.app_id = reg.app_id;
  // Failure is the starting value, so a registration that gets no block still produces a report,
  // with this status.
  event.registr.status = BTA_AV_FAIL_RESOURCES;

  tBTA_AV_SCB *p_scb = bta_av_alloc_scb(event.registr.chnl);
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("failed to alloc SCB");
  } else {
    event.registr.hndl = p_scb->hndl;
    p_scb->app_id = reg.app_id;
    event.registr.status = BTA_AV_SUCCESS;
    // Taken before this stream's bit enters reg_audio. Setting the bit any earlier would make the
    // first registration look like a later one and skip the AVDTP set-up.
    const bool first = bta_av_cb.reg_audio == 0 && bta_av_cb.reg_video == 0;
    if (first) {
      tAVDT_REG avdt_reg;
      memset(&avdt_reg, 0, sizeof(avdt_reg));
      avdt_reg.ctrl_mtu = p_bta_av_cfg->sig_mtu;
      avdt_reg.ret_tout = kAvdtRetTout;
      avdt_reg.sig_tout = kAvdtSigTout;
      avdt_reg.idle_tout = kAvdtIdleTout;
      avdt_reg.sec_mask = bta_av_cb.sec_mask;
      bta_ar_reg_avdt(&avdt_reg, bta_av_conn_cback, BTA_ID_AV);
      bta_sys_role_chg_register(bta_av_sys_rs_cback);
      if (bta_av_cb.features & BTA_AV_FEAT_RCTG) {
        bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu,
                        static_cast<uint8_t>(bta_av_cb.sec_mask & ~kSecAuthorize), BTA_ID_AV);
        bta_ar_reg_avrc(kUuidTarget, kTargetServiceName, nullptr, p_bta_av_cfg->avrc_tg_cat, BTA_ID_AV);
      }
      // Any service other than the source UUID counts as rendering. The bit is kept so that the
      // last deregistration clears exactly what was set here.
      g_cod_service = reg.service_uuid == kUuidSource ? kCodServiceCapturing : kCodServiceRendering;
      set_service_class(g_cod_service, BTA_UTL_SET_COD_SERVICE_CLASS);
    }

    tAVDT_CS cs;
    memset(&cs, 0, sizeof(cs));
    cs.cfg.psc_mask = AVDT_PSC_TRANS;
    if (bta_av_cb.features & BTA_AV_FEAT_REPORT) {
      cs.cfg.psc_mask |= AVDT_PSC_REPORT;
      cs.p_report_cback = bta_av_a2dp_report_cback;
      cs.cfg.mux_tsid_report = kReportChannel;
    }
    if (bta_av_cb.features & BTA_AV_FEAT_DELAY_RPT) cs.cfg.psc_mask |= AVDT_PSC_DELAY_RPT;
    // Each slot has its own control callback: slot 0 takes the first and any other slot the
    // second, so more than two slots would need more callbacks.
    cs.p_ctrl_cback = p_scb->hdi == 0 ? bta_av_stream0_cback : bta_av_stream1_cback;
    cs.mtu = p_bta_av_cfg->audio_mtu;
    cs.flush_to = kFlushToInfinite;
    cs.media_type = AVDT_MEDIA_AUDIO;
    // With protection on, only reconfigure is listed as unsupported; without it, security commands
    // are listed too.
    cs.nsc_mask = (bta_av_cb.features & BTA_AV_FEAT_PROTECT) ? kNscWithProtect : kNscNoProtect;
    APPL_TRACE_DEBUG("nsc_mask: 0x%x", cs.nsc_mask);
    p_scb->recfg_sup = true;
    p_scb->suspend_sup = true;
    p_scb->p_act_tbl = bta_av_a2d_action;
    p_scb->p_cos = &bta_av_a2d_cos;
    p_scb->media_type = AVDT_MEDIA_AUDIO;

    uint8_t index = kFirstSourceIndex;
    uint8_t last = kLastSourceIndex;
    cs.tsep = AVDT_TSEP_SRC;
    if (reg.service_uuid == kUuidSink) {
      cs.tsep = AVDT_TSEP_SNK;
      // Only a sink receives media, so a source's end points keep the null data callback left by
      // the zeroing.
      cs.p_data_cback = bta_av_stream_data_cback;
      index = kFirstSinkIndex;
      last = kLastSinkIndex;
    }
    for (tBTA_AV_SEP &sep : p_scb->seps) sep.av_handle = 0;
    // Copied before the loop, so the block holds the common service settings and none of the codec
    // data that the loop writes into cs for each end point.
    p_scb->cfg = cs.cfg;
    uint8_t slot = 0;
    // The slot advances only after an end point has been created, so the used entries stay packed
    // at the front. If index 1 is turned down, index 0 lands in slot 0 and index 2 in slot 1. The
    // second bound keeps the writes inside seps.
    for (; index <= last && slot < BTA_AV_MAX_SEPS; ++index) {
      uint8_t codec_type = 0;
      // The call-out writes the codec type, codec data and protection data for this index straight
      // into cs, and a false result means the index is skipped.
      if (!p_scb->p_cos->init(&codec_type, cs.cfg.codec_info, &cs.cfg.num_protect, cs.cfg.protect_info, index))
        continue;
      cs.cfg.num_codec = 1;  // the end point's one codec, which its capabilities carry
      uint8_t avdt_handle = 0;
      if (AVDT_CreateStream(&avdt_handle, &cs) != AVDT_SUCCESS) continue;
      tBTA_AV_SEP &sep = p_scb->seps[slot++];
      sep.av_handle = avdt_handle;
      sep.codec_type = codec_type;
      // The data has to be copied out here because the next pass reuses the same cs buffer.
      memcpy(sep.codec_info, cs.cfg.codec_info, AVDT_CODEC_SIZE);
      sep.tsep = cs.tsep;
      sep.p_app_data_cback = cs.tsep == AVDT_TSEP_SNK ? reg.p_app_data_cback : nullptr;
      APPL_TRACE_DEBUG(" %s add index[%d] codec_type [%d] av_handle [%d] tsep[%d]", __func__, index, codec_type,
                       avdt_handle, cs.tsep);
    }

    // Records and remote-control roles belong to the device rather than to a stream, so only the
    // first audio registration makes them.
    if (bta_av_cb.reg_audio == 0) {
      // A sink record the sink switch made gives way to the registration's
      // own, so the device never carries two.
      if (bta_av_cb.sdp_a2d_snk_handle != 0) {
        SDP_DeleteRecord(bta_av_cb.sdp_a2d_snk_handle);
        bta_sys_remove_uuid(kUuidSink);
      }
      bta_av_cb.sdp_a2d_handle = 0;
      bta_av_cb.sdp_a2d_snk_handle = 0;
      // An empty name is passed on as null, not as an empty string.
      const char *p_name = reg.p_service_name[0] != '\0' ? reg.p_service_name : nullptr;
      if (reg.service_uuid == kUuidSource || reg.service_uuid == kUuidSink) {
        const uint32_t handle = SDP_CreateRecord();
        A2D_AddRecord(reg.service_uuid, p_name, nullptr, kA2dpFeatures, handle);
        if (reg.service_uuid == kUuidSource)
          bta_av_cb.sdp_a2d_handle = handle;
        else
          bta_av_cb.sdp_a2d_snk_handle = handle;
        bta_sys_add_uuid(reg.service_uuid);
      }
      if (bta_av_cb.features & BTA_AV_FEAT_RCTG)
        bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ACP);
      if (bta_av_cb.features & BTA_AV_FEAT_RCCT) {
        // When the target feature is on, the first-registration branch above has already
        // registered AVCTP, so the controller role registers it only when it stands alone.
        if ((bta_av_cb.features & BTA_AV_FEAT_RCTG) == 0)
          bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu,
                          static_cast<uint8_t>(bta_av_cb.sec_mask & ~kSecAuthorize), BTA_ID_AV);
        bta_ar_reg_avrc(kUuidController, nullptr, nullptr, p_bta_av_cfg->avrc_ct_cat, BTA_ID_AV);
      }
    }
    // Set after the last test of reg_audio in this method. Slot 1 adds 0x02, so two registered
    // streams give 0x03.
    bta_av_cb.reg_audio |= static_cast<uint8_t>(1u << p_scb->hdi);
    APPL_TRACE_DEBUG("reg_audio: 0x%x", bta_av_cb.reg_audio);
    bta_av_publish_scb(p_scb);
  }
  bta_sys_collision_register(BTA_ID_AV, bta_av_collision_cback);
  report(BTA_AV_REGISTER_EVT, &event);
}

// A block with no stream has nothing to close: its end points go and the
// deregistration completes at once. Otherwise the stream's close completes it.
void bta_av_api_deregister(tBTA_AV_DATA *p_data) {
  tBTA_AV_SCB *p_scb = bta_av_hndl_to_scb(p_data->hdr.layer_specific);
  if (p_scb == nullptr) {
    // With no block, the completion step skips the stream part but still checks whether anything
    // is left registered. That is how a disable with empty slots reaches its end.
    bta_av_dereg_comp(p_data);
    return;
  }
  // Set before the close event goes out, so the stream's own machine can already see that this
  // close is meant to end in a deregistration.
  p_scb->deregistring = true;
  if (p_scb->state != BTA_AV_SCB_INIT_ST) {
    bta_av_ssm_execute(p_scb, BTA_AV_API_CLOSE_EVT, p_data);
    return;
  }
  bta_av_release_scb(p_scb->hdi);
}

void bta_av_ci_data(tBTA_AV_DATA *p_data) {
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[i];
    // Here layer_specific carries a channel, not a stream handle, so every stream on that channel
    // gets the event.
    if (p_scb != nullptr && p_scb->chnl == p_data->hdr.layer_specific)
      bta_av_ssm_execute(p_scb, BTA_AV_SRC_DATA_READY_EVT, p_data);
  }
}

void bta_av_api_sink_enable(tBTA_AV_DATA *p_data) {
  const bool enable = p_data->hdr.layer_specific != 0;
  APPL_TRACE_DEBUG("bta_av_api_sink_enable %d ", enable);
  if (enable) {
    AVDT_SINK_Activate();
    // The handle field is shared with registration. A non-zero value means a sink record already
    // exists, whoever made it, and a second one is not added.
    if (bta_av_cb.sdp_a2d_snk_handle == 0) {
      bta_av_cb.sdp_a2d_snk_handle = SDP_CreateRecord();
      A2D_AddRecord(kUuidSink, kSinkServiceName, nullptr, kA2dpFeatures, bta_av_cb.sdp_a2d_snk_handle);
      bta_sys_add_uuid(kUuidSink);
    }
  } else {
    AVDT_SINK_Deactivate();
    if (bta_av_cb.sdp_a2d_snk_handle != 0) {
      SDP_DeleteRecord(bta_av_cb.sdp_a2d_snk_handle);
      bta_av_cb.sdp_a2d_snk_handle = 0;
      bta_sys_remove_uuid(kUuidSink);
    }
  }
}

bool addr_is_zero(const BD_ADDR bd_addr) {
  static const BD_ADDR kZero = {0};
  return memcmp(bd_addr, kZero, BD_ADDR_LEN) == 0;
}

void bta_av_api_focus(tBTA_AV_DATA *p_data) {
  tBTA_AV_SCB *p_scb = bta_av_addr_to_scb(p_data->api_discnt.bd_addr);
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("no focus p_scb");
    return;
  }
  if (p_scb->focus) {
    APPL_TRACE_WARNING("already focus");
    return;
  }
  for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
    // A block whose peer address is still all zero has no link whose priority could be lowered.
    if (p_other == nullptr || p_other == p_scb || addr_is_zero(p_other->peer_addr)) continue;
    p_other->focus = false;
    L2CA_SetAclPriority(p_other->peer_addr, kAclPriorityNormal);
  }
  // The other streams are lowered before this one is raised, so the high priority moves over
  // rather than being held by two links in between.
  p_scb->focus = true;
  L2CA_SetAclPriority(p_scb->peer_addr, kAclPriorityHigh);
}

void bta_av_api_to_ssm(tBTA_AV_DATA *p_data) {
  // The offset turns the general event number into the stream machine's own number. The header in
  // the message keeps the original value, so the stream code must go by the argument.
  const uint16_t event = static_cast<uint16_t>(p_data->hdr.event - BTA_AV_NSM_TO_SSM_OFFSET);
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_ssm_execute(bta_av_cb.p_scb[i], event, p_data);
}

void bta_av_disable(tBTA_AV_CB *p_cb, tBTA_AV_DATA *) {
  // Set before the streams go, because bta_av_dereg_comp may run inside the loop below and leaves
  // the system manager only when it sees this flag.
  p_cb->disabling = true;
  bta_av_close_all_rc(p_cb);
  if (p_cb->p_disc_db != nullptr) {
    // The search is cancelled before its database buffer is freed, as a running search would still
    // write into it.
    SDP_CancelServiceSearch(static_cast<const tSDP_DISC_DB *>(p_cb->p_disc_db));
    utl_freebuf(&p_cb->p_disc_db);
  }
  for (uint8_t hdi = 1; hdi <= BTA_AV_NUM_STRS; ++hdi) {
    tBTA_AV_DATA msg;
    memset(&msg, 0, sizeof(msg));
    msg.hdr.event = BTA_AV_API_DEREGISTER_EVT;
    // A bare slot number from 1 is enough here, since the handle lookup masks off the channel
    // bits.
    msg.hdr.layer_specific = hdi;
    bta_av_api_deregister(&msg);
  }
}

}  // namespace

// Removes a block's end points and completes its deregistration at once.
void bta_av_release_scb(uint8_t hdi) {
  tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[hdi];
  if (p_scb == nullptr) return;
  for (tBTA_AV_SEP &sep : p_scb->seps) {
    // Handle 0 marks an entry for which no end point was created.
    if (sep.av_handle != 0) AVDT_RemoveStream(sep.av_handle);
    sep.av_handle = 0;
  }
  tBTA_AV_DATA msg;
  memset(&msg, 0, sizeof(msg));
  msg.hdr.event = BTA_AV_DEREG_COMP_EVT;
  msg.hdr.layer_specific = p_scb->hndl;
  // This frees the block, so p_scb must not be used after the call.
  bta_av_dereg_comp(&msg);
}

void bta_av_publish_scb(const tBTA_AV_SCB *p_scb) { bta_av_publish_scb_state(p_scb->hdi, p_scb->state); }

tBTA_AV_SCB *bta_av_hndl_to_scb(uint16_t handle) {
  const uint16_t idx = handle & BTA_AV_HNDL_MSK;
  // Low bits of 0, or beyond the number of slots, give null before the array is read.
  if (idx == 0 || idx > BTA_AV_NUM_STRS) return nullptr;
  return bta_av_cb.p_scb[idx - 1];
}

tBTA_AV_SCB *bta_av_addr_to_scb(const BD_ADDR bd_addr) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
    if (p_scb != nullptr && memcmp(p_scb->peer_addr, bd_addr, BD_ADDR_LEN) == 0) return p_scb;
  return nullptr;
}

// Finishes a deregistration in two parts: first the stream's own state, if the handle still names
// a block, then the shared protocols if no stream is left. With reg_audio at 0x03, removing slot 0
// leaves 0x02 and the shared part stays; removing slot 1 then gives 0 and takes it down.
void bta_av_dereg_comp(tBTA_AV_DATA *p_data) {
  tBTA_AV_SCB *p_scb = bta_av_hndl_to_scb(p_data->hdr.layer_specific);
  if (p_scb != nullptr) {
    APPL_TRACE_DEBUG("deregistered %d(h%d)", p_scb->chnl, p_scb->hndl);
    const uint8_t mask = static_cast<uint8_t>(1u << p_scb->hdi);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      bta_av_cb.reg_audio &= static_cast<uint8_t>(~mask);
      // A stream can be deregistered while still counted as connected. The open count and the
      // connection bit are corrected together, and the count never drops below zero.
      if (bta_av_cb.conn_audio & mask) {
        if (bta_av_cb.audio_open_cnt > 0) --bta_av_cb.audio_open_cnt;
        bta_av_cb.conn_audio &= static_cast<uint8_t>(~mask);
      }
      // The tag tells what q_info holds, so the buffers are drained only when it is the media
      // queue. They would be lost with the block otherwise.
      if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) {
        while (void *p_buf = GKI_dequeue(&p_scb->q_info.a2d)) GKI_freebuf(p_buf);
      }
      if (bta_av_cb.reg_audio == 0) {
        bta_ar_dereg_avrc(kUuidController, BTA_ID_AV);
        if (bta_av_cb.sdp_a2d_handle != 0) SDP_DeleteRecord(bta_av_cb.sdp_a2d_handle);
        if (bta_av_cb.sdp_a2d_snk_handle != 0) SDP_DeleteRecord(bta_av_cb.sdp_a2d_snk_handle);
        bta_av_cb.sdp_a2d_handle = 0;
        bta_av_cb.sdp_a2d_snk_handle = 0;
        bta_sys_remove_uuid(kUuidSource);
        bta_sys_remove_uuid(kUuidSink);
      }
    } else {
      bta_av_cb.reg_video &= static_cast<uint8_t>(~mask);
      if (bta_av_cb.sdp_vdp_handle != 0) SDP_DeleteRecord(bta_av_cb.sdp_vdp_handle);
      bta_av_cb.sdp_vdp_handle = 0;
      bta_sys_remove_uuid(kUuidVideoSink);
    }
    // The timer entry lives inside the block, so it must be stopped before the block is freed.
    bta_sys_stop_timer(&p_scb->timer);
    // The slot is emptied before the memory goes, so no later lookup can return the freed block.
    bta_av_cb.p_scb[p_scb->hdi] = nullptr;
    bta_av_publish_scb_state(p_scb->hdi, BTA_AV_SCB_NONE);
    GKI_freebuf(p_scb);
  }
  APPL_TRACE_DEBUG("audio 0x%x, video: 0x%x, disable:%d", bta_av_cb.reg_audio, bta_av_cb.reg_video,
                   bta_av_cb.disabling);
  if (bta_av_cb.reg_audio == 0 && bta_av_cb.reg_video == 0) {
    bta_ar_dereg_avdt(BTA_ID_AV);
    bta_ar_dereg_avrc(kUuidTarget, BTA_ID_AV);
    bta_ar_dereg_avct(BTA_ID_AV);
    if (bta_av_cb.disabling) {
      bta_av_cb.disabling = false;
      bta_av_cb.features = 0;
      // Off the system manager only once every stream is gone: a module
      // removed earlier would never see its disable message, nor a closing
      // stream's last events.
      bta_sys_deregister(BTA_ID_AV);
    }
    // The guard makes a repeated pass harmless to the device class: once the bit is cleared, the
    // stored value is 0 and nothing more is sent.
    if (g_cod_service != 0) set_service_class(g_cod_service, BTA_UTL_CLR_COD_SERVICE_CLASS);
    g_cod_service = 0;
  }
}

const char *bta_av_evt_code(uint16_t evt_code) {
  // Names stand in event order across all three ranges, starting at BTA_AV_API_DISABLE_EVT. A new
  // event needs its name at the same position, as the assertion checks only the count.
  static const char *const kNames[] = {
      "API_DISABLE",     "API_REMOTE_CMD",    "API_VENDOR_CMD",   "API_VENDOR_RSP",   "API_META_RSP_EVT",
      "API_RC_CLOSE",    "AVRC_OPEN",         "AVRC_MSG",         "AVRC_NONE",        "API_OPEN",
      "API_CLOSE",       "AP_START",          "AP_STOP",          "API_RECONFIG",     "API_PROTECT_REQ",
      "API_PROTECT_RSP", "API_RC_OPEN",       "SRC_DATA_READY",   "CI_SETCONFIG_OK",  "CI_SETCONFIG_FAIL",
      "SDP_DISC_OK",     "SDP_DISC_FAIL",     "STR_DISC_OK",      "STR_DISC_FAIL",    "STR_GETCAP_OK",
      "STR_GETCAP_FAIL", "STR_OPEN_OK",       "STR_OPEN_FAIL",    "STR_START_OK",     "STR_START_FAIL",
      "STR_CLOSE",       "STR_CONFIG_IND",    "STR_SECURITY_IND", "STR_SECURITY_CFM", "STR_WRITE_CFM",
      "STR_SUSPEND_CFM", "STR_RECONFIG_CFM",  "AVRC_TIMER",       "AVDT_CONNECT",     "AVDT_DISCONNECT",
      "ROLE_CHANGE",     "AVDT_DELAY_RPT",    "ACP_CONNECT",      "SDP_NO_RECORD",    "API_ENABLE",
      "API_REG",         "API_DEREG",         "API_DISCNT",       "CI_DATA_READY",    "SIG_CHG",
      "SIG_TMR",         "SDP_AVRC_DISC",     "AVRC_CLOSE",       "AVRC_BROWSE_OPEN", "AVRC_BROWSE_CLOSE",
      "CONN_CHG",        "DEREG_COMP",        "SINK_ENABLE",      "AVDT_RPT_CONN",    "API_FOCUS",
      "API_START",       "API_STOP",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == BTA_AV_LAST_EVT - BTA_AV_API_DISABLE_EVT + 1);
  if (evt_code < BTA_AV_API_DISABLE_EVT || evt_code > BTA_AV_LAST_EVT) return "unknown";
  return kNames[evt_code - BTA_AV_API_DISABLE_EVT];
}

void bta_av_sm_execute(tBTA_AV_CB *p_cb, uint16_t event, tBTA_AV_DATA *p_data) {
  APPL_TRACE_EVENT("AV event=0x%x(%s) state=%d(%s)", event, bta_av_evt_code(event), p_cb->state,
                   bta_av_st_code(p_cb->state));
  // An event below the first one wraps to a very large unsigned value, so the single upper bound
  // on the next line rejects both ends.
  const size_t row = event - BTA_AV_API_DISABLE_EVT;
  if (row >= kNumMainEvents || p_cb->state > kOpen) return;
  const MainCell cell = bta_av_st_tbl[p_cb->state][row];
  // The new state is stored before the action runs, so an action that raises another event is
  // handled in the new state and its result is not overwritten on return.
  p_cb->state = cell.next;
  APPL_TRACE_EVENT("next state=%d", p_cb->state);
  if (cell.action != kMainIgnore) bta_av_action[cell.action](p_cb, p_data);
}

bool bta_av_hdl_event(BT_HDR *p_msg) {
  const uint16_t event = p_msg->event;
  auto *p_data = reinterpret_cast<tBTA_AV_DATA *>(p_msg);
  // The tests below go from the highest range down, so each needs only its lower bound. This
  // relies on the main events coming first, then the stream events, then the general ones.
  if (event < BTA_AV_API_DISABLE_EVT || event > BTA_AV_LAST_EVT) {
    APPL_TRACE_WARNING("AV event 0x%x ignored", event);
  } else if (event >= BTA_AV_FIRST_NSM_EVT) {
    APPL_TRACE_EVENT("AV nsm event=0x%x(%s)", event, bta_av_evt_code(event));
    bta_av_nsm_act[event - BTA_AV_FIRST_NSM_EVT](p_data);
  } else if (event >= BTA_AV_FIRST_SSM_EVT) {
    APPL_TRACE_EVENT("handle=0x%x", p_msg->layer_specific);
    bta_av_ssm_execute(bta_av_hndl_to_scb(p_msg->layer_specific), event, p_data);
  } else {
    APPL_TRACE_EVENT("AV sm event=0x%x(%s)", event, bta_av_evt_code(event));
    bta_av_sm_execute(&bta_av_cb, event, p_data);
  }
  return true;
}

/* ---- Functions for several streams ---- */

bool bta_av_chk_start(tBTA_AV_SCB *p_scb) {
  // Tells whether a stream should start because audio is already running on the device. It needs
  // at least two open audio streams, and a stream with role bit 0 set also needs the accept-start
  // feature.
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2) return false;
  if ((p_scb->role & 0x01) && (bta_av_cb.features & BTA_AV_FEAT_ACP_START) == 0) return false;
  bool start = false;
  for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
    if (p_other == nullptr || p_other->chnl != BTA_AV_CHNL_AUDIO || p_other->co_started == 0) continue;
    start = true;
    // A started stream whose stored count is out of date gets the flush timeout for the present
    // number of streams. Going from 1 to 2 open streams picks entry 1 of the table, as the entries
    // count from zero.
    if (p_other->co_started != bta_av_cb.audio_open_cnt) {
      p_other->co_started = bta_av_cb.audio_open_cnt;
      L2CA_SetFlushTimeout(p_other->peer_addr, p_bta_av_cfg->p_audio_flush_to[p_other->co_started - 1]);
    }
  }
  return start;
}

// Yields the smallest of the configured MTU and those of the other connected audio streams, so one
// packet size fits them all. With 1000 configured and another stream at 672, the result is 672.
// The stream's own MTU is left out.
uint16_t bta_av_chk_mtu(tBTA_AV_SCB *p_scb) {
  uint16_t ret = p_bta_av_cfg->audio_mtu;
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO && bta_av_cb.audio_open_cnt >= 2) {
    for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
      tBTA_AV_SCB *p_other = bta_av_cb.p_scb[i];
      if (p_other == nullptr || p_other == p_scb || p_other->chnl != BTA_AV_CHNL_AUDIO) continue;
      if ((bta_av_cb.conn_audio & (1u << i)) && p_other->stream_mtu < ret) ret = p_other->stream_mtu;
    }
  }
  APPL_TRACE_DEBUG("bta_av_chk_mtu audio count:%d, conn_audio:0x%x, ret:%d", bta_av_cb.audio_open_cnt,
                   bta_av_cb.conn_audio, ret);
  return ret;
}

// Queues a separate copy of a media buffer for each other connected and started stream. The
// original is neither queued nor freed here and stays with the caller.
void bta_av_dup_audio_buf(tBTA_AV_SCB *p_scb, BT_HDR *p_buf) {
  if (bta_av_cb.audio_open_cnt < 2) return;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB *p_other = bta_av_cb.p_scb[i];
    if (p_other == nullptr || p_other == p_scb || (bta_av_cb.conn_audio & (1u << i)) == 0 ||
        p_other->co_started == 0)
      continue;
    // The copy is as large as the original's whole buffer, so the same offset and length fit in
    // it.
    const uint16_t size = GKI_get_buf_size(p_buf);
    auto *p_new = static_cast<BT_HDR *>(GKI_getbuf(size));
    // Without memory, only this stream misses the packet; the loop goes on to the others.
    if (p_new == nullptr) continue;
    // The header goes first, because the next line reads the offset from the copy.
    memcpy(p_new, p_buf, sizeof(BT_HDR));
    memcpy(p_new->data + p_new->offset, p_buf->data + p_buf->offset, p_buf->len);
    GKI_enqueue(&p_other->q_info.a2d, p_new);
    // The oldest packet makes room for the newest. With a limit of 5, the sixth packet brings the
    // count to 6 and one is taken from the head, which leaves 5.
    if (p_other->q_info.a2d.count > p_bta_av_cfg->audio_mqs) {
      bta_av_co_audio_drop(p_other->hndl);
      GKI_freebuf(GKI_dequeue(&p_other->q_info.a2d));
    }
  }
}

void bta_av_restore_switch(void) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr) continue;
    // True only when this stream is the sole connected one. For slot 1 the mask must be exactly
    // 0x02; with 0x03 no slot matches and the policy stays as it is.
    if (bta_av_cb.conn_audio == (1u << p_scb->hdi)) {
      bta_sys_set_policy(BTA_ID_AV, kPolicyRoleSwitch, p_scb->peer_addr);
      break;
    }
  }
}

bool bta_av_switch_if_needed(tBTA_AV_SCB *) { return false; }

bool bta_av_link_role_ok(tBTA_AV_SCB *, uint8_t) { return true; }

void bta_av_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb) {
    // The expired entry is matched by address, which leads back to the block that contains it.
    if (p_scb == nullptr || &p_scb->timer != p_tle) continue;
    auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
    if (p_msg == nullptr) return;
    memset(p_msg, 0, sizeof(*p_msg));
    // The expiry is posted as a message with the stream's handle, so it comes back through
    // bta_av_hdl_event like any other event instead of being handled inside the timer callback.
    p_msg->event = p_tle->event;
    p_msg->layer_specific = p_scb->hndl;
    bta_sys_sendmsg(p_msg);
    return;
  }
}

void bta_av_a2dp_report_cback(uint8_t, uint8_t, tAVDT_REPORT_DATA *) {}

/* ---- Remote-control messages while no channel is open ---- */

void bta_av_rc_free_rsp(tBTA_AV_CB *, tBTA_AV_DATA *p_data) {
  // With no channel open the response cannot be sent, so its packet is released here.
  if (p_data->api_meta_rsp.p_pkt != nullptr) GKI_freebuf(p_data->api_meta_rsp.p_pkt);
  // Cleared so that nothing reading the message later finds a pointer to freed memory.
  p_data->api_meta_rsp.p_pkt = nullptr;
}

void bta_av_rc_free_msg(tBTA_AV_CB *, tBTA_AV_DATA *p_data) {
  // Only a browse message has its packet in msg.browse. For another opcode that field must not be
  // read as a pointer, let alone freed.
  if (p_data->rc_msg.opcode != AVRC_OP_BROWSE) return;
  if (p_data->rc_msg.msg.browse.p_browse_pkt != nullptr) GKI_freebuf(p_data->rc_msg.msg.browse.p_browse_pkt);
  p_data->rc_msg.msg.browse.p_browse_pkt = nullptr;
}
