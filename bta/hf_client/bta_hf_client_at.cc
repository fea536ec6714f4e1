// The hands-free unit's AT command sender: one command outstanding per
// device, the others queued, each guarded by a response timer; the final
// answers, the service-level connection sequence and the commands that
// follow it. Stack task.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

constexpr int32_t kClccTimeoutMs = 3210;
constexpr int32_t kRespTimeoutMs = 10989;
constexpr int32_t kBcsHoldMs = 41;
constexpr uint16_t kMaxTimeouts = 4;          // the fifth is still counted; the sixth disconnects
constexpr uint16_t kMaxReportedTimeouts = 19;  // "AT+CLCC": twenty reported, the twenty-first disconnects

// The call-hold query AT+CHLD=? joins the connection sequence only when this bit is set in the
// phone's features and kLocalFeat3Way in the unit's own.
constexpr uint16_t kPeerFeat3Way = 0x0001;
constexpr uint16_t kPeerFeatEcnr = 0x0002;
constexpr uint32_t kLocalFeat3Way = 0x0002;
constexpr uint16_t kBiaMinPeerVersion = 0x0105;  // AT+BIA only above this

// Looks at both the flag and the entry's in_use, so a timer that either of them reports as running
// is stopped. For a stopped timer it only clears the flag, so start_timer can call it before each
// start and a restart replaces the earlier deadline.
void stop_timer(GKI_TIMER_ENTRY *p_tle, bool *p_on) {
  if (*p_on || p_tle->in_use) bta_sys_stop_timer(p_tle);
  *p_on = false;
}

void start_timer(tBTA_HF_CLIENT_CB *p_cb, GKI_TIMER_ENTRY *p_tle, bool *p_on, void (*p_cback)(GKI_TIMER_ENTRY *),
                 int32_t ms) {
  stop_timer(p_tle, p_on);
  p_tle->p_cback = p_cback;
  // The callback gets nothing but the timer entry, so the control block travels in param and must
  // stay valid while the timer runs.
  p_tle->param = reinterpret_cast<uintptr_t>(p_cb);
  bta_sys_start_timer(p_tle, 0, ms);
  *p_on = true;
}

void stop_resp_timer(tBTA_HF_CLIENT_CB *p_cb) { stop_timer(&p_cb->at_cb.resp_timer, &p_cb->at_cb.resp_timer_on); }

void free_queue(tBTA_HF_CLIENT_AT_CB *p_at) {
  while (p_at->queued != nullptr) {
    tBTA_HF_CLIENT_AT_QCMD *p_next = p_at->queued->next;
    GKI_freebuf(p_at->queued);
    p_at->queued = p_next;
  }
}

// Takes a copy of the text, so the caller's buffer may go away as soon as this returns. New
// entries go to the tail and bta_hf_client_send_queued_at takes from the head, which keeps waiting
// commands in order.
void queue_at(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_ID cmd, const char *p_buf, uint16_t len) {
  auto *p_new = static_cast<tBTA_HF_CLIENT_AT_QCMD *>(GKI_getbuf(sizeof(tBTA_HF_CLIENT_AT_QCMD)));
  if (p_new == nullptr) {
    APPL_TRACE_ERROR("%s: no buffer, command %u dropped", __func__, cmd);
    return;
  }
  p_new->cmd = cmd;
  len = std::min<uint16_t>(len, BTA_HF_CLIENT_AT_CMD_MAX_LEN);
  memcpy(p_new->buf, p_buf, len);
  p_new->buf_len = len;
  p_new->next = nullptr;
  // pp points at the link to fill rather than at an entry, so an empty queue needs no case of its
  // own: with nothing queued it is the head pointer itself, with two entries it ends at the second
  // one's next.
  tBTA_HF_CLIENT_AT_QCMD **pp = &p_cb->at_cb.queued;
  while (*pp != nullptr) pp = &(*pp)->next;
  *pp = p_new;
}

void resp_timer_cback(GKI_TIMER_ENTRY *p_tle);
void hold_timer_cback(GKI_TIMER_ENTRY *p_tle);

