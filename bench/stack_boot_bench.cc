// The stack's bring-up on the emulated controller (btvirt behind the test
// rig's controller front), then the idle stack.
//
// Bring-up: time from the boot's enable to the end of the postload (the
// controller's buffer sizes read), with the chip dialogue's settle sleeps
// shown apart, and the host's turnaround: from each answer the front sends
// to the next command it gets.
// Ready is the adapter reported on and the postload's last answer (LE Read
// Buffer Size) handed to the stack: conditions, whatever the trace levels.
// Idle: context switches of every thread of the process over 10 seconds
// after the bring-up, read from /proc/self/task, summed for the stack's
// threads and for the rig's own (named rig_*) apart.
// Memory: the process's peak and current resident set at ready and after
// the idle time, its private part, and where the set lies
// (/proc/self/smaps), each shared library apart. The process is a minimal
// host: the library, the controller front's two threads and this program
// (btvirt runs in a process of its own).
//
//   bench_stack_boot [--short]   --short idles 1 s instead of 10 (the test
//                                command's run: it finishes and prints)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include "boot_root.h"
#include "bt_adapter.h"
#include "bt_vendor_qx.h"
#include "bte_main.h"
#include "btu.h"
#include "gki.h"
#include "hal_recorder.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "qx_paths.h"
#include "temp_dir.h"
#include "upio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qxtest::Direction;

constexpr const char *kChipName = "BCM43241B0";
constexpr uint16_t kOpLeReadBufferSize = 0x2002;  // the postload's last command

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

// What a stack-task timer entry's type belongs to.
const char *timer_owner(uint16_t type) {
  switch (type) {
    case BTU_TTYPE_BTM_DEV_CTL: return "link manager bring-up";
    case BTU_TTYPE_L2CAP_LINK: return "L2CAP link";
    case BTU_TTYPE_L2CAP_CHNL: return "L2CAP channel";
    case BTU_TTYPE_SDP: return "SDP connection";
    case BTU_TTYPE_RFCOMM_MFC: return "RFCOMM multiplexer";
    case BTU_TTYPE_RFCOMM_PORT: return "RFCOMM port";
    case BTU_TTYPE_USER_FUNC: return "function timer";
    case BTU_TTYPE_BNEP: return "BNEP local address poll";
    case BTU_TTYPE_BTU_CMD_CMPL: return "HCI command timeout";
    case BTU_TTYPE_BTU_LIVENESS_PROBE: return "HCI liveness probe";
    default: return "other";
  }
}

// The entries of the stack task's three timer lists, with their types and
// the time left: what will wake the stack task while it is idle.
void print_timers(const char *when) {
  struct List {
    const char *name;
    const GKI_TIMER_LIST *list;
    int32_t ms_per_unit;
    const char *left;  // the one-shot list counts from when its timer was armed
  };
  const List lists[] = {{"main (1 s units)", &btu_cb.timer_queue, 1000, "due in"},
                        {"quick (100 ms units)", &btu_cb.quick_timer_queue, 100, "due in"},
                        {"one-shot (10 ms ticks)", &btu_cb.timer_queue_oneshot, 10, "armed for"}};
  printf("stack task timers at %s:", when);
  GKI_disable();
  for (const List &l : lists) {
    int32_t units = 0;
    for (const GKI_TIMER_ENTRY *e = l.list->p_first; e != nullptr; e = e->p_next) {
      units += e->ticks;
      printf(" %s list: type %u (%s) %s %.1f s;", l.name, static_cast<unsigned>(e->event), timer_owner(e->event),
             l.left, static_cast<double>(units) * l.ms_per_unit / 1000.0);
    }
  }
  GKI_enable();
  printf("\n");
}

// "VmHWM" and "VmRSS" of /proc/self/status, in kB.
long status_kb(const char *key) {
  std::ifstream status("/proc/self/status");
  const size_t n = strlen(key);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// Resident kB of the process's mappings by kind: the program's own image,
// the shared libraries (each also by name), the heap (brk and large
// anonymous blocks), thread stacks and the rest; and the private part of it
// all (pages no other process maps).
struct Resident {
  std::map<std::string, long> by_kind;
  std::map<std::string, long> by_library;
  long private_kb = 0;
};
Resident resident_by_kind() {
  Resident out;
  std::ifstream smaps("/proc/self/smaps");
  std::string kind, library;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      // address perms offset dev inode [path]
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      library.clear();
      if (path == self) kind = "program image";
      else if (path == "[heap]") kind = "heap";
      else if (path.rfind("[stack", 0) == 0) kind = "main stack";
      else if (!path.empty() && path[0] == '/') {
        kind = "shared libraries";
        library = path.substr(path.rfind('/') + 1);
      } else if (path.empty()) kind = "anonymous (heap blocks, thread stacks)";
      else kind = "other";
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::stol(line.substr(4));
      out.by_kind[kind] += kb;
      if (!library.empty()) out.by_library[library] += kb;
    } else if (line.rfind("Private_Clean:", 0) == 0) {
      out.private_kb += std::stol(line.substr(14));
    } else if (line.rfind("Private_Dirty:", 0) == 0) {
      out.private_kb += std::stol(line.substr(14));
    }
  }
  return out;
}

