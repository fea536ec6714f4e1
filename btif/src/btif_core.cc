// The HAL core: the BTIF task and the hand-over of work to it, the stack's
// life cycle at the HAL (init, enable, disable, shutdown, controller
// failures), the adapter and remote property requests, the service mask,
// DUT mode, the HCI snoop switch and the local EIR's 128-bit UUIDs.
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "bt_status.h"
#include "bta_api.h"
#include "bte_conf.h"
#include "bte_main.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_profile_queue.h"
#include "btif_rc_tg.h"
#include "btif_sock.h"
#include "btif_storage.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btm_api.h"
#include "btu.h"
#include "bt_utils.h"
#include "gki.h"
#include "qx_deadline.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_paths.h"

// The adapter's address. btif_init_bluetooth zeroes it and loads the configured one;
// btif_enable_bluetooth_evt replaces that when the controller reports a different, non-zero
// address. It stays zero until one of the two supplies a value.
BD_ADDR btif_local_bd_addr = {};
// The product's callback table, read here through btif_hal_cbacks(). Once the BTIF task has
// cleared it on its way out, an upward call just logs a line.
const bt_adapter_callbacks_t *bt_hal_cbacks = nullptr;

namespace {

// The usual round is DISABLED, ENABLING, ENABLED, DISABLING, DISABLED. A failed enable, a
// controller failure or a shutdown during ENABLING goes straight back to DISABLED, and a disable
// that BTA refuses returns from DISABLING to ENABLED.
enum : int { BTIF_CORE_STATE_DISABLED = 0, BTIF_CORE_STATE_ENABLING, BTIF_CORE_STATE_ENABLED, BTIF_CORE_STATE_DISABLING };

// Storage request codes, the event of a property hand-over.
enum : uint16_t {
  // The two write codes are the ones whose payload carries value bytes behind the request; for a
  // single read just the property type matters, and the handler brings its own buffer.
  BTIF_CORE_STORAGE_ADAPTER_WRITE = 2,
  BTIF_CORE_STORAGE_ADAPTER_READ = 3,
  BTIF_CORE_STORAGE_ADAPTER_READ_ALL = 4,
  BTIF_CORE_STORAGE_REMOTE_WRITE = 5,
  BTIF_CORE_STORAGE_REMOTE_READ = 6,
  BTIF_CORE_STORAGE_REMOTE_READ_ALL = 7,
  // Touches no storage: the handler answers with success and zero properties, so a caller whose
  // property is not writable still hears a report.
  BTIF_CORE_STORAGE_NOTIFY_STATUS = 9,
};

// Tested twice in btif_task: to drop a stack-init trigger that arrives together with a failure,
// and to run btif_controller_failed.
constexpr uint16_t kControllerFailures =
    BT_EVT_PRELOAD_TIMEOUT | BT_EVT_HARDWARE_ERROR | BT_EVT_CMD_TIMEOUT | BT_EVT_HCI_INVALID_DATA;
constexpr uint32_t kDiagHandOverLate = 517;
// Counted from the moment a message is queued: one sent at 100.5 s on the monotonic clock carries
// the deadline 102.5 s, which is looked at when the task takes it out.
constexpr int64_t kHandOverDeadlineMs = 2000;

// Written by HAL calls on product threads and by the BTIF task.
std::atomic<int> btif_core_state{BTIF_CORE_STATE_DISABLED};
// Holds the enable byte of btif_dut_mode_configure. While it is not 0, property requests get
// BT_STATUS_NOT_READY and btif_is_enabled() says false, although the core state is still ENABLED.
std::atomic<uint8_t> btif_dut_mode{0};
// Set when a shutdown has to wait for a disable. btif_disable_bluetooth_evt reads it to start the
// finisher, and the shutdown that goes through clears it.
std::atomic<int> btif_shutdown_pending{0};
// Bit n stands for service id n. Changes are kept while the adapter is off too; enabling and
// disabling the adapter leave the mask as it is.
std::atomic<uint32_t> btif_enabled_services{0};

// The thread that finishes a shutdown asked for on the BTIF task (one that
// waited for a disable, or a cleanup from inside a report): it must run off
// the BTIF task, which it ends and joins. Joined by the next init, so that
// the next start never overlaps the end of the last one.
std::mutex g_finisher_lock;
// Valid for a join only while g_finisher_started is true; both are read and written under
// g_finisher_lock.
pthread_t g_finisher;
bool g_finisher_started = false;
// Set while the finisher runs the shutdown; one that runs ends the task by
// itself.
std::atomic<bool> g_finisher_running{false};

// One hand-over message: a BT_HDR (event 0xA001), these fields in its data
// area, then the payload.
struct alignas(8) btif_context_fields_t {
  uint32_t deadline_sec;  // CLOCK_MONOTONIC; mailbox 1 only
  uint32_t deadline_nsec;
  // May be null: the message is then taken out and freed without a call.
  tBTIF_CBACK *p_cb;
  // The event for p_cb, not to be confused with hdr.event, which has to be
  // BT_EVT_CONTEXT_SWITCH_EVT for the mailbox readers to accept the message.
  uint16_t event;
};
// A view laid over a raw GKI buffer, with the fields at hdr.data and the payload right behind
// them. The alignas(8) rounds the fields' size up to a multiple of 8, so 14 bytes of members take
// 16 and the payload keeps the alignment that the fields start with.
struct btif_context_msg_t {
  BT_HDR hdr;
  btif_context_fields_t *fields() { return reinterpret_cast<btif_context_fields_t *>(hdr.data); }
  char *payload() { return reinterpret_cast<char *>(fields() + 1); }
};
constexpr size_t kContextHeaderSize = sizeof(BT_HDR) + sizeof(btif_context_fields_t);

// The payload of a property request; a write's value bytes follow it.
struct btif_storage_req_t {
  // All zero for adapter requests, whose handler does not look at it.
  BD_ADDR bd_addr;
  bt_prop_record_t prop;
};

// Logs and carries on; nothing is aborted. Used inside HAL_CBACK, the line number printed is that
// of the upward call which found no callback.
#define BTIF_CORE_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_CORE", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// An upward call through the product's table, skipped when the table or the
// slot is missing.
#define HAL_CBACK(slot, ...)                                      \
  do {                                                            \
    const bt_adapter_callbacks_t *p_cbacks = btif_hal_cbacks();   \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr)         \
      p_cbacks->slot(__VA_ARGS__);                                \
    else                                                          \
      BTIF_CORE_ASSERT_LINE("Callback is NULL");                  \
  } while (0)

