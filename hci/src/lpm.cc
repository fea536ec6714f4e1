// Low-power mode: the wake line is asserted before every transmission and
// deasserted after an idle period; the controller's sleep mode is switched
// with a vendor command. State changes run on the worker thread; the idle
// timer's own thread only reads the two states and posts a job.
#include "lpm.h"

#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "bt_hci_bdroid.h"
#include "qx_deadline.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_pthread.h"
#include "vendor.h"

#define LPM_LOG(priority, format, ...) QX_LOGF(priority, "bt_lpm", format, ##__VA_ARGS__)

namespace {

enum : uint8_t {
  LPM_DISABLED = 0,
  LPM_ENABLED = 1,
  LPM_ENABLING = 2,
  LPM_DISABLING = 3,
};

// An idle cycle runs ASSERTED, then W4_TX_DONE if data is still going out, then W4_TIMEOUT while
// the idle timer runs, then DEASSERTED. In both W4 states the line itself is still asserted, and
// lpm_wake_assert() can return from either to ASSERTED.
enum : uint8_t {
  LPM_WAKE_DEASSERTED = 0,  // the controller may sleep
  LPM_WAKE_W4_TX_DONE = 1,
  LPM_WAKE_W4_TIMEOUT = 2,
  LPM_WAKE_ASSERTED = 3,
};

constexpr uint8_t LPM_WAKE_ASSERT = 0;  // vendor op 7 parameter
constexpr uint8_t LPM_WAKE_DEASSERT = 1;
constexpr uint32_t LPM_DIAG_WAKE_DEASSERTED = 524;
constexpr uint32_t LPM_DIAG_WAKE_ASSERTED = 525;
constexpr int LPM_TIMER_PRIORITY = 20;  // like the other timer notification threads

struct bt_lpm_cb_t {
  std::atomic<uint8_t> state{LPM_DISABLED};
  std::atomic<uint8_t> wake_state{LPM_WAKE_DEASSERTED};
  // Last value given to lpm_tx_done(); lpm_wake_assert() clears it. The line is deasserted only
  // while this is nonzero.
  uint8_t no_tx_data = 0;
  uint8_t timer_created = 0;
  timer_t timer_id{};
  uint32_t timeout_ms = 0;
};

bt_lpm_cb_t bt_lpm_cb;

// Back to off and deasserted; the idle timeout obtained at init survives.
void lpm_reset_block() {
  bt_lpm_cb.state.store(LPM_DISABLED);
  bt_lpm_cb.wake_state.store(LPM_WAKE_DEASSERTED);
  bt_lpm_cb.no_tx_data = 0;
  // This only forgets the timer, it does not delete it, so lpm_vnd_cback() calls
  // lpm_delete_timer() first; otherwise the POSIX timer would leak.
  bt_lpm_cb.timer_created = 0;
  bt_lpm_cb.timer_id = timer_t{};
}

void lpm_report(uint8_t enabled) {
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->lpm_cb(enabled);
}

void lpm_idle_timeout(union sigval) {
  // An expiry can cross with lpm_wake_assert() or a mode change on the worker; one that finds the
  // states already moved on posts nothing.
  if (bt_lpm_cb.state.load() == LPM_ENABLED && bt_lpm_cb.wake_state.load() == LPM_WAKE_W4_TIMEOUT)
    bthc_idle_timeout();
}

void lpm_delete_timer() {
  if (bt_lpm_cb.timer_created) timer_delete(bt_lpm_cb.timer_id);
  bt_lpm_cb.timer_created = 0;
}

// Creates the timer on first use and reuses it until lpm_delete_timer(). Arming it again while it
// runs restarts the full period.
void lpm_start_transport_idle_timer() {
  if (!bt_lpm_cb.timer_created) {
    struct sigevent se = {};
    se.sigev_notify = SIGEV_THREAD;
    se.sigev_notify_function = lpm_idle_timeout;
    se.sigev_value.sival_ptr = &bt_lpm_cb.timer_id;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // If the attributes cannot be prepared, the notification thread runs with the default ones.
    if (qx_rt_prepare_attr(&attr, LPM_TIMER_PRIORITY)) se.sigev_notify_attributes = &attr;
    int status = timer_create(CLOCK_MONOTONIC, &se, &bt_lpm_cb.timer_id);
    pthread_attr_destroy(&attr);
    if (status != 0) return;
    bt_lpm_cb.timer_created = 1;
  }
  // it_interval stays zero, so the timer fires once per arming.
  struct itimerspec ts = {};
  ts.it_value = qx_timespec_from_ms(bt_lpm_cb.timeout_ms);
  if (timer_settime(bt_lpm_cb.timer_id, 0, &ts, nullptr) == -1)
    LPM_LOG(LOG_ERR, "[START] Failed to set LPM idle timeout\n");
}

void lpm_stop_transport_idle_timer() {
  if (!bt_lpm_cb.timer_created) return;
  // An all-zero it_value disarms the timer but keeps it for the next start.
  struct itimerspec ts = {};
  if (timer_settime(bt_lpm_cb.timer_id, 0, &ts, nullptr) == -1)
    LPM_LOG(LOG_ERR, "[STOP] Failed to set LPM idle timeout\n");
}

void lpm_set_wake_line(uint8_t state) { vendor_send_command(BT_VND_OP_LPM_WAKE_SET_STATE, &state); }

}  // namespace

