// The hands-free unit's module: the control block and its device blocks,
// the lookups, enable and disable, the connection state machine, and the
// collision handling. Stack task (enable and disable are direct calls).
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_acl_int.h"
#include "port_api.h"
#include "utl.h"

// Keeps one block per phone in bta_hf_client_cb_arr and names each block by a handle, its index
// plus one. Messages carry that handle in layer_specific: sm_execute finds the block, picks a
// table cell by state and event, sets the next state and runs up to two actions. Reaching OPEN or
// INIT is told to the application callback, and a block left in INIT is freed unless a collision
// timer holds it. Enable has to come first, because it sets how many blocks are in use and starts
// the server; disable drops the connections and clears the allocated blocks.
tBTA_HF_CLIENT_CB_ARR bta_hf_client_cb_arr;

const tBTA_SYS_MODULE_REC bta_hf_client_reg = {bta_hf_client_hdl_event, BTA_HfClientDisable};

namespace {

constexpr uint16_t kCodServiceAudio = 0x2000;
constexpr uint8_t kHciConnectionTimeout = 0x08;
constexpr uint8_t kHciAuthFailure = 0x05;

/* ---- The state table ---- */

enum Action : uint8_t {
  // The values index bta_hf_client_action, so both lists must keep the same order. A new action
  // goes before kNone here and at the same position there.
  kRfcDoClose,     // 0
  kStartClose,     // 1
  kStartOpen,      // 2
  kRfcAcpOpen,     // 3
  kScoListen,      // 4
  kScoConnOpen,    // 5
  kScoConnClose,   // 6
  kScoOpen,        // 7
  kScoClose,       // 8
  kFreeDb,         // 9
  kOpenFail,       // 10
  kRfcOpen,        // 11
  kRfcFail,        // 12
  kDiscIntRes,     // 13
  kRfcDoOpen,      // 14
  kDiscFail,       // 15
  kRfcClose,       // 16
  kRfcData,        // 17
  kDiscAcpRes,     // 18
  kSvcConnOpen,    // 19
  kSendAtCmd,      // 20
  // Being last, it equals the number of real actions and gives the array its size. It is one past
  // the end as an index, so sm_execute tests for it before each call.
  kNone,           // 21: no action
};

using tBTA_HF_CLIENT_ACTION = void (*)(tBTA_HF_CLIENT_DATA *);
// An initializer too many does not compile, but one too few does: std::array fills the rest with
// null pointers, and the call through such an entry would crash.
constexpr std::array<tBTA_HF_CLIENT_ACTION, kNone> bta_hf_client_action = {
    bta_hf_client_rfc_do_close,  bta_hf_client_start_close,    bta_hf_client_start_open,
    bta_hf_client_rfc_acp_open,  bta_hf_client_sco_listen,     bta_hf_client_sco_conn_open,
    bta_hf_client_sco_conn_close, bta_hf_client_sco_open,      bta_hf_client_sco_close,
    bta_hf_client_free_db,       bta_hf_client_open_fail,      bta_hf_client_rfc_open,
    bta_hf_client_rfc_fail,      bta_hf_client_disc_int_res,   bta_hf_client_rfc_do_open,
    bta_hf_client_disc_fail,     bta_hf_client_rfc_close,      bta_hf_client_rfc_data,
    bta_hf_client_disc_acp_res,  bta_hf_client_svc_conn_open,  bta_hf_client_send_at_cmd,
};

// The state becomes next before first and second run, in that order. An action can therefore send
// a further event through the machine and have it judged from the new state.
struct Cell {
  Action first;
  Action second;
  uint8_t next;
};

constexpr uint8_t kInit = BTA_HF_CLIENT_INIT_ST;
constexpr uint8_t kOpening = BTA_HF_CLIENT_OPENING_ST;
constexpr uint8_t kOpen = BTA_HF_CLIENT_OPEN_ST;
constexpr uint8_t kClosing = BTA_HF_CLIENT_CLOSING_ST;

// bta_hf_client_st_tbl: by state, then by the event's low byte.
constexpr Cell bta_hf_client_st_tbl[BTA_HF_CLIENT_NUM_STATES][BTA_HF_CLIENT_NUM_EVENTS] = {
    // INIT
    {
        /* API_OPEN        */ {kStartOpen, kNone, kOpening},
        /* API_CLOSE       */ {kNone, kNone, kInit},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kInit},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kInit},
        /* RFC_OPEN        */ {kRfcAcpOpen, kScoListen, kOpen},
        /* RFC_CLOSE       */ {kNone, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kInit},
        /* RFC_DATA        */ {kNone, kNone, kInit},
        /* DISC_ACP_RES    */ {kFreeDb, kNone, kInit},
        /* DISC_INT_RES    */ {kNone, kNone, kInit},
        /* DISC_OK         */ {kNone, kNone, kInit},
        /* DISC_FAIL       */ {kNone, kNone, kInit},
        /* SCO_OPEN        */ {kNone, kNone, kInit},
        /* SCO_CLOSE       */ {kScoConnClose, kNone, kInit},
        /* SEND_AT_CMD     */ {kNone, kNone, kInit},
    },
    // OPENING
    {
        /* API_OPEN        */ {kOpenFail, kNone, kOpening},
        /* API_CLOSE       */ {kRfcDoClose, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kOpening},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kOpening},
        /* RFC_OPEN        */ {kRfcOpen, kScoListen, kOpen},
        /* RFC_CLOSE       */ {kRfcFail, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kOpening},
        /* RFC_DATA        */ {kNone, kNone, kOpening},
        /* DISC_ACP_RES    */ {kNone, kNone, kOpening},
        /* DISC_INT_RES    */ {kDiscIntRes, kNone, kOpening},
        /* DISC_OK         */ {kRfcDoOpen, kNone, kOpening},
        /* DISC_FAIL       */ {kDiscFail, kNone, kInit},
        /* SCO_OPEN        */ {kNone, kNone, kOpening},
        /* SCO_CLOSE       */ {kNone, kNone, kOpening},
        /* SEND_AT_CMD     */ {kNone, kNone, kOpening},
    },
    // OPEN
    {
        /* API_OPEN        */ {kOpenFail, kNone, kOpen},
        /* API_CLOSE       */ {kStartClose, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kScoOpen, kNone, kOpen},
        /* API_AUDIO_CLOSE */ {kScoClose, kNone, kOpen},
        /* RFC_OPEN        */ {kNone, kNone, kOpen},
        /* RFC_CLOSE       */ {kRfcClose, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kOpen},
        /* RFC_DATA        */ {kRfcData, kNone, kOpen},
        /* DISC_ACP_RES    */ {kDiscAcpRes, kNone, kOpen},
        /* DISC_INT_RES    */ {kNone, kNone, kOpen},
        /* DISC_OK         */ {kNone, kNone, kOpen},
        /* DISC_FAIL       */ {kNone, kNone, kOpen},
        /* SCO_OPEN        */ {kScoConnOpen, kNone, kOpen},
        /* SCO_CLOSE       */ {kScoConnClose, kNone, kOpen},
        /* SEND_AT_CMD     */ {kSendAtCmd, kNone, kOpen},
    },
    // CLOSING
    {
        /* API_OPEN        */ {kOpenFail, kNone, kClosing},
        /* API_CLOSE       */ {kNone, kNone, kClosing},
        /* API_AUDIO_OPEN  */ {kNone, kNone, kClosing},
        /* API_AUDIO_CLOSE */ {kNone, kNone, kClosing},
        /* RFC_OPEN        */ {kNone, kNone, kClosing},
        /* RFC_CLOSE       */ {kRfcClose, kNone, kInit},
        /* RFC_SRV_CLOSE   */ {kNone, kNone, kClosing},
        /* RFC_DATA        */ {kNone, kNone, kClosing},
        /* DISC_ACP_RES    */ {kFreeDb, kNone, kClosing},
        /* DISC_INT_RES    */ {kFreeDb, kNone, kInit},
        /* DISC_OK         */ {kNone, kNone, kClosing},
        /* DISC_FAIL       */ {kNone, kNone, kClosing},
        /* SCO_OPEN        */ {kNone, kNone, kClosing},
        /* SCO_CLOSE       */ {kScoConnClose, kNone, kClosing},
        /* SEND_AT_CMD     */ {kNone, kNone, kClosing},
    },
};