// The table is stored by the product's thread and cleared by the BTIF task
// as it ends, so both sides reach it atomically.
const bt_adapter_callbacks_t *btif_hal_cbacks() { return __atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE); }

// GKI sizes are 16 bits wide, so a negative length or one that would push header plus payload past
// 65535 gives nullptr instead of a wrapped size. With a header of 24 bytes, for instance, 65511
// payload bytes still pass and 65512 do not. A dynamic buffer has to go back through
// GKI_freedynbuf, the other kind through GKI_freebuf.
void *context_buffer(bool dynamic, int param_len) {
  if (param_len < 0 || static_cast<size_t>(param_len) > 0xFFFFu - kContextHeaderSize) return nullptr;
  const auto size = static_cast<uint16_t>(kContextHeaderSize + static_cast<size_t>(param_len));
  return dynamic ? GKI_getdynbuf(size) : GKI_getbuf(size);
}

// Runs on the sender's thread, so the parameters are copied before the hand-over returns and the
// caller may pass the address of a local. The deadline is left at zero; btif_transfer_context sets
// it afterwards.
btif_context_msg_t *fill_context(void *p_buf, tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy_cback) {
  auto *p_msg = static_cast<btif_context_msg_t *>(p_buf);
  p_msg->hdr.event = BT_EVT_CONTEXT_SWITCH_EVT;
  p_msg->hdr.len = 0;
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  btif_context_fields_t *f = p_msg->fields();
  f->deadline_sec = 0;
  f->deadline_nsec = 0;
  f->p_cb = p_cback;
  f->event = event;
  // A copy callback replaces the plain copy altogether. It is needed where the parameters hold
  // pointers, which a flat copy would leave aimed at the caller's memory. It is not told the
  // length, so param_len must already cover all that it writes.
  if (p_copy_cback != nullptr)
    p_copy_cback(event, p_msg->payload(), p_params);
  else if (p_params != nullptr && param_len > 0)
    memcpy(p_msg->payload(), p_params, static_cast<size_t>(param_len));
  return p_msg;
}

// The payload lives inside the message and both readers free that right after this call, so a
// handler must copy whatever it wants to keep.
void handle_context_msg(btif_context_msg_t *p_msg) {
  const btif_context_fields_t *f = p_msg->fields();
  if (f->p_cb != nullptr) f->p_cb(f->event, p_msg->payload());
}

/* ---- BTIF task ---- */

void btif_controller_failed(uint16_t events) {
  BTIF_TRACE_ERROR("btif_task: hardware init failed %x", events);
  // The stack is stopped before the state changes and before the product hears of the failure.
  bte_main_disable();
  btif_queue_release();
  btif_dut_mode = 0;
  // Stored ahead of the report, so that a product which enables again from its callback is not
  // turned away as "not disabled". It also makes btif_enable_bluetooth_evt ignore an enable result
  // that comes in late.
  btif_core_state = BTIF_CORE_STATE_DISABLED;
  // The sockets go as at a disable, or each failure would leave a poll
  // thread and its slots behind.
  btif_sock_cleanup();
  // Left as it is when invalid HCI data is the lone failure. With several bits set a timeout wins
  // over a hardware error: BT_EVT_CMD_TIMEOUT together with BT_EVT_HARDWARE_ERROR reports
  // BT_STATE_TIMEOUT.
  int state = BT_STATE_INVALID_HCI_DATA;
  if (events & (BT_EVT_PRELOAD_TIMEOUT | BT_EVT_CMD_TIMEOUT))
    state = BT_STATE_TIMEOUT;
  else if (events & BT_EVT_HARDWARE_ERROR)
    state = BT_STATE_HARDWARE_ERROR;
  HAL_CBACK(adapter_state_changed_cb, state);
}

// Empties the mailbox in one wake-up, including messages that handlers add while it runs. A
// message with a foreign event is logged and freed, as nothing is known of its layout.
void btif_read_mbox1() {
  while (auto *p_hdr = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_1))) {
    if (p_hdr->event != BT_EVT_CONTEXT_SWITCH_EVT) {
      BTIF_TRACE_WARNING("unhandled btif event (%d)", p_hdr->event >> 8);
      GKI_freebuf(p_hdr);
      continue;
    }
    auto *p_msg = reinterpret_cast<btif_context_msg_t *>(p_hdr);
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(p_msg->fields()->deadline_sec);
    deadline.tv_nsec = static_cast<long>(p_msg->fields()->deadline_nsec);
    // Done before the handler runs, so what counts is the wait in the mailbox, including the
    // handlers served ahead of this message, and not the time its own handler takes.
    QX_CBK_Timeout_DiagMessage(kDiagHandOverLate, &deadline);
    handle_context_msg(p_msg);
    GKI_freebuf(p_msg);
  }
}

// One contact message per wake-up, so that hand-overs that arrive meanwhile
// overtake the rest of a phonebook download.
void btif_read_one_contact() {
  auto *p_hdr = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2));
  // An empty mailbox ends the chain of self-sent events begun below.
  if (p_hdr == nullptr) return;
  if (p_hdr->event != BT_EVT_CONTEXT_SWITCH_EVT)
    BTIF_TRACE_WARNING("unhandled contact event (%d)", p_hdr->event);
  else
    handle_context_msg(reinterpret_cast<btif_context_msg_t *>(p_hdr));
  // Contact messages come from context_buffer(true, ...), hence the dynamic free here and not
  // GKI_freebuf.
  GKI_freedynbuf(p_hdr);
  // Sent without checking whether more is queued: three waiting messages take four wake-ups, the
  // last of which finds the mailbox empty and stops.
  GKI_send_event(BTIF_TASK, TASK_MBOX_2_EVT_MASK);
}

