// The automatic reconnection (after power-on, after a link loss, after a new
// bond, on the application's request) and the feedback reconnection (the
// rest of HFP, A2DP and AVRCP once one of them is up with a phone). Each
// mechanism runs at most one detached thread that sleeps in 100 ms steps so
// that a stop takes effect quickly.
//
// Every run has a number of its own. The start marks the mechanism running
// with that number and its address before the thread exists, so a stop at
// any later moment reaches the thread; a thread keeps running only while the
// mechanism's number is still its own, and at its end clears the shared
// state only while that state is still its own: an old thread whose stop
// timed out never touches the run started after it.
#include "qxm_reconnect.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "btif_product_config.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_thread.h"
#include "qxbt_callbacks.h"
#include "qxm_am_state.h"
#include "qxm_pm.h"
#include "utl.h"

#define PM_TAG "tivra_PM"

namespace {

constexpr int kStopWaitMs = 2000;
// A lost end signal (sent while the stopper was not yet waiting) costs at
// most one slice: the stopper looks at the end flag after each.
constexpr int kStopSliceMs = 50;
constexpr useconds_t kStepUs = 100 * 1000;
constexpr int kStepsPerSecond = 10;
constexpr int32_t kFeedbackAttempts = 3;
constexpr int32_t kFeedbackWaits = 3;
constexpr uint32_t kReconnectProfiles[] = {QXBT_PROFILE_HFP, QXBT_PROFILE_A2DP, QXBT_PROFILE_AVRCP};

struct Mechanism {
  // Guards addr, thread, owner, live and cond. No profile call is made
  // under it.
  std::mutex mu;
  // The number of the run that may go on; 0 when none (the running flag).
  std::atomic<uint64_t> active{0};
  BD_ADDR addr = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  qx_thread *thread = nullptr;
  uint64_t owner = 0;        // the run the address and handle belong to
  std::set<uint64_t> live;   // runs whose thread has not ended yet
  qx_condition *cond = nullptr;
};

Mechanism g_auto;
Mechanism g_feedback;
std::atomic<uint64_t> g_next_run{1};

struct ReconnectArg {
  Mechanism *m;
  uint64_t run;
  BD_ADDR peer;
  int32_t delay;
  int32_t attempts;
  int32_t period;
  uint32_t mask;
};

bool any_addr(const BD_ADDR a) { return bdcmpany(a) == 0; }

bool running(const ReconnectArg *a) { return a->m->active.load() == a->run; }

// Clears the running flag when it is still this run's.
void clear_running(const ReconnectArg *a) {
  uint64_t mine = a->run;
  a->m->active.compare_exchange_strong(mine, 0);
}

void set_running_addr(const ReconnectArg *a, const BD_ADDR addr) {
  std::lock_guard<std::mutex> g(a->m->mu);
  if (a->m->owner == a->run) memcpy(a->m->addr, addr, sizeof(BD_ADDR));
}

// 10 steps of 100 ms, left early once stopped.
void one_second_wait(const ReconnectArg *a) {
  for (int i = 0; i < kStepsPerSecond && running(a); ++i) usleep(kStepUs);
}

bool has_link_key(const BD_ADDR peer) {
  return QXBT_get_Device_config_exist(reinterpret_cast<const BD_ADDR *>(peer), "LinkKey") == 1;
}

// The profiles of `mask` that still have a free slot and are not connected
// to `peer`.
uint32_t still_missing(const BD_ADDR peer, uint32_t mask) {
  const BD_ADDR *p = reinterpret_cast<const BD_ADDR *>(peer);
  for (uint32_t b : kReconnectProfiles) {
    if ((mask & b) == 0) continue;
    if (QXMPM_Profile_IsConnectable(b) != QXBT_STATUS_SUCCESS || QXMPM_Profile_IsConnected(p, b) != QXBT_STATUS_FAIL)
      mask &= ~b;
  }
  return mask;
}

// The thread's last step: the shared state is cleared only while it is
// still this run's, then a stopper waiting for this run is woken.
void *finish(ReconnectArg *a) {
  Mechanism *m = a->m;
  clear_running(a);
  {
    std::lock_guard<std::mutex> g(m->mu);
    if (m->owner == a->run) {
      m->thread = nullptr;
      bdsetany(m->addr);
    }
    m->live.erase(a->run);
    qx_condition_signal(m->cond);
  }
  delete a;
  return nullptr;
}

// Marks a new run of `m` for `peer` (before its thread exists); returns its
// number.
uint64_t mark_running(Mechanism *m, const BD_ADDR peer) {
  const uint64_t run = g_next_run.fetch_add(1);
  std::lock_guard<std::mutex> g(m->mu);
  m->owner = run;
  memcpy(m->addr, peer, sizeof(BD_ADDR));
  m->thread = nullptr;
  m->live.insert(run);
  m->active.store(run);
  return run;
}

// Creates the run's thread; false (with the run unmarked) when it cannot.
bool launch(ReconnectArg *a, qx_thread_fn body) {
  Mechanism *m = a->m;
  const uint64_t run = a->run;
  qx_thread *t = qx_detached_thread_create(body, a);
  std::lock_guard<std::mutex> g(m->mu);
  if (t == nullptr) {
    uint64_t mine = run;
    m->active.compare_exchange_strong(mine, 0);
    if (m->owner == run) bdsetany(m->addr);
    m->live.erase(run);
    return false;
  }
  // A thread that has already ended leaves no handle behind.
  if (m->owner == run && m->live.count(run) != 0) m->thread = t;
  return true;
}

// Waits for the run's thread to end, up to the stop's limit; on a time-out
// the handle and address are dropped (the thread ends at its next check).
void wait_end(Mechanism *m, uint64_t run) {
  for (int waited = 0;; waited += kStopSliceMs) {
    qx_condition *cond;
    {
      std::lock_guard<std::mutex> g(m->mu);
      if (m->live.count(run) == 0) return;
      if (waited >= kStopWaitMs) {
        if (m->owner == run) {
          m->thread = nullptr;
          bdsetany(m->addr);
        }
        return;
      }
      cond = m->cond;
    }
    if (cond == nullptr) {
      usleep(kStopSliceMs * 1000);
    } else {
      qx_condition_wait(cond, kStopSliceMs);
    }
  }
}

// Stops the run of `m` that matches `peer`; true when one was stopped.
bool stop_matching(Mechanism *m, const BD_ADDR *peer, uint64_t *stopped) {
  if (peer == nullptr) return false;
  std::lock_guard<std::mutex> g(m->mu);
  const uint64_t run = m->active.load();
  if (run == 0) return false;
  if (!any_addr(*peer) && memcmp(*peer, m->addr, sizeof(BD_ADDR)) != 0) return false;
  m->active.store(0);
  *stopped = run;
  return true;
}

// The automatic reconnection's mask check: false once a profile has come up
// (or its slot was taken), which ends the reconnection as a success.
bool auto_mask_check(ReconnectArg *a, const BD_ADDR peer, uint32_t *working, bool rotation) {
  *working = still_missing(peer, *working);
  if (*working == a->mask) return true;
  if (rotation)
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R success (%x)\n", static_cast<unsigned>(*working));
  else
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect success (%x)\n", static_cast<unsigned>(*working));
  clear_running(a);
  return false;
}

// Runs `seconds` one-second waits while running, with the mask check
// before each and, when asked, the link-key check after each.
void auto_wait(ReconnectArg *a, const BD_ADDR peer, uint32_t *working, int32_t seconds, bool rotation,
               bool key_check) {
  for (int32_t s = 0; s < seconds && running(a); ++s) {
    if (!auto_mask_check(a, peer, working, rotation)) return;
    one_second_wait(a);
    if (key_check && !has_link_key(peer)) {
      if (rotation)
        QX_LOGF(LOG_ERR, ADM_TAG, "Auto Reconnect R LinkKey is missed.\n");
      else
        QX_LOGF(LOG_ERR, ADM_TAG, "Auto Reconnect LinkKey is missed.\n");
      clear_running(a);
    }
  }
}

void *auto_last_reconnect(void *argument) {
  auto *a = static_cast<ReconnectArg *>(argument);
  QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect start\n");
  pthread_setname_np(pthread_self(), "auto_reconn");
  uint32_t working = a->mask;
  auto_wait(a, a->peer, &working, a->delay, false, true);
  for (int32_t b = 1; b <= a->attempts && running(a); ++b) {
    QXMPM_Profile_Connect(&a->peer, working);
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect try %d times\n", static_cast<int>(b));
    auto_wait(a, a->peer, &working, a->period, false, true);
  }
  QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect end\n");
  return finish(a);
}

void *auto_rotation_reconnect(void *argument) {
  auto *a = static_cast<ReconnectArg *>(argument);
  QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R start\n");
  const int32_t order = qxm::g_paired_soft.load();
  BD_ADDR current;
  bdsetany(current);
  if (QXBT_get_device_config_paired_count() == 0) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R - have not paired device yet.\n");
  } else if (QXBT_get_device_config_paired_first(order, &current) != 1) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R - fail to fetch first paired device address.\n");
  } else {
    set_running_addr(a, current);
    pthread_setname_np(pthread_self(), "auto_reconn_r");
    uint32_t working = a->mask;
    auto_wait(a, current, &working, a->delay, true, true);
    for (int32_t b = 1; b <= a->attempts && running(a); ++b) {
      bool next_attempt = false;
      while (running(a) && !next_attempt) {
        QXMPM_Profile_Connect(&current, working);
        QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R try %d times [%02X:%02X:%02X:%02X:%02X:%02X]\n",
                static_cast<int>(b), current[0], current[1], current[2], current[3], current[4], current[5]);
        auto_wait(a, current, &working, a->period, true, false);
        if (!running(a)) break;
        const int next = QXBT_get_device_config_paired_next(order, &current);
        if (next == 1) {
          set_running_addr(a, current);
        } else if (next == 0) {
          if (QXBT_get_device_config_paired_first(order, &current) != 1) {
            QX_LOGF(LOG_INFO, ADM_TAG,
                    "Auto Reconnect R - someting error when we fetch first paired device address.\n");
            clear_running(a);
          } else {
            set_running_addr(a, current);
            next_attempt = true;
          }
        } else {
          if (next == -2) QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R - Current BT Device is gone.\n");
          clear_running(a);
        }
      }
    }
  }
  QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect R end\n");
  return finish(a);
}

