// A bulk transfer through the RFCOMM socket interface between two stack
// processes on the emulated controller (btvirt), each started through the
// top HAL table: A listens with the Serial Port UUID on channel 20 as the
// product's plug-in does, B connects with the UUID (discovery, pairing and
// encryption first), and the bytes go between the descriptors the product
// holds (A's passed descriptor, B's own), one direction after the other,
// through both socket layers' poll threads. Beside bench_rfcomm_bulk (the
// bare RFCOMM link under the same two buffer profiles) it shows what the
// socket layer costs: throughput in kB/s and the CPU time per MB of each
// side (the whole process, the stack's own threads, and each thread, the
// caller's reader and writer threads among them as "rig_sk_reader" and
// "rig_sk_writer", outside the stack's sum).
//
//   bench_sock_bulk [--short] [--profile emulated|chip] [--hci-log]
//     --short     moves 64 KiB each way instead of 2 MiB (the test command's
//                 run: it checks that the bench finishes and prints)
//     --profile   one profile only (default: both)
//     --hci-log   with the stacks' btsnoop log on, as the tests run them
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rfc_bulk.h"
#include "sock_calls.h"
#include "btif_sock_sdp.h"
#include "top_table_calls.h"

namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using qxtest::RemoteStack;

// ---- In the stacks' processes ---------------------------------------------

// One transfer's end in this process: a writer of n bytes or a reader of
// n bytes, on a thread of its own (the product's; named as the rig's, so
// that the stack's sum leaves it out). It stays until the transfer is
// ended, so that its CPU time is still there to read.
struct Transfer {
  std::thread thread;
  std::atomic<uint32_t> done{0}, wrong{0};
  std::atomic<bool> release{false};
  void linger() {
    while (!release) std::this_thread::sleep_for(10ms);
  }
};
std::unique_ptr<Transfer> g_transfer;

void run_writer(Transfer *t, int fd, uint32_t n) {
  pthread_setname_np(pthread_self(), "rig_sk_writer");
  uint8_t buf[4096];
  uint32_t at = 0;
  while (at < n) {
    const uint32_t len = std::min<uint32_t>(sizeof buf, n - at);
    for (uint32_t k = 0; k < len; ++k) buf[k] = qxbulk::bulk_byte(at + k);
    const ssize_t w = send(fd, buf, len, MSG_NOSIGNAL);
    if (w <= 0) break;
    at += static_cast<uint32_t>(w);
    t->done = at;
  }
  t->linger();
}
void run_reader(Transfer *t, int fd, uint32_t n) {
  pthread_setname_np(pthread_self(), "rig_sk_reader");
  uint8_t buf[4096];
  uint32_t got = 0, wrong = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    for (ssize_t k = 0; k < r; ++k) wrong += buf[k] != qxbulk::bulk_byte(got + static_cast<uint32_t>(k));
    got += static_cast<uint32_t>(r);
    t->done = got;
  }
  t->wrong = wrong;
  t->linger();
}

// args: key(1) send(1) n(4) -> 1: a writer (send) or a reader of n bytes.
QXTEST_PRODUCT_CALL(sb_start) {
  const int fd = qxtest::fd_of(args[0]);
  const uint32_t n = qxtest::get32(args, 2);
  if (g_transfer != nullptr && g_transfer->thread.joinable()) {
    g_transfer->release = true;
    g_transfer->thread.join();
  }
  g_transfer = std::make_unique<Transfer>();
  Transfer *t = g_transfer.get();
  t->thread = args[1] ? std::thread(run_writer, t, fd, n) : std::thread(run_reader, t, fd, n);
  return Bytes{1};
}
// args: with threads(1) -> done(4) wrong(4) cpu microseconds(8), then, when
// asked, the threads (rfc_bulk.h's put_threads).
QXTEST_PRODUCT_CALL(sb_state) {
  Bytes out;
  qxtest::put32(out, g_transfer != nullptr ? g_transfer->done.load() : 0);
  qxtest::put32(out, g_transfer != nullptr ? g_transfer->wrong.load() : 0);
  qxbulk::put64(out, qxbulk::process_cpu_us());
  if (!args.empty() && args[0] != 0) qxbulk::put_threads(out);
  return out;
}
// Ends this process's transfer: -> 1
QXTEST_PRODUCT_CALL(sb_end) {
  if (g_transfer != nullptr && g_transfer->thread.joinable()) {
    g_transfer->release = true;
    g_transfer->thread.join();
  }
  return Bytes{1};
}