void *btif_shutdown_finisher(void *) {
  // Off the BTIF task, this call either completes the shutdown or, if the adapter was enabled
  // again meanwhile, merely starts a disable and returns early.
  btif_shutdown_bluetooth();
  // Cleared without g_finisher_lock, because a joiner may be holding that lock while it waits for
  // this thread to end.
  g_finisher_running = false;
  return nullptr;
}

// The caller holds g_finisher_lock. Does nothing if no thread was started or the last one has been
// joined already, so a handle is not joined twice.
void btif_join_finisher_locked() {
  if (!g_finisher_started) return;
  pthread_join(g_finisher, nullptr);
  g_finisher_started = false;
}

void btif_join_finisher() {
  std::lock_guard<std::mutex> lock(g_finisher_lock);
  btif_join_finisher_locked();
}

// Ends a shutdown asked for on the BTIF task: the task cannot end and join
// itself, nor may the kernel go while its handler still runs. Asked twice
// (a cleanup from inside the "off" report of a disable that a shutdown
// waited for), the one finisher serves both.
void btif_finish_shutdown_off_task() {
  std::lock_guard<std::mutex> lock(g_finisher_lock);
  // Joining a running finisher would wait for this task to end.
  if (g_finisher_running) return;
  btif_join_finisher_locked();  // one that returned early, having started a disable
  // Set before the thread exists. Set afterwards, it could overwrite the clear of a finisher that
  // had already returned, and later requests would be dropped as served.
  g_finisher_running = true;
  if (pthread_create(&g_finisher, nullptr, btif_shutdown_finisher, nullptr) != 0) {
    // No thread runs, so the flag is taken back; otherwise the next request would wait on a
    // finisher that does not exist.
    g_finisher_running = false;
    BTIF_TRACE_ERROR("%s: no thread to finish the shutdown", __func__);
    return;
  }
  pthread_setname_np(g_finisher, "btif_shutdown");
  g_finisher_started = true;
}

/* ---- Local address ---- */

void btif_fetch_local_bdaddr() {
  char val[256];
  int val_size = sizeof(val);
  if (!btif_config_get_str("Local", "Adapter", "Address", val, &val_size)) return;
  // Parsed into a local first, so that malformed text in the configuration leaves the current
  // address untouched.
  BD_ADDR addr;
  if (str2bd(val, addr) != 0) return;
  memcpy(btif_local_bd_addr, addr, BD_ADDR_LEN);
  BTIF_TRACE_DEBUG("local bdaddr from bt_config.xml is  %s", val);
}

/* ---- Storage requests on the BTIF task ---- */

void execute_storage_request(uint16_t event, char *p_param) {
  // The request sits in the message's payload; for a write, prop.val points at the bytes behind
  // it. Both are gone once this handler returns, so the reports below hand out pointers that hold
  // for the callback alone.
  auto *p_req = reinterpret_cast<btif_storage_req_t *>(p_param);
  BTIF_TRACE_EVENT("execute storage request event : %d", event);
  switch (event) {
    case BTIF_CORE_STORAGE_ADAPTER_WRITE: {
      const int status = btif_storage_set_adapter_property(&p_req->prop);
      HAL_CBACK(adapter_properties_cb, status, 1, &p_req->prop);
      break;
    }
    case BTIF_CORE_STORAGE_ADAPTER_READ: {
      char buf[512] = {};
      // The length starts out as the room in buf, not as the length of a value.
      bt_prop_record_t prop{p_req->prop.type, sizeof(buf), buf};
      // One request, two properties in the answer: the bonded devices and, in a second record,
      // their names.
      if (prop.type == BT_PROPERTY_ADAPTER_BONDED_DEVICES) {
        static char names[12500];  // BTIF task only
        // Static storage keeps the previous answer's bytes, which would otherwise show up behind a
        // shorter list.
        memset(names, 0, sizeof(names));
        bt_prop_record_t props[2] = {prop, {BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES, sizeof(names), names}};
        btif_storage_get_adapter_property(&props[0]);
        const int status = btif_storage_get_adapter_property(&props[1]);
        HAL_CBACK(adapter_properties_cb, status, 2, props);
      } else if (prop.type == BT_PROPERTY_LOCAL_LE_FEATURES) {
        // Nothing of this system asks for it: a zero-filled value.
        HAL_CBACK(adapter_properties_cb, BT_STATUS_SUCCESS, 1, &prop);
      } else {
        const int status = btif_storage_get_adapter_property(&prop);
        HAL_CBACK(adapter_properties_cb, status, 1, &prop);
      }
      break;
    }
    case BTIF_CORE_STORAGE_ADAPTER_READ_ALL: {
      BD_ADDR addr = {};
      bt_bdname_t name = {};
      uint32_t scan_mode = 0, disc_timeout = 0;
      static uint8_t bonded[600], uuids[512];  // BTIF task only
      memset(bonded, 0, sizeof(bonded));
      memset(uuids, 0, sizeof(uuids));
      bt_prop_record_t props[6] = {
          {BT_PROPERTY_BDADDR, sizeof(addr), addr},
          {BT_PROPERTY_BDNAME, sizeof(name), &name},
          {BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(scan_mode), &scan_mode},
          {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, sizeof(disc_timeout), &disc_timeout},
          {BT_PROPERTY_ADAPTER_BONDED_DEVICES, sizeof(bonded), bonded},
          {BT_PROPERTY_UUIDS, sizeof(uuids), uuids},
      };
      // Results of the single reads are not looked at: the six records go up together under
      // BT_STATUS_SUCCESS, from buffers zeroed beforehand.
      for (bt_prop_record_t &prop : props) btif_storage_get_adapter_property(&prop);
      HAL_CBACK(adapter_properties_cb, BT_STATUS_SUCCESS, 6, props);
      break;
    }
    case BTIF_CORE_STORAGE_NOTIFY_STATUS:
      HAL_CBACK(adapter_properties_cb, BT_STATUS_SUCCESS, 0, nullptr);
      break;
    default:
      // An unknown event is logged and dropped; no report goes up for it.
      BTIF_TRACE_ERROR("%s invalid event id (%d)", __func__, event);
      break;
  }
}

