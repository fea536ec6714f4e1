// The HCI transport library: its interface table, the worker thread
// "bt_hc_worker" that does all transmitting, receiving and vendor work in
// posting order, the transmit queue with its command-credit rule, and the
// start-up and shut-down sequences.
#include "bt_hci_bdroid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <time.h>

#include "btsnoop.h"
#include "hci.h"
#include "lpm.h"
#include "osi_thread.h"
#include "qx_deadline.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "userial.h"
#include "utils.h"
#include "vendor.h"

#define HC_LOG(priority, format, ...) QX_LOGF(priority, "bt_hci_qvlen", format, ##__VA_ARGS__)

const BtHostControllerCallbacks *bt_hc_cbacks = nullptr;
int32_t num_hci_cmd_pkts = 1;

namespace {

constexpr int MAX_PACKETS_PER_PASS = 64;
constexpr auto EPILOG_TIMEOUT = std::chrono::seconds(3);
constexpr uint32_t HC_DIAG_RX_SLOW = 270;
constexpr uint32_t HC_DIAG_TX_SLOW = 271;
constexpr int HC_PASS_SLOW_MS = 1000;  // a pass that takes longer is reported

struct bt_hc_cb_t {
  // The worker; none when there is none. Guarded by worker_mutex against the
  // posts of other threads.
  osi_thread *worker = nullptr;
  std::mutex worker_mutex;

  BUFFER_Q tx_q{};
  // Worker only: the current transmit pass held a command back.
  bool tx_cmd_pkts_pending = false;
  // A transmit or receive pass is already queued on the worker.
  std::atomic<bool> tx_pass_posted{false};
  std::atomic<bool> rx_pass_posted{false};

  const HciTransportInterface *p_hci_if = nullptr;
  std::atomic<bool> fw_cfg_done{false};
  bool cleaned_up = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> failure_reported{false};
  // The vendor library could not switch the controller on.
  std::atomic<bool> power_on_failed{false};

  // The shutdown epilog's completion.
  std::mutex epilog_mutex;
  std::condition_variable epilog_cv;
  bool epilog_done = false;
};

bt_hc_cb_t hc_cb;

std::atomic<bthc_tx_sink_fn> tx_sink_for_test{nullptr};

// Set on the worker by its first job: posts from the worker itself never
// wait (a full queue keeps the item aside), posts from elsewhere never block.
thread_local bool on_worker_thread = false;

void mark_worker_thread(void *) { on_worker_thread = true; }

bool post_locked(thread_fn job, void *context) {
  if (hc_cb.worker == nullptr) return false;
  if (on_worker_thread) return thread_post(hc_cb.worker, job, context);
  if (thread_try_post(hc_cb.worker, job, context)) return true;
  HC_LOG(LOG_WARNING, "%s worker queue full, job dropped\n", __func__);
  return false;
}

// Posts a job; false when there is no worker or it could not be queued.
bool bthc_post(thread_fn job, void *context) {
  std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
  return post_locked(job, context);
}

/* ---- Worker jobs ---- */

void event_tx(void *) {
  hc_cb.tx_pass_posted.store(false);
  hc_cb.tx_cmd_pkts_pending = false;

  {
    UtilsLockGuard lock;
    if (hc_cb.tx_q.count == 0) return;
  }
  // Only the worker takes from tx_q, so it stays non-empty meanwhile.
  lpm_wake_assert();

  std::array<BT_HDR *, MAX_PACKETS_PER_PASS> sending{};
  int taken = 0;
  int commands = 0;
  bool more = false;
  {
    UtilsLockGuard lock;
    void *p = hc_cb.tx_q.p_first;
    while (p != nullptr && taken < MAX_PACKETS_PER_PASS) {
      void *next = utils_getnext_unlocked(p);
      BT_HDR *p_msg = static_cast<BT_HDR *>(p);
      if ((p_msg->event & BT_EVT_MASK) == BT_EVT_TO_LM_HCI_CMD) {
        // Commands leave in queue order, and only while credits last; data
        // overtakes them.
        if (hc_cb.tx_cmd_pkts_pending || commands >= num_hci_cmd_pkts) {
          hc_cb.tx_cmd_pkts_pending = true;
          p = next;
          continue;
        }
        ++commands;
      }
      utils_remove_from_queue_unlocked(&hc_cb.tx_q, p_msg);
      sending[taken++] = p_msg;
      p = next;
    }
    more = p != nullptr;
  }
  if (hc_cb.tx_cmd_pkts_pending) HC_LOG(LOG_INFO, "Used up Tx Cmd credits\n");
  // Packets beyond this pass's 64 go with the next one.
  if (more) bthc_tx(nullptr);

  if (taken == 0) return;
  struct timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, HC_PASS_SLOW_MS);
  for (int i = 0; i < taken; ++i) {
    if (hc_cb.p_hci_if->send(sending[i]) == 1) lpm_tx_done(1);
  }
  QX_CBK_Timeout_DiagMessage(HC_DIAG_TX_SLOW, &deadline);
}

