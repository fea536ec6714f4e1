// An OBEX GET of one large object between two stack processes on the
// emulated controller (btvirt): the device's client against the OBEX test
// server of the phone, over RFCOMM, over an L2CAP channel in enhanced
// retransmission mode, and over that channel with single response mode (the
// server streams its responses without a request for each). Prints for each
// the throughput in kB/s and the CPU time each process spent per MB.
//
//   bench_obex_get [--short]
//     --short     moves 256 KiB instead of 4 MiB (the test command's run: it
//                 checks that the bench finishes and prints)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "obx_test_client.h"
#include "obx_test_server.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// -> the process's CPU time so far in microseconds, 4 + 4 bytes
QXTEST_STACK_CALL(obxb_cpu) {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  const uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  Bytes out = be32_arg(static_cast<uint32_t>(us >> 32));
  const Bytes low = be32_arg(static_cast<uint32_t>(us));
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

uint64_t cpu_us(RemoteStack &s) {
  const Bytes b = s.call("obxb_cpu").value_or(Bytes(8, 0));
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}
uint32_t be32_of(const Bytes &b) {
  return b.size() == 4 ? static_cast<uint32_t>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) : 0;
}

struct Mode {
  const char *name;
  bool l2cap;
  bool srm;
};

bool run_mode(const Mode &m, uint32_t bytes) {
  StackHost::Options options;
  options.hci_log = false;
  options.record_acl = false;
  StackPair pair;
  std::string error;
  if (!pair.start(&error, options)) {
    fprintf(stderr, "the stacks did not start: %s\n", error.c_str());
    return false;
  }
  RemoteStack &dev = pair.a(), &phone = pair.b();
  bool ok = dev.call("port_security", {0}) == Bytes{1} && phone.call("port_security", {0}) == Bytes{1};
  constexpr uint8_t kScn = 5;
  const uint8_t flags = static_cast<uint8_t>((m.l2cap ? 8 : 0) | (m.srm ? 2 : 0));
  // One session, with the Target the client asks for, no password.
  Bytes start = {m.l2cap ? uint8_t{0} : kScn, flags, 1, static_cast<uint8_t>(kTarget.size())};
  start.insert(start.end(), kTarget.begin(), kTarget.end());
  start.push_back(0);
  const std::optional<Bytes> started = phone.call("obxs_start", start);
  ok = ok && started && !started->empty() && (*started)[0] == OBX_STATUS_OK;
  const uint16_t psm = ok && m.l2cap && started->size() == 5 ? static_cast<uint16_t>((*started)[3] << 8 | (*started)[4]) : 0;
  Bytes object_args = be32_arg(bytes);
  object_args.push_back(3);
  ok = ok && phone.call("obxs_object", object_args) == Bytes{1};
  ok = ok && dev.call("obxc_l2cap", {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm), m.srm}) == Bytes{1};
  Bytes connect = addr_bytes(phone.address());
  connect.push_back(kScn);
  ok = ok && dev.call("obxc_connect", connect) == Bytes{OBX_STATUS_OK} &&
       dev.wait_for("obxc_events", {}, {OBX_CONNECT_RSP_EVT, 0x20}, 30s);
  if (!ok) {
    fprintf(stderr, "%s: the OBEX connection did not come up\n", m.name);
    pair.finish();
    return false;
  }
  const uint64_t dev0 = cpu_us(dev), phone0 = cpu_us(phone);
  const auto t0 = std::chrono::steady_clock::now();
  ok = dev.call("obxc_get", {1}) == Bytes{OBX_STATUS_OK};
  const auto limit = t0 + 600s;
  while (ok && be32_of(dev.call("obxc_body_size").value_or(Bytes{})) < bytes) {
    if (std::chrono::steady_clock::now() > limit) ok = false;
    std::this_thread::sleep_for(20ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t dev1 = cpu_us(dev), phone1 = cpu_us(phone);
  ok = ok && dev.call("obxc_body").value_or(Bytes{}) == made_object(bytes, 3);
  if (!ok) {
    fprintf(stderr, "%s: the object did not come whole\n", m.name);
  } else {
    const double mb = bytes / (1024.0 * 1024.0);
    printf("  %s: %u bytes in %.2f s: %.1f kB/s\n", m.name, bytes, seconds, bytes / 1024.0 / seconds);
    printf("    CPU per MB: client %.1f ms, server %.1f ms\n", static_cast<double>(dev1 - dev0) / 1000.0 / mb,
           static_cast<double>(phone1 - phone0) / 1000.0 / mb);
  }
  dev.call("obxc_disconnect");
  std::string report;
  if (!pair.finish(&report)) fprintf(stderr, "the stacks did not stop cleanly: %s\n", report.c_str());
  return ok;
}

}  // namespace
}  // namespace qxtest

int main(int argc, char **argv) {
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;
  uint32_t bytes = 4u * 1024 * 1024;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--short") == 0) {
      bytes = 256 * 1024;
    } else {
      fprintf(stderr, "usage: %s [--short]\n", argv[0]);
      return 2;
    }
  }
  printf("OBEX GET of one object between two stack processes on btvirt, packets of up to 8067 bytes\n");
  bool ok = true;
  for (const qxtest::Mode &m : {qxtest::Mode{"RFCOMM", false, false}, qxtest::Mode{"ERTM", true, false},
                                qxtest::Mode{"ERTM with single response mode", true, true}})
    ok = qxtest::run_mode(m, bytes) && ok;
  return ok ? 0 : 1;
}
