// A minimal stack side for the rig's own tests: opens the front's UART path
// raw, sets its speed, writes H4 packets and reads whole packets back.
// Single-threaded; every read waits with a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "h4_stream.h"

namespace qxtest {

class H4Client {
 public:
  H4Client() = default;
  ~H4Client();
  H4Client(const H4Client &) = delete;
  H4Client &operator=(const H4Client &) = delete;

  // Opens the path raw 8N1 with RTS/CTS at `baud`.
  bool open(const std::string &path, uint32_t baud = 115200);
  void close();
  bool set_speed(uint32_t baud);

  // Writes the bytes in one write.
  bool send(const Bytes &bytes);
  // The next whole packet (junk is skipped), or nothing after the timeout or
  // when the line has gone.
  std::optional<Bytes> read_packet(std::chrono::milliseconds timeout);
  // Sends a command and waits for the Command Complete or Command Status
  // answering it; other packets on the way are kept for read_packet.
  std::optional<Bytes> command(uint16_t opcode, const Bytes &params, std::chrono::milliseconds timeout);
  // Waits for the first packet the predicate accepts; packets before it are
  // kept for read_packet.
  std::optional<Bytes> wait_packet(const std::function<bool(const Bytes &)> &pred, std::chrono::milliseconds timeout);
  // Bytes that began no packet, counted since open.
  size_t junk_bytes() const { return junk_; }
  // True once a read saw the end of the line (the controller unplugged).
  bool line_gone() const { return gone_; }

 private:
  // Reads what is there (waiting at most `timeout`) into the packet queue.
  bool fill(std::chrono::milliseconds timeout);

  int fd_ = -1;
  H4Parser parser_;
  std::deque<Bytes> packets_;
  size_t junk_ = 0;
  bool gone_ = false;
};

}  // namespace qxtest
