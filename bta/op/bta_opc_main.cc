// The object push client's API, its state table and its message handler.
#include <string.h>

#include "bta_fs_api.h"
#include "bta_opc_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"

// Turns the object push client's API calls into GKI messages and drives them, together with SDP,
// file and OBEX events, through a table of five states. Each call packs its arguments into one
// buffer and posts it; bta_opc_hdl_event receives the message, runs bta_opc_sm_execute and then
// reports busy or idle to power management. The state machine picks a row by state and event,
// stores the next state and runs up to two actions. All of them share bta_opc_cb. Enable has to
// come first, because the disabled state acts on no other event.
tBTA_OPC_CB bta_opc_cb;

namespace {

// The values index bta_opc_action, so a new action goes at the same place in both lists. kNone
// stays last: it doubles as the number of actions and as the mark for an empty slot in a row.
enum Action : uint8_t {
  kStartClient,
  kStopClient,
  kInitPull,
  kInitPush,
  kInitExch,
  kCiWrite,
  kCiRead,
  kCiOpen,
  kObxConnRsp,
  kClose,
  kObxPutRsp,
  kObxGetRsp,
  kTransCmpl,
  kFreeDb,
  kIgnoreObx,
  kFindService,
  kInitialize,
  kCloseComplete,
  kSetDisable,
  kChkClose,
  kDoPush,
  kDoPull,
  kEnable,
  kNone,
};

using tBTA_OPC_ACTION = void (*)(tBTA_OPC_DATA *);

constexpr tBTA_OPC_ACTION bta_opc_action[] = {
    bta_opc_start_client, bta_opc_stop_client, bta_opc_init_pull,    bta_opc_init_push,  bta_opc_init_exch,
    bta_opc_ci_write,     bta_opc_ci_read,     bta_opc_ci_open,      bta_opc_obx_conn_rsp, bta_opc_close,
    bta_opc_obx_put_rsp,  bta_opc_obx_get_rsp, bta_opc_trans_cmpl,   bta_opc_free_db,    bta_opc_ignore_obx,
    bta_opc_find_service, bta_opc_initialize,  bta_opc_close_complete, bta_opc_set_disable, bta_opc_chk_close,
    bta_opc_do_push,      bta_opc_do_pull,     bta_opc_enable,
};
// Catches a missing or extra entry, 23 on both sides now, but not two entries that changed places.
static_assert(sizeof(bta_opc_action) / sizeof(bta_opc_action[0]) == kNone, "one function per action");

// action1 runs before action2, and both run after next has become the current state.
struct Row {
  uint8_t action1;
  uint8_t action2;
  uint8_t next;
};

constexpr uint8_t DIS = BTA_OPC_DISABLED_ST;
constexpr uint8_t IDL = BTA_OPC_IDLE_ST;
constexpr uint8_t W4C = BTA_OPC_W4_CONN_ST;
constexpr uint8_t CON = BTA_OPC_CONN_ST;
constexpr uint8_t CLS = BTA_OPC_CLOSING_ST;

// The disabled state has rows for events 0 to 6 only.
constexpr int kDisabledRows = 7;

// Indexed from enable (0) to SDP ok (6). Enable is the one row that leaves this state. Later
// events must be stopped before the lookup, since reading row 7 would run past the array.
constexpr Row bta_opc_st_disabled[kDisabledRows] = {
    {kEnable, kNone, IDL}, {kNone, kNone, DIS}, {kNone, kNone, DIS}, {kNone, kNone, DIS},
    {kNone, kNone, DIS},   {kNone, kNone, DIS}, {kNone, kNone, DIS},
};

// Rows follow the event enum, so an event added there needs a row at the same place in each full
// table. A request is stored by its init action before the service search starts, which is why
// that pair must keep its order. OBEX events that arrive late still carry a packet and therefore
// go to kIgnoreObx rather than to an empty row.
constexpr Row bta_opc_st_idle[BTA_OPC_NUM_EVTS] = {
    /* enable */ {kNone, kNone, IDL},
    /* disable */ {kInitialize, kNone, DIS},
    /* close */ {kNone, kNone, IDL},
    /* push */ {kInitPush, kFindService, W4C},
    /* pull */ {kInitPull, kFindService, W4C},
    /* exchange */ {kInitExch, kFindService, W4C},
    /* SDP ok */ {kNone, kNone, IDL},
    /* SDP fail */ {kNone, kNone, IDL},
    /* write done */ {kNone, kNone, IDL},
    /* read done */ {kNone, kNone, IDL},
    /* open done */ {kNone, kNone, IDL},
    /* connect rsp */ {kIgnoreObx, kNone, IDL},
    /* password */ {kIgnoreObx, kNone, IDL},
    /* OBEX close */ {kIgnoreObx, kNone, IDL},
    /* PUT rsp */ {kIgnoreObx, kNone, IDL},
    /* GET rsp */ {kIgnoreObx, kNone, IDL},
    /* transfer complete */ {kNone, kNone, IDL},
    /* close complete */ {kNone, kNone, IDL},
    /* disable complete */ {kNone, kNone, DIS},
};

// Here a search or an OBEX connect is under way. Both SDP results free the discovery database
// first; success then starts the client and failure completes the close. Disable records itself
// before stopping the client, so the later close can know that a disable is waiting.
constexpr Row bta_opc_st_w4_conn[BTA_OPC_NUM_EVTS] = {
    /* enable */ {kNone, kNone, W4C},
    /* disable */ {kSetDisable, kStopClient, CLS},
    /* close */ {kStopClient, kNone, CLS},
    /* push */ {kNone, kNone, W4C},
    /* pull */ {kNone, kNone, W4C},
    /* exchange */ {kNone, kNone, W4C},
    /* SDP ok */ {kFreeDb, kStartClient, W4C},
    /* SDP fail */ {kFreeDb, kCloseComplete, IDL},
    /* write done */ {kNone, kNone, W4C},
    /* read done */ {kNone, kNone, W4C},
    /* open done */ {kNone, kNone, W4C},
    /* connect rsp */ {kObxConnRsp, kNone, CON},
    /* password */ {kIgnoreObx, kStopClient, W4C},
    /* OBEX close */ {kIgnoreObx, kClose, CLS},
    /* PUT rsp */ {kIgnoreObx, kNone, W4C},
    /* GET rsp */ {kIgnoreObx, kNone, W4C},
    /* transfer complete */ {kTransCmpl, kStopClient, CLS},
    /* close complete */ {kCloseComplete, kNone, IDL},
    /* disable complete */ {kNone, kNone, DIS},
};

// With the session open, a request skips the service search and starts its transfer at once; an
// exchange begins with its push half. These three rows are reached only after
// refuse_while_connected has let the request through.
constexpr Row bta_opc_st_connected[BTA_OPC_NUM_EVTS] = {
    /* enable */ {kNone, kNone, CON},
    /* disable */ {kSetDisable, kStopClient, CLS},
    /* close */ {kStopClient, kNone, CLS},
    /* push */ {kInitPush, kDoPush, CON},
    /* pull */ {kInitPull, kDoPull, CON},
    /* exchange */ {kInitExch, kDoPush, CON},
    /* SDP ok */ {kNone, kNone, CON},
    /* SDP fail */ {kNone, kNone, CON},
    /* write done */ {kCiWrite, kNone, CON},
    /* read done */ {kCiRead, kNone, CON},
    /* open done */ {kCiOpen, kNone, CON},
    /* connect rsp */ {kIgnoreObx, kNone, CON},
    /* password */ {kIgnoreObx, kStopClient, CLS},
    /* OBEX close */ {kIgnoreObx, kClose, CLS},
    /* PUT rsp */ {kObxPutRsp, kNone, CON},
    /* GET rsp */ {kObxGetRsp, kNone, CON},
    /* transfer complete */ {kTransCmpl, kChkClose, CON},
    /* close complete */ {kNone, kNone, CON},
    /* disable complete */ {kNone, kNone, DIS},
};

// The close may have to wait for a file operation, so a write, read or open completion finishes it
// and returns to idle. A search that ends now still has its database freed before kClose, and a
// connect response that comes too late stops the client again.
constexpr Row bta_opc_st_closing[BTA_OPC_NUM_EVTS] = {
    /* enable */ {kNone, kNone, CLS},
    /* disable */ {kSetDisable, kNone, CLS},
    /* close */ {kNone, kNone, CLS},
    /* push */ {kNone, kNone, CLS},
    /* pull */ {kNone, kNone, CLS},
    /* exchange */ {kNone, kNone, CLS},
    /* SDP ok */ {kFreeDb, kClose, CLS},
    /* SDP fail */ {kFreeDb, kClose, CLS},
    /* write done */ {kCloseComplete, kNone, IDL},
    /* read done */ {kCloseComplete, kNone, IDL},
    /* open done */ {kCloseComplete, kNone, IDL},
    /* connect rsp */ {kIgnoreObx, kStopClient, CLS},
    /* password */ {kIgnoreObx, kNone, CLS},
    /* OBEX close */ {kIgnoreObx, kClose, CLS},
    /* PUT rsp */ {kIgnoreObx, kNone, CLS},
    /* GET rsp */ {kIgnoreObx, kNone, CLS},
    /* transfer complete */ {kNone, kNone, CLS},
    /* close complete */ {kCloseComplete, kNone, IDL},
    /* disable complete */ {kNone, kNone, DIS},
};

// Indexed by the state value, so the order must match the state enum from 0 to 4.
const Row *const bta_opc_st_tbl[] = {bta_opc_st_disabled, bta_opc_st_idle, bta_opc_st_w4_conn,
                                     bta_opc_st_connected, bta_opc_st_closing};

// The five OBEX events are rows 11 to 15. The test relies on the enum keeping them next to each
// other, from connect response to GET response.
bool is_obx_event(int row) {
  return row >= BTA_OPC_OBX_CONN_RSP_EVT - BTA_OPC_API_ENABLE_EVT &&
         row <= BTA_OPC_OBX_GET_RSP_EVT - BTA_OPC_API_ENABLE_EVT;
}

const tBTA_SYS_MODULE_REC bta_opc_reg = {bta_opc_hdl_event, BTA_OpcDisable};

// Copies at most max_path_len bytes of the text behind the message.
size_t path_len(const char *p) {
  // Only the length is worked out here; post_obj copies and adds the terminator. With a limit of
  // 255, a text of 300 characters counts as 255 and is cut there.
  const size_t n = strlen(p);
  return n > p_bta_fs_cfg->max_path_len ? p_bta_fs_cfg->max_path_len : n;
}

// The message is one buffer: the record, the name, its terminator, the receive folder, its
// terminator. Both pointers aim into that buffer and so live exactly as long as the message. A
// null text arrives as an empty string, not as a null pointer.
void post_obj(uint16_t event, const BD_ADDR bd_addr, uint8_t format, const char *p_name, const char *p_rcv) {
  const size_t name_len = p_name != nullptr ? path_len(p_name) : 0;
  const size_t rcv_len = p_rcv != nullptr ? path_len(p_rcv) : 0;
  // The 2 is for the two terminators. For "card.vcf" without a folder that makes 8 + 0 + 2 bytes
  // behind the record, with p_rcv_path at text offset 9.
  auto *p_msg = static_cast<tBTA_OPC_API_OBJ *>(
      GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_OPC_API_OBJ) + name_len + rcv_len + 2)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = event;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->format = format;
  char *p_text = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_name = p_text;
  if (name_len > 0) memcpy(p_text, p_name, name_len);
  p_text[name_len] = '\0';
  p_msg->p_rcv_path = p_text + name_len + 1;
  if (rcv_len > 0) memcpy(p_msg->p_rcv_path, p_rcv, rcv_len);
  p_msg->p_rcv_path[rcv_len] = '\0';
  bta_sys_sendmsg(p_msg);
}

