// The object push HAL: btoppInterface's slots queue pushes and answer a
// phone's pushes; the object push client's and server's events are copied
// on the stack task, handed to the BTIF task and turned into calls of the
// caller's table there.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "bt_opp.h"
#include "bta_api.h"
#include "bta_opp_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "qx_log.h"

namespace {

constexpr uint16_t kUuidObexObjectPush = 0x1105;
constexpr uint8_t kSecMask = 0x12;
constexpr const BD_ADDR kAnyAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The BTIF task's event numbers.
constexpr uint16_t kOpcEvtBase = 256;
constexpr uint16_t kOpsEvtBase = 512;
constexpr uint16_t BTIF_OPC_ENABLE_EVT = kOpcEvtBase + BTA_OPC_ENABLE_EVT;
constexpr uint16_t BTIF_OPC_OPEN_EVT = kOpcEvtBase + BTA_OPC_OPEN_EVT;
constexpr uint16_t BTIF_OPC_PROGRESS_EVT = kOpcEvtBase + BTA_OPC_PROGRESS_EVT;
constexpr uint16_t BTIF_OPC_OBJECT_PSHD_EVT = kOpcEvtBase + BTA_OPC_OBJECT_PSHD_EVT;
constexpr uint16_t BTIF_OPC_CLOSE_EVT = kOpcEvtBase + BTA_OPC_CLOSE_EVT;
constexpr uint16_t BTIF_OPS_OPEN_EVT = kOpsEvtBase + BTA_OPS_OPEN_EVT;
constexpr uint16_t BTIF_OPS_PROGRESS_EVT = kOpsEvtBase + BTA_OPS_PROGRESS_EVT;
constexpr uint16_t BTIF_OPS_OBJECT_EVT = kOpsEvtBase + BTA_OPS_OBJECT_EVT;
constexpr uint16_t BTIF_OPS_CLOSE_EVT = kOpsEvtBase + BTA_OPS_CLOSE_EVT;
constexpr uint16_t BTIF_OPS_ACCESS_EVT = kOpsEvtBase + BTA_OPS_ACCESS_EVT;

// The hand-over of an access request: the record with its texts copied
// behind it, its pointers pointing at the copies.
constexpr size_t kNameCap = 256;
constexpr size_t kTypeCap = 64;
struct btif_opp_access_t {
  tBTA_OPS_ACCESS rec;
  char name[kNameCap + 1];
  char type[kTypeCap + 1];
};

std::atomic<const bt_opp_callbacks_t *> bt_opp_callbacks{nullptr};
// The file of the push waiting in the connect queue (a heap copy).
std::atomic<char *> upload_path{nullptr};
// Set from start_upload until that push ends (its object or close event):
// one push at a time, also while the queue holds it before its open.
std::atomic<bool> upload_busy{false};

void upload_done() {
  free(upload_path.exchange(nullptr));
  upload_busy = false;
}

#define BTIF_OPP_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_OPP", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

#define HAL_OPP_CBACK(slot, ...)                                     \
  do {                                                               \
    const bt_opp_callbacks_t *p_cbacks = bt_opp_callbacks.load();    \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {          \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_opp_callbacks", #slot);     \
      p_cbacks->slot(__VA_ARGS__);                                   \
    } else {                                                         \
      BTIF_OPP_ASSERT_LINE("Callback is NULL");                      \
    }                                                                \
  } while (0)

const char *dump_opc_event(uint16_t event) {
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      return "BTA_OPC_ENABLE_EVT";
    case BTA_OPC_OPEN_EVT:
      return "BTA_OPC_OPEN_EVT";
    case BTA_OPC_PROGRESS_EVT:
      return "BTA_OPC_PROGRESS_EVT";
    case BTA_OPC_OBJECT_EVT:
      return "BTA_OPC_OBJECT_EVT";
    case BTA_OPC_OBJECT_PSHD_EVT:
      return "BTA_OPC_OBJECT_PSHD_EVT";
    case BTA_OPC_CLOSE_EVT:
      return "BTA_OPC_CLOSE_EVT";
    default:
      return "UNKNOWN MSG ID";
  }
}

const char *dump_ops_event(uint16_t event) {
  switch (event) {
    case BTA_OPS_ENABLE_EVT:
      return "BTA_OPS_ENABLE_EVT";
    case BTA_OPS_OPEN_EVT:
      return "BTA_OPS_OPEN_EVT";
    case BTA_OPS_PROGRESS_EVT:
      return "BTA_OPS_PROGRESS_EVT";
    case BTA_OPS_OBJECT_EVT:
      return "BTA_OPS_OBJECT_EVT";
    case BTA_OPS_CLOSE_EVT:
      return "BTA_OPS_CLOSE_EVT";
    case BTA_OPS_ACCESS_EVT:
      return "BTA_OPS_ACCESS_EVT";
    default:
      return "UNKNOWN MSG ID";
  }
}

/* ---- BTIF task ---- */

void btif_opp_upstreams_evt(uint16_t event, char *p_param) {
  switch (event) {
    case BTIF_OPC_ENABLE_EVT:
      BTIF_TRACE_EVENT("opc enabled");
      HAL_OPP_CBACK(opp_enable_cb);
      break;
    case BTIF_OPC_OPEN_EVT:
      BTIF_TRACE_EVENT("opc connected");
      HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_PUSH_OPEN, nullptr);
      break;
    case BTIF_OPC_PROGRESS_EVT: {
      const auto *p = reinterpret_cast<const tBTA_OPC_PROGRESS *>(p_param);
      BTIF_TRACE_EVENT("opc progress complete %d, total %d", p->bytes, static_cast<int>(p->obj_size));
      if (p->operation == 1) HAL_OPP_CBACK(opp_transfer_progress_cb, BTOPP_DIR_SENDING, p->bytes, p->obj_size);
      break;
    }
    case BTIF_OPC_OBJECT_PSHD_EVT: {
      const auto *p = reinterpret_cast<const tBTA_OPC_OBJECT *>(p_param);
      upload_busy = false;
      HAL_OPP_CBACK(opp_transfer_result_cb, p->status != BTA_OPC_OK ? BTOPP_RESULT_SEND_FAILED : BTOPP_RESULT_SENT,
                    0);
      break;
    }
    case BTIF_OPC_CLOSE_EVT:
      BTIF_TRACE_EVENT("opc disconnected");
      upload_busy = false;
      HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_PUSH_CLOSED, nullptr);
      break;
    case BTIF_OPS_OPEN_EVT:
      BTIF_TRACE_EVENT("ops connected");
      HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_RECEIVE_OPEN, reinterpret_cast<const uint8_t *>(p_param));
      break;
    case BTIF_OPS_PROGRESS_EVT: {
      const auto *p = reinterpret_cast<const tBTA_OPS_PROGRESS *>(p_param);
      BTIF_TRACE_EVENT("ops progress complete %d, total %d", p->bytes, static_cast<int>(p->obj_size));
      if (p->operation == BTA_OP_OPER_PUSH)
        HAL_OPP_CBACK(opp_transfer_progress_cb, BTOPP_DIR_RECEIVING, p->bytes, p->obj_size);
      break;
    }
    case BTIF_OPS_OBJECT_EVT:
      HAL_OPP_CBACK(opp_transfer_result_cb, BTOPP_RESULT_RECEIVED, 0);
      break;
    case BTIF_OPS_CLOSE_EVT:
      BTIF_TRACE_EVENT("ops disconnected");
      HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_RECEIVE_CLOSED, reinterpret_cast<const uint8_t *>(p_param));
      break;
    case BTIF_OPS_ACCESS_EVT: {
      const auto *p = reinterpret_cast<const btif_opp_access_t *>(p_param);
      const tBTA_OPS_ACCESS &acc = p->rec;
      BTIF_TRACE_EVENT("ops access req %s %s (%d) from %s", acc.p_name != nullptr ? acc.p_name : "",
                       acc.p_type != nullptr ? acc.p_type : "", acc.format, acc.dev_name);
      // A pull was answered on the stack task already.
      if (acc.oper == BTA_OP_OPER_PUSH)
        HAL_OPP_CBACK(opp_access_req_cb, acc.p_name, acc.p_type, acc.dev_name, acc.bd_addr);
      break;
    }
    default:
      BTIF_TRACE_WARNING("%s: unknown event (%d)", __func__, event);
      break;
  }
}

