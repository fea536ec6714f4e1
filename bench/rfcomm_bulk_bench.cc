// A bulk transfer over RFCOMM between two stack processes on the emulated
// controller (btvirt), one direction after the other, on one link with
// credit flow used as the socket layer uses it (the data call-out,
// PORT_WriteDataCO on the flow events, frames of 667 bytes). Prints the
// throughput in kB/s and the CPU time each process spent per MB.
#include <string.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "rfc_int.h"
#include "stack_pair.h"

namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;

constexpr uint8_t kScn = 7;
constexpr uint32_t kBytes = 2 * 1024 * 1024;

// This process's side of the link.
struct Side {
  uint16_t handle = 0;
  bool connected = false;
  uint32_t to_send = 0, sent = 0, received = 0;
};
Side g_side;

void put32(Bytes &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const Bytes &b, size_t i) {
  return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
         static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
}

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
      memset(p_buf, static_cast<int>(g_side.sent), len);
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

// args: is_server(1) addr(6) -> ok(1). No security on the bench's channel.
QXTEST_STACK_CALL(bulk_open) {
  static tBTA_DM_SEC_STANDIN_REPLIES replies = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  bta_dm_sec_standin_set_replies(&replies);
  bool ok = BTM_SecRegister(&test_sec_upcalls);
  for (bool orig : {false, true}) {
    ok = ok && BTM_SetSecurityLevel(orig, "rfcomm", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0) &&
         BTM_SetSecurityLevel(orig, "bulk", 44, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, kScn);
  }
  uint16_t handle = 0;
  ok = ok && RFCOMM_CreateConnection(0x1101, kScn, args[0] != 0, 667, &args[1], &handle, on_mgmt) == PORT_SUCCESS;
  if (ok) {
    g_side.handle = handle;
    PORT_SetEventCallback(handle, on_event);
    PORT_SetEventMask(handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS);
    PORT_SetDataCOCallback(handle, call_out);
  }
  return Bytes{static_cast<uint8_t>(ok)};
}

// args: bytes(4): sends that many more.
QXTEST_STACK_CALL(bulk_send) {
  g_side.to_send += get32(args, 0);
  write_more();
  return Bytes{1};
}

// -> connected(1) sent(4) received(4) cpu microseconds(8)
QXTEST_STACK_CALL(bulk_state) {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  const uint64_t cpu_us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  Bytes out{static_cast<uint8_t>(g_side.connected)};
  put32(out, g_side.sent);
  put32(out, g_side.received);
  put32(out, static_cast<uint32_t>(cpu_us >> 32));
  put32(out, static_cast<uint32_t>(cpu_us));
  return out;
}

struct State {
  bool connected = false;
  uint32_t sent = 0, received = 0;
  uint64_t cpu_us = 0;
};

State state_of(qxtest::RemoteStack &side) {
  const Bytes b = side.call("bulk_state").value_or(Bytes{});
  State s;
  if (b.size() != 17) return s;
  s.connected = b[0] != 0;
  s.sent = get32(b, 1);
  s.received = get32(b, 5);
  s.cpu_us = static_cast<uint64_t>(get32(b, 9)) << 32 | get32(b, 13);
  return s;
}

// One direction: the throughput and the CPU time per MB of both processes.
bool run_direction(qxtest::RemoteStack &from, qxtest::RemoteStack &to, const char *name) {
  const State from0 = state_of(from), to0 = state_of(to);
  const auto t0 = std::chrono::steady_clock::now();
  Bytes n;
  put32(n, kBytes);
  if (from.call("bulk_send", n) != Bytes{1}) return false;
  State to1;
  for (const auto until = t0 + 300s; std::chrono::steady_clock::now() < until;) {
    to1 = state_of(to);
    if (to1.received - to0.received >= kBytes) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto t1 = std::chrono::steady_clock::now();
  const State from1 = state_of(from);
  if (to1.received - to0.received < kBytes) {
    fprintf(stderr, "%s: only %u of %u bytes arrived\n", name, to1.received - to0.received, kBytes);
    return false;
  }
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double mb = kBytes / (1024.0 * 1024.0);
  printf("%s: %u bytes in %.2f s: %.1f kB/s; CPU per MB: sender %.1f ms, receiver %.1f ms\n", name, kBytes, seconds,
         kBytes / 1024.0 / seconds, (from1.cpu_us - from0.cpu_us) / 1000.0 / mb, (to1.cpu_us - to0.cpu_us) / 1000.0 / mb);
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
  Bytes server{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes client{0};
  client.insert(client.end(), a.address(), a.address() + BD_ADDR_LEN);
  bool ok = a.call("bulk_open", server) == Bytes{1} && b.call("bulk_open", client) == Bytes{1};
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       ok && !(state_of(a).connected && state_of(b).connected);) {
    if (std::chrono::steady_clock::now() > until) ok = false;
    std::this_thread::sleep_for(50ms);
  }
  if (!ok) {
    fprintf(stderr, "the RFCOMM link did not come up\n");
    pair.finish();
    return 1;
  }
  printf("RFCOMM bulk transfer between two stack processes on btvirt, credit flow, frames of 667 bytes\n");
  ok = run_direction(a, b, "server -> client") && run_direction(b, a, "client -> server");
  std::string report;
  if (!pair.finish(&report)) fprintf(stderr, "the stacks did not stop cleanly: %s\n", report.c_str());
  return ok ? 0 : 1;
}
