// The client's actions: service search, session set-up, GETs of phonebook
// objects with their file writes and pacing, listings, the file-transfer
// operations, abort, close and time-outs. Stack task.
#include <string.h>
#include <time.h>

#include <algorithm>

#include "bta_fs_api.h"
#include "bta_fs_co.h"
#include "bta_ftc_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "gki.h"
#include "utl.h"

// Runs the client side of OBEX file transfer and phonebook access on one control block, one
// operation at a time. Opening goes from the SDP search through session set-up to the connect
// response. A GET or PUT then alternates between OBEX requests and file call-outs, whose answers
// come back as events that start the next step, until a completion code reaches
// bta_ftc_trans_cmpl. obx_oper tells which operation runs, cout_active that a file call-out is
// outstanding, and req_pending that the peer owes an answer; abort and close depend on them. The
// time kept here spaces the GETs while music plays.
struct timespec g_last_pba_get_time;

namespace {

constexpr uint16_t kUuidFtp = 0x1106;
constexpr uint16_t kUuidPbapPse = 0x112F;
constexpr uint16_t kUuidOpp = 0x1105;
constexpr uint16_t kUuidBip = 0x111B;
constexpr uint16_t kUuidPbapPce = 0x112E;
constexpr uint16_t kAttrServiceClassIdList = 0x0001;
constexpr uint16_t kAttrProtocolDescList = 0x0004;
constexpr uint16_t kAttrProfileDescList = 0x0009;
constexpr uint16_t kAttrGoepL2capPsm = 0x0200;
constexpr uint16_t kAttrSupportedFeatures = 0x0311;
constexpr uint16_t kDefaultVersion = 0x0100;
constexpr uint16_t kL2capVersion = 0x0102;
constexpr uint16_t kSdpPageTimeout = 0xFFE0;
constexpr uint8_t kSecServiceId = 7;
constexpr uint16_t kSecPsmRfcomm = 3;
// Given as the nonce of an open request, this value asks for a stored session to be resumed.
// kSizeUnknown has the same bits but belongs to file sizes, so the two are not interchangeable.
constexpr uint32_t kResumeNonce = 0xFFFFFFFFu;
constexpr uint32_t kSizeUnknown = 0xFFFFFFFFu;
constexpr uint16_t kOpenGetFlags = BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC;  // 0x1102
constexpr int32_t kPaceMs = 200;

constexpr uint8_t kTargetFtp[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                    0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
constexpr uint8_t kTargetPbap[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                     0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// In the OBEX SETPATH flags bit 0 means go up one level and bit 1 means do not create the folder.
// So 3 goes up, 2 enters a folder that must exist, and 0 creates the folder when it is missing.
constexpr uint16_t kSetPathUpNoCreate = 3;
constexpr uint16_t kSetPathNoCreate = 2;
constexpr uint16_t kSetPathCreate = 0;

// Without a registered callback the event is dropped. The helpers and actions here pass a
// structure on their own stack, so a receiver must copy what it wants to keep before it returns.
void report(tBTA_FTC_CB *p_cb, tBTA_FTC_EVT event, tBTA_FTC *p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

void report_status(tBTA_FTC_CB *p_cb, tBTA_FTC_EVT event, tBTA_FTC_STATUS status) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  data.status = status;
  report(p_cb, event, &data);
}

// Frees a buffer the pointer holds, if any, and clears the pointer.
template <typename T>
void free_buf(T **pp_buf) {
  // utl_freebuf works on a void pointer variable, so it gets a copy; the caller's typed pointer is
  // not touched by that call and has to be cleared separately, or a second free would hit the same
  // buffer.
  void *p = *pp_buf;
  utl_freebuf(&p);
  *pp_buf = nullptr;
}

// Events whose message is an OBEX event carrying a packet.
bool is_obx_msg(uint16_t event) {
  // The range test relies on the connect to set-path response events being numbered without a
  // foreign event between them. The action response lies outside that run and is tested by itself.
  // A new OBEX event with a packet must be covered here, or its packet leaks in the actions that
  // use free_obx_pkt.
  return event == BTA_FTC_OBX_ACTION_RSP_EVT || (event >= BTA_FTC_OBX_CONN_RSP_EVT && event <= BTA_FTC_OBX_SETPATH_RSP_EVT);
}

// Frees the packet an OBEX event message carries.
void free_obx_pkt(tBTA_FTC_DATA *p_data) {
  // The message is a union, so p_pkt may be read only after the event number has shown that this
  // is an OBEX message; in an API or file message the same bytes hold something else.
  if (p_data != nullptr && is_obx_msg(p_data->hdr.event)) free_buf(&p_data->obx_evt.p_pkt);
}

// Ends the running transfer by raising the completion event. The code is either the peer's OBEX
// response or a local BTA_FTC_RSP value, and bta_ftc_trans_cmpl converts both kinds to the status
// it reports.
void complete(uint8_t rsp_code) { bta_ftc_sm_execute_internal(BTA_FTC_OBX_CMPL_EVT, rsp_code); }

// int_abort is set when a local file read fails during a PUT, so that the transfer ends with a
// different code from one the user aborted.
uint8_t abort_code(const tBTA_FTC_CB *p_cb) { return p_cb->int_abort ? BTA_FTC_RSP_INT_ABORT : BTA_FTC_RSP_ABORTED; }

// True when a Body or End of Body header of an answer claims more bytes than
// the answer holds: the header readers then find no body at all.
bool body_runs_past(const BT_HDR *p_pkt) {
  if (p_pkt == nullptr || p_pkt->len < 3) return false;
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  const size_t pkt_len = std::min<size_t>(p_pkt->len, static_cast<size_t>(p[1] << 8 | p[2]));
  for (size_t at = 3; at < pkt_len;) {
    const uint8_t id = p[at];
    size_t len = 2;
    if ((id & OBX_HI_TYPE_MASK) == OBX_HI_TYPE_INT) {
      len = 5;
    } else if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_BYTE) {
      if (pkt_len - at < 3) return id == OBX_HI_BODY || id == OBX_HI_BODY_END;
      len = static_cast<size_t>(p[at + 1] << 8 | p[at + 2]);
      if (len < 3) return false;
    }
    if (len > pkt_len - at) return id == OBX_HI_BODY || id == OBX_HI_BODY_END;
    at += len;
  }
  return false;
}

// Expiry is delivered as BTA_FTC_RSP_TOUT_EVT and not through a function, hence the cleared
// callback. timer_oper outlives the timer's start: the SRM variants of the GET and write actions
// look at it to learn whether a suspend is under way.
void start_rsp_timer(tBTA_FTC_CB *p_cb, uint8_t timer_oper, int32_t ms) {
  p_cb->timer_oper = timer_oper;
  p_cb->rsp_timer.p_cback = nullptr;
  bta_sys_start_timer(&p_cb->rsp_timer, BTA_FTC_RSP_TOUT_EVT, ms);
}

// A call-in that came back while an abort runs: once the ABORT went and was
// answered, the transfer completes as aborted.
void cout_done_while_aborting(tBTA_FTC_CB *p_cb) {
  // aborting is a set of bits. If the ABORT answer comes first, bta_ftc_obx_abort_rsp adds
  // RSP_RCVD and this call completes the set. If the call-in comes first, only REQ_SENT and
  // COUT_DONE are set, nothing completes here, and the later answer finds cout_active false and
  // completes by itself. Either order gives one completion.
  p_cb->aborting |= FTC_ABORT_COUT_DONE;
  if (p_cb->aborting == (FTC_ABORT_REQ_SENT | FTC_ABORT_RSP_RCVD | FTC_ABORT_COUT_DONE)) complete(abort_code(p_cb));
}

// What is left of the 200 ms since `last` (0 or less: nothing), when `now`
// is later than it; 0 when it is not.
int32_t pace_wait_ms(const struct timespec &now, const struct timespec &last) {
  if (!(now.tv_sec > last.tv_sec || now.tv_nsec > last.tv_nsec)) return 0;
  // The nanosecond difference may be negative and corrects the whole seconds. From 10.950 s to
  // 11.050 s it is 1000 - 900 = 100 ms elapsed, which leaves 100 ms to wait; from 10.000 s to
  // 10.150 s it leaves 50 ms.
  const int64_t elapsed = static_cast<int64_t>(now.tv_sec - last.tv_sec) * 1000 +
                          static_cast<int64_t>(now.tv_nsec - last.tv_nsec) / 1000000;
  const int64_t wait = kPaceMs - elapsed;
  return wait < 1 ? 0 : static_cast<int32_t>(wait);
}

// The UTF-8 Name header of a text (an empty one for NULL).
bool add_name(BT_HDR *p_pkt, const char *p_name) { return OBX_AddUtf8NameHdr(p_pkt, p_name); }

// A GET that could not be sent will bring no response to drive the transfer on, so it has to be
// completed here. The write and response actions test aborting before they come here, because
// bta_ftc_send_get_req also returns a failure code when it sends an ABORT in place of the GET.
void send_next_get(tBTA_FTC_CB *p_cb) {
  const uint8_t rsp = bta_ftc_send_get_req(p_cb);
  if (rsp != OBX_RSP_OK) complete(rsp);
}

// bytes is the size of the latest chunk, not a running total, so the receiver has to add up.
// file_size is 0xFFFFFFFF when the peer sent no Length header.
void report_progress(tBTA_FTC_CB *p_cb, uint16_t bytes) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  data.prog.file_size = p_cb->file_size;
  data.prog.bytes = bytes;
  report(p_cb, BTA_FTC_PROGRESS_EVT, &data);
}

// A failure is sent as a null, zero-length part with final set, so whoever collects a listing
// always sees an end. On success the data lies in the response packet, which
// bta_ftc_proc_list_data frees right after this returns.
void list_event(tBTA_FTC_PB_PARAM *p_param, uint8_t *p_data, uint16_t len, uint8_t final, tBTA_FTC_STATUS status) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  data.list.p_param = p_param;
  data.list.data = p_data;
  data.list.len = len;
  data.list.final = final;
  data.list.status = status;
  report(&bta_ftc_cb, BTA_FTC_LIST_EVT, &data);
}

