// The file transfer server's state machine, its OBEX server callback, the
// system manager's entry and the user's calls.
#include <string.h>

#include <algorithm>
#include <array>

#include "bta_fts_int.h"
#include "bte_trace.h"
#include "bta_sys_int.h"
#include "gki.h"

// Turns OBEX server callbacks and the user's calls into messages and runs them through a
// table-driven state machine over this single control block. A call or callback allocates a GKI
// message, fills it and sends it to the system manager, which hands it to bta_fts_hdl_event. From
// there bta_fts_sm_execute looks up the cell for the current state and event, stores the next
// state and runs the action. OBEX packets travel in the messages by pointer, so ownership moves
// along with the event. An enable leaves the machine idle; the later session event is what moves
// it to listening.
tBTA_FTS_CB bta_fts_cb;

namespace {

tBTA_FTS_CFG bta_fts_cfg = {
    0,  // realm character set
    0,  // user id required
    0,  // session option
    0,  // start option 1
    1,  // over L2CAP
    1,  // start option 2
};

// Values index kActions, so both lists must keep the same order. IGNORE has to stay last: it gives
// that array its size and has no function behind it.
enum Action : uint8_t {
  API_DISABLE,
  API_AUTHRSP,
  API_ACCESSRSP,
  API_CLOSE,
  CI_WRITE,
  CI_READ,
  CI_OPEN,
  CI_DIRENTRY,
  OBX_CONNECT,
  OBX_DISC,
  OBX_CLOSE,
  OBX_ABORT,
  OBX_PASSWORD,
  OBX_PUT,
  OBX_GET,
  OBX_SETPATH,
  OBX_ACTION,
  APPL_TOUT,
  CONN_ERR_RSP,
  DISC_ERR_RSP,
  GASP_ERR_RSP,
  CLOSE_COMPLETE,
  DISABLE_CMPL,
  SESSION_REQ,
  CI_RESUME,
  API_ENABLE,
  IGNORE,
};

constexpr std::array<tBTA_FTS_ACTION, IGNORE> kActions = {
    bta_fts_api_disable,  bta_fts_api_authrsp,  bta_fts_api_accessrsp,  bta_fts_api_close,    bta_fts_ci_write,
    bta_fts_ci_read,      bta_fts_ci_open,      bta_fts_ci_direntry,    bta_fts_obx_connect,  bta_fts_obx_disc,
    bta_fts_obx_close,    bta_fts_obx_abort,    bta_fts_obx_password,   bta_fts_obx_put,      bta_fts_obx_get,
    bta_fts_obx_setpath,  bta_fts_obx_action,   bta_fts_appl_tout,      bta_fts_conn_err_rsp, bta_fts_disc_err_rsp,
    bta_fts_gasp_err_rsp, bta_fts_close_complete, bta_fts_disable_cmpl, bta_fts_session_req,  bta_fts_ci_resume,
    bta_fts_api_enable,
};

// One table entry, action first: {API_CLOSE, X} runs bta_fts_api_close and moves to closing. Both
// fields are plain bytes, so a swapped pair would compile unnoticed.
struct Cell {
  uint8_t action;
  uint8_t next;
};

constexpr uint8_t I = BTA_FTS_IDLE_ST, L = BTA_FTS_LISTEN_ST, W = BTA_FTS_W4_AUTH_ST, C = BTA_FTS_CONN_ST,
                  X = BTA_FTS_CLOSING_ST;

// One row per event (in event order), one cell per state: (action, next state).
// A cell with IGNORE keeps the state it names (its own).
constexpr Cell kTable[BTA_FTS_NUM_SM_EVTS + 1][BTA_FTS_NUM_STATES] = {
    //                 idle                listen               w4_auth              connected             closing
    /* API_DISABLE  */ {{IGNORE, I},       {API_DISABLE, L},    {API_DISABLE, W},    {API_DISABLE, C},     {API_DISABLE, X}},
    /* API_AUTHRSP  */ {{IGNORE, I},       {IGNORE, L},         {API_AUTHRSP, L},    {IGNORE, C},          {IGNORE, X}},
    /* API_ACCESSRSP*/ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {API_ACCESSRSP, C},   {IGNORE, X}},
    /* API_CLOSE    */ {{IGNORE, I},       {API_CLOSE, L},      {API_CLOSE, X},      {API_CLOSE, X},       {IGNORE, X}},
    /* CI_WRITE     */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {CI_WRITE, C},        {CLOSE_COMPLETE, L}},
    /* CI_READ      */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {CI_READ, C},         {CLOSE_COMPLETE, L}},
    /* CI_OPEN      */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {CI_OPEN, C},         {CLOSE_COMPLETE, L}},
    /* CI_DIRENTRY  */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {CI_DIRENTRY, C},     {CLOSE_COMPLETE, L}},
    /* OBX_CONN     */ {{IGNORE, I},       {OBX_CONNECT, C},    {CONN_ERR_RSP, W},   {SESSION_REQ, C},     {SESSION_REQ, X}},
    /* OBX_DISC     */ {{IGNORE, I},       {IGNORE, L},         {OBX_DISC, W},       {OBX_DISC, X},        {IGNORE, X}},
    /* OBX_ABORT    */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {OBX_ABORT, C},       {OBX_ABORT, X}},
    /* OBX_PASSWORD */ {{IGNORE, I},       {OBX_PASSWORD, W},   {IGNORE, W},         {IGNORE, W},          {IGNORE, X}},
    /* OBX_CLOSE    */ {{IGNORE, I},       {IGNORE, L},         {OBX_CLOSE, X},      {OBX_CLOSE, X},       {OBX_CLOSE, X}},
    /* OBX_PUT      */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {OBX_PUT, C},         {IGNORE, X}},
    /* OBX_GET      */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {OBX_GET, C},         {IGNORE, X}},
    /* OBX_SETPATH  */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {OBX_SETPATH, C},     {IGNORE, X}},
    /* CI_SESSION   */ {{CI_RESUME, L},    {IGNORE, L},         {IGNORE, W},         {IGNORE, C},          {IGNORE, X}},
    /* OBX_ACTION   */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {OBX_ACTION, C},      {IGNORE, X}},
    /* APPL_TOUT    */ {{IGNORE, I},       {IGNORE, L},         {APPL_TOUT, W},      {APPL_TOUT, L},       {IGNORE, X}},
    /* DISC_ERR     */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {IGNORE, C},          {DISC_ERR_RSP, C}},
    /* GASP_ERR     */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {GASP_ERR_RSP, C},    {GASP_ERR_RSP, X}},
    /* CLOSE_CMPL   */ {{IGNORE, I},       {IGNORE, L},         {IGNORE, W},         {IGNORE, C},          {CLOSE_COMPLETE, L}},
    /* DISABLE_CMPL */ {{IGNORE, I},       {DISABLE_CMPL, I},   {DISABLE_CMPL, I},   {DISABLE_CMPL, I},    {DISABLE_CMPL, I}},
    /* API_ENABLE   */ {{API_ENABLE, I},   {IGNORE, L},         {IGNORE, W},         {IGNORE, C},          {IGNORE, X}},
};