// A command of the given length formatted into `buf`, or a framing error:
// a failed format, one cut short, or one whose argument brings a line end
// of its own (which would end the command early and start another one).
bool framed(int len, const char *buf, size_t size) {
  // snprintf returns the length it wanted to write, so a value equal to the buffer size already
  // means a lost character: in 10 bytes, length 9 fits beside the NUL and length 10 does not.
  if (len <= 0 || static_cast<size_t>(len) >= size) return false;
  // The last character is left out of the scan because it must be the '\r' itself. "ATA\r" has
  // length 4: positions 0 to 2 are searched for line ends, position 3 is compared with '\r'.
  for (int i = 0; i < len - 1; ++i)
    if (buf[i] == '\r' || buf[i] == '\n') return false;
  return buf[len - 1] == '\r';
}

// Formats and sends one command; a framing error is logged and drops it.
template <typename... Args>
void send_fmt(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_ID cmd, const char *caller, const char *fmt, Args... args) {
  char buf[BTA_HF_CLIENT_AT_CMD_MAX_LEN];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int len = snprintf(buf, sizeof buf, fmt, args...);
#pragma GCC diagnostic pop
  if (!framed(len, buf, sizeof buf)) {
    APPL_TRACE_ERROR("%s: AT command Framing error", caller);
    return;
  }
  bta_hf_client_send_at(p_cb, cmd, buf, static_cast<uint16_t>(len));
}

void send_text(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_ID cmd, const char *text) {
  // There is no framing check on this path, so a text passed here must bring its own closing '\r'.
  bta_hf_client_send_at(p_cb, cmd, text, static_cast<uint16_t>(strlen(text)));
}

// The commands that follow the service-level connection, queued behind
// the first.
void send_post_slc_cmd(tBTA_HF_CLIENT_CB *p_cb) {
  // The last command of the connection sequence is still recorded as current. Clearing it lets the
  // first of these commands go out at once; left set, with svc_conn on, they would all queue
  // behind a command whose answer has already come.
  p_cb->at_cb.current_cmd = BTA_HF_CLIENT_AT_NONE;
  bta_hf_client_send_at_bia(p_cb);
  bta_hf_client_send_at_ccwa(p_cb, true);
  bta_hf_client_send_at_cmee(p_cb, true);
  bta_hf_client_send_at_cops(p_cb, false);
  bta_hf_client_send_at_btrh(p_cb, true, 0);
  // Its final answer, OK or error, sets clip_done. Until then a single response timeout closes the
  // connection.
  bta_hf_client_send_at_clip(p_cb, true);
  bta_hf_client_send_at_nrec(p_cb);
  bta_hf_client_send_at_clcc(p_cb);
  bta_hf_client_send_at_cops(p_cb, true);
  bta_hf_client_send_at_cnum(p_cb);
  bta_hf_client_send_at_cgmi(p_cb);
  bta_hf_client_send_at_cgmm(p_cb);
  // Has to stay last: its final answer turns send_at_reply on, and from then on the results of
  // ordinary commands are reported to the application. Placed earlier, the answers to the setup
  // commands after it would be reported too.
  bta_hf_client_send_at_cgsn(p_cb);
}

// Gives up on the outstanding command. Both limits are tested before the counts go up: five
// timeouts of ordinary commands bring timeout_count to 5, and the sixth finds 5 > 4 and closes. An
// ordinary command counts as reported only while send_at_reply is on; AT+CLCC counts as reported
// each time and leaves timeout_count alone.
void resp_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  auto *p_cb = reinterpret_cast<tBTA_HF_CLIENT_CB *>(p_tle->param);
  p_cb->at_cb.resp_timer_on = false;
  APPL_TRACE_WARNING("HFPClient: AT response timeout");
  if (!p_cb->clip_done || p_cb->timeout_count > kMaxTimeouts ||
      p_cb->reported_timeout_count > kMaxReportedTimeouts) {
    APPL_TRACE_ERROR("HFPClient: AT response timeout, disconnecting");
    bta_hf_client_at_close(p_cb);
    return;
  }
  const tBTA_HF_CLIENT_AT_ID cmd = p_cb->at_cb.current_cmd;
  if (cmd == BTA_HF_CLIENT_AT_CLCC) {
    ++p_cb->reported_timeout_count;
    bta_hf_client_at_result(p_cb, BTA_HF_CLIENT_AT_RESULT_NO_ANSWER, 0, cmd);
  } else {
    ++p_cb->timeout_count;
    if (p_cb->send_at_reply) {
      ++p_cb->reported_timeout_count;
      bta_hf_client_at_result(p_cb, BTA_HF_CLIENT_AT_RESULT_NO_ANSWER, 0, cmd);
    }
  }
  p_cb->at_cb.current_cmd = BTA_HF_CLIENT_AT_NONE;
  bta_hf_client_send_queued_at(p_cb);
}

