// The actions of the stream state machine, in the order of its action
// table: configuration, opening and closing of the media channel, start
// and suspend, reconfiguration, security control, delay reports, and the
// media itself (reception with the RTP header, reports, the multiplexed
// fragment path; the source side's RTP header, single and fragmented
// writes and congestion).
#include <string.h>

#include "avdt_int.h"
#include "btu.h"

namespace {

// Which side opened or closed the stream. The open roles pick initiator or acceptor for the
// reporting channel, and confirmation or indication for the application, in avdt_scb_hdl_tc_open.
// avdt_scb_hdl_tc_close turns kRoleCloseInt into a close confirmation and the other roles into an
// indication, then goes back to kRoleNone.
constexpr uint8_t kRoleNone = 0, kRoleCloseInt = 1, kRoleOpenAcp = 2, kRoleOpenInt = 3;
constexpr uint8_t kMaxFrags = 15;         // fragments in flight on L2CAP
constexpr uint16_t kFragBufMax = 4160;    // largest fragment buffer
// Both offsets leave 11 bytes in front once the fragment's own header is taken off: 26 - 15 and 14
// - 3. An offset and its header size have to change together, since the write path subtracts one
// from the other.
constexpr uint16_t kFirstFragOffset = 26; // L2CAP's room, the 3-byte header and the RTP header
constexpr uint16_t kNextFragOffset = 14;  // L2CAP's room and the 3-byte header
constexpr uint8_t kFirstFragHdr = 15, kNextFragHdr = 3;
constexpr uint32_t kReportFixed = 28;     // sender and receiver reports: header, SSRC and five words

// The caller must already know that the 2, 3 or 4 bytes are there. The bytes 01 02 03 read as
// 0x0102 here and as 0x010203 through be24.
uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 16 | be16(p + 1); }
uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | be24(p + 1); }
// Keeps the low 16 bits and drops the rest, which put_be32 relies on for its second half:
// 0x12345678 is written as 12 34, then 56 78.
void put_be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}

uint8_t hdl_of(const tAVDT_SCB *p_scb) { return avdt_scb_to_hdl(p_scb); }

// Null once release has cut the stream from its channel, so the application's callback can be
// given a null address.
const uint8_t *peer_of(const tAVDT_SCB *p_scb) { return p_scb->p_ccb != nullptr ? p_scb->p_ccb->peer_addr : nullptr; }

// Without a registered callback the event is dropped silently. The callers pass a local variable
// as p_data, so a callback that needs the data later has to copy it.
void ctrl(tAVDT_SCB *p_scb, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  if (p_scb->cs.p_ctrl_cback != nullptr) p_scb->cs.p_ctrl_cback(hdl_of(p_scb), bd_addr, event, p_data);
}

// The callback's error-only events.
void ctrl_err(tAVDT_SCB *p_scb, const uint8_t *bd_addr, uint8_t event, uint8_t err_code, uint8_t err_param = 0) {
  tAVDT_CTRL data{};
  data.hdr.err_code = err_code;
  data.hdr.err_param = err_param;
  ctrl(p_scb, bd_addr, event, &data);
}

// The signalling channel a received message or an API event names.
tAVDT_CCB *ccb_of_msg(const tAVDT_SCB_EVT *p_data) {
  tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_data->msg.hdr.ccb_idx);
  // An index can outlive the channel it named, so an entry that is no longer allocated counts as
  // no channel.
  return p_ccb != nullptr && p_ccb->allocated ? p_ccb : nullptr;
}

void rej(const tAVDT_SCB_EVT *p_data, uint8_t err_code) {
  tAVDT_CCB *p_ccb = ccb_of_msg(p_data);
  if (p_ccb == nullptr) return;
  // Works on a copy, so the caller's message keeps its own error fields. The signal id comes from
  // the message itself, which lets one function refuse any signal.
  tAVDT_MSG msg = p_data->msg;
  msg.hdr.err_code = err_code;
  msg.hdr.err_param = 0;
  avdt_msg_send_rej(p_ccb, msg.hdr.sig_id, &msg);
}

// A deactivated sink stays shown in use; anything else is free again.
void release(tAVDT_SCB *p_scb) {
  // True in one case: a sink whose sink_activated is false. A later SET_CONFIGURATION for it is
  // then refused with AVDT_ERR_IN_USE. Configuration, role and media state are not touched here;
  // avdt_scb_hdl_tc_close resets role and media on its own.
  p_scb->in_use = p_scb->cs.tsep == AVDT_TSEP_SNK && !p_scb->sink_activated;
  p_scb->p_ccb = nullptr;
  p_scb->peer_seid = 0;
}

// Frees the waiting packet and the fragment queue; true when there was
// something.
bool free_media(tAVDT_SCB *p_scb) {
  bool freed = false;
  if (p_scb->p_pkt != nullptr) {
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
    freed = true;
  }
  while (void *p = GKI_dequeue(&p_scb->frag_q)) {
    GKI_freebuf(p);
    freed = true;
  }
  // frag_off has two meanings: on reception it counts the bytes already gathered in p_media_buf,
  // on sending the bytes still to be cut into fragments from p_next_frag. Zero means idle for
  // both, and the pointer is cleared with it so that no later pass resumes from data of a dropped
  // write.
  p_scb->frag_off = 0;
  p_scb->p_next_frag = nullptr;
  return freed;
}

void send_cmd(tAVDT_SCB *p_scb, uint8_t sig, tAVDT_MSG *p_msg) {
  // Without a channel the command is dropped and the caller is not told.
  if (p_scb->p_ccb == nullptr) return;
  avdt_msg_send_cmd(p_scb->p_ccb, p_scb, sig, p_msg);
}

void send_single(tAVDT_SCB *p_scb, uint8_t sig) {
  tAVDT_MSG msg{};
  msg.single.seid = p_scb->peer_seid;
  send_cmd(p_scb, sig, &msg);
}

void start_tc_timer(tAVDT_SCB *p_scb) {
  // The entry carries the stream's address, set again at each start so that it holds even if
  // something cleared it in between.
  p_scb->timer_entry.param = reinterpret_cast<uintptr_t>(p_scb);
  btu_start_timer(&p_scb->timer_entry, BTU_TTYPE_AVDT_SCB_TC, AVDT_SCB_TC_TOUT);
}

// Takes over codec and content protection from the requested
// configuration.
void take_reconfig(tAVDT_SCB *p_scb) {
  // A count of 0 means the request did not mention that part, so the current value stays. The rest
  // of curr_cfg, such as psc_mask and the multiplexing ids, is not changed by a reconfiguration.
  if (p_scb->req_cfg.num_codec != 0) {
    memcpy(p_scb->curr_cfg.codec_info, p_scb->req_cfg.codec_info, AVDT_CODEC_SIZE);
    p_scb->curr_cfg.num_codec = p_scb->req_cfg.num_codec;
  }
  if (p_scb->req_cfg.num_protect != 0) {
    memcpy(p_scb->curr_cfg.protect_info, p_scb->req_cfg.protect_info, AVDT_PROTECT_SIZE);
    p_scb->curr_cfg.num_protect = p_scb->req_cfg.num_protect;
  }
}

uint16_t media_lcid(const tAVDT_SCB *p_scb) {
  // 0 stands for no media channel, and avdt_scb_clr_pkt uses it to skip the flush.
  if (p_scb->p_ccb == nullptr) return 0;
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  return p_tbl != nullptr ? p_tbl->lcid : 0;
}

