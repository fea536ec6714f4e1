// The HID device HAL: bthdInterface's slots post requests to the HID device
// application layer; its events are copied on the stack task, handed to the
// BTIF task and turned into calls of the caller's table there.
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "bt_hd.h"
#include "bta_api.h"
#include "bta_hd_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "qx_log.h"

namespace {

// Given both to btif_queue_connect when a connect is queued and to btif_queue_advance when its
// turn ends, so the two calls name the same queue entry.
constexpr uint16_t kUuidHid = 0x1124;

// Written on the BTIF task and by the HAL calls, read on the stack task.
struct btif_hd_cb_t {
  // Goes to 1 when the layer's enable event arrives, not when init asks for the service. Until
  // then register_app answers BT_STATUS_NOT_READY.
  std::atomic<uint8_t> status{0};  // 0 disabled, 1 enabled
  std::atomic<uint8_t> app_registered{0};
  // connect_int stores CONNECTING here, and bte_hd_evt reads it on the stack task to tell whether
  // an open or close ends a queued connect.
  std::atomic<int> conn_state{BTHD_CONN_STATE_DISCONNECTED};
  // cleanup ran: the table is forgotten once the disable is reported.
  std::atomic<bool> w4_disable{false};
};
btif_hd_cb_t btif_hd_cb;

// Set by init, and null again once cleanup has finished. HAL_HD_CBACK loads it once into a local,
// so a clear between its null test and its call cannot make it call through null.
std::atomic<const bt_hid_device_callbacks_t *> bt_hd_callbacks{nullptr};

#define BTIF_HD_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_HD", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// An upward call through the caller's table, skipped when the table or the
// slot is missing.
#define HAL_HD_CBACK(slot, ...)                                          \
  do {                                                                   \
    const bt_hid_device_callbacks_t *p_cbacks = bt_hd_callbacks.load();  \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {              \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_hd_callbacks", #slot);          \
      p_cbacks->slot(__VA_ARGS__);                                       \
    } else {                                                             \
      BTIF_HD_ASSERT_LINE("Callback is NULL");                           \
    }                                                                    \
  } while (0)

// Both flags are needed: a disable that reports failure clears status but leaves app_registered at
// 1, and requests must still be refused then.
bool btif_hd_app_ready() { return btif_hd_cb.status == 1 && btif_hd_cb.app_registered == 1; }

/* ---- BTIF task ---- */

void btif_hd_upstreams_evt(uint16_t event, char *p_param) {
  // The buffer holds just the bytes bte_hd_evt counted for this event, so a case may read no
  // member but its own. After an open, for example, sizeof(tBTA_HD_CONN) bytes were copied and
  // conn is the member to use.
  auto *p_data = reinterpret_cast<tBTA_HD *>(p_param);
  BTIF_TRACE_EVENT("%s: event=%d", __func__, event);
  switch (event) {
    case BTA_HD_ENABLE_EVT:
      if (p_data->status == BTA_HD_OK) {
        btif_hd_cb.status = 1;
        HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_ENABLED);
      } else {
        btif_hd_cb.status = 0;
        BTIF_TRACE_WARNING("Failed to enable BT-HD, status=%d", p_data->status);
        HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_DISABLED);
      }
      break;
    case BTA_HD_DISABLE_EVT:
      // The service counts as down whatever the disable's result; the registration and connection
      // state are reset when the layer reports success.
      btif_hd_cb.status = 0;
      if (p_data->status == BTA_HD_OK) {
        btif_hd_cb.app_registered = 0;
        btif_hd_cb.conn_state = BTHD_CONN_STATE_DISCONNECTED;
      } else {
        BTIF_TRACE_WARNING("Failed to disable BT-HD, status=%d", p_data->status);
      }
      // Must stay ahead of the next line, which may drop the table this report goes through.
      HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_DISABLED);
      // exchange reads and clears the flag in one step, so one cleanup drops the table once. A
      // disable without a cleanup before it finds false and keeps the table for a later enable.
      if (btif_hd_cb.w4_disable.exchange(false)) bt_hd_callbacks = nullptr;
      break;
    case BTA_HD_REGISTER_APP_EVT:
      // A failed registration leaves no application, so that it can be
      // tried again.
      if (p_data->reg_status.status == BTA_HD_OK) {
        // Stored before the report, so that a callback which calls connect at once already passes
        // btif_hd_app_ready.
        btif_hd_cb.app_registered = 1;
        HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_REGISTERED);
      } else {
        btif_hd_cb.app_registered = 0;
        BTIF_TRACE_WARNING("%s: registration failed", __func__);
        HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_NOT_REGISTERED);
      }
      break;
    case BTA_HD_UNREGISTER_APP_EVT:
      btif_hd_cb.app_registered = 0;
      HAL_HD_CBACK(application_state_cb, BTHD_APP_STATE_NOT_REGISTERED);
      break;
    case BTA_HD_OPEN_EVT:
      btif_hd_cb.conn_state = BTHD_CONN_STATE_CONNECTED;
      HAL_HD_CBACK(connection_state_cb, p_data->conn.bda, BTHD_CONN_STATE_CONNECTED);
      break;
    case BTA_HD_CLOSE_EVT:
      btif_hd_cb.conn_state = BTHD_CONN_STATE_DISCONNECTED;
      HAL_HD_CBACK(connection_state_cb, p_data->conn.bda, BTHD_CONN_STATE_DISCONNECTED);
      break;
    case BTA_HD_GET_REPORT_EVT:
      HAL_HD_CBACK(get_report_cb, p_data->get_report.report_type, p_data->get_report.report_id,
                   p_data->get_report.buffer_size);
      break;
    case BTA_HD_SET_REPORT_EVT:
      // The data pointer leads into the copied message, where set_report_copy_cb put the bytes,
      // not into the stack task's own buffer.
      HAL_HD_CBACK(set_report_cb, p_data->set_report.report_type, p_data->set_report.report_id,
                   p_data->set_report.len, p_data->set_report.p_data);
      break;
    case BTA_HD_SET_PROTOCOL_EVT:
      HAL_HD_CBACK(set_protocol_cb, p_data->set_protocol);
      break;
    case BTA_HD_INTR_DATA_EVT:
      HAL_HD_CBACK(intr_data_cb, p_data->intr_data.report_id, p_data->intr_data.len, p_data->intr_data.p_data);
      break;
    case BTA_HD_VC_UNPLUG_EVT:
      btif_hd_cb.conn_state = BTHD_CONN_STATE_DISCONNECTED;
      BTIF_TRACE_DEBUG("%s: Only removing HID data as some other profiles connected", __func__);
      // The device is removed from the layer first; the caller then hears of the disconnection
      // before the unplug itself.
      BTA_HdRemoveDevice(p_data->conn.bda);
      HAL_HD_CBACK(connection_state_cb, p_data->conn.bda, BTHD_CONN_STATE_DISCONNECTED);
      HAL_HD_CBACK(vc_unplug_cb);
      break;
    default:
      BTIF_TRACE_WARNING("%s: unknown event (%d)", __func__, event);
      break;
  }
}

}  // namespace

