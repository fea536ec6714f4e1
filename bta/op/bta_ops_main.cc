// The object push server's API, its state table and its message handler.
#include <stdio.h>
#include <string.h>

#include "bta_fs_api.h"
#include "bta_ops_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"

// Runs an object push server as a table-driven state machine. The BTA_Ops calls copy their
// arguments into messages and post them. bta_ops_hdl_event later handles the enable message itself
// and passes other events to bta_ops_sm_execute, which finds a row by state and event, stores the
// next state and calls the row's action. They share one control block, bta_ops_cb, which the
// enable message resets; before the first enable its state is idle and events are discarded.
tBTA_OPS_CB bta_ops_cb;

namespace {

// The values index bta_ops_action, so both lists must keep the same order. The static_assert
// catches a wrong count but not two swapped entries.
enum Action : uint8_t {
  kApiDisable,
  kApiAccessRsp,
  kApiClose,
  kCiWrite,
  kCiRead,
  kCiOpen,
  kObxConnect,
  kObxDisc,
  kObxClose,
  kObxAbort,
  kObxPut,
  kObxGet,
  kCloseComplete,
  kDiscard,
};

using tBTA_OPS_ACTION = void (*)(tBTA_OPS_DATA *);

constexpr tBTA_OPS_ACTION bta_ops_action[] = {
    bta_ops_api_disable, bta_ops_api_accessrsp, bta_ops_api_close, bta_ops_ci_write,     bta_ops_ci_read,
    bta_ops_ci_open,     bta_ops_obx_connect,   bta_ops_obx_disc,  bta_ops_obx_close,    bta_ops_obx_abort,
    bta_ops_obx_put,     bta_ops_obx_get,       bta_ops_close_complete, bta_ops_discard_data,
};
static_assert(sizeof(bta_ops_action) / sizeof(bta_ops_action[0]) == kDiscard + 1, "one function per action");

struct Row {
  uint8_t action;
  uint8_t next;
};

constexpr uint8_t IDL = BTA_OPS_IDLE_ST;
constexpr uint8_t LIS = BTA_OPS_LISTEN_ST;
constexpr uint8_t CON = BTA_OPS_CONN_ST;
constexpr uint8_t CLS = BTA_OPS_CLOSING_ST;

// The idle state has rows 0 to 2 only; later events there are discarded.
constexpr int kIdleRows = 3;
constexpr Row bta_ops_st_idle[kIdleRows] = {{kDiscard, IDL}, {kDiscard, IDL}, {kDiscard, IDL}};

constexpr Row bta_ops_st_listen[BTA_OPS_NUM_EVTS] = {
    /* disable */ {kApiDisable, IDL},
    /* access rsp */ {kDiscard, LIS},
    /* close */ {kDiscard, LIS},
    /* open done */ {kDiscard, LIS},
    /* write done */ {kDiscard, LIS},
    /* read done */ {kDiscard, LIS},
    /* OBEX connect */ {kObxConnect, CON},
    /* OBEX disconnect */ {kDiscard, LIS},
    /* OBEX abort */ {kDiscard, LIS},
    /* OBEX close */ {kDiscard, LIS},
    /* OBEX PUT */ {kDiscard, LIS},
    /* OBEX GET */ {kDiscard, LIS},
    /* close complete */ {kDiscard, LIS},
};

constexpr Row bta_ops_st_connected[BTA_OPS_NUM_EVTS] = {
    /* disable */ {kApiDisable, IDL},
    /* access rsp */ {kApiAccessRsp, CON},
    /* close */ {kApiClose, CLS},
    /* open done */ {kCiOpen, CON},
    /* write done */ {kCiWrite, CON},
    /* read done */ {kCiRead, CON},
    /* OBEX connect */ {kDiscard, CON},
    /* OBEX disconnect */ {kObxDisc, CLS},
    /* OBEX abort */ {kObxAbort, CON},
    /* OBEX close */ {kObxClose, CLS},
    /* OBEX PUT */ {kObxPut, CON},
    /* OBEX GET */ {kObxGet, CON},
    /* close complete */ {kDiscard, CON},
};

// Closing ends with the first completion to arrive: a file open, write or read still on its way,
// or the close-complete event. That runs kCloseComplete and returns to listening. New PUT and GET
// requests are discarded meanwhile, and an OBEX close is acted on without leaving the state.
constexpr Row bta_ops_st_closing[BTA_OPS_NUM_EVTS] = {
    /* disable */ {kApiDisable, IDL},
    /* access rsp */ {kDiscard, CLS},
    /* close */ {kDiscard, CLS},
    /* open done */ {kCloseComplete, LIS},
    /* write done */ {kCloseComplete, LIS},
    /* read done */ {kCloseComplete, LIS},
    /* OBEX connect */ {kDiscard, CLS},
    /* OBEX disconnect */ {kDiscard, CLS},
    /* OBEX abort */ {kObxAbort, CLS},
    /* OBEX close */ {kObxClose, CLS},
    /* OBEX PUT */ {kDiscard, CLS},
    /* OBEX GET */ {kDiscard, CLS},
    /* close complete */ {kCloseComplete, LIS},
};

const tBTA_SYS_MODULE_REC bta_ops_reg = {bta_ops_hdl_event, BTA_OpsDisable};

void post_event(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  p_msg->event = event;
  bta_sys_sendmsg(p_msg);
}

bool equal_nocase(const char *a, const char *b) {
  if (strlen(a) != strlen(b)) return false;
  for (; *a != '\0'; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

}  // namespace

// Goes by the text after the last dot, in either case: "card.VCF" gives BTA_OP_FMT_VCARD21. A null
// name, a name without a dot or an unlisted extension falls through to the mask test, which
// answers BTA_OP_FMT_OTHER or 0.
uint8_t bta_ops_fmt_supported(const char *p_name, uint8_t formats) {
  struct Ext {
    const char *ext;
    uint8_t fmt;
  };
  static constexpr Ext kExts[] = {{"vcf", BTA_OP_FMT_VCARD21}, {"vcd", BTA_OP_FMT_VCARD30}, {"vcs", BTA_OP_FMT_VCAL},
                                  {"ics", BTA_OP_FMT_ICAL},    {"vmg", BTA_OP_FMT_VMSG},    {"vnt", BTA_OP_FMT_VNOTE}};
  const char *p_dot = p_name != nullptr ? strrchr(p_name, '.') : nullptr;
  if (p_dot != nullptr) {
    for (const Ext &e : kExts) {
      if (equal_nocase(p_dot + 1, e.ext)) return e.fmt;
    }
  }
  return (formats & BTA_OP_ANY_MASK) ? BTA_OP_FMT_OTHER : 0;
}

void bta_ops_sm_execute(uint16_t event, tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  // The low byte of an event is its row: disable is row 0, PUT is row 10. The enable event would
  // be row 13, equal to BTA_OPS_NUM_EVTS, and is turned away below.
  const int row = event & 0x00FF;
  if (row >= BTA_OPS_NUM_EVTS || p_cb->state > BTA_OPS_CLOSING_ST) return;
  Row r{kDiscard, p_cb->state};
  switch (p_cb->state) {
    case BTA_OPS_IDLE_ST:
      if (row < kIdleRows) r = bta_ops_st_idle[row];
      break;
    case BTA_OPS_LISTEN_ST:
      r = bta_ops_st_listen[row];
      break;
    case BTA_OPS_CONN_ST:
      r = bta_ops_st_connected[row];
      break;
    default:
      r = bta_ops_st_closing[row];
      break;
  }
  APPL_TRACE_EVENT("OPS event=0x%04x state=%d next=%d", event, p_cb->state, r.next);
  // Stored before the action runs, so an action that sets the state or runs the machine again
  // works from the new state and its change is not overwritten afterwards.
  p_cb->state = r.next;
  bta_ops_action[r.action](p_data);
}

bool bta_ops_hdl_event(BT_HDR *p_msg) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  if (p_msg->event == BTA_OPS_API_ENABLE_EVT) {
    const tBTA_OPS_API_ENABLE *p_api = reinterpret_cast<tBTA_OPS_API_ENABLE *>(p_msg);
    // An open left over from the last disable is still undone when it comes.
    const bool open_orphaned = p_cb->open_orphaned;
    char *const p_orphan_path = p_cb->p_orphan_path;
    // The wipe would lose the two orphan fields, so they are carried across it; without the path,
    // a pushed file that opens late could not be removed.
    memset(p_cb, 0, sizeof(*p_cb));
    p_cb->open_orphaned = open_orphaned;
    p_cb->p_orphan_path = p_orphan_path;
    p_cb->fd = -1;
    p_cb->obj_size = -1;
    p_cb->app_id = p_api->app_id;
    p_cb->p_cback = p_api->p_cback;
    p_cb->srm = p_api->srm;
    p_cb->state = BTA_OPS_LISTEN_ST;
    bta_ops_enable(p_api);
    return true;
  }
  bta_ops_sm_execute(p_msg->event, reinterpret_cast<tBTA_OPS_DATA *>(p_msg));
  // Checked after the action has run, so power management hears of a change once and not for each
  // packet. A new connection starts with pm_idle false: with no operation running it is reported
  // idle first, then busy once obx_oper leaves BTA_OP_OPER_NONE.
  if (p_cb->state == BTA_OPS_CONN_ST) {
    if (p_cb->pm_idle && p_cb->obx_oper != BTA_OP_OPER_NONE) {
      APPL_TRACE_DEBUG("BTA OPS informs DM/PM busy state");
      bta_sys_busy(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = false;
    } else if (!p_cb->pm_idle && p_cb->obx_oper == BTA_OP_OPER_NONE) {
      APPL_TRACE_DEBUG("BTA OPS informs DM/PM idle state");
      bta_sys_idle(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = true;
    }
  } else if (p_cb->state == BTA_OPS_LISTEN_ST) {
    // Cleared between connections so that the next one reports its idle state afresh.
    p_cb->pm_idle = false;
  }
  return true;
}

extern "C" {

void BTA_OpsEnable(uint8_t sec_mask, uint8_t formats, const char *p_service_name, tBTA_OPS_CBACK *p_cback, bool srm,
                   uint8_t app_id) {
  bta_sys_register(BTA_ID_OPS, &bta_ops_reg);
  auto *p_msg = static_cast<tBTA_OPS_API_ENABLE *>(GKI_getbuf(sizeof(tBTA_OPS_API_ENABLE)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = BTA_OPS_API_ENABLE_EVT;
  snprintf(p_msg->servicename, sizeof(p_msg->servicename), "%s", p_service_name != nullptr ? p_service_name : "");
  p_msg->p_cback = p_cback;
  p_msg->sec_mask = sec_mask;
  p_msg->formats = formats;
  p_msg->srm = srm;
  p_msg->app_id = app_id;
  bta_sys_sendmsg(p_msg);
}

// The shutdown itself happens when the message reaches the state machine, so the server may still
// be running when this returns.
void BTA_OpsDisable(void) {
  bta_sys_deregister(BTA_ID_OPS);
  post_event(BTA_OPS_API_DISABLE_EVT);
}

void BTA_OpsClose(void) { post_event(BTA_OPS_API_CLOSE_EVT); }

// Puts the path in the same buffer, right behind the record, so the two are released together and
// the caller's string is not needed afterwards. A 10-character path asks for the record's size
// plus 11 bytes. A null path arrives as an empty string, and one longer than max_path_len is cut.
void BTA_OpsAccessRsp(uint8_t oper, uint8_t access, const char *p_path) {
  size_t len = p_path != nullptr ? strlen(p_path) : 0;
  if (len > p_bta_fs_cfg->max_path_len) len = p_bta_fs_cfg->max_path_len;
  auto *p_msg =
      static_cast<tBTA_OPS_API_ACCESSRSP *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_OPS_API_ACCESSRSP) + len + 1)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = BTA_OPS_API_ACCESSRSP_EVT;
  p_msg->oper = oper;
  p_msg->access = access;
  p_msg->p_path = reinterpret_cast<char *>(p_msg + 1);
  if (len > 0) memcpy(p_msg->p_path, p_path, len);
  p_msg->p_path[len] = '\0';
  bta_sys_sendmsg(p_msg);
}

}  // extern "C"