// ---- Configuration ----

void avdt_scb_hdl_setconfig_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data);
// Declared ahead because the configuration command below uses it, while its definition sits with
// the other small rejections.
void avdt_scb_rej_in_use(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data);

void avdt_scb_hdl_setconfig_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // Must come before any change to the stream: a second SET_CONFIGURATION would otherwise
  // overwrite the channel, peer and requested configuration of the stream that is in use.
  if (p_scb->in_use) {
    avdt_scb_rej_in_use(p_scb, p_data);
    return;
  }
  const tAVDT_CFG *p_req = p_data->msg.config_cmd.p_cfg;
  // A missing configuration, or one whose codec_info[2] differs from that of this end point, is
  // refused while the stream is still free, so there is nothing to undo.
  if (p_req == nullptr || p_req->codec_info[2] != p_scb->cs.cfg.codec_info[2]) {
    rej(p_data, AVDT_ERR_UNSUP_CFG);
    return;
  }
  p_scb->in_use = true;
  p_scb->p_ccb = ccb_of_msg(p_data);
  p_scb->peer_seid = p_data->msg.config_cmd.int_seid;
  // Held as a request only. It becomes curr_cfg when avdt_scb_snd_setconfig_rsp accepts it;
  // avdt_scb_snd_setconfig_rej releases the stream instead. The copy also lets the indication
  // point into the stream rather than into the message.
  p_scb->req_cfg = *p_req;
  tAVDT_CTRL data{};
  data.config_ind.hdr = p_data->msg.hdr;
  data.config_ind.p_cfg = &p_scb->req_cfg;
  data.config_ind.int_seid = p_data->msg.config_cmd.int_seid;
  ctrl(p_scb, peer_of(p_scb), AVDT_CONFIG_IND_EVT, &data);
}

void avdt_scb_snd_setconfig_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // Taken over before the channel check, so the configuration becomes current even if no response
  // can be sent.
  p_scb->curr_cfg = p_scb->req_cfg;
  if (p_scb->p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &msg);
}

void avdt_scb_snd_setconfig_rej(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_scb->p_ccb != nullptr) {
    tAVDT_MSG msg = p_data->msg;
    avdt_msg_send_rej(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &msg);
  }
  // Comes after the rejection is sent, because release clears the channel pointer that the sending
  // needs.
  release(p_scb);
}

// This side configures the peer's end point.
void avdt_scb_snd_setconfig_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CCB *p_ccb = ccb_of_msg(p_data);
  if (p_ccb == nullptr || p_data->msg.config_cmd.p_cfg == nullptr) return;
  p_scb->in_use = true;
  p_scb->p_ccb = p_ccb;
  // The two seids point in opposite directions: hdr.seid names the peer's end point and is kept as
  // peer_seid, while int_seid in the command below tells the peer this side's handle.
  p_scb->peer_seid = p_data->msg.config_cmd.hdr.seid;
  tAVDT_CFG cfg = *p_data->msg.config_cmd.p_cfg;
  // The multiplexing ids are this end point's own, whatever the caller filled in; avdt_scb_alloc
  // computed the tcids. The reporting ids are replaced only when the configuration asks for
  // reporting.
  cfg.mux_tsid_media = p_scb->cs.cfg.mux_tsid_media;
  cfg.mux_tcid_media = p_scb->cs.cfg.mux_tcid_media;
  if (cfg.psc_mask & AVDT_PSC_REPORT) {
    cfg.mux_tsid_report = p_scb->cs.cfg.mux_tsid_report;
    cfg.mux_tcid_report = p_scb->cs.cfg.mux_tcid_report;
  }
  p_scb->req_cfg = cfg;
  tAVDT_MSG msg{};
  msg.config_cmd.hdr.seid = p_scb->peer_seid;
  msg.config_cmd.int_seid = hdl_of(p_scb);
  msg.config_cmd.p_cfg = &p_scb->req_cfg;
  avdt_msg_send_cmd(p_ccb, p_scb, AVDT_SIG_SETCONFIG, &msg);
  // Tells the channel that a stream now uses it. The matching AVDT_CCB_UL_CLOSE_EVT is raised when
  // the peer refuses, or in avdt_scb_hdl_tc_close for a stream this side opened or closed.
  avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
}

// Accepted: OPEN follows at once.
void avdt_scb_hdl_setconfig_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // The peer agreed to what avdt_scb_snd_setconfig_req stored, so the request becomes current
  // before the open request is raised.
  p_scb->curr_cfg = p_scb->req_cfg;
  tAVDT_SCB_EVT data{};
  data.msg.single.seid = p_scb->peer_seid;
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_REQ_EVT, &data);
}

// A refused SET_CONFIGURATION or OPEN frees the stream.
void avdt_scb_hdl_setconfig_rej(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // Clears p_scb->p_ccb, so the channel for the close event is looked up from the message. The
  // application hears of the refusal as AVDT_OPEN_CFM_EVT with the message's error, since for it
  // configuring and opening are one request.
  release(p_scb);
  if (tAVDT_CCB *p_ccb = ccb_of_msg(p_data)) avdt_ccb_event(p_ccb, AVDT_CCB_UL_CLOSE_EVT, nullptr);
  tAVDT_CTRL data{};
  data.hdr = p_data->msg.hdr;
  ctrl(p_scb, nullptr, AVDT_OPEN_CFM_EVT, &data);
}

void avdt_scb_hdl_open_rej(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) { avdt_scb_hdl_setconfig_rej(p_scb, p_data); }

void avdt_scb_snd_getconfig_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) { send_single(p_scb, AVDT_SIG_GETCONFIG); }

void avdt_scb_hdl_getconfig_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  avdt_scb_event(p_scb, AVDT_SCB_API_GETCONFIG_RSP_EVT, p_data);
}

void avdt_scb_snd_getconfig_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // A stream that is not configured has no channel of its own, so the answer then goes back over
  // the one the command came in on.
  tAVDT_CCB *p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : ccb_of_msg(p_data);
  if (p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  // Points at the live configuration and not at a copy, so what is sent is the state at the time
  // of this call.
  msg.svccap.p_cfg = &p_scb->curr_cfg;
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_GETCONFIG, &msg);
}

void avdt_scb_hdl_getconfig_rsp(tAVDT_SCB *, tAVDT_SCB_EVT *) {}

// ---- Opening ----

void avdt_scb_snd_open_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) { send_single(p_scb, AVDT_SIG_OPEN); }

void avdt_scb_hdl_open_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_RSP_EVT, p_data);
}

void avdt_scb_snd_open_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  p_scb->role = kRoleOpenAcp;
  if (p_scb->p_ccb == nullptr) return;
  // The media channel is prepared as acceptor before the response leaves, because the peer may
  // start to connect as soon as it has read it. The timer then limits the wait for that
  // connection.
  avdt_ad_open_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, AVDT_ACP);
  tAVDT_MSG msg = p_data->msg;
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_OPEN, &msg);
  start_tc_timer(p_scb);
}

void avdt_scb_hdl_open_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  p_scb->role = kRoleOpenInt;
  // Started before the channel is requested: if the open were reported during the request,
  // avdt_scb_hdl_tc_open would stop the timer, and a start placed afterwards would leave it
  // running on an open stream.
  start_tc_timer(p_scb);
  if (p_scb->p_ccb != nullptr) avdt_ad_open_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, AVDT_INT);
}