void session_closed(tBTA_FTC_CB *p_cb) {
  bta_fs_co_session_info(p_cb->bd_addr, p_cb->p_sess_info, 0, OBX_SESS_ST_NONE, nullptr, nullptr, p_cb->app_id);
}

// A server channel of 0 stands for OBEX directly over L2CAP, where the security record is bound to
// the PSM. Otherwise the record goes on the RFCOMM PSM, and the channel number tells the services
// behind it apart.
void set_security(tBTA_FTC_CB *p_cb, uint8_t scn, uint16_t psm) {
  if (scn == 0)
    BTM_SetSecurityLevel(true, "BTA_FTC", kSecServiceId, p_cb->sec_mask, psm, BTM_SEC_PROTO_L2CAP, 0);
  else
    BTM_SetSecurityLevel(true, "BTA_FTC", kSecServiceId, p_cb->sec_mask, kSecPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
}

// The reason is stored before the event is raised because the event carries only a response code;
// bta_ftc_close_complete takes the reported reason from close_status.
void close_no_session(tBTA_FTC_CB *p_cb) {
  p_cb->close_status = BTA_FTC_CLOSE_NO_SESSION;
  bta_ftc_sm_execute_internal(BTA_FTC_OBX_CLOSE_EVT, BTA_FTC_RSP_LOCAL_FAIL);
}

bool is_browsing(const tBTA_FTC_CB *p_cb) { return p_cb->sdp_service == kUuidFtp; }

// Asks for the current folder, as "." adds no Name header. The check of obx_oper means that
// callers must first have reset a finished operation, or no listing is sent.
void auto_list(tBTA_FTC_CB *p_cb) {
  if (is_browsing(p_cb) && p_bta_ft_cfg->auto_file_list && p_cb->obx_oper == FTC_OP_NONE)
    bta_ftc_get_listing(p_cb, ".", nullptr);
}

}  // namespace

/* ---- Callbacks of the layers below ---- */

extern "C" void bta_ftc_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                                  BT_HDR *p_pkt) {
  APPL_TRACE_DEBUG("OBX Event Callback: obx_event [%d] 0x%x", event, rsp_code);
  uint16_t module_event = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
    case OBX_SESSION_RSP_EVT:
    case OBX_SESSION_INFO_EVT:
      if (rsp_code != OBX_RSP_OK) {
        APPL_TRACE_WARNING("FTC_CBACK: Bad connect response 0x%02x", rsp_code);
        if (p_pkt != nullptr) GKI_freebuf(p_pkt);
        return;
      }
      // Connect and session answers share one module event. The original obx_event travels in the
      // message, and bta_ftc_obx_conn_rsp uses it to tell them apart.
      module_event = BTA_FTC_OBX_CONN_RSP_EVT;
      break;
    case OBX_PUT_RSP_EVT: module_event = BTA_FTC_OBX_PUT_RSP_EVT; break;
    case OBX_GET_RSP_EVT: module_event = BTA_FTC_OBX_GET_RSP_EVT; break;
    case OBX_SETPATH_RSP_EVT: module_event = BTA_FTC_OBX_SETPATH_RSP_EVT; break;
    case OBX_ABORT_RSP_EVT: module_event = BTA_FTC_OBX_ABORT_RSP_EVT; break;
    case OBX_ACTION_RSP_EVT: module_event = BTA_FTC_OBX_ACTION_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: module_event = BTA_FTC_OBX_CLOSE_EVT; break;
    case OBX_TIMEOUT_EVT: module_event = BTA_FTC_OBX_TOUT_EVT; break;
    case OBX_PASSWORD_EVT: module_event = BTA_FTC_OBX_PASSWORD_EVT; break;
    default:
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
  }
  auto *p_msg = static_cast<tBTA_FTC_OBX_EVT *>(GKI_getbuf(sizeof(tBTA_FTC_OBX_EVT)));
  if (p_msg == nullptr) {
    // The packet is ours: lost means freed.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = module_event;
  p_msg->handle = handle;
  p_msg->param = param;
  p_msg->p_pkt = p_pkt;
  p_msg->obx_event = event;
  p_msg->rsp_code = rsp_code;
  // The session data belongs to the caller of this callback and the message is handled later, so
  // it is copied into the message and the pointer is redirected to that copy. It is valid only as
  // long as the message, which is why the actions copy it again into the control block.
  if ((event == OBX_SESSION_RSP_EVT || event == OBX_SESSION_INFO_EVT) && param.sess.p_sess_info != nullptr) {
    p_msg->sess_info = *param.sess.p_sess_info;
    p_msg->param.sess.p_sess_info = &p_msg->sess_info;
  }
  bta_sys_sendmsg(p_msg);
}