// The OBEX events that carry a packet the machine must free when no action takes it.
bool carries_obx_packet(uint16_t event) { return event >= BTA_FTS_OBX_CONN_EVT && event <= BTA_FTS_OBX_SETPATH_EVT; }

}  // namespace

tBTA_FTS_CFG *p_bta_fts_cfg = &bta_fts_cfg;

const tBTA_SYS_MODULE_REC bta_fts_reg = {bta_fts_hdl_event, BTA_FtsDisable};

void bta_fts_discard_data(uint16_t event, tBTA_FTS_DATA *p_data) {
  // The event is tested before p_pkt is read, because other messages are shorter. The one from
  // BTA_FtsClose is a bare BT_HDR, and reading p_pkt there would run past its buffer.
  if (carries_obx_packet(event) && p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    // Cleared so that a second discard of the same message cannot free the packet again.
    p_data->obx_evt.p_pkt = nullptr;
  }
}

bool bta_fts_sm_cell(uint8_t state, uint16_t event, uint8_t *p_next, tBTA_FTS_ACTION *p_action) {
  const uint16_t row = static_cast<uint16_t>(event - BTA_FTS_API_DISABLE_EVT);
  if (row > BTA_FTS_NUM_SM_EVTS || state >= BTA_FTS_NUM_STATES) return false;
  *p_next = kTable[row][state].next;
  *p_action = kTable[row][state].action == IGNORE ? nullptr : kActions[kTable[row][state].action];
  return true;
}