void avdt_scb_hdl_tc_open(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // The media channel has arrived, so the wait begun in avdt_scb_snd_open_rsp or
  // avdt_scb_hdl_open_rsp is over. If reporting was configured, its channel is requested next,
  // with this side in the same role as for the media channel.
  btu_stop_timer(&p_scb->timer_entry);
  if ((p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) && p_scb->p_ccb != nullptr)
    avdt_ad_open_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_scb->role == kRoleOpenInt ? AVDT_INT : AVDT_ACP);
  tAVDT_CTRL data{};
  data.open_cfm.peer_mtu = p_data->open.peer_mtu;
  data.open_cfm.lcid = p_data->open.lcid;
  data.open_cfm.tcid_type = p_data->open.tcid_type;
  ctrl(p_scb, peer_of(p_scb), p_scb->role == kRoleOpenInt ? AVDT_OPEN_CFM_EVT : AVDT_OPEN_IND_EVT, &data);
}

// A channel opened in OPEN: the reporting channel.
void avdt_scb_hdl_tc_open_sto(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // The last argument goes out as err_param: 1 for a reporting channel that is up, 0 in
  // avdt_scb_hdl_tc_close_sto for one that has gone. Other channel types are ignored here.
  if (p_data->open.tcid_type == AVDT_CHAN_REPORT) ctrl_err(p_scb, peer_of(p_scb), AVDT_REPORT_CONN_EVT, 0, 1);
}

// ---- Closing ----

void avdt_scb_hdl_tc_close(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // Error code, role and channel are read first, because the resets below wipe them and the events
  // at the end still need them.
  const uint8_t close_code = p_scb->close_code;
  const uint8_t role = p_scb->role;
  tAVDT_CCB *p_ccb = p_scb->p_ccb;
  // The channel may have gone before its streams' media channels.
  const bool has_peer = p_ccb != nullptr && p_ccb->allocated;
  BD_ADDR bd_addr = {};
  // Copied rather than pointed to, so the address given to the application does not depend on what
  // the close event does to the channel.
  if (has_peer) memcpy(bd_addr, p_ccb->peer_addr, BD_ADDR_LEN);
  release(p_scb);
  p_scb->media_seq = 0;
  p_scb->cong = false;
  p_scb->close_code = 0;
  free_media(p_scb);
  btu_stop_timer(&p_scb->timer_entry);
  // Raised when this side opened or closed the stream. For a stream the peer opened and closed,
  // role is kRoleOpenAcp or kRoleNone and the channel gets no close event from here.
  if ((role == kRoleCloseInt || role == kRoleOpenInt) && has_peer) avdt_ccb_event(p_ccb, AVDT_CCB_UL_CLOSE_EVT, nullptr);
  p_scb->role = kRoleNone;
  ctrl_err(p_scb, has_peer ? bd_addr : nullptr, role == kRoleCloseInt ? AVDT_CLOSE_CFM_EVT : AVDT_CLOSE_IND_EVT,
           close_code);
  // Last, since it wipes the whole slot, callbacks included. The flag is read after the callback,
  // so a removal marked during the callback is still carried out here.
  if (p_scb->remove) avdt_scb_dealloc(p_scb, nullptr);
}

// A channel closed in OPEN: the reporting channel only reports; the media
// channel ends the stream.
void avdt_scb_hdl_tc_close_sto(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_data->open.tcid_type == AVDT_CHAN_REPORT) {
    ctrl_err(p_scb, peer_of(p_scb), AVDT_REPORT_DISCONN_EVT, 0, 0);
    return;
  }
  // The media channel has gone without a close exchange. The event is raised first, while the
  // stream still has its channel and peer; the clean-up then runs by a direct call.
  avdt_scb_event(p_scb, AVDT_SCB_MSG_ABORT_RSP_EVT, p_data);
  avdt_scb_hdl_tc_close(p_scb, p_data);
}

void avdt_scb_snd_tc_close(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  if (p_scb->p_ccb == nullptr) return;
  // Reporting goes first, while p_ccb still stands: the end of the media channel leads to
  // avdt_scb_hdl_tc_close, which clears it.
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) avdt_ad_close_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  avdt_ad_close_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
}

void avdt_scb_tc_timer(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) { start_tc_timer(p_scb); }

void avdt_scb_snd_close_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // Remembered until the channel is down, so that avdt_scb_hdl_tc_close answers with a
  // confirmation instead of an indication.
  p_scb->role = kRoleCloseInt;
  send_single(p_scb, AVDT_SIG_CLOSE);
}

void avdt_scb_snd_stream_close(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  AVDT_TRACE_DEBUG("avdt_scb_snd_stream_close c:%d, off:%d", static_cast<int>(p_scb->frag_q.count), p_scb->frag_off);
  // Waiting packets and fragments are dropped before CLOSE is sent, so nothing is left to write.
  // The trace above has to come first, as this call resets the numbers it prints.
  free_media(p_scb);
  avdt_scb_snd_close_req(p_scb, p_data);
}

void avdt_scb_hdl_close_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // The peer is closing, so the end of the channel will be reported as an indication, even if this
  // side had opened the stream.
  p_scb->role = kRoleNone;
  avdt_scb_event(p_scb, AVDT_SCB_API_CLOSE_RSP_EVT, p_data);
}

void avdt_scb_snd_close_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_scb->p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_CLOSE, &msg);
}

// Held back until the channels are down; avdt_scb_hdl_tc_close passes it to the application and
// clears it.
void avdt_scb_hdl_close_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) { p_scb->close_code = p_data->msg.hdr.err_code; }

void avdt_scb_snd_abort_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  if (p_scb->p_ccb == nullptr) return;
  // An abort ends like a close asked for by this side, so the application gets AVDT_CLOSE_CFM_EVT
  // when the channel is down.
  p_scb->role = kRoleCloseInt;
  send_single(p_scb, AVDT_SIG_ABORT);
}

void avdt_scb_hdl_abort_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  p_scb->role = kRoleNone;
  avdt_scb_event(p_scb, AVDT_SCB_API_ABORT_RSP_EVT, p_data);
}

void avdt_scb_snd_abort_rsp(tAVDT_SCB *, tAVDT_SCB_EVT *p_data) {
  // Taken from the message, not from the stream, so an abort can be answered even when the stream
  // has no channel.
  tAVDT_CCB *p_ccb = ccb_of_msg(p_data);
  if (p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_ABORT, &msg);
}

void avdt_scb_hdl_abort_rsp(tAVDT_SCB *, tAVDT_SCB_EVT *) {}

// ---- Start and suspend ----

void avdt_scb_hdl_start_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // Only informs the application; no response to the peer is sent from here. The same goes for the
  // suspend command below.
  ctrl_err(p_scb, peer_of(p_scb), AVDT_START_IND_EVT, 0);
}

void avdt_scb_hdl_start_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CTRL data{};
  data.hdr = p_data->msg.hdr;
  ctrl(p_scb, peer_of(p_scb), AVDT_START_CFM_EVT, &data);
}

void avdt_scb_hdl_suspend_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  ctrl_err(p_scb, peer_of(p_scb), AVDT_SUSPEND_IND_EVT, 0);
}

void avdt_scb_hdl_suspend_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CTRL data{};
  data.hdr = p_data->msg.hdr;
  ctrl(p_scb, peer_of(p_scb), AVDT_SUSPEND_CFM_EVT, &data);
}

// ---- Reconfiguration and security ----

