// The library's one log sink. Every syslog line the library writes passes
// through qx_log_write, so tests can capture the exact texts. The sink does
// not gate: callers test qx_log_enabled() where their lines follow the
// log switch (QX_LOGF does that for them).
#pragma once

#include <stdarg.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

// The product's global syslog switch (non-zero = on).
extern int g_tessomar_log_enable;

// The application may flip the switch while stack threads log, so every
// read and write of it inside the library is a relaxed atomic access.
static inline int qx_log_enabled(void) { return __atomic_load_n(&g_tessomar_log_enable, __ATOMIC_RELAXED); }
static inline void qx_log_set_enabled(int on) { __atomic_store_n(&g_tessomar_log_enable, on, __ATOMIC_RELAXED); }
// The "LogMask" value of bt_stack.conf, written by the configuration loader.
extern int g_tessomar_log_mask;

// Receives one formatted line (as it would reach syslog) and its priority.
typedef void (*qx_log_sink_fn)(int priority, const char *text);

// Formats and writes one line. Opens syslog with the ident "QXBT" on first use.
void qx_log_write(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qx_log_vwrite(int priority, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Replaces the sink (NULL restores syslog). Returns the previous sink.
qx_log_sink_fn qx_log_set_sink(qx_log_sink_fn sink);

#ifdef __cplusplus
}
#endif

// A module line "<tag> <function>(<line>): <text>", written only while the
// log switch is on. The tag and the format must be string literals.
#define QX_LOGF(priority, tag, format, ...)                                            \
  do {                                                                                  \
    if (qx_log_enabled())                                                          \
      qx_log_write((priority), tag " %s(%d): " format, __func__, __LINE__, ##__VA_ARGS__); \
  } while (0)

// The same without a tag: "<function>(<line>): <text>".
#define QX_LOGF_NOTAG(priority, format, ...)                                   \
  do {                                                                          \
    if (qx_log_enabled())                                                  \
      qx_log_write((priority), "%s(%d): " format, __func__, __LINE__, ##__VA_ARGS__); \
  } while (0)