// Indexed by the event's distance from BTA_HF_CLIENT_API_OPEN_EVT, so the names must stand in the
// same order as the rows of the state table.
constexpr const char *kEventNames[BTA_HF_CLIENT_NUM_EVENTS] = {
    "BTA_HF_CLIENT_API_OPEN_EVT",       "BTA_HF_CLIENT_API_CLOSE_EVT",    "BTA_HF_CLIENT_API_AUDIO_OPEN_EVT",
    "BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT", "BTA_HF_CLIENT_RFC_OPEN_EVT",    "BTA_HF_CLIENT_RFC_CLOSE_EVT",
    "BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT",  "BTA_HF_CLIENT_RFC_DATA_EVT",     "BTA_HF_CLIENT_DISC_ACP_RES_EVT",
    "BTA_HF_CLIENT_DISC_INT_RES_EVT",   "BTA_HF_CLIENT_DISC_OK_EVT",      "BTA_HF_CLIENT_DISC_FAIL_EVT",
    "BTA_HF_CLIENT_SCO_OPEN_EVT",       "BTA_HF_CLIENT_SCO_CLOSE_EVT",    "BTA_HF_CLIENT_SEND_AT_CMD_EVT",
};

constexpr const char *kStateNames[BTA_HF_CLIENT_NUM_STATES] = {
    "BTA_HF_CLIENT_INIT_ST", "BTA_HF_CLIENT_OPENING_ST", "BTA_HF_CLIENT_OPEN_ST", "BTA_HF_CLIENT_CLOSING_ST"};

