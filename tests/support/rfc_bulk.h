// RFCOMM bulk data between two stack processes (RemoteStack): the calls
// each stack's process serves and the measurement of one direction. One
// link on server channel 7 with credit flow, used as the socket layer uses
// it (the data call-out, PORT_WriteDataCO on the flow events, frames of
// 667 bytes), no security on the channel. Include it in one file per
// program; that program serves its stacks' processes (stack_pair.h).
// Byte i of what a side sends is bulk_byte(i), so a receiver of its own
// can check the stream.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "controller_profile.h"
#include "rfc_int.h"
#include "stack_pair.h"

namespace qxbulk {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;

constexpr uint8_t kScn = 7;
constexpr uint16_t kFrameBytes = 667;  // the frame size the link asks for

// This process's side of the link. Written on the stack task; the counters
// are read by the thread serving the calls as well.
struct Side {
  uint16_t handle = 0;
  std::atomic<bool> connected{false};
  std::atomic<uint32_t> to_send{0}, sent{0}, received{0};
};
Side g_side;

void put32(Bytes &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const Bytes &b, size_t i) {
  return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
         static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
}

inline uint8_t bulk_byte(uint32_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16)); }

bool call_out(uint16_t, uint8_t *p_buf, uint16_t len, int type) {
  switch (type) {
    case DATA_CO_CALLBACK_TYPE_INCOMING:
      g_side.received += reinterpret_cast<BT_HDR *>(p_buf)->len;
      GKI_freebuf(p_buf);
      return true;
    case DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE: {
      const int32_t available = static_cast<int32_t>(g_side.to_send - g_side.sent);
      memcpy(p_buf, &available, sizeof(available));
      return true;
    }
    case DATA_CO_CALLBACK_TYPE_OUTGOING:
      for (uint16_t i = 0; i < len; ++i) p_buf[i] = bulk_byte(g_side.sent + i);
      g_side.sent += len;
      return true;
    default:
      return false;
  }
}

void write_more() {
  int len = 0;
  PORT_WriteDataCO(g_side.handle, &len);
}

void on_event(uint32_t events, uint16_t) {
  if (events & (PORT_EV_FCS | PORT_EV_TXEMPTY)) write_more();
}

void on_mgmt(uint32_t code, uint16_t) { g_side.connected = code == PORT_SUCCESS; }

// The port on `scn`, with the channel's own security record of no
// security; false when either could not be had.
bool open_port(bool is_server, uint8_t scn, const uint8_t *addr) {
  bool ok = true;
  for (bool orig : {false, true})
    ok = ok && BTM_SetSecurityLevel(orig, "bulk", 44, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn);
  uint16_t handle = 0;
  ok = ok && RFCOMM_CreateConnection(0x1101, scn, is_server, kFrameBytes, addr, &handle, on_mgmt) == PORT_SUCCESS;
  if (ok) {
    g_side.connected = false;
    g_side.to_send = g_side.sent = g_side.received = 0;
    g_side.handle = handle;
    PORT_SetEventCallback(handle, on_event);
    PORT_SetEventMask(handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS);
    PORT_SetDataCOCallback(handle, call_out);
  }
  return ok;
}

// args: is_server(1) addr(6) -> ok(1). No security on the bench's channel:
// the stack's pairing is the stand-in's, accepting.
QXTEST_STACK_CALL(bulk_open) {
  static tBTA_DM_SEC_STANDIN_REPLIES replies = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  bta_dm_sec_standin_set_replies(&replies);
  bool ok = BTM_SecRegister(&test_sec_upcalls);
  for (bool orig : {false, true})
    ok = ok && BTM_SetSecurityLevel(orig, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0);
  return Bytes{static_cast<uint8_t>(ok && open_port(args[0] != 0, kScn, &args[1]))};
}