extern "C" {

// The copies' data pointers point at the bytes copied behind the record.
void set_report_copy_cb(uint16_t, char *p_dest, char *p_src) {
  auto *src = reinterpret_cast<const tBTA_HD *>(p_src);
  // A local copy is changed instead of the source, because the source record still belongs to the
  // stack task.
  tBTA_HD_SET_REPORT rec = src->set_report;
  // The bytes start directly behind the record, in the room bte_hd_evt added to param_len for
  // them.
  uint8_t *p_bytes = reinterpret_cast<uint8_t *>(p_dest) + sizeof(tBTA_HD_SET_REPORT);
  // An empty report has nothing to copy, and memcpy must not be given a null source.
  if (rec.len > 0 && rec.p_data != nullptr) memcpy(p_bytes, rec.p_data, rec.len);
  // Without this the copy would still point at the sender's bytes, which need not outlive the
  // event callback.
  rec.p_data = p_bytes;
  memcpy(p_dest, &rec, sizeof(rec));
}

// Does for interrupt data what set_report_copy_cb does for a set-report. It is separate because
// the record type, and with it the offset of the bytes, differs.
void intr_data_copy_cb(uint16_t, char *p_dest, char *p_src) {
  auto *src = reinterpret_cast<const tBTA_HD *>(p_src);
  tBTA_HD_INTR_DATA rec = src->intr_data;
  uint8_t *p_bytes = reinterpret_cast<uint8_t *>(p_dest) + sizeof(tBTA_HD_INTR_DATA);
  if (rec.len > 0 && rec.p_data != nullptr) memcpy(p_bytes, rec.p_data, rec.len);
  rec.p_data = p_bytes;
  memcpy(p_dest, &rec, sizeof(rec));
}

// The layer's events, on the stack task: each record is copied at its own
// size, a report with its bytes.
void bte_hd_evt(tBTA_HD_EVT event, tBTA_HD *p_data) {
  // Has to come first, since several cases below read the record to work out its size.
  if (p_data == nullptr) return;
  int param_len = 0;
  tBTIF_COPY_CBACK *p_copy = nullptr;
  switch (event) {
    case BTA_HD_REGISTER_APP_EVT:
      param_len = sizeof(tBTA_HD_REG_STATUS);
      break;
    case BTA_HD_OPEN_EVT:
    case BTA_HD_CLOSE_EVT:
      // Checked here, before the event is handed over, because the BTIF handler overwrites
      // CONNECTING. A close of an established link finds CONNECTED and leaves the queue alone, as
      // no queued connect was waiting for it.
      if (btif_hd_cb.conn_state == BTHD_CONN_STATE_CONNECTING) btif_queue_advance(p_data->conn.bda, kUuidHid);
      param_len = sizeof(tBTA_HD_CONN);
      break;
    case BTA_HD_VC_UNPLUG_EVT:
      param_len = sizeof(tBTA_HD_CONN);
      break;
    case BTA_HD_GET_REPORT_EVT:
      param_len = sizeof(tBTA_HD_GET_REPORT);
      break;
    case BTA_HD_SET_REPORT_EVT:
      // The record and its payload travel in one block: a 3-byte report takes
      // sizeof(tBTA_HD_SET_REPORT) + 3 bytes.
      param_len = static_cast<int>(sizeof(tBTA_HD_SET_REPORT)) + p_data->set_report.len;
      p_copy = set_report_copy_cb;
      break;
    case BTA_HD_INTR_DATA_EVT:
      param_len = static_cast<int>(sizeof(tBTA_HD_INTR_DATA)) + p_data->intr_data.len;
      p_copy = intr_data_copy_cb;
      break;
    default:
      // One byte is enough for the events that carry a bare status or the protocol value, such as
      // enable, disable and set-protocol.
      param_len = sizeof(uint8_t);
      break;
  }
  const int status = btif_transfer_context(btif_hd_upstreams_evt, event, reinterpret_cast<char *>(p_data),
                                           param_len, p_copy);
  if (status != BT_STATUS_SUCCESS) BTIF_TRACE_ERROR("context transfer failed");
}

}  // extern "C"