// The service search's end: the channel or PSM and version of the first
// usable record, as a module message.
extern "C" void bta_ftc_sdp_cback(uint16_t status) {
  tBTA_FTC_CB *p_cb = &bta_ftc_cb;
  bool found = false;
  uint8_t scn = 0;
  uint16_t psm = 0;
  uint16_t version = kDefaultVersion;
  APPL_TRACE_DEBUG("bta_ftc_sdp_cback status:%d", status);
  // A full database is still searched, since the records that did fit may be usable.
  // bta_ftc_free_db clears p_db and bta_ftc_initialize zeroes sdp_service, so a result that comes
  // after either of them finds nothing.
  if ((status == SDP_SUCCESS || status == SDP_DB_FULL) && p_cb->p_db != nullptr && p_cb->sdp_service != 0) {
    const tSDP_DB_REC *p_rec = nullptr;
    while (!found && (p_rec = SDP_FindServiceInDb(p_cb->p_db, p_cb->sdp_service, p_rec)) != nullptr) {
      // The version is set back for each record, so that one read from an unusable record does not
      // stick to the next.
      version = kDefaultVersion;
      SDP_FindProfileVersionInRec(p_rec, p_cb->sdp_service, &version);
      const tSDP_DB_ATTR *p_attr = utl_sdp_attr_of_form(p_rec, kAttrGoepL2capPsm, UINT_DESC_TYPE, 2);
      // A valid PSM is odd and has bit 8 clear. 0x1005 passes both tests; 0x1004 fails the first
      // and 0x1105 the second. A record with a bad PSM can still be used through its RFCOMM
      // channel below.
      if (p_attr != nullptr && (p_attr->attr_value.u16 & 0x0001) != 0 && (p_attr->attr_value.u16 & 0x0100) == 0) {
        psm = p_attr->attr_value.u16;
        scn = 0;
        found = true;
        // Version 1.0 does not go with an L2CAP PSM, so the record is taken as 1.2 (0x0102), the
        // value later reported in the open event.
        if (version == kDefaultVersion) {
          APPL_TRACE_WARNING("Lacking mandatory attribute/version");
          version = kL2capVersion;
        }
        // Within a record the PSM wins over the RFCOMM channel, but the search ends at the first
        // usable record: an RFCOMM-only record that comes first is taken even if a later one has a
        // PSM.
        break;
      }
      tSDP_PROTO_ENTRY pe;
      if ((p_cb->sdp_service != kUuidBip || p_bta_ft_cfg->p_bi_action == nullptr) &&
          SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0) {
        scn = static_cast<uint8_t>(pe.params[0]);
        found = true;
      }
    }
  }
  auto *p_msg = static_cast<tBTA_FTC_SDP_OK_EVT *>(GKI_getbuf(sizeof(tBTA_FTC_SDP_OK_EVT)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  if (found) {
    p_msg->hdr.event = BTA_FTC_SDP_OK_EVT;
    p_msg->scn = scn;
    p_msg->psm = psm;
    p_msg->version = version;
  } else if ((p_cb->services & (BTA_FTC_SERVICE_MASK_OPP | BTA_FTC_SERVICE_MASK_BIP)) != 0) {
    // bta_ftc_find_service has already cleared the bit of the service just searched, so a
    // remaining OPP or BIP bit means another search is worthwhile. With FTP and OPP requested, a
    // failed FTP search ends here and a failed OPP search after it in the failure branch. A
    // remaining PBAP bit does not count.
    p_msg->hdr.event = BTA_FTC_SDP_NEXT_EVT;
  } else {
    p_msg->hdr.event = BTA_FTC_SDP_FAIL_EVT;
    p_cb->close_status = status == kSdpPageTimeout ? BTA_FTC_CLOSE_PAGE_TIMEOUT : BTA_FTC_CLOSE_NO_SERVICE;
  }
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_ftc_pb_dl_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  APPL_TRACE_DEBUG("bta_ftc_pb_dl_timer cback");
  tBTA_FTC_CB *p_cb = &bta_ftc_cb;
  struct timespec now;
  bta_ftc_monotonic_now(&now);
  // The timer list counts in steps of its period and may expire an entry
  // up to one step early: the rest of the wait is waited out.
  const int32_t wait = pace_wait_ms(now, g_last_pba_get_time);
  // Music may have stopped during the wait, in which case the GET goes at once. When the timer is
  // started again the entry still holds this callback, set by bta_ftc_ci_write.
  if (p_cb->a2dp_playing && wait >= 1) {
    bta_sys_start_timer(p_tle, 0, wait);
    return;
  }
  g_last_pba_get_time = now;
  send_next_get(p_cb);
}

/* ---- Open, search, connect ---- */

extern "C" void bta_ftc_init_open(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_API_OPEN &msg = p_data->api_open;
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->sec_mask = msg.sec_mask;
  p_cb->services = msg.services;
  p_cb->srm = msg.srm;
  p_cb->nonce = msg.nonce;
  bdcpy(p_cb->bd_addr, msg.bd_addr);
}

extern "C" void bta_ftc_find_service(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) {
  struct Choice {
    uint32_t mask;
    uint16_t uuid;
  };
  // The order is the priority: each call picks the first service still requested, so FTP is tried
  // before PBAP, OPP and BIP. BIP is passed over when no imaging action is configured.
  constexpr Choice kOrder[] = {{BTA_FTC_SERVICE_MASK_FTP, kUuidFtp},
                               {BTA_FTC_SERVICE_MASK_PBAP, kUuidPbapPse},
                               {BTA_FTC_SERVICE_MASK_OPP, kUuidOpp},
                               {BTA_FTC_SERVICE_MASK_BIP, kUuidBip}};
  const Choice *p_pick = nullptr;
  for (const Choice &c : kOrder) {
    if (c.mask == BTA_FTC_SERVICE_MASK_BIP && p_bta_ft_cfg->p_bi_action == nullptr) continue;
    if ((p_cb->services & c.mask) != 0) {
      p_pick = &c;
      break;
    }
  }
  if (p_pick == nullptr) {
    p_cb->close_status = BTA_FTC_CLOSE_NO_SERVICE;
    bta_ftc_sm_execute_internal(BTA_FTC_SDP_FAIL_EVT, 0);
    return;
  }
  p_cb->p_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_FTC_SDP_DB_SIZE));
  if (p_cb->p_db == nullptr) return;
  p_cb->close_status = BTA_FTC_CLOSE_NORMAL;
  // Clearing the bit is what makes a repeated call move on to the next service; without it the
  // same service would be searched again after each miss.
  p_cb->services &= ~p_pick->mask;
  p_cb->sdp_service = p_pick->uuid;
  const uint16_t attrs[] = {kAttrServiceClassIdList, kAttrProtocolDescList, kAttrProfileDescList, kAttrGoepL2capPsm,
                            kAttrSupportedFeatures};
  // The count cuts off the end of the attribute list: the supported features, placed last, are
  // asked for only with BIP. An attribute meant for all services has to go before that entry.
  const uint16_t num_attrs = p_pick->uuid == kUuidBip ? 5 : 4;
  tSDP_UUID_VAL uuid;
  memset(&uuid, 0, sizeof(uuid));
  uuid.len = 2;
  uuid.uu.uuid16 = p_pick->uuid;
  // Set before the request goes out, because bta_ftc_stop_client and bta_ftc_close hold back while
  // a search is outstanding. bta_ftc_free_db clears it.
  p_cb->sdp_pending = true;
  if (!SDP_InitDiscoveryDb(p_cb->p_db, BTA_FTC_SDP_DB_SIZE, 1, &uuid, num_attrs, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p_cb->bd_addr, p_cb->p_db, bta_ftc_sdp_cback)) {
    p_cb->close_status = BTA_FTC_CLOSE_SDP_REFUSED;
    bta_ftc_sm_execute_internal(BTA_FTC_SDP_FAIL_EVT, 0);
  }
}

extern "C" void bta_ftc_free_db(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) {
  free_buf(&p_cb->p_db);
  p_cb->sdp_pending = false;
}

extern "C" void bta_ftc_start_client(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_SDP_OK_EVT &sdp = p_data->sdp_ok;
  p_cb->close_status = BTA_FTC_CLOSE_NORMAL;
  p_cb->p_sess_info = nullptr;
  // A resume needs the stored session first. The PSM is kept in the control block because the work
  // goes on in bta_ftc_ci_resume, after this message is gone.
  if (p_cb->nonce == kResumeNonce) {
    p_cb->psm = sdp.psm;
    bta_fs_co_resume(BTA_FTC_CI_SESSION_EVT, p_cb->app_id);
    return;
  }
  BT_HDR *p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, BTA_FTC_PKT_SIZE);
  if (p_pkt == nullptr) {
    close_no_session(p_cb);
    return;
  }
  p_cb->version = sdp.version;
  // The Target header selects the service behind a shared OBEX server. OPP and BIP sessions are
  // opened here without one.
  if (p_cb->sdp_service == kUuidFtp) OBX_AddTargetHdr(p_pkt, kTargetFtp, sizeof(kTargetFtp));
  if (p_cb->sdp_service == kUuidPbapPse) OBX_AddTargetHdr(p_pkt, kTargetPbap, sizeof(kTargetPbap));
  uint16_t psm = sdp.psm;
  // If no session can be allocated the packet still belongs to this function and is freed. Once it
  // has been passed to OBX_CreateSession it is not touched again, even when that call fails.
  if (OBX_AllocSession(nullptr, sdp.scn, &psm, bta_ftc_obx_cback, &p_cb->obx_handle) != OBX_STATUS_OK) {
    GKI_freebuf(p_pkt);
    close_no_session(p_cb);
    return;
  }
  // Over L2CAP the record goes on the PSM the OBEX layer registered, which
  // its security check names.
  p_cb->psm = psm;
  set_security(p_cb, sdp.scn, psm);
  // Single response mode and the session nonce are used over L2CAP only; for an RFCOMM channel
  // both are passed as 0 whatever the open request asked for.
  const bool l2cap = sdp.scn == 0;
  if (OBX_CreateSession(p_cb->bd_addr, BTA_FTC_OBX_MTU, l2cap && p_cb->srm != 0, l2cap ? p_cb->nonce : 0,
                        p_cb->obx_handle, p_pkt) != OBX_STATUS_OK)
    close_no_session(p_cb);
}

extern "C" void bta_ftc_obx_conn_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC_OBX_EVT &evt = p_data->obx_evt;
  if (evt.obx_event == OBX_SESSION_RSP_EVT) {
    if (evt.param.sess.p_sess_info != nullptr) {
      // The source lies inside the message, so the data is copied to the control block, and
      // p_sess_info points at that copy for later call-outs. A null p_sess_info afterwards means
      // that this is not a reliable session.
      p_cb->sess_info = *evt.param.sess.p_sess_info;
      p_cb->p_sess_info = reinterpret_cast<uint8_t *>(&p_cb->sess_info);
    }
    bta_fs_co_session_info(p_cb->bd_addr, p_cb->p_sess_info, evt.param.sess.ssn, OBX_SESS_ST_ACTIVE, nullptr,
                           &p_cb->obx_oper, p_cb->app_id);
    // A created or resumed session still needs its OBEX connect response, so the state is set back
    // to waiting for it. The rest of this function runs when that response arrives.
    if (evt.param.sess.sess_op == OBX_SESS_OP_CREATE || evt.param.sess.sess_op == OBX_SESS_OP_RESUME)
      p_cb->state = BTA_FTC_W4_CONN_ST;
    // The call-out above received the address of obx_oper. If it is now set, an interrupted
    // transfer is to go on, and its file is reopened at the offset the peer named.
    if (p_cb->obx_oper != FTC_OP_NONE)
      bta_fs_co_resume_op(evt.param.sess.obj_offset, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
    free_buf(&evt.p_pkt);
    return;
  }
  // Kept because bta_ftc_cont_put_file sizes its packets by it.
  p_cb->peer_mtu = evt.param.conn.mtu;
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  if (p_cb->sdp_service == kUuidOpp) {
    APPL_TRACE_DEBUG("[BTA FTC]OPP Service Id ");
    data.open.service = BTA_FTC_SERVICE_ID_OPP;
  } else if (p_cb->sdp_service == kUuidPbapPse) {
    APPL_TRACE_DEBUG("[BTA FTC]PBAP Service Id ");
    data.open.service = BTA_FTC_SERVICE_ID_PBAP;
  } else {
    APPL_TRACE_DEBUG("[BTA FTC]FTP Service Id ");
    data.open.service = BTA_FTC_SERVICE_ID_FTP;
    auto_list(p_cb);
  }
  if (p_cb->p_sess_info == nullptr) session_closed(p_cb);
  p_cb->suspended = false;
  bta_sys_conn_open(BTA_ID_PBC, p_cb->app_id, p_cb->bd_addr);
  data.open.version = p_cb->version;
  report(p_cb, BTA_FTC_OPEN_EVT, &data);
  free_buf(&evt.p_pkt);
}