void post_event(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  p_msg->event = event;
  bta_sys_sendmsg(p_msg);
}

// A push, pull or exchange while connected goes on the open session only
// when it is for the connected phone and nothing else runs; otherwise it
// is refused without touching the session.
bool refuse_while_connected(uint16_t event, const tBTA_OPC_DATA *p_data) {
  const tBTA_OPC_CB *p_cb = &bta_opc_cb;
  if (p_cb->state != BTA_OPC_CONN_ST || p_data == nullptr) return false;
  if (event != BTA_OPC_API_PUSH_EVT && event != BTA_OPC_API_PULL_EVT && event != BTA_OPC_API_EXCH_EVT) return false;
  const tBTA_OPC_API_OBJ &api = p_data->api_obj;
  // A name buffer still held counts as busy too, even with no operation and no to-do flag, because
  // the init action of a new request would need it.
  if (p_cb->obx_oper == BTA_OP_OPER_NONE && p_cb->to_do == 0 && p_cb->p_name == nullptr &&
      memcmp(api.bd_addr, p_cb->bd_addr, BD_ADDR_LEN) == 0)
    return false;
  APPL_TRACE_WARNING("OPC: request 0x%04x refused: session busy or for another device", event);
  // The caller hears of the refusal through the event it would have got at the end of the
  // transfer: the object event for a pull, the pushed event for a push or an exchange.
  if (p_cb->p_cback != nullptr) {
    tBTA_OPC obj;
    obj.object.p_name = api.p_name;
    obj.object.status = BTA_OPC_FAIL;
    p_cb->p_cback(event == BTA_OPC_API_PULL_EVT ? BTA_OPC_OBJECT_EVT : BTA_OPC_OBJECT_PSHD_EVT, &obj);
  }
  return true;
}

}  // namespace