void execute_storage_remote_request(uint16_t event, char *p_param) {
  auto *p_req = reinterpret_cast<btif_storage_req_t *>(p_param);
  BTIF_TRACE_EVENT("execute storage remote request event : %d", event);
  switch (event) {
    case BTIF_CORE_STORAGE_REMOTE_WRITE:
      // Unlike an adapter write, this one raises no report from here, and its status is not passed
      // on.
      btif_storage_set_remote_device_property(p_req->bd_addr, &p_req->prop);
      break;
    case BTIF_CORE_STORAGE_REMOTE_READ: {
      char buf[1024] = {};
      bt_prop_record_t prop{p_req->prop.type, sizeof(buf), buf};
      const int status = btif_storage_get_remote_device_property(p_req->bd_addr, &prop);
      HAL_CBACK(remote_device_properties_cb, status, p_req->bd_addr, 1, &prop);
      break;
    }
    case BTIF_CORE_STORAGE_REMOTE_READ_ALL: {
      bt_bdname_t name = {}, alias = {};
      uint32_t cod = 0, devtype = 0;
      static uint8_t uuids[512];  // BTIF task only
      memset(uuids, 0, sizeof(uuids));
      bt_prop_record_t props[5] = {
          {BT_PROPERTY_BDNAME, sizeof(name), &name},
          {BT_PROPERTY_REMOTE_FRIENDLY_NAME, sizeof(alias), &alias},
          {BT_PROPERTY_CLASS_OF_DEVICE, sizeof(cod), &cod},
          {BT_PROPERTY_TYPE_OF_DEVICE, sizeof(devtype), &devtype},
          {BT_PROPERTY_UUIDS, sizeof(uuids), uuids},
      };
      // As for the adapter, the five records are reported as one success, whatever the single
      // reads return.
      for (bt_prop_record_t &prop : props) btif_storage_get_remote_device_property(p_req->bd_addr, &prop);
      HAL_CBACK(remote_device_properties_cb, BT_STATUS_SUCCESS, p_req->bd_addr, 5, props);
      break;
    }
    default:
      BTIF_TRACE_ERROR("%s invalid event id (%d)", __func__, event);
      break;
  }
}

// Copies the value bytes behind the request of a write and points the
// request at them.
void btif_in_storage_request_copy_cb(uint16_t event, char *p_new_buf, char *p_old_buf) {
  auto *p_new = reinterpret_cast<btif_storage_req_t *>(p_new_buf);
  const auto *p_old = reinterpret_cast<const btif_storage_req_t *>(p_old_buf);
  *p_new = *p_old;
  // Just the two write events have bytes to bring along; for another event the copied request is
  // complete as it is.
  if (event != BTIF_CORE_STORAGE_ADAPTER_WRITE && event != BTIF_CORE_STORAGE_REMOTE_WRITE) return;
  // The copied pointer still refers to the caller's memory, which may be gone when the BTIF task
  // runs. The value's new place starts right behind the request: with a 5-byte name the payload is
  // sizeof(btif_storage_req_t) + 5 bytes long and val points at the last 5.
  p_new->prop.val = p_new_buf + sizeof(btif_storage_req_t);
  if (p_old->prop.len > 0 && p_old->prop.val != nullptr)
    memcpy(p_new->prop.val, p_old->prop.val, static_cast<size_t>(p_old->prop.len));
}

// Common path of the property calls: packs the request and queues it for p_handler on the BTIF
// task. The returned status tells whether it was queued; the outcome of the storage access is
// known later, on that task. A null bd_addr leaves the address zero.
int storage_request(tBTIF_CBACK *p_handler, uint16_t event, const BD_ADDR bd_addr, bt_prop_record_t prop) {
  // May live on this stack, since btif_transfer_context copies it before returning.
  btif_storage_req_t req{};
  if (bd_addr != nullptr) memcpy(req.bd_addr, bd_addr, BD_ADDR_LEN);
  req.prop = prop;
  const bool write = event == BTIF_CORE_STORAGE_ADAPTER_WRITE || event == BTIF_CORE_STORAGE_REMOTE_WRITE;
  // A write's value travels behind the request; without bytes it has none.
  if (write && (prop.len < 0 || prop.val == nullptr)) req.prop.len = 0;
  // Zero for reads, so their payload is the bare request and the plain copy is enough.
  const int value_len = write ? req.prop.len : 0;
  return btif_transfer_context(p_handler, event, reinterpret_cast<char *>(&req),
                               static_cast<int>(sizeof(req)) + value_len,
                               write ? btif_in_storage_request_copy_cb : nullptr);
}

// Checked on the caller's thread when the request is made. It says nothing about the state at the
// time the BTIF task gets to the message.
bool btif_ready_for_requests() { return btif_dut_mode == 0 && btif_core_state == BTIF_CORE_STATE_ENABLED; }

// The id travels as a one-byte payload, copied before the return, so the parameter's own address
// can be passed.
void btif_service_hand_over(uint16_t event, uint8_t service_id) {
  btif_transfer_context(btif_dm_execute_service_request, event, reinterpret_cast<char *>(&service_id),
                        sizeof(service_id), nullptr);
}

// Vendor commands need a completion callback; the result is dropped here.
void btif_dut_mode_cback(tBTM_VENDOR_CMD_RESULT *) {}