void avdt_scb_snd_reconfig_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_data->msg.reconfig_cmd.p_cfg == nullptr) return;
  // Kept in the stream because the outcome comes later: avdt_scb_hdl_reconfig_rsp applies it if
  // the peer accepts, and leaves curr_cfg alone otherwise.
  p_scb->req_cfg = *p_data->msg.reconfig_cmd.p_cfg;
  tAVDT_MSG msg{};
  msg.reconfig_cmd.hdr.seid = p_scb->peer_seid;
  msg.reconfig_cmd.p_cfg = &p_scb->req_cfg;
  send_cmd(p_scb, AVDT_SIG_RECONFIG, &msg);
}

void avdt_scb_hdl_reconfig_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // An end point that does not allow reconfiguration refuses without asking the application: the
  // error is written into the message, and avdt_scb_snd_reconfig_rsp sends a rejection for any
  // message with a nonzero error.
  if (p_scb->cs.nsc_mask & AVDT_NSC_RECONFIG) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    p_data->msg.hdr.err_param = 0;
    avdt_scb_event(p_scb, AVDT_SCB_API_RECONFIG_RSP_EVT, p_data);
    return;
  }
  if (p_data->msg.reconfig_cmd.p_cfg != nullptr) p_scb->req_cfg = *p_data->msg.reconfig_cmd.p_cfg;
  tAVDT_CTRL data{};
  data.reconfig_ind.hdr = p_data->msg.hdr;
  data.reconfig_ind.p_cfg = &p_scb->req_cfg;
  ctrl(p_scb, nullptr, AVDT_RECONFIG_IND_EVT, &data);
}

void avdt_scb_snd_reconfig_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_scb->p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  if (msg.hdr.err_code != 0) {
    avdt_msg_send_rej(p_scb->p_ccb, AVDT_SIG_RECONFIG, &msg);
    return;
  }
  // Applied only on acceptance, and before the response goes out, so this side already holds the
  // new codec when the peer learns of it.
  take_reconfig(p_scb);
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_RECONFIG, &msg);
}

void avdt_scb_hdl_reconfig_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  if (p_data->msg.hdr.err_code == 0) take_reconfig(p_scb);
  tAVDT_CTRL data{};
  data.reconfig_cfm.hdr = p_data->msg.hdr;
  // Reports the configuration now in force: the new one after success, the old one after a
  // refusal.
  data.reconfig_cfm.p_cfg = &p_scb->curr_cfg;
  ctrl(p_scb, nullptr, AVDT_RECONFIG_CFM_EVT, &data);
}

void avdt_scb_snd_security_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_MSG msg = p_data->msg;
  // The caller's seid is replaced by the peer's, since the command has to name the end point on
  // the other side.
  msg.security_cmd.hdr.seid = p_scb->peer_seid;
  send_cmd(p_scb, AVDT_SIG_SECURITY, &msg);
}

void avdt_scb_hdl_security_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // Refused without asking the application, by the same route as a reconfiguration: the error in
  // the message makes avdt_scb_snd_security_rsp send a rejection.
  if (p_scb->cs.nsc_mask & AVDT_NSC_SECURITY) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    avdt_scb_event(p_scb, AVDT_SCB_API_SECURITY_RSP_EVT, p_data);
    return;
  }
  tAVDT_CTRL data{};
  data.security_ind = p_data->msg.security_cmd;
  ctrl(p_scb, nullptr, AVDT_SECURITY_IND_EVT, &data);
}

void avdt_scb_snd_security_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CCB *p_ccb = p_scb->p_ccb != nullptr ? p_scb->p_ccb : ccb_of_msg(p_data);
  if (p_ccb == nullptr) return;
  tAVDT_MSG msg = p_data->msg;
  if (msg.hdr.err_code != 0) {
    avdt_msg_send_rej(p_ccb, AVDT_SIG_SECURITY, &msg);
  } else {
    avdt_msg_send_rsp(p_ccb, AVDT_SIG_SECURITY, &msg);
  }
}

void avdt_scb_hdl_security_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CTRL data{};
  data.security_cfm = p_data->msg.security_rsp;
  ctrl(p_scb, nullptr, AVDT_SECURITY_CFM_EVT, &data);
}

// ---- Delay reports ----

void avdt_scb_snd_delay_rpt_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_MSG msg = p_data->msg;
  send_cmd(p_scb, AVDT_SIG_DELAY_RPT, &msg);
}

void avdt_scb_hdl_delay_rpt_cmd(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CTRL data{};
  data.delay_rpt_cmd = p_data->msg.delay_rpt_cmd;
  // The application hears of the delay before the peer gets its answer, and also when the stream
  // has no channel. In that case rej finds the channel through the message.
  ctrl(p_scb, peer_of(p_scb), AVDT_DELAY_REPORT_EVT, &data);
  if (p_scb->p_ccb != nullptr) {
    tAVDT_MSG msg = p_data->msg;
    avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_DELAY_RPT, &msg);
  } else {
    rej(p_data, AVDT_ERR_NOT_IN_USE);
  }
}

void avdt_scb_hdl_delay_rpt_rsp(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  tAVDT_CTRL data{};
  data.hdr = p_data->msg.hdr;
  ctrl(p_scb, peer_of(p_scb), AVDT_DELAY_REPORT_CFM_EVT, &data);
}

// ---- Errors and small state ----

// The confirmation of each API request, for cb_err.
constexpr uint8_t avdt_scb_cback_evt[] = {
    0,                       // API_REMOVE_EVT
    AVDT_WRITE_CFM_EVT,      // API_WRITE_REQ_EVT
    0,                       // API_GETCONFIG_REQ_EVT
    0,                       // API_DELAY_RPT_REQ
    AVDT_OPEN_CFM_EVT,       // API_SETCONFIG_REQ_EVT
    AVDT_OPEN_CFM_EVT,       // API_OPEN_REQ_EVT
    AVDT_CLOSE_CFM_EVT,      // API_CLOSE_REQ_EVT
    AVDT_RECONFIG_CFM_EVT,   // API_RECONFIG_REQ_EVT
    AVDT_SECURITY_CFM_EVT,   // API_SECURITY_REQ_EVT
    0,                       // API_ABORT_REQ_EVT
};

void avdt_scb_cb_err(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // curr_evt is the index into the table, whose entries are one byte each, so its size in bytes is
  // also their number. Later events have no entry and are ignored. The table has to keep the order
  // of the API events.
  if (p_scb->curr_evt >= sizeof(avdt_scb_cback_evt)) return;
  ctrl_err(p_scb, nullptr, avdt_scb_cback_evt[p_scb->curr_evt], AVDT_ERR_BAD_STATE);
}

// While set, avdt_scb_chk_snd_pkt sends nothing. That function also sets it itself when a write
// comes back congested; clearing it is left to this action.
void avdt_scb_cong_state(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) { p_scb->cong = p_data->llcong; }
void avdt_scb_rej_state(tAVDT_SCB *, tAVDT_SCB_EVT *p_data) { rej(p_data, AVDT_ERR_BAD_STATE); }
void avdt_scb_rej_in_use(tAVDT_SCB *, tAVDT_SCB_EVT *p_data) { rej(p_data, AVDT_ERR_IN_USE); }
void avdt_scb_rej_not_in_use(tAVDT_SCB *, tAVDT_SCB_EVT *p_data) { rej(p_data, AVDT_ERR_NOT_IN_USE); }
void avdt_scb_set_remove(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) { p_scb->remove = true; }
void avdt_scb_clr_vars(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) { release(p_scb); }
void avdt_scb_dealloc_act(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) { avdt_scb_dealloc(p_scb, p_data); }