void bta_opc_sm_execute(uint16_t event, tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  // The low byte is the event's offset from enable: a push has offset 3 and takes the fourth row.
  const int row = event & 0x00FF;
  if (row >= BTA_OPC_NUM_EVTS || p_cb->state > BTA_OPC_CLOSING_ST) return;
  // Must come before the lookup, as the disabled table is shorter than the others.
  if (p_cb->state == BTA_OPC_DISABLED_ST && row >= kDisabledRows) {
    // The module is gone: an OBEX event's packet is dropped with it.
    if (is_obx_event(row) && p_data != nullptr) bta_opc_ignore_obx(p_data);
    return;
  }
  // Checked before the state is written, so a refused request leaves both state and session as
  // they were.
  if (refuse_while_connected(event, p_data)) return;
  const Row &r = bta_opc_st_tbl[p_cb->state][row];
  APPL_TRACE_EVENT("OPC event=0x%04x state=%d next=%d", event, p_cb->state, r.next);
  // Stored before the actions run, so an action that reads the state or raises another event meets
  // the new one. The row itself is constant, so action2 runs even if action1 moved the state on.
  p_cb->state = r.next;
  if (r.action1 != kNone) bta_opc_action[r.action1](p_data);
  if (r.action2 != kNone) bta_opc_action[r.action2](p_data);
}