void *feedback_reconnect(void *argument) {
  auto *a = static_cast<ReconnectArg *>(argument);
  QX_LOGF(LOG_INFO, PM_TAG, "feedback Reconnect start\n");
  pthread_setname_np(pthread_self(), "fdbk_reconn");
  const BD_ADDR *peer = &a->peer;
  uint32_t mask = a->mask;
  for (int32_t c = 1; c <= a->attempts && running(a); ++c) {
    for (int32_t w = 0; w < a->period; ++w) {
      for (uint32_t b : kReconnectProfiles)
        if ((mask & b) != 0 && QXMPM_Profile_IsConnected(peer, b) != QXBT_STATUS_FAIL) mask &= ~b;
      if (mask == 0) {
        QX_LOGF(LOG_INFO, PM_TAG, "feedback Reconnect success\n");
        clear_running(a);
        break;
      }
      one_second_wait(a);
      if (!running(a)) break;
    }
    if (!has_link_key(a->peer)) {
      QX_LOGF(LOG_ERR, PM_TAG, "feedback Reconnect LinkKey is missed.\n");
      break;
    }
    if (running(a)) {
      QXMPM_Profile_Connect(peer, mask);
      QX_LOGF(LOG_INFO, PM_TAG, "feedback Reconnect try %d times\n", static_cast<int>(c));
    }
  }
  QX_LOGF(LOG_INFO, PM_TAG, "feedback Reconnect end\n");
  return finish(a);
}

