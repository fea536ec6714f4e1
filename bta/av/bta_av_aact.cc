// The A/V stream machine's actions: opening as initiator and acceptor,
// start, stop, the source data path, close, reconfiguration, the RC timer,
// security, role results and delay reports.
#include <string.h>

#include "a2d_api.h"
#include "bta_ar_api.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_link_api.h"
#include "gki.h"
#include "l2c_api.h"
#include "sdp_api.h"

// Actions that a stream state machine runs on one stream block, each given the block and the
// event's message. An opening goes from service search through connection, end point discovery and
// capability reading to the open request; an accepted stream goes from the peer's configuration to
// a reply and then a capability reading. The actions pass work on through fields of the block,
// above all wait, role, started, co_started, cong and p_cap, and through further events run or
// posted. Results reach the application through the callback in bta_av_cb, and the table at the
// end makes the actions available by number.
void bta_av_cleanup(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_cco_close(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_str_closed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_start_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_st_rc_timer(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);
void bta_av_rcfg_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data);

// bta_av_discover_req casts sep_info to the stack's record type, so equal sizes keep record i at
// the same place for the stack that writes it and the code here that reads it.
static_assert(sizeof(tBTA_AV_SEP_INFO) == sizeof(tAVDT_SEP_INFO), "discovery writes into the block's records");

namespace {

constexpr uint16_t kUuidSource = 0x110A;
constexpr uint16_t kUuidSink = 0x110B;
constexpr uint16_t kSdpDbSize = 1000;
constexpr int32_t kRcTimerMs = 3500;
constexpr int32_t kCloseTimerMs = 4000;
constexpr uint8_t kPolicySniffAndSwitch = 0x05;  // sniff and role switch
constexpr uint8_t kPolicySniff = 0x04;
constexpr uint8_t kPolicyRoleSwitch = 0x01;
constexpr uint8_t kL2capRoleDisallowSwitch = 0x40;
constexpr uint8_t kL2capRoleAllowSwitch = 0x80;
constexpr uint8_t kRoleAcp = 0x01;         // the configuration came from the peer
constexpr uint8_t kRoleStartInt = 0x10;    // a start was asked on this side
constexpr uint8_t kRoleSuspendOnStart = 0x20;
constexpr uint8_t kRoleSuspendNeeded = 0x40;  // reconfiguration needed on start
// Set once a peer's configuration is accepted, and cleared when save_caps ends its reading or when
// start_ok runs.
constexpr uint8_t kWaitAcpCaps = 0x01;
constexpr uint8_t kWaitAcpCapsStarted = 0x02;
// Covers bits 0x04 to 0x20. kWaitCheckRc and kWaitRoleFailed lie outside it, so clearing the role
// bits alone leaves those two notes standing.
constexpr uint8_t kWaitRoleBits = 0x3C;
constexpr uint8_t kWaitCheckRc = 0x40;
constexpr uint8_t kWaitRoleFailed = 0x80;
constexpr uint8_t kQTagOpen = 1;
constexpr uint8_t kQTagStart = 2;
constexpr uint8_t kRsFail = 2, kRsDone = 3;
// Compared with "greater than", so six counted attempts pass and the seventh ends the
// reconfiguration.
constexpr uint8_t kMaxRecfg = 6;
// The codec type is ORed into this base to form the RTP payload type: codec type 0 gives 0x60 and
// type 2 gives 0x62.
constexpr uint8_t kMediaPtBase = 0x60;
constexpr uint16_t kFlushToInfinite = 0xFFFF;
constexpr uint8_t kEdr2M = 0x02, kEdr3M = 0x04;  // byte 3 of the LMP features
// do_disc_a2d passes the length of this list as a literal 3, so a change here must be matched
// there.
constexpr uint16_t kSdpAttrs[] = {0x0001, 0x0004, 0x0009};

void report(tBTA_AV_EVT event, tBTA_AV *p_data) {
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p_data);
}

// The stream machine runs another event on the same block.
void run(tBTA_AV_SCB *p_scb, uint16_t event, tBTA_AV_DATA *p_data) { bta_av_ssm_execute(p_scb, event, p_data); }

// The message is zeroed, so an action that reads an error code or a flag from it finds 0, meaning
// no error and no suspend. It lives in this stack frame and must not be kept after the call.
void run_bare(tBTA_AV_SCB *p_scb, uint16_t event) {
  tBTA_AV_DATA msg;
  memset(&msg, 0, sizeof(msg));
  msg.hdr.event = event;
  msg.hdr.layer_specific = p_scb->hndl;
  bta_av_ssm_execute(p_scb, event, &msg);
}

// Block index 0 gets the first callback and any other index the second, so the callback itself
// tells the stack's events for the two blocks apart.
tAVDT_CTRL_CBACK *dt_cback(const tBTA_AV_SCB *p_scb) {
  return p_scb->hdi == 0 ? bta_av_stream0_cback : bta_av_stream1_cback;
}

// A null message counts as success, which lets the confirm actions be run without one.
uint8_t err_of(const tBTA_AV_DATA *p_data) { return p_data != nullptr ? p_data->str_msg.msg.hdr.err_code : 0; }

bool local_is_sink(const tBTA_AV_SCB *p_scb) {
  return p_scb->sep_idx < BTA_AV_MAX_SEPS && p_scb->seps[p_scb->sep_idx].tsep == AVDT_TSEP_SNK;
}

// With the master feature on and more than one audio stream open, role switch is left out of the
// policy: a count of 2 gives 0x04, a count of 1 gives 0x05.
uint8_t policy_bits(void) {
  return ((bta_av_cb.features & BTA_AV_FEAT_MASTER) && bta_av_cb.audio_open_cnt > 1) ? kPolicySniff
                                                                                      : kPolicySniffAndSwitch;
}

// While a capability request is pending the stack still holds this pointer as its place to write
// the answer. Freeing it then would let the answer land in released memory, so the buffer is
// handed to bta_av_orphan_cap instead.
void free_cap(tBTA_AV_SCB *p_scb) {
  if (p_scb->p_cap == nullptr) return;
  if (bta_av_getcap_in_flight(p_scb)) {
    bta_av_orphan_cap(p_scb);
    return;
  }
  GKI_freebuf(p_scb->p_cap);
  p_scb->p_cap = nullptr;
}

// A channel ID of 0 means no media channel is known, and nothing is flushed.
void flush_media(const tBTA_AV_SCB *p_scb) {
  if (p_scb->l2c_cid != 0) L2CA_FlushChannel(p_scb->l2c_cid, 0xFFFF);
}

void conn_chg(tBTA_AV_SCB *p_scb, bool up) {
  tBTA_AV_DATA msg;
  memset(&msg, 0, sizeof(msg));
  msg.conn_chg.hdr.event = BTA_AV_CONN_CHG_EVT;
  msg.conn_chg.hdr.layer_specific = p_scb->hndl;
  memcpy(msg.conn_chg.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
  msg.conn_chg.is_up = up ? 1 : 0;
  bta_av_conn_chg(&msg);
}

void report_start(tBTA_AV_SCB *p_scb, tBTA_AV_STATUS status, bool initiator, bool suspending) {
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.start.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.start.chnl = p_scb->chnl;
  event.start.hndl = p_scb->hndl;
  event.start.status = status;
  event.start.initiator = initiator;
  event.start.suspending = suspending;
  report(BTA_AV_START_EVT, &event);
}

void report_suspend(tBTA_AV_SCB *p_scb, tBTA_AV_STATUS status, bool initiator) {
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.suspend.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.suspend.chnl = p_scb->chnl;
  event.suspend.hndl = p_scb->hndl;
  event.suspend.initiator = initiator;
  event.suspend.status = status;
  report(BTA_AV_SUSPEND_EVT, &event);
}

// Clearing the start bit matters as much as the report: do_start sends a start request only while
// that bit is clear, so a bit left behind would block the next try.
void notify_start_failed(tBTA_AV_SCB *p_scb) {
  p_scb->role &= static_cast<uint8_t>(~kRoleStartInt);
  report_start(p_scb, BTA_AV_FAIL, true, false);
}

void report_reconfig(tBTA_AV_SCB *p_scb, tBTA_AV_STATUS status) {
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.reconfig.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.reconfig.chnl = p_scb->chnl;
  event.reconfig.hndl = p_scb->hndl;
  event.reconfig.status = status;
  report(BTA_AV_RECONFIG_EVT, &event);
}

void report_open(tBTA_AV_SCB *p_scb, tBTA_AV_STATUS status, bool starting, uint8_t edr, uint8_t sep) {
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.open.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.open.chnl = p_scb->chnl;
  event.open.hndl = p_scb->hndl;
  event.open.status = status;
  event.open.starting = starting;
  event.open.edr = edr;
  event.open.sep = sep;
  report(BTA_AV_OPEN_EVT, &event);
}

// The callback gets no block, so the block is found through bta_av_cb.handle, which do_disc_a2d
// sets before the search. Three outcomes are told apart: a record was found, the peer answered
// without one (p_service given), or the search failed (p_service null). The result is posted as a
// message rather than run at once, because do_disc_a2d may call this directly while its own event
// is still being handled.
void a2d_sdp_cback(bool found, tA2D_SERVICE_INFO *p_service) {
  tBTA_AV_SCB *p_scb = bta_av_hndl_to_scb(bta_av_cb.handle);
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("bta_av_a2d_sdp_cback, no scb found for handle(0x%x)", bta_av_cb.handle);
    return;
  }
  auto *p_msg = static_cast<tBTA_AV_SDP_RES *>(GKI_getbuf(sizeof(tBTA_AV_SDP_RES)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  if (found) {
    p_msg->hdr.event = BTA_AV_SDP_DISC_OK_EVT;
    p_msg->avdt_version = p_service != nullptr ? p_service->avdt_version : 0;
  } else if (p_service != nullptr) {
    // The phone answered, without a record of the service.
    p_msg->hdr.event = BTA_AV_SDP_NO_RECORD_EVT;
    // Set before the event is posted, so that bta_av_sdp_failed keeps this more exact reason
    // instead of its general one.
    p_scb->open_status = BTA_AV_FAIL_NO_RECORD;
  } else {
    p_msg->hdr.event = BTA_AV_SDP_DISC_FAIL_EVT;
  }
  p_msg->hdr.layer_specific = bta_av_cb.handle;
  bta_sys_sendmsg(p_msg);
}

// recfg_sup and suspend_sup remember that a peer once refused these requests. They go back to true
// only for a different address; the same peer coming back keeps what was learned about it.
void adopt_peer(tBTA_AV_SCB *p_scb, const BD_ADDR bd_addr) {
  if (memcmp(p_scb->peer_addr, bd_addr, BD_ADDR_LEN) != 0) {
    p_scb->recfg_sup = true;
    p_scb->suspend_sup = true;
  }
  memcpy(p_scb->peer_addr, bd_addr, BD_ADDR_LEN);
}

// The peer's end point must be the opposite of the local role. Any uuid_int other than the source
// UUID, 0 included, yields a source, which is why callers fill in uuid_int before the search when
// it is still 0.
uint8_t wanted_tsep(const tBTA_AV_SCB *p_scb) { return p_scb->uuid_int == kUuidSource ? AVDT_TSEP_SNK : AVDT_TSEP_SRC; }

// Looks from sep_info_idx onward for a free end point of the right media and type, and leaves the
// index on the one asked, so that the answer can be matched to its record. With three records, the
// first in use and the second of the wrong type, the index ends at 2. Having no match, no buffer
// or a refused request all end in the GETCAP_FAIL event; a refused request does not move on to the
// next record.
void next_getcap(tBTA_AV_SCB *p_scb) {
  const uint8_t tsep = wanted_tsep(p_scb);
  for (uint8_t i = p_scb->sep_info_idx; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
    const tBTA_AV_SEP_INFO &info = p_scb->sep_info[i];
    if (info.in_use || info.media_type != p_scb->media_type || info.tsep != tsep) continue;
    p_scb->sep_info_idx = i;
    if (p_scb->p_cap == nullptr) p_scb->p_cap = static_cast<tAVDT_CFG *>(GKI_getbuf(sizeof(tAVDT_CFG)));
    if (p_scb->p_cap == nullptr) break;
    // The request for all capabilities exists from AVDTP 1.3 on, so older peers, and those whose
    // version is still 0, get the basic one.
    const uint16_t rc = p_scb->avdt_version >= 0x0103
                            ? AVDT_GetAllCapReq(p_scb->peer_addr, info.seid, p_scb->p_cap, dt_cback(p_scb))
                            : AVDT_GetCapReq(p_scb->peer_addr, info.seid, p_scb->p_cap, dt_cback(p_scb));
    if (rc != AVDT_SUCCESS) break;
    // Noted only after the stack took the request, since free_cap decides by this whether the
    // buffer may be freed.
    bta_av_note_getcap_sent(p_scb);
    return;
  }
  run_bare(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
}

// Runs both when a stop is asked and when the suspend is confirmed. The co_started test makes the
// second run skip the codec stop and the stream change, so each is done once per start.
void str_stopped_common(tBTA_AV_SCB *p_scb) {
  bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_sys_set_policy(BTA_ID_AV, policy_bits(), p_scb->peer_addr);
  if (p_scb->co_started) {
    bta_av_stream_chg(p_scb, false);
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    p_scb->co_started = 0;
    L2CA_SetFlushTimeout(p_scb->peer_addr, kFlushToInfinite);
  }
}

// Starts from the current configuration, so whatever the request doesn't carry stays as it is. The
// protection bytes are capped at the field's size, and a null pointer keeps the current ones.
void new_cfg_from(tBTA_AV_SCB *p_scb, const tBTA_AV_API_RCFG &rcfg, tAVDT_CFG *p_cfg) {
  *p_cfg = p_scb->cfg;
  memcpy(p_cfg->codec_info, rcfg.codec_info, AVDT_CODEC_SIZE);
  p_cfg->num_protect = rcfg.num_protect;
  if (rcfg.p_protect_info != nullptr && rcfg.num_protect > 0)
    memcpy(p_cfg->protect_info, rcfg.p_protect_info,
           rcfg.num_protect < AVDT_PROTECT_SIZE ? rcfg.num_protect : AVDT_PROTECT_SIZE);
  p_cfg->psc_mask = p_scb->cur_psc_mask;
}

}  // namespace

/* ---- Opening as initiator ---- */

void bta_av_do_disc_a2d(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->open_api = p_data->api_open;
  const uint8_t res = p_data->api_open.switch_res;
  // The status is set before the event runs, so sdp_failed finds it nonzero and reports the role
  // failure rather than a search failure.
  if (res == kRsFail) {
    p_scb->open_status = BTA_AV_FAIL_ROLE;
    run_bare(p_scb, BTA_AV_SDP_DISC_FAIL_EVT);
    return;
  }
  // The link role is always acceptable here, so no open waits for a switch.
  const bool chk_rc = (p_scb->wait & kWaitCheckRc) != 0;
  // chk_rc was read just above because this line erases its bit. st_rc_timer leaves that bit when
  // it could not start the timer during a role wait; the timer it owed is started here.
  p_scb->wait &= static_cast<uint8_t>(~(kWaitRoleBits | kWaitCheckRc));
  if (chk_rc) bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, kRcTimerMs);
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER) {
    L2CA_SetDesireRole(kL2capRoleDisallowSwitch);
    if (bta_av_cb.audio_open_cnt == 1) bta_sys_clear_default_policy(BTA_ID_AV, kPolicyRoleSwitch);
  }
  adopt_peer(p_scb, p_data->api_open.bd_addr);
  p_scb->sec_mask = p_data->api_open.sec_mask;
  p_scb->use_rc = p_data->api_open.use_rc;
  bta_sys_app_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  // Shared by all blocks: it names the block whose search is running, for a2d_sdp_cback and for
  // the cancel in bta_av_cleanup.
  bta_av_cb.handle = p_scb->hndl;
  if (p_scb->p_disc_db == nullptr) p_scb->p_disc_db = GKI_getbuf(kSdpDbSize);
  p_scb->uuid_int = p_data->api_open.uuid;
  // The search is for the peer's service, so a local source looks for a sink and the other way
  // round; any other UUID searches for 0.
  const uint16_t sdp_uuid = p_scb->uuid_int == kUuidSink ? kUuidSource
                            : p_scb->uuid_int == kUuidSource ? kUuidSink
                                                             : 0;
  APPL_TRACE_DEBUG("uuid_int 0x%x, Doing SDP For 0x%x", p_scb->uuid_int, sdp_uuid);
  bool started = false;
  if (p_scb->p_disc_db != nullptr) {
    tA2D_SDP_DB_PARAMS db;
    memset(&db, 0, sizeof(db));
    db.db_len = kSdpDbSize;
    db.num_attr = 3;
    db.p_db = static_cast<tSDP_DISC_DB *>(p_scb->p_disc_db);
    db.p_attrs = const_cast<uint16_t *>(kSdpAttrs);
    started = A2D_FindService(sdp_uuid, p_scb->peer_addr, &db, a2d_sdp_cback) == 0;
  }
  // A missing buffer or a refused search takes the same path as a failed one, so the machine still
  // gets an event and doesn't wait for a callback that will not come.
  if (!started) a2d_sdp_cback(false, nullptr);
}

void bta_av_free_sdb(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (p_scb->p_disc_db != nullptr) GKI_freebuf(p_scb->p_disc_db);
  p_scb->p_disc_db = nullptr;
}

// Drops the search buffer and connects, unless bit 0x01 of coll_mask is set. In that case bit 0x02
// is added (0x01 becomes 0x03) and no connection is asked for from here. The message may be null,
// as from bta_av_rcfg_failed; the version is then left as it was, since only a successful search
// carries one.
void bta_av_connect_req(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (p_data != nullptr && p_data->hdr.event == BTA_AV_SDP_DISC_OK_EVT)
    p_scb->avdt_version = p_data->sdp_res.avdt_version;
  bta_av_free_sdb(p_scb, p_data);
  if (p_scb->coll_mask & 0x01) {
    APPL_TRACE_DEBUG("%s: coll_mask = 0x%2X", __func__, p_scb->coll_mask);
    p_scb->coll_mask |= 0x02;
    APPL_TRACE_DEBUG("%s: updated coll_mask = 0x%2X", __func__, p_scb->coll_mask);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
}

// An open_status already set names a more exact cause and is kept. It is nonzero when str_closed
// runs, so the application is told of a failed open.
void bta_av_sdp_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (p_scb->open_status == 0) p_scb->open_status = BTA_AV_FAIL_SDP;
  bta_av_free_sdb(p_scb, p_data);
  bta_av_str_closed(p_scb, p_data);
}

// The stack fills sep_info later, at most BTA_AV_NUM_SEPS records, so the array must stay in place
// until the result event.
void bta_av_discover_req(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  AVDT_DiscoverReq(p_scb->peer_addr, reinterpret_cast<tAVDT_SEP_INFO *>(p_scb->sep_info), BTA_AV_NUM_SEPS,
                   dt_cback(p_scb));
}

// Counts the free end points that fit the local role, tells the codec callout, and starts the
// capability reading at the first record. num_seps comes from the peer, so the loop is also
// bounded by the array size. No end points at all gives DISC_FAIL; some, but none that fit, ends
// in GETCAP_FAIL through next_getcap.
void bta_av_disc_results(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->num_seps = p_data->str_msg.msg.discover_cfm.num_seps;
  uint8_t snks = 0, srcs = 0;
  for (uint8_t i = 0; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
    const tBTA_AV_SEP_INFO &info = p_scb->sep_info[i];
    if (info.in_use || info.media_type != p_scb->media_type) continue;
    if (info.tsep == AVDT_TSEP_SNK && p_scb->uuid_int == kUuidSource) ++snks;
    if (info.tsep == AVDT_TSEP_SRC && p_scb->uuid_int == kUuidSink) ++srcs;
  }
  p_scb->num_disc_snks = snks;
  p_scb->num_disc_srcs = srcs;
  p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, snks, srcs, p_scb->peer_addr, p_scb->uuid_int);
  if (p_scb->num_seps == 0) {
    run_bare(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  p_scb->sep_info_idx = 0;
  next_getcap(p_scb);
}

// Discovery after the peer has configured this side as source. It differs from bta_av_disc_results
// in counting sinks even when they are in use.
void bta_av_disc_res_as_acp(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->num_seps = p_data->str_msg.msg.discover_cfm.num_seps;
  uint8_t snks = 0;
  for (uint8_t i = 0; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
    tBTA_AV_SEP_INFO &info = p_scb->sep_info[i];
    if (info.tsep == AVDT_TSEP_SNK && info.media_type == p_scb->media_type) {
      // next_getcap skips records in use, so without this the sink already taken by the stream
      // would never be read.
      info.in_use = 0;
      ++snks;
    }
  }
  p_scb->num_disc_snks = snks;
  p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, snks, 0, p_scb->peer_addr, kUuidSource);
  if (snks == 0) {
    run_bare(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  p_scb->sep_info_idx = 0;
  next_getcap(p_scb);
}

// Tries the end point whose capabilities just arrived. The codec callout gets a copy of the local
// configuration filled with the peer's codec and protection data, and returning 0 accepts it. The
// agreed configuration is then saved and the open request sent. A refusal, a wrong media type or
// no codec moves on to the next record, until next_getcap finds none and reports the failure.
void bta_av_getcap_results(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  tAVDT_CFG *p_cap = p_scb->p_cap;
  if (p_cap == nullptr) {
    run_bare(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
    return;
  }
  tAVDT_CFG cfg = p_scb->cfg;
  cfg.num_codec = 1;
  cfg.num_protect = p_cap->num_protect;
  memcpy(cfg.codec_info, p_cap->codec_info, AVDT_CODEC_SIZE);
  memcpy(cfg.protect_info, p_cap->protect_info, AVDT_PROTECT_SIZE);
  // The media type sits in the upper half of this byte, so 0x10 would give type 1; the codec type
  // is the whole of the following byte.
  const uint8_t media_type = static_cast<uint8_t>(p_cap->codec_info[1] >> 4);
  const uint8_t peer_seid = p_scb->sep_info[p_scb->sep_info_idx].seid;
  if (p_cap->num_codec > 0 && media_type == p_scb->media_type &&
      p_scb->p_cos->getcfg(p_scb->hndl, p_cap->codec_info[2], cfg.codec_info, &p_scb->sep_info_idx, peer_seid,
                           &cfg.num_protect, cfg.protect_info) == 0) {
    cfg.mux_mask &= p_cap->mux_mask;
    APPL_TRACE_DEBUG("mux_mask used x%x", cfg.mux_mask);
    p_scb->codec_type = cfg.codec_info[2];
    p_scb->cfg = cfg;
    uint8_t local = p_scb->avdt_handle;
    if (p_scb->uuid_int == kUuidSource) local = bta_av_get_scb_handle(p_scb, AVDT_TSEP_SRC);
    if (p_scb->uuid_int == kUuidSink) local = bta_av_get_scb_handle(p_scb, AVDT_TSEP_SNK);
    bta_av_adjust_seps_idx(p_scb, local);
    // Only services both sides offer are kept: 0x03 here and 0x01 at the peer leave 0x01. The same
    // mask goes into the request and the block, so the two can't disagree.
    p_scb->cur_psc_mask = static_cast<uint16_t>(p_scb->cfg.psc_mask & p_cap->psc_mask);
    cfg.psc_mask = p_scb->cur_psc_mask;
    p_scb->cfg.psc_mask = p_scb->cur_psc_mask;
    const tBTA_AV_SEP &sep = p_scb->seps[p_scb->sep_idx];
    if (sep.tsep == AVDT_TSEP_SNK && sep.p_app_data_cback != nullptr) {
      APPL_TRACE_DEBUG("Configure Deoder for Sink Connection ");
      sep.p_app_data_cback(BTA_AV_MEDIA_SINK_CFG_EVT, &p_scb->cfg, p_scb->peer_addr);
    }
    // Read again instead of using peer_seid, because the callout was given a pointer to
    // sep_info_idx and may have chosen another record.
    const uint8_t seid = p_scb->sep_info[p_scb->sep_info_idx].seid;
    AVDT_OpenReq(sep.av_handle, p_scb->peer_addr, seid, &cfg);
    // During a reconfiguration p_cap holds the configuration that rcfg_open still has to send, so
    // it is kept; rcfg_str_ok releases it.
    if (p_scb->state != BTA_AV_RCFG_SST) free_cap(p_scb);
    return;
  }
  ++p_scb->sep_info_idx;
  next_getcap(p_scb);
}

void bta_av_str_opened(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const tAVDT_OPEN &open = p_data->str_msg.msg.open_ind;
  p_scb->l2c_cid = open.lcid;
  p_scb->suspended = false;
  conn_chg(p_scb, true);
  p_scb->cong = true;
  p_scb->stream_mtu = open.peer_mtu > 12 ? static_cast<uint16_t>(open.peer_mtu - 12) : 0;
  uint16_t mtu = bta_av_chk_mtu(p_scb);
  if (mtu == 0 || p_scb->stream_mtu < mtu) mtu = p_scb->stream_mtu;
  L2CA_SetTxPriority(p_scb->l2c_cid, 1);
  L2CA_SetChnlFlushability(p_scb->l2c_cid, true);
  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  memset(&p_scb->q_info, 0, sizeof(p_scb->q_info));
  p_scb->l2c_bufs = 0;
  p_scb->p_cos->open(p_scb->hndl, p_scb->codec_type, p_scb->cfg.codec_info, mtu, p_scb->l2c_cid);
  const bool starting = bta_av_chk_start(p_scb);
  uint8_t edr = 0;
  const uint8_t *p_feat = BTM_ReadRemoteFeatures(p_scb->peer_addr);
  if (p_feat != nullptr) {
    if (p_feat[3] & kEdr2M) edr |= 0x01;
    if (p_feat[3] & kEdr3M) edr |= 0x02;
  }
  const uint8_t sep = local_is_sink(p_scb) ? AVDT_TSEP_SRC : AVDT_TSEP_SNK;
  report_open(p_scb, BTA_AV_SUCCESS, starting, edr, sep);
  bta_ar_avdt_conn(BTA_ID_AV, p_scb->peer_addr);
  if (starting) run_bare(p_scb, BTA_AV_AP_START_EVT);
}

// The disconnect request goes by peer address, so it would also hit another block's open stream to
// the same device. When there is one, only this block is reported as failed and set back to its
// initial state. Otherwise the link is dropped and open_status stays set, for str_closed to
// report.
void bta_av_open_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->open_status = BTA_AV_FAIL_STREAM;
  bta_av_cco_close(p_scb, p_data);
  for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
    if (p_other == nullptr || p_other == p_scb || p_other->state != BTA_AV_OPEN_SST ||
        memcmp(p_other->peer_addr, p_scb->peer_addr, BD_ADDR_LEN) != 0)
      continue;
    report_open(p_scb, BTA_AV_FAIL_GET_CAP, bta_av_chk_start(p_scb), 0, 0);
    p_scb->open_status = 0;
    bta_av_set_scb_sst_init(p_scb);
    return;
  }
  AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
}

void bta_av_conn_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (p_scb->open_status == 0) p_scb->open_status = BTA_AV_FAIL_STREAM;
  bta_av_str_closed(p_scb, p_data);
}

/* ---- Accepting a stream from the peer ---- */

void bta_av_config_ind(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const tBTA_AV_STR_MSG &msg = p_data->str_msg;
  const tAVDT_CFG &cfg = msg.cfg;
  // The answer to the peer must carry the label of its request, and it is sent only later, so the
  // label is kept in the block.
  p_scb->avdt_label = msg.msg.hdr.label;
  memcpy(p_scb->cfg.codec_info, cfg.codec_info, AVDT_CODEC_SIZE);
  p_scb->codec_type = cfg.codec_info[2];
  adopt_peer(p_scb, msg.bd_addr);
  p_scb->coll_mask = 0;
  bta_sys_stop_timer(&bta_av_cb.acp_sig_tmr);
  const uint16_t local = p_scb->cfg.psc_mask;
  // The peer may leave services out but not add any. With 0x03 here, a peer mask of 0x01 merges to
  // 0x03 and passes, while 0x09 merges to 0x0B and is refused. As the merge keeps only the low
  // byte, the second comparison below takes the delay-report bit out of the local mask too.
  const uint16_t merged = static_cast<uint16_t>((cfg.psc_mask | local) & 0xFF);
  const bool ok = cfg.num_codec > 0 &&
                  (merged == local || merged == static_cast<uint16_t>(local & ~AVDT_PSC_DELAY_RPT));
  if (!ok) {
    tBTA_AV_DATA rej;
    memset(&rej, 0, sizeof(rej));
    rej.ci_setconfig.hdr.event = BTA_AV_CI_SETCONFIG_FAIL_EVT;
    rej.ci_setconfig.hdr.layer_specific = p_scb->hndl;
    rej.ci_setconfig.avdt_handle = msg.handle;
    rej.ci_setconfig.err_code = AVDT_ERR_UNSUP_CFG;
    // The refusal goes through the machine as an event, so that its state follows, and the message
    // carries the handle on which the peer must be answered.
    run(p_scb, BTA_AV_CI_SETCONFIG_FAIL_EVT, &rej);
    return;
  }
  const uint8_t local_tsep = bta_av_get_scb_sep_type(p_scb, msg.handle);
  // Record 0 describes the peer's end point that sent the configuration; setconfig_rsp puts the
  // others behind it.
  tBTA_AV_SEP_INFO &info = p_scb->sep_info[0];
  info.in_use = 0;
  info.media_type = p_scb->media_type;
  info.seid = msg.msg.config_ind.int_seid;
  info.tsep = local_tsep == AVDT_TSEP_SRC ? AVDT_TSEP_SNK : AVDT_TSEP_SRC;
  p_scb->role |= kRoleAcp;
  p_scb->cur_psc_mask = cfg.psc_mask;
  p_scb->use_rc = (bta_av_cb.features & BTA_AV_FEAT_RCTG) != 0;
  p_scb->num_seps = 1;
  p_scb->sep_info_idx = 0;
  APPL_TRACE_DEBUG("bta_av_config_ind: SEID: %d use_rc: %d cur_psc_mask:0x%x", info.seid, p_scb->use_rc,
                   p_scb->cur_psc_mask);
  p_scb->p_cos->setcfg(p_scb->hndl, p_scb->codec_type, cfg.codec_info, info.seid, p_scb->peer_addr,
                       cfg.num_protect, cfg.protect_info, local_tsep, msg.handle);
}

// Answers the peer's configuration with the callout's verdict. A local sink's decoder is told of
// the configuration before the reply goes out. After a refusal nothing more is done; after an
// acceptance a local source goes on to read what the peer's other end points can do, which a later
// reconfiguration may need.
void bta_av_setconfig_rsp(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const tBTA_AV_CI_SETCONFIG &ci = p_data->ci_setconfig;
  bta_av_adjust_seps_idx(p_scb, ci.avdt_handle);
  const uint8_t local_tsep = bta_av_get_scb_sep_type(p_scb, ci.avdt_handle);
  if (local_tsep == AVDT_TSEP_SNK && ci.err_code == 0) {
    const tBTA_AV_SEP &sep = p_scb->seps[p_scb->sep_idx];
    if (sep.p_app_data_cback != nullptr)
      sep.p_app_data_cback(BTA_AV_MEDIA_SINK_CFG_EVT, &p_scb->cfg, p_scb->peer_addr);
  }
  AVDT_ConfigRsp(ci.avdt_handle, p_scb->avdt_label, ci.err_code, ci.category);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  if (ci.err_code != 0) return;
  // Assigned, not ORed, so all earlier wait bits are dropped.
  p_scb->wait = kWaitAcpCaps;
  // start_ok reads this bit: when the peer starts the stream, it is suspended again at once so
  // that it can be reconfigured.
  if (ci.recfg_needed) p_scb->role |= kRoleSuspendNeeded;
  APPL_TRACE_DEBUG("bta_av_setconfig_rsp recfg_needed:%d role:x%x num:%d", ci.recfg_needed, p_scb->role,
                   ci.num_seid);
  // One more than the list, for record 0: a list of 3 gives 4. The value 0xFF, treated below as no
  // list, wraps to 0.
  p_scb->num_seps = static_cast<uint8_t>(ci.num_seid + 1);
  // Delay reporting came with AVDTP 1.3, so a peer that configured it can be asked for all
  // capabilities.
  if (p_scb->cur_psc_mask & AVDT_PSC_DELAY_RPT) p_scb->avdt_version = 0x0103;
  const bool no_list = ci.num_seid == 0 || ci.num_seid == 0xFF;
  // With no list and a codec type other than 0 and 2, the peer's end points have to be discovered
  // first; the rest of this function is then left to the discovery result.
  if (no_list && p_scb->codec_type != 0 && p_scb->codec_type != 2) {
    bta_av_discover_req(p_scb, p_data);
    return;
  }
  if (local_tsep == AVDT_TSEP_SRC)
    p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, p_scb->num_seps, 0, p_scb->peer_addr, kUuidSource);
  if (!no_list && ci.p_seid != nullptr) {
    for (uint8_t i = 0; i < ci.num_seid && i + 1 < BTA_AV_NUM_SEPS; ++i) {
      tBTA_AV_SEP_INFO &info = p_scb->sep_info[i + 1];
      info.in_use = 0;
      info.media_type = p_scb->media_type;
      info.seid = ci.p_seid[i];
      info.tsep = AVDT_TSEP_SNK;
    }
  }
  if (local_tsep != AVDT_TSEP_SRC) return;
  // Left at 0, it would make wanted_tsep look for a source and skip the sinks just listed.
  if (p_scb->uuid_int == 0) p_scb->uuid_int = p_scb->open_api.uuid;
  next_getcap(p_scb);
}