void hold_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  auto *p_cb = reinterpret_cast<tBTA_HF_CLIENT_CB *>(p_tle->param);
  // Must be cleared before the queue is served: with the flag set, bta_hf_client_send_at would put
  // the command straight back into the queue.
  p_cb->at_cb.hold_timer_on = false;
  bta_hf_client_send_queued_at(p_cb);
}

}  // namespace

extern "C" {

void bta_hf_client_at_close(tBTA_HF_CLIENT_CB *p_cb) {
  tBTA_HF_CLIENT_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = BTA_HF_CLIENT_API_CLOSE_EVT;
  msg.hdr.layer_specific = p_cb->handle;
  bta_hf_client_sm_execute(BTA_HF_CLIENT_API_CLOSE_EVT, &msg);
}

// Writes a command now or queues it. During the connection sequence an outstanding command does
// not cause queueing, because bta_hf_client_slc_seq sends the next step while current_cmd still
// holds the step just answered; queued, it would wait for an answer that has already been used up.
// A running hold timer queues in either phase.
void bta_hf_client_send_at(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_ID cmd, const char *buf, uint16_t buf_len) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  if ((at.current_cmd != BTA_HF_CLIENT_AT_NONE && p_cb->svc_conn) || at.hold_timer_on) {
    queue_at(p_cb, cmd, buf, buf_len);
    return;
  }
  at.current_cmd = cmd;
  APPL_TRACE_DEBUG("send %.*s", buf_len > 0 ? buf_len - 1 : 0, buf);
  // Without service these two are not written but completed as if the phone had said OK, which,
  // once the connection is up, clears current_cmd and sends the next queued one. No response timer
  // is armed for them.
  if (!at.service_on && (cmd == BTA_HF_CLIENT_AT_COPS || cmd == BTA_HF_CLIENT_AT_CNUM)) {
    APPL_TRACE_DEBUG("%s: No service, skipping %d command", __func__, cmd);
    bta_hf_client_handle_ok(p_cb);
    return;
  }
  uint16_t written = 0;
  PORT_WriteData(p_cb->conn_handle, buf, buf_len, &written);
  start_timer(p_cb, &at.resp_timer, &at.resp_timer_on, resp_timer_cback,
              cmd == BTA_HF_CLIENT_AT_CLCC ? kClccTimeoutMs : kRespTimeoutMs);
}

// Sends the oldest waiting command. The entry is unlinked before the call because
// bta_hf_client_send_at can come back here through bta_hf_client_handle_ok when it skips a
// command; the nested call then takes the next entry, not this one. It is freed only afterwards,
// since its text is read during the send.
void bta_hf_client_send_queued_at(tBTA_HF_CLIENT_CB *p_cb) {
  tBTA_HF_CLIENT_AT_QCMD *p_cur = p_cb->at_cb.queued;
  if (p_cur == nullptr) return;
  p_cb->at_cb.queued = p_cur->next;
  bta_hf_client_send_at(p_cb, p_cur->cmd, p_cur->buf, p_cur->buf_len);
  GKI_freebuf(p_cur);
}

void bta_hf_client_stop_at_hold_timer(tBTA_HF_CLIENT_CB *p_cb) {
  if (p_cb->at_cb.hold_timer_on) stop_timer(&p_cb->at_cb.hold_timer, &p_cb->at_cb.hold_timer_on);
}

void bta_hf_client_at_result(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_RESULT type, uint16_t cme,
                             tBTA_HF_CLIENT_AT_ID cmd) {
  tBTA_HF_CLIENT_EVT_REC evt;
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.result.bd_addr, p_cb->peer_addr);
  evt.result.type = type;
  evt.result.cme = cme;
  evt.result.cmd = cmd;
  bta_hf_client_app_callback(BTA_HF_CLIENT_AT_RESULT_EVT, &evt);
}