void event_rx(void *) {
  hc_cb.rx_pass_posted.store(false);
  if (hc_cb.p_hci_if == nullptr) return;
  struct timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, HC_PASS_SLOW_MS);
  hc_cb.p_hci_if->rcv();
  QX_CBK_Timeout_DiagMessage(HC_DIAG_RX_SLOW, &deadline);
  if (hc_cb.tx_cmd_pkts_pending && num_hci_cmd_pkts > 0) event_tx(nullptr);
}

void event_tx_cmd(void *context) {
  BT_HDR *p_msg = static_cast<BT_HDR *>(context);
  uint16_t sub_event = p_msg->event & BT_SUB_EVT_MASK;
  switch (sub_event) {
    case BT_HC_INT_CMD_AUDIO_STATE & BT_SUB_EVT_MASK:
      vendor_send_command(BT_VND_OP_SET_AUDIO_STATE, p_msg->data);
      break;
    case BT_HC_INT_CMD_MEDIA_STATE & BT_SUB_EVT_MASK:
      vendor_send_command(BT_VND_OP_SET_MEDIA_STATE, p_msg->data);
      break;
    case BT_HC_INT_CMD_RF_TEST_MODE & BT_SUB_EVT_MASK:
      vendor_send_command(BT_VND_OP_RF_TEST_MODE, p_msg->data);
      break;
    default:
      HC_LOG(LOG_WARNING, "%s (event: 0x%x, sub_event: 0x%x) not supported\n", __func__, p_msg->event, sub_event);
      break;
  }
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(p_msg);
}

// A preload or postload still queued when the cleanup began would start the
// controller again (the UART and its reader, the vendor bring-up) behind
// the cleanup's back: once shutting down, neither runs.
void event_preload(void *) {
  if (hc_cb.shutting_down.load()) return;
  if (hc_cb.power_on_failed.load()) {
    if (bt_hc_cbacks != nullptr) bt_hc_cbacks->preload_cb(nullptr, BT_HC_PRELOAD_FAIL);
    return;
  }
  // A failed open reports nothing: the stack's preload watchdog ends the start.
  if (userial_open(USERIAL_PORT_1)) vendor_send_command(BT_VND_OP_FW_CFG, nullptr);
}

void event_postload(void *) {
  if (hc_cb.shutting_down.load()) return;
  if (vendor_send_command(BT_VND_OP_SCO_CFG, nullptr) == -1) hc_cb.p_hci_if->get_acl_max_len();
}

void event_epilog(void *) {
  if (vendor_send_command(BT_VND_OP_EPILOG, nullptr) == -1) bthc_epilog_done();
}

void event_lpm_enable(void *) { lpm_enable(1); }
void event_lpm_disable(void *) { lpm_enable(0); }
void event_lpm_wake_device(void *) { lpm_wake_assert(); }
void event_lpm_allow_sleep(void *) { lpm_allow_bt_device_sleep(); }
void event_lpm_idle_timeout(void *) { lpm_wake_deassert(); }

/* ---- Shut-down ---- */

// The epilog has not finished within its time: no further job may be posted,
// and a write held back by flow control must give up so the worker can end.
void epilog_wait_timeout() {
  HC_LOG(LOG_ERR, "...epilog_wait_timeout...\n");
  {
    std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
    hc_cb.worker = nullptr;
  }
  userial_abort_writes();
}

// Runs the epilog on the worker and waits for its end or its 3 seconds.
void run_epilog() {
  {
    std::lock_guard<std::mutex> lock(hc_cb.epilog_mutex);
    hc_cb.epilog_done = false;
  }
  if (!bthc_post(event_epilog, nullptr)) return;
  std::unique_lock<std::mutex> lock(hc_cb.epilog_mutex);
  if (!hc_cb.epilog_cv.wait_for(lock, EPILOG_TIMEOUT, [] { return hc_cb.epilog_done; })) {
    lock.unlock();
    epilog_wait_timeout();
  }
}