// ---- The bench's side -----------------------------------------------------

struct State {
  uint32_t done = 0, wrong = 0;
  qxbulk::State s;  // cpu, peak RSS and threads
};
State state_of(RemoteStack &side, bool threads) {
  const Bytes b = side.call("sb_state", Bytes{static_cast<uint8_t>(threads)}).value_or(Bytes{});
  State st;
  if (b.size() < 16) return st;
  st.done = qxtest::get32(b, 0);
  st.wrong = qxtest::get32(b, 4);
  st.s.cpu_us = qxbulk::get64(b, 8);
  qxbulk::get_threads(b, 16, &st.s);
  return st;
}

// The two stacks, their top tables and the pairing requests answered.
struct Stacks {
  qxtest::StackPair pair;
  std::unique_ptr<qxtest::TopTable> top[2];
  size_t confirmed[2] = {};
  RemoteStack &stack(int i) { return i == 0 ? pair.a() : pair.b(); }
  void confirm_pairings() {
    for (int i = 0; i < 2; ++i) {
      const std::vector<qxtest::HalEvent> asks = top[i]->events_of("ssp_request_cb", stack(1 - i).address());
      for (size_t k = confirmed[i]; k < asks.size(); ++k) {
        if (asks[k].values.size() == 3)
          top[i]->ssp_reply(stack(1 - i).address(), asks[k].values[1], true, static_cast<uint32_t>(asks[k].values[2]));
      }
      confirmed[i] = asks.size();
    }
  }
  // Waits for something to read on the descriptor, answering pairings.
  bool readable(int i, uint8_t key) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      confirm_pairings();
      if (stack(i).call("sk_peek", Bytes{key}) == Bytes{1}) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool channel(int i, uint8_t key, int32_t want) {
    if (!readable(i, key)) return false;
    Bytes args{key};
    qxtest::put32(args, 4);
    qxtest::put32(args, 5000);
    const std::optional<Bytes> r = stack(i).call("sk_read", args);
    int32_t got = -1;
    if (r && r->size() == 5) memcpy(&got, r->data() + 1, 4);
    return got == want;
  }
  // The connect signal; the passed descriptor's key (0 for none), or -1.
  int signal(int i, uint8_t key) {
    if (!readable(i, key)) return -1;
    const std::optional<Bytes> r = stack(i).call("sk_signal", Bytes{key}, nullptr, 30s);
    return r && r->size() == 18 && (*r)[0] == 1 ? (*r)[17] : -1;
  }
};

// A's Serial Port server and B's connection to it; the keys of A's passed
// descriptor and of B's, or false.
bool connect_sockets(Stacks &st, uint8_t *a_key, uint8_t *b_key) {
  Bytes listen{BTSOCK_FLAG_ENCRYPT};
  qxtest::put32(listen, 20);
  listen.push_back(1);
  listen.insert(listen.end(), UUID_SPP, UUID_SPP + 16);
  const std::string name = "serial port profile";
  listen.insert(listen.end(), name.begin(), name.end());
  const std::optional<Bytes> l = st.stack(0).call("sk_listen", listen);
  if (!l || l->size() != 2 || (*l)[0] != 0 || !st.channel(0, (*l)[1], 20)) return false;
  Bytes connect = qxtest::addr_bytes(st.stack(0).address());
  connect.push_back(BTSOCK_RFCOMM);
  connect.push_back(BTSOCK_FLAG_ENCRYPT);
  qxtest::put32(connect, 0);
  connect.push_back(1);
  connect.insert(connect.end(), UUID_SPP, UUID_SPP + 16);
  const std::optional<Bytes> c = st.stack(1).call("sk_connect", connect);
  if (!c || c->size() != 2 || (*c)[0] != 0 || !st.channel(1, (*c)[1], 20) || st.signal(1, (*c)[1]) != 0)
    return false;
  const int passed = st.signal(0, (*l)[1]);
  if (passed <= 0) return false;
  *a_key = static_cast<uint8_t>(passed);
  *b_key = (*c)[1];
  return true;
}