// Completes the outstanding command and moves on. Before the connection is up, the answer advances
// the sequence and current_cmd is left as it is, since bta_hf_client_slc_seq chooses the next step
// from it. After that the switch does what the command needs, and all cases but AT+BCS go on to
// clear current_cmd and send the next queued command.
void bta_hf_client_handle_ok(tBTA_HF_CLIENT_CB *p_cb) {
  stop_resp_timer(p_cb);
  if (!p_cb->svc_conn) {
    bta_hf_client_slc_seq(p_cb, false);
    return;
  }
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  switch (at.current_cmd) {
    case BTA_HF_CLIENT_AT_NONE:
      // An OK with nothing outstanding ends a hold early; the command sent below would otherwise
      // be queued again.
      bta_hf_client_stop_at_hold_timer(p_cb);
      break;
    case BTA_HF_CLIENT_AT_BIA:
    case BTA_HF_CLIENT_AT_BCC:
      break;
    case BTA_HF_CLIENT_AT_CLIP:
      p_cb->clip_done = true;
      break;
    case BTA_HF_CLIENT_AT_BCS:
      // The phone sets up SCO with the chosen codec; the queue waits.
      start_timer(p_cb, &at.hold_timer, &at.hold_timer_on, hold_timer_cback, kBcsHoldMs);
      // Nothing is outstanding any more, but hold_timer_on keeps the queue closed until
      // hold_timer_cback serves it, hence the return that skips the send below.
      at.current_cmd = BTA_HF_CLIENT_AT_NONE;
      bta_hf_client_sco_codec_nego();
      return;
    case BTA_HF_CLIENT_AT_CGSN:
      p_cb->send_at_reply = true;
      break;
    case BTA_HF_CLIENT_AT_CLCC:
      // Only reported timeouts since the last good AT+CLCC count toward the limit; timeout_count
      // is not reset here. The result goes to the application whether or not send_at_reply is on.
      p_cb->reported_timeout_count = 0;
      bta_hf_client_at_result(p_cb, BTA_HF_CLIENT_AT_RESULT_OK, 0, BTA_HF_CLIENT_AT_CLCC);
      break;
    default:
      if (p_cb->send_at_reply) bta_hf_client_at_result(p_cb, BTA_HF_CLIENT_AT_RESULT_OK, 0, at.current_cmd);
      break;
  }
  at.current_cmd = BTA_HF_CLIENT_AT_NONE;
  bta_hf_client_send_queued_at(p_cb);
}

// The counterpart for failures, with the kind of error in type. Before the connection is up, an
// error closes it through bta_hf_client_slc_seq.
void bta_hf_client_handle_error(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_AT_RESULT type, uint16_t cme) {
  stop_resp_timer(p_cb);
  if (!p_cb->svc_conn) {
    bta_hf_client_slc_seq(p_cb, true);
    return;
  }
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  switch (at.current_cmd) {
    case BTA_HF_CLIENT_AT_BIA:
      break;
    case BTA_HF_CLIENT_AT_CLIP:
      // A phone that refuses AT+CLIP has still answered, so the strict phase of the response timer
      // ends here as well.
      p_cb->clip_done = true;
      break;
    case BTA_HF_CLIENT_AT_BCC:
    case BTA_HF_CLIENT_AT_BCS:
      // In the listen state a failed audio setup is reported as audio closed, and codec
      // negotiation is called again. In other SCO states the error passes without an event.
      if (p_cb->sco_state == BTA_HF_CLIENT_SCO_LISTEN_ST) {
        tBTA_HF_CLIENT_EVT_REC evt;
        memset(&evt, 0, sizeof evt);
        bdcpy(evt.bd_addr, p_cb->peer_addr);
        bta_hf_client_app_callback(BTA_HF_CLIENT_AUDIO_CLOSE_EVT, &evt);
        bta_hf_client_sco_codec_nego();
      }
      break;
    case BTA_HF_CLIENT_AT_CGSN:
      p_cb->send_at_reply = true;
      break;
    case BTA_HF_CLIENT_AT_CLCC:
      bta_hf_client_at_result(p_cb, type, cme, BTA_HF_CLIENT_AT_CLCC);
      break;
    default:
      if (p_cb->send_at_reply) bta_hf_client_at_result(p_cb, type, cme, at.current_cmd);
      break;
  }
  at.current_cmd = BTA_HF_CLIENT_AT_NONE;
  bta_hf_client_send_queued_at(p_cb);
}