// Reached by two events with different messages, the callout's refusal and a configuration from
// the peer refused outright, so the event decides where the handle is read. In the second case the
// sender need not be the block's own peer, so the address also comes from the message.
void bta_av_setconfig_rej(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const uint8_t handle = p_data->hdr.event == BTA_AV_CI_SETCONFIG_FAIL_EVT ? p_data->ci_setconfig.avdt_handle
                                                                           : p_data->str_msg.handle;
  bta_av_adjust_seps_idx(p_scb, handle);
  AVDT_ConfigRsp(handle, p_scb->avdt_label, AVDT_ERR_UNSUP_CFG, 0);
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.reject.bd_addr, p_data->hdr.event == BTA_AV_STR_CONFIG_IND_EVT ? p_data->str_msg.bd_addr
                                                                               : p_scb->peer_addr,
         BD_ADDR_LEN);
  event.reject.hndl = p_scb->hndl;
  report(BTA_AV_REJECT_EVT, &event);
}

// Takes in one end point's capabilities after a stream was accepted and asks for the next one. The
// callout works on copies of the configuration and the index and its verdict is ignored, so the
// stream's own configuration stays untouched.
void bta_av_save_caps(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  tAVDT_CFG *p_cap = p_scb->p_cap;
  if (p_cap != nullptr && p_cap->num_codec > 0) {
    uint8_t idx = p_scb->sep_info_idx;
    tAVDT_CFG cfg = *p_cap;
    p_scb->p_cos->getcfg(p_scb->hndl, p_cap->codec_info[2], cfg.codec_info, &idx,
                         p_scb->sep_info[p_scb->sep_info_idx].seid, &cfg.num_protect, cfg.protect_info);
  }
  ++p_scb->sep_info_idx;
  if (p_scb->sep_info_idx < p_scb->num_seps) {
    // The next capability request; when none goes out the reading ends here.
    const uint8_t before = p_scb->sep_info_idx;
    // The same choice as in next_getcap, but without its failure event: the stream is already
    // accepted, and an end to the reading must not bring it down.
    const uint8_t tsep = wanted_tsep(p_scb);
    for (uint8_t i = before; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
      const tBTA_AV_SEP_INFO &info = p_scb->sep_info[i];
      if (info.in_use || info.media_type != p_scb->media_type || info.tsep != tsep) continue;
      if (p_scb->p_cap == nullptr) break;
      p_scb->sep_info_idx = i;
      const uint16_t rc = p_scb->avdt_version >= 0x0103
                              ? AVDT_GetAllCapReq(p_scb->peer_addr, info.seid, p_scb->p_cap, dt_cback(p_scb))
                              : AVDT_GetCapReq(p_scb->peer_addr, info.seid, p_scb->p_cap, dt_cback(p_scb));
      if (rc == AVDT_SUCCESS) {
        bta_av_note_getcap_sent(p_scb);
        return;
      }
      break;
    }
  }
  // Read before the bits are cleared below; a start that came in during the reading is carried out
  // now.
  const bool started_meanwhile = (p_scb->wait & kWaitAcpCapsStarted) != 0;
  // Back to record 0, the end point the stream uses, with which a reconfiguration request is
  // compared.
  p_scb->sep_info_idx = 0;
  p_scb->wait &= static_cast<uint8_t>(~(kWaitAcpCaps | kWaitAcpCapsStarted));
  if (started_meanwhile) bta_av_start_ok(p_scb, p_data);
}

