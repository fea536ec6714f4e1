#include "bt_utils.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include <array>
#include <mutex>

#include "qx_log.h"
#include "qx_pthread.h"

namespace {

constexpr int kBasePriority = 16;
constexpr int kUserialReadBoost = 6;
constexpr int kStreamingNice = -16;

// Thread ids whose nice value follows streaming; nothing records one yet.
std::mutex g_tid_mutex;
std::array<int, TASK_HIGH_MAX> g_tids;
bool g_tids_ready = false;

int bt_utils_priority_of(int high_task) {
  if (high_task != TASK_HIGH_USERIAL_READ) return kBasePriority;
  const int max = sched_get_priority_max(SCHED_RR);
  return kBasePriority + kUserialReadBoost > max ? max : kBasePriority + kUserialReadBoost;
}

}  // namespace

extern "C" void bt_utils_init(void) {
  std::lock_guard<std::mutex> lock(g_tid_mutex);
  g_tids.fill(-1);
  g_tids_ready = true;
}

extern "C" void bt_utils_cleanup(void) {
  std::lock_guard<std::mutex> lock(g_tid_mutex);
  g_tids.fill(-1);
  g_tids_ready = false;
}

extern "C" void raise_priority_a2dp(int high_task) {
  // With real-time scheduling off (setting or missing privilege) the thread
  // keeps normal scheduling; the helper has warned once about the privilege.
  if (!qx_rt_in_use()) return;
  if (qx_rt_set_self(bt_utils_priority_of(high_task)) != 0)
    QX_LOGF(LOG_WARNING, "BT_UTILS", "failed to change pthread_setschedparam %d\n", kBasePriority);
}

extern "C" void adjust_priority_a2dp(int start) {
  (void)start;
  std::lock_guard<std::mutex> lock(g_tid_mutex);
  if (!g_tids_ready) return;
  for (int tid : g_tids) {
    if (tid == -1) continue;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kStreamingNice) != 0)
      QX_LOGF(LOG_WARNING, "BT_UTILS", "failed to change priority tid: %d to %d\n", tid, kStreamingNice);
  }
}

extern "C" size_t qx_strlcpy(char *dst, const char *src, size_t size) {
  const size_t len = strlen(src);
  if (size != 0) {
    const size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

extern "C" size_t qx_strlcat(char *dst, const char *src, size_t size) {
  // A destination without a terminator within size counts as size long.
  const size_t used = strnlen(dst, size);
  if (used == size) return size + strlen(src);
  return used + qx_strlcpy(dst + used, src, size - used);
}
