// A peer device on the emulated controller, driven directly over its own
// socket connection: each connection is one more emulated controller. Tests
// and the demo use it to set a peer's scan mode, name and EIR data.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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
  // The next event of `code` (code(1) len(1) params), skipping others.
  bool wait_event(uint8_t code, Bytes *evt, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (read_event(evt) && (*evt)[0] == code) return true;
    }
    return false;
  }
  // The next event of any code, waiting at most about 200 ms.
  bool next_event(Bytes *evt) { return read_event(evt); }
  // True on a Command Complete of status 0.
  bool command(uint16_t opcode, const Bytes &params) {
    if (!send_command(opcode, params)) return false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;) {
      Bytes evt;
      if (!read_event(&evt)) continue;
      // Command Complete: num(1) opcode(2) status(1)
      if (evt[0] == 0x0E && evt.size() >= 6 && (evt[3] | (evt[4] << 8)) == opcode) return evt[5] == 0;
    }
    return false;
  }

 private:
  bool read_exact(uint8_t *p, size_t n) {
    while (n > 0) {
      pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) return false;
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // type(1) then an event: code(1) len(1) params; other packets are skipped.
  bool read_event(Bytes *evt) {
    uint8_t type = 0;
    if (!read_exact(&type, 1)) return false;
    if (type != 0x04) return false;
    uint8_t head[2];
    if (!read_exact(head, 2)) return false;
    evt->assign(head, head + 2);
    evt->resize(2 + head[1]);
    return read_exact(evt->data() + 2, head[1]);
  }
  int fd_ = -1;
};

}  // namespace qxtest