// Shared by the add and remove calls, which differ in the BTA function passed as request. It works
// on the caller's thread and does not look at the adapter's state. Success means that the request
// was made.
int btif_eir_uuid(const char *uuid_text, void (*request)(tBT_UUID *)) {
  if (uuid_text == nullptr) return BT_STATUS_PARM_INVALID;
  bt_uuid128_t uuid;
  string_to_uuid(uuid_text, &uuid);
  tBT_UUID eir_uuid{};
  eir_uuid.len = LEN_UUID_128;
  memcpy(eir_uuid.uu.uuid128, uuid.uu, sizeof(uuid.uu));
  request(&eir_uuid);
  return BT_STATUS_SUCCESS;
}

}  // namespace

/* ---- Hand-over ---- */

extern "C" int btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                     tBTIF_COPY_CBACK *p_copy_cback) {
  BTIF_TRACE_DEBUG("btif_transfer_context event %d, len %d", event, param_len);
  // A buffer from GKI_getbuf, matching the GKI_freebuf in btif_read_mbox1.
  void *p_buf = context_buffer(false, param_len);
  // Covers a length out of range as well as an exhausted pool; nothing has been queued then and
  // the callback will not run.
  if (p_buf == nullptr) return BT_STATUS_NOMEM;
  btif_context_msg_t *p_msg = fill_context(p_buf, p_cback, event, p_params, param_len, p_copy_cback);
  const timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, kHandOverDeadlineMs);
  p_msg->fields()->deadline_sec = static_cast<uint32_t>(deadline.tv_sec);
  p_msg->fields()->deadline_nsec = static_cast<uint32_t>(deadline.tv_nsec);
  // From here the message belongs to the BTIF task, which may already have freed it when the send
  // returns, so it must be complete by now and must not be touched again.
  GKI_send_msg(BTIF_TASK, TASK_MBOX_1, p_msg);
  return BT_STATUS_SUCCESS;
}

extern "C" int contact_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                        tBTIF_COPY_CBACK *p_copy_cback) {
  BTIF_TRACE_DEBUG("contact_transfer_context event %d, len %d", event, param_len);
  void *p_buf = context_buffer(true, param_len);
  if (p_buf == nullptr) return BT_STATUS_NOMEM;
  // Goes to mailbox 2 with its deadline left at zero, as the contact reader checks none.
  GKI_send_msg(BTIF_TASK, TASK_MBOX_2, fill_context(p_buf, p_cback, event, p_params, param_len, p_copy_cback));
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_task(void *) {
  HAL_CBACK(thread_evt_cb, BT_THREAD_ASSOCIATE);
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events == BT_EVT_TRIGGER_STACK_INIT) {
      BTIF_TRACE_DEBUG("btif_task: received trigger stack init event");
      BTA_EnableBluetooth(bte_dm_evt);
    } else if ((events & BT_EVT_TRIGGER_STACK_INIT) && !(events & kControllerFailures)) {
      // Deferred to a wake-up of its own. With a controller failure it is
      // dropped: the stack it announces is stopped below.
      BTIF_TRACE_DEBUG("btif_task: trigger stack init event %x, mailbox is not empty", events);
      GKI_send_event(BTIF_TASK, BT_EVT_TRIGGER_STACK_INIT);
    }
    if (events & kControllerFailures) btif_controller_failed(events);
    if (events & TASK_SHUTDOWN_EVT_MASK) {
      HAL_CBACK(thread_evt_cb, BT_THREAD_DISASSOCIATE);
      __atomic_store_n(&bt_hal_cbacks, nullptr, __ATOMIC_RELEASE);
      BTIF_TRACE_DEBUG("btif task exiting");
      break;
    }
    // The AVRCP key delays first: what was due before a message handed
    // over with them is done before that message.
    if (events & TIMER_1_EVT_MASK) btif_rc_tg_timer_evt();
    if (events & TASK_MBOX_1_EVT_MASK) btif_read_mbox1();
    if (events & TASK_MBOX_2_EVT_MASK) btif_read_one_contact();
  }
  return 0;
}

/* ---- Life cycle ---- */

extern "C" int btif_init_bluetooth(void) {
  // Comes before everything else: a finisher still at work would shut down the very parts that the
  // lines below set up.
  btif_join_finisher();
  btif_config_init();
  bte_main_boot_entry();
  // Clears what an earlier run left, so that a configuration without a usable address does not
  // keep the old one.
  memset(btif_local_bd_addr, 0, BD_ADDR_LEN);
  btif_fetch_local_bdaddr();
  // Returns 0 for a created task and 1 for any failure. The configuration and the local address
  // are ready before the task can handle its first event.
  return GKI_create_task(btif_task, BTIF_TASK, "BTIF", nullptr) == 0 ? 0 : 1;
}

extern "C" int btif_enable_bluetooth(void) {
  BTIF_TRACE_DEBUG("BTIF ENABLE BLUETOOTH");
  int expected = BTIF_CORE_STATE_DISABLED;
  // A cheap early refusal; the exchange below is what decides.
  if (btif_core_state != BTIF_CORE_STATE_DISABLED) {
    QX_LOGF(LOG_ERR, "BTIF_CORE", "not disabled\n\n");
    return BT_STATUS_DONE;
  }
  btif_fetch_local_bdaddr();
  // Two threads may both have passed the check above. The exchange lets one of them move DISABLED
  // to ENABLING; the other finds ENABLING and gets BT_STATUS_DONE, so the stack is started once.
  if (!btif_core_state.compare_exchange_strong(expected, BTIF_CORE_STATE_ENABLING)) {
    QX_LOGF(LOG_ERR, "BTIF_CORE", "not disabled\n\n");
    return BT_STATUS_DONE;
  }
  // Only begins the enable. The state is ENABLING already, as btif_enable_bluetooth_evt ignores a
  // result that finds any other.
  bte_main_enable();
  return BT_STATUS_SUCCESS;
}

namespace {

// Gives the loader the signature that bta_dmexecutecallback expects.
void btif_load_did_conf_on_stack(void *p_path) { bte_load_did_conf(static_cast<const char *>(p_path)); }

}  // namespace