// An open request that arrives while the peer may be opening too. With bit 0x01 of coll_mask set,
// the request is only kept in open_api and marked with bit 0x02. Otherwise the block returns to
// its initial state and a copy of the request, header included, is posted, so the open runs from
// the beginning.
void bta_av_open_at_inc(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->open_api = p_data->api_open;
  if (p_scb->coll_mask & 0x01) {
    p_scb->coll_mask |= 0x02;
    return;
  }
  p_scb->coll_mask = 0;
  bta_av_set_scb_sst_init(p_scb);
  auto *p_buf = static_cast<tBTA_AV_API_OPEN *>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
  if (p_buf == nullptr) return;
  *p_buf = p_scb->open_api;
  bta_sys_sendmsg(p_buf);
}

/* ---- Start and stop ---- */

void bta_av_do_start(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  // Streaming doesn't start while a voice link is in use; the start fails before any policy is
  // changed for it.
  if (bta_av_cb.sco_occupied) {
    bta_av_start_failed(p_scb, p_data);
    return;
  }
  bta_sys_clear_policy(BTA_ID_AV, kPolicySniffAndSwitch, p_scb->peer_addr);
  // The stream already runs at the AVDTP level, so no request is sent. If nothing is waited for,
  // the start is confirmed at once, or refused while a suspend begun by start_ok is still under
  // way.
  if (p_scb->started) {
    p_scb->role |= kRoleStartInt;
    if (p_scb->wait == 0) {
      if (p_scb->role & kRoleSuspendOnStart)
        notify_start_failed(p_scb);
      else
        bta_av_start_ok(p_scb, nullptr);
    }
    return;
  }
  // The bit means a request is out, so asking again before the answer comes sends no second one.
  if ((p_scb->role & kRoleStartInt) == 0) {
    p_scb->role |= kRoleStartInt;
    bta_sys_busy(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    AVDT_StartReq(&p_scb->avdt_handle, 1);
  }
}

void bta_av_start_ok(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->started = true;
  p_scb->sco_suspend = false;
  p_scb->suspended = false;
  if (local_is_sink(p_scb)) {
    p_scb->wait &= static_cast<uint8_t>(~kWaitAcpCaps);
    APPL_TRACE_DEBUG("Local SEP type is SNK  new wait is 0x%x", p_scb->wait);
  }
  const bool rs_failed = (p_scb->wait & kWaitRoleFailed) != 0 ||
                         (p_data != nullptr && p_data->hdr.event == BTA_AV_API_OPEN_EVT &&
                          p_data->api_open.switch_res == kRsFail);
  if (rs_failed) {
    p_scb->wait &= static_cast<uint8_t>(~(kWaitRoleBits | kWaitRoleFailed));
    bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    report_start(p_scb, BTA_AV_FAIL_ROLE, true, false);
    return;
  }
  p_scb->wait &= static_cast<uint8_t>(~kWaitRoleBits);
  if (p_scb->wait) {
    APPL_TRACE_ERROR("wait:x%x q_tag:%d- not started", p_scb->wait, p_scb->q_tag);
    p_scb->wait &= static_cast<uint8_t>(~kWaitAcpCaps);
  }
  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_sys_busy(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  p_scb->co_started = bta_av_cb.audio_open_cnt;
  if (p_scb->co_started > 0)
    L2CA_SetFlushTimeout(p_scb->peer_addr, p_bta_av_cfg->p_audio_flush_to[p_scb->co_started - 1]);
  p_scb->cong = false;
  const bool initiator = (p_scb->role & kRoleStartInt) != 0;
  bool suspend = false;
  if (initiator || (p_scb->role & (kRoleAcp | kRoleSuspendNeeded)) != (kRoleAcp | kRoleSuspendNeeded)) {
    p_scb->role &= static_cast<uint8_t>(~kRoleStartInt);
    p_scb->q_tag = BTA_AV_Q_TAG_STREAM;
    bta_av_stream_chg(p_scb, true);
  } else {
    suspend = true;
  }
  p_scb->role &= static_cast<uint8_t>(~(kRoleAcp | kRoleSuspendNeeded));
  p_scb->no_rtp_hdr = false;
  p_scb->p_cos->start(p_scb->hndl, p_scb->codec_type, p_scb->cfg.codec_info, &p_scb->no_rtp_hdr);
  p_scb->co_started = 1;
  report_start(p_scb, BTA_AV_SUCCESS, initiator, suspend);
  if (suspend) {
    p_scb->role |= kRoleSuspendOnStart;
    p_scb->cong = true;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    p_scb->co_started = 0;
    tBTA_AV_DATA stop;
    memset(&stop, 0, sizeof(stop));
    stop.api_stop.hdr.event = BTA_AV_AP_STOP_EVT;
    stop.api_stop.hdr.layer_specific = p_scb->hndl;
    stop.api_stop.suspend = true;
    stop.api_stop.flush = false;
    run(p_scb, BTA_AV_AP_STOP_EVT, &stop);
  }
}

// Reports only when nothing is streaming, since a failed second start says nothing about a stream
// already running. The policy that do_start took away is restored in either case.
void bta_av_start_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (!p_scb->started && p_scb->co_started == 0) {
    bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    notify_start_failed(p_scb);
  }
  bta_sys_set_policy(BTA_ID_AV, kPolicySniffAndSwitch, p_scb->peer_addr);
  p_scb->sco_suspend = false;
}

// Stops the codec side and, if asked, suspends the AVDTP stream. A null message means a plain stop
// without flush or suspend. In the reconfiguration state the direct stop and suspend reports are
// held back, as that path has a report of its own.
void bta_av_str_stopped(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  str_stopped_common(p_scb);
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    // q_info also serves to hold a postponed open, so its buffers are freed only when the tag says
    // it is a media queue.
    if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) {
      while (void *p_buf = GKI_dequeue(&p_scb->q_info.a2d)) GKI_freebuf(p_buf);
    }
    if (p_data != nullptr && p_data->api_stop.flush) flush_media(p_scb);
  }
  if (p_data != nullptr && p_data->api_stop.suspend) {
    // The report waits for the peer's answer in suspend_cfm. If the stream isn't started or the
    // peer has refused suspends before, success is reported right away.
    if (p_scb->started && p_scb->suspend_sup) {
      p_scb->l2c_bufs = 0;
      AVDT_SuspendReq(&p_scb->avdt_handle, 1);
      return;
    }
    if (p_scb->state != BTA_AV_RCFG_SST) report_suspend(p_scb, BTA_AV_SUCCESS, true);
    return;
  }
  if (p_scb->state != BTA_AV_RCFG_SST) {
    tBTA_AV event;
    memset(&event, 0, sizeof(event));
    memcpy(event.stop.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
    event.stop.chnl = p_scb->chnl;
    event.stop.hndl = p_scb->hndl;
    event.stop.initiator = 1;
    event.stop.status = BTA_AV_SUCCESS;
    report(BTA_AV_STOP_EVT, &event);
  }
}