void copy_text(char *p_dest, size_t cap, const char *p_src) {
  size_t n = p_src != nullptr ? strlen(p_src) : 0;
  if (n > cap) n = cap;
  if (n > 0) memcpy(p_dest, p_src, n);
  p_dest[n] = '\0';
}

}  // namespace

extern "C" {

// The access record's texts live in the server's buffers, which may be
// gone before the BTIF task runs: they travel with the record.
void btif_opp_access_copy_cb(uint16_t, char *p_dest, char *p_src) {
  const auto *p_rec = reinterpret_cast<const tBTA_OPS_ACCESS *>(p_src);
  btif_opp_access_t copy;
  memset(&copy, 0, sizeof(copy));
  copy.rec = *p_rec;
  copy_text(copy.name, kNameCap, p_rec->p_name);
  auto *p_out = reinterpret_cast<btif_opp_access_t *>(p_dest);
  copy.rec.p_name = p_out->name;
  if (p_rec->p_type != nullptr) {
    copy_text(copy.type, kTypeCap, p_rec->p_type);
    copy.rec.p_type = p_out->type;
  }
  copy.rec.dev_name[BTA_OPS_DEV_NAME_LEN] = '\0';
  memcpy(p_dest, &copy, sizeof(copy));
}

void bte_opc_evt(tBTA_OPC_EVT event, tBTA_OPC *p_data) {
  BTIF_TRACE_EVENT("bte_opc_evt  get event :%s from bta_opc", dump_opc_event(event));
  tBTA_OPC copy;
  memset(&copy, 0, sizeof(copy));
  int param_len = 0;
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      break;
    case BTA_OPC_OPEN_EVT:
    case BTA_OPC_CLOSE_EVT:
      btif_queue_advance(kAnyAddress, kUuidObexObjectPush);
      break;
    case BTA_OPC_PROGRESS_EVT:
      if (p_data == nullptr) return;
      copy.prog = p_data->prog;
      param_len = sizeof(copy.prog);
      break;
    case BTA_OPC_OBJECT_PSHD_EVT:
      if (p_data == nullptr) return;
      // Only the status goes on: the name is the module's.
      copy.object.status = p_data->object.status;
      param_len = sizeof(copy.object);
      break;
    default:
      return;
  }
  const int status = btif_transfer_context(btif_opp_upstreams_evt, static_cast<uint16_t>(kOpcEvtBase + event),
                                           reinterpret_cast<char *>(&copy), param_len, nullptr);
  if (status != BT_STATUS_SUCCESS) BTIF_TRACE_ERROR("context transfer failed");
}

