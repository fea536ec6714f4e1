// The HID device module's control block, its state machine and its message
// handler with the deferred disable.
#include <string.h>

#include "bta_hd_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

tBTA_HD_CB bta_hd_cb;

namespace {

// Actions, in the order of bta_hd_action.
enum Action : uint8_t {
  kRegister,
  kUnregister,
  kUnregister2,
  kConnect,
  kDisconnect,
  kAddDevice,
  kRemoveDevice,
  kSendReport,
  kReportError,
  kVcUnplug,
  kOpen,
  kClose,
  kIntrData,
  kGetReport,
  kSetReport,
  kSetProtocol,
  kVcUnplugDone,
  kSuspend,
  kExitSuspend,
  kNone,  // 19: no action
};

using tBTA_HD_ACTION = void (*)(tBTA_HD_DATA *);
constexpr tBTA_HD_ACTION bta_hd_action[] = {
    bta_hd_register_act,       bta_hd_unregister_act,   bta_hd_unregister2_act, bta_hd_connect_act,
    bta_hd_disconnect_act,     bta_hd_add_device_act,   bta_hd_remove_device_act, bta_hd_send_report_act,
    bta_hd_report_error_act,   bta_hd_vc_unplug_act,    bta_hd_open_act,        bta_hd_close_act,
    bta_hd_intr_data_act,      bta_hd_get_report_act,   bta_hd_set_report_act,  bta_hd_set_protocol_act,
    bta_hd_vc_unplug_done_act, bta_hd_suspend_act,      bta_hd_exit_suspend_act,
};
static_assert(sizeof(bta_hd_action) / sizeof(bta_hd_action[0]) == kNone);

struct Cell {
  Action action;
  uint8_t next;
};

constexpr uint8_t kInit = BTA_HD_INIT_ST;
constexpr uint8_t kIdle = BTA_HD_IDLE_ST;
constexpr uint8_t kConn = BTA_HD_CONN_ST;
constexpr uint8_t kToInit = BTA_HD_TRANSIENT_TO_INIT_ST;

// A row for every event of the module; the enable and disable requests
// never reach the table (the handler runs them).
constexpr Cell kIgnore(uint8_t st) { return {kNone, st}; }

// bta_hd_st_tbl: by state, then by the event's low byte.
constexpr Cell bta_hd_st_tbl[BTA_HD_NUM_STATES][BTA_HD_NUM_EVENTS] = {
    // BTA_HD_INIT_ST
    {
        /* API_REGISTER_APP   */ {kRegister, kIdle},
        /* API_UNREGISTER_APP */ kIgnore(kInit),
        /* API_CONNECT        */ kIgnore(kInit),
        /* API_DISCONNECT     */ kIgnore(kInit),
        /* API_ADD_DEVICE     */ {kAddDevice, kInit},
        /* API_REMOVE_DEVICE  */ {kRemoveDevice, kInit},
        /* API_SEND_REPORT    */ kIgnore(kInit),
        /* API_REPORT_ERROR   */ kIgnore(kInit),
        /* API_VC_UNPLUG      */ kIgnore(kInit),
        /* INT_OPEN           */ kIgnore(kInit),
        /* INT_CLOSE          */ kIgnore(kInit),
        /* INT_INTR_DATA      */ kIgnore(kInit),
        /* INT_GET_REPORT     */ kIgnore(kInit),
        /* INT_SET_REPORT     */ kIgnore(kInit),
        /* INT_SET_PROTOCOL   */ kIgnore(kInit),
        /* INT_VC_UNPLUG      */ kIgnore(kInit),
        /* INT_SUSPEND        */ kIgnore(kInit),
        /* INT_EXIT_SUSPEND   */ kIgnore(kInit),
        /* API_ENABLE         */ kIgnore(kInit),
        /* API_DISABLE        */ kIgnore(kInit),
    },
    // BTA_HD_IDLE_ST
    {
        /* API_REGISTER_APP   */ kIgnore(kIdle),
        /* API_UNREGISTER_APP */ {kUnregister, kInit},
        /* API_CONNECT        */ {kConnect, kIdle},
        /* API_DISCONNECT     */ kIgnore(kIdle),
        /* API_ADD_DEVICE     */ {kAddDevice, kIdle},
        /* API_REMOVE_DEVICE  */ {kRemoveDevice, kIdle},
        /* API_SEND_REPORT    */ {kSendReport, kIdle},
        /* API_REPORT_ERROR   */ kIgnore(kIdle),
        /* API_VC_UNPLUG      */ kIgnore(kIdle),
        /* INT_OPEN           */ {kOpen, kConn},
        /* INT_CLOSE          */ {kClose, kIdle},
        /* INT_INTR_DATA      */ kIgnore(kIdle),
        /* INT_GET_REPORT     */ kIgnore(kIdle),
        /* INT_SET_REPORT     */ kIgnore(kIdle),
        /* INT_SET_PROTOCOL   */ kIgnore(kIdle),
        /* INT_VC_UNPLUG      */ kIgnore(kIdle),
        /* INT_SUSPEND        */ kIgnore(kIdle),
        /* INT_EXIT_SUSPEND   */ kIgnore(kIdle),
        /* API_ENABLE         */ kIgnore(kIdle),
        /* API_DISABLE        */ kIgnore(kIdle),
    },
    // BTA_HD_CONN_ST
    {
        /* API_REGISTER_APP   */ kIgnore(kConn),
        /* API_UNREGISTER_APP */ {kDisconnect, kToInit},
        /* API_CONNECT        */ kIgnore(kConn),
        /* API_DISCONNECT     */ {kDisconnect, kConn},
        /* API_ADD_DEVICE     */ {kAddDevice, kConn},
        /* API_REMOVE_DEVICE  */ {kRemoveDevice, kConn},
        /* API_SEND_REPORT    */ {kSendReport, kConn},
        /* API_REPORT_ERROR   */ {kReportError, kConn},
        /* API_VC_UNPLUG      */ {kVcUnplug, kConn},
        /* INT_OPEN           */ kIgnore(kConn),
        /* INT_CLOSE          */ {kClose, kIdle},
        /* INT_INTR_DATA      */ {kIntrData, kConn},
        /* INT_GET_REPORT     */ {kGetReport, kConn},
        /* INT_SET_REPORT     */ {kSetReport, kConn},
        /* INT_SET_PROTOCOL   */ {kSetProtocol, kConn},
        /* INT_VC_UNPLUG      */ {kVcUnplugDone, kIdle},
        /* INT_SUSPEND        */ {kSuspend, kConn},
        /* INT_EXIT_SUSPEND   */ {kExitSuspend, kConn},
        /* API_ENABLE         */ kIgnore(kConn),
        /* API_DISABLE        */ kIgnore(kConn),
    },
    // BTA_HD_TRANSIENT_TO_INIT_ST
    {
        /* API_REGISTER_APP   */ kIgnore(kToInit),
        /* API_UNREGISTER_APP */ kIgnore(kToInit),
        /* API_CONNECT        */ kIgnore(kToInit),
        /* API_DISCONNECT     */ kIgnore(kToInit),
        /* API_ADD_DEVICE     */ kIgnore(kToInit),
        /* API_REMOVE_DEVICE  */ kIgnore(kToInit),
        /* API_SEND_REPORT    */ kIgnore(kToInit),
        /* API_REPORT_ERROR   */ kIgnore(kToInit),
        /* API_VC_UNPLUG      */ kIgnore(kToInit),
        /* INT_OPEN           */ kIgnore(kToInit),
        /* INT_CLOSE          */ {kUnregister2, kInit},
        /* INT_INTR_DATA      */ kIgnore(kToInit),
        /* INT_GET_REPORT     */ kIgnore(kToInit),
        /* INT_SET_REPORT     */ kIgnore(kToInit),
        /* INT_SET_PROTOCOL   */ kIgnore(kToInit),
        /* INT_VC_UNPLUG      */ {kUnregister2, kInit},
        /* INT_SUSPEND        */ kIgnore(kToInit),
        /* INT_EXIT_SUSPEND   */ kIgnore(kToInit),
        /* API_ENABLE         */ kIgnore(kToInit),
        /* API_DISABLE        */ kIgnore(kToInit),
    },
};

constexpr const char *kStateNames[BTA_HD_NUM_STATES] = {
    "BTA_HD_INIT_ST", "BTA_HD_IDLE_ST", "BTA_HD_CONN_ST", "BTA_HD_TRANSIENT_TO_INIT_ST"};
constexpr const char *kEventNames[BTA_HD_NUM_EVENTS] = {
    "BTA_HD_API_REGISTER_APP_EVT", "BTA_HD_API_UNREGISTER_APP_EVT", "BTA_HD_API_CONNECT_EVT",
    "BTA_HD_API_DISCONNECT_EVT",   "BTA_HD_API_ADD_DEVICE_EVT",     "BTA_HD_API_REMOVE_DEVICE_EVT",
    "BTA_HD_API_SEND_REPORT_EVT",  "BTA_HD_API_REPORT_ERROR_EVT",   "BTA_HD_API_VC_UNPLUG_EVT",
    "BTA_HD_INT_OPEN_EVT",         "BTA_HD_INT_CLOSE_EVT",          "BTA_HD_INT_INTR_DATA_EVT",
    "BTA_HD_INT_GET_REPORT_EVT",   "BTA_HD_INT_SET_REPORT_EVT",     "BTA_HD_INT_SET_PROTOCOL_EVT",
    "BTA_HD_INT_VC_UNPLUG_EVT",    "BTA_HD_INT_SUSPEND_EVT",        "BTA_HD_INT_EXIT_SUSPEND_EVT",
    "BTA_HD_API_ENABLE_EVT",       "BTA_HD_API_DISABLE_EVT"};

const char *bta_hd_state_name(uint8_t state) { return state < BTA_HD_NUM_STATES ? kStateNames[state] : "unknown"; }
const char *bta_hd_evt_name(uint8_t row) { return row < BTA_HD_NUM_EVENTS ? kEventNames[row] : "unknown"; }

}  // namespace