void bta_av_suspend_cfm(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const uint8_t err = err_of(p_data);
  if (!p_scb->started) {
    APPL_TRACE_DEBUG("bta_av_suspend_cfm: already suspended, ignore, err_code %d", err);
    return;
  }
  tBTA_AV_STATUS status = BTA_AV_SUCCESS;
  if (err != 0 && err != AVDT_ERR_BAD_STATE) {
    status = BTA_AV_FAIL;
    if (err != AVDT_ERR_TIMEOUT) p_scb->suspend_sup = false;
    APPL_TRACE_WARNING("bta_av_suspend_cfm: suspend failed, closing connection");
    run_bare(p_scb, BTA_AV_API_CLOSE_EVT);
  } else {
    p_scb->started = false;
    p_scb->suspended = true;
  }
  if (p_scb->role & kRoleSuspendOnStart) {
    p_scb->role &= static_cast<uint8_t>(~kRoleSuspendOnStart);
    p_scb->cong = false;
  }
  str_stopped_common(p_scb);
  report_suspend(p_scb, status, p_data != nullptr && p_data->str_msg.initiator);
}

void bta_av_chk_2nd_start(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2 ||
      ((p_scb->role & kRoleAcp) && (p_scb->role & kRoleSuspendNeeded)))
    return;
  bool other_started = false;
  for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb)
    if (p_other != nullptr && p_other != p_scb && p_other->chnl == BTA_AV_CHNL_AUDIO && p_other->co_started)
      other_started = true;
  if (!other_started) return;
  // The RC timer can fire long after the stream opened: a stream that was
  // suspended meanwhile stays so (its peer paused it, or we did).
  if (!p_scb->started && !p_scb->suspended) run_bare(p_scb, BTA_AV_AP_START_EVT);
  for (tBTA_AV_SCB *p_other : bta_av_cb.p_scb) {
    if (p_other == nullptr || p_other->chnl != BTA_AV_CHNL_AUDIO || p_other->co_started == 0) continue;
    if (p_other->co_started != bta_av_cb.audio_open_cnt) {
      p_other->co_started = bta_av_cb.audio_open_cnt;
      L2CA_SetFlushTimeout(p_other->peer_addr, p_bta_av_cfg->p_audio_flush_to[p_other->co_started - 1]);
    }
  }
}

