// A bulk transfer over RFCOMM between two stack processes on the emulated
// controller (btvirt), one direction after the other (rfc_bulk.h), under two
// buffer profiles of the controller: btvirt's own (one ACL buffer of 192
// bytes) and the product chip's (its Read Buffer Size, answered by the
// controller front; btvirt enforces neither). Prints the throughput in kB/s
// and the CPU time per MB of each side: the whole process, the stack's own
// threads, and each thread; each thread's context switches (its wake-ups)
// per MB and the stack's per RFCOMM frame; and each process's peak resident
// set.
//
//   bench_rfcomm_bulk [--short] [--profile emulated|chip] [--hci-log]
//     --short     moves 64 KiB each way instead of 2 MiB (the test command's
//                 run: it checks that the bench finishes and prints)
//     --profile   one profile only (default: both)
//     --hci-log   with the stacks' btsnoop log on, as the tests run them
//                 (the product's default configuration has it off)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rfc_bulk.h"

namespace {

bool run_direction(qxtest::RemoteStack &from, qxtest::RemoteStack &to, const char *name, uint32_t bytes) {
  const std::optional<qxbulk::Figures> f = qxbulk::move(from, to, bytes);
  if (!f) {
    fprintf(stderr, "%s: the bytes did not all arrive\n", name);
    return false;
  }
  printf("  %s: %u bytes in %.2f s: %.1f kB/s\n", name, bytes, f->seconds, f->kb_per_s);
  printf("    CPU per MB: sender %.1f ms (stack %.1f), receiver %.1f ms (stack %.1f)\n", f->sender_cpu_ms_per_mb,
         f->sender_stack_ms_per_mb, f->receiver_cpu_ms_per_mb, f->receiver_stack_ms_per_mb);
  printf("    CPU per MB by thread (ms):\n");
  qxbulk::print_threads("sender", f->sender_threads_ms_per_mb, 0.05);
  qxbulk::print_threads("receiver", f->receiver_threads_ms_per_mb, 0.05);
  const double frames_per_mb = 1024.0 * 1024.0 / qxbulk::kFrameBytes;
  printf("    context switches per MB by thread (stack per frame: sender %.1f, receiver %.1f):\n",
         f->sender_stack_switches_per_mb / frames_per_mb, f->receiver_stack_switches_per_mb / frames_per_mb);
  qxbulk::print_threads("sender", f->sender_switches_per_mb, 0.5);
  qxbulk::print_threads("receiver", f->receiver_switches_per_mb, 0.5);
  printf("    peak RSS of each process so far: sender %u kB, receiver %u kB\n", f->sender_peak_rss_kb,
         f->receiver_peak_rss_kb);
  return true;
}

bool run_profile(bool chip_buffers, uint32_t bytes, bool hci_log) {
  qxtest::StackHost::Options options;
  options.chip_buffers = chip_buffers;
  options.hci_log = hci_log;
  options.record_acl = false;  // the rig's records would swamp the stacks' memory figures
  qxtest::StackPair pair;
  std::string error;
  if (!pair.start(&error, options)) {
    fprintf(stderr, "the stacks did not start: %s\n", error.c_str());
    return false;
  }
  qxtest::RemoteStack &a = pair.a(), &b = pair.b();
  if (!qxbulk::open_link(a, b)) {
    fprintf(stderr, "the RFCOMM link did not come up\n");
    pair.finish();
    return false;
  }
  qxbulk::print_profile(chip_buffers);
  const bool ok = run_direction(a, b, "server -> client", bytes) && run_direction(b, a, "client -> server", bytes);
  std::string report;
  if (!pair.finish(&report)) fprintf(stderr, "the stacks did not stop cleanly: %s\n", report.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;
  const std::optional<qxbulk::BenchArgs> args = qxbulk::bench_args(argc, argv);
  if (!args) return 2;
  printf("RFCOMM bulk transfer between two stack processes on btvirt, credit flow, frames of %u bytes%s\n",
         static_cast<unsigned>(qxbulk::kFrameBytes), args->hci_log ? ", HCI log on" : "");
  return qxbulk::run_profiles(*args, [&](bool chip) { return run_profile(chip, args->bytes, args->hci_log); });
}