void bta_fts_sm_execute(tBTA_FTS_CB *p_cb, uint16_t event, tBTA_FTS_DATA *p_data) {
  const uint16_t row = static_cast<uint16_t>(event - BTA_FTS_API_DISABLE_EVT);
  if (row > BTA_FTS_NUM_SM_EVTS || p_cb->state >= BTA_FTS_NUM_STATES) {
    // No action will run, so a packet that came with the event has to be released here.
    bta_fts_discard_data(event, p_data);
    return;
  }
  const Cell cell = kTable[row][p_cb->state];
  // The next state is stored before the action runs, so the action already sees the new state and
  // whatever it writes to it stands. An IGNORE cell's next state is stored as well.
  p_cb->state = cell.next;
  // IGNORE must be caught before the lookup, as its value lies one past the end of kActions. An
  // action that does run takes over the packet instead.
  if (cell.action == IGNORE)
    bta_fts_discard_data(event, p_data);
  else
    kActions[cell.action](p_cb, p_data);

  // The state is read again after the action, which may have changed it. Busy and idle are
  // reported on a change only, with is_idle remembering the last report. A new connection with no
  // operation reports idle; a GET that sets obx_oper then reports busy once, and its end reports
  // idle again.
  if (p_cb->state == BTA_FTS_CONN_ST) {
    // A request waiting for the user's access answer counts as busy too, even before an operation
    // has started.
    if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0) {
      if (p_cb->is_idle) {
        APPL_TRACE_DEBUG("BTA FTS informs DM/PM busy state");
        bta_sys_busy(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
        p_cb->is_idle = false;
      }
    } else if (!p_cb->is_idle) {
      APPL_TRACE_DEBUG("BTA FTS informs DM/PM idle state");
      bta_sys_idle(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
      p_cb->is_idle = true;
    }
  } else if (p_cb->state == BTA_FTS_LISTEN_ST) {
    // Back in listening there is no link to report on. Clearing the flag makes the next connection
    // report idle afresh, with its own address.
    p_cb->is_idle = false;
  }
}

bool bta_fts_hdl_event(BT_HDR *p_msg) {
  bta_fts_sm_execute(&bta_fts_cb, p_msg->event, reinterpret_cast<tBTA_FTS_DATA *>(p_msg));
  // By the system manager's convention, true lets it free the message. An action must therefore
  // copy anything it needs later, including strings stored behind the message.
  return true;
}

void bta_fts_obx_cback(obx_handle_t handle, uint8_t obx_event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_REQ_EVT:
    // Session requests and session information share the connect event. The message keeps the
    // original OBEX code in obx_event, so the action can still tell them apart.
    case OBX_SESSION_REQ_EVT:
    case OBX_SESSION_INFO_EVT:
      event = BTA_FTS_OBX_CONN_EVT;
      break;
    case OBX_DISCONNECT_REQ_EVT:
      event = BTA_FTS_OBX_DISC_EVT;
      break;
    case OBX_PUT_REQ_EVT:
      event = BTA_FTS_OBX_PUT_EVT;
      break;
    case OBX_GET_REQ_EVT:
      event = BTA_FTS_OBX_GET_EVT;
      break;
    case OBX_SETPATH_REQ_EVT:
      event = BTA_FTS_OBX_SETPATH_EVT;
      break;
    case OBX_ABORT_REQ_EVT:
      event = BTA_FTS_OBX_ABORT_EVT;
      break;
    case OBX_ACTION_REQ_EVT:
      event = BTA_FTS_OBX_ACTION_EVT;
      break;
    case OBX_CLOSE_IND_EVT:
      event = BTA_FTS_OBX_CLOSE_EVT;
      break;
    case OBX_PASSWORD_EVT:
      event = BTA_FTS_OBX_PASSWORD_EVT;
      break;
    case OBX_TIMEOUT_EVT:
      // A timeout is not passed to the state machine, so its packet ends here.
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
    default:
      // An unknown event without a packet is dropped. With one, it goes in as a disconnect
      // request, whose row either runs bta_fts_obx_disc or has the packet freed, so the packet
      // does not get lost.
      if (p_pkt == nullptr) return;
      event = BTA_FTS_OBX_DISC_EVT;
      break;
  }
  auto *p_msg = static_cast<tBTA_FTS_OBX_EVENT *>(GKI_getbuf(sizeof(tBTA_FTS_OBX_EVENT)));
  if (p_msg == nullptr) {
    // The event is lost when no message can be allocated, but the packet already belongs to this
    // callback and must still be freed.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->handle = handle;
  p_msg->param = param;
  p_msg->p_pkt = p_pkt;
  p_msg->obx_event = obx_event;
  // The session information sits behind the caller's pointer, while the message is handled later.
  // It is copied into the message and the parameter is pointed at that copy, which must come after
  // the parameter was stored above.
  if ((obx_event == OBX_SESSION_REQ_EVT || obx_event == OBX_SESSION_INFO_EVT) && param.sess.p_sess_info != nullptr) {
    p_msg->sess_info = *param.sess.p_sess_info;
    p_msg->param.sess.p_sess_info = &p_msg->sess_info;
  }
  bta_sys_sendmsg(p_msg);
}

// ---- The user's calls ----

extern "C" void BTA_FtsEnable(uint8_t sec_mask, const char *p_service_name, const char *p_root_path,
                              uint8_t authenticate, uint8_t realm_len, const uint8_t *p_realm, tBTA_FTS_CBACK *p_cback,
                              uint8_t app_id) {
  // Registered before the enable message is sent, so the system manager knows the handler by the
  // time the message arrives.
  bta_sys_register(BTA_ID_FTS, &bta_fts_reg);
  const size_t root_len =
      p_root_path != nullptr ? strnlen(p_root_path, p_bta_fs_cfg->max_path_len) : 0;
  // The root path lies directly behind the structure in the same buffer, with one byte more for
  // the NUL. A path of 5 characters takes 6 extra bytes, and a null path travels as an empty
  // string.
  auto *p_msg = static_cast<tBTA_FTS_API_ENABLE *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_FTS_API_ENABLE) + root_len + 1)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_FTS_API_ENABLE_EVT;
  p_msg->p_cback = p_cback;
  // The array is one byte longer than this limit and was zeroed, so a name cut off at the limit is
  // still terminated.
  if (p_service_name != nullptr) strncpy(p_msg->servicename, p_service_name, BTA_FTS_MAX_SRV_NAME_LEN);
  p_msg->p_root_path = reinterpret_cast<char *>(p_msg + 1);
  if (root_len != 0) memcpy(p_msg->p_root_path, p_root_path, root_len);
  p_msg->p_root_path[root_len] = '\0';
  // The realm is bytes with a length, not a string. A longer one is cut to the array's size, and a
  // null pointer forces the length to 0 whatever the caller passed.
  p_msg->realm_len = std::min<uint8_t>(realm_len, BTA_FTS_MAX_REALM_LEN);
  if (p_realm != nullptr) memcpy(p_msg->realm, p_realm, p_msg->realm_len);
  else p_msg->realm_len = 0;
  p_msg->sec_mask = sec_mask;
  p_msg->app_id = app_id;
  p_msg->auth_enabled = authenticate;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtsDisable(void) {
  bta_sys_deregister(BTA_ID_FTS);
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_FTS_API_DISABLE_EVT;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtsClose(void) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_FTS_API_CLOSE_EVT;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtsAuthRsp(const char *p_password, const char *p_userid) {
  auto *p_msg = static_cast<tBTA_FTS_API_AUTHRSP *>(GKI_getbuf(sizeof(tBTA_FTS_API_AUTHRSP)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_FTS_API_AUTHRSP_EVT;
  if (p_password != nullptr) {
    // A password of the maximum length fills the array and leaves no NUL, so readers must go by
    // password_len. The user id below works the same way, and a null pointer leaves either length
    // at 0.
    p_msg->password_len = static_cast<uint8_t>(strnlen(p_password, BTA_FTS_MAX_PASSWORD_LEN));
    memcpy(p_msg->password, p_password, p_msg->password_len);
  }
  if (p_userid != nullptr) {
    p_msg->userid_len = static_cast<uint8_t>(strnlen(p_userid, BTA_FTS_MAX_USERID_LEN));
    memcpy(p_msg->userid, p_userid, p_msg->userid_len);
  }
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtsAccessRsp(tBTA_FT_OPER oper, tBTA_FT_ACCESS access, const char *p_name) {
  // One less than the path limit, which leaves room for the NUL within max_path_len.
  const size_t name_len = p_name != nullptr ? strnlen(p_name, p_bta_fs_cfg->max_path_len - 1u) : 0;
  auto *p_msg = static_cast<tBTA_FTS_API_ACCESSRSP *>(
      GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_FTS_API_ACCESSRSP) + name_len + 1)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_FTS_API_ACCESSRSP_EVT;
  p_msg->oper = oper;
  p_msg->access = access;
  // Without a name the pointer stays NULL from the memset, so the action can tell no name from an
  // empty one.
  if (p_name != nullptr) {
    p_msg->p_name = reinterpret_cast<char *>(p_msg + 1);
    memcpy(p_msg->p_name, p_name, name_len);
    p_msg->p_name[name_len] = '\0';
  }
  bta_sys_sendmsg(p_msg);
}