/* ---- One formatting function per command ---- */

void bta_hf_client_send_at_brsf(tBTA_HF_CLIENT_CB *p_cb) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_BRSF, __func__, "AT+BRSF=%u\r", bta_hf_client_cb_arr.features);
}
void bta_hf_client_send_at_bac(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_BAC, "AT+BAC=1\r"); }
void bta_hf_client_send_at_bcs(tBTA_HF_CLIENT_CB *p_cb, uint32_t codec) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_BCS, __func__, "AT+BCS=%u\r", codec);
}
// The two forms are tracked as different commands so that the connection sequence can tell the
// list from the values. The list must come first, since it fills the lookup by which the values
// are read.
void bta_hf_client_send_at_cind(tBTA_HF_CLIENT_CB *p_cb, bool status) {
  if (status)
    send_text(p_cb, BTA_HF_CLIENT_AT_CIND_STATUS, "AT+CIND?\r");
  else
    send_text(p_cb, BTA_HF_CLIENT_AT_CIND, "AT+CIND=?\r");
}
void bta_hf_client_send_at_cmer(tBTA_HF_CLIENT_CB *p_cb, bool activate) {
  send_text(p_cb, BTA_HF_CLIENT_AT_CMER, activate ? "AT+CMER=3,0,0,1\r" : "AT+CMER=3,0,0,0\r");
}
// cmd may be '?' as well as a digit. An idx above 0 is appended to it: '2' with 3 gives
// "AT+CHLD=23", '2' with 0 gives "AT+CHLD=2".
void bta_hf_client_send_at_chld(tBTA_HF_CLIENT_CB *p_cb, char cmd, uint32_t idx) {
  if (idx > 0)
    send_fmt(p_cb, BTA_HF_CLIENT_AT_CHLD, __func__, "AT+CHLD=%c%u\r", cmd, idx);
  else
    send_fmt(p_cb, BTA_HF_CLIENT_AT_CHLD, __func__, "AT+CHLD=%c\r", cmd);
}
void bta_hf_client_send_at_clip(tBTA_HF_CLIENT_CB *p_cb, bool activate) {
  send_text(p_cb, BTA_HF_CLIENT_AT_CLIP, activate ? "AT+CLIP=1\r" : "AT+CLIP=0\r");
}
void bta_hf_client_send_at_ccwa(tBTA_HF_CLIENT_CB *p_cb, bool activate) {
  send_text(p_cb, BTA_HF_CLIENT_AT_CCWA, activate ? "AT+CCWA=1\r" : "AT+CCWA=0\r");
}
void bta_hf_client_send_at_cmee(tBTA_HF_CLIENT_CB *p_cb, bool activate) {
  send_text(p_cb, BTA_HF_CLIENT_AT_CMEE, activate ? "AT+CMEE=1\r" : "AT+CMEE=0\r");
}
void bta_hf_client_send_at_cops(tBTA_HF_CLIENT_CB *p_cb, bool query) {
  send_text(p_cb, BTA_HF_CLIENT_AT_COPS, query ? "AT+COPS?\r" : "AT+COPS=3,0\r");
}
void bta_hf_client_send_at_clcc(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CLCC, "AT+CLCC\r"); }
void bta_hf_client_send_at_bvra(tBTA_HF_CLIENT_CB *p_cb, bool enable) {
  send_text(p_cb, BTA_HF_CLIENT_AT_BVRA, enable ? "AT+BVRA=1\r" : "AT+BVRA=0\r");
}
void bta_hf_client_send_at_vgs(tBTA_HF_CLIENT_CB *p_cb, uint32_t volume) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_VGS, __func__, "AT+VGS=%u\r", volume);
}
void bta_hf_client_send_at_vgm(tBTA_HF_CLIENT_CB *p_cb, uint32_t volume) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_VGM, __func__, "AT+VGM=%u\r", volume);
}
// Dials a number, or a memory location when number is empty: "5550" gives "ATD5550;\r", an empty
// number with memory 7 gives "ATD>7;\r". number must not be null, as its first character is read
// at once.
void bta_hf_client_send_at_atd(tBTA_HF_CLIENT_CB *p_cb, const char *number, uint32_t memory) {
  char buf[BTA_HF_CLIENT_AT_CMD_MAX_LEN];
  const int len = number[0] != '\0' ? snprintf(buf, sizeof buf, "ATD%s;\r", number)
                                    : snprintf(buf, sizeof buf, "ATD>%u;\r", memory);
  // A number bringing its own ';' or line end would end the dial string
  // early and start another command.
  const bool inner_semicolon = number[0] != '\0' && strchr(number, ';') != nullptr;
  if (!framed(len, buf, sizeof buf) || inner_semicolon) {
    APPL_TRACE_ERROR("%s: error preparing ATD command", __func__);
    return;
  }
  bta_hf_client_send_at(p_cb, BTA_HF_CLIENT_AT_ATD, buf, static_cast<uint16_t>(len));
}
void bta_hf_client_send_at_bldn(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_BLDN, "AT+BLDN\r"); }
void bta_hf_client_send_at_ata(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_ATA, "ATA\r"); }
void bta_hf_client_send_at_chup(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CHUP, "AT+CHUP\r"); }
void bta_hf_client_send_at_btrh(tBTA_HF_CLIENT_CB *p_cb, bool query, uint32_t val) {
  if (query)
    send_text(p_cb, BTA_HF_CLIENT_AT_BTRH, "AT+BTRH?\r");
  else
    send_fmt(p_cb, BTA_HF_CLIENT_AT_BTRH, __func__, "AT+BTRH=%u\r", val);
}
void bta_hf_client_send_at_vts(tBTA_HF_CLIENT_CB *p_cb, char code) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_VTS, __func__, "AT+VTS=%c\r", code);
}
void bta_hf_client_send_at_bcc(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_BCC, "AT+BCC\r"); }
void bta_hf_client_send_at_cnum(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CNUM, "AT+CNUM\r"); }
// Can only turn the phone's echo cancelling and noise reduction off. Without the phone's feature
// bit nothing is sent, and no result event follows.
void bta_hf_client_send_at_nrec(tBTA_HF_CLIENT_CB *p_cb) {
  if (!(p_cb->peer_features & kPeerFeatEcnr)) {
    APPL_TRACE_ERROR("%s: Remote does not support NREC.", __func__);
    return;
  }
  send_text(p_cb, BTA_HF_CLIENT_AT_NREC, "AT+NREC=0\r");
}
void bta_hf_client_send_at_binp(tBTA_HF_CLIENT_CB *p_cb, uint32_t action) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_BINP, __func__, "AT+BINP=%u\r", action);
}