// The proportional set (shared pages divided among their users), in kB.
long pss_kb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

void print_memory(const char *when) {
  const Resident resident = resident_by_kind();
  printf("memory at %s: peak RSS %ld kB, RSS %ld kB (PSS %ld kB, private %ld kB):", when, status_kb("VmHWM"),
         status_kb("VmRSS"), pss_kb(), resident.private_kb);
  for (const auto &[kind, kb] : resident.by_kind) printf(" %s %ld kB;", kind.c_str(), kb);
  printf("\n  shared libraries resident:");
  std::vector<std::pair<long, std::string>> libraries;
  for (const auto &[name, kb] : resident.by_library) libraries.emplace_back(kb, name);
  std::sort(libraries.rbegin(), libraries.rend());
  for (const auto &[kb, name] : libraries) printf(" %s %ld kB;", name.c_str(), kb);
  printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  auto idle = std::chrono::seconds(10);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--short") == 0) {
      idle = std::chrono::seconds(1);
    } else {
      fprintf(stderr, "usage: %s [--short]\n", argv[0]);
      return 2;
    }
  }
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
  hw_config_set_wait_for_test(settle_and_count);

  const auto start = Clock::now();
  if (!qxtest::HalRecorder::start_stack()) {
    fprintf(stderr, "the HAL did not start the stack\n");
    return 1;
  }
  // The postload ends when the answer to its LE Read Buffer Size has been
  // handed to the stack; the adapter reports on before or after it.
  const bool answered = front.wait_for(
      [](const std::vector<qxtest::FrontRecord> &records) {
        for (const qxtest::FrontRecord &r : records) {
          // event(1) code(1) len(1) num(1) opcode(2)
          if (r.direction == Direction::kToHost && r.bytes.size() >= 6 && r.bytes[0] == 0x04 && r.bytes[1] == 0x0E &&
              (r.bytes[4] | r.bytes[5] << 8) == kOpLeReadBufferSize)
            return true;
        }
        return false;
      },
      30s);
  const bool on = answered && qxtest::HalRecorder::wait_for_state(BT_STATE_ON, 1, 30000);
  Clock::time_point done = Clock::now();
  if (!on) {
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

  print_memory("ready");
  print_timers("ready");
  std::this_thread::sleep_for(500ms);  // the last answers handled
  const auto before = thread_switches();
  std::this_thread::sleep_for(idle);
  const auto after = thread_switches();
  long stack_total = 0, rig_total = 0;
  printf("idle %lld s: context switches per thread (voluntary + involuntary)\n",
         static_cast<long long>(idle.count()));
  const std::string own_name = after.count(std::to_string(getpid())) ? after.at(std::to_string(getpid())).first : "";
  for (const auto &[tid, entry] : after) {
    const auto it = before.find(tid);
    if (it == before.end()) continue;
    const long v = entry.second.voluntary - it->second.second.voluntary;
    const long n = entry.second.involuntary - it->second.second.involuntary;
    // Threads that carry the program's name besides its main thread are the
    // C library's helper for thread-notified POSIX timers (the GKI alarm's).
    const bool main_thread = static_cast<pid_t>(std::stol(tid)) == getpid();
    std::string label = entry.first;
    if (main_thread) label = "main (bench)";
    else if (entry.first == own_name) label = "timer helper";
    printf("  %-16s %6ld + %ld\n", label.c_str(), v, n);
    if (main_thread) continue;
    (entry.first.rfind("rig_", 0) == 0 ? rig_total : stack_total) += v + n;
  }
  printf("idle: %.1f wake-ups per second of the stack's threads, %.1f of the test rig's (rig_*)\n",
         static_cast<double>(stack_total) / static_cast<double>(idle.count()),
         static_cast<double>(rig_total) / static_cast<double>(idle.count()));
  print_timers("the end of the idle time");
  print_memory("idle");

  qxtest::HalRecorder::stop_stack(20000);
  front.stop();
  btvirt.stop();
  hw_config_set_wait_for_test(nullptr);
  qx_set_root_prefix(nullptr);
  return 0;
}