/* ---- Outgoing media (source role) ---- */

void bta_av_data_path(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (p_scb->cong) return;
  // Nothing is to be flushed here; the call serves to learn how many buffers the channel still
  // holds.
  p_scb->l2c_bufs = static_cast<uint8_t>(L2CA_FlushChannel(p_scb->l2c_cid, 0));
  uint32_t timestamp = 0;
  bool from_queue = false;
  // Held-back buffers go first, so media leaves in the order it was made.
  BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_scb->q_info.a2d));
  if (p_buf != nullptr) {
    from_queue = true;
  } else {
    uint32_t len = 0;
    p_buf = static_cast<BT_HDR *>(p_scb->p_cos->data(p_scb->codec_type, &len, &timestamp));
    if (p_buf == nullptr) return;
    // Done for fresh buffers only, so a buffer that passed through the queue isn't copied again.
    bta_av_dup_audio_buf(p_scb, p_buf);
  }
  // With more than 4 buffers waiting in the channel nothing is sent. A queued buffer returns to
  // the head if fewer than 3 remain behind it, keeping the order; with 3 or more it is dropped, so
  // a slow link can't let the queue grow. A fresh buffer can only come here with the queue empty,
  // and joins it.
  if (p_scb->l2c_bufs > 4) {
    if (from_queue) {
      if (p_scb->q_info.a2d.count < 3) {
        GKI_enqueue_head(&p_scb->q_info.a2d, p_buf);
      } else {
        bta_av_co_audio_drop(p_scb->hndl);
        GKI_freebuf(p_buf);
      }
    } else {
      GKI_enqueue(&p_scb->q_info.a2d, p_buf);
    }
    return;
  }
  AVDT_WriteReqOpt(p_scb->avdt_handle, p_buf, timestamp, static_cast<uint8_t>(kMediaPtBase | p_scb->codec_type),
                   p_scb->no_rtp_hdr ? AVDT_DATA_OPT_NO_RTP : 0);
  // One buffer at a time: the next is sent only after bta_av_clr_cong.
  p_scb->cong = true;
}

