// The stack's binding to the HCI transport library, below the stack: the
// library's upcall table, the controller's power cycle and preload under a
// 10-second watchdog, and the stack's packets and internal commands to the
// library.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>
#include <mutex>

#include "bt_hci_lib.h"
#include "bte_conf.h"
#include "bte_main.h"
#include "bte_main_int.h"
#include "btif_common.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "gki.h"
#include "qx_diag.h"
#include "qx_pthread.h"

namespace bte {
const BtHostControllerInterface *bt_hc_if = nullptr;
}  // namespace bte

using bte::bt_hc_if;

namespace {

constexpr int kPreloadWatchdogPriority = 20;
constexpr int kPreloadMaxRetry = 0;
constexpr uint32_t kDiagPowerCycled = 0x202;
constexpr uint32_t kPowerSettleMs = 200;

// The preload watchdog. `armed` tells that the timer exists; the expiry and
// the deletion both run under the mutex, so no expiry reports once the
// watchdog is deleted.
struct {
  std::mutex mutex;
  int32_t timed_out;
  bool armed;
  timer_t timer_id;
  pthread_attr_t thread_attr;  // the expiry thread's, kept while the timer exists
} preload_retry_cb;

// The transport's start on the stack task and its stop on the HAL's thread
// exclude each other. A stop that comes before the start (a disable or
// shutdown right after the enable, or a start-up failure) leaves the start
// nothing to do until the next enable, so no transport or vendor thread is
// left running once the stack is down.
std::mutex cleanup_lock;
bool hci_stopped = false;  // under cleanup_lock; cleared at every enable
bool hci_started = false;  // under cleanup_lock; the library was initialised

/* ---- Preload watchdog ---- */

void preload_wait_timeout(union sigval) {
  std::lock_guard<std::mutex> lock(preload_retry_cb.mutex);
  if (!preload_retry_cb.armed) return;  // deleted meanwhile
  BTE_TRACE(TRACE_TYPE_ERROR, "...preload_wait_timeout (retried:%d/max-retry:%d)...", preload_retry_cb.timed_out,
            kPreloadMaxRetry);
  ++preload_retry_cb.timed_out;
  GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
}

// Creates the watchdog's timer when there is none: thread-notified, on a new
// detached thread at real-time priority 20.
void preload_watchdog_create_locked() {
  if (preload_retry_cb.armed) return;
  pthread_attr_t *attr = &preload_retry_cb.thread_attr;
  pthread_attr_init(attr);
  pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
  qx_rt_prepare_attr(attr, kPreloadWatchdogPriority);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = preload_wait_timeout;
  sev.sigev_notify_attributes = attr;
  if (timer_create(CLOCK_MONOTONIC, &sev, &preload_retry_cb.timer_id) == 0) {
    preload_retry_cb.armed = true;
  } else {
    pthread_attr_destroy(attr);
  }
}

// False when there is no watchdog.
bool preload_start_wait_timer() {
  std::lock_guard<std::mutex> lock(preload_retry_cb.mutex);
  preload_watchdog_create_locked();
  if (!preload_retry_cb.armed) return false;
  itimerspec timeout{};
  timeout.it_value.tv_sec = BTE_PRELOAD_WATCHDOG_SEC;
  if (timer_settime(preload_retry_cb.timer_id, 0, &timeout, nullptr) != 0)
    BTE_TRACE(TRACE_TYPE_ERROR, "Failed to fire preload watchdog timer");
  return true;
}

/* ---- Upcalls of the HCI library ---- */

void preload_cb(TRANSAC, int result) {
  BTE_TRACE(TRACE_TYPE_EVENT, "HC preload_cb %d [0:SUCCESS 1:FAIL]", result);
  bte::preload_stop_wait_timer();
  if (result != BT_HC_PRELOAD_SUCCESS) {
    // A failed preload is a failed start now, not when the watchdog fires.
    BTE_TRACE(TRACE_TYPE_ERROR, "preload failed (%d), start-up failed", result);
    GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
    return;
  }
  GKI_send_event(BTU_TASK, BT_EVT_PRELOAD_CMPL);
}

void postload_cb(TRANSAC, int result) { BTE_TRACE(TRACE_TYPE_EVENT, "HC postload_cb %d", result); }

void lpm_cb(int result) { BTE_TRACE(TRACE_TYPE_EVENT, "HC lpm_result_cb %d", result); }

void hostwake_ind(int state) { BTE_TRACE(TRACE_TYPE_EVENT, "HC hostwake_ind %d", state); }

void *alloc(int size) {
  if (size > BTE_HCI_MAX_BUF_SIZE) {
    BTE_TRACE(TRACE_TYPE_ERROR, "HCI DATA SIZE %d greater than MAX %d", size, BTE_HCI_MAX_BUF_SIZE);
    return nullptr;
  }
  void *p_buf = GKI_getbuf(static_cast<uint16_t>(size < 0 ? 0 : size));
  if (p_buf == nullptr) BTE_TRACE(TRACE_TYPE_WARNING, "alloc returns NO BUFFER! (sz %d)", size);
  return p_buf;
}

void dealloc(void *p_buf) { GKI_freebuf(p_buf); }

// The library has set the event (HCI event, ACL or SCO data).
int data_ind(TRANSAC transaction, char *, int) {
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, transaction);
  return BT_HC_STATUS_SUCCESS;
}