// Ends an enable. Success starts the sockets, queues the Device ID load and reports "on"; any
// other status cleans up the sockets, returns to DISABLED and reports "off".
extern "C" void btif_enable_bluetooth_evt(uint8_t status, const BD_ADDR local_bd) {
  char bdstr[BD_ADDR_STR_SIZE];
  bd2str(local_bd, bdstr);
  BTIF_TRACE_DEBUG("%s: status %d, local bd [%s]", __func__, status, bdstr);
  // The result of an enable that a controller failure or a shutdown has
  // already ended (the device manager reported it before the stack stopped)
  // changes nothing: the failure was the last word.
  if (btif_core_state != BTIF_CORE_STATE_ENABLING) {
    BTIF_TRACE_WARNING("%s: enable result %d after the enable ended, ignored", __func__, status);
    return;
  }
  // A failed enable reports a zero address: the stored one stays.
  static const BD_ADDR kNoAddress = {};
  // The controller's address wins over the stored one. With an empty configuration the local
  // address is zero, so the first real address is saved here and reported to the product; at the
  // next enable the two match and the block is skipped.
  if (memcmp(local_bd, btif_local_bd_addr, BD_ADDR_LEN) != 0 && memcmp(local_bd, kNoAddress, BD_ADDR_LEN) != 0) {
    const uint8_t *a = btif_local_bd_addr;
    BTIF_TRACE_WARNING("BTIF init BDA was %02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    BTIF_TRACE_WARNING("Controller BDA is %02X:%02X:%02X:%02X:%02X:%02X", local_bd[0], local_bd[1], local_bd[2],
                       local_bd[3], local_bd[4], local_bd[5]);
    memcpy(btif_local_bd_addr, local_bd, BD_ADDR_LEN);
    // Written under the same key that btif_fetch_local_bdaddr reads at the next start.
    btif_config_set_str("Local", "Adapter", "Address", bdstr);
    btif_config_save();
    btif_config_flush();
    bt_prop_record_t prop{BT_PROPERTY_BDADDR, BD_ADDR_LEN, btif_local_bd_addr};
    HAL_CBACK(adapter_properties_cb, BT_STATUS_SUCCESS, 1, &prop);
  }
  bte_main_postload_cfg();
  if (status == BT_STATUS_SUCCESS) {
    // Sockets that fail to start are logged, but the adapter still comes up.
    if (btif_sock_init() != BT_STATUS_SUCCESS) BTIF_TRACE_ERROR("%s: sockets not started", __func__);
    // The Device ID records go into SDP's database, which only the stack
    // task touches: the load runs there.
    static char did_path[512];
    // did_path is static because the load runs later on another task, when this function may have
    // returned. If no path can be built the load is left out and the enable goes on.
    if (qx_default_path(did_path, sizeof(did_path), BTE_DID_CONF_FILE) == 0)
      bta_dmexecutecallback(btif_load_did_conf_on_stack, did_path);
    // Set before the "on" report, so that a product asking for properties from inside that
    // callback is not refused as not ready.
    btif_core_state = BTIF_CORE_STATE_ENABLED;
    btif_queue_release();
    HAL_CBACK(adapter_state_changed_cb, BT_STATE_ON);
  } else {
    btif_sock_cleanup();
    btif_core_state = BTIF_CORE_STATE_DISABLED;
    HAL_CBACK(adapter_state_changed_cb, BT_STATE_OFF);
  }
}

// Starts a disable. Success means that BTA accepted it; the adapter is off once
// btif_disable_bluetooth_evt has run. Calls in any state but ENABLED, including an enable still
// under way, get BT_STATUS_NOT_READY.
extern "C" int btif_disable_bluetooth(void) {
  if (btif_core_state != BTIF_CORE_STATE_ENABLED) {
    BTIF_TRACE_ERROR("btif_disable_bluetooth : not yet enabled");
    return BT_STATUS_NOT_READY;
  }
  BTIF_TRACE_DEBUG("BTIF DISABLE BLUETOOTH");
  btif_dm_on_disable();
  // Stored before BTA is asked: the completion may come on another thread, and its DISABLED must
  // not be overwritten by a late DISABLING.
  btif_core_state = BTIF_CORE_STATE_DISABLING;
  btif_sock_cleanup();
  const tBTA_STATUS status = BTA_DisableBluetooth();
  btif_config_flush();
  if (status != BTA_SUCCESS) {
    BTIF_TRACE_ERROR("disable bt failed (%d)", status);
    btif_core_state = BTIF_CORE_STATE_ENABLED;
    return BT_STATUS_FAIL;
  }
  btif_dut_mode = 0;
  return BT_STATUS_SUCCESS;
}

// The completion of a disable: the stack is stopped and the state is DISABLED before the product
// hears "off", so it may enable again from that callback.
extern "C" void btif_disable_bluetooth_evt(void) {
  BTIF_TRACE_DEBUG("%s", __func__);
  bte_main_disable();
  btif_core_state = BTIF_CORE_STATE_DISABLED;
  btif_queue_release();
  btif_dut_mode = 0;
  HAL_CBACK(adapter_state_changed_cb, BT_STATE_OFF);
  // Comes after the "off" report, because the shutdown it starts ends the BTIF task and with it
  // the callback table.
  if (btif_shutdown_pending) btif_finish_shutdown_off_task();
}