// Without a running codec the block stays congested, so a late event can't set a stopped stream
// sending.
void bta_av_clr_cong(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (p_scb->co_started) p_scb->cong = false;
}

/* ---- Close ---- */

void bta_av_do_close(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  // The codec side is stopped before the close request, while the channel still exists.
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  p_scb->started = false;
  p_scb->focus = false;
  flush_media(p_scb);
  AVDT_CloseReq(p_scb->avdt_handle);
  // If nothing stops the timer first, it brings the close event again after 4 seconds, so a silent
  // peer can't hold the block in closing.
  bta_sys_start_timer(&p_scb->timer, BTA_AV_API_CLOSE_EVT, kCloseTimerMs);
}

void bta_av_disconnect_req(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  bta_sys_stop_timer(&p_scb->timer);
  // With no link there will be no disconnect event from the stack, so it is run here to let the
  // machine go on.
  if (bta_av_cb.conn_lcb == 0) {
    run_bare(p_scb, BTA_AV_AVDT_DISCONNECT_EVT);
    return;
  }
  for (tBTA_AV_RCB &rcb : bta_av_cb.rcb) {
    // shdl counts blocks from 1 and hdi from 0, so block 0 owns the entry with shdl 1.
    if (rcb.shdl == p_scb->hdi + 1 && rcb.handle != BTA_AV_RC_HANDLE_NONE) {
      bta_av_del_rc(&rcb);
      break;
    }
  }
  AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
}

