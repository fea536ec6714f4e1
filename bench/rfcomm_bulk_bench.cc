// A bulk transfer over RFCOMM between two stack processes on the emulated
// controller (btvirt), one direction after the other (rfc_bulk.h). Prints
// the throughput in kB/s and the CPU time each process spent per MB.
#include <cstdio>
#include <string>

#include "rfc_bulk.h"

namespace {

constexpr uint32_t kBytes = 2 * 1024 * 1024;

bool run_direction(qxtest::RemoteStack &from, qxtest::RemoteStack &to, const char *name) {
  const std::optional<qxbulk::Figures> f = qxbulk::move(from, to, kBytes);
  if (!f) {
    fprintf(stderr, "%s: the bytes did not all arrive\n", name);
    return false;
  }
  printf("%s: %u bytes in %.2f s: %.1f kB/s; CPU per MB: sender %.1f ms, receiver %.1f ms\n", name, kBytes, f->seconds,
         f->kb_per_s, f->sender_cpu_ms_per_mb, f->receiver_cpu_ms_per_mb);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;
  qxtest::StackPair pair;
  std::string error;
  if (!pair.start(&error)) {
    fprintf(stderr, "the stacks did not start: %s\n", error.c_str());
    return 1;
  }
  qxtest::RemoteStack &a = pair.a(), &b = pair.b();
  if (!qxbulk::open_link(a, b)) {
    fprintf(stderr, "the RFCOMM link did not come up\n");
    pair.finish();
    return 1;
  }
  printf("RFCOMM bulk transfer between two stack processes on btvirt, credit flow, frames of 667 bytes\n");
  const bool ok = run_direction(a, b, "server -> client") && run_direction(b, a, "client -> server");
  std::string report;
  if (!pair.finish(&report)) fprintf(stderr, "the stacks did not stop cleanly: %s\n", report.c_str());
  return ok ? 0 : 1;
}
