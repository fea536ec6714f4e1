/*
 * Opens a terminal path in raw mode, writes H4 bytes to it and turns what comes back into whole
 * packets. Each wait goes through wait_packet(), which searches the packet queue and calls fill()
 * for more input until a packet matches, the deadline passes or the line ends. Bytes read by
 * fill() pass through the parser, which keeps a half-received packet between calls.
 */
#include "h4_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "uart_speed.h"

namespace qxtest {
H4Client::~H4Client() { close(); }

bool H4Client::open(const std::string &path, uint32_t baud) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CRTSCTS | CLOCAL | CREAD;
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
  return set_speed(baud);
}

// Also resets the parser, so a half-received packet from one line cannot swallow the first bytes
// of the next.
void H4Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  parser_.reset();
  packets_.clear();
  junk_ = 0;
  gone_ = false;
}

bool H4Client::set_speed(uint32_t baud) {
  termios tio{};
  speed_t code = speed_of_baud(baud);
  if (fd_ < 0 || code == B0 || tcgetattr(fd_, &tio) != 0) return false;
  cfsetospeed(&tio, code);
  cfsetispeed(&tio, code);
  return tcsetattr(fd_, TCSANOW, &tio) == 0;
}

bool H4Client::send(const Bytes &bytes) {
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    n = write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool H4Client::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || gone_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  uint8_t buf[4096];
  ssize_t got = read(fd_, buf, sizeof buf);
  if (got <= 0) {
    // An interrupted read is no end of line: true with nothing queued makes wait_packet() look
    // again.
    if (got < 0 && errno == EINTR) return true;
    gone_ = true;
    return false;
  }
  std::vector<H4Item> items;
  parser_.feed(buf, static_cast<size_t>(got), items);
  for (auto &item : items) {
    if (item.junk)
      junk_ += item.bytes.size();
    else
      packets_.push_back(std::move(item.bytes));
  }
  return true;
}

std::optional<Bytes> H4Client::wait_packet(const std::function<bool(const Bytes &)> &pred,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = packets_.begin(); it != packets_.end(); ++it) {
      if (!pred(*it)) continue;
      Bytes found = std::move(*it);
      packets_.erase(it);
      return found;
    }
    // Cut to whole milliseconds, so less than 1 ms left counts as expired. The queue was searched
    // first, so a zero timeout still yields a packet already queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // fill() also fails when poll() is interrupted, so only a lost line or the deadline ends the
    // wait.
    if (!fill(left) && (gone_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

std::optional<Bytes> H4Client::read_packet(std::chrono::milliseconds timeout) {
  return wait_packet([](const Bytes &) { return true; }, timeout);
}

std::optional<Bytes> H4Client::command(uint16_t opcode, const Bytes &params, std::chrono::milliseconds timeout) {
  if (!send(h4::command(opcode, params))) return std::nullopt;
  return wait_packet([opcode](const Bytes &p) { return h4::answered_opcode(p) == opcode; }, timeout);
}

}  // namespace qxtest