// Tears everything down, or arranges for that to happen later. BT_STATUS_SUCCESS means that the
// task and the stack are gone on return. BT_STATUS_NOT_READY means that a disable must complete
// first or that the work was left to the finisher.
extern "C" int btif_shutdown_bluetooth(void) {
  BTIF_TRACE_DEBUG("%s", __func__);
  const int state = btif_core_state;
  if (state == BTIF_CORE_STATE_DISABLING) {
    BTIF_TRACE_WARNING("shutdown during disabling");
    btif_shutdown_pending = 1;
    return BT_STATUS_NOT_READY;
  }
  // An adapter in DUT mode does not take this path: it goes on to the teardown below without a
  // disable.
  if (state == BTIF_CORE_STATE_ENABLED && btif_dut_mode == 0) {
    BTIF_TRACE_WARNING("shutdown while still enabled, initiate disable");
    btif_disable_bluetooth();
    btif_shutdown_pending = 1;
    return BT_STATUS_NOT_READY;
  }
  // Ending the BTIF task includes waiting for it, which the task cannot do for itself.
  if (GKI_get_taskid() == BTIF_TASK) {
    // From a handler on the BTIF task, such as a product that cleans up on
    // hearing "off": the task returns from it before anything goes.
    BTIF_TRACE_WARNING("shutdown on the BTIF task, finished once the task is back");
    btif_finish_shutdown_off_task();
    return BT_STATUS_NOT_READY;
  }
  // This call finishes the job, so a later disable must not start another shutdown.
  btif_shutdown_pending = 0;
  // An enable under way has no finished stack to disable through BTA, so it is stopped directly.
  // "Off" is reported here while the callback table is still there; ending the task below clears
  // it.
  if (state == BTIF_CORE_STATE_ENABLING) {
    bte_main_disable();
    btif_core_state = BTIF_CORE_STATE_DISABLED;
    HAL_CBACK(adapter_state_changed_cb, BT_STATE_OFF);
  }
  // The task goes before the parts its handlers use: the profile queue, the stack and the
  // utilities are released once no handler can run on it any more.
  GKI_destroy_task(BTIF_TASK);
  btif_queue_release();
  bte_main_shutdown();
  btif_dut_mode = 0;
  bt_utils_cleanup();
  BTIF_TRACE_DEBUG("%s done", __func__);
  return BT_STATUS_SUCCESS;
}

// False in DUT mode too, where the stack runs but ordinary requests are refused.
extern "C" bool btif_is_enabled(void) { return btif_dut_mode == 0 && btif_core_state == BTIF_CORE_STATE_ENABLED; }

extern "C" bool btif_is_dut_mode(void) { return btif_dut_mode == 1; }

/* ---- Properties ---- */

extern "C" int btif_get_adapter_properties(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  // The empty property is a filler: a read of everything does not look at it.
  return storage_request(execute_storage_request, BTIF_CORE_STORAGE_ADAPTER_READ_ALL, nullptr, {});
}

extern "C" int btif_get_adapter_property(bt_prop_type_t type) {
  BTIF_TRACE_EVENT("%s %d", __func__, type);
  // Name and address can be asked for before the adapter is on, as the answer comes from storage.
  // The request still needs the BTIF task, which btif_init_bluetooth creates.
  if (type != BT_PROPERTY_BDNAME && type != BT_PROPERTY_BDADDR && !btif_ready_for_requests())
    return BT_STATUS_NOT_READY;
  // No buffer is passed: the handler reads into its own and reports through adapter_properties_cb.
  return storage_request(execute_storage_request, BTIF_CORE_STORAGE_ADAPTER_READ, nullptr, {type, 0, nullptr});
}

extern "C" int btif_set_adapter_property(const bt_prop_record_t *property) {
  if (property == nullptr) return BT_STATUS_PARM_INVALID;
  BTIF_TRACE_EVENT("btif_set_adapter_property type: %d, len %d, 0x%x", property->type, property->len,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(property->val)));
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  uint16_t event = BTIF_CORE_STORAGE_ADAPTER_WRITE;
  // A copy of the record, since the name case shortens its length and the caller's is const. The
  // value bytes are still the caller's until storage_request copies them.
  bt_prop_record_t written = *property;
  switch (property->type) {
    case BT_PROPERTY_BDNAME: {
      char name[BTIF_MAX_NAME_LEN + 1] = {};
      // Clamps to 0..BTIF_MAX_NAME_LEN: a length of -1 becomes 0 and one above the limit becomes
      // the limit. The array has one byte more and starts zeroed, so the name stays terminated.
      const int len = property->len < 0 ? 0 : (property->len > BTIF_MAX_NAME_LEN ? BTIF_MAX_NAME_LEN : property->len);
      if (property->val != nullptr) memcpy(name, property->val, static_cast<size_t>(len));
      BTIF_TRACE_EVENT("set property name : %s", name);
      // The device name is set at once from this thread, while the stored copy follows on the BTIF
      // task.
      BTA_DmSetDeviceName(name);
      // The store keeps the name the controller got: a longer one would not
      // fit the name's read buffer and would be lost at the next read.
      written.len = len;
      break;
    }
    case BT_PROPERTY_ADAPTER_SCAN_MODE: {
      // Stays -1 when the value is missing or shorter than an int, which ends in the invalid-mode
      // branch. The value is copied out because val need not be aligned for an int.
      int mode = -1;
      if (property->val != nullptr && property->len >= static_cast<int>(sizeof(mode)))
        memcpy(&mode, property->val, sizeof(mode));
      tBTA_DM_DISC disc_mode;
      tBTA_DM_CONN conn_mode;
      switch (mode) {
        case BT_SCAN_MODE_NONE:
          disc_mode = BTA_DM_NON_DISC;
          conn_mode = BTA_DM_NON_CONN;
          break;
        case BT_SCAN_MODE_CONNECTABLE:
          disc_mode = BTA_DM_NON_DISC;
          conn_mode = BTA_DM_CONN;
          break;
        case BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE:
          disc_mode = BTA_DM_GENERAL_DISC;
          conn_mode = BTA_DM_CONN;
          break;
        default:
          BTIF_TRACE_ERROR("invalid scan mode (0x%x)", mode);
          // Returns before anything is queued, so a refused mode is neither applied nor stored and
          // no report follows.
          return BT_STATUS_PARM_INVALID;
      }
      BTIF_TRACE_EVENT("set property scan mode : %x", mode);
      BTA_DmSetVisibility(disc_mode, conn_mode, BTA_DM_IGNORE, BTA_DM_IGNORE);
      break;
    }
    // Stored only; nothing is sent to the stack for it here.
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      break;
    case BT_PROPERTY_BDADDR:
    case BT_PROPERTY_UUIDS:
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
      // These cannot be set through this call. Nothing is written, yet the caller gets a report:
      // success with zero properties.
      event = BTIF_CORE_STORAGE_NOTIFY_STATUS;
      break;
    default:
      BTIF_TRACE_ERROR("btif_get_adapter_property : invalid type %d", property->type);
      event = BTIF_CORE_STORAGE_NOTIFY_STATUS;
      break;
  }
  return storage_request(execute_storage_request, event, nullptr, written);
}