tBTA_HF_CLIENT_CB_ARR &module() { return bta_hf_client_cb_arr; }

// Blocks are taken by the product's open on its own task and by a phone's
// connection on the stack task, and given back on the stack task: who holds
// a block is read and changed under this lock. Recursive, because lower
// layers called while it is held may call back into the module.
std::recursive_mutex &blocks_lock() {
  // A local static is built on the first call, and the language makes that safe even when two
  // tasks get here at once.
  static std::recursive_mutex lock;
  return lock;
}

// A zeroed entry has in_use clear, so cb_init can call this on a block that has never run a timer.
void stop_if_running(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle->in_use) bta_sys_stop_timer(p_tle);
}

// The close reason of a connection that went: the port's own while the
// link stays, else what the link's end says.
uint8_t close_reason(const tBTA_HF_CLIENT_CB &cb, const tBTA_HF_CLIENT_DATA *p_data) {
  // While the link is up, only an RFC_CLOSE message has a valid rfc.reason; other events give
  // CLOSE_LINK_UP. The event is read from the header, so a message built by hand must fill
  // hdr.event as well as pass the event to sm_execute.
  if (BTM_IsAclConnectionUp(cb.peer_addr, BT_TRANSPORT_BR_EDR)) {
    const bool has_reason = p_data != nullptr && (p_data->hdr.event == BTA_HF_CLIENT_RFC_CLOSE_EVT);
    return has_reason ? p_data->rfc.reason : BTA_HF_CLIENT_CLOSE_LINK_UP;
  }
  // With the link gone the port's reason is ignored: 0x08 gives LINK_LOSS, 0x05 gives AUTH_FAIL,
  // and any other code counts as a close by the remote side.
  switch (btm_get_acl_disc_reason_code()) {
    case kHciConnectionTimeout:
      return BTA_HF_CLIENT_CLOSE_LINK_LOSS;
    case kHciAuthFailure:
      return BTA_HF_CLIENT_CLOSE_AUTH_FAIL;
    default:
      return BTA_HF_CLIENT_CLOSE_REMOTE;
  }
}

// A new state the callback is told of: OPEN and INIT.
void report_state_change(tBTA_HF_CLIENT_CB &cb, const tBTA_HF_CLIENT_DATA *p_data) {
  // OPENING and CLOSING send nothing. An open that fails goes from OPENING to INIT, so the
  // application hears of it as a CLOSE event without an OPEN before it.
  tBTA_HF_CLIENT_EVT_REC evt;
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.bd_addr, cb.peer_addr);
  if (cb.state == BTA_HF_CLIENT_OPEN_ST) {
    evt.open.handle = cb.handle;
    evt.open.status = BTA_HF_CLIENT_SUCCESS;
    bta_hf_client_app_callback(BTA_HF_CLIENT_OPEN_EVT, &evt);
  } else if (cb.state == BTA_HF_CLIENT_INIT_ST) {
    evt.close.reason = close_reason(cb, p_data);
    bta_hf_client_app_callback(BTA_HF_CLIENT_CLOSE_EVT, &evt);
  }
}

}  // namespace