// Serves two endings. A nonzero open_status means the open never succeeded, so that status is
// reported as the result of the open. Otherwise a stream existed, and the codec callouts are
// stopped and closed. Both end in bta_av_cleanup.
void bta_av_str_closed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  bta_sys_set_policy(BTA_ID_AV, policy_bits(), p_scb->peer_addr);
  if (bta_av_cb.audio_open_cnt <= 1) L2CA_SetDesireRole(kL2capRoleAllowSwitch);
  if (p_scb->open_status != 0) {
    // Copied out because the field is cleared before the report, so the application's callback
    // doesn't find an old failure in the block.
    const tBTA_AV_STATUS status = p_scb->open_status;
    p_scb->open_status = 0;
    report_open(p_scb, status, false, 0, 0);
    bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    bta_av_cleanup(p_scb, p_data);
    return;
  }
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb));
  bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_av_cleanup(p_scb, p_data);
}

void bta_av_cco_close(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb));
}

// Returns the block to its idle values and releases its buffers; it can be run again, since freed
// pointers are cleared and checked.
void bta_av_cleanup(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  free_cap(p_scb);
  if (p_scb->p_disc_db != nullptr) {
    // A running search still writes into this buffer and must be cancelled before it is freed. The
    // shared handle tells whether the current search is this block's.
    if (bta_av_cb.handle == p_scb->hndl) SDP_CancelServiceSearch(static_cast<tSDP_DISC_DB *>(p_scb->p_disc_db));
    GKI_freebuf(p_scb->p_disc_db);
    p_scb->p_disc_db = nullptr;
  }
  p_scb->avdt_version = 0;
  p_scb->open_status = 0;
  p_scb->started = false;
  p_scb->focus = false;
  p_scb->cong = false;
  p_scb->role = 0;
  p_scb->cur_psc_mask = 0;
  p_scb->wait = 0;
  p_scb->num_disc_snks = 0;
  bta_sys_stop_timer(&p_scb->timer);
  // The block is given up here, so nothing may touch it afterwards, not even the connection
  // report.
  if (p_scb->deregistring) {
    bta_av_release_scb(p_scb->hdi);
    return;
  }
  conn_chg(p_scb, false);
}

/* ---- Reconfiguration ---- */

void bta_av_reconfig(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const tBTA_AV_API_RCFG &rcfg = p_data->api_reconfig;
  p_scb->num_recfg = 0;
  if (p_scb->p_cap == nullptr) p_scb->p_cap = static_cast<tAVDT_CFG *>(GKI_getbuf(sizeof(tAVDT_CFG)));
  if (p_scb->p_cap == nullptr) {
    report_reconfig(p_scb, BTA_AV_FAIL_RESOURCES);
    run_bare(p_scb, BTA_AV_SDP_DISC_OK_EVT);
    // Nothing was changed: the stream is open as before, to be started,
    // stopped, closed or reconfigured again.
    p_scb->state = BTA_AV_OPEN_SST;
    bta_av_publish_scb(p_scb);
    return;
  }
  bta_sys_stop_timer(&p_scb->timer);
  // p_cap holds the wanted configuration through all later steps; the block's own cfg changes only
  // once the new one is confirmed or opened.
  new_cfg_from(p_scb, rcfg, p_scb->p_cap);
  p_scb->rcfg_idx = rcfg.sep_info_idx;
  // The short way, suspend and reconfigure, needs the same end point, a request that allows a
  // suspend and a peer that has refused neither. In all other cases the stream is closed here and
  // opened anew with the configuration in p_cap.
  if (p_scb->rcfg_idx != p_scb->sep_info_idx || !rcfg.suspend || !p_scb->recfg_sup || !p_scb->suspend_sup) {
    if (p_scb->started) {
      bta_av_str_stopped(p_scb, nullptr);
      p_scb->started = false;
      p_scb->focus = false;
    }
    flush_media(p_scb);
    AVDT_CloseReq(p_scb->avdt_handle);
    return;
  }
  // suspend_cont sends the reconfigure request when the suspend is confirmed; a stream that isn't
  // running gets it at once below.
  if (p_scb->started) {
    tBTA_AV_DATA stop;
    memset(&stop, 0, sizeof(stop));
    stop.api_stop.hdr.event = BTA_AV_AP_STOP_EVT;
    stop.api_stop.suspend = true;
    stop.api_stop.flush = false;
    bta_av_str_stopped(p_scb, &stop);
    return;
  }
  AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
}

// Second step of the short way. A lost connection ends the reconfiguration with a failure report.
// Any other error falls back to closing the stream, with p_cap kept for the new open, and
// suspend_sup is cleared unless the error was a timeout.
void bta_av_suspend_cont(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const uint8_t err = err_of(p_data);
  p_scb->started = false;
  p_scb->cong = false;
  if (err == AVDT_ERR_CONNECT) {
    report_reconfig(p_scb, BTA_AV_FAIL);
    run_bare(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  if (err != 0) {
    if (err != AVDT_ERR_TIMEOUT) p_scb->suspend_sup = false;
    APPL_TRACE_WARNING("suspend rejected, try close");
    flush_media(p_scb);
    AVDT_CloseReq(p_scb->avdt_handle);
    return;
  }
  if (p_scb->p_cap != nullptr) AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
}

// On success the new codec data becomes current and the same message is passed on as an open, so
// that rcfg_str_ok can see which way was taken. On refusal the stream is closed, to be opened
// again with the new configuration.
void bta_av_rcfg_cfm(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const uint8_t err = err_of(p_data);
  if (err != 0) {
    if (err != AVDT_ERR_TIMEOUT) p_scb->recfg_sup = false;
    APPL_TRACE_WARNING("reconfig rejected, try close");
    flush_media(p_scb);
    AVDT_CloseReq(p_scb->avdt_handle);
    return;
  }
  if (p_data->str_msg.msg.reconfig_cfm.p_cfg != nullptr && p_scb->p_cap != nullptr)
    memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
  run(p_scb, BTA_AV_STR_OPEN_OK_EVT, p_data);
}

void bta_av_rcfg_str_ok(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  // A reconfigure confirm keeps the media channel and carries no channel ID; only a newly opened
  // stream does.
  if (p_data != nullptr && p_data->str_msg.avdt_event != AVDT_RECONFIG_CFM_EVT)
    p_scb->l2c_cid = p_data->str_msg.msg.open_ind.lcid;
  bta_av_st_rc_timer(p_scb, p_data);
  free_cap(p_scb);
  p_scb->role &= static_cast<uint8_t>(~(kRoleAcp | kRoleStartInt | kRoleSuspendNeeded));
  report_reconfig(p_scb, BTA_AV_SUCCESS);
}

void bta_av_rcfg_connect(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  ++p_scb->num_recfg;
  if (p_scb->num_recfg > kMaxRecfg) {
    bta_av_rcfg_failed(p_scb, p_data);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
}

// With the peer's sinks still uncounted, as when the peer set up the stream, discovery runs first.
// Otherwise the stream is opened with the configuration kept in p_cap, on the record named by
// rcfg_idx.
void bta_av_rcfg_open(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (p_scb->num_disc_snks == 0) {
    // A stream the phone set up carries no initiator UUID; the rediscovery
    // serves the block's own end point, so that the peer's end points are
    // counted and chosen from for it.
    if (p_scb->uuid_int == 0) p_scb->uuid_int = local_is_sink(p_scb) ? kUuidSink : kUuidSource;
    p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, p_scb->num_disc_snks, 0, p_scb->peer_addr, kUuidSource);
    bta_av_discover_req(p_scb, p_data);
    return;
  }
  if (p_scb->p_cap == nullptr) return;
  memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
  p_scb->sep_info_idx = p_scb->rcfg_idx;
  bta_av_adjust_seps_idx(p_scb, bta_av_get_scb_handle(p_scb, AVDT_TSEP_SRC));
  AVDT_OpenReq(p_scb->avdt_handle, p_scb->peer_addr, p_scb->sep_info[p_scb->rcfg_idx].seid, p_scb->p_cap);
}

// Tries again until the count passes 6, then reports the failure and closes. The count goes up
// here as well as in rcfg_connect and rcfg_discntd, so one round trip may use up more than one
// attempt.
void bta_av_rcfg_failed(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (p_scb->num_recfg > kMaxRecfg) {
    bta_av_cco_close(p_scb, p_data);
    report_reconfig(p_scb, BTA_AV_FAIL_STREAM);
    run_bare(p_scb, BTA_AV_API_CLOSE_EVT);
    return;
  }
  ++p_scb->num_recfg;
  if (bta_av_cb.conn_lcb != 0)
    AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
  else
    bta_av_connect_req(p_scb, nullptr);
}

void bta_av_rcfg_discntd(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  ++p_scb->num_recfg;
  if (p_scb->num_recfg > kMaxRecfg) {
    report_reconfig(p_scb, BTA_AV_FAIL_STREAM);
    run_bare(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
}

/* ---- Remote-control hooks ---- */

void bta_av_st_rc_timer(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  // The timer is needed only when no remote-control handle exists yet and one is wanted, either by
  // request or because the peer opened the stream.
  if (p_scb->rc_handle != BTA_AV_RC_HANDLE_NONE || !(p_scb->use_rc || (p_scb->role & kRoleAcp))) return;
  if (p_scb->wait & kWaitRoleBits) {
    // The timer isn't started during a role wait; do_disc_a2d starts it when it clears that wait.
    p_scb->wait |= kWaitCheckRc;
    return;
  }
  bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, kRcTimerMs);
}

void bta_av_open_rc(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  // A start held back for a role result takes precedence: it is carried out now and nothing is
  // done about remote control in this call.
  if ((p_scb->wait & kWaitRoleBits) && p_scb->q_tag == kQTagStart) {
    bta_av_cb.rs_idx = 0;
    bta_av_start_ok(p_scb, nullptr);
    return;
  }
  if (!p_scb->use_rc && (p_scb->role & kRoleAcp) == 0) {
    if (p_scb->rc_handle != BTA_AV_RC_HANDLE_NONE) bta_av_del_rc(&bta_av_cb.rcb[p_scb->rc_handle % BTA_AV_NUM_RCB]);
    return;
  }
  // A search starts only when none is running. The block is passed counted from 1 with the top bit
  // set, so block 0 gives 0x81; if a search is running, the timer brings the matter up again.
  if (bta_av_cb.disc == 0) {
    bta_av_rc_disc(static_cast<uint8_t>(0x80 | (p_scb->hdi + 1)));
    return;
  }
  bta_av_st_rc_timer(p_scb, p_data);
}

void bta_av_set_use_rc(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) { p_scb->use_rc = true; }

/* ---- Security ---- */

void bta_av_security_req(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT)
    AVDT_SecurityReq(p_scb->avdt_handle, p_data->api_protect_req.p_data, p_data->api_protect_req.len);
}

// The peer waits for an answer, so one is sent even without the protection feature, as a refusal.
void bta_av_security_rsp(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT)
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, p_data->api_protect_rsp.error_code,
                     p_data->api_protect_rsp.p_data, p_data->api_protect_rsp.len);
  else
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_NSC, nullptr, 0);
}

