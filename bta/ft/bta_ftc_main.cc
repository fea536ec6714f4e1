// The client's module: the control block, enable with the PCE record, the
// state machine and its tables, and the activity reports to the device
// manager. Stack task.
#include <string.h>
#include <time.h>

#include <array>

#include "bta_ftc_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

// Runs the client as a table-driven state machine over one global control block. bta_ftc_hdl_event
// takes each message: an enable fills the block, a message that comes before any enable just has
// its packet released, and the rest go to bta_ftc_sm_execute. That picks a cell by the current
// state and the event's low byte, stores the next state and then runs up to two actions, which can
// feed in further events through bta_ftc_sm_execute_internal. After the outer run, the state and
// the current operation decide whether the device manager is told busy or idle.
tBTA_FTC_CB bta_ftc_cb;

// Pairs the message handler with the disable entry point, so messages routed through this record
// arrive at bta_ftc_hdl_event.
const tBTA_SYS_MODULE_REC bta_ftc_reg = {bta_ftc_hdl_event, BTA_FtcDisable};

namespace {

// Each value is an index into bta_ftc_action, so the order here and the order there must stay the
// same. Inserting a value in the middle shifts all the later ones and would make the state tables
// run the wrong functions.
enum Action : uint8_t {
  kInitOpen,       // 0
  kStartClient,    // 1
  kStopClient,     // 2
  kInitGetfile,    // 3
  kInitPutfile,    // 4
  kListdir,        // 5
  kChdir,          // 6
  kMkdir,          // 7
  kRemove,         // 8
  kSendAuthrsp,    // 9
  kCiWrite,        // 10
  kCiRead,         // 11
  kCiOpen,         // 12
  kCiResume,       // 13
  kObxSessRsp,     // 14
  kObxGetSrmRsp,   // 15
  kCiWriteSrm,     // 16
  kSuspended,      // 17
  kObxConnRsp,     // 18
  kClose,          // 19
  kOpenFail,       // 20
  kObxAbortRsp,    // 21
  kObxPassword,    // 22
  kObxTimeout,     // 23
  kObxPutRsp,      // 24
  kObxGetRsp,      // 25
  kObxSetpathRsp,  // 26
  kTransCmpl,      // 27
  kFreeDb,         // 28
  kIgnoreObx,      // 29
  kFindService,    // 30
  kInitialize,     // 31
  kCloseComplete,  // 32
  kBicPut,         // 33
  kBicAbort,       // 34
  kSetDisable,     // 35
  kAbort,          // 36
  kApiAction,      // 37
  kObxActionRsp,   // 38
  kRspTimeout,     // 39
  kContinueDl,     // 40
  kSetA2dpState,   // 41
  // Has two uses: a cell slot with nothing to run, and the length of bta_ftc_action. It must stay
  // last, because its value 42 is the count of the real actions before it.
  kNone,           // 42: no action
};

using tBTA_FTC_ACTION = void (*)(tBTA_FTC_CB *, tBTA_FTC_DATA *);
// Ten rows of four and one of two make the 42 entries. One entry too many does not compile, but
// one too few does and leaves a null pointer at the end, so add to the enum and to this list
// together.
constexpr std::array<tBTA_FTC_ACTION, kNone> bta_ftc_action = {
    bta_ftc_init_open,       bta_ftc_start_client,   bta_ftc_stop_client,     bta_ftc_init_getfile,
    bta_ftc_init_putfile,    bta_ftc_listdir,        bta_ftc_chdir,           bta_ftc_mkdir,
    bta_ftc_remove,          bta_ftc_send_authrsp,   bta_ftc_ci_write,        bta_ftc_ci_read,
    bta_ftc_ci_open,         bta_ftc_ci_resume,      bta_ftc_obx_sess_rsp,    bta_ftc_obx_get_srm_rsp,
    bta_ftc_ci_write_srm,    bta_ftc_suspended,      bta_ftc_obx_conn_rsp,    bta_ftc_close,
    bta_ftc_open_fail,       bta_ftc_obx_abort_rsp,  bta_ftc_obx_password,    bta_ftc_obx_timeout,
    bta_ftc_obx_put_rsp,     bta_ftc_obx_get_rsp,    bta_ftc_obx_setpath_rsp, bta_ftc_trans_cmpl,
    bta_ftc_free_db,         bta_ftc_ignore_obx,     bta_ftc_find_service,    bta_ftc_initialize,
    bta_ftc_close_complete,  bta_ftc_bic_put,        bta_ftc_bic_abort,       bta_ftc_set_disable,
    bta_ftc_abort,           bta_ftc_api_action,     bta_ftc_obx_action_rsp,  bta_ftc_rsp_timeout,
    bta_ftc_continue_dl,     bta_ftc_set_A2DP_state,
};

// One table entry: what to do for an event in a state and where to go. The SDP_FAIL cell of the
// second row, for example, moves to closing, frees the discovery database and then runs the close
// action.
struct Cell {
  // Must be set if second is set, since bta_ftc_sm_execute looks at second just when first is not
  // kNone.
  Action first;
  // Runs after first with the same data pointer, even if first has already moved the state on.
  Action second;
  // Stored before the actions run. A cell that should stay put has to name its own state, because
  // there is no value for "unchanged".
  uint8_t next;
};

// Short names that keep the table rows readable. The rows of bta_ftc_st_tbl are placed by
// position, so their order has to follow the numeric values of these states.
constexpr uint8_t kIdle = BTA_FTC_IDLE_ST;
constexpr uint8_t kW4Conn = BTA_FTC_W4_CONN_ST;
constexpr uint8_t kConn = BTA_FTC_CONN_ST;
constexpr uint8_t kSuspending = BTA_FTC_SUSPENDING_ST;
constexpr uint8_t kClosing = BTA_FTC_CLOSING_ST;

// bta_ftc_st_tbl: by state, then by the event's low byte.
constexpr Cell bta_ftc_st_tbl[BTA_FTC_NUM_STATES][BTA_FTC_NUM_SM_EVENTS] = {
    // bta_ftc_st_idle
    {
        /* API_DISABLE     */ {kSetDisable, kInitialize, kIdle},
        /* API_OPEN        */ {kInitOpen, kFindService, kW4Conn},
        /* API_CLOSE       */ {kNone, kNone, kIdle},
        /* API_PUTFILE     */ {kNone, kNone, kIdle},
        /* API_GETFILE     */ {kNone, kNone, kIdle},
        /* API_LISTDIR     */ {kNone, kNone, kIdle},
        /* API_CHDIR       */ {kNone, kNone, kIdle},
        /* API_MKDIR       */ {kNone, kNone, kIdle},
        /* API_REMOVE      */ {kNone, kNone, kIdle},
        /* API_AUTHRSP     */ {kNone, kNone, kIdle},
        /* API_ABORT       */ {kNone, kNone, kIdle},
        /* API_ACTION      */ {kNone, kNone, kIdle},
        /* OBX_ACTION_RSP  */ {kIgnoreObx, kNone, kIdle},
        /* CI_SESSION      */ {kNone, kNone, kIdle},
        /* SDP_OK          */ {kNone, kNone, kIdle},
        /* SDP_FAIL        */ {kNone, kNone, kIdle},
        /* SDP_NEXT        */ {kNone, kNone, kIdle},
        /* CI_WRITE        */ {kNone, kNone, kIdle},
        /* CI_READ         */ {kNone, kNone, kIdle},
        /* CI_OPEN         */ {kNone, kNone, kIdle},
        /* OBX_CONN_RSP    */ {kIgnoreObx, kNone, kIdle},
        /* OBX_ABORT_RSP   */ {kIgnoreObx, kNone, kIdle},
        /* OBX_TOUT        */ {kIgnoreObx, kNone, kIdle},
        /* OBX_PASSWORD    */ {kIgnoreObx, kNone, kIdle},
        /* OBX_CLOSE       */ {kIgnoreObx, kNone, kIdle},
        /* OBX_PUT_RSP     */ {kIgnoreObx, kNone, kIdle},
        /* OBX_GET_RSP     */ {kIgnoreObx, kNone, kIdle},
        /* OBX_SETPATH_RSP */ {kIgnoreObx, kNone, kIdle},
        /* OBX_CMPL        */ {kNone, kNone, kIdle},
        /* CLOSE_CMPL      */ {kNone, kNone, kIdle},
        /* DISABLE_CMPL    */ {kNone, kNone, kIdle},
        /* RSP_TOUT        */ {kNone, kNone, kIdle},
        /* CONTINUE_DL     */ {kNone, kNone, kIdle},
        /* SET_A2DP_STATE  */ {kSetA2dpState, kNone, kIdle},
    },
    // bta_ftc_st_w4_conn
    {
        /* API_DISABLE     */ {kSetDisable, kStopClient, kClosing},
        /* API_OPEN        */ {kNone, kNone, kW4Conn},
        /* API_CLOSE       */ {kStopClient, kNone, kClosing},
        /* API_PUTFILE     */ {kBicPut, kNone, kW4Conn},
        /* API_GETFILE     */ {kNone, kNone, kW4Conn},
        /* API_LISTDIR     */ {kNone, kNone, kW4Conn},
        /* API_CHDIR       */ {kNone, kNone, kW4Conn},
        /* API_MKDIR       */ {kNone, kNone, kW4Conn},
        /* API_REMOVE      */ {kNone, kNone, kW4Conn},
        /* API_AUTHRSP     */ {kSendAuthrsp, kNone, kW4Conn},
        /* API_ABORT       */ {kBicAbort, kNone, kW4Conn},
        /* API_ACTION      */ {kNone, kNone, kW4Conn},
        /* OBX_ACTION_RSP  */ {kIgnoreObx, kNone, kW4Conn},
        /* CI_SESSION      */ {kCiResume, kNone, kW4Conn},
        /* SDP_OK          */ {kFreeDb, kStartClient, kW4Conn},
        /* SDP_FAIL        */ {kFreeDb, kClose, kClosing},
        /* SDP_NEXT        */ {kFreeDb, kFindService, kW4Conn},
        /* CI_WRITE        */ {kNone, kNone, kW4Conn},
        /* CI_READ         */ {kNone, kNone, kW4Conn},
        /* CI_OPEN         */ {kNone, kNone, kW4Conn},
        /* OBX_CONN_RSP    */ {kObxConnRsp, kNone, kConn},
        /* OBX_ABORT_RSP   */ {kIgnoreObx, kNone, kW4Conn},
        /* OBX_TOUT        */ {kObxTimeout, kNone, kW4Conn},
        /* OBX_PASSWORD    */ {kObxPassword, kNone, kW4Conn},
        /* OBX_CLOSE       */ {kOpenFail, kNone, kClosing},
        /* OBX_PUT_RSP     */ {kIgnoreObx, kNone, kW4Conn},
        /* OBX_GET_RSP     */ {kIgnoreObx, kNone, kW4Conn},
        /* OBX_SETPATH_RSP */ {kIgnoreObx, kNone, kW4Conn},
        /* OBX_CMPL        */ {kNone, kNone, kW4Conn},
        /* CLOSE_CMPL      */ {kCloseComplete, kNone, kIdle},
        /* DISABLE_CMPL    */ {kNone, kNone, kIdle},
        /* RSP_TOUT        */ {kNone, kNone, kIdle},
        /* CONTINUE_DL     */ {kNone, kNone, kW4Conn},
        /* SET_A2DP_STATE  */ {kSetA2dpState, kNone, kW4Conn},
    },
    // bta_ftc_st_connected
    {
        /* API_DISABLE     */ {kSetDisable, kStopClient, kClosing},
        /* API_OPEN        */ {kNone, kNone, kConn},
        /* API_CLOSE       */ {kStopClient, kNone, kClosing},
        /* API_PUTFILE     */ {kInitPutfile, kNone, kConn},
        /* API_GETFILE     */ {kInitGetfile, kNone, kConn},
        /* API_LISTDIR     */ {kListdir, kNone, kConn},
        /* API_CHDIR       */ {kChdir, kNone, kConn},
        /* API_MKDIR       */ {kMkdir, kNone, kConn},
        /* API_REMOVE      */ {kRemove, kNone, kConn},
        /* API_AUTHRSP     */ {kSendAuthrsp, kNone, kConn},
        /* API_ABORT       */ {kAbort, kNone, kConn},
        /* API_ACTION      */ {kApiAction, kNone, kConn},
        /* OBX_ACTION_RSP  */ {kObxActionRsp, kNone, kConn},
        /* CI_SESSION      */ {kNone, kNone, kConn},
        /* SDP_OK          */ {kNone, kNone, kConn},
        /* SDP_FAIL        */ {kNone, kNone, kConn},
        /* SDP_NEXT        */ {kNone, kNone, kConn},
        /* CI_WRITE        */ {kCiWrite, kNone, kConn},
        /* CI_READ         */ {kCiRead, kNone, kConn},
        /* CI_OPEN         */ {kCiOpen, kNone, kConn},
        /* OBX_CONN_RSP    */ {kSuspended, kNone, kConn},
        /* OBX_ABORT_RSP   */ {kObxAbortRsp, kNone, kConn},
        /* OBX_TOUT        */ {kObxTimeout, kNone, kConn},
        /* OBX_PASSWORD    */ {kObxPassword, kNone, kConn},
        /* OBX_CLOSE       */ {kClose, kNone, kClosing},
        /* OBX_PUT_RSP     */ {kObxPutRsp, kNone, kConn},
        /* OBX_GET_RSP     */ {kObxGetRsp, kNone, kConn},
        /* OBX_SETPATH_RSP */ {kObxSetpathRsp, kNone, kConn},
        /* OBX_CMPL        */ {kTransCmpl, kNone, kConn},
        /* CLOSE_CMPL      */ {kNone, kNone, kConn},
        /* DISABLE_CMPL    */ {kNone, kNone, kIdle},
        /* RSP_TOUT        */ {kRspTimeout, kNone, kConn},
        /* CONTINUE_DL     */ {kContinueDl, kNone, kConn},
        /* SET_A2DP_STATE  */ {kSetA2dpState, kNone, kConn},
    },
    // bta_ftc_st_suspending
    {
        /* API_DISABLE     */ {kSetDisable, kStopClient, kClosing},
        /* API_OPEN        */ {kNone, kNone, kSuspending},
        /* API_CLOSE       */ {kStopClient, kNone, kClosing},
        /* API_PUTFILE     */ {kNone, kNone, kSuspending},
        /* API_GETFILE     */ {kNone, kNone, kSuspending},
        /* API_LISTDIR     */ {kNone, kNone, kSuspending},
        /* API_CHDIR       */ {kNone, kNone, kSuspending},
        /* API_MKDIR       */ {kNone, kNone, kSuspending},
        /* API_REMOVE      */ {kNone, kNone, kSuspending},
        /* API_AUTHRSP     */ {kNone, kNone, kSuspending},
        /* API_ABORT       */ {kNone, kNone, kSuspending},
        /* API_ACTION      */ {kNone, kNone, kSuspending},
        /* OBX_ACTION_RSP  */ {kNone, kNone, kSuspending},
        /* CI_SESSION      */ {kNone, kNone, kSuspending},
        /* SDP_OK          */ {kNone, kNone, kSuspending},
        /* SDP_FAIL        */ {kNone, kNone, kSuspending},
        /* SDP_NEXT        */ {kNone, kNone, kSuspending},
        /* CI_WRITE        */ {kCiWriteSrm, kNone, kSuspending},
        /* CI_READ         */ {kCiRead, kNone, kSuspending},
        /* CI_OPEN         */ {kCiOpen, kNone, kSuspending},
        /* OBX_CONN_RSP    */ {kObxSessRsp, kNone, kClosing},
        /* OBX_ABORT_RSP   */ {kObxAbortRsp, kNone, kSuspending},
        /* OBX_TOUT        */ {kObxTimeout, kNone, kSuspending},
        /* OBX_PASSWORD    */ {kIgnoreObx, kNone, kSuspending},
        /* OBX_CLOSE       */ {kClose, kNone, kClosing},
        /* OBX_PUT_RSP     */ {kObxPutRsp, kNone, kSuspending},
        /* OBX_GET_RSP     */ {kObxGetSrmRsp, kNone, kSuspending},
        /* OBX_SETPATH_RSP */ {kIgnoreObx, kNone, kSuspending},
        /* OBX_CMPL        */ {kNone, kNone, kSuspending},
        /* CLOSE_CMPL      */ {kNone, kNone, kSuspending},
        /* DISABLE_CMPL    */ {kNone, kNone, kIdle},
        /* RSP_TOUT        */ {kRspTimeout, kNone, kClosing},
        /* CONTINUE_DL     */ {kNone, kNone, kSuspending},
        /* SET_A2DP_STATE  */ {kSetA2dpState, kNone, kSuspending},
    },
    // bta_ftc_st_closing
    {
        /* API_DISABLE     */ {kSetDisable, kNone, kClosing},
        /* API_OPEN        */ {kNone, kNone, kClosing},
        /* API_CLOSE       */ {kNone, kNone, kClosing},
        /* API_PUTFILE     */ {kNone, kNone, kClosing},
        /* API_GETFILE     */ {kNone, kNone, kClosing},
        /* API_LISTDIR     */ {kNone, kNone, kClosing},
        /* API_CHDIR       */ {kNone, kNone, kClosing},
        /* API_MKDIR       */ {kNone, kNone, kClosing},
        /* API_REMOVE      */ {kNone, kNone, kClosing},
        /* API_AUTHRSP     */ {kNone, kNone, kClosing},
        /* API_ABORT       */ {kNone, kNone, kClosing},
        /* API_ACTION      */ {kNone, kNone, kClosing},
        /* OBX_ACTION_RSP  */ {kIgnoreObx, kNone, kClosing},
        /* CI_SESSION      */ {kNone, kNone, kClosing},
        /* SDP_OK          */ {kFreeDb, kClose, kClosing},
        /* SDP_FAIL        */ {kFreeDb, kClose, kClosing},
        /* SDP_NEXT        */ {kFreeDb, kClose, kClosing},
        /* CI_WRITE        */ {kCloseComplete, kNone, kIdle},
        /* CI_READ         */ {kCloseComplete, kNone, kIdle},
        /* CI_OPEN         */ {kCloseComplete, kNone, kIdle},
        /* OBX_CONN_RSP    */ {kIgnoreObx, kNone, kClosing},
        /* OBX_ABORT_RSP   */ {kObxAbortRsp, kNone, kClosing},
        /* OBX_TOUT        */ {kObxTimeout, kNone, kClosing},
        /* OBX_PASSWORD    */ {kIgnoreObx, kNone, kClosing},
        /* OBX_CLOSE       */ {kClose, kNone, kClosing},
        /* OBX_PUT_RSP     */ {kIgnoreObx, kNone, kClosing},
        /* OBX_GET_RSP     */ {kIgnoreObx, kNone, kClosing},
        /* OBX_SETPATH_RSP */ {kIgnoreObx, kNone, kClosing},
        /* OBX_CMPL        */ {kNone, kNone, kClosing},
        /* CLOSE_CMPL      */ {kCloseComplete, kNone, kIdle},
        /* DISABLE_CMPL    */ {kNone, kNone, kIdle},
        /* RSP_TOUT        */ {kRspTimeout, kCloseComplete, kIdle},
        /* CONTINUE_DL     */ {kNone, kNone, kClosing},
        /* SET_A2DP_STATE  */ {kSetA2dpState, kNone, kClosing},
    },
};

// Indexed by the state value, in the same order as the rows of the state table.
constexpr const char *kStateNames[BTA_FTC_NUM_STATES] = {
    "BTA_FTC_IDLE_ST", "BTA_FTC_W4_CONN_ST", "BTA_FTC_CONN_ST", "BTA_FTC_SUSPENDING_ST", "BTA_FTC_CLOSING_ST",
};

// Indexed by the event's low byte. It has one entry more than the state tables have events, for
// the enable event, which is handled before the state machine. The A2DP state event, index 33, has
// no name here and so is traced as unknown.
constexpr const char *kEventNames[BTA_FTC_NUM_SM_EVENTS + 1] = {
    "BTA_FTC_API_DISABLE_EVT",     "BTA_FTC_API_OPEN_EVT",        "BTA_FTC_API_CLOSE_EVT",
    "BTA_FTC_API_PUTFILE_EVT",     "BTA_FTC_API_GETFILE_EVT",     "BTA_FTC_API_LISTDIR_EVT",
    "BTA_FTC_API_CHDIR_EVT",       "BTA_FTC_API_MKDIR_EVT",       "BTA_FTC_API_REMOVE_EVT",
    "BTA_FTC_API_AUTHRSP_EVT",     "BTA_FTC_API_ABORT_EVT",       "BTA_FTC_API_ACTION_EVT",
    "BTA_FTC_OBX_ACTION_RSP_EVT",  "BTA_FTC_CI_SESSION_EVT",      "BTA_FTC_SDP_OK_EVT",
    "BTA_FTC_SDP_FAIL_EVT",        "BTA_FTC_SDP_NEXT_EVT",        "BTA_FTC_CI_WRITE_EVT",
    "BTA_FTC_CI_READ_EVT",         "BTA_FTC_CI_OPEN_EVT",         "BTA_FTC_OBX_CONN_RSP_EVT",
    "BTA_FTC_OBX_ABORT_RSP_EVT",   "BTA_FTC_OBX_TOUT_EVT",        "BTA_FTC_OBX_PASSWORD_EVT",
    "BTA_FTC_OBX_CLOSE_EVT",       "BTA_FTC_OBX_PUT_RSP_EVT",     "BTA_FTC_OBX_GET_RSP_EVT",
    "BTA_FTC_OBX_SETPATH_RSP_EVT", "BTA_FTC_OBX_CMPL_EVT",        "BTA_FTC_CLOSE_CMPL_EVT",
    "BTA_FTC_DISABLE_CMPL_EVT",    "BTA_FTC_RSP_TOUT_EVT",        "BTA_FTC_CONTINUE_DL_EVT",
    nullptr,                       "BTA_FTC_API_ENABLE_EVT",
};

// The client role's own class UUID, which goes into the service class list. The profile descriptor
// uses the separate profile UUID below.
constexpr uint16_t kUuidPbapPce = 0x112E;
constexpr uint16_t kUuidPbap = 0x1130;
constexpr uint16_t kUuidPublicBrowseGroup = 0x1002;
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
// Major version in the high byte and minor in the low one, so 0x0100 reads as 1.0.
constexpr uint16_t kPbapVersion = 0x0100;

// The range check lets a trace print a state value that lies outside the name table.
const char *state_name(uint8_t state) { return state < BTA_FTC_NUM_STATES ? kStateNames[state] : "unknown"; }

// The "PBAP PCE" record: client class, name, profile, public browse group.
void bta_ftc_sdp_register(tBTA_FTC_CB *p_cb) {
  // Handle 0 means that there is no record, both as the result of a failed create and as the value
  // kept in the control block.
  p_cb->sdp_handle = SDP_CreateRecord();
  if (p_cb->sdp_handle == 0) {
    APPL_TRACE_ERROR("FTC SDP: Unable to register PBAP PCE Service");
    return;
  }
  // A record without its service class could not be found by class, so this failure takes the
  // whole record back.
  if (!SDP_AddServiceClassIdList(p_cb->sdp_handle, 1, &kUuidPbapPce)) {
    SDP_DeleteRecord(p_cb->sdp_handle);
    // Cleared so that the control block does not keep the handle of a deleted record.
    p_cb->sdp_handle = 0;
    APPL_TRACE_ERROR("bta_ftc_sdp_register FAILED");
    return;
  }
  // The name is optional: with a null or empty one the record is registered without the attribute.
  const char *p_name = p_bta_ft_cfg->pce_name;
  if (p_name != nullptr && p_name[0] != '\0') {
    // The length counts the terminating NUL, so a name of three characters is stored as four
    // bytes.
    SDP_AddAttribute(p_cb->sdp_handle, kAttrServiceName, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_name) + 1),
                     reinterpret_cast<const uint8_t *>(p_name));
  }
  SDP_AddProfileDescriptorList(p_cb->sdp_handle, kUuidPbap, kPbapVersion);
  SDP_AddUuidSequence(p_cb->sdp_handle, kAttrBrowseGroupList, 1, &kUuidPublicBrowseGroup);
  // Reached just when the record exists and has its class list; both failure paths return before
  // it.
  bta_sys_add_uuid(kUuidPbapPce);
  APPL_TRACE_EVENT("FTC:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
}