extern "C" {

/* ---- Device blocks and lookups ---- */

void bta_hf_client_cb_init(tBTA_HF_CLIENT_CB *p_cb, uint8_t handle) {
  // The timers are stopped and the SCO request buffer is freed before the memset, which would
  // otherwise wipe entries still in use and lose the buffer's only pointer here. p_disc_db is
  // merely zeroed, so a caller whose block still owns a database must release it first, as disable
  // does.
  stop_if_running(&p_cb->at_cb.resp_timer);
  stop_if_running(&p_cb->at_cb.hold_timer);
  stop_if_running(&p_cb->collision_timer);
  stop_if_running(&p_cb->sco_req_timer);
  if (p_cb->p_sco_req != nullptr) GKI_freebuf(p_cb->p_sco_req);
  memset(p_cb, 0, sizeof(*p_cb));
  p_cb->handle = handle;
  p_cb->sco_idx = BTA_HF_CLIENT_NO_SCO_IDX;
  p_cb->negotiated_codec = BTA_HF_CLIENT_CODEC_CVSD;
}

// Handles run from 1 to max_devices, so 0 is refused before it can index cb[-1]; handle 3 is
// cb[2]. A block in range but not allocated also gives null, which is how late messages for an
// ended connection are caught.
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_handle(uint16_t handle) {
  if (handle < 1 || handle > module().max_devices) {
    APPL_TRACE_ERROR("%s: handle out of range (%d, %d) %d", __func__, 1, module().max_devices, handle);
    return nullptr;
  }
  tBTA_HF_CLIENT_CB *p_cb = &module().cb[handle - 1];
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  if (!p_cb->is_allocated) {
    APPL_TRACE_ERROR("%s: block not found for handle %d", __func__, handle);
    return nullptr;
  }
  return p_cb;
}

// layer_specific holds the block's handle, not an RFCOMM port. The caller passes its own name so
// that the trace shows which function got the message without a block.
tBTA_HF_CLIENT_CB *bta_hf_client_cb_of_msg(const tBTA_HF_CLIENT_DATA *p_data, const char *caller) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) APPL_TRACE_ERROR("%s: cb not found for handle %d", caller, p_data->hdr.layer_specific);
  return p_cb;
}

// The first match is enough, because allocate_handle refuses an address that an allocated block
// already has.
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_bda(const BD_ADDR bd_addr) {
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  for (int i = 0; i < module().max_devices; ++i) {
    tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (cb.is_allocated && bdcmp(cb.peer_addr, bd_addr) == 0) return &cb;
  }
  APPL_TRACE_ERROR("%s: block not found", __func__);
  return nullptr;
}

// A server port still waiting for a phone belongs to no block, and the management callback relies
// on the null it gets for one. The error trace below therefore also appears on a normal incoming
// connection. Port 0 must not be passed, since it matches a block that has no connection.
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_rfc_handle(uint16_t port) {
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  for (int i = 0; i < module().max_devices; ++i) {
    tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (cb.is_allocated && cb.conn_handle == port) return &cb;
  }
  APPL_TRACE_ERROR("%s: no cb found for rfc handle %d", __func__, port);
  return nullptr;
}

// Blocks without audio hold BTA_HF_CLIENT_NO_SCO_IDX, so passing that value would return an
// arbitrary idle block. Not finding one is left untraced.
tBTA_HF_CLIENT_CB *bta_hf_client_find_cb_by_sco_handle(uint16_t sco_idx) {
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  for (int i = 0; i < module().max_devices; ++i) {
    tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (cb.is_allocated && cb.sco_idx == sco_idx) return &cb;
  }
  return nullptr;
}