/* ---- GET ---- */

extern "C" void bta_ftc_init_getfile(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_API_GET &msg = p_data->api_get;
  const bool pbap = p_cb->sdp_service == kUuidPbapPse;
  // Only one operation runs at a time, and objects can be fetched over PBAP and FTP sessions only.
  // A refusal still gives the requester its GETFILE event.
  if (p_cb->obx_oper != FTC_OP_NONE || (!pbap && !is_browsing(p_cb))) {
    report_status(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->first_req_pkt = true;
  p_cb->obj_len = 0;
  free_buf(&p_cb->p_obx);
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_PKT_SIZE);
  const size_t path_len = p_bta_fs_cfg->max_path_len;
  // The buffer allows for the remote name plus a full local path: a 14-character remote name and a
  // path limit of 256 give 14 + 256 + 3 = 273 bytes. The sum is compared with the 16-bit maximum
  // first because the allocation size is cast to 16 bits and would otherwise be cut short.
  const size_t name_size = strlen(msg.p_rem_name) + path_len + 3;
  free_buf(&p_cb->p_name);
  if (p_cb->p_obx == nullptr || name_size > UINT16_MAX ||
      (p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(name_size)))) == nullptr) {
    free_buf(&p_cb->p_obx);
    report_status(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  // A phonebook request with a maximum count of 0 asks how many entries there are. The answer
  // comes as application parameters and is reported by bta_ftc_proc_get_rsp as a phonebook event.
  const bool size_query = msg.obj_type == BTA_FTC_GET_PB && msg.p_param != nullptr && msg.p_param->max_list_count == 0;
  if (add_name(p_cb->p_obx, msg.p_rem_name) && pbap) {
    OBX_AddTypeHdr(p_cb->p_obx, msg.obj_type == BTA_FTC_GET_PB ? "x-bt/phonebook" : "x-bt/vcard");
    uint8_t params[32];
    const uint16_t len = bta_ftc_write_get_params(params, sizeof(params), msg.obj_type, msg.p_param);
    if (len != 0) OBX_AddByteStrHdr(p_cb->p_obx, OBX_HI_APP_PARMS, params, len);
  }
  memset(p_cb->p_name, 0, name_size);
  // Copies at most one byte less than the path limit into a zeroed buffer, so the name is
  // terminated even when it is cut.
  strncpy(p_cb->p_name, msg.p_name, path_len - 1);
  p_cb->obx_oper = FTC_OP_GET_FILE;
  p_cb->obj_type = msg.obj_type;
  if (size_query) {
    // The size alone: one GET, no file.
    send_next_get(p_cb);
    return;
  }
  // The first GET is not sent yet: it waits in p_obx until bta_ftc_ci_open has a file for the
  // data. The flag is set before the call-out so that an abort or close in between waits for the
  // call-in.
  p_cb->cout_active = true;
  bta_fs_co_open(p_cb->p_name, kOpenGetFlags, 0, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
}

extern "C" uint8_t bta_ftc_send_get_req(tBTA_FTC_CB *p_cb) {
  // An abort takes the place of the next GET. The failure code tells the caller that no GET went
  // out.
  if (p_cb->aborting != 0) {
    bta_ftc_send_abort_req(p_cb);
    return BTA_FTC_RSP_LOCAL_FAIL;
  }
  // p_obx holds the headers of the first GET and is null for those that follow, which therefore go
  // out without a packet and simply ask for the next part.
  BT_HDR *p_pkt = p_cb->p_obx;
  p_cb->p_obx = nullptr;  // the OBEX layer takes it in every case
  if (OBX_GetReq(p_cb->obx_handle, true, p_pkt) != OBX_STATUS_OK) return BTA_FTC_RSP_LOCAL_FAIL;
  p_cb->req_pending = true;
  return OBX_RSP_OK;
}

extern "C" void bta_ftc_ci_open(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FS_CI_OPEN_EVT &evt = p_data->open_evt;
  p_cb->cout_active = false;
  // An opened file is kept, so that whatever ends the transfer closes it.
  if (evt.status == BTA_FS_CO_OK && evt.fd >= 0 && p_cb->fd < 0) p_cb->fd = evt.fd;
  if (p_cb->aborting != 0) {
    cout_done_while_aborting(p_cb);
    return;
  }
  if (evt.status == BTA_FS_CO_EIS_BUSY) {
    if (p_cb->obx_oper == FTC_OP_GET_LIST) bta_ftc_sm_execute_internal(BTA_FTC_API_ABORT_EVT, 0);
    return;
  }
  if (evt.status != BTA_FS_CO_OK) {
    complete(evt.status == BTA_FS_CO_EACCES ? BTA_FTC_RSP_NO_PERMISSION : BTA_FTC_RSP_NOT_FOUND);
    return;
  }
  // A name in the call-in replaces the stored one and marks the transfer as already begun, so the
  // next GET response is not searched for a phonebook size or a Length header.
  if (evt.p_file != nullptr) {
    const size_t path_len = p_bta_fs_cfg->max_path_len;
    if (p_cb->p_name == nullptr) p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(path_len + 1)));
    if (p_cb->p_name != nullptr) {
      strncpy(p_cb->p_name, evt.p_file, path_len);
      p_cb->p_name[path_len] = '\0';
    }
    p_cb->first_req_pkt = false;
  } else {
    p_cb->first_req_pkt = true;
  }
  // Starts as a failure so that an open finishing for neither a GET nor a PUT is completed and
  // does not hang.
  uint8_t rsp = BTA_FTC_RSP_LOCAL_FAIL;
  if (p_cb->obx_oper == FTC_OP_PUT_FILE) {
    p_cb->file_size = evt.file_size;
    rsp = bta_ftc_cont_put_file(p_cb, true);
  } else if (p_cb->obx_oper == FTC_OP_GET_FILE) {
    rsp = bta_ftc_send_get_req(p_cb);
  }
  if (rsp != OBX_RSP_OK) complete(rsp);
}

extern "C" void bta_ftc_obx_get_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // The answer is in, so an abort from now on may send its ABORT at once. A response that belongs
  // to no GET is dropped, but its packet still has to be freed.
  p_cb->req_pending = false;
  if (p_cb->obx_oper == FTC_OP_GET_FILE)
    bta_ftc_proc_get_rsp(p_cb, p_data);
  else if (p_cb->obx_oper == FTC_OP_GET_LIST)
    bta_ftc_proc_list_data(p_cb, &p_data->obx_evt);
  else
    free_buf(&p_data->obx_evt.p_pkt);
}

extern "C" void bta_ftc_obx_get_srm_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // While a suspend is being negotiated, parts of the object may still arrive and are processed as
  // usual. In other cases the response is dropped with its packet.
  if (p_cb->timer_oper == FTC_TIMER_OP_SUSPEND)
    bta_ftc_obx_get_rsp(p_cb, p_data);
  else
    free_buf(&p_data->obx_evt.p_pkt);
}