void bte_ops_evt(tBTA_OPS_EVT event, tBTA_OPS *p_data) {
  BTIF_TRACE_EVENT("bte_ops_evt  get event :%s from bta_opc", dump_ops_event(event));
  if (p_data == nullptr) return;
  tBTA_OPS copy;
  memset(&copy, 0, sizeof(copy));
  char *p_param = reinterpret_cast<char *>(&copy);
  int param_len = 0;
  tBTIF_COPY_CBACK *p_copy = nullptr;
  switch (event) {
    case BTA_OPS_OPEN_EVT:
    case BTA_OPS_CLOSE_EVT:
      memcpy(copy.bd_addr, p_data->bd_addr, BD_ADDR_LEN);
      param_len = BD_ADDR_LEN;
      break;
    case BTA_OPS_PROGRESS_EVT:
      copy.prog = p_data->prog;
      param_len = sizeof(copy.prog);
      break;
    case BTA_OPS_OBJECT_EVT:
      copy.object.format = p_data->object.format;
      param_len = sizeof(copy.object);
      break;
    case BTA_OPS_ACCESS_EVT:
      // A phone's pull of the head unit's card is refused at once: nobody
      // is asked, and the phone does not wait for an answer that never comes.
      if (p_data->access.oper == BTA_OP_OPER_PULL) BTA_OpsAccessRsp(BTA_OP_OPER_PULL, BTA_OP_ACCESS_FORBID, nullptr);
      p_param = reinterpret_cast<char *>(&p_data->access);
      param_len = sizeof(btif_opp_access_t);
      p_copy = btif_opp_access_copy_cb;
      break;
    default:
      return;
  }
  const int status = btif_transfer_context(btif_opp_upstreams_evt, static_cast<uint16_t>(kOpsEvtBase + event),
                                           p_param, param_len, p_copy);
  if (status != BT_STATUS_SUCCESS) BTIF_TRACE_ERROR("context transfer failed");
}

}  // extern "C"