bool bta_opc_hdl_event(BT_HDR *p_msg) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  bta_opc_sm_execute(p_msg->event, reinterpret_cast<tBTA_OPC_DATA *>(p_msg));
  // Uses the state left behind by the event. After a connect with no operation, idle is reported
  // and pm_idle set; when a push then sets obx_oper, busy is reported and pm_idle cleared. The
  // flag keeps the same report from going out twice.
  if (p_cb->state == BTA_OPC_CONN_ST) {
    if (p_cb->pm_idle && p_cb->obx_oper != BTA_OP_OPER_NONE) {
      APPL_TRACE_DEBUG("BTA OPC informs DM/PM busy state");
      bta_sys_busy(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = false;
    } else if (!p_cb->pm_idle && p_cb->obx_oper == BTA_OP_OPER_NONE) {
      APPL_TRACE_DEBUG("BTA OPC informs DM/PM idle state");
      bta_sys_idle(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = true;
    }
  } else if (p_cb->state == BTA_OPC_IDLE_ST) {
    // Reset between sessions so that the next connection can report idle again.
    p_cb->pm_idle = false;
  }
  // True lets the dispatcher free the message, so nothing may keep a pointer into it after this.
  return true;
}

tBTA_OPC_STATUS bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp) {
  // Drops the OBEX final bit, so 0xC1 and 0x41 both give BTA_OPC_NO_PERMISSION. Codes without a
  // case of their own, such as 0x50, become BTA_OPC_FAIL.
  switch (obx_rsp & 0x7F) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK:
      return BTA_OPC_OK;
    case 0x41:
      return BTA_OPC_NO_PERMISSION;
    case 0x43:
      return BTA_OPC_RSP_FORBIDDEN;
    case 0x44:
      return BTA_OPC_NOT_FOUND;
    case 0x46:
      return BTA_OPC_RSP_NOT_ACCEPTABLE;
    case 0x53:
      return BTA_OPC_SRV_UNAVAIL;
    default:
      return BTA_OPC_FAIL;
  }
}