// args: is_server(1) scn(1) addr(6) -> ok(1): the port on `scn` in a stack
// whose own device manager pairs; its channel asks for no security.
QXTEST_STACK_CALL(bulk_port) { return Bytes{static_cast<uint8_t>(open_port(args[0] != 0, args[1], &args[2]))}; }

// Closes the port.
QXTEST_STACK_CALL(bulk_close) { return Bytes{static_cast<uint8_t>(RFCOMM_RemoveConnection(g_side.handle) == 0)}; }

// args: bytes(4): sends that many more.
QXTEST_STACK_CALL(bulk_send) {
  g_side.to_send += get32(args, 0);
  write_more();
  return Bytes{1};
}

void put64(Bytes &out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
uint64_t get64(const Bytes &b, size_t i) { return static_cast<uint64_t>(get32(b, i)) << 32 | get32(b, i + 4); }

// CPU time each thread of this process has used and the times it was
// switched out (voluntary and involuntary: its wake-ups, near enough),
// summed by thread name; the process's main thread (it serves the calls) is
// "main". The time on the processor comes from
// /proc/self/task/<tid>/schedstat (nanoseconds), the switches from its
// status file.
struct ThreadUse {
  uint64_t cpu_us = 0;
  uint64_t switches = 0;
};
uint64_t status_field(const std::string &path, const char *field) {
  std::ifstream status(path);
  const size_t n = strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, field) == 0) return strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}
std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> out;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (atol(e->d_name) == getpid()) name = "main";
    uint64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    ThreadUse &use = out[name];
    use.cpu_us += ns / 1000;
    use.switches += status_field(task + "/status", "voluntary_ctxt_switches:") +
                    status_field(task + "/status", "nonvoluntary_ctxt_switches:");
  }
  closedir(dir);
  return out;
}

// The process's peak resident set ("VmHWM"), in kB.
uint32_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<uint32_t>(strtoul(line.c_str() + 6, nullptr, 10));
  }
  return 0;
}

// This process's peak RSS kB(4) and per thread name: name length(1) name
// cpu microseconds(8) switches(8), appended to a call's result.
void put_threads(Bytes &out) {
  put32(out, peak_rss_kb());
  for (const auto &[name, use] : thread_use()) {
    out.push_back(static_cast<uint8_t>(std::min<size_t>(name.size(), 255)));
    out.insert(out.end(), name.begin(), name.begin() + std::min<long>(static_cast<long>(name.size()), 255));
    put64(out, use.cpu_us);
    put64(out, use.switches);
  }
}

// The process's CPU time so far, in microseconds.
uint64_t process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// args: with threads(1) -> connected(1) sent(4) received(4) cpu
// microseconds(8), then, when asked, put_threads. Runs on the thread serving
// the calls, so that watching the transfer costs the stack task nothing.
QXTEST_PRODUCT_CALL(bulk_state) {
  Bytes out{static_cast<uint8_t>(g_side.connected)};
  put32(out, g_side.sent);
  put32(out, g_side.received);
  put64(out, process_cpu_us());
  if (!args.empty() && args[0] != 0) put_threads(out);
  return out;
}

// The test rig's threads in a stack's process (the controller front and its
// btvirt link, named by them) and the thread serving the calls.
bool is_rig_thread(const std::string &name) { return name == "main" || name.rfind("rig_", 0) == 0; }

struct State {
  bool connected = false;
  uint32_t sent = 0, received = 0;
  uint64_t cpu_us = 0;
  uint32_t peak_rss_kb = 0;                // read with the threads
  std::map<std::string, ThreadUse> threads;  // by thread name
};

// What put_threads appended at `at`, into `s`.
void get_threads(const Bytes &b, size_t at, State *s) {
  if (b.size() < at + 4) return;
  s->peak_rss_kb = get32(b, at);
  for (size_t i = at + 4; i < b.size();) {
    const size_t n = b[i];
    if (i + 1 + n + 16 > b.size()) break;
    ThreadUse &use =
        s->threads[std::string(b.begin() + static_cast<long>(i) + 1, b.begin() + static_cast<long>(i + 1 + n))];
    use.cpu_us = get64(b, i + 1 + n);
    use.switches = get64(b, i + 1 + n + 8);
    i += 1 + n + 16;
  }
}