namespace {

// The connect queue's call for UUID 0x1105.
int upload_int(BD_ADDR bd_addr, uint16_t, bool skip) {
  HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_PUSH_CONNECTING, bd_addr);
  char *p_path = upload_path.exchange(nullptr);
  if (skip || p_path == nullptr) {
    upload_busy = false;
    HAL_OPP_CBACK(opp_state_cb, BTOPP_STATE_PUSH_CLOSED, bd_addr);
  } else {
    BTA_OpcPush(bd_addr, BTA_OP_FMT_OTHER, p_path);
  }
  free(p_path);
  return BT_STATUS_SUCCESS;
}

bool initialized(const char *func) {
  BTIF_TRACE_EVENT("BTOPP: %s", func);
  if (bt_opp_callbacks.load() != nullptr) return true;
  BTIF_TRACE_WARNING("BTOPP: %s: BTOPP not initialized", func);
  return false;
}

/* ---- Slots (the caller's thread) ---- */

int init(const bt_opp_callbacks_t *callbacks) {
  BTIF_TRACE_EVENT("%s: %s", __FILE__, "init");
  bt_opp_callbacks = callbacks;
  btif_enable_service(BTA_OPP_SERVICE_ID);
  return BT_STATUS_SUCCESS;
}

int start_upload(const char *path, const uint8_t *bd_addr) {
  if (!initialized(__func__)) return BT_STATUS_NOT_READY;
  if (path == nullptr || bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  char *p_copy = strdup(path);
  if (p_copy == nullptr) return BT_STATUS_NOMEM;
  bool idle = false;
  if (!upload_busy.compare_exchange_strong(idle, true)) {
    free(p_copy);
    return BT_STATUS_BUSY;
  }
  free(upload_path.exchange(p_copy));
  const int status = btif_queue_connect(kUuidObexObjectPush, bd_addr, upload_int);
  // A request the queue did not take leaves nothing pending.
  if (status != BT_STATUS_SUCCESS) upload_done();
  return status;
}

int confirm_download(int access, const char *path) {
  if (!initialized(__func__)) return BT_STATUS_NOT_READY;
  if (path == nullptr || (access != BTOPP_ACCESS_ALLOW && access != BTOPP_ACCESS_REFUSE))
    return BT_STATUS_PARM_INVALID;
  BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, static_cast<uint8_t>(access), path);
  return BT_STATUS_SUCCESS;
}

int stop_upload(void) {
  if (!initialized(__func__)) return BT_STATUS_NOT_READY;
  BTA_OpcClose();
  return BT_STATUS_SUCCESS;
}

int stop_download(void) {
  if (!initialized(__func__)) return BT_STATUS_NOT_READY;
  BTA_OpsClose();
  return BT_STATUS_SUCCESS;
}

void cleanup(void) {
  BTIF_TRACE_EVENT("BTOPP: %s", __func__);
  if (bt_opp_callbacks.load() == nullptr) return;
  btif_disable_service(BTA_OPP_SERVICE_ID);
  bt_opp_callbacks = nullptr;
  upload_done();
}

const btopp_interface_t btoppInterface = {
    sizeof(btopp_interface_t), init, start_upload, confirm_download, stop_upload, stop_download, cleanup,
};

}  // namespace

extern "C" {

const void *btif_opp_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &btoppInterface;
}

int btif_opp_execute_service(bool b_enable) {
  BTIF_TRACE_EVENT("%s: b_enable=%d", __func__, b_enable);
  if (b_enable) {
    BTA_OpcEnable(kSecMask, bte_opc_evt, false, false, 0);
    BTA_OpsEnable(kSecMask, BTA_OP_ANY_MASK, "Object Push", bte_ops_evt, false, 0);
  } else {
    BTA_OpcDisable();
    BTA_OpsDisable();
  }
  return BT_STATUS_SUCCESS;
}

}  // extern "C"
