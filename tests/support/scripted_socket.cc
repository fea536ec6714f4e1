/*
 * Serves a back end to one client at a time over a Unix stream socket. The serving thread accepts
 * the client, starts the back end for it and feeds it the packets parsed from the client's bytes;
 * the back end answers through deliver(), possibly from another thread. mu_ guards the client
 * descriptor between those two and the list of faults.
 */
#include "scripted_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qxtest {

bool ScriptedSocket::start(const std::string &path, std::string *error) {
  path_ = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, as the terminating zero needs a place.
  if (path.size() >= sizeof addr.sun_path) return *error = "socket path too long: " + path, false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left at this path would make bind() fail.
  unlink(path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 4) != 0)
    return *error = "cannot serve " + path + ": " + strerror(errno), false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ScriptedSocket::stop() {
  if (thread_.joinable()) {
    // An eventfd takes an 8-byte count. It is never read back, so the wake descriptor stays
    // readable until serve() returns.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Done before mu_ is taken: deliver() locks it, so a back end that waits here for its delivering
  // thread would deadlock.
  if (backend_started_) backend_.stop();
  backend_started_ = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (int *fd : {&client_fd_, &listen_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
}

std::vector<std::string> ScriptedSocket::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

void ScriptedSocket::fault(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(what));
}

// Each packet in one write, as btvirt sends it.
void ScriptedSocket::deliver(const Bytes &bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // The lock is held for the whole packet, so a short send cannot let another packet in between.
  // MSG_NOSIGNAL turns a departed client into an error instead of SIGPIPE.
  for (size_t done = 0; client_fd_ >= 0 && done < bytes.size();) {
    const ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went
    done += static_cast<size_t>(n);
  }
}

void ScriptedSocket::serve() {
  H4Parser parser;
  for (;;) {
    // With no client the third entry is not polled and its revents stays 0, so a client accepted
    // in this round is first read in the next.
    pollfd p[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    if (poll(p, client_fd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (p[1].revents != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && client_fd_ >= 0) {
        close(fd);  // one controller only
      } else if (fd >= 0) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Set before the back end starts, so that anything it delivers at once has a client to
          // go to.
          client_fd_ = fd;
        }
        BackendHooks hooks;
        hooks.deliver = [this](Bytes b) { deliver(b); };
        hooks.violation = [this](std::string v) { fault(std::move(v)); };
        std::string error;
        backend_started_ = backend_.start(std::move(hooks), &error);
        if (!backend_started_) fault("the back end did not start: " + error);
      }
    }
    if (client_fd_ >= 0 && p[2].revents != 0) {
      uint8_t buf[4096];
      const ssize_t n = read(client_fd_, buf, sizeof buf);
      if (n <= 0) {
        // Keeps deliver() from sending on a descriptor that is being closed.
        std::lock_guard<std::mutex> lock(mu_);
        close(client_fd_);
        client_fd_ = -1;
        continue;
      }
      std::vector<H4Item> items;
      parser.feed(buf, static_cast<size_t>(n), items);
      for (const H4Item &item : items) {
        if (item.junk)
          fault("junk from the client: " + hex(item.bytes));
        else if (backend_started_)
          backend_.send(item.bytes);
      }
    }
  }
}

}  // namespace qxtest