// Sets up the control block on the first enable. A repeated enable changes nothing, neither the
// callback nor the app id, but the callback registered first is still told that the client is
// enabled.
void bta_ftc_api_enable(tBTA_FTC_CB *p_cb, const tBTA_FTC_API_ENABLE *p_msg) {
  if (!p_cb->is_enabled) {
    // Wipes what an earlier use left behind and puts the state at 0, the first row of the state
    // table. The fields below must be set after it.
    memset(p_cb, 0, sizeof(*p_cb));
    p_cb->p_cback = p_msg->p_cback;
    p_cb->app_id = p_msg->app_id;
    // 0 is a valid descriptor, so the zero left by the memset would look like an open file.
    p_cb->fd = -1;
    // Opens the gate in bta_ftc_hdl_event; until then messages do not reach the state machine.
    p_cb->is_enabled = true;
    // With no features configured the client works without a service record, and sdp_handle stays
    // 0.
    if (p_bta_ft_cfg->pce_features) bta_ftc_sdp_register(p_cb);
  }
  // Stands outside the block above so that a second enable is answered as well.
  if (p_cb->p_cback != nullptr) p_cb->p_cback(BTA_FTC_ENABLE_EVT, nullptr);
}

// The device manager is told when an operation starts on a connection
// reported idle, and when it ends.
void bta_ftc_report_activity(tBTA_FTC_CB *p_cb) {
  // pm_idle is 1 while the device manager's last word on this connection is idle. The waiting,
  // suspending and closing states match neither branch and leave it as it is.
  if (p_cb->state == BTA_FTC_IDLE_ST) {
    // Makes the next connection start as not yet reported, so that its first check without an
    // operation reports idle.
    p_cb->pm_idle = 0;
  } else if (p_cb->state == BTA_FTC_CONN_ST) {
    // Both reports go out on a change, not on each event. On a new connection pm_idle is 0 and no
    // operation runs, so idle is reported and pm_idle becomes 1. A get then reports busy and sets
    // 0, further packets of that get report nothing, and its end reports idle again.
    if (p_cb->pm_idle == 1 && p_cb->obx_oper != FTC_OP_NONE) {
      APPL_TRACE_DEBUG("BTA FTC informs DM/PM busy state");
      bta_sys_busy(BTA_ID_PBC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = 0;
    } else if (p_cb->pm_idle == 0 && p_cb->obx_oper == FTC_OP_NONE) {
      APPL_TRACE_DEBUG("BTA FTC informs DM/PM idle state");
      bta_sys_idle(BTA_ID_PBC, p_cb->app_id, p_cb->bd_addr);
      p_cb->pm_idle = 1;
    }
  }
}

}  // namespace

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings can serve as elapsed time.
extern "C" void bta_ftc_monotonic_now(struct timespec *p_now) { clock_gettime(CLOCK_MONOTONIC, p_now); }