// ---- Received media ----

// A report of (p, len): decoded only as far as the packet holds it.
void avdt_scb_hdl_report(tAVDT_SCB *p_scb, const uint8_t *p, uint32_t len) {
  if (p_scb->cs.p_report_cback == nullptr) return;
  // The type sits in the second byte, so anything shorter cannot be told apart. In the switch, a
  // break means a known type that is too short and leads to the warning at the end; handled
  // reports return directly.
  if (len < 2) {
    AVDT_TRACE_WARNING("Bad Report pkt - length: %u", len);
    return;
  }
  const uint8_t type = p[1];
  tAVDT_REPORT_DATA report{};
  switch (type) {
    case AVDT_RTCP_PT_SR:
      // The last word starts at byte 24 and ends at byte 28, so this one test covers all the reads
      // of the case.
      if (len < kReportFixed) break;
      report.sr.ntp_sec = be32(p + 8);
      report.sr.ntp_frac = be32(p + 12);
      report.sr.rtp_time = be32(p + 16);
      report.sr.pkt_count = be32(p + 20);
      report.sr.octet_count = be32(p + 24);
      p_scb->cs.p_report_cback(hdl_of(p_scb), type, &report);
      return;
    case AVDT_RTCP_PT_RR:
      if (len < kReportFixed) break;
      report.rr.frag_lost = p[8];
      report.rr.packet_lost = be24(p + 9);
      report.rr.seq_num_rcvd = be32(p + 12);
      report.rr.jitter = be32(p + 16);
      report.rr.lsr = be32(p + 20);
      report.rr.dlsr = be32(p + 24);
      p_scb->cs.p_report_cback(hdl_of(p_scb), type, &report);
      return;
    case AVDT_RTCP_PT_SDES: {
      // header(4) SSRC(4) item type(1) item length(1) text
      if (len < 10 || 10u + p[9] > len) break;
      if (p[8] == AVDT_RTCP_SDES_CNAME) {
        // Points into the packet and has no terminating zero. The caller frees the packet when
        // this function returns, so the text is valid only during the callback. The check above
        // needs 10 + length bytes: a 5-byte name takes a report of at least 15.
        report.cname.p_text = p + 10;
        report.cname.len = p[9];
        p_scb->cs.p_report_cback(hdl_of(p_scb), type, &report);
      } else {
        AVDT_TRACE_WARNING(" - SDES SSRC=0x%08x sc=%d %d len=%d %.*s", be32(p + 4), p[0] & 0x1F, p[8], p[9],
                           static_cast<int>(p[9]), reinterpret_cast<const char *>(p + 10));
      }
      return;
    }
    default:
      AVDT_TRACE_WARNING("Bad Report pkt - packet type: %d", type);
      return;
  }
  AVDT_TRACE_WARNING("Bad Report pkt - packet type: %d too short: %u", type, len);
}

void deliver_media_cback(tAVDT_SCB *p_scb, uint8_t *p_payload, const tAVDT_RTP_INFO &info) {
  // Splits the second RTP byte into payload type and marker: 0xE0 gives type 0x60 and marker 1.
  // The data callback, in contrast, gets that byte whole.
  p_scb->cs.p_media_cback(hdl_of(p_scb), p_payload, info.payload_len, info.time_stamp, info.seq, info.m_pt & 0x7F,
                          info.m_pt >> 7);
}

void avdt_scb_hdl_pkt_no_frag(tAVDT_SCB *p_scb, BT_HDR *p_pkt) {
  tAVDT_RTP_INFO info{};
  // Takes over the packet: it is either freed here or handed to the data callback. A packet whose
  // header does not fit its length is dropped without any callback.
  if (!avdt_scb_parse_rtp(p_pkt->data + p_pkt->offset, p_pkt->len, &info)) {
    AVDT_TRACE_WARNING("Got bad media packet");
    GKI_freebuf(p_pkt);
    return;
  }
  // Moves the window from the whole packet to the payload, which also cuts off any padding. With a
  // 12-byte header, 4 bytes of padding and a length of 100, the length becomes 84 and the offset
  // grows by 12.
  p_pkt->len = static_cast<uint16_t>(info.payload_len);
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset + info.hdr_len);
  if (p_scb->cs.p_data_cback != nullptr) {
    // The data callback takes ownership, so this path returns without freeing. The sequence number
    // travels in layer_specific, which held the channel type until now.
    p_pkt->layer_specific = info.seq;
    p_scb->cs.p_data_cback(hdl_of(p_scb), p_pkt, info.time_stamp, info.m_pt);
    return;
  }
  // The other callback gets a copy in the application's own buffer and the packet stays ours to
  // free. A payload that is not smaller than that buffer is skipped without a callback.
  if (p_scb->cs.p_media_cback != nullptr && p_scb->p_media_buf != nullptr && info.payload_len < p_scb->media_buf_len) {
    memcpy(p_scb->p_media_buf, p_pkt->data + p_pkt->offset, info.payload_len);
    deliver_media_cback(p_scb, p_scb->p_media_buf, info);
  }
  GKI_freebuf(p_pkt);
}

