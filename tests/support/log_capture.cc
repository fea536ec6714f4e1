/*
 * Gathers log lines and diagnostic codes into buffers shared by the whole process, because the
 * hooks that fill them are plain functions without an object pointer. Constructing a capture or
 * recorder empties its buffer and installs its hook; the accessors then return copies or counts.
 * Each buffer has its own mutex, so hooks and readers may run on different threads.
 */
#include "log_capture.h"

#include <algorithm>
#include <thread>

#include "qx_cbk.h"
#include "qx_log.h"

namespace qxtest {
namespace {
std::mutex g_log_mutex;
std::vector<LogLine> g_lines;
int g_log_captures = 0;

std::mutex g_diag_mutex;
std::vector<DiagEvent> g_diags;
QXBT_CALLBACKS g_record;

void diag_slot(QXBT_DIAG_CODE code, intptr_t argument) {
  std::lock_guard<std::mutex> lock(g_diag_mutex);
  g_diags.push_back({code, argument});
}
}  // namespace

// The switch is read before it is changed. Captures that overlap share one buffer, so constructing
// a second also drops the first one's lines.
LogCapture::LogCapture(bool log_on) : saved_switch_(qx_log_enabled()) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.clear();
    ++g_log_captures;
  }
  qx_log_set_sink(&LogCapture::sink);
  qx_log_set_enabled(log_on ? 1 : 0);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The sink stays until the last capture goes, but each restores its own saved switch, so nested
  // captures must end in reverse order.
  if (--g_log_captures == 0) qx_log_set_sink(nullptr);
  qx_log_set_enabled(saved_switch_);
}

void LogCapture::sink(int priority, const char *text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_lines.push_back({priority, text});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_lines;
}

size_t LogCapture::count(const std::string &needle) const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return std::count_if(g_lines.begin(), g_lines.end(),
                       [&](const LogLine &l) { return l.text.find(needle) != std::string::npos; });
}

bool LogCapture::wait_for(const std::string &needle, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Lines logged before the call count too. The lock is free during the sleep, letting the sink
  // append.
  while (!contains(needle)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_lines.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::string out;
  // Adds a newline only where missing: priority 4 with "up" gives "[4] up\n".
  for (const auto &l : g_lines) out += "[" + std::to_string(l.priority) + "] " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
  return out;
}

DiagRecorder::DiagRecorder() {
  clear();
  g_record = QXBT_CALLBACKS{};
  g_record.size = sizeof(g_record);
  g_record.DiagMessage = diag_slot;
  QX_CBK_Init(&g_record);
}

// A record registered before this recorder is not put back.
DiagRecorder::~DiagRecorder() { QX_CBK_Init(nullptr); }

std::vector<DiagEvent> DiagRecorder::events() const {
  std::lock_guard<std::mutex> lock(g_diag_mutex);
  return g_diags;
}

size_t DiagRecorder::count(uint32_t code) const {
  std::lock_guard<std::mutex> lock(g_diag_mutex);
  return std::count_if(g_diags.begin(), g_diags.end(), [&](const DiagEvent &d) { return d.code == code; });
}

void DiagRecorder::clear() {
  std::lock_guard<std::mutex> lock(g_diag_mutex);
  g_diags.clear();
}

}  // namespace qxtest