// The side's counters, and with `threads` its CPU time by thread.
State state_of(qxtest::RemoteStack &side, bool threads = false) {
  const Bytes b = side.call("bulk_state", Bytes{static_cast<uint8_t>(threads)}).value_or(Bytes{});
  State s;
  if (b.size() < 17) return s;
  s.connected = b[0] != 0;
  s.sent = get32(b, 1);
  s.received = get32(b, 5);
  s.cpu_us = get64(b, 9);
  get_threads(b, 17, &s);
  return s;
}

// Opens the link: `a` serves, `b` connects. False when it did not come up.
[[maybe_unused]] bool open_link(qxtest::RemoteStack &a, qxtest::RemoteStack &b) {
  Bytes server{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes client(1 + BD_ADDR_LEN, 0);
  std::copy(a.address(), a.address() + BD_ADDR_LEN, client.begin() + 1);
  if (a.call("bulk_open", server) != Bytes{1} || b.call("bulk_open", client) != Bytes{1}) return false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (state_of(a).connected && state_of(b).connected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Figures {
  double seconds = 0;
  double kb_per_s = 0;
  // The whole process of each side (the test rig's threads in it included).
  double sender_cpu_ms_per_mb = 0, receiver_cpu_ms_per_mb = 0;
  // The stack's own threads alone, and each thread name's share.
  double sender_stack_ms_per_mb = 0, receiver_stack_ms_per_mb = 0;
  std::map<std::string, double> sender_threads_ms_per_mb, receiver_threads_ms_per_mb;
  // Each thread name's switches (its wake-ups) per MB, and the stack's sum.
  double sender_stack_switches_per_mb = 0, receiver_stack_switches_per_mb = 0;
  std::map<std::string, double> sender_switches_per_mb, receiver_switches_per_mb;
  // Each process's peak resident set once the bytes are across.
  uint32_t sender_peak_rss_kb = 0, receiver_peak_rss_kb = 0;
};

// CPU per MB (ms) and switches per MB by thread name between two states,
// and the stack's own sums of both.
struct PerMb {
  double stack_ms = 0, stack_switches = 0;
};
PerMb threads_per_mb(const State &a, const State &b, double mb, std::map<std::string, double> *ms_out,
                     std::map<std::string, double> *switches_out) {
  PerMb sum;
  for (const auto &[name, use] : b.threads) {
    const auto before = a.threads.find(name);
    const ThreadUse was = before == a.threads.end() ? ThreadUse{} : before->second;
    const uint64_t used = use.cpu_us - std::min(was.cpu_us, use.cpu_us);
    const uint64_t switched = use.switches - std::min(was.switches, use.switches);
    const double ms = static_cast<double>(used) / 1000.0 / mb;
    const double switches = static_cast<double>(switched) / mb;
    (*ms_out)[name] = ms;
    (*switches_out)[name] = switches;
    if (!is_rig_thread(name)) {
      sum.stack_ms += ms;
      sum.stack_switches += switches;
    }
  }
  return sum;
}

// Moves `bytes` from one side to the other; nothing when they did not all
// arrive within `limit`.
[[maybe_unused]] std::optional<Figures> move(qxtest::RemoteStack &from, qxtest::RemoteStack &to, uint32_t bytes,
                            std::chrono::seconds limit = 300s) {
  const State from0 = state_of(from, true), to0 = state_of(to, true);
  const auto t0 = std::chrono::steady_clock::now();
  Bytes n;
  put32(n, bytes);
  if (from.call("bulk_send", n) != Bytes{1}) return std::nullopt;
  State to1;
  for (const auto until = t0 + limit; std::chrono::steady_clock::now() < until;) {
    to1 = state_of(to);
    if (to1.received - to0.received >= bytes) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto t1 = std::chrono::steady_clock::now();
  to1 = state_of(to, true);
  const State from1 = state_of(from, true);
  if (to1.received - to0.received < bytes) return std::nullopt;
  Figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.kb_per_s = bytes / 1024.0 / f.seconds;
  const double mb = bytes / (1024.0 * 1024.0);
  f.sender_cpu_ms_per_mb = static_cast<double>(from1.cpu_us - from0.cpu_us) / 1000.0 / mb;
  f.receiver_cpu_ms_per_mb = static_cast<double>(to1.cpu_us - to0.cpu_us) / 1000.0 / mb;
  const PerMb sender = threads_per_mb(from0, from1, mb, &f.sender_threads_ms_per_mb, &f.sender_switches_per_mb);
  const PerMb receiver = threads_per_mb(to0, to1, mb, &f.receiver_threads_ms_per_mb, &f.receiver_switches_per_mb);
  f.sender_stack_ms_per_mb = sender.stack_ms;
  f.receiver_stack_ms_per_mb = receiver.stack_ms;
  f.sender_stack_switches_per_mb = sender.stack_switches;
  f.receiver_stack_switches_per_mb = receiver.stack_switches;
  f.sender_peak_rss_kb = from1.peak_rss_kb;
  f.receiver_peak_rss_kb = to1.peak_rss_kb;
  return f;
}

// ---- For the bench programs ------------------------------------------------

// One line of figures by thread name, those under `least` left out.
[[maybe_unused]] void print_threads(const char *side, const std::map<std::string, double> &threads, double least) {
  printf("    %-8s", side);
  for (const auto &[name, value] : threads) {
    if (value >= least) printf(" %s %.1f", name.c_str(), value);
  }
  printf("\n");
}

// A bulk bench's command line: [--short] [--profile emulated|chip] [--hci-log].
struct BenchArgs {
  uint32_t bytes = 2 * 1024 * 1024;  // --short: 64 KiB
  bool hci_log = false;
  const char *only = nullptr;  // the one profile to run
};
[[maybe_unused]] std::optional<BenchArgs> bench_args(int argc, char **argv) {
  BenchArgs a;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--short") == 0) {
      a.bytes = 64 * 1024;
    } else if (strcmp(argv[i], "--hci-log") == 0) {
      a.hci_log = true;
    } else if (strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      a.only = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--short] [--profile emulated|chip] [--hci-log]\n", argv[0]);
      return std::nullopt;
    }
  }
  return a;
}

// The line naming the controller's buffer profile.
[[maybe_unused]] void print_profile(bool chip_buffers) {
  if (chip_buffers) {
    const qxtest::ControllerProfile chip = qxtest::chip_profile();
    printf("profile chip: the controller reports %u ACL buffers of %u bytes (the product chip's)\n",
           static_cast<unsigned>(chip.acl_num), static_cast<unsigned>(chip.acl_len));
  } else {
    printf("profile emulated: the controller reports btvirt's own buffers (1 ACL buffer of 192 bytes)\n");
  }
}

// Runs `run` under each buffer profile the command line leaves in: btvirt's
// own ("emulated") and the product chip's ("chip"). The exit status.
[[maybe_unused]] int run_profiles(const BenchArgs &a, const std::function<bool(bool chip_buffers)> &run) {
  bool ran = false, ok = true;
  for (const auto &[name, chip] : {std::pair<const char *, bool>{"emulated", false}, {"chip", true}}) {
    if (a.only != nullptr && strcmp(a.only, name) != 0) continue;
    ran = true;
    ok = run(chip) && ok;
  }
  if (!ran) {
    fprintf(stderr, "no profile %s\n", a.only);
    return 2;
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace qxbulk