bool bta_hf_client_allocate_handle(const BD_ADDR bd_addr, uint16_t *p_handle) {
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  // All blocks are checked for the address before one is taken. A single pass could stop at a free
  // cb[0] and miss the same phone in cb[1]. The lock covers both passes, so two tasks cannot take
  // the same block.
  for (int i = 0; i < module().max_devices; ++i) {
    const tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (cb.is_allocated && bdcmp(cb.peer_addr, bd_addr) == 0) {
      APPL_TRACE_ERROR("%s: cannot allocate handle since BDADDR already exists", __func__);
      return false;
    }
  }
  for (int i = 0; i < module().max_devices; ++i) {
    tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (cb.is_allocated) continue;
    // cb_init zeroes the whole block, so the allocated flag and the address have to be set after
    // it. If cb[0] is taken and cb[1] is free, the new handle is 2. *p_handle is written only on
    // success.
    bta_hf_client_cb_init(&cb, static_cast<uint8_t>(i + 1));
    *p_handle = cb.handle;
    APPL_TRACE_DEBUG("%s: marking CB handle %d to true", __func__, cb.handle);
    cb.is_allocated = true;
    bdcpy(cb.peer_addr, bd_addr);
    bta_hf_client_at_init(&cb);
    return true;
  }
  APPL_TRACE_ERROR("%s: all %d blocks are in use", __func__, module().max_devices);
  return false;
}

// Only the flag changes: address, state and handle stay until the next allocation runs cb_init. A
// second call on a free block does nothing, which sm_execute needs when a nested run has already
// freed it.
void bta_hf_client_free_block(tBTA_HF_CLIENT_CB *p_cb) {
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  if (!p_cb->is_allocated) return;
  APPL_TRACE_DEBUG("%s: marking CB handle %d to false", __func__, p_cb->handle);
  p_cb->is_allocated = false;
}

void bta_hf_client_free_stale_db(uint16_t handle) {
  if (handle < 1 || handle > BTA_HF_CLIENT_MAX_DEVICES) return;
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  tBTA_HF_CLIENT_CB &cb = module().cb[handle - 1];
  // If the block has been allocated again, the database may belong to the new connection and is
  // left alone. The range check above uses the fixed maximum because it only has to protect the
  // array index.
  if (cb.is_allocated || cb.p_disc_db == nullptr) return;
  GKI_freebuf(cb.p_disc_db);
  cb.p_disc_db = nullptr;
}

// The callback is null until enable stores one, and events are then dropped. ENABLE comes with a
// null p_data, so the application must not read it for that event.
void bta_hf_client_app_callback(uint16_t event, tBTA_HF_CLIENT_EVT_REC *p_data) {
  if (module().p_cback != nullptr) module().p_cback(static_cast<tBTA_HF_CLIENT_EVT>(event), p_data);
}

const char *bta_hf_client_evt_str(uint16_t event) {
  // Enable and disable are tested apart because they have no row in the state table and so no
  // entry in kEventNames.
  if (event >= BTA_HF_CLIENT_API_OPEN_EVT && event < BTA_HF_CLIENT_MAX_EVT)
    return kEventNames[event - BTA_HF_CLIENT_API_OPEN_EVT];
  if (event == BTA_HF_CLIENT_API_ENABLE_EVT) return "BTA_HF_CLIENT_API_ENABLE_EVT";
  if (event == BTA_HF_CLIENT_API_DISABLE_EVT) return "BTA_HF_CLIENT_API_DISABLE_EVT";
  return "Unknown HF Client Event";
}

const char *bta_hf_client_state_str(uint8_t state) {
  return state < BTA_HF_CLIENT_NUM_STATES ? kStateNames[state] : "Unknown HF Client State";
}

/* ---- Enable and disable ---- */

