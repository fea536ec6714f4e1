#include "btvirt_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qxtest {
namespace {

constexpr const char *kSocketNames[] = {"bt-server-bredr", "bt-server-le", "bt-server-bredrle", "bt-server-amp",
                                        "bt-server-mon"};
constexpr int kNamespaceFailed = 126;
constexpr uint16_t kOpLeReadBufferSize = 0x2002;

std::string find_btvirt() {
  if (access("/usr/bin/btvirt", X_OK) == 0) return "/usr/bin/btvirt";
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/btvirt";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int connect_unix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool is_socket(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

BtvirtServer::~BtvirtServer() { stop(); }

pid_t BtvirtServer::launch(bool private_tmp) {
  std::string binary = find_btvirt();
  if (binary.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Everything the child needs is prepared before the fork: after it only
  // system calls run.
  char *argv[] = {binary.data(), const_cast<char *>("-s"), nullptr};
  sched_param realtime{};
  realtime.sched_priority = BtvirtServer::kRealtimePriority;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid != 0) {
    if (devnull >= 0) close(devnull);
    return pid;
  }
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  // No descriptor of the tests (a pty master, a socket) may stay open in
  // btvirt: an unplugged front must really be gone.
  close_range(3, ~0U, 0);
  // btvirt's main loop calls a timer that an earlier handler of the same
  // wake-up has removed, and dies (SIGSEGV): an inquiry's length timer
  // stops its 100 ms result timer, and when btvirt wakes late enough for
  // both to be due (60 ms after the length timer of a 10.24 s inquiry), the
  // result timer runs freed. A loaded machine delays an ordinary process
  // that long; a real-time one wakes at once, as the controller it stands
  // for would. Without the right to it btvirt runs as an ordinary process.
  // One above the lowest real-time priority: a test's thread at the lowest
  // stands for a busy machine.
  sched_setscheduler(0, SCHED_FIFO, &realtime);
  if (private_tmp) {
    if (unshare(CLONE_NEWNS) != 0) _exit(kNamespaceFailed);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNamespaceFailed);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(kNamespaceFailed);
  }
  execv(argv[0], argv);
  _exit(127);
}

bool BtvirtServer::wait_for_socket(const std::string &path, std::string *error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_socket(path)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (error) {
        char text[96];
        snprintf(text, sizeof text, "btvirt ended before serving (status 0x%x)", status);
        *error = text;
      }
      errno = WIFEXITED(status) && WEXITSTATUS(status) == kNamespaceFailed ? EPERM : ECHILD;
      return false;
    }
    usleep(2000);
  }
  if (error) *error = "btvirt did not create " + path + " within 10 s";
  errno = ETIMEDOUT;
  return false;
}

bool BtvirtServer::start(std::string *error) {
  if (pid_ > 0) return true;
  pid_ = launch(true);
  if (pid_ > 0) {
    private_tmp_ = true;
    socket_path_ = "/proc/" + std::to_string(pid_) + "/root/tmp/bt-server-bredr";
    if (wait_for_socket(socket_path_, error)) return true;
    if (errno != EPERM) {
      stop();
      return false;
    }
  }
  // No private namespace here: share the machine's /tmp.
  private_tmp_ = false;
  socket_path_ = "/tmp/bt-server-bredr";
  if (is_socket(socket_path_)) {
    int fd = connect_unix(socket_path_);
    if (fd >= 0) {
      close(fd);
      if (error) *error = "another btvirt serves " + socket_path_;
      return false;
    }
    remove_shared_sockets();  // left behind by a server that died
  }
  pid_ = launch(false);
  if (pid_ < 0) {
    if (error) *error = std::string("cannot start btvirt: ") + strerror(errno);
    return false;
  }
  if (!wait_for_socket(socket_path_, error)) {
    stop();
    return false;
  }
  return true;
}

void BtvirtServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        reaped = true;
      else
        usleep(2000);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // A private /tmp went away with the server's namespace.
    if (!private_tmp_) remove_shared_sockets();
  }
}

void BtvirtServer::remove_shared_sockets() {
  for (const char *name : kSocketNames) {
    std::string path = std::string("/tmp/") + name;
    if (is_socket(path)) unlink(path.c_str());
  }
}

BtvirtLink::BtvirtLink(std::string socket_path) : path_(std::move(socket_path)) {}

BtvirtLink::~BtvirtLink() { stop(); }

bool BtvirtLink::start(BackendHooks hooks, std::string *error) {
  hooks_ = std::move(hooks);
  // The socket file appears at bind(), a moment before listen().
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    fd_ = connect_unix(path_);
    if (fd_ >= 0) break;
    if ((errno != ECONNREFUSED && errno != ENOENT) || std::chrono::steady_clock::now() > deadline) {
      if (error) *error = "connect " + path_ + ": " + strerror(errno);
      return false;
    }
    usleep(2000);
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    if (error) *error = std::string("eventfd: ") + strerror(errno);
    stop();
    return false;
  }
  thread_ = std::thread(&BtvirtLink::reader, this);
  return true;
}

void BtvirtLink::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void BtvirtLink::send(const Bytes &packet) {
  if (fd_ < 0) return;
  size_t done = 0;
  // One write per packet; a stream socket takes a small packet whole.
  while (done < packet.size()) {
    ssize_t n = ::send(fd_, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (hooks_.violation) hooks_.violation(std::string("write to btvirt failed: ") + strerror(errno));
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void BtvirtLink::allow_unknown(uint16_t opcode) {
  std::lock_guard<std::mutex> lock(mu_);
  allowed_unknown_.push_back(opcode);
}

void BtvirtLink::reader() {
  pthread_setname_np(pthread_self(), "rig_btvirt");
  H4Parser parser;
  uint8_t buf[8192];
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (hooks_.violation) hooks_.violation("btvirt closed the connection");
      return;
    }
    std::vector<H4Item> items;
    parser.feed(buf, static_cast<size_t>(got), items);
    for (auto &item : items) {
      if (item.junk) {
        if (hooks_.violation) hooks_.violation("btvirt sent bytes that begin no packet: " + hex(item.bytes));
        continue;
      }
      deliver(std::move(item.bytes));
    }
  }
}

void BtvirtLink::deliver(Bytes packet) {
  if (h4::event_code(packet) == h4::kEventCommandStatus &&
      h4::answer_status(packet) == h4::kStatusUnknownCommand) {
    uint16_t opcode = *h4::answered_opcode(packet);
    if (opcode == kOpLeReadBufferSize) {
      // status(1) le_acl_len(2) le_acl_num(1)
      hooks_.deliver(h4::command_complete(opcode, {0x00, 0x00, 0x00, 0x00}));
      return;
    }
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      allowed = std::find(allowed_unknown_.begin(), allowed_unknown_.end(), opcode) != allowed_unknown_.end();
    }
    if (!allowed && hooks_.violation) {
      char text[96];
      snprintf(text, sizeof text, "btvirt does not know command 0x%04x (Unknown HCI Command)", opcode);
      hooks_.violation(text);
    }
  }
  hooks_.deliver(std::move(packet));
}

}  // namespace qxtest