// Looks at the low byte alone, so the module part of the event does not matter. The returned
// strings are constants and are not to be freed.
extern "C" const char *ftc_evt_code(uint16_t evt_code) {
  const uint16_t n = evt_code & 0x00FF;
  // Uses > and not >=, because the name table has that one extra entry for the enable event.
  if (n > BTA_FTC_NUM_SM_EVENTS || kEventNames[n] == nullptr) return "unknown FTC event code";
  return kEventNames[n];
}

// Runs one event to its end. Actions may call back into it, so a caller has to expect that the
// state has moved several steps by the time it returns.
extern "C" void bta_ftc_sm_execute(tBTA_FTC_CB *p_cb, uint16_t event, tBTA_FTC_DATA *p_data) {
  // The low byte is the column of the table; the high byte names the module and is not checked
  // here.
  const uint8_t n = static_cast<uint8_t>(event & 0x00FF);
  // Both indexes are checked before the lookup, and an event or state outside the table is dropped
  // without a trace.
  if (n >= BTA_FTC_NUM_SM_EVENTS || p_cb->state >= BTA_FTC_NUM_STATES) return;
  // Kept because p_cb->state is overwritten below, while the table lookup and the closing trace
  // need the state the event arrived in.
  const uint8_t in_state = p_cb->state;
  APPL_TRACE_EVENT("bta_ftc_sm_execute: State 0x%02x [%s], Event 0x%x[%s]", in_state, state_name(in_state), event,
                   ftc_evt_code(event));
  // The reference points into a constant table, so it stays valid when an action runs another
  // event and changes the state.
  const Cell &cell = bta_ftc_st_tbl[in_state][n];
  // The next state first: an action may move on again, and a nested run
  // sees where this one leads.
  p_cb->state = cell.next;
  // kNone equals the length of bta_ftc_action, so calling through it would read past the end of
  // the array.
  if (cell.first != kNone) {
    bta_ftc_action[cell.first](p_cb, p_data);
    // In idle, for example, an open event has already set the waiting state when bta_ftc_init_open
    // runs, and bta_ftc_find_service follows with the same message.
    if (cell.second != kNone) bta_ftc_action[cell.second](p_cb, p_data);
  }
  // Compares with the state after all actions, so nested events are included. A run that ends
  // where it began prints nothing here.
  if (in_state != p_cb->state) {
    APPL_TRACE_EVENT("FTC State Change: [%s] -> [%s] after Event [%s]", state_name(in_state),
                     state_name(p_cb->state), ftc_evt_code(event));
  }
}