int bta_hf_client_api_enable(tBTA_HF_CLIENT_CBACK *p_cback, uint8_t sec_mask, uint32_t features,
                             const char *p_service_name, int max_devices) {
  if (bta_sys_is_register(BTA_ID_HF_CLIENT)) {
    APPL_TRACE_ERROR("BTA HF Client is already enabled, ignoring ...");
    return 1;
  }
  bta_sys_register(BTA_ID_HF_CLIENT, &bta_hf_client_reg);

  // The count indexes the ten blocks: a count outside 1..10 takes the
  // nearest bound.
  const int count = std::clamp(max_devices, 1, BTA_HF_CLIENT_MAX_DEVICES);
  if (count != max_devices)
    APPL_TRACE_WARNING("%s: %d phones asked, %d blocks used", __func__, max_devices, count);
  // This also clears serv_handle, without which start_server would take the server as already
  // running. It must come before cb_init, which reads the timers and p_sco_req of each block.
  memset(&module(), 0, sizeof(module()));
  module().max_devices = count;
  for (int i = 0; i < count; ++i) bta_hf_client_cb_init(&module().cb[i], static_cast<uint8_t>(i + 1));

  module().p_cback = p_cback;
  module().features = features;
  module().serv_sec_mask = sec_mask;

  // features and serv_sec_mask are stored before this point because the record gets the whole
  // control block and start_server reads the mask. The record also comes before the server, which
  // listens on the scn that the memset has just zeroed.
  bta_hf_client_create_record(&module(), p_service_name);
  BTM_WriteVoiceSettings(BTA_HF_CLIENT_VOICE_SETTING);
  bta_sys_collision_register(BTA_ID_HF_CLIENT, bta_hf_client_collision_cback);
  tBTA_UTL_COD cod = {0, 0, kCodServiceAudio};
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
  bta_hf_client_start_server();

  // Sent last, when the server start has been tried and the blocks are ready. The early return of
  // 1 sends no event and leaves the running setup untouched.
  bta_hf_client_app_callback(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
  return 0;
}

void bta_hf_client_api_disable(void) {
  if (!bta_sys_is_register(BTA_ID_HF_CLIENT)) {
    APPL_TRACE_ERROR("BTA HF Client is already disabled, ignoring ...");
    return;
  }
  // New work is cut off first, collisions and then the server, before the blocks are torn down.
  // The lock below is held while SDP and RFCOMM are called, and since it is recursive their
  // callbacks may look up blocks on this task.
  bta_sys_collision_register(BTA_ID_HF_CLIENT, nullptr);
  module().deregister = true;
  bta_hf_client_del_record(&module());
  bta_hf_client_close_server();
  std::lock_guard<std::recursive_mutex> lock(blocks_lock());
  for (int i = 0; i < module().max_devices; ++i) {
    tBTA_HF_CLIENT_CB &cb = module().cb[i];
    if (!cb.is_allocated) continue;
    if (cb.p_disc_db != nullptr) {
      // The search is cancelled before its database is freed, as SDP writes its results into that
      // memory.
      SDP_CancelServiceSearch(cb.p_disc_db);
      GKI_freebuf(cb.p_disc_db);
      cb.p_disc_db = nullptr;
    }
    // The block is cleared below: its connection goes with it, or the
    // phone would stay connected to a port nobody owns.
    if (cb.conn_handle != 0) RFCOMM_RemoveConnection(cb.conn_handle);
    // The handle is passed by value, so it survives the memset inside and the block keeps its
    // number. The same memset clears is_allocated.
    bta_hf_client_cb_init(&cb, cb.handle);
  }
  bta_sys_deregister(BTA_ID_HF_CLIENT);
}

/* ---- The state machine ---- */

bool bta_hf_client_hdl_event(BT_HDR *p_msg) {
  // Returning true lets the BTA dispatcher free the message, so an action must not keep p_data
  // after it returns.
  bta_hf_client_sm_execute(p_msg->event, reinterpret_cast<tBTA_HF_CLIENT_DATA *>(p_msg));
  return true;
}

void bta_hf_client_sm_execute(uint16_t event, tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    APPL_TRACE_ERROR("HF Client evt : Event 0x%04x (%s)", event, bta_hf_client_evt_str(event));
    // A search's result for a connection that ended meanwhile: its database
    // would stay with the free block.
    if (event == BTA_HF_CLIENT_DISC_ACP_RES_EVT || event == BTA_HF_CLIENT_DISC_INT_RES_EVT)
      bta_hf_client_free_stale_db(p_data->hdr.layer_specific);
    return;
  }
  const uint8_t in_state = p_cb->state;
  // The low byte alone selects the row: the events' numbering must start at 0 there and follow the
  // table's order. Both indexes are checked next because the table has no spare row or state.
  const uint8_t row = event & 0x00FF;
  if (row >= BTA_HF_CLIENT_NUM_EVENTS || in_state >= BTA_HF_CLIENT_NUM_STATES) {
    APPL_TRACE_ERROR("HF Client evt out of range, ignoring...");
    return;
  }
  const Cell &cell = bta_hf_client_st_tbl[in_state][row];
  // Example: DISC_OK in OPENING runs rfc_do_open, and a refused port sends RFC_CLOSE through a
  // nested run. That run goes to INIT, raises state_changes and reports CLOSE; the outer run sees
  // the count differ and stays silent. Only equality is tested, so the wrap from 255 to 0 does no
  // harm.
  const uint8_t changes_before = p_cb->state_changes;
  p_cb->state = cell.next;
  if (cell.first != kNone) bta_hf_client_action[cell.first](p_data);
  if (cell.second != kNone) bta_hf_client_action[cell.second](p_data);

  // A follow-up event an action ran at once through the machine has
  // reported its own change of state: this run does not report it again.
  if (p_cb->state != in_state && p_cb->state_changes == changes_before) {
    ++p_cb->state_changes;
    report_state_change(*p_cb, p_data);
  }
  // This runs after any event that leaves the block in INIT, even one that changed nothing. While
  // colli_tmr_on is set the block is kept, because the timer's callback still has to resume its
  // open.
  if (p_cb->state == BTA_HF_CLIENT_INIT_ST && !p_cb->colli_tmr_on) bta_hf_client_free_block(p_cb);
  const uint8_t *a = p_cb->peer_addr;
  APPL_TRACE_EVENT("%s: device %02x:%02x:%02x:%02x:%02x:%02x state change: [%s] -> [%s] after Event [%s]", __func__,
                   a[0], a[1], a[2], a[3], a[4], a[5], bta_hf_client_state_str(in_state),
                   bta_hf_client_state_str(p_cb->state), bta_hf_client_evt_str(event));
}