extern "C" void bta_ftc_proc_get_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC_OBX_EVT &evt = p_data->obx_evt;
  const uint8_t rsp = evt.rsp_code;
  if (rsp != OBX_RSP_CONTINUE && rsp != OBX_RSP_OK) {
    complete(rsp);
    free_buf(&evt.p_pkt);
    return;
  }
  if (p_cb->aborting != 0) {
    free_buf(&evt.p_pkt);
    if (rsp == OBX_RSP_CONTINUE)
      bta_ftc_send_abort_req(p_cb);
    else
      complete(abort_code(p_cb));
    return;
  }
  p_cb->final = rsp == OBX_RSP_OK;
  if (p_cb->first_req_pkt) {
    p_cb->first_req_pkt = false;
    if (p_cb->obj_type == BTA_FTC_GET_PB && evt.p_pkt != nullptr) {
      tBTA_FTC_PB_PARAM param;
      if (bta_ftc_proc_pbap_param(&param, evt.p_pkt) != nullptr && param.pb_size_exist) {
        APPL_TRACE_DEBUG("phonebook exist=%d,size=%d", param.pb_size_exist, param.pb_size);
        tBTA_FTC data;
        memset(&data, 0, sizeof(data));
        data.pb = param;
        report(p_cb, BTA_FTC_PHONEBOOK_EVT, &data);
      }
    }
    if (evt.p_pkt == nullptr || !OBX_ReadLengthHdr(evt.p_pkt, &p_cb->file_size)) p_cb->file_size = kSizeUnknown;
  }
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t num_body = evt.p_pkt != nullptr ? OBX_ReadBodyHdr(evt.p_pkt, &p_body, &len, &end) : 0;
  if (num_body != 0 && p_body == nullptr && len != 0) {
    complete(BTA_FTC_RSP_BAD_BODY);
    free_buf(&evt.p_pkt);
    return;
  }
  // A Body or End of Body that does not fit in its answer, final or not and
  // whatever headers come before it, loses part of the object: the GET fails
  // rather than reporting a short file as success.
  if (body_runs_past(evt.p_pkt)) {
    complete(BTA_FTC_RSP_BAD_BODY);
    free_buf(&evt.p_pkt);
    return;
  }
  if (num_body != 0 && len != 0) {
    // The packet is kept until the write call-in: the data lives in it.
    free_buf(&p_cb->p_obx);
    p_cb->p_obx = evt.p_pkt;
    evt.p_pkt = nullptr;
    p_cb->p_data = p_body;
    p_cb->obj_len = len;
    p_cb->cout_active = true;
    tBTA_FTC data;
    memset(&data, 0, sizeof(data));
    data.pb_data.data = p_body;
    data.pb_data.len = len;
    report(p_cb, BTA_FTC_PB_DATA_EVT, &data);
    bta_fs_co_write(p_cb->fd, p_body, len, BTA_FTC_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  const bool ends = num_body != 0 ? end : p_cb->final;
  if (ends) {
    complete(rsp);
    free_buf(&evt.p_pkt);
    return;
  }
  free_buf(&evt.p_pkt);
  send_next_get(p_cb);
}

extern "C" void bta_ftc_ci_write(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // A write call-in outside a GET is ignored, so that it cannot free a packet that belongs to
  // another operation.
  if (p_cb->obx_oper != FTC_OP_GET_FILE) return;
  p_cb->cout_active = false;
  free_buf(&p_cb->p_obx);
  p_cb->p_data = nullptr;
  if (p_cb->aborting != 0) {
    cout_done_while_aborting(p_cb);
    return;
  }
  if (p_data->write_evt.status != BTA_FS_CO_OK) {
    complete(BTA_FTC_RSP_LOCAL_FAIL);
    return;
  }
  report_progress(p_cb, p_cb->obj_len);
  if (p_cb->final) {
    complete(OBX_RSP_OK);
    return;
  }
  // While music plays the GETs of one object go at least 200 ms apart,
  // counted from the previous paced GET.
  struct timespec now;
  bta_ftc_monotonic_now(&now);
  // If the previous GET went at 5.000 s and this write ends at 5.080 s, 120 ms remain and the
  // timer sends the GET. If the write itself took 200 ms or more, the GET goes at once.
  const int32_t wait = pace_wait_ms(now, g_last_pba_get_time);
  if (p_cb->a2dp_playing && wait >= 1) {
    APPL_TRACE_WARNING("ci_write vcard interval is %d", wait);
    p_cb->dl_timer.p_cback = bta_ftc_pb_dl_timer_cback;
    p_cb->dl_timer.param = reinterpret_cast<uintptr_t>(p_cb);
    bta_sys_start_timer(&p_cb->dl_timer, 0, wait);
    return;
  }
  // The time is recorded whether or not music plays, so the pacing is right from the first chunk
  // if playback starts in the middle of a transfer. First GETs and those sent by
  // bta_ftc_continue_dl do not update it.
  g_last_pba_get_time = now;
  send_next_get(p_cb);
}

extern "C" void bta_ftc_ci_write_srm(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  if (p_cb->timer_oper == FTC_TIMER_OP_SUSPEND) bta_ftc_ci_write(p_cb, p_data);
}

extern "C" void bta_ftc_continue_dl(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) {
  if (p_cb->obx_oper != FTC_OP_GET_FILE) {
    APPL_TRACE_DEBUG("OBX_OPER!=FTC_OP_GET_FILE");
    return;
  }
  // Follows the same steps as bta_ftc_ci_write after a good write, but looks at no write status
  // and sends the next GET without pacing. A change to how a chunk is finished has to be made in
  // both.
  p_cb->cout_active = false;
  free_buf(&p_cb->p_obx);
  p_cb->p_data = nullptr;
  if (p_cb->aborting != 0) {
    cout_done_while_aborting(p_cb);
    return;
  }
  report_progress(p_cb, p_cb->obj_len);
  if (p_cb->final)
    complete(OBX_RSP_OK);
  else
    send_next_get(p_cb);
}

extern "C" void bta_ftc_set_A2DP_state(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const uint8_t playing = p_data->api_a2dp.playing;
  APPL_TRACE_WARNING("bat_ftc_set_A2DP_state: is %s playing", playing ? "now" : "NOT");
  // Only the flag changes. A GET already waiting on the pacing timer stays there and sees the new
  // value when the timer expires.
  p_cb->a2dp_playing = playing;
}

extern "C" void bta_ftc_trans_cmpl(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // The file is closed before a failed GET removes it by name, and fd goes back to -1 so that
  // bta_ftc_initialize does not close it a second time.
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  const tBTA_FTC_STATUS status = bta_ftc_convert_obx_to_ftc_status(rsp);
  if (p_cb->obx_oper == FTC_OP_PUT_FILE) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, status);
  } else if (p_cb->obx_oper == FTC_OP_GET_FILE) {
    if (status != BTA_FTC_OK) {
      if (p_cb->p_name != nullptr) bta_fs_co_unlink(p_cb->p_name, p_cb->app_id);
      APPL_TRACE_WARNING("FTC: Get File Operation Aborted or Error [%s], status 0x%02x",
                         p_cb->p_name != nullptr ? p_cb->p_name : "", rsp);
    }
    report_status(p_cb, BTA_FTC_GETFILE_EVT, status);
  }
  // Comes last because the steps above still need obx_oper and p_name. While the completion
  // callback runs, the operation therefore still counts as active.
  ftc_reset_cb(p_cb);
}

// Brings the block back to no operation. It closes no file and leaves cout_active alone; callers
// that may have either outstanding must deal with them themselves.
extern "C" void ftc_reset_cb(tBTA_FTC_CB *p_cb) {
  free_buf(&p_cb->p_obx);
  p_cb->p_data = nullptr;
  free_buf(&p_cb->p_name);
  p_cb->obx_oper = FTC_OP_NONE;
  p_cb->aborting = 0;
  p_cb->int_abort = false;
  p_cb->req_pending = false;
  // A paced GET waits for its own transfer only.
  bta_sys_stop_timer(&p_cb->dl_timer);
}

/* ---- Abort ---- */

extern "C" void bta_ftc_abort(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) {
  if (p_cb->obx_oper == FTC_OP_NONE) return;
  // Set before deciding whether to send. When the ABORT has to wait, the actions for the GET,
  // listing and PUT responses find this value and call bta_ftc_send_abort_req in place of their
  // next request.
  p_cb->aborting = FTC_ABORT_REQ_NOT_SENT;
  // An answer is owed to a later request: the ABORT goes when it comes.
  if (p_cb->req_pending && !p_cb->first_req_pkt) return;
  bta_ftc_send_abort_req(p_cb);
}

extern "C" void bta_ftc_send_abort_req(tBTA_FTC_CB *p_cb) {
  // Sends at most one ABORT per transfer: after the first call the value is REQ_SENT, and further
  // calls return without effect.
  if (p_cb->aborting != FTC_ABORT_REQ_NOT_SENT) return;
  p_cb->aborting = FTC_ABORT_REQ_SENT;
  // A paced GET still waiting would complete the transfer before the ABORT
  // is answered.
  bta_sys_stop_timer(&p_cb->dl_timer);
  OBX_AbortReq(p_cb->obx_handle, nullptr);
  start_rsp_timer(p_cb, FTC_TIMER_OP_ABORT, p_bta_ft_cfg->abort_tout);
}

extern "C" void bta_ftc_obx_abort_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  bta_sys_stop_timer(&p_cb->rsp_timer);
  free_buf(&p_data->obx_evt.p_pkt);
  if (p_cb->obx_oper == FTC_OP_NONE) return;
  // While a read or write is outstanding, the file code works directly on the memory of p_obx, and
  // completing would free it. The answer is only noted, and the call-in completes the transfer
  // through cout_done_while_aborting.
  if (!p_cb->cout_active)
    complete(abort_code(p_cb));
  else
    p_cb->aborting |= FTC_ABORT_RSP_RCVD;
}

/* ---- Close, time-outs ---- */

extern "C" void bta_ftc_stop_client(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  if (p_cb->sdp_pending) return;  // the search's result closes
  // The suspend field exists only in the close request, so the event is checked before the union
  // is read. Other events that lead here, or a null message, mean a plain disconnect.
  const bool suspend = p_data != nullptr && p_data->hdr.event == BTA_FTC_API_CLOSE_EVT && p_data->api_close.suspend;
  if (suspend) {
    p_cb->suspended = true;
    OBX_SessionReq(p_cb->obx_handle, OBX_SESS_OP_SUSPEND, 0);
    p_cb->state = BTA_FTC_SUSPENDING_ST;
    start_rsp_timer(p_cb, FTC_TIMER_OP_SUSPEND, p_bta_ft_cfg->suspend_tout);
    return;
  }
  session_closed(p_cb);
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  // If the peer never answers the disconnect, the timer's expiry still brings the closing to an
  // end.
  start_rsp_timer(p_cb, FTC_TIMER_OP_STOP, p_bta_ft_cfg->stop_tout);
}