void set_cond(Mechanism *m, bool create) {
  qx_condition *old;
  {
    std::lock_guard<std::mutex> g(m->mu);
    if (create == (m->cond != nullptr)) return;
    old = m->cond;
    m->cond = create ? qx_condition_create() : nullptr;
  }
  // A stopper copies the condition under the lock and waits on it only in
  // short slices; the owner stops before it destroys.
  if (old != nullptr) qx_condition_destroy(old);
}

}  // namespace

extern "C" void auto_reconnect_start(const BD_ADDR *peer, int32_t delay, int32_t attempts, int32_t period) {
  if (peer == nullptr) return;
  if (qxm::g_bt_stack_enable.load() == 0) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Not ready.\n");
    return;
  }
  uint32_t mask = 0;
  for (uint32_t b : kReconnectProfiles)
    if (QXMPM_Profile_IsConnectable(b) == QXBT_STATUS_SUCCESS && QXMPM_Profile_IsConnected(peer, b) == QXBT_STATUS_FAIL)
      mask |= b;
  if (mask == 0) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Auto Reconnect no need\n");
    return;
  }
  QX_LOGF(LOG_INFO, ADM_TAG, "Start Auto Reconnect\n");
  BD_ADDR any;
  bdsetany(any);
  auto_reconnect_stop(&any);
  auto *a = new ReconnectArg{&g_auto, 0, {}, delay, attempts, period, mask};
  memcpy(a->peer, *peer, sizeof(BD_ADDR));
  const bool rotation = any_addr(*peer);
  a->run = mark_running(&g_auto, *peer);
  if (!launch(a, rotation ? auto_rotation_reconnect : auto_last_reconnect)) {
    QX_LOGF(LOG_ERR, ADM_TAG, "Can NOT create auto reconnect thread\n");
    delete a;
    QX_CBK_DiagMessage(QXBT_DIAG_THREAD_CREATE_FAILED, 0);
  }
}