/* ---- Collisions ---- */

void bta_hf_client_collision_cback(tBTA_SYS_CONN_STATUS, uint8_t id, uint8_t, BD_ADDR peer_addr) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_bda(peer_addr);
  // Only an open still in progress gives way; connected, closing and idle blocks are left as they
  // are.
  if (p_cb == nullptr || p_cb->state != BTA_HF_CLIENT_OPENING_ST) return;
  if (id == BTA_ID_SYS)
    APPL_TRACE_WARNING("HF Client found collision (ACL) ...");
  else if (id == BTA_ID_HF_CLIENT)
    APPL_TRACE_WARNING("HF Client found collision (RFCOMM) ...");
  else
    APPL_TRACE_WARNING("HF Client found collision %d(??" "?) ...", id);

  // Back to INIT without a close event; the block keeps its handle while
  // the timer runs.
  p_cb->state = BTA_HF_CLIENT_INIT_ST;
  // The resumed open starts over, so the running search is cancelled first and its database freed
  // after, when SDP no longer writes to it.
  if (p_cb->p_disc_db != nullptr) {
    SDP_CancelServiceSearch(p_cb->p_disc_db);
    GKI_freebuf(p_cb->p_disc_db);
    p_cb->p_disc_db = nullptr;
  }
  p_cb->collision_timer.p_cback = bta_hf_client_collision_timer_cback;
  // The pointer stays valid while the timer runs, because blocks live in the static module array.
  // cb_init stops this timer before a block is reused.
  p_cb->collision_timer.param = reinterpret_cast<uintptr_t>(p_cb);
  p_cb->colli_tmr_on = true;
  bta_sys_start_timer(&p_cb->collision_timer, 0, BTA_HF_CLIENT_COLLISION_TIMER_MS);
}

void bta_hf_client_collision_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  auto *p_cb = reinterpret_cast<tBTA_HF_CLIENT_CB *>(p_tle->param);
  // Cleared before the open resumes, so that a failure during it can free the block again.
  p_cb->colli_tmr_on = false;
  bta_hf_client_resume_open(p_cb);
}

void bta_hf_client_resume_open(tBTA_HF_CLIENT_CB *p_cb) {
  // If another event moved the block on while the timer ran, for example RFC_OPEN to OPEN, the
  // delayed open is dropped.
  if (p_cb->state != BTA_HF_CLIENT_INIT_ST) return;
  // Does by hand what the INIT cell for API_OPEN does, state first and then start_open. The
  // address and security mask come from the block, as the first request's message is gone. The
  // message can live on the stack because start_open is called directly.
  p_cb->state = BTA_HF_CLIENT_OPENING_ST;
  tBTA_HF_CLIENT_DATA msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.event = BTA_HF_CLIENT_API_OPEN_EVT;
  msg.hdr.layer_specific = p_cb->handle;
  bdcpy(msg.api_open.bd_addr, p_cb->peer_addr);
  msg.api_open.cli_sec_mask = p_cb->cli_sec_mask;
  bta_hf_client_start_open(&msg);
}

}  // extern "C"
