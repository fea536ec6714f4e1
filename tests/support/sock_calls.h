// The product's side of the RFCOMM socket interface in a stack's process
// (stack_pair.h), for a stack started through the top HAL table: calls that
// listen and connect through get_profile_interface("socket") on the thread
// serving the calls, as the product's plug-in does, and read, peek and
// close the descriptors the product then holds, each known to the test by a
// small key. Include it in one file per program. Arguments and results are
// little-endian:
//   "sk_listen"   flags(1) channel(4) has_uuid(1) uuid(16) name... -> status(1) key(1)
//   "sk_connect"  addr(6) type(1) flags(1) channel(4) has_uuid(1) uuid(16) -> status(1) key(1)
//   "sk_read"     key(1) n(4) ms(4) -> ended(1) bytes   (up to n, waiting up to ms for each part)
//   "sk_signal"   key(1) -> ok(1) signal(16) key of the passed descriptor(1, 0 when none)
//   "sk_close"    key(1) -> 1 once closed
//   "sk_peek"     key(1) -> 1 when there is something to read or the stream ended
#pragma once

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "bluetooth.h"
#include "bt_sock.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

uint32_t get32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

const bt_socket_interface_t *sock_if() {
  return static_cast<const bt_socket_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("socket"));
}

// The descriptors the product holds, by a small number the test uses.
std::mutex g_fd_mu;
std::map<uint8_t, int> g_fds;
uint8_t g_next_fd_key = 1;
uint8_t keep_fd(int fd) {
  std::lock_guard<std::mutex> g(g_fd_mu);
  const uint8_t key = g_next_fd_key++;
  g_fds[key] = fd;
  return key;
}
int fd_of(uint8_t key) {
  std::lock_guard<std::mutex> g(g_fd_mu);
  const auto it = g_fds.find(key);
  return it == g_fds.end() ? -1 : it->second;
}

// args: flags(1) channel(4) has_uuid(1) uuid(16) name... -> status(1) key(1)
QXTEST_PRODUCT_CALL(sk_listen) {
  const std::string name(args.begin() + 22, args.end());
  int fd = -1;
  const int st = sock_if()->listen(BTSOCK_RFCOMM, name.c_str(), args[5] ? &args[6] : nullptr,
                                   static_cast<int32_t>(get32(args, 1)), &fd, args[0]);
  return Bytes{static_cast<uint8_t>(st), st == 0 ? keep_fd(fd) : uint8_t{0}};
}
// args: addr(6) type(1) flags(1) channel(4) has_uuid(1) uuid(16) -> status(1) key(1)
QXTEST_PRODUCT_CALL(sk_connect) {
  int fd = -1;
  const int st = sock_if()->connect(&args[0], args[6], args[12] ? &args[13] : nullptr,
                                    static_cast<int32_t>(get32(args, 8)), &fd, args[7]);
  return Bytes{static_cast<uint8_t>(st), st == 0 ? keep_fd(fd) : uint8_t{0}};
}
// Reads up to n bytes, waiting up to ms for each: args key(1) n(4) ms(4)
// -> ended(1) bytes
QXTEST_PRODUCT_CALL(sk_read) {
  const int fd = fd_of(args[0]);
  const uint32_t n = get32(args, 1);
  Bytes out{0};
  while (out.size() - 1 < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(get32(args, 5))) != 1) break;
    uint8_t b[4096];
    const ssize_t r = recv(fd, b, std::min<size_t>(sizeof b, n - (out.size() - 1)), 0);
    if (r <= 0) {
      out[0] = 1;
      break;
    }
    out.insert(out.end(), b, b + r);
  }
  return out;
}
// The connect signal: args key(1) -> ok(1) signal(16) key of the passed
// descriptor(1, 0 when none)
QXTEST_PRODUCT_CALL(sk_signal) {
  const int fd = fd_of(args[0]);
  Bytes out{0};
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return out;
  uint8_t sig[16];
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  iovec iov{sig, sizeof sig};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  if (recvmsg(fd, &msg, MSG_WAITALL) != 16) return out;
  int passed = -1;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&passed, CMSG_DATA(c), sizeof(int));
  out[0] = 1;
  out.insert(out.end(), sig, sig + 16);
  out.push_back(passed == -1 ? uint8_t{0} : keep_fd(passed));
  return out;
}
// args: key(1) -> 1 once closed
QXTEST_PRODUCT_CALL(sk_close) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(g_fd_mu);
    const auto it = g_fds.find(args[0]);
    if (it != g_fds.end()) {
      fd = it->second;
      g_fds.erase(it);
    }
  }
  return Bytes{static_cast<uint8_t>(fd != -1 && close(fd) == 0)};
}

// args: key(1) -> 1 when the descriptor has something to read or ended
QXTEST_PRODUCT_CALL(sk_peek) {
  pollfd p{fd_of(args[0]), POLLIN, 0};
  return Bytes{static_cast<uint8_t>(poll(&p, 1, 0) == 1)};
}

}  // namespace
}  // namespace qxtest
