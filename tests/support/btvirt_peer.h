// A peer device on the emulated controller, driven directly over its own
// socket connection: each connection is one more emulated controller. Tests
// and the demo use it to set a peer's scan mode, name and EIR data.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "h4_stream.h"

namespace qxtest {

// One emulated device driven directly over its socket: commands out,
// events read until the command's completion.
class BtvirtPeer {
 public:
  ~BtvirtPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  // cmd: 0x01 opcode(2) len(1) params
  bool send_command(uint16_t opcode, const Bytes &params) {
    Bytes pkt = {0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                 static_cast<uint8_t>(params.size())};
    pkt.insert(pkt.end(), params.begin(), params.end());
    return ::write(fd_, pkt.data(), pkt.size()) == static_cast<ssize_t>(pkt.size());
  }
  // acl: 0x02 handle|flags(2) len(2) payload, as a first packet, in one write.
  bool send_acl(uint16_t handle, const Bytes &payload) {
    const uint16_t word = static_cast<uint16_t>((handle & 0x0FFF) | 0x2000);
    Bytes pkt = {0x02, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                 static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    return ::write(fd_, pkt.data(), pkt.size()) == static_cast<ssize_t>(pkt.size());
  }
  // Pages the device at `address` (most significant byte first) and keeps
  // the link: the Connection Complete's status, or nothing when none came.
  // btvirt numbers each controller's links from 0x002A, and hands ACL data
  // on with the sender's handle: a stack paged this way first has its next
  // link numbered 0x002B, which agrees with a head unit's second link.
  std::optional<uint8_t> page(const uint8_t *address, std::chrono::milliseconds timeout) {
    // Create Connection: bd_addr(6, reversed) packet types(2) page scan mode(1) reserved(1) clock(2) role switch(1)
    Bytes params(address, address + 6);
    std::reverse(params.begin(), params.end());
    params.insert(params.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    Bytes evt;
    // Connection Complete: code(1) len(1) status(1) ...
    if (!send_command(0x0405, params) || !wait_event(0x03, &evt, timeout) || evt.size() < 3) return std::nullopt;
    return evt[2];
  }
  // The next event of `code` (code(1) len(1) params), skipping others.
  bool wait_event(uint8_t code, Bytes *evt, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (read_event(evt) && (*evt)[0] == code) return true;
    }
    return false;
  }
  // The next event of any code, waiting at most about 200 ms.
  bool next_event(Bytes *evt) { return read_event(evt); }
  // The return parameters of the command's Command Complete (status
  // first), or nothing when none came.
  std::optional<Bytes> command_return(uint16_t opcode, const Bytes &params) {
    if (!send_command(opcode, params)) return std::nullopt;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;) {
      Bytes evt;
      if (!read_event(&evt)) continue;
      // Command Complete: num(1) opcode(2) status(1) ...
      if (evt[0] == 0x0E && evt.size() >= 6 && (evt[3] | (evt[4] << 8)) == opcode)
        return Bytes(evt.begin() + 5, evt.end());
    }
    return std::nullopt;
  }
  // True on a Command Complete of status 0.
  bool command(uint16_t opcode, const Bytes &params) {
    const std::optional<Bytes> r = command_return(opcode, params);
    return r && (*r)[0] == 0;
  }
  // The controller's address (Read BD_ADDR: status(1) bd_addr(6)), or nothing.
  std::optional<BdAddr> read_address() {
    const std::optional<Bytes> r = command_return(0x1009, {});
    if (!r || r->size() != 7 || (*r)[0] != 0) return std::nullopt;
    BdAddr a;
    std::copy(r->rbegin(), r->rbegin() + 6, a.begin());
    return a;
  }

 private:
  // `wait_ms` bounds each wait for more bytes.
  bool read_exact(uint8_t *p, size_t n, int wait_ms) {
    while (n > 0) {
      pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, wait_ms) <= 0) return false;
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // type(1) then an event: code(1) len(1) params. ACL and SCO packets (the
  // stack's L2CAP signalling, say) are read whole and skipped, so that the
  // stream stays in step. Only the type byte is waited for briefly: the
  // rest of a packet that has begun is waited for as long as a loaded
  // machine may take to deliver it.
  bool read_event(Bytes *evt) {
    constexpr int kIdleMs = 200;
    constexpr int kRestMs = 5000;
    for (;;) {
      uint8_t type = 0;
      if (!read_exact(&type, 1, kIdleMs)) return false;
      if (type == h4::kEvent) {
        uint8_t head[2];
        if (!read_exact(head, 2, kRestMs)) return false;
        evt->assign(head, head + 2);
        evt->resize(2 + head[1]);
        return read_exact(evt->data() + 2, head[1], kRestMs);
      }
      // ACL: handle(2) len(2); SCO: handle(2) len(1).
      uint8_t head[4];
      size_t len = 0;
      if (type == h4::kAcl) {
        if (!read_exact(head, 4, kRestMs)) return false;
        len = static_cast<size_t>(head[2] | (head[3] << 8));
      } else if (type == h4::kSco) {
        if (!read_exact(head, 3, kRestMs)) return false;
        len = head[2];
      } else {
        return false;  // not a packet start: nothing to stay in step with
      }
      Bytes skipped(len);
      if (!read_exact(skipped.data(), len, kRestMs)) return false;
    }
  }
  int fd_ = -1;
};

}  // namespace qxtest
