#include "qx_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

int g_tessomar_log_enable = 0;
int g_tessomar_log_mask = 0;

namespace {

std::atomic<qx_log_sink_fn> g_sink{nullptr};
std::once_flag g_openlog_once;

void qx_log_syslog_sink(int priority, const char *text) {
  std::call_once(g_openlog_once, [] { openlog("QXBT", LOG_PID, LOG_USER); });
  syslog(priority, "%s", text);
}

}  // namespace

extern "C" void qx_log_vwrite(int priority, const char *format, va_list args) {
  // syslog's own line limit is far above any line the stack writes; longer
  // text is cut here rather than allocated.
  char text[2048];
  vsnprintf(text, sizeof(text), format, args);
  qx_log_sink_fn sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : qx_log_syslog_sink)(priority, text);
}

extern "C" void qx_log_write(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qx_log_vwrite(priority, format, args);
  va_end(args);
}

extern "C" qx_log_sink_fn qx_log_set_sink(qx_log_sink_fn sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}