// A multiplexed packet: adaptation-layer headers, each followed by (part
// of) a media packet of the stream's TSID or a report.
void avdt_scb_hdl_pkt_frag(tAVDT_SCB *p_scb, BT_HDR *p_pkt) {
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  const uint8_t *p_end = p + p_pkt->len;
  // Pieces are gathered in the application's buffer, so without it or its callback there is
  // nowhere to put them and the whole packet is dropped.
  if (p_scb->p_media_buf == nullptr || p_scb->cs.p_media_cback == nullptr) {
    AVDT_TRACE_WARNING("NULL p_media_buf or p_media_cback");
    GKI_freebuf(p_pkt);
    return;
  }
  while (p < p_end) {
    // The header takes at most 4 bytes: the first one, an optional TSID byte and a two-byte
    // length. Asking for 4 here covers all the reads below, down to the length. Leaving the loop
    // drops the rest of the packet, since the start of the next header is not known.
    if (p_end - p < 4) {
      AVDT_TRACE_WARNING("p_end: 0x%x - p:0x%x < 4", static_cast<unsigned>(p_end - p_pkt->data),
                         static_cast<unsigned>(p - p_pkt->data));
      break;
    }
    // The first byte holds the TSID in the top five bits, then the continuation flag, then the
    // length code: 0x11 is TSID 2, a first piece, with a 16-bit length. TSID 0 means that the real
    // one follows in the next byte.
    uint8_t al_tsid = *p >> 3;
    const bool al_frag = (*p & 0x04) != 0;
    const uint8_t al_lcode = *p++ & 0x03;
    if (al_tsid == 0) al_tsid = *p++;
    uint32_t al_len;
    switch (al_lcode) {
      case 1:
        al_len = be16(p);
        p += 2;
        break;
      case 2:
        al_len = *p++;
        break;
      case 3:
        // Code 3 extends the one-byte length by 256, so a byte of 44 means 300. With code 0 there
        // is no length field and the piece runs to the end of the packet.
        al_len = *p++ + 256u;
        break;
      default:
        al_len = static_cast<uint32_t>(p_end - p);
        break;
    }
    // What this packet holds of the fragment.
    const uint32_t here = al_len < static_cast<uint32_t>(p_end - p) ? al_len : static_cast<uint32_t>(p_end - p);
    if (al_tsid == p_scb->curr_cfg.mux_tsid_media) {
      // A first piece announces the length of the whole media packet, which may be more than this
      // packet holds. It must have room for an RTP header and fit the buffer. Starting over at
      // offset 0 also abandons an earlier packet that was never completed.
      if (!al_frag) {
        if (al_len < AVDT_MEDIA_HDR_SIZE) {
          AVDT_TRACE_WARNING("bad al_len: %d(<12)", al_len);
          break;
        }
        if (al_len > p_scb->media_buf_len) {
          AVDT_TRACE_WARNING("bad al_len: %d(>%d)", al_len, p_scb->media_buf_len);
          break;
        }
        p_scb->frag_org_len = al_len;
        p_scb->frag_off = 0;
      } else {
        // A continuation announces what is still to come, so it must match exactly: with 1000
        // bytes announced and 600 gathered, only 400 is accepted. A lost piece therefore shows up
        // here. An offset of 0 means there is no first piece to continue.
        if (al_len != p_scb->frag_org_len - p_scb->frag_off) {
          AVDT_TRACE_WARNING("al_len:%d != (frag_org_len:%d - frag_off:%d) %d", al_len, p_scb->frag_org_len,
                             p_scb->frag_off, p_scb->frag_org_len - p_scb->frag_off);
          break;
        }
        if (p_scb->frag_off == 0) {
          AVDT_TRACE_WARNING("frag_off=0");
          break;
        }
      }
      // Keeps the copy within the buffer and the announced length. It uses the bytes present, not
      // the announced ones, because those are what gets copied.
      if (p_scb->frag_off + here > p_scb->media_buf_len || p_scb->frag_off + here > p_scb->frag_org_len) {
        AVDT_TRACE_WARNING("common sanity frag_off:%d frag_org_len:%d media_buf_len:%d", p_scb->frag_off,
                           p_scb->frag_org_len, p_scb->media_buf_len);
        break;
      }
      memcpy(p_scb->p_media_buf + p_scb->frag_off, p, here);
      p_scb->frag_off += here;
      p += here;
      if (p_scb->frag_off == p_scb->frag_org_len) {
        // Reassembly is reset before parsing, so a bad header leaves the stream ready for the next
        // first piece. As p already stands behind this piece, the loop can carry on with whatever
        // follows in the packet.
        const uint32_t whole = p_scb->frag_org_len;
        p_scb->frag_off = 0;
        p_scb->frag_org_len = 0;
        tAVDT_RTP_INFO info{};
        if (!avdt_scb_parse_rtp(p_scb->p_media_buf, whole, &info)) {
          AVDT_TRACE_WARNING("length check frag_off:%d p_media_buf:%d p_payload:%d", whole, p_scb->media_buf_len,
                             info.hdr_len);
          continue;
        }
        deliver_media_cback(p_scb, p_scb->p_media_buf + info.hdr_len, info);
      }
    } else if ((p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) && al_tsid == p_scb->curr_cfg.mux_tsid_report) {
      // Reports are not gathered across packets: the part present is decoded as it stands, and the
      // length checks there turn away a cut one.
      avdt_scb_hdl_report(p_scb, p, here);
      p += here;
    } else {
      AVDT_TRACE_WARNING("bad tsid: %d, mux_tsid_media:%d", al_tsid, p_scb->curr_cfg.mux_tsid_media);
      break;
    }
  }
  GKI_freebuf(p_pkt);
}

void avdt_scb_hdl_pkt(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  BT_HDR *p_pkt = p_data->p_pkt;
  if (p_pkt == nullptr) return;
  // Multiplexed streams have their own framing and tell media from reports by TSID. Otherwise
  // layer_specific holds the channel type. Both media paths dispose of the packet themselves; the
  // report decoder only reads, so its packet is freed here.
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_MUX) {
    avdt_scb_hdl_pkt_frag(p_scb, p_pkt);
  } else if (p_pkt->layer_specific == AVDT_CHAN_REPORT) {
    avdt_scb_hdl_report(p_scb, p_pkt->data + p_pkt->offset, p_pkt->len);
    GKI_freebuf(p_pkt);
  } else {
    avdt_scb_hdl_pkt_no_frag(p_scb, p_pkt);
  }
}

void avdt_scb_drop_pkt(tAVDT_SCB *, tAVDT_SCB_EVT *p_data) {
  AVDT_TRACE_WARNING(" avdt_scb_drop_pkt Dropped incoming media packet");
  if (p_data->p_pkt != nullptr) GKI_freebuf(p_data->p_pkt);
}

// ---- Sent media ----

void write_rtp_header(uint8_t *p, uint8_t m_pt, uint16_t seq, uint32_t time_stamp, uint32_t ssrc) {
  // RTP version 2 with no padding, extension or contributing sources, which keeps the header at
  // its fixed 12 bytes. Of the SSRC only the low byte is used, so the first three bytes of that
  // field are 0.
  p[0] = 0x80;
  p[1] = m_pt;
  put_be16(p + 2, seq);
  put_be32(p + 4, time_stamp);
  put_be32(p + 8, ssrc & 0xFF);
}

void free_write_data(tAVDT_SCB_EVT *p_data) {
  if (p_data->apiwrite.p_buf != nullptr) GKI_freebuf(p_data->apiwrite.p_buf);
  // Cleared so that the request no longer names a freed buffer, and a second call does nothing.
  p_data->apiwrite.p_buf = nullptr;
  while (void *p = GKI_dequeue(&p_data->apiwrite.frag_q)) GKI_freebuf(p);
}

void avdt_scb_hdl_write_req_no_frag(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  BT_HDR *p_buf = p_data->apiwrite.p_buf;
  // The stream takes the buffer over, so the request must not keep a pointer that free_write_data
  // could free again.
  p_data->apiwrite.p_buf = nullptr;
  // Only one packet can wait. If the previous one has not been sent yet, it is dropped and the
  // newer one takes its place.
  if (p_scb->p_pkt != nullptr) {
    AVDT_TRACE_WARNING("Dropped media packet; congested");
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
  }
  if (!(p_data->apiwrite.opt & AVDT_DATA_OPT_NO_RTP)) {
    // The header is written into the space in front of the payload, so the offset must be at least
    // 12; a smaller one would wrap when the header is taken off. The write is then confirmed with
    // an error, as nothing will be sent.
    if (p_buf->offset < AVDT_MEDIA_HDR_SIZE) {
      AVDT_TRACE_ERROR("Dropped media packet: offset %d leaves no room for its header", p_buf->offset);
      GKI_freebuf(p_buf);
      ctrl_err(p_scb, nullptr, AVDT_WRITE_CFM_EVT, AVDT_ERR_BAD_STATE);
      return;
    }
    p_buf->offset = static_cast<uint16_t>(p_buf->offset - AVDT_MEDIA_HDR_SIZE);
    p_buf->len = static_cast<uint16_t>(p_buf->len + AVDT_MEDIA_HDR_SIZE);
    // Counted up before use, so the first packet after a reset carries 1. Packets sent with
    // AVDT_DATA_OPT_NO_RTP skip this block and leave the count as it is.
    ++p_scb->media_seq;
    write_rtp_header(p_buf->data + p_buf->offset, p_data->apiwrite.m_pt, p_scb->media_seq, p_data->apiwrite.time_stamp,
                     avdt_scb_gen_ssrc(p_scb));
  }
  p_scb->p_pkt = p_buf;
}