// A partly sent ACL packet (event 0x1900) goes back to the stack task for
// the rest; anything else is done with.
int tx_result(TRANSAC transaction, char *, int result) {
  if (result == BT_HC_TX_FRAGMENT)
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, transaction);
  else
    GKI_freebuf(transaction);
  return BT_HC_STATUS_SUCCESS;
}

// The buffer stays the library's: it frees the frame it was assembling.
void rx_invalid(void *) {
  GKI_delay(10);
  btm_report_device_status(1);  // device down
  GKI_send_event(BTIF_TASK, BT_EVT_HCI_INVALID_DATA);
}

const BtHostControllerCallbacks hc_callbacks = {
    sizeof(BtHostControllerCallbacks),
    preload_cb,
    postload_cb,
    lpm_cb,
    hostwake_ind,
    alloc,
    dealloc,
    data_ind,
    tx_result,
    rx_invalid,
};

/* ---- Internal commands ---- */

// A BT_HDR with offset 0 and `len` bytes of payload, none when no buffer.
BT_HDR *bte_int_cmd_buf(uint16_t event, uint16_t len) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
  if (p_msg == nullptr) return nullptr;
  p_msg->event = event;
  p_msg->len = len;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  return p_msg;
}

// 0 when the command was handed to the library, -1 when it was not.
int bte_send_int_cmd(BT_HDR *p_msg) {
  if (bt_hc_if == nullptr) {
    GKI_freebuf(p_msg);
    return -1;
  }
  bt_hc_if->tx_hc_cmd(p_msg, reinterpret_cast<char *>(p_msg->data), p_msg->len);
  return 0;
}

// An internal command whose payload is 16-bit fields, little-endian.
int bte_send_int_cmd_le16(uint16_t event, std::initializer_list<uint16_t> fields) {
  const auto len = static_cast<uint16_t>(fields.size() * 2);
  BT_HDR *p_msg = bte_int_cmd_buf(event, len);
  if (p_msg == nullptr) return -1;
  qx::ByteWriter w(p_msg->data, len);
  for (uint16_t field : fields) w.write_le16(field);
  return bte_send_int_cmd(p_msg);
}

// The RF test values the controller's commands can carry: 2402 to 2480 MHz
// (bit 15 is a flag), power levels 0 to 7, a modulation from 1.
constexpr uint16_t kRfFrequencyFlag = 0x8000;
constexpr uint16_t kRfFrequencyLowest = 2402;
constexpr uint16_t kRfFrequencyHighest = 2480;
constexpr uint8_t kRfPowerHighest = 7;

bool rf_test_values_valid(uint16_t frequency, uint8_t power, uint8_t modulation) {
  const uint16_t mhz = frequency & static_cast<uint16_t>(~kRfFrequencyFlag);
  return mhz >= kRfFrequencyLowest && mhz <= kRfFrequencyHighest && power <= kRfPowerHighest && modulation != 0;
}

}  // namespace

/* ---- Shared with the boot ---- */

void bte::preload_reset() {
  std::lock_guard<std::mutex> lock(preload_retry_cb.mutex);
  preload_retry_cb.timed_out = 0;
  preload_retry_cb.armed = false;
}

void bte::preload_stop_wait_timer() {
  std::lock_guard<std::mutex> lock(preload_retry_cb.mutex);
  if (!preload_retry_cb.armed) return;
  timer_delete(preload_retry_cb.timer_id);
  pthread_attr_destroy(&preload_retry_cb.thread_attr);
  preload_retry_cb.armed = false;
}

/* ---- Stack entry points ---- */

void bte::hci_allow_start() {
  std::lock_guard<std::mutex> lock(cleanup_lock);
  hci_stopped = false;
}

namespace {

// Whether a stop came first; cleanup_lock held.
bool hci_stopped_locked() {
  if (hci_stopped) BTE_TRACE(TRACE_TYPE_WARNING, "stack stopped before its transport started");
  return hci_stopped;
}

}  // namespace