extern "C" void bta_ftc_close(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  free_obx_pkt(p_data);
  // Closing waits for an outstanding search or file call-out, since both still use buffers of this
  // control block. Their own result events have to lead on to the close.
  if (p_cb->sdp_pending || p_cb->cout_active) return;
  bta_ftc_sm_execute_internal(BTA_FTC_CLOSE_CMPL_EVT, 0);
}

extern "C" void bta_ftc_open_fail(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  APPL_TRACE_DEBUG("bta_ftc_open_fail");
  // The link went before a session answered (a refused connect, or a
  // channel the peer would not open): that is no session, not a normal close.
  if (p_cb->close_status == BTA_FTC_CLOSE_NORMAL) p_cb->close_status = BTA_FTC_CLOSE_NO_SESSION;
  bta_ftc_close(p_cb, p_data);
}

extern "C" void bta_ftc_close_complete(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // A file a late open call-in brings is taken, so that it is closed here.
  if (p_data != nullptr && p_data->hdr.event == BTA_FTC_CI_OPEN_EVT && p_data->open_evt.status == BTA_FS_CO_OK &&
      p_data->open_evt.fd >= 0 && p_cb->fd < 0)
    p_cb->fd = p_data->open_evt.fd;
  const uint8_t reason = p_cb->close_status;
  // ftc_reset_cb does not clear this flag, and a flag left set would hold up the close of the next
  // session.
  p_cb->cout_active = false;
  bta_ftc_initialize(p_cb, p_data);
  bta_sys_conn_close(BTA_ID_PBC, p_cb->app_id, p_cb->bd_addr);
  session_closed(p_cb);
  report_status(p_cb, BTA_FTC_CLOSE_EVT, reason);
}

extern "C" void bta_ftc_initialize(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) {
  bta_sys_stop_timer(&p_cb->rsp_timer);
  // A file still open here means that the transfer was cut off before bta_ftc_trans_cmpl ran. A
  // partly fetched file is deleted, except after a suspend, when a resumed session goes on writing
  // to it.
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    if (p_cb->obx_oper == FTC_OP_GET_FILE && !p_cb->suspended && p_cb->p_name != nullptr) {
      bta_fs_co_unlink(p_cb->p_name, p_cb->app_id);
      APPL_TRACE_WARNING("FTC: Remove ABORTED Get File Operation [%s], status 0x%02x", p_cb->p_name, 0);
    }
  }
  ftc_reset_cb(p_cb);
  p_cb->sdp_service = 0;
  p_cb->sdp_pending = false;
  p_cb->suspended = false;
  p_cb->p_sess_info = nullptr;
  // A disable request only sets a flag, and the record, UUID and enabled state are taken down
  // here, once transfer and session are cleared. The completion event is raised last, when nothing
  // is left to undo.
  if (p_cb->disabling) {
    if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
    p_cb->sdp_handle = 0;
    bta_sys_remove_uuid(kUuidPbapPce);
    p_cb->is_enabled = false;
    p_cb->disabling = false;
    bta_ftc_sm_execute_internal(BTA_FTC_DISABLE_CMPL_EVT, 0);
  }
}

extern "C" void bta_ftc_set_disable(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *) { p_cb->disabling = true; }

extern "C" void bta_ftc_rsp_timeout(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // Takes back a SUSPEND value, so that the SRM variants stop letting responses and write call-ins
  // through after the time-out.
  p_cb->timer_oper = FTC_TIMER_OP_STOP;
  p_cb->cout_active = false;
  bta_ftc_initialize(p_cb, p_data);
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
}

extern "C" void bta_ftc_obx_timeout(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  free_obx_pkt(p_data);
  // With no operation and no abort running there is nothing the time-out could belong to, and the
  // session stays open.
  if (p_cb->obx_oper == FTC_OP_NONE && p_cb->aborting == 0) return;
  // The transfer ends as aborted (its one completion event), then the
  // session goes.
  if (p_cb->state == BTA_FTC_CONN_ST && p_cb->obx_oper != FTC_OP_NONE) complete(BTA_FTC_RSP_ABORTED);
  // Stored ahead of the close event, because the close report reads its reason from here.
  p_cb->close_status = BTA_FTC_CLOSE_OBX_TIMEOUT;
  start_rsp_timer(p_cb, FTC_TIMER_OP_STOP, p_bta_ft_cfg->stop_tout);
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  bta_ftc_sm_execute_internal(BTA_FTC_OBX_CLOSE_EVT, BTA_FTC_RSP_ABORTED);
}

// An event that is of no use in the current state still owns its packet, which would leak if the
// event were just skipped.
extern "C" void bta_ftc_ignore_obx(tBTA_FTC_CB *, tBTA_FTC_DATA *p_data) { free_obx_pkt(p_data); }

/* ---- Listings ---- */

extern "C" void bta_ftc_listdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  if (p_cb->obx_oper != FTC_OP_NONE) {
    list_event(nullptr, nullptr, 0, 1, BTA_FTC_FAIL);
    return;
  }
  bta_ftc_get_listing(p_cb, p_data->api_list.p_dir, p_data->api_list.p_param);
}

extern "C" void bta_ftc_get_listing(tBTA_FTC_CB *p_cb, const char *p_name, const tBTA_FTC_LST_PARAM *p_param) {
  BT_HDR *p_pkt = nullptr;
  // A null name sends a GET without any headers. An empty name or "." sends the type but no Name
  // header, which asks for the current folder.
  if (p_name != nullptr) {
    p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_PKT_SIZE);
    if (p_pkt == nullptr) {
      list_event(nullptr, nullptr, 0, 1, BTA_FTC_FAIL);
      return;
    }
    p_cb->first_req_pkt = true;
    const bool pbap = p_cb->sdp_service == kUuidPbapPse;
    bool ok = OBX_AddTypeHdr(p_pkt, pbap ? "x-bt/vcard-listing" : "x-obex/folder-listing");
    if (ok && p_name[0] != '\0' && strcmp(p_name, ".") != 0) ok = add_name(p_pkt, p_name);
    if (ok && pbap && p_param != nullptr) {
      uint8_t params[300];
      const uint16_t len = bta_ftc_write_list_params(params, sizeof(params), p_param);
      if (len != 0) ok = OBX_AddByteStrHdr(p_pkt, OBX_HI_APP_PARMS, params, len);
    }
    if (!ok) {
      GKI_freebuf(p_pkt);
      list_event(nullptr, nullptr, 0, 1, BTA_FTC_FAIL);
      return;
    }
  }
  // The packet now belongs to the OBEX layer, so the failure path does not free it. obx_oper is
  // set only after a successful send, which leaves the client idle and ready for another request
  // if this one fails.
  if (OBX_GetReq(p_cb->obx_handle, true, p_pkt) != OBX_STATUS_OK) {
    list_event(nullptr, nullptr, 0, 1, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = true;
  p_cb->obx_oper = FTC_OP_GET_LIST;
}

extern "C" void bta_ftc_listing_err(BT_HDR **pp_pkt, tBTA_FTC_STATUS status) {
  // The reset is limited to a running listing, so that an error cannot wipe out another operation.
  // It comes before the report, so the receiver finds the client idle.
  if (bta_ftc_cb.obx_oper == FTC_OP_GET_LIST) ftc_reset_cb(&bta_ftc_cb);
  free_buf(pp_pkt);
  list_event(nullptr, nullptr, 0, 1, status);
}

extern "C" void bta_ftc_proc_list_data(tBTA_FTC_CB *p_cb, tBTA_FTC_OBX_EVT *p_evt) {
  const uint8_t rsp = p_evt->rsp_code;
  if (rsp != OBX_RSP_CONTINUE && rsp != OBX_RSP_OK) {
    bta_ftc_listing_err(&p_evt->p_pkt, bta_ftc_convert_obx_to_ftc_status(rsp));
    return;
  }
  tBTA_FTC_PB_PARAM param;
  tBTA_FTC_PB_PARAM *p_param = nullptr;
  // The flag is saved and cleared at once, as later responses must not be taken for the first:
  // only the first may carry the PBAP parameters, and only the first may come without a body.
  const bool first = p_cb->first_req_pkt;
  p_cb->first_req_pkt = false;
  if (first && p_cb->sdp_service == kUuidPbapPse && p_evt->p_pkt != nullptr)
    p_param = bta_ftc_proc_pbap_param(&param, p_evt->p_pkt);
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  const uint8_t num_body = p_evt->p_pkt != nullptr ? OBX_ReadBodyHdr(p_evt->p_pkt, &p_body, &len, &end) : 0;
  // An empty body is passed on when it carries the end mark, so an empty folder gives a proper
  // final event. A response without a usable body is accepted only as a first CONTINUE; after
  // that, or with OK, the listing ends in an error.
  if (num_body != 0 && (len != 0 || end)) {
    list_event(p_param, p_body, len, rsp == OBX_RSP_OK, BTA_FTC_OK);
  } else if (!(first && rsp == OBX_RSP_CONTINUE)) {
    bta_ftc_listing_err(&p_evt->p_pkt, 0x24);
    return;
  }
  free_buf(&p_evt->p_pkt);
  if (rsp == OBX_RSP_CONTINUE) {
    if (p_cb->aborting != 0) {
      // The ABORT replaces the GET for the next part; the listing stays active until the ABORT is
      // answered.
      bta_ftc_send_abort_req(p_cb);
    } else if (OBX_GetReq(p_cb->obx_handle, true, nullptr) == OBX_STATUS_OK) {
      p_cb->req_pending = true;
    } else {
      bta_ftc_listing_err(&p_evt->p_pkt, BTA_FTC_FAIL);
    }
    return;
  }
  ftc_reset_cb(p_cb);
}

/* ---- Put ---- */

extern "C" void bta_ftc_init_putfile(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const char *p_path = p_data->api_put.p_name;
  if (p_cb->obx_oper != FTC_OP_NONE) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  if (p_cb->sdp_service == kUuidPbapPse) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_NO_PERMISSION);
    return;
  }
  // Set before the file is checked, because bta_ftc_trans_cmpl chooses the event to report by this
  // value; without it the failures below would be reported to nobody.
  p_cb->obx_oper = FTC_OP_PUT_FILE;
  uint8_t is_dir = 0;
  const tBTA_FS_CO_STATUS st = bta_fs_co_access(p_path, BTA_FS_ACC_READ, &is_dir, p_cb->app_id);
  if (is_dir || st == BTA_FS_CO_EACCES) {
    complete(BTA_FTC_RSP_NO_PERMISSION);
    return;
  }
  if (st != BTA_FS_CO_OK) {
    complete(BTA_FTC_RSP_NOT_FOUND);
    return;
  }
  const size_t len = strlen(p_path);
  free_buf(&p_cb->p_name);
  p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
  if (p_cb->p_name == nullptr) {
    complete(BTA_FTC_RSP_LOCAL_FAIL);
    return;
  }
  memcpy(p_cb->p_name, p_path, len + 1);
  // Opening leads to bta_ftc_ci_open, which learns the file size and sends the first PUT through
  // bta_ftc_cont_put_file.
  p_cb->cout_active = true;
  bta_fs_co_open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
}