extern "C" int btif_get_remote_device_property(BD_ADDR remote_addr, bt_prop_type_t type) {
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  // The address is copied into the request; the answer arrives through
  // remote_device_properties_cb.
  return storage_request(execute_storage_remote_request, BTIF_CORE_STORAGE_REMOTE_READ, remote_addr,
                         {type, 0, nullptr});
}

extern "C" int btif_get_remote_device_properties(BD_ADDR remote_addr) {
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  return storage_request(execute_storage_remote_request, BTIF_CORE_STORAGE_REMOTE_READ_ALL, remote_addr, {});
}

extern "C" int btif_set_remote_device_property(BD_ADDR remote_addr, const bt_prop_record_t *property) {
  if (property == nullptr) return BT_STATUS_PARM_INVALID;
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  // The value is copied before this returns. The outcome is not reported, so the returned status
  // tells only whether the write was queued.
  return storage_request(execute_storage_remote_request, BTIF_CORE_STORAGE_REMOTE_WRITE, remote_addr, *property);
}

extern "C" int btif_get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid) {
  if (!btif_ready_for_requests()) return BT_STATUS_NOT_READY;
  // Called directly on the caller's thread, unlike the property requests, which go through the
  // BTIF task.
  return btif_dm_get_remote_service_record(remote_addr, uuid);
}

// The way up for properties gathered outside this core: passed on as they are, on the caller's
// thread, with no check of the state.
extern "C" void btif_adapter_properties_evt(int status, uint32_t num_props, bt_prop_record_t *p_props) {
  HAL_CBACK(adapter_properties_cb, status, static_cast<int>(num_props), p_props);
}

extern "C" void btif_remote_properties_evt(int status, BD_ADDR remote_addr, uint32_t num_props,
                                           bt_prop_record_t *p_props) {
  HAL_CBACK(remote_device_properties_cb, status, remote_addr, static_cast<int>(num_props), p_props);
}

/* ---- Services ---- */

extern "C" int btif_enable_service(uint8_t service_id) {
  // A larger id has no bit in the 32-bit mask, and shifting by 32 or more is undefined.
  if (service_id >= 32) return BT_STATUS_PARM_INVALID;
  // fetch_or returns the mask from before, so the bit is added again for the trace: with 0x4
  // stored and id 3, both the stored mask and the traced one are 0xC.
  const uint32_t mask = btif_enabled_services.fetch_or(1u << service_id) | (1u << service_id);
  BTIF_TRACE_DEBUG("%s: current services:0x%x", __func__, mask);
  // While the adapter is off or in DUT mode only the bit is recorded, with no request to the
  // device manager. The status is success either way.
  if (btif_is_enabled()) btif_service_hand_over(BTIF_DM_ENABLE_SERVICE, service_id);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_disable_service(uint8_t service_id) {
  if (service_id >= 32) return BT_STATUS_PARM_INVALID;
  // The reverse of btif_enable_service: with 0xC stored and id 3, the mask becomes 0x4. Being
  // atomic, changes from several threads do not lose each other's bits.
  const uint32_t mask = btif_enabled_services.fetch_and(~(1u << service_id)) & ~(1u << service_id);
  BTIF_TRACE_DEBUG("%s: Current Services:0x%x", __func__, mask);
  if (btif_is_enabled()) btif_service_hand_over(BTIF_DM_DISABLE_SERVICE, service_id);
  return BT_STATUS_SUCCESS;
}

extern "C" uint32_t btif_get_enabled_services_mask(void) { return btif_enabled_services; }

/* ---- Test and diagnostics ---- */

extern "C" int btif_dut_mode_configure(uint8_t enable) {
  BTIF_TRACE_DEBUG("%s", __func__);
  if (btif_core_state != BTIF_CORE_STATE_ENABLED) {
    BTIF_TRACE_ERROR("btif_dut_mode_configure : Bluetooth not enabled");
    return BT_STATUS_NOT_READY;
  }
  btif_dut_mode = enable;
  // Only 1 turns test mode on; any other value turns it off.
  if (enable == 1)
    BTA_EnableTestMode();
  else
    BTA_DisableTestMode();
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dut_mode_send(uint16_t opcode, uint8_t *buf, uint8_t len) {
  BTIF_TRACE_DEBUG("%s", __func__);
  // Raw commands are for DUT mode alone. Success means that the command was passed on; the
  // controller's answer ends in btif_dut_mode_cback.
  if (btif_dut_mode != 1) return BT_STATUS_FAIL;
  BTM_VendorSpecificCommand(opcode, len, buf, btif_dut_mode_cback);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_set_rf_test_mode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                     uint8_t modulation) {
  if (btif_dut_mode != 1) return BT_STATUS_FAIL;
  BTA_DmSetRfTestMode(mode, frequency, power, data_type, modulation);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_config_hci_snoop_log(uint8_t enable) {
  // The second argument is true only in the DISABLED state, so the logging code can tell whether
  // the stack is down. The switch itself is accepted in any state.
  bte_main_config_hci_logging(enable != 0, btif_core_state == BTIF_CORE_STATE_DISABLED);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_External_EIR_UUID_ADD(const char *uuid_text) { return btif_eir_uuid(uuid_text, BTA_DmEirAddUUID); }

extern "C" int btif_External_EIR_UUID_REMOVE(const char *uuid_text) {
  return btif_eir_uuid(uuid_text, BTA_DmEirRemoveUUID);
}