// "AT+BIA=" then for each of the phone's first 20 indicators "1," when it is
// one the unit knows, else "0,"; the last comma becomes the line end.
void bta_hf_client_send_at_bia(tBTA_HF_CLIENT_CB *p_cb) {
  if (p_cb->peer_version <= kBiaMinPeerVersion) {
    APPL_TRACE_DEBUG("Remote does not Support AT+BIA");
    return;
  }
  char buf[BTA_HF_CLIENT_AT_CMD_MAX_LEN];
  int at = snprintf(buf, sizeof buf, "AT+BIA=");
  for (int i = 0; i < BTA_HF_CLIENT_AT_INDICATOR_COUNT; ++i) {
    const int32_t type = p_cb->at_cb.indicator_lookup[i];
    const bool known = type >= 0 && type < BTA_HF_CLIENT_AT_KNOWN_INDICATORS;
    at += snprintf(buf + at, sizeof buf - static_cast<size_t>(at), "%u,", known ? 1u : 0u);
  }
  // at counts the 7 characters of "AT+BIA=" and 2 per indicator, so with 20 of them it is 47 and
  // the last comma, at index 46, becomes the line end. The buffer needs room for the 47 and a NUL.
  buf[at - 1] = '\r';
  bta_hf_client_send_at(p_cb, BTA_HF_CLIENT_AT_BIA, buf, static_cast<uint16_t>(at));
}
void bta_hf_client_send_at_xapl(tBTA_HF_CLIENT_CB *p_cb, const char *text) {
  send_fmt(p_cb, BTA_HF_CLIENT_AT_XAPL, __func__, "AT+XAPL=%s\r", text);
}
void bta_hf_client_send_at_aplefm(tBTA_HF_CLIENT_CB *p_cb, bool enable) {
  send_text(p_cb, BTA_HF_CLIENT_AT_APLEFM, enable ? "AT+APLEFM=1\r" : "AT+APLEFM=0\r");
}
void bta_hf_client_send_at_cgmi(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CGMI, "AT+CGMI\r"); }
void bta_hf_client_send_at_cgmm(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CGMM, "AT+CGMM\r"); }
void bta_hf_client_send_at_cgsn(tBTA_HF_CLIENT_CB *p_cb) { send_text(p_cb, BTA_HF_CLIENT_AT_CGSN, "AT+CGSN\r"); }