extern "C" uint8_t bta_ftc_cont_put_file(tBTA_FTC_CB *p_cb, bool first_pkt) {
  if (p_cb->aborting != 0) {
    bta_ftc_send_abort_req(p_cb);
    // Returns OK although nothing was put, because the ABORT answer completes the transfer. A
    // failure code would make the caller complete it early.
    return OBX_RSP_OK;
  }
  free_buf(&p_cb->p_obx);
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_obx == nullptr) return BTA_FTC_RSP_LOCAL_FAIL;
  if (first_pkt) {
    // Name (the part after the last separator) and Length, no body.
    const char *p_sep = p_cb->p_name != nullptr ? strrchr(p_cb->p_name, p_bta_fs_cfg->path_separator) : nullptr;
    // With '/' as separator, "/sdcard/a.vcf" gives "a.vcf". A path without a separator, or one
    // ending in it, gives no file name and the PUT fails before anything is sent.
    const char *p_file = p_sep != nullptr ? p_sep + 1 : nullptr;
    if (p_file == nullptr || *p_file == '\0' || !add_name(p_cb->p_obx, p_file)) {
      free_buf(&p_cb->p_obx);
      return BTA_FTC_RSP_LOCAL_FAIL;
    }
    if (p_cb->file_size != kSizeUnknown) OBX_AddLengthHdr(p_cb->p_obx, p_cb->file_size);
    BT_HDR *p_pkt = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    // Sent as not final, so the peer answers CONTINUE, and bta_ftc_obx_put_rsp then calls this
    // function again for the first piece of body.
    if (OBX_PutReq(p_cb->obx_handle, false, p_pkt) != OBX_STATUS_OK) return BTA_FTC_RSP_LOCAL_FAIL;
    p_cb->req_pending = true;
    return OBX_RSP_OK;
  }
  uint16_t room = 0;
  // The file is read straight into the body area of the packet, so p_obx must stay allocated until
  // the read call-in. room is the most that fits and is kept to check the call-in's count.
  p_cb->p_data = OBX_AddBodyStart(p_cb->p_obx, &room);
  if (p_cb->p_data == nullptr || room == 0) {
    free_buf(&p_cb->p_obx);
    return BTA_FTC_RSP_LOCAL_FAIL;
  }
  p_cb->body_room = room;
  p_cb->obj_len = 0;
  p_cb->cout_active = true;
  bta_fs_co_read(p_cb->fd, p_cb->p_data + p_cb->obj_len, p_cb->body_room, BTA_FTC_CI_READ_EVT, 0, p_cb->app_id);
  return OBX_RSP_OK;
}

extern "C" void bta_ftc_ci_read(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FS_CI_READ_EVT &evt = p_data->read_evt;
  if (p_cb->obx_oper != FTC_OP_PUT_FILE) return;
  p_cb->cout_active = false;
  if (p_cb->aborting != 0) {
    cout_done_while_aborting(p_cb);
    return;
  }
  if (evt.status != BTA_FS_CO_OK && evt.status != BTA_FS_CO_EOF) {
    // A local read error goes through the abort path, so that the peer learns the object is
    // incomplete; int_abort keeps the reason apart from a user's abort.
    p_cb->int_abort = true;
    bta_ftc_sm_execute_internal(BTA_FTC_API_ABORT_EVT, 0);
    return;
  }
  const bool final = evt.status == BTA_FS_CO_EOF;
  // The count is held to the space offered: with room for 1000 bytes, a reported 1200 counts as
  // 1000. End of file may come with data, so the last chunk and the final mark travel together.
  const uint16_t num = evt.num_read <= p_cb->body_room ? evt.num_read : p_cb->body_room;
  BT_HDR *p_pkt = p_cb->p_obx;
  // Cleared before sending because the packet passes to the OBEX layer; a later reset would
  // otherwise free a packet in use.
  p_cb->p_obx = nullptr;
  bool ok = p_pkt != nullptr && OBX_AddBodyEnd(p_pkt, p_cb->p_data, num, final);
  p_cb->p_data = nullptr;
  if (!ok) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  } else {
    ok = OBX_PutReq(p_cb->obx_handle, final, p_pkt) == OBX_STATUS_OK;
  }
  if (ok) p_cb->req_pending = true;
  report_progress(p_cb, num);
  if (!ok) complete(BTA_FTC_RSP_LOCAL_FAIL);
}

extern "C" void bta_ftc_obx_put_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  p_cb->req_pending = false;
  // With the first answer in, a later abort has to wait for the answer to a pending PUT and no
  // longer goes out at once.
  p_cb->first_req_pkt = false;
  free_buf(&p_data->obx_evt.p_pkt);
  if (p_cb->obx_oper == FTC_OP_PUT_FILE) {
    if (rsp == OBX_RSP_CONTINUE) {
      const uint8_t next = bta_ftc_cont_put_file(p_cb, false);
      if (next != OBX_RSP_OK) complete(next);
    } else {
      complete(rsp);
    }
  } else if (p_cb->obx_oper == FTC_OP_DELETE) {
    const tBTA_FTC_STATUS status = bta_ftc_convert_obx_to_ftc_status(rsp);
    // A delete is also sent as a PUT, so its answer arrives here. It has no file to close, so it
    // is reset and reported directly and not through bta_ftc_trans_cmpl.
    ftc_reset_cb(p_cb);
    report_status(p_cb, BTA_FTC_REMOVE_EVT, status);
  }
}

/* ---- Folders and file operations ---- */