void free_unsent_packets() {
  while (void *p = utils_dequeue(&hc_cb.tx_q)) {
    if (bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(p);
  }
}

/* ---- Interface operations ---- */

int init(const BtHostControllerCallbacks *callbacks, const uint8_t *local_bdaddr) {
  HC_LOG(LOG_INFO, "init\n");
  if (callbacks == nullptr) {
    HC_LOG(LOG_ERR, "init failed with no user callbacks!\n");
    return BT_HC_STATUS_FAIL;
  }
  hc_cb.fw_cfg_done.store(false);
  hc_cb.cleaned_up = false;
  hc_cb.shutting_down.store(false);
  hc_cb.failure_reported.store(false);
  hc_cb.power_on_failed.store(false);
  hc_cb.tx_pass_posted.store(false);
  hc_cb.rx_pass_posted.store(false);
  bt_hc_cbacks = callbacks;

  vendor_open(local_bdaddr);

  hc_cb.p_hci_if = &hci_h4_func_table;
  hc_cb.p_hci_if->init();
  userial_init();
  lpm_init();
  utils_queue_init(&hc_cb.tx_q);

  osi_thread *previous;
  {
    std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
    previous = hc_cb.worker;
    hc_cb.worker = nullptr;
  }
  if (previous != nullptr) {
    HC_LOG(LOG_WARNING, "init has been called repeatedly without calling cleanup ?\n");
    thread_free(previous);
  }

  osi_thread *worker = thread_new("bt_hc_worker");
  if (worker == nullptr) {
    HC_LOG(LOG_ERR, "%s unable to create worker thread.\n", __func__);
    return BT_HC_STATUS_FAIL;
  }
  thread_post(worker, mark_worker_thread, nullptr);
  std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
  hc_cb.worker = worker;
  return BT_HC_STATUS_SUCCESS;
}

void set_power(int state) {
  HC_LOG(LOG_INFO, "set_power %d\n", state);
  int power = state == BT_HC_CHIP_PWR_ON ? BT_HC_CHIP_PWR_ON : BT_HC_CHIP_PWR_OFF;
  const bool failed = vendor_send_command(BT_VND_OP_POWER_CTRL, &power) != 0 && vendor_is_bound();
  if (power != BT_HC_CHIP_PWR_ON) return;
  // The preload that follows reports a controller that never came on.
  if (failed) HC_LOG(LOG_ERR, "%s the controller did not power on\n", __func__);
  hc_cb.power_on_failed.store(failed);
}

int lpm(int command) {
  thread_fn job;
  switch (command) {
    case BT_HC_LPM_DISABLE:
      job = event_lpm_disable;
      break;
    case BT_HC_LPM_ENABLE:
      job = event_lpm_enable;
      break;
    case BT_HC_LPM_WAKE_ASSERT:
      job = event_lpm_wake_device;
      break;
    case BT_HC_LPM_WAKE_DEASSERT:
      job = event_lpm_allow_sleep;
      break;
    default:
      return BT_HC_STATUS_SUCCESS;
  }
  if (!bthc_post(job, nullptr)) {
    HC_LOG(LOG_ERR, "%s unable to create worker thread.\n", __func__);
    return BT_HC_STATUS_FAIL;
  }
  return BT_HC_STATUS_SUCCESS;
}

void preload(TRANSAC) {
  if (!bthc_post(event_preload, nullptr)) HC_LOG(LOG_ERR, "%s unable to create worker thread.\n", __func__);
}

void postload(TRANSAC) {
  if (!bthc_post(event_postload, nullptr)) HC_LOG(LOG_ERR, "%s unable to create worker thread.\n", __func__);
}

int transmit_buf(TRANSAC transaction, char *, int) {
  BT_HDR *p_msg = static_cast<BT_HDR *>(transaction);
  if (p_msg != nullptr && !bthc_tx(p_msg)) {
    // Nothing will send it: it goes back to the stack, which frees it.
    if (bt_hc_cbacks != nullptr)
      bt_hc_cbacks->tx_result(p_msg, reinterpret_cast<char *>(p_msg->data), BT_HC_TX_SUCCESS);
  }
  return BT_HC_STATUS_SUCCESS;
}

int logging(int state, const char *path, int save_last) {
  HC_LOG(LOG_INFO, "logging %d\n", state);
  if (state == BT_HC_LOGGING_ON) {
    if (path != nullptr) btsnoop_open(path, save_last != 0);
  } else {
    btsnoop_close();
  }
  return BT_HC_STATUS_SUCCESS;
}

void cleanup(void) {
  if (hc_cb.cleaned_up) {
    HC_LOG(LOG_WARNING, "%s Already cleaned up for this session\n", __func__);
    return;
  }
  HC_LOG(LOG_INFO, "cleanup\n");
  hc_cb.shutting_down.store(true);

  osi_thread *worker;
  {
    std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
    worker = hc_cb.worker;
  }
  if (worker != nullptr) {
    // The epilog's answer comes through the reader: stop it only afterwards.
    if (hc_cb.fw_cfg_done.load()) run_epilog();
    userial_close_reader();
    {
      std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
      hc_cb.worker = nullptr;
    }
    HC_LOG(LOG_INFO, "thread_free\n");
    thread_free(worker);
  }

  HC_LOG(LOG_INFO, "%s Finalizing cleanup\n", __func__);
  lpm_cleanup();
  userial_close();
  if (hc_cb.p_hci_if != nullptr) hc_cb.p_hci_if->cleanup();
  free_unsent_packets();
  set_power(BT_HC_CHIP_PWR_OFF);
  vendor_close();
  hc_cb.fw_cfg_done.store(false);
  hc_cb.p_hci_if = nullptr;
  bt_hc_cbacks = nullptr;
  hc_cb.cleaned_up = true;
}

int tx_hc_cmd(TRANSAC transaction, char *, int) {
  if (transaction == nullptr) return BT_HC_STATUS_FAIL;
  if (!bthc_post(event_tx_cmd, transaction)) {
    HC_LOG(LOG_ERR, "%s unable to create worker thread.\n", __func__);
    if (bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(transaction);
    return BT_HC_STATUS_FAIL;
  }
  return BT_HC_STATUS_SUCCESS;
}

const BtHostControllerInterface bluetoothHCLibInterface = {
    sizeof(BtHostControllerInterface), init, set_power, lpm, preload, postload, transmit_buf, logging, cleanup,
    tx_hc_cmd,
};

}  // namespace

extern "C" const BtHostControllerInterface *bt_hc_get_interface(void) { return &bluetoothHCLibInterface; }

extern "C" void bthc_set_tx_sink_for_test(bthc_tx_sink_fn sink) { tx_sink_for_test.store(sink); }

extern "C" void bthc_new_session_for_test(void) {
  hc_cb.shutting_down.store(false);
  hc_cb.failure_reported.store(false);
}

extern "C" bool bthc_tx(BT_HDR *p_msg) {
  if (bthc_tx_sink_fn sink = tx_sink_for_test.load(); sink != nullptr) {
    if (p_msg != nullptr) sink(p_msg);
    return true;
  }
  std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
  if (hc_cb.worker == nullptr) return false;
  if (p_msg != nullptr) utils_enqueue(&hc_cb.tx_q, p_msg);
  // One queued pass sends everything queued by the time it runs. A pass
  // that cannot be queued leaves the packets for the next one.
  if (!hc_cb.tx_pass_posted.exchange(true) && !post_locked(event_tx, nullptr)) hc_cb.tx_pass_posted.store(false);
  return true;
}

extern "C" void bthc_rx_ready(void) {
  std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
  if (hc_cb.worker == nullptr) return;
  if (!hc_cb.rx_pass_posted.exchange(true) && !post_locked(event_rx, nullptr)) hc_cb.rx_pass_posted.store(false);
}

extern "C" void bthc_idle_timeout(void) {
  std::lock_guard<std::mutex> lock(hc_cb.worker_mutex);
  post_locked(event_lpm_idle_timeout, nullptr);
}

extern "C" void bthc_firmware_config_done(int result) {
  hc_cb.fw_cfg_done.store(true);
  // A bring-up the cleanup cut short is no failed start of the controller.
  if (hc_cb.shutting_down.load()) return;
  if (bt_hc_cbacks != nullptr)
    bt_hc_cbacks->preload_cb(nullptr, result == 0 ? BT_HC_PRELOAD_SUCCESS : BT_HC_PRELOAD_FAIL);
}

extern "C" void bthc_epilog_done(void) {
  {
    std::lock_guard<std::mutex> lock(hc_cb.epilog_mutex);
    hc_cb.epilog_done = true;
  }
  hc_cb.epilog_cv.notify_all();
}

extern "C" void bthc_transport_failed(void *packet) {
  if (hc_cb.shutting_down.load() || hc_cb.failure_reported.exchange(true)) return;
  HC_LOG(LOG_ERR, "%s transport to the controller failed\n", __func__);
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->rx_invalid(packet);
}