bool run_direction(RemoteStack &from, uint8_t from_key, RemoteStack &to, uint8_t to_key, const char *name,
                   uint32_t bytes) {
  Bytes n;
  qxtest::put32(n, bytes);
  const State from0 = state_of(from, true), to0 = state_of(to, true);
  const auto t0 = std::chrono::steady_clock::now();
  Bytes reader{to_key, 0}, writer{from_key, 1};
  reader.insert(reader.end(), n.begin(), n.end());
  writer.insert(writer.end(), n.begin(), n.end());
  if (to.call("sb_start", reader) != Bytes{1} || from.call("sb_start", writer) != Bytes{1}) return false;
  State to1;
  for (const auto until = t0 + 300s; std::chrono::steady_clock::now() < until;) {
    to1 = state_of(to, false);
    if (to1.done >= bytes) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto t1 = std::chrono::steady_clock::now();
  to1 = state_of(to, true);
  const State from1 = state_of(from, true);
  from.call("sb_end", {}, nullptr, 60s);
  to.call("sb_end", {}, nullptr, 60s);
  if (to1.done < bytes || to1.wrong != 0) {
    fprintf(stderr, "%s: %u of %u bytes arrived, %u changed\n", name, to1.done, bytes, to1.wrong);
    return false;
  }
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double mb = bytes / (1024.0 * 1024.0);
  std::map<std::string, double> from_ms, to_ms, from_sw, to_sw;
  const qxbulk::PerMb sender = qxbulk::threads_per_mb(from0.s, from1.s, mb, &from_ms, &from_sw);
  const qxbulk::PerMb receiver = qxbulk::threads_per_mb(to0.s, to1.s, mb, &to_ms, &to_sw);
  printf("  %s: %u bytes in %.2f s: %.1f kB/s\n", name, bytes, seconds, bytes / 1024.0 / seconds);
  printf("    CPU per MB: sender %.1f ms (stack %.1f), receiver %.1f ms (stack %.1f)\n",
         static_cast<double>(from1.s.cpu_us - from0.s.cpu_us) / 1000.0 / mb, sender.stack_ms,
         static_cast<double>(to1.s.cpu_us - to0.s.cpu_us) / 1000.0 / mb, receiver.stack_ms);
  printf("    CPU per MB by thread (ms):\n");
  qxbulk::print_threads("sender", from_ms, 0.05);
  qxbulk::print_threads("receiver", to_ms, 0.05);
  printf("    peak RSS of each process so far: sender %u kB, receiver %u kB\n", from1.s.peak_rss_kb,
         to1.s.peak_rss_kb);
  return true;
}

bool run_profile(bool chip_buffers, uint32_t bytes, bool hci_log) {
  qxtest::StackHost::Options options;
  options.chip_buffers = chip_buffers;
  options.hci_log = hci_log;
  options.record_acl = false;
  options.through_top_table = true;
  options.allowed_unknown.push_back(0x0803);  // btvirt refuses the power-mode policy's Sniff Mode
  Stacks st;
  std::string error;
  if (!st.pair.start(&error, options)) {
    fprintf(stderr, "the stacks did not start: %s\n", error.c_str());
    return false;
  }
  for (int i = 0; i < 2; ++i) st.top[i] = std::make_unique<qxtest::TopTable>(st.stack(i));
  uint8_t a_key = 0, b_key = 0;
  bool ok = connect_sockets(st, &a_key, &b_key);
  if (!ok) fprintf(stderr, "the sockets did not connect\n");
  if (ok) qxbulk::print_profile(chip_buffers);
  ok = ok && run_direction(st.stack(0), a_key, st.stack(1), b_key, "server -> client", bytes) &&
       run_direction(st.stack(1), b_key, st.stack(0), a_key, "client -> server", bytes);
  std::string report;
  if (!st.pair.finish(&report)) fprintf(stderr, "the stacks did not stop cleanly: %s\n", report.c_str());
  for (auto &t : st.top) t.reset();
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;
  const std::optional<qxbulk::BenchArgs> args = qxbulk::bench_args(argc, argv);
  if (!args) return 2;
  printf("RFCOMM socket interface between two stack processes on btvirt, Serial Port UUID, encrypted%s\n",
         args->hci_log ? ", HCI log on" : "");
  return qxbulk::run_profiles(*args, [&](bool chip) { return run_profile(chip, args->bytes, args->hci_log); });
}