void avdt_scb_hdl_write_req_frag(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // Fragments left from the previous write are dropped before new ones are queued, so that pieces
  // of two media packets are not mixed on the channel.
  if (!GKI_queue_is_empty(&p_scb->frag_q)) {
    AVDT_TRACE_WARNING("*** Dropped media packet; congested");
    while (void *p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  }
  const uint8_t tsid = p_scb->curr_cfg.mux_tsid_media;
  bool first = true;
  while (auto *p_frag = static_cast<BT_HDR *>(GKI_dequeue(&p_data->apiwrite.frag_q))) {
    const uint16_t hdr = first ? kFirstFragHdr : kNextFragHdr;
    // Steps back into the space that avdt_scb_queue_frags left: from 26 by 15, or from 14 by 3.
    // Both end at 11, which stays free for the layer below.
    p_frag->offset = static_cast<uint16_t>(p_frag->offset - hdr);
    uint8_t *p = p_frag->data + p_frag->offset;
    if (first) {
      // The 1 is the code for a 16-bit length, as the receiving side reads it; continuations add
      // 4. TSID 2 gives 0x11 for the first fragment and 0x15 for the others. The first length also
      // counts the 12 RTP bytes that follow it.
      p[0] = static_cast<uint8_t>(tsid << 3 | 1);
      put_be16(p + 1, p_frag->len + AVDT_MEDIA_HDR_SIZE);
      ++p_scb->media_seq;
      write_rtp_header(p + 3, p_data->apiwrite.m_pt, p_scb->media_seq, p_data->apiwrite.time_stamp,
                       avdt_scb_gen_ssrc(p_scb));
    } else {
      p[0] = static_cast<uint8_t>(tsid << 3 | 4 | 1);
      put_be16(p + 1, p_frag->len);
    }
    p_frag->len = static_cast<uint16_t>(p_frag->len + hdr);
    first = false;
    GKI_enqueue(&p_scb->frag_q, p_frag);
  }
}

void avdt_scb_hdl_write_req(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  // A non-empty fragment queue selects the fragmented form, and p_buf is then not used. A request
  // with neither does nothing.
  if (GKI_queue_is_empty(&p_data->apiwrite.frag_q)) {
    if (p_data->apiwrite.p_buf != nullptr) avdt_scb_hdl_write_req_no_frag(p_scb, p_data);
  } else {
    avdt_scb_hdl_write_req_frag(p_scb, p_data);
  }
}

void avdt_scb_chk_snd_pkt(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  if (p_scb->cong || p_scb->p_ccb == nullptr) return;
  if (p_scb->p_pkt != nullptr) {
    BT_HDR *p_pkt = p_scb->p_pkt;
    // Taken off the stream before the write, since the buffer now belongs to the layer below and
    // must not be freed or sent again from here. The write is confirmed at once, so the
    // application can supply the next packet.
    p_scb->p_pkt = nullptr;
    avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p_pkt);
    ctrl_err(p_scb, nullptr, AVDT_WRITE_CFM_EVT, 0);
    return;
  }
  if (GKI_queue_is_empty(&p_scb->frag_q)) return;
  uint8_t res = L2CAP_DW_SUCCESS;
  while (!p_scb->cong) {
    auto *p_frag = static_cast<BT_HDR *>(GKI_dequeue(&p_scb->frag_q));
    if (p_frag == nullptr) break;
    AVDT_TRACE_DEBUG("Send fragment len=%d", p_frag->len);
    res = avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p_frag);
    // The fragment that met congestion has been handed over and is not queued again. Setting the
    // flag ends the loop, and the remaining fragments wait for the next call.
    if (res == L2CAP_DW_CONGESTED) {
      p_scb->cong = true;
      AVDT_TRACE_DEBUG("avdt/l2c congested!!");
    }
  }
  if (!GKI_queue_is_empty(&p_scb->frag_q)) return;
  // The queue is empty but the write is not finished: frag_off bytes from p_next_frag on have not
  // been cut yet. The confirmation at the end is therefore held back until a call finds nothing
  // left.
  if (p_scb->frag_off > 0 && p_scb->p_next_frag != nullptr) {
    AVDT_TRACE_DEBUG("res=%d left=%d", res, p_scb->frag_off);
    // The result is taken as the number of buffers still waiting below and limits what is prepared
    // now: with 6 waiting, at most 9 more are cut. The inner limit keeps the difference from going
    // negative.
    const uint16_t num_q = L2CA_FlushChannel(media_lcid(p_scb), 0);
    BUFFER_Q q;
    GKI_init_q(&q);
    // Counted in a local variable, so frag_off is still nonzero while the fragments are cut.
    // avdt_scb_queue_frags takes that as the sign to use the smaller continuation offset.
    uint32_t left = p_scb->frag_off;
    avdt_scb_queue_frags(p_scb, &p_scb->p_next_frag, &left, &q, kMaxFrags - (num_q < kMaxFrags ? num_q : kMaxFrags));
    p_scb->frag_off = left;
    if (left == 0) p_scb->p_next_frag = nullptr;
    if (GKI_queue_is_empty(&q)) return;  // resumes when L2CAP's congestion clears
    while (auto *p_frag = static_cast<BT_HDR *>(GKI_dequeue(&q))) {
      p_frag->offset = static_cast<uint16_t>(p_frag->offset - kNextFragHdr);
      uint8_t *p = p_frag->data + p_frag->offset;
      p[0] = static_cast<uint8_t>(p_scb->curr_cfg.mux_tsid_media << 3 | 4 | 1);
      put_be16(p + 1, p_frag->len);
      p_frag->len = static_cast<uint16_t>(p_frag->len + kNextFragHdr);
      GKI_enqueue(&p_scb->frag_q, p_frag);
    }
    // The new fragments are not sent from here. The event passes on the congestion flag unchanged,
    // including the case where the loop above has just set it.
    tAVDT_SCB_EVT data{};
    data.llcong = p_scb->cong;
    avdt_scb_event(p_scb, AVDT_SCB_TC_CONG_EVT, &data);
    return;
  }
  ctrl_err(p_scb, nullptr, AVDT_WRITE_CFM_EVT, 0);
}

void avdt_scb_free_pkt(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *p_data) {
  AVDT_TRACE_WARNING("Dropped media packet");
  free_write_data(p_data);
  // If fragments are still queued, the offset and pointer belong to that earlier write and must
  // survive, so only the refused request is thrown away.
  if (GKI_queue_is_empty(&p_scb->frag_q)) {
    p_scb->frag_off = 0;
    p_scb->p_next_frag = nullptr;
  }
  ctrl_err(p_scb, nullptr, AVDT_WRITE_CFM_EVT, AVDT_ERR_BAD_STATE);
}

void avdt_scb_clr_pkt(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  // Packets already passed down are flushed as well as those held here; 0xFFFF asks for all of
  // them.
  if (const uint16_t lcid = media_lcid(p_scb)) L2CA_FlushChannel(lcid, 0xFFFF);
  bool freed = false;
  if (p_scb->p_pkt != nullptr) {
    AVDT_TRACE_DEBUG("Dropped stored media packet");
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
    freed = true;
  } else if (!GKI_queue_is_empty(&p_scb->frag_q) || p_scb->frag_off != 0) {
    AVDT_TRACE_DEBUG("Dropped fragments queue");
    freed = free_media(p_scb);
  }
  // A confirmation with an error is sent only if a buffer held by the stream was freed.
  if (freed) ctrl_err(p_scb, nullptr, AVDT_WRITE_CFM_EVT, AVDT_ERR_BAD_STATE);
}

}  // namespace