extern "C" void bte_hci_enable(void) {
  BTE_TRACE_ENTRY();
  std::unique_lock<std::mutex> lock(cleanup_lock);
  if (hci_stopped_locked()) return;
  if (!preload_start_wait_timer()) {
    // Nothing would end a start that a silent controller never completes.
    BTE_TRACE(TRACE_TYPE_ERROR, "preload watchdog not created, start-up failed");
    GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
    return;
  }
  if (bt_hc_if == nullptr) return;

  hci_started = true;  // a failed init still leaves its part to undo
  const int result = bt_hc_if->init(&hc_callbacks, btif_local_bd_addr);
  BTE_TRACE(TRACE_TYPE_EVENT, "hci library init returns %d", result);
  if (result != BT_HC_STATUS_SUCCESS) {
    // The stack cannot run without its transport: report a failed start
    // instead of waiting for the watchdog.
    BTE_TRACE(TRACE_TYPE_ERROR, "hci library init failed (%d), start-up failed", result);
    bte::preload_stop_wait_timer();
    GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
    return;
  }
  if (bte::hci_logging_wanted()) bt_hc_if->logging(BT_HC_LOGGING_ON, hci_logfile, hci_save_log);

  bt_hc_if->set_power(BT_HC_CHIP_PWR_OFF);
  bt_hc_if->set_power(BT_HC_CHIP_PWR_ON);
  QX_CBK_DiagMessage(kDiagPowerCycled, 0);
  // A stop may come while the controller settles; it finds the library
  // initialised and ends it.
  lock.unlock();
  GKI_delay(kPowerSettleMs);
  lock.lock();
  if (hci_stopped_locked()) return;
  bt_hc_if->preload(nullptr);
}

extern "C" void bte_hci_disable(void) {
  BTE_TRACE_ENTRY();
  std::lock_guard<std::mutex> lock(cleanup_lock);
  hci_stopped = true;
  // The stack task may have armed the watchdog since the disable began.
  bte::preload_stop_wait_timer();
  if (!hci_started) return;
  hci_started = false;
  if (bt_hc_if != nullptr) bt_hc_if->cleanup();
}

extern "C" void bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  const uint16_t controller_id = event & BT_SUB_EVT_MASK;
  p_msg->event = event;
  if (controller_id > 1) {
    BTE_TRACE(TRACE_TYPE_ERROR, "Invalid Controller ID. Discarding message.");
    GKI_freebuf(p_msg);
    return;
  }
  if (bt_hc_if == nullptr) {
    GKI_freebuf(p_msg);
    return;
  }
  bt_hc_if->transmit_buf(p_msg, reinterpret_cast<char *>(p_msg->data + p_msg->offset), p_msg->len);
}

extern "C" void bte_main_post_reset_init(void) { BTM_ContinueReset(); }

// sco_handle(2) reserved(2) codec(2) state(2) reserved(2)
extern "C" int set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *) {
  return bte_send_int_cmd_le16(BT_HC_INT_CMD_AUDIO_STATE, {sco_handle, 0, codec, state, 0});
}

// acl_handle(2) channel_id(2) codec(2) state(2, its low byte) value(2)
extern "C" int set_media_state(uint16_t acl_handle, uint16_t channel_id, uint16_t codec, uint16_t value,
                               uint16_t state, void *) {
  return bte_send_int_cmd_le16(BT_HC_INT_CMD_MEDIA_STATE,
                               {acl_handle, channel_id, codec, static_cast<uint16_t>(state & 0xFF), value});
}

// frequency(2) mode(1) power(1) data type(1) modulation(1). Values the
// controller's commands cannot carry are refused, never sent wrapped.
extern "C" int set_rf_test_mode(uint16_t frequency, uint8_t mode, uint8_t value1, uint8_t value2, uint8_t value3) {
  if (!rf_test_values_valid(frequency, value1, value3)) {
    BTE_TRACE(TRACE_TYPE_ERROR, "RF test refused: frequency %u, power %u, modulation %u", frequency, value1, value3);
    return -1;
  }
  constexpr uint16_t kLen = 6;
  BT_HDR *p_msg = bte_int_cmd_buf(BT_HC_INT_CMD_RF_TEST_MODE, kLen);
  if (p_msg == nullptr) return -1;
  qx::ByteWriter w(p_msg->data, kLen);
  w.write_le16(frequency);
  w.write_u8(mode);
  w.write_u8(value1);
  w.write_u8(value2);
  w.write_u8(value3);
  return bte_send_int_cmd(p_msg);
}
