// The receive path from memory: controller bytes queued as the UART reader
// queues its batches (at most 2053 bytes each), read by the H4 receive pass
// into whole packets (ACL frames reassembled) that are posted to the stack
// task's mailbox, which the bench then empties. It runs on a GKI task
// standing for the stack task, so the posts are the real ones.
//
//   bench_receive_path [benchmark options]   bytes per second per stream
//   bench_receive_path --count <stream>      one pass of `rounds` streams,
//       between callgrind's start and stop requests; prints the bytes fed.
//       scripts/bench runs it under callgrind for instructions per byte.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "bt_hci_bdroid.h"
#include "bt_hci_lib.h"
#include "bt_types.h"
#include "gki.h"
#include "hci.h"
#include "userial.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kReaderBatch = 2053;
constexpr uint16_t kHandle = 0x0001;
constexpr size_t kStreamBytes = 64 * 1024;  // about this much per stream

struct Stream {
  const char *name;
  size_t frame;  // L2CAP frame bytes, its 4-byte header included
  size_t piece;  // ACL payload bytes per packet at most
};
// 1021-byte packets; 1691-byte frames in 192- and 679-byte pieces; 27-byte packets.
constexpr Stream kStreams[] = {
    {"acl_1021", 1021, 1021},
    {"l2cap_1691_in_192", 1691, 192},
    {"l2cap_1691_in_679", 1691, 679},
    {"acl_27", 27, 27},
};

Bytes build_stream(const Stream &s) {
  Bytes out;
  while (out.size() < kStreamBytes) {
    Bytes frame(s.frame);
    const uint16_t l2cap_len = static_cast<uint16_t>(s.frame - 4);
    frame[0] = static_cast<uint8_t>(l2cap_len);
    frame[1] = static_cast<uint8_t>(l2cap_len >> 8);
    frame[2] = 0x40;  // a dynamic channel
    for (size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    for (size_t at = 0; at < frame.size(); at += s.piece) {
      const size_t n = std::min(s.piece, frame.size() - at);
      const uint16_t word = static_cast<uint16_t>(kHandle | (at == 0 ? 0x2000 : 0x1000));
      out.insert(out.end(), {H4_TYPE_ACL_DATA, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                             static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
      out.insert(out.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
    }
  }
  return out;
}

// The stack's upcalls as the boot binds them: pool buffers, packets to the
// stack task's mailbox 0.
void *bench_alloc(int size) { return size > 0 ? GKI_getbuf(static_cast<uint16_t>(size)) : nullptr; }
void bench_dealloc(void *p) { GKI_freebuf(p); }
int bench_data_ind(TRANSAC p, char *, int) {
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  return BT_HC_STATUS_SUCCESS;
}
int bench_tx_result(TRANSAC p, char *, int) {
  GKI_freebuf(p);
  return BT_HC_STATUS_SUCCESS;
}
void bench_rx_invalid(void *) { fprintf(stderr, "receive path: the stream was refused\n"); }
void bench_preload(TRANSAC, int) {}
void bench_lpm(int) {}
void bench_hostwake(int) {}
const BtHostControllerCallbacks kUpcalls = {
    sizeof(BtHostControllerCallbacks), bench_preload, bench_preload, bench_lpm, bench_hostwake, bench_alloc,
    bench_dealloc, bench_data_ind, bench_tx_result, bench_rx_invalid,
};

size_t g_delivered = 0;

// One stream through the path: queued in reader batches, one receive pass
// per batch, the mailbox emptied.
void feed(const Bytes &stream) {
  for (size_t at = 0; at < stream.size(); at += kReaderBatch) {
    const size_t n = std::min(kReaderBatch, stream.size() - at);
    userial_inject_for_test(stream.data() + at, static_cast<uint16_t>(n));
    hci_h4_receive_msg();
    while (void *p = GKI_read_mbox(TASK_MBOX_0)) {
      ++g_delivered;
      GKI_freebuf(p);
    }
  }
}

void BM_receive(benchmark::State &state, const Stream *s) {
  const Bytes stream = build_stream(*s);
  for (auto _ : state) feed(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

int g_argc = 0;
char **g_argv = nullptr;
int g_result = 0;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_done = false;

int count_once(const char *name) {
  for (const Stream &s : kStreams) {
    if (strcmp(s.name, name) != 0) continue;
    const Bytes stream = build_stream(s);
    feed(stream);  // pools allocated, caches warm
    constexpr int kRounds = 16;
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < kRounds; ++i) feed(stream);
    CALLGRIND_STOP_INSTRUMENTATION;
    printf("%s bytes %zu\n", s.name, stream.size() * kRounds);
    return 0;
  }
  fprintf(stderr, "no stream %s\n", name);
  return 2;
}

int stack_task(void *) {
  hci_h4_init();
  userial_init();
  if (g_argc == 3 && strcmp(g_argv[1], "--count") == 0) {
    g_result = count_once(g_argv[2]);
  } else {
    for (const Stream &s : kStreams) benchmark::RegisterBenchmark(s.name, BM_receive, &s);
    benchmark::Initialize(&g_argc, g_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_done = true;
  }
  g_cv.notify_all();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  g_argc = argc;
  g_argv = argv;
  GKI_init();
  bt_hc_cbacks = &kUpcalls;
  GKI_create_task(stack_task, BTU_TASK, "BTU", nullptr);
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait(lock, [] { return g_done; });
  lock.unlock();
  GKI_destroy_task(BTU_TASK);
  GKI_shutdown();
  return g_result;
}