// The header size and padding sum are 32-bit, so that no header a peer can
// describe wraps; each part is read only once the packet is known to hold it.
bool avdt_scb_parse_rtp(const uint8_t *p, uint32_t len, tAVDT_RTP_INFO *p_info) {
  if (len < AVDT_MEDIA_HDR_SIZE) return false;
  const uint8_t o_cc = p[0] & 0x0F;
  const bool o_p = (p[0] & 0x20) != 0;
  const bool o_x = (p[0] & 0x10) != 0;
  uint32_t hdr = AVDT_MEDIA_HDR_SIZE + 4u * o_cc;
  if (len < hdr) return false;
  if (o_x) {
    if (len < hdr + 4) return false;
    // The extension has 4 bytes of its own, the last two giving the number of 32-bit words after
    // them. With two contributing sources and one extension word the header is 12 + 8 + 4 + 4 = 28
    // bytes.
    hdr += 4 + 4 * be16(p + hdr + 2);
  }
  // The last byte of the packet holds the padding length. A packet of 100 bytes with a 28-byte
  // header and 4 of padding leaves 68 for the payload; header and padding may use up the packet
  // exactly, giving a payload of 0.
  const uint32_t pad = o_p ? p[len - 1] : 0;
  if (hdr > len || hdr + pad > len) return false;
  p_info->hdr_len = hdr;
  p_info->payload_len = len - hdr - pad;
  p_info->m_pt = p[1];
  p_info->seq = static_cast<uint16_t>(be16(p + 2));
  p_info->time_stamp = be32(p + 4);
  return true;
}

// Buffers of at most the peer's MTU (and 4160 bytes): the first with room
// for the 15-byte header, the others for the 3-byte one.
void avdt_scb_queue_frags(tAVDT_SCB *p_scb, uint8_t **pp_data, uint32_t *p_data_len, BUFFER_Q *p_frag_q,
                          int max_frags) {
  // Looked up on each call, so a changed MTU applies to the next batch. Without an open media
  // channel the default MTU is used.
  const tAVDT_TC_TBL *p_tbl =
      p_scb->p_ccb != nullptr ? avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb) : nullptr;
  const uint16_t peer_mtu = p_tbl != nullptr ? p_tbl->peer_mtu : AVDT_DEFAULT_MTU;
  // Only the start of a write gets the large offset. Queued fragments or a nonzero frag_off mean
  // that this call continues one, so its first buffer is already a continuation.
  uint16_t offset = GKI_queue_is_empty(&p_scb->frag_q) && p_scb->frag_off == 0 ? kFirstFragOffset : kNextFragOffset;
  int num = 0;
  while (*p_data_len > 0 && num < max_frags) {
    const uint16_t hdr = offset == kFirstFragOffset ? kFirstFragHdr : kNextFragHdr;
    // The header counts against the MTU. With an MTU of 672, 2000 bytes become fragments of 657,
    // 669, 669 and 5. An MTU no larger than the header gives 0, and the loop stops instead of
    // queuing empty buffers.
    uint32_t room = peer_mtu > hdr ? peer_mtu - hdr : 0;
    const uint32_t buf_room = kFragBufMax - sizeof(BT_HDR) - offset;
    if (room > buf_room) room = buf_room;
    if (room == 0) break;
    const uint32_t n = *p_data_len < room ? *p_data_len : room;
    AVDT_TRACE_DEBUG("peer_mtu: %d, buf_size: %d num_frag=%d", peer_mtu, static_cast<int>(room), num);
    auto *p_frag = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + offset + n)));
    if (p_frag == nullptr) {
      AVDT_TRACE_ERROR("avdt_scb_queue_frags len=%d(out of GKI buffers)", *p_data_len);
      // Running out of buffers is not fatal: data pointer and length already stand at the first
      // byte not yet copied, so the caller can see what is left and continue from there.
      break;
    }
    p_frag->event = 0;
    p_frag->layer_specific = 0;
    p_frag->offset = offset;
    p_frag->len = static_cast<uint16_t>(n);
    memcpy(p_frag->data + offset, *pp_data, n);
    AVDT_TRACE_DEBUG("Prepared fragment len=%d", p_frag->len);
    GKI_enqueue(p_frag_q, p_frag);
    *pp_data += n;
    *p_data_len -= n;
    offset = kNextFragOffset;
    ++num;
  }
}

// The actions above are local to this file, so this table is how other code reaches them. Their
// position counts: an entry that is moved changes which action an index selects.
const tAVDT_SCB_ACTION avdt_scb_action[] = {
    avdt_scb_hdl_abort_cmd,      avdt_scb_hdl_abort_rsp,      avdt_scb_hdl_close_cmd,     avdt_scb_hdl_close_rsp,
    avdt_scb_hdl_getconfig_cmd,  avdt_scb_hdl_getconfig_rsp,  avdt_scb_hdl_open_cmd,      avdt_scb_hdl_open_rej,
    avdt_scb_hdl_open_rsp,       avdt_scb_hdl_pkt,            avdt_scb_drop_pkt,          avdt_scb_hdl_reconfig_cmd,
    avdt_scb_hdl_reconfig_rsp,   avdt_scb_hdl_security_cmd,   avdt_scb_hdl_security_rsp,  avdt_scb_hdl_setconfig_cmd,
    avdt_scb_hdl_setconfig_rej,  avdt_scb_hdl_setconfig_rsp,  avdt_scb_hdl_start_cmd,     avdt_scb_hdl_start_rsp,
    avdt_scb_hdl_suspend_cmd,    avdt_scb_hdl_suspend_rsp,    avdt_scb_hdl_tc_close,      avdt_scb_hdl_tc_close_sto,
    avdt_scb_hdl_tc_open,        avdt_scb_hdl_tc_open_sto,    avdt_scb_snd_delay_rpt_req, avdt_scb_hdl_delay_rpt_cmd,
    avdt_scb_hdl_delay_rpt_rsp,  avdt_scb_hdl_write_req,      avdt_scb_snd_abort_req,     avdt_scb_snd_abort_rsp,
    avdt_scb_snd_close_req,      avdt_scb_snd_stream_close,   avdt_scb_snd_close_rsp,     avdt_scb_snd_getconfig_req,
    avdt_scb_snd_getconfig_rsp,  avdt_scb_snd_open_req,       avdt_scb_snd_open_rsp,      avdt_scb_snd_reconfig_req,
    avdt_scb_snd_reconfig_rsp,   avdt_scb_snd_security_req,   avdt_scb_snd_security_rsp,  avdt_scb_snd_setconfig_req,
    avdt_scb_snd_setconfig_rej,  avdt_scb_snd_setconfig_rsp,  avdt_scb_snd_tc_close,      avdt_scb_cb_err,
    avdt_scb_cong_state,         avdt_scb_rej_state,          avdt_scb_rej_in_use,        avdt_scb_rej_not_in_use,
    avdt_scb_set_remove,         avdt_scb_free_pkt,           avdt_scb_clr_pkt,           avdt_scb_chk_snd_pkt,
    avdt_scb_tc_timer,           avdt_scb_clr_vars,           avdt_scb_dealloc_act,
};
// Catches an action added or left out, but not two that changed places.
static_assert(sizeof(avdt_scb_action) / sizeof(avdt_scb_action[0]) == 59, "59 actions");