extern "C" void lpm_init(void) {
  lpm_reset_block();
  // Cleared first, so the timeout is 0 if the vendor call leaves it unwritten.
  bt_lpm_cb.timeout_ms = 0;
  vendor_send_command(BT_VND_OP_GET_LPM_IDLE_TIMEOUT, &bt_lpm_cb.timeout_ms);
}

extern "C" void lpm_cleanup(void) { lpm_delete_timer(); }

extern "C" void lpm_enable(uint8_t turn_on) {
  uint8_t state = bt_lpm_cb.state.load();
  if (state == LPM_ENABLING || state == LPM_DISABLING) {
    LPM_LOG(LOG_WARNING, "Still busy on processing prior LPM enable/disable request...\n");
    return;
  }
  if (turn_on && state == LPM_ENABLED) {
    LPM_LOG(LOG_INFO, "LPM is already on!!!\n");
    lpm_report(1);
  } else if (!turn_on && state == LPM_DISABLED) {
    LPM_LOG(LOG_INFO, "LPM is already off!!!\n");
    lpm_report(0);
  }
  // Stored before the vendor call because lpm_vnd_cback() works out the outcome from this state,
  // also when it is called directly below.
  bt_lpm_cb.state.store(turn_on ? LPM_ENABLING : LPM_DISABLING);
  uint8_t mode = turn_on ? 1 : 0;
  // Without a vendor library no answer will come: the request has failed.
  if (vendor_send_command(BT_VND_OP_LPM_SET_MODE, &mode) == -1) lpm_vnd_cback(1);
}

// Settles a pending switch: success moves to the requested mode, failure goes back to the opposite
// one. For example, a failure in LPM_ENABLING gives LPM_DISABLED and reports 0, while a failure in
// LPM_DISABLING gives LPM_ENABLED, reports 1 and keeps the timer and wake state.
extern "C" void lpm_vnd_cback(uint8_t vnd_result_failed) {
  bool was_enabling = bt_lpm_cb.state.load() == LPM_ENABLING;
  if (!vnd_result_failed)
    bt_lpm_cb.state.store(was_enabling ? LPM_ENABLED : LPM_DISABLED);
  else
    bt_lpm_cb.state.store(was_enabling ? LPM_DISABLED : LPM_ENABLED);
  bool on = bt_lpm_cb.state.load() == LPM_ENABLED;
  lpm_report(on ? 1 : 0);
  if (!on) {
    lpm_delete_timer();
    // Leaves wake_state at DEASSERTED, so the first lpm_wake_assert() after the next enable drives
    // the line again.
    lpm_reset_block();
  }
}

extern "C" void lpm_wake_assert(void) {
  if (bt_lpm_cb.state.load() != LPM_DISABLED && bt_lpm_cb.wake_state.load() != LPM_WAKE_ASSERTED) {
    // From the two W4 states the line is still asserted, so only the timer needs stopping.
    if (bt_lpm_cb.wake_state.load() == LPM_WAKE_DEASSERTED) {
      lpm_set_wake_line(LPM_WAKE_ASSERT);
      QX_CBK_DiagMessage(LPM_DIAG_WAKE_ASSERTED, 0);
    }
    lpm_stop_transport_idle_timer();
    bt_lpm_cb.wake_state.store(LPM_WAKE_ASSERTED);
  }
  // Cleared even with low-power mode off, so a sleep request made later waits for lpm_tx_done(1).
  bt_lpm_cb.no_tx_data = 0;
}

extern "C" void lpm_tx_done(uint8_t is_tx_done) {
  bt_lpm_cb.no_tx_data = is_tx_done;
  // Picks up a sleep request that lpm_allow_bt_device_sleep() left waiting for the transmission to
  // end.
  if (bt_lpm_cb.wake_state.load() == LPM_WAKE_W4_TX_DONE && is_tx_done == 1) {
    bt_lpm_cb.wake_state.store(LPM_WAKE_W4_TIMEOUT);
    if (bt_lpm_cb.state.load() == LPM_ENABLED) lpm_start_transport_idle_timer();
  }
}

extern "C" void lpm_allow_bt_device_sleep(void) {
  if (bt_lpm_cb.state.load() != LPM_ENABLED || bt_lpm_cb.wake_state.load() != LPM_WAKE_ASSERTED) return;
  // With nothing left to send the idle period starts now; otherwise lpm_tx_done() starts it.
  if (bt_lpm_cb.no_tx_data) {
    bt_lpm_cb.wake_state.store(LPM_WAKE_W4_TIMEOUT);
    lpm_start_transport_idle_timer();
  } else {
    bt_lpm_cb.wake_state.store(LPM_WAKE_W4_TX_DONE);
  }
}

extern "C" void lpm_wake_deassert(void) {
  // Checks no_tx_data again because a transmission may have begun after the timer fired;
  // lpm_wake_assert() has then cleared it and the line stays asserted.
  if (bt_lpm_cb.state.load() == LPM_ENABLED && bt_lpm_cb.no_tx_data) {
    lpm_set_wake_line(LPM_WAKE_DEASSERT);
    QX_CBK_DiagMessage(LPM_DIAG_WAKE_DEASSERTED, 0);
    bt_lpm_cb.wake_state.store(LPM_WAKE_DEASSERTED);
  }
}