extern "C" {

const tBTA_SYS_MODULE_REC bta_hd_reg = {bta_hd_hdl_event, BTA_HdDisable};

// The action runs first, then the state is stored: an action that clears
// the control block (the deferred disable) still leaves the row's state.
void bta_hd_sm_execute(uint16_t event, tBTA_HD_DATA *p_data) {
  const uint8_t row = event & 0x00FF;
  const uint8_t state = bta_hd_cb.sm_state;
  if (state >= BTA_HD_NUM_STATES || row >= BTA_HD_NUM_EVENTS) return;
  APPL_TRACE_EVENT("%s: state=%s (%d) event=%s (%d)", __func__, bta_hd_state_name(state), state,
                   bta_hd_evt_name(row), row);
  const Cell &cell = bta_hd_st_tbl[state][row];
  if (cell.action != kNone) bta_hd_action[cell.action](p_data);
  uint8_t next = cell.next;
  // A registration that published no record leaves no application: a
  // second one must be taken.
  if (cell.action == kRegister && bta_hd_cb.sdp_handle == 0) next = kInit;
  bta_hd_cb.sm_state = next;
  if (next != state) {
    APPL_TRACE_EVENT("%s: [new] state=%s (%d)", __func__, bta_hd_state_name(next), next);
  }
}

bool bta_hd_hdl_event(BT_HDR *p_msg) {
  auto *p_data = reinterpret_cast<tBTA_HD_DATA *>(p_msg);
  switch (p_msg->event) {
    case BTA_HD_API_ENABLE_EVT:
      bta_hd_api_enable(p_data);
      break;
    case BTA_HD_API_DISABLE_EVT:
      if (bta_hd_cb.sm_state == BTA_HD_CONN_ST) {
        APPL_TRACE_WARNING("%s: host connected, need to disconnect before disabling", __func__);
        bta_hd_cb.disable_w4_close = 1;
        bta_hd_sm_execute(BTA_HD_API_UNREGISTER_APP_EVT, p_data);
      } else {
        bta_hd_api_disable();
      }
      break;
    default:
      bta_hd_sm_execute(p_msg->event, p_data);
      // The protocol's buffer is the message's, whether an action read it
      // or the state dropped the event.
      if (p_msg->event >= BTA_HD_INT_OPEN_EVT && p_msg->event <= BTA_HD_INT_EXIT_SUSPEND_EVT) {
        if (p_data->cback_data.p_data != nullptr) GKI_freebuf(p_data->cback_data.p_data);
        p_data->cback_data.p_data = nullptr;
      }
      break;
  }
  return true;
}

}  // extern "C"