namespace {

// The connect queue's call for UUID 0x1124.
int connect_int(BD_ADDR bd_addr, uint16_t, bool skip) {
  // With skip set no connection is tried; the caller is told DISCONNECTED so that its request
  // still gets an answer.
  if (skip) {
    btif_hd_cb.conn_state = BTHD_CONN_STATE_DISCONNECTED;
    HAL_HD_CBACK(connection_state_cb, bd_addr, BTHD_CONN_STATE_DISCONNECTED);
    return BT_STATUS_SUCCESS;
  }
  // Must be stored before the layer is called. An open or close arriving quickly would otherwise
  // not find CONNECTING in bte_hd_evt, and the queue would not be advanced.
  btif_hd_cb.conn_state = BTHD_CONN_STATE_CONNECTING;
  // BTA_HdConnect takes no address, so the device has to be made known first.
  BTA_HdAddDevice(bd_addr);
  BTA_HdConnect();
  HAL_HD_CBACK(connection_state_cb, bd_addr, BTHD_CONN_STATE_CONNECTING);
  return BT_STATUS_SUCCESS;
}

/* ---- Slots (the caller's thread) ---- */

int init(const bt_hid_device_callbacks_t *callbacks) {
  BTIF_TRACE_EVENT("%s", __func__);
  // The table goes in before the service is requested, so that the enable event has somewhere to
  // be reported.
  bt_hd_callbacks = callbacks;
  // Withdraws a cleanup still waiting for its disable event; otherwise that event would drop the
  // table just stored.
  btif_hd_cb.w4_disable = false;
  btif_hd_cb.status = 0;
  btif_hd_cb.app_registered = 0;
  btif_hd_cb.conn_state = BTHD_CONN_STATE_DISCONNECTED;
  btif_enable_service(BTA_HIDD_SERVICE_ID);
  return BT_STATUS_SUCCESS;
}

// The table stays until the disable has been reported through it; with
// the service not running it goes at once.
void cleanup(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (bt_hd_callbacks.load() == nullptr) return;
  // Read before the disable is requested, because the disable event can clear status on the BTIF
  // task before the last line tests it.
  const bool running = btif_hd_cb.status == 1;
  // Set ahead of the request so that a disable event arriving at once already finds it.
  btif_hd_cb.w4_disable = running;
  btif_disable_service(BTA_HIDD_SERVICE_ID);
  if (!running) bt_hd_callbacks = nullptr;
}

int register_app(const bthd_app_param_t *p_app_param, const bthd_qos_param_t *p_in_qos,
                 const bthd_qos_param_t *p_out_qos) {
  // Tested before the enabled state, so a registration that survived a failed disable is answered
  // BUSY rather than NOT_READY.
  if (btif_hd_cb.app_registered) {
    BTIF_TRACE_WARNING("%s: application already registered", __func__);
    return BT_STATUS_BUSY;
  }
  if (btif_hd_cb.status != 1) {
    BTIF_TRACE_WARNING("%s: BT-HD not enabled, status=%d", __func__, btif_hd_cb.status.load());
    return BT_STATUS_NOT_READY;
  }
  // A negative length has to be refused here: the cast to uint16_t below would turn -1 into 65535.
  if (p_app_param == nullptr || p_in_qos == nullptr || p_out_qos == nullptr || p_app_param->desc_list_len < 0)
    return BT_STATUS_PARM_INVALID;
  tBTA_HD_APP_INFO app{};
  app.p_name = p_app_param->name;
  app.p_description = p_app_param->description;
  app.p_provider = p_app_param->provider;
  app.subclass = p_app_param->subclass;
  // Longer than the layer takes is refused there, as a failed registration.
  app.descriptor_len = p_app_param->desc_list_len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(p_app_param->desc_list_len);
  app.p_descriptor = p_app_param->desc_list;
  // The initializer is positional, so its values must keep the field order of tBTA_HD_QOS_INFO.
  const auto qos = [](const bthd_qos_param_t &q) {
    return tBTA_HD_QOS_INFO{q.service_type, q.token_rate, q.token_bucket_size, q.peak_bandwidth, q.access_latency,
                            q.delay_variation};
  };
  const tBTA_HD_QOS_INFO in_qos = qos(*p_in_qos);
  const tBTA_HD_QOS_INFO out_qos = qos(*p_out_qos);
  // The three structures are locals and end with this call, so the layer cannot go on using their
  // addresses. SUCCESS means the request was passed on; the outcome arrives as
  // BTA_HD_REGISTER_APP_EVT.
  BTA_HdRegisterApp(&app, &in_qos, &out_qos);
  return BT_STATUS_SUCCESS;
}

int unregister_app(void) {
  if (!btif_hd_cb.app_registered) {
    BTIF_TRACE_WARNING("%s: application not yet registered", __func__);
    return BT_STATUS_NOT_READY;
  }
  if (btif_hd_cb.status != 1) {
    BTIF_TRACE_WARNING("%s: BT-HD not enabled, status=%d", __func__, btif_hd_cb.status.load());
    return BT_STATUS_NOT_READY;
  }
  // app_registered is left as it is here; the unregister event clears it.
  BTA_HdUnregisterApp();
  return BT_STATUS_SUCCESS;
}

int connect(const uint8_t *bd_addr) {
  if (!btif_hd_app_ready()) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  const int conn = btif_hd_cb.conn_state;
  // CONNECTED alone is turned away. A request made while another is CONNECTING goes to the queue.
  if (conn == BTHD_CONN_STATE_CONNECTED) {
    BTIF_TRACE_WARNING("%s: BT-HD, conn_status=%d", __func__, conn);
    return BT_STATUS_DONE;
  }
  // The queue runs connect_int when the request's turn comes, so this result speaks for the queue
  // and not for the link.
  return btif_queue_connect(kUuidHid, bd_addr, connect_int);
}

int disconnect(void) {
  if (!btif_hd_app_ready()) return BT_STATUS_NOT_READY;
  BTA_HdDisconnect();
  return BT_STATUS_SUCCESS;
}

// Type 4 is an input report on the interrupt channel; anything else goes
// on the control channel as its two low bits. A report longer than the
// layer sends is refused.
int send_report(int type, uint8_t id, uint16_t len, const uint8_t *p_data) {
  if (!btif_hd_app_ready()) return BT_STATUS_NOT_READY;
  // A null pointer is accepted with length 0, which makes an empty report.
  if (len > BTA_HD_REPORT_LEN || (len > 0 && p_data == nullptr)) {
    BTIF_TRACE_WARNING("%s: report of %d bytes refused", __func__, len);
    return BT_STATUS_PARM_INVALID;
  }
  tBTA_HD_REPORT report{};
  report.use_intr = type == BTHD_REPORT_TYPE_INTRDATA;
  // Type 4 gives use_intr and type 1, while type 3 stays 3 on the control channel. A value above
  // the two bits is folded: 6 becomes 6 & 3 = 2.
  report.type = report.use_intr ? 1 : static_cast<uint8_t>(type & 0x03);
  report.id = id;
  report.len = len;
  report.p_data = p_data;
  BTA_HdSendReport(&report);
  return BT_STATUS_SUCCESS;
}

int report_error(uint8_t error) {
  if (!btif_hd_app_ready()) return BT_STATUS_NOT_READY;
  BTA_HdReportError(error);
  return BT_STATUS_SUCCESS;
}

int virtual_cable_unplug(void) {
  if (!btif_hd_app_ready()) return BT_STATUS_NOT_READY;
  BTA_HdVirtualCableUnplug();
  return BT_STATUS_SUCCESS;
}

// Filled by position, so the entries must follow the member order of bt_hid_device_interface_t,
// with its size first.
const bt_hid_device_interface_t bthdInterface = {
    sizeof(bt_hid_device_interface_t),
    init,
    cleanup,
    register_app,
    unregister_app,
    connect,
    disconnect,
    send_report,
    report_error,
    virtual_cable_unplug,
};

}  // namespace

extern "C" {

const void *btif_hd_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bthdInterface;
}

// Enabling registers bte_hd_evt, the entry point of the event path above. The result is SUCCESS
// either way; whether the service really changed state is learned from the enable or disable
// event.
int btif_hd_execute_service(bool b_enable) {
  BTIF_TRACE_EVENT("%s: b_enable=%d", __func__, b_enable);
  if (b_enable)
    BTA_HdEnable(bte_hd_evt);
  else
    BTA_HdDisable();
  return BT_STATUS_SUCCESS;
}

void btif_hd_remove_device(const uint8_t *bd_addr) {
  if (bd_addr == nullptr) return;
  BTA_HdRemoveDevice(bd_addr);
}

}  // extern "C"
