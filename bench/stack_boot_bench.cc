// The stack's bring-up on the emulated controller (btvirt behind the test
// rig's controller front), then the idle stack.
//
// Bring-up: time from the boot's enable to the end of the postload (the
// controller's buffer sizes read), with the chip dialogue's settle sleeps
// shown apart, and the host's turnaround: from each answer the front sends
// to the next command it gets.
// Idle: context switches of every thread of the process over 10 seconds
// after the bring-up, read from /proc/self/task (the rig's own threads,
// named here, included).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_root.h"
#include "bt_trace.h"
#include "bte_trace.h"
#include "bt_vendor_qx.h"
#include "bte_main.h"
#include "hal_recorder.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "temp_dir.h"
#include "upio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qxtest::Direction;

constexpr const char *kChipName = "BCM43241B0";
constexpr auto kIdle = 10s;

std::atomic<int64_t> g_settle_us{0};
std::atomic<int> g_settles{0};

void settle_and_count(uint32_t ms) {
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  g_settle_us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
  ++g_settles;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};

// Context switches of each thread now, by thread id, with its name.
std::map<std::string, std::pair<std::string, Switches>> thread_switches() {
  std::map<std::string, std::pair<std::string, Switches>> out;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    Switches s;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = std::stol(line.substr(27));
    }
    out[e->d_name] = {name, s};
  }
  closedir(dir);
  return out;
}

}  // namespace

int main() {
  qxtest::BtvirtServer btvirt;
  std::string error;
  if (!btvirt.start(&error)) {
    fprintf(stderr, "btvirt: %s\n", error.c_str());
    return 1;
  }
  qxtest::ControllerFront::Options options;
  options.chip_name = kChipName;
  qxtest::ControllerFront front(std::make_unique<qxtest::BtvirtLink>(btvirt.socket_path()), options);
  if (!front.start(&error)) {
    fprintf(stderr, "controller front: %s\n", error.c_str());
    return 1;
  }
  qxtest::TempDir root;
  qxtest::write_boot_root(root, front.slave_path(), kChipName);
  qx_set_root_prefix(root.path().c_str());
  upio_forget_rfkill();
  BTAPP_SetTraceLevel(BT_TRACE_LEVEL_EVENT + 1);  // the boot's upcall lines
  qxtest::LogCapture log;
  hw_config_set_wait_for_test(settle_and_count);

  const auto start = Clock::now();
  if (!qxtest::HalRecorder::start_stack()) {
    fprintf(stderr, "the HAL did not start the stack\n");
    return 1;
  }
  bool ready = false;
  while (!(ready = log.contains("HC postload_cb 0")) && Clock::now() - start < 30s) std::this_thread::sleep_for(100us);
  const auto done = Clock::now();
  if (!ready) {
    fprintf(stderr, "the bring-up did not end\n");
    return 1;
  }

  // Host turnaround: answer (or event) to the host, then its next command.
  std::vector<double> turnaround;
  const std::vector<qxtest::FrontRecord> records = front.records();
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].direction != Direction::kFromHost || records[i - 1].direction != Direction::kToHost) continue;
    turnaround.push_back(ms_between(records[i - 1].at, records[i].at));
  }
  std::sort(turnaround.begin(), turnaround.end());
  const double total = ms_between(start, done);
  const double settle = static_cast<double>(g_settle_us.load()) / 1000.0;
  printf("bring-up: %.1f ms from enable to postload done, %.1f ms of it in %d settle sleeps, %.1f ms the rest\n",
         total, settle, g_settles.load(), total - settle);
  printf("bring-up: %zu commands; answer to next command: median %.2f ms, max %.2f ms (a settle sleep included)\n",
         front.host_opcodes().size(), turnaround.empty() ? 0.0 : turnaround[turnaround.size() / 2],
         turnaround.empty() ? 0.0 : turnaround.back());

  std::this_thread::sleep_for(500ms);  // the last answers handled
  const auto before = thread_switches();
  std::this_thread::sleep_for(kIdle);
  const auto after = thread_switches();
  long stack_total = 0;
  printf("idle %lld s: context switches per thread (voluntary + involuntary)\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count()));
  for (const auto &[tid, entry] : after) {
    const auto it = before.find(tid);
    if (it == before.end()) continue;
    const long v = entry.second.voluntary - it->second.second.voluntary;
    const long n = entry.second.involuntary - it->second.second.involuntary;
    printf("  %-16s %6ld + %ld\n", entry.first.c_str(), v, n);
    if (static_cast<pid_t>(std::stol(tid)) != getpid()) stack_total += v + n;
  }
  printf("idle: %.1f wake-ups per second over all threads but the bench's own main thread\n",
         static_cast<double>(stack_total) / static_cast<double>(kIdle.count()));

  qxtest::HalRecorder::stop_stack(20000);
  front.stop();
  btvirt.stop();
  hw_config_set_wait_for_test(nullptr);
  qx_set_root_prefix(nullptr);
  return 0;
}