void bta_av_security_ind(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  // Kept because the application answers later through security_rsp, which needs the label of this
  // request.
  p_scb->avdt_label = p_data->str_msg.msg.hdr.label;
  if ((bta_av_cb.features & BTA_AV_FEAT_PROTECT) == 0) {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_NSC, nullptr, 0);
    return;
  }
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.protect_req.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.protect_req.chnl = p_scb->chnl;
  event.protect_req.hndl = p_scb->hndl;
  event.protect_req.p_data = p_data->str_msg.msg.security_ind.p_data;
  event.protect_req.len = p_data->str_msg.msg.security_ind.len;
  report(BTA_AV_PROTECT_REQ_EVT, &event);
}

void bta_av_security_cfm(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  if ((bta_av_cb.features & BTA_AV_FEAT_PROTECT) == 0) return;
  tBTA_AV event;
  memset(&event, 0, sizeof(event));
  memcpy(event.protect_rsp.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  event.protect_rsp.chnl = p_scb->chnl;
  event.protect_rsp.hndl = p_scb->hndl;
  event.protect_rsp.p_data = p_data->str_msg.msg.security_cfm.p_data;
  event.protect_rsp.len = p_data->str_msg.msg.security_cfm.len;
  event.protect_rsp.err_code = p_data->str_msg.msg.hdr.err_code;
  report(BTA_AV_PROTECT_RSP_EVT, &event);
}

void bta_av_security_rej(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_BAD_STATE, nullptr, 0);
}

/* ---- Role switching (no switch is asked for here) ---- */

void bta_av_switch_role(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *) {
  if (p_scb->wait & 0x20) p_scb->wait &= static_cast<uint8_t>(~0x20);
  // An open put off for a role wait is taken up again. The stored request is replayed with
  // switch_res set to done, and the tag is cleared first so that it can't run twice.
  if (p_scb->q_tag == kQTagOpen) {
    p_scb->q_tag = 0;
    tBTA_AV_DATA msg;
    memset(&msg, 0, sizeof(msg));
    msg.api_open = p_scb->q_info.open;
    msg.api_open.switch_res = kRsDone;
    bta_av_do_disc_a2d(p_scb, &msg);
  }
}

// Gives whatever waited for the role result its outcome. A waiting start always goes to start_ok,
// which turns the failure bit into a failed start report. A waiting open is replayed on success
// and reported as failed otherwise. With nothing waiting, the event is only logged.
void bta_av_role_res(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  const uint8_t hci_status = p_data->role_res.hci_status;
  if (p_scb->q_tag == kQTagStart && (p_scb->wait & kWaitRoleBits)) {
    p_scb->q_tag = 0;
    if (hci_status != 0) p_scb->wait |= kWaitRoleFailed;
    bta_av_start_ok(p_scb, nullptr);
    return;
  }
  if (p_scb->q_tag == kQTagOpen && (p_scb->wait & kWaitRoleBits)) {
    p_scb->q_tag = 0;
    if (hci_status == 0) {
      tBTA_AV_DATA msg;
      memset(&msg, 0, sizeof(msg));
      msg.api_open = p_scb->q_info.open;
      msg.api_open.switch_res = kRsDone;
      bta_av_do_disc_a2d(p_scb, &msg);
    } else {
      report_open(p_scb, BTA_AV_FAIL_ROLE, false, 0, 0);
    }
    return;
  }
  APPL_TRACE_WARNING("Unexpected role switch event: q_tag = %d wait = %d", p_scb->q_tag, p_scb->wait);
}

void bta_av_delay_co(tBTA_AV_SCB *p_scb, tBTA_AV_DATA *p_data) {
  p_scb->p_cos->delay(p_scb->hndl, p_data->str_msg.msg.delay_rpt_cmd.delay);
}

// An action's place in this list is its number, so the order must match the numbers the state
// tables use; a new action goes in at its own number, not simply at the end.
const tBTA_AV_SACT bta_av_a2d_action[BTA_AV_NUM_SACTIONS] = {
    bta_av_do_disc_a2d,    bta_av_cleanup,      bta_av_free_sdb,       bta_av_config_ind,
    bta_av_disconnect_req, bta_av_security_req, bta_av_security_rsp,   bta_av_setconfig_rsp,
    bta_av_st_rc_timer,    bta_av_str_opened,   bta_av_security_ind,   bta_av_security_cfm,
    bta_av_do_close,       bta_av_connect_req,  bta_av_sdp_failed,     bta_av_disc_results,
    bta_av_disc_res_as_acp, bta_av_open_failed, bta_av_getcap_results, bta_av_setconfig_rej,
    bta_av_discover_req,   bta_av_conn_failed,  bta_av_do_start,       bta_av_str_stopped,
    bta_av_reconfig,       bta_av_data_path,    bta_av_start_ok,       bta_av_start_failed,
    bta_av_str_closed,     bta_av_clr_cong,     bta_av_suspend_cfm,    bta_av_rcfg_str_ok,
    bta_av_rcfg_failed,    bta_av_rcfg_connect, bta_av_rcfg_discntd,   bta_av_suspend_cont,
    bta_av_rcfg_cfm,       bta_av_rcfg_open,    bta_av_security_rej,   bta_av_open_rc,
    bta_av_chk_2nd_start,  bta_av_save_caps,    bta_av_set_use_rc,     bta_av_cco_close,
    bta_av_switch_role,    bta_av_role_res,     bta_av_delay_co,       bta_av_open_at_inc,
};