extern "C" bool bta_ftc_sm_cell(uint8_t state, uint16_t event, tBTA_FTC_ACTION_FN *p_first,
                                tBTA_FTC_ACTION_FN *p_second, uint8_t *p_next) {
  const uint16_t row = static_cast<uint16_t>(event - BTA_FTC_API_DISABLE_EVT);
  if (row >= BTA_FTC_NUM_SM_EVENTS || state >= BTA_FTC_NUM_STATES) return false;
  const Cell &cell = bta_ftc_st_tbl[state][row];
  *p_first = cell.first == kNone ? nullptr : bta_ftc_action[cell.first];
  *p_second = cell.first == kNone || cell.second == kNone ? nullptr : bta_ftc_action[cell.second];
  *p_next = cell.next;
  return true;
}

// Lets client code raise an event at once instead of queueing a message. It works on the global
// control block and skips both the enabled check and the activity report; in a nested call the
// report follows when the outer message is done.
extern "C" void bta_ftc_sm_execute_internal(uint16_t event, uint8_t rsp_code) {
  // Lives on the stack, so an action must not keep a pointer to it or try to free it.
  tBTA_FTC_OBX_EVT msg;
  // Fields other than the event and the response code are zero, which actions see as null pointers
  // and zero lengths.
  memset(&msg, 0, sizeof(msg));
  msg.hdr.event = event;
  msg.rsp_code = rsp_code;
  bta_ftc_sm_execute(&bta_ftc_cb, event, reinterpret_cast<tBTA_FTC_DATA *>(&msg));
}

extern "C" bool bta_ftc_hdl_event(BT_HDR *p_msg) {
  tBTA_FTC_CB *p_cb = &bta_ftc_cb;
  // Comes before the enabled check, since this message is the one that sets is_enabled.
  if (p_msg->event == BTA_FTC_API_ENABLE_EVT) {
    bta_ftc_api_enable(p_cb, reinterpret_cast<tBTA_FTC_API_ENABLE *>(p_msg));
    return true;
  }
  if (!p_cb->is_enabled) {
    // Nothing before the first enable; a packet the message carries is freed.
    bta_ftc_ignore_obx(p_cb, reinterpret_cast<tBTA_FTC_DATA *>(p_msg));
    return true;
  }
  bta_ftc_sm_execute(p_cb, p_msg->event, reinterpret_cast<tBTA_FTC_DATA *>(p_msg));
  // Runs after the state machine so that it sees the final state and operation, with those of
  // nested events included.
  bta_ftc_report_activity(p_cb);
  return true;
}