// Turns an application request into a command: val.cmd picks the formatter, the two numbers and
// the string are its arguments. An unknown handle or command is logged and nothing is sent.
void bta_hf_client_send_at_cmd(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    return;
  }
  const tBTA_HF_CLIENT_DATA_VAL &v = p_data->val;
  char str[BTA_HF_CLIENT_AT_TEXT_LEN + 1];
  memcpy(str, v.str, sizeof str);
  // Terminated by force, so that a text filling the whole array cannot be read past its end by the
  // formatters.
  str[BTA_HF_CLIENT_AT_TEXT_LEN] = '\0';
  switch (v.cmd) {
    case BTA_HF_CLIENT_AT_CMD_VTS:
      bta_hf_client_send_at_vts(p_cb, static_cast<char>(v.uint32_val1 & 0xFF));
      break;
    case BTA_HF_CLIENT_AT_CMD_BTRH:
      bta_hf_client_send_at_btrh(p_cb, false, v.uint32_val1);
      break;
    case BTA_HF_CLIENT_AT_CMD_CHUP:
      bta_hf_client_send_at_chup(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_CHLD:
      // The first number becomes a digit, so it has to be 0 to 9: 1 and 2 give "AT+CHLD=12", 3 and
      // 0 give "AT+CHLD=3".
      bta_hf_client_send_at_chld(p_cb, static_cast<char>('0' + v.uint32_val1), v.uint32_val2);
      break;
    case BTA_HF_CLIENT_AT_CMD_BCC:
      bta_hf_client_send_at_bcc(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_CNUM:
      bta_hf_client_send_at_cnum(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_ATA:
      bta_hf_client_send_at_ata(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_COPS:
      bta_hf_client_send_at_cops(p_cb, true);
      break;
    case BTA_HF_CLIENT_AT_CMD_ATD:
      bta_hf_client_send_at_atd(p_cb, str, v.uint32_val1);
      break;
    case BTA_HF_CLIENT_AT_CMD_VGM:
      bta_hf_client_send_at_vgm(p_cb, v.uint32_val1);
      break;
    case BTA_HF_CLIENT_AT_CMD_VGS:
      bta_hf_client_send_at_vgs(p_cb, v.uint32_val1);
      break;
    case BTA_HF_CLIENT_AT_CMD_BVRA:
      bta_hf_client_send_at_bvra(p_cb, v.uint32_val1 != 0);
      break;
    case BTA_HF_CLIENT_AT_CMD_CLCC:
      bta_hf_client_send_at_clcc(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_BINP:
      bta_hf_client_send_at_binp(p_cb, v.uint32_val1);
      break;
    case BTA_HF_CLIENT_AT_CMD_BLDN:
      bta_hf_client_send_at_bldn(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_NREC:
      bta_hf_client_send_at_nrec(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_XAPL:
      bta_hf_client_send_at_xapl(p_cb, str);
      break;
    case BTA_HF_CLIENT_AT_CMD_APLEFM:
      bta_hf_client_send_at_aplefm(p_cb, v.uint32_val1 != 0);
      break;
    case BTA_HF_CLIENT_AT_CMD_CGMI:
      bta_hf_client_send_at_cgmi(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_CGMM:
      bta_hf_client_send_at_cgmm(p_cb);
      break;
    case BTA_HF_CLIENT_AT_CMD_CGSN:
      bta_hf_client_send_at_cgsn(p_cb);
      break;
    default: {
      APPL_TRACE_ERROR("Default case");
      char text[160];
      snprintf(text, sizeof text, "Cmd %d 1st arg %u 2nd arg %u string arg %s", v.cmd, v.uint32_val1, v.uint32_val2,
               str);
      APPL_TRACE_ERROR("%s: AT buffer: %s ", __func__, text);
      break;
    }
  }
}

/* ---- The service-level connection ---- */

void bta_hf_client_slc_seq(tBTA_HF_CLIENT_CB *p_cb, bool error) {
  // Runs one step of the connection sequence, chosen by the command just answered: AT+BRSF, AT+BAC
  // if both sides negotiate codecs, AT+CIND=?, AT+CIND?, AT+CMER, then AT+CHLD=? if both sides do
  // three-way calls. Each of these steps returns and waits for the next OK.
  if (error) {
    APPL_TRACE_ERROR("HFPClient: Failed to create SLC due to AT error, disconnecting (%u)", p_cb->at_cb.current_cmd);
    bta_hf_client_at_close(p_cb);
    return;
  }
  if (p_cb->svc_conn) {
    APPL_TRACE_WARNING("%s: SLC already connected for CB handle %d", __func__, p_cb->handle);
    return;
  }
  const uint32_t local = bta_hf_client_cb_arr.features;
  switch (p_cb->at_cb.current_cmd) {
    case BTA_HF_CLIENT_AT_NONE:
      bta_hf_client_send_at_brsf(p_cb);
      return;
    case BTA_HF_CLIENT_AT_BRSF:
      if ((local & BTA_HF_CLIENT_FEAT_CODEC) && (p_cb->peer_features & BTA_HF_CLIENT_PEER_CODEC))
        bta_hf_client_send_at_bac(p_cb);
      else
        bta_hf_client_send_at_cind(p_cb, false);
      return;
    case BTA_HF_CLIENT_AT_BAC:
      bta_hf_client_send_at_cind(p_cb, false);
      return;
    case BTA_HF_CLIENT_AT_CIND:
      bta_hf_client_send_at_cind(p_cb, true);
      return;
    case BTA_HF_CLIENT_AT_CIND_STATUS:
      bta_hf_client_send_at_cmer(p_cb, true);
      return;
    case BTA_HF_CLIENT_AT_CMER:
      if ((p_cb->peer_features & kPeerFeat3Way) && (local & kLocalFeat3Way)) {
        bta_hf_client_send_at_chld(p_cb, '?', 0);
        return;
      }
      break;
    case BTA_HF_CLIENT_AT_CHLD:
      break;
    default:
      APPL_TRACE_ERROR("HFPClient: Failed to create SLCdue to unexpected AT command, disconnecting (%u)",
                       p_cb->at_cb.current_cmd);
      bta_hf_client_at_close(p_cb);
      return;
  }
  tBTA_HF_CLIENT_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.layer_specific = p_cb->handle;
  // Opened before the follow-up commands, because bta_hf_client_send_at queues behind an
  // outstanding command only while svc_conn is set; without it they would all be written in one
  // go.
  bta_hf_client_svc_conn_open(&msg);
  send_post_slc_cmd(p_cb);
}

/* ---- The AT control block ---- */

void bta_hf_client_at_reset(tBTA_HF_CLIENT_CB *p_cb) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  stop_timer(&at.resp_timer, &at.resp_timer_on);
  stop_timer(&at.hold_timer, &at.hold_timer_on);
  free_queue(&at);
  memset(at.buf, 0, sizeof at.buf);
  // append relies on this zero: a changed offset tells it that the parser gave up.
  at.offset = 0;
  // -1 marks a position as not mapped to a known indicator; 0 would not do, as it is the type of
  // "battchg".
  for (int32_t &entry : at.indicator_lookup) entry = -1;
  at.service_index = 0;
  at.current_cmd = BTA_HF_CLIENT_AT_NONE;
  // Service is assumed until the phone's indicator says otherwise, so AT+COPS and AT+CNUM are not
  // skipped.
  at.service_on = true;
}

void bta_hf_client_at_init(tBTA_HF_CLIENT_CB *p_cb) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  // Timers and queue are dealt with before the memset, which would wipe the pointer to the queued
  // entries and the state of a running timer. The block must therefore already hold zeroes or
  // valid contents when this is called.
  stop_timer(&at.resp_timer, &at.resp_timer_on);
  stop_timer(&at.hold_timer, &at.hold_timer_on);
  free_queue(&at);
  memset(&at, 0, sizeof at);
  bta_hf_client_at_reset(p_cb);
}

}  // extern "C"