extern "C" void auto_reconnect_stop(const BD_ADDR *peer) {
  uint64_t run = 0;
  if (!stop_matching(&g_auto, peer, &run)) return;
  QX_LOGF(LOG_INFO, ADM_TAG, "Stop Auto Reconnect\n");
  wait_end(&g_auto, run);
}

extern "C" void feedback_reconnect_start(const BD_ADDR *peer, uint32_t mask) {
  if (peer == nullptr || mask == 0) return;
  {
    std::lock_guard<std::mutex> g(g_feedback.mu);
    if (g_feedback.active.load() != 0 && memcmp(g_feedback.addr, *peer, sizeof(BD_ADDR)) == 0) return;
  }
  BD_ADDR any;
  bdsetany(any);
  feedback_reconnect_stop(&any);
  auto *a = new ReconnectArg{&g_feedback, 0, {}, 0, kFeedbackAttempts, kFeedbackWaits, mask};
  memcpy(a->peer, *peer, sizeof(BD_ADDR));
  a->run = mark_running(&g_feedback, *peer);
  if (!launch(a, feedback_reconnect)) {
    QX_LOGF(LOG_ERR, PM_TAG, "Can NOT create feedback reconnect thread\n");
    delete a;
    QX_CBK_DiagMessage(QXBT_DIAG_THREAD_CREATE_FAILED, 0);
  }
}

extern "C" void feedback_reconnect_stop(const BD_ADDR *peer) {
  uint64_t run = 0;
  if (!stop_matching(&g_feedback, peer, &run)) return;
  QX_LOGF(LOG_INFO, PM_TAG, "Stop feedback Reconnect\n");
  wait_end(&g_feedback, run);
}

extern "C" void auto_reconnect_init(void) { set_cond(&g_auto, true); }
extern "C" void auto_reconnect_deinit(void) { set_cond(&g_auto, false); }
extern "C" void feedback_reconnect_init(void) { set_cond(&g_feedback, true); }
extern "C" void feedback_reconnect_deinit(void) { set_cond(&g_feedback, false); }
