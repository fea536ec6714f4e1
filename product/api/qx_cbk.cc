#include "qx_cbk.h"

#include <atomic>
#include <pthread.h>

#include "qx_deadline.h"
#include "qx_log.h"

namespace {
// Plain words written at start; the atomics only keep the sanitizers honest
// about the diagnostic slot read from any thread.
std::atomic<const QXBT_CALLBACKS *> qxbt_cbks{nullptr};
std::atomic<pthread_t> g_user_callback_tid{};
// Whether a thread was recorded: pthread_t has no value that names no thread.
std::atomic<bool> g_user_callback_tid_set{false};
}  // namespace

extern "C" void QX_CBK_Init(const QXBT_CALLBACKS *record) { qxbt_cbks.store(record); }

extern "C" void QX_CBK_CallbackThread(void) {
  g_user_callback_tid.store(pthread_self());
  g_user_callback_tid_set.store(true);
}

extern "C" const QXBT_CALLBACKS *qx_cbk_record(void) { return qxbt_cbks.load(); }

extern "C" void check_callback(const char *name) {
  if (g_user_callback_tid_set.load() && pthread_equal(g_user_callback_tid.load(), pthread_self())) return;
  QX_LOGF(LOG_WARNING, "Tessomar_cb", "callback %s is not btif thread\n", name != nullptr ? name : "");
}

extern "C" int QX_CBK_DiagMessage(uint32_t code, intptr_t argument) {
  QX_LOGF(LOG_INFO, "Tessomar_cb", "notify (%x)\n", code);
  const QXBT_CALLBACKS *record = qxbt_cbks.load();
  if (record != nullptr && record->DiagMessage != nullptr) record->DiagMessage(code, argument);
  QX_LOGF(LOG_INFO, "Tessomar_cb", "Finished\n");
  return 0;
}

extern "C" void QX_CBK_Timeout_DiagMessage(uint32_t code, const struct timespec *deadline) {
  if (deadline != nullptr && qx_deadline_passed(CLOCK_MONOTONIC, *deadline)) QX_CBK_DiagMessage(code, 0);
}