extern "C" void bta_ftc_chdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_API_CHDIR &msg = p_data->api_chdir;
  if (p_cb->obx_oper != FTC_OP_NONE || (!is_browsing(p_cb) && p_cb->sdp_service != kUuidPbapPse)) {
    report_status(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  BT_HDR *p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_PKT_SIZE);
  // A flag of 1 means the parent folder, and that request carries no Name header. Other values
  // enter the named folder, which has to exist already.
  uint8_t flags = kSetPathUpNoCreate;
  bool ok = p_pkt != nullptr;
  if (ok && msg.flag != 1) {
    flags = kSetPathNoCreate;
    ok = add_name(p_pkt, msg.p_dir);
  }
  if (!ok) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    report_status(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  if (OBX_SetPathReq(p_cb->obx_handle, flags, p_pkt) != OBX_STATUS_OK) {
    report_status(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = true;
  p_cb->obx_oper = FTC_OP_CHDIR;
}

namespace {

// A make-folder or delete: an empty name is not found, a running operation
// makes it busy; else the request goes with the Name header.
void send_named_req(tBTA_FTC_CB *p_cb, tBTA_FTC_EVT event, const char *p_name, uint8_t oper,
                    obx_status_t (*p_send)(obx_handle_t, BT_HDR *)) {
  // The name is checked before the busy state, so an empty name gives NOT_FOUND even while an
  // operation runs.
  if (p_name == nullptr || p_name[0] == '\0') {
    report_status(p_cb, event, BTA_FTC_NOT_FOUND);
    return;
  }
  if (p_cb->obx_oper != FTC_OP_NONE) {
    report_status(p_cb, event, BTA_FTC_BUSY);
    return;
  }
  BT_HDR *p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_PKT_SIZE);
  if (p_pkt == nullptr || !add_name(p_pkt, p_name)) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  if (p_send(p_cb->obx_handle, p_pkt) != OBX_STATUS_OK) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  // The operation is recorded only once the request has gone, so each failure above leaves the
  // control block as it was.
  p_cb->req_pending = true;
  p_cb->obx_oper = oper;
}

}  // namespace

extern "C" void bta_ftc_mkdir(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // The lambda captures nothing, as it must to convert to the plain function pointer. Make-folder
  // is a SETPATH with the creating flag, so its answer comes to bta_ftc_obx_setpath_rsp.
  send_named_req(p_cb, BTA_FTC_MKDIR_EVT, p_data->api_name.p_name, FTC_OP_MKDIR,
                 [](obx_handle_t handle, BT_HDR *p_pkt) { return OBX_SetPathReq(handle, kSetPathCreate, p_pkt); });
}

extern "C" void bta_ftc_remove(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  // A final PUT without body deletes.
  send_named_req(p_cb, BTA_FTC_REMOVE_EVT, p_data->api_name.p_name, FTC_OP_DELETE,
                 [](obx_handle_t handle, BT_HDR *p_pkt) { return OBX_PutReq(handle, true, p_pkt); });
}

extern "C" void bta_ftc_obx_setpath_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_STATUS status = p_data->obx_evt.rsp_code == OBX_RSP_OK ? BTA_FTC_OK : BTA_FTC_FAIL;
  free_buf(&p_data->obx_evt.p_pkt);
  // Saved because the reset clears it, and it alone tells a make-folder from a change of folder,
  // which share this response. The reset has to come before auto_list, which sends nothing while
  // an operation is set.
  const uint8_t oper = p_cb->obx_oper;
  ftc_reset_cb(p_cb);
  report_status(p_cb, oper == FTC_OP_MKDIR ? BTA_FTC_MKDIR_EVT : BTA_FTC_CHDIR_EVT, status);
  if (status == BTA_FTC_OK) auto_list(p_cb);
}

extern "C" void bta_ftc_api_action(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_API_ACTION &msg = p_data->api_action;
  // Relies on the events and the OBEX action codes running in the same order: action 0 reports as
  // COPY_EVT and action 1 as the event after it. A code out of range is reported as a failed copy.
  const tBTA_FTC_EVT event = static_cast<tBTA_FTC_EVT>(BTA_FTC_COPY_EVT + (msg.action <= OBX_ACT_PERMISSION ? msg.action : 0));
  if (p_cb->obx_oper != FTC_OP_NONE || msg.action > OBX_ACT_PERMISSION) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  BT_HDR *p_pkt = OBX_HdrInit(p_cb->obx_handle, BTA_FTC_PKT_SIZE);
  bool ok = p_pkt != nullptr && add_name(p_pkt, msg.p_src);
  if (ok) {
    if (msg.action == OBX_ACT_PERMISSION)
      ok = OBX_AddPermissionHdr(p_pkt, msg.permission[0], msg.permission[1], msg.permission[2]);
    else
      ok = OBX_AddUtf8DestNameHdr(p_pkt, msg.p_dest);
  }
  if (!ok) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  if (OBX_ActionReq(p_cb->obx_handle, msg.action, p_pkt) != OBX_STATUS_OK) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = true;
  // Uses the same offset as the event above, so the operation numbers must also follow the action
  // codes. bta_ftc_obx_action_rsp works back from this value.
  p_cb->obx_oper = static_cast<uint8_t>(FTC_OP_COPY + msg.action);
}

extern "C" void bta_ftc_obx_action_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FTC_STATUS status = p_data->obx_evt.rsp_code == OBX_RSP_OK ? BTA_FTC_OK : BTA_FTC_FAIL;
  free_buf(&p_data->obx_evt.p_pkt);
  const uint8_t oper = p_cb->obx_oper;
  if (oper < FTC_OP_COPY || oper > FTC_OP_PERMISSION) return;
  ftc_reset_cb(p_cb);
  // Turns the operation back into its event, which holds as long as BTA_FTC_COPY_EVT equals
  // FTC_OP_COPY plus 7. Renumbering either list means changing this constant.
  report_status(p_cb, static_cast<tBTA_FTC_EVT>(oper + 7), status);
  // A permission change leaves the folder's entries in place, so only the other actions fetch a
  // new listing.
  if (status == BTA_FTC_OK && oper != FTC_OP_PERMISSION) auto_list(p_cb);
}

/* ---- Authentication ---- */

extern "C" void bta_ftc_obx_password(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  uint8_t option = 0;
  BT_HDR *p_pkt = p_data->obx_evt.p_pkt;
  if (p_pkt != nullptr)
    OBX_ReadChallenge(p_pkt, &data.auth.realm_charset, &data.auth.p_realm, &data.auth.realm_len, &option);
  // Bit 0 of the challenge options asks for a user id as well as a password. Without a packet the
  // event goes out with everything zero. The packet is freed only after the report, so realm text
  // that lies in it can be read during the callback.
  data.auth.userid_required = option & 0x01;
  report(p_cb, BTA_FTC_AUTH_EVT, &data);
  free_buf(&p_data->obx_evt.p_pkt);
}

extern "C" void bta_ftc_send_authrsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC_API_AUTHRSP &msg = p_data->auth_rsp;
  // A length of 0 is passed as a null pointer, so that an absent password or user id is not
  // mistaken for an empty one.
  OBX_AuthResponse(p_cb->obx_handle, msg.key_len != 0 ? msg.password : nullptr, msg.key_len,
                   msg.userid_len != 0 ? msg.userid : nullptr, msg.userid_len, false);
  // The password goes no further than the OBEX layer.
  memset(msg.password, 0, sizeof(msg.password));
}

/* ---- Reliable sessions ---- */

extern "C" void bta_ftc_ci_resume(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  const tBTA_FS_CI_RESUME_EVT &evt = p_data->resume_evt;
  if (evt.status != BTA_FS_CO_OK || evt.p_sess_info == nullptr) {
    close_no_session(p_cb);
    return;
  }
  uint16_t psm = p_cb->psm;
  // Channel 0 makes this an L2CAP session. The PSM goes in from the search result and may come
  // back changed, and the security record below uses the returned value.
  if (OBX_AllocSession(reinterpret_cast<const obx_sess_info_t *>(evt.p_sess_info), 0, &psm, bta_ftc_obx_cback,
                       &p_cb->obx_handle) != OBX_STATUS_OK) {
    close_no_session(p_cb);
    return;
  }
  set_security(p_cb, 0, psm);
  if (OBX_ResumeSession(p_cb->bd_addr, evt.ssn, evt.offset, p_cb->obx_handle) != OBX_STATUS_OK)
    close_no_session(p_cb);
}

extern "C" void bta_ftc_suspended(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC_OBX_EVT &evt = p_data->obx_evt;
  uint8_t ssn = evt.param.sess.ssn;
  if (p_cb->obx_oper != FTC_OP_GET_FILE && p_cb->obx_oper != FTC_OP_PUT_FILE && p_cb->obx_oper != FTC_OP_GET_LIST) {
    // An operation that cannot be resumed is dropped, and the session number steps back by one: 5
    // becomes 4, and 0 wraps to 255 in eight bits.
    ssn = static_cast<uint8_t>(ssn - 1);
    p_cb->obx_oper = FTC_OP_NONE;
  }
  p_cb->suspended = true;
  if (evt.param.sess.p_sess_info != nullptr) {
    p_cb->sess_info = *evt.param.sess.p_sess_info;
    p_cb->p_sess_info = reinterpret_cast<uint8_t *>(&p_cb->sess_info);
  }
  // Local copies, because the call-out takes the addresses of both values; whatever it writes
  // there is not used afterwards.
  uint32_t timeout = evt.param.sess.timeout;
  uint32_t offset = evt.param.sess.obj_offset;
  bta_fs_co_suspend(p_cb->bd_addr, p_cb->p_sess_info, ssn, &timeout, &offset, 0, p_cb->app_id);
  free_buf(&evt.p_pkt);
}

extern "C" void bta_ftc_obx_sess_rsp(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  tBTA_FTC_OBX_EVT &evt = p_data->obx_evt;
  // Only the answer to a suspend is passed on to be stored, with its session number unchanged.
  // Other session answers just have their packet freed.
  if (evt.obx_event == OBX_SESSION_RSP_EVT && evt.param.sess.sess_op == OBX_SESS_OP_SUSPEND) {
    if (evt.param.sess.p_sess_info != nullptr) {
      p_cb->sess_info = *evt.param.sess.p_sess_info;
      p_cb->p_sess_info = reinterpret_cast<uint8_t *>(&p_cb->sess_info);
    }
    uint32_t timeout = evt.param.sess.timeout;
    uint32_t offset = evt.param.sess.obj_offset;
    bta_fs_co_suspend(p_cb->bd_addr, p_cb->p_sess_info, evt.param.sess.ssn, &timeout, &offset, 0, p_cb->app_id);
  }
  free_buf(&evt.p_pkt);
}

/* ---- Imaging hooks: none in this system ---- */

extern "C" void bta_ftc_bic_put(tBTA_FTC_CB *, tBTA_FTC_DATA *) {}
extern "C" void bta_ftc_bic_abort(tBTA_FTC_CB *, tBTA_FTC_DATA *) {}