extern "C" {

void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK *p_cback, bool single_op, bool srm, uint8_t app_id) {
  // Registered before posting, so that the handler is known when the enable message is delivered.
  bta_sys_register(BTA_ID_OPC, &bta_opc_reg);
  auto *p_msg = static_cast<tBTA_OPC_API_ENABLE *>(GKI_getbuf(sizeof(tBTA_OPC_API_ENABLE)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = BTA_OPC_API_ENABLE_EVT;
  p_msg->p_cback = p_cback;
  p_msg->sec_mask = sec_mask;
  p_msg->single_op = single_op;
  p_msg->srm = srm;
  p_msg->app_id = app_id;
  bta_sys_sendmsg(p_msg);
}

// Also the disable function in bta_opc_reg, so a shutdown started by the system module takes the
// same path as one from the application.
void BTA_OpcDisable(void) {
  bta_sys_deregister(BTA_ID_OPC);
  post_event(BTA_OPC_API_DISABLE_EVT);
}

// Has an effect while connecting or connected; the other states have an empty row for it.
void BTA_OpcClose(void) { post_event(BTA_OPC_API_CLOSE_EVT); }

void BTA_OpcPush(const BD_ADDR bd_addr, uint8_t format, const char *p_name) {
  if (bd_addr == nullptr || p_name == nullptr) return;
  post_obj(BTA_OPC_API_PUSH_EVT, bd_addr, format, p_name, nullptr);
}

// The path is the receive folder and travels as p_rcv_path; the name part of the message stays
// empty.
void BTA_OpcPullCard(const BD_ADDR bd_addr, const char *p_path) {
  if (bd_addr == nullptr || p_path == nullptr) return;
  post_obj(BTA_OPC_API_PULL_EVT, bd_addr, 0, nullptr, p_path);
}

void BTA_OpcExchCard(const BD_ADDR bd_addr, const char *p_send, const char *p_rcv_path) {
  if (bd_addr == nullptr || p_send == nullptr || p_rcv_path == nullptr) return;
  post_obj(BTA_OPC_API_EXCH_EVT, bd_addr, BTA_OP_FMT_VCARD21, p_send, p_rcv_path);
}

}  // extern "C"
